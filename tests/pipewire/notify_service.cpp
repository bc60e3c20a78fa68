// A stand-in for the desktop's notification service, for the tests of the
// lines a desktop user is shown: org.freedesktop.Notifications on the
// session bus, recording what it is asked to show.
//
//   notify_service
// Prints "ready" once it owns the name, then, for each Notify call, one line
//   notify APP_NAME|ICON|SUMMARY|BODY|DESKTOP_ENTRY
// (no markup: GetCapabilities offers "body" only, so the body is the text).
#include <gio/gio.h>

#include <cstdio>
#include <cstring>

namespace {

const char kInterface[] =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='Notify'>"
    "<arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='as' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='GetServerInformation'>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
    "</interface></node>";

GDBusNodeInfo* gInfo = nullptr;
guint32 gNext = 0;

void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
            GVariant* params, GDBusMethodInvocation* call, gpointer) {
    if (strcmp(method, "GetCapabilities") == 0) {
        const gchar* caps[] = {"body", nullptr};
        g_dbus_method_invocation_return_value(call, g_variant_new("(^as)", caps));
        return;
    }
    if (strcmp(method, "GetServerInformation") == 0) {
        g_dbus_method_invocation_return_value(
            call, g_variant_new("(ssss)", "notify_service", "glyphcam tests", "1", "1.2"));
        return;
    }
    const gchar *app = "", *icon = "", *summary = "", *body = "", *entry = "";
    guint32 replaces = 0;
    GVariant* hints = nullptr;
    GVariantIter* actions = nullptr;
    gint32 expire = 0;
    g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions,
                  &hints, &expire);
    g_variant_lookup(hints, "desktop-entry", "&s", &entry);
    printf("notify %s|%s|%s|%s|%s\n", app, icon, summary, body, entry);
    fflush(stdout);
    g_variant_iter_free(actions);
    g_variant_unref(hints);
    g_dbus_method_invocation_return_value(call, g_variant_new("(u)", ++gNext));
}

const GDBusInterfaceVTable kVtable = {onCall, nullptr, nullptr, {}};

void onBus(GDBusConnection* bus, const gchar*, gpointer) {
    g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", gInfo->interfaces[0],
                                      &kVtable, nullptr, nullptr, nullptr);
}

void onName(GDBusConnection*, const gchar*, gpointer) {
    printf("ready\n");
    fflush(stdout);
}

void onLost(GDBusConnection*, const gchar* name, gpointer) {
    fprintf(stderr, "notify_service: lost or could not own %s\n", name);
    exit(1);
}

}  // namespace

int main() {
    gInfo = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
                   onBus, onName, onLost, nullptr, nullptr);
    g_main_loop_run(g_main_loop_new(nullptr, FALSE));
}
