#pragma once
// Capture backends: the kinds of device the camera component can list and
// open, as peers behind one table.
//
// Each backend lists its devices, makes a source for one of them, and
// describes its cameras for the program's own list (camera_list.h). The
// component walks the table in order, so the device list holds the
// Video4Linux cameras, then PipeWire's cameras that have no node of their
// own, then the test card. Nothing outside a backend knows which one it
// holds: a device is a name, an availability and a key that only its
// backend reads.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/capture/camera_choice.h"
#include "platform/capture/source.h"

namespace platform::capture {

struct CaptureDevice {
    std::string name;       // as the backend names it; the component's list numbers twins
    std::string key;        // the backend's own handle on it (a node path, say)
    bool available = true;  // false when busy elsewhere or not permitted
    // The camera's Video4Linux node (/dev/videoN) and bus (QUERYCAP's
    // bus_info, e.g. "usb-0000:00:14.0-1") where the backend knows them: one
    // camera reached by two backends is listed once (see below).
    std::string v4l2Node;
    std::string busInfo;
    // What identifies the physical camera whichever way it is reached
    // (cameraIdentity, camera_names.h): its name is numbered from it.
    std::string identity;
};

// Where a camera is, as far as a backend knows: its Video4Linux node and bus.
struct CameraPlace {
    std::string node;
    std::string busInfo;
};
// Which of the cameras one backend listed (`places`) is the camera another
// backend lists at `place`, or -1. The one with its node, unless both know
// their bus and the buses differ (the node number went to another camera);
// else the one on its bus, when no other is (node numbers change when
// cameras come and go, and a media server may still name the old one; two
// capture nodes on one bus, as a camera with an infrared sensor has, are
// told apart by node alone).
int findSameCamera(const std::vector<CameraPlace>& places, const CameraPlace& place);

struct CameraList;
struct CameraProbe;

// A backend's watch on its devices, held for as long as it is wanted:
// destroying it ends the calls.
class DeviceWatch {
  public:
    virtual ~DeviceWatch() = default;
};

struct CaptureBackend {
    const char* name;  // "v4l2", "pipewire", "testcard": what CameraChoice::route names
    // How the program's list names the way a camera is reached
    // ("Video4Linux"); empty for a device that is no camera.
    const char* label;
    // Whether it lists anything with this choice.
    bool (*enabled)(const CameraChoice& choice);
    // Its devices now; keyInUse is the key of the one this process streams
    // from (busy to others, available to us), or empty.
    std::vector<CaptureDevice> (*list)(const CameraChoice& choice, const std::string& keyInUse);
    // A source for the device, not yet opened.
    std::unique_ptr<Source> (*make)(const CameraChoice& choice, const CaptureDevice& device);
    // Its cameras for the program's list, each with one route (this
    // backend, the device's key) and what keeps it from being used, if
    // anything. A backend that could not be reached at all says why in
    // `list` (the camera portal's answer). May wait for a service's first
    // answer.
    std::vector<CameraProbe> (*probe)(const CameraChoice& choice, CameraList* list);
    // Calls `changed`, on a thread of the backend's own, whenever its
    // devices may have changed (a node made or removed, a camera announced
    // or gone), until the watch is destroyed; `changed` may still be
    // running then, so it must hold what it uses. Nullptr where the list
    // never changes.
    std::unique_ptr<DeviceWatch> (*watch)(const CameraChoice& choice,
                                          std::function<void()> changed);
};

// Every backend, in listing order. A camera listed by two backends (the
// same camera by findSameCamera) is offered once: by the first in this order
// that has it available, else by the first.
const std::vector<const CaptureBackend*>& captureBackends();
// The backend of that name, or nullptr.
const CaptureBackend* findCaptureBackend(const std::string& name);

// Each backend's entry, defined in its backend's folder.
extern const CaptureBackend kV4l2Backend;
extern const CaptureBackend kPipewireBackend;
extern const CaptureBackend kTestCardBackend;

}  // namespace platform::capture
