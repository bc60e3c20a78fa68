#include "platform/dialog_events.h"

namespace platform {
namespace {
std::vector<UpdateCall> gCalls;  // every begin/end since the last clear
}

void beginUpdate(WindowRef window) {
    gCalls.push_back({true, window});
}
void endUpdate(WindowRef window) {
    gCalls.push_back({false, window});
}
const std::vector<UpdateCall>& updateCalls() {
    return gCalls;
}
void clearUpdateCalls() {
    gCalls.clear();
}

}  // namespace platform
