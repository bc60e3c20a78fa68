#pragma once
// The millisecond clock the capture code counts time with (test-card frames,
// reconnect attempts): the steady clock, or the platform seam's clock.
#include <atomic>
#include <cstdint>

namespace platform::capture {

// Milliseconds on a monotonic clock.
int64_t nowMillis();

}  // namespace platform::capture
