#pragma once
// "Show the settings for this source": the modal dialog behind the camera
// component's settingsDialog, as a view chosen when it is asked for.
//
// The component knows only this interface; which view answers depends on
// where the program runs (a terminal today; a desktop dialog where one can
// be shown). Views are tried in the table's order and the first that can be
// shown here is used; none at all means the dialog is abandoned
// (kDialogCancelErr), as a user who closed it would.
#include <memory>
#include <vector>

#include "platform/capture/source.h"
#include "platform/services/errors.h"

namespace platform::capture {

class SettingsView {
  public:
    virtual ~SettingsView() = default;
    // Modal: returns when the user has closed it. noErr with their settings
    // on the source; kDialogCancelErr with every control as it was before.
    virtual OSErr run(Source& source) = 0;
};

struct SettingsViewKind {
    const char* name;  // "terminal"
    // A view for this process now, or nullptr where it cannot be shown
    // (standard input is no terminal, there is no display).
    std::unique_ptr<SettingsView> (*open)();
};

// Every kind of view, most wanted first.
const std::vector<const SettingsViewKind*>& settingsViews();
// The first view that can be shown now (or the one a test put in place:
// capture/seams.h); nullptr when none can.
std::unique_ptr<SettingsView> openSettingsView();

// The terminal prompt's entry (settings_prompt.h).
extern const SettingsViewKind kTerminalSettingsView;

}  // namespace platform::capture
