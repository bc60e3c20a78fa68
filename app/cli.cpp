#include "cli.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "camera_advice.h"
#include "display_check.h"
#include "glyphcam/runner/ofAppRunner.h"
#include "options.h"
#include "platform/capture/camera_list.h"
#include "platform/desktop/desktop_notices.h"
#include "platform/desktop/report.h"
#include "remembered_camera.h"
#include "testApp.h"
#include "window_identity.h"

namespace glyphcam {
namespace {

using platform::capture::CameraProbe;
using platform::capture::CameraState;

// The desktop file's id, which is also the icon's name (packaging/).
const char* const kDesktopId = "io.github.glyphcam.Glyphcam";

const char* const kNoCamera =
    "no camera found \u2014 connect one and check it with glyphcam --list-cameras, or run "
    "glyphcam --test-card to see the picture without one";

// Whether a node is a camera someone would expect to see a picture from:
// metadata and other nodes are part of the furniture and need no word.
bool isCamera(const CameraProbe& p) {
    return p.state != CameraState::NotCapture && p.state != CameraState::NotVideo;
}

// portalSaid: the camera portal's line was said, which tells why no
// camera is listed better than "no camera found".
void listCameras(const std::vector<CameraProbe>& cameras, bool portalSaid) {
    fputs(formatCameraList(cameras).c_str(), stdout);
    fflush(stdout);
    bool any = false;
    for (const CameraProbe& p : cameras) any = any || isCamera(p);
    if (!any && !portalSaid)
        platform::report("%s", kNoCamera);
}

// What became of the camera asked for.
enum class Asked { Found, Awaited, Refused };

// The camera asked for, in `cameras` at *index. One that cannot be used (the
// test card without --test-card, a node that is no camera) is reported and
// ends the program; one that is not there may still be connected and is
// waited for (*missing says why it was not found).
Asked lookUpAsked(const CommandLine& cl, const std::vector<CameraProbe>& cameras, size_t* index,
                  std::string* missing) {
    const auto lookup = platform::capture::findCamera(cameras, cl.camera);
    const char* from = cl.cameraFromEnvironment ? " (from GLYPHCAM_CAMERA)" : "";
    if (!lookup.found) {
        if (platform::capture::lowerAscii(cl.camera) == "test card" && !cl.testCard) {
            platform::report(
                "camera \"%s\"%s not found: %s \u2014 add --test-card to use the "
                "test card",
                platform::quoteForReport(cl.camera).c_str(), from, lookup.error.c_str());
            return Asked::Refused;
        }
        *missing = lookup.error;
        return Asked::Awaited;
    }
    const CameraProbe& p = cameras[lookup.index];
    if (!isCamera(p)) {
        platform::report("%s%s", diagnose(p).c_str(), from);
        return Asked::Refused;
    }
    *index = lookup.index;
    return Asked::Found;
}

bool displayUsable() {
    const DisplayCheck d = checkDisplay();
    const std::string name = platform::quoteForReport(d.display);
    switch (d.problem) {
        case DisplayProblem::None:
            return true;
        case DisplayProblem::Unset:
            platform::report(
                "cannot open a window: DISPLAY is not set \u2014 start glyphcam from a "
                "graphical session, or set DISPLAY to the X display to use (for example "
                "DISPLAY=:0)");
            break;
        case DisplayProblem::Unreachable:
            platform::report(
                "cannot open a window: cannot connect to the X server at DISPLAY=%s \u2014 "
                "check that it is running and that this user may use it (XAUTHORITY)",
                name.c_str());
            break;
        case DisplayProblem::NoGlx:
            platform::report(
                "cannot open a window: the X server at DISPLAY=%s has no OpenGL (GLX) \u2014 "
                "use a display with GLX (on Debian the package libglx-mesa0 provides it)",
                name.c_str());
            break;
    }
    return false;
}

// Whether a picture can come from it: its first way opens, or another way
// (a media server that shares it) is there.
bool reachable(const CameraProbe& p) {
    return p.state == CameraState::Available || p.routes.size() > 1;
}

// Why there will be no picture, said once before the window opens.
void reportCameraTrouble(const std::vector<CameraProbe>& cameras, const CameraProbe* chosen,
                         bool portalSaid) {
    if (chosen) {
        if (!reachable(*chosen))
            platform::reportNotice(noticeFor(*chosen), "%s", diagnose(*chosen).c_str());
        return;
    }
    bool usable = false, any = false;
    for (const CameraProbe& p : cameras) {
        usable = usable || reachable(p);
        any = any || isCamera(p);
    }
    if (!any) {
        if (!portalSaid)
            platform::reportNotice(platform::Notice::NoCamera, "%s", kNoCamera);
        return;
    }
    for (const CameraProbe& p : cameras) {
        if (reachable(p) || !isCamera(p))
            continue;
        // With another camera working this one is only passed over.
        if (usable)
            platform::reportVerbose("passed over: %s", diagnose(p).c_str());
        else
            platform::reportNotice(noticeFor(p), "%s", diagnose(p).c_str());
    }
}

}  // namespace

std::string formatCameraList(const std::vector<CameraProbe>& cameras) {
    // The route column appears when a camera is reached some way other than
    // the first backend's; with that way alone the lines keep their plain form.
    const platform::capture::CaptureBackend* first = platform::capture::captureBackends()[0];
    bool routes = false;
    for (const CameraProbe& p : cameras)
        for (const platform::capture::CameraRoute& r : p.routes)
            routes = routes || (r.backend != first && *r.backend->label);
    std::vector<std::string> nodes, names, ways;
    size_t nodeWidth = 0, nameWidth = 0, wayWidth = 0;
    for (const CameraProbe& p : cameras) {
        nodes.push_back(p.testCard()     ? "test card"
                        : p.node.empty() ? platform::quoteForReport(p.key())
                                         : platform::quoteForReport(p.node));
        names.push_back("\"" + platform::quoteForReport(p.name) + "\"");
        std::string way;
        for (const platform::capture::CameraRoute& r : p.routes)
            if (*r.backend->label)
                way += (way.empty() ? "" : ", ") + std::string(r.backend->label);
        ways.push_back(way);
        nodeWidth = std::max(nodeWidth, nodes.back().size());
        nameWidth = std::max(nameWidth, names.back().size());
        wayWidth = std::max(wayWidth, ways.back().size());
    }
    std::string out;
    for (size_t i = 0; i < cameras.size(); ++i) {
        const CameraProbe& p = cameras[i];
        out += nodes[i] + std::string(nodeWidth - nodes[i].size() + 2, ' ');
        out += names[i] + std::string(nameWidth - names[i].size() + 2, ' ');
        if (routes)
            out += ways[i] + std::string(wayWidth - ways[i].size() + 2, ' ');
        if (p.routes.size() > 1 && p.state != CameraState::Available) {
            // Its first way refuses us, but another shares the camera.
            out += std::string("available through ") + p.routes[1].backend->label + " (" +
                   p.routes[0].backend->label + ": " + describeState(p) + ")\n";
            continue;
        }
        out += describeState(p);
        const std::string remedy = remedyFor(p);
        if (!remedy.empty())
            out += " \u2014 " + remedy;
        out += '\n';
    }
    return out;
}

namespace {

// Says once why the camera portal gave no cameras; false when it gave them
// (or was not asked).
bool reportPortalTrouble(const platform::capture::CameraList& list, bool sandboxed) {
    if (!list.portalFailed)
        return false;
    platform::reportNotice(list.portalOutcome == platform::capture::PortalOutcome::Refused
                               ? platform::Notice::PortalRefused
                               : platform::Notice::PortalUnreachable,
                           "%s",
                           portalAdvice(list.portalOutcome, list.portalFailure, sandboxed).c_str());
    return true;
}

// The settings dialog for the camera the bar window will show, before that
// window: what OK leaves is stored, and the bar window's grabber applies it
// when it opens the camera. OK on another camera (the dialog's chooser)
// makes that one glyphcam's: remembered for later starts, and the one the
// bar window shows now; *choice then offers it alone. The dialog applies
// what is stored before it shows: the grabber does not apply it at its start
// as well.
void showCameraSettings(platform::capture::CameraChoice* choice,
                        const std::vector<CameraProbe>& cameras) {
    ofVideoGrabber grabber;
    grabber.setCameraChoice(*choice);
    grabber.setUseTexture(false);
    grabber.setLoadSettingsAtStart(false);
    grabber.initGrabber(320, 240);  // a picture the dialog can show at a useful size
    const std::string before = grabber.deviceName;
    grabber.videoSettings();
    if (grabber.deviceName == before)
        return;
    // A store that cannot be written says so itself; the camera is shown anyway.
    rememberCamera(grabber.deviceName);
    const auto lookup = platform::capture::findCamera(cameras, grabber.deviceName);
    if (lookup.found) {
        choice->awaited.clear();
        choice->only = true;
        choice->key = cameras[lookup.index].key();
    }
}

}  // namespace

std::string captureRoute(const char* value) {
    if (!value || !*value)
        return "";
    const std::string route = value;
    if (route == "v4l2" || route == "pipewire")
        return route;
    platform::report(
        "GLYPHCAM_CAPTURE=\"%s\" is not a capture route (v4l2 or pipewire); cameras are "
        "reached every way",
        platform::quoteForReport(route).c_str());
    return "";
}

bool portalAsked(const char* value) {
    if (!value || !*value || std::string(value) == "0")
        return false;
    if (std::string(value) == "1")
        return true;
    platform::report(
        "GLYPHCAM_PORTAL=\"%s\" is neither 1 (cameras through the desktop portal) nor 0; "
        "the portal is used only in a sandbox",
        platform::quoteForReport(value).c_str());
    return false;
}

int glyphcamMain(int argc, char** argv) {
    ofSetAppName("glyphcam");
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const CommandLine cl =
        parseCommandLine(args, getenv("GLYPHCAM_CAMERA"), getenv("GLYPHCAM_TESTCARD"));
    switch (cl.action) {
        case CommandLine::Action::Help:
            fputs(helpText().c_str(), stdout);
            return cl.exitStatus();
        case CommandLine::Action::Version:
            fputs(versionText().c_str(), stdout);
            return cl.exitStatus();
        case CommandLine::Action::UsageError:
            platform::report("%s", cl.error.c_str());
            return cl.exitStatus();
        case CommandLine::Action::ListCameras:
        case CommandLine::Action::Run:
            break;
    }
    // Started from a desktop menu or action, the lines that ask the user to
    // act reach nobody on standard error: they are shown by the desktop too.
    platform::enableDesktopNotices({"glyphcam", kDesktopId, kDesktopId});
    platform::capture::CameraChoice choice;
    choice.testCard = cl.testCard;
    // GLYPHCAM_CAPTURE=v4l2 or pipewire reaches cameras one way only; a
    // sandbox (Flatpak) reaches them only through PipeWire, and that through
    // the camera portal, which GLYPHCAM_PORTAL=1 takes outside one too.
    choice.route = captureRoute(getenv("GLYPHCAM_CAPTURE"));
    choice.sandboxed = access("/.flatpak-info", F_OK) == 0;
    choice.portal = portalAsked(getenv("GLYPHCAM_PORTAL")) || choice.sandboxed;
    // A refusal met later (PipeWire restarted, the permission taken back)
    // is told in the same words as one met now.
    choice.portalRefused =
        portalAdvice(platform::capture::PortalOutcome::Refused, "", choice.sandboxed);
    // A node asked for by its path is looked at even if no folder lists it.
    if (cl.camera.find('/') != std::string::npos)
        choice.askedNode = cl.camera;
    const platform::capture::CameraList list = platform::capture::listCameras(choice);
    const std::vector<CameraProbe>& cameras = list.cameras;
    const bool portalSaid = reportPortalTrouble(list, choice.sandboxed);
    if (cl.action == CommandLine::Action::ListCameras) {
        listCameras(cameras, portalSaid);
        return cl.exitStatus();
    }

    const CameraProbe* chosen = nullptr;
    std::string missing, rememberedGone;
    if (!cl.camera.empty()) {
        size_t index = 0;
        switch (lookUpAsked(cl, cameras, &index, &missing)) {
            case Asked::Refused:
                return kExitUsage;
            case Asked::Awaited:
                // Nothing is offered until it comes; then it alone.
                choice.awaited = cl.camera;
                break;
            case Asked::Found:
                chosen = &cameras[index];
                // Only that one is offered (the test card's node is empty).
                choice.only = true;
                choice.key = chosen->key();
                platform::reportVerbose("camera asked for: %s", diagnose(*chosen).c_str());
                break;
        }
    } else if (const std::string remembered = rememberedCamera(); !remembered.empty()) {
        // The camera made glyphcam's own in the settings, as if named, as
        // long as it is there; else glyphcam chooses as with no choice.
        const auto lookup = platform::capture::findCamera(cameras, remembered);
        if (lookup.found && isCamera(cameras[lookup.index])) {
            chosen = &cameras[lookup.index];
            choice.only = true;
            choice.key = chosen->key();
            platform::reportVerbose("camera remembered: %s", diagnose(*chosen).c_str());
        } else {
            rememberedGone = remembered;
            missing = lookup.found ? describeState(cameras[lookup.index]) : lookup.error;
        }
    }
    if (!displayUsable())
        return kExitNoWindow;
    if (!rememberedGone.empty())
        platform::report(
            "camera \"%s\" (remembered from the settings) not found: %s \u2014 showing the "
            "first camera that works; plug it in and start glyphcam again to see it",
            platform::quoteForReport(rememberedGone).c_str(), missing.c_str());
    if (!choice.awaited.empty())
        platform::reportNotice(
            platform::Notice::CameraNotFound,
            "camera \"%s\"%s not found: %s \u2014 waiting for it to be connected; "
            "glyphcam --list-cameras shows the cameras and their names",
            platform::quoteForReport(cl.camera).c_str(),
            cl.cameraFromEnvironment ? " (from GLYPHCAM_CAMERA)" : "", missing.c_str());
    else
        reportCameraTrouble(cameras, chosen, portalSaid);
    if (cl.settings)
        showCameraSettings(&choice, cameras);

    giveNextWindowIdentity("glyphcam", "Glyphcam");
    ofSetupOpenGL(853, 640, 0);
    settleWindowIdentity();
    testApp* app = new testApp();
    app->camera.setCameraChoice(choice);
    ofRunApp(app);
    return kExitSuccess;
}

}  // namespace glyphcam
