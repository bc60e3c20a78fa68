#include "platform/allocator.h"

#include <malloc.h>

namespace platform {

void tuneAllocatorForFrames() {
    // 32 MiB, glibc's largest mmap threshold: far above a frame's scratch
    // memory, small beside the machine.
    constexpr int kThreshold = 32 * 1024 * 1024;
    mallopt(M_MMAP_THRESHOLD, kThreshold);
    mallopt(M_TRIM_THRESHOLD, kThreshold);
}

}  // namespace platform
