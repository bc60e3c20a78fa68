#include "platform/capture/clock.h"

#include <chrono>

namespace platform::capture {

int64_t (*clockOverride)() = nullptr;

int64_t nowMillis() {
    if (clockOverride)
        return clockOverride();
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace platform::capture
