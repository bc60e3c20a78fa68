#include "platform/capture/scaler.h"

#include <algorithm>
#include <type_traits>

namespace platform::capture {

// Source pixel i covers [i * out, (i + 1) * out) and output pixel j covers
// [offset * out + j * span, ... + span) in units of 1 / (out) source pixels;
// the weight of (i, j) is their overlap, an integer.
void Scaler::build(Axis* a, int offset, int span, int out) {
    a->taps.clear();
    a->start.assign(1, 0);
    a->total = static_cast<uint32_t>(span);
    for (int j = 0; j < out; ++j) {
        const long lo = static_cast<long>(offset) * out + static_cast<long>(j) * span;
        const long hi = lo + span;
        for (long i = lo / out; i * out < hi; ++i) {
            const long from = std::max(lo, i * out), to = std::min(hi, (i + 1) * out);
            if (to > from)
                a->taps.push_back({static_cast<int>(i), static_cast<uint32_t>(to - from)});
        }
        a->start.push_back(static_cast<int>(a->taps.size()));
    }
}

void Scaler::configure(int sw, int sh, int dw, int dh, Orientation o) {
    sw_ = sw, sh_ = sh, dw_ = dw, dh_ = dh, o_ = o;
    // Room for either axis of the source, so that a picture that starts or
    // stops being turned at this size is configured without allocating.
    const size_t most = static_cast<size_t>(std::max(sw, sh)) + std::max(dw, dh) + 1;
    x_.taps.reserve(most);
    y_.taps.reserve(most);
    if (swapsSides(o))
        std::swap(sw, sh);
    // The largest centred area of the destination's aspect.
    int cw = sw, ch = sh;
    if (static_cast<long>(sw) * dh > static_cast<long>(sh) * dw)
        cw = static_cast<int>((static_cast<long>(sh) * dw + dh / 2) / dh);
    else
        ch = static_cast<int>((static_cast<long>(sw) * dh + dw / 2) / dw);
    cw = std::max(1, std::min(cw, sw));
    ch = std::max(1, std::min(ch, sh));
    build(&x_, (sw - cw) / 2, cw, dw);
    build(&y_, (sh - ch) / 2, ch, dh);
    acc_.assign(static_cast<size_t>(dw) * 3, 0);
}

// Where the upright picture's pixel (x, y) is in the source, as a start
// and a step in bytes for each of x and y.
struct Walk {
    long origin, dx, dy;
};
static Walk walkFor(Orientation o, int sw, int sh, int stride) {
    const long px = 3, row = stride, right = (sw - 1) * px,
               bottom = static_cast<long>(sh - 1) * row;
    switch (o) {
        case Orientation::Upright:
            return {0, px, row};
        case Orientation::Turned90:  // upright left is the source's bottom
            return {bottom, -row, px};
        case Orientation::Turned180:
            return {bottom + right, -px, -row};
        case Orientation::Turned270:  // upright left is the source's top
            return {right, row, -px};
        case Orientation::Mirrored:
            return {right, -px, row};
        case Orientation::Mirrored90:  // the diagonal from top left
            return {0, row, px};
        case Orientation::Mirrored180:
            return {bottom, px, -row};
        case Orientation::Mirrored270:  // the diagonal from top right
            return {bottom + right, -row, -px};
    }
    return {0, px, row};
}

void turnUpright(const uint8_t* rgb, int w, int h, Orientation o, uint8_t* upright) {
    constexpr int kTile = 32;
    const Walk walk = walkFor(o, w, h, w * 3);
    const int uw = swapsSides(o) ? h : w, uh = swapsSides(o) ? w : h;
    for (int ty = 0; ty < uh; ty += kTile)
        for (int tx = 0; tx < uw; tx += kTile) {
            const int yEnd = std::min(uh, ty + kTile), xEnd = std::min(uw, tx + kTile);
            for (int y = ty; y < yEnd; ++y) {
                const uint8_t* from = rgb + walk.origin + y * walk.dy + tx * walk.dx;
                uint8_t* to = upright + (static_cast<long>(y) * uw + tx) * 3;
                for (int x = tx; x < xEnd; ++x, from += walk.dx, to += 3) {
                    to[0] = from[0];
                    to[1] = from[1];
                    to[2] = from[2];
                }
            }
        }
}

void Scaler::scale(const uint8_t* rgb, int stride, uint8_t* argb) const {
    const uint64_t total = static_cast<uint64_t>(x_.total) * y_.total;
    const Walk w = walkFor(o_, sw_, sh_, stride);
    // Rows read left to right (upright or mirrored top to bottom) keep a
    // constant pixel step, which the compiler folds into the inner loop.
    if (w.dx == 3)
        scaleWalk(rgb, w.origin, std::integral_constant<long, 3>(), w.dy, total, argb);
    else
        scaleWalk(rgb, w.origin, w.dx, w.dy, total, argb);
}

template <typename Step>
void Scaler::scaleWalk(const uint8_t* rgb, long origin, Step dx, long dy, uint64_t total,
                       uint8_t* argb) const {
    for (int j = 0; j < dh_; ++j) {
        std::fill(acc_.begin(), acc_.end(), 0);
        for (int t = y_.start[j]; t < y_.start[j + 1]; ++t) {
            const uint8_t* row = rgb + origin + y_.taps[t].index * dy;
            const uint64_t wy = y_.taps[t].weight;
            uint64_t* a = acc_.data();
            for (int i = 0; i < dw_; ++i, a += 3) {
                uint64_t r = 0, g = 0, b = 0;
                for (int u = x_.start[i]; u < x_.start[i + 1]; ++u) {
                    const uint8_t* p = row + x_.taps[u].index * static_cast<long>(dx);
                    const uint32_t wx = x_.taps[u].weight;
                    r += wx * p[0];
                    g += wx * p[1];
                    b += wx * p[2];
                }
                a[0] += r * wy;
                a[1] += g * wy;
                a[2] += b * wy;
            }
        }
        uint8_t* out = argb + static_cast<long>(j) * dw_ * 4;
        const uint64_t* a = acc_.data();
        for (int i = 0; i < dw_; ++i, a += 3, out += 4) {
            out[0] = 0xFF;
            out[1] = static_cast<uint8_t>((a[0] + total / 2) / total);
            out[2] = static_cast<uint8_t>((a[1] + total / 2) / total);
            out[3] = static_cast<uint8_t>((a[2] + total / 2) / total);
        }
    }
}

}  // namespace platform::capture
