#include "platform/capture/pipewire/pw_session.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <spa/utils/dict.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/capture/backend.h"
#include "platform/capture/pipewire/pw_lib.h"
#include "platform/capture/recovery.h"
#include "platform/capture/seams.h"
#include "platform/capture/v4l2/v4l2_sys.h"
#include "platform/desktop/report.h"

namespace platform::capture {

namespace {
// How long a portal's connection waits for the session manager to apply
// the stored permission (WirePlumber: a few milliseconds) before its first
// answer is given as it stands.
constexpr int kPermissionWaitMs = 3000;

// Why no daemon can answer (no socket where libpipewire would connect), or
// "" when one may.
std::string pipewireSocketMissing() {
    // Where libpipewire looks for the daemon: the remote's name
    // (PIPEWIRE_REMOTE, else pipewire-0), as a path when absolute, else in
    // the user's runtime directory and then the system's.
    const char* env = getenv("PIPEWIRE_REMOTE");
    const std::string name = env && *env ? env : "pipewire-0";
    // A list of names to try in turn: left to the library to read.
    if (name[0] == '[')
        return "";
    std::vector<std::string> places;
    if (name[0] == '/') {
        places.push_back(name);
    } else {
        const char* dir = nullptr;
        for (const char* var : {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR", "USERPROFILE"})
            if ((dir = getenv(var)) != nullptr)
                break;
        if (dir)
            places.push_back(std::string(dir) + "/" + name);
        places.push_back("/run/pipewire/" + name);
    }
    std::string tried;
    for (const std::string& p : places) {
        struct stat st;
        if (stat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
            return "";
        tried += (tried.empty() ? "" : ", ") + p;
    }
    return "no PipeWire daemon answers (no socket at " + tried + ")";
}
}  // namespace

namespace {

// The Video4Linux devices' character major.
constexpr unsigned kV4l2Major = 81;

std::string capText(const __u8* field, size_t size) {
    const char* s = reinterpret_cast<const char*>(field);
    return std::string(s, strnlen(s, size));
}

// Whether the device at a node's claimed path is a Video4Linux device that
// answers as the camera the node says it is. What is at the path is
// anyone's: it is opened without waiting for a FIFO's other end and never
// as a terminal, and asked nothing before it shows itself a Video4Linux
// device.
bool answersAsClaimed(V4l2Sys& sys, const PwNode& n) {
    const int fd = sys.open(n.v4l2Path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return false;
    struct stat st {};
    v4l2_capability cap{};
    const bool ok = sys.fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) &&
                    major(st.st_rdev) == kV4l2Major &&
                    xioctl(sys, fd, VIDIOC_QUERYCAP, &cap) == 0 &&
                    (n.card.empty() || n.card == capText(cap.card, sizeof cap.card)) &&
                    (n.busInfo.empty() || n.busInfo == capText(cap.bus_info, sizeof cap.bus_info));
    sys.close(fd);
    return ok;
}

}  // namespace

// How long a look at a claimed device is waited for. An open, an fstat and
// a VIDIOC_QUERYCAP take milliseconds even on a slow, loaded machine; a look
// that takes this long is at a device held for good (a path on a hung
// mount, a driver stuck in its open): its claim is not believed meanwhile,
// the node is a PipeWire camera of its own, and what is listed no longer
// waits for it. Should it end after all, what it found counts from then on.
constexpr int kLookWaitMs = 5000;
// Looks under way at once, held ones included: a claim past that waits for
// one of them to end. Each holds a thread for as long as its device does.
constexpr int kMaxLooks = 8;

// The looks at claimed devices, shared by the session and the threads that
// take them, one a look: a look held for good holds up no other.
struct PwSession::ClaimChecks {
    using Clock = std::chrono::steady_clock;
    // A claim, as looked at: what the device at a path is does not depend
    // on which node names it (a camera unplugged and plugged back is a new
    // node with the same claim, believed at once).
    static std::string claimOf(const PwNode& n) {
        return n.v4l2Path + '\0' + n.card + '\0' + n.busInfo;
    }
    struct Look {
        enum class Stage { Queued, Running, Believed, Refused };
        Stage stage = Stage::Queued;
        PwNode node;                  // the claim's node, as first seen
        Clock::time_point waitedFor;  // until when a listing waits for it
        bool done() const { return stage == Stage::Believed || stage == Stage::Refused; }
    };
    std::mutex m;
    std::condition_variable cv;         // a look done, under m as all below
    std::map<std::string, Look> looks;  // by claim
    std::set<std::string> pathsLooked;  // paths a look is under way at
    int running = 0;
    bool stop = false;  // the session is gone: start no more

    bool believed(const PwNode& n) const {
        const auto l = looks.find(claimOf(n));
        return l != looks.end() && l->second.stage == Look::Stage::Believed;
    }

    // Starts the looks queued while there is room, each on a thread of its
    // own; with c->m held. A path a look is under way at is not looked at
    // twice at once: a second look there would be held as the first is.
    static void startQueued(const std::shared_ptr<ClaimChecks>& c) {
        for (auto& [claim, look] : c->looks) {
            if (c->stop || c->running >= kMaxLooks)
                return;
            if (look.stage != Look::Stage::Queued || c->pathsLooked.count(look.node.v4l2Path))
                continue;
            try {
                std::thread([c, claim = claim, node = look.node] {
                    const bool ok = answersAsClaimed(v4l2Sys(), node);
                    std::lock_guard<std::mutex> lock(c->m);
                    c->looks[claim].stage = ok ? Look::Stage::Believed : Look::Stage::Refused;
                    --c->running;
                    c->pathsLooked.erase(node.v4l2Path);
                    startQueued(c);
                    c->cv.notify_all();
                }).detach();
            } catch (const std::system_error&) {
                // No thread to be had now: the claim waits, unbelieved, for
                // the next look that ends or claim that comes.
                return;
            }
            look.stage = Look::Stage::Running;
            ++c->running;
            c->pathsLooked.insert(look.node.v4l2Path);
        }
    }

    // A node's claim, new or changed, to look at; with c->m held.
    static void add(const std::shared_ptr<ClaimChecks>& c, const PwNode& n) {
        if (n.v4l2Path.empty() || c->looks.count(claimOf(n)))
            return;
        Look look;
        look.node = n;
        look.waitedFor = Clock::now() + std::chrono::milliseconds(kLookWaitMs);
        c->looks.emplace(claimOf(n), std::move(look));
        startQueued(c);
    }

    // Waits until each of these nodes' claims is looked at, or its look is
    // waited for no longer; with `lock` held on m.
    void waitFor(const std::vector<PwNode>& nodes, std::unique_lock<std::mutex>& lock) {
        for (;;) {
            const Clock::time_point now = Clock::now();
            Clock::time_point next = Clock::time_point::max();
            for (const PwNode& n : nodes) {
                const auto l = looks.find(claimOf(n));
                if (l != looks.end() && !l->second.done() && l->second.waitedFor > now)
                    next = std::min(next, l->second.waitedFor);
            }
            if (next == Clock::time_point::max())
                return;
            cv.wait_until(lock, next);
        }
    }
};

// A camera node bound until its full properties arrive: the registry
// announces only a few of them (name, class, role), not the Video4Linux
// node it was made from.
struct BoundNode {
    PwSession* session = nullptr;
    pw_proxy* proxy = nullptr;
    spa_hook hook{};
    PwNode node;
    bool known = false;  // its properties arrived and it was added
};

struct PwSession::Hooks {
    spa_hook core{};
    spa_hook registry{};
    int syncSeq = -1;
    bool synced = false;  // the latest round trip came back
    // Through the portal: the session manager has applied the stored
    // permission to this connection, or was waited for long enough.
    bool permitted = true;
    spa_source* permissionWait = nullptr;
    std::map<uint32_t, std::unique_ptr<BoundNode>> bound;  // the loop's, by id
    // While the daemon is away: when to try it again, and how often it failed.
    spa_source* retry = nullptr;
    int failures = 0;
};

namespace {

std::string text(const spa_dict* props, const char* key) {
    const char* v = props ? spa_dict_lookup(props, key) : nullptr;
    return v ? v : "";
}

void onNodeInfo(void* data, const pw_node_info* info) {
    auto* b = static_cast<BoundNode*>(data);
    if (!info || !info->props || !(info->change_mask & PW_NODE_CHANGE_MASK_PROPS))
        return;
    b->node.v4l2Path = text(info->props, "api.v4l2.path");
    b->node.busInfo = text(info->props, "api.v4l2.cap.bus_info");
    b->node.card = text(info->props, "api.v4l2.cap.card");
    const std::string client = text(info->props, PW_KEY_CLIENT_ID);
    char* end = nullptr;
    const unsigned long long id = std::strtoull(client.c_str(), &end, 10);
    b->node.client =
        !client.empty() && *end == '\0' && id < UINT32_MAX ? static_cast<int64_t>(id) : -1;
    b->known = true;
    b->session->added(b->node);
}

const pw_node_events kNodeEvents = [] {
    pw_node_events e{};
    e.version = PW_VERSION_NODE_EVENTS;
    e.info = onNodeInfo;
    return e;
}();

void onGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t,
              const spa_dict* props) {
    if (strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
        static_cast<PwSession*>(data)->clientKnown(
            id, std::strtoull(text(props, PW_KEY_OBJECT_SERIAL).c_str(), nullptr, 10));
        static_cast<PwSession*>(data)->clientAnnounced();
        return;
    }
    if (strcmp(type, PW_TYPE_INTERFACE_Node) != 0 ||
        text(props, PW_KEY_MEDIA_CLASS) != "Video/Source")
        return;
    PwNode n;
    n.id = id;
    n.serial = std::strtoull(text(props, PW_KEY_OBJECT_SERIAL).c_str(), nullptr, 10);
    n.name = text(props, PW_KEY_NODE_NAME);
    n.description = text(props, PW_KEY_NODE_DESCRIPTION);
    if (n.description.empty())
        n.description = text(props, PW_KEY_NODE_NICK);
    if (n.description.empty())
        n.description = n.name;
    n.cameraRole = text(props, PW_KEY_MEDIA_ROLE) == "Camera";
    static_cast<PwSession*>(data)->announced(n);
}
void onGlobalRemove(void* data, uint32_t id) {
    static_cast<PwSession*>(data)->removed(id);
}

const pw_registry_events kRegistryEvents = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global = onGlobal;
    e.global_remove = onGlobalRemove;
    return e;
}();

void onCoreDone(void* data, uint32_t id, int seq) {
    if (id == PW_ID_CORE)
        static_cast<PwSession*>(data)->synced(seq);
}

// The daemon says who it is once connected: its version tells what its
// Video4Linux plugin calls a camera's controls (pw_format.h).
void onCoreInfo(void* data, const pw_core_info* info) {
    if (info && info->version)
        static_cast<PwSession*>(data)->daemonKnown(info->version);
}

// The connection broke: the daemon stopped or restarted.
void onCoreError(void* data, uint32_t id, int, int res, const char*) {
    if (id == PW_ID_CORE && res == -EPIPE)
        static_cast<PwSession*>(data)->lost();
}

const pw_core_events kCoreEvents = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.info = onCoreInfo;
    e.done = onCoreDone;
    e.error = onCoreError;
    return e;
}();

}  // namespace

PwSession::PwSession(int fd)
    : hooks_(std::make_unique<Hooks>()), checks_(std::make_shared<ClaimChecks>()) {
    starter_ = std::thread([this, fd] { start(fd); });
}

PwSession::PwSession(const PortalWaits& portal, std::string refusedLine)
    : refusedLine_(std::move(refusedLine)),
      hooks_(std::make_unique<Hooks>()),
      portal_(std::make_unique<CameraPortal>(portal)),
      checks_(std::make_shared<ClaimChecks>()) {
    starter_ = std::thread([this] {
        const auto asked = std::chrono::steady_clock::now();
        const PortalRemote remote = portal_->open();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - asked)
                            .count();
        reportVerbose("camera portal: %s after %lld ms",
                      remote.outcome == PortalOutcome::Granted
                          ? "PipeWire connection handed over"
                          : quoteForReport(remote.why, 160).c_str(),
                      static_cast<long long>(ms));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            portalOutcome_ = remote.outcome;
        }
        if (remote.outcome != PortalOutcome::Granted) {
            finish(State::Unavailable, remote.why);
            return;
        }
        start(remote.fd);
    });
}

void PwSession::start(int fd) {
    // Without a daemon nothing more is done: making a context reads
    // PipeWire's client configuration and loads its modules, and a library
    // installed without its configuration complains about that on stderr.
    if (fd < 0) {
        const std::string missing = pipewireSocketMissing();
        if (!missing.empty()) {
            reportVerbose("PipeWire not used: %s", missing.c_str());
            finish(State::Unavailable, missing);
            return;
        }
    }
    lib_ = pwLib();
    if (!lib_) {
        if (fd >= 0)
            ::close(fd);
        finish(State::Unavailable, "PipeWire's library (libpipewire-0.3.so.0) is not installed");
        return;
    }
    loop_ = lib_->thread_loop_new("capture-pipewire", nullptr);
    if (!loop_) {
        if (fd >= 0)
            ::close(fd);
        finish(State::Unavailable, std::string("cannot start PipeWire (") + strerror(errno) + ")");
        return;
    }
    context_ = lib_->context_new(lib_->thread_loop_get_loop(loop_), nullptr, 0);
    if (context_)
        core_ = fd >= 0 ? lib_->context_connect_fd(context_, fd, nullptr, 0)
                        : lib_->context_connect(context_, nullptr, 0);
    if (!core_) {
        const int err = errno;
        if (!context_ && fd >= 0)
            ::close(fd);
        finish(State::Unavailable,
               std::string("no PipeWire daemon answers (connect: ") + strerror(err) + ")");
        return;
    }
    reconnectable_ = fd < 0 || portal_;
    lib_->thread_loop_lock(loop_);
    listen();
    lib_->thread_loop_unlock(loop_);
    lib_->thread_loop_start(loop_);
}

// On a new connection: follow the registry, and ask for a round trip so that
// the first answer is known.
void PwSession::listen() {
    pw_core_add_listener(core_, &hooks_->core, &kCoreEvents, this);
    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    pw_registry_add_listener(registry_, &hooks_->registry, &kRegistryEvents, this);
    if (portal_) {
        // The portal's connection sees nothing until the session manager
        // applies the stored permission to it, which it does on its own
        // time: the cameras and, first, the connection's own client object.
        // That object showing is the sign; a session manager that never
        // shows it is waited for only so long.
        hooks_->permitted = false;
        pw_loop* l = lib_->thread_loop_get_loop(loop_);
        if (!hooks_->permissionWait)
            hooks_->permissionWait = pw_loop_add_timer(
                l,
                [](void* data, uint64_t) {
                    auto* self = static_cast<PwSession*>(data);
                    self->hooks_->permitted = true;
                    self->readyIfAnswered();
                },
                this);
        timespec wait{kPermissionWaitMs / 1000, (kPermissionWaitMs % 1000) * 1000000L};
        pw_loop_update_timer(l, hooks_->permissionWait, &wait, nullptr, false);
    }
    hooks_->syncSeq = pw_core_sync(core_, PW_ID_CORE, 0);
}

void PwSession::dropNodes() {
    for (auto& b : hooks_->bound) {
        spa_hook_remove(&b.second->hook);
        lib_->proxy_destroy(b.second->proxy);
    }
    hooks_->bound.clear();
}

// The daemon went away (it restarts when it is updated, or after a crash).
// Its cameras are gone with it, as if unplugged: the sources are told, then
// the connection is dropped and made again, after 1 s, 2 s, 4 s ... up to
// every 30 s, until the daemon answers; its cameras come back as it
// announces them. The connection cannot be dropped inside its own error
// event, so that waits for the loop's next turn.
void PwSession::lost() {
    if (!core_ || hooks_->retry)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        nodes_.clear();
        clients_.clear();  // a new daemon numbers its clients anew
    }
    dropNodes();
    spa_hook_remove(&hooks_->registry);
    lib_->proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    registry_ = nullptr;
    spa_hook_remove(&hooks_->core);
    pw_core* old = core_;
    // Sources look at core() to learn that theirs is gone.
    core_ = nullptr;
    notifyWatchers();
    pw_loop* l = lib_->thread_loop_get_loop(loop_);
    hooks_->retry = pw_loop_add_timer(
        l, [](void* data, uint64_t) { static_cast<PwSession*>(data)->reconnect(); }, this);
    hooks_->failures = 0;
    lostCore_ = old;
    timespec soon{0, 1000000};
    pw_loop_update_timer(l, hooks_->retry, &soon, nullptr, false);
}

void PwSession::reconnect() {
    if (lostCore_) {
        lib_->core_disconnect(lostCore_);
        lostCore_ = nullptr;
    }
    if (!reconnectable_) {
        // A connection handed over by whoever made the session cannot be
        // made again here: dropping the broken one was all there was to do.
        pw_loop_destroy_source(lib_->thread_loop_get_loop(loop_), hooks_->retry);
        hooks_->retry = nullptr;
        return;
    }
    if (portal_) {
        // The portal makes the new connection; that is a few calls over
        // D-Bus, which may take seconds, so not on this thread. The previous
        // asker set this timer before it let go of the loop: it has ended.
        if (reopener_.joinable())
            reopener_.join();
        if (closing_)
            return;
        reopener_ = std::thread([this] {
            const PortalRemote remote = portal_->reopen();
            lib_->thread_loop_lock(loop_);
            reopened(remote);
            lib_->thread_loop_unlock(loop_);
        });
        return;
    }
    core_ = lib_->context_connect(context_, nullptr, 0);
    if (core_)
        reconnected();
    else
        retryLater();
}

// The portal answered again, with the loop locked.
void PwSession::reopened(const PortalRemote& remote) {
    if (closing_) {
        if (remote.fd >= 0)
            ::close(remote.fd);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        portalOutcome_ = remote.outcome;
    }
    if (remote.outcome == PortalOutcome::Granted) {
        core_ = lib_->context_connect_fd(context_, remote.fd, nullptr, 0);
        if (core_) {
            reportVerbose("camera portal: PipeWire connection handed over again");
            refusalSaid_ = false;
            reconnected();
            return;
        }
        reportVerbose("camera portal: no PipeWire connection (%s)", strerror(errno));
    } else if (remote.outcome == PortalOutcome::Refused && !refusalSaid_) {
        // The user took the permission back: said once, as when it was never
        // given. Asked again on the back-off, in case it is given back.
        refusalSaid_ = true;
        if (!refusedLine_.empty())
            reportNotice(Notice::PortalRefused, "%s", refusedLine_.c_str());
        else
            reportVerbose("camera portal: %s", quoteForReport(remote.why, 160).c_str());
    } else if (remote.outcome != PortalOutcome::Refused) {
        // The daemon not back yet, or the portal restarting with it.
        reportVerbose("camera portal: %s", quoteForReport(remote.why, 160).c_str());
    }
    retryLater();
}

void PwSession::retryLater() {
    const int ms = recovery::backoffMs(hooks_->failures++);
    timespec next{ms / 1000, (ms % 1000) * 1000000L};
    pw_loop_update_timer(lib_->thread_loop_get_loop(loop_), hooks_->retry, &next, nullptr, false);
}

void PwSession::reconnected() {
    pw_loop_destroy_source(lib_->thread_loop_get_loop(loop_), hooks_->retry);
    hooks_->retry = nullptr;
    listen();
}

void PwSession::finish(State s, const std::string& why) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != State::Connecting)
        return;
    state_ = s;
    failure_ = why;
    cv_.notify_all();
}

PwSession::~PwSession() {
    {
        // A look at a device still under way is left to end on its own.
        std::lock_guard<std::mutex> lock(checks_->m);
        checks_->stop = true;
    }
    // A question still on the desktop is withdrawn rather than waited for.
    if (portal_)
        portal_->cancel();
    if (starter_.joinable())
        starter_.join();
    if (!lib_)
        return;
    if (loop_) {
        // No new question to the portal from here on; one already out was
        // withdrawn above and ends soon.
        lib_->thread_loop_lock(loop_);
        closing_ = true;
        lib_->thread_loop_unlock(loop_);
    }
    if (reopener_.joinable())
        reopener_.join();
    if (loop_)
        lib_->thread_loop_stop(loop_);
    dropNodes();
    if (hooks_->retry)
        pw_loop_destroy_source(lib_->thread_loop_get_loop(loop_), hooks_->retry);
    if (hooks_->permissionWait)
        pw_loop_destroy_source(lib_->thread_loop_get_loop(loop_), hooks_->permissionWait);
    if (registry_)
        lib_->proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    if (core_)
        lib_->core_disconnect(core_);
    if (lostCore_)
        lib_->core_disconnect(lostCore_);
    if (context_)
        lib_->context_destroy(context_);
    if (loop_)
        lib_->thread_loop_destroy(loop_);
}

PwSession::State PwSession::state() {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

std::string PwSession::failure() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
}

PortalOutcome PwSession::portalOutcome() {
    std::lock_guard<std::mutex> lock(mutex_);
    return portalOutcome_;
}

std::vector<PwNode> PwSession::nodes(int waitMs) {
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(waitMs, 0));
    std::vector<PwNode> out;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_until(lock, until, [this] { return state_ != State::Connecting; });
        if (state_ != State::Ready)
            return {};
        out = nodes_;
        for (PwNode& n : out) n.ownerSerial = ownerSerial(n);
    }
    // A listing that may wait at all waits for the looks at its claims, as
    // long as they are waited for: what it says does not hang on how fast
    // the machine is.
    believedClaims(&out, waitMs > 0);
    keepOldestClaims(&out);
    std::stable_partition(out.begin(), out.end(), [](const PwNode& n) { return n.cameraRole; });
    return out;
}

int PwSession::addWatcher(Watcher w) {
    std::lock_guard<std::mutex> lock(mutex_);
    watchers_.emplace_back(nextToken_, std::move(w));
    return nextToken_++;
}

void PwSession::removeWatcher(int token) {
    std::lock_guard<std::mutex> lock(mutex_);
    watchers_.erase(std::remove_if(watchers_.begin(), watchers_.end(),
                                   [token](const auto& w) { return w.first == token; }),
                    watchers_.end());
}

void PwSession::believedClaims(std::vector<PwNode>* nodes, bool wait) const {
    std::unique_lock<std::mutex> lock(checks_->m);
    if (wait)
        checks_->waitFor(*nodes, lock);
    for (PwNode& n : *nodes)
        if (!checks_->believed(n)) {
            n.v4l2Path.clear();
            n.busInfo.clear();
            n.card.clear();
        }
}

bool PwSession::findByName(const std::string& name, PwNode* out) {
    if (!findOwnedByName(name, out))
        return false;
    std::vector<PwNode> one{*out};
    believedClaims(&one, false);
    *out = one[0];
    return true;
}

bool PwSession::findOwnedByName(const std::string& name, PwNode* out) {
    // node.name is the client's to choose too: of two nodes with one name,
    // the one whose owner connected first (a known owner before an unknown).
    std::lock_guard<std::mutex> lock(mutex_);
    bool found = false;
    uint64_t best = 0;
    for (const PwNode& n : nodes_) {
        if (n.name != name)
            continue;
        const uint64_t serial = ownerSerial(n);
        if (!found || (serial != 0 && (best == 0 || serial < best))) {
            *out = n;
            out->ownerSerial = serial;
            best = serial;
            found = true;
        }
    }
    return found;
}

void PwSession::added(const PwNode& node) {
    {
        std::lock_guard<std::mutex> lock(checks_->m);
        ClaimChecks::add(checks_, node);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        nodes_.erase(std::remove_if(nodes_.begin(), nodes_.end(),
                                    [&](const PwNode& n) { return n.id == node.id; }),
                     nodes_.end());
        nodes_.push_back(node);
    }
    notifyWatchers();
}

void PwSession::announced(const PwNode& node) {
    auto b = std::make_unique<BoundNode>();
    b->session = this;
    b->node = node;
    b->proxy = static_cast<pw_proxy*>(
        pw_registry_bind(registry_, node.id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
    if (!b->proxy) {
        // Listed without what only its full properties say.
        added(node);
        return;
    }
    lib_->proxy_add_object_listener(b->proxy, &b->hook, &kNodeEvents, b.get());
    auto old = hooks_->bound.find(node.id);
    if (old != hooks_->bound.end()) {
        spa_hook_remove(&old->second->hook);
        lib_->proxy_destroy(old->second->proxy);
    }
    hooks_->bound[node.id] = std::move(b);
    // The first answer waits for the properties of the nodes known then.
    if (state() == State::Connecting) {
        hooks_->synced = false;
        hooks_->syncSeq = pw_core_sync(core_, PW_ID_CORE, 0);
    }
}

void PwSession::clientAnnounced() {
    if (hooks_->permitted)
        return;
    hooks_->permitted = true;
    // The cameras' permissions were sent right after the client's: one more
    // round trip, and they are in the first answer.
    if (state() == State::Connecting) {
        hooks_->synced = false;
        hooks_->syncSeq = pw_core_sync(core_, PW_ID_CORE, 0);
    }
}

void PwSession::readyIfAnswered() {
    if (hooks_->synced && hooks_->permitted)
        finish(State::Ready, "");
}

uint64_t PwSession::ownerSerial(const PwNode& node) const {
    const auto c =
        node.client >= 0 ? clients_.find(static_cast<uint32_t>(node.client)) : clients_.end();
    return c != clients_.end() ? c->second : 0;
}

void PwSession::daemonKnown(const std::string& version) {
    std::lock_guard<std::mutex> lock(mutex_);
    daemonVersion_ = version;
}

std::string PwSession::daemonVersion() {
    std::lock_guard<std::mutex> lock(mutex_);
    return daemonVersion_;
}

void PwSession::clientKnown(uint32_t id, uint64_t serial) {
    std::lock_guard<std::mutex> lock(mutex_);
    clients_[id] = serial;
}

void keepOldestClaims(std::vector<PwNode>* nodes) {
    const std::vector<PwNode> before = *nodes;
    // The first-connected owner among the claimants of `claim` (by path, or
    // by bus), or 0 when none is known.
    auto oldest = [&](std::string PwNode::*field, const std::string& claim) {
        uint64_t best = 0;
        for (const PwNode& n : before)
            if (n.ownerSerial != 0 && n.*field == claim && (best == 0 || n.ownerSerial < best))
                best = n.ownerSerial;
        return best;
    };
    for (size_t i = 0; i < nodes->size(); ++i) {
        const PwNode& was = before[i];
        PwNode& n = (*nodes)[i];
        const bool pathHeld =
            !was.v4l2Path.empty() &&
            (was.ownerSerial == 0 || oldest(&PwNode::v4l2Path, was.v4l2Path) != was.ownerSerial);
        const bool busHeld =
            !was.busInfo.empty() &&
            (was.ownerSerial == 0 || oldest(&PwNode::busInfo, was.busInfo) != was.ownerSerial);
        // A node that another owns either way is that one's rival, not the
        // camera: it keeps neither.
        if (pathHeld || busHeld) {
            n.v4l2Path.clear();
            n.busInfo.clear();
        }
    }
}

void PwSession::removed(uint32_t id) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        clients_.erase(id);
    }
    auto b = hooks_->bound.find(id);
    if (b != hooks_->bound.end()) {
        spa_hook_remove(&b->second->hook);
        lib_->proxy_destroy(b->second->proxy);
        hooks_->bound.erase(b);
    }
    bool was = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = std::remove_if(nodes_.begin(), nodes_.end(),
                                       [&](const PwNode& n) { return n.id == id; });
        was = it != nodes_.end();
        nodes_.erase(it, nodes_.end());
    }
    if (was)
        notifyWatchers();
}

void PwSession::synced(int seq) {
    if (seq != hooks_->syncSeq)
        return;
    hooks_->synced = true;
    readyIfAnswered();
}

void PwSession::notifyWatchers() {
    std::vector<std::pair<int, Watcher>> copy;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        copy = watchers_;
    }
    for (auto& w : copy) w.second();
}

std::shared_ptr<PwSession> pipewireSession(const CameraChoice& choice) {
    if (std::shared_ptr<PwSession>(*get)() = captureSeams.pipewireSession.load())
        return get();
    static std::mutex m;
    static std::shared_ptr<PwSession> direct, throughPortal;
    std::lock_guard<std::mutex> lock(m);
    std::shared_ptr<PwSession>& session = choice.portal ? throughPortal : direct;
    if (!session)
        session = choice.portal ? std::make_shared<PwSession>(PortalWaits{}, choice.portalRefused)
                                : std::make_shared<PwSession>();
    return session;
}

}  // namespace platform::capture
