#include "platform/preferences/preferences.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <pwd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/desktop/program_name.h"
#include "platform/desktop/report.h"
#include "platform/preferences/folder_lock.h"
#include "platform/preferences/key_codec.h"
#include "platform/preferences/store_support.h"

namespace platform::prefs {
namespace {

constexpr const char* kFileName = "preferences.ini";
// Far above any real preferences file; a bigger one is not ours.
constexpr size_t kMaxFileBytes = 16u << 20;
// A temporary file this old belongs to no running writer.
constexpr time_t kStaleTempSeconds = 60;
// Temporary files are the file's name, this infix and six random characters.
constexpr const char* kTempInfix = ".tmp-";

// Set but not yet synchronised; guarded by gPendingMutex (a camera list
// made on a capture thread reads it while the program may be storing).
std::map<std::string, Bytes> gPending;
std::mutex gPendingMutex;
std::atomic<bool> gNoHomeSaid{false};  // the no-home line was printed

struct KeyFileDeleter {
    void operator()(GKeyFile* k) const { g_key_file_free(k); }
};
using KeyFilePtr = std::unique_ptr<GKeyFile, KeyFileDeleter>;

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

}  // namespace

std::string path() {
    const std::string dir = directory();
    return dir.empty() ? "" : dir + "/" + kFileName;
}

std::optional<Bytes> copyAppValue(const std::string& key) {
    {
        std::lock_guard<std::mutex> guard(gPendingMutex);
        if (auto p = gPending.find(key); p != gPending.end())
            return p->second;
    }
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

std::map<std::string, Bytes> copyAppValues(const std::string& prefix) {
    std::map<std::string, Bytes> found;
    const std::string dir = directory();
    if (!dir.empty() && isDirectory(dir)) {
        // Declared first, so that the lock is let go before what was read is freed.
        Loaded loaded;
        std::optional<FolderLock> lock;
        if (lockAndLoad(dir, "read", &lock, &loaded)) {
            gsize n = 0;
            gchar** keys = g_key_file_get_keys(loaded.kf.get(), kGroup, &n, nullptr);
            for (gsize i = 0; keys && i < n; ++i) {
                const std::optional<std::string> key = decodeKey(keys[i]);
                if (!key || key->compare(0, prefix.size(), prefix) != 0)
                    continue;
                if (std::optional<Bytes> value = storedValue(loaded.kf.get(), keys[i]))
                    found[*key] = std::move(*value);
            }
            g_strfreev(keys);
        }
    }
    std::lock_guard<std::mutex> guard(gPendingMutex);
    for (const auto& [key, value] : gPending)
        if (key.compare(0, prefix.size(), prefix) == 0)
            found[key] = value;
    return found;
}

void setAppValue(const std::string& key, const Bytes& value) {
    std::lock_guard<std::mutex> guard(gPendingMutex);
    gPending[key] = value;
}

OSErr appSynchronize() {
    std::map<std::string, Bytes> pending;
    {
        std::lock_guard<std::mutex> guard(gPendingMutex);
        // Nothing stays recorded, whatever happens below.
        pending.swap(gPending);
    }
    if (pending.empty())
        return noErr;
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
