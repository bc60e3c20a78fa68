/*
 * Builds one list of cameras from the backends a choice enables, then answers questions about it:
 * which entry a user's text means, who holds a node, and how a state reads in words. Each
 * backend's batch goes through addCameras in table order, so an earlier backend's entry keeps its
 * details and a later one only adds routes to it. Matching rests on the device node, or the node a
 * camera was made from, and on the bus. Lookups return an index into the vector they were given,
 * valid while that vector keeps its order.
 */
#include "platform/capture/camera_list.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/capture/camera_names.h"
#include "platform/capture/utf8.h"
#include "platform/desktop/report.h"

namespace platform::capture {
namespace {

std::string canonical(const std::string& path) {
    char buf[PATH_MAX];
    // When the path cannot be resolved, such as a node that is gone, it comes back unchanged, so
    // callers can still compare it as text.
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

// The node a camera is at: its own, else the one a media server made it from
// (a camera reached only through PipeWire is still the node's camera).
const std::string& nodeOf(const CameraProbe& p) {
    // The result refers into p and must not outlive it. It is empty when neither field is set, so
    // test for that before comparing two nodes.
    return p.node.empty() ? p.madeFrom : p.node;
}

bool capturing(const CameraProbe& p) {
    return p.state != CameraState::NotCapture && p.state != CameraState::NotVideo;
}

bool hasRouteOf(const CameraProbe& p, const CaptureBackend* backend) {
    return std::any_of(p.routes.begin(), p.routes.end(),
                       [&](const CameraRoute& r) { return r.backend == backend; });
}

}  // namespace

std::string lowerAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    // Bytes of multi-byte UTF-8 characters lie outside A to Z, so they pass through whole: "CAFÉ"
    // becomes "cafÉ".
    return s;
}

CameraList listCameras(const CameraChoice& choice) {
    CameraList list;
    for (const CaptureBackend* b : captureBackends())
        if (b->enabled(choice))
            addCameras(&list.cameras, b->probe(choice, &list));
    return list;
}

void addCameras(std::vector<CameraProbe>* cameras, std::vector<CameraProbe> more) {
    // Fixed before the loop, so cameras of one batch are compared with earlier backends' entries
    // and not with each other.
    const size_t before = cameras->size();
    for (CameraProbe& c : more) {
        const std::string& node = nodeOf(c);
        // The route check guards routes[0] below. A camera with neither node nor bus has nothing
        // to be matched by and is appended as new.
        if (!c.routes.empty() && (!node.empty() || !c.busInfo.empty())) {
            // The cameras listed before, each joined by this backend at most once.
            std::vector<CameraPlace> places;
            for (size_t i = 0; i < before; ++i) {
                const CameraProbe& p = (*cameras)[i];
                // An entry this backend has already joined gets a blank place instead of being
                // left out, which keeps each position in places equal to its index in cameras.
                places.push_back(hasRouteOf(p, c.routes[0].backend)
                                     ? CameraPlace{}
                                     : CameraPlace{nodeOf(p), p.busInfo});
            }
            const int same = findSameCamera(places, {node, c.busInfo});
            if (same >= 0) {
                CameraProbe& p = (*cameras)[static_cast<size_t>(same)];
                // Only the routes are taken over. If /dev/video0 is listed and a later camera was
                // made from /dev/video0, the entry ends with two routes and its own name and
                // state.
                p.routes.insert(p.routes.end(), c.routes.begin(), c.routes.end());
                continue;
            }
        }
        cameras->push_back(std::move(c));
    }
    // One name, one camera, whichever way each is reached: a later camera
    // whose name an earlier one has gets the first free number. Nodes that
    // capture nothing (a camera's metadata node) keep their camera's name.
    std::vector<NamedCamera> named;
    for (const CameraProbe& p : *cameras)
        if (capturing(p))
            named.push_back({p.name, p.identity});
    std::vector<std::string> names = storedCameraNames(named);
    size_t next = 0;
    // Names are handed back by position, so this loop must filter and order entries exactly as the
    // one that filled named.
    for (CameraProbe& p : *cameras)
        if (capturing(p))
            p.name = std::move(names[next++]);
}

std::vector<CameraHolder> findHolders(const std::string& node, const std::string& procRoot) {
    std::vector<CameraHolder> found;
    const std::string target = canonical(node);
    DIR* proc = opendir(procRoot.c_str());
    if (!proc)
        return found;
    const int self = getpid();
    while (dirent* e = readdir(proc)) {
        // Process directories have purely numeric names; other entries under procRoot are passed
        // over.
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
            // readlink adds no terminator, hence the byte kept free for it. A descriptor closed
            // since readdir listed it fails here and is skipped.
            const ssize_t n = readlink((dir + "/fd/" + f->d_name).c_str(), link, sizeof link - 1);
            if (n <= 0)
                continue;
            link[n] = '\0';
            // Descriptor links show resolved paths, so a node given as a symbolic link matches
            // through target.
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
        // The process may have exited by now, leaving no name to read; its pid is still reported.
        if (h.command.empty())
            h.command = "process";
        found.push_back(h);
    }
    closedir(proc);
    // readdir promises no order, so sorting keeps the report steady.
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
            // findHolders passes over processes whose descriptors it cannot read, so a busy camera
            // may have no known holder.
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
    // Text with a slash is handled as a path only and does not fall through to the name search.
    if (wanted.find('/') != std::string::npos) {
        // Plain text comparison comes first, so a listed node is found even if it no longer exists
        // and realpath would fail.
        for (size_t i = 0; i < cameras.size(); ++i)
            if (!nodeOf(cameras[i]).empty() && nodeOf(cameras[i]) == wanted) {
                r.found = true, r.index = i;
                return r;
            }
        char buf[PATH_MAX];
        if (!realpath(wanted.c_str(), buf)) {
            r.error = strerror(errno);
            return r;
        }
        // Both sides are now resolved: a link under /dev/v4l/by-id that leads to /dev/video2 finds
        // the entry whose node is /dev/video2.
        for (size_t i = 0; i < cameras.size(); ++i)
            if (!nodeOf(cameras[i]).empty() && canonical(nodeOf(cameras[i])) == buf) {
                r.found = true, r.index = i;
                return r;
            }
        r.error = "not a Video4Linux camera node";
        return r;
    }
    // A camera's metadata node carries the camera's name too: by name, a
    // node that captures pictures comes first.
    auto capturing = [&](size_t i) {
        // Inside this function the lambda hides the file's capturing(), and makes the same test by
        // index; a new non-capturing state must be added to both.
        return cameras[i].state != CameraState::NotCapture &&
               cameras[i].state != CameraState::NotVideo;
    };
    // Two passes: with a metadata node "Cam" at 0 and a capturing "Cam" at 1, the first pass picks
    // 1. The second accepts 0 only if no capturing entry has the name.
    for (bool onlyCapturing : {true, false})
        for (size_t i = 0; i < cameras.size(); ++i)
            if (cameras[i].name == wanted && (capturing(i) || !onlyCapturing)) {
                r.found = true, r.index = i;
                return r;
            }
    // Names typed by hand rarely get the capitals right; take a match that
    // ignores case when there is only one.
    size_t matches = 0;
    // The index is overwritten at each match, so it means something only when the count ends at
    // one. With "Cam" and "CAM" listed, "cam" counts two and is refused as ambiguous.
    for (size_t i = 0; i < cameras.size(); ++i)
        if (capturing(i) && lowerAscii(cameras[i].name) == lowerAscii(wanted))
            ++matches, r.index = i;
    if (matches == 1) {
        r.found = true;
        return r;
    }
    r.error = matches ? "several cameras have that name" : "no camera of that name";
    return r;
}

}  // namespace platform::capture
