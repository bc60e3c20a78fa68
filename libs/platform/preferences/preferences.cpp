#include "platform/preferences/preferences.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <optional>

#include "platform/desktop/program_name.h"
#include "platform/desktop/report.h"
#include "platform/seams.h"

namespace platform::prefs {
namespace {

constexpr const char* kGroup = "settings";
constexpr const char* kFileName = "preferences.ini";
// Far above any real preferences file; a bigger one is not ours.
constexpr size_t kMaxFileBytes = 16u << 20;
// How long to wait for another process that holds the folder lock. A save
// holds it for milliseconds; anything longer is a stuck program.
constexpr auto kLockWait = std::chrono::milliseconds(500);
// A temporary file this old belongs to no running writer.
constexpr time_t kStaleTempSeconds = 60;
// Temporary files are the file's name, this infix and six random characters.
constexpr const char* kTempInfix = ".tmp-";
constexpr size_t kQuoteLimit = 80;       // bytes of file content in a message
constexpr size_t kPathQuoteLimit = 512;  // bytes of a path in a message

std::map<std::string, Bytes> gPending;  // set but not yet synchronised
std::atomic<bool> gNoHomeSaid{false};   // the no-home line was printed

void hook(const char* point) {
    if (auto h = seams.prefsPoint.load())
        h(point);
}

struct KeyFileDeleter {
    void operator()(GKeyFile* k) const { g_key_file_free(k); }
};
using KeyFilePtr = std::unique_ptr<GKeyFile, KeyFileDeleter>;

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

std::string shown(const std::string& path) {
    return quoteForReport(path, kPathQuoteLimit);
}

// Bytes from a file, made safe to print: control bytes, C1 controls and
// bytes that are not UTF-8 escaped, cut at `limit` bytes.
std::string quoteContent(const std::string& text, size_t limit = kQuoteLimit) {
    return quoteForReport(text, limit);
}

// The text GLib puts before and after a line that is neither a group, a
// key nor a comment when it quotes it whole in a parse error, learnt once
// from a probe so that it holds for any GLib version and language.
struct LineErrorFrame {
    std::string before, after;
};
const LineErrorFrame& lineErrorFrame() {
    static const LineErrorFrame frame = [] {
        LineErrorFrame f;
        const char probe[] = "\x01";
        KeyFilePtr kf(g_key_file_new());
        GError* err = nullptr;
        if (!g_key_file_load_from_data(kf.get(), probe, 1, G_KEY_FILE_NONE, &err)) {
            const std::string m = err->message;
            g_error_free(err);
            const size_t at = m.find('\x01');
            if (at != std::string::npos && m.find('\x01', at + 1) == std::string::npos) {
                f.before = m.substr(0, at);
                f.after = m.substr(at + 1);
            }
        }
        return f;
    }();
    return frame;
}

// GLib's parse error as one line safe to print. Its text quotes file
// content (a whole line, a key); that part is cut at 80 bytes and escaped.
// Where the content cannot be told from GLib's own words, the whole text is
// cut at 80 bytes.
std::string describeParseError(const std::string& message) {
    const LineErrorFrame& f = lineErrorFrame();
    const size_t frame = f.before.size() + f.after.size();
    if (frame > 0 && message.size() >= frame &&
        message.compare(0, f.before.size(), f.before) == 0 &&
        message.compare(message.size() - f.after.size(), f.after.size(), f.after) == 0) {
        const std::string line = message.substr(f.before.size(), message.size() - frame);
        return quoteContent(f.before, f.before.size()) + quoteContent(line) +
               quoteContent(f.after, f.after.size());
    }
    return quoteContent(message);
}

bool isDirectory(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A home to keep settings under: an absolute path to an existing folder.
bool usableHome(const char* home) {
    return home && home[0] == '/' && isDirectory(home);
}

std::string passwordDatabaseHome() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    while (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == ERANGE &&
           buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    return found && found->pw_dir ? found->pw_dir : "";
}

// The store's folder; empty when the user has no usable home. Read anew on
// every call, as the environment may change between calls.
std::string directory() {
    const char* xdg = getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg == '/')
        return std::string(xdg) + "/" + programName();
    std::string home;
    if (usableHome(getenv("HOME"))) {
        home = getenv("HOME");
    } else {
        // Never the current folder: a relative or missing home says nothing
        // about where settings belong.
        home = passwordDatabaseHome();
        if (!usableHome(home.c_str()))
            return "";
    }
    return home + "/.config/" + programName();
}

void sayNoHome() {
    if (gNoHomeSaid.exchange(true))
        return;
    report(
        "no home folder (HOME is not set to an existing folder and the password database gives "
        "none): camera settings are neither read nor stored; set HOME or XDG_CONFIG_HOME to keep "
        "them");
}

const char* fileKind(mode_t mode) {
    if (S_ISFIFO(mode))
        return "a named pipe";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISDIR(mode))
        return "a folder";
    return "a special file";
}

timespec monotonicNow() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

bool before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The moment kLockWait from now.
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

// Holds the advisory lock on a preferences folder for its lifetime, so that
// no read, set-aside or read-merge-write interleaves with another
// program's. Waits for another holder until `deadline`.
class FolderLock {
  public:
    FolderLock(const std::string& dir, const char* notDone, const timespec& deadline)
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
    bool held() const { return held_; }

  private:
    Fd fd_;  // closing it releases the lock
    bool held_ = false;
};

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

// Replaces `target` atomically by a file holding `data`: a temporary file
// beside it, flushed, renamed over it, then the folder flushed. On failure
// the old file is untouched and *why says which call failed.
bool replaceFile(const std::string& target, const std::string& data, mode_t mode,
                 std::string* why) {
    std::string tmp = target + kTempInfix + "XXXXXX";
    Fd fd(mkostemp(tmp.data(), O_CLOEXEC));
    if (fd.get() < 0) {
        *why = std::string("create: ") + strerror(errno);
        return false;
    }
    auto fail = [&](const char* call) {
        *why = std::string(call) + ": " + strerror(errno);
        unlink(tmp.c_str());
        return false;
    };
    for (size_t done = 0; done < data.size();) {
        const ssize_t n = write(fd.get(), data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail("write");
        done += static_cast<size_t>(n);
    }
    if (fchmod(fd.get(), mode) != 0)
        return fail("chmod");
    if (fsync(fd.get()) != 0)
        return fail("fsync");
    if (close(fd.release()) != 0)
        return fail("close");
    hook("written");
    if (rename(tmp.c_str(), target.c_str()) != 0)
        return fail("rename");
    gchar* folder = g_path_get_dirname(target.c_str());
    Fd dirFd(open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    g_free(folder);
    if (dirFd.get() >= 0)
        fsync(dirFd.get());
    return true;
}

bool randomTail(const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!g_ascii_isalnum(s[i]))
            return false;
    return s[n] == '\0';
}

// Removes temporary files of the store in `folder` that a killed writer
// left: "<name>.tmp-XXXXXX", and "<name>.XXXXXX" as earlier versions named
// them when they hold a key file's start (so that a user's own
// "<name>.backup" is never touched). Only regular files of ours untouched
// for a minute; the caller holds the lock, so no writer of ours is midway.
void removeStaleTemps(const std::string& folder, const std::string& name) {
    DIR* d = opendir(folder.c_str());
    if (!d)
        return;
    const time_t now = time(nullptr);
    while (const dirent* e = readdir(d)) {
        const char* n = e->d_name;
        if (strncmp(n, name.c_str(), name.size()) != 0 || n[name.size()] != '.')
            continue;
        const char* rest = n + name.size();
        const bool ours = strncmp(rest, kTempInfix, strlen(kTempInfix)) == 0 &&
                          randomTail(rest + strlen(kTempInfix), 6);
        const bool older = !ours && randomTail(rest + 1, 6);
        if (!ours && !older)
            continue;
        Fd fd(openat(dirfd(d), n, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != geteuid() || now - st.st_mtime < kStaleTempSeconds)
            continue;
        if (older && st.st_size > 0) {
            char head[10] = {};
            if (pread(fd.get(), head, sizeof head, 0) != static_cast<ssize_t>(sizeof head) ||
                memcmp(head, "[settings]", sizeof head) != 0)
                continue;
        }
        unlinkat(dirfd(d), n, 0);
    }
    closedir(d);
}

// What load found.
struct Loaded {
    KeyFilePtr kf{g_key_file_new()};  // the values; empty unless the file parsed
    bool unreadable = false;          // there is a file that must not be written over
    std::string target;               // the file a save replaces (a link's target)
    mode_t mode = 0600;               // permissions for that file
    // What a parse that failed had read, freed once the lock is let go.
    // Taking apart a large one takes long (a fifth of a second for 4 MiB
    // under ThreadSanitizer), and a writer waiting for the lock waits at most
    // half a second.
    KeyFilePtr discarded;
};

// Renames the file that `fd` reads, found at `target`, aside under a name no
// other file has. false with *why when it cannot.
bool setAside(int fd, const std::string& target, std::string* aside, std::string* why) {
    struct stat mine, now;
    if (fstat(fd, &mine) != 0 || stat(target.c_str(), &now) != 0 || mine.st_dev != now.st_dev ||
        mine.st_ino != now.st_ino) {
        *why = "it was replaced while being read";
        return false;
    }
    hook("aside");
    const std::string base = target + ".corrupt-" + std::to_string(time(nullptr));
    for (int i = 0; i < 1000; ++i) {
        *aside = base + (i ? "-" + std::to_string(i) : "");
        if (renameat2(AT_FDCWD, target.c_str(), AT_FDCWD, aside->c_str(), RENAME_NOREPLACE) == 0)
            return true;
        if (errno == EEXIST)
            continue;
        if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
            *why = std::string("rename: ") + strerror(errno);
            return false;
        }
        // A file system without the no-replace rename: a new name that
        // fails when taken, then the old name dropped.
        if (link(target.c_str(), aside->c_str()) != 0) {
            if (errno == EEXIST)
                continue;
            *why = std::string("link: ") + strerror(errno);
            return false;
        }
        if (unlink(target.c_str()) != 0) {
            *why = std::string("unlink: ") + strerror(errno);
            unlink(aside->c_str());
            return false;
        }
        return true;
    }
    *why = "every name for it is taken";
    return false;
}

// Reads and parses the file; the caller holds the folder lock.
Loaded load(const std::string& file) {
    Loaded out;
    out.target = file;
    struct stat lst;
    if (lstat(file.c_str(), &lst) != 0) {
        if (errno != ENOENT) {
            report(
                "preferences file %s could not be read (lstat: %s); check its folder's permissions",
                shown(file).c_str(), strerror(errno));
            out.unreadable = true;
        }
        return out;
    }
    const bool viaLink = S_ISLNK(lst.st_mode);
    if (viaLink) {
        char* real = realpath(file.c_str(), nullptr);
        if (!real) {
            const int err = errno;
            char to[PATH_MAX] = {};
            if (readlink(file.c_str(), to, sizeof to - 1) < 0)
                to[0] = '\0';
            if (err == ENOENT)
                report(
                    "preferences file %s is a link to %s, which does not exist; camera settings "
                    "are not read or stored until the link is mended or removed",
                    shown(file).c_str(), shown(to).c_str());
            else
                report(
                    "preferences file %s is a link that cannot be followed (%s); camera settings "
                    "are not read or stored until the link is mended or removed",
                    shown(file).c_str(), strerror(err));
            out.unreadable = true;
            return out;
        }
        out.target = real;
        free(real);
    }

    // Without blocking: a named pipe would wait for a writer forever.
    Fd fd(open(out.target.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno != ENOENT) {
            report("preferences file %s could not be read (open: %s); check its permissions",
                   shown(file).c_str(), strerror(errno));
            out.unreadable = true;
        }
        return out;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
        report("preferences file %s could not be read (fstat: %s); check the disk",
               shown(file).c_str(), strerror(errno));
        out.unreadable = true;
        return out;
    }
    if (!S_ISREG(st.st_mode)) {
        report(
            "preferences file %s could not be read: it is %s, not a regular file; camera "
            "settings are not read or stored until it is removed",
            shown(file).c_str(), fileKind(st.st_mode));
        out.unreadable = true;
        return out;
    }
    out.mode = st.st_mode & 0777;
    auto tooLarge = [&] {
        report(
            "preferences file %s could not be read: it is larger than %zu MiB, far more than "
            "settings take; camera settings are not read or stored until it is moved away",
            shown(file).c_str(), kMaxFileBytes >> 20);
        out.unreadable = true;
        return std::move(out);
    };
    if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes)
        return tooLarge();
    // The size may change after fstat; never read more than the limit.
    std::string data;
    data.reserve(static_cast<size_t>(st.st_size) + 1);
    char chunk[65536];
    while (data.size() <= kMaxFileBytes) {
        const ssize_t n = read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            report("preferences file %s could not be read (read: %s); check the disk",
                   shown(file).c_str(), strerror(errno));
            out.unreadable = true;
            return out;
        }
        if (n == 0)
            break;
        data.append(chunk, static_cast<size_t>(n));
    }
    if (data.size() > kMaxFileBytes)
        return tooLarge();

    GError* err = nullptr;
    const bool parsed = g_key_file_load_from_data(out.kf.get(), data.data(), data.size(),
                                                  G_KEY_FILE_KEEP_COMMENTS, &err);
    hook("parsed");
    if (parsed)
        return out;
    const std::string why = describeParseError(err->message);
    g_error_free(err);
    out.discarded = std::move(out.kf);
    out.kf.reset(g_key_file_new());
    std::string aside, whyNot;
    if (!setAside(fd.get(), out.target, &aside, &whyNot)) {
        report(
            "preferences file %s could not be read (%s) nor set aside (%s); camera settings are "
            "not read or stored until it is mended or moved away",
            shown(file).c_str(), why.c_str(), whyNot.c_str());
        out.unreadable = true;
        return out;
    }
    report(
        "preferences file %s could not be read (%s); kept as %s, starting with no stored settings",
        shown(file).c_str(), why.c_str(), shown(aside).c_str());
    // Behind a link, put an empty store where the file was, so the link
    // keeps pointing at a file and the next save goes through it.
    if (viaLink) {
        std::string whyNotWritten;
        if (!replaceFile(out.target, "", out.mode, &whyNotWritten))
            report(
                "cannot write preferences file %s (%s); its link now points at nothing, so check "
                "the permissions of the folder it is in",
                shown(out.target).c_str(), whyNotWritten.c_str());
    }
    return out;
}

// The bytes stored under an already encoded key, or nothing.
std::optional<Bytes> storedValue(GKeyFile* kf, const char* encodedKey) {
    gchar* text = g_key_file_get_value(kf, kGroup, encodedKey, nullptr);
    if (!text)
        return std::nullopt;
    gsize n = 0;
    guchar* raw = g_base64_decode(text, &n);
    g_free(text);
    Bytes value(raw, raw + n);
    g_free(raw);
    return value;
}

// Takes the lock that guards the preferences file in `dir` and reads the
// file under it; false when the lock cannot be had (and that is said).
bool lockAndLoad(const std::string& dir, const char* notDone, std::optional<FolderLock>* lock,
                 Loaded* loaded) {
    const std::string file = dir + "/" + kFileName;
    const timespec deadline = lockDeadline();
    for (int attempt = 1;; ++attempt) {
        const std::string folder = lockFolder(dir, file);
        lock->emplace(folder, notDone, deadline);
        if (!(*lock)->held())
            return false;
        *loaded = load(file);
        // A link pointed elsewhere between the look and the lock: the lock
        // to hold is the new folder's.
        gchar* written = g_path_get_dirname(loaded->target.c_str());
        const bool same = folder == written;
        g_free(written);
        if (same)
            return true;
        if (attempt == 3) {
            report(
                "preferences file %s is a link that keeps pointing elsewhere; camera settings "
                "were not %s, try again",
                shown(file).c_str(), notDone);
            lock->reset();
            return false;
        }
    }
}

bool plainKeyByte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

}  // namespace

std::string path() {
    const std::string dir = directory();
    return dir.empty() ? "" : dir + "/" + kFileName;
}

std::string encodeKey(const std::string& key) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : key) {
        if (plainKeyByte(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::optional<std::string> decodeKey(const std::string& encoded) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < encoded.size(); ++i) {
        const unsigned char c = encoded[i];
        if (c == '%') {
            if (i + 2 >= encoded.size())
                return std::nullopt;
            const int hi = nibble(encoded[i + 1]), lo = nibble(encoded[i + 2]);
            if (hi < 0 || lo < 0)
                return std::nullopt;
            out += static_cast<char>(hi << 4 | lo);
            i += 2;
        } else if (plainKeyByte(c)) {
            out += static_cast<char>(c);
        } else {
            return std::nullopt;
        }
    }
    return out;
}

bool parsePreferences(const char* data, size_t size, std::map<std::string, Bytes>* values,
                      std::string* why) {
    KeyFilePtr kf(g_key_file_new());
    GError* err = nullptr;
    if (!g_key_file_load_from_data(kf.get(), data, size, G_KEY_FILE_NONE, &err)) {
        if (why)
            *why = describeParseError(err->message);
        g_error_free(err);
        return false;
    }
    gsize n = 0;
    gchar** keys = g_key_file_get_keys(kf.get(), kGroup, &n, nullptr);
    for (gsize i = 0; keys && i < n; ++i) {
        const std::optional<std::string> key = decodeKey(keys[i]);
        std::optional<Bytes> value = storedValue(kf.get(), keys[i]);
        if (key && value)
            (*values)[*key] = std::move(*value);
    }
    g_strfreev(keys);
    return true;
}

std::optional<Bytes> copyAppValue(const std::string& key) {
    if (auto p = gPending.find(key); p != gPending.end())
        return p->second;
    const std::string dir = directory();
    if (dir.empty()) {
        sayNoHome();
        return std::nullopt;
    }
    if (!isDirectory(dir))
        return std::nullopt;  // nothing stored yet
    // Declared first, so that the lock is let go before what was read is freed.
    Loaded loaded;
    std::optional<FolderLock> lock;
    if (!lockAndLoad(dir, "read", &lock, &loaded))
        return std::nullopt;
    return storedValue(loaded.kf.get(), encodeKey(key).c_str());
}

void setAppValue(const std::string& key, const Bytes& value) {
    gPending[key] = value;
}

OSErr appSynchronize() {
    if (gPending.empty())
        return noErr;
    // Nothing stays recorded, whatever happens below.
    const std::map<std::string, Bytes> pending = std::move(gPending);
    gPending.clear();
    const std::string dir = directory();
    if (dir.empty()) {
        sayNoHome();
        return ioErr;
    }
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
        report(
            "cannot create the preferences folder %s (mkdir: %s); camera settings were not stored; "
            "check the permissions of the folder above it",
            shown(dir).c_str(), strerror(errno));
        return ioErr;
    }
    // Declared first, so that the lock is let go before what was read is freed.
    Loaded loaded;
    std::optional<FolderLock> lock;
    if (!lockAndLoad(dir, "stored", &lock, &loaded))
        return ioErr;
    const std::string file = dir + "/" + kFileName;
    if (loaded.unreadable)
        return ioErr;  // writing now would replace what we could not read
    {
        gchar* folder = g_path_get_dirname(loaded.target.c_str());
        gchar* name = g_path_get_basename(loaded.target.c_str());
        removeStaleTemps(folder, name);
        if (loaded.target != file)
            removeStaleTemps(dir, kFileName);
        g_free(folder);
        g_free(name);
    }
    for (const auto& [key, value] : pending) {
        gchar* b64 = g_base64_encode(value.data(), value.size());
        g_key_file_set_value(loaded.kf.get(), kGroup, encodeKey(key).c_str(), b64);
        g_free(b64);
    }
    gsize size = 0;
    gchar* data = g_key_file_to_data(loaded.kf.get(), &size, nullptr);
    std::string why;
    const bool ok = replaceFile(loaded.target, std::string(data, size), loaded.mode, &why);
    g_free(data);
    if (!ok) {
        report(
            "cannot write preferences file %s (%s); camera settings were not stored; check the "
            "free space and the permissions of its folder",
            shown(loaded.target).c_str(), why.c_str());
        return ioErr;
    }
    return noErr;
}

}  // namespace platform::prefs
