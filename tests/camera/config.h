#pragma once
// What the emulated cameras are and how they misbehave: every behaviour is a
// knob, read from the file that EMUCAM_CONFIG names, and most can be changed
// while the program runs through the control channel.
//
// File format: "key = value" lines; "#" starts a comment; each "[camera]"
// line starts a new camera, numbered from 0 in file order. Keys before the
// first camera are global.
//
// Global keys:
//   root     directory the emulated /dev and sysfs trees live in (made if absent)
//   control  FIFO the emulator reads commands from (made if absent)
//   log      file the emulator appends its event lines to
//   report   file written at process exit (descriptors and mappings left)
//   sysfs    1: /sys/class/video4linux exists (as on every real machine);
//            0: only /dev is there to scan
//   links    1: /dev/v4l/by-id and by-path links, as udev makes them
//   udev     0 (default): /run/udev is hidden, since the emulated cameras
//            send no udev events; 1: the machine's udev stays visible
//
// Camera keys (see camera.cpp for the rule each one follows):
//   card, bus_info, serial, vendor, product   identity
//   node, meta_node       /dev/videoN numbers (meta_node -1: no metadata node)
//   format                "YUYV 640x480 320x240" (repeatable, in order)
//   fps                   frame rates offered for every size, "30 15"
//   quantization          what G_FMT reports: default | limited | full
//   yuyv_range            how the YUYV bytes are made: limited | full
//   mjpeg_huffman         0: Motion-JPEG frames without Huffman tables
//   mjpeg_padding         zero bytes after the JPEG's end, counted in bytesused
//   busy                  1: another program owns the stream
//   plugged               0: not plugged in at the start (replug CAM brings it)
//   open_errno            open fails with this (EACCES, EBUSY, ...)
//   first_frame_ms        delay from STREAMON to the first frame
//   max_buffers           REQBUFS above this fails with ENOMEM
//   slow                  "S_FMT:3000 STREAMON:3000": calls that block, in ms
//                         ("*:5000": open and every ioctl not named)
//   fail                  "STREAMON:ENOSPC" or "S_FMT:EBUSY:2" (count, else for ever)
//   error_every, empty_every, truncate_every   every Nth frame is faulty
//   stall_after           the stream stops delivering after N frames
//   stall_clears          restart | reopen | never: what ends a stall
//   number                the camera number drawn in the picture (default: index)
//   broken_controls       1: controls a broken driver or device may list beside
//                         the usual ones (names with escape sequences and bytes
//                         that are no text, an empty range, a step of 0, a menu
//                         of 10,000 entries, a menu up to INT32_MAX)
//   auto_gain             1: a sensor's gain in an auto cluster: "Gain,
//                         Automatic" (on at first) governs "Gain", which is
//                         INACTIVE and VOLATILE while it is on, reads what the
//                         automatic gain chose, and refuses a value (EACCES)
//
// Commands on the control channel, one a line:
//   unplug CAM            the camera leaves the bus
//   unplug CAM stay       it goes but its nodes stay, sending no event (a
//                         loopback device or PipeWire's V4L2 layer whose
//                         source went): opens ENODEV until it is replugged,
//                         on those nodes only
//   replug CAM [NODE [META_NODE]]   it comes back (on other nodes if given)
//   stall CAM             the stream stops delivering now
//   error CAM             the queue fails (EIO) until the stream is stopped
//   status CAM            logs "status camera CAM delivered SEQ due SEQ made N":
//                         the sequence numbers of the newest frame made ready
//                         and of the newest the clock called for (-1: none),
//                         and how many frames were made ready
//   set CAM KEY = VALUE   any camera key above
// Each command is acknowledged with a line "ack N" in the log (N counts from 1).
// Every control the program sets is logged as "camera CAM control NAME = VALUE".
#include <linux/videodev2.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace emucam {

struct Size {
    uint32_t w, h;
};

struct FormatConfig {
    uint32_t fourcc = V4L2_PIX_FMT_YUYV;
    std::vector<Size> sizes;
};

struct Failure {
    int err = 0;
    int remaining = -1;  // -1: every call
};

enum class StallClears { Restart, Reopen, Never };

struct CameraConfig {
    std::string card = "USB Camera";
    std::string busInfo;  // default: usb-0000:00:14.0-<index + 1>
    std::string serial;
    uint16_t vendor = 0x046d, product = 0x0825;
    int node = -1, metaNode = -2;  // defaults: 2 * index, node + 1
    std::vector<FormatConfig> formats;
    std::vector<uint32_t> fps = {30, 15};
    uint32_t quantization = V4L2_QUANTIZATION_DEFAULT;
    bool yuyvLimited = true;
    bool mjpegHuffman = true;
    int mjpegPadding = 0;
    bool busy = false;
    bool plugged = true;
    int openErrno = 0;
    int firstFrameMs = 0;
    uint32_t maxBuffers = 32;
    std::map<std::string, int> slowMs;        // ioctl name (without VIDIOC_) or "open"
    std::map<std::string, Failure> failures;  // same names
    int errorEvery = 0, emptyEvery = 0, truncateEvery = 0;
    int stallAfter = 0;
    StallClears stallClears = StallClears::Restart;
    int number = -1;
    bool brokenControls = false;
    bool autoGain = false;
};

struct Config {
    std::string root, control, log, report;
    bool sysfs = true, links = true, udev = false;
    std::vector<CameraConfig> cameras;
};

// Applies one "key = value" to a camera; false (with `error` set) when the
// key or value is unknown.
bool setCameraKey(CameraConfig& cam, const std::string& key, const std::string& value,
                  std::string* error);

// Reads a whole file; cameras get their defaults filled in.
bool parseConfig(const std::string& text, Config* config, std::string* error);

// "ENOSPC" -> ENOSPC, or a number; 0 if unknown.
int errnoByName(const std::string& name);

}  // namespace emucam
