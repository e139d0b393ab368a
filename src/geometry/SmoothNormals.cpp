// Smooth vertex normals: the normalised sum of the area-weighted face normals of all
// triangles touching a vertex's position.
//
// Method: vertices are grouped by exact position once, by radix-sorting them on a hash of
// their coordinates (0 and -0 hash alike, as they compare equal), so that each triangle
// corner adds its face normal to its group in O(1); vertices that share a position
// (texture or colour seams) therefore share a normal. Every vertex of a group receives the
// same additions in the same order as if each were accumulated separately, so the result
// does not depend on the grouping.
// Cost: O(n) time for n vertices (times the distinct positions sharing a 32-bit hash), O(n) memory, plus O(1) per triangle corner.
// Input: finite positions (the caller checks; NaN equals nothing); degenerate triangles
// add a zero normal. Face normals are summed in double precision, so that even positions
// near the float limits give finite unit normals.

#include "SmoothNormals.h"

#include <cstdint>
#include <cstring>
#include <utility>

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
    // Each vertex gets a 32-bit hash of its coordinates (a few multiplications); the pairs
    // (hash, vertex index) are radix-sorted by hash, three passes of 11 bits, stable, so
    // vertices of one hash follow each other in index order. Equal positions have equal
    // hashes, so each run of equal hash is split by exact comparison against the distinct
    // positions met so far in that run: the first vertex of a position (its lowest index)
    // represents its group. Sequential passes instead of a hash table's random probes.
    std::unique_ptr<std::uint64_t[]> pairs(new std::uint64_t[2 * std::size_t(count) + 1]);
    std::uint64_t* keys = pairs.get();
    std::uint64_t* sorted = keys + count;
    enum { DIGIT_BITS = 11, BUCKETS = 1 << DIGIT_BITS };
    std::unique_ptr<unsigned int[]> histogram(new unsigned int[3 * BUCKETS]());
    unsigned int* counts[3] = { histogram.get(), histogram.get() + BUCKETS, histogram.get() + 2 * BUCKETS };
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
        const std::uint32_t hash = static_cast<std::uint32_t>(h >> 32);
        keys[i] = (std::uint64_t(hash) << 32) | i;
        ++counts[0][hash & (BUCKETS - 1)];
        ++counts[1][(hash >> DIGIT_BITS) & (BUCKETS - 1)];
        ++counts[2][hash >> (2 * DIGIT_BITS)];
    }
    for (unsigned int pass = 0; pass < 3; ++pass)
    {
        unsigned int offset = 0;
        for (unsigned int b = 0; b < BUCKETS; ++b)
        {
            const unsigned int n = counts[pass][b];
            counts[pass][b] = offset;
            offset += n;
        }
        const unsigned int digitShift = 32 + pass * DIGIT_BITS;
        for (unsigned int k = 0; k < count; ++k)
        {
            const std::uint64_t key = keys[k];
            sorted[counts[pass][(key >> digitShift) & (BUCKETS - 1)]++] = key;
        }
        std::swap(keys, sorted);
    }
    std::vector<unsigned int> distinct;
    for (unsigned int k = 0; k < count;)
    {
        const std::uint32_t hash = static_cast<std::uint32_t>(keys[k] >> 32);
        unsigned int end = k + 1;
        while (end < count && static_cast<std::uint32_t>(keys[end] >> 32) == hash) ++end;
        if (end == k + 1)
        {
            const unsigned int i = static_cast<unsigned int>(keys[k]);
            _group[i] = i;
        }
        else
        {
            distinct.clear();
            for (unsigned int m = k; m < end; ++m)
            {
                const unsigned int i = static_cast<unsigned int>(keys[m]);
                unsigned int representative = i;
                for (unsigned int d : distinct)
                {
                    if (positions[d] == positions[i])
                    {
                        representative = d;
                        break;
                    }
                }
                if (representative == i) distinct.push_back(i);
                _group[i] = representative;
            }
        }
        k = end;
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
