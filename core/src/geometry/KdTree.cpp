// The triangle k-d tree: a binned surface-area split over the triangles' centres (priced on
// all three axes), stored as a flat node array, its eight-wide quantised copy for the walk,
// and the segment queries that walk it.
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

// Four floats at a time for the build's bounds: SSE where there is, else plain loops.
#if defined(__SSE2__)
typedef __m128 F4;
inline F4 f4load(const float* p) { return _mm_load_ps(p); }
inline void f4store(float* p, F4 v) { _mm_storeu_ps(p, v); }
inline F4 f4splat(float v) { return _mm_set1_ps(v); }
inline F4 f4min(F4 a, F4 b) { return _mm_min_ps(a, b); }
inline F4 f4max(F4 a, F4 b) { return _mm_max_ps(a, b); }
inline F4 f4add(F4 a, F4 b) { return _mm_add_ps(a, b); }
inline F4 f4set(float x, float y, float z) { return _mm_set_ps(0.0f, z, y, x); }
#else
struct F4 { float v[4]; };
inline F4 f4load(const float* p) { F4 r; for (unsigned int k = 0; k < 4; ++k) r.v[k] = p[k]; return r; }
inline void f4store(float* p, F4 v) { for (unsigned int k = 0; k < 4; ++k) p[k] = v.v[k]; }
inline F4 f4splat(float v) { F4 r; for (unsigned int k = 0; k < 4; ++k) r.v[k] = v; return r; }
inline F4 f4min(F4 a, F4 b) { for (unsigned int k = 0; k < 4; ++k) a.v[k] = std::min(a.v[k], b.v[k]); return a; }
inline F4 f4max(F4 a, F4 b) { for (unsigned int k = 0; k < 4; ++k) a.v[k] = std::max(a.v[k], b.v[k]); return a; }
inline F4 f4add(F4 a, F4 b) { for (unsigned int k = 0; k < 4; ++k) a.v[k] += b.v[k]; return a; }
inline F4 f4set(float x, float y, float z) { F4 r; r.v[0] = x; r.v[1] = y; r.v[2] = z; r.v[3] = 0.0f; return r; }
#endif

constexpr unsigned int kNumBins = 16;

// The bins of a (doubled) centre along each axis: (centre - origin) * scale, clamped to the
// bins; the binning and the partition that follows share it, so both sort alike.
inline void binIndices(F4 centre, F4 origin, F4 scale, F4 lastBin, int b[4])
{
#if defined(__SSE2__)
    const __m128 f = _mm_min_ps(_mm_max_ps(_mm_mul_ps(_mm_sub_ps(centre, origin), scale), _mm_setzero_ps()), lastBin);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(b), _mm_cvttps_epi32(f));
#else
    for (unsigned int k = 0; k < 4; ++k)
    {
        const float f = (centre.v[k] - origin.v[k]) * scale.v[k];
        b[k] = f > 0.0f ? static_cast<int>(std::min(f, lastBin.v[k])) : 0;
    }
#endif
}

// A box as two four-float bounds (the fourth lane unused), empty when made.
struct Box4
{
    F4 lo = f4splat(FLT_MAX);
    F4 hi = f4splat(-FLT_MAX);

    void expand(F4 l, F4 h) { lo = f4min(lo, l); hi = f4max(hi, h); }
    void expand(F4 p) { lo = f4min(lo, p); hi = f4max(hi, p); }
    void expand(const Box4& b) { lo = f4min(lo, b.lo); hi = f4max(hi, b.hi); }

    float halfArea() const
    {
        float l[4], h[4];
        f4store(l, lo);
        f4store(h, hi);
        if (l[0] > h[0]) return 0.0f;
        const float dx = h[0] - l[0], dy = h[1] - l[1], dz = h[2] - l[2];
        return dx * dy + dy * dz + dz * dx;
    }

    BoundingBox toBoundingBox() const
    {
        float l[4], h[4];
        f4store(l, lo);
        f4store(h, hi);
        return BoundingBox(l[0], l[1], l[2], h[0], h[1], h[2]);
    }
};

// A triangle's box during the build; the fourth lane of lo holds the triangle's position in
// the triangle list (its bits), so that splits move one record per triangle.
struct alignas(16) PrimBox
{
    float lo[4];
    float hi[4];
};

// The centre, doubled: minimum + maximum, the position lane cleared first.
inline F4 centreOf(const PrimBox& p)
{
#if defined(__SSE2__)
    const __m128 keepXYZ = _mm_castsi128_ps(_mm_set_epi32(0, -1, -1, -1));
    return _mm_add_ps(_mm_and_ps(f4load(p.lo), keepXYZ), f4load(p.hi));
#else
    F4 c = f4add(f4load(p.lo), f4load(p.hi));
    c.v[3] = 0.0f;
    return c;
#endif
}

constexpr unsigned int kAllAxesUpTo = 1u << 12;   // cells up to this many triangles are priced on all axes
constexpr unsigned int kMaxLevels = 60;     // the queries' fixed stacks hold seven entries per level
constexpr unsigned int kMaxLeafTriangles = 32;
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

    // Per-triangle boxes, four floats a bound, with the triangles' positions, reordered in
    // place by the splits so every pass reads them in sequence. Centres are taken doubled
    // (minimum + maximum), which bins them just the same.
    std::vector<PrimBox, QueryAllocator<PrimBox>> prims(numTriangles);
    Box4 rootBox, rootCentres;
    for (unsigned int i = 0; i < numTriangles; ++i)
    {
        const Triangle& t = _triangles[i];
        const Vec3& a = _vertices[t.p0];
        const Vec3& b = _vertices[t.p1];
        const Vec3& c = _vertices[t.p2];
        PrimBox& p = prims[i];
        for (unsigned int k = 0; k < 3; ++k)
        {
            p.lo[k] = std::min(a[k], std::min(b[k], c[k]));
            p.hi[k] = std::max(a[k], std::max(b[k], c[k]));
        }
        std::memcpy(&p.lo[3], &i, sizeof(i));
        p.hi[3] = 0.0f;
        const F4 lo = f4load(p.lo), hi = f4load(p.hi);
        rootBox.expand(lo, hi);
        rootCentres.expand(centreOf(p));
    }

    // Boxes are widened so that rounding in the query's box test never rejects a cell
    // holding a triangle the per-triangle test would accept.
    float magnitude = 0.0f;
    {
        float lo[4], hi[4];
        f4store(lo, rootBox.lo);
        f4store(hi, rootBox.hi);
        for (unsigned int a = 0; a < 3; ++a) magnitude = std::max(magnitude, std::max(std::fabs(lo[a]), std::fabs(hi[a])));
    }
    const float epsilon = magnitude * 1e-5f + FLT_MIN;

    // Each work item knows the box of its triangles and of their centres, gathered while its
    // parent was binned, so no pass over the triangles is spent on bounds.
    struct Work { int node; unsigned int begin, end, level; Box4 box, centres; };
    std::vector<Work> work;
    work.reserve(2 * maxLevels + 2);
    // Surface-area leaves hold about two thirds of the target on average.
    _kdNodes.reserve(3 * (numTriangles / leafTarget + 1));
    _kdNodes.push_back(KdNode());
    work.push_back(Work{0, 0, numTriangles, 1, rootBox, rootCentres});

    struct Bin { Box4 box; unsigned int count; };
    Bin bins[2][3][kNumBins];
    Box4 rightBoxes[kNumBins];
    unsigned int rightCounts[kNumBins];

    while (!work.empty())
    {
        const Work w = work.back();
        work.pop_back();
        const unsigned int count = w.end - w.begin;

        {
            KdNode& node = _kdNodes[w.node];
            node.bb = w.box.toBoundingBox();
            node.bb._min -= Vec3(epsilon, epsilon, epsilon);
            node.bb._max += Vec3(epsilon, epsilon, epsilon);
            node.first = static_cast<int>(w.begin);
            node.second = -static_cast<int>(count);
        }
        // Past the level limit a cell is only split (by count) while a walk slot cannot
        // count its triangles.
        const bool deep = w.level >= maxLevels;
        if (count <= leafTarget || (deep && count <= kMaxWalkLeaf)) continue;

        // Bin the centres along each axis and price each boundary between bins with the
        // surface-area heuristic (a split costs the triangles on each side weighted by their
        // box's area, plus a traversal step); the cheapest boundary of the three axes wins.
        float clo[4], chi[4];
        f4store(clo, w.centres.lo);
        f4store(chi, w.centres.hi);
        // Small cells are priced on fewer bins: their sweep, not their triangles, would cost.
        const unsigned int numBins = count <= 64 ? kNumBins / 2 : kNumBins;
        // Large cells are priced along the axis where their centres spread most only: there
        // the widest axis is the right one, and binning one axis costs a third.
        unsigned int firstAxis = 0, endAxis = 3;
        if (count > kAllAxesUpTo)
        {
            unsigned int widest = 0;
            if (chi[1] - clo[1] > chi[widest] - clo[widest]) widest = 1;
            if (chi[2] - clo[2] > chi[widest] - clo[widest]) widest = 2;
            firstAxis = widest;
            endAxis = widest + 1;
        }
        float scale[3] = {0.0f, 0.0f, 0.0f};
        bool spread = false;
        for (unsigned int a = firstAxis; a < endAxis; ++a)
        {
            const float extent = chi[a] - clo[a];
            scale[a] = extent > 0.0f ? static_cast<float>(numBins) * (1.0f - 1e-6f) / extent : 0.0f;
            spread = spread || extent > 0.0f;
        }
        const F4 binOrigin = f4load(clo), binScale = f4set(scale[0], scale[1], scale[2]);
        const F4 lastBin = f4splat(static_cast<float>(numBins - 1));

        unsigned int mid = w.begin;
        Box4 leftBox, leftCentres, rightBox, rightCentreBox;
        bool split = false;
        if (spread && !deep)
        {
            // Two sets of bins taken in turn, so that consecutive triangles falling in the
            // same bin do not wait on each other's update; merged afterwards.
            for (unsigned int set = 0; set < 2; ++set)
                for (unsigned int a = firstAxis; a < endAxis; ++a)
                    for (unsigned int k = 0; k < numBins; ++k) { bins[set][a][k].box = Box4(); bins[set][a][k].count = 0; }
            auto binTriangle = [&](const PrimBox& p, Bin (&set)[3][kNumBins])
            {
                const F4 plo = f4load(p.lo), phi = f4load(p.hi);
                int b[4];
                binIndices(centreOf(p), binOrigin, binScale, lastBin, b);
                for (unsigned int a = firstAxis; a < endAxis; ++a)
                {
                    Bin& bin = set[a][b[a]];
                    ++bin.count;
                    bin.box.expand(plo, phi);
                }
            };
            unsigned int next = w.begin;
            for (; next + 1 < w.end; next += 2)
            {
                binTriangle(prims[next], bins[0]);
                binTriangle(prims[next + 1], bins[1]);
            }
            if (next < w.end) binTriangle(prims[next], bins[0]);
            for (unsigned int a = firstAxis; a < endAxis; ++a)
                for (unsigned int k = 0; k < numBins; ++k)
                {
                    bins[0][a][k].box.expand(bins[1][a][k].box);
                    bins[0][a][k].count += bins[1][a][k].count;
                }
            const float cellArea = w.box.halfArea();
            const float leafCost = static_cast<float>(count) * cellArea;
            float bestCost = FLT_MAX;
            unsigned int bestSplit = 0, bestAxis = 0;
            for (unsigned int a = firstAxis; a < endAxis; ++a)
            {
                if (scale[a] == 0.0f) continue;
                Box4 acc;
                unsigned int n = 0;
                for (unsigned int b = numBins - 1; b > 0; --b)
                {
                    acc.expand(bins[0][a][b].box);
                    n += bins[0][a][b].count;
                    rightBoxes[b] = acc;
                    rightCounts[b] = n;
                }
                acc = Box4();
                n = 0;
                for (unsigned int b = 0; b + 1 < numBins; ++b)
                {
                    acc.expand(bins[0][a][b].box);
                    n += bins[0][a][b].count;
                    if (n == 0 || rightCounts[b + 1] == 0) continue;
                    const float cost = acc.halfArea() * static_cast<float>(n)
                                     + rightBoxes[b + 1].halfArea() * static_cast<float>(rightCounts[b + 1])
                                     + cellArea * 0.5f;
                    if (cost < bestCost)
                    {
                        bestCost = cost;
                        bestSplit = b + 1;
                        bestAxis = a;
                        leftBox = acc;
                        rightBox = rightBoxes[b + 1];
                    }
                }
            }
            // A leaf is kept when splitting does not pay, unless it would be too full. The
            // partition gathers each side's centre box as it goes.
            if (bestSplit != 0 && (bestCost < leafCost || count > kMaxLeafTriangles))
            {
                const unsigned int a = bestAxis;
                auto centre = [&](const PrimBox& p) { return centreOf(p); };
                auto left = [&](F4 c) { int b[4]; binIndices(c, binOrigin, binScale, lastBin, b); return static_cast<unsigned int>(b[a]) < bestSplit; };
                unsigned int i = w.begin, j = w.end;
                for (;;)
                {
                    while (i < j) { const F4 c = centre(prims[i]); if (!left(c)) break; leftCentres.expand(c); ++i; }
                    while (i < j) { const F4 c = centre(prims[j - 1]); if (left(c)) break; rightCentreBox.expand(c); --j; }
                    if (i >= j) break;
                    std::swap(prims[i], prims[j - 1]);
                    leftCentres.expand(centre(prims[i]));
                    rightCentreBox.expand(centre(prims[j - 1]));
                    ++i;
                    --j;
                }
                mid = i;
                split = mid != w.begin && mid != w.end;
            }
        }
        if (!split && count > kMaxLeafTriangles)
        {
            // Every centre coincides (or the bins could not separate them), but the cell is
            // too full: halve it by count.
            mid = w.begin + count / 2;
            leftBox = Box4(); leftCentres = Box4(); rightBox = Box4(); rightCentreBox = Box4();
            for (unsigned int i = w.begin; i < w.end; ++i)
            {
                const F4 plo = f4load(prims[i].lo), phi = f4load(prims[i].hi);
                (i < mid ? leftBox : rightBox).expand(plo, phi);
                (i < mid ? leftCentres : rightCentreBox).expand(centreOf(prims[i]));
            }
            split = true;
        }
        if (!split) continue;

        const int left = static_cast<int>(_kdNodes.size());
        _kdNodes.push_back(KdNode());
        _kdNodes.push_back(KdNode());
        _kdNodes[w.node].first = left;
        _kdNodes[w.node].second = 0;
        work.push_back(Work{left + 1, mid, w.end, w.level + 1, rightBox, rightCentreBox});
        work.push_back(Work{left, w.begin, mid, w.level + 1, leftBox, leftCentres});
    }

    // Triangles in leaf order, then each leaf's corners in one run (see LeafData).
    TriangleList sorted(numTriangles);
    for (unsigned int i = 0; i < numTriangles; ++i)
    {
        unsigned int index;
        std::memcpy(&index, &prims[i].lo[3], sizeof(index));
        sorted[i] = _triangles[index];
    }
    _triangles.swap(sorted);
    std::vector<PrimBox, QueryAllocator<PrimBox>>().swap(prims);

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
            unsigned int distinct[12];
            unsigned int numDistinct = 0;
            for (unsigned int k = 0; k < 4 && base + k < count; ++k)
            {
                const Triangle& t = _triangles[first + base + k];
                const unsigned int corner[3] = {t.p0, t.p1, t.p2};
                for (unsigned int j = 0; j < 3; ++j)
                {
                    unsigned int slot = 0;
                    // Equal when bit for bit the same floats, so the test reads the very values.
                    while (slot < numDistinct && distinct[slot] != corner[j]
                           && std::memcmp(&_vertices[distinct[slot]], &_vertices[corner[j]], sizeof(Vec3)) != 0) ++slot;
                    if (slot == numDistinct) distinct[numDistinct++] = corner[j];
                    header[3 * k + j] = static_cast<unsigned char>(slot);
                }
            }
            header[12] = static_cast<unsigned char>(numDistinct);
            std::memcpy(&_leafData[at], header, sizeof(header));
            at += 4;
            for (unsigned int slot = 0; slot < numDistinct; ++slot)
            {
                const Vec3& v = _vertices[distinct[slot]];
                _leafData[at++] = v[0]; _leafData[at++] = v[1]; _leafData[at++] = v[2];
            }
        }
        leafLines[n] = static_cast<unsigned char>(std::min<std::size_t>((at + 15) / 16 - static_cast<std::size_t>(leafOffsets[n]) / 16, 4));
        used = at;
    }
    _leafData.resize(used);
    buildWalkNodes(leafOffsets, leafLines);
    return true;
}

namespace {

// A quantised bound: origin + q * scale, the same arithmetic in the build and in the walk.
inline float dequantise(float origin, float scale, unsigned int q)
{
    return origin + static_cast<float>(q) * scale;
}

inline float clampFinite(float v)
{
    return v < -FLT_MAX ? -FLT_MAX : (v > FLT_MAX ? FLT_MAX : v);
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
            while (dequantise(lo[a], scale, 255) < hi[a]) scale = std::nextafter(scale, FLT_MAX);
            w.origin[a] = lo[a];
            w.scale[a] = scale;
        }
        for (unsigned int slot = 0; slot < kWalkWidth; ++slot)
        {
            if (static_cast<int>(slot) >= numCells)
            {
                for (unsigned int a = 0; a < 3; ++a) { w.lo[a][slot] = 0; w.hi[a][slot] = 0; }
                w.child[slot] = -1;
                w.count[slot] = 0;
                continue;
            }
            const KdNode& cell = _kdNodes[cells[slot]];
            for (unsigned int a = 0; a < 3; ++a)
            {
                const float cellLo = clampFinite(cell.bb._min[a]), cellHi = clampFinite(cell.bb._max[a]);
                unsigned int qLo = 0, qHi = 0;
                if (w.scale[a] > 0.0f)
                {
                    const float inverse = 1.0f / w.scale[a];
                    const float ql = std::floor((cellLo - lo[a]) * inverse), qh = std::ceil((cellHi - lo[a]) * inverse);
                    qLo = ql > 0.0f ? static_cast<unsigned int>(std::min(ql, 255.0f)) : 0u;
                    qHi = qh > 0.0f ? static_cast<unsigned int>(std::min(qh, 255.0f)) : 0u;
                    while (qLo > 0 && dequantise(lo[a], w.scale[a], qLo) > cellLo) --qLo;
                    while (qHi < 255 && dequantise(lo[a], w.scale[a], qHi) < cellHi) ++qHi;
                }
                w.lo[a][slot] = static_cast<unsigned char>(qLo);
                w.hi[a][slot] = static_cast<unsigned char>(qHi);
            }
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

inline void prefetch(const void* address)
{
#if defined(__GNUC__)
    __builtin_prefetch(address);
#else
    (void)address;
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
    unsigned int bestPrimitive = ~0u;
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
                if (!hitBefore(ratio, t->primitiveIndex, bestRatio, bestPrimitive)) continue;
                bestRatio = ratio;
                bestDist = dist;
                bestPrimitive = t->primitiveIndex;
                bestTriangle = t;
                bestR[0] = r1; bestR[1] = r2; bestR[2] = r3;
                bestPoint = point;
                bestNormal = normal;
            }
        }
    }

    if (!bestTriangle) return false;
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
