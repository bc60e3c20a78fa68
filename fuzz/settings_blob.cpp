// Fuzz target: the settings record reader, straight and through a handle.
#include <cstddef>
#include <cstdint>

#include "platform/services/handles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    platform::UserDataRecord record;
    if (platform::decodeSettings(data, size, &record)) {
        // Whatever is accepted must encode back to exactly the same bytes.
        const auto again = platform::encodeSettings(record);
        if (again.size() != size || !std::equal(again.begin(), again.end(), data))
            __builtin_trap();
    }
    platform::Handle h = nullptr;
    platform::ptrToHand(data, &h, static_cast<long>(size));
    platform::UserData made = nullptr;
    platform::newUserDataFromHandle(h, &made);
    platform::disposeUserData(made);
    platform::disposeHandle(h);
    return 0;
}
