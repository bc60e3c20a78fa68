// Linked into every program of the sanitizer build.
//
// Mesa unloads its software driver while the process exits, before the leak
// checker runs; the driver's own long-lived allocations then look leaked and
// come from an unknown module. Keeping the driver mapped leaves them
// reachable, as they really are, so only leaks of ours are reported.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

__attribute__((constructor)) static void keep_gl_driver_loaded(void) {
    const char* dir = getenv("LIBGL_DRIVERS_PATH");
    char path[512];
    snprintf(path, sizeof path, "%s/swrast_dri.so", dir ? dir : "/usr/lib/x86_64-linux-gnu/dri");
    dlopen(path, RTLD_NOW | RTLD_NODELETE);
}
