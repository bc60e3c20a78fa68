/*
 * Tests the X display in stages, from DISPLAY to connection to GLX, and returns the first problem
 * met.
 */
#include "display_check.h"

#include <GL/glx.h>
#include <X11/Xlib.h>

#include <cstdlib>

namespace glyphcam {

DisplayCheck checkDisplay() {
    DisplayCheck c;
    const char* name = getenv("DISPLAY");
    if (!name || !*name) {
        c.problem = DisplayProblem::Unset;
        return c;
    }
    // Stored before connecting, so that an Unreachable result still names the display.
    c.display = name;
    Display* dpy = XOpenDisplay(name);
    if (!dpy) {
        c.problem = DisplayProblem::Unreachable;
        return c;
    }
    int errorBase = 0, eventBase = 0;
    if (!glXQueryExtension(dpy, &errorBase, &eventBase))
        c.problem = DisplayProblem::NoGlx;
    XCloseDisplay(dpy);
    return c;
}

}  // namespace glyphcam
