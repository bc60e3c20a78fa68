// The camera path, on the fake of the Video4Linux system calls the tests use.
//
//   1. grabFrame with nothing new: the main thread's cost per call.
//   2. A YUYV and an MJPEG camera, per frame: the capture worker's
//      conversion to RGB at 640 x 480, 1280 x 720 and 1920 x 1080, at the
//      camera's size and at the size the bars need, and at 640 x 480 the
//      main thread's share (take the ready
//      buffer, scale to 64 x 48, convert to the pixel buffer, upload), with
//      the heap allocations the main thread makes.
//   3. A camera replugged while frames are drawn at 60 a second, its driver
//      blocking 3 s in S_FMT, then in STREAMON, during the reconnect: the
//      longest frame of the drawing loop while that goes on.
#include <GL/freeglut.h>
#include <linux/videodev2.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "glyphcam/capture/ofVideoGrabber.h"
#include "glyphcam/runner/ofAppRunner.h"
#include "platform/capture/frame_convert.h"
#include "platform/capture/seams.h"
#include "platform/capture/v4l2/v4l2_format.h"
#include "support/fake_v4l2.h"
#include "testing/seams.h"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0, double unit = 1e-6) {
    return std::chrono::duration<double>(Clock::now() - t0).count() / unit;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::vector<uint8_t> picture(int w, int h) {
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i * 13 + i / 997);
    return rgb;
}

// Waits for the worker to hand over a frame; returns how long the one
// grabFrame that took it lasted (µs), and the main thread's allocations in it.
bool takeFrame(ofVideoGrabber& g, double* us, size_t* allocs) {
    for (int i = 0; i < 100000; ++i) {
        const size_t a0 = bench::mainThreadAllocations();
        const auto t0 = Clock::now();
        bench::trapAllocations(getenv("TRAP_ALLOC") != nullptr);
        g.grabFrame();
        bench::trapAllocations(false);
        const double t = since(t0);
        if (g.isFrameNew()) {
            *us = t;
            *allocs = bench::mainThreadAllocations() - a0;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return false;
}

void idleCost(testsupport::FakeV4l2& fake) {
    fake.nodes.assign(1, testsupport::FakeNode{});
    fake.nodes[0].formats = {{V4L2_PIX_FMT_YUYV, {{160, 120}}}};
    ofVideoGrabber g;
    g.initGrabber(64, 48);
    fake.pushFrame(0, testsupport::rgbToYuyv(picture(160, 120), 160, 120));
    double us;
    size_t allocs;
    takeFrame(g, &us, &allocs);
    std::vector<double> ns;
    ns.reserve(7);
    const size_t a0 = bench::mainThreadAllocations();
    for (int r = 0; r < 7; ++r) {
        const auto t0 = Clock::now();
        bench::trapAllocations(getenv("TRAP_IDLE_ALLOC") != nullptr);
        for (int i = 0; i < 100000; ++i) g.grabFrame();
        bench::trapAllocations(false);
        ns.push_back(since(t0, 1e-9) / 100000);
    }
    printf(
        "grabFrame, nothing new:  median %.0f ns a call, %zu heap allocations on the main thread "
        "in 700000 calls\n",
        median(ns), bench::mainThreadAllocations() - a0);
}

// Something like what a camera sees: smooth shading, edges and a little
// sensor noise (a JPEG of it is about as large as a webcam's), where
// picture() is noise, the worst case for JPEG.
std::vector<uint8_t> scene(int w, int h) {
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
    uint32_t noise = 12345;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double u = double(x) / w, v = double(y) / h;
            const bool lamp = (u - 0.7) * (u - 0.7) + (v - 0.3) * (v - 0.3) < 0.02;
            for (int c = 0; c < 3; ++c) {
                noise = noise * 1664525u + 1013904223u;
                const double shade = 90 + 60 * std::sin(6 * u + c) * std::cos(4 * v) +
                                     (lamp ? 100 : 0) + (u > 0.2 && u < 0.25 ? -60 : 0);
                rgb[(static_cast<size_t>(y) * w + x) * 3 + c] =
                    static_cast<uint8_t>(std::clamp(shade + double(noise >> 29) - 4, 0.0, 255.0));
            }
        }
    return rgb;
}

void perFrame(testsupport::FakeV4l2& fake, uint32_t fourcc, const char* name) {
    const int w = 640, h = 480;
    const auto rgb = picture(w, h);
    const auto frame = fourcc == V4L2_PIX_FMT_YUYV ? testsupport::rgbToYuyv(rgb, w, h)
                                                   : testsupport::rgbToJpeg(rgb, w, h);
    fake.nodes.assign(1, testsupport::FakeNode{});
    fake.nodes[0].formats = {{fourcc, {{w, h}}}};

    // The worker's part, on its own: one frame to RGB at the camera's size,
    // and at the size the bars need (made smaller as far as 64 x 48 is still
    // covered), at 640x480, 1280x720 and 1920x1080; the two alternate, in
    // one run.
    for (const auto& size : {std::pair<int, int>{w, h}, std::pair<int, int>{1280, 720},
                             std::pair<int, int>{1920, 1080}}) {
        const int cw = size.first, ch = size.second;
        const auto crgb = scene(cw, ch);
        const auto cframe = fourcc == V4L2_PIX_FMT_YUYV ? testsupport::rgbToYuyv(crgb, cw, ch)
                                                        : testsupport::rgbToJpeg(crgb, cw, ch);
        v4l2_pix_format f{};
        f.width = static_cast<uint32_t>(cw), f.height = static_cast<uint32_t>(ch);
        f.pixelformat = fourcc;
        platform::capture::FrameConverter full, small;
        full.configure(platform::capture::frameDesc(f));
        small.setTarget(64, 48);
        small.configure(platform::capture::frameDesc(f));
        std::vector<uint8_t> out(static_cast<size_t>(cw) * ch * 3);
        std::vector<double> fullUs, smallUs, ratio;
        for (int i = 0; i < 201; ++i) {
            auto t0 = Clock::now();
            full.convert(cframe.data(), cframe.size(), out.data());
            fullUs.push_back(since(t0));
            t0 = Clock::now();
            small.convert(cframe.data(), cframe.size(), out.data());
            smallUs.push_back(since(t0));
            ratio.push_back(smallUs.back() / fullUs.back());
        }
        printf(
            "%s %dx%d, capture worker: to RGB at the camera's size median %.0f us a frame, "
            "at %dx%d for 64x48 %.0f us (x%.2f, 201 runs each)\n",
            name, cw, ch, median(fullUs), small.width(), small.height(), median(smallUs),
            median(ratio));
    }

    // The main thread's part, through the grabber: as the program runs it,
    // and without the texture (Mesa allocates in every glTexSubImage2D).
    for (bool texture : {true, false}) {
        ofVideoGrabber g;
        g.setUseTexture(texture);
        g.initGrabber(64, 48);
        std::vector<double> us;
        us.reserve(200);
        size_t allocs = 0;
        int frames = 0;
        for (int i = 0; i < 203; ++i) {
            while (!fake.pushFrame(0, frame)) std::this_thread::yield();
            double t;
            size_t a;
            if (!takeFrame(g, &t, &a))
                break;
            if (i < 3)
                continue;  // the first uploads set up the texture
            us.push_back(t), allocs += a, ++frames;
        }
        printf(
            "%s 640x480, main thread, grabFrame taking a new frame (scale to 64x48, pixel "
            "buffer%s): median %.0f us, %zu heap allocations in %d frames\n",
            name, texture ? ", texture upload" : "", median(us), allocs, frames);
    }
}

// Draws at 60 frames a second while the camera is unplugged and comes back
// with a driver that blocks in `slow` for 3 s.
void slowReconnect(testsupport::FakeV4l2& fake, unsigned long slow, const char* call) {
    fake.nodes.assign(1, testsupport::FakeNode{});
    fake.nodes[0].formats = {{V4L2_PIX_FMT_YUYV, {{160, 120}}}};
    fake.nodes[0].busInfo = "usb-0000:00:14.0-1";
    ofVideoGrabber g;
    g.initGrabber(64, 48);
    const auto frame = testsupport::rgbToYuyv(picture(160, 120), 160, 120);

    std::atomic<bool> stop{false};
    std::thread camera([&] {  // 30 frames a second while plugged in
        while (!stop) {
            fake.pushFrame(0, frame);
            std::this_thread::sleep_for(std::chrono::milliseconds(33));
        }
    });
    const auto start = Clock::now();
    double longest = 0, replugAt = -1, backAt = -1;
    std::vector<double> frameMs;
    auto last = Clock::now();
    for (int n = 0;; ++n) {
        const double t = since(start, 1e-3);
        if (t > 1000 && t < 1020 && replugAt < 0 && fake.nodes[0].present)
            fake.unplug(0);
        if (t > 1500 && replugAt < 0) {
            fake.delay(slow, 3000);
            fake.replug(0);
            replugAt = t;
        }
        g.grabFrame();
        if (replugAt >= 0 && backAt < 0 && g.isFrameNew())
            backAt = t;
        glClear(GL_COLOR_BUFFER_BIT);
        g.draw(0, 0, 640, 480);
        glutSwapBuffers();
        // Paced as the runner paces: sleep out the rest of 16 ms.
        const double used = since(last, 1e-3);
        if (used < 16)
            std::this_thread::sleep_for(
                std::chrono::microseconds(static_cast<int>((16 - used) * 1000)));
        const double ms = since(last, 1e-3);
        last = Clock::now();
        if (replugAt >= 0) {
            longest = std::max(longest, ms);
            frameMs.push_back(ms);
        }
        if (backAt >= 0 && t > backAt + 500)
            break;
        if (t > 10000)
            break;
    }
    stop = true;
    camera.join();
    fake.delay(slow, 0);
    printf(
        "reconnect with %s blocking 3 s: first new picture %.0f ms after the replug; while it "
        "lasted %zu frames, median %.1f ms, longest %.1f ms\n",
        call, backAt - replugAt, frameMs.size(), median(frameMs), longest);
}

}  // namespace

int main() {
    bench::markMainThread();
    setenv("XDG_CONFIG_HOME", "/tmp/glyphcam-bench-config", 1);
    setenv("GLYPHCAM_VERBOSE", "0", 1);
    ofSetupOpenGL(853, 640, 0);
    testsupport::FakeV4l2 fake;
    platform::capture::setV4l2SysForTesting(&fake);

    idleCost(fake);
    perFrame(fake, V4L2_PIX_FMT_YUYV, "YUYV");
    perFrame(fake, V4L2_PIX_FMT_MJPEG, "MJPEG");
    slowReconnect(fake, VIDIOC_S_FMT, "S_FMT");
    slowReconnect(fake, VIDIOC_STREAMON, "STREAMON");
    printf(
        "  (run with TRAP_ALLOC=1 under gdb to see where a main-thread allocation comes from)\n");
    platform::capture::setV4l2SysForTesting(nullptr);
}
