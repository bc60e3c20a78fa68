/*
 * Finds a program's window by its size, reads its pixels and acts on it from outside, as a user or
 * window manager would. The Xlib calls share one connection, opened on first use; moving the
 * window goes through an xdotool command instead. A caller usually gets the window's id from the
 * search, brings it on screen, then grabs it.
 */
#include "x11.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "child.h"

namespace testsupport {
namespace {
Display* display() {
    // Opened once and kept until the process ends. A failed open is kept as well, so later calls
    // return null without trying again.
    static Display* d = XOpenDisplay(nullptr);
    return d;
}
}  // namespace

bool haveDisplay() {
    return display() != nullptr;
}

// Polls every 20 ms until a window matches or the time is up, because the program may still be
// starting. Only direct children of the root window are looked at, and unmapped ones are passed
// over.
unsigned long findWindowBySize(int width, int height, int timeoutMs) {
    Display* d = display();
    if (!d)
        return 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        Window root, parent, *children = nullptr;
        unsigned n = 0;
        XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n);
        Window found = 0;
        for (unsigned i = 0; i < n && !found; ++i) {
            XWindowAttributes a;
            if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable &&
                a.width == width && a.height == height)
                found = children[i];
        }
        // Xlib allocates the list anew on each round, so it is freed before either returning or
        // sleeping.
        if (children)
            XFree(children);
        if (found)
            return found;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

// Returns an empty image, 0 by 0, when there is no display or the window cannot be read.
Image grabWindow(unsigned long window) {
    Image img;
    Display* d = display();
    XWindowAttributes a;
    if (!d || !XGetWindowAttributes(d, window, &a))
        return img;
    // X refuses this request unless the window is viewable and the area lies within the screen,
    // hence bringOnScreen() first.
    XImage* x = XGetImage(d, window, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (!x)
        return img;
    img.width = a.width;
    img.height = a.height;
    img.rgb.resize(static_cast<size_t>(a.width) * a.height * 3);
    for (int y = 0; y < a.height; ++y)
        for (int xx = 0; xx < a.width; ++xx) {
            const unsigned long p = XGetPixel(x, xx, y);
            uint8_t* o = &img.rgb[(y * a.width + xx) * 3];
            // The shifts expect red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7: pixel
            // 0x336699 gives 0x33, 0x66, 0x99.
            o[0] = (p & x->red_mask) >> 16;
            o[1] = (p & x->green_mask) >> 8;
            o[2] = p & x->blue_mask;
        }
    XDestroyImage(x);
    return img;
}

bool Image::savePpm(const std::string& path) const {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    fprintf(f, "P6\n%d %d\n255\n", width, height);
    fwrite(rgb.data(), 1, rgb.size(), f);
    fclose(f);
    return true;
}

void closeLikeWindowManager(unsigned long window) {
    Display* d = display();
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the event goes to the client that created the window.
    XSendEvent(d, window, False, NoEventMask, &e);
    // Without the flush the event could stay in Xlib's output buffer, as no event loop runs here
    // to send it.
    XFlush(d);
}

void bringOnScreen(unsigned long window) {
    char cmd[128];
    snprintf(cmd, sizeof cmd, "xdotool windowmove %lu 0 0 mousemove 20 20", window);
    shell(cmd);
    // Let the move land and a frame or two be drawn at the new place.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

}  // namespace testsupport
