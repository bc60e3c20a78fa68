#pragma once
// Drawing state, screen setup and the two primitives.
//
// A small global drawing state (rectangle mode, fill mode, smoothing request,
// automatic background and background colour) and free functions that set it
// and draw with it in immediate mode. Drawing coordinates are window pixels
// with the origin at the top left and y growing downwards; the runner calls
// ofSetupScreen before every frame to make them so.
//
// The current colour, blending and the clear colour live only in the OpenGL
// context: nothing here keeps a copy of them. The state variables themselves
// are the toolkit's own (ofGraphicsState.h); these functions set and read them.

// Rectangle mode: 0 corner, 1 centre; other values are ignored.
void ofSetRectMode(int mode);
int ofGetRectMode();

void ofFill();    // filled rectangles
void ofNoFill();  // outlined rectangles

void ofSetBackgroundAuto(bool bAuto);
bool ofbClearBg();
float* ofBgColorPtr();

// Records the background colour (0-255, not clamped); clears at once only
// when the automatic background is off.
void ofBackground(int r, int g, int b);

// Current drawing colour from 0-255 components, clamped to [0, 1].
void ofSetColor(int r, int g, int b);
void ofSetColor(int r, int g, int b, int a);
void ofSetColor(int hexColor);  // 0xRRGGBB, opaque; higher bits ignored

void ofEnableAlphaBlending();
void ofDisableAlphaBlending();

// Smoothing request read by lines and outlines. No GL call.
void ofEnableSmoothing();
void ofDisableSmoothing();

// The smoothing bracket: saves colour-buffer and enable state, turns on line
// smoothing and blending; endSmoothing restores exactly what was saved.
void startSmoothing();
void endSmoothing();

// Projection and modelview for drawing coordinates over the whole window.
void ofSetupScreen();

// Axis-aligned rectangle, filled or outlined, placed by the rectangle mode.
// Sizes are not normalised: a negative height in corner mode extends upwards.
void ofRect(float x, float y, float w, float h);

// A single line segment.
void ofLine(float x1, float y1, float x2, float y2);

// The edges ofRect sends, for a given rectangle mode; no GL involved.
struct ofRectEdges {
    float left, right, top, bottom;
};
ofRectEdges ofGetRectEdges(float x, float y, float w, float h, int mode);
