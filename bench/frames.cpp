// Frame benchmarks for the runner and the drawing path, run as real toolkit
// programs in a window.
//
//   frames paced    trivial app at 60 fps: achieved rate and CPU share
//   frames draw     unpaced frames of the view's drawing from a changing
//                   synthetic picture (no camera involved)
//   frames bare     unpaced frames that only clear and swap
//
// Each prints one line of figures after a warm-up.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "glyphcam/graphics/ofGraphics.h"
#include "glyphcam/runner/ofAppRunner.h"
#include "measure.h"
#include "testApp.h"

namespace {

class BenchApp : public testApp {
  public:
    BenchApp(const char* mode, int warmup, int frames)
        : mode_(mode), warmup_(warmup), frames_(frames), picture_(64 * 48 * 3) {}

    // The view's settings, without a camera.
    void setup() override {
        ofSetFrameRate(strcmp(mode_, "paced") == 0 ? 60 : 0);
        ofEnableAlphaBlending();
        ofSetVerticalSync(false);
        captureWidth = 64;
        captureHeight = 48;
    }
    void update() override {
        ofBackground(255, 255, 255);
        for (size_t i = 0; i < picture_.size(); ++i)
            picture_[i] = static_cast<unsigned char>(i * 7 + n_ * 3);
        framePixels = picture_.data();
        hasFrame = strcmp(mode_, "draw") == 0;
    }
    void draw() override {
        testApp::draw();
        ++n_;
        if (n_ == warmup_) {
            cpu0_ = bench::cpuSeconds();
            wall0_ = bench::wallSeconds();
        }
        if (n_ == warmup_ + frames_) {
            const double cpu = bench::cpuSeconds() - cpu0_, wall = bench::wallSeconds() - wall0_;
            printf("%-6s frames %d  fps %.2f  cpu/frame %.2f ms  cpu share %.1f%% of one core\n",
                   mode_, frames_, frames_ / wall, cpu / frames_ * 1e3, cpu / wall * 100.0);
            fflush(stdout);
            std::exit(0);
        }
    }

  private:
    const char* mode_;
    int warmup_, frames_;
    std::vector<unsigned char> picture_;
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
