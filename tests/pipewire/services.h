#pragma once
// A private PipeWire session for one test: its own runtime folder, session
// bus, daemon and session manager, all stopped by pid and removed at the end.
// The test process itself is pointed at it (XDG_RUNTIME_DIR), so sessions it
// makes connect there.
#include <memory>
#include <string>
#include <vector>

#include "support/child.h"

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
                  const std::string& v4l2Path = "", const std::string& busInfo = "");
    // The daemon stopped (then the session manager and the cameras, as they
    // go with it), then started again with no camera.
    bool restartDaemon();
    // Sends a command and waits for its acknowledgement.
    bool command(int camera, const std::string& line);
    testsupport::Process& camera(int i) { return *cameras_[static_cast<size_t>(i)].process; }

  private:
    bool startDaemon();
    struct Cam {
        std::unique_ptr<testsupport::Process> process;
        std::string control;
        int commands = 0;
    };
    std::string dir_;
    bool ready_ = false;
    std::unique_ptr<testsupport::Process> bus_, daemon_, manager_;
    std::vector<Cam> cameras_;
};

}  // namespace pwtest
