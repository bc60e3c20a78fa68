#pragma once
// Temporary folders for tests, made under $TMPDIR (the test command gives
// each run a folder of its own there and removes it at the end) or /tmp, and
// removed with all they hold when the test is done, even when it fails an
// assertion. Header-only, so that test programs that do not link the test
// support library (the emulated camera's) can use it too.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace testsupport {

// The folder temporary files go in: $TMPDIR when set, else /tmp.
inline std::string tempRoot() {
    const char* dir = getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

class TempDir {
  public:
    // Makes <root>/glyphcam-<what>-XXXXXX; an empty path when it cannot.
    explicit TempDir(const std::string& what, const std::string& root = tempRoot()) {
        std::string tmpl = root + "/glyphcam-" + what + "-XXXXXX";
        if (mkdtemp(tmpl.data()))
            path_ = tmpl;
    }
    ~TempDir() {
        // Errors are ignored: a folder a test made unreadable and left so
        // must not turn a failed assertion into a crash.
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

}  // namespace testsupport
