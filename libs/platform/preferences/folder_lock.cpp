#include "platform/preferences/folder_lock.h"

#include <fcntl.h>
#include <glib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace platform::prefs {
namespace {

constexpr auto kLockWait = std::chrono::milliseconds(500);

timespec monotonicNow() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

bool before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// A real-time signal that nothing in the process has a handler for, to end
// a wait for the lock: the highest free one, as programs that use them count
// up from SIGRTMIN.
int wakeSignal() {
    for (int s = SIGRTMAX; s >= SIGRTMIN; --s) {
        struct sigaction a;
        if (sigaction(s, nullptr, &a) == 0 && a.sa_handler == SIG_DFL)
            return s;
    }
    return SIGRTMAX;
}

void ignoreWake(int) {}

// Takes the exclusive lock on fd, waiting for it until `deadline`
// (CLOCK_MONOTONIC) in the kernel's queue of waiters, which hands the lock
// on in the order they came; only a request made at the very moment it comes
// free can go first. Polling every 5 ms instead, a writer almost never found
// free a lock that writers saving in tight loops left free for microseconds
// at a time. The wait is a blocking flock that a timer of this thread's own
// interrupts: for the length of the wait its signal has a handler that does
// nothing, set without SA_RESTART so that flock returns. 0 with the lock
// held, ETIMEDOUT, or the errno of the call that failed, named in *call.
int lockBefore(int fd, const timespec& deadline, const char** call) {
    const int sig = wakeSignal();
    struct sigaction wake = {};
    struct sigaction oldAction = {};
    wake.sa_handler = ignoreWake;
    sigemptyset(&wake.sa_mask);
    sigaction(sig, &wake, &oldAction);
    sigset_t only, oldMask;
    sigemptyset(&only);
    sigaddset(&only, sig);
    pthread_sigmask(SIG_UNBLOCK, &only, &oldMask);

    int result = 0;
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = sig;
    event._sigev_un._tid = gettid();
    timer_t timer;
    if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) {
        result = errno;
        *call = "timer_create";
    } else {
        // At the deadline, then every 10 ms: a signal that comes between a
        // look at the clock and the next flock, and so interrupts nothing,
        // is followed by another.
        itimerspec when{};
        when.it_value = deadline;
        when.it_interval.tv_nsec = 10 * 1000 * 1000;
        timer_settime(timer, TIMER_ABSTIME, &when, nullptr);
        *call = "flock";
        while (true) {
            if (flock(fd, LOCK_EX) == 0) {
                result = 0;
                break;
            }
            if (errno != EINTR) {
                result = errno;
                break;
            }
            if (!before(monotonicNow(), deadline)) {
                result = ETIMEDOUT;
                break;
            }
        }
        // A signal still on its way is taken by the quiet handler as soon
        // as this call returns, before the old handler is back.
        timer_delete(timer);
    }
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    sigaction(sig, &oldAction, nullptr);
    return result;
}

}  // namespace

timespec lockDeadline() {
    timespec t = monotonicNow();
    const long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(kLockWait).count();
    t.tv_sec += ns / 1000000000L;
    t.tv_nsec += ns % 1000000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

FolderLock::FolderLock(const std::string& dir, const char* notDone, const timespec& deadline)
    : fd_(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_.get() < 0) {
        report(
            "cannot lock the preferences folder %s (open: %s); camera settings were not %s; "
            "make the folder readable and writable for you (chmod u+rwx)",
            shown(dir).c_str(), strerror(errno), notDone);
        return;
    }
    int err;
    do {
        err = flock(fd_.get(), LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
    } while (err == EINTR);
    const char* call = "flock";
    if (err == EWOULDBLOCK) {
        hook("lock-busy");
        err = lockBefore(fd_.get(), deadline, &call);
    }
    if (err == ETIMEDOUT) {
        report(
            "the preferences folder %s stays locked by another program; camera settings "
            "were not %s, try again",
            shown(dir).c_str(), notDone);
        fd_.reset(-1);
        return;
    }
    if (err != 0) {
        report(
            "cannot lock the preferences folder %s (%s: %s); camera settings were not "
            "%s; keep the folder on a file system that supports locks",
            shown(dir).c_str(), call, strerror(err), notDone);
        fd_.reset(-1);
        return;
    }
    held_ = true;
}

// The folder whose lock guards `file`: the folder of the file a save
// replaces, which for a link is its target's. Every program whose
// preferences.ini links to one file so takes one lock; each locking the
// folder of its own link, two of them lost each other's values.
std::string lockFolder(const std::string& dir, const std::string& file) {
    struct stat st;
    if (lstat(file.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return dir;
    char* real = realpath(file.c_str(), nullptr);
    if (!real)
        return dir;  // load says what is wrong with the link
    gchar* folder = g_path_get_dirname(real);
    const std::string out = folder;
    g_free(folder);
    free(real);
    return out;
}

}  // namespace platform::prefs
