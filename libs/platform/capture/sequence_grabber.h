#pragma once
// Capture service stand-in: the camera component the grabber talks to.
//
// The grabber was designed around a desktop capture service: open a capture
// component, give it an offscreen buffer, make a video channel, pick a device
// from its list by name, start a preview, and give it time with an idle call
// during which it draws the newest frame into the buffer. This header keeps
// that contract, so the grabber reads as a sequence of those steps:
//
//   - a device list of names (at most 63 bytes) with a flags word in which
//     kDeviceUnavailable (1) means the device cannot be used now;
//   - a device chosen by name;
//   - preview frames drawn at the buffer's size into the caller's 32-bit
//     buffer (alpha, red, green, blue; rows top first; alpha 0xFF, so the
//     first byte is never 0 after a frame) only during idle();
//   - the channel's settings as a record that can be read, applied and
//     serialised (platform/services/handles.h);
//   - a modal settings dialog.
//
// On Linux the component is camera_component.cpp: the devices of every
// capture backend (backend.h) that the program's camera choice, given when
// the component is opened, allows; the "Test Card" device only when that
// choice asks for it. Tests install another component through the factory
// hook below (the scripted component of the test-support library).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/capture/camera_choice.h"
#include "platform/services/dialog_events.h"
#include "platform/services/errors.h"
#include "platform/services/handles.h"

namespace platform::capture {

// A rectangle of 16-bit coordinates, like the capture bounds it holds.
struct Rect {
    int16_t top = 0, left = 0, bottom = 0, right = 0;
};
void setRect(Rect* r, int left, int top, int right, int bottom);

struct DeviceName {
    std::string name;    // at most 63 bytes
    uint32_t flags = 0;  // kDeviceUnavailable when it cannot be used now
};
using DeviceList = std::vector<DeviceName>;
constexpr uint32_t kDeviceUnavailable = 1;

// The destination of preview frames: the caller's own buffer.
struct OffscreenWorld {
    uint8_t* pixels = nullptr;  // width x height pixels of 4 bytes: alpha, red, green, blue
    int width = 0, height = 0;
    int rowBytes = 0;  // width x 4
};
// A world over the caller's buffer; nullptr for an empty rectangle.
OffscreenWorld* newGWorldFromPtr(const Rect& bounds, uint8_t* pixels, int rowBytes);
void disposeGWorld(OffscreenWorld* world);

// Result codes of the component besides those of errors.h.
constexpr OSErr kNoDeviceErr = -9405;     // no device could be used for the channel
constexpr OSErr kNotReadyErr = -9400;     // no channel, or capture not started
constexpr OSErr kDialogCancelErr = -128;  // the settings dialog cannot run or was abandoned

// The dialog's event filter.
using ModalFilter = bool (*)(DialogPtr, const EventRecord*, short*, long);

class VideoChannel;  // made by newVideoChannel, owned by the component

class SequenceGrabber {
  public:
    // Closing the component ends its channel and the capture.
    virtual ~SequenceGrabber() = default;

    virtual OSErr initialize() = 0;
    // Capture without recording anything.
    virtual OSErr setDataRefNoMovie() = 0;
    // Where preview frames go; nullptr for none yet.
    virtual OSErr setGWorld(OffscreenWorld* world) = 0;
    virtual OSErr newVideoChannel(VideoChannel** channel) = 0;

    virtual OSErr getChannelDeviceList(VideoChannel* channel, DeviceList* list) = 0;
    virtual OSErr setChannelDevice(VideoChannel* channel, const std::string& name) = 0;
    virtual OSErr setChannelUsagePreview(VideoChannel* channel) = 0;
    virtual OSErr setChannelBounds(VideoChannel* channel, const Rect& bounds) = 0;
    virtual OSErr getChannelBounds(VideoChannel* channel, Rect* bounds) = 0;
    virtual OSErr getVideoRect(VideoChannel* channel, Rect* rect) = 0;

    virtual OSErr prepare(bool preview, bool record) = 0;
    virtual OSErr startPreview() = 0;
    // Draws the newest frame, if there is one, into the world. Never blocks.
    virtual OSErr idle() = 0;
    virtual OSErr pause(bool pause) = 0;

    // A new record with the channel's settings, owned by the caller.
    virtual OSErr getChannelSettings(VideoChannel* channel, UserData* settings) = 0;
    virtual OSErr setChannelSettings(VideoChannel* channel, UserData settings) = 0;
    // Modal: returns when the dialog is closed, with the settings on the channel.
    virtual OSErr settingsDialog(VideoChannel* channel, ModalFilter filter, long refCon) = 0;

    // Beyond the desktop service, which offered only the devices there at
    // the start: while the channel has no camera (or only a test card it was
    // not asked for), whether one has come and been opened since, ready for
    // the preview to be started on it; its name in *name. Asked once a frame:
    // never blocks, and looks for cameras on a thread of its own.
    virtual bool deviceArrived(VideoChannel*, std::string*) { return false; }
    // Also beyond it: whether the last settings dialog ended (OK) on
    // another camera, which the channel now streams from; its name in *name.
    // Told once.
    virtual bool dialogChoseDevice(VideoChannel*, std::string*) { return false; }
};

// Opens the default component, offering the devices `choice` allows;
// nullptr and *err on failure.
SequenceGrabber* openDefaultComponent(const CameraChoice& choice, OSErr* err);
void closeComponent(SequenceGrabber* component);

// What openDefaultComponent calls instead of opening the Linux component;
// nullptr (the default) for the Linux component.
using ComponentFactory = SequenceGrabber* (*)(OSErr* err);

}  // namespace platform::capture
