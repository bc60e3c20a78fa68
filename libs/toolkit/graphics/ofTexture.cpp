/*
 * Manages one OpenGL texture from storage to drawing. allocate creates the storage and must come
 * before a load; loadData and loadScreenData then fill its corner at texel (0, 0) and record the
 * size through setContents, which also works out the texture coordinates that draw uses. Rectangle
 * textures count coordinates in texels, while the GL_TEXTURE_2D path uses fractions of a
 * power-of-two storage. GL work here needs a current context.
 */
#include "glyphcam/graphics/ofTexture.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include <cstdio>
#include <utility>

#include "glyphcam/graphics/ofGraphics.h"
#include "glyphcam/runner/ofAppRunner.h"
#include "platform/desktop/gl_extensions.h"

namespace {

// Enables a texture target and binds a texture for its lifetime.
class BoundTarget {
  public:
    BoundTarget(GLenum target, GLuint id) : target_(target) {
        glEnable(target_);
        glBindTexture(target_, id);
    }
    // Switching the target off keeps later ofRect and ofLine calls untextured; the texture itself
    // stays bound.
    ~BoundTarget() { glDisable(target_); }
    BoundTarget(const BoundTarget&) = delete;
    BoundTarget& operator=(const BoundTarget&) = delete;

  private:
    GLenum target_;
};

// Tightly packed rows for its lifetime; the previous alignment comes back after.
class PackedRows {
  public:
    // With an alignment of 4, GL would expect padded rows: five RGB pixels take 15 bytes, but it
    // would step 16 and skew the picture.
    PackedRows() {
        glGetIntegerv(GL_UNPACK_ALIGNMENT, &saved_);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    }
    ~PackedRows() { glPixelStorei(GL_UNPACK_ALIGNMENT, saved_); }
    PackedRows(const PackedRows&) = delete;
    PackedRows& operator=(const PackedRows&) = delete;

  private:
    GLint saved_ = 4;
};

void reportTooBig() {
    printf("image data too big for allocated texture. not uploading... \n");
}

}  // namespace

// Doubles from 1, so 640 gives 1024 and 512 stays 512. The second test stops the shift before it
// reaches the sign bit.
int ofNextPow2(int n) {
    constexpr int kLargest = 1 << 30;
    int v = 1;
    while (v < n && v < kLargest) v <<= 1;
    return v;
}

ofTexture::ofTexture()
    : target(platform::hasTextureRectangle() ? GL_TEXTURE_RECTANGLE_ARB : GL_TEXTURE_2D) {}

ofTexture::~ofTexture() {
    clear();
}

// textureId starts at 0 through its initialiser, so the clear inside the assignment has nothing to
// delete.
ofTexture::ofTexture(ofTexture&& o) noexcept : target(o.target) {
    *this = std::move(o);
}

ofTexture& ofTexture::operator=(ofTexture&& o) noexcept {
    // Without this test, a self-move would delete its own texture in clear.
    if (this == &o)
        return *this;
    clear();
    target = o.target;
    maxS = o.maxS;
    maxT = o.maxT;
    storageWidth = o.storageWidth;
    storageHeight = o.storageHeight;
    dataWidth = o.dataWidth;
    dataHeight = o.dataHeight;
    // Leaves 0 behind, so the source's destructor does not delete the name now owned here.
    textureId = std::exchange(o.textureId, 0u);
    bFlipped = o.bFlipped;
    o.dataWidth = o.dataHeight = 0;
    return *this;
}

void ofTexture::allocate(int w, int h, int internalFormat) {
    if (platform::hasTextureRectangle()) {
        storageWidth = w;
        storageHeight = h;
    } else {
        // A 640 x 480 request gets 1024 x 512 storage.
        storageWidth = ofNextPow2(w);
        storageHeight = ofNextPow2(h);
    }
    if (platform::hasTextureRectangle()) {
        maxS = static_cast<float>(w);
        maxT = static_cast<float>(h);
    } else {
        maxS = maxT = 1.0f;
    }
    // Each call makes a new GL name, so the old one is deleted first or it would leak.
    if (textureId != 0)
        glDeleteTextures(1, &textureId);
    dataWidth = dataHeight = 0;
    bFlipped = false;

    glGenTextures(1, &textureId);
    {
        BoundTarget bound(target, textureId);
        // The null pointer reserves storage without uploading, so GL_LUMINANCE describes no data
        // here and need not match the format later given to loadData.
        glTexImage2D(target, 0, internalFormat, storageWidth, storageHeight, 0, GL_LUMINANCE,
                     GL_UNSIGNED_BYTE, nullptr);
        glTexParameterf(target, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameterf(target, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glTexParameterf(target, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        // GL's default minifying filter for GL_TEXTURE_2D expects mipmaps; with only level 0
        // present the texture would be incomplete.
        glTexParameterf(target, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        // Context state, not texture state: the drawing colour tints every
        // texture from now on; white shows it unchanged.
        glTexEnvf(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
    }
    dataWidth = w;
    dataHeight = h;
    bFlipped = false;
}

void ofTexture::setContents(int w, int h) {
    dataWidth = w;
    dataHeight = h;
    if (platform::hasTextureRectangle()) {
        maxS = static_cast<float>(w);
        maxT = static_cast<float>(h);
    } else {
        // For 640 x 480 contents in 1024 x 512 storage, maxS is 0.625 and maxT 0.9375. The storage
        // sizes must be non-zero here, which allocate sees to.
        maxS = static_cast<float>(w) / static_cast<float>(storageWidth);
        maxT = static_cast<float>(h) / static_cast<float>(storageHeight);
    }
}

void ofTexture::loadData(unsigned char* pixels, int w, int h, int pixelFormat) {
    // Refusing before setContents keeps the earlier size and coordinates. Before allocate the
    // storage is 0 x 0, so a load of any positive size ends here.
    if (storageWidth < w || storageHeight < h) {
        reportTooBig();
        return;
    }
    setContents(w, h);
    {
        PackedRows packed;
        BoundTarget bound(target, textureId);
        glTexSubImage2D(target, 0, 0, 0, w, h, pixelFormat, GL_UNSIGNED_BYTE, pixels);
    }
    bFlipped = false;
}

// Converts y from top-down to GL's bottom-up rows: in a window 600 high, y = 100 and h = 200 start
// the copy at row 300. The picture's bottom row therefore lands in texture row 0.
void ofTexture::loadScreenData(int x, int y, int w, int h) {
    const int windowHeight = ofGetHeight();
    // Marked before the size test: a refused copy still counts as flipped.
    bFlipped = true;
    if (storageWidth < w || storageHeight < h) {
        reportTooBig();
        return;
    }
    setContents(w, h);
    BoundTarget bound(target, textureId);
    // The frame buffer's origin is its bottom left corner.
    glCopyTexSubImage2D(target, 0, 0, 0, x, windowHeight - y - h, w, h);
}

void ofTexture::draw(float x, float y, float w, float h) {
    BoundTarget bound(target, textureId);
    // The quad's size is cut to whole pixels, while x and y keep their fractions through the
    // translation below.
    const int W = static_cast<int>(w);
    const int H = static_cast<int>(h);

    int left, right, y0, y1;
    if (ofGetRectMode() == 1) {
        left = -(W / 2);
        right = W / 2;
        y0 = -(H / 2);
        y1 = H / 2;
    } else {
        left = 0;
        right = W;
        // Swapping the two ends puts texture row 0 at the bottom of the quad for contents copied
        // from the screen.
        y0 = bFlipped ? H : 0;
        y1 = bFlipped ? 0 : H;
    }

    float s0 = 0, s1 = maxS, t0 = 0, t1 = maxT;
    if (target == GL_TEXTURE_2D) {
        // One whole texel in from each edge keeps linear filtering from
        // reading the undefined storage beyond the contents.
        s0 = 1.0f / storageWidth;
        // With 640 texels of contents in a storage width of 1024, s runs from 1/1024 to 639/1024.
        s1 = maxS - 1.0f / storageWidth;
        t0 = 1.0f / storageHeight;
        t1 = maxT - 1.0f / storageHeight;
    }

    // The saved matrix confines the translation to this quad.
    glPushMatrix();
    glTranslated(x, y, 0);
    glBegin(GL_QUADS);
    glTexCoord2f(s0, t0);
    glVertex3i(left, y0, 0);
    glTexCoord2f(s1, t0);
    glVertex3i(right, y0, 0);
    glTexCoord2f(s1, t1);
    glVertex3i(right, y1, 0);
    glTexCoord2f(s0, t1);
    glVertex3i(left, y1, 0);
    glEnd();
    glPopMatrix();
}

void ofTexture::draw(float x, float y) {
    draw(x, y, static_cast<float>(dataWidth), static_cast<float>(dataHeight));
}

// Resetting the name to 0 means a repeated call, or one on a texture never allocated, makes no GL
// call.
void ofTexture::clear() {
    if (textureId != 0) {
        glDeleteTextures(1, &textureId);
        textureId = 0;
    }
    dataWidth = dataHeight = 0;
    bFlipped = false;
}
