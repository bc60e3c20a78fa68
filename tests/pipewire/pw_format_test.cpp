// The PipeWire format parser on parameters a hostile node could send: every
// size read is checked against the bytes there are and against the value's
// type, and sizes no camera has are not taken. Each pod lies in a buffer of
// exactly its length, so the sanitized build sees any read past it.
#include "platform/capture/pipewire/pw_format.h"

#include <gtest/gtest.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <cstring>
#include <vector>

namespace {

using namespace platform::capture;

using Bytes = std::vector<uint8_t>;

Bytes podBytes(const spa_pod* pod) {
    const auto* p = reinterpret_cast<const uint8_t*>(pod);
    return Bytes(p, p + SPA_POD_SIZE(pod));
}

// An EnumFormat (or Format) of raw video with this format and size value.
Bytes rawFormat(uint32_t format, const spa_rectangle& size) {
    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_fraction rate = SPA_FRACTION(30, 1);
    return podBytes(static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(format),
        SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate,
        SPA_POD_Fraction(&rate))));
}

Bytes sizeRange(const spa_rectangle& def, const spa_rectangle& lo, const spa_rectangle& hi) {
    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    return podBytes(static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_mjpg), SPA_FORMAT_VIDEO_size,
        SPA_POD_CHOICE_RANGE_Rectangle(&def, &lo, &hi))));
}

bool offer(const Bytes& pod, PwOffer* out) {
    // A copy of exactly the pod's length: nothing after it to read.
    auto* exact = new uint8_t[pod.size()];
    if (!pod.empty())
        memcpy(exact, pod.data(), pod.size());
    const bool ok = offerFromPod(exact, pod.size(), out);
    delete[] exact;
    return ok;
}
bool format(const Bytes& pod, PwFormat* out) {
    auto* exact = new uint8_t[pod.size()];
    if (!pod.empty())
        memcpy(exact, pod.data(), pod.size());
    const bool ok = formatFromPod(exact, pod.size(), out);
    delete[] exact;
    return ok;
}

// Where the size property's value lies in a pod made by rawFormat().
size_t sizeValueAt(const Bytes& pod) {
    for (size_t at = 16; at + 16 <= pod.size(); at += 8) {
        uint32_t key, type;
        memcpy(&key, &pod[at], 4);
        memcpy(&type, &pod[at + 12], 4);
        if (key == SPA_FORMAT_VIDEO_size && type == SPA_TYPE_Rectangle)
            return at + 8;
    }
    return 0;
}

TEST(PwFormat, AnnouncedSizesBeyondAnyCameraAreNotTaken) {
    struct Case {
        uint32_t w, h;
        bool ok;
    } cases[] = {
        {0, 0, false},           {1, 1, true},
        {640, 480, true},        {8192, 8192, true},
        {16384, 1, true},        {8192, 8193, false},
        {16384, 16384, false},   {16384, 16385, false},
        {16385, 16384, false},   {60000, 60000, false},
        {0x80000000u, 1, false}, {0xFFFFFFFFu, 0xFFFFFFFFu, false},
    };
    for (const Case& c : cases) {
        const Bytes pod = rawFormat(SPA_VIDEO_FORMAT_BGR, SPA_RECTANGLE(c.w, c.h));
        PwOffer o;
        EXPECT_EQ(offer(pod, &o), c.ok) << c.w << "x" << c.h;
        PwFormat f;
        EXPECT_EQ(format(pod, &f), c.ok) << c.w << "x" << c.h;
        if (c.ok) {
            EXPECT_EQ(o.code, pixel::BGR24);
            EXPECT_EQ(f.desc.width, static_cast<int>(c.w));
            EXPECT_EQ(f.desc.height, static_cast<int>(c.h));
            EXPECT_EQ(frameIntervalMs(f.rateNum, f.rateDen), 33);
        }
    }
    // A range reaching past the bound is held to it, and fitting a request
    // into it cannot overflow.
    PwOffer o;
    ASSERT_TRUE(offer(sizeRange(SPA_RECTANGLE(640, 480), SPA_RECTANGLE(16, 16),
                                SPA_RECTANGLE(60000, 0xFFFFFFFFu)),
                      &o));
    ASSERT_TRUE(o.range);
    EXPECT_EQ(o.sizes[1].w, kMaxFrameSide);
    EXPECT_EQ(o.sizes[1].h, kMaxFrameSide);
    PwChoice choice;
    ASSERT_TRUE(chooseOffer({o}, {8192, 8192}, &choice));
    EXPECT_EQ(choice.size.w, 8192);
    EXPECT_EQ(choice.size.h, 8192);
    EXPECT_FALSE(chooseOffer({o}, {kMaxFrameSide, kMaxFrameSide}, &choice))
        << "every side in the range, but not the area";
    EXPECT_FALSE(offer(
        sizeRange(SPA_RECTANGLE(640, 480), SPA_RECTANGLE(800, 600), SPA_RECTANGLE(16, 16)), &o))
        << "a range whose ends are the wrong way round";
}

TEST(PwFormat, FrameIntervalsCannotOverflow) {
    EXPECT_EQ(frameIntervalMs(30, 1), 33);
    EXPECT_EQ(frameIntervalMs(0, 1), 0);
    EXPECT_EQ(frameIntervalMs(30, 0), 0);
    EXPECT_EQ(frameIntervalMs(1, 0xFFFFFFFFu), 60000);
    EXPECT_EQ(frameIntervalMs(0xFFFFFFFFu, 1), 0);
}

TEST(PwFormat, MalformedValuesAreRefusedBeforeAnythingIsRead) {
    const Bytes honest = rawFormat(SPA_VIDEO_FORMAT_YUY2, SPA_RECTANGLE(640, 480));
    PwOffer o;
    ASSERT_TRUE(offer(honest, &o));
    const size_t value = sizeValueAt(honest);
    ASSERT_NE(value, 0u);

    struct Case {
        const char* what;
        uint32_t size, type;  // the size value's pod header
    } cases[] = {
        {"a rectangle of no bytes", 0, SPA_TYPE_Rectangle},
        {"a rectangle of four bytes", 4, SPA_TYPE_Rectangle},
        {"a value longer than the object", 4096, SPA_TYPE_Rectangle},
        {"a choice shorter than its header", 8, SPA_TYPE_Choice},
        {"a choice as long as the object", 0xFFFFFFF0u, SPA_TYPE_Choice},
        {"an integer where a rectangle belongs", 8, SPA_TYPE_Int},
    };
    for (const Case& c : cases) {
        Bytes pod = honest;
        memcpy(&pod[value], &c.size, 4);
        memcpy(&pod[value + 4], &c.type, 4);
        EXPECT_FALSE(offer(pod, &o)) << c.what;
        PwFormat f;
        EXPECT_FALSE(format(pod, &f)) << c.what;
    }

    // A choice whose values claim a size that is not their type's: one
    // byte each (so a count of the whole body), and none at all.
    for (uint32_t each : {1u, 0u, 16u}) {
        uint8_t buffer[256];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const spa_rectangle def = SPA_RECTANGLE(640, 480), lo = SPA_RECTANGLE(16, 16),
                            hi = SPA_RECTANGLE(1920, 1080);
        Bytes pod = podBytes(static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
            SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
            SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
            SPA_POD_CHOICE_ENUM_Id(2, SPA_VIDEO_FORMAT_YUY2, SPA_VIDEO_FORMAT_RGB),
            SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&def, &lo, &hi))));
        ASSERT_TRUE(offer(pod, &o));
        // The first choice is the format's: its child's size follows the
        // choice's kind and flags.
        for (size_t at = 16; at + 24 <= pod.size(); at += 4) {
            uint32_t key, type;
            memcpy(&key, &pod[at], 4);
            memcpy(&type, &pod[at + 12], 4);
            if (key == SPA_FORMAT_VIDEO_format && type == SPA_TYPE_Choice) {
                memcpy(&pod[at + 24], &each, 4);
                break;
            }
        }
        EXPECT_FALSE(offer(pod, &o)) << each;
    }

    // Every cut of an honest pod, and every pod that claims more than it has.
    for (size_t n = 0; n < honest.size(); ++n) {
        Bytes cut(honest.begin(), honest.begin() + static_cast<long>(n));
        EXPECT_FALSE(offer(cut, &o)) << n;
        PwFormat f;
        EXPECT_FALSE(format(cut, &f)) << n;
    }
}

}  // namespace
