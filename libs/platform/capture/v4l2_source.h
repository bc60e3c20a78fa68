#pragma once
// Video4Linux cameras: finding them, and capturing from one.
//
// Capture streams through memory-mapped buffers on a descriptor opened
// non-blocking. idle() dequeues without ever waiting, drains to the newest
// frame, drops incomplete ones (error flag, empty, truncated JPEG), converts
// the one it keeps to RGB with libv4lconvert, then crops it to the requested
// aspect and area-averages it to exactly the requested size.
//
// Faults are handled inside: a queue error restarts the stream once; a camera
// that vanishes (ENODEV) is released, reported once on standard error, and
// looked for again by name about once a second; when it comes back it is
// opened again and its last applied settings are applied again. Diagnostics
// go to standard error as two lines: what failed, then the call and its error.
#include <linux/videodev2.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "platform/capture/scaler.h"
#include "platform/capture/source.h"
#include "platform/capture/v4l2_sys.h"

struct v4lconvert_data;

namespace platform::capture {

struct V4l2Device {
    std::string path;  // /dev/videoN
    std::string name;  // card name, trimmed, unique in the list, at most 63 bytes
    bool available;    // false when busy elsewhere or not permitted
};

// Capture nodes in node order. Metadata and other non-capture nodes are left
// out, as are nodes that vanish while being looked at. `ours` are nodes this
// process streams from: busy, but available to it.
std::vector<V4l2Device> enumerateV4l2(V4l2Sys& sys, const std::set<std::string>& ours = {});

// The frame size to ask for among those a device offers: the smallest area
// not below want, ties to the aspect nearest want's; the largest when none is
// big enough.
struct FrameSize {
    int w, h;
};
FrameSize chooseFrameSize(const std::vector<FrameSize>& offered, FrameSize want);

class V4l2Source : public Source {
  public:
    V4l2Source(V4l2Sys& sys, std::string path, std::string name);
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

    const std::string& path() const { return path_; }
    bool streaming() const { return state_ == State::Streaming; }
    bool lost() const { return state_ == State::Lost; }
    const v4l2_pix_format& format() const { return fmt_; }

  private:
    enum class State { Closed, Streaming, Lost };
    struct Buffer {
        void* start = nullptr;
        size_t length = 0;
    };

    bool setUp();
    void tearDown();
    bool chooseFormat(v4l2_format* fmt);
    bool restartStream();
    void markLost(const char* call);
    void tryReconnect();
    bool frameComplete(const v4l2_buffer& b) const;
    bool deliver(const v4l2_buffer& b, uint8_t* argb);
    int xioctl(unsigned long request, void* arg);
    void report(const char* what, const char* call, int err);

    V4l2Sys& sys_;
    std::string path_, name_;
    State state_ = State::Closed;
    int fd_ = -1;
    int wantW_ = 0, wantH_ = 0;
    v4l2_pix_format fmt_{};
    std::vector<Buffer> buffers_;
    std::vector<uint8_t> rgb_;
    Scaler scaler_;
    v4lconvert_data* convert_ = nullptr;
    UserDataRecord lastApplied_;
    int64_t lastReconnectTry_ = 0;
    bool restarted_ = false;  // one restart per stream error
};

}  // namespace platform::capture
