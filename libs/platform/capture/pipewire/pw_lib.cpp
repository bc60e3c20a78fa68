/*
 * Resolves libpipewire's calls by symbol name into one process-wide table, handed out only once it
 * is complete and initialised.
 */
#include "platform/capture/pipewire/pw_lib.h"

#include <dlfcn.h>

#include <mutex>

namespace platform::capture {

const PwLib* pwLib() {
    static PwLib lib;
    static bool loaded = false;
    static std::once_flag once;
    std::call_once(once, [] {
        // Kept open for the life of the process: its threads may outlive any owner.
        void* handle = dlopen("libpipewire-0.3.so.0", RTLD_NOW | RTLD_LOCAL);
        // Returning normally still completes call_once, so a failed load is never retried and
        // later calls get nullptr.
        if (!handle)
            return;
        bool all = true;
#define GLYPHCAM_PW_LOAD(name)                                                     \
    lib.name = reinterpret_cast<decltype(&pw_##name)>(dlsym(handle, "pw_" #name)); \
    all = all && lib.name;
        GLYPHCAM_PW_CALLS(GLYPHCAM_PW_LOAD)
#undef GLYPHCAM_PW_LOAD
        if (!all)
            return;
        lib.init(nullptr, nullptr);
        loaded = true;
    });
    // Concurrent callers wait in call_once until the load ends, so reading loaded here needs no
    // lock.
    return loaded ? &lib : nullptr;
}

}  // namespace platform::capture
