#pragma once
// The platform layer's seam: every service of the platform (and the one
// clock the runner and the capture layer share) that a test may replace,
// in one struct, as the capture layer has its own (capture/seams.h).
//
// Every member is empty by default, which means the real service. Only the
// test-support library (libs/testing/seams.h) writes them, before the code
// under test runs; members are atomic because capture workers read some.
#include <atomic>
#include <cstdint>

#include "platform/desktop/report.h"
#include "platform/services/dialog_events.h"
#include "platform/services/errors.h"
#include "platform/services/ui_mode.h"

namespace platform {

struct Seams {
    // The clock, in milliseconds from any fixed start, and the sleep, for the
    // runner's pacing and the capture layer's time-outs alike; empty: GLUT's
    // elapsed time for the runner and the steady clock for capture, usleep.
    std::atomic<int64_t (*)()> millis{nullptr};
    std::atomic<void (*)(unsigned micros)> sleepMicros{nullptr};
    // The media layer's start (its result replaces the real one) and stop.
    std::atomic<int32_t (*)()> mediaEnter{nullptr};
    std::atomic<void (*)()> mediaExit{nullptr};
    // Told of each UI mode request, and of each begin and end of an update.
    std::atomic<void (*)(UiMode mode)> uiMode{nullptr};
    std::atomic<void (*)(bool begin, WindowRef window)> update{nullptr};
    // Report lines go here (without "\n") instead of standard error; verbose
    // lines: -1 as the environment says, 0 off, 1 on.
    std::atomic<ReportSink> reportSink{nullptr};
    std::atomic<int> reportVerbose{-1};
    // Called at each point where another process could interfere with the
    // preferences store (preferences/preferences.h).
    std::atomic<void (*)(const char* point)> prefsPoint{nullptr};
    // The next newHandle / putUserDataIntoHandle fails with this (noErr: none).
    std::atomic<OSErr> newHandleFault{noErr};
    std::atomic<OSErr> putUserDataFault{noErr};
};

extern Seams seams;

}  // namespace platform
