// The grabber over a scripted capture component, in a real GL context (its
// texture is real). Every test starts from a fresh script and a fresh
// preferences folder.
#include <GL/gl.h>
#include <GL/glext.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "glyphcam/capture/ofVideoGrabber.h"
#include "platform/preferences/preferences.h"
#include "platform/services/handles.h"
#include "support/child.h"
#include "support/temp_dir.h"
#include "testing/scripted_component.h"
#include "testing/seams.h"

using namespace platform;
using namespace platform::capture;

namespace {

class Grabber : public ::testing::Test {
  protected:
    void SetUp() override {
        resetCaptureScript();
        setComponentFactoryForTesting(openScriptedComponent);
        setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
        script().devices = {{"Cam", 0}};
    }
    void TearDown() override {
        setComponentFactoryForTesting(nullptr);
        unsetenv("XDG_CONFIG_HOME");
    }
    static CaptureScript& script() { return captureScript(); }

    // Runs f with standard output captured and returns what it printed.
    template <typename F>
    static std::string printed(F f) {
        testing::internal::CaptureStdout();
        f();
        return testing::internal::GetCapturedStdout();
    }
    static bool called(const std::string& call) {
        for (const auto& c : script().calls)
            if (c == call)
                return true;
        return false;
    }
    const testsupport::TempDir tmp_{"grabber"};
    const std::string& dir_ = tmp_.path();
};

TEST_F(Grabber, TheApplicationsSequenceWithOneCamera) {
    ofVideoGrabber g;
    EXPECT_FALSE(g.isFrameNew());
    g.setVerbose(false);
    EXPECT_EQ(printed([&] { g.initGrabber(64, 48); }), "No camera settings to load \n");
    ASSERT_TRUE(g.bGrabberReady);
    EXPECT_EQ(g.deviceName, "Cam");

    g.grabFrame();  // nothing drawn yet: the cleared buffer is no frame
    EXPECT_FALSE(g.isFrameNew());

    script().pendingFrames = {7};
    g.grabFrame();
    ASSERT_TRUE(g.isFrameNew());
    const unsigned char* px = g.getPixels();
    for (int i = 0; i < 64 * 48; ++i) {
        ASSERT_EQ(px[i * 3 + 0], static_cast<unsigned char>(7 + i)) << i;
        ASSERT_EQ(px[i * 3 + 1], static_cast<unsigned char>(7 + 2 * i)) << i;
        ASSERT_EQ(px[i * 3 + 2], static_cast<unsigned char>(7 + 3 * i)) << i;
    }

    // The texture holds the same picture.
    std::vector<unsigned char> tex(g.texture.storageWidth * g.texture.storageHeight * 3);
    glBindTexture(g.texture.target, g.texture.textureId);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(g.texture.target, 0, GL_RGB, GL_UNSIGNED_BYTE, tex.data());
    for (int y = 0; y < 48; ++y)
        ASSERT_EQ(0, memcmp(&tex[y * g.texture.storageWidth * 3], &px[y * 64 * 3], 64 * 3)) << y;

    // No new frame: the flag drops, the buffer stays.
    std::vector<unsigned char> before(px, px + 64 * 48 * 3);
    g.grabFrame();
    EXPECT_FALSE(g.isFrameNew());
    EXPECT_TRUE(std::equal(before.begin(), before.end(), g.getPixels()));

    // Two frames between polls: only the newest is taken.
    script().pendingFrames = {1, 2};
    g.grabFrame();
    g.grabFrame();
    EXPECT_TRUE(g.isFrameNew());
    EXPECT_EQ(g.getPixels()[0], 2);
}

TEST_F(Grabber, TextureStartsBlackAndIsSkippedWhenNotWanted) {
    ofVideoGrabber g;
    printed([&] { g.initGrabber(4, 2); });
    std::vector<unsigned char> tex(g.texture.storageWidth * g.texture.storageHeight * 3, 9);
    glBindTexture(g.texture.target, g.texture.textureId);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(g.texture.target, 0, GL_RGB, GL_UNSIGNED_BYTE, tex.data());
    for (int i = 0; i < 4 * 3; ++i) EXPECT_EQ(tex[i], 0);

    ofVideoGrabber plain;
    plain.setUseTexture(false);
    printed([&] { plain.initGrabber(4, 2); });
    EXPECT_EQ(plain.texture.textureId, 0u);
    script().pendingFrames = {1};
    plain.grabFrame();
    EXPECT_TRUE(plain.isFrameNew());
    plain.draw(0, 0);  // draws nothing, touches no texture
    EXPECT_EQ(plain.texture.textureId, 0u);
}

TEST_F(Grabber, NoDevicesMeansNoFramesEver) {
    script().devices.clear();
    ofVideoGrabber g;
    EXPECT_EQ(printed([&] { g.initGrabber(64, 48); }), "No catpure devices found\n");
    EXPECT_TRUE(g.bComponentReady);
    EXPECT_FALSE(g.bGrabberReady);
    script().pendingFrames = {1};
    g.grabFrame();
    EXPECT_FALSE(g.isFrameNew());

    ofVideoGrabber verbose;
    verbose.setVerbose(true);
    EXPECT_EQ(printed([&] { verbose.initGrabber(64, 48); }),
              "No catpure devices found\n***** ofVideoGrabber error *****\n"
              "-------------------------------------\n\n");
}

TEST_F(Grabber, ComponentFailuresPrintTheirMessageAndChangeNothingElse) {
    struct Case {
        const char* failing;
        std::string out;
    } cases[] = {
        {"open", "error: can't get default sequence grabber component"},
        {"open-null", "error: can't get default sequence grabber component"},
        {"initialize", "error: can't initialize sequence grabber component"},
        {"setDataRef", "error: can't set the destination data reference"},
        {"setGWorld", "error: setting up the gworld"},
        {"newVideoChannel",
         "error: creating a channel.  Check if you have any qt capable cameras attached\n"},
    };
    for (const Case& c : cases) {
        resetCaptureScript();
        script().devices = {{"Cam", 0}};
        if (std::string(c.failing) == "open")
            script().openError = -2000;
        else if (std::string(c.failing) == "open-null")
            script().openReturnsComponent = false;
        else
            script().failures[c.failing] = -1;
        {
            ofVideoGrabber g;
            g.setVerbose(true);
            EXPECT_EQ(printed([&] { g.initGrabber(64, 48); }), c.out) << c.failing;
            EXPECT_EQ(g.getPixels(), nullptr);
            EXPECT_EQ(g.width, 320);
            EXPECT_FALSE(g.bComponentReady);
            g.grabFrame();
            EXPECT_FALSE(g.isFrameNew());

            // A second attempt closes what the first left open.
            script().failures.clear();
            script().openError = noErr;
            script().openReturnsComponent = true;
            printed([&] { g.initGrabber(64, 48); });
            EXPECT_TRUE(g.bGrabberReady) << c.failing;
            EXPECT_EQ(script().componentsClosed, script().componentsOpened - 1) << c.failing;
        }
        EXPECT_EQ(script().componentsClosed, script().componentsOpened) << c.failing;
    }
}

TEST_F(Grabber, StartFailuresLeaveTheComponentReady) {
    for (const char* failing : {"setChannelUsage", "setChannelBounds", "prepare", "startPreview"}) {
        resetCaptureScript();
        script().devices = {{"Cam", 0}};
        script().failures[failing] = -9405;
        ofVideoGrabber g;
        g.setVerbose(true);
        EXPECT_EQ(printed([&] { g.initGrabber(8, 6); }),
                  "attempting to setup device[0] - Cam \nusing device[0] - Cam\n"
                  "***** ofVideoGrabber error *****\n-------------------------------------\n\n")
            << failing;
        EXPECT_TRUE(g.bComponentReady);
        EXPECT_FALSE(g.bGrabberReady);
        EXPECT_EQ(g.texture.textureId, 0u);
        EXPECT_NE(g.getPixels(), nullptr);
    }
}

TEST_F(Grabber, VerboseStartWithOneDevice) {
    ofVideoGrabber g;
    g.setVerbose(true);
    EXPECT_EQ(printed([&] { g.initGrabber(64, 48); }),
              "attempting to setup device[0] - Cam \nusing device[0] - Cam\n"
              "No camera settings to load \nend setup ofVideoGrabber\n"
              "-------------------------------------\n\n");
}

TEST_F(Grabber, CallerChosenWalkWrapsAndReportsEachTry) {
    script().devices = {{"Zero", 0}, {"One", 0}};
    script().refusedDevices = {"One"};
    ofVideoGrabber g;
    g.setVerbose(true);
    g.setDeviceID(3);
    EXPECT_EQ(printed([&] { g.initGrabber(8, 6); }),
              "listing available capture devices\ndevice[0] Zero \ndevice[1] One \n"
              "attempting to setup device[1] - One \nproblems setting device[1] One *****\n"
              "attempting to setup device[0] - Zero \nusing device[0] - Zero\n"
              "No camera settings to load \nend setup ofVideoGrabber\n"
              "-------------------------------------\n\n");
    EXPECT_EQ(g.deviceID, 0);
    EXPECT_EQ(g.deviceName, "Zero");
}

TEST_F(Grabber, OnlyAFlagsWordOfExactlyOneSkipsADevice) {
    script().devices = {{"Busy", 1}, {"Odd", 3}};
    ofVideoGrabber g;
    g.setVerbose(true);
    g.setDeviceID(0);
    const std::string out = printed([&] { g.initGrabber(8, 6); });
    EXPECT_NE(out.find("device[0] in use - using next default device\n"), std::string::npos);
    EXPECT_FALSE(called("setChannelDevice Busy"));
    EXPECT_TRUE(called("setChannelDevice Odd"));
    EXPECT_EQ(g.deviceID, 1);

    // Without a caller's choice the walk says nothing about skipped devices.
    ofVideoGrabber quiet;
    quiet.setVerbose(true);
    EXPECT_EQ(printed([&] { quiet.initGrabber(8, 6); }).find("in use"), std::string::npos);
}

TEST_F(Grabber, LeadingBlanksAreTrimmedExceptForTheDeviceCallAndListings) {
    script().devices = {{"  Blank Cam", 0}};
    ofVideoGrabber g;
    g.setVerbose(true);
    const std::string out = printed([&] { g.initGrabber(8, 6); });
    EXPECT_NE(out.find("attempting to setup device[0] - Blank Cam \n"), std::string::npos);
    EXPECT_TRUE(called("setChannelDevice   Blank Cam"));
    EXPECT_EQ(g.deviceName, "Blank Cam");
    EXPECT_EQ(printed([&] { g.listDevices(); }),
              "-------------------------------------\nlisting available capture devices\n"
              "device[0]   Blank Cam \n-------------------------------------\n");
    // The settings key carries the trimmed name.
    script().channelSettings = {{{1, kControlInteger, 5}}};
    ASSERT_TRUE(g.saveSettings());
    EXPECT_NE(testsupport::shell("cat '" + dir_ + "/glyphcam/preferences.ini'")
                  .find("ofVideoSettings-Blank%20Cam="),
              std::string::npos);
}

TEST_F(Grabber, NoDeviceSetStillStartsWithTheChannelsOwn) {
    script().devices = {{"A", 0}, {"B", 1}};
    script().refusedDevices = {"A"};
    ofVideoGrabber g;
    printed([&] { g.initGrabber(8, 6); });
    EXPECT_TRUE(g.bGrabberReady);
    EXPECT_EQ(g.deviceName, "");
    EXPECT_EQ(g.deviceID, 2);  // one past the last entry tried
    script().channelSettings = {{{1, kControlInteger, 5}}};
    ASSERT_TRUE(g.saveSettings());
    EXPECT_NE(
        testsupport::shell("cat '" + dir_ + "/glyphcam/preferences.ini'").find("ofVideoSettings-="),
        std::string::npos);
}

TEST_F(Grabber, ListDevicesMarksUnavailableOnes) {
    ofVideoGrabber g;
    EXPECT_EQ(printed([&] { g.listDevices(); }),
              "error in list devices, couldn't allocate grabbing component\n");
    script().devices = {{"A", 0}, {"B", 1}};
    printed([&] { g.initGrabber(8, 6); });
    EXPECT_EQ(printed([&] { g.listDevices(); }),
              "-------------------------------------\nlisting available capture devices\n"
              "device[0] A \n(unavailable) device[1] B \n-------------------------------------\n");
}

TEST_F(Grabber, SettingsAreKeptPerDeviceName) {
    const UserDataRecord tuned{{{0x00980900, kControlInteger, 200}, {0x009a0901, kControlMenu, 1}}};
    {
        ofVideoGrabber g;
        printed([&] { g.initGrabber(8, 6); });
        script().channelSettings = tuned;
        EXPECT_TRUE(g.saveSettings());
    }
    script().channelSettings = {};
    ofVideoGrabber again;
    EXPECT_EQ(printed([&] { again.initGrabber(8, 6); }), "");
    EXPECT_EQ(script().channelSettings.controls, tuned.controls);
    EXPECT_TRUE(called("pause"));
    EXPECT_TRUE(called("unpause"));

    // Another camera has nothing stored.
    script().devices = {{"Other", 0}};
    ofVideoGrabber other;
    EXPECT_EQ(printed([&] { other.initGrabber(8, 6); }), "No camera settings to load \n");
    EXPECT_EQ(liveUserData(), 0);
}

TEST_F(Grabber, SettingsFailuresPrintAndReport) {
    ofVideoGrabber idle;
    EXPECT_FALSE(idle.saveSettings());
    EXPECT_FALSE(idle.loadSettings());

    ofVideoGrabber g;
    printed([&] { g.initGrabber(8, 6); });
    script().failures["getChannelSettings"] = -1;
    EXPECT_EQ(printed([&] { EXPECT_FALSE(g.saveSettings()); }),
              "Error getting camera settings -1\n");
    script().failures.clear();
    script().channelSettings = {{{1, kControlInteger, 5}}};
    ASSERT_TRUE(g.saveSettings());

    script().failures = {
        {"getChannelBounds", -1}, {"getVideoRect", -1}, {"setChannelSettings", -50}};
    EXPECT_EQ(printed([&] { EXPECT_FALSE(g.loadSettings()); }),
              "Error in SGGetChannelBounds \nError in SGGetVideoRect \nError applying stored "
              "settings -50 \n");
    script().failures = {{"pause", -1}};
    EXPECT_EQ(printed([&] { EXPECT_TRUE(g.loadSettings()); }), "Error in SGPause\n");

    // Preferences that cannot be written: the store reports false.
    script().failures.clear();
    testsupport::shell("rm -rf '" + dir_ + "/glyphcam'; touch '" + dir_ + "/glyphcam'");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(g.saveSettings());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(liveUserData(), 0);
}

TEST_F(Grabber, SettingsFromAnotherVersionAreNotApplied) {
    // Stored by a future glyphcam: version 2 of the record.
    UserDataRecord r{{{1, kControlInteger, 5}}};
    std::vector<uint8_t> bytes = encodeSettings(r);
    bytes[4] = 2;
    const uint32_t crc = crc32(bytes.data(), bytes.size() - 4);
    for (int i = 0; i < 4; ++i) bytes[bytes.size() - 4 + i] = static_cast<uint8_t>(crc >> (8 * i));
    prefs::setAppValue("ofVideoSettings-Cam", bytes);
    ASSERT_EQ(prefs::appSynchronize(), noErr);

    ofVideoGrabber g;
    EXPECT_EQ(printed([&] { g.initGrabber(8, 6); }), "No camera settings to load \n");
    EXPECT_TRUE(g.bGrabberReady);
    EXPECT_FALSE(called("setChannelSettings"));
    // The stored bytes are left for the version that wrote them.
    EXPECT_EQ(*prefs::copyAppValue("ofVideoSettings-Cam"), bytes);
}

TEST_F(Grabber, VideoSettingsRunsTheDialogAndStoresWhatItLeaves) {
    ofVideoGrabber none;
    EXPECT_EQ(printed([&] { none.videoSettings(); }), "Error in SGGetChannelBounds \n");

    ofVideoGrabber g;
    printed([&] { g.initGrabber(8, 6); });
    script().failures = {{"settingsDialog", -128}};
    EXPECT_EQ(printed([&] { g.videoSettings(); }),
              "No camera settings to load \nerror in  dialogue\n");
    EXPECT_TRUE(called("settingsDialog 0"));
    // A cancelled dialog stores nothing, and the picture moves on.
    EXPECT_FALSE(prefs::copyAppValue("ofVideoSettings-Cam"));
    EXPECT_FALSE(script().paused);
    script().pendingFrames = {5};
    g.grabFrame();
    EXPECT_TRUE(g.isFrameNew());

    script().failures.clear();
    script().channelSettings = {{{1, kControlInteger, 9}}};
    EXPECT_EQ(printed([&] { g.videoSettings(); }), "No camera settings to load \n");
    EXPECT_FALSE(script().paused);
    ofVideoGrabber reader;
    script().channelSettings = {};
    printed([&] { reader.initGrabber(8, 6); });
    EXPECT_EQ(script().channelSettings.controls.size(), 1u);

    for (const char* failing : {"getVideoRect", "pause"}) {
        script().failures = {{failing, -1}};
        EXPECT_EQ(printed([&] { g.videoSettings(); }), std::string(failing) == "pause"
                                                           ? "Error in SGPause\n"
                                                           : "Error in SGGetVideoRect \n");
    }
}

TEST_F(Grabber, CloseReleasesEachThingOnce) {
    {
        ofVideoGrabber g;
        printed([&] { g.initGrabber(8, 6); });
        const GLuint tex = g.texture.textureId;
        g.close();
        g.close();
        EXPECT_EQ(script().componentsClosed, 1);
        EXPECT_EQ(g.getPixels(), nullptr);
        EXPECT_FALSE(glIsTexture(tex));
        // Use after close touches nothing that close released.
        g.grabFrame();
        EXPECT_FALSE(g.saveSettings());
        EXPECT_EQ(printed([&] { g.videoSettings(); }), "Error in SGGetChannelBounds \n");
    }
    EXPECT_EQ(script().componentsClosed, 1);
}

TEST_F(Grabber, RepeatedInitKeepsTheComponentAndTakesTheNewSize) {
    ofVideoGrabber g;
    printed([&] { g.initGrabber(8, 6); });
    printed([&] { g.initGrabber(16, 12); });
    EXPECT_EQ(script().componentsOpened, 1);
    EXPECT_EQ(g.width, 16);
    script().pendingFrames = {3};
    g.grabFrame();
    EXPECT_TRUE(g.isFrameNew());
    EXPECT_EQ(g.getPixels()[(16 * 12 - 1) * 3], static_cast<unsigned char>(3 + 16 * 12 - 1));
}

TEST_F(Grabber, OutOfRangeSizesAreRefused) {
    for (auto [w, h] : {std::pair{0, 48}, {64, -1}, {32768, 48}, {64, 40000}}) {
        ofVideoGrabber g;
        const std::string out = printed([&] { g.initGrabber(w, h); });
        EXPECT_NE(out.find("out of range"), std::string::npos) << w << "x" << h;
        EXPECT_EQ(script().componentsOpened, 0);
        EXPECT_EQ(g.width, 320);
    }
}

}  // namespace
