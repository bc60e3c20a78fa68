#include "child.h"

#include <fcntl.h>
#include <glob.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "temp_dir.h"

namespace testsupport {
namespace {
// What a child wrote to a file it was given as its standard output or error:
// read from the start, whatever the shared offset is.
std::string readAll(int fd) {
    std::string text;
    if (fd < 0)
        return text;
    char buf[4096];
    off_t at = 0;
    ssize_t n;
    while ((n = pread(fd, buf, sizeof buf, at)) > 0) {
        text.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return text;
}

// A new empty file under tempRoot(), unlinked at once and kept by its
// descriptor alone (close-on-exec; a child gets it through dup2), so that a
// test killed mid-way (a time-out, Ctrl-C) leaves no file behind.
int tempFile() {
    std::string path = tempRoot() + "/glyphcam-test-XXXXXX";
    const int fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd >= 0)
        unlink(path.c_str());
    return fd;
}

ChildResult waitPid(int pid, int timeoutMs) {
    ChildResult r;
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        const int w = waitpid(pid, &status, WNOHANG);
        if (w == pid)
            break;
        if (std::chrono::steady_clock::now() > end) {
            // Before it is killed: where it hung, for the report (not
            // when the caller ends it without waiting).
            if (timeoutMs > 0)
                r.stacks = threadStacks(pid);
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return r;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(status)) {
        r.exited = true;
        r.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.signal = WTERMSIG(status);
    }
    return r;
}
}  // namespace

ChildResult runInChild(const std::function<void()>& fn, int timeoutMs) {
    const int out = tempFile(), err = tempFile();
    fflush(nullptr);
    const int pid = fork();
    if (pid == 0) {
        dup2(out, 1);
        dup2(err, 2);
        fn();
        fflush(nullptr);
        _exit(0);
    }
    ChildResult r = waitPid(pid, timeoutMs);
    r.out = readAll(out);
    r.err = readAll(err) + r.stacks;
    close(out);
    close(err);
    return r;
}

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env)
    : outFd_(tempFile()), errFd_(tempFile()) {
    // Everything the child needs is made here, before it exists: the test
    // process has threads (a capture worker, a PipeWire loop, the
    // sanitizer's own), and a forked copy of it that allocates or takes a
    // libc lock before exec can wait forever on a lock one of them held.
    // posix_spawn does only the descriptor moves and the exec in the child.
    std::vector<std::string> merged;
    for (char** e = environ; *e; ++e) {
        const std::string kv(*e);
        const std::string key = kv.substr(0, kv.find('=') + 1);
        bool replaced = false;
        for (const auto& over : env) replaced = replaced || over.compare(0, key.size(), key) == 0;
        if (!replaced)
            merged.push_back(kv);
    }
    merged.insert(merged.end(), env.begin(), env.end());
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& kv : merged) envp.push_back(const_cast<char*>(kv.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t moves;
    posix_spawn_file_actions_init(&moves);
    posix_spawn_file_actions_addopen(&moves, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&moves, outFd_, 1);
    posix_spawn_file_actions_adddup2(&moves, errFd_, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &moves, nullptr, args.data(), envp.data()) == 0)
        pid_ = pid;
    else {
        // Said as a shell says a program it could not run.
        done_ = true;
        result_.exited = true;
        result_.status = 127;
    }
    posix_spawn_file_actions_destroy(&moves);
}

Process::~Process() {
    if (!done_)
        wait(0);
    if (outFd_ >= 0)
        close(outFd_);
    if (errFd_ >= 0)
        close(errFd_);
}

bool Process::waitForOutput(const std::string& text, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (out().find(text) != std::string::npos)
            return true;
        if (done_)
            return false;
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            done_ = true;
            if (WIFEXITED(status)) {
                result_.exited = true;
                result_.status = WEXITSTATUS(status);
            }
            return out().find(text) != std::string::npos;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

ChildResult Process::wait(int timeoutMs) {
    if (!done_) {
        result_ = waitPid(pid_, timeoutMs);
        done_ = true;
    }
    ChildResult r = result_;
    r.out = out();
    r.err = err() + r.stacks;
    return r;
}

std::string Process::out() const {
    return readAll(outFd_);
}
std::string Process::err() const {
    return readAll(errFd_);
}

std::string shell(const std::string& command) {
    std::string result;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return result;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) result.append(buf, n);
    pclose(p);
    return result;
}

std::string threadStacks(int pid) {
    const std::string p = std::to_string(pid);
    const std::string state = shell("cut -d' ' -f3 /proc/" + p + "/stat 2>/dev/null");
    if (state.empty() || state[0] == 'Z') {
        // Ended (a zombie until waited for): how is its parent's to tell.
        return "process " + p + " has ended\n";
    }
    std::string s = shell("for t in /proc/" + p +
                          "/task/*; do echo \"thread $(cat $t/comm): $(cat $t/wchan) "
                          "syscall $(cut -d' ' -f1 $t/syscall)\"; done 2>/dev/null");
    s += shell("timeout 60 gdb -p " + p +
               " -batch -nx -ex 'thread apply all bt 30' 2>&1 | grep -E '^(Thread|#)'");
    return "threads of " + p + ":\n" + s;
}

std::string besideTests(const std::string& name) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return name;
    self[n] = '\0';
    std::string dir(self);
    return dir.substr(0, dir.rfind('/') + 1) + name;
}

bool machineHasCameraNodes() {
    glob_t g;
    const bool any = glob("/dev/video*", 0, nullptr, &g) == 0 && g.gl_pathc > 0;
    globfree(&g);
    return any;
}

void pause(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace testsupport
