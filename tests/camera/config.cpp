/*
 * Turns the emulator's configuration text into a Config. parseConfig strips comments and blanks
 * line by line; settings before the first "[camera]" line go to the Config itself, and later ones
 * pass through setCameraKey to the camera begun last. Once all lines are read, it fills in what
 * the cameras left unset. The first bad line ends the parse with false and a message, and whatever
 * was stored before it remains in the Config.
 */
#include "camera/config.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace emucam {
namespace {

// Dropping "\r" as well lets files with CRLF line ends parse. An all-blank string returns empty
// early, so the second search below always finds something.
std::string trim(const std::string& s) {
    const size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos)
        return {};
    const size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

// Accepts a number only if it takes up the whole string. Base 0 lets the prefix choose: "0x1f" is
// 31 and "010" is 8. For an empty string *out stays untouched, but "12ab" returns false with 12
// already stored, so callers must look at the result first.
bool toInt(const std::string& s, long* out) {
    if (s.empty())
        return false;
    char* end = nullptr;
    *out = std::strtol(s.c_str(), &end, 0);
    return *end == 0;
}

// Takes a format name followed by at least one size: "YUYV 640x480 320x240" gives one fourcc and
// two sizes. On failure *f may be half filled.
bool parseFormat(const std::string& value, FormatConfig* f) {
    std::istringstream in(value);
    std::string name;
    in >> name;
    if (name == "YUYV")
        f->fourcc = V4L2_PIX_FMT_YUYV;
    else if (name == "MJPEG" || name == "MJPG")
        f->fourcc = V4L2_PIX_FMT_MJPEG;
    else
        return false;
    std::string size;
    while (in >> size) {
        unsigned w = 0, h = 0;
        // Odd widths are refused for both formats; YUYV stores pixels in pairs that share their
        // chroma, so an odd width would split a pair.
        if (std::sscanf(size.c_str(), "%ux%u", &w, &h) != 2 || w == 0 || h == 0 || w % 2)
            return false;
        f->sizes.push_back({w, h});
    }
    return !f->sizes.empty();
}

// "NAME:VALUE[:COUNT] ..." pairs.
bool parseCallList(const std::string& value, bool errnos, CameraConfig& cam) {
    // The new list replaces the old one instead of adding to it, and the old one is cleared before
    // parsing, so a bad item leaves only the items ahead of it.
    std::istringstream in(value);
    std::string item;
    if (errnos)
        cam.failures.clear();
    else
        cam.slowMs.clear();
    while (in >> item) {
        const size_t c = item.find(':');
        if (c == std::string::npos)
            return false;
        const std::string call = item.substr(0, c);
        std::string rest = item.substr(c + 1);
        if (errnos) {
            Failure f;
            // "X:EIO:2" arrives here as "EIO:2": the part after the second colon sets remaining to
            // 2 and "EIO" is left for the name lookup. Without a count, remaining keeps the
            // default from Failure.
            const size_t c2 = rest.find(':');
            if (c2 != std::string::npos) {
                long n;
                if (!toInt(rest.substr(c2 + 1), &n))
                    return false;
                f.remaining = static_cast<int>(n);
                rest = rest.substr(0, c2);
            }
            f.err = errnoByName(rest);
            if (!f.err)
                return false;
            // A call named twice in one list keeps its last entry.
            cam.failures[call] = f;
        } else {
            long ms;
            if (!toInt(rest, &ms))
                return false;
            cam.slowMs[call] = static_cast<int>(ms);
        }
    }
    return true;
}

}  // namespace

// Tries the names first, then a plain number, so "EIO" and "5" both work. 0 means not recognised,
// which is why callers treat it as an error.
int errnoByName(const std::string& name) {
    static const std::pair<const char*, int> kNames[] = {
        {"EACCES", EACCES}, {"EPERM", EPERM},   {"EBUSY", EBUSY},   {"ENOSPC", ENOSPC},
        {"EIO", EIO},       {"ENODEV", ENODEV}, {"ENXIO", ENXIO},   {"EINVAL", EINVAL},
        {"ENOMEM", ENOMEM}, {"EINTR", EINTR},   {"EAGAIN", EAGAIN}, {"ETIMEDOUT", ETIMEDOUT},
        {"EPIPE", EPIPE},   {"EPROTO", EPROTO},
    };
    for (const auto& [n, e] : kNames)
        if (name == n)
            return e;
    long v;
    return toInt(name, &v) ? static_cast<int>(v) : 0;
}

// Applies one setting to a camera and returns false with *error set if the key or value is not
// accepted.
bool setCameraKey(CameraConfig& cam, const std::string& key, const std::string& value,
                  std::string* error) {
    long n = 0;
    // Numeric keys test isInt in their own condition, so "node = abc" matches no branch and ends
    // in the last else, whose message therefore covers both an unknown key and a bad value.
    const bool isInt = toInt(value, &n);
    auto bad = [&] {
        *error = "bad value for " + key + ": " + value;
        return false;
    };
    if (key == "card")
        cam.card = value;
    else if (key == "bus_info")
        cam.busInfo = value;
    else if (key == "serial")
        cam.serial = value;
    else if (key == "vendor" && isInt)
        cam.vendor = static_cast<uint16_t>(n);
    else if (key == "product" && isInt)
        cam.product = static_cast<uint16_t>(n);
    else if (key == "node" && isInt)
        cam.node = static_cast<int>(n);
    else if (key == "meta_node" && isInt)
        cam.metaNode = static_cast<int>(n);
    else if (key == "format") {
        FormatConfig f;
        if (!parseFormat(value, &f))
            return bad();
        // Each format line adds a format, whereas an fps line replaces the whole list.
        cam.formats.push_back(f);
    } else if (key == "fps") {
        cam.fps.clear();
        std::istringstream in(value);
        long f;
        std::string s;
        while (in >> s) {
            if (!toInt(s, &f) || f <= 0)
                return bad();
            cam.fps.push_back(static_cast<uint32_t>(f));
        }
        if (cam.fps.empty())
            return bad();
    } else if (key == "quantization") {
        if (value == "default")
            cam.quantization = V4L2_QUANTIZATION_DEFAULT;
        else if (value == "limited")
            cam.quantization = V4L2_QUANTIZATION_LIM_RANGE;
        else if (value == "full")
            cam.quantization = V4L2_QUANTIZATION_FULL_RANGE;
        else
            return bad();
    } else if (key == "yuyv_range") {
        if (value != "limited" && value != "full")
            return bad();
        cam.yuyvLimited = value == "limited";
    } else if (key == "mjpeg_huffman" && isInt)
        cam.mjpegHuffman = n != 0;
    else if (key == "mjpeg_padding" && isInt && n >= 0)
        cam.mjpegPadding = static_cast<int>(n);
    else if (key == "busy" && isInt)
        cam.busy = n != 0;
    else if (key == "plugged" && isInt)
        cam.plugged = n != 0;
    else if (key == "open_errno") {
        // "0" is handled apart because errnoByName also returns 0 for unknown names; here it means
        // that no error is set.
        cam.openErrno = value == "0" ? 0 : errnoByName(value);
        if (value != "0" && !cam.openErrno)
            return bad();
    } else if (key == "first_frame_ms" && isInt)
        cam.firstFrameMs = static_cast<int>(n);
    else if (key == "max_buffers" && isInt)
        cam.maxBuffers = static_cast<uint32_t>(n);
    else if (key == "slow") {
        if (!parseCallList(value, false, cam))
            return bad();
    } else if (key == "fail") {
        if (!parseCallList(value, true, cam))
            return bad();
    } else if (key == "error_every" && isInt)
        cam.errorEvery = static_cast<int>(n);
    else if (key == "empty_every" && isInt)
        cam.emptyEvery = static_cast<int>(n);
    else if (key == "truncate_every" && isInt)
        cam.truncateEvery = static_cast<int>(n);
    else if (key == "stall_after" && isInt)
        cam.stallAfter = static_cast<int>(n);
    else if (key == "stall_clears") {
        if (value == "restart")
            cam.stallClears = StallClears::Restart;
        else if (value == "reopen")
            cam.stallClears = StallClears::Reopen;
        else if (value == "never")
            cam.stallClears = StallClears::Never;
        else
            return bad();
    } else if (key == "number" && isInt)
        cam.number = static_cast<int>(n);
    else if (key == "broken_controls" && isInt)
        cam.brokenControls = n != 0;
    else if (key == "auto_gain" && isInt)
        cam.autoGain = n != 0;
    else {
        *error = "unknown camera key or bad value: " + key + " = " + value;
        return false;
    }
    return true;
}

bool parseConfig(const std::string& text, Config* config, std::string* error) {
    std::istringstream in(text);
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        // A "#" starts a comment anywhere in the line, so no value can contain one.
        const size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.resize(hash);
        line = trim(line);
        if (line.empty())
            continue;
        // From here on every setting belongs to this camera until the next "[camera]". A global
        // key such as "root" after this point is rejected as an unknown camera key.
        if (line == "[camera]") {
            config->cameras.emplace_back();
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string::npos) {
            *error = "line " + std::to_string(lineNo) + ": no '='";
            return false;
        }
        // Only the first "=" splits the line, so a value may hold more of them, and it may also be
        // empty.
        const std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
        if (!config->cameras.empty()) {
            if (!setCameraKey(config->cameras.back(), key, value, error)) {
                *error = "line " + std::to_string(lineNo) + ": " + *error;
                return false;
            }
            continue;
        }
        // For the three switches sysfs, links and udev only "0" means off; any other value, even
        // an empty one, turns them on.
        if (key == "root")
            config->root = value;
        else if (key == "control")
            config->control = value;
        else if (key == "log")
            config->log = value;
        else if (key == "report")
            config->report = value;
        else if (key == "sysfs")
            config->sysfs = value != "0";
        else if (key == "links")
            config->links = value != "0";
        else if (key == "udev")
            config->udev = value != "0";
        else {
            *error = "line " + std::to_string(lineNo) + ": unknown key " + key;
            return false;
        }
    }
    // The root's trees are wiped at start: never a system directory.
    if (!config->root.empty() &&
        (config->root[0] != '/' || config->root.find_first_not_of('/') == std::string::npos)) {
        *error = "root must be an absolute directory other than /";
        return false;
    }
    // Defaults wait until all lines are read because they depend on the camera's position and on
    // its other settings. With nothing set, the third camera (idx 2) gets node 4, metadata node 5,
    // a bus info ending in "-3" and number 2.
    for (size_t i = 0; i < config->cameras.size(); ++i) {
        CameraConfig& c = config->cameras[i];
        const int idx = static_cast<int>(i);
        if (c.formats.empty())
            c.formats.push_back({V4L2_PIX_FMT_YUYV, {{640, 480}, {320, 240}, {160, 120}}});
        // Steps of two leave the odd number after each node free for its metadata node.
        if (c.node < 0)
            c.node = 2 * idx;
        // Only -2 means unset. Another negative value such as -1 is kept, and makeNodes then
        // creates no metadata node. The node number must be settled first, since this adds one to
        // it.
        if (c.metaNode == -2)
            c.metaNode = c.node + 1;
        if (c.busInfo.empty())
            c.busInfo = "usb-0000:00:14.0-" + std::to_string(idx + 1);
        if (c.number < 0)
            c.number = idx;
    }
    return true;
}

}  // namespace emucam
