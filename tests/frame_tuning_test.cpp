// The frame tuning: which settings it makes, and that a setting the user
// made always wins.
#include "platform/desktop/frame_tuning.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "glyphcam/runner/ofAppRunner.h"
#include "support/child.h"

using testsupport::besideTests;
using testsupport::Process;

namespace {

std::map<std::string, std::string> gEnv;  // the environment planFrameTuning sees

const char* lookup(const char* name) {
    const auto it = gEnv.find(name);
    return it == gEnv.end() ? nullptr : it->second.c_str();
}

TEST(FrameTuning, EachSettingStepsAsideForTheUsersOwn) {
    struct Case {
        std::map<std::string, std::string> env;
        bool trim, mmap, lp;
    } cases[] = {
        {{}, true, true, true},
        {{{"LP_NUM_THREADS", "4"}}, true, true, false},
        {{{"LP_NUM_THREADS", ""}}, true, true, false},  // set, even if empty
        {{{"GLIBC_TUNABLES", "glibc.malloc.trim_threshold=0"}}, false, true, true},
        {{{"GLIBC_TUNABLES", "glibc.malloc.mmap_threshold=4096"}}, true, false, true},
        {{{"GLIBC_TUNABLES",
           "glibc.malloc.check=0:glibc.malloc.mmap_threshold=1:"
           "glibc.malloc.trim_threshold=1"}},
         false,
         false,
         true},
        // Other tunables, and names that only start the same, are not ours.
        {{{"GLIBC_TUNABLES", "glibc.malloc.arena_max=2:glibc.malloc.trim_threshold_x=1"}},
         true,
         true,
         true},
        {{{"GLIBC_TUNABLES", "glibc.malloc.trim_threshold"}}, true, true, true},
        {{{"MALLOC_TRIM_THRESHOLD_", "0"}}, false, true, true},
        {{{"MALLOC_MMAP_THRESHOLD_", "65536"}}, true, false, true},
    };
    for (const Case& c : cases) {
        gEnv = c.env;
        const platform::FrameTuningPlan plan = platform::planFrameTuning(lookup);
        const std::string where = c.env.empty() ? "(empty)" : c.env.begin()->second;
        EXPECT_EQ(plan.trimThreshold, c.trim) << where;
        EXPECT_EQ(plan.mmapThreshold, c.mmap) << where;
        EXPECT_EQ(plan.lpNumThreads, c.lp) << where;
    }
}

TEST(FrameTuning, OnUnlessTheProgramSaysNo) {
    EXPECT_TRUE(ofGetFrameTuning());
    ofSetFrameTuning(false);
    EXPECT_FALSE(ofGetFrameTuning());
    ofSetFrameTuning(true);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kOwnAllocator = true;  // mallopt and mallinfo2 mean nothing then
#else
constexpr bool kOwnAllocator = false;
#endif

// What the tuning did in a fresh process with this environment added.
std::string probe(const std::vector<std::string>& env, const std::string& arg = "") {
    std::vector<std::string> argv{besideTests("tuning_probe")};
    if (!arg.empty())
        argv.push_back(arg);
    Process p(argv, env);
    const auto r = p.wait();
    EXPECT_TRUE(r.exited && r.status == 0) << r.err;
    return r.out;
}

TEST(FrameTuning, InAProcess) {
    // unsetenv in this process would not reach the probe's start; the probe
    // gets a clean LP_NUM_THREADS from its own environment list.
    if (getenv("LP_NUM_THREADS") || getenv("GLIBC_TUNABLES"))
        GTEST_SKIP() << "the test's own environment already tunes the process";
    struct Case {
        std::vector<std::string> env;
        std::string arg;
        std::string want;        // what the probe prints
        std::string wantShared;  // the same, when a sanitizer owns malloc
    } cases[] = {
        // Tuned: the block comes from the heap and stays there.
        {{}, "", "mapped=0 kept=1 lp=0\n", "lp=0\n"},
        // Turned off: glibc's defaults, and no LP_NUM_THREADS.
        {{}, "off", "mapped=1 kept=0 lp=unset\n", "lp=unset\n"},
        // The user's own settings win.
        {{"LP_NUM_THREADS=3"}, "", "mapped=0 kept=1 lp=3\n", "lp=3\n"},
        {{"GLIBC_TUNABLES=glibc.malloc.mmap_threshold=131072"},
         "",
         "mapped=1 kept=0 lp=0\n",
         "lp=0\n"},
    };
    for (const Case& c : cases) {
        const std::string out = probe(c.env, c.arg);
        if (kOwnAllocator)
            EXPECT_EQ(out.substr(out.find("lp=")), c.wantShared) << c.arg;
        else
            EXPECT_EQ(out, c.want) << (c.env.empty() ? c.arg : c.env[0]);
    }
}

}  // namespace
