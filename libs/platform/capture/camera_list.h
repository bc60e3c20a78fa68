#pragma once
// The program's list of cameras: every camera each enabled backend knows of,
// once, with the ways it is reached and, for those that cannot be used, why.
//
// The capture component passes over a camera it cannot use without a word,
// because to it that is a normal event. The program, on the other hand,
// needs to say why there is no picture (no permission, another program has
// the camera, a metadata node, a camera unplugged while being looked at),
// to list the cameras, and to find the one the user asked for. That is done
// here, once, before the component starts, from the same backend table the
// component walks, so the two agree on what a camera is called and how it
// is reached.
#include <cstddef>
#include <string>
#include <vector>

#include "platform/capture/backend.h"

namespace platform::capture {

enum class CameraState {
    Available,     // can be opened and streamed from
    NoPermission,  // open: EACCES or EPERM
    Busy,          // another program streams from it, or holds it exclusively
    NotCapture,    // a device node, but not one that captures pictures
    NotVideo,      // not a Video4Linux device at all
    Vanished,      // listed, then gone when opened (unplugged)
    Failed,        // open failed for another reason (`error`)
};

// A process holding a node open.
struct CameraHolder {
    int pid = 0;
    std::string command;  // its /proc comm, e.g. "cheese"
};

// One way to a camera: the backend that reaches it and the key that backend
// opens it by (a node path, a PipeWire node.name; the test card's is empty).
struct CameraRoute {
    const CaptureBackend* backend = nullptr;
    std::string key;
};

struct CameraProbe {
    std::string node;      // its device node (/dev/videoN) where it is opened by one
    std::string name;      // the name the capture component lists it under
    std::string busInfo;   // the bus it is on ("usb-0000:00:14.0-1"), where known
    std::string identity;  // what tells it from an identical camera (camera_names.h)
    // A camera a media server made from a device node names that node here
    // without being opened by it: it tells the camera is the node's.
    std::string madeFrom;
    // The state of the first route; the routes after it are taken as usable.
    CameraState state = CameraState::Available;
    int error = 0;                      // the errno behind a state other than Available
    bool metadata = false;              // NotCapture: the camera's metadata node
    std::vector<CameraHolder> holders;  // Busy: whoever /proc shows holding it
    std::string group;                  // NoPermission: the group owning the node ("video")
    bool inGroupNotSession = false;     // NoPermission: user is in `group`, this session is not
    // The ways it is reached, in table order; one camera seen by two
    // backends is one entry with two routes.
    std::vector<CameraRoute> routes;

    bool testCard() const { return !routes.empty() && routes[0].backend == &kTestCardBackend; }
    // The key a CameraChoice offers it by: its first route's.
    std::string key() const { return routes.empty() ? std::string() : routes[0].key; }
};

// The camera portal's answer, for a program whose cameras come through it.
enum class PortalOutcome {
    NotAsked,  // the session is not the portal's, or is still asking
    Granted,   // the portal handed over a connection
    Refused,   // the user said no, now or before (the portal keeps the answer)
    Absent,    // no session bus, no portal on it, or a portal without cameras
    NoAnswer,  // no answer within the time given
    Failed,    // anything else; what failed is in `why`
};

struct CameraList {
    std::vector<CameraProbe> cameras;
    // Set when cameras were to come through the camera portal and it gave
    // none: its answer and what failed.
    bool portalFailed = false;
    PortalOutcome portalOutcome = PortalOutcome::NotAsked;
    std::string portalFailure;
};

// Every camera of the backends this choice enables, in table order (the
// test card last, when asked for). May wait for a media server's (or the
// camera portal's) first answer as long as its backend allows.
CameraList listCameras(const CameraChoice& choice);

// Adds one backend's cameras to a list, each camera once: one that
// findSameCamera finds among the entries no camera of that backend has
// joined yet becomes another route of that entry; the others are appended.
// Names are then made unique across the list (uniqueCameraNames, over the
// nodes that capture), so an appended camera named as an earlier one of
// another way gets " #2": the program's list names cameras as the camera
// component does.
void addCameras(std::vector<CameraProbe>* cameras, std::vector<CameraProbe> more);

// Processes (other than this one) with `node` open, by pid. Processes of
// other users are not visible without privileges and are not found.
std::vector<CameraHolder> findHolders(const std::string& node,
                                      const std::string& procRoot = "/proc");

// "available", "busy: in use by cheese (pid 4242)", "cannot open: Permission
// denied", "not a capture device (metadata)", ...
std::string describeState(const CameraProbe& p);

// The camera the user asked for, as a node (/dev/video2: its own, or the one
// a media server made it from), a link to one (/dev/v4l/by-id/...) or a
// listed name (exactly, or ignoring case when
// that names just one). `index` is into `cameras`; on failure `error` is the
// reason, e.g. "no such file or directory".
struct CameraLookup {
    bool found = false;
    size_t index = 0;
    std::string error;
};
CameraLookup findCamera(const std::vector<CameraProbe>& cameras, const std::string& wanted);

// ASCII letters made small; other bytes (UTF-8 included) kept.
std::string lowerAscii(std::string s);

}  // namespace platform::capture
