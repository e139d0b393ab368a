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

/** NaN and the infinities have every exponent bit set. */
inline bool nonFiniteBits(std::uint32_t bits)
{
    return (bits & 0x7F800000u) == 0x7F800000u;
}

}

SmoothNormalAccumulator::SmoothNormalAccumulator(const kiv::Vec3* positions, unsigned int count)
    : _positions(positions), _count(count), _allFinite(true), _groupStorage(new unsigned int[count]),
      _sumStorage(count), _group(_groupStorage.get()), _sums(_sumStorage.data())
{
    // Table of at least twice the vertex count; a slot holds the first vertex index of a
    // position plus one (0 = empty) and 32 further bits of the position's hash, so that
    // positions are compared (a read at a random vertex) only when those bits agree.
    // Vertices are visited in index order, so a group's representative is its lowest
    // vertex index. The slot comes from the high bits of a multiplicative hash of the
    // three coordinates (a few multiplications per vertex).
    unsigned int bits = 4;
    while ((std::size_t(1) << bits) < 2 * std::size_t(count)) ++bits;
    const std::size_t size = std::size_t(1) << bits;
    const unsigned int shift = 64 - bits;
    struct Slot
    {
        std::uint32_t entry;
        std::uint32_t tag;
    };
    std::unique_ptr<Slot[]> slots(new Slot[size]());
    const std::size_t mask = size - 1;
    std::uint32_t nonFinite = 0;
    for (unsigned int i = 0; i < count; ++i)
    {
        const std::uint32_t x = coordinateBits(positions[i].x());
        const std::uint32_t y = coordinateBits(positions[i].y());
        const std::uint32_t z = coordinateBits(positions[i].z());
        nonFinite |= nonFiniteBits(x) | nonFiniteBits(y) | nonFiniteBits(z);
        std::uint64_t h = ((std::uint64_t(x) << 32) | y) ^ (std::uint64_t(z) * 0x9E3779B97F4A7C15ull);
        h *= 0xBF58476D1CE4E5B9ull;
        h ^= h >> 29;
        h *= 0x94D049BB133111EBull;
        const std::uint32_t tag = static_cast<std::uint32_t>(h);
        std::size_t slot = static_cast<std::size_t>(h >> shift);
        for (;;)
        {
            const Slot entry = slots[slot];
            if (entry.entry == 0)
            {
                slots[slot] = Slot{ i + 1, tag };
                _group[i] = i;
                break;
            }
            if (entry.tag == tag && positions[entry.entry - 1] == positions[i])
            {
                _group[i] = entry.entry - 1;
                break;
            }
            slot = (slot + 1) & mask;
        }
    }
    _allFinite = nonFinite == 0;
}

void SmoothNormalAccumulator::spreadNormals(kiv::Vec3* normals) const
{
    for (unsigned int i = 0; i < _count; ++i)
    {
        kiv::Vec3d sum = _sums[_group[i]];
        sum.normalize();
        normals[i].set(static_cast<float>(sum.x()), static_cast<float>(sum.y()), static_cast<float>(sum.z()));
    }
}

}
}
