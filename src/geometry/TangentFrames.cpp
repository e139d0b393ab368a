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

void addTriangleTangents(const TangentTriangle& triangle, unsigned int a, unsigned int b, unsigned int c,
                         kiv::Vec4* tangents, kiv::Vec4* binormals, kiv::Vec4* normals)
{
    const kiv::Vec3& P1 = triangle.position[0];
    const kiv::Vec3& P2 = triangle.position[1];
    const kiv::Vec3& P3 = triangle.position[2];
    const kiv::Vec2& uv1 = triangle.uv[0];
    const kiv::Vec2& uv2 = triangle.uv[1];
    const kiv::Vec2& uv3 = triangle.uv[2];

    kiv::Vec3 tangent(0.0f, 0.0f, 0.0f);
    kiv::Vec3 binormal(0.0f, 0.0f, 0.0f);
    bool axisSet[3] = { false, false, false };
    for (unsigned int k = 0; k < 3; ++k)
    {
        const kiv::Vec3 edge1(P2[k] - P1[k], uv2.x() - uv1.x(), uv2.y() - uv1.y());
        const kiv::Vec3 edge2(P3[k] - P1[k], uv3.x() - uv1.x(), uv3.y() - uv1.y());
        kiv::Vec3 V = edge1 ^ edge2;
        if (V.x() != 0.0f)
        {
            V.normalize();
            tangent[k] = -V.y() / V.x();
            binormal[k] = -V.z() / V.x();
            axisSet[k] = true;
        }
    }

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
        for (unsigned int k = 0; k < 3; ++k)
        {
            if (!axisSet[k]) continue;
            tangents[a][k] += tangent[k];
            tangents[b][k] += tangent[k];
            tangents[c][k] += tangent[k];
            binormals[a][k] += binormal[k];
            binormals[b][k] += binormal[k];
            binormals[c][k] += binormal[k];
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
