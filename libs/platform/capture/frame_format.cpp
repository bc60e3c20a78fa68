#include "platform/capture/frame_format.h"

#include <cmath>

namespace platform::capture {
namespace {

constexpr uint32_t kRanked[] = {
    pixel::YUYV,  pixel::UYVY,  pixel::YVYU,  pixel::NV12, pixel::I420, pixel::YV12,
    pixel::RGB24, pixel::BGR24, pixel::MJPEG, pixel::JPEG, pixel::GREY,
};

}  // namespace

int formatRank(uint32_t code) {
    for (size_t i = 0; i < sizeof kRanked / sizeof *kRanked; ++i)
        if (kRanked[i] == code)
            return static_cast<int>(i);
    return -1;
}

bool isJpegFormat(uint32_t code) {
    return code == pixel::MJPEG || code == pixel::JPEG;
}

std::string fourccText(uint32_t code) {
    std::string s;
    for (int i = 0; i < 4; ++i) s += static_cast<char>((code >> (8 * i)) & 0xFF);
    return s;
}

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

}  // namespace platform::capture
