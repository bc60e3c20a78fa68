// The camera component on Linux: Video4Linux cameras, and the test card when
// GLYPHCAM_TESTCARD=1 (listed last).
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <set>

#include "platform/capture/camera_probe.h"
#include "platform/capture/sequence_grabber.h"
#include "platform/capture/settings_prompt.h"
#include "platform/capture/test_card.h"
#include "platform/capture/v4l2_source.h"
#include "platform/capture/v4l2_sys_seam.h"

namespace platform::capture {

class VideoChannel {
  public:
    Rect bounds;
};

ComponentFactory componentFactory = nullptr;
V4l2Sys* v4l2SysOverride = nullptr;

namespace {

V4l2Sys& sys() {
    return v4l2SysOverride ? *v4l2SysOverride : realV4l2Sys();
}

bool testCardEnabled() {
    const char* v = getenv("GLYPHCAM_TESTCARD");
    return v && std::strcmp(v, "1") == 0;
}

class CameraComponent : public SequenceGrabber {
  public:
    OSErr initialize() override { return noErr; }
    OSErr setDataRefNoMovie() override { return noErr; }
    OSErr setGWorld(OffscreenWorld* world) override {
        world_ = world;
        return noErr;
    }
    OSErr newVideoChannel(VideoChannel** channel) override {
        if (!channel)
            return paramErr;
        channel_ = std::make_unique<VideoChannel>();
        *channel = channel_.get();
        return noErr;
    }

    OSErr getChannelDeviceList(VideoChannel* channel, DeviceList* list) override {
        if (!ours(channel) || !list)
            return kNotReadyErr;
        refreshEntries();
        list->clear();
        for (const Entry& e : entries_)
            list->push_back({e.name, e.available ? 0u : kDeviceUnavailable});
        return noErr;
    }

    OSErr setChannelDevice(VideoChannel* channel, const std::string& name) override {
        if (!ours(channel))
            return kNotReadyErr;
        if (entries_.empty())
            refreshEntries();
        for (const Entry& e : entries_)
            if (e.name == name)
                return use(e) ? noErr : kNoDeviceErr;
        return kNoDeviceErr;
    }

    OSErr setChannelUsagePreview(VideoChannel* channel) override {
        return ours(channel) ? noErr : kNotReadyErr;
    }
    OSErr setChannelBounds(VideoChannel* channel, const Rect& bounds) override {
        if (!ours(channel))
            return kNotReadyErr;
        channel->bounds = bounds;
        return noErr;
    }
    OSErr getChannelBounds(VideoChannel* channel, Rect* bounds) override {
        if (!ours(channel) || !bounds)
            return kNotReadyErr;
        *bounds = channel->bounds;
        return noErr;
    }
    OSErr getVideoRect(VideoChannel* channel, Rect* rect) override {
        if (!ours(channel) || !rect)
            return kNotReadyErr;
        setRect(rect, 0, 0, width(), height());
        return noErr;
    }

    OSErr prepare(bool, bool) override {
        if (!channel_ || !world_)
            return kNotReadyErr;
        if (current_)
            return noErr;
        // No device was set: the channel's own, the first one that works.
        refreshEntries();
        for (const Entry& e : entries_)
            if (e.available && use(e))
                return noErr;
        return kNoDeviceErr;
    }
    OSErr startPreview() override {
        if (!current_)
            return kNotReadyErr;
        previewing_ = true;
        return noErr;
    }
    OSErr idle() override {
        if (previewing_ && !paused_ && current_ && world_)
            current_->idle(world_->pixels, world_->width, world_->height);
        return noErr;
    }
    OSErr pause(bool pause) override {
        paused_ = pause;
        return noErr;
    }

    OSErr getChannelSettings(VideoChannel* channel, UserData* settings) override {
        if (!ours(channel) || !current_)
            return kNotReadyErr;
        if (!settings)
            return paramErr;
        UserData record = newUserData();
        current_->readSettings(record);
        *settings = record;
        return noErr;
    }
    OSErr setChannelSettings(VideoChannel* channel, UserData settings) override {
        if (!ours(channel) || !current_)
            return kNotReadyErr;
        if (!settings)
            return paramErr;
        current_->applySettings(*settings);
        return noErr;
    }
    OSErr settingsDialog(VideoChannel* channel, ModalFilter, long) override {
        if (!ours(channel) || !current_)
            return kNotReadyErr;
        // The dialog is a terminal prompt; without a terminal there is no one to ask.
        if (!isatty(STDIN_FILENO))
            return kDialogCancelErr;
        return runSettingsPrompt(*current_, std::cin, std::cout);
    }

  private:
    struct Entry {
        std::string name;
        std::string path;  // empty for the test card
        bool available;
    };

    bool ours(VideoChannel* channel) const { return channel && channel == channel_.get(); }
    int width() const { return world_ ? world_->width : 0; }
    int height() const { return world_ ? world_->height : 0; }

    void refreshEntries() {
        std::set<std::string> streaming;
        if (auto* v = dynamic_cast<V4l2Source*>(current_.get()))
            streaming.insert(v->path());
        entries_.clear();
        for (const V4l2Device& d : enumerateV4l2(sys(), streaming))
            if (cameraAllowed(d.path))
                entries_.push_back({d.name, d.path, d.available});
        if (testCardEnabled() && cameraAllowed(""))
            entries_.push_back({kTestCardName, "", true});
    }

    bool use(const Entry& e) {
        if (e.path.empty() && current_ && dynamic_cast<TestCardSource*>(current_.get()))
            return current_->open(width(), height());
        if (auto* v = dynamic_cast<V4l2Source*>(current_.get()); v && v->path() == e.path)
            return current_->open(width(), height());
        std::unique_ptr<Source> source;
        if (e.path.empty())
            source = std::make_unique<TestCardSource>();
        else
            source = std::make_unique<V4l2Source>(sys(), e.path, e.name);
        if (!source->open(width(), height()))
            return false;
        current_ = std::move(source);
        return true;
    }

    std::unique_ptr<VideoChannel> channel_;
    OffscreenWorld* world_ = nullptr;
    std::vector<Entry> entries_;
    std::unique_ptr<Source> current_;
    bool previewing_ = false;
    bool paused_ = false;
};

}  // namespace

void setRect(Rect* r, int left, int top, int right, int bottom) {
    r->left = static_cast<int16_t>(left);
    r->top = static_cast<int16_t>(top);
    r->right = static_cast<int16_t>(right);
    r->bottom = static_cast<int16_t>(bottom);
}

OffscreenWorld* newGWorldFromPtr(const Rect& bounds, uint8_t* pixels, int rowBytes) {
    const int w = bounds.right - bounds.left, h = bounds.bottom - bounds.top;
    if (w <= 0 || h <= 0 || !pixels)
        return nullptr;
    return new OffscreenWorld{pixels, w, h, rowBytes};
}

void disposeGWorld(OffscreenWorld* world) {
    delete world;
}

SequenceGrabber* openDefaultComponent(OSErr* err) {
    if (componentFactory)
        return componentFactory(err);
    if (err)
        *err = noErr;
    return new CameraComponent;
}

void closeComponent(SequenceGrabber* component) {
    delete component;
}

V4l2Sys& componentV4l2Sys() {
    return sys();
}

}  // namespace platform::capture
