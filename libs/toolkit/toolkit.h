#pragma once
// The whole public toolkit in one include: the runner and the application
// interface, the clock, drawing, the texture and the camera grabber.
//
//   #include <glyphcam/toolkit.h>
//
// Link with glyphcam::toolkit (CMake, find_package(glyphcam)) or with
// `pkg-config --cflags --libs glyphcam-toolkit`.
#include "glyphcam/capture/ofVideoGrabber.h"
#include "glyphcam/graphics/ofGraphics.h"
#include "glyphcam/graphics/ofTexture.h"
#include "glyphcam/runner/ofAppRunner.h"
#include "glyphcam/runner/ofClock.h"
#include "glyphcam/runner/ofSimpleApp.h"
