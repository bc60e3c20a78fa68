#pragma once
// Clocks for the frame benchmarks.
#include <sys/resource.h>
#include <time.h>

namespace bench {

// CPU time of the whole process (all threads), seconds.
inline double cpuSeconds() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Monotonic wall-clock time, seconds.
inline double wallSeconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

}  // namespace bench
