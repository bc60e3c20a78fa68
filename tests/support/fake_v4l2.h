#pragma once
// A fake of the Video4Linux system calls: scripted devices with formats,
// sizes, controls and a buffer queue, and errors injected at any ioctl.
// Behaves like the kernel where the camera code relies on it (non-blocking
// DQBUF, double QBUF refused, ENODEV after an unplug).
#include <linux/videodev2.h>

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/capture/v4l2_source.h"
#include "platform/capture/v4l2_sys.h"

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
    int32_t minimum, maximum, step, defaultValue, value;
    // Inactive while control `governedBy` has value `inactiveWhen`.
    uint32_t governedBy;
    int32_t inactiveWhen;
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
    int openErrno = 0;           // open fails with this errno
    bool busyElsewhere = false;  // another program streams: S_FMT and REQBUFS give EBUSY
    bool noFrameSizes = false;   // ENUM_FRAMESIZES is not supported
    bool present = true;

    // Streaming state, kept by the fake.
    v4l2_pix_format fmt{};
    std::vector<std::vector<uint8_t>> buffers;
    std::vector<bool> queued;
    std::deque<v4l2_buffer> done;  // filled buffers, oldest first
    bool streaming = false;
    int streamOns = 0, streamOffs = 0;
};

class FakeV4l2 : public platform::capture::V4l2Sys {
  public:
    std::vector<FakeNode> nodes;

    // Fills the lowest queued buffer of node `n` with `bytes` and makes it ready.
    // False when no buffer is queued.
    bool pushFrame(size_t n, const std::vector<uint8_t>& bytes, uint32_t flags = 0);
    // The next `request` fails with `err` (once per entry, in order).
    void failNext(unsigned long request, int err) { failures_[request].push_back(err); }
    void unplug(size_t n);
    void replug(size_t n);

    int openFds() const { return static_cast<int>(fds_.size()); }
    int liveMaps() const { return maps_; }

    int open(const char* path, int flags) override;
    int close(int fd) override;
    int ioctl(int fd, unsigned long request, void* arg) override;
    void* mmap(size_t length, int prot, int flags, int fd, off_t offset) override;
    int munmap(void* addr, size_t length) override;
    std::vector<std::string> listNodes() override;
    std::string nodeName(const std::string& path) override;

  private:
    int handle(FakeNode& n, unsigned long request, void* arg);
    void setFormat(FakeNode& n, v4l2_pix_format* f);
    FakeControl* control(FakeNode& n, uint32_t id);
    bool inactive(FakeNode& n, const FakeControl& c);

    std::map<int, size_t> fds_;  // descriptor -> node
    int nextFd_ = 1000;          // far from real descriptors
    int maps_ = 0;
    std::map<unsigned long, std::deque<int>> failures_;
};

// Pixel helpers for building frames.
std::vector<uint8_t> rgbToYuyv(const std::vector<uint8_t>& rgb, int w, int h);
std::vector<uint8_t> rgbToJpeg(const std::vector<uint8_t>& rgb, int w, int h);
// A w x h RGB picture of four quadrants: red, green / blue, white.
std::vector<uint8_t> quadrants(int w, int h);

}  // namespace testsupport
