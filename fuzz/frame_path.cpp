// Fuzz target: a frame from a camera, of any format the camera code accepts,
// any size and any bytes, through completeness checks, conversion (JPEG
// through libjpeg-turbo), cropping and area-averaging to a requested size;
// the converter alone with any description (stride, stated size, range) and
// any bytes; and the scaler and the ARGB to RGB conversion on their own with
// arbitrary sizes and strides.
#include <linux/videodev2.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "glyphcam/capture/ofCaptureSettings.h"
#include "platform/capture/frame_convert.h"
#include "platform/capture/scaler.h"
#include "platform/capture/v4l2/v4l2_source.h"
#include "support/fake_v4l2.h"

namespace {

struct Reader {
    const uint8_t* p;
    size_t n;
    uint32_t take(uint32_t range) {
        uint32_t v = 0;
        for (int i = 0; i < 2 && n; ++i, ++p, --n) v = v << 8 | *p;
        return range ? v % range : v;
    }
};

constexpr uint32_t kFormats[] = {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_MJPEG,  V4L2_PIX_FMT_RGB24,
                                 V4L2_PIX_FMT_UYVY, V4L2_PIX_FMT_YUV420, V4L2_PIX_FMT_NV12,
                                 V4L2_PIX_FMT_GREY, V4L2_PIX_FMT_BGR24};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in{data, size};
    const uint32_t mode = in.take(3);
    const int dw = 1 + static_cast<int>(in.take(96)), dh = 1 + static_cast<int>(in.take(72));

    if (mode == 0) {
        // The scaler and the conversion alone: any source size and stride.
        const int sw = 1 + static_cast<int>(in.take(200)), sh = 1 + static_cast<int>(in.take(150));
        const int stride = sw * 3 + static_cast<int>(in.take(16));
        std::vector<uint8_t> rgb(static_cast<size_t>(stride) * sh);
        for (size_t i = 0; i < rgb.size() && i < in.n; ++i) rgb[i] = in.p[i];
        platform::capture::Scaler scaler;
        scaler.configure(sw, sh, dw, dh);
        std::vector<uint8_t> argb(static_cast<size_t>(dw) * dh * 4);
        scaler.scale(rgb.data(), stride, argb.data());
        std::vector<uint8_t> out(static_cast<size_t>(dw) * dh * 3);
        convertPixels(argb.data(), out.data(), dw, dh);
        return 0;
    }

    if (mode == 2) {
        // The converter alone: any description, the rest of the bytes as
        // the frame, in a buffer of exactly their length.
        platform::capture::FrameDesc d;
        d.code = kFormats[in.take(sizeof kFormats / sizeof *kFormats)];
        d.width = static_cast<int>(in.take(200)), d.height = static_cast<int>(in.take(150));
        d.stride = in.take(0) % 1024;
        d.size = in.take(0) % 4096;
        d.range = static_cast<platform::capture::ColourRange>(in.take(3));
        d.matrix = static_cast<platform::capture::ColourMatrix>(in.take(5));
        platform::capture::FrameConverter conv;
        if (!conv.configure(d))
            return 0;
        std::vector<uint8_t> frame(in.p, in.p + in.n);
        std::vector<uint8_t> rgb(static_cast<size_t>(d.width) * d.height * 3);
        conv.convert(frame.data(), frame.size(), rgb.data());
        return 0;
    }

    // A camera offering one format at one size, delivering these bytes.
    testsupport::FakeV4l2 fake;
    fake.nodes.resize(1);
    const uint32_t fourcc = kFormats[in.take(sizeof kFormats / sizeof *kFormats)];
    const int sw = 2 * (1 + static_cast<int>(in.take(160))),
              sh = 2 * (1 + static_cast<int>(in.take(120)));
    const uint32_t flags = in.take(4) == 0 ? V4L2_BUF_FLAG_ERROR : 0;
    fake.nodes[0].formats = {{fourcc, {{sw, sh}}}};
    platform::capture::V4l2Source source(fake, "/dev/video0", "Fuzz Camera");
    if (!source.open(dw, dh))
        return 0;
    fake.pushFrame(0, std::vector<uint8_t>(in.p, in.p + in.n), flags);
    std::vector<uint8_t> argb(static_cast<size_t>(dw) * dh * 4);
    source.idle(argb.data(), dw, dh);
    return 0;
}
