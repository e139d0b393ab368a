#ifndef KIVUTIL_GEOMETRY_SMOOTHNORMALS_H
#define KIVUTIL_GEOMETRY_SMOOTHNORMALS_H

#include <kiv/Vec3>
#include <kiv/Vec3d>

#include <vector>

namespace kivUtil {
namespace detail {

/** Smooth per-vertex normals over plain arrays. Usage: groupCoincidentPositions once, then
  * addTriangleNormal per triangle, then spreadNormals. Positions must be finite. */
class SmoothNormalAccumulator
{
    public:
        /** Groups the vertices of positions[0 .. count-1] by exact position. O(n) expected. */
        SmoothNormalAccumulator(const kiv::Vec3* positions, unsigned int count);

        /** Adds the unnormalised face normal (b - a) x (c - a) of the triangle of vertex
          * indices a, b, c (each below count) to the positions of its three corners, so
          * larger triangles weigh more. Computed and summed in double precision: with
          * single precision the products of large (finite) coordinates overflow and give
          * NaN normals. O(1). */
        void addTriangleNormal(unsigned int a, unsigned int b, unsigned int c);

        /** Writes the normalised sum of every vertex's position into normals[0 .. count-1];
          * vertices of no triangle get (0,0,0). O(n). */
        void spreadNormals(kiv::Vec3* normals) const;

        /** The group (first vertex index of equal position) of each vertex. */
        const std::vector<unsigned int>& getGroups() const { return _group; }

    private:
        const kiv::Vec3* _positions;
        std::vector<unsigned int> _group;
        std::vector<kiv::Vec3d> _sums;
};

}
}

#endif
