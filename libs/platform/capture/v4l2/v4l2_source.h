#pragma once
// A Video4Linux camera as a capture source.
//
// open() sets the camera up on the calling thread (the grabber's start is
// synchronous: it reports at once whether the camera works). From then on a
// capture worker does everything that talks to the driver: it waits for
// frames, converts the newest one to RGB into one of three buffers made
// beforehand and hands it over; it restarts a stream that stopped delivering,
// reopens the camera, and looks for it again after an unplug. idle() on the
// main thread only swaps a buffer pointer and scales the picture into the
// caller's buffer: it never waits on the driver, never takes a lock the
// worker holds across a driver call, and allocates nothing.
//
// Faults, each reported once (one line on standard error per incident):
//   - no frame for 2 s (or 4 frame intervals, if longer), or a queue error:
//     the stream is restarted; if that does not help the camera is reopened;
//     if that does not either, it says it keeps trying and reopens it
//     after 1 s, 2 s, 4 s ... up to every 30 s, and says so when pictures
//     come back;
//   - the camera vanishes (ENODEV): released at once; it is looked for again
//     only when a capture node appears (a hotplug event, no polling), and
//     only the same camera is taken: same USB port, same card name. Its last
//     applied settings are applied again. A camera that comes back but
//     cannot start (busy, no USB bandwidth) is retried with the same back-off,
//     and so is a node that stays while refusing (ENODEV) after its camera
//     went: it will send no event when the camera returns.
//
// Closing never waits on the driver for long: the worker is asked to stop
// and waited for until it has ended (at most kCloseWaitMs, however slow the
// machine is at converting a frame), but no longer once it is stuck in a
// slow call. A worker still inside a driver call then (uvcvideo can block 5 s in
// S_FMT or STREAMON) is left to finish that call on its own
// and says nothing more; it keeps the source alive until it returns, so only
// a source made by makeShared() can be left this way (others are joined).
// The user who presses Escape sees the window go at once.
//
// With Threading::Caller there is no worker: each idle() first does one
// step of the worker's job without waiting, on the calling thread. Tests use
// it to drive the camera step by step.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/capture/frame_handover.h"
#include "platform/capture/source.h"
#include "platform/capture/v4l2/v4l2_discovery.h"
#include "platform/capture/v4l2/v4l2_format.h"
#include "platform/capture/v4l2/v4l2_stream.h"
#include "platform/capture/v4l2/v4l2_sys.h"

namespace platform::capture {

class V4l2Source : public Source, public std::enable_shared_from_this<V4l2Source> {
  public:
    enum class Threading { Caller, Worker };
    V4l2Source(V4l2Sys& sys, std::string path, std::string name,
               Threading threading = Threading::Caller);
    // A worker-threaded source behind the Source interface whose close()
    // never waits long on a stuck driver (see above).
    static std::unique_ptr<Source> makeShared(V4l2Sys& sys, std::string path, std::string name);
    // How long close() waits at most for a worker before leaving it to
    // finish alone; no longer than until the worker has been inside the
    // driver for kSlowDriverMs. Generous: a worker that is not stuck ends
    // within one pass, which under the sanitizers on a slow machine can take
    // several hundred milliseconds, and one left running could still be
    // ending when the program exits.
    static constexpr int kCloseWaitMs = 2000;
    static constexpr int kSlowDriverMs = 50;
    ~V4l2Source() override;
    V4l2Source(const V4l2Source&) = delete;
    V4l2Source& operator=(const V4l2Source&) = delete;

    bool open(int w, int h) override;
    bool idle(uint8_t* argb, int w, int h) override;
    void close() override;
    std::vector<ControlInfo> controls() override;
    bool setControl(uint32_t id, int32_t value) override;
    void readSettings(UserDataRecord* out) override;
    int applySettings(const UserDataRecord& settings) override;
    std::string deviceKey() override;

    // close() left the worker inside a driver call; the source cannot be
    // opened again (makeShared's handle makes a new one).
    bool abandoned() const { return abandoned_; }
    bool streaming() const { return state_ == State::Streaming; }
    bool lost() const { return state_ == State::Lost; }
    // The format set on the camera at the last open (not changed by the worker).
    const v4l2_pix_format& format() const { return openedFormat_; }
    const CameraIdentity& identity() const { return identity_; }

  private:
    enum class State { Closed, Streaming, Lost, Failing };

    // The worker's job; waitMs is how long it may wait for something to happen.
    void work(int waitMs);
    void workStreaming(int64_t now, int waitMs);
    void workDown(int64_t now, int waitMs);
    void recover(int64_t now, const std::string& why);
    void fail(int64_t now, const std::string& firstLine);
    void backOff(int64_t now);
    bool nodeStays();
    void lose(int err);
    bool reopen(StreamFailure* failure);
    void dropStream();
    int stallMs() const;

    V4l2Sys& sys_;
    const std::string name_;
    const Threading threading_;
    int wantW_ = 0, wantH_ = 0;
    CameraIdentity identity_;         // of the camera opened first; what a reconnect looks for
    v4l2_pix_format openedFormat_{};  // as set by open()

    // Shared with the main thread, under mutex_: the stream's existence and
    // path, and the settings to apply again. Held only to swap or read
    // these, or by the main thread for a settings call; the worker never
    // holds it across a driver call.
    std::mutex mutex_;
    std::unique_ptr<V4l2Stream> stream_;
    std::string path_;
    UserDataRecord lastApplied_;

    // The worker's own state (the main thread reads state_ only).
    std::atomic<State> state_{State::Closed};
    int64_t lastFrameAt_ = 0;    // capture clock, ms
    int64_t actionAt_ = 0;       // when, without a frame, the next recovery step is due
    int attempts_ = 0;           // recovery steps since the last frame: 1 restart, 2 reopen
    int failures_ = 0;           // failed reopens in a row, for the back-off
    bool gaveUp_ = false;        // the "keeps trying" line was printed
    bool disconnected_ = false;  // the camera vanished; coming back is a reconnection

    FrameHandover frames_;  // to idle(), the newest winning

    // Told to stop: the worker ends its loop and, as the user has moved on,
    // reports nothing more.
    std::atomic<bool> stop_{false};
    std::thread worker_;
    std::mutex doneMutex_;
    std::condition_variable doneCv_;
    bool workerDone_ = false;  // under doneMutex_
    std::atomic<bool> abandoned_{false};
    std::atomic<int64_t> inDriverSince_{0};  // capture clock, ms; 0 when not
};

}  // namespace platform::capture
