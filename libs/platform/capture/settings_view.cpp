/*
 * Picks the view that will show a source's settings, by asking each kind in the table to open
 * until one does.
 */
#include "platform/capture/settings_view.h"

#include "platform/capture/seams.h"
#include "platform/desktop/report.h"

namespace platform::capture {

const std::vector<const SettingsViewKind*>& settingsViews() {
    static const std::vector<const SettingsViewKind*> table = {&kDesktopSettingsView,
                                                               &kTerminalSettingsView};
    return table;
}

std::unique_ptr<SettingsView> openSettingsView() {
    // An installed factory has the last word: even its nullptr is returned, without trying the
    // table or reporting a remedy.
    if (SettingsViewFactory factory = captureSeams.settingsView.load())
        return factory();
    for (const SettingsViewKind* kind : settingsViews())
        if (std::unique_ptr<SettingsView> view = kind->open())
            return view;
    // Only the first remedy offered is reported; kinds without a remedy function are passed over.
    for (const SettingsViewKind* kind : settingsViews())
        if (const char* remedy = kind->remedy ? kind->remedy() : nullptr) {
            report("%s", remedy);
            break;
        }
    return nullptr;
}

}  // namespace platform::capture
