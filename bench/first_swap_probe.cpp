// Start to first picture on screen, measured inside glyphcam: preloaded,
// this library wraps glutSwapBuffers and, at the first swap, prints how long
// it is since GLYPHCAM_START_NS (CLOCK_REALTIME, nanoseconds, set by the
// caller just before it starts the program) to standard error, then ends the
// program.
#include <dlfcn.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>

extern "C" void glutSwapBuffers() {
    static const auto real = reinterpret_cast<void (*)()>(dlsym(RTLD_NEXT, "glutSwapBuffers"));
    real();
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    const long long now = static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
    const char* start = getenv("GLYPHCAM_START_NS");
    const long long from = start ? atoll(start) : now;
    fprintf(stderr, "first swap: %.1f ms\n", (now - from) / 1e6);
    fflush(stderr);
    _Exit(0);
}
