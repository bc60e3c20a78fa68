/*
 * Goes through the current GLX display, so a context must be current first.
 */
#include "platform/desktop/key_repeat.h"

#include <GL/glx.h>
#include <X11/XKBlib.h>

namespace platform {

void useDetectableKeyRepeat() {
    if (Display* dpy = glXGetCurrentDisplay())
        XkbSetDetectableAutoRepeat(dpy, True, nullptr);
}

}  // namespace platform
