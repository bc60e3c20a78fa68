#pragma once
// The monotonic clock in milliseconds, for the time-outs and frame ages of
// tests and benchmarks (never the clock under test: that one is a seam).
#include <time.h>

#include <cstdint>

namespace testsupport {

inline int64_t nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace testsupport
