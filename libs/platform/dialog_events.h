#pragma once
// Dialog events for the camera settings dialog's event filter.
//
// The settings dialog hands each event to a filter first. The stand-in keeps
// the event record and the update-event code, and BeginUpdate/EndUpdate only
// record the window they were called for (tests read the log): there is no
// window system redraw behind them on Linux, where the dialog is a terminal
// prompt.
#include <cstdint>
#include <vector>

namespace platform {

using WindowRef = void*;
using DialogPtr = void*;

constexpr int16_t updateEvt = 6;

struct EventRecord {
    int16_t what = 0;       // event kind
    uintptr_t message = 0;  // for an update event, the window to redraw
    uint32_t when = 0;
    int16_t modifiers = 0;
};

void beginUpdate(WindowRef window);
void endUpdate(WindowRef window);

struct UpdateCall {
    bool begin;  // true for beginUpdate, false for endUpdate
    WindowRef window;
};
const std::vector<UpdateCall>& updateCalls();
void clearUpdateCalls();

}  // namespace platform
