#include "platform/services/handles.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/seams.h"

namespace platform {

namespace {
OSErr gMemError = noErr;  // result of the last newHandle
int gLiveHandles = 0;
int gLiveUserData = 0;

constexpr uint8_t kMagic[4] = {'V', 'C', 'S', '1'};
constexpr uint8_t kVersion = 1;
constexpr size_t kHeader = 12;  // magic, version, flags, count, payload length
constexpr size_t kRecord = 12;
constexpr size_t kTrailer = 4;
constexpr uint8_t kFlagCamera = 1;  // the camera's identity follows the controls

void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
bool knownType(uint8_t t) {
    return t == kControlInteger || t == kControlBoolean || t == kControlMenu ||
           t == kControlIntegerMenu;
}
}  // namespace

uint32_t crc32(const uint8_t* bytes, size_t size) {
    static uint32_t table[256];
    static bool ready = false;
    if (!ready) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        ready = true;
    }
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) c = table[(c ^ bytes[i]) & 0xff] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

Handle newHandle(size_t size) {
    if (const OSErr fault = seams.newHandleFault.exchange(noErr); fault != noErr) {
        gMemError = fault;
        return nullptr;
    }
    Handle h = new (std::nothrow) HandleBlock;
    if (!h) {
        gMemError = memFullErr;
        return nullptr;
    }
    h->bytes.resize(size);
    ++gLiveHandles;
    gMemError = noErr;
    return h;
}

OSErr memError() {
    return gMemError;
}

OSErr ptrToHand(const void* bytes, Handle* h, long length) {
    if (!h || length < 0 || (length > 0 && !bytes))
        return paramErr;
    Handle made = newHandle(static_cast<size_t>(length));
    if (!made)
        return memError();
    if (length > 0)
        std::memcpy(made->bytes.data(), bytes, static_cast<size_t>(length));
    *h = made;
    return noErr;
}

void disposeHandle(Handle h) {
    if (!h)
        return;
    delete h;
    --gLiveHandles;
}

void hLock(Handle h) {
    if (h)
        h->locked = true;
}

long getHandleSize(Handle h) {
    return h ? static_cast<long>(h->bytes.size()) : 0;
}

std::vector<uint8_t> encodeSettings(const UserDataRecord& record) {
    std::vector<uint8_t> out(kMagic, kMagic + 4);
    const auto count = static_cast<uint16_t>(record.controls.size());
    const size_t cameraBytes = std::min(record.camera.size(), kMaxCameraBytes);
    const bool withCamera = cameraBytes > 0;
    out.push_back(kVersion);
    out.push_back(withCamera ? kFlagCamera : 0);
    out.push_back(static_cast<uint8_t>(count));
    out.push_back(static_cast<uint8_t>(count >> 8));
    put32(out, static_cast<uint32_t>(kRecord * count + (withCamera ? 1 + cameraBytes : 0)));
    for (const ControlSetting& c : record.controls) {
        put32(out, c.id);
        out.push_back(c.type);
        out.insert(out.end(), 3, 0);
        put32(out, static_cast<uint32_t>(c.value));
    }
    if (withCamera) {
        out.push_back(static_cast<uint8_t>(cameraBytes));
        out.insert(out.end(), record.camera.begin(), record.camera.begin() + cameraBytes);
    }
    put32(out, crc32(out.data(), out.size()));
    return out;
}

bool decodeSettings(const uint8_t* p, size_t size, UserDataRecord* out) {
    if (!p || size < kHeader + kTrailer)
        return false;
    if (std::memcmp(p, kMagic, 4) != 0 || p[4] != kVersion || (p[5] & ~kFlagCamera) != 0)
        return false;
    const bool withCamera = p[5] & kFlagCamera;
    const size_t count = p[6] | size_t(p[7]) << 8;
    if (count > kMaxControls)
        return false;
    const size_t payload = get32(p + 8);
    const size_t controls = kRecord * count;
    if (withCamera ? payload < controls + 2 : payload != controls)
        return false;
    if (size != kHeader + payload + kTrailer)
        return false;
    if (get32(p + size - kTrailer) != crc32(p, size - kTrailer))
        return false;

    UserDataRecord r;
    if (withCamera) {
        const uint8_t* camera = p + kHeader + controls;
        if (size_t(camera[0]) != payload - controls - 1)
            return false;
        r.camera.assign(reinterpret_cast<const char*>(camera + 1), camera[0]);
    }
    r.controls.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* rec = p + kHeader + kRecord * i;
        const ControlSetting c{get32(rec), rec[4], static_cast<int32_t>(get32(rec + 8))};
        if (!knownType(c.type) || rec[5] || rec[6] || rec[7])
            return false;
        if (!r.controls.empty() && c.id <= r.controls.back().id)
            return false;
        r.controls.push_back(c);
    }
    *out = std::move(r);
    return true;
}

OSErr putUserDataIntoHandle(UserData record, Handle h) {
    if (!record || !h)
        return paramErr;
    if (const OSErr e = seams.putUserDataFault.exchange(noErr); e != noErr) {
        return e;
    }
    if (record->controls.size() > kMaxControls)
        return paramErr;
    h->bytes = encodeSettings(*record);
    return noErr;
}

OSErr newUserDataFromHandle(Handle h, UserData* record) {
    if (!h || !record)
        return paramErr;
    UserDataRecord parsed;
    if (!decodeSettings(h->bytes.data(), h->bytes.size(), &parsed))
        return badDataErr;
    UserData made = new (std::nothrow) UserDataRecord(std::move(parsed));
    if (!made)
        return memFullErr;
    ++gLiveUserData;
    *record = made;
    return noErr;
}

void disposeUserData(UserData record) {
    if (!record)
        return;
    delete record;
    --gLiveUserData;
}

UserData newUserData() {
    ++gLiveUserData;
    return new UserDataRecord;
}

int liveHandles() {
    return gLiveHandles;
}
int liveUserData() {
    return gLiveUserData;
}

}  // namespace platform
