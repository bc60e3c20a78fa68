// The view itself on the test card, as a real program in a window.
//
//   view unpaced N   frame rate 0: frames a second and CPU per frame
//   view paced N     as shipped (60): achieved rate and CPU share
//   view bare N      a frame that only clears and swaps, for the floor
//   view count N     unpaced, on a clock that steps one camera frame per
//                    drawn frame, for instruction counts under callgrind
//   view count-bare N  the same, clear and swap only
//
// BENCH_SMOOTH=1 draws with smooth shading instead of the toolkit's flat
// shading; BENCH_SNAPSHOT=FILE writes the last frame's pixels to FILE.
//
// Under callgrind the measured frames are bracketed with client requests
// (statistics zeroed after the warm-up, dumped at the end), so the dump holds
// exactly N frames; outside valgrind the requests do nothing.
//
// Also prints the peak resident size and heap allocations per frame on the
// main thread (TRAP_ALLOC=1 under gdb stops at the first one).
#include <GL/gl.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(what)
#endif

#include "alloc_counter.h"
#include "glyphcam/capture/ofVideoGrabber.h"
#include "glyphcam/runner/ofAppRunner.h"
#include "measure.h"
#include "testApp.h"
#include "testing/seams.h"

namespace {

int gDrawn = 0;  // frames drawn so far
// One test-card frame period (30 a second) per drawn frame, so every run
// draws the same pictures whatever the machine's speed.
int64_t steppedClock() {
    return gDrawn * 34;
}

class BenchView : public testApp {
  public:
    BenchView(const char* mode, int frames)
        : mode_(mode),
          frames_(frames),
          bare_(strncmp(mode, "bare", 4) == 0 || strcmp(mode, "count-bare") == 0),
          warmup_(strncmp(mode, "count", 5) == 0 ? 10 : 60) {}

    void setup() override {
        testApp::setup();
        // BENCH_SMOOTH=1: smooth shading, to measure what flat shading saves.
        if (getenv("BENCH_SMOOTH"))
            glShadeModel(GL_SMOOTH);
        if (strcmp(mode_, "paced") != 0)
            ofSetFrameRate(0);
    }
    void draw() override {
        if (!bare_)
            testApp::draw();
        ++n_;
        gDrawn = n_;
        if (n_ == warmup_) {
            CALLGRIND_ZERO_STATS;
            cpu0_ = bench::cpuSeconds();
            wall0_ = bench::wallSeconds();
            allocs0_ = bench::mainThreadAllocations();
            news0_ = bench::mainThreadNews();
            bench::trapAllocations(getenv("TRAP_ALLOC") != nullptr);
        }
        if (n_ == warmup_ + frames_) {
            CALLGRIND_DUMP_STATS_AT("measured frames");
            snapshot();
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
    // BENCH_SNAPSHOT=FILE: the last frame's pixels (RGBA, bottom row first),
    // to check that a change to the frame path leaves the picture as it was.
    static void snapshot() {
        const char* path = getenv("BENCH_SNAPSHOT");
        if (!path)
            return;
        static unsigned char pixels[853 * 640 * 4];
        glReadBuffer(GL_BACK);
        glReadPixels(0, 0, 853, 640, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
        if (FILE* f = fopen(path, "wb")) {
            fwrite(pixels, 1, sizeof pixels, f);
            fclose(f);
        }
    }

    const char* mode_;
    int frames_;
    bool bare_;   // clear and swap only
    int warmup_;  // frames before measuring: shader compilation, first camera frame
    int n_ = 0;
    double cpu0_ = 0, wall0_ = 0;
    size_t allocs0_ = 0, news0_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    bench::markMainThread();
    ofSetVideoTestCard(true);
    const char* mode = argc > 1 ? argv[1] : "unpaced";
    const int frames = argc > 2 ? atoi(argv[2]) : 300;
    if (strncmp(mode, "count", 5) == 0)
        platform::setClockForTesting(steppedClock);
    ofSetupOpenGL(853, 640, 0);
    ofRunApp(new BenchView(mode, frames));
}
