#pragma once
// Whether a window with OpenGL can be opened at all, asked before the window
// toolkit is started: it reports a missing display with one terse line of
// its own and ends the process, which leaves the user no hint.
#include <string>

namespace glyphcam {

enum class DisplayProblem {
    None,
    Unset,        // DISPLAY is not set (or empty)
    Unreachable,  // the X server named by DISPLAY cannot be connected to
    NoGlx,        // the server has no GLX extension: no OpenGL windows
};

struct DisplayCheck {
    DisplayProblem problem = DisplayProblem::None;
    std::string display;  // the value of DISPLAY
};

// Connects to the display, asks for GLX and disconnects.
DisplayCheck checkDisplay();

}  // namespace glyphcam
