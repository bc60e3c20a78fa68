#pragma once
// The program's own diagnostics.
//
// Every message the toolkit prints for the program's user (as opposed to the
// fixed messages it prints on standard output for the application) goes
// through report(): one line on standard error, the program's name
// (platform/desktop/program_name.h), ": " and the message, which should say what failed and what
// the user can do about it. Anything that came from outside (file contents, device names, errno
// text from a driver) is escaped so it can never break the line or reach the terminal as a control
// sequence. Safe to call from any thread.
#include <atomic>
#include <cstdarg>
#include <string>
#include <vector>

namespace platform {

// One line on standard error, printf-style, without the trailing newline.
void report(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// What a line asks the user to act on. A line reported with a cause is
// also handed to the notice sink once it is printed (a held line that is
// never printed is not), where a program may show it to a user who reads no
// standard error (desktop_notices.h).
enum class Notice : unsigned {
    None,
    NoCamera,           // none found; the program waits for one
    CameraNotFound,     // the camera named is not there; the program waits for it
    CameraDenied,       // no permission to open the camera
    CameraBusy,         // another program holds the camera
    PortalRefused,      // the desktop's camera portal refused access
    PortalUnreachable,  // the camera portal gave no answer, or is missing
};
void reportNotice(Notice notice, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Where lines reported with a cause go as well, with the whole line (the
// program's name first). Called on the thread that reported the line; it
// must not block. Null: nowhere.
using NoticeSink = void (*)(Notice notice, const std::string& line);
void setNoticeSink(NoticeSink sink);

// The same, but only when GLYPHCAM_VERBOSE is set to a value other than 0
// (capture details: format chosen, size, frame rate, reconnects).
void reportVerbose(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
bool reportVerboseEnabled();

// Lines reported on this thread from the making of a HeldReports until its
// end() are kept back, for an attempt whose failure means nothing if
// another way then works (a camera busy to us that a media server shares):
// print() prints them; when it is not called they are printed only in
// verbose mode. Holds on one thread end in the reverse order they began.
class HeldReports {
  public:
    HeldReports();
    ~HeldReports();
    HeldReports(const HeldReports&) = delete;
    HeldReports& operator=(const HeldReports&) = delete;
    void end();
    void print();
    void keep(const std::string& line, Notice notice = Notice::None) {
        lines_.push_back({line, notice});
    }

  private:
    struct Line {
        std::string text;
        Notice notice;
    };
    HeldReports* outer_;
    bool holding_ = true;
    std::vector<Line> lines_;
};

// Text from outside, made safe to quote inside a report: control bytes and
// backslashes as C escapes (\n, \x1b), at most `limit` bytes of the input,
// with "..." when cut. Cuts never split a UTF-8 sequence.
std::string quoteForReport(const std::string& text, size_t limit = 80);

// Where a test collects the lines instead (platform/seams.h), without "\n".
using ReportSink = void (*)(const std::string& line);

}  // namespace platform
