// Fuzz target: reading a preferences file, with its key decoding and the
// reason it gives for a file that does not parse, and the key encoding round
// trip.
#include "platform/preferences/preferences.h"

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::map<std::string, platform::prefs::Bytes> values;
    std::string why;
    if (!platform::prefs::parsePreferences(reinterpret_cast<const char*>(data), size, &values,
                                           &why)) {
        // The reason goes to a terminal as it is: short (at most 80 bytes of
        // the input, each escaped to at most four), valid UTF-8, and no
        // control character of any kind.
        if (why.empty() || why.size() > 1024 ||
            !g_utf8_validate(why.data(), static_cast<gssize>(why.size()), nullptr))
            __builtin_trap();
        for (const char* p = why.c_str(); *p; p = g_utf8_next_char(p)) {
            const gunichar c = g_utf8_get_char(p);
            if (c < 0x20 || (c >= 0x7f && c <= 0x9f))
                __builtin_trap();
        }
    }

    // Any byte string is a possible device name: it must survive encoding.
    const std::string name(reinterpret_cast<const char*>(data), size);
    const auto back = platform::prefs::decodeKey(platform::prefs::encodeKey(name));
    if (!back || *back != name)
        __builtin_trap();
    return 0;
}
