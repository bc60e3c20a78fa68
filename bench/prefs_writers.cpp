// Preferences store under other writers, each a process of its own.
//
//   bench_prefs_writers tight [WRITERS] [SECONDS]
//     WRITERS processes (8) save in tight loops for SECONDS (3), each
//     overwriting a key of its own: per writer, the saves made, the saves
//     that failed, whether its first save went through and its longest save;
//     then whether each writer's last stored value is in the file.
//   bench_prefs_writers links [VALUES]
//     two processes whose preferences.ini are links to one file each save
//     VALUES (100) keys of their own: how many of the values they were told
//     were stored are not in the file.
//
// Runs in a folder of its own under $TMPDIR or /tmp, removed at the end.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "platform/preferences/preferences.h"

using namespace platform;

namespace {

struct Result {
    int saves = 0;
    int failed = 0;
    bool firstFailed = false;
    double longestMs = 0;
    char last[32] = {};  // the last value a save said it stored
};

double nowMs() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

prefs::Bytes bytes(const std::string& s) {
    return prefs::Bytes(s.begin(), s.end());
}

// Forks one writer per config folder; each waits for the go (the pipe's
// end), runs `work` and sends its Result back.
template <typename Work>
std::vector<Result> runWriters(const std::vector<std::string>& configs, Work work) {
    int go[2], back[2];
    if (pipe(go) != 0 || pipe(back) != 0)
        exit(1);
    std::vector<pid_t> pids;
    for (size_t i = 0; i < configs.size(); ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            close(go[1]);
            setenv("XDG_CONFIG_HOME", configs[i].c_str(), 1);
            char c;
            if (read(go[0], &c, 1) != 0)
                _exit(1);
            Result r = work(i);
            struct {
                int index;
                Result r;
            } msg{static_cast<int>(i), r};
            if (write(back[1], &msg, sizeof msg) != sizeof msg)
                _exit(1);
            _exit(0);
        }
        pids.push_back(pid);
    }
    close(go[0]);
    close(back[1]);
    close(go[1]);  // go
    std::vector<Result> results(configs.size());
    struct {
        int index;
        Result r;
    } msg;
    while (read(back[0], &msg, sizeof msg) == sizeof msg) results[msg.index] = msg.r;
    close(back[0]);
    for (pid_t p : pids) waitpid(p, nullptr, 0);
    return results;
}

std::map<std::string, prefs::Bytes> valuesIn(const std::string& file) {
    std::map<std::string, prefs::Bytes> values;
    FILE* f = fopen(file.c_str(), "rb");
    std::string data;
    char buf[65536];
    size_t n;
    while (f && (n = fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
    if (f)
        fclose(f);
    prefs::parsePreferences(data.data(), data.size(), &values);
    return values;
}

int tight(const std::string& root, int writers, double seconds) {
    const auto results = runWriters(std::vector<std::string>(writers, root), [&](size_t i) {
        Result r;
        const std::string key = "w" + std::to_string(i);
        const double end = nowMs() + seconds * 1000;
        while (nowMs() < end) {
            const std::string value = std::to_string(r.saves);
            prefs::setAppValue(key, bytes(value));
            const double t0 = nowMs();
            const bool ok = prefs::appSynchronize() == noErr;
            const double took = nowMs() - t0;
            if (took > r.longestMs)
                r.longestMs = took;
            if (!ok) {
                r.failed++;
                if (r.saves == 0)
                    r.firstFailed = true;
            } else {
                snprintf(r.last, sizeof r.last, "%s", value.c_str());
            }
            r.saves++;
        }
        return r;
    });
    const auto values = valuesIn(root + "/glyphcam/preferences.ini");
    int lost = 0, firstFailed = 0, failed = 0;
    printf("%d writers, %.1f s of tight saves\n", writers, seconds);
    for (size_t i = 0; i < results.size(); ++i) {
        const Result& r = results[i];
        const auto v = values.find("w" + std::to_string(i));
        const bool kept = !r.last[0] || (v != values.end() && v->second == bytes(r.last));
        lost += !kept;
        firstFailed += r.firstFailed;
        failed += r.failed > 0;
        printf("  writer %zu: %5d saves, %4d failed, first %s, longest %6.1f ms, last value %s\n",
               i, r.saves, r.failed, r.firstFailed ? "failed" : "stored", r.longestMs,
               kept ? "kept" : "LOST");
    }
    printf("writers with a failed save: %d; first save failed: %d; last values lost: %d\n", failed,
           firstFailed, lost);
    return 0;
}

int links(const std::string& root, int count) {
    // Two programs' config folders, both pointing at one file kept elsewhere.
    const std::string shared = root + "/dotfiles";
    mkdir(shared.c_str(), 0700);
    std::vector<std::string> configs;
    for (const char* name : {"/a", "/b"}) {
        const std::string config = root + name;
        mkdir(config.c_str(), 0700);
        mkdir((config + "/glyphcam").c_str(), 0700);
        if (symlink((shared + "/glyphcam.ini").c_str(),
                    (config + "/glyphcam/preferences.ini").c_str()) != 0)
            return 1;
        configs.push_back(config);
    }
    FILE* f = fopen((shared + "/glyphcam.ini").c_str(), "w");
    if (f)
        fclose(f);
    const auto results = runWriters(configs, [&](size_t i) {
        Result r;
        for (int k = 0; k < count; ++k) {
            prefs::setAppValue(std::string(1, 'a' + i) + std::to_string(k), bytes("v"));
            if (prefs::appSynchronize() != noErr)
                r.failed++;
            r.saves++;
        }
        return r;
    });
    const auto values = valuesIn(shared + "/glyphcam.ini");
    int stored = 0, lost = 0;
    for (size_t i = 0; i < results.size(); ++i) {
        stored += results[i].saves - results[i].failed;
        for (int k = 0; k < count; ++k)
            lost += !values.count(std::string(1, 'a' + i) + std::to_string(k));
    }
    printf("two links to one file: %d values reported stored, %d not in the file\n", stored, lost);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "tight";
    const char* tmp = getenv("TMPDIR");
    std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/glyphcam-bench-prefs-XXXXXX";
    if (!mkdtemp(root.data()))
        return 1;
    int status = 2;
    if (mode == "tight")
        status = tight(root, argc > 2 ? atoi(argv[2]) : 8, argc > 3 ? atof(argv[3]) : 3.0);
    else if (mode == "links")
        status = links(root, argc > 2 ? atoi(argv[2]) : 100);
    else
        fprintf(stderr, "usage: %s tight [WRITERS] [SECONDS] | links [VALUES]\n", argv[0]);
    const std::string rm = "rm -rf '" + root + "'";
    if (system(rm.c_str()) != 0)
        return 1;
    return status;
}
