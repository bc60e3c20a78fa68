// The PipeWire backend's entry in the backend table.
#include "platform/capture/backend.h"
#include "platform/capture/pipewire/pipewire_source.h"

namespace platform::capture {
namespace {

// How long a listing waits for the daemon's first answer. The session is
// started when the program makes its choice, so by the time the window is
// up it has answered, or failed (no daemon: ~0.15 s).
constexpr int kListWaitMs = 1000;

bool pipewireEnabled(const CameraChoice& choice) {
    if (!choice.allowsRoute("pipewire"))
        return false;
    // Started now, so that the first listing finds it ready.
    pipewireSession();
    return true;
}

std::vector<CaptureDevice> pipewireList(const std::string&) {
    std::vector<CaptureDevice> out;
    for (const PwNode& n : pipewireSession()->nodes(kListWaitMs)) {
        CaptureDevice d;
        d.name = n.description.substr(0, 63);
        d.key = n.name;
        d.v4l2Node = n.v4l2Path;
        d.busInfo = n.busInfo;
        out.push_back(std::move(d));
    }
    return out;
}

std::unique_ptr<Source> pipewireMake(const CaptureDevice& device) {
    return std::make_unique<PipewireSource>(pipewireSession(), device.key, device.name);
}

}  // namespace

const CaptureBackend kPipewireBackend = {"pipewire", pipewireEnabled, pipewireList, pipewireMake};

}  // namespace platform::capture
