#include "testApp.h"

#include "glyphcam/graphics/ofGraphics.h"
#include "glyphcam/runner/ofAppRunner.h"

namespace {
constexpr int kPitch = 13;           // grid pitch in both directions
constexpr float kBarStep = -0.047f;  // bar height per channel step; negative rises
constexpr int kKeyInvert = 'i';
}  // namespace

void testApp::setup() {
    ofSetFrameRate(60);
    ofEnableAlphaBlending();
    captureWidth = 64;
    captureHeight = 48;
    camera.setVerbose(false);
    camera.initGrabber(captureWidth, captureHeight);
    hasFrame = false;
    ofSetVerticalSync(false);
    inverted = false;
}

void testApp::update() {
    ofBackground(255, 255, 255);
    camera.grabFrame();
    if (camera.isFrameNew()) {
        framePixels = camera.getPixels();
        hasFrame = true;
    }
}

void testApp::draw() {
    if (!hasFrame)
        return;
    for (int i = 0; i < captureWidth * captureHeight * 3; i += 3) {
        const int p = i / 3;
        const int row = p / captureWidth;
        const int column = p % captureWidth;
        const float x0 = static_cast<float>(column * kPitch);
        const float y = static_cast<float>(row * kPitch + 19.5);

        int values[3] = {framePixels[i], framePixels[i + 1], framePixels[i + 2]};
        if (inverted)
            for (int& v : values) v = 255 - v;
        const float h0 = values[0] * kBarStep;
        const float h1 = values[1] * kBarStep;
        const float h2 = values[2] * kBarStep;

        ofFill();
        ofSetColor(0, 0, 0);
        ofRect(x0 + 15, y, 3, h0);
        ofRect(x0 + 18, y, 3, h1);
        ofRect(x0 + 21, y, 3, h2);

        ofNoFill();
        ofSetColor(255, 255, 255, 127);
        ofRect(x0 + 15, y, 3, h0);
        ofRect(x0 + 18, y, 3, h1);
        ofRect(x0 + 21, y, 3, h2);

        // The stroke runs under the bars of the cell to the left.
        if (column > 0) {
            ofSetColor(0, 0, 0);
            ofLine(x0 + 1, y, x0 + 12, y);
        }
    }
}

void testApp::keyReleased(int key) {
    if (key == kKeyInvert)
        inverted = !inverted;
}

void testApp::keyPressed(int) {}
void testApp::mouseMoved(int, int) {}
void testApp::mouseDragged(int, int, int) {}
void testApp::mousePressed(int, int, int) {}
void testApp::mouseReleased() {}
