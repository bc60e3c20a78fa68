#pragma once
// The millisecond clock the capture code counts time with (test-card frames,
// reconnect attempts), behind one seam.
#include <cstdint>

namespace platform::capture {

// Milliseconds on a monotonic clock.
int64_t nowMillis();

// Seam: replaces the clock; nullptr restores the steady clock.
void setClockForTesting(int64_t (*millis)());

}  // namespace platform::capture
