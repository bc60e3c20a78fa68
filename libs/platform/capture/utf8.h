#pragma once
// Text from drivers, made fit for names and settings keys.
#include <cstddef>
#include <string>

namespace platform::capture {

// A driver's fixed-size text field: up to its first NUL, without a cut-short
// last character and without trailing blanks.
std::string fieldText(const void* field, size_t size);

}  // namespace platform::capture
