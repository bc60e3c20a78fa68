// The frame converter on its own: every layout reads only the bytes it is
// given (a frame laid against an unreadable page shows any read past it),
// refuses a frame one byte short, and JPEG is decoded only at the size
// agreed.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/capture/frame_convert.h"
#include "support/fake_v4l2.h"

namespace {

using namespace platform::capture;

// `bytes` readable bytes followed by a page that is not: a read one byte
// past the frame is SIGSEGV in any build.
class Guarded {
  public:
    explicit Guarded(const std::vector<uint8_t>& bytes) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        len_ = (bytes.size() + page - 1) / page * page + page;
        base_ = static_cast<uint8_t*>(
            mmap(nullptr, len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(base_ + len_ - page, page, PROT_NONE);
        data_ = base_ + len_ - page - bytes.size();
        if (!bytes.empty())
            memcpy(data_, bytes.data(), bytes.size());
    }
    ~Guarded() { munmap(base_, len_); }
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;
    const uint8_t* data() const { return data_; }

  private:
    uint8_t* base_ = nullptr;
    uint8_t* data_ = nullptr;
    size_t len_ = 0;
};

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 37 + 11);
    return v;
}

TEST(FrameConverter, EveryLayoutReadsOnlyTheBytesOfAWholeFrame) {
    const uint32_t layouts[] = {pixel::YUYV, pixel::UYVY,  pixel::YVYU,  pixel::NV12, pixel::I420,
                                pixel::YV12, pixel::RGB24, pixel::BGR24, pixel::GREY};
    // Odd sizes leave half a chroma pair and half a 4:2:2 group at the edges.
    const FrameSize sizes[] = {{1, 1}, {3, 3}, {5, 2}, {17, 9}, {16, 16}};
    for (uint32_t code : layouts)
        for (FrameSize s : sizes)
            for (size_t pad : {size_t{0}, size_t{1}, size_t{7}}) {
                FrameConverter conv;
                FrameDesc d;
                d.code = code, d.width = s.w, d.height = s.h;
                ASSERT_TRUE(conv.configure(d)) << fourccText(code) << " " << s.w << "x" << s.h;
                if (pad) {
                    // A stride longer than the rows, by an odd amount too.
                    d.stride = conv.desc().stride + pad;
                    ASSERT_TRUE(conv.configure(d));
                }
                const size_t n = conv.frameBytes();
                const auto bytes = pattern(n);
                std::vector<uint8_t> rgb(static_cast<size_t>(s.w) * s.h * 3);
                const std::string what = fourccText(code) + " " + std::to_string(s.w) + "x" +
                                         std::to_string(s.h) + " pad " + std::to_string(pad);
                {
                    Guarded whole(bytes);
                    EXPECT_TRUE(conv.convert(whole.data(), n, rgb.data())) << what;
                }
                {
                    // Made smaller for a 1 x 1 target, by blocks that run
                    // past the right and bottom edges, into a picture that
                    // is exactly as large as width() and height() say.
                    FrameConverter small;
                    small.setTarget(1, 1);
                    ASSERT_TRUE(small.configure(d)) << what;
                    Guarded whole(bytes);
                    for (Orientation o : {Orientation::Upright, Orientation::Turned90}) {
                        Guarded out(std::vector<uint8_t>(static_cast<size_t>(small.width(o)) *
                                                         small.height(o) * 3));
                        EXPECT_TRUE(
                            small.convert(whole.data(), n, const_cast<uint8_t*>(out.data()), o))
                            << what;
                    }
                }
                Guarded shorter(std::vector<uint8_t>(bytes.begin(), bytes.end() - 1));
                EXPECT_FALSE(conv.complete(shorter.data(), n - 1)) << what;
                EXPECT_FALSE(conv.convert(shorter.data(), n - 1, rgb.data())) << what;
            }
}

TEST(FrameConverter, WhatEachLayoutNeedsAndWhatIsRefused) {
    struct Case {
        const char* what;
        FrameDesc desc;
        bool ok;
        size_t bytes;  // a whole frame, when ok
    } cases[] = {
        {"greyscale rows are as long as the width", {pixel::GREY, 5, 3}, true, 15},
        {"RGB", {pixel::RGB24, 5, 3}, true, 45},
        {"an odd width's last 4:2:2 group", {pixel::YUYV, 5, 2}, true, 24},
        {"NV12 of odd width: a whole chroma pair", {pixel::NV12, 5, 3}, true, 6 * 3 + 6 * 2},
        {"I420: two half planes", {pixel::I420, 4, 4}, true, 16 + 2 * 2 * 2},
        {"the sender's larger size counts", {pixel::YUYV, 4, 2, 0, 100}, true, 100},
        {"a stride shorter than the row", {pixel::YUYV, 5, 2, 10}, false, 0},
        {"NV12 stride without room for the last pair", {pixel::NV12, 5, 2, 5}, false, 0},
        {"no width", {pixel::YUYV, 0, 480}, false, 0},
        {"wider than any camera", {pixel::YUYV, kMaxFrameSide + 1, 1}, false, 0},
        {"taller than any camera", {pixel::GREY, 1, kMaxFrameSide + 1}, false, 0},
        {"as wide as the bound, one row", {pixel::GREY, kMaxFrameSide, 1}, true, kMaxFrameSide},
        {"64 megapixels", {pixel::GREY, 8192, 8192}, true, 8192 * 8192},
        {"more pixels than any camera", {pixel::GREY, 8192, 8193}, false, 0},
        {"both sides at the bound", {pixel::RGB24, kMaxFrameSide, kMaxFrameSide}, false, 0},
        {"a layout we do not read", {fourcc('Y', '1', '6', ' '), 4, 4}, false, 0},
        {"a stride of 4 GiB", {pixel::GREY, 4, 4, size_t{1} << 32}, false, 0},
    };
    for (const Case& c : cases) {
        FrameConverter conv;
        EXPECT_EQ(conv.configure(c.desc), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(conv.frameBytes(), c.bytes) << c.what;
        }
    }
    // A stride of a gigabyte is taken, and no frame that short is whole.
    FrameConverter conv;
    ASSERT_TRUE(conv.configure({pixel::YUYV, 640, 480, size_t{1} << 30}));
    const auto bytes = pattern(640 * 480 * 2);
    EXPECT_FALSE(conv.complete(bytes.data(), bytes.size()));
}

TEST(FrameConverter, ChannelOrderAndLevelsOfRgbAndGreyscale) {
    FrameConverter conv;
    std::vector<uint8_t> rgb(3);
    ASSERT_TRUE(conv.configure({pixel::BGR24, 1, 1}));
    const uint8_t bgr[] = {10, 20, 30};
    ASSERT_TRUE(conv.convert(bgr, 3, rgb.data()));
    EXPECT_EQ(rgb, (std::vector<uint8_t>{30, 20, 10}));
    ASSERT_TRUE(conv.configure({pixel::RGB24, 1, 1}));
    ASSERT_TRUE(conv.convert(bgr, 3, rgb.data()));
    EXPECT_EQ(rgb, (std::vector<uint8_t>{10, 20, 30}));
    // Greyscale is limited range unless stated otherwise.
    const uint8_t grey[] = {235};
    ASSERT_TRUE(conv.configure({pixel::GREY, 1, 1}));
    ASSERT_TRUE(conv.convert(grey, 1, rgb.data()));
    EXPECT_EQ(rgb, (std::vector<uint8_t>{255, 255, 255}));
    FrameDesc full{pixel::GREY, 1, 1};
    full.range = ColourRange::Full;
    ASSERT_TRUE(conv.configure(full));
    ASSERT_TRUE(conv.convert(grey, 1, rgb.data()));
    EXPECT_EQ(rgb, (std::vector<uint8_t>{235, 235, 235}));
}

TEST(FrameConverter, JpegIsDecodedOnlyWholeAndAtTheAgreedSize) {
    const auto jpeg = testsupport::rgbToJpeg(testsupport::uniform(32, 16, 255, 0, 0), 32, 16);
    std::vector<uint8_t> rgb(32 * 16 * 3);
    FrameConverter conv;
    ASSERT_TRUE(conv.configure({pixel::MJPEG, 32, 16}));
    {
        Guarded frame(jpeg);
        ASSERT_TRUE(conv.convert(frame.data(), jpeg.size(), rgb.data()));
    }
    EXPECT_NEAR(rgb[0], 255, 2);
    EXPECT_NEAR(rgb[1], 0, 2);
    EXPECT_NEAR(rgb[rgb.size() - 1], 0, 2);

    // Every cut of the file is refused and read only as far as it goes.
    for (size_t n = 0; n < jpeg.size(); n += 7) {
        Guarded cut(std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + n));
        EXPECT_FALSE(conv.convert(cut.data(), n, rgb.data())) << n;
    }
    // A body of noise between the markers decodes to nothing.
    auto noise = pattern(600);
    noise[0] = 0xFF, noise[1] = 0xD8, noise[598] = 0xFF, noise[599] = 0xD9;
    EXPECT_FALSE(conv.convert(noise.data(), noise.size(), rgb.data()));

    // A picture of another size than agreed would not fit the buffer.
    std::vector<uint8_t> small(16 * 16 * 3);
    ASSERT_TRUE(conv.configure({pixel::MJPEG, 16, 16}));
    EXPECT_FALSE(conv.convert(jpeg.data(), jpeg.size(), small.data()));
}

TEST(FrameConverter, PicturesAreMadeNoLargerThanTheTargetNeeds) {
    struct Case {
        const char* what;
        int w, h, targetW, targetH;
        Orientation o;
        int factor, outW, outH;
    } cases[] = {
        {"no target: the camera's size", 640, 480, 0, 0, Orientation::Upright, 1, 640, 480},
        {"VGA for the bars", 640, 480, 64, 48, Orientation::Upright, 8, 80, 60},
        {"1080p, cropped to 4:3", 1920, 1080, 64, 48, Orientation::Upright, 8, 240, 135},
        {"the dialog's preview", 640, 480, 320, 240, Orientation::Upright, 2, 320, 240},
        {"a target as large as the camera", 320, 240, 320, 240, Orientation::Upright, 1, 320, 240},
        {"a camera smaller than the target", 160, 120, 320, 240, Orientation::Upright, 1, 160, 120},
        {"just short of a factor of 2", 127, 96, 64, 48, Orientation::Upright, 1, 127, 96},
        {"odd sides round up", 129, 97, 64, 48, Orientation::Upright, 2, 65, 49},
        // Turned by a quarter, the upright picture is 480 x 640, and its 4:3
        // crop 480 x 360 covers 64 x 48 only four times over.
        {"turned by a quarter", 640, 480, 64, 48, Orientation::Turned90, 4, 160, 120},
        {"mirrored and turned", 640, 480, 64, 48, Orientation::Mirrored270, 4, 160, 120},
        {"half turned", 640, 480, 64, 48, Orientation::Turned180, 8, 80, 60},
    };
    for (const Case& c : cases) {
        for (uint32_t code : {pixel::YUYV, pixel::MJPEG}) {
            FrameConverter conv;
            conv.setTarget(c.targetW, c.targetH);
            ASSERT_TRUE(conv.configure({code, c.w, c.h})) << c.what;
            EXPECT_EQ(conv.factor(c.o), c.factor) << c.what;
            EXPECT_EQ(conv.width(c.o), c.outW) << c.what;
            EXPECT_EQ(conv.height(c.o), c.outH) << c.what;
        }
    }
}

// Each pixel of a picture made smaller is the average of its block: inside
// a uniform area, exactly the colour the full-size conversion gives there,
// limited-range black and white included. JPEG, decoded at a smaller scale
// by its own means, comes within a few levels.
TEST(FrameConverter, SmallerPicturesKeepUniformAreasExact) {
    const int w = 64, h = 48;  // quadrants of 32 x 24: whole blocks of 8
    auto rgb = testsupport::quadrants(w, h);
    // Black and limited-range extremes in the bottom-right quadrant's
    // first rows: 16 and 235 must still come out as 0 and 255.
    for (int y = 24; y < 32; ++y)
        for (int x = 32; x < 64; ++x)
            for (int c = 0; c < 3; ++c) rgb[(static_cast<size_t>(y) * w + x) * 3 + c] = 0;
    std::vector<uint8_t> bgr = rgb, grey(static_cast<size_t>(w) * h);
    for (size_t i = 0; i < grey.size(); ++i) {
        std::swap(bgr[i * 3], bgr[i * 3 + 2]);
        grey[i] = rgb[i * 3 + 1];
    }
    struct Layout {
        uint32_t code;
        std::vector<uint8_t> frame;
        int tolerance;
    } layouts[] = {
        {pixel::YUYV, testsupport::rgbToYuyv(rgb, w, h), 0},
        {pixel::NV12, testsupport::rgbTo420(rgb, w, h, pixel::NV12), 0},
        {pixel::I420, testsupport::rgbTo420(rgb, w, h, pixel::I420), 0},
        {pixel::YV12, testsupport::rgbTo420(rgb, w, h, pixel::YV12), 0},
        {pixel::RGB24, rgb, 0},
        {pixel::BGR24, bgr, 0},
        {pixel::GREY, grey, 0},
        {pixel::MJPEG, testsupport::rgbToJpeg(rgb, w, h), 4},
    };
    for (const Layout& l : layouts) {
        FrameConverter full, small;
        small.setTarget(8, 6);
        ASSERT_TRUE(full.configure({l.code, w, h})) << fourccText(l.code);
        ASSERT_TRUE(small.configure({l.code, w, h})) << fourccText(l.code);
        ASSERT_EQ(small.factor(), 8);
        std::vector<uint8_t> fullRgb(static_cast<size_t>(w) * h * 3), smallRgb(8 * 6 * 3);
        ASSERT_TRUE(full.convert(l.frame.data(), l.frame.size(), fullRgb.data()));
        ASSERT_TRUE(small.convert(l.frame.data(), l.frame.size(), smallRgb.data()));
        for (int oy = 0; oy < 6; ++oy)
            for (int ox = 0; ox < 8; ++ox)
                for (int c = 0; c < 3; ++c) {
                    // The middle of the block, away from JPEG's own edges.
                    const int want =
                        fullRgb[(static_cast<size_t>(oy * 8 + 4) * w + ox * 8 + 4) * 3 + c];
                    const int got = smallRgb[(static_cast<size_t>(oy) * 8 + ox) * 3 + c];
                    EXPECT_NEAR(got, want, l.tolerance)
                        << fourccText(l.code) << " block " << ox << "," << oy << " channel " << c;
                }
        if (l.code == pixel::YUYV) {
            EXPECT_EQ(smallRgb[(3 * 8 + 4) * 3], 0) << "limited-range black";
            EXPECT_EQ(smallRgb[(5 * 8 + 7) * 3], 255) << "limited-range white";
        }
    }
}

}  // namespace
