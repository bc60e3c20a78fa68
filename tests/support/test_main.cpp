// Entry point of the test binaries without a window. They stand in for
// glyphcam, so they go by its name: its message prefix, its settings folder.
#include <gtest/gtest.h>

#include "glyphcam/runner/ofAppRunner.h"
#include "testing/seams.h"

int main(int argc, char** argv) {
    ofSetAppName("glyphcam");
    platform::installRecorders();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
