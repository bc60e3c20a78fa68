#pragma once
// libpipewire, loaded when first needed.
//
// The toolkit runs where PipeWire is not installed: the library is opened with
// dlopen() the first time a PipeWire camera is looked for, and its calls are
// taken from this table. Without the library the PipeWire backend lists
// nothing and costs nothing; the toolkit's archive needs no PipeWire to link.
// SPA's helpers (format parsing, POD building) are inline in the headers and
// need no table.
#include <pipewire/pipewire.h>

namespace platform::capture {

// The calls the backend makes, each named as in libpipewire without "pw_".
#define GLYPHCAM_PW_CALLS(X)     \
    X(init)                      \
    X(thread_loop_new)           \
    X(thread_loop_destroy)       \
    X(thread_loop_start)         \
    X(thread_loop_stop)          \
    X(thread_loop_lock)          \
    X(thread_loop_unlock)        \
    X(thread_loop_get_loop)      \
    X(thread_loop_signal)        \
    X(thread_loop_wait)          \
    X(thread_loop_timed_wait)    \
    X(context_new)               \
    X(context_destroy)           \
    X(context_connect)           \
    X(context_connect_fd)        \
    X(core_disconnect)           \
    X(proxy_destroy)             \
    X(proxy_add_object_listener) \
    X(proxy_add_listener)        \
    X(properties_new)            \
    X(properties_set)            \
    X(stream_new)                \
    X(stream_destroy)            \
    X(stream_add_listener)       \
    X(stream_connect)            \
    X(stream_disconnect)         \
    X(stream_dequeue_buffer)     \
    X(stream_queue_buffer)       \
    X(stream_update_params)

struct PwLib {
#define GLYPHCAM_PW_MEMBER(name) decltype(&pw_##name) name = nullptr;
    GLYPHCAM_PW_CALLS(GLYPHCAM_PW_MEMBER)
#undef GLYPHCAM_PW_MEMBER
};

// The library, loaded and initialised once; nullptr when it is not
// installed (or lacks a call). Safe to call from any thread.
const PwLib* pwLib();

}  // namespace platform::capture
