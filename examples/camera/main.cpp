// A camera example: the grabber's texture at full size beside a 64 x 48 grid
// of bar glyphs made from the same frame's pixels.
//
//   l        print the capture devices
//   s        the camera's settings dialog (on the desktop, else on the
//            terminal); what OK leaves is stored per camera and applied
//            again the next time it is opened
//   Escape   quit
//
// Without a camera, run it with GLYPHCAM_TESTCARD=1 to get the test card as
// a device. Shows initGrabber, grabFrame / isFrameNew / getPixels, drawing
// through the grabber's texture, listDevices and videoSettings.
#include <glyphcam/capture/ofVideoGrabber.h>
#include <glyphcam/graphics/ofGraphics.h>
#include <glyphcam/runner/ofAppRunner.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
constexpr int kCaptureWidth = 320;  // the picture as the texture shows it
constexpr int kCaptureHeight = 240;
constexpr int kGridColumns = 64;  // glyphs across and down: one per 5 x 5 pixels
constexpr int kGridRows = 48;
constexpr int kGlyphStep = 8;               // pixels from one glyph to the next
constexpr float kMargin = 10.0f;            // around and between the two pictures
constexpr float kBarWidth = 2.0f;           // one bar per colour channel
constexpr float kBarScale = 7.0f / 255.0f;  // bar height per channel step
}  // namespace

class CameraApp : public ofSimpleApp {
  public:
    void setup() override {
        ofSetFrameRate(60);
        camera_.setVerbose(true);
        camera_.initGrabber(kCaptureWidth, kCaptureHeight);
        camera_.listDevices();
    }

    void update() override {
        ofBackground(235, 235, 235);
        camera_.grabFrame();
        if (camera_.isFrameNew())
            pixels_ = camera_.getPixels();
    }

    void draw() override {
        // The texture at the capture size, 320 x 240.
        ofSetColor(255, 255, 255);
        camera_.draw(kMargin, kMargin);

        if (!pixels_)
            return;
        // The glyph grid: the pixel at the centre of each 5 x 5 block, as a
        // red, a green and a blue bar rising from a baseline.
        const float left = kMargin * 2 + kCaptureWidth;
        const int stepX = kCaptureWidth / kGridColumns;
        const int stepY = kCaptureHeight / kGridRows;
        for (int row = 0; row < kGridRows; ++row) {
            for (int col = 0; col < kGridColumns; ++col) {
                const int x = col * stepX + stepX / 2, y = row * stepY + stepY / 2;
                const unsigned char* p = pixels_ + (y * kCaptureWidth + x) * 3;
                const float baseX = left + col * kGlyphStep;
                const float baseY = kMargin + (row + 1) * kGlyphStep;
                for (int c = 0; c < 3; ++c) {
                    ofSetColor(c == 0 ? 220 : 0, c == 1 ? 160 : 0, c == 2 ? 220 : 0);
                    ofRect(baseX + c * kBarWidth, baseY, kBarWidth, -p[c] * kBarScale);
                }
            }
        }
    }

    void keyReleased(int key) override {
        if (key == 'l')
            camera_.listDevices();
        else if (key == 's')
            camera_.videoSettings();
    }

  private:
    ofVideoGrabber camera_;
    unsigned char* pixels_ = nullptr;  // the grabber's buffer, once a frame came
};

int main() {
    // The test card is the program's choice; this one lets its user ask.
    if (const char* v = std::getenv("GLYPHCAM_TESTCARD"); v && std::string(v) == "1")
        ofSetVideoTestCard(true);
    ofSetupOpenGL(853, 640, 0);
    ofRunApp(new CameraApp());
}
