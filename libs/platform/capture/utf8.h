#pragma once
// Text from drivers, made fit for names and settings keys.
#include <cstddef>
#include <string>

namespace platform::capture {

// The longest prefix of s of at most `max` bytes that does not end inside a
// UTF-8 sequence. With max >= s.size() it only drops a last sequence that is
// incomplete, as a driver's fixed-size field leaves one it cut short.
std::string utf8Prefix(const std::string& s, size_t max);

// A driver's fixed-size text field: up to its first NUL, without a cut-short
// last character and without trailing blanks.
std::string fieldText(const void* field, size_t size);

}  // namespace platform::capture
