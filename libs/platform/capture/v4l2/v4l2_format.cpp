#include "platform/capture/v4l2/v4l2_format.h"

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace platform::capture {
namespace {

// Uncompressed first (no decoding, no artefacts), then JPEG.
constexpr uint32_t kFormats[] = {
    V4L2_PIX_FMT_YUYV,   V4L2_PIX_FMT_UYVY,   V4L2_PIX_FMT_YVYU,  V4L2_PIX_FMT_NV12,
    V4L2_PIX_FMT_YUV420, V4L2_PIX_FMT_YVU420, V4L2_PIX_FMT_RGB24, V4L2_PIX_FMT_BGR24,
    V4L2_PIX_FMT_MJPEG,  V4L2_PIX_FMT_JPEG,   V4L2_PIX_FMT_GREY,
};

// Stepwise and continuous ranges offer the request itself, rounded up to the step.
FrameSize fitToSteps(FrameSize want, const v4l2_frmsize_stepwise& s) {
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
        if (xioctl(sys, fd, VIDIOC_ENUM_FRAMESIZES, &fs) != 0)
            break;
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
        if (xioctl(sys, fd, VIDIOC_TRY_FMT, &t) == 0)
            sizes.push_back(
                {static_cast<int>(t.fmt.pix.width), static_cast<int>(t.fmt.pix.height)});
    }
    return sizes;
}

}  // namespace

int compareFrameSizes(FrameSize a, FrameSize b, FrameSize want) {
    const bool aCovers = a.w >= want.w && a.h >= want.h;
    const bool bCovers = b.w >= want.w && b.h >= want.h;
    if (aCovers != bCovers)
        return aCovers ? -1 : 1;
    const long areaA = static_cast<long>(a.w) * a.h, areaB = static_cast<long>(b.w) * b.h;
    if (areaA != areaB)
        return (areaA < areaB) == aCovers ? -1 : 1;
    const double aspect = static_cast<double>(want.w) / want.h;
    const double gapA = std::fabs(static_cast<double>(a.w) / a.h - aspect);
    const double gapB = std::fabs(static_cast<double>(b.w) / b.h - aspect);
    return gapA < gapB ? -1 : gapB < gapA ? 1 : 0;
}

FrameSize chooseFrameSize(const std::vector<FrameSize>& offered, FrameSize want) {
    if (offered.empty())
        return want;
    FrameSize best = offered.front();
    for (const FrameSize& s : offered)
        if (compareFrameSizes(s, best, want) < 0)
            best = s;
    return best;
}

int formatRank(uint32_t fourcc) {
    for (size_t i = 0; i < sizeof kFormats / sizeof *kFormats; ++i)
        if (kFormats[i] == fourcc)
            return static_cast<int>(i);
    return -1;
}

bool isJpegFormat(uint32_t fourcc) {
    return fourcc == V4L2_PIX_FMT_MJPEG || fourcc == V4L2_PIX_FMT_JPEG;
}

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
        const int c = have ? compareFrameSizes(size, bestSize, want) : -1;
        if (c < 0 || (c == 0 && formatRank(desc.pixelformat) < formatRank(bestFourcc)))
            have = true, bestFourcc = desc.pixelformat, bestSize = size;
    }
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

}  // namespace platform::capture
