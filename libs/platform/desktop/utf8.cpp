#include "platform/desktop/utf8.h"

#include <glib.h>

namespace platform::utf8 {

size_t charAt(const std::string& text, size_t at, uint32_t* codePoint, bool* cutShort) {
    if (cutShort)
        *cutShort = false;
    const char* p = text.data() + at;
    // GLib takes a NUL for the end of the text; here it is one more byte.
    if (*p == '\0') {
        *codePoint = 0;
        return 1;
    }
    const gunichar c = g_utf8_get_char_validated(p, static_cast<gssize>(text.size() - at));
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
        if (cutShort)
            *cutShort = c == static_cast<gunichar>(-2);
        return 0;
    }
    *codePoint = c;
    return static_cast<size_t>(g_utf8_next_char(p) - p);
}

size_t sequenceStart(const std::string& text, size_t at) {
    if (at >= text.size())
        return at;
    // The last byte up to and including text[at] that does not continue a
    // sequence.
    const char* start = g_utf8_find_prev_char(text.data(), text.data() + at + 1);
    return start ? static_cast<size_t>(start - text.data()) : 0;
}

std::string prefix(const std::string& text, size_t max) {
    std::string out = text.substr(0, max);
    if (out.empty())
        return out;
    // Only the last sequence can be cut short.
    const size_t last = sequenceStart(out, out.size() - 1);
    uint32_t codePoint = 0;
    bool cutShort = false;
    if (charAt(out, last, &codePoint, &cutShort) == 0 && cutShort)
        out.resize(last);
    return out;
}

}  // namespace platform::utf8
