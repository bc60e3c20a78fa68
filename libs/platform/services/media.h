#pragma once
// Media layer stand-in.
//
// The camera stack was designed around a media layer that had to be started
// once per process before any capture and stopped at the end. Video4Linux
// needs no such global start, so on Linux `enter` succeeds and `exit` does
// nothing. Tests replace both through the hooks below, to count them and to
// show what the toolkit does when the layer refuses to start.
#include <cstdint>

namespace platform::media {

// Starts the media layer. 0 on success, otherwise an error code whose low
// 16 bits are what callers test.
int32_t enter();

// Stops the media layer.
void exit();

// Tests replace the start and watch the stop through platform/seams.h.

}  // namespace platform::media
