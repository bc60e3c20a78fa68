#pragma once
// A Video4Linux camera's controls: the ones worth keeping, read and applied.
//
// Kept: the user and camera classes (brightness ... exposure, focus), of
// integer, boolean and menu types, neither disabled, read-only nor
// write-only; and buttons (pan reset), which the dialog shows and the
// settings record never holds. A volatile control (the manual member of an
// auto cluster while its automatic mode is on) is listed, marked live, and
// never stored. Applying sets the controls that switch automatic modes first
// (manual exposure only takes once auto exposure is off), then looks again
// at which are active and sets the rest; one refused control never stops
// the others.
#include <cstdint>
#include <vector>

#include "platform/capture/control_order.h"
#include "platform/capture/source.h"
#include "platform/capture/v4l2/v4l2_sys.h"

namespace platform::capture {

std::vector<ControlInfo> readV4l2Controls(V4l2Sys& sys, int fd);
// 0 with *value what the driver then holds, or why not (an errno).
int setV4l2Control(V4l2Sys& sys, int fd, uint32_t id, int32_t* value);
// The entry a settings record would hold for control `id` at `value`; false
// for a control no record holds (a button, one not kept, one not there).
bool v4l2Setting(V4l2Sys& sys, int fd, uint32_t id, int32_t value, ControlSetting* out);
// Every control with a value of its own (not inactive), by ascending id.
void readV4l2Settings(V4l2Sys& sys, int fd, UserDataRecord* out);
// Returns how many controls were set; `outcome` says which, and which the
// camera refused.
int applyV4l2Settings(V4l2Sys& sys, int fd, const UserDataRecord& settings,
                      SetOutcome* outcome = nullptr);

}  // namespace platform::capture
