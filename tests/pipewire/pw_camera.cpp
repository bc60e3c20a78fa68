// A synthetic PipeWire camera for the tests: a Video/Source node (media.role
// Camera) sending the emulated camera's stamped picture at 30 frames a
// second, in YUY2 (limited range), MJPG or RGB, at one size or at any size
// in a range.
//
//   pw_camera NAME DESCRIPTION FORMAT SIZE CAMERA CONTROL [V4L2_PATH [BUS_INFO]]
//     SIZE     WxH, or "range" (16x16 .. 1920x1080, 640x480 preferred)
//     CAMERA   the number stamped in the picture (0..15)
//     CONTROL  a FIFO made here; lines: unplug, replug, stall, resume, and
//              status, which prints "status delivered SEQ": the sequence
//              number of the newest frame sent (-1 before the first)
// Prints "streaming WxH" when a consumer agrees a format, "ack N" after
// each command.
#include <fcntl.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "camera/picture.h"

namespace {

struct Camera {
    pw_main_loop* main = nullptr;
    pw_loop* loop = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    spa_hook hook{};
    std::string name, description, format, v4l2Path, busInfo;
    bool range = false;
    int w = 640, h = 480, number = 0;
    int negotiatedW = 0, negotiatedH = 0;
    bool stalled = false;
    uint16_t sequence = 0;
    int64_t dueNs = 0;   // when the frame being made was due (CLOCK_MONOTONIC)
    int delivered = -1;  // the newest frame's sequence number
    int commands = 0;
    int controlFd = -1;
    std::string pending;
    std::vector<uint8_t> rgb, yuyv;
};

constexpr int64_t kPeriodNs = 33333333;

int64_t nowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void fill(Camera* c) {
    if (c->stalled || !c->negotiatedW)
        return;
    pw_buffer* b = pw_stream_dequeue_buffer(c->stream);
    if (!b)
        return;
    spa_data& d = b->buffer->datas[0];
    emucam::Stamp stamp;
    // The time the frame was due, as the emulated Video4Linux camera stamps
    // its frames: a timer that fires late (a loaded machine) shows in the
    // latency either way.
    stamp.timeMs = static_cast<uint16_t>(c->dueNs / 1000000);
    stamp.sequence = c->sequence++;
    stamp.camera = static_cast<uint8_t>(c->number);
    const int w = c->negotiatedW, h = c->negotiatedH;
    emucam::renderRgb(stamp, w, h, c->rgb);
    uint32_t size = 0, stride = 0;
    if (c->format == "MJPG") {
        const std::vector<uint8_t> jpeg = emucam::encodeJpeg(c->rgb.data(), w, h);
        size = static_cast<uint32_t>(std::min<size_t>(jpeg.size(), d.maxsize));
        memcpy(d.data, jpeg.data(), size);
    } else if (c->format == "RGB") {
        stride = static_cast<uint32_t>(w * 3);
        size = std::min<uint32_t>(stride * h, d.maxsize);
        memcpy(d.data, c->rgb.data(), size);
    } else {
        stride = static_cast<uint32_t>(w * 2);
        c->yuyv.resize(static_cast<size_t>(stride) * h);
        emucam::rgbToYuyv(c->rgb.data(), w, h, true, c->yuyv.data());
        size = std::min<uint32_t>(stride * h, d.maxsize);
        memcpy(d.data, c->yuyv.data(), size);
    }
    d.chunk->offset = 0;
    d.chunk->size = size;
    d.chunk->stride = static_cast<int32_t>(stride);
    pw_stream_queue_buffer(c->stream, b);
    c->delivered = stamp.sequence;
}

void onParamChanged(void* data, uint32_t id, const spa_pod* param) {
    auto* c = static_cast<Camera*>(data);
    if (id != SPA_PARAM_Format || !param)
        return;
    spa_rectangle size{0, 0};
    spa_pod_parse_object(param, SPA_TYPE_OBJECT_Format, nullptr, SPA_FORMAT_VIDEO_size,
                         SPA_POD_Rectangle(&size));
    c->negotiatedW = static_cast<int>(size.width), c->negotiatedH = static_cast<int>(size.height);
    const int frame = c->negotiatedW * c->negotiatedH * 3 + 4096;
    uint8_t buffer[256];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
        SPA_PARAM_BUFFERS_size, SPA_POD_Int(frame), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(0),
        SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))))};
    pw_stream_update_params(c->stream, params, 1);
    printf("streaming %dx%d\n", c->negotiatedW, c->negotiatedH);
    fflush(stdout);
}

const pw_stream_events kEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.param_changed = onParamChanged;
    return e;
}();

void plug(Camera* c) {
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_NODE_NAME,
        c->name.c_str(), PW_KEY_NODE_DESCRIPTION, c->description.c_str(), nullptr);
    if (!c->v4l2Path.empty())
        pw_properties_set(props, "api.v4l2.path", c->v4l2Path.c_str());
    if (!c->busInfo.empty())
        pw_properties_set(props, "api.v4l2.cap.bus_info", c->busInfo.c_str());
    c->stream = pw_stream_new(c->core, c->name.c_str(), props);
    pw_stream_add_listener(c->stream, &c->hook, &kEvents, c);
    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_pod_frame f;
    spa_pod_builder_push_object(&b, &f, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_add(&b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), 0);
    if (c->format == "MJPG")
        spa_pod_builder_add(&b, SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_mjpg), 0);
    else
        spa_pod_builder_add(
            &b, SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
            SPA_POD_Id(c->format == "RGB" ? SPA_VIDEO_FORMAT_RGB : SPA_VIDEO_FORMAT_YUY2), 0);
    const spa_rectangle def =
        SPA_RECTANGLE(static_cast<uint32_t>(c->w), static_cast<uint32_t>(c->h));
    const spa_rectangle lo = SPA_RECTANGLE(16, 16), hi = SPA_RECTANGLE(1920, 1080);
    if (c->range)
        spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_size,
                            SPA_POD_CHOICE_RANGE_Rectangle(&def, &lo, &hi), 0);
    else
        spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&def), 0);
    const spa_fraction rate = SPA_FRACTION(30, 1);
    spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate), 0);
    const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &f))};
    pw_stream_connect(
        c->stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params,
        1);
}

void unplug(Camera* c) {
    if (!c->stream)
        return;
    spa_hook_remove(&c->hook);
    pw_stream_destroy(c->stream);
    c->stream = nullptr;
    c->negotiatedW = c->negotiatedH = 0;
}

void onControl(void* data, int fd, uint32_t) {
    auto* c = static_cast<Camera*>(data);
    char buf[256];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0)
        c->pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = c->pending.find('\n')) != std::string::npos) {
        const std::string cmd = c->pending.substr(0, nl);
        c->pending.erase(0, nl + 1);
        if (cmd == "unplug")
            unplug(c);
        else if (cmd == "replug" && !c->stream)
            plug(c);
        else if (cmd == "stall")
            c->stalled = true;
        else if (cmd == "resume")
            c->stalled = false;
        else if (cmd == "status")
            printf("status delivered %d\n", c->delivered);
        printf("ack %d\n", ++c->commands);
        fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 7) {
        fprintf(stderr,
                "usage: %s NAME DESCRIPTION FORMAT SIZE CAMERA CONTROL [V4L2_PATH [BUS_INFO]]\n",
                argv[0]);
        return 2;
    }
    pw_init(&argc, &argv);
    Camera c;
    c.name = argv[1], c.description = argv[2], c.format = argv[3];
    if (std::string(argv[4]) == "range")
        c.range = true;
    else
        sscanf(argv[4], "%dx%d", &c.w, &c.h);
    c.number = atoi(argv[5]);
    if (argc > 7)
        c.v4l2Path = argv[7];
    if (argc > 8)
        c.busInfo = argv[8];
    mkfifo(argv[6], 0600);
    c.controlFd = open(argv[6], O_RDWR | O_NONBLOCK);
    c.main = pw_main_loop_new(nullptr);
    c.loop = pw_main_loop_get_loop(c.main);
    pw_context* context = pw_context_new(c.loop, nullptr, 0);
    c.core = pw_context_connect(context, nullptr, 0);
    if (!c.core) {
        perror("pw_context_connect");
        return 1;
    }
    pw_loop_add_io(c.loop, c.controlFd, SPA_IO_IN, false, onControl, &c);
    spa_source* timer = pw_loop_add_timer(
        c.loop,
        [](void* data, uint64_t expirations) {
            auto* cam = static_cast<Camera*>(data);
            cam->dueNs += static_cast<int64_t>(expirations) * kPeriodNs;
            fill(cam);
        },
        &c);
    timespec every{0, kPeriodNs};
    c.dueNs = nowNs();
    pw_loop_update_timer(c.loop, timer, &every, &every, false);
    plug(&c);
    printf("started\n");
    fflush(stdout);
    pw_main_loop_run(c.main);
    return 0;
}
