#pragma once
// The program around the view: command line, camera choice and diagnostics,
// the display check, then the window and the main loop.
#include <string>
#include <vector>

#include "platform/capture/v4l2/camera_probe.h"

namespace glyphcam {

// Runs glyphcam. Returns the exit status when it ends without a window (help,
// version, listing, errors); with a window it ends through exit().
int glyphcamMain(int argc, char** argv);

// The listing of --list-cameras: one line per camera, node, quoted name and
// state, aligned in columns, with the remedy after a dash for a camera that
// cannot be used.
std::string formatCameraList(const std::vector<platform::capture::CameraProbe>& cameras);

}  // namespace glyphcam
