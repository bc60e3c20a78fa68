#pragma once
// Reading the stamped camera picture back from glyphcam's window, for the
// suites that run the real program (camera/e2e_test.cpp on the emulated
// Video4Linux camera, pipewire/window_test.cpp on the synthetic PipeWire
// one).
//
// Each grid cell is a glyph of three bars whose height is the channel value
// times 0.047 pixels, standing on a baseline at row * 13 + 19.5; the middle
// pixel column of a bar is dark exactly where the bar was filled.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "camera/picture.h"
#include "support/child.h"
#include "support/clock.h"
#include "support/x11.h"

namespace emucam {

using testsupport::nowMs;

// How old a stamped frame is, in ms (the stamp keeps 16 bits of the clock).
inline int ageMs(const Stamp& s) {
    return static_cast<int>(static_cast<uint16_t>(nowMs() - s.timeMs));
}

// Whether sequence number a (16 bits, as stamped) is b or later.
inline bool atOrAfter(uint16_t a, int64_t b) {
    return static_cast<int16_t>(static_cast<uint16_t>(a - static_cast<uint16_t>(b))) >= 0;
}

constexpr int kWindowW = 853, kWindowH = 640;
constexpr int kBarTop = 7, kBarBottom = 18;  // pixel rows a bar can fill, from the cell's top

inline int barRows(const testsupport::Image& img, int col, int row, int ch) {
    const int x = col * 13 + 15 + 3 * ch + 1;
    int n = 0;
    for (int y = row * 13 + kBarTop; y <= row * 13 + kBarBottom; ++y) n += img.at(x, y)[0] < 200;
    return n;
}

// The rows a bar of value v fills (pixel centres inside the rectangle).
inline int expectedRows(int v) {
    const float top = 19.5f + static_cast<float>(v) * -0.047f;
    int n = 0;
    for (int k = kBarTop; k <= kBarBottom; ++k) n += k + 0.5f >= top;
    return n;
}

inline int valueOfRows(int rows) {
    return rows == 0 ? 0 : std::min(255, static_cast<int>((rows + 0.5) / 0.047));
}

inline CellReader reader(const testsupport::Image& img) {
    return [&img](int col, int row, int ch) { return valueOfRows(barRows(img, col, row, ch)); };
}

inline bool stampOf(const testsupport::Image& img, Stamp* s) {
    return img.width == kWindowW && readStamp(reader(img), s);
}

// The pattern's eight bars, each checked on its inner cells.
inline void expectBars(const testsupport::Image& img) {
    for (int bar = 0; bar < 8; ++bar) {
        const Rgb c = kBars[bar];
        const int want[3] = {c.r, c.g, c.b};
        for (int row : {1, 3, 6})
            for (int col : {bar * 8 + 1, bar * 8 + 4, bar * 8 + 6})
                for (int ch = 0; ch < 3; ++ch)
                    EXPECT_NEAR(barRows(img, col, row, ch), expectedRows(want[ch]), 1)
                        << "bar " << bar << " cell " << col << "," << row << " channel " << ch;
    }
}

// A shot of the window that decodes: one taken while the window is being
// redrawn may not, so take another.
inline testsupport::Image decodedShot(unsigned long window, Stamp* s) {
    testsupport::Image img;
    for (int i = 0; i < 20; ++i) {
        img = testsupport::grabWindow(window);
        if (stampOf(img, s))
            break;
        testsupport::pause(20);
    }
    return img;
}

// Waits up to timeoutMs for the window to show a frame whose stamp passes ok.
template <typename F>
bool waitForStamp(unsigned long window, F ok, int timeoutMs, Stamp* out) {
    const int64_t end = nowMs() + timeoutMs;
    do {
        Stamp s;
        if (stampOf(testsupport::grabWindow(window), &s) && ok(s)) {
            *out = s;
            return true;
        }
        testsupport::pause(20);
    } while (nowMs() < end);
    return false;
}

// Fresh: the picture catches up with `newest`, the newest frame the camera
// had made when asked, and what it shows never goes back.
inline void expectCatchesUp(unsigned long window, const Stamp& first, int64_t newest, int limitMs) {
    std::vector<uint16_t> shown{first.sequence};
    Stamp later;
    EXPECT_TRUE(waitForStamp(
        window,
        [&](const Stamp& s) {
            shown.push_back(s.sequence);
            return atOrAfter(s.sequence, newest) && s.sequence != first.sequence;
        },
        limitMs, &later))
        << "the picture stayed behind the camera (newest " << newest << ")";
    for (size_t i = 1; i < shown.size(); ++i)
        EXPECT_TRUE(atOrAfter(shown[i], shown[i - 1])) << shown[i] << " after " << shown[i - 1];
}

}  // namespace emucam
