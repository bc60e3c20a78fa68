#include "glyphcam/runner/ofAppRunner.h"
#include "platform/desktop/frame_tuning.h"

namespace {
bool bFrameTuning = true;  // ofSetupOpenGL tunes the process first; starts on
}  // namespace

void ofSetFrameTuning(bool enabled) {
    bFrameTuning = enabled;
}
bool ofGetFrameTuning() {
    return bFrameTuning;
}

namespace of::runner {
void applyFrameTuning() {
    if (bFrameTuning)
        platform::tuneProcessForFrames();
}
}  // namespace of::runner
