// The preferences store under hostile conditions: odd files, links, folder
// modes, a missing home and other processes racing it. Every case is a row
// of one table. Each store call runs in a process of its own, with a
// watchdog (a real-time timer whose signal ends it: kWatchdogMs), so a call
// that blocks shows as killed. Races are two or three real processes that stop
// at named points in the store and go on when told through a pipe, so every
// interleaving is the same on every run. Writers in tight loops start
// together and save for seconds, each save under the watchdog.
#include <fcntl.h>
#include <glib.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/desktop/report.h"
#include "platform/preferences/preferences.h"
#include "support/child.h"
#include "support/temp_dir.h"
#include "testing/seams.h"

using namespace platform;

namespace {

// A user id that no password database entry has: a user without a home.
constexpr uid_t kHomelessUid = 4012345;

// How long a store call may take before it counts as blocked. A blocked
// call never ends, so a wide margin hides nothing, and a busy machine needs
// one: with two other programs on both cores GLib's parse of a 4 MiB file
// took over a second, and more under the sanitizers (0.9 to 1.35 s under
// ThreadSanitizer on a quiet machine).
#if defined(__SANITIZE_THREAD__)
constexpr long kWatchdogMs = 30000;
#elif defined(__SANITIZE_ADDRESS__)
constexpr long kWatchdogMs = 20000;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr long kWatchdogMs = 30000;
#elif __has_feature(address_sanitizer)
constexpr long kWatchdogMs = 20000;
#else
constexpr long kWatchdogMs = 10000;
#endif
#else
constexpr long kWatchdogMs = 10000;
#endif

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void spit(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

// A file's bytes, never waiting on a pipe or reading a device.
std::string contentsIfRegular(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? slurp(path) : "";
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> listing(const std::string& dir) {
    std::vector<std::string> names;
    std::istringstream in(testsupport::shell("ls -A '" + dir + "' 2>/dev/null"));
    for (std::string n; std::getline(in, n);) names.push_back(n);
    return names;
}

// ---- The child's side: one store call, told where to stop ----------------

int gEvents = -1;               // pipe to the parent: one line per event
int gResume = -1;               // pipe from the parent: a byte means go on
const char* gStopAt = nullptr;  // the store's point to stop at, if any

void say(const std::string& line) {
    const std::string l = line + "\n";
    if (write(gEvents, l.data(), l.size()) < 0)
        _exit(3);
}

void armWatchdog(itimerval t) {
    setitimer(ITIMER_REAL, &t, nullptr);
}

bool gQuiet = false;  // a writer in a loop: no word per wait for the lock

void childHook(const char* point) {
    if (strcmp(point, "lock-busy") == 0) {
        if (!gQuiet)
            say("busy");
        return;
    }
    if (!gStopAt || strcmp(point, gStopAt) != 0)
        return;
    gStopAt = nullptr;  // once
    // The time spent stopped is the test's, not the store's.
    itimerval left{}, off{};
    setitimer(ITIMER_REAL, &off, &left);
    say(std::string("stopped ") + point);
    char c;
    while (read(gResume, &c, 1) < 0 && errno == EINTR) {
    }
    armWatchdog(left);
}

std::string toText(const prefs::Bytes& b) {
    return std::string(b.begin(), b.end());
}

// What one process does.
struct Call {
    enum What {
        kSave,
        kRead,
        kReadThenSave,
        kSaveLoop,  // once told to go, saves again and again for `loopMs`
    } what = kSave;
    std::string key, value;        // stored (saves) or looked up (reads)
    const char* stopAt = nullptr;  // a point of the store to stop at
    long loopMs = 0;
};

// The key of a looping writer's save number n (from 0); the value is the
// key again.
std::string loopKey(const Call& call, int n) {
    return call.key + "-" + std::to_string(n);
}

// A writer in a tight loop: once the parent says go, one value after
// another under keys of its own for call.loopMs, each save under the
// watchdog. Says which saves failed, how many it made and the first error,
// if any.
void saveLoop(const Call& call, itimerval limit) {
    gQuiet = true;
    say("ready");
    char c;
    while (read(gResume, &c, 1) < 0 && errno == EINTR) {
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(call.loopMs);
    int firstError = noErr, n = 0;
    do {
        const std::string key = loopKey(call, n);
        prefs::setAppValue(key, prefs::Bytes(key.begin(), key.end()));
        armWatchdog(limit);
        const OSErr r = prefs::appSynchronize();
        armWatchdog({});
        if (r != noErr) {
            if (firstError == noErr)
                firstError = r;
            say("failed " + std::to_string(n));
        }
        ++n;
    } while (std::chrono::steady_clock::now() < end);
    say("saves " + std::to_string(n));
    say("saved " + std::to_string(firstError));
}

// ---- The parent's side ----------------------------------------------------

// One process running one store call.
class Actor {
  public:
    // `prepare` runs in the child before the call (dropping privileges,
    // changing the environment).
    explicit Actor(const Call& call, const std::function<void()>& prepare = {}) : call(call) {
        int ev[2], go[2];
        if (pipe2(ev, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0)
            abort();
        errPath_ = testsupport::tempRoot() + "/glyphcam-faults-err-XXXXXX";
        const int err = mkstemp(errPath_.data());
        fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            close(ev[0]);
            close(go[1]);
            gEvents = ev[1];
            gResume = go[0];
            gStopAt = call.stopAt;
            dup2(err, STDERR_FILENO);
            if (prepare)
                prepare();
            prefs::setHookForTesting(childHook);
            itimerval limit{};
            limit.it_value.tv_sec = kWatchdogMs / 1000;
            limit.it_value.tv_usec = kWatchdogMs % 1000 * 1000;
            if (call.what == Call::kSaveLoop) {
                saveLoop(call, limit);
                _exit(0);
            }
            armWatchdog(limit);
            if (call.what != Call::kSave) {
                const auto v = prefs::copyAppValue(call.key);
                say("read " + (v ? toText(*v) : std::string("<none>")));
            }
            if (call.what != Call::kRead) {
                prefs::setAppValue(call.key, prefs::Bytes(call.value.begin(), call.value.end()));
                say("saved " + std::to_string(prefs::appSynchronize()));
            }
            _exit(0);
        }
        close(err);
        close(ev[1]);
        close(go[0]);
        events_ = ev[0];
        resume_ = go[1];
    }
    ~Actor() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(events_);
        close(resume_);
        unlink(errPath_.c_str());
    }
    Actor(const Actor&) = delete;
    Actor& operator=(const Actor&) = delete;

    // Reads events until one starts with one of `prefixes`; false when the
    // process ends (or says nothing for ten seconds) first.
    bool waitFor(std::initializer_list<const char*> prefixes) {
        while (true) {
            std::string line;
            if (!nextLine(&line))
                return false;
            for (const char* p : prefixes)
                if (line.rfind(p, 0) == 0)
                    return true;
        }
    }
    // Until the process is stopped at its point; false when it ended first.
    bool waitStopped() { return waitFor({"stopped"}); }
    // Until the process has finished its call or waits for the folder lock.
    void waitDoneOrBlocked() { waitFor({"busy", "saved", "read"}); }
    // Until the process is ready to start its loop.
    bool waitReady() { return waitFor({"ready"}); }
    void resume() {
        if (write(resume_, "g", 1) != 1)
            ADD_FAILURE() << "cannot resume a stopped process";
    }
    void kill9() {
        kill(pid_, SIGKILL);
        finish();
    }

    // Waits for the end and sums up.
    void finish() {
        if (reaped_)
            return;
        std::string line;
        while (nextLine(&line)) {
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        reaped_ = true;
        exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        std::istringstream err(slurp(errPath_));
        for (std::string m; std::getline(err, m);) messages.push_back(m);
    }

    const Call call;
    bool exited = false;
    int signal = 0;
    std::optional<int> saved;           // what appSynchronize returned (a loop: the first error)
    int saves = 0;                      // how many saves a loop made
    std::vector<int> failedSaves;       // which of them failed
    std::optional<std::string> got;     // what copyAppValue gave, or "<none>"
    std::vector<std::string> messages;  // lines of standard error
    std::vector<std::string> events;

  private:
    bool nextLine(std::string* line) {
        while (true) {
            const size_t nl = buffered_.find('\n');
            if (nl != std::string::npos) {
                *line = buffered_.substr(0, nl);
                buffered_.erase(0, nl + 1);
                record(*line);
                return true;
            }
            pollfd p{events_, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0)
                return false;
            char buf[65536];
            const ssize_t n = read(events_, buf, sizeof buf);
            if (n <= 0)
                return false;
            buffered_.append(buf, static_cast<size_t>(n));
        }
    }
    void record(const std::string& line) {
        events.push_back(line);
        if (line.rfind("saved ", 0) == 0)
            saved = std::stoi(line.substr(6));
        else if (line.rfind("saves ", 0) == 0)
            saves = std::stoi(line.substr(6));
        else if (line.rfind("failed ", 0) == 0)
            failedSaves.push_back(std::stoi(line.substr(7)));
        else if (line.rfind("read ", 0) == 0)
            got = line.substr(5);
    }

    int pid_ = -1;
    int events_ = -1, resume_ = -1;
    std::string errPath_;
    std::string buffered_;
    bool reaped_ = false;
};

void becomeUser(uid_t uid) {
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)
        _exit(4);
    prctl(PR_SET_DUMPABLE, 1);
}

// ---- The table ------------------------------------------------------------

enum class Content {
    kNone,       // no file
    kGood,       // a key file holding Old = "old value"
    kCorrupt,    // `size` bytes of good lines, then one bad line
    kLongLine,   // one line of `size` bytes opening with terminal escapes
    kNamedPipe,  // a FIFO
};
enum class Link {
    kNone,       // preferences.ini is the file itself
    kElsewhere,  // a link to the file kept in another folder
    kDevZero,    // a link to /dev/zero
    kDangling,   // a link to a file that does not exist
    kLoop,       // a link to itself
    kTwoLinks,   // kElsewhere, and a second program's preferences.ini links to the same file
};
enum class Race {
    kSaveThenRead,         // one save, then one read, each a process of its own
    kReaderStopsAtParse,   // a reader has parsed the file when a writer saves
    kSharedAsideName,      // a reader about to set aside; another reader and a writer run
    kReplacedWhileParsed,  // another program puts a good file in place while a reader parses
    kTwoWriters,           // a writer has read the file when another writer saves
    kWriterKilled,         // a writer killed with its temporary file written, then a save
    kEarlierLitter,        // earlier versions' temporary files lie about, then a save
    kLockHeldElsewhere,    // another program holds the folder lock throughout
    kNoHome,               // neither HOME nor a home in the password database
    kTightWriters,         // eight writers save in tight loops for three seconds, all at once
    kLinkRepointed,        // the link is pointed at a file in another folder while a writer waits
};
enum class After {
    kSaved,      // the file holds the saved values (and any it held before)
    kUnchanged,  // the file (or its absence) is exactly as before
    kEverySave,  // the file holds every value a save said it stored (and any it held before)
};

struct Row {
    const char* name;
    Content content;
    size_t size;  // bytes, for kCorrupt and kLongLine
    Link link;
    mode_t folderMode;
    Race race;
    int saved;           // what every saver returns
    After file;          // what the file holds afterwards
    bool asideOriginal;  // one file set aside holding the original bytes (else none)
    const char* said;    // a line of standard error contains this
};

// Rows print as their names.
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

constexpr size_t kMiB = 1 << 20;

// clang-format off
const Row kRows[] = {
    // name                            content            size      link             mode   race                         saved   file               aside  said
    {"ReaderSetsAsideWhileWriterSaves", Content::kCorrupt, 4 * kMiB, Link::kNone,     0700, Race::kReaderStopsAtParse, noErr, After::kSaved,     true,  "kept as"},
    {"TwoReadersAndAWriterOneAsideName", Content::kCorrupt, 4096,     Link::kNone,     0700, Race::kSharedAsideName,    noErr, After::kSaved,     true,  "kept as"},
    {"NamedPipe",                       Content::kNamedPipe, 0,       Link::kNone,     0700, Race::kSaveThenRead,       ioErr, After::kUnchanged, false, "a named pipe"},
    {"LinkToDevZero",                   Content::kNone,    0,        Link::kDevZero,  0700, Race::kSaveThenRead,       ioErr, After::kUnchanged, false, "a character device"},
    {"ReplacedUnderTheReader",          Content::kCorrupt, 4096,     Link::kNone,     0700, Race::kReplacedWhileParsed, noErr, After::kSaved,    false, "replaced while being read"},
    {"FolderWritableNotReadable",       Content::kGood,    0,        Link::kNone,     0300, Race::kTwoWriters,         ioErr, After::kUnchanged, false, "cannot lock"},
    {"LinkToAFileElsewhere",            Content::kGood,    0,        Link::kElsewhere, 0700, Race::kSaveThenRead,      noErr, After::kSaved,     false, nullptr},
    {"LinkToACorruptFileElsewhere",     Content::kCorrupt, 4096,     Link::kElsewhere, 0700, Race::kSaveThenRead,      noErr, After::kSaved,     true,  "kept as"},
    {"DanglingLink",                    Content::kNone,    0,        Link::kDangling, 0700, Race::kSaveThenRead,       ioErr, After::kUnchanged, false, "does not exist"},
    {"LoopingLink",                     Content::kNone,    0,        Link::kLoop,     0700, Race::kSaveThenRead,       ioErr, After::kUnchanged, false, "cannot be followed"},
    {"HugeOneLineFile",                 Content::kLongLine, 50 * kMiB, Link::kNone,   0700, Race::kSaveThenRead,       ioErr, After::kUnchanged, false, "larger than 16 MiB"},
    {"LongLineWithTerminalEscapes",     Content::kLongLine, 4 * kMiB, Link::kNone,    0700, Race::kSaveThenRead,       noErr, After::kSaved,     true,  "\\x1b]0;"},
    {"WriterKilledBeforeRename",        Content::kGood,    0,        Link::kNone,     0700, Race::kWriterKilled,       noErr, After::kSaved,     false, nullptr},
    {"EarlierVersionsLitter",           Content::kGood,    0,        Link::kNone,     0700, Race::kEarlierLitter,      noErr, After::kSaved,     false, nullptr},
    {"LockHeldByAStoppedProgram",       Content::kGood,    0,        Link::kNone,     0700, Race::kLockHeldElsewhere,  ioErr, After::kUnchanged, false, "stays locked"},
    {"NoHomeAtAll",                     Content::kCorrupt, 4096,     Link::kNone,     0700, Race::kNoHome,             ioErr, After::kUnchanged, false, "no home folder"},
    {"TwoLinksToOneFile",               Content::kGood,    0,        Link::kTwoLinks, 0700, Race::kTwoWriters,         noErr, After::kEverySave, false, nullptr},
    {"LinkPointedElsewhereMidSave",     Content::kGood,    0,        Link::kElsewhere, 0700, Race::kLinkRepointed,     noErr, After::kSaved,     false, nullptr},
    {"EightWritersInTightLoops",        Content::kGood,    0,        Link::kNone,     0700, Race::kTightWriters,       noErr, After::kEverySave, false, nullptr},
};
// clang-format on

std::string goodFile() {
    return "[settings]\nOld=b2xkIHZhbHVl\n";  // "old value"
}

std::string contentOf(const Row& row) {
    switch (row.content) {
        case Content::kGood:
            return goodFile();
        case Content::kCorrupt: {
            std::string s = goodFile();
            for (int i = 0; s.size() < row.size; ++i) s += "k" + std::to_string(i) + "=dmFsdWU=\n";
            return s + "this line is not a key file's\n";
        }
        case Content::kLongLine:
            return "\x1b]0;owned\x07\x1b[2J" + std::string(row.size, '~');
        default:
            return "";
    }
}

// How long the writers of kTightWriters save.
constexpr long kTightLoopMs = 3000;

// Whether a folder is on a file system in memory.
bool inMemory(const char* folder) {
    struct statfs fs;
    return statfs(folder, &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

class Faults : public ::testing::TestWithParam<Row> {
  protected:
    void SetUp() override {
        setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
        folder_ = root_ + "/glyphcam";
        mkdir(folder_.c_str(), 0700);
        mkdir((root_ + "/elsewhere").c_str(), 0700);
        link_ = folder_ + "/preferences.ini";
    }
    void TearDown() override {
        chmod(folder_.c_str(), 0700);
        unsetenv("XDG_CONFIG_HOME");
    }

    // Makes the file and its link as the row says; returns where the bytes live.
    std::string make(const Row& row) {
        std::string file = link_;
        switch (row.link) {
            case Link::kNone:
                break;
            case Link::kElsewhere:
                file = root_ + "/elsewhere/glyphcam.ini";
                symlink("../elsewhere/glyphcam.ini", link_.c_str());
                break;
            case Link::kTwoLinks:
                file = root_ + "/elsewhere/glyphcam.ini";
                symlink("../elsewhere/glyphcam.ini", link_.c_str());
                testsupport::shell("mkdir -p '" + secondConfig() + "/glyphcam'");
                symlink("../../elsewhere/glyphcam.ini",
                        (secondConfig() + "/glyphcam/preferences.ini").c_str());
                break;
            case Link::kDevZero:
                symlink("/dev/zero", link_.c_str());
                break;
            case Link::kDangling:
                file = root_ + "/elsewhere/missing.ini";
                symlink(file.c_str(), link_.c_str());
                break;
            case Link::kLoop:
                symlink("preferences.ini", link_.c_str());
                break;
        }
        if (row.content == Content::kNamedPipe)
            mkfifo(file.c_str(), 0600);
        else if (row.content != Content::kNone)
            spit(file, contentOf(row));
        return file;
    }

    // The config folder of a second program, for Link::kTwoLinks.
    std::string secondConfig() const { return root_ + "/second"; }

    // Every file set aside anywhere under the test's folder.
    std::vector<std::string> asides() {
        std::vector<std::string> found;
        for (const std::string& dir :
             {folder_, root_ + "/elsewhere", root_ + "/cwd/.config/glyphcam"})
            for (const std::string& n : listing(dir))
                if (n.find(".corrupt-") != std::string::npos)
                    found.push_back(dir + "/" + n);
        return found;
    }

    // Writers in tight loops run on a file system in memory where there is
    // one: the row is about the order the lock serves them in, and on a disk
    // shared with other work seven saves' fsyncs ahead of a writer can take
    // longer than the store's half second by themselves.
    const testsupport::TempDir tmp_{"faults",
                                    GetParam().race == Race::kTightWriters&& inMemory("/dev/shm")
                                        ? "/dev/shm"
                                        : testsupport::tempRoot()};
    const std::string& root_ = tmp_.path();
    std::string folder_, link_;
};

// The values a file holds, or nothing when it does not parse.
std::optional<std::map<std::string, prefs::Bytes>> valuesIn(const std::string& path) {
    const std::string data = contentsIfRegular(path);
    std::map<std::string, prefs::Bytes> values;
    if (!prefs::parsePreferences(data.data(), data.size(), &values))
        return std::nullopt;
    return values;
}

TEST_P(Faults, NothingLostNothingHungEveryMessageOneSafeLine) {
    const Row& row = GetParam();
    const bool root = geteuid() == 0;
    if ((row.race == Race::kNoHome) && !root)
        GTEST_SKIP() << "a user without a home can only be made by root";

    std::string file = make(row);
    const std::string before = contentsIfRegular(file);
    const bool existedBefore = exists(file);
    std::vector<std::unique_ptr<Actor>> actors;
    std::vector<Actor*> savers, readers;
    auto start = [&](const Call& call, const std::function<void()>& prepare = {}) {
        actors.push_back(std::make_unique<Actor>(call, prepare));
        Actor* a = actors.back().get();
        if (call.what != Call::kRead)
            savers.push_back(a);
        if (call.what == Call::kRead || call.what == Call::kReadThenSave)
            readers.push_back(a);
        return a;
    };
    // As root the folder's mode binds nobody: run as a user it binds.
    std::function<void()> asUser;
    if (row.folderMode != 0700 && root) {
        testsupport::shell("chown -R " + std::to_string(kHomelessUid) + " '" + root_ + "'");
        asUser = [] { becomeUser(kHomelessUid); };
    }
    chmod(folder_.c_str(), row.folderMode);

    switch (row.race) {
        case Race::kSaveThenRead: {
            start({Call::kSave, "New", "new value"})->finish();
            start({Call::kRead, "Old", ""})->finish();
            break;
        }
        case Race::kReaderStopsAtParse: {
            Actor* reader = start({Call::kRead, "Old", "", "parsed"});
            ASSERT_TRUE(reader->waitStopped());
            Actor* writer = start({Call::kSave, "New", "new value"});
            writer->waitDoneOrBlocked();
            reader->resume();
            reader->finish();
            writer->finish();
            break;
        }
        case Race::kSharedAsideName: {
            Actor* first = start({Call::kRead, "Old", "", "aside"});
            ASSERT_TRUE(first->waitStopped());
            start({Call::kRead, "Old", ""})->waitDoneOrBlocked();
            start({Call::kSave, "New", "new value"})->waitDoneOrBlocked();
            first->resume();
            for (auto& a : actors) a->finish();
            break;
        }
        case Race::kReplacedWhileParsed: {
            // A program that does not take the lock (an editor saving).
            Actor* reader = start({Call::kRead, "Old", "", "parsed"});
            ASSERT_TRUE(reader->waitStopped());
            spit(file + ".editor", "[settings]\nOld=ZWRpdGVk\n");  // "edited"
            ASSERT_EQ(rename((file + ".editor").c_str(), file.c_str()), 0);
            reader->resume();
            reader->finish();
            start({Call::kSave, "New", "new value"})->finish();
            const auto values = valuesIn(file);
            ASSERT_TRUE(values && values->count("Old"));
            EXPECT_EQ(toText(values->at("Old")), "edited") << "the editor's file was not kept";
            break;
        }
        case Race::kTwoWriters: {
            std::function<void()> secondProgram = asUser;
            if (row.link == Link::kTwoLinks)
                secondProgram = [config = secondConfig()] {
                    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
                };
            Actor* first = start({Call::kSave, "First", "first value", "parsed"}, asUser);
            const bool stopped = first->waitStopped();
            Actor* second = start({Call::kSave, "Second", "second value"}, secondProgram);
            second->waitDoneOrBlocked();
            if (stopped)
                first->resume();
            first->finish();
            second->finish();
            break;
        }
        case Race::kWriterKilled: {
            Actor* victim = start({Call::kSave, "Lost", "never stored", "written"});
            ASSERT_TRUE(victim->waitStopped()) << "the writer never had its temporary written";
            victim->kill9();
            savers.pop_back();  // it was killed: it reported nothing
            std::vector<std::string> temps;
            for (const std::string& n : listing(folder_))
                if (n != "preferences.ini")
                    temps.push_back(folder_ + "/" + n);
            ASSERT_EQ(temps.size(), 1u) << "the killed writer's temporary file";
            // Two minutes ago, as if the kill had been then; a fresh one stays.
            const utimbuf old{time(nullptr) - 120, time(nullptr) - 120};
            utime(temps[0].c_str(), &old);
            spit(folder_ + "/preferences.ini.tmp-Fresh1", "[settings]\n");
            start({Call::kSave, "New", "new value"})->finish();
            EXPECT_FALSE(exists(temps[0])) << "a stale temporary file was left";
            EXPECT_TRUE(exists(folder_ + "/preferences.ini.tmp-Fresh1"))
                << "a temporary file younger than a minute may be a live writer's";
            break;
        }
        case Race::kEarlierLitter: {
            // As writers killed long ago left them, and a user's own file.
            const utimbuf old{time(nullptr) - 120, time(nullptr) - 120};
            const std::string stale = folder_ + "/preferences.ini.Ab3dE9",
                              empty = folder_ + "/preferences.ini.x9Yz01",
                              fresh = folder_ + "/preferences.ini.Qw3rT5",
                              mine = folder_ + "/preferences.ini.backup";
            spit(stale, "[settings]\nOld=b2xk\n");
            spit(empty, "");
            spit(fresh, "[settings]\n");
            spit(mine, "my notes\n");
            for (const std::string& f : {stale, empty, mine}) utime(f.c_str(), &old);
            start({Call::kSave, "New", "new value"})->finish();
            EXPECT_FALSE(exists(stale));
            EXPECT_FALSE(exists(empty));
            EXPECT_TRUE(exists(fresh));
            EXPECT_EQ(slurp(mine), "my notes\n");
            break;
        }
        case Race::kLockHeldElsewhere: {
            // A program that took the lock and was stopped: this process.
            const int fd = open(folder_.c_str(), O_RDONLY | O_DIRECTORY);
            ASSERT_EQ(flock(fd, LOCK_EX), 0);
            start({Call::kSave, "New", "new value"})->finish();
            start({Call::kRead, "Old", ""})->finish();
            close(fd);
            break;
        }
        case Race::kLinkRepointed: {
            // A writer waits for the lock of the folder its link points into
            // when the link is pointed at a file in another folder, where a
            // second program is saving: the lock it must then hold is that
            // folder's.
            const std::string moved = root_ + "/moved/glyphcam.ini";
            testsupport::shell("mkdir -p '" + root_ + "/moved' '" + secondConfig() + "/glyphcam'");
            spit(moved, goodFile());
            symlink(moved.c_str(), (secondConfig() + "/glyphcam/preferences.ini").c_str());
            Actor* other =
                start({Call::kSave, "Third", "third value", "parsed"},
                      [config = secondConfig()] { setenv("XDG_CONFIG_HOME", config.c_str(), 1); });
            ASSERT_TRUE(other->waitStopped());
            Actor* first = start({Call::kSave, "First", "first value", "parsed"});
            ASSERT_TRUE(first->waitStopped());
            Actor* writer = start({Call::kSave, "New", "new value"});
            writer->waitDoneOrBlocked();
            const std::string next = link_ + ".next";
            ASSERT_EQ(symlink("../moved/glyphcam.ini", next.c_str()), 0);
            ASSERT_EQ(rename(next.c_str(), link_.c_str()), 0);
            first->resume();
            first->finish();
            writer->waitDoneOrBlocked();
            other->resume();
            other->finish();
            writer->finish();
            // The first writer saved before the link moved, into the old file.
            const auto old = valuesIn(file);
            ASSERT_TRUE(old && old->count("First"));
            EXPECT_EQ(toText(old->at("First")), "first value");
            savers.erase(std::find(savers.begin(), savers.end(), first));
            file = moved;
            break;
        }
        case Race::kTightWriters: {
            for (int i = 0; i < 8; ++i) {
                Call loop{Call::kSaveLoop, "w" + std::to_string(i), ""};
                loop.loopMs = kTightLoopMs;
                ASSERT_TRUE(start(loop)->waitReady());
            }
            for (auto& a : actors) a->resume();
            for (auto& a : actors) a->finish();
            break;
        }
        case Race::kNoHome: {
            // The file sits where a current-folder fallback would look.
            const std::string cwd = root_ + "/cwd";
            testsupport::shell("mkdir -p '" + cwd + "/.config' && mv '" + folder_ + "' '" + cwd +
                               "/.config/' && chown -R " + std::to_string(kHomelessUid) + " '" +
                               root_ + "'");
            file = cwd + "/.config/glyphcam/preferences.ini";
            ASSERT_TRUE(slurp(file) == before);
            Actor* a = start({Call::kReadThenSave, "Old", "new value"}, [cwd] {
                unsetenv("XDG_CONFIG_HOME");
                unsetenv("HOME");
                if (chdir(cwd.c_str()) != 0)
                    _exit(5);
                becomeUser(kHomelessUid);
            });
            a->finish();
            EXPECT_TRUE(slurp(file) == before) << "the file under the current folder was touched";
            EXPECT_EQ(std::count_if(a->messages.begin(), a->messages.end(),
                                    [](const std::string& m) {
                                        return m.find("no home") != std::string::npos;
                                    }),
                      1)
                << "said once for a read and a save";
            break;
        }
    }

    // Nothing blocked: every process ended by itself within its second.
    bool saidIt = row.said == nullptr;
    for (auto& a : actors) {
        if (a->signal == SIGKILL && row.race == Race::kWriterKilled)
            continue;
        EXPECT_TRUE(a->exited) << "a store call was ended by signal " << a->signal
                               << (a->signal == SIGALRM ? " (it blocked)" : "");
        for (const std::string& m : a->messages) {
            if (row.said && m.find(row.said) != std::string::npos)
                saidIt = true;
            // One line, short, nothing a terminal would obey, and at most
            // 80 bytes of the file's contents.
            EXPECT_LT(m.size(), 1024u) << m.substr(0, 200);
            EXPECT_EQ(std::count_if(
                          m.begin(), m.end(),
                          [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }),
                      0)
                << m.substr(0, 200);
            EXPECT_LE(std::count(m.begin(), m.end(), '~'), 80) << m.substr(0, 200);
        }
    }
    EXPECT_TRUE(saidIt) << "no line of standard error says \"" << row.said << "\"";

    // What the savers were told, and that no value a save called stored is gone.
    ASSERT_FALSE(savers.empty());
    for (Actor* s : savers) {
        if (s->call.what != Call::kSaveLoop) {
            EXPECT_EQ(s->saved, std::optional<int>(row.saved));
        }
    }
    for (Actor* r : readers) EXPECT_TRUE(r->got.has_value()) << "a read did not finish";
    const auto values = valuesIn(file);
    for (Actor* s : savers) {
        if (s->call.what == Call::kSaveLoop) {
            // How many saves get through in the lock's 500 ms is for the
            // benchmark (bench_prefs_writers tight): on a busy machine some
            // may be told that the lock stayed taken. Every writer gets
            // through, and what a save said it stored is there.
            if (!s->failedSaves.empty()) {
                EXPECT_EQ(s->saved, std::optional<int>(ioErr)) << s->call.key;
            }
            EXPECT_GT(s->saves, static_cast<int>(s->failedSaves.size()))
                << s->call.key << " never got through";
            ASSERT_TRUE(values.has_value())
                << "saves reported success, yet the file does not parse";
            int lost = 0;
            for (int n = 0; n < s->saves; ++n) {
                if (std::count(s->failedSaves.begin(), s->failedSaves.end(), n))
                    continue;
                const auto v = values->find(loopKey(s->call, n));
                lost += v == values->end() || toText(v->second) != loopKey(s->call, n);
            }
            EXPECT_EQ(lost, 0) << "of the " << s->saves - s->failedSaves.size() << " values "
                               << s->call.key << " stored";
            continue;
        }
        if (s->saved != noErr)
            continue;
        ASSERT_TRUE(values.has_value()) << "a save reported success, yet the file does not parse";
        const auto v = values->find(s->call.key);
        EXPECT_TRUE(v != values->end() && toText(v->second) == s->call.value)
            << "the value stored under " << s->call.key << " is gone";
    }
    if (row.race == Race::kSaveThenRead) {
        // A read after the save gives what the file holds.
        std::string want = "<none>";
        if (values && values->count("Old"))
            want = toText(values->at("Old"));
        EXPECT_EQ(readers[0]->got, want);
    }
    switch (row.file) {
        case After::kSaved:
            ASSERT_TRUE(values.has_value());
            EXPECT_EQ(toText(values->count("New") ? values->at("New") : prefs::Bytes{}),
                      "new value")
                << "a value a save called stored is gone";
            if (row.content == Content::kGood) {
                EXPECT_EQ(toText(values->count("Old") ? values->at("Old") : prefs::Bytes{}),
                          "old value");
            }
            break;
        case After::kEverySave:
            ASSERT_TRUE(values.has_value());
            if (row.content == Content::kGood) {
                EXPECT_EQ(toText(values->count("Old") ? values->at("Old") : prefs::Bytes{}),
                          "old value");
            }
            break;
        case After::kUnchanged:
            EXPECT_EQ(exists(file), existedBefore);
            // Not EXPECT_EQ: the contents can be 50 MiB.
            EXPECT_TRUE(contentsIfRegular(file) == before) << "the file was changed";
            break;
    }
    if (row.link != Link::kNone) {
        struct stat st;
        ASSERT_EQ(lstat(link_.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
    }
    if (row.content == Content::kNamedPipe) {
        struct stat st;
        ASSERT_EQ(lstat(file.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
    }

    // What was set aside, byte for byte, and nothing else.
    const std::vector<std::string> aside = asides();
    if (row.asideOriginal) {
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_TRUE(slurp(aside[0]) == before) << "the file set aside is not the original";
        if (row.link == Link::kElsewhere) {
            EXPECT_EQ(aside[0].rfind(root_ + "/elsewhere/", 0), 0u) << aside[0];
        }
    } else {
        EXPECT_TRUE(aside.empty()) << aside.size() << " files set aside, first " << aside[0];
    }
}

INSTANTIATE_TEST_SUITE_P(Store, Faults, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.name);
                         });

TEST(StoreLocation, WithoutHomeThePasswordDatabaseHomeNeverTheCurrentFolder) {
    // In a child: the environment is changed for good there.
    const auto r = testsupport::runInChild([] {
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("HOME");
        const std::string fromDatabase = testsupport::shell(
            "getent passwd " + std::to_string(geteuid()) + " | cut -d: -f6 | tr -d '\\n'");
        struct stat st;
        const bool usable =
            !fromDatabase.empty() && stat(fromDatabase.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        const std::string want = usable ? fromDatabase + "/.config/glyphcam/preferences.ini" : "";
        printf("%d", prefs::path() == want);
        setenv("HOME", "relative/home", 1);
        printf("%d", prefs::path() == want);
        setenv("XDG_CONFIG_HOME", "relative", 1);
        printf("%d", prefs::path() == want);
        setenv("HOME", "/tmp", 1);
        printf("%d", prefs::path() == "/tmp/.config/glyphcam/preferences.ini");
        setenv("XDG_CONFIG_HOME", "/x", 1);
        printf("%d", prefs::path() == "/x/glyphcam/preferences.ini");
    });
    EXPECT_EQ(r.out, "11111");
}

TEST(ParseMessages, QuoteAtMostEightyBytesEscaped) {
    struct Case {
        std::string contents;
        const char* mustShow;  // what the reason quotes of the line, escaped
    };
    const Case cases[] = {
        {"[settings]\n\x1b[31mred" + std::string(200, 'Q') + "\n", "\\x1b[31mred"},
        {"[settings]\nbad\xc2\x9b"
         "2J\n",
         "bad\\xc2\\x9b2J"},                       // a C1 control as UTF-8
        {"[settings]\nhalf \xe2\x80\n", "half "},  // cut UTF-8
        {"\r\n\t" + std::string(100, 'Q'), "\\t"},
        // A bad key: GLib quotes it without marks, so all of its text is cut.
        {"[settings]\n[\x1b" + std::string(200, 'Q') + "=x\n", "\\x1b"},
        {"[settings]\nk[\xe2\x80\x9cQ\xe2\x80\x9d" + std::string(200, 'Q') + "=x\n",
         "k[\xe2\x80\x9cQ"},
    };
    for (const Case& c : cases) {
        std::map<std::string, prefs::Bytes> values;
        std::string why;
        ASSERT_FALSE(prefs::parsePreferences(c.contents.data(), c.contents.size(), &values, &why));
        EXPECT_NE(why.find(c.mustShow), std::string::npos) << why;
        EXPECT_LE(std::count(why.begin(), why.end(), 'Q'), 80) << why;
        for (unsigned char ch : why) EXPECT_TRUE(ch >= 0x20 && ch != 0x7f) << why;
        EXPECT_TRUE(g_utf8_validate(why.data(), static_cast<gssize>(why.size()), nullptr)) << why;
    }
}

}  // namespace
