// The recovery path every capture backend shares, driven through each
// incident by a scripted backend on a clock the test moves: what it is told
// to do, when, and every line the user reads.
#include "platform/capture/recovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <sstream>
#include <string>
#include <vector>

#include "platform/desktop/program_name.h"
#include "testing/seams.h"

using platform::capture::Recovery;

namespace {

std::vector<std::string> gSaid;
void collect(const std::string& line) {
    const std::string prefix = std::string(platform::programName()) + ": camera \"Cam\" ";
    gSaid.push_back(line.compare(0, prefix.size(), prefix) == 0 ? line.substr(prefix.size())
                                                                : line);
}

// A backend that performs each step as its script says: "ok", "gone" (the
// camera went), "stays" (it went, its node stays), or anything else: the
// step was refused for that reason.
struct ScriptedBackend {
    Recovery& rec;
    std::deque<std::string> outcomes;
    int intervalMs = 0;
    std::vector<std::string> did;

    void perform(Recovery::Step step, int64_t now) {
        while (step != Recovery::Step::None) {
            if (step == Recovery::Step::Release) {
                did.push_back(std::to_string(now) + " release");
                return;
            }
            did.push_back(std::to_string(now) +
                          (step == Recovery::Step::Restart ? " restart" : " reopen"));
            const std::string outcome = outcomes.empty() ? "ok" : outcomes.front();
            if (!outcomes.empty())
                outcomes.pop_front();
            if (outcome == "ok") {
                rec.started(now, intervalMs, "/dev/video0");
                return;
            }
            if (outcome == "gone" || outcome == "stays") {
                rec.gone(now, "No such device", outcome == "stays");
                return;
            }
            step = rec.refused(now, outcome);
        }
    }
};

struct Case {
    const char* name;
    std::vector<std::string> outcomes;
    // "T open [INTERVAL]", "T frame", "T error WHY", "T gone", "T gone-stays",
    // "T nodes", "T quiet", or "T run": the clock moved to T in steps of
    // 100 ms, with a tick at each.
    std::vector<std::string> script;
    std::vector<std::string> did;
    std::vector<std::string> said;
};

const std::string kKeepsTrying =
    "; glyphcam keeps trying in the background (unplug and replug it if this lasts)";

const Case kCases[] = {
    {"a stall is met with a restart, then a reopen, and pictures come back quietly",
     {},
     {"0 open", "1900 run", "2000 run", "3900 run", "4000 run", "4050 frame", "9000 run"},
     {"2000 restart", "4000 reopen", "6050 restart", "8050 reopen"},
     {"sent no picture for 2 s; restarting its stream",
      "sent no picture for 2 s; restarting its stream"}},
    {"a camera that stays silent is retried ever less often, said once, and its return said once",
     {},
     {"0 open", "78000 run", "78010 frame", "78020 frame"},
     {"2000 restart", "4000 reopen", "6000 release", "7000 reopen", "9000 release", "11000 reopen",
      "13000 release", "17000 reopen", "19000 release", "27000 reopen", "29000 release",
      "45000 reopen", "47000 release", "77000 reopen"},
     {"sent no picture for 2 s; restarting its stream", "sent no picture for 2 s" + kKeepsTrying,
      "is sending pictures again"}},
    {"a slow camera is given four frame intervals",
     {},
     {"0 open 1000", "3900 run", "4000 run"},
     {"4000 restart"},
     {"sent no picture for 4 s; restarting its stream"}},
    {"a stream error restarts the stream at once",
     {},
     {"0 open", "500 frame", "600 error had a stream error (VIDIOC_DQBUF: Input/output error)",
      "700 frame", "2600 run"},
     {"600 restart"},
     {"had a stream error (VIDIOC_DQBUF: Input/output error); restarting its stream"}},
    {"a restart that fails goes on to a reopen; a reopen that fails says why and backs off",
     {"cannot restart", "is busy", "is busy"},
     {"0 open", "2000 run", "5000 run", "5050 frame"},
     {"2000 restart", "2000 reopen", "2000 release", "3000 reopen", "3000 release", "5000 reopen"},
     {"sent no picture for 2 s; restarting its stream",
      "cannot be restarted: is busy" + kKeepsTrying, "is sending pictures again"}},
    {"a camera that vanishes is looked for only when nodes change",
     {"gone"},
     {"0 open", "2000 run", "90000 run", "90100 nodes", "90150 frame"},
     {"2000 restart", "90100 reopen"},
     {"sent no picture for 2 s; restarting its stream",
      "disconnected (No such device); waiting for it to come back", "reconnected"}},
    {"a camera whose node stays is retried on the back-off from the moment it went, with no event",
     {"stays", "stays"},
     {"0 open", "500 gone-stays", "9000 run", "9050 frame"},
     {"1500 reopen", "3500 reopen", "7500 reopen"},
     {"disconnected (No such device); waiting for it to come back", "reconnected"}},
    {"a camera that comes back but cannot start says why once, and its return once",
     {"is busy", "is busy"},
     {"0 open", "100 gone", "5000 nodes", "8500 run", "8550 frame"},
     {"5000 reopen", "5000 release", "6000 reopen", "6000 release", "8000 reopen"},
     {"disconnected (No such device); waiting for it to come back",
      "is back but is busy" + kKeepsTrying, "reconnected"}},
    {"a camera given up on that then vanishes says nothing more until pictures come back",
     {"ok", "ok", "gone"},
     {"0 open", "6000 run", "6500 nodes", "7000 run", "7000 nodes", "7100 frame"},
     {"2000 restart", "4000 reopen", "6000 release", "6500 reopen", "7000 reopen"},
     {"sent no picture for 2 s; restarting its stream", "sent no picture for 2 s" + kKeepsTrying,
      "is sending pictures again"}},
    {"a change of nodes while pictures flow changes nothing",
     {},
     {"0 open", "500 frame", "600 nodes", "1000 frame", "2900 run"},
     {},
     {}},
    {"a source being closed says nothing",
     {"gone"},
     {"0 open", "0 quiet", "2000 run", "2100 nodes"},
     {"2000 restart", "2100 reopen"},
     {}},
};

TEST(Recovery, EveryIncidentItsStepsAndItsLines) {
    platform::setReportSinkForTesting(collect);
    for (const Case& c : kCases) {
        gSaid.clear();
        std::atomic<bool> quiet{false};
        Recovery rec("Cam", &quiet);
        ScriptedBackend backend{rec, {c.outcomes.begin(), c.outcomes.end()}, 0, {}};
        int64_t now = 0;
        for (const std::string& line : c.script) {
            std::istringstream in(line);
            int64_t at;
            std::string what;
            in >> at >> what;
            if (what == "run") {
                while (now < at) {
                    now += 100;
                    backend.perform(rec.tick(now), now);
                }
                continue;
            }
            ASSERT_GE(at, now) << c.name;
            now = at;
            if (what == "open") {
                in >> backend.intervalMs;
                rec.opened(now, backend.intervalMs);
            } else if (what == "frame") {
                rec.frame(now);
            } else if (what == "error") {
                std::string why;
                std::getline(in >> std::ws, why);
                backend.perform(rec.streamFailed(now, why), now);
            } else if (what == "gone" || what == "gone-stays") {
                rec.gone(now, "No such device", what == "gone-stays");
            } else if (what == "nodes") {
                backend.perform(rec.nodesChanged(now), now);
            } else if (what == "quiet") {
                quiet = true;
            } else {
                FAIL() << "unknown script line " << line;
            }
        }
        EXPECT_EQ(backend.did, c.did) << c.name;
        EXPECT_EQ(gSaid, c.said) << c.name;
        EXPECT_TRUE(backend.outcomes.empty()) << c.name << ": outcomes left unused";
    }
    platform::setReportSinkForTesting(nullptr);
}

// What the back-off and the stall allow, at their edges.
TEST(Recovery, StallAndBackOffFigures) {
    using namespace platform::capture::recovery;
    EXPECT_EQ(stallMs(0), 2000);
    EXPECT_EQ(stallMs(33), 2000);
    EXPECT_EQ(stallMs(1000), 4000);
    const int want[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(backoffMs(i), want[i]) << i;
    EXPECT_EQ(backoffMs(-1), 1000);
    EXPECT_EQ(backoffMs(1000), 30000);
}

}  // namespace
