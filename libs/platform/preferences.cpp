/*
 * Stores settings as base64 values under percent-encoded keys in one key file in the user's
 * configuration folder. A value set is held in memory until appSynchronize merges it into the
 * file; until then copyAppValue answers from memory first and from the file otherwise. The merge
 * reads, changes and replaces the file under a lock on its folder, so that two processes keep each
 * other's keys. The pending map has no lock of its own, so calls must not overlap between threads.
 */
#include "platform/preferences.h"

#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>

namespace platform::prefs {
namespace {

constexpr const char* kGroup = "settings";

// appSynchronize empties this on failure as well as on success, so after a failed write reads show
// the file's values again.
std::map<std::string, Bytes> gPending;  // set but not yet synchronised

struct KeyFileDeleter {
    void operator()(GKeyFile* k) const { g_key_file_free(k); }
};
using KeyFilePtr = std::unique_ptr<GKeyFile, KeyFileDeleter>;

std::string directory() {
    const char* xdg = getenv("XDG_CONFIG_HOME");
    std::string base;
    // A relative XDG_CONFIG_HOME is ignored: "/tmp/x" gives /tmp/x/glyphcam, while "x" falls back
    // to .config under HOME.
    if (xdg && *xdg == '/') {
        base = xdg;
    } else {
        const char* home = getenv("HOME");
        base = std::string(home ? home : ".") + "/.config";
    }
    return base + "/glyphcam";
}

// Keeps an unreadable file's bytes under a new name beside it.
void setAside(const std::string& file, const char* why) {
    std::string aside;
    // The name carries the time in seconds; a second file set aside within the same second gets
    // "-1" after it, the next "-2".
    for (int i = 0; i < 1000; ++i) {
        aside =
            file + ".corrupt-" + std::to_string(time(nullptr)) + (i ? "-" + std::to_string(i) : "");
        if (!g_file_test(aside.c_str(), G_FILE_TEST_EXISTS))
            break;
    }
    if (g_rename(file.c_str(), aside.c_str()) == 0)
        fprintf(stderr,
                "glyphcam: preferences file %s could not be read (%s); kept as %s, starting with "
                "no stored settings\n",
                file.c_str(), why, aside.c_str());
    else
        fprintf(stderr,
                "glyphcam: preferences file %s could not be read (%s) nor set aside (rename: %s); "
                "ignoring it\n",
                file.c_str(), why, strerror(errno));
}

// The key file on disk; empty when there is none, when it cannot be read
// (then *unreadable is set) or when it does not parse (then it has been set aside).
KeyFilePtr load(const std::string& file, bool* unreadable = nullptr) {
    KeyFilePtr kf(g_key_file_new());
    gchar* contents = nullptr;
    gsize size = 0;
    GError* err = nullptr;
    // Reading and parsing apart: a file that cannot be read is left where it
    // is; only one that reads but does not parse is set aside.
    if (!g_file_get_contents(file.c_str(), &contents, &size, &err)) {
        // A missing file is the normal first run: no message, and *unreadable stays as it was, so
        // the caller may create it.
        if (!g_error_matches(err, G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
            fprintf(stderr,
                    "glyphcam: preferences file %s could not be read; ignoring it\nread: %s\n",
                    file.c_str(), err->message);
            if (unreadable)
                *unreadable = true;
        }
        g_error_free(err);
        return kf;
    }
    // Comments are kept because appSynchronize writes this same object back; without the flag a
    // user's notes in the file would vanish at the next save.
    if (!g_key_file_load_from_data(kf.get(), contents, size, G_KEY_FILE_KEEP_COMMENTS, &err)) {
        setAside(file, err->message);
        g_error_free(err);
        // A failed parse can leave the groups read so far, so start again from an empty one.
        kf.reset(g_key_file_new());
    }
    g_free(contents);
    return kf;
}

// The bytes stored under an already encoded key, or nothing.
std::optional<Bytes> storedValue(GKeyFile* kf, const char* encodedKey) {
    gchar* text = g_key_file_get_value(kf, kGroup, encodedKey, nullptr);
    if (!text)
        return std::nullopt;
    gsize n = 0;
    // Empty text decodes to zero bytes, so a stored empty value comes back as empty Bytes and not
    // as nothing.
    guchar* raw = g_base64_decode(text, &n);
    g_free(text);
    Bytes value(raw, raw + n);
    g_free(raw);
    return value;
}

// Holds the advisory lock on the preferences folder for its lifetime, so
// that read-merge-write is never interleaved with another glyphcam's.
class FolderLock {
  public:
    // Waits until any other holder lets go. The folder is locked rather than the file because
    // saving puts a new file in the old one's place, and a lock on the old one would no longer
    // keep anyone out.
    explicit FolderLock(const std::string& dir)
        : fd_(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_ >= 0)
            flock(fd_, LOCK_EX);
    }
    ~FolderLock() {
        if (fd_ >= 0)
            close(fd_);  // releases the lock
    }
    // A copy would close the same descriptor twice and drop the lock early.
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

  private:
    int fd_;
};

// Leaves out '%', which starts an escape, and '=', brackets and spaces, which mean something in a
// key file.
bool plainKeyByte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

}  // namespace

std::string path() {
    return directory() + "/preferences.ini";
}

// Works byte by byte, so "a b" becomes "a%20b" and a two-byte "é" becomes "%C3%A9".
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

// Gives nothing for a raw byte encodeKey would have escaped, or for lowercase hex digits.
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
            // Both digits must be there: in "a%2" the '%' is at 1 and 1 + 2 reaches the size, 3.
            if (i + 2 >= encoded.size())
                return std::nullopt;
            const int hi = nibble(encoded[i + 1]), lo = nibble(encoded[i + 2]);
            if (hi < 0 || lo < 0)
                return std::nullopt;
            // For "%2F", hi is 2 and lo 15, giving 47, which is '/'.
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

// Adds to *values without clearing it, and leaves it untouched when the data does not parse.
// Entries whose key does not decode are skipped.
bool parsePreferences(const char* data, size_t size, std::map<std::string, Bytes>* values) {
    KeyFilePtr kf(g_key_file_new());
    if (!g_key_file_load_from_data(kf.get(), data, size, G_KEY_FILE_NONE, nullptr))
        return false;
    gsize n = 0;
    gchar** keys = g_key_file_get_keys(kf.get(), kGroup, &n, nullptr);
    // keys is null when the settings group is absent; that still counts as a successful parse with
    // no values.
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
    // Read afresh at each call that finds nothing pending, so another process's saved changes are
    // seen.
    KeyFilePtr kf = load(path());
    return storedValue(kf.get(), encodeKey(key).c_str());
}

void setAppValue(const std::string& key, const Bytes& value) {
    gPending[key] = value;
}

OSErr appSynchronize() {
    if (gPending.empty())
        return noErr;
    const std::string dir = directory(), file = path();
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
        fprintf(stderr, "glyphcam: cannot create %s\nmkdir: %s\n", dir.c_str(), strerror(errno));
        gPending.clear();
        return ioErr;
    }
    // Taken after the folder is made, since it opens it, and before the load; it is held until
    // return, so the write is covered too.
    FolderLock lock(dir);
    bool unreadable = false;
    KeyFilePtr kf = load(file, &unreadable);
    if (unreadable) {
        // Writing now would replace values we could not read.
        gPending.clear();
        return ioErr;
    }
    // Only pending keys are replaced; the others go back as they were loaded.
    for (const auto& [key, value] : gPending) {
        gchar* b64 = g_base64_encode(value.data(), value.size());
        g_key_file_set_value(kf.get(), kGroup, encodeKey(key).c_str(), b64);
        g_free(b64);
    }
    gsize size = 0;
    gchar* data = g_key_file_to_data(kf.get(), &size, nullptr);
    GError* err = nullptr;
    // The consistent flag swaps in a complete new file, so copyAppValue, which takes no lock,
    // never reads a half-written one.
    const gboolean ok =
        g_file_set_contents_full(file.c_str(), data, static_cast<gssize>(size),
                                 static_cast<GFileSetContentsFlags>(G_FILE_SET_CONTENTS_CONSISTENT |
                                                                    G_FILE_SET_CONTENTS_DURABLE),
                                 0600, &err);
    g_free(data);
    if (!ok) {
        fprintf(stderr, "glyphcam: cannot write preferences file %s\nwrite: %s\n", file.c_str(),
                err->message);
        g_error_free(err);
        gPending.clear();
        return ioErr;
    }
    gPending.clear();
    return noErr;
}

}  // namespace platform::prefs
