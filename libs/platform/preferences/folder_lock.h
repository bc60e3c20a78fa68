#pragma once
// The advisory lock that serialises every read and every save of a
// preferences file between programs: held on the folder of the file a save
// replaces, waited for in the kernel's queue, and given up with a message
// when another program keeps it past a deadline.
#include <time.h>

#include <string>

#include "platform/preferences/store_support.h"

namespace platform::prefs {

// The deadline for taking the lock, half a second from now: a save holds it
// for milliseconds, and anything longer is a stuck program.
timespec lockDeadline();

// The folder whose lock guards `file` in `dir`.
std::string lockFolder(const std::string& dir, const std::string& file);

// Holds the advisory lock on a preferences folder for its lifetime, so that
// no read, set-aside or read-merge-write interleaves with another
// program's. Waits for another holder until `deadline`; when the lock
// cannot be had, says so in one line ending with what was not done
// (`notDone`: "read", "stored") and held() is false.
class FolderLock {
  public:
    FolderLock(const std::string& dir, const char* notDone, const timespec& deadline);
    bool held() const { return held_; }

  private:
    Fd fd_;  // closing it releases the lock
    bool held_ = false;
};

}  // namespace platform::prefs
