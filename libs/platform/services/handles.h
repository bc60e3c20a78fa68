#pragma once
// Handles and settings records.
//
// A handle is a resizable block of bytes that the caller owns until it is
// disposed of. A settings record holds a capture channel's settings; on Linux
// cameras that is an ordered list of control ids with their values. A record
// is serialised into a handle and read back from one; the serialised form is
// versioned, length-prefixed and checksummed, so bytes that are truncated,
// corrupted or not ours are refused with badDataErr and no record.
//
// Serialised form, little-endian:
//   "VCS1" | version u8 = 1 | flags u8 (0, or 1: the camera follows) | count u16 (<= 512)
//   | payload length u32 = 12 * count, plus 1 + its length with the camera
//   | count records { id u32, type u8, 3 zero bytes, value s32 }, ids strictly ascending
//   | with flag 1: camera length u8 (1 to 255) | that many bytes
//   | CRC-32 (IEEE) u32 of everything before it
// Records without the camera (flags 0) are those stored before it was kept,
// and are read as ever.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/services/errors.h"

namespace platform {

struct HandleBlock {
    std::vector<uint8_t> bytes;
    bool locked = false;
};
using Handle = HandleBlock*;

// A new handle of `size` bytes (zeroed), or nullptr; memError tells why.
Handle newHandle(size_t size);
OSErr memError();
// A new handle holding a copy of `length` bytes, stored into *h (which the
// caller sets to nullptr first).
OSErr ptrToHand(const void* bytes, Handle* h, long length);
void disposeHandle(Handle h);
void hLock(Handle h);
long getHandleSize(Handle h);

// Control value types kept in a record (the Video4Linux type numbers).
enum ControlType : uint8_t {
    kControlInteger = 1,
    kControlBoolean = 2,
    kControlMenu = 3,
    kControlButton = 4,  // an action, shown by the dialog and never kept
    kControlIntegerMenu = 9,
};

struct ControlSetting {
    uint32_t id;
    uint8_t type;
    int32_t value;
    bool operator==(const ControlSetting& o) const {
        return id == o.id && type == o.type && value == o.value;
    }
};

struct UserDataRecord {
    std::vector<ControlSetting> controls;  // ascending ids
    // What identifies the physical camera the record was taken from (its
    // USB port, say: see platform/capture/camera_names.h), so that two
    // identical cameras keep records of their own; empty in a record stored
    // before it was kept. At most kMaxCameraBytes are kept.
    std::string camera = {};
};
using UserData = UserDataRecord*;

constexpr size_t kMaxControls = 512;
constexpr size_t kMaxCameraBytes = 255;

// Serialises the record into the handle, resizing it.
OSErr putUserDataIntoHandle(UserData record, Handle h);
// A new record read from the handle's bytes into *record (set to nullptr
// first); badDataErr and no record when the bytes are not a valid record.
OSErr newUserDataFromHandle(Handle h, UserData* record);
void disposeUserData(UserData record);
// An empty record, for the capture service to fill with a channel's settings.
UserData newUserData();

// The byte form itself, for the handle calls above and for fuzzing.
std::vector<uint8_t> encodeSettings(const UserDataRecord& record);
bool decodeSettings(const uint8_t* bytes, size_t size, UserDataRecord* out);

uint32_t crc32(const uint8_t* bytes, size_t size);

// Tests make the next newHandle or putUserDataIntoHandle fail through
// platform/seams.h: out of memory and a full record cannot be had on demand
// otherwise.

// Live handles and records, for tests that check nothing leaks.
int liveHandles();
int liveUserData();

}  // namespace platform
