#include "platform/capture/backend.h"

namespace platform::capture {

namespace {
CameraChoice gChoice;  // what the program asked for; every camera, no test card, until it asks
}  // namespace

void setCameraChoice(const CameraChoice& choice) {
    gChoice = choice;
}

CameraChoice cameraChoice() {
    return gChoice;
}

const std::vector<const CaptureBackend*>& captureBackends() {
    static const std::vector<const CaptureBackend*> table = {&kV4l2Backend, &kPipewireBackend,
                                                             &kTestCardBackend};
    return table;
}

const CaptureBackend* findCaptureBackend(const std::string& name) {
    for (const CaptureBackend* b : captureBackends())
        if (name == b->name)
            return b;
    return nullptr;
}

}  // namespace platform::capture
