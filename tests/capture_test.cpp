// The capture layer under the grabber: scaling, the test card, Video4Linux
// through a fake of its system calls, controls, the settings prompt and the
// component that puts them together.
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "glyphcam/capture/ofVideoGrabber.h"
#include "platform/capture/backend.h"
#include "platform/capture/camera_names.h"
#include "platform/capture/clock.h"
#include "platform/capture/frame_handover.h"
#include "platform/capture/scaler.h"
#include "platform/capture/seams.h"
#include "platform/capture/sequence_grabber.h"
#include "platform/capture/settings_model.h"
#include "platform/capture/settings_prompt.h"
#include "platform/capture/settings_view.h"
#include "platform/capture/testcard/pattern_source.h"
#include "platform/capture/utf8.h"
#include "platform/capture/v4l2/node_watch.h"
#include "platform/capture/v4l2/v4l2_source.h"
#include "platform/desktop/report.h"
#include "platform/desktop/utf8.h"
#include "platform/services/handles.h"
#include "support/child.h"
#include "support/fake_v4l2.h"
#include "support/offered_cameras.h"
#include "support/temp_dir.h"
#include "support/terminal_text.h"
#include "testing/seams.h"

using namespace platform;
using namespace platform::capture;
using testsupport::FakeControl;
using testsupport::FakeNode;
using testsupport::FakeV4l2;

namespace {

// ---- Scaling

std::vector<uint8_t> scaled(const std::vector<uint8_t>& rgb, int sw, int sh, int stride, int dw,
                            int dh) {
    Scaler s;
    s.configure(sw, sh, dw, dh);
    std::vector<uint8_t> out(dw * dh * 4, 0);
    s.scale(rgb.data(), stride, out.data());
    return out;
}

// The red, green and blue of pixel (x, y) of a scaled frame (ARGB, w wide).
std::vector<int> rgbAt(const std::vector<uint8_t>& argb, int w, int x, int y) {
    const uint8_t* p = &argb[(static_cast<size_t>(y) * w + x) * 4];
    return {p[1], p[2], p[3]};
}

TEST(Scaler, UniformStaysExactAtEveryRatio) {
    for (auto [sw, sh] :
         {std::pair{160, 120}, {240, 180}, {64, 48}, {32, 24}, {320, 180}, {7, 5}}) {
        std::vector<uint8_t> rgb(sw * sh * 3);
        for (size_t i = 0; i < rgb.size(); i += 3) rgb[i] = 200, rgb[i + 1] = 17, rgb[i + 2] = 93;
        const auto out = scaled(rgb, sw, sh, sw * 3, 64, 48);
        for (size_t i = 0; i < out.size(); i += 4) {
            ASSERT_EQ(out[i], 0xFF);
            ASSERT_EQ(out[i + 1], 200) << sw << "x" << sh;
            ASSERT_EQ(out[i + 2], 17);
            ASSERT_EQ(out[i + 3], 93);
        }
    }
}

TEST(Scaler, AveragesAreExact) {
    struct Case {
        int sw, sh, dw, dh;
        std::vector<int> red;   // source red channel, row by row
        std::vector<int> want;  // destination red channel
    } cases[] = {
        {4, 2, 2, 1, {0, 10, 20, 40, 100, 110, 120, 140}, {55, 80}},        // 2 x 2 boxes
        {3, 3, 2, 2, {0, 30, 90, 0, 30, 90, 0, 30, 90}, {10, 70, 10, 70}},  // 1.5-pixel boxes
        {1, 1, 2, 2, {77}, {77, 77, 77, 77}},                               // enlarged
        {8,
         2,
         2,
         1,
         {9, 9, 10, 20, 30, 40, 9, 9, 9, 9, 50, 60, 70, 80, 9, 9},
         {35, 55}},  // 4:1 cropped to 2:1
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> rgb(c.sw * c.sh * 3, 0);
        for (int i = 0; i < c.sw * c.sh; ++i) rgb[i * 3] = static_cast<uint8_t>(c.red[i]);
        const auto out = scaled(rgb, c.sw, c.sh, c.sw * 3, c.dw, c.dh);
        std::vector<int> red;
        for (int i = 0; i < c.dw * c.dh; ++i) red.push_back(out[i * 4 + 1]);
        EXPECT_EQ(red, c.want) << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh;
    }
}

TEST(Scaler, TurnedAndMirroredPicturesComeOutUpright) {
    // A 3 x 2 picture as it came (rows padded with 0xEE), scaled 1:1 to its
    // upright size: every pixel lands where the transform's inverse puts it.
    const int sw = 3, sh = 2, stride = sw * 3 + 5;
    const int red[] = {1, 2, 3, 4, 5, 6};
    std::vector<uint8_t> rgb(stride * sh, 0xEE);
    for (int i = 0; i < sw * sh; ++i) {
        uint8_t* p = &rgb[(i / sw) * stride + (i % sw) * 3];
        p[0] = static_cast<uint8_t>(red[i]), p[1] = static_cast<uint8_t>(100 + red[i]), p[2] = 0;
    }
    using O = platform::capture::Orientation;
    struct Case {
        O o;
        std::vector<int> want;  // upright, row by row
    } cases[] = {
        {O::Upright, {1, 2, 3, 4, 5, 6}},     {O::Turned90, {4, 1, 5, 2, 6, 3}},
        {O::Turned180, {6, 5, 4, 3, 2, 1}},   {O::Turned270, {3, 6, 2, 5, 1, 4}},
        {O::Mirrored, {3, 2, 1, 6, 5, 4}},    {O::Mirrored90, {1, 4, 2, 5, 3, 6}},
        {O::Mirrored180, {4, 5, 6, 1, 2, 3}}, {O::Mirrored270, {6, 3, 5, 2, 4, 1}},
    };
    Scaler s;
    for (const Case& c : cases) {
        const bool quarter = platform::capture::swapsSides(c.o);
        const int dw = quarter ? sh : sw, dh = quarter ? sw : sh;
        // One scaler for all, as a camera whose orientation changes uses it.
        s.configure(sw, sh, dw, dh, c.o);
        ASSERT_TRUE(s.configuredFor(sw, sh, dw, dh, c.o));
        std::vector<uint8_t> out(dw * dh * 4, 0);
        s.scale(rgb.data(), stride, out.data());
        std::vector<int> got;
        for (int i = 0; i < dw * dh; ++i) {
            got.push_back(out[i * 4 + 1]);
            EXPECT_EQ(out[i * 4 + 2], 100 + out[i * 4 + 1]) << static_cast<int>(c.o);
            EXPECT_EQ(out[i * 4 + 3], 0) << static_cast<int>(c.o);
        }
        EXPECT_EQ(got, c.want) << "orientation " << static_cast<int>(c.o);
    }
}

TEST(Scaler, AQuarterTurnedPictureFillsTheDestinationLikeAnyOther) {
    // 120 x 160 quadrants sent turned a quarter counter-clockwise: upright it
    // is 160 x 120, whole in 64 x 48, each quadrant in its own corner.
    const auto up = testsupport::quadrants(160, 120);
    std::vector<uint8_t> turned(120 * 160 * 3);
    for (int y = 0; y < 120; ++y)
        for (int x = 0; x < 160; ++x)  // upright (x, y) is at (y, 159 - x)
            std::memcpy(&turned[((159 - x) * 120 + y) * 3], &up[(y * 160 + x) * 3], 3);
    Scaler s;
    s.configure(120, 160, 64, 48, platform::capture::Orientation::Turned90);
    std::vector<uint8_t> out(64 * 48 * 4);
    s.scale(turned.data(), 120 * 3, out.data());
    auto px = [&](int x, int y) { return rgbAt(out, 64, x, y); };
    EXPECT_EQ(px(0, 0), (std::vector<int>{255, 0, 0}));
    EXPECT_EQ(px(63, 0), (std::vector<int>{0, 255, 0}));
    EXPECT_EQ(px(0, 47), (std::vector<int>{0, 0, 255}));
    EXPECT_EQ(px(63, 47), (std::vector<int>{255, 255, 255}));
}

// The worker turns a picture upright as it hands it over, in tiles: a
// picture whose sides are no multiple of the tile comes out exactly upright
// at 1:1 for every transform, and an upright one after it is untouched.
TEST(FrameHandover, TurnedPicturesAreHandedOverUpright) {
    const int uw = 70, uh = 45;  // the upright picture
    std::vector<uint8_t> up(uw * uh * 3);
    for (size_t i = 0; i < up.size(); ++i) up[i] = static_cast<uint8_t>(i * 31 + i / 7);
    FrameHandover h;
    h.reset(uw, uh, uw, uh);
    for (int t = 0; t < platform::capture::kOrientations; ++t) {
        const auto o = static_cast<platform::capture::Orientation>(t);
        const bool quarter = platform::capture::swapsSides(o);
        const int w = quarter ? uh : uw, ht = quarter ? uw : uh;
        // Turned pixel by pixel, the plain way: mirrored left to right
        // first for 4..7, then quarter turns counter-clockwise.
        uint8_t* sent = h.back(w, ht, o);
        for (int y = 0; y < uh; ++y)
            for (int x = 0; x < uw; ++x) {
                int px = t >= 4 ? uw - 1 - x : x, py = y, pw = uw, ph = uh;
                for (int k = 0; k < t % 4; ++k) {
                    const int nx = py, ny = pw - 1 - px;
                    px = nx, py = ny;
                    std::swap(pw, ph);
                }
                std::memcpy(&sent[(py * w + px) * 3], &up[(y * uw + x) * 3], 3);
            }
        h.publish();
        std::vector<uint8_t> argb(uw * uh * 4);
        ASSERT_TRUE(h.take(argb.data(), uw, uh)) << t;
        int wrong = 0;
        for (int i = 0; i < uw * uh; ++i)
            wrong += argb[i * 4 + 1] != up[i * 3] || argb[i * 4 + 2] != up[i * 3 + 1] ||
                     argb[i * 4 + 3] != up[i * 3 + 2];
        EXPECT_EQ(wrong, 0) << "orientation " << t;
    }
}

TEST(Scaler, CornersStayInTheirCornersAndPaddingNeverLeaks) {
    const int sw = 160, sh = 120, stride = sw * 3 + 12;
    std::vector<uint8_t> rgb(stride * sh, 0xEE);  // padding bytes 0xEE
    const auto q = testsupport::quadrants(sw, sh);
    for (int y = 0; y < sh; ++y) std::memcpy(&rgb[y * stride], &q[y * sw * 3], sw * 3);
    const auto out = scaled(rgb, sw, sh, stride, 64, 48);
    auto px = [&](int x, int y) { return rgbAt(out, 64, x, y); };
    EXPECT_EQ(px(0, 0), (std::vector<int>{255, 0, 0}));
    EXPECT_EQ(px(63, 0), (std::vector<int>{0, 255, 0}));
    EXPECT_EQ(px(0, 47), (std::vector<int>{0, 0, 255}));
    EXPECT_EQ(px(63, 47), (std::vector<int>{255, 255, 255}));
}

TEST(Scaler, WideSourcesLoseTheirSidesAndDetailAverages) {
    // 320 x 180 with 40-pixel red bands left and right: cropped to 240 x 180.
    std::vector<uint8_t> wide(320 * 180 * 3, 0);
    for (int y = 0; y < 180; ++y)
        for (int x : {0, 39, 280, 319})
            for (int k = (x < 40 ? 0 : 280); k < (x < 40 ? 40 : 320); ++k)
                wide[(y * 320 + k) * 3] = 255;
    for (uint8_t v : scaled(wide, 320, 180, 320 * 3, 64, 48)) EXPECT_TRUE(v == 0 || v == 0xFF);

    // A one-pixel checkerboard is grey, not a sampled pattern.
    std::vector<uint8_t> board(160 * 120 * 3);
    for (int y = 0; y < 120; ++y)
        for (int x = 0; x < 160; ++x)
            std::memset(&board[(y * 160 + x) * 3], (x + y) % 2 ? 255 : 0, 3);
    const auto out = scaled(board, 160, 120, 160 * 3, 64, 48);
    for (size_t i = 0; i < out.size(); i += 4) EXPECT_NEAR(out[i + 1], 128, 26);
}

// ---- Test card

std::atomic<int64_t> gNowMs{0};  // read by capture workers too
int64_t manualClock() {
    return gNowMs;
}

TEST(TestCard, FramesArePinnedAndMove) {
    std::vector<uint8_t> a(kTestCardWidth * kTestCardHeight * 3), b(a.size());
    // Golden checksums of frames 0, 1 and 255: any change to the pattern shows here.
    std::vector<uint32_t> sums;
    for (uint32_t n : {0u, 1u, 255u}) {
        renderTestCard(n, a.data());
        sums.push_back(crc32(a.data(), a.size()));
    }
    EXPECT_EQ(sums, (std::vector<uint32_t>{2903545026u, 2492216081u, 3000616403u}));

    renderTestCard(10, a.data());
    renderTestCard(11, b.data());
    int changed = 0;
    for (size_t i = 0; i < a.size(); i += 3)
        changed += a[i] != b[i] || a[i + 1] != b[i + 1] || a[i + 2] != b[i + 2];
    EXPECT_GT(changed, static_cast<int>(a.size() / 3 / 2));
}

TEST(TestCard, ScaledPictureKeepsBarsAndCounter) {
    setClockForTesting(manualClock);
    gNowMs = 0;
    TestCardSource card;
    ASSERT_TRUE(card.open(64, 48));
    std::vector<uint8_t> argb(64 * 48 * 4, 0);
    ASSERT_TRUE(card.idle(argb.data(), 64, 48));
    EXPECT_FALSE(card.idle(argb.data(), 64, 48));  // same tick: no new frame
    gNowMs = 167;                                  // frame 5: 00000101
    ASSERT_TRUE(card.idle(argb.data(), 64, 48));
    auto at = [&](int x, int y, int c) { return argb[(y * 64 + x) * 4 + 1 + c]; };
    // Top band: red, green, blue from the left.
    EXPECT_EQ(at(2, 2, 0), 255);
    EXPECT_EQ(at(2, 2, 2), 0);
    EXPECT_EQ(at(10, 2, 1), 255);
    EXPECT_EQ(at(18, 2, 2), 255);
    // Counter blocks (8 x 6 at this size): bits 7..0 of 5.
    for (int bit = 0; bit < 8; ++bit)
        EXPECT_EQ(at(bit * 8 + 4, 45, 0), (5 >> (7 - bit)) & 1 ? 255 : 0) << bit;
    for (size_t i = 0; i < argb.size(); i += 4) ASSERT_EQ(argb[i], 0xFF);
    setClockForTesting(nullptr);
}

// ---- Frame size choice

TEST(FrameSize, SmallestNotBelowTheRequest) {
    struct Case {
        std::vector<FrameSize> offered;
        FrameSize want;
    } cases[] = {
        {{{160, 120}, {320, 240}, {640, 480}}, {160, 120}},
        {{{640, 360}, {320, 180}}, {320, 180}},
        {{{640, 480}}, {640, 480}},
        {{{32, 24}, {16, 12}}, {32, 24}},  // none big enough: the largest
        {{{176, 144}, {160, 120}}, {160, 120}},
        {{{192, 108}, {144, 108}}, {144, 108}},
        {{{128, 72}, {96, 96}}, {96, 96}},  // equal areas: the aspect nearer 4:3
    };
    for (const Case& c : cases) {
        const FrameSize got = chooseFrameSize(c.offered, {64, 48});
        EXPECT_EQ(got.w, c.want.w);
        EXPECT_EQ(got.h, c.want.h);
    }
}

// ---- Video4Linux through the fake

FakeControl brightness() {
    return {V4L2_CID_BRIGHTNESS, "Brightness", V4L2_CTRL_TYPE_INTEGER, 0, 255, 1, 128, 128};
}
FakeControl exposureAuto() {
    return {V4L2_CID_EXPOSURE_AUTO,
            "Auto Exposure",
            V4L2_CTRL_TYPE_MENU,
            0,
            3,
            1,
            3,
            3,
            0,
            0,
            {"Auto", "Manual Mode", "", "Aperture Priority Mode"}};
}
FakeControl exposureAbsolute() {
    // Inactive (and refusing values) while auto exposure is in aperture priority (3).
    return {V4L2_CID_EXPOSURE_ABSOLUTE,
            "Exposure Time, Absolute",
            V4L2_CTRL_TYPE_INTEGER,
            3,
            2047,
            1,
            250,
            250,
            V4L2_CID_EXPOSURE_AUTO,
            3};
}

class V4l2 : public ::testing::Test {
  protected:
    void SetUp() override {
        setClockForTesting(manualClock);
        gNowMs = 0;
        fake.nodes.resize(1);
    }
    void TearDown() override { setClockForTesting(nullptr); }

    std::vector<uint8_t> uniformYuyv(uint8_t r, uint8_t g, uint8_t b) {
        const FakeNode& n = fake.nodes[0];
        std::vector<uint8_t> rgb(n.fmt.width * n.fmt.height * 3);
        for (size_t i = 0; i < rgb.size(); i += 3) rgb[i] = r, rgb[i + 1] = g, rgb[i + 2] = b;
        return testsupport::rgbToYuyv(rgb, n.fmt.width, n.fmt.height);
    }
    FakeV4l2 fake;
    std::vector<uint8_t> argb = std::vector<uint8_t>(64 * 48 * 4, 0);
};

TEST_F(V4l2, EnumerationKeepsCaptureNodesAndMarksBusyOnes) {
    fake.nodes.resize(7);
    fake.nodes[0] = {"/dev/video0", "HD Webcam"};
    fake.nodes[1] = {"/dev/video1", "HD Webcam"};
    fake.nodes[1].deviceCaps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;  // its metadata node
    fake.nodes[2] = {"/dev/video2", "Locked"};
    fake.nodes[2].openErrno = EACCES;
    fake.nodes[3] = {"/dev/video3", "Streaming Elsewhere"};
    fake.nodes[3].busyElsewhere = true;
    fake.nodes[4] = {"/dev/video4", "HD Webcam"};
    fake.nodes[5] = {"/dev/video5", "Codec"};
    fake.nodes[5].deviceCaps = V4L2_CAP_VIDEO_M2M | V4L2_CAP_STREAMING;
    fake.nodes[6] = {"/dev/video10", std::string(31, 'x')};
    fake.nodes.push_back({"/dev/video11", std::string(31, 'x')});
    fake.nodes.push_back({"/dev/video12", "Gone"});
    fake.nodes.back().openErrno = ENODEV;

    const auto found = enumerateV4l2(fake);
    std::vector<std::string> names;
    for (const auto& d : found) names.push_back(d.name + (d.available ? "" : " (busy)"));
    EXPECT_EQ(names, (std::vector<std::string>{
                         "HD Webcam", "Locked (busy)", "Streaming Elsewhere (busy)", "HD Webcam #2",
                         std::string(31, 'x'), std::string(31, 'x') + " #2"}));
    for (const auto& d : found) EXPECT_LE(d.name.size(), 63u);
    EXPECT_EQ(fake.openFds(), 0);

    // Our own streaming node is busy to others but available to us.
    EXPECT_TRUE(enumerateV4l2(fake, {"/dev/video3"})[2].available);
}

TEST_F(V4l2, NamesCutByTheDriverLoseTheirBrokenLastCharacter) {
    // The card field holds 31 bytes: sixteen two-byte characters do not fit,
    // and the driver's cut leaves half of the sixteenth.
    std::string card;
    for (int i = 0; i < 16; ++i) card += "\xc3\xa4";
    fake.nodes = {FakeNode{"/dev/video0", card}, FakeNode{"/dev/video1", card}};
    const auto found = enumerateV4l2(fake);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].name, card.substr(0, 30));
    EXPECT_EQ(found[1].name, card.substr(0, 30) + " #2");
}

// One naming rule for every route's list: unique names, at most 63 bytes,
// never cut inside a character, nothing in them but text.
TEST(CameraNames, TwinsAreNumberedAndCutBetweenCharacters) {
    const std::string a70(70, 'a');
    std::string umlauts;  // "a" then forty two-byte characters: 81 bytes
    for (int i = 0; i < 40; ++i) umlauts += "\xc3\xa4";
    umlauts = "a" + umlauts;
    struct Case {
        const char* what;
        std::vector<std::string> names, want;
    } cases[] = {
        {"none", {}, {}},
        {"twins", {"X", "X"}, {"X", "X #2"}},
        {"in list order, others between",
         {"X", "Y", "X", "X", "Y"},
         {"X", "Y", "X #2", "X #3", "Y #2"}},
        {"a camera already called \"X #2\"", {"X", "X #2", "X"}, {"X", "X #2", "X #3"}},
        {"long twins make room for the number",
         {a70, a70},
         {a70.substr(0, 63), a70.substr(0, 60) + " #2"}},
        {"names that differ only past the cut",
         {a70 + "1", a70 + "2"},
         {a70.substr(0, 63), a70.substr(0, 60) + " #2"}},
        {"cut between characters, with and without a number",
         {umlauts, umlauts},
         {umlauts.substr(0, 63), umlauts.substr(0, 59) + " #2"}},
        {"what is not text, or a control, is replaced",
         {"Cam\x1b]52;c;aGk=\x07", "Cam\xff"},
         {"Cam\xef\xbf\xbd]52;c;aGk=\xef\xbf\xbd", "Cam\xef\xbf\xbd"}},
        {"two-digit numbers",
         std::vector<std::string>(10, a70),
         {a70.substr(0, 63), a70.substr(0, 60) + " #2", a70.substr(0, 60) + " #3",
          a70.substr(0, 60) + " #4", a70.substr(0, 60) + " #5", a70.substr(0, 60) + " #6",
          a70.substr(0, 60) + " #7", a70.substr(0, 60) + " #8", a70.substr(0, 60) + " #9",
          a70.substr(0, 59) + " #10"}},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> got = uniqueCameraNames(c.names);
        EXPECT_EQ(got, c.want) << c.what;
        for (const std::string& name : got) {
            EXPECT_LE(name.size(), kCameraNameBytes) << c.what;
            EXPECT_TRUE(testsupport::terminalSafe(name)) << c.what << ": " << name;
        }
    }
}

// Which name (and so which settings record) a camera gets, by what
// identifies it against what the stored records say: twins keep their own
// whichever is plugged, alone or together, in either order; a lone camera
// and the records stored before identities were kept keep today's name.
TEST(CameraNames, TwinsKeepTheirOwnRecordsWhicheverIsPlugged) {
    const NamedCamera a{"Twin", "usb-0000:00:14.0-1"}, b{"Twin", "usb-0000:00:14.0-2"};
    using Owners = std::map<std::string, std::string>;
    const Owners both{{"Twin", a.identity}, {"Twin #2", b.identity}};
    struct Case {
        const char* what;
        std::vector<NamedCamera> cameras;
        Owners owners;
        std::vector<std::string> want;
    } cases[] = {
        {"a lone camera, nothing stored", {a}, {}, {"Twin"}},
        {"the other twin alone, nothing stored", {b}, {}, {"Twin"}},
        {"both, nothing stored", {a, b}, {}, {"Twin", "Twin #2"}},
        {"both the other way round: numbered by identity, not place",
         {b, a},
         {},
         {"Twin #2", "Twin"}},
        {"A alone, A's record", {a}, {{"Twin", a.identity}}, {"Twin"}},
        {"B alone, A's record: B never takes it", {b}, {{"Twin", a.identity}}, {"Twin #2"}},
        {"B alone, both records", {b}, both, {"Twin #2"}},
        {"A alone, both records", {a}, both, {"Twin"}},
        {"both, both records", {a, b}, both, {"Twin", "Twin #2"}},
        {"both the other way round, both records", {b, a}, both, {"Twin #2", "Twin"}},
        {"B stored first", {a, b}, {{"Twin", b.identity}}, {"Twin #2", "Twin"}},
        {"A alone after B stored first", {a}, {{"Twin", b.identity}}, {"Twin #2"}},
        {"A alone, only B's record as #2", {a}, {{"Twin #2", b.identity}}, {"Twin"}},
        {"a record from before identities: whichever comes", {b}, {{"Twin", ""}}, {"Twin"}},
        {"leading blanks go before names are made unique",
         {{" Cam", "usb-1"}, {"Cam", "usb-2"}},
         {},
         {"Cam", "Cam #2"}},
        {"a lone camera with leading blanks keeps today's key", {{"  Cam", "usb-1"}}, {}, {"Cam"}},
        {"leading blanks, the other's record", {{" Cam", "usb-2"}}, {{"Cam", "usb-1"}}, {"Cam #2"}},
        {"a camera called \"Twin #2\" beside the twins",
         {a, {"Twin #2", "usb-3"}, b},
         {},
         {"Twin", "Twin #2", "Twin #3"}},
        {"nothing identifies them: list order, records shared as before",
         {{"Cam", ""}, {"Cam", ""}},
         {{"Cam", ""}},
         {"Cam", "Cam #2"}},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> got = stableCameraNames(c.cameras, c.owners);
        EXPECT_EQ(got, c.want) << c.what;
    }
}

// One camera reached two ways is one identity: its bus, which PipeWire's
// Video4Linux node passes on; a node without one is known by its own name.
TEST(CameraNames, IdentityIsTheBusOnEveryRoute) {
    EXPECT_EQ(cameraIdentity("usb-0000:00:14.0-2", "/dev/v4l/by-path/pci-0000:00:14.0-usb-0:2:1.0"),
              cameraIdentity("usb-0000:00:14.0-2", "v4l2_input.pci-0000_00_14.0-usb-0_2_1.0"));
    EXPECT_EQ(cameraIdentity("", "v4l2_input.pci-0000_00_14.0-usb-0_2_1.0"),
              "v4l2_input.pci-0000_00_14.0-usb-0_2_1.0");
    EXPECT_EQ(cameraIdentity("", std::string(300, 'n')).size(), kMaxCameraBytes);
}

// Text from a device or node, wherever it goes next (a widget, an
// accessible name, a settings key, a line): cut between characters, with
// what is not text and every control replaced; a name that was text
// without controls keeps the key earlier versions stored its settings
// under.
TEST(DeviceText, CutBetweenCharactersWithNothingButText) {
    const std::string fffd = "\xef\xbf\xbd";
    const std::string e = "\xc3\xa9";  // é
    struct Case {
        const char* what;
        std::string text;
        size_t most;
        std::string want;
    } cases[] = {
        {"plain", "Brightness", 64, "Brightness"},
        {"cut", std::string(70, 'a'), 64, std::string(64, 'a')},
        {"a character across the cut is dropped", std::string(63, 'a') + e + "bc", 64,
         std::string(63, 'a')},
        {"clipboard escape",
         "\x1b]52;c;aGk=\x07"
         "Bright",
         64, fffd + "]52;c;aGk=" + fffd + "Bright"},
        {"carriage return, cursor home", "A\rB\x1b[H", 64, "A" + fffd + "B" + fffd + "[H"},
        {"a byte that is no character", "50 \xffHz", 64, "50 " + fffd + "Hz"},
        {"a C1 control and DEL",
         "a\xc2\x9b"
         "2Jb\x7f",
         64, "a" + fffd + "2Jb" + fffd},
        {"a sequence cut short inside",
         "a\xc3"
         "b",
         64, "a" + fffd + "b"},
        {"an overlong form", "\xc0\xaf", 64, fffd + fffd},
        {"a replacement that does not fit is left out", "abc\x1b", 5, "abc"},
    };
    for (const Case& c : cases) {
        const std::string got = deviceText(c.text, c.most);
        EXPECT_EQ(got, c.want) << c.what;
        EXPECT_LE(got.size(), c.most) << c.what;
        EXPECT_TRUE(testsupport::terminalSafe(got)) << c.what;
        if (testsupport::terminalSafe(c.text)) {
            EXPECT_EQ(got, utf8::prefix(c.text, c.most)) << c.what << ": another settings key";
        }
    }
}

TEST_F(V4l2, FormatChoice) {
    struct Case {
        std::vector<testsupport::FakeFormat> formats;
        bool noFrameSizes;
        uint32_t wantFourcc;
        FrameSize want;
    } cases[] = {
        {{{V4L2_PIX_FMT_YUYV, {{160, 120}, {320, 240}, {640, 480}}}},
         false,
         V4L2_PIX_FMT_YUYV,
         {160, 120}},
        {{{V4L2_PIX_FMT_MJPEG, {{160, 120}}}, {V4L2_PIX_FMT_YUYV, {{160, 120}}}},
         false,
         V4L2_PIX_FMT_YUYV,
         {160, 120}},
        {{{V4L2_PIX_FMT_MJPEG, {{160, 120}}}, {V4L2_PIX_FMT_YUYV, {{640, 480}}}},
         false,
         V4L2_PIX_FMT_MJPEG,
         {160, 120}},
        {{{V4L2_PIX_FMT_YUYV, {{640, 360}, {320, 180}}}}, false, V4L2_PIX_FMT_YUYV, {320, 180}},
        {{{V4L2_PIX_FMT_YUYV, {}, true}}, false, V4L2_PIX_FMT_YUYV, {64, 48}},
        {{{V4L2_PIX_FMT_YUYV, {{176, 144}}}},
         true,
         V4L2_PIX_FMT_YUYV,
         {176, 144}},  // the driver's answer
        {{{V4L2_PIX_FMT_YUYV, {{32, 24}}}}, false, V4L2_PIX_FMT_YUYV, {32, 24}},
        {{{v4l2_fourcc('X', 'Y', 'Z', '1'), {{64, 48}}}, {V4L2_PIX_FMT_RGB24, {{320, 240}}}},
         false,
         V4L2_PIX_FMT_RGB24,
         {320, 240}},
    };
    for (const Case& c : cases) {
        fake.nodes[0] = FakeNode{};
        fake.nodes[0].formats = c.formats;
        fake.nodes[0].noFrameSizes = c.noFrameSizes;
        V4l2Source s(fake, "/dev/video0", "Fake Camera");
        ASSERT_TRUE(s.open(64, 48));
        EXPECT_EQ(s.format().pixelformat, c.wantFourcc);
        EXPECT_EQ(static_cast<int>(s.format().width), c.want.w);
        EXPECT_EQ(static_cast<int>(s.format().height), c.want.h);
    }
}

TEST_F(V4l2, IdleDrainsToTheNewestGoodFrameWithoutWaiting) {
    V4l2Source s(fake, "/dev/video0", "Fake Camera");
    ASSERT_TRUE(s.open(64, 48));
    EXPECT_FALSE(s.idle(argb.data(), 64, 48));  // nothing ready
    EXPECT_EQ(argb[0], 0);

    ASSERT_TRUE(fake.pushFrame(0, uniformYuyv(255, 0, 0)));
    ASSERT_TRUE(fake.pushFrame(0, uniformYuyv(0, 255, 0)));
    ASSERT_TRUE(fake.pushFrame(0, uniformYuyv(0, 0, 255)));
    ASSERT_TRUE(s.idle(argb.data(), 64, 48));
    EXPECT_EQ(argb[0], 0xFF);
    EXPECT_LT(argb[1], 20);
    EXPECT_LT(argb[2], 20);
    EXPECT_GT(argb[3], 235);
    // Every buffer is back in the queue.
    for (bool q : fake.nodes[0].queued) EXPECT_TRUE(q);

    // Broken frames are dropped; the last picture stays.
    std::fill(argb.begin(), argb.end(), 0);
    ASSERT_TRUE(fake.pushFrame(0, uniformYuyv(255, 255, 255), V4L2_BUF_FLAG_ERROR));
    ASSERT_TRUE(fake.pushFrame(0, {}));
    ASSERT_TRUE(fake.pushFrame(0, std::vector<uint8_t>(100, 0x80)));  // short
    EXPECT_FALSE(s.idle(argb.data(), 64, 48));
    EXPECT_EQ(argb[0], 0);

    // An interrupted call is retried.
    fake.failNext(VIDIOC_DQBUF, EINTR);
    ASSERT_TRUE(fake.pushFrame(0, uniformYuyv(255, 255, 255)));
    EXPECT_TRUE(s.idle(argb.data(), 64, 48));
    EXPECT_GE(argb[1], 230);
}

TEST_F(V4l2, ChannelOrderThroughEveryLayout) {
    for (uint32_t fourcc : {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_NV12,
                            V4L2_PIX_FMT_YUV420, V4L2_PIX_FMT_YVU420}) {
        fake.nodes[0] = FakeNode{};
        fake.nodes[0].formats = {{fourcc, {{160, 120}}}};
        V4l2Source s(fake, "/dev/video0", "Fake Camera");
        ASSERT_TRUE(s.open(64, 48));
        const auto rgb = testsupport::quadrants(160, 120);
        const auto frame = fourcc == V4L2_PIX_FMT_YUYV ? testsupport::rgbToYuyv(rgb, 160, 120)
                           : fourcc == V4L2_PIX_FMT_MJPEG
                               ? testsupport::rgbToJpeg(rgb, 160, 120)
                               : testsupport::rgbTo420(rgb, 160, 120, fourcc);
        ASSERT_TRUE(fake.pushFrame(0, frame));
        ASSERT_TRUE(s.idle(argb.data(), 64, 48)) << fourcc;
        auto near = [&](int x, int y, int r, int g, int b) {
            const uint8_t* p = &argb[(y * 64 + x) * 4];
            return std::abs(p[1] - r) < 24 && std::abs(p[2] - g) < 24 && std::abs(p[3] - b) < 24;
        };
        EXPECT_TRUE(near(2, 2, 255, 0, 0)) << fourcc;
        EXPECT_TRUE(near(61, 2, 0, 255, 0)) << fourcc;
        EXPECT_TRUE(near(2, 45, 0, 0, 255)) << fourcc;
        EXPECT_TRUE(near(61, 45, 255, 255, 255)) << fourcc;

        if (fourcc == V4L2_PIX_FMT_MJPEG) {
            // A truncated JPEG decodes "successfully" into grey; it must be refused.
            std::fill(argb.begin(), argb.end(), 0);
            ASSERT_TRUE(fake.pushFrame(
                0, std::vector<uint8_t>(frame.begin(), frame.begin() + frame.size() / 2)));
            EXPECT_FALSE(s.idle(argb.data(), 64, 48));
            EXPECT_EQ(argb[1], 0);
            // Zero padding after the end marker is fine.
            auto padded = frame;
            padded.resize(frame.size() + 64, 0);
            ASSERT_TRUE(fake.pushFrame(0, padded));
            EXPECT_TRUE(s.idle(argb.data(), 64, 48));
        }
    }
}

TEST_F(V4l2, QueueErrorRestartsTheStreamOnce) {
    V4l2Source s(fake, "/dev/video0", "Fake Camera");
    ASSERT_TRUE(s.open(64, 48));
    fake.failNext(VIDIOC_DQBUF, EIO);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(s.idle(argb.data(), 64, 48));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("restarting"), std::string::npos);
    EXPECT_EQ(fake.nodes[0].streamOns, 2);
    ASSERT_TRUE(fake.pushFrame(0, uniformYuyv(9, 9, 9)));
    EXPECT_TRUE(s.idle(argb.data(), 64, 48));
}

TEST_F(V4l2, VanishedCameraIsReleasedReportedOnceAndReopenedWhenItComesBack) {
    fake.nodes[0].controls = {brightness()};
    fake.nodes[0].busInfo = "usb-0000:00:14.0-1";
    V4l2Source s(fake, "/dev/video0", "Fake Camera");
    ASSERT_TRUE(s.open(64, 48));
    s.applySettings({{{V4L2_CID_BRIGHTNESS, kControlInteger, 77}}});

    fake.unplug(0);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(s.idle(argb.data(), 64, 48));
    EXPECT_FALSE(s.idle(argb.data(), 64, 48));  // the unplug's own event: one look
    EXPECT_TRUE(s.lost());
    EXPECT_EQ(fake.openFds(), 0);
    EXPECT_EQ(fake.liveMaps(), 0);

    // While nothing changes, nothing is scanned or opened, however long it takes.
    const int scans = fake.scans(), opens = fake.openCalls();
    for (int i = 0; i < 50; ++i) {
        gNowMs += 1000;
        EXPECT_FALSE(s.idle(argb.data(), 64, 48));
    }
    EXPECT_EQ(fake.scans(), scans);
    EXPECT_EQ(fake.openCalls(), opens);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("disconnected"), std::string::npos);
    EXPECT_EQ(err.find("disconnected"), err.rfind("disconnected"));

    // It comes back on the same port but another node, as after a replug,
    // with its controls at their defaults.
    fake.replug(0);
    fake.nodes[0].path = "/dev/video2";
    testing::internal::CaptureStderr();
    s.idle(argb.data(), 64, 48);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("reconnected"), std::string::npos);
    EXPECT_TRUE(s.streaming());
    EXPECT_EQ(fake.nodes[0].controls[0].value, 77);
    ASSERT_TRUE(fake.pushFrame(0, uniformYuyv(9, 9, 9)));
    EXPECT_TRUE(s.idle(argb.data(), 64, 48));
}

// What the settings dialog leaves on the camera comes back with it after a
// replug, as a loaded record does, though nothing was loaded; a button
// pressed in the dialog is not pressed again.
TEST_F(V4l2, DialogSettingsAreAppliedAgainAfterAReplug) {
    fake.nodes[0].controls = {
        brightness(),
        exposureAuto(),
        exposureAbsolute(),
        {V4L2_CID_PAN_RESET, "Pan, Reset", V4L2_CTRL_TYPE_BUTTON, 0, 0, 0, 0, 0}};
    fake.nodes[0].busInfo = "usb-0000:00:14.0-1";
    V4l2Source s(fake, "/dev/video0", "Fake Camera");
    ASSERT_TRUE(s.open(64, 48));
    // Brightness; manual exposure, which frees the exposure time; the
    // exposure time; the button; then done.
    std::ostringstream out;
    std::istringstream ok("1 77\n2 1\n3 300\n4 0\nq\n");
    ASSERT_EQ(runSettingsPrompt(s, ok, out), noErr) << out.str();

    testing::internal::CaptureStderr();
    fake.unplug(0);
    s.idle(argb.data(), 64, 48);
    s.idle(argb.data(), 64, 48);
    EXPECT_TRUE(s.lost());
    fake.replug(0);
    ASSERT_EQ(fake.nodes[0].controls[0].value, 128);
    s.idle(argb.data(), 64, 48);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(s.streaming()) << err;
    std::vector<int32_t> values;
    for (const FakeControl& c : fake.nodes[0].controls) values.push_back(c.value);
    EXPECT_EQ(values, (std::vector<int32_t>{77, 1, 300, 1}));
}

TEST(CameraIdentity, SameCameraIsTheSamePortThenTheSameName) {
    const CameraIdentity cam{"HD Webcam", "usb-0000:00:14.0-1", "", ""};
    struct Case {
        CameraIdentity other;
        bool same;
    } cases[] = {
        {{"HD Webcam", "usb-0000:00:14.0-1", "", ""}, true},
        {{"HD Webcam", "usb-0000:00:14.0-2", "", ""}, false},  // its twin on the next port
        {{"Other Cam", "usb-0000:00:14.0-1", "", ""}, false},  // another model in its port
        {{"HD Webcam", "", "", ""}, true},                     // nothing but the name to go by
    };
    for (const Case& c : cases)
        EXPECT_EQ(cam.sameCamera(c.other), c.same) << c.other.card << " " << c.other.busInfo;
    // Without bus_info, udev's links stand for the port and the serial number.
    const CameraIdentity byLink{"Cam", "",
                                "/dev/v4l/by-path/pci-0000:00:14.0-usb-0:1:1.0-video-index0",
                                "/dev/v4l/by-id/usb-Acme_Cam_1234-video-index0"};
    CameraIdentity twin = byLink;
    twin.byPath = "/dev/v4l/by-path/pci-0000:00:14.0-usb-0:2:1.0-video-index0";
    EXPECT_FALSE(byLink.sameCamera(twin));
    twin.byPath.clear();
    EXPECT_TRUE(byLink.sameCamera(twin));
    twin.byId = "/dev/v4l/by-id/usb-Acme_Cam_5678-video-index0";
    EXPECT_FALSE(byLink.sameCamera(twin));
}

TEST_F(V4l2, TwinCamerasUnplugTheOneInUseAndTheOtherIsNotTaken) {
    // Two cameras of one model, each with its metadata node, as uvcvideo makes them.
    fake.nodes.resize(4);
    for (int i = 0; i < 4; ++i) {
        fake.nodes[i] = {"/dev/video" + std::to_string(i), "HD Webcam"};
        fake.nodes[i].busInfo = i < 2 ? "usb-0000:00:14.0-1" : "usb-0000:00:14.0-2";
        if (i % 2)
            fake.nodes[i].deviceCaps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
    }
    fake.nodes[0].links = {"/dev/v4l/by-path/pci-0000:00:14.0-usb-0:1:1.0-video-index0"};
    fake.nodes[2].links = {"/dev/v4l/by-path/pci-0000:00:14.0-usb-0:2:1.0-video-index0"};
    const auto found = enumerateV4l2(fake);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[1].name, "HD Webcam #2");
    EXPECT_EQ(found[0].identity.busInfo, "usb-0000:00:14.0-1");
    EXPECT_EQ(found[1].identity.byPath, fake.nodes[2].links[0]);

    V4l2Source s(fake, "/dev/video0", "HD Webcam");
    ASSERT_TRUE(s.open(64, 48));
    testing::internal::CaptureStderr();
    fake.unplug(0);
    fake.unplug(1);
    for (int i = 0; i < 5; ++i) {
        gNowMs += 1000;
        EXPECT_FALSE(s.idle(argb.data(), 64, 48));
    }
    // The survivor is now listed under the lost camera's name, but it is not that camera.
    EXPECT_EQ(enumerateV4l2(fake)[0].name, "HD Webcam");
    EXPECT_TRUE(s.lost());
    EXPECT_EQ(fake.nodes[2].streamOns, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("reconnected"), std::string::npos);

    // The lost one comes back into its own port, on new nodes.
    fake.replug(0);
    fake.replug(1);
    fake.nodes[0].path = "/dev/video4";
    fake.nodes[1].path = "/dev/video5";
    s.idle(argb.data(), 64, 48);
    EXPECT_TRUE(s.streaming());
    EXPECT_EQ(fake.nodes[0].streamOns, 2);
    EXPECT_EQ(s.deviceKey(), "/dev/video4");
}

TEST_F(V4l2, BusyDeviceRefusesToOpen) {
    fake.nodes[0].busyElsewhere = true;
    V4l2Source s(fake, "/dev/video0", "Fake Camera");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(s.open(64, 48));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("busy"), std::string::npos);
    EXPECT_EQ(fake.openFds(), 0);
}

TEST_F(V4l2, ControlsAreReadAndAppliedModeFirst) {
    fake.nodes[0].controls = {brightness(),
                              exposureAuto(),
                              exposureAbsolute(),
                              {V4L2_CID_HUE, "Hue", V4L2_CTRL_TYPE_INTEGER, -10, 10, 1, 0, 0}};
    V4l2Source s(fake, "/dev/video0", "Fake Camera");
    ASSERT_TRUE(s.open(64, 48));

    // Auto exposure on: the exposure time has no value of its own to keep.
    UserDataRecord read;
    s.readSettings(&read);
    std::vector<uint32_t> ids;
    for (const auto& c : read.controls) ids.push_back(c.id);
    EXPECT_EQ(ids,
              (std::vector<uint32_t>{V4L2_CID_BRIGHTNESS, V4L2_CID_HUE, V4L2_CID_EXPOSURE_AUTO}));

    // Manual exposure stored in id order (absolute time after... auto mode
    // comes later by id, so order matters): both take effect.
    const UserDataRecord stored{
        {{V4L2_CID_BRIGHTNESS, kControlInteger, 300},  // out of range: skipped
         {V4L2_CID_HUE, kControlBoolean, 1},           // type changed: skipped
         {V4L2_CID_EXPOSURE_AUTO, kControlMenu, 1},
         {V4L2_CID_EXPOSURE_ABSOLUTE, kControlInteger, 300},
         {0x00980999, kControlInteger, 1}}};  // absent: skipped
    EXPECT_EQ(s.applySettings(stored), 2);
    EXPECT_EQ(fake.nodes[0].controls[1].value, 1);
    EXPECT_EQ(fake.nodes[0].controls[2].value, 300);
    EXPECT_EQ(fake.nodes[0].controls[0].value, 128);

    // Same state, byte-identical record.
    UserDataRecord a, b;
    s.readSettings(&a);
    s.readSettings(&b);
    EXPECT_EQ(encodeSettings(a), encodeSettings(b));
}

// Several controls set at once, by a stored record or by the dialog's
// Defaults and Cancel: a control governed by an automatic mode is set while
// the mode lets it (the fake, as uvcvideo, refuses it otherwise), so the
// camera ends up holding every value it was to take.
TEST_F(V4l2, GovernedControlsAreSetWhileTheirModeLetsThem) {
    const uint32_t autoExp = V4L2_CID_EXPOSURE_AUTO, exposure = V4L2_CID_EXPOSURE_ABSOLUTE,
                   autoWhite = V4L2_CID_AUTO_WHITE_BALANCE,
                   temperature = V4L2_CID_WHITE_BALANCE_TEMPERATURE,
                   focus = V4L2_CID_FOCUS_ABSOLUTE, autoFocus = V4L2_CID_FOCUS_AUTO;
    enum class End { Record, Defaults, Cancel };
    using Values = std::map<uint32_t, int32_t>;
    struct Case {
        const char* what;
        Values start;  // what the camera holds before
        End end;
        std::vector<ControlSetting> record;              // End::Record
        std::vector<std::pair<uint32_t, int32_t>> user;  // set in the dialog first
        Values want;
    };
    const Case cases[] = {
        {"a record turning auto exposure on: the exposure time first",
         {{autoExp, 1}, {exposure, 300}},
         End::Record,
         {{autoExp, kControlMenu, 3}, {exposure, kControlInteger, 100}},
         {},
         {{autoExp, 3}, {exposure, 100}}},
        {"a record turning autofocus off: the focus after",
         {},
         End::Record,
         {{focus, kControlInteger, 40}, {autoFocus, kControlBoolean, 0}},
         {},
         {{autoFocus, 0}, {focus, 40}}},
        {"a record turning automatic white balance on: the temperature first",
         {{autoWhite, 0}, {temperature, 5000}},
         End::Record,
         {{autoWhite, kControlBoolean, 1}, {temperature, kControlInteger, 3000}},
         {},
         {{autoWhite, 1}, {temperature, 3000}}},
        {"defaults: the exposure time before auto exposure takes it over",
         {{autoExp, 1}, {exposure, 40}},
         End::Defaults,
         {},
         {},
         {{autoExp, 3}, {exposure, 250}}},
        {"defaults: the focus before autofocus takes it over",
         {{autoFocus, 0}, {focus, 30}},
         End::Defaults,
         {},
         {},
         {{autoFocus, 1}, {focus, 0}}},
        {"cancel takes back an exposure time set once manual exposure freed it",
         {},
         End::Cancel,
         {},
         {{autoExp, 1}, {exposure, 900}},
         {{autoExp, 3}, {exposure, 250}}},
        {"cancel takes back a temperature set once automatic white balance was off",
         {},
         End::Cancel,
         {},
         {{autoWhite, 0}, {temperature, 6000}},
         {{autoWhite, 1}, {temperature, 4600}}},
        {"cancel turns autofocus off before it puts the focus back",
         {{autoFocus, 0}, {focus, 30}},
         End::Cancel,
         {},
         {{focus, 50}, {autoFocus, 1}},
         {{autoFocus, 0}, {focus, 30}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake.nodes[0].controls = {
            exposureAuto(),
            exposureAbsolute(),
            {autoWhite, "White Balance, Automatic", V4L2_CTRL_TYPE_BOOLEAN, 0, 1, 1, 1, 1},
            {temperature, "White Balance Temperature", V4L2_CTRL_TYPE_INTEGER, 2800, 6500, 10, 4600,
             4600, autoWhite, 1},
            {focus, "Focus, Absolute", V4L2_CTRL_TYPE_INTEGER, 0, 250, 5, 0, 0, autoFocus, 1},
            {autoFocus, "Focus, Automatic Continuous", V4L2_CTRL_TYPE_BOOLEAN, 0, 1, 1, 1, 1}};
        for (FakeControl& f : fake.nodes[0].controls)
            if (c.start.count(f.id))
                f.value = c.start.at(f.id);
        V4l2Source s(fake, "/dev/video0", "Fake Camera");
        ASSERT_TRUE(s.open(64, 48));
        if (c.end == End::Record) {
            EXPECT_EQ(s.applySettings({c.record}), static_cast<int>(c.record.size()));
        } else {
            SettingsModel model(s);
            for (const auto& [id, v] : c.user) {
                ASSERT_TRUE(model.set(id, v)) << std::hex << id;
            }
            if (c.end == End::Defaults)
                model.defaults();
            else
                model.cancel();
        }
        for (const FakeControl& f : fake.nodes[0].controls) {
            if (c.want.count(f.id)) {
                EXPECT_EQ(f.value, c.want.at(f.id)) << f.name;
            }
        }
    }
}

// A button (pan reset) is listed for the dialog and pressed from it, but a
// settings record never holds one: reading leaves it out, applying a record
// that names it does not press it, and a cancelled prompt does not either.
TEST_F(V4l2, ButtonsArePressedButNeverKept) {
    fake.nodes[0].controls = {
        brightness(), {V4L2_CID_PAN_RESET, "Pan, Reset", V4L2_CTRL_TYPE_BUTTON, 0, 0, 0, 0, 0}};
    V4l2Source s(fake, "/dev/video0", "Fake Camera");
    ASSERT_TRUE(s.open(64, 48));
    const std::vector<ControlInfo> listed = s.controls();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[1].type, kControlButton);

    UserDataRecord read;
    s.readSettings(&read);
    ASSERT_EQ(read.controls.size(), 1u);
    EXPECT_EQ(read.controls[0].id, V4L2_CID_BRIGHTNESS);
    EXPECT_EQ(s.applySettings({{{V4L2_CID_PAN_RESET, kControlButton, 0}}}), 0);
    EXPECT_EQ(fake.nodes[0].controls[1].value, 0);

    std::ostringstream out;
    std::istringstream pressThenEnd("2 0\n");
    EXPECT_EQ(runSettingsPrompt(s, pressThenEnd, out), kDialogCancelErr);
    EXPECT_EQ(fake.nodes[0].controls[1].value, 1) << out.str();
}

// The kernel's auto clusters (a sensor's gain under automatic gain, its
// exposure under auto exposure): the manual member is volatile and inactive
// while the automatic mode is on. It is listed greyed from the start, and
// never stored while the camera chooses its value; turned manual, the
// dialog's row and the prompt's line are free, and its value is kept.
TEST_F(V4l2, AControlReadLiveUnderItsAutomaticModeIsListedGreyedAndNeverStored) {
    struct Case {
        const char* what;
        FakeControl mode, governed;
        int32_t manual;  // the mode's value that frees the governed control
    };
    FakeControl gain{V4L2_CID_GAIN,     "Gain", V4L2_CTRL_TYPE_INTEGER, 0, 255, 1, 32, 57,
                     V4L2_CID_AUTOGAIN, 1};
    FakeControl exposure{
        V4L2_CID_EXPOSURE,      "Exposure", V4L2_CTRL_TYPE_INTEGER, 1, 1000, 1, 100, 420,
        V4L2_CID_EXPOSURE_AUTO, 0};
    gain.volatileWhileInactive = exposure.volatileWhileInactive = true;
    FakeControl autoExposure = exposureAuto();
    autoExposure.value = 0;  // "Auto"
    const Case cases[] = {
        {"gain under automatic gain",
         {V4L2_CID_AUTOGAIN, "Gain, Automatic", V4L2_CTRL_TYPE_BOOLEAN, 0, 1, 1, 1, 1},
         gain,
         0},
        {"a sensor's exposure under auto exposure", autoExposure, exposure, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake.nodes[0].controls = {brightness(), c.mode, c.governed};
        V4l2Source s(fake, "/dev/video0", "Fake Camera");
        ASSERT_TRUE(s.open(64, 48));
        const uint32_t id = c.governed.id;
        const auto stored = [&] {
            UserDataRecord r;
            s.readSettings(&r);
            std::map<uint32_t, int32_t> m;
            for (const ControlSetting& k : r.controls) m[k.id] = k.value;
            return m;
        };
        SettingsModel model(s);
        ASSERT_NE(model.row(id), nullptr) << "listed while its mode is automatic";
        EXPECT_FALSE(model.row(id)->sensitive);
        EXPECT_EQ(model.row(id)->value, c.governed.value);
        EXPECT_EQ(stored().count(id), 0u);
        std::ostringstream listed;
        std::istringstream quit("q\n");
        runSettingsPrompt(s, quit, listed);
        EXPECT_NE(listed.str().find(std::string(c.governed.name) + " = " +
                                    std::to_string(c.governed.value) + "  [" +
                                    std::to_string(c.governed.minimum)),
                  std::string::npos)
            << listed.str();
        EXPECT_NE(listed.str().find("(set by another control)"), std::string::npos);

        ASSERT_TRUE(model.set(c.mode.id, c.manual));
        ASSERT_NE(model.row(id), nullptr);
        EXPECT_TRUE(model.row(id)->sensitive);
        ASSERT_TRUE(model.set(id, 70));
        EXPECT_EQ(stored().at(id), 70);
        std::ostringstream freed;
        std::istringstream again("q\n");
        runSettingsPrompt(s, again, freed);
        EXPECT_EQ(freed.str().find("(set by another control)"), std::string::npos) << freed.str();
    }
}

// Every line the prompt prints, each of which may reach a terminal.
void expectTerminalSafeLines(const std::string& out) {
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        EXPECT_TRUE(testsupport::terminalSafe(line)) << testsupport::shownInFailure(line);
}

// Controls named by a driver that means harm, or a broken one: escape
// sequences, carriage returns, bytes that are no text.
std::vector<FakeControl> controlsWithHostileNames() {
    return {
        {V4L2_CID_BRIGHTNESS,
         "\x1b]52;c;aGk=\x07"
         "Bright\xff",
         V4L2_CTRL_TYPE_INTEGER, 0, 255, 1, 128, 128},
        {V4L2_CID_POWER_LINE_FREQUENCY,
         "Power\r\x1b[2J\x1b[H",
         V4L2_CTRL_TYPE_MENU,
         0,
         2,
         1,
         1,
         1,
         0,
         0,
         {"\x1b]52;c;aGk=\x07", "50\x1b[1A Hz",
          "60 \xfe"
          "Hz"}},
    };
}

// A driver names its controls and menu entries as it likes: in the prompt
// each name and label is quoted as every outside text is, so that none can
// set the terminal's clipboard or move its cursor over the prompt, on any
// line that shows it (the list, a value out of range, one the camera
// refused).
TEST_F(V4l2, ControlNamesReachThePromptEscaped) {
    fake.nodes[0].controls = controlsWithHostileNames();
    V4l2Source s(fake, "/dev/video0", "Fake Camera");
    ASSERT_TRUE(s.open(64, 48));
    fake.failNext(VIDIOC_S_CTRL, EIO);
    std::ostringstream out;
    std::istringstream in("1 5\n1 300\n2 2\nq\n");
    ASSERT_EQ(runSettingsPrompt(s, in, out), noErr);
    EXPECT_EQ(fake.nodes[0].controls[1].value, 2);
    const std::string said = out.str();
    EXPECT_NE(said.find("The camera refused "), std::string::npos) << said;
    EXPECT_NE(said.find(" takes values from 0 to 255"), std::string::npos) << said;
    expectTerminalSafeLines(said);
}

// The same names as the settings view's rows show them, as widgets and
// accessible names, and as the prompt lists them: text, without controls.
TEST_F(V4l2, ControlNamesAndMenuLabelsAreText) {
    fake.nodes[0].controls = controlsWithHostileNames();
    V4l2Source s(fake, "/dev/video0", "Fake Camera");
    ASSERT_TRUE(s.open(64, 48));
    const std::string fffd = "\xef\xbf\xbd";
    const std::vector<ControlInfo> controls = s.controls();
    ASSERT_EQ(controls.size(), 2u);
    EXPECT_EQ(controls[0].name, fffd + "]52;c;aGk=" + fffd + "Bright" + fffd);
    ASSERT_EQ(controls[1].menu.size(), 3u);
    EXPECT_EQ(controls[1].menu[2].second, "60 " + fffd + "Hz");
    SettingsModel model(s);
    for (const SettingsRow& r : model.rows()) {
        EXPECT_TRUE(testsupport::terminalSafe(r.name)) << testsupport::shownInFailure(r.name);
        for (const auto& [value, label] : r.entries)
            EXPECT_TRUE(testsupport::terminalSafe(label)) << testsupport::shownInFailure(label);
    }
}

// What a broken driver or device may list: an empty range, a step of 0, a
// menu of 10,000 entries, one whose range reaches INT32_MAX, and one up to
// INT32_MAX with no entry the driver answers for. The list is read in a
// bounded number of calls, each menu keeps at most kMaxMenuEntries entries,
// and the settings view's rows and the prompt work with every control.
TEST_F(V4l2, ABrokenControlListStaysUsable) {
    std::vector<std::string> huge;
    for (int i = 0; i < 10000; ++i) huge.push_back("Entry " + std::to_string(i));
    const int32_t top = INT32_MAX;
    fake.nodes[0].controls = {
        {V4L2_CID_CONTRAST, "Contrast", V4L2_CTRL_TYPE_INTEGER, 9, 0, 1, 5, 5},
        {V4L2_CID_SATURATION, "Saturation", V4L2_CTRL_TYPE_INTEGER, 0, 100, 0, 50, 50},
        {V4L2_CID_POWER_LINE_FREQUENCY, "Huge", V4L2_CTRL_TYPE_MENU, 0, 9999, 1, 0, 0, 0, 0, huge},
        {V4L2_CID_COLORFX, "Endless", V4L2_CTRL_TYPE_MENU, 0, top, 1, 0, 0, 0, 0, {"Off", "On"}},
        {V4L2_CID_SCENE_MODE, "Silent", V4L2_CTRL_TYPE_MENU, top - 2, top, 1, top, top},
    };
    V4l2Source s(fake, "/dev/video0", "Fake Camera");
    ASSERT_TRUE(s.open(64, 48));
    const std::vector<ControlInfo> controls = s.controls();
    ASSERT_EQ(controls.size(), 5u);
    for (const ControlInfo& c : controls) EXPECT_LE(c.menu.size(), kMaxMenuEntries) << c.name;
    ASSERT_EQ(controls[2].menu.size(), kMaxMenuEntries);
    EXPECT_EQ(controls[2].menu.back().second, "Entry 63");
    EXPECT_EQ(controls[3].menu.size(), 2u);

    SettingsModel model(s);
    for (const SettingsRow& r : model.rows()) {
        EXPECT_LE(r.entries.size(), kMaxMenuEntries) << r.name;
        EXPECT_GE(r.step, 1) << r.name;
    }
    const SettingsRow* silent = model.row(V4L2_CID_SCENE_MODE);
    ASSERT_NE(silent, nullptr);
    const std::vector<std::pair<int32_t, std::string>> tops = {{top - 2, std::to_string(top - 2)},
                                                               {top - 1, std::to_string(top - 1)},
                                                               {top, std::to_string(top)}};
    EXPECT_EQ(silent->entries, tops);

    // Contrast takes nothing; saturation any value; the huge menu its 64th
    // entry but not its 65th; the silent menu the top of its range.
    std::ostringstream out;
    std::istringstream in("1 5\n2 37\n3 63\n3 64\n5 " + std::to_string(top) + "\nq\n");
    ASSERT_EQ(runSettingsPrompt(s, in, out), noErr);
    const std::string said = out.str();
    EXPECT_NE(said.find("Contrast takes values from 9 to 0"), std::string::npos) << said;
    EXPECT_NE(said.find("Huge takes values from 0 to 9999 (see the list)"), std::string::npos);
    EXPECT_EQ(fake.nodes[0].controls[1].value, 37);
    EXPECT_EQ(fake.nodes[0].controls[2].value, 63);
    EXPECT_EQ(fake.nodes[0].controls[4].value, top);
    expectTerminalSafeLines(said);
}

// ---- Faults that last: stalls, and cameras that come back but cannot start

// The program's diagnostics, line by line.
std::mutex gLinesMutex;
std::vector<std::string> gLines;
void collectLine(const std::string& line) {
    std::lock_guard<std::mutex> lock(gLinesMutex);
    gLines.push_back(line);
}
std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(gLinesMutex);
    return gLines;
}

class Faults : public V4l2 {
  protected:
    void SetUp() override {
        V4l2::SetUp();
        gLines.clear();
        setReportSinkForTesting(collectLine);
    }
    void TearDown() override {
        setReportSinkForTesting(nullptr);
        V4l2::TearDown();
    }
    // Moves the clock on in steps of 100 ms up to `until`, polling at each;
    // returns the times at which the stream was started anew.
    std::vector<int64_t> runUntil(V4l2Source& s, int64_t until) {
        std::vector<int64_t> starts;
        int ons = fake.nodes[0].streamOns;
        while (gNowMs < until) {
            gNowMs += 100;
            s.idle(argb.data(), 64, 48);
            if (fake.nodes[0].streamOns != ons)
                starts.push_back(gNowMs), ons = fake.nodes[0].streamOns;
        }
        return starts;
    }
};

// A value the camera refuses, applied from a stored record or put back by
// the dialog's Defaults or Cancel, is said in one line, and a refused
// record's value is not kept to be applied again as if it had been taken
// (after a replug the camera stays at its own value).
TEST_F(Faults, ARefusedValueIsSaidAndNotKeptAsIfTaken) {
    enum class End { Record, Defaults, Cancel };
    struct Case {
        const char* what;
        int error;  // S_CTRL's answer
        End end;
        const char* line;
    } cases[] = {
        {"a busy camera", EBUSY, End::Record,
         "glyphcam: camera \"Fake Camera\": \"Brightness\" not set to 77: the camera refused "
         "it (busy)"},
        {"a value it does not take", EINVAL, End::Record,
         "glyphcam: camera \"Fake Camera\": \"Brightness\" not set to 77: the camera refused "
         "it (not a value it takes)"},
        {"an inactive control", EACCES, End::Record,
         "glyphcam: camera \"Fake Camera\": \"Brightness\" not set to 77: the camera refused "
         "it (not in the mode it is in now)"},
        {"defaults", EBUSY, End::Defaults,
         "glyphcam: camera \"Fake Camera\": \"Brightness\" not set to 128: the camera refused "
         "it (busy)"},
        {"cancel", EBUSY, End::Cancel,
         "glyphcam: camera \"Fake Camera\": \"Brightness\" not set to 128: the camera refused "
         "it (busy)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gLines.clear();
        fake.nodes[0].controls = {brightness()};
        fake.nodes[0].busInfo = "usb-0000:00:14.0-1";
        V4l2Source s(fake, "/dev/video0", "Fake Camera");
        ASSERT_TRUE(s.open(64, 48));
        if (c.end == End::Record) {
            fake.failNext(VIDIOC_S_CTRL, c.error);
            EXPECT_EQ(s.applySettings({{{V4L2_CID_BRIGHTNESS, kControlInteger, 77}}}), 0);
        } else {
            SettingsModel model(s);
            ASSERT_TRUE(model.set(V4L2_CID_BRIGHTNESS, 77));
            fake.failNext(VIDIOC_S_CTRL, c.error);
            c.end == End::Defaults ? model.defaults() : model.cancel();
            EXPECT_EQ(model.row(V4L2_CID_BRIGHTNESS)->value, 77) << "the row shows the camera's";
        }
        EXPECT_EQ(lines(), std::vector<std::string>{c.line});
        if (c.end != End::Record)
            continue;
        fake.unplug(0);
        s.idle(argb.data(), 64, 48);
        s.idle(argb.data(), 64, 48);
        ASSERT_TRUE(s.lost());
        fake.replug(0);
        s.idle(argb.data(), 64, 48);
        ASSERT_TRUE(s.streaming());
        EXPECT_EQ(fake.nodes[0].controls[0].value, 128);
    }
}

TEST_F(Faults, StallIsMetWithOneRestartThenAReopen) {
    V4l2Source s(fake, "/dev/video0", "Fake Camera");
    ASSERT_TRUE(s.open(64, 48));
    ASSERT_TRUE(fake.pushFrame(0, uniformYuyv(9, 9, 9)));
    ASSERT_TRUE(s.idle(argb.data(), 64, 48));

    // Streaming, but nothing arrives; only a reopen clears it.
    fake.nodes[0].stall = FakeNode::Stall::UntilReopen;
    EXPECT_EQ(runUntil(s, 1900), std::vector<int64_t>{});
    EXPECT_EQ(lines().size(), 0u);
    EXPECT_EQ(runUntil(s, 2000), std::vector<int64_t>{2000});  // the restart
    EXPECT_EQ(fake.nodes[0].streamOffs, 1);
    const int opens = fake.nodes[0].opens;
    EXPECT_EQ(runUntil(s, 4000), std::vector<int64_t>{4000});  // the reopen
    EXPECT_GT(fake.nodes[0].opens, opens);
    ASSERT_TRUE(fake.pushFrame(0, uniformYuyv(9, 9, 9)));
    EXPECT_TRUE(s.idle(argb.data(), 64, 48));
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0],
              "glyphcam: camera \"Fake Camera\" sent no picture for 2 s; restarting its stream");
    EXPECT_EQ(fake.openFds(), 1);
    EXPECT_EQ(fake.liveMaps(), 4);
}

TEST_F(Faults, SlowCamerasAreGivenFourFrameIntervals) {
    fake.nodes[0].fps = 1;  // a frame a second: stalled only after 4 s
    V4l2Source s(fake, "/dev/video0", "Fake Camera");
    ASSERT_TRUE(s.open(64, 48));
    EXPECT_EQ(runUntil(s, 3900), std::vector<int64_t>{});
    EXPECT_EQ(runUntil(s, 4000), std::vector<int64_t>{4000});
}

TEST_F(Faults, ACameraThatStaysSilentIsRetriedWithBackOffAndSaysSoOnce) {
    V4l2Source s(fake, "/dev/video0", "Fake Camera");
    ASSERT_TRUE(s.open(64, 48));
    fake.nodes[0].stall = FakeNode::Stall::Forever;
    // Restart at 2 s, reopen at 4 s; from then on each reopened stream gets
    // 2 s, and the pause before the next reopen doubles from 1 s to 30 s.
    const auto starts = runUntil(s, 200000);
    std::vector<int64_t> gaps;
    for (size_t i = 1; i < starts.size(); ++i) gaps.push_back(starts[i] - starts[i - 1]);
    ASSERT_GE(gaps.size(), 9u);
    EXPECT_EQ(starts[0], 2000);
    EXPECT_EQ(std::vector<int64_t>(gaps.begin(), gaps.begin() + 9),
              (std::vector<int64_t>{2000, 3000, 4000, 6000, 10000, 18000, 32000, 32000, 32000}));
    ASSERT_EQ(lines().size(), 2u);
    EXPECT_NE(lines()[1].find("keeps trying"), std::string::npos);

    // The fault clears: the next reopen brings pictures, and one line says so.
    fake.nodes[0].stall = FakeNode::Stall::None;
    for (int ons = fake.nodes[0].streamOns; fake.nodes[0].streamOns == ons;)
        runUntil(s, gNowMs + 100);
    ASSERT_TRUE(fake.pushFrame(0, uniformYuyv(9, 9, 9)));
    EXPECT_TRUE(s.idle(argb.data(), 64, 48));
    ASSERT_EQ(lines().size(), 3u);
    EXPECT_EQ(lines()[2], "glyphcam: camera \"Fake Camera\" is sending pictures again");
}

TEST_F(Faults, SecondsSpentSettingUpDoNotCountAsSilence) {
    V4l2Source s(fake, "/dev/video0", "Fake Camera");
    ASSERT_TRUE(s.open(64, 48));
    fake.unplug(0);
    s.idle(argb.data(), 64, 48);
    // It comes back, and S_FMT takes 3 s of the clock.
    fake.onDelay = [](int ms) { gNowMs += ms; };
    fake.delay(VIDIOC_S_FMT, 3000);
    fake.replug(0);
    s.idle(argb.data(), 64, 48);
    ASSERT_TRUE(s.streaming());
    runUntil(s, gNowMs + 1000);
    ASSERT_TRUE(fake.pushFrame(0, uniformYuyv(9, 9, 9)));
    EXPECT_TRUE(s.idle(argb.data(), 64, 48));
    ASSERT_EQ(lines().size(), 2u);
    EXPECT_NE(lines()[1].find("reconnected"), std::string::npos);
}

TEST_F(Faults, ACameraThatComesBackButCannotStartSaysSoOnce) {
    struct Case {
        unsigned long request;
        int err;
        const char* says;
    } cases[] = {
        {VIDIOC_STREAMON, ENOSPC, "No space left on device"},
        {VIDIOC_S_FMT, EBUSY, "close the other program"},
    };
    for (const Case& c : cases) {
        fake.nodes[0] = FakeNode{};
        gLines.clear();
        gNowMs = 0;
        V4l2Source s(fake, "/dev/video0", "Fake Camera");
        ASSERT_TRUE(s.open(64, 48));
        fake.unplug(0);
        s.idle(argb.data(), 64, 48);
        fake.failAlways(c.request, c.err);
        fake.replug(0);
        const int opens = fake.openCalls();
        runUntil(s, 60000);
        // Attempts after 1, 2, 4, 8, 16, 30 s of pause, not sixty.
        EXPECT_LE(fake.openCalls() - opens, 2 * 8) << c.says;
        ASSERT_EQ(lines().size(), 2u) << c.says;
        EXPECT_NE(lines()[0].find("disconnected"), std::string::npos);
        EXPECT_NE(lines()[1].find(c.says), std::string::npos) << lines()[1];
        EXPECT_NE(lines()[1].find("keeps trying"), std::string::npos);

        fake.failAlways(c.request, 0);
        while (!s.streaming() && gNowMs < 100000) runUntil(s, gNowMs + 100);
        EXPECT_TRUE(s.streaming()) << c.says;
        ASSERT_EQ(lines().size(), 3u);
        EXPECT_EQ(lines()[2], "glyphcam: camera \"Fake Camera\" reconnected");
    }
}

// PipeWire's V4L2 layer and loopback devices keep their node when the
// camera behind it goes: the node refuses (ENODEV) and no hotplug event
// will ever say the camera is back. It is tried again on the back-off, and
// what comes back on that node under the camera's name is taken, even when
// it names its port anew (PipeWire's layer puts the node's id there). So is
// a node that no folder lists, asked for by its path (the layer answers for
// /dev/videoN with no file there, and refuses with ENOENT while the camera
// is gone).
TEST_F(Faults, ANodeThatStaysWhileItsCameraIsGoneIsRetried) {
    struct Case {
        const char* what;
        const char* busInfoBack;
        const char* unlistedPath;  // asked for by this path, which no folder lists
    } cases[] = {
        {"same port", "platform:PipeWire-36", nullptr},
        {"port named anew", "platform:PipeWire-41", nullptr},
        {"unlisted node", "platform:PipeWire-41", "/nonexistent/video0"},
    };
    for (const Case& c : cases) {
        fake.nodes[0] = FakeNode{};
        fake.nodes[0].busInfo = "platform:PipeWire-36";
        if (c.unlistedPath) {
            fake.nodes[0].path = c.unlistedPath;
            fake.nodes[0].listed = false;
        }
        fake.failAlways(VIDIOC_DQBUF, 0);
        gLines.clear();
        gNowMs = 0;
        const std::string path = fake.nodes[0].path;
        V4l2Source s(fake, path, "Fake Camera", V4l2Source::Threading::Caller,
                     c.unlistedPath ? path : "");
        ASSERT_TRUE(s.open(64, 48));
        fake.failAlways(VIDIOC_DQBUF, ENODEV);
        fake.nodes[0].openErrno = c.unlistedPath ? ENOENT : ENODEV;
        s.idle(argb.data(), 64, 48);
        ASSERT_FALSE(s.streaming());
        const int opens = fake.openCalls();
        runUntil(s, gNowMs + 8000);
        // After about 1, 2 and 4 s, with no event to wait for.
        EXPECT_GE(fake.openCalls() - opens, 2) << c.what;
        EXPECT_LE(fake.openCalls() - opens, 2 * 4) << c.what;

        fake.failAlways(VIDIOC_DQBUF, 0);
        fake.nodes[0].openErrno = 0;
        fake.nodes[0].busInfo = c.busInfoBack;
        const int64_t back = gNowMs;
        while (!s.streaming() && gNowMs < back + 40000) runUntil(s, gNowMs + 100);
        EXPECT_TRUE(s.streaming()) << c.what;
        ASSERT_TRUE(fake.pushFrame(0, uniformYuyv(9, 9, 9)));
        EXPECT_TRUE(s.idle(argb.data(), 64, 48)) << c.what;
        ASSERT_EQ(lines().size(), 2u) << c.what;
        EXPECT_NE(lines()[0].find("disconnected"), std::string::npos);
        EXPECT_EQ(lines()[1], "glyphcam: camera \"Fake Camera\" reconnected");
    }
}

TEST_F(Faults, VerboseSaysWhatWasChosen) {
    fake.nodes[0].fps = 30;
    setReportVerboseForTesting(1);
    V4l2Source s(fake, "/dev/video0", "Fake Camera");
    ASSERT_TRUE(s.open(64, 48));
    setReportVerboseForTesting(-1);
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0],
              "glyphcam: camera \"Fake Camera\" (/dev/video0): YUYV 160x120 at 30 frames a "
              "second, scaled to 64x48, limited range expanded");
}

// ---- Colour levels

TEST_F(V4l2, LevelsFollowTheQuantizationTheFormatStates) {
    struct Case {
        const char* what;
        uint32_t fourcc;
        uint32_t quantization;
        std::vector<uint8_t> frame;  // one pixel group, repeated (4:2:0: the luma)
        uint8_t want;                // every channel
    } cases[] = {
        // YUYV says nothing: limited range, black at 16 and white at 235.
        {"limited black", V4L2_PIX_FMT_YUYV, V4L2_QUANTIZATION_DEFAULT, {16, 128, 16, 128}, 0},
        {"limited white", V4L2_PIX_FMT_YUYV, V4L2_QUANTIZATION_DEFAULT, {235, 128, 235, 128}, 255},
        {"limited middle",
         V4L2_PIX_FMT_YUYV,
         V4L2_QUANTIZATION_LIM_RANGE,
         {126, 128, 126, 128},
         128},
        {"UYVY limited", V4L2_PIX_FMT_UYVY, V4L2_QUANTIZATION_DEFAULT, {128, 235, 128, 235}, 255},
        // 4:2:0, both layouts: the same rule.
        {"NV12 limited white", V4L2_PIX_FMT_NV12, V4L2_QUANTIZATION_DEFAULT, {235}, 255},
        {"YU12 limited black", V4L2_PIX_FMT_YUV420, V4L2_QUANTIZATION_DEFAULT, {16}, 0},
        {"grey limited white", V4L2_PIX_FMT_GREY, V4L2_QUANTIZATION_DEFAULT, {235}, 255},
        // Full-range YUV and RGB are left as they are.
        {"full black", V4L2_PIX_FMT_YUYV, V4L2_QUANTIZATION_FULL_RANGE, {0, 128, 0, 128}, 0},
        {"full middle", V4L2_PIX_FMT_YUYV, V4L2_QUANTIZATION_FULL_RANGE, {128, 128, 128, 128}, 128},
        {"full white", V4L2_PIX_FMT_YUYV, V4L2_QUANTIZATION_FULL_RANGE, {255, 128, 255, 128}, 255},
        {"RGB", V4L2_PIX_FMT_RGB24, V4L2_QUANTIZATION_DEFAULT, {100, 100, 100}, 100},
        // RGB a driver marks as limited is expanded.
        {"RGB limited", V4L2_PIX_FMT_RGB24, V4L2_QUANTIZATION_LIM_RANGE, {235, 235, 235}, 255},
    };
    for (const Case& c : cases) {
        fake.nodes[0] = FakeNode{};
        fake.nodes[0].formats = {{c.fourcc, {{160, 120}}}};
        fake.nodes[0].quantization = c.quantization;
        V4l2Source s(fake, "/dev/video0", "Fake Camera");
        ASSERT_TRUE(s.open(64, 48));
        std::vector<uint8_t> frame;
        while (frame.size() < fake.nodes[0].fmt.sizeimage)
            frame.insert(frame.end(), c.frame.begin(), c.frame.end());
        if (c.fourcc == V4L2_PIX_FMT_NV12 || c.fourcc == V4L2_PIX_FMT_YUV420)
            std::fill(frame.begin() + 160 * 120, frame.end(), 128);  // grey chroma after the luma
        ASSERT_TRUE(fake.pushFrame(0, frame));
        ASSERT_TRUE(s.idle(argb.data(), 64, 48)) << c.what;
        EXPECT_EQ((std::vector<int>{argb[1], argb[2], argb[3]}),
                  (std::vector<int>{c.want, c.want, c.want}))
            << c.what;
    }
}

// ---- The capture worker

template <typename F>
bool waitFor(F done, int ms = 30000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST_F(Faults, ADriverStuckDuringAReconnectNeverHoldsUpTheMainThread) {
    V4l2Source s(fake, "/dev/video0", "Fake Camera", V4l2Source::Threading::Worker);
    ASSERT_TRUE(s.open(64, 48));
    ASSERT_TRUE(fake.pushFrame(0, uniformYuyv(9, 9, 9)));
    ASSERT_TRUE(waitFor([&] { return s.idle(argb.data(), 64, 48); }));

    fake.unplug(0);
    ASSERT_TRUE(waitFor([&] { return s.lost(); }));
    for (unsigned long stuck : {VIDIOC_S_FMT, VIDIOC_STREAMON}) {
        // It comes back, and the driver sits on the set-up for as long as we like.
        fake.hold(stuck);
        fake.replug(0);
        ASSERT_TRUE(waitFor([&] { return fake.heldCalls() == 1; }));
        double longest = 0;
        for (int i = 0; i < 200; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            EXPECT_FALSE(s.idle(argb.data(), 64, 48));
            longest = std::max(longest, std::chrono::duration<double, std::milli>(
                                            std::chrono::steady_clock::now() - t0)
                                            .count());
        }
        // The held call returns only when released: a main thread that
        // waited on it would wait for ever. Far below that, and far above
        // what preemption on a loaded machine costs.
        EXPECT_LT(longest, 2000.0);
        fake.release(stuck);
        ASSERT_TRUE(waitFor([&] { return s.streaming(); }));
        ASSERT_TRUE(fake.pushFrame(0, uniformYuyv(9, 9, 9)));
        ASSERT_TRUE(waitFor([&] { return s.idle(argb.data(), 64, 48); }));
        if (stuck == VIDIOC_S_FMT) {
            fake.unplug(0);
            ASSERT_TRUE(waitFor([&] { return s.lost(); }));
        }
    }
    s.close();
    EXPECT_EQ(fake.openFds(), 0);
    EXPECT_EQ(fake.liveMaps(), 0);
}

// The settings dialog looks at the controls again once a second (another
// program may have changed one). A control read that stalls in the driver
// (a USB control transfer timing out) stalls the capture worker, which reads
// them; the main thread goes on drawing and looking, and takes the new
// values up once the read is through.
TEST_F(Faults, AStalledControlReadNeverHoldsUpTheMainThread) {
    fake.nodes[0].controls = {brightness(), exposureAuto(), exposureAbsolute()};
    std::unique_ptr<Source> s = V4l2Source::makeShared(fake, "/dev/video0", "Fake Camera");
    ASSERT_TRUE(s->open(64, 48));
    ASSERT_TRUE(fake.pushFrame(0, uniformYuyv(9, 9, 9)));
    ASSERT_TRUE(waitFor([&] { return s->idle(argb.data(), 64, 48); }));
    SettingsModel model(*s);
    ASSERT_EQ(model.row(V4L2_CID_BRIGHTNESS)->value, 128);

    // Another program changes the brightness; the next reads stall (for
    // long, but not for ever: a test whose own thread were caught would
    // fail, not hang).
    fake.hold(VIDIOC_G_CTRL, 20000);
    {
        auto lock = fake.lock();
        fake.nodes[0].controls[0].value = 40;
    }
    // The dialog's passes: look again, take answers, draw a frame.
    const auto pass = [&] {
        model.refresh();
        model.poll();
        s->idle(argb.data(), 64, 48);
    };
    const std::thread::id drawing = std::this_thread::get_id();
    ASSERT_TRUE(waitFor([&] {
        pass();
        return fake.heldCalls() == 1 || fake.heldOn(drawing);
    }));
    ASSERT_FALSE(fake.heldOn(drawing)) << "a control read stalled the drawing thread";
    for (int i = 0; i < 100; ++i) pass();
    EXPECT_EQ(fake.heldCalls(), 1);  // the read still stalls, and the passes went on
    EXPECT_FALSE(fake.heldOn(drawing));
    EXPECT_EQ(model.row(V4L2_CID_BRIGHTNESS)->value, 128);

    fake.release(VIDIOC_G_CTRL);
    EXPECT_TRUE(waitFor([&] {
        pass();
        return model.row(V4L2_CID_BRIGHTNESS)->value == 40;
    }));
    // The picture goes on too.
    ASSERT_TRUE(waitFor([&] { return fake.pushFrame(0, uniformYuyv(200, 200, 200)); }));
    EXPECT_TRUE(waitFor([&] { return s->idle(argb.data(), 64, 48); }));
    s->close();
    EXPECT_EQ(fake.openFds(), 0);
}

// Closing (Escape) while the driver sits on a reconnect's set-up: close
// returns without waiting for the driver, nothing more is said, and the
// worker lets go of the camera once the driver answers.
TEST_F(Faults, CloseDoesNotWaitForADriverStuckInAReconnect) {
    std::unique_ptr<Source> s = V4l2Source::makeShared(fake, "/dev/video0", "Fake Camera");
    ASSERT_TRUE(s->open(64, 48));
    fake.unplug(0);
    ASSERT_TRUE(waitFor([&] { return lines().size() == 1; }));
    fake.hold(VIDIOC_S_FMT);
    fake.replug(0);
    ASSERT_TRUE(waitFor([&] { return fake.heldCalls() == 1; }));

    s->close();
    EXPECT_EQ(fake.heldCalls(), 1);  // returned while the driver still held the call
    // It can be opened again at once, on a fresh source.
    fake.release(VIDIOC_S_FMT);
    ASSERT_TRUE(waitFor([&] { return fake.openFds() == 0; }));
    ASSERT_TRUE(s->open(64, 48));
    s.reset();
    EXPECT_EQ(fake.openFds(), 0);
    EXPECT_EQ(fake.liveMaps(), 0);
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_NE(lines()[0].find("disconnected"), std::string::npos);
}

TEST_F(V4l2, TheWorkerHandsOverTheNewestFrameWhole) {
    V4l2Source s(fake, "/dev/video0", "Fake Camera", V4l2Source::Threading::Worker);
    ASSERT_TRUE(s.open(64, 48));
    // Frames of rising grey; the main thread must see them rise, never mixed.
    int last = -1, seen = 0;
    for (int v = 20; v <= 220; v += 2) {
        const auto frame =
            uniformYuyv(static_cast<uint8_t>(v), static_cast<uint8_t>(v), static_cast<uint8_t>(v));
        while (!fake.pushFrame(0, frame)) std::this_thread::yield();
        if (s.idle(argb.data(), 64, 48)) {
            const int got = argb[1];
            for (size_t i = 0; i < argb.size(); i += 4) ASSERT_EQ(argb[i + 1], got);
            EXPECT_GT(got, last);
            last = got, ++seen;
        }
    }
    // The last one, white, always arrives.
    while (!fake.pushFrame(0, uniformYuyv(255, 255, 255))) std::this_thread::yield();
    ASSERT_TRUE(waitFor([&] {
        if (s.idle(argb.data(), 64, 48))
            last = argb[1], ++seen;
        return last == 255;
    }));
    EXPECT_GT(seen, 1);
}

// ---- Hotplug without a camera: the inotify watch on a folder

TEST(NodeWatch, HearsVideoNodesComeAndGoAndNothingElse) {
    const testsupport::TempDir tmp("watch");
    const std::string& dir = tmp.path();
    NodeWatch watch(dir.c_str(), /*tryUdev=*/false);
    EXPECT_STREQ(watch.kind(), "inotify");
    EXPECT_FALSE(watch.wait(0));
    std::ofstream(dir + "/ttyS0") << "";
    EXPECT_FALSE(watch.wait(20));
    std::ofstream(dir + "/video7") << "";
    EXPECT_TRUE(watch.wait(10000));
    EXPECT_FALSE(watch.wait(0));
    unlink((dir + "/video7").c_str());
    EXPECT_TRUE(watch.wait(10000));

    // A second thread (a lost camera's worker beside the watch for new
    // cameras) hears a change that this one read.
    std::promise<void> caughtUp, read;
    std::future<bool> heard = std::async(std::launch::async, [&] {
        watch.wait(0);  // what came before is not the point
        caughtUp.set_value();
        read.get_future().wait();
        return watch.wait(10000);
    });
    caughtUp.get_future().wait();
    std::ofstream(dir + "/video8") << "";
    EXPECT_TRUE(watch.wait(10000));
    read.set_value();
    EXPECT_TRUE(heard.get());
}

// ---- A real camera, where the machine has one

TEST(RealCamera, DeliversAFrameWhenPresent) {
    const auto devices = enumerateV4l2(realV4l2Sys());
    const V4l2Device* usable = nullptr;
    for (const auto& d : devices)
        if (d.available)
            usable = &d;
    if (!usable)
        GTEST_SKIP() << "no usable camera on this machine";
    V4l2Source s(realV4l2Sys(), usable->path, usable->name);
    ASSERT_TRUE(s.open(64, 48)) << usable->path;
    std::vector<uint8_t> argb(64 * 48 * 4, 0);
    bool got = false;
    for (int i = 0; i < 500 && !got; ++i) {  // cameras may take seconds to start
        got = s.idle(argb.data(), 64, 48);
        usleep(10000);
    }
    EXPECT_TRUE(got) << "no frame from " << usable->name << " within 5 s";
    EXPECT_EQ(argb[0], 0xFF);
}

// ---- The settings prompt

TEST(SettingsPrompt, EditsAppliesAndCancels) {
    TestCardSource card;
    std::ostringstream out;
    std::istringstream in("1 150\nbogus\n9 1\n2 999\nd 1\n1 140\nq\n");
    EXPECT_EQ(runSettingsPrompt(card, in, out), noErr);
    EXPECT_EQ(card.controls()[0].value, 140);
    EXPECT_NE(out.str().find("Type a control number"), std::string::npos);
    EXPECT_NE(out.str().find("takes values from 0 to 255"), std::string::npos);

    std::istringstream eof("1 10\n2 20\n");
    EXPECT_EQ(runSettingsPrompt(card, eof, out), kDialogCancelErr);
    EXPECT_EQ(card.controls()[0].value, 140);  // put back
    EXPECT_EQ(card.controls()[1].value, 128);
}

// ---- The settings view

OSErr gViewAnswer = noErr;
std::vector<int32_t> gViewSaw;  // the first control's value each time the view ran

// A view that sets the first control to 140 and answers gViewAnswer.
class ScriptedView : public SettingsView {
  public:
    OSErr run(Source& source) override {
        const std::vector<ControlInfo> c = source.controls();
        gViewSaw.push_back(c.empty() ? -1 : c[0].value);
        if (gViewAnswer == noErr && !c.empty())
            source.setControl(c[0].id, 140);
        return gViewAnswer;
    }
};
std::unique_ptr<SettingsView> scriptedView() {
    return std::make_unique<ScriptedView>();
}
std::unique_ptr<SettingsView> noView() {
    return nullptr;
}

// ---- Backends

TEST(Backends, PeersInOneTableInListingOrder) {
    std::vector<std::string> names;
    for (const CaptureBackend* b : captureBackends()) names.push_back(b->name);
    EXPECT_EQ(names, (std::vector<std::string>{"v4l2", "pipewire", "testcard"}));
    const CaptureBackend* card = findCaptureBackend("testcard");
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(findCaptureBackend("quicktime"), nullptr);
    const auto devices = card->list({}, "");
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].name, "Test Card");
    auto source = card->make({}, devices[0]);
    ASSERT_TRUE(source && source->open(64, 48));
}

// One camera listed by two backends: by its Video4Linux node, unless the
// buses say the node now belongs to another camera; else by its bus alone
// where that names one camera.
TEST(Backends, TheSameCameraByNodeElseByBus) {
    const std::vector<CameraPlace> listed = {{"/dev/video0", "usb-0000:00:14.0-1"},
                                             {"/dev/video2", "usb-0000:00:14.0-2"},
                                             {"/dev/video4", "usb-0000:00:14.0-3"},  // colour
                                             {"/dev/video6", "usb-0000:00:14.0-3"},  // infrared
                                             {"/dev/video8", ""}};
    struct Case {
        const char* node;
        const char* bus;
        int same;
    };
    const Case cases[] = {
        {"/dev/video0", "", 0},                     // no bus known on one side
        {"/dev/video0", "usb-0000:00:14.0-1", 0},   // both agree
        {"/dev/video8", "usb-0000:00:14.0-7", 4},   // no bus known on the other
        {"/dev/video9", "usb-0000:00:14.0-2", 1},   // renumbered
        {"/dev/video0", "usb-0000:00:14.0-2", 1},   // renumbered, its old node now another's
        {"/dev/video0", "usb-0000:00:14.0-9", -1},  // its old node now another's, itself gone
        {"/dev/video6", "usb-0000:00:14.0-3", 3},   // two on one bus: by node
        {"/dev/video9", "usb-0000:00:14.0-3", -1},  // two on one bus, neither its node
        {"", "usb-0000:00:14.0-1", 0},              // by bus alone
        {"/dev/video9", "", -1},
        {"", "", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(findSameCamera(listed, {c.node, c.bus}), c.same) << c.node << " " << c.bus;
}

// ---- The component, end to end with the grabber

class Component : public ::testing::Test {
  protected:
    void SetUp() override {
        setV4l2SysForTesting(&fake);
        setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    }
    void TearDown() override {
        setV4l2SysForTesting(nullptr);
        ofSetVideoTestCard(false);
    }
    FakeV4l2 fake;
    const testsupport::TempDir tmp_{"component"};
    const std::string& dir_ = tmp_.path();
};

TEST_F(Component, TestCardIsListedLastAndOnlyWhenAskedFor) {
    fake.nodes.resize(1);
    CameraChoice card;
    card.testCard = true;
    const auto names = testsupport::offeredCameras;
    EXPECT_EQ(names({}), (std::vector<std::string>{"Fake Camera"}));
    EXPECT_EQ(names(card), (std::vector<std::string>{"Fake Camera", "Test Card"}));
    fake.nodes.clear();
    EXPECT_EQ(names(card), (std::vector<std::string>{"Test Card"}));
}

// A component keeps the choice it was opened with: a later choice is a new
// component, and the one already open goes on as it was. A grabber given a
// choice opens with it; one without takes ofSetVideoTestCard's word.
TEST_F(Component, EachComponentKeepsTheChoiceItWasOpenedWith) {
    fake.nodes = {{"/dev/video0", "Desk Cam"}, {"/dev/video1", "Lab Cam"}};
    CameraChoice lab;
    lab.only = true;
    lab.key = "/dev/video1";
    OSErr err = noErr;
    SequenceGrabber* open = openDefaultComponent(lab, &err);
    ASSERT_TRUE(open);
    VideoChannel* channel = nullptr;
    ASSERT_EQ(open->newVideoChannel(&channel), noErr);
    CameraChoice card;
    card.testCard = true;
    EXPECT_EQ(testsupport::offeredCameras(card),
              (std::vector<std::string>{"Desk Cam", "Lab Cam", "Test Card"}));
    DeviceList list;
    ASSERT_EQ(open->getChannelDeviceList(channel, &list), noErr);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "Lab Cam");
    closeComponent(open);

    ofSetVideoTestCard(true);
    testing::internal::CaptureStdout();
    for (bool given : {true, false}) {
        ofVideoGrabber g;
        g.setUseTexture(false);
        if (given)
            g.setCameraChoice(lab);
        g.initGrabber(64, 48);
        g.listDevices();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(g.deviceName, given ? "Lab Cam" : "Desk Cam");
        EXPECT_EQ(out.find("Test Card") != std::string::npos, !given) << out;
        testing::internal::CaptureStdout();
    }
    testing::internal::GetCapturedStdout();
}

// The grabber's dialog is whichever view the process has, never standard
// input: what OK leaves is stored and is there for the next grabber's
// dialog; a cancelled dialog, or none that can be shown, is the dialog's
// error line.
TEST_F(Component, SettingsDialogIsTheViewChosenAtRunTime) {
    ofSetVideoTestCard(true);
    gViewSaw.clear();
    testing::internal::CaptureStdout();
    struct Step {
        SettingsViewFactory view;
        OSErr answer;
    };
    for (const Step& step :
         {Step{scriptedView, noErr}, Step{scriptedView, kDialogCancelErr}, Step{noView, noErr}}) {
        setSettingsViewForTesting(step.view);
        gViewAnswer = step.answer;
        ofVideoGrabber g;
        g.setUseTexture(false);
        g.initGrabber(64, 48);
        ASSERT_EQ(g.deviceName, "Test Card");
        g.videoSettings();
    }
    setSettingsViewForTesting(nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    // The first dialog saw the default; the second, a new grabber, what the
    // first stored; the third had no view to show.
    EXPECT_EQ(gViewSaw, (std::vector<int32_t>{128, 140}));
    size_t errors = 0;
    for (size_t at = out.find("error in  dialogue\n"); at != std::string::npos;
         at = out.find("error in  dialogue\n", at + 1))
        ++errors;
    EXPECT_EQ(errors, 2u) << out;
}

TEST_F(Component, GrabberWalksPastABusyCameraAndDeliversFrames) {
    fake.nodes.resize(2);
    fake.nodes[0] = {"/dev/video0", "Busy Cam"};
    fake.nodes[1] = {"/dev/video1", "Free Cam"};
    fake.failNext(VIDIOC_S_FMT, EBUSY);  // taken by another program between listing and opening
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    {
        ofVideoGrabber g;
        g.setUseTexture(false);
        g.initGrabber(64, 48);
        EXPECT_EQ(g.deviceName, "Free Cam");
        ASSERT_TRUE(g.bGrabberReady);
        std::vector<uint8_t> rgb(160 * 120 * 3, 0);
        for (size_t i = 1; i < rgb.size(); i += 3) rgb[i] = 255;
        ASSERT_TRUE(fake.pushFrame(1, testsupport::rgbToYuyv(rgb, 160, 120)));
        // The capture worker takes the frame; grabFrame picks it up when it is ready.
        EXPECT_TRUE(waitFor([&] {
            g.grabFrame();
            return g.isFrameNew();
        }));
        EXPECT_GT(g.getPixels()[1], 235);
        EXPECT_LT(g.getPixels()[0], 20);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "No camera settings to load \n");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(fake.openFds(), 0);
    EXPECT_EQ(fake.liveMaps(), 0);
}

TEST_F(Component, TestCardThroughTheGrabberMoves) {
    ofSetVideoTestCard(true);
    testing::internal::CaptureStdout();
    ofVideoGrabber g;
    g.setUseTexture(false);
    g.initGrabber(64, 48);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "No camera settings to load \n");
    std::vector<std::vector<uint8_t>> frames;
    auto twoFrames = [&] {
        frames.clear();
        waitFor([&] {
            g.grabFrame();
            if (g.isFrameNew())
                frames.emplace_back(g.getPixels(), g.getPixels() + 64 * 48 * 3);
            return frames.size() == 2;
        });
        return frames.size() == 2 && frames[0] != frames[1];
    };
    EXPECT_TRUE(twoFrames());
    // With no view that can be shown (no terminal, no desktop) the dialog
    // is abandoned, and the picture goes on moving.
    setSettingsViewForTesting(noView);
    testing::internal::CaptureStdout();
    g.videoSettings();
    setSettingsViewForTesting(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "No camera settings to load \nerror in  dialogue\n");
    EXPECT_TRUE(twoFrames());
}

TEST_F(Component, ColourLevelsThroughGetPixels) {
    // Uniform pictures through the whole path. 8-bit YCbCr cannot hold the
    // primaries exactly (red is Y 82, Cb 90, Cr 240), so they may miss by a
    // level; black, white and grey must not. JPEG at quality 95 may miss
    // the primaries by two.
    struct Colour {
        const char* name;
        uint8_t r, g, b;
    } colours[] = {{"black", 0, 0, 0},     {"white", 255, 255, 255}, {"grey", 128, 128, 128},
                   {"red", 255, 0, 0},     {"green", 0, 255, 0},     {"blue", 0, 0, 255},
                   {"yellow", 255, 255, 0}};
    for (uint32_t fourcc : {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_MJPEG}) {
        fake.nodes.assign(1, FakeNode{});
        fake.nodes[0].formats = {{fourcc, {{160, 120}}}};
        testing::internal::CaptureStdout();
        ofVideoGrabber g;
        g.setUseTexture(false);
        g.initGrabber(64, 48);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(g.bGrabberReady);
        for (const Colour& c : colours) {
            const auto rgb = testsupport::uniform(160, 120, c.r, c.g, c.b);
            const auto frame = fourcc == V4L2_PIX_FMT_YUYV ? testsupport::rgbToYuyv(rgb, 160, 120)
                                                           : testsupport::rgbToJpeg(rgb, 160, 120);
            while (!fake.pushFrame(0, frame)) usleep(100);
            const bool fresh = waitFor([&] {
                g.grabFrame();
                return g.isFrameNew();
            });
            ASSERT_TRUE(fresh);
            const unsigned char* p = g.getPixels();
            const bool exact = c.r == c.g && c.g == c.b;
            const int slack = exact ? 0 : fourcc == V4L2_PIX_FMT_YUYV ? 1 : 2;
            for (int i = 0; i < 64 * 48 * 3; i += 3) {
                ASSERT_NEAR(p[i], c.r, slack) << c.name << " " << fourcc;
                ASSERT_NEAR(p[i + 1], c.g, slack) << c.name << " " << fourcc;
                ASSERT_NEAR(p[i + 2], c.b, slack) << c.name << " " << fourcc;
            }
        }
    }
}

}  // namespace
