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
