#include "platform/capture/pipewire/pipewire_source.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/capture/clock.h"
#include "platform/capture/control_order.h"
#include "platform/capture/pipewire/pw_lib.h"
#include "platform/capture/recovery.h"
#include "platform/capture/seams.h"
#include "platform/capture/v4l2/camera_probe.h"
#include "platform/capture/v4l2/v4l2_controls.h"
#include "platform/desktop/program_name.h"
#include "platform/desktop/report.h"

namespace platform::capture {
namespace {

constexpr int kTickMs = 250;  // how often the worker looks for a stall
// The loop that has not ticked for this long is held: the recovery clock's
// own thread then looks for the stall in its place.
constexpr int kLoopHeldMs = 1000;
constexpr size_t kMaxListedControls = 128;  // a node listing more is believed this far

// A shared value the producer may change at any time, read once: what is
// checked is what is used.
template <typename T>
T readOnce(const T& shared) {
    return __atomic_load_n(&shared, __ATOMIC_RELAXED);
}

// The largest frame copied out of a memfd that may shrink (see BufferFacts):
// a 4K picture in RGB fits.
constexpr uint32_t kMaxCopyBytes = 64u << 20;

// What is known of a buffer from when it was added.
struct BufferFacts {
    // The bytes of its first data that can be read. The producer's maxsize
    // is only its word: a memfd may be shorter, and a read past its end is
    // SIGBUS, so the file's real size counts.
    uint32_t readable = 0;
    // A memfd its producer may still shrink (no F_SEAL_SHRINK; the daemon
    // seals the buffers it makes, a producer that makes its own may not).
    // Read in place, a frame would be SIGBUS the moment the file is cut
    // under us, and no check made before the read can rule that out; such
    // a buffer is copied out with pread, which meets the end of the file
    // with a short count instead.
    bool copy = false;
    // Its file is not shared memory: a file the producer serves may hold a
    // read (or a fault on its pages) for as long as it likes, and this
    // thread with it. Nothing of it is read; the stream is given up.
    bool foreign = false;
};

BufferFacts factsOf(const spa_data& d) {
    BufferFacts f;
    if (!d.data)
        return f;
    if (d.type == SPA_DATA_MemPtr) {
        f.readable = d.maxsize;
        return f;
    }
    if (d.type != SPA_DATA_MemFd || d.fd < 0)
        return f;
    // Only shared memory (a memfd, sealed or sealable, as the daemon's own
    // buffers are) answers for its seals, and asking goes to no file system:
    // a file on a mount the producer serves is refused before anything,
    // fstat included, can wait on it.
    const int seals = fcntl(static_cast<int>(d.fd), F_GET_SEALS);
    if (seals < 0) {
        f.foreign = true;
        return f;
    }
    struct stat st {};
    if (fstat(static_cast<int>(d.fd), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<uint64_t>(st.st_size) <= d.mapoffset)
        return f;
    f.readable = static_cast<uint32_t>(
        std::min<uint64_t>(d.maxsize, static_cast<uint64_t>(st.st_size) - d.mapoffset));
    f.copy = !(seals & F_SEAL_SHRINK);
    return f;
}

// Asks for the meta that says how each picture was turned; a producer that
// has none sends its pictures upright.
const spa_pod* buildMetaParam(spa_pod_builder* b) {
    return static_cast<const spa_pod*>(spa_pod_builder_add_object(
        b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_VideoTransform), SPA_PARAM_META_size,
        SPA_POD_Int(sizeof(spa_meta_videotransform))));
}

// How this buffer's picture was turned. The meta is the producer's to
// write, at any time: a value we do not know is taken as upright.
Orientation orientationOf(const spa_buffer* buf) {
    const auto* meta = static_cast<const spa_meta_videotransform*>(
        spa_buffer_find_meta_data(buf, SPA_META_VideoTransform, sizeof(spa_meta_videotransform)));
    const uint32_t t = meta ? readOnce(meta->transform) : 0;
    return t < kOrientations ? static_cast<Orientation>(t) : Orientation::Upright;
}

}  // namespace

// Everything below runs on the session's thread, or with its loop locked,
// but the recovery clock: that runs on a thread of its own (watch()), which
// never waits for the loop, so that a stall is said whatever holds the loop.
struct PipewireSource::Worker {
    // Down: released; recovery says when to try again.
    enum class Phase { Idle, Probing, Streaming, Down, Failed };

    const std::shared_ptr<PipewireSource::State> src;
    PwSession* session;
    const PwLib* pw;
    std::atomic<Phase> phase{Phase::Idle};
    bool opening = false;  // open() is waiting: it reports failures itself
    // close() let go of this worker: its callbacks do nothing more, and
    // nothing more is said.
    std::atomic<bool> closing{false};
    // When to remake the stream, and what is said: under clockMutex, which
    // is held only for a call into it.
    std::mutex clockMutex;
    Recovery recovery;
    // What the clock asked of the loop, not done yet (under clockMutex):
    // the clock asks nothing more until it is.
    Recovery::Step pending = Recovery::Step::None;
    bool stopWatch = false;              // under clockMutex
    std::atomic<int64_t> loopTickAt{0};  // the loop's last tick
    // The loop is converting a frame the camera sent: work on memory we
    // hold (a memfd, mapped or copied out), which always ends, however long
    // a large picture takes on a slow machine. No held loop, and no stall.
    std::atomic<bool> converting{false};
    std::condition_variable watchWake;
    std::thread watcherThread;
    int intervalMs = 0;   // between frames, as agreed; 0 when unknown
    std::string failure;  // why the last attempt failed
    bool absent = false;  // ... because the node is not there
    int watcher = 0;

    PwNode node;  // the node probed or streamed from
    pw_proxy* nodeProxy = nullptr;
    spa_hook nodeHook{};
    spa_hook proxyHook{};  // the node's errors
    spa_hook coreHook{};
    pw_core* hookedCore = nullptr;  // the connection coreHook is on
    int probeSeq = -1;
    int probePropsSeq = -1;  // the node asked what it is set to
    std::vector<PwOffer> offers;
    // What the node said it is set to when probed (a Props object), empty
    // when it said nothing: PipeWire's Video4Linux nodes give their
    // controls' values from 0.3.71 on, earlier ones none.
    std::vector<uint8_t> nodeProps;
    // The node's controls as it lists them, ids the node's; with nodeProxy
    // kept while streaming, to set them through.
    std::vector<ControlInfo> nodeControls;

    // A control set sent and not yet answered: the node's error, under the
    // set's sequence number, then what the node says the control holds
    // (asked for right after), then the daemon's answer to a sync, which
    // comes once it has handled both.
    struct Check {
        uint32_t id = 0, prop = 0;  // record id, the node's property
        int32_t asked = 0;
        uint64_t ticket = 0;
        int setSeq = -1, askSeq = -1, doneSeq = -1;
        int error = 0;      // the node refused the set: an errno
        bool said = false;  // the node said what the control holds now
        int32_t value = 0;
    };
    std::vector<Check> checks;   // in the order sent
    spa_source* wake = nullptr;  // a set was asked for: send it

    pw_stream* stream = nullptr;
    spa_hook streamHook{};
    spa_source* timer = nullptr;

    std::map<const pw_buffer*, BufferFacts> buffers;  // the stream's, as they were added
    std::vector<uint8_t> copied;  // frames of buffers that may shrink, copied out

    FrameConverter converter;
    FrameDesc desc{};
    bool formatOk = false;  // the agreed format is one we read
    bool strideOk = false;  // and the last stride stated fits it
    // PipeWire's C code calls the worker back, and nothing may be thrown
    // through it: whatever its work throws (an allocation that failed, for
    // pictures of the agreed size) is noted here, without allocating, and
    // the attempt is given up at the next tick, with one line.
    bool outOfMemory = false;
    // A buffer whose file is not shared memory was offered (BufferFacts):
    // the attempt is given up at the next tick, with one line.
    bool foreignBuffers = false;

    explicit Worker(std::shared_ptr<PipewireSource::State> s)
        : src(std::move(s)), recovery(src->name_, &closing) {}
    ~Worker() { stopClock(); }

    // Runs `work` for a callback from PipeWire, catching whatever it throws.
    template <typename F>
    static void guarded(void* data, F&& work) noexcept {
        auto* k = static_cast<Worker*>(data);
        if (k->closing)
            return;
        try {
            work(k);
        } catch (...) {
            k->outOfMemory = true;
        }
    }

    // A call into the recovery clock, from the loop.
    template <typename F>
    auto clock(F&& call) {
        std::lock_guard<std::mutex> lock(clockMutex);
        return call(recovery);
    }

    void dropProbe() {
        // A node that went refused nothing: what was asked waits for it,
        // and is sent when it comes back.
        {
            std::lock_guard<std::mutex> lock(src->mutex);
            for (const Check& c : checks) unanswered(c.id, c.asked, c.ticket);
            for (const PipewireSource::Request& r : src->requests_)
                unanswered(r.id, r.value, r.ticket);
            src->requests_.clear();
            src->nodeThere_ = false;
        }
        checks.clear();
        if (nodeProxy) {
            spa_hook_remove(&proxyHook);
            spa_hook_remove(&nodeHook);
            pw->proxy_destroy(nodeProxy);
            nodeProxy = nullptr;
        }
        probeSeq = probePropsSeq = -1;
    }
    void dropStream() {
        if (stream) {
            spa_hook_remove(&streamHook);
            pw->stream_destroy(stream);
            stream = nullptr;
        }
        buffers.clear();
        formatOk = false;
        foreignBuffers = false;
    }

    void bufferAdded(pw_buffer* b) {
        BufferFacts& f = buffers[b];
        f = b->buffer->n_datas ? factsOf(b->buffer->datas[0]) : BufferFacts{};
        b->user_data = &f;
        foreignBuffers = foreignBuffers || f.foreign;
        // Room to copy into, made now rather than for a frame.
        if (f.copy && copied.size() < std::min(f.readable, kMaxCopyBytes))
            copied.resize(std::min(f.readable, kMaxCopyBytes));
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
                guarded(data, [id, seq](Worker* k) {
                    if (id != PW_ID_CORE)
                        return;
                    k->answered(seq);
                    if (seq != k->probeSeq || k->phase != Phase::Probing)
                        return;
                    k->probed();
                    k->pw->thread_loop_signal(k->session->loop(), false);
                });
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
        // Its Video4Linux device as the session believes it (any client
        // may claim one): what says its controls are that device's.
        node.v4l2Path.clear();
        for (const PwNode& n : session->nodes(0))
            if (n.id == node.id)
                node.v4l2Path = n.v4l2Path;
        nodeProxy = static_cast<pw_proxy*>(pw_registry_bind(
            session->registry(), node.id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
        if (!nodeProxy) {
            failure = std::string("cannot be reached (") + strerror(errno) + ")";
            return false;
        }
        static const pw_node_events events = [] {
            pw_node_events e{};
            e.version = PW_VERSION_NODE_EVENTS;
            e.param = [](void* data, int seq, uint32_t id, uint32_t, uint32_t,
                         const spa_pod* param) {
                guarded(data, [seq, id, param](Worker* k) {
                    PwOffer o;
                    ControlInfo c;
                    if (id == SPA_PARAM_EnumFormat && offerFromParam(param, &o))
                        k->offers.push_back(o);
                    else if (id == SPA_PARAM_PropInfo && controlFromParam(param, &c))
                        k->listed(std::move(c));
                    else if (id == SPA_PARAM_Props && param && k->phase == Phase::Probing &&
                             SPA_RESULT_ASYNC_SEQ(seq) == k->probePropsSeq)
                        k->nodeProps.assign(
                            static_cast<const uint8_t*>(static_cast<const void*>(param)),
                            static_cast<const uint8_t*>(static_cast<const void*>(param)) +
                                SPA_POD_SIZE(param));
                    else if (id == SPA_PARAM_Props)
                        for (Check& check : k->checks)
                            if (check.askSeq == SPA_RESULT_ASYNC_SEQ(seq) &&
                                propValueFromParam(param, check.prop, &check.value))
                                check.said = true;
                });
            };
            return e;
        }();
        // A node that refuses a set says so as an error of its own, under
        // the set's sequence number.
        static const pw_proxy_events proxyEvents = [] {
            pw_proxy_events e{};
            e.version = PW_VERSION_PROXY_EVENTS;
            e.error = [](void* data, int seq, int res, const char*) {
                auto* k = static_cast<Worker*>(data);
                for (Check& check : k->checks)
                    if (SPA_RESULT_ASYNC_SEQ(seq) == check.setSeq && res < 0)
                        check.error = -res;
            };
            return e;
        }();
        offers.clear();
        nodeControls.clear();
        nodeProps.clear();
        pw->proxy_add_object_listener(nodeProxy, &nodeHook, &events, this);
        pw->proxy_add_listener(nodeProxy, &proxyHook, &proxyEvents, this);
        pw_node_enum_params(reinterpret_cast<pw_node*>(nodeProxy), 0, SPA_PARAM_EnumFormat, 0,
                            UINT32_MAX, nullptr);
        pw_node_enum_params(reinterpret_cast<pw_node*>(nodeProxy), 0, SPA_PARAM_PropInfo, 0,
                            UINT32_MAX, nullptr);
        // What the controls hold now, where the node says (its answer comes
        // under the request's own sequence number).
        probePropsSeq = SPA_RESULT_ASYNC_SEQ(pw_node_enum_params(
            reinterpret_cast<pw_node*>(nodeProxy), 0, SPA_PARAM_Props, 0, 1, nullptr));
        probeSeq = pw_core_sync(session->core(), PW_ID_CORE, 0);
        phase = Phase::Probing;
        return true;
    }

    // One control the node lists, unless it is listed already or no record
    // could keep it. Its id stays the node's until the whole list is known.
    void listed(ControlInfo c) {
        if (!recordIdForProp(c.id, propIdsFor(!node.v4l2Path.empty(), {}, "")) ||
            nodeControls.size() >= kMaxListedControls)
            return;
        for (const ControlInfo& have : nodeControls)
            if (have.id == c.id)
                return;
        nodeControls.push_back(std::move(c));
    }

    // What the node listed, as the source shows it: record ids, and each
    // control at the value set through us, which is sent again to a node
    // that came back (in the order the camera takes them); else as the node
    // says it holds now; else as its Video4Linux device had it at open();
    // else its default (a node that reports no current values). Each is set
    // through the property the node listed it as, and only those.
    void publishControls() {
        std::vector<uint32_t> listedProps;
        for (const ControlInfo& c : nodeControls) listedProps.push_back(c.id);
        const PropIds ids =
            propIdsFor(!node.v4l2Path.empty(), listedProps, session->daemonVersion());
        std::vector<std::pair<ControlInfo, uint32_t>> byRecord;  // and the node's property
        std::set<uint32_t> said;  // record ids whose value the node gave
        for (const ControlInfo& c : nodeControls) {
            ControlInfo shown = c;
            shown.id = recordIdForProp(c.id, ids);
            int32_t now = 0;
            if (!nodeProps.empty() &&
                propValueFromPod(nodeProps.data(), nodeProps.size(), c.id, &now) &&
                now >= c.minimum && now <= c.maximum) {
                shown.value = now;
                said.insert(shown.id);
            }
            const bool taken = std::any_of(byRecord.begin(), byRecord.end(),
                                           [&](const auto& h) { return h.first.id == shown.id; });
            if (shown.id && !taken)
                byRecord.emplace_back(std::move(shown), c.id);
        }
        std::sort(byRecord.begin(), byRecord.end(),
                  [](const auto& a, const auto& b) { return a.first.id < b.first.id; });
        std::vector<ControlInfo> shown;
        std::vector<uint32_t> props;
        for (auto& [c, prop] : byRecord) {
            shown.push_back(std::move(c));
            props.push_back(prop);
        }
        std::vector<PipewireSource::Request> sends;
        {
            std::lock_guard<std::mutex> lock(src->mutex);
            std::vector<ControlSetting> again;
            for (ControlInfo& c : shown) {
                // A record applied while the node was away takes now.
                for (const ControlSetting& r : src->lastApplied_.controls)
                    if (r.id == c.id && r.type == c.type && !src->setValues_.count(c.id))
                        src->setValues_[c.id] = r.value;
                const auto set = src->setValues_.find(c.id);
                const auto seen = src->deviceValues_.find(c.id);
                if (!said.count(c.id) && seen != src->deviceValues_.end() &&
                    seen->second >= c.minimum && seen->second <= c.maximum)
                    c.value = seen->second;
                if (set != src->setValues_.end() && set->second >= c.minimum &&
                    set->second <= c.maximum)
                    again.push_back({c.id, c.type, set->second});
            }
            // What the node holds as far as is known, before it is sent anything.
            const std::vector<ControlInfo> before = shown;
            src->controls_ = std::move(shown);
            src->props_ = std::move(props);
            src->nodeSaid_ = std::move(said);
            src->asked_.clear();
            src->nodeThere_ = true;
            for (const ControlSetting& s : settingOrder(again, before))
                for (size_t i = 0; i < src->controls_.size(); ++i)
                    if (src->controls_[i].id == s.id)
                        sends.push_back(src->ask(i, s.value));
            src->changes_.fetch_add(1, std::memory_order_release);
        }
        for (const PipewireSource::Request& r : sends) startCheck(r);
    }

    // The set's sequence number, or -1 when it could not be sent.
    int sendControl(uint32_t prop, uint8_t type, int32_t value) {
        if (!nodeProxy || !prop)
            return -1;
        uint8_t buffer[256];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const spa_pod* param = buildPropsParam(&b, prop, type, value);
        const int res =
            pw_node_set_param(reinterpret_cast<pw_node*>(nodeProxy), SPA_PARAM_Props, 0, param);
        return res < 0 ? -1 : SPA_RESULT_ASYNC_SEQ(res);
    }

    // The sets asked for since the last wake, sent in the order asked.
    void sendAsked() {
        std::vector<PipewireSource::Request> todo;
        {
            std::lock_guard<std::mutex> lock(src->mutex);
            todo.swap(src->requests_);
        }
        for (const PipewireSource::Request& r : todo) startCheck(r);
    }

    // Sends one set, then asks the node what it is set to, then the daemon
    // to say when it has handled both.
    void startCheck(const PipewireSource::Request& r) {
        Check c;
        c.id = r.id, c.prop = r.prop, c.asked = r.value, c.ticket = r.ticket;
        c.setSeq = session->core() ? sendControl(r.prop, r.type, r.value) : -1;
        if (c.setSeq < 0) {
            std::lock_guard<std::mutex> lock(src->mutex);
            unanswered(c.id, c.asked, c.ticket);
            return;
        }
        // The answer comes under the request's own sequence number.
        c.askSeq = SPA_RESULT_ASYNC_SEQ(pw_node_enum_params(reinterpret_cast<pw_node*>(nodeProxy),
                                                            0, SPA_PARAM_Props, 0, 1, nullptr));
        c.doneSeq = pw_core_sync(session->core(), PW_ID_CORE, 0);
        checks.push_back(c);
    }

    // The daemon answered sync `seq`: the set it followed is answered.
    void answered(int seq) {
        for (size_t i = 0; i < checks.size(); ++i) {
            if (SPA_RESULT_ASYNC_SEQ(checks[i].doneSeq) != SPA_RESULT_ASYNC_SEQ(seq))
                continue;
            const Check c = checks[i];
            checks.erase(checks.begin() + static_cast<long>(i));
            settle(c);
            return;
        }
    }

    // What the camera holds after a set: as the node says, else as its
    // Video4Linux device does, where it has one the node's controls are
    // controls of (read here, on the session's thread, never the drawing
    // thread's), else what was asked is believed. Handed over under state_.
    void settle(const Check& c) {
        int32_t held = c.asked;
        bool known = c.said;
        if (c.said)
            held = c.value;
        else if (!c.error && !node.v4l2Path.empty())
            known = PipewireSource::readDeviceControl(node.v4l2Path, c.id, &held);
        // PipeWire refuses a set this program is not let make (a client
        // given only reading and linking) as the daemon's EACCES; a camera
        // that refuses a value is told apart by the value it kept.
        const int error = c.error == EACCES          ? EPERM
                          : c.error                  ? c.error
                          : known && held != c.asked ? -1
                                                     : 0;
        std::lock_guard<std::mutex> lock(src->mutex);
        ControlInfo* control = nullptr;
        for (ControlInfo& k : src->controls_)
            if (k.id == c.id)
                control = &k;
        if (!error) {
            src->setValues_[c.id] = held;
        } else {
            // Not sent again as if taken when the camera comes back.
            auto& kept = src->lastApplied_.controls;
            kept.erase(std::remove_if(kept.begin(), kept.end(),
                                      [&](const ControlSetting& s) { return s.id == c.id; }),
                       kept.end());
            const auto set = src->setValues_.find(c.id);
            if (set != src->setValues_.end() && set->second == c.asked)
                src->setValues_.erase(set);
            src->refusals_.push_back(
                {c.id, control ? control->name : std::to_string(c.id), c.asked, error});
        }
        const auto a = src->asked_.find(c.id);
        const bool newest = a != src->asked_.end() && a->second.ticket == c.ticket;
        if (a != src->asked_.end() && !newest && (!error || known))
            a->second.held = held;
        if (newest) {
            const int32_t now = !error || known ? held : a->second.held;
            src->asked_.erase(a);
            if (control)
                control->value = now, control->pending = false;
        }
        src->changes_.fetch_add(1, std::memory_order_release);
    }

    // A set that will have no answer (the node went first), under state_:
    // what was asked is sent again when the node comes back, and meanwhile
    // the control shows what the camera was known to hold.
    void unanswered(uint32_t id, int32_t asked, uint64_t ticket) {
        const auto a = src->asked_.find(id);
        if (a == src->asked_.end() || a->second.ticket != ticket)
            return;
        src->setValues_[id] = asked;
        for (ControlInfo& k : src->controls_)
            if (k.id == id)
                k.value = a->second.held, k.pending = false;
        src->asked_.erase(a);
        src->changes_.fetch_add(1, std::memory_order_release);
    }

    // The node answered: choose and connect. The node stays bound: its
    // controls are set through it.
    void probed() {
        probeSeq = -1;
        publishControls();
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
                guarded(data, [state, error](Worker* k) { k->stateChanged(state, error); });
            };
            e.param_changed = [](void* data, uint32_t id, const spa_pod* param) {
                guarded(data, [id, param](Worker* k) { k->paramChanged(id, param); });
            };
            e.add_buffer = [](void* data, pw_buffer* b) {
                guarded(data, [b](Worker* k) { k->bufferAdded(b); });
            };
            e.remove_buffer = [](void* data, pw_buffer* b) {
                guarded(data, [b](Worker* k) { k->buffers.erase(b); });
            };
            e.process = [](void* data) { guarded(data, [](Worker* k) { k->process(); }); };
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
                      fourccText(choice.code).c_str(), choice.size.w, choice.size.h, src->wantW_,
                      src->wantH_);
        if (opening)
            clock([](Recovery& r) { r.opened(nowMillis(), 0); });
        else
            clock([this](Recovery& r) { r.started(nowMillis(), 0, node.name); });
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
        PwFormat format;
        converter.setTarget(src->wantW_, src->wantH_);
        formatOk = strideOk = formatFromParam(param, &format) && converter.configure(format.desc);
        desc = format.desc;
        intervalMs = frameIntervalMs(format.rateNum, format.rateDen);
        src->format_ = desc;
        uint8_t buffer[512];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const spa_pod* params[2] = {buildBuffersParam(&b), buildMetaParam(&b)};
        pw->stream_update_params(stream, params, 2);
    }

    // The recovery clock's thread, for a loop that is held: a stall, or the
    // end of a pause, is found here and said at once; what is to be done
    // about it is left to the loop's next tick. Nothing here waits for the
    // loop. A loop that ticks looks for itself, after what its callbacks
    // found (a picture too large for the memory left, say).
    void watch() {
        std::unique_lock<std::mutex> lock(clockMutex);
        while (!stopWatch) {
            watchWake.wait_for(lock, std::chrono::milliseconds(kTickMs));
            const Phase p = phase;
            const int64_t now = nowMillis();
            if (stopWatch || pending != Recovery::Step::None ||
                (p != Phase::Streaming && p != Phase::Down) || now - loopTickAt < kLoopHeldMs ||
                converting)
                continue;
            pending = recovery.tick(now);
        }
    }

    void process() {
        if (void (*hook)() = captureSeams.pipewireFrame.load())
            hook();
        pw_buffer* newest = nullptr;
        // Only the newest frame is shown; older ones go back at once.
        while (pw_buffer* b = pw->stream_dequeue_buffer(stream)) {
            if (newest)
                pw->stream_queue_buffer(stream, newest);
            newest = b;
        }
        if (!newest)
            return;
        // The chunk is memory the producer shares and may change while we
        // read: each field is read once, and only what was checked is used.
        const spa_buffer* buf = newest->buffer;
        const spa_data* d = buf->n_datas ? &buf->datas[0] : nullptr;
        const auto* facts = static_cast<const BufferFacts*>(newest->user_data);
        const uint32_t readable = facts ? facts->readable : 0;
        uint32_t offset = 0, size = 0, flags = 0;
        int32_t stride = 0;
        if (d && d->chunk) {
            offset = readOnce(d->chunk->offset), size = readOnce(d->chunk->size);
            flags = readOnce(d->chunk->flags), stride = readOnce(d->chunk->stride);
        }
        const bool have = formatOk && d && d->data && size > 0 && offset <= readable &&
                          size <= readable - offset && !(flags & SPA_CHUNK_FLAG_CORRUPTED);
        // Converted straight from its buffer, which is ours until it goes
        // back, as the Video4Linux worker converts from its mapped buffers;
        // from a copy when the file behind it may be cut meanwhile.
        const uint8_t* frame = have ? static_cast<const uint8_t*>(d->data) + offset : nullptr;
        converting = true;
        if (have && facts->copy)
            // The place in the file counted in 64 bits: a buffer may lie
            // past its file's first 4 GiB.
            frame = size <= copied.size() &&
                            pread(static_cast<int>(d->fd), copied.data(), size,
                                  static_cast<off_t>(uint64_t{d->mapoffset} + offset)) ==
                                static_cast<ssize_t>(size)
                        ? copied.data()
                        : nullptr;
        bool shown = false;
        try {
            shown = frame && show(frame, size, stride, orientationOf(buf));
        } catch (...) {
            // The pictures of the agreed size do not fit in memory; the
            // buffer still goes back.
            outOfMemory = true;
        }
        converting = false;
        pw->stream_queue_buffer(stream, newest);
        if (!shown)
            return;
        clock([](Recovery& r) { r.frame(nowMillis()); });
    }

    // A whole frame, converted into the back buffer and handed over.
    bool show(const uint8_t* frame, size_t size, int32_t stride, Orientation orientation) {
        // The stride comes with each frame (none stated: rows as long as
        // their pixels); a stride that does not fit the format costs that
        // frame only.
        const size_t rowStride = stride > 0 ? static_cast<size_t>(stride) : 0;
        if (!isJpegFormat(desc.code) && rowStride != desc.stride) {
            desc.stride = rowStride;
            strideOk = converter.configure(desc);
        }
        if (!strideOk)
            return false;
        if (!converter.complete(frame, size))
            return false;
        uint8_t* back = src->frames_.back(converter.width(orientation),
                                          converter.height(orientation), orientation);
        if (!converter.convert(frame, size, back, orientation))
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
            clock([](Recovery& r) { r.gone(nowMillis(), "", false); });
        else
            act(clock([this](Recovery& r) { return r.refused(nowMillis(), failure); }));
    }

    // Stalls and pauses are looked at only between attempts: a node still
    // answering its probe is not stalled.
    void tick() {
        if (outOfMemory) {
            outOfMemory = false;
            if (phase == Phase::Streaming || phase == Phase::Probing) {
                failure = desc.width > 0
                              ? "sends pictures of " + std::to_string(desc.width) + "x" +
                                    std::to_string(desc.height) + ", more than there is memory for"
                              : "needs more memory than there is";
                attemptFailed();
                return;
            }
        }
        if (foreignBuffers) {
            foreignBuffers = false;
            if (phase == Phase::Streaming) {
                failure =
                    "hands over its pictures in files that are not shared memory, which are "
                    "not read";
                attemptFailed();
                return;
            }
        }
        loopTickAt = nowMillis();
        if (phase != Phase::Streaming && phase != Phase::Down) {
            clock([this](Recovery&) { pending = Recovery::Step::None; });
            return;
        }
        // What the clock's thread asked for while the loop was held, else
        // what the clock says now.
        const Recovery::Step step = clock([this](Recovery& r) {
            r.setFrameInterval(intervalMs);
            return pending != Recovery::Step::None ? pending : r.tick(nowMillis());
        });
        act(step);
        clock([this](Recovery&) { pending = Recovery::Step::None; });
    }

    // Lets go of everything on the loop; with the loop locked.
    void teardown() {
        session->removeWatcher(watcher);
        if (hookedCore)
            spa_hook_remove(&coreHook);
        if (timer)
            pw_loop_destroy_source(pw->thread_loop_get_loop(session->loop()), timer);
        if (wake)
            pw_loop_destroy_source(pw->thread_loop_get_loop(session->loop()), wake);
        dropStream();
        dropProbe();
    }

    void stopClock() {
        {
            std::lock_guard<std::mutex> lock(clockMutex);
            stopWatch = true;
        }
        watchWake.notify_all();
        if (watcherThread.joinable())
            watcherThread.join();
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
            clock([](Recovery& r) { r.gone(nowMillis(), "", false); });
        }
        if (present && phase == Phase::Down)
            act(clock([](Recovery& r) { return r.nodesChanged(nowMillis()); }));
    }
};

PipewireSource::PipewireSource(std::shared_ptr<PwSession> session, std::string nodeName,
                               std::string name)
    : session_(std::move(session)),
      state_(std::make_shared<State>(std::move(nodeName), std::move(name))) {}

PipewireSource::~PipewireSource() {
    close();
}

bool PipewireSource::open(int w, int h) {
    close();
    if (w <= 0 || h <= 0 || !session_)
        return false;
    session_->nodes(kOpenWaitMs);
    if (session_->state() != PwSession::State::Ready) {
        reportCamera(state_->name_, "cannot be reached: " + session_->failure());
        return false;
    }
    state_->wantW_ = w, state_->wantH_ = h;
    // The size is known once a format is agreed: the worker sizes its buffers.
    state_->frames_.reset(0, 0, w, h);

    const PwLib* pw = session_->lib();
    pw_thread_loop* loop = session_->loop();
    auto worker = std::make_unique<Worker>(state_);
    worker->session = session_.get();
    worker->pw = pw;
    Worker* wk = worker.get();

    pw->thread_loop_lock(loop);
    pw_loop* l = pw->thread_loop_get_loop(loop);
    wk->timer = pw_loop_add_timer(
        l, [](void* data, uint64_t) { Worker::guarded(data, [](Worker* k) { k->tick(); }); }, wk);
    timespec every{0, kTickMs * 1000000L};
    pw_loop_update_timer(l, wk->timer, &every, &every, false);
    wk->wake = pw_loop_add_event(
        l, [](void* data, uint64_t) { Worker::guarded(data, [](Worker* k) { k->sendAsked(); }); },
        wk);
    wk->watcher =
        session_->addWatcher([wk] { Worker::guarded(wk, [](Worker* k) { k->nodesChanged(); }); });
    wk->loopTickAt = nowMillis();
    wk->watcherThread = std::thread([wk] { wk->watch(); });
    worker_ = std::move(worker);
    wk->opening = true;
    const int64_t end = nowMillis() + kOpenWaitMs;
    if (wk->probe())
        while (wk->phase == Worker::Phase::Probing && nowMillis() < end)
            pw->thread_loop_timed_wait(loop, 1);
    wk->opening = false;
    const bool ok = wk->phase == Worker::Phase::Streaming;
    const std::string why = wk->phase == Worker::Phase::Probing ? "did not answer" : wk->failure;
    const std::string v4l2Path = wk->node.v4l2Path;
    pw->thread_loop_unlock(loop);
    if (!ok) {
        close();
        reportCamera(state_->name_, why);
        return false;
    }
    readDeviceValues(v4l2Path);
    return true;
}

void PipewireSource::close() {
    if (!worker_)
        return;
    std::unique_ptr<Worker> wk = std::move(worker_);
    wk->closing = true;
    wk->stopClock();
    // The worker lets go of the stream with the loop locked, which a
    // callback held by the producer may keep for good: that is waited for
    // only so long, and the rest left to the worker, which keeps what it
    // uses (the session, the state it shares with this source) until done.
    struct Done {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    std::thread([wk = std::move(wk), session = session_, done]() mutable {
        const PwLib* pw = session->lib();
        pw->thread_loop_lock(session->loop());
        wk->teardown();
        pw->thread_loop_unlock(session->loop());
        wk.reset();
        session.reset();
        std::lock_guard<std::mutex> lock(done->m);
        done->done = true;
        done->cv.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(done->m);
    done->cv.wait_for(lock, std::chrono::milliseconds(kCloseWaitMs), [&] { return done->done; });
}

bool PipewireSource::idle(uint8_t* argb, int w, int h) {
    return w == state_->wantW_ && h == state_->wantH_ && state_->frames_.take(argb, w, h);
}

void PipewireSource::readDeviceValues(const std::string& v4l2Path) {
    std::map<uint32_t, int32_t> values;
    if (!v4l2Path.empty()) {
        V4l2Sys& sys = componentV4l2Sys();
        const int fd = sys.open(v4l2Path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            for (const ControlInfo& c : readV4l2Controls(sys, fd)) values[c.id] = c.value;
            sys.close(fd);
        }
    }
    State& s = *state_;
    std::lock_guard<std::mutex> lock(s.mutex);
    s.deviceValues_ = std::move(values);
    for (ControlInfo& c : s.controls_) {
        const auto seen = s.deviceValues_.find(c.id);
        if (!s.setValues_.count(c.id) && !s.asked_.count(c.id) && !s.nodeSaid_.count(c.id) &&
            seen != s.deviceValues_.end() && seen->second >= c.minimum && seen->second <= c.maximum)
            c.value = seen->second;
    }
    s.note_ = s.controls_.empty() || !s.nodeSaid_.empty() ? ""
              : s.deviceValues_.empty()
                  ? "PipeWire does not say what this camera is set to: the values shown are its "
                    "defaults."
                  : "PipeWire does not say what this camera is set to: the values shown are its "
                    "Video4Linux device's.";
}

std::string PipewireSource::settingsNote() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return worker_ ? state_->note_ : "";
}

std::vector<ControlInfo> PipewireSource::controls() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return worker_ ? state_->controls_ : std::vector<ControlInfo>{};
}

bool PipewireSource::setControl(uint32_t id, int32_t value) {
    const int error = trySetControl(id, &value);
    return !error || error == EINPROGRESS;
}

PipewireSource::Request PipewireSource::State::ask(size_t index, int32_t value) {
    ControlInfo& c = controls_[index];
    const auto a = asked_.find(c.id);
    const int32_t held = a != asked_.end() ? a->second.held : c.value;
    const uint64_t ticket = ++nextTicket_;
    asked_[c.id] = {ticket, value, held};
    c.value = value;
    c.pending = true;
    changes_.fetch_add(1, std::memory_order_release);
    return {c.id, props_[index], c.type, value, ticket};
}

int PipewireSource::trySetControl(uint32_t id, int32_t* value) {
    if (!worker_)
        return ENODEV;
    {
        State& s = *state_;
        std::lock_guard<std::mutex> lock(s.mutex);
        size_t i = 0;
        while (i < s.controls_.size() && s.controls_[i].id != id) ++i;
        if (i == s.controls_.size() || s.controls_[i].type == kControlButton ||
            *value < s.controls_[i].minimum || *value > s.controls_[i].maximum)
            return EINVAL;
        // A node that went is no refusal: what was asked waits for it.
        if (!s.nodeThere_)
            return ENODEV;
        s.requests_.push_back(s.ask(i, *value));
    }
    // The session's thread sends it: nothing here waits on PipeWire.
    pw_loop_signal_event(session_->lib()->thread_loop_get_loop(session_->loop()), worker_->wake);
    return EINPROGRESS;
}

bool PipewireSource::takeRefusals(std::vector<Refusal>* out) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->refusals_.empty())
        return false;
    out->swap(state_->refusals_);
    state_->refusals_.clear();
    return true;
}

bool PipewireSource::readDeviceControl(const std::string& v4l2Path, uint32_t id, int32_t* out) {
    V4l2Sys& sys = componentV4l2Sys();
    const int fd = sys.open(v4l2Path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    v4l2_control c{id, 0};
    const bool ok = xioctl(sys, fd, VIDIOC_G_CTRL, &c) == 0;
    sys.close(fd);
    if (ok)
        *out = c.value;
    return ok;
}

void PipewireSource::readSettings(UserDataRecord* out) {
    out->controls.clear();
    const State& s = *state_;
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!worker_)
        return;
    for (const ControlInfo& c : s.controls_) {
        if (c.type == kControlButton)
            continue;
        // What the camera is known to hold: a value not yet answered may be
        // refused.
        const auto a = s.asked_.find(c.id);
        out->controls.push_back({c.id, c.type, a != s.asked_.end() ? a->second.held : c.value});
    }
}

int PipewireSource::applySettings(const UserDataRecord& settings) {
    // Kept for the stream made at the next open() or when the node returns.
    // The record is newer than any value set before it: those give way, or
    // a value set just before the camera went would be sent again in its
    // place when it returns. A value the camera refuses is dropped from it
    // when the answer comes.
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->lastApplied_ = settings;
        for (const ControlSetting& s : settings.controls) state_->setValues_.erase(s.id);
    }
    ControlAccess camera;
    camera.read = [this] { return controls(); };
    camera.set = [this](uint32_t id, int32_t* value) { return trySetControl(id, value); };
    SetOutcome outcome;
    const int sets = setControls(settings.controls, camera, &outcome);
    reportRefused(state_->name_, outcome.refused);
    return sets;
}

}  // namespace platform::capture
