#pragma once
// What to ask a PipeWire camera for, and what its answer means.
//
// A node offers formats as SPA parameter objects; their sizes may be listed
// one by one or given as ranges. offerFromParam() reads one of them,
// chooseOffer() applies the same size rule and format ranking as for every
// camera (frame_format.h), and the negotiated format becomes the
// converter's frame description, with the range and matrix the node states.
//
// Any local program can publish a camera node, and the daemon passes its
// parameters on largely unchecked, so every parameter is read by our own
// parser: each size is checked against the bytes the parameter holds and
// against its value type before anything is read, and sizes beyond
// kMaxFrameSide are not taken.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/capture/frame_format.h"

struct spa_pod;
struct spa_pod_builder;

namespace platform::capture {

struct PwOffer {
    uint32_t code = 0;             // a pixel:: layout; 0 when not one we read
    std::vector<FrameSize> sizes;  // listed sizes, or the ends of a range
    bool range = false;            // sizes[0] .. sizes[1], in steps of step
    FrameSize step{1, 1};
};

// One EnumFormat parameter, or false when it is not video we can read.
bool offerFromParam(const spa_pod* param, PwOffer* out);
// The same from `bytes` bytes that claim to be one.
bool offerFromPod(const void* pod, size_t bytes, PwOffer* out);

struct PwChoice {
    uint32_t code = 0;
    FrameSize size{0, 0};
};
// The best format and size over every offer for a `want` destination.
bool chooseOffer(const std::vector<PwOffer>& offers, FrameSize want, PwChoice* out);

// The one format to connect with: the choice, at any frame rate up to 30
// a second (preferring 30).
const spa_pod* buildFormatParam(spa_pod_builder* b, const PwChoice& choice);
// Shared memory buffers only (the picture is read by the processor).
const spa_pod* buildBuffersParam(spa_pod_builder* b);

struct PwFormat {
    FrameDesc desc;  // stride and size unknown until frames come
    uint32_t rateNum = 0, rateDen = 1;
};
// The negotiated Format parameter. False when it is not one we read.
bool formatFromParam(const spa_pod* param, PwFormat* out);
bool formatFromPod(const void* pod, size_t bytes, PwFormat* out);

// Milliseconds between frames at num/den frames a second; 0 when unknown.
// At most a minute, whatever the node says.
int frameIntervalMs(uint32_t num, uint32_t den);

}  // namespace platform::capture
