#include "pipewire/services.h"

#include <gio/gio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "support/clock.h"
#include "support/temp_dir.h"

namespace pwtest {

using testsupport::Process;

namespace {

// The stand-in dialog's portal backend: its desktop's name, and the bus
// name its .portal file gives.
const char kDesktop[] = "glyphcamtest";
const char kDialogName[] = "org.freedesktop.impl.portal.desktop.glyphcamtest";
const char kCameraInterface[] = "org.freedesktop.portal.Camera";
const char kStoreName[] = "org.freedesktop.impl.portal.PermissionStore";
constexpr int kStartMs = 20000;

using testsupport::nowMs;

// What a helper is running now, for a failure's report: a daemon that never
// made its socket may still be a copy of the test that has not started it.
std::string running(const Process& p) {
    char exe[4096];
    const ssize_t n =
        readlink(("/proc/" + std::to_string(p.pid()) + "/exe").c_str(), exe, sizeof exe - 1);
    return " (pid " + std::to_string(p.pid()) + ", " +
           (n > 0 ? std::string(exe, static_cast<size_t>(n)) : "ended") + ")";
}

}  // namespace

Services::Services(bool withDaemon) {
    // Under $TMPDIR, which the test command removes whole even after a run
    // that was killed; /tmp when that path would leave the sockets made
    // in it (the bus, pipewire-0) over the 107 bytes a socket's path may take.
    const std::string root = testsupport::tempRoot();
    std::string tmpl = (root.size() <= 60 ? root : "/tmp") + "/glyphcam-pw-XXXXXX";
    dir_ = mkdtemp(tmpl.data()) ? tmpl : std::string();
    chmod(dir_.c_str(), 0700);
    for (const char* sub : {"/state", "/config", "/data", "/cache"})
        mkdir((dir_ + sub).c_str(), 0700);
    // The daemon started here, not one a remote name points elsewhere.
    unsetenv("PIPEWIRE_REMOTE");
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    setenv("PIPEWIRE_RUNTIME_DIR", dir_.c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir_ + "/bus").c_str(), 1);
    if (!withDaemon) {
        ready_ = true;
        return;
    }
    std::ofstream(dir_ + "/bus.conf")
        << "<busconfig><type>session</type><listen>unix:path=" << dir_
        << "/bus</listen><auth>EXTERNAL</auth>"
           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    bus_ = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + dir_ + "/bus.conf",
                                 "--nofork"},
        env());
    struct stat st;
    for (int i = 0; i < 1000 && stat((dir_ + "/bus").c_str(), &st) != 0; ++i)
        testsupport::pause(20);
    ready_ = startDaemon();
}

bool Services::startDaemon() {
    struct stat st;
    daemon_ = std::make_unique<Process>(std::vector<std::string>{"/usr/bin/pipewire"}, env());
    for (int i = 0; i < 1000 && stat((dir_ + "/pipewire-0").c_str(), &st) != 0; ++i)
        testsupport::pause(20);
    if (stat((dir_ + "/pipewire-0").c_str(), &st) != 0)
        return false;
    manager_ = std::make_unique<Process>(std::vector<std::string>{"/usr/bin/wireplumber"}, env());
    return waitForSessionManager();
}

// Links, and the portal's grants, are the session manager's: a camera
// opened before it serves waits for its first frame, and may be counted as
// stalled. It serves once its scripts have made the "default" metadata.
bool Services::waitForSessionManager() const {
    const int64_t end = testsupport::nowMs() + 30000;
    while (testsupport::nowMs() < end) {
        Process ls({"/usr/bin/pw-cli", "ls", "Metadata"}, env());
        const testsupport::ChildResult r = ls.wait(20000);
        if (r.out.find("metadata.name = \"default\"") != std::string::npos)
            return true;
        testsupport::pause(50);
    }
    return false;
}

bool Services::restartDaemon() {
    // The daemon first, as when it crashes: its clients learn of it from the
    // broken connection, not from nodes being removed.
    daemon_.reset();
    manager_.reset();
    for (auto it = cameras_.rbegin(); it != cameras_.rend(); ++it) it->process.reset();
    cameras_.clear();
    // The daemon leaves its socket behind when killed.
    unlink((dir_ + "/pipewire-0").c_str());
    unlink((dir_ + "/pipewire-0.lock").c_str());
    return startDaemon();
}

Services::~Services() {
    // Stopped in reverse order, each by its pid.
    notices_.reset();
    monitor_.reset();
    portal_.reset();
    dialog_.reset();
    store_.reset();
    for (auto it = cameras_.rbegin(); it != cameras_.rend(); ++it) it->process.reset();
    manager_.reset();
    daemon_.reset();
    bus_.reset();
    std::error_code ignored;
    if (!dir_.empty())
        std::filesystem::remove_all(dir_, ignored);
    unsetenv("PIPEWIRE_RUNTIME_DIR");
}

std::vector<std::string> Services::env() const {
    return {"XDG_RUNTIME_DIR=" + dir_,
            "PIPEWIRE_RUNTIME_DIR=" + dir_,
            "XDG_STATE_HOME=" + dir_ + "/state",
            "XDG_CONFIG_HOME=" + dir_ + "/config",
            "XDG_DATA_HOME=" + dir_ + "/data",
            "XDG_CACHE_HOME=" + dir_ + "/cache",
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir_ + "/bus",
            "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + dir_ + "/no-system-bus",
            "PIPEWIRE_LOG_SYSTEMD=false",
            "DISABLE_RTKIT=1"};
}

std::string Services::logs() const {
    std::string s;
    if (daemon_)
        s += "pipewire" + running(*daemon_) + ":\n" + daemon_->err();
    if (manager_)
        s += "wireplumber" + running(*manager_) + ":\n" + manager_->err();
    if (store_)
        s += "permission store:\n" + store_->err();
    if (dialog_)
        s += "dialog:\n" + dialog_->out() + dialog_->err();
    if (portal_)
        s += "portal:\n" + portal_->err();
    for (const Cam& c : cameras_) s += "camera:\n" + c.process->out() + c.process->err();
    if (notices_)
        s += "notifications:\n" + notices_->out() + notices_->err();
    return s;
}

int Services::addCamera(const std::string& name, const std::string& description,
                        const std::string& format, const std::string& size, int number,
                        const std::string& v4l2Path, const std::string& busInfo,
                        const std::string& clientId) {
    Cam c;
    c.control = dir_ + "/control-" + std::to_string(cameras_.size());
    std::vector<std::string> argv{testsupport::besideTests("pw_camera"),
                                  name,
                                  description,
                                  format,
                                  size,
                                  std::to_string(number),
                                  c.control};
    if (!v4l2Path.empty() || !busInfo.empty())
        argv.push_back(v4l2Path);
    if (!busInfo.empty() || !clientId.empty())
        argv.push_back(busInfo);
    if (!clientId.empty())
        argv.push_back(clientId);
    c.process = std::make_unique<Process>(argv, env());
    c.process->waitForOutput("started", 20000);
    cameras_.push_back(std::move(c));
    return static_cast<int>(cameras_.size()) - 1;
}

bool Services::command(int camera, const std::string& line) {
    Cam& c = cameras_[static_cast<size_t>(camera)];
    std::ofstream(c.control) << line << "\n" << std::flush;
    return c.process->waitForOutput("ack " + std::to_string(++c.commands) + "\n", 20000);
}

bool Services::startNotifications() {
    notices_ = std::make_unique<Process>(
        std::vector<std::string>{testsupport::besideTests("notify_service")}, env());
    return notices_->waitForOutput("ready\n", kStartMs);
}

std::vector<std::string> Services::notifications() const {
    std::vector<std::string> said;
    if (!notices_)
        return said;
    const std::string out = notices_->out();
    const std::string mark = "notify ";
    for (size_t at = 0; at < out.size();) {
        const size_t end = out.find('\n', at);
        if (end == std::string::npos)
            break;  // a line still being written
        if (out.compare(at, mark.size(), mark) == 0)
            said.push_back(out.substr(at + mark.size(), end - at - mark.size()));
        at = end + 1;
    }
    return said;
}

GDBusConnection* Services::connectToBus() const {
    return g_dbus_connection_new_for_address_sync(
        ("unix:path=" + dir_ + "/bus").c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

bool Services::nameOwned(const std::string& name) const {
    GDBusConnection* bus = connectToBus();
    if (!bus)
        return false;
    // Asked of the bus, never of the name itself: calling a name can start
    // a service for it.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, kStartMs, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return owned;
}

bool Services::waitForName(const std::string& name) const {
    const int64_t end = nowMs() + kStartMs;
    do {
        if (nameOwned(name))
            return true;
        testsupport::pause(50);
    } while (nowMs() < end);
    return false;
}

bool Services::startPortal(const std::string& answer) {
    if (!bus_)
        return false;
    // The portal finds the dialog through a .portal file for the desktop
    // named in XDG_CURRENT_DESKTOP, looked for in a folder of ours only.
    const std::string portals = dir_ + "/portals";
    mkdir(portals.c_str(), 0700);
    store_ = std::make_unique<Process>(
        std::vector<std::string>{"/usr/libexec/xdg-permission-store", "--replace"}, env());
    if (!waitForName(kStoreName))
        return false;
    // "none": a portal with nothing to ask the user through.
    if (answer != "none") {
        std::ofstream(portals + "/" + kDesktop + ".portal")
            << "[portal]\nDBusName=" << kDialogName
            << "\nInterfaces=org.freedesktop.impl.portal.Access;\nUseIn=" << kDesktop << "\n";
        dialog_ = std::make_unique<Process>(
            std::vector<std::string>{testsupport::besideTests("portal_access"), kDialogName,
                                     answer},
            env());
        if (!dialog_->waitForOutput("ready\n", kStartMs))
            return false;
    }
    // Everything said to the camera portal, before it can be called.
    monitor_ = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/dbus-monitor", "--address", "unix:path=" + dir_ + "/bus",
                                 std::string("interface='") + kCameraInterface + "'"},
        env());
    // A monitor is told its own name is lost once it watches.
    if (!monitor_->waitForOutput("member=NameLost", kStartMs))
        return false;
    std::vector<std::string> portalEnv = env();
    portalEnv.push_back("XDG_DESKTOP_PORTAL_DIR=" + portals);
    portalEnv.push_back(std::string("XDG_CURRENT_DESKTOP=") + kDesktop);
    portal_ = std::make_unique<Process>(
        std::vector<std::string>{"/usr/libexec/xdg-desktop-portal", "--replace"}, portalEnv);
    return waitForName("org.freedesktop.portal.Desktop");
}

int Services::portalQuestions() const {
    if (!dialog_)
        return 0;
    const std::string out = dialog_->out();
    int n = 0;
    for (size_t at = out.find("asked "); at != std::string::npos; at = out.find("asked ", at + 1))
        ++n;
    return n;
}

int Services::portalCalls(const std::string& method) const {
    if (!monitor_)
        return 0;
    const std::string out = monitor_->out(), member = "; member=" + method + "\n";
    int n = 0;
    for (size_t at = out.find(member); at != std::string::npos; at = out.find(member, at + 1))
        n += out.rfind(kCameraInterface, at) != std::string::npos;
    return n;
}

bool Services::setKeptAnswer(const std::string& answer) const {
    GDBusConnection* bus = connectToBus();
    if (!bus)
        return false;
    const char* const path = "/org/freedesktop/impl/portal/PermissionStore";
    // The camera's answers are kept in the table "devices" under "camera",
    // one per program (a program outside a sandbox has the empty id).
    GVariant* kept = g_dbus_connection_call_sync(
        bus, kStoreName, path, kStoreName, "Lookup", g_variant_new("(ss)", "devices", "camera"),
        G_VARIANT_TYPE("(a{sas}v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kStartMs, nullptr, nullptr);
    int changed = 0;
    if (kept) {
        GVariantIter* apps = nullptr;
        GVariant* data = nullptr;
        g_variant_get(kept, "(a{sas}v)", &apps, &data);
        const gchar* app = nullptr;
        GVariantIter* was = nullptr;
        while (g_variant_iter_loop(apps, "{&sas}", &app, &was)) {
            const gchar* now[] = {answer.c_str(), nullptr};
            GVariant* done = g_dbus_connection_call_sync(
                bus, kStoreName, path, kStoreName, "SetPermission",
                g_variant_new("(sbss^as)", "devices", TRUE, "camera", app, now), nullptr,
                G_DBUS_CALL_FLAGS_NO_AUTO_START, kStartMs, nullptr, nullptr);
            if (done) {
                g_variant_unref(done);
                ++changed;
            }
        }
        g_variant_iter_free(apps);
        g_variant_unref(data);
        g_variant_unref(kept);
    }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return changed > 0;
}

}  // namespace pwtest
