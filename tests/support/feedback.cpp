/*
 * Runs a drawing callback with OpenGL in feedback mode, so that geometry comes back as numbers
 * instead of pixels, and parses that stream into primitives in window coordinates. The render mode
 * is switched back before parsing, since the switch is what yields the length of the data. A GL
 * context must be current.
 */
#include "feedback.h"

#include <GL/gl.h>
#include <GL/glut.h>

namespace testsupport {

std::vector<FbPrimitive> captureFeedback(const std::function<void()>& draw, bool textured) {
    static std::vector<GLfloat> buf(1 << 20);
    const GLenum type = textured ? GL_3D_COLOR_TEXTURE : GL_2D;
    // Textured vertices take 11 floats: x, y, z, four colour values, then s, t, r, q, which puts s
    // at offset 7 and t at 8.
    const int stride = textured ? 3 + 4 + 4 : 2;
    glFeedbackBuffer(static_cast<GLsizei>(buf.size()), type, buf.data());
    glRenderMode(GL_FEEDBACK);
    draw();
    // Leaving feedback mode returns the number of floats written, or a negative number if the
    // buffer overflowed; the loop below then does not run and the result is empty.
    const int n = glRenderMode(GL_RENDER);

    std::vector<FbPrimitive> out;
    auto vertexAt = [&](int i) {
        FbVertex v{buf[i], buf[i + 1]};
        if (textured) {
            v.s = buf[i + 7];
            v.t = buf[i + 8];
        }
        return v;
    };
    for (int i = 0; i < n;) {
        const int token = static_cast<int>(buf[i++]);
        FbPrimitive p{FbPrimitive::Point, {}};
        int count = 0;
        switch (token) {
            case GL_POLYGON_TOKEN:
                p.kind = FbPrimitive::Polygon;
                count = static_cast<int>(buf[i++]);
                break;
            case GL_LINE_TOKEN:
                p.kind = FbPrimitive::Line;
                count = 2;
                break;
            case GL_LINE_RESET_TOKEN:
                p.kind = FbPrimitive::LineReset;
                count = 2;
                break;
            case GL_POINT_TOKEN:
            case GL_BITMAP_TOKEN:
            case GL_DRAW_PIXEL_TOKEN:
            case GL_COPY_PIXEL_TOKEN:
                count = 1;
                break;
            case GL_PASS_THROUGH_TOKEN:
                i += 1;
                continue;
            // An unknown token has no known length, so the walk cannot resume after it and returns
            // what it has.
            default:
                return out;
        }
        for (int k = 0; k < count; ++k, i += stride) p.v.push_back(vertexAt(i));
        out.push_back(p);
    }
    return out;
}

int windowHeight() {
    return glutGet(GLUT_WINDOW_HEIGHT);
}

}  // namespace testsupport
