#pragma once
// Choosing what a Video4Linux camera should send: pixel format and size;
// and what it sends, for the converter.
#include <linux/videodev2.h>

#include <cstdint>
#include <vector>

#include "platform/capture/frame_format.h"
#include "platform/capture/v4l2/v4l2_sys.h"

namespace platform::capture {

// The format to ask for on the open device fd: over every format it lists
// that can be read, its best size by the rule above, and between formats
// the better size, then the better format. False when there is none.
bool chooseFormat(V4l2Sys& sys, int fd, FrameSize want, v4l2_format* out);

// The driver's format as the converter reads it, with what an unstated
// quantization and encoding mean for its colour space.
FrameDesc frameDesc(const v4l2_pix_format& fmt);

}  // namespace platform::capture
