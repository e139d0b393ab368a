#ifndef KIVUTIL_GEOMETRY_SMOOTHNORMALS_H
#define KIVUTIL_GEOMETRY_SMOOTHNORMALS_H

#include <kiv/Vec3>
#include <kiv/Vec3d>

#include <memory>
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
        inline void addTriangleNormal(unsigned int a, unsigned int b, unsigned int c)
        {
            const kiv::Vec3d pa(_positions[a]);
            const kiv::Vec3d normal = (kiv::Vec3d(_positions[b]) - pa) ^ (kiv::Vec3d(_positions[c]) - pa);
            _sums[_group[a]] += normal;
            _sums[_group[b]] += normal;
            _sums[_group[c]] += normal;
        }

        /** Writes the normalised sum of every vertex's position into normals[0 .. count-1];
          * vertices of no triangle get (0,0,0). O(n). */
        void spreadNormals(kiv::Vec3* normals) const;

        /** The group (first vertex index of equal position) of vertex i. */
        unsigned int getGroup(unsigned int i) const { return _group[i]; }

        /** False when some position is NaN or infinite (the groups are then meaningless). */
        bool allFinite() const { return _allFinite; }

    private:
        const kiv::Vec3* _positions;
        unsigned int _count;
        bool _allFinite;
        // Flat arrays: the groups are written in full before use, so they are left
        // uninitialised; the sums start at zero.
        std::unique_ptr<unsigned int[]> _groupStorage;
        std::vector<kiv::Vec3d> _sumStorage;
        unsigned int* _group;
        kiv::Vec3d* _sums;
};

}
}

#endif
