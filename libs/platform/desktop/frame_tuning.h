#pragma once
// Process settings for a program that redraws thousands of small primitives
// every frame on Mesa's software renderer. Applied before the GL context
// exists; the toolkit does it in ofSetupOpenGL unless the program said no
// (ofSetFrameTuning).
//
// - The C library allocator: Mesa takes a few megabytes of scratch memory per
//   frame and frees it at the end. With glibc's defaults that memory goes back
//   to the kernel after every frame and page-faults in again on the next,
//   which costs more than the drawing. Raised trim and mmap thresholds keep it.
// - llvmpipe's worker threads: for primitives a few pixels in size, handing
//   work to the threads costs more CPU than it saves, and on two cores the
//   frame also finishes sooner without them. LP_NUM_THREADS=0; it only
//   concerns the software renderer.
//
// A setting the user made wins: a threshold given through GLIBC_TUNABLES
// (glibc.malloc.trim_threshold, glibc.malloc.mmap_threshold) or glibc's
// MALLOC_TRIM_THRESHOLD_ / MALLOC_MMAP_THRESHOLD_, or LP_NUM_THREADS already
// in the environment, is left as it is.

namespace platform {

// Which of the three settings to make, given an environment lookup.
struct FrameTuningPlan {
    bool trimThreshold = false;  // mallopt(M_TRIM_THRESHOLD)
    bool mmapThreshold = false;  // mallopt(M_MMAP_THRESHOLD)
    bool lpNumThreads = false;   // LP_NUM_THREADS=0
};
FrameTuningPlan planFrameTuning(const char* (*lookup)(const char* name));

// Applies the plan for the process's own environment.
void tuneProcessForFrames();

// The threshold both allocator settings use, in bytes.
constexpr int kFrameTuningThreshold = 32 * 1024 * 1024;

}  // namespace platform
