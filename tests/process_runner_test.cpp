// The runner as a whole process: real key events through X, the exit path,
// and the media layer refusing to start.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "glyphcam/capture/ofMediaLayer.h"
#include "platform/services/media.h"
#include "support/child.h"
#include "support/x11.h"
#include "testing/seams.h"

using namespace testsupport;

namespace {

class Probe : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(probe.waitForOutput("ready")) << probe.err();
        window = findWindowBySize(853, 640);
        ASSERT_NE(window, 0u);
        bringOnScreen(window);
    }
    void xdotool(const std::string& args) { shell("xdotool " + args); }
    Process probe{{besideTests("runner_probe")}};
    unsigned long window = 0;
};

TEST_F(Probe, EscapeDeliversKeyPressedThenRunsTheExitPathAndEndsWithZero) {
    xdotool("key Escape");
    const ChildResult r = probe.wait();
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    const std::string tail = r.out.substr(r.out.find("ready"));
    EXPECT_EQ(tail, "ready\nkeyPressed 27\nexit\ndestroyed\n");
}

TEST_F(Probe, HeldKeyGivesOnePressAndOneRelease) {
    // Longer than X's auto-repeat delay, so repeats would show.
    xdotool("keydown i sleep 1.2 keyup i key F1 key Escape");
    const ChildResult r = probe.wait();
    const std::string tail = r.out.substr(r.out.find("ready"));
    EXPECT_EQ(tail,
              "ready\nkeyPressed 105\nkeyReleased 105\nkeyPressed 257\nkeyReleased 257\n"
              "keyPressed 27\nexit\ndestroyed\n");
}

TEST_F(Probe, ClosingTheWindowRunsTheExitPath) {
    closeLikeWindowManager(window);
    const ChildResult r = probe.wait();
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.substr(r.out.find("ready")), "ready\nexit\ndestroyed\n");
}

TEST(MediaLayerStart, FailurePrintsTwoLinesAndExitsWithZero) {
    const ChildResult r = runInChild([] {
        platform::media::setEnterHookForTesting([]() -> int32_t { return -2093; });
        initializeQuicktime();
        printf("not reached");
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "----------------------------------------------------- \n"
              "sorry, there is a problem with quicktime starting up  \nplease check!");
}

TEST(MediaLayerStart, OnlyTheLow16BitsCount) {
    const ChildResult r = runInChild([] {
        platform::media::setEnterHookForTesting([]() -> int32_t { return 0x10000; });
        initializeQuicktime();
        printf("started");
    });
    EXPECT_EQ(r.out, "started");
}

}  // namespace
