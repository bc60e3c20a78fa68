#include "platform/capture/gtk/gtk_lib.h"

#include <dlfcn.h>

namespace platform::capture::gtk {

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
            int argc = 0;
            result = lib.gtk_init_check(&argc, nullptr) ? GtkState::Ready : GtkState::NoDisplay;
        }
    }
    *state = result;
    return result == GtkState::Ready ? &lib : nullptr;
}

}  // namespace platform::capture::gtk
