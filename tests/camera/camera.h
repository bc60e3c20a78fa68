#pragma once
// The emulated USB cameras: what the V4L2 core, videobuf2 and uvcvideo
// answer to a program that opens /dev/videoN, down to the errno values.
//
// `Bus` owns every camera, its nodes (as files under the configured root,
// so that directory scans, stat and inotify see them come and go), the
// program's open handles and mappings, and a camera thread that makes
// frames by the clock and reads the control channel. The interposer
// (preload.cpp) forwards the program's libc calls here; tests of the
// emulator itself may call it directly, with a manual clock.
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "camera/config.h"

namespace emucam {

// The libc calls the emulator makes itself, found past any interposer.
struct Libc {
    int (*open)(const char*, int, ...);
    int (*close)(int);
    int (*fcntl)(int, int, ...);
    void* (*mmap)(void*, size_t, int, int, int, off_t);
    int (*munmap)(void*, size_t);
    int (*poll)(struct pollfd*, unsigned long, int);
};
const Libc& libc();

struct Device;
struct Handle;
struct BufferMemory;

class Bus {
  public:
    using Clock = std::function<int64_t()>;  // monotonic nanoseconds

    // With `clock` given, no thread is started: the caller drives time
    // with `runDue` and sends commands with `command`.
    explicit Bus(Config config, Clock clock = nullptr);
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    const Config& config() const { return config_; }

    // Whether a descriptor is one of ours; lock-free, called on every
    // descriptor call of the process.
    bool isOurs(int fd) const {
        return fd >= 0 && fd < kMaxFd && ours_[fd].load(std::memory_order_acquire);
    }

    // The libc calls, for paths and descriptors that are ours. Each returns
    // what the libc call returns and sets errno.
    int open(int node, int flags);
    int close(int fd);
    // `newFd` is a duplicate the caller has just made of `fd`.
    void duplicated(int fd, int newFd);
    int ioctl(int fd, unsigned long request, void* arg);
    void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
    // False when `addr` is not a mapping of ours.
    bool munmap(void* addr, size_t length, int* result);
    // The poll events of a descriptor of ours.
    short pollEvents(int fd);
    void statOf(int fd, struct stat* st);
    // For a path under the emulated /dev that names a node: its number, else -1.
    static int nodeOfPath(const char* path);

    // A control-channel line; false with `error` set when malformed.
    bool command(const std::string& line, std::string* error);

    // Makes the frames that are due; returns when the next one is due (ns).
    int64_t runDue();

    // Lines for the exit report: descriptors and mappings still held. The
    // report file (config `report`) is also written whenever the program's
    // last descriptor and mapping go, so that what it says does not depend
    // on when the at-exit handlers run.
    std::string exitReport();
    // Stops the camera thread.
    void stop();

    // Appends a line to the event log (with a millisecond time stamp).
    void log(const std::string& line);

    static constexpr int kMaxFd = 65536;

  private:
    struct Job;
    std::shared_ptr<Handle> handleOf(int fd);
    // Sleeps as long as the configuration makes `call` slow, with the lock
    // let go meanwhile; false when the camera was unplugged in the wait.
    bool waitIfSlow(std::unique_lock<std::mutex>& lock, const Device& dev, const std::string& call);
    int ioctlLocked(std::unique_lock<std::mutex>& lock, Handle& h, unsigned long request,
                    void* arg);
    int videoIoctl(std::unique_lock<std::mutex>& lock, Handle& h, unsigned long request, void* arg);
    int metaIoctl(Handle& h, unsigned long request, void* arg);
    bool acquire(Handle& h);
    void release(const std::shared_ptr<Handle>& h);
    void unref(const std::shared_ptr<Handle>& h);
    void cancel(Device& d);
    void freeBuffers(Device& d);
    void refresh(Device& d);
    short eventsOf(const Handle& h) const;
    void plug(int cam, int node, int metaNode);
    void unplug(int cam, bool stay = false);
    void makeNodes(const Device& d);
    void removeNodes(const Device& d);
    void render(Job& job);
    void controlThread();
    int64_t now() const;
    bool commandLocked(const std::string& line, std::string* error);
    std::string reportLocked() const;
    // Writes the report file when nothing of the program's is open or mapped.
    void reportIfIdleLocked() const;

    Config config_;
    Clock clock_;
    bool manual_ = false;
    mutable std::mutex mu_;
    std::condition_variable cv_;                    // a buffer is done, or a queue changed state
    std::vector<std::shared_ptr<Device>> plugged_;  // one per camera, null while unplugged
    // Per camera, the nodes (video, metadata) it left standing; -1 for none.
    std::vector<std::pair<int, int>> stayed_;
    std::map<int, std::shared_ptr<Handle>> fds_;
    struct Mapping {
        std::shared_ptr<Handle> handle;
        std::shared_ptr<BufferMemory> memory;
        size_t length;
    };
    std::map<void*, Mapping> maps_;
    std::unique_ptr<std::atomic<bool>[]> ours_;
    uint64_t instances_ = 0;
    int logFd_ = -1;
    int wakeFd_ = -1;  // eventfd: the camera thread recomputes its schedule
    int controlFd_ = -1;
    int acks_ = 0;
    std::atomic<bool> quit_{false};
    std::thread thread_;
    std::vector<uint8_t> canvas_;         // RGB picture being drawn; only runDue's thread uses it
    int64_t mainThreadBlockedMaxNs_ = 0;  // longest driver call on the main thread once frames flow
    bool framesFlowing_ = false;
};

}  // namespace emucam
