// Drawing state and primitives against a real OpenGL context.
#include <GL/glu.h>
#include <GL/glut.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "glyphcam/graphics/ofGraphics.h"
#include "support/feedback.h"

using testsupport::captureFeedback;
using testsupport::FbPrimitive;

namespace {

struct Rgba {
    float r, g, b, a;
};

Rgba currentColor() {
    Rgba c;
    glGetFloatv(GL_CURRENT_COLOR, &c.r);
    return c;
}

// Feedback goes through the perspective matrix, so positions carry float
// noise around 1e-4; snap them to a thousandth of a pixel.
float snap(float v) {
    return std::round(v * 1000.0f) / 1000.0f;
}

// Distinct vertices of all polygons, in drawing coordinates (y down).
std::set<std::pair<float, float>> polygonVertices(const std::vector<FbPrimitive>& prims) {
    const float h = static_cast<float>(testsupport::windowHeight());
    std::set<std::pair<float, float>> out;
    for (const auto& p : prims)
        if (p.kind == FbPrimitive::Polygon)
            for (const auto& v : p.v) out.insert({snap(v.x), snap(h - v.y)});
    return out;
}

class Graphics : public ::testing::Test {
  protected:
    void SetUp() override {
        ofSetupScreen();
        ofSetRectMode(0);
        ofFill();
        ofDisableSmoothing();
        ofDisableAlphaBlending();
    }
};

TEST_F(Graphics, SetColorConvertsAndClamps) {
    struct Case {
        int r, g, b, a;  // a < 0: the three-component form
        Rgba want;
    } cases[] = {
        {300, -20, 128, -1, {1.0f, 0.0f, 128 / 255.0f, 1.0f}},
        {10, 20, 30, 0, {10 / 255.0f, 20 / 255.0f, 30 / 255.0f, 0.0f}},
        {10, 20, 30, 255, {10 / 255.0f, 20 / 255.0f, 30 / 255.0f, 1.0f}},
    };
    for (const Case& c : cases) {
        if (c.a < 0)
            ofSetColor(c.r, c.g, c.b);
        else
            ofSetColor(c.r, c.g, c.b, c.a);
        const Rgba got = currentColor();
        EXPECT_FLOAT_EQ(got.r, c.want.r);
        EXPECT_FLOAT_EQ(got.g, c.want.g);
        EXPECT_FLOAT_EQ(got.b, c.want.b);
        EXPECT_FLOAT_EQ(got.a, c.want.a);
    }
}

TEST_F(Graphics, PackedColourUsesTheLow24BitsOnly) {
    for (int hex : {0x123456, 0x7f123456, static_cast<int>(0xff123456u)}) {
        ofSetColor(0, 0, 0, 10);
        ofSetColor(hex);
        const Rgba got = currentColor();
        EXPECT_FLOAT_EQ(got.r, 0x12 / 255.0f);
        EXPECT_FLOAT_EQ(got.g, 0x34 / 255.0f);
        EXPECT_FLOAT_EQ(got.b, 0x56 / 255.0f);
        EXPECT_FLOAT_EQ(got.a, 1.0f);
    }
}

TEST_F(Graphics, OpaqueColourAfterTranslucentOneDrawsOpaque) {
    // The view's pattern: half-transparent white outlines, then black, many
    // times over white. Black must land black every time.
    glClearColor(1, 1, 1, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ofEnableAlphaBlending();
    for (int i = 0; i < 6; ++i) {
        ofSetColor(255, 255, 255, 127);
        ofRect(100 + i * 10, 100, 3, 3);
        ofSetColor(0, 0, 0);
        ofRect(100 + i * 10, 200, 5, 5);
    }
    ofDisableAlphaBlending();
    const int h = testsupport::windowHeight();
    for (int i = 0; i < 6; ++i) {
        unsigned char px[4];
        glReadPixels(100 + i * 10 + 2, h - 203, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
        EXPECT_EQ(px[0], 0) << "rectangle " << i;
    }
}

TEST_F(Graphics, BackgroundClearsAtOnceOnlyWithoutAutomaticBackground) {
    auto pixel = [] {
        unsigned char px[4];
        glReadPixels(5, 5, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
        return std::vector<int>{px[0], px[1], px[2]};
    };
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ofBackground(255, 0, 0);  // automatic: only recorded
    EXPECT_EQ(pixel(), (std::vector<int>{0, 0, 0}));

    ofSetBackgroundAuto(false);
    ofBackground(0, 255, 0);
    EXPECT_EQ(pixel(), (std::vector<int>{0, 255, 0}));
    ofSetBackgroundAuto(true);
}

TEST_F(Graphics, ScreenSetupMapsDrawingCoordinatesToWindowPixels) {
    GLdouble model[16], proj[16];
    GLint view[4];
    const int w = glutGet(GLUT_WINDOW_WIDTH), h = glutGet(GLUT_WINDOW_HEIGHT);
    glViewport(0, 0, w, h);
    glGetDoublev(GL_MODELVIEW_MATRIX, model);
    glGetDoublev(GL_PROJECTION_MATRIX, proj);
    glGetIntegerv(GL_VIEWPORT, view);
    struct Case {
        double x, y, wantX, wantY;  // wanted window coordinates, y up
    } cases[] = {
        {0, 0, 0, double(h)}, {double(w), double(h), double(w), 0}, {100, 40, 100, h - 40.0}};
    for (const Case& c : cases) {
        double wx, wy, wz;
        gluProject(c.x, c.y, 0, model, proj, view, &wx, &wy, &wz);
        EXPECT_NEAR(wx, c.wantX, 1e-3);
        EXPECT_NEAR(wy, c.wantY, 1e-3);
    }
    GLint mode;
    glGetIntegerv(GL_MATRIX_MODE, &mode);
    EXPECT_EQ(mode, GL_MODELVIEW);
}

TEST_F(Graphics, FilledRectanglesSendTheirFourCorners) {
    using V = std::set<std::pair<float, float>>;
    auto prims = captureFeedback([] { ofRect(10, 20, 3, -12); });
    EXPECT_EQ(polygonVertices(prims), (V{{10, 20}, {13, 20}, {13, 8}, {10, 8}}));

    ofSetRectMode(1);
    prims = captureFeedback([] { ofRect(10, 20, 4, 6); });
    EXPECT_EQ(polygonVertices(prims), (V{{8, 17}, {12, 17}, {12, 23}, {8, 23}}));
}

TEST_F(Graphics, OutlineIsAClosedLoopInCornerOrder) {
    ofNoFill();
    const auto prims = captureFeedback([] { ofRect(0, 0, 5, 5); });
    const float h = static_cast<float>(testsupport::windowHeight());
    std::vector<std::pair<float, float>> from;
    for (const auto& p : prims) {
        ASSERT_NE(p.kind, FbPrimitive::Polygon);
        from.push_back({snap(p.v[0].x), snap(h - p.v[0].y)});
    }
    EXPECT_EQ(from, (std::vector<std::pair<float, float>>{{0, 0}, {5, 0}, {5, 5}, {0, 5}}));
    EXPECT_EQ(snap(prims.back().v[1].x), 0.0f);
    EXPECT_EQ(snap(h - prims.back().v[1].y), 0.0f);
}

TEST_F(Graphics, LineSendsOneSegment) {
    const auto prims = captureFeedback([] { ofLine(14, 19.5f, 25, 19.5f); });
    ASSERT_EQ(prims.size(), 1u);
    const float h = static_cast<float>(testsupport::windowHeight());
    EXPECT_EQ(snap(prims[0].v[0].x), 14.0f);
    EXPECT_EQ(snap(prims[0].v[1].x), 25.0f);
    EXPECT_EQ(snap(h - prims[0].v[0].y), 19.5f);
    EXPECT_EQ(snap(h - prims[0].v[1].y), 19.5f);
}

TEST_F(Graphics, SmoothingBracketWrapsOnlyLinesAndOutlines) {
    auto depth = [] {
        GLint d;
        glGetIntegerv(GL_ATTRIB_STACK_DEPTH, &d);
        return d;
    };
    auto hint = [] {
        GLint v;
        glGetIntegerv(GL_LINE_SMOOTH_HINT, &v);
        return v;
    };
    ofEnableSmoothing();
    const GLint before = depth();

    // A filled rectangle opens no bracket: the hint stays untouched.
    glHint(GL_LINE_SMOOTH_HINT, GL_DONT_CARE);
    ofRect(1, 1, 3, 3);
    EXPECT_EQ(hint(), GL_DONT_CARE);

    for (auto draw : {+[] { ofLine(1, 1, 9, 9); },
                      +[] {
                          ofNoFill();
                          ofRect(1, 1, 3, 3);
                          ofFill();
                      }}) {
        glHint(GL_LINE_SMOOTH_HINT, GL_DONT_CARE);
        glDisable(GL_BLEND);
        glDisable(GL_LINE_SMOOTH);
        draw();
        EXPECT_EQ(hint(), GL_NICEST);  // the hint is not part of what is restored
        EXPECT_FALSE(glIsEnabled(GL_BLEND));
        EXPECT_FALSE(glIsEnabled(GL_LINE_SMOOTH));
        EXPECT_EQ(depth(), before);
    }

    // Without the request nothing is pushed and blending is left alone.
    ofDisableSmoothing();
    ofEnableAlphaBlending();
    glHint(GL_LINE_SMOOTH_HINT, GL_DONT_CARE);
    ofLine(1, 1, 9, 9);
    EXPECT_EQ(hint(), GL_DONT_CARE);
    EXPECT_TRUE(glIsEnabled(GL_BLEND));
}

TEST_F(Graphics, AlphaBlendingSwitchesBlendOnAndOff) {
    ofEnableAlphaBlending();
    GLint src, dst;
    glGetIntegerv(GL_BLEND_SRC, &src);
    glGetIntegerv(GL_BLEND_DST, &dst);
    EXPECT_TRUE(glIsEnabled(GL_BLEND));
    EXPECT_EQ(src, GL_SRC_ALPHA);
    EXPECT_EQ(dst, GL_ONE_MINUS_SRC_ALPHA);
    ofDisableAlphaBlending();
    EXPECT_FALSE(glIsEnabled(GL_BLEND));
}

}  // namespace
