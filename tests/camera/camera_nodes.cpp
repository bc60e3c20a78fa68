/*
 * Builds and removes the file tree that makes an emulated camera look like a real USB video
 * device, all of it below the configured root directory. makeNodes writes the USB device directory
 * once per camera, then the /dev, sysfs and persistent-link entries for the video node and, if
 * there is one, the metadata node. removeNodes derives the same paths from the same Device, so
 * node numbers and bus info must not change between the two calls. nodeOfPath goes the other way,
 * from a path back to a node number.
 */
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "camera/camera_state.h"

namespace emucam {
namespace {

// Pads to four digits with zeros, so 0x46d becomes "046d", as sysfs prints USB ids. A uint16_t
// never needs more than four digits, so the buffer cannot overflow.
std::string hex4(uint16_t v) {
    char b[8];
    std::snprintf(b, sizeof b, "%04x", v);
    return b;
}

// "usb-0000:00:14.0-1.2" -> "1.2": the port path under the root hub.
std::string usbPort(const std::string& busInfo) {
    // Bus info without a dash counts as port "1".
    const size_t dash = busInfo.rfind('-');
    return dash == std::string::npos ? "1" : busInfo.substr(dash + 1);
}

std::string underscored(std::string s) {
    for (char& c : s)
        if (c == ' ' || c == '/')
            c = '_';
    return s;
}

}  // namespace

// The nodes as udev and sysfs show them: /dev/videoN (and the metadata
// node), /sys/class/video4linux/videoN with name, dev, index and uevent,
// its "device" link to the USB interface of a USB device directory with
// the descriptors' strings, /sys/dev/char/81:N, and the persistent links.
void Bus::makeNodes(const Device& d) {
    const CameraConfig& c = *d.cfg;
    const std::string& root = config_.root;
    const std::string port = usbPort(c.busInfo);
    const std::string usbDev = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-" + port;
    const std::string usbIf = usbDev + "/1-" + port + ":1.0";
    if (config_.sysfs) {
        // The interface directory lies inside usbDev, so this must come before the files written
        // there.
        makeDirs(root + usbIf);
        writeFile(root + usbDev + "/idVendor", hex4(c.vendor) + "\n");
        writeFile(root + usbDev + "/idProduct", hex4(c.product) + "\n");
        writeFile(root + usbDev + "/product", c.card + "\n");
        if (!c.serial.empty())
            writeFile(root + usbDev + "/serial", c.serial + "\n");
    }
    // Counts only nodes that exist, unlike the node number: with nodes 4 and 5 the video node gets
    // index 0 and the metadata node index 1.
    int index = 0;
    for (int node : {d.node, d.metaNode}) {
        if (node < 0)
            continue;
        const std::string name = "video" + std::to_string(node);
        const std::string dev = std::to_string(kVideoMajor) + ":" + std::to_string(node);
        // An empty regular file stands in for the character device.
        writeFile(root + "/dev/" + name, "");
        if (config_.sysfs) {
            const std::string dir = root + "/sys/class/video4linux/" + name;
            makeDirs(dir);
            writeFile(dir + "/name", c.card + "\n");
            writeFile(dir + "/dev", dev + "\n");
            writeFile(dir + "/index", std::to_string(index) + "\n");
            writeFile(dir + "/uevent",
                      "MAJOR=81\nMINOR=" + std::to_string(node) + "\nDEVNAME=" + name + "\n");
            // The target is relative to the link's own directory: three steps up from
            // /sys/class/video4linux/videoN is /sys, so the link also resolves below a root other
            // than /.
            if (symlink(("../../../devices/pci0000:00/0000:00:14.0/usb1/1-" + port + "/1-" + port +
                         ":1.0")
                            .c_str(),
                        (dir + "/device").c_str()) != 0) {
            }
            makeDirs(root + "/sys/dev/char");
            if (symlink(("../../class/video4linux/" + name).c_str(),
                        (root + "/sys/dev/char/" + dev).c_str()) != 0) {
            }
        }
        if (config_.links) {
            // udev's persistent names: by-id from the USB descriptors (two
            // cameras without serial numbers share one, the later wins),
            // by-path from the port.
            const std::string suffix = "-video-index" + std::to_string(index);
            std::string id = "usb-" + underscored(c.card);
            if (!c.serial.empty())
                id += "_" + underscored(c.serial);
            makeDirs(root + "/dev/v4l/by-id");
            makeDirs(root + "/dev/v4l/by-path");
            const std::string byId = root + "/dev/v4l/by-id/" + id + suffix;
            const std::string byPath =
                root + "/dev/v4l/by-path/pci-0000:00:14.0-usb-0:" + port + ":1.0" + suffix;
            // symlink fails on an existing name, so old links go first; this is what lets the
            // later of two cameras win a shared by-id name.
            unlink(byId.c_str());
            unlink(byPath.c_str());
            if (symlink(("../../" + name).c_str(), byId.c_str()) != 0 ||
                symlink(("../../" + name).c_str(), byPath.c_str()) != 0) {
            }
        }
        ++index;
    }
}

void Bus::removeNodes(const Device& d) {
    const std::string& root = config_.root;
    for (int node : {d.node, d.metaNode}) {
        if (node < 0)
            continue;
        const std::string name = "video" + std::to_string(node);
        unlink((root + "/dev/" + name).c_str());
        removeTree(root + "/sys/class/video4linux/" + name);
        unlink((root + "/sys/dev/char/81:" + std::to_string(node)).c_str());
        // Links are found by target, not by rebuilt name, so a shared by-id link that now leads to
        // another camera's node stays.
        for (const char* dir : {"/dev/v4l/by-id", "/dev/v4l/by-path"}) {
            if (DIR* dd = opendir((root + dir).c_str())) {
                std::vector<std::string> gone;
                while (dirent* e = readdir(dd)) {
                    char target[256] = {};
                    const std::string p = root + dir + "/" + e->d_name;
                    // One byte is held back because readlink adds no terminator. It fails on "."
                    // and "..", which are therefore skipped.
                    if (readlink(p.c_str(), target, sizeof target - 1) > 0 &&
                        std::string(target) == "../../" + name)
                        gone.push_back(p);
                }
                closedir(dd);
                for (const std::string& p : gone) unlink(p.c_str());
            }
        }
    }
    // Both nodes share this USB directory, so it is removed once, after the loop.
    const std::string port = usbPort(d.cfg->busInfo);
    removeTree(root + "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-" + port);
}

// Looks only at the last path component and returns -1 unless it is "video" plus a number:
// "/dev/video12" gives 12, while "video", "video2x" and by-id names give -1.
int Bus::nodeOfPath(const char* path) {
    const char* slash = std::strrchr(path, '/');
    const char* base = slash ? slash + 1 : path;
    if (std::strncmp(base, "video", 5) != 0 || !base[5])
        return -1;
    char* end = nullptr;
    const long n = std::strtol(base + 5, &end, 10);
    return *end || n < 0 ? -1 : static_cast<int>(n);
}

}  // namespace emucam
