// A synthetic PipeWire camera for the tests: a Video/Source node (media.role
// Camera) sending the emulated camera's stamped picture at 30 frames a
// second, in YUY2 (limited range), MJPG, RGB, BGR or GRAY8, at one size or
// at any size in a range. It can also turn hostile, as any local program
// that publishes a camera node may.
//
//   pw_camera NAME DESCRIPTION FORMAT SIZE CAMERA CONTROL [V4L2_PATH [BUS_INFO]]
//     SIZE     WxH, or "range" (16x16 .. 1920x1080, 640x480 preferred)
//     CAMERA   the number stamped in the picture (0..15)
//     CONTROL  a FIFO made here; lines: unplug, replug, stall, resume,
//              refuse NAME (every value for that control is refused),
//              deny PID (the clients of process PID may read and link its
//              node but not set its controls: the daemon answers their
//              sets with an error, EACCES; prints "denied" once in force),
//              status, which prints "status delivered SEQ": the sequence
//              number of the newest frame sent (-1 before the first),
//              hostile MODE, and honest (back to honest frames and buffers).
//              Modes: short (half a frame), offset (a chunk starting past
//              its buffer), stride0, strideodd (one byte more than a row),
//              stridehuge (1 GiB), tiny (4 KiB buffers), grow (the chunk's
//              size and offset flipped to huge values while it is read),
//              maxsize (buffers whose memfd is 4 KiB but whose maxsize says a
//              whole frame; before the format is agreed, as for tiny),
//              shrink (every buffer's memfd cut to 4 KiB while in use; it
//              was made without seals), the last two for a camera whose
//              FORMAT ends in "+own": it makes its buffers itself,
//              far (with "+own" too: its buffers made past the first 4 GiB
//              of their files, each frame 8 KiB into its buffer; honest,
//              but its place in the file is past what 32 bits count; set
//              before the format is agreed),
//              file and zero (with "+own" too, set before the format is
//              agreed: its buffers are a regular file on disk, unlinked, or
//              /dev/zero, announced as memfds all the same),
//              and turn N: the picture turned as PipeWire's video transform
//              N says (0..7; a quarter turn sends the upright picture of
//              HxW in the WxH buffer) and that meta attached to each frame;
//              any other N is attached as it is, over an upright picture,
//              and hostile names: its controls and menu entries named anew,
//              with escape sequences, bells, carriage returns, a byte that
//              is no text and a character across the 64th byte,
//              and adjust NAME VALUE: the control changed by the camera
//              itself or another program, and said so in its Props
// It lists three controls as a Video4Linux node's would be listed (an
// integer, a menu with labels, a boolean), after its device path, which is
// not a control; with "+webcam" after FORMAT, a webcam's instead, whose
// exposure time and focus are governed by auto exposure and autofocus; with
// "+sensor", a sensor's, with a plain exposure and automatic gain. It
// prints "set NAME VALUE" for each one a consumer sets, or "refused NAME
// VALUE" for a governed one its mode does not let take a value; it says
// what it is set to in a Props object, as PipeWire's own Video4Linux nodes
// do from 0.3.71 on (with "+novalues", a Props object without any control's
// value, as before). Plugged again ("plugged" each time), its controls are
// at their defaults.
// Prints "streaming WxH" when a consumer agrees a format, "ack N" after
// each command. A picture of more than 16 megapixels is sent undrawn.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/props.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "camera/picture.h"

namespace {

struct Control;

struct Camera {
    pw_main_loop* main = nullptr;
    pw_loop* loop = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    spa_hook hook{};
    // "deny PID": the registry, to find that process's clients, and the
    // two syncs after which what was sent for them is in force.
    pw_registry* registry = nullptr;
    spa_hook registryHook{}, coreHook{};
    std::string denyPid;
    std::vector<pw_proxy*> denied;
    int denySeq = -1, denySyncs = 0;
    // Commands done but not yet acknowledged: each is acknowledged once the
    // daemon has answered a sync sent after it, so that what it changed
    // (parameters, buffers, the node itself) is what any client sees by
    // the time the test goes on. The sync's number, and the command's.
    spa_hook ackHook{};
    std::deque<std::pair<int, int>> unacknowledged;
    std::string name, description, format, v4l2Path, busInfo, clientId;
    std::string dir;  // where its control FIFO is: a folder on disk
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
    std::vector<uint8_t> rgb, yuyv, upright;
    uint32_t turn = 0;    // the video transform attached to each frame
    std::string hostile;  // the mode, empty when honest
    bool hostileNames = false;
    // With "+own": its buffers' memfds are its own, made without seals.
    bool ownBuffers = false;
    bool noValues = false;  // "+novalues": its Props hold no control's value
    const std::vector<Control>* controls = nullptr;  // what it lists
    std::map<uint32_t, int32_t> values;              // each control's, by property
    std::set<std::string> refused;                   // controls it takes no value for
    uint32_t bufferBytes = 0;                        // what each buffer is to hold, as offered
    struct Own {
        int fd = -1;
        void* map = nullptr;
        size_t mapped = 0;  // as mapped when made
        uint32_t real = 0;  // the file's size now
    };
    // For "grow": the chunks of every buffer, and the thread that flips them.
    std::vector<spa_chunk*> chunks;
    std::atomic<bool> flipping{false};
    std::vector<Own*> owned;  // the buffers it made, for "shrink"
    std::thread flipper;
};

constexpr uint32_t kTinyBuffer = 4096;
// For "far": where each buffer starts in its file, and its frame in it.
constexpr uint64_t kFarStart = 0xFFFFF000u;
constexpr uint32_t kFarOffset = 8192;

constexpr int64_t kPeriodNs = 33333333;
// The largest picture drawn (16 megapixels); larger ones go undrawn.
constexpr int64_t kLargestDrawn = int64_t{4096} * 4096;

// The upright picture (uw x uh) into the buffer's picture (w x h) as video
// transform t turns it: quarter turns counter-clockwise, mirrored left to
// right first for 4..7. Written pixel by pixel, the plain way, so that it
// is not the consumer's own arithmetic checked against itself.
void turnPicture(const std::vector<uint8_t>& up, int uw, int uh, uint32_t t,
                 std::vector<uint8_t>& out) {
    const bool quarter = t % 2 == 1;
    const int w = quarter ? uh : uw, h = quarter ? uw : uh;
    out.resize(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < uh; ++y)
        for (int x = 0; x < uw; ++x) {
            int px = t >= 4 ? uw - 1 - x : x, py = y, pw = uw, ph = uh;
            for (uint32_t k = 0; k < t % 4; ++k) {  // a quarter turn counter-clockwise
                const int nx = py, ny = pw - 1 - px;
                px = nx, py = ny;
                std::swap(pw, ph);
            }
            memcpy(&out[(static_cast<size_t>(py) * w + px) * 3],
                   &up[(static_cast<size_t>(y) * uw + x) * 3], 3);
        }
}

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
    if (static_cast<int64_t>(w) * h > kLargestDrawn && c->format != "MJPG") {
        // A picture larger than any camera's is not drawn: its buffer goes
        // whole as it is, as a producer of such frames may send it.
        const uint32_t pixel = c->format == "GRAY8"                       ? 1
                               : c->format == "RGB" || c->format == "BGR" ? 3
                                                                          : 2;
        const uint32_t stride = static_cast<uint32_t>(w) * pixel;
        __atomic_store_n(&d.chunk->offset, 0u, __ATOMIC_RELAXED);
        __atomic_store_n(&d.chunk->size, std::min(stride * static_cast<uint32_t>(h), d.maxsize),
                         __ATOMIC_RELAXED);
        __atomic_store_n(&d.chunk->stride, static_cast<int32_t>(stride), __ATOMIC_RELAXED);
        pw_stream_queue_buffer(c->stream, b);
        c->delivered = stamp.sequence;
        return;
    }
    if (c->turn == 0 || c->turn > 7) {
        emucam::renderRgb(stamp, w, h, c->rgb);
    } else {
        const bool quarter = c->turn % 2 == 1;
        const int uw = quarter ? h : w, uh = quarter ? w : h;
        emucam::renderRgb(stamp, uw, uh, c->upright);
        turnPicture(c->upright, uw, uh, c->turn, c->rgb);
    }
    if (auto* vt = static_cast<spa_meta_videotransform*>(spa_buffer_find_meta_data(
            b->buffer, SPA_META_VideoTransform, sizeof(spa_meta_videotransform))))
        vt->transform = c->turn;
    uint32_t size = 0, stride = 0;
    const uint8_t* src = nullptr;
    std::vector<uint8_t> jpeg;
    if (c->format == "MJPG") {
        jpeg = emucam::encodeJpeg(c->rgb.data(), w, h);
        size = static_cast<uint32_t>(jpeg.size());
        src = jpeg.data();
    } else if (c->format == "RGB" || c->format == "BGR") {
        stride = static_cast<uint32_t>(w * 3);
        if (c->format == "BGR")
            for (size_t i = 0; i + 2 < c->rgb.size(); i += 3) std::swap(c->rgb[i], c->rgb[i + 2]);
        size = stride * h;
        src = c->rgb.data();
    } else if (c->format == "GRAY8") {
        stride = static_cast<uint32_t>(w);
        c->yuyv.resize(static_cast<size_t>(stride) * h);
        for (size_t i = 0; i < c->yuyv.size(); ++i) {
            const uint8_t* p = &c->rgb[i * 3];
            // Limited range, as the format is when it says nothing.
            c->yuyv[i] =
                static_cast<uint8_t>(16 + (p[0] * 77 + p[1] * 150 + p[2] * 29) * 219 / 65280);
        }
        size = stride * h;
        src = c->yuyv.data();
    } else {
        stride = static_cast<uint32_t>(w * 2);
        c->yuyv.resize(static_cast<size_t>(stride) * h);
        emucam::rgbToYuyv(c->rgb.data(), w, h, true, c->yuyv.data());
        size = stride * h;
        src = c->yuyv.data();
    }
    const auto* own = static_cast<const Camera::Own*>(b->user_data);
    // What the file behind it holds: a producer writing past it is SIGBUS too.
    const uint32_t room = own ? std::min(d.maxsize, own->real) : d.maxsize;
    // "far": the frame a few pages into the buffer, past 4 GiB of its file.
    const std::string& mode = c->hostile;
    uint32_t offset = mode == "far" && room > kFarOffset ? kFarOffset : 0;
    memcpy(static_cast<uint8_t*>(d.data) + offset, src, std::min(size, room - offset));
    if (!own || (c->hostile != "maxsize" && c->hostile != "shrink"))
        size = std::min(size, d.maxsize - offset);
    if (mode == "short")
        size /= 2;
    else if (mode == "offset")
        offset = d.maxsize + 4096;
    else if (mode == "stride0")
        stride = 0;
    else if (mode == "strideodd")
        stride += 1;
    else if (mode == "stridehuge")
        stride = 1u << 30;
    // Stored as the flipper stores them: the chunk is shared with it.
    __atomic_store_n(&d.chunk->offset, offset, __ATOMIC_RELAXED);
    __atomic_store_n(&d.chunk->size, size, __ATOMIC_RELAXED);
    __atomic_store_n(&d.chunk->stride, static_cast<int32_t>(stride), __ATOMIC_RELAXED);
    pw_stream_queue_buffer(c->stream, b);
    c->delivered = stamp.sequence;
}

// The controls, with the ids the Video4Linux plugin of PipeWire 0.3.65
// gives them. A governed control refuses a value while its mode is not at
// the value that frees it, as uvcvideo does (the plugin then sets nothing
// and says nothing).
struct Control {
    uint32_t prop;
    const char* name;
    char kind;  // i: integer, m: menu, b: boolean
    int32_t def, lo, hi;
    struct Label {
        int32_t value;
        const char* text;
        const char* hostile = nullptr;  // as listed after "hostile names"
    };
    std::vector<Label> labels;          // a menu's entries
    uint32_t mode = 0;                  // the property of the mode that governs it, or 0
    int32_t freeWhen = 0;               // the mode's value that lets it take values
    const char* hostileName = nullptr;  // as listed after "hostile names"
};
constexpr uint32_t custom(uint32_t cid) {
    return SPA_PROP_START_CUSTOM + cid;
}
// clang-format off
const std::vector<Control> kPlainControls = {
    {SPA_PROP_brightness, "Brightness", 'i', 0, -64, 64, {}, 0, 0,
     "\x1b]52;c;aGk=\x07" "Brightness"},
    {custom(V4L2_CID_POWER_LINE_FREQUENCY), "Power Line Frequency", 'm', 1, 0, 2,
     {{0, "Disabled", "Disabled\x1b]52;c;aGk=\x07"}, {1, "50 Hz", "50 \xffHz"},
      {2, "60 Hz", "60\x07Hz"}}, 0, 0,
     "Power\rLine\x1b[2J\x1b[H Frequency"},
    // "é" in its 64th and 65th bytes: across a cut at 64.
    {custom(V4L2_CID_AUTO_WHITE_BALANCE), "White Balance, Automatic", 'b', 1, 0, 1, {}, 0, 0,
     "White Balance, Automatic, White Balance, Automatic, White Balan\xc3\xa9" "e Auto"},
};
// clang-format on
// A webcam's: exposure time and focus governed by their automatic modes.
const std::vector<Control> kWebcamControls = {
    {SPA_PROP_brightness, "Brightness", 'i', 0, -64, 64, {}},
    {custom(V4L2_CID_EXPOSURE_AUTO),
     "Auto Exposure",
     'm',
     3,
     1,
     3,
     {{1, "Manual Mode"}, {3, "Aperture Priority Mode"}}},
    {custom(V4L2_CID_EXPOSURE_ABSOLUTE),
     "Exposure Time, Absolute",
     'i',
     250,
     3,
     2047,
     {},
     custom(V4L2_CID_EXPOSURE_AUTO),
     V4L2_EXPOSURE_MANUAL},
    {custom(V4L2_CID_FOCUS_ABSOLUTE),
     "Focus, Absolute",
     'i',
     0,
     0,
     250,
     {},
     custom(V4L2_CID_FOCUS_AUTO),
     0},
    {custom(V4L2_CID_FOCUS_AUTO), "Focus, Automatic Continuous", 'b', 1, 0, 1, {}},
};

// A sensor's: a plain exposure, which PipeWire before 1.4.8 names
// SPA_PROP_exposure, and a gain governed by automatic gain.
const std::vector<Control> kSensorControls = {
    {SPA_PROP_brightness, "Brightness", 'i', 0, -64, 64, {}},
    {SPA_PROP_exposure, "Exposure", 'i', 100, 0, 1000, {}},
    {SPA_PROP_gain, "Gain", 'i', 10, 0, 255, {}, custom(V4L2_CID_AUTOGAIN), 0},
    {custom(V4L2_CID_AUTOGAIN), "Gain, Automatic", 'b', 1, 0, 1, {}},
};

const spa_pod* controlParam(spa_pod_builder* b, const Control& k, bool hostile) {
    spa_pod_frame f[2];
    spa_pod_builder_push_object(b, &f[0], SPA_TYPE_OBJECT_PropInfo, SPA_PARAM_PropInfo);
    spa_pod_builder_add(b, SPA_PROP_INFO_id, SPA_POD_Id(k.prop), SPA_PROP_INFO_description,
                        SPA_POD_String(hostile && k.hostileName ? k.hostileName : k.name), 0);
    if (k.kind == 'b') {
        spa_pod_builder_add(b, SPA_PROP_INFO_type, SPA_POD_CHOICE_Bool(k.def != 0), 0);
    } else if (k.kind == 'i') {
        spa_pod_builder_add(b, SPA_PROP_INFO_type, SPA_POD_CHOICE_STEP_Int(k.def, k.lo, k.hi, 1),
                            0);
    } else {
        spa_pod_builder_add(b, SPA_PROP_INFO_type, SPA_POD_CHOICE_ENUM_Int(1, k.def), 0);
        spa_pod_builder_prop(b, SPA_PROP_INFO_labels, 0);
        spa_pod_builder_push_struct(b, &f[1]);
        for (const Control::Label& l : k.labels) {
            spa_pod_builder_int(b, l.value);
            spa_pod_builder_string(b, hostile && l.hostile ? l.hostile : l.text);
        }
        spa_pod_builder_pop(b, &f[1]);
    }
    return static_cast<const spa_pod*>(spa_pod_builder_pop(b, &f[0]));
}

// What it is set to, as PipeWire's Video4Linux nodes say from 0.3.71 on: a
// Props object with every control's value.
const spa_pod* propsParam(Camera* c, spa_pod_builder* b) {
    spa_pod_frame f;
    spa_pod_builder_push_object(b, &f, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props);
    for (const Control& k : *c->controls) {
        if (c->noValues)
            break;
        spa_pod_builder_prop(b, k.prop, 0);
        if (k.kind == 'b')
            spa_pod_builder_bool(b, c->values[k.prop] != 0);
        else
            spa_pod_builder_int(b, c->values[k.prop]);
    }
    return static_cast<const spa_pod*>(spa_pod_builder_pop(b, &f));
}

// A consumer set controls: each one known is said, "set NAME VALUE" when
// taken, "refused NAME VALUE" when its mode does not let it (or it was told
// to refuse it), and what it is set to is said again.
void onProps(Camera* c, const spa_pod* param) {
    const auto* obj = reinterpret_cast<const spa_pod_object*>(param);
    if (!spa_pod_is_object_type(param, SPA_TYPE_OBJECT_Props))
        return;
    const spa_pod_prop* prop;
    SPA_POD_OBJECT_FOREACH(obj, prop) {
        for (const Control& k : *c->controls) {
            if (k.prop != prop->key)
                continue;
            int32_t v = 0;
            bool on = false;
            if (spa_pod_get_int(&prop->value, &v) != 0 && spa_pod_get_bool(&prop->value, &on) != 0)
                continue;
            v = k.kind == 'b' ? (on || v ? 1 : 0) : v;
            const bool free =
                (!k.mode || c->values[k.mode] == k.freeWhen) && !c->refused.count(k.name);
            if (free)
                c->values[k.prop] = v;
            printf("%s %s %d\n", free ? "set" : "refused", k.name, v);
        }
    }
    fflush(stdout);
    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[1] = {propsParam(c, &b)};
    pw_stream_update_params(c->stream, params, 1);
}

// "adjust NAME VALUE": the control changed by the camera itself or another
// program; what it is set to is said again.
void adjust(Camera* c, const std::string& what) {
    const size_t space = what.rfind(' ');
    if (space == std::string::npos || !c->stream)
        return;
    for (const Control& k : *c->controls)
        if (what.compare(0, space, k.name) == 0 && std::strlen(k.name) == space)
            c->values[k.prop] = static_cast<int32_t>(strtol(what.c_str() + space + 1, nullptr, 10));
    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[1] = {propsParam(c, &b)};
    pw_stream_update_params(c->stream, params, 1);
}

// Buffers of a whole frame, or of 4 KiB when tiny.
void offerBuffers(Camera* c) {
    const int frame = c->hostile == "tiny" ? static_cast<int>(kTinyBuffer)
                                           : c->negotiatedW * c->negotiatedH * 3 + 4096;
    c->bufferBytes = static_cast<uint32_t>(frame);
    uint8_t buffer[512];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[2] = {
        static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
            SPA_PARAM_BUFFERS_size, SPA_POD_Int(frame), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(0),
            SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr)))),
        // Turned pictures say so with every frame.
        static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
            SPA_POD_Id(SPA_META_VideoTransform), SPA_PARAM_META_size,
            SPA_POD_Int(sizeof(spa_meta_videotransform))))};
    pw_stream_update_params(c->stream, params, 2);
}

void onParamChanged(void* data, uint32_t id, const spa_pod* param) {
    auto* c = static_cast<Camera*>(data);
    if (id == SPA_PARAM_Props && param)
        onProps(c, param);
    if (id != SPA_PARAM_Format || !param)
        return;
    spa_rectangle size{0, 0};
    spa_pod_parse_object(param, SPA_TYPE_OBJECT_Format, nullptr, SPA_FORMAT_VIDEO_size,
                         SPA_POD_Rectangle(&size));
    c->negotiatedW = static_cast<int>(size.width), c->negotiatedH = static_cast<int>(size.height);
    offerBuffers(c);
    printf("streaming %dx%d\n", c->negotiatedW, c->negotiatedH);
    fflush(stdout);
}

// The chunks live in memory the consumer reads: while "grow" lasts, their
// size and offset keep changing to values far past the buffer and back.
void stopFlipping(Camera* c) {
    c->flipping = false;
    if (c->flipper.joinable())
        c->flipper.join();
}
void startFlipping(Camera* c) {
    stopFlipping(c);
    c->flipping = true;
    std::vector<spa_chunk*> chunks = c->chunks;
    c->flipper = std::thread([c, chunks] {
        for (uint32_t i = 0; c->flipping; ++i)
            for (spa_chunk* k : chunks) {
                __atomic_store_n(&k->size, i & 1 ? 0xFFFFF000u : 64u, __ATOMIC_RELAXED);
                __atomic_store_n(&k->offset, i & 2 ? 0x7FFFF000u : 0u, __ATOMIC_RELAXED);
            }
    });
}

const pw_stream_events kEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.param_changed = onParamChanged;
    e.add_buffer = [](void* data, pw_buffer* b) {
        auto* c = static_cast<Camera*>(data);
        c->chunks.push_back(b->buffer->datas[0].chunk);
        if (!c->ownBuffers)
            return;
        // A memfd of its own, sealable by no one; for "maxsize" shorter than
        // the maxsize it is given out with.
        spa_data& d = b->buffer->datas[0];
        auto* own = new Camera::Own;
        own->real = c->hostile == "maxsize" ? kTinyBuffer : c->bufferBytes;
        // "far": the buffer lies past the first 4 GiB of its file, which
        // costs only the pages written.
        const uint64_t start = c->hostile == "far" ? kFarStart : 0;
        if (c->hostile == "file")
            own->fd = open(c->dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        else if (c->hostile == "zero")
            own->fd = open("/dev/zero", O_RDWR | O_CLOEXEC);
        else
            own->fd = memfd_create("pw_camera", MFD_CLOEXEC);
        if (own->fd < 0 || (c->hostile != "zero" &&
                            ftruncate(own->fd, static_cast<off_t>(start + own->real)) != 0))
            perror("pw_camera: buffer file");
        own->mapped = own->real;
        own->map = mmap(nullptr, own->mapped, PROT_READ | PROT_WRITE, MAP_SHARED, own->fd,
                        static_cast<off_t>(start));
        d.type = SPA_DATA_MemFd;
        d.flags = SPA_DATA_FLAG_READWRITE;
        d.fd = own->fd;
        d.mapoffset = static_cast<uint32_t>(start);
        d.maxsize = c->bufferBytes;
        d.data = own->map;
        b->user_data = own;
        c->owned.push_back(own);
    };
    e.remove_buffer = [](void* data, pw_buffer* b) {
        auto* c = static_cast<Camera*>(data);
        stopFlipping(c);
        if (auto* own = static_cast<Camera::Own*>(b->user_data)) {
            munmap(own->map, own->mapped);
            close(own->fd);
            delete own;
            b->user_data = nullptr;
            c->owned.erase(std::remove(c->owned.begin(), c->owned.end(), own), c->owned.end());
        }
        c->chunks.erase(std::remove(c->chunks.begin(), c->chunks.end(), b->buffer->datas[0].chunk),
                        c->chunks.end());
    };
    return e;
}();

// What the camera offers: its format at its size or range, 30 a second.
const spa_pod* formatParam(Camera* c, uint8_t* buffer, size_t bytes) {
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, static_cast<uint32_t>(bytes));
    spa_pod_frame f;
    spa_pod_builder_push_object(&b, &f, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_add(&b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), 0);
    if (c->format == "MJPG")
        spa_pod_builder_add(&b, SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_mjpg), 0);
    else
        spa_pod_builder_add(&b, SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
                            SPA_FORMAT_VIDEO_format,
                            SPA_POD_Id(c->format == "RGB"     ? SPA_VIDEO_FORMAT_RGB
                                       : c->format == "BGR"   ? SPA_VIDEO_FORMAT_BGR
                                       : c->format == "GRAY8" ? SPA_VIDEO_FORMAT_GRAY8
                                                              : SPA_VIDEO_FORMAT_YUY2),
                            0);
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
    return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &f));
}

// The device path first, as a Video4Linux node lists it, then the controls;
// returns how many.
uint32_t controlParams(Camera* c, uint8_t* buffer, size_t bytes, const spa_pod** params) {
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, static_cast<uint32_t>(bytes));
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_PropInfo, SPA_PARAM_PropInfo, SPA_PROP_INFO_id,
        SPA_POD_Id(SPA_PROP_device), SPA_PROP_INFO_description, SPA_POD_String("The device"),
        SPA_PROP_INFO_type, SPA_POD_String("/dev/video0")));
    uint32_t n = 1;
    for (const Control& k : *c->controls) params[n++] = controlParam(&b, k, c->hostileNames);
    return n;
}

void plug(Camera* c) {
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_NODE_NAME,
        c->name.c_str(), PW_KEY_NODE_DESCRIPTION, c->description.c_str(), nullptr);
    if (!c->v4l2Path.empty())
        pw_properties_set(props, "api.v4l2.path", c->v4l2Path.c_str());
    if (!c->busInfo.empty())
        pw_properties_set(props, "api.v4l2.cap.bus_info", c->busInfo.c_str());
    // A node pretending to be another client's (the daemon is to overwrite it).
    if (!c->clientId.empty())
        pw_properties_set(props, PW_KEY_CLIENT_ID, c->clientId.c_str());
    c->stream = pw_stream_new(c->core, c->name.c_str(), props);
    pw_stream_add_listener(c->stream, &c->hook, &kEvents, c);
    uint8_t buffer[1024], info[4096];
    const spa_pod* params[9] = {formatParam(c, buffer, sizeof buffer)};
    // Plugged in, the camera is at its defaults.
    c->values.clear();
    for (const Control& k : *c->controls) c->values[k.prop] = k.def;
    uint32_t n = 1 + controlParams(c, info, sizeof info, params + 1);
    uint8_t said[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(said, sizeof said);
    params[n++] = propsParam(c, &b);
    pw_stream_connect(
        c->stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS |
                                     (c->ownBuffers ? PW_STREAM_FLAG_ALLOC_BUFFERS : 0)),
        params, n);
    printf("plugged\n");
    fflush(stdout);
}

void unplug(Camera* c) {
    if (!c->stream)
        return;
    stopFlipping(c);
    spa_hook_remove(&c->hook);
    pw_stream_destroy(c->stream);
    c->stream = nullptr;
    c->negotiatedW = c->negotiatedH = 0;
}

// A client of the process denied: its node's permissions for it are
// reading and linking, not writing.
void onGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t,
              const spa_dict* props) {
    auto* c = static_cast<Camera*>(data);
    const char* pid = props ? spa_dict_lookup(props, PW_KEY_SEC_PID) : nullptr;
    if (strcmp(type, PW_TYPE_INTERFACE_Client) != 0 || !pid || c->denyPid != pid || !c->stream)
        return;
    auto* client = static_cast<pw_client*>(
        pw_registry_bind(c->registry, id, PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT, 0));
    const pw_permission perm =
        PW_PERMISSION_INIT(pw_stream_get_node_id(c->stream), PW_PERM_R | PW_PERM_X);
    pw_client_update_permissions(client, 1, &perm);
    c->denied.push_back(reinterpret_cast<pw_proxy*>(client));
}

// The first sync's answer follows the registry's list, the second the
// permissions sent for what was in it.
void onDone(void* data, uint32_t id, int seq) {
    auto* c = static_cast<Camera*>(data);
    if (id != PW_ID_CORE || seq != c->denySeq)
        return;
    if (++c->denySyncs < 2) {
        c->denySeq = pw_core_sync(c->core, PW_ID_CORE, 0);
        return;
    }
    printf("denied\n");
    fflush(stdout);
}

void deny(Camera* c, const std::string& pid) {
    static const pw_registry_events registryEvents = [] {
        pw_registry_events e{};
        e.version = PW_VERSION_REGISTRY_EVENTS;
        e.global = onGlobal;
        return e;
    }();
    static const pw_core_events coreEvents = [] {
        pw_core_events e{};
        e.version = PW_VERSION_CORE_EVENTS;
        e.done = onDone;
        return e;
    }();
    c->denyPid = pid;
    if (!c->registry) {
        c->registry = pw_core_get_registry(c->core, PW_VERSION_REGISTRY, 0);
        pw_registry_add_listener(c->registry, &c->registryHook, &registryEvents, c);
        pw_core_add_listener(c->core, &c->coreHook, &coreEvents, c);
    }
    c->denySyncs = 0;
    c->denySeq = pw_core_sync(c->core, PW_ID_CORE, 0);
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
        else if (cmd.rfind("adjust ", 0) == 0)
            adjust(c, cmd.substr(7));
        else if (cmd.rfind("refuse ", 0) == 0)
            c->refused.insert(cmd.substr(7));
        else if (cmd.rfind("deny ", 0) == 0)
            deny(c, cmd.substr(5));
        else if (cmd.rfind("turn ", 0) == 0)
            c->turn = static_cast<uint32_t>(strtoul(cmd.c_str() + 5, nullptr, 10));
        else if (cmd == "hostile names") {
            c->hostileNames = true;
            if (c->stream) {
                uint8_t info[4096];
                const spa_pod* params[8];
                pw_stream_update_params(c->stream, params,
                                        controlParams(c, info, sizeof info, params));
            }
        } else if (cmd == "status")
            printf("status delivered %d\n", c->delivered);
        else if (cmd.rfind("hostile ", 0) == 0 || cmd == "honest") {
            // Buffers made for a lie are made again when it ends.
            const bool wasTiny =
                c->hostile == "tiny" || c->hostile == "maxsize" || c->hostile == "shrink";
            stopFlipping(c);
            c->hostile = cmd == "honest" ? "" : cmd.substr(8);
            if (c->stream && c->negotiatedW && wasTiny && c->hostile.empty()) {
                // Offered again, the format is agreed again, and with it
                // buffers of the honest size.
                uint8_t buffer[1024];
                const spa_pod* params[1] = {formatParam(c, buffer, sizeof buffer)};
                pw_stream_update_params(c->stream, params, 1);
            }
            if (c->hostile == "grow")
                startFlipping(c);
            if (c->hostile == "shrink")
                for (Camera::Own* own : c->owned)
                    if (ftruncate(own->fd, kTinyBuffer) == 0)
                        own->real = std::min(own->real, kTinyBuffer);
        }
        c->unacknowledged.emplace_back(pw_core_sync(c->core, PW_ID_CORE, 0), ++c->commands);
    }
}

void onAckDone(void* data, uint32_t id, int seq) {
    auto* c = static_cast<Camera*>(data);
    if (id != PW_ID_CORE)
        return;
    while (!c->unacknowledged.empty() && c->unacknowledged.front().first == seq) {
        printf("ack %d\n", c->unacknowledged.front().second);
        fflush(stdout);
        c->unacknowledged.pop_front();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 7) {
        fprintf(stderr,
                "usage: %s NAME DESCRIPTION FORMAT SIZE CAMERA CONTROL [V4L2_PATH [BUS_INFO "
                "[CLIENT_ID]]]\n",
                argv[0]);
        return 2;
    }
    pw_init(&argc, &argv);
    Camera c;
    c.name = argv[1], c.description = argv[2], c.format = argv[3];
    c.controls = &kPlainControls;
    // What follows the format, each after a "+".
    for (size_t plus; (plus = c.format.rfind('+')) != std::string::npos;) {
        const std::string flag = c.format.substr(plus + 1);
        c.format.resize(plus);
        if (flag == "own")
            c.ownBuffers = true;
        else if (flag == "webcam")
            c.controls = &kWebcamControls;
        else if (flag == "sensor")
            c.controls = &kSensorControls;
        else if (flag == "novalues")
            c.noValues = true;
    }
    if (std::string(argv[4]) == "range")
        c.range = true;
    else
        sscanf(argv[4], "%dx%d", &c.w, &c.h);
    c.number = atoi(argv[5]);
    if (argc > 7)
        c.v4l2Path = argv[7];
    if (argc > 8)
        c.busInfo = argv[8];
    if (argc > 9)
        c.clientId = argv[9];
    c.dir = argv[6];
    c.dir.resize(c.dir.rfind('/') == std::string::npos ? 0 : c.dir.rfind('/'));
    if (c.dir.empty())
        c.dir = ".";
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
    static const pw_core_events ackEvents = [] {
        pw_core_events e{};
        e.version = PW_VERSION_CORE_EVENTS;
        e.done = onAckDone;
        return e;
    }();
    pw_core_add_listener(c.core, &c.ackHook, &ackEvents, &c);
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
