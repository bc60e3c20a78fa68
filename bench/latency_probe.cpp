// Camera-to-screen latency, measured inside glyphcam: preloaded together with
// the emulated camera, this library wraps glutSwapBuffers, reads the frame
// about to be shown back from the back buffer, decodes the capture time the
// camera stamped into it, and notes how old that frame is when it first
// reaches the screen; it also notes the longest time between two swaps. After
// GLYPHCAM_LATENCY_FRAMES new frames (default 300) it prints the figures to
// standard error and ends the program.
#include <GL/gl.h>
#include <dlfcn.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "camera/picture.h"

namespace {

constexpr int kWindowH = 640, kWindowW = 853;
// Window rows read back: the camera number and the three stamp rows.
constexpr int kFirstRow = 2 * emucam::kBlock * 13, kLastRow = 6 * emucam::kBlock * 13;

int64_t nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct Probe {
    std::vector<uint8_t> pixels = std::vector<uint8_t>(kWindowW * (kLastRow - kFirstRow) * 4);
    std::vector<int> latencies;  // ms, one per frame at its first showing
    int swaps = 0, undecoded = 0;
    int lastSequence = -1;
    int64_t firstSwap = 0, lastSwap = 0;
    int64_t longestFrame = 0;  // ms between two swaps, once a picture is shown
    int target = 300;

    // Whether window pixel (x, y) is part of a drawn bar.
    bool dark(int x, int y) const {
        const int glRow = kWindowH - 1 - y;  // read bottom-up
        const int row = glRow - (kWindowH - kLastRow);
        return pixels[(static_cast<size_t>(row) * kWindowW + x) * 4] < 200;
    }
    int value(int col, int row, int ch) const {
        const int x = col * 13 + 15 + 3 * ch + 1;
        int rows = 0;
        for (int y = row * 13 + 7; y <= row * 13 + 18; ++y) rows += dark(x, y);
        return rows == 0 ? 0 : std::min(255, static_cast<int>((rows + 0.5) / 0.047));
    }

    void onSwap() {
        ++swaps;
        const int64_t now = nowMs();
        if (!firstSwap)
            firstSwap = now;
        if (lastSequence >= 0)
            longestFrame = std::max(longestFrame, now - lastSwap);
        lastSwap = now;
        glReadPixels(0, kWindowH - kLastRow, kWindowW, kLastRow - kFirstRow, GL_RGBA,
                     GL_UNSIGNED_BYTE, pixels.data());
        emucam::Stamp s;
        if (!emucam::readStamp([this](int c, int r, int ch) { return value(c, r, ch); }, &s)) {
            ++undecoded;
            return;
        }
        if (s.sequence == lastSequence)
            return;
        lastSequence = s.sequence;
        latencies.push_back(static_cast<uint16_t>(nowMs() - s.timeMs));
        if (static_cast<int>(latencies.size()) >= target)
            finish();
    }

    void finish() {
        std::vector<int> v = latencies;
        std::sort(v.begin(), v.end());
        auto pct = [&](double p) {
            return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
        };
        const double seconds = (nowMs() - firstSwap) / 1000.0;
        fprintf(stderr,
                "latency: %zu frames shown, median %d ms, p90 %d ms, p99 %d ms, max %d ms; "
                "%.1f swaps/s, longest frame %lld ms, %.1f new frames/s, %d swaps without a "
                "picture\n",
                v.size(), pct(0.5), pct(0.9), pct(0.99), v.back(), swaps / seconds,
                static_cast<long long>(longestFrame), v.size() / seconds, undecoded);
        exit(0);
    }
};

Probe& probe() {
    static Probe* p = [] {
        auto* p = new Probe;
        if (const char* n = getenv("GLYPHCAM_LATENCY_FRAMES"))
            p->target = std::max(10, atoi(n));
        return p;
    }();
    return *p;
}

}  // namespace

extern "C" void glutSwapBuffers() {
    static const auto real = reinterpret_cast<void (*)()>(dlsym(RTLD_NEXT, "glutSwapBuffers"));
    probe().onSwap();
    real();
}
