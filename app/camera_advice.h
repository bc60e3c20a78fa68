#pragma once
// What glyphcam tells its user about a camera that gives no picture: what
// to do about it, in glyphcam's own words (its options, its commands).
#include <string>

#include "platform/capture/v4l2/camera_probe.h"

namespace glyphcam {

// What the user can do; empty for an available camera.
std::string remedyFor(const platform::capture::CameraProbe& p);
// The one-line diagnosis, without the program's prefix:
// camera "NAME" (/dev/video0): cannot open: Permission denied — add your user ...
std::string diagnose(const platform::capture::CameraProbe& p);

}  // namespace glyphcam
