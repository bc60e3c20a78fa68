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

#include "toolkit/runner/ofClock.h"
#include "toolkit/runner/ofSimpleApp.h"

// Creates the window: w x h pixels, mode 0 window, 1 full screen, 2 game mode.
void ofSetupOpenGL(int w, int h, int screenMode);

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
