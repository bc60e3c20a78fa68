#pragma once
// What a settings dialog shows for a source, apart from any toolkit: one row
// per control, the kind of widget it takes, whether it can be changed now,
// and the three ways out (defaults, cancel, OK).
//
// Every change goes to the source at once, so the picture shows it, and the
// rows are read again afterwards: one control may turn others inactive (auto
// exposure governs exposure time). Cancel puts every control back as it was
// when the model was made. A route whose camera answers a set later (a
// PipeWire node) shows the value asked until then; poll() takes the answers
// as they come, on the thread the model lives on, and says each value the
// camera refused in one line.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/capture/source.h"

namespace platform::capture {

enum class RowKind : uint8_t {
    Slider,    // an integer: a slider with its value
    CheckBox,  // a boolean
    Combo,     // a menu, or an integer menu labelled with its values
    Button,    // an action: pressing it is the whole of it
};

struct SettingsRow {
    uint32_t id = 0;
    std::string name;
    RowKind kind = RowKind::Slider;
    int32_t minimum = 0, maximum = 0, step = 1, defaultValue = 0;
    int32_t value = 0;
    bool sensitive = true;                                 // false: governed by another control now
    std::vector<std::pair<int32_t, std::string>> entries;  // Combo: value and label
};

RowKind rowKindFor(const ControlInfo& control);
SettingsRow rowFor(const ControlInfo& control);

class SettingsModel {
  public:
    explicit SettingsModel(Source& source);

    const std::vector<SettingsRow>& rows() const { return rows_; }
    const SettingsRow* row(uint32_t id) const;

    // Sets one control; false when the source refused it (said in one
    // line). The rows are read again either way, so they show what the
    // device holds, or the value asked while its answer is to come.
    bool set(uint32_t id, int32_t value);
    // Every control to its default.
    void defaults();
    // Every control back as it was when the model was made.
    void cancel();
    // (Either says in a line each the controls the camera refused.)
    // Reads the rows again (another program may have changed a control)
    // from what the source last knew, without waiting on the device: a
    // route that reads off this thread has its answer taken up by poll();
    // true when anything shown changed.
    bool refresh();
    // Takes the camera's answers that came since the last call: says the
    // refusals, and reads the rows again when the source's controls
    // changed; true when anything shown changed. Never waits, and reads
    // nothing when no answer came: cheap enough for every turn of a loop.
    bool poll();

  private:
    // Brings the controls to `want`, in the order the camera takes them
    // (control_order.h).
    void restore(const std::vector<ControlSetting>& want);
    // The rows for `controls`; true when anything shown changed.
    bool show(const std::vector<ControlInfo>& controls);

    Source& source_;
    std::vector<ControlInfo> atOpen_;
    std::vector<SettingsRow> rows_;
    uint64_t changes_ = 0;          // the source's controlsChanged() when last read
    std::vector<Refusal> refused_;  // taken from the source, kept for its room
};

}  // namespace platform::capture
