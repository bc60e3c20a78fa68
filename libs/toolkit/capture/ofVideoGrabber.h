#pragma once
// Camera grabber.
//
// Opens a camera through the capture service (platform/capture/), which draws
// frames of the requested size into the grabber's own 32-bit buffer whenever
// grabFrame gives it time. A frame drawn since the last poll is turned into
// the packed RGB pixel buffer (rows top first, 3 bytes a pixel) and, unless
// switched off, uploaded to a texture. Polled from the main loop: no
// callbacks; the capture service's own worker prepares frames, and a poll
// takes the newest ready one without waiting. Settings of the camera in use are kept per device
// name in the application's preferences.
//
// Owns both frame buffers, the capture component (and through it the
// channel) and the texture; not copyable. Nothing throws: failures print one
// of a fixed set of messages on standard output and leave the grabber in a
// usable state. The capture service's types are only named here, never
// included: it is compiled into the toolkit and has no installed headers.
#include <cstdint>
#include <memory>
#include <string>

#include "glyphcam/graphics/ofTexture.h"

// The capture service's objects, which the grabber only holds by pointer.
namespace platform::capture {
struct CameraChoice;
struct OffscreenWorld;
class SequenceGrabber;
class VideoChannel;
}  // namespace platform::capture

// The capture bounds: 16-bit coordinates, like the capture service's own
// rectangles, which is why a side can be at most 32767.
struct ofCaptureRect {
    int16_t top = 0, left = 0, bottom = 0, right = 0;
};

// Adds the virtual "Test Card" camera (moving colour bars) after the real
// ones, so a program can be tried without a camera. Grabbers opened after
// the call see it (each takes it into its own camera choice when it opens);
// off until called.
void ofSetVideoTestCard(bool on);

class ofVideoGrabber {
  public:
    ofVideoGrabber();
    ~ofVideoGrabber();
    ofVideoGrabber(const ofVideoGrabber&) = delete;
    ofVideoGrabber& operator=(const ofVideoGrabber&) = delete;

    // Opens the camera and starts capture at w x h (each 1 to 32767).
    void initGrabber(int w, int h);
    // Gives the capture service time and takes a new frame if one was drawn.
    // Where initGrabber found no camera (or only the test card, not asked for
    // by name), starts the one that has come since, once it is open.
    void grabFrame();
    // Whether the last grabFrame took a new frame.
    bool isFrameNew();
    // The pixel buffer: width x height x 3 bytes, red, green, blue, top row
    // first. The same buffer is rewritten by every new frame.
    unsigned char* getPixels();

    void setVerbose(bool bTalkToMe);
    // The device to try first at the next initGrabber.
    void setDeviceID(int deviceID);
    // Whether to keep a texture in step; set it before initGrabber.
    void setUseTexture(bool bUse);
    // For a program built together with the capture service (glyphcam
    // itself, not a sketch on the installed headers): the cameras this
    // grabber offers from its next initGrabber on, in place of every camera
    // (and the test card when ofSetVideoTestCard asked for it).
    void setCameraChoice(const platform::capture::CameraChoice& choice);
    // Whether initGrabber applies the stored settings (on unless switched
    // off): a program that opens the settings dialog at once leaves it to
    // videoSettings, which applies them first, so that they are looked up
    // once and a missing record is said once.
    void setLoadSettingsAtStart(bool load);

    void draw(float x, float y);
    void draw(float x, float y, float w, float h);

    // Prints the capture devices.
    void listDevices();
    // Shows the settings dialog and stores what it leaves. Where it offers
    // other cameras and OK ends on one, the grabber moves to it.
    void videoSettings();
    // Stores the camera's settings under its name; true when they were stored.
    bool saveSettings();
    // Applies stored settings; true when some were applied.
    bool loadSettings();
    // Releases the component, the pixel buffer and the texture. Safe to repeat.
    void close();

    // State, in this order; read-only outside the grabber.
    int width;              // capture width in pixels
    int height;             // capture height in pixels
    bool bDeviceChosen;     // a device index was set, by setDeviceID or an earlier initGrabber
    int deviceID;           // device to try first; after a walk, the one in use
    bool bUseTexture;       // keep `texture` in step with the pixel buffer
    ofTexture texture;      // the texture copy of the frame
    bool bVerbose;          // print progress messages
    bool bGrabberReady;     // capture started: frames can be taken
    unsigned char* pixels;  // owned pixel buffer, width x height x 3
    bool bIsFrameNew;       // the last grabFrame took a new frame
    unsigned char* offscreenPixels;  // owned 32-bit frame buffer, width x height x 4 + 32
    bool bNewPixels;                 // a frame converted and not yet reported
    platform::capture::OffscreenWorld* offscreenWorld;  // the service's view of offscreenPixels
    platform::capture::SequenceGrabber* seqGrabber;     // the open component, owned
    platform::capture::VideoChannel* videoChannel;      // its video channel, owned by it
    ofCaptureRect captureRect;                          // (0, 0)-(width, height)
    bool bComponentReady;    // component open and initialised, channel made
    std::string deviceName;  // device in use, leading blanks removed

  private:
    std::string settingsKey() const;
    // Phase 4 of initGrabber: starts the preview on the channel's device,
    // applies its stored settings (when `load`) and clears the texture;
    // false when a step fails.
    bool startPreview(bool load);
    std::string arrivedName_;  // a camera that came after the start, as the service names it
    bool loadAtStart_ = true;  // initGrabber applies the stored settings
    // What the component is opened with: the program's choice, when it gave one.
    std::unique_ptr<platform::capture::CameraChoice> cameraChoice_;
    void releaseFrameBuffers();
};
