#pragma once
// A private PipeWire session for one test: its own runtime folder, session
// bus, daemon and session manager, all stopped by pid and removed at the end.
// The test process itself is pointed at it (XDG_RUNTIME_DIR,
// DBUS_SESSION_BUS_ADDRESS), so sessions it makes connect there. On demand,
// the camera portal on that bus too, with a stand-in for the desktop's
// permission dialog.
#include <memory>
#include <string>
#include <vector>

#include "support/child.h"

// GLib's, declared as gio declares it, so that this header needs no GLib.
typedef struct _GDBusConnection GDBusConnection;

namespace pwtest {

class Services {
  public:
    // withDaemon false: the folder alone, with no daemon in it.
    explicit Services(bool withDaemon = true);
    ~Services();
    Services(const Services&) = delete;
    Services& operator=(const Services&) = delete;

    const std::string& dir() const { return dir_; }
    std::vector<std::string> env() const;
    bool ready() const { return ready_; }
    std::string logs() const;

    // A synthetic camera (tests/pipewire/pw_camera.cpp); returns its index.
    int addCamera(const std::string& name, const std::string& description,
                  const std::string& format, const std::string& size, int number,
                  const std::string& v4l2Path = "", const std::string& busInfo = "",
                  const std::string& clientId = "");
    // The daemon stopped (then the session manager and the cameras, as they
    // go with it), then started again with no camera.
    bool restartDaemon();
    // Sends a command and waits for its acknowledgement.
    bool command(int camera, const std::string& line);

    // The camera portal: the permission store, xdg-desktop-portal and, as
    // the desktop's dialog, portal_access answering `answer` (grant, deny
    // or silent; none: no dialog, so the portal has no camera access to
    // offer). False when one of them did not come up (see logs()).
    bool startPortal(const std::string& answer);
    // How many times the stand-in dialog has been asked.
    int portalQuestions() const;
    // Calls to the camera portal's `method` seen on the bus since
    // startPortal() (a monitor of the bus counts them).
    int portalCalls(const std::string& method) const;
    // Changes the answer the portal keeps for every program it has one for
    // ("yes" or "no"), as the desktop's privacy settings do.
    bool setKeptAnswer(const std::string& answer) const;
    // A stand-in for the desktop's notification service on the bus
    // (notify_service); false when it did not come up.
    bool startNotifications();
    // What it was asked to show so far, one "APP|ICON|SUMMARY|BODY|ENTRY"
    // each, in order.
    std::vector<std::string> notifications() const;
    // Whether `name` has an owner on the session bus now.
    bool nameOwned(const std::string& name) const;
    testsupport::Process& camera(int i) { return *cameras_[static_cast<size_t>(i)].process; }
    // The daemon's process id (-1 when none runs), to hold it still (SIGSTOP).
    int daemonPid() const { return daemon_ ? daemon_->pid() : -1; }

  private:
    bool startDaemon();
    bool waitForSessionManager() const;
    struct Cam {
        std::unique_ptr<testsupport::Process> process;
        std::string control;
        int commands = 0;
    };
    std::string dir_;
    bool ready_ = false;
    bool waitForName(const std::string& name) const;
    // A new connection to the session's private bus (null if it cannot be
    // had); the caller unrefs it.
    GDBusConnection* connectToBus() const;

    std::unique_ptr<testsupport::Process> bus_, daemon_, manager_;
    std::unique_ptr<testsupport::Process> store_, dialog_, portal_, monitor_, notices_;
    std::vector<Cam> cameras_;
};

}  // namespace pwtest
