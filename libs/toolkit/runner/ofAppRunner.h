#pragma once
// The application runner.
//
// Creates the one window and its OpenGL context through freeglut, owns the one
// application object, and from inside GLUT's main loop calls its hooks:
// setup once, then an idle pass (frame pacing, update) and a display pass
// (clear, screen setup, draw, swap, frame-rate measurement) per frame, with key
// and mouse events between them. At process exit the exit hook stops the media
// layer, calls the application's exit hook and deletes the object.

#include <string>

#include "glyphcam/runner/ofClock.h"
#include "glyphcam/runner/ofSimpleApp.h"

// Names the program: the prefix of the toolkit's diagnostics on standard
// error ("name: ..."), the folder of its stored settings
// ($XDG_CONFIG_HOME/name) and the window's program name. Call it first;
// without it the program goes by its executable's name.
void ofSetAppName(const char* name);

// Creates the window: w x h pixels, mode 0 window, 1 full screen, 2 game mode.
// Applies the frame tuning below first, unless it was turned off.
void ofSetupOpenGL(int w, int h, int screenMode);

// Frame tuning: on by default; turn it off before ofSetupOpenGL to keep the
// C library's and Mesa's defaults. It sets the process up for drawing
// thousands of small immediate-mode primitives a frame on Mesa's software
// renderer (llvmpipe), the case this toolkit is made for:
//   - glibc's malloc trim and mmap thresholds go up to 32 MiB, so the
//     renderer's per-frame scratch memory is kept instead of going back to
//     the kernel after every frame and faulting in again (on a 2-core
//     machine, 21,000 rectangles and lines a frame went from about 65 ms to
//     22 ms of CPU);
//   - LP_NUM_THREADS=0: llvmpipe draws on the calling thread, which for
//     primitives this small costs less than handing them to workers (22 ms
//     to 17 ms);
//   - flat shading (glShadeModel(GL_FLAT)) once the window exists: the
//     toolkit's rectangles and lines have one colour at every vertex, so the
//     pixels are the same as with smooth shading, and llvmpipe skips a colour
//     gradient per primitive. A program that sends its own per-vertex colours
//     calls glShadeModel(GL_SMOOTH) in setup, or turns the tuning off.
// A setting the user made is never overridden: a threshold given in
// GLIBC_TUNABLES (glibc.malloc.trim_threshold, glibc.malloc.mmap_threshold)
// or in MALLOC_TRIM_THRESHOLD_ / MALLOC_MMAP_THRESHOLD_, and LP_NUM_THREADS
// when already set, are left alone. A hardware driver ignores LP_NUM_THREADS;
// the thresholds then only cost memory that would be reused anyway.
void ofSetFrameTuning(bool enabled);
bool ofGetFrameTuning();

// Takes ownership of app, runs its setup and enters the main loop. Never returns.
void ofRunApp(ofSimpleApp* app);

// Target frames per second; 0 switches pacing off. The period is whole
// milliseconds, truncated: 60 gives 16 ms.
void ofSetFrameRate(int targetRate);

// The smoothed measured frame rate.
float ofGetFrameRate();

// Current window size, asked of GLUT at every call.
int ofGetWidth();
int ofGetHeight();

// Window and display controls.
void ofToggleFullscreen();
void ofSetFullscreen(bool fullscreen);
int ofGetWindowMode();
void ofHideCursor();
void ofShowCursor();
void ofSetWindowPosition(int x, int y);
void ofSetWindowShape(int width, int height);
int ofGetWindowPositionX();
int ofGetWindowPositionY();
int ofGetScreenWidth();
int ofGetScreenHeight();
void ofSetWindowTitle(std::string title);
// Swap interval of the current context: 1 waits for the display refresh, 0 does not.
void ofSetVerticalSync(bool bSync);
