// The camera settings as a desktop dialog: GTK 3, loaded on first use.
//
// Modal over the program's window (which goes on drawing behind it), with
// the camera's live picture at the top and one row per control below. Every
// change reaches the camera at once; "Defaults" puts every control to its
// default, "Cancel" (or closing the dialog, or the program's window) puts
// every control back as it was, "OK" keeps them.
//
// Where the caller offers other cameras, a "Camera" chooser at the top
// switches the picture and the rows to the one chosen: it is opened on a
// thread of its own (opening waits on the device) and shown once open; the
// camera left goes back as it was. OK ends on the camera shown.
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/capture/gtk/gtk_lib.h"
#include "platform/capture/sequence_grabber.h"
#include "platform/capture/settings_model.h"
#include "platform/capture/settings_view.h"
#include "platform/desktop/modal_window.h"

namespace platform::capture {
namespace {

using namespace gtk;

constexpr int kPreviewWidth = 320, kPreviewHeight = 240;  // at most; the picture's shape kept
constexpr unsigned kTickMs = 16;   // the program's window is drawn at its own frame rate
constexpr int kRefreshTicks = 60;  // rows read again about once a second

class DesktopView;

struct RowWidgets {
    DesktopView* owner;
    uint32_t id;
    RowKind kind;
    GtkWidget* label;
    GtkWidget* widget;
};

// A camera being opened for the dialog, shared with the thread opening it.
struct Opening {
    std::mutex mutex;
    bool done = false;
    std::unique_ptr<Source> source;  // nullptr when done and it could not be opened
    std::string name;
};

class DesktopView : public SettingsView {
  public:
    explicit DesktopView(const GtkLib& g) : g_(g) {}
    OSErr run(Source& source) override;

  private:
    GtkWidget* buildRows();
    GtkWidget* buildChooser();
    void cameraChanged();
    // Shows `source` (owned, unless it is the one run() was given) in the
    // picture and the rows.
    void show(Source* source, std::unique_ptr<Source> owned, const std::string& name);
    void takeOpened();
    // Builds the rows anew when the model's are other controls than the
    // widgets' (a camera that lists others after a reconnect).
    void rebuildIfChanged();
    GtkWidget* widgetFor(const SettingsRow& r, RowWidgets* row);
    GtkWidget* buildPreview();
    void placeOver(unsigned long xWindow);
    // Shows what the model holds, without the widgets' signals acting on it.
    void sync();
    void changed(RowWidgets* row);
    void tick();
    void showFrame();

    static void onChanged(GtkWidget*, void* data) {
        auto* row = static_cast<RowWidgets*>(data);
        row->owner->changed(row);
    }
    static void onCameraChanged(GtkWidget*, void* data) {
        static_cast<DesktopView*>(data)->cameraChanged();
    }
    static gboolean onTick(void* data) {
        static_cast<DesktopView*>(data)->tick();
        return 1;
    }
    void connect(GtkWidget* w, const char* signal, RowWidgets* row) {
        g_.g_signal_connect_data(w, signal, reinterpret_cast<GCallback>(&onChanged), row, nullptr,
                                 0);
    }

    const GtkLib& g_;
    Source* source_ = nullptr;       // the camera shown
    Source* given_ = nullptr;        // the one run() was given
    std::unique_ptr<Source> owned_;  // the camera shown, when it is another
    std::string shownName_;
    std::shared_ptr<Opening> opening_;
    GtkWidget* chooser_ = nullptr;
    GtkWidget* rowsBox_ = nullptr;  // holds grid_, the rows
    GtkWidget* grid_ = nullptr;
    std::unique_ptr<SettingsModel> model_;
    std::vector<std::unique_ptr<RowWidgets>> rows_;
    bool updating_ = false;
    GtkWidget* dialog_ = nullptr;
    const ModalWindow* window_ = nullptr;
    bool windowClosed_ = false;
    int ticks_ = 0;
    // The picture: the source's frame, and the dialog's copy of it.
    std::vector<uint8_t> argb_;
    GdkPixbuf* pixbuf_ = nullptr;
    GtkWidget* image_ = nullptr;
    int pictureWidth_ = 0, pictureHeight_ = 0;
};

GtkWidget* DesktopView::widgetFor(const SettingsRow& r, RowWidgets* row) {
    GtkWidget* w = nullptr;
    switch (r.kind) {
        case RowKind::Slider:
            if (r.maximum <= r.minimum) {  // nothing to choose: its value alone
                w = g_.gtk_label_new(std::to_string(r.value).c_str());
                break;
            }
            w = g_.gtk_scale_new_with_range(kOrientationHorizontal, r.minimum, r.maximum, r.step);
            g_.gtk_scale_set_digits(w, 0);
            g_.gtk_scale_set_value_pos(w, kPositionRight);
            g_.gtk_widget_set_size_request(w, 260, -1);
            g_.gtk_range_set_value(w, r.value);
            connect(w, "value-changed", row);
            break;
        case RowKind::CheckBox:
            w = g_.gtk_check_button_new();
            g_.gtk_toggle_button_set_active(w, r.value != 0);
            connect(w, "toggled", row);
            break;
        case RowKind::Combo:
            w = g_.gtk_combo_box_text_new();
            for (const auto& [value, label] : r.entries)
                g_.gtk_combo_box_text_append(w, std::to_string(value).c_str(), label.c_str());
            g_.gtk_combo_box_set_active_id(w, std::to_string(r.value).c_str());
            connect(w, "changed", row);
            break;
        case RowKind::Button:
            w = g_.gtk_button_new_with_label(r.name.c_str());
            connect(w, "clicked", row);
            break;
    }
    g_.gtk_widget_set_hexpand(w, 1);
    // Assistive technology finds each control by its name.
    g_.atk_object_set_name(g_.gtk_widget_get_accessible(w), r.name.c_str());
    return w;
}

GtkWidget* DesktopView::buildRows() {
    GtkWidget* grid = g_.gtk_grid_new();
    g_.gtk_grid_set_row_spacing(grid, 6);
    g_.gtk_grid_set_column_spacing(grid, 12);
    int top = 0;
    for (const SettingsRow& r : model_->rows()) {
        rows_.push_back(
            std::make_unique<RowWidgets>(RowWidgets{this, r.id, r.kind, nullptr, nullptr}));
        RowWidgets* row = rows_.back().get();
        row->label = g_.gtk_label_new(r.kind == RowKind::Button ? "" : r.name.c_str());
        g_.gtk_label_set_xalign(row->label, 0.0f);
        row->widget = widgetFor(r, row);
        g_.gtk_grid_attach(grid, row->label, 0, top, 1, 1);
        g_.gtk_grid_attach(grid, row->widget, 1, top, 1, 1);
        ++top;
    }
    if (model_->rows().empty())
        g_.gtk_grid_attach(grid, g_.gtk_label_new("This camera has no settings to change."), 0, 0,
                           2, 1);
    sync();
    return grid;
}

void DesktopView::rebuildIfChanged() {
    const std::vector<SettingsRow>& rows = model_->rows();
    bool same = rows.size() == rows_.size();
    for (size_t i = 0; same && i < rows.size(); ++i)
        same = rows[i].id == rows_[i]->id && rows[i].kind == rows_[i]->kind;
    if (same || !rowsBox_)
        return;
    g_.gtk_widget_destroy(grid_);
    rows_.clear();
    grid_ = buildRows();
    g_.gtk_box_pack_start(rowsBox_, grid_, 1, 1, 0);
    g_.gtk_widget_show_all(grid_);
}

GtkWidget* DesktopView::buildPreview() {
    const int w = previewWidth, h = previewHeight;
    if (w <= 0 || h <= 0)
        return nullptr;
    const double scale = std::min(double(kPreviewWidth) / w, double(kPreviewHeight) / h);
    pictureWidth_ = std::max(1, int(std::lround(w * scale)));
    pictureHeight_ = std::max(1, int(std::lround(h * scale)));
    pixbuf_ = g_.gdk_pixbuf_new(kColorspaceRgb, 0, 8, pictureWidth_, pictureHeight_);
    if (!pixbuf_)
        return nullptr;
    g_.gdk_pixbuf_fill(pixbuf_, 0x000000ff);
    argb_.assign(size_t(w) * h * 4, 0);
    image_ = g_.gtk_image_new_from_pixbuf(pixbuf_);
    return image_;
}

void DesktopView::showFrame() {
    if (!pixbuf_ || !source_->idle(argb_.data(), previewWidth, previewHeight))
        return;
    uint8_t* out = g_.gdk_pixbuf_get_pixels(pixbuf_);
    const int stride = g_.gdk_pixbuf_get_rowstride(pixbuf_);
    const int w = previewWidth, h = previewHeight;
    for (int y = 0; y < pictureHeight_; ++y) {
        const uint8_t* in = argb_.data() + size_t(y * h / pictureHeight_) * w * 4;
        uint8_t* o = out + size_t(y) * stride;
        for (int x = 0; x < pictureWidth_; ++x) {
            const uint8_t* p = in + size_t(x * w / pictureWidth_) * 4;
            o[0] = p[1], o[1] = p[2], o[2] = p[3];
            o += 3;
        }
    }
    // The image keeps its own copy for drawing; setting the picture again
    // makes it take the new one.
    g_.gtk_image_set_from_pixbuf(image_, pixbuf_);
}

void DesktopView::sync() {
    updating_ = true;
    for (const auto& row : rows_) {
        const SettingsRow* r = model_->row(row->id);
        if (!r)
            continue;
        switch (row->kind) {
            case RowKind::Slider:
                if (r->maximum > r->minimum &&
                    std::lround(g_.gtk_range_get_value(row->widget)) != r->value)
                    g_.gtk_range_set_value(row->widget, r->value);
                break;
            case RowKind::CheckBox:
                if ((g_.gtk_toggle_button_get_active(row->widget) != 0) != (r->value != 0))
                    g_.gtk_toggle_button_set_active(row->widget, r->value != 0);
                break;
            case RowKind::Combo: {
                const char* id = g_.gtk_combo_box_get_active_id(row->widget);
                if (!id || std::strtol(id, nullptr, 10) != r->value)
                    g_.gtk_combo_box_set_active_id(row->widget, std::to_string(r->value).c_str());
                break;
            }
            case RowKind::Button:
                break;
        }
        g_.gtk_widget_set_sensitive(row->label, r->sensitive);
        g_.gtk_widget_set_sensitive(row->widget, r->sensitive);
    }
    updating_ = false;
}

void DesktopView::changed(RowWidgets* row) {
    if (updating_)
        return;
    const SettingsRow* r = model_->row(row->id);
    if (!r)
        return;
    int32_t value = 0;
    switch (row->kind) {
        case RowKind::Slider: {
            // A slider moves freely; the control takes whole steps.
            const double v = g_.gtk_range_get_value(row->widget);
            const long steps = std::lround((v - r->minimum) / r->step);
            value = int32_t(std::min<long>(r->maximum, r->minimum + steps * long(r->step)));
            break;
        }
        case RowKind::CheckBox:
            value = g_.gtk_toggle_button_get_active(row->widget) ? 1 : 0;
            break;
        case RowKind::Combo: {
            const char* id = g_.gtk_combo_box_get_active_id(row->widget);
            if (!id)
                return;
            value = int32_t(std::strtol(id, nullptr, 10));
            break;
        }
        case RowKind::Button:
            value = 1;
            break;
    }
    if (row->kind != RowKind::Button && value == r->value)
        return;
    model_->set(row->id, value);
    sync();
}

GtkWidget* DesktopView::buildChooser() {
    if (cameras.names.empty() || !cameras.open)
        return nullptr;
    chooser_ = g_.gtk_combo_box_text_new();
    for (size_t i = 0; i < cameras.names.size(); ++i)
        g_.gtk_combo_box_text_append(chooser_, std::to_string(i).c_str(), cameras.names[i].c_str());
    const auto current = std::find(cameras.names.begin(), cameras.names.end(), cameras.current);
    if (current != cameras.names.end())
        g_.gtk_combo_box_set_active_id(chooser_,
                                       std::to_string(current - cameras.names.begin()).c_str());
    g_.gtk_widget_set_hexpand(chooser_, 1);
    g_.atk_object_set_name(g_.gtk_widget_get_accessible(chooser_), "Camera");
    g_.g_signal_connect_data(chooser_, "changed", reinterpret_cast<GCallback>(&onCameraChanged),
                             this, nullptr, 0);
    GtkWidget* grid = g_.gtk_grid_new();
    g_.gtk_grid_set_column_spacing(grid, 12);
    GtkWidget* label = g_.gtk_label_new("Camera");
    g_.gtk_label_set_xalign(label, 0.0f);
    g_.gtk_grid_attach(grid, label, 0, 0, 1, 1);
    g_.gtk_grid_attach(grid, chooser_, 1, 0, 1, 1);
    return grid;
}

void DesktopView::cameraChanged() {
    if (updating_ || opening_)
        return;
    const char* id = g_.gtk_combo_box_get_active_id(chooser_);
    if (!id)
        return;
    const size_t index = std::strtoul(id, nullptr, 10);
    if (index >= cameras.names.size() || cameras.names[index] == shownName_)
        return;
    const std::string& name = cameras.names[index];
    if (name == cameras.current) {
        show(given_, nullptr, name);
        return;
    }
    // One camera opened at a time: the chooser waits for it.
    g_.gtk_widget_set_sensitive(chooser_, 0);
    opening_ = std::make_shared<Opening>();
    opening_->name = name;
    // Left to end on its own if the dialog closes first; what it opened
    // then is closed there.
    std::thread([opening = opening_, open = cameras.open, name] {
        pthread_setname_np(pthread_self(), "settings-open");
        std::unique_ptr<Source> source = open(name);
        std::lock_guard<std::mutex> lock(opening->mutex);
        opening->source = std::move(source);
        opening->done = true;
    }).detach();
}

void DesktopView::takeOpened() {
    std::unique_ptr<Source> source;
    {
        std::lock_guard<std::mutex> lock(opening_->mutex);
        if (!opening_->done)
            return;
        source = std::move(opening_->source);
    }
    const std::string name = opening_->name;
    opening_.reset();
    g_.gtk_widget_set_sensitive(chooser_, 1);
    if (source) {
        Source* shown = source.get();
        show(shown, std::move(source), name);
        return;
    }
    // It could not be opened (the line why is said): the chooser shows the
    // camera still shown.
    const auto shown = std::find(cameras.names.begin(), cameras.names.end(), shownName_);
    updating_ = true;
    g_.gtk_combo_box_set_active_id(chooser_, std::to_string(shown - cameras.names.begin()).c_str());
    updating_ = false;
}

void DesktopView::show(Source* source, std::unique_ptr<Source> owned, const std::string& name) {
    // The camera left goes back as it was: only the one OK ends on keeps
    // what was changed.
    model_->cancel();
    rows_.clear();
    g_.gtk_widget_destroy(grid_);
    model_ = std::make_unique<SettingsModel>(*source);
    source_ = source;
    owned_ = std::move(owned);  // a camera shown before it is closed
    shownName_ = name;
    grid_ = buildRows();
    g_.gtk_box_pack_start(rowsBox_, grid_, 1, 1, 0);
    g_.gtk_widget_show_all(grid_);
}

void DesktopView::tick() {
    if (window_ && !windowClosed_ && !window_->pump()) {
        windowClosed_ = true;
        g_.gtk_dialog_response(dialog_, kResponseCancel);
        return;
    }
    if (opening_)
        takeOpened();
    showFrame();
    // The camera's answers to what was set (a PipeWire node answers later),
    // and what a read off this thread found, as they come.
    bool changed = model_->poll();
    // Another program (or the camera itself) may change a control.
    if (++ticks_ % kRefreshTicks == 0)
        changed = model_->refresh() || changed;
    if (changed) {
        rebuildIfChanged();
        sync();
    }
}

void DesktopView::placeOver(unsigned long xWindow) {
    GdkDisplay* display = g_.gdk_display_get_default();
    GdkWindow* parent =
        display ? g_.gdk_x11_window_foreign_new_for_display(display, xWindow) : nullptr;
    if (!parent) {
        g_.gtk_window_set_position(dialog_, kWindowCenter);
        return;
    }
    g_.gtk_widget_realize(dialog_);
    g_.gdk_window_set_transient_for(g_.gtk_widget_get_window(dialog_), parent);
    // A window manager centres a transient dialog over its window; without
    // one it is placed here.
    int x = 0, y = 0, w = 0, h = 0;
    g_.gdk_window_get_origin(parent, &x, &y);
    g_.gtk_window_get_size(dialog_, &w, &h);
    g_.gtk_window_move(dialog_, x + (g_.gdk_window_get_width(parent) - w) / 2,
                       y + (g_.gdk_window_get_height(parent) - h) / 2);
    g_.g_object_unref(parent);
}

OSErr DesktopView::run(Source& source) {
    // GDK's X error handlers for the dialog's time, the program's after it.
    const GdkXHandlers gdkHandlers;
    source_ = given_ = &source;
    shownName_ = cameras.current;
    model_ = std::make_unique<SettingsModel>(source);
    window_ = modalWindow();

    dialog_ = g_.gtk_dialog_new();
    g_.gtk_window_set_title(dialog_, "Camera Settings");
    g_.gtk_window_set_modal(dialog_, 1);
    g_.gtk_dialog_add_button(dialog_, "Defaults", kResponseDefaults);
    g_.gtk_dialog_add_button(dialog_, "Cancel", kResponseCancel);
    g_.gtk_dialog_add_button(dialog_, "OK", kResponseOk);
    g_.gtk_dialog_set_default_response(dialog_, kResponseOk);

    GtkWidget* content = g_.gtk_dialog_get_content_area(dialog_);
    g_.gtk_container_set_border_width(content, 12);
    GtkWidget* box = g_.gtk_box_new(kOrientationVertical, 12);
    if (GtkWidget* chooser = buildChooser())
        g_.gtk_box_pack_start(box, chooser, 0, 0, 0);
    if (GtkWidget* picture = buildPreview())
        g_.gtk_box_pack_start(box, picture, 0, 0, 0);
    const std::string note = source.settingsNote();
    if (!note.empty()) {
        GtkWidget* line = g_.gtk_label_new(note.c_str());
        g_.gtk_label_set_xalign(line, 0.0f);
        g_.gtk_box_pack_start(box, line, 0, 0, 0);
    }
    GtkWidget* scroller = g_.gtk_scrolled_window_new(nullptr, nullptr);
    g_.gtk_scrolled_window_set_policy(scroller, kPolicyNever, kPolicyAutomatic);
    g_.gtk_scrolled_window_set_min_content_height(scroller, 320);
    rowsBox_ = g_.gtk_box_new(kOrientationVertical, 0);
    grid_ = buildRows();
    g_.gtk_box_pack_start(rowsBox_, grid_, 1, 1, 0);
    g_.gtk_container_add(scroller, rowsBox_);
    g_.gtk_box_pack_start(box, scroller, 1, 1, 0);
    g_.gtk_container_add(content, box);

    const unsigned long xWindow = window_ ? window_->xWindow() : 0;
    g_.gtk_widget_show_all(dialog_);
    if (xWindow)
        placeOver(xWindow);
    else
        g_.gtk_window_set_position(dialog_, kWindowCenter);

    if (window_)
        window_->begin();
    const unsigned timer = g_.g_timeout_add(kTickMs, &DesktopView::onTick, this);
    int answer = kResponseCancel;
    for (;;) {
        answer = g_.gtk_dialog_run(dialog_);
        if (answer != kResponseDefaults || windowClosed_)
            break;
        model_->defaults();
        rebuildIfChanged();
        sync();
    }
    g_.g_source_remove(timer);
    const bool kept = answer == kResponseOk && !windowClosed_;
    if (!kept)
        model_->cancel();
    // Answers that came meanwhile are said now; those yet to come, by the
    // camera component as the program goes on. OK keeps what the camera is
    // known to hold: a value still unanswered is not stored.
    model_->poll();
    // A camera still being opened is closed where it is opened.
    opening_.reset();

    g_.gtk_widget_destroy(dialog_);
    dialog_ = nullptr;
    if (pixbuf_)
        g_.g_object_unref(pixbuf_);
    pixbuf_ = nullptr;
    // The dialog leaves the screen now, not at GTK's next turn, which may
    // never come.
    while (g_.g_main_context_iteration(nullptr, 0)) {
    }
    if (GdkDisplay* display = g_.gdk_display_get_default())
        g_.gdk_display_flush(display);
    rows_.clear();
    model_.reset();
    chosen = kept ? shownName_ : cameras.current;
    if (kept)
        chosenSource = std::move(owned_);
    owned_.reset();
    source_ = given_ = nullptr;
    chooser_ = rowsBox_ = grid_ = nullptr;
    if (window_)
        window_->end();
    return kept ? noErr : kDialogCancelErr;
}

GtkState gState = GtkState::Ready;

std::unique_ptr<SettingsView> openDesktopView() {
    const GtkLib* lib = gtkLib(&gState);
    if (!lib)
        return nullptr;
    return std::make_unique<DesktopView>(*lib);
}

const char* desktopRemedy() {
    switch (gState) {
        case GtkState::NotFound:
            return "cannot show the camera settings dialog: GTK 3 is not installed \u2014 install "
                   "the package libgtk-3-0, or start the program from a terminal to change the "
                   "settings there";
        case GtkState::NoDisplay:
            return "cannot show the camera settings dialog: GTK cannot open the display \u2014 "
                   "start the program from a graphical session, or from a terminal to change the "
                   "settings there";
        case GtkState::Ready:
            break;
    }
    return nullptr;
}

}  // namespace

const SettingsViewKind kDesktopSettingsView = {"desktop", openDesktopView, desktopRemedy};

}  // namespace platform::capture
