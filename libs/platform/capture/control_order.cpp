#include "platform/capture/control_order.h"

#include <linux/v4l2-controls.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/capture/recovery.h"
#include "platform/desktop/report.h"

namespace platform::capture {
namespace {

struct Governed {
    uint32_t control, mode;
};
constexpr Governed kGoverned[] = {
    {V4L2_CID_EXPOSURE_ABSOLUTE, V4L2_CID_EXPOSURE_AUTO},
    {V4L2_CID_EXPOSURE, V4L2_CID_EXPOSURE_AUTO},
    {V4L2_CID_WHITE_BALANCE_TEMPERATURE, V4L2_CID_AUTO_WHITE_BALANCE},
    {V4L2_CID_FOCUS_ABSOLUTE, V4L2_CID_FOCUS_AUTO},
    {V4L2_CID_GAIN, V4L2_CID_AUTOGAIN},
    {V4L2_CID_HUE, V4L2_CID_HUE_AUTO},
};

const ControlInfo* findControl(const std::vector<ControlInfo>& controls, uint32_t id) {
    for (const ControlInfo& c : controls)
        if (c.id == id)
            return &c;
    return nullptr;
}

const ControlSetting* findSetting(const std::vector<ControlSetting>& settings, uint32_t id) {
    for (const ControlSetting& s : settings)
        if (s.id == id)
            return &s;
    return nullptr;
}

// Whether `c` can take a value of its own now: the camera does not say it
// is inactive, and its mode, where it has one, lets it.
bool freeNow(const ControlInfo& c, const std::vector<ControlInfo>& now) {
    if (c.inactive)
        return false;
    const ControlInfo* mode = findControl(now, governingMode(c.id));
    return !mode || modeLetsGoverned(mode->id, mode->value);
}

// Earlier versions kept a PipeWire camera's SPA_PROP_exposure under the
// exposure time's id whichever control it was (on PipeWire before 1.4.8 it
// is a sensor's plain exposure). On a camera that has a plain exposure and
// no exposure time, such an entry can have come from nowhere else.
std::vector<ControlSetting> asEarlierVersionsMeantIt(std::vector<ControlSetting> want,
                                                     const std::vector<ControlInfo>& now) {
    if (findSetting(want, V4L2_CID_EXPOSURE) || findControl(now, V4L2_CID_EXPOSURE_ABSOLUTE) ||
        !findControl(now, V4L2_CID_EXPOSURE))
        return want;
    for (ControlSetting& s : want)
        if (s.id == V4L2_CID_EXPOSURE_ABSOLUTE)
            s.id = V4L2_CID_EXPOSURE;
    return want;
}

}  // namespace

uint32_t governingMode(uint32_t id) {
    for (const Governed& g : kGoverned)
        if (g.control == id)
            return g.mode;
    return 0;
}

bool modeLetsGoverned(uint32_t mode, int32_t value) {
    // Exposure time is the camera's own in every mode but manual: uvcvideo
    // and the kernel's automatic clusters free it for V4L2_EXPOSURE_MANUAL
    // alone (aperture priority, which most webcams offer as their automatic
    // mode, fixes the iris and leaves the time to the camera).
    if (mode == V4L2_CID_EXPOSURE_AUTO)
        return value == V4L2_EXPOSURE_MANUAL;
    // The other modes are switches: off is manual.
    return value == 0;
}

std::vector<ControlSetting> settingOrder(const std::vector<ControlSetting>& want,
                                         const std::vector<ControlInfo>& now) {
    std::vector<ControlSetting> before, middle, after;
    for (const ControlSetting& s : want) {
        const ControlInfo* c = findControl(now, s.id);
        const uint32_t modeId = governingMode(s.id);
        const ControlInfo* mode = modeId ? findControl(now, modeId) : nullptr;
        const ControlSetting* modeTarget = modeId ? findSetting(want, modeId) : nullptr;
        const bool free = c && freeNow(*c, now);
        if (mode && modeTarget) {
            if (modeLetsGoverned(modeId, modeTarget->value))
                after.push_back(s);  // once the mode is manual
            else if (free)
                before.push_back(s);  // while the mode is still manual
            continue;
        }
        if (free || !c)
            middle.push_back(s);
    }
    std::vector<ControlSetting> out = std::move(before);
    out.insert(out.end(), middle.begin(), middle.end());
    out.insert(out.end(), after.begin(), after.end());
    return out;
}

int setControls(const std::vector<ControlSetting>& want, const ControlAccess& camera,
                SetOutcome* outcome) {
    std::vector<ControlInfo> now = camera.read();
    std::vector<ControlSetting> valid;
    for (const ControlSetting& s : asEarlierVersionsMeantIt(want, now)) {
        const ControlInfo* c = findControl(now, s.id);
        if (c && c->type == s.type && c->type != kControlButton && s.value >= c->minimum &&
            s.value <= c->maximum && !findSetting(valid, s.id))
            valid.push_back(s);
    }
    SetOutcome out;
    std::vector<uint32_t> sent;
    const auto send = [&](const ControlSetting& s) {
        const ControlInfo* c = findControl(now, s.id);
        sent.push_back(s.id);
        if (!camera.sendHeld && c && c->value == s.value)
            return;
        int32_t held = s.value;
        const int error = camera.set(s.id, &held);
        if (!error)
            out.taken.push_back({s.id, s.type, held});
        else if (error == EINPROGRESS)
            out.sent.push_back({s.id, s.type, s.value});
        else if (error != ENODEV)  // a camera that went refused nothing
            out.refused.push_back({s.id, c ? c->name : std::to_string(s.id), s.value, error});
    };
    for (const ControlSetting& s : settingOrder(valid, now)) send(s);
    // A control that a mode this order does not know of (a driver's own)
    // freed meanwhile takes its value now.
    now = camera.read();
    for (const ControlSetting& s : valid) {
        const ControlInfo* c = findControl(now, s.id);
        if (c && freeNow(*c, now) && std::find(sent.begin(), sent.end(), s.id) == sent.end())
            send(s);
    }
    std::sort(out.taken.begin(), out.taken.end(),
              [](const ControlSetting& a, const ControlSetting& b) { return a.id < b.id; });
    const int taken = static_cast<int>(out.taken.size() + out.sent.size());
    if (outcome)
        *outcome = std::move(out);
    return taken;
}

void reportRefused(const std::string& camera, const std::vector<SetOutcome::Refused>& refused) {
    for (const SetOutcome::Refused& r : refused) {
        // What the drivers mean by the answers they give most.
        const std::string why = r.error == EACCES  ? " (not in the mode it is in now)"
                                : r.error == EBUSY ? " (busy)"
                                : r.error == EINVAL || r.error == ERANGE ? " (not a value it takes)"
                                : r.error == EPERM ? " (not allowed to change it)"
                                : r.error > 0      ? std::string(" (") + strerror(r.error) + ")"
                                                   : "";
        const std::string what = "\"" + quoteForReport(r.name) + "\" not set to " +
                                 std::to_string(r.value) + ": the camera refused it" + why;
        if (camera.empty())
            report("%s", what.c_str());
        else
            reportCamera(camera, ": " + what);
    }
}

}  // namespace platform::capture
