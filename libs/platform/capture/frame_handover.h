#pragma once
// Pictures from a capture worker to the drawing thread, the newest winning.
//
// Three RGB buffers at the camera's size: the worker fills the back one and
// publishes it, which swaps it with the ready one; the drawing thread takes
// the ready one, when a fresh one is there, by swapping it with its front
// one, and scales it into the caller's picture. Neither side ever waits for
// the other: a picture the drawing thread had no time for is simply
// replaced by a newer one. Only reset() allocates, and the worker's back()
// and publish() when the camera's size changed (a reopen with another
// format) or its pictures first come turned by a quarter.
#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/capture/scaler.h"

namespace platform::capture {

class FrameHandover {
  public:
    // Before the worker starts: every buffer made for a camera of w x h
    // (0 x 0 when the size is not known yet), to be shown at outW x outH.
    void reset(int w, int h, int outW, int outH);

    // The worker's side: the buffer to fill with a w x h picture, then
    // publish() to hand it over; `o` says how it came turned. A picture
    // turned by a quarter is turned upright by publish(), on the worker,
    // so that the drawing thread does not read it down its columns.
    uint8_t* back(int w, int h, Orientation o = Orientation::Upright);
    void publish();

    // The drawing thread's side: the newest picture scaled into argb
    // (outW x outH, alpha first) if one came since the last call.
    bool take(uint8_t* argb, int outW, int outH);

  private:
    struct Slot {
        std::vector<uint8_t> rgb;
        int w = 0, h = 0;
        Orientation orientation = Orientation::Upright;
    };
    static void size(Slot& s, int w, int h);

    static constexpr int kFresh = 4;  // set in ready_ beside the slot index
    Slot slots_[3];
    std::atomic<int> ready_{1};
    int back_ = 0;                  // the worker's
    std::vector<uint8_t> upright_;  // the worker's: a turned picture made upright, then swapped in
    int front_ = 2;                 // the drawing thread's
    Scaler scaler_;                 // the drawing thread's
};

}  // namespace platform::capture
