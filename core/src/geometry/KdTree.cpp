// The triangle k-d tree: a binned surface-area split over the triangles' centres (priced on
// all three axes, on boxes quantised to 16 bits), stored as a flat node array, its eight-wide
// quantised copy for the walk, and the segment queries that walk it.
#include <kiv/KdTree>

#include <kiv/Geode>
#include <kiv/Notify>
#include <kiv/TriangleFunctor>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace kiv {

namespace {

inline bool finite(const Vec3& v)
{
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

inline void prefetch(const void* address)
{
#if defined(__GNUC__)
    __builtin_prefetch(address);
#else
    (void)address;
#endif
}

// Collects the triangles a TriangleFunctor delivers, numbered in delivery order. Triangles
// with two equal corners or a corner that is not finite are never hit and are left out of
// the tree, but they keep their number.
struct TriangleCollector
{
    const Vec3* _base = nullptr;
    unsigned int _index = 0;
    unsigned int _skippedNonFinite = 0;
    KdTree::TriangleList* _triangles = nullptr;

    void operator()(const Vec3& v1, const Vec3& v2, const Vec3& v3, bool treatVertexDataAsTemporary)
    {
        const unsigned int number = _index++;
        if (treatVertexDataAsTemporary) return;
        if (v1 == v2 || v2 == v3 || v1 == v3) return;
        if (!finite(v1) || !finite(v2) || !finite(v3)) { ++_skippedNonFinite; return; }
        KdTree::Triangle t;
        t.p0 = static_cast<unsigned int>(&v1 - _base);
        t.p1 = static_cast<unsigned int>(&v2 - _base);
        t.p2 = static_cast<unsigned int>(&v3 - _base);
        t.primitiveIndex = number;
        _triangles->push_back(t);
    }
};

inline float halfArea(const BoundingBox& bb)
{
    if (!bb.valid()) return 0.0f;
    const float dx = bb.xMax() - bb.xMin(), dy = bb.yMax() - bb.yMin(), dz = bb.zMax() - bb.zMin();
    return dx * dy + dy * dz + dz * dx;
}

// The build works on boxes quantised to 16 bits a bound within a frame (see Frame): a box is
// eight 16-bit lanes, the minima biased to signed (q - 32768) in lanes 0..2 and the maxima
// complemented (32767 - q) in lanes 3..5, so that one signed 16-bit minimum widens a box by
// another; lanes 6 and 7 hold the triangle's position in the triangle list. A record is so
// 16 bytes, and binning a triangle on an axis is one load, one minimum and one store.
struct alignas(16) QBox
{
    std::int16_t v[6];
    std::uint32_t index;
};

constexpr unsigned int kQMax = 0xFFFF;

#if defined(__SSE2__)
typedef __m128i Q8;
inline Q8 q8load(const void* p) { return _mm_load_si128(static_cast<const __m128i*>(p)); }
inline void q8store(void* p, Q8 v) { _mm_store_si128(static_cast<__m128i*>(p), v); }
inline Q8 q8min(Q8 a, Q8 b) { return _mm_min_epi16(a, b); }
inline Q8 q8max(Q8 a, Q8 b) { return _mm_max_epi16(a, b); }
inline Q8 q8splat(int v) { return _mm_set1_epi16(static_cast<short>(v)); }
/** The empty box (every lane at its largest), which any minimum replaces. */
inline Q8 q8empty() { return q8splat(0x7FFF); }
/** Per lane a where mask is set, else b. */
inline Q8 q8select(Q8 mask, Q8 a, Q8 b) { return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b)); }
/** The unsigned bounds: q of the minima in lanes 0..2, of the maxima in 3..5. */
inline Q8 q8bounds(Q8 box) { return _mm_xor_si128(box, _mm_set_epi16(0, 0, 0x7FFF, 0x7FFF, 0x7FFF, -0x8000, -0x8000, -0x8000)); }
/** The centre of unsigned bounds in lanes 0..2, (lo + hi + 1) / 2. */
inline Q8 q8centre(Q8 bounds) { return _mm_avg_epu16(bounds, _mm_srli_si128(bounds, 6)); }
/** An unsigned centre biased to signed, for signed minima and maxima. */
inline Q8 q8signed(Q8 centre) { return _mm_xor_si128(centre, q8splat(-0x8000)); }
/** Per lane (((centre - origin) * spread) * scale) >> 16, unsigned. */
inline Q8 q8bin(Q8 centre, Q8 origin, Q8 spread, Q8 scale) { return _mm_mulhi_epu16(_mm_mullo_epi16(_mm_sub_epi16(centre, origin), spread), scale); }
/** The extents (hi - lo, unsigned) of unsigned bounds in lanes 0..2. */
inline Q8 q8extent(Q8 bounds) { return _mm_sub_epi16(_mm_srli_si128(bounds, 6), bounds); }
inline Q8 q8set3(unsigned int x, unsigned int y, unsigned int z) { return _mm_set_epi16(0, 0, 0, 0, 0, static_cast<short>(z), static_cast<short>(y), static_cast<short>(x)); }
inline void q8lanes(Q8 v, unsigned int out[3])
{
    const unsigned int xy = static_cast<unsigned int>(_mm_cvtsi128_si32(v));
    out[0] = xy & 0xFFFFu;
    out[1] = xy >> 16;
    out[2] = static_cast<unsigned int>(_mm_extract_epi16(v, 2));
}
/** The record of a triangle: its box and its position. */
inline Q8 q8withIndex(Q8 box, unsigned int index)
{
    const __m128i keep = _mm_set_epi32(0, -1, -1, -1);
    return _mm_or_si128(_mm_and_si128(box, keep), _mm_slli_si128(_mm_cvtsi32_si128(static_cast<int>(index)), 12));
}
/** Half the surface of unsigned bounds, each axis's extent scaled by its step (lane 3 zero). */
inline float q8halfArea(Q8 bounds, __m128 step)
{
    const __m128 e = _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(q8extent(bounds), _mm_setzero_si128())), step);
    const __m128 p = _mm_mul_ps(e, _mm_shuffle_ps(e, e, _MM_SHUFFLE(3, 0, 2, 1)));   // xy, yz, zx
    return _mm_cvtss_f32(p) + _mm_cvtss_f32(_mm_shuffle_ps(p, p, _MM_SHUFFLE(1, 1, 1, 1))) + _mm_cvtss_f32(_mm_movehl_ps(p, p));
}
typedef __m128 Step3;
inline Step3 step3(const float s[3]) { return _mm_set_ps(0.0f, s[2], s[1], s[0]); }
#else
struct Q8 { std::int16_t v[8]; };
inline Q8 q8load(const void* p) { Q8 r; std::memcpy(r.v, p, sizeof(r.v)); return r; }
inline void q8store(void* p, Q8 v) { std::memcpy(p, v.v, sizeof(v.v)); }
inline Q8 q8min(Q8 a, Q8 b) { for (unsigned int k = 0; k < 8; ++k) a.v[k] = std::min(a.v[k], b.v[k]); return a; }
inline Q8 q8max(Q8 a, Q8 b) { for (unsigned int k = 0; k < 8; ++k) a.v[k] = std::max(a.v[k], b.v[k]); return a; }
inline Q8 q8splat(int v) { Q8 r; for (unsigned int k = 0; k < 8; ++k) r.v[k] = static_cast<std::int16_t>(v); return r; }
inline Q8 q8empty() { return q8splat(0x7FFF); }
inline Q8 q8select(Q8 mask, Q8 a, Q8 b) { for (unsigned int k = 0; k < 8; ++k) if (!mask.v[k]) a.v[k] = b.v[k]; return a; }
inline std::uint16_t u16(std::int16_t v) { return static_cast<std::uint16_t>(v); }
inline std::int16_t s16(unsigned int v) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(v)); }
inline Q8 q8bounds(Q8 box)
{
    for (unsigned int k = 0; k < 6; ++k) box.v[k] = s16(u16(box.v[k]) ^ (k < 3 ? 0x8000u : 0x7FFFu));
    return box;
}
inline Q8 q8centre(Q8 bounds)
{
    for (unsigned int k = 0; k < 3; ++k) bounds.v[k] = s16((u16(bounds.v[k]) + u16(bounds.v[k + 3]) + 1u) >> 1);
    return bounds;
}
inline Q8 q8signed(Q8 centre) { for (unsigned int k = 0; k < 8; ++k) centre.v[k] = s16(u16(centre.v[k]) ^ 0x8000u); return centre; }
inline Q8 q8bin(Q8 centre, Q8 origin, Q8 spread, Q8 scale)
{
    for (unsigned int k = 0; k < 8; ++k)
    {
        const unsigned int offset = u16(s16(u16(centre.v[k]) - u16(origin.v[k])));
        centre.v[k] = s16((u16(s16(offset * u16(spread.v[k]))) * static_cast<unsigned int>(u16(scale.v[k]))) >> 16);
    }
    return centre;
}
inline Q8 q8extent(Q8 bounds) { for (unsigned int k = 0; k < 3; ++k) bounds.v[k] = s16(u16(bounds.v[k + 3]) - u16(bounds.v[k])); return bounds; }
inline Q8 q8set3(unsigned int x, unsigned int y, unsigned int z) { Q8 r = q8splat(0); r.v[0] = s16(x); r.v[1] = s16(y); r.v[2] = s16(z); return r; }
inline void q8lanes(Q8 v, unsigned int out[3]) { for (unsigned int k = 0; k < 3; ++k) out[k] = u16(v.v[k]); }
inline Q8 q8withIndex(Q8 box, unsigned int index) { std::memcpy(&box.v[6], &index, sizeof(index)); return box; }
struct Step3 { float s[3]; };
inline Step3 step3(const float s[3]) { Step3 r; for (unsigned int k = 0; k < 3; ++k) r.s[k] = s[k]; return r; }
inline float q8halfArea(Q8 bounds, Step3 step)
{
    const Q8 e = q8extent(bounds);
    const float x = u16(e.v[0]) * step.s[0], y = u16(e.v[1]) * step.s[1], z = u16(e.v[2]) * step.s[2];
    return x * y + y * z + z * x;
}
#endif

// The next float above a finite v >= 0.
inline float nextUp(float v)
{
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof(bits));
    ++bits;
    std::memcpy(&v, &bits, sizeof(bits));
    return v;
}

// A quantised bound: origin + q * scale, the same arithmetic in the build and in the walk.
inline float dequantise(float origin, float scale, unsigned int q)
{
    return origin + static_cast<float>(q) * scale;
}

// The frame of quantised boxes: per axis, origin + q * step for q in 0..65535 spans the box
// the frame was made for. Minima are rounded down and maxima up, each checked against the
// arithmetic that decodes them, so a decoded box always holds what was quantised.
struct Frame
{
    float origin[3];
    float step[3];
    float inverse[3];

    Frame(const float lo[3], const float hi[3])
    {
        for (unsigned int a = 0; a < 3; ++a)
        {
            origin[a] = lo[a];
            const double extent = static_cast<double>(hi[a]) - static_cast<double>(lo[a]);
            float s = extent > 0.0 ? static_cast<float>(extent / kQMax) : 0.0f;
            if (extent > 0.0)
                while (dequantise(lo[a], s, kQMax) < hi[a]) s = nextUp(s);
            step[a] = s;
            inverse[a] = s > 0.0f ? 1.0f / s : 0.0f;
        }
    }

    unsigned int below(unsigned int a, float x) const
    {
        const float f = (x - origin[a]) * inverse[a];
        unsigned int q = f > 0.0f ? static_cast<unsigned int>(std::min(f, static_cast<float>(kQMax))) : 0u;
        while (q > 0 && dequantise(origin[a], step[a], q) > x) --q;
        return q;
    }

    unsigned int above(unsigned int a, float x) const
    {
        const float f = (x - origin[a]) * inverse[a];
        const float c = f > 0.0f ? std::min(f, static_cast<float>(kQMax)) : 0.0f;
        unsigned int q = static_cast<unsigned int>(c);
        if (static_cast<float>(q) < c) ++q;
        while (q < kQMax && dequantise(origin[a], step[a], q) < x) ++q;
        return q;
    }

    /** The box of unsigned bounds in lanes 0..5, decoded. */
    void decode(Q8 bounds, float lo[3], float hi[3]) const
    {
        alignas(16) std::uint16_t q[8];
        q8store(q, bounds);
        for (unsigned int a = 0; a < 3; ++a)
        {
            lo[a] = dequantise(origin[a], step[a], q[a]);
            hi[a] = dequantise(origin[a], step[a], q[a + 3]);
        }
    }

    /** A box, stored biased (see QBox): minima rounded down, maxima up. */
    Q8 encode(const float lo[3], const float hi[3]) const
    {
        alignas(16) std::int16_t q[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        for (unsigned int a = 0; a < 3; ++a)
        {
            q[a] = static_cast<std::int16_t>(static_cast<int>(below(a, lo[a])) - 0x8000);
            q[a + 3] = static_cast<std::int16_t>(0x7FFF - static_cast<int>(above(a, hi[a])));
        }
        return q8load(q);
    }
};

constexpr unsigned int kNumBins = 16;

// The centre bounds (signed, see q8signed) of the records first..end.
inline void centreBounds(const QBox* first, const QBox* end, Q8& lo, Q8& hi)
{
    Q8 l = q8empty(), h = q8splat(-0x8000);
    for (; first != end; ++first)
    {
        const Q8 c = q8signed(q8centre(q8bounds(q8load(first))));
        l = q8min(l, c);
        h = q8max(h, c);
    }
    lo = l;
    hi = h;
}

// Moves the records begin..end of in to the same range of out, split along axis a: those
// whose minimum less maximum there (as stored, see QBox) is below limit from begin on, the
// others from end down, without branches. Gives where the others start.
inline unsigned int partitionRecords(const QBox* in, QBox* out, unsigned int begin, unsigned int end, unsigned int a, int limit)
{
    unsigned int l = begin, r = end;
    for (unsigned int i = begin; i < end; ++i)
    {
        const QBox& p = in[i];
        const unsigned int isLeft = static_cast<int>(p.v[a]) - static_cast<int>(p.v[a + 3]) < limit ? 1u : 0u;
        q8store(out + (isLeft ? l : r - 1), q8load(&p));
        l += isLeft;
        r -= 1u - isLeft;
    }
    return l;
}

// Adds a record to its bin along each axis from firstAxis to endAxis (all three when
// AllAxes, so that the loop unrolls).
template<bool AllAxes>
inline void binRecord(const QBox& p, QBox (*bins)[4], std::uint32_t (*counts)[4], Q8 origin, Q8 stretch, Q8 scale,
                      unsigned int firstAxis, unsigned int endAxis)
{
    const Q8 box = q8load(&p);
    unsigned int b[3];
    q8lanes(q8bin(q8centre(q8bounds(box)), origin, stretch, scale), b);
    auto add = [&](unsigned int a)
    {
        QBox& bin = bins[b[a]][a];
        q8store(&bin, q8min(q8load(&bin), box));
        ++counts[b[a]][a];
    };
    if (AllAxes)
    {
        add(0);
        add(1);
        add(2);
    }
    else
        for (unsigned int a = firstAxis; a < endAxis; ++a) add(a);
}

// Bins the records first..end, taking numSets (one or two) sets of bins in turn.
template<bool AllAxes>
inline void binRecords(const QBox* first, const QBox* end, QBox (*bins)[kNumBins][4], std::uint32_t (*counts)[kNumBins][4],
                       unsigned int numSets, Q8 origin, Q8 stretch, Q8 scale, unsigned int firstAxis, unsigned int endAxis)
{
    if (numSets == 2)
        for (; first + 1 < end; first += 2)
        {
            binRecord<AllAxes>(first[0], bins[0], counts[0], origin, stretch, scale, firstAxis, endAxis);
            binRecord<AllAxes>(first[1], bins[1], counts[1], origin, stretch, scale, firstAxis, endAxis);
        }
    for (; first < end; ++first) binRecord<AllAxes>(*first, bins[0], counts[0], origin, stretch, scale, firstAxis, endAxis);
}

// The surface-area sweep over the bins of all three axes side by side: lane a of each vector
// is axis a. bins[b][a] and counts[b][a] are bin b of axis a (both bin sets merged by the
// caller); a boundary b (between bins b - 1 and b) costs the triangles on each side weighted
// by their box's half surface, plus half the cell's for the step down. A boundary with an
// empty side is not a split. Gives the cheapest boundary and its cost per axis.
struct SweepResult
{
    float cost[3];
    unsigned int boundary[3];
};

#if defined(__SSE2__)
// The half surfaces of three boxes (lanes 0..2; lane 3 is 0).
inline __m128 halfAreas3(Q8 box0, Q8 box1, Q8 box2, __m128 stepX, __m128 stepY, __m128 stepZ)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i e01 = _mm_unpacklo_epi16(q8extent(q8bounds(box0)), q8extent(q8bounds(box1)));   // x0 x1 y0 y1 z0 z1
    const __m128i e2 = _mm_unpacklo_epi16(q8extent(q8bounds(box2)), zero);                         // x2 0 y2 0 z2 0
    const __m128i xy = _mm_unpacklo_epi32(e01, e2);   // x0 x1 x2 0 y0 y1 y2 0
    const __m128i z = _mm_unpackhi_epi32(e01, e2);    // z0 z1 z2 0
    const __m128 x4 = _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(xy, zero)), stepX);
    const __m128 y4 = _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(xy, zero)), stepY);
    const __m128 z4 = _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(z, zero)), stepZ);
    return _mm_add_ps(_mm_add_ps(_mm_mul_ps(x4, y4), _mm_mul_ps(y4, z4)), _mm_mul_ps(z4, x4));
}
#endif

inline SweepResult sweepBins(const QBox (*bins)[4], const std::uint32_t (*counts)[4], unsigned int numBins, const float step[3], float cellArea)
{
    SweepResult result;
#if defined(__SSE2__)
    const __m128 stepX = _mm_set1_ps(step[0]), stepY = _mm_set1_ps(step[1]), stepZ = _mm_set1_ps(step[2]);
    __m128 rightAreas[kNumBins], rightCounts[kNumBins];
    Q8 r0 = q8empty(), r1 = q8empty(), r2 = q8empty();
    __m128i n = _mm_setzero_si128();
    for (unsigned int b = numBins - 1; b > 0; --b)
    {
        r0 = q8min(r0, q8load(&bins[b][0]));
        r1 = q8min(r1, q8load(&bins[b][1]));
        r2 = q8min(r2, q8load(&bins[b][2]));
        n = _mm_add_epi32(n, _mm_load_si128(reinterpret_cast<const __m128i*>(counts[b])));
        rightAreas[b] = halfAreas3(r0, r1, r2, stepX, stepY, stepZ);
        rightCounts[b] = _mm_cvtepi32_ps(n);
    }
    const __m128 zero = _mm_setzero_ps(), none = _mm_set1_ps(FLT_MAX), stepCost = _mm_set1_ps(cellArea * 0.5f);
    __m128 best = none;
    __m128i bestBoundary = _mm_setzero_si128();
    Q8 l0 = q8empty(), l1 = q8empty(), l2 = q8empty();
    n = _mm_setzero_si128();
    for (unsigned int b = 0; b + 1 < numBins; ++b)
    {
        l0 = q8min(l0, q8load(&bins[b][0]));
        l1 = q8min(l1, q8load(&bins[b][1]));
        l2 = q8min(l2, q8load(&bins[b][2]));
        n = _mm_add_epi32(n, _mm_load_si128(reinterpret_cast<const __m128i*>(counts[b])));
        const __m128 left = _mm_cvtepi32_ps(n), right = rightCounts[b + 1];
        const __m128 cost = _mm_add_ps(_mm_add_ps(_mm_mul_ps(halfAreas3(l0, l1, l2, stepX, stepY, stepZ), left), _mm_mul_ps(rightAreas[b + 1], right)), stepCost);
        const __m128 better = _mm_and_ps(_mm_and_ps(_mm_cmpgt_ps(left, zero), _mm_cmpgt_ps(right, zero)), _mm_cmplt_ps(cost, best));
        best = _mm_or_ps(_mm_and_ps(better, cost), _mm_andnot_ps(better, best));
        const __m128i taken = _mm_castps_si128(better);
        bestBoundary = _mm_or_si128(_mm_and_si128(taken, _mm_set1_epi32(static_cast<int>(b + 1))), _mm_andnot_si128(taken, bestBoundary));
    }
    alignas(16) float c[4];
    alignas(16) std::uint32_t k[4];
    _mm_store_ps(c, best);
    _mm_store_si128(reinterpret_cast<__m128i*>(k), bestBoundary);
    for (unsigned int a = 0; a < 3; ++a) { result.cost[a] = c[a]; result.boundary[a] = k[a]; }
#else
    for (unsigned int a = 0; a < 3; ++a)
    {
        float rightAreas[kNumBins];
        unsigned int rightCounts[kNumBins];
        Q8 acc = q8empty();
        unsigned int n = 0;
        for (unsigned int b = numBins - 1; b > 0; --b)
        {
            acc = q8min(acc, q8load(&bins[b][a]));
            n += counts[b][a];
            rightAreas[b] = q8halfArea(q8bounds(acc), step3(step));
            rightCounts[b] = n;
        }
        result.cost[a] = FLT_MAX;
        result.boundary[a] = 0;
        acc = q8empty();
        n = 0;
        for (unsigned int b = 0; b + 1 < numBins; ++b)
        {
            acc = q8min(acc, q8load(&bins[b][a]));
            n += counts[b][a];
            if (n == 0 || rightCounts[b + 1] == 0) continue;
            const float cost = q8halfArea(q8bounds(acc), step3(step)) * static_cast<float>(n)
                             + rightAreas[b + 1] * static_cast<float>(rightCounts[b + 1]) + cellArea * 0.5f;
            if (cost < result.cost[a]) { result.cost[a] = cost; result.boundary[a] = b + 1; }
        }
    }
#endif
    return result;
}

constexpr unsigned int kAllAxesUpTo = 1u << 12;   // cells up to this many triangles are priced on all axes
constexpr unsigned int kMaxLevels = 60;     // the queries' fixed stacks hold seven entries per level
constexpr unsigned int kMaxLeafTriangles = 32;
constexpr unsigned int kRequantiseBelow = 256;   // a fuller cell less than this many steps of some axis wide gets a frame of its own
constexpr unsigned int kCornerLookahead = 32;   // triangles ahead whose corners the leaf set-up fetches   // a fuller cell narrower than this many steps gets a frame of its own
constexpr unsigned int kMaxWalkLeaf = 0xFFFF;     // a walk slot counts a leaf's triangles in 16 bits
constexpr unsigned int kMaxWalkDepth = kMaxLevels + 20;   // cells split past the level limit to fit that count
constexpr std::size_t kLeafAlignment = 16;   // leaves' runs start on a cache line (in floats)

}

KdTree::BuildOptions::BuildOptions()
    : _targetNumTrianglesPerLeaf(4), _maxNumLevels(32)
{
}

KdTree::KdTree() {}

namespace {
constexpr std::size_t kHugePage = std::size_t(2) << 20;
}

void* KdTree::allocateQueryMemory(std::size_t size)
{
    // Cache-line aligned at least (walk nodes are read two lines at a time).
    const std::size_t alignment = size >= kHugePage ? kHugePage : 64;
    const std::size_t rounded = ((size ? size : 1) + alignment - 1) / alignment * alignment;
    void* p = std::aligned_alloc(alignment, rounded);
    if (!p) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (alignment == kHugePage) madvise(p, rounded, MADV_HUGEPAGE);
#endif
    return p;
}

void KdTree::freeQueryMemory(void* p, std::size_t)
{
    std::free(p);
}

KdTree::KdTree(const KdTree& rhs, const CopyOp& copyop)
    : Shape(rhs, copyop), _vertices(rhs._vertices), _triangles(rhs._triangles), _leafData(rhs._leafData), _kdNodes(rhs._kdNodes),
      _walkNodes(rhs._walkNodes), _rootIndex(rhs._rootIndex), _rootCount(rhs._rootCount)
{
}

KdTree::~KdTree() {}

bool KdTree::build(BuildOptions& options, Geometry* geometry)
{
    _vertices.clear();
    _triangles.clear();
    _leafData.clear();
    _kdNodes.clear();
    _walkNodes.clear();
    _rootIndex = 0;
    _rootCount = 0;
    if (!geometry) return false;

    const Vec3Array* vertices = dynamic_cast<const Vec3Array*>(geometry->getVertexArray());
    if (!vertices || vertices->empty()) return false;

    TriangleFunctor<TriangleCollector> collector;
    collector._base = &vertices->front();
    collector._triangles = &_triangles;
    _triangles.reserve(vertices->size() * 2);
    geometry->accept(collector);
    if (collector._skippedNonFinite != 0)
        notify(WARN) << "Warning: KdTree::build(..) left out " << collector._skippedNonFinite
                     << " triangles with a coordinate that is not finite." << std::endl;
    if (_triangles.empty()) return false;

    _vertices.assign(vertices->begin(), vertices->end());

    const unsigned int numTriangles = static_cast<unsigned int>(_triangles.size());
    const unsigned int leafTarget = std::max(1u, std::min(options._targetNumTrianglesPerLeaf, kMaxWalkLeaf));
    const unsigned int maxLevels = std::max(1u, std::min(options._maxNumLevels, kMaxLevels));

    // Every vertex quantised once within the frame of all finite vertices (each coordinate
    // rounded down and up), so that a triangle's box is the minimum of its corners' records.
    std::vector<Frame> frames;
    {
        float lo[3] = {FLT_MAX, FLT_MAX, FLT_MAX}, hi[3] = {-FLT_MAX, -FLT_MAX, -FLT_MAX};
        for (const Vec3& v : _vertices)
        {
            if (!finite(v)) continue;
            for (unsigned int a = 0; a < 3; ++a) { lo[a] = std::min(lo[a], v[a]); hi[a] = std::max(hi[a], v[a]); }
        }
        frames.push_back(Frame(lo, hi));
    }
    // The triangles' records, in two arrays: a split reads a cell's records from one and
    // writes its two sides to the same range of the other, so both children continue there.
    std::vector<QBox, QueryAllocator<QBox>> records[2];
    records[0].resize(numTriangles);
    records[1].resize(numTriangles);
    Q8 rootBox = q8empty(), rootCentreLo = q8empty(), rootCentreHi = q8splat(-0x8000);
    {
        std::vector<QBox, QueryAllocator<QBox>> corners(_vertices.size());
        const Frame& frame = frames[0];
        for (std::size_t i = 0; i < _vertices.size(); ++i)
        {
            const float* v = _vertices[i].ptr();
            q8store(&corners[i], frame.encode(v, v));
        }
        QBox* out = records[0].data();
        for (unsigned int i = 0; i < numTriangles; ++i)
        {
            const Triangle& t = _triangles[i];
            const Q8 box = q8min(q8min(q8load(&corners[t.p0]), q8load(&corners[t.p1])), q8load(&corners[t.p2]));
            q8store(out + i, q8withIndex(box, i));
            rootBox = q8min(rootBox, box);
            const Q8 c = q8signed(q8centre(q8bounds(box)));
            rootCentreLo = q8min(rootCentreLo, c);
            rootCentreHi = q8max(rootCentreHi, c);
        }
    }

    // Boxes are widened so that rounding in the query's box test never rejects a cell
    // holding a triangle the per-triangle test would accept.
    float magnitude = 0.0f;
    {
        float lo[3], hi[3];
        frames[0].decode(q8bounds(rootBox), lo, hi);
        for (unsigned int a = 0; a < 3; ++a) magnitude = std::max(magnitude, std::max(std::fabs(lo[a]), std::fabs(hi[a])));
    }
    const float epsilon = magnitude * 1e-5f + FLT_MIN;

    // Each work item knows the box of its triangles and the bounds of their centres (signed,
    // see q8signed), gathered while its parent was binned and split, so no pass over the
    // triangles is spent on bounds; and which of the two record arrays holds its records.
    struct Work { int node; unsigned int begin, end, level, frame, array; Q8 box, centreLo, centreHi; };
    std::vector<Work> work;
    work.reserve(2 * maxLevels + 2);
    // Surface-area leaves hold about two thirds of the target on average.
    _kdNodes.reserve(3 * (numTriangles / leafTarget + 1));
    _kdNodes.push_back(KdNode());
    work.push_back(Work{0, 0, numTriangles, 1, 0, 0, rootBox, rootCentreLo, rootCentreHi});

    // The triangles' positions in leaf order, written as each leaf is made.
    std::vector<unsigned int> order(numTriangles);

    // Bins per set, bin and axis, so that the sweep reads the three axes' bins side by side.
    alignas(16) QBox bins[2][kNumBins][4];
    alignas(16) std::uint32_t binCounts[2][kNumBins][4];

    while (!work.empty())
    {
        Work w = work.back();
        work.pop_back();
        const unsigned int count = w.end - w.begin;
        QBox* in = records[w.array].data();

        // Past the level limit a cell is only split (by count) while a walk slot cannot
        // count its triangles.
        const bool deep = w.level >= maxLevels;
        bool leaf = count <= leafTarget || (deep && count <= kMaxWalkLeaf);
        bool coarse = false;
        if (!leaf && count > kMaxLeafTriangles)
        {
            // A step of the frame on some axis is coarse against the cell's size (small detail
            // in a large mesh): the cell's triangles are quantised anew within its own box.
            unsigned int extent[3];
            q8lanes(q8extent(q8bounds(w.box)), extent);
            const float* step = frames[w.frame].step;
            const float size = std::max(extent[0] * step[0], std::max(extent[1] * step[1], extent[2] * step[2]));
            coarse = std::max(step[0], std::max(step[1], step[2])) * static_cast<float>(kRequantiseBelow) > size && size > 0.0f;
        }
        if (coarse)
        {
            float lo[3], hi[3];
            frames[w.frame].decode(q8bounds(w.box), lo, hi);
            frames.push_back(Frame(lo, hi));
            w.frame = static_cast<unsigned int>(frames.size() - 1);
            const Frame& frame = frames.back();
            w.box = q8empty();
            w.centreLo = q8empty();
            w.centreHi = q8splat(-0x8000);
            for (unsigned int i = w.begin; i < w.end; ++i)
            {
                const unsigned int index = in[i].index;
                const Triangle& t = _triangles[index];
                const Vec3& v1 = _vertices[t.p0];
                const Vec3& v2 = _vertices[t.p1];
                const Vec3& v3 = _vertices[t.p2];
                float tlo[3], thi[3];
                for (unsigned int a = 0; a < 3; ++a)
                {
                    tlo[a] = std::min(v1[a], std::min(v2[a], v3[a]));
                    thi[a] = std::max(v1[a], std::max(v2[a], v3[a]));
                }
                const Q8 box = frame.encode(tlo, thi);
                q8store(in + i, q8withIndex(box, index));
                w.box = q8min(w.box, box);
                const Q8 c = q8signed(q8centre(q8bounds(box)));
                w.centreLo = q8min(w.centreLo, c);
                w.centreHi = q8max(w.centreHi, c);
            }
        }
        const Frame& frame = frames[w.frame];
        {
            KdNode& node = _kdNodes[w.node];
            float lo[3], hi[3];
            frame.decode(q8bounds(w.box), lo, hi);
            node.bb.set(lo[0] - epsilon, lo[1] - epsilon, lo[2] - epsilon, hi[0] + epsilon, hi[1] + epsilon, hi[2] + epsilon);
            node.first = static_cast<int>(w.begin);
            node.second = -static_cast<int>(count);
        }

        unsigned int mid = w.begin, outArray = w.array;
        Q8 leftBox = q8empty(), rightBox = q8empty();
        Q8 leftCentreLo = q8empty(), leftCentreHi = q8splat(-0x8000), rightCentreLo = q8empty(), rightCentreHi = q8splat(-0x8000);
        bool split = false;
        if (!leaf && !deep)
        {
            // Bin the centres along each axis and price each boundary between bins with the
            // surface-area heuristic; the cheapest boundary of the three axes wins.
            unsigned int centreLo[3], centreHi[3];
            q8lanes(q8signed(w.centreLo), centreLo);
            q8lanes(q8signed(w.centreHi), centreHi);
            // Small cells are priced on fewer bins: their sweep, not their triangles, would cost.
            const unsigned int numBins = count <= 16 ? kNumBins / 4 : (count <= 64 ? kNumBins / 2 : kNumBins);
            // Large cells are priced along the axis where their centres spread most only:
            // there the widest axis is the right one, and binning one axis costs a third.
            unsigned int firstAxis = 0, endAxis = 3;
            if (count > kAllAxesUpTo)
            {
                unsigned int widest = 0;
                for (unsigned int a = 1; a < 3; ++a)
                    if (static_cast<float>(centreHi[a] - centreLo[a]) * frame.step[a] > static_cast<float>(centreHi[widest] - centreLo[widest]) * frame.step[widest]) widest = a;
                firstAxis = widest;
                endAxis = widest + 1;
            }
            // bin = (((centre - lowest centre) * stretch) * scale) >> 16, below numBins for
            // every centre; a range of centres narrower than the bins is stretched first, so
            // that each of its values still gets a bin of its own.
            unsigned int scale[3] = {0, 0, 0}, stretch[3] = {1, 1, 1};
            bool spread = false;
            for (unsigned int a = firstAxis; a < endAxis; ++a)
            {
                const unsigned int range = centreHi[a] - centreLo[a];
                if (range == 0) continue;
                if (range < numBins) stretch[a] = numBins;
                const unsigned int stretched = range * stretch[a];
                unsigned int s = std::min(0xFFFFu, static_cast<unsigned int>(static_cast<float>(numBins << 16) / static_cast<float>(stretched + 1)));
                while (stretched * s >= (numBins << 16)) --s;
                scale[a] = s;
                spread = true;
            }
            if (spread)
            {
                const Q8 binOrigin = q8set3(centreLo[0], centreLo[1], centreLo[2]);
                const Q8 binStretch = q8set3(stretch[0], stretch[1], stretch[2]);
                const Q8 binScale = q8set3(scale[0], scale[1], scale[2]);
                // Large cells take two sets of bins in turn, so that consecutive triangles
                // falling in the same bin do not wait on each other's update.
                const unsigned int numSets = count > 64 ? 2 : 1;
                const Q8 empty = q8empty();
                for (unsigned int set = 0; set < numSets; ++set)
                    for (unsigned int b = 0; b < numBins; ++b)
                        for (unsigned int a = 0; a < 4; ++a) { q8store(&bins[set][b][a], empty); binCounts[set][b][a] = 0; }
                if (endAxis - firstAxis == 3) binRecords<true>(in + w.begin, in + w.end, bins, binCounts, numSets, binOrigin, binStretch, binScale, 0, 3);
                else binRecords<false>(in + w.begin, in + w.end, bins, binCounts, numSets, binOrigin, binStretch, binScale, firstAxis, endAxis);
                if (numSets == 2)
                    for (unsigned int b = 0; b < numBins; ++b)
                        for (unsigned int a = firstAxis; a < endAxis; ++a)
                        {
                            q8store(&bins[0][b][a], q8min(q8load(&bins[0][b][a]), q8load(&bins[1][b][a])));
                            binCounts[0][b][a] += binCounts[1][b][a];
                        }

                const float cellArea = q8halfArea(q8bounds(w.box), step3(frame.step));
                const float leafCost = static_cast<float>(count) * cellArea;
                const SweepResult sweep = sweepBins(bins[0], binCounts[0], numBins, frame.step, cellArea);
                float bestCost = FLT_MAX;
                unsigned int bestSplit = 0, bestAxis = 0;
                for (unsigned int a = firstAxis; a < endAxis; ++a)
                    if (scale[a] != 0 && sweep.boundary[a] != 0 && sweep.cost[a] < bestCost)
                    {
                        bestCost = sweep.cost[a];
                        bestSplit = sweep.boundary[a];
                        bestAxis = a;
                    }
                // A leaf is kept when splitting does not pay, unless it would be too full.
                if (bestSplit != 0 && (bestCost < leafCost || count > kMaxLeafTriangles))
                {
                    const unsigned int a = bestAxis;
                    for (unsigned int b = 0; b < numBins; ++b)
                        (b < bestSplit ? leftBox : rightBox) = q8min(b < bestSplit ? leftBox : rightBox, q8load(&bins[0][b][a]));
                    // The two sides go to the other array; each side's centre bounds are then
                    // gathered while its records are in cache.
                    // A centre's bin is below bestSplit exactly when the centre is below
                    // origin + ceil(ceil((bestSplit << 16) / scale) / stretch) (the binning's
                    // arithmetic is monotonic), that is when lo + hi + 1 < 2 * that, where
                    // lo + hi = stored minimum - stored maximum + 65535.
                    const unsigned int stretched = ((bestSplit << 16) + scale[a] - 1) / scale[a];
                    const int below = static_cast<int>(centreLo[a] + (stretched + stretch[a] - 1) / stretch[a]);
                    QBox* out = records[1 - w.array].data();
                    const unsigned int l = partitionRecords(in, out, w.begin, w.end, a, 2 * below - 0x10000);
                    centreBounds(out + w.begin, out + l, leftCentreLo, leftCentreHi);
                    centreBounds(out + l, out + w.end, rightCentreLo, rightCentreHi);
                    mid = l;
                    outArray = 1 - w.array;
                    split = mid != w.begin && mid != w.end;
                }
            }
        }
        if (!split && count > kMaxLeafTriangles && !leaf)
        {
            // Every centre coincides (or the bins could not separate them), but the cell is
            // too full: halve it by count, in place.
            mid = w.begin + count / 2;
            outArray = w.array;
            leftBox = q8empty(); rightBox = q8empty();
            leftCentreLo = q8empty(); leftCentreHi = q8splat(-0x8000);
            rightCentreLo = q8empty(); rightCentreHi = q8splat(-0x8000);
            for (unsigned int i = w.begin; i < w.end; ++i)
            {
                const Q8 box = q8load(&in[i]);
                const Q8 c = q8signed(q8centre(q8bounds(box)));
                if (i < mid) { leftBox = q8min(leftBox, box); leftCentreLo = q8min(leftCentreLo, c); leftCentreHi = q8max(leftCentreHi, c); }
                else { rightBox = q8min(rightBox, box); rightCentreLo = q8min(rightCentreLo, c); rightCentreHi = q8max(rightCentreHi, c); }
            }
            split = true;
        }
        if (!split)
        {
            for (unsigned int i = w.begin; i < w.end; ++i) order[i] = in[i].index;
            continue;
        }

        const int left = static_cast<int>(_kdNodes.size());
        _kdNodes.push_back(KdNode());
        _kdNodes.push_back(KdNode());
        _kdNodes[w.node].first = left;
        _kdNodes[w.node].second = 0;
        work.push_back(Work{left + 1, mid, w.end, w.level + 1, w.frame, outArray, rightBox, rightCentreLo, rightCentreHi});
        work.push_back(Work{left, w.begin, mid, w.level + 1, w.frame, outArray, leftBox, leftCentreLo, leftCentreHi});
    }
    // Gathered in one pass, where the reads of scattered triangles overlap.
    {
        TriangleList sorted(numTriangles);
        for (unsigned int i = 0; i < numTriangles; ++i) sorted[i] = _triangles[order[i]];
        _triangles.swap(sorted);
    }
    for (auto& array : records) std::vector<QBox, QueryAllocator<QBox>>().swap(array);

    // Each leaf's corners in one run (see LeafData).
    std::vector<int> leafOffsets(_kdNodes.size(), 0);
    std::vector<unsigned char> leafLines(_kdNodes.size(), 0);
    std::size_t size = 0;
    for (const KdNode& node : _kdNodes)
    {
        if (node.second >= 0) continue;
        const std::size_t count = static_cast<std::size_t>(-node.second);
        size = (size + kLeafAlignment - 1) / kLeafAlignment * kLeafAlignment + 1 + (count + 3) / 4 * 4 + count * 9;
    }
    if (size > static_cast<std::size_t>(INT32_MAX))
    {
        notify(WARN) << "Warning: KdTree::build(..) cannot index the corners of " << numTriangles << " triangles." << std::endl;
        _vertices.clear(); _triangles.clear(); _kdNodes.clear();
        return false;
    }
    _leafData.resize(size);
    std::size_t used = 0;
    for (std::size_t n = 0; n < _kdNodes.size(); ++n)
    {
        const KdNode& node = _kdNodes[n];
        if (node.second >= 0) continue;
        std::size_t at = (used + kLeafAlignment - 1) / kLeafAlignment * kLeafAlignment;
        std::fill(_leafData.begin() + static_cast<std::ptrdiff_t>(used), _leafData.begin() + static_cast<std::ptrdiff_t>(at), 0.0f);
        leafOffsets[n] = static_cast<int>(at);
        const unsigned int first = static_cast<unsigned int>(node.first), count = static_cast<unsigned int>(-node.second);
        std::memcpy(&_leafData[at], &first, sizeof(first));
        ++at;
        for (unsigned int base = 0; base < count; base += 4)
        {
            unsigned char header[16] = {0};
            std::uint32_t distinct[12][3];   // the distinct corners' bits
            unsigned int numDistinct = 0;
            for (unsigned int k = 0; k < 4 && base + k < count; ++k)
            {
                const Triangle& t = _triangles[first + base + k];
                // The corners of triangles a little ahead are fetched meanwhile.
                if (first + base + k + kCornerLookahead < numTriangles)
                {
                    const Triangle& ahead = _triangles[first + base + k + kCornerLookahead];
                    prefetch(&_vertices[ahead.p0]);
                    prefetch(&_vertices[ahead.p1]);
                    prefetch(&_vertices[ahead.p2]);
                }
                const unsigned int corner[3] = {t.p0, t.p1, t.p2};
                for (unsigned int j = 0; j < 3; ++j)
                {
                    // Equal when bit for bit the same floats, so the test reads the very values.
                    std::uint32_t bits[3];
                    std::memcpy(bits, _vertices[corner[j]].ptr(), sizeof(bits));
                    unsigned int slot = 0;
                    while (slot < numDistinct && (distinct[slot][0] != bits[0] || distinct[slot][1] != bits[1] || distinct[slot][2] != bits[2])) ++slot;
                    if (slot == numDistinct)
                    {
                        for (unsigned int a = 0; a < 3; ++a) distinct[slot][a] = bits[a];
                        ++numDistinct;
                    }
                    header[3 * k + j] = static_cast<unsigned char>(slot);
                }
            }
            header[12] = static_cast<unsigned char>(numDistinct);
            std::memcpy(&_leafData[at], header, sizeof(header));
            at += 4;
            std::memcpy(&_leafData[at], distinct, numDistinct * sizeof(distinct[0]));
            at += 3 * numDistinct;
        }
        leafLines[n] = static_cast<unsigned char>(std::min<std::size_t>((at + 15) / 16 - static_cast<std::size_t>(leafOffsets[n]) / 16, 4));
        used = at;
    }
    _leafData.resize(used);
    buildWalkNodes(leafOffsets, leafLines);
    return true;
}

namespace {

inline float clampFinite(float v)
{
    return v < -FLT_MAX ? -FLT_MAX : (v > FLT_MAX ? FLT_MAX : v);
}

// The eight cells' bounds along one axis as bytes within origin + q * scale (q in 0..255):
// minima rounded down, maxima up, each checked against the arithmetic the walk decodes them
// with, so a decoded box always holds the cell's box. The offsets from origin (the lowest
// minimum) are not negative, so truncation rounds down.
inline void quantiseSlots(float origin, float scale, const float cellLo[8], const float cellHi[8], unsigned char qLo[8], unsigned char qHi[8])
{
    const float inverse = scale > 0.0f ? 1.0f / scale : 0.0f;
#if defined(__SSE2__)
    const __m128 o = _mm_set1_ps(origin), sc = _mm_set1_ps(scale), inv = _mm_set1_ps(inverse);
    const __m128 zero = _mm_setzero_ps(), top = _mm_set1_ps(255.0f);
    const __m128i one = _mm_set1_epi32(1), zeroI = _mm_setzero_si128(), topI = _mm_set1_epi32(255);
    __m128i lo[2], hi[2];
    for (unsigned int h = 0; h < 2; ++h)
    {
        const __m128 l = _mm_loadu_ps(cellLo + 4 * h), u = _mm_loadu_ps(cellHi + 4 * h);
        // max(x, 0) takes 0 for a NaN x (0 * an infinite inverse).
        __m128i ql = _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(_mm_mul_ps(_mm_sub_ps(l, o), inv), zero), top));
        const __m128 ch = _mm_min_ps(_mm_max_ps(_mm_mul_ps(_mm_sub_ps(u, o), inv), zero), top);
        __m128i qh = _mm_cvttps_epi32(ch);
        qh = _mm_sub_epi32(qh, _mm_castps_si128(_mm_cmplt_ps(_mm_cvtepi32_ps(qh), ch)));   // round up
        if (scale > 0.0f)
            for (;;)
            {
                const __m128i down = _mm_and_si128(_mm_castps_si128(_mm_cmpgt_ps(_mm_add_ps(o, _mm_mul_ps(_mm_cvtepi32_ps(ql), sc)), l)), _mm_cmpgt_epi32(ql, zeroI));
                const __m128i up = _mm_and_si128(_mm_castps_si128(_mm_cmplt_ps(_mm_add_ps(o, _mm_mul_ps(_mm_cvtepi32_ps(qh), sc)), u)), _mm_cmplt_epi32(qh, topI));
                if (_mm_movemask_epi8(_mm_or_si128(down, up)) == 0) break;
                ql = _mm_sub_epi32(ql, _mm_and_si128(down, one));
                qh = _mm_add_epi32(qh, _mm_and_si128(up, one));
            }
        else
        {
            ql = zeroI;
            qh = zeroI;
        }
        lo[h] = ql;
        hi[h] = qh;
    }
    _mm_storel_epi64(reinterpret_cast<__m128i*>(qLo), _mm_packus_epi16(_mm_packs_epi32(lo[0], lo[1]), zeroI));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(qHi), _mm_packus_epi16(_mm_packs_epi32(hi[0], hi[1]), zeroI));
#else
    for (unsigned int slot = 0; slot < 8; ++slot)
    {
        unsigned int l = 0, h = 0;
        if (scale > 0.0f)
        {
            const float fl = (cellLo[slot] - origin) * inverse, fh = (cellHi[slot] - origin) * inverse;
            l = fl > 0.0f ? static_cast<unsigned int>(std::min(fl, 255.0f)) : 0u;
            const float ch = fh > 0.0f ? std::min(fh, 255.0f) : 0.0f;
            h = static_cast<unsigned int>(ch);
            if (static_cast<float>(h) < ch) ++h;
            while (l > 0 && dequantise(origin, scale, l) > cellLo[slot]) --l;
            while (h < 255 && dequantise(origin, scale, h) < cellHi[slot]) ++h;
        }
        qLo[slot] = static_cast<unsigned char>(l);
        qHi[slot] = static_cast<unsigned char>(h);
    }
#endif
}

}

void KdTree::buildWalkNodes(const std::vector<int>& leafOffsets, const std::vector<unsigned char>& leafLines)
{
    // Depth first, so that a walk down one side reads nearby lines.
    _walkNodes.clear();
    _walkNodes.reserve(_kdNodes.size() / 6 + 1);
    const KdNode& root = _kdNodes[0];
    if (root.second < 0)
    {
        _rootIndex = -leafOffsets[0] - 1;
        _rootCount = -root.second;
        return;
    }
    _rootIndex = 0;
    _rootCount = 0;
    struct Pending { int kdNode; int walkNode; };
    std::vector<Pending> pending;
    pending.push_back(Pending{0, 0});
    _walkNodes.push_back(WalkNode());
    while (!pending.empty())
    {
        const Pending p = pending.back();
        pending.pop_back();

        // The cells below this one: its children, then, until there are eight, the inner
        // cell of largest surface opened into its two children.
        int cells[kWalkWidth];
        float areas[kWalkWidth];
        int numCells = 0;
        auto add = [&](int cell)
        {
            const KdNode& node = _kdNodes[cell];
            cells[numCells] = cell;
            areas[numCells] = node.second < 0 ? -1.0f : halfArea(node.bb);
            ++numCells;
        };
        add(_kdNodes[p.kdNode].first);
        add(_kdNodes[p.kdNode].first + 1);
        while (numCells < static_cast<int>(kWalkWidth))
        {
            int widest = 0;
            for (int c = 1; c < numCells; ++c)
                if (areas[c] > areas[widest]) widest = c;
            if (areas[widest] < 0.0f) break;
            const int first = _kdNodes[cells[widest]].first;
            --numCells;
            cells[widest] = cells[numCells];
            areas[widest] = areas[numCells];
            add(first);
            add(first + 1);
        }

        // Boxes are stored as bytes within the box of all eight: minima rounded down,
        // maxima up, each checked against the very arithmetic the walk decodes them with,
        // so a decoded box always holds the cell's box.
        float lo[3], hi[3];
        for (unsigned int a = 0; a < 3; ++a) { lo[a] = FLT_MAX; hi[a] = -FLT_MAX; }
        for (int c = 0; c < numCells; ++c)
        {
            const BoundingBox& bb = _kdNodes[cells[c]].bb;
            for (unsigned int a = 0; a < 3; ++a)
            {
                lo[a] = std::min(lo[a], clampFinite(bb._min[a]));
                hi[a] = std::max(hi[a], clampFinite(bb._max[a]));
            }
        }
        WalkNode w;
        w.used = static_cast<unsigned char>((1u << numCells) - 1u);
        w.leafLines = 0;
        for (unsigned int a = 0; a < 3; ++a)
        {
            const double extent = static_cast<double>(hi[a]) - static_cast<double>(lo[a]);
            float scale = static_cast<float>(extent / 255.0);
            while (dequantise(lo[a], scale, 255) < hi[a]) scale = nextUp(scale);
            w.origin[a] = lo[a];
            w.scale[a] = scale;
        }
        for (unsigned int a = 0; a < 3; ++a)
        {
            float cellLo[kWalkWidth], cellHi[kWalkWidth];
            for (unsigned int slot = 0; slot < kWalkWidth; ++slot)
            {
                const BoundingBox& bb = _kdNodes[cells[static_cast<int>(slot) < numCells ? slot : 0]].bb;
                cellLo[slot] = clampFinite(bb._min[a]);
                cellHi[slot] = clampFinite(bb._max[a]);
            }
            quantiseSlots(lo[a], w.scale[a], cellLo, cellHi, w.lo[a], w.hi[a]);
            for (unsigned int slot = static_cast<unsigned int>(numCells); slot < kWalkWidth; ++slot) { w.lo[a][slot] = 0; w.hi[a][slot] = 0; }
        }
        for (unsigned int slot = 0; slot < kWalkWidth; ++slot)
        {
            if (static_cast<int>(slot) >= numCells)
            {
                w.child[slot] = -1;
                w.count[slot] = 0;
                continue;
            }
            const KdNode& cell = _kdNodes[cells[slot]];
            if (cell.second < 0)
            {
                w.child[slot] = -leafOffsets[static_cast<std::size_t>(cells[slot])] - 1;
                w.count[slot] = static_cast<unsigned short>(-cell.second);
                w.leafLines = static_cast<unsigned short>(w.leafLines | ((leafLines[static_cast<std::size_t>(cells[slot])] - 1u) << (2 * slot)));
            }
            else
            {
                const int walk = static_cast<int>(_walkNodes.size());
                w.child[slot] = walk;
                w.count[slot] = 0;
                _walkNodes.push_back(WalkNode());
                pending.push_back(Pending{cells[slot], walk});
            }
        }
        _walkNodes[p.walkNode] = w;
    }
}

namespace {

// The per-triangle segment test of the line-segment intersector, step for step in single
// precision: edge-side tests give the weights r1..r3 of corners v1..v3, then the crossing
// point and its distance along the unit direction d from s. Boundary values count as
// inside, so a segment through an edge or a vertex hits every triangle sharing it.
#if defined(__GNUC__)
#define KIV_KDTREE_INLINE inline __attribute__((always_inline))
#else
#define KIV_KDTREE_INLINE inline
#endif

KIV_KDTREE_INLINE bool segmentTriangle(const Vec3& v1, const Vec3& v2, const Vec3& v3, const Vec3& s, const Vec3& d, float length,
                            float& dist, float& r1, float& r2, float& r3, Vec3& point, Vec3& normal)
{
    const Vec3 v12 = v2 - v1;
    const Vec3 n12 = v12 ^ d;
    const float ds12 = (s - v1) * n12;
    const float d312 = (v3 - v1) * n12;
    if (d312 >= 0.0f) { if (ds12 < 0.0f || ds12 > d312) return false; }
    else { if (ds12 > 0.0f || ds12 < d312) return false; }

    const Vec3 v23 = v3 - v2;
    const Vec3 n23 = v23 ^ d;
    const float ds23 = (s - v2) * n23;
    const float d123 = (v1 - v2) * n23;
    if (d123 >= 0.0f) { if (ds23 < 0.0f || ds23 > d123) return false; }
    else { if (ds23 > 0.0f || ds23 < d123) return false; }

    const Vec3 v31 = v1 - v3;
    const Vec3 n31 = v31 ^ d;
    const float ds31 = (s - v3) * n31;
    const float d231 = (v2 - v3) * n31;
    if (d231 >= 0.0f) { if (ds31 < 0.0f || ds31 > d231) return false; }
    else { if (ds31 > 0.0f || ds31 < d231) return false; }

    if (ds12 == 0.0f) r3 = 0.0f;
    else if (d312 != 0.0f) r3 = ds12 / d312;
    else return false;
    if (ds23 == 0.0f) r1 = 0.0f;
    else if (d123 != 0.0f) r1 = ds23 / d123;
    else return false;
    if (ds31 == 0.0f) r2 = 0.0f;
    else if (d231 != 0.0f) r2 = ds31 / d231;
    else return false;

    const float total = r1 + r2 + r3;
    if (total != 1.0f)
    {
        if (total == 0.0f) return false;
        const float inverseTotal = 1.0f / total;
        r1 *= inverseTotal;
        r2 *= inverseTotal;
        r3 *= inverseTotal;
    }

    point = v1 * r1 + v2 * r2 + v3 * r3;
    if (point.isNaN()) return false;

    dist = (point - s) * d;
    if (dist < 0.0f || dist > length) return false;

    normal = v12 ^ v23;
    normal.normalize();
    return true;
}

// The three edge-side tests of segmentTriangle on four triangles side by side, the same
// single-precision operations in the same order per lane, so a lane passes exactly when the
// one-triangle test passes its edge tests; the one-triangle test then finishes the lanes
// that pass. Lanes from count on are left out.
struct SegmentLanes
{
#if defined(__SSE2__)
    __m128 s[3], d[3];
#endif
    SegmentLanes(const Vec3& start, const Vec3& direction)
    {
#if defined(__SSE2__)
        for (unsigned int a = 0; a < 3; ++a) { s[a] = _mm_set1_ps(start[a]); d[a] = _mm_set1_ps(direction[a]); }
#else
        (void)start; (void)direction;
#endif
    }
};

#if defined(__SSE2__)
KIV_KDTREE_INLINE __m128 edgeOutside(const __m128 va[3], const __m128 vb[3], const __m128 vc[3], const SegmentLanes& l)
{
    // e = vb - va, n = e ^ d, ds = (s - va) * n, dc = (vc - va) * n
    const __m128 ex = _mm_sub_ps(vb[0], va[0]), ey = _mm_sub_ps(vb[1], va[1]), ez = _mm_sub_ps(vb[2], va[2]);
    const __m128 nx = _mm_sub_ps(_mm_mul_ps(ey, l.d[2]), _mm_mul_ps(ez, l.d[1]));
    const __m128 ny = _mm_sub_ps(_mm_mul_ps(ez, l.d[0]), _mm_mul_ps(ex, l.d[2]));
    const __m128 nz = _mm_sub_ps(_mm_mul_ps(ex, l.d[1]), _mm_mul_ps(ey, l.d[0]));
    const __m128 ds = _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_sub_ps(l.s[0], va[0]), nx), _mm_mul_ps(_mm_sub_ps(l.s[1], va[1]), ny)),
                                 _mm_mul_ps(_mm_sub_ps(l.s[2], va[2]), nz));
    const __m128 dc = _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_sub_ps(vc[0], va[0]), nx), _mm_mul_ps(_mm_sub_ps(vc[1], va[1]), ny)),
                                 _mm_mul_ps(_mm_sub_ps(vc[2], va[2]), nz));
    const __m128 zero = _mm_setzero_ps();
    const __m128 positive = _mm_cmpge_ps(dc, zero);
    const __m128 outsidePositive = _mm_or_ps(_mm_cmplt_ps(ds, zero), _mm_cmpgt_ps(ds, dc));
    const __m128 outsideNegative = _mm_or_ps(_mm_cmpgt_ps(ds, zero), _mm_cmplt_ps(ds, dc));
    return _mm_or_ps(_mm_and_ps(positive, outsidePositive), _mm_andnot_ps(positive, outsideNegative));
}
#endif

// One block of a leaf's corners (see KdTree::LeafData): twelve corner bytes, the number of
// distinct corners, then those corners.
struct CornerBlock
{
    const unsigned char* corner;
    const Vec3* vertex;

    explicit CornerBlock(const float* block)
        : corner(reinterpret_cast<const unsigned char*>(block)), vertex(reinterpret_cast<const Vec3*>(block + 4)) {}
    const Vec3& at(unsigned int triangle, unsigned int j) const { return vertex[corner[3 * triangle + j]]; }
    const float* next() const { return reinterpret_cast<const float*>(vertex + corner[12]); }
};

KIV_KDTREE_INLINE unsigned int edgeMask4(const CornerBlock& c, unsigned int count, const SegmentLanes& lanes)
{
    const unsigned int all = count >= 4 ? 15u : (1u << count) - 1u;
#if defined(__SSE2__)
    __m128 v[3][3];
    for (unsigned int j = 0; j < 3; ++j)
    {
        const Vec3& c0 = c.at(0, j);
        const Vec3& c1 = c.at(1, j);
        const Vec3& c2 = c.at(2, j);
        const Vec3& c3 = c.at(3, j);
        for (unsigned int a = 0; a < 3; ++a) v[j][a] = _mm_set_ps(c3[a], c2[a], c1[a], c0[a]);
    }
    const __m128 outside = _mm_or_ps(_mm_or_ps(edgeOutside(v[0], v[1], v[2], lanes), edgeOutside(v[1], v[2], v[0], lanes)),
                                     edgeOutside(v[2], v[0], v[1], lanes));
    return all & ~static_cast<unsigned int>(_mm_movemask_ps(outside));
#else
    (void)c; (void)lanes;
    return all;
#endif
}

// The segment s + d*t, t in [0, length], against the cells' boxes by slabs. A zero direction
// component gets a huge finite inverse so that 0 * inverse stays 0. The range is widened a
// little so that rounding never rejects a cell holding a hit.
struct SegmentSlabs
{
    Vec3 s;
    float inv[3];
    float tMin, tMax;

    SegmentSlabs(const Vec3& start, const Vec3& d, float length) : s(start)
    {
        // Kept finite and non-zero, so that no product below is 0 * infinity.
        for (unsigned int a = 0; a < 3; ++a)
        {
            inv[a] = d[a] != 0.0f ? 1.0f / d[a] : (std::signbit(d[a]) ? -1e30f : 1e30f);
            if (std::isinf(inv[a])) inv[a] = std::signbit(inv[a]) ? -1e30f : 1e30f;
        }
        tMin = -1e-5f * length;
        tMax = length * (1.0f + 1e-5f) + FLT_MIN;
    }

    /** The entry distance into bb, or a value above tMax when the segment misses it. */
    inline float enter(const BoundingBox& bb) const
    {
        float t0 = tMin, t1 = tMax;
        for (unsigned int a = 0; a < 3; ++a)
        {
            float ta = (bb._min[a] - s[a]) * inv[a];
            float tb = (bb._max[a] - s[a]) * inv[a];
            if (ta > tb) std::swap(ta, tb);
            t0 = std::max(t0, ta);
            t1 = std::min(t1, tb);
        }
        return t0 <= t1 ? t0 : FLT_MAX;
    }

    /** The same test on the eight boxes of a walk node, decoded from their bytes: a bit per
      * box reached no later than limit, and the entry distances. */
    template<class WalkNode>
    inline unsigned int enterAll(const WalkNode& node, float limit, float t[8]) const
    {
#if defined(__SSE2__)
        const __m128i zero = _mm_setzero_si128();
        __m128 t0a = _mm_set1_ps(tMin), t0b = t0a;
        __m128 t1a = _mm_set1_ps(std::min(limit, tMax)), t1b = t1a;
        for (unsigned int a = 0; a < 3; ++a)
        {
            const __m128 origin = _mm_set1_ps(node.origin[a]), scale = _mm_set1_ps(node.scale[a]);
            const __m128 sa = _mm_set1_ps(s[a]), ia = _mm_set1_ps(inv[a]);
            const __m128i lo16 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(node.lo[a])), zero);
            const __m128i hi16 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(node.hi[a])), zero);
            const __m128 loA = _mm_add_ps(origin, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(lo16, zero)), scale));
            const __m128 loB = _mm_add_ps(origin, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(lo16, zero)), scale));
            const __m128 hiA = _mm_add_ps(origin, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(hi16, zero)), scale));
            const __m128 hiB = _mm_add_ps(origin, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(hi16, zero)), scale));
            const __m128 taA = _mm_mul_ps(_mm_sub_ps(loA, sa), ia), tbA = _mm_mul_ps(_mm_sub_ps(hiA, sa), ia);
            const __m128 taB = _mm_mul_ps(_mm_sub_ps(loB, sa), ia), tbB = _mm_mul_ps(_mm_sub_ps(hiB, sa), ia);
            t0a = _mm_max_ps(t0a, _mm_min_ps(taA, tbA));
            t1a = _mm_min_ps(t1a, _mm_max_ps(taA, tbA));
            t0b = _mm_max_ps(t0b, _mm_min_ps(taB, tbB));
            t1b = _mm_min_ps(t1b, _mm_max_ps(taB, tbB));
        }
        _mm_storeu_ps(t, t0a);
        _mm_storeu_ps(t + 4, t0b);
        return static_cast<unsigned int>(_mm_movemask_ps(_mm_cmple_ps(t0a, t1a)))
             | (static_cast<unsigned int>(_mm_movemask_ps(_mm_cmple_ps(t0b, t1b))) << 4);
#else
        float t1[8];
        for (unsigned int k = 0; k < 8; ++k) { t[k] = tMin; t1[k] = std::min(limit, tMax); }
        for (unsigned int a = 0; a < 3; ++a)
        {
            const float origin = node.origin[a], scale = node.scale[a];
            for (unsigned int k = 0; k < 8; ++k)
            {
                const float ta = (dequantise(origin, scale, node.lo[a][k]) - s[a]) * inv[a];
                const float tb = (dequantise(origin, scale, node.hi[a][k]) - s[a]) * inv[a];
                t[k] = std::max(t[k], std::min(ta, tb));
                t1[k] = std::min(t1[k], std::max(ta, tb));
            }
        }
        unsigned int mask = 0;
        for (unsigned int k = 0; k < 8; ++k) if (t[k] <= t1[k]) mask |= 1u << k;
        return mask;
#endif
    }
};

// The index of the lowest set bit of a non-zero mask.
inline unsigned int lowestBit(unsigned int mask)
{
#if defined(__GNUC__)
    return static_cast<unsigned int>(__builtin_ctz(mask));
#else
    unsigned int k = 0;
    while (!(mask & 1u)) { mask >>= 1; ++k; }
    return k;
#endif
}

// The first lines of a leaf's run (they start on a line).
inline void prefetchLeaf(const float* first, unsigned int lines)
{
    const char* p = reinterpret_cast<const char*>(first);
    for (unsigned int k = 0; k < lines; ++k) prefetch(p + 64 * k);
}

inline bool hitBefore(float ratio, unsigned int primitive, float bestRatio, unsigned int bestPrimitive)
{
    return ratio < bestRatio || (ratio == bestRatio && primitive < bestPrimitive);
}

// A cell waiting on the walk's stack: a walk slot's child and count, and its entry distance.
struct Pending
{
    int child;
    unsigned int count;
    float t;
};

constexpr unsigned int kStackSize = 7 * kMaxWalkDepth + 8;   // a step pops one cell and pushes up to eight

}

bool KdTree::intersect(const Vec3f& start, const Vec3f& end, LineSegmentIntersections& hits) const
{
    return intersectAlong(start, Vec3(Vec3d(end) - Vec3d(start)), hits);
}

bool KdTree::intersect(const Vec3d& start, const Vec3d& end, LineSegmentIntersections& hits) const
{
    return intersectAlong(Vec3(start), Vec3(end - start), hits);
}

bool KdTree::intersectAlong(const Vec3& s, Vec3 d, LineSegmentIntersections& hits) const
{
    if (_kdNodes.empty()) return false;

    // The same set-up and per-triangle arithmetic as the per-triangle loop over the
    // geometry, so both give the same hits.
    const float length = d.length();
    if (!(length > 0.0f) || !(length <= FLT_MAX) || s.isNaN()) return false;
    d /= length;
    const SegmentSlabs slabs(s, d, length);
    const SegmentLanes lanes(s, d);

    const std::size_t firstHit = hits.size();
    const float* leaves = _leafData.data();
    const Triangle* triangles = _triangles.data();
    const WalkNode* walkNodes = _walkNodes.data();

    Pending stack[kStackSize];
    int top = 0;
    if (slabs.enter(_kdNodes[0].bb) <= slabs.tMax) stack[top++] = Pending{_rootIndex, static_cast<unsigned int>(_rootCount), 0.0f};
    while (top > 0)
    {
        const Pending cell = stack[--top];
        if (cell.child >= 0)
        {
            const WalkNode& node = walkNodes[cell.child];
            float t[kWalkWidth];
            const unsigned int reached = slabs.enterAll(node, slabs.tMax, t) & node.used;
            for (int k = kWalkWidth - 1; k >= 0; --k)
            {
                if (!(reached & (1u << k))) continue;
                if (node.child[k] >= 0)
                {
                    const char* line = reinterpret_cast<const char*>(walkNodes + node.child[k]);
                    prefetch(line);
                    prefetch(line + 64);
                }
                else
                {
                    prefetchLeaf(leaves + (-node.child[k] - 1), ((node.leafLines >> (2 * k)) & 3u) + 1u);
                }
                stack[top++] = Pending{node.child[k], node.count[k], t[k]};
            }
            continue;
        }

        const float* leaf = leaves + (-cell.child - 1);
        unsigned int first;
        std::memcpy(&first, leaf, sizeof(first));
        const float* next = leaf + 1;
        for (unsigned int base = 0; base < cell.count; base += 4)
        {
            const CornerBlock block(next);
            next = block.next();
            for (unsigned int mask = edgeMask4(block, cell.count - base, lanes); mask != 0; mask &= mask - 1)
            {
                const unsigned int k = lowestBit(mask);
                float dist, r1, r2, r3;
                Vec3 point, normal;
                if (!segmentTriangle(block.at(k, 0), block.at(k, 1), block.at(k, 2), s, d, length, dist, r1, r2, r3, point, normal)) continue;
                const Triangle* t = triangles + first + base + k;
                LineSegmentIntersection hit;
                hit.ratio = dist / length;
                hit.intersectionPoint = Vec3d(point);
                hit.intersectionNormal = normal;
                hit.p0 = t->p0; hit.p1 = t->p1; hit.p2 = t->p2;
                hit.r0 = r1; hit.r1 = r2; hit.r2 = r3;
                hit.primitiveIndex = t->primitiveIndex;
                hits.push_back(hit);
            }
        }
    }

    if (hits.size() == firstHit) return false;
    // The loop over the geometry reports hits by ratio, equal ratios in triangle order.
    std::sort(hits.begin() + static_cast<std::ptrdiff_t>(firstHit), hits.end(),
              [](const LineSegmentIntersection& l, const LineSegmentIntersection& r)
              {
                  return hitBefore(static_cast<float>(l.ratio), l.primitiveIndex, static_cast<float>(r.ratio), r.primitiveIndex);
              });
    return true;
}

bool KdTree::intersectNearest(const Vec3d& start, const Vec3d& end, LineSegmentIntersection& nearest) const
{
    if (_kdNodes.empty()) return false;

    const Vec3 s(start);
    Vec3 d(end - start);
    const float length = d.length();
    if (!(length > 0.0f) || !(length <= FLT_MAX) || s.isNaN()) return false;
    d /= length;
    const SegmentSlabs slabs(s, d, length);
    const SegmentLanes lanes(s, d);

    const float* leaves = _leafData.data();
    const Triangle* triangles = _triangles.data();
    const WalkNode* walkNodes = _walkNodes.data();

    // Front to back: the nearer cells first, cells starting beyond the best hit so far
    // skipped (with the same margin the boxes carry).
    const float margin = 1e-5f * length;
    float bestRatio = FLT_MAX, bestDist = FLT_MAX;
    const Triangle* bestTriangle = nullptr;
    float bestR[3] = {0.0f, 0.0f, 0.0f};
    Vec3 bestPoint, bestNormal;

    Pending stack[kStackSize];
    int top = 0;
    const float t0 = slabs.enter(_kdNodes[0].bb);
    if (t0 <= slabs.tMax) stack[top++] = Pending{_rootIndex, static_cast<unsigned int>(_rootCount), t0};
    while (top > 0)
    {
        const Pending cell = stack[--top];
        if (cell.t > bestDist + margin) continue;
        if (cell.child >= 0)
        {
            const WalkNode& node = walkNodes[cell.child];
            float t[kWalkWidth];
            // The boxes reached, pushed farthest first so that the nearest is taken next, and
            // loaded while the nearest one is worked on.
            const int pushed = top;
            for (unsigned int mask = slabs.enterAll(node, bestDist + margin, t) & node.used; mask != 0; mask &= mask - 1)
            {
                const unsigned int k = lowestBit(mask);
                const Pending e{node.child[k], node.count[k], t[k]};
                if (e.child >= 0)
                {
                    const char* line = reinterpret_cast<const char*>(walkNodes + e.child);
                    prefetch(line);
                    prefetch(line + 64);
                }
                else
                {
                    prefetchLeaf(leaves + (-e.child - 1), ((node.leafLines >> (2 * k)) & 3u) + 1u);
                }
                int j = top++;
                for (; j > pushed && stack[j - 1].t < e.t; --j) stack[j] = stack[j - 1];
                stack[j] = e;
            }
            continue;
        }

        const float* leaf = leaves + (-cell.child - 1);
        unsigned int first;
        std::memcpy(&first, leaf, sizeof(first));
        const float* next = leaf + 1;
        for (unsigned int base = 0; base < cell.count; base += 4)
        {
            const CornerBlock block(next);
            next = block.next();
            for (unsigned int mask = edgeMask4(block, cell.count - base, lanes); mask != 0; mask &= mask - 1)
            {
                const unsigned int k = lowestBit(mask);
                float dist, r1, r2, r3;
                Vec3 point, normal;
                if (!segmentTriangle(block.at(k, 0), block.at(k, 1), block.at(k, 2), s, d, length, dist, r1, r2, r3, point, normal)) continue;
                const Triangle* t = triangles + first + base + k;
                const float ratio = dist / length;
                // The triangle's record is read only to break a tie (it is seldom in cache);
                // a new best one is fetched while the walk goes on.
                if (!(ratio < bestRatio) && !(ratio == bestRatio && bestTriangle && t->primitiveIndex < bestTriangle->primitiveIndex)) continue;
                prefetch(t);
                bestRatio = ratio;
                bestDist = dist;
                bestTriangle = t;
                bestR[0] = r1; bestR[1] = r2; bestR[2] = r3;
                bestPoint = point;
                bestNormal = normal;
            }
        }
    }

    if (!bestTriangle) return false;
    const unsigned int bestPrimitive = bestTriangle->primitiveIndex;
    nearest.ratio = bestRatio;
    nearest.intersectionPoint = Vec3d(bestPoint);
    nearest.intersectionNormal = bestNormal;
    nearest.p0 = bestTriangle->p0; nearest.p1 = bestTriangle->p1; nearest.p2 = bestTriangle->p2;
    nearest.r0 = bestR[0]; nearest.r1 = bestR[1]; nearest.r2 = bestR[2];
    nearest.primitiveIndex = bestPrimitive;
    return true;
}

KdTreeBuilder::KdTreeBuilder() : NodeVisitor(TRAVERSE_ALL_CHILDREN) {}

KdTreeBuilder::~KdTreeBuilder() {}

void KdTreeBuilder::apply(Geode& geode)
{
    for (unsigned int i = 0; i < geode.getNumDrawables(); ++i)
    {
        Geometry* geometry = dynamic_cast<Geometry*>(geode.getDrawable(i));
        if (!geometry || geometry->getShape()) continue;
        ref_ptr<KdTree> tree = new KdTree;
        if (tree->build(_buildOptions, geometry)) geometry->setShape(tree.get());
    }
}

}
