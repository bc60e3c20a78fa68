#pragma once
// The bar-glyph camera view.
//
// Captures a 64 x 48 colour picture and draws every pixel as a glyph of three
// thin black bars, red, green and blue from left to right, rising from a
// baseline by 0.047 pixels per channel step (at most 11.985), on a 13-pixel
// grid over white. Releasing "i" switches between bars that grow with
// brightness and bars that grow with darkness.
#include "glyphcam/capture/ofVideoGrabber.h"
#include "glyphcam/runner/ofSimpleApp.h"

class testApp : public ofSimpleApp {
  public:
    void setup() override;
    void update() override;
    void draw() override;

    void keyPressed(int key) override;
    void keyReleased(int key) override;
    void mouseMoved(int x, int y) override;
    void mouseDragged(int x, int y, int button) override;
    void mousePressed(int x, int y, int button) override;
    void mouseReleased() override;

    ofVideoGrabber camera;                 // delivers the frames
    int captureWidth = 0;                  // capture width; also the number of glyph columns
    int captureHeight = 0;                 // capture height; also the number of glyph rows
    unsigned char* framePixels = nullptr;  // the grabber's pixel buffer, not owned
    bool hasFrame = false;                 // framePixels is valid
    bool inverted = false;                 // bars grow with darkness (255 - value)
};
