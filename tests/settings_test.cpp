// Frame conversion, stored capture settings and the dialog filter. Every test
// points XDG_CONFIG_HOME at a fresh temporary folder.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "glyphcam/capture/ofCaptureSettings.h"
#include "platform/preferences/preferences.h"
#include "platform/services/handles.h"
#include "support/child.h"
#include "support/temp_dir.h"
#include "testing/seams.h"

using namespace platform;
using testsupport::runInChild;

namespace {

TEST(ConvertPixels, DropsAlphaKeepsRowOrderAndStopsAtTheEnd) {
    const unsigned char src[] = {1, 10, 11, 12, 2, 20, 21, 22,   // top row
                                 3, 30, 31, 32, 4, 40, 41, 42};  // bottom row
    unsigned char dst[12 + 4];
    std::fill(std::begin(dst), std::end(dst), 0xEE);
    convertPixels(src, dst, 2, 2);
    const unsigned char want[] = {10, 11, 12, 20, 21, 22, 30, 31, 32, 40, 41, 42};
    EXPECT_TRUE(std::equal(want, want + 12, dst));
    for (int i = 12; i < 16; ++i) EXPECT_EQ(dst[i], 0xEE) << "wrote past the end at " << i;

    for (auto [w, h] : {std::pair{0, 2}, {2, 0}, {-1, 2}, {2, -3}}) {
        std::fill(std::begin(dst), std::end(dst), 0xEE);
        convertPixels(src, dst, w, h);
        for (unsigned char b : dst) EXPECT_EQ(b, 0xEE);
    }
}

TEST(ConvertPixels, EverySizeMatchesTheBytewiseRule) {
    // Sizes around the vector widths, each with guard bytes after the end.
    for (auto [w, h] : {std::pair{1, 1},
                        {3, 1},
                        {7, 1},
                        {8, 1},
                        {11, 1},
                        {13, 3},
                        {16, 1},
                        {17, 2},
                        {64, 48},
                        {5, 7}}) {
        const size_t n = static_cast<size_t>(w) * h;
        std::vector<unsigned char> src(n * 4), dst(n * 3 + 16, 0xEE);
        for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(i * 37 + 1);
        convertPixels(src.data(), dst.data(), w, h);
        for (size_t p = 0; p < n; ++p)
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(dst[p * 3 + c], src[p * 4 + 1 + c]) << w << "x" << h << " pixel " << p;
        for (size_t i = n * 3; i < dst.size(); ++i) ASSERT_EQ(dst[i], 0xEE) << w << "x" << h;
    }
}

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

UserDataRecord sampleRecord() {
    return UserDataRecord{{{0x00980900, kControlInteger, 128},
                           {0x0098090c, kControlBoolean, 1},
                           {0x009a0901, kControlMenu, 1},
                           {0x009a0902, kControlInteger, -300}}};
}

class Settings : public ::testing::Test {
  protected:
    void SetUp() override { setenv("XDG_CONFIG_HOME", dir_.c_str(), 1); }
    void TearDown() override {
        chmod((dir_ + "/glyphcam").c_str(), 0700);
        unsetenv("XDG_CONFIG_HOME");
    }
    std::string file() const { return dir_ + "/glyphcam/preferences.ini"; }
    const testsupport::TempDir tmp_{"prefs"};
    const std::string& dir_ = tmp_.path();
};

TEST_F(Settings, NothingStoredGivesParamErrAndLeavesTheRecordNull) {
    UserData got = nullptr;
    EXPECT_EQ(GetSettingsPreference("ofVideoSettings-Nothing", &got), paramErr);
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(SaveSettingsPreference("ofVideoSettings-Null", nullptr), paramErr);
    EXPECT_FALSE(g_file_test(file().c_str(), G_FILE_TEST_EXISTS));
}

TEST_F(Settings, StoredInOneProcessReadsBackInAnotherByteForByte) {
    const auto stored = runInChild([] {
        UserDataRecord r = sampleRecord();
        printf("%d", SaveSettingsPreference("ofVideoSettings-Cam", &r));
    });
    EXPECT_EQ(stored.out, "0");
    const auto read = runInChild([] {
        UserData got = nullptr;
        const OSErr err = GetSettingsPreference("ofVideoSettings-Cam", &got);
        printf("%d %d", err, got && encodeSettings(*got) == encodeSettings(sampleRecord()));
        disposeUserData(got);
    });
    EXPECT_EQ(read.out, "0 1");
    EXPECT_EQ(liveHandles(), 0);
}

TEST_F(Settings, StoringAgainReplacesAndOtherKeysSurvive) {
    UserDataRecord a = sampleRecord(), b{{{1, kControlInteger, 7}}};
    ASSERT_EQ(SaveSettingsPreference("ofVideoSettings-A", &a), noErr);
    // Another program stores another camera's settings meanwhile.
    runInChild([] {
        UserDataRecord other{{{2, kControlBoolean, 0}}};
        SaveSettingsPreference("ofVideoSettings-B", &other);
    });
    ASSERT_EQ(SaveSettingsPreference("ofVideoSettings-A", &b), noErr);
    UserData got = nullptr;
    ASSERT_EQ(GetSettingsPreference("ofVideoSettings-A", &got), noErr);
    EXPECT_EQ(got->controls, b.controls);
    disposeUserData(got);
    got = nullptr;
    EXPECT_EQ(GetSettingsPreference("ofVideoSettings-B", &got), noErr);
    disposeUserData(got);
}

TEST_F(Settings, AwkwardDeviceNamesRoundTrip) {
    const std::string names[] = {
        "HD Webcam = [1] # x", "line\nfeed",        std::string("nul\0in", 6),
        "Kamera \xe4\xf6\xfc", "%41 not an escape", "",
        "[settings]"};
    UserDataRecord r = sampleRecord();
    int i = 0;
    for (const std::string& n : names) {
        r.controls[0].value = i++;
        ASSERT_EQ(SaveSettingsPreference("ofVideoSettings-" + n, &r), noErr) << n;
    }
    i = 0;
    for (const std::string& n : names) {
        UserData got = nullptr;
        ASSERT_EQ(GetSettingsPreference("ofVideoSettings-" + n, &got), noErr) << n;
        EXPECT_EQ(got->controls[0].value, i++) << n;
        disposeUserData(got);
        EXPECT_EQ(prefs::decodeKey(prefs::encodeKey(n)), n);
    }
    // The file stays one group of plain key lines.
    GKeyFile* kf = g_key_file_new();
    EXPECT_TRUE(g_key_file_load_from_file(kf, file().c_str(), G_KEY_FILE_NONE, nullptr));
    gsize groups = 0;
    g_strfreev(g_key_file_get_groups(kf, &groups));
    EXPECT_EQ(groups, 1u);
    g_key_file_free(kf);
}

TEST_F(Settings, CorruptFileIsSetAsideAndReadingGoesOn) {
    g_mkdir_with_parents((dir_ + "/glyphcam").c_str(), 0700);
    const std::string junk = "this is [not a key file\n\x01\x02";
    g_file_set_contents(file().c_str(), junk.data(), static_cast<gssize>(junk.size()), nullptr);

    testing::internal::CaptureStderr();
    UserData got = nullptr;
    EXPECT_EQ(GetSettingsPreference("ofVideoSettings-Cam", &got), paramErr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("could not be read"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);

    const std::string aside = testsupport::shell("ls " + dir_ + "/glyphcam | grep corrupt");
    ASSERT_FALSE(aside.empty());
    EXPECT_EQ(slurp(dir_ + "/glyphcam/" + aside.substr(0, aside.size() - 1)), junk);
    UserDataRecord r = sampleRecord();
    EXPECT_EQ(SaveSettingsPreference("ofVideoSettings-Cam", &r), noErr);
}

TEST_F(Settings, DamagedBlobsAreRefusedCleanly) {
    UserDataRecord r = sampleRecord();
    ASSERT_EQ(SaveSettingsPreference("ofVideoSettings-Cam", &r), noErr);
    const prefs::Bytes good = *prefs::copyAppValue("ofVideoSettings-Cam");
    prefs::Bytes truncated(good.begin(), good.end() - 5), flipped = good;
    flipped[20] ^= 0x10;
    for (const prefs::Bytes& bad : {truncated, flipped, prefs::Bytes{}, prefs::Bytes{'V', 'C'}}) {
        prefs::setAppValue("ofVideoSettings-Bad", bad);
        ASSERT_EQ(prefs::appSynchronize(), noErr);
        UserData got = nullptr;
        EXPECT_EQ(GetSettingsPreference("ofVideoSettings-Bad", &got), badDataErr);
        EXPECT_EQ(got, nullptr);
    }
    EXPECT_EQ(liveHandles(), 0);
    EXPECT_EQ(liveUserData(), 0);
}

TEST_F(Settings, UnwritableDirectoryReportsAnError) {
    if (geteuid() == 0) {
        // root writes anywhere: make the config folder a file instead.
        g_file_set_contents((dir_ + "/glyphcam").c_str(), "x", 1, nullptr);
    } else {
        g_mkdir_with_parents((dir_ + "/glyphcam").c_str(), 0500);
    }
    UserDataRecord r = sampleRecord();
    testing::internal::CaptureStderr();
    EXPECT_EQ(SaveSettingsPreference("ofVideoSettings-Cam", &r), ioErr);
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(liveHandles(), 0);
}

TEST_F(Settings, UnreadableFileIsReportedAndLeftAlone) {
    // A folder where the file should be: reading fails, nothing is renamed.
    g_mkdir_with_parents(file().c_str(), 0700);
    testing::internal::CaptureStderr();
    UserData got = nullptr;
    EXPECT_EQ(GetSettingsPreference("ofVideoSettings-Cam", &got), paramErr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("could not be read"), std::string::npos);
    EXPECT_TRUE(g_file_test(file().c_str(), G_FILE_TEST_IS_DIR));
    EXPECT_EQ(testsupport::shell("ls " + dir_ + "/glyphcam | grep -c corrupt"), "0\n");
    // Nor is it written over: it may hold values we could not read.
    UserDataRecord r = sampleRecord();
    testing::internal::CaptureStderr();
    EXPECT_EQ(SaveSettingsPreference("ofVideoSettings-Cam", &r), ioErr);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(g_file_test(file().c_str(), G_FILE_TEST_IS_DIR));
}

// A small file system of our own, full or read-only, to write the store on.
class SmallDisk : public Settings {
  protected:
    void SetUp() override {
        Settings::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "mounting a small file system needs root";
        mount_ = dir_ + "/disk";
        g_mkdir_with_parents(mount_.c_str(), 0700);
        if (system(("mount -t tmpfs -o size=64k tmpfs '" + mount_ + "' 2>/dev/null").c_str()) != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here";
        mounted_ = true;
        setenv("XDG_CONFIG_HOME", mount_.c_str(), 1);
        UserDataRecord r = sampleRecord();
        ASSERT_EQ(SaveSettingsPreference("ofVideoSettings-Old", &r), noErr);
        before_ = slurp(mount_ + "/glyphcam/preferences.ini");
    }
    void TearDown() override {
        if (mounted_)
            system(("umount '" + mount_ + "'").c_str());
        Settings::TearDown();
    }
    // A store that must fail, and leave the old file exactly as it was.
    void expectRefusedAndIntact() {
        UserDataRecord r = sampleRecord();
        testing::internal::CaptureStderr();
        EXPECT_EQ(SaveSettingsPreference("ofVideoSettings-New", &r), ioErr);
        EXPECT_NE(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(slurp(mount_ + "/glyphcam/preferences.ini"), before_);
        UserData got = nullptr;
        EXPECT_EQ(GetSettingsPreference("ofVideoSettings-Old", &got), noErr);
        disposeUserData(got);
    }
    std::string mount_, before_;
    bool mounted_ = false;
};

TEST_F(SmallDisk, FullDiskKeepsTheOldFile) {
    testsupport::shell("dd if=/dev/zero of='" + mount_ + "/filler' bs=1k count=64 2>/dev/null");
    expectRefusedAndIntact();
}

TEST_F(SmallDisk, ReadOnlyDiskKeepsTheOldFile) {
    ASSERT_EQ(system(("mount -o remount,ro '" + mount_ + "'").c_str()), 0);
    expectRefusedAndIntact();
}

TEST_F(Settings, HandleAndSerialiseFailuresAreReturned) {
    UserDataRecord r = sampleRecord();
    failNextNewHandleForTesting(memFullErr);
    EXPECT_EQ(SaveSettingsPreference("ofVideoSettings-Cam", &r), memFullErr);
    failNextPutUserDataForTesting(-1);
    EXPECT_EQ(SaveSettingsPreference("ofVideoSettings-Cam", &r), -1);
    EXPECT_FALSE(prefs::copyAppValue("ofVideoSettings-Cam").has_value());
    EXPECT_EQ(liveHandles(), 0);
}

TEST(SettingsBlob, MalformedFormsAreRejected) {
    const std::vector<uint8_t> good = encodeSettings(sampleRecord());
    UserDataRecord out;
    ASSERT_TRUE(decodeSettings(good.data(), good.size(), &out));
    EXPECT_EQ(out.controls, sampleRecord().controls);
    EXPECT_EQ(encodeSettings(out), good);

    auto resealed = [](std::vector<uint8_t> b) {
        const uint32_t c = crc32(b.data(), b.size() - 4);
        for (int i = 0; i < 4; ++i) b[b.size() - 4 + i] = static_cast<uint8_t>(c >> (8 * i));
        return b;
    };
    auto with = [&](size_t at, uint8_t v) {
        auto b = good;
        b[at] = v;
        return resealed(b);
    };
    std::vector<uint8_t> trailing = good;
    trailing.insert(trailing.end() - 4, 0);
    UserDataRecord dup = sampleRecord();
    dup.controls[1].id = dup.controls[0].id;
    const std::vector<std::vector<uint8_t>> bad = {
        {},
        std::vector<uint8_t>(good.begin(), good.begin() + 15),
        with(0, 'X'),         // magic
        with(4, 2),           // version
        with(6, 5),           // count disagrees with length
        with(8, 47),          // length field off by one
        resealed(trailing),   // a byte too many
        with(12 + 4, 7),      // unknown type
        with(12 + 5, 1),      // non-zero pad
        encodeSettings(dup),  // ids not ascending
        [&] {
            auto b = good;
            b[20] ^= 1;
            return b;
        }(),  // checksum
    };
    for (size_t i = 0; i < bad.size(); ++i)
        EXPECT_FALSE(decodeSettings(bad[i].data(), bad[i].size(), &out)) << "case " << i;
}

// A record names the camera it was taken from, so that twins keep records
// of their own; a record without it (stored before it was kept) reads as ever.
TEST(SettingsBlob, TheCameraRoundTripsBesideTheControls) {
    UserDataRecord twin = sampleRecord();
    twin.camera = "usb-0000:00:14.0-2";
    const std::vector<uint8_t> bytes = encodeSettings(twin);
    UserDataRecord out;
    ASSERT_TRUE(decodeSettings(bytes.data(), bytes.size(), &out));
    EXPECT_EQ(out.controls, twin.controls);
    EXPECT_EQ(out.camera, twin.camera);
    EXPECT_EQ(encodeSettings(out), bytes);
    const std::vector<uint8_t> old = encodeSettings(sampleRecord());
    ASSERT_TRUE(decodeSettings(old.data(), old.size(), &out));
    EXPECT_EQ(out.camera, "");
    EXPECT_EQ(old.size() + 1 + twin.camera.size(), bytes.size());

    auto resealed = [](std::vector<uint8_t> b) {
        const uint32_t c = crc32(b.data(), b.size() - 4);
        for (int i = 0; i < 4; ++i) b[b.size() - 4 + i] = static_cast<uint8_t>(c >> (8 * i));
        return b;
    };
    const size_t lengthAt = 12 + 12 * twin.controls.size();
    std::vector<uint8_t> flagsOnly = old, unknownFlag = bytes, longer = bytes, shorter = bytes;
    flagsOnly[5] = 1;  // flagged, nothing follows
    unknownFlag[5] = 3;
    ++longer[lengthAt];  // says one byte more than there is
    --shorter[lengthAt];
    for (const auto& b : {flagsOnly, unknownFlag, longer, shorter})
        EXPECT_FALSE(decodeSettings(resealed(b).data(), b.size(), &out));

    // What a record keeps of a camera is cut to what its length byte holds.
    twin.camera = std::string(300, 'c');
    const std::vector<uint8_t> cut = encodeSettings(twin);
    ASSERT_TRUE(decodeSettings(cut.data(), cut.size(), &out));
    EXPECT_EQ(out.camera, std::string(kMaxCameraBytes, 'c'));
}

TEST(DialogFilter, HandlesOnlyTheUpdateOfItsOwnWindow) {
    clearUpdateCalls();
    short item = 0;
    EventRecord mouse{1, 0};
    EventRecord key{3, 0};
    EventRecord otherWindow{updateEvt, 0x1234};
    EXPECT_FALSE(SeqGrabberModalFilterUPP(nullptr, &mouse, &item, 0));
    EXPECT_FALSE(SeqGrabberModalFilterUPP(nullptr, &key, &item, 0));
    EXPECT_FALSE(SeqGrabberModalFilterUPP(nullptr, &otherWindow, &item, 0));
    EXPECT_TRUE(updateCalls().empty());

    EventRecord own{updateEvt, 0};
    EXPECT_TRUE(SeqGrabberModalFilterUPP(nullptr, &own, &item, 0));
    ASSERT_EQ(updateCalls().size(), 2u);
    EXPECT_TRUE(updateCalls()[0].begin);
    EXPECT_FALSE(updateCalls()[1].begin);
    EXPECT_EQ(updateCalls()[0].window, nullptr);
}

}  // namespace
