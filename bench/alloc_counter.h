#pragma once
// Counts heap allocations of the whole process (malloc, calloc, realloc,
// memalign and operator new all go through malloc here), for benchmarks that
// show a path allocates nothing.
#include <cstddef>

namespace bench {
size_t allocations();            // since program start, all threads
size_t mainThreadAllocations();  // since program start, the main thread only
void trapAllocations(bool on);    // trap at every main-thread allocation while on
}
