#pragma once
// The system calls under the Video4Linux camera code, behind one seam.
//
// The real implementation calls the kernel. Tests install a fake (there is no
// camera, and no way to load a virtual one, on the machines that run them);
// calls may come from the capture worker and the main thread at once, so an
// implementation must be safe to call from several threads.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace platform::capture {

class V4l2Sys {
  public:
    virtual ~V4l2Sys() = default;
    // As the libc calls: -1 with errno set on failure.
    virtual int open(const char* path, int flags) = 0;
    virtual int close(int fd) = 0;
    virtual int fstat(int fd, struct stat* st) = 0;
    virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
    virtual void* mmap(size_t length, int prot, int flags, int fd, off_t offset) = 0;
    virtual int munmap(void* addr, size_t length) = 0;
    // Video4Linux nodes (/dev/videoN), in numeric order.
    virtual std::vector<std::string> listNodes() = 0;
    // The driver's name for a node, for one that cannot be opened; may be empty.
    virtual std::string nodeName(const std::string& path) = 0;
    // The persistent names udev gives a node (/dev/v4l/by-path/..., by-id/...);
    // empty where there are none.
    virtual std::vector<std::string> nodeLinks(const std::string& path) = 0;

    // Waits up to timeoutMs (0: not at all) for a frame or an error on fd:
    // 1 when DQBUF has something to say, 0 on timeout, -1 with errno.
    virtual int poll(int fd, int timeoutMs) = 0;
    // Waits up to timeoutMs (0: not at all) for capture nodes to appear or
    // vanish; true when they may have since the last call. Nothing is scanned
    // or opened to find out.
    virtual bool waitForNodeChange(int timeoutMs) = 0;
};

// sys.ioctl, retried when a signal interrupts it (EINTR), a few times at
// most so a driver that keeps returning EINTR cannot hold a caller forever.
int xioctl(V4l2Sys& sys, int fd, unsigned long request, void* arg);

V4l2Sys& realV4l2Sys();
// The calls in use: the kernel's unless a test installed others
// (capture/seams.h).
V4l2Sys& v4l2Sys();

}  // namespace platform::capture
