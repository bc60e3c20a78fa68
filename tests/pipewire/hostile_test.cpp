// A camera node made by a hostile local program, through the PipeWire
// backend: announced sizes no camera has (a side, or the area), and frames whose chunks lie
// (short, past their buffer, strides of 0, odd or 1 GiB, 4 KiB buffers for
// every format, a size and offset that change while they are read, a
// memfd shorter than its buffer says or cut short while in use). Each:
// no crash, nothing sized from the lie, no picture made of it, no line but
// those of one stall, and the picture back once honest frames follow. A node
// that names itself, its controls and menu entries with escape sequences
// and bytes that are no text: only text without controls anywhere.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pipewire/camera_fixture.h"
#include "pipewire/said_lines.h"
#include "platform/capture/camera_list.h"
#include "platform/capture/pipewire/pw_format.h"
#include "platform/capture/settings_model.h"
#include "platform/capture/settings_prompt.h"
#include "support/terminal_text.h"
#include "testing/seams.h"

namespace {

using namespace pwtest;

std::mutex gLinesMutex;
std::vector<std::string> gLines;
void collect(const std::string& line) {
    std::lock_guard<std::mutex> lock(gLinesMutex);
    gLines.push_back(line);
}

class Hostile : public PipeWireCamera {
  protected:
    void SetUp() override {
        PipeWireCamera::SetUp();
        platform::setReportSinkForTesting(collect);
    }
    void TearDown() override {
        platform::setReportSinkForTesting(nullptr);
        PipeWireCamera::TearDown();
    }
    std::vector<std::string> takeLines() {
        std::lock_guard<std::mutex> lock(gLinesMutex);
        std::vector<std::string> lines;
        lines.swap(gLines);
        return lines;
    }
    // The sequence number of the newest frame camera `cam` has sent.
    int64_t delivered(int cam) {
        if (!services_->command(cam, "status"))
            return -1;
        const std::string out = services_->camera(cam).out(), key = "status delivered ";
        const size_t p = out.rfind(key);
        return p == std::string::npos ? -1 : std::atoll(out.c_str() + p + key.size());
    }
};

// Shared-memory objects a converter library made for a device.
std::set<std::string> sharedMemoryOfConverters() {
    std::set<std::string> names;
    if (DIR* d = opendir("/dev/shm")) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name).rfind("libv4l-", 0) == 0)
                names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

// A figure of this process's /proc status, such as "VmData" (what it has
// allocated, not the shared memory it maps), in KiB; -1 when it is not there.
int64_t statusKiB(const std::string& key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(key + ":", 0) == 0)
            return std::atoll(line.c_str() + key.size() + 1);
    return -1;
}

// The most memory this process has held at once so far (its peak resident
// set), in MiB.
int64_t peakResidentMiB() {
    const int64_t kib = statusKiB("VmHWM");
    return kib < 0 ? -1 : kib / 1024;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += l + "\n";
    return s;
}

TEST_F(Hostile, AnnouncedSizesNoCameraHasAreNotTaken) {
    struct Case {
        const char* size;
        bool opens;
    } cases[] = {{"0x0", false},
                 {"1x1", true},
                 {"16384x16385", false},
                 {"16385x16384", false},
                 {"60000x60000", false},
                 // Each side within bounds, but 805 MB a picture in RGB.
                 {"16384x16384", false}};
    int n = 0;
    for (const Case& c : cases) {
        const int64_t peakBefore = peakResidentMiB();
        const std::string name = "sized.cam" + std::to_string(n++);
        const int cam = services_->addCamera(name, "Sized Camera", "RGB", c.size, 2);
        ASSERT_TRUE(waitForNode(name)) << services_->logs();
        source_ = std::make_unique<PipewireSource>(session_, name, "Sized Camera");
        EXPECT_EQ(source_->open(kW, kH), c.opens) << c.size;
        if (c.opens) {
            Picture pic;
            const int64_t end = nowMs() + kEventuallyMs;
            bool shown = false;
            while (!(shown = source_->idle(pic.argb.data(), kW, kH)) && nowMs() < end)
                testsupport::pause(5);
            EXPECT_TRUE(shown) << c.size;
        }
        source_.reset();
        const auto lines = takeLines();
        EXPECT_LE(lines.size(), 1u) << c.size << "\n" << joined(lines);
        for (const std::string& line : lines)
            EXPECT_TRUE(testsupport::terminalSafe(line)) << testsupport::shownInFailure(line);
        // Nothing was made for pictures of the announced size.
        EXPECT_LT(peakResidentMiB() - peakBefore, 256) << c.size;
        services_->command(cam, "unplug");
    }
}

// Pictures as large as any camera sends (64 megapixels: 192 MiB each in
// RGB), shown at their own size (a sketch may ask for any), on a machine
// with less memory to spare: PipeWire calls the code that sizes them from
// C, where nothing may be thrown; they are refused with one line and
// nothing ends. Memory is held short with a limit on this process's data
// (what it allocates; the camera's buffers, shared, do not count), 300 MiB
// above what it holds now.
TEST_F(Hostile, PicturesLargerThanTheMemoryLeft_OneLineAndNothingEnds) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory is data too; this runs in the plain build";
#endif
    const int cam = services_->addCamera("huge.cam", "Huge Camera", "RGB", "8192x8192", 2);
    ASSERT_TRUE(waitForNode("huge.cam")) << services_->logs();
    rlimit was{};
    ASSERT_EQ(getrlimit(RLIMIT_DATA, &was), 0);
    rlimit tight = was;
    tight.rlim_cur = static_cast<rlim_t>(statusKiB("VmData") + 300 * 1024) * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_DATA, &tight), 0);
    source_ = std::make_unique<PipewireSource>(session_, "huge.cam", "Huge Camera");
    const bool opened = source_->open(8192, 8192);
    const std::string said =
        "camera \"Huge Camera\" sends pictures of 8192x8192, more than there is memory for";
    std::vector<std::string> lines;
    const int64_t end = nowMs() + kEventuallyMs;
    while (opened && nowMs() < end) {
        for (std::string& l : takeLines()) lines.push_back(std::move(l));
        if (!lines.empty() && lines.back().find(said) != std::string::npos)
            break;
        testsupport::pause(20);
    }
    source_.reset();
    setrlimit(RLIMIT_DATA, &was);
    EXPECT_TRUE(opened) << services_->logs();
    ASSERT_EQ(lines.size(), 1u) << joined(lines);
    EXPECT_NE(lines[0].find(said), std::string::npos) << lines[0];
    services_->command(cam, "unplug");
}

TEST_F(Hostile, LyingFramesAreRefusedAndThePictureReturnsWithHonestOnes) {
    struct Case {
        // "+own": the camera makes its buffers itself, so that their memfds
        // can be shorter than maxsize says, or be cut short while in use.
        const char* format;
        const char* mode;
        // No picture while it lasts (a stride of 0 is honest; a JPEG may fit
        // a 4 KiB buffer whole; a chunk flipped back and forth may be read
        // at its honest values).
        bool refused;
    } cases[] = {
        {"YUY2", "short", true},       {"YUY2", "offset", true},     {"YUY2", "stride0", false},
        {"YUY2", "strideodd", true},   {"YUY2", "stridehuge", true}, {"YUY2", "tiny", true},
        {"YUY2", "grow", false},       {"MJPG", "short", true},      {"MJPG", "offset", true},
        {"MJPG", "tiny", false},       {"MJPG", "grow", false},      {"RGB", "short", true},
        {"RGB", "strideodd", true},    {"RGB", "tiny", true},        {"BGR", "short", true},
        {"BGR", "tiny", true},         {"GRAY8", "short", true},     {"GRAY8", "strideodd", true},
        {"GRAY8", "stridehuge", true}, {"GRAY8", "tiny", true},      {"YUY2+own", "maxsize", true},
        {"YUY2+own", "shrink", true},
    };
    const std::set<std::string> shmBefore = sharedMemoryOfConverters();
    int n = 0;
    for (const Case& c : cases) {
        const std::string what = std::string(c.format) + " " + c.mode;
        const std::string name = "hostile.cam" + std::to_string(n++);
        // Buffers are sized when a format is agreed: tiny ones from the
        // start, for a picture whose frames are hundreds of times larger.
        const bool tiny = std::string(c.mode) == "tiny" || std::string(c.mode) == "maxsize";
        const int cam =
            services_->addCamera(name, "Hostile Camera", c.format, tiny ? "640x480" : "160x120", 6);
        if (tiny) {
            ASSERT_TRUE(services_->command(cam, "hostile tiny")) << what;
        }
        open(name);
        Stamp s;
        if (!tiny) {
            ASSERT_TRUE(waitForStamp([](const Stamp&) { return true; }, &s)) << what << "\n"
                                                                             << services_->logs();
            // Every frame after the last honest one lies, for 20 frames.
            ASSERT_TRUE(services_->command(cam, std::string("hostile ") + c.mode)) << what;
        }
        const int64_t lastHonest = tiny ? -1 : delivered(cam);
        ASSERT_TRUE(tiny || lastHonest >= 0) << what;
        Picture pic;
        const int64_t end = nowMs() + kEventuallyMs;
        while (delivered(cam) < lastHonest + 20 && nowMs() < end) {
            if (source_->idle(pic.argb.data(), kW, kH) && c.refused) {
                const bool stamped = emucam::readStamp(pic.reader(), &s);
                EXPECT_TRUE(stamped && lastHonest >= 0 &&
                            atOrAfter(static_cast<uint16_t>(lastHonest), s.sequence))
                    << what << ": a frame sent after the last honest one was shown";
            }
            testsupport::pause(5);
        }
        ASSERT_GE(delivered(cam), lastHonest + 20) << what;

        // Honest again: the picture returns, with frames sent after that
        // (after tiny buffers, once the stream is made again for its
        // silence, with buffers agreed anew).
        ASSERT_TRUE(services_->command(cam, "honest")) << what;
        const auto since = static_cast<uint16_t>(delivered(cam));
        EXPECT_TRUE(waitForStamp(
            [&](const Stamp& x) { return x.sequence != since && atOrAfter(x.sequence, since); }, &s,
            &pic))
            << what << "\n"
            << services_->logs();
        if (std::string(c.format) != "GRAY8")
            expectBars(pic);

        source_.reset();
        // A lie that lasts past the stall limit (on a slow machine, any of
        // them) is a stall, told as one.
        const auto lines = takeLines();
        EXPECT_EQ(notOneIncident(lines), "") << what << "\n" << joined(lines);
        services_->command(cam, "unplug");
    }
    // Nothing is left in shared memory for any of these cameras.
    EXPECT_EQ(sharedMemoryOfConverters(), shmBefore);
}

// The session the capture core's list uses.
std::shared_ptr<PwSession> gSession;
std::shared_ptr<PwSession> testSession() {
    return gSession;
}

TEST_F(Hostile, NamesAndLabelsReachWidgetsAndLinesAsText) {
    using namespace platform::capture;
    using testsupport::shownInFailure;
    using testsupport::terminalSafe;
    const std::string fffd = "\xef\xbf\xbd";
    const int cam =
        services_->addCamera("named.cam", "Cam\x1b]52;c;aGk=\x07\r\xff", "YUY2", "160x120", 5);
    ASSERT_TRUE(services_->command(cam, "hostile names"));
    ASSERT_TRUE(waitForNode("named.cam")) << services_->logs();

    // The name the program lists it under, shows it under and keeps its
    // settings under.
    gSession = session_;
    setPipewireSessionForTesting(testSession);
    CameraChoice choice;
    choice.route = "pipewire";
    const CameraList list = listCameras(choice);
    setPipewireSessionForTesting(nullptr);
    gSession.reset();
    ASSERT_EQ(list.cameras.size(), 1u);
    const std::string name = list.cameras[0].name;
    EXPECT_EQ(name, "Cam" + fffd + "]52;c;aGk=" + fffd + fffd + fffd);

    source_ = std::make_unique<PipewireSource>(session_, "named.cam", name);
    ASSERT_TRUE(source_->open(kW, kH)) << services_->logs();
    const std::vector<ControlInfo> controls = source_->controls();
    ASSERT_EQ(controls.size(), 3u);
    std::vector<std::string> texts;
    for (const ControlInfo& c : controls) {
        texts.push_back(c.name);
        for (const auto& [value, label] : c.menu) texts.push_back(label);
    }
    // What the settings view shows, as widgets and accessible names.
    SettingsModel model(*source_);
    for (const SettingsRow& r : model.rows()) {
        texts.push_back(r.name);
        for (const auto& [value, label] : r.entries) texts.push_back(label);
    }
    for (const std::string& t : texts) {
        EXPECT_TRUE(terminalSafe(t)) << shownInFailure(t);
        EXPECT_LE(t.size(), kMaxControlName) << shownInFailure(t);
    }
    EXPECT_NE(std::find(texts.begin(), texts.end(), fffd + "]52;c;aGk=" + fffd + "Brightness"),
              texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "50 " + fffd + "Hz"), texts.end());
    // The character across the 64th byte is left out whole.
    EXPECT_NE(std::find(texts.begin(), texts.end(),
                        "White Balance, Automatic, White Balance, Automatic, White Balan"),
              texts.end());

    // The prompt: a value set, one out of range.
    std::ostringstream out;
    std::istringstream in("1 5\n1 999\nq\n");
    EXPECT_EQ(runSettingsPrompt(*source_, in, out), platform::noErr);
    std::istringstream said(out.str());
    for (std::string line; std::getline(said, line);)
        EXPECT_TRUE(terminalSafe(line)) << shownInFailure(line);

    source_.reset();
    for (const std::string& line : takeLines())
        EXPECT_TRUE(terminalSafe(line)) << shownInFailure(line);
}

// A producer's own buffers that are not shared memory (a file on disk, which
// could as well be one on a mount it serves whose reads never end; a
// character device) are announced as memfds all the same: not one frame is
// read from them, and the camera is given up with one line.
TEST_F(Hostile, BuffersThatAreNotSharedMemoryAreNeverRead) {
    int n = 0;
    for (const char* mode : {"file", "zero"}) {
        const std::string name = "foreign.cam" + std::to_string(n++);
        const int cam = services_->addCamera(name, "Foreign Camera", "YUY2+own", "160x120", 7);
        ASSERT_TRUE(services_->command(cam, std::string("hostile ") + mode)) << mode;
        open(name);
        Picture pic;
        std::vector<std::string> lines;
        const int64_t end = nowMs() + kEventuallyMs;
        bool shown = false;
        while (lines.empty() && nowMs() < end) {
            shown = source_->idle(pic.argb.data(), kW, kH) || shown;
            {
                std::lock_guard<std::mutex> lock(gLinesMutex);
                lines = gLines;
            }
            testsupport::pause(5);
        }
        // Frames went out all the while, and none was shown.
        EXPECT_GE(delivered(cam), 0) << mode << "\n" << services_->logs();
        EXPECT_FALSE(shown) << mode;
        ASSERT_EQ(lines.size(), 1u) << mode << "\n" << joined(lines);
        EXPECT_NE(lines[0].find("not shared memory"), std::string::npos) << lines[0];
        EXPECT_TRUE(testsupport::terminalSafe(lines[0])) << testsupport::shownInFailure(lines[0]);
        source_.reset();
        EXPECT_EQ(takeLines().size(), 1u) << mode;
        services_->command(cam, "unplug");
    }
}

// PipeWire's thread held inside a frame's callback, for good (as whatever a
// producer could make the callback wait on would hold it): the stall is
// still said, and close() still returns, with the loop's lock held all the
// while.
std::mutex gHoldMutex;
std::condition_variable gHoldCv;
bool gReleased = false;
void holdTheCallback() {
    std::unique_lock<std::mutex> lock(gHoldMutex);
    gHoldCv.wait(lock, [] { return gReleased; });
}

TEST_F(Hostile, ACallbackHeldForGoodStillGivesTheStallLineAndCloseReturns) {
    services_->addCamera("held.cam", "Held Camera", "YUY2", "160x120", 4);
    open("held.cam");
    Stamp s;
    ASSERT_TRUE(waitForStamp([](const Stamp&) { return true; }, &s)) << services_->logs();
    takeLines();
    gReleased = false;
    platform::capture::setPipewireFrameHookForTesting(holdTheCallback);

    std::vector<std::string> lines;
    int64_t end = nowMs() + kEventuallyMs;
    while (lines.empty() && nowMs() < end) {
        testsupport::pause(20);
        std::lock_guard<std::mutex> lock(gLinesMutex);
        lines = gLines;
    }
    // Closed from another thread, so that a close() that never returns
    // fails the test rather than hanging it.
    std::mutex closedMutex;
    std::condition_variable closedCv;
    bool closed = false;
    std::thread closer([&] {
        source_.reset();
        std::lock_guard<std::mutex> lock(closedMutex);
        closed = true;
        closedCv.notify_all();
    });
    bool closedWhileHeld = false;
    {
        std::unique_lock<std::mutex> lock(closedMutex);
        closedWhileHeld = closedCv.wait_for(lock, std::chrono::milliseconds(kEventuallyMs),
                                            [&] { return closed; });
    }
    {
        std::lock_guard<std::mutex> lock(gHoldMutex);
        gReleased = true;
    }
    gHoldCv.notify_all();
    closer.join();
    platform::capture::setPipewireFrameHookForTesting(nullptr);

    ASSERT_EQ(lines.size(), 1u) << joined(lines);
    EXPECT_EQ(stallStep(lines[0]), 0) << lines[0];
    EXPECT_TRUE(closedWhileHeld);
    // Nothing more is said once it was closed.
    EXPECT_EQ(takeLines(), lines);
}

// A producer's own buffer may lie anywhere in its file (a memfd of any size
// costs only the pages written): a frame past its first 4 GiB is read from
// where it is, not from 4 GiB before it.
TEST_F(Hostile, AFramePastFourGiBOfItsFileIsReadWhereItIs) {
    const int cam = services_->addCamera("far.cam", "Far Camera", "YUY2+own", "160x120", 9);
    ASSERT_TRUE(services_->command(cam, "hostile far"));
    open("far.cam");
    Stamp s;
    Picture pic;
    ASSERT_TRUE(waitForStamp([](const Stamp&) { return true; }, &s, &pic)) << services_->logs();
    EXPECT_EQ(s.camera, 9);
    expectBars(pic);
}

}  // namespace
