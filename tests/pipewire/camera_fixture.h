#pragma once
// What the PipeWire suites share: a fixture with a private PipeWire session
// (services.h) and a session on it, a source opened on one of its cameras,
// and the checks of that camera's picture read back at the 64x48 grid the
// program shows.
#include <gtest/gtest.h>
#include <time.h>

#include <memory>
#include <string>
#include <vector>

#include "camera/picture.h"
#include "pipewire/services.h"
#include "platform/capture/pipewire/pipewire_source.h"
#include "platform/capture/pipewire/pw_session.h"
#include "support/clock.h"

namespace pwtest {

using emucam::Stamp;
using platform::capture::PipewireSource;
using platform::capture::PwNode;
using platform::capture::PwSession;

constexpr int kEventuallyMs = 20000;
constexpr int kW = emucam::kGridW, kH = emucam::kGridH;

using testsupport::nowMs;

inline bool atOrAfter(uint16_t a, uint16_t b) {
    return static_cast<int16_t>(static_cast<uint16_t>(a - b)) >= 0;
}

// The source's picture, read as the window shows it: one grid cell a pixel.
struct Picture {
    std::vector<uint8_t> argb = std::vector<uint8_t>(kW * kH * 4);
    emucam::CellReader reader() const {
        return [this](int col, int row, int ch) { return argb[(row * kW + col) * 4 + 1 + ch]; };
    }
};

class PipeWireCamera : public ::testing::Test {
  protected:
    void SetUp() override {
        services_ = std::make_unique<pwtest::Services>();
        ASSERT_TRUE(services_->ready()) << services_->logs();
        session_ = std::make_shared<PwSession>();
    }
    void TearDown() override {
        source_.reset();
        session_.reset();
        services_.reset();
    }

    // Waits for a camera node of that name (and not of serial `notSerial`).
    bool waitForNode(const std::string& name, PwNode* out = nullptr, uint64_t notSerial = 0) {
        const int64_t end = nowMs() + kEventuallyMs;
        do {
            for (const PwNode& n : session_->nodes(1000))
                if (n.name == name && n.serial != notSerial) {
                    if (out)
                        *out = n;
                    return true;
                }
            testsupport::pause(50);
        } while (nowMs() < end);
        return false;
    }

    void open(const std::string& name, int w = kW, int h = kH) {
        ASSERT_TRUE(waitForNode(name)) << services_->logs();
        source_ = std::make_unique<PipewireSource>(session_, name, "Camera " + name);
        ASSERT_TRUE(source_->open(w, h)) << services_->logs();
    }

    // The next picture whose stamp satisfies ok, within timeoutMs.
    template <typename F>
    bool waitForStamp(F ok, Stamp* out, Picture* pic = nullptr, int timeoutMs = kEventuallyMs) {
        Picture local;
        Picture& p = pic ? *pic : local;
        const int64_t end = nowMs() + timeoutMs;
        do {
            Stamp s;
            if (source_->idle(p.argb.data(), kW, kH) && emucam::readStamp(p.reader(), &s) &&
                ok(s)) {
                *out = s;
                return true;
            }
            testsupport::pause(5);
        } while (nowMs() < end);
        return false;
    }

    std::unique_ptr<pwtest::Services> services_;
    std::shared_ptr<PwSession> session_;
    std::unique_ptr<PipewireSource> source_;
};

inline void expectBars(const Picture& p) {
    const emucam::CellReader value = p.reader();
    for (int bar = 0; bar < 8; ++bar) {
        const emucam::Rgb c = emucam::kBars[bar];
        const int want[3] = {c.r, c.g, c.b};
        for (int row : {1, 6})
            for (int col : {bar * 8 + 1, bar * 8 + 6})
                for (int ch = 0; ch < 3; ++ch)
                    EXPECT_NEAR(value(col, row, ch), want[ch], 12)
                        << "bar " << bar << " cell " << col << "," << row << " channel " << ch;
    }
}

}  // namespace pwtest
