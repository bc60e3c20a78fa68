/*
 * Keeps one borrowed pointer; the struct must outlive its registration, and null clears it.
 */
#include "platform/desktop/modal_window.h"

namespace platform {
namespace {
const ModalWindow* gWindow = nullptr;
}

void setModalWindow(const ModalWindow* window) {
    gWindow = window;
}

const ModalWindow* modalWindow() {
    return gWindow;
}

}  // namespace platform
