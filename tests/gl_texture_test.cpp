// The texture on whichever path this context offers. CTest runs this binary
// twice: once as Mesa comes (rectangle textures) and once with the extension
// hidden (power-of-two textures), so both paths run for real.
#include <GL/gl.h>
#include <GL/glext.h>
#include <GL/glut.h>
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "glyphcam/graphics/ofGraphics.h"
#include "glyphcam/graphics/ofTexture.h"
#include "platform/desktop/gl_extensions.h"
#include "support/feedback.h"

using testsupport::captureFeedback;
using testsupport::FbPrimitive;

namespace {

bool rectangleExpected() {
    const char* o = getenv("MESA_EXTENSION_OVERRIDE");
    return !(o && strstr(o, "-GL_ARB_texture_rectangle"));
}

struct TexSize {
    int w, h;
};
TexSize storage(const ofTexture& t) {
    TexSize s;
    glBindTexture(t.target, t.textureId);
    glGetTexLevelParameteriv(t.target, 0, GL_TEXTURE_WIDTH, &s.w);
    glGetTexLevelParameteriv(t.target, 0, GL_TEXTURE_HEIGHT, &s.h);
    return s;
}

// Vertices of the drawn quad in drawing coordinates, with texture coordinates.
std::vector<testsupport::FbVertex> quadOf(const std::function<void()>& draw) {
    const float h = static_cast<float>(testsupport::windowHeight());
    std::vector<testsupport::FbVertex> out;
    for (const auto& p : captureFeedback(draw, true))
        for (auto v : p.v) {
            v.x = std::round(v.x * 1000) / 1000;
            v.y = std::round((h - v.y) * 1000) / 1000;
            out.push_back(v);
        }
    return out;
}

// The texture coordinate found at a drawing position, or NaN.
bool hasVertex(const std::vector<testsupport::FbVertex>& q, float x, float y, float s, float t) {
    for (const auto& v : q)
        if (v.x == x && v.y == y && std::fabs(v.s - s) < 1e-5f && std::fabs(v.t - t) < 1e-5f)
            return true;
    return false;
}

std::vector<int> pixelAt(int x, int y) {
    unsigned char px[4];
    glReadPixels(x, testsupport::windowHeight() - 1 - y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
    return {px[0], px[1], px[2]};
}

class Texture : public ::testing::Test {
  protected:
    void SetUp() override {
        ofSetupScreen();
        ofSetRectMode(0);
        ofDisableAlphaBlending();
        ofSetColor(255, 255, 255);
    }
};

TEST_F(Texture, PathFollowsTheContextsExtensions) {
    EXPECT_EQ(platform::hasTextureRectangle(), rectangleExpected());
    ofTexture t;
    EXPECT_EQ(t.target,
              rectangleExpected() ? GLenum(GL_TEXTURE_RECTANGLE_ARB) : GLenum(GL_TEXTURE_2D));
}

TEST_F(Texture, AllocateAndLoadSetStorageAndExtents) {
    ofTexture t;
    t.allocate(64, 48, GL_RGB);
    std::vector<unsigned char> px(64 * 48 * 3, 0);
    if (rectangleExpected()) {
        EXPECT_EQ(storage(t).w, 64);
        EXPECT_EQ(storage(t).h, 48);
        EXPECT_EQ(t.maxS, 64.0f);
        EXPECT_EQ(t.maxT, 48.0f);
        t.loadData(px.data(), 64, 48, GL_RGB);
        EXPECT_EQ(t.maxS, 64.0f);
        EXPECT_EQ(t.maxT, 48.0f);
    } else {
        EXPECT_EQ(storage(t).w, 64);
        EXPECT_EQ(storage(t).h, 64);
        EXPECT_EQ(t.maxS, 1.0f);
        EXPECT_EQ(t.maxT, 1.0f);
        t.loadData(px.data(), 64, 48, GL_RGB);
        EXPECT_EQ(t.maxS, 1.0f);
        EXPECT_EQ(t.maxT, 0.75f);
    }
    EXPECT_EQ(t.dataWidth, 64);
    EXPECT_EQ(t.dataHeight, 48);
    EXPECT_FALSE(glIsEnabled(t.target));
}

TEST_F(Texture, LoadLargerThanStorageIsRefused) {
    ofTexture t;
    t.allocate(64, 48, GL_RGB);
    std::vector<unsigned char> px(65 * 65 * 3, 0);
    const int tallest = t.storageHeight;  // 48, or 64 on the power-of-two path
    for (TexSize s : {TexSize{t.storageWidth + 1, 48}, TexSize{64, tallest + 1}}) {
        testing::internal::CaptureStdout();
        t.loadData(px.data(), s.w, s.h, GL_RGB);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "image data too big for allocated texture. not uploading... \n");
        EXPECT_EQ(t.dataWidth, 64);
        EXPECT_EQ(t.dataHeight, 48);
    }
    testing::internal::CaptureStdout();
    t.loadData(px.data(), t.storageWidth, t.storageHeight, GL_RGB);  // exactly the storage
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(t.dataHeight, tallest);
}

TEST_F(Texture, LoadBeforeAllocateIsRefused) {
    ofTexture t;
    unsigned char px[3] = {1, 2, 3};
    testing::internal::CaptureStdout();
    t.loadData(px, 1, 1, GL_RGB);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "image data too big for allocated texture. not uploading... \n");
}

TEST_F(Texture, DrawSendsTruncatedQuadWithPathCoordinates) {
    ofTexture t;
    t.allocate(64, 48, GL_RGB);
    std::vector<unsigned char> px(64 * 48 * 3, 0);
    t.loadData(px.data(), 64, 48, GL_RGB);
    const auto q = quadOf([&] { t.draw(10.7f, 20.2f, 30.9f, 40.9f); });
    float s0 = 0, s1 = 64, t0 = 0, t1 = 48;
    if (!rectangleExpected())
        s0 = 1 / 64.f, s1 = 1 - 1 / 64.f, t0 = 1 / 64.f, t1 = 0.75f - 1 / 64.f;
    EXPECT_TRUE(hasVertex(q, 10.7f, 20.2f, s0, t0));
    EXPECT_TRUE(hasVertex(q, 40.7f, 20.2f, s1, t0));
    EXPECT_TRUE(hasVertex(q, 40.7f, 60.2f, s1, t1));
    EXPECT_TRUE(hasVertex(q, 10.7f, 60.2f, s0, t1));

    // Centre mode: an odd size loses a pixel, and row 0 is always at the top.
    ofSetRectMode(1);
    for (bool flipped : {false, true}) {
        t.bFlipped = flipped;
        const auto c = quadOf([&] { t.draw(100, 100, 5, 4); });
        EXPECT_TRUE(hasVertex(c, 98, 98, s0, t0));
        EXPECT_TRUE(hasVertex(c, 102, 102, s1, t1));
    }
    EXPECT_FALSE(glIsEnabled(t.target));
}

TEST_F(Texture, PictureLoadedTopRowFirstShowsUpright) {
    // 8 x 8: top half red, bottom half blue, rows of 24 bytes (alignment 1).
    std::vector<unsigned char> px(8 * 8 * 3, 0);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) px[(y * 8 + x) * 3 + (y < 4 ? 0 : 2)] = 255;
    glPixelStorei(GL_UNPACK_ALIGNMENT, 8);
    ofTexture t;
    t.allocate(8, 8, GL_RGB);
    t.loadData(px.data(), 8, 8, GL_RGB);
    GLint align;
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &align);
    EXPECT_EQ(align, 8);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);

    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    t.draw(100, 100, 80, 80);
    EXPECT_EQ(pixelAt(140, 110), (std::vector<int>{255, 0, 0}));
    EXPECT_EQ(pixelAt(140, 170), (std::vector<int>{0, 0, 255}));
}

TEST_F(Texture, ScreenCopyIsFlippedBackWhenDrawn) {
    // The window's top strip: red above blue.
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ofFill();
    ofSetColor(255, 0, 0);
    ofRect(0, 0, 16, 8);
    ofSetColor(0, 0, 255);
    ofRect(0, 8, 16, 8);
    ofSetColor(255, 255, 255);

    ofTexture t;
    t.allocate(16, 16, GL_RGB);
    t.loadScreenData(0, 0, 16, 16);
    EXPECT_TRUE(t.bFlipped);
    t.draw(200, 200, 160, 160);
    EXPECT_EQ(pixelAt(280, 220), (std::vector<int>{255, 0, 0}));
    EXPECT_EQ(pixelAt(280, 340), (std::vector<int>{0, 0, 255}));

    // A refused copy still marks the texture flipped; a data load clears it.
    std::vector<unsigned char> px(16 * 16 * 3, 0);
    t.loadData(px.data(), 16, 16, GL_RGB);
    testing::internal::CaptureStdout();
    t.loadScreenData(0, 0, 64, 64);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(t.bFlipped);
}

TEST_F(Texture, ClearDeletesTheGlTextureOnce) {
    auto a = std::make_unique<ofTexture>();
    a->allocate(4, 4, GL_RGB);
    const GLuint first = a->textureId;
    EXPECT_TRUE(glIsTexture(first));
    a->clear();
    EXPECT_FALSE(glIsTexture(first));
    a->clear();
    EXPECT_EQ(a->textureId, 0u);

    // GL hands the freed name out again; a's destructor must leave it be.
    ofTexture b;
    b.allocate(4, 4, GL_RGB);
    a.reset();
    EXPECT_TRUE(glIsTexture(b.textureId));

    // Moving hands the name over; only the new owner deletes it.
    const GLuint id = b.textureId;
    {
        ofTexture moved(std::move(b));
        EXPECT_EQ(moved.textureId, id);
        EXPECT_EQ(b.textureId, 0u);
    }
    EXPECT_FALSE(glIsTexture(id));
}

TEST(NextPow2, Table) {
    struct Case {
        int n, want;
    } cases[] = {{1, 1},
                 {2, 2},
                 {3, 4},
                 {48, 64},
                 {64, 64},
                 {65, 128},
                 {0, 1},
                 {-5, 1},
                 {INT_MIN, 1},
                 {1 << 30, 1 << 30},
                 {(1 << 30) + 1, 1 << 30},
                 {INT_MAX, 1 << 30}};
    for (const Case& c : cases) EXPECT_EQ(ofNextPow2(c.n), c.want) << c.n;
}

}  // namespace
