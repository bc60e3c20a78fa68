// Prints what the frame tuning did to this process: whether a 4 MiB block
// came from its own mapping (as glibc's default 128 KiB threshold would
// have it) and whether freeing it gave the heap back to the kernel, and the
// LP_NUM_THREADS the renderer would see. With "off" as its argument the
// program turns the tuning off first.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "glyphcam/runner/ofAppRunner.h"
#include "glyphcam/runner/ofRunnerState.h"

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "off") == 0)
        ofSetFrameTuning(false);
    of::runner::applyFrameTuning();

    constexpr size_t kBlock = 4 * 1024 * 1024;
    void* volatile block = malloc(kBlock);
    const bool mapped = mallinfo2().hblks > 0;
    std::memset(block, 1, kBlock);
    free(block);
    const bool kept = mallinfo2().arena >= kBlock;
    const char* lp = getenv("LP_NUM_THREADS");
    printf("mapped=%d kept=%d lp=%s\n", mapped, kept, lp ? lp : "unset");
}
