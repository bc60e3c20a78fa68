#pragma once
// What the preferences store's parts share: a descriptor that closes
// itself, the test hook at points where another process could interfere,
// and how a path is quoted in a message.
#include <unistd.h>

#include <string>

#include "platform/desktop/report.h"
#include "platform/seams.h"

namespace platform::prefs {

// A descriptor closed when it goes out of scope.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Forgets the descriptor without closing it.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd) {
        if (fd_ >= 0)
            close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

inline void hook(const char* point) {
    if (auto h = seams.prefsPoint.load())
        h(point);
}

// A path in a message, cut at 512 bytes and made safe to print.
inline std::string shown(const std::string& path) {
    return quoteForReport(path, 512);
}

}  // namespace platform::prefs
