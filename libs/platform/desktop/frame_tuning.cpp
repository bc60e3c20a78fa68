/*
 * Works out which allocator and llvmpipe settings the user has left open, then applies just those;
 * the choice reads the environment only through the lookup it is given, so it can be run on a
 * made-up one.
 */
#include "platform/desktop/frame_tuning.h"

#include <malloc.h>
#include <stdlib.h>

#include <cstring>

namespace platform {
namespace {

// Whether the colon-separated GLIBC_TUNABLES list names `tunable`.
bool tunablesName(const char* tunables, const char* tunable) {
    if (!tunables)
        return false;
    const size_t n = std::strlen(tunable);
    for (const char* p = tunables; *p;) {
        const char* end = std::strchr(p, ':');
        const size_t len = end ? static_cast<size_t>(end - p) : std::strlen(p);
        // The '=' keeps a longer name with the same beginning from matching, and len > n keeps
        // p[n] inside this entry.
        if (len > n && std::strncmp(p, tunable, n) == 0 && p[n] == '=')
            return true;
        if (!end)
            break;
        p = end + 1;
    }
    return false;
}

// A variable set to nothing still counts as the user's choice.
bool isSet(const char* value) {
    return value != nullptr;
}

const char* processEnv(const char* name) {
    return getenv(name);
}

}  // namespace

FrameTuningPlan planFrameTuning(const char* (*lookup)(const char* name)) {
    const char* tunables = lookup("GLIBC_TUNABLES");
    FrameTuningPlan plan;
    plan.trimThreshold = !tunablesName(tunables, "glibc.malloc.trim_threshold") &&
                         !isSet(lookup("MALLOC_TRIM_THRESHOLD_"));
    plan.mmapThreshold = !tunablesName(tunables, "glibc.malloc.mmap_threshold") &&
                         !isSet(lookup("MALLOC_MMAP_THRESHOLD_"));
    plan.lpNumThreads = !isSet(lookup("LP_NUM_THREADS"));
    return plan;
}

void tuneProcessForFrames() {
    // 32 MiB, glibc's largest mmap threshold: far above a frame's scratch
    // memory, small beside the machine.
    const FrameTuningPlan plan = planFrameTuning(processEnv);
    // Setting either threshold also stops glibc from adjusting its mmap threshold by itself as
    // blocks are freed.
    if (plan.mmapThreshold)
        mallopt(M_MMAP_THRESHOLD, kFrameTuningThreshold);
    if (plan.trimThreshold)
        mallopt(M_TRIM_THRESHOLD, kFrameTuningThreshold);
    if (plan.lpNumThreads)
        setenv("LP_NUM_THREADS", "0", /*overwrite=*/0);
}

}  // namespace platform
