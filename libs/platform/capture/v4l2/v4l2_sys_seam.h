#pragma once
// Seam: the camera component's Video4Linux system calls.
#include <atomic>

#include "platform/capture/v4l2/v4l2_sys.h"

namespace platform::capture {

// The system calls the component uses for every camera instead of the
// kernel's; nullptr (the default) for the kernel's. Tests put a fake here.
extern std::atomic<V4l2Sys*> v4l2SysOverride;

}  // namespace platform::capture
