// A machine without GTK 3, for a program that loads it at run time: every
// dlopen() of it fails as a missing library's would.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <string.h>

void* dlopen(const char* file, int mode) {
    static void* (*real)(const char*, int);
    if (file && strstr(file, "libgtk-3"))
        return NULL;
    if (!real)
        real = (void* (*)(const char*, int))dlsym(RTLD_NEXT, "dlopen");
    return real(file, mode);
}
