#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "camera/camera_state.h"

namespace emucam {
namespace {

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
    uint32_t menuMask;  // menus: the entries the camera supports; 0: every
                        // index of the range, named "Entry N"
    const char* menu[4];
    uint32_t master;     // governing control, or 0
    int32_t activeWhen;  // governed control is active while master == this
};

// clang-format off
constexpr ControlDef kControls[] = {
    // id, name, type, min, max, step, default, menu mask, menu, master, active when
    {V4L2_CID_BRIGHTNESS, "Brightness", V4L2_CTRL_TYPE_INTEGER, -64, 64, 1, 0, 0, {}, 0, 0},
    {V4L2_CID_CONTRAST, "Contrast", V4L2_CTRL_TYPE_INTEGER, 0, 64, 1, 32, 0, {}, 0, 0},
    {V4L2_CID_SATURATION, "Saturation", V4L2_CTRL_TYPE_INTEGER, 0, 128, 1, 64, 0, {}, 0, 0},
    {V4L2_CID_HUE, "Hue", V4L2_CTRL_TYPE_INTEGER, -40, 40, 1, 0, 0, {}, 0, 0},
    {V4L2_CID_AUTO_WHITE_BALANCE, "White Balance, Automatic", V4L2_CTRL_TYPE_BOOLEAN,
     0, 1, 1, 1, 0, {}, 0, 0},
    {V4L2_CID_GAMMA, "Gamma", V4L2_CTRL_TYPE_INTEGER, 72, 500, 1, 100, 0, {}, 0, 0},
    {V4L2_CID_GAIN, "Gain", V4L2_CTRL_TYPE_INTEGER, 0, 100, 1, 0, 0, {}, 0, 0},
    {V4L2_CID_POWER_LINE_FREQUENCY, "Power Line Frequency", V4L2_CTRL_TYPE_MENU,
     0, 2, 1, 1, 0x7, {"Disabled", "50 Hz", "60 Hz"}, 0, 0},
    {V4L2_CID_WHITE_BALANCE_TEMPERATURE, "White Balance Temperature", V4L2_CTRL_TYPE_INTEGER,
     2800, 6500, 10, 4600, 0, {}, V4L2_CID_AUTO_WHITE_BALANCE, 0},
    {V4L2_CID_SHARPNESS, "Sharpness", V4L2_CTRL_TYPE_INTEGER, 0, 6, 1, 3, 0, {}, 0, 0},
    {V4L2_CID_BACKLIGHT_COMPENSATION, "Backlight Compensation", V4L2_CTRL_TYPE_INTEGER,
     0, 2, 1, 1, 0, {}, 0, 0},
    // Only "Manual Mode" (1) and "Aperture Priority Mode" (3) exist on most
    // webcams; the other two entries are absent from QUERYMENU.
    {V4L2_CID_EXPOSURE_AUTO, "Auto Exposure", V4L2_CTRL_TYPE_MENU,
     0, 3, 1, 3, 0xA,
     {"Auto Mode", "Manual Mode", "Shutter Priority Mode", "Aperture Priority Mode"}, 0, 0},
    {V4L2_CID_EXPOSURE_ABSOLUTE, "Exposure Time, Absolute", V4L2_CTRL_TYPE_INTEGER,
     3, 2047, 1, 250, 0, {}, V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL},
    {V4L2_CID_EXPOSURE_AUTO_PRIORITY, "Exposure, Dynamic Framerate", V4L2_CTRL_TYPE_BOOLEAN,
     0, 1, 1, 0, 0, {}, 0, 0},
};

// What a broken driver or device may add (broken_controls = 1): names with
// escape sequences, a carriage return, bytes that are no text, one that the
// 32-byte field cuts inside a character; an empty range; a step of 0; a menu
// of 10,000 entries; a menu whose range reaches INT32_MAX.
constexpr ControlDef kBrokenControls[] = {
    {V4L2_CID_RED_BALANCE, "\x1b]52;c;aGk=\x07" "Red\xff", V4L2_CTRL_TYPE_INTEGER,
     10, 0, 1, 5, 0, {}, 0, 0},
    {V4L2_CID_BLUE_BALANCE, "Blue\r\x1b[2J\x1b[H", V4L2_CTRL_TYPE_INTEGER,
     0, 100, 0, 50, 0, {}, 0, 0},
    {V4L2_CID_COLORFX, "Colour Effects", V4L2_CTRL_TYPE_MENU, 0, 9999, 1, 0, 0, {}, 0, 0},
    {V4L2_CID_ILLUMINATORS_1, "Illuminator Number One, Lamp 1\xc3\xa9", V4L2_CTRL_TYPE_BOOLEAN,
     0, 1, 1, 0, 0, {}, 0, 0},
    {V4L2_CID_SCENE_MODE, "Scene Mode", V4L2_CTRL_TYPE_MENU, 0, INT32_MAX, 1, 0, 0x7,
     {"None\x07", "Night\x1b[1A", "Sport \xfe"}, 0, 0},
};

// A sensor's gain (auto_gain = 1) instead of the webcam's: in an auto cluster
// whose manual member the driver reads live while the automatic mode is on,
// so the V4L2 core flags it VOLATILE as well as INACTIVE then.
constexpr ControlDef kAutoGainControls[] = {
    {V4L2_CID_AUTOGAIN, "Gain, Automatic", V4L2_CTRL_TYPE_BOOLEAN, 0, 1, 1, 1, 0, {}, 0, 0},
    {V4L2_CID_GAIN, "Gain", V4L2_CTRL_TYPE_INTEGER, 0, 100, 1, 0, 0, {}, V4L2_CID_AUTOGAIN, 0},
};
// What the automatic gain chose, as the volatile gain reads while it is on.
constexpr int32_t kAutomaticGain = 57;
// clang-format on

bool volatileWhileInactive(const ControlDef& c) {
    return c.master == V4L2_CID_AUTOGAIN;
}

// The controls the camera has, in id order.
std::vector<const ControlDef*> controlsOf(const CameraConfig& cfg) {
    std::vector<const ControlDef*> all;
    for (const ControlDef& c : kControls)
        if (!cfg.autoGain || c.id != V4L2_CID_GAIN)
            all.push_back(&c);
    if (cfg.autoGain)
        for (const ControlDef& c : kAutoGainControls) all.push_back(&c);
    if (cfg.brokenControls)
        for (const ControlDef& c : kBrokenControls) all.push_back(&c);
    std::sort(all.begin(), all.end(),
              [](const ControlDef* a, const ControlDef* b) { return a->id < b->id; });
    return all;
}

const ControlDef* controlDef(const CameraConfig& cfg, uint32_t id) {
    for (const ControlDef* c : controlsOf(cfg))
        if (c->id == id)
            return c;
    return nullptr;
}

// The next control after `id` in id order, for V4L2_CTRL_FLAG_NEXT_CTRL.
const ControlDef* nextControl(const CameraConfig& cfg, uint32_t id) {
    for (const ControlDef* c : controlsOf(cfg))
        if (c->id > id)
            return c;
    return nullptr;
}

// Whether a menu has entry `index`.
bool hasEntry(const ControlDef& c, int64_t index) {
    if (index < c.min || index > c.max)
        return false;
    return !c.menuMask || (index < 32 && (c.menuMask & (1u << index)));
}

std::string entryName(const ControlDef& c, uint32_t index) {
    return c.menuMask ? c.menu[index] : "Entry " + std::to_string(index);
}

// A control's name as the log holds it: one line whatever the name is.
std::string loggedName(const char* name) {
    std::string s = name;
    for (char& ch : s)
        if (static_cast<unsigned char>(ch) < 0x20)
            ch = '?';
    return s;
}

const char* ioctlName(unsigned long request) {
    switch (request) {
        // clang-format off
#define NAME(x) case VIDIOC_##x: return #x;
        NAME(QUERYCAP) NAME(ENUM_FMT) NAME(ENUM_FRAMESIZES) NAME(ENUM_FRAMEINTERVALS)
        NAME(G_FMT) NAME(S_FMT) NAME(TRY_FMT) NAME(G_PARM) NAME(S_PARM)
        NAME(REQBUFS) NAME(QUERYBUF) NAME(QBUF) NAME(DQBUF) NAME(STREAMON) NAME(STREAMOFF)
        NAME(QUERYCTRL) NAME(QUERY_EXT_CTRL) NAME(QUERYMENU) NAME(G_CTRL) NAME(S_CTRL)
        NAME(ENUMINPUT) NAME(G_INPUT) NAME(S_INPUT)
#undef NAME
            // clang-format on
            default : return "?";
    }
}

bool isActive(const ControlDef& c, const std::map<uint32_t, int32_t>& values) {
    return !c.master || values.at(c.master) == c.activeWhen;
}

}  // namespace

void resetControls(std::map<uint32_t, int32_t>& values) {
    for (const ControlDef& c : kControls) values[c.id] = c.def;
    for (const ControlDef& c : kBrokenControls) values[c.id] = c.def;
    for (const ControlDef& c : kAutoGainControls) values[c.id] = c.def;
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
    // A slow or flaky device: uvcvideo waits for the camera's answer to its
    // control request (up to 5 s, UVC_CTRL_CONTROL_TIMEOUT), and O_NONBLOCK
    // does not cover that.
    if (!waitIfSlow(lock, *dev, name))
        return fail(ENODEV);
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
                c = nextControl(cfg,
                                id & ~(V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND));
            else
                c = controlDef(cfg, id);
            if (!c)
                return fail(EINVAL);
            const bool active = isActive(*c, d.controls);
            const uint32_t flags = active ? 0
                                   : volatileWhileInactive(*c)
                                       ? V4L2_CTRL_FLAG_INACTIVE | V4L2_CTRL_FLAG_VOLATILE
                                       : V4L2_CTRL_FLAG_INACTIVE;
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
            const ControlDef* c = controlDef(cfg, m->id);
            if (!c || c->type != V4L2_CTRL_TYPE_MENU)
                return fail(EINVAL);
            // Entries outside the range, or that the camera lacks, are EINVAL.
            if (!hasEntry(*c, m->index))
                return fail(EINVAL);
            std::memset(m->name, 0, sizeof m->name);
            std::snprintf(reinterpret_cast<char*>(m->name), sizeof m->name, "%s",
                          entryName(*c, m->index).c_str());
            return 0;
        }

        case VIDIOC_G_CTRL:
        case VIDIOC_S_CTRL: {
            auto* v = static_cast<v4l2_control*>(arg);
            const ControlDef* c = controlDef(cfg, v->id);
            if (!c)
                return fail(EINVAL);
            if (request == VIDIOC_G_CTRL) {
                v->value = volatileWhileInactive(*c) && !isActive(*c, d.controls)
                               ? kAutomaticGain
                               : d.controls[c->id];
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
                if (!hasEntry(*c, value))
                    return fail(EINVAL);
            } else {
                // Integers are rounded to the step and clamped, not refused.
                const int64_t step = c->step > 0 ? c->step : 1;
                int64_t x = value;
                x = c->min + ((x - c->min) + (x >= c->min ? step / 2 : -step / 2)) / step * step;
                value =
                    static_cast<int32_t>(std::min<int64_t>(c->max, std::max<int64_t>(c->min, x)));
            }
            // Made manual, a sensor's gain keeps what the automatic gain chose.
            if (c->id == V4L2_CID_AUTOGAIN && value == 0 && d.controls[c->id] != 0)
                d.controls[V4L2_CID_GAIN] = kAutomaticGain;
            d.controls[c->id] = value;
            v->value = value;
            log("camera " + std::to_string(d.cam) + " control " + loggedName(c->name) + " = " +
                std::to_string(value));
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

}  // namespace emucam
