/*
 * Turns a camera's format lists into one capture request, and the driver's answer into a frame
 * description. chooseFormat walks the pixel formats, gathers candidate sizes for each one that has
 * a rank, reduces them to one size per format and keeps the best pair. It only fills in the
 * request: nothing here sets the format on the device. frameDesc works from a format structure
 * alone, with no driver call, and replaces default colour fields with concrete ones.
 */
#include "platform/capture/v4l2/v4l2_format.h"

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace platform::capture {
namespace {

// The core's codes are the driver's.
static_assert(pixel::YUYV == V4L2_PIX_FMT_YUYV && pixel::UYVY == V4L2_PIX_FMT_UYVY &&
              pixel::YVYU == V4L2_PIX_FMT_YVYU && pixel::NV12 == V4L2_PIX_FMT_NV12 &&
              pixel::I420 == V4L2_PIX_FMT_YUV420 && pixel::YV12 == V4L2_PIX_FMT_YVU420 &&
              pixel::RGB24 == V4L2_PIX_FMT_RGB24 && pixel::BGR24 == V4L2_PIX_FMT_BGR24 &&
              pixel::MJPEG == V4L2_PIX_FMT_MJPEG && pixel::JPEG == V4L2_PIX_FMT_JPEG &&
              pixel::GREY == V4L2_PIX_FMT_GREY);

// Stepwise and continuous ranges offer the request itself, rounded up to the step.
FrameSize fitToSteps(FrameSize want, const v4l2_frmsize_stepwise& s) {
    // Steps count from the minimum, not from zero: 1000 with minimum 160, maximum 1920 and step 16
    // gives 160 + 53 * 16 = 1008. Raising v to lo first keeps the unsigned subtraction from
    // wrapping, and a step of 0 counts as 1 so the division is defined.
    auto fit = [](uint32_t v, uint32_t lo, uint32_t hi, uint32_t step) {
        step = std::max(step, 1u);
        v = std::max(v, lo);
        v = lo + (v - lo + step - 1) / step * step;
        return static_cast<int>(std::min(v, hi));
    };
    return {fit(static_cast<uint32_t>(want.w), s.min_width, s.max_width, s.step_width),
            fit(static_cast<uint32_t>(want.h), s.min_height, s.max_height, s.step_height)};
}

// The sizes the device offers in `fourcc`, or its answer to a TRY_FMT for
// `want` when it lists none.
std::vector<FrameSize> offeredSizes(V4l2Sys& sys, int fd, uint32_t fourcc, FrameSize want) {
    std::vector<FrameSize> sizes;
    for (uint32_t k = 0;; ++k) {
        v4l2_frmsizeenum fs{};
        fs.index = k;
        fs.pixel_format = fourcc;
        // The list ends at the first failing index; a failure at index 0 leaves it empty and leads
        // to the TRY_FMT below.
        if (xioctl(sys, fd, VIDIOC_ENUM_FRAMESIZES, &fs) != 0)
            break;
        // One stepwise or continuous entry describes the whole range, so there is no further index
        // to ask for.
        if (fs.type != V4L2_FRMSIZE_TYPE_DISCRETE) {
            sizes.push_back(fitToSteps(want, fs.stepwise));
            break;
        }
        sizes.push_back(
            {static_cast<int>(fs.discrete.width), static_cast<int>(fs.discrete.height)});
    }
    if (sizes.empty()) {
        v4l2_format t{};
        t.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        t.fmt.pix.width = static_cast<uint32_t>(want.w);
        t.fmt.pix.height = static_cast<uint32_t>(want.h);
        t.fmt.pix.pixelformat = fourcc;
        t.fmt.pix.field = V4L2_FIELD_ANY;
        // TRY_FMT lets the driver adjust the size without changing the device's state. If it fails
        // too, the list stays empty and chooseFormat passes over this format.
        if (xioctl(sys, fd, VIDIOC_TRY_FMT, &t) == 0)
            sizes.push_back(
                {static_cast<int>(t.fmt.pix.width), static_cast<int>(t.fmt.pix.height)});
    }
    return sizes;
}

}  // namespace

bool chooseFormat(V4l2Sys& sys, int fd, FrameSize want, v4l2_format* out) {
    bool have = false;
    uint32_t bestFourcc = 0;
    FrameSize bestSize{0, 0};
    for (uint32_t i = 0;; ++i) {
        v4l2_fmtdesc desc{};
        desc.index = i;
        desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(sys, fd, VIDIOC_ENUM_FMT, &desc) != 0)
            break;
        if (formatRank(desc.pixelformat) < 0)
            continue;
        const std::vector<FrameSize> sizes = offeredSizes(sys, fd, desc.pixelformat, want);
        if (sizes.empty())
            continue;
        const FrameSize size = chooseFrameSize(sizes, want);
        // The first candidate counts as better (-1), so the initial bestFourcc of 0 is never
        // ranked. On equal sizes the lower rank wins, and on equal ranks the format listed earlier
        // stays.
        const int c = have ? compareFrameSizes(size, bestSize, want) : -1;
        if (c < 0 || (c == 0 && formatRank(desc.pixelformat) < formatRank(bestFourcc)))
            have = true, bestFourcc = desc.pixelformat, bestSize = size;
    }
    // On false, *out is left untouched.
    if (!have)
        return false;
    *out = {};
    out->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    out->fmt.pix.width = static_cast<uint32_t>(bestSize.w);
    out->fmt.pix.height = static_cast<uint32_t>(bestSize.h);
    out->fmt.pix.pixelformat = bestFourcc;
    out->fmt.pix.field = V4L2_FIELD_NONE;
    return true;
}

FrameDesc frameDesc(const v4l2_pix_format& fmt) {
    FrameDesc d;
    d.code = fmt.pixelformat;
    // Compared unsigned, before the cast, so a huge width cannot turn into a negative int;
    // anything above the limit becomes 0.
    d.width = fmt.width > static_cast<uint32_t>(kMaxFrameSide) ? 0 : static_cast<int>(fmt.width);
    d.height = fmt.height > static_cast<uint32_t>(kMaxFrameSide) ? 0 : static_cast<int>(fmt.height);
    d.stride = fmt.bytesperline;
    d.size = fmt.sizeimage;
    const bool rgb = fmt.pixelformat == V4L2_PIX_FMT_RGB24 || fmt.pixelformat == V4L2_PIX_FMT_BGR24;
    uint32_t quantization = fmt.quantization;
    // The default depends on the kind of pixels as well as the colour space: RGB24 maps to full
    // range, YUYV in Rec. 709 to limited.
    if (quantization == V4L2_QUANTIZATION_DEFAULT)
        quantization = V4L2_MAP_QUANTIZATION_DEFAULT(rgb, fmt.colorspace, fmt.ycbcr_enc);
    d.range =
        quantization == V4L2_QUANTIZATION_LIM_RANGE ? ColourRange::Limited : ColourRange::Full;
    uint32_t enc = fmt.ycbcr_enc;
    // The colour space decides here, not the picture size: sRGB maps to the BT.601 encoding even
    // at 1280x720.
    if (enc == V4L2_YCBCR_ENC_DEFAULT)
        enc = V4L2_MAP_YCBCR_ENC_DEFAULT(fmt.colorspace);
    d.matrix = enc == V4L2_YCBCR_ENC_709         ? ColourMatrix::Bt709
               : enc == V4L2_YCBCR_ENC_BT2020    ? ColourMatrix::Bt2020
               : enc == V4L2_YCBCR_ENC_SMPTE240M ? ColourMatrix::Smpte240m
                                                 : ColourMatrix::Bt601;
    return d;
}

}  // namespace platform::capture
