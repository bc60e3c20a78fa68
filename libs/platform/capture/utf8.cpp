#include "platform/capture/utf8.h"

#include <cstdint>
#include <cstring>

#include "platform/utf8.h"

namespace platform::capture {

std::string utf8Prefix(const std::string& s, size_t max) {
    std::string prefix = s.substr(0, max);
    if (prefix.empty())
        return prefix;
    // Only the last sequence can be cut short.
    const size_t last = platform::utf8::sequenceStart(prefix, prefix.size() - 1);
    uint32_t codePoint = 0;
    bool cutShort = false;
    if (platform::utf8::charAt(prefix, last, &codePoint, &cutShort) == 0 && cutShort)
        prefix.resize(last);
    return prefix;
}

std::string fieldText(const void* field, size_t size) {
    const char* text = static_cast<const char*>(field);
    std::string s = utf8Prefix(std::string(text, strnlen(text, size)), size);
    const size_t end = s.find_last_not_of(" \t");
    return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

}  // namespace platform::capture
