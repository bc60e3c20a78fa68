#pragma once
// Learning that Video4Linux nodes appeared or vanished, without scanning.
//
// Where udev runs, its monitor reports "video4linux" devices once their
// rules have run (permissions set, links made). Where it does not (containers,
// minimal systems), inotify on /dev reports videoN nodes being made, removed
// or having their permissions changed. Only where neither works does the
// watch fall back to answering "maybe" every few seconds. Its descriptor is
// non-blocking: waiting is a poll with a timeout, so a caller can wait without
// holding up anything else. Every thread that waits hears every change (a
// lost camera's worker and the watch for new cameras alike), whichever of
// them read the event.
#include <cstdint>
#include <mutex>

struct udev;
struct udev_monitor;

namespace platform::capture {

class NodeWatch {
  public:
    // Watches udev where it runs (unless tryUdev is false), else `dir`
    // for videoN entries.
    explicit NodeWatch(const char* dir = "/dev", bool tryUdev = true);
    ~NodeWatch();
    NodeWatch(const NodeWatch&) = delete;
    NodeWatch& operator=(const NodeWatch&) = delete;

    // True when nodes may have changed since this thread's last call; waits
    // up to timeoutMs for that.
    bool wait(int timeoutMs);
    // What the watch is built on: "udev", "inotify" or "timer".
    const char* kind() const;

  private:
    bool drain();
    // Under mutex_: reads what is pending; true, and the thread's count
    // brought up to date, when changes came that it has not heard of.
    bool heard(uint64_t* seen);

    std::mutex mutex_;
    udev* udev_ = nullptr;
    udev_monitor* monitor_ = nullptr;
    int inotify_ = -1;
    long long lastMaybe_ = 0;  // steady milliseconds of the last "maybe" (timer only)
    uint64_t changes_ = 0;     // under mutex_: reads that brought a change, ever
};

}  // namespace platform::capture
