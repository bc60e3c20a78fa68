#include "child.h"

#include <fcntl.h>
#include <glob.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "temp_dir.h"

namespace testsupport {
namespace {
std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A new empty file named <tempRoot>/glyphcam-test-XXXXXX<suffix>: the name
// made is the name used, so the caller's unlink leaves nothing behind.
std::string tempPath(const char* suffix) {
    std::string path = tempRoot() + "/glyphcam-test-XXXXXX" + suffix;
    const int fd = mkstemps(path.data(), static_cast<int>(strlen(suffix)));
    if (fd >= 0)
        close(fd);
    return path;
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
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return r;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(status)) {
        r.exited = true;
        r.status = WEXITSTATUS(status);
    }
    return r;
}
}  // namespace

ChildResult runInChild(const std::function<void()>& fn, int timeoutMs) {
    const std::string out = tempPath(".out"), err = tempPath(".err");
    fflush(nullptr);
    const int pid = fork();
    if (pid == 0) {
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(e, 2);
        fn();
        fflush(nullptr);
        _exit(0);
    }
    ChildResult r = waitPid(pid, timeoutMs);
    r.out = readFile(out);
    r.err = readFile(err);
    unlink(out.c_str());
    unlink(err.c_str());
    return r;
}

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env)
    : outPath_(tempPath(".out")), errPath_(tempPath(".err")) {
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        const int o = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        for (const auto& kv : env) putenv(strdup(kv.c_str()));
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
}

Process::~Process() {
    if (!done_)
        wait(0);
    unlink(outPath_.c_str());
    unlink(errPath_.c_str());
}

bool Process::waitForOutput(const std::string& text, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (out().find(text) != std::string::npos)
            return true;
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
    r.err = err();
    return r;
}

std::string Process::out() const {
    return readFile(outPath_);
}
std::string Process::err() const {
    return readFile(errPath_);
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
