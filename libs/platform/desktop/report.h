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
    void keep(const std::string& line) { lines_.push_back(line); }

  private:
    HeldReports* outer_;
    bool holding_ = true;
    std::vector<std::string> lines_;
};

// Text from outside, made safe to quote inside a report: control bytes and
// backslashes as C escapes (\n, \x1b), at most `limit` bytes of the input,
// with "..." when cut. Cuts never split a UTF-8 sequence.
std::string quoteForReport(const std::string& text, size_t limit = 80);

// Where a test collects the lines instead (platform/seams.h), without "\n".
using ReportSink = void (*)(const std::string& line);

}  // namespace platform
