#include "platform/capture/utf8.h"

#include <cstring>

#include "platform/desktop/utf8.h"

namespace platform::capture {

std::string fieldText(const void* field, size_t size) {
    const char* text = static_cast<const char*>(field);
    std::string s = utf8::prefix(std::string(text, strnlen(text, size)), size);
    const size_t end = s.find_last_not_of(" \t");
    return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

}  // namespace platform::capture
