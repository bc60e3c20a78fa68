#pragma once
// Lines that ask the user to act, shown where a desktop user looks.
//
// A program started from a desktop menu, a desktop action or a file manager
// writes its standard error where nobody reads it. Once the program turns
// this on, each line reported with a cause (report.h's Notice) is also shown
// as a desktop notification, in the line's own words, as long as standard
// error is no terminal: through org.freedesktop.Notifications on the session
// bus, or, inside a Flatpak sandbox, through the notification portal. One
// notification per cause for the life of the process, however often the
// line comes back (a camera unplugged and replugged again and again).
//
// The notifications are sent by a thread of their own, made at the first
// one: the thread that reports never waits on the bus. Every step on the bus
// is bounded (kNoticeTimeoutMs, as long as GLib's own default for a call:
// the bound only frees the sending thread from a bus that never answers,
// and a shorter one loses notifications on a slow, busy machine); with no
// session bus, or no notification service on it, the lines are all there is.
#include <string>

namespace platform {

constexpr int kNoticeTimeoutMs = 25000;

struct NoticeIdentity {
    std::string name;       // the program's name, as its desktop file gives it
    std::string icon;       // its icon's name in the desktop's icon theme
    std::string desktopId;  // its desktop file's id, without ".desktop"
};

// Turns the notifications on for the rest of the process; nothing when
// standard error is a terminal or there is no session bus to reach. Call it
// once, before the lines it should carry are reported.
void enableDesktopNotices(const NoticeIdentity& identity);

}  // namespace platform
