#pragma once
// OpenGL extension query over GLEW.
//
// Answers whether the context has an extension. The list is read from the
// context that is current at the first successful query, and every later
// answer comes from that reading. When no context is current the answer is
// false and the next query tries again.

namespace platform {

// True when the context's extension list holds "GL_ARB_texture_rectangle".
bool hasTextureRectangle();

}  // namespace platform
