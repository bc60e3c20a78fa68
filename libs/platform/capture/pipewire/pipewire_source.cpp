#include "platform/capture/pipewire/pipewire_source.h"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <cstring>

#include "platform/capture/clock.h"
#include "platform/capture/pipewire/pw_lib.h"
#include "platform/capture/recovery.h"
#include "platform/desktop/program_name.h"
#include "platform/desktop/report.h"

namespace platform::capture {
namespace {

constexpr int kTickMs = 250;  // how often the worker looks for a stall

// libv4lconvert asks the device nothing that matters for decoding JPEG and
// RGB, but wants it to say it is a capture device; a PipeWire camera has no
// device to ask.
class NoDevice : public V4l2Sys {
  public:
    int open(const char*, int) override { return fail(); }
    int close(int) override { return fail(); }
    int ioctl(int, unsigned long request, void* arg) override {
        if (request != VIDIOC_QUERYCAP) {
            errno = EINVAL;  // the end of every enumeration
            return -1;
        }
        auto* cap = static_cast<v4l2_capability*>(arg);
        *cap = {};
        memcpy(cap->driver, "pipewire", 9);
        memcpy(cap->card, "PipeWire camera", 16);
        cap->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
        cap->capabilities = cap->device_caps | V4L2_CAP_DEVICE_CAPS;
        return 0;
    }
    void* mmap(size_t, int, int, int, off_t) override {
        errno = ENODEV;
        return reinterpret_cast<void*>(-1);
    }
    int munmap(void*, size_t) override { return fail(); }
    std::vector<std::string> listNodes() override { return {}; }
    std::string nodeName(const std::string&) override { return ""; }
    std::vector<std::string> nodeLinks(const std::string&) override { return {}; }
    int poll(int, int) override { return fail(); }
    bool waitForNodeChange(int) override { return false; }

  private:
    static int fail() {
        errno = ENOTTY;
        return -1;
    }
};
NoDevice gNoDevice;

std::string fourccText(uint32_t f) {
    std::string s;
    for (int i = 0; i < 4; ++i) s += static_cast<char>((f >> (8 * i)) & 0xFF);
    return s;
}

}  // namespace

// Everything below runs on the session's thread, or with its loop locked.
struct PipewireSource::Worker {
    // Down: released; recovery says when to try again.
    enum class Phase { Idle, Probing, Streaming, Down, Failed };

    PipewireSource* src;
    PwSession* session;
    const PwLib* pw;
    Phase phase = Phase::Idle;
    bool opening = false;  // open() is waiting: it reports failures itself
    Recovery recovery;     // when to remake the stream; what is said
    int intervalMs = 0;    // between frames, as agreed; 0 when unknown
    std::string failure;   // why the last attempt failed
    bool absent = false;   // ... because the node is not there
    int watcher = 0;

    PwNode node;  // the node probed or streamed from
    pw_proxy* nodeProxy = nullptr;
    spa_hook nodeHook{};
    spa_hook coreHook{};
    pw_core* hookedCore = nullptr;  // the connection coreHook is on
    int probeSeq = -1;
    std::vector<PwOffer> offers;

    pw_stream* stream = nullptr;
    spa_hook streamHook{};
    spa_source* timer = nullptr;

    FrameConverter converter;
    v4l2_pix_format fmt{};
    bool formatOk = false;

    explicit Worker(PipewireSource* s) : src(s), recovery(s->name_) {}

    void dropProbe() {
        if (nodeProxy) {
            spa_hook_remove(&nodeHook);
            pw->proxy_destroy(nodeProxy);
            nodeProxy = nullptr;
        }
        probeSeq = -1;
    }
    void dropStream() {
        if (stream) {
            spa_hook_remove(&streamHook);
            pw->stream_destroy(stream);
            stream = nullptr;
        }
        formatOk = false;
    }

    // Listens to the session's connection of now: a new one after the
    // daemon came back. The old one is let go while it still exists (the
    // session says it is gone before it drops it).
    void hookCore() {
        if (hookedCore == session->core())
            return;
        if (hookedCore)
            spa_hook_remove(&coreHook);
        hookedCore = session->core();
        if (!hookedCore)
            return;
        static const pw_core_events events = [] {
            pw_core_events e{};
            e.version = PW_VERSION_CORE_EVENTS;
            e.done = [](void* data, uint32_t id, int seq) {
                auto* k = static_cast<Worker*>(data);
                if (id != PW_ID_CORE || seq != k->probeSeq || k->phase != Phase::Probing)
                    return;
                k->probed();
                k->pw->thread_loop_signal(k->session->loop(), false);
            };
            return e;
        }();
        pw_core_add_listener(hookedCore, &coreHook, &events, this);
    }

    // Asks the node of our name what it offers; connect() follows.
    bool probe() {
        dropProbe();
        dropStream();
        hookCore();
        absent = false;
        if (!hookedCore || !session->findByName(src->nodeName_, &node)) {
            failure = "is not there";
            absent = hookedCore != nullptr;
            return false;
        }
        nodeProxy = static_cast<pw_proxy*>(pw_registry_bind(
            session->registry(), node.id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
        if (!nodeProxy) {
            failure = std::string("cannot be reached (") + strerror(errno) + ")";
            return false;
        }
        static const pw_node_events events = [] {
            pw_node_events e{};
            e.version = PW_VERSION_NODE_EVENTS;
            e.param = [](void* data, int, uint32_t id, uint32_t, uint32_t, const spa_pod* param) {
                PwOffer o;
                if (id == SPA_PARAM_EnumFormat && offerFromParam(param, &o))
                    static_cast<Worker*>(data)->offers.push_back(o);
            };
            return e;
        }();
        offers.clear();
        pw->proxy_add_object_listener(nodeProxy, &nodeHook, &events, this);
        pw_node_enum_params(reinterpret_cast<pw_node*>(nodeProxy), 0, SPA_PARAM_EnumFormat, 0,
                            UINT32_MAX, nullptr);
        probeSeq = pw_core_sync(session->core(), PW_ID_CORE, 0);
        phase = Phase::Probing;
        return true;
    }

    // The node answered: choose and connect.
    void probed() {
        dropProbe();
        PwChoice choice;
        if (!chooseOffer(offers, {src->wantW_, src->wantH_}, &choice)) {
            failure = "offers no picture format that can be read (YUY2, MJPG, RGB, I420, NV12)";
            attemptFailed();
            return;
        }
        if (!connect(choice))
            attemptFailed();
    }

    bool connect(const PwChoice& choice) {
        pw_properties* props = pw->properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                                  "Capture", PW_KEY_MEDIA_ROLE, "Camera",
                                                  PW_KEY_NODE_NAME, programName(), nullptr);
        pw->properties_set(props, PW_KEY_TARGET_OBJECT, std::to_string(node.serial).c_str());
        stream = pw->stream_new(session->core(), programName(), props);
        if (!stream) {
            failure = std::string("cannot be streamed from (") + strerror(errno) + ")";
            return false;
        }
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = [](void* data, pw_stream_state, pw_stream_state state,
                                 const char* error) {
                static_cast<Worker*>(data)->stateChanged(state, error);
            };
            e.param_changed = [](void* data, uint32_t id, const spa_pod* param) {
                static_cast<Worker*>(data)->paramChanged(id, param);
            };
            e.process = [](void* data) { static_cast<Worker*>(data)->process(); };
            return e;
        }();
        pw->stream_add_listener(stream, &streamHook, &events, this);
        uint8_t buffer[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const spa_pod* params[1] = {buildFormatParam(&b, choice)};
        const int res = pw->stream_connect(
            stream, PW_DIRECTION_INPUT, PW_ID_ANY,
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                         PW_STREAM_FLAG_DONT_RECONNECT),
            params, 1);
        if (res < 0) {
            failure = std::string("cannot be streamed from (") + strerror(-res) + ")";
            dropStream();
            return false;
        }
        reportVerbose("camera \"%s\" (PipeWire node %s): %s %dx%d, scaled to %dx%d",
                      quoteForReport(src->name_).c_str(), quoteForReport(node.name).c_str(),
                      fourccText(choice.fourcc).c_str(), choice.size.w, choice.size.h, src->wantW_,
                      src->wantH_);
        if (opening)
            recovery.opened(nowMillis(), 0);
        else
            recovery.started(nowMillis(), 0, node.name);
        phase = Phase::Streaming;
        return true;
    }

    void stateChanged(pw_stream_state state, const char* error) {
        if (state == PW_STREAM_STATE_ERROR && phase == Phase::Streaming) {
            failure = std::string("stream failed (") + (error ? error : "unknown") + ")";
            dropStream();
            attemptFailed();
        }
    }

    void paramChanged(uint32_t id, const spa_pod* param) {
        if (id != SPA_PARAM_Format || !param)
            return;
        int num = 0, den = 1;
        formatOk =
            pixFormatFromParam(param, &fmt, &num, &den) && converter.configure(gNoDevice, -1, fmt);
        intervalMs = num > 0 ? 1000 * den / num : 0;
        src->format_ = fmt;
        uint8_t buffer[256];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const spa_pod* params[1] = {buildBuffersParam(&b)};
        pw->stream_update_params(stream, params, 1);
    }

    void process() {
        pw_buffer* newest = nullptr;
        // Only the newest frame is shown; older ones go back at once.
        while (pw_buffer* b = pw->stream_dequeue_buffer(stream)) {
            if (newest)
                pw->stream_queue_buffer(stream, newest);
            newest = b;
        }
        if (!newest)
            return;
        const spa_data& d = newest->buffer->datas[0];
        const uint32_t size = d.chunk ? std::min(d.chunk->size, d.maxsize) : 0;
        const uint32_t offset = d.chunk ? std::min(d.chunk->offset, d.maxsize - size) : 0;
        const bool corrupted = d.chunk && (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED);
        const int32_t stride = d.chunk ? d.chunk->stride : 0;
        const bool have = formatOk && d.data && size > 0 && !corrupted;
        // Converted straight from its buffer, which is ours until it goes
        // back, as the Video4Linux worker converts from its mapped buffers:
        // a copy first cost an eighth of this thread's time a frame, and the
        // camera is short of this one buffer for one conversion only.
        const bool shown = have && show(static_cast<const uint8_t*>(d.data) + offset, size, stride);
        pw->stream_queue_buffer(stream, newest);
        if (!shown)
            return;
        recovery.frame(nowMillis());
    }

    // A whole frame, converted into the back buffer and handed over.
    bool show(const uint8_t* frame, size_t size, int32_t stride) {
        if (stride > 0 && !isJpegFormat(fmt.pixelformat) &&
            static_cast<uint32_t>(stride) != fmt.bytesperline) {
            fmt.bytesperline = static_cast<uint32_t>(stride);
            formatOk = converter.configure(gNoDevice, -1, fmt);
            if (!formatOk)
                return false;
        }
        if (!converter.complete(frame, size, 0))
            return false;
        uint8_t* back = src->frames_.back(converter.width(), converter.height());
        if (!converter.convert(frame, size, back))
            return false;
        src->frames_.publish();
        return true;
    }

    // Performs what recovery asks: the stream is remade for a restart as
    // for a reopen, from a fresh look at the node.
    void act(Recovery::Step step) {
        switch (step) {
            case Recovery::Step::None:
                return;
            case Recovery::Step::Restart:
            case Recovery::Step::Reopen:
                if (!probe())
                    attemptFailed();
                return;
            case Recovery::Step::Release:
                dropStream();
                dropProbe();
                phase = Phase::Down;
                return;
        }
    }

    // A remake or reconnection did not work: recovery says what next.
    void attemptFailed() {
        dropStream();
        dropProbe();
        if (opening) {
            phase = Phase::Failed;
            return;
        }
        phase = Phase::Down;
        if (absent)
            recovery.gone(nowMillis(), "", false);
        else
            act(recovery.refused(nowMillis(), failure));
    }

    // Stalls and pauses are looked at only between attempts: a node still
    // answering its probe is not stalled.
    void tick() {
        if (phase != Phase::Streaming && phase != Phase::Down)
            return;
        recovery.setFrameInterval(intervalMs);
        act(recovery.tick(nowMillis()));
    }

    // The session's cameras changed.
    void nodesChanged() {
        hookCore();
        PwNode now;
        const bool present = session->findByName(src->nodeName_, &now);
        if ((phase == Phase::Streaming || phase == Phase::Probing) &&
            (!present || now.id != node.id)) {
            dropStream();
            dropProbe();
            phase = Phase::Down;
            recovery.gone(nowMillis(), "", false);
        }
        if (present && phase == Phase::Down)
            act(recovery.nodesChanged(nowMillis()));
    }
};

PipewireSource::PipewireSource(std::shared_ptr<PwSession> session, std::string nodeName,
                               std::string name)
    : session_(std::move(session)), nodeName_(std::move(nodeName)), name_(std::move(name)) {}

PipewireSource::~PipewireSource() {
    close();
}

bool PipewireSource::open(int w, int h) {
    close();
    if (w <= 0 || h <= 0 || !session_)
        return false;
    session_->nodes(kOpenWaitMs);
    if (session_->state() != PwSession::State::Ready) {
        reportCamera(name_, "cannot be reached: " + session_->failure());
        return false;
    }
    wantW_ = w, wantH_ = h;
    // The size is known once a format is agreed: the worker sizes its buffers.
    frames_.reset(0, 0, w, h);

    const PwLib* pw = session_->lib();
    pw_thread_loop* loop = session_->loop();
    auto worker = std::make_unique<Worker>(this);
    worker->session = session_.get();
    worker->pw = pw;
    Worker* wk = worker.get();

    pw->thread_loop_lock(loop);
    pw_loop* l = pw->thread_loop_get_loop(loop);
    wk->timer = pw_loop_add_timer(
        l, [](void* data, uint64_t) { static_cast<Worker*>(data)->tick(); }, wk);
    timespec every{0, kTickMs * 1000000L};
    pw_loop_update_timer(l, wk->timer, &every, &every, false);
    wk->watcher = session_->addWatcher([wk] { wk->nodesChanged(); });
    worker_ = std::move(worker);
    wk->opening = true;
    const int64_t end = nowMillis() + kOpenWaitMs;
    if (wk->probe())
        while (wk->phase == Worker::Phase::Probing && nowMillis() < end)
            pw->thread_loop_timed_wait(loop, 1);
    wk->opening = false;
    const bool ok = wk->phase == Worker::Phase::Streaming;
    const std::string why = wk->phase == Worker::Phase::Probing ? "did not answer" : wk->failure;
    pw->thread_loop_unlock(loop);
    if (!ok) {
        close();
        reportCamera(name_, why);
    }
    return ok;
}

void PipewireSource::close() {
    if (!worker_)
        return;
    const PwLib* pw = session_->lib();
    pw_thread_loop* loop = session_->loop();
    Worker* wk = worker_.get();
    pw->thread_loop_lock(loop);
    session_->removeWatcher(wk->watcher);
    if (wk->hookedCore)
        spa_hook_remove(&wk->coreHook);
    if (wk->timer)
        pw_loop_destroy_source(pw->thread_loop_get_loop(loop), wk->timer);
    wk->dropStream();
    wk->dropProbe();
    pw->thread_loop_unlock(loop);
    worker_.reset();
}

bool PipewireSource::idle(uint8_t* argb, int w, int h) {
    return w == wantW_ && h == wantH_ && frames_.take(argb, w, h);
}

void PipewireSource::readSettings(UserDataRecord* out) {
    out->controls.clear();
}

}  // namespace platform::capture
