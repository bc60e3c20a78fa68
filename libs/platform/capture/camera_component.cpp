// The camera component on Linux: the devices of every capture backend in
// the table's order (Video4Linux cameras, PipeWire's, then the test card
// when the program asked for it), as the program's camera choice allows.
//
// A channel left without a camera (none there at the start, or only the test
// card, which it did not ask for by name) keeps the backends' lists live on
// a thread of its own: on every change a backend tells of, that thread lists
// the cameras again and opens the first that works (or the one the choice
// awaits, once it is there) and hands it over ready; the main thread only
// swaps it in, when the grabber asks.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/capture/backend.h"
#include "platform/capture/camera_list.h"
#include "platform/capture/camera_names.h"
#include "platform/capture/control_order.h"
#include "platform/capture/recovery.h"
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

// One camera, one entry: of two backends reaching the same camera
// (findSameCamera), the first that has it available.
void addEntry(std::vector<Entry>* entries, Entry e) {
    if (!e.device.v4l2Node.empty() || !e.device.busInfo.empty()) {
        // Cameras of other backends, each joined by this one at most once.
        std::vector<CameraPlace> places;
        for (const Entry& old : *entries) {
            const bool taken = old.backend == e.backend ||
                               std::any_of(old.others.begin(), old.others.end(),
                                           [&](const Way& w) { return w.backend == e.backend; });
            places.push_back(taken ? CameraPlace{}
                                   : CameraPlace{old.device.v4l2Node, old.device.busInfo});
        }
        const int same = findSameCamera(places, {e.device.v4l2Node, e.device.busInfo});
        if (same >= 0) {
            Entry& old = (*entries)[static_cast<size_t>(same)];
            if (!old.device.available && e.device.available) {
                std::swap(old.device, e.device);
                std::swap(old.backend, e.backend);
            }
            old.others.push_back({std::move(e.device), e.backend});
            return;
        }
    }
    entries->push_back(std::move(e));
}

// The devices `choice` offers, one entry a camera; inUse is the backend and
// key of the device this channel streams from, if any.
std::vector<Entry> listEntries(const CameraChoice& choice, const CaptureBackend* inUseBackend,
                               const std::string& inUseKey) {
    std::vector<Entry> entries;
    for (const CaptureBackend* b : captureBackends()) {
        if (!b->enabled(choice))
            continue;
        const std::string inUse = inUseBackend == b ? inUseKey : "";
        for (CaptureDevice& d : b->list(choice, inUse)) addEntry(&entries, {std::move(d), b, {}});
    }
    // One name, one camera, whichever way each is reached, named before
    // the choice hides any: a camera is opened, reported and keeps its
    // settings under the name the program's list gives it.
    std::vector<NamedCamera> named;
    for (const Entry& e : entries) named.push_back({e.device.name, e.device.identity});
    std::vector<std::string> names = storedCameraNames(named);
    for (size_t i = 0; i < entries.size(); ++i) entries[i].device.name = std::move(names[i]);
    // A camera chosen on the command line hides the others; it is still
    // reached every way there is to it.
    auto chosen = [&choice](const CaptureDevice& d) {
        return choice.allows(d.key) || (!d.v4l2Node.empty() && choice.allows(d.v4l2Node));
    };
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const Entry& e) {
                                     return !chosen(e.device) &&
                                            std::none_of(
                                                e.others.begin(), e.others.end(),
                                                [&](const Way& w) { return chosen(w.device); });
                                 }),
                  entries.end());
    return entries;
}

// Tries the ways to a camera in turn with tryWay(device, backend). What the
// first way said when refused is told only if no other way works: a camera
// busy to us but shared by a media server is no trouble when the server
// gives us its pictures.
template <typename TryWay>
bool useEntry(const Entry& e, TryWay tryWay) {
    HeldReports first;
    const bool ok = tryWay(e.device, e.backend);
    first.end();
    const bool otherWay = std::any_of(e.others.begin(), e.others.end(),
                                      [](const Way& w) { return w.device.available; });
    if (ok || !otherWay) {
        first.print();
        return ok;
    }
    HeldReports rest;
    for (const Way& w : e.others)
        if (w.device.available && tryWay(w.device, w.backend)) {
            rest.print();
            return true;
        }
    rest.end();
    first.print();
    rest.print();
    return false;
}

// How long closing waits for an arrival thread that is opening a camera.
constexpr int kArrivalEndMs = 2000;

// What the arrival thread and the main thread share.
struct Arrivals {
    std::mutex mutex;
    std::condition_variable cv;
    bool changed = true;  // a backend told of a change not yet looked at; first look at once
    bool stop = false;
    bool ended = false;  // the thread has returned
    // Set once the camera below is open and the thread has only to end.
    std::atomic<bool> arrived{false};
    std::unique_ptr<Source> source;
    const CaptureBackend* backend = nullptr;
    std::string name;
    std::string identity;
    CameraChoice choice;  // the channel's choice from then on (an awaited camera found)

    void poke() {
        std::lock_guard<std::mutex> lock(mutex);
        changed = true;
        cv.notify_all();
    }
    bool stopped() {
        std::lock_guard<std::mutex> lock(mutex);
        return stop;
    }
};

// The camera that `choice` lets the channel take now, opened at w x h into
// `a` (not yet handed over); false when there is none yet.
bool takeArrival(CameraChoice choice, int w, int h, Arrivals* a) {
    if (!choice.awaited.empty()) {
        // Found as the program finds a camera asked for, in the same list.
        CameraChoice every = choice;
        every.awaited.clear();
        const CameraList list = listCameras(every);
        const CameraLookup found = findCamera(list.cameras, choice.awaited);
        if (!found.found || list.cameras[found.index].testCard()) {
            const size_t others = list.cameras.size();
            reportVerbose("still waiting for camera \"%s\" (%zu other camera%s there)",
                          quoteForReport(choice.awaited).c_str(), others, others == 1 ? "" : "s");
            return false;
        }
        choice.awaited.clear();
        choice.only = true;
        choice.key = list.cameras[found.index].key();
    }
    for (const Entry& e : listEntries(choice, nullptr, "")) {
        if (e.backend == &kTestCardBackend || !e.device.available)
            continue;
        std::unique_ptr<Source> opened;
        const CaptureBackend* from = nullptr;
        const bool ok = useEntry(e, [&](const CaptureDevice& device, const CaptureBackend* b) {
            if (a->stopped())
                return false;
            std::unique_ptr<Source> source = b->make(choice, device);
            if (!source || !source->open(w, h))
                return false;
            opened = std::move(source);
            from = b;
            return true;
        });
        if (!ok)
            continue;
        a->source = std::move(opened);
        a->backend = from;
        a->name = e.device.name;
        a->identity = e.device.identity;  // the camera's, whichever way it was opened
        a->choice = choice;
        return true;
    }
    return false;
}

// The arrival thread: follows every backend that can tell of changes, and
// looks again at each, until a camera is taken or it is stopped.
void watchForArrival(CameraChoice choice, int w, int h, std::shared_ptr<Arrivals> a) {
    pthread_setname_np(pthread_self(), "capture-arrive");
    struct Ended {
        Arrivals* a;
        ~Ended() {
            std::lock_guard<std::mutex> lock(a->mutex);
            a->ended = true;
            a->cv.notify_all();
        }
    } ended{a.get()};
    std::vector<std::unique_ptr<DeviceWatch>> watches;
    for (const CaptureBackend* b : captureBackends())
        if (b->watch && b->enabled(choice))
            // The watch may call after it is gone: it holds what it pokes.
            watches.push_back(b->watch(choice, [a] { a->poke(); }));
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(a->mutex);
            a->cv.wait(lock, [&] { return a->changed || a->stop; });
            if (a->stop)
                return;
            a->changed = false;
        }
        if (takeArrival(choice, w, h, a.get()))
            break;
    }
    // Handed over only once the watches are gone, so that the main thread,
    // which then waits for this thread to end, does not wait on them.
    watches.clear();
    a->arrived.store(true, std::memory_order_release);
}

class CameraComponent : public SequenceGrabber {
  public:
    explicit CameraComponent(const CameraChoice& choice) : choice_(choice) {}
    ~CameraComponent() override { stopWatching(); }

    OSErr initialize() override { return noErr; }
    OSErr setDataRefNoMovie() override { return noErr; }
    OSErr setGWorld(OffscreenWorld* world) override {
        // A new size: what was looked for at the old one is looked for anew.
        stopWatching();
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
        // A value the camera refused after the set returned (a record
        // applied through PipeWire, whose node answers later), said once.
        if (current_ && current_->takeRefusals(&refused_))
            reportRefused(current_->cameraName(), refused_);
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
        // Kept with the record, so that an identical camera is never named
        // (and keyed) as this one.
        record->camera = currentIdentity_;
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
        // Every camera the program could show, whatever this channel was
        // limited to: the dialog is where another is chosen.
        CameraChoice every = choice_;
        every.only = false;
        every.key.clear();
        every.awaited.clear();
        const std::vector<Entry> all = listEntries(every, currentBackend_, current_->deviceKey());
        for (const Entry& e : all) {
            view->cameras.names.push_back(e.device.name);
            if (isCurrent(e))
                view->cameras.current = e.device.name;
        }
        view->cameras.open = [all, every, w = width(), h = height()](const std::string& name) {
            std::unique_ptr<Source> opened;
            for (const Entry& e : all)
                if (e.device.name == name)
                    useEntry(e, [&](const CaptureDevice& device, const CaptureBackend* b) {
                        std::unique_ptr<Source> source = b->make(every, device);
                        if (!source || !source->open(w, h))
                            return false;
                        opened = std::move(source);
                        return true;
                    });
            return opened;
        };
        const OSErr err = view->run(*current_);
        if (err != noErr || !view->chosenSource)
            return err;
        // Another camera chosen: the channel streams from it from now on,
        // and from it alone, as if the program had named it.
        for (const Entry& e : all) {
            if (e.device.name != view->chosen)
                continue;
            const std::string key = view->chosenSource->deviceKey();
            currentBackend_ = e.backend;
            for (const Way& w : e.others)
                if (w.device.key == key && e.device.key != key)
                    currentBackend_ = w.backend;
            current_ = std::move(view->chosenSource);
            currentIdentity_ = e.device.identity;  // its record is kept as this camera's
            choice_ = every;
            choice_.only = true;
            choice_.key = e.device.key;
            entries_.clear();
            chosenName_ = view->chosen;
            break;
        }
        return noErr;
    }

    bool dialogChoseDevice(VideoChannel* channel, std::string* name) override {
        if (!ours(channel) || chosenName_.empty() || !name)
            return false;
        *name = std::move(chosenName_);
        chosenName_.clear();
        return true;
    }

    bool deviceArrived(VideoChannel* channel, std::string* name) override {
        if (!ours(channel) || !world_ || !name)
            return false;
        if (!arrivals_ || !arrivals_->arrived.load(std::memory_order_acquire)) {
            if (!arrivals_ && wantsCamera())
                startWatching();
            return false;
        }
        // The thread has ended, or is about to, once it has handed over.
        const std::shared_ptr<Arrivals> a = arrivals_;
        stopWatching();
        current_ = std::move(a->source);  // the test card it replaces, if any, is closed
        currentBackend_ = a->backend;
        currentIdentity_ = a->identity;
        choice_ = a->choice;
        previewing_ = false;
        entries_.clear();
        *name = a->name;
        reportCamera(a->name, "connected: showing its picture");
        return true;
    }

  private:
    bool ours(VideoChannel* channel) const { return channel && channel == channel_.get(); }
    int width() const { return world_ ? world_->width : 0; }
    int height() const { return world_ ? world_->height : 0; }

    // Whether the channel streams from that camera now.
    bool isCurrent(const Entry& e) const {
        if (!current_)
            return false;
        const std::string key = current_->deviceKey();
        if (e.backend == currentBackend_ && e.device.key == key)
            return true;
        return std::any_of(e.others.begin(), e.others.end(), [&](const Way& w) {
            return w.backend == currentBackend_ && w.device.key == key;
        });
    }

    void refreshEntries() {
        entries_ = listEntries(choice_, currentBackend_, current_ ? current_->deviceKey() : "");
    }

    bool use(const Entry& e) {
        const bool ok =
            useEntry(e, [this](const CaptureDevice& device, const CaptureBackend* backend) {
                return useWay(device, backend);
            });
        // The camera's, whichever way it was opened: its name was numbered from it.
        if (ok)
            currentIdentity_ = e.device.identity;
        return ok;
    }

    // No camera yet, or only the test card, which a camera replaces unless
    // the card was asked for by name.
    bool wantsCamera() const {
        if (!current_)
            return true;
        return currentBackend_ == &kTestCardBackend && !choice_.only;
    }

    void startWatching() {
        arrivals_ = std::make_shared<Arrivals>();
        watcher_ = std::thread(watchForArrival, choice_, width(), height(), arrivals_);
    }

    // Waits for the arrival thread, which may be opening a camera, to end;
    // a camera it opened and did not hand over is closed. A driver that
    // hangs in that opening must not hold the program: after a while the
    // thread is left to end on its own, with what it shares.
    void stopWatching() {
        if (!arrivals_)
            return;
        bool ended;
        {
            std::unique_lock<std::mutex> lock(arrivals_->mutex);
            arrivals_->stop = true;
            arrivals_->cv.notify_all();
            ended = arrivals_->cv.wait_for(lock, std::chrono::milliseconds(kArrivalEndMs),
                                           [this] { return arrivals_->ended; });
        }
        if (ended)
            watcher_.join();
        else
            watcher_.detach();
        arrivals_.reset();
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

    CameraChoice choice_;  // another only when an awaited camera is found
    std::unique_ptr<VideoChannel> channel_;
    OffscreenWorld* world_ = nullptr;
    std::vector<Entry> entries_;
    std::unique_ptr<Source> current_;
    std::vector<Refusal> refused_;                    // taken from current_, kept for its room
    const CaptureBackend* currentBackend_ = nullptr;  // the backend current_ came from
    std::string currentIdentity_;                     // what identifies current_'s camera
    bool previewing_ = false;
    bool paused_ = false;
    std::string chosenName_;  // a camera the settings dialog switched to, not yet told
    // While a camera is looked for: what the arrival thread shares, and it.
    std::shared_ptr<Arrivals> arrivals_;
    std::thread watcher_;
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
