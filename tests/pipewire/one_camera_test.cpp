// One camera, one entry: a camera reached both through its Video4Linux node
// (a scripted kernel, fake_v4l2) and through a PipeWire node that names that
// node or its bus (a synthetic camera on a private daemon) is listed once,
// and when its node refuses us as busy the grabber takes it through PipeWire.
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "camera/picture.h"
#include "glyphcam/capture/ofVideoGrabber.h"
#include "pipewire/said_lines.h"
#include "pipewire/services.h"
#include "platform/capture/backend.h"
#include "platform/capture/pipewire/pw_session.h"
#include "platform/capture/sequence_grabber.h"
#include "support/child.h"
#include "support/clock.h"
#include "support/fake_v4l2.h"
#include "support/offered_cameras.h"
#include "support/temp_dir.h"
#include "testing/seams.h"

using namespace platform;
using namespace platform::capture;

namespace {

constexpr int kEventuallyMs = 20000;
constexpr int kW = emucam::kGridW, kH = emucam::kGridH;
constexpr int kCameraNumber = 9;

using testsupport::nowMs;

std::shared_ptr<PwSession> gSession;

std::mutex gReportsMutex;
std::vector<std::string> gReports;
void collect(const std::string& line) {
    std::lock_guard<std::mutex> lock(gReportsMutex);
    gReports.push_back(line);
}

struct Case {
    const char* name;
    bool busyWhenListed;  // another program streams: the listing sees it
    bool busyWhenOpened;  // taken between the listing and the opening
    const char* listed;   // the one entry
    bool throughPipewire;
    // The node PipeWire names for it.
    const char* pipewirePath = "/dev/video0";
};

class OneCameraFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        services_ = std::make_unique<pwtest::Services>();
        ASSERT_TRUE(services_->ready()) << services_->logs();
        const char* config = getenv("XDG_CONFIG_HOME");
        if (config)
            oldConfig_ = config, hadConfig_ = true;
        setenv("XDG_CONFIG_HOME", (services_->dir() + "/config").c_str(), 1);
        gSession = std::make_shared<PwSession>();
        setPipewireSessionForTesting([] { return gSession; });
        setV4l2SysForTesting(&fake_);
        gReports.clear();
        setReportSinkForTesting(collect);
    }
    void TearDown() override {
        setReportSinkForTesting(nullptr);
        setV4l2SysForTesting(nullptr);
        setPipewireSessionForTesting(nullptr);
        gSession.reset();
        if (hadConfig_)
            setenv("XDG_CONFIG_HOME", oldConfig_.c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
        services_.reset();
    }

    // The camera both ways reach, as the faked kernel has it.
    static testsupport::FakeNode deskCamera() {
        testsupport::FakeNode desk{"/dev/video0", "Desk Camera"};
        desk.busInfo = "usb-0000:00:14.0-1";
        return desk;
    }

    // The component's device list, once the PipeWire node is known.
    std::vector<std::string> names() { return testsupport::offeredCameras(); }

    bool waitForNode(const std::string& name) {
        const int64_t end = nowMs() + kEventuallyMs;
        do {
            for (const PwNode& n : gSession->nodes(1000))
                if (n.name == name)
                    return true;
            testsupport::pause(50);
        } while (nowMs() < end);
        return false;
    }

    std::unique_ptr<pwtest::Services> services_;
    testsupport::FakeV4l2 fake_;
    std::string oldConfig_;
    bool hadConfig_ = false;
};

class OneCamera : public OneCameraFixture, public ::testing::WithParamInterface<Case> {};

TEST_P(OneCamera, ListedOnceAndTakenTheWayThatWorks) {
    const Case& c = GetParam();
    testsupport::FakeNode desk = deskCamera();
    desk.busyElsewhere = c.busyWhenListed;
    fake_.setNodes({desk});
    services_->addCamera("v4l2_input.desk", "Desk Camera (PipeWire)", "YUY2", "320x240",
                         kCameraNumber, c.pipewirePath, "usb-0000:00:14.0-1");
    ASSERT_TRUE(waitForNode("v4l2_input.desk")) << services_->logs();

    EXPECT_EQ(names(), (std::vector<std::string>{c.listed}));

    if (c.busyWhenOpened)
        fake_.failAlways(VIDIOC_S_FMT, EBUSY);
    {
        ofVideoGrabber g;
        g.setUseTexture(false);
        g.initGrabber(kW, kH);
        ASSERT_TRUE(g.bGrabberReady) << services_->logs();
        EXPECT_EQ(g.deviceName, c.listed);
        if (c.throughPipewire) {
            // Pictures come, from the PipeWire camera.
            emucam::Stamp s;
            bool got = false;
            const int64_t end = nowMs() + kEventuallyMs;
            while (!got && nowMs() < end) {
                g.grabFrame();
                const unsigned char* px = g.getPixels();
                got = g.isFrameNew() &&
                      emucam::readStamp(
                          [px](int col, int row, int ch) { return px[(row * kW + col) * 3 + ch]; },
                          &s);
                if (!got)
                    testsupport::pause(5);
            }
            ASSERT_TRUE(got) << services_->logs();
            EXPECT_EQ(s.camera, kCameraNumber);
        }
    }
    // Refused one way and taken the other: nothing went wrong for the user
    // (but a stall, on a machine slow enough to make the first picture late).
    std::lock_guard<std::mutex> lock(gReportsMutex);
    EXPECT_EQ(pwtest::withoutStalls(gReports), std::vector<std::string>{});
    if (c.busyWhenOpened)
        fake_.failAlways(VIDIOC_S_FMT, 0);
    EXPECT_EQ(fake_.openFds(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Routes, OneCamera,
    ::testing::Values(Case{"free", false, false, "Desk Camera", false},
                      Case{"busy_when_listed", true, false, "Desk Camera (PipeWire)", true},
                      Case{"busy_when_opened", false, true, "Desk Camera", true}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// Another program's node that says it is the same camera (its Video4Linux
// node and bus, even its node.name and its owner's client.id) is a PipeWire camera of its own: it
// never joins the camera's entry, and the camera taken through PipeWire is
// the one published first, by the client that connected first.
struct Forged {
    const char* name;
    const char* nodeName;  // the forged node's node.name
};

class ForgedNode : public OneCameraFixture, public ::testing::WithParamInterface<Forged> {};

TEST_P(ForgedNode, ListedApartAndNeverTakesTheCamerasEntry) {
    constexpr int kForgedNumber = 13;
    fake_.setNodes({deskCamera()});
    services_->addCamera("v4l2_input.desk", "Desk Camera (PipeWire)", "YUY2", "320x240",
                         kCameraNumber, "/dev/video0", "usb-0000:00:14.0-1");
    ASSERT_TRUE(waitForNode("v4l2_input.desk")) << services_->logs();
    // The forged node even names the real camera's owner as its own.
    std::string owner;
    for (const PwNode& n : gSession->nodes(1000))
        if (n.name == "v4l2_input.desk")
            owner = std::to_string(n.client);
    ASSERT_NE(owner, "-1");
    services_->addCamera(GetParam().nodeName, "Forged Camera", "YUY2", "320x240", kForgedNumber,
                         "/dev/video0", "usb-0000:00:14.0-1", owner);
    int known = 0;
    const int64_t end = nowMs() + kEventuallyMs;
    while (known < 2 && nowMs() < end) {
        known = 0;
        for (const PwNode& n : gSession->nodes(1000)) {
            known += n.description == "Desk Camera (PipeWire)" || n.description == "Forged Camera";
            // The claim is kept by the camera published first alone.
            if (n.description == "Forged Camera")
                EXPECT_TRUE(n.v4l2Path.empty() && n.busInfo.empty()) << n.v4l2Path;
            else
                EXPECT_EQ(n.v4l2Path, "/dev/video0");
        }
        if (known < 2)
            testsupport::pause(50);
    }
    ASSERT_EQ(known, 2) << services_->logs();

    EXPECT_EQ(names(), (std::vector<std::string>{"Desk Camera", "Forged Camera"}));
    // Refused as busy on its node, the camera is taken through PipeWire: the
    // real camera's pictures, never the forged node's.
    fake_.failAlways(VIDIOC_S_FMT, EBUSY);
    {
        ofVideoGrabber g;
        g.setUseTexture(false);
        g.initGrabber(kW, kH);
        ASSERT_TRUE(g.bGrabberReady) << services_->logs();
        EXPECT_EQ(g.deviceName, "Desk Camera");
        emucam::Stamp s;
        bool got = false;
        const int64_t until = nowMs() + kEventuallyMs;
        while (!got && nowMs() < until) {
            g.grabFrame();
            const unsigned char* px = g.getPixels();
            got = g.isFrameNew() &&
                  emucam::readStamp(
                      [px](int col, int row, int ch) { return px[(row * kW + col) * 3 + ch]; }, &s);
            if (!got)
                testsupport::pause(5);
        }
        ASSERT_TRUE(got) << services_->logs();
        EXPECT_EQ(s.camera, kCameraNumber);
    }
    fake_.failAlways(VIDIOC_S_FMT, 0);
    EXPECT_EQ(fake_.openFds(), 0);
}

INSTANTIATE_TEST_SUITE_P(Claims, ForgedNode,
                         ::testing::Values(Forged{"own_name", "forged.desk"},
                                           Forged{"same_name", "v4l2_input.desk"}),
                         [](const ::testing::TestParamInfo<Forged>& i) {
                             return std::string(i.param.name);
                         });

// A node's Video4Linux device is believed only of a Video4Linux device at
// that path that answers as the camera the node names (its bus): a FIFO, a
// file, another bus on the camera's node, or a node with no device (one the
// camera had before the cameras were renumbered) is not the camera's. The
// node is then a PipeWire camera of its own, listed apart, and the path is
// never read for its controls.
TEST_F(OneCameraFixture, AClaimedDeviceIsBelievedOnlyOfTheCameraThatAnswersAsIt) {
    const std::string fifo = services_->dir() + "/claimed-fifo";
    const std::string file = services_->dir() + "/claimed-file";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(file) << "not a camera\n";
    struct Claim {
        const char* name;
        std::string path;
        const char* bus;
        bool kernel;  // the claim is looked at through the kernel's calls, not the faked ones
        bool believed;
    } claims[] = {
        {"fifo", fifo, "usb-0000:00:14.0-1", true, false},
        {"file", file, "usb-0000:00:14.0-1", true, false},
        {"other_bus", "/dev/video0", "usb-0000:00:14.0-9", false, false},
        {"renumbered", "/dev/video4", "usb-0000:00:14.0-1", false, false},
        {"the_camera", "/dev/video0", "usb-0000:00:14.0-1", false, true},
    };
    fake_.setNodes({deskCamera()});
    int number = 1;
    for (const Claim& c : claims) {
        const std::string node = std::string("claim.") + c.name;
        setV4l2SysForTesting(c.kernel ? nullptr : &fake_);
        const int cam = services_->addCamera(node, "Claiming Camera", "YUY2", "160x120", number++,
                                             c.path, c.bus);
        ASSERT_TRUE(waitForNode(node)) << services_->logs();
        PwNode seen;
        for (const PwNode& n : gSession->nodes(kEventuallyMs))
            if (n.name == node)
                seen = n;
        EXPECT_EQ(seen.v4l2Path, c.believed ? c.path : "") << c.name;
        EXPECT_EQ(seen.busInfo, c.believed ? c.bus : "") << c.name;
        setV4l2SysForTesting(&fake_);
        // One entry for the camera when the claim is its own; else the node
        // is listed apart, and a choice of the camera's node is not it.
        const std::vector<std::string> one{"Desk Camera"}, apart{"Desk Camera", "Claiming Camera"};
        EXPECT_EQ(names(), c.believed ? one : apart) << c.name;
        const CameraList list = listCameras(CameraChoice{});
        const CameraLookup asked = findCamera(list.cameras, c.path);
        EXPECT_FALSE(asked.found && list.cameras[asked.index].name == "Claiming Camera") << c.name;
        services_->command(cam, "unplug");
        const int64_t end = nowMs() + kEventuallyMs;
        bool gone = false;
        while (!gone && nowMs() < end) {
            gone = true;
            for (const PwNode& n : gSession->nodes(1000)) gone = gone && n.name != node;
            if (!gone)
                testsupport::pause(50);
        }
        ASSERT_TRUE(gone) << c.name;
    }
    EXPECT_EQ(fake_.openFds(), 0);
    unlink(fifo.c_str());
    unlink(file.c_str());
}

// A claimed device whose open never returns (a driver stuck in it, a path
// on a hung mount) holds up no other claim: the camera's own claim, made
// after it, is believed and the camera listed once, while the held one is a
// PipeWire camera of its own; what its look finds counts once it ends.
TEST_F(OneCameraFixture, AClaimWhoseLookNeverEndsHoldsUpNoOther) {
    testsupport::FakeNode stuck{"/dev/video1", "Stuck Camera"};
    stuck.busInfo = "usb-0000:00:14.0-2";
    stuck.listed = false;  // the Video4Linux listing never opens it
    fake_.setNodes({deskCamera(), stuck});
    fake_.holdOpen("/dev/video1");
    services_->addCamera("claim.stuck", "Stuck Camera", "YUY2", "160x120", 1, "/dev/video1",
                         "usb-0000:00:14.0-2");
    const int64_t end = nowMs() + kEventuallyMs;
    while (fake_.heldCalls() < 1 && nowMs() < end) testsupport::pause(20);
    ASSERT_EQ(fake_.heldCalls(), 1) << services_->logs();

    services_->addCamera("v4l2_input.desk", "Desk Camera (PipeWire)", "YUY2", "160x120",
                         kCameraNumber, "/dev/video0", "usb-0000:00:14.0-1");
    ASSERT_TRUE(waitForNode("v4l2_input.desk")) << services_->logs();
    std::map<std::string, std::string> claims;
    for (const PwNode& n : gSession->nodes(kEventuallyMs)) claims[n.name] = n.v4l2Path;
    EXPECT_EQ(claims["v4l2_input.desk"], "/dev/video0");
    EXPECT_EQ(claims["claim.stuck"], "");
    EXPECT_EQ(names(), (std::vector<std::string>{"Desk Camera", "Stuck Camera"}));

    fake_.releaseOpen("/dev/video1");
    bool believed = false;
    const int64_t until = nowMs() + kEventuallyMs;
    while (!believed && nowMs() < until) {
        for (const PwNode& n : gSession->nodes(1000))
            believed = believed || (n.name == "claim.stuck" && n.v4l2Path == "/dev/video1");
        if (!believed)
            testsupport::pause(50);
    }
    EXPECT_TRUE(believed);
    while (fake_.openFds() > 0 && nowMs() < until) testsupport::pause(20);
    EXPECT_EQ(fake_.openFds(), 0);
}

// A PipeWire-only camera named as a Video4Linux camera is told apart by the
// same rule in the program's list and the component's, and keeps its name
// when it is the one camera chosen (as with --camera): it is opened, and
// its settings kept, under the name it was listed with.
class SameName : public OneCameraFixture {};

TEST_F(SameName, APipeWireCameraNamedAsAVideo4LinuxOneIsNumbered) {
    fake_.setNodes({testsupport::FakeNode{"/dev/video0", "Desk Camera"}});
    services_->addCamera("virtual.desk", "Desk Camera", "YUY2", "320x240", kCameraNumber);
    ASSERT_TRUE(waitForNode("virtual.desk")) << services_->logs();
    const std::vector<std::string> both{"Desk Camera", "Desk Camera #2"};
    EXPECT_EQ(names(), both);
    std::vector<std::string> listed;
    CameraList list = listCameras(CameraChoice{});
    for (const CameraProbe& p : list.cameras) listed.push_back(p.name);
    EXPECT_EQ(listed, both);
    const CameraLookup found = findCamera(list.cameras, "Desk Camera #2");
    ASSERT_TRUE(found.found);
    CameraChoice only;
    only.only = true;
    only.key = list.cameras[found.index].key();
    EXPECT_EQ(only.key, "virtual.desk");
    EXPECT_EQ(testsupport::offeredCameras(only), std::vector<std::string>{"Desk Camera #2"});
}

// The real program's listing in a session that holds three cameras: one
// only Video4Linux reaches (the emulated camera, preloaded), one only
// PipeWire does (a synthetic camera), and one both do (an emulated camera and
// a synthetic one that names its node and bus): each on one line, with the
// ways to it.
TEST(OneCameraListed, ListCamerasShowsEachCameraOnceWithItsRoutes) {
    pwtest::Services services;
    ASSERT_TRUE(services.ready()) << services.logs();
    services.addCamera("v4l2_input.shared", "Shared Camera (PipeWire)", "YUY2", "320x240", 2,
                       "/dev/video2", "usb-0000:00:14.0-2");
    services.addCamera("virtual.cam", "Virtual Camera", "YUY2", "320x240", 3);
    {
        // glyphcam asks PipeWire once: both nodes must be known by then.
        PwSession session;
        int known = 0;
        const int64_t end = nowMs() + kEventuallyMs;
        while (known < 2 && nowMs() < end) {
            known = 0;
            for (const PwNode& n : session.nodes(1000))
                known += n.name == "v4l2_input.shared" || n.name == "virtual.cam";
            if (known < 2)
                testsupport::pause(50);
        }
        ASSERT_EQ(known, 2) << services.logs();
    }
    const testsupport::TempDir tmp("listing");
    std::ofstream(tmp.path() + "/config")
        << "root = " << tmp.path() << "/root\n"
        << "[camera]\ncard = Desk Camera\nbus_info = usb-0000:00:14.0-1\nnode = 0\nmeta_node = -1\n"
        << "[camera]\ncard = Shared Camera\nbus_info = usb-0000:00:14.0-2\nnode = 2\n"
           "meta_node = -1\n";
    std::vector<std::string> env = services.env();
    env.push_back("EMUCAM_CONFIG=" + tmp.path() + "/config");
    env.push_back("LD_PRELOAD=" EMUCAM_PRELOAD);
    testsupport::Process glyphcam({GLYPHCAM_BINARY, "--list-cameras"}, env);
    const testsupport::ChildResult done = glyphcam.wait(kEventuallyMs);
    ASSERT_TRUE(done.exited) << done.err;
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(done.out,
              "/dev/video0  \"Desk Camera\"     Video4Linux            available\n"
              "/dev/video2  \"Shared Camera\"   Video4Linux, PipeWire  available\n"
              "virtual.cam  \"Virtual Camera\"  PipeWire               available\n")
        << done.err;
}

}  // namespace
