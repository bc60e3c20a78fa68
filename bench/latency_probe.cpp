// Camera-to-screen latency, measured inside glyphcam: preloaded (together
// with the emulated camera, or alone when glyphcam reads a PipeWire camera
// that stamps the same picture), this library wraps glutSwapBuffers, reads the
// frame about to be shown back from the back buffer, decodes the capture time
// the camera stamped into it, and notes how old that frame is when it first
// reaches the screen; it also notes the longest time between two swaps. After
// GLYPHCAM_LATENCY_FRAMES new frames (default 300) it prints the figures to
// standard error and ends the program.
//
// For comparing capture routes:
//   GLYPHCAM_LATENCY_WARMUP  new frames shown before measuring starts (default 0)
//   GLYPHCAM_LATENCY_OUT     a file that gets every latency, one a line (ms)
//   GLYPHCAM_LATENCY_PIDS    "NAME=PID ...": other processes whose CPU time is
//                            measured over the same frames
// and one line "cpu: ..." per thread of glyphcam (by name) and per process
// named: CPU time in the measured frames divided by the frames the camera made
// meanwhile (its sequence numbers), in microseconds.
#include <GL/gl.h>
#include <dirent.h>
#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "camera/picture.h"
#include "support/clock.h"

namespace {

constexpr int kWindowH = 640, kWindowW = 853;
// Window rows read back: the camera number and the three stamp rows.
constexpr int kFirstRow = 2 * emucam::kBlock * 13, kLastRow = 6 * emucam::kBlock * 13;

// CPU time (ns) of every thread of a process, summed by thread name; the
// scheduler's own account (schedstat), finer than the tick counts of stat.
std::map<std::string, int64_t> threadCpu(const std::string& proc) {
    std::map<std::string, int64_t> out;
    DIR* dir = opendir((proc + "/task").c_str());
    if (!dir)
        return out;
    const std::string self = std::to_string(getpid());
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string task = proc + "/task/" + e->d_name;
        std::string name;
        std::getline(std::ifstream(task + "/comm"), name);
        if (proc == "/proc/self" && self == e->d_name)
            name = "main";
        long long ns = 0;
        std::ifstream(task + "/schedstat") >> ns;
        out[name] += ns;
    }
    closedir(dir);
    return out;
}

int64_t processCpu(const std::string& pid) {
    int64_t sum = 0;
    for (const auto& t : threadCpu("/proc/" + pid)) sum += t.second;
    return sum;
}

using testsupport::nowMs;

struct Probe {
    std::vector<uint8_t> pixels = std::vector<uint8_t>(kWindowW * (kLastRow - kFirstRow) * 4);
    std::vector<int> latencies;  // ms, one per frame at its first showing
    int swaps = 0, undecoded = 0;
    int lastSequence = -1;
    int64_t firstSwap = 0, lastSwap = 0;
    int64_t longestFrame = 0;  // ms between two swaps, once a picture is shown
    int target = 300;
    int warmup = 0;            // new frames still to show before measuring
    int64_t cameraFrames = 0;  // made by the camera since measuring began
    std::map<std::string, int64_t> threadsAtStart;
    std::vector<std::pair<std::string, std::string>> others;  // name, pid
    std::map<std::string, int64_t> othersAtStart;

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
        const int previous = lastSequence;
        lastSequence = s.sequence;
        if (warmup > 0) {
            --warmup;
            return;
        }
        // CPU is counted from the first measured frame on, over the frames
        // the camera made from then (a frame never shown still cost its
        // capture).
        if (latencies.empty())
            startCpu();
        else
            cameraFrames += static_cast<uint16_t>(s.sequence - previous);
        latencies.push_back(static_cast<uint16_t>(nowMs() - s.timeMs));
        if (static_cast<int>(latencies.size()) >= target)
            finish();
    }

    void startCpu() {
        threadsAtStart = threadCpu("/proc/self");
        for (const auto& o : others) othersAtStart[o.first] = processCpu(o.second);
    }

    void printCpu() {
        if (cameraFrames <= 0)
            return;
        auto perFrame = [this](int64_t ns) { return ns / 1000.0 / cameraFrames; };
        fprintf(stderr, "cpu: %lld camera frames\n", static_cast<long long>(cameraFrames));
        for (const auto& t : threadCpu("/proc/self")) {
            const auto at = threadsAtStart.find(t.first);
            const int64_t ns = t.second - (at == threadsAtStart.end() ? 0 : at->second);
            if (ns > 0)
                fprintf(stderr, "cpu: thread %s %.1f us/frame\n", t.first.c_str(), perFrame(ns));
        }
        for (const auto& o : others)
            fprintf(stderr, "cpu: process %s %.1f us/frame\n", o.first.c_str(),
                    perFrame(processCpu(o.second) - othersAtStart[o.first]));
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
        printCpu();
        if (const char* path = getenv("GLYPHCAM_LATENCY_OUT")) {
            std::ofstream out(path);
            for (int l : latencies) out << l << "\n";
        }
        exit(0);
    }
};

Probe& probe() {
    static Probe* p = [] {
        auto* p = new Probe;
        if (const char* n = getenv("GLYPHCAM_LATENCY_FRAMES"))
            p->target = std::max(10, atoi(n));
        if (const char* n = getenv("GLYPHCAM_LATENCY_WARMUP"))
            p->warmup = std::max(0, atoi(n));
        if (const char* list = getenv("GLYPHCAM_LATENCY_PIDS")) {
            std::istringstream in(list);
            std::string item;
            while (in >> item)
                if (const size_t eq = item.find('='); eq != std::string::npos)
                    p->others.emplace_back(item.substr(0, eq), item.substr(eq + 1));
        }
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
