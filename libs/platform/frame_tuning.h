#pragma once
// Process settings for a program that redraws thousands of small primitives
// every frame on Mesa's software renderer. Call before the GL context exists.
//
// - The C library allocator: Mesa takes a few megabytes of scratch memory per
//   frame and frees it at the end. With glibc's defaults that memory goes back
//   to the kernel after every frame and page-faults in again on the next,
//   which costs more than the drawing. Raised trim and mmap thresholds keep it.
// - llvmpipe's worker threads: for primitives a few pixels in size, handing
//   work to the threads costs more CPU than it saves, and on two cores the
//   frame also finishes sooner without them. LP_NUM_THREADS=0 is set unless
//   the user has set it; it only concerns the software renderer.

namespace platform {

void tuneProcessForFrames();

}  // namespace platform
