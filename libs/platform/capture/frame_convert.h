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
#include <cstddef>
#include <cstdint>

#include "platform/capture/frame_format.h"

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

    // The least bytes a whole frame takes (for JPEG, the smallest file).
    size_t frameBytes() const { return need_; }
    bool complete(const uint8_t* frame, size_t bytes) const;
    // Reads at most `bytes` from frame and writes width x height x 3 bytes
    // into rgb; false when the frame is not whole or does not decode.
    bool convert(const uint8_t* frame, size_t bytes, uint8_t* rgb);

    int width() const { return desc_.width; }
    int height() const { return desc_.height; }
    const FrameDesc& desc() const { return desc_; }
    // Whether limited-range levels are expanded to full range.
    bool expandsRange() const { return limited_; }

  private:
    enum class Path { None, Packed422, Planar420, Rgb, Grey, Jpeg };
    void buildYuvTables(ColourMatrix matrix);
    void yuvPixel(int y, int cb, int cr, uint8_t* out) const;
    void convertPacked422(const uint8_t* frame, uint8_t* rgb) const;
    void convertPlanar420(const uint8_t* frame, uint8_t* rgb) const;
    void convertRgb(const uint8_t* frame, uint8_t* rgb) const;
    void convertGrey(const uint8_t* frame, uint8_t* rgb) const;
    bool decodeJpeg(const uint8_t* frame, size_t bytes, uint8_t* rgb);

    FrameDesc desc_{};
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
