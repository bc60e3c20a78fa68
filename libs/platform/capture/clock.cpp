#include "platform/capture/clock.h"

#include <atomic>
#include <chrono>

namespace platform::capture {

// Test clock, or nullptr for the steady clock; read by capture workers too.
std::atomic<int64_t (*)()> clockOverride{nullptr};

int64_t nowMillis() {
    if (int64_t(*clock)() = clockOverride.load())
        return clock();
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace platform::capture
