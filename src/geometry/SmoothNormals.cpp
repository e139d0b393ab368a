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
    // Each vertex gets a 32-bit hash of its coordinates (a few multiplications). The pairs
    // (hash, vertex index) are radix-sorted, stable, on the hash's top bits only: about four
    // times as many values as vertices, in two passes of at most 11 bits (three beyond a
    // million vertices), so vertices of equal top bits follow each other in index order.
    // Equal positions have equal hashes, so each such run is split by comparing the full
    // hash and then the exact position against the distinct positions met so far in the
    // run: the first vertex of a position (its lowest index) represents its group.
    // Sequential passes instead of a hash table's random probes.
    unsigned int sortBits = 8;
    while (sortBits < 32 && (std::uint64_t(1) << sortBits) < 4 * std::uint64_t(count)) ++sortBits;
    const unsigned int passes = sortBits <= 22 ? 2 : 3;
    const unsigned int digitBits = (sortBits + passes - 1) / passes;
    const unsigned int buckets = 1u << digitBits;
    const unsigned int lowShift = 64 - sortBits;
    std::unique_ptr<std::uint64_t[]> pairs(new std::uint64_t[2 * std::size_t(count) + 1]);
    std::uint64_t* keys = pairs.get();
    std::uint64_t* sorted = keys + count;
    std::unique_ptr<unsigned int[]> histogram(new unsigned int[3 * buckets]());
    unsigned int* counts[3] = { histogram.get(), histogram.get() + buckets, histogram.get() + 2 * buckets };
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
        const std::uint64_t key = (h & 0xFFFFFFFF00000000ull) | i;
        keys[i] = key;
        for (unsigned int pass = 0; pass < passes; ++pass)
            ++counts[pass][(key >> (lowShift + pass * digitBits)) & (buckets - 1)];
    }
    for (unsigned int pass = 0; pass < passes; ++pass)
    {
        unsigned int offset = 0;
        for (unsigned int bucket = 0; bucket < buckets; ++bucket)
        {
            const unsigned int n = counts[pass][bucket];
            counts[pass][bucket] = offset;
            offset += n;
        }
        const unsigned int digitShift = lowShift + pass * digitBits;
        unsigned int* offsets = counts[pass];
        for (unsigned int k = 0; k < count; ++k)
        {
            const std::uint64_t key = keys[k];
            sorted[offsets[(key >> digitShift) & (buckets - 1)]++] = key;
        }
        std::swap(keys, sorted);
    }
    std::vector<std::uint64_t> distinct;
    for (unsigned int k = 0; k < count;)
    {
        const std::uint64_t top = keys[k] >> lowShift;
        unsigned int end = k + 1;
        while (end < count && (keys[end] >> lowShift) == top) ++end;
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
                const std::uint64_t key = keys[m];
                const unsigned int i = static_cast<unsigned int>(key);
                unsigned int representative = i;
                for (std::uint64_t d : distinct)
                {
                    const unsigned int j = static_cast<unsigned int>(d);
                    if ((d >> 32) == (key >> 32) && positions[j] == positions[i])
                    {
                        representative = j;
                        break;
                    }
                }
                if (representative == i) distinct.push_back(key);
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
