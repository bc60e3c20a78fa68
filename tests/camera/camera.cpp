#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "camera/camera_state.h"

namespace emucam {

const Libc& libc() {
    static const Libc calls = [] {
        Libc c;
        c.open = reinterpret_cast<decltype(c.open)>(dlsym(RTLD_NEXT, "open"));
        c.close = reinterpret_cast<decltype(c.close)>(dlsym(RTLD_NEXT, "close"));
        c.fcntl = reinterpret_cast<decltype(c.fcntl)>(dlsym(RTLD_NEXT, "fcntl"));
        c.mmap = reinterpret_cast<decltype(c.mmap)>(dlsym(RTLD_NEXT, "mmap"));
        c.munmap = reinterpret_cast<decltype(c.munmap)>(dlsym(RTLD_NEXT, "munmap"));
        c.poll = reinterpret_cast<decltype(c.poll)>(dlsym(RTLD_NEXT, "poll"));
        return c;
    }();
    return calls;
}

int fail(int err) {
    errno = err;
    return -1;
}

int64_t monotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool onMainThread() {
    return syscall(SYS_gettid) == getpid();
}

void writeFile(const std::string& path, const std::string& text) {
    const int fd = libc().open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    // Past every interposer like the open and close around it: a sanitizer
    // that saw only the write would take the descriptor for one it knows,
    // and a later open that reuses the number for a race with it.
    if (syscall(SYS_write, fd, text.data(), text.size()) < 0) {
    }
    libc().close(fd);
}

void removeTree(const std::string& path) {
    // The emulated nodes are a few files deep; a shell-free walk.
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR* d = opendir(path.c_str())) {
            std::vector<std::string> names;
            while (dirent* e = readdir(d))
                if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                    names.push_back(e->d_name);
            closedir(d);
            for (const std::string& n : names) removeTree(path + "/" + n);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

void makeDirs(const std::string& path) {
    for (size_t i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/')
            mkdir(path.substr(0, i).c_str(), 0755);
}

// ---------------------------------------------------------------------------
// Set-up and the camera thread

Bus::Bus(Config config, Clock clock)
    : config_(std::move(config)), clock_(std::move(clock)), ours_(new std::atomic<bool>[kMaxFd]) {
    for (int i = 0; i < kMaxFd; ++i) ours_[i].store(false);
    manual_ = static_cast<bool>(clock_);
    if (!config_.log.empty())
        logFd_ = libc().open(config_.log.c_str(),
                             O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    // Whatever an earlier run left under the root is gone: the machine boots.
    for (const char* old : {"/dev", "/sys/class/video4linux", "/sys/dev/char",
                            "/sys/devices/pci0000:00/0000:00:14.0/usb1"})
        removeTree(config_.root + old);
    makeDirs(config_.root + "/dev");
    plugged_.resize(config_.cameras.size());
    stayed_.assign(config_.cameras.size(), {-1, -1});
    for (size_t i = 0; i < config_.cameras.size(); ++i)
        if (config_.cameras[i].plugged)
            plug(static_cast<int>(i), config_.cameras[i].node, config_.cameras[i].metaNode);
    if (manual_)
        return;
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (!config_.control.empty()) {
        mkfifo(config_.control.c_str(), 0600);
        // Read and write, so the FIFO never reports end of file between writers.
        controlFd_ = libc().open(config_.control.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    }
    thread_ = std::thread([this] { controlThread(); });
}

Bus::~Bus() {
    stop();
    if (logFd_ >= 0)
        libc().close(logFd_);
}

void Bus::stop() {
    if (thread_.joinable()) {
        quit_ = true;
        uint64_t one = 1;
        if (::write(wakeFd_, &one, sizeof one) < 0) {
        }
        thread_.join();
    }
}

int64_t Bus::now() const {
    return clock_ ? clock_() : monotonicNs();
}

void Bus::log(const std::string& line) {
    if (logFd_ < 0)
        return;
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%lld ", static_cast<long long>(monotonicNs() / 1000000));
    const std::string text = stamp + line + "\n";
    if (::write(logFd_, text.data(), text.size()) < 0) {
    }
}

void Bus::controlThread() {
    // Named, so that the program's own threads can be told from it
    // (bench/pipewire-latency.sh counts their CPU time by name).
    pthread_setname_np(pthread_self(), "emucam");
    std::string pending;
    while (!quit_) {
        const int64_t due = runDue();
        const int64_t waitNs = std::max<int64_t>(0, due - now());
        pollfd p[2] = {{wakeFd_, POLLIN, 0}, {controlFd_, POLLIN, 0}};
        const int timeoutMs = static_cast<int>(std::min<int64_t>(waitNs / 1000000 + 1, 200));
        libc().poll(p, controlFd_ >= 0 ? 2 : 1, timeoutMs);
        if (p[0].revents & POLLIN) {
            uint64_t v;
            if (::read(wakeFd_, &v, sizeof v) < 0) {
            }
        }
        if (controlFd_ >= 0 && (p[1].revents & POLLIN)) {
            char buf[512];
            const ssize_t n = ::read(controlFd_, buf, sizeof buf);
            if (n > 0)
                pending.append(buf, static_cast<size_t>(n));
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                const std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                std::string error;
                if (!command(line, &error))
                    log("error in command \"" + line + "\": " + error);
            }
        }
    }
}

bool Bus::command(const std::string& line, std::string* error) {
    std::lock_guard<std::mutex> lock(mu_);
    const bool ok = commandLocked(line, error);
    log("ack " + std::to_string(++acks_));
    if (wakeFd_ >= 0) {
        uint64_t one = 1;
        if (::write(wakeFd_, &one, sizeof one) < 0) {
        }
    }
    return ok;
}

bool Bus::commandLocked(const std::string& line, std::string* error) {
    std::istringstream in(line);
    std::string verb;
    int cam = -1;
    in >> verb >> cam;
    if (cam < 0 || cam >= static_cast<int>(config_.cameras.size())) {
        *error = "no such camera";
        return false;
    }
    CameraConfig& cfg = config_.cameras[cam];
    if (verb == "unplug") {
        if (!plugged_[cam]) {
            *error = "not plugged in";
            return false;
        }
        std::string how;
        in >> how;
        if (!how.empty() && how != "stay") {
            *error = "unplug takes only \"stay\" after the camera";
            return false;
        }
        unplug(cam, how == "stay");
        return true;
    }
    if (verb == "replug") {
        if (plugged_[cam]) {
            *error = "already plugged in";
            return false;
        }
        int node = cfg.node, meta = cfg.metaNode;
        if (in >> node) {
            if (!(in >> meta))
                meta = cfg.metaNode < 0 ? -1 : node + 1;
        }
        const std::pair<int, int> stayed = stayed_[cam];
        if (stayed.first >= 0 && (node != stayed.first || meta != stayed.second)) {
            *error = "its nodes stayed: it comes back on them";
            return false;
        }
        for (const auto& d : plugged_)
            if (d && (d->node == node || d->metaNode == node || (meta >= 0 && d->node == meta))) {
                *error = "node taken";
                return false;
            }
        plug(cam, node, meta);
        return true;
    }
    if (verb == "status") {
        const auto& d = plugged_[cam];
        // "due": frames the clock has called for so far, made or not; far
        // ahead of "delivered" means the emulator itself is falling behind.
        // "made": frames put in the program's buffers since it was plugged;
        // sequence numbers also count the frames lost on the way.
        log("status camera " + std::to_string(cam) + " delivered " +
            std::to_string(d ? d->delivered : -1) + " due " +
            std::to_string(d ? static_cast<int64_t>(d->sequence) - 1 : -1) + " made " +
            std::to_string(d ? d->made : 0));
        return true;
    }
    if (verb == "stall") {
        if (const auto& d = plugged_[cam]) {
            d->stalled = true;
            log("stall camera " + std::to_string(cam));
        }
        return true;
    }
    if (verb == "error") {
        // videobuf2's queue error, as uvcvideo raises it when the stream
        // breaks down before the device is gone: DQBUF and QBUF fail with
        // EIO and poll reports POLLERR until the stream is stopped.
        if (const auto& d = plugged_[cam]; d && d->streaming) {
            d->error = true;
            refresh(*d);
            cv_.notify_all();
            log("queue error camera " + std::to_string(cam));
        }
        return true;
    }
    if (verb == "set") {
        std::string rest;
        std::getline(in, rest);
        const size_t eq = rest.find('=');
        if (eq == std::string::npos) {
            *error = "no '='";
            return false;
        }
        auto trim = [](std::string s) {
            s.erase(0, s.find_first_not_of(" \t"));
            s.erase(s.find_last_not_of(" \t\r") + 1);
            return s;
        };
        if (!setCameraKey(cfg, trim(rest.substr(0, eq)), trim(rest.substr(eq + 1)), error))
            return false;
        return true;
    }
    *error = "unknown command";
    return false;
}

// The frames that are due: each takes the oldest queued buffer, or is lost
// when the program has none queued (uvcvideo has nowhere to put the payload;
// the sequence number still advances, so the program can see the gap).
int64_t Bus::runDue() {
    std::vector<Job> jobs;
    int64_t next;
    {
        std::lock_guard<std::mutex> lock(mu_);
        const int64_t t = now();
        next = t + 200000000;
        for (const auto& d : plugged_) {
            if (!d || !d->streaming || d->error)
                continue;
            const int64_t period = 1000000000 / d->fps;
            while (d->nextFrameNs <= t && !d->stalled) {
                const int64_t at = d->nextFrameNs;
                d->nextFrameNs += period;
                const uint32_t seq = d->sequence++;
                if (d->cfg->stallAfter > 0 && !d->stallUsed &&
                    ++d->framesSinceOn > static_cast<uint32_t>(d->cfg->stallAfter)) {
                    d->stalled = d->stallUsed = true;
                    log("stall camera " + std::to_string(d->cam));
                    break;
                }
                // After a long pause (a stopped process) skip ahead, as the
                // camera kept capturing meanwhile.
                if (t - at > 4 * period || d->queued.empty()) {
                    ++d->dropped;
                    continue;
                }
                Job job;
                job.device = d;
                job.index = d->queued.front();
                d->queued.pop_front();
                Buffer& b = d->buffers[job.index];
                b.state = BufState::Filling;
                job.memory = b.memory;
                job.generation = d->generation;
                job.captureNs = at;
                job.sequence = seq;
                job.fmt = d->fmt;
                job.yuyvLimited = d->cfg->yuyvLimited;
                job.mjpegHuffman = d->cfg->mjpegHuffman;
                job.mjpegPadding = d->cfg->mjpegPadding;
                job.stamp.timeMs = static_cast<uint16_t>((at / 1000000) & 0xFFFF);
                job.stamp.sequence = static_cast<uint16_t>(seq);
                job.stamp.camera = static_cast<uint8_t>(d->cfg->number & 0xF);
                const uint32_t n = seq + 1;
                auto every = [n](int k) { return k > 0 && n % static_cast<uint32_t>(k) == 0; };
                if (every(d->cfg->errorEvery))
                    job.fault = Job::Error;
                else if (every(d->cfg->emptyEvery))
                    job.fault = Job::Empty;
                else if (every(d->cfg->truncateEvery))
                    job.fault = Job::Truncated;
                job.stamp.faulty = job.fault != Job::None;
                jobs.push_back(std::move(job));
            }
            if (!d->stalled)
                next = std::min(next, d->nextFrameNs);
        }
    }
    if (jobs.empty())
        return next;
    // Each frame is handed over as soon as it is drawn, as a camera sends
    // each when it is complete: when drawing falls behind (MJPEG at 1080p
    // takes tens of milliseconds), the program still gets them one by one.
    for (Job& job : jobs) {
        render(job);
        std::lock_guard<std::mutex> lock(mu_);
        Device& d = *job.device;
        if (d.generation != job.generation || job.index >= d.buffers.size() ||
            d.buffers[job.index].state != BufState::Filling)
            continue;  // cancelled while it was drawn
        Buffer& b = d.buffers[job.index];
        b.state = BufState::Done;
        b.bytesused = job.bytesused;
        b.flags = job.flags;
        b.sequence = job.sequence;
        b.timestamp.tv_sec = job.captureNs / 1000000000;
        b.timestamp.tv_usec = (job.captureNs % 1000000000) / 1000;
        d.done.push_back(job.index);
        ++d.made;
        d.delivered = job.sequence;
        if (job.fault != Job::None)
            ++d.faulty;
        refresh(d);
        cv_.notify_all();
    }
    return next;
}

// Draws a frame into its buffer, outside the lock (JPEG takes milliseconds).
void Bus::render(Job& job) {
    const v4l2_pix_format& fmt = job.fmt;
    const bool limited = job.yuyvLimited;
    const int w = static_cast<int>(fmt.width), h = static_cast<int>(fmt.height);
    std::vector<uint8_t>& rgb = canvas_;
    renderRgb(job.stamp, w, h, rgb);
    uint8_t* out = static_cast<uint8_t*>(job.memory->mem);
    const size_t capacity = job.memory->length;
    // uvcvideo stamps the start of exposure from the monotonic clock.
    job.flags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | V4L2_BUF_FLAG_TSTAMP_SRC_SOE;
    if (fmt.pixelformat == V4L2_PIX_FMT_MJPEG) {
        std::vector<uint8_t> jpeg = encodeJpeg(rgb.data(), w, h);
        if (!job.mjpegHuffman)
            dropHuffmanTables(jpeg);
        // Some cameras pad the payload with zeros after the end marker.
        jpeg.resize(jpeg.size() + static_cast<size_t>(job.mjpegPadding), 0);
        const size_t n = std::min(jpeg.size(), capacity);
        std::memcpy(out, jpeg.data(), n);
        job.bytesused = static_cast<uint32_t>(n);
        // A compressed payload cut short by lost packets arrives without the
        // error flag: uvcvideo cannot know how long the frame should be.
        if (job.fault == Job::Truncated)
            job.bytesused = static_cast<uint32_t>(n * 6 / 10);
    } else {
        rgbToYuyv(rgb.data(), w, h, limited, out);
        job.bytesused = std::min<uint32_t>(fmt.sizeimage, static_cast<uint32_t>(capacity));
        // An uncompressed frame shorter than the negotiated size is flagged
        // as an error by uvcvideo.
        if (job.fault == Job::Truncated) {
            job.bytesused = job.bytesused * 6 / 10;
            job.flags |= V4L2_BUF_FLAG_ERROR;
        }
    }
    // A payload header with its error bit set, or a broken transfer: the
    // buffer comes back with V4L2_BUF_FLAG_ERROR (and whatever was received).
    if (job.fault == Job::Error)
        job.flags |= V4L2_BUF_FLAG_ERROR;
    // Some cameras send empty frames now and then: bytesused 0.
    if (job.fault == Job::Empty)
        job.bytesused = 0;
}

// ---------------------------------------------------------------------------
// Plugging (the node files are in camera_nodes.cpp)

void Bus::plug(int cam, int node, int metaNode) {
    auto d = std::make_shared<Device>();
    d->cam = cam;
    d->cfg = &config_.cameras[cam];
    d->instance = ++instances_;
    d->node = node;
    d->metaNode = metaNode;
    // The default format: the first format's first frame, as uvcvideo picks
    // it at probe time.
    const FormatConfig& f = d->cfg->formats.front();
    d->fmt.width = f.sizes.front().w;
    d->fmt.height = f.sizes.front().h;
    d->fmt.pixelformat = f.fourcc;
    d->fps = d->cfg->fps.front();
    resetControls(d->controls);
    plugged_[cam] = d;
    // Nodes that stayed are not made again: nothing in /dev or sysfs
    // changes, so no watcher hears of the return.
    if (stayed_[cam].first < 0)
        makeNodes(*d);
    stayed_[cam] = {-1, -1};
    log("plug camera " + std::to_string(cam) + " node " + std::to_string(node));
}

// A USB disconnect: uvcvideo cancels the queue (waiters get EIO) and
// unregisters the nodes; from then on the V4L2 core answers ENODEV to every
// call on a handle still open, poll reports POLLERR|POLLHUP|POLLPRI, and udev
// removes the nodes, so a new open finds nothing (ENOENT).
// With `stay`, the nodes outlive the camera, as a loopback device's or
// PipeWire's V4L2 layer's do when what feeds them goes: the same answers on
// open handles, but the files stay (no event) and a new open is refused
// with ENODEV until the camera comes back on them.
void Bus::unplug(int cam, bool stay) {
    std::shared_ptr<Device> d = plugged_[cam];
    plugged_[cam] = nullptr;
    d->present = false;
    d->error = true;
    d->streaming = false;
    ++d->generation;
    if (stay)
        stayed_[cam] = {d->node, d->metaNode};
    else
        removeNodes(*d);
    refresh(*d);
    cv_.notify_all();
    log("unplug camera " + std::to_string(cam) + (stay ? " nodes stay" : ""));
}

// ---------------------------------------------------------------------------
// Descriptors

std::shared_ptr<Handle> Bus::handleOf(int fd) {
    auto it = fds_.find(fd);
    return it == fds_.end() ? nullptr : it->second;
}

bool Bus::waitIfSlow(std::unique_lock<std::mutex>& lock, const Device& dev,
                     const std::string& call) {
    auto it = dev.cfg->slowMs.find(call);
    if (it == dev.cfg->slowMs.end())
        it = dev.cfg->slowMs.find("*");
    if (it == dev.cfg->slowMs.end() || it->second <= 0)
        return true;
    const int ms = it->second;
    // Said before the wait, so that a test knows a call is held.
    log("slow call " + call + ": " + std::to_string(ms) + " ms");
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    lock.lock();
    return dev.present;
}

int Bus::open(int node, int flags) {
    std::unique_lock<std::mutex> lock(mu_);
    std::shared_ptr<Device> dev;
    bool meta = false;
    for (const auto& d : plugged_)
        if (d && (d->node == node || d->metaNode == node)) {
            dev = d;
            meta = d->metaNode == node;
        }
    if (!dev) {
        for (const auto& [video, metadata] : stayed_)
            if (node >= 0 && (video == node || metadata == node))
                return fail(ENODEV);
        return fail(ENOENT);
    }
    const CameraConfig& cfg = *dev->cfg;
    if (!waitIfSlow(lock, *dev, "open"))
        return fail(ENODEV);
    if (cfg.openErrno) {
        log("open camera " + std::to_string(dev->cam) + " refused: " + strerror(cfg.openErrno));
        return fail(cfg.openErrno);
    }
    const int fd =
        eventfd(0, (flags & O_CLOEXEC ? EFD_CLOEXEC : 0) | (flags & O_NONBLOCK ? EFD_NONBLOCK : 0));
    if (fd < 0)
        return -1;
    if (fd >= kMaxFd) {
        libc().close(fd);
        return fail(EMFILE);
    }
    auto h = std::make_shared<Handle>();
    h->device = dev;
    h->meta = meta;
    h->eventFd = fd;
    h->refs = 1;
    h->id = static_cast<uint64_t>(fd) << 32 | dev->instance;
    fds_[fd] = h;
    ours_[fd].store(true, std::memory_order_release);
    refresh(*dev);
    log("open /dev/video" + std::to_string(node) + " fd " + std::to_string(fd));
    return fd;
}

void Bus::duplicated(int fd, int newFd) {
    std::lock_guard<std::mutex> lock(mu_);
    auto h = handleOf(fd);
    if (!h || newFd < 0 || newFd >= kMaxFd)
        return;
    // A duplicate shares the open file: same handle, same queue ownership.
    if (auto old = handleOf(newFd))
        unref(old);
    fds_[newFd] = h;
    ++h->refs;
    ours_[newFd].store(true, std::memory_order_release);
}

int Bus::close(int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    auto h = handleOf(fd);
    if (!h)
        return libc().close(fd);
    fds_.erase(fd);
    ours_[fd].store(false, std::memory_order_release);
    const int r = libc().close(fd);
    log("close fd " + std::to_string(fd));
    unref(h);
    reportIfIdleLocked();
    return r;
}

void Bus::unref(const std::shared_ptr<Handle>& h) {
    if (--h->refs == 0)
        release(h);
}

// The last descriptor and mapping of an open file are gone: the driver's
// release. The owner's stream stops and its buffers are freed.
void Bus::release(const std::shared_ptr<Handle>& h) {
    Device& d = *h->device;
    if (d.owner == h.get()) {
        cancel(d);
        freeBuffers(d);
        d.owner = nullptr;
        if (d.cfg->stallClears == StallClears::Reopen)
            d.stalled = false;
    }
    log("release handle of camera " + std::to_string(d.cam));
}

// uvcvideo's privileges: the first handle to change the format, the frame
// rate or the buffers owns the stream; every other handle gets EBUSY for
// those calls until the owner frees its buffers or closes.
bool Bus::acquire(Handle& h) {
    Device& d = *h.device;
    if (d.cfg->busy)
        return false;
    if (d.owner && d.owner != &h)
        return false;
    d.owner = &h;
    return true;
}

// videobuf2's cancel: streaming stops, every buffer goes back to the
// program's side, frames in flight are thrown away.
void Bus::cancel(Device& d) {
    d.streaming = false;
    d.error = false;
    d.queued.clear();
    d.done.clear();
    for (Buffer& b : d.buffers) b.state = BufState::Dequeued;
    ++d.generation;
    refresh(d);
    cv_.notify_all();
}

void Bus::freeBuffers(Device& d) {
    // Memory still mapped by the program stays valid until it unmaps it
    // (videobuf2 "orphans" such buffers): the mappings keep the memfd alive.
    d.buffers.clear();
}

short Bus::eventsOf(const Handle& h) const {
    const Device& d = *h.device;
    if (!d.present)
        return POLLERR | POLLHUP | POLLPRI;
    if (h.meta)
        return POLLERR;
    // videobuf2: not streaming, a queue error, or nothing handed to the
    // driver -> POLLERR at once; a finished buffer -> readable.
    if (!d.streaming || d.error)
        return POLLERR;
    if (!d.done.empty())
        return POLLIN | POLLRDNORM;
    if (d.queued.empty() && std::none_of(d.buffers.begin(), d.buffers.end(), [](const Buffer& b) {
            return b.state == BufState::Filling;
        }))
        return POLLERR;
    return 0;
}

// Keeps each handle's real descriptor readable exactly while poll has
// something to report, so a plain poll or epoll on it wakes when it should.
void Bus::refresh(Device& d) {
    for (auto& [fd, h] : fds_) {
        if (h->device.get() != &d)
            continue;
        const bool want = eventsOf(*h) != 0;
        if (want == h->signalled)
            continue;
        uint64_t v = 1;
        if (want) {
            if (::write(h->eventFd, &v, sizeof v) < 0) {
            }
        } else {
            // Drain without blocking, whatever the descriptor's own flags.
            pollfd p{h->eventFd, POLLIN, 0};
            if (libc().poll(&p, 1, 0) == 1 && ::read(h->eventFd, &v, sizeof v) < 0) {
            }
        }
        h->signalled = want;
    }
}

short Bus::pollEvents(int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    auto h = handleOf(fd);
    return h ? eventsOf(*h) : POLLNVAL;
}

void Bus::statOf(int fd, struct stat* st) {
    std::lock_guard<std::mutex> lock(mu_);
    auto h = handleOf(fd);
    std::memset(st, 0, sizeof *st);
    if (!h)
        return;
    const int node = h->meta ? h->device->metaNode : h->device->node;
    st->st_mode = S_IFCHR | 0660;
    st->st_rdev = makedev(kVideoMajor, static_cast<unsigned>(node));
    st->st_dev = makedev(0, 5);
    st->st_ino = 1000 + static_cast<ino_t>(node);
    st->st_nlink = 1;
    st->st_blksize = 4096;
}

// ---------------------------------------------------------------------------
// mmap: videobuf2 finds the buffer by the offset QUERYBUF gave, wants a shared
// readable mapping no longer than the buffer, and refuses after an unplug.

void* Bus::mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    std::lock_guard<std::mutex> lock(mu_);
    auto h = handleOf(fd);
    if (!h) {
        errno = EBADF;
        return MAP_FAILED;
    }
    Device& d = *h->device;
    auto refuse = [](int err) {
        errno = err;
        return MAP_FAILED;
    };
    if (!d.present)
        return refuse(ENODEV);
    if (h->meta || !(flags & MAP_SHARED) || !(prot & PROT_READ))
        return refuse(EINVAL);
    for (Buffer& b : d.buffers) {
        if (b.offset != static_cast<uint64_t>(offset))
            continue;
        if (length == 0 || length > b.memory->length)
            return refuse(EINVAL);
        void* p = libc().mmap(addr, length, prot, flags, b.memory->fd, 0);
        if (p == MAP_FAILED)
            return p;
        ++b.userMaps;
        ++h->refs;  // a mapping keeps the file open, as the kernel's vma does
        maps_[p] = {h, b.memory, length};
        return p;
    }
    return refuse(EINVAL);
}

bool Bus::munmap(void* addr, size_t length, int* result) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = maps_.find(addr);
    if (it == maps_.end())
        return false;
    Mapping m = it->second;
    maps_.erase(it);
    *result = libc().munmap(addr, length);
    for (Buffer& b : m.handle->device->buffers)
        if (b.memory == m.memory)
            --b.userMaps;
    unref(m.handle);
    reportIfIdleLocked();
    return true;
}

// ---------------------------------------------------------------------------
// The report at exit

std::string Bus::exitReport() {
    std::lock_guard<std::mutex> lock(mu_);
    return reportLocked();
}

void Bus::reportIfIdleLocked() const {
    if (fds_.empty() && maps_.empty() && !config_.report.empty())
        writeFile(config_.report, reportLocked());
}

std::string Bus::reportLocked() const {
    std::ostringstream out;
    out << "open_descriptors " << fds_.size() << "\n";
    out << "mapped_buffers " << maps_.size() << "\n";
    out << "main_thread_longest_driver_call_ms " << mainThreadBlockedMaxNs_ / 1000000 << "\n";
    for (const auto& [fd, h] : fds_)
        out << "left_open fd " << fd << " camera " << h->device->cam << "\n";
    for (const auto& [addr, m] : maps_)
        out << "left_mapped " << addr << " length " << m.length << "\n";
    for (const auto& d : plugged_)
        if (d)
            out << "camera " << d->cam << " made " << d->made << " dropped " << d->dropped
                << " dequeued " << d->dequeued << " faulty " << d->faulty << "\n";
    return out.str();
}

}  // namespace emucam
