// convertPixels beside a memcpy of the same source bytes, in the same run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "glyphcam/capture/ofCaptureSettings.h"

namespace {
template <typename F>
double medianMicros(int reps, F f) {
    std::vector<double> runs;
    for (int r = 0; r < 7; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < reps; ++i) f();
        const auto t1 = std::chrono::steady_clock::now();
        runs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count() / reps);
    }
    std::sort(runs.begin(), runs.end());
    return runs[3];
}
}  // namespace

int main() {
    struct Size {
        int w, h, reps;
    } sizes[] = {{64, 48, 20000}, {1280, 720, 200}};
    for (const Size& s : sizes) {
        const size_t n = static_cast<size_t>(s.w) * s.h;
        std::vector<unsigned char> src(n * 4 + 32), dst(n * 3), copy(n * 4);
        for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(i * 7);
        const double conv = medianMicros(s.reps, [&] {
            convertPixels(src.data(), dst.data(), s.w, s.h);
            asm volatile("" ::"r"(dst.data()) : "memory");
        });
        const double mem = medianMicros(s.reps, [&] {
            memcpy(copy.data(), src.data(), n * 4);
            asm volatile("" ::"r"(copy.data()) : "memory");
        });
        printf(
            "convertPixels %4dx%-4d  %8.2f us (%.0f MB/s of source)   memcpy %8.2f us   "
            "conversion at %.2f of memcpy's rate\n",
            s.w, s.h, conv, n * 4 / conv, mem, mem / conv);
    }
}
