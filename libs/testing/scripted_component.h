#pragma once
// A scripted camera component, for testing what sits above the capture
// service without a camera.
//
// Install it with setComponentFactoryForTesting(openScriptedComponent), from
// testing/seams.h. The script says what the device list holds, which devices
// refuse to be set, which calls fail and with what code, and when a frame is
// ready; the component writes down every call it gets and counts what it
// opens and closes, so "released once" can be checked. Part of the
// test-support library: never in the shipped program.
#include <map>
#include <string>
#include <vector>

#include "platform/capture/sequence_grabber.h"

namespace platform::capture {

struct CaptureScript {
    // openDefaultComponent: the error it reports, and whether it still
    // returns a component.
    OSErr openError = noErr;
    bool openReturnsComponent = true;

    DeviceList devices;
    std::vector<std::string> refusedDevices;  // setChannelDevice fails for these names
    // Call name -> error, for: initialize, setDataRef, setGWorld (the first
    // call, with no world), newVideoChannel, setChannelUsage, setChannelBounds,
    // getChannelBounds, getVideoRect, prepare, startPreview, pause,
    // getChannelSettings, setChannelSettings, settingsDialog.
    std::map<std::string, OSErr> failures;

    // Frames waiting to be drawn: each idle() that is not paused draws the
    // next one. A frame's pixel i gets red = seed + i, green = seed + 2i,
    // blue = seed + 3i (mod 256).
    std::vector<uint8_t> pendingFrames;

    // The channel's settings, as getChannelSettings reports them and
    // setChannelSettings replaces them.
    UserDataRecord channelSettings;

    // What happened.
    std::vector<std::string> calls;  // e.g. "setChannelDevice  Cam"
    int componentsOpened = 0;
    int componentsClosed = 0;
    int mediaStopsWhenClosed = -1;  // platform::media::exitCount() at the last close
    bool paused = false;
    OffscreenWorld* world = nullptr;
};

// The script the next component follows; reset it between tests.
CaptureScript& captureScript();
void resetCaptureScript();

// The factory to install.
SequenceGrabber* openScriptedComponent(OSErr* err);

}  // namespace platform::capture
