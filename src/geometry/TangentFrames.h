#ifndef KIVUTIL_GEOMETRY_TANGENTFRAMES_H
#define KIVUTIL_GEOMETRY_TANGENTFRAMES_H

#include <kiv/GL>
#include <kiv/Vec2>
#include <kiv/Vec3>
#include <kiv/Vec4>

#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

/** The per-axis plane method for one triangle: tangent[k] = -V.y / V.x and binormal[k] =
  * -V.z / V.x, with V the normalised normal of the plane through (P[k], s, t) at the three
  * corners. V.x depends on the texture coordinates alone, so either every axis has a value
  * or none has. Returns false for none. */
inline bool axisDerivatives(const TangentTriangle& triangle, kiv::Vec3& tangent, kiv::Vec3& binormal)
{
    const kiv::Vec3& P1 = triangle.position[0];
    const kiv::Vec3& P2 = triangle.position[1];
    const kiv::Vec3& P3 = triangle.position[2];
    const float du1 = triangle.uv[1].x() - triangle.uv[0].x(), dv1 = triangle.uv[1].y() - triangle.uv[0].y();
    const float du2 = triangle.uv[2].x() - triangle.uv[0].x(), dv2 = triangle.uv[2].y() - triangle.uv[0].y();
    // edge1 = (P2[k] - P1[k], du1, dv1), edge2 = (P3[k] - P1[k], du2, dv2), V = edge1 x edge2.
    const float vx = du1 * dv2 - dv1 * du2;
    if (vx == 0.0f) return false;
#if defined(__SSE2__)
    // The three axes side by side in one SSE register (lane 3 repeats lane 0): the same
    // IEEE operations in the same order as one axis at a time, so the same bits.
    const __m128 a = _mm_setr_ps(P2.x() - P1.x(), P2.y() - P1.y(), P2.z() - P1.z(), P2.x() - P1.x());
    const __m128 b = _mm_setr_ps(P3.x() - P1.x(), P3.y() - P1.y(), P3.z() - P1.z(), P3.x() - P1.x());
    __m128 Vx = _mm_set1_ps(vx);
    __m128 Vy = _mm_sub_ps(_mm_mul_ps(_mm_set1_ps(dv1), b), _mm_mul_ps(a, _mm_set1_ps(dv2)));
    __m128 Vz = _mm_sub_ps(_mm_mul_ps(a, _mm_set1_ps(du2)), _mm_mul_ps(_mm_set1_ps(du1), b));
    const __m128 length = _mm_sqrt_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(Vx, Vx), _mm_mul_ps(Vy, Vy)), _mm_mul_ps(Vz, Vz)));
    // normalize() scales only a vector of positive length; scaling by 1 changes nothing.
    const __m128 positive = _mm_cmpgt_ps(length, _mm_setzero_ps());
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 inv = _mm_or_ps(_mm_and_ps(positive, _mm_div_ps(one, length)), _mm_andnot_ps(positive, one));
    Vx = _mm_mul_ps(Vx, inv);
    Vy = _mm_mul_ps(Vy, inv);
    Vz = _mm_mul_ps(Vz, inv);
    const __m128 sign = _mm_set1_ps(-0.0f);
    alignas(16) float t[4], bn[4];
    _mm_store_ps(t, _mm_div_ps(_mm_xor_ps(Vy, sign), Vx));
    _mm_store_ps(bn, _mm_div_ps(_mm_xor_ps(Vz, sign), Vx));
    tangent.set(t[0], t[1], t[2]);
    binormal.set(bn[0], bn[1], bn[2]);
#else
    for (unsigned int k = 0; k < 3; ++k)
    {
        kiv::Vec3 V(vx, dv1 * (P3[k] - P1[k]) - (P2[k] - P1[k]) * dv2, (P2[k] - P1[k]) * du2 - du1 * (P3[k] - P1[k]));
        V.normalize();
        tangent[k] = -V.y() / V.x();
        binormal[k] = -V.z() / V.x();
    }
#endif
    return true;
}

/** Adds one triangle's contribution to the frames of its corner vertices a, b, c.
  * Without normals the per-axis tangent and binormal values and the unnormalised face
  * normal are added; with normals each corner's tangent and binormal are replaced by the
  * triangle's values projected onto the plane of that corner's normal, and the normal is
  * added. O(1). */
inline void addTriangleTangents(const TangentTriangle& triangle, unsigned int a, unsigned int b, unsigned int c,
                         kiv::Vec4* tangents, kiv::Vec4* binormals, kiv::Vec4* normals)
{
    const kiv::Vec3& P1 = triangle.position[0];
    const kiv::Vec3& P2 = triangle.position[1];
    const kiv::Vec3& P3 = triangle.position[2];

    kiv::Vec3 tangent(0.0f, 0.0f, 0.0f);
    kiv::Vec3 binormal(0.0f, 0.0f, 0.0f);
    const bool axesSet = axisDerivatives(triangle, tangent, binormal);

    if (triangle.hasNormals)
    {
        const unsigned int corners[3] = { a, b, c };
        for (unsigned int i = 0; i < 3; ++i)
        {
            const kiv::Vec3& N = triangle.normal[i];
            tangents[corners[i]] = kiv::Vec4((N ^ tangent) ^ N, 0.0f);
            binormals[corners[i]] = kiv::Vec4(N ^ (binormal ^ N), 0.0f);
            normals[corners[i]] += kiv::Vec4(N, 0.0f);
        }
    }
    else
    {
        if (axesSet)
        {
#if defined(__SSE2__)
            // Whole-vector adds: w is 0 in every accumulated tangent and binormal, and 0 + 0
            // leaves it 0, so x, y and z get exactly the per-component sums.
            const __m128 t = _mm_setr_ps(tangent.x(), tangent.y(), tangent.z(), 0.0f);
            const __m128 bn = _mm_setr_ps(binormal.x(), binormal.y(), binormal.z(), 0.0f);
            for (unsigned int corner : { a, b, c })
            {
                _mm_storeu_ps(tangents[corner].ptr(), _mm_add_ps(_mm_loadu_ps(tangents[corner].ptr()), t));
                _mm_storeu_ps(binormals[corner].ptr(), _mm_add_ps(_mm_loadu_ps(binormals[corner].ptr()), bn));
            }
#else
            for (unsigned int k = 0; k < 3; ++k)
            {
                tangents[a][k] += tangent[k];
                tangents[b][k] += tangent[k];
                tangents[c][k] += tangent[k];
                binormals[a][k] += binormal[k];
                binormals[b][k] += binormal[k];
                binormals[c][k] += binormal[k];
            }
#endif
        }
        const kiv::Vec4 face((P2 - P1) ^ (P3 - P1), 0.0f);
        normals[a] += face;
        normals[b] += face;
        normals[c] += face;
    }
}

/** The frames of many triangles at a time, for Vec3 positions (and normals) with Vec2
  * texture coordinates: add() collects triangles, flush() computes their per-axis values
  * and face normals four triangles side by side (lanes are triangles, so the square roots
  * and divisions of different triangles overlap instead of waiting on each other) and then
  * adds them to the corner vertices in the order the triangles came. Every value goes
  * through the same IEEE operations in the same order as addTriangleTangents, so the
  * frames are the same bits. Inputs and outputs must not overlap. Call flush() before
  * other code touches the outputs. */
class TangentBatch
{
    public:
        TangentBatch(const kiv::Vec3* positions, const kiv::Vec2* texCoords, const kiv::Vec3* normals,
                     kiv::Vec4* tangents, kiv::Vec4* binormals, kiv::Vec4* normalSums)
            : _positions(positions), _texCoords(texCoords), _normals(normals), _tangents(tangents),
              _binormals(binormals), _normalSums(normalSums)
        {
        }

        /** Queues the triangle of vertex indices a, b, c (each valid in every array). */
        inline void add(unsigned int a, unsigned int b, unsigned int c)
        {
            _corner[0][_count] = a;
            _corner[1][_count] = b;
            _corner[2][_count] = c;
            if (++_count == Capacity) flush();
        }

        /** Computes and adds every queued triangle. */
        void flush();

    private:
        static constexpr unsigned int Capacity = 64;

        const kiv::Vec3* _positions;
        const kiv::Vec2* _texCoords;
        const kiv::Vec3* _normals;
        kiv::Vec4* _tangents;
        kiv::Vec4* _binormals;
        kiv::Vec4* _normalSums;
        unsigned int _count = 0;
        unsigned int _corner[3][Capacity];
        // Per triangle, structure of arrays: P2 - P1 and P3 - P1 per axis, the texture
        // coordinate differences, then the results.
        alignas(16) float _edge1[3][Capacity];
        alignas(16) float _edge2[3][Capacity];
        alignas(16) float _du1[Capacity];
        alignas(16) float _dv1[Capacity];
        alignas(16) float _du2[Capacity];
        alignas(16) float _dv2[Capacity];
        alignas(16) float _vx[Capacity];
        alignas(16) float _tangent[3][Capacity];
        alignas(16) float _binormal[3][Capacity];
        alignas(16) float _face[3][Capacity];
};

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
