#include "platform/capture/utf8.h"

#include <cstring>

namespace platform::capture {

std::string utf8Prefix(const std::string& s, size_t max) {
    size_t n = std::min(max, s.size());
    // The last sequence that starts before n: its lead byte and its length.
    size_t lead = n;
    while (lead > 0 && (static_cast<unsigned char>(s[lead - 1]) & 0xC0) == 0x80) --lead;
    if (lead > 0) {
        const unsigned char b = static_cast<unsigned char>(s[lead - 1]);
        const size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        if (n - (lead - 1) < need)
            n = lead - 1;
    }
    return s.substr(0, n);
}

std::string fieldText(const void* field, size_t size) {
    const char* text = static_cast<const char*>(field);
    std::string s = utf8Prefix(std::string(text, strnlen(text, size)), size);
    const size_t end = s.find_last_not_of(" \t");
    return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

}  // namespace platform::capture
