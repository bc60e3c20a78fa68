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

std::string describe(const StreamFailure& f) {
    std::string s = f.what;
    if (f.err)
        s += std::string(" (") + f.call + ": " + strerror(f.err) + ")";
    return s + hint(f.err);
}

std::string fourccText(uint32_t f) {
    std::string s;
    for (int i = 0; i < 4; ++i) s += static_cast<char>((f >> (8 * i)) & 0xFF);
    return s;
}

}  // namespace

V4l2Source::V4l2Source(V4l2Sys& sys, std::string path, std::string name, Threading threading)
    : sys_(sys), name_(std::move(name)), threading_(threading), path_(std::move(path)) {}

V4l2Source::~V4l2Source() {
    close();
}

namespace {

// The owner's handle: closing it closes the source, which its worker may
// keep alive a little longer.
class SharedSource : public Source {
  public:
    SharedSource(V4l2Sys& sys, std::string path, std::string name)
        : sys_(sys), name_(std::move(name)), s_(make(std::move(path))) {}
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
    bool setControl(uint32_t id, int32_t value) override { return s_->setControl(id, value); }
    void readSettings(UserDataRecord* out) override { s_->readSettings(out); }
    int applySettings(const UserDataRecord& r) override { return s_->applySettings(r); }
    std::string deviceKey() override { return s_->deviceKey(); }

  private:
    std::shared_ptr<V4l2Source> make(std::string path) {
        return std::make_shared<V4l2Source>(sys_, std::move(path), name_,
                                            V4l2Source::Threading::Worker);
    }
    V4l2Sys& sys_;
    const std::string name_;
    std::shared_ptr<V4l2Source> s_;
};

}  // namespace

std::unique_ptr<Source> V4l2Source::makeShared(V4l2Sys& sys, std::string path, std::string name) {
    return std::make_unique<SharedSource>(sys, std::move(path), std::move(name));
}

int V4l2Source::stallMs() const {
    const int interval = stream_ ? stream_->frameIntervalMs() : 0;
    return recovery::stallMs(interval);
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
        report("camera \"%s\" %s", quoteForReport(name_).c_str(), describe(failure).c_str());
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
    frames_.reset(static_cast<int>(f.width), static_cast<int>(f.height), w, h);
    const int64_t now = nowMillis();
    lastFrameAt_ = now;
    actionAt_ = now + stallMs();
    attempts_ = failures_ = 0;
    gaveUp_ = disconnected_ = false;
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
}

void V4l2Source::work(int waitMs) {
    const int64_t now = nowMillis();
    if (state_ == State::Streaming)
        workStreaming(now, waitMs);
    else if (state_ == State::Lost || state_ == State::Failing)
        workDown(now, waitMs);
}

void V4l2Source::workStreaming(int64_t now, int waitMs) {
    bool woken = false;
    if (waitMs > 0) {
        const int64_t untilAction = std::max<int64_t>(actionAt_ - now, 1);
        woken = stream_->wait(static_cast<int>(std::min<int64_t>(waitMs, untilAction)));
        now = nowMillis();
    }
    // Reallocated only after a reopen gave another size: the worker's buffer,
    // the worker's allocation.
    const v4l2_pix_format& f = stream_->format();
    uint8_t* back = frames_.back(static_cast<int>(f.width), static_cast<int>(f.height));
    switch (stream_->take(back)) {
        case V4l2Stream::Take::Frame:
            frames_.publish();
            lastFrameAt_ = now;
            actionAt_ = now + stallMs();
            if (gaveUp_ && !stop_)
                report("camera \"%s\" is sending pictures again", quoteForReport(name_).c_str());
            attempts_ = failures_ = 0;
            gaveUp_ = false;
            return;
        case V4l2Stream::Take::Lost:
            lose(stream_->lastErrno());
            return;
        case V4l2Stream::Take::QueueError:
            recover(now, std::string("had a stream error (VIDIOC_DQBUF: ") +
                             strerror(stream_->lastErrno()) + ")");
            return;
        case V4l2Stream::Take::Nothing:
            // poll() also wakes for errors DQBUF does not report (a queue the
            // driver thinks empty): do not spin on those.
            if (woken)
                std::this_thread::sleep_for(std::chrono::milliseconds(kSpuriousWakeMs));
            if (now >= actionAt_)
                recover(now, "sent no picture for " + std::to_string((now - lastFrameAt_) / 1000) +
                                 " s");
            return;
    }
}

// One step further each time the stream stays silent: restart it, then
// reopen the camera, then keep reopening it with a growing pause.
void V4l2Source::recover(int64_t now, const std::string& why) {
    ++attempts_;
    StreamFailure failure;
    if (attempts_ == 1) {
        if (!stop_)
            report("camera \"%s\" %s; restarting its stream", quoteForReport(name_).c_str(),
                   why.c_str());
        bool restarted;
        {
            InDriver mark(inDriverSince_);
            restarted = stream_->restart(&failure);
        }
        if (restarted) {
            actionAt_ = now + stallMs();
            return;
        }
        if (isGone(failure.err)) {
            lose(failure.err);
            return;
        }
        ++attempts_;
    }
    if (attempts_ == 2) {
        reportVerbose("camera \"%s\": reopening it", quoteForReport(name_).c_str());
        if (reopen(&failure))
            return;
        if (!failure.err || isGone(failure.err)) {
            lose(failure.err ? failure.err : ENODEV);
            return;
        }
        // The set-up may have taken seconds: the pause counts from now.
        fail(nowMillis(),
             "camera \"" + quoteForReport(name_) + "\" cannot be restarted: " + describe(failure));
        return;
    }
    fail(now, "camera \"" + quoteForReport(name_) + "\" " + why);
}

// The camera vanished: release it at once and wait for it to come back.
void V4l2Source::lose(int err) {
    if (!stop_)
        report("camera \"%s\" disconnected (%s); waiting for it to come back",
               quoteForReport(name_).c_str(), strerror(err));
    dropStream();
    disconnected_ = true;
    attempts_ = failures_ = 0;
    gaveUp_ = false;
    state_ = State::Lost;
    // A node left behind by its camera will not announce the camera's return.
    if (nodeStays())
        backOff(nowMillis());
}

// A reopen failed, or a reopened camera stayed silent: close it and try
// again later, saying so once.
void V4l2Source::fail(int64_t now, const std::string& firstLine) {
    dropStream();
    if (!gaveUp_ && !stop_)
        report("%s; %s keeps trying in the background (unplug and replug it if this lasts)",
               firstLine.c_str(), programName());
    gaveUp_ = true;
    backOff(now);
}

// The next attempt after a growing pause.
void V4l2Source::backOff(int64_t now) {
    actionAt_ = now + recovery::backoffMs(failures_);
    ++failures_;
    state_ = State::Failing;
}

// Opens the same camera again, wherever it is now, and applies its settings.
bool V4l2Source::reopen(StreamFailure* failure) {
    InDriver mark(inDriverSince_);
    dropStream();
    std::string path;
    bool found = false;
    for (const V4l2Device& d : enumerateV4l2(sys_)) {
        if (d.identity.sameCamera(identity_)) {
            path = d.path, found = true;
            break;
        }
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
    applyV4l2Settings(sys_, stream->fd(), settings);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stream_ = std::move(stream);
        path_ = path;
    }
    // The set-up may have taken seconds; the new stream's time starts now.
    lastFrameAt_ = nowMillis();
    actionAt_ = lastFrameAt_ + stallMs();
    attempts_ = std::max(attempts_, 2);
    state_ = State::Streaming;
    return true;
}

void V4l2Source::workDown(int64_t now, int waitMs) {
    // A lost camera is looked for only when nodes change; a failing one also
    // when its pause is over. Nothing is scanned or opened otherwise.
    const bool due = state_ == State::Failing && now >= actionAt_;
    if (!due) {
        int wait = waitMs;
        if (state_ == State::Failing)
            wait = static_cast<int>(std::min<int64_t>(waitMs, actionAt_ - now));
        if (!sys_.waitForNodeChange(std::max(wait, 0)))
            return;
        now = nowMillis();
    }
    StreamFailure failure;
    if (reopen(&failure)) {
        if (stop_)
            return;
        if (disconnected_)
            report("camera \"%s\" reconnected", quoteForReport(name_).c_str());
        reportVerbose("camera \"%s\" streaming again from %s", quoteForReport(name_).c_str(),
                      path_.c_str());
        // A camera that was away starts afresh; one that kept failing stays on its back-off.
        if (disconnected_)
            attempts_ = 0;
        disconnected_ = false;
        return;
    }
    if (!failure.err || isGone(failure.err)) {
        // Not back. A node that outlives its camera (a loopback device, or
        // PipeWire's V4L2 layer, whose producer went away) sends no event
        // when the camera returns: try it again after a pause instead.
        if (nodeStays()) {
            backOff(nowMillis());
            return;
        }
        // Otherwise it is lost, and waits for nodes to change.
        state_ = State::Lost;
        return;
    }
    fail(nowMillis(), "camera \"" + quoteForReport(name_) + "\" is back but " + describe(failure));
}

bool V4l2Source::nodeStays() {
    std::string path;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        path = path_;
    }
    const std::vector<std::string> nodes = sys_.listNodes();
    return !path.empty() && std::find(nodes.begin(), nodes.end(), path) != nodes.end();
}

std::vector<ControlInfo> V4l2Source::controls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stream_ ? readV4l2Controls(sys_, stream_->fd()) : std::vector<ControlInfo>{};
}

bool V4l2Source::setControl(uint32_t id, int32_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    return stream_ && setV4l2Control(sys_, stream_->fd(), id, value);
}

void V4l2Source::readSettings(UserDataRecord* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    out->controls.clear();
    if (stream_)
        readV4l2Settings(sys_, stream_->fd(), out);
}

int V4l2Source::applySettings(const UserDataRecord& settings) {
    std::lock_guard<std::mutex> lock(mutex_);
    lastApplied_ = settings;
    return stream_ ? applyV4l2Settings(sys_, stream_->fd(), settings) : 0;
}

std::string V4l2Source::deviceKey() {
    std::lock_guard<std::mutex> lock(mutex_);
    return path_;
}

}  // namespace platform::capture

namespace platform::capture {
namespace {

bool v4l2Enabled(const CameraChoice& choice) {
    // A sandbox has no device nodes to open.
    return choice.allowsRoute("v4l2") && !choice.sandboxed;
}

std::vector<CaptureDevice> v4l2List(const std::string& keyInUse) {
    std::set<std::string> ours;
    if (!keyInUse.empty())
        ours.insert(keyInUse);
    std::vector<CaptureDevice> out;
    for (const V4l2Device& d : enumerateV4l2(v4l2Sys(), ours))
        out.push_back({d.name, d.path, d.available, d.path, d.identity.busInfo});
    return out;
}

std::unique_ptr<Source> v4l2Make(const CaptureDevice& device) {
    return V4l2Source::makeShared(v4l2Sys(), device.key, device.name);
}

}  // namespace

const CaptureBackend kV4l2Backend = {"v4l2", v4l2Enabled, v4l2List, v4l2Make};

}  // namespace platform::capture
