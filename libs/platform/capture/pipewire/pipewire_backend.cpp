// The PipeWire backend's entry in the backend table.
#include <algorithm>
#include <map>

#include "platform/capture/backend.h"
#include "platform/capture/camera_list.h"
#include "platform/capture/camera_names.h"
#include "platform/capture/pipewire/pipewire_source.h"
#include "platform/capture/pipewire/pw_session.h"
#include "platform/capture/utf8.h"

namespace platform::capture {
namespace {

// How long the component's listing waits for the daemon's first answer. The
// session is started when the program lists its cameras, so by the time the
// window is up it has answered, or failed (no daemon: ~0.15 s). The wait
// ends at the answer; its bound only matters for a daemon that never
// answers, and a short one would list no PipeWire camera at all on a slow,
// busy machine (a second or more for the first answer there).
constexpr int kListWaitMs = 5000;
// How long the program's list waits for it (no daemon: the connection is
// refused at once).
constexpr int kProbeWaitMs = 5000;
// Through the camera portal, the program's list waits for its answer: the
// user may be looking at the desktop's question, and a listing or a window
// without the camera they are about to allow would be wrong. The session's
// own limits (30 s for the user, 10 s for each call) end the wait sooner; an
// answer given before comes back at once.
constexpr int kPortalProbeWaitMs = 75000;

// The nodes in the order their cameras are listed: as the session has them,
// but twins (one description) in the order of their node.name, each in one
// of the places the twins had. The order the daemon announces nodes in
// changes when a twin is unplugged and comes back, and with it which one
// would be named "X #2"; a node.name stays the same (WirePlumber derives a
// real camera's from its USB port).
std::vector<PwNode> listed(std::vector<PwNode> nodes) {
    std::map<std::string, std::vector<size_t>> places;  // by description
    for (size_t i = 0; i < nodes.size(); ++i) places[nodes[i].description].push_back(i);
    for (const auto& twins : places) {
        const std::vector<size_t>& at = twins.second;
        if (at.size() < 2)
            continue;
        std::vector<PwNode> ordered;
        for (size_t i : at) ordered.push_back(nodes[i]);
        std::stable_sort(ordered.begin(), ordered.end(),
                         [](const PwNode& a, const PwNode& b) { return a.name < b.name; });
        for (size_t k = 0; k < at.size(); ++k) nodes[at[k]] = std::move(ordered[k]);
    }
    return nodes;
}

// What the user sees: the nodes' descriptions. Two identical cameras
// describe themselves alike; the lists they join number them apart, as
// they do cameras of every way (addCameras, the camera component).
std::vector<std::string> cameraNames(const std::vector<PwNode>& nodes) {
    std::vector<std::string> names;
    for (const PwNode& n : nodes) names.push_back(n.description);
    return names;
}

bool pipewireEnabled(const CameraChoice& choice) {
    if (!choice.allowsRoute("pipewire"))
        return false;
    // Started now, so that the first listing finds it ready.
    pipewireSession(choice);
    return true;
}

std::vector<CaptureDevice> pipewireList(const CameraChoice& choice, const std::string&) {
    std::vector<CaptureDevice> out;
    const std::vector<PwNode> nodes = listed(pipewireSession(choice)->nodes(kListWaitMs));
    const std::vector<std::string> names = cameraNames(nodes);
    for (size_t i = 0; i < nodes.size(); ++i) {
        const PwNode& n = nodes[i];
        CaptureDevice d;
        d.name = names[i];
        d.key = n.name;
        d.v4l2Node = n.v4l2Path;
        d.busInfo = n.busInfo;
        d.identity = cameraIdentity(n.busInfo, n.name);
        out.push_back(std::move(d));
    }
    return out;
}

std::unique_ptr<Source> pipewireMake(const CameraChoice& choice, const CaptureDevice& device) {
    return std::make_unique<PipewireSource>(pipewireSession(choice), device.key, device.name);
}

std::vector<CameraProbe> pipewireProbe(const CameraChoice& choice, CameraList* list) {
    const std::shared_ptr<PwSession> session = pipewireSession(choice);
    std::vector<CameraProbe> cameras =
        pipewireCameras(session->nodes(choice.portal ? kPortalProbeWaitMs : kProbeWaitMs));
    if (choice.portal && session->state() == PwSession::State::Unavailable) {
        list->portalFailed = true;
        list->portalOutcome = session->portalOutcome();
        list->portalFailure = session->failure();
    }
    return cameras;
}

// The session's registry: cameras announced and gone, told on the
// session's thread (through the camera portal, the cameras its connection
// is let see).
class NodeChanges : public DeviceWatch {
  public:
    NodeChanges(std::shared_ptr<PwSession> session, std::function<void()> changed)
        : session_(std::move(session)), token_(session_->addWatcher(std::move(changed))) {}
    ~NodeChanges() override { session_->removeWatcher(token_); }

  private:
    std::shared_ptr<PwSession> session_;
    int token_;
};

std::unique_ptr<DeviceWatch> pipewireWatch(const CameraChoice& choice,
                                           std::function<void()> changed) {
    return std::make_unique<NodeChanges>(pipewireSession(choice), std::move(changed));
}

}  // namespace

std::vector<CameraProbe> pipewireCameras(const std::vector<PwNode>& all) {
    const std::vector<PwNode> nodes = listed(all);
    std::vector<CameraProbe> out;
    const std::vector<std::string> names = cameraNames(nodes);  // as the component lists them
    for (size_t i = 0; i < nodes.size(); ++i) {
        const PwNode& n = nodes[i];
        CameraProbe p;
        p.name = names[i];
        p.madeFrom = n.v4l2Path;
        p.busInfo = n.busInfo;
        p.identity = cameraIdentity(n.busInfo, n.name);
        p.routes = {{&kPipewireBackend, n.name}};
        out.push_back(std::move(p));
    }
    return out;
}

const CaptureBackend kPipewireBackend = {"pipewire",   "PipeWire",    pipewireEnabled, pipewireList,
                                         pipewireMake, pipewireProbe, pipewireWatch};

}  // namespace platform::capture
