#include "testing/scripted_component.h"

#include <algorithm>

#include "testing/seams.h"

namespace platform::capture {
namespace {

CaptureScript gScript;

class ScriptedChannel {};

class ScriptedComponent : public SequenceGrabber {
  public:
    ScriptedComponent() { ++gScript.componentsOpened; }
    ~ScriptedComponent() override {
        ++gScript.componentsClosed;
        gScript.mediaStopsWhenClosed = media::exitCount();
        gScript.calls.push_back("close");
    }

    OSErr initialize() override { return step("initialize"); }
    OSErr setDataRefNoMovie() override { return step("setDataRef"); }
    OSErr setGWorld(OffscreenWorld* world) override {
        if (!world)
            return step("setGWorld");
        gScript.calls.push_back("setGWorld world");
        gScript.world = world;
        return noErr;
    }
    OSErr newVideoChannel(VideoChannel** channel) override {
        const OSErr err = step("newVideoChannel");
        if (err == noErr)
            *channel = reinterpret_cast<VideoChannel*>(&channel_);
        return err;
    }
    OSErr getChannelDeviceList(VideoChannel*, DeviceList* list) override {
        gScript.calls.push_back("getChannelDeviceList");
        *list = gScript.devices;
        return noErr;
    }
    OSErr setChannelDevice(VideoChannel*, const std::string& name) override {
        gScript.calls.push_back("setChannelDevice " + name);
        const auto& refused = gScript.refusedDevices;
        if (std::find(refused.begin(), refused.end(), name) != refused.end())
            return kNoDeviceErr;
        return noErr;
    }
    OSErr setChannelUsagePreview(VideoChannel*) override { return step("setChannelUsage"); }
    OSErr setChannelBounds(VideoChannel*, const Rect&) override { return step("setChannelBounds"); }
    OSErr getChannelBounds(VideoChannel*, Rect* r) override {
        *r = {};
        return step("getChannelBounds");
    }
    OSErr getVideoRect(VideoChannel*, Rect* r) override {
        *r = {};
        return step("getVideoRect");
    }
    OSErr prepare(bool, bool) override { return step("prepare"); }
    OSErr startPreview() override { return step("startPreview"); }
    OSErr idle() override {
        // Frames only ever arrive here, as with the real service, and not
        // while paused: the real component draws nothing then either.
        if (gScript.paused || gScript.pendingFrames.empty() || !gScript.world)
            return noErr;
        const uint8_t seed = gScript.pendingFrames.front();
        gScript.pendingFrames.erase(gScript.pendingFrames.begin());
        OffscreenWorld* w = gScript.world;
        for (int i = 0; i < w->width * w->height; ++i) {
            uint8_t* p = w->pixels + i * 4;
            p[0] = 0xFF;
            p[1] = static_cast<uint8_t>(seed + i);
            p[2] = static_cast<uint8_t>(seed + 2 * i);
            p[3] = static_cast<uint8_t>(seed + 3 * i);
        }
        return noErr;
    }
    OSErr pause(bool pause) override {
        const OSErr err = step(pause ? "pause" : "unpause");
        if (err == noErr)
            gScript.paused = pause;
        return err;
    }
    OSErr getChannelSettings(VideoChannel*, UserData* settings) override {
        const OSErr err = step("getChannelSettings");
        if (err != noErr)
            return err;
        UserData record = newUserData();
        *record = gScript.channelSettings;
        *settings = record;
        return noErr;
    }
    OSErr setChannelSettings(VideoChannel*, UserData settings) override {
        const OSErr err = step("setChannelSettings");
        if (err == noErr)
            gScript.channelSettings = *settings;
        return err;
    }
    OSErr settingsDialog(VideoChannel*, ModalFilter, long refCon) override {
        gScript.calls.push_back("settingsDialog " + std::to_string(refCon));
        auto f = gScript.failures.find("settingsDialog");
        return f == gScript.failures.end() ? noErr : f->second;
    }

  private:
    // Writes the call down and answers what the script says.
    OSErr step(const std::string& name) {
        gScript.calls.push_back(name);
        auto f = gScript.failures.find(name);
        return f == gScript.failures.end() ? noErr : f->second;
    }
    ScriptedChannel channel_;
};

}  // namespace

CaptureScript& captureScript() {
    return gScript;
}
void resetCaptureScript() {
    gScript = CaptureScript{};
}

SequenceGrabber* openScriptedComponent(OSErr* err) {
    if (err)
        *err = gScript.openError;
    gScript.calls.push_back("open");
    if (!gScript.openReturnsComponent)
        return nullptr;
    return new ScriptedComponent;
}

}  // namespace platform::capture
