#pragma once
// Text from drivers, made fit for names and settings keys.
#include <cstddef>
#include <string>
#include <vector>

namespace platform::capture {

// Text a device or a PipeWire node gives (a camera's, a control's or a menu
// entry's name), made fit for any widget, accessible name, settings key or
// line: at most maxBytes, cut between characters, with every byte that is
// not part of a well-formed UTF-8 character and every control character
// (C0, DEL, C1) replaced by U+FFFD. Well-formed text without controls comes
// back as utf8::prefix(text, maxBytes) gives it, so that names kept as
// settings keys by earlier versions stay the same.
std::string deviceText(const std::string& text, size_t maxBytes);

// A driver's fixed-size text field: up to its first NUL, without a cut-short
// last character and without trailing blanks, as deviceText() makes it.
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
