#include "platform/desktop/report.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/desktop/program_name.h"
#include "platform/desktop/utf8.h"
#include "platform/seams.h"

namespace platform {

namespace {

std::mutex gWriteMutex;  // keeps lines from two threads whole
thread_local HeldReports* tHeld = nullptr;
std::atomic<NoticeSink> gNoticeSink{nullptr};

void writeLine(const std::string& line) {
    if (ReportSink sink = seams.reportSink.load()) {
        sink(line);
        return;
    }
    const std::string whole = line + '\n';
    std::lock_guard<std::mutex> lock(gWriteMutex);
    fflush(stderr);
    size_t done = 0;
    while (done < whole.size()) {
        ssize_t n = write(STDERR_FILENO, whole.data() + done, whole.size() - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
}

void print(const std::string& line, Notice notice) {
    writeLine(line);
    if (notice != Notice::None)
        if (NoticeSink sink = gNoticeSink.load())
            sink(notice, line);
}

void holdOrPrint(const std::string& line, Notice notice) {
    if (tHeld)
        tHeld->keep(line, notice);
    else
        print(line, notice);
}

void emit(Notice notice, const char* fmt, va_list ap) {
    char body[1024];
    const int n = vsnprintf(body, sizeof body, fmt, ap);
    // A message must stay one line whatever was formatted into it.
    for (char* p = body; *p; ++p)
        if (*p == '\n' || *p == '\r')
            *p = ' ';
    // One too long for the buffer is cut between characters, never inside one.
    std::string line =
        std::string(programName()) + ": " +
        (n >= static_cast<int>(sizeof body) ? utf8::prefix(body, sizeof body) : std::string(body));
    holdOrPrint(line, notice);
}

}  // namespace

HeldReports::HeldReports() : outer_(tHeld) {
    tHeld = this;
}

HeldReports::~HeldReports() {
    end();
    // Shown for the curious only: another way worked, so they ask nothing
    // of the user.
    if (reportVerboseEnabled()) {
        for (Line& line : lines_) line.notice = Notice::None;
        print();
    }
}

void HeldReports::end() {
    if (holding_ && tHeld == this)
        tHeld = outer_;
    holding_ = false;
}

void HeldReports::print() {
    end();
    // Where they would have gone had nothing held them: to an outer hold, if any.
    for (const Line& line : lines_) holdOrPrint(line.text, line.notice);
    lines_.clear();
}

void report(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    emit(Notice::None, fmt, ap);
    va_end(ap);
}

void reportNotice(Notice notice, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    emit(notice, fmt, ap);
    va_end(ap);
}

void setNoticeSink(NoticeSink sink) {
    gNoticeSink.store(sink);
}

bool reportVerboseEnabled() {
    int forced = seams.reportVerbose.load();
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
    emit(Notice::None, fmt, ap);
    va_end(ap);
}

namespace {

void escapeByte(std::string* out, unsigned char c) {
    char esc[5];
    snprintf(esc, sizeof esc, "\\x%02x", c);
    *out += esc;
}

}  // namespace

std::string quoteForReport(const std::string& text, size_t limit) {
    // Back off to the start of a UTF-8 sequence so the cut never splits one.
    const size_t n = utf8::sequenceStart(text, text.size() < limit ? text.size() : limit);
    std::string out;
    out.reserve(n + 8);
    for (size_t i = 0; i < n;) {
        uint32_t cp = 0;
        const size_t len = utf8::charAt(text, i, &cp);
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
