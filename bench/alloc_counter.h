#pragma once
// Counts heap allocations made on the main thread (the frame loop's), for
// benchmarks that show a path allocates nothing. malloc, calloc, realloc, the
// aligned forms and operator new all pass through here.
#include <cstddef>

namespace bench {
void markMainThread();           // call first thing in main
size_t mainThreadAllocations();  // since markMainThread
size_t mainThreadNews();         // of those, through C++ operator new
void trapAllocations(bool on);   // trap at every main-thread allocation while on (for gdb)
}  // namespace bench
