#include "platform/capture/pipewire/pw_format.h"

#include <spa/buffer/buffer.h>
#include <spa/param/buffers.h>
#include <spa/param/format-utils.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/pod/iter.h>

#include <algorithm>

namespace platform::capture {
namespace {

struct FormatPair {
    uint32_t spa, v4l2;
};
constexpr FormatPair kRaw[] = {
    {SPA_VIDEO_FORMAT_YUY2, V4L2_PIX_FMT_YUYV},   {SPA_VIDEO_FORMAT_UYVY, V4L2_PIX_FMT_UYVY},
    {SPA_VIDEO_FORMAT_YVYU, V4L2_PIX_FMT_YVYU},   {SPA_VIDEO_FORMAT_NV12, V4L2_PIX_FMT_NV12},
    {SPA_VIDEO_FORMAT_I420, V4L2_PIX_FMT_YUV420}, {SPA_VIDEO_FORMAT_YV12, V4L2_PIX_FMT_YVU420},
    {SPA_VIDEO_FORMAT_RGB, V4L2_PIX_FMT_RGB24},   {SPA_VIDEO_FORMAT_BGR, V4L2_PIX_FMT_BGR24},
    {SPA_VIDEO_FORMAT_GRAY8, V4L2_PIX_FMT_GREY},
};

uint32_t toV4l2(uint32_t spa) {
    for (const FormatPair& p : kRaw)
        if (p.spa == spa)
            return p.v4l2;
    return 0;
}
uint32_t toSpa(uint32_t v4l2) {
    for (const FormatPair& p : kRaw)
        if (p.v4l2 == v4l2)
            return p.spa;
    return SPA_VIDEO_FORMAT_UNKNOWN;
}

// Stepped ranges offer the request itself, rounded up to the step.
FrameSize fit(FrameSize want, const PwOffer& o) {
    auto one = [](int v, int lo, int hi, int step) {
        step = std::max(step, 1);
        v = std::max(v, lo);
        v = lo + (v - lo + step - 1) / step * step;
        return std::min(v, hi);
    };
    return {one(want.w, o.sizes[0].w, o.sizes[1].w, o.step.w),
            one(want.h, o.sizes[0].h, o.sizes[1].h, o.step.h)};
}

}  // namespace

bool offerFromParam(const spa_pod* param, PwOffer* out) {
    uint32_t mediaType = 0, subtype = 0;
    if (!param || spa_format_parse(param, &mediaType, &subtype) < 0 ||
        mediaType != SPA_MEDIA_TYPE_video)
        return false;
    *out = {};
    const spa_pod_object* obj = reinterpret_cast<const spa_pod_object*>(param);
    if (subtype == SPA_MEDIA_SUBTYPE_mjpg) {
        out->fourcc = V4L2_PIX_FMT_MJPEG;
    } else if (subtype == SPA_MEDIA_SUBTYPE_raw) {
        const spa_pod_prop* p = spa_pod_object_find_prop(obj, nullptr, SPA_FORMAT_VIDEO_format);
        if (!p)
            return false;
        uint32_t n = 0, choice = 0;
        const spa_pod* v = spa_pod_get_values(&p->value, &n, &choice);
        if (v->type != SPA_TYPE_Id || n == 0)
            return false;
        const uint32_t* ids = static_cast<const uint32_t*>(SPA_POD_BODY_CONST(v));
        // An enumeration lists its default first, then the alternatives.
        int best = -1;
        for (uint32_t i = choice == SPA_CHOICE_Enum && n > 1 ? 1 : 0; i < n; ++i) {
            const uint32_t f = toV4l2(ids[i]);
            if (f && formatRank(f) >= 0 && (best < 0 || formatRank(f) < best))
                best = formatRank(f), out->fourcc = f;
        }
    }
    if (!out->fourcc)
        return false;
    const spa_pod_prop* sp = spa_pod_object_find_prop(obj, nullptr, SPA_FORMAT_VIDEO_size);
    if (!sp)
        return false;
    uint32_t n = 0, choice = 0;
    const spa_pod* v = spa_pod_get_values(&sp->value, &n, &choice);
    if (v->type != SPA_TYPE_Rectangle || n == 0)
        return false;
    const spa_rectangle* r = static_cast<const spa_rectangle*>(SPA_POD_BODY_CONST(v));
    auto size = [](const spa_rectangle& x) {
        return FrameSize{static_cast<int>(x.width), static_cast<int>(x.height)};
    };
    if ((choice == SPA_CHOICE_Range || choice == SPA_CHOICE_Step) && n >= 3) {
        out->range = true;
        out->sizes = {size(r[1]), size(r[2])};
        if (choice == SPA_CHOICE_Step && n >= 4)
            out->step = size(r[3]);
    } else if (choice == SPA_CHOICE_Enum && n > 1) {
        for (uint32_t i = 1; i < n; ++i) out->sizes.push_back(size(r[i]));
    } else {
        out->sizes.push_back(size(r[0]));
    }
    return true;
}

bool chooseOffer(const std::vector<PwOffer>& offers, FrameSize want, PwChoice* out) {
    bool have = false;
    for (const PwOffer& o : offers) {
        if (o.sizes.empty() || formatRank(o.fourcc) < 0)
            continue;
        const FrameSize size = o.range ? fit(want, o) : chooseFrameSize(o.sizes, want);
        const int c = have ? compareFrameSizes(size, out->size, want) : -1;
        if (c < 0 || (c == 0 && formatRank(o.fourcc) < formatRank(out->fourcc)))
            have = true, out->fourcc = o.fourcc, out->size = size;
    }
    return have;
}

const spa_pod* buildFormatParam(spa_pod_builder* b, const PwChoice& choice) {
    spa_pod_frame f;
    spa_pod_builder_push_object(b, &f, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_add(b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), 0);
    if (isJpegFormat(choice.fourcc)) {
        spa_pod_builder_add(b, SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_mjpg), 0);
    } else {
        spa_pod_builder_add(b, SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
                            SPA_FORMAT_VIDEO_format, SPA_POD_Id(toSpa(choice.fourcc)), 0);
    }
    const spa_rectangle size =
        SPA_RECTANGLE(static_cast<uint32_t>(choice.size.w), static_cast<uint32_t>(choice.size.h));
    const spa_fraction def = SPA_FRACTION(30, 1), lo = SPA_FRACTION(0, 1), hi = SPA_FRACTION(30, 1);
    spa_pod_builder_add(b, SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
                        SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&def, &lo, &hi),
                        0);
    return static_cast<const spa_pod*>(spa_pod_builder_pop(b, &f));
}

const spa_pod* buildBuffersParam(spa_pod_builder* b) {
    return static_cast<const spa_pod*>(spa_pod_builder_add_object(
        b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 2, 16), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
}

bool pixFormatFromParam(const spa_pod* param, v4l2_pix_format* out, int* fpsNum, int* fpsDen) {
    spa_video_info info{};
    if (!param || spa_format_parse(param, &info.media_type, &info.media_subtype) < 0 ||
        info.media_type != SPA_MEDIA_TYPE_video)
        return false;
    *out = {};
    out->field = V4L2_FIELD_NONE;
    spa_fraction rate{0, 1};
    if (info.media_subtype == SPA_MEDIA_SUBTYPE_mjpg) {
        if (spa_format_video_mjpg_parse(param, &info.info.mjpg) < 0)
            return false;
        out->pixelformat = V4L2_PIX_FMT_MJPEG;
        out->width = info.info.mjpg.size.width, out->height = info.info.mjpg.size.height;
        rate = info.info.mjpg.framerate;
        out->colorspace = V4L2_COLORSPACE_JPEG;
    } else if (info.media_subtype == SPA_MEDIA_SUBTYPE_raw) {
        if (spa_format_video_raw_parse(param, &info.info.raw) < 0)
            return false;
        const spa_video_info_raw& raw = info.info.raw;
        out->pixelformat = toV4l2(raw.format);
        out->width = raw.size.width, out->height = raw.size.height;
        rate = raw.framerate;
        out->colorspace = V4L2_COLORSPACE_SRGB;
        // What the node states; unstated YUV stays limited-range BT.601.
        switch (raw.color_range) {
            case SPA_VIDEO_COLOR_RANGE_0_255:
                out->quantization = V4L2_QUANTIZATION_FULL_RANGE;
                break;
            case SPA_VIDEO_COLOR_RANGE_16_235:
                out->quantization = V4L2_QUANTIZATION_LIM_RANGE;
                break;
            default:
                break;
        }
        switch (raw.color_matrix) {
            case SPA_VIDEO_COLOR_MATRIX_BT709:
                out->ycbcr_enc = V4L2_YCBCR_ENC_709;
                break;
            case SPA_VIDEO_COLOR_MATRIX_SMPTE240M:
                out->ycbcr_enc = V4L2_YCBCR_ENC_SMPTE240M;
                break;
            case SPA_VIDEO_COLOR_MATRIX_BT2020:
                out->ycbcr_enc = V4L2_YCBCR_ENC_BT2020;
                break;
            default:
                out->ycbcr_enc = V4L2_YCBCR_ENC_601;
                break;
        }
    } else {
        return false;
    }
    if (!out->pixelformat || formatRank(out->pixelformat) < 0 || !out->width || !out->height)
        return false;
    *fpsNum = static_cast<int>(rate.num), *fpsDen = static_cast<int>(rate.denom);
    return true;
}

}  // namespace platform::capture
