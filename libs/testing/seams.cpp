#include "testing/seams.h"

#include "platform/capture/pipewire/pw_session.h"
#include "platform/capture/seams.h"
#include "platform/preferences/preferences.h"
#include "platform/seams.h"
#include "platform/services/dialog_events.h"
#include "platform/services/handles.h"
#include "platform/services/media.h"

namespace platform {

void setClockForTesting(int64_t (*millis)(), void (*sleepMicros)(unsigned)) {
    seams.millis = millis;
    seams.sleepMicros = sleepMicros;
}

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

}  // namespace

void installRecorders() {
    seams.uiMode = [](UiMode mode) {
        gMode = mode;
        ++gModeCalls;
    };
    seams.update = [](bool begin, WindowRef window) { gUpdates.push_back({begin, window}); };
    seams.mediaEnter = countedEnter;
    seams.mediaExit = countedExit;
}

void setReportSinkForTesting(ReportSink sink) {
    seams.reportSink.store(sink);
}
void setReportVerboseForTesting(int verbose) {
    seams.reportVerbose.store(verbose);
}

void failNextNewHandleForTesting(OSErr err) {
    seams.newHandleFault = err;
}
void failNextPutUserDataForTesting(OSErr err) {
    seams.putUserDataFault = err;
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
    captureSeams.componentFactory = factory;
}
void setV4l2SysForTesting(V4l2Sys* sys) {
    captureSeams.v4l2 = sys;
}
void setPipewireSessionForTesting(std::shared_ptr<PwSession> (*session)()) {
    captureSeams.pipewireSession = session;
}
void setSettingsViewForTesting(SettingsViewFactory open) {
    captureSeams.settingsView = open;
}
void setPipewireFrameHookForTesting(void (*hook)()) {
    captureSeams.pipewireFrame = hook;
}

}  // namespace platform::capture

namespace platform::prefs {

void setHookForTesting(void (*hook)(const char* point)) {
    platform::seams.prefsPoint.store(hook);
}

}  // namespace platform::prefs
