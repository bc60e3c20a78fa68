#include "glyphcam/capture/ofVideoGrabber.h"

#include <GL/gl.h>

#include <cstdio>
#include <cstring>

#include "glyphcam/capture/ofCaptureSettings.h"
#include "glyphcam/capture/ofMediaLayer.h"
#include "platform/capture/camera_choice.h"
#include "platform/capture/camera_names.h"
#include "platform/capture/sequence_grabber.h"

using namespace platform;
using namespace platform::capture;

namespace {
// What ofSetVideoTestCard asked for: a default each grabber reads when it
// opens its component, not the choice the component is given.
bool gTestCardAsked = false;
}  // namespace

void ofSetVideoTestCard(bool on) {
    gTestCardAsked = on;
}

namespace {
constexpr const char* kRule = "-------------------------------------";
constexpr int kLargestSide = 32767;  // the capture rectangle holds 16-bit coordinates

// The grabber's bounds in the capture service's own type.
Rect serviceRect(const ofCaptureRect& r) {
    Rect out;
    setRect(&out, r.left, r.top, r.right, r.bottom);
    return out;
}

// A device's name as the service lists it, without the blanks it may start
// with: the name the grabber reports and keeps settings under.
std::string trimmedName(const std::string& name) {
    const size_t firstNonBlank = name.find_first_not_of(' ');
    return firstNonBlank == std::string::npos ? "" : name.substr(firstNonBlank);
}
}  // namespace

ofVideoGrabber::ofVideoGrabber() {
    initializeQuicktime();
    width = 320;
    height = 240;
    bDeviceChosen = false;
    deviceID = 0;
    bUseTexture = true;
    bVerbose = false;
    bGrabberReady = false;
    pixels = nullptr;
    bIsFrameNew = false;
    offscreenPixels = nullptr;
    bNewPixels = false;
    offscreenWorld = nullptr;
    seqGrabber = nullptr;
    videoChannel = nullptr;
    captureRect = {};
    bComponentReady = false;
}

ofVideoGrabber::~ofVideoGrabber() {
    close();
    releaseFrameBuffers();
}

void ofVideoGrabber::releaseFrameBuffers() {
    disposeGWorld(offscreenWorld);
    offscreenWorld = nullptr;
    delete[] offscreenPixels;
    offscreenPixels = nullptr;
}

void ofVideoGrabber::initGrabber(int w, int h) {
    if (w < 1 || h < 1 || w > kLargestSide || h > kLargestSide) {
        printf("error: capture size %ix%i is out of range (1 to %i each)\n", w, h, kLargestSide);
        return;
    }

    // Phase 1: the component and its video channel.
    if (!bComponentReady) {
        // A component left open by an earlier failed attempt goes first.
        if (seqGrabber) {
            closeComponent(seqGrabber);
            seqGrabber = nullptr;
            videoChannel = nullptr;
        }
        CameraChoice choice;
        if (cameraChoice_)
            choice = *cameraChoice_;
        else
            choice.testCard = gTestCardAsked;
        OSErr err = noErr;
        seqGrabber = openDefaultComponent(choice, &err);
        if (err != noErr || !seqGrabber) {
            printf("error: can't get default sequence grabber component");
            return;
        }
        if (seqGrabber->initialize() != noErr) {
            printf("error: can't initialize sequence grabber component");
            return;
        }
        if (seqGrabber->setDataRefNoMovie() != noErr) {
            printf("error: can't set the destination data reference");
            return;
        }
        if (seqGrabber->setGWorld(nullptr) != noErr) {
            printf("error: setting up the gworld");
            return;
        }
        if (seqGrabber->newVideoChannel(&videoChannel) != noErr) {
            printf(
                "error: creating a channel.  Check if you have any qt capable cameras attached\n");
            return;
        }
        bComponentReady = true;
    }

    // Phase 2: size and buffers. The frame buffer starts cleared, so its
    // first byte cannot pass for a new frame before one is drawn.
    width = w;
    height = h;
    captureRect = {0, 0, static_cast<int16_t>(h), static_cast<int16_t>(w)};
    OffscreenWorld* oldWorld = offscreenWorld;
    unsigned char* oldOffscreen = offscreenPixels;
    offscreenPixels = new unsigned char[static_cast<size_t>(w) * h * 4 + 32]();
    delete[] pixels;
    pixels = new unsigned char[static_cast<size_t>(w) * h * 3];
    offscreenWorld = newGWorldFromPtr(serviceRect(captureRect), offscreenPixels, w * 4);
    seqGrabber->setGWorld(offscreenWorld);
    disposeGWorld(oldWorld);
    delete[] oldOffscreen;

    auto fail = [&] {
        if (bVerbose)
            printf("***** ofVideoGrabber error *****\n%s\n\n", kRule);
        bGrabberReady = false;
    };

    // Phase 3: the device walk.
    const bool callerChosen = bDeviceChosen;
    if (!bDeviceChosen) {
        deviceID = 0;
        bDeviceChosen = true;
    }
    DeviceList list;
    seqGrabber->getChannelDeviceList(videoChannel, &list);
    const int n = static_cast<int>(list.size());
    if (n == 0) {
        printf("No catpure devices found\n");
        fail();
        return;
    }
    if (bVerbose && callerChosen) {
        printf("listing available capture devices\n");
        for (int i = 0; i < n; ++i) printf("device[%i] %s \n", i, list[i].name.c_str());
    }
    // Any index starts the walk at the same entry as its remainder would.
    deviceID = ((deviceID % n) + n) % n;
    for (int tries = 0; tries < n; ++tries, ++deviceID) {
        if (deviceID >= n)
            deviceID -= n;
        const DeviceName& entry = list[deviceID];
        if (entry.flags == kDeviceUnavailable) {
            if (bVerbose && callerChosen)
                printf("device[%i] in use - using next default device\n", deviceID);
            continue;
        }
        const std::string trimmed = trimmedName(entry.name);
        if (bVerbose)
            printf("attempting to setup device[%i] - %s \n", deviceID, trimmed.c_str());
        if (seqGrabber->setChannelDevice(videoChannel, entry.name) == noErr) {
            deviceName = trimmed;
            if (bVerbose)
                printf("using device[%i] - %s\n", deviceID, deviceName.c_str());
            break;
        }
        if (bVerbose && callerChosen)
            printf("problems setting device[%i] %s *****\n", deviceID, trimmed.c_str());
    }

    // Phase 4: start.
    if (!startPreview(loadAtStart_))
        fail();
}

bool ofVideoGrabber::startPreview(bool load) {
    if (seqGrabber->setChannelUsagePreview(videoChannel) != noErr ||
        seqGrabber->setChannelBounds(videoChannel, serviceRect(captureRect)) != noErr ||
        seqGrabber->prepare(true, false) != noErr || seqGrabber->startPreview() != noErr)
        return false;
    bGrabberReady = true;
    if (load)
        loadSettings();
    if (bVerbose)
        printf("end setup ofVideoGrabber\n%s\n\n", kRule);
    if (bUseTexture) {
        texture.allocate(width, height, GL_RGB);
        std::memset(pixels, 0, static_cast<size_t>(width) * height * 3);
        texture.loadData(pixels, width, height, GL_RGB);
    }
    return true;
}

void ofVideoGrabber::grabFrame() {
    // A camera that came after the start (where there was none, or only a
    // test card nobody asked for by name) is started once it is open; until
    // then nothing changes.
    if (bComponentReady && offscreenWorld &&
        seqGrabber->deviceArrived(videoChannel, &arrivedName_)) {
        deviceName = trimmedName(arrivedName_);
        bGrabberReady = false;
        startPreview(true);
    }
    if (bGrabberReady) {
        seqGrabber->idle();
        // The service writes a non-zero alpha into the first byte with every
        // frame; clearing it marks the frame as taken.
        if (offscreenPixels[0] != 0) {
            offscreenPixels[0] = 0;
            bNewPixels = true;
            convertPixels(offscreenPixels, pixels, width, height);
            if (bUseTexture)
                texture.loadData(pixels, width, height, GL_RGB);
        }
        bIsFrameNew = bNewPixels;
        bNewPixels = false;
    }
}

bool ofVideoGrabber::isFrameNew() {
    return bIsFrameNew;
}
unsigned char* ofVideoGrabber::getPixels() {
    return pixels;
}
void ofVideoGrabber::setVerbose(bool bTalkToMe) {
    bVerbose = bTalkToMe;
}

void ofVideoGrabber::setDeviceID(int id) {
    deviceID = id;
    bDeviceChosen = true;
}

void ofVideoGrabber::setUseTexture(bool bUse) {
    bUseTexture = bUse;
}

void ofVideoGrabber::setCameraChoice(const CameraChoice& choice) {
    cameraChoice_ = std::make_unique<CameraChoice>(choice);
}

void ofVideoGrabber::setLoadSettingsAtStart(bool load) {
    loadAtStart_ = load;
}

void ofVideoGrabber::draw(float x, float y, float w, float h) {
    if (bUseTexture)
        texture.draw(x, y, w, h);
}

void ofVideoGrabber::draw(float x, float y) {
    if (bUseTexture)
        texture.draw(x, y, static_cast<float>(width), static_cast<float>(height));
}

void ofVideoGrabber::listDevices() {
    if (!bComponentReady) {
        printf("error in list devices, couldn't allocate grabbing component\n");
        return;
    }
    printf("%s\n", kRule);
    DeviceList list;
    seqGrabber->getChannelDeviceList(videoChannel, &list);
    printf("listing available capture devices\n");
    for (size_t i = 0; i < list.size(); ++i) {
        const int index = static_cast<int>(i);
        if (list[i].flags == kDeviceUnavailable)
            printf("(unavailable) device[%i] %s \n", index, list[i].name.c_str());
        else
            printf("device[%i] %s \n", index, list[i].name.c_str());
    }
    printf("%s\n", kRule);
}

std::string ofVideoGrabber::settingsKey() const {
    return kSettingsKeyPrefix + deviceName;
}

bool ofVideoGrabber::saveSettings() {
    if (!bGrabberReady)
        return false;
    UserData settings = nullptr;
    const OSErr err = seqGrabber->getChannelSettings(videoChannel, &settings);
    if (err != noErr) {
        printf("Error getting camera settings %i\n", err);
        return false;
    }
    // Unlike the desktop original, a store that failed is reported.
    const OSErr stored = SaveSettingsPreference(settingsKey(), settings);
    disposeUserData(settings);
    return stored == noErr;
}

bool ofVideoGrabber::loadSettings() {
    if (!bGrabberReady)
        return false;
    UserData settings = nullptr;
    GetSettingsPreference(settingsKey(), &settings);
    if (!settings) {
        printf("No camera settings to load \n");
        return false;
    }
    Rect unused;
    if (seqGrabber->getChannelBounds(videoChannel, &unused) != noErr)
        printf("Error in SGGetChannelBounds \n");
    if (seqGrabber->getVideoRect(videoChannel, &unused) != noErr)
        printf("Error in SGGetVideoRect \n");
    const OSErr err = seqGrabber->setChannelSettings(videoChannel, settings);
    disposeUserData(settings);
    if (err != noErr) {
        printf("Error applying stored settings %i \n", err);
        return false;
    }
    if (seqGrabber->pause(true) != noErr)
        printf("Error in SGPause\n");
    seqGrabber->setChannelBounds(videoChannel, serviceRect(captureRect));
    seqGrabber->pause(false);
    return true;
}

void ofVideoGrabber::videoSettings() {
    Rect unused;
    if (!seqGrabber || seqGrabber->getChannelBounds(videoChannel, &unused) != noErr) {
        printf("Error in SGGetChannelBounds \n");
        return;
    }
    if (seqGrabber->getVideoRect(videoChannel, &unused) != noErr) {
        printf("Error in SGGetVideoRect \n");
        return;
    }
    if (seqGrabber->pause(true) != noErr) {
        printf("Error in SGPause\n");
        return;
    }
    loadSettings();
    static ModalFilter gSeqGrabberModalFilterUPP = nullptr;
    if (!gSeqGrabberModalFilterUPP)
        gSeqGrabberModalFilterUPP = SeqGrabberModalFilterUPP;
    if (seqGrabber->settingsDialog(videoChannel, gSeqGrabberModalFilterUPP, 0) != noErr) {
        printf("error in  dialogue\n");
        // Nothing to store, but capture must go on: a paused component
        // draws nothing, and the picture would stay as the dialog found it.
        seqGrabber->pause(false);
        return;
    }
    // OK on another camera: the grabber shows it from now on, and its
    // settings are kept under its own name.
    std::string chosen;
    if (seqGrabber->dialogChoseDevice(videoChannel, &chosen))
        deviceName = trimmedName(chosen);
    saveSettings();
    seqGrabber->setChannelBounds(videoChannel, serviceRect(captureRect));
    seqGrabber->pause(false);
}

void ofVideoGrabber::close() {
    if (seqGrabber) {
        closeComponent(seqGrabber);
        seqGrabber = nullptr;
        videoChannel = nullptr;
    }
    if (pixels) {
        delete[] pixels;
        pixels = nullptr;
    }
    texture.clear();
    // Nothing that close released may be reached again: a later initGrabber
    // starts from the component.
    bGrabberReady = false;
    bComponentReady = false;
}
