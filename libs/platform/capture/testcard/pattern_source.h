#pragma once
// The test card: a virtual camera with a deterministic, moving picture.
//
// Lets a machine without a camera show the program working. The picture is
// 160 x 120 RGB, integer maths only, so every frame is bit-exact:
//   rows 0-14     bars: red, green, blue, white, black, yellow, cyan, magenta
//   body          red: a diagonal sawtooth moving 4 px a frame; green: a
//                 vertical triangle wave scrolling up 2 px a frame; blue: a
//                 bouncing disc of radius 12
//   rows 105-119  the frame number mod 256 as 8 black/white blocks of
//                 20 x 15, most significant bit first (white = 1)
// Frames advance at 30 a second from when the device is opened. It goes
// through the same crop and area-average as a camera.
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/capture/scaler.h"
#include "platform/capture/source.h"

namespace platform::capture {

constexpr int kTestCardWidth = 160;
constexpr int kTestCardHeight = 120;
constexpr const char* kTestCardName = "Test Card";

// Frame n of the pattern into rgb (160 x 120 x 3 bytes).
void renderTestCard(uint32_t n, uint8_t* rgb);

class TestCardSource : public Source {
  public:
    TestCardSource();
    bool open(int w, int h) override;
    bool idle(uint8_t* argb, int w, int h) override;
    void close() override {}
    std::vector<ControlInfo> controls() override;
    bool setControl(uint32_t id, int32_t value) override;
    void readSettings(UserDataRecord* out) override;
    int applySettings(const UserDataRecord& settings) override;

  private:
    std::vector<ControlInfo> controls_;
    std::vector<uint8_t> rgb_;
    Scaler scaler_;
    int64_t openedAt_ = 0;
    int64_t lastFrame_ = -1;
};

}  // namespace platform::capture
