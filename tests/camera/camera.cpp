#include "camera/camera.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <sstream>

#include "camera/picture.h"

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

namespace {

constexpr uint32_t kVideoMajor = 81;
constexpr size_t kPage = 4096;
// uvcvideo never gives more than this many buffers (UVC_MAX_VIDEO_BUFFERS).
constexpr uint32_t kMaxBuffers = 32;

// ---------------------------------------------------------------------------
// A typical webcam's controls, as uvcvideo maps them from the UVC processing
// unit and camera terminal. Exposure time is governed by auto exposure, white
// balance temperature by its automatic switch: uvcvideo marks a governed
// control INACTIVE while its master is in the automatic mode.

struct ControlDef {
    uint32_t id;
    const char* name;
    uint32_t type;
    int32_t min, max, step, def;
    uint32_t menuMask;  // menus: the entries the camera supports
    const char* menu[4];
    uint32_t master;     // governing control, or 0
    int32_t activeWhen;  // governed control is active while master == this
};

constexpr ControlDef kControls[] = {
    {V4L2_CID_BRIGHTNESS, "Brightness", V4L2_CTRL_TYPE_INTEGER, -64, 64, 1, 0, 0, {}, 0, 0},
    {V4L2_CID_CONTRAST, "Contrast", V4L2_CTRL_TYPE_INTEGER, 0, 64, 1, 32, 0, {}, 0, 0},
    {V4L2_CID_SATURATION, "Saturation", V4L2_CTRL_TYPE_INTEGER, 0, 128, 1, 64, 0, {}, 0, 0},
    {V4L2_CID_HUE, "Hue", V4L2_CTRL_TYPE_INTEGER, -40, 40, 1, 0, 0, {}, 0, 0},
    {V4L2_CID_AUTO_WHITE_BALANCE,
     "White Balance, Automatic",
     V4L2_CTRL_TYPE_BOOLEAN,
     0,
     1,
     1,
     1,
     0,
     {},
     0,
     0},
    {V4L2_CID_GAMMA, "Gamma", V4L2_CTRL_TYPE_INTEGER, 72, 500, 1, 100, 0, {}, 0, 0},
    {V4L2_CID_GAIN, "Gain", V4L2_CTRL_TYPE_INTEGER, 0, 100, 1, 0, 0, {}, 0, 0},
    {V4L2_CID_POWER_LINE_FREQUENCY,
     "Power Line Frequency",
     V4L2_CTRL_TYPE_MENU,
     0,
     2,
     1,
     1,
     0x7,
     {"Disabled", "50 Hz", "60 Hz"},
     0,
     0},
    {V4L2_CID_WHITE_BALANCE_TEMPERATURE,
     "White Balance Temperature",
     V4L2_CTRL_TYPE_INTEGER,
     2800,
     6500,
     10,
     4600,
     0,
     {},
     V4L2_CID_AUTO_WHITE_BALANCE,
     0},
    {V4L2_CID_SHARPNESS, "Sharpness", V4L2_CTRL_TYPE_INTEGER, 0, 6, 1, 3, 0, {}, 0, 0},
    {V4L2_CID_BACKLIGHT_COMPENSATION,
     "Backlight Compensation",
     V4L2_CTRL_TYPE_INTEGER,
     0,
     2,
     1,
     1,
     0,
     {},
     0,
     0},
    // Only "Manual Mode" (1) and "Aperture Priority Mode" (3) exist on most
    // webcams; the other two entries are absent from QUERYMENU.
    {V4L2_CID_EXPOSURE_AUTO,
     "Auto Exposure",
     V4L2_CTRL_TYPE_MENU,
     0,
     3,
     1,
     3,
     0xA,
     {"Auto Mode", "Manual Mode", "Shutter Priority Mode", "Aperture Priority Mode"},
     0,
     0},
    {V4L2_CID_EXPOSURE_ABSOLUTE,
     "Exposure Time, Absolute",
     V4L2_CTRL_TYPE_INTEGER,
     3,
     2047,
     1,
     250,
     0,
     {},
     V4L2_CID_EXPOSURE_AUTO,
     V4L2_EXPOSURE_MANUAL},
    {V4L2_CID_EXPOSURE_AUTO_PRIORITY,
     "Exposure, Dynamic Framerate",
     V4L2_CTRL_TYPE_BOOLEAN,
     0,
     1,
     1,
     0,
     0,
     {},
     0,
     0},
};

const ControlDef* controlDef(uint32_t id) {
    for (const ControlDef& c : kControls)
        if (c.id == id)
            return &c;
    return nullptr;
}

// The next control after `id` in id order, for V4L2_CTRL_FLAG_NEXT_CTRL.
const ControlDef* nextControl(uint32_t id) {
    const ControlDef* best = nullptr;
    for (const ControlDef& c : kControls)
        if (c.id > id && (!best || c.id < best->id))
            best = &c;
    return best;
}

const char* ioctlName(unsigned long request) {
    switch (request) {
#define NAME(x)      \
    case VIDIOC_##x: \
        return #x;
        NAME(QUERYCAP)
        NAME(ENUM_FMT)
        NAME(ENUM_FRAMESIZES)
        NAME(ENUM_FRAMEINTERVALS)
        NAME(G_FMT)
        NAME(S_FMT)
        NAME(TRY_FMT)
        NAME(G_PARM)
        NAME(S_PARM)
        NAME(REQBUFS)
        NAME(QUERYBUF) NAME(QBUF) NAME(DQBUF) NAME(STREAMON) NAME(STREAMOFF) NAME(QUERYCTRL)
            NAME(QUERY_EXT_CTRL) NAME(QUERYMENU) NAME(G_CTRL) NAME(S_CTRL) NAME(ENUMINPUT)
                NAME(G_INPUT) NAME(S_INPUT)
#undef NAME
                    default : return "?";
    }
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
    if (::write(fd, text.data(), text.size()) < 0) {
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

std::string hex4(uint16_t v) {
    char b[8];
    std::snprintf(b, sizeof b, "%04x", v);
    return b;
}

// "usb-0000:00:14.0-1.2" -> "1.2": the port path under the root hub.
std::string usbPort(const std::string& busInfo) {
    const size_t dash = busInfo.rfind('-');
    return dash == std::string::npos ? "1" : busInfo.substr(dash + 1);
}

std::string underscored(std::string s) {
    for (char& c : s)
        if (c == ' ' || c == '/')
            c = '_';
    return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// State

enum class BufState { Dequeued, Queued, Filling, Done };

// A buffer's memory: a memfd the program maps, and the emulator's own mapping
// of it. Held by shared pointer so a frame being drawn outlives a REQBUFS.
struct BufferMemory {
    int fd = -1;
    void* mem = nullptr;
    size_t length = 0;
    ~BufferMemory() {
        if (mem)
            libc().munmap(mem, length);
        if (fd >= 0)
            libc().close(fd);
    }
};

struct Buffer {
    std::shared_ptr<BufferMemory> memory;
    uint32_t offset = 0;  // the "m.offset" cookie that mmap takes
    uint32_t length = 0;  // sizeimage
    BufState state = BufState::Dequeued;
    uint32_t bytesused = 0, flags = 0, sequence = 0;
    timeval timestamp{};
    int userMaps = 0;
};

struct Device {
    int cam = 0;
    CameraConfig* cfg = nullptr;
    uint64_t instance = 0;
    int node = 0, metaNode = -1;
    bool present = true;
    v4l2_pix_format fmt{};
    uint32_t fps = 30;
    std::map<uint32_t, int32_t> controls;
    Handle* owner = nullptr;  // the handle holding the streaming privilege
    // The videobuf2 queue.
    std::vector<Buffer> buffers;
    std::deque<uint32_t> queued, done;
    bool streaming = false, error = false;
    uint64_t generation = 0;  // bumped by every cancel: frames being drawn are dropped
    int64_t nextFrameNs = 0;
    uint32_t sequence = 0;
    uint32_t framesSinceOn = 0;
    bool stalled = false, stallUsed = false;
    // Counters for the log and the report.
    uint64_t made = 0, dropped = 0, dequeued = 0, faulty = 0;
};

struct Handle {
    std::shared_ptr<Device> device;
    bool meta = false;
    int eventFd = -1;  // the descriptor's real file; readable while poll has news
    bool signalled = false;
    int refs = 0;  // descriptors plus mappings: the file is released at 0
    uint64_t id = 0;
};

struct Bus::Job {
    std::shared_ptr<Device> device;
    uint32_t index;
    std::shared_ptr<BufferMemory> memory;
    uint64_t generation;
    uint32_t sequence;
    v4l2_pix_format fmt;  // as negotiated when the frame was taken
    bool yuyvLimited, mjpegHuffman;
    int mjpegPadding;
    Stamp stamp;
    int64_t captureNs;
    enum Fault { None, Error, Empty, Truncated } fault = None;
    uint32_t bytesused = 0, flags = 0;
};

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
    for (size_t i = 0; i < config_.cameras.size(); ++i)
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
        unplug(cam);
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
        for (const auto& d : plugged_)
            if (d && (d->node == node || d->metaNode == node || (meta >= 0 && d->node == meta))) {
                *error = "node taken";
                return false;
            }
        plug(cam, node, meta);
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
    for (Job& job : jobs) render(job);
    std::lock_guard<std::mutex> lock(mu_);
    for (Job& job : jobs) {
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
        if (job.fault != Job::None)
            ++d.faulty;
        refresh(d);
    }
    cv_.notify_all();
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
// Plugging and the node files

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
    for (const ControlDef& c : kControls) d->controls[c.id] = c.def;
    plugged_[cam] = d;
    makeNodes(*d);
    log("plug camera " + std::to_string(cam) + " node " + std::to_string(node));
}

// A USB disconnect: uvcvideo cancels the queue (waiters get EIO) and
// unregisters the nodes; from then on the V4L2 core answers ENODEV to every
// call on a handle still open, poll reports POLLERR|POLLHUP|POLLPRI, and udev
// removes the nodes, so a new open finds nothing (ENOENT).
void Bus::unplug(int cam) {
    std::shared_ptr<Device> d = plugged_[cam];
    plugged_[cam] = nullptr;
    d->present = false;
    d->error = true;
    d->streaming = false;
    ++d->generation;
    removeNodes(*d);
    refresh(*d);
    cv_.notify_all();
    log("unplug camera " + std::to_string(cam));
}

void Bus::makeNodes(const Device& d) {
    const CameraConfig& c = *d.cfg;
    const std::string& root = config_.root;
    const std::string port = usbPort(c.busInfo);
    const std::string usbDev = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-" + port;
    const std::string usbIf = usbDev + "/1-" + port + ":1.0";
    if (config_.sysfs) {
        makeDirs(root + usbIf);
        writeFile(root + usbDev + "/idVendor", hex4(c.vendor) + "\n");
        writeFile(root + usbDev + "/idProduct", hex4(c.product) + "\n");
        writeFile(root + usbDev + "/product", c.card + "\n");
        if (!c.serial.empty())
            writeFile(root + usbDev + "/serial", c.serial + "\n");
    }
    int index = 0;
    for (int node : {d.node, d.metaNode}) {
        if (node < 0)
            continue;
        const std::string name = "video" + std::to_string(node);
        const std::string dev = std::to_string(kVideoMajor) + ":" + std::to_string(node);
        writeFile(root + "/dev/" + name, "");
        if (config_.sysfs) {
            const std::string dir = root + "/sys/class/video4linux/" + name;
            makeDirs(dir);
            writeFile(dir + "/name", c.card + "\n");
            writeFile(dir + "/dev", dev + "\n");
            writeFile(dir + "/index", std::to_string(index) + "\n");
            writeFile(dir + "/uevent",
                      "MAJOR=81\nMINOR=" + std::to_string(node) + "\nDEVNAME=" + name + "\n");
            if (symlink(("../../../devices/pci0000:00/0000:00:14.0/usb1/1-" + port + "/1-" + port +
                         ":1.0")
                            .c_str(),
                        (dir + "/device").c_str()) != 0) {
            }
            makeDirs(root + "/sys/dev/char");
            if (symlink(("../../class/video4linux/" + name).c_str(),
                        (root + "/sys/dev/char/" + dev).c_str()) != 0) {
            }
        }
        if (config_.links) {
            // udev's persistent names: by-id from the USB descriptors (two
            // cameras without serial numbers share one, the later wins),
            // by-path from the port.
            const std::string suffix = "-video-index" + std::to_string(index);
            std::string id = "usb-" + underscored(c.card);
            if (!c.serial.empty())
                id += "_" + underscored(c.serial);
            makeDirs(root + "/dev/v4l/by-id");
            makeDirs(root + "/dev/v4l/by-path");
            const std::string byId = root + "/dev/v4l/by-id/" + id + suffix;
            const std::string byPath =
                root + "/dev/v4l/by-path/pci-0000:00:14.0-usb-0:" + port + ":1.0" + suffix;
            unlink(byId.c_str());
            unlink(byPath.c_str());
            if (symlink(("../../" + name).c_str(), byId.c_str()) != 0 ||
                symlink(("../../" + name).c_str(), byPath.c_str()) != 0) {
            }
        }
        ++index;
    }
}

void Bus::removeNodes(const Device& d) {
    const std::string& root = config_.root;
    for (int node : {d.node, d.metaNode}) {
        if (node < 0)
            continue;
        const std::string name = "video" + std::to_string(node);
        unlink((root + "/dev/" + name).c_str());
        removeTree(root + "/sys/class/video4linux/" + name);
        unlink((root + "/sys/dev/char/81:" + std::to_string(node)).c_str());
        for (const char* dir : {"/dev/v4l/by-id", "/dev/v4l/by-path"}) {
            if (DIR* dd = opendir((root + dir).c_str())) {
                std::vector<std::string> gone;
                while (dirent* e = readdir(dd)) {
                    char target[256] = {};
                    const std::string p = root + dir + "/" + e->d_name;
                    if (readlink(p.c_str(), target, sizeof target - 1) > 0 &&
                        std::string(target) == "../../" + name)
                        gone.push_back(p);
                }
                closedir(dd);
                for (const std::string& p : gone) unlink(p.c_str());
            }
        }
    }
    const std::string port = usbPort(d.cfg->busInfo);
    removeTree(root + "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-" + port);
}

int Bus::nodeOfPath(const char* path) {
    const char* slash = std::strrchr(path, '/');
    const char* base = slash ? slash + 1 : path;
    if (std::strncmp(base, "video", 5) != 0 || !base[5])
        return -1;
    char* end = nullptr;
    const long n = std::strtol(base + 5, &end, 10);
    return *end || n < 0 ? -1 : static_cast<int>(n);
}

// ---------------------------------------------------------------------------
// Descriptors

std::shared_ptr<Handle> Bus::handleOf(int fd) {
    auto it = fds_.find(fd);
    return it == fds_.end() ? nullptr : it->second;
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
    if (!dev)
        return fail(ENOENT);
    const CameraConfig& cfg = *dev->cfg;
    if (auto it = cfg.slowMs.find("open"); it != cfg.slowMs.end()) {
        const int ms = it->second;
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        lock.lock();
        if (!dev->present)
            return fail(ENODEV);
    }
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
    return true;
}

// ---------------------------------------------------------------------------
// ioctl

int Bus::ioctl(int fd, unsigned long request, void* arg) {
    const int64_t start = monotonicNs();
    std::unique_lock<std::mutex> lock(mu_);
    auto h = handleOf(fd);
    if (!h)
        return fail(EBADF);
    const int r = ioctlLocked(lock, *h, request, arg);
    const int err = errno;
    const int64_t took = monotonicNs() - start;
    if (framesFlowing_ && onMainThread() && request != VIDIOC_DQBUF) {
        // Anything but taking a ready frame, on the thread that draws, once
        // frames flow: note how long it kept the window from drawing.
        mainThreadBlockedMaxNs_ = std::max(mainThreadBlockedMaxNs_, took);
        if (took > 50000000)
            log(std::string("main thread waited ") + std::to_string(took / 1000000) + " ms in " +
                ioctlName(request));
    }
    errno = err;
    return r;
}

int Bus::ioctlLocked(std::unique_lock<std::mutex>& lock, Handle& h, unsigned long request,
                     void* arg) {
    std::shared_ptr<Device> dev = h.device;
    // The V4L2 core: a node that is no longer registered answers ENODEV.
    if (!dev->present)
        return fail(ENODEV);
    if (!arg)
        return fail(EFAULT);
    const std::string name = ioctlName(request);
    CameraConfig& cfg = *dev->cfg;
    if (auto it = cfg.slowMs.find(name); it != cfg.slowMs.end() && it->second > 0) {
        // A slow or flaky device: uvcvideo waits for the camera's answer to
        // its control request (up to 5 s, UVC_CTRL_CONTROL_TIMEOUT), and
        // O_NONBLOCK does not cover that.
        const int ms = it->second;
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        lock.lock();
        if (!dev->present)
            return fail(ENODEV);
    }
    if (auto it = cfg.failures.find(name); it != cfg.failures.end() && it->second.remaining != 0) {
        if (it->second.remaining > 0)
            --it->second.remaining;
        log("camera " + std::to_string(dev->cam) + " " + name +
            " fails: " + strerror(it->second.err));
        return fail(it->second.err);
    }
    return h.meta ? metaIoctl(h, request, arg) : videoIoctl(lock, h, request, arg);
}

namespace {

void fillCap(v4l2_capability* cap, const Device& d, bool meta) {
    std::memset(cap, 0, sizeof *cap);
    std::snprintf(reinterpret_cast<char*>(cap->driver), sizeof cap->driver, "uvcvideo");
    // The card name is cut to the field (31 bytes and a terminator).
    std::snprintf(reinterpret_cast<char*>(cap->card), sizeof cap->card, "%s", d.cfg->card.c_str());
    std::snprintf(reinterpret_cast<char*>(cap->bus_info), sizeof cap->bus_info, "%s",
                  d.cfg->busInfo.c_str());
    cap->version = (6 << 16) | (1 << 8);
    // `capabilities` covers every node of the device (so a metadata node
    // still claims video capture there); `device_caps` is this node's own.
    cap->capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT |
                        V4L2_CAP_DEVICE_CAPS;
    if (d.metaNode >= 0)
        cap->capabilities |= V4L2_CAP_META_CAPTURE;
    cap->device_caps = meta ? V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT
                            : V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT;
}

const FormatConfig* findFormat(const CameraConfig& c, uint32_t fourcc) {
    for (const FormatConfig& f : c.formats)
        if (f.fourcc == fourcc)
            return &f;
    return nullptr;
}

// uvcvideo's TRY_FMT: an unknown pixel format becomes the default one; the
// frame size is the one with the least non-overlapping area,
// w*h + rw*rh - 2*overlap (the first on a tie); the rest follows from it.
void tryFormat(const Device& d, v4l2_pix_format* p) {
    const FormatConfig* f = findFormat(*d.cfg, p->pixelformat);
    if (!f)
        f = &d.cfg->formats.front();
    const Size* best = nullptr;
    uint64_t bestD = UINT64_MAX;
    for (const Size& s : f->sizes) {
        const uint64_t overlap =
            static_cast<uint64_t>(std::min(s.w, p->width)) * std::min(s.h, p->height);
        const uint64_t dist = static_cast<uint64_t>(s.w) * s.h +
                              static_cast<uint64_t>(p->width) * p->height - 2 * overlap;
        if (dist < bestD)
            bestD = dist, best = &s;
    }
    std::memset(p, 0, sizeof *p);
    p->pixelformat = f->fourcc;
    p->width = best->w;
    p->height = best->h;
    p->field = V4L2_FIELD_NONE;
    // Compressed formats have no line length; both reserve 2 bytes a pixel
    // (the camera's dwMaxVideoFrameBufferSize).
    p->bytesperline = f->fourcc == V4L2_PIX_FMT_MJPEG ? 0 : best->w * 2;
    p->sizeimage = best->w * best->h * 2;
    p->colorspace = V4L2_COLORSPACE_SRGB;
    p->xfer_func = V4L2_XFER_FUNC_SRGB;
    p->ycbcr_enc = V4L2_YCBCR_ENC_601;
    // uvcvideo leaves this at "default", which for YUV means limited range;
    // a knob makes the camera say so explicitly, or claim full range.
    p->quantization = d.cfg->quantization;
    // The core marks the extended fields valid.
    p->priv = V4L2_PIX_FMT_PRIV_MAGIC;
}

void fillBuffer(const Buffer& b, uint32_t index, v4l2_buffer* out) {
    std::memset(out, 0, sizeof *out);
    out->index = index;
    out->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    out->memory = V4L2_MEMORY_MMAP;
    out->m.offset = b.offset;
    out->length = b.length;
    out->bytesused = b.bytesused;
    out->field = V4L2_FIELD_NONE;
    out->sequence = b.sequence;
    out->timestamp = b.timestamp;
    out->flags = b.flags & ~(V4L2_BUF_FLAG_QUEUED | V4L2_BUF_FLAG_DONE | V4L2_BUF_FLAG_MAPPED);
    out->flags |= V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | V4L2_BUF_FLAG_TSTAMP_SRC_SOE;
    if (b.userMaps > 0)
        out->flags |= V4L2_BUF_FLAG_MAPPED;
    if (b.state == BufState::Queued || b.state == BufState::Filling)
        out->flags |= V4L2_BUF_FLAG_QUEUED;
    if (b.state == BufState::Done)
        out->flags |= V4L2_BUF_FLAG_DONE;
}

bool isActive(const ControlDef& c, const std::map<uint32_t, int32_t>& values) {
    return !c.master || values.at(c.master) == c.activeWhen;
}

}  // namespace

int Bus::metaIoctl(Handle& h, unsigned long request, void* arg) {
    // The metadata node of a UVC camera: it can say what it is and what it
    // carries; it has no video formats and no controls.
    switch (request) {
        case VIDIOC_QUERYCAP:
            fillCap(static_cast<v4l2_capability*>(arg), *h.device, true);
            return 0;
        case VIDIOC_ENUM_FMT: {
            auto* f = static_cast<v4l2_fmtdesc*>(arg);
            if (f->type != V4L2_BUF_TYPE_META_CAPTURE || f->index > 0)
                return fail(EINVAL);
            const uint32_t index = f->index, type = f->type;
            std::memset(f, 0, sizeof *f);
            f->index = index, f->type = type;
            f->pixelformat = V4L2_META_FMT_UVC;
            std::snprintf(reinterpret_cast<char*>(f->description), sizeof f->description,
                          "UVC Payload Header Metadata");
            return 0;
        }
        case VIDIOC_G_FMT:
        case VIDIOC_S_FMT:
        case VIDIOC_TRY_FMT: {
            auto* f = static_cast<v4l2_format*>(arg);
            if (f->type != V4L2_BUF_TYPE_META_CAPTURE)
                return fail(EINVAL);
            f->fmt.meta.dataformat = V4L2_META_FMT_UVC;
            f->fmt.meta.buffersize = 10240;
            return 0;
        }
        case VIDIOC_REQBUFS:
        case VIDIOC_QUERYBUF:
        case VIDIOC_QBUF:
        case VIDIOC_DQBUF:
        case VIDIOC_STREAMON:
        case VIDIOC_STREAMOFF:
        case VIDIOC_G_PARM:
        case VIDIOC_S_PARM:
        case VIDIOC_ENUM_FRAMESIZES:
        case VIDIOC_ENUM_FRAMEINTERVALS:
            // Video buffer types are not this node's.
            return fail(EINVAL);
        default:
            return fail(ENOTTY);
    }
}

int Bus::videoIoctl(std::unique_lock<std::mutex>& lock, Handle& h, unsigned long request,
                    void* arg) {
    Device& d = *h.device;
    const CameraConfig& cfg = *d.cfg;
    switch (request) {
        case VIDIOC_QUERYCAP:
            fillCap(static_cast<v4l2_capability*>(arg), d, false);
            return 0;

        case VIDIOC_ENUM_FMT: {
            auto* f = static_cast<v4l2_fmtdesc*>(arg);
            if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || f->index >= cfg.formats.size())
                return fail(EINVAL);
            const uint32_t index = f->index;
            const FormatConfig& fc = cfg.formats[index];
            std::memset(f, 0, sizeof *f);
            f->index = index;
            f->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            f->pixelformat = fc.fourcc;
            const bool jpeg = fc.fourcc == V4L2_PIX_FMT_MJPEG;
            f->flags = jpeg ? V4L2_FMT_FLAG_COMPRESSED : 0;
            std::snprintf(reinterpret_cast<char*>(f->description), sizeof f->description, "%s",
                          jpeg ? "Motion-JPEG" : "YUYV 4:2:2");
            return 0;
        }

        case VIDIOC_ENUM_FRAMESIZES: {
            auto* s = static_cast<v4l2_frmsizeenum*>(arg);
            const FormatConfig* f = findFormat(cfg, s->pixel_format);
            if (!f || s->index >= f->sizes.size())
                return fail(EINVAL);
            s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
            s->discrete.width = f->sizes[s->index].w;
            s->discrete.height = f->sizes[s->index].h;
            return 0;
        }

        case VIDIOC_ENUM_FRAMEINTERVALS: {
            auto* iv = static_cast<v4l2_frmivalenum*>(arg);
            const FormatConfig* f = findFormat(cfg, iv->pixel_format);
            if (!f || iv->index >= cfg.fps.size() ||
                std::none_of(f->sizes.begin(), f->sizes.end(),
                             [&](const Size& s) { return s.w == iv->width && s.h == iv->height; }))
                return fail(EINVAL);
            iv->type = V4L2_FRMIVAL_TYPE_DISCRETE;
            iv->discrete = {1, cfg.fps[iv->index]};
            return 0;
        }

        case VIDIOC_G_FMT: {
            auto* f = static_cast<v4l2_format*>(arg);
            if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
                return fail(EINVAL);
            f->fmt.pix = d.fmt;
            tryFormat(d, &f->fmt.pix);
            return 0;
        }

        case VIDIOC_TRY_FMT:
        case VIDIOC_S_FMT: {
            auto* f = static_cast<v4l2_format*>(arg);
            if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
                return fail(EINVAL);
            if (request == VIDIOC_S_FMT) {
                if (!acquire(h))
                    return fail(EBUSY);
                // No format change while buffers exist.
                if (!d.buffers.empty())
                    return fail(EBUSY);
            }
            tryFormat(d, &f->fmt.pix);
            if (request == VIDIOC_S_FMT) {
                d.fmt = f->fmt.pix;
                // A new frame size resets the rate to the size's first.
                d.fps = cfg.fps.front();
            }
            return 0;
        }

        case VIDIOC_G_PARM:
        case VIDIOC_S_PARM: {
            auto* p = static_cast<v4l2_streamparm*>(arg);
            if (p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
                return fail(EINVAL);
            if (request == VIDIOC_S_PARM) {
                if (!acquire(h))
                    return fail(EBUSY);
                if (d.streaming)
                    return fail(EBUSY);
                // The nearest interval the camera offers.
                const v4l2_fract want = p->parm.capture.timeperframe;
                uint32_t best = cfg.fps.front();
                if (want.numerator && want.denominator) {
                    const double wantFps = static_cast<double>(want.denominator) / want.numerator;
                    for (uint32_t fps : cfg.fps)
                        if (std::abs(fps - wantFps) < std::abs(best - wantFps))
                            best = fps;
                }
                d.fps = best;
            }
            std::memset(&p->parm, 0, sizeof p->parm);
            p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
            p->parm.capture.timeperframe = {1, d.fps};
            return 0;
        }

        case VIDIOC_REQBUFS: {
            auto* rb = static_cast<v4l2_requestbuffers*>(arg);
            if (rb->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
                return fail(EINVAL);
            // Only memory-mapped buffers are emulated (uvcvideo also offers
            // user pointers and DMA buffers).
            if (rb->memory != V4L2_MEMORY_MMAP)
                return fail(EINVAL);
            if (!acquire(h))
                return fail(EBUSY);
            if (d.streaming)
                return fail(EBUSY);
            cancel(d);
            freeBuffers(d);
            rb->capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP | V4L2_BUF_CAP_SUPPORTS_ORPHANED_BUFS;
            if (rb->count == 0) {
                // Freeing the buffers gives up the stream.
                d.owner = nullptr;
                return 0;
            }
            if (rb->count > cfg.maxBuffers)
                return fail(ENOMEM);
            const uint32_t count = std::min(rb->count, kMaxBuffers);
            const size_t size = (d.fmt.sizeimage + kPage - 1) / kPage * kPage;
            uint32_t offset = 0;
            for (uint32_t i = 0; i < count; ++i) {
                auto mem = std::make_shared<BufferMemory>();
                mem->fd = memfd_create("emucam-buffer", MFD_CLOEXEC);
                if (mem->fd < 0 || ftruncate(mem->fd, static_cast<off_t>(size)) != 0)
                    return fail(ENOMEM);
                mem->length = size;
                mem->mem =
                    libc().mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, mem->fd, 0);
                if (mem->mem == MAP_FAILED) {
                    mem->mem = nullptr;
                    d.buffers.clear();
                    return fail(ENOMEM);
                }
                Buffer b;
                b.memory = mem;
                b.offset = offset;
                b.length = d.fmt.sizeimage;
                offset += static_cast<uint32_t>(size);
                d.buffers.push_back(std::move(b));
            }
            rb->count = count;
            log("camera " + std::to_string(d.cam) + " " + std::to_string(count) + " buffers");
            return 0;
        }

        case VIDIOC_QUERYBUF:
        case VIDIOC_QBUF:
        case VIDIOC_DQBUF: {
            auto* b = static_cast<v4l2_buffer*>(arg);
            if (d.cfg->busy || (d.owner && d.owner != &h))
                return fail(EBUSY);
            if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
                return fail(EINVAL);
            if (request == VIDIOC_QUERYBUF) {
                if (b->index >= d.buffers.size())
                    return fail(EINVAL);
                fillBuffer(d.buffers[b->index], b->index, b);
                return 0;
            }
            if (b->memory != V4L2_MEMORY_MMAP)
                return fail(EINVAL);
            if (request == VIDIOC_QBUF) {
                if (b->index >= d.buffers.size())
                    return fail(EINVAL);
                if (d.error)
                    return fail(EIO);
                Buffer& buf = d.buffers[b->index];
                // A buffer already with the driver cannot be queued again.
                if (buf.state != BufState::Dequeued)
                    return fail(EINVAL);
                buf.state = BufState::Queued;
                buf.flags = 0;
                d.queued.push_back(b->index);
                fillBuffer(buf, b->index, b);
                refresh(d);
                return 0;
            }
            // DQBUF
            const bool nonBlocking = libc().fcntl(h.eventFd, F_GETFL) & O_NONBLOCK;
            const uint64_t instance = d.instance;
            (void)instance;
            while (true) {
                if (!d.present)
                    return fail(EIO);  // woken by the disconnect's cancel
                if (!d.streaming)
                    return fail(EINVAL);
                if (d.error)
                    return fail(EIO);
                if (!d.done.empty())
                    break;
                if (nonBlocking)
                    return fail(EAGAIN);
                // A blocking DQBUF waits, even with nothing queued, until a
                // frame is done or the stream stops.
                cv_.wait(lock);
            }
            const uint32_t index = d.done.front();
            d.done.pop_front();
            Buffer& buf = d.buffers[index];
            buf.state = BufState::Dequeued;
            fillBuffer(buf, index, b);
            ++d.dequeued;
            if (!(buf.flags & V4L2_BUF_FLAG_ERROR) && buf.bytesused > 0)
                framesFlowing_ = true;
            refresh(d);
            return 0;
        }

        case VIDIOC_STREAMON:
        case VIDIOC_STREAMOFF: {
            auto* type = static_cast<int*>(arg);
            if (*type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
                return fail(EINVAL);
            if (d.cfg->busy || d.owner != &h)
                return fail(EBUSY);
            if (request == VIDIOC_STREAMOFF) {
                cancel(d);
                if (cfg.stallClears == StallClears::Restart)
                    d.stalled = false;
                log("camera " + std::to_string(d.cam) + " stream off");
                return 0;
            }
            if (d.buffers.empty())
                return fail(EINVAL);
            if (d.streaming)
                return 0;
            d.streaming = true;
            d.error = false;
            d.sequence = 0;
            d.framesSinceOn = 0;
            const int64_t period = 1000000000 / d.fps;
            d.nextFrameNs = now() + std::max<int64_t>(period, cfg.firstFrameMs * 1000000LL);
            refresh(d);
            if (wakeFd_ >= 0) {
                uint64_t one = 1;
                if (::write(wakeFd_, &one, sizeof one) < 0) {
                }
            }
            char fourcc[5] = {};
            std::memcpy(fourcc, &d.fmt.pixelformat, 4);
            log("camera " + std::to_string(d.cam) + " stream on " + fourcc + " " +
                std::to_string(d.fmt.width) + "x" + std::to_string(d.fmt.height) + " " +
                std::to_string(d.fps) + " fps");
            return 0;
        }

        case VIDIOC_QUERYCTRL:
        case VIDIOC_QUERY_EXT_CTRL: {
            const bool ext = request == VIDIOC_QUERY_EXT_CTRL;
            uint32_t id = ext ? static_cast<v4l2_query_ext_ctrl*>(arg)->id
                              : static_cast<v4l2_queryctrl*>(arg)->id;
            const ControlDef* c;
            if (id & (V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND))
                c = nextControl(id & ~(V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND));
            else
                c = controlDef(id);
            if (!c)
                return fail(EINVAL);
            const uint32_t flags = isActive(*c, d.controls) ? 0 : V4L2_CTRL_FLAG_INACTIVE;
            if (ext) {
                auto* q = static_cast<v4l2_query_ext_ctrl*>(arg);
                std::memset(q, 0, sizeof *q);
                q->id = c->id;
                q->type = c->type;
                std::snprintf(q->name, sizeof q->name, "%s", c->name);
                q->minimum = c->min, q->maximum = c->max, q->step = static_cast<uint64_t>(c->step);
                q->default_value = c->def;
                q->flags = flags;
                q->elem_size = 4;
                q->elems = 1;
            } else {
                auto* q = static_cast<v4l2_queryctrl*>(arg);
                std::memset(q, 0, sizeof *q);
                q->id = c->id;
                q->type = c->type;
                std::snprintf(reinterpret_cast<char*>(q->name), sizeof q->name, "%s", c->name);
                q->minimum = c->min, q->maximum = c->max, q->step = c->step;
                q->default_value = c->def;
                q->flags = flags;
            }
            return 0;
        }

        case VIDIOC_QUERYMENU: {
            auto* m = static_cast<v4l2_querymenu*>(arg);
            const ControlDef* c = controlDef(m->id);
            if (!c || c->type != V4L2_CTRL_TYPE_MENU)
                return fail(EINVAL);
            // Entries outside the range, or that the camera lacks, are EINVAL.
            if (m->index < static_cast<uint32_t>(c->min) ||
                m->index > static_cast<uint32_t>(c->max) || !(c->menuMask & (1u << m->index)))
                return fail(EINVAL);
            std::memset(m->name, 0, sizeof m->name);
            std::snprintf(reinterpret_cast<char*>(m->name), sizeof m->name, "%s",
                          c->menu[m->index]);
            return 0;
        }

        case VIDIOC_G_CTRL:
        case VIDIOC_S_CTRL: {
            auto* v = static_cast<v4l2_control*>(arg);
            const ControlDef* c = controlDef(v->id);
            if (!c)
                return fail(EINVAL);
            if (request == VIDIOC_G_CTRL) {
                v->value = d.controls[c->id];
                return 0;
            }
            // The camera refuses a governed control while its master is in
            // the automatic mode ("wrong state"), which uvcvideo reports as
            // EACCES.
            if (!isActive(*c, d.controls))
                return fail(EACCES);
            int32_t value = v->value;
            if (c->type == V4L2_CTRL_TYPE_MENU) {
                if (value < c->min || value > c->max)
                    return fail(ERANGE);
                if (!(c->menuMask & (1u << value)))
                    return fail(EINVAL);
            } else {
                // Integers are rounded to the step and clamped, not refused.
                const int64_t step = c->step > 0 ? c->step : 1;
                int64_t x = value;
                x = c->min + ((x - c->min) + (x >= c->min ? step / 2 : -step / 2)) / step * step;
                value =
                    static_cast<int32_t>(std::min<int64_t>(c->max, std::max<int64_t>(c->min, x)));
            }
            d.controls[c->id] = value;
            v->value = value;
            return 0;
        }

        case VIDIOC_ENUMINPUT: {
            auto* in = static_cast<v4l2_input*>(arg);
            if (in->index != 0)
                return fail(EINVAL);
            std::memset(in, 0, sizeof *in);
            std::snprintf(reinterpret_cast<char*>(in->name), sizeof in->name, "Camera 1");
            in->type = V4L2_INPUT_TYPE_CAMERA;
            return 0;
        }
        case VIDIOC_G_INPUT:
            *static_cast<int*>(arg) = 0;
            return 0;
        case VIDIOC_S_INPUT:
            return *static_cast<int*>(arg) == 0 ? 0 : fail(EINVAL);

        default:
            // What the emulator does not know: the core's answer for an
            // ioctl the driver lacks.
            return fail(ENOTTY);
    }
}

// ---------------------------------------------------------------------------
// The report at exit

std::string Bus::exitReport() {
    std::lock_guard<std::mutex> lock(mu_);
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
