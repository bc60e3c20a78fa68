/*
 * Passes the camera code's system calls on to the kernel and finds the capture nodes on this
 * machine. listNodes() reads the node numbers from sysfs or /dev and starts the watch that
 * waitForNodeChange() waits on; both use the one NodeWatch that watch() makes on first use.
 * v4l2Sys() picks between an installed replacement and the single real object, and xioctl() works
 * on whichever it is given.
 */
#include "platform/capture/v4l2/v4l2_sys.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>

#include "platform/capture/seams.h"
#include "platform/capture/v4l2/node_watch.h"

namespace platform::capture {
namespace {

// The number N of "videoN", or -1.
long nodeNumber(const char* name) {
    if (std::strncmp(name, "video", 5) != 0 || !name[5])
        return -1;
    char* end = nullptr;
    const long n = std::strtol(name + 5, &end, 10);
    // Nothing may follow the number: "video12" gives 12, while "video1a" stops at the a and gives
    // -1.
    return *end ? -1 : n;
}

std::vector<long> scan(const char* dir) {
    std::vector<long> numbers;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d))
            if (const long n = nodeNumber(e->d_name); n >= 0)
                numbers.push_back(n);
        closedir(d);
    }
    // readdir has no order of its own; sorting numbers, not names, puts video2 before video10.
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

class RealV4l2Sys : public V4l2Sys {
  public:
    // O_CLOEXEC keeps the camera's descriptor from leaking into programs this one starts.
    int open(const char* path, int flags) override { return ::open(path, flags | O_CLOEXEC); }
    int close(int fd) override { return ::close(fd); }
    int fstat(int fd, struct stat* st) override { return ::fstat(fd, st); }
    int ioctl(int fd, unsigned long request, void* arg) override {
        return ::ioctl(fd, request, arg);
    }
    void* mmap(size_t length, int prot, int flags, int fd, off_t offset) override {
        return ::mmap(nullptr, length, prot, flags, fd, offset);
    }
    int munmap(void* addr, size_t length) override { return ::munmap(addr, length); }

    std::vector<std::string> listNodes() override {
        // Watching starts with the first look, so nothing that happens
        // between a look and a wait goes unheard.
        watch();
        // sysfs knows every node; /dev is the fallback where sysfs is absent.
        std::vector<long> numbers = scan("/sys/class/video4linux");
        if (numbers.empty())
            numbers = scan("/dev");
        std::vector<std::string> paths;
        for (long n : numbers) paths.push_back("/dev/video" + std::to_string(n));
        return paths;
    }

    std::string nodeName(const std::string& path) override {
        const std::string node = path.substr(path.rfind('/') + 1);
        std::ifstream f("/sys/class/video4linux/" + node + "/name");
        std::string name;
        std::getline(f, name);
        return name;
    }

    std::vector<std::string> nodeLinks(const std::string& path) override {
        std::vector<std::string> links;
        char target[PATH_MAX];
        // Both sides are resolved to real paths, so a link matches however many links lie between
        // it and the node.
        if (!realpath(path.c_str(), target))
            return links;
        for (const char* dir : {"/dev/v4l/by-path", "/dev/v4l/by-id"}) {
            DIR* d = opendir(dir);
            if (!d)
                continue;
            while (dirent* e = readdir(d)) {
                if (e->d_name[0] == '.')
                    continue;
                const std::string link = std::string(dir) + "/" + e->d_name;
                char resolved[PATH_MAX];
                if (realpath(link.c_str(), resolved) && std::strcmp(resolved, target) == 0)
                    links.push_back(link);
            }
            closedir(d);
        }
        std::sort(links.begin(), links.end());
        return links;
    }

    int poll(int fd, int timeoutMs) override {
        // poll reports errors and hang-ups without being asked, so a result of 1 need not mean a
        // frame is waiting.
        pollfd p{fd, POLLIN | POLLPRI, 0};
        const int r = ::poll(&p, 1, timeoutMs);
        return r > 0 ? 1 : r;
    }

    bool waitForNodeChange(int timeoutMs) override { return watch().wait(timeoutMs); }

  private:
    NodeWatch& watch() {
        // The main thread and a capture worker may both arrive here first; call_once makes one
        // watch for both.
        std::call_once(watchOnce_, [this] { watch_ = std::make_unique<NodeWatch>(); });
        return *watch_;
    }

    std::once_flag watchOnce_;
    std::unique_ptr<NodeWatch> watch_;  // made at the first scan
};

}  // namespace

int xioctl(V4l2Sys& sys, int fd, unsigned long request, void* arg) {
    for (int tries = 0; tries < 8; ++tries) {
        const int r = sys.ioctl(fd, request, arg);
        // Any error but EINTR returns at once with errno untouched for the caller; after eight
        // interrupted tries the result is -1 with errno still EINTR.
        if (r == 0 || errno != EINTR)
            return r;
    }
    return -1;
}

V4l2Sys& realV4l2Sys() {
    // Never destroyed: the grabber is closed from an exit hook registered
    // before this was made, so it would run after this object's destructor,
    // while the capture worker may still be using it.
    static RealV4l2Sys* sys = new RealV4l2Sys;
    return *sys;
}

// Read by capture workers too.

V4l2Sys& v4l2Sys() {
    // Loaded once, so the test and the use see the same pointer even if another thread swaps it in
    // between.
    V4l2Sys* sys = captureSeams.v4l2.load();
    return sys ? *sys : realV4l2Sys();
}

}  // namespace platform::capture
