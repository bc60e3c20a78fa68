#pragma once
// Media layer stand-in.
//
// The camera stack was designed around a media layer that had to be started
// once per process before any capture and stopped at the end. Video4Linux
// needs no such global start, so on Linux `enter` succeeds and `exit` only
// counts. Tests replace the start through the seam below to show what the
// toolkit does when the layer refuses to start.
#include <cstdint>

namespace platform::media {

// Starts the media layer. 0 on success, otherwise an error code whose low
// 16 bits are what callers test.
int32_t enter();

// Stops the media layer.
void exit();

// How often each was called in this process (for tests).
int enterCount();
int exitCount();

// Replaces what `enter` returns; nullptr restores the real start.
using EnterHook = int32_t (*)();
void setEnterHookForTesting(EnterHook hook);

}  // namespace platform::media
