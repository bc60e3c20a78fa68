#pragma once
// Choosing what a Video4Linux camera should send: pixel format and size.
#include <linux/videodev2.h>

#include <cstdint>
#include <vector>

#include "platform/capture/v4l2/v4l2_sys.h"

namespace platform::capture {

struct FrameSize {
    int w, h;
};

// The size rule. A size that covers `want` beats one that does not; among
// those that cover it the smaller area wins, among those that do not the
// larger; equal areas go to the aspect nearer want's. <0 when a is better,
// >0 when b is, 0 when neither.
int compareFrameSizes(FrameSize a, FrameSize b, FrameSize want);

// The best of `offered` by that rule; `want` itself when nothing is offered.
FrameSize chooseFrameSize(const std::vector<FrameSize>& offered, FrameSize want);

// Formats this code turns into RGB, best first; -1 for others.
int formatRank(uint32_t fourcc);
bool isJpegFormat(uint32_t fourcc);

// The format to ask for on the open device fd: over every format it lists
// that can be read, its best size by the rule above, and between formats
// the better size, then the better format. False when there is none.
bool chooseFormat(V4l2Sys& sys, int fd, FrameSize want, v4l2_format* out);

}  // namespace platform::capture
