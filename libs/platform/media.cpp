#include "platform/media.h"

namespace platform::media {
namespace {
int gEnters = 0;            // calls of enter()
int gExits = 0;             // calls of exit()
EnterHook gHook = nullptr;  // test replacement for the start, or nullptr
}  // namespace

int32_t enter() {
    ++gEnters;
    return gHook ? gHook() : 0;
}

void exit() {
    ++gExits;
}

int enterCount() {
    return gEnters;
}
int exitCount() {
    return gExits;
}
void setEnterHookForTesting(EnterHook hook) {
    gHook = hook;
}

}  // namespace platform::media
