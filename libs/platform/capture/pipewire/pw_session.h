#pragma once
// One connection to a PipeWire daemon and the cameras it announces.
//
// The connection runs on its own thread (a PipeWire thread loop): the
// registry's announcements (a node added, a node removed) and every stream
// made on the session are handled there, never on the caller's thread.
// The connection is made on a helper thread, so a daemon slow to answer
// costs the caller nothing; nodes() waits for the daemon's first answer only
// as long as it is told. Where no daemon's socket exists, the session is
// Unavailable at once, without loading libpipewire or making a context.
// In a sandbox the same helper thread first asks the camera portal
// (camera_portal.h) and connects on the connection it hands over: until the
// portal has answered, and the session manager has let that connection see
// the cameras, the session is Connecting like any other. When the daemon
// restarts, the portal is asked again for a connection on the same back-off
// as a direct one is made again, under the answer it keeps: the user is not
// asked twice. If the answer kept has become no, the program's line for a
// refusal is said once, and the portal asked again on the back-off.
//
// A node counts as a camera when its media.class is Video/Source; those
// whose media.role is Camera come first in the list.
//
// Any client may give its node a Video4Linux node and bus (api.v4l2.path,
// api.v4l2.cap.bus_info), so those are believed only of one node per camera:
// the node owned by the client that connected first among those claiming it.
// The owner is the node's client.id, which the daemon itself writes on a
// client's node (overwriting what the client sent), and the order is the
// client's object.serial, which the daemon gives out rising as clients
// connect. The session manager that publishes the real cameras connects at
// the start of the session, before the programs that could pretend to be
// one; a node whose owner is not known claims nothing.
//
// Nor is a claim believed unless the device says so itself: the path must
// open (without blocking, never as a terminal) as a character device of
// the Video4Linux major that answers VIDIOC_QUERYCAP with the card and bus
// the node states, where it states them. A FIFO, a file, another camera's
// device or none is not the node's, which is then a PipeWire camera of its
// own. Each look is taken on a thread of its own (an open may wait on
// whatever the path leads to), never on the caller's nor the loop's, so a
// look held for good holds up no other. nodes(), when it may wait at all,
// waits for the looks under way at its nodes' claims, each up to 5 s: a
// look held longer leaves its claim unbelieved until it ends.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/capture/pipewire/camera_portal.h"

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_registry;

namespace platform::capture {

struct PwLib;

struct PwNode {
    uint32_t id = 0;
    uint64_t serial = 0;       // object.serial: new each time a node appears
    std::string name;          // node.name: the camera's identity across replugs
    std::string description;   // node.description: what the user sees
    bool cameraRole = false;   // media.role is Camera
    std::string v4l2Path;      // api.v4l2.path, for a node made from a V4L2 camera
    std::string busInfo;       // api.v4l2.cap.bus_info, likewise
    std::string card;          // api.v4l2.cap.card, likewise
    int64_t client = -1;       // client.id: its owner, as the daemon recorded it
    uint64_t ownerSerial = 0;  // that client's object.serial, 0 when not known
};

// The nodes with the Video4Linux claims of all but the first-connected
// claimant of each node or bus taken away (and of nodes with no known owner).
void keepOldestClaims(std::vector<PwNode>* nodes);

class PwSession {
  public:
    // fd: a connection handed over by the camera portal (taken over), or -1
    // for the daemon of this user session.
    explicit PwSession(int fd = -1);
    // Through the camera portal: asks it for the cameras (the user may be
    // asked), then connects on the connection it hands over. refusedLine:
    // what to say when the portal, asked again after the daemon restarted,
    // refuses (empty: said only with GLYPHCAM_VERBOSE).
    explicit PwSession(const PortalWaits& portal, std::string refusedLine = "");
    ~PwSession();
    PwSession(const PwSession&) = delete;
    PwSession& operator=(const PwSession&) = delete;

    enum class State { Connecting, Ready, Unavailable };
    State state();
    // Why it is unavailable (empty otherwise): what failed and the error.
    std::string failure();
    // The portal's answer, for a session made through it (NotAsked until
    // it answers, and for the others).
    PortalOutcome portalOutcome();
    // Waits up to waitMs for the daemon's first answer; the cameras known
    // then, role Camera first.
    std::vector<PwNode> nodes(int waitMs);

    // On the session's thread, whenever a camera node comes or goes.
    using Watcher = std::function<void()>;
    int addWatcher(Watcher w);
    void removeWatcher(int token);

    // For code that runs on the session's thread: the loop, to lock it and to
    // make streams, and the core. The core and registry are null until Ready
    // and while the daemon is away; a new connection has a new core, so a
    // source that listens to the core keeps the one it listens to and lets
    // go of it when core() is another.
    pw_thread_loop* loop() { return loop_; }
    pw_core* core() { return core_; }
    pw_registry* registry() { return registry_; }
    const PwLib* lib() { return lib_; }
    // The camera whose node.name is `name`, as now known.
    bool findByName(const std::string& name, PwNode* out);
    // The version the daemon of the connection says it is ("0.3.65"), empty
    // until it has said.
    std::string daemonVersion();

    // Registry events, from the loop thread: a camera node announced (its
    // full properties are asked for), known with them, gone; the answer to
    // a round trip.
    void announced(const PwNode& node);
    void added(const PwNode& node);
    void removed(uint32_t id);
    void synced(int seq);
    // The connection broke; made again on the loop's next turn.
    void lost();
    // A client object announced: for a portal's connection, the session
    // manager has applied the stored permission.
    void clientAnnounced();
    // A client object and its object.serial (or 0), to know nodes' owners by.
    void clientKnown(uint32_t id, uint64_t serial);
    // The daemon's version, as it says it.
    void daemonKnown(const std::string& version);

  private:
    // Takes away the claims of `nodes` that their devices did not bear out
    // (or not yet); having waited, when `wait`, for the looks under way at
    // them as long as a look is waited for.
    void believedClaims(std::vector<PwNode>* nodes, bool wait) const;
    // findByName, with the node's claims as it makes them.
    bool findOwnedByName(const std::string& name, PwNode* out);
    // The object.serial of the node's owner, or 0 when not known; under mutex_.
    uint64_t ownerSerial(const PwNode& node) const;
    void start(int fd);
    void listen();
    void dropNodes();
    void reconnect();
    void retryLater();
    void reconnected();
    void reopened(const PortalRemote& remote);
    void finish(State s, const std::string& why);
    void readyIfAnswered();
    void notifyWatchers();

    const PwLib* lib_ = nullptr;
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_registry* registry_ = nullptr;
    pw_core* lostCore_ = nullptr;  // the broken connection, until it is dropped
    bool reconnectable_ = true;    // not a connection handed over (or one the portal makes anew)
    bool closing_ = false;         // under the loop's lock: the session is going
    bool refusalSaid_ = false;     // the loop's: the portal refused since the last connection
    const std::string refusedLine_;
    struct Hooks;
    std::unique_ptr<Hooks> hooks_;  // the listeners PipeWire holds pointers to

    std::mutex mutex_;
    std::condition_variable cv_;
    State state_ = State::Connecting;                        // under mutex_
    std::string failure_;                                    // under mutex_
    PortalOutcome portalOutcome_ = PortalOutcome::NotAsked;  // under mutex_
    std::vector<PwNode> nodes_;                              // under mutex_, in announcement order
    std::vector<std::pair<int, Watcher>> watchers_;          // under mutex_
    std::map<uint32_t, uint64_t> clients_;  // under mutex_: client id -> object.serial
    std::string daemonVersion_;             // under mutex_
    int nextToken_ = 1;
    std::unique_ptr<CameraPortal> portal_;  // withdrawn when the session closes first
    // The looks at claimed devices, with the thread that takes them, which
    // holds them too: a look that waits for good is left to it.
    struct ClaimChecks;
    std::shared_ptr<ClaimChecks> checks_;
    std::thread starter_;
    std::thread reopener_;  // asks the portal again after the daemon went
};

// The session of this process's user for that choice, shared by the
// PipeWire backend's list and its sources: through the camera portal when
// choice.portal says so, else straight to the daemon; each kind connected on
// its first use.
std::shared_ptr<PwSession> pipewireSession(const CameraChoice& choice);
// (A test hands out a session on its own daemon instead: capture/seams.h.)

// PipeWire's cameras as the program's list has them (camera_list.h): one
// route each, by node.name, with the Video4Linux node a camera was made
// from as where it is.
std::vector<CameraProbe> pipewireCameras(const std::vector<PwNode>& nodes);

}  // namespace platform::capture
