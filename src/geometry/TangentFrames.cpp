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

namespace kivUtil {
namespace detail {

void TangentBatch::flush()
{
    const unsigned int count = _count;
    if (count == 0) return;
    _count = 0;

    // Gather: the differences every later value is made of.
    for (unsigned int j = 0; j < count; ++j)
    {
        const kiv::Vec3& P1 = _positions[_corner[0][j]];
        const kiv::Vec3& P2 = _positions[_corner[1][j]];
        const kiv::Vec3& P3 = _positions[_corner[2][j]];
        const kiv::Vec2& uv1 = _texCoords[_corner[0][j]];
        const kiv::Vec2& uv2 = _texCoords[_corner[1][j]];
        const kiv::Vec2& uv3 = _texCoords[_corner[2][j]];
        for (unsigned int k = 0; k < 3; ++k)
        {
            _edge1[k][j] = P2[k] - P1[k];
            _edge2[k][j] = P3[k] - P1[k];
        }
        _du1[j] = uv2.x() - uv1.x();
        _dv1[j] = uv2.y() - uv1.y();
        _du2[j] = uv3.x() - uv1.x();
        _dv2[j] = uv3.y() - uv1.y();
    }

#if defined(__SSE2__)
    // Lanes past the last triangle compute on zeros and are never read.
    const unsigned int padded = (count + 3) & ~3u;
    for (unsigned int j = count; j < padded; ++j)
    {
        for (unsigned int k = 0; k < 3; ++k) _edge1[k][j] = _edge2[k][j] = 0.0f;
        _du1[j] = _dv1[j] = _du2[j] = _dv2[j] = 0.0f;
    }
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 zero = _mm_setzero_ps();
    const __m128 sign = _mm_set1_ps(-0.0f);
    for (unsigned int j = 0; j < padded; j += 4)
    {
        const __m128 du1 = _mm_load_ps(_du1 + j), dv1 = _mm_load_ps(_dv1 + j);
        const __m128 du2 = _mm_load_ps(_du2 + j), dv2 = _mm_load_ps(_dv2 + j);
        const __m128 vx = _mm_sub_ps(_mm_mul_ps(du1, dv2), _mm_mul_ps(dv1, du2));
        _mm_store_ps(_vx + j, vx);
        __m128 a[3], b[3];
        for (unsigned int k = 0; k < 3; ++k)
        {
            a[k] = _mm_load_ps(_edge1[k] + j);
            b[k] = _mm_load_ps(_edge2[k] + j);
            // V = (vx, dv1 b - a dv2, a du2 - du1 b), normalised when its length is positive.
            __m128 Vy = _mm_sub_ps(_mm_mul_ps(dv1, b[k]), _mm_mul_ps(a[k], dv2));
            __m128 Vz = _mm_sub_ps(_mm_mul_ps(a[k], du2), _mm_mul_ps(du1, b[k]));
            const __m128 length = _mm_sqrt_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(vx, vx), _mm_mul_ps(Vy, Vy)),
                                                         _mm_mul_ps(Vz, Vz)));
            const __m128 positive = _mm_cmpgt_ps(length, zero);
            const __m128 inv = _mm_or_ps(_mm_and_ps(positive, _mm_div_ps(one, length)), _mm_andnot_ps(positive, one));
            const __m128 Vx = _mm_mul_ps(vx, inv);
            Vy = _mm_mul_ps(Vy, inv);
            Vz = _mm_mul_ps(Vz, inv);
            _mm_store_ps(_tangent[k] + j, _mm_div_ps(_mm_xor_ps(Vy, sign), Vx));
            _mm_store_ps(_binormal[k] + j, _mm_div_ps(_mm_xor_ps(Vz, sign), Vx));
        }
        // Face normal (P2 - P1) x (P3 - P1).
        _mm_store_ps(_face[0] + j, _mm_sub_ps(_mm_mul_ps(a[1], b[2]), _mm_mul_ps(a[2], b[1])));
        _mm_store_ps(_face[1] + j, _mm_sub_ps(_mm_mul_ps(a[2], b[0]), _mm_mul_ps(a[0], b[2])));
        _mm_store_ps(_face[2] + j, _mm_sub_ps(_mm_mul_ps(a[0], b[1]), _mm_mul_ps(a[1], b[0])));
    }
#else
    for (unsigned int j = 0; j < count; ++j)
    {
        const float vx = _du1[j] * _dv2[j] - _dv1[j] * _du2[j];
        _vx[j] = vx;
        for (unsigned int k = 0; k < 3; ++k)
        {
            const float a = _edge1[k][j], b = _edge2[k][j];
            kiv::Vec3 V(vx, _dv1[j] * b - a * _dv2[j], a * _du2[j] - _du1[j] * b);
            V.normalize();
            _tangent[k][j] = -V.y() / V.x();
            _binormal[k][j] = -V.z() / V.x();
        }
        const kiv::Vec3 face = kiv::Vec3(_edge1[0][j], _edge1[1][j], _edge1[2][j]) ^
                               kiv::Vec3(_edge2[0][j], _edge2[1][j], _edge2[2][j]);
        for (unsigned int k = 0; k < 3; ++k) _face[k][j] = face[k];
    }
#endif

    // Locals, so that the stores below are not taken to change the pointers.
    const kiv::Vec3* normals = _normals;
    kiv::Vec4* tangentSums = _tangents;
    kiv::Vec4* binormalSums = _binormals;
    kiv::Vec4* normalSums = _normalSums;

    // Accumulate in triangle order. V.x == 0 (texture coordinates without area) gives no
    // tangent or binormal; V.x is NaN gives NaN ones, as the per-triangle form does.
    for (unsigned int j = 0; j < count; ++j)
    {
        const bool axesSet = !(_vx[j] == 0.0f);
        const unsigned int corners[3] = { _corner[0][j], _corner[1][j], _corner[2][j] };
        if (normals)
        {
            kiv::Vec3 tangent(0.0f, 0.0f, 0.0f);
            kiv::Vec3 binormal(0.0f, 0.0f, 0.0f);
            if (axesSet)
            {
                tangent.set(_tangent[0][j], _tangent[1][j], _tangent[2][j]);
                binormal.set(_binormal[0][j], _binormal[1][j], _binormal[2][j]);
            }
            for (unsigned int corner : corners)
            {
                const kiv::Vec3& N = normals[corner];
                tangentSums[corner] = kiv::Vec4((N ^ tangent) ^ N, 0.0f);
                binormalSums[corner] = kiv::Vec4(N ^ (binormal ^ N), 0.0f);
                normalSums[corner] += kiv::Vec4(N, 0.0f);
            }
            continue;
        }
#if defined(__SSE2__)
        // Whole-vector adds: w is 0 in every sum and 0 + 0 leaves it 0.
        const __m128 face = _mm_setr_ps(_face[0][j], _face[1][j], _face[2][j], 0.0f);
        if (axesSet)
        {
            const __m128 t = _mm_setr_ps(_tangent[0][j], _tangent[1][j], _tangent[2][j], 0.0f);
            const __m128 bn = _mm_setr_ps(_binormal[0][j], _binormal[1][j], _binormal[2][j], 0.0f);
            for (unsigned int corner : corners)
            {
                _mm_storeu_ps(tangentSums[corner].ptr(), _mm_add_ps(_mm_loadu_ps(tangentSums[corner].ptr()), t));
                _mm_storeu_ps(binormalSums[corner].ptr(), _mm_add_ps(_mm_loadu_ps(binormalSums[corner].ptr()), bn));
            }
        }
        for (unsigned int corner : corners)
            _mm_storeu_ps(normalSums[corner].ptr(), _mm_add_ps(_mm_loadu_ps(normalSums[corner].ptr()), face));
#else
        const kiv::Vec4 face(_face[0][j], _face[1][j], _face[2][j], 0.0f);
        for (unsigned int corner : corners)
        {
            if (axesSet)
            {
                for (unsigned int k = 0; k < 3; ++k)
                {
                    tangentSums[corner][k] += _tangent[k][j];
                    binormalSums[corner][k] += _binormal[k][j];
                }
            }
            normalSums[corner] += face;
        }
#endif
    }
}

namespace {

/** The frame of one vertex, as the four-wide form below computes it per lane. */
inline void finishFrame(kiv::Vec4& T, kiv::Vec4& B, kiv::Vec4& N)
{
    const kiv::Vec3 t(T.x(), T.y(), T.z());
    const kiv::Vec3 b(B.x(), B.y(), B.z());
    const kiv::Vec3 accumulated(N.x(), N.y(), N.z());
    const kiv::Vec3 cross = t ^ b;
    N = (cross * accumulated >= 0.0f) ? kiv::Vec4(cross, 0.0f) : kiv::Vec4(-cross, 0.0f);

    T.normalize();
    B.normalize();
    N.normalize();
}

#if defined(__SSE2__)
/** Vec4 normalize() on four vectors given as component registers x, y, z, w. */
inline void normalizeLanes(__m128& x, __m128& y, __m128& z, __m128& w)
{
    const __m128 norm = _mm_sqrt_ps(_mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(x, x), _mm_mul_ps(y, y)),
                                                          _mm_mul_ps(z, z)), _mm_mul_ps(w, w)));
    const __m128 positive = _mm_cmpgt_ps(norm, _mm_setzero_ps());
    const __m128 inv = _mm_div_ps(_mm_set1_ps(1.0f), norm);
    x = _mm_or_ps(_mm_and_ps(positive, _mm_mul_ps(x, inv)), _mm_andnot_ps(positive, x));
    y = _mm_or_ps(_mm_and_ps(positive, _mm_mul_ps(y, inv)), _mm_andnot_ps(positive, y));
    z = _mm_or_ps(_mm_and_ps(positive, _mm_mul_ps(z, inv)), _mm_andnot_ps(positive, z));
    w = _mm_or_ps(_mm_and_ps(positive, _mm_mul_ps(w, inv)), _mm_andnot_ps(positive, w));
}
#endif

}

void finishTangentFrames(kiv::Vec4* tangents, kiv::Vec4* binormals, kiv::Vec4* normals, unsigned int count)
{
    unsigned int i = 0;
#if defined(__SSE2__)
    // Four vertices at a time, transposed so that lanes are vertices: the same operations
    // per vertex as finishFrame, with the square roots and divisions of four vertices in
    // one instruction each.
    const __m128 sign = _mm_set1_ps(-0.0f);
    for (; i + 4 <= count; i += 4)
    {
        __m128 tx = _mm_loadu_ps(tangents[i].ptr()), ty = _mm_loadu_ps(tangents[i + 1].ptr());
        __m128 tz = _mm_loadu_ps(tangents[i + 2].ptr()), tw = _mm_loadu_ps(tangents[i + 3].ptr());
        _MM_TRANSPOSE4_PS(tx, ty, tz, tw);
        __m128 bx = _mm_loadu_ps(binormals[i].ptr()), by = _mm_loadu_ps(binormals[i + 1].ptr());
        __m128 bz = _mm_loadu_ps(binormals[i + 2].ptr()), bw = _mm_loadu_ps(binormals[i + 3].ptr());
        _MM_TRANSPOSE4_PS(bx, by, bz, bw);
        __m128 nx = _mm_loadu_ps(normals[i].ptr()), ny = _mm_loadu_ps(normals[i + 1].ptr());
        __m128 nz = _mm_loadu_ps(normals[i + 2].ptr()), nw = _mm_loadu_ps(normals[i + 3].ptr());
        _MM_TRANSPOSE4_PS(nx, ny, nz, nw);

        // cross = t x b; the normal is cross or -cross, whichever agrees with the sum.
        __m128 cx = _mm_sub_ps(_mm_mul_ps(ty, bz), _mm_mul_ps(tz, by));
        __m128 cy = _mm_sub_ps(_mm_mul_ps(tz, bx), _mm_mul_ps(tx, bz));
        __m128 cz = _mm_sub_ps(_mm_mul_ps(tx, by), _mm_mul_ps(ty, bx));
        const __m128 dot = _mm_add_ps(_mm_add_ps(_mm_mul_ps(cx, nx), _mm_mul_ps(cy, ny)), _mm_mul_ps(cz, nz));
        const __m128 flip = _mm_andnot_ps(_mm_cmpge_ps(dot, _mm_setzero_ps()), sign);
        nx = _mm_xor_ps(cx, flip);
        ny = _mm_xor_ps(cy, flip);
        nz = _mm_xor_ps(cz, flip);
        nw = _mm_setzero_ps();

        normalizeLanes(tx, ty, tz, tw);
        normalizeLanes(bx, by, bz, bw);
        normalizeLanes(nx, ny, nz, nw);

        _MM_TRANSPOSE4_PS(tx, ty, tz, tw);
        _mm_storeu_ps(tangents[i].ptr(), tx);
        _mm_storeu_ps(tangents[i + 1].ptr(), ty);
        _mm_storeu_ps(tangents[i + 2].ptr(), tz);
        _mm_storeu_ps(tangents[i + 3].ptr(), tw);
        _MM_TRANSPOSE4_PS(bx, by, bz, bw);
        _mm_storeu_ps(binormals[i].ptr(), bx);
        _mm_storeu_ps(binormals[i + 1].ptr(), by);
        _mm_storeu_ps(binormals[i + 2].ptr(), bz);
        _mm_storeu_ps(binormals[i + 3].ptr(), bw);
        _MM_TRANSPOSE4_PS(nx, ny, nz, nw);
        _mm_storeu_ps(normals[i].ptr(), nx);
        _mm_storeu_ps(normals[i + 1].ptr(), ny);
        _mm_storeu_ps(normals[i + 2].ptr(), nz);
        _mm_storeu_ps(normals[i + 3].ptr(), nw);
    }
#endif
    for (; i < count; ++i) finishFrame(tangents[i], binormals[i], normals[i]);
}

}
}
