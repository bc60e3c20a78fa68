#pragma once
// The names the camera component offers, in its order: what a sketch's
// device list would show with the seams the test has set and this choice.
#include <string>
#include <vector>

#include "platform/capture/sequence_grabber.h"

namespace testsupport {

inline std::vector<std::string> offeredCameras(const platform::capture::CameraChoice& choice = {}) {
    using namespace platform::capture;
    platform::OSErr err;
    SequenceGrabber* sg = openDefaultComponent(choice, &err);
    VideoChannel* ch = nullptr;
    sg->newVideoChannel(&ch);
    DeviceList list;
    sg->getChannelDeviceList(ch, &list);
    closeComponent(sg);
    std::vector<std::string> names;
    for (const auto& d : list) names.push_back(d.name);
    return names;
}

}  // namespace testsupport
