#pragma once
// The lines the program reports, as the user would read them: a reporting
// sink for the tests, safe to call from the capture threads.
#include <mutex>
#include <string>
#include <vector>

namespace pwtest {

inline std::mutex gSaidMutex;
inline std::vector<std::string> gSaid;

inline void collectSaid(const std::string& line) {
    std::lock_guard<std::mutex> lock(gSaidMutex);
    gSaid.push_back(line);
}
inline std::vector<std::string> said() {
    std::lock_guard<std::mutex> lock(gSaidMutex);
    return gSaid;
}

// Which step of a stall's report `line` is: 0 the stream restarted, 1 the
// "keeps trying" line, 2 "is sending pictures again"; -1 none. How far a
// stall's report goes depends on how long the silence lasts against the
// stall limit, and so, where a test causes the silence, on the machine's
// speed.
inline int stallStep(const std::string& line) {
    const char* const steps[] = {"; restarting its stream",
                                 " keeps trying in the background (unplug and replug it if "
                                 "this lasts)",
                                 " is sending pictures again"};
    int step = -1;
    for (int i = 0; i < 3; ++i)
        if (line.find(steps[i]) != std::string::npos)
            step = i;
    if (step == 0 && line.find(" sent no picture for ") == std::string::npos)
        step = -1;
    return step;
}

// What is wrong with `lines` as the report of at most one stall; empty when
// nothing is. Any step of it, each once and in order, is the honest report
// of one stall; any other line, or one said twice, is not.
inline std::string notOneIncident(const std::vector<std::string>& lines) {
    int reached = -1;
    std::string wrong;
    for (const std::string& line : lines) {
        const int step = stallStep(line);
        if (step <= reached || (step == 2 && reached != 1))
            wrong +=
                (step < 0 ? "not a line of a stall: " : "out of order or again: ") + line + "\n";
        else
            reached = step;
    }
    return wrong;
}

// `lines` without those of stalls: for a test about something else, on a
// machine slow enough that a camera just opened takes longer than the stall
// limit to send its first picture.
inline std::vector<std::string> withoutStalls(const std::vector<std::string>& lines) {
    std::vector<std::string> kept;
    for (const std::string& line : lines)
        if (stallStep(line) < 0)
            kept.push_back(line);
    return kept;
}

}  // namespace pwtest
