#include "platform/desktop/report.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/desktop/program_name.h"

namespace platform {

std::atomic<ReportSink> reportSink{nullptr};
std::atomic<int> reportVerboseOverride{-1};

namespace {

std::mutex gWriteMutex;  // keeps lines from two threads whole

void emit(const char* fmt, va_list ap) {
    char body[1024];
    vsnprintf(body, sizeof body, fmt, ap);
    // A message must stay one line whatever was formatted into it.
    for (char* p = body; *p; ++p)
        if (*p == '\n' || *p == '\r')
            *p = ' ';
    std::string line = std::string(programName()) + ": " + body;
    if (ReportSink sink = reportSink.load()) {
        sink(line);
        return;
    }
    line += '\n';
    std::lock_guard<std::mutex> lock(gWriteMutex);
    fflush(stderr);
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
}

}  // namespace

void report(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    emit(fmt, ap);
    va_end(ap);
}

bool reportVerboseEnabled() {
    int forced = reportVerboseOverride.load();
    if (forced >= 0)
        return forced != 0;
    const char* v = getenv("GLYPHCAM_VERBOSE");
    return v && *v && strcmp(v, "0") != 0;
}

void reportVerbose(const char* fmt, ...) {
    if (!reportVerboseEnabled())
        return;
    va_list ap;
    va_start(ap, fmt);
    emit(fmt, ap);
    va_end(ap);
}

namespace {

// Length of the well-formed UTF-8 sequence at text[i] (1 to 4), or 0 when
// the bytes there are not one: a stray continuation byte, an overlong form,
// a surrogate, a code point past U+10FFFF or a sequence cut short.
size_t utf8Sequence(const std::string& text, size_t i, uint32_t* codePoint) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
        *codePoint = c;
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        len = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4, cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + len > text.size())
        return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return 0;
    *codePoint = cp;
    return len;
}

void escapeByte(std::string* out, unsigned char c) {
    char esc[5];
    snprintf(esc, sizeof esc, "\\x%02x", c);
    *out += esc;
}

}  // namespace

std::string quoteForReport(const std::string& text, size_t limit) {
    size_t n = text.size() < limit ? text.size() : limit;
    // Back off to the start of a UTF-8 sequence so the cut never splits one.
    if (n < text.size())
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    std::string out;
    out.reserve(n + 8);
    for (size_t i = 0; i < n;) {
        uint32_t cp = 0;
        const size_t len = utf8Sequence(text, i, &cp);
        if (len == 0 || i + len > n) {
            // Not text: shown as bytes, never passed to the terminal raw.
            escapeByte(&out, static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        switch (cp) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                // C0 and C1 controls and DEL can start terminal sequences.
                if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
                    for (size_t k = 0; k < len; ++k)
                        escapeByte(&out, static_cast<unsigned char>(text[i + k]));
                } else {
                    out.append(text, i, len);
                }
        }
        i += len;
    }
    if (n < text.size())
        out += "...";
    return out;
}

}  // namespace platform
