#include "glyphcam/runner/ofAppRunner.h"

#include <GL/freeglut.h>
#include <GL/glut.h>
#include <GL/glx.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "glyphcam/capture/ofMediaLayer.h"
#include "glyphcam/graphics/ofGraphics.h"
#include "glyphcam/runner/ofRunnerState.h"
#include "platform/desktop/key_repeat.h"
#include "platform/desktop/modal_window.h"
#include "platform/desktop/program_name.h"
#include "platform/services/ui_mode.h"

namespace of::runner {
ofSimpleApp* OFSAptr = nullptr;
int nFrameCount = 0;
int buttonInUse = 0;
bool bFrameRateSet = false;
int millisForFrame = 0;
int prevMillis = 0;
float ofFrameRate = 0.0f;
int nFramesForFPS = 0;
float timeThen = 0.0f;
int width = 0, height = 0;

int windowMode = 0;
bool newScreenMode = true;
int requestedWidth = 0;
int requestedHeight = 0;
}  // namespace of::runner

using namespace of::runner;

namespace {
// A modal dialog of the toolkit's is open over the window: the window keeps
// drawing its last frame, without update passes (they pace and grab), and
// its input is dropped.
bool bModalOpen = false;
bool bClosedUnderModal = false;
int closeActionBefore = GLUT_ACTION_EXIT;

void modal_close_cb() {
    bClosedUnderModal = true;
}

unsigned long modalXWindow() {
    return glXGetCurrentDrawable();
}

void modalBegin() {
    bModalOpen = true;
    bClosedUnderModal = false;
    // Closing the window must not end the program inside the dialog, with
    // its settings neither kept nor put back: the dialog is cancelled first.
    closeActionBefore = glutGet(GLUT_ACTION_ON_WINDOW_CLOSE);
    glutSetOption(GLUT_ACTION_ON_WINDOW_CLOSE, GLUT_ACTION_CONTINUE_EXECUTION);
    glutCloseFunc(modal_close_cb);
}

bool modalPump() {
    if (bClosedUnderModal || glutGetWindow() == 0)
        return false;
    glutPostRedisplay();
    glutMainLoopEvent();
    return !bClosedUnderModal && glutGetWindow() != 0;
}

void modalEnd() {
    bModalOpen = false;
    if (bClosedUnderModal || glutGetWindow() == 0)
        exit(0);
    glutCloseFunc(nullptr);
    glutSetOption(GLUT_ACTION_ON_WINDOW_CLOSE, closeActionBefore);
}

const platform::ModalWindow kModalWindow = {modalXWindow, modalBegin, modalPump, modalEnd};
}  // namespace

void ofSetAppName(const char* name) {
    platform::setProgramName(name);
}

void ofSetupOpenGL(int w, int h, int screenMode) {
    applyFrameTuning();

    static std::string name;
    name = platform::programName();
    static char* argv[] = {name.data(), nullptr};
    argv[0] = name.data();
    int argc = 1;
    glutInit(&argc, argv);

    const unsigned displayMode = GLUT_DOUBLE | GLUT_ALPHA | GLUT_DEPTH | GLUT_RGBA;
    glutInitDisplayMode(displayMode);
    windowMode = screenMode;

    if (windowMode == 2) {
        glutInitDisplayMode(displayMode);
        char gameModeString[64];
        snprintf(gameModeString, sizeof gameModeString, "%dx%d:%d@%d", w, h, 32, 60);
        glutGameModeString(gameModeString);
        if (!glutGameModeGet(GLUT_GAME_MODE_POSSIBLE))
            printf("game mode error: selected format (%s) not available \n", gameModeString);
        glutEnterGameMode();
    } else {
        glutInitWindowSize(w, h);
        glutCreateWindow("");
        ofBackground(200, 200, 200);
        ofSetColor(0xffffff);
        requestedWidth = glutGet(GLUT_WINDOW_WIDTH);
        requestedHeight = glutGet(GLUT_WINDOW_HEIGHT);
    }
    // Holding a key must give one press and one release, not X's stream of
    // repeated release/press pairs.
    glutIgnoreKeyRepeat(1);
    platform::useDetectableKeyRepeat();
    platform::setModalWindow(&kModalWindow);

    // Every primitive the toolkit draws has one colour at all its vertices,
    // so flat shading gives the same pixels as smooth; llvmpipe then sets up
    // a constant colour instead of a gradient for each one (6 % of the view's
    // instructions, 5 % of its CPU time a frame).
    if (ofGetFrameTuning())
        glShadeModel(GL_FLAT);
}

void ofRunnerStart(ofSimpleApp* app) {
    OFSAptr = app;
    OFSAptr->mousePosX = 0;
    OFSAptr->mousePosY = 0;
    bFrameRateSet = false;

    glutMouseFunc(mouse_cb);
    glutMotionFunc(motion_cb);
    glutPassiveMotionFunc(passive_motion_cb);
    glutIdleFunc(idle_cb);
    glutDisplayFunc(display);
    glutKeyboardFunc(keyboard_cb);
    glutKeyboardUpFunc(keyboard_up_cb);
    glutSpecialFunc(special_key_cb);
    glutSpecialUpFunc(special_key_up_cb);

    ofSeedRandom();
    OFSAptr->setup();
}

void ofRunApp(ofSimpleApp* app) {
    atexit(ofExitCallback);
    ofRunnerStart(app);
    glutMainLoop();
}

void ofExitCallback() {
    closeQuicktime();
    if (OFSAptr) {
        OFSAptr->exit();
        delete OFSAptr;
        OFSAptr = nullptr;
    }
}

void ofSetFrameRate(int targetRate) {
    if (targetRate == 0) {
        bFrameRateSet = false;
        return;
    }
    bFrameRateSet = true;
    millisForFrame = static_cast<int>((1.0f / targetRate) * 1000.0f);
}

float ofGetFrameRate() {
    return ofFrameRate;
}

int ofGetWidth() {
    return glutGet(GLUT_WINDOW_WIDTH);
}
int ofGetHeight() {
    return glutGet(GLUT_WINDOW_HEIGHT);
}

namespace of::runner {

namespace {
void applyPendingScreenMode() {
    if (windowMode == 2 || !newScreenMode)
        return;
    if (windowMode == 1) {
        glutFullScreen();
        platform::setSystemUiMode(platform::UiMode::AllHidden);
    } else if (windowMode == 0) {
        glutReshapeWindow(requestedWidth, requestedHeight);
        platform::setSystemUiMode(platform::UiMode::Normal);
    }
    newScreenMode = false;
}

void measureFrameRate() {
    const float t = ofGetElapsedTimef();
    const float d = t - timeThen;
    if (d > 0.05f || nFramesForFPS == 0) {
        // An empty window measures 0 frames a second, even when it has no
        // length (a first pass in the clock's first millisecond): 0 / 0 would
        // poison the average for good.
        const float measured =
            nFramesForFPS == 0 ? 0.0f : static_cast<float>(nFramesForFPS / static_cast<double>(d));
        timeThen = t;
        ofFrameRate = 0.9f * ofFrameRate + 0.1f * measured;
        nFramesForFPS = 0;
    }
}
}  // namespace

void display() {
    applyPendingScreenMode();

    width = glutGet(GLUT_WINDOW_WIDTH);
    height = glutGet(GLUT_WINDOW_HEIGHT);
    if (height <= 0)
        height = 1;
    glViewport(0, 0, width, height);

    // The first three passes always clear, so a program without the automatic
    // background starts from its background colour in both buffers.
    if (ofbClearBg() || nFrameCount <= 2) {
        const float* bg = ofBgColorPtr();
        glClearColor(bg[0], bg[1], bg[2], bg[3]);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    }

    ofSetupScreen();
    if (OFSAptr)
        OFSAptr->draw();
    glutSwapBuffers();

    measureFrameRate();
    nFramesForFPS += 1;
    nFrameCount += 1;
    setFrameNum(nFrameCount);
}

void idle_cb() {
    if (nFrameCount != 0 && bFrameRateSet) {
        const int diff = ofGetElapsedTimeMillis() - prevMillis;
        // The stamp is taken after update, so this tops up the time since the
        // last update ended to one period; update's own time comes on top.
        if (diff <= millisForFrame)
            ofSleepMicros(static_cast<unsigned>(millisForFrame - diff) * 1000u);
    }
    if (OFSAptr)
        OFSAptr->update();
    glutPostRedisplay();
    prevMillis = ofGetElapsedTimeMillis();
}

void mouse_cb(int button, int state, int x, int y) {
    if (bModalOpen)
        return;
    // Nothing reaches the app before its first frame has been drawn.
    if (nFrameCount <= 0 || !OFSAptr)
        return;
    OFSAptr->mousePosX = x;
    OFSAptr->mousePosY = y;
    if (state == GLUT_DOWN)
        OFSAptr->mousePressed(x, y, button);
    else if (state == GLUT_UP)
        OFSAptr->mouseReleased();
    buttonInUse = button;
}

void motion_cb(int x, int y) {
    if (bModalOpen)
        return;
    if (nFrameCount <= 0 || !OFSAptr)
        return;
    OFSAptr->mousePosX = x;
    OFSAptr->mousePosY = y;
    OFSAptr->mouseDragged(x, y, buttonInUse);
}

void passive_motion_cb(int x, int y) {
    if (bModalOpen)
        return;
    if (nFrameCount <= 0 || !OFSAptr)
        return;
    OFSAptr->mousePosX = x;
    OFSAptr->mousePosY = y;
    OFSAptr->mouseMoved(x, y);
}

namespace {
// Auto-repeat shows as presses of a key that is already down. A press counts
// as a repeat only within two seconds of the key's previous press: longer than
// any usual auto-repeat delay (X's default is 660 ms, then a press every
// 40 ms), short enough that a release lost to a focus change costs little.
constexpr int kRepeatWindowMillis = 2000;
constexpr int kKeyCodes = 512;   // ordinary keys and special keys (| 0x100)
bool keyDown[kKeyCodes];         // per key code: pressed and not yet released
int lastPressMillis[kKeyCodes];  // per key code: clock at its latest press

bool isRepeat(int code) {
    if (code < 0 || code >= kKeyCodes)
        return false;
    const int now = ofGetElapsedTimeMillis();
    const bool repeat = keyDown[code] && now - lastPressMillis[code] < kRepeatWindowMillis;
    keyDown[code] = true;
    lastPressMillis[code] = now;
    return repeat;
}

void released(int code) {
    if (code >= 0 && code < kKeyCodes)
        keyDown[code] = false;
}
}  // namespace

void keyboard_cb(unsigned char key, int, int) {
    if (bModalOpen)
        return;
    if (isRepeat(key))
        return;
    if (OFSAptr)
        OFSAptr->keyPressed(key);
    if (key == 27)
        exit(0);
}

void keyboard_up_cb(unsigned char key, int, int) {
    if (bModalOpen)
        return;
    released(key);
    if (OFSAptr)
        OFSAptr->keyReleased(key);
}

void special_key_cb(int key, int, int) {
    if (bModalOpen)
        return;
    const int code = ofSpecialKeyCode(key);
    if (isRepeat(code))
        return;
    if (OFSAptr)
        OFSAptr->keyPressed(code);
}

void special_key_up_cb(int key, int, int) {
    if (bModalOpen)
        return;
    const int code = ofSpecialKeyCode(key);
    released(code);
    if (OFSAptr)
        OFSAptr->keyReleased(code);
}

}  // namespace of::runner
