#include "platform/services/swap_interval.h"

#include <GL/glx.h>

#include <cstring>

namespace platform {
namespace {
int gLastInterval = -1;  // -1 until first request

// True when `name` appears as a whole token in the space-separated list.
bool hasToken(const char* list, const char* name) {
    if (!list)
        return false;
    const size_t n = std::strlen(name);
    for (const char* p = list; (p = std::strstr(p, name)) != nullptr; p += n) {
        const bool startOk = p == list || p[-1] == ' ';
        const bool endOk = p[n] == ' ' || p[n] == '\0';
        if (startOk && endOk)
            return true;
    }
    return false;
}
}  // namespace

SwapControl chooseSwapControl(const char* exts, int interval) {
    if (hasToken(exts, "GLX_EXT_swap_control"))
        return SwapControl::Ext;
    if (hasToken(exts, "GLX_MESA_swap_control"))
        return SwapControl::Mesa;
    if (interval > 0 && hasToken(exts, "GLX_SGI_swap_control"))
        return SwapControl::Sgi;
    return SwapControl::Unsupported;
}

SwapControl setSwapInterval(int interval) {
    gLastInterval = interval;
    Display* dpy = glXGetCurrentDisplay();
    GLXDrawable drawable = glXGetCurrentDrawable();
    if (!dpy || !drawable)
        return SwapControl::Unsupported;

    const char* exts = glXQueryExtensionsString(dpy, DefaultScreen(dpy));
    const SwapControl control = chooseSwapControl(exts, interval);
    auto proc = [](const char* name) {
        return glXGetProcAddressARB(reinterpret_cast<const GLubyte*>(name));
    };
    switch (control) {
        case SwapControl::Ext:
            if (auto f = reinterpret_cast<void (*)(Display*, GLXDrawable, int)>(
                    proc("glXSwapIntervalEXT")))
                f(dpy, drawable, interval);
            break;
        case SwapControl::Mesa:
            if (auto f = reinterpret_cast<int (*)(unsigned)>(proc("glXSwapIntervalMESA")))
                f(static_cast<unsigned>(interval));
            break;
        case SwapControl::Sgi:
            if (auto f = reinterpret_cast<int (*)(int)>(proc("glXSwapIntervalSGI")))
                f(interval);
            break;
        case SwapControl::Unsupported:
            break;
    }
    return control;
}

int lastSwapIntervalRequested() {
    return gLastInterval;
}

}  // namespace platform
