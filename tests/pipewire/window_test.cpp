// The shipped glyphcam under Xvfb on a synthetic PipeWire camera of our own
// (pw_camera) in a private PipeWire session: what the window shows, read back
// bar by bar, and what standard error says while the camera is plugged,
// pulled and plugged back.
//
// What is asserted holds at any speed: the order of what is shown, its
// freshness against the camera's own sequence numbers, and that the picture
// comes back, each within generous time-outs. How fast (camera-to-screen
// latency beside the Video4Linux route) is measured in
// bench/pipewire-latency.sh.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "camera/window_reading.h"
#include "pipewire/services.h"
#include "platform/capture/pipewire/pw_session.h"
#include "support/child.h"
#include "support/x11.h"

using emucam::ageMs;
using emucam::atOrAfter;
using emucam::expectBars;
using emucam::nowMs;
using emucam::Stamp;
using emucam::stampOf;
using testsupport::Image;
using testsupport::Process;

namespace {

// Generous limits for what must happen eventually, on a machine as loaded as
// it may be (two builds beside the tests, or a sanitizer).
constexpr int kEventuallyMs = 20000;
constexpr int kCameraNumber = 6;

int countLines(const std::string& text) {
    int n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

class PipeWireWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(testsupport::haveDisplay()) << testsupport::kNeedsDisplay;
        services_ = std::make_unique<pwtest::Services>();
        ASSERT_TRUE(services_->ready()) << services_->logs();
        if (!cameraAtStart_)
            return;
        camera_ =
            services_->addCamera("window.cam", "Window Camera", "YUY2", "640x480", kCameraNumber);
        // The node known to the daemon's clients before glyphcam starts.
        auto session = std::make_shared<platform::capture::PwSession>();
        bool known = false;
        const int64_t end = nowMs() + kEventuallyMs;
        while (!known && nowMs() < end) {
            for (const auto& n : session->nodes(1000)) known = known || n.name == "window.cam";
            if (!known)
                testsupport::pause(50);
        }
        ASSERT_TRUE(known) << services_->logs();
    }
    void TearDown() override {
        if (process_)
            process_->wait(2000);
        process_.reset();
        services_.reset();
    }

    // Starts glyphcam on the PipeWire route alone with `args` and `moreEnv`,
    // waits for its window and, unless told otherwise, for a picture of our
    // camera.
    void start(const std::vector<std::string>& args = {}, bool waitForPicture = true,
               const std::vector<std::string>& moreEnv = {}) {
        std::vector<std::string> env = services_->env();
        env.push_back("GLYPHCAM_CAPTURE=pipewire");
        env.insert(env.end(), moreEnv.begin(), moreEnv.end());
        std::vector<std::string> argv{GLYPHCAM_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        process_ = std::make_unique<Process>(argv, env);
        window_ = testsupport::findWindowBySize(emucam::kWindowW, emucam::kWindowH);
        ASSERT_NE(window_, 0u) << process_->err();
        testsupport::bringOnScreen(window_);
        if (!waitForPicture)
            return;
        Stamp s;
        ASSERT_TRUE(waitForStamp([](const Stamp&) { return true; }, kEventuallyMs, &s))
            << "no camera picture; stderr:\n"
            << process_->err() << services_->logs();
        ASSERT_EQ(s.camera, kCameraNumber);
    }

    Image decodedShot(Stamp* s) { return emucam::decodedShot(window_, s); }
    template <typename F>
    bool waitForStamp(F ok, int timeoutMs, Stamp* out) {
        return emucam::waitForStamp(window_, ok, timeoutMs, out);
    }

    // The sequence number of the newest frame the camera has sent.
    int64_t delivered() {
        if (!services_->command(camera_, "status"))
            return -1;
        const std::string out = services_->camera(camera_).out(), key = "status delivered ";
        const size_t p = out.rfind(key);
        return p == std::string::npos ? -1 : std::atoll(out.c_str() + p + key.size());
    }

    // Waits until standard error has grown past `lines` lines.
    bool waitForLineAfter(int lines) {
        const int64_t end = nowMs() + kEventuallyMs;
        while (countLines(process_->err()) <= lines && nowMs() < end) testsupport::pause(50);
        return countLines(process_->err()) > lines;
    }

    // Escape, and a clean exit.
    void quitWithEscape() {
        testsupport::shell("xdotool key Escape");
        // Leak check included: about 5 s here when sanitized.
        const testsupport::ChildResult r = process_->wait(3 * kEventuallyMs);
        ASSERT_TRUE(r.exited) << r.err;
        // A leak checker that could not run checked nothing: a failure.
        EXPECT_EQ(r.err.find("LeakSanitizer has encountered a fatal error"), std::string::npos)
            << "the leak checker crashed at glyphcam's exit:\n"
            << r.err;
        EXPECT_EQ(r.status, 0) << r.err;
        process_.reset();
    }

    bool cameraAtStart_ = true;  // "window.cam" is there before glyphcam starts
    std::unique_ptr<pwtest::Services> services_;
    int camera_ = 0;
    std::unique_ptr<Process> process_;
    unsigned long window_ = 0;
};

TEST_F(PipeWireWindow, ColoursShowAsBarHeightsAndThePictureCatchesUp) {
    start();
    Stamp first;
    const Image img = decodedShot(&first);
    ASSERT_TRUE(stampOf(img, &first));
    expectBars(img);
    EXPECT_EQ(first.camera, kCameraNumber);
    const int64_t newest = delivered();
    ASSERT_GE(newest, 0) << services_->logs();
    expectCatchesUp(window_, first, newest, kEventuallyMs);
    quitWithEscape();
}

TEST_F(PipeWireWindow, UnpluggedAndReplugged_OneLineThenThePictureComesBack) {
    start();
    const int linesBefore = countLines(process_->err());
    ASSERT_TRUE(services_->command(camera_, "unplug"));
    ASSERT_TRUE(waitForLineAfter(linesBefore)) << "nothing said about the unplug";
    testsupport::pause(1500);
    const std::string said = process_->err();
    EXPECT_EQ(countLines(said) - linesBefore, 1) << said;
    EXPECT_NE(said.find("disconnected"), std::string::npos) << said;
    // Nothing new while it is gone.
    Stamp s;
    ASSERT_TRUE(stampOf(decodedShot(&s), &s));
    EXPECT_GT(ageMs(s), 1000);
    const int64_t replugged = nowMs();
    ASSERT_TRUE(services_->command(camera_, "replug"));
    EXPECT_TRUE(waitForStamp([&](const Stamp& x) { return ageMs(x) < nowMs() - replugged; },
                             kEventuallyMs, &s))
        << "no picture after the replug\n"
        << process_->err() << services_->logs();
    EXPECT_EQ(s.camera, kCameraNumber);
    quitWithEscape();
}

// A camera node whose frames lie (a hostile local program may publish one):
// short chunks, chunks past their buffer, a 1 GiB stride, a chunk changed
// while it is read. glyphcam lives through it, says at most one line, and
// shows the camera again once its frames are honest.
TEST_F(PipeWireWindow, LyingFramesCostPicturesNotTheProgram) {
    start();
    const int linesBefore = countLines(process_->err());
    for (const char* mode : {"short", "offset", "stridehuge", "strideodd", "grow"}) {
        ASSERT_TRUE(services_->command(camera_, std::string("hostile ") + mode));
        const int64_t from = delivered();
        const int64_t end = nowMs() + kEventuallyMs;
        while (delivered() < from + 8 && nowMs() < end) testsupport::pause(20);
    }
    // The same process shows the camera again (a crash would end the window).
    const int64_t honest = nowMs();
    ASSERT_TRUE(services_->command(camera_, "honest"));
    Stamp s;
    EXPECT_TRUE(waitForStamp([&](const Stamp& x) { return ageMs(x) < nowMs() - honest; },
                             kEventuallyMs, &s))
        << "no picture after honest frames\n"
        << process_->err() << services_->logs();
    expectBars(decodedShot(&s));
    const std::string said = process_->err();
    EXPECT_LE(countLines(said) - linesBefore, 1) << said;
    quitWithEscape();
}

// Escape while the camera is gone and glyphcam waits for it to come back.
TEST_F(PipeWireWindow, EscapeWhileTheCameraIsGone_Quits) {
    start();
    const int linesBefore = countLines(process_->err());
    ASSERT_TRUE(services_->command(camera_, "unplug"));
    ASSERT_TRUE(waitForLineAfter(linesBefore)) << "nothing said about the unplug";
    quitWithEscape();
}

// Started with no camera (a white window): a camera that appears afterwards
// is shown, with one line, also through the camera portal. With --camera,
// only the camera named is taken, although another appears first and is
// looked at.
class PipeWireLateCamera : public PipeWireWindow {
  protected:
    PipeWireLateCamera() { cameraAtStart_ = false; }
};

TEST_F(PipeWireLateCamera, AppearsAfterTheStart_IsTaken) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool otherFirst;  // another camera appears before it
        bool portal;      // through the camera portal (GLYPHCAM_PORTAL=1), which grants
    };
    const Case cases[] = {
        {"any camera", {}, false, false},
        {"by name", {"--camera", "Late Camera"}, true, false},
        {"through the portal", {}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> env{"GLYPHCAM_VERBOSE=1"};
        if (c.portal) {
            ASSERT_TRUE(services_->startPortal("grant")) << services_->logs();
            env.push_back("GLYPHCAM_PORTAL=1");
        }
        start(c.args, false, env);
        Stamp s;
        EXPECT_FALSE(stampOf(testsupport::grabWindow(window_), &s)) << "a picture without a camera";
        int other = -1;
        if (c.otherFirst) {
            other = services_->addCamera("other.cam", "Other Camera", "YUY2", "640x480", 3);
            // Looked at: glyphcam says, in verbose mode, that it is still
            // waiting with one other camera there.
            const int64_t end = nowMs() + kEventuallyMs;
            while (process_->err().find("(1 other camera there)") == std::string::npos &&
                   nowMs() < end)
                testsupport::pause(50);
            ASSERT_NE(process_->err().find("(1 other camera there)"), std::string::npos)
                << process_->err() << services_->logs();
        }
        const int late =
            services_->addCamera("late.cam", "Late Camera", "YUY2", "640x480", kCameraNumber);
        ASSERT_TRUE(waitForStamp([](const Stamp&) { return true; }, kEventuallyMs, &s))
            << "no picture of the camera that appeared; stderr:\n"
            << process_->err() << services_->logs();
        EXPECT_EQ(s.camera, kCameraNumber);
        const std::string said = process_->err();
        EXPECT_NE(said.find("glyphcam: camera \"Late Camera\" connected: showing its picture\n"),
                  std::string::npos)
            << said;
        EXPECT_EQ(said.find("connected: showing"), said.rfind("connected: showing")) << said;
        quitWithEscape();
        // Gone again before the next case starts with no camera.
        ASSERT_TRUE(services_->command(late, "unplug"));
        if (other >= 0) {
            ASSERT_TRUE(services_->command(other, "unplug"));
        }
    }
}

}  // namespace
