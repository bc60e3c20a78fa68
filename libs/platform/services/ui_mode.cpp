#include "platform/services/ui_mode.h"

#include "platform/seams.h"

namespace platform {

void setSystemUiMode(UiMode mode) {
    if (auto hook = seams.uiMode.load())
        hook(mode);
}

}  // namespace platform
