#include "remembered_camera.h"

#include "platform/preferences/preferences.h"

namespace glyphcam {

const char* const kRememberedCameraKey = "camera";

std::string rememberedCamera() {
    const auto value = platform::prefs::copyAppValue(kRememberedCameraKey);
    if (!value)
        return "";
    return std::string(value->begin(), value->end());
}

bool rememberCamera(const std::string& name) {
    platform::prefs::setAppValue(kRememberedCameraKey,
                                 platform::prefs::Bytes(name.begin(), name.end()));
    return platform::prefs::appSynchronize() == platform::noErr;
}

}  // namespace glyphcam
