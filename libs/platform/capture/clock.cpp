#include "platform/capture/clock.h"

#include <atomic>
#include <chrono>

namespace platform::capture {
namespace {
// Test clock, or nullptr for the steady clock; read by capture workers too.
std::atomic<int64_t (*)()> gClock{nullptr};
}  // namespace

int64_t nowMillis() {
    if (int64_t(*clock)() = gClock.load())
        return clock();
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void setClockForTesting(int64_t (*millis)()) {
    gClock = millis;
}

}  // namespace platform::capture
