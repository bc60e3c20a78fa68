// glyphcam: a live camera picture as a moving chart of bar glyphs.
#include "testApp.h"
#include "toolkit/runner/ofAppRunner.h"

int main() {
    ofSetupOpenGL(853, 640, 0);
    ofRunApp(new testApp());
}
