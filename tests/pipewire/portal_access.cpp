// A stand-in for the desktop's permission dialog, for the camera portal
// tests: a portal backend with the one interface xdg-desktop-portal asks
// the user through (org.freedesktop.impl.portal.Access), answering as told.
//
//   portal_access BUS_NAME ANSWER
//     ANSWER  grant, deny, or silent (never answers)
// Prints "ready" once it owns BUS_NAME on the session bus, then
// "asked APP_ID" each time the portal asks it.
#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char kInterface[] =
    "<node><interface name='org.freedesktop.impl.portal.Access'>"
    "<method name='AccessDialog'>"
    "<arg type='o' name='handle' direction='in'/>"
    "<arg type='s' name='app_id' direction='in'/>"
    "<arg type='s' name='parent_window' direction='in'/>"
    "<arg type='s' name='title' direction='in'/>"
    "<arg type='s' name='subtitle' direction='in'/>"
    "<arg type='s' name='body' direction='in'/>"
    "<arg type='a{sv}' name='options' direction='in'/>"
    "<arg type='u' name='response' direction='out'/>"
    "<arg type='a{sv}' name='results' direction='out'/>"
    "</method></interface></node>";

std::string gAnswer;
GDBusNodeInfo* gInfo = nullptr;

void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
            GVariant* params, GDBusMethodInvocation* call, gpointer) {
    if (strcmp(method, "AccessDialog") != 0) {
        g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.UnknownMethod",
                                                   method);
        return;
    }
    const gchar* appId = "";
    g_variant_get_child(params, 1, "&s", &appId);
    printf("asked %s\n", appId);
    fflush(stdout);
    if (gAnswer == "silent") {
        // Kept, never answered: a user who walked away from the question.
        g_object_ref(call);
        return;
    }
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    g_dbus_method_invocation_return_value(
        call, g_variant_new("(ua{sv})", gAnswer == "grant" ? 0u : 1u, &results));
}

const GDBusInterfaceVTable kVtable = {onCall, nullptr, nullptr, {}};

void onBus(GDBusConnection* bus, const gchar*, gpointer) {
    g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop", gInfo->interfaces[0],
                                      &kVtable, nullptr, nullptr, nullptr);
}

void onName(GDBusConnection*, const gchar*, gpointer) {
    printf("ready\n");
    fflush(stdout);
}

void onLost(GDBusConnection*, const gchar* name, gpointer) {
    fprintf(stderr, "portal_access: lost or could not own %s\n", name);
    exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 ||
        (strcmp(argv[2], "grant") && strcmp(argv[2], "deny") && strcmp(argv[2], "silent"))) {
        fprintf(stderr, "usage: portal_access BUS_NAME grant|deny|silent\n");
        return 2;
    }
    gAnswer = argv[2];
    gInfo = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    g_bus_own_name(G_BUS_TYPE_SESSION, argv[1], G_BUS_NAME_OWNER_FLAGS_NONE, onBus, onName, onLost,
                   nullptr, nullptr);
    g_main_loop_run(g_main_loop_new(nullptr, FALSE));
}
