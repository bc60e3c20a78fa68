/*
 * Captures from one camera on the calling thread, with idle() as the engine. open() runs setUp(),
 * which leaves fd_, the mapped buffers_, the converter and the scaler ready together; idle() then
 * dequeues the newest whole frame, and deliver() turns it into RGB and scales it into the caller's
 * buffer. A vanished camera moves state_ to Lost, after which idle() looks for it by name at most
 * once a second and applies the last settings again. tearDown() undoes setUp() at any stage. The
 * free functions above the class code list cameras and choose a frame size.
 */
#include "platform/capture/v4l2_source.h"

#include <fcntl.h>
#include <libv4l-plugin.h>
#include <libv4lconvert.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include "platform/capture/clock.h"
#include "platform/report.h"

namespace platform::capture {
namespace {

// Formats libv4lconvert turns into RGB, in order of preference: uncompressed
// first (no decoding, no artefacts), then JPEG.
constexpr uint32_t kFormats[] = {
    V4L2_PIX_FMT_YUYV,   V4L2_PIX_FMT_UYVY,   V4L2_PIX_FMT_YVYU,  V4L2_PIX_FMT_NV12,
    V4L2_PIX_FMT_YUV420, V4L2_PIX_FMT_YVU420, V4L2_PIX_FMT_RGB24, V4L2_PIX_FMT_BGR24,
    V4L2_PIX_FMT_MJPEG,  V4L2_PIX_FMT_JPEG,   V4L2_PIX_FMT_GREY,
};

// The position in kFormats is the rank, so NV12 gives 3 and MJPEG 8, and the lower one is
// preferred. -1 marks a format to leave alone; setUp() also uses it to refuse what the driver
// answers.
int formatRank(uint32_t fourcc) {
    for (size_t i = 0; i < sizeof kFormats / sizeof *kFormats; ++i)
        if (kFormats[i] == fourcc)
            return static_cast<int>(i);
    return -1;
}

bool isJpeg(uint32_t fourcc) {
    return fourcc == V4L2_PIX_FMT_MJPEG || fourcc == V4L2_PIX_FMT_JPEG;
}

// Controls applied before the others: each decides whether others take effect.
constexpr uint32_t kModeControls[] = {
    V4L2_CID_EXPOSURE_AUTO, V4L2_CID_AUTO_WHITE_BALANCE, V4L2_CID_AUTOGAIN,
    V4L2_CID_FOCUS_AUTO,    V4L2_CID_HUE_AUTO,           V4L2_CID_EXPOSURE_AUTO_PRIORITY,
};

bool keptClass(uint32_t id) {
    const uint32_t cls = V4L2_CTRL_ID2CLASS(id);
    return cls == V4L2_CTRL_CLASS_USER || cls == V4L2_CTRL_CLASS_CAMERA;
}

// The kept types have a value that fits the 32-bit v4l2_control used to read and set them; buttons
// have no value, and strings and 64-bit integers need another call.
bool keptType(uint32_t type) {
    return type == V4L2_CTRL_TYPE_INTEGER || type == V4L2_CTRL_TYPE_BOOLEAN ||
           type == V4L2_CTRL_TYPE_MENU || type == V4L2_CTRL_TYPE_INTEGER_MENU;
}

// Drops a last UTF-8 sequence that the driver's fixed-size field cut short.
void dropBrokenTail(std::string& s) {
    // Steps back over continuation bytes (10xxxxxx), so that s[start - 1] is the lead byte of the
    // last character.
    size_t start = s.size();
    while (start > 0 && (static_cast<unsigned char>(s[start - 1]) & 0xC0) == 0x80) --start;
    if (start == 0)
        return;
    const unsigned char lead = static_cast<unsigned char>(s[start - 1]);
    // The lead byte tells the length its sequence should have. For E2 82, need is 3 but only 2
    // bytes are there, so both go.
    const size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (s.size() - (start - 1) < need)
        s.resize(start - 1);
}

std::string trimmed(const char* text, size_t max) {
    std::string s(text, strnlen(text, max));
    dropBrokenTail(s);
    const size_t end = s.find_last_not_of(" \t");
    return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

// Cuts to at most `max` bytes without splitting a UTF-8 sequence.
std::string cutUtf8(const std::string& s, size_t max) {
    if (s.size() <= max)
        return s;
    // s[n] is the first byte cut off; while it is a continuation byte, the cut would split a
    // character. "a" plus C3 A9 cut at 2 moves back to 1 and keeps just the "a".
    size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

// Libv4lconvert's device hooks, routed to the same system-call seam.
int convertIoctl(void* priv, int fd, unsigned long request, void* arg) {
    return static_cast<V4l2Sys*>(priv)->ioctl(fd, request, arg);
}
ssize_t convertRead(void*, int, void*, size_t) {
    errno = ENOSYS;
    return -1;
}
ssize_t convertWrite(void*, int, const void*, size_t) {
    errno = ENOSYS;
    return -1;
}
void convertClose(void*) {}
libv4l_dev_ops makeConvertOps() {
    libv4l_dev_ops ops;
    std::memset(&ops, 0, sizeof ops);
    ops.close = convertClose;
    ops.ioctl = convertIoctl;
    ops.read = convertRead;
    ops.write = convertWrite;
    return ops;
}
libv4l_dev_ops kConvertOps = makeConvertOps();

}  // namespace

// Opens each node briefly, keeps those that can both capture and stream, and closes it again. A
// node that cannot be opened for lack of rights or because it is busy is still listed, as
// unavailable. Paths in `ours` skip the busy test and count as available.
std::vector<V4l2Device> enumerateV4l2(V4l2Sys& sys, const std::set<std::string>& ours) {
    std::vector<V4l2Device> found;
    for (const std::string& path : sys.listNodes()) {
        const int fd = sys.open(path.c_str(), O_RDWR | O_NONBLOCK);
        if (fd < 0) {
            // Present but not ours to use now; a vanished node is not listed.
            if (errno == EACCES || errno == EPERM || errno == EBUSY) {
                std::string name = trimmed(sys.nodeName(path).c_str(), 256);
                found.push_back({path, name.empty() ? path : name, false});
            }
            continue;
        }
        v4l2_capability cap{};
        if (sys.ioctl(fd, VIDIOC_QUERYCAP, &cap) != 0) {
            sys.close(fd);
            continue;
        }
        // Since kernel 4.16 a camera's metadata node still reports capture in
        // `capabilities`; only `device_caps` tells the nodes apart.
        const uint32_t caps =
            cap.capabilities & V4L2_CAP_DEVICE_CAPS ? cap.device_caps : cap.capabilities;
        if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING)) {
            sys.close(fd);
            continue;
        }
        bool available = true;
        if (!ours.count(path)) {
            // Another program streaming owns the queue: asking for no buffers
            // allocates nothing and fails with EBUSY then.
            v4l2_requestbuffers req{};
            req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            req.memory = V4L2_MEMORY_MMAP;
            if (sys.ioctl(fd, VIDIOC_REQBUFS, &req) != 0 && errno == EBUSY)
                available = false;
        }
        sys.close(fd);
        found.push_back(
            {path, trimmed(reinterpret_cast<const char*>(cap.card), sizeof cap.card), available});
    }

    // Names are settings keys: make them unique and short, never with the node path.
    std::map<std::string, int> seen;
    // Nodes keep the order of listNodes(), so of two cameras called "Cam" the lower node stays
    // "Cam" and the next becomes "Cam #2". tryReconnect() compares these finished names.
    for (V4l2Device& d : found) {
        const int n = ++seen[d.name];
        if (n > 1) {
            const std::string suffix = " #" + std::to_string(n);
            d.name = cutUtf8(d.name, 63 - suffix.size()) + suffix;
        } else {
            d.name = cutUtf8(d.name, 63);
        }
    }
    return found;
}

// Picks the smallest size that covers `want` both ways, so that the picture need not be enlarged;
// equal areas are settled by the closer aspect ratio. For 640x480 out of 320x240, 800x600 and
// 1280x720 it is 800x600. want.h must not be 0.
FrameSize chooseFrameSize(const std::vector<FrameSize>& offered, FrameSize want) {
    const FrameSize* best = nullptr;
    auto area = [](const FrameSize& s) { return static_cast<long>(s.w) * s.h; };
    auto aspectGap = [&](const FrameSize& s) {
        return std::fabs(static_cast<double>(s.w) / s.h - static_cast<double>(want.w) / want.h);
    };
    for (const FrameSize& s : offered) {
        if (s.w < want.w || s.h < want.h)
            continue;
        if (!best || area(s) < area(*best) ||
            (area(s) == area(*best) && aspectGap(s) < aspectGap(*best)))
            best = &s;
    }
    if (best)
        return *best;
    // Nothing is big enough: the largest comes closest. With an empty list `want` itself is
    // returned.
    for (const FrameSize& s : offered)
        if (!best || area(s) > area(*best))
            best = &s;
    return best ? *best : want;
}

V4l2Source::V4l2Source(V4l2Sys& sys, std::string path, std::string name)
    : sys_(sys), path_(std::move(path)), name_(std::move(name)) {}

V4l2Source::~V4l2Source() {
    close();
}

int V4l2Source::xioctl(unsigned long request, void* arg) {
    for (int tries = 0; tries < 8; ++tries) {
        const int r = sys_.ioctl(fd_, request, arg);
        if (r == 0 || errno != EINTR)
            return r;
    }
    return -1;
}

void V4l2Source::report(const char* what, const char* call, int err) {
    fprintf(stderr, "glyphcam: camera \"%s\": %s\n%s: %s\n", name_.c_str(), what, call,
            strerror(err));
}

bool V4l2Source::open(int w, int h) {
    // Closing first leaves state_ at Closed if anything below fails.
    close();
    if (w <= 0 || h <= 0)
        return false;
    wantW_ = w, wantH_ = h;
    if (!setUp())
        return false;
    state_ = State::Streaming;
    if (reportVerboseEnabled()) {
        v4l2_streamparm parm{};
        parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // A reference, so it shows what G_PARM writes on the next line. A zero numerator would be
        // divided by below; 30000/1001 is printed as 29.
        const v4l2_fract& t = parm.parm.capture.timeperframe;
        const bool rate = xioctl(VIDIOC_G_PARM, &parm) == 0 && t.numerator > 0;
        const char fourcc[5] = {static_cast<char>(fmt_.pixelformat & 0xFF),
                                static_cast<char>((fmt_.pixelformat >> 8) & 0xFF),
                                static_cast<char>((fmt_.pixelformat >> 16) & 0xFF),
                                static_cast<char>((fmt_.pixelformat >> 24) & 0xFF), 0};
        const std::string perSecond =
            rate ? " at " + std::to_string(t.denominator / t.numerator) + " frames a second" : "";
        reportVerbose("camera \"%s\" (%s): %s %ux%u%s, scaled to %dx%d",
                      quoteForReport(name_).c_str(), quoteForReport(path_).c_str(), fourcc,
                      fmt_.width, fmt_.height, perSecond.c_str(), wantW_, wantH_);
    }
    return true;
}

void V4l2Source::close() {
    tearDown();
    state_ = State::Closed;
}

// Reduces each readable pixel format to its best size, then compares those candidates. It only
// asks the driver; the caller sets the format with S_FMT. On false the message has already been
// printed.
bool V4l2Source::chooseFormat(v4l2_format* fmt) {
    struct Choice {
        uint32_t fourcc;
        FrameSize size;
        int rank;
    };
    const FrameSize want{wantW_, wantH_};
    bool have = false;
    Choice best{};
    // Size decides before format: big enough beats too small, then the smaller of two big enough
    // or the larger of two too small, then the rank. For 640x480, MJPEG at 640x480 beats YUYV at
    // 320x240, but loses to YUYV at 640x480.
    auto better = [&](const Choice& c) {
        if (!have)
            return true;
        const bool bigEnough = c.size.w >= want.w && c.size.h >= want.h;
        const bool bestBigEnough = best.size.w >= want.w && best.size.h >= want.h;
        if (bigEnough != bestBigEnough)
            return bigEnough;
        const long a = static_cast<long>(c.size.w) * c.size.h,
                   b = static_cast<long>(best.size.w) * best.size.h;
        if (a != b)
            return bigEnough ? a < b : a > b;
        return c.rank < best.rank;
    };

    for (uint32_t i = 0;; ++i) {
        v4l2_fmtdesc desc{};
        desc.index = i;
        desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(VIDIOC_ENUM_FMT, &desc) != 0)
            break;
        const int rank = formatRank(desc.pixelformat);
        if (rank < 0)
            continue;

        std::vector<FrameSize> sizes;
        for (uint32_t k = 0;; ++k) {
            v4l2_frmsizeenum fs{};
            fs.index = k;
            fs.pixel_format = desc.pixelformat;
            if (xioctl(VIDIOC_ENUM_FRAMESIZES, &fs) != 0)
                break;
            if (fs.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                sizes.push_back(
                    {static_cast<int>(fs.discrete.width), static_cast<int>(fs.discrete.height)});
            } else {
                // Stepwise or continuous: the request rounded up to the step.
                const auto& s = fs.stepwise;
                // Steps count from the minimum, not from 0: for 650 with minimum 160 and step 16,
                // (490 + 15) / 16 = 31 steps give 160 + 496 = 656. A step of 0 becomes 1 to keep
                // the division valid, and the maximum has the last word.
                auto fit = [](uint32_t v, uint32_t lo, uint32_t hi, uint32_t step) {
                    step = std::max(step, 1u);
                    v = std::max(v, lo);
                    v = lo + (v - lo + step - 1) / step * step;
                    return static_cast<int>(std::min(v, hi));
                };
                sizes.push_back({fit(want.w, s.min_width, s.max_width, s.step_width),
                                 fit(want.h, s.min_height, s.max_height, s.step_height)});
                break;
            }
        }
        if (sizes.empty()) {
            // No size list: the driver's own answer for the request.
            v4l2_format t{};
            t.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            t.fmt.pix.width = want.w;
            t.fmt.pix.height = want.h;
            t.fmt.pix.pixelformat = desc.pixelformat;
            t.fmt.pix.field = V4L2_FIELD_ANY;
            if (xioctl(VIDIOC_TRY_FMT, &t) != 0)
                continue;
            sizes.push_back(
                {static_cast<int>(t.fmt.pix.width), static_cast<int>(t.fmt.pix.height)});
        }
        const Choice c{desc.pixelformat, chooseFrameSize(sizes, want), rank};
        if (better(c))
            best = c, have = true;
    }
    if (!have) {
        fprintf(stderr, "glyphcam: camera \"%s\" offers no picture format glyphcam can read\n",
                name_.c_str());
        return false;
    }
    *fmt = {};
    fmt->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt->fmt.pix.width = best.size.w;
    fmt->fmt.pix.height = best.size.h;
    fmt->fmt.pix.pixelformat = best.fourcc;
    fmt->fmt.pix.field = V4L2_FIELD_NONE;
    return true;
}

// Goes from closed to streaming, or cleans up after itself and returns false. state_ is left to
// the callers: open() and tryReconnect() set Streaming on success, and after a failed reconnect it
// stays Lost.
bool V4l2Source::setUp() {
    // O_NONBLOCK makes DQBUF answer EAGAIN when no frame is ready; without it idle() would hang in
    // its loop.
    fd_ = sys_.open(path_.c_str(), O_RDWR | O_NONBLOCK);
    if (fd_ < 0) {
        report("cannot open", "open", errno);
        if (errno == EACCES || errno == EPERM)
            fprintf(stderr, "glyphcam: is this user in the group \"video\"?\n");
        return false;
    }
    v4l2_format fmt;
    if (!chooseFormat(&fmt)) {
        tearDown();
        return false;
    }
    if (xioctl(VIDIOC_S_FMT, &fmt) != 0) {
        report(errno == EBUSY ? "is busy" : "refused the picture format", "VIDIOC_S_FMT", errno);
        tearDown();
        return false;
    }
    // The driver may adjust anything; what it answers is what it sends.
    fmt_ = fmt.fmt.pix;
    // Checked after S_FMT, because the driver may have put another format or size in place of the
    // chosen one; a zero size would also leave rgb_ empty.
    if (fmt_.width == 0 || fmt_.height == 0 || formatRank(fmt_.pixelformat) < 0) {
        fprintf(stderr, "glyphcam: camera \"%s\" answered an unusable picture format\n",
                name_.c_str());
        tearDown();
        return false;
    }

    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parm.parm.capture.timeperframe = {1, 30};
    xioctl(VIDIOC_S_PARM, &parm);  // a driver without frame-rate control is fine

    v4l2_requestbuffers req{};
    req.count = 4;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (xioctl(VIDIOC_REQBUFS, &req) != 0 && errno == ENOMEM) {
        req.count = 2;
        xioctl(VIDIOC_REQBUFS, &req);
    }
    if (req.count < 2) {
        report(errno == EBUSY ? "is busy" : "gave no capture buffers", "VIDIOC_REQBUFS", errno);
        tearDown();
        return false;
    }
    buffers_.assign(req.count, Buffer{});
    for (uint32_t i = 0; i < req.count; ++i) {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        b.index = i;
        if (xioctl(VIDIOC_QUERYBUF, &b) != 0) {
            report("cannot map its buffers", "VIDIOC_QUERYBUF", errno);
            tearDown();
            return false;
        }
        void* p = sys_.mmap(b.length, PROT_READ, MAP_SHARED, fd_, b.m.offset);
        if (p == MAP_FAILED) {
            report("cannot map its buffers", "mmap", errno);
            tearDown();
            return false;
        }
        buffers_[i] = {p, b.length};
        if (xioctl(VIDIOC_QBUF, &b) != 0) {
            report("cannot queue its buffers", "VIDIOC_QBUF", errno);
            tearDown();
            return false;
        }
    }
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(VIDIOC_STREAMON, &type) != 0) {
        report(errno == EBUSY ? "is busy" : "cannot start streaming", "VIDIOC_STREAMON", errno);
        tearDown();
        return false;
    }

    convert_ = v4lconvert_create_with_dev_ops(fd_, &sys_, &kConvertOps);
    if (!convert_) {
        fprintf(stderr, "glyphcam: camera \"%s\": cannot set up frame conversion\n", name_.c_str());
        tearDown();
        return false;
    }
    rgb_.assign(static_cast<size_t>(fmt_.width) * fmt_.height * 3, 0);
    scaler_.configure(static_cast<int>(fmt_.width), static_cast<int>(fmt_.height), wantW_, wantH_);
    restarted_ = false;
    return true;
}

// Works from whatever stage setUp() reached, and again after that, since each part is tested
// before it is released and then marked as gone. The buffers are unmapped before the node is
// closed, and fd_ = -1 is what controls() and setControl() take as closed. lastApplied_ survives
// for the reconnect.
void V4l2Source::tearDown() {
    if (convert_) {
        v4lconvert_destroy(convert_);
        convert_ = nullptr;
    }
    if (fd_ >= 0) {
        // Errors are expected here when the camera has gone.
        v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (!buffers_.empty())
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

// STREAMOFF takes back every buffer, filled or not, so all are queued anew; the mappings stay
// valid. On false errno is that of the failed call, which idle() reads to tell a vanished camera.
bool V4l2Source::restartStream() {
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(VIDIOC_STREAMOFF, &type) != 0)
        return false;
    for (uint32_t i = 0; i < buffers_.size(); ++i) {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        b.index = i;
        if (xioctl(VIDIOC_QBUF, &b) != 0)
            return false;
    }
    return xioctl(VIDIOC_STREAMON, &type) == 0;
}

void V4l2Source::markLost(const char* call) {
    fprintf(stderr, "glyphcam: camera \"%s\" disconnected (%s: %s); waiting for it to come back\n",
            name_.c_str(), call, strerror(errno));
    tearDown();
    state_ = State::Lost;
    // Counted from the loss, so the first look comes a second later, not on the next idle().
    lastReconnectTry_ = nowMillis();
}

void V4l2Source::tryReconnect() {
    const int64_t now = nowMillis();
    // A look opens every node and may be slow. Lost at 5000 ms, a call at 5400 returns here and
    // one at 6000 goes on.
    if (now - lastReconnectTry_ < 1000)
        return;
    // Set before the attempt, so that a failed one waits a second too.
    lastReconnectTry_ = now;
    for (const V4l2Device& d : enumerateV4l2(sys_)) {
        if (d.name != name_ || !d.available)
            continue;
        path_ = d.path;
        if (!setUp())
            return;
        state_ = State::Streaming;
        fprintf(stderr, "glyphcam: camera \"%s\" reconnected\n", name_.c_str());
        // A copy, because applySettings() assigns to lastApplied_ while it is handed the settings
        // by reference.
        const UserDataRecord again = lastApplied_;
        applySettings(again);
        return;
    }
}

bool V4l2Source::frameComplete(const v4l2_buffer& b) const {
    if (b.flags & V4L2_BUF_FLAG_ERROR)
        return false;
    if (b.index >= buffers_.size() || b.bytesused == 0 || b.bytesused > buffers_[b.index].length)
        return false;
    const auto* p = static_cast<const uint8_t*>(buffers_[b.index].start);
    if (isJpeg(fmt_.pixelformat)) {
        // libv4lconvert decodes a truncated JPEG "successfully" into grey, so
        // look for the end marker ourselves; drivers may pad with zeros.
        if (b.bytesused < 4 || p[0] != 0xFF || p[1] != 0xD8)
            return false;
        // Trailing zeros are skipped to find FF D9: for a frame ending in FF D9 00 00, end moves
        // back by two. Stopping at 2 keeps p[end - 2] inside the buffer.
        size_t end = b.bytesused;
        while (end > 2 && p[end - 1] == 0) --end;
        return p[end - 2] == 0xFF && p[end - 1] == 0xD9;
    }
    // Uncompressed frames have a fixed size, so fewer bytes than sizeimage mean missing rows: YUYV
    // at 640x480 needs 640 * 480 * 2 = 614400. A driver that gave 0 told no size to compare with.
    return fmt_.sizeimage == 0 || b.bytesused >= fmt_.sizeimage;
}

bool V4l2Source::deliver(const v4l2_buffer& b, uint8_t* argb) {
    v4l2_format src{}, dst{};
    src.type = dst.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    src.fmt.pix = fmt_;
    dst.fmt.pix = fmt_;
    dst.fmt.pix.pixelformat = V4L2_PIX_FMT_RGB24;
    dst.fmt.pix.bytesperline = fmt_.width * 3;
    dst.fmt.pix.sizeimage = static_cast<uint32_t>(rgb_.size());
    const int n = v4lconvert_convert(
        convert_, &src, &dst, static_cast<uint8_t*>(buffers_[b.index].start),
        static_cast<int>(b.bytesused), rgb_.data(), static_cast<int>(rgb_.size()));
    // Covers both an error (negative) and a short result, which would leave rows of an earlier
    // frame in rgb_.
    if (n < static_cast<int>(rgb_.size()))
        return false;
    scaler_.scale(rgb_.data(), static_cast<int>(fmt_.width) * 3, argb);
    return true;
}

bool V4l2Source::idle(uint8_t* argb, int w, int h) {
    if (state_ == State::Lost)
        tryReconnect();
    // scaler_ is configured for the size given to open(), so any other size would not match argb.
    if (state_ != State::Streaming || w != wantW_ || h != wantH_)
        return false;

    // Dequeue everything that is ready, keep only the newest good frame.
    v4l2_buffer newest{};
    bool haveNewest = false;
    for (size_t i = 0; i <= buffers_.size(); ++i) {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        if (xioctl(VIDIOC_DQBUF, &b) != 0) {
            if (errno == EAGAIN)
                break;
            if (errno == ENODEV || errno == ENXIO) {
                markLost("VIDIOC_DQBUF");
                return false;
            }
            // One restart is allowed until a frame gets through again; a second EIO before that
            // just ends the loop.
            if (errno == EIO && !restarted_) {
                report("stream error; restarting it", "VIDIOC_DQBUF", errno);
                restarted_ = true;
                // restartStream() queues this buffer again itself, so it must be neither converted
                // nor queued below.
                haveNewest = false;
                if (!restartStream()) {
                    if (errno == ENODEV || errno == ENXIO)
                        markLost("VIDIOC_STREAMON");
                    return false;
                }
            }
            break;
        }
        if (!frameComplete(b)) {
            xioctl(VIDIOC_QBUF, &b);
            continue;
        }
        if (haveNewest)
            xioctl(VIDIOC_QBUF, &newest);
        newest = b;
        haveNewest = true;
    }
    if (!haveNewest)
        return false;
    const bool ok = deliver(newest, argb);
    // Queued only after deliver() has read it, as the driver may overwrite it from then on. A
    // picture already delivered still counts if the camera turns out to be gone here.
    if (xioctl(VIDIOC_QBUF, &newest) != 0 && (errno == ENODEV || errno == ENXIO))
        markLost("VIDIOC_QBUF");
    if (ok)
        restarted_ = false;
    return ok;
}

std::vector<ControlInfo> V4l2Source::controls() {
    std::vector<ControlInfo> out;
    if (fd_ < 0)
        return out;
    v4l2_queryctrl q{};
    // With this flag the driver answers with the first control whose id is above the given one, so
    // the loop needs no list of ids and ends when the driver has no more.
    q.id = V4L2_CTRL_FLAG_NEXT_CTRL;
    while (xioctl(VIDIOC_QUERYCTRL, &q) == 0) {
        const uint32_t id = q.id;
        // Left out are controls that cannot be both read and set, and volatile ones, whose value
        // the device changes by itself.
        const bool skip = !keptClass(id) || !keptType(q.type) ||
                          (q.flags & (V4L2_CTRL_FLAG_DISABLED | V4L2_CTRL_FLAG_READ_ONLY |
                                      V4L2_CTRL_FLAG_WRITE_ONLY | V4L2_CTRL_FLAG_VOLATILE));
        if (!skip) {
            ControlInfo c;
            c.id = id;
            c.name = trimmed(reinterpret_cast<const char*>(q.name), sizeof q.name);
            c.type = static_cast<uint8_t>(q.type);
            c.minimum = q.minimum, c.maximum = q.maximum, c.step = q.step;
            c.defaultValue = q.default_value;
            c.inactive = q.flags & V4L2_CTRL_FLAG_INACTIVE;
            v4l2_control v{id, 0};
            if (xioctl(VIDIOC_G_CTRL, &v) == 0) {
                c.value = v.value;
                if (q.type == V4L2_CTRL_TYPE_MENU || q.type == V4L2_CTRL_TYPE_INTEGER_MENU) {
                    for (int32_t m = q.minimum; m <= q.maximum && m >= q.minimum; ++m) {
                        v4l2_querymenu qm{};
                        qm.id = id;
                        qm.index = static_cast<uint32_t>(m);
                        // Menus may have gaps; a refused index is skipped, and the stored m keeps
                        // the driver's numbering.
                        if (xioctl(VIDIOC_QUERYMENU, &qm) != 0)
                            continue;
                        c.menu.push_back({m, q.type == V4L2_CTRL_TYPE_MENU
                                                 ? trimmed(reinterpret_cast<const char*>(qm.name),
                                                           sizeof qm.name)
                                                 : std::to_string(qm.value)});
                    }
                }
                out.push_back(std::move(c));
            }
        }
        q = {};
        q.id = id | V4L2_CTRL_FLAG_NEXT_CTRL;
    }
    std::sort(out.begin(), out.end(),
              [](const ControlInfo& a, const ControlInfo& b) { return a.id < b.id; });
    return out;
}

bool V4l2Source::setControl(uint32_t id, int32_t value) {
    if (fd_ < 0)
        return false;
    v4l2_control c{id, value};
    return xioctl(VIDIOC_S_CTRL, &c) == 0;
}

void V4l2Source::readSettings(UserDataRecord* out) {
    out->controls.clear();
    // A control that another one governs (exposure while auto exposure is on)
    // has no value of its own to keep.
    for (const ControlInfo& c : controls())
        if (!c.inactive)
            out->controls.push_back({c.id, c.type, c.value});
}

int V4l2Source::applySettings(const UserDataRecord& settings) {
    // Kept even if nothing below can be applied, so a camera that is away gets these settings when
    // it returns.
    lastApplied_ = settings;
    int applied = 0;
    auto stored = [&](uint32_t id) -> const ControlSetting* {
        for (const ControlSetting& s : settings.controls)
            if (s.id == id)
                return &s;
        return nullptr;
    };
    // `now` is the camera's present list: a control that is missing, inactive, of another type or
    // out of range is passed over without counting. With a maximum of 255 a stored 300 is skipped,
    // not clamped.
    auto applyIfValid = [&](const ControlSetting& s, const std::vector<ControlInfo>& now) {
        for (const ControlInfo& c : now) {
            if (c.id != s.id)
                continue;
            if (c.inactive || c.type != s.type || s.value < c.minimum || s.value > c.maximum)
                return;
            if (setControl(s.id, s.value))
                ++applied;
            return;
        }
    };
    // Mode controls first: manual exposure only takes once auto exposure is off.
    std::vector<ControlInfo> now = controls();
    for (uint32_t id : kModeControls)
        if (const ControlSetting* s = stored(id))
            applyIfValid(*s, now);
    // Read again because the mode controls change which others are inactive: once auto exposure is
    // off, exposure loses its inactive flag and passes applyIfValid(); the first list would still
    // have it skipped.
    now = controls();
    for (const ControlSetting& s : settings.controls) {
        if (std::find(std::begin(kModeControls), std::end(kModeControls), s.id) !=
            std::end(kModeControls))
            continue;
        applyIfValid(s, now);
    }
    return applied;
}

}  // namespace platform::capture
