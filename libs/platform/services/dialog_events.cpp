#include "platform/services/dialog_events.h"

#include "platform/seams.h"

namespace platform {

void beginUpdate(WindowRef window) {
    if (auto hook = seams.update.load())
        hook(true, window);
}
void endUpdate(WindowRef window) {
    if (auto hook = seams.update.load())
        hook(false, window);
}

}  // namespace platform
