#pragma once
// What a camera sends, in words every backend maps its own format to: the
// pixel layout as a four-character code, the size, the row stride and the
// colour levels. The converter (frame_convert.h) reads nothing else.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::capture {

constexpr uint32_t fourcc(char a, char b, char c, char d) {
    return static_cast<uint32_t>(static_cast<uint8_t>(a)) |
           static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}

// The layouts the converter reads. The codes are the usual ones for these
// layouts, so a backend whose format numbers are such codes maps them as
// they are.
namespace pixel {
constexpr uint32_t YUYV = fourcc('Y', 'U', 'Y', 'V');  // packed 4:2:2
constexpr uint32_t UYVY = fourcc('U', 'Y', 'V', 'Y');
constexpr uint32_t YVYU = fourcc('Y', 'V', 'Y', 'U');
constexpr uint32_t NV12 = fourcc('N', 'V', '1', '2');  // 4:2:0, luma then CbCr pairs
constexpr uint32_t I420 = fourcc('Y', 'U', '1', '2');  // 4:2:0, luma, Cb, Cr planes
constexpr uint32_t YV12 = fourcc('Y', 'V', '1', '2');  // 4:2:0, luma, Cr, Cb planes
constexpr uint32_t RGB24 = fourcc('R', 'G', 'B', '3');
constexpr uint32_t BGR24 = fourcc('B', 'G', 'R', '3');
constexpr uint32_t MJPEG = fourcc('M', 'J', 'P', 'G');
constexpr uint32_t JPEG = fourcc('J', 'P', 'E', 'G');
constexpr uint32_t GREY = fourcc('G', 'R', 'E', 'Y');
}  // namespace pixel

// Layouts we read, best first (uncompressed first: no decoding, no
// artefacts; then JPEG); -1 for others.
int formatRank(uint32_t code);
bool isJpegFormat(uint32_t code);
// "YUYV", for messages.
std::string fourccText(uint32_t code);

// The largest width or height taken from any camera, and the most pixels a
// frame may have: beyond either a frame is refused before anything is sized
// for it. The area is what any camera's sensor gives, with room (64
// megapixels, 8192 x 8192); 16384 x 16384 would be 805 MB a picture in RGB,
// made three times over to hand pictures over.
constexpr int kMaxFrameSide = 16384;
constexpr int64_t kMaxFramePixels = int64_t{64} << 20;

// Whether a w x h frame is within those bounds.
constexpr bool frameSizeTaken(int64_t w, int64_t h) {
    return w >= 1 && h >= 1 && w <= kMaxFrameSide && h <= kMaxFrameSide && w * h <= kMaxFramePixels;
}

enum class ColourRange { Unstated, Limited, Full };
enum class ColourMatrix { Unstated, Bt601, Bt709, Bt2020, Smpte240m };

struct FrameDesc {
    uint32_t code = 0;  // a pixel:: layout
    int width = 0, height = 0;
    // Bytes from one row of the first plane to the next; 0 when rows are
    // packed. Ignored for JPEG.
    size_t stride = 0;
    // Bytes a whole frame takes as the sender states it (at least the
    // layout's own), 0 when it states none. Ignored for JPEG.
    size_t size = 0;
    // Unstated: limited for YUV and greyscale, full for RGB. JPEG is
    // always full range.
    ColourRange range = ColourRange::Unstated;
    ColourMatrix matrix = ColourMatrix::Unstated;  // unstated: BT.601
};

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

}  // namespace platform::capture
