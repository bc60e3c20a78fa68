#pragma once
// Streaming from one Video4Linux node: set-up, memory-mapped buffers, taking
// the newest frame, restarting, tearing down.
//
// Everything here talks to the driver and may block for as long as the
// driver does (a USB camera can take seconds to answer S_FMT or STREAMON),
// so a stream is only ever used by one thread at a time; the camera's
// controls may be used from another thread on the same descriptor.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/capture/frame_convert.h"
#include "platform/capture/v4l2/v4l2_discovery.h"
#include "platform/capture/v4l2/v4l2_format.h"
#include "platform/capture/v4l2/v4l2_sys.h"

namespace platform::capture {

// Why a set-up or restart failed: what failed, the call, and its errno.
struct StreamFailure {
    const char* what = "";
    const char* call = "";
    int err = 0;
};

class V4l2Stream {
  public:
    explicit V4l2Stream(V4l2Sys& sys) : sys_(sys) {}
    ~V4l2Stream() { close(); }
    V4l2Stream(const V4l2Stream&) = delete;
    V4l2Stream& operator=(const V4l2Stream&) = delete;

    // Opens `path` and starts streaming the format chosen for `want`.
    // On failure nothing stays open and *failure says why.
    bool open(const std::string& path, FrameSize want, StreamFailure* failure);
    // Stops streaming and releases everything; safe to repeat.
    void close();
    // STREAMOFF, every buffer queued again, STREAMON.
    bool restart(StreamFailure* failure);

    enum class Take { Nothing, Frame, Lost, QueueError };
    // Dequeues whatever is ready without waiting, keeps the newest complete
    // frame, converts it into rgb (pictureWidth x pictureHeight x 3: the
    // camera's picture made no larger than what it is shown at needs, see
    // frame_convert.h) and queues every
    // buffer again. Frame: rgb holds a new picture. Lost: the camera is gone.
    Take take(uint8_t* rgb);
    // Waits up to timeoutMs for take() to have something to do.
    bool wait(int timeoutMs);

    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    const v4l2_pix_format& format() const { return fmt_; }
    int pictureWidth() const { return converter_.width(); }
    int pictureHeight() const { return converter_.height(); }
    const CameraIdentity& identity() const { return identity_; }
    int frameIntervalMs() const { return intervalMs_; }
    bool expandsRange() const { return converter_.expandsRange(); }
    int lastErrno() const { return lastErrno_; }

  private:
    int xioctl(unsigned long request, void* arg);
    bool fail(StreamFailure* failure, const char* what, const char* call);

    struct Buffer {
        void* start = nullptr;
        size_t length = 0;
    };

    V4l2Sys& sys_;
    std::string path_;
    int fd_ = -1;
    v4l2_pix_format fmt_{};
    CameraIdentity identity_;
    int intervalMs_ = 0;  // time between frames as the driver set it; 0 when unknown
    std::vector<Buffer> buffers_;
    FrameConverter converter_;
    int lastErrno_ = 0;  // of the call that made take() report Lost or QueueError
};

}  // namespace platform::capture
