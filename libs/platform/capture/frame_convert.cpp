#include "platform/capture/frame_convert.h"

#include <libv4l-plugin.h>
#include <libv4lconvert.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "platform/capture/v4l2/v4l2_format.h"

namespace platform::capture {
namespace {

// Libv4lconvert's device hooks, routed to the same system-call seam.
int convertIoctl(void* priv, int fd, unsigned long request, void* arg) {
    return static_cast<V4l2Sys*>(priv)->ioctl(fd, request, arg);
}
ssize_t convertRead(void*, int, void*, size_t) {
    errno = ENOSYS;
    return -1;
}
ssize_t convertWrite(void*, int, const void*, size_t) {
    errno = ENOSYS;
    return -1;
}
void convertClose(void*) {}
libv4l_dev_ops makeConvertOps() {
    libv4l_dev_ops ops;
    std::memset(&ops, 0, sizeof ops);
    ops.close = convertClose;
    ops.ioctl = convertIoctl;
    ops.read = convertRead;
    ops.write = convertWrite;
    return ops;
}
libv4l_dev_ops kConvertOps = makeConvertOps();

bool isPacked422(uint32_t f) {
    return f == V4L2_PIX_FMT_YUYV || f == V4L2_PIX_FMT_UYVY || f == V4L2_PIX_FMT_YVYU;
}
bool isPlanar420(uint32_t f) {
    return f == V4L2_PIX_FMT_NV12 || f == V4L2_PIX_FMT_YUV420 || f == V4L2_PIX_FMT_YVU420;
}
bool isRgb(uint32_t f) {
    return f == V4L2_PIX_FMT_RGB24 || f == V4L2_PIX_FMT_BGR24;
}

uint8_t clamp16(int32_t v) {
    return v <= 0 ? 0 : v >= (255 << 16) ? 255 : static_cast<uint8_t>(v >> 16);
}

// Byte offsets of Y0, Cb, Y1, Cr in a two-pixel group of a packed 4:2:2 format.
struct Packed422 {
    int y0, cb, y1, cr;
};
Packed422 packedLayout(uint32_t f) {
    if (f == V4L2_PIX_FMT_UYVY)
        return {1, 0, 3, 2};
    if (f == V4L2_PIX_FMT_YVYU)
        return {0, 3, 2, 1};
    return {0, 1, 2, 3};
}

}  // namespace

FrameConverter::~FrameConverter() {
    reset();
}

void FrameConverter::reset() {
    if (library_)
        v4lconvert_destroy(library_);
    library_ = nullptr;
    path_ = Path::None;
}

bool FrameConverter::configure(V4l2Sys& sys, int fd, const v4l2_pix_format& fmt) {
    reset();
    fmt_ = fmt;
    const uint32_t f = fmt.pixelformat;
    if (fmt.width == 0 || fmt.height == 0 || formatRank(f) < 0)
        return false;
    if (!fmt_.bytesperline && !isJpegFormat(f))
        fmt_.bytesperline = isRgb(f) ? fmt.width * 3 : isPlanar420(f) ? fmt.width : fmt.width * 2;

    // What V4L2 says an unstated quantization is: full for RGB and JPEG, limited for YUV.
    uint32_t quantization = fmt.quantization;
    if (quantization == V4L2_QUANTIZATION_DEFAULT)
        quantization = V4L2_MAP_QUANTIZATION_DEFAULT(isRgb(f), fmt.colorspace, fmt.ycbcr_enc);
    limited_ = quantization == V4L2_QUANTIZATION_LIM_RANGE && !isJpegFormat(f);

    if (isPacked422(f) || isPlanar420(f)) {
        // Rows too short for their pixels (an odd width's last pair, a
        // driver's wrong stride) would be read past.
        const size_t rowBytes = isPacked422(f) ? (fmt.width + 1) / 2 * 4 : fmt.width;
        if (fmt_.bytesperline < rowBytes)
            return false;
        path_ = isPacked422(f) ? Path::Packed422 : Path::Planar420;
        uint32_t enc = fmt.ycbcr_enc;
        if (enc == V4L2_YCBCR_ENC_DEFAULT)
            enc = V4L2_MAP_YCBCR_ENC_DEFAULT(fmt.colorspace);
        buildYuvTables(enc);
        return true;
    }
    library_ = v4lconvert_create_with_dev_ops(fd, &sys, &kConvertOps);
    if (!library_)
        return false;
    for (int v = 0; v < 256; ++v)
        expand_[v] = limited_
                         ? static_cast<uint8_t>(std::clamp(
                               static_cast<int>(std::lround((v - 16) * 255.0 / 219.0)), 0, 255))
                         : static_cast<uint8_t>(v);
    path_ = Path::Library;
    return true;
}

void FrameConverter::buildYuvTables(uint32_t enc) {
    double kr = 0.299, kb = 0.114;  // BT.601
    if (enc == V4L2_YCBCR_ENC_709)
        kr = 0.2126, kb = 0.0722;
    else if (enc == V4L2_YCBCR_ENC_BT2020)
        kr = 0.2627, kb = 0.0593;
    else if (enc == V4L2_YCBCR_ENC_SMPTE240M)
        kr = 0.212, kb = 0.087;
    const double kg = 1.0 - kr - kb;
    const double yScale = limited_ ? 255.0 / 219.0 : 1.0, yBlack = limited_ ? 16.0 : 0.0;
    const double cScale = limited_ ? 255.0 / 224.0 : 1.0;
    auto fixed = [](double v) { return static_cast<int32_t>(std::lround(v * 65536.0)); };
    for (int v = 0; v < 256; ++v) {
        const double c = (v - 128) * cScale;
        // Half a level added once, in the luma term, rounds every sum.
        yTerm_[v] = fixed((v - yBlack) * yScale) + 32768;
        crToR_[v] = fixed(2.0 * (1.0 - kr) * c);
        cbToB_[v] = fixed(2.0 * (1.0 - kb) * c);
        cbToG_[v] = fixed(-2.0 * kb * (1.0 - kb) / kg * c);
        crToG_[v] = fixed(-2.0 * kr * (1.0 - kr) / kg * c);
    }
}

inline void FrameConverter::yuvPixel(int y, int cb, int cr, uint8_t* out) const {
    const int32_t l = yTerm_[y];
    out[0] = clamp16(l + crToR_[cr]);
    out[1] = clamp16(l + cbToG_[cb] + crToG_[cr]);
    out[2] = clamp16(l + cbToB_[cb]);
}

void FrameConverter::convertPacked422(const uint8_t* frame, uint8_t* rgb) const {
    const Packed422 at = packedLayout(fmt_.pixelformat);
    const int w = width(), h = height();
    for (int y = 0; y < h; ++y) {
        const uint8_t* s = frame + static_cast<size_t>(y) * fmt_.bytesperline;
        uint8_t* d = rgb + static_cast<size_t>(y) * w * 3;
        for (int x = 0; x < w; x += 2, s += 4, d += 6) {
            yuvPixel(s[at.y0], s[at.cb], s[at.cr], d);
            if (x + 1 < w)
                yuvPixel(s[at.y1], s[at.cb], s[at.cr], d + 3);
        }
    }
}

void FrameConverter::convertPlanar420(const uint8_t* frame, uint8_t* rgb) const {
    const int w = width(), h = height();
    const size_t lumaStride = fmt_.bytesperline;
    const uint8_t* chroma = frame + lumaStride * h;
    const bool interleaved = fmt_.pixelformat == V4L2_PIX_FMT_NV12;
    // Planar: the two chroma planes are half as wide and half as high.
    const size_t chromaStride = interleaved ? lumaStride : lumaStride / 2;
    const size_t planeBytes = chromaStride * static_cast<size_t>((h + 1) / 2);
    const uint8_t* cbPlane = fmt_.pixelformat == V4L2_PIX_FMT_YVU420 ? chroma + planeBytes : chroma;
    const uint8_t* crPlane = fmt_.pixelformat == V4L2_PIX_FMT_YVU420 ? chroma : chroma + planeBytes;
    for (int y = 0; y < h; ++y) {
        const uint8_t* ys = frame + static_cast<size_t>(y) * lumaStride;
        const size_t row = static_cast<size_t>(y / 2) * chromaStride;
        uint8_t* d = rgb + static_cast<size_t>(y) * w * 3;
        for (int x = 0; x < w; ++x, d += 3) {
            if (interleaved)
                yuvPixel(ys[x], chroma[row + (x & ~1)], chroma[row + (x & ~1) + 1], d);
            else
                yuvPixel(ys[x], cbPlane[row + x / 2], crPlane[row + x / 2], d);
        }
    }
}

bool FrameConverter::complete(const uint8_t* p, size_t bytesused, uint32_t flags) const {
    if ((flags & V4L2_BUF_FLAG_ERROR) || bytesused == 0 || path_ == Path::None)
        return false;
    if (isJpegFormat(fmt_.pixelformat)) {
        // Drivers may pad after the end marker with zeros.
        if (bytesused < 4 || p[0] != 0xFF || p[1] != 0xD8)
            return false;
        size_t end = bytesused;
        while (end > 2 && p[end - 1] == 0) --end;
        return p[end - 2] == 0xFF && p[end - 1] == 0xD9;
    }
    // Both 4:2:0 layouts carry half a luma plane of chroma.
    const size_t rows =
        path_ == Path::Planar420 ? fmt_.height + (fmt_.height + 1) / 2 : fmt_.height;
    const size_t need = std::max<size_t>(
        fmt_.sizeimage, path_ == Path::Library ? 0 : static_cast<size_t>(fmt_.bytesperline) * rows);
    return bytesused >= need;
}

bool FrameConverter::convert(const uint8_t* frame, size_t bytesused, uint8_t* rgb) {
    const size_t rgbBytes = static_cast<size_t>(width()) * height() * 3;
    switch (path_) {
        case Path::Packed422:
            convertPacked422(frame, rgb);
            return true;
        case Path::Planar420:
            convertPlanar420(frame, rgb);
            return true;
        case Path::Library: {
            v4l2_format src{}, dst{};
            src.type = dst.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            src.fmt.pix = fmt_;
            dst.fmt.pix = fmt_;
            dst.fmt.pix.pixelformat = V4L2_PIX_FMT_RGB24;
            dst.fmt.pix.bytesperline = fmt_.width * 3;
            dst.fmt.pix.sizeimage = static_cast<uint32_t>(rgbBytes);
            const int n =
                v4lconvert_convert(library_, &src, &dst, const_cast<uint8_t*>(frame),
                                   static_cast<int>(bytesused), rgb, static_cast<int>(rgbBytes));
            if (n < static_cast<int>(rgbBytes))
                return false;
            if (limited_)
                for (size_t i = 0; i < rgbBytes; ++i) rgb[i] = expand_[rgb[i]];
            return true;
        }
        case Path::None:
            break;
    }
    return false;
}

}  // namespace platform::capture
