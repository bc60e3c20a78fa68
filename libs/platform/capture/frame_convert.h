#pragma once
// One captured frame, as the camera sent it, into packed RGB24 at the
// camera's size, with the colour levels the format says it has.
//
// YUV formats are converted here: their levels are limited range (black at
// 16, white at 235) unless the format says full range, with the BT.601
// matrix unless the format names another. libv4lconvert treats YUV luma as
// full range, so every webcam picture would come out washed out; it is used
// for the formats it decodes correctly (JPEG, which is full range, RGB,
// greyscale). RGB a driver marks as limited range is expanded.
//
// complete() rejects frames that are not whole: the error flag, nothing
// sent, less than a picture, and JPEG without its end marker (libv4lconvert
// turns a truncated JPEG into grey and calls it success).
#include <linux/videodev2.h>

#include <cstddef>
#include <cstdint>

#include "platform/capture/v4l2/v4l2_sys.h"

struct v4lconvert_data;

namespace platform::capture {

class FrameConverter {
  public:
    FrameConverter() = default;
    ~FrameConverter();
    FrameConverter(const FrameConverter&) = delete;
    FrameConverter& operator=(const FrameConverter&) = delete;

    // For frames in `fmt` from the device open on fd (libv4lconvert looks at
    // the device through sys). False when the format cannot be converted.
    bool configure(V4l2Sys& sys, int fd, const v4l2_pix_format& fmt);
    void reset();

    bool complete(const uint8_t* frame, size_t bytesused, uint32_t flags) const;
    // Writes width x height x 3 bytes into rgb; false when the frame does
    // not decode.
    bool convert(const uint8_t* frame, size_t bytesused, uint8_t* rgb);

    int width() const { return static_cast<int>(fmt_.width); }
    int height() const { return static_cast<int>(fmt_.height); }
    // Whether limited-range levels are expanded to full range.
    bool expandsRange() const { return limited_; }

  private:
    enum class Path { None, Packed422, Planar420, Library };
    void buildYuvTables(uint32_t ycbcrEnc);
    void yuvPixel(int y, int cb, int cr, uint8_t* out) const;
    void convertPacked422(const uint8_t* frame, uint8_t* rgb) const;
    void convertPlanar420(const uint8_t* frame, uint8_t* rgb) const;

    v4l2_pix_format fmt_{};
    Path path_ = Path::None;
    bool limited_ = false;
    v4lconvert_data* library_ = nullptr;
    // YUV to RGB in 16.16 fixed point, one table per term.
    int32_t yTerm_[256] = {}, crToR_[256] = {}, cbToG_[256] = {}, crToG_[256] = {},
            cbToB_[256] = {};
    uint8_t expand_[256] = {};  // limited-range RGB levels to full range
};

}  // namespace platform::capture
