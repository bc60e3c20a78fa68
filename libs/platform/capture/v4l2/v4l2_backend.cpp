// The Video4Linux backend's entry in the backend table.
#include <pthread.h>

#include <atomic>
#include <set>
#include <thread>

#include "platform/capture/backend.h"
#include "platform/capture/camera_names.h"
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
        out.push_back({d.plainName, d.path, d.available, d.path, d.identity.busInfo,
                       v4l2Identity(d.identity)});
    return out;
}

std::unique_ptr<Source> v4l2Make(const CameraChoice& choice, const CaptureDevice& device) {
    return V4l2Source::makeShared(v4l2Sys(), device.key, device.name, choice.askedNode);
}

// Nodes made or removed, heard on a thread of its own (udev or inotify, as
// a lost camera's worker hears them; nothing is scanned to find out).
class NodeChanges : public DeviceWatch {
  public:
    explicit NodeChanges(std::function<void()> changed)
        : thread_([this, changed = std::move(changed)] {
              pthread_setname_np(pthread_self(), "capture-watch");
              // The first look starts the watch, so that nothing made after
              // it goes unheard.
              v4l2Sys().listNodes();
              while (!stop_)
                  if (v4l2Sys().waitForNodeChange(kWaitMs) && !stop_)
                      changed();
          }) {}
    ~NodeChanges() override {
        stop_ = true;
        thread_.join();
    }

  private:
    static constexpr int kWaitMs = 50;  // how often the stop flag is looked at
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::unique_ptr<DeviceWatch> v4l2Watch(const CameraChoice&, std::function<void()> changed) {
    return std::make_unique<NodeChanges>(std::move(changed));
}

}  // namespace

V4l2Sys& componentV4l2Sys() {
    return v4l2Sys();
}

const CaptureBackend kV4l2Backend = {"v4l2",   "Video4Linux",    v4l2Enabled, v4l2List,
                                     v4l2Make, probeV4l2Cameras, v4l2Watch};

}  // namespace platform::capture
