#pragma once
// The camera settings dialog, on the terminal: the settings view
// (settings_view.h) used when standard input is a terminal.
//
// Lists the device's controls and reads commands until done:
//   N VALUE   set control N (applied at once, so the picture shows it)
//   d N       set control N to its default
//   q, or an empty line   done: the settings stay
// At end of input every control goes back to its value from before and the
// dialog reports kDialogCancelErr. Bad input is explained and asked again.
#include <istream>
#include <ostream>

#include "platform/capture/source.h"
#include "platform/services/errors.h"

namespace platform::capture {

OSErr runSettingsPrompt(Source& source, std::istream& in, std::ostream& out);

}  // namespace platform::capture
