#pragma once
// What OpenGL was actually sent, read back through feedback mode.
#include <functional>
#include <vector>

namespace testsupport {

struct FbVertex {
    float x, y;          // window coordinates, y up
    float s = 0, t = 0;  // texture coordinates (with textures only)
};

struct FbPrimitive {
    enum Kind { Polygon, Line, LineReset, Point } kind;
    std::vector<FbVertex> v;
};

// Runs `draw` in feedback mode and returns the primitives it produced.
// With `textured` the vertices carry texture coordinates.
std::vector<FbPrimitive> captureFeedback(const std::function<void()>& draw, bool textured = false);

// Window height, for turning feedback's y-up coordinates into drawing ones.
int windowHeight();

}  // namespace testsupport
