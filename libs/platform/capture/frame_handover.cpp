#include "platform/capture/frame_handover.h"

#include <cstddef>
#include <utility>

namespace platform::capture {

void FrameHandover::size(Slot& s, int w, int h) {
    if (s.w == w && s.h == h)
        return;
    // A slot that held the picture turned upright has its sides swapped but
    // the room it needs.
    const size_t bytes = static_cast<size_t>(w) * static_cast<size_t>(h) * 3;
    if (s.rgb.size() != bytes)
        s.rgb.assign(bytes, 0);
    s.w = w, s.h = h;
}

void FrameHandover::reset(int w, int h, int outW, int outH) {
    for (Slot& s : slots_) size(s, w, h);
    ready_ = 1, back_ = 0, front_ = 2;
    if (w > 0 && h > 0 && outW > 0 && outH > 0)
        scaler_.configure(w, h, outW, outH);
}

uint8_t* FrameHandover::back(int w, int h, Orientation o) {
    Slot& s = slots_[back_];
    size(s, w, h);
    s.orientation = o;
    return s.rgb.data();
}

void FrameHandover::publish() {
    Slot& s = slots_[back_];
    // A quarter turn, undone while scaling, reads the source down its
    // columns: done here instead, in tiles, the drawing thread scales an
    // upright picture. Half turns and mirrors read rows whole and cost the
    // scaler nothing more, so they are left to it.
    if (swapsSides(s.orientation) && s.w > 0 && s.h > 0) {
        upright_.resize(s.rgb.size());
        turnUpright(s.rgb.data(), s.w, s.h, s.orientation, upright_.data());
        s.rgb.swap(upright_);
        std::swap(s.w, s.h);
        s.orientation = Orientation::Upright;
    }
    back_ = ready_.exchange(back_ | kFresh, std::memory_order_acq_rel) & 3;
}

bool FrameHandover::take(uint8_t* argb, int outW, int outH) {
    if (!(ready_.load(std::memory_order_acquire) & kFresh))
        return false;
    front_ = ready_.exchange(front_, std::memory_order_acq_rel) & 3;
    const Slot& s = slots_[front_];
    if (s.w <= 0 || s.h <= 0)
        return false;
    // The camera's size changes only when it is reopened with another format;
    // a picture's sides swap when a quarter turn starts or ends, with any
    // frame (the scaler keeps room for that, so it costs no allocation).
    if (!scaler_.configuredFor(s.w, s.h, outW, outH, s.orientation))
        scaler_.configure(s.w, s.h, outW, outH, s.orientation);
    scaler_.scale(s.rgb.data(), s.w * 3, argb);
    return true;
}

}  // namespace platform::capture
