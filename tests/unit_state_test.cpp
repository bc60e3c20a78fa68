// Drawing state, key codes, swap-control choice and the media layer, with no
// window: these touch only process-wide variables.
#include <gtest/gtest.h>

#include "glyphcam/capture/ofMediaLayer.h"
#include "glyphcam/graphics/ofGraphics.h"
#include "glyphcam/graphics/ofGraphicsState.h"
#include "glyphcam/runner/ofRunnerState.h"
#include "platform/desktop/gl_extensions.h"
#include "platform/services/media.h"
#include "platform/services/swap_interval.h"
#include "testing/seams.h"

using namespace of::graphics;

// Reads process-wide variables, so it holds only while nothing has changed them: it has to run
// before the tests below that do. The last check compares addresses: the pointer handed out is the
// state itself, not a copy.
TEST(DrawingState, StartsWithItsInitialValues) {
    EXPECT_EQ(cornerMode, 0);
    EXPECT_EQ(drawMode, 1.0f);
    EXPECT_FALSE(bSmoothHinted);
    EXPECT_TRUE(bBakgroundAuto);
    for (float c : bgColor) EXPECT_EQ(c, 0.0f);
    EXPECT_EQ(ofBgColorPtr(), bgColor);
}

TEST(DrawingState, RectModeIgnoresUnknownValues) {
    ofSetRectMode(1);
    // Modes 2 and -1 are tried while mode 1 is set, so a rejected value must keep the current mode
    // rather than fall back to 0.
    ofSetRectMode(2);
    EXPECT_EQ(ofGetRectMode(), 1);
    ofSetRectMode(-1);
    EXPECT_EQ(ofGetRectMode(), 1);
    // Also puts corner mode back for whatever runs next in this process.
    ofSetRectMode(0);
    EXPECT_EQ(ofGetRectMode(), 0);
}

TEST(DrawingState, BackgroundStoresUnclampedComponentsWithOpaqueAlpha) {
    // With the automatic background on this makes no GL call, so it works
    // without a window.
    bgColor[3] = 0.25f;
    // 300 is above the 0 to 255 range and must be stored as about 1.18, not cut to 1; 51 / 255 is
    // 0.2. Alpha was set to 0.25 above, so finding 1 shows that the call writes it.
    ofBackground(300, 0, 51);
    EXPECT_FLOAT_EQ(bgColor[0], 300 / 255.0f);
    EXPECT_EQ(bgColor[1], 0.0f);
    EXPECT_FLOAT_EQ(bgColor[2], 0.2f);
    EXPECT_EQ(bgColor[3], 1.0f);
}

// Mode 1 takes x, y as the centre: 10, 20 with size 4 by 6 spans 10 - 2 to 10 + 2 and 20 - 3 to 20
// + 3. Edges are not sorted, so a negative size leaves left greater than right, or top greater
// than bottom.
TEST(RectEdges, FollowTheRectangleMode) {
    struct Case {
        float x, y, w, h;
        int mode;
        ofRectEdges want;
    } cases[] = {
        {10, 20, 3, -12, 0, {10, 13, 20, 8}},  // a bar rising from y = 20
        {10, 20, 4, 6, 1, {8, 12, 17, 23}},    // centred
        {10, 20, -4, -6, 1, {12, 8, 23, 17}},  // centred, negative sizes
        {0, 0, 5, 5, 7, {0, 5, 0, 5}},         // any other mode is corner mode
    };
    for (const Case& c : cases) {
        const ofRectEdges e = ofGetRectEdges(c.x, c.y, c.w, c.h, c.mode);
        EXPECT_EQ(e.left, c.want.left);
        EXPECT_EQ(e.right, c.want.right);
        EXPECT_EQ(e.top, c.want.top);
        EXPECT_EQ(e.bottom, c.want.bottom);
    }
}

// Adding 256 keeps special keys apart from ordinary character codes, which fit in eight bits: 100,
// the letter d as a character, becomes 356 as the left arrow.
TEST(KeyCodes, SpecialKeysGetBitEight) {
    EXPECT_EQ(ofSpecialKeyCode(1), 257);    // F1
    EXPECT_EQ(ofSpecialKeyCode(12), 268);   // F12
    EXPECT_EQ(ofSpecialKeyCode(100), 356);  // left arrow
    EXPECT_EQ(ofSpecialKeyCode(103), 359);  // down arrow
    EXPECT_EQ(ofSpecialKeyCode(108), 364);  // insert
}

// Where several extensions are listed, EXT is expected ahead of SGI, and MESA ahead of SGI. The
// interval matters too: the same SGI string is accepted for 1 and refused for 0. A null string
// must be handled as no support.
TEST(SwapControl, ChosenFromTheDisplaysExtensionString) {
    using platform::SwapControl;
    struct Case {
        const char* exts;
        int interval;
        SwapControl want;
    } cases[] = {
        {"GLX_ARB_multisample GLX_EXT_swap_control GLX_SGI_swap_control", 0, SwapControl::Ext},
        {"GLX_MESA_swap_control GLX_SGI_swap_control", 1, SwapControl::Mesa},
        {"GLX_SGI_swap_control", 1, SwapControl::Sgi},
        {"GLX_SGI_swap_control", 0, SwapControl::Unsupported},       // SGI cannot set 0
        {"GLX_EXT_swap_control_tear", 1, SwapControl::Unsupported},  // whole tokens only
        {"", 1, SwapControl::Unsupported},
        {nullptr, 1, SwapControl::Unsupported},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::chooseSwapControl(c.exts, c.interval), c.want);
}

TEST(MediaLayer, StartsOnceAndStopsOnlyWhenStarted) {
    // The counters run for the whole process, so the checks compare against their values at the
    // start.
    const int enters = platform::media::enterCount(), exits = platform::media::exitCount();
    closeQuicktime();  // never started: nothing
    EXPECT_EQ(platform::media::exitCount(), exits);
    initializeQuicktime();
    // The second start must not enter again, and one close then undoes both: starts are not
    // counted.
    initializeQuicktime();
    EXPECT_EQ(platform::media::enterCount(), enters + 1);
    closeQuicktime();
    closeQuicktime();
    EXPECT_EQ(platform::media::exitCount(), exits + 1);
    // A stopped layer can be started again, which makes the second enter; the close after it
    // leaves the layer stopped for later tests.
    initializeQuicktime();
    EXPECT_EQ(platform::media::enterCount(), enters + 2);
    closeQuicktime();
}

// No window is made here, so no GL context is current and the query has to answer false.
TEST(ExtensionQuery, AnswersNoWithoutAContext) {
    EXPECT_FALSE(platform::hasTextureRectangle());
    EXPECT_FALSE(platform::hasTextureRectangle());  // and asks again, without crashing
}
