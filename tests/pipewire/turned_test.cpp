// A camera mounted sideways or upside down, as a PipeWire node that sends
// its picture turned and says how with each frame: the picture comes out
// upright, its bars in order and its stamp readable. A transform the
// producer makes up is taken as no transform at all.
#include <gtest/gtest.h>

#include <string>

#include "pipewire/camera_fixture.h"

namespace {

using namespace pwtest;

class Turned : public PipeWireCamera {};

TEST_F(Turned, EveryTransformComesOutUpright) {
    // The buffer's size: a quarter turn sends the 160x120 picture as 120x160.
    struct Case {
        const char* turn;
        const char* size;
    } cases[] = {
        {"1", "120x160"},
        {"0", "160x120"},
        {"2", "160x120"},
        {"3", "120x160"},
        {"4", "160x120"},
        {"5", "120x160"},
        {"6", "160x120"},
        {"7", "120x160"},
        // Made up (sent upright): nothing is turned, nothing is read past.
        {"8", "160x120"},
        {"4294967295", "160x120"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string what = std::string("transform ") + c.turn;
        const std::string name = "turned.cam" + std::to_string(n++);
        const int cam = services_->addCamera(name, "Turned Camera", "RGB", c.size, 5);
        // Every frame from the first is turned.
        ASSERT_TRUE(services_->command(cam, std::string("turn ") + c.turn)) << what;
        open(name);
        Stamp s;
        Picture pic;
        ASSERT_TRUE(waitForStamp([](const Stamp&) { return true; }, &s, &pic)) << what << "\n"
                                                                               << services_->logs();
        EXPECT_EQ(s.camera, 5) << what;
        expectBars(pic);
        source_.reset();
        services_->command(cam, "unplug");
    }
}

}  // namespace
