// Constrained Delaunay triangulation of a point cloud by x and y.
//
// Method: the points are sorted and made unique in x and y, the constraints' vertices are
// added, and a sweep (DelaunaySweep.cpp, Bowyer-Watson insertion in x order inside an
// enclosing rectangle) triangulates them. Every constraint edge the triangulation lacks -
// the convex hull counts as a constraint - is then restored: the triangles the edge crosses
// are found by walking from its first end across the crossed edges, cut out, and the two
// polygons on either side of the edge are tessellated again (GLU through Tessellator).
// Last the rectangle's corners and the triangles using them go, and degenerate triangles
// (zero circumradius) are dropped.
//
// Cost: O(n log n) for the sweep; O(v) for a constraint edge that is present (v triangles
// round its first end); O(k) plus one tessellation of O(k) vertices for an edge that
// crosses k triangles, plus O(k) edge flips that make the refilled triangles Delaunay
// again. Input: finite coordinates (checked); duplicate points are merged.
// The sweep's circle tests are inexact (double precision): points within rounding of a
// common circle may fall either way, which leaves such circles' ties broken arbitrarily.

#include <kivUtil/DelaunayTriangulator>

#include "DelaunaySweep.h"
#include "GeometryChecks.h"

#include <kivUtil/Tessellator>

#include <kiv/Notify>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

namespace kivUtil {

namespace {

using detail::SweepTriangle;

/** Finds the first point with exactly given x and y: a binary search over a prefix sorted
  * by x then y whose (x, y) are all distinct, and a hash table over the points after it. */
class PointLookup
{
    public:
        PointLookup(const std::vector<kiv::Vec3>& points, std::size_t sortedCount)
            : _points(points), _sortedCount(sortedCount) {}

        int find(const kiv::Vec3& p) const
        {
            auto less = [](const kiv::Vec3& l, const kiv::Vec3& r) { return l.x() < r.x() || (l.x() == r.x() && l.y() < r.y()); };
            const auto begin = _points.begin();
            const auto it = std::lower_bound(begin, begin + static_cast<std::ptrdiff_t>(_sortedCount), p, less);
            if (it != begin + static_cast<std::ptrdiff_t>(_sortedCount) && it->x() == p.x() && it->y() == p.y())
                return static_cast<int>(it - begin);
            const auto found = _rest.find(keyOf(p));
            return found == _rest.end() ? -1 : static_cast<int>(found->second);
        }

        /** Records the point at index (after the sorted prefix) unless one with its x and y is known. */
        void add(unsigned int index)
        {
            if (find(_points[index]) < 0) _rest.emplace(keyOf(_points[index]), index);
        }

    private:
        static std::uint64_t keyOf(const kiv::Vec3& p)
        {
            // +0 and -0 compare equal, so they share a key.
            const float x = p.x() == 0.0f ? 0.0f : p.x();
            const float y = p.y() == 0.0f ? 0.0f : p.y();
            std::uint32_t bx, by;
            std::memcpy(&bx, &x, sizeof bx);
            std::memcpy(&by, &y, sizeof by);
            return (static_cast<std::uint64_t>(bx) << 32) | by;
        }

        const std::vector<kiv::Vec3>& _points;
        std::size_t _sortedCount;
        std::unordered_map<std::uint64_t, unsigned int> _rest;
};

kiv::Vec3 flat(const kiv::Vec3& v)
{
    return kiv::Vec3(v.x(), v.y(), 0.0f);
}

/** The hull of points sorted by x then y, as a loop constraint (collinear points kept). */
kiv::ref_ptr<DelaunayConstraint> computeConvexHull(const std::vector<kiv::Vec3>& points)
{
    std::vector<kiv::Vec3> hull;
    hull.push_back(points[0]);
    hull.push_back(points[1]);
    auto turnsRight = [&hull](const kiv::Vec3& c)
    {
        const kiv::Vec3& a = hull[hull.size() - 2];
        const kiv::Vec3& b = hull[hull.size() - 1];
        return ((a - b) ^ (c - b)).z() < 0.0f;
    };
    for (std::size_t i = 2; i < points.size(); ++i)
    {
        while (hull.size() > 1 && turnsRight(points[i])) hull.pop_back();
        hull.push_back(points[i]);
    }
    for (std::size_t i = points.size() - 1; i-- > 0;)
    {
        while (hull.size() > 1 && turnsRight(points[i])) hull.pop_back();
        if (!(points[i] == hull[0])) hull.push_back(points[i]);
    }
    kiv::ref_ptr<DelaunayConstraint> dc = new DelaunayConstraint;
    dc->setVertexArray(new kiv::Vec3Array(hull.begin(), hull.end()));
    dc->addPrimitiveSet(new kiv::DrawArrays(GL_LINE_LOOP, 0, static_cast<GLsizei>(hull.size())));
    return dc;
}

/** The working triangle list of the constraint pass: the sweep's list, triangles appended
  * at its end and removed in place, with the triangles round each vertex in list order. */
class TriangleMesh
{
    public:
        TriangleMesh(std::vector<SweepTriangle>&& triangles, std::size_t numPoints)
            : _triangles(std::move(triangles)), _alive(_triangles.size(), 1), _firstAround(numPoints + 1, 0)
        {
            // Compressed lists of the triangles round each vertex, in list order.
            for (const SweepTriangle& t : _triangles)
            {
                ++_firstAround[t.a + 1];
                ++_firstAround[t.b + 1];
                ++_firstAround[t.c + 1];
            }
            for (std::size_t v = 1; v < _firstAround.size(); ++v) _firstAround[v] += _firstAround[v - 1];
            _around.resize(_firstAround.back());
            std::vector<std::uint32_t> fill(_firstAround.begin(), _firstAround.end() - 1);
            for (std::uint32_t i = 0; i < _triangles.size(); ++i)
            {
                const SweepTriangle& t = _triangles[i];
                _around[fill[t.a]++] = i;
                _around[fill[t.b]++] = i;
                _around[fill[t.c]++] = i;
            }
            _initialPoints = numPoints;
        }

        std::size_t size() const { return _triangles.size(); }
        const SweepTriangle& operator[](std::size_t i) const { return _triangles[i]; }
        bool alive(std::size_t i) const { return _alive[i] != 0; }
        void remove(std::size_t i) { _alive[i] = 0; }

        void append(const SweepTriangle& t)
        {
            const std::uint32_t i = static_cast<std::uint32_t>(_triangles.size());
            _triangles.push_back(t);
            _alive.push_back(1);
            for (unsigned int v : { t.a, t.b, t.c })
            {
                std::vector<std::uint32_t>& list = _appendedAround[v];
                if (list.empty() || list.back() != i) list.push_back(i);
            }
        }

        /** Calls visit(i) for the live triangles using v, in list order, including ones
          * appended while visiting; visit returns false to stop. */
        template<class Visit>
        void forEachAround(unsigned int v, Visit visit) const
        {
            if (v < _initialPoints)
            {
                for (std::uint32_t k = _firstAround[v]; k < _firstAround[v + 1]; ++k)
                {
                    const std::uint32_t i = _around[k];
                    if (_alive[i] && !visit(i)) return;
                }
            }
            for (std::size_t k = 0;; ++k)
            {
                const auto it = _appendedAround.find(v);
                if (it == _appendedAround.end() || k >= it->second.size()) return;
                const std::uint32_t i = it->second[k];
                if (_alive[i] && !visit(i)) return;
            }
        }

        /** The first live triangle with the directed edge (i, j), or -1. */
        long findDirectedEdge(unsigned int i, unsigned int j) const
        {
            long found = -1;
            forEachAround(i, [&](std::uint32_t k)
            {
                const SweepTriangle& t = _triangles[k];
                if ((t.a == i && t.b == j) || (t.b == i && t.c == j) || (t.c == i && t.a == j))
                {
                    found = static_cast<long>(k);
                    return false;
                }
                return true;
            });
            return found;
        }

        std::vector<SweepTriangle>& triangles() { return _triangles; }

    private:
        std::vector<SweepTriangle> _triangles;
        std::vector<unsigned char> _alive;
        std::vector<std::uint32_t> _firstAround;
        std::vector<std::uint32_t> _around;
        std::unordered_map<unsigned int, std::vector<std::uint32_t>> _appendedAround;
        std::size_t _initialPoints = 0;
};

bool uses(const SweepTriangle& t, unsigned int v)
{
    return t.a == v || t.b == v || t.c == v;
}

/** Which corner of t is v, when the segment from v towards p2 leaves t through the
  * opposite edge: 1, 2, 3 for a, b, c; 0 otherwise. */
int lineLeavesThroughOppositeEdge(const SweepTriangle& t, unsigned int v, const kiv::Vec3& p2,
                                  const std::vector<kiv::Vec3>& points)
{
    int result;
    unsigned int second, third;
    if (v == t.a) { result = 1; second = t.b; third = t.c; }
    else if (v == t.b) { result = 2; second = t.c; third = t.a; }
    else if (v == t.c) { result = 3; second = t.a; third = t.b; }
    else return 0;
    const kiv::Vec3 V = flat(points[v]);
    const kiv::Vec3 S = flat(points[second]);
    const kiv::Vec3 T = flat(points[third]);
    const double wx = double(p2.x()) - V.x(), wy = double(p2.y()) - V.y();
    const double c1 = wx * (double(S.y()) - V.y()) - wy * (double(S.x()) - V.x());
    const double c2 = wx * (double(T.y()) - V.y()) - wy * (double(T.x()) - V.x());
    if (c1 * c2 < 0.0 && detail::segmentsIntersect(S, T, V, p2)) return result;
    return 0;
}

int whichEdgeIsCrossed(const SweepTriangle& t, const kiv::Vec3& p1, const kiv::Vec3& p2, unsigned int e1,
                       unsigned int e2, const std::vector<kiv::Vec3>& points)
{
    const kiv::Vec3 A = flat(points[t.a]), B = flat(points[t.b]), C = flat(points[t.c]);
    if (detail::segmentsIntersect(B, C, p1, p2) && (t.a == e1 || t.a == e2)) return 1;
    if (detail::segmentsIntersect(C, A, p1, p2) && (t.b == e1 || t.b == e2)) return 2;
    if (detail::segmentsIntersect(A, B, p1, p2) && (t.c == e1 || t.c == e2)) return 3;
    return 0;
}

/** The edge of t opposite the corner that `which` names (1 a, 2 b, 3 c), in t's winding. */
void oppositeEdge(const SweepTriangle& t, int which, unsigned int& e1, unsigned int& e2)
{
    switch (which)
    {
        case 1: e1 = t.b; e2 = t.c; break;
        case 2: e1 = t.c; e2 = t.a; break;
        case 3: e1 = t.a; e2 = t.b; break;
        default: break;
    }
}

/** Tessellates the polygon through the given points; vertices the tessellator creates are
  * appended to points (a new point for every use). */
std::vector<SweepTriangle> triangulateHole(const std::vector<unsigned int>& indices, std::vector<kiv::Vec3>& points)
{
    std::vector<SweepTriangle> result;
    const unsigned int n = static_cast<unsigned int>(indices.size());
    kiv::ref_ptr<kiv::Geometry> hole = new kiv::Geometry;
    kiv::ref_ptr<kiv::Vec3Array> vertices = new kiv::Vec3Array;
    vertices->reserve(n);
    for (unsigned int index : indices) vertices->push_back(points[index]);
    hole->setVertexArray(vertices.get());
    hole->addPrimitiveSet(new kiv::DrawArrays(GL_POLYGON, 0, static_cast<GLsizei>(n)));

    kiv::ref_ptr<Tessellator> tessellator = new Tessellator;
    tessellator->setTessellationNormal(kiv::Vec3(0.0f, 0.0f, 1.0f));
    tessellator->setTessellationType(Tessellator::TESS_WHOLE_GEOMETRY);
    tessellator->setBoundaryOnly(false);
    tessellator->setWindingType(Tessellator::TESS_WINDING_ODD);
    tessellator->retessellatePolygons(*hole);

    const kiv::Vec3Array* out = static_cast<const kiv::Vec3Array*>(hole->getVertexArray());
    auto pointIndex = [&](unsigned int k) -> unsigned int
    {
        if (k < n) return indices[k];
        points.push_back((*out)[k]);
        return static_cast<unsigned int>(points.size() - 1);
    };
    auto add = [&](unsigned int i, unsigned int j, unsigned int k)
    {
        const unsigned int a = pointIndex(i), b = pointIndex(j), c = pointIndex(k);
        result.push_back(detail::makeSweepTriangle(points.data(), a, b, c));
    };

    for (unsigned int s = 0; s < hole->getNumPrimitiveSets(); ++s)
    {
        const kiv::PrimitiveSet* set = hole->getPrimitiveSet(s);
        const unsigned int count = set->getNumIndices();
        switch (set->getMode())
        {
            case GL_TRIANGLES:
                for (unsigned int i = 0; i + 2 < count; i += 3) add(set->index(i), set->index(i + 1), set->index(i + 2));
                break;
            case GL_TRIANGLE_STRIP:
                for (unsigned int i = 0; i + 2 < count; ++i)
                {
                    if (i % 2 == 0) add(set->index(i), set->index(i + 1), set->index(i + 2));
                    else add(set->index(i + 1), set->index(i), set->index(i + 2));
                }
                break;
            case GL_TRIANGLE_FAN:
                for (unsigned int i = 1; i + 1 < count; ++i) add(set->index(0), set->index(i), set->index(i + 1));
                break;
            default:
                kiv::notify(kiv::WARN) << "WARNING set " << s << " nprims " << set->getNumPrimitives() << " type "
                                       << set->getMode() << " Type not triangle, tfan or strip" << std::endl;
                break;
        }
    }
    return result;
}

/** Restores the constraint edge (ip1, ip2) when the mesh lacks it. */
void restoreEdge(TriangleMesh& mesh, unsigned int ip1, unsigned int ip2, std::vector<kiv::Vec3>& points)
{
    bool present = false;
    mesh.forEachAround(ip1, [&](std::uint32_t k)
    {
        const SweepTriangle& t = mesh[k];
        const bool forward = (t.a == ip1 && t.b == ip2) || (t.b == ip1 && t.c == ip2) || (t.c == ip1 && t.a == ip2);
        const bool backward = (t.a == ip2 && t.b == ip1) || (t.b == ip2 && t.c == ip1) || (t.c == ip2 && t.a == ip1);
        present = forward || backward;
        return !present;
    });
    if (present) return;

    const kiv::Vec3 p1 = flat(points[ip1]);
    const kiv::Vec3 p2 = flat(points[ip2]);
    std::vector<std::uint32_t> toDelete;
    // Triangles appended by the tessellations below join the walk round ip1 too.
    mesh.forEachAround(ip1, [&](std::uint32_t tIndex)
    {
        const SweepTriangle start = mesh[tIndex];
        const int leaves = lineLeavesThroughOppositeEdge(start, ip1, p2, points);
        if (leaves < 1) return true;

        std::vector<unsigned int> left(1, ip1), right(1, ip1);
        const std::size_t walkStart = toDelete.size();
        std::unordered_set<std::uint32_t> walked;
        walked.insert(tIndex);
        toDelete.push_back(tIndex);
        unsigned int e1 = 0, e2 = 0;
        oppositeEdge(start, leaves, e1, e2);
        left.push_back(e1);
        right.push_back(e2);

        // The walk goes as far as the edge does: long edges of big point sets cross
        // thousands of triangles. Coming back to a triangle means it lost its way.
        long adj = mesh.findDirectedEdge(e2, e1);
        bool lost = false;
        while (adj >= 0 && !uses(mesh[static_cast<std::size_t>(adj)], ip2))
        {
            if (!walked.insert(static_cast<std::uint32_t>(adj)).second)
            {
                lost = true;
                break;
            }
            const SweepTriangle& t = mesh[static_cast<std::size_t>(adj)];
            toDelete.push_back(static_cast<std::uint32_t>(adj));
            oppositeEdge(t, whichEdgeIsCrossed(t, p1, p2, e1, e2, points), e1, e2);
            if (left.back() != e1 && right.back() == e2 && e1 != ip2)
            {
                left.push_back(e1);
            }
            else if (right.back() != e2 && left.back() == e1 && e2 != ip2)
            {
                right.push_back(e2);
            }
            else if (!uses(t, ip2))
            {
                kiv::notify(kiv::WARN) << "tradj error " << t.a << " , " << t.b << " , " << t.c << std::endl;
            }
            adj = mesh.findDirectedEdge(e2, e1);
        }
        if (lost || adj < 0)
        {
            // Cutting along a broken walk would leave overlapping or missing triangles.
            kiv::notify(kiv::WARN) << "DelaunayTriangulator::triangulate(): could not follow the constraint edge from point "
                                   << ip1 << " to point " << ip2 << "; edge left out" << std::endl;
            toDelete.resize(walkStart);
            return true;
        }
        left.push_back(ip2);
        right.push_back(ip2);
        if (adj >= 0) toDelete.push_back(static_cast<std::uint32_t>(adj));

        for (const SweepTriangle& t : triangulateHole(left, points)) mesh.append(t);
        for (const SweepTriangle& t : triangulateHole(right, points)) mesh.append(t);
        return true;
    });
    for (std::uint32_t k : toDelete) mesh.remove(k);
}

/** Whether d lies inside the circumcircle of the counter-clockwise triangle abc by more
  * than the rounding of the double-precision determinant could account for. */
bool clearlyInCircle(const kiv::Vec3& a, const kiv::Vec3& b, const kiv::Vec3& c, const kiv::Vec3& d)
{
    const double adx = double(a.x()) - d.x(), ady = double(a.y()) - d.y();
    const double bdx = double(b.x()) - d.x(), bdy = double(b.y()) - d.y();
    const double cdx = double(c.x()) - d.x(), cdy = double(c.y()) - d.y();
    const double al = adx * adx + ady * ady, bl = bdx * bdx + bdy * bdy, cl = cdx * cdx + cdy * cdy;
    const double det = al * (bdx * cdy - bdy * cdx) + bl * (cdx * ady - cdy * adx) + cl * (adx * bdy - ady * bdx);
    const double scale = al * (std::fabs(bdx * cdy) + std::fabs(bdy * cdx)) + bl * (std::fabs(cdx * ady) + std::fabs(cdy * adx)) +
                         cl * (std::fabs(adx * bdy) + std::fabs(ady * bdx));
    return det > 1e-10 * scale;
}

double orientation(const kiv::Vec3& a, const kiv::Vec3& b, const kiv::Vec3& c)
{
    return (double(b.x()) - a.x()) * (double(c.y()) - a.y()) - (double(b.y()) - a.y()) * (double(c.x()) - a.x());
}

std::uint64_t edgeKey(unsigned int i, unsigned int j)
{
    return (static_cast<std::uint64_t>(std::min(i, j)) << 32) | std::max(i, j);
}

/** The tessellator fills a restored edge's two sides in its own way, not by circles. Edge
  * flips (Lawson's method) from the triangles made since firstNew make them Delaunay
  * again, except across constraint edges, which stay. Triangles using the rectangle's
  * corners are left alone: they go anyway. */
void flipToDelaunay(TriangleMesh& mesh, std::size_t firstNew, const std::unordered_set<std::uint64_t>& constraintEdges,
                    const std::vector<kiv::Vec3>& points, unsigned int last)
{
    auto corner = [last](unsigned int v) { return v > last && v <= last + 4; };
    std::vector<std::uint32_t> stack;
    for (std::size_t k = firstNew; k < mesh.size(); ++k)
        if (mesh.alive(k)) stack.push_back(static_cast<std::uint32_t>(k));
    // Each flip removes a circle violation; the bound only guards against rounding cycles.
    std::size_t budget = 16 * (mesh.size() - firstNew) + 64;
    while (!stack.empty() && budget > 0)
    {
        const std::uint32_t k = stack.back();
        stack.pop_back();
        if (!mesh.alive(k)) continue;
        const SweepTriangle t = mesh[k];
        if (corner(t.a) || corner(t.b) || corner(t.c)) continue;
        const unsigned int v[3] = { t.a, t.b, t.c };
        for (int e = 0; e < 3; ++e)
        {
            const unsigned int u = v[e], w = v[(e + 1) % 3], c = v[(e + 2) % 3];
            if (constraintEdges.count(edgeKey(u, w))) continue;
            const long n = mesh.findDirectedEdge(w, u);
            if (n < 0) continue;
            const SweepTriangle& tn = mesh[static_cast<std::size_t>(n)];
            const unsigned int d = (tn.a != u && tn.a != w) ? tn.a : (tn.b != u && tn.b != w) ? tn.b : tn.c;
            if (corner(d) || d == c) continue;
            if (!clearlyInCircle(points[u], points[w], points[c], points[d])) continue;
            if (orientation(points[u], points[d], points[c]) <= 0.0 || orientation(points[d], points[w], points[c]) <= 0.0) continue;
            // Triangles (u, w, c) and (w, u, d) become (u, d, c) and (d, w, c).
            mesh.remove(k);
            mesh.remove(static_cast<std::size_t>(n));
            mesh.append(detail::makeSweepTriangle(points.data(), u, d, c));
            mesh.append(detail::makeSweepTriangle(points.data(), d, w, c));
            stack.push_back(static_cast<std::uint32_t>(mesh.size() - 2));
            stack.push_back(static_cast<std::uint32_t>(mesh.size() - 1));
            --budget;
            break;
        }
    }
}

}

DelaunayTriangulator::DelaunayTriangulator()
{
}

DelaunayTriangulator::DelaunayTriangulator(kiv::Vec3Array* points, kiv::Vec3Array* normals)
    : _inputPoints(points), _outputNormals(normals)
{
}

DelaunayTriangulator::DelaunayTriangulator(const DelaunayTriangulator& copy, const kiv::CopyOp& copyop)
    : kiv::Referenced(copy),
      _inputPoints(copy._inputPoints.valid() ? dynamic_cast<kiv::Vec3Array*>(copyop(copy._inputPoints.get())) : nullptr),
      _outputNormals(copy._outputNormals.valid() ? dynamic_cast<kiv::Vec3Array*>(copyop(copy._outputNormals.get())) : nullptr),
      _outputTriangles(copy._outputTriangles.valid()
                           ? dynamic_cast<kiv::DrawElementsUInt*>(copyop(copy._outputTriangles.get())) : nullptr)
{
}

DelaunayTriangulator::~DelaunayTriangulator()
{
}

int DelaunayTriangulator::getindex(const kiv::Vec3& p, const kiv::Vec3Array* points)
{
    if (!points) return -1;
    for (std::size_t i = 0; i < points->size(); ++i)
    {
        if ((*points)[i].x() == p.x() && (*points)[i].y() == p.y()) return static_cast<int>(i);
    }
    return -1;
}

bool DelaunayTriangulator::triangulate()
{
    if (!_inputPoints)
    {
        kiv::notify(kiv::WARN) << "Warning: DelaunayTriangulator::triangulate(): invalid sample point array" << std::endl;
        return false;
    }
    if (_inputPoints->size() < 3)
    {
        kiv::notify(kiv::WARN) << "Warning: DelaunayTriangulator::triangulate(): too few sample points" << std::endl;
        return false;
    }
    for (std::size_t i = 0; i < _inputPoints->size(); ++i)
    {
        if (!detail::isFinite((*_inputPoints)[i]))
        {
            kiv::notify(kiv::WARN) << "DelaunayTriangulator::triangulate(): sample point " << i
                                   << " has non-finite coordinates; nothing triangulated" << std::endl;
            return false;
        }
    }

    // Sorted, and unique in x and y: of points sharing both, the smallest z survives.
    std::vector<kiv::Vec3> points(_inputPoints->begin(), _inputPoints->end());
    std::sort(points.begin(), points.end());
    {
        std::size_t kept = 1;
        for (std::size_t i = 1; i < points.size(); ++i)
        {
            if (points[i].x() != points[kept - 1].x() || points[i].y() != points[kept - 1].y()) points[kept++] = points[i];
        }
        points.resize(kept);
    }

    // The constraints' vertices join the points, unless a point is already there.
    const std::size_t uniqueCount = points.size();
    {
        PointLookup lookup(points, points.size());
        for (const kiv::ref_ptr<DelaunayConstraint>& dc : _constraints)
        {
            const kiv::Vec3Array* vertices = dc.valid() ? dynamic_cast<const kiv::Vec3Array*>(dc->getVertexArray()) : nullptr;
            if (!vertices) continue;
            for (const kiv::Vec3& v : *vertices)
            {
                if (!detail::isFinite(v))
                {
                    kiv::notify(kiv::WARN) << "DelaunayTriangulator::triangulate(): ignored a constraint vertex with non-finite coordinates"
                                           << std::endl;
                    continue;
                }
                if (lookup.find(v) >= 0)
                {
                    kiv::notify(kiv::WARN) << "DelaunayTriangulator: ignore a duplicate point at " << v.x() << " " << v.y()
                                           << std::endl;
                    continue;
                }
                points.push_back(v);
                lookup.add(static_cast<unsigned int>(points.size() - 1));
            }
        }
    }

    kiv::notify(kiv::INFO) << "DelaunayTriangulator: pre-sorting sample points\n";
    // x, y and z; (x, y) are unique by now, so no two points coincide and the order is
    // fixed: the sorted points and the sorted constraint vertices merge into it.
    std::sort(points.begin() + static_cast<std::ptrdiff_t>(uniqueCount), points.end());
    std::inplace_merge(points.begin(), points.begin() + static_cast<std::ptrdiff_t>(uniqueCount), points.end());

    if (points.size() < 3)
    {
        kiv::notify(kiv::WARN) << "Warning: DelaunayTriangulator::triangulate(): too few sample points ("
                               << points.size() << " distinct in x and y)" << std::endl;
        return false;
    }

    kiv::ref_ptr<DelaunayConstraint> hull = computeConvexHull(points);
    addInputConstraint(hull.get());

    const unsigned int last = static_cast<unsigned int>(points.size() - 1);
    const float minx = points[0].x();
    const float maxx = points[last].x();
    kiv::notify(kiv::INFO) << "DelaunayTriangulator: finding minimum and maximum Y values\n";
    float miny = points[0].y(), maxy = points[0].y();
    for (const kiv::Vec3& p : points)
    {
        miny = std::min(miny, p.y());
        maxy = std::max(maxy, p.y());
    }

    {
        const long double dx = static_cast<long double>(maxx) - minx;
        const long double dy = static_cast<long double>(maxy) - miny;
        const float left = static_cast<float>(minx - 0.1L * dx), right = static_cast<float>(maxx + 0.1L * dx);
        const float bottom = static_cast<float>(miny - 0.1L * dy), top = static_cast<float>(maxy + 0.1L * dy);
        points.push_back(kiv::Vec3(left, bottom, 0.0f));
        points.push_back(kiv::Vec3(right, bottom, 0.0f));
        points.push_back(kiv::Vec3(right, top, 0.0f));
        points.push_back(kiv::Vec3(left, top, 0.0f));
    }

    kiv::notify(kiv::INFO) << "DelaunayTriangulator: triangulating vertex grid (" << (points.size() - 3) << " points)\n";
    std::vector<SweepTriangle> swept = detail::sweepTriangulate(points, last);
    kiv::notify(kiv::INFO) << "DelaunayTriangulator: finalizing and cleaning up structures\n";

    // Constraint edges, the hull's included.
    TriangleMesh mesh(std::move(swept), points.size());
    const std::size_t sweptCount = mesh.size();
    std::unordered_set<std::uint64_t> constraintEdges;
    {
        PointLookup lookup(points, last + 1);
        for (unsigned int i = last + 1; i < points.size(); ++i) lookup.add(i);
        auto indexOf = [&](const kiv::Vec3& v)
        {
            if (!detail::isFinite(v)) return -1;
            return lookup.find(v);
        };
        for (const kiv::ref_ptr<DelaunayConstraint>& dc : _constraints)
        {
            const kiv::Vec3Array* vertices = dc.valid() ? dynamic_cast<const kiv::Vec3Array*>(dc->getVertexArray()) : nullptr;
            if (!vertices) continue;
            for (unsigned int s = 0; s < dc->getNumPrimitiveSets(); ++s)
            {
                const kiv::PrimitiveSet* set = dc->getPrimitiveSet(s);
                if (!set || (set->getMode() != GL_LINE_LOOP && set->getMode() != GL_LINE_STRIP)) continue;
                const unsigned int n = set->getNumIndices();
                if (n == 0) continue;
                unsigned int badIndex = 0;
                if (detail::findIndexBeyond(*set, vertices->getNumElements(), badIndex))
                {
                    kiv::notify(kiv::WARN) << "DelaunayTriangulator::triangulate(): constraint line " << s
                                           << " refers to vertex " << badIndex << " of " << vertices->getNumElements()
                                           << "; line ignored" << std::endl;
                    continue;
                }
                const bool loop = set->getMode() == GL_LINE_LOOP;
                int ip1 = indexOf((*vertices)[set->index(n - 1)]);
                for (unsigned int i = 0; i < n; ++i)
                {
                    const int ip2 = indexOf((*vertices)[set->index(i)]);
                    if ((i > 0 || loop) && ip1 >= 0 && ip2 >= 0 && ip1 != ip2)
                    {
                        constraintEdges.insert(edgeKey(static_cast<unsigned int>(ip1), static_cast<unsigned int>(ip2)));
                        // Tessellated holes may append points: the lookup knows them too.
                        const std::size_t before = points.size();
                        restoreEdge(mesh, static_cast<unsigned int>(ip1), static_cast<unsigned int>(ip2), points);
                        for (std::size_t k = before; k < points.size(); ++k) lookup.add(static_cast<unsigned int>(k));
                    }
                    ip1 = ip2;
                }
            }
        }
    }

    if (mesh.size() > sweptCount) flipToDelaunay(mesh, sweptCount, constraintEdges, points, last);

    // Without the rectangle's corners; points made by the tessellations move down by four.
    std::vector<SweepTriangle> result;
    result.reserve(mesh.size());
    for (std::size_t i = 0; i < mesh.size(); ++i)
    {
        if (!mesh.alive(i)) continue;
        SweepTriangle t = mesh[i];
        auto corner = [last](unsigned int v) { return v > last && v <= last + 4; };
        if (corner(t.a) || corner(t.b) || corner(t.c)) continue;
        if (t.a > last) t.a -= 4;
        if (t.b > last) t.b -= 4;
        if (t.c > last) t.c -= 4;
        result.push_back(t);
    }
    points.erase(points.begin() + last + 1, points.begin() + last + 5);

    kiv::notify(kiv::INFO) << "DelaunayTriangulator: building primitive(s)\n";
    kiv::ref_ptr<kiv::DrawElementsUInt> triangles = new kiv::DrawElementsUInt(GL_TRIANGLES);
    triangles->reserve(result.size() * 3);
    std::size_t inverted = 0;
    for (const SweepTriangle& t : result)
    {
        if (!(t.r > 0.0)) continue;
        if (!(orientation(points[t.a], points[t.b], points[t.c]) > 0.0)) ++inverted;
        if (_outputNormals.valid())
        {
            const kiv::Vec3& A = points[t.a];
            kiv::Vec3 normal = (points[t.b] - A) ^ (points[t.c] - A);
            normal /= normal.length();
            _outputNormals->push_back(normal);
        }
        triangles->push_back(t.a);
        triangles->push_back(t.b);
        triangles->push_back(t.c);
    }
    _outputTriangles = triangles;
    _inputPoints->assign(points.begin(), points.end());
    _inputPoints->dirty();

    const std::size_t count = triangles->size() / 3;
    kiv::notify(kiv::INFO) << "DelaunayTriangulator: process done, " << count << " triangles remain\n";
    if (inverted > 0)
    {
        // The circle tests are inexact: points spread over many orders of magnitude (far
        // outliers beside close neighbours) defeat them.
        kiv::notify(kiv::WARN) << "DelaunayTriangulator::triangulate(): " << inverted
                               << " triangles came out clockwise; the coordinates span too many orders of magnitude"
                               << " for the circle tests" << std::endl;
    }
    if (count == 0)
    {
        kiv::notify(kiv::WARN) << "DelaunayTriangulator::triangulate(): the points are collinear; no triangles" << std::endl;
    }
    return true;
}

void DelaunayTriangulator::removeInternalTriangles(DelaunayConstraint* dc)
{
    if (!dc || !_outputTriangles.valid() || !_inputPoints.valid()) return;
    kiv::DrawElementsUInt& indices = *_outputTriangles;
    kiv::Vec3Array* normals = _outputNormals.get();
    const std::size_t numPoints = _inputPoints->size();

    // Kept triangles move down in place (and their normals with them).
    std::size_t write = 0, normalWrite = 0, deleted = 0, skipped = 0;
    const std::size_t numTriangles = indices.size() / 3;
    for (std::size_t t = 0; t < numTriangles; ++t)
    {
        const GLuint i1 = indices[3 * t], i2 = indices[3 * t + 1], i3 = indices[3 * t + 2];
        bool inside = false;
        if (i1 < numPoints && i2 < numPoints && i3 < numPoints)
        {
            const kiv::Vec3 centre = ((*_inputPoints)[i1] + (*_inputPoints)[i2] + (*_inputPoints)[i3]) / 3.0f;
            inside = dc->contains(centre);
        }
        else
        {
            ++skipped;
        }
        if (inside)
        {
            dc->addtriangle(static_cast<int>(i1), static_cast<int>(i2), static_cast<int>(i3));
            ++deleted;
            continue;
        }
        indices[write++] = i1;
        indices[write++] = i2;
        indices[write++] = i3;
        if (normals && t < normals->size()) (*normals)[normalWrite++] = (*normals)[t];
    }
    // A trailing partial triangle stays as it was.
    for (std::size_t k = 3 * numTriangles; k < indices.size(); ++k) indices[write++] = indices[k];
    indices.resize(write);
    if (normals)
    {
        for (std::size_t k = numTriangles; k < normals->size(); ++k) (*normals)[normalWrite++] = (*normals)[k];
        normals->resize(normalWrite);
    }
    if (skipped > 0)
    {
        kiv::notify(kiv::WARN) << "DelaunayTriangulator::removeInternalTriangles(): " << skipped
                               << " triangles refer beyond the point array; kept" << std::endl;
    }
    kiv::notify(kiv::INFO) << "end of test dc, deleted " << deleted << std::endl;
}

DelaunayConstraint::DelaunayConstraint()
{
}

DelaunayConstraint::DelaunayConstraint(const DelaunayConstraint& copy, const kiv::CopyOp& copyop)
    : kiv::Geometry(copy, copyop), _interiorTriangles(copy._interiorTriangles), _constraintTriangles(copy._constraintTriangles)
{
}

DelaunayConstraint::~DelaunayConstraint()
{
}

void DelaunayConstraint::addtriangle(int i1, int i2, int i3)
{
    _interiorTriangles.push_back(Triangle{ { i1, i2, i3 } });
}

float DelaunayConstraint::windingNumber(const kiv::Vec3& p) const
{
    double theta = 0.0;
    const kiv::Vec3Array* vertices = dynamic_cast<const kiv::Vec3Array*>(getVertexArray());
    if (!vertices) return 0.0f;
    auto direction = [&p](const kiv::Vec3& v)
    {
        kiv::Vec3 d(v.x() - p.x(), v.y() - p.y(), 0.0f);
        d.normalize();
        return d;
    };
    for (unsigned int s = 0; s < getNumPrimitiveSets(); ++s)
    {
        const kiv::PrimitiveSet* set = getPrimitiveSet(s);
        if (!set || set->getMode() != GL_LINE_LOOP) continue;
        const unsigned int n = set->getNumIndices();
        unsigned int badIndex = 0;
        if (n == 0 || detail::findIndexBeyond(*set, vertices->getNumElements(), badIndex)) continue;
        kiv::Vec3 prev = direction((*vertices)[set->index(n - 1)]);
        for (unsigned int i = 0; i < n; ++i)
        {
            const kiv::Vec3 cur = direction((*vertices)[set->index(i)]);
            const double d = static_cast<double>(cur * prev);
            if (d <= -0.99999) return 0.0f;   // p lies on an edge
            if (d < 0.99999)
            {
                const double alpha = (d > -1.0 && d < 1.0) ? std::acos(d) : 0.0;
                const float side = cur.x() * prev.y() - prev.x() * cur.y();
                if (side > 0.0f) theta += alpha;
                else if (side < 0.0f) theta -= alpha;
            }
            prev = cur;
        }
    }
    return static_cast<float>(theta / 3.141592653589793 / 2.0);
}

bool DelaunayConstraint::contains(const kiv::Vec3& p) const
{
    return std::fabs(windingNumber(p)) > 0.9f;
}

bool DelaunayConstraint::outside(const kiv::Vec3& p) const
{
    return std::fabs(windingNumber(p)) < 0.05f;
}

kiv::DrawElementsUInt* DelaunayConstraint::makeDrawable()
{
    _constraintTriangles = new kiv::DrawElementsUInt(GL_TRIANGLES);
    _constraintTriangles->reserve(_interiorTriangles.size() * 3);
    for (const Triangle& t : _interiorTriangles)
    {
        for (int corner : t) _constraintTriangles->push_back(static_cast<GLuint>(corner));
    }
    return _constraintTriangles.get();
}

kiv::Vec3Array* DelaunayConstraint::getPoints(const kiv::Vec3Array* points)
{
    kiv::Vec3Array* used = new kiv::Vec3Array;
    if (!points)
    {
        makeDrawable();
        return used;
    }
    std::size_t skipped = 0;
    for (Triangle& t : _interiorTriangles)
    {
        for (int& corner : t)
        {
            if (corner < 0 || static_cast<std::size_t>(corner) >= points->size())
            {
                ++skipped;
                continue;
            }
            const kiv::Vec3& p = (*points)[static_cast<std::size_t>(corner)];
            const auto it = std::find(used->begin(), used->end(), p);
            if (it != used->end())
            {
                corner = static_cast<int>(it - used->begin());
            }
            else
            {
                used->push_back(p);
                corner = static_cast<int>(used->size() - 1);
            }
        }
    }
    if (skipped > 0)
    {
        kiv::notify(kiv::WARN) << "DelaunayConstraint::getPoints(): " << skipped
                               << " triangle corners refer beyond the point array; left as they are" << std::endl;
    }
    makeDrawable();
    return used;
}

void DelaunayConstraint::merge(DelaunayConstraint* other)
{
    if (!other || other == this) return;
    kiv::Vec3Array* vertices = dynamic_cast<kiv::Vec3Array*>(getVertexArray());
    if (!vertices)
    {
        vertices = new kiv::Vec3Array;
        setVertexArray(vertices);
    }
    const kiv::Vec3Array* theirs = dynamic_cast<const kiv::Vec3Array*>(other->getVertexArray());
    const GLint offset = static_cast<GLint>(vertices->size());
    for (unsigned int s = 0; s < other->getNumPrimitiveSets(); ++s)
    {
        const kiv::DrawArrays* set = dynamic_cast<const kiv::DrawArrays*>(other->getPrimitiveSet(s));
        if (set) addPrimitiveSet(new kiv::DrawArrays(GL_LINE_LOOP, set->getFirst() + offset, set->getCount()));
    }
    if (theirs) vertices->insert(vertices->end(), theirs->begin(), theirs->end());
}

void DelaunayConstraint::handleOverlaps()
{
    kiv::ref_ptr<Tessellator> tessellator = new Tessellator;
    tessellator->setTessellationType(Tessellator::TESS_WHOLE_GEOMETRY);
    tessellator->setBoundaryOnly(true);
    tessellator->setWindingType(Tessellator::TESS_WINDING_ODD);
    tessellator->retessellatePolygons(*this);
}

void DelaunayConstraint::removeVerticesInside(const DelaunayConstraint* other)
{
    kiv::Vec3Array* vertices = dynamic_cast<kiv::Vec3Array*>(getVertexArray());
    if (!other || !vertices) return;

    // A vertex is removed only when every set can drop its index; a set of another kind
    // (which addresses vertices by range) would silently shift to other vertices.
    for (unsigned int s = 0; s < getNumPrimitiveSets(); ++s)
    {
        const kiv::PrimitiveSet* set = getPrimitiveSet(s);
        if (set && !set->getDrawElements())
        {
            kiv::notify(kiv::WARN) << "Invalid prset " << s << " tp " << set->getType()
                                   << " types PrimitiveType,DrawArraysPrimitiveType=1 etc" << std::endl;
            return;
        }
    }

    for (std::size_t v = 0; v < vertices->size();)
    {
        if (!other->contains((*vertices)[v]))
        {
            ++v;
            continue;
        }
        for (unsigned int s = 0; s < getNumPrimitiveSets(); ++s)
        {
            kiv::DrawElements* elements = getPrimitiveSet(s) ? getPrimitiveSet(s)->getDrawElements() : nullptr;
            if (!elements) continue;
            unsigned int write = 0;
            const unsigned int n = elements->getNumIndices();
            for (unsigned int i = 0; i < n; ++i)
            {
                const unsigned int index = elements->index(i);
                if (index == v) continue;
                elements->setElement(write++, index > v ? index - 1 : index);
            }
            elements->resizeElements(write);
        }
        vertices->erase(vertices->begin() + static_cast<std::ptrdiff_t>(v));
    }
    dirtyBound();
}

}
