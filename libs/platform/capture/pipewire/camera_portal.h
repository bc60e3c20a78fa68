#pragma once
// The camera portal: how a program in a sandbox reaches cameras.
//
// A sandbox sees neither the camera nodes nor the user's PipeWire socket.
// The desktop portal (org.freedesktop.portal.Camera on the session bus) asks
// the user once, keeps the answer, and hands out a PipeWire connection that
// shows the cameras alone. CameraPortal::open() goes through that exchange
// on the calling thread (the PipeWire session's helper thread), with its own
// GLib main context, so it neither needs nor disturbs anyone's main loop;
// every wait in it is bounded, and cancel() ends it early from any thread.
#include <string>

#include "platform/capture/camera_list.h"  // PortalOutcome

typedef struct _GCancellable GCancellable;
typedef struct _GMainContext GMainContext;

namespace platform::capture {

// How long each step may take.
struct PortalWaits {
    // Reaching the session bus, and each call to the portal: it answers at
    // once when it runs; the bus may first have to start it.
    int callMs = 10000;
    // The user's answer to the desktop's question. Long enough to read it
    // and decide; an answer given before is returned at once.
    int answerMs = 30000;
};

struct PortalRemote {
    PortalOutcome outcome = PortalOutcome::Failed;
    int fd = -1;      // PipeWire's connection when Granted, the caller's to close
    std::string why;  // what failed, for a report line; empty when Granted
};

class CameraPortal {
  public:
    explicit CameraPortal(const PortalWaits& waits);
    ~CameraPortal();
    CameraPortal(const CameraPortal&) = delete;
    CameraPortal& operator=(const CameraPortal&) = delete;

    // Asks for the cameras and opens the connection; blocks for at most the
    // waits (the question, when the user is asked, for answerMs). Once.
    PortalRemote open();
    // After open() was granted: a new connection under the answer the portal
    // keeps, without asking the user again (the PipeWire daemon restarted).
    // Refused when the answer kept is no longer yes. Not while open() runs.
    PortalRemote reopen();
    // From any thread: open() ends at once, its question withdrawn.
    void cancel();

  private:
    const PortalWaits waits_;
    GCancellable* cancellable_;
    GMainContext* context_;
};

}  // namespace platform::capture
