/*
 * Changes and reports the window's mode, place, size, cursor, title and swap interval. Mode
 * changes pass through the runner's shared windowMode and newScreenMode; the other calls go
 * straight to GLUT or the platform layer, so ofSetupOpenGL comes first.
 */
#include <GL/glut.h>

#include "glyphcam/runner/ofAppRunner.h"
#include "glyphcam/runner/ofRunnerState.h"
#include "platform/services/swap_interval.h"

using namespace of::runner;

// Full-screen requests only record the mode; the next display pass applies it.
void ofToggleFullscreen() {
    // Game mode stays as it is: neither the mode nor the pending flag changes.
    if (windowMode == 2)
        return;
    windowMode = windowMode == 0 ? 1 : 0;
    newScreenMode = true;
}

void ofSetFullscreen(bool fullscreen) {
    if (windowMode == 2)
        return;
    // Only a real change raises the flag: asking for full screen in mode 1 queues no switch.
    if (fullscreen && windowMode == 0) {
        windowMode = 1;
        newScreenMode = true;
    } else if (!fullscreen && windowMode == 1) {
        windowMode = 0;
        newScreenMode = true;
    }
}

int ofGetWindowMode() {
    // After a request this is already the new mode, before the window itself has switched.
    return windowMode;
}

void ofHideCursor() {
    glutSetCursor(GLUT_CURSOR_NONE);
}
void ofShowCursor() {
    glutSetCursor(GLUT_CURSOR_LEFT_ARROW);
}

void ofSetWindowPosition(int x, int y) {
    glutPositionWindow(x, y);
}
void ofSetWindowShape(int w, int h) {
    glutReshapeWindow(w, h);
}
int ofGetWindowPositionX() {
    return glutGet(GLUT_WINDOW_X);
}
int ofGetWindowPositionY() {
    return glutGet(GLUT_WINDOW_Y);
}
int ofGetScreenWidth() {
    return glutGet(GLUT_SCREEN_WIDTH);
}
int ofGetScreenHeight() {
    return glutGet(GLUT_SCREEN_HEIGHT);
}

void ofSetWindowTitle(std::string title) {
    glutSetWindowTitle(title.c_str());
}

void ofSetVerticalSync(bool bSync) {
    platform::setSwapInterval(bSync ? 1 : 0);
}
