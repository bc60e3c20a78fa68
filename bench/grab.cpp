// grabFrame on the camera path: a poll with no new frame, and a new 160 x 120
// YUYV frame converted, scaled to 64 x 48 and uploaded to the texture. The
// camera is the fake of the Video4Linux system calls the tests use.
#include <linux/videodev2.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "alloc_counter.h"
#include "platform/capture/v4l2_sys_seam.h"
#include "support/fake_v4l2.h"
#include "testing/seams.h"
#include "toolkit/capture/ofVideoGrabber.h"
#include "toolkit/runner/ofAppRunner.h"

int main() {
    bench::markMainThread();
    setenv("XDG_CONFIG_HOME", "/tmp/glyphcam-bench-config", 1);
    ofSetupOpenGL(853, 640, 0);
    testsupport::FakeV4l2 fake;
    fake.nodes.resize(1);
    fake.nodes[0].formats = {{V4L2_PIX_FMT_YUYV, {{160, 120}}}};
    platform::capture::setV4l2SysForTesting(&fake);

    ofVideoGrabber grabber;
    grabber.initGrabber(64, 48);
    std::vector<uint8_t> rgb(160 * 120 * 3);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i * 13);
    const std::vector<uint8_t> frame = testsupport::rgbToYuyv(rgb, 160, 120);

    using clock = std::chrono::steady_clock;
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };

    // Warm up both paths once (first conversions set up their buffers).
    for (int i = 0; i < 3; ++i) {
        fake.pushFrame(0, frame);
        grabber.grabFrame();
    }

    std::vector<double> idle;
    idle.reserve(7);
    const size_t a0 = bench::mainThreadAllocations();
    for (int r = 0; r < 7; ++r) {
        const auto t0 = clock::now();
        bench::trapAllocations(getenv("TRAP_IDLE_ALLOC") != nullptr);
        for (int i = 0; i < 100000; ++i) grabber.grabFrame();
        bench::trapAllocations(false);
        idle.push_back(std::chrono::duration<double, std::nano>(clock::now() - t0).count() /
                       100000);
    }
    const size_t idleAllocs = bench::mainThreadAllocations() - a0;

    std::vector<double> fresh;
    size_t freshAllocs = 0;
    int newFrames = 0;
    for (int r = 0; r < 7; ++r) {
        double total = 0;
        for (int i = 0; i < 500; ++i) {
            fake.pushFrame(0, frame);  // the fake's work is not the grabber's
            const size_t before = bench::mainThreadAllocations();
            const auto t0 = clock::now();
            bench::trapAllocations(getenv("TRAP_ALLOC") != nullptr);
            grabber.grabFrame();
            bench::trapAllocations(false);
            total += std::chrono::duration<double, std::micro>(clock::now() - t0).count();
            freshAllocs += bench::mainThreadAllocations() - before;
            newFrames += grabber.isFrameNew();
        }
        fresh.push_back(total / 500);
    }
    printf(
        "grabFrame, no new frame:        median %.0f ns per call, %zu heap allocations on the main "
        "thread in 700000 calls\n",
        median(idle), idleAllocs);
    printf(
        "grabFrame, new 160x120 frame:   median %.1f us per frame (convert, scale to 64x48, "
        "upload), "
        "%zu heap allocations on the main thread in %d frames\n",
        median(fresh), freshAllocs, newFrames);
    printf(
        "  (set TRAP_ALLOC=1 and run under gdb to see where: Mesa's texture upload makes one "
        "small\n"
        "   allocation per glTexSubImage2D; the grabber, conversion and scaling make none)\n");
    platform::capture::setV4l2SysForTesting(nullptr);
}
