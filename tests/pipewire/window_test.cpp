// The shipped glyphcam under Xvfb on a synthetic PipeWire camera of our own
// (pw_camera) in a private PipeWire session: what the window shows, read back
// bar by bar, and what standard error says while the camera is plugged,
// pulled and plugged back; through PipeWire, and through PipeWire's own V4L2
// layer (pw-v4l2) as a Video4Linux camera.
//
// What is asserted holds at any speed: the order of what is shown, its
// freshness against the camera's own sequence numbers, and that the picture
// comes back, each within generous time-outs. How fast (camera-to-screen
// latency beside the Video4Linux route) is measured in
// bench/pipewire-latency.sh.
#include <glob.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "camera/window_reading.h"
#include "pipewire/said_lines.h"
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
// PipeWire's V4L2 layer: a command that runs a program with its library
// preloaded.
const char kPwV4l2[] = "/usr/bin/pw-v4l2";

int countLines(const std::string& text) {
    int n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

// The lines of `text` after the first `skip`.
std::vector<std::string> linesFrom(const std::string& text, int skip) {
    std::vector<std::string> lines;
    size_t at = 0;
    for (int n = 0; at < text.size(); ++n) {
        const size_t end = text.find('\n', at);
        const size_t stop = end == std::string::npos ? text.size() : end;
        if (n >= skip)
            lines.push_back(text.substr(at, stop - at));
        at = stop + 1;
    }
    return lines;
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

    // Starts glyphcam (on the PipeWire route alone, unless `moreEnv` says
    // otherwise) with the command line `argv`, waits for its window and,
    // unless told otherwise, for a picture of our camera.
    void start(const std::vector<std::string>& argv = {GLYPHCAM_BINARY},
               const std::vector<std::string>& moreEnv = {"GLYPHCAM_CAPTURE=pipewire"},
               bool waitForPicture = true) {
        std::vector<std::string> env = services_->env();
        env.insert(env.end(), moreEnv.begin(), moreEnv.end());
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

    // With the camera gone: nothing new on screen; then, plugged back in
    // (a new node of the same node.name), a picture captured after that.
    void expectStillThenBackAfterReplug(Stamp* s) {
        ASSERT_TRUE(stampOf(decodedShot(s), s));
        EXPECT_GT(ageMs(*s), 1000);
        const int64_t replugged = nowMs();
        ASSERT_TRUE(services_->command(camera_, "replug"));
        EXPECT_TRUE(waitForStamp([&](const Stamp& x) { return ageMs(x) < nowMs() - replugged; },
                                 kEventuallyMs, s))
            << "no picture after the camera came back\n"
            << process_->err() << services_->logs();
        EXPECT_EQ(s->camera, kCameraNumber);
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
    Stamp s;
    ASSERT_NO_FATAL_FAILURE(expectStillThenBackAfterReplug(&s));
    quitWithEscape();
}

// A camera node whose frames lie (a hostile local program may publish one):
// short chunks, chunks past their buffer, a 1 GiB stride, a chunk changed
// while it is read. glyphcam lives through it, says nothing but the lines
// of one stall, and shows the camera again once its frames are honest.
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
    // The lies may outlast the stall limit on a slow machine: then they are
    // one stall, told as one.
    const std::string said = process_->err();
    EXPECT_EQ(pwtest::notOneIncident(linesFrom(said, linesBefore)), "") << said;
    quitWithEscape();
}

// What process `pid` has allocated (its data, not the shared memory it
// maps), in KiB; -1 when it cannot be read.
int64_t dataKiB(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmData:", 0) == 0)
            return std::atoll(line.c_str() + 7);
    return -1;
}

// A camera whose pictures are large (16 megapixels: 48 MiB each in RGB)
// costs the program what its bars need, not what the camera sends: shown
// with a limit on the program's data (what it allocates; the camera's
// buffers, shared, do not count) 64 MiB above what it holds with a small
// camera, less than two such pictures would take.
TEST_F(PipeWireWindow, TheLargestPicturesAreShownInTheMemoryOfSmallOnes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory is data too: glyphcam cannot start under a "
                    "data limit; this runs in the plain build";
#endif
    start();
    const int64_t data = dataKiB(process_->pid());
    ASSERT_GT(data, 0);
    quitWithEscape();
    const int big = services_->addCamera("big.cam", "Big Camera", "RGB", "4096x4096", 3);
    ASSERT_GE(big, 0);
    const std::string limit = std::to_string((data + 64 * 1024) * 1024);
    ASSERT_NO_FATAL_FAILURE(start(
        {"/usr/bin/prlimit", "--data=" + limit, "--", GLYPHCAM_BINARY, "--camera", "Big Camera"},
        {"GLYPHCAM_CAPTURE=pipewire"}, false));
    camera_ = big;
    Stamp s;
    ASSERT_TRUE(waitForStamp([](const Stamp& x) { return x.camera == 3; }, kEventuallyMs, &s))
        << "the large camera's picture never showed\n"
        << process_->err() << services_->logs();
    Stamp shown;
    const Image img = decodedShot(&shown);
    ASSERT_TRUE(stampOf(img, &shown));
    expectBars(img);
    // Drawing such pictures takes the test's camera longer than a real
    // one, which may be told as a stall; nothing is said about memory.
    EXPECT_EQ(process_->err().find("memory"), std::string::npos) << process_->err();
    quitWithEscape();
}

// Whether PipeWire's own V4L2 layer is installed: its command and the
// library it preloads (Debian package pipewire-v4l2).
bool havePwV4l2() {
    glob_t g;
    const bool lib =
        glob("/usr/lib*/{,*/}pipewire-0.3/v4l2/libpw-v4l2.so", GLOB_BRACE, nullptr, &g) == 0 &&
        g.gl_pathc > 0;
    globfree(&g);
    return lib && access(kPwV4l2, X_OK) == 0;
}

int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// glyphcam as a plain Video4Linux program under PipeWire's V4L2 layer
// (pw-v4l2), which answers for /dev/video0 with no file there: the node
// stays while the camera node behind it goes, and nothing says when a new
// one of the same node.name is back. The camera is tried again on the
// back-off from the moment it went, and its picture returns.
TEST_F(PipeWireWindow, UnderPipeWiresV4l2Layer_NodeOutlivesItsCamera_RetriedWithoutAnyEvent) {
    if (!havePwV4l2())
        GTEST_SKIP() << "pw-v4l2 is not installed (Debian package pipewire-v4l2): glyphcam cannot "
                        "be run under PipeWire's V4L2 layer here";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP()
        << "glyphcam under a sanitizer cannot start under pw-v4l2: the layer's mmap starts "
           "PipeWire (pw_init, dlopen) while the sanitizer's symbolizer, setting itself "
           "up through that mmap, holds its own lock; this runs in the plain build";
#endif
    if (testsupport::machineHasCameraNodes())
        GTEST_SKIP() << "this machine has camera nodes of its own: PipeWire's V4L2 layer could "
                        "show one of those as /dev/video0";
    // The Video4Linux route alone, so that the picture comes through the layer.
    // What the layer does goes to a log of its own, for a failure's report.
    const std::string layerLog = services_->dir() + "/pw-v4l2.log";
    ASSERT_NO_FATAL_FAILURE(start({kPwV4l2, GLYPHCAM_BINARY, "--camera", "/dev/video0"},
                                  {"GLYPHCAM_CAPTURE=v4l2", "GLYPHCAM_VERBOSE=1",
                                   "PIPEWIRE_DEBUG=3", "PIPEWIRE_LOG=" + layerLog}));
    const auto doing = [&] {
        std::string s =
            "glyphcam said:\n" + process_->err() + testsupport::threadStacks(process_->pid());
        if (s.find(" has ended\n") != std::string::npos) {
            const testsupport::ChildResult r = process_->wait(0);
            s += r.exited ? "exit status " + std::to_string(r.status) + "\n"
                          : "ended by signal " + std::to_string(r.signal) + "\n";
        }
        return s + "the layer's log (end):\n" + testsupport::shell("tail -n 80 " + layerLog) +
               services_->logs();
    };

    ASSERT_TRUE(services_->command(camera_, "unplug"));
    const int64_t end = nowMs() + kEventuallyMs;
    while (process_->err().find("disconnected") == std::string::npos && nowMs() < end)
        testsupport::pause(50);
    ASSERT_NE(process_->err().find("disconnected"), std::string::npos)
        << "nothing said about the camera going\n"
        << doing();
    testsupport::pause(1500);
    // A new node of the same node.name (another id and serial).
    Stamp s;
    ASSERT_NO_FATAL_FAILURE(expectStillThenBackAfterReplug(&s));
    expectBars(decodedShot(&s));
    // Said once each, however many times it was looked for.
    const std::string said = process_->err();
    EXPECT_EQ(occurrences(said, "disconnected"), 1) << said;
    EXPECT_EQ(occurrences(said, "reconnected"), 1) << said;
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
        std::vector<std::string> env{"GLYPHCAM_CAPTURE=pipewire", "GLYPHCAM_VERBOSE=1"};
        if (c.portal) {
            ASSERT_TRUE(services_->startPortal("grant")) << services_->logs();
            env.push_back("GLYPHCAM_PORTAL=1");
        }
        std::vector<std::string> argv{GLYPHCAM_BINARY};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        start(argv, env, false);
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
