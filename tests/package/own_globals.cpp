// A sketch with globals and a function named like the runner's and the
// drawing layer's own state: it must link, and the toolkit must leave them
// alone. Draws three frames, then prints its globals and exits.
#include <glyphcam/toolkit.h>

#include <cstdio>
#include <cstdlib>

int width = 7;
int height = 11;
float frameRate = 13.0f;
int nFrameCount = 17;
int cornerMode = 19;
float bgColor[4] = {1, 2, 3, 4};
bool display = true;

class Sketch : public ofSimpleApp {
    void update() override {
        ofBackground(255, 255, 255);
        if (ofGetFrameNum() == 3) {
            printf("%d %d %g %d %d %g %d window %dx%d\n", width, height, frameRate, nFrameCount,
                   cornerMode, bgColor[3], display, ofGetWidth(), ofGetHeight());
            std::exit(0);
        }
    }
    void draw() override {
        ofSetColor(0, 0, 0);
        ofRect(10, 10, 20, 20);
    }
};

int main() {
    ofSetupOpenGL(320, 240, 0);
    ofRunApp(new Sketch());
}
