#pragma once
// Application preferences on a GLib key file.
//
// The store is $XDG_CONFIG_HOME/glyphcam/preferences.ini (~/.config/... when
// the variable is unset), one group [settings], one key per stored value.
// Values are byte blobs, written in base64. Keys may hold any byte; they are
// written percent-encoded (every byte outside A-Z a-z 0-9 - _ . as %XX), so
// every key round-trips and none can break the file.
//
// Unlike the desktop service it replaces, nothing is cached between calls:
// reading goes to the file, setting only records the change, and synchronise
// merges the recorded changes into what is on disk at that moment and writes
// the result atomically (temporary file, flushed, renamed over the old one)
// under an advisory lock. Two programs storing different keys therefore never
// drop each other's values. A file that cannot be parsed is renamed aside,
// kept byte for byte, with one line on standard error; the store then starts
// empty.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors.h"

namespace platform::prefs {

using Bytes = std::vector<uint8_t>;

// The value stored under key, or nothing.
std::optional<Bytes> copyAppValue(const std::string& key);
// Records key = value for the next synchronise.
void setAppValue(const std::string& key, const Bytes& value);
// Writes the recorded changes to disk. noErr, or ioErr when the directory or
// file cannot be written; either way nothing stays recorded.
OSErr appSynchronize();

// The file in use, from the environment at this moment.
std::string path();

// Every value of a preferences file's contents, keys decoded; false when the
// contents are not a key file (what the store sets aside). Keys that are not
// in our encoding are skipped. Exposed for fuzzing.
bool parsePreferences(const char* data, size_t size, std::map<std::string, Bytes>* values);

// Key encoding, exposed for tests and fuzzing.
std::string encodeKey(const std::string& key);
std::optional<std::string> decodeKey(const std::string& encoded);

}  // namespace platform::prefs
