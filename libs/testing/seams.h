#pragma once
// Test-support library: the setters of the toolkit's and the platform's
// seams, and recorders of what the stand-ins were asked to do.
//
// The shipped program holds only the seams these write to, one struct per
// layer (platform/seams.h, platform/capture/seams.h), each member defaulting
// to the real service; everything named here lives in this library, which
// only tests, benchmarks and fuzzers link. The recorders watch from the call
// of installRecorders() on, which a test program makes first thing in main.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/capture/seams.h"
#include "platform/capture/sequence_grabber.h"
#include "platform/capture/v4l2/v4l2_sys.h"
#include "platform/desktop/report.h"
#include "platform/services/errors.h"
#include "platform/services/ui_mode.h"

namespace platform {

// The one millisecond clock and microsecond sleep, the runner's and the
// capture layer's alike; nullptr restores the real ones.
void setClockForTesting(int64_t (*millis)(), void (*sleepMicros)(unsigned) = nullptr);

// Puts the recorders below in place: the system UI mode, the update calls,
// the media layer's starts and stops.
void installRecorders();

// Report lines go to `sink` (without "\n") instead of standard error;
// nullptr restores standard error.
void setReportSinkForTesting(ReportSink sink);
// Verbose report lines: -1 as the environment says, 0 off, 1 on.
void setReportVerboseForTesting(int verbose);

// The next newHandle or putUserDataIntoHandle fails with `err`.
void failNextNewHandleForTesting(OSErr err);
void failNextPutUserDataForTesting(OSErr err);

// The last system UI mode set (Normal before any), and how many were set.
UiMode systemUiMode();
int systemUiModeCalls();

// Every beginUpdate and endUpdate since the last clear.
struct UpdateCall {
    bool begin;  // true for beginUpdate, false for endUpdate
    void* window;
};
const std::vector<UpdateCall>& updateCalls();
void clearUpdateCalls();

}  // namespace platform

namespace platform::media {

// How often the media layer was started and stopped in this process.
int enterCount();
int exitCount();

// Replaces what the start returns; nullptr restores the real start.
void setEnterHookForTesting(int32_t (*hook)());

}  // namespace platform::media

namespace platform::capture {

// The next openDefaultComponent calls `factory` instead; nullptr restores
// the Linux component.
void setComponentFactoryForTesting(ComponentFactory factory);
// The camera component uses `sys` for every camera from now on; nullptr
// restores the kernel's calls.
void setV4l2SysForTesting(V4l2Sys* sys);
class PwSession;
// The PipeWire backend takes its session from `session` from now on;
// nullptr restores the user's session.
void setPipewireSessionForTesting(std::shared_ptr<PwSession> (*session)());
// The settings dialog shows the view `open` makes instead of the one the
// process would choose; nullptr restores the choice.
void setSettingsViewForTesting(SettingsViewFactory open);
// `hook` is called on PipeWire's thread as each frame's callback starts;
// nullptr removes it.
void setPipewireFrameHookForTesting(void (*hook)());

}  // namespace platform::capture

namespace platform::prefs {

// Called with the name of each point the preferences store passes where
// another process could interfere (see platform/preferences/preferences.h); nullptr
// removes it.
void setHookForTesting(void (*hook)(const char* point));

}  // namespace platform::prefs
