#pragma once
// A PipeWire camera node as a capture source.
//
// The camera is known by its node.name, which stays the same when it is
// unplugged and plugged back in (its object id and serial do not). open()
// asks the node what it offers, chooses a format and size by the same rule
// as for Video4Linux cameras and connects a stream to that node alone: the
// session manager is never allowed to move the stream to another camera.
//
// Everything after open() runs on the session's thread, the worker: each
// frame is taken as it arrives (only the newest of those waiting; the rest
// go back at once), converted to RGB from its buffer into one of three
// buffers, its buffer given back, and handed over. idle() on the drawing
// thread only swaps a buffer pointer and scales: it never waits on PipeWire.
//
// Faults take the capture core's one recovery path (recovery.h), which says
// what the user reads: this source reports frames, a node gone (the
// registry), a failed stream, and remakes the stream when told to restart
// or reopen. A node of the same name appearing again is the camera's return.
// The clock that finds a stall runs on a thread of its own, which never
// waits for the session's loop, and close() waits for the loop only so
// long: a callback held by whatever the producer did stops neither the
// stall's line nor the program.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/capture/frame_convert.h"
#include "platform/capture/frame_handover.h"
#include "platform/capture/pipewire/pw_format.h"
#include "platform/capture/pipewire/pw_session.h"
#include "platform/capture/source.h"

struct pw_stream;
struct pw_proxy;
struct spa_source;

namespace platform::capture {

class PipewireSource : public Source {
  public:
    // nodeName: the node's node.name; name: what the user is shown.
    PipewireSource(std::shared_ptr<PwSession> session, std::string nodeName, std::string name);
    ~PipewireSource() override;
    PipewireSource(const PipewireSource&) = delete;
    PipewireSource& operator=(const PipewireSource&) = delete;

    // How long open() waits for the daemon to answer and agree a format.
    static constexpr int kOpenWaitMs = 5000;

    bool open(int w, int h) override;
    bool idle(uint8_t* argb, int w, int h) override;
    void close() override;
    // The node's controls, as it lists them when the stream is made. Their
    // ids are record ids (recordIdForProp), so a record made here means the
    // same controls through Video4Linux. Each shows what was set through
    // this source, else what the node says it holds (its Props, which
    // PipeWire's Video4Linux nodes give from 0.3.71), else what its
    // Video4Linux device held at open(), else its default.
    std::vector<ControlInfo> controls() override;
    bool setControl(uint32_t id, int32_t value) override;
    // A set is handed to the session's thread, which sends it, and returns
    // at once (EINPROGRESS): a set_param is only queued, and what the camera
    // then holds is known a round trip later, by the node's error, else by
    // what the node says the control holds (PipeWire 0.3.71 and later), else
    // by its Video4Linux device where it has one. The control shows the
    // value asked, pending, until then; a refusal comes by takeRefusals.
    int trySetControl(uint32_t id, int32_t* value) override;
    bool takeRefusals(std::vector<Refusal>* out) override;
    uint64_t controlsChanged() override { return state_->changes_.load(std::memory_order_acquire); }
    void readSettings(UserDataRecord* out) override;
    int applySettings(const UserDataRecord& settings) override;
    // A node that reports no current values: the dialog says what it shows.
    std::string settingsNote() override;
    std::string deviceKey() override { return state_->nodeName_; }
    std::string cameraName() override { return state_->name_; }

    // The format agreed at the last connection (on the worker; for tests,
    // read once a picture came).
    FrameDesc format() const { return state_->format_; }
    // How long close() waits for the worker to let go of the stream: past
    // that (a callback held by whatever the producer did), the worker lets
    // go of it on its own, whenever the callback returns.
    static constexpr int kCloseWaitMs = 1000;

    // The worker's side; public only for PipeWire's callbacks.
    struct Worker;

  private:
    // A set not yet answered, by record id: the newest one asked, and what
    // the camera is known to hold meanwhile.
    struct Asked {
        uint64_t ticket;
        int32_t value, held;
    };
    // A set for the session's thread to send.
    struct Request {
        uint32_t id, prop;
        uint8_t type;
        int32_t value;
        uint64_t ticket;
    };

    // What the source and its worker share. The worker holds it too: a
    // worker whose callback is held (by whatever the producer did) when
    // close() returns goes on, and ends, on its own, with what it uses.
    struct State {
        State(std::string nodeName, std::string name)
            : nodeName_(std::move(nodeName)), name_(std::move(name)) {}
        const std::string nodeName_;
        const std::string name_;
        FrameDesc format_{};
        FrameHandover frames_;  // to idle(), the newest winning
        int wantW_ = 0, wantH_ = 0;

        // What the drawing thread and the session's thread share of the
        // controls, under mutex, which is held for no call into PipeWire or
        // a driver: the drawing thread never waits on either for it.
        std::mutex mutex;
        // The controls shown, the node's property for each, and every value
        // the camera took through this source by record id.
        std::vector<ControlInfo> controls_;
        std::vector<uint32_t> props_;
        std::map<uint32_t, int32_t> setValues_;
        UserDataRecord lastApplied_;  // for a node that comes back
        bool nodeThere_ = false;      // its controls are published: sets can go
        std::map<uint32_t, Asked> asked_;
        std::vector<Request> requests_;  // in order
        uint64_t nextTicket_ = 0;
        std::vector<Refusal> refusals_;  // to be said, by whoever takes them
        std::atomic<uint64_t> changes_{0};
        // Read at open() from the camera's Video4Linux device, where it has
        // one, by control id (which its node's record ids are); and what the
        // dialog says of the values shown.
        std::map<uint32_t, int32_t> deviceValues_;
        // The controls whose value the node said when it was last probed.
        std::set<uint32_t> nodeSaid_;
        std::string note_;
        // Notes a set of controls_[index] as asked and not yet answered,
        // the control showing it pending (under mutex); the request to send.
        Request ask(size_t index, int32_t value);
    };

    std::shared_ptr<PwSession> session_;
    const std::shared_ptr<State> state_;
    std::unique_ptr<Worker> worker_;
    void readDeviceValues(const std::string& v4l2Path);
    // One control of the camera's Video4Linux device, as it is now.
    static bool readDeviceControl(const std::string& v4l2Path, uint32_t id, int32_t* out);
    friend struct Worker;
};

}  // namespace platform::capture
