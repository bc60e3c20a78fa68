#pragma once
// Seam: the camera component's Video4Linux system calls.
#include "platform/capture/v4l2_sys.h"

namespace platform::capture {

// The component uses `sys` for every camera from now on; nullptr restores
// the kernel's calls.
void setV4l2SysForTesting(V4l2Sys* sys);

}  // namespace platform::capture
