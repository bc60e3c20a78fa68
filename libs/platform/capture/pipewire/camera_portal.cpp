/*
 * Obtains a file descriptor for a PipeWire connection to the cameras, through the desktop portal
 * on the session bus. CameraPortal holds a cancellable and a private main context; open() and
 * reopen() each run a short-lived Exchange on them in the calling thread. The exchange connects,
 * asks the camera question if told to, then requests the descriptor. Each asynchronous call leaves
 * its result in a Pending, while waitUntil() iterates the context until it is there, time runs out
 * or cancel() is called. The Exchange destructor then withdraws an open question, settles
 * outstanding calls and drops the connection.
 */
#include "platform/capture/pipewire/camera_portal.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace platform::capture {
namespace {

constexpr char kPortal[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kCamera[] = "org.freedesktop.portal.Camera";
constexpr char kRequest[] = "org.freedesktop.portal.Request";
constexpr char kNotAllowed[] = "org.freedesktop.portal.Error.NotAllowed";
// Beyond a call's own time-out, so that GDBus's time-out error comes first.
constexpr int kCallSlackMs = 1000;
// After a withdrawal: how long the calls still out may take to come back.
constexpr int kSettleMs = 2000;

// Shared by the whole process and atomic, so exchanges running on different threads still get
// distinct request tokens.
std::atomic<unsigned> gRequests{0};

// Whole seconds are shown as such: 30000 gives "30 s", while 1500 stays "1500 ms".
std::string duration(int ms) {
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// One asynchronous step: its result, kept until the exchange reads it.
struct Pending {
    // Tells a step never begun from one still out: the destructor waits only for steps that are
    // started and have no result.
    bool started = false;
    GAsyncResult* result = nullptr;
};

// GIO only lends the result for the length of the callback, so a reference is taken here; the
// destructor drops it. `data` must point to a Pending that is still alive when the callback runs.
void keep(GObject*, GAsyncResult* res, gpointer data) {
    static_cast<Pending*>(data)->result = G_ASYNC_RESULT(g_object_ref(res));
}

// One run of the exchange on the calling thread, whose thread-default main
// context is `context` meanwhile: GDBus delivers replies and signals there.
class Exchange {
  public:
    // Takes no references: the cancellable and the context must outlive the exchange. Construction
    // and destruction must happen on the same thread, since the context is pushed here and popped
    // in the destructor.
    Exchange(const PortalWaits& waits, GCancellable* cancellable, GMainContext* context)
        : waits_(waits), cancellable_(cancellable), context_(context) {
        g_main_context_push_thread_default(context_);
    }
    ~Exchange();
    // ask: put the camera question first; otherwise only the connection is
    // asked for, under the answer the portal keeps.
    PortalRemote run(bool ask);

  private:
    PortalRemote askForTheCamera();
    // True once done() holds, false at the deadline or on cancellation. done() is tested first, so
    // a result that is already in wins over both.
    template <typename Done>
    bool waitUntil(Done done, int ms);
    bool waitFor(Pending& p, int ms) {
        return waitUntil([&p] { return p.result != nullptr; }, ms);
    }
    void listen(const std::string& path);
    // Takes ownership of `err` and frees it. `step` names the operation in the message.
    PortalRemote failed(GError* err, const std::string& step);
    // The outcome of a wait that returned false: tells a cancellation (Failed) from a real
    // time-out (NoAnswer, with `what` as its message).
    PortalRemote late(const std::string& what);

    static void onResponse(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant* params, gpointer data);
    static void onOwner(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* params, gpointer data);

    const PortalWaits waits_;
    GCancellable* const cancellable_;
    GMainContext* const context_;
    // Null until the connection is finished; the destructor skips the bus clean-up in that case.
    GDBusConnection* bus_ = nullptr;
    Pending connect_, ask_, open_;
    guint responseWatch_ = 0, ownerWatch_ = 0;
    // Path of the request object now listened to, and the one the destructor sends Close to.
    std::string requestPath_;
    bool asking_ = false;  // a question is out that may still show
    // Is -1 until onResponse() runs. After that 0 leads to Granted, 1 to Refused and other codes
    // to Failed.
    int response_ = -1;    // the question's answer, once it comes
    bool portalGone_ = false;
};

template <typename Done>
bool Exchange::waitUntil(Done done, int ms) {
    // Monotonic time in microseconds, so a change of the wall clock neither shortens nor stretches
    // the wait. The end is fixed once; unrelated wake-ups in the loop don't extend it.
    const gint64 end = g_get_monotonic_time() + static_cast<gint64>(ms) * 1000;
    while (!done()) {
        const gint64 left = end - g_get_monotonic_time();
        if (left <= 0 || g_cancellable_is_cancelled(cancellable_))
            return false;
        // Woken at the deadline at the latest; cancel() wakes the context too.
        GSource* timer = g_timeout_source_new(static_cast<guint>((left + 999) / 1000));
        g_source_set_callback(
            timer, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(timer, context_);
        // Blocks until something is dispatched or the context is woken. The timer is made anew
        // each round, so it is destroyed below whether or not it fired.
        g_main_context_iteration(context_, TRUE);
        g_source_destroy(timer);
        g_source_unref(timer);
    }
    return true;
}

void Exchange::listen(const std::string& path) {
    // Only one request is followed at a time, so the earlier subscription goes before the new path
    // is taken.
    if (responseWatch_)
        g_dbus_connection_signal_unsubscribe(bus_, responseWatch_);
    requestPath_ = path;
    responseWatch_ = g_dbus_connection_signal_subscribe(
        bus_, kPortal, kRequest, "Response", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        onResponse, this, nullptr);
}

void Exchange::onResponse(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* params, gpointer data) {
    auto* self = static_cast<Exchange*>(data);
    // A Response of an unexpected shape keeps the 2, which is neither granted nor refused, so the
    // wait still ends, as Failed.
    guint32 code = 2;
    if (g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})")))
        g_variant_get_child(params, 0, "u", &code);
    self->response_ = static_cast<int>(code);
}

void Exchange::onOwner(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* params, gpointer data) {
    const gchar *name = nullptr, *before = nullptr, *after = nullptr;
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sss)")))
        return;
    // The "&s" formats borrow the strings from `params`; they are valid only during this callback.
    g_variant_get(params, "(&s&s&s)", &name, &before, &after);
    // An empty new owner means the name was given up. A portal that starts or is replaced has a
    // non-empty one and doesn't end the wait.
    if (!*after)
        static_cast<Exchange*>(data)->portalGone_ = true;
}

PortalRemote Exchange::late(const std::string& what) {
    if (g_cancellable_is_cancelled(cancellable_))
        return {PortalOutcome::Failed, -1, "the camera question was withdrawn"};
    return {PortalOutcome::NoAnswer, -1, what};
}

PortalRemote Exchange::failed(GError* err, const std::string& step) {
    PortalRemote r;
    // Read before the stripping below, which removes the D-Bus error name from the message. The
    // portal's own NotAllowed has no GLib error code here, so it is recognised by name.
    gchar* remote = g_dbus_error_get_remote_error(err);
    const bool notAllowed = remote && strcmp(remote, kNotAllowed) == 0;
    g_free(remote);
    if (g_dbus_error_is_remote_error(err))
        g_dbus_error_strip_remote_error(err);
    const std::string message = err->message;
    if (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        r = late("");
    } else if (g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
               g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
        r = {PortalOutcome::Absent, -1, "no desktop portal on the session bus"};
    } else if (g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
               g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
               g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT)) {
        // xdg-desktop-portal offers cameras only with a backend of the
        // desktop's that can ask the user.
        r = {PortalOutcome::Absent, -1, "the desktop portal offers no camera access"};
    } else if (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
               g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
               g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT) ||
               g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY)) {
        r = late("the desktop portal did not answer (" + step + ") within " +
                 duration(waits_.callMs));
    } else if (notAllowed) {
        r = {PortalOutcome::Refused, -1, "camera access was refused"};
    } else {
        r = {PortalOutcome::Failed, -1, step + ": " + message};
    }
    g_error_free(err);
    return r;
}

// The camera question, answered by the user or from the answer kept:
// Granted when the cameras may be opened.
PortalRemote Exchange::askForTheCamera() {
    // Listening before asking, on the path the portal will answer on: the
    // answer may come before the call returns.
    std::string sender = g_dbus_connection_get_unique_name(bus_) + 1;
    // The portal builds the request path from the caller's unique name without its colon and with
    // dots replaced: ":1.42" becomes "1_42". With process id 4321 and the first request, the path
    // ends in "/request/1_42/camera_4321_1".
    for (char& c : sender)
        if (c == '.')
            c = '_';
    const std::string token =
        "camera_" + std::to_string(getpid()) + "_" + std::to_string(++gRequests);
    listen(std::string(kPortalPath) + "/request/" + sender + "/" + token);
    // Without this watch, a portal that exits while the question is open would leave the wait
    // running for the full answerMs.
    ownerWatch_ = g_dbus_connection_signal_subscribe(
        bus_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", kPortal, G_DBUS_SIGNAL_FLAGS_NONE, onOwner, this, nullptr);

    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    // The reply carries only the request's handle; the user's decision comes later as a Response
    // signal. Hence two waits, callMs for the call and the separate answerMs for the user.
    g_dbus_connection_call(bus_, kPortal, kPortalPath, kCamera, "AccessCamera",
                           g_variant_new("(a{sv})", &options), G_VARIANT_TYPE("(o)"),
                           G_DBUS_CALL_FLAGS_NONE, waits_.callMs, cancellable_, keep, &ask_);
    ask_.started = true;
    // Out from now on, maybe on the desktop before the call returns.
    asking_ = true;
    if (!waitFor(ask_, waits_.callMs + kCallSlackMs))
        return late("the desktop portal did not answer within " + duration(waits_.callMs));
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(bus_, ask_.result, &err);
    if (!reply) {
        asking_ = false;
        return failed(err, "asking for the camera");
    }
    const gchar* handle = nullptr;
    g_variant_get(reply, "(&o)", &handle);
    // A portal that predates handle_token answers on a path of its own.
    if (requestPath_ != handle)
        listen(handle);
    g_variant_unref(reply);

    // On a false return asking_ stays set, which makes the destructor close the question.
    if (!waitUntil([this] { return response_ >= 0 || portalGone_; }, waits_.answerMs))
        return late("no answer to the camera question within " + duration(waits_.answerMs));
    asking_ = false;
    // The answer is looked at before portalGone_, so one that arrived just before the portal left
    // still counts.
    if (response_ < 0)
        return {PortalOutcome::Failed, -1, "the desktop portal stopped before answering"};
    if (response_ == 1)
        return {PortalOutcome::Refused, -1, "camera access was refused"};
    if (response_ != 0)
        return {PortalOutcome::Failed, -1, "the desktop portal ended the camera question"};
    return {PortalOutcome::Granted, -1, ""};
}

PortalRemote Exchange::run(bool ask) {
    // The session bus, on a connection of our own: the process's shared one
    // would end the process when the bus goes away.
    GError* err = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancellable_, &err);
    if (!address) {
        PortalRemote r{PortalOutcome::Absent, -1,
                       std::string("no session bus (") + err->message + ")"};
        g_error_free(err);
        return r;
    }
    // The message-bus flag makes GDBus register with the bus and receive the unique name that
    // askForTheCamera() builds its path from.
    g_dbus_connection_new_for_address(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable_, keep, &connect_);
    connect_.started = true;
    g_free(address);
    // No slack is added, as connecting takes no time-out of its own: this wait is the only limit.
    if (!waitFor(connect_, waits_.callMs))
        return late("the session bus did not answer within " + duration(waits_.callMs));
    bus_ = g_dbus_connection_new_for_address_finish(connect_.result, &err);
    if (!bus_) {
        PortalRemote r = failed(err, "the session bus");
        // Without a bus connection there is no portal to reach, so a plain failure counts as
        // Absent. NoAnswer is left as it is.
        if (r.outcome == PortalOutcome::Failed)
            r.outcome = PortalOutcome::Absent;
        return r;
    }

    if (ask) {
        const PortalRemote asked = askForTheCamera();
        if (asked.outcome != PortalOutcome::Granted)
            return asked;
    }

    GVariantBuilder none;
    g_variant_builder_init(&none, G_VARIANT_TYPE_VARDICT);
    g_dbus_connection_call_with_unix_fd_list(bus_, kPortal, kPortalPath, kCamera,
                                             "OpenPipeWireRemote", g_variant_new("(a{sv})", &none),
                                             G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE,
                                             waits_.callMs, nullptr, cancellable_, keep, &open_);
    open_.started = true;
    if (!waitFor(open_, waits_.callMs + kCallSlackMs))
        return late("the desktop portal did not open PipeWire within " + duration(waits_.callMs));
    GUnixFDList* fds = nullptr;
    GVariant* reply =
        g_dbus_connection_call_with_unix_fd_list_finish(bus_, &fds, open_.result, &err);
    if (!reply)
        return failed(err, "opening PipeWire");
    // The "h" value is an index into the descriptor list sent along with the reply, not a
    // descriptor itself: 0 means the first in the list.
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    PortalRemote r{PortalOutcome::Granted, -1, ""};
    // The duplicate belongs to the caller of open() or reopen(), who must close it; the list
    // closes its own copy when released. With no list, fd stays -1 and the check below reports
    // Failed.
    if (fds)
        r.fd = g_unix_fd_list_get(fds, index, &err);  // a duplicate, close-on-exec
    g_clear_object(&fds);
    if (r.fd < 0) {
        r = {PortalOutcome::Failed, -1, "the desktop portal handed over no PipeWire connection"};
        g_clear_error(&err);
    }
    return r;
}

Exchange::~Exchange() {
    // Auto-start is off so that withdrawing a question can't launch a portal that has already
    // exited.
    if (bus_ && asking_) {
        // Withdrawn (no answer in time, or the session closing): the
        // desktop's question goes away. No reply is waited for.
        g_dbus_connection_call(bus_, kPortal, requestPath_.c_str(), kRequest, "Close", nullptr,
                               nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr,
                               nullptr);
    }
    // Calls still out are cancelled and come back (with that error) before
    // the results they write to go away.
    Pending* steps[] = {&connect_, &ask_, &open_};
    auto settled = [&steps] {
        for (Pending* p : steps)
            if (p->started && !p->result)
                return false;
        return true;
    };
    if (!settled()) {
        g_cancellable_cancel(cancellable_);
        const gint64 end = g_get_monotonic_time() + static_cast<gint64>(kSettleMs) * 1000;
        // waitUntil() can't serve here, as it gives up at once on a cancelled cancellable. The
        // context is polled instead, with a 1 ms pause whenever nothing was ready.
        while (!settled() && g_get_monotonic_time() < end)
            if (!g_main_context_iteration(context_, FALSE))
                g_usleep(1000);
    }
    for (Pending* p : steps) g_clear_object(&p->result);
    if (bus_) {
        // Both handlers were given `this` as their data, so the subscriptions end before the
        // object does.
        if (responseWatch_)
            g_dbus_connection_signal_unsubscribe(bus_, responseWatch_);
        if (ownerWatch_)
            g_dbus_connection_signal_unsubscribe(bus_, ownerWatch_);
        g_dbus_connection_close(bus_, nullptr, nullptr, nullptr);
        g_object_unref(bus_);
    }
    g_main_context_pop_thread_default(context_);
}

}  // namespace

// A context of its own means that waiting dispatches only this object's replies and signals, not
// sources of the application's default context.
CameraPortal::CameraPortal(const PortalWaits& waits)
    : waits_(waits), cancellable_(g_cancellable_new()), context_(g_main_context_new()) {}

CameraPortal::~CameraPortal() {
    g_object_unref(cancellable_);
    g_main_context_unref(context_);
}

// Blocks the calling thread, possibly until the user answers. Exchanges on one CameraPortal must
// not overlap, as they share the context, which one thread owns at a time.
PortalRemote CameraPortal::open() {
    Exchange exchange(waits_, cancellable_, context_);
    return exchange.run(true);
}

PortalRemote CameraPortal::reopen() {
    Exchange exchange(waits_, cancellable_, context_);
    return exchange.run(false);
}

// Meant to be called while another thread is inside open() or reopen(). The flag is set before the
// wake-up, so the woken waitUntil() finds it; the wake-up is needed because that loop blocks on
// the context, not on the cancellable.
void CameraPortal::cancel() {
    g_cancellable_cancel(cancellable_);
    g_main_context_wakeup(context_);
}

}  // namespace platform::capture
