#include "platform/capture/utf8.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "platform/desktop/utf8.h"

namespace platform::capture {

std::string deviceText(const std::string& text, size_t maxBytes) {
    static const char kReplacement[] = "\xef\xbf\xbd";  // U+FFFD
    std::string out;
    out.reserve(std::min(text.size(), maxBytes));
    for (size_t at = 0; at < text.size();) {
        uint32_t codePoint = 0;
        size_t len = utf8::charAt(text, at, &codePoint);
        const bool control = codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F);
        const char* piece = text.data() + at;
        size_t pieceBytes = len;
        if (len == 0 || control) {
            // A byte that is no character, or a whole control character.
            piece = kReplacement, pieceBytes = sizeof kReplacement - 1;
            len = std::max<size_t>(len, 1);
        }
        if (out.size() + pieceBytes > maxBytes)
            break;
        out.append(piece, pieceBytes);
        at += len;
    }
    return out;
}

std::string fieldText(const void* field, size_t size) {
    const char* text = static_cast<const char*>(field);
    // A last character the field cut short is dropped, not replaced.
    std::string s = deviceText(utf8::prefix(std::string(text, strnlen(text, size)), size), size);
    const size_t end = s.find_last_not_of(" \t");
    return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

std::vector<std::string> uniqueCameraNames(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    out.reserve(names.size());
    std::set<std::string> taken;
    std::map<std::string, int> nextNumber;  // by cut name: where to look for a free " #N"
    for (const std::string& name : names) {
        const std::string whole = deviceText(name, kCameraNameBytes);
        std::string given = whole;
        if (taken.count(given)) {
            int& n = nextNumber.emplace(whole, 2).first->second;
            // A name that is itself "X #2" may hold the number already.
            do {
                const std::string suffix = " #" + std::to_string(n++);
                given = utf8::prefix(whole, kCameraNameBytes - suffix.size()) + suffix;
            } while (taken.count(given));
        }
        taken.insert(given);
        out.push_back(std::move(given));
    }
    return out;
}

}  // namespace platform::capture
