#include "platform/services/ui_mode.h"

namespace platform {

void (*uiModeHook)(UiMode mode) = nullptr;

void setSystemUiMode(UiMode mode) {
    if (uiModeHook)
        uiModeHook(mode);
}

}  // namespace platform
