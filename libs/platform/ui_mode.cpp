#include "platform/ui_mode.h"

namespace platform {
namespace {
UiMode gMode = UiMode::Normal;  // last mode requested
int gCalls = 0;                 // number of requests
}  // namespace

void setSystemUiMode(UiMode mode) {
    gMode = mode;
    ++gCalls;
}
UiMode systemUiMode() {
    return gMode;
}
int systemUiModeCalls() {
    return gCalls;
}

}  // namespace platform
