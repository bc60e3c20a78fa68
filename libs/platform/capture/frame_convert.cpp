#include "platform/capture/frame_convert.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>

namespace platform::capture {
namespace {

bool isPacked422(uint32_t f) {
    return f == pixel::YUYV || f == pixel::UYVY || f == pixel::YVYU;
}
bool isPlanar420(uint32_t f) {
    return f == pixel::NV12 || f == pixel::I420 || f == pixel::YV12;
}
bool isRgb(uint32_t f) {
    return f == pixel::RGB24 || f == pixel::BGR24;
}

uint8_t clamp16(int32_t v) {
    return v <= 0 ? 0 : v >= (255 << 16) ? 255 : static_cast<uint8_t>(v >> 16);
}

// Byte offsets of Y0, Cb, Y1, Cr in a two-pixel group of a packed 4:2:2 format.
struct Packed422 {
    int y0, cb, y1, cr;
};
Packed422 packedLayout(uint32_t f) {
    if (f == pixel::UYVY)
        return {1, 0, 3, 2};
    if (f == pixel::YVYU)
        return {0, 3, 2, 1};
    return {0, 1, 2, 3};
}

// A stride no row of any camera needs; also keeps every product below
// within 64 bits.
constexpr size_t kMaxStride = size_t{1} << 31;

// The largest of 8, 4 and 2 by which an upright w x h picture can be made
// smaller and still have its centre crop to the target's aspect at least
// as large as the target; 1 when none can.
int coveringFactor(int64_t w, int64_t h, int64_t targetW, int64_t targetH) {
    if (targetW <= 0 || targetH <= 0)
        return 1;
    const int64_t cropW = std::min(w, h * targetW / targetH);
    const int64_t cropH = std::min(h, w * targetH / targetW);
    for (int64_t f : {8, 4, 2})
        if (cropW >= f * targetW && cropH >= f * targetH)
            return static_cast<int>(f);
    return 1;
}

int log2Of(int factor) {
    return factor >= 8 ? 3 : factor >= 4 ? 2 : factor >= 2 ? 1 : 0;
}

}  // namespace

FrameConverter::~FrameConverter() {
    if (jpeg_)
        tjDestroy(static_cast<tjhandle>(jpeg_));
}

void FrameConverter::reset() {
    path_ = Path::None;
    need_ = 0;
    factor_[0] = factor_[1] = 1;
}

void FrameConverter::chooseFactors() {
    // Upright or half turned, the target covers the picture's own sides;
    // turned by a quarter, the upright picture's width is its height.
    factor_[0] = coveringFactor(desc_.width, desc_.height, targetW_, targetH_);
    factor_[1] = coveringFactor(desc_.height, desc_.width, targetW_, targetH_);
    const int least = std::min(factor_[0], factor_[1]);
    if (path_ != Path::Jpeg && std::max(factor_[0], factor_[1]) > 1)
        sums_.assign(static_cast<size_t>(reducedSide(desc_.width, std::max(least, 2))) * 3, 0);
    else
        sums_.clear();
}

bool FrameConverter::configure(const FrameDesc& desc) {
    reset();
    desc_ = desc;
    const uint32_t f = desc.code;
    const size_t w = static_cast<size_t>(desc.width), h = static_cast<size_t>(desc.height);
    if (!frameSizeTaken(desc.width, desc.height) || formatRank(f) < 0 || desc.stride > kMaxStride)
        return false;
    const bool jpeg = isJpegFormat(f);
    limited_ = jpeg                                  ? false
               : desc.range == ColourRange::Unstated ? !isRgb(f)
                                                     : desc.range == ColourRange::Limited;
    for (int v = 0; v < 256; ++v)
        expand_[v] = limited_
                         ? static_cast<uint8_t>(std::clamp(
                               static_cast<int>(std::lround((v - 16) * 255.0 / 219.0)), 0, 255))
                         : static_cast<uint8_t>(v);

    if (jpeg) {
        if (!jpeg_)
            jpeg_ = tjInitDecompress();
        if (!jpeg_)
            return false;
        need_ = 4;  // start and end markers
        path_ = Path::Jpeg;
        chooseFactors();
        return true;
    }

    // The bytes one row of the first plane holds, and how many rows a
    // frame has counted in that plane's stride. An odd width's last pixel
    // still takes a whole 4:2:2 group, and a whole chroma pair in 4:2:0.
    size_t rowBytes = 0, rows = h;
    if (isPacked422(f))
        rowBytes = (w + 1) / 2 * 4;
    else if (isPlanar420(f))
        rowBytes = (w + 1) & ~size_t{1};
    else if (isRgb(f))
        rowBytes = w * 3;
    else
        rowBytes = w;
    const size_t stride = desc.stride ? desc.stride : rowBytes;
    if (stride < rowBytes)
        return false;
    desc_.stride = stride;
    size_t bytes = stride * rows;
    if (isPlanar420(f)) {
        // NV12's chroma rows are as long as the luma's; the planar layouts'
        // are half as long, and must still hold half a row of pixels.
        chromaStride_ = f == pixel::NV12 ? stride : stride / 2;
        if (chromaStride_ < (f == pixel::NV12 ? rowBytes : (w + 1) / 2))
            return false;
        const size_t chromaRows = (h + 1) / 2;
        bytes += chromaStride_ * chromaRows * (f == pixel::NV12 ? 1 : 2);
    }
    need_ = std::max(bytes, desc.size);

    if (isPacked422(f) || isPlanar420(f)) {
        path_ = isPacked422(f) ? Path::Packed422 : Path::Planar420;
        buildYuvTables(desc.matrix);
    } else {
        path_ = isRgb(f) ? Path::Rgb : Path::Grey;
    }
    chooseFactors();
    return true;
}

void FrameConverter::buildYuvTables(ColourMatrix matrix) {
    double kr = 0.299, kb = 0.114;  // BT.601
    if (matrix == ColourMatrix::Bt709)
        kr = 0.2126, kb = 0.0722;
    else if (matrix == ColourMatrix::Bt2020)
        kr = 0.2627, kb = 0.0593;
    else if (matrix == ColourMatrix::Smpte240m)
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
    const Packed422 at = packedLayout(desc_.code);
    const int w = desc_.width, h = desc_.height;
    for (int y = 0; y < h; ++y) {
        const uint8_t* s = frame + static_cast<size_t>(y) * desc_.stride;
        uint8_t* d = rgb + static_cast<size_t>(y) * w * 3;
        for (int x = 0; x < w; x += 2, s += 4, d += 6) {
            yuvPixel(s[at.y0], s[at.cb], s[at.cr], d);
            if (x + 1 < w)
                yuvPixel(s[at.y1], s[at.cb], s[at.cr], d + 3);
        }
    }
}

FrameConverter::ChromaPlanes FrameConverter::chromaPlanes(const uint8_t* frame) const {
    const uint8_t* chroma = frame + desc_.stride * static_cast<size_t>(desc_.height);
    if (desc_.code == pixel::NV12)
        return {chroma, chroma + 1, true};
    const size_t planeBytes = chromaStride_ * static_cast<size_t>((desc_.height + 1) / 2);
    if (desc_.code == pixel::YV12)
        return {chroma + planeBytes, chroma, false};
    return {chroma, chroma + planeBytes, false};
}

void FrameConverter::convertPlanar420(const uint8_t* frame, uint8_t* rgb) const {
    const int w = desc_.width, h = desc_.height;
    const size_t lumaStride = desc_.stride;
    const ChromaPlanes c = chromaPlanes(frame);
    for (int y = 0; y < h; ++y) {
        const uint8_t* ys = frame + static_cast<size_t>(y) * lumaStride;
        const size_t row = static_cast<size_t>(y / 2) * chromaStride_;
        uint8_t* d = rgb + static_cast<size_t>(y) * w * 3;
        for (int x = 0; x < w; ++x, d += 3) {
            const size_t at = row + c.column(x);
            yuvPixel(ys[x], c.cb[at], c.cr[at], d);
        }
    }
}

void FrameConverter::convertRgb(const uint8_t* frame, uint8_t* rgb) const {
    const int w = desc_.width, h = desc_.height;
    const bool bgr = desc_.code == pixel::BGR24;
    for (int y = 0; y < h; ++y) {
        const uint8_t* s = frame + static_cast<size_t>(y) * desc_.stride;
        uint8_t* d = rgb + static_cast<size_t>(y) * w * 3;
        for (int x = 0; x < w; ++x, s += 3, d += 3) {
            d[0] = expand_[s[bgr ? 2 : 0]];
            d[1] = expand_[s[1]];
            d[2] = expand_[s[bgr ? 0 : 2]];
        }
    }
}

void FrameConverter::convertGrey(const uint8_t* frame, uint8_t* rgb) const {
    const int w = desc_.width, h = desc_.height;
    for (int y = 0; y < h; ++y) {
        const uint8_t* s = frame + static_cast<size_t>(y) * desc_.stride;
        uint8_t* d = rgb + static_cast<size_t>(y) * w * 3;
        for (int x = 0; x < w; ++x, d += 3) d[0] = d[1] = d[2] = expand_[s[x]];
    }
}

template <typename AddRow, typename Emit>
void FrameConverter::reduceBlocks(int factor, uint8_t* rgb, AddRow addRow, Emit emit) {
    const int w = desc_.width, h = desc_.height;
    const int outW = reducedSide(w, factor), outH = reducedSide(h, factor);
    uint32_t* sums = sums_.data();
    for (int oy = 0; oy < outH; ++oy) {
        std::fill(sums, sums + static_cast<size_t>(outW) * 3, 0u);
        const int top = oy * factor, bottom = std::min(h, top + factor);
        for (int y = top; y < bottom; ++y) addRow(y, sums);
        uint8_t* d = rgb + static_cast<size_t>(oy) * outW * 3;
        for (int ox = 0; ox < outW; ++ox, d += 3) {
            const auto n =
                static_cast<uint32_t>(std::min(factor, w - ox * factor) * (bottom - top));
            const uint32_t* b = sums + static_cast<size_t>(ox) * 3;
            emit((b[0] + n / 2) / n, (b[1] + n / 2) / n, (b[2] + n / 2) / n, d);
        }
    }
}

// The raw layouts' blocks: luma and both chroma samples summed per pixel
// (the factor is even, so the two pixels that share chroma share a block),
// then one colour worked out for the block. The conversion is linear up to
// its final clamp, so a uniform block comes out exactly as its pixels would.
void FrameConverter::reducePacked422(const uint8_t* frame, int factor, uint8_t* rgb) {
    const Packed422 at = packedLayout(desc_.code);
    const int w = desc_.width, shift = log2Of(factor), pairs = w / 2;
    const size_t stride = desc_.stride;
    reduceBlocks(
        factor, rgb,
        [&](int y, uint32_t* sums) {
            const uint8_t* s = frame + static_cast<size_t>(y) * stride;
            for (int p = 0; p < pairs; ++p, s += 4) {
                uint32_t* b = sums + static_cast<size_t>((2 * p) >> shift) * 3;
                b[0] += s[at.y0] + s[at.y1];
                b[1] += 2u * s[at.cb];
                b[2] += 2u * s[at.cr];
            }
            if (w & 1) {
                uint32_t* b = sums + static_cast<size_t>((w - 1) >> shift) * 3;
                b[0] += s[at.y0];
                b[1] += s[at.cb];
                b[2] += s[at.cr];
            }
        },
        [this](uint32_t y, uint32_t cb, uint32_t cr, uint8_t* d) {
            yuvPixel(static_cast<int>(y), static_cast<int>(cb), static_cast<int>(cr), d);
        });
}

void FrameConverter::reducePlanar420(const uint8_t* frame, int factor, uint8_t* rgb) {
    const int w = desc_.width, shift = log2Of(factor);
    const size_t lumaStride = desc_.stride;
    const ChromaPlanes c = chromaPlanes(frame);
    reduceBlocks(
        factor, rgb,
        [&](int y, uint32_t* sums) {
            const uint8_t* ys = frame + static_cast<size_t>(y) * lumaStride;
            const size_t row = static_cast<size_t>(y / 2) * chromaStride_;
            for (int x = 0; x < w; x += 2) {
                uint32_t* b = sums + static_cast<size_t>(x >> shift) * 3;
                const uint32_t pixels = x + 1 < w ? 2u : 1u;
                b[0] += ys[x] + (pixels == 2 ? ys[x + 1] : 0u);
                const size_t at = row + c.column(x);
                b[1] += pixels * c.cb[at];
                b[2] += pixels * c.cr[at];
            }
        },
        [this](uint32_t y, uint32_t cb, uint32_t cr, uint8_t* d) {
            yuvPixel(static_cast<int>(y), static_cast<int>(cb), static_cast<int>(cr), d);
        });
}

void FrameConverter::reduceRgb(const uint8_t* frame, int factor, uint8_t* rgb) {
    const int w = desc_.width, shift = log2Of(factor);
    const size_t stride = desc_.stride;
    const bool bgr = desc_.code == pixel::BGR24;
    reduceBlocks(
        factor, rgb,
        [&](int y, uint32_t* sums) {
            const uint8_t* s = frame + static_cast<size_t>(y) * stride;
            for (int x = 0; x < w; ++x, s += 3) {
                uint32_t* b = sums + static_cast<size_t>(x >> shift) * 3;
                b[0] += s[0];
                b[1] += s[1];
                b[2] += s[2];
            }
        },
        [this, bgr](uint32_t r, uint32_t g, uint32_t b, uint8_t* d) {
            d[0] = expand_[bgr ? b : r];
            d[1] = expand_[g];
            d[2] = expand_[bgr ? r : b];
        });
}

void FrameConverter::reduceGrey(const uint8_t* frame, int factor, uint8_t* rgb) {
    const int w = desc_.width, shift = log2Of(factor);
    const size_t stride = desc_.stride;
    reduceBlocks(
        factor, rgb,
        [&](int y, uint32_t* sums) {
            const uint8_t* s = frame + static_cast<size_t>(y) * stride;
            for (int x = 0; x < w; ++x) sums[static_cast<size_t>(x >> shift) * 3] += s[x];
        },
        [this](uint32_t v, uint32_t, uint32_t, uint8_t* d) { d[0] = d[1] = d[2] = expand_[v]; });
}

bool FrameConverter::decodeJpeg(const uint8_t* frame, size_t bytes, int factor, uint8_t* rgb) {
    auto* tj = static_cast<tjhandle>(jpeg_);
    // The library takes the size as unsigned long and a non-const buffer it
    // only reads.
    auto* in = const_cast<unsigned char*>(frame);
    const auto n = static_cast<unsigned long>(bytes);
    int w = 0, h = 0, subsampling = 0, colourspace = 0;
    if (tjDecompressHeader3(tj, in, n, &w, &h, &subsampling, &colourspace) != 0 ||
        w != desc_.width || h != desc_.height)
        return false;
    // Asked for the picture's size divided by the factor, rounded up, the
    // library decodes at exactly that scale (1/2, 1/4 and 1/8 are among its
    // factors), skipping most of the work for the pixels left out.
    const int outW = reducedSide(w, factor), outH = reducedSide(h, factor);
    // Warnings (stray bytes between markers, which some cameras send) still
    // leave a whole picture; the end marker was checked.
    if (tjDecompress2(tj, in, n, rgb, outW, outW * 3, outH, TJPF_RGB, 0) != 0 &&
        tjGetErrorCode(tj) != TJERR_WARNING)
        return false;
    return true;
}

bool FrameConverter::complete(const uint8_t* p, size_t bytes) const {
    if (path_ == Path::None || bytes == 0 || bytes < need_)
        return false;
    if (path_ == Path::Jpeg) {
        // Drivers may pad after the end marker with zeros.
        if (p[0] != 0xFF || p[1] != 0xD8)
            return false;
        size_t end = bytes;
        while (end > 2 && p[end - 1] == 0) --end;
        return end >= 4 && p[end - 2] == 0xFF && p[end - 1] == 0xD9;
    }
    return true;
}

bool FrameConverter::convert(const uint8_t* frame, size_t bytes, uint8_t* rgb, Orientation o) {
    if (!complete(frame, bytes))
        return false;
    const int f = factor(o);
    switch (path_) {
        case Path::Packed422:
            f > 1 ? reducePacked422(frame, f, rgb) : convertPacked422(frame, rgb);
            return true;
        case Path::Planar420:
            f > 1 ? reducePlanar420(frame, f, rgb) : convertPlanar420(frame, rgb);
            return true;
        case Path::Rgb:
            f > 1 ? reduceRgb(frame, f, rgb) : convertRgb(frame, rgb);
            return true;
        case Path::Grey:
            f > 1 ? reduceGrey(frame, f, rgb) : convertGrey(frame, rgb);
            return true;
        case Path::Jpeg:
            return decodeJpeg(frame, bytes, f, rgb);
        case Path::None:
            break;
    }
    return false;
}

}  // namespace platform::capture
