#pragma once
// The whole public toolkit in one include: the runner and the application
// interface, the clock, drawing, the texture and the camera grabber.
//
//   #include <toolkit/toolkit.h>
//
// Link with glyphcam::toolkit (CMake, find_package(glyphcam)) or with
// `pkg-config --cflags --libs glyphcam-toolkit`.
#include "toolkit/capture/ofVideoGrabber.h"
#include "toolkit/graphics/ofGraphics.h"
#include "toolkit/graphics/ofTexture.h"
#include "toolkit/runner/ofAppRunner.h"
#include "toolkit/runner/ofClock.h"
#include "toolkit/runner/ofSimpleApp.h"
