#pragma once
// System UI mode stand-in.
//
// On the original desktop, full screen also had to hide the menu bar and the
// dock. On X11 a full-screen window already covers panels, so this stand-in
// only records the mode last asked for, which tests read.

namespace platform {

enum class UiMode : int {
    Normal = 0,     // panels shown
    AllHidden = 3,  // panels hidden (full screen)
};

void setSystemUiMode(UiMode mode);

// The last mode set, and how many times a mode was set.
UiMode systemUiMode();
int systemUiModeCalls();

}  // namespace platform
