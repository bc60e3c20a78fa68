#pragma once
// Finding Video4Linux cameras, and knowing one again after it was replugged.
//
// A camera is listed once per capture node: metadata nodes (which uvcvideo
// adds beside every camera), memory-to-memory codecs and nodes that vanish
// while being looked at are left out. Names are the driver's card names,
// made unique in the list with " #2", " #3" in node order; they are settings
// keys, so they never hold the node path.
//
// The node number and the " #N" suffix change when cameras come and go, so a
// camera's identity is what survives a replug: the USB port it hangs on
// (bus_info, and udev's by-path link), then its card name.
#include <linux/videodev2.h>

#include <set>
#include <string>
#include <vector>

#include "platform/capture/v4l2/v4l2_sys.h"

namespace platform::capture {

struct CameraIdentity {
    std::string card;     // the driver's card name, trimmed, before any " #N"
    std::string busInfo;  // e.g. "usb-0000:00:14.0-1"; empty when the driver gives none
    std::string byPath;   // /dev/v4l/by-path/... link, where udev made one
    std::string byId;     // /dev/v4l/by-id/... link, where udev made one

    // Whether `other` is this camera again. The card names must match; where
    // both know their port (bus_info, else the by-path link) the ports must
    // match too, so an identical camera on another port is a different one.
    // Without any port, the by-id link decides where both have one.
    bool sameCamera(const CameraIdentity& other) const;
};

struct V4l2Device {
    std::string path;  // /dev/videoN
    std::string name;  // unique in the list, at most 63 bytes
    bool available;    // false when busy elsewhere or not permitted
    CameraIdentity identity;
    std::string plainName;  // the name before any " #N" (lists across routes number it)
};

// What tells this camera from an identical one, as camera_names.h keeps it:
// its bus, else its udev links (by-path, then by-id, which holds a serial).
std::string v4l2Identity(const CameraIdentity& id);

// What opening a node and asking what it is said; the node is closed again.
struct NodeCheck {
    int openErrno = 0;      // open failed with this (0: it opened)
    int queryErrno = 0;     // QUERYCAP failed with this
    v4l2_capability cap{};  // the answer, when both succeeded
    uint32_t caps = 0;      // the node's own capabilities (device_caps where given)
    bool capture = false;   // a video capture node that can stream
    bool busy = false;      // another program owns its queue (asked only with askBusy)
};
NodeCheck checkNode(V4l2Sys& sys, const std::string& path, bool askBusy);

// Whether `asked` is a node that no folder lists (it is not in `listed`)
// and that has no file at its path. Nothing in the kernel can answer for
// such a path; only a library preloaded into the program can (PipeWire's
// V4L2 layer answers for /dev/videoN this way), and no folder or hotplug
// event will ever show it come or go. A file that is there but not listed
// is never taken: opening some devices acts by itself (a watchdog starts
// counting down), so only nodes the system lists are opened as they are.
bool unlistedNode(const std::vector<std::string>& listed, const std::string& asked);
// The nodes to look at: those the system lists, in node order, then
// `asked` when it is an unlisted node.
std::vector<std::string> v4l2Nodes(V4l2Sys& sys, const std::string& asked);

// Capture nodes in node order (`asked` last, when it is an unlisted node
// that opens). `ours` are nodes this process streams from: busy, but
// available to it.
std::vector<V4l2Device> enumerateV4l2(V4l2Sys& sys, const std::set<std::string>& ours = {},
                                      const std::string& asked = "");

// The identity of the node open on fd (QUERYCAP and the node's links).
CameraIdentity identifyNode(V4l2Sys& sys, int fd, const std::string& path);

}  // namespace platform::capture
