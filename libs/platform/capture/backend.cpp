#include "platform/capture/backend.h"

namespace platform::capture {

const std::vector<const CaptureBackend*>& captureBackends() {
    static const std::vector<const CaptureBackend*> table = {&kV4l2Backend, &kPipewireBackend,
                                                             &kTestCardBackend};
    return table;
}

int findSameCamera(const std::vector<CameraPlace>& places, const CameraPlace& place) {
    auto busesDiffer = [&](const CameraPlace& p) {
        return !p.busInfo.empty() && !place.busInfo.empty() && p.busInfo != place.busInfo;
    };
    if (!place.node.empty())
        for (size_t i = 0; i < places.size(); ++i)
            if (places[i].node == place.node && !busesDiffer(places[i]))
                return static_cast<int>(i);
    if (place.busInfo.empty())
        return -1;
    int found = -1;
    for (size_t i = 0; i < places.size(); ++i)
        if (places[i].busInfo == place.busInfo) {
            if (found >= 0)
                return -1;  // two on that bus: which one is not known
            found = static_cast<int>(i);
        }
    return found;
}

const CaptureBackend* findCaptureBackend(const std::string& name) {
    for (const CaptureBackend* b : captureBackends())
        if (name == b->name)
            return b;
    return nullptr;
}

}  // namespace platform::capture
