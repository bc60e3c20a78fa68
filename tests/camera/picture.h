#pragma once
// The emulated camera's picture: a pattern a test can read back from the
// glyph window, and the two encodings a typical USB webcam sends (YUYV and
// Motion-JPEG).
//
// The pattern is laid out on the 64x48 grid the program shows, after the
// program's centre crop to 4:3, in blocks of 4x4 grid cells so that area
// averaging at any source size leaves the inner cells of each block pure:
//   block rows 0-1   eight colour bars: red, green, blue, white, black,
//                    yellow, cyan, magenta (left to right)
//   block row 2      blocks 0-3 a dark grey, 4-7 a light grey (full-range
//                    values chosen so that a limited-range picture shown
//                    without expansion draws bars one pixel off), 8-11 mid
//                    grey, 12-15 the camera's number, 4 bits (white = 1)
//   block row 3      capture time in milliseconds, low 16 bits, bit 15 first
//   block row 4      the same bits inverted (a torn or grey frame fails it)
//   block row 5      the frame's sequence number, low 16 bits
//   block rows 6-11  a grey ramp from left to right
// Outside the 4:3 crop (wide frames) the picture is orange.
// A faulty frame shows an all-green picture, so that it is obvious if it
// ever reaches the screen.
#include <cstdint>
#include <functional>
#include <vector>

namespace emucam {

constexpr int kGridW = 64, kGridH = 48, kBlock = 4;
constexpr uint8_t kDarkGrey = 10, kLightGrey = 240, kMidGrey = 128;

struct Rgb {
    uint8_t r, g, b;
    bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

constexpr Rgb kBars[8] = {{255, 0, 0}, {0, 255, 0},   {0, 0, 255},   {255, 255, 255},
                          {0, 0, 0},   {255, 255, 0}, {0, 255, 255}, {255, 0, 255}};
constexpr Rgb kOutsideCrop = {255, 128, 0};
constexpr Rgb kFaulty = {0, 255, 0};

struct Stamp {
    uint16_t timeMs = 0;    // capture time, CLOCK_MONOTONIC milliseconds mod 65536
    uint16_t sequence = 0;  // frame number since streaming started
    uint8_t camera = 0;     // 0..15
    bool faulty = false;    // draw the all-green picture instead
};

// Colour of a grid cell of the pattern.
Rgb patternCell(int col, int row, const Stamp& stamp);

// Full-range RGB24, `w` x `h`, rows of w*3 bytes.
void renderRgb(const Stamp& stamp, int w, int h, std::vector<uint8_t>& rgb);

// YUYV 4:2:2 from RGB24 (w even). Limited range is BT.601 studio swing
// (Y 16..235, Cb/Cr 16..240), which is what webcams send; full range uses
// the whole 0..255 for all three.
void rgbToYuyv(const uint8_t* rgb, int w, int h, bool limitedRange, uint8_t* yuyv);

// Baseline JPEG with 4:2:2 chroma (as UVC cameras send), full range (JFIF).
std::vector<uint8_t> encodeJpeg(const uint8_t* rgb, int w, int h, int quality = 90);

// The same JPEG without its Huffman tables (DHT segments), as many UVC
// cameras send Motion-JPEG: decoders use the standard tables then.
void dropHuffmanTables(std::vector<uint8_t>& jpeg);

// Reading the pattern back. `value(col, row, channel)` gives the shown value
// (0..255, approximately) of a grid cell.
using CellReader = std::function<int(int col, int row, int channel)>;

// True when the block at (blockCol, blockRow) reads as white (1) or black
// (0); false when it is neither (a faulty or half-drawn frame).
bool readBit(const CellReader& value, int blockCol, int blockRow, bool* bit);

// The stamp of the frame shown, false when it does not decode (no picture,
// a faulty frame, or a frame torn between two captures).
bool readStamp(const CellReader& value, Stamp* stamp);

}  // namespace emucam
