#pragma once
// Swap interval through GLX.
//
// Sets how many display refreshes a buffer swap waits for, on the context
// that is current. Three GLX extensions can do it; which ones work is read
// from the display's extension string (not the client's: Xvfb lists the
// extensions for the client only, and calling them there fails or crashes).
// When none is usable nothing happens, quietly.

namespace platform {

enum class SwapControl { Unsupported, Ext, Mesa, Sgi };

// Which extension to use, given a GLX extension string. SGI's call cannot
// set an interval of 0, so it is only chosen when `interval` is positive.
SwapControl chooseSwapControl(const char* glxExtensions, int interval);

// Sets the swap interval of the current context. Returns the method used.
SwapControl setSwapInterval(int interval);

// The last interval asked for (for tests).
int lastSwapIntervalRequested();

}  // namespace platform
