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
// Faults, one line on standard error each: when and what is said is the
// capture core's (platform/capture/recovery.h); this source reports what
// the driver did and performs the steps: restart the stream, reopen the
// camera (found again by the same USB port and card name, the settings last
// applied, and any control set since, applied again), release it. A vanished
// camera (ENODEV) is looked for again when a capture node appears (a hotplug
// event, no polling), or, when its node stays (a loopback device, PipeWire's
// V4L2 layer: no event will come), on the back-off from the moment it went.
// A node that no folder lists, asked for by its path, is one that stays:
// nothing can show it go.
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
// The settings dialog's look once a second at what another program (or the
// camera itself) changed goes through latestControls(): the controls as
// last read, at once, while the worker reads them afresh between frames
// and hands them over; a read that stalls in the driver stalls the worker,
// never the drawing.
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
#include "platform/capture/recovery.h"
#include "platform/capture/source.h"
#include "platform/capture/v4l2/v4l2_discovery.h"
#include "platform/capture/v4l2/v4l2_format.h"
#include "platform/capture/v4l2/v4l2_stream.h"
#include "platform/capture/v4l2/v4l2_sys.h"

namespace platform::capture {

class V4l2Source : public Source, public std::enable_shared_from_this<V4l2Source> {
  public:
    enum class Threading { Caller, Worker };
    // `askedNode`: a node asked for by its path, looked at even when no
    // folder lists it (v4l2_discovery.h's unlistedNode); the camera's node
    // when it is one of those, so that it counts as a node that stays.
    V4l2Source(V4l2Sys& sys, std::string path, std::string name,
               Threading threading = Threading::Caller, std::string askedNode = "");
    // A worker-threaded source behind the Source interface whose close()
    // never waits long on a stuck driver (see above).
    static std::unique_ptr<Source> makeShared(V4l2Sys& sys, std::string path, std::string name,
                                              std::string askedNode = "");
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
    std::vector<ControlInfo> latestControls() override;
    uint64_t controlsChanged() override { return controlsChanged_; }
    bool setControl(uint32_t id, int32_t value) override;
    int trySetControl(uint32_t id, int32_t* value) override;
    void readSettings(UserDataRecord* out) override;
    int applySettings(const UserDataRecord& settings) override;
    std::string deviceKey() override;
    std::string cameraName() override { return name_; }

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
    void act(Recovery::Step step);
    bool nodeStays();
    void lose(int err);
    bool reopen(StreamFailure* failure);
    void dropStream();
    void readControlsAfresh();
    // What is known of the controls now: `read` as a read made on the
    // main thread found them, or nothing when the camera is gone.
    void knowControls(std::vector<ControlInfo> read);
    int frameIntervalMs() const;

    V4l2Sys& sys_;
    const std::string name_;
    const Threading threading_;
    const std::string askedNode_;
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
    UserDataRecord lastApplied_;  // the last record applied, with the controls set since

    // The controls as last read, for a view that looks again every so
    // often: read afresh by the worker when asked (a USB control transfer
    // can stall for seconds, and the main thread must go on drawing), under
    // knownMutex_, held for no driver call. knownGen_ grows with every read
    // or set made on the main thread, so that a read of the worker's begun
    // before one of those does not put older values over newer ones.
    std::mutex knownMutex_;
    std::vector<ControlInfo> known_;
    uint64_t knownGen_ = 0;
    std::atomic<bool> controlsAsked_{false};
    std::atomic<uint64_t> controlsChanged_{0};  // a worker's read found a change

    // The worker's own state (the main thread reads state_ only).
    std::atomic<State> state_{State::Closed};
    Recovery recovery_;        // when to restart, reopen, look again; what is said
    bool nodeStayed_ = false;  // the camera went but its node did not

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
