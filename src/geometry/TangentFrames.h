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
  * winding. lengths, when given, splits strips and fans into separate runs. Only triangles
  * whose positions all lie below positionLimit are emitted; the others are added to
  * beyond. Positions only grow along a run, so the walk stops at the limit and costs
  * O(positionLimit + lengths) however long the runs claim to be. Returns false (emitting
  * nothing) for modes above GL_QUADS; points and lines emit nothing. */
template<class Emit>
bool forEachTangentTriangle(GLenum mode, unsigned int numIndices, const std::vector<GLsizei>* lengths,
                            unsigned long long positionLimit, unsigned long long& beyond, Emit emit)
{
    // One run of n positions from start: triangle k uses positions up to start + k + 2.
    auto strip = [&](unsigned long long start, unsigned long long n, bool fan)
    {
        const unsigned long long triangles = n >= 3 ? n - 2 : 0;
        for (unsigned long long k = 0; k < triangles; ++k)
        {
            if (start + k + 2 >= positionLimit)
            {
                beyond += triangles - k;
                return;
            }
            const unsigned int q = static_cast<unsigned int>(start + k);
            const unsigned int p = static_cast<unsigned int>(start);
            if (fan) emit(p, q + 1, q + 2);
            else if (k % 2 == 0) emit(q, q + 1, q + 2);
            else emit(q + 1, q, q + 2);
        }
    };
    auto runs = [&](bool fan)
    {
        if (!lengths)
        {
            if (fan)
            {
                // One fan around position 0.
                const unsigned long long triangles = numIndices >= 3 ? numIndices - 2u : 0u;
                for (unsigned long long k = 0; k < triangles; ++k)
                {
                    if (k + 2 >= positionLimit)
                    {
                        beyond += triangles - k;
                        return;
                    }
                    emit(0u, static_cast<unsigned int>(k + 1), static_cast<unsigned int>(k + 2));
                }
                return;
            }
            strip(0, numIndices, false);
            return;
        }
        // Summed wide: the lengths may add up past 32 bits.
        unsigned long long start = 0;
        for (GLsizei length : *lengths)
        {
            const unsigned long long n = length > 0 ? static_cast<unsigned long long>(length) : 0u;
            strip(start, n, fan);
            start += n;
        }
    };
    switch (mode)
    {
        case GL_TRIANGLES:
        {
            const unsigned long long triangles = numIndices / 3;
            for (unsigned long long t = 0; t < triangles; ++t)
            {
                const unsigned long long i = 3 * t;
                if (i + 2 >= positionLimit)
                {
                    beyond += triangles - t;
                    break;
                }
                emit(static_cast<unsigned int>(i), static_cast<unsigned int>(i + 1), static_cast<unsigned int>(i + 2));
            }
            return true;
        }
        case GL_TRIANGLE_STRIP:
            runs(false);
            return true;
        case GL_TRIANGLE_FAN:
            runs(true);
            return true;
        case GL_QUADS:
        {
            const unsigned long long quads = numIndices / 4;
            for (unsigned long long q = 0; q < quads; ++q)
            {
                const unsigned int i = static_cast<unsigned int>(4 * q);
                if (i + 2ull >= positionLimit)
                {
                    beyond += 2 * (quads - q);
                    break;
                }
                emit(i, i + 1, i + 2);
                if (i + 3ull >= positionLimit)
                {
                    beyond += 1 + 2 * (quads - q - 1);
                    break;
                }
                emit(i + 2, i + 3, i);
            }
            return true;
        }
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
