#include "platform/capture/v4l2/v4l2_discovery.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "platform/capture/camera_names.h"
#include "platform/capture/utf8.h"

namespace platform::capture {
namespace {

void addLinks(V4l2Sys& sys, const std::string& path, CameraIdentity* id) {
    for (const std::string& link : sys.nodeLinks(path)) {
        if (link.rfind("/dev/v4l/by-path/", 0) == 0 && id->byPath.empty())
            id->byPath = link;
        else if (link.rfind("/dev/v4l/by-id/", 0) == 0 && id->byId.empty())
            id->byId = link;
    }
}

CameraIdentity fromCapability(const v4l2_capability& cap) {
    CameraIdentity id;
    id.card = fieldText(cap.card, sizeof cap.card);
    id.busInfo = fieldText(cap.bus_info, sizeof cap.bus_info);
    return id;
}

}  // namespace

bool CameraIdentity::sameCamera(const CameraIdentity& other) const {
    if (card != other.card)
        return false;
    if (!busInfo.empty() && !other.busInfo.empty())
        return busInfo == other.busInfo;
    if (!byPath.empty() && !other.byPath.empty())
        return byPath == other.byPath;
    if (!byId.empty() && !other.byId.empty())
        return byId == other.byId;
    return true;
}

std::string v4l2Identity(const CameraIdentity& id) {
    return cameraIdentity(id.busInfo, id.byPath.empty() ? id.byId : id.byPath);
}

CameraIdentity identifyNode(V4l2Sys& sys, int fd, const std::string& path) {
    v4l2_capability cap{};
    CameraIdentity id;
    if (sys.ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0)
        id = fromCapability(cap);
    addLinks(sys, path, &id);
    return id;
}

NodeCheck checkNode(V4l2Sys& sys, const std::string& path, bool askBusy) {
    NodeCheck c;
    const int fd = sys.open(path.c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        c.openErrno = errno;
        return c;
    }
    if (sys.ioctl(fd, VIDIOC_QUERYCAP, &c.cap) != 0) {
        c.queryErrno = errno;
        sys.close(fd);
        return c;
    }
    // Since kernel 4.16 a camera's metadata node still reports capture in
    // `capabilities`; only `device_caps` tells the nodes apart.
    c.caps = c.cap.capabilities & V4L2_CAP_DEVICE_CAPS ? c.cap.device_caps : c.cap.capabilities;
    c.capture = (c.caps & V4L2_CAP_VIDEO_CAPTURE) && (c.caps & V4L2_CAP_STREAMING);
    if (c.capture && askBusy) {
        // Another program streaming owns the queue: asking for no buffers
        // allocates nothing and fails with EBUSY then.
        v4l2_requestbuffers req{};
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = V4L2_MEMORY_MMAP;
        c.busy = sys.ioctl(fd, VIDIOC_REQBUFS, &req) != 0 && errno == EBUSY;
    }
    sys.close(fd);
    return c;
}

bool unlistedNode(const std::vector<std::string>& listed, const std::string& asked) {
    if (asked.empty() || std::find(listed.begin(), listed.end(), asked) != listed.end())
        return false;
    struct stat st;
    return stat(asked.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

std::vector<std::string> v4l2Nodes(V4l2Sys& sys, const std::string& asked) {
    std::vector<std::string> nodes = sys.listNodes();
    if (unlistedNode(nodes, asked))
        nodes.push_back(asked);
    return nodes;
}

std::vector<V4l2Device> enumerateV4l2(V4l2Sys& sys, const std::set<std::string>& ours,
                                      const std::string& asked) {
    std::vector<V4l2Device> found;
    for (const std::string& path : v4l2Nodes(sys, asked)) {
        const NodeCheck c = checkNode(sys, path, !ours.count(path));
        if (c.openErrno) {
            // Present but not ours to use now; a vanished node is not listed.
            if (c.openErrno == EACCES || c.openErrno == EPERM || c.openErrno == EBUSY) {
                const std::string card = sys.nodeName(path);
                V4l2Device d{path, "", false, {}, ""};
                d.identity.card = fieldText(card.c_str(), card.size());
                d.name = d.identity.card.empty() ? path : d.identity.card;
                addLinks(sys, path, &d.identity);
                found.push_back(std::move(d));
            }
            continue;
        }
        if (c.queryErrno || !c.capture)
            continue;
        V4l2Device d{path, "", !c.busy, fromCapability(c.cap), ""};
        addLinks(sys, path, &d.identity);
        d.name = d.identity.card;
        found.push_back(std::move(d));
    }

    // Names are settings keys: unique and short, never with the node path.
    std::vector<std::string> names;
    for (const V4l2Device& d : found) names.push_back(d.name);
    names = uniqueCameraNames(names);
    for (size_t i = 0; i < found.size(); ++i) {
        found[i].plainName = std::move(found[i].name);
        found[i].name = std::move(names[i]);
    }
    return found;
}

}  // namespace platform::capture
