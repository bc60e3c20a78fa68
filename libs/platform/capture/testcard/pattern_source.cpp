/*
 * Acts as a camera without hardware: each picture is computed from a frame number, which idle()
 * derives from the time since open() and the Speed and Pattern controls. The picture is drawn at
 * the card's own size, adjusted for brightness and contrast, then scaled into the caller's buffer.
 * open() must come first, with the same size idle() is given later. The end of the file offers the
 * source to the program as a capture backend.
 */
#include "platform/capture/testcard/pattern_source.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/capture/camera_list.h"
#include "platform/capture/clock.h"

namespace platform::capture {
namespace {

// A triangle wave: 0 up to `peak` and back, period 2 * peak.
int triangle(int64_t t, int peak) {
    // With peak 66, t = 70 gives 132 - 70 = 62, on the way back down. t must not be negative, as
    // the remainder would be too, and peak must not be 0.
    const int64_t m = t % (2 * peak);
    return static_cast<int>(m <= peak ? m : 2 * peak - m);
}

constexpr uint32_t kBrightness = 0x00980900;  // the Video4Linux ids, so the
constexpr uint32_t kContrast = 0x00980901;    // settings record looks like a camera's
constexpr uint32_t kSpeed = 0x0098091b;
constexpr uint32_t kPattern = 0x009819f0;

}  // namespace

// Depends on nothing but n, so the same number gives the same picture. Rows 0 to 14 hold colour
// bars, rows 15 to 104 the moving pattern, and the rows below show the low eight bits of n.
void renderTestCard(uint32_t n, uint8_t* rgb) {
    constexpr int W = kTestCardWidth, H = kTestCardHeight;
    static const uint8_t bars[8][3] = {{255, 0, 0}, {0, 255, 0},   {0, 0, 255},   {255, 255, 255},
                                       {0, 0, 0},   {255, 255, 0}, {0, 255, 255}, {255, 0, 255}};
    const int r = 12;
    // Widening n before multiplying keeps the path from jumping where 32 bits would overflow. The
    // centre stays r away from both sides, so the disc is never cut off there.
    const int cx = r + triangle(static_cast<int64_t>(n) * 3, W - 2 * r);
    // The travel is 90 - 24 = 66 rows, so the centre moves between rows 27 and 93 and the disc
    // stays within the middle band.
    const int cy = 15 + r + triangle(static_cast<int64_t>(n) * 2, 90 - 2 * r);
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            uint8_t* p = rgb + (y * W + x) * 3;
            if (y < 15) {
                // Eight bars of 20 pixels: the index stays inside the table only while the card is
                // at most 160 wide.
                const uint8_t* c = bars[x / 20];
                p[0] = c[0], p[1] = c[1], p[2] = c[2];
            } else if (y >= 105) {
                // The highest bit is leftmost: n = 5 lights the blocks starting at x = 100 and x =
                // 140.
                const int bit = 7 - x / 20;
                const uint8_t v = ((n & 255u) >> bit) & 1u ? 255 : 0;
                p[0] = p[1] = p[2] = v;
            } else {
                // A diagonal ramp from 0 to 252 that shifts four pixels a frame. The sum is
                // unsigned and may wrap, which does not show because 64 divides 2^32.
                p[0] = static_cast<uint8_t>(((x + y + 4 * n) % 64) * 4);
                p[1] =
                    static_cast<uint8_t>(triangle(y + 2 * static_cast<int64_t>(n), 60) * 255 / 60);
                const int dx = x - cx, dy = y - cy;
                p[2] = dx * dx + dy * dy <= r * r ? 255 : 0;
            }
        }
    }
}

TestCardSource::TestCardSource() : rgb_(kTestCardWidth * kTestCardHeight * 3) {
    // Kept in ascending id order, because readSettings() copies this order into the record.
    controls_ = {
        {kBrightness, "Brightness", kControlInteger, 0, 255, 1, 128, 128, false, {}},
        {kContrast, "Contrast", kControlInteger, 0, 255, 1, 128, 128, false, {}},
        {kSpeed, "Speed", kControlInteger, 0, 4, 1, 1, 1, false, {}},
        {kPattern, "Pattern", kControlMenu, 0, 1, 1, 0, 0, false, {{0, "Moving"}, {1, "Still"}}},
    };
}

bool TestCardSource::open(int w, int h) {
    if (w <= 0 || h <= 0)
        return false;
    scaler_.configure(kTestCardWidth, kTestCardHeight, w, h);
    openedAt_ = nowMillis();
    // No tick is ever -1 after opening, so the first idle() draws at once.
    lastFrame_ = -1;
    return true;
}

bool TestCardSource::idle(uint8_t* argb, int w, int h) {
    // Before open(), or for another size than it was given, nothing is drawn and argb stays
    // untouched.
    if (!scaler_.configuredFor(kTestCardWidth, kTestCardHeight, w, h))
        return false;
    auto value = [&](uint32_t id) {
        for (const ControlInfo& c : controls_)
            if (c.id == id)
                return c.value;
        return 0;
    };
    // Thirty ticks a second: 100 ms gives tick 3. A caller that comes late skips pictures instead
    // of falling behind.
    const int64_t tick = (nowMillis() - openedAt_) * 30 / 1000;
    if (tick == lastFrame_)
        return false;
    lastFrame_ = tick;
    // Speed multiplies the whole elapsed tick, so changing it makes the pattern jump: at tick 100,
    // going from 1 to 2 moves n from about 100 to 200.
    const uint32_t n = value(kPattern) == 1 ? 0u : static_cast<uint32_t>(tick * value(kSpeed));
    renderTestCard(n, rgb_.data());

    const int brightness = value(kBrightness) - 128, contrast = value(kContrast);
    if (brightness != 0 || contrast != 128) {
        for (uint8_t& v : rgb_) {
            // Contrast scales the distance from mid-grey: 200 at contrast 255 becomes 72 * 255 /
            // 128 + 128 = 271, clamped to 255. At contrast 0 everything turns into 128 plus the
            // brightness offset.
            const int adjusted = (v - 128) * contrast / 128 + 128 + brightness;
            v = static_cast<uint8_t>(std::clamp(adjusted, 0, 255));
        }
    }
    scaler_.scale(rgb_.data(), kTestCardWidth * 3, argb);
    return true;
}

std::vector<ControlInfo> TestCardSource::controls() {
    return controls_;
}

bool TestCardSource::setControl(uint32_t id, int32_t value) {
    for (ControlInfo& c : controls_) {
        if (c.id != id)
            continue;
        // Out-of-range values are refused, not clamped, and the old value stays.
        if (value < c.minimum || value > c.maximum)
            return false;
        c.value = value;
        return true;
    }
    return false;
}

void TestCardSource::readSettings(UserDataRecord* out) {
    out->controls.clear();
    for (const ControlInfo& c : controls_) out->controls.push_back({c.id, c.type, c.value});
}

int TestCardSource::applySettings(const UserDataRecord& settings) {
    int applied = 0;
    for (const ControlSetting& s : settings.controls) {
        // The type must match as well as the id. Entries that fit no control are skipped and not
        // counted; an id given twice counts twice, and its last accepted value stands.
        for (const ControlInfo& c : controls_)
            if (c.id == s.id && c.type == s.type && setControl(s.id, s.value))
                ++applied;
    }
    return applied;
}

}  // namespace platform::capture

namespace platform::capture {
namespace {

// Listed only when asked for, so a machine without a camera keeps its
// white window.
bool testCardEnabled(const CameraChoice& choice) {
    return choice.testCard;
}

std::vector<CaptureDevice> testCardList(const CameraChoice&, const std::string&) {
    return {{kTestCardName, "", true, "", "", ""}};
}

std::unique_ptr<Source> testCardMake(const CameraChoice&, const CaptureDevice&) {
    return std::make_unique<TestCardSource>();
}

std::vector<CameraProbe> testCardProbe(const CameraChoice&, CameraList*) {
    CameraProbe card;
    card.name = kTestCardName;
    card.routes = {{&kTestCardBackend, ""}};
    return {card};
}

}  // namespace

// The card is always there: nothing to watch.
const CaptureBackend kTestCardBackend = {
    "testcard", "", testCardEnabled, testCardList, testCardMake, testCardProbe, nullptr};

}  // namespace platform::capture
