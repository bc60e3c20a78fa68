#pragma once
// How a camera source meets a camera that stops sending pictures or goes
// away: the same for every backend, so that a user meets one behaviour, and
// reads the same lines, whichever way the camera is reached.
//
// A backend reports what happened (a frame, a stall or stream error, the
// camera gone, the camera back, an attempt refused and why) and performs
// the step it is told (restart the stream, reopen the camera, release it).
// Recovery decides when, and says what the user sees: one line an incident.
//
//   - no frame for stallMs(): the stream is restarted ("…; restarting its
//     stream"); if that does not help the camera is reopened; if that does
//     not either, it says it keeps trying and reopens it after backoffMs(0),
//     backoffMs(1) ... and says so when pictures come back;
//   - the camera vanishes: "disconnected; waiting for it to come back". It
//     is looked for again when the backend says its nodes changed, or, when
//     the node it was reached through stays (a loopback device, PipeWire's
//     V4L2 layer: no event will say the camera is back), on the back-off
//     from the moment it went. Its return is one line, "reconnected";
//   - a camera that is back but refuses to start is retried on the back-off,
//     saying why once.
//
// Not thread-safe: one thread (the backend's worker) drives it. Time is the
// capture clock in ms, passed in, so a test can drive it step by step.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>

#include "platform/desktop/report.h"

namespace platform::capture {

// One line about a camera on standard error: camera "NAME" WHAT (or
// camera "NAME": WHAT when it starts with the colon), the name quoted as
// outside text. Every line a source prints about its camera goes
// through here (the verbose ones only with GLYPHCAM_VERBOSE).
void reportCamera(const std::string& name, const std::string& what, Notice notice = Notice::None);
void reportCameraVerbose(const std::string& name, const std::string& what);

namespace recovery {

// No frame for 2 s, or for 4 frame intervals if that is longer (a camera
// set to a slow rate in the dark), is a stall.
constexpr int kStallMs = 2000;
constexpr int kStallIntervals = 4;
inline int stallMs(int frameIntervalMs) {
    return std::max(kStallMs, kStallIntervals * frameIntervalMs);
}

// The pause before the next attempt after `failures` failed ones in a row:
// 1 s, 2 s, 4 s ... up to 30 s, so a camera that comes back is found soon
// and one that does not costs next to nothing.
constexpr int kBackoffFirstMs = 1000;
constexpr int kBackoffMaxMs = 30000;
inline int backoffMs(int failures) {
    return std::min(kBackoffMaxMs, kBackoffFirstMs << std::min(std::max(failures, 0), 5));
}

}  // namespace recovery

class Recovery {
  public:
    enum class State {
        Closed,
        Streaming,  // a stream is set up; frames are due
        Lost,       // the camera went; only a change of nodes brings it back
        Waiting,    // released; the next attempt is due at dueAt()
    };
    // What the backend is to do now.
    enum class Step {
        None,
        Restart,  // stop and start the stream, keeping the camera open
        Reopen,   // close the camera, find it again, open and start it
        Release,  // close what is open: nothing will come of it for now
    };

    // `name`: what the user is shown. While *quiet is set the user has moved
    // on (the source is closing): nothing is reported.
    explicit Recovery(std::string name, const std::atomic<bool>* quiet = nullptr);

    // The camera was opened and its stream started: everything starts afresh.
    void opened(int64_t now, int frameIntervalMs);
    void close() { state_ = State::Closed; }

    // What happened, as the backend saw it.
    void frame(int64_t now);
    // The stream failed but the camera is there (a queue error); `why` ends
    // "camera "NAME" …".
    Step streamFailed(int64_t now, const std::string& why);
    // The camera is gone; `reason` is shown in brackets when not empty.
    // `nodeStays`: the node it was reached through is still there and will
    // send no event when the camera returns.
    void gone(int64_t now, const std::string& reason, bool nodeStays);
    // The step last asked for worked: the stream runs again; `where` it is
    // now, for the verbose line after a reopen.
    void started(int64_t now, int frameIntervalMs, const std::string& where);
    // The step last asked for (or the stream by itself) failed, the camera
    // being there; `reason` says why, after "camera "NAME" ", and `notice`
    // what it asks the user to act on (another program holds the camera).
    Step refused(int64_t now, const std::string& reason, Notice notice = Notice::None);
    // The backend's nodes changed (a hotplug event, the registry).
    Step nodesChanged(int64_t now);
    // The clock moved on: a stall, or the end of a pause, may be due.
    Step tick(int64_t now);
    // Known only once the stream agreed its format (0: unknown).
    void setFrameInterval(int frameIntervalMs);

    State state() const { return state_; }
    // When tick() next has something to do; INT64_MAX when only an event can
    // change anything.
    int64_t dueAt() const;

  private:
    Step stall(int64_t now, const std::string& why);
    Step giveUp(int64_t now, const std::string& firstLine, Notice notice = Notice::None);
    void backOff(int64_t now);
    void say(const std::string& what, Notice notice = Notice::None) const;
    void sayVerbose(const std::string& what) const;

    const std::string name_;
    const std::atomic<bool>* quiet_;
    State state_ = State::Closed;
    Step asked_ = Step::None;  // the step whose outcome is awaited
    int intervalMs_ = 0;
    int64_t lastFrameAt_ = 0;    // or when the stream was (re)made
    int64_t actionAt_ = 0;       // the next stall check or attempt
    int attempts_ = 0;           // steps since the last frame: 1 restart, 2 reopen
    int failures_ = 0;           // failed attempts in a row, for the back-off
    bool gaveUp_ = false;        // the "keeps trying" line was printed
    bool disconnected_ = false;  // the camera went; coming back is a reconnection
};

}  // namespace platform::capture
