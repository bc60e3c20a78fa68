#include "platform/capture/clock.h"

#include <chrono>

namespace platform::capture {
namespace {
int64_t (*gClock)() = nullptr;  // test clock, or nullptr for the steady clock
}

int64_t nowMillis() {
    if (gClock)
        return gClock();
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void setClockForTesting(int64_t (*millis)()) {
    gClock = millis;
}

}  // namespace platform::capture
