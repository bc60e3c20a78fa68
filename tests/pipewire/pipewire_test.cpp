// The PipeWire backend against a private PipeWire session and synthetic
// cameras of our own (pw_camera): the picture read back from the source at
// the 64x48 grid the program shows, cameras that come and go, twins, size
// ranges, and no daemon at all.
//
// Asserted: what holds at any speed (order, freshness against the camera's
// sequence numbers, eventual recovery within generous limits). How fast
// lives in bench/.
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <sstream>

#include "glyphcam/capture/ofVideoGrabber.h"
#include "pipewire/camera_fixture.h"
#include "pipewire/said_lines.h"
#include "platform/capture/camera_list.h"
#include "platform/desktop/program_name.h"
#include "testing/seams.h"

namespace {

using namespace pwtest;

struct Case {
    const char* name;
    const char* format;
    const char* size;
    int openW, openH;  // the source's destination
    int wantW, wantH;  // the size the camera is asked for
};

class PipeWirePicture : public PipeWireCamera, public ::testing::WithParamInterface<Case> {};

TEST_P(PipeWirePicture, ColoursAreRightAndThePictureIsLive) {
    const Case& c = GetParam();
    services_->addCamera("test.cam", "Test Camera", c.format, c.size, 3);
    open("test.cam", c.openW, c.openH);
    if (c.openW != kW) {
        // Only the size choice is checked at this destination.
        Stamp s;
        std::vector<uint8_t> argb(static_cast<size_t>(c.openW) * c.openH * 4);
        const int64_t end = nowMs() + kEventuallyMs;
        while (!source_->idle(argb.data(), c.openW, c.openH) && nowMs() < end)
            testsupport::pause(5);
        EXPECT_EQ(static_cast<int>(source_->format().width), c.wantW);
        EXPECT_EQ(static_cast<int>(source_->format().height), c.wantH);
        return;
    }
    Picture pic;
    Stamp first;
    ASSERT_TRUE(waitForStamp([](const Stamp&) { return true; }, &first, &pic)) << services_->logs();
    EXPECT_EQ(first.camera, 3);
    expectBars(pic);
    EXPECT_EQ(static_cast<int>(source_->format().width), c.wantW);
    // Live and in order: later pictures carry later sequence numbers.
    uint16_t last = first.sequence;
    Stamp s;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(waitForStamp([&](const Stamp& x) { return x.sequence != last; }, &s));
        EXPECT_TRUE(atOrAfter(s.sequence, last)) << s.sequence << " after " << last;
        last = s.sequence;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, PipeWirePicture,
    ::testing::Values(Case{"yuy2", "YUY2", "640x480", kW, kH, 640, 480},
                      Case{"mjpg", "MJPG", "320x240", kW, kH, 320, 240},
                      Case{"rgb", "RGB", "160x120", kW, kH, 160, 120},
                      Case{"range_at_grid", "YUY2", "range", kW, kH, kW, kH},
                      Case{"range_at_vga", "YUY2", "range", 640, 480, 640, 480}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST_F(PipeWireCamera, UnpluggedAndReplugged_ThePictureComesBackFromTheSameNode) {
    const int cam = services_->addCamera("desk.cam", "Desk Camera", "YUY2", "640x480", 5);
    open("desk.cam");
    Stamp s;
    ASSERT_TRUE(waitForStamp([](const Stamp&) { return true; }, &s)) << services_->logs();
    PwNode before;
    ASSERT_TRUE(waitForNode("desk.cam", &before));
    gSaid.clear();
    platform::setReportSinkForTesting(collectSaid);
    ASSERT_TRUE(services_->command(cam, "unplug"));
    testsupport::pause(500);
    ASSERT_TRUE(services_->command(cam, "replug"));
    PwNode after;
    // The same name on a new node (a new serial).
    ASSERT_TRUE(waitForNode("desk.cam", &after, before.serial));
    // A picture made after the replug shows.
    const uint16_t replugged = static_cast<uint16_t>(nowMs());
    ASSERT_TRUE(waitForStamp([&](const Stamp& x) { return atOrAfter(x.timeMs, replugged); }, &s))
        << services_->logs();
    EXPECT_EQ(s.camera, 5);
    platform::setReportSinkForTesting(nullptr);
    // One line as it goes and one as it comes back, worded as for any camera
    // (and a stall's, on a machine slow enough to make the new stream's first
    // picture late).
    const std::string camera =
        std::string(platform::programName()) + ": camera \"Camera desk.cam\" ";
    EXPECT_EQ(withoutStalls(said()), (std::vector<std::string>{
                                         camera + "disconnected; waiting for it to come back",
                                         camera + "reconnected",
                                     }));
}

TEST_F(PipeWireCamera, TwinsWithOneDescriptionAreNeverSwapped) {
    const int a = services_->addCamera("usb-1.cam", "Twin Camera", "YUY2", "320x240", 1);
    services_->addCamera("usb-2.cam", "Twin Camera", "YUY2", "320x240", 2);
    ASSERT_TRUE(waitForNode("usb-2.cam"));
    open("usb-1.cam");
    Stamp s;
    ASSERT_TRUE(waitForStamp([](const Stamp&) { return true; }, &s)) << services_->logs();
    EXPECT_EQ(s.camera, 1);
    // Gone: the twin is never taken instead, and the picture comes back from
    // the same camera.
    ASSERT_TRUE(services_->command(a, "unplug"));
    testsupport::pause(500);
    ASSERT_TRUE(services_->command(a, "replug"));
    const uint16_t replugged = static_cast<uint16_t>(nowMs());
    ASSERT_TRUE(waitForStamp([&](const Stamp& x) { return atOrAfter(x.timeMs, replugged); }, &s));
    EXPECT_EQ(s.camera, 1);
}

// The session the capture core's lists and grabbers use.
std::shared_ptr<PwSession> gSession;
std::shared_ptr<PwSession> testSession() {
    return gSession;
}

// The program's list of cameras, each as its key and name.
std::vector<std::string> listedCameras() {
    platform::capture::CameraChoice choice;
    choice.route = "pipewire";
    std::vector<std::string> out;
    for (const platform::capture::CameraProbe& p : platform::capture::listCameras(choice).cameras)
        out.push_back(p.key() + " " + p.name);
    return out;
}

// Twins keep their names when the first is unplugged and comes back, though
// the daemon then announces it after the other: "X #2" is still the same
// camera, in the program's list and for a grabber opened on it.
TEST_F(PipeWireCamera, TwinsKeepTheirNamesAcrossAnUnplug) {
    const int first = services_->addCamera("usb-1.cam", "Twin Camera", "YUY2", "320x240", 1);
    ASSERT_TRUE(waitForNode("usb-1.cam")) << services_->logs();
    services_->addCamera("usb-2.cam", "Twin Camera", "YUY2", "320x240", 2);
    ASSERT_TRUE(waitForNode("usb-2.cam")) << services_->logs();
    const char* config = getenv("XDG_CONFIG_HOME");
    const std::string oldConfig = config ? config : "";
    setenv("XDG_CONFIG_HOME", (services_->dir() + "/config").c_str(), 1);
    gSession = session_;
    platform::capture::setPipewireSessionForTesting(testSession);
    const std::vector<std::string> names{"usb-1.cam Twin Camera", "usb-2.cam Twin Camera #2"};
    EXPECT_EQ(listedCameras(), names);

    platform::capture::CameraChoice choice;
    choice.route = "pipewire";
    choice.only = true;
    choice.key = "usb-2.cam";
    auto grabber = std::make_unique<ofVideoGrabber>();
    grabber->setUseTexture(false);
    grabber->setCameraChoice(choice);
    grabber->initGrabber(kW, kH);
    EXPECT_EQ(grabber->deviceName, "Twin Camera #2");
    // The camera number of the grabber's first picture made at or after `since`.
    auto cameraSince = [&](uint16_t since) {
        const int64_t end = nowMs() + kEventuallyMs;
        do {
            grabber->grabFrame();
            const unsigned char* px = grabber->getPixels();
            Stamp s;
            if (grabber->isFrameNew() &&
                emucam::readStamp(
                    [px](int col, int row, int ch) { return px[(row * kW + col) * 3 + ch]; }, &s) &&
                atOrAfter(s.timeMs, since))
                return static_cast<int>(s.camera);
            testsupport::pause(5);
        } while (nowMs() < end);
        return -1;
    };
    EXPECT_EQ(cameraSince(static_cast<uint16_t>(nowMs())), 2) << services_->logs();

    PwNode before;
    ASSERT_TRUE(waitForNode("usb-1.cam", &before));
    ASSERT_TRUE(services_->command(first, "unplug"));
    testsupport::pause(500);
    ASSERT_TRUE(services_->command(first, "replug"));
    ASSERT_TRUE(waitForNode("usb-1.cam", nullptr, before.serial)) << services_->logs();
    EXPECT_EQ(listedCameras(), names);
    EXPECT_EQ(cameraSince(static_cast<uint16_t>(nowMs())), 2) << services_->logs();

    grabber.reset();
    platform::capture::setPipewireSessionForTesting(nullptr);
    gSession.reset();
    if (config)
        setenv("XDG_CONFIG_HOME", oldConfig.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
}

// Two identical cameras describe themselves alike: the program lists them
// apart, as it does twin Video4Linux cameras, in the order they came.
TEST_F(PipeWireCamera, TwinsWithOneDescriptionAreListedApart) {
    services_->addCamera("usb-1.cam", "Twin Camera", "YUY2", "320x240", 1);
    ASSERT_TRUE(waitForNode("usb-1.cam")) << services_->logs();
    services_->addCamera("usb-2.cam", "Twin Camera", "YUY2", "320x240", 2);
    ASSERT_TRUE(waitForNode("usb-2.cam")) << services_->logs();
    std::vector<std::string> env = services_->env();
    env.push_back("GLYPHCAM_CAPTURE=pipewire");
    testsupport::Process p({GLYPHCAM_BINARY, "--list-cameras"}, env);
    EXPECT_TRUE(p.wait(kEventuallyMs).exited);
    // Each camera's line: its node, its name in quotes, its route.
    std::vector<std::string> listed;
    std::istringstream out(p.out());
    for (std::string line; std::getline(out, line);) {
        const size_t open = line.find('"'), close = line.rfind('"');
        if (line.rfind("usb-", 0) == 0 && open < close && line.find("PipeWire", close) != line.npos)
            listed.push_back(line.substr(0, line.find(' ')) + " " +
                             line.substr(open, close - open + 1));
    }
    EXPECT_EQ(listed, (std::vector<std::string>{"usb-1.cam \"Twin Camera\"",
                                                "usb-2.cam \"Twin Camera #2\""}))
        << p.out() << p.err();
}

TEST_F(PipeWireCamera, AStalledCameraIsRestartedAndComesBack) {
    const int cam = services_->addCamera("slow.cam", "Slow Camera", "YUY2", "320x240", 7);
    open("slow.cam");
    Stamp s;
    ASSERT_TRUE(waitForStamp([](const Stamp&) { return true; }, &s)) << services_->logs();
    ASSERT_TRUE(services_->command(cam, "stall"));
    testsupport::pause(3000);
    ASSERT_TRUE(services_->command(cam, "resume"));
    const uint16_t resumed = static_cast<uint16_t>(nowMs());
    ASSERT_TRUE(waitForStamp([&](const Stamp& x) { return atOrAfter(x.timeMs, resumed); }, &s))
        << services_->logs();
}

// The daemon restarted (an update, a crash): the camera is given back once it
// is announced again, without the program doing anything.
TEST_F(PipeWireCamera, DaemonRestarted_ThePictureComesBack) {
    services_->addCamera("desk.cam", "Desk Camera", "YUY2", "320x240", 3);
    open("desk.cam");
    Stamp s;
    ASSERT_TRUE(waitForStamp([](const Stamp&) { return true; }, &s)) << services_->logs();
    ASSERT_TRUE(services_->restartDaemon()) << services_->logs();
    services_->addCamera("desk.cam", "Desk Camera", "YUY2", "320x240", 3);
    const uint16_t restarted = static_cast<uint16_t>(nowMs());
    ASSERT_TRUE(waitForStamp([&](const Stamp& x) { return atOrAfter(x.timeMs, restarted); }, &s))
        << services_->logs();
    EXPECT_EQ(s.camera, 3);
}

// The program's own listing, from the real binary on the private daemon.
TEST_F(PipeWireCamera, ListCamerasShowsAPipeWireOnlyCameraWithItsRoute) {
    services_->addCamera("virtual.cam", "Virtual Camera", "YUY2", "320x240", 4);
    ASSERT_TRUE(waitForNode("virtual.cam"));
    struct Route {
        const char* capture;
        bool listed;
    };
    for (const Route& r : {Route{"", true}, Route{"pipewire", true}, Route{"v4l2", false}}) {
        std::vector<std::string> env = services_->env();
        env.push_back(std::string("GLYPHCAM_CAPTURE=") + r.capture);
        testsupport::Process p({GLYPHCAM_BINARY, "--list-cameras"}, env);
        const testsupport::ChildResult done = p.wait(kEventuallyMs);
        EXPECT_TRUE(done.exited) << r.capture;
        const bool listed =
            p.out().find("virtual.cam  \"Virtual Camera\"  PipeWire") != std::string::npos &&
            p.out().find("PipeWire  available\n") != std::string::npos;
        EXPECT_EQ(listed, r.listed) << r.capture << ":\n" << p.out() << p.err();
    }
}

TEST(PipeWireAbsent, NoDaemon_NothingListedAndOpenFails) {
    pwtest::Services empty(false);
    auto session = std::make_shared<PwSession>();
    EXPECT_TRUE(session->nodes(kEventuallyMs).empty());
    EXPECT_EQ(session->state(), PwSession::State::Unavailable);
    EXPECT_NE(session->failure(), "");
    PipewireSource source(session, "any", "Any Camera");
    EXPECT_FALSE(source.open(kW, kH));
}

// libpipewire present but neither its configuration nor a daemon reachable
// (Debian's library installed without the packages that bring them): the
// library's complaints about the missing client.conf, printed when a context
// is made, must not reach the user, who never asked for PipeWire. Asked to
// be verbose, the program says once why PipeWire was not used.
TEST(PipeWireAbsent, NoDaemonNoConfiguration_NothingSaidAboutPipeWire) {
    pwtest::Services empty(false);
    struct Run {
        const char* verbose;
        int pipewireLines;  // lines of standard error that mention PipeWire
    };
    for (const Run& r : {Run{"0", 0}, Run{"1", 1}}) {
        std::vector<std::string> env = empty.env();
        env.push_back("PIPEWIRE_CONFIG_DIR=" + empty.dir() + "/config");
        env.push_back(std::string("GLYPHCAM_VERBOSE=") + r.verbose);
        testsupport::Process p({GLYPHCAM_BINARY, "--list-cameras"}, env);
        const testsupport::ChildResult done = p.wait(kEventuallyMs);
        EXPECT_TRUE(done.exited) << p.err();
        int lines = 0;
        std::istringstream err(p.err());
        for (std::string line; std::getline(err, line);) {
            std::string lower = line;
            for (char& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            EXPECT_EQ(lower.find("client.conf"), std::string::npos) << line;
            EXPECT_EQ(lower.find("pw."), std::string::npos) << line;
            lines += lower.find("pipewire") != std::string::npos;
        }
        EXPECT_EQ(lines, r.pipewireLines) << "GLYPHCAM_VERBOSE=" << r.verbose << ":\n" << p.err();
    }
}

}  // namespace
