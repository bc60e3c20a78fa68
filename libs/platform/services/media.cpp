#include "platform/services/media.h"

namespace platform::media {

EnterHook enterHook = nullptr;
void (*exitHook)() = nullptr;

int32_t enter() {
    return enterHook ? enterHook() : 0;
}

void exit() {
    if (exitHook)
        exitHook();
}

}  // namespace platform::media
