#pragma once
// Key auto-repeat on X11.
//
// While a key is held, X normally sends a release and a press about 25 times a
// second. GLUT can drop those pairs, but only by looking at the keyboard when
// it reads each release: a program that falls behind its event queue reads
// the last repeat's release after the key is up, takes it for the real one,
// and reports two releases. Asking the server for detectable auto-repeat
// removes the synthetic releases altogether; only repeated presses remain,
// which the runner drops.

namespace platform {

// For the current GLX display; does nothing without one.
void useDetectableKeyRepeat();

}  // namespace platform
