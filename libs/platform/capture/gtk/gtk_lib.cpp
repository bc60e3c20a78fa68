#include "platform/capture/gtk/gtk_lib.h"

#include <X11/Xlib.h>
#include <dlfcn.h>

namespace platform::capture::gtk {
namespace {

// GDK's handlers, as it put them in when it opened its display.
XErrorHandler gGdkError = nullptr;
XIOErrorHandler gGdkIoError = nullptr;

}  // namespace

GdkXHandlers::GdkXHandlers()
    : error_(reinterpret_cast<void (*)()>(XSetErrorHandler(gGdkError))),
      ioError_(reinterpret_cast<void (*)()>(XSetIOErrorHandler(gGdkIoError))) {}

GdkXHandlers::~GdkXHandlers() {
    XSetErrorHandler(reinterpret_cast<XErrorHandler>(error_));
    XSetIOErrorHandler(reinterpret_cast<XIOErrorHandler>(ioError_));
}

const GtkLib* gtkLib(GtkState* state) {
    static GtkLib lib;
    static bool tried = false;
    static GtkState result = GtkState::NotFound;
    if (!tried) {
        tried = true;
        // Kept open for the life of the process: GTK cannot be unloaded.
        void* handle = dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_LOCAL);
        bool all = handle != nullptr;
#define GLYPHCAM_GTK_LOAD(name, r, a)                                          \
    if (all) {                                                                 \
        lib.name = reinterpret_cast<decltype(lib.name)>(dlsym(handle, #name)); \
        all = lib.name != nullptr;                                             \
    }
        GLYPHCAM_GTK_CALLS(GLYPHCAM_GTK_LOAD)
#undef GLYPHCAM_GTK_LOAD
        if (all) {
            // The program's locale stays as it is (numbers in its messages
            // and files); GTK would set it from the environment.
            lib.gtk_disable_setlocale();
            // freeglut speaks X11; under Wayland GTK would choose Wayland
            // and could not place the dialog over the program's window.
            lib.gdk_set_allowed_backends("x11");
            // Xlib's answer to "no handler" is its default one, so the
            // handlers in place are read by setting them again.
            const XErrorHandler error = XSetErrorHandler(nullptr);
            XSetErrorHandler(error);
            const XIOErrorHandler ioError = XSetIOErrorHandler(nullptr);
            XSetIOErrorHandler(ioError);
            int argc = 0;
            result = lib.gtk_init_check(&argc, nullptr) ? GtkState::Ready : GtkState::NoDisplay;
            gGdkError = XSetErrorHandler(error);
            gGdkIoError = XSetIOErrorHandler(ioError);
        }
    }
    *state = result;
    return result == GtkState::Ready ? &lib : nullptr;
}

}  // namespace platform::capture::gtk
