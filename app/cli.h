#pragma once
// The program around the view: command line, camera choice and diagnostics,
// the display check, then the window and the main loop.
#include <string>
#include <vector>

#include "platform/capture/camera_list.h"

namespace glyphcam {

// Runs glyphcam. Returns the exit status when it ends without a window (help,
// version, listing, errors); with a window it ends through exit().
int glyphcamMain(int argc, char** argv);

// The listing of --list-cameras: one line per camera, node, quoted name and
// state, aligned in columns, with the remedy after a dash for a camera that
// cannot be used. When a camera is reached other than through Video4Linux
// (PipeWire lists it), a column between name and state says how each is
// reached ("Video4Linux", "PipeWire" or both; a camera seen both ways has
// one line), and a camera without a node of its own shows its backend's key
// (PipeWire's node.name) where the others show their node.
std::string formatCameraList(const std::vector<platform::capture::CameraProbe>& cameras);

// The capture route GLYPHCAM_CAPTURE asks for: "v4l2", "pipewire", or ""
// (every route) when unset or empty; any other value is reported in one
// line and ignored.
std::string captureRoute(const char* value);

// Whether GLYPHCAM_PORTAL asks for cameras through the desktop portal
// outside a sandbox: "1" yes; unset, empty or "0" no; any other value is
// reported in one line and taken as no.
bool portalAsked(const char* value);

}  // namespace glyphcam
