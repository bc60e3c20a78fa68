#pragma once
// The drawing layer's process-wide state.
//
// For the drawing layer's own files and for tests; an application sets and
// reads it through the functions of ofGraphics.h. Not installed. The
// variables live in a namespace so that a program's own globals of the same
// names never meet them at link time. Initial values hold from program start.

namespace of::graphics {

extern int cornerMode;       // rectangle mode: 0 corner (x, y is a corner), 1 centre; starts 0
extern float drawMode;       // fill mode: 1.0 filled, 2.0 outline; starts 1.0
extern bool bSmoothHinted;   // lines and outlines drawn anti-aliased; starts false
extern bool bBakgroundAuto;  // the runner clears to bgColor before every draw; starts true
extern float bgColor[4];     // background red, green, blue, alpha in GL units; starts 0,0,0,0

}  // namespace of::graphics
