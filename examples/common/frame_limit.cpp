// Lets the test command run an example for a few frames and stop, with
// nothing of it in the example's own source, which stays a sketch that
// builds anywhere. Linked into the examples only when their build is asked
// for it (GLYPHCAM_EXAMPLES_FRAME_LIMIT, examples/CMakeLists.txt), which also
// sends the runner's calls to glutSwapBuffers here first (the linker's
// --wrap). With GLYPHCAM_EXAMPLE_FRAMES=N in the environment the example then
// ends with status 0 once it has shown N frames, through exit() as Escape
// ends it, so the toolkit's exit hook runs; without it the example runs until
// Escape. Not part of the toolkit.
#include <cstdlib>

extern "C" {
void __real_glutSwapBuffers();

void __wrap_glutSwapBuffers() {
    __real_glutSwapBuffers();
    static const long limit = [] {
        const char* v = std::getenv("GLYPHCAM_EXAMPLE_FRAMES");
        return v ? std::strtol(v, nullptr, 10) : 0L;
    }();
    static long shown = 0;
    if (limit > 0 && ++shown >= limit)
        std::exit(0);
}
}
