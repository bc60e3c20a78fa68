#pragma once
// Which devices a program offers its grabbers.
//
// The program decides this at its edge (command line, environment) and
// hands the value to what it opens: the camera component
// (openDefaultComponent) and, through the backends, the PipeWire session.
// Nothing keeps it on the side, so a later choice (another camera, say) is a
// new value given to a new component.
#include <string>

namespace platform::capture {

struct CameraChoice {
    bool testCard = false;  // list the test card after the real cameras
    bool only = false;      // offer just the device whose key is `key` (the test card's is empty)
    std::string key;
    // Which way cameras are reached: "" every way (Video4Linux first,
    // PipeWire for cameras without a usable node of their own), or one
    // backend's name ("v4l2", "pipewire") alone.
    std::string route;
    // In a sandbox: cameras only through PipeWire, and that through the
    // camera portal.
    bool sandboxed = false;
    // PipeWire's cameras through the camera portal (always in a sandbox).
    bool portal = false;
    // The program's line for cameras the portal refuses, said when it is
    // asked again (PipeWire restarted) and the answer it keeps has become no.
    std::string portalRefused = "";
    // A Video4Linux node asked for by its path. It is looked at even where
    // no folder lists it: a library preloaded into the program may answer
    // for a node that has no file (PipeWire's V4L2 layer does for
    // /dev/videoN).
    std::string askedNode = "";
    // A camera asked for (by name, node or link, as findCamera reads it)
    // that was not there: nothing is offered until it is, then it alone.
    std::string awaited = {};
    bool allows(const std::string& deviceKey) const {
        return awaited.empty() && (!only || deviceKey == key);
    }
    bool allowsRoute(const char* backend) const { return route.empty() || route == backend; }
};

}  // namespace platform::capture
