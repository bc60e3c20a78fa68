#pragma once
// The capture layer's seam: the camera component, the Video4Linux system
// calls, the PipeWire session and the settings view a test may replace, in
// one struct (the clock is the platform's, platform/seams.h). Empty members
// mean the real ones; only the test-support library writes them.
#include <atomic>
#include <memory>

#include "platform/capture/sequence_grabber.h"
#include "platform/capture/settings_view.h"

namespace platform::capture {

class PwSession;
class V4l2Sys;
using SettingsViewFactory = std::unique_ptr<SettingsView> (*)();

struct CaptureSeams {
    // Makes the component openDefaultComponent returns.
    std::atomic<ComponentFactory> componentFactory{nullptr};
    // The system calls every Video4Linux camera uses.
    std::atomic<V4l2Sys*> v4l2{nullptr};
    // The PipeWire session the backend lists and streams through.
    std::atomic<std::shared_ptr<PwSession> (*)()> pipewireSession{nullptr};
    // Makes the view the settings dialog shows, whatever the process has.
    std::atomic<SettingsViewFactory> settingsView{nullptr};
    // Called on PipeWire's thread as each frame's callback starts, before
    // anything of the frame is read: a test holds that thread there, as a
    // producer that can block the callback would.
    std::atomic<void (*)()> pipewireFrame{nullptr};
};

extern CaptureSeams captureSeams;

}  // namespace platform::capture
