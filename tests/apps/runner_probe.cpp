// A toolkit program for process-level tests: prints every hook it gets, one
// line each, flushed at once, and "ready" after its third frame.
#include <cstdio>

#include "glyphcam/graphics/ofGraphics.h"
#include "glyphcam/runner/ofAppRunner.h"

class ProbeApp : public ofSimpleApp {
  public:
    ~ProbeApp() override { say("destroyed"); }
    void setup() override {
        ofSetFrameRate(60);
        say("setup");
    }
    void update() override { ofBackground(255, 255, 255); }
    void draw() override {
        if (++frames_ == 3)
            say("ready");
    }
    void exit() override { say("exit"); }
    void keyPressed(int key) override { say("keyPressed %d", key); }
    void keyReleased(int key) override { say("keyReleased %d", key); }

  private:
    template <typename... A>
    static void say(const char* fmt, A... a) {
        printf(fmt, a...);
        printf("\n");
        fflush(stdout);
    }
    int frames_ = 0;
};

int main() {
    ofSetupOpenGL(853, 640, 0);
    ofRunApp(new ProbeApp());
}
