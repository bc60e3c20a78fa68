// A turned camera picture through the frame hand-over: what each side pays
// for it, per frame, at a camera's 1280 x 720 shown at the program's 64 x 48
// grid and at a sketch's 640 x 480.
// The worker's side is back() and publish(); the drawing thread's is take()
// (swap and scale). Each orientation beside the upright picture, in the
// same run.
//
//   bench_turn
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>
#include <vector>

#include "platform/capture/frame_handover.h"

namespace {

using platform::capture::FrameHandover;
using platform::capture::Orientation;

double micros(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double, std::micro>(b - a).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    constexpr int kW = 1280, kH = 720, kFrames = 200;
    const struct {
        Orientation o;
        const char* name;
    } cases[] = {{Orientation::Upright, "upright"},
                 {Orientation::Turned90, "turned 90"},
                 {Orientation::Turned180, "turned 180"},
                 {Orientation::Turned270, "turned 270"},
                 {Orientation::Mirrored90, "mirrored 90"}};
    for (const auto& out : {std::pair<int, int>{64, 48}, std::pair<int, int>{640, 480}})
        for (const auto& c : cases) {
            const int kOutW = out.first, kOutH = out.second;
            std::vector<uint8_t> argb(static_cast<size_t>(kOutW) * kOutH * 4);
            FrameHandover h;
            h.reset(kW, kH, kOutW, kOutH);
            std::vector<double> worker, drawing;
            for (int i = 0; i < kFrames + 10; ++i) {
                const auto t0 = std::chrono::steady_clock::now();
                uint8_t* back = h.back(kW, kH, c.o);
                // The picture a converter would have written (not timed).
                const auto t1 = std::chrono::steady_clock::now();
                for (size_t p = 0; p < static_cast<size_t>(kW) * kH * 3; p += 4096)
                    back[p] = static_cast<uint8_t>(i + p);
                const auto t2 = std::chrono::steady_clock::now();
                h.publish();
                const auto t3 = std::chrono::steady_clock::now();
                h.take(argb.data(), kOutW, kOutH);
                const auto t4 = std::chrono::steady_clock::now();
                if (i < 10)
                    continue;  // warm-up: buffers and tables made
                worker.push_back(micros(t0, t1) + micros(t2, t3));
                drawing.push_back(micros(t3, t4));
            }
            printf(
                "%-12s %dx%d to %dx%d: worker %8.1f us, drawing thread %8.1f us (medians of %d)\n",
                c.name, kW, kH, kOutW, kOutH, median(worker), median(drawing), kFrames);
        }
}
