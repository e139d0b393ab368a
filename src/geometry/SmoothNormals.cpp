// Smooth vertex normals: the normalised sum of the area-weighted face normals of all
// triangles touching a vertex's position.
//
// Method: vertices are grouped by exact position once (sort of vertex indices by position,
// lexicographic x, y, z), so that each triangle corner adds its face normal to its group in
// O(1); vertices that share a position (texture or colour seams) therefore share a normal.
// Every vertex of a group receives the same additions in the same order as if each were
// accumulated separately, so the result does not depend on the grouping.
// Cost: O(n log n) time for n vertices, O(n) memory, plus O(1) per triangle corner.
// Input: finite positions (NaN breaks the ordering); degenerate triangles add a zero normal.

#include "SmoothNormals.h"

#include <algorithm>
#include <numeric>

namespace kivUtil {
namespace detail {

SmoothNormalAccumulator::SmoothNormalAccumulator(const kiv::Vec3* positions, unsigned int count)
    : _positions(positions), _group(count), _sums(count)
{
    std::vector<unsigned int> order(count);
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(),
                     [positions](unsigned int lhs, unsigned int rhs) { return positions[lhs] < positions[rhs]; });

    // Within a run of equal positions the stable sort keeps index order: the run's first
    // element is its lowest vertex index.
    for (unsigned int k = 0; k < count;)
    {
        unsigned int end = k + 1;
        while (end < count && positions[order[end]] == positions[order[k]]) ++end;
        for (unsigned int j = k; j < end; ++j) _group[order[j]] = order[k];
        k = end;
    }
}

void SmoothNormalAccumulator::addTriangleNormal(unsigned int a, unsigned int b, unsigned int c)
{
    const kiv::Vec3& pa = _positions[a];
    const kiv::Vec3 normal = (_positions[b] - pa) ^ (_positions[c] - pa);
    _sums[_group[a]] += normal;
    _sums[_group[b]] += normal;
    _sums[_group[c]] += normal;
}

void SmoothNormalAccumulator::spreadNormals(kiv::Vec3* normals) const
{
    for (std::size_t i = 0; i < _group.size(); ++i)
    {
        normals[i] = _sums[_group[i]];
        normals[i].normalize();
    }
}

}
}
