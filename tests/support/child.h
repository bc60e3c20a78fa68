#pragma once
// Running things in child processes and collecting what they print.
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

struct ChildResult {
    bool exited = false;  // ended through exit (not a signal or a time-out)
    int status = -1;      // exit status when exited
    int signal = 0;       // the signal that ended it, if one did (not ours at a time-out)
    std::string out;      // standard output
    std::string err;      // standard error, then `stacks` if it did not end
    std::string stacks;   // at a time-out: what each thread was doing when it was killed
};

// Forks, runs fn in the child with standard output and error captured, and
// exits the child with status 0 when fn returns.
ChildResult runInChild(const std::function<void()>& fn, int timeoutMs = 10000);

// A running program whose standard output and error go to files that have
// no name (nothing is left behind however the test ends).
class Process {
  public:
    Process(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Waits until standard output contains `text`; false on time-out or exit.
    // The time-outs are for a program that hangs: a sanitized glyphcam
    // takes about 5 s from Escape to its end here, leak check included, and
    // they must hold on a machine 5 times slower.
    bool waitForOutput(const std::string& text, int timeoutMs = 30000);
    // Waits for the process to end; kills it after the time-out (its
    // threads' stacks, taken first, end the result's `err`).
    ChildResult wait(int timeoutMs = 60000);
    std::string out() const;
    std::string err() const;
    int pid() const { return pid_; }

  private:
    int pid_ = -1;
    int outFd_ = -1, errFd_ = -1;
    bool done_ = false;
    ChildResult result_;
};

// For the environment of a program under test that must reach no session
// bus: not the desktop's of whoever runs the tests, where its lines would
// show up as notifications (a test that wants them starts a bus of its own).
inline const char kNoSessionBus[] = "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/session-bus";

// Runs a shell command and returns its standard output.
std::string shell(const std::string& command);

// Whether process `pid` is still running, and what each of its threads is
// doing (its stack, through gdb), for the report of a test that found the
// process stuck or gone.
std::string threadStacks(int pid);

// Path of a file beside the test binary (helper programs are built there).
std::string besideTests(const std::string& name);

// Whether this machine has camera nodes of its own (/dev/video*): tests that
// expect none skip themselves there.
bool machineHasCameraNodes();

// Sleeps for ms milliseconds.
void pause(int ms);

}  // namespace testsupport
