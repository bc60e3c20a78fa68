// The view's drawing, read back through GL feedback from a pixel buffer we
// fill, and its exit path.
#include <GL/gl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "glyphcam/graphics/ofGraphics.h"
#include "glyphcam/runner/ofRunnerState.h"
#include "platform/services/media.h"
#include "support/feedback.h"
#include "testApp.h"
#include "testing/scripted_component.h"
#include "testing/seams.h"

using testsupport::captureFeedback;
using namespace of::runner;
using testsupport::FbPrimitive;

namespace {

struct Box {
    float left, right, top, bottom;  // drawing coordinates
};

// Filled quads (two triangles each in feedback) as boxes, in drawing order.
std::vector<Box> filledBoxes(const std::vector<FbPrimitive>& prims) {
    const float h = static_cast<float>(testsupport::windowHeight());
    std::vector<Box> out;
    for (size_t i = 0; i < prims.size(); ++i) {
        if (prims[i].kind != FbPrimitive::Polygon)
            continue;
        Box b{1e9f, -1e9f, 1e9f, -1e9f};
        for (size_t k = i; k < i + 2 && k < prims.size(); ++k)
            for (const auto& v : prims[k].v) {
                b.left = std::fmin(b.left, v.x), b.right = std::fmax(b.right, v.x);
                b.top = std::fmin(b.top, h - v.y), b.bottom = std::fmax(b.bottom, h - v.y);
            }
        out.push_back(b);
        ++i;
    }
    return out;
}

class View : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::capture::resetCaptureScript();
        platform::capture::setComponentFactoryForTesting(platform::capture::openScriptedComponent);
        app.captureWidth = 64;
        app.captureHeight = 48;
        app.framePixels = pixels.data();
        app.hasFrame = true;
        ofSetupScreen();
    }
    void TearDown() override { platform::capture::setComponentFactoryForTesting(nullptr); }

    void setPixel(int column, int row, int r, int g, int b) {
        unsigned char* p = &pixels[(row * 64 + column) * 3];
        p[0] = r, p[1] = g, p[2] = b;
    }
    // The filled bars of one cell: three boxes.
    std::vector<Box> barsOf(int column, int row) {
        const auto boxes = filledBoxes(captureFeedback([&] { app.draw(); }));
        const size_t cell = row * 64 + column;
        return {boxes.begin() + cell * 3, boxes.begin() + cell * 3 + 3};
    }

    testApp app;
    std::vector<unsigned char> pixels = std::vector<unsigned char>(64 * 48 * 3, 0);
};

TEST_F(View, BarHeightsFollowTheChannels) {
    struct Case {
        int r, g, b;
        bool inverted;
        float heights[3];
    } cases[] = {
        {255, 255, 255, false, {11.985f, 11.985f, 11.985f}},
        {255, 255, 255, true, {0, 0, 0}},
        {0, 0, 0, false, {0, 0, 0}},
        {0, 0, 0, true, {11.985f, 11.985f, 11.985f}},
        {0, 128, 255, false, {0, 6.016f, 11.985f}},
    };
    for (const Case& c : cases) {
        setPixel(0, 0, c.r, c.g, c.b);
        app.inverted = c.inverted;
        const auto bars = barsOf(0, 0);
        const float lefts[3] = {15, 18, 21};
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(bars[k].left, lefts[k], 1e-3);
            EXPECT_NEAR(bars[k].right, lefts[k] + 3, 1e-3);
            EXPECT_NEAR(bars[k].bottom, 19.5f, 1e-3);  // rising from the baseline
            EXPECT_NEAR(bars[k].bottom - bars[k].top, c.heights[k], 2e-3)
                << c.r << " " << c.g << " " << c.b;
        }
    }
}

TEST_F(View, CornerGlyphsAndStrokes) {
    setPixel(63, 47, 0, 0, 255);
    const auto bars = barsOf(63, 47);
    EXPECT_NEAR(bars[2].left, 840, 1e-3);
    EXPECT_NEAR(bars[2].right, 843, 1e-3);
    EXPECT_NEAR(bars[2].bottom, 630.5f, 1e-3);

    // Per cell: 3 quads, 3 outlines of 4 segments, and a stroke except in column 0.
    const auto prims = captureFeedback([&] { app.draw(); });
    const float h = static_cast<float>(testsupport::windowHeight());
    std::vector<std::pair<float, float>> strokesRow0;
    int lines = 0;
    for (const auto& p : prims) {
        if (p.kind == FbPrimitive::Polygon)
            continue;
        ++lines;
        const bool horizontal = std::fabs(p.v[0].y - p.v[1].y) < 1e-3;
        const bool long11 = std::fabs(std::fabs(p.v[1].x - p.v[0].x) - 11) < 1e-3;
        if (horizontal && long11 && std::fabs(h - p.v[0].y - 19.5f) < 1e-3)
            strokesRow0.push_back({std::round(p.v[0].x), std::round(p.v[1].x)});
    }
    EXPECT_EQ(lines, 3072 * 3 * 4 + 48 * 63);
    ASSERT_EQ(strokesRow0.size(), 63u);
    EXPECT_EQ(strokesRow0.front(), (std::pair<float, float>{14, 25}));
    EXPECT_EQ(strokesRow0.back(), (std::pair<float, float>{820, 831}));
}

// The window is made with frame tuning on, so the view draws with flat
// shading; it must give exactly the pixels smooth shading gives.
TEST_F(View, FlatShadingDrawsThePixelsSmoothShadingDraws) {
    GLint model = 0;
    glGetIntegerv(GL_SHADE_MODEL, &model);
    EXPECT_EQ(model, GL_FLAT);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<unsigned char>(i * 37 + i / 192);
    const int w = 853, h = 640;
    auto drawAndRead = [&](GLenum shading) {
        glShadeModel(shading);
        glClearColor(1, 1, 1, 1);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        ofEnableAlphaBlending();
        app.draw();
        app.inverted = !app.inverted;
        app.draw();  // outlines over outlines: blending of half-transparent white
        app.inverted = !app.inverted;
        std::vector<unsigned char> out(w * h * 4);
        glReadBuffer(GL_BACK);
        glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
        return out;
    };
    const auto smooth = drawAndRead(GL_SMOOTH);
    const auto flat = drawAndRead(GL_FLAT);
    ofDisableAlphaBlending();
    size_t differing = 0, inked = 0;
    for (size_t i = 0; i < smooth.size(); ++i) {
        differing += smooth[i] != flat[i];
        inked += smooth[i] != 255;
    }
    EXPECT_EQ(differing, 0u);
    EXPECT_GT(inked, 100000u);  // the picture is really there
}

TEST_F(View, NothingIsDrawnBeforeTheFirstFrameAndOnlyLowercaseIToggles) {
    app.hasFrame = false;
    EXPECT_TRUE(captureFeedback([&] { app.draw(); }).empty());
    app.inverted = false;
    app.keyPressed('i');
    EXPECT_FALSE(app.inverted);
    app.keyReleased('I');
    EXPECT_FALSE(app.inverted);
    app.keyReleased('i');
    EXPECT_TRUE(app.inverted);
    app.keyReleased('i');
    EXPECT_FALSE(app.inverted);
}

TEST(ViewExit, MediaLayerStopsBeforeTheCameraCloses) {
    platform::capture::resetCaptureScript();
    platform::capture::setComponentFactoryForTesting(platform::capture::openScriptedComponent);
    auto& script = platform::capture::captureScript();
    script.devices = {{"Cam", 0}};
    auto* app = new testApp;
    testing::internal::CaptureStdout();
    ofRunnerStart(app);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "No camera settings to load \n");
    ASSERT_TRUE(app->camera.bGrabberReady);
    const int stopsBefore = platform::media::exitCount();
    ofExitCallback();  // stops the media layer, calls exit, deletes the app
    EXPECT_EQ(script.componentsClosed, 1);
    EXPECT_EQ(script.mediaStopsWhenClosed, stopsBefore + 1);
    platform::capture::setComponentFactoryForTesting(nullptr);
}

}  // namespace
