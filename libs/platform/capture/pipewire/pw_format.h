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
// against its value type before anything is read, and sizes beyond the
// bounds of frame_format.h (a side, the area) are not taken.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/capture/frame_format.h"
#include "platform/capture/source.h"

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

// ---- Controls
//
// A node lists its controls as PropInfo objects (an id, a description, a
// type with default and range, a menu's labels) and takes new values as a
// Props object. A PropInfo carries no current value, so a control read
// here holds its default as its value; what a node is set to comes, if at
// all, in its own Props object (PipeWire's Video4Linux nodes from 0.3.71).

// One PropInfo parameter as a control whose id is the node's property id;
// false when it is not an integer, boolean or menu control (a node also
// lists its device path and such as properties). A menu keeps at most
// kMaxMenuEntries entries; a name or label is made text (utf8.h's
// deviceText), at most kMaxControlName bytes.
constexpr size_t kMaxControlName = 64;
bool controlFromParam(const spa_pod* param, ControlInfo* out);
bool controlFromPod(const void* pod, size_t bytes, ControlInfo* out);
// The value a Props object (what a node says it is set to) gives property
// `prop`, an integer or a boolean; false when it gives none. PipeWire's
// Video4Linux nodes give their controls' values from 0.3.71 on, read from
// the device when asked.
bool propValueFromParam(const spa_pod* param, uint32_t prop, int32_t* out);
bool propValueFromPod(const void* pod, size_t bytes, uint32_t prop, int32_t* out);
// A Props object setting one property of that control type.
const spa_pod* buildPropsParam(spa_pod_builder* b, uint32_t prop, uint8_t type, int32_t value);

// The id a node's property is kept under in a settings record (0: none).
// The same camera may be reached through Video4Linux and through PipeWire
// under one preferences key, so the id must mean the same control on both
// routes. Only a node made from a Video4Linux camera has properties that are
// Video4Linux controls: those SPA has names for (brightness ... sharpness),
// and the others as SPA_PROP_START_CUSTOM + their control id; those are kept
// under the Video4Linux control id. SPA_PROP_exposure is V4L2_CID_EXPOSURE
// up to PipeWire 1.4.7 and V4L2_CID_EXPOSURE_ABSOLUTE from 1.4.8, which
// then lists V4L2_CID_EXPOSURE as a custom property: the node's listing
// says which where it lists the other one, else the daemon's version does.
// Any other node's properties (libcamera's exposure is in other units than
// Video4Linux's) are kept with the top bit set, which no Video4Linux control
// id has, so neither route ever sets the other's controls.
struct PropIds {
    bool v4l2 = false;      // a Video4Linux camera's node
    uint32_t exposure = 0;  // the control its SPA_PROP_exposure is
};
// For a node listing the properties `props`, on a daemon of that version.
PropIds propIdsFor(bool v4l2Node, const std::vector<uint32_t>& props,
                   const std::string& daemonVersion);
uint32_t recordIdForProp(uint32_t prop, const PropIds& ids);

// Milliseconds between frames at num/den frames a second; 0 when unknown.
// At most a minute, whatever the node says.
int frameIntervalMs(uint32_t num, uint32_t den);

}  // namespace platform::capture
