// The settings dialog's model, apart from any toolkit: which widget each
// control gets, rows that follow the controls that govern others, and the
// three ways out of the dialog.
#include "platform/capture/settings_model.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <map>
#include <string>
#include <vector>

using namespace platform;
using namespace platform::capture;

namespace {

// A desk camera whose automatic modes govern other controls the way
// uvcvideo's do: exposure time only in manual exposure, focus only with
// autofocus off. Focus has a lower id than the control that governs it, as
// on real cameras, so a single pass in id order cannot put it back.
class DeskCamera : public Source {
  public:
    DeskCamera() {
        add(V4L2_CID_BRIGHTNESS, "Brightness", kControlInteger, -64, 64, 1, 0);
        add(V4L2_CID_POWER_LINE_FREQUENCY, "Power Line Frequency", kControlMenu, 0, 2, 1, 1,
            {{0, "Disabled"}, {1, "50 Hz"}, {2, "60 Hz"}});
        add(V4L2_CID_EXPOSURE_AUTO, "Auto Exposure", kControlMenu, 1, 3, 1, 3,
            {{1, "Manual Mode"}, {3, "Aperture Priority Mode"}});
        add(V4L2_CID_EXPOSURE_ABSOLUTE, "Exposure Time, Absolute", kControlInteger, 3, 2047, 1,
            250);
        add(V4L2_CID_FOCUS_ABSOLUTE, "Focus, Absolute", kControlInteger, 0, 250, 5, 0);
        add(V4L2_CID_FOCUS_AUTO, "Focus, Automatic Continuous", kControlBoolean, 0, 1, 1, 1);
        add(V4L2_CID_PAN_RESET, "Pan, Reset", kControlButton, 0, 0, 0, 0);
        add(0x009a0921, "Zoom Steps", kControlIntegerMenu, 0, 2, 1, 0,
            {{0, "100"}, {1, "150"}, {2, "200"}});
    }

    bool open(int, int) override { return true; }
    bool idle(uint8_t*, int, int) override { return false; }
    void close() override {}
    std::vector<ControlInfo> controls() override {
        std::vector<ControlInfo> out;
        for (const auto& [id, c] : all_) {
            ControlInfo shown = c;
            shown.inactive = governed(id);
            out.push_back(shown);
        }
        return out;
    }
    bool setControl(uint32_t id, int32_t value) override {
        auto it = all_.find(id);
        if (it == all_.end() || governed(id))
            return false;
        if (it->second.type == kControlButton) {  // any value presses it
            ++presses;
            return true;
        }
        if (value < it->second.minimum || value > it->second.maximum)
            return false;
        it->second.value = value;
        return true;
    }
    void readSettings(UserDataRecord*) override {}
    int applySettings(const UserDataRecord&) override { return 0; }

    int32_t value(uint32_t id) const { return all_.at(id).value; }
    int presses = 0;

  private:
    void add(uint32_t id, const char* name, uint8_t type, int32_t lo, int32_t hi, int32_t step,
             int32_t def, std::vector<std::pair<int32_t, std::string>> menu = {}) {
        ControlInfo c;
        c.id = id, c.name = name, c.type = type;
        c.minimum = lo, c.maximum = hi, c.step = step, c.defaultValue = def, c.value = def;
        c.menu = std::move(menu);
        all_[id] = c;
    }
    bool governed(uint32_t id) const {
        if (id == V4L2_CID_EXPOSURE_ABSOLUTE)
            return all_.at(V4L2_CID_EXPOSURE_AUTO).value != 1;
        if (id == V4L2_CID_FOCUS_ABSOLUTE)
            return all_.at(V4L2_CID_FOCUS_AUTO).value != 0;
        return false;
    }
    std::map<uint32_t, ControlInfo> all_;
};

TEST(SettingsModel, EachControlGetsItsWidgetAndGovernedOnesAreGreyed) {
    DeskCamera cam;
    SettingsModel model(cam);
    struct Want {
        uint32_t id;
        RowKind kind;
        bool sensitive;
        std::vector<std::string> labels;
    };
    for (const Want& w : {
             Want{V4L2_CID_BRIGHTNESS, RowKind::Slider, true, {}},
             Want{V4L2_CID_POWER_LINE_FREQUENCY,
                  RowKind::Combo,
                  true,
                  {"Disabled", "50 Hz", "60 Hz"}},
             Want{V4L2_CID_EXPOSURE_AUTO,
                  RowKind::Combo,
                  true,
                  {"Manual Mode", "Aperture Priority Mode"}},
             Want{V4L2_CID_EXPOSURE_ABSOLUTE, RowKind::Slider, false, {}},
             Want{V4L2_CID_FOCUS_ABSOLUTE, RowKind::Slider, false, {}},
             Want{V4L2_CID_FOCUS_AUTO, RowKind::CheckBox, true, {}},
             Want{V4L2_CID_PAN_RESET, RowKind::Button, true, {}},
             // An integer menu is labelled with its values, not its indices.
             Want{0x009a0921, RowKind::Combo, true, {"100", "150", "200"}},
         }) {
        const SettingsRow* r = model.row(w.id);
        ASSERT_TRUE(r) << std::hex << w.id;
        EXPECT_EQ(r->kind, w.kind) << r->name;
        EXPECT_EQ(r->sensitive, w.sensitive) << r->name;
        std::vector<std::string> labels;
        for (const auto& e : r->entries) labels.push_back(e.second);
        EXPECT_EQ(labels, w.labels) << r->name;
    }
    EXPECT_EQ(model.rows().size(), 8u);
}

// What the user did, how the dialog was left, and what the camera then
// holds: every way out, with controls that govern others in both orders.
TEST(SettingsModel, DefaultsCancelAndOkLeaveTheCameraAsTheyShould) {
    enum class End { Ok, Defaults, Cancel };
    using Values = std::map<uint32_t, int32_t>;
    struct Case {
        const char* what;
        Values atOpen;  // set on the camera before the dialog opens
        std::vector<std::pair<uint32_t, int32_t>> user;  // set through the dialog, in order
        End end;
        Values want;
    };
    const uint32_t bright = V4L2_CID_BRIGHTNESS, power = V4L2_CID_POWER_LINE_FREQUENCY,
                   autoExp = V4L2_CID_EXPOSURE_AUTO, exposure = V4L2_CID_EXPOSURE_ABSOLUTE,
                   focus = V4L2_CID_FOCUS_ABSOLUTE, autoFocus = V4L2_CID_FOCUS_AUTO;
    const Case cases[] = {
        {"OK keeps what was set",
         {},
         {{bright, 20}, {power, 2}},
         End::Ok,
         {{bright, 20}, {power, 2}}},
        {"cancel puts plain controls back",
         {{bright, -10}},
         {{bright, 20}, {power, 0}},
         End::Cancel,
         {{bright, -10}, {power, 1}}},
        {"cancel restores a governed value after freeing it",
         {{autoExp, 1}, {exposure, 300}},
         {{exposure, 900}, {autoExp, 3}},  // exposure changed, then auto exposure on
         End::Cancel,
         {{autoExp, 1}, {exposure, 300}}},
        {"cancel frees a control whose master has the higher id",
         {{autoFocus, 0}, {focus, 30}},
         {{focus, 50}, {autoFocus, 1}},
         End::Cancel,
         {{autoFocus, 0}, {focus, 30}}},
        {"defaults set a governed control before its master takes it over",
         {{autoFocus, 0}, {focus, 30}, {bright, 9}},
         {},
         End::Defaults,
         {{autoFocus, 1}, {bright, 0}, {power, 1}, {focus, 0}}},
        {"defaults set the exposure time while manual exposure still lets it",
         {{autoExp, 1}, {exposure, 40}},
         {{power, 0}},
         End::Defaults,
         {{autoExp, 3}, {power, 1}, {exposure, 250}}},
        {"cancel takes back a governed value changed once its master freed it",
         {},
         {{autoFocus, 0}, {focus, 50}, {autoExp, 1}, {exposure, 900}},
         End::Cancel,
         {{autoFocus, 1}, {focus, 0}, {autoExp, 3}, {exposure, 250}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeskCamera cam;
        // Masters first, so that what they govern can take its value.
        for (uint32_t id : {autoExp, autoFocus})
            if (c.atOpen.count(id))
                cam.setControl(id, c.atOpen.at(id));
        for (const auto& [id, v] : c.atOpen) ASSERT_TRUE(cam.setControl(id, v)) << std::hex << id;

        SettingsModel model(cam);
        for (const auto& [id, v] : c.user) {
            EXPECT_TRUE(model.set(id, v)) << std::hex << id;
            EXPECT_EQ(model.row(id)->value, v) << "the row follows the change";
        }
        switch (c.end) {
            case End::Ok:
                break;
            case End::Defaults:
                model.defaults();
                break;
            case End::Cancel:
                model.cancel();
                break;
        }
        for (const auto& [id, v] : c.want) {
            EXPECT_EQ(cam.value(id), v) << std::hex << id;
            EXPECT_EQ(model.row(id)->value, v) << "the row shows what the camera holds";
        }
    }
}

TEST(SettingsModel, RowsFollowGoverningControlsAndOtherPrograms) {
    DeskCamera cam;
    SettingsModel model(cam);
    EXPECT_FALSE(model.row(V4L2_CID_EXPOSURE_ABSOLUTE)->sensitive);
    EXPECT_TRUE(model.set(V4L2_CID_EXPOSURE_AUTO, 1));
    EXPECT_TRUE(model.row(V4L2_CID_EXPOSURE_ABSOLUTE)->sensitive);
    EXPECT_FALSE(model.set(V4L2_CID_FOCUS_ABSOLUTE, 10)) << "greyed: the camera refuses it";
    EXPECT_EQ(model.row(V4L2_CID_FOCUS_ABSOLUTE)->value, 0);

    EXPECT_FALSE(model.refresh());
    cam.setControl(V4L2_CID_BRIGHTNESS, 33);  // another program
    EXPECT_TRUE(model.refresh());
    EXPECT_EQ(model.row(V4L2_CID_BRIGHTNESS)->value, 33);

    // A button acts and keeps no value; cancel does not press it again.
    EXPECT_TRUE(model.set(V4L2_CID_PAN_RESET, 1));
    model.cancel();
    EXPECT_EQ(cam.presses, 1);
}

}  // namespace
