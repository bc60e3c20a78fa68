#pragma once
// A texture that mirrors a block of pixels on the graphics card.
//
// Owns one OpenGL texture object. Given storage by allocate, filled from 8-bit
// pixels (loadData) or from the frame buffer (loadScreenData), and drawn as a
// quad in drawing coordinates (pixels, origin top left) placed by the
// rectangle mode. When the context has GL_ARB_texture_rectangle the storage is
// exactly the requested size and texture coordinates are in texels; without
// it the storage is rounded up to powers of two, coordinates are normalised
// and drawing insets one whole texel on each side.
//
// Every operation enables the texture target only while it works. Textures
// are not copyable: each owns its GL name. They can be moved.

// Smallest power of two not less than n; 1 for n <= 1. For n above 2^30, where
// no larger power of two fits in an int, the result saturates at 2^30.
int ofNextPow2(int n);

class ofTexture {
  public:
    ofTexture();
    ~ofTexture();
    ofTexture(const ofTexture&) = delete;
    ofTexture& operator=(const ofTexture&) = delete;
    ofTexture(ofTexture&& other) noexcept;
    ofTexture& operator=(ofTexture&& other) noexcept;

    // New storage for at least w x h texels in the GL internal format; the
    // contents are undefined until the first load.
    void allocate(int w, int h, int internalFormat);
    // Replaces the top-left w x h texels with 8-bit pixels, rows top first and
    // without padding; the first row lands in texture row 0.
    void loadData(unsigned char* pixels, int w, int h, int pixelFormat);
    // Copies the w x h window rectangle whose top-left corner is (x, y).
    void loadScreenData(int x, int y, int w, int h);
    // Draws the contents as a w x h quad at (x, y).
    void draw(float x, float y, float w, float h);
    // Draws at the size of the current contents.
    void draw(float x, float y);
    // Deletes the GL texture, if any, and empties the contents.
    void clear();

    unsigned int target;   // GL_TEXTURE_RECTANGLE_ARB or GL_TEXTURE_2D, chosen at construction
    float maxS = 0;        // texture coordinate where the contents end, horizontally
    float maxT = 0;        // ... and vertically
    int storageWidth = 0;  // GL storage size in texels
    int storageHeight = 0;
    int dataWidth = 0;  // size of the current contents in pixels
    int dataHeight = 0;
    unsigned int textureId = 0;  // owned GL texture name; 0 for none
    bool bFlipped = false;       // texture row 0 holds the picture's bottom row

  private:
    // The size of new contents, and where they end in texture coordinates.
    void setContents(int w, int h);
};
