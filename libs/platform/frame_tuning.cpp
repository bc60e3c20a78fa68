#include "platform/frame_tuning.h"

#include <malloc.h>
#include <stdlib.h>

namespace platform {

void tuneProcessForFrames() {
    // 32 MiB, glibc's largest mmap threshold: far above a frame's scratch
    // memory, small beside the machine.
    constexpr int kThreshold = 32 * 1024 * 1024;
    mallopt(M_MMAP_THRESHOLD, kThreshold);
    mallopt(M_TRIM_THRESHOLD, kThreshold);
    setenv("LP_NUM_THREADS", "0", /*overwrite=*/0);
}

}  // namespace platform
