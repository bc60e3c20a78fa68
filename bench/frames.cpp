// Frame benchmarks for the runner and the drawing path, run as real toolkit
// programs in a window.
//
//   frames paced    trivial app at 60 fps: achieved rate and CPU share
//   frames draw     unpaced frames of the view's drawing pattern
//   frames bare     unpaced frames that only clear and swap
//
// Each prints one line of figures after a warm-up.
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "toolkit/graphics/ofGraphics.h"
#include "toolkit/runner/ofAppRunner.h"

namespace {

double cpuSeconds() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double wallSeconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// The view's load: per cell three filled bars, three outlines and a stroke.
void drawViewPattern(int frame) {
    for (int i = 0; i < 64 * 48 * 3; i += 3) {
        const int p = i / 3, row = p / 64, col = p % 64;
        const float x0 = col * 13.0f, y = static_cast<float>(row * 13 + 19.5);
        const int v = (i + frame) & 255;
        const float h0 = v * -0.047f, h1 = (255 - v) * -0.047f, h2 = ((v * 7) & 255) * -0.047f;
        ofFill();
        ofSetColor(0, 0, 0);
        ofRect(x0 + 15, y, 3, h0);
        ofRect(x0 + 18, y, 3, h1);
        ofRect(x0 + 21, y, 3, h2);
        ofNoFill();
        ofSetColor(255, 255, 255, 127);
        ofRect(x0 + 15, y, 3, h0);
        ofRect(x0 + 18, y, 3, h1);
        ofRect(x0 + 21, y, 3, h2);
        if (col > 0) {
            ofSetColor(0, 0, 0);
            ofLine(x0 + 1, y, x0 + 12, y);
        }
    }
}

class BenchApp : public ofSimpleApp {
public:
    BenchApp(const char* mode, int warmup, int frames) : mode_(mode), warmup_(warmup), frames_(frames) {}

    void setup() override {
        ofSetFrameRate(strcmp(mode_, "paced") == 0 ? 60 : 0);
        ofEnableAlphaBlending();
        ofSetVerticalSync(false);
    }
    void update() override { ofBackground(255, 255, 255); }
    void draw() override {
        if (strcmp(mode_, "draw") == 0) drawViewPattern(n_);
        ++n_;
        if (n_ == warmup_) {
            cpu0_ = cpuSeconds();
            wall0_ = wallSeconds();
        }
        if (n_ == warmup_ + frames_) {
            const double cpu = cpuSeconds() - cpu0_, wall = wallSeconds() - wall0_;
            printf("%-6s frames %d  fps %.2f  cpu/frame %.2f ms  cpu share %.1f%% of one core\n",
                   mode_, frames_, frames_ / wall, cpu / frames_ * 1e3, cpu / wall * 100.0);
            fflush(stdout);
            std::exit(0);
        }
    }

private:
    const char* mode_;
    int warmup_, frames_;
    int n_ = 0;
    double cpu0_ = 0, wall0_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "draw";
    const int frames = argc > 2 ? atoi(argv[2]) : 200;
    ofSetupOpenGL(853, 640, 0);
    ofRunApp(new BenchApp(mode, 30, frames));
}
