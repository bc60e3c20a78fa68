#pragma once
// What desktops need to know about a program's window that the window
// toolkit does not set: its class (WM_CLASS, which docks and task bars match
// to the program's desktop entry and icon) and the process behind it
// (_NET_WM_PID with WM_CLIENT_MACHINE, for "force quit" and for grouping
// windows with their launcher).

namespace glyphcam {

// Sets them on the window of the current OpenGL context; call right after
// the window is created. freeglut maps the window as it creates it, so a
// window manager may see freeglut's own class for an instant first; docks
// follow a change of WM_CLASS. Does nothing without a current context.
void setWindowIdentity(const char* instanceName, const char* className);

}  // namespace glyphcam
