#pragma once
// Centre-crop to the destination's aspect, then area-average to exactly its
// size: packed RGB24 rows (any stride) in, 32-bit alpha-first pixels out.
//
// Every destination pixel is the exact average of the source area under it
// (integer weights, rounded), so a uniform picture stays exactly uniform and
// fine detail turns grey instead of aliasing. A source smaller than the
// destination is enlarged the same way. The weight tables are made once per
// size by configure(); scale() allocates nothing.
//
// A picture that came turned or mirrored (a camera mounted sideways) is
// turned back while it is scaled, at no extra pass: the destination is
// filled from the upright picture, whose width and height are swapped for
// a quarter turn, cropped to the destination's aspect like any other.
#include <cstdint>
#include <vector>

namespace platform::capture {

// What was done to the upright picture before it came: turned by quarter
// turns counter-clockwise, and for the mirrored ones first mirrored left to
// right. The values are those of PipeWire's video transform.
enum class Orientation : uint8_t {
    Upright,
    Turned90,
    Turned180,
    Turned270,
    Mirrored,
    Mirrored90,
    Mirrored180,
    Mirrored270,
};
constexpr int kOrientations = 8;

// Whether the upright picture's width is the source's height.
constexpr bool swapsSides(Orientation o) {
    return static_cast<int>(o) % 2 == 1;
}

// The upright picture of a w x h picture (packed rows of w x 3 bytes) that
// came as `o` says, into `upright` (packed, w x h bytes, its sides swapped
// for a quarter turn). Done in tiles, so that a quarter turn, which reads
// the source down its columns, reads each cache line once (the frame
// hand-over does this on the capture worker).
void turnUpright(const uint8_t* rgb, int w, int h, Orientation o, uint8_t* upright);

class Scaler {
  public:
    // Source sw x sh as it came, destination dw x dh (all positive).
    void configure(int sw, int sh, int dw, int dh, Orientation o = Orientation::Upright);
    // rgb: sh rows of `stride` bytes; argb: dh rows of dw x 4 bytes.
    void scale(const uint8_t* rgb, int stride, uint8_t* argb) const;

    bool configuredFor(int sw, int sh, int dw, int dh, Orientation o = Orientation::Upright) const {
        return sw == sw_ && sh == sh_ && dw == dw_ && dh == dh_ && o == o_;
    }

  private:
    struct Tap {
        int index;        // source column or row
        uint32_t weight;  // overlap in scaled units
    };
    struct Axis {
        std::vector<Tap> taps;
        std::vector<int> start;  // taps of output i are [start[i], start[i + 1])
        uint32_t total = 1;      // sum of weights per output
    };
    static void build(Axis* axis, int offset, int span, int out);
    // The upright picture's (x, y) at rgb + origin + x * dx + y * dy.
    template <typename Step>
    void scaleWalk(const uint8_t* rgb, long origin, Step dx, long dy, uint64_t total,
                   uint8_t* argb) const;

    int sw_ = 0, sh_ = 0, dw_ = 0, dh_ = 0;
    Orientation o_ = Orientation::Upright;
    Axis x_, y_;                         // over the upright picture
    mutable std::vector<uint64_t> acc_;  // one row of sums, dw x 3
};

}  // namespace platform::capture
