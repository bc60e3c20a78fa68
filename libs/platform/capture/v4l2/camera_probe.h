#pragma once
// The Video4Linux backend's part of the program's camera list
// (camera_list.h): every camera node, which can be opened, and for those
// that cannot, why, through the same system calls the component uses.
#include <string>
#include <vector>

#include "platform/capture/camera_list.h"
#include "platform/capture/v4l2/v4l2_sys.h"

namespace platform::capture {

// Every node the system lists, in node order, then `asked` when it is an
// unlisted node (v4l2_discovery.h) that something answers for, then the
// test card when `withTestCard`. Names match the capture component's device
// list; nodes the component leaves out (metadata, vanished) get the
// driver's name. `procRoot` is where to look for the processes holding a
// busy node.
std::vector<CameraProbe> probeCameras(V4l2Sys& sys, bool withTestCard,
                                      const std::string& procRoot = "/proc",
                                      const std::string& asked = "");
// The backend table's probe: the component's nodes, without the test card.
std::vector<CameraProbe> probeV4l2Cameras(const CameraChoice& choice, CameraList* list);

// The system calls the capture component uses (the kernel's, or a test's).
V4l2Sys& componentV4l2Sys();

}  // namespace platform::capture
