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
            if (p.inGroupNotSession)
                return "your user is in the group " + p.group +
                       " but this session began before that: log out and in again";
            return "add your user to the group " + p.group + " (sudo usermod -aG " + p.group +
                   " $USER) and log in again";
        case CameraState::Busy:
            if (p.holders.empty())
                return "close the program using it (sudo fuser -v " + p.node +
                       " shows which), or choose another camera with --camera";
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
    return "";
}

std::string diagnose(const CameraProbe& p) {
    std::string line = "camera \"" + platform::quoteForReport(p.name) + "\"";
    if (!p.node.empty())
        line += " (" + platform::quoteForReport(p.node) + ")";
    else if (!p.pipewireNode.empty())
        line += " (PipeWire node " + platform::quoteForReport(p.pipewireNode) + ")";
    line += ": " + describeState(p);
    const std::string remedy = remedyFor(p);
    if (!remedy.empty())
        line += " \u2014 " + remedy;
    return line;
}

}  // namespace glyphcam
