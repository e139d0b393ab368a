/*
 * Builds small indexed meshes and checks the triangles, edges and boundary loops that the
 * collector derives from them. In most tests a geometry is set first, then boundary edges or loops
 * are requested and compared with index cycles worked out by hand. Loops are compared as cycles
 * because their starting vertex is not fixed, but their direction must follow the triangle
 * winding. Other tests cover degenerate, duplicated and inconsistently wound input, copying, and
 * the links between points, edges and triangles.
 */
#include <kivUtil/EdgeCollector>

#include "MeshChecks.h"
#include "NotifyCapture.h"

#include <kiv/Geometry>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>

namespace {

const double kPi = 3.14159265358979323846;

// Wraps the vertices and one triangle list in a geometry. Indices are not checked against the
// vertex array, and an empty list gives a geometry without triangles.
kiv::ref_ptr<kiv::Geometry> makeIndexedGeometry(kiv::Vec3Array* vertices, const std::vector<unsigned int>& triangles)
{
    kiv::ref_ptr<kiv::Geometry> geometry = new kiv::Geometry;
    geometry->setVertexArray(vertices);
    kiv::DrawElementsUInt* elements = new kiv::DrawElementsUInt(GL_TRIANGLES);
    for (unsigned int i : triangles) elements->push_back(i);
    geometry->addPrimitiveSet(elements);
    return geometry;
}

// Uses a fresh collector for each call and copies the indices into plain vectors, so the result
// outlives both the collector and its arrays. Failure to close a loop shows up here only as
// missing loops.
std::vector<std::vector<unsigned int>> loopsOf(kiv::Geometry* geometry)
{
    kivUtil::EdgeCollector collector;
    collector.setGeometry(geometry);
    kivUtil::EdgeCollector::IndexArrayList loops;
    collector.getEdgeloopIndexList(loops);
    std::vector<std::vector<unsigned int>> out;
    for (const kiv::ref_ptr<kiv::UIntArray>& loop : loops) out.emplace_back(loop->begin(), loop->end());
    return out;
}

/** True when loop is a rotation of the cyclic sequence expected. */
bool isRotationOf(const std::vector<unsigned int>& loop, const std::vector<unsigned int>& expected)
{
    // Without the size test, a loop that is merely a part of the expected cycle would match.
    if (loop.size() != expected.size() || loop.empty()) return false;
    for (std::size_t start = 0; start < expected.size(); ++start)
    {
        bool same = true;
        // The modulo wraps the comparison round the end: loop 1, 2, 0 matches expected 0, 1, 2 at
        // start 1. The reversed loop 0, 2, 1 matches at no start, so direction counts.
        for (std::size_t k = 0; k < loop.size() && same; ++k) same = loop[k] == expected[(start + k) % expected.size()];
        if (same) return true;
    }
    return false;
}

// Drops z and returns the signed area, positive for a counter-clockwise loop seen from +z. It is
// therefore meaningful only for meshes lying in the xy plane.
double loopArea(const std::vector<unsigned int>& loop, const kiv::Vec3Array& vertices)
{
    std::vector<kiv::Vec2> ring;
    for (unsigned int i : loop) ring.push_back(kiv::Vec2(vertices[i].x(), vertices[i].y()));
    return kivtest::shoelace(ring);
}

TEST(EdgeCollector, DiscHasOneBoundaryLoopFollowingTheTriangleWinding)
{
    // A fan of 16 counter-clockwise triangles around vertex 0.
    const unsigned int n = 16;
    kiv::ref_ptr<kiv::Vec3Array> vertices = new kiv::Vec3Array;
    vertices->push_back(kiv::Vec3(0, 0, 0));
    for (unsigned int i = 0; i < n; ++i)
        vertices->push_back(kiv::Vec3(static_cast<float>(std::cos(2 * kPi * i / n)), static_cast<float>(std::sin(2 * kPi * i / n)), 0.0f));
    std::vector<unsigned int> triangles;
    for (unsigned int i = 0; i < n; ++i)
    {
        triangles.push_back(0);
        triangles.push_back(1 + i);
        // The modulo closes the fan: for i = 15 the triangle is 0, 16, 1.
        triangles.push_back(1 + (i + 1) % n);
    }
    kiv::ref_ptr<kiv::Geometry> disc = makeIndexedGeometry(vertices.get(), triangles);

    kivUtil::EdgeCollector collector;
    collector.setGeometry(disc.get());
    EXPECT_EQ(collector.getNumOfTriangles(), n);
    EXPECT_EQ(collector.getGeometry(), disc.get());
    kivUtil::EdgeCollector::EdgeList boundary;
    collector.getBoundaryEdgeList(boundary);
    // The 16 spokes are each shared by two neighbouring triangles, which leaves only the 16 rim
    // edges.
    EXPECT_EQ(boundary.size(), n);

    const std::vector<std::vector<unsigned int>> loops = loopsOf(disc.get());
    ASSERT_EQ(loops.size(), 1u);
    std::vector<unsigned int> rim;
    for (unsigned int i = 0; i < n; ++i) rim.push_back(1 + i);
    EXPECT_TRUE(isRotationOf(loops[0], rim));
    EXPECT_GT(loopArea(loops[0], *vertices), 0.0);
}

TEST(EdgeCollector, AnnulusHasAnOuterAndAnInnerLoopTurningOppositeWays)
{
    const unsigned int n = 12;
    kiv::ref_ptr<kiv::Vec3Array> vertices = new kiv::Vec3Array;
    for (unsigned int ring = 0; ring < 2; ++ring)
        for (unsigned int i = 0; i < n; ++i)
        {
            // Ring 0 is the inner circle with indices 0 to 11, ring 1 the outer one with 12 to 23.
            const float r = ring == 0 ? 1.0f : 2.0f;
            vertices->push_back(kiv::Vec3(r * static_cast<float>(std::cos(2 * kPi * i / n)), r * static_cast<float>(std::sin(2 * kPi * i / n)), 0.0f));
        }
    std::vector<unsigned int> triangles;
    for (unsigned int i = 0; i < n; ++i)
    {
        // Corners a and b lie on the inner circle, c and d on the outer one straight beyond them.
        // Both triangles are counter-clockwise and share the diagonal a-d. For i = 11 the wrap
        // gives b = 0 and d = 12.
        const unsigned int a = i, b = (i + 1) % n, c = n + i, d = n + (i + 1) % n;
        for (unsigned int v : { a, d, b, a, c, d }) triangles.push_back(v);
    }
    kiv::ref_ptr<kiv::Geometry> annulus = makeIndexedGeometry(vertices.get(), triangles);

    const std::vector<std::vector<unsigned int>> loops = loopsOf(annulus.get());
    ASSERT_EQ(loops.size(), 2u);
    std::vector<unsigned int> outer, inner;
    for (unsigned int i = 0; i < n; ++i)
    {
        outer.push_back(n + i);
        // The triangles run along the inner circle from b to a, so that loop counts down: 11, 10,
        // ... 0. The outer edges run from c to d and count up.
        inner.push_back(n - 1 - i);
    }
    // The order in which the two loops are returned is not assumed; an index of 12 or more marks
    // the outer one.
    const bool firstIsOuter = loops[0].front() >= n;
    const std::vector<unsigned int>& outerLoop = firstIsOuter ? loops[0] : loops[1];
    const std::vector<unsigned int>& innerLoop = firstIsOuter ? loops[1] : loops[0];
    EXPECT_TRUE(isRotationOf(outerLoop, outer));
    EXPECT_TRUE(isRotationOf(innerLoop, inner));
    EXPECT_GT(loopArea(outerLoop, *vertices), 0.0);
    EXPECT_LT(loopArea(innerLoop, *vertices), 0.0);
}

TEST(EdgeCollector, SingleTriangleGivesItsOwnWinding)
{
    kiv::ref_ptr<kiv::Vec3Array> vertices = new kiv::Vec3Array;
    vertices->push_back(kiv::Vec3(0, 0, 0));
    vertices->push_back(kiv::Vec3(1, 0, 0));
    vertices->push_back(kiv::Vec3(0, 1, 0));
    const std::vector<std::vector<unsigned int>> loops = loopsOf(makeIndexedGeometry(vertices.get(), { 0, 1, 2 }).get());
    ASSERT_EQ(loops.size(), 1u);
    EXPECT_TRUE(isRotationOf(loops[0], { 0, 1, 2 }));
}

TEST(EdgeCollector, TwoTrianglesSharingAnEdgeGiveOneLoopOfFour)
{
    kiv::ref_ptr<kiv::Vec3Array> vertices = new kiv::Vec3Array;
    kivtest::appendContours(*vertices, { kivtest::rectangle(0, 0, 1, 1) });
    kivUtil::EdgeCollector collector;
    collector.setGeometry(makeIndexedGeometry(vertices.get(), { 0, 1, 2, 0, 2, 3 }).get());
    kivUtil::EdgeCollector::EdgeList boundary;
    collector.getBoundaryEdgeList(boundary);
    EXPECT_EQ(boundary.size(), 4u);
    // Two triangles have six sides, and the diagonal 0-2 is stored once for both, giving five
    // edges. The diagonal has a triangle on each side, so four boundary edges remain.
    EXPECT_EQ(collector._edgeSet.size(), 5u);
    kivUtil::EdgeCollector::IndexArrayList loops;
    collector.getEdgeloopIndexList(loops);
    ASSERT_EQ(loops.size(), 1u);
    EXPECT_TRUE(isRotationOf(std::vector<unsigned int>(loops.front()->begin(), loops.front()->end()), { 0, 1, 2, 3 }));
}

TEST(EdgeCollector, ClosedCubeHasNoBoundary)
{
    // 8 shared corners, 12 outward triangles.
    kiv::ref_ptr<kiv::Vec3Array> vertices = new kiv::Vec3Array;
    // The bits of the index are the coordinates: bit 0 is x, bit 1 is y and bit 2 is z, so corner
    // 5 is (1, 0, 1).
    for (int i = 0; i < 8; ++i) vertices->push_back(kiv::Vec3(float(i & 1), float((i >> 1) & 1), float((i >> 2) & 1)));
    const std::vector<unsigned int> triangles = { 0, 2, 3, 0, 3, 1,  4, 5, 7, 4, 7, 6,  0, 1, 5, 0, 5, 4,
                                                  2, 6, 7, 2, 7, 3,  0, 4, 6, 0, 6, 2,  1, 3, 7, 1, 7, 5 };
    kivtest::NotifyCapture capture(kiv::WARN);
    kivUtil::EdgeCollector collector;
    collector.setGeometry(makeIndexedGeometry(vertices.get(), triangles).get());
    EXPECT_EQ(collector.getNumOfTriangles(), 12u);
    // Each edge serves two triangles: 12 * 3 / 2 = 18, made up of the 12 cube edges and 6 face
    // diagonals.
    EXPECT_EQ(collector._edgeSet.size(), 18u);
    kivUtil::EdgeCollector::IndexArrayList loops;
    collector.getEdgeloopIndexList(loops);
    EXPECT_TRUE(loops.empty());
    // Having no loops is a normal result for a closed surface, so it must not raise the warnings
    // that a failed loop does.
    EXPECT_TRUE(capture.messages().empty());
}

// Vertices 1 and 2 have different indices but the same position, so triangle 0, 1, 2 is as
// degenerate as 0, 0, 3, which repeats an index. Corners are compared by position, not by index.
TEST(EdgeCollector, CoincidentCornersAreNotATriangle)
{
    kiv::ref_ptr<kiv::Vec3Array> vertices = new kiv::Vec3Array;
    vertices->push_back(kiv::Vec3(0, 0, 0));
    vertices->push_back(kiv::Vec3(1, 0, 0));
    vertices->push_back(kiv::Vec3(1, 0, 0));
    vertices->push_back(kiv::Vec3(0, 1, 0));
    kivUtil::EdgeCollector collector;
    collector.setGeometry(makeIndexedGeometry(vertices.get(), { 0, 1, 2, 0, 0, 3 }).get());
    EXPECT_EQ(collector.getNumOfTriangles(), 0u);
    // A rejected triangle is reported by a null return and leaves the count unchanged, so the
    // valid one added next brings it from 0 to 1.
    EXPECT_EQ(collector.addTriangle(0, 2, 1), nullptr);
    EXPECT_NE(collector.addTriangle(0, 1, 3), nullptr);
    EXPECT_EQ(collector.getNumOfTriangles(), 1u);
}

TEST(EdgeCollector, SeamVerticesMergeIntoOnePoint)
{
    // The square's diagonal vertices are duplicated (as at a texture seam): the two
    // triangles still share an edge.
    kiv::ref_ptr<kiv::Vec3Array> vertices = new kiv::Vec3Array;
    kivtest::appendContours(*vertices, { kivtest::rectangle(0, 0, 1, 1) });
    vertices->push_back((*vertices)[0]);
    vertices->push_back((*vertices)[2]);
    kivUtil::EdgeCollector collector;
    collector.setGeometry(makeIndexedGeometry(vertices.get(), { 0, 1, 2, 4, 5, 3 }).get());
    // Vertices 4 and 5 repeat the positions of 0 and 2, so six vertices give four points.
    // Unmerged, the diagonal would count as two separate boundary edges and the total below would
    // be 6.
    EXPECT_EQ(collector._pointSet.size(), 4u);
    kivUtil::EdgeCollector::EdgeList boundary;
    collector.getBoundaryEdgeList(boundary);
    EXPECT_EQ(boundary.size(), 4u);
}

TEST(EdgeCollector, BoundaryTouchingItselfStillGivesClosedLoops)
{
    // Two triangles meeting at vertex 0 only.
    kiv::ref_ptr<kiv::Vec3Array> vertices = new kiv::Vec3Array;
    for (const kiv::Vec3& v : { kiv::Vec3(0, 0, 0), kiv::Vec3(1, 0, 0), kiv::Vec3(1, 1, 0), kiv::Vec3(-1, 0, 0), kiv::Vec3(-1, -1, 0) })
        vertices->push_back(v);
    kivtest::NotifyCapture capture(kiv::WARN);
    const std::vector<std::vector<unsigned int>> loops = loopsOf(makeIndexedGeometry(vertices.get(), { 0, 1, 2, 0, 3, 4 }).get());
    EXPECT_TRUE(capture.messages().empty());
    std::size_t edges = 0;
    for (const std::vector<unsigned int>& loop : loops) edges += loop.size();
    // Whether the result is one loop of six or two of three is left open. A loop lists one index
    // per edge without repeating the first at the end, so the sizes must add up to the six sides.
    EXPECT_EQ(edges, 6u);
    EXPECT_FALSE(loops.empty());
}

TEST(EdgeCollector, InconsistentWindingCannotBeClosedAndIsReported)
{
    // Triangles (0,1,2) and (0,1,3) share edge 0-1 but run along it the same way.
    kiv::ref_ptr<kiv::Vec3Array> vertices = new kiv::Vec3Array;
    for (const kiv::Vec3& v : { kiv::Vec3(0, 0, 0), kiv::Vec3(1, 0, 0), kiv::Vec3(0.5f, 1, 0), kiv::Vec3(0.5f, -1, 0) })
        vertices->push_back(v);
    kivtest::NotifyCapture capture;
    const std::vector<std::vector<unsigned int>> loops = loopsOf(makeIndexedGeometry(vertices.get(), { 0, 1, 2, 0, 1, 3 }).get());
    // With the shared edge left out, the remaining edges run 1-2-0 and 1-3-0. Both chains end at
    // vertex 0 and no remaining edge starts there, so neither can close.
    EXPECT_TRUE(loops.empty());
    EXPECT_EQ(capture.count(kiv::WARN, "extractBoundaryEdgeloop : unable to close edge loop"), 1);
    EXPECT_EQ(capture.count(kiv::WARN, "EdgeCollector: fail to collect Edgeloop."), 1);
}

TEST(EdgeCollector, CopyOwnsItsStructure)
{
    kiv::ref_ptr<kiv::Vec3Array> vertices = new kiv::Vec3Array;
    kivtest::appendContours(*vertices, { kivtest::rectangle(0, 0, 1, 1) });
    kiv::ref_ptr<kiv::Geometry> square = makeIndexedGeometry(vertices.get(), { 0, 1, 2, 0, 2, 3 });

    // Held by pointer so that the original can be destroyed before the copy is used; a copy that
    // still leaned on the original's structure would then be exposed.
    std::unique_ptr<kivUtil::EdgeCollector> original(new kivUtil::EdgeCollector);
    original->setGeometry(square.get());
    kivUtil::EdgeCollector copy(*original);
    original.reset();

    EXPECT_EQ(copy.getNumOfTriangles(), 2u);
    kivUtil::EdgeCollector::IndexArrayList loops;
    copy.getEdgeloopIndexList(loops);
    ASSERT_EQ(loops.size(), 1u);
    EXPECT_EQ(loops.front()->size(), 4u);
    for (const kiv::ref_ptr<kivUtil::EdgeCollector::Triangle>& t : copy._triangleSet)
    {
        EXPECT_TRUE(t->_e1.valid() && t->_e2.valid() && t->_e3.valid());
        // The links must also lead back: the first point of a copied triangle has to list that
        // same triangle object, not its counterpart in the original.
        EXPECT_EQ(t->_p1->_triangles.count(t), 1u);
    }
}

TEST(EdgeCollector, TrianglesKeepGivenAndOrderedPoints)
{
    kiv::ref_ptr<kiv::Vec3Array> vertices = new kiv::Vec3Array;
    vertices->push_back(kiv::Vec3(2, 0, 0));
    vertices->push_back(kiv::Vec3(1, 2, 0));
    vertices->push_back(kiv::Vec3(0, 1, 0));
    kivUtil::EdgeCollector collector;
    // The empty index list loads the vertices without making triangles, so the one added by hand
    // below is the only one.
    collector.setGeometry(makeIndexedGeometry(vertices.get(), {}).get());
    kivUtil::EdgeCollector::Triangle* t = collector.addTriangle(0, 1, 2);
    ASSERT_NE(t, nullptr);
    // The _op points keep the order passed to addTriangle, while _p1 to _p3 hold the rotated
    // order.
    EXPECT_EQ(t->_op1->_index, 0u);
    EXPECT_EQ(t->_op2->_index, 1u);
    EXPECT_EQ(t->_op3->_index, 2u);
    // Point (0,1) is lowest: rotated to the front, winding kept.
    EXPECT_EQ(t->_p1->_index, 2u);
    EXPECT_EQ(t->_p2->_index, 0u);
    EXPECT_EQ(t->_p3->_index, 1u);
    // A lone triangle has no neighbour on any side, so the triangle, its edges and its points all
    // count as boundary.
    EXPECT_TRUE(t->isBoundaryTriangle());
    EXPECT_TRUE(t->_e1->isBoundaryEdge());
    EXPECT_TRUE(t->_p1->isBoundaryPoint());
    // This and the next check ask about the same joint from both sides: the first edge ends at the
    // point where the second begins.
    EXPECT_TRUE(t->_e1->endConnected(*t->_e2));
    EXPECT_TRUE(t->_e2->beginConnected(*t->_e1));
    // The plane passes through the corners, facing +z (counter-clockwise corners).
    EXPECT_NEAR(t->distance(kiv::Vec3d(1, 1, 0)), 0.0, 1e-9);
    // Only the sign matters here. Had the corners been reordered by a swap instead of a rotation,
    // the plane would face -z and the distance would be negative.
    EXPECT_GT(t->distance(kiv::Vec3d(1, 1, 1)), 0.0);
}

}
