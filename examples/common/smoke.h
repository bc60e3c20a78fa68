#pragma once
// Lets the test command run an example for a few frames and stop: with
// GLYPHCAM_EXAMPLE_FRAMES=N in the environment the example ends with status
// 0, through the runner's usual exit path, once it has drawn N frames.
// Without it the example runs until Escape. Not part of the toolkit.
#include <glyphcam/runner/ofClock.h>

#include <cstdlib>

inline void exitAfterRequestedFrames() {
    static const long limit = [] {
        const char* v = std::getenv("GLYPHCAM_EXAMPLE_FRAMES");
        return v ? std::strtol(v, nullptr, 10) : 0L;
    }();
    // Called from update, after draw has run ofGetFrameNum() times.
    if (limit > 0 && ofGetFrameNum() >= limit)
        std::exit(0);
}
