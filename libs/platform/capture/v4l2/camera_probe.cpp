#include "platform/capture/v4l2/camera_probe.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/videodev2.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>

#include "platform/capture/backend.h"
#include "platform/capture/camera_names.h"
#include "platform/capture/testcard/pattern_source.h"
#include "platform/capture/v4l2/v4l2_source.h"
#include "platform/desktop/report.h"

namespace platform::capture {
namespace {

std::string cardName(const char* text, size_t max) {
    std::string s(text, strnlen(text, max));
    const size_t end = s.find_last_not_of(" \t\n");
    return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

// The group that owns a device node, and whether the user is in it by the
// group database but not in this login session (added without logging in
// again). Only real device nodes are asked; anything else is taken to be the
// usual "video".
void permissionDetails(CameraProbe& p) {
    p.group = "video";
    struct stat st;
    if (stat(p.node.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
        return;
    if (const group* g = getgrgid(st.st_gid))
        p.group = g->gr_name;
    else
        return;
    gid_t session[NGROUPS_MAX];
    const int n = getgroups(NGROUPS_MAX, session);
    for (int i = 0; i < n; ++i)
        if (session[i] == st.st_gid)
            return;
    if (getegid() == st.st_gid)
        return;
    const passwd* pw = getpwuid(getuid());
    if (!pw)
        return;
    int count = 64;
    std::vector<gid_t> all(count);
    if (getgrouplist(pw->pw_name, pw->pw_gid, all.data(), &count) < 0) {
        all.resize(count);
        if (getgrouplist(pw->pw_name, pw->pw_gid, all.data(), &count) < 0)
            return;
    }
    all.resize(count);
    p.inGroupNotSession = std::find(all.begin(), all.end(), st.st_gid) != all.end();
}

CameraProbe probeNode(V4l2Sys& sys, const std::string& path, const std::string& procRoot) {
    CameraProbe p;
    p.node = path;
    const NodeCheck c = checkNode(sys, path, /*askBusy=*/true);
    if (c.openErrno) {
        p.error = c.openErrno;
        p.name = cardName(sys.nodeName(path).c_str(), 256);
        switch (p.error) {
            case EACCES:
            case EPERM:
                p.state = CameraState::NoPermission;
                permissionDetails(p);
                break;
            case EBUSY:
                p.state = CameraState::Busy;
                p.holders = findHolders(path, procRoot);
                break;
            case ENOENT:
            case ENODEV:
            case ENXIO:
                p.state = CameraState::Vanished;
                break;
            default:
                p.state = CameraState::Failed;
        }
        return p;
    }
    if (c.queryErrno) {
        p.error = c.queryErrno;
        p.state = p.error == ENODEV ? CameraState::Vanished : CameraState::NotVideo;
        p.name = cardName(sys.nodeName(path).c_str(), 256);
        return p;
    }
    p.name = cardName(reinterpret_cast<const char*>(c.cap.card), sizeof c.cap.card);
    p.busInfo = cardName(reinterpret_cast<const char*>(c.cap.bus_info), sizeof c.cap.bus_info);
    if (!c.capture) {
        p.state = CameraState::NotCapture;
        p.metadata = c.caps & V4L2_CAP_META_CAPTURE;
        return p;
    }
    if (c.busy) {
        p.state = CameraState::Busy;
        p.error = EBUSY;
        p.holders = findHolders(path, procRoot);
    }
    return p;
}

}  // namespace

std::vector<CameraProbe> probeCameras(V4l2Sys& sys, bool withTestCard, const std::string& procRoot,
                                      const std::string& asked) {
    // The component's names (twins numbered by what identifies each, as
    // camera_names.h tells), which are what the user chooses by and what
    // settings are kept under.
    const std::vector<V4l2Device> devices = enumerateV4l2(sys, {}, asked);
    std::vector<NamedCamera> named;
    for (const V4l2Device& d : devices) named.push_back({d.plainName, v4l2Identity(d.identity)});
    const std::vector<std::string> names = storedCameraNames(named);
    std::map<std::string, std::pair<std::string, std::string>> listed;  // name, identity by path
    for (size_t i = 0; i < devices.size(); ++i)
        listed[devices[i].path] = {names[i], named[i].identity};

    std::vector<CameraProbe> out;
    const std::vector<std::string> nodes = sys.listNodes();
    std::vector<std::string> paths = nodes;
    if (unlistedNode(nodes, asked))
        paths.push_back(asked);
    for (const std::string& path : paths) {
        CameraProbe p = probeNode(sys, path, procRoot);
        // A node no folder lists exists only while something answers for it.
        if (p.state == CameraState::Vanished &&
            std::find(nodes.begin(), nodes.end(), path) == nodes.end())
            continue;
        if (auto it = listed.find(path); it != listed.end()) {
            p.name = it->second.first;
            p.identity = it->second.second;
        }
        if (p.name.empty())
            p.name = path.substr(path.rfind('/') + 1);
        p.routes = {{&kV4l2Backend, path}};
        out.push_back(std::move(p));
    }
    if (withTestCard) {
        CameraProbe card;
        card.name = kTestCardName;
        card.routes = {{&kTestCardBackend, ""}};
        out.push_back(card);
    }
    return out;
}

std::vector<CameraProbe> probeV4l2Cameras(const CameraChoice& choice, CameraList*) {
    return probeCameras(componentV4l2Sys(), false, "/proc", choice.askedNode);
}

}  // namespace platform::capture
