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
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

#include "platform/capture/backend.h"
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

std::string canonical(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

bool allDigits(const char* s) {
    if (!*s)
        return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9')
            return false;
    return true;
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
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

std::vector<CameraProbe> probeCameras(V4l2Sys& sys, bool withTestCard,
                                      const std::string& procRoot) {
    // The component's names (made unique, " #2"), which are what the user
    // chooses by and what settings are kept under.
    std::map<std::string, std::string> listed;
    for (const V4l2Device& d : enumerateV4l2(sys)) listed[d.path] = d.name;

    std::vector<CameraProbe> out;
    for (const std::string& path : sys.listNodes()) {
        CameraProbe p = probeNode(sys, path, procRoot);
        if (auto it = listed.find(path); it != listed.end())
            p.name = it->second;
        if (p.name.empty())
            p.name = path.substr(path.rfind('/') + 1);
        out.push_back(std::move(p));
    }
    if (withTestCard) {
        CameraProbe card;
        card.name = kTestCardName;
        out.push_back(card);
    }
    return out;
}

void addPipewireCameras(std::vector<CameraProbe>* cameras,
                        const std::vector<PipewireCamera>& pipewire) {
    auto end = cameras->end();
    if (end != cameras->begin() && (end - 1)->testCard())
        --end;
    std::vector<CameraProbe> only;
    for (const PipewireCamera& c : pipewire) {
        // The Video4Linux nodes, each joined by one PipeWire camera at most.
        std::vector<CameraPlace> places;
        for (auto p = cameras->begin(); p != end; ++p)
            places.push_back(p->pipewireNode.empty() ? CameraPlace{p->node, p->busInfo}
                                                     : CameraPlace{});
        const int same = findSameCamera(places, {c.v4l2Path, c.busInfo});
        if (same >= 0) {
            (*cameras)[static_cast<size_t>(same)].pipewireNode = c.node;
            continue;
        }
        CameraProbe p;
        p.pipewireNode = c.node;
        p.name = c.description.substr(0, 63);  // as the component lists it
        only.push_back(std::move(p));
    }
    cameras->insert(end, only.begin(), only.end());
}

std::vector<CameraHolder> findHolders(const std::string& node, const std::string& procRoot) {
    std::vector<CameraHolder> found;
    const std::string target = canonical(node);
    DIR* proc = opendir(procRoot.c_str());
    if (!proc)
        return found;
    const int self = getpid();
    while (dirent* e = readdir(proc)) {
        if (!allDigits(e->d_name))
            continue;
        const int pid = atoi(e->d_name);
        if (pid == self)
            continue;
        const std::string dir = procRoot + "/" + e->d_name;
        DIR* fds = opendir((dir + "/fd").c_str());
        if (!fds)
            continue;  // another user's process, or gone
        bool holds = false;
        while (dirent* f = readdir(fds)) {
            if (f->d_name[0] == '.')
                continue;
            char link[PATH_MAX];
            const ssize_t n = readlink((dir + "/fd/" + f->d_name).c_str(), link, sizeof link - 1);
            if (n <= 0)
                continue;
            link[n] = '\0';
            if (target == link || node == link) {
                holds = true;
                break;
            }
        }
        closedir(fds);
        if (!holds)
            continue;
        CameraHolder h;
        h.pid = pid;
        std::ifstream comm(dir + "/comm");
        std::getline(comm, h.command);
        if (h.command.empty())
            h.command = "process";
        found.push_back(h);
    }
    closedir(proc);
    std::sort(found.begin(), found.end(),
              [](const CameraHolder& a, const CameraHolder& b) { return a.pid < b.pid; });
    return found;
}

std::string describeState(const CameraProbe& p) {
    switch (p.state) {
        case CameraState::Available:
            return "available";
        case CameraState::NoPermission:
        case CameraState::Failed:
            return std::string("cannot open: ") + strerror(p.error);
        case CameraState::Busy: {
            if (p.holders.empty())
                return "busy: in use by another program";
            std::string s = "busy: in use by ";
            for (size_t i = 0; i < p.holders.size(); ++i) {
                if (i)
                    s += ", ";
                s += quoteForReport(p.holders[i].command, 32) + " (pid " +
                     std::to_string(p.holders[i].pid) + ")";
            }
            return s;
        }
        case CameraState::NotCapture:
            return p.metadata ? "not a capture device (metadata)" : "not a capture device";
        case CameraState::NotVideo:
            return "not a Video4Linux device";
        case CameraState::Vanished:
            return std::string("vanished: ") + strerror(p.error);
    }
    return "";
}

CameraLookup findCamera(const std::vector<CameraProbe>& cameras, const std::string& wanted) {
    CameraLookup r;
    if (wanted.find('/') != std::string::npos) {
        for (size_t i = 0; i < cameras.size(); ++i)
            if (!cameras[i].node.empty() && cameras[i].node == wanted) {
                r.found = true, r.index = i;
                return r;
            }
        char buf[PATH_MAX];
        if (!realpath(wanted.c_str(), buf)) {
            r.error = strerror(errno);
            return r;
        }
        for (size_t i = 0; i < cameras.size(); ++i)
            if (!cameras[i].node.empty() && canonical(cameras[i].node) == buf) {
                r.found = true, r.index = i;
                return r;
            }
        r.error = "not a Video4Linux camera node";
        return r;
    }
    // A camera's metadata node carries the camera's name too: by name, a
    // node that captures pictures comes first.
    auto capturing = [&](size_t i) {
        return cameras[i].state != CameraState::NotCapture &&
               cameras[i].state != CameraState::NotVideo;
    };
    for (bool onlyCapturing : {true, false})
        for (size_t i = 0; i < cameras.size(); ++i)
            if (cameras[i].name == wanted && (capturing(i) || !onlyCapturing)) {
                r.found = true, r.index = i;
                return r;
            }
    // Names typed by hand rarely get the capitals right; take a match that
    // ignores case when there is only one.
    size_t matches = 0;
    for (size_t i = 0; i < cameras.size(); ++i)
        if (capturing(i) && lower(cameras[i].name) == lower(wanted))
            ++matches, r.index = i;
    if (matches == 1) {
        r.found = true;
        return r;
    }
    r.error = matches ? "several cameras have that name" : "no camera of that name";
    return r;
}

}  // namespace platform::capture
