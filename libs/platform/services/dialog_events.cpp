#include "platform/services/dialog_events.h"

namespace platform {

void (*updateHook)(bool begin, WindowRef window) = nullptr;

void beginUpdate(WindowRef window) {
    if (updateHook)
        updateHook(true, window);
}
void endUpdate(WindowRef window) {
    if (updateHook)
        updateHook(false, window);
}

}  // namespace platform
