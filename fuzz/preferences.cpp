// Fuzz target: reading a preferences file, with its key decoding, and the
// key encoding round trip.
#include "platform/preferences.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::map<std::string, platform::prefs::Bytes> values;
    platform::prefs::parsePreferences(reinterpret_cast<const char*>(data), size, &values);

    // Any byte string is a possible device name: it must survive encoding.
    const std::string name(reinterpret_cast<const char*>(data), size);
    const auto back = platform::prefs::decodeKey(platform::prefs::encodeKey(name));
    if (!back || *back != name)
        __builtin_trap();
    return 0;
}
