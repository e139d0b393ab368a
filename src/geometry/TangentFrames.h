#ifndef KIVUTIL_GEOMETRY_TANGENTFRAMES_H
#define KIVUTIL_GEOMETRY_TANGENTFRAMES_H

#include <kiv/GL>
#include <kiv/Vec2>
#include <kiv/Vec3>
#include <kiv/Vec4>

#include <vector>

namespace kivUtil {
namespace detail {

/** One triangle's corners as the tangent computation needs them. */
struct TangentTriangle
{
    kiv::Vec3 position[3];
    kiv::Vec3 normal[3];
    kiv::Vec2 uv[3];
    bool hasNormals = false;
};

/** Adds one triangle's contribution to the frames of its corner vertices a, b, c.
  * Without normals the per-axis tangent and binormal values and the unnormalised face
  * normal are added; with normals each corner's tangent and binormal are replaced by the
  * triangle's values projected onto the plane of that corner's normal, and the normal is
  * added. O(1). */
void addTriangleTangents(const TangentTriangle& triangle, unsigned int a, unsigned int b, unsigned int c,
                         kiv::Vec4* tangents, kiv::Vec4* binormals, kiv::Vec4* normals);

/** Turns accumulated frames into unit frames: the normal becomes tangent x binormal, its
  * sign chosen to agree with the accumulated normal; all three are normalised. O(count). */
void finishTangentFrames(kiv::Vec4* tangents, kiv::Vec4* binormals, kiv::Vec4* normals, unsigned int count);

/** Calls emit(iA, iB, iC) with positions inside a primitive run for every triangle of a
  * surface mode up to GL_QUADS, strips alternating so every triangle keeps the strip's
  * winding. lengths, when given, splits strips and fans into separate runs. Returns false
  * (emitting nothing) for modes above GL_QUADS; points and lines emit nothing. */
template<class Emit>
bool forEachTangentTriangle(GLenum mode, unsigned int numIndices, const std::vector<GLsizei>* lengths, Emit emit)
{
    switch (mode)
    {
        case GL_TRIANGLES:
            for (unsigned int i = 0; i + 2 < numIndices; i += 3) emit(i, i + 1, i + 2);
            return true;
        case GL_TRIANGLE_STRIP:
            if (lengths)
            {
                unsigned int p = 0;
                for (GLsizei length : *lengths)
                {
                    for (GLsizei k = 0; k + 2 < length; ++k, ++p)
                    {
                        if (k % 2 == 0) emit(p, p + 1, p + 2);
                        else emit(p + 1, p, p + 2);
                    }
                    p += length >= 2 ? 2 : static_cast<unsigned int>(length > 0 ? length : 0);
                }
            }
            else
            {
                for (unsigned int i = 0; i + 2 < numIndices; ++i)
                {
                    if (i % 2 == 0) emit(i, i + 1, i + 2);
                    else emit(i + 1, i, i + 2);
                }
            }
            return true;
        case GL_TRIANGLE_FAN:
            if (lengths)
            {
                unsigned int p = 0;
                for (GLsizei length : *lengths)
                {
                    for (GLsizei k = 0; k + 2 < length; ++k)
                        emit(p, p + static_cast<unsigned int>(k) + 1, p + static_cast<unsigned int>(k) + 2);
                    p += static_cast<unsigned int>(length > 0 ? length : 0);
                }
            }
            else
            {
                for (unsigned int i = 0; i + 2 < numIndices; ++i) emit(0, i + 1, i + 2);
            }
            return true;
        case GL_QUADS:
            for (unsigned int i = 0; i + 3 < numIndices; i += 4)
            {
                emit(i, i + 1, i + 2);
                emit(i + 2, i + 3, i);
            }
            return true;
        case GL_POINTS:
        case GL_LINES:
        case GL_LINE_LOOP:
        case GL_LINE_STRIP:
            return true;
        default:
            return false;
    }
}

}
}

#endif
