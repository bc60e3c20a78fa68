#include "window_identity.h"

#include <GL/glx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <climits>
#include <cstring>

namespace glyphcam {

void setWindowIdentity(const char* instanceName, const char* className) {
    Display* dpy = glXGetCurrentDisplay();
    const GLXDrawable window = glXGetCurrentDrawable();
    if (!dpy || !window)
        return;

    XClassHint hint;
    hint.res_name = const_cast<char*>(instanceName);
    hint.res_class = const_cast<char*>(className);
    XSetClassHint(dpy, window, &hint);

    // A pid means nothing without the machine it runs on.
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host - 1) == 0 && host[0]) {
        char* hosts[] = {host};
        XTextProperty machine;
        if (XStringListToTextProperty(hosts, 1, &machine)) {
            XSetWMClientMachine(dpy, window, &machine);
            XFree(machine.value);
        }
    }
    const unsigned long pid = static_cast<unsigned long>(getpid());
    const Atom netWmPid = XInternAtom(dpy, "_NET_WM_PID", False);
    XChangeProperty(dpy, window, netWmPid, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XFlush(dpy);
}

}  // namespace glyphcam
