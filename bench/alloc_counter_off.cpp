// The allocation counter's interface without the counting, for runs under
// tools that replace malloc themselves (valgrind).
#include "alloc_counter.h"

namespace bench {
void markMainThread() {}
size_t mainThreadAllocations() {
    return 0;
}
size_t mainThreadNews() {
    return 0;
}
void trapAllocations(bool) {}
}  // namespace bench
