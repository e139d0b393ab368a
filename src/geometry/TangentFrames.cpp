// Per-vertex tangent frames (tangent, binormal, normal) from positions and texture
// coordinates, for normal mapping.
//
// Method: for each triangle and each coordinate axis k, the plane through the corner
// points (P[k], s, t) gives dP[k]/ds and dP[k]/dt from its normal V as -V.y/V.x and
// -V.z/V.x; those are the k-th components of the tangent (direction of growing s) and the
// binormal (growing t). Frames are summed over the triangles of each vertex (or, with given
// normals, projected onto the normal's plane), and finally the normal is rebuilt as
// tangent x binormal with the sign of the accumulated normal.
// Cost: O(1) per triangle, O(n) for the final pass. Input: any triangles; those with
// degenerate texture coordinates (V.x = 0) add no tangent or binormal. The frame's normal
// is exactly perpendicular to tangent and binormal; tangent and binormal are perpendicular
// only as far as the texture mapping is free of shear.

#include "TangentFrames.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kivUtil {
namespace detail {

namespace {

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

}

void addTriangleTangents(const TangentTriangle& triangle, unsigned int a, unsigned int b, unsigned int c,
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
            for (unsigned int k = 0; k < 3; ++k)
            {
                tangents[a][k] += tangent[k];
                tangents[b][k] += tangent[k];
                tangents[c][k] += tangent[k];
                binormals[a][k] += binormal[k];
                binormals[b][k] += binormal[k];
                binormals[c][k] += binormal[k];
            }
        }
        const kiv::Vec4 face((P2 - P1) ^ (P3 - P1), 0.0f);
        normals[a] += face;
        normals[b] += face;
        normals[c] += face;
    }
}

void finishTangentFrames(kiv::Vec4* tangents, kiv::Vec4* binormals, kiv::Vec4* normals, unsigned int count)
{
    for (unsigned int i = 0; i < count; ++i)
    {
        kiv::Vec4& T = tangents[i];
        kiv::Vec4& B = binormals[i];
        kiv::Vec4& N = normals[i];

        const kiv::Vec3 t(T.x(), T.y(), T.z());
        const kiv::Vec3 b(B.x(), B.y(), B.z());
        const kiv::Vec3 accumulated(N.x(), N.y(), N.z());
        const kiv::Vec3 cross = t ^ b;
        N = (cross * accumulated >= 0.0f) ? kiv::Vec4(cross, 0.0f) : kiv::Vec4(-cross, 0.0f);

        T.normalize();
        B.normalize();
        N.normalize();
    }
}

}
}
