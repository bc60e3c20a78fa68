#pragma once
// Result codes of the platform stand-ins: signed 16 bits, 0 for success.
#include <cstdint>

namespace platform {

using OSErr = int16_t;
constexpr OSErr noErr = 0;
constexpr OSErr paramErr = -50;      // a missing or invalid argument
constexpr OSErr ioErr = -36;         // the preferences could not be written
constexpr OSErr memFullErr = -108;   // no memory for a handle
constexpr OSErr badDataErr = -2100;  // serialised settings truncated, corrupt or foreign

}  // namespace platform
