// A drawing-only example: rectangles and lines that follow the mouse.
// Any key but Escape toggles outlines; Escape quits.
//
// Shows the runner's hooks, the frame rate, the background, colours with
// alpha, filled and outlined rectangles in both rectangle modes, and lines.
#include <glyphcam/graphics/ofGraphics.h>
#include <glyphcam/runner/ofAppRunner.h>

class FollowApp : public ofSimpleApp {
  public:
    void setup() override {
        ofSetFrameRate(60);
        ofEnableAlphaBlending();
        ofSetVerticalSync(false);
    }

    void update() override { ofBackground(255, 255, 255); }

    void draw() override {
        const float x = static_cast<float>(mousePosX);
        const float y = static_cast<float>(mousePosY);
        if (outlines_)
            ofNoFill();
        else
            ofFill();
        ofSetColor(230, 60, 40, 200);
        ofRect(x - 60, y - 40, 50, 30);
        ofSetColor(40, 160, 80, 200);
        ofRect(x + 10, y - 40, 50, 30);
        // Centre mode: (x, y) is the middle of the square.
        ofSetColor(40, 80, 220, 200);
        ofSetRectMode(1);
        ofRect(x, y + 30, 40, 40);
        ofSetRectMode(0);
        ofSetColor(0, 0, 0);
        ofLine(0, y, static_cast<float>(ofGetWidth()), y);
        ofLine(x, 0, x, static_cast<float>(ofGetHeight()));
    }

    void keyPressed(int) override { outlines_ = !outlines_; }

  private:
    bool outlines_ = false;
};

int main() {
    ofSetupOpenGL(853, 640, 0);
    ofRunApp(new FollowApp());
}
