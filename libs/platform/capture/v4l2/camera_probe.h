#pragma once
// Looking at every camera node before capture starts: which can be opened,
// and for those that cannot, why and what the user can do about it.
//
// The capture component passes over a camera it cannot use without a word,
// because to it that is a normal event. The program, on the other hand,
// needs to say why there is no picture (no permission, another program has
// the camera, a metadata node, a camera unplugged while being looked at),
// to list the cameras, and to find the one the user asked for. That is done
// here, once, before the component starts, through the same system calls.
#include <cstddef>
#include <string>
#include <vector>

#include "platform/capture/v4l2/v4l2_sys.h"

namespace platform::capture {

enum class CameraState {
    Available,     // can be opened and streamed from
    NoPermission,  // open: EACCES or EPERM
    Busy,          // another program streams from it, or holds it exclusively
    NotCapture,    // a Video4Linux node, but not one that captures pictures
    NotVideo,      // not a Video4Linux device at all
    Vanished,      // listed, then gone when opened (unplugged)
    Failed,        // open failed for another reason (`error`)
};

// A process holding a node open.
struct CameraHolder {
    int pid = 0;
    std::string command;  // its /proc comm, e.g. "cheese"
};

struct CameraProbe {
    std::string node;     // /dev/videoN; empty for the test card
    std::string name;     // the name the capture component lists it under
    std::string busInfo;  // QUERYCAP's bus_info, where the node answered it
    CameraState state = CameraState::Available;
    int error = 0;                      // the errno behind a state other than Available
    bool metadata = false;              // NotCapture: the camera's metadata node
    std::vector<CameraHolder> holders;  // Busy: whoever /proc shows holding it
    std::string group;                  // NoPermission: the group owning the node ("video")
    bool inGroupNotSession = false;     // NoPermission: user is in `group`, this session is not
    // The camera's PipeWire node (its node.name) when PipeWire lists it
    // too, or only: then `node` is empty and `state` is PipeWire's.
    std::string pipewireNode;
    bool testCard() const { return node.empty() && pipewireNode.empty(); }
};

// A camera as PipeWire lists it.
struct PipewireCamera {
    std::string node;         // node.name
    std::string description;  // what the user sees
    std::string v4l2Path;     // the Video4Linux node it was made from, if any
    std::string busInfo;      // and that node's bus_info
};
// Adds PipeWire's cameras to a probe's list, each camera once: one made
// from a listed node (findSameCamera: by node, else by bus) joins that
// node's entry; the others come after the Video4Linux cameras and before the
// test card.
void addPipewireCameras(std::vector<CameraProbe>* cameras,
                        const std::vector<PipewireCamera>& pipewire);

// Every node the system lists, in node order, then the test card when
// `withTestCard`. Names match the capture component's device list; nodes
// the component leaves out (metadata, vanished) get the driver's name.
// `procRoot` is where to look for the processes holding a busy node.
std::vector<CameraProbe> probeCameras(V4l2Sys& sys, bool withTestCard,
                                      const std::string& procRoot = "/proc");

// Processes (other than this one) with `node` open, by pid. Processes of
// other users are not visible without privileges and are not found.
std::vector<CameraHolder> findHolders(const std::string& node,
                                      const std::string& procRoot = "/proc");

// "available", "busy: in use by cheese (pid 4242)", "cannot open: Permission
// denied", "not a capture device (metadata)", ...
std::string describeState(const CameraProbe& p);
// The camera the user asked for, as a node (/dev/video2), a link to one
// (/dev/v4l/by-id/...) or a listed name (exactly, or ignoring case when
// that names just one). `index` is into `cameras`; on failure `error` is the
// reason, e.g. "no such file or directory".
struct CameraLookup {
    bool found = false;
    size_t index = 0;
    std::string error;
};
CameraLookup findCamera(const std::vector<CameraProbe>& cameras, const std::string& wanted);

// The system calls the capture component uses (the kernel's, or a test's).
V4l2Sys& componentV4l2Sys();

}  // namespace platform::capture
