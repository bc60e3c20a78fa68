#pragma once
// The runner's process-wide state and its GLUT callbacks.
//
// For the runner's own files and for tests that drive a pass directly; an
// application uses ofAppRunner.h. Not installed. The variables and callbacks
// live in a namespace so that a program's own globals (a `width`, a
// `display()`) never meet them at link time.

class ofSimpleApp;

namespace of::runner {

extern ofSimpleApp* OFSAptr;  // the application; owned from ofRunApp to the exit hook
extern int nFrameCount;       // completed display passes; never reset
extern int buttonInUse;       // GLUT button of the latest press or release; starts 0
extern bool bFrameRateSet;    // frame pacing on
extern int millisForFrame;    // frame period in whole milliseconds
extern int prevMillis;        // clock at the end of the previous idle pass, ms
extern float ofFrameRate;     // smoothed measured frames per second
extern int nFramesForFPS;     // frames in the current measuring window
extern float timeThen;        // clock at which the current measuring window began, s
extern int width, height;     // window size at the start of the display pass; height >= 1

extern int windowMode;       // 0 window, 1 full screen, 2 game mode
extern bool newScreenMode;   // a mode switch is pending for the next display pass; starts true
extern int requestedWidth;   // window size right after creation, restored when
extern int requestedHeight;  //   full screen is left

// GLUT callbacks.
void display();
void idle_cb();
void mouse_cb(int button, int state, int x, int y);
void motion_cb(int x, int y);
void passive_motion_cb(int x, int y);
void keyboard_cb(unsigned char key, int x, int y);
void keyboard_up_cb(unsigned char key, int x, int y);
void special_key_cb(int key, int x, int y);
void special_key_up_cb(int key, int x, int y);

// Tunes the process for drawing unless the program turned it off.
void applyFrameTuning();

}  // namespace of::runner

// Sleeps through the clock seam (usleep unless a test replaced it).
void ofSleepMicros(unsigned micros);

// Runs at normal process exit once ofRunApp has registered it.
void ofExitCallback();

// ofRunApp without the main loop and without registering the exit hook:
// adopts the app, installs the callbacks, seeds and calls setup.
void ofRunnerStart(ofSimpleApp* app);

// Key code delivered for a GLUT special key.
inline int ofSpecialKeyCode(int glutKey) {
    return glutKey | 0x100;
}
