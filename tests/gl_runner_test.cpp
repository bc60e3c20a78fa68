// The runner's passes, dispatch, pacing and window controls, driven directly
// with a recording application and a manual clock, in a real window.
#include <GL/freeglut.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "glyphcam/capture/ofMediaLayer.h"
#include "glyphcam/graphics/ofGraphics.h"
#include "glyphcam/graphics/ofGraphicsState.h"
#include "glyphcam/runner/ofAppRunner.h"
#include "glyphcam/runner/ofRunnerState.h"
#include "platform/services/media.h"
#include "platform/services/swap_interval.h"
#include "platform/services/ui_mode.h"
#include "support/recorder.h"
#include "testing/seams.h"

using testsupport::RecordingApp;
using namespace of::graphics;
using namespace of::runner;

namespace {

int gNow = 0;                   // manual clock, ms
std::vector<unsigned> gSleeps;  // sleeps asked for, µs
int64_t manualMillis() {
    return gNow;
}
void manualSleep(unsigned us) {
    gSleeps.push_back(us);
    gNow += static_cast<int>(us / 1000);
}

class Runner : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::setClockForTesting(manualMillis, manualSleep);
        gNow = 1000;
        gSleeps.clear();
        app = new RecordingApp(&log);
        ofRunnerStart(app);
        nFrameCount = 0;
        nFramesForFPS = 0;
        ofFrameRate = 0;
        timeThen = 0;
        prevMillis = 0;
        buttonInUse = 0;
        setFrameNum(0);
        log.clear();
    }
    void TearDown() override {
        OFSAptr = nullptr;
        delete app;
        platform::setClockForTesting(nullptr, nullptr);
        ofSetBackgroundAuto(true);
    }
    std::vector<std::string> log;
    RecordingApp* app = nullptr;
};

TEST_F(Runner, StartClearsPointerAndDiscardsEarlierFrameRate) {
    std::vector<std::string> startLog;
    RecordingApp other(&startLog);
    other.mousePosX = 7;
    ofSetFrameRate(30);
    ofRunnerStart(&other);
    EXPECT_EQ(other.mousePosX, 0);
    EXPECT_FALSE(bFrameRateSet);
    EXPECT_EQ(startLog, std::vector<std::string>{"setup"});
    ofRunnerStart(app);
}

TEST_F(Runner, FrameRateBecomesATruncatedPeriod) {
    struct Case {
        int rate, millis;
    } cases[] = {{60, 16}, {30, 33}, {25, 40}, {24, 41}, {1000, 1}, {2000, 0}, {-10, -100}};
    for (const Case& c : cases) {
        ofSetFrameRate(c.rate);
        EXPECT_TRUE(bFrameRateSet);
        EXPECT_EQ(millisForFrame, c.millis) << c.rate;
    }
    ofSetFrameRate(60);
    ofSetFrameRate(0);
    EXPECT_FALSE(bFrameRateSet);
    EXPECT_EQ(millisForFrame, 16);
}

TEST_F(Runner, IdleSleepsOutTheRestOfThePeriodOnceFramesAreShown) {
    ofSetFrameRate(60);
    idle_cb();  // before the first display pass: no pacing
    EXPECT_TRUE(gSleeps.empty());
    EXPECT_EQ(prevMillis, 1000);

    nFrameCount = 1;
    struct Case {
        int elapsed;
        std::vector<unsigned> sleeps;
    } cases[] = {{5, {11000}}, {16, {0}}, {20, {}}};
    for (const Case& c : cases) {
        gSleeps.clear();
        gNow = prevMillis + c.elapsed;
        idle_cb();
        EXPECT_EQ(gSleeps, c.sleeps) << c.elapsed;
    }
    // A negative period never sleeps.
    ofSetFrameRate(-10);
    gSleeps.clear();
    gNow = prevMillis;
    idle_cb();
    EXPECT_TRUE(gSleeps.empty());
    EXPECT_EQ(log.back(), "update");
}

TEST_F(Runner, PacedLoopRunsAtTheFramePeriod) {
    // With a display pass that takes no time, each idle pass tops up to 16 ms.
    ofSetFrameRate(60);
    for (int i = 0; i < 100; ++i) {
        idle_cb();
        display();
    }
    EXPECT_EQ(gNow, 1000 + 99 * 16);
}

TEST_F(Runner, OneSlowFrameLeavesThePacingAsItWas) {
    ofSetFrameRate(60);
    bool slow = false;
    app->onUpdate = [&] {
        if (slow)
            gNow += 200;  // an update that takes 200 ms
    };
    std::vector<int> starts;
    for (int i = 0; i < 12; ++i) {
        slow = i == 5;
        starts.push_back(gNow);
        idle_cb();
        display();
    }
    // 16 ms apart; the slow update comes on top of its period; 16 ms apart again.
    std::vector<int> gaps;
    for (size_t i = 1; i < starts.size(); ++i) gaps.push_back(starts[i] - starts[i - 1]);
    EXPECT_EQ(gaps, (std::vector<int>{0, 16, 16, 16, 16, 216, 16, 16, 16, 16, 16}));
}

TEST_F(Runner, FirstThreePassesAlwaysClear) {
    ofSetBackgroundAuto(false);
    bgColor[0] = 0, bgColor[1] = 1, bgColor[2] = 0, bgColor[3] = 1;
    std::vector<int> greenAtDraw;
    app->onDraw = [&] {
        unsigned char px[4];
        glReadPixels(10, 10, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
        greenAtDraw.push_back(px[1]);
        // Paint over it so an uncleared frame shows.
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
    };
    for (int i = 0; i < 5; ++i) display();
    EXPECT_EQ(greenAtDraw, (std::vector<int>{255, 255, 255, 0, 0}));
}

TEST_F(Runner, DisplayPassCountsFramesAndMeasuresRate) {
    std::vector<int> frameNumAtDraw;
    app->onDraw = [&] { frameNumAtDraw.push_back(ofGetFrameNum()); };
    display();
    EXPECT_EQ(ofGetFrameRate(), 0.0f);  // the first pass closes an empty window
    for (int i = 0; i < 3; ++i) {
        gNow += 20;
        display();
    }
    // Closed at 60 ms with 3 frames: 50 fps, weighted 0.1.
    EXPECT_NEAR(ofGetFrameRate(), 5.0f, 1e-3);
    EXPECT_EQ(frameNumAtDraw, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(ofGetFrameNum(), 4);
    EXPECT_EQ(nFrameCount, 4);
}

TEST_F(Runner, FirstPassAtClockZeroDoesNotPoisonTheRate) {
    gNow = 0;
    display();
    EXPECT_EQ(ofGetFrameRate(), 0.0f);
    gNow = 100;
    display();
    EXPECT_FALSE(std::isnan(ofGetFrameRate()));
}

TEST_F(Runner, ClockInSeconds) {
    gNow = 1500;
    EXPECT_EQ(ofGetElapsedTimef(), 1.5f);
    EXPECT_EQ(ofGetElapsedTimeMillis(), 1500);
}

TEST_F(Runner, MouseEventsBeforeTheFirstFrameAreDropped) {
    app->mousePosX = 3;
    mouse_cb(2, GLUT_DOWN, 10, 11);
    motion_cb(12, 13);
    passive_motion_cb(14, 15);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(app->mousePosX, 3);
    EXPECT_EQ(buttonInUse, 0);
}

TEST_F(Runner, MouseDispatchRemembersTheLatestButton) {
    nFrameCount = 1;
    mouse_cb(GLUT_LEFT_BUTTON, GLUT_DOWN, 1, 2);
    mouse_cb(GLUT_RIGHT_BUTTON, GLUT_DOWN, 3, 4);
    mouse_cb(GLUT_RIGHT_BUTTON, GLUT_UP, 5, 6);
    motion_cb(7, 8);
    passive_motion_cb(9, 10);
    mouse_cb(GLUT_MIDDLE_BUTTON, 5, 11, 12);  // an unknown state calls nothing
    EXPECT_EQ(log,
              (std::vector<std::string>{"mousePressed 1 2 0", "mousePressed 3 4 2", "mouseReleased",
                                        "mouseDragged 7 8 2", "mouseMoved 9 10"}));
    EXPECT_EQ(app->mousePosX, 11);
    EXPECT_EQ(app->mousePosY, 12);
    EXPECT_EQ(buttonInUse, GLUT_MIDDLE_BUTTON);
}

TEST_F(Runner, KeysAreDeliveredAsUnsignedCodesAndSpecialsAbove255) {
    keyboard_up_cb(200, 0, 0);
    special_key_up_cb(GLUT_KEY_F1, 0, 0);
    log.clear();
    keyboard_cb(200, 0, 0);
    keyboard_up_cb(105, 0, 0);
    special_key_cb(GLUT_KEY_F1, 0, 0);
    special_key_up_cb(GLUT_KEY_LEFT, 0, 0);
    EXPECT_EQ(log, (std::vector<std::string>{"keyPressed 200", "keyReleased 105", "keyPressed 257",
                                             "keyReleased 356"}));
}

TEST_F(Runner, RepeatedPressesOfAHeldKeyAreDropped) {
    keyboard_up_cb('i', 0, 0);
    special_key_up_cb(GLUT_KEY_F1, 0, 0);
    log.clear();
    keyboard_cb('i', 0, 0);
    gNow += 40;
    keyboard_cb('i', 0, 0);  // auto-repeat
    special_key_cb(GLUT_KEY_F1, 0, 0);
    gNow += 40;
    special_key_cb(GLUT_KEY_F1, 0, 0);
    keyboard_up_cb('i', 0, 0);
    special_key_up_cb(GLUT_KEY_F1, 0, 0);
    keyboard_cb('i', 0, 0);  // a new press after the release
    gNow += 2500;
    keyboard_cb('i', 0, 0);  // its release was lost (focus moved): still a press
    keyboard_up_cb('i', 0, 0);
    EXPECT_EQ(log, (std::vector<std::string>{"keyPressed 105", "keyPressed 257", "keyReleased 105",
                                             "keyReleased 257", "keyPressed 105", "keyPressed 105",
                                             "keyReleased 105"}));
}

TEST_F(Runner, ExitHookStopsMediaThenCallsExitThenDeletes) {
    initializeQuicktime();
    const int exitsBefore = platform::media::exitCount();
    int exitsSeenByApp = -1;
    app->onExit = [&] { exitsSeenByApp = platform::media::exitCount(); };
    ofExitCallback();
    EXPECT_EQ(exitsSeenByApp, exitsBefore + 1);
    EXPECT_EQ(log, (std::vector<std::string>{"exit", "destroyed"}));
    EXPECT_EQ(OFSAptr, nullptr);
    app = nullptr;  // deleted by the hook
}

TEST_F(Runner, SeedingRepeatsSequences) {
    ofSeedRandom(42);
    const int a = rand(), b = rand();
    ofSeedRandom(42);
    EXPECT_EQ(rand(), a);
    EXPECT_EQ(rand(), b);
    // Two time seeds within one second restart the same sequence.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const time_t t = time(nullptr);
        ofSeedRandom();
        const int x = rand();
        ofSeedRandom();
        const int y = rand();
        if (time(nullptr) != t)
            continue;
        EXPECT_EQ(x, y);
        break;
    }
}

// Runs GLUT's queued window work until `done`, or for 20 s: the X server's
// answers may be slow in coming on a loaded machine.
template <typename F>
bool settle(F done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        glutMainLoopEvent();
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST_F(Runner, FullScreenRequestsFollowTheModeTable) {
    ASSERT_EQ(windowMode, 0);
    newScreenMode = false;
    ofSetFullscreen(false);
    EXPECT_FALSE(newScreenMode);
    ofSetFullscreen(true);
    EXPECT_EQ(ofGetWindowMode(), 1);
    EXPECT_TRUE(newScreenMode);
    newScreenMode = false;
    ofSetFullscreen(true);
    EXPECT_FALSE(newScreenMode);
    ofToggleFullscreen();
    ofToggleFullscreen();
    EXPECT_EQ(ofGetWindowMode(), 1);
    EXPECT_TRUE(newScreenMode);  // two toggles: same mode, still pending

    windowMode = 2;
    newScreenMode = false;
    ofToggleFullscreen();
    ofSetFullscreen(false);
    EXPECT_EQ(ofGetWindowMode(), 2);
    EXPECT_FALSE(newScreenMode);
    windowMode = 0;
}

TEST_F(Runner, DisplayPassAppliesThePendingSwitch) {
    // Uses the real clock: GLUT needs to process the window's configure events.
    platform::setClockForTesting(nullptr, nullptr);
    const int calls = platform::systemUiModeCalls();
    ofToggleFullscreen();
    EXPECT_EQ(glutGet(GLUT_WINDOW_WIDTH), requestedWidth);  // nothing yet
    display();
    EXPECT_FALSE(newScreenMode);
    EXPECT_EQ(platform::systemUiMode(), platform::UiMode::AllHidden);
    // Without a window manager nothing can make the window full screen; GLUT
    // still records the request.
    EXPECT_TRUE(settle([] { return glutGet(GLUT_FULL_SCREEN) == 1; }));

    ofSetWindowShape(400, 300);
    ofSetFullscreen(false);
    display();
    EXPECT_EQ(platform::systemUiMode(), platform::UiMode::Normal);
    EXPECT_EQ(platform::systemUiModeCalls(), calls + 2);
    // Leaving full screen restores the size from creation, not the later shape.
    EXPECT_TRUE(settle([] {
        return glutGet(GLUT_WINDOW_WIDTH) == 853 && glutGet(GLUT_WINDOW_HEIGHT) == 640 &&
               glutGet(GLUT_FULL_SCREEN) == 0;
    }));
    EXPECT_EQ(requestedWidth, 853);
    EXPECT_EQ(requestedHeight, 640);
}

TEST_F(Runner, VerticalSyncAsksForIntervalOneOrZero) {
    ofSetVerticalSync(true);
    EXPECT_EQ(platform::lastSwapIntervalRequested(), 1);
    ofSetVerticalSync(false);
    EXPECT_EQ(platform::lastSwapIntervalRequested(), 0);
}

TEST_F(Runner, WindowQueriesAnswer) {
    EXPECT_EQ(ofGetScreenWidth(), glutGet(GLUT_SCREEN_WIDTH));
    EXPECT_GT(ofGetScreenHeight(), 0);
    ofSetWindowPosition(0, 0);
    EXPECT_TRUE(settle([] { return ofGetWindowPositionX() == 0 && ofGetWindowPositionY() == 0; }));
    ofSetWindowTitle("glyphcam test");
    ofHideCursor();
    EXPECT_EQ(glutGet(GLUT_WINDOW_CURSOR), GLUT_CURSOR_NONE);
    ofShowCursor();
    EXPECT_EQ(glutGet(GLUT_WINDOW_CURSOR), GLUT_CURSOR_LEFT_ARROW);
}

}  // namespace
