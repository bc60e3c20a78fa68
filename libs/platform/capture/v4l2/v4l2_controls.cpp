#include "platform/capture/v4l2/v4l2_controls.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/capture/control_order.h"
#include "platform/capture/utf8.h"

namespace platform::capture {
namespace {

bool keptClass(uint32_t id) {
    const uint32_t cls = V4L2_CTRL_ID2CLASS(id);
    return cls == V4L2_CTRL_CLASS_USER || cls == V4L2_CTRL_CLASS_CAMERA;
}

bool keptType(uint32_t type) {
    return type == V4L2_CTRL_TYPE_INTEGER || type == V4L2_CTRL_TYPE_BOOLEAN ||
           type == V4L2_CTRL_TYPE_MENU || type == V4L2_CTRL_TYPE_INTEGER_MENU ||
           type == V4L2_CTRL_TYPE_BUTTON;
}

// A button is write-only by nature (it has no value, only an action); any
// other write-only control is left out, having no value to show. A volatile
// control is kept: the manual members of the kernel's auto clusters (a
// sensor's gain or exposure) are volatile and inactive while their automatic
// mode is on, and are the user's to set once it is off.
bool unreadable(const v4l2_queryctrl& q) {
    return (q.flags & (V4L2_CTRL_FLAG_DISABLED | V4L2_CTRL_FLAG_READ_ONLY)) ||
           ((q.flags & V4L2_CTRL_FLAG_WRITE_ONLY) && q.type != V4L2_CTRL_TYPE_BUTTON);
}

// Menu indexes asked for: a driver may skip some, but one whose menu says it
// reaches INT32_MAX is not asked two thousand million times.
constexpr int64_t kMaxMenuIndexes = 256;

// The menu's entries from its minimum up, at most kMaxMenuEntries of them.
void readMenu(V4l2Sys& sys, int fd, const v4l2_queryctrl& q, ControlInfo* c) {
    const int64_t last = std::min<int64_t>(q.maximum, int64_t{q.minimum} + kMaxMenuIndexes - 1);
    for (int64_t m = q.minimum; m <= last && c->menu.size() < kMaxMenuEntries; ++m) {
        v4l2_querymenu qm{};
        qm.id = q.id;
        qm.index = static_cast<uint32_t>(m);
        if (xioctl(sys, fd, VIDIOC_QUERYMENU, &qm) != 0)
            continue;
        c->menu.push_back({static_cast<int32_t>(m), q.type == V4L2_CTRL_TYPE_MENU
                                                        ? fieldText(qm.name, sizeof qm.name)
                                                        : std::to_string(qm.value)});
    }
}

}  // namespace

std::vector<ControlInfo> readV4l2Controls(V4l2Sys& sys, int fd) {
    std::vector<ControlInfo> out;
    if (fd < 0)
        return out;
    v4l2_queryctrl q{};
    q.id = V4L2_CTRL_FLAG_NEXT_CTRL;
    while (xioctl(sys, fd, VIDIOC_QUERYCTRL, &q) == 0) {
        const uint32_t id = q.id;
        const bool skip = !keptClass(id) || !keptType(q.type) || unreadable(q);
        v4l2_control v{id, 0};
        if (!skip && (q.type == V4L2_CTRL_TYPE_BUTTON || xioctl(sys, fd, VIDIOC_G_CTRL, &v) == 0)) {
            ControlInfo c;
            c.id = id;
            c.name = fieldText(q.name, sizeof q.name);
            c.type = static_cast<uint8_t>(q.type);
            c.minimum = q.minimum, c.maximum = q.maximum, c.step = q.step;
            c.defaultValue = q.default_value;
            c.inactive = q.flags & V4L2_CTRL_FLAG_INACTIVE;
            c.live = q.flags & V4L2_CTRL_FLAG_VOLATILE;
            c.value = v.value;
            if (q.type == V4L2_CTRL_TYPE_MENU || q.type == V4L2_CTRL_TYPE_INTEGER_MENU)
                readMenu(sys, fd, q, &c);
            out.push_back(std::move(c));
        }
        q = {};
        q.id = id | V4L2_CTRL_FLAG_NEXT_CTRL;
    }
    std::sort(out.begin(), out.end(),
              [](const ControlInfo& a, const ControlInfo& b) { return a.id < b.id; });
    return out;
}

int setV4l2Control(V4l2Sys& sys, int fd, uint32_t id, int32_t* value) {
    if (fd < 0)
        return ENODEV;
    v4l2_control c{id, *value};
    if (xioctl(sys, fd, VIDIOC_S_CTRL, &c) != 0)
        return errno ? errno : EIO;
    // The driver answers with the value it took (rounded to its step).
    *value = c.value;
    return 0;
}

bool v4l2Setting(V4l2Sys& sys, int fd, uint32_t id, int32_t value, ControlSetting* out) {
    if (fd < 0)
        return false;
    v4l2_queryctrl q{};
    q.id = id;
    if (xioctl(sys, fd, VIDIOC_QUERYCTRL, &q) != 0 || q.id != id)
        return false;
    if (!keptClass(id) || !keptType(q.type) || unreadable(q) || q.type == V4L2_CTRL_TYPE_BUTTON ||
        (q.flags & V4L2_CTRL_FLAG_VOLATILE))
        return false;
    *out = {id, static_cast<uint8_t>(q.type), value};
    return true;
}

void readV4l2Settings(V4l2Sys& sys, int fd, UserDataRecord* out) {
    out->controls.clear();
    // A control that another one governs (exposure while auto exposure is on)
    // has no value of its own to keep, nor has one whose value the camera
    // chooses from moment to moment (volatile), nor a button.
    for (const ControlInfo& c : readV4l2Controls(sys, fd))
        if (!c.inactive && !c.live && c.type != kControlButton)
            out->controls.push_back({c.id, c.type, c.value});
}

int applyV4l2Settings(V4l2Sys& sys, int fd, const UserDataRecord& settings, SetOutcome* outcome) {
    ControlAccess camera;
    camera.read = [&] { return readV4l2Controls(sys, fd); };
    camera.set = [&](uint32_t id, int32_t* value) { return setV4l2Control(sys, fd, id, value); };
    return setControls(settings.controls, camera, outcome);
}

}  // namespace platform::capture
