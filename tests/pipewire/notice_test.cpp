// What a user who never reads standard error is told: the shipped glyphcam,
// started as a desktop menu starts it (standard error to a file), on the
// test's own session bus with a stand-in notification service
// (notify_service) and emulated Video4Linux cameras. Each line that asks the
// user to act is shown once more as a notification, in the same words, once
// per cause however often it comes back; with standard error on a terminal,
// the line alone. That no service costs no time at the start is measured in
// bench/notices.sh.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "camera/window_reading.h"
#include "pipewire/services.h"
#include "support/child.h"
#include "support/temp_dir.h"
#include "support/x11.h"

extern char** environ;

using emucam::ageMs;
using emucam::nowMs;
using emucam::Stamp;
using testsupport::Process;

namespace {

// Generous: under ThreadSanitizer on a busy machine a start with a window,
// the bus and the notification service takes many seconds.
constexpr int kEventuallyMs = 60000;
const char kIdentity[] = "glyphcam|io.github.glyphcam.Glyphcam|glyphcam|";
const char kDesktopEntry[] = "|io.github.glyphcam.Glyphcam";

std::string readFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The lines of standard error, without the program's prefix.
std::vector<std::string> saidLines(const std::string& err) {
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("glyphcam: ", 0) == 0)
            lines.push_back(line.substr(10));
    return lines;
}

// The body of a recorded notification, checking the program's name and icon.
std::string bodyOf(const std::string& notification) {
    EXPECT_EQ(notification.rfind(kIdentity, 0), 0u) << notification;
    const size_t end = notification.rfind(kDesktopEntry);
    EXPECT_NE(end, std::string::npos) << notification;
    if (notification.rfind(kIdentity, 0) != 0 || end == std::string::npos)
        return "";
    return notification.substr(sizeof kIdentity - 1, end - (sizeof kIdentity - 1));
}

// glyphcam with its standard error on a terminal of its own (a pseudo
// terminal the test reads), stopped by its pid at the end.
class OnTerminal {
  public:
    OnTerminal(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            return;
        const std::string slave = ptsname(master_);
        // Made before the child exists, as testsupport::Process does.
        std::vector<std::string> merged(env);
        for (char** e = environ; *e; ++e) {
            const std::string kv(*e);
            const std::string key = kv.substr(0, kv.find('=') + 1);
            bool over = false;
            for (const auto& o : env) over = over || o.compare(0, key.size(), key) == 0;
            if (!over)
                merged.push_back(kv);
        }
        std::vector<char*> args, envp;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const auto& kv : merged) envp.push_back(const_cast<char*>(kv.c_str()));
        envp.push_back(nullptr);
        posix_spawn_file_actions_t moves;
        posix_spawn_file_actions_init(&moves);
        posix_spawn_file_actions_addopen(&moves, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&moves, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&moves, 2, slave.c_str(), O_RDWR | O_NOCTTY, 0);
        pid_t pid = -1;
        if (posix_spawn(&pid, args[0], &moves, nullptr, args.data(), envp.data()) == 0)
            pid_ = pid;
        posix_spawn_file_actions_destroy(&moves);
    }
    ~OnTerminal() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0)
            close(master_);
    }
    // Waits until the terminal shows `text`.
    bool waitFor(const std::string& text, int timeoutMs) {
        for (const int64_t end = nowMs() + timeoutMs;
             said_.find(text) == std::string::npos && nowMs() < end;) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char buf[4096];
                const ssize_t n = read(master_, buf, sizeof buf);
                if (n <= 0)
                    break;
                said_.append(buf, static_cast<size_t>(n));
            }
        }
        return said_.find(text) != std::string::npos;
    }
    const std::string& said() const { return said_; }

  private:
    int master_ = -1;
    pid_t pid_ = -1;
    std::string said_;
};

class DesktopNotices : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(testsupport::haveDisplay()) << testsupport::kNeedsDisplay;
        services_ = std::make_unique<pwtest::Services>();
        ASSERT_TRUE(services_->ready()) << services_->logs();
        ASSERT_TRUE(services_->startNotifications()) << services_->logs();
    }
    void TearDown() override {
        process_.reset();
        services_.reset();
    }

    // The environment glyphcam runs in: the test's bus, the emulated cameras
    // described by `cameras` (config lines after the global ones), and only
    // the Video4Linux route, which they are on. Each glyphcam has cameras of
    // its own: `where`, a folder of the test's.
    std::vector<std::string> env(const std::string& cameras, const std::string& where = "cams") {
        const std::string d = dir_ + "/" + where;
        mkdir(d.c_str(), 0700);
        std::ofstream(d + "/config") << "root = " << d << "/root\n"
                                     << "control = " << d << "/control\n"
                                     << "log = " << d << "/log\n"
                                     << cameras;
        std::vector<std::string> e = services_->env();
        e.push_back("EMUCAM_CONFIG=" + d + "/config");
        e.push_back("LD_PRELOAD=" EMUCAM_PRELOAD);
        e.push_back("GLYPHCAM_CAPTURE=v4l2");
        return e;
    }
    void start(const std::string& cameras) {
        process_ =
            std::make_unique<Process>(std::vector<std::string>{GLYPHCAM_BINARY}, env(cameras));
        window_ = testsupport::findWindowBySize(emucam::kWindowW, emucam::kWindowH, kEventuallyMs);
        ASSERT_NE(window_, 0u) << process_->err();
        testsupport::bringOnScreen(window_);
    }

    // Escape: a clean exit with the sending thread still there (the
    // sanitizers' leak check included).
    testsupport::ChildResult quit() {
        testsupport::bringOnScreen(window_);
        testsupport::shell("xdotool key Escape");
        const testsupport::ChildResult r = process_->wait(60000);
        EXPECT_TRUE(r.exited) << r.err;
        EXPECT_EQ(r.status, 0) << r.err;
        return r;
    }

    // Waits until `n` notifications have been recorded.
    bool waitForNotifications(size_t n) {
        for (const int64_t end = nowMs() + kEventuallyMs;
             services_->notifications().size() < n && nowMs() < end;)
            testsupport::pause(20);
        return services_->notifications().size() >= n;
    }

    // Sends a command to the emulated cameras and waits until it is done.
    void control(const std::string& line) {
        const int fd = ::open((dir_ + "/cams/control").c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        const std::string text = line + "\n";
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
        const std::string ack = "ack " + std::to_string(++commands_) + "\n";
        for (const int64_t end = nowMs() + kEventuallyMs;
             readFile(dir_ + "/cams/log").find(ack) == std::string::npos && nowMs() < end;)
            testsupport::pause(10);
        ASSERT_NE(readFile(dir_ + "/cams/log").find(ack), std::string::npos) << line;
    }

    const testsupport::TempDir tmp_{"notices"};
    const std::string& dir_ = tmp_.path();
    std::unique_ptr<pwtest::Services> services_;
    std::unique_ptr<Process> process_;
    unsigned long window_ = 0;
    int commands_ = 0;
};

// No camera: the line that says so, and that glyphcam waits for one, is
// shown once, in its own words, with the program's name and icon.
TEST_F(DesktopNotices, NoCamera_OneNotificationInTheLinesWords) {
    start("[camera]\ncard = Late Camera\nplugged = 0\n");
    ASSERT_TRUE(waitForNotifications(1)) << process_->err() << services_->logs();
    // Plugged in and pulled out again: nothing more to tell.
    for (int i = 0; i < 3; ++i) {
        control("replug 0");
        Stamp s;
        ASSERT_TRUE(emucam::waitForStamp(
            window_, [](const Stamp&) { return true; }, kEventuallyMs, &s))
            << process_->err();
        control("unplug 0");
    }
    const std::string said = quit().err;
    const std::vector<std::string> notes = services_->notifications();
    ASSERT_EQ(notes.size(), 1u) << services_->logs();
    const std::vector<std::string> lines = saidLines(said);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(bodyOf(notes[0]), lines[0]);
    EXPECT_EQ(lines[0].rfind("no camera found", 0), 0u) << lines[0];
}

// A camera that another program holds each time it comes back: the line is
// said at every return, the notification only the first time.
TEST_F(DesktopNotices, BusyAtEveryReplug_OneNotification) {
    start("[camera]\ncard = Desk Camera\n");
    Stamp s;
    ASSERT_TRUE(emucam::waitForStamp(
        window_, [](const Stamp&) { return true; }, kEventuallyMs, &s))
        << process_->err();
    for (int i = 0; i < 5; ++i) {
        control("set 0 fail = S_FMT:EBUSY:1");
        control("unplug 0");
        testsupport::pause(200);
        const int64_t replugged = nowMs();
        control("replug 0");
        // Refused once, then taken again on the back-off.
        ASSERT_TRUE(emucam::waitForStamp(
            window_, [&](const Stamp& x) { return ageMs(x) < nowMs() - replugged; }, kEventuallyMs,
            &s))
            << process_->err();
    }
    ASSERT_TRUE(waitForNotifications(1)) << process_->err() << services_->logs();
    const std::vector<std::string> lines = saidLines(quit().err);
    std::vector<std::string> busy;
    for (const std::string& l : lines)
        if (l.find("Device or resource busy") != std::string::npos)
            busy.push_back(l);
    // The loop did bring the line back: it is the notification that stays one.
    ASSERT_GE(busy.size(), 2u) << process_->err();
    const std::vector<std::string> notes = services_->notifications();
    ASSERT_EQ(notes.size(), 1u) << services_->logs();
    EXPECT_EQ(bodyOf(notes[0]), busy[0]);
}

// Standard error on a terminal: the user reads the line there, and nothing
// else is shown. Another glyphcam started after the first has said its line,
// with standard error to a file, is shown its notification: the only one.
TEST_F(DesktopNotices, OnATerminal_TheLineAlone) {
    const std::string cameras = "[camera]\ncard = Late Camera\nplugged = 0\n";
    OnTerminal onTerminal({GLYPHCAM_BINARY}, env(cameras, "terminal"));
    ASSERT_TRUE(onTerminal.waitFor("no camera found", kEventuallyMs)) << onTerminal.said();
    process_ = std::make_unique<Process>(std::vector<std::string>{GLYPHCAM_BINARY}, env(cameras));
    ASSERT_TRUE(waitForNotifications(1)) << process_->err() << services_->logs();
    process_->wait(0);
    EXPECT_EQ(services_->notifications().size(), 1u) << services_->logs();
}

}  // namespace
