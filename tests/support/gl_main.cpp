// Entry point of the OpenGL test binaries: one real window and context
// (Mesa under Xvfb), made once through the runner before any test runs.
// They stand in for glyphcam, so they go by its name.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "glyphcam/runner/ofAppRunner.h"
#include "testing/seams.h"

int main(int argc, char** argv) {
    ofSetAppName("glyphcam");
    platform::installRecorders();
    testing::InitGoogleTest(&argc, argv);
    if (!getenv("DISPLAY")) {
        fprintf(stderr, "These tests need an X display; run them under xvfb-run.\n");
        return 1;
    }
    ofSetupOpenGL(853, 640, 0);
    return RUN_ALL_TESTS();
}
