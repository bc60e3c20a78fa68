/*
 * Turns a camera's probed state, or the outcome of asking the portal, into text for the user.
 * diagnose joins name, place and state, and takes its ending from remedyFor; noticeFor sorts the
 * same state into a kind of desktop notice. portalAdvice stands apart, for when no probe explains
 * the trouble. They only return values and keep no state, so reporting is left to the caller.
 */
#include "camera_advice.h"

#include "platform/desktop/report.h"

namespace glyphcam {

using platform::capture::CameraProbe;
using platform::capture::CameraState;

std::string remedyFor(const CameraProbe& p) {
    switch (p.state) {
        case CameraState::Available:
            return "";
        case CameraState::NoPermission:
            // Group membership is read at login, so a user already added needs a new session, not
            // another usermod.
            if (p.inGroupNotSession)
                return "your user is in the group " + p.group +
                       " but this session began before that: log out and in again";
            return "add your user to the group " + p.group + " (sudo usermod -aG " + p.group +
                   " $USER) and log in again";
        case CameraState::Busy:
            // Must come before the front() below, which needs at least one holder. Without one,
            // the user gets a command that finds it.
            if (p.holders.empty())
                return "close the program using it (sudo fuser -v " + p.node +
                       " shows which), or choose another camera with --camera";
            // Three holders led by ffmpeg give "close ffmpeg and the others, or choose another
            // camera with --camera".
            return "close " + platform::quoteForReport(p.holders.front().command, 32) +
                   (p.holders.size() > 1 ? " and the others" : "") +
                   ", or choose another camera with --camera";
        case CameraState::NotCapture:
            if (p.metadata)
                return "this is a camera's metadata node; choose its picture node (glyphcam "
                       "--list-cameras shows them)";
            return "choose a camera (glyphcam --list-cameras shows them)";
        case CameraState::NotVideo:
            return "choose a camera (glyphcam --list-cameras shows them)";
        case CameraState::Vanished:
            return "plug the camera in again, then check with glyphcam --list-cameras";
        case CameraState::Failed:
            return "unplug the camera and plug it in again";
    }
    // Reached only by a state without a case above; the empty text makes diagnose leave out the
    // dash.
    return "";
}

std::string diagnose(const CameraProbe& p) {
    std::string line = "camera \"" + platform::quoteForReport(p.name) + "\"";
    // The node comes first; without one, the first route's label and the key stand in. The
    // emptiness test guards routes[0], and with an empty label the name stands alone.
    if (!p.node.empty())
        line += " (" + platform::quoteForReport(p.node) + ")";
    else if (!p.routes.empty() && *p.routes[0].backend->label)
        line += std::string(" (") + p.routes[0].backend->label + " node " +
                platform::quoteForReport(p.key()) + ")";
    line += ": " + describeState(p);
    const std::string remedy = remedyFor(p);
    if (!remedy.empty())
        line += " \u2014 " + remedy;
    return line;
}

platform::Notice noticeFor(const CameraProbe& p) {
    switch (p.state) {
        case CameraState::NoPermission:
            return platform::Notice::CameraDenied;
        case CameraState::Busy:
            return platform::Notice::CameraBusy;
        // States such as Vanished and Failed end here although remedyFor has advice for them; a
        // new state does too until it gets a case.
        default:
            return platform::Notice::None;
    }
}

std::string portalAdvice(platform::capture::PortalOutcome outcome, const std::string& why,
                         bool sandboxed) {
    using platform::capture::PortalOutcome;
    // The portal keeps the answer under the Flatpak application's id; a
    // program outside a sandbox needs no portal at all.
    const char* const testCard = "or run glyphcam --test-card to see the picture without a camera";
    const std::string reason = platform::quoteForReport(why, 160);
    switch (outcome) {
        case PortalOutcome::Refused:
            if (sandboxed)
                return "camera access was refused \u2014 allow glyphcam to use the camera in the "
                       "desktop's privacy settings, or run: flatpak permission-set devices "
                       "camera io.github.glyphcam.Glyphcam yes";
            // Outside a sandbox only GLYPHCAM_PORTAL turns the portal on, so unsetting it is a way
            // out here.
            return "camera access through the desktop portal was refused \u2014 allow it in the "
                   "desktop's privacy settings, or unset GLYPHCAM_PORTAL to reach cameras "
                   "directly";
        case PortalOutcome::Absent:
            // Both alternatives end in a comma and a space because testCard follows as the last
            // choice, starting with "or".
            return "cameras cannot be reached: " + reason + " \u2014 " +
                   (sandboxed ? "install xdg-desktop-portal and your desktop's portal backend "
                                "(xdg-desktop-portal-gnome, -kde or -gtk), "
                              : "start xdg-desktop-portal, unset GLYPHCAM_PORTAL, ") +
                   testCard;
        case PortalOutcome::NoAnswer:
            return "cameras cannot be reached: " + reason +
                   " \u2014 answer the desktop's question about the camera (or check that "
                   "xdg-desktop-portal is running), then start glyphcam again";
        // These share the general line below, which carries the reason.
        case PortalOutcome::NotAsked:
        case PortalOutcome::Granted:
        case PortalOutcome::Failed:
            break;
    }
    return "cameras cannot be reached through the desktop portal: " + reason +
           " \u2014 start glyphcam again, " + testCard;
}

}  // namespace glyphcam
