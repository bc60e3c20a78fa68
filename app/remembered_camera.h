#pragma once
// The camera the user made glyphcam's own, kept in the program's
// preferences under a key of its own (beside, never inside, each camera's
// stored settings), and taken at every start for which neither --camera nor
// GLYPHCAM_CAMERA names one.
#include <string>

namespace glyphcam {

// The key in the preferences: the camera's name as --list-cameras prints it.
extern const char* const kRememberedCameraKey;

// The camera remembered; empty when none is (or the store cannot be read).
std::string rememberedCamera();

// Makes `name` the camera remembered (the settings dialog's OK on it) and
// writes the preferences out; false when they could not be written.
bool rememberCamera(const std::string& name);

}  // namespace glyphcam
