#include "platform/capture/pipewire/pw_format.h"

#include <linux/videodev2.h>
#include <spa/buffer/buffer.h>
#include <spa/param/buffers.h>
#include <spa/param/format.h>
#include <spa/param/props.h>
#include <spa/param/video/format.h>
#include <spa/param/video/raw.h>
#include <spa/pod/builder.h>
#include <spa/pod/pod.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/capture/utf8.h"
#include "platform/desktop/utf8.h"

namespace platform::capture {
namespace {

struct FormatPair {
    uint32_t spa, code;
};
constexpr FormatPair kRaw[] = {
    {SPA_VIDEO_FORMAT_YUY2, pixel::YUYV},  {SPA_VIDEO_FORMAT_UYVY, pixel::UYVY},
    {SPA_VIDEO_FORMAT_YVYU, pixel::YVYU},  {SPA_VIDEO_FORMAT_NV12, pixel::NV12},
    {SPA_VIDEO_FORMAT_I420, pixel::I420},  {SPA_VIDEO_FORMAT_YV12, pixel::YV12},
    {SPA_VIDEO_FORMAT_RGB, pixel::RGB24},  {SPA_VIDEO_FORMAT_BGR, pixel::BGR24},
    {SPA_VIDEO_FORMAT_GRAY8, pixel::GREY},
};

uint32_t fromSpa(uint32_t spa) {
    for (const FormatPair& p : kRaw)
        if (p.spa == spa)
            return p.code;
    return 0;
}
uint32_t toSpa(uint32_t code) {
    for (const FormatPair& p : kRaw)
        if (p.code == code)
            return p.spa;
    return SPA_VIDEO_FORMAT_UNKNOWN;
}

// ---- A pod reader that trusts no size it reads.

uint32_t word(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// A pod whose body lies wholly within the bytes it was read from.
struct Pod {
    uint32_t type = 0;
    size_t size = 0;
    const uint8_t* body = nullptr;
};
bool readPod(const uint8_t* p, size_t avail, Pod* out) {
    if (avail < 8)
        return false;
    const size_t size = word(p);
    if (size > avail - 8)
        return false;
    *out = {word(p + 4), size, p + 8};
    return true;
}

// The value of property `key` of an object.
bool findProp(const Pod& object, uint32_t key, Pod* value) {
    // The object's own type and id, then key, flags and a pod per property,
    // each padded to 8 bytes.
    size_t at = 8;
    while (object.size >= at && object.size - at >= 16) {
        Pod v;
        if (!readPod(object.body + at + 8, object.size - at - 8, &v))
            return false;
        if (word(object.body + at) == key) {
            *value = v;
            return true;
        }
        const size_t padded = (v.size + 7) / 8 * 8;
        if (padded > object.size - at - 16)
            return false;
        at += 16 + padded;
    }
    return false;
}

// The bytes one value of a type takes; 0 for types not read here.
size_t valueBytes(uint32_t type) {
    switch (type) {
        case SPA_TYPE_Id:
        case SPA_TYPE_Int:
        case SPA_TYPE_Bool:
            return 4;
        case SPA_TYPE_Rectangle:
        case SPA_TYPE_Fraction:
            return 8;
        default:
            return 0;
    }
}

// A property's values: one plain value, or the values of a choice (for a
// range: default, min, max[, step]; for an enumeration: default, then the
// alternatives). Each is `type` and whole.
struct Values {
    uint32_t choice = SPA_CHOICE_None;
    uint32_t count = 0;
    const uint8_t* first = nullptr;
    size_t each = 0;
    const uint8_t* at(uint32_t i) const { return first + i * each; }
};
bool readValues(const Pod& v, uint32_t type, Values* out) {
    const size_t each = valueBytes(type);
    if (!each)
        return false;
    if (v.type == SPA_TYPE_Choice) {
        // The choice's kind and flags, then the header of its values' pod.
        if (v.size < 16 || word(v.body + 8) != each || word(v.body + 12) != type)
            return false;
        const size_t count = (v.size - 16) / each;
        if (count == 0)
            return false;
        *out = {word(v.body), static_cast<uint32_t>(std::min<size_t>(count, UINT32_MAX)),
                v.body + 16, each};
        return true;
    }
    if (v.type != type || v.size < each)
        return false;
    *out = {SPA_CHOICE_None, 1, v.body, each};
    return true;
}

// The first (current or default) value of property `key`, if it is `type`.
bool firstValue(const Pod& object, uint32_t key, uint32_t type, const uint8_t** out) {
    Pod v;
    Values vals;
    if (!findProp(object, key, &v) || !readValues(v, type, &vals))
        return false;
    *out = vals.first;
    return true;
}
bool firstId(const Pod& object, uint32_t key, uint32_t* out) {
    const uint8_t* p;
    if (!firstValue(object, key, SPA_TYPE_Id, &p))
        return false;
    *out = word(p);
    return true;
}

bool inBounds(uint32_t w, uint32_t h) {
    return frameSizeTaken(w, h);
}
FrameSize sizeAt(const uint8_t* p) {
    return {static_cast<int>(std::min<uint32_t>(word(p), kMaxFrameSide)),
            static_cast<int>(std::min<uint32_t>(word(p + 4), kMaxFrameSide))};
}

// A Format object of video: its subtype.
bool videoObject(const void* pod, size_t bytes, Pod* object, uint32_t* subtype) {
    uint32_t mediaType = 0;
    return pod && readPod(static_cast<const uint8_t*>(pod), bytes, object) &&
           object->type == SPA_TYPE_Object && object->size >= 8 &&
           word(object->body) == SPA_TYPE_OBJECT_Format &&
           firstId(*object, SPA_FORMAT_mediaType, &mediaType) &&
           mediaType == SPA_MEDIA_TYPE_video && firstId(*object, SPA_FORMAT_mediaSubtype, subtype);
}

// Stepped ranges offer the request itself, rounded up to the step.
FrameSize fit(FrameSize want, const PwOffer& o) {
    auto one = [](int v, int lo, int hi, int step) {
        const int64_t s = std::max(step, 1);
        int64_t x = std::max<int64_t>(v, lo);
        x = lo + (x - lo + s - 1) / s * s;
        return static_cast<int>(std::min<int64_t>(x, hi));
    };
    return {one(want.w, o.sizes[0].w, o.sizes[1].w, o.step.w),
            one(want.h, o.sizes[0].h, o.sizes[1].h, o.step.h)};
}

// A String pod's text, up to its terminating NUL (which must be there), as
// any text from a node is shown: cut to `most` bytes between characters,
// nothing in it that is not text or that a terminal or GTK would act on.
bool readString(const Pod& v, size_t most, std::string* out) {
    if (v.type != SPA_TYPE_String || v.size == 0)
        return false;
    const auto* end = static_cast<const uint8_t*>(std::memchr(v.body, 0, v.size));
    if (!end)
        return false;
    const std::string text(reinterpret_cast<const char*>(v.body),
                           std::min<size_t>(static_cast<size_t>(end - v.body), most));
    // A character the cut goes through is dropped, not replaced.
    *out = deviceText(utf8::prefix(text, most), most);
    return true;
}

// A menu's labels: a Struct of value and label pairs.
void readLabels(const Pod& labels, ControlInfo* out) {
    if (labels.type != SPA_TYPE_Struct)
        return;
    size_t at = 0;
    while (out->menu.size() < kMaxMenuEntries) {
        Pod value, label;
        if (!readPod(labels.body + at, labels.size - at, &value) || value.type != SPA_TYPE_Int ||
            value.size < 4)
            return;
        const size_t next = 8 + (value.size + 7) / 8 * 8;
        if (next > labels.size - at)
            return;
        at += next;
        std::string text;
        if (!readPod(labels.body + at, labels.size - at, &label) ||
            !readString(label, kMaxControlName, &text))
            return;
        const size_t after = 8 + (label.size + 7) / 8 * 8;
        at += std::min(after, labels.size - at);
        out->menu.emplace_back(static_cast<int32_t>(word(value.body)), std::move(text));
    }
}

// Properties that are a camera's controls: the video ones SPA names, and
// the ones each plugin adds from its device's own ids.
bool isControlProp(uint32_t prop) {
    return (prop > SPA_PROP_START_Video && prop < SPA_PROP_START_Other) ||
           prop >= SPA_PROP_START_CUSTOM;
}

struct KnownProp {
    uint32_t prop, cid;
};
// What PipeWire's Video4Linux plugin calls the controls SPA has names for
// (spa/plugins/v4l2/v4l2-utils.c, control_map); every other control is
// SPA_PROP_START_CUSTOM + its id. SPA_PROP_exposure is not here: which
// control it is depends on the plugin's version (PropIds).
constexpr KnownProp kV4l2Props[] = {
    {SPA_PROP_brightness, V4L2_CID_BRIGHTNESS}, {SPA_PROP_contrast, V4L2_CID_CONTRAST},
    {SPA_PROP_saturation, V4L2_CID_SATURATION}, {SPA_PROP_hue, V4L2_CID_HUE},
    {SPA_PROP_gamma, V4L2_CID_GAMMA},           {SPA_PROP_gain, V4L2_CID_GAIN},
    {SPA_PROP_sharpness, V4L2_CID_SHARPNESS},
};

// Whether a daemon of that version ("1.4.8") names V4L2_CID_EXPOSURE_ABSOLUTE
// SPA_PROP_exposure, as PipeWire does from 1.4.8 on; V4L2_CID_EXPOSURE had
// that name before. A version that cannot be read is taken as a newer one.
bool exposureIsAbsolute(const std::string& version) {
    int major = 0, minor = 0, micro = 0;
    if (sscanf(version.c_str(), "%d.%d.%d", &major, &minor, &micro) != 3)
        return true;
    return major != 1 ? major > 1 : minor != 4 ? minor > 4 : micro >= 8;
}
// A Video4Linux control id: a class (user .. the last defined) and a number.
bool isV4l2ControlId(uint32_t cid) {
    const uint32_t cls = V4L2_CTRL_ID2CLASS(cid);
    return cls >= V4L2_CTRL_CLASS_USER && cls <= 0x00af0000 && (cid & 0xffff) != 0;
}
constexpr uint32_t kOtherRoute = 0x80000000u;

}  // namespace

bool offerFromParam(const spa_pod* param, PwOffer* out) {
    return param && offerFromPod(param, sizeof *param + param->size, out);
}

bool offerFromPod(const void* pod, size_t bytes, PwOffer* out) {
    Pod object;
    uint32_t subtype = 0;
    if (!videoObject(pod, bytes, &object, &subtype))
        return false;
    *out = {};
    if (subtype == SPA_MEDIA_SUBTYPE_mjpg) {
        out->code = pixel::MJPEG;
    } else if (subtype == SPA_MEDIA_SUBTYPE_raw) {
        Pod v;
        Values ids;
        if (!findProp(object, SPA_FORMAT_VIDEO_format, &v) || !readValues(v, SPA_TYPE_Id, &ids))
            return false;
        // An enumeration lists its default first, then the alternatives.
        int best = -1;
        for (uint32_t i = ids.choice == SPA_CHOICE_Enum && ids.count > 1 ? 1 : 0; i < ids.count;
             ++i) {
            const uint32_t f = fromSpa(word(ids.at(i)));
            if (f && formatRank(f) >= 0 && (best < 0 || formatRank(f) < best))
                best = formatRank(f), out->code = f;
        }
    }
    if (!out->code)
        return false;
    Pod v;
    Values r;
    if (!findProp(object, SPA_FORMAT_VIDEO_size, &v) || !readValues(v, SPA_TYPE_Rectangle, &r))
        return false;
    if ((r.choice == SPA_CHOICE_Range || r.choice == SPA_CHOICE_Step) && r.count >= 3) {
        // Ends beyond the bounds are brought within them.
        FrameSize lo = sizeAt(r.at(1)), hi = sizeAt(r.at(2));
        lo = {std::max(lo.w, 1), std::max(lo.h, 1)};
        if (hi.w < lo.w || hi.h < lo.h)
            return false;
        out->range = true;
        out->sizes = {lo, hi};
        if (r.choice == SPA_CHOICE_Step && r.count >= 4)
            out->step = sizeAt(r.at(3));
    } else {
        // A listed size beyond the bounds is not offered.
        const uint32_t from = r.choice == SPA_CHOICE_Enum && r.count > 1 ? 1 : 0;
        const uint32_t to = r.choice == SPA_CHOICE_Enum ? r.count : 1;
        for (uint32_t i = from; i < to; ++i)
            if (inBounds(word(r.at(i)), word(r.at(i) + 4)))
                out->sizes.push_back(sizeAt(r.at(i)));
        if (out->sizes.empty())
            return false;
    }
    return true;
}

bool chooseOffer(const std::vector<PwOffer>& offers, FrameSize want, PwChoice* out) {
    bool have = false;
    for (const PwOffer& o : offers) {
        if (o.sizes.empty() || (o.range && o.sizes.size() < 2) || formatRank(o.code) < 0)
            continue;
        const FrameSize size = o.range ? fit(want, o) : chooseFrameSize(o.sizes, want);
        // A range's sides are each within bounds, but not its area.
        if (!frameSizeTaken(size.w, size.h))
            continue;
        const int c = have ? compareFrameSizes(size, out->size, want) : -1;
        if (c < 0 || (c == 0 && formatRank(o.code) < formatRank(out->code)))
            have = true, out->code = o.code, out->size = size;
    }
    return have;
}

const spa_pod* buildFormatParam(spa_pod_builder* b, const PwChoice& choice) {
    spa_pod_frame f;
    spa_pod_builder_push_object(b, &f, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_add(b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), 0);
    if (isJpegFormat(choice.code)) {
        spa_pod_builder_add(b, SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_mjpg), 0);
    } else {
        spa_pod_builder_add(b, SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
                            SPA_FORMAT_VIDEO_format, SPA_POD_Id(toSpa(choice.code)), 0);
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

bool formatFromParam(const spa_pod* param, PwFormat* out) {
    return param && formatFromPod(param, sizeof *param + param->size, out);
}

bool formatFromPod(const void* pod, size_t bytes, PwFormat* out) {
    Pod object;
    uint32_t subtype = 0;
    if (!videoObject(pod, bytes, &object, &subtype))
        return false;
    *out = {};
    FrameDesc& d = out->desc;
    if (subtype == SPA_MEDIA_SUBTYPE_mjpg) {
        d.code = pixel::MJPEG;
    } else if (subtype == SPA_MEDIA_SUBTYPE_raw) {
        uint32_t format = 0;
        if (!firstId(object, SPA_FORMAT_VIDEO_format, &format))
            return false;
        d.code = fromSpa(format);
        // What the node states; unstated YUV stays limited-range BT.601.
        uint32_t range = 0, matrix = 0;
        if (firstId(object, SPA_FORMAT_VIDEO_colorRange, &range))
            d.range = range == SPA_VIDEO_COLOR_RANGE_0_255    ? ColourRange::Full
                      : range == SPA_VIDEO_COLOR_RANGE_16_235 ? ColourRange::Limited
                                                              : ColourRange::Unstated;
        if (firstId(object, SPA_FORMAT_VIDEO_colorMatrix, &matrix))
            d.matrix = matrix == SPA_VIDEO_COLOR_MATRIX_BT709       ? ColourMatrix::Bt709
                       : matrix == SPA_VIDEO_COLOR_MATRIX_SMPTE240M ? ColourMatrix::Smpte240m
                       : matrix == SPA_VIDEO_COLOR_MATRIX_BT2020    ? ColourMatrix::Bt2020
                                                                    : ColourMatrix::Bt601;
    } else {
        return false;
    }
    const uint8_t* size;
    if (!d.code || formatRank(d.code) < 0 ||
        !firstValue(object, SPA_FORMAT_VIDEO_size, SPA_TYPE_Rectangle, &size) ||
        !inBounds(word(size), word(size + 4)))
        return false;
    d.width = static_cast<int>(word(size)), d.height = static_cast<int>(word(size + 4));
    const uint8_t* rate;
    if (firstValue(object, SPA_FORMAT_VIDEO_framerate, SPA_TYPE_Fraction, &rate))
        out->rateNum = word(rate), out->rateDen = word(rate + 4);
    return true;
}

bool controlFromParam(const spa_pod* param, ControlInfo* out) {
    return param && controlFromPod(param, sizeof *param + param->size, out);
}

bool controlFromPod(const void* pod, size_t bytes, ControlInfo* out) {
    Pod object;
    uint32_t prop = 0;
    if (!pod || !readPod(static_cast<const uint8_t*>(pod), bytes, &object) ||
        object.type != SPA_TYPE_Object || object.size < 8 ||
        word(object.body) != SPA_TYPE_OBJECT_PropInfo ||
        !firstId(object, SPA_PROP_INFO_id, &prop) || !isControlProp(prop))
        return false;
    ControlInfo c;
    c.id = prop;
    Pod v;
    // Its description, else its name, else (neither given, or empty) its id.
    const auto named = [&](uint32_t key) {
        return findProp(object, key, &v) && readString(v, kMaxControlName, &c.name) &&
               !c.name.empty();
    };
    if (!named(SPA_PROP_INFO_description) && !named(SPA_PROP_INFO_name))
        c.name = "Control " + std::to_string(prop);
    if (!findProp(object, SPA_PROP_INFO_type, &v))
        return false;
    Values vals;
    if (readValues(v, SPA_TYPE_Bool, &vals)) {
        c.type = kControlBoolean;
        c.minimum = 0, c.maximum = 1;
        c.defaultValue = word(vals.first) ? 1 : 0;
    } else if (readValues(v, SPA_TYPE_Int, &vals)) {
        c.defaultValue = static_cast<int32_t>(word(vals.first));
        Pod labels;
        if (findProp(object, SPA_PROP_INFO_labels, &labels))
            readLabels(labels, &c);
        if (!c.menu.empty()) {
            c.type = kControlMenu;
            c.minimum = c.maximum = c.menu.front().first;
            for (const auto& [value, label] : c.menu)
                c.minimum = std::min(c.minimum, value), c.maximum = std::max(c.maximum, value);
        } else if ((vals.choice == SPA_CHOICE_Range || vals.choice == SPA_CHOICE_Step) &&
                   vals.count >= 3) {
            c.minimum = static_cast<int32_t>(word(vals.at(1)));
            c.maximum = static_cast<int32_t>(word(vals.at(2)));
            if (vals.choice == SPA_CHOICE_Step && vals.count >= 4)
                c.step = std::max<int32_t>(static_cast<int32_t>(word(vals.at(3))), 1);
        } else {
            // A single value or a list without labels: nothing to choose from.
            return false;
        }
        if (c.minimum > c.maximum)
            return false;
        c.defaultValue = std::clamp(c.defaultValue, c.minimum, c.maximum);
    } else {
        return false;
    }
    c.value = c.defaultValue;
    *out = std::move(c);
    return true;
}

bool propValueFromParam(const spa_pod* param, uint32_t prop, int32_t* out) {
    return param && propValueFromPod(param, sizeof *param + param->size, prop, out);
}

bool propValueFromPod(const void* pod, size_t bytes, uint32_t prop, int32_t* out) {
    Pod object;
    if (!pod || !readPod(static_cast<const uint8_t*>(pod), bytes, &object) ||
        object.type != SPA_TYPE_Object || object.size < 8 ||
        word(object.body) != SPA_TYPE_OBJECT_Props)
        return false;
    const uint8_t* v;
    if (firstValue(object, prop, SPA_TYPE_Int, &v)) {
        *out = static_cast<int32_t>(word(v));
        return true;
    }
    if (firstValue(object, prop, SPA_TYPE_Bool, &v)) {
        *out = word(v) ? 1 : 0;
        return true;
    }
    return false;
}

const spa_pod* buildPropsParam(spa_pod_builder* b, uint32_t prop, uint8_t type, int32_t value) {
    spa_pod_frame f;
    spa_pod_builder_push_object(b, &f, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props);
    spa_pod_builder_prop(b, prop, 0);
    if (type == kControlBoolean)
        spa_pod_builder_bool(b, value != 0);
    else
        spa_pod_builder_int(b, value);
    return static_cast<const spa_pod*>(spa_pod_builder_pop(b, &f));
}

PropIds propIdsFor(bool v4l2Node, const std::vector<uint32_t>& props,
                   const std::string& daemonVersion) {
    PropIds ids;
    ids.v4l2 = v4l2Node;
    if (!v4l2Node)
        return ids;
    const auto listed = [&](uint32_t prop) {
        return std::find(props.begin(), props.end(), prop) != props.end();
    };
    // A control listed under its own id is not the one SPA_PROP_exposure
    // names: the listing says which it is, whatever the version.
    if (listed(SPA_PROP_START_CUSTOM + V4L2_CID_EXPOSURE_ABSOLUTE))
        ids.exposure = V4L2_CID_EXPOSURE;
    else if (listed(SPA_PROP_START_CUSTOM + V4L2_CID_EXPOSURE))
        ids.exposure = V4L2_CID_EXPOSURE_ABSOLUTE;
    else
        ids.exposure =
            exposureIsAbsolute(daemonVersion) ? V4L2_CID_EXPOSURE_ABSOLUTE : V4L2_CID_EXPOSURE;
    return ids;
}

uint32_t recordIdForProp(uint32_t prop, const PropIds& ids) {
    if (!isControlProp(prop))
        return 0;
    if (!ids.v4l2)
        return prop < kOtherRoute ? kOtherRoute | prop : 0;
    if (prop == SPA_PROP_exposure)
        return ids.exposure;
    for (const KnownProp& k : kV4l2Props)
        if (k.prop == prop)
            return k.cid;
    if (prop >= SPA_PROP_START_CUSTOM && isV4l2ControlId(prop - SPA_PROP_START_CUSTOM))
        return prop - SPA_PROP_START_CUSTOM;
    return 0;
}

int frameIntervalMs(uint32_t num, uint32_t den) {
    if (num == 0 || den == 0)
        return 0;
    return static_cast<int>(std::min<uint64_t>(1000ull * den / num, 60000));
}

}  // namespace platform::capture
