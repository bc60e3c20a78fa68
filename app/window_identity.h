#pragma once
// What desktops need to know about a program's window that the window
// toolkit does not set: its class (WM_CLASS, which docks and task bars match
// to the program's desktop entry and icon) and the process behind it
// (_NET_WM_PID with WM_CLIENT_MACHINE, for "force quit" and for grouping
// windows with their launcher).
//
// Window managers read them when the window is mapped, and freeglut maps
// its window inside glutCreateWindow, before it returns. So the identity is
// given beforehand and set on the next top-level window as it is mapped:
// the program's own XMapWindow, in front of Xlib's, sets it and then maps.

namespace glyphcam {

// The identity of the next window the program maps (the strings must
// outlive that). Call before the window is created.
void giveNextWindowIdentity(const char* instanceName, const char* className);

// Call after the window is created: if it was mapped some other way than
// through XMapWindow, sets the identity on the window of the current OpenGL
// context now. Does nothing once set, or without a current context.
void settleWindowIdentity();

}  // namespace glyphcam
