#pragma once
// What may reach a terminal from the program's messages.
#include <glib.h>

#include <string>

namespace testsupport {

// Whether text can reach a terminal as it is: UTF-8 throughout, with no C0
// or C1 control (either can start an escape sequence) and no DEL.
inline bool terminalSafe(const std::string& text) {
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        return false;
    for (const char* p = text.data(); p < text.data() + text.size(); p = g_utf8_next_char(p)) {
        const gunichar c = g_utf8_get_char(p);
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f))
            return false;
    }
    return true;
}

// Text as a test failure shows it: escaped and short.
inline std::string shownInFailure(const std::string& text) {
    gchar* escaped = g_strescape(text.substr(0, 40).c_str(), nullptr);
    const std::string shown = escaped;
    g_free(escaped);
    return shown;
}

}  // namespace testsupport
