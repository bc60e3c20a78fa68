// Texture upload: one sub-image upload into storage made once, per frame size.
#include <GL/gl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "glyphcam/graphics/ofTexture.h"
#include "glyphcam/runner/ofAppRunner.h"

int main() {
    ofSetupOpenGL(853, 640, 0);
    struct Size {
        // The small size gets many more repetitions, so that a run of short uploads still lasts
        // long enough to time.
        int w, h, reps;
    } sizes[] = {{64, 48, 20000}, {1280, 720, 300}};
    for (const Size& s : sizes) {
        std::vector<unsigned char> pixels(static_cast<size_t>(s.w) * s.h * 3);
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(i * 31);
        ofTexture tex;
        tex.allocate(s.w, s.h, GL_RGB);
        // An untimed first upload, finished before the clock starts, keeps first-use costs out of
        // the runs.
        tex.loadData(pixels.data(), s.w, s.h, GL_RGB);
        glFinish();
        std::vector<double> runs;
        for (int r = 0; r < 5; ++r) {
            const auto t0 = std::chrono::steady_clock::now();
            for (int i = 0; i < s.reps; ++i) tex.loadData(pixels.data(), s.w, s.h, GL_RGB);
            // GL may queue uploads and return early, so the clock stops only once all of them are
            // complete.
            glFinish();
            const auto t1 = std::chrono::steady_clock::now();
            runs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count() / s.reps);
        }
        // Sorting the five runs puts their median at index 2, where one slow run cannot shift it
        // much.
        std::sort(runs.begin(), runs.end());
        printf("texture loadData %4dx%-4d  median %.2f us per upload (%s path)\n", s.w, s.h,
               runs[2], tex.target == GL_TEXTURE_2D ? "power-of-two" : "rectangle");
    }
}
