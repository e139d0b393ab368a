/*
 * Checks the Delaunay triangulator in three ways: by the geometry of its result, by comparing its
 * sweep triangle for triangle with a plain one, and by how it treats constraint lines and unusable
 * input. Small generators supply point sets, trianglesOf() copies the result into index triples,
 * and the expect helpers test those triples against the point array. A successful triangulate()
 * sorts the caller's array in place, merges points equal in x and y and adds constraint vertices.
 * The indices therefore only make sense against the array as it stands after the call. All random
 * input comes from fixed seeds, so a failure repeats within one build.
 */
#include <kivUtil/DelaunayTriangulator>

#include "DelaunaySweep.h"
#include "NotifyCapture.h"

#include <kiv/Geometry>
#include <kiv/PrimitiveSet>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>

namespace {

// Three indices into the point array, kept in winding order. Being a std::array it compares by
// value, which lets whole triangle lists be compared with ==.
typedef std::array<unsigned int, 3> Tri;
using kivUtil::detail::SweepTriangle;

// Returns a copy, so a list taken before a later change to the triangulator stays as it was. A
// triangulator without a triangle set gives an empty list, the same as one with no triangles.
std::vector<Tri> trianglesOf(const kivUtil::DelaunayTriangulator& dt)
{
    std::vector<Tri> tris;
    const kiv::DrawElementsUInt* t = dt.getTriangles();
    if (!t) return tris;
    // Testing i + 2 against the size, rather than i against size - 2, keeps the unsigned
    // arithmetic from wrapping when the set is empty.
    for (std::size_t i = 0; i + 2 < t->size(); i += 3) tris.push_back(Tri{ { (*t)[i], (*t)[i + 1], (*t)[i + 2] } });
    return tris;
}

// Twice the signed area of abc in the xy plane, positive when the turn is counter-clockwise and 0
// when the points are collinear; z is ignored. Each operand is widened before the subtraction, so
// differences are not rounded to float first. For (0,0), (1,0), (0,1) it gives 1 * 1 - 0 * 0 = 1.
long double orient(const kiv::Vec3& a, const kiv::Vec3& b, const kiv::Vec3& c)
{
    return (static_cast<long double>(b.x()) - a.x()) * (static_cast<long double>(c.y()) - a.y()) -
           (static_cast<long double>(b.y()) - a.y()) * (static_cast<long double>(c.x()) - a.x());
}

/** The in-circle determinant of d against the counter-clockwise triangle abc, in long
  * double (64-bit mantissa; the float inputs' products of four factors need up to 96 bits,
  * so it is not exact), with a bound on its rounding: positive beyond the bound means d
  * lies strictly inside. */
bool strictlyInCircle(const kiv::Vec3& a, const kiv::Vec3& b, const kiv::Vec3& c, const kiv::Vec3& d)
{
    typedef long double L;
    // Moving d to the origin reduces the 4 x 4 determinant to three terms, and keeps the numbers
    // small when all the points lie far from the origin.
    const L adx = L(a.x()) - d.x(), ady = L(a.y()) - d.y();
    const L bdx = L(b.x()) - d.x(), bdy = L(b.y()) - d.y();
    const L cdx = L(c.x()) - d.x(), cdy = L(c.y()) - d.y();
    const L al = adx * adx + ady * ady, bl = bdx * bdx + bdy * bdy, cl = cdx * cdx + cdy * cdy;
    // Zero means cocircular. For the unit square with a = (0,0), b = (1,0), c = (1,1) and d =
    // (0,1), the squared lengths are 1, 2, 1 and the terms 1 - 2 + 1 = 0. The sign holds only for
    // counter-clockwise abc; a clockwise triangle would flip it.
    const L det = al * (bdx * cdy - bdy * cdx) + bl * (cdx * ady - cdy * adx) + cl * (adx * bdy - ady * bdx);
    // The same sum with every product made positive, so it is at least as large as |det|.
    // Comparing against it makes the test independent of the coordinates' scale. In the unit
    // square example it is 1 + 2 + 1 = 4, so det would have to exceed 0.000004.
    const L scale = al * (std::fabs(bdx * cdy) + std::fabs(bdy * cdx)) + bl * (std::fabs(cdx * ady) + std::fabs(cdy * adx)) +
                    cl * (std::fabs(adx * bdy) + std::fabs(ady * bdx));
    // Tolerance: 1e-6 of the terms' size. The triangulator's circles come from float
    // coordinates rounded through a stored centre and radius, so points within that rounding
    // of a circle may fall either way.
    return det > 1e-6L * scale;
}

// Area of the convex hull by the monotone chain method: one chain from left to right, one back,
// then the shoelace sum. The points are taken by value because they are sorted and reversed here.
// There must be at least one, since each pass pops a point.
double hullArea(std::vector<kiv::Vec3> p)
{
    std::sort(p.begin(), p.end());
    std::vector<kiv::Vec3> h;
    for (int pass = 0; pass < 2; ++pass)
    {
        // The second chain must not pop points of the first, so the turn test only looks at points
        // added since this index.
        const std::size_t start = h.size();
        for (const kiv::Vec3& q : p)
        {
            while (h.size() >= start + 2 && orient(h[h.size() - 2], h[h.size() - 1], q) <= 0) h.pop_back();
            h.push_back(q);
        }
        // The last point of each chain is the first of the other one; dropping it here keeps it
        // from appearing twice in h.
        h.pop_back();
        // Makes the second pass run from right to left, which yields the upper chain. The reversal
        // after that pass has no effect on the result.
        std::reverse(p.begin(), p.end());
    }
    double area = 0.0;
    for (std::size_t i = 0; i < h.size(); ++i)
    {
        const kiv::Vec3& a = h[i];
        const kiv::Vec3& b = h[(i + 1) % h.size()];
        // The hull runs counter-clockwise, so the sum is positive. For the unit square the four
        // terms are 0, 0.5, 0.5 and 0.
        area += 0.5 * (double(a.x()) * b.y() - double(b.x()) * a.y());
    }
    return area;
}

/** The checks every unconstrained triangulation must pass: counter-clockwise triangles
  * tiling the convex hull, every point used, every circumcircle empty. */
void expectDelaunay(const kiv::Vec3Array& points, const std::vector<Tri>& tris, bool checkCircles = true)
{
    // A fatal assertion in a helper returns from the helper only; the calling test carries on.
    ASSERT_FALSE(tris.empty());
    double area = 0.0;
    std::vector<bool> used(points.size(), false);
    for (const Tri& t : tris)
    {
        // Has to come before orient(), which would otherwise read the array with an index outside
        // it.
        for (unsigned int v : t) ASSERT_LT(v, points.size());
        const long double o = orient(points[t[0]], points[t[1]], points[t[2]]);
        EXPECT_GT(o, 0.0L) << "triangle " << t[0] << " " << t[1] << " " << t[2] << " is not counter-clockwise";
        area += 0.5 * double(o);
        for (unsigned int v : t) used[v] = true;
    }
    // Positive triangles whose areas add up to the hull's: they cover it once.
    const std::vector<kiv::Vec3> pts(points.begin(), points.end());
    // The tolerance is relative, so the same check serves sets a thousandth of a unit wide and
    // sets a hundred wide. A missing or doubled triangle shifts the sum by its own area.
    EXPECT_NEAR(area, hullArea(pts), 1e-5 * hullArea(pts));
    for (std::size_t i = 0; i < used.size(); ++i) EXPECT_TRUE(used[i]) << "point " << i << " lost";
    if (!checkCircles) return;
    // Violations are counted and reported once, because a broken result could otherwise print a
    // message for each pair of triangle and point. The loop is quadratic: 2000 points give just
    // under 4000 triangles, hence about 8 million circle tests.
    std::size_t violations = 0;
    for (const Tri& t : tris)
        for (std::size_t i = 0; i < points.size(); ++i)
            if (i != t[0] && i != t[1] && i != t[2] && strictlyInCircle(points[t[0]], points[t[1]], points[t[2]], points[i]))
                ++violations;
    EXPECT_EQ(violations, 0u);
}

// Points with x and y in a square of the given scale and z within a hundredth of it, so the
// surface is nearly flat. The standard leaves the distribution's exact output to the library, so
// tests should check properties of the result rather than particular coordinates.
kiv::ref_ptr<kiv::Vec3Array> randomPoints(unsigned int n, unsigned int seed, float scale = 100.0f)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, scale);
    kiv::ref_ptr<kiv::Vec3Array> p = new kiv::Vec3Array;
    for (unsigned int i = 0; i < n; ++i) p->push_back(kiv::Vec3(u(rng), u(rng), u(rng) * 0.01f));
    return p;
}

// Writes nx * ny points row by row with x running fastest, so even the unshuffled array is not in
// the sweep's x order. The four corners of each cell lie on one circle, which makes ties in the
// circle test the normal case.
kiv::ref_ptr<kiv::Vec3Array> gridPoints(unsigned int nx, unsigned int ny, float step, bool shuffle)
{
    kiv::ref_ptr<kiv::Vec3Array> p = new kiv::Vec3Array;
    for (unsigned int j = 0; j < ny; ++j)
        for (unsigned int i = 0; i < nx; ++i) p->push_back(kiv::Vec3(i * step, j * step, float(i + j)));
    if (shuffle) std::shuffle(p->begin(), p->end(), std::mt19937(7));
    return p;
}

/** The sweep as written: every point tested against every listed triangle, in order. */
std::vector<SweepTriangle> referenceSweep(const std::vector<kiv::Vec3>& points, unsigned int last)
{
    using kivUtil::detail::makeSweepTriangle;
    // Two counter-clockwise triangles that split the rectangle of the four corner points along the
    // diagonal from last + 1 to last + 3. Every input point lies within them, so there is always
    // something to cut.
    std::vector<SweepTriangle> list = { makeSweepTriangle(points.data(), last + 1, last + 2, last + 3),
                                        makeSweepTriangle(points.data(), last + 4, last + 1, last + 3) };
    std::vector<SweepTriangle> finished;
    for (unsigned int p = 0; p <= last; ++p)
    {
        // The map key is the edge without direction, so that two triangles sharing it meet in one
        // entry. The stored ib and ie keep the direction of the first triangle, which the new
        // triangle needs for its winding.
        struct Edge { unsigned int ib, ie; bool duplicate; };
        std::map<std::pair<unsigned int, unsigned int>, Edge> edges;
        std::vector<SweepTriangle> kept;
        for (const SweepTriangle& t : list)
        {
            // Tested before the circle: points come in rising x, so once a triangle is swept past
            // it leaves the list for good. The order in which triangles finish is part of the
            // compared result.
            if (kivUtil::detail::sweptPast(t, points[p].x()))
            {
                finished.push_back(t);
            }
            else if (kivUtil::detail::inCircumcircle(t, points[p]))
            {
                for (auto e : { std::make_pair(t.a, t.b), std::make_pair(t.b, t.c), std::make_pair(t.c, t.a) })
                {
                    const auto key = std::make_pair(std::min(e.first, e.second), std::max(e.first, e.second));
                    auto it = edges.find(key);
                    // An edge met twice lies between two removed triangles and must go; one met
                    // once is on the border of the hole. When the first point falls in the circles
                    // of both starting triangles, their six edges include the diagonal twice,
                    // leaving four border edges and four new triangles.
                    if (it == edges.end()) edges.emplace(key, Edge{ e.first, e.second, false });
                    else it->second.duplicate = !it->second.duplicate;
                }
            }
            else
            {
                kept.push_back(t);
            }
        }
        // Survivors keep their relative order and new triangles go behind them, in the map's
        // ascending key order. Another container or order here would change the list positions
        // that the tests compare.
        list.swap(kept);
        for (const auto& e : edges)
            if (!e.second.duplicate) list.push_back(makeSweepTriangle(points.data(), p, e.second.ib, e.second.ie));
    }
    // Triangles still open after the last point follow the finished ones. Those touching the four
    // corner points are kept too, as this is the raw list of the sweep and not the final
    // triangulation.
    finished.insert(finished.end(), list.begin(), list.end());
    return finished;
}

/** Sorted points with the four corner points appended, as the triangulator sweeps them. */
std::vector<kiv::Vec3> sweepInput(const kiv::Vec3Array& input)
{
    // Works on a copy and needs at least one point. Points equal in x and y are not merged here.
    std::vector<kiv::Vec3> p(input.begin(), input.end());
    std::sort(p.begin(), p.end());
    float miny = p[0].y(), maxy = p[0].y();
    for (const kiv::Vec3& q : p)
    {
        miny = std::min(miny, q.y());
        maxy = std::max(maxy, q.y());
    }
    const float minx = p.front().x(), maxx = p.back().x();
    const float dx = maxx - minx, dy = maxy - miny;
    // The corners stand a tenth of the extent outside the points: x from 0 to 100 puts them at -10
    // and 110. Their order, counter-clockwise from the lower left, must match the indices last + 1
    // to last + 4 used by referenceSweep().
    p.push_back(kiv::Vec3(minx - 0.1f * dx, miny - 0.1f * dy, 0));
    p.push_back(kiv::Vec3(maxx + 0.1f * dx, miny - 0.1f * dy, 0));
    p.push_back(kiv::Vec3(maxx + 0.1f * dx, maxy + 0.1f * dy, 0));
    p.push_back(kiv::Vec3(minx - 0.1f * dx, maxy + 0.1f * dy, 0));
    return p;
}

struct PointSetCase
{
    const char* name;
    // A factory rather than a finished array, because triangulate() reorders its input; every test
    // gets fresh points.
    std::function<kiv::ref_ptr<kiv::Vec3Array>()> make;
    bool checkCircles;
};

// GoogleTest prints a failing parameter through this operator, so the message shows the case's
// name.
std::ostream& operator<<(std::ostream& out, const PointSetCase& c) { return out << c.name; }

class PointSets : public ::testing::TestWithParam<PointSetCase> {};

TEST_P(PointSets, TriangulationIsDelaunayCoversTheHullAndKeepsEveryPoint)
{
    kiv::ref_ptr<kiv::Vec3Array> points = GetParam().make();
    const std::size_t n = points->size();
    kiv::ref_ptr<kiv::Vec3Array> normals = new kiv::Vec3Array;
    kiv::ref_ptr<kivUtil::DelaunayTriangulator> dt = new kivUtil::DelaunayTriangulator(points.get(), normals.get());
    ASSERT_TRUE(dt->triangulate());
    EXPECT_EQ(dt->getInputPointArray(), points.get());
    // Holds only because these sets have no points equal in x and y and no constraints, which
    // would shrink or extend the array.
    EXPECT_EQ(points->size(), n);
    EXPECT_TRUE(std::is_sorted(points->begin(), points->end()));
    const std::vector<Tri> tris = trianglesOf(*dt);
    expectDelaunay(*points, tris, GetParam().checkCircles);
    // One normal per triangle, in step with the triangle list. Counter-clockwise triangles give
    // normals with positive z.
    ASSERT_EQ(normals->size(), tris.size());
    for (const kiv::Vec3& normal : *normals)
    {
        EXPECT_NEAR(normal.length(), 1.0f, 1e-5f);
        EXPECT_GT(normal.z(), 0.0f);
    }
}

// Compares the two sweeps position by position, including which vertex each triangle starts with.
// An equally valid triangulation in another order fails, so a change to the fast sweep has to
// preserve its output order exactly.
TEST_P(PointSets, FastSweepGivesTheTriangleListOfThePlainSweep)
{
    kiv::ref_ptr<kiv::Vec3Array> points = GetParam().make();
    const std::vector<kiv::Vec3> input = sweepInput(*points);
    const unsigned int last = static_cast<unsigned int>(points->size() - 1);
    const std::vector<SweepTriangle> fast = kivUtil::detail::sweepTriangulate(input, last);
    const std::vector<SweepTriangle> plain = referenceSweep(input, last);
    // Fatal, because the loop below indexes both lists with one counter.
    ASSERT_EQ(fast.size(), plain.size());
    for (std::size_t i = 0; i < fast.size(); ++i)
    {
        EXPECT_EQ(fast[i].a, plain[i].a) << "triangle " << i;
        EXPECT_EQ(fast[i].b, plain[i].b) << "triangle " << i;
        EXPECT_EQ(fast[i].c, plain[i].c) << "triangle " << i;
    }
}

// The last argument turns each case's name into part of the test name, so names must be unique and
// consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Delaunay, PointSets, ::testing::Values(
    PointSetCase{ "random_300", [] { return randomPoints(300, 1); }, true },
    PointSetCase{ "random_2000", [] { return randomPoints(2000, 2); }, true },
    PointSetCase{ "random_tiny_coordinates", [] { return randomPoints(500, 3, 1e-3f); }, true },
    PointSetCase{ "random_far_from_origin", [] {
        kiv::ref_ptr<kiv::Vec3Array> p = randomPoints(500, 4, 10.0f);
        // Shifts y to between -2000 and -1990, where neighbouring floats are about 0.00012 apart.
        // The points keep their layout but lose low bits, which strains the circle arithmetic.
        for (kiv::Vec3& q : *p) q += kiv::Vec3(1000.0f, -2000.0f, 0.0f);
        return p; }, true },
    // Cocircular points everywhere: the float tests break the ties, and a tie may leave a
    // fourth point on a circle (allowed), never strictly inside it.
    PointSetCase{ "grid_20x20", [] { return gridPoints(20, 20, 1.0f, false); }, true },
    PointSetCase{ "grid_31x17_shuffled", [] { return gridPoints(31, 17, 0.25f, true); }, true },
    PointSetCase{ "grid_tenths", [] { return gridPoints(25, 25, 0.1f, false); }, true }),
    [](const ::testing::TestParamInfo<PointSetCase>& param) { return std::string(param.param.name); });

/** Point sets of many kinds and sizes where ties of the circle tests abound: clusters,
  * points on few lines, lattices with holes, near-duplicates, tiny and huge scales. */
std::vector<kiv::Vec3> differentialPoints(unsigned int kind, unsigned int n, unsigned int seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<kiv::Vec3> p;
    switch (kind)
    {
        case 0:     // uniform
            for (unsigned int i = 0; i < n; ++i) p.push_back(kiv::Vec3(u(rng) * 100.0f, u(rng) * 100.0f, 0.0f));
            break;
        case 1:     // a random subset of an integer lattice: cocircular quadruples everywhere
            // There are only 1600 lattice positions, so repeats are likely; they are merged at the
            // end and the set may be smaller than n.
            for (unsigned int i = 0; i < n; ++i) p.push_back(kiv::Vec3(float(rng() % 40), float(rng() % 40), 0.0f));
            break;
        case 2:     // tight gaussian clusters far apart
            for (unsigned int i = 0; i < n; ++i)
            {
                const unsigned int c = rng() % 5;
                // The five centres come out at (0,0), (37,61), (74,22), (11,83) and (48,44), each
                // with a spread of 0.05.
                p.push_back(kiv::Vec3(float(c * 37 % 100) + g(rng) * 0.05f, float(c * 61 % 100) + g(rng) * 0.05f, 0.0f));
            }
            break;
        case 3:     // points on three lines (two axis-parallel, one slanted) and a few off them
            for (unsigned int i = 0; i < n; ++i)
            {
                const float t = u(rng) * 50.0f;
                switch (rng() % 4)
                {
                    case 0: p.push_back(kiv::Vec3(t, 10.0f, 0.0f)); break;
                    case 1: p.push_back(kiv::Vec3(20.0f, t, 0.0f)); break;
                    case 2: p.push_back(kiv::Vec3(t, 0.5f * t + 3.0f, 0.0f)); break;
                    default: p.push_back(kiv::Vec3(u(rng) * 50.0f, u(rng) * 50.0f, 0.0f)); break;
                }
            }
            break;
        case 4:     // pairs of points one float step apart
            for (unsigned int i = 0; i < n; i += 2)
            {
                const kiv::Vec3 q(u(rng) * 10.0f, u(rng) * 10.0f, 0.0f);
                p.push_back(q);
                // Stepping towards 100 always moves upwards, as q lies below 10. About half the
                // pairs differ in x alone and share the same y. An odd n yields one point more
                // than asked for.
                p.push_back(kiv::Vec3(std::nextafter(q.x(), 100.0f), (rng() & 1) ? q.y() : std::nextafter(q.y(), 100.0f), 0.0f));
            }
            break;
        case 5:     // a full grid with irregular step (rounded tenths), columns of equal x
        {
            // The largest square grid that fits n, but at least 2 x 2: n = 40 gives side 6 and 36
            // points, n = 3 gives 4 points.
            const unsigned int side = std::max(2u, static_cast<unsigned int>(std::sqrt(double(n))));
            for (unsigned int j = 0; j < side; ++j)
                for (unsigned int i = 0; i < side; ++i) p.push_back(kiv::Vec3(i * 0.1f, j * 0.1f, 0.0f));
            break;
        }
        default:    // uniform over a huge, offset range
            // Near -3e7 neighbouring floats are 2 apart, so y takes only about 5000 values, while
            // x moves in steps of 1/16 or 1/8. Many points therefore share a y.
            for (unsigned int i = 0; i < n; ++i) p.push_back(kiv::Vec3(1e6f + u(rng) * 1e5f, -3e7f + u(rng) * 1e4f, 0.0f));
            break;
    }
    // The sweep sees points unique in x and y, sorted.
    std::sort(p.begin(), p.end());
    // std::unique only removes neighbours, which is why the sort has to come first.
    p.erase(std::unique(p.begin(), p.end(), [](const kiv::Vec3& l, const kiv::Vec3& r) { return l.x() == r.x() && l.y() == r.y(); }), p.end());
    return p;
}

TEST(Delaunay, FastSweepGivesThePlainSweepsListOnManyPointSets)
{
    for (unsigned int kind = 0; kind < 7; ++kind)
    {
        for (unsigned int seed = 1; seed <= 12; ++seed)
        {
            // Spreads the sizes between 3 and 902 without a regular pattern: seed 1 gives 40
            // points, seed 5 gives 28 and seed 12 gives 831.
            const unsigned int n = 3 + (seed * seed * 37) % 900;
            kiv::ref_ptr<kiv::Vec3Array> points = new kiv::Vec3Array;
            // seed * 101 + kind differs for every pair, so no two of the 84 sets share a random
            // sequence.
            for (const kiv::Vec3& q : differentialPoints(kind, n, seed * 101 + kind)) points->push_back(q);
            // Merging equal points can leave fewer than three, which is no input for a sweep.
            if (points->size() < 3) continue;
            const std::vector<kiv::Vec3> input = sweepInput(*points);
            const unsigned int last = static_cast<unsigned int>(points->size() - 1);
            const std::vector<SweepTriangle> fast = kivUtil::detail::sweepTriangulate(input, last);
            const std::vector<SweepTriangle> plain = referenceSweep(input, last);
            ASSERT_EQ(fast.size(), plain.size()) << "kind " << kind << " seed " << seed;
            std::size_t differences = 0;
            for (std::size_t i = 0; i < fast.size(); ++i)
                if (fast[i].a != plain[i].a || fast[i].b != plain[i].b || fast[i].c != plain[i].c) ++differences;
            EXPECT_EQ(differences, 0u) << "kind " << kind << " seed " << seed << " points " << points->size();
        }
    }
}

TEST(Delaunay, UnitSquareGivesTwoTriangles)
{
    kiv::ref_ptr<kiv::Vec3Array> points = new kiv::Vec3Array;
    for (const kiv::Vec3& p : { kiv::Vec3(0, 0, 0), kiv::Vec3(1, 0, 0), kiv::Vec3(1, 1, 0), kiv::Vec3(0, 1, 0) }) points->push_back(p);
    kiv::ref_ptr<kivUtil::DelaunayTriangulator> dt = new kivUtil::DelaunayTriangulator(points.get());
    ASSERT_TRUE(dt->triangulate());
    EXPECT_EQ(dt->getTriangles()->getMode(), static_cast<GLenum>(GL_TRIANGLES));
    const std::vector<Tri> tris = trianglesOf(*dt);
    // The corners are cocircular, so either diagonal is a valid answer; the test fixes the number
    // of triangles and not which diagonal is used.
    ASSERT_EQ(tris.size(), 2u);
    expectDelaunay(*points, tris);
    EXPECT_EQ(dt->getOutputNormalArray(), nullptr);
}

TEST(Delaunay, PointsEqualInXAndYKeepTheSmallestZ)
{
    kiv::ref_ptr<kiv::Vec3Array> points = new kiv::Vec3Array;
    for (const kiv::Vec3& p : { kiv::Vec3(0, 0, 0), kiv::Vec3(4, 0, 0), kiv::Vec3(2, 3, 5), kiv::Vec3(2, 3, -1),
                                kiv::Vec3(2, 3, 2), kiv::Vec3(0, 0, 0) })
        points->push_back(p);
    kiv::ref_ptr<kivUtil::DelaunayTriangulator> dt = new kivUtil::DelaunayTriangulator(points.get());
    ASSERT_TRUE(dt->triangulate());
    // Six points in three places: (0,0) twice, (2,3) three times and (4,0) once. Sorting by x puts
    // the merged (2,3) at index 1.
    ASSERT_EQ(points->size(), 3u);
    EXPECT_EQ((*points)[1], kiv::Vec3(2, 3, -1));
    EXPECT_EQ(trianglesOf(*dt).size(), 1u);
}

/** Exposes the protected linear point lookup. */
class LookupTriangulator : public kivUtil::DelaunayTriangulator
{
    public:
        using kivUtil::DelaunayTriangulator::getindex;
};

TEST(Delaunay, CopiesPassArraysThroughTheCopyOperationAndStartWithoutConstraints)
{
    kiv::ref_ptr<kiv::Vec3Array> points = randomPoints(50, 21);
    kiv::ref_ptr<kiv::Vec3Array> normals = new kiv::Vec3Array;
    kiv::ref_ptr<kivUtil::DelaunayTriangulator> dt = new kivUtil::DelaunayTriangulator(points.get(), normals.get());
    ASSERT_TRUE(dt->triangulate());

    // The default copy operation shares the arrays and the triangle set, so pointers are compared
    // here; the deep copy below must have different pointers with equal sizes.
    kiv::ref_ptr<kivUtil::DelaunayTriangulator> shallow = new kivUtil::DelaunayTriangulator(*dt);
    EXPECT_EQ(shallow->getInputPointArray(), points.get());
    EXPECT_EQ(shallow->getOutputNormalArray(), normals.get());
    EXPECT_EQ(shallow->getTriangles(), dt->getTriangles());

    kiv::ref_ptr<kivUtil::DelaunayTriangulator> deep = new kivUtil::DelaunayTriangulator(*dt, kiv::CopyOp::DEEP_COPY_ALL);
    ASSERT_NE(deep->getInputPointArray(), nullptr);
    EXPECT_NE(deep->getInputPointArray(), points.get());
    EXPECT_EQ(deep->getInputPointArray()->size(), points->size());
    ASSERT_NE(deep->getTriangles(), nullptr);
    EXPECT_NE(deep->getTriangles(), dt->getTriangles());
    EXPECT_EQ(deep->getTriangles()->size(), dt->getTriangles()->size());
    // The copy triangulates its own points again (its constraint list is empty: no hull
    // of the first run is carried over) and gets the same triangles.
    ASSERT_TRUE(deep->triangulate());
    // The index lists can be compared directly because both runs see the same points in the same
    // sorted order.
    EXPECT_EQ(trianglesOf(*deep), trianglesOf(*dt));

    kiv::ref_ptr<LookupTriangulator> lookup = new LookupTriangulator;
    // Raising z by 5 still finds the point, since the lookup goes by x and y. A point that is not
    // there and a missing array both give -1, as the next two lines check.
    EXPECT_EQ(lookup->getindex((*points)[7] + kiv::Vec3(0, 0, 5), points.get()), 7);
    EXPECT_EQ(lookup->getindex(kiv::Vec3(-1, -1, 0), points.get()), -1);
    EXPECT_EQ(lookup->getindex(kiv::Vec3(0, 0, 0), nullptr), -1);
}

struct BadPointsCase
{
    const char* name;
    std::vector<kiv::Vec3> points;   // empty with nullArray: no array at all
    bool nullArray;
    // What triangulate() must return. The collinear cases expect true together with an empty
    // triangle list, so success alone does not mean there are triangles.
    bool result;
    const char* warning;
    // Set where the call refuses its input and must leave the array as it was, in order and in
    // size. Collinear input is accepted and may come back sorted.
    bool unchanged;
};

std::ostream& operator<<(std::ostream& out, const BadPointsCase& c) { return out << c.name; }

class BadPoints : public ::testing::TestWithParam<BadPointsCase> {};

TEST_P(BadPoints, WarnAndGiveNoTriangles)
{
    const BadPointsCase& c = GetParam();
    kiv::ref_ptr<kiv::Vec3Array> points = c.nullArray ? nullptr : new kiv::Vec3Array(c.points.begin(), c.points.end());
    kiv::ref_ptr<kivUtil::DelaunayTriangulator> dt = new kivUtil::DelaunayTriangulator(points.get());
    // Has to exist before triangulate() runs, or the warnings would not be recorded.
    kivtest::NotifyCapture capture;
    EXPECT_EQ(dt->triangulate(), c.result);
    EXPECT_GE(capture.count(kiv::WARN, c.warning), 1) << c.warning;
    EXPECT_TRUE(trianglesOf(*dt).empty());
    if (c.unchanged && points.valid())
    {
        ASSERT_EQ(points->size(), c.points.size());
        for (std::size_t i = 0; i < c.points.size(); ++i)
            for (unsigned int k = 0; k < 3; ++k)
            {
                // NaN is unequal to itself, so an equality check would fail on an untouched value.
                if (std::isnan(c.points[i][k])) EXPECT_TRUE(std::isnan((*points)[i][k]));
                else EXPECT_EQ((*points)[i][k], c.points[i][k]);
            }
    }
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// The non-finite cases expect the point's position in the caller's order, so the check must run
// before sorting: (0, -inf, 0) is reported as 3 although it would sort first. In "all_equal" four
// points merge into one, yet the array must still hold all four afterwards.
INSTANTIATE_TEST_SUITE_P(Delaunay, BadPoints, ::testing::Values(
    BadPointsCase{ "no_array", {}, true, false, "invalid sample point array", true },
    BadPointsCase{ "empty", {}, false, false, "too few sample points", true },
    BadPointsCase{ "two_points", { kiv::Vec3(0, 0, 0), kiv::Vec3(1, 0, 0) }, false, false, "too few sample points", true },
    BadPointsCase{ "all_equal", { kiv::Vec3(1, 1, 0), kiv::Vec3(1, 1, 0), kiv::Vec3(1, 1, 2), kiv::Vec3(1, 1, 1) }, false, false,
                   "too few sample points", true },
    BadPointsCase{ "nan", { kiv::Vec3(0, 0, 0), kiv::Vec3(1, 0, 0), kiv::Vec3(kNaN, 1, 0), kiv::Vec3(0, 1, 0) }, false, false,
                   "sample point 2 has non-finite coordinates", true },
    BadPointsCase{ "infinite", { kiv::Vec3(0, 0, 0), kiv::Vec3(1, 0, 0), kiv::Vec3(0, 1, 0), kiv::Vec3(0, -kInf, 0) }, false, false,
                   "sample point 3 has non-finite coordinates", true },
    // Collinear points: only zero-radius triangles, which are dropped.
    BadPointsCase{ "three_collinear", { kiv::Vec3(0, 0, 0), kiv::Vec3(1, 1, 0), kiv::Vec3(2, 2, 0) }, false, true,
                   "collinear", false },
    BadPointsCase{ "many_collinear", { kiv::Vec3(0, 5, 0), kiv::Vec3(1, 5, 0), kiv::Vec3(3, 5, 0), kiv::Vec3(2, 5, 0),
                                       kiv::Vec3(7, 5, 0) }, false, true, "collinear", false },
    BadPointsCase{ "vertical_collinear", { kiv::Vec3(2, 0, 0), kiv::Vec3(2, 1, 0), kiv::Vec3(2, 3, 0), kiv::Vec3(2, 2, 0) }, false,
                   true, "collinear", false }),
    [](const ::testing::TestParamInfo<BadPointsCase>& param) { return std::string(param.param.name); });

// Builds a constraint with a single primitive over all the vertices. GL_LINE_LOOP adds the edge
// from last to first, GL_LINE_STRIP leaves the line open.
kiv::ref_ptr<kivUtil::DelaunayConstraint> lineConstraint(const std::vector<kiv::Vec3>& vertices, GLenum mode)
{
    kiv::ref_ptr<kivUtil::DelaunayConstraint> dc = new kivUtil::DelaunayConstraint;
    dc->setVertexArray(new kiv::Vec3Array(vertices.begin(), vertices.end()));
    dc->addPrimitiveSet(new kiv::DrawArrays(mode, 0, static_cast<GLsizei>(vertices.size())));
    return dc;
}

// Ignores direction, because two counter-clockwise neighbours run along their shared edge in
// opposite ways.
bool hasEdge(const std::vector<Tri>& tris, unsigned int i, unsigned int j)
{
    for (const Tri& t : tris)
        for (int k = 0; k < 3; ++k)
        {
            const unsigned int a = t[k], b = t[(k + 1) % 3];
            if ((a == i && b == j) || (a == j && b == i)) return true;
        }
    return false;
}

// Exact comparison of x and y, which works because constraint vertices enter the point array
// unrounded. z is left out, and -1 means the point is not there.
int indexOf(const kiv::Vec3Array& points, const kiv::Vec3& p)
{
    for (std::size_t i = 0; i < points.size(); ++i)
        if (points[i].x() == p.x() && points[i].y() == p.y()) return static_cast<int>(i);
    return -1;
}

void expectConstraintEdges(const kiv::Vec3Array& points, const std::vector<Tri>& tris, const std::vector<kiv::Vec3>& line, bool loop)
{
    for (std::size_t i = 0; i < line.size(); ++i)
    {
        // Edge i ends at vertex i, so edge 0 is the closing one and exists only in a loop. With
        // four vertices its start is (0 + 4 - 1) % 4 = 3. Each edge must be present in one piece;
        // one split by an extra point would count as missing.
        if (i == 0 && !loop) continue;
        const int a = indexOf(points, line[(i + line.size() - 1) % line.size()]);
        const int b = indexOf(points, line[i]);
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
        EXPECT_TRUE(hasEdge(tris, unsigned(a), unsigned(b))) << "constraint edge " << i << " missing";
    }
}

/** Counter-clockwise triangles that do not overlap: their areas add up to the hull's. */
void expectTiling(const kiv::Vec3Array& points, const std::vector<Tri>& tris, double expectedArea)
{
    double area = 0.0;
    for (const Tri& t : tris)
    {
        const long double o = orient(points[t[0]], points[t[1]], points[t[2]]);
        EXPECT_GT(o, 0.0L);
        area += 0.5 * double(o);
    }
    // Relative tolerance: an area of 100 may be off by 0.01, far less than the 0.5 of one grid
    // triangle.
    EXPECT_NEAR(area, expectedArea, 1e-4 * expectedArea);
}

TEST(DelaunayConstraints, ClosedOutlineIsCutOutAndFilled)
{
    // A 10 x 10 grid and a square outline whose sides cross grid triangles.
    kiv::ref_ptr<kiv::Vec3Array> points = gridPoints(11, 11, 1.0f, false);
    const std::vector<kiv::Vec3> square = { kiv::Vec3(2.5f, 2.5f, 0), kiv::Vec3(6.5f, 2.5f, 0), kiv::Vec3(6.5f, 6.5f, 0),
                                            kiv::Vec3(2.5f, 6.5f, 0) };
    kiv::ref_ptr<kivUtil::DelaunayConstraint> dc = lineConstraint(square, GL_LINE_LOOP);
    kiv::ref_ptr<kiv::Vec3Array> normals = new kiv::Vec3Array;
    kiv::ref_ptr<kivUtil::DelaunayTriangulator> dt = new kivUtil::DelaunayTriangulator(points.get(), normals.get());
    dt->addInputConstraint(dc.get());
    ASSERT_TRUE(dt->triangulate());
    EXPECT_GE(points->size(), 125u);    // 121 grid points and the 4 outline corners
    // Taken before removeInternalTriangles(), so it remains the full list against which the two
    // parts are counted.
    std::vector<Tri> tris = trianglesOf(*dt);
    expectConstraintEdges(*points, tris, square, true);
    expectTiling(*points, tris, 100.0);
    EXPECT_EQ(normals->size(), tris.size());

    dt->removeInternalTriangles(dc.get());
    const std::vector<Tri> outside = trianglesOf(*dt);
    const std::size_t inside = dc->getInteriorTriangles().size();
    EXPECT_EQ(outside.size() + inside, tris.size());
    // The normals of the removed triangles must go with them, or normals and triangles would fall
    // out of step.
    EXPECT_EQ(normals->size(), outside.size());
    std::vector<Tri> interior;
    for (const auto& t : dc->getInteriorTriangles()) interior.push_back(Tri{ { unsigned(t[0]), unsigned(t[1]), unsigned(t[2]) } });
    // The interior tiles the 4 x 4 square and the rest tiles the frame round it.
    expectTiling(*points, interior, 16.0);
    expectTiling(*points, outside, 84.0);
    for (const Tri& t : interior)
    {
        // The centroid lies strictly inside its triangle and so never on the outline, where
        // contains() would be false.
        const kiv::Vec3 centre = ((*points)[t[0]] + (*points)[t[1]] + (*points)[t[2]]) / 3.0f;
        EXPECT_TRUE(dc->contains(centre));
    }

    // The fill as its own geometry: only the points it uses, re-indexed.
    kiv::ref_ptr<kiv::Vec3Array> used = dc->getPoints(points.get());
    std::set<unsigned int> distinct;
    for (const Tri& t : interior) distinct.insert(t.begin(), t.end());
    EXPECT_EQ(used->size(), distinct.size());
    // These indices refer to the reduced array from getPoints(), not to the full point array, so
    // the loop compares coordinates and not indices.
    ASSERT_EQ(dc->getTriangles()->size(), 3 * interior.size());
    for (std::size_t i = 0; i < interior.size(); ++i)
        for (unsigned int k = 0; k < 3; ++k)
            EXPECT_EQ((*used)[(*dc->getTriangles())[3 * i + k]], (*points)[interior[i][k]]);
}

TEST(DelaunayConstraints, OpenLinesAndLongDiagonalsArePresent)
{
    kiv::ref_ptr<kiv::Vec3Array> points = randomPoints(400, 11, 10.0f);
    // A road that does not cross itself; its first edge crosses the whole set diagonally.
    const std::vector<kiv::Vec3> road = { kiv::Vec3(0.31f, 0.52f, 0), kiv::Vec3(9.7f, 9.43f, 0), kiv::Vec3(9.61f, 0.27f, 0),
                                          kiv::Vec3(7.9f, 2.13f, 0) };
    kiv::ref_ptr<kivUtil::DelaunayTriangulator> dt = new kivUtil::DelaunayTriangulator(points.get());
    // The temporary reference ends with this statement, so the triangulator has to hold its own
    // for triangulate() to use the constraint.
    dt->addInputConstraint(lineConstraint(road, GL_LINE_STRIP).get());
    ASSERT_TRUE(dt->triangulate());
    const std::vector<Tri> tris = trianglesOf(*dt);
    expectConstraintEdges(*points, tris, road, false);
    // The strip's closing edge (last to first) is not a constraint.
    std::vector<kiv::Vec3> all(points->begin(), points->end());
    // The hull is measured on the array after the call, so it includes the road's vertices, some
    // of which may lie outside the hull of the random points.
    expectTiling(*points, tris, hullArea(all));
}

TEST(DelaunayConstraints, DuplicateOutOfRangeAndRepeatedVerticesAreReportedAndSkipped)
{
    kiv::ref_ptr<kiv::Vec3Array> points = gridPoints(6, 6, 1.0f, false);
    // (2, 2) is a grid point: a duplicate. (3.5, 1.5) repeats.
    kiv::ref_ptr<kivUtil::DelaunayConstraint> dc = lineConstraint(
        { kiv::Vec3(2, 2, 0), kiv::Vec3(3.5f, 1.5f, 0), kiv::Vec3(3.5f, 1.5f, 0), kiv::Vec3(3.7f, 3.2f, 0) }, GL_LINE_STRIP);
    kiv::DrawElementsUShort* bad = new kiv::DrawElementsUShort(GL_LINE_LOOP);
    for (GLushort i : { 0, 1, 500 }) bad->push_back(i);
    dc->addPrimitiveSet(bad);
    kiv::ref_ptr<kivUtil::DelaunayConstraint> withNaN = lineConstraint({ kiv::Vec3(kNaN, 1, 0), kiv::Vec3(1.5f, 4.5f, 0) }, GL_LINE_STRIP);

    kivtest::NotifyCapture capture;
    kiv::ref_ptr<kivUtil::DelaunayTriangulator> dt = new kivUtil::DelaunayTriangulator(points.get());
    dt->addInputConstraint(dc.get());
    dt->addInputConstraint(withNaN.get());
    ASSERT_TRUE(dt->triangulate());
    EXPECT_EQ(capture.count(kiv::WARN, "DelaunayTriangulator: ignore a duplicate point at 2 2"), 1);
    EXPECT_EQ(capture.count(kiv::WARN, "ignore a duplicate point at 3.5 1.5"), 1);
    EXPECT_EQ(capture.count(kiv::WARN, "constraint line 1 refers to vertex 500"), 1);
    EXPECT_EQ(capture.count(kiv::WARN, "non-finite"), 1);
    // The three new points are (3.5, 1.5), (3.7, 3.2) and (1.5, 4.5). The repeat, the grid point
    // (2, 2) and the NaN vertex add nothing.
    EXPECT_EQ(points->size(), 36u + 3u);
    const std::vector<Tri> tris = trianglesOf(*dt);
    // The repeated vertex appears once here: skipping it must join its neighbours and not break
    // the line.
    expectConstraintEdges(*points, tris, { kiv::Vec3(2, 2, 0), kiv::Vec3(3.5f, 1.5f, 0), kiv::Vec3(3.7f, 3.2f, 0) }, false);
    expectTiling(*points, tris, 25.0);
}

TEST(DelaunayConstraints, WindingNumberContainsAndOutside)
{
    kiv::ref_ptr<kivUtil::DelaunayConstraint> dc = lineConstraint(
        { kiv::Vec3(0, 0, 0), kiv::Vec3(1, 0, 0), kiv::Vec3(1, 1, 0), kiv::Vec3(0, 1, 0) }, GL_LINE_LOOP);
    // The angle is summed clockwise-positive: a counter-clockwise loop winds -1.
    EXPECT_NEAR(dc->windingNumber(kiv::Vec3(0.5f, 0.5f, 3)), -1.0f, 1e-5f);
    EXPECT_TRUE(dc->contains(kiv::Vec3(0.5f, 0.5f, 0)));
    EXPECT_FALSE(dc->outside(kiv::Vec3(0.5f, 0.5f, 0)));
    // On an edge: winding 0, so outside.
    EXPECT_EQ(dc->windingNumber(kiv::Vec3(0.5f, 0.0f, 0)), 0.0f);
    // contains() and outside() follow the winding number: nonzero in either direction is
    // contained, zero is outside. A point on the outline therefore counts as outside.
    EXPECT_TRUE(dc->outside(kiv::Vec3(0.5f, 0.0f, 0)));
    EXPECT_TRUE(dc->outside(kiv::Vec3(3, 0.5f, 0)));
    EXPECT_FALSE(dc->contains(kiv::Vec3(3, 0.5f, 0)));
    // Clockwise: +1, contained as well.
    kiv::ref_ptr<kivUtil::DelaunayConstraint> cw = lineConstraint(
        { kiv::Vec3(0, 0, 0), kiv::Vec3(0, 1, 0), kiv::Vec3(1, 1, 0), kiv::Vec3(1, 0, 0) }, GL_LINE_LOOP);
    EXPECT_NEAR(cw->windingNumber(kiv::Vec3(0.5f, 0.5f, 0)), 1.0f, 1e-5f);
    EXPECT_TRUE(cw->contains(kiv::Vec3(0.5f, 0.5f, 0)));
    EXPECT_STREQ(dc->libraryName(), "kivUtil");
    EXPECT_STREQ(dc->className(), "DelaunayConstraint");
}

TEST(DelaunayConstraints, MergeAndRemoveVerticesInside)
{
    kiv::ref_ptr<kivUtil::DelaunayConstraint> a = lineConstraint(
        { kiv::Vec3(0, 0, 0), kiv::Vec3(4, 0, 0), kiv::Vec3(4, 4, 0), kiv::Vec3(0, 4, 0) }, GL_LINE_LOOP);
    kiv::ref_ptr<kivUtil::DelaunayConstraint> b = lineConstraint(
        { kiv::Vec3(2, 2, 0), kiv::Vec3(6, 2, 0), kiv::Vec3(6, 6, 0), kiv::Vec3(2, 6, 0) }, GL_LINE_STRIP);
    a->merge(b.get());
    ASSERT_EQ(a->getNumPrimitiveSets(), 2u);
    const kiv::DrawArrays* second = dynamic_cast<const kiv::DrawArrays*>(a->getPrimitiveSet(1));
    ASSERT_NE(second, nullptr);
    // b was built as an open strip, yet merging turns it into a loop. Its first index moves up by
    // the 4 vertices a already had, since b's vertices are appended behind them.
    EXPECT_EQ(second->getMode(), static_cast<GLenum>(GL_LINE_LOOP));
    EXPECT_EQ(second->getFirst(), 4);
    EXPECT_EQ(a->getVertexArray()->getNumElements(), 8u);

    // The union's outline: one loop round both squares (two crossing points added).
    a->handleOverlaps();
    ASSERT_GE(a->getNumPrimitiveSets(), 1u);
    EXPECT_EQ(a->getPrimitiveSet(0)->getMode(), static_cast<GLenum>(GL_LINE_LOOP));

    // Vertices inside a third square go, and the loops' indices follow.
    kiv::ref_ptr<kivUtil::DelaunayConstraint> cut = lineConstraint(
        { kiv::Vec3(5, 5, 0), kiv::Vec3(7, 5, 0), kiv::Vec3(7, 7, 0), kiv::Vec3(5, 7, 0) }, GL_LINE_LOOP);
    // Fetched after handleOverlaps(), which may change the vertices, and read again after the
    // removal, so it relies on removeVerticesInside() editing this array in place.
    const kiv::Vec3Array* vertices = static_cast<const kiv::Vec3Array*>(a->getVertexArray());
    const std::size_t before = vertices->size();
    a->removeVerticesInside(cut.get());
    // Of both squares' corners and their crossings at (4,2) and (2,4), only (6,6) lies inside the
    // square from 5 to 7, so exactly one vertex goes.
    EXPECT_EQ(vertices->size(), before - 1);
    for (const kiv::Vec3& v : *vertices) EXPECT_FALSE(v == kiv::Vec3(6, 6, 0));
    for (unsigned int s = 0; s < a->getNumPrimitiveSets(); ++s)
        for (unsigned int i = 0; i < a->getPrimitiveSet(s)->getNumIndices(); ++i)
            EXPECT_LT(a->getPrimitiveSet(s)->index(i), vertices->size());
}

}
