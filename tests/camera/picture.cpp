/*
 * Draws the emulated camera's test pattern, encodes it and reads its stamp back. renderRgb turns a
 * Stamp into RGB pixels by asking patternCell for the colour of each grid cell; that buffer feeds
 * either rgbToYuyv or encodeJpeg, and dropHuffmanTables can then strip the JPEG. In the other
 * direction, readStamp samples displayed cells through a CellReader and rebuilds the Stamp with
 * readBit. Drawing and reading share no state, just the block layout, so a change to one side's
 * layout needs the same change on the other.
 */
#include "camera/picture.h"

#include <cstdio>
// jpeglib.h needs FILE declared first.
#include <jpeglib.h>

#include <algorithm>
#include <cstdlib>

namespace emucam {
namespace {

constexpr int kStampTimeRow = 3, kStampCheckRow = 4, kStampSequenceRow = 5;

// Block 0 holds bit 15 and block 15 holds bit 0, so blockCol must stay within 0..15.
bool bitOf(uint16_t v, int blockCol) {
    return (v >> (15 - blockCol)) & 1;
}

Rgb grey(uint8_t v) {
    return {v, v, v};
}

Rgb bit(bool on) {
    return on ? Rgb{255, 255, 255} : Rgb{0, 0, 0};
}

}  // namespace

Rgb patternCell(int col, int row, const Stamp& s) {
    if (s.faulty)
        return kFaulty;
    const int bc = col / kBlock, br = row / kBlock;
    switch (br) {
        case 0:
        case 1:
            return kBars[bc / 2];
        case 2:
            if (bc < 4)
                return grey(kDarkGrey);
            if (bc < 8)
                return grey(kLightGrey);
            if (bc < 12)
                return grey(kMidGrey);
            // Blocks 12..15 carry bits 3..0: camera 9 (1001) draws white, black, black, white.
            return bit((s.camera >> (15 - bc)) & 1);
        case kStampTimeRow:
            return bit(bitOf(s.timeMs, bc));
        case kStampCheckRow:
            return bit(!bitOf(s.timeMs, bc));
        case kStampSequenceRow:
            return bit(bitOf(s.sequence, bc));
        default:
            // The ramp steps per cell, not per block: column 0 gives 0, column 32 gives 129 and
            // column 63 gives 255.
            return grey(static_cast<uint8_t>(col * 255 / (kGridW - 1)));
    }
}

void renderRgb(const Stamp& stamp, int w, int h, std::vector<uint8_t>& rgb) {
    rgb.resize(static_cast<size_t>(w) * h * 3);
    // The part the program keeps: the largest centred 4:3 rectangle.
    int cw = w, ch = h;
    // Cross-multiplied to compare w/h with 4/3 without rounding. 1280x720 gives 3840 > 2880, so cw
    // is 960 and x0 is 160; 640x480 compares equal and keeps its full size.
    if (static_cast<long>(w) * 3 > static_cast<long>(h) * 4)
        cw = h * 4 / 3;
    else
        ch = w * 3 / 4;
    const int x0 = (w - cw) / 2, y0 = (h - ch) / 2;

    std::vector<int> colOf(w);
    for (int x = 0; x < w; ++x) colOf[x] = x < x0 || x >= x0 + cw ? -1 : (x - x0) * kGridW / cw;
    for (int y = 0; y < h; ++y) {
        uint8_t* out = &rgb[static_cast<size_t>(y) * w * 3];
        const int row = y < y0 || y >= y0 + ch ? -1 : (y - y0) * kGridH / ch;
        // -2 matches neither a grid column nor the -1 for outside the crop, so the first pixel of
        // each row always computes its colour. Later pixels reuse it until the column changes.
        int lastCol = -2;
        Rgb c{};
        for (int x = 0; x < w; ++x, out += 3) {
            if (colOf[x] != lastCol) {
                lastCol = colOf[x];
                c = row < 0 || lastCol < 0 ? (stamp.faulty ? kFaulty : kOutsideCrop)
                                           : patternCell(lastCol, row, stamp);
            }
            out[0] = c.r, out[1] = c.g, out[2] = c.b;
        }
    }
}

void rgbToYuyv(const uint8_t* rgb, int w, int h, bool limited, uint8_t* yuyv) {
    // Needed even for valid input: full-range pure blue gives a Cb of 128 + 128 = 256, which would
    // wrap to 0 in a byte.
    auto clamp = [](int v) { return static_cast<uint8_t>(std::min(255, std::max(0, v))); };
    for (int y = 0; y < h; ++y) {
        const uint8_t* p = rgb + static_cast<size_t>(y) * w * 3;
        uint8_t* o = yuyv + static_cast<size_t>(y) * w * 2;
        for (int x = 0; x + 1 < w; x += 2, p += 6, o += 4) {
            const int r0 = p[0], g0 = p[1], b0 = p[2], r1 = p[3], g1 = p[4], b1 = p[5];
            // Each pixel keeps its own luma, but the pair shares one Cb and one Cr, taken from the
            // rounded average of both.
            const int r = (r0 + r1 + 1) / 2, g = (g0 + g1 + 1) / 2, b = (b0 + b1 + 1) / 2;
            if (limited) {
                // BT.601 studio swing, 8-bit fixed point (coefficients x 256).
                o[0] = clamp(((66 * r0 + 129 * g0 + 25 * b0 + 128) >> 8) + 16);
                o[2] = clamp(((66 * r1 + 129 * g1 + 25 * b1 + 128) >> 8) + 16);
                // The chroma weights sum to zero, so any grey lands on 128. Sums can be negative,
                // which relies on >> being an arithmetic shift.
                o[1] = clamp(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
                o[3] = clamp(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
            } else {
                // BT.601 full swing, as JPEG uses it.
                o[0] = clamp((77 * r0 + 150 * g0 + 29 * b0 + 128) >> 8);
                o[2] = clamp((77 * r1 + 150 * g1 + 29 * b1 + 128) >> 8);
                o[1] = clamp(((-43 * r - 85 * g + 128 * b + 128) >> 8) + 128);
                o[3] = clamp(((128 * r - 107 * g - 21 * b + 128) >> 8) + 128);
            }
        }
    }
}

std::vector<uint8_t> encodeJpeg(const uint8_t* rgb, int w, int h, int quality) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    // The standard handler ends the process on a fatal libjpeg error, so no error return is
    // checked below.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = static_cast<JDIMENSION>(w);
    c.image_height = static_cast<JDIMENSION>(h);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    // Reads in_color_space, so that must be set first. It also resets the sampling factors, so the
    // 4:2:2 values have to come after it.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    // 4:2:2: chroma halved horizontally only, as UVC cameras encode it.
    c.comp_info[0].h_samp_factor = 2;
    c.comp_info[0].v_samp_factor = 1;
    c.comp_info[1].h_samp_factor = c.comp_info[2].h_samp_factor = 1;
    c.comp_info[1].v_samp_factor = c.comp_info[2].v_samp_factor = 1;
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<uint8_t*>(rgb + static_cast<size_t>(c.next_scanline) * w * 3);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    // mem and size are final once jpeg_finish_compress has run. libjpeg allocated the buffer with
    // malloc, so it is copied out and then freed here.
    std::vector<uint8_t> out(mem, mem + size);
    free(mem);
    return out;
}

void dropHuffmanTables(std::vector<uint8_t>& jpeg) {
    // Segments up to the start of scan: FF xx, then a big-endian length
    // that counts itself.
    size_t i = 2;
    while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF && jpeg[i + 1] != 0xDA) {
        // The extra 2 covers the marker bytes: a length field of 00 1F makes 33 bytes in all. It
        // also guarantees progress when the field is zero.
        const size_t length = 2 + (static_cast<size_t>(jpeg[i + 2]) << 8 | jpeg[i + 3]);
        // After an erase the next segment slides down to i, so i stays put and consecutive tables
        // are caught too.
        if (jpeg[i + 1] == 0xC4)
            jpeg.erase(jpeg.begin() + static_cast<long>(i),
                       jpeg.begin() + static_cast<long>(std::min(i + length, jpeg.size())));
        else
            i += length;
    }
}

bool readBit(const CellReader& value, int blockCol, int blockRow, bool* bit) {
    // The four inner cells of the block, all three channels.
    int sum = 0, lo = 255, hi = 0;
    for (int dy = 1; dy <= 2; ++dy)
        for (int dx = 1; dx <= 2; ++dx)
            for (int ch = 0; ch < 3; ++ch) {
                const int v = value(blockCol * kBlock + dx, blockRow * kBlock + dy, ch);
                sum += v, lo = std::min(lo, v), hi = std::max(hi, v);
            }
    const int mean = sum / 12;
    // The mean tolerates inexact values while lo rejects a single dark channel. A faulty green
    // block averages 1020 / 12 = 85 and matches neither test, so *bit stays unwritten.
    if (mean >= 192 && lo >= 128) {
        *bit = true;
        return true;
    }
    if (mean <= 64 && hi <= 128) {
        *bit = false;
        return true;
    }
    return false;
}

bool readStamp(const CellReader& value, Stamp* stamp) {
    Stamp s;
    for (int b = 0; b < 16; ++b) {
        bool t, check, seq;
        // Short-circuiting means t and check are compared only after both were read. If the time
        // row shows 5 and the check row belongs to 6, bit 1 reads black in both and the stamp is
        // rejected.
        if (!readBit(value, b, kStampTimeRow, &t) || !readBit(value, b, kStampCheckRow, &check) ||
            !readBit(value, b, kStampSequenceRow, &seq) || t == check)
            return false;
        s.timeMs = static_cast<uint16_t>(s.timeMs | (t << (15 - b)));
        s.sequence = static_cast<uint16_t>(s.sequence | (seq << (15 - b)));
    }
    // Camera bits sit in block row 2, as patternCell draws them; block 12 is worth 8 and block 15
    // is worth 1.
    for (int b = 12; b < 16; ++b) {
        bool on;
        if (!readBit(value, b, 2, &on))
            return false;
        s.camera = static_cast<uint8_t>(s.camera | (on << (15 - b)));
    }
    *stamp = s;
    return true;
}

}  // namespace emucam
