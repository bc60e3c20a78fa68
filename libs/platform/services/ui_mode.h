#pragma once
// System UI mode stand-in.
//
// On the original desktop, full screen also had to hide the menu bar and the
// dock. On X11 a full-screen window already covers panels, so this stand-in
// does nothing itself; it passes each request to a hook, where tests watch.

namespace platform {

enum class UiMode : int {
    Normal = 0,     // panels shown
    AllHidden = 3,  // panels hidden (full screen)
};

void setSystemUiMode(UiMode mode);
// Tests watch the modes set through platform/seams.h.

}  // namespace platform
