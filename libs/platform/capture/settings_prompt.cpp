/*
 * Runs a question-and-answer loop over a source's controls: it prints a numbered list, reads one
 * command, checks it, sends it straight to the source, then reads the controls back and prints
 * them again. The loop works on plain streams, and TerminalView ties it to standard input and
 * output. Numbers the user types index the snapshot last printed, so snapshot and list must be
 * replaced together.
 */
#include "platform/capture/settings_prompt.h"

#include <unistd.h>

#include <iostream>
#include <sstream>
#include <string>

#include "platform/capture/sequence_grabber.h"
#include "platform/capture/settings_view.h"
#include "platform/desktop/report.h"

namespace platform::capture {
namespace {

// A control's name or a menu's label is the driver's or the node's text:
// quoted as every outside text is, so that no escape sequence in it reaches
// the terminal (setting the clipboard, moving the cursor over the prompt).
std::string shown(const std::string& text) {
    return quoteForReport(text);
}

void list(const std::vector<ControlInfo>& controls, std::ostream& out) {
    out << "Camera settings:\n";
    for (size_t i = 0; i < controls.size(); ++i) {
        const ControlInfo& c = controls[i];
        out << "  " << i + 1 << "  " << shown(c.name) << " = " << c.value;
        if (c.type == kControlButton) {
            out << "  [" << i + 1 << " 0 presses it]";
        } else if (c.type == kControlBoolean) {
        } else if (!c.menu.empty()) {
            out << "  [";
            for (size_t m = 0; m < c.menu.size(); ++m)
                out << (m ? ", " : "") << c.menu[m].first << " " << shown(c.menu[m].second);
            out << "]";
        } else {
            out << "  [" << c.minimum << ".." << c.maximum << " step " << c.step << "]";
        }
        if (c.inactive)
            out << "  (set by another control)";
        out << "\n";
    }
    out << "Enter \"N value\" to change one, \"d N\" for its default, \"q\" when done.\n";
}

// The value is compared as a long, before the caller narrows it to 32 bits, so typing 4294967297
// is turned down instead of wrapping round to 1.
bool validValue(const ControlInfo& c, long v) {
    if (v < c.minimum || v > c.maximum)
        return false;
    // A menu may have gaps: with entries 0, 1 and 3, the value 2 is within the range and still
    // refused.
    if (!c.menu.empty()) {
        for (const auto& m : c.menu)
            if (m.first == v)
                return true;
        return false;
    }
    // Steps count from the minimum, not from zero: with minimum 1 and step 5, 6 passes and 10 does
    // not. Testing for a step of 1 or less first also keeps a step of 0 out of the division.
    return c.step <= 1 || (v - c.minimum) % c.step == 0;
}

// Leaves `cameras` unused and `chosen` empty, so this view always ends on the source it was given.
class TerminalView : public SettingsView {
  public:
    OSErr run(Source& source) override { return runSettingsPrompt(source, std::cin, std::cout); }
};

// Without a terminal there is no one to ask.
std::unique_ptr<SettingsView> openTerminalView() {
    if (!isatty(STDIN_FILENO))
        return nullptr;
    return std::make_unique<TerminalView>();
}

}  // namespace

const SettingsViewKind kTerminalSettingsView = {"terminal", openTerminalView, nullptr};

OSErr runSettingsPrompt(Source& source, std::istream& in, std::ostream& out) {
    const std::vector<ControlInfo> before = source.controls();
    if (before.empty()) {
        out << "This camera has no settings to change.\n";
        return noErr;
    }
    std::vector<ControlInfo> now = before;
    const std::string note = source.settingsNote();
    if (!note.empty())
        out << note << "\n";
    list(now, out);
    // A camera that answers a set later (a PipeWire node) may refuse it
    // after the list showed it: said before the next line is taken up.
    std::vector<Refusal> refused;
    const auto sayRefused = [&] {
        if (source.takeRefusals(&refused))
            for (const Refusal& r : refused)
                out << "The camera refused " << shown(r.name) << " = " << r.value << ".\n";
    };
    std::string line;
    while (true) {
        out << "> " << std::flush;
        // A last line without a newline still counts as read; the end of input then shows on the
        // next turn.
        const bool more = static_cast<bool>(std::getline(in, line));
        // Answers can arrive while getline blocks, so they are collected after it, and before the
        // end-of-input test so that they are told on that path too.
        sayRefused();
        if (!more) {
            for (const ControlInfo& c : before)
                if (!c.inactive && !c.live && c.type != kControlButton)
                    source.setControl(c.id, c.value);
            out << "\nSettings left as they were.\n";
            return kDialogCancelErr;
        }
        std::istringstream words(line);
        std::string first;
        // A line of blanks yields no word and so ends the dialog like an empty one.
        if (!(words >> first) || first == "q")
            return noErr;

        long index = 0, value = 0;
        bool toDefault = false;
        if (first == "d") {
            toDefault = true;
            if (!(words >> index))
                index = 0;
        } else {
            std::istringstream n(first);
            // Index 0 marks a line that could not be parsed, since the list counts from 1.
            if (!(n >> index) || !(words >> value))
                index = 0;
        }
        std::string extra;
        // A leftover word spoils the whole command: "3 5 7" changes nothing.
        if (index < 1 || index > static_cast<long>(now.size()) || (words >> extra)) {
            out << "Type a control number from 1 to " << now.size()
                << " and a value, \"d N\", or \"q\".\n";
            continue;
        }
        // Refers into `now`, so it must not be used once `now` is assigned again below.
        const ControlInfo& c = now[index - 1];
        if (toDefault)
            value = c.defaultValue;
        if (!validValue(c, value)) {
            out << shown(c.name) << " takes values from " << c.minimum << " to " << c.maximum
                << (c.menu.empty() ? "" : " (see the list)") << ".\n";
            continue;
        }
        if (!source.setControl(c.id, static_cast<int32_t>(value))) {
            out << "The camera refused " << shown(c.name) << " = " << value << ".\n";
            continue;
        }
        now = source.controls();
        list(now, out);
    }
}

}  // namespace platform::capture
