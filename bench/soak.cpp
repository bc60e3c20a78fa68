// Soak: the view on the test card, unpaced, for many frames (100,000 by
// default). Prints resident memory and open descriptors along the way, their
// growth after warm-up, and heap allocations per frame on the main thread.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include "alloc_counter.h"
#include "glyphcam/capture/ofVideoGrabber.h"
#include "glyphcam/runner/ofAppRunner.h"
#include "testApp.h"

namespace {

long residentKiB() {
    long pages = 0, resident = 0;
    if (FILE* f = fopen("/proc/self/statm", "r")) {
        // Both fields must parse, or the result is 0 pages. The second one counts resident pages,
        // which the return line turns into KiB: with 4096-byte pages, 2500 pages give 2500 * 4 =
        // 10000.
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

int openDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n - 3;  // ".", ".." and the one opendir holds
}

class SoakView : public testApp {
  public:
    explicit SoakView(int frames) : frames_(frames) {}
    void setup() override {
        testApp::setup();
        // Set after testApp::setup(), so that a rate chosen there cannot override it; 0 leaves the
        // drawing unpaced.
        ofSetFrameRate(0);
    }
    void draw() override {
        testApp::draw();
        ++n_;
        // The baseline is taken once, after the 1000th draw, so start-up costs stay out of the
        // growth. Memory and descriptors are read before the counters, which keeps the allocations
        // of those two readings out of the counted span.
        if (n_ == kWarmup) {
            rss0_ = residentKiB();
            fds0_ = openDescriptors();
            allocs0_ = bench::mainThreadAllocations();
            news0_ = bench::mainThreadNews();
            printf("soak: after %d frames of warm-up: resident %ld KiB, %d descriptors\n", kWarmup,
                   rss0_, fds0_);
        }
        // By default this reports at frames 11000, 21000 and so on up to 101000, the last just
        // before the verdict.
        if (n_ > kWarmup && (n_ - kWarmup) % 10000 == 0) {
            printf("soak: frame %6d  resident %ld KiB (%+ld)  descriptors %d  fps %.1f\n", n_,
                   residentKiB(), residentKiB() - rss0_, openDescriptors(), ofGetFrameRate());
            fflush(stdout);
        }
        if (n_ == kWarmup + frames_) {
            const long growth = residentKiB() - rss0_;
            const int fds = openDescriptors();
            const double perFrame =
                static_cast<double>(bench::mainThreadAllocations() - allocs0_) / frames_;
            const size_t news = bench::mainThreadNews() - news0_;
            printf(
                "soak: %d frames: resident growth %+ld KiB (%s 1 MiB), descriptors %d -> %d, "
                "C++ allocations (ours) %zu in all, malloc calls (Mesa's immediate mode) %.0f a "
                "frame\n",
                frames_, growth, growth < 1024 ? "under" : "NOT under", fds0_, fds, news, perFrame);
            fflush(stdout);
            // Ends the run from inside the draw call. Status 0 needs growth below 1024 KiB, the
            // same descriptor count as at the baseline and no C++ allocation since; the malloc
            // rate is only printed.
            std::exit(growth < 1024 && fds == fds0_ && news == 0 ? 0 : 1);
        }
    }

  private:
    static constexpr int kWarmup = 1000;
    int frames_;
    int n_ = 0;
    long rss0_ = 0;
    int fds0_ = 0;
    size_t allocs0_ = 0, news0_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    // Called on the thread that goes on to draw, before any setup, since the counters read in
    // draw() are for the main thread.
    bench::markMainThread();
    ofSetVideoTestCard(true);
    ofSetupOpenGL(853, 640, 0);
    ofRunApp(new SoakView(argc > 1 ? atoi(argv[1]) : 100000));
}
