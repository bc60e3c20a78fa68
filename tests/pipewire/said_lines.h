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

}  // namespace pwtest
