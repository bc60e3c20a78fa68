#pragma once
// The order in which a camera takes several control values at once.
//
// Some controls are governed by an automatic mode: exposure time by auto
// exposure, white balance temperature by automatic white balance, focus by
// autofocus, gain by automatic gain, hue by automatic hue. While its mode is
// automatic the camera refuses a value for a governed control (uvcvideo
// answers EACCES), so a governed control is set while its mode lets it:
// after the mode when the mode is to become manual, before the mode while
// it is still manual when it is to become automatic. A governed control that
// no mode lets take a value (automatic now and after) is not sent at all.
//
// Every way several controls are set at once goes through here, on every
// route: a stored record applied, the settings dialog's Defaults and Cancel,
// and the values a camera is given again when it comes back. The ids are
// the ones a settings record keeps, which are Video4Linux control ids on
// both routes (pipewire/pw_format.h).
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/capture/source.h"

namespace platform::capture {

// The automatic mode that governs control `id`, or 0 for none.
uint32_t governingMode(uint32_t id);
// Whether mode control `mode` at `value` lets the controls it governs take
// values of their own (manual exposure, autofocus off ...).
bool modeLetsGoverned(uint32_t mode, int32_t value);

// `want` in the order a camera whose controls are now `now` takes them:
// governed controls whose mode is to become automatic first, then the rest
// in the order given, then governed controls whose mode is to become (or
// stays) manual. Left out: a governed control that no mode lets take a
// value, and any control `now` shows inactive for a reason not known here
// (setControls gives those their value once they are freed).
std::vector<ControlSetting> settingOrder(const std::vector<ControlSetting>& want,
                                         const std::vector<ControlInfo>& now);

// A camera's controls as a route reaches them.
struct ControlAccess {
    std::function<std::vector<ControlInfo>()> read;  // the controls as they are now
    // Sets a control to *value: 0 when the camera took it, with *value then
    // what it holds (a driver rounds to its step) where the route can say;
    // EINPROGRESS when it was sent and the answer comes later; ENODEV when
    // the camera is not there now; else why not, an errno, or -1 where the
    // route cannot say.
    std::function<int(uint32_t, int32_t*)> set;
    bool sendHeld = true;  // false: a control already at its value is not sent again
};

// What became of the sets: the controls the camera took, at the values it
// holds, those sent to a camera that answers later (its refusals come by
// Source::takeRefusals), and those it refused.
struct SetOutcome {
    using Refused = Refusal;
    std::vector<ControlSetting> taken;  // ascending ids
    std::vector<ControlSetting> sent;   // in the order sent
    std::vector<Refused> refused;
};

// Brings the camera's controls to `want` in settingOrder, then reads them
// again and sets those a mode of the driver's own freed meanwhile. Controls
// the camera does not have, of another type, out of their range, and
// buttons are left out; an exposure time kept by an earlier version for a
// camera that has only a plain exposure is that exposure. Returns how many
// sets the camera took or has yet to answer; `outcome`, when given, says
// which.
int setControls(const std::vector<ControlSetting>& want, const ControlAccess& camera,
                SetOutcome* outcome = nullptr);

// One line for each control the camera refused: camera "NAME": "Focus,
// Absolute" not set to 40: the camera refused it (...). Without a name,
// the line names the control alone.
void reportRefused(const std::string& camera, const std::vector<SetOutcome::Refused>& refused);

}  // namespace platform::capture
