#pragma once
// Finding a program's window on the X display and reading its pixels.
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// Whether the X display named by DISPLAY opens. Suites that look at windows
// check it first and stop at once with kNeedsDisplay, rather than time out
// test after test.
bool haveDisplay();
constexpr const char* kNeedsDisplay =
    "this suite needs an X display: run it under xvfb-run -a, as the test command does";

// The first mapped top-level window of the given size, or 0.
unsigned long findWindowBySize(int width, int height, int timeoutMs = 30000);

struct Image {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;  // 3 bytes a pixel, top row first
    const uint8_t* at(int x, int y) const { return &rgb[(y * width + x) * 3]; }
    bool isWhite(int x, int y) const {
        const uint8_t* p = at(x, y);
        return p[0] == 255 && p[1] == 255 && p[2] == 255;
    }
    bool isBlack(int x, int y) const {
        const uint8_t* p = at(x, y);
        return p[0] == 0 && p[1] == 0 && p[2] == 0;
    }
    bool savePpm(const std::string& path) const;
};

// The window's current contents.
Image grabWindow(unsigned long window);

// Asks the window to close as a window manager does (WM_DELETE_WINDOW).
void closeLikeWindowManager(unsigned long window);

// Moves the window to the screen's top left corner and the pointer inside it,
// so that it is fully visible and receives XTEST key events.
void bringOnScreen(unsigned long window);

}  // namespace testsupport
