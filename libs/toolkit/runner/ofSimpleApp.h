#pragma once
// The base of every application object.
//
// The runner holds the application through this interface and calls its
// hooks from the main loop: setup once, then update and draw every frame, and
// the key and mouse hooks as events arrive. Every hook does nothing by
// default, so an application overrides only what it needs. The slot order of
// the virtual functions is fixed.

class ofSimpleApp {
  public:
    ofSimpleApp() = default;
    virtual ~ofSimpleApp() {}

    //! Called once, after the window exists and before the first frame.
    virtual void setup() {}
    //! Called once a frame, before draw.
    virtual void update() {}
    //! Called once a frame, in drawing coordinates (pixels, origin top left).
    virtual void draw() {}
    //! Called from the exit hook, before the object is deleted.
    virtual void exit() {}

    //! Key codes: ordinary keys 0-255 (Escape is 27); GLUT special keys as
    //! their GLUT code + 256 (F1 is 257, the left arrow 356).
    virtual void keyPressed(int key) { (void)key; }
    virtual void keyReleased(int key) { (void)key; }

    //! Pointer positions in window pixels from the top left, y downwards.
    //! Buttons are GLUT's numbers: 0 left, 1 middle, 2 right.
    virtual void mouseMoved(int x, int y) { (void)x, (void)y; }
    virtual void mouseDragged(int x, int y, int button) { (void)x, (void)y, (void)button; }
    virtual void mousePressed(int x, int y, int button) { (void)x, (void)y, (void)button; }
    virtual void mouseReleased() {}

    //! Audio hooks keep their places; nothing in this toolkit calls them.
    virtual void audioReceived(float* input, int bufferSize, int nChannels) {
        (void)input, (void)bufferSize, (void)nChannels;
    }
    virtual void audioRequested(float* output, int bufferSize, int nChannels) {
        (void)output, (void)bufferSize, (void)nChannels;
    }

    int mousePosX = 0;  // latest pointer x, window pixels from the left
    int mousePosY = 0;  // latest pointer y, window pixels from the top
};
