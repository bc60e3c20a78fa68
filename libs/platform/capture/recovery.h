#pragma once
// When a camera source acts on a camera that stopped sending pictures, the
// same for every backend, so that a user meets one behaviour whichever way
// the camera is reached.
#include <algorithm>

namespace platform::capture::recovery {

// No frame for 2 s, or for 4 frame intervals if that is longer (a camera
// set to a slow rate in the dark), is a stall.
constexpr int kStallMs = 2000;
constexpr int kStallIntervals = 4;
inline int stallMs(int frameIntervalMs) {
    return std::max(kStallMs, kStallIntervals * frameIntervalMs);
}

// The pause before the next attempt after `failures` failed ones in a row:
// 1 s, 2 s, 4 s ... up to 30 s, so a camera that comes back is found soon
// and one that does not costs next to nothing.
constexpr int kBackoffFirstMs = 1000;
constexpr int kBackoffMaxMs = 30000;
inline int backoffMs(int failures) {
    return std::min(kBackoffMaxMs, kBackoffFirstMs << std::min(std::max(failures, 0), 5));
}

}  // namespace platform::capture::recovery
