// The camera component on Linux: the devices of every capture backend in
// the table's order (Video4Linux cameras, PipeWire's, then the test card
// when the program asked for it), as the program's camera choice allows.
#include <algorithm>
#include <memory>
#include <utility>

#include "platform/capture/backend.h"
#include "platform/capture/seams.h"
#include "platform/capture/sequence_grabber.h"
#include "platform/capture/settings_view.h"
#include "platform/capture/utf8.h"
#include "platform/desktop/report.h"

namespace platform::capture {

class VideoChannel {
  public:
    Rect bounds;
};

namespace {

class CameraComponent : public SequenceGrabber {
  public:
    explicit CameraComponent(const CameraChoice& choice) : choice_(choice) {}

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
            list->push_back({e.device.name, e.device.available ? 0u : kDeviceUnavailable});
        return noErr;
    }

    OSErr setChannelDevice(VideoChannel* channel, const std::string& name) override {
        if (!ours(channel))
            return kNotReadyErr;
        if (entries_.empty())
            refreshEntries();
        for (const Entry& e : entries_)
            if (e.device.name == name)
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
            if (e.device.available && use(e))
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
        const std::unique_ptr<SettingsView> view = openSettingsView();
        if (!view)
            return kDialogCancelErr;
        view->previewWidth = width();
        view->previewHeight = height();
        return view->run(*current_);
    }

  private:
    struct Way {
        CaptureDevice device;
        const CaptureBackend* backend;
    };
    struct Entry {
        CaptureDevice device;
        const CaptureBackend* backend;
        // The same camera through later backends: tried in turn when this
        // way is refused (a node busy to us but streamed by a media server
        // that shares it).
        std::vector<Way> others;
    };

    bool ours(VideoChannel* channel) const { return channel && channel == channel_.get(); }
    int width() const { return world_ ? world_->width : 0; }
    int height() const { return world_ ? world_->height : 0; }

    void refreshEntries() {
        entries_.clear();
        for (const CaptureBackend* b : captureBackends()) {
            if (!b->enabled(choice_))
                continue;
            const std::string inUse = current_ && currentBackend_ == b ? current_->deviceKey() : "";
            for (CaptureDevice& d : b->list(choice_, inUse)) add({std::move(d), b, {}});
        }
        // One name, one camera, whichever way each is reached, named before
        // the choice hides any: a camera is opened, reported and keeps its
        // settings under the name the program's list gives it.
        std::vector<std::string> names;
        for (const Entry& e : entries_) names.push_back(e.device.name);
        names = uniqueCameraNames(names);
        for (size_t i = 0; i < entries_.size(); ++i) entries_[i].device.name = std::move(names[i]);
        // A camera chosen on the command line hides the others; it is still
        // reached every way there is to it.
        auto chosen = [this](const CaptureDevice& d) {
            return choice_.allows(d.key) || (!d.v4l2Node.empty() && choice_.allows(d.v4l2Node));
        };
        entries_.erase(
            std::remove_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) {
                               return !chosen(e.device) &&
                                      std::none_of(e.others.begin(), e.others.end(),
                                                   [&](const Way& w) { return chosen(w.device); });
                           }),
            entries_.end());
    }

    // One camera, one entry: of two backends reaching the same camera
    // (findSameCamera), the first that has it available.
    void add(Entry e) {
        if (!e.device.v4l2Node.empty() || !e.device.busInfo.empty()) {
            // Cameras of other backends, each joined by this one at most once.
            std::vector<CameraPlace> places;
            for (const Entry& old : entries_) {
                const bool taken =
                    old.backend == e.backend ||
                    std::any_of(old.others.begin(), old.others.end(),
                                [&](const Way& w) { return w.backend == e.backend; });
                places.push_back(taken ? CameraPlace{}
                                       : CameraPlace{old.device.v4l2Node, old.device.busInfo});
            }
            const int same = findSameCamera(places, {e.device.v4l2Node, e.device.busInfo});
            if (same >= 0) {
                Entry& old = entries_[static_cast<size_t>(same)];
                if (!old.device.available && e.device.available) {
                    std::swap(old.device, e.device);
                    std::swap(old.backend, e.backend);
                }
                old.others.push_back({std::move(e.device), e.backend});
                return;
            }
        }
        entries_.push_back(std::move(e));
    }

    // What the first way said when refused is told only if no other way
    // works: a camera busy to us but shared by a media server is no trouble
    // when the server gives us its pictures.
    bool use(const Entry& e) {
        HeldReports first;
        const bool ok = useWay(e.device, e.backend);
        first.end();
        const bool otherWay = std::any_of(e.others.begin(), e.others.end(),
                                          [](const Way& w) { return w.device.available; });
        if (ok || !otherWay) {
            first.print();
            return ok;
        }
        HeldReports rest;
        for (const Way& w : e.others)
            if (w.device.available && useWay(w.device, w.backend)) {
                rest.print();
                return true;
            }
        rest.end();
        first.print();
        rest.print();
        return false;
    }

    bool useWay(const CaptureDevice& device, const CaptureBackend* backend) {
        // The device in use already: start it again at the current size.
        if (current_ && currentBackend_ == backend && current_->deviceKey() == device.key)
            return current_->open(width(), height());
        std::unique_ptr<Source> source = backend->make(choice_, device);
        if (!source || !source->open(width(), height()))
            return false;
        current_ = std::move(source);
        currentBackend_ = backend;
        return true;
    }

    const CameraChoice choice_;
    std::unique_ptr<VideoChannel> channel_;
    OffscreenWorld* world_ = nullptr;
    std::vector<Entry> entries_;
    std::unique_ptr<Source> current_;
    const CaptureBackend* currentBackend_ = nullptr;  // the backend current_ came from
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

SequenceGrabber* openDefaultComponent(const CameraChoice& choice, OSErr* err) {
    if (ComponentFactory factory = captureSeams.componentFactory.load())
        return factory(err);
    if (err)
        *err = noErr;
    return new CameraComponent(choice);
}

void closeComponent(SequenceGrabber* component) {
    delete component;
}

}  // namespace platform::capture
