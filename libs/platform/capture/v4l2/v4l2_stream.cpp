/*
 * Brings one capture node from closed to streaming and moves frames out of it. open() settles the
 * format, maps the driver's buffers, queues them all and starts the stream; wait() then tells when
 * take() has something to do, and take() queues each buffer it dequeued again before it returns.
 * restart() reuses the mapped buffers, while close() gives up everything and is also the way out
 * of a failed open(). errno carries the cause from the driver call to fail().
 */
#include "platform/capture/v4l2/v4l2_stream.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>

namespace platform::capture {
namespace {

constexpr uint32_t kBuffers = 4;

bool isGone(int err) {
    return err == ENODEV || err == ENXIO;
}

}  // namespace

int V4l2Stream::xioctl(unsigned long request, void* arg) {
    return capture::xioctl(sys_, fd_, request, arg);
}

bool V4l2Stream::fail(StreamFailure* failure, const char* what, const char* call) {
    // Saved before close(), whose own system calls may overwrite errno.
    const int err = errno;
    close();
    if (failure)
        *failure = {what, call, err};
    return false;
}

bool V4l2Stream::open(const std::string& path, FrameSize want, StreamFailure* failure) {
    close();
    path_ = path;
    fd_ = sys_.open(path.c_str(), O_RDWR | O_NONBLOCK);
    if (fd_ < 0)
        return fail(failure, "cannot be opened", "open");
    identity_ = identifyNode(sys_, fd_, path_);

    v4l2_format fmt;
    if (!chooseFormat(sys_, fd_, want, &fmt)) {
        // No driver call failed here, so a leftover errno must not be reported as the cause.
        errno = 0;
        return fail(failure, "offers no picture format that can be read", "VIDIOC_ENUM_FMT");
    }
    if (xioctl(VIDIOC_S_FMT, &fmt) != 0)
        return fail(failure, errno == EBUSY ? "is busy" : "refused the picture format",
                    "VIDIOC_S_FMT");
    // The driver may adjust anything; what it answers is what it sends.
    fmt_ = fmt.fmt.pix;

    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Asks for 30 frames a second; the driver answers in the same struct, so 1/30 kept as it is
    // gives an interval of 1000 * 1 / 30 = 33 ms. A zero denominator leaves intervalMs_ at 0,
    // unknown.
    parm.parm.capture.timeperframe = {1, 30};
    intervalMs_ = 0;
    // A driver without frame-rate control is fine.
    if (xioctl(VIDIOC_S_PARM, &parm) == 0 && parm.parm.capture.timeperframe.denominator)
        intervalMs_ = static_cast<int>(1000ull * parm.parm.capture.timeperframe.numerator /
                                       parm.parm.capture.timeperframe.denominator);

    converter_.setTarget(want.w, want.h);
    if (!converter_.configure(frameDesc(fmt_))) {
        errno = 0;
        return fail(failure, "answered a picture format that cannot be read", "VIDIOC_S_FMT");
    }

    v4l2_requestbuffers req{};
    req.count = kBuffers;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    // When memory is short for four buffers, two are asked for, the fewest the check below
    // accepts.
    if (xioctl(VIDIOC_REQBUFS, &req) != 0 && errno == ENOMEM) {
        req.count = 2;
        xioctl(VIDIOC_REQBUFS, &req);
    }
    if (req.count < 2)
        return fail(failure, errno == EBUSY ? "is busy" : "gave no capture buffers",
                    "VIDIOC_REQBUFS");
    // All entries start out null, so that close() after a failure halfway unmaps only the buffers
    // mapped so far.
    buffers_.assign(req.count, Buffer{});
    for (uint32_t i = 0; i < req.count; ++i) {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        b.index = i;
        if (xioctl(VIDIOC_QUERYBUF, &b) != 0)
            return fail(failure, "cannot map its buffers", "VIDIOC_QUERYBUF");
        void* p = sys_.mmap(b.length, PROT_READ, MAP_SHARED, fd_, b.m.offset);
        if (p == MAP_FAILED)
            return fail(failure, "cannot map its buffers", "mmap");
        buffers_[i] = {p, b.length};
        if (xioctl(VIDIOC_QBUF, &b) != 0)
            return fail(failure, "cannot queue its buffers", "VIDIOC_QBUF");
    }
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(VIDIOC_STREAMON, &type) != 0)
        return fail(failure, errno == EBUSY ? "is busy" : "cannot start streaming",
                    "VIDIOC_STREAMON");
    return true;
}

void V4l2Stream::close() {
    converter_.reset();
    // Buffers exist only once REQBUFS has been answered, so a failure earlier in open() skips
    // STREAMOFF.
    if (fd_ >= 0 && !buffers_.empty()) {
        // Errors are expected here when the camera has gone.
        v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        sys_.ioctl(fd_, VIDIOC_STREAMOFF, &type);
    }
    for (Buffer& b : buffers_)
        if (b.start)
            sys_.munmap(b.start, b.length);
    buffers_.clear();
    if (fd_ >= 0)
        sys_.close(fd_);
    fd_ = -1;
}

bool V4l2Stream::restart(StreamFailure* failure) {
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    auto failed = [&](const char* call) {
        if (failure)
            *failure = {"cannot restart streaming", call, errno};
        return false;
    };
    // STREAMOFF takes every buffer out of the driver's queues, so each must be queued again before
    // STREAMON. On failure the node stays open and mapped; unlike open(), nothing is released
    // here.
    if (xioctl(VIDIOC_STREAMOFF, &type) != 0)
        return failed("VIDIOC_STREAMOFF");
    for (uint32_t i = 0; i < buffers_.size(); ++i) {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        b.index = i;
        if (xioctl(VIDIOC_QBUF, &b) != 0)
            return failed("VIDIOC_QBUF");
    }
    if (xioctl(VIDIOC_STREAMON, &type) != 0)
        return failed("VIDIOC_STREAMON");
    return true;
}

bool V4l2Stream::wait(int timeoutMs) {
    // A poll that fails (-1) also returns true, so that take() gets to ask the driver itself.
    return fd_ >= 0 && sys_.poll(fd_, timeoutMs) != 0;
}

V4l2Stream::Take V4l2Stream::take(uint8_t* rgb) {
    if (fd_ < 0)
        return Take::Nothing;
    // Everything that is ready, keeping only the newest good frame. Bounded:
    // a driver that always has a frame cannot keep us here.
    v4l2_buffer newest{};
    bool haveNewest = false;
    Take result = Take::Nothing;
    for (size_t i = 0; i <= buffers_.size(); ++i) {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        if (xioctl(VIDIOC_DQBUF, &b) != 0) {
            if (errno == EAGAIN)
                break;
            lastErrno_ = errno;
            result = isGone(errno) ? Take::Lost : Take::QueueError;
            break;
        }
        // The index is checked first, since the later tests look the buffer up by it.
        const bool usable =
            b.index < buffers_.size() && b.bytesused <= buffers_[b.index].length &&
            !(b.flags & V4L2_BUF_FLAG_ERROR) &&
            converter_.complete(static_cast<const uint8_t*>(buffers_[b.index].start), b.bytesused);
        if (!usable) {
            xioctl(VIDIOC_QBUF, &b);
            continue;
        }
        // The older good frame goes back unconverted, so the driver keeps buffers to fill.
        if (haveNewest)
            xioctl(VIDIOC_QBUF, &newest);
        newest = b;
        haveNewest = true;
    }
    if (!haveNewest)
        return result;
    const bool converted = converter_.convert(
        static_cast<const uint8_t*>(buffers_[newest.index].start), newest.bytesused, rgb);
    // Only after the conversion: once queued, the buffer is the driver's to overwrite.
    if (xioctl(VIDIOC_QBUF, &newest) != 0 && isGone(errno)) {
        lastErrno_ = errno;
        return Take::Lost;
    }
    // A fault met while dequeuing outranks the picture, even one already converted into rgb.
    if (result != Take::Nothing)
        return result;
    return converted ? Take::Frame : Take::Nothing;
}

}  // namespace platform::capture
