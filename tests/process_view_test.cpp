// glyphcam itself, started as a user would under Xvfb: its picture, its keys,
// its output and its exit.
#include <glob.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <thread>

#include "support/child.h"
#include "support/temp_dir.h"
#include "support/x11.h"

using namespace testsupport;

namespace {

using testsupport::machineHasCameraNodes;
using testsupport::pause;

class Glyphcam : public ::testing::Test {
  protected:
    void start(bool testCard) {
        process_ = std::make_unique<Process>(
            std::vector<std::string>{GLYPHCAM_BINARY},
            std::vector<std::string>{"XDG_CONFIG_HOME=" + config_,
                                     testCard ? "GLYPHCAM_TESTCARD=1" : "GLYPHCAM_TESTCARD=0"});
        window_ = findWindowBySize(853, 640);
        ASSERT_NE(window_, 0u) << process_->err();
        bringOnScreen(window_);
        pause(500);  // a few frames at the new place
    }
    Image shot() { return grabWindow(window_); }
    // The next picture for which `ok` holds, within 20 s (frames are slow
    // in the sanitizer build, and a slow machine's may be five times as slow).
    template <typename F>
    Image shotWhen(F ok) {
        Image img;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (true) {
            img = shot();
            if ((img.width > 0 && ok(img)) || std::chrono::steady_clock::now() > until)
                break;
            pause(50);
        }
        return img;
    }
    void xdotool(const std::string& args) { shell("xdotool " + args); }

    // Declared before the process, so that it outlives it.
    const testsupport::TempDir tmp_{"e2e"};
    const std::string& config_ = tmp_.path();
    std::unique_ptr<Process> process_;
    unsigned long window_ = 0;
};

TEST_F(Glyphcam, DrawsTheTestCardAsBarGlyphsAndInvertsOnRelease) {
    start(true);
    const Image img = shotWhen([](const Image& i) { return i.isBlack(16, 12); });
    ASSERT_EQ(img.width, 853);
    ASSERT_EQ(img.height, 640);

    // White background below the last row and in the left margin.
    EXPECT_TRUE(img.isWhite(400, 638));
    EXPECT_TRUE(img.isWhite(5, 300));
    // The baseline row of row 0: no stroke under column 0, column 1's from 14 to 25.
    for (int x = 0; x <= 13; ++x) EXPECT_TRUE(img.isWhite(x, 19)) << x;
    for (int x = 14; x <= 24; ++x) EXPECT_TRUE(img.isBlack(x, 19)) << x;
    EXPECT_TRUE(img.isWhite(25, 19));
    // The top-left pixel of the card is red: a full red bar rising from the
    // baseline, no green bar.
    for (int y = 8; y <= 18; ++y) EXPECT_TRUE(img.isBlack(16, y)) << y;
    EXPECT_TRUE(img.isWhite(16, 6));
    EXPECT_TRUE(img.isWhite(19, 12));
    // The top-right pixel is magenta: the last column's blue bar at 840 to 843.
    EXPECT_TRUE(img.isBlack(840, 12));
    EXPECT_TRUE(img.isBlack(841, 12));
    EXPECT_TRUE(img.isWhite(843, 12));
    EXPECT_TRUE(img.isWhite(839, 12));

    // Held down, "i" changes nothing; released, the bars invert.
    xdotool("keydown i");
    pause(800);
    const Image held = shot();
    EXPECT_TRUE(held.isBlack(16, 12));
    EXPECT_TRUE(held.isWhite(19, 12));
    xdotool("keyup i");
    const Image inverted = shotWhen([](const Image& i) { return i.isWhite(16, 12); });
    EXPECT_TRUE(inverted.isWhite(16, 12));
    EXPECT_TRUE(inverted.isBlack(19, 12));
    // For a person to look at: beside the test program, kept until the next run.
    img.savePpm(testsupport::besideTests("glyphcam-e2e-normal.ppm"));
    inverted.savePpm(testsupport::besideTests("glyphcam-e2e-inverted.ppm"));

    xdotool("key Escape");
    const ChildResult r = process_->wait();
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    // Nothing stored: one line, and no settings file written.
    EXPECT_EQ(r.out, "No camera settings to load \n");
    EXPECT_EQ(shell("find '" + config_ + "' -type f"), "");
}

TEST_F(Glyphcam, ClosedByTheWindowManagerItStillEndsCleanly) {
    start(true);
    closeLikeWindowManager(window_);
    const ChildResult r = process_->wait();
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "No camera settings to load \n");
}

TEST_F(Glyphcam, WithoutAnyCameraTheWindowStaysWhite) {
    if (machineHasCameraNodes())
        GTEST_SKIP() << "this machine has a camera";
    start(false);
    auto allWhite = [](const Image& img) {
        for (size_t i = 0; i < img.rgb.size(); ++i)
            if (img.rgb[i] != 255)
                return false;
        return true;
    };
    // The toolkit's grey shows until the program's first frame.
    EXPECT_TRUE(allWhite(shotWhen(allWhite)));
    xdotool("key i");
    pause(200);
    EXPECT_TRUE(allWhite(shot()));
    xdotool("key Escape");
    const ChildResult r = process_->wait();
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "No catpure devices found\n");
}

}  // namespace
