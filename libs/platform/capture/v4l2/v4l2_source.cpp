#include "platform/capture/v4l2/v4l2_source.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>

#include "platform/capture/backend.h"
#include "platform/capture/clock.h"
#include "platform/capture/recovery.h"
#include "platform/capture/v4l2/v4l2_controls.h"
#include "platform/desktop/program_name.h"
#include "platform/desktop/report.h"

namespace platform::capture {
namespace {

// Marks the worker as inside a stretch of driver calls (a restart, a
// reopen), from when, for close().
struct InDriver {
    std::atomic<int64_t>& since;
    explicit InDriver(std::atomic<int64_t>& s) : since(s) { since = nowMillis(); }
    ~InDriver() { since = 0; }
};

constexpr int kWorkerWaitMs = 25;   // the worker looks at its stop flag this often
constexpr int kSpuriousWakeMs = 5;  // pause after a wake-up that brought nothing

bool sameControls(const std::vector<ControlInfo>& a, const std::vector<ControlInfo>& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const ControlInfo &x = a[i], &y = b[i];
        if (x.id != y.id || x.name != y.name || x.type != y.type || x.minimum != y.minimum ||
            x.maximum != y.maximum || x.step != y.step || x.defaultValue != y.defaultValue ||
            x.value != y.value || x.inactive != y.inactive || x.live != y.live || x.menu != y.menu)
            return false;
    }
    return true;
}

bool isGone(int err) {
    return err == ENODEV || err == ENXIO || err == ENOENT;
}

// What the user can do about a failure, or nothing.
const char* hint(int err) {
    switch (err) {
        case EACCES:
        case EPERM:
            return "; add this user to the group \"video\" and log in again";
        case EBUSY:
            return "; close the other program using it";
        case ENOSPC:
            return "; the USB port has no bandwidth left: plug it into another port";
        default:
            return "";
    }
}

// What a refusal asks the user to act on.
Notice noticeFor(const StreamFailure& f) {
    switch (f.err) {
        case EACCES:
        case EPERM:
            return Notice::CameraDenied;
        case EBUSY:
            return Notice::CameraBusy;
        default:
            return Notice::None;
    }
}

std::string describe(const StreamFailure& f) {
    std::string s = f.what;
    if (f.err)
        s += std::string(" (") + f.call + ": " + strerror(f.err) + ")";
    return s + hint(f.err);
}

}  // namespace

V4l2Source::V4l2Source(V4l2Sys& sys, std::string path, std::string name, Threading threading,
                       std::string askedNode)
    : sys_(sys),
      name_(std::move(name)),
      threading_(threading),
      askedNode_(std::move(askedNode)),
      path_(std::move(path)),
      recovery_(name_, &stop_) {}

V4l2Source::~V4l2Source() {
    close();
}

namespace {

// The owner's handle: closing it closes the source, which its worker may
// keep alive a little longer.
class SharedSource : public Source {
  public:
    SharedSource(V4l2Sys& sys, std::string path, std::string name, std::string askedNode)
        : sys_(sys),
          name_(std::move(name)),
          askedNode_(std::move(askedNode)),
          s_(make(std::move(path))) {}
    ~SharedSource() override { s_->close(); }
    bool open(int w, int h) override {
        // The old one still belongs to its worker: start afresh on the same node.
        if (s_->abandoned())
            s_ = make(s_->deviceKey());
        return s_->open(w, h);
    }
    bool idle(uint8_t* argb, int w, int h) override { return s_->idle(argb, w, h); }
    void close() override { s_->close(); }
    std::vector<ControlInfo> controls() override { return s_->controls(); }
    std::vector<ControlInfo> latestControls() override { return s_->latestControls(); }
    uint64_t controlsChanged() override { return s_->controlsChanged(); }
    bool setControl(uint32_t id, int32_t value) override { return s_->setControl(id, value); }
    int trySetControl(uint32_t id, int32_t* value) override { return s_->trySetControl(id, value); }
    void readSettings(UserDataRecord* out) override { s_->readSettings(out); }
    int applySettings(const UserDataRecord& r) override { return s_->applySettings(r); }
    std::string deviceKey() override { return s_->deviceKey(); }
    std::string cameraName() override { return s_->cameraName(); }

  private:
    std::shared_ptr<V4l2Source> make(std::string path) {
        return std::make_shared<V4l2Source>(sys_, std::move(path), name_,
                                            V4l2Source::Threading::Worker, askedNode_);
    }
    V4l2Sys& sys_;
    const std::string name_;
    const std::string askedNode_;
    std::shared_ptr<V4l2Source> s_;
};

}  // namespace

std::unique_ptr<Source> V4l2Source::makeShared(V4l2Sys& sys, std::string path, std::string name,
                                               std::string askedNode) {
    return std::make_unique<SharedSource>(sys, std::move(path), std::move(name),
                                          std::move(askedNode));
}

int V4l2Source::frameIntervalMs() const {
    return stream_ ? stream_->frameIntervalMs() : 0;
}

bool V4l2Source::open(int w, int h) {
    close();
    if (abandoned_)
        return false;
    stop_ = false;
    if (w <= 0 || h <= 0)
        return false;
    wantW_ = w, wantH_ = h;
    auto stream = std::make_unique<V4l2Stream>(sys_);
    StreamFailure failure;
    std::string path;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        path = path_;
    }
    if (!stream->open(path, {w, h}, &failure)) {
        reportCamera(name_, describe(failure), noticeFor(failure));
        return false;
    }
    identity_ = stream->identity();
    openedFormat_ = stream->format();
    const v4l2_pix_format& f = openedFormat_;
    const std::string perSecond =
        stream->frameIntervalMs()
            ? " at " + std::to_string(1000 / stream->frameIntervalMs()) + " frames a second"
            : "";
    reportVerbose("camera \"%s\" (%s): %s %ux%u%s, scaled to %dx%d, %s",
                  quoteForReport(name_).c_str(), quoteForReport(path).c_str(),
                  fourccText(f.pixelformat).c_str(), f.width, f.height, perSecond.c_str(), w, h,
                  stream->expandsRange() ? "limited range expanded" : "full range");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stream_ = std::move(stream);
    }
    frames_.reset(stream_->pictureWidth(), stream_->pictureHeight(), w, h);
    recovery_.opened(nowMillis(), frameIntervalMs());
    nodeStayed_ = false;
    state_ = State::Streaming;
    if (threading_ == Threading::Worker) {
        workerDone_ = false;
        // The worker holds the source (when shared) so it may outlive close().
        worker_ = std::thread([this, self = weak_from_this().lock()] {
            // Named as PipeWire's capture thread is, so that top -H and the
            // benchmarks can tell it from the drawing thread.
            pthread_setname_np(pthread_self(), "capture-v4l2");
            while (!stop_) work(kWorkerWaitMs);
            std::lock_guard<std::mutex> lock(doneMutex_);
            workerDone_ = true;
            doneCv_.notify_all();
        });
    }
    return true;
}

void V4l2Source::close() {
    stop_ = true;
    if (worker_.joinable()) {
        bool done = true;
        if (!weak_from_this().expired()) {
            // Waited for until it has ended, so that no thread of ours is
            // still on its way out when the program exits; but not once it
            // has been kSlowDriverMs inside a stretch of driver calls (a
            // reconnect against a camera that takes seconds per call), looked
            // at again every pass, and never longer than kCloseWaitMs.
            // The limit in real time: the clock of the recovery rules may be
            // a test's, standing still.
            const auto until =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(kCloseWaitMs);
            std::unique_lock<std::mutex> lock(doneMutex_);
            while (!workerDone_) {
                const int64_t since = inDriverSince_.load();
                if (since != 0 && nowMillis() - since >= kSlowDriverMs)
                    break;
                const auto left = until - std::chrono::steady_clock::now();
                if (left <= std::chrono::milliseconds(0))
                    break;
                doneCv_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(
                                           left, std::chrono::milliseconds(kWorkerWaitMs)));
            }
            done = workerDone_;
        }
        if (!done) {
            // Stuck in a driver call: it ends the stream itself when that returns.
            reportVerbose("camera \"%s\": left to finish a slow driver call on its own",
                          quoteForReport(name_).c_str());
            worker_.detach();
            abandoned_ = true;
            return;
        }
        worker_.join();
    }
    dropStream();
    recovery_.close();
    state_ = State::Closed;
}

bool V4l2Source::idle(uint8_t* argb, int w, int h) {
    if (threading_ == Threading::Caller && state_ != State::Closed)
        work(0);
    return w == wantW_ && h == wantH_ && frames_.take(argb, w, h);
}

void V4l2Source::dropStream() {
    std::unique_ptr<V4l2Stream> old;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        old = std::move(stream_);
    }
    // Closed outside the lock: a driver may take its time over STREAMOFF.
    old.reset();
    std::lock_guard<std::mutex> lock(knownMutex_);
    if (!known_.empty()) {
        known_.clear();
        ++knownGen_;
        ++controlsChanged_;
    }
}

void V4l2Source::knowControls(std::vector<ControlInfo> read) {
    std::lock_guard<std::mutex> lock(knownMutex_);
    known_ = std::move(read);
    ++knownGen_;
}

// On the worker, between frames: the controls read afresh, handed over
// when they changed and no read or set of the main thread came meanwhile.
void V4l2Source::readControlsAfresh() {
    uint64_t gen;
    {
        std::lock_guard<std::mutex> lock(knownMutex_);
        gen = knownGen_;
    }
    std::vector<ControlInfo> read;
    {
        InDriver mark(inDriverSince_);
        read = readV4l2Controls(sys_, stream_->fd());
    }
    std::lock_guard<std::mutex> lock(knownMutex_);
    if (gen != knownGen_ || sameControls(read, known_))
        return;
    known_ = std::move(read);
    ++knownGen_;
    ++controlsChanged_;
}

void V4l2Source::work(int waitMs) {
    const int64_t now = nowMillis();
    if (state_ == State::Streaming)
        workStreaming(now, waitMs);
    else if (state_ == State::Lost || state_ == State::Failing)
        workDown(now, waitMs);
}

void V4l2Source::workStreaming(int64_t now, int waitMs) {
    if (controlsAsked_.exchange(false)) {
        readControlsAfresh();
        now = nowMillis();
    }
    bool woken = false;
    if (waitMs > 0) {
        const int64_t untilAction = std::max<int64_t>(recovery_.dueAt() - now, 1);
        woken = stream_->wait(static_cast<int>(std::min<int64_t>(waitMs, untilAction)));
        now = nowMillis();
    }
    // Reallocated only after a reopen gave another size: the worker's buffer,
    // the worker's allocation.
    uint8_t* back = frames_.back(stream_->pictureWidth(), stream_->pictureHeight());
    switch (stream_->take(back)) {
        case V4l2Stream::Take::Frame:
            frames_.publish();
            recovery_.frame(now);
            return;
        case V4l2Stream::Take::Lost:
            lose(stream_->lastErrno());
            return;
        case V4l2Stream::Take::QueueError:
            act(recovery_.streamFailed(now, std::string("had a stream error (VIDIOC_DQBUF: ") +
                                                strerror(stream_->lastErrno()) + ")"));
            return;
        case V4l2Stream::Take::Nothing:
            // poll() also wakes for errors DQBUF does not report (a queue the
            // driver thinks empty): do not spin on those.
            if (woken)
                std::this_thread::sleep_for(std::chrono::milliseconds(kSpuriousWakeMs));
            act(recovery_.tick(now));
            return;
    }
}

// Performs what recovery asks, and tells it how that went, until it asks
// for nothing more.
void V4l2Source::act(Recovery::Step step) {
    while (step != Recovery::Step::None) {
        StreamFailure failure;
        switch (step) {
            case Recovery::Step::None:
                return;
            case Recovery::Step::Restart: {
                bool restarted;
                {
                    InDriver mark(inDriverSince_);
                    restarted = stream_->restart(&failure);
                }
                if (restarted) {
                    recovery_.started(nowMillis(), frameIntervalMs(), path_);
                    return;
                }
                if (isGone(failure.err)) {
                    lose(failure.err);
                    return;
                }
                step = recovery_.refused(nowMillis(), describe(failure), noticeFor(failure));
                break;
            }
            case Recovery::Step::Reopen:
                if (reopen(&failure)) {
                    if (stop_)
                        return;
                    recovery_.started(nowMillis(), frameIntervalMs(), path_);
                    state_ = State::Streaming;
                    return;
                }
                if (!failure.err || isGone(failure.err)) {
                    lose(failure.err ? failure.err : ENODEV);
                    return;
                }
                // The set-up may have taken seconds: the pause counts from now.
                step = recovery_.refused(nowMillis(), describe(failure), noticeFor(failure));
                break;
            case Recovery::Step::Release:
                dropStream();
                state_ = recovery_.state() == Recovery::State::Lost ? State::Lost : State::Failing;
                return;
        }
    }
}

// The camera vanished, or is not back: release it at once.
void V4l2Source::lose(int err) {
    dropStream();
    nodeStayed_ = nodeStays();
    recovery_.gone(nowMillis(), strerror(err), nodeStayed_);
    state_ = recovery_.state() == Recovery::State::Lost ? State::Lost : State::Failing;
}

// Opens the same camera again, wherever it is now, and applies its settings.
bool V4l2Source::reopen(StreamFailure* failure) {
    InDriver mark(inDriverSince_);
    dropStream();
    std::string path, lastPath;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lastPath = path_;
    }
    bool found = false;
    const std::vector<V4l2Device> devices = enumerateV4l2(sys_, {}, askedNode_);
    for (const V4l2Device& d : devices) {
        if (d.identity.sameCamera(identity_)) {
            path = d.path, found = true;
            break;
        }
    }
    // A node that outlived its camera is the camera's place, as a USB port
    // is: what comes back there under the same name is taken, whatever port
    // it says it is on (PipeWire's V4L2 layer names a new node's port anew).
    for (size_t i = 0; !found && nodeStayed_ && i < devices.size(); ++i) {
        if (devices[i].path == lastPath && devices[i].identity.card == identity_.card)
            path = devices[i].path, found = true;
    }
    if (!found) {
        *failure = {"is gone", "", 0};
        return false;
    }
    auto stream = std::make_unique<V4l2Stream>(sys_);
    if (!stream->open(path, {wantW_, wantH_}, failure) || stop_)
        return false;
    UserDataRecord settings;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        settings = lastApplied_;
    }
    // Controls go back to their defaults when a camera is unplugged.
    SetOutcome outcome;
    applyV4l2Settings(sys_, stream->fd(), settings, &outcome);
    if (!stop_)
        reportRefused(name_, outcome.refused);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stream_ = std::move(stream);
        path_ = path;
    }
    return true;
}

void V4l2Source::workDown(int64_t now, int waitMs) {
    // A lost camera is looked for only when nodes change; a waiting one also
    // when its pause is over. Nothing is scanned or opened otherwise.
    Recovery::Step step = recovery_.tick(now);
    if (step == Recovery::Step::None) {
        const int64_t due = recovery_.dueAt();
        const int wait =
            static_cast<int>(std::max<int64_t>(std::min<int64_t>(waitMs, due - now), 0));
        if (!sys_.waitForNodeChange(wait))
            return;
        step = recovery_.nodesChanged(nowMillis());
    }
    act(step);
}

bool V4l2Source::nodeStays() {
    std::string path;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        path = path_;
    }
    const std::vector<std::string> nodes = v4l2Nodes(sys_, askedNode_);
    return !path.empty() && std::find(nodes.begin(), nodes.end(), path) != nodes.end();
}

std::vector<ControlInfo> V4l2Source::controls() {
    std::vector<ControlInfo> read;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stream_)
            read = readV4l2Controls(sys_, stream_->fd());
    }
    knowControls(read);
    return read;
}

std::vector<ControlInfo> V4l2Source::latestControls() {
    controlsAsked_ = true;
    std::lock_guard<std::mutex> lock(knownMutex_);
    return known_;
}

bool V4l2Source::setControl(uint32_t id, int32_t value) {
    return trySetControl(id, &value) == 0;
}

int V4l2Source::trySetControl(uint32_t id, int32_t* held) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int error = stream_ ? setV4l2Control(sys_, stream_->fd(), id, held) : ENODEV;
    {
        // A read of the worker's begun before this set is out of date.
        std::lock_guard<std::mutex> known(knownMutex_);
        ++knownGen_;
    }
    if (error)
        return error;
    const int32_t value = *held;
    // Kept for a reopen, as a loaded record is: the camera comes back from
    // an unplug at its defaults, and what the settings dialog set would be
    // lost with them. Newer than the record, so it takes that control's
    // place there.
    ControlSetting kept;
    if (v4l2Setting(sys_, stream_->fd(), id, value, &kept)) {
        std::vector<ControlSetting>& list = lastApplied_.controls;
        auto at = std::lower_bound(
            list.begin(), list.end(), id,
            [](const ControlSetting& c, uint32_t wanted) { return c.id < wanted; });
        if (at != list.end() && at->id == id)
            *at = kept;
        else
            list.insert(at, kept);
    }
    return 0;
}

void V4l2Source::readSettings(UserDataRecord* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    out->controls.clear();
    if (stream_)
        readV4l2Settings(sys_, stream_->fd(), out);
}

int V4l2Source::applySettings(const UserDataRecord& settings) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stream_) {
        lastApplied_ = settings;
        return 0;
    }
    SetOutcome outcome;
    applyV4l2Settings(sys_, stream_->fd(), settings, &outcome);
    reportRefused(name_, outcome.refused);
    // Kept for a reopen: what the camera took, as it holds it; a value it
    // refused is not sent again as if it had been taken.
    lastApplied_.controls = outcome.taken;
    return static_cast<int>(outcome.taken.size());
}

std::string V4l2Source::deviceKey() {
    std::lock_guard<std::mutex> lock(mutex_);
    return path_;
}

}  // namespace platform::capture
