#include "alloc_counter.h"

#include <cstddef>
#include <new>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {
thread_local bool tMain = false;  // this thread is the main thread
size_t gMainCount = 0;            // written by the main thread only
size_t gMainNewCount = 0;         // of which through operator new
bool gTrap = false;

inline void count() {
    if (!tMain)
        return;
    ++gMainCount;
    if (gTrap)
        __builtin_trap();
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
void free(void* p) {
    __libc_free(p);
}
}

// C++ allocations: glyphcam's own code allocates only this way (Mesa is C).
void* operator new(size_t n) {
    if (tMain)
        ++gMainNewCount;
    if (void* p = malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) {
    return operator new(n);
}
void operator delete(void* p) noexcept {
    free(p);
}
void operator delete[](void* p) noexcept {
    free(p);
}
void operator delete(void* p, size_t) noexcept {
    free(p);
}
void operator delete[](void* p, size_t) noexcept {
    free(p);
}

namespace bench {
void markMainThread() {
    tMain = true;
}
size_t mainThreadAllocations() {
    return gMainCount;
}
size_t mainThreadNews() {
    return gMainNewCount;
}
void trapAllocations(bool on) {
    gTrap = on;
}
}  // namespace bench
