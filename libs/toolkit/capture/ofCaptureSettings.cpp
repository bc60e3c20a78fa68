#include "glyphcam/capture/ofCaptureSettings.h"

#include "platform/preferences/preferences.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

using namespace platform;

namespace {

// One pixel: bytes 1, 2, 3 (red, green, blue) of the source.
inline void convertRun(const unsigned char* s, unsigned char* d, long count) {
    for (long i = 0; i < count; ++i, s += 4, d += 3) {
        d[0] = s[1];
        d[1] = s[2];
        d[2] = s[3];
    }
}

#if defined(__x86_64__) || defined(__i386__)
// Sixteen pixels at a time: four 16-byte loads, each shuffled to its twelve
// colour bytes, merged into three 16-byte stores.
__attribute__((target("ssse3"))) long convertSsse3(const unsigned char* s, unsigned char* d,
                                                   long count) {
    const __m128i pick = _mm_setr_epi8(1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, -1, -1, -1, -1);
    long done = 0;
    for (; done + 16 <= count; done += 16, s += 64, d += 48) {
        const __m128i a =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)), pick);
        const __m128i b =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16)), pick);
        const __m128i c =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32)), pick);
        const __m128i e =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 48)), pick);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_or_si128(a, _mm_slli_si128(b, 12)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16),
                         _mm_or_si128(_mm_srli_si128(b, 4), _mm_slli_si128(c, 8)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 32),
                         _mm_or_si128(_mm_srli_si128(c, 8), _mm_slli_si128(e, 4)));
    }
    return done;
}

// Eight pixels at a time: the shuffle works within each 16-byte lane, then the
// six useful 4-byte groups move together. Each 32-byte store carries 24 bytes;
// the next store overwrites the other 8, and the loop stops while at least
// three pixels remain so that the last store never reaches past the end.
__attribute__((target("avx2"))) long convertAvx2(const unsigned char* s, unsigned char* d,
                                                 long count) {
    const __m256i pick = _mm256_setr_epi8(1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, -1, -1, -1, -1,
                                          1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, -1, -1, -1, -1);
    const __m256i pack = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
    long done = 0;
    for (; done + 8 + 3 <= count; done += 8, s += 32, d += 24) {
        const __m256i v =
            _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s)), pick);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), _mm256_permutevar8x32_epi32(v, pack));
    }
    return done;
}

const bool kHasSsse3 = __builtin_cpu_supports("ssse3");
const bool kHasAvx2 = __builtin_cpu_supports("avx2");
#endif

}  // namespace

void convertPixels(const unsigned char* source, unsigned char* destination, int width, int height) {
    if (width <= 0 || height <= 0)
        return;
    // Rows are contiguous on both sides, so the frame is one run of pixels.
    const long count = static_cast<long>(width) * height;
    long done = 0;
#if defined(__x86_64__) || defined(__i386__)
    if (kHasAvx2)
        done = convertAvx2(source, destination, count);
    else if (kHasSsse3)
        done = convertSsse3(source, destination, count);
#endif
    convertRun(source + done * 4, destination + done * 3, count - done);
}

OSErr GetSettingsPreference(const std::string& key, UserData* settings) {
    std::optional<prefs::Bytes> value = prefs::copyAppValue(key);
    if (!value)
        return paramErr;

    Handle handle = nullptr;
    const OSErr copyErr = ptrToHand(value->data(), &handle, static_cast<long>(value->size()));
    value.reset();
    if (!handle)
        return copyErr;

    UserData record = nullptr;
    const OSErr readErr = newUserDataFromHandle(handle, &record);
    if (record)
        *settings = record;
    disposeHandle(handle);
    return readErr;
}

OSErr SaveSettingsPreference(const std::string& key, UserData settings) {
    if (!settings)
        return paramErr;

    Handle handle = newHandle(0);
    if (const OSErr err = memError(); err != noErr)
        return err;

    if (const OSErr err = putUserDataIntoHandle(settings, handle); err != noErr) {
        disposeHandle(handle);
        return err;
    }
    hLock(handle);
    const prefs::Bytes data(handle->bytes.begin(), handle->bytes.begin() + getHandleSize(handle));
    prefs::setAppValue(key, data);
    // Unlike the desktop original, a failed write is reported: the caller
    // must not believe the settings are kept when they are not.
    const OSErr syncErr = prefs::appSynchronize();
    disposeHandle(handle);
    return syncErr;
}

bool SeqGrabberModalFilterUPP(DialogPtr, const EventRecord* event, short*, long refCon) {
    if (event && event->what == updateEvt && event->message == static_cast<uintptr_t>(refCon)) {
        const auto window = reinterpret_cast<WindowRef>(event->message);
        beginUpdate(window);
        endUpdate(window);
        return true;
    }
    return false;
}
