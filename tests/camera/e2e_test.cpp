// The shipped glyphcam on emulated USB cameras, under Xvfb: what a user sees
// in the window (read back bar by bar) and on standard error while cameras
// are plugged, pulled, busy, broken or slow.
//
// What is asserted holds at any speed: the order of what is shown, its
// freshness against the camera's own sequence numbers, and that the picture
// comes back, each within generous time-outs. How fast (camera-to-screen
// latency, time to the picture after a replug, the longest frame) is
// measured in bench/latency.sh.
//
// Two groups. The `Camera*` suites hold what glyphcam does right today; the
// `FaultyCamera*` suites hold the faults seen with cameras that behave as uvcvideo does (two
// identical cameras, a stalled stream, a slow driver, a camera that keeps
// failing, limited-range colour), written to the behaviour a user needs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "camera/picture.h"
#include "camera/window_reading.h"
#include "support/child.h"
#include "support/temp_dir.h"
#include "support/x11.h"

using namespace testsupport;
using emucam::ageMs;
using emucam::atOrAfter;
using emucam::barRows;
using emucam::expectBars;
using emucam::expectedRows;
using emucam::nowMs;
using emucam::Stamp;
using emucam::stampOf;

namespace {

void pause(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Generous limits for what must happen eventually, on a machine as loaded as
// it may be (two builds beside the tests, or ThreadSanitizer).
constexpr int kEventuallyMs = 20000;
// From Escape to the program's end, leak check included.
constexpr int kExitMs = 60000;

std::string readFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

int countLines(const std::string& text) {
    int n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

// ---------------------------------------------------------------------------

struct Run {
    std::string dir;
    std::unique_ptr<Process> process;
    unsigned long window = 0;
    int commands = 0;
};

class Camera : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(testsupport::haveDisplay()) << testsupport::kNeedsDisplay; }
    void TearDown() override {
        if (process_)
            process_->wait(2000);
    }

    // Starts glyphcam with the cameras described (config lines after the
    // global ones) and its arguments, and waits for its window.
    void start(const std::string& cameras, bool waitForPicture = true,
               const std::vector<std::string>& args = {}) {
        commands_ = 0;
        std::ofstream(dir_ + "/config") << "root = " << dir_ << "/root\n"
                                        << "control = " << dir_ << "/control\n"
                                        << "log = " << dir_ << "/log\n"
                                        << "report = " << dir_ << "/report\n"
                                        << cameras;
        std::vector<std::string> argv{GLYPHCAM_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        process_ = std::make_unique<Process>(
            argv, std::vector<std::string>{"XDG_CONFIG_HOME=" + dir_ + "/xdg",
                                           "EMUCAM_CONFIG=" + dir_ + "/config",
                                           "LD_PRELOAD=" EMUCAM_PRELOAD, kNoSessionBus});
        window_ = findWindowBySize(853, 640);
        ASSERT_NE(window_, 0u) << process_->err();
        bringOnScreen(window_);
        if (waitForPicture) {
            Stamp s;
            ASSERT_TRUE(waitForStamp([](const Stamp&) { return true; }, kEventuallyMs, &s))
                << "no camera picture; stderr:\n"
                << process_->err() << logTail();
        }
    }

    Image shot() { return grabWindow(window_); }
    Image decodedShot(Stamp* s) { return emucam::decodedShot(window_, s); }
    template <typename F>
    bool waitForStamp(F ok, int timeoutMs, Stamp* out) {
        return emucam::waitForStamp(window_, ok, timeoutMs, out);
    }
    // A picture captured after `since` (ms) shows within `timeoutMs` of it.
    bool pictureCapturedAfter(int64_t since, int timeoutMs, Stamp* out = nullptr) {
        Stamp s;
        const bool ok = waitForStamp([&](const Stamp& st) { return ageMs(st) < nowMs() - since; },
                                     static_cast<int>(since + timeoutMs - nowMs()), &s);
        if (out)
            *out = s;
        return ok;
    }

    // Sends a command to the emulated cameras and waits until it is done.
    void control(const std::string& line) {
        const int fd = ::open((dir_ + "/control").c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        const std::string text = line + "\n";
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
        const std::string ack = "ack " + std::to_string(++commands_) + "\n";
        for (const int64_t end = nowMs() + kEventuallyMs;
             log().find(ack) == std::string::npos && nowMs() < end;)
            pause(10);
        ASSERT_NE(log().find(ack), std::string::npos) << line;
        EXPECT_EQ(log().find("error in command"), std::string::npos) << log();
    }

    std::string log() const { return readFile(dir_ + "/log"); }
    // The sequence number of the newest frame the camera has made ready.
    int64_t delivered(int cam = 0) {
        control("status " + std::to_string(cam));
        const std::string l = log(), key = "status camera " + std::to_string(cam) + " delivered ";
        const size_t p = l.rfind(key);
        return p == std::string::npos ? -1 : std::atoll(l.c_str() + p + key.size());
    }
    // The emulator's last lines, for failure messages.
    std::string logTail() const {
        const std::string l = log();
        size_t p = l.size();
        for (int n = 0; n < 25 && p != std::string::npos && p > 0; ++n) p = l.rfind('\n', p - 1);
        return "emulator log:\n" + (p == std::string::npos ? l : l.substr(p + 1));
    }
    std::string err() const { return process_->err(); }
    int countInLog(const std::string& text) const {
        const std::string l = log();
        int n = 0;
        for (size_t p = l.find(text); p != std::string::npos; p = l.find(text, p + 1)) ++n;
        return n;
    }

    // Escape, a clean exit, and nothing of the camera's left open or mapped.
    void quitCleanly() {
        shell("xdotool key Escape");
        // The sanitized program takes about 5 s from Escape to its end here
        // (most of it the leak check); far more on a slower machine.
        const ChildResult r = process_->wait(kExitMs);
        ASSERT_TRUE(r.exited) << r.err;
        // A leak checker that could not run checked nothing: a failure.
        EXPECT_EQ(r.err.find("LeakSanitizer has encountered a fatal error"), std::string::npos)
            << "the leak checker crashed at glyphcam's exit:\n"
            << r.err;
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string report = readFile(dir_ + "/report");
        EXPECT_NE(report.find("open_descriptors 0\n"), std::string::npos) << report;
        EXPECT_NE(report.find("mapped_buffers 0\n"), std::string::npos) << report;
        process_.reset();
    }

    // Declared before the process, so that it outlives it.
    const testsupport::TempDir tmp_{"camera"};
    const std::string& dir_ = tmp_.path();
    std::unique_ptr<Process> process_;
    unsigned long window_ = 0;
    int commands_ = 0;
};

// ---------------------------------------------------------------------------
// Group 1: behaviour that holds today.

struct Source {
    const char* name;
    const char* formats;
};
void PrintTo(const Source& s, std::ostream* os) {
    *os << s.name;
}

class CameraPicture : public Camera, public ::testing::WithParamInterface<Source> {};

TEST_P(CameraPicture, ColoursShowAsBarHeightsAndThePictureIsLive) {
    start(std::string("[camera]\ncard = Test Camera\n") + GetParam().formats);
    Stamp first;
    Image img = decodedShot(&first);
    ASSERT_TRUE(stampOf(img, &first));
    expectBars(img);
    // The edge columns of a wide frame belong to the crop, not to the bars.
    for (int row : {1, 6}) EXPECT_EQ(barRows(img, 0, row, 1), 0) << "left edge shows the side band";
    EXPECT_EQ(first.camera, 0);
    const int64_t newest = delivered();
    ASSERT_GE(newest, 0);
    expectCatchesUp(window_, first, newest, kEventuallyMs);
    // For a person to look at: beside the test program, kept until the next run.
    img.savePpm(
        testsupport::besideTests("glyphcam-camera-" + std::string(GetParam().name) + ".ppm"));
    quitCleanly();
}

INSTANTIATE_TEST_SUITE_P(
    Formats, CameraPicture,
    ::testing::Values(Source{"yuyv_three_sizes", "format = YUYV 640x480 320x240 160x120\n"},
                      Source{"yuyv_vga_only", "format = YUYV 640x480\n"},
                      Source{"yuyv_wide_only", "format = YUYV 320x180 640x360\n"},
                      Source{"mjpeg_qvga", "format = MJPEG 320x240\n"},
                      Source{"mjpeg_720p_only", "format = MJPEG 1280x720\n"},
                      Source{"mjpeg_bare_padded",
                             "format = MJPEG 640x480\nmjpeg_huffman = 0\n"
                             "mjpeg_padding = 300\n"},
                      Source{"mjpeg_and_yuyv",
                             "format = MJPEG 1280x720 640x480\n"
                             "format = YUYV 640x480\n"}),
    [](const ::testing::TestParamInfo<Source>& i) { return std::string(i.param.name); });

TEST_F(Camera, FoundThroughDevWhereSysfsIsAbsent) {
    start("sysfs = 0\n[camera]\nformat = YUYV 320x240\n");
    quitCleanly();
}

TEST_F(Camera, UnpluggedAndReplugged_ThePictureComesBack) {
    start("[camera]\ncard = Desk Camera\n");
    control("unplug 0");
    pause(1500);
    Stamp s;
    // Nothing new while it is gone.
    ASSERT_TRUE(stampOf(decodedShot(&s), &s));
    EXPECT_GT(ageMs(s), 1000);
    const int64_t replugged = nowMs();
    control("replug 0");
    EXPECT_TRUE(pictureCapturedAfter(replugged, kEventuallyMs)) << err() << logTail();
    quitCleanly();
}

TEST_F(Camera, ReplugOnAnotherNode_ThePictureComesBack) {
    start("[camera]\ncard = Desk Camera\n");
    control("unplug 0");
    pause(1200);
    const int64_t replugged = nowMs();
    control("replug 0 4 5");
    EXPECT_TRUE(pictureCapturedAfter(replugged, kEventuallyMs)) << err() << logTail();
    quitCleanly();
}

// The stream breaks down (EIO) while the camera stays: a restart brings the
// picture back.
TEST_F(Camera, QueueError_ThePictureComesBack) {
    start("[camera]\n");
    control("error 0");
    const int64_t broken = nowMs();
    EXPECT_TRUE(pictureCapturedAfter(broken, kEventuallyMs)) << err() << logTail();
    EXPECT_GE(countInLog("stream on"), 2) << logTail();  // it was restarted
    quitCleanly();
}

TEST_F(Camera, BusyFirstCamera_TheSecondIsUsed) {
    start(
        "[camera]\ncard = Busy Camera\nbusy = 1\n"
        "[camera]\ncard = Free Camera\n");
    Stamp s;
    ASSERT_TRUE(stampOf(decodedShot(&s), &s));
    EXPECT_EQ(s.camera, 1);
    quitCleanly();
}

TEST_F(Camera, UnreadableFirstCamera_TheSecondIsUsed) {
    start(
        "[camera]\ncard = Locked Camera\nopen_errno = EACCES\n"
        "[camera]\ncard = Open Camera\n");
    Stamp s;
    ASSERT_TRUE(stampOf(decodedShot(&s), &s));
    EXPECT_EQ(s.camera, 1);
    quitCleanly();
}

// Started with no camera (a white window, or the test card for want of
// one): a camera plugged in afterwards is shown, with one line. With
// --camera, only the camera named is taken, although another comes first
// and is looked at.
TEST_F(Camera, PluggedInAfterTheStart_IsTaken) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int plugFirst;  // a camera plugged in first, or -1
        int taken;      // the camera plugged in last, which is shown
    };
    const Case cases[] = {
        {"any camera", {}, -1, 0},
        {"in place of the test card", {"--test-card"}, -1, 0},
        {"by name", {"--camera", "Named Camera"}, 0, 1},
        {"by node", {"--camera", "/dev/video2"}, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start(
            "[camera]\ncard = Other Camera\nplugged = 0\n"
            "[camera]\ncard = Named Camera\nplugged = 0\n",
            false, c.args);
        Stamp s;
        EXPECT_FALSE(stampOf(shot(), &s)) << "a camera's picture without a camera";
        if (c.plugFirst >= 0) {
            control("replug " + std::to_string(c.plugFirst));
            // Looked at (listed) before the one named comes.
            const std::string node = "open /dev/video" + std::to_string(2 * c.plugFirst) + " ";
            for (int i = 0; i < kEventuallyMs / 20 && log().find(node) == std::string::npos; ++i)
                pause(20);
            ASSERT_NE(log().find(node), std::string::npos) << err() << logTail();
        }
        control("replug " + std::to_string(c.taken));
        ASSERT_TRUE(waitForStamp([](const Stamp&) { return true; }, kEventuallyMs, &s))
            << "no picture of the camera plugged in; stderr:\n"
            << err() << logTail();
        EXPECT_EQ(s.camera, c.taken);
        const std::string name = c.taken == 0 ? "Other Camera" : "Named Camera";
        const std::string said = err();
        EXPECT_NE(said.find("glyphcam: camera \"" + name + "\" connected: showing its picture\n"),
                  std::string::npos)
            << said;
        // One camera taken, once.
        EXPECT_EQ(said.find("connected: showing"), said.rfind("connected: showing")) << said;
        quitCleanly();
    }
}

class CameraBadFrames : public Camera, public ::testing::WithParamInterface<Source> {};

// Every third frame flagged as an error, every fifth empty, every seventh
// cut short: none of them is ever the frame on screen.
TEST_P(CameraBadFrames, NeverReachTheScreen) {
    start(std::string("[camera]\nerror_every = 3\nempty_every = 5\ntruncate_every = 7\n") +
          GetParam().formats);
    int decoded = 0;
    for (int i = 0; i < 60; ++i) {
        const Image img = shot();
        // A faulty frame shows all green: the red bar would have a green bar
        // beside it. (A shot taken while the window is being redrawn may not
        // decode; it can still never be green.)
        ASSERT_EQ(barRows(img, 1, 1, 1), 0) << "shot " << i;
        Stamp s;
        if (stampOf(img, &s)) {
            ++decoded;
            const uint32_t n = s.sequence + 1u;
            EXPECT_FALSE(n % 3 == 0 || n % 5 == 0 || n % 7 == 0) << "frame " << s.sequence;
        }
        pause(30);
    }
    EXPECT_GE(decoded, 55);
    EXPECT_GT(countInLog("stream on"), 0);
    quitCleanly();
}

INSTANTIATE_TEST_SUITE_P(Formats, CameraBadFrames,
                         ::testing::Values(Source{"yuyv", "format = YUYV 320x240\n"},
                                           Source{"mjpeg", "format = MJPEG 640x480\n"}),
                         [](const ::testing::TestParamInfo<Source>& i) {
                             return std::string(i.param.name);
                         });

// Colour levels that are right today: JPEG is full range, and a YUYV camera
// that says it sends full range is taken at its word.
class CameraLevels : public Camera, public ::testing::WithParamInterface<Source> {};

void expectGreyLevels(const Image& img) {
    // Dark grey 10 fills no row, light grey 240 eleven; shown without the
    // expansion of limited range they would fill one and ten.
    for (int col : {1, 2, 5, 6})
        for (int ch = 0; ch < 3; ++ch) {
            EXPECT_EQ(barRows(img, col, 9, ch), expectedRows(emucam::kDarkGrey))
                << col << "," << ch;
            EXPECT_EQ(barRows(img, col + 16, 9, ch), expectedRows(emucam::kLightGrey))
                << col + 16 << "," << ch;
        }
}

TEST_P(CameraLevels, BlackAndWhiteLevelsAreExact) {
    start(std::string("[camera]\n") + GetParam().formats);
    expectGreyLevels(shot());
    quitCleanly();
}

INSTANTIATE_TEST_SUITE_P(Sources, CameraLevels,
                         ::testing::Values(Source{"mjpeg", "format = MJPEG 320x240\n"},
                                           Source{"yuyv_full_range",
                                                  "format = YUYV 320x240\nyuyv_range = full\n"
                                                  "quantization = full\n"}),
                         [](const ::testing::TestParamInfo<Source>& i) {
                             return std::string(i.param.name);
                         });

// ---------------------------------------------------------------------------
// Group 2: faults with cameras that behave as uvcvideo does.

class FaultyCamera : public Camera {};

// Two cameras of one model, each with a metadata node: losing the one in
// use must not switch to the other; the lost one comes back when replugged.
TEST_F(FaultyCamera, TwoIdenticalCameras_NoSwitchToTheOtherOne) {
    start(
        "[camera]\ncard = Twin Camera\nbus_info = usb-0000:00:14.0-1\nnode = 0\nmeta_node = 1\n"
        "[camera]\ncard = Twin Camera\nbus_info = usb-0000:00:14.0-2\nnode = 2\nmeta_node = 3\n");
    Stamp s;
    ASSERT_TRUE(stampOf(decodedShot(&s), &s));
    ASSERT_EQ(s.camera, 0);
    control("unplug 0");
    bool switched = false;
    for (int i = 0; i < 30 && !switched; ++i) {
        switched = stampOf(shot(), &s) && s.camera != 0;
        pause(100);
    }
    EXPECT_FALSE(switched) << "the other camera is shown\n" << err();
    EXPECT_EQ(err().find("reconnected"), std::string::npos) << err();
    const int64_t replugged = nowMs();
    control("replug 0");
    EXPECT_TRUE(pictureCapturedAfter(replugged, kEventuallyMs, &s)) << err() << logTail();
    EXPECT_EQ(s.camera, 0);
    quitCleanly();
}

// A camera whose node outlives it (a loopback device, PipeWire's V4L2 layer
// when its source goes): the node stays and no event ever says the camera
// is back. It is tried again on the back-off from the moment it went, and
// its return is one line.
TEST_F(FaultyCamera, NodeOutlivesItsCamera_RetriedWithoutAnyEvent) {
    start("[camera]\ncard = Loop Camera\n");
    const int linesBefore = countLines(err());
    control("unplug 0 stay");
    pause(1500);
    Stamp s;
    ASSERT_TRUE(stampOf(decodedShot(&s), &s));
    EXPECT_GT(ageMs(s), 1000) << "pictures while the camera is gone";
    const int64_t back = nowMs();
    control("replug 0");
    EXPECT_TRUE(pictureCapturedAfter(back, kEventuallyMs)) << err() << logTail();
    pause(500);
    const std::string said = err();
    EXPECT_EQ(countLines(said) - linesBefore, 2) << said;
    EXPECT_NE(said.find("camera \"Loop Camera\" disconnected"), std::string::npos) << said;
    EXPECT_NE(said.find("camera \"Loop Camera\" reconnected"), std::string::npos) << said;
    quitCleanly();
}

// A stream that keeps running but stops delivering, as webcams do after a
// USB hiccup; a stream restart clears it (or, for some, only a reopen).
struct Stall {
    const char* name;
    const char* clears;
};
void PrintTo(const Stall& s, std::ostream* os) {
    *os << s.name;
}
class FaultyCameraStall : public FaultyCamera, public ::testing::WithParamInterface<Stall> {};

TEST_P(FaultyCameraStall, RecoversWithOneLine) {
    start(std::string("[camera]\nstall_clears = ") + GetParam().clears + "\n");
    const int linesBefore = countLines(err());
    control("stall 0");
    // Acknowledged: no frame is made from now until the stall is cleared.
    const int64_t stalled = nowMs();
    // Noticed after 2 s without frames, then restarted (or reopened).
    EXPECT_TRUE(pictureCapturedAfter(stalled, kEventuallyMs)) << "picture frozen\n"
                                                              << err() << logTail();
    pause(500);
    EXPECT_EQ(countLines(err()) - linesBefore, 1) << err();
    quitCleanly();
}

INSTANTIATE_TEST_SUITE_P(Clears, FaultyCameraStall,
                         ::testing::Values(Stall{"by_restart", "restart"},
                                           Stall{"by_reopen", "reopen"}),
                         [](const ::testing::TestParamInfo<Stall>& i) {
                             return std::string(i.param.name);
                         });

// A driver that blocks 4 s in S_FMT and STREAMON while glyphcam reconnects:
// the window keeps drawing (a key release shows while the driver still sits
// on the reconnect) and the thread that draws never waits on the driver.
TEST_F(FaultyCamera, SlowDriverDuringReconnect_WindowKeepsDrawing) {
    start("[camera]\n");
    control("set 0 slow = S_FMT:4000 STREAMON:4000");
    control("unplug 0");
    pause(300);
    const int streamOns = countInLog("stream on");
    control("replug 0");
    pause(1200);  // a reconnect is under way by now
    // Bars of the red column: full in normal mode, empty once inverted.
    ASSERT_GT(barRows(shot(), 1, 1, 0), 8);
    shell("xdotool key i");
    const int64_t pressed = nowMs();
    bool inverted = false;
    while (!inverted && nowMs() - pressed < kEventuallyMs) {
        inverted = barRows(shot(), 1, 1, 0) < 3;
        pause(20);
    }
    EXPECT_TRUE(inverted) << "the window did not redraw\n" << logTail();
    EXPECT_EQ(countInLog("stream on"), streamOns)
        << "the window redrew only once the driver had answered\n"
        << logTail();
    shell("xdotool key i");
    // Back once the driver has answered (3 s and 3 s).
    EXPECT_TRUE(pictureCapturedAfter(pressed, kEventuallyMs)) << err() << logTail();
    quitCleanly();
    const std::string report = readFile(dir_ + "/report");
    long longest = -1;
    const size_t p = report.find("main_thread_longest_driver_call_ms ");
    if (p != std::string::npos)
        longest = std::atol(report.c_str() + p + 35);
    EXPECT_GE(longest, 0) << report;
    // Far below the driver's 4 s: however loaded the machine, a call that
    // does not block returns within this.
    EXPECT_LT(longest, 1000) << report;
}

// Escape while the worker is inside a reconnect whose every driver call
// blocks (a driver far slower than uvcvideo's 5 s control time-out, so that
// it outlasts any exit however slow the machine): glyphcam goes at once, not
// after the driver, and says nothing more about the camera. The descriptors it
// leaves are the kernel's to release at exit. How fast it goes is measured
// in bench/; here it must only be clearly sooner than one driver call.
TEST_F(FaultyCamera, EscapeDuringSlowReconnect_QuitsWithoutWaitingForTheDriver) {
    start("[camera]\n");
    control("unplug 0");
    // Gone, and said so; then slow from its first call back.
    for (const int64_t end = nowMs() + kEventuallyMs;
         err().find("disconnected") == std::string::npos && nowMs() < end;)
        pause(20);
    ASSERT_NE(err().find("disconnected"), std::string::npos) << err() << logTail();
    control("set 0 slow = *:90000");
    const int held = countInLog("slow call ");
    control("replug 0");
    for (const int64_t end = nowMs() + kEventuallyMs;
         countInLog("slow call ") == held && nowMs() < end;)
        pause(20);
    ASSERT_GT(countInLog("slow call "), held) << "the camera was never looked at again\n"
                                              << logTail();
    const std::string said = err();
    const int64_t pressed = nowMs();
    shell("xdotool key Escape");
    const int64_t sent = nowMs();
    const ChildResult r = process_->wait(kExitMs);
    const int64_t took = nowMs() - sent;
    ASSERT_TRUE(r.exited) << r.err;
    // How fast is for bench/; here, only that the driver's call (90 s, of
    // which 1 s had passed) was not waited for, however busy the machine.
    std::cout << "exit " << took << " ms after Escape (xdotool took " << sent - pressed << " ms)\n";
    EXPECT_LT(took, kExitMs) << "waited for the driver\n" << logTail();
    EXPECT_EQ(r.err.substr(0, said.size()), said);
    const std::string after = r.err.substr(std::min(said.size(), r.err.size()));
    EXPECT_EQ(after.find("camera"), std::string::npos) << after;
    process_.reset();
}

// The same for a camera plugged in after the start whose driver hangs while
// glyphcam opens it: the thread that opens it is not waited for.
TEST_F(FaultyCamera, EscapeWhileALateCameraHangs_QuitsWithoutWaitingForTheDriver) {
    start("[camera]\nplugged = 0\n", false);
    control("set 0 slow = S_FMT:90000");
    control("replug 0");
    // Listed, opened, and inside the format's slow call by now.
    auto opens = [this] { return countInLog("open /dev/video0 "); };
    for (int i = 0; i < kEventuallyMs / 20 && opens() < 2; ++i) pause(20);
    ASSERT_GE(opens(), 2) << err() << logTail();
    pause(1000);
    const int64_t sent = nowMs();
    shell("xdotool key Escape");
    const ChildResult r = process_->wait(kExitMs);
    ASSERT_TRUE(r.exited) << "waited for the driver\n" << r.err << logTail();
    std::cout << "exit " << nowMs() - sent << " ms after Escape\n";
    EXPECT_EQ(r.err.find("connected: showing"), std::string::npos) << r.err;
    process_.reset();
}

// A camera that keeps failing when glyphcam reconnects: attempts back off
// (1, 2, 4 s ...) and standard error gets a line when giving up, not a pair
// of lines a second.
struct Refusal {
    const char* name;
    const char* fail;
    const char* call;
};
void PrintTo(const Refusal& r, std::ostream* os) {
    *os << r.name;
}
class FaultyCameraRefusal : public FaultyCamera, public ::testing::WithParamInterface<Refusal> {};

TEST_P(FaultyCameraRefusal, RepeatedReconnectFailuresBackOffQuietly) {
    start("[camera]\n");
    control(std::string("set 0 fail = ") + GetParam().fail);
    const int linesBefore = countLines(err());
    control("unplug 0");
    pause(200);
    control("replug 0");
    pause(8000);
    const int lines = countLines(err()) - linesBefore;
    const int attempts = countInLog(std::string(GetParam().call) + " fails");
    // Attempts at about 1, 3 and 7 s (give or take one); one line for the
    // loss and at most one for giving up.
    EXPECT_GE(attempts, 2) << logTail();
    EXPECT_LE(attempts, 4) << logTail();
    EXPECT_LE(lines, 3) << err();
    quitCleanly();
}

INSTANTIATE_TEST_SUITE_P(Calls, FaultyCameraRefusal,
                         ::testing::Values(Refusal{"no_bandwidth", "STREAMON:ENOSPC", "STREAMON"},
                                           Refusal{"busy", "S_FMT:EBUSY", "S_FMT"}),
                         [](const ::testing::TestParamInfo<Refusal>& i) {
                             return std::string(i.param.name);
                         });

// YUYV from webcams is limited range (V4L2's default quantization for YUV):
// black must come out black and white white.
class FaultyCameraRange : public FaultyCamera, public ::testing::WithParamInterface<Source> {};

TEST_P(FaultyCameraRange, BlackAndWhiteLevelsAreExact) {
    start(std::string("[camera]\n") + GetParam().formats);
    expectGreyLevels(shot());
    quitCleanly();
}

INSTANTIATE_TEST_SUITE_P(
    Sources, FaultyCameraRange,
    ::testing::Values(Source{"default_quantization", "format = YUYV 320x240\n"},
                      Source{"says_limited", "format = YUYV 320x240\nquantization = limited\n"}),
    [](const ::testing::TestParamInfo<Source>& i) { return std::string(i.param.name); });

}  // namespace
