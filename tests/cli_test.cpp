// The command line, and the camera probe under --list-cameras and --camera:
// every option and combination, every reason a camera cannot be used, and
// how a camera asked for is found.
#include "cli.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>

#include "camera_advice.h"
#include "options.h"
#include "platform/capture/backend.h"
#include "platform/capture/pipewire/pw_session.h"
#include "platform/capture/v4l2/camera_probe.h"
#include "support/child.h"
#include "support/fake_v4l2.h"
#include "support/offered_cameras.h"
#include "support/temp_dir.h"
#include "support/terminal_text.h"
#include "testing/seams.h"

using glyphcam::CommandLine;
using glyphcam::diagnose;
using glyphcam::parseCommandLine;
using namespace platform::capture;
using testsupport::FakeNode;
using testsupport::FakeV4l2;

namespace {

using Action = CommandLine::Action;

std::string firstLine(const CommandLine& c) {
    std::string text;
    switch (c.action) {
        case Action::Help:
            text = glyphcam::helpText();
            break;
        case Action::Version:
            text = glyphcam::versionText();
            break;
        case Action::UsageError:
            text = "glyphcam: " + c.error;
            break;
        default:
            return "";
    }
    return text.substr(0, text.find('\n'));
}

TEST(CommandLineTable, EachOptionAndCombination) {
    const std::string usage = "Usage: glyphcam [OPTION]...";
    const std::string version = "glyphcam " GLYPHCAM_VERSION;
    auto error = [](const std::string& what) {
        return "glyphcam: " + what + ". Try 'glyphcam --help'.";
    };
    struct Case {
        std::vector<std::string> args;
        int status;  // -1: runs, with a window
        std::string first;
        std::string camera = "";
        bool testCard = false;
        bool settings = false;
    };
    const Case cases[] = {
        {{}, -1, ""},
        {{"--help"}, 0, usage},
        {{"-h"}, 0, usage},
        {{"--he"}, 0, usage},  // a unique abbreviation
        {{"--version"}, 0, version},
        {{"-V"}, 0, version},
        {{"--list-cameras"}, 0, ""},
        {{"-l"}, 0, ""},
        {{"--list"}, 0, ""},
        {{"-l", "--test-card"}, 0, "", "", true},
        {{"--test-card"}, -1, "", "", true},
        {{"--test"}, -1, "", "", true},
        {{"--camera", "/dev/video2"}, -1, "", "/dev/video2"},
        {{"--camera=/dev/video2"}, -1, "", "/dev/video2"},
        {{"-c", "HD Webcam C270"}, -1, "", "HD Webcam C270"},
        {{"-c/dev/v4l/by-id/usb-x-video-index0"}, -1, "", "/dev/v4l/by-id/usb-x-video-index0"},
        {{"-c", "a", "-c", "b"}, -1, "", "b"},  // the last one counts
        {{"-c", "-l"}, -1, "", "-l"},           // a value may look like an option
        {{"--test-card", "-c", "Test Card"}, -1, "", "Test Card", true},
        {{"-lc", "x"}, 0, "", "x"},
        {{"-hV"}, 0, usage},
        {{"-Vh"}, 0, version},
        {{"--help", "--bogus"}, 0, usage},  // help ends the reading
        {{"stray", "--help"}, 0, usage},    // operands are checked after the options
        {{"--bogus", "--help"}, 2, error("unrecognized option '--bogus'")},
        {{"--bogus"}, 2, error("unrecognized option '--bogus'")},
        {{"-x"}, 2, error("invalid option -- 'x'")},
        {{"-lx"}, 2, error("invalid option -- 'x'")},
        {{"stray"}, 2, error("unexpected argument 'stray'")},
        {{"-"}, 2, error("unexpected argument '-'")},
        {{"--", "--help"}, 2, error("unexpected argument '--help'")},
        {{"--"}, -1, ""},
        {{"--camera"}, 2, error("option '--camera' requires an argument")},
        {{"-c"}, 2, error("option requires an argument -- 'c'")},
        {{"--camera="}, 2, error("option '--camera' requires a device, not an empty text")},
        {{"--help=yes"}, 2, error("option '--help' doesn't allow an argument")},
        {{"--list-cameras=1"}, 2, error("option '--list-cameras' doesn't allow an argument")},
        {{"--test-card", "extra"}, 2, error("unexpected argument 'extra'")},
        {{"--settings"}, -1, "", "", false, true},
        {{"--sett", "-c", "Desk Cam"}, -1, "", "Desk Cam", false, true},
        {{"--settings", "--test-card"}, -1, "", "", true, true},
        {{"--settings=yes"}, 2, error("option '--settings' doesn't allow an argument")},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += "[" + a + "]";
        const CommandLine r = parseCommandLine(c.args, nullptr, nullptr);
        EXPECT_EQ(r.exitStatus(), c.status) << joined;
        EXPECT_EQ(r.opensWindow(), c.status == -1) << joined;
        EXPECT_EQ(firstLine(r), c.first) << joined;
        if (c.status != 2) {
            EXPECT_EQ(r.camera, c.camera) << joined;
            EXPECT_EQ(r.testCard, c.testCard) << joined;
            EXPECT_EQ(r.settings, c.settings) << joined;
        }
    }
    EXPECT_EQ(parseCommandLine({"-l"}, nullptr, nullptr).action, Action::ListCameras);
}

TEST(CommandLineTable, NoArgumentReachesTheErrorLineRaw) {
    // Every command line of up to three of these words.
    std::string accents = "x";
    for (int i = 0; i < 700; ++i) accents += "\xc3\xa9";
    const std::vector<std::string> words = {
        "--\x1b]0;owned\x07",
        "-\x1b",
        "\x1b[2J",
        "\xc2\x9b"
        "2J",
        "-\x9b",
        "--\xff\xfe=x",
        "-\xc3\xa9",
        "-l\xe2\x80",
        "\xf0\x9f\x93",
        "--" + accents,
        accents,
        "-c",
        "--camera",
        "-l",
        "--",
        "-",
        "--te\x1b",
        std::string(3000, '\n'),
        "-\\",
    };
    const std::string tryHelp = ". Try 'glyphcam --help'.";
    size_t errors = 0;
    std::vector<std::string> args;
    std::function<void()> each = [&] {
        const CommandLine r = parseCommandLine(args, nullptr, nullptr);
        std::string joined;
        for (const auto& a : args) joined += "[" + testsupport::shownInFailure(a) + "]";
        if (r.action == Action::UsageError) {
            ++errors;
            EXPECT_TRUE(testsupport::terminalSafe(r.error)) << joined;
            ASSERT_GE(r.error.size(), tryHelp.size()) << joined;
            EXPECT_EQ(r.error.substr(r.error.size() - tryHelp.size()), tryHelp) << joined;
            EXPECT_LT(r.error.size(), 512u) << joined;
        }
        if (args.size() == 3)
            return;
        for (const std::string& w : words) {
            args.push_back(w);
            each();
            args.pop_back();
        }
    };
    each();
    EXPECT_GT(errors, 1000u);
}

TEST(CommandLineTable, Environment) {
    struct Case {
        std::vector<std::string> args;
        const char* camera;
        const char* testCard;
        std::string wantCamera;
        bool fromEnvironment;
        bool wantTestCard;
    };
    const Case cases[] = {
        {{}, "/dev/video4", nullptr, "/dev/video4", true, false},
        {{}, "", nullptr, "", false, false},  // empty: a launcher with no choice
        {{"-c", "/dev/video0"}, "/dev/video4", nullptr, "/dev/video0", false, false},
        {{}, nullptr, "1", "", false, true},
        {{}, nullptr, "0", "", false, false},
        {{}, nullptr, "yes", "", false, false},  // only 1 switches it on, as for the component
        {{"--test-card"}, nullptr, "0", "", false, true},
    };
    for (const Case& c : cases) {
        const CommandLine r = parseCommandLine(c.args, c.camera, c.testCard);
        EXPECT_EQ(r.action, Action::Run);
        EXPECT_EQ(r.camera, c.wantCamera);
        EXPECT_EQ(r.cameraFromEnvironment, c.fromEnvironment);
        EXPECT_EQ(r.testCard, c.wantTestCard);
    }
}

TEST(CommandLineTable, HelpNamesEveryOptionAndVariable) {
    const std::string help = glyphcam::helpText();
    for (const char* s : {"--camera=DEVICE", "-c,", "--list-cameras", "-l,", "--test-card",
                          "--settings", "--help", "-h,", "--version", "-V,", "GLYPHCAM_CAMERA",
                          "GLYPHCAM_TESTCARD", "GLYPHCAM_VERBOSE", "Escape", "Exit status"})
        EXPECT_NE(help.find(s), std::string::npos) << s;
    // Fits a terminal of 80 columns.
    size_t start = 0;
    while (start < help.size()) {
        const size_t end = help.find('\n', start);
        EXPECT_LE(end - start, 79u) << help.substr(start, end - start);
        start = end + 1;
    }
}

// ---- The probe

// A fake /proc with processes holding files open.
class FakeProc {
  public:
    void process(int pid, const std::string& comm, const std::vector<std::string>& open) {
        const std::string dir = root + "/" + std::to_string(pid);
        mkdir(dir.c_str(), 0755);
        mkdir((dir + "/fd").c_str(), 0755);
        std::ofstream(dir + "/comm") << comm << "\n";
        int fd = 3;
        for (const auto& target : open)
            EXPECT_EQ(symlink(target.c_str(), (dir + "/fd/" + std::to_string(fd++)).c_str()), 0);
    }
    const testsupport::TempDir tmp{"proc"};
    const std::string& root = tmp.path();
};

FakeNode node(const std::string& path, const std::string& card) {
    return FakeNode(path, card);
}

TEST(CameraProbe, EveryReasonACameraCannotBeUsed) {
    FakeV4l2 sys;
    sys.nodes = {node("/dev/video0", "HD Webcam"),  node("/dev/video1", "HD Webcam"),
                 node("/dev/video2", "Locked Cam"), node("/dev/video3", "Busy Cam"),
                 node("/dev/video4", "Gone Cam"),   node("/dev/video5", "Odd Cam"),
                 node("/dev/video6", "Encoder"),    node("/dev/video7", "Exclusive Cam")};
    sys.nodes[1].deviceCaps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
    sys.nodes[2].openErrno = EACCES;
    sys.nodes[3].busyElsewhere = true;
    sys.nodes[4].openErrno = ENODEV;
    sys.nodes[5].openErrno = EIO;
    sys.nodes[6].deviceCaps = V4L2_CAP_VIDEO_M2M | V4L2_CAP_STREAMING;
    sys.nodes[7].openErrno = EBUSY;
    FakeProc proc;
    proc.process(4242, "cheese", {"/dev/null", "/dev/video3"});
    proc.process(4243, "bash", {"/dev/video30"});
    proc.process(4300, "obs", {"/dev/video3"});
    proc.process(getpid(), "self", {"/dev/video3"});  // never names itself

    const auto cams = probeCameras(sys, true, proc.root);
    ASSERT_EQ(cams.size(), 9u);
    EXPECT_EQ(sys.openFds(), 0);
    struct Want {
        std::string name;
        CameraState state;
        std::string line;
    };
    const Want want[] = {
        {"HD Webcam", CameraState::Available, "camera \"HD Webcam\" (/dev/video0): available"},
        {"HD Webcam", CameraState::NotCapture,
         "camera \"HD Webcam\" (/dev/video1): not a capture device (metadata) \u2014 this is a "
         "camera's metadata node; choose its picture node (glyphcam --list-cameras shows them)"},
        {"Locked Cam", CameraState::NoPermission,
         "camera \"Locked Cam\" (/dev/video2): cannot open: Permission denied \u2014 add your "
         "user to the group video (sudo usermod -aG video $USER) and log in again"},
        {"Busy Cam", CameraState::Busy,
         "camera \"Busy Cam\" (/dev/video3): busy: in use by cheese (pid 4242), obs (pid 4300) "
         "\u2014 close cheese and the others, or choose another camera with --camera"},
        {"Gone Cam", CameraState::Vanished,
         "camera \"Gone Cam\" (/dev/video4): vanished: No such device \u2014 plug the camera in "
         "again, then check with glyphcam --list-cameras"},
        {"Odd Cam", CameraState::Failed,
         "camera \"Odd Cam\" (/dev/video5): cannot open: Input/output error \u2014 unplug the "
         "camera and plug it in again"},
        {"Encoder", CameraState::NotCapture,
         "camera \"Encoder\" (/dev/video6): not a capture device \u2014 choose a camera "
         "(glyphcam --list-cameras shows them)"},
        {"Exclusive Cam", CameraState::Busy,
         "camera \"Exclusive Cam\" (/dev/video7): busy: in use by another program \u2014 close "
         "the program using it (sudo fuser -v /dev/video7 shows which), or choose another "
         "camera with --camera"},
        {"Test Card", CameraState::Available, "camera \"Test Card\": available"},
    };
    for (size_t i = 0; i < cams.size(); ++i) {
        EXPECT_EQ(cams[i].name, want[i].name) << i;
        EXPECT_EQ(cams[i].state, want[i].state) << i;
        EXPECT_EQ(diagnose(cams[i]), want[i].line) << i;
    }
}

TEST(CameraProbe, NamesAreTheComponentsAndOutsideTextIsEscaped) {
    FakeV4l2 sys;
    sys.nodes = {node("/dev/video0", "Twin"), node("/dev/video2", "Twin"),
                 node("/dev/video4", "Evil\x1b[2J  ")};
    sys.nodes[2].openErrno = EACCES;
    const auto cams = probeCameras(sys, false);
    ASSERT_EQ(cams.size(), 3u);
    EXPECT_EQ(cams[0].name, "Twin");
    EXPECT_EQ(cams[1].name, "Twin #2");
    // The escape is made text where the name comes in, before any line.
    EXPECT_EQ(cams[2].name, "Evil\xef\xbf\xbd[2J");
    EXPECT_EQ(diagnose(cams[2]).substr(0, 34), "camera \"Evil\xef\xbf\xbd[2J\" (/dev/video4):");
}

TEST(CameraProbe, HoldersOfALinkedNodeAreFound) {
    // A program may hold the node through a link; /proc shows the target.
    FakeProc proc;
    const testsupport::TempDir tmp("dev");
    const std::string& dev = tmp.path();
    std::ofstream(dev + "/video0").put('x');
    ASSERT_EQ(symlink((dev + "/video0").c_str(), (dev + "/by-id").c_str()), 0);
    proc.process(77, "zoom", {dev + "/video0"});
    const auto holders = findHolders(dev + "/by-id", proc.root);
    ASSERT_EQ(holders.size(), 1u);
    EXPECT_EQ(holders[0].pid, 77);
    EXPECT_EQ(holders[0].command, "zoom");
    EXPECT_TRUE(findHolders(dev + "/video1", proc.root).empty());
    EXPECT_TRUE(findHolders(dev + "/video0", "/nonexistent").empty());
}

TEST(CameraProbe, FindsTheCameraAskedFor) {
    const testsupport::TempDir tmp("dev");
    const std::string& dev = tmp.path();
    for (const char* f : {"video0", "video1", "video2", "null"})
        std::ofstream(dev + "/" + f).put('x');
    testsupport::shell("mkdir -p '" + dev + "/v4l/by-id' && ln -s ../../video2 '" + dev +
                       "/v4l/by-id/usb-Logi-video-index0'");
    FakeV4l2 sys;
    sys.nodes = {node(dev + "/video0", "HD Webcam"), node(dev + "/video1", "Integrated Camera"),
                 node(dev + "/video2", "Integrated Camera"), node("/dev/video9", "Not On Disk")};
    sys.nodes[1].deviceCaps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
    const auto cams = probeCameras(sys, true);
    ASSERT_EQ(cams.size(), 5u);
    struct Case {
        std::string wanted;
        bool found;
        size_t index;
        std::string error;
    };
    const Case cases[] = {
        {dev + "/video2", true, 2, ""},
        {dev + "/v4l/by-id/usb-Logi-video-index0", true, 2, ""},
        {dev + "/./video0", true, 0, ""},
        {dev + "/video1", true, 1, ""},      // found; that it captures nothing is said later
        {"/dev/video9", true, 3, ""},        // as the system lists it, even if not on disk
        {"Integrated Camera", true, 2, ""},  // the picture node, not the metadata node
        {"integrated camera", true, 2, ""},
        {"Test Card", true, 4, ""},
        {"test card", true, 4, ""},
        {"Integrated", false, 0, "no camera of that name"},
        {dev + "/video7", false, 0, "No such file or directory"},
        {dev + "/null", false, 0, "not a Video4Linux camera node"},
    };
    for (const Case& c : cases) {
        const CameraLookup r = findCamera(cams, c.wanted);
        EXPECT_EQ(r.found, c.found) << c.wanted;
        if (c.found)
            EXPECT_EQ(r.index, c.index) << c.wanted;
        else
            EXPECT_EQ(r.error, c.error) << c.wanted;
    }
}

// A node asked for by its path that no folder lists is looked at only
// where no file is: then only a library preloaded into the program can
// answer for it (PipeWire's V4L2 layer does for /dev/videoN). A file that is
// there is never opened, whatever would answer: opening some devices acts
// by itself.
TEST(CameraProbe, AnUnlistedNodeIsTakenOnlyWhereNoFileIs) {
    const testsupport::TempDir tmp("dev");
    const std::string& dev = tmp.path();
    for (const char* f : {"video0", "watchdog"}) std::ofstream(dev + "/" + f).put('x');
    struct Case {
        std::string asked;
        bool answers;       // a node for that path opens in the fake
        bool listed;        // ... and a folder lists it
        bool opened;        // it is opened to be looked at
        std::string error;  // findCamera's, empty when it is found
    };
    const Case cases[] = {
        {dev + "/video5", true, false, true, ""},
        {dev + "/video5", false, false, true, "No such file or directory"},
        {dev + "/watchdog", true, false, false, "not a Video4Linux camera node"},
        {dev + "/video0", true, true, true, ""},  // listed: looked at once, as always
    };
    for (const Case& c : cases) {
        FakeV4l2 sys;
        sys.nodes = {node("/dev/video2", "HD Webcam")};
        if (c.answers) {
            sys.nodes.push_back(node(c.asked, "PipeWire Camera"));
            sys.nodes.back().listed = c.listed;
        }
        const auto cams = probeCameras(sys, false, "/proc", c.asked);
        if (c.answers) {
            EXPECT_EQ(sys.nodes.back().opens > 0, c.opened) << c.asked;
        }
        const CameraLookup r = findCamera(cams, c.asked);
        EXPECT_EQ(r.found, c.error.empty()) << c.asked;
        EXPECT_EQ(r.error, c.error) << c.asked;
        if (!r.found)
            continue;
        EXPECT_EQ(cams.size(), 2u) << c.asked;
        EXPECT_EQ(cams[r.index].name, "PipeWire Camera");
        EXPECT_EQ(cams[r.index].state, CameraState::Available);
        EXPECT_EQ(cams[r.index].key(), c.asked);
    }
}

TEST(CameraProbe, ListingIsAligned) {
    FakeV4l2 sys;
    sys.nodes = {node("/dev/video0", "HD Webcam"), node("/dev/video10", "Cam")};
    sys.nodes[1].openErrno = EACCES;
    EXPECT_EQ(glyphcam::formatCameraList(probeCameras(sys, true)),
              "/dev/video0   \"HD Webcam\"  available\n"
              "/dev/video10  \"Cam\"        cannot open: Permission denied \u2014 add your user to "
              "the group video (sudo usermod -aG video $USER) and log in again\n"
              "test card     \"Test Card\"  available\n");
    EXPECT_EQ(glyphcam::formatCameraList({}), "");
}

PwNode pipewireNode(const char* name, const char* description, const char* madeFrom,
                    const char* bus) {
    PwNode n;
    n.name = name;
    n.description = description;
    n.v4l2Path = madeFrom;
    n.busInfo = bus;
    return n;
}

TEST(CameraProbe, PipeWireCamerasAreListedOnceWithTheirRoute) {
    FakeV4l2 sys;
    sys.nodes = {node("/dev/video0", "HD Webcam"), node("/dev/video2", "Desk Cam")};
    sys.nodes[1].busyElsewhere = true;
    sys.nodes[1].busInfo = "usb-0000:00:14.0-2";
    FakeProc proc;  // nobody to name as the holder
    auto cams = probeCameras(sys, false, proc.root);
    // The desk camera by its bus: PipeWire still names the node it had
    // before the cameras were renumbered.
    addCameras(&cams, pipewireCameras(
                          {pipewireNode("v4l2_input.hd", "HD Webcam (V4L2)", "/dev/video0", ""),
                           pipewireNode("v4l2_input.desk", "Desk Cam (V4L2)", "/dev/video6",
                                        "usb-0000:00:14.0-2"),
                           pipewireNode("virtual.cam", "Virtual Camera", "", "")}));
    FakeV4l2 none;
    addCameras(&cams, probeCameras(none, true));  // the test card alone
    ASSERT_EQ(cams.size(), 4u);
    ASSERT_EQ(cams[0].routes.size(), 2u);
    EXPECT_EQ(cams[0].routes[1].key, "v4l2_input.hd");
    EXPECT_EQ(cams[2].key(), "virtual.cam");
    EXPECT_TRUE(cams[3].testCard());
    EXPECT_EQ(glyphcam::formatCameraList(cams),
              "/dev/video0  \"HD Webcam\"       Video4Linux, PipeWire  available\n"
              "/dev/video2  \"Desk Cam\"        Video4Linux, PipeWire  available through "
              "PipeWire (Video4Linux: busy: in use by another program)\n"
              "virtual.cam  \"Virtual Camera\"  PipeWire               available\n"
              "test card    \"Test Card\"                              available\n");
    // Found by name; a PipeWire-only camera has no node to give.
    EXPECT_EQ(findCamera(cams, "Virtual Camera").index, 2u);
    EXPECT_FALSE(findCamera(cams, "/dev/video9").found);
    EXPECT_EQ(diagnose(cams[2]),
              "camera \"Virtual Camera\" (PipeWire node virtual.cam): available");
    // With PipeWire alone, a camera is still found by the node it was made from.
    const auto pipewireOnly =
        pipewireCameras({pipewireNode("v4l2_input.hd", "HD Webcam (V4L2)", "/dev/video0", "")});
    EXPECT_TRUE(findCamera(pipewireOnly, "/dev/video0").found);
    // A second PipeWire camera on a node already joined starts an entry of its own.
    addCameras(&cams, pipewireCameras({pipewireNode("again.hd", "HD Again", "/dev/video0", "")}));
    ASSERT_EQ(cams.size(), 5u);
    EXPECT_EQ(cams[4].key(), "again.hd");
}

// Cameras reached different ways are named by one rule: a PipeWire-only
// camera named as a Video4Linux one gets a number after it, twins of both
// ways are numbered on, and a camera reached both ways is one name. A
// camera's metadata node keeps the camera's name.
TEST(CameraProbe, NamesAreUniqueAcrossRoutes) {
    struct Pw {
        const char* name;
        const char* description;
        const char* madeFrom;
    };
    struct Case {
        const char* what;
        std::vector<std::string> v4l2;  // cards, at /dev/video0, 1, ...
        std::vector<Pw> pipewire;
        std::vector<std::string> names;  // the list's, in order
    };
    const Case cases[] = {
        {"same name",
         {"HD Webcam"},
         {{"virtual.cam", "HD Webcam", ""}},
         {"HD Webcam", "HD Webcam #2"}},
        {"twins both ways",
         {"Twin", "Twin"},
         {{"a.cam", "Twin", ""}, {"b.cam", "Twin", ""}},
         {"Twin", "Twin #2", "Twin #3", "Twin #4"}},
        {"one camera both ways",
         {"HD Webcam"},
         {{"v4l2_input.hd", "HD Webcam", "/dev/video0"}},
         {"HD Webcam"}},
        {"metadata node", {"Twin", "meta"}, {{"a.cam", "Twin", ""}}, {"Twin", "Twin", "Twin #2"}},
    };
    for (const Case& c : cases) {
        FakeV4l2 sys;
        for (size_t i = 0; i < c.v4l2.size(); ++i) {
            const bool meta = c.v4l2[i] == "meta";
            sys.nodes.push_back(
                node("/dev/video" + std::to_string(i), meta ? c.v4l2[i - 1] : c.v4l2[i]));
            if (meta)
                sys.nodes.back().deviceCaps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
        }
        auto cams = probeCameras(sys, false);
        std::vector<PwNode> nodes;
        for (const Pw& p : c.pipewire)
            nodes.push_back(pipewireNode(p.name, p.description, p.madeFrom, ""));
        addCameras(&cams, pipewireCameras(nodes));
        std::vector<std::string> names;
        for (const CameraProbe& p : cams) names.push_back(p.name);
        EXPECT_EQ(names, c.names) << c.what;
    }
}

// The program's list comes from the same backend table as the component's:
// every camera the component offers is listed under the same name, in the
// same order, and the key a --camera choice takes from the list makes the
// component offer that camera alone.
TEST(CameraProbe, ProgramListAndComponentAgree) {
    FakeV4l2 sys;
    sys.nodes = {node("/dev/video0", "Twin"), node("/dev/video1", "Twin"),
                 node("/dev/video2", "Twin"), node("/dev/video3", "Locked")};
    sys.nodes[1].deviceCaps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
    sys.nodes[3].openErrno = EACCES;
    setV4l2SysForTesting(&sys);
    CameraChoice choice;
    choice.route = "v4l2";  // no PipeWire session on this machine's daemon
    choice.testCard = true;
    const CameraList list = listCameras(choice);
    EXPECT_FALSE(list.portalFailed);
    std::vector<std::string> listed;
    for (const CameraProbe& p : list.cameras)
        if (p.state != CameraState::NotCapture)
            listed.push_back(p.name);
    EXPECT_EQ(listed, testsupport::offeredCameras(choice));
    EXPECT_EQ(listed, (std::vector<std::string>{"Twin", "Twin #2", "Locked", "Test Card"}));
    for (const char* wanted : {"Twin #2", "test card"}) {
        const CameraLookup found = findCamera(list.cameras, wanted);
        ASSERT_TRUE(found.found) << wanted;
        CameraChoice only = choice;
        only.only = true;
        only.key = list.cameras[found.index].key();
        EXPECT_EQ(testsupport::offeredCameras(only),
                  std::vector<std::string>{list.cameras[found.index].name})
            << wanted;
    }
    setV4l2SysForTesting(nullptr);
}

std::vector<std::string> gReported;

TEST(CameraChoice, CaptureRouteFromTheEnvironment) {
    struct Case {
        const char* value;
        std::string route;
        std::string line;  // reported, or empty
    };
    const std::string wrong =
        " is not a capture route (v4l2 or pipewire); cameras are reached every way";
    const Case cases[] = {
        {nullptr, "", ""},
        {"", "", ""},
        {"v4l2", "v4l2", ""},
        {"pipewire", "pipewire", ""},
        {"PipeWire", "", "GLYPHCAM_CAPTURE=\"PipeWire\"" + wrong},
        {"v4l2,pipewire", "", "GLYPHCAM_CAPTURE=\"v4l2,pipewire\"" + wrong},
    };
    platform::setReportSinkForTesting([](const std::string& l) { gReported.push_back(l); });
    for (const Case& c : cases) {
        gReported.clear();
        EXPECT_EQ(glyphcam::captureRoute(c.value), c.route) << (c.value ? c.value : "(unset)");
        // One line, after the program's name, or none.
        ASSERT_EQ(gReported.size(), c.line.empty() ? 0u : 1u) << c.value;
        if (!c.line.empty()) {
            EXPECT_EQ(gReported[0].substr(gReported[0].find(": ") + 2), c.line);
        }
    }
    platform::setReportSinkForTesting(nullptr);
}

TEST(CameraChoice, PortalFromTheEnvironment) {
    struct Case {
        const char* value;
        bool portal;
        bool reported;
    };
    const Case cases[] = {{nullptr, false, false}, {"", false, false},   {"0", false, false},
                          {"1", true, false},      {"yes", false, true}, {"1 ", false, true}};
    platform::setReportSinkForTesting([](const std::string& l) { gReported.push_back(l); });
    for (const Case& c : cases) {
        const std::string value = c.value ? c.value : "(unset)";
        gReported.clear();
        EXPECT_EQ(glyphcam::portalAsked(c.value), c.portal) << value;
        ASSERT_EQ(gReported.size(), c.reported ? 1u : 0u) << value;
        if (c.reported) {
            EXPECT_EQ(gReported[0].substr(gReported[0].find(": ") + 2),
                      "GLYPHCAM_PORTAL=\"" + value +
                          "\" is neither 1 (cameras through the desktop portal) nor 0; the "
                          "portal is used only in a sandbox");
        }
    }
    platform::setReportSinkForTesting(nullptr);
}

// The camera portal's one line: what happened and what to do, in the
// sandbox and outside it (GLYPHCAM_PORTAL=1).
TEST(CameraChoice, PortalLineSaysWhatToDo) {
    struct Case {
        PortalOutcome outcome;
        bool sandboxed;
        const char* why;
        std::string line;
    };
    const std::string testCard = "or run glyphcam --test-card to see the picture without a camera";
    const Case cases[] = {
        {PortalOutcome::Refused, true, "camera access was refused",
         "camera access was refused \u2014 allow glyphcam to use the camera in the desktop's "
         "privacy settings, or run: flatpak permission-set devices camera "
         "io.github.glyphcam.Glyphcam yes"},
        {PortalOutcome::Refused, false, "camera access was refused",
         "camera access through the desktop portal was refused \u2014 allow it in the desktop's "
         "privacy settings, or unset GLYPHCAM_PORTAL to reach cameras directly"},
        {PortalOutcome::Absent, true, "no desktop portal on the session bus",
         "cameras cannot be reached: no desktop portal on the session bus \u2014 install "
         "xdg-desktop-portal and your desktop's portal backend (xdg-desktop-portal-gnome, -kde "
         "or -gtk), " +
             testCard},
        {PortalOutcome::Absent, false, "the desktop portal offers no camera access",
         "cameras cannot be reached: the desktop portal offers no camera access \u2014 start "
         "xdg-desktop-portal, unset GLYPHCAM_PORTAL, " +
             testCard},
        {PortalOutcome::NoAnswer, true, "no answer to the camera question within 30 s",
         "cameras cannot be reached: no answer to the camera question within 30 s \u2014 answer "
         "the desktop's question about the camera (or check that xdg-desktop-portal is "
         "running), then start glyphcam again"},
        // Text from outside is escaped.
        {PortalOutcome::Failed, true, "opening PipeWire: Bad\x1b[2J",
         "cameras cannot be reached through the desktop portal: opening PipeWire: Bad\\x1b[2J "
         "\u2014 start glyphcam again, " +
             testCard},
        // Granted, but PipeWire did not answer on the connection.
        {PortalOutcome::Granted, true, "no PipeWire daemon answers (connect: Broken pipe)",
         "cameras cannot be reached through the desktop portal: no PipeWire daemon answers "
         "(connect: Broken pipe) \u2014 start glyphcam again, " +
             testCard},
    };
    for (const Case& c : cases)
        EXPECT_EQ(glyphcam::portalAdvice(c.outcome, c.why, c.sandboxed), c.line) << c.why;
}

TEST(CameraChoice, OnlyOffersOneCamera) {
    CameraChoice every;
    EXPECT_TRUE(every.allows("/dev/video0"));
    EXPECT_TRUE(every.allows(""));
    CameraChoice node{false, true, "/dev/video2", "", false};
    EXPECT_FALSE(node.allows("/dev/video0"));
    EXPECT_TRUE(node.allows("/dev/video2"));
    EXPECT_FALSE(node.allows(""));
    CameraChoice card{true, true, "", "", false};
    EXPECT_TRUE(card.allows(""));
    EXPECT_FALSE(card.allows("/dev/video2"));
}

}  // namespace
