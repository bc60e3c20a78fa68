#pragma once
// The program's own window while a modal dialog of the toolkit's is open.
//
// The dialog runs its own event loop; the window behind it must go on
// drawing, must not act on its input, and may be closed by the user. The
// runner, which owns the window, lends these calls for the time of the
// dialog; without a window (a dialog shown before one is made) there are
// none. Main thread only.
namespace platform {

struct ModalWindow {
    // The window's X id, for the dialog to belong to; 0 for none.
    unsigned long (*xWindow)();
    // The dialog opens: input to the window is ignored from now on.
    void (*begin)();
    // One pass of the window's own loop: draw it again, take its events.
    // False once the user has closed it; the dialog is then cancelled.
    bool (*pump)();
    // The dialog has closed and put back what it changed; input goes to the
    // window again, or, when it was closed meanwhile, the program ends.
    void (*end)();
};

void setModalWindow(const ModalWindow* window);
// nullptr while the program has no window.
const ModalWindow* modalWindow();

}  // namespace platform
