// The Video4Linux backend's entry in the backend table.
#include <set>

#include "platform/capture/backend.h"
#include "platform/capture/v4l2/camera_probe.h"
#include "platform/capture/v4l2/v4l2_discovery.h"
#include "platform/capture/v4l2/v4l2_source.h"

namespace platform::capture {
namespace {

bool v4l2Enabled(const CameraChoice& choice) {
    // A sandbox has no device nodes to open.
    return choice.allowsRoute("v4l2") && !choice.sandboxed;
}

std::vector<CaptureDevice> v4l2List(const CameraChoice& choice, const std::string& keyInUse) {
    std::set<std::string> ours;
    if (!keyInUse.empty())
        ours.insert(keyInUse);
    std::vector<CaptureDevice> out;
    for (const V4l2Device& d : enumerateV4l2(v4l2Sys(), ours, choice.askedNode))
        out.push_back({d.name, d.path, d.available, d.path, d.identity.busInfo});
    return out;
}

std::unique_ptr<Source> v4l2Make(const CameraChoice& choice, const CaptureDevice& device) {
    return V4l2Source::makeShared(v4l2Sys(), device.key, device.name, choice.askedNode);
}

}  // namespace

V4l2Sys& componentV4l2Sys() {
    return v4l2Sys();
}

const CaptureBackend kV4l2Backend = {"v4l2",   "Video4Linux", v4l2Enabled,
                                     v4l2List, v4l2Make,      probeV4l2Cameras};

}  // namespace platform::capture
