// A PipeWire camera's controls: the parser of the node's PropInfo on what a
// hostile node could send (each pod in a buffer of exactly its length, so the
// sanitized build sees any read past it), the ids a settings record keeps
// them under, and, through the backend on a private daemon, a synthetic
// camera's controls listed, set, stored and set again at the next start.
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <signal.h>
#include <spa/param/props.h>
#include <spa/pod/builder.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "pipewire/camera_fixture.h"
#include "pipewire/said_lines.h"
#include "platform/capture/pipewire/pw_format.h"
#include "platform/capture/settings_model.h"
#include "platform/services/handles.h"
#include "support/fake_v4l2.h"
#include "testing/seams.h"

namespace {

using namespace pwtest;
using namespace platform::capture;
using platform::ControlSetting;
using platform::kControlBoolean;
using platform::kControlInteger;
using platform::kControlMenu;
using platform::UserDataRecord;

using Bytes = std::vector<uint8_t>;

Bytes podBytes(const spa_pod* pod) {
    const auto* p = reinterpret_cast<const uint8_t*>(pod);
    return Bytes(p, p + SPA_POD_SIZE(pod));
}

bool control(const Bytes& pod, ControlInfo* out) {
    auto* exact = new uint8_t[pod.size()];
    if (!pod.empty())
        memcpy(exact, pod.data(), pod.size());
    const bool ok = controlFromPod(exact, pod.size(), out);
    delete[] exact;
    return ok;
}

// A PropInfo with that id and description, its type added by `type`, and a
// menu's labels when given.
Bytes propInfo(uint32_t id, const char* name, const std::function<void(spa_pod_builder*)>& type,
               const std::vector<std::pair<int32_t, std::string>>* labels = nullptr) {
    std::vector<uint8_t> buffer(65536);
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer.data(), static_cast<uint32_t>(buffer.size()));
    spa_pod_frame f[2];
    spa_pod_builder_push_object(&b, &f[0], SPA_TYPE_OBJECT_PropInfo, SPA_PARAM_PropInfo);
    spa_pod_builder_add(&b, SPA_PROP_INFO_id, SPA_POD_Id(id), 0);
    if (name)
        spa_pod_builder_add(&b, SPA_PROP_INFO_description, SPA_POD_String(name), 0);
    type(&b);
    if (labels) {
        spa_pod_builder_prop(&b, SPA_PROP_INFO_labels, 0);
        spa_pod_builder_push_struct(&b, &f[1]);
        for (const auto& [value, label] : *labels) {
            spa_pod_builder_int(&b, value);
            spa_pod_builder_string(&b, label.c_str());
        }
        spa_pod_builder_pop(&b, &f[1]);
    }
    return podBytes(static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &f[0])));
}

void stepInt(spa_pod_builder* b, int32_t def, int32_t lo, int32_t hi, int32_t step) {
    spa_pod_builder_add(b, SPA_PROP_INFO_type, SPA_POD_CHOICE_STEP_Int(def, lo, hi, step), 0);
}

const uint32_t kPowerLine = SPA_PROP_START_CUSTOM + V4L2_CID_POWER_LINE_FREQUENCY;
const std::vector<std::pair<int32_t, std::string>> kPowerLabels = {
    {0, "Disabled"}, {1, "50 Hz"}, {2, "60 Hz"}};

TEST(PwControls, PropInfoReadAsControls) {
    const std::string longName(300, 'n');
    std::vector<std::pair<int32_t, std::string>> manyLabels;
    for (int i = 0; i < 200; ++i) manyLabels.emplace_back(i, "entry " + std::to_string(i));
    struct Case {
        const char* what;
        Bytes pod;
        bool ok;
        uint8_t type = 0;
        int32_t minimum = 0, maximum = 0, step = 0, def = 0;
        size_t entries = 0;
    } cases[] = {
        {"integer",
         propInfo(SPA_PROP_brightness, "Brightness",
                  [](spa_pod_builder* b) { stepInt(b, 5, -64, 64, 2); }),
         true, kControlInteger, -64, 64, 2, 5, 0},
        {"boolean",
         propInfo(SPA_PROP_START_CUSTOM + V4L2_CID_AUTO_WHITE_BALANCE, "White Balance",
                  [](spa_pod_builder* b) {
                      spa_pod_builder_add(b, SPA_PROP_INFO_type, SPA_POD_CHOICE_Bool(true), 0);
                  }),
         true, kControlBoolean, 0, 1, 1, 1, 0},
        {"menu: its range from its labels",
         propInfo(
             kPowerLine, "Power Line Frequency",
             [](spa_pod_builder* b) {
                 spa_pod_builder_add(b, SPA_PROP_INFO_type, SPA_POD_CHOICE_ENUM_Int(1, 1), 0);
             },
             &kPowerLabels),
         true, kControlMenu, 0, 2, 1, 1, 3},
        {"a menu of 200 keeps the first 64",
         propInfo(
             kPowerLine, "Menu",
             [](spa_pod_builder* b) {
                 spa_pod_builder_add(b, SPA_PROP_INFO_type, SPA_POD_CHOICE_ENUM_Int(1, 0), 0);
             },
             &manyLabels),
         true, kControlMenu, 0, 63, 1, 0, kMaxMenuEntries},
        {"default outside the range is brought in",
         propInfo(SPA_PROP_gain, "Gain", [](spa_pod_builder* b) { stepInt(b, 900, 0, 255, 1); }),
         true, kControlInteger, 0, 255, 1, 255, 0},
        {"no description: named by id",
         propInfo(SPA_PROP_gain, nullptr, [](spa_pod_builder* b) { stepInt(b, 1, 0, 9, 1); }), true,
         kControlInteger, 0, 9, 1, 1, 0},
        {"an empty description: named by id",
         propInfo(SPA_PROP_gain, "", [](spa_pod_builder* b) { stepInt(b, 1, 0, 9, 1); }), true,
         kControlInteger, 0, 9, 1, 1, 0},
        {"the device path is not a control",
         propInfo(SPA_PROP_device, "The device",
                  [](spa_pod_builder* b) {
                      spa_pod_builder_add(b, SPA_PROP_INFO_type, SPA_POD_String("/dev/video0"), 0);
                  }),
         false},
        {"a volume is not a camera's control",
         propInfo(SPA_PROP_volume, "Volume", [](spa_pod_builder* b) { stepInt(b, 1, 0, 9, 1); }),
         false},
        {"minimum above maximum",
         propInfo(SPA_PROP_contrast, "Contrast",
                  [](spa_pod_builder* b) { stepInt(b, 1, 9, 0, 1); }),
         false},
        {"a single integer, no range, no labels",
         propInfo(SPA_PROP_hue, "Hue",
                  [](spa_pod_builder* b) {
                      spa_pod_builder_add(b, SPA_PROP_INFO_type, SPA_POD_Int(3), 0);
                  }),
         false},
        {"a string type",
         propInfo(SPA_PROP_hue, "Hue",
                  [](spa_pod_builder* b) {
                      spa_pod_builder_add(b, SPA_PROP_INFO_type, SPA_POD_String("3"), 0);
                  }),
         false},
        {"a long name is cut",
         propInfo(SPA_PROP_gamma, longName.c_str(),
                  [](spa_pod_builder* b) { stepInt(b, 1, 0, 9, 1); }),
         true, kControlInteger, 0, 9, 1, 1, 0},
    };
    for (const Case& c : cases) {
        ControlInfo got;
        ASSERT_EQ(control(c.pod, &got), c.ok) << c.what;
        if (!c.ok)
            continue;
        EXPECT_EQ(got.type, c.type) << c.what;
        EXPECT_EQ(got.minimum, c.minimum) << c.what;
        EXPECT_EQ(got.maximum, c.maximum) << c.what;
        EXPECT_EQ(got.step, c.step) << c.what;
        EXPECT_EQ(got.defaultValue, c.def) << c.what;
        EXPECT_EQ(got.value, c.def) << c.what << ": no current value, so the default";
        EXPECT_EQ(got.menu.size(), c.entries) << c.what;
        EXPECT_FALSE(got.name.empty()) << c.what;
        EXPECT_LE(got.name.size(), kMaxControlName) << c.what;
    }
}

// Any program can publish a node and name its controls and menu entries as
// it likes: each comes out as text for a widget, an accessible name or a
// line, cut between characters, with what is not text and every control
// replaced.
TEST(PwControls, NamesAndLabelsAreText) {
    const std::string fffd = "\xef\xbf\xbd", e = "\xc3\xa9";       // U+FFFD, é
    const std::string across = std::string(63, 'W') + e + "tail";  // é in bytes 63 and 64
    struct Case {
        const char* what;
        std::string text, want;
    } cases[] = {
        {"clipboard escape",
         "\x1b]52;c;aGk=\x07"
         "Bright",
         fffd + "]52;c;aGk=" + fffd + "Bright"},
        {"bell and carriage return", "Power\x07\rLine", "Power" + fffd + fffd + "Line"},
        {"a byte that is no character", "50 \xffHz", "50 " + fffd + "Hz"},
        {"a character across the cut", across, std::string(63, 'W')},
        {"ordinary", "Exposure, " + e + "tendue", "Exposure, " + e + "tendue"},
    };
    for (const Case& c : cases) {
        const std::vector<std::pair<int32_t, std::string>> labels = {{0, "Off"}, {1, c.text}};
        ControlInfo got;
        ASSERT_TRUE(control(propInfo(
                                kPowerLine, c.text.c_str(),
                                [](spa_pod_builder* b) {
                                    spa_pod_builder_add(b, SPA_PROP_INFO_type,
                                                        SPA_POD_CHOICE_ENUM_Int(1, 0), 0);
                                },
                                &labels),
                            &got))
            << c.what;
        EXPECT_EQ(got.name, c.want) << c.what;
        ASSERT_EQ(got.menu.size(), 2u) << c.what;
        EXPECT_EQ(got.menu[1].second, c.want) << c.what;
    }
}

TEST(PwControls, TruncatedOrCorruptPropInfoIsNeverReadPast) {
    const Bytes menu = propInfo(
        kPowerLine, "Power Line Frequency",
        [](spa_pod_builder* b) {
            spa_pod_builder_add(b, SPA_PROP_INFO_type, SPA_POD_CHOICE_ENUM_Int(1, 1), 0);
        },
        &kPowerLabels);
    ControlInfo got;
    // Every cut: refused, or read from what is there.
    for (size_t n = 0; n < menu.size(); ++n)
        control(Bytes(menu.begin(), menu.begin() + static_cast<long>(n)), &got);
    // Every byte turned to a huge value, in turn: sizes that lie.
    for (size_t i = 0; i < menu.size(); ++i) {
        Bytes bad = menu;
        bad[i] = 0xff;
        control(bad, &got);
    }
    // A label whose string has no end.
    Bytes open = menu;
    for (size_t i = 0; i + 5 < open.size(); ++i)
        if (memcmp(&open[i], "60 Hz", 5) == 0)
            for (size_t j = i; j < open.size(); ++j) open[j] = 'x';
    ASSERT_TRUE(control(open, &got));
    EXPECT_EQ(got.menu.size(), 2u) << "the label without an end is not taken";
}

// What a node says it is set to (its Props): each control's value, read by
// the same parser, which never reads past what a hostile node sends.
TEST(PwControls, PropsValuesAreReadAndNeverReadPast) {
    std::vector<uint8_t> buffer(1024);
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer.data(), static_cast<uint32_t>(buffer.size()));
    spa_pod_frame f;
    spa_pod_builder_push_object(&b, &f, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props);
    spa_pod_builder_add(&b, SPA_PROP_device, SPA_POD_String("/dev/video0"), SPA_PROP_brightness,
                        SPA_POD_Int(-20), kPowerLine, SPA_POD_Int(2),
                        SPA_PROP_START_CUSTOM + V4L2_CID_AUTO_WHITE_BALANCE, SPA_POD_Bool(true), 0);
    const Bytes props = podBytes(static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &f)));
    const auto value = [](const Bytes& pod, uint32_t prop, int32_t* out) {
        auto* exact = new uint8_t[pod.size()];
        if (!pod.empty())
            memcpy(exact, pod.data(), pod.size());
        const bool ok = propValueFromPod(exact, pod.size(), prop, out);
        delete[] exact;
        return ok;
    };
    int32_t v = 0;
    ASSERT_TRUE(value(props, SPA_PROP_brightness, &v));
    EXPECT_EQ(v, -20);
    ASSERT_TRUE(value(props, kPowerLine, &v));
    EXPECT_EQ(v, 2);
    ASSERT_TRUE(value(props, SPA_PROP_START_CUSTOM + V4L2_CID_AUTO_WHITE_BALANCE, &v));
    EXPECT_EQ(v, 1);
    EXPECT_FALSE(value(props, SPA_PROP_device, &v)) << "a string is no control's value";
    EXPECT_FALSE(value(props, SPA_PROP_contrast, &v)) << "not said";
    EXPECT_FALSE(value(propInfo(SPA_PROP_brightness, "Brightness",
                                [](spa_pod_builder* pb) { stepInt(pb, 5, -64, 64, 1); }),
                       SPA_PROP_brightness, &v))
        << "a PropInfo says no value";
    for (size_t n = 0; n < props.size(); ++n)
        value(Bytes(props.begin(), props.begin() + static_cast<long>(n)), kPowerLine, &v);
    for (size_t i = 0; i < props.size(); ++i) {
        Bytes bad = props;
        bad[i] = 0xff;
        value(bad, kPowerLine, &v);
    }
}

// Which control each property is, as PipeWire's Video4Linux plugin names
// them: SPA_PROP_exposure was V4L2_CID_EXPOSURE up to 1.4.7 (Debian 12's
// 0.3.65 among them), V4L2_CID_EXPOSURE_ABSOLUTE from 1.4.8, and the node's
// listing of the other one says which whatever the version.
TEST(PwControls, RecordIdsMeanOneControlOnEitherRoute) {
    const uint32_t customAbsolute = SPA_PROP_START_CUSTOM + V4L2_CID_EXPOSURE_ABSOLUTE,
                   customExposure = SPA_PROP_START_CUSTOM + V4L2_CID_EXPOSURE;
    struct Case {
        uint32_t prop;
        bool v4l2Node;
        std::vector<uint32_t> listed;  // besides the property itself
        const char* version;
        uint32_t record;  // 0: not kept
    } cases[] = {
        {SPA_PROP_brightness, true, {}, "0.3.65", V4L2_CID_BRIGHTNESS},
        {SPA_PROP_sharpness, true, {}, "0.3.65", V4L2_CID_SHARPNESS},
        {kPowerLine, true, {}, "0.3.65", V4L2_CID_POWER_LINE_FREQUENCY},
        {SPA_PROP_START_CUSTOM + V4L2_CID_FOCUS_AUTO, true, {}, "1.6.0", V4L2_CID_FOCUS_AUTO},
        // A sensor's exposure, and a webcam's exposure time, on each side of 1.4.8.
        {SPA_PROP_exposure, true, {}, "0.3.65", V4L2_CID_EXPOSURE},
        {SPA_PROP_exposure, true, {}, "1.4.7", V4L2_CID_EXPOSURE},
        {customAbsolute, true, {}, "0.3.65", V4L2_CID_EXPOSURE_ABSOLUTE},
        {SPA_PROP_exposure, true, {}, "1.4.8", V4L2_CID_EXPOSURE_ABSOLUTE},
        {SPA_PROP_exposure, true, {}, "1.6.0", V4L2_CID_EXPOSURE_ABSOLUTE},
        {customExposure, true, {}, "1.6.0", V4L2_CID_EXPOSURE},
        // A camera with both: the one listed under its own id is the other.
        {SPA_PROP_exposure, true, {customAbsolute}, "1.6.0", V4L2_CID_EXPOSURE},
        {SPA_PROP_exposure, true, {customExposure}, "0.3.65", V4L2_CID_EXPOSURE_ABSOLUTE},
        {SPA_PROP_exposure, true, {}, "not a version", V4L2_CID_EXPOSURE_ABSOLUTE},
        // A custom id that is no Video4Linux control.
        {SPA_PROP_START_CUSTOM + 7, true, {}, "0.3.65", 0},
        // libcamera's and other nodes' ids: their units are not Video4Linux's.
        {SPA_PROP_exposure, false, {}, "0.3.65", 0x80000000u | SPA_PROP_exposure},
        {SPA_PROP_START_CUSTOM + 7, false, {}, "1.6.0", 0x80000000u | (SPA_PROP_START_CUSTOM + 7)},
        {SPA_PROP_device, true, {}, "0.3.65", 0},
        {SPA_PROP_device, false, {}, "0.3.65", 0},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> listed = c.listed;
        listed.push_back(c.prop);
        const uint32_t record = recordIdForProp(c.prop, propIdsFor(c.v4l2Node, listed, c.version));
        EXPECT_EQ(record, c.record) << std::hex << c.prop << " " << c.v4l2Node << " " << c.version;
        if (!record)
            continue;
        // The other kind of node keeps it apart.
        EXPECT_NE(recordIdForProp(c.prop, propIdsFor(!c.v4l2Node, listed, c.version)), record)
            << std::hex << c.prop;
    }
}

// The Video4Linux device a node names is this test's (none unless it adds
// one), never one the machine may have.
class PwCameraControls : public PipeWireCamera {
  protected:
    void SetUp() override {
        PipeWireCamera::SetUp();
        // The devices the camera nodes name (/dev/video0 and on): a node's
        // is believed only of one that is there.
        std::vector<testsupport::FakeNode> devices;
        for (int i = 0; i < 16; ++i)
            devices.emplace_back("/dev/video" + std::to_string(i), "Fake Camera");
        fake_.setNodes(devices);
        setV4l2SysForTesting(&fake_);
    }
    void TearDown() override {
        PipeWireCamera::TearDown();
        setV4l2SysForTesting(nullptr);
        EXPECT_EQ(fake_.openFds(), 0);
    }
    testsupport::FakeV4l2 fake_;

    // Waits until the camera has said `line` `times` times in all.
    bool cameraSaid(int cam, const std::string& line, int times) {
        const int64_t end = nowMs() + kEventuallyMs;
        do {
            const std::string out = services_->camera(cam).out();
            int n = 0;
            for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1))
                ++n;
            if (n >= times)
                return true;
            testsupport::pause(20);
        } while (nowMs() < end);
        return false;
    }
    // Waits until the camera holds `want` (by the names it says them by):
    // each control at the last value it took since it was last plugged in,
    // else its default.
    bool cameraHolds(int cam, const std::map<std::string, int32_t>& defaults,
                     const std::map<std::string, int32_t>& want) {
        const int64_t end = nowMs() + kEventuallyMs;
        std::map<std::string, int32_t> held;
        do {
            held = defaults;
            std::istringstream out(services_->camera(cam).out());
            for (std::string line; std::getline(out, line);) {
                const size_t space = line.rfind(' ');
                if (line == "plugged")
                    held = defaults;
                if (line.rfind("set ", 0) == 0 && space > 4)
                    held[line.substr(4, space - 4)] = std::stoi(line.substr(space + 1));
            }
            bool all = true;
            for (const auto& [name, value] : want) all = all && held[name] == value;
            if (all)
                return true;
            testsupport::pause(20);
        } while (nowMs() < end);
        for (const auto& [name, value] : want)
            if (held[name] != value)
                ADD_FAILURE() << name << ": the camera holds " << held[name] << ", not " << value;
        return false;
    }
    // Waits until the camera has answered every set sent to it.
    bool answered() {
        const int64_t end = nowMs() + kEventuallyMs;
        do {
            bool pending = false;
            for (const ControlInfo& c : source_->controls()) pending = pending || c.pending;
            if (!pending)
                return true;
            testsupport::pause(10);
        } while (nowMs() < end);
        return false;
    }
    int32_t stored(uint32_t id) {
        UserDataRecord record;
        source_->readSettings(&record);
        for (const ControlSetting& s : record.controls)
            if (s.id == id)
                return s.value;
        ADD_FAILURE() << std::hex << id << " not stored";
        return -1;
    }
    const ControlInfo* find(const std::vector<ControlInfo>& cs, uint32_t id) {
        for (const ControlInfo& c : cs)
            if (c.id == id)
                return &c;
        return nullptr;
    }
};

TEST_F(PwCameraControls, ListedSetStoredAndSetAgainAtTheNextStart) {
    const int cam = services_->addCamera("ctl.v4l2", "Camera With Controls", "YUY2", "160x120", 3,
                                         "/dev/video0");
    open("ctl.v4l2");
    std::vector<ControlInfo> cs = source_->controls();
    ASSERT_EQ(cs.size(), 3u) << "the device path is not listed";
    const ControlInfo* brightness = find(cs, V4L2_CID_BRIGHTNESS);
    const ControlInfo* power = find(cs, V4L2_CID_POWER_LINE_FREQUENCY);
    const ControlInfo* white = find(cs, V4L2_CID_AUTO_WHITE_BALANCE);
    ASSERT_TRUE(brightness && power && white);
    EXPECT_EQ(brightness->name, "Brightness");
    EXPECT_EQ(brightness->type, kControlInteger);
    EXPECT_EQ(brightness->minimum, -64);
    EXPECT_EQ(brightness->maximum, 64);
    EXPECT_EQ(brightness->value, 0);
    EXPECT_EQ(power->type, kControlMenu);
    ASSERT_EQ(power->menu.size(), 3u);
    EXPECT_EQ(power->menu[2].second, "60 Hz");
    EXPECT_EQ(white->type, kControlBoolean);
    EXPECT_EQ(white->value, 1);

    EXPECT_FALSE(source_->setControl(V4L2_CID_BRIGHTNESS, 65)) << "past its maximum";
    EXPECT_FALSE(source_->setControl(V4L2_CID_CONTRAST, 1)) << "not listed";
    ASSERT_TRUE(source_->setControl(V4L2_CID_BRIGHTNESS, 20));
    ASSERT_TRUE(source_->setControl(V4L2_CID_POWER_LINE_FREQUENCY, 2));
    ASSERT_TRUE(source_->setControl(V4L2_CID_AUTO_WHITE_BALANCE, 0));
    EXPECT_TRUE(cameraSaid(cam, "set Brightness 20\n", 1)) << services_->logs();
    EXPECT_TRUE(cameraSaid(cam, "set Power Line Frequency 2\n", 1));
    EXPECT_TRUE(cameraSaid(cam, "set White Balance, Automatic 0\n", 1));
    ASSERT_TRUE(answered());
    cs = source_->controls();
    EXPECT_EQ(find(cs, V4L2_CID_BRIGHTNESS)->value, 20) << "what was set is shown";

    // Stored as the preferences file holds it, and read back.
    UserDataRecord record;
    source_->readSettings(&record);
    const std::vector<ControlSetting> want = {
        {V4L2_CID_BRIGHTNESS, kControlInteger, 20},
        {V4L2_CID_AUTO_WHITE_BALANCE, kControlBoolean, 0},
        {V4L2_CID_POWER_LINE_FREQUENCY, kControlMenu, 2},
    };
    EXPECT_EQ(record.controls, want);
    const Bytes stored = platform::encodeSettings(record);
    UserDataRecord loaded;
    ASSERT_TRUE(platform::decodeSettings(stored.data(), stored.size(), &loaded));

    // The next start: a new source on the same camera takes the record.
    source_.reset();
    open("ctl.v4l2");
    EXPECT_EQ(find(source_->controls(), V4L2_CID_BRIGHTNESS)->value, 20)
        << "what the node says the camera holds";
    EXPECT_EQ(source_->applySettings(loaded), 3);
    EXPECT_TRUE(cameraSaid(cam, "set Brightness 20\n", 2));
    EXPECT_TRUE(cameraSaid(cam, "set Power Line Frequency 2\n", 2));
    EXPECT_TRUE(cameraSaid(cam, "set White Balance, Automatic 0\n", 2));
    ASSERT_TRUE(answered());
    UserDataRecord again;
    source_->readSettings(&again);
    EXPECT_EQ(again.controls, want);
}

TEST_F(PwCameraControls, ARecordFromOneRouteSetsNothingOnTheOther) {
    const int v4l2 = services_->addCamera("ctl.v4l2", "Camera With Controls", "YUY2", "160x120", 3,
                                          "/dev/video0");
    const int plain = services_->addCamera("ctl.plain", "Camera Of Its Own", "YUY2", "160x120", 4);
    open("ctl.plain");
    const std::vector<ControlInfo> cs = source_->controls();
    ASSERT_EQ(cs.size(), 3u);
    for (const ControlInfo& c : cs)
        EXPECT_TRUE(c.id & 0x80000000u) << c.name << ": not a Video4Linux control id";
    ASSERT_TRUE(source_->setControl(cs[0].id, cs[0].type == kControlBoolean ? 0 : 2));
    ASSERT_TRUE(answered());
    UserDataRecord ownRecord;
    source_->readSettings(&ownRecord);

    // What a Video4Linux camera (or this camera's node made from one) stores.
    UserDataRecord v4l2Record;
    v4l2Record.controls = {{V4L2_CID_BRIGHTNESS, kControlInteger, 20},
                           {V4L2_CID_POWER_LINE_FREQUENCY, kControlMenu, 2}};
    EXPECT_EQ(source_->applySettings(v4l2Record), 0);
    source_.reset();
    open("ctl.v4l2");
    EXPECT_EQ(source_->applySettings(ownRecord), 0);
    // A record whose type disagrees with the control is not taken either.
    UserDataRecord wrongType;
    wrongType.controls = {{V4L2_CID_BRIGHTNESS, kControlBoolean, 1}};
    EXPECT_EQ(source_->applySettings(wrongType), 0);
    EXPECT_EQ(services_->camera(plain).out().find("set Brightness 20"), std::string::npos);
    EXPECT_EQ(services_->camera(v4l2).out().find("set "), std::string::npos);
}

// A record applied while the camera is away takes when it comes back, over
// a value set before it, as one applied before the stream was made takes
// when it is.
TEST_F(PwCameraControls, ARecordAppliedWhileTheCameraIsAwayTakesWhenItReturns) {
    const int cam = services_->addCamera("ctl.away", "Camera", "YUY2", "160x120", 6, "/dev/video0");
    open("ctl.away");
    ASSERT_TRUE(source_->setControl(V4L2_CID_BRIGHTNESS, 1));
    ASSERT_TRUE(cameraSaid(cam, "set Brightness 1\n", 1)) << services_->logs();
    ASSERT_TRUE(services_->command(cam, "unplug"));
    // Gone once the session has seen it go.
    const int64_t end = nowMs() + kEventuallyMs;
    while (source_->setControl(V4L2_CID_BRIGHTNESS, 1) && nowMs() < end) testsupport::pause(20);
    UserDataRecord record;
    record.controls = {{V4L2_CID_BRIGHTNESS, kControlInteger, 20}};
    EXPECT_EQ(source_->applySettings(record), 0) << "nothing to set now";
    ASSERT_TRUE(services_->command(cam, "replug"));
    EXPECT_TRUE(cameraSaid(cam, "set Brightness 20\n", 1)) << services_->logs();
    EXPECT_EQ(find(source_->controls(), V4L2_CID_BRIGHTNESS)->value, 20);

    source_ = std::make_unique<PipewireSource>(session_, "ctl.away", "Camera");
    record.controls = {{V4L2_CID_BRIGHTNESS, kControlInteger, -5}};
    source_->applySettings(record);
    ASSERT_TRUE(source_->open(kW, kH));
    EXPECT_TRUE(cameraSaid(cam, "set Brightness -5\n", 1));
}

// Several controls sent at once (a stored record, the dialog's Defaults and
// Cancel) to a webcam that refuses its focus while autofocus is on, as
// uvcvideo does: each governed control is sent while its mode lets it, so
// the camera ends up holding every value it was to take.
TEST_F(PwCameraControls, GovernedControlsAreSentWhileTheirModeLetsThem) {
    const uint32_t focus = V4L2_CID_FOCUS_ABSOLUTE, autoFocus = V4L2_CID_FOCUS_AUTO,
                   autoExp = V4L2_CID_EXPOSURE_AUTO, exposure = V4L2_CID_EXPOSURE_ABSOLUTE;
    const std::map<std::string, int32_t> defaults = {{"Focus, Absolute", 0},
                                                     {"Focus, Automatic Continuous", 1},
                                                     {"Auto Exposure", 3},
                                                     {"Exposure Time, Absolute", 250}};
    // Replug: the camera is unplugged once it holds what was set in the
    // dialog, and plugged in again at its defaults; what was set is sent to
    // it again.
    enum class End { Record, Replug, Defaults, Cancel };
    struct Case {
        const char* what;
        std::vector<ControlSetting> start;  // a record applied before
        End end;
        std::vector<ControlSetting> record;              // End::Record
        std::vector<std::pair<uint32_t, int32_t>> user;  // set in the dialog first
        std::map<std::string, int32_t> want;
    } cases[] = {
        {"a record turning autofocus off: the focus after it",
         {},
         End::Record,
         {{focus, kControlInteger, 40}, {autoFocus, kControlBoolean, 0}},
         {},
         {{"Focus, Absolute", 40}, {"Focus, Automatic Continuous", 0}}},
        {"a record of manual exposure: the exposure time after the mode",
         {},
         End::Record,
         {{autoExp, kControlMenu, 1}, {exposure, kControlInteger, 300}},
         {},
         {{"Auto Exposure", 1}, {"Exposure Time, Absolute", 300}}},
        {"defaults: the exposure time while manual exposure still lets it",
         {{autoExp, kControlMenu, 1}, {exposure, kControlInteger, 40}},
         End::Defaults,
         {},
         {},
         {{"Auto Exposure", 3}, {"Exposure Time, Absolute", 250}}},
        {"a camera plugged in again is sent the focus after autofocus is off",
         {},
         End::Replug,
         {},
         {{autoFocus, 0}, {focus, 40}},
         {{"Focus, Absolute", 40}, {"Focus, Automatic Continuous", 0}}},
        {"cancel turns autofocus off before it puts the focus back",
         {{focus, kControlInteger, 30}, {autoFocus, kControlBoolean, 0}},
         End::Cancel,
         {},
         {{focus, 50}, {autoFocus, 1}},
         {{"Focus, Absolute", 30}, {"Focus, Automatic Continuous", 0}}},
        {"defaults: the focus while autofocus is still off",
         {{focus, kControlInteger, 30}, {autoFocus, kControlBoolean, 0}},
         End::Defaults,
         {},
         {},
         {{"Focus, Absolute", 0}, {"Focus, Automatic Continuous", 1}}},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "gov." + std::to_string(number);
        // A device of its own: the first camera claiming a node keeps it.
        const int cam = services_->addCamera(name, "Webcam", "YUY2+webcam", "160x120", number,
                                             "/dev/video" + std::to_string(number));
        ++number;
        open(name);
        source_->applySettings({c.start});
        std::map<std::string, int32_t> started;
        for (const ControlSetting& st : c.start)
            started[find(source_->controls(), st.id)->name] = st.value;
        ASSERT_TRUE(cameraHolds(cam, defaults, started)) << services_->camera(cam).out();
        if (c.end == End::Record) {
            EXPECT_EQ(source_->applySettings({c.record}), static_cast<int>(c.record.size()));
        } else {
            SettingsModel model(*source_);
            for (const auto& [id, v] : c.user) {
                ASSERT_TRUE(model.set(id, v)) << std::hex << id;
            }
            if (c.end == End::Defaults)
                model.defaults();
            else if (c.end == End::Cancel)
                model.cancel();
        }
        if (c.end == End::Replug) {
            ASSERT_TRUE(cameraHolds(cam, defaults, c.want)) << services_->camera(cam).out();
            ASSERT_TRUE(services_->command(cam, "unplug"));
            // Gone once the session has seen it go.
            const int64_t end = nowMs() + kEventuallyMs;
            while (source_->setControl(V4L2_CID_BRIGHTNESS, 1) && nowMs() < end)
                testsupport::pause(20);
            ASSERT_TRUE(services_->command(cam, "replug"));
        }
        EXPECT_TRUE(cameraHolds(cam, defaults, c.want)) << services_->camera(cam).out();
        source_.reset();
    }
}

// Which control PipeWire's SPA_PROP_exposure is depends on the camera and
// the daemon (pw_format.h): on this daemon (0.3.65) a webcam's exposure time
// is listed under its own control id and set through it, a sensor's plain
// exposure is SPA_PROP_exposure and kept as V4L2_CID_EXPOSURE. A record an
// earlier version kept (the exposure time's id on both) still sets them.
TEST_F(PwCameraControls, ExposureIsKeptAsTheControlItIs) {
    const int webcam =
        services_->addCamera("exp.webcam", "Webcam", "YUY2+webcam", "160x120", 1, "/dev/video1");
    const int sensor =
        services_->addCamera("exp.sensor", "Sensor", "YUY2+sensor", "160x120", 2, "/dev/video2");
    const UserDataRecord earlier{{{V4L2_CID_EXPOSURE_AUTO, kControlMenu, 1},
                                  {V4L2_CID_EXPOSURE_ABSOLUTE, kControlInteger, 500}}};
    struct Case {
        const char* name;
        int cam;
        uint32_t id, other;  // the control, the one it is not
        const char* said;    // the control's name, as the camera says it
        int expected;        // sets the earlier record takes
    } cases[] = {
        {"exp.webcam", webcam, V4L2_CID_EXPOSURE_ABSOLUTE, V4L2_CID_EXPOSURE,
         "Exposure Time, Absolute", 2},
        {"exp.sensor", sensor, V4L2_CID_EXPOSURE, V4L2_CID_EXPOSURE_ABSOLUTE, "Exposure", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open(c.name);
        const std::vector<ControlInfo> cs = source_->controls();
        ASSERT_TRUE(find(cs, c.id));
        EXPECT_EQ(find(cs, c.id)->name, c.said);
        EXPECT_FALSE(find(cs, c.other));
        if (find(cs, V4L2_CID_EXPOSURE_AUTO)) {
            ASSERT_TRUE(source_->setControl(V4L2_CID_EXPOSURE_AUTO, 1));
        }
        ASSERT_TRUE(source_->setControl(c.id, 300));
        EXPECT_TRUE(cameraSaid(c.cam, std::string("set ") + c.said + " 300\n", 1))
            << services_->camera(c.cam).out();
        ASSERT_TRUE(answered());
        UserDataRecord record;
        source_->readSettings(&record);
        bool kept = false;
        for (const ControlSetting& s : record.controls) {
            EXPECT_NE(s.id, c.other);
            kept = kept || (s.id == c.id && s.value == 300);
        }
        EXPECT_TRUE(kept);

        EXPECT_EQ(source_->applySettings(earlier), c.expected);
        EXPECT_TRUE(cameraSaid(c.cam, std::string("set ") + c.said + " 500\n", 1))
            << services_->camera(c.cam).out();
        source_.reset();
    }
}

// A value the camera refuses is said in one line, shown and stored as the
// camera holds it, and not sent again as if taken when the camera comes
// back. The node queues a set and says nothing of a refusal; what the
// camera holds is what the node says it is set to once the daemon has
// handled the set (PipeWire's own nodes say it from 0.3.71 on). The answer
// comes after applySettings returned, and is said by whoever takes it (the
// camera component as the program runs, here a settings model).
TEST_F(PwCameraControls, ARefusedValueIsSaidAndNotKeptAsIfTaken) {
    const int cam =
        services_->addCamera("ref.webcam", "Webcam", "YUY2+webcam", "160x120", 1, "/dev/video1");
    ASSERT_TRUE(services_->command(cam, "refuse Brightness"));
    gSaid.clear();
    platform::setReportSinkForTesting(collectSaid);
    open("ref.webcam");
    const UserDataRecord record{{{V4L2_CID_BRIGHTNESS, kControlInteger, 20},
                                 {V4L2_CID_FOCUS_ABSOLUTE, kControlInteger, 40},
                                 {V4L2_CID_FOCUS_AUTO, kControlBoolean, 0}}};
    EXPECT_EQ(source_->applySettings(record), 3) << "sent, to be answered";
    ASSERT_TRUE(answered());
    SettingsModel(*source_).poll();
    platform::setReportSinkForTesting(nullptr);
    EXPECT_EQ(said(), std::vector<std::string>{
                          "pipewire_tests: camera \"Camera ref.webcam\": \"Brightness\" not set "
                          "to 20: the camera refused it"});
    EXPECT_EQ(find(source_->controls(), V4L2_CID_BRIGHTNESS)->value, 0);
    EXPECT_EQ(stored(V4L2_CID_BRIGHTNESS), 0) << "stored as the camera holds it";
    EXPECT_EQ(stored(V4L2_CID_FOCUS_ABSOLUTE), 40);

    // Plugged in again: what it took is sent again, the refused value not.
    ASSERT_TRUE(services_->command(cam, "unplug"));
    const int64_t end = nowMs() + kEventuallyMs;
    while (source_->setControl(V4L2_CID_FOCUS_AUTO, 0) && nowMs() < end) testsupport::pause(20);
    ASSERT_TRUE(services_->command(cam, "replug"));
    EXPECT_TRUE(cameraHolds(cam, {{"Focus, Absolute", 0}, {"Focus, Automatic Continuous", 1}},
                            {{"Focus, Absolute", 40}, {"Focus, Automatic Continuous", 0}}))
        << services_->camera(cam).out();
    // Brightness would have gone before the focus it is sent with.
    const std::string out = services_->camera(cam).out();
    EXPECT_EQ(out.find("Brightness 20"), out.rfind("Brightness 20")) << out;
}

// A value set in the settings dialog (or the prompt) through PipeWire: the
// set returns without waiting for the daemon, which is held still here, the
// control showing the value asked, pending, and a record keeping what the
// camera is known to hold. The node's answer, once it comes, is taken up by
// the model on its own thread: a value taken is shown and kept; one the
// daemon refuses with an error of the node's (this program let read and
// link the camera, not set it) is said in one line, and the control shows
// and keeps what it held.
TEST_F(PwCameraControls, ASetReturnsAtOnceAndItsAnswerIsTakenUpWhenItComes) {
    struct Case {
        const char* name;
        bool deny;
        int32_t shown;
        std::vector<std::string> said;
    } cases[] = {
        {"set.taken", false, 20, {}},
        {"set.denied",
         true,
         0,
         {"pipewire_tests: camera \"Camera set.denied\": \"Brightness\" not set to 20: the "
          "camera refused it (not allowed to change it)"}},
    };
    int number = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int cam = services_->addCamera(c.name, "Camera", "YUY2", "160x120", number,
                                             "/dev/video" + std::to_string(number));
        ++number;
        open(c.name);
        if (c.deny) {
            ASSERT_TRUE(services_->command(cam, "deny " + std::to_string(getpid())));
            ASSERT_TRUE(cameraSaid(cam, "denied\n", 1)) << services_->camera(cam).out();
        }
        SettingsModel model(*source_);
        gSaid.clear();
        platform::setReportSinkForTesting(collectSaid);
        // Held still, the daemon answers nothing until it goes on.
        const int daemon = services_->daemonPid();
        ASSERT_EQ(kill(daemon, SIGSTOP), 0);
        const bool sent = model.set(V4L2_CID_BRIGHTNESS, 20);
        const std::vector<ControlInfo> meanwhile = source_->controls();
        const int32_t keptMeanwhile = stored(V4L2_CID_BRIGHTNESS);
        const int32_t rowMeanwhile = model.row(V4L2_CID_BRIGHTNESS)->value;
        ASSERT_EQ(kill(daemon, SIGCONT), 0);
        EXPECT_TRUE(sent);
        EXPECT_TRUE(find(meanwhile, V4L2_CID_BRIGHTNESS)->pending);
        EXPECT_EQ(rowMeanwhile, 20) << "the value asked";
        EXPECT_EQ(keptMeanwhile, 0) << "not known to be held yet";

        // The answer, as the dialog's tick takes it.
        const int64_t end = nowMs() + kEventuallyMs;
        while (find(source_->controls(), V4L2_CID_BRIGHTNESS)->pending && nowMs() < end)
            testsupport::pause(10);
        model.poll();
        platform::setReportSinkForTesting(nullptr);
        EXPECT_FALSE(find(source_->controls(), V4L2_CID_BRIGHTNESS)->pending);
        EXPECT_EQ(model.row(V4L2_CID_BRIGHTNESS)->value, c.shown);
        EXPECT_EQ(stored(V4L2_CID_BRIGHTNESS), c.shown);
        EXPECT_EQ(said(), c.said);
        EXPECT_EQ(services_->camera(cam).out().find("set Brightness 20") != std::string::npos,
                  !c.deny)
            << services_->camera(cam).out();
        source_.reset();
    }
}

// A node that reports no current values (PipeWire before 0.3.71): where the
// camera has a Video4Linux device, the values shown are read there, else
// they are the defaults, and the dialog's one line says which.
TEST_F(PwCameraControls, ValuesShownAreTheDevicesWhereItHasOne) {
    testsupport::FakeNode desk{"/dev/video0", "Desk Camera"};
    desk.controls = {
        {V4L2_CID_BRIGHTNESS, "Brightness", V4L2_CTRL_TYPE_INTEGER, -64, 64, 1, 0, 33},
        {V4L2_CID_POWER_LINE_FREQUENCY,
         "Power Line Frequency",
         V4L2_CTRL_TYPE_MENU,
         0,
         2,
         1,
         1,
         0,
         0,
         0,
         {"Disabled", "50 Hz", "60 Hz"}},
    };
    fake_.setNodes({desk});
    struct Case {
        const char* name;
        const char* v4l2Path;
        int32_t brightness, power;
        const char* noteSays;
    } cases[] = {
        {"ctl.device", "/dev/video0", 33, 0, "Video4Linux"},
        {"ctl.nodevice", "", 0, 1, "defaults"},
    };
    int number = 1;
    for (const Case& c : cases) {
        services_->addCamera(c.name, "Camera", "YUY2+novalues", "160x120", number++, c.v4l2Path);
        open(c.name);
        const std::vector<ControlInfo> cs = source_->controls();
        ASSERT_EQ(cs.size(), 3u) << c.name;
        const bool v4l2Node = *c.v4l2Path != 0;
        const ControlInfo* brightness = find(
            cs, v4l2Node ? V4L2_CID_BRIGHTNESS : recordIdForProp(SPA_PROP_brightness, PropIds{}));
        const ControlInfo* power = find(
            cs, v4l2Node ? V4L2_CID_POWER_LINE_FREQUENCY : recordIdForProp(kPowerLine, PropIds{}));
        ASSERT_TRUE(brightness && power) << c.name;
        EXPECT_EQ(brightness->value, c.brightness) << c.name;
        EXPECT_EQ(power->value, c.power) << c.name;
        EXPECT_EQ(
            find(cs, v4l2Node ? V4L2_CID_AUTO_WHITE_BALANCE
                              : recordIdForProp(SPA_PROP_START_CUSTOM + V4L2_CID_AUTO_WHITE_BALANCE,
                                                PropIds{}))
                ->value,
            1)
            << c.name << ": the device has no such control: its default";
        const std::string note = source_->settingsNote();
        EXPECT_NE(note.find(c.noteSays), std::string::npos) << c.name << ": " << note;
        EXPECT_EQ(note.find('\n'), std::string::npos) << "one line";
        source_.reset();
    }
}

// A node that says what its controls hold (PipeWire's Video4Linux nodes
// from 0.3.71) is asked when it is opened: the values shown are what the
// camera holds, changed there by another program, not its defaults; the
// dialog has no line to say about them, and Cancel puts back what the
// camera held. The node's word goes before its Video4Linux device's.
TEST_F(PwCameraControls, ValuesShownAreWhatTheNodeSaysItHolds) {
    fake_.nodes.resize(1);
    fake_.nodes[0] = {"/dev/video0", "Desk Camera"};
    fake_.nodes[0].controls = {
        {V4L2_CID_BRIGHTNESS, "Brightness", V4L2_CTRL_TYPE_INTEGER, -64, 64, 1, 0, 33}};
    struct Case {
        const char* name;
        const char* v4l2Path;
    } cases[] = {{"ctl.said", ""}, {"ctl.saiddevice", "/dev/video0"}};
    int number = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int cam =
            services_->addCamera(c.name, "Camera", "YUY2", "160x120", number++, c.v4l2Path);
        ASSERT_TRUE(services_->command(cam, "adjust Brightness 17"));
        ASSERT_TRUE(services_->command(cam, "adjust White Balance, Automatic 0"));
        open(c.name);
        const bool v4l2Node = *c.v4l2Path != 0;
        const uint32_t brightness =
            v4l2Node ? V4L2_CID_BRIGHTNESS : recordIdForProp(SPA_PROP_brightness, PropIds{});
        const uint32_t white =
            v4l2Node
                ? V4L2_CID_AUTO_WHITE_BALANCE
                : recordIdForProp(SPA_PROP_START_CUSTOM + V4L2_CID_AUTO_WHITE_BALANCE, PropIds{});
        const std::vector<ControlInfo> cs = source_->controls();
        ASSERT_TRUE(find(cs, brightness) && find(cs, white));
        EXPECT_EQ(find(cs, brightness)->value, 17);
        EXPECT_EQ(find(cs, white)->value, 0);
        EXPECT_EQ(source_->settingsNote(), "");
        {
            SettingsModel model(*source_);
            ASSERT_TRUE(model.set(brightness, 30));
            ASSERT_TRUE(cameraSaid(cam, "set Brightness 30\n", 1));
            ASSERT_TRUE(answered());
            model.cancel();
        }
        EXPECT_TRUE(cameraSaid(cam, "set Brightness 17\n", 1));
        ASSERT_TRUE(answered());
        const std::string out = services_->camera(cam).out();
        EXPECT_EQ(out.find("set Brightness 0\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("set White Balance, Automatic 1\n"), std::string::npos) << out;
        source_.reset();
    }
}

}  // namespace
