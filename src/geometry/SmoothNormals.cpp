// Smooth vertex normals: the normalised sum of the area-weighted face normals of all
// triangles touching a vertex's position.
//
// Method: vertices are grouped by exact position once, through an open-addressing hash
// table keyed on the coordinates (0 and -0 hash alike, as they compare equal), so that each
// triangle corner adds its face normal to its group in O(1); vertices that share a position
// (texture or colour seams) therefore share a normal. Every vertex of a group receives the
// same additions in the same order as if each were accumulated separately, so the result
// does not depend on the grouping.
// Cost: O(n) expected time for n vertices, O(n) memory, plus O(1) per triangle corner.
// Input: finite positions (the caller checks; NaN equals nothing); degenerate triangles
// add a zero normal. Face normals are summed in double precision, so that even positions
// near the float limits give finite unit normals.

#include "SmoothNormals.h"

#include <cstdint>
#include <cstring>

namespace kivUtil {
namespace detail {

namespace {

std::uint32_t coordinateBits(float value)
{
    // -0 and 0 compare equal and must land in the same slot.
    if (value == 0.0f) value = 0.0f;
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

std::uint64_t mix(std::uint64_t h)
{
    // The finaliser of splitmix64: every input bit affects every output bit.
    h ^= h >> 30;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 27;
    h *= 0x94D049BB133111EBull;
    return h ^ (h >> 31);
}

std::uint64_t hashPosition(const kiv::Vec3& p)
{
    const std::uint64_t xy = (std::uint64_t(coordinateBits(p.x())) << 32) | coordinateBits(p.y());
    return mix(mix(xy) ^ coordinateBits(p.z()));
}

}

SmoothNormalAccumulator::SmoothNormalAccumulator(const kiv::Vec3* positions, unsigned int count)
    : _positions(positions), _group(count), _sums(count)
{
    // Table of at least twice the vertex count; a slot holds the first vertex index of a
    // position plus one (0 = empty). Vertices are visited in index order, so a group's
    // representative is its lowest vertex index.
    std::size_t size = 16;
    while (size < 2 * std::size_t(count)) size *= 2;
    std::vector<unsigned int> slots(size, 0u);
    const std::size_t mask = size - 1;
    for (unsigned int i = 0; i < count; ++i)
    {
        std::size_t slot = static_cast<std::size_t>(hashPosition(positions[i])) & mask;
        for (;;)
        {
            const unsigned int entry = slots[slot];
            if (entry == 0)
            {
                slots[slot] = i + 1;
                _group[i] = i;
                break;
            }
            if (positions[entry - 1] == positions[i])
            {
                _group[i] = entry - 1;
                break;
            }
            slot = (slot + 1) & mask;
        }
    }
}

void SmoothNormalAccumulator::addTriangleNormal(unsigned int a, unsigned int b, unsigned int c)
{
    const kiv::Vec3d pa(_positions[a]);
    const kiv::Vec3d normal = (kiv::Vec3d(_positions[b]) - pa) ^ (kiv::Vec3d(_positions[c]) - pa);
    _sums[_group[a]] += normal;
    _sums[_group[b]] += normal;
    _sums[_group[c]] += normal;
}

void SmoothNormalAccumulator::spreadNormals(kiv::Vec3* normals) const
{
    for (std::size_t i = 0; i < _group.size(); ++i)
    {
        kiv::Vec3d sum = _sums[_group[i]];
        sum.normalize();
        normals[i].set(static_cast<float>(sum.x()), static_cast<float>(sum.y()), static_cast<float>(sum.z()));
    }
}

}
}
