// Simplifier on small hand-built meshes: the stopping rules, boundaries and protected
// points, welding, refinement, the callback, collapse points and the deviation veto, and
// bad input.

#include <kivUtil/Simplifier>

#include "MeshChecks.h"
#include "NotifyCapture.h"
#include "SimplifierChecks.h"

#include <kiv/Geode>
#include <kiv/Geometry>
#include <kiv/Plane>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <random>
#include <string>

namespace {

using kivtest::MeshView;
using kivtest::RecordingCallback;

/** An n x n grid of quads (2 n^2 triangles) in the xy plane over [0, n]^2; inner vertices
  * get a small random height so that collapse errors differ, and may be shifted in the
  * plane (up to jitter) so that triangles are thin and collapses can fold them over. */
kiv::ref_ptr<kiv::Geometry> bumpyGrid(unsigned int n, float bump, unsigned int seed = 7, float jitter = 0.0f)
{
    // The generator is seeded on each call and drawn from in a fixed order: per inner vertex, x
    // shift, y shift, then height. The same arguments therefore give the same mesh, which the
    // step-by-step comparisons and the fingerprints below depend on; an extra draw or a swapped
    // one would change the whole grid after it.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> h(-bump, bump);
    std::uniform_real_distribution<float> shift(-jitter, jitter);
    kiv::ref_ptr<kiv::Geometry> g = new kiv::Geometry;
    kiv::ref_ptr<kiv::Vec3Array> v = new kiv::Vec3Array;
    kiv::ref_ptr<kiv::Vec2Array> uv = new kiv::Vec2Array;
    for (unsigned int y = 0; y <= n; ++y)
        for (unsigned int x = 0; x <= n; ++x)
        {
            // Rim vertices draw nothing from the generator and keep whole-number positions at
            // height 0. For n = 10 that leaves 81 of the 121 vertices to be moved.
            const bool inner = x > 0 && y > 0 && x < n && y < n;
            const float dx = inner ? shift(rng) : 0.0f, dy = inner ? shift(rng) : 0.0f;
            v->push_back(kiv::Vec3(float(x) + dx, float(y) + dy, inner ? h(rng) : 0.0f));
            // Texture coordinates come from the unshifted grid position, so jitter changes the
            // positions alone and the two no longer vary in step.
            uv->push_back(kiv::Vec2(float(x) / n, float(y) / n));
        }
    kiv::ref_ptr<kiv::DrawElementsUInt> tris = new kiv::DrawElementsUInt(GL_TRIANGLES);
    for (unsigned int y = 0; y < n; ++y)
        for (unsigned int x = 0; x < n; ++x)
        {
            // Vertices are stored row by row, n + 1 to a row. For n = 10, x = 2, y = 1 the corners
            // are a = 13, b = 14, c = 24, d = 25. Triangles a-b-d and a-d-c share the diagonal a-d
            // and both run counter-clockwise seen from +z, which the later checks for a positive
            // normal z rely on.
            const unsigned int a = y * (n + 1) + x, b = a + 1, c = a + n + 1, d = c + 1;
            for (unsigned int i : { a, b, d, a, d, c }) tris->push_back(i);
        }
    g->setVertexArray(v.get());
    g->setTexCoordArray(0, uv.get());
    g->addPrimitiveSet(tris.get());
    return g;
}

// Wraps the shared sphere mesh in a geometry with positions, texture coordinates and one triangle
// set, but no normals. With the texture coordinates in place the seam is an open boundary; tests
// that want a closed surface set texture array 0 to null, so that the points along the seam and at
// the poles weld.
kiv::ref_ptr<kiv::Geometry> sphere(unsigned int rings, unsigned int segments)
{
    kivtest::SphereMesh mesh = kivtest::makeUVSphere(rings, segments);
    kiv::ref_ptr<kiv::Geometry> g = new kiv::Geometry;
    g->setVertexArray(mesh.vertices.get());
    g->setTexCoordArray(0, mesh.texCoords.get());
    g->addPrimitiveSet(mesh.triangles.get());
    return g;
}

/** A simplifier that leaves normals and primitives as the collapses made them. */
kivUtil::Simplifier plainSimplifier(float ratio)
{
    kivUtil::Simplifier s(ratio);
    // Both steps would hide what the collapses did: smoothing gives the result new normals, and
    // stripping may replace the single triangle list that several tests and the fingerprints
    // expect.
    s.setSmoothing(false);
    s.setDoTriStrip(false);
    return s;
}

// Collects both ends of the edges that belong to exactly one triangle. Points are compared by
// position and texture coordinates together, so the two sides of a texture seam count as boundary
// even where their positions agree.
std::set<kivtest::PointKey> boundaryPoints(const MeshView& mesh)
{
    std::set<kivtest::PointKey> out;
    for (const auto& e : mesh.edges())
        if (e.second == 1)
        {
            out.insert(e.first.first);
            out.insert(e.first.second);
        }
    return out;
}

TEST(Simplifier, NamesAndDefaults)
{
    kivUtil::Simplifier s;
    // The names carry their own quotation marks, so the expected strings have escaped quotes
    // inside them.
    EXPECT_STREQ(s.libraryName(), "\"kivUtil\"");
    EXPECT_STREQ(s.className(), "\"Simplifier\"");
    EXPECT_EQ(s.getSampleRatio(), 1.0f);
    EXPECT_EQ(s.getMaximumError(), FLT_MAX);
    EXPECT_EQ(s.getMaximumLength(), 0.0f);
    EXPECT_TRUE(s.getDoTriStrip());
    EXPECT_TRUE(s.getSmoothing());
    EXPECT_EQ(s.getTraversalMode(), kiv::NodeVisitor::TRAVERSE_ALL_CHILDREN);

    kiv::ref_ptr<RecordingCallback> cb = new RecordingCallback;
    s.setContinueSimplificationCallback(cb.get());
    // A copied simplifier has to keep the same callback object, not lose it; plainSimplifier also
    // hands its simplifier back by value.
    const kivUtil::Simplifier copy(s);
    EXPECT_EQ(copy.getContinueSimplificationCallback(), cb.get());
}

TEST(Simplifier, ContinueRules)
{
    // Reduction goes on while the count is above 100 * 0.5 = 50 and the error is at most 2. So 51
    // triangles continue and 50 stop, while an error of exactly 2.0 still continues and 2.5 stops.
    kivUtil::Simplifier reduce(0.5, 2.0, 0.0);
    EXPECT_TRUE(reduce.continueSimplification(1.0f, 100, 51));
    EXPECT_FALSE(reduce.continueSimplification(1.0f, 100, 50));
    EXPECT_TRUE(reduce.continueSimplification(2.0f, 100, 80));
    EXPECT_FALSE(reduce.continueSimplification(2.5f, 100, 80));

    // Refinement turns both comparisons round: it goes on while the count is below 10 * 2 = 20 and
    // the longest edge is above 0.5. Here a value equal to the limit stops it, unlike the error
    // limit in reduction.
    kivUtil::Simplifier refine(2.0, FLT_MAX, 0.5);
    EXPECT_TRUE(refine.continueSimplification(1.0f, 10, 19));
    EXPECT_FALSE(refine.continueSimplification(1.0f, 10, 20));
    EXPECT_FALSE(refine.continueSimplification(0.5f, 10, 12));
}

// Edges touching the boundary are never collapsed: the boundary comes out as it went in,
// and collapsing stops at the target count or when only vetoed edges are left.
TEST(Simplifier, GridKeepsBoundaryAndStopsByRule)
{
    // The grid has 200 triangles, so the targets are 100, 50 and 20. The last is out of reach: 38
    // triangles hold a side of the rim, and none of them contains an edge between two inner
    // vertices, so no collapse removes them. That ratio has to end on the veto instead of on the
    // count.
    for (float ratio : { 0.5f, 0.25f, 0.1f })
    {
        SCOPED_TRACE(ratio);
        kiv::ref_ptr<kiv::Geometry> g = bumpyGrid(10, 0.05f, 7, 0.4f);
        const MeshView before(*g);
        kivUtil::Simplifier s = plainSimplifier(ratio);
        kiv::ref_ptr<RecordingCallback> cb = new RecordingCallback;
        s.setContinueSimplificationCallback(cb.get());
        s.simplify(*g);

        const MeshView after(*g);
        kivtest::expectConsistentArrays(*g);
        kivtest::expectStoppedByRule(*cb, ratio, static_cast<unsigned int>(after.triangles.size()));
        EXPECT_LT(after.triangles.size(), before.triangles.size());
        // Set equality works both ways: a rim point that moved or vanished fails, and so does a
        // new open edge torn inside the grid. The keys are exact floats, so even a change in the
        // last bit shows.
        EXPECT_EQ(boundaryPoints(after), boundaryPoints(before));
        // No triangle of a nearly flat grid turns over.
        for (const kivtest::Tri& t : after.triangles)
            EXPECT_GT(kivtest::unitNormal(after.position(t[0]), after.position(t[1]), after.position(t[2])).z(), 0.0f);
        // With stripping off, the result is written back as one indexed triangle list, whatever
        // the reduction did.
        ASSERT_EQ(g->getNumPrimitiveSets(), 1u);
        EXPECT_EQ(g->getPrimitiveSet(0)->getType(), kiv::PrimitiveSet::DrawElementsUIntPrimitiveType);
        EXPECT_EQ(g->getPrimitiveSet(0)->getMode(), static_cast<GLenum>(GL_TRIANGLES));
    }
}

// One collapse at a time: each new point is the midpoint of the two it replaces, in
// position and texture coordinates, and no surviving triangle turns by more than 90 degrees.
void expectCollapsesWithinTheVeto(const kiv::Geometry& base, int from, int to)
{
    // checked counts the steps whose collapse could be identified, rebuilt the surviving triangles
    // matched in them. Both are tested at the end so that the loop cannot pass by having compared
    // nothing.
    int checked = 0, rebuilt = 0;
    kiv::ref_ptr<kiv::Geometry> previous;
    // Each round starts again from a copy of base and permits one step more than the round before,
    // so two neighbouring results differ by a single collapse. This needs the simplifier to be
    // deterministic: the first k collapses must be the same in both runs.
    for (int steps = from; steps <= to; ++steps)
    {
        kiv::ref_ptr<kiv::Geometry> g = new kiv::Geometry(base, kiv::CopyOp::DEEP_COPY_ALL);
        // The target is low so that the step limit ends the run first. On the 200-triangle grid,
        // 60 collapses that take two triangles each leave 80, well above the target of 20.
        kivUtil::Simplifier s = plainSimplifier(0.1f);
        kiv::ref_ptr<RecordingCallback> cb = new RecordingCallback(steps);
        s.setContinueSimplificationCallback(cb.get());
        s.simplify(*g);
        // The first round has nothing to compare with; its mesh only serves as the "before" of the
        // next.
        if (previous.valid())
        {
            const kivtest::CollapseStep step = kivtest::compareCollapse(MeshView(*previous), MeshView(*g));
            // A pair is passed over when it does not show exactly two points gone and one new.
            // That happens when a midpoint falls on an existing point, or when the run had already
            // stopped and both meshes are equal.
            if (step.found)
            {
                ++checked;
                EXPECT_TRUE(step.midpointOk) << "after " << steps << " steps";
                // The deviation is 1 - cos of the turning angle, which is 1 at 90 degrees. The
                // small allowance covers rounding, since the normals are worked out afresh here.
                EXPECT_LE(step.maxDeviation, 1.0f + 1e-5f) << "after " << steps << " steps";
                rebuilt += step.rebuiltChecked;
            }
        }
        previous = g;
    }
    // At least three quarters of the steps must have been identified: 30 of 40 for the range 0 to
    // 40, and 25 * 3 / 4 = 18 in whole numbers for 20 to 45.
    EXPECT_GE(checked, (to - from) * 3 / 4);
    // More than three matched triangles per collapse on average is a modest demand. Where six
    // triangles meet at both ends of an edge, ten touch it, two vanish and eight survive.
    EXPECT_GT(rebuilt, 3 * checked);
}

TEST(Simplifier, EachCollapseIsAMidpointWithinTheVeto)
{
    {
        SCOPED_TRACE("spiky grid");
        expectCollapsesWithinTheVeto(*bumpyGrid(8, 0.6f, 3), 0, 40);
    }
    {
        // Flat, so every error is 0 and the order alone picks the edge; thin triangles
        // that many of those collapses would fold over.
        SCOPED_TRACE("flat jittered grid");
        // More steps than on the spiky grid. With all heights 0 a wrong fold is not betrayed by
        // the error, so the turning check is what has to catch it.
        expectCollapsesWithinTheVeto(*bumpyGrid(10, 0.0f, 5, 0.45f), 0, 60);
    }
    // The last collapses of a closed sphere, where folds are near.
    kiv::ref_ptr<kiv::Geometry> closed = sphere(6, 10);
    // Without texture coordinates the points along the seam become equal and weld, which leaves no
    // open edge to hold the collapses back.
    closed->setTexCoordArray(0, nullptr);
    SCOPED_TRACE("closed sphere");
    expectCollapsesWithinTheVeto(*closed, 20, 45);
}

// A closed surface (the sphere without texture coordinates welds along its seam and at its
// poles) has no boundary to hold it: it reaches the target count.
TEST(Simplifier, ClosedMeshReachesTheTarget)
{
    kiv::ref_ptr<kiv::Geometry> g = sphere(8, 16);
    g->setTexCoordArray(0, nullptr);
    kivUtil::Simplifier s = plainSimplifier(0.1f);
    kiv::ref_ptr<RecordingCallback> cb = new RecordingCallback;
    s.setContinueSimplificationCallback(cb.get());
    s.simplify(*g);
    const MeshView after(*g);
    kivtest::expectStoppedByRule(*cb, 0.1f, static_cast<unsigned int>(after.triangles.size()));
    // A final "no" means the count rule ended the loop, since the maximum error is at its default.
    // A final "yes" would mean that only vetoed edges were left or that the mesh was used up.
    EXPECT_FALSE(cb->calls().back().answer);
    EXPECT_GT(after.triangles.size(), 0u);
}

// By default the result is smoothed and stripped: the strips draw the triangles the plain
// list would.
TEST(Simplifier, StripsTheResultByDefault)
{
    // simplify works in place, so the two runs need separate but identical spheres. Smoothing
    // stays on in both and stripping is the sole difference between them.
    kiv::ref_ptr<kiv::Geometry> plain = sphere(10, 20);
    kiv::ref_ptr<kiv::Geometry> stripped = sphere(10, 20);
    kivUtil::Simplifier s(0.3);
    s.setDoTriStrip(false);
    s.simplify(*plain);
    kivUtil::Simplifier t(0.3);
    t.simplify(*stripped);

    bool anyStrip = false;
    for (unsigned int i = 0; i < stripped->getNumPrimitiveSets(); ++i)
        anyStrip = anyStrip || stripped->getPrimitiveSet(i)->getMode() == GL_TRIANGLE_STRIP;
    EXPECT_TRUE(anyStrip);
    kivtest::expectConsistentArrays(*stripped);

    // Triangles as rotations of their corner keys, so winding counts and start does not.
    const auto canonical = [](const MeshView& mesh) {
        // A multiset keeps repeated triangles apart by count, so a strip that drew a triangle
        // twice would not match. Comparing corner keys instead of indices makes the result
        // independent of how the vertices are numbered.
        std::multiset<std::array<kivtest::PointKey, 3>> out;
        for (const kivtest::Tri& t3 : mesh.triangles)
        {
            // The rotation below stops at a lowest corner but keeps the cyclic order, so a
            // triangle turned over gives a different entry. Comparing with <= lets it stop even
            // when two corners are equal, where a strict comparison would go round for ever.
            std::array<kivtest::PointKey, 3> c = { mesh.points[t3[0]], mesh.points[t3[1]], mesh.points[t3[2]] };
            while (!(c[0] <= c[1] && c[0] <= c[2])) std::rotate(c.begin(), c.begin() + 1, c.end());
            out.insert(c);
        }
        return out;
    };
    EXPECT_EQ(canonical(MeshView(*stripped)), canonical(MeshView(*plain)));
    ASSERT_TRUE(stripped->getNormalArray());
    // Smoothing is on by default and the sphere came without normals, so these were made by the
    // simplifier and must match the final vertex count, after stripping.
    EXPECT_EQ(stripped->getNormalArray()->getNumElements(), stripped->getVertexArray()->getNumElements());
}

TEST(Simplifier, ProtectedPointsNeverMove)
{
    kiv::ref_ptr<kiv::Geometry> g = sphere(10, 20);
    const MeshView before(*g);
    std::vector<unsigned int> protectedPoints;
    // Takes vertices 25, 42, 59 and so on, a thin spread over the surface that leaves plenty of
    // free edges between them.
    for (unsigned int i = 25; i < before.points.size(); i += 17) protectedPoints.push_back(i);
    kivUtil::Simplifier s = plainSimplifier(0.1f);
    // The protected indices refer to the vertex order of the input. The output is renumbered, so
    // the check below looks the points up by value in a set instead of by index.
    s.simplify(*g, protectedPoints);
    const MeshView after(*g);
    const std::set<kivtest::PointKey> kept(after.points.begin(), after.points.end());
    for (unsigned int i : protectedPoints)
    {
        EXPECT_TRUE(kept.count(before.points[i])) << "vertex " << i;
    }
    // Protecting a few points must not stall the reduction as a whole: with a target of a tenth,
    // fewer than half the triangles may remain.
    EXPECT_LT(after.triangles.size(), before.triangles.size() / 2);
    kivtest::expectConsistentArrays(*g);
}

TEST(Simplifier, ProtectedPointBeyondTheVerticesIsReported)
{
    kiv::ref_ptr<kiv::Geometry> g = sphere(6, 12);
    kivtest::NotifyCapture capture(kiv::WARN);
    kivUtil::Simplifier s = plainSimplifier(0.5f);
    // Vertex 3 exists and 100000 does not. The bad entry is reported once, and the arrays must
    // still be consistent afterwards.
    s.simplify(*g, { 3, 100000 });
    EXPECT_EQ(capture.count(kiv::WARN, "protected point"), 1);
    kivtest::expectConsistentArrays(*g);
}

// Vertices equal in position and every attribute are one point; a texture seam is not.
TEST(Simplifier, EqualVerticesAreWelded)
{
    kiv::ref_ptr<kiv::Geometry> g = new kiv::Geometry;
    kiv::ref_ptr<kiv::Vec3Array> v = new kiv::Vec3Array;
    // Six vertices for two separate triangles, with (0, 0, 0) and (1, 1, 0) each given twice.
    // Welding leaves four points and joins the triangles along their diagonal.
    for (const kiv::Vec3& p : { kiv::Vec3(0, 0, 0), kiv::Vec3(1, 0, 0), kiv::Vec3(1, 1, 0),
                                kiv::Vec3(0, 0, 0), kiv::Vec3(1, 1, 0), kiv::Vec3(0, 1, 0) })
        v->push_back(p);
    g->setVertexArray(v.get());
    g->addPrimitiveSet(new kiv::DrawArrays(GL_TRIANGLES, 0, 6));
    kivUtil::Simplifier s; // ratio 1: refinement mode on two triangles that stay
    s.setDoTriStrip(false);
    s.setSmoothing(false);
    // A limit of 0 refuses the first step, so what the test sees is the welding and rewriting
    // alone.
    kiv::ref_ptr<RecordingCallback> cb = new RecordingCallback(0);
    s.setContinueSimplificationCallback(cb.get());
    s.simplify(*g);
    EXPECT_EQ(g->getVertexArray()->getNumElements(), 4u);
    EXPECT_EQ(MeshView(*g).triangles.size(), 2u);
    // The output points come sorted by position.
    const kiv::Vec3Array& out = static_cast<const kiv::Vec3Array&>(*g->getVertexArray());
    // The strict comparison also proves that no two output points share a position.
    for (std::size_t i = 1; i < out.size(); ++i) EXPECT_TRUE(out[i - 1] < out[i]);
}

TEST(Simplifier, RatioOneRebuildsWithoutDividing)
{
    kiv::ref_ptr<kiv::Geometry> g = sphere(6, 12);
    const std::size_t triangles = MeshView(*g).triangles.size();
    kivUtil::Simplifier s;
    s.setDoTriStrip(false);
    // At ratio 1 refinement would continue only while the count is below its own starting value,
    // so the first question is already answered no. The geometry is still rebuilt: welded, indexed
    // and smoothed.
    s.simplify(*g);
    EXPECT_EQ(MeshView(*g).triangles.size(), triangles);
    ASSERT_EQ(g->getNumPrimitiveSets(), 1u);
    EXPECT_EQ(g->getPrimitiveSet(0)->getType(), kiv::PrimitiveSet::DrawElementsUIntPrimitiveType);
    // Smoothing gave per-vertex normals.
    ASSERT_TRUE(g->getNormalArray());
    EXPECT_EQ(g->getNormalArray()->getNumElements(), g->getVertexArray()->getNumElements());
    EXPECT_EQ(g->getNormalBinding(), kiv::Geometry::BIND_PER_VERTEX);
}

// Corners 0 to 3 run counter-clockwise and the triangles 0-1-2 and 0-2-3 share the diagonal 0-2.
// The sides have length 1 and the diagonal sqrt(2), and all four corners lie on the boundary,
// which makes the square a test case for both the veto and the refinement.
kiv::ref_ptr<kiv::Geometry> unitSquare()
{
    kiv::ref_ptr<kiv::Geometry> g = new kiv::Geometry;
    kiv::ref_ptr<kiv::Vec3Array> v = new kiv::Vec3Array;
    for (const kiv::Vec3& p : { kiv::Vec3(0, 0, 0), kiv::Vec3(1, 0, 0), kiv::Vec3(1, 1, 0), kiv::Vec3(0, 1, 0) }) v->push_back(p);
    g->setVertexArray(v.get());
    kiv::ref_ptr<kiv::DrawElementsUInt> tris = new kiv::DrawElementsUInt(GL_TRIANGLES);
    for (unsigned int i : { 0, 1, 2, 0, 2, 3 }) tris->push_back(i);
    g->addPrimitiveSet(tris.get());
    return g;
}

// Every edge of a lone square touches the boundary: the first step offers the veto, the loop
// asks once and stops, and the square is written back whole.
TEST(Simplifier, OnlyVetoedEdgesStopAtOnce)
{
    kiv::ref_ptr<kiv::Geometry> g = unitSquare();
    kivUtil::Simplifier s = plainSimplifier(0.1f);
    kiv::ref_ptr<RecordingCallback> cb = new RecordingCallback;
    s.setContinueSimplificationCallback(cb.get());
    s.simplify(*g);
    ASSERT_EQ(cb->calls().size(), 1u);
    EXPECT_EQ(cb->calls()[0].nextError, FLT_MAX);
    // The rules alone would go on: 2 triangles are more than 2 * 0.1, and FLT_MAX does not exceed
    // the default maximum error, which is FLT_MAX too. The stop therefore has to come from the
    // collapse step, which must refuse a vetoed edge.
    EXPECT_TRUE(cb->calls()[0].answer);
    EXPECT_EQ(MeshView(*g).triangles.size(), 2u);
}

// Ratio 2 on two triangles: the diagonal, the longest edge, is split first, giving four.
TEST(Simplifier, RefinementSplitsTheLongestEdge)
{
    kiv::ref_ptr<kiv::Geometry> g = unitSquare();
    kivUtil::Simplifier s = plainSimplifier(2.0f);
    kiv::ref_ptr<RecordingCallback> cb = new RecordingCallback;
    s.setContinueSimplificationCallback(cb.get());
    s.simplify(*g);
    const MeshView after(*g);
    EXPECT_EQ(after.triangles.size(), 4u);
    ASSERT_FALSE(cb->calls().empty());
    EXPECT_FLOAT_EQ(cb->calls()[0].nextError, std::sqrt(2.0f));
    bool centre = false;
    // 0 * 0.5 + 1 * 0.5 is exact in binary, so the midpoint of the diagonal can be compared
    // without a tolerance.
    for (const kivtest::PointKey& p : after.points) centre = centre || (p[0] == 0.5f && p[1] == 0.5f);
    EXPECT_TRUE(centre);
    // The four pieces must still add up to the area of the square with their signs. A piece wound
    // the wrong way, missing or overlapping would shift the sum away from 1.
    EXPECT_NEAR(kivtest::signedArea(after.triangles, static_cast<const kiv::Vec3Array&>(*g->getVertexArray())), 1.0, 1e-6);

    // Longer edges are never left behind shorter ones: the lengths asked about never grow.
    kiv::ref_ptr<kiv::Geometry> grid = bumpyGrid(4, 0.2f);
    kivUtil::Simplifier s3 = plainSimplifier(3.0f);
    kiv::ref_ptr<RecordingCallback> cb3 = new RecordingCallback;
    s3.setContinueSimplificationCallback(cb3.get());
    s3.simplify(*grid);
    // Splitting an edge of this grid adds at most two triangles, so going from 32 to 96 takes at
    // least 32 splits. The bound of 10 makes sure the comparison below has a real sequence to look
    // at.
    ASSERT_GT(cb3->calls().size(), 10u);
    // The lengths cannot grow when the longest edge is taken each time: its halves are shorter,
    // and a line from its middle to the opposite corner is no longer than the longer of the other
    // two sides.
    for (std::size_t i = 1; i < cb3->calls().size(); ++i) EXPECT_LE(cb3->calls()[i].nextError, cb3->calls()[i - 1].nextError);
    EXPECT_GE(MeshView(*grid).triangles.size(), 3u * 32u);
    kivtest::expectConsistentArrays(*grid);
}

// Edges one float step long have no midpoint of their own: refinement stops there instead of
// splitting the same edge for ever.
TEST(Simplifier, RefinementStopsWhereFloatCannotSplit)
{
    kiv::ref_ptr<kiv::Geometry> g = new kiv::Geometry;
    kiv::ref_ptr<kiv::Vec3Array> v = new kiv::Vec3Array;
    // The value halfway between 1 and the next float is a tie that rounds to the even neighbour,
    // 1. The middle of the slanted side thus falls on the corner (1, 1, 0), and a split would give
    // no new point.
    const float one = 1.0f, next = std::nextafter(1.0f, 2.0f);
    for (const kiv::Vec3& p : { kiv::Vec3(one, one, 0), kiv::Vec3(next, one, 0), kiv::Vec3(one, next, 0) }) v->push_back(p);
    g->setVertexArray(v.get());
    g->addPrimitiveSet(new kiv::DrawArrays(GL_TRIANGLES, 0, 3));
    kivtest::NotifyCapture capture(kiv::NOTICE);
    kivUtil::Simplifier s = plainSimplifier(4.0f);
    s.simplify(*g);
    // The target of four triangles is still far off here, so the notice shows that the loop gave
    // up on the split and did not stop by the count.
    EXPECT_EQ(capture.count(kiv::NOTICE, "midpoint of the longest edge"), 1);
    EXPECT_EQ(MeshView(*g).triangles.size(), 1u);
}

TEST(Simplifier, RefinementStopsAtTheMaximumLength)
{
    kiv::ref_ptr<kiv::Geometry> g = unitSquare();
    // The longest edge, the diagonal of about 1.414, is already below 1.5, so nothing may be split
    // although the target asks for four triangles.
    kivUtil::Simplifier s(2.0, FLT_MAX, 1.5);
    s.setDoTriStrip(false);
    s.simplify(*g);
    EXPECT_EQ(MeshView(*g).triangles.size(), 2u);

    kiv::ref_ptr<kiv::Geometry> h = unitSquare();
    // The target of 200 triangles is set too high to matter. Halving longest edges takes the
    // square through 4, 8, 16 and 32 triangles to 64, whose longest side is 0.25, so the length
    // limit of 0.3 is what stops the loop.
    kivUtil::Simplifier t(100.0, FLT_MAX, 0.3);
    t.setDoTriStrip(false);
    t.simplify(*h);
    const MeshView after(*h);
    for (const auto& e : after.edges())
    {
        const kiv::Vec3 d(e.first.first[0] - e.first.second[0], e.first.first[1] - e.first.second[1], e.first.first[2] - e.first.second[2]);
        EXPECT_LE(d.length(), 0.3f);
    }
}

TEST(Simplifier, ReductionStopsAtTheMaximumError)
{
    kiv::ref_ptr<kiv::Geometry> g = bumpyGrid(10, 0.3f);
    // The target is 2 triangles, which the kept rim puts out of reach, so the error limit has to
    // end the run. The limit is checked before a collapse: steps answered yes stay at or below
    // 0.02, and the last question is about an edge above it.
    kivUtil::Simplifier s(0.01, 0.02, 0.0);
    s.setDoTriStrip(false);
    kiv::ref_ptr<RecordingCallback> cb = new RecordingCallback;
    s.setContinueSimplificationCallback(cb.get());
    s.simplify(*g);
    for (const RecordingCallback::Call& c : cb->calls())
    {
        if (c.answer)
        {
            EXPECT_LE(c.nextError, 0.02f);
        }
    }
    EXPECT_GT(cb->calls().back().nextError, 0.02f);
}

TEST(Simplifier, CallbackStopsIt)
{
    kiv::ref_ptr<kiv::Geometry> g = sphere(8, 16);
    const std::size_t triangles = MeshView(*g).triangles.size();
    kivUtil::Simplifier s = plainSimplifier(0.1f);
    kiv::ref_ptr<RecordingCallback> never = new RecordingCallback(0);
    s.setContinueSimplificationCallback(never.get());
    s.simplify(*g);
    // One question, answered no, and then no other. The triangles stay as they were, but the
    // geometry is still written back as an indexed list.
    EXPECT_EQ(never->calls().size(), 1u);
    EXPECT_EQ(MeshView(*g).triangles.size(), triangles);
    ASSERT_EQ(g->getNumPrimitiveSets(), 1u);
    EXPECT_EQ(g->getPrimitiveSet(0)->getType(), kiv::PrimitiveSet::DrawElementsUIntPrimitiveType);

    kiv::ref_ptr<kiv::Geometry> h = sphere(8, 16);
    kiv::ref_ptr<RecordingCallback> five = new RecordingCallback(5);
    // The same simplifier is used again with another callback; the ratio and the switches stay set
    // between runs.
    s.setContinueSimplificationCallback(five.get());
    s.simplify(*h);
    // Five steps are granted and the sixth question is refused, so six calls are recorded. The
    // count passed with the refused one is the final count, as nothing is collapsed after it.
    EXPECT_EQ(five->calls().size(), 6u);
    EXPECT_EQ(five->calls().back().remaining, MeshView(*h).triangles.size());
    EXPECT_LT(MeshView(*h).triangles.size(), triangles);
    // Five collapses normally take two triangles each, ten in all; four more are allowed for
    // triangles that shrink to nothing when a midpoint meets another corner.
    EXPECT_GE(MeshView(*h).triangles.size(), triangles - 5 * 2 - 4);
}

// Colours (unsigned bytes), fog coordinates and normals ride along; the normals come back
// of unit length and every array stays in step with the vertices.
TEST(Simplifier, AttributesStayInStep)
{
    kiv::ref_ptr<kiv::Geometry> g = sphere(10, 20);
    const unsigned int n = g->getVertexArray()->getNumElements();
    kiv::ref_ptr<kiv::Vec4ubArray> colours = new kiv::Vec4ubArray;
    kiv::ref_ptr<kiv::FloatArray> fog = new kiv::FloatArray;
    kiv::ref_ptr<kiv::Vec3Array> normals = new kiv::Vec3Array;
    const kiv::Vec3Array& v = static_cast<const kiv::Vec3Array&>(*g->getVertexArray());
    for (unsigned int i = 0; i < n; ++i)
    {
        // Green and blue are the same on every vertex, so averaging has to return exactly 10 and
        // 250 however many collapses a point went through. A mistake in the byte arithmetic would
        // make them drift.
        colours->push_back(kiv::Vec4ub(static_cast<unsigned char>(i % 256), 10, 250, 255));
        // Fog is a copy of z. Any interpolation that differs from the one used for positions would
        // separate the two, which gives a check on collapsed points without knowing which vertices
        // they came from.
        fog->push_back(v[i].z());
        normals->push_back(v[i]);
    }
    g->setColorArray(colours.get(), kiv::Geometry::BIND_PER_VERTEX);
    g->setFogCoordArray(fog.get(), kiv::Geometry::BIND_PER_VERTEX);
    g->setNormalArray(normals.get(), kiv::Geometry::BIND_PER_VERTEX);
    kivUtil::Simplifier s = plainSimplifier(0.25f);
    s.simplify(*g);
    const unsigned int m = g->getVertexArray()->getNumElements();
    EXPECT_LT(m, n);
    EXPECT_EQ(g->getColorArray()->getNumElements(), m);
    EXPECT_EQ(g->getFogCoordArray()->getNumElements(), m);
    ASSERT_EQ(g->getNormalArray()->getNumElements(), m);
    const kiv::Vec3Array& out = static_cast<const kiv::Vec3Array&>(*g->getVertexArray());
    const kiv::Vec3Array& outNormals = static_cast<const kiv::Vec3Array&>(*g->getNormalArray());
    const kiv::FloatArray& outFog = static_cast<const kiv::FloatArray&>(*g->getFogCoordArray());
    const kiv::Vec4ubArray& outColours = static_cast<const kiv::Vec4ubArray&>(*g->getColorArray());
    for (unsigned int i = 0; i < m; ++i)
    {
        // The midpoint of two unit vectors that point in different directions is shorter than 1,
        // so averaged normals need to be normalised again to pass.
        EXPECT_NEAR(outNormals[i].length(), 1.0f, 1e-5f);
        // Fog follows z through every midpoint, as the position does.
        EXPECT_FLOAT_EQ(outFog[i], out[i].z());
        EXPECT_EQ(outColours[i].g(), 10);
        EXPECT_EQ(outColours[i].b(), 250);
    }
    kivtest::expectConsistentArrays(*g);
}

TEST(Simplifier, IndexedInputIsExpanded)
{
    kiv::ref_ptr<kiv::Geometry> g = bumpyGrid(6, 0.1f);
    // Put the vertices behind an index array that is the identity.
    kiv::ref_ptr<kiv::UIntArray> indices = new kiv::UIntArray;
    // With the identity as index array the mesh means the same as before, so just the handling of
    // indices is tested. The same array serves positions and texture coordinates.
    for (unsigned int i = 0; i < g->getVertexArray()->getNumElements(); ++i) indices->push_back(i);
    g->setVertexIndices(indices.get());
    g->setTexCoordIndices(0, indices.get());
    kivUtil::Simplifier s = plainSimplifier(0.5f);
    s.simplify(*g);
    // The output is per-vertex data addressed by the primitive set directly. An index array left
    // behind would point into vertices that have since been renumbered.
    EXPECT_FALSE(g->getVertexIndices());
    EXPECT_LT(MeshView(*g).triangles.size(), 72u);
    kivtest::expectConsistentArrays(*g);
}

TEST(Simplifier, VisitorSimplifiesEveryGeometryOfAGeode)
{
    kiv::ref_ptr<kiv::Geode> geode = new kiv::Geode;
    kiv::ref_ptr<kiv::Geometry> a = sphere(8, 16), b = bumpyGrid(8, 0.1f);
    geode->addDrawable(a.get());
    geode->addDrawable(b.get());
    // Counts are taken first because the visitor changes the geometries in place.
    const std::size_t na = MeshView(*a).triangles.size(), nb = MeshView(*b).triangles.size();
    kivUtil::Simplifier s = plainSimplifier(0.5f);
    geode->accept(s);
    // The sphere must reach half its triangles. The grid only has to shrink, as its rim and the
    // veto may keep it above the target.
    EXPECT_LE(MeshView(*a).triangles.size(), na / 2);
    EXPECT_LT(MeshView(*b).triangles.size(), nb);
}

// ---- the collapse order against a plain reference ----

/** The reduction written plainly from its rules, on points as (position, texture
  * coordinates) values: after every collapse every edge is ranked again from scratch and the
  * smallest by (error, first point, second point) is taken. Returns the triangles left, each
  * rotated to start at its lowest corner. */
std::multiset<std::array<kivtest::PointKey, 3>> referenceReduction(const MeshView& input, float ratio)
{
    typedef kivtest::PointKey Key;
    typedef std::array<Key, 3> Triangle;
    // Rotates the lowest corner to the front and keeps the winding. The three corners must differ:
    // with the lowest one repeated the strict comparison would never hold and the loop would not
    // end. The callers drop such triangles first.
    const auto rotated = [](Triangle t) {
        while (!(t[0] < t[1] && t[0] < t[2])) std::rotate(t.begin(), t.begin() + 1, t.end());
        return t;
    };
    std::vector<Triangle> mesh;
    for (const kivtest::Tri& t : input.triangles)
    {
        const Triangle c = { input.points[t[0]], input.points[t[1]], input.points[t[2]] };
        if (c[0] == c[1] || c[1] == c[2] || c[0] == c[2]) continue;
        mesh.push_back(rotated(c));
    }
    // Taken after the degenerate triangles are dropped, so the target is a share of the triangles
    // that really take part.
    const std::size_t initial = mesh.size();
    const auto has = [](const Triangle& t, const Key& p) { return t[0] == p || t[1] == p || t[2] == p; };
    const auto position = [](const Key& k) { return kiv::Vec3(k[0], k[1], k[2]); };

    for (;;)
    {
        // Continues while the count is above the target, comparing in double after passing through
        // float. For the 128-triangle grid at ratio 0.3 the target is 38.4, so 39 triangles allow
        // another collapse and 38 do not.
        if (!(static_cast<double>(static_cast<float>(mesh.size())) > static_cast<double>(static_cast<float>(initial)) * ratio)) break;
        std::map<std::pair<Key, Key>, int> edges;
        for (const Triangle& t : mesh)
            for (int k = 0; k < 3; ++k)
            {
                Key a = t[k], b = t[(k + 1) % 3];
                // Putting the smaller key first makes the two triangles on either side, which walk
                // the edge in opposite directions, count towards the same entry.
                if (b < a) std::swap(a, b);
                ++edges[std::make_pair(a, b)];
            }
        // Worked out anew after each collapse from edges that have one triangle. An edge is barred
        // when either end is in this set, even if the edge itself is an inner one.
        std::set<Key> boundary;
        for (const auto& e : edges)
            if (e.second <= 1)
            {
                boundary.insert(e.first.first);
                boundary.insert(e.first.second);
            }
        bool found = false;
        float bestError = FLT_MAX;
        std::pair<Key, Key> best;
        for (const auto& e : edges)
        {
            const Key& a = e.first.first;
            const Key& b = e.first.second;
            float error = FLT_MAX;
            if (e.second > 1 && !boundary.count(a) && !boundary.count(b))
            {
                Key mid;
                for (int k = 0; k < 5; ++k) mid[k] = a[k] * 0.5f + b[k] * 0.5f;
                bool veto = false;
                double sum = 0.0;
                int count = 0;
                // Visits the triangles that touch either end. Each adds the absolute value of its
                // plane equation at the midpoint, and the edge's error is the mean of these.
                for (const Triangle& t : mesh)
                {
                    if (!has(t, a) && !has(t, b)) continue;
                    const kiv::Plane plane(position(t[0]), position(t[1]), position(t[2]));
                    sum += std::fabs(plane[3] + plane[0] * mid[0] + plane[1] * mid[1] + plane[2] * mid[2]);
                    ++count;
                    // A triangle holding both ends disappears in the collapse. It has counted
                    // towards the error above, but has no new normal to compare.
                    if (has(t, a) && has(t, b)) continue;
                    kiv::Vec3 c[3];
                    // The midpoint takes the place of the moved corner without changing the order,
                    // so the new normal can be compared directly with the old plane's.
                    for (int k = 0; k < 3; ++k) c[k] = (t[k] == a || t[k] == b) ? position(mid) : position(t[k]);
                    kiv::Vec3 n = (c[1] - c[0]) ^ (c[2] - c[1]);
                    n.normalize();
                    // 1 - cos exceeds 1 exactly when the cosine is negative, a turn of more than
                    // 90 degrees. A right angle is still allowed, and a single triangle that turns
                    // too far bars the edge.
                    if (1.0f - n * plane.getNormal() > 1.0f) veto = true;
                }
                // The count is at least 1 here, as an edge taken from the mesh has a triangle
                // containing both its ends. The sum is kept in double and narrowed once.
                if (!veto) error = static_cast<float>(sum / count);
            }
            // Equal errors are settled by the smaller pair of points. On the flat grid the errors
            // tie at 0, so this rule alone decides the order there.
            if (!found || error < bestError || (error == bestError && e.first < best))
            {
                found = true;
                bestError = error;
                best = e.first;
            }
        }
        // Ends the reduction when no edge is left, or when the best one carries FLT_MAX and so
        // each remaining edge is barred.
        if (!found || bestError == FLT_MAX) break;

        const Key a = best.first, b = best.second;
        Key mid;
        for (int k = 0; k < 5; ++k) mid[k] = a[k] * 0.5f + b[k] * 0.5f;
        std::vector<Triangle> next;
        for (const Triangle& t : mesh)
        {
            if (!has(t, a) && !has(t, b))
            {
                next.push_back(t);
                continue;
            }
            if (has(t, a) && has(t, b)) continue;
            Triangle c = t;
            for (Key& k : c)
                if (k == a || k == b) k = mid;
            // If the midpoint equals another corner of the triangle, the triangle has collapsed to
            // a line and is dropped. This also keeps the promise of distinct corners that the
            // rotation needs.
            if (c[0] == c[1] || c[1] == c[2] || c[0] == c[2]) continue;
            next.push_back(rotated(c));
        }
        mesh.swap(next);
    }
    return std::multiset<Triangle>(mesh.begin(), mesh.end());
}

// Brings a simplified mesh into the form referenceReduction returns, so that the two multisets can
// be compared. It expects triangles with three different corners, as the strict comparison would
// not end on a repeated lowest one.
std::multiset<std::array<kivtest::PointKey, 3>> canonicalTriangles(const MeshView& mesh)
{
    std::multiset<std::array<kivtest::PointKey, 3>> out;
    for (const kivtest::Tri& t : mesh.triangles)
    {
        std::array<kivtest::PointKey, 3> c = { mesh.points[t[0]], mesh.points[t[1]], mesh.points[t[2]] };
        while (!(c[0] < c[1] && c[0] < c[2])) std::rotate(c.begin(), c.begin() + 1, c.end());
        out.insert(c);
    }
    return out;
}

// The heap, the cached boundary flags and the partial re-ranking after each collapse give
// exactly the collapses of the plain reference.
TEST(Simplifier, CollapsesInTheOrderOfThePlainReference)
{
    struct Case { const char* name; kiv::ref_ptr<kiv::Geometry> geometry; float ratio; };
    kiv::ref_ptr<kiv::Geometry> closed = sphere(6, 10);
    closed->setTexCoordArray(0, nullptr);
    const Case cases[] = {
        { "bumpy grid with texture coordinates", bumpyGrid(8, 0.3f, 11), 0.3f },
        { "flat jittered grid (ties broken by the point order)", bumpyGrid(8, 0.0f, 5, 0.45f), 0.2f },
        { "closed sphere", closed, 0.15f },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The starting mesh is read and the reference computed before the geometry itself is
        // simplified in place.
        const MeshView before(*c.geometry);
        const auto expected = referenceReduction(before, c.ratio);
        kivUtil::Simplifier s = plainSimplifier(c.ratio);
        s.simplify(*c.geometry);
        const auto actual = canonicalTriangles(MeshView(*c.geometry));
        // Rules out agreement by inaction, where neither side made a collapse.
        EXPECT_LT(actual.size(), before.triangles.size());
        // The keys are compared as exact floats, so the midpoint arithmetic must agree to the last
        // bit as well as the order. On failure the message gives the two triangle counts.
        EXPECT_TRUE(actual == expected) << actual.size() << " triangles, reference " << expected.size();
    }
}

// The exact output at 50% and 10% on a bumpy grid and a closed sphere, as a fingerprint
// taken before the collapse loop was made faster: speed work must not change a collapse.
TEST(Simplifier, OutputIsUnchanged)
{
    // Geometries are made by a function because simplify alters them in place; each ratio needs a
    // fresh, identical mesh.
    struct Case { const char* name; std::function<kiv::ref_ptr<kiv::Geometry>()> make; float ratio; std::uint64_t fingerprint; };
    const auto grid = [] { return bumpyGrid(40, 0.3f, 3, 0.2f); };
    const auto ball = [] { return sphere(30, 40); };
    const Case cases[] = {
        { "grid", grid, 0.5f, 0x17023000ff6d2b5bull }, { "grid", grid, 0.1f, 0x6f0be72ebb102144ull },
        { "sphere", ball, 0.5f, 0x0f97dde3fcd096f2ull }, { "sphere", ball, 0.1f, 0x45d1889ee78310feull },
    };
    for (const Case& c : cases)
    {
        kiv::ref_ptr<kiv::Geometry> g = c.make();
        plainSimplifier(c.ratio).simplify(*g);
        const std::uint64_t h = kivtest::outputFingerprint(*g);
        // On a mismatch the message shows the hash that was obtained, in hexadecimal like the
        // expected values in the table.
        EXPECT_EQ(h, c.fingerprint) << c.name << " ratio " << c.ratio << ": 0x" << std::hex << h;
    }
}

/** g with, for every third side between two inner vertices, a separate small triangle one of
  * whose corners is that side's midpoint (position and texture coordinates as the collapse
  * computes them): collapsing such a side lands on a point already in the mesh. */
kiv::ref_ptr<kiv::Geometry> withMidpointTwins(kiv::ref_ptr<kiv::Geometry> g, unsigned int n)
{
    kiv::Vec3Array& v = static_cast<kiv::Vec3Array&>(*g->getVertexArray());
    kiv::Vec2Array& uv = static_cast<kiv::Vec2Array&>(*g->getTexCoordArray(0));
    kiv::DrawElementsUInt& tris = static_cast<kiv::DrawElementsUInt&>(*g->getPrimitiveSet(0));
    // Turns a vertex index back into its column and row. With n = 12 a row has 13 vertices, so
    // index 28 is column 2, row 2. The n given must be the one the grid was built with.
    const auto inner = [n](unsigned int i) {
        const unsigned int x = i % (n + 1), y = i / (n + 1);
        return x > 0 && y > 0 && x < n && y < n;
    };
    // The size is fixed before the loop, which appends to the same index list; the added triangles
    // are not visited.
    const std::size_t sides = tris.size();
    for (std::size_t i = 0; i < sides; i += 3)
    {
        for (int k = 0; k < 3; ++k)
        {
            const unsigned int a = tris[i + k], b = tris[i + (k + 1) % 3];
            // The condition on i / 3 + k picks one side of each triangle: triangle 4 offers side
            // 2, since 4 + 2 is divisible by 3. Sides that touch the rim are left out because they
            // are not collapsed.
            if (!inner(a) || !inner(b) || (i / 3 + k) % 3 != 0) continue;
            // Uses the same two multiplications and one addition per component as the collapse. A
            // differently rounded midpoint would be a separate point and the case would be missed.
            const kiv::Vec3 m(v[a].x() * 0.5f + v[b].x() * 0.5f, v[a].y() * 0.5f + v[b].y() * 0.5f, v[a].z() * 0.5f + v[b].z() * 0.5f);
            const kiv::Vec2 t(uv[a].x() * 0.5f + uv[b].x() * 0.5f, uv[a].y() * 0.5f + uv[b].y() * 0.5f);
            const unsigned int first = static_cast<unsigned int>(v.size());
            v.push_back(m);
            // The other two corners stand 0.2 higher, so the added triangle shares just its first
            // corner with the point where the collapse will land.
            v.push_back(m + kiv::Vec3(0.01f, 0.0f, 0.2f));
            v.push_back(m + kiv::Vec3(0.0f, 0.01f, 0.2f));
            for (int c = 0; c < 3; ++c) uv.push_back(t);
            for (unsigned int c = 0; c < 3; ++c) tris.push_back(first + c);
        }
    }
    return g;
}

// Collapses whose midpoint is a point of the mesh already (the rebuilt triangles join it,
// and the edges it had before are not ranked again), fingerprinted before the collapse loop
// was made faster.
TEST(Simplifier, MidpointsThatArePointsOfTheMeshAreUnchanged)
{
    const float ratios[] = { 0.9f, 0.5f };
    const std::uint64_t expected[] = { 0xedf424c1af91563cull, 0x3de1e0b36aaa3a35ull };
    for (int i = 0; i < 2; ++i)
    {
        kiv::ref_ptr<kiv::Geometry> g = withMidpointTwins(bumpyGrid(12, 0.2f, 9), 12);
        // Counted with the added small triangles included.
        const unsigned int before = static_cast<unsigned int>(MeshView(*g).triangles.size());
        plainSimplifier(ratios[i]).simplify(*g);
        const MeshView after(*g);
        EXPECT_LT(after.triangles.size(), before);
        const std::uint64_t h = kivtest::outputFingerprint(*g);
        EXPECT_EQ(h, expected[i]) << "ratio " << ratios[i] << ": 0x" << std::hex << h;
    }
}

// ---- bad input ----

struct BadCase
{
    // Used as the suffix of the generated test name, so it must be unique and made of letters,
    // digits or underscores.
    const char* name;
    std::function<kiv::ref_ptr<kiv::Geometry>()> make;
    // A piece of the message that the warning has to contain, not its full text.
    const char* warning;
};

kiv::ref_ptr<kiv::Geometry> withVertex(unsigned int i, float value)
{
    kiv::ref_ptr<kiv::Geometry> g = sphere(4, 8);
    (*static_cast<kiv::Vec3Array*>(g->getVertexArray()))[i].y() = value;
    return g;
}

class SimplifierBadInput : public ::testing::TestWithParam<BadCase> {};

TEST_P(SimplifierBadInput, WarnsAndLeavesTheGeometryUnchanged)
{
    kiv::ref_ptr<kiv::Geometry> g = GetParam().make();
    // May be null, as in the case of the empty geometry; the checks below allow for that.
    const kiv::Array* vertices = g->getVertexArray();
    const unsigned int numVertices = vertices ? vertices->getNumElements() : 0;
    const kiv::Geometry::PrimitiveSetList primitives = g->getPrimitiveSetList();
    // The primitive list copied above shares its sets with the geometry, so comparing the lists
    // shows replaced sets but not altered ones. The indices are copied to catch a change inside a
    // set.
    std::vector<std::vector<unsigned int>> indices;
    for (const auto& p : primitives) indices.push_back(kivtest::indicesOf(*p));
    const kiv::Array* normals = g->getNormalArray();

    kivtest::NotifyCapture capture(kiv::WARN);
    // Runs a reduction and a refinement on the same geometry. Each has to report the problem once,
    // hence the expected count of 2, and the first must leave the input intact for the second to
    // find it again.
    for (float ratio : { 0.5f, 2.0f })
    {
        kivUtil::Simplifier s(ratio);
        s.simplify(*g);
    }
    EXPECT_EQ(capture.count(kiv::WARN, GetParam().warning), 2) << GetParam().name;
    EXPECT_EQ(g->getVertexArray(), vertices);
    if (vertices)
    {
        EXPECT_EQ(g->getVertexArray()->getNumElements(), numVertices);
    }
    EXPECT_EQ(g->getNormalArray(), normals);
    // Must hold before the loop below, which uses positions from the old list.
    ASSERT_EQ(g->getPrimitiveSetList(), primitives);
    for (std::size_t i = 0; i < primitives.size(); ++i) EXPECT_EQ(kivtest::indicesOf(*primitives[i]), indices[i]);
}

INSTANTIATE_TEST_SUITE_P(Cases, SimplifierBadInput, ::testing::Values(
    BadCase{ "NaN", [] { return withVertex(5, std::numeric_limits<float>::quiet_NaN()); }, "not finite" },
    BadCase{ "Infinity", [] { return withVertex(7, std::numeric_limits<float>::infinity()); }, "not finite" },
    BadCase{ "TwoVertices", [] {
        kiv::ref_ptr<kiv::Geometry> g = new kiv::Geometry;
        kiv::ref_ptr<kiv::Vec3Array> v = new kiv::Vec3Array;
        v->push_back(kiv::Vec3(0, 0, 0));
        v->push_back(kiv::Vec3(1, 0, 0));
        g->setVertexArray(v.get());
        g->addPrimitiveSet(new kiv::DrawArrays(GL_TRIANGLES, 0, 2));
        return g; }, "fewer than three" },
    BadCase{ "Empty", [] { return kiv::ref_ptr<kiv::Geometry>(new kiv::Geometry); }, "vertex array" },
    BadCase{ "NoTriangles", [] {
        kiv::ref_ptr<kiv::Geometry> g = sphere(4, 8);
        // Replaces the triangles by lines, so the vertices are valid but no primitive yields a
        // surface.
        g->getPrimitiveSetList().clear();
        g->addPrimitiveSet(new kiv::DrawArrays(GL_LINES, 0, 6));
        return g; }, "no triangles" },
    BadCase{ "IndexBeyondVertices", [] {
        kiv::ref_ptr<kiv::Geometry> g = sphere(4, 8);
        kiv::DrawElementsUInt* e = new kiv::DrawElementsUInt(GL_TRIANGLES);
        // The sphere's own triangles stay in place and valid. One index out of range in a second
        // set is enough for the whole geometry to be refused.
        for (unsigned int i : { 0u, 1u, 5000u }) e->push_back(i);
        g->addPrimitiveSet(e);
        return g; }, "beyond" },
    BadCase{ "ShortNormalArray", [] {
        kiv::ref_ptr<kiv::Geometry> g = sphere(4, 8);
        // Three normals bound per vertex cannot cover the vertices of the sphere.
        g->setNormalArray(new kiv::Vec3Array(3), kiv::Geometry::BIND_PER_VERTEX);
        return g; }, "elements for" },
    BadCase{ "NaNTexCoord", [] {
        kiv::ref_ptr<kiv::Geometry> g = sphere(4, 8);
        (*static_cast<kiv::Vec2Array*>(g->getTexCoordArray(0)))[2].x() = std::numeric_limits<float>::quiet_NaN();
        return g; }, "not finite" },
    BadCase{ "DoubleVertices", [] {
        kiv::ref_ptr<kiv::Geometry> g = new kiv::Geometry;
        // Double-precision positions are another array type than Vec3Array, so they are turned
        // down with the same warning as a missing array.
        g->setVertexArray(new kiv::Vec3dArray(4));
        g->addPrimitiveSet(new kiv::DrawArrays(GL_TRIANGLES, 0, 3));
        return g; }, "vertex array" }),
    [](const ::testing::TestParamInfo<BadCase>& param) { return std::string(param.param.name); });

// Edges shared by three or more triangles: a warning, then a well-formed result.
TEST(Simplifier, NonManifoldEdgesWarnAndGiveAWellFormedMesh)
{
    kiv::ref_ptr<kiv::Geometry> g = sphere(8, 16);
    kiv::Vec3Array& v = static_cast<kiv::Vec3Array&>(*g->getVertexArray());
    kiv::DrawElementsUInt& tris = static_cast<kiv::DrawElementsUInt&>(*g->getPrimitiveSet(0));
    // Fins on several edges of the sphere: each edge then has three triangles.
    const unsigned int numTriangles = static_cast<unsigned int>(tris.size() / 3);
    for (unsigned int t = 5; t < numTriangles; t += 9)
    {
        const unsigned int a = tris[3 * t], b = tris[3 * t + 1];
        // The middle of the edge scaled by 1.5 about the origin, which lifts the tip of the fin
        // off the surface.
        v.push_back((v[a] + v[b]) * 0.5f * 1.5f);
        // Keeps the texture coordinates as long as the vertex array; a shorter array would be
        // refused as bad input.
        static_cast<kiv::Vec2Array&>(*g->getTexCoordArray(0)).push_back(kiv::Vec2(0.5f, 0.5f));
        const unsigned int tip = static_cast<unsigned int>(v.size() - 1);
        // Runs along the shared edge from b to a, opposite to the triangle it is attached to, as a
        // regular neighbour would.
        for (unsigned int i : { b, a, tip }) tris.push_back(i);
    }
    kivtest::NotifyCapture capture(kiv::WARN);
    kivUtil::Simplifier s = plainSimplifier(0.2f);
    s.simplify(*g);
    // One warning for the whole mesh, although several edges are affected.
    EXPECT_EQ(capture.count(kiv::WARN, "three or more triangles"), 1);
    kivtest::expectConsistentArrays(*g);
    // numTriangles was taken before the fins were added, so the result must be smaller than the
    // bare sphere.
    EXPECT_LT(MeshView(*g).triangles.size(), numTriangles);
}

}
