#include "platform/capture/v4l2_sys.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace platform::capture {
namespace {

// The number N of "videoN", or -1.
long nodeNumber(const char* name) {
    if (std::strncmp(name, "video", 5) != 0 || !name[5])
        return -1;
    char* end = nullptr;
    const long n = std::strtol(name + 5, &end, 10);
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
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

class RealV4l2Sys : public V4l2Sys {
  public:
    int open(const char* path, int flags) override { return ::open(path, flags | O_CLOEXEC); }
    int close(int fd) override { return ::close(fd); }
    int ioctl(int fd, unsigned long request, void* arg) override {
        return ::ioctl(fd, request, arg);
    }
    void* mmap(size_t length, int prot, int flags, int fd, off_t offset) override {
        return ::mmap(nullptr, length, prot, flags, fd, offset);
    }
    int munmap(void* addr, size_t length) override { return ::munmap(addr, length); }

    std::vector<std::string> listNodes() override {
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
};

}  // namespace

V4l2Sys& realV4l2Sys() {
    // Never destroyed: the grabber is closed from an exit hook registered
    // before this was made, so it would run after this object's destructor,
    // while the capture worker may still be using it.
    static RealV4l2Sys* sys = new RealV4l2Sys;
    return *sys;
}

}  // namespace platform::capture
