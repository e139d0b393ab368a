// Smooth vertex normals: the normalised sum of the area-weighted face normals of all
// triangles touching a vertex's position.
//
// Method: vertices are grouped by exact position once, through a hash table on their
// coordinate bits (0 and -0 hash alike, as they compare equal), so that each triangle
// corner adds its face normal to its group in O(1); vertices that share a position
// (texture or colour seams) therefore share a normal. Every vertex of a group receives the
// same additions in the same order as if each were accumulated separately, so the result
// does not depend on the grouping.
// Cost: O(n) expected time and memory for n vertices, plus O(1) per triangle corner.
// Input: finite positions (the caller checks; NaN equals nothing); degenerate triangles
// add a zero normal. Face normals are summed in double precision, so that even positions
// near the float limits give finite unit normals.

#include "SmoothNormals.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kivUtil {
namespace detail {

namespace {

inline std::uint32_t coordinateBits(float value)
{
    // -0 and 0 compare equal and must land in the same slot: both become 0 (without a
    // branch on the value).
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return (bits & 0x7FFFFFFFu) == 0 ? 0u : bits;
}

/** A well-mixed 64-bit hash of a position's coordinate bits. */
inline std::uint64_t positionHash(std::uint32_t x, std::uint32_t y, std::uint32_t z)
{
    std::uint64_t h = ((std::uint64_t(x) << 32) | y) ^ (std::uint64_t(z) * 0x9E3779B97F4A7C15ull);
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
    h *= 0x94D049BB133111EBull;
    return h;
}

/** Open addressing with linear probing, at most half full. Each slot holds vertex index + 1
  * (0: empty) in its low indexBits bits and, above them, the same bits of the position's
  * hash as a tag, so that the position itself is read only when the tags agree. Entry is
  * 32 bits wide while that leaves at least 8 tag bits, else 64. */
template<class Entry>
void groupByTable(const kiv::Vec3* positions, unsigned int count, unsigned int* group, std::uint32_t& nonFinite)
{
    unsigned int tableBits = 4;
    while ((std::uint64_t(1) << tableBits) < 2 * std::uint64_t(count)) ++tableBits;
    const std::size_t mask = (std::size_t(1) << tableBits) - 1;
    unsigned int indexBits = 1;
    while ((std::uint64_t(1) << indexBits) <= count) ++indexBits;
    const Entry indexMask = static_cast<Entry>((std::uint64_t(1) << indexBits) - 1);
    std::unique_ptr<Entry[]> table(new Entry[mask + 1]());
    // A vertex's hash is computed, and its first slot prefetched, Ahead vertices before it
    // is looked up, so that the table's cache misses overlap.
    constexpr unsigned int Ahead = 16;
    std::uint64_t ring[Ahead];
    std::uint32_t exponents = 0;
    const unsigned int shift = 64 - tableBits;
    auto hashOf = [&](unsigned int i)
    {
        const kiv::Vec3& p = positions[i];
        const std::uint32_t x = coordinateBits(p.x());
        const std::uint32_t y = coordinateBits(p.y());
        const std::uint32_t z = coordinateBits(p.z());
        // An exponent of all ones (NaN, infinity) carries into the top bit.
        exponents |= ((x & 0x7F800000u) + 0x00800000u) | ((y & 0x7F800000u) + 0x00800000u) |
                     ((z & 0x7F800000u) + 0x00800000u);
        const std::uint64_t h = positionHash(x, y, z);
#if defined(__GNUC__)
        __builtin_prefetch(&table[static_cast<std::size_t>(h >> shift)], 1);
#endif
        return h;
    };
    for (unsigned int i = 0; i < Ahead && i < count; ++i) ring[i] = hashOf(i);
    for (unsigned int i = 0; i < count; ++i)
    {
        const std::uint64_t h = ring[i % Ahead];
        if (i + Ahead < count) ring[i % Ahead] = hashOf(i + Ahead);
        const Entry tag = static_cast<Entry>(h) & ~indexMask;
        std::size_t slot = static_cast<std::size_t>(h >> shift);
        for (;;)
        {
            const Entry entry = table[slot];
            if (entry == 0)
            {
                table[slot] = tag | static_cast<Entry>(i + 1);
                group[i] = i;
                break;
            }
            if ((entry & ~indexMask) == tag)
            {
                const unsigned int j = static_cast<unsigned int>(entry & indexMask) - 1;
                if (positions[j] == positions[i])
                {
                    group[i] = j;
                    break;
                }
            }
            slot = (slot + 1) & mask;
        }
    }
    const std::uint32_t bad = exponents >> 31;
    nonFinite = bad;
}

}

SmoothNormalAccumulator::SmoothNormalAccumulator(const kiv::Vec3* positions, unsigned int count)
    : _positions(positions), _count(count), _allFinite(true), _groupStorage(new unsigned int[count]),
      _sumStorage(count), _group(_groupStorage.get()), _sums(_sumStorage.data())
{
    // Each vertex looks up its position in a hash table of the positions met so far; the
    // first vertex of a position (its lowest index) represents its group.
    std::uint32_t nonFinite = 0;
    if (count < (1u << 24)) groupByTable<std::uint32_t>(positions, count, _group, nonFinite);
    else groupByTable<std::uint64_t>(positions, count, _group, nonFinite);
    _allFinite = nonFinite == 0;
}

void SmoothNormalAccumulator::spreadNormals(kiv::Vec3* normals) const
{
    unsigned int i = 0;
#if defined(__SSE2__)
    // Two vertices at a time, one per lane: the square roots and divisions of Vec3d's
    // normalize() for both in one instruction each, the same operations per value.
    const __m128d zero = _mm_setzero_pd();
    const __m128d one = _mm_set1_pd(1.0);
    for (; i + 2 <= _count; i += 2)
    {
        const kiv::Vec3d& s0 = _sums[_group[i]];
        const kiv::Vec3d& s1 = _sums[_group[i + 1]];
        const __m128d xy0 = _mm_loadu_pd(s0.ptr()), xy1 = _mm_loadu_pd(s1.ptr());
        __m128d x = _mm_unpacklo_pd(xy0, xy1);
        __m128d y = _mm_unpackhi_pd(xy0, xy1);
        __m128d z = _mm_unpacklo_pd(_mm_load_sd(s0.ptr() + 2), _mm_load_sd(s1.ptr() + 2));
        const __m128d norm = _mm_sqrt_pd(_mm_add_pd(_mm_add_pd(_mm_mul_pd(x, x), _mm_mul_pd(y, y)), _mm_mul_pd(z, z)));
        const __m128d positive = _mm_cmpgt_pd(norm, zero);
        const __m128d inv = _mm_div_pd(one, norm);
        x = _mm_or_pd(_mm_and_pd(positive, _mm_mul_pd(x, inv)), _mm_andnot_pd(positive, x));
        y = _mm_or_pd(_mm_and_pd(positive, _mm_mul_pd(y, inv)), _mm_andnot_pd(positive, y));
        z = _mm_or_pd(_mm_and_pd(positive, _mm_mul_pd(z, inv)), _mm_andnot_pd(positive, z));
        alignas(16) double out[6];
        _mm_store_pd(out, x);
        _mm_store_pd(out + 2, y);
        _mm_store_pd(out + 4, z);
        normals[i].set(static_cast<float>(out[0]), static_cast<float>(out[2]), static_cast<float>(out[4]));
        normals[i + 1].set(static_cast<float>(out[1]), static_cast<float>(out[3]), static_cast<float>(out[5]));
    }
#endif
    for (; i < _count; ++i)
    {
        kiv::Vec3d sum = _sums[_group[i]];
        sum.normalize();
        normals[i].set(static_cast<float>(sum.x()), static_cast<float>(sum.y()), static_cast<float>(sum.z()));
    }
}

}
}
