#pragma once
// Test-support library: the setters of the toolkit's and the platform's
// seams, and recorders of what the stand-ins were asked to do.
//
// The shipped program holds only the plain hook variables these write to
// (each defaulting to the real service); everything named here lives in this
// library, which only tests, benchmarks and fuzzers link. Recorders start
// watching when the program starts, as soon as anything from this file is
// linked in.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/capture/sequence_grabber.h"
#include "platform/capture/v4l2/v4l2_sys.h"
#include "platform/services/errors.h"
#include "platform/desktop/report.h"
#include "platform/services/ui_mode.h"

// The runner's millisecond clock and microsecond sleep; nullptr restores
// GLUT's clock or usleep.
void ofSetClockForTesting(int (*millis)(), void (*sleepMicros)(unsigned));

namespace platform {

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
// Replaces the capture clock; nullptr restores the steady clock.
void setClockForTesting(int64_t (*millis)());
class PwSession;
// The PipeWire backend takes its session from `session` from now on;
// nullptr restores the user's session.
void setPipewireSessionForTesting(std::shared_ptr<PwSession> (*session)());

}  // namespace platform::capture

namespace platform::prefs {

// Called with the name of each point the preferences store passes where
// another process could interfere (see platform/preferences/preferences.h); nullptr
// removes it.
void setHookForTesting(void (*hook)(const char* point));

}  // namespace platform::prefs
