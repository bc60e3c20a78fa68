#include "alloc_counter.h"

#include <atomic>
#include <cstddef>

#include <unistd.h>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {
std::atomic<size_t> gCount{0};      // all threads
std::atomic<size_t> gMainCount{0};  // the main thread (the frame loop's)

bool gTrap = false;  // stop at the next main-thread allocation (for finding it in gdb)

void count() {
    gCount.fetch_add(1, std::memory_order_relaxed);
    if (gettid() == getpid()) {
        gMainCount.fetch_add(1, std::memory_order_relaxed);
        if (gTrap) __builtin_trap();
    }
}
}  // namespace

extern "C" {
void* malloc(size_t n) {
    count();
    return __libc_malloc(n);
}
void* calloc(size_t a, size_t b) {
    count();
    return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n) {
    count();
    return __libc_realloc(p, n);
}
void* memalign(size_t a, size_t n) {
    count();
    return __libc_memalign(a, n);
}
int posix_memalign(void** out, size_t a, size_t n) {
    count();
    *out = __libc_memalign(a, n);
    return *out ? 0 : 12;
}
void* aligned_alloc(size_t a, size_t n) {
    count();
    return __libc_memalign(a, n);
}
void free(void* p) { __libc_free(p); }
}

namespace bench {
size_t allocations() { return gCount.load(std::memory_order_relaxed); }
void trapAllocations(bool on) { gTrap = on; }
size_t mainThreadAllocations() { return gMainCount.load(std::memory_order_relaxed); }
}  // namespace bench
