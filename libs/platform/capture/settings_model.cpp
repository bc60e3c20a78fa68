#include "platform/capture/settings_model.h"

#include <cerrno>

#include "platform/capture/control_order.h"

namespace platform::capture {
namespace {

bool sameRow(const SettingsRow& a, const SettingsRow& b) {
    return a.id == b.id && a.name == b.name && a.kind == b.kind && a.minimum == b.minimum &&
           a.maximum == b.maximum && a.step == b.step && a.defaultValue == b.defaultValue &&
           a.value == b.value && a.sensitive == b.sensitive && a.entries == b.entries;
}

std::vector<SettingsRow> rowsFor(const std::vector<ControlInfo>& controls) {
    std::vector<SettingsRow> rows;
    rows.reserve(controls.size());
    for (const ControlInfo& c : controls) rows.push_back(rowFor(c));
    return rows;
}

}  // namespace

RowKind rowKindFor(const ControlInfo& control) {
    switch (control.type) {
        case kControlBoolean:
            return RowKind::CheckBox;
        case kControlMenu:
        case kControlIntegerMenu:
            return RowKind::Combo;
        case kControlButton:
            return RowKind::Button;
        default:
            // An integer, or a type the dialog has no better widget for.
            return RowKind::Slider;
    }
}

SettingsRow rowFor(const ControlInfo& control) {
    SettingsRow r;
    r.id = control.id;
    r.name = control.name;
    r.kind = rowKindFor(control);
    r.minimum = control.minimum;
    r.maximum = control.maximum;
    r.step = control.step > 0 ? control.step : 1;
    r.defaultValue = control.defaultValue;
    r.value = control.value;
    r.sensitive = !control.inactive;
    if (r.kind == RowKind::Combo) {
        // An integer menu's entries already carry their values as labels.
        // A menu without entries offers the values of its range, as many
        // as a menu keeps (counted in 64 bits: its maximum may be INT32_MAX).
        r.entries = control.menu;
        if (r.entries.empty())
            for (int64_t v = control.minimum;
                 v <= control.maximum && r.entries.size() < kMaxMenuEntries; ++v)
                r.entries.push_back({static_cast<int32_t>(v), std::to_string(v)});
    }
    return r;
}

SettingsModel::SettingsModel(Source& source)
    : source_(source),
      atOpen_(source.controls()),
      rows_(rowsFor(atOpen_)),
      changes_(source.controlsChanged()) {}

const SettingsRow* SettingsModel::row(uint32_t id) const {
    for (const SettingsRow& r : rows_)
        if (r.id == id)
            return &r;
    return nullptr;
}

bool SettingsModel::set(uint32_t id, int32_t value) {
    int32_t held = value;
    const int error = source_.trySetControl(id, &held);
    const SettingsRow* r = row(id);
    if (error && error != EINPROGRESS && error != ENODEV && r)
        reportRefused(source_.cameraName(), {{id, r->name, value, error}});
    changes_ = source_.controlsChanged();
    show(source_.controls());
    return !error || error == EINPROGRESS;
}

bool SettingsModel::poll() {
    if (source_.takeRefusals(&refused_))
        reportRefused(source_.cameraName(), refused_);
    const uint64_t changes = source_.controlsChanged();
    if (changes == changes_)
        return false;
    changes_ = changes;
    return refresh();
}

void SettingsModel::restore(const std::vector<ControlSetting>& want) {
    ControlAccess camera;
    camera.read = [this] { return source_.controls(); };
    camera.set = [this](uint32_t id, int32_t* value) { return source_.trySetControl(id, value); };
    camera.sendHeld = false;
    SetOutcome outcome;
    setControls(want, camera, &outcome);
    reportRefused(source_.cameraName(), outcome.refused);
    changes_ = source_.controlsChanged();
    show(source_.controls());
}

void SettingsModel::defaults() {
    std::vector<ControlSetting> want;
    for (const ControlInfo& c : source_.controls())
        if (c.type != kControlButton)
            want.push_back({c.id, c.type, c.defaultValue});
    restore(want);
}

void SettingsModel::cancel() {
    // Governed controls too: one the user changed after freeing it is put
    // back while its mode still lets it, before the mode goes back to
    // automatic.
    // Not one whose value was the camera's choice of the moment.
    std::vector<ControlSetting> want;
    for (const ControlInfo& c : atOpen_)
        if (c.type != kControlButton && !c.live)
            want.push_back({c.id, c.type, c.value});
    restore(want);
}

bool SettingsModel::refresh() {
    return show(source_.latestControls());
}

bool SettingsModel::show(const std::vector<ControlInfo>& controls) {
    std::vector<SettingsRow> now = rowsFor(controls);
    bool changed = now.size() != rows_.size();
    for (size_t i = 0; !changed && i < now.size(); ++i) changed = !sameRow(now[i], rows_[i]);
    if (changed)
        rows_ = std::move(now);
    return changed;
}

}  // namespace platform::capture
