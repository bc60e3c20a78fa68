#include "platform/capture/utf8.h"

#include <cstring>
#include <map>
#include <set>

#include "platform/desktop/utf8.h"

namespace platform::capture {

std::string fieldText(const void* field, size_t size) {
    const char* text = static_cast<const char*>(field);
    std::string s = utf8::prefix(std::string(text, strnlen(text, size)), size);
    const size_t end = s.find_last_not_of(" \t");
    return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

std::vector<std::string> uniqueCameraNames(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    out.reserve(names.size());
    std::set<std::string> taken;
    std::map<std::string, int> nextNumber;  // by cut name: where to look for a free " #N"
    for (const std::string& name : names) {
        const std::string whole = utf8::prefix(name, kCameraNameBytes);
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
