// The camera settings dialog's costs, in a sketch's setting: a GLUT window
// behind it and the test card as the camera. For the first dialog and for
// later ones: the time to open a view (the first loads and initialises
// GTK), the time until the dialog has drawn itself on screen, and the
// resident memory each step adds. Each dialog is cancelled as soon as it
// has been drawn. Needs a display.
// Usage: bench_dialog [DIALOGS]
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "glyphcam/runner/ofAppRunner.h"
#include "glyphcam/runner/ofRunnerState.h"
#include "glyphcam/runner/ofSimpleApp.h"
#include "measure.h"
#include "platform/capture/settings_view.h"
#include "platform/capture/testcard/pattern_source.h"

using namespace platform::capture;

namespace {

long residentKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

// The few GTK calls the bench makes itself, from the copy the dialog loaded.
struct GList {
    void* data;
    GList* next;
    GList* prev;
};
struct Gtk {
    unsigned (*timeoutAdd)(unsigned, int (*)(void*), void*);
    GList* (*toplevels)();
    void (*listFree)(GList*);
    const char* (*title)(void*);
    unsigned long (*connect)(void*, const char*, void (*)(), void*, void*, int);
    void (*respond)(void*, int);
};
Gtk gtk;

double gShown = 0;
long gShownKb = 0;
void* gDialog = nullptr;

int cancelNow(void*) {
    gtk.respond(gDialog, -6);  // Cancel
    return 0;
}

void drawn() {
    if (gShown == 0) {
        gShown = bench::wallSeconds();
        gShownKb = residentKb();
        gtk.timeoutAdd(0, cancelNow, nullptr);
    }
}

// Polled from the dialog's own loop until the dialog exists; then waits for
// its first drawing.
int findDialog(void*) {
    GList* all = gtk.toplevels();
    for (GList* l = all; l; l = l->next) {
        const char* title = gtk.title(l->data);
        if (title && std::strcmp(title, "Camera Settings") == 0) {
            gDialog = l->data;
            gtk.connect(gDialog, "draw", reinterpret_cast<void (*)()>(&drawn), nullptr, nullptr,
                        1 /* after */);
        }
    }
    gtk.listFree(all);
    return gDialog ? 0 : 1;
}

bool loadGtkCalls() {
    void* h = dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_NOLOAD);
    if (!h)
        return false;
    gtk.timeoutAdd = reinterpret_cast<decltype(gtk.timeoutAdd)>(dlsym(h, "g_timeout_add"));
    gtk.toplevels =
        reinterpret_cast<decltype(gtk.toplevels)>(dlsym(h, "gtk_window_list_toplevels"));
    gtk.listFree = reinterpret_cast<decltype(gtk.listFree)>(dlsym(h, "g_list_free"));
    gtk.title = reinterpret_cast<decltype(gtk.title)>(dlsym(h, "gtk_window_get_title"));
    gtk.connect = reinterpret_cast<decltype(gtk.connect)>(dlsym(h, "g_signal_connect_data"));
    gtk.respond = reinterpret_cast<decltype(gtk.respond)>(dlsym(h, "gtk_dialog_response"));
    return gtk.timeoutAdd && gtk.toplevels && gtk.listFree && gtk.title && gtk.connect &&
           gtk.respond;
}

}  // namespace

int main(int argc, char** argv) {
    const int dialogs = argc > 1 ? std::atoi(argv[1]) : 5;
    ofSetAppName("bench_dialog");
    ofSetupOpenGL(853, 640, 0);
    ofRunnerStart(new ofSimpleApp());  // the window draws (an empty app) behind the dialog
    TestCardSource card;
    card.open(64, 48);

    const long startKb = residentKb();
    for (int i = 0; i < dialogs; ++i) {
        const long beforeKb = residentKb();
        const double t0 = bench::wallSeconds();
        std::unique_ptr<SettingsView> view = openSettingsView();
        const double t1 = bench::wallSeconds();
        const long openedKb = residentKb();
        if (!view || !loadGtkCalls()) {
            fprintf(stderr, "no desktop dialog here (GTK 3 missing, or no display)\n");
            return 1;
        }
        gShown = 0;
        gDialog = nullptr;
        gtk.timeoutAdd(1, findDialog, nullptr);
        view->previewWidth = 64;
        view->previewHeight = 48;
        view->run(card);
        const long afterKb = residentKb();
        if (gShown == 0) {
            fprintf(stderr, "the dialog never drew itself\n");
            return 1;
        }
        printf(
            "%s dialog: view %.1f ms (+%ld KiB), on screen %.1f ms after the ask "
            "(+%ld KiB more), %+ld KiB once closed\n",
            i == 0 ? "first" : "later", (t1 - t0) * 1e3, openedKb - beforeKb, (gShown - t0) * 1e3,
            gShownKb - openedKb, afterKb - beforeKb);
    }
    printf("resident memory added by %d dialogs: %ld KiB\n", dialogs, residentKb() - startKb);
    return 0;
}
