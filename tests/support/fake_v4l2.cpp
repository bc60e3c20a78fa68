/*
 * Plays video capture devices in memory: the calls a camera program makes (open, ioctl, mmap,
 * poll, hot-plug waits) are answered from a list of `FakeNode` entries. A descriptor is an index
 * into that list. A stream runs through S_FMT, REQBUFS, QUERYBUF with mmap, QBUF and STREAMON;
 * `pushFrame` then fills a queued buffer, and poll and DQBUF hand it over. Tests steer this from
 * other threads by unplugging nodes or by failing, delaying or holding calls. One mutex guards the
 * shared state, and one condition variable wakes the waiters, each of which checks its own
 * condition again. The functions at the end make test pictures and convert them to the pixel
 * formats.
 */
#include "fake_v4l2.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "camera/picture.h"

namespace testsupport {

namespace {
// The stride reported for a format. The default is for packed formats of 2 bytes a pixel such as
// YUYV, so 640 pixels give 1280.
uint32_t bytesPerLine(uint32_t fourcc, uint32_t w) {
    switch (fourcc) {
        case V4L2_PIX_FMT_RGB24:
        case V4L2_PIX_FMT_BGR24:
            return w * 3;
        // A compressed picture has no fixed line length, hence 0.
        case V4L2_PIX_FMT_MJPEG:
        case V4L2_PIX_FMT_JPEG:
            return 0;
        case V4L2_PIX_FMT_NV12:
        case V4L2_PIX_FMT_YUV420:
        case V4L2_PIX_FMT_YVU420:
        case V4L2_PIX_FMT_GREY:
            return w;  // the luma plane's stride
        default:
            return w * 2;
    }
}
}  // namespace

// Delivers one frame as a driver would: it takes the queued buffer with the lowest index, fills it
// and moves it to `done`, where poll and DQBUF find it. False means that nothing was delivered,
// because the node is stalled or unplugged or because the program has no buffer queued.
bool FakeV4l2::pushFrame(size_t n, const std::vector<uint8_t>& bytes, uint32_t flags) {
    std::lock_guard<std::mutex> lock(mutex_);
    FakeNode& node = nodes[n];
    if (node.stall != FakeNode::Stall::None || !node.present)
        return false;
    for (size_t i = 0; i < node.queued.size(); ++i) {
        if (!node.queued[i])
            continue;
        node.queued[i] = false;
        std::vector<uint8_t>& buf = node.buffers[i];
        // Clears what an earlier frame left, so a shorter one is followed by zeros. A frame longer
        // than the buffer is cut, and `bytesused` below is the count really copied.
        std::fill(buf.begin(), buf.end(), 0);
        std::copy_n(bytes.begin(), std::min(bytes.size(), buf.size()), buf.begin());
        v4l2_buffer b{};
        b.index = static_cast<uint32_t>(i);
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        b.bytesused = static_cast<uint32_t>(std::min(bytes.size(), buf.size()));
        b.flags = flags;
        node.done.push_back(b);
        changed_.notify_all();
        return true;
    }
    return false;
}

// Failures for a request line up in order and each is used once: two calls with EIO and then EBUSY
// make the next two such ioctls fail in that order.
void FakeV4l2::failNext(unsigned long request, int err) {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_[request].push_back(err);
}

// Lasts until it is set again; an `err` of 0 switches it off, since `ioctl` skips a zero entry.
// Failures from `failNext` are used up first.
void FakeV4l2::failAlways(unsigned long request, int err) {
    std::lock_guard<std::mutex> lock(mutex_);
    always_[request] = err;
}

void FakeV4l2::delay(unsigned long request, int ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    delays_[request] = ms;
}

// With `atMostMs` of 0 or less the ioctl waits until `release`. With a positive limit it goes on
// by itself after that time, but the hold stays, so the next such ioctl waits too.
void FakeV4l2::hold(unsigned long request, int atMostMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    holds_[request] = atMostMs;
}

void FakeV4l2::release(unsigned long request) {
    std::lock_guard<std::mutex> lock(mutex_);
    holds_.erase(request);
    changed_.notify_all();
}

// Makes `open` of this path block until `releaseOpen`; there is no time limit here, so a test has
// to release it before it joins the opening thread.
void FakeV4l2::holdOpen(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    heldOpens_.insert(path);
}

void FakeV4l2::releaseOpen(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    heldOpens_.erase(path);
    changed_.notify_all();
}

// Open descriptors keep their index, so afterwards they refer to whatever node stands at that
// place in the new list. This does not count as a hot-plug event for `waitForNodeChange`.
void FakeV4l2::setNodes(std::vector<FakeNode> all) {
    std::lock_guard<std::mutex> lock(mutex_);
    nodes = std::move(all);
}

// How many calls are blocked at this moment, in `open` and `ioctl` together.
int FakeV4l2::heldCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
}

// Covers holds in `ioctl` but not in `open`. The id is not taken out when the hold ends, so the
// answer stays true for a thread that was held earlier.
bool FakeV4l2::heldOn(std::thread::id thread) {
    std::lock_guard<std::mutex> lock(mutex_);
    return heldThreads_.count(thread) > 0;
}

int FakeV4l2::openFds() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(fds_.size());
}

int FakeV4l2::liveMaps() {
    std::lock_guard<std::mutex> lock(mutex_);
    return maps_;
}

int FakeV4l2::scans() {
    std::lock_guard<std::mutex> lock(mutex_);
    return scans_;
}

// Counts attempts, including those that fail or are still held; a node's own `opens` counts only
// the successful ones.
int FakeV4l2::openCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return openCalls_;
}

int FakeV4l2::hotplugWaits() {
    std::lock_guard<std::mutex> lock(mutex_);
    return hotplugWaits_;
}

// The notification wakes both a poll on the node, which then reports ready, and a hot-plug wait.
// The buffers are kept, so pointers from `mmap` stay valid until `replug` or a new REQBUFS.
void FakeV4l2::unplug(size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    nodes[n].present = false;
    nodesChanged_ = true;
    changed_.notify_all();
}

// Brings the node back without buffers or a running stream. Clearing the buffers frees the memory
// behind earlier `mmap` results, so they must no longer be used.
void FakeV4l2::replug(size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    FakeNode& node = nodes[n];
    node.present = true;
    node.buffers.clear();
    node.queued.clear();
    node.done.clear();
    node.streaming = false;
    // Its controls lost with its power, as a camera's are (a button keeps
    // its count of presses: a test's record, not the camera's).
    for (FakeControl& c : node.controls)
        if (c.type != V4L2_CTRL_TYPE_BUTTON)
            c.value = c.defaultValue;
    nodesChanged_ = true;
    changed_.notify_all();
}

int FakeV4l2::open(const char* path, int) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++openCalls_;
    if (heldOpens_.count(path)) {
        ++held_;
        // Waiting gives up the mutex, so other threads can go on and `releaseOpen` can get in. The
        // nodes are looked up only afterwards and may have changed meanwhile.
        changed_.wait(lock, [&] { return !heldOpens_.count(path); });
        --held_;
    }
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i].path != path)
            continue;
        // An unplugged node ends the search and is answered like a path that does not exist, with
        // ENOENT.
        if (!nodes[i].present)
            break;
        if (nodes[i].openErrno) {
            errno = nodes[i].openErrno;
            return -1;
        }
        ++nodes[i].opens;
        // Opening the device again cures a stall unless it is `Forever`. An open refused through
        // `openErrno` returns before this and leaves the stall in place.
        if (nodes[i].stall != FakeNode::Stall::Forever)
            nodes[i].stall = FakeNode::Stall::None;
        // Numbers only count up, so a closed descriptor is not given out again and its late use
        // yields EBADF.
        fds_[nextFd_] = i;
        return nextFd_++;
    }
    errno = ENOENT;
    return -1;
}

int FakeV4l2::close(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!fds_.erase(fd)) {
        errno = EBADF;
        return -1;
    }
    return 0;
}

int FakeV4l2::fstat(int fd, struct stat* st) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = fds_.find(fd);
    if (it == fds_.end()) {
        errno = EBADF;
        return -1;
    }
    *st = {};
    st->st_mode = S_IFCHR | 0660;
    // 81 is the major number of video devices on Linux. The node's index serves as the minor, so
    // each node has its own device number.
    st->st_rdev = makedev(81, static_cast<unsigned>(it->second));
    return 0;
}

// Returns the buffer's own memory, so what `pushFrame` writes is visible to the program without a
// copy.
void* FakeV4l2::mmap(size_t length, int, int, int fd, off_t offset) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = fds_.find(fd);
    if (it == fds_.end()) {
        errno = EBADF;
        return MAP_FAILED;
    }
    FakeNode& n = nodes[it->second];
    // Undoes the shift made in QUERYBUF: buffer 2 has the offset 2097152, and shifting that right
    // by 20 gives 2 again. The offset is only a token for the index, so a buffer may be larger
    // than 1 MiB.
    const size_t index = static_cast<size_t>(offset) >> 20;
    if (index >= n.buffers.size() || length > n.buffers[index].size()) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    ++maps_;
    return n.buffers[index].data();
}

// Only keeps the count for `liveMaps`; the memory belongs to the node and is freed with its
// buffers.
int FakeV4l2::munmap(void*, size_t) {
    std::lock_guard<std::mutex> lock(mutex_);
    --maps_;
    return 0;
}

std::vector<std::string> FakeV4l2::listNodes() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++scans_;
    std::vector<std::string> out;
    // A node that is present but not `listed` is missing from the scan, yet `open` still finds it
    // by its path.
    for (const FakeNode& n : nodes)
        if (n.present && n.listed)
            out.push_back(n.path);
    return out;
}

// Answers for an unplugged node too, unlike `nodeLinks`.
std::string FakeV4l2::nodeName(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const FakeNode& n : nodes)
        if (n.path == path)
            return n.card;
    return "";
}

std::vector<std::string> FakeV4l2::nodeLinks(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const FakeNode& n : nodes)
        if (n.path == path && n.present)
            return n.links;
    return {};
}

// Returns 1 when a frame is waiting, and also when the descriptor is closed or the node unplugged,
// so that the caller goes on to an ioctl and learns the error there. A time-out of 0 or less does
// not wait at all.
int FakeV4l2::poll(int fd, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto ready = [&] {
        auto it = fds_.find(fd);
        if (it == fds_.end())
            return true;  // POLLNVAL
        const FakeNode& n = nodes[it->second];
        return !n.present || !n.done.empty();
    };
    if (timeoutMs > 0)
        changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
    return ready() ? 1 : 0;
}

// The flag is remembered until it is read, so a change made before the call is reported at once.
// Several changes between two calls are reported as one.
bool FakeV4l2::waitForNodeChange(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++hotplugWaits_;
    if (timeoutMs > 0)
        changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [&] { return nodesChanged_; });
    const bool changed = nodesChanged_;
    nodesChanged_ = false;
    return changed;
}

FakeControl* FakeV4l2::control(FakeNode& n, uint32_t id) {
    for (FakeControl& c : n.controls)
        if (c.id == id)
            return &c;
    return nullptr;
}

// A control is inactive while the one that governs it has the value `inactiveWhen`, as a manual
// setting is while its automatic mode is on. A `governedBy` of 0, or an id the node lacks, means
// active.
bool FakeV4l2::inactive(FakeNode& n, const FakeControl& c) {
    if (!c.governedBy)
        return false;
    const FakeControl* g = control(n, c.governedBy);
    return g && g->value == c.inactiveWhen;
}

// Changes the request into what the node can do, as V4L2 drivers do instead of refusing it. An
// unknown pixel format becomes the first one, so `formats` must not be empty.
void FakeV4l2::setFormat(FakeNode& n, v4l2_pix_format* f) {
    const FakeFormat* fmt = &n.formats.front();
    for (const FakeFormat& ff : n.formats)
        if (ff.fourcc == f->pixelformat)
            fmt = &ff;
    uint32_t w = f->width, h = f->height;
    if (fmt->stepwise) {
        // Rounds up to the step and then limits the range: 641x481 becomes 656x488. The numbers
        // have to agree with those that ENUM_FRAMESIZES reports.
        w = std::clamp<uint32_t>((w + 15) / 16 * 16, 48, 1920);
        h = std::clamp<uint32_t>((h + 7) / 8 * 8, 32, 1080);
    } else {
        // The nearest offered size, as drivers answer.
        long best = -1;
        // The distance is the sum of both differences. For 800x600, 640x480 is 280 away and
        // 1280x720 is 600, so 640x480 wins; on a tie the earlier entry stays. The casts to long
        // matter, as unsigned differences would wrap around.
        for (const auto& s : fmt->sizes) {
            const long d =
                std::labs(long(s.w) - long(f->width)) + std::labs(long(s.h) - long(f->height));
            if (best < 0 || d < best)
                best = d, w = s.w, h = s.h;
        }
    }
    f->pixelformat = fmt->fourcc;
    f->width = w;
    f->height = h;
    f->field = V4L2_FIELD_NONE;
    f->bytesperline = bytesPerLine(fmt->fourcc, w);
    const uint32_t f4 = fmt->fourcc;
    // REQBUFS takes the buffer size from here. At 640x480 the 4:2:0 formats need 307200 bytes of
    // luma and 153600 of chroma, 460800 in all. Compressed formats fall to the last case, where
    // 614400 is room for a frame and not its length.
    f->sizeimage =
        f4 == V4L2_PIX_FMT_RGB24 || f4 == V4L2_PIX_FMT_BGR24 ? w * h * 3
        : f4 == V4L2_PIX_FMT_NV12 || f4 == V4L2_PIX_FMT_YUV420 || f4 == V4L2_PIX_FMT_YVU420
            ? w * h + 2 * (w / 2) * ((h + 1) / 2)
        : f4 == V4L2_PIX_FMT_GREY ? w * h
                                  : w * h * 2;
    f->colorspace = n.colorspace;
    f->quantization = n.quantization;
    f->ycbcr_enc = n.ycbcrEnc;
}

// Applies what a test has arranged in a fixed order: hold, delay, bad descriptor, unplugged node,
// single failure, lasting failure, and only then the real answer. A call on an unplugged node
// therefore does not use up a failure from `failNext`.
int FakeV4l2::ioctl(int fd, unsigned long request, void* arg) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (auto h = holds_.find(request); h != holds_.end()) {
        ++held_;
        heldThreads_.insert(std::this_thread::get_id());
        const auto released = [&] { return !holds_.count(request); };
        if (h->second > 0)
            changed_.wait_for(lock, std::chrono::milliseconds(h->second), released);
        else
            changed_.wait(lock, released);
        --held_;
    }
    if (auto d = delays_.find(request); d != delays_.end() && d->second > 0) {
        // Copied because the entry may change once the mutex is released. It is released so that
        // other threads can work during the delay and `onDelay` can call this object without a
        // deadlock.
        const int ms = d->second;
        lock.unlock();
        if (onDelay)
            onDelay(ms);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        lock.lock();
    }
    // Looked up only after the hold and the delay, since the descriptor may have been closed or
    // the node unplugged in the meantime.
    auto it = fds_.find(fd);
    if (it == fds_.end()) {
        errno = EBADF;
        return -1;
    }
    FakeNode& n = nodes[it->second];
    if (!n.present) {
        errno = ENODEV;
        return -1;
    }
    if (auto f = failures_.find(request); f != failures_.end() && !f->second.empty()) {
        errno = f->second.front();
        f->second.pop_front();
        return -1;
    }
    if (auto a = always_.find(request); a != always_.end() && a->second) {
        errno = a->second;
        return -1;
    }
    const int r = handle(n, request, arg);
    if (r != 0)
        errno = r;
    return r == 0 ? 0 : -1;
}

// Runs with the mutex held by `ioctl`, so it must not call the locking methods. It returns 0 or a
// positive errno value, which `ioctl` turns into -1 and errno.
int FakeV4l2::handle(FakeNode& n, unsigned long request, void* arg) {
    switch (request) {
        case VIDIOC_QUERYCAP: {
            auto* cap = static_cast<v4l2_capability*>(arg);
            *cap = {};
            snprintf(reinterpret_cast<char*>(cap->driver), sizeof cap->driver, "fake");
            snprintf(reinterpret_cast<char*>(cap->card), sizeof cap->card, "%s", n.card.c_str());
            snprintf(reinterpret_cast<char*>(cap->bus_info), sizeof cap->bus_info, "%s",
                     n.busInfo.c_str());
            cap->capabilities = n.capabilities;
            cap->device_caps = n.deviceCaps;
            return 0;
        }
        case VIDIOC_ENUM_FMT: {
            auto* d = static_cast<v4l2_fmtdesc*>(arg);
            // EINVAL past the last index is how a V4L2 program learns that the list has ended; the
            // frame sizes below end in the same way.
            if (d->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || d->index >= n.formats.size())
                return EINVAL;
            d->pixelformat = n.formats[d->index].fourcc;
            d->flags =
                n.formats[d->index].fourcc == V4L2_PIX_FMT_MJPEG ? V4L2_FMT_FLAG_COMPRESSED : 0;
            snprintf(reinterpret_cast<char*>(d->description), sizeof d->description, "fake format");
            return 0;
        }
        case VIDIOC_ENUM_FRAMESIZES: {
            if (n.noFrameSizes)
                return ENOTTY;
            auto* fs = static_cast<v4l2_frmsizeenum*>(arg);
            for (const FakeFormat& f : n.formats) {
                if (f.fourcc != fs->pixel_format)
                    continue;
                if (f.stepwise) {
                    // A stepwise range is a single entry, so only index 0 exists.
                    if (fs->index)
                        return EINVAL;
                    fs->type = V4L2_FRMSIZE_TYPE_STEPWISE;
                    fs->stepwise = {48, 1920, 16, 32, 1080, 8};
                    return 0;
                }
                if (fs->index >= f.sizes.size())
                    return EINVAL;
                fs->type = V4L2_FRMSIZE_TYPE_DISCRETE;
                fs->discrete.width = f.sizes[fs->index].w;
                fs->discrete.height = f.sizes[fs->index].h;
                return 0;
            }
            return EINVAL;
        }
        case VIDIOC_TRY_FMT:
        case VIDIOC_S_FMT: {
            auto* f = static_cast<v4l2_format*>(arg);
            if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
                return EINVAL;
            // TRY_FMT is answered even while the device is busy, because it changes nothing; only
            // S_FMT stores the result in `n.fmt`.
            if (request == VIDIOC_S_FMT && (n.busyElsewhere || n.streaming))
                return EBUSY;
            setFormat(n, &f->fmt.pix);
            if (request == VIDIOC_S_FMT)
                n.fmt = f->fmt.pix;
            return 0;
        }
        case VIDIOC_G_FMT: {
            auto* f = static_cast<v4l2_format*>(arg);
            if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
                return EINVAL;
            f->fmt.pix = n.fmt;
            return 0;
        }
        case VIDIOC_REQBUFS: {
            auto* r = static_cast<v4l2_requestbuffers*>(arg);
            if (n.busyElsewhere)
                return EBUSY;
            if (n.streaming)
                return EBUSY;
            // The size comes from the current format, so S_FMT has to come first; the minimum of 1
            // keeps a buffer from being empty. A count of 0 frees all buffers. Either way the
            // pointers mapped earlier become invalid.
            n.buffers.assign(r->count,
                             std::vector<uint8_t>(std::max<uint32_t>(n.fmt.sizeimage, 1)));
            n.queued.assign(r->count, false);
            n.done.clear();
            return 0;
        }
        case VIDIOC_QUERYBUF: {
            auto* b = static_cast<v4l2_buffer*>(arg);
            if (b->index >= n.buffers.size())
                return EINVAL;
            b->length = static_cast<uint32_t>(n.buffers[b->index].size());
            b->m.offset = b->index << 20;
            return 0;
        }
        case VIDIOC_QBUF: {
            auto* b = static_cast<v4l2_buffer*>(arg);
            if (b->index >= n.buffers.size() || n.queued[b->index])
                return EINVAL;
            // A buffer is queued, done or in the program's hands, and only the last kind may be
            // queued. Without this check a filled buffer could be overwritten before it is
            // dequeued.
            for (const v4l2_buffer& d : n.done)
                if (d.index == b->index)
                    return EINVAL;
            n.queued[b->index] = true;
            return 0;
        }
        case VIDIOC_DQBUF: {
            if (!n.streaming)
                return EINVAL;
            // Does not block, like a descriptor opened with O_NONBLOCK; the waiting is done in
            // `poll`.
            if (n.done.empty())
                return EAGAIN;
            *static_cast<v4l2_buffer*>(arg) = n.done.front();
            n.done.pop_front();
            return 0;
        }
        case VIDIOC_STREAMON:
            n.streaming = true;
            ++n.streamOns;
            // Ends a stall of the kind that a restart of the stream cures; a stall of the kind
            // `Forever` stays.
            if (n.stall == FakeNode::Stall::UntilRestart)
                n.stall = FakeNode::Stall::None;
            return 0;
        case VIDIOC_S_PARM:
        case VIDIOC_G_PARM: {
            auto* p = static_cast<v4l2_streamparm*>(arg);
            // An `fps` of 0 stands for a driver without frame rates, which answers ENOTTY.
            // Otherwise set and get both report 1/`fps`, whatever rate was asked for.
            if (!n.fps || p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
                return n.fps ? EINVAL : ENOTTY;
            p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
            p->parm.capture.timeperframe = {1, n.fps};
            return 0;
        }
        case VIDIOC_STREAMOFF:
            n.streaming = false;
            ++n.streamOffs;
            // Filled and queued buffers are both dropped, as V4L2 prescribes, so the program has
            // to queue its buffers again before the next start.
            n.done.clear();
            std::fill(n.queued.begin(), n.queued.end(), false);
            return 0;
        case VIDIOC_QUERYCTRL: {
            auto* q = static_cast<v4l2_queryctrl*>(arg);
            const bool next = q->id & V4L2_CTRL_FLAG_NEXT_CTRL;
            const uint32_t id = q->id & ~(V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND);
            const FakeControl* found = nullptr;
            // With the NEXT flag this finds the smallest id above the given one, so the controls
            // may stand in any order: of 30, 10 and 20, asking after 10 gives 20. Without the flag
            // the id must match exactly.
            for (const FakeControl& c : n.controls)
                if (next ? c.id > id && (!found || c.id < found->id) : c.id == id)
                    found = &c;
            if (!found)
                return EINVAL;
            *q = {};
            q->id = found->id;
            q->type = found->type;
            snprintf(reinterpret_cast<char*>(q->name), sizeof q->name, "%s", found->name);
            q->minimum = found->minimum;
            q->maximum = found->maximum;
            q->step = found->step;
            q->default_value = found->defaultValue;
            q->flags = !inactive(n, *found) ? 0
                       : found->volatileWhileInactive
                           ? V4L2_CTRL_FLAG_INACTIVE | V4L2_CTRL_FLAG_VOLATILE
                           : V4L2_CTRL_FLAG_INACTIVE;
            if (found->type == V4L2_CTRL_TYPE_BUTTON)
                q->flags |= V4L2_CTRL_FLAG_WRITE_ONLY | V4L2_CTRL_FLAG_EXECUTE_ON_WRITE;
            return 0;
        }
        case VIDIOC_QUERYMENU: {
            auto* m = static_cast<v4l2_querymenu*>(arg);
            const FakeControl* c = control(n, m->id);
            // An empty name marks a gap in the menu. It gives EINVAL like an index past the end,
            // so a caller must go on to the maximum and not stop at the first error.
            if (!c || m->index >= c->menu.size() || c->menu[m->index].empty())
                return EINVAL;
            snprintf(reinterpret_cast<char*>(m->name), sizeof m->name, "%s",
                     c->menu[m->index].c_str());
            return 0;
        }
        case VIDIOC_G_CTRL: {
            auto* v = static_cast<v4l2_control*>(arg);
            const FakeControl* c = control(n, v->id);
            if (!c)
                return EINVAL;
            if (c->type == V4L2_CTRL_TYPE_BUTTON)  // write-only
                return EACCES;
            v->value = c->value;
            return 0;
        }
        case VIDIOC_S_CTRL: {
            auto* v = static_cast<v4l2_control*>(arg);
            FakeControl* c = control(n, v->id);
            if (!c)
                return EINVAL;
            // Comes before the range check, as the value written to a button has no meaning;
            // `value` counts the presses instead.
            if (c->type == V4L2_CTRL_TYPE_BUTTON) {  // any value presses it
                ++c->value;
                return 0;
            }
            // The range is checked before the inactive state, so a value out of range gives ERANGE
            // even for an inactive control. `step` is not applied: a value between steps is stored
            // as it is.
            if (v->value < c->minimum || v->value > c->maximum)
                return ERANGE;
            if (inactive(n, *c))
                return EACCES;
            c->value = v->value;
            return 0;
        }
        default:
            return ENOTTY;
    }
}

// Each pair of pixels becomes four bytes, Y U Y V, with the chroma taken from the average of the
// two. Black gives a Y of 16 and white 235, the limited range. The width should be even, or pairs
// would reach across the end of a row.
std::vector<uint8_t> rgbToYuyv(const std::vector<uint8_t>& rgb, int w, int h) {
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * 2);
    // The integer form of BT.601 for 8 bits; >> floors, so + 128 rounds.
    auto y = [](int r, int g, int b) {
        return static_cast<uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
    };
    auto u = [](int r, int g, int b) {
        return static_cast<uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
    };
    auto v = [](int r, int g, int b) {
        return static_cast<uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
    };
    for (int i = 0; i + 1 < w * h; i += 2) {
        const uint8_t* a = &rgb[i * 3];
        const uint8_t* b = &rgb[(i + 1) * 3];
        const int r = (a[0] + b[0]) / 2, g = (a[1] + b[1]) / 2, bl = (a[2] + b[2]) / 2;
        out[i * 2 + 0] = y(a[0], a[1], a[2]);
        out[i * 2 + 1] = u(r, g, bl);
        out[i * 2 + 2] = y(b[0], b[1], b[2]);
        out[i * 2 + 3] = v(r, g, bl);
    }
    return out;
}

// Writes the full luma plane first and then chroma at half the width and height. Both dimensions
// should be even so that the 2x2 blocks cover the picture.
std::vector<uint8_t> rgbTo420(const std::vector<uint8_t>& rgb, int w, int h, uint32_t fourcc) {
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * 3 / 2);
    const size_t quarter = static_cast<size_t>(w / 2) * (h / 2);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
            out[static_cast<size_t>(y) * w + x] =
                static_cast<uint8_t>(((66 * p[0] + 129 * p[1] + 25 * p[2] + 128) >> 8) + 16);
        }
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x) {
            int r = 0, g = 0, b = 0;
            // `k` visits the block's four pixels: `k / 2` is the row and `k % 2` the column.
            for (int k = 0; k < 4; ++k) {
                const uint8_t* p =
                    &rgb[(static_cast<size_t>(2 * y + k / 2) * w + 2 * x + k % 2) * 3];
                r += p[0], g += p[1], b += p[2];
            }
            r /= 4, g /= 4, b /= 4;
            const auto u = static_cast<uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
            const auto v = static_cast<uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
            uint8_t* chroma = &out[static_cast<size_t>(w) * h];
            const size_t i = static_cast<size_t>(y) * (w / 2) + x;
            // NV12 interleaves U and V in one plane. The other two keep separate planes, the
            // second starting `quarter` bytes after the first (76800 at 640x480): U first for
            // YUV420, V first for anything else, which is meant for YVU420.
            if (fourcc == V4L2_PIX_FMT_NV12)
                chroma[2 * i] = u, chroma[2 * i + 1] = v;
            else if (fourcc == V4L2_PIX_FMT_YUV420)
                chroma[i] = u, chroma[quarter + i] = v;
            else
                chroma[i] = v, chroma[quarter + i] = u;
        }
    return out;
}

std::vector<uint8_t> rgbToJpeg(const std::vector<uint8_t>& rgb, int w, int h) {
    return emucam::encodeJpeg(rgb.data(), w, h, 95);
}

// Red and green above, blue and white below. As the four corners differ, a flip, a rotation or
// swapped colour channels show in the result. With an odd size the middle column or row belongs to
// the right or bottom half.
std::vector<uint8_t> quadrants(int w, int h) {
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &rgb[(y * w + x) * 3];
            const bool right = x >= w / 2, bottom = y >= h / 2;
            if (!bottom && !right)
                p[0] = 255;
            if (!bottom && right)
                p[1] = 255;
            if (bottom && !right)
                p[2] = 255;
            if (bottom && right)
                p[0] = p[1] = p[2] = 255;
        }
    return rgb;
}

std::vector<uint8_t> uniform(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
    for (size_t i = 0; i < rgb.size(); i += 3) rgb[i] = r, rgb[i + 1] = g, rgb[i + 2] = b;
    return rgb;
}

}  // namespace testsupport
