#pragma once
// One capture device behind the camera component, whichever backend made it
// (a Video4Linux camera, a PipeWire camera, the test card).
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/services/handles.h"

namespace platform::capture {

// The most entries a menu keeps, whatever its device lists: a camera's
// longest has a few dozen, and a dialog or prompt of thousands is of no use.
constexpr size_t kMaxMenuEntries = 64;

// A setting the user can change, as the settings dialog shows it.
struct ControlInfo {
    uint32_t id = 0;
    std::string name;
    uint8_t type = kControlInteger;  // ControlType
    int32_t minimum = 0, maximum = 0, step = 1, defaultValue = 0;
    int32_t value = 0;
    bool inactive = false;  // set by another control (e.g. exposure while auto exposure is on)
    std::vector<std::pair<int32_t, std::string>> menu;  // for menu controls
    // Sent, and the camera has not answered yet: the value is what was asked.
    bool pending = false;
    // Its value is the camera's own choice of the moment, read live (a
    // sensor's gain while automatic gain is on): shown, never stored.
    bool live = false;
};

// A control value the camera refused.
struct Refusal {
    uint32_t id;
    std::string name;  // as the camera calls the control
    int32_t value;     // what it was to take
    int error;         // why: an errno, or -1 where the route cannot say
};

class Source {
  public:
    virtual ~Source() = default;
    // Starts delivering frames for a w x h destination. May block (device set-up).
    virtual bool open(int w, int h) = 0;
    // Writes the newest frame into argb (w x h, alpha 0xFF) when one arrived
    // since the last call; false and argb untouched otherwise. Never blocks.
    virtual bool idle(uint8_t* argb, int w, int h) = 0;
    virtual void close() = 0;

    // The controls as they are now (a route may ask the device for them).
    virtual std::vector<ControlInfo> controls() = 0;
    // The controls as last known, without waiting on the device: a route
    // whose reads can stall (a USB control transfer) reads them afresh off
    // the caller's thread, and controlsChanged() tells when that read found
    // something new. For a view that looks again every so often.
    virtual std::vector<ControlInfo> latestControls() { return controls(); }
    virtual bool setControl(uint32_t id, int32_t value) = 0;
    // The same, saying what became of it: 0 when the camera took it, with
    // *value what it holds then where the route can say; EINPROGRESS when
    // the set was sent and the camera answers later (controls() shows the
    // value asked, pending, until it has; a refusal is then told by
    // takeRefusals); else why not (an errno; ENODEV when the camera is not
    // there now; -1 when the route cannot say). Never waits for the camera
    // on a route that answers later.
    virtual int trySetControl(uint32_t id, int32_t* value) {
        return setControl(id, *value) ? 0 : -1;
    }
    // The refusals that came since the last call, for the caller to say;
    // false when none did. Never waits, and allocates nothing when none came.
    virtual bool takeRefusals(std::vector<Refusal>* /*out*/) { return false; }
    // A count that grows whenever controls() has changed by itself (an
    // answer came, a read off the caller's thread found a change); 0 on a
    // route whose sets are answered at once and whose reads never stall.
    virtual uint64_t controlsChanged() { return 0; }

    // The settings record: every readable control, in ascending id order,
    // each as the camera is known to hold it (a value still pending is not
    // kept: the camera may refuse it).
    virtual void readSettings(UserDataRecord* out) = 0;
    // Applies what the device accepts, in the order it takes them
    // (control_order.h), and says in a line each what it refused; returns
    // how many controls were set.
    virtual int applySettings(const UserDataRecord& settings) = 0;

    // One line the settings dialog shows above the controls, about what
    // it cannot know of them; empty for none.
    virtual std::string settingsNote() { return ""; }

    // Which device of its backend this is now (a camera's node may change
    // when it is replugged); empty where there is only one.
    virtual std::string deviceKey() { return ""; }

    // The camera's name as the user is shown it, for the lines said about
    // it; empty for none.
    virtual std::string cameraName() { return ""; }
};

}  // namespace platform::capture
