#pragma once
// The millisecond clock the capture code counts time with (test-card frames,
// reconnect attempts), behind one seam.
#include <atomic>
#include <cstdint>

namespace platform::capture {

// Milliseconds on a monotonic clock.
int64_t nowMillis();

// The clock nowMillis reads instead of the steady clock; nullptr (the
// default) for the steady clock. Tests put a manual clock here.
extern std::atomic<int64_t (*)()> clockOverride;

}  // namespace platform::capture
