#pragma once
// Dialog events for the camera settings dialog's event filter.
//
// The settings dialog hands each event to a filter first. The stand-in keeps
// the event record and the update-event code. BeginUpdate/EndUpdate do
// nothing but pass the window to a hook (where tests watch): there is no
// window system redraw behind them on Linux, where the dialog is a terminal
// prompt.
#include <cstdint>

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

// Tests watch both, with the window, through platform/seams.h.

}  // namespace platform
