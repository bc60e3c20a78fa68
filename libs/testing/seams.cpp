#include "testing/seams.h"

#include "glyphcam/runner/ofRunnerState.h"
#include "platform/capture/clock.h"
#include "platform/capture/pipewire/pw_session.h"
#include "platform/capture/v4l2/v4l2_sys_seam.h"
#include "platform/services/dialog_events.h"
#include "platform/services/handles.h"
#include "platform/services/media.h"
#include "platform/preferences/preferences.h"

void ofSetClockForTesting(int (*millis)(), void (*sleepMicros)(unsigned)) {
    of::runner::clockMillis = millis;
    of::runner::clockSleepMicros = sleepMicros;
}

namespace platform {
namespace {

UiMode gMode = UiMode::Normal;     // last mode requested
int gModeCalls = 0;                // number of requests
std::vector<UpdateCall> gUpdates;  // every begin/end since the last clear

int gEnters = 0;                      // starts of the media layer
int gExits = 0;                       // stops of the media layer
int32_t (*gEnterResult)() = nullptr;  // replaced start, or nullptr for success

int32_t countedEnter() {
    ++gEnters;
    return gEnterResult ? gEnterResult() : 0;
}
void countedExit() {
    ++gExits;
}

// Installs the recorders before main: tests read what happened from the
// first call on, including calls made while a fixture is set up.
struct Recorders {
    Recorders() {
        uiModeHook = [](UiMode mode) {
            gMode = mode;
            ++gModeCalls;
        };
        updateHook = [](bool begin, WindowRef window) { gUpdates.push_back({begin, window}); };
        media::enterHook = countedEnter;
        media::exitHook = countedExit;
    }
};
const Recorders gRecorders;

}  // namespace

void setReportSinkForTesting(ReportSink sink) {
    reportSink.store(sink);
}
void setReportVerboseForTesting(int verbose) {
    reportVerboseOverride.store(verbose);
}

void failNextNewHandleForTesting(OSErr err) {
    newHandleFault = err;
}
void failNextPutUserDataForTesting(OSErr err) {
    putUserDataFault = err;
}

UiMode systemUiMode() {
    return gMode;
}
int systemUiModeCalls() {
    return gModeCalls;
}

const std::vector<UpdateCall>& updateCalls() {
    return gUpdates;
}
void clearUpdateCalls() {
    gUpdates.clear();
}

}  // namespace platform

namespace platform::media {

int enterCount() {
    return gEnters;
}
int exitCount() {
    return gExits;
}
void setEnterHookForTesting(int32_t (*hook)()) {
    gEnterResult = hook;
}

}  // namespace platform::media

namespace platform::capture {

void setComponentFactoryForTesting(ComponentFactory factory) {
    componentFactory = factory;
}
void setV4l2SysForTesting(V4l2Sys* sys) {
    v4l2SysOverride = sys;
}
void setClockForTesting(int64_t (*millis)()) {
    clockOverride = millis;
}
void setPipewireSessionForTesting(std::shared_ptr<PwSession> (*session)()) {
    pipewireSessionOverride = session;
}

}  // namespace platform::capture

namespace platform::prefs {

void setHookForTesting(void (*hook)(const char* point)) {
    storeHook.store(hook);
}

}  // namespace platform::prefs
