#include "platform/desktop/desktop_notices.h"

#include <gio/gio.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/desktop/program_name.h"
#include "platform/desktop/report.h"

namespace platform {

namespace {

struct Notifier {
    NoticeIdentity identity;
    std::string address;
    bool sandboxed = false;
    std::atomic<unsigned> told{0};  // one bit per Notice already sent
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::string> queue;  // messages not yet sent
    bool started = false;           // the sending thread runs
};

// Made once and never freed: the sending thread may still be inside a call
// on the bus when the program exits.
std::atomic<Notifier*> gNotifier{nullptr};

// The session bus's address, or "" when there is none to reach. GIO's own
// lookup would start a bus of its own (autolaunch) where there is none.
std::string sessionBusAddress() {
    if (const char* a = getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a)
        return a;
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime)
        return "";
    const std::string path = std::string(runtime) + "/bus";
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
        return "";
    gchar* escaped = g_dbus_address_escape_value(path.c_str());
    std::string address = std::string("unix:path=") + escaped;
    g_free(escaped);
    return address;
}

// Connects on this thread's own main context, giving up after the time-out
// (a bus that accepts the connection and never answers).
GDBusConnection* connectToBus(const std::string& address) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    struct Attempt {
        GDBusConnection* bus = nullptr;
        bool done = false;
    } attempt;
    GCancellable* cancel = g_cancellable_new();
    g_dbus_connection_new_for_address(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancel,
        [](GObject*, GAsyncResult* result, gpointer data) {
            auto* a = static_cast<Attempt*>(data);
            a->bus = g_dbus_connection_new_for_address_finish(result, nullptr);
            a->done = true;
        },
        &attempt);
    GSource* timer = g_timeout_source_new(kNoticeTimeoutMs);
    g_source_set_callback(
        timer,
        [](gpointer data) -> gboolean {
            g_cancellable_cancel(static_cast<GCancellable*>(data));
            return G_SOURCE_REMOVE;
        },
        cancel, nullptr);
    g_source_attach(timer, context);
    while (!attempt.done) g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    g_object_unref(cancel);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return attempt.bus;
}

// Whether the notification service reads markup in a body, where a camera's
// name with "&" or "<" in it would be taken for markup.
bool readsMarkup(GDBusConnection* bus) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
        G_DBUS_CALL_FLAGS_NONE, kNoticeTimeoutMs, nullptr, nullptr);
    if (!reply)
        return false;
    bool markup = false;
    GVariantIter* caps = nullptr;
    const gchar* cap = nullptr;
    g_variant_get(reply, "(as)", &caps);
    while (g_variant_iter_loop(caps, "&s", &cap))
        markup = markup || g_strcmp0(cap, "body-markup") == 0;
    g_variant_iter_free(caps);
    g_variant_unref(reply);
    return markup;
}

// False when the service is not there: nothing more is sent.
bool notify(GDBusConnection* bus, const NoticeIdentity& id, const std::string& message,
            bool markup) {
    gchar* body = markup ? g_markup_escape_text(message.c_str(), -1) : g_strdup(message.c_str());
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (!id.desktopId.empty())
        g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                              g_variant_new_string(id.desktopId.c_str()));
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify",
        g_variant_new("(susssasa{sv}i)", id.name.c_str(), 0u, id.icon.c_str(), id.name.c_str(),
                      body, nullptr, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kNoticeTimeoutMs, nullptr, &error);
    g_free(body);
    const bool absent =
        !reply && g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN);
    if (reply)
        g_variant_unref(reply);
    if (error) {
        reportVerbose("desktop notification not shown: %s",
                      quoteForReport(error->message, 160).c_str());
        g_error_free(error);
    }
    return !absent;
}

// The portal takes no markup, and shows the sandboxed application's own
// name and icon; the icon is named all the same, for portals that use it.
bool notifyThroughPortal(GDBusConnection* bus, const NoticeIdentity& id, const std::string& tag,
                         const std::string& message) {
    GVariantBuilder n;
    g_variant_builder_init(&n, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&n, "{sv}", "title", g_variant_new_string(id.name.c_str()));
    g_variant_builder_add(&n, "{sv}", "body", g_variant_new_string(message.c_str()));
    if (!id.icon.empty()) {
        GIcon* icon = g_themed_icon_new(id.icon.c_str());
        if (GVariant* serialized = g_icon_serialize(icon))
            g_variant_builder_add(&n, "{sv}", "icon", serialized);
        g_object_unref(icon);
    }
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
        "org.freedesktop.portal.Notification", "AddNotification",
        g_variant_new("(sa{sv})", tag.c_str(), &n), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
        kNoticeTimeoutMs, nullptr, &error);
    const bool absent =
        !reply && g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN);
    if (reply)
        g_variant_unref(reply);
    if (error) {
        reportVerbose("desktop notification not shown: %s",
                      quoteForReport(error->message, 160).c_str());
        g_error_free(error);
    }
    return !absent;
}

void send(Notifier* n) {
    pthread_setname_np(pthread_self(), "notify");
    GDBusConnection* bus = nullptr;
    bool markup = false, gone = false;
    unsigned sent = 0;
    for (;;) {
        std::string message;
        {
            std::unique_lock<std::mutex> lock(n->mutex);
            n->wake.wait(lock, [n] { return !n->queue.empty(); });
            message = std::move(n->queue.front());
            n->queue.pop_front();
        }
        if (gone)
            continue;
        if (!bus) {
            bus = connectToBus(n->address);
            if (!bus) {
                reportVerbose("desktop notifications off: the session bus cannot be reached");
                gone = true;
                continue;
            }
            markup = !n->sandboxed && readsMarkup(bus);
        }
        const std::string tag = "notice-" + std::to_string(++sent);
        gone = !(n->sandboxed ? notifyThroughPortal(bus, n->identity, tag, message)
                              : notify(bus, n->identity, message, markup));
    }
}

// The report's notice sink: on whichever thread reported the line, which
// only queues it.
void onNotice(Notice notice, const std::string& line) {
    Notifier* n = gNotifier.load();
    const unsigned bit = 1u << static_cast<unsigned>(notice);
    if (!n || notice == Notice::None || (n->told.fetch_or(bit) & bit))
        return;
    // The notification names the program already; the line's words follow.
    const std::string prefix = std::string(programName()) + ": ";
    std::string message =
        line.compare(0, prefix.size(), prefix) == 0 ? line.substr(prefix.size()) : line;
    std::lock_guard<std::mutex> lock(n->mutex);
    n->queue.push_back(std::move(message));
    if (!n->started) {
        try {
            std::thread(send, n).detach();
            n->started = true;
        } catch (const std::system_error&) {
            n->queue.clear();  // no thread to spare: the line alone
            return;
        }
    }
    n->wake.notify_one();
}

}  // namespace

void enableDesktopNotices(const NoticeIdentity& identity) {
    if (gNotifier.load() || isatty(STDERR_FILENO))
        return;
    const std::string address = sessionBusAddress();
    if (address.empty())
        return;
    auto* n = new Notifier;
    n->identity = identity;
    n->address = address;
    n->sandboxed = access("/.flatpak-info", F_OK) == 0;
    gNotifier.store(n);
    setNoticeSink(onNotice);
}

}  // namespace platform
