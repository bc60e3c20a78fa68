#include "window_identity.h"

#include <GL/glx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>
#include <unistd.h>

#include <climits>

namespace glyphcam {
namespace {

// Given, not yet set. Only the thread that makes windows reads it.
struct Pending {
    const char* instance = nullptr;
    const char* cls = nullptr;
} pending;

void setIdentity(Display* dpy, Window window) {
    XClassHint hint;
    hint.res_name = const_cast<char*>(pending.instance);
    hint.res_class = const_cast<char*>(pending.cls);
    pending = {};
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
}

bool isTopLevel(Display* dpy, Window window) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy, window, &root, &parent, &children, &n))
        return false;
    if (children)
        XFree(children);
    return parent == root;
}

}  // namespace

void giveNextWindowIdentity(const char* instanceName, const char* className) {
    pending = {instanceName, className};
}

void settleWindowIdentity() {
    Display* dpy = glXGetCurrentDisplay();
    const GLXDrawable window = glXGetCurrentDrawable();
    if (!pending.cls || !dpy || !window)
        return;
    setIdentity(dpy, window);
    XFlush(dpy);
}

}  // namespace glyphcam

// Xlib's own, with the identity given set first: the requests that set it
// go before the map on the same connection, so the window manager, which
// hears of the window only through the map, always finds it there.
extern "C" __attribute__((visibility("default"))) int XMapWindow(Display* dpy, Window window) {
    using Map = int (*)(Display*, Window);
    static const Map xlibMap = reinterpret_cast<Map>(dlsym(RTLD_NEXT, "XMapWindow"));
    if (glyphcam::pending.cls && glyphcam::isTopLevel(dpy, window))
        glyphcam::setIdentity(dpy, window);
    return xlibMap ? xlibMap(dpy, window) : 0;
}
