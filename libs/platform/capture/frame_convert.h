#pragma once
// One captured frame, as the camera sent it, into packed RGB24 at the
// camera's size, with the colour levels the format says it has.
//
// Every layout is read by code of our own, which reads only the bytes it is
// given: configure() works out how many bytes a whole frame of the layout
// takes (rows of the stated stride, every plane) and convert() refuses a
// frame shorter than that, so a stride, size or buffer a camera got wrong
// can cost a picture, never a read past the frame. JPEG goes to
// libjpeg-turbo with its byte count, and only when its header states the
// agreed size (the output buffer is sized for that).
//
// YUV levels are limited range (black at 16, white at 235) unless the
// format says full range, with the BT.601 matrix unless the format names
// another; greyscale likewise. RGB is full range unless the format says
// limited, when it is expanded. JPEG is full range.
//
// complete() rejects frames that are not whole: nothing sent, less than a
// picture, and JPEG without its end marker (decoders turn the missing rest
// of a truncated JPEG into grey and call it a picture).
//
// A picture need only be as large as what it is shown at. With a target
// size set, the converter makes the picture smaller by a whole factor (2, 4
// or 8) as long as the scaler's centre crop of the result still covers the
// target: JPEG is decoded at that scale (libjpeg-turbo skips most of the
// work), the raw layouts are averaged over whole blocks of pixels before
// their colours are worked out, once per block. A camera's HD picture then
// costs about what a small one does, and the drawing thread scales a small
// picture. Averaging is exact on uniform areas; only pixels whose block
// straddles an edge of the picture's content mix, which the scaler's own
// averaging does as well, one step later.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/capture/frame_format.h"
#include "platform/capture/scaler.h"

namespace platform::capture {

class FrameConverter {
  public:
    FrameConverter() = default;
    ~FrameConverter();
    FrameConverter(const FrameConverter&) = delete;
    FrameConverter& operator=(const FrameConverter&) = delete;

    // For frames described by `desc`. False when they cannot be converted:
    // a layout we do not read, a size of 0 or beyond the bounds of
    // frame_format.h (a side, the area), a stride too short for a row.
    bool configure(const FrameDesc& desc);
    void reset();
    // What the pictures are shown at (0 x 0: at the camera's size); taken
    // by the next configure().
    void setTarget(int w, int h) { targetW_ = w, targetH_ = h; }

    // The least bytes a whole frame takes (for JPEG, the smallest file).
    size_t frameBytes() const { return need_; }
    bool complete(const uint8_t* frame, size_t bytes) const;
    // Reads at most `bytes` from frame and writes width(o) x height(o) x 3
    // bytes into rgb; false when the frame is not whole or does not decode.
    // `o` is how the frame came turned: a quarter turn swaps the sides the
    // target is covered with, so it may be made smaller by another factor.
    bool convert(const uint8_t* frame, size_t bytes, uint8_t* rgb,
                 Orientation o = Orientation::Upright);

    // The picture convert() makes, as it came (not turned upright).
    int width(Orientation o = Orientation::Upright) const {
        return reducedSide(desc_.width, factor_[swapsSides(o)]);
    }
    int height(Orientation o = Orientation::Upright) const {
        return reducedSide(desc_.height, factor_[swapsSides(o)]);
    }
    // How many camera pixels each side of a picture's pixel takes (1, 2, 4, 8).
    int factor(Orientation o = Orientation::Upright) const { return factor_[swapsSides(o)]; }
    const FrameDesc& desc() const { return desc_; }
    // Whether limited-range levels are expanded to full range.
    bool expandsRange() const { return limited_; }

  private:
    enum class Path { None, Packed422, Planar420, Rgb, Grey, Jpeg };
    // Partly covered blocks at the right and bottom edges make a pixel too,
    // as libjpeg-turbo's scaled sizes do.
    static int reducedSide(int side, int factor) { return (side + factor - 1) / factor; }
    void chooseFactors();
    // Sums each channel over blocks of factor x factor pixels, one output
    // row at a time: addRow(y, sums) adds camera row y into the sums of its
    // blocks, emit(a, b, c, out) makes a pixel of the blocks' averages.
    template <typename AddRow, typename Emit>
    void reduceBlocks(int factor, uint8_t* rgb, AddRow addRow, Emit emit);
    void reducePacked422(const uint8_t* frame, int factor, uint8_t* rgb);
    void reducePlanar420(const uint8_t* frame, int factor, uint8_t* rgb);
    void reduceRgb(const uint8_t* frame, int factor, uint8_t* rgb);
    void reduceGrey(const uint8_t* frame, int factor, uint8_t* rgb);
    void buildYuvTables(ColourMatrix matrix);
    void yuvPixel(int y, int cb, int cr, uint8_t* out) const;
    void convertPacked422(const uint8_t* frame, uint8_t* rgb) const;
    // Where a 4:2:0 frame's chroma samples are: a row of them starts at
    // cb and cr plus the row times chromaStride_, and pixel x's pair is
    // column(x) on from there (NV12 interleaves the two).
    struct ChromaPlanes {
        const uint8_t* cb;
        const uint8_t* cr;
        bool interleaved;
        size_t column(int x) const {
            return interleaved ? static_cast<size_t>(x & ~1) : static_cast<size_t>(x / 2);
        }
    };
    ChromaPlanes chromaPlanes(const uint8_t* frame) const;
    void convertPlanar420(const uint8_t* frame, uint8_t* rgb) const;
    void convertRgb(const uint8_t* frame, uint8_t* rgb) const;
    void convertGrey(const uint8_t* frame, uint8_t* rgb) const;
    bool decodeJpeg(const uint8_t* frame, size_t bytes, int factor, uint8_t* rgb);

    FrameDesc desc_{};
    int targetW_ = 0, targetH_ = 0;
    // The factor for pictures that come upright or half turned, and for
    // those that come turned by a quarter.
    int factor_[2] = {1, 1};
    std::vector<uint32_t> sums_;  // one output row of block sums, 3 a pixel
    Path path_ = Path::None;
    size_t need_ = 0;
    size_t chromaStride_ = 0;  // 4:2:0: bytes per row of a chroma plane
    bool limited_ = false;
    void* jpeg_ = nullptr;  // the decoder, made once per configure()
    // YUV to RGB in 16.16 fixed point, one table per term.
    int32_t yTerm_[256] = {}, crToR_[256] = {}, cbToG_[256] = {}, crToG_[256] = {},
            cbToB_[256] = {};
    uint8_t expand_[256] = {};  // RGB and greyscale levels to full range
};

}  // namespace platform::capture
