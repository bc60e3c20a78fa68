#pragma once
// How the preferences file keeps its values: one group, one key per value,
// keys percent-encoded (every byte outside A-Z a-z 0-9 - _ . as %XX) so that
// any key round-trips and none can break the file, values in base64.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

typedef struct _GKeyFile GKeyFile;

namespace platform::prefs {

using Bytes = std::vector<uint8_t>;

// Every value of a preferences file's contents, keys decoded; false when the
// contents are not a key file (what the store sets aside), and then, when
// `why` is given, the reason as one line that is safe to print. Keys that are
// not in our encoding are skipped. Exposed for fuzzing.
bool parsePreferences(const char* data, size_t size, std::map<std::string, Bytes>* values,
                      std::string* why = nullptr);

// Key encoding, exposed for tests and fuzzing.
std::string encodeKey(const std::string& key);
std::optional<std::string> decodeKey(const std::string& encoded);

// For the store: the group every value is in; the bytes stored under an
// already encoded key, or nothing; GLib's parse error as one line safe to
// print (the file content it quotes cut at 80 bytes and escaped).
extern const char* const kGroup;
std::optional<Bytes> storedValue(GKeyFile* kf, const char* encodedKey);
std::string describeParseError(const std::string& message);

}  // namespace platform::prefs
