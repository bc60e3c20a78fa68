#pragma once
// Text from drivers, made fit for names and settings keys.
#include <cstddef>
#include <string>
#include <vector>

namespace platform::capture {

// A driver's fixed-size text field: up to its first NUL, without a cut-short
// last character and without trailing blanks.
std::string fieldText(const void* field, size_t size);

// The longest camera name the grabber takes, in bytes (its field holds a NUL
// after it).
constexpr size_t kCameraNameBytes = 63;

// The names a list of cameras is shown and kept under, in list order, for
// every route alike: each cut to kCameraNameBytes between characters; a name
// an earlier camera already has gets the first free " #2", " #3" ... (cut
// shorter to make room for it), so that choosing by name finds one camera.
std::vector<std::string> uniqueCameraNames(const std::vector<std::string>& names);

}  // namespace platform::capture
