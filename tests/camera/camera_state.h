#pragma once
// The emulated cameras' state, shared by the three parts of the model:
// camera.cpp (descriptors, buffers in memory, frames by the clock, plugging),
// camera_nodes.cpp (the files of /dev and sysfs) and camera_ioctl.cpp (what
// each ioctl answers).
#include <linux/videodev2.h>
#include <sys/time.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "camera/camera.h"
#include "camera/picture.h"

namespace emucam {

inline constexpr uint32_t kVideoMajor = 81;
inline constexpr size_t kPage = 4096;
// uvcvideo never gives more than this many buffers (UVC_MAX_VIDEO_BUFFERS).
inline constexpr uint32_t kMaxBuffers = 32;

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
    int64_t delivered = -1;  // sequence number of the newest frame made ready, -1 for none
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
// Helpers

// errno = err; returns -1.
int fail(int err);
int64_t monotonicNs();
bool onMainThread();
void writeFile(const std::string& path, const std::string& text);
void removeTree(const std::string& path);
void makeDirs(const std::string& path);
// Every control at its default, as a camera comes up.
void resetControls(std::map<uint32_t, int32_t>& values);

}  // namespace emucam
