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

}  // namespace glyphcam
