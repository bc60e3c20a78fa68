// The emulated cameras under a real program: preloaded (LD_PRELOAD), this
// library answers the program's libc calls on /dev/videoN, on the sysfs
// and /dev directories where cameras are listed, and on the descriptors and
// mappings it hands out. Everything else passes through untouched.
//
// Paths: /dev/videoN, /dev/v4l/..., /sys/class/video4linux/..., the USB
// device directories they link to, and /sys/dev/char/81:N are files under
// the configured root, so that directory scans, glob, stat, readlink, realpath
// and inotify work on them as on the real trees; a directory scan of /dev itself
// lists the emulated /dev. Descriptors of /dev/videoN are eventfds whose
// readiness follows the camera's poll state; ioctl, mmap, munmap, poll,
// select, fstat, dup and close on them go to the emulated camera.
//
// The library also catches raw syscall() calls on its descriptors: a library
// that bypasses libc's wrappers (some V4L2 helper libraries do) still meets
// the same camera.
//
// Set EMUCAM_CONFIG to the configuration file (see config.h); without it the
// library does nothing. The first process that loads the library owns the
// cameras and clears EMUCAM_CONFIG for the programs it starts, so preload it
// on the program itself, not on a wrapper such as timeout or env.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <ftw.h>
#include <glob.h>
#include <poll.h>
#include <stdarg.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "camera/camera.h"
#include "camera/camera_state.h"

using emucam::Bus;

namespace {

// Set up by the constructor below, which may run before this file's dynamic
// initialisers: so nothing here needs one.
Bus* gBus = nullptr;         // the cameras; null when the library is not configured
const char* gRootPath = "";  // where the emulated trees live
bool gOwnRoot = false;       // made by us, removed at exit
bool gUdev = false;          // let the program see the machine's udev

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
#define REAL(name, type)                               \
    static const auto real_##name = next<type>(#name); \
    (void)real_##name

bool startsWith(const char* s, const char* prefix) {
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

bool under(const char* path, const char* dir) {
    const size_t n = std::strlen(dir);
    return std::strncmp(path, dir, n) == 0 && (path[n] == 0 || path[n] == '/');
}

// The emulated file for `path`, or nullptr when the path is not one the
// cameras own. `scan` also takes /dev itself (a directory scan or watch).
const char* mapPath(const char* path, std::string& storage, bool scan = false) {
    if (!gBus || !path || path[0] != '/')
        return nullptr;
    if (startsWith(path, "/dev/video") || under(path, "/dev/v4l") ||
        under(path, "/sys/class/video4linux") || startsWith(path, "/sys/dev/char/81:") ||
        under(path, "/sys/devices/pci0000:00/0000:00:14.0/usb1") ||
        (scan && (std::strcmp(path, "/dev") == 0 || std::strcmp(path, "/dev/") == 0)) ||
        // The emulated cameras send no udev events: a program should see no
        // udev here and fall back to scanning and watching the directories.
        (!gUdev && under(path, "/run/udev"))) {
        storage = std::string(gRootPath) + path;
        return storage.c_str();
    }
    return nullptr;
}

// The node number when `path` (as the program gave it) leads to an emulated
// /dev/videoN, following links such as /dev/v4l/by-id/...; else -1.
int nodeFor(const char* path) {
    if (!gBus || !path)
        return -1;
    std::string storage;
    const char* mapped = mapPath(path, storage);
    if (!mapped) {
        if (!startsWith(path, gRootPath))
            return -1;
        mapped = path;
    }
    REAL(realpath, char* (*)(const char*, char*));
    char resolved[PATH_MAX];
    if (!real_realpath(mapped, resolved))
        return -1;
    const std::string dev = std::string(gRootPath) + "/dev/video";
    if (!startsWith(resolved, dev.c_str()))
        return -1;
    return Bus::nodeOfPath(resolved);
}

// Turns a resolved path under the root back into the path the program knows.
void unmapResult(char* resolved) {
    if (!resolved || !*gRootPath || !startsWith(resolved, gRootPath))
        return;
    const size_t n = std::strlen(gRootPath);
    if (resolved[n] == '/')
        std::memmove(resolved, resolved + n, std::strlen(resolved + n) + 1);
}

void patchStat(const char* path, struct stat* st) {
    // The node files are plain files under the root; the program sees
    // character devices of the video major.
    const int node = nodeFor(path);
    if (node >= 0 && S_ISREG(st->st_mode)) {
        st->st_mode = S_IFCHR | (st->st_mode & 07777);
        st->st_rdev = makedev(81, static_cast<unsigned>(node));
    }
}

void finish();

int openNode(const char* path, int flags) {
    const int node = nodeFor(path);
    if (node < 0)
        return -2;
    // By the program's first open, the sanitizer runtime (when there is one)
    // has registered its leak check: an exit handler registered now runs
    // before it.
    static std::once_flag registered;
    std::call_once(registered, [] { atexit(finish); });
    return gBus->open(node, flags);
}

std::mutex gDirsMu;
// Scans of the emulated /dev, whose nodes read as DT_CHR.
std::set<DIR*>& devDirs() {
    static auto* dirs = new std::set<DIR*>;
    return *dirs;
}

std::string readFile(const char* path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

__attribute__((constructor)) void start() {
    const char* path = getenv("EMUCAM_CONFIG");
    if (!path || !*path)
        return;
    emucam::Config config;
    std::string error;
    if (!emucam::parseConfig(readFile(path), &config, &error)) {
        fprintf(stderr, "emucam: %s: %s\n", path, error.c_str());
        return;
    }
    if (config.root.empty()) {
        // Under the test run's own temporary folder when it has one.
        const char* tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/emucam-XXXXXX";
        if (!mkdtemp(tmpl.data()))
            return;
        config.root = tmpl;
        gOwnRoot = true;
    }
    gRootPath = strdup(config.root.c_str());
    gUdev = config.udev;
    gBus = new Bus(std::move(config));
    // Programs this one starts meet no emulated camera of their own.
    unsetenv("EMUCAM_CONFIG");
    atexit(finish);
}

// At exit: stop the camera thread and say what the program left open or
// mapped (the report is written again if the program's own exit handlers
// close the rest later). Runs once, from whichever of its two registrations
// comes first: the constructor's runs after the leak checker's exit handler
// (the sanitizer runtime registers that one after this library's
// constructor), the one made at the program's first open of a node runs
// before it, so that the leak check finds no thread of ours running.
void finish() {
    static std::atomic<bool> done{false};
    if (done.exchange(true))
        return;
    gBus->stop();
    const std::string report = gBus->exitReport();
    gBus->log("exit");
    const std::string& path = gBus->config().report;
    if (!path.empty())
        emucam::writeFile(path, report);
    if (gOwnRoot)
        nftw(
            gRootPath, [](const char* p, const struct stat*, int, FTW*) { return remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    // The Bus stays: another thread of the program may still be closing.
}

int modeArg(int flags, va_list ap) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, int) : 0;
}

// poll over a mix of real descriptors and ours: ours wait on their eventfd,
// and their events are the camera's.
int pollMixed(pollfd* fds, nfds_t n, const timespec* timeout, const sigset_t* mask) {
    REAL(ppoll, int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*));
    std::vector<pollfd> copy(fds, fds + n);
    for (nfds_t i = 0; i < n; ++i)
        if (gBus->isOurs(fds[i].fd))
            copy[i].events = POLLIN;
    timespec end{};
    if (timeout) {
        clock_gettime(CLOCK_MONOTONIC, &end);
        end.tv_sec += timeout->tv_sec;
        end.tv_nsec += timeout->tv_nsec;
        if (end.tv_nsec >= 1000000000)
            end.tv_sec++, end.tv_nsec -= 1000000000;
    }
    while (true) {
        timespec left{}, *wait = nullptr;
        if (timeout) {
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            int64_t ns = (end.tv_sec - now.tv_sec) * 1000000000LL + (end.tv_nsec - now.tv_nsec);
            if (ns < 0)
                ns = 0;
            left = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
            wait = &left;
        }
        for (nfds_t i = 0; i < n; ++i) copy[i].revents = 0;
        const int r = real_ppoll(copy.data(), n, wait, mask);
        if (r < 0)
            return r;
        int count = 0;
        for (nfds_t i = 0; i < n; ++i) {
            if (gBus->isOurs(fds[i].fd))
                fds[i].revents = static_cast<short>(gBus->pollEvents(fds[i].fd) &
                                                    (fds[i].events | POLLERR | POLLHUP | POLLNVAL));
            else
                fds[i].revents = copy[i].revents;
            if (fds[i].revents)
                ++count;
        }
        if (count > 0 || (wait && wait->tv_sec == 0 && wait->tv_nsec == 0))
            return count;
    }
}

bool anyOurs(const pollfd* fds, nfds_t n) {
    if (!gBus)
        return false;
    for (nfds_t i = 0; i < n; ++i)
        if (gBus->isOurs(fds[i].fd))
            return true;
    return false;
}

int selectMixed(int nfds, fd_set* r, fd_set* w, fd_set* e, const timespec* timeout,
                const sigset_t* mask) {
    std::vector<pollfd> fds;
    for (int fd = 0; fd < nfds; ++fd) {
        short ev = 0;
        if (r && FD_ISSET(fd, r))
            ev |= POLLIN;
        if (w && FD_ISSET(fd, w))
            ev |= POLLOUT;
        if (e && FD_ISSET(fd, e))
            ev |= POLLPRI;
        if (ev)
            fds.push_back({fd, ev, 0});
    }
    const int n = pollMixed(fds.data(), fds.size(), timeout, mask);
    if (n < 0)
        return n;
    int count = 0;
    for (const pollfd& p : fds) {
        // The kernel's select: errors and hang-ups make a descriptor readable.
        const bool rd = p.revents & (POLLIN | POLLRDNORM | POLLHUP | POLLERR);
        const bool wr = p.revents & (POLLOUT | POLLWRNORM | POLLERR);
        const bool ex = p.revents & POLLPRI;
        if (r && FD_ISSET(p.fd, r)) {
            if (rd)
                ++count;
            else
                FD_CLR(p.fd, r);
        }
        if (w && FD_ISSET(p.fd, w)) {
            if (wr)
                ++count;
            else
                FD_CLR(p.fd, w);
        }
        if (e && FD_ISSET(p.fd, e)) {
            if (ex)
                ++count;
            else
                FD_CLR(p.fd, e);
        }
    }
    return count;
}

bool selectHasOurs(int nfds, fd_set* r, fd_set* w, fd_set* e) {
    if (!gBus)
        return false;
    for (int fd = 0; fd < nfds && fd < FD_SETSIZE; ++fd)
        if (gBus->isOurs(fd) &&
            ((r && FD_ISSET(fd, r)) || (w && FD_ISSET(fd, w)) || (e && FD_ISSET(fd, e))))
            return true;
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// The interposed calls

extern "C" {

int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const int mode = modeArg(flags, ap);
    va_end(ap);
    const int fd = openNode(path, flags);
    if (fd != -2)
        return fd;
    REAL(open, int (*)(const char*, int, ...));
    std::string s;
    const char* mapped = mapPath(path, s);
    return real_open(mapped ? mapped : path, flags, mode);
}
int open64(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const int mode = modeArg(flags, ap);
    va_end(ap);
    return open(path, flags, mode);
}
int __open_2(const char* path, int flags) {
    return open(path, flags);
}
int __open64_2(const char* path, int flags) {
    return open(path, flags);
}
int openat(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const int mode = modeArg(flags, ap);
    va_end(ap);
    if (path[0] == '/')
        return open(path, flags, mode);
    REAL(openat, int (*)(int, const char*, int, ...));
    return real_openat(dirfd, path, flags, mode);
}
int openat64(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const int mode = modeArg(flags, ap);
    va_end(ap);
    return openat(dirfd, path, flags, mode);
}
int __openat_2(int dirfd, const char* path, int flags) {
    return openat(dirfd, path, flags);
}
int __openat64_2(int dirfd, const char* path, int flags) {
    return openat(dirfd, path, flags);
}

FILE* fopen(const char* path, const char* mode) {
    REAL(fopen, FILE * (*)(const char*, const char*));
    std::string s;
    const char* mapped = mapPath(path, s);
    return real_fopen(mapped ? mapped : path, mode);
}
FILE* fopen64(const char* path, const char* mode) {
    return fopen(path, mode);
}

int close(int fd) {
    if (gBus && gBus->isOurs(fd))
        return gBus->close(fd);
    REAL(close, int (*)(int));
    return real_close(fd);
}

int dup(int fd) {
    REAL(dup, int (*)(int));
    const int r = real_dup(fd);
    if (r >= 0 && gBus && gBus->isOurs(fd))
        gBus->duplicated(fd, r);
    return r;
}
int dup2(int fd, int to) {
    if (gBus && gBus->isOurs(to) && fd != to)
        gBus->close(to);
    REAL(dup2, int (*)(int, int));
    const int r = real_dup2(fd, to);
    if (r >= 0 && fd != to && gBus && gBus->isOurs(fd))
        gBus->duplicated(fd, r);
    return r;
}
int dup3(int fd, int to, int flags) {
    if (gBus && gBus->isOurs(to) && fd != to)
        gBus->close(to);
    REAL(dup3, int (*)(int, int, int));
    const int r = real_dup3(fd, to, flags);
    if (r >= 0 && gBus && gBus->isOurs(fd))
        gBus->duplicated(fd, r);
    return r;
}
int fcntl(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    REAL(fcntl, int (*)(int, int, ...));
    const int r = real_fcntl(fd, cmd, arg);
    if (r >= 0 && (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) && gBus && gBus->isOurs(fd))
        gBus->duplicated(fd, r);
    return r;
}
int fcntl64(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return fcntl(fd, cmd, arg);
}

int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (gBus && gBus->isOurs(fd))
        return gBus->ioctl(fd, request, arg);
    REAL(ioctl, int (*)(int, unsigned long, ...));
    return real_ioctl(fd, request, arg);
}

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    if (gBus && gBus->isOurs(fd))
        return gBus->mmap(addr, length, prot, flags, fd, offset);
    REAL(mmap, void* (*)(void*, size_t, int, int, int, off_t));
    return real_mmap(addr, length, prot, flags, fd, offset);
}
void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    return mmap(addr, length, prot, flags, fd, offset);
}
int munmap(void* addr, size_t length) {
    int r;
    if (gBus && gBus->munmap(addr, length, &r))
        return r;
    REAL(munmap, int (*)(void*, size_t));
    return real_munmap(addr, length);
}

int poll(pollfd* fds, nfds_t n, int timeoutMs) {
    if (anyOurs(fds, n)) {
        const timespec t{timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
        return pollMixed(fds, n, timeoutMs < 0 ? nullptr : &t, nullptr);
    }
    REAL(poll, int (*)(pollfd*, nfds_t, int));
    return real_poll(fds, n, timeoutMs);
}
int __poll_chk(pollfd* fds, nfds_t n, int timeoutMs, size_t) {
    return poll(fds, n, timeoutMs);
}
int ppoll(pollfd* fds, nfds_t n, const timespec* timeout, const sigset_t* mask) {
    if (anyOurs(fds, n))
        return pollMixed(fds, n, timeout, mask);
    REAL(ppoll, int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*));
    return real_ppoll(fds, n, timeout, mask);
}
int select(int nfds, fd_set* r, fd_set* w, fd_set* e, timeval* tv) {
    if (selectHasOurs(nfds, r, w, e)) {
        timespec t{};
        if (tv)
            t = {tv->tv_sec, tv->tv_usec * 1000L};
        return selectMixed(nfds, r, w, e, tv ? &t : nullptr, nullptr);
    }
    REAL(select, int (*)(int, fd_set*, fd_set*, fd_set*, timeval*));
    return real_select(nfds, r, w, e, tv);
}
int pselect(int nfds, fd_set* r, fd_set* w, fd_set* e, const timespec* t, const sigset_t* m) {
    if (selectHasOurs(nfds, r, w, e))
        return selectMixed(nfds, r, w, e, t, m);
    REAL(pselect, int (*)(int, fd_set*, fd_set*, fd_set*, const timespec*, const sigset_t*));
    return real_pselect(nfds, r, w, e, t, m);
}

int fstat(int fd, struct stat* st) {
    if (gBus && gBus->isOurs(fd)) {
        gBus->statOf(fd, st);
        return 0;
    }
    REAL(fstat, int (*)(int, struct stat*));
    return real_fstat(fd, st);
}
int fstat64(int fd, struct stat64* st) {
    return fstat(fd, reinterpret_cast<struct stat*>(st));
}
// glibc's older entry points, which a sanitizer runtime preloaded before
// this library calls for a program's fstat (ThreadSanitizer's does).
int __fxstat(int ver, int fd, struct stat* st) {
    if (gBus && gBus->isOurs(fd)) {
        gBus->statOf(fd, st);
        return 0;
    }
    REAL(__fxstat, int (*)(int, int, struct stat*));
    return real___fxstat(ver, fd, st);
}
int __fxstat64(int ver, int fd, struct stat64* st) {
    return __fxstat(ver, fd, reinterpret_cast<struct stat*>(st));
}
int stat(const char* path, struct stat* st) {
    REAL(stat, int (*)(const char*, struct stat*));
    std::string s;
    const char* mapped = mapPath(path, s);
    const int r = real_stat(mapped ? mapped : path, st);
    if (r == 0 && mapped)
        patchStat(path, st);
    return r;
}
int stat64(const char* path, struct stat64* st) {
    return stat(path, reinterpret_cast<struct stat*>(st));
}
int lstat(const char* path, struct stat* st) {
    REAL(lstat, int (*)(const char*, struct stat*));
    std::string s;
    const char* mapped = mapPath(path, s);
    const int r = real_lstat(mapped ? mapped : path, st);
    if (r == 0 && mapped)
        patchStat(path, st);
    return r;
}
int lstat64(const char* path, struct stat64* st) {
    return lstat(path, reinterpret_cast<struct stat*>(st));
}
int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
    if (!*path && (flags & AT_EMPTY_PATH))
        return fstat(dirfd, st);
    REAL(fstatat, int (*)(int, const char*, struct stat*, int));
    std::string s;
    const char* mapped = mapPath(path, s);
    const int r = real_fstatat(dirfd, mapped ? mapped : path, st, flags);
    if (r == 0 && mapped)
        patchStat(path, st);
    return r;
}
int fstatat64(int dirfd, const char* path, struct stat64* st, int flags) {
    return fstatat(dirfd, path, reinterpret_cast<struct stat*>(st), flags);
}
int statx(int dirfd, const char* path, int flags, unsigned mask, struct statx* out) {
    REAL(statx, int (*)(int, const char*, int, unsigned, struct statx*));
    std::string s;
    const char* mapped = mapPath(path, s);
    const int r = real_statx(dirfd, mapped ? mapped : path, flags, mask, out);
    const int node = r == 0 && mapped ? nodeFor(path) : -1;
    if (node >= 0 && S_ISREG(out->stx_mode)) {
        out->stx_mode = static_cast<uint16_t>(S_IFCHR | (out->stx_mode & 07777));
        out->stx_rdev_major = 81;
        out->stx_rdev_minor = static_cast<uint32_t>(node);
    }
    return r;
}
int access(const char* path, int mode) {
    REAL(access, int (*)(const char*, int));
    std::string s;
    const char* mapped = mapPath(path, s);
    return real_access(mapped ? mapped : path, mode);
}
int faccessat(int dirfd, const char* path, int mode, int flags) {
    REAL(faccessat, int (*)(int, const char*, int, int));
    std::string s;
    const char* mapped = mapPath(path, s);
    return real_faccessat(dirfd, mapped ? mapped : path, mode, flags);
}
ssize_t readlink(const char* path, char* buf, size_t size) {
    REAL(readlink, ssize_t(*)(const char*, char*, size_t));
    std::string s;
    const char* mapped = mapPath(path, s);
    return real_readlink(mapped ? mapped : path, buf, size);
}
char* realpath(const char* path, char* resolved) {
    REAL(realpath, char* (*)(const char*, char*));
    std::string s;
    const char* mapped = mapPath(path, s);
    char* r = real_realpath(mapped ? mapped : path, resolved);
    if (r && mapped)
        unmapResult(r);
    return r;
}
int inotify_add_watch(int fd, const char* path, uint32_t mask) {
    REAL(inotify_add_watch, int (*)(int, const char*, uint32_t));
    std::string s;
    const char* mapped = mapPath(path, s, true);
    return real_inotify_add_watch(fd, mapped ? mapped : path, mask);
}

DIR* opendir(const char* path) {
    REAL(opendir, DIR * (*)(const char*));
    std::string s;
    const char* mapped = mapPath(path, s, true);
    DIR* d = real_opendir(mapped ? mapped : path);
    if (d && mapped && (std::strcmp(path, "/dev") == 0 || std::strcmp(path, "/dev/") == 0)) {
        std::lock_guard<std::mutex> lock(gDirsMu);
        devDirs().insert(d);
    }
    return d;
}
int closedir(DIR* d) {
    {
        std::lock_guard<std::mutex> lock(gDirsMu);
        devDirs().erase(d);
    }
    REAL(closedir, int (*)(DIR*));
    return real_closedir(d);
}
dirent* readdir(DIR* d) {
    REAL(readdir, dirent * (*)(DIR*));
    dirent* e = real_readdir(d);
    if (e && e->d_type == DT_REG && startsWith(e->d_name, "video")) {
        std::lock_guard<std::mutex> lock(gDirsMu);
        if (devDirs().count(d))
            e->d_type = DT_CHR;
    }
    return e;
}
dirent64* readdir64(DIR* d) {
    return reinterpret_cast<dirent64*>(readdir(d));
}
int scandir(const char* path, dirent*** list, int (*filter)(const dirent*),
            int (*compare)(const dirent**, const dirent**)) {
    REAL(scandir, int (*)(const char*, dirent***, int (*)(const dirent*),
                          int (*)(const dirent**, const dirent**)));
    std::string s;
    const char* mapped = mapPath(path, s, true);
    return real_scandir(mapped ? mapped : path, list, filter, compare);
}
int scandir64(const char* path, dirent64*** list, int (*filter)(const dirent64*),
              int (*compare)(const dirent64**, const dirent64**)) {
    REAL(scandir64, int (*)(const char*, dirent64***, int (*)(const dirent64*),
                            int (*)(const dirent64**, const dirent64**)));
    std::string s;
    const char* mapped = mapPath(path, s, true);
    return real_scandir64(mapped ? mapped : path, list, filter, compare);
}

int glob(const char* pattern, int flags, int (*onError)(const char*, int), glob_t* out) {
    REAL(glob, int (*)(const char*, int, int (*)(const char*, int), glob_t*));
    std::string s;
    const char* mapped = mapPath(pattern, s);
    // glibc's glob opens directories internally, past this library: give it
    // the emulated tree and hand back the paths the program asked about.
    const size_t first = (flags & GLOB_APPEND) ? out->gl_pathc : 0;
    const int r = real_glob(mapped ? mapped : pattern, flags, onError, out);
    if (mapped)
        for (size_t i = first; i < out->gl_pathc; ++i) unmapResult(out->gl_pathv[out->gl_offs + i]);
    return r;
}
int glob64(const char* pattern, int flags, int (*onError)(const char*, int), glob64_t* out) {
    return glob(pattern, flags, onError, reinterpret_cast<glob_t*>(out));
}

long syscall(long number, ...) {
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (long& x : a) x = va_arg(ap, long);
    va_end(ap);
    if (gBus) {
        const int fd = static_cast<int>(a[0]);
        switch (number) {
            case SYS_ioctl:
                if (gBus->isOurs(fd))
                    return gBus->ioctl(fd, static_cast<unsigned long>(a[1]),
                                       reinterpret_cast<void*>(a[2]));
                break;
            case SYS_close:
                if (gBus->isOurs(fd))
                    return gBus->close(fd);
                break;
            case SYS_mmap:
                if (gBus->isOurs(static_cast<int>(a[4]))) {
                    void* p = gBus->mmap(reinterpret_cast<void*>(a[0]), static_cast<size_t>(a[1]),
                                         static_cast<int>(a[2]), static_cast<int>(a[3]),
                                         static_cast<int>(a[4]), static_cast<off_t>(a[5]));
                    return reinterpret_cast<long>(p);
                }
                break;
            case SYS_munmap: {
                int r;
                if (gBus->munmap(reinterpret_cast<void*>(a[0]), static_cast<size_t>(a[1]), &r))
                    return r;
                break;
            }
            case SYS_openat:
                if (reinterpret_cast<const char*>(a[1])[0] == '/') {
                    const int r =
                        openNode(reinterpret_cast<const char*>(a[1]), static_cast<int>(a[2]));
                    if (r != -2)
                        return r;
                }
                break;
            case SYS_open: {
                const int r = openNode(reinterpret_cast<const char*>(a[0]), static_cast<int>(a[1]));
                if (r != -2)
                    return r;
                break;
            }
            default:
                break;
        }
    }
    REAL(syscall, long (*)(long, ...));
    return real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

}  // extern "C"
