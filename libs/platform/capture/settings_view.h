#pragma once
// "Show the settings for this source": the modal dialog behind the camera
// component's settingsDialog, as a view chosen when it is asked for.
//
// The component knows only this interface; which view answers depends on
// where the program runs (a desktop dialog where one can be shown, else a
// terminal). Views are tried in the table's order and the first that can be
// shown here is used; none at all means the dialog is abandoned
// (kDialogCancelErr), as a user who closed it would, after one line saying
// what would have made one possible.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/capture/source.h"
#include "platform/services/errors.h"

namespace platform::capture {

// The cameras a view may offer in place of the one it is given.
struct CameraSwitch {
    std::vector<std::string> names;  // every camera, as the program's list names them
    std::string current;             // the name of the source run() is given
    // Opens the camera of that name at the preview size; nullptr when it
    // cannot be. It waits on the device: a view calls it off its own thread,
    // and it shares nothing with the caller (it may outlive it).
    std::function<std::unique_ptr<Source>(const std::string& name)> open;
};

class SettingsView {
  public:
    virtual ~SettingsView() = default;
    // Modal: returns when the user has closed it. noErr with their settings
    // on the source; kDialogCancelErr with every control as it was before.
    // A view that offers `cameras` may end on another camera: `chosen` names
    // it and `chosenSource` holds it, open, with the user's settings on it
    // (and the source given back as it was before).
    virtual OSErr run(Source& source) = 0;

    // The size the source delivers frames at (its open()), for a view that
    // shows the picture; 0 x 0 when there is none.
    int previewWidth = 0, previewHeight = 0;
    CameraSwitch cameras;
    std::string chosen;
    std::unique_ptr<Source> chosenSource;
};

struct SettingsViewKind {
    const char* name;  // "desktop", "terminal"
    // A view for this process now, or nullptr where it cannot be shown
    // (standard input is no terminal, there is no display).
    std::unique_ptr<SettingsView> (*open)();
    // After open() declined: what the user could do to have this view, for
    // the line said when no view at all can be shown; nullptr for nothing.
    const char* (*remedy)();
};

// Every kind of view, most wanted first.
const std::vector<const SettingsViewKind*>& settingsViews();
// The first view that can be shown now (or the one a test put in place:
// capture/seams.h); nullptr when none can.
std::unique_ptr<SettingsView> openSettingsView();

// The desktop dialog's entry (gtk/gtk_settings_view.cpp).
extern const SettingsViewKind kDesktopSettingsView;
// The terminal prompt's entry (settings_prompt.h).
extern const SettingsViewKind kTerminalSettingsView;

}  // namespace platform::capture
