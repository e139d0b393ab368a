// The triangle k-d tree: a binned surface-area split over the triangles' centres, stored as
// a flat node array, and the segment query that walks it.
#include <kiv/KdTree>

#include <kiv/Geode>
#include <kiv/Notify>
#include <kiv/TriangleFunctor>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>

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

struct Bin
{
    BoundingBox bb;
    unsigned int count = 0;
};

inline float halfArea(const BoundingBox& bb)
{
    if (!bb.valid()) return 0.0f;
    const float dx = bb.xMax() - bb.xMin(), dy = bb.yMax() - bb.yMin(), dz = bb.zMax() - bb.zMin();
    return dx * dy + dy * dz + dz * dx;
}

inline void expandBox(BoundingBox& bb, const BoundingBox& other)
{
    for (unsigned int a = 0; a < 3; ++a)
    {
        if (other._min[a] < bb._min[a]) bb._min[a] = other._min[a];
        if (other._max[a] > bb._max[a]) bb._max[a] = other._max[a];
    }
}

constexpr unsigned int kNumBins = 16;
constexpr unsigned int kMaxLevels = 60;     // the query's fixed stack holds one entry per level
constexpr unsigned int kMaxLeafTriangles = 32;

}

KdTree::BuildOptions::BuildOptions()
    : _targetNumTrianglesPerLeaf(4), _maxNumLevels(32)
{
}

KdTree::KdTree() {}

KdTree::KdTree(const KdTree& rhs, const CopyOp& copyop)
    : Shape(rhs, copyop), _vertices(rhs._vertices), _triangles(rhs._triangles), _kdNodes(rhs._kdNodes)
{
}

KdTree::~KdTree() {}

bool KdTree::build(BuildOptions& options, Geometry* geometry)
{
    _vertices.clear();
    _triangles.clear();
    _kdNodes.clear();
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
    const unsigned int leafTarget = std::max(1u, options._targetNumTrianglesPerLeaf);
    const unsigned int maxLevels = std::max(1u, std::min(options._maxNumLevels, kMaxLevels));

    // Per-triangle boxes and centres, addressed through a permutation that the split
    // reorders in place.
    std::vector<BoundingBox> boxes(numTriangles);
    std::vector<Vec3> centres(numTriangles);
    std::vector<unsigned int> order(numTriangles);
    BoundingBox rootBox;
    for (unsigned int i = 0; i < numTriangles; ++i)
    {
        const Triangle& t = _triangles[i];
        BoundingBox& bb = boxes[i];
        bb.expandBy(_vertices[t.p0]);
        bb.expandBy(_vertices[t.p1]);
        bb.expandBy(_vertices[t.p2]);
        centres[i] = bb.center();
        order[i] = i;
        expandBox(rootBox, bb);
    }

    // Boxes are widened so that rounding in the query's box test never rejects a cell
    // holding a triangle the per-triangle test would accept.
    float magnitude = 0.0f;
    for (unsigned int a = 0; a < 3; ++a)
        magnitude = std::max(magnitude, std::max(std::fabs(rootBox._min[a]), std::fabs(rootBox._max[a])));
    const float epsilon = magnitude * 1e-5f + FLT_MIN;

    struct Work { int node; unsigned int begin, end, level; };
    std::vector<Work> work;
    work.reserve(2 * maxLevels + 2);
    _kdNodes.reserve(2 * (numTriangles / leafTarget + 1));
    _kdNodes.push_back(KdNode());
    work.push_back(Work{0, 0, numTriangles, 1});

    Bin bins[3][kNumBins];
    BoundingBox rightBoxes[kNumBins];
    unsigned int rightCounts[kNumBins];

    while (!work.empty())
    {
        const Work w = work.back();
        work.pop_back();
        const unsigned int count = w.end - w.begin;

        BoundingBox nodeBox, centreBox;
        for (unsigned int i = w.begin; i < w.end; ++i)
        {
            expandBox(nodeBox, boxes[order[i]]);
            centreBox.expandBy(centres[order[i]]);
        }
        {
            KdNode& node = _kdNodes[w.node];
            node.bb = nodeBox;
            node.bb._min -= Vec3(epsilon, epsilon, epsilon);
            node.bb._max += Vec3(epsilon, epsilon, epsilon);
            node.first = static_cast<int>(w.begin);
            node.second = -static_cast<int>(count);
        }
        if (count <= leafTarget || w.level >= maxLevels) continue;

        // Bin the centres on every axis and price each of the bins' boundaries with the
        // surface-area heuristic (cost of a split relative to testing every triangle here).
        int bestAxis = -1;
        unsigned int bestSplit = 0;
        float bestCost = static_cast<float>(count) * halfArea(nodeBox);
        for (unsigned int a = 0; a < 3; ++a)
        {
            const float lo = centreBox._min[a], hi = centreBox._max[a];
            if (!(hi > lo)) continue;
            const float scale = static_cast<float>(kNumBins) / (hi - lo);
            for (unsigned int b = 0; b < kNumBins; ++b) bins[a][b] = Bin();
            for (unsigned int i = w.begin; i < w.end; ++i)
            {
                const unsigned int t = order[i];
                unsigned int b = static_cast<unsigned int>((centres[t][a] - lo) * scale);
                if (b >= kNumBins) b = kNumBins - 1;
                ++bins[a][b].count;
                expandBox(bins[a][b].bb, boxes[t]);
            }
            BoundingBox acc;
            unsigned int n = 0;
            for (unsigned int b = kNumBins - 1; b > 0; --b)
            {
                expandBox(acc, bins[a][b].bb);
                n += bins[a][b].count;
                rightBoxes[b] = acc;
                rightCounts[b] = n;
            }
            acc = BoundingBox();
            n = 0;
            for (unsigned int b = 0; b + 1 < kNumBins; ++b)
            {
                expandBox(acc, bins[a][b].bb);
                n += bins[a][b].count;
                if (n == 0 || rightCounts[b + 1] == 0) continue;
                const float cost = halfArea(acc) * static_cast<float>(n)
                                 + halfArea(rightBoxes[b + 1]) * static_cast<float>(rightCounts[b + 1])
                                 + halfArea(nodeBox) * 0.5f;
                if (cost < bestCost) { bestCost = cost; bestAxis = static_cast<int>(a); bestSplit = b + 1; }
            }
        }

        unsigned int mid;
        if (bestAxis >= 0)
        {
            const unsigned int a = static_cast<unsigned int>(bestAxis);
            const float lo = centreBox._min[a];
            const float scale = static_cast<float>(kNumBins) / (centreBox._max[a] - lo);
            unsigned int* first = order.data() + w.begin;
            unsigned int* last = order.data() + w.end;
            unsigned int* split = std::partition(first, last, [&](unsigned int t)
            {
                unsigned int b = static_cast<unsigned int>((centres[t][a] - lo) * scale);
                if (b >= kNumBins) b = kNumBins - 1;
                return b < bestSplit;
            });
            mid = static_cast<unsigned int>(split - order.data());
        }
        else if (count > kMaxLeafTriangles)
        {
            // Splitting does not pay by area (or every centre coincides), but the cell is
            // too full: halve it by count along its longest axis.
            unsigned int a = 0;
            const Vec3 extent = centreBox.valid() ? centreBox._max - centreBox._min : Vec3();
            if (extent[1] > extent[a]) a = 1;
            if (extent[2] > extent[a]) a = 2;
            mid = w.begin + count / 2;
            std::nth_element(order.begin() + w.begin, order.begin() + mid, order.begin() + w.end,
                             [&](unsigned int l, unsigned int r) { return centres[l][a] < centres[r][a]; });
        }
        else continue;
        if (mid == w.begin || mid == w.end) continue;

        const int left = static_cast<int>(_kdNodes.size());
        _kdNodes.push_back(KdNode());
        _kdNodes.push_back(KdNode());
        _kdNodes[w.node].first = left;
        _kdNodes[w.node].second = 0;
        work.push_back(Work{left + 1, mid, w.end, w.level + 1});
        work.push_back(Work{left, w.begin, mid, w.level + 1});
    }

    // Triangles in leaf order, so that each leaf reads one contiguous run.
    TriangleList sorted(numTriangles);
    for (unsigned int i = 0; i < numTriangles; ++i) sorted[i] = _triangles[order[i]];
    _triangles.swap(sorted);
    return true;
}

bool KdTree::intersect(const Vec3f& start, const Vec3f& end, LineSegmentIntersections& hits) const
{
    return intersectAlong(start, Vec3(Vec3d(end) - Vec3d(start)), hits);
}

bool KdTree::intersect(const Vec3d& start, const Vec3d& end, LineSegmentIntersections& hits) const
{
    return intersectAlong(Vec3(start), Vec3(end - start), hits);
}

bool KdTree::intersectAlong(const Vec3& start, Vec3 d, LineSegmentIntersections& hits) const
{
    if (_kdNodes.empty()) return false;

    // The same set-up and per-triangle arithmetic as the per-triangle loop over the
    // geometry, so both give the same hits.
    const Vec3 s = start;
    const float length = d.length();
    if (!(length > 0.0f) || !(length <= FLT_MAX) || s.isNaN()) return false;
    d /= length;

    // Box test: the segment as s + d*t for t in [0, length], by slabs. A zero direction
    // component gets a huge finite inverse so that 0 * inverse stays 0.
    float inv[3];
    for (unsigned int a = 0; a < 3; ++a)
        inv[a] = d[a] != 0.0f ? 1.0f / d[a] : (std::signbit(d[a]) ? -1e30f : 1e30f);
    const float tMaxAll = length * (1.0f + 1e-5f) + FLT_MIN;
    auto crosses = [&](const BoundingBox& bb)
    {
        float t0 = -1e-5f * length, t1 = tMaxAll;
        for (unsigned int a = 0; a < 3; ++a)
        {
            float ta = (bb._min[a] - s[a]) * inv[a];
            float tb = (bb._max[a] - s[a]) * inv[a];
            if (ta > tb) std::swap(ta, tb);
            if (ta > t0) t0 = ta;
            if (tb < t1) t1 = tb;
        }
        return t0 <= t1;
    };

    const std::size_t firstHit = hits.size();
    const Vec3* vertices = _vertices.data();
    const Triangle* triangles = _triangles.data();
    const KdNode* nodes = _kdNodes.data();

    int stack[kMaxLevels + 2];
    int top = 0;
    if (crosses(nodes[0].bb)) stack[top++] = 0;
    while (top > 0)
    {
        const KdNode& node = nodes[stack[--top]];
        if (node.second >= 0)
        {
            const int left = node.first;
            if (crosses(nodes[left + 1].bb)) stack[top++] = left + 1;
            if (crosses(nodes[left].bb)) stack[top++] = left;
            continue;
        }

        const Triangle* t = triangles + node.first;
        const Triangle* tEnd = t - node.second;
        for (; t != tEnd; ++t)
        {
            const Vec3& v1 = vertices[t->p0];
            const Vec3& v2 = vertices[t->p1];
            const Vec3& v3 = vertices[t->p2];

            const Vec3 v12 = v2 - v1;
            const Vec3 n12 = v12 ^ d;
            const float ds12 = (s - v1) * n12;
            const float d312 = (v3 - v1) * n12;
            if (d312 >= 0.0f) { if (ds12 < 0.0f || ds12 > d312) continue; }
            else { if (ds12 > 0.0f || ds12 < d312) continue; }

            const Vec3 v23 = v3 - v2;
            const Vec3 n23 = v23 ^ d;
            const float ds23 = (s - v2) * n23;
            const float d123 = (v1 - v2) * n23;
            if (d123 >= 0.0f) { if (ds23 < 0.0f || ds23 > d123) continue; }
            else { if (ds23 > 0.0f || ds23 < d123) continue; }

            const Vec3 v31 = v1 - v3;
            const Vec3 n31 = v31 ^ d;
            const float ds31 = (s - v3) * n31;
            const float d231 = (v2 - v3) * n31;
            if (d231 >= 0.0f) { if (ds31 < 0.0f || ds31 > d231) continue; }
            else { if (ds31 > 0.0f || ds31 < d231) continue; }

            float r3;
            if (ds12 == 0.0f) r3 = 0.0f;
            else if (d312 != 0.0f) r3 = ds12 / d312;
            else continue;
            float r1;
            if (ds23 == 0.0f) r1 = 0.0f;
            else if (d123 != 0.0f) r1 = ds23 / d123;
            else continue;
            float r2;
            if (ds31 == 0.0f) r2 = 0.0f;
            else if (d231 != 0.0f) r2 = ds31 / d231;
            else continue;

            const float total = r1 + r2 + r3;
            if (total != 1.0f)
            {
                if (total == 0.0f) continue;
                const float inverseTotal = 1.0f / total;
                r1 *= inverseTotal;
                r2 *= inverseTotal;
                r3 *= inverseTotal;
            }

            const Vec3 in = v1 * r1 + v2 * r2 + v3 * r3;
            if (in.isNaN()) continue;

            const float dist = (in - s) * d;
            if (dist < 0.0f || dist > length) continue;

            Vec3 normal = v12 ^ v23;
            normal.normalize();

            LineSegmentIntersection hit;
            hit.ratio = dist / length;
            hit.intersectionPoint = Vec3d(in);
            hit.intersectionNormal = normal;
            hit.p0 = t->p0; hit.p1 = t->p1; hit.p2 = t->p2;
            hit.r0 = r1; hit.r1 = r2; hit.r2 = r3;
            hit.primitiveIndex = t->primitiveIndex;
            hits.push_back(hit);
        }
    }

    if (hits.size() == firstHit) return false;
    // The loop over the geometry reports hits by ratio, equal ratios in triangle order.
    std::sort(hits.begin() + static_cast<std::ptrdiff_t>(firstHit), hits.end(),
              [](const LineSegmentIntersection& l, const LineSegmentIntersection& r)
              {
                  const float lr = static_cast<float>(l.ratio), rr = static_cast<float>(r.ratio);
                  return lr < rr || (lr == rr && l.primitiveIndex < r.primitiveIndex);
              });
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
