// A sketch under its own name: the toolkit's diagnostics begin with the
// sketch's name and its camera settings live in its own folder
// ($XDG_CONFIG_HOME/own_name/), not in glyphcam's. Opens the test card,
// stores its settings on the third frame, says whether that worked and exits.
#include <glyphcam/toolkit.h>

#include <cstdio>
#include <cstdlib>

class Sketch : public ofSimpleApp {
  public:
    void setup() override { grabber_.initGrabber(64, 48); }
    void update() override {
        grabber_.grabFrame();
        if (ofGetFrameNum() == 3) {
            printf("stored %d\n", grabber_.saveSettings() ? 1 : 0);
            fflush(stdout);
            std::exit(0);
        }
    }

  private:
    ofVideoGrabber grabber_;
};

int main() {
    ofSetVideoTestCard(true);
    ofSetupOpenGL(320, 240, 0);
    ofRunApp(new Sketch());
}
