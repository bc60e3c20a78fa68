#pragma once
// GTK 3, loaded when the first settings dialog is asked for.
//
// Linking GTK would load some 75 libraries into every start of the program
// and of every sketch, dialog or not. It is opened with dlopen() instead,
// and its calls are taken from this table; where it is not installed the
// dialog is not offered and nothing else changes. The calls are declared
// here with GTK's C types kept opaque, so building needs no GTK either.
#include <cstdint>

namespace platform::capture::gtk {

struct GtkWidget;
struct GdkWindow;
struct GdkDisplay;
struct GdkPixbuf;
struct AtkObject;
using gboolean = int;
using GCallback = void (*)();
using GSourceFunc = gboolean (*)(void*);

// Values of GTK's enumerations that the dialog uses.
constexpr int kOrientationHorizontal = 0, kOrientationVertical = 1;
constexpr int kPositionRight = 1;
constexpr int kWindowCenter = 1;
constexpr int kPolicyAutomatic = 1, kPolicyNever = 2;
constexpr int kColorspaceRgb = 0;
constexpr int kResponseOk = -5, kResponseCancel = -6, kResponseDeleteEvent = -4;
constexpr int kResponseDefaults = 1;

// Each call with its C signature, named as in GTK (and GDK, GLib, ATK,
// which GTK brings in).
#define GLYPHCAM_GTK_CALLS(X)                                                           \
    X(gtk_disable_setlocale, void, (void))                                              \
    X(gdk_set_allowed_backends, void, (const char*))                                    \
    X(gtk_init_check, gboolean, (int*, char***))                                        \
    X(gdk_display_get_default, GdkDisplay*, (void))                                     \
    X(gdk_x11_window_foreign_new_for_display, GdkWindow*, (GdkDisplay*, unsigned long)) \
    X(gdk_display_flush, void, (GdkDisplay*))                                           \
    X(g_main_context_iteration, gboolean, (void*, gboolean))                            \
    X(gdk_window_set_transient_for, void, (GdkWindow*, GdkWindow*))                     \
    X(gdk_window_get_origin, int, (GdkWindow*, int*, int*))                             \
    X(gdk_window_get_width, int, (GdkWindow*))                                          \
    X(gdk_window_get_height, int, (GdkWindow*))                                         \
    X(gdk_pixbuf_new, GdkPixbuf*, (int, gboolean, int, int, int))                       \
    X(gdk_pixbuf_get_pixels, uint8_t*, (GdkPixbuf*))                                    \
    X(gdk_pixbuf_get_rowstride, int, (GdkPixbuf*))                                      \
    X(gdk_pixbuf_fill, void, (GdkPixbuf*, uint32_t))                                    \
    X(g_object_unref, void, (void*))                                                    \
    X(g_signal_connect_data, unsigned long,                                             \
      (void*, const char*, GCallback, void*, void (*)(void*, void*), int))              \
    X(g_timeout_add, unsigned, (unsigned, GSourceFunc, void*))                          \
    X(g_source_remove, gboolean, (unsigned))                                            \
    X(gtk_dialog_new, GtkWidget*, (void))                                               \
    X(gtk_dialog_add_button, GtkWidget*, (GtkWidget*, const char*, int))                \
    X(gtk_dialog_set_default_response, void, (GtkWidget*, int))                         \
    X(gtk_dialog_run, int, (GtkWidget*))                                                \
    X(gtk_dialog_response, void, (GtkWidget*, int))                                     \
    X(gtk_dialog_get_content_area, GtkWidget*, (GtkWidget*))                            \
    X(gtk_window_set_title, void, (GtkWidget*, const char*))                            \
    X(gtk_window_set_modal, void, (GtkWidget*, gboolean))                               \
    X(gtk_window_set_position, void, (GtkWidget*, int))                                 \
    X(gtk_window_get_size, void, (GtkWidget*, int*, int*))                              \
    X(gtk_window_move, void, (GtkWidget*, int, int))                                    \
    X(gtk_widget_realize, void, (GtkWidget*))                                           \
    X(gtk_widget_get_window, GdkWindow*, (GtkWidget*))                                  \
    X(gtk_widget_show_all, void, (GtkWidget*))                                          \
    X(gtk_widget_destroy, void, (GtkWidget*))                                           \
    X(gtk_widget_set_sensitive, void, (GtkWidget*, gboolean))                           \
    X(gtk_widget_set_hexpand, void, (GtkWidget*, gboolean))                             \
    X(gtk_widget_set_size_request, void, (GtkWidget*, int, int))                        \
    X(gtk_widget_get_accessible, AtkObject*, (GtkWidget*))                              \
    X(atk_object_set_name, void, (AtkObject*, const char*))                             \
    X(gtk_container_add, void, (GtkWidget*, GtkWidget*))                                \
    X(gtk_container_set_border_width, void, (GtkWidget*, unsigned))                     \
    X(gtk_box_new, GtkWidget*, (int, int))                                              \
    X(gtk_box_pack_start, void, (GtkWidget*, GtkWidget*, gboolean, gboolean, unsigned)) \
    X(gtk_grid_new, GtkWidget*, (void))                                                 \
    X(gtk_grid_attach, void, (GtkWidget*, GtkWidget*, int, int, int, int))              \
    X(gtk_grid_set_row_spacing, void, (GtkWidget*, unsigned))                           \
    X(gtk_grid_set_column_spacing, void, (GtkWidget*, unsigned))                        \
    X(gtk_scrolled_window_new, GtkWidget*, (void*, void*))                              \
    X(gtk_scrolled_window_set_policy, void, (GtkWidget*, int, int))                     \
    X(gtk_scrolled_window_set_min_content_height, void, (GtkWidget*, int))              \
    X(gtk_label_new, GtkWidget*, (const char*))                                         \
    X(gtk_label_set_xalign, void, (GtkWidget*, float))                                  \
    X(gtk_image_new_from_pixbuf, GtkWidget*, (GdkPixbuf*))                              \
    X(gtk_image_set_from_pixbuf, void, (GtkWidget*, GdkPixbuf*))                        \
    X(gtk_scale_new_with_range, GtkWidget*, (int, double, double, double))              \
    X(gtk_scale_set_digits, void, (GtkWidget*, int))                                    \
    X(gtk_scale_set_value_pos, void, (GtkWidget*, int))                                 \
    X(gtk_range_set_value, void, (GtkWidget*, double))                                  \
    X(gtk_range_get_value, double, (GtkWidget*))                                        \
    X(gtk_check_button_new, GtkWidget*, (void))                                         \
    X(gtk_toggle_button_set_active, void, (GtkWidget*, gboolean))                       \
    X(gtk_toggle_button_get_active, gboolean, (GtkWidget*))                             \
    X(gtk_combo_box_text_new, GtkWidget*, (void))                                       \
    X(gtk_combo_box_text_append, void, (GtkWidget*, const char*, const char*))          \
    X(gtk_combo_box_set_active_id, gboolean, (GtkWidget*, const char*))                 \
    X(gtk_combo_box_get_active_id, const char*, (GtkWidget*))                           \
    X(gtk_button_new_with_label, GtkWidget*, (const char*))

struct GtkLib {
#define GLYPHCAM_GTK_MEMBER(name, result, args) result(*name) args = nullptr;
    GLYPHCAM_GTK_CALLS(GLYPHCAM_GTK_MEMBER)
#undef GLYPHCAM_GTK_MEMBER
};

enum class GtkState {
    Ready,      // loaded and connected to the display
    NotFound,   // the library (or one of its calls) is not there
    NoDisplay,  // loaded, but it could not open the display
};

// Loads and initialises GTK once for the process; the table, or nullptr
// with *state saying why not. Main thread only: GTK is not thread-safe.
const GtkLib* gtkLib(GtkState* state);

// The X error handlers, GDK's while a dialog runs and the program's the rest
// of the time. GDK puts in its own when it opens its display: they ignore
// errors on any display GDK did not open and end the process with _exit on
// a lost connection, so that, left in place, errors on the program's window
// would go unseen and losing the X server would skip the program's exit
// path. gtkLib() puts back the ones that were there before; a dialog puts
// GDK's in place for its time (its error traps need them) and then back the
// ones it found.
class GdkXHandlers {
  public:
    GdkXHandlers();
    ~GdkXHandlers();
    GdkXHandlers(const GdkXHandlers&) = delete;
    GdkXHandlers& operator=(const GdkXHandlers&) = delete;

  private:
    // Xlib's handler types, kept opaque here as GTK's are.
    void (*error_)();
    void (*ioError_)();
};

}  // namespace platform::capture::gtk
