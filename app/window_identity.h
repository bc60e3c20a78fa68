#pragma once
// What desktops need to know about a program's window that the window
// toolkit does not set: its class (WM_CLASS, which docks and task bars match
// to the program's desktop entry and icon) and the process behind it
// (_NET_WM_PID with WM_CLIENT_MACHINE, for "force quit" and for grouping
// windows with their launcher).

namespace glyphcam {

// Sets them on the window of the current OpenGL context. Call right after
// the window is created, before the main loop first maps it, so a window
// manager sees them as it takes the window on. Does nothing without a
// current context.
void setWindowIdentity(const char* instanceName, const char* className);

}  // namespace glyphcam
