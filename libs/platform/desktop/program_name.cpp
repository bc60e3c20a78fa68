#include "platform/desktop/program_name.h"

#include <errno.h>  // program_invocation_short_name

#include <atomic>
#include <cstdlib>
#include <string>

namespace platform {
namespace {
std::string gStore;                       // the name set, if any
std::atomic<const char*> gName{nullptr};  // gStore's text, or nullptr for the executable's
}  // namespace

void setProgramName(const char* name) {
    gName = nullptr;
    gStore = name ? name : "";
    if (!gStore.empty())
        gName = gStore.c_str();
}

const char* programName() {
    if (const char* name = gName.load())
        return name;
    const char* exe = program_invocation_short_name;
    return exe && *exe ? exe : "program";
}

}  // namespace platform
