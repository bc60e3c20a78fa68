#include "platform/capture/v4l2/node_watch.h"

#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "platform/desktop/report.h"

namespace platform::capture {
namespace {

constexpr int kTimerMs = 5000;  // "maybe" interval where nothing can be watched

long long steadyMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

NodeWatch::NodeWatch(const char* dir, bool tryUdev) {
    // udevd owns the control socket while it runs; without it the monitor
    // would open fine and never hear anything.
    if (tryUdev && access("/run/udev/control", F_OK) == 0 && (udev_ = udev_new())) {
        monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
        if (monitor_ &&
            udev_monitor_filter_add_match_subsystem_devtype(monitor_, "video4linux", nullptr) >=
                0 &&
            udev_monitor_enable_receiving(monitor_) >= 0) {
            const int fd = udev_monitor_get_fd(monitor_);
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        } else {
            if (monitor_)
                udev_monitor_unref(monitor_);
            monitor_ = nullptr;
            udev_unref(udev_);
            udev_ = nullptr;
        }
    }
    if (!monitor_) {
        inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotify_ >= 0 &&
            inotify_add_watch(inotify_, dir, IN_CREATE | IN_DELETE | IN_ATTRIB) < 0) {
            close(inotify_);
            inotify_ = -1;
        }
    }
    reportVerbose("watching for cameras through %s", kind());
}

NodeWatch::~NodeWatch() {
    if (monitor_)
        udev_monitor_unref(monitor_);
    if (udev_)
        udev_unref(udev_);
    if (inotify_ >= 0)
        close(inotify_);
}

const char* NodeWatch::kind() const {
    return monitor_ ? "udev" : inotify_ >= 0 ? "inotify" : "timer";
}

// Reads every pending event; true when one concerned a video node.
bool NodeWatch::drain() {
    bool changed = false;
    if (monitor_) {
        while (udev_device* d = udev_monitor_receive_device(monitor_)) {
            changed = true;
            udev_device_unref(d);
        }
        return changed;
    }
    alignas(inotify_event) char buf[4096];
    for (;;) {
        const ssize_t n = read(inotify_, buf, sizeof buf);
        if (n <= 0)
            break;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            if (e->len && std::strncmp(e->name, "video", 5) == 0)
                changed = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    return changed;
}

bool NodeWatch::heard(uint64_t* seen) {
    if (drain())
        ++changes_;
    if (*seen == changes_)
        return false;
    *seen = changes_;
    return true;
}

bool NodeWatch::wait(int timeoutMs) {
    const int fd = monitor_ ? udev_monitor_get_fd(monitor_) : inotify_;
    if (fd < 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        const long long now = steadyMillis();
        if (now - lastMaybe_ < kTimerMs) {
            const long long left = kTimerMs - (now - lastMaybe_);
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::min<long long>(left, timeoutMs)));
            if (steadyMillis() - lastMaybe_ < kTimerMs)
                return false;
        }
        lastMaybe_ = steadyMillis();
        return true;
    }
    // What this thread has heard of this watch, counted from 0: a thread's
    // first wait may answer "maybe" for a change it did not need to hear.
    thread_local std::vector<std::pair<const NodeWatch*, uint64_t>> heardBy;
    auto mine = std::find_if(heardBy.begin(), heardBy.end(),
                             [this](const auto& h) { return h.first == this; });
    if (mine == heardBy.end())
        mine = heardBy.insert(heardBy.end(), {this, 0});
    uint64_t* seen = &mine->second;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (heard(seen))
            return true;
    }
    // Polled without the lock, so that two waiting threads hold up neither.
    pollfd p{fd, POLLIN, 0};
    if (timeoutMs > 0)
        ::poll(&p, 1, timeoutMs);
    std::lock_guard<std::mutex> lock(mutex_);
    return heard(seen);
}

}  // namespace platform::capture
