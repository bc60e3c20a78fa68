/*
 * Keeps the toolkit's rectangle, fill, smoothing and background settings and draws rectangles and
 * lines from them in immediate mode. ofRect and ofLine read the settings when called, so a change
 * affects later shapes only, while colours and blending go straight to the OpenGL context. Shapes
 * land on window pixels only after ofSetupScreen has set both matrices.
 */
#include "glyphcam/graphics/ofGraphics.h"

#include <GL/glu.h>
#include <GL/glut.h>

#include <cmath>

#include "glyphcam/graphics/ofGraphicsState.h"

namespace of::graphics {
int cornerMode = 0;
float drawMode = 1.0f;
bool bSmoothHinted = false;
bool bBakgroundAuto = true;
float bgColor[4] = {0.0f, 0.0f, 0.0f, 0.0f};
}  // namespace of::graphics

using namespace of::graphics;

namespace {
// Both values are exact in a float, so drawMode can be compared with ==.
constexpr float kFilled = 1.0f;
constexpr float kOutline = 2.0f;

// Clamps after scaling: 51 gives 0.2, 300 gives 1 and -20 gives 0.
float toUnit(int c) {
    const float v = c / 255.0f;
    return v < 1.0f ? std::fmax(v, 0.0f) : 1.0f;
}

// Opens the smoothing bracket for its lifetime when asked to; one push, one pop.
class SmoothingScope {
  public:
    explicit SmoothingScope(bool active) : active_(active) {
        if (active_)
            startSmoothing();
    }
    ~SmoothingScope() {
        if (active_)
            endSmoothing();
    }
    SmoothingScope(const SmoothingScope&) = delete;
    SmoothingScope& operator=(const SmoothingScope&) = delete;

  private:
    // Remembers whether the constructor pushed, so the destructor pops only then.
    bool active_;
};
}  // namespace

void ofSetRectMode(int mode) {
    if (mode == 0 || mode == 1)
        cornerMode = mode;
}
int ofGetRectMode() {
    return cornerMode;
}

void ofFill() {
    drawMode = kFilled;
}
void ofNoFill() {
    drawMode = kOutline;
}

void ofSetBackgroundAuto(bool bAuto) {
    bBakgroundAuto = bAuto;
}
bool ofbClearBg() {
    return bBakgroundAuto;
}
float* ofBgColorPtr() {
    return bgColor;
}

void ofBackground(int r, int g, int b) {
    bgColor[3] = 1.0f;
    bgColor[0] = r / 255.0f;
    bgColor[1] = g / 255.0f;
    bgColor[2] = b / 255.0f;
    // The runner's display clears to bgColor before each draw in this mode, so storing it is
    // enough.
    if (bBakgroundAuto)
        return;
    glClearColor(bgColor[0], bgColor[1], bgColor[2], 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
}

void ofSetColor(int r, int g, int b) {
    // The three-component call means alpha 1. It is sent as the four-component
    // call because Mesa's software renderer keeps an earlier alpha below 1
    // across repeated glColor3f calls in immediate mode.
    glColor4f(toUnit(r), toUnit(g), toUnit(b), 1.0f);
}

void ofSetColor(int r, int g, int b, int a) {
    glColor4f(toUnit(r), toUnit(g), toUnit(b), toUnit(a));
}

// The masks also discard the sign bits a negative value shifts in. 0xFF8000 becomes 255, 128, 0.
void ofSetColor(int hexColor) {
    ofSetColor((hexColor >> 16) & 0xff, (hexColor >> 8) & 0xff, hexColor & 0xff);
}

void ofEnableAlphaBlending() {
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
}
void ofDisableAlphaBlending() {
    glDisable(GL_BLEND);
}

void ofEnableSmoothing() {
    bSmoothHinted = true;
}
void ofDisableSmoothing() {
    bSmoothHinted = false;
}

void startSmoothing() {
    // The blend function belongs to the colour-buffer group and the enable switches to the other,
    // so both are saved.
    glPushAttrib(GL_COLOR_BUFFER_BIT | GL_ENABLE_BIT);
    glHint(GL_LINE_SMOOTH_HINT, GL_NICEST);
    glEnable(GL_LINE_SMOOTH);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
}
void endSmoothing() {
    glPopAttrib();
}

void ofSetupScreen() {
    // A window of height (or width) 0 would divide by zero below; the display
    // pass uses 1 for its viewport in that case, and so does the projection.
    int w = glutGet(GLUT_WINDOW_WIDTH);
    int h = glutGet(GLUT_WINDOW_HEIGHT);
    if (w <= 0)
        w = 1;
    if (h <= 0)
        h = 1;

    // This is the tangent of 30 degrees, half the 60-degree view angle below. For h = 600, dist is
    // 300 / 0.577, about 520, where the plane z = 0 fills the window at one unit per pixel.
    const float t = std::tan(0.5235988f);
    const float halfW = 0.5f * w;
    const float halfH = 0.5f * h;
    const float dist = halfH / t;

    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    gluPerspective(60.0, static_cast<float>(w) / static_cast<float>(h), dist / 10.0f, dist * 10.0f);
    // The camera goes into the projection matrix, leaving only the flip below in the modelview.
    gluLookAt(halfW, halfH, dist, halfW, halfH, 0.0, 0.0, 1.0, 0.0);

    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    // Vertices meet the translation first, then the flip, so y becomes h - y: 0 lands at the top
    // edge.
    glScalef(1.0f, -1.0f, 1.0f);
    glTranslatef(0.0f, static_cast<float>(-h), 0.0f);
}

ofRectEdges ofGetRectEdges(float x, float y, float w, float h, int mode) {
    if (mode == 1)
        return {x + w * -0.5f, x + w * 0.5f, y + h * -0.5f, y + h * 0.5f};
    return {x, x + w, y, y + h};
}

void ofRect(float x, float y, float w, float h) {
    // Filled rectangles are never smoothed.
    SmoothingScope smooth(bSmoothHinted && drawMode == kOutline);
    const ofRectEdges e = ofGetRectEdges(x, y, w, h, cornerMode);
    // The corners run round the perimeter, an order that suits both a quad and a closed loop.
    glBegin(drawMode == kFilled ? GL_QUADS : GL_LINE_LOOP);
    glVertex2f(e.left, e.top);
    glVertex2f(e.right, e.top);
    glVertex2f(e.right, e.bottom);
    glVertex2f(e.left, e.bottom);
    glEnd();
}

void ofLine(float x1, float y1, float x2, float y2) {
    SmoothingScope smooth(bSmoothHinted);
    glBegin(GL_LINES);
    glVertex2f(x1, y1);
    glVertex2f(x2, y2);
    glEnd();
}
