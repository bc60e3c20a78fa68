#pragma once
// What to ask a PipeWire camera for, and what its answer means.
//
// A node offers formats as SPA parameter objects; their sizes may be listed
// one by one or given as ranges. offerFromParam() reads one of them,
// chooseOffer() applies the same rule as for Video4Linux cameras (the size
// rule of v4l2_format.h, then the format's rank), and the negotiated format
// becomes a v4l2_pix_format so that frames go through the same converter,
// with the range and matrix the node states (else limited-range BT.601 for
// YUV, full range for RGB and JPEG).
#include <linux/videodev2.h>

#include <cstdint>
#include <vector>

#include "platform/capture/v4l2/v4l2_format.h"

struct spa_pod;
struct spa_pod_builder;

namespace platform::capture {

struct PwOffer {
    uint32_t fourcc = 0;           // as a V4L2 pixel format; 0 when not one we read
    std::vector<FrameSize> sizes;  // listed sizes, or the ends of a range
    bool range = false;            // sizes[0] .. sizes[1], in steps of step
    FrameSize step{1, 1};
};

// One EnumFormat parameter, or false when it is not video we can read.
bool offerFromParam(const spa_pod* param, PwOffer* out);

struct PwChoice {
    uint32_t fourcc = 0;
    FrameSize size{0, 0};
};
// The best format and size over every offer for a `want` destination.
bool chooseOffer(const std::vector<PwOffer>& offers, FrameSize want, PwChoice* out);

// The one format to connect with: the choice, at any frame rate up to 30
// a second (preferring 30).
const spa_pod* buildFormatParam(spa_pod_builder* b, const PwChoice& choice);
// Shared memory buffers only (the picture is read by the processor).
const spa_pod* buildBuffersParam(spa_pod_builder* b);

// The negotiated format as a V4L2 one (bytesperline from the stride, when
// known). False when it is not one we read.
bool pixFormatFromParam(const spa_pod* param, v4l2_pix_format* out, int* fpsNum, int* fpsDen);

}  // namespace platform::capture
