#pragma once
// What glyphcam tells its user about a camera that gives no picture: what
// to do about it, in glyphcam's own words (its options, its commands).
#include <string>

#include "platform/capture/camera_list.h"
#include "platform/desktop/report.h"

namespace glyphcam {

// What the user can do; empty for an available camera.
std::string remedyFor(const platform::capture::CameraProbe& p);
// The one-line diagnosis, without the program's prefix:
// camera "NAME" (/dev/video0): cannot open: Permission denied — add your user ...
std::string diagnose(const platform::capture::CameraProbe& p);
// What that line asks the user to act on, for the desktop's notifications:
// a camera that is busy or that this user may not open.
platform::Notice noticeFor(const platform::capture::CameraProbe& p);

// The one line for cameras the camera portal did not give (refused, no
// portal, no answer, or a connection that failed): what happened and what
// to do, for glyphcam in its sandbox (sandboxed) or sent through the portal
// by GLYPHCAM_PORTAL. `why` is the session's failure.
std::string portalAdvice(platform::capture::PortalOutcome outcome, const std::string& why,
                         bool sandboxed);

}  // namespace glyphcam
