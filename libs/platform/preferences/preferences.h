#pragma once
// Application preferences on a GLib key file.
//
// The store is $XDG_CONFIG_HOME/NAME/preferences.ini, NAME being the
// program's (platform/desktop/program_name.h), or ~/.config/NAME/preferences.ini
// when that variable is unset, where ~ is $HOME or, without it, the home
// that the password database gives the user. With no usable home at all the
// store neither reads nor writes and says so once. One group [settings], one
// key per stored value. Values are byte blobs, written in base64. Keys may
// hold any byte; they are written percent-encoded (every byte outside A-Z a-z
// 0-9 - _ . as %XX), so every key round-trips and none can break the file.
//
// Unlike the desktop service it replaces, nothing is cached between calls:
// reading goes to the file, setting only records the change, and synchronise
// merges the recorded changes into what is on disk at that moment and writes
// the result atomically (temporary file, flushed, renamed over the old one).
// Every read and every write holds an advisory lock on the folder of the
// file a save replaces (for a link, its target's folder), so two programs
// storing different keys never drop each other's values, even when their
// preferences.ini are links to one file. A program waiting for the lock
// waits in the kernel's queue and is served in turn, however fast the others
// save; a lock that cannot be had within half a second is an error, never an
// unlocked write.
//
// The file is opened once, without blocking, and only a regular file of at
// most 16 MiB is read; anything else (a pipe, a device, a folder, a huge
// file) is reported and left alone, and synchronise then refuses to write
// over it. A symbolic link is followed: the replacement is made beside the
// link's target, so the link stays. A file that cannot be parsed is renamed
// aside (the very file that was read, checked by device and inode, under a
// name that no other file has), kept byte for byte, with one line on
// standard error; the store then starts empty. Temporary files that a killed
// writer left behind are removed once they are a minute old. Every message
// is one line through platform::report, quoting at most 80 bytes of the
// file's contents with control bytes escaped.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/preferences/key_codec.h"
#include "platform/services/errors.h"

namespace platform::prefs {

// The value stored under key, or nothing.
std::optional<Bytes> copyAppValue(const std::string& key);
// Every value whose key starts with prefix (what is recorded for the next
// synchronise over what is on disk). A missing home is left for the calls
// above to say; a file that cannot be read is dealt with as they do.
std::map<std::string, Bytes> copyAppValues(const std::string& prefix);
// Records key = value for the next synchronise.
void setAppValue(const std::string& key, const Bytes& value);
// Writes the recorded changes to disk. noErr, or ioErr when the directory or
// file cannot be written; either way nothing stays recorded.
OSErr appSynchronize();

// The file in use, from the environment and the password database at this
// moment; empty when the user has no usable home.
std::string path();

// Tests are told (platform/seams.h, prefsPoint) of each point the store
// passes where another process could interfere: "parsed" (the file is read
// and parsed, the lock is held), "aside" (a file that does not parse is about to be
// renamed aside), "written" (a temporary file is written and about to replace
// the file) and "lock-busy" (another process holds the folder lock; once per
// wait).

}  // namespace platform::prefs
