#include "platform/desktop/gl_extensions.h"

#include <GL/glew.h>
#include <GL/glx.h>

namespace platform {
namespace {
bool gRead = false;    // the list has been read once
bool gAnswer = false;  // what it said
}  // namespace

bool hasTextureRectangle() {
    if (gRead)
        return gAnswer;
    if (glXGetCurrentContext() == nullptr)
        return false;
    if (glewInit() != GLEW_OK)
        return false;
    gAnswer = glewIsSupported("GL_ARB_texture_rectangle") == GL_TRUE;
    gRead = true;
    return gAnswer;
}

}  // namespace platform
