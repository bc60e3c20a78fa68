// glyphcam started as a user starts it: its command line, its camera
// listing and choice over the fake camera calls, its messages as they appear
// on standard error, its exit statuses, and its window's identity.
#include <glob.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "support/child.h"
#include "support/clock.h"
#include "support/temp_dir.h"
#include "support/terminal_text.h"
#include "support/x11.h"

// Last: Xlib's macros (None, Status, Bool) clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace testsupport;

namespace {

const std::string kBinary = GLYPHCAM_BINARY;
const std::string kFake = GLYPHCAM_FAKE_BINARY;
const std::string kDash = "\u2014";

using testsupport::machineHasCameraNodes;
using testsupport::pause;

std::string firstLine(const std::string& s) {
    return s.substr(0, s.find('\n'));
}

// Runs a program that is expected to end by itself.
ChildResult run(const std::vector<std::string>& argv, std::vector<std::string> env = {}) {
    env.push_back(testsupport::kNoSessionBus);
    Process p(argv, env);
    return p.wait(60000);
}

TEST(GlyphcamCommandLine, EndsWithoutAWindowWhereItShould) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
        std::string out;  // first line of standard output
        std::string err;  // first line of standard error
    };
    const std::string tryHelp = ". Try 'glyphcam --help'.";
    const Case cases[] = {
        {{"--help"}, {}, 0, "Usage: glyphcam [OPTION]...", ""},
        {{"-h"}, {}, 0, "Usage: glyphcam [OPTION]...", ""},
        {{"--version"}, {}, 0, "glyphcam " GLYPHCAM_VERSION, ""},
        {{"-V"}, {}, 0, "glyphcam " GLYPHCAM_VERSION, ""},
        {{"--bogus"}, {}, 2, "", "glyphcam: unrecognized option '--bogus'" + tryHelp},
        {{"-z"}, {}, 2, "", "glyphcam: invalid option -- 'z'" + tryHelp},
        {{"picture.png"}, {}, 2, "", "glyphcam: unexpected argument 'picture.png'" + tryHelp},
        {{"--camera"}, {}, 2, "", "glyphcam: option '--camera' requires an argument" + tryHelp},
        // A camera asked for that is not there is waited for in the window:
        // without one, nothing is said of it.
        {{"--camera", "No Such Camera"},
         {"DISPLAY="},
         1,
         "",
         "glyphcam: cannot open a window: DISPLAY is not set " + kDash +
             " start glyphcam from a graphical session, or set DISPLAY to the X display to "
             "use (for example DISPLAY=:0)"},
        {{"-c", "Test Card"},
         {"GLYPHCAM_TESTCARD=0"},
         2,
         "",
         "glyphcam: camera \"Test Card\" not found: no camera of that name " + kDash +
             " add --test-card to use the test card"},
        {{"--test-card"},
         {"DISPLAY="},
         1,
         "",
         "glyphcam: cannot open a window: DISPLAY is not set " + kDash +
             " start glyphcam from a graphical session, or set DISPLAY to the X display to "
             "use (for example DISPLAY=:0)"},
        {{"--test-card"},
         {"DISPLAY=:9876"},
         1,
         "",
         "glyphcam: cannot open a window: cannot connect to the X server at DISPLAY=:9876 " +
             kDash + " check that it is running and that this user may use it (XAUTHORITY)"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{kBinary};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ChildResult r = run(argv, c.env);
        const std::string what = argv.size() > 1 ? argv[1] : c.env.front();
        ASSERT_TRUE(r.exited) << what;
        EXPECT_EQ(r.status, c.status) << what;
        EXPECT_EQ(firstLine(r.out), c.out) << what;
        EXPECT_EQ(firstLine(r.err), c.err) << what;
        // Errors are one line; help and version say nothing on standard error.
        EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), 1) << what;
    }
}

TEST(GlyphcamCommandLine, HostileArgumentsReachStandardErrorEscaped) {
    std::string accents = "x";  // an odd start, so that 80 bytes end inside a character
    for (int i = 0; i < 700; ++i) accents += "\xc3\xa9";
    const std::string tryHelp = ". Try 'glyphcam --help'.";
    struct Case {
        std::vector<std::string> args;
        std::string err;  // standard error, without its newline
    };
    const Case cases[] = {
        // A terminal title, a screen clear, a bell.
        {{"--\x1b]0;owned\x07"}, "glyphcam: unrecognized option '--\\x1b]0;owned\\x07'" + tryHelp},
        {{"--\x1b[2J=value"}, "glyphcam: unrecognized option '--\\x1b[2J'" + tryHelp},
        {{"-\x1b"}, "glyphcam: invalid option -- '\\x1b'" + tryHelp},
        {{"-l\x07"}, "glyphcam: invalid option -- '\\x07'" + tryHelp},
        {{"\x1b[2J"}, "glyphcam: unexpected argument '\\x1b[2J'" + tryHelp},
        {{"--", "-\r\n\t\x7f"}, "glyphcam: unexpected argument '-\\r\\n\\t\\x7f'" + tryHelp},
        // CSI as a C1 control, alone and as UTF-8.
        {{"-\x9b"}, "glyphcam: invalid option -- '\\x9b'" + tryHelp},
        {{"\xc2\x9b"
          "31m"},
         "glyphcam: unexpected argument '\\xc2\\x9b31m'" + tryHelp},
        // Not UTF-8, and a character whose bytes getopt takes one by one.
        {{"--\xff\xfe"}, "glyphcam: unrecognized option '--\\xff\\xfe'" + tryHelp},
        {{"-\xc3\xa9"}, "glyphcam: invalid option -- '\\xc3'" + tryHelp},
        {{"caf\xc3\xa9 \xe2\x82\xac"},
         "glyphcam: unexpected argument 'caf\xc3\xa9 \xe2\x82\xac'" + tryHelp},
        // Long: cut to 80 bytes between characters, the ending kept.
        {{"--" + accents},
         "glyphcam: unrecognized option '--" + accents.substr(0, 79) + "...'" + tryHelp},
        {{std::string(5000, '\x1b')},
         "glyphcam: unexpected argument '" +
             [] {
                 std::string s;
                 for (int i = 0; i < 80; ++i) s += "\\x1b";
                 return s;
             }() +
             "...'" + tryHelp},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{kBinary};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ChildResult r = run(argv, {"GLYPHCAM_CAMERA="});
        const std::string what = shownInFailure(c.args.back());
        ASSERT_TRUE(r.exited) << what;
        EXPECT_EQ(r.status, 2) << what;
        EXPECT_EQ(r.out, "") << what;
        EXPECT_EQ(r.err, c.err + "\n") << what;
        ASSERT_FALSE(r.err.empty()) << what;
        EXPECT_TRUE(terminalSafe(r.err.substr(0, r.err.size() - 1))) << what;
    }
}

// A camera asked for that is not there may still be connected: glyphcam
// says so in one line, the name quoted as any argument is, and opens its
// window to wait for it.
TEST(GlyphcamCommandLine, ACameraThatIsNotThereIsWaitedFor) {
    std::string accents = "x";  // an odd start, so that 80 bytes end inside a character
    for (int i = 0; i < 700; ++i) accents += "\xc3\xa9";
    const std::string waiting =
        kDash +
        " waiting for it to be connected; glyphcam --list-cameras shows the cameras and "
        "their names\n";
    struct Case {
        std::vector<std::string> args;
        std::string env;
        std::string err;  // standard error, as far as it goes while glyphcam waits
    };
    const Case cases[] = {
        {{"--camera", "No Such Camera"},
         "GLYPHCAM_CAMERA=",
         "glyphcam: camera \"No Such Camera\" not found: no camera of that name " + waiting},
        {{},
         "GLYPHCAM_CAMERA=/dev/video99",
         "glyphcam: camera \"/dev/video99\" (from GLYPHCAM_CAMERA) not found: No such file or "
         "directory " +
             waiting},
        // A terminal title; a long name cut between characters.
        {{"--camera=\x1b]0;owned\x07"},
         "GLYPHCAM_CAMERA=",
         "glyphcam: camera \"\\x1b]0;owned\\x07\" not found: no camera of that name " + waiting},
        {{"-c", accents},
         "GLYPHCAM_CAMERA=",
         "glyphcam: camera \"" + accents.substr(0, 79) +
             "...\" not found: no camera of that name " + waiting},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{kBinary};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const std::string what = shownInFailure(c.args.empty() ? c.env : c.args.back());
        Process p(argv, {c.env, "GLYPHCAM_TESTCARD=0"});
        const unsigned long window = findWindowBySize(853, 640);
        ASSERT_NE(window, 0u) << what << p.err();
        bringOnScreen(window);
        shell("xdotool key Escape");
        const ChildResult r = p.wait(60000);
        ASSERT_TRUE(r.exited) << what;
        EXPECT_EQ(r.status, 0) << what;
        EXPECT_EQ(r.out, "No catpure devices found\n") << what;
        EXPECT_EQ(r.err, c.err) << what;
        EXPECT_TRUE(terminalSafe(r.err.substr(0, r.err.size() - 1))) << what;
    }
}

TEST(GlyphcamCommandLine, ListsTheTestCardWithoutADisplay) {
    const ChildResult r = run({kBinary, "--list-cameras", "--test-card"}, {"DISPLAY="});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    const std::string last = "test card  \"Test Card\"  available\n";
    if (machineHasCameraNodes()) {
        ASSERT_GE(r.out.size(), last.size());
        EXPECT_EQ(r.out.substr(r.out.size() - last.size()).substr(9), last.substr(9));
    } else {
        EXPECT_EQ(r.out, last);
        EXPECT_EQ(r.err, "");
    }
}

TEST(GlyphcamCommandLine, NoCameraAtAllPointsToTheTestCard) {
    const ChildResult r = run({kFake, "-l"}, {"GLYPHCAM_FAKE_CAMERAS=", "GLYPHCAM_TESTCARD=0"});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "glyphcam: no camera found " + kDash +
                         " connect one and check it with glyphcam --list-cameras, or run "
                         "glyphcam --test-card to see the picture without one\n");
}

TEST(GlyphcamCommandLine, AServerWithoutOpenGlIsNamed) {
    // A display of its own, started without GLX; it prints its number.
    Process server({"/usr/bin/Xvfb", "-displayfd", "1", "-extension", "GLX", "-nolisten", "tcp",
                    "-screen", "0", "320x240x24"});
    std::string number;
    for (const int64_t end = testsupport::nowMs() + 30000;
         number.empty() && testsupport::nowMs() < end;) {
        pause(25);
        const std::string out = server.out();
        if (out.find('\n') != std::string::npos)
            number = firstLine(out);
    }
    ASSERT_FALSE(number.empty()) << server.err();
    const ChildResult r = run({kBinary, "--test-card"}, {"DISPLAY=:" + number});
    kill(server.pid(), SIGTERM);
    server.wait();
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "glyphcam: cannot open a window: the X server at DISPLAY=:" + number +
                         " has no OpenGL (GLX) " + kDash +
                         " use a display with GLX (on Debian the package libglx-mesa0 provides "
                         "it)\n");
    EXPECT_EQ(r.out, "");
}

// Nodes that are real (empty) files, so that another process can hold one
// open as a program streaming from a camera does, and links to them as
// udev makes under /dev/v4l.
class FakeCameras : public ::testing::Test {
  protected:
    void SetUp() override {
        config_ = dev_ + "/config";
        mkdir(config_.c_str(), 0700);
        for (int i = 0; i < 5; ++i) std::ofstream(node(i)).put('\0');
        shell("mkdir -p '" + dev_ + "/v4l/by-id' && ln -s ../../video2 '" + dev_ +
              "/v4l/by-id/usb-Fake_Camera_B-video-index0'");
    }
    void TearDown() override {
        if (app_)
            app_->wait(0);
        if (holder_) {
            kill(holder_->pid(), SIGTERM);
            holder_->wait();
        }
    }
    std::string node(int i) const { return dev_ + "/video" + std::to_string(i); }
    std::string all() const {
        return "GLYPHCAM_FAKE_CAMERAS=" + node(0) + "=Fake Camera A:red;" + node(1) +
               "=Fake Camera A:meta;" + node(2) + "=Fake Camera B:blue;" + node(3) +
               "=Locked Camera:eacces;" + node(4) + "=Busy Camera:busy";
    }
    std::string unusable() const {
        return "GLYPHCAM_FAKE_CAMERAS=" + node(3) + "=Locked Camera:eacces;" + node(4) +
               "=Busy Camera:busy";
    }
    // Another program with the busy camera open.
    int holdBusyCamera() {
        holder_ = std::make_unique<Process>(
            std::vector<std::string>{"/bin/sh", "-c", "exec 3<'" + node(4) + "'; exec sleep 60"});
        const auto holding = [&] {
            return shell("ls -l /proc/" + std::to_string(holder_->pid()) + "/fd 2>/dev/null")
                           .find(node(4)) != std::string::npos &&
                   shell("cat /proc/" + std::to_string(holder_->pid()) + "/comm") == "sleep\n";
        };
        const int64_t end = testsupport::nowMs() + 30000;
        while (!holding() && testsupport::nowMs() < end) pause(10);
        EXPECT_TRUE(holding()) << "the other program never came to hold the camera";
        return holder_->pid();
    }
    std::string lockedLine() const {
        return "glyphcam: camera \"Locked Camera\" (" + node(3) +
               "): cannot open: Permission denied " + kDash +
               " add your user to the group video (sudo usermod -aG video $USER) and log in "
               "again";
    }
    std::string busyLine(int pid) const {
        return "glyphcam: camera \"Busy Camera\" (" + node(4) + "): busy: in use by sleep (pid " +
               std::to_string(pid) + ") " + kDash +
               " close sleep, or choose another camera with --camera";
    }

    void start(const std::vector<std::string>& args, const std::vector<std::string>& env) {
        std::vector<std::string> argv{kFake};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> fullEnv{"XDG_CONFIG_HOME=" + config_, "GLYPHCAM_TESTCARD=0",
                                         testsupport::kNoSessionBus};
        fullEnv.insert(fullEnv.end(), env.begin(), env.end());
        app_ = std::make_unique<Process>(argv, fullEnv);
        window_ = findWindowBySize(853, 640);
        ASSERT_NE(window_, 0u) << app_->err();
        bringOnScreen(window_);
    }
    // Which colour the top-left glyph shows, once the picture is there.
    std::string colourShown() {
        for (const int64_t end = testsupport::nowMs() + 30000; testsupport::nowMs() < end;) {
            const Image img = grabWindow(window_);
            if (img.width == 853) {
                const bool r = img.isBlack(16, 12), g = img.isBlack(19, 12),
                           b = img.isBlack(22, 12);
                if (r && !g && !b)
                    return "red";
                if (!r && !g && b)
                    return "blue";
            }
            pause(40);
        }
        return "none";
    }
    // Whether the top-left glyph comes to be white (no picture): the window
    // shows the toolkit's grey until the program's first frame.
    bool glyphTurnsWhite() {
        for (const int64_t end = testsupport::nowMs() + 30000; testsupport::nowMs() < end;) {
            const Image img = grabWindow(window_);
            if (img.width == 853 && img.isWhite(16, 12) && img.isWhite(19, 12) &&
                img.isWhite(22, 12))
                return true;
            pause(40);
        }
        return false;
    }
    ChildResult quit() {
        shell("xdotool key Escape");
        ChildResult r = app_->wait();
        app_.reset();
        return r;
    }

    // Declared before the processes, so that it outlives them.
    const testsupport::TempDir tmp_{"cams"};
    const std::string& dev_ = tmp_.path();
    std::string config_;
    std::unique_ptr<Process> app_, holder_;
    unsigned long window_ = 0;
};

TEST_F(FakeCameras, ListsEveryNodeWithWhyItCannotBeUsed) {
    const int pid = holdBusyCamera();
    const ChildResult r = run({kFake, "--list-cameras", "--test-card"}, {all()});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string pad(node(0).size() - 9, ' ');
    EXPECT_EQ(r.out,
              node(0) + "  \"Fake Camera A\"  available\n" + node(1) +
                  "  \"Fake Camera A\"  not a capture device (metadata) " + kDash +
                  " this is a camera's metadata node; choose its picture node (glyphcam "
                  "--list-cameras shows them)\n" +
                  node(2) + "  \"Fake Camera B\"  available\n" + node(3) +
                  "  \"Locked Camera\"  cannot open: Permission denied " + kDash +
                  " add your user to the group video (sudo usermod -aG video $USER) and log in "
                  "again\n" +
                  node(4) + "  \"Busy Camera\"    busy: in use by sleep (pid " +
                  std::to_string(pid) + ") " + kDash +
                  " close sleep, or choose another camera with --camera\n" + "test card" + pad +
                  "  \"Test Card\"      available\n");
}

TEST_F(FakeCameras, TheFirstCameraThatWorksWithoutAChoice) {
    start({}, {all()});
    EXPECT_EQ(colourShown(), "red");
    const ChildResult r = quit();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "No camera settings to load \n");
    // Other cameras work, so the unusable ones are only passed over, and
    // said so only when asked for details.
    EXPECT_EQ(r.err, "");
}

TEST_F(FakeCameras, TheCameraAskedForByNodeLinkOrName) {
    const std::vector<std::vector<std::string>> ways = {
        {"--camera", node(2)},
        {"-c", dev_ + "/v4l/by-id/usb-Fake_Camera_B-video-index0"},
        {"--camera=Fake Camera B"},
        {"-cfake camera b"},
        {"GLYPHCAM_CAMERA=Fake Camera B"},
    };
    for (const auto& way : ways) {
        const bool env = way[0].rfind("GLYPHCAM_CAMERA=", 0) == 0;
        start(env ? std::vector<std::string>{} : way,
              env ? std::vector<std::string>{all(), way[0]} : std::vector<std::string>{all()});
        EXPECT_EQ(colourShown(), "blue") << way.back();
        const ChildResult r = quit();
        EXPECT_EQ(r.status, 0) << way.back();
        EXPECT_EQ(r.out, "No camera settings to load \n") << way.back();
        EXPECT_EQ(r.err, "") << way.back();
    }
}

// The camera remembered in the preferences (the settings dialog's choice)
// is taken at the start; --camera and GLYPHCAM_CAMERA still win, and one
// that is not there leaves the choice to glyphcam, with one line.
TEST_F(FakeCameras, TheRememberedCameraIsTakenUnlessOneIsNamed) {
    struct Case {
        const char* remembered;  // base64, as the store keeps values
        std::vector<std::string> args, env;
        const char* colour;
        std::string err;
    };
    const char* const kB = "RmFrZSBDYW1lcmEgQg==";  // "Fake Camera B"
    const Case cases[] = {
        {kB, {}, {}, "blue", ""},
        {kB, {"--camera", node(0)}, {}, "red", ""},
        {kB, {}, {"GLYPHCAM_CAMERA=Fake Camera A"}, "red", ""},
        {"R29uZSBDYW1lcmE=" /* "Gone Camera" */,
         {},
         {},
         "red",
         "glyphcam: camera \"Gone Camera\" (remembered from the settings) not found: no camera "
         "of that name " +
             kDash +
             " showing the first camera that works; plug it in and start glyphcam again to see "
             "it\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.remembered + (c.args.empty() ? std::string() : " " + c.args[1]) +
                     (c.env.empty() ? std::string() : " " + c.env[0]));
        mkdir((config_ + "/glyphcam").c_str(), 0700);
        std::ofstream(config_ + "/glyphcam/preferences.ini")
            << "[settings]\ncamera=" << c.remembered << "\n";
        std::vector<std::string> env{all()};
        env.insert(env.end(), c.env.begin(), c.env.end());
        start(c.args, env);
        EXPECT_EQ(colourShown(), c.colour);
        const ChildResult r = quit();
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(FakeCameras, TheTestCardComesAfterRealCamerasUnlessAskedFor) {
    start({"--test-card"}, {all()});
    EXPECT_EQ(colourShown(), "red");
    EXPECT_EQ(quit().status, 0);

    // The card's top band is red, green, blue, ... in eighths: the glyph in
    // column 8 shows green where a red camera shows red.
    start({"--test-card", "--camera=Test Card"}, {all()});
    bool green = false;
    for (const int64_t end = testsupport::nowMs() + 30000; !green && testsupport::nowMs() < end;) {
        const Image img = grabWindow(window_);
        green = img.width == 853 && img.isWhite(120, 12) && img.isBlack(123, 12) &&
                img.isWhite(126, 12);
        if (!green)
            pause(40);
    }
    EXPECT_TRUE(green);
    const ChildResult r = quit();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

// A camera asked for that is not there may still be connected: it is
// waited for, in a white window, and no other camera is shown meanwhile.
TEST_F(FakeCameras, AMissingCameraIsWaitedForNotAFallback) {
    struct Case {
        std::vector<std::string> args;
        std::string err;  // its line
    };
    const Case cases[] = {
        {{"--camera", "Fake Camera C"},
         "glyphcam: camera \"Fake Camera C\" not found: no camera of that name " + kDash +
             " waiting for it to be connected; glyphcam --list-cameras shows the cameras and "
             "their names"},
        {{"--camera", node(7)},
         "glyphcam: camera \"" + node(7) + "\" not found: No such file or directory " + kDash +
             " waiting for it to be connected; glyphcam --list-cameras shows the cameras and "
             "their names"},
    };
    for (const Case& c : cases) {
        start(c.args, {all(), "GLYPHCAM_VERBOSE=1"});
        // Said once the cameras there have been looked at: none is taken.
        for (int i = 0; i < 500 && app_->err().find("still waiting") == std::string::npos; ++i)
            pause(40);
        ASSERT_NE(app_->err().find("still waiting"), std::string::npos) << app_->err();
        // A camera's picture would make it black for good.
        EXPECT_TRUE(glyphTurnsWhite()) << c.args[1];
        const ChildResult r = quit();
        EXPECT_EQ(r.status, 0) << c.args[1];
        EXPECT_NE(r.err.find(c.err + "\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "No catpure devices found\n");
    }
}

TEST_F(FakeCameras, AWrongCameraIsAnErrorNotAFallback) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"--camera", node(1)},
         "glyphcam: camera \"Fake Camera A\" (" + node(1) + "): not a capture device (metadata) " +
             kDash +
             " this is a camera's metadata node; choose its picture node (glyphcam "
             "--list-cameras shows them)\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{kFake};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ChildResult r = run(argv, {all()});
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 2) << c.args[1];
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(FakeCameras, PermissionAndBusyAsTheUserSeesThem) {
    const int pid = holdBusyCamera();
    // No camera can be used: each says why, once, and the window stays white.
    start({}, {unusable()});
    EXPECT_TRUE(glyphTurnsWhite());
    ChildResult r = quit();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, lockedLine() + "\n" + busyLine(pid) + "\n");
    EXPECT_EQ(r.out, "");

    // Asked for by name, only the camera asked for is mentioned.
    start({"--camera", "Busy Camera"}, {all()});
    r = quit();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, busyLine(pid) + "\n");

    // With other cameras working, the details tell why these were passed over.
    start({}, {all(), "GLYPHCAM_VERBOSE=1"});
    EXPECT_EQ(colourShown(), "red");
    r = quit();
    EXPECT_NE(r.err.find("glyphcam: passed over: " + lockedLine().substr(10) + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("glyphcam: passed over: " + busyLine(pid).substr(10) + "\n"),
              std::string::npos)
        << r.err;
    // And which camera is in use, in which format.
    EXPECT_NE(r.err.find("glyphcam: camera \"Fake Camera A\" (" + node(0) +
                         "): YUYV 160x120, scaled to 64x48, limited range expanded\n"),
              std::string::npos)
        << r.err;
}

// The window's identity as the desktop reads it.
struct WindowIdentity {
    std::string instance, cls, title;
    long pid = -1;
    bool hasMachine = false;
};

WindowIdentity identityOf(unsigned long window) {
    WindowIdentity id;
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy)
        return id;
    XClassHint hint{};
    if (XGetClassHint(dpy, window, &hint)) {
        id.instance = hint.res_name;
        id.cls = hint.res_class;
        XFree(hint.res_name);
        XFree(hint.res_class);
    }
    char* name = nullptr;
    if (XFetchName(dpy, window, &name) && name) {
        id.title = name;
        XFree(name);
    }
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, window, XInternAtom(dpy, "_NET_WM_PID", False), 0, 1, False,
                           XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
        data) {
        if (count == 1 && format == 32)
            id.pid = *reinterpret_cast<long*>(data);
        XFree(data);
    }
    XTextProperty machine;
    if (XGetWMClientMachine(dpy, window, &machine)) {
        id.hasMachine = machine.nitems > 0;
        XFree(machine.value);
    }
    XCloseDisplay(dpy);
    return id;
}

// Plays the window manager: the map requests of top-level windows come
// here instead of being carried out, as they go to a window manager, which
// reads a new window's identity when it hears of it.
class MapRedirect {
  public:
    MapRedirect() : dpy_(XOpenDisplay(nullptr)) {
        if (!dpy_)
            return;
        XSelectInput(dpy_, DefaultRootWindow(dpy_), SubstructureRedirectMask);
        XSync(dpy_, False);
    }
    ~MapRedirect() {
        if (dpy_)
            XCloseDisplay(dpy_);
    }
    // The next window of this size that asks to be mapped, or 0. Every
    // request is carried out after it is looked at.
    unsigned long nextMapRequest(int width, int height, int timeoutMs) {
        const int64_t end = testsupport::nowMs() + timeoutMs;
        while (dpy_ && testsupport::nowMs() < end) {
            if (!XPending(dpy_)) {
                testsupport::pause(5);
                continue;
            }
            XEvent ev;
            XNextEvent(dpy_, &ev);
            if (ev.type != MapRequest)
                continue;
            XWindowAttributes a;
            const bool match = XGetWindowAttributes(dpy_, ev.xmaprequest.window, &a) &&
                               a.width == width && a.height == height;
            if (match)
                return ev.xmaprequest.window;
            XMapWindow(dpy_, ev.xmaprequest.window);
            XFlush(dpy_);
        }
        return 0;
    }
    void map(unsigned long window) {
        XMapWindow(dpy_, window);
        XSync(dpy_, False);
    }

  private:
    Display* dpy_;
};

// A window manager sees the program's own identity, not a stranger's, from
// the moment the window is mapped: that is when it picks the dock entry and
// the icon.
TEST(GlyphcamWindow, CarriesItsClassAndProcessAndNoTitle) {
    const testsupport::TempDir config("id");
    WindowIdentity id;
    std::unique_ptr<Process> app;
    {
        MapRedirect wm;
        app =
            std::make_unique<Process>(std::vector<std::string>{kBinary, "--test-card"},
                                      std::vector<std::string>{"XDG_CONFIG_HOME=" + config.path()});
        const unsigned long asked = wm.nextMapRequest(853, 640, 60000);
        ASSERT_NE(asked, 0u) << app->err();
        id = identityOf(asked);
        wm.map(asked);
    }
    EXPECT_EQ(id.instance, "glyphcam");
    EXPECT_EQ(id.cls, "Glyphcam");
    EXPECT_EQ(id.pid, app->pid());
    EXPECT_TRUE(id.hasMachine);
    EXPECT_EQ(id.title, "");
    const unsigned long window = findWindowBySize(853, 640);
    ASSERT_NE(window, 0u) << app->err();
    bringOnScreen(window);
    shell("xdotool key Escape");
    const ChildResult r = app->wait();
    EXPECT_EQ(r.status, 0);
}

}  // namespace
