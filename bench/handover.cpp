// Camera to grabber, without a window: the grabber on one capture route,
// asked for a frame every half millisecond; for each new frame, how old the
// capture time stamped in it is when grabFrame() first has it. That is the
// capture route's own share of the camera-to-screen latency, without the
// drawing loop's (whose phase against the camera's clock moves the window's
// figures by up to a frame of drawing from one run to the next).
//
//   bench_handover ROUTE FRAMES [WARMUP]
//     ROUTE   v4l2 (run it with the emulated camera preloaded) or pipewire
//             (run it in a PipeWire session with the synthetic camera)
//
// Prints one line "handover: ..." (median, p90, p99, max, mean in ms) and,
// with GLYPHCAM_LATENCY_OUT set, writes every latency to that file, one a
// line. bench/pipewire-latency.sh runs it on both routes.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "camera/picture.h"
#include "glyphcam/capture/ofVideoGrabber.h"
#include "glyphcam/runner/ofAppRunner.h"
#include "platform/capture/backend.h"
#include "support/clock.h"

namespace {

using testsupport::nowMs;

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s v4l2|pipewire FRAMES [WARMUP]\n", argv[0]);
        return 2;
    }
    ofSetAppName("glyphcam");
    platform::capture::CameraChoice choice;
    choice.route = argv[1];
    const int frames = std::max(10, atoi(argv[2]));
    int warmup = argc > 3 ? atoi(argv[3]) : 30;

    constexpr int kW = emucam::kGridW, kH = emucam::kGridH;
    ofVideoGrabber g;
    g.setUseTexture(false);
    g.setCameraChoice(choice);
    g.initGrabber(kW, kH);
    if (!g.bGrabberReady) {
        fprintf(stderr, "handover: no camera on route %s\n", argv[1]);
        return 1;
    }
    std::vector<int> latencies;
    int last = -1;
    const int64_t end = nowMs() + 120000;
    while (static_cast<int>(latencies.size()) < frames && nowMs() < end) {
        g.grabFrame();
        emucam::Stamp s;
        const unsigned char* px = g.getPixels();
        if (g.isFrameNew() &&
            emucam::readStamp(
                [px](int col, int row, int ch) { return px[(row * kW + col) * 3 + ch]; }, &s) &&
            s.sequence != last) {
            const int age = static_cast<uint16_t>(nowMs() - s.timeMs);
            last = s.sequence;
            if (warmup > 0)
                --warmup;
            else
                latencies.push_back(age);
        }
        usleep(500);
    }
    if (latencies.empty()) {
        fprintf(stderr, "handover: no picture on route %s\n", argv[1]);
        return 1;
    }
    if (const char* path = getenv("GLYPHCAM_LATENCY_OUT")) {
        std::ofstream out(path);
        for (int l : latencies) out << l << "\n";
    }
    std::vector<int> v = latencies;
    std::sort(v.begin(), v.end());
    auto pct = [&](double p) {
        return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
    };
    double sum = 0;
    for (int l : v) sum += l;
    fprintf(stderr,
            "handover: %zu frames, median %d ms, p90 %d ms, p99 %d ms, max %d ms, mean %.2f ms\n",
            v.size(), pct(0.5), pct(0.9), pct(0.99), v.back(), sum / v.size());
    return 0;
}
