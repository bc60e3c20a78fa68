// The view itself on the test card, as a real program in a window.
//
//   view unpaced N   frame rate 0: frames a second and CPU per frame
//   view paced N     as shipped (60): achieved rate and CPU share
//   view bare N      a frame that only clears and swaps, for the floor
//
// Also prints the peak resident size and heap allocations per frame on the
// main thread (TRAP_ALLOC=1 under gdb stops at the first one).
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>

#include "alloc_counter.h"
#include "measure.h"
#include "testApp.h"
#include "toolkit/runner/ofAppRunner.h"

namespace {

class BenchView : public testApp {
  public:
    BenchView(const char* mode, int frames) : mode_(mode), frames_(frames) {}

    void setup() override {
        testApp::setup();
        if (strcmp(mode_, "paced") != 0)
            ofSetFrameRate(0);
    }
    void draw() override {
        if (strcmp(mode_, "bare") != 0)
            testApp::draw();
        ++n_;
        if (n_ == kWarmup) {
            cpu0_ = bench::cpuSeconds();
            wall0_ = bench::wallSeconds();
            allocs0_ = bench::mainThreadAllocations();
            news0_ = bench::mainThreadNews();
            bench::trapAllocations(getenv("TRAP_ALLOC") != nullptr);
        }
        if (n_ == kWarmup + frames_) {
            bench::trapAllocations(false);
            const double cpu = bench::cpuSeconds() - cpu0_, wall = bench::wallSeconds() - wall0_;
            const size_t allocs = bench::mainThreadAllocations() - allocs0_;
            const size_t news = bench::mainThreadNews() - news0_;
            rusage u;
            getrusage(RUSAGE_SELF, &u);
            printf(
                "view %-7s frames %d  fps %.2f  cpu/frame %.2f ms  cpu share %.1f%% of one core  "
                "peak RSS %.1f MiB  C++ allocations %zu  mallocs/frame %.0f (Mesa)  (drawn: %s)\n",
                mode_, frames_, frames_ / wall, cpu / frames_ * 1e3, cpu / wall * 100.0,
                u.ru_maxrss / 1024.0, news, static_cast<double>(allocs) / frames_,
                hasFrame ? "glyphs" : "nothing yet");
            fflush(stdout);
            std::exit(0);
        }
    }

  private:
    static constexpr int kWarmup = 60;
    const char* mode_;
    int frames_;
    int n_ = 0;
    double cpu0_ = 0, wall0_ = 0;
    size_t allocs0_ = 0, news0_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    bench::markMainThread();
    setenv("GLYPHCAM_TESTCARD", "1", 1);
    const char* mode = argc > 1 ? argv[1] : "unpaced";
    const int frames = argc > 2 ? atoi(argv[2]) : 300;
    ofSetupOpenGL(853, 640, 0);
    ofRunApp(new BenchView(mode, frames));
}
