/*
 * Reads time through a replaceable function pointer, else from the steady clock.
 */
#include "platform/capture/clock.h"

#include <atomic>
#include <chrono>

#include "platform/seams.h"

namespace platform::capture {

int64_t nowMillis() {
    // Loaded once, so the pointer tested is the one called.
    if (int64_t(*clock)() = seams.millis.load())
        return clock();
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace platform::capture
