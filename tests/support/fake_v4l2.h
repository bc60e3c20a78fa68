#pragma once
// A fake of the Video4Linux system calls: scripted devices with formats,
// sizes, controls and a buffer queue, and errors injected at any ioctl.
// Behaves like the kernel where the camera code relies on it (non-blocking
// DQBUF, double QBUF refused, ENODEV after an unplug, poll woken by a frame,
// hotplug events when nodes come and go).
//
// Safe to use from the capture worker and the test at once: every call takes
// the fake's lock. A test that changes `nodes` while a worker runs holds
// lock() around the change, or makes it with setNodes(); so
// does one whose PipeWire session runs, which looks at the devices nodes
// claim on threads of its own whenever a node comes.
#include <linux/videodev2.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/capture/v4l2/v4l2_format.h"
#include "platform/capture/v4l2/v4l2_sys.h"

namespace testsupport {

struct FakeFormat {
    uint32_t fourcc;
    std::vector<platform::capture::FrameSize> sizes;  // discrete sizes
    bool stepwise = false;                            // then: 48x32 .. 1920x1080, step 16x8
};

struct FakeControl {
    FakeControl(uint32_t id, const char* name, uint32_t type, int32_t minimum, int32_t maximum,
                int32_t step, int32_t defaultValue, int32_t value, uint32_t governedBy = 0,
                int32_t inactiveWhen = 0, std::vector<std::string> menu = {})
        : id(id),
          name(name),
          type(type),
          minimum(minimum),
          maximum(maximum),
          step(step),
          defaultValue(defaultValue),
          value(value),
          governedBy(governedBy),
          inactiveWhen(inactiveWhen),
          menu(std::move(menu)) {}
    uint32_t id;
    const char* name;
    uint32_t type;
    int32_t minimum, maximum, step, defaultValue, value;  // a button's value: times pressed
    // Inactive while control `governedBy` has value `inactiveWhen`.
    uint32_t governedBy;
    int32_t inactiveWhen;
    // Volatile too while inactive: the manual member of an auto cluster,
    // which the driver reads live while the automatic mode is on.
    bool volatileWhileInactive = false;
    std::vector<std::string> menu;
};

struct FakeNode {
    FakeNode() = default;
    FakeNode(std::string path, std::string card) : path(std::move(path)), card(std::move(card)) {}

    std::string path = "/dev/video0";
    std::string card = "Fake Camera";
    uint32_t capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_DEVICE_CAPS;
    uint32_t deviceCaps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    std::vector<FakeFormat> formats = {{V4L2_PIX_FMT_YUYV, {{160, 120}, {320, 240}, {640, 480}}}};
    std::vector<FakeControl> controls;
    std::string busInfo;             // QUERYCAP's bus_info, e.g. "usb-0000:00:14.0-1"
    std::vector<std::string> links;  // udev's /dev/v4l/by-path, by-id links to it
    int openErrno = 0;               // open fails with this errno
    bool busyElsewhere = false;      // another program streams: S_FMT and REQBUFS give EBUSY
    bool noFrameSizes = false;       // ENUM_FRAMESIZES is not supported
    uint32_t fps = 0;                // frame rate S_PARM/G_PARM report; 0: not supported
    uint32_t quantization = V4L2_QUANTIZATION_DEFAULT;  // as S_FMT/G_FMT report them
    uint32_t colorspace = V4L2_COLORSPACE_SRGB;
    uint32_t ycbcrEnc = V4L2_YCBCR_ENC_DEFAULT;
    bool present = true;
    // False: opens, but no folder lists it (a node a preloaded library
    // answers for, with no file behind it).
    bool listed = true;

    // A stalled camera streams but delivers nothing (pushFrame drops the
    // frame), as webcams do after a USB hiccup; a restart of the stream
    // (STREAMON) or a reopen clears it, as the stall says.
    enum class Stall { None, UntilRestart, UntilReopen, Forever };
    Stall stall = Stall::None;

    // Streaming state, kept by the fake.
    v4l2_pix_format fmt{};
    std::vector<std::vector<uint8_t>> buffers;
    std::vector<bool> queued;
    std::deque<v4l2_buffer> done;  // filled buffers, oldest first
    bool streaming = false;
    int streamOns = 0, streamOffs = 0;
    int opens = 0;  // successful opens of this node
};

class FakeV4l2 : public platform::capture::V4l2Sys {
  public:
    std::vector<FakeNode> nodes;

    // Fills the lowest queued buffer of node `n` with `bytes` and makes it ready.
    // False when no buffer is queued, or the node is stalled.
    bool pushFrame(size_t n, const std::vector<uint8_t>& bytes, uint32_t flags = 0);
    // The next `request` fails with `err` (once per entry, in order).
    void failNext(unsigned long request, int err);
    // Every `request` fails with `err` until cleared with err 0.
    void failAlways(unsigned long request, int err);
    // Every `request` takes this long (a slow USB camera): in real time, or,
    // where onDelay is set, by calling it (a test's clock moves on instead).
    void delay(unsigned long request, int ms);
    void (*onDelay)(int ms) = nullptr;
    // Calls of `request` block until release(): a driver stuck for as long
    // as a test wants (or, with atMostMs, a USB transfer that stalls that
    // long in real time and then goes through, so that a test whose own
    // thread is caught by it fails instead of hanging). heldCalls() counts
    // the calls blocked now; heldOn() says whether a call of `thread` was
    // ever held.
    void hold(unsigned long request, int atMostMs = 0);
    void release(unsigned long request);
    // Opens of `path` block until releaseOpen(): a device whose driver never
    // lets its open return. Counted by heldCalls() too.
    void holdOpen(const std::string& path);
    void releaseOpen(const std::string& path);
    int heldCalls();
    bool heldOn(std::thread::id thread);
    // `nodes` replaced under the lock.
    void setNodes(std::vector<FakeNode> all);
    // The node vanishes (ENODEV on every call, POLLERR) / comes back with
    // its queue reset and its controls at their defaults; either sends a
    // hotplug event.
    void unplug(size_t n);
    void replug(size_t n);

    std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mutex_); }
    int openFds();
    int liveMaps();
    int scans();         // listNodes calls so far
    int openCalls();     // open calls so far, failed ones too
    int hotplugWaits();  // waitForNodeChange calls so far

    int open(const char* path, int flags) override;
    int close(int fd) override;
    int ioctl(int fd, unsigned long request, void* arg) override;
    void* mmap(size_t length, int prot, int flags, int fd, off_t offset) override;
    // A node's descriptor is a character device of the Video4Linux major.
    int fstat(int fd, struct stat* st) override;
    int munmap(void* addr, size_t length) override;
    std::vector<std::string> listNodes() override;
    std::string nodeName(const std::string& path) override;
    std::vector<std::string> nodeLinks(const std::string& path) override;
    int poll(int fd, int timeoutMs) override;
    bool waitForNodeChange(int timeoutMs) override;

  private:
    int handle(FakeNode& n, unsigned long request, void* arg);
    void setFormat(FakeNode& n, v4l2_pix_format* f);
    FakeControl* control(FakeNode& n, uint32_t id);
    bool inactive(FakeNode& n, const FakeControl& c);

    std::mutex mutex_;
    std::condition_variable changed_;  // a frame, a hotplug event, a release
    std::map<int, size_t> fds_;        // descriptor -> node
    int nextFd_ = 1000;                // far from real descriptors
    int maps_ = 0;
    int scans_ = 0, openCalls_ = 0, hotplugWaits_ = 0;
    bool nodesChanged_ = false;  // a hotplug event not yet seen by waitForNodeChange
    std::map<unsigned long, std::deque<int>> failures_;
    std::map<unsigned long, int> always_;
    std::map<unsigned long, int> delays_;
    std::map<unsigned long, int> holds_;  // request -> longest hold, 0: until released
    std::set<std::thread::id> heldThreads_;
    std::set<std::string> heldOpens_;
    int held_ = 0;
};

// Pixel helpers for building frames.
// BT.601 limited range (black 16, white 235), as webcams send it.
std::vector<uint8_t> rgbToYuyv(const std::vector<uint8_t>& rgb, int w, int h);
// The same in a 4:2:0 layout: NV12, YUV420 or YVU420 (w and h even).
std::vector<uint8_t> rgbTo420(const std::vector<uint8_t>& rgb, int w, int h, uint32_t fourcc);
std::vector<uint8_t> rgbToJpeg(const std::vector<uint8_t>& rgb, int w, int h);
// A w x h RGB picture of four quadrants: red, green / blue, white.
std::vector<uint8_t> quadrants(int w, int h);
// A w x h RGB picture of one colour.
std::vector<uint8_t> uniform(int w, int h, uint8_t r, uint8_t g, uint8_t b);

}  // namespace testsupport
