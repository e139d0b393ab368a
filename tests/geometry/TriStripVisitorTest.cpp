// TriStripVisitor on small hand-built geometries: welding, compaction, the primitive sets it
// writes, quads, point and line sets carried over onto the compacted vertices, geometries it
// must leave alone, and bad input.

#include <kivUtil/TriStripVisitor>

#include "MeshChecks.h"
#include "NotifyCapture.h"

#include <kiv/Geode>
#include <kiv/Geometry>
#include <kiv/Group>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace {

using kivtest::Tri;

// Comparison runs corner by corner through Vec3's own == and <, with no tolerance, so two
// triangles match only if their positions are exactly equal.
typedef std::array<kiv::Vec3, 3> PositionTri;

/** The triangle's corner positions rotated to start at the smallest: equal for the same
  * triangle with the same winding whatever its vertex indices. */
PositionTri canonical(const kiv::Vec3& a, const kiv::Vec3& b, const kiv::Vec3& c)
{
    // The three rotations are the ways to list one triangle without changing its winding. With a
    // the smallest corner, (b, c, a) comes back as (a, b, c), while the flipped (b, a, c) comes
    // back as (a, c, b), so a reversed triangle never compares equal to the original unless
    // corners coincide.
    PositionTri r0{{a, b, c}}, r1{{b, c, a}}, r2{{c, a, b}};
    return std::min(r0, std::min(r1, r2));
}

/** Every triangle the geometry draws, by corner positions, sorted. */
std::vector<PositionTri> positionTriangles(const kiv::Geometry& geometry)
{
    // The cast is unchecked: the geometry must hold a Vec3Array. The test with double-precision
    // vertices therefore checks its arrays directly instead of calling this.
    const kiv::Vec3Array& v = *static_cast<const kiv::Vec3Array*>(geometry.getVertexArray());
    std::vector<PositionTri> out;
    for (const Tri& t : kivtest::trianglesOf(geometry)) out.push_back(canonical(v[t[0]], v[t[1]], v[t[2]]));
    // Stripping may emit the triangles in another order, so order is removed here. Repeats are
    // kept, and a triangle that is lost or drawn twice still makes the lists differ.
    std::sort(out.begin(), out.end());
    return out;
}

/** Vertex positions drawn by the sets of one mode, concatenated in set order. */
std::vector<kiv::Vec3> positionsOfMode(const kiv::Geometry& geometry, GLenum mode)
{
    // Unlike positionTriangles(), the result is not sorted, because the order of points and lines
    // has to survive too. Set boundaries do not show in it: line strips of 3 and 4 vertices give
    // the same seven positions whether they sit in one set or in two.
    const kiv::Vec3Array& v = *static_cast<const kiv::Vec3Array*>(geometry.getVertexArray());
    std::vector<kiv::Vec3> out;
    for (unsigned int i = 0; i < geometry.getNumPrimitiveSets(); ++i)
    {
        const kiv::PrimitiveSet* pset = geometry.getPrimitiveSet(i);
        if (pset->getMode() != mode) continue;
        for (unsigned int k = 0; k < pset->getNumIndices(); ++k) out.push_back(v[pset->index(k)]);
    }
    return out;
}

/** Every index of every set below the vertex count, every per-vertex array as long as the
  * vertex array. */
::testing::AssertionResult arraysInStep(const kiv::Geometry& geometry)
{
    // The vertex array sets the length that the other arrays and the indices are measured against,
    // so it must not be null.
    const unsigned int n = geometry.getVertexArray()->getNumElements();
    // A null array passes, since an attribute the geometry does not have cannot be out of step.
    auto check = [n](const kiv::Array* array, const char* name) -> ::testing::AssertionResult
    {
        if (array && array->getNumElements() != n)
            return ::testing::AssertionFailure() << name << " array has " << array->getNumElements() << " for " << n;
        return ::testing::AssertionSuccess();
    };
    // The binding is tested first because an array bound overall or per primitive has a length of
    // its own. A single overall colour beside five vertices is correct and must not be reported.
    if (geometry.getNormalBinding() == kiv::Geometry::BIND_PER_VERTEX)
        if (auto r = check(geometry.getNormalArray(), "normal"); !r) return r;
    if (geometry.getColorBinding() == kiv::Geometry::BIND_PER_VERTEX)
        if (auto r = check(geometry.getColorArray(), "colour"); !r) return r;
    // Texture coordinates are checked with no look at a binding, so each array present needs one
    // element per vertex. An empty unit below a used one gives a null array, which check()
    // accepts.
    for (unsigned int unit = 0; unit < geometry.getNumTexCoordArrays(); ++unit)
        if (auto r = check(geometry.getTexCoordArray(unit), "texture coordinate"); !r) return r;
    for (unsigned int i = 0; i < geometry.getNumPrimitiveSets(); ++i)
    {
        // Valid indices run from 0 to n - 1. A set that was not renumbered after the vertex array
        // shrank can be caught here, for example index 5 when only 4 vertices remain.
        const kiv::PrimitiveSet* pset = geometry.getPrimitiveSet(i);
        for (unsigned int k = 0; k < pset->getNumIndices(); ++k)
            if (pset->index(k) >= n)
                return ::testing::AssertionFailure() << "set " << i << " index " << pset->index(k) << " >= " << n;
    }
    return ::testing::AssertionSuccess();
}

// The geometry comes back without a primitive set, so it draws nothing until the caller adds one.
// The positions are copied, and one vector can serve several geometries.
kiv::ref_ptr<kiv::Geometry> makeGeometry(const std::vector<kiv::Vec3>& positions)
{
    kiv::ref_ptr<kiv::Geometry> geometry = new kiv::Geometry;
    geometry->setVertexArray(new kiv::Vec3Array(positions.begin(), positions.end()));
    return geometry;
}

// The new set is returned as a plain pointer that no ref_ptr holds yet, so callers pass it
// straight to addPrimitiveSet().
kiv::DrawElementsUShort* elements(GLenum mode, std::vector<GLushort> indices)
{
    return new kiv::DrawElementsUShort(mode, indices.begin(), indices.end());
}

// A unit cube, 4 vertices per face each with the face's normal, 12 triangles.
kiv::ref_ptr<kiv::Geometry> makeCube()
{
    // The corners lie at -1 and 1 on each axis, so every face is at distance 1 from the origin.
    // The cube test relies on this when it expects the product of position and normal to be 1.
    const kiv::Vec3 normals[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    kiv::ref_ptr<kiv::Vec3Array> v = new kiv::Vec3Array;
    kiv::ref_ptr<kiv::Vec3Array> n = new kiv::Vec3Array;
    kiv::ref_ptr<kiv::DrawElementsUShort> tris = new kiv::DrawElementsUShort(GL_TRIANGLES);
    for (const kiv::Vec3& normal : normals)
    {
        // Two axes spanning the face, ordered so the corners run counter-clockwise seen
        // from outside.
        kiv::Vec3 u = std::abs(normal.x()) > 0 ? kiv::Vec3(0, 1, 0) : kiv::Vec3(1, 0, 0);
        // Taking normal ^ u rather than u ^ normal makes u ^ w point back along the normal. For
        // normal (1, 0, 0), u is (0, 1, 0) and w is (0, 0, 1), and u ^ w is (1, 0, 0) again. The
        // other order would turn every face inside out.
        kiv::Vec3 w = normal ^ u;
        // Read before the four corners are added, so it is the index of the face's first corner:
        // 0, 4, 8 and so on up to 20.
        const GLushort base = static_cast<GLushort>(v->size());
        for (const auto& c : {std::array<float, 2>{{-1, -1}}, {{1, -1}}, {{1, 1}}, {{-1, 1}}})
        {
            // The normal doubles as the centre of its face, and u and w lead from there to the
            // corners.
            v->push_back(normal + u * c[0] + w * c[1]);
            n->push_back(normal);
        }
        // Both triangles share the diagonal from corner 0 to corner 2 and keep the winding of the
        // face. The third face, with base 8, gives 8, 9, 10 and 8, 10, 11. Nothing is shared
        // between faces, as each has its own vertices.
        for (GLushort k : {0, 1, 2, 0, 2, 3}) tris->push_back(static_cast<GLushort>(base + k));
    }
    kiv::ref_ptr<kiv::Geometry> geometry = new kiv::Geometry;
    geometry->setVertexArray(v.get());
    geometry->setNormalArray(n.get(), kiv::Geometry::BIND_PER_VERTEX);
    geometry->addPrimitiveSet(tris.get());
    return geometry;
}

// Two triangles (0,1,2) and (2,1,3) of a unit square, the shared edge's vertices listed
// twice: 6 vertices, 4 distinct.
kiv::ref_ptr<kiv::Geometry> makeDuplicatedSquare()
{
    // Vertex 3 repeats vertex 2 and vertex 4 repeats vertex 1. The common edge runs from 1 to 2 in
    // the first triangle and from 2 to 1 in the second, so both face the same way and can form a
    // strip.
    kiv::ref_ptr<kiv::Geometry> geometry =
        makeGeometry({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 1, 0}, {1, 0, 0}, {1, 1, 0}});
    // The range uses six different indices, so by index the triangles have no edge in common. A
    // strip can form only once the duplicates are welded.
    geometry->addPrimitiveSet(new kiv::DrawArrays(GL_TRIANGLES, 0, 6));
    return geometry;
}

}

TEST(TriStripVisitor, DefaultsAndNames)
{
    kiv::ref_ptr<kivUtil::TriStripVisitor> visitor = new kivUtil::TriStripVisitor;
    // Other tests here use default-constructed visitors and depend on these values: the cache of
    // 16 limits strip length, and the minimum of 2 lets the two triangles of a square become a
    // strip.
    EXPECT_EQ(visitor->getCacheSize(), 16u);
    EXPECT_EQ(visitor->getMinStripSize(), 2u);
    EXPECT_FALSE(visitor->getGenerateFourPointPrimitivesQuads());
    EXPECT_EQ(visitor->getTraversalMode(), kiv::NodeVisitor::TRAVERSE_ALL_CHILDREN);
    // With every bit set, a node whose own mask is 0 is still visited. The last test in this file
    // depends on it.
    EXPECT_EQ(visitor->getNodeMaskOverride(), 0xFFFFFFFFu);
    // The quotation marks are part of the returned string, so the expected text has them escaped
    // inside the literal.
    EXPECT_STREQ(visitor->className(), "\"TriStripVisitor\"");
    EXPECT_STREQ(visitor->libraryName(), "\"kivUtil\"");
}

TEST(TriStripVisitor, CubeWithFaceNormalsIsStrippedWithoutWelding)
{
    kiv::ref_ptr<kiv::Geometry> cube = makeCube();
    // Taken before the call because stripify() rewrites the geometry in place. The positions are
    // copied out, so the list stays valid afterwards.
    const std::vector<PositionTri> before = positionTriangles(*cube);
    kivUtil::TriStripVisitor().stripify(*cube);

    // Each of the 8 corners of the cube occurs three times, each time with another normal. No two
    // of the 24 vertices agree in both position and normal, so none may be merged.
    EXPECT_EQ(cube->getVertexArray()->getNumElements(), 24u);
    EXPECT_TRUE(arraysInStep(*cube));
    EXPECT_EQ(positionTriangles(*cube), before);
    bool hasStrip = false;
    // One strip is enough to pass. How the twelve triangles are divided among sets is left open,
    // since only the two triangles within a face share an edge by index.
    for (unsigned int i = 0; i < cube->getNumPrimitiveSets(); ++i)
        hasStrip = hasStrip || cube->getPrimitiveSet(i)->getMode() == GL_TRIANGLE_STRIP;
    EXPECT_TRUE(hasStrip);
    // Normals still belong to their faces: each vertex's normal points out of its face.
    const kiv::Vec3Array& v = *static_cast<kiv::Vec3Array*>(cube->getVertexArray());
    const kiv::Vec3Array& n = *static_cast<kiv::Vec3Array*>(cube->getNormalArray());
    // For Vec3, * is the dot product. A normal that ended up on a vertex of the opposite face
    // would give -1.
    for (unsigned int i = 0; i < 24; ++i) EXPECT_FLOAT_EQ(v[i] * n[i], 1.0f) << "vertex " << i;
}

TEST(TriStripVisitor, UnsharedTrianglesBecomeOneRangeOfTriangles)
{
    std::vector<kiv::Vec3> p;
    // x counts up from 0 to 8, so all nine positions differ and welding cannot create a shared
    // edge. The y and z terms lift the second and third corner of each triangle, which keeps the
    // triangles from collapsing to lines.
    for (int i = 0; i < 9; ++i) p.push_back(kiv::Vec3(float(i), float(i % 3 == 1), float(i % 3 == 2)));
    kiv::ref_ptr<kiv::Geometry> geometry = makeGeometry(p);
    // Nine indices for nine vertices is a ratio of exactly 1, which is still processed. The set
    // goes in as indexed elements, so finding a DrawArrays afterwards shows that it was rewritten.
    geometry->addPrimitiveSet(elements(GL_TRIANGLES, {0, 1, 2, 3, 4, 5, 6, 7, 8}));
    kivUtil::TriStripVisitor().stripify(*geometry);

    ASSERT_EQ(geometry->getNumPrimitiveSets(), 1u);
    const kiv::PrimitiveSet* set = geometry->getPrimitiveSet(0);
    // This has to be an ASSERT: the casts to DrawArrays below are only valid for this type.
    ASSERT_EQ(set->getType(), kiv::PrimitiveSet::DrawArraysPrimitiveType);
    EXPECT_EQ(set->getMode(), static_cast<GLenum>(GL_TRIANGLES));
    EXPECT_EQ(static_cast<const kiv::DrawArrays*>(set)->getFirst(), 0);
    EXPECT_EQ(static_cast<const kiv::DrawArrays*>(set)->getCount(), 9);
}

TEST(TriStripVisitor, DuplicatedVerticesAreWeldedIntoOneStrip)
{
    kiv::ref_ptr<kiv::Geometry> geometry = makeDuplicatedSquare();
    const std::vector<PositionTri> before = positionTriangles(*geometry);
    kivUtil::TriStripVisitor().stripify(*geometry);

    // Six vertices less the second copies of (1, 0, 0) and (0, 1, 0) leave four.
    EXPECT_EQ(geometry->getVertexArray()->getNumElements(), 4u);
    ASSERT_EQ(geometry->getNumPrimitiveSets(), 1u);
    EXPECT_EQ(geometry->getPrimitiveSet(0)->getMode(), static_cast<GLenum>(GL_TRIANGLE_STRIP));
    // As a strip, 0, 1, 2, 3 draws (0, 1, 2) and then (2, 1, 3), the two original triangles with
    // their winding. Consecutive indices need no index array, which is why a plain DrawArrays is
    // expected next.
    EXPECT_EQ(kivtest::indicesOf(*geometry->getPrimitiveSet(0)), (std::vector<unsigned int>{0, 1, 2, 3}));
    EXPECT_EQ(geometry->getPrimitiveSet(0)->getType(), kiv::PrimitiveSet::DrawArraysPrimitiveType);
    EXPECT_EQ(positionTriangles(*geometry), before);
}

TEST(TriStripVisitor, FourIndexStripsBecomeQuadsWhenAsked)
{
    kiv::ref_ptr<kiv::Geometry> geometry = makeDuplicatedSquare();
    kivtest::NotifyCapture capture(kiv::WARN);
    kivUtil::TriStripVisitor visitor;
    visitor.setGenerateFourPointPrimitivesQuads(true);
    visitor.stripify(*geometry);

    EXPECT_EQ(capture.count(kiv::WARN, "Collecting all quads"), 1);
    ASSERT_EQ(geometry->getNumPrimitiveSets(), 1u);
    const kiv::PrimitiveSet* set = geometry->getPrimitiveSet(0);
    // A strip zigzags across the square while a quad walks around its edge, so the last two
    // indices swap places: 0, 1, 2, 3 becomes 0, 1, 3, 2. That is no longer a consecutive range,
    // and the set has to be indexed.
    EXPECT_EQ(set->getType(), kiv::PrimitiveSet::DrawElementsUShortPrimitiveType);
    EXPECT_EQ(set->getMode(), static_cast<GLenum>(GL_QUADS));
    EXPECT_EQ(kivtest::indicesOf(*set), (std::vector<unsigned int>{0, 1, 3, 2}));
}

TEST(TriStripVisitor, WeldingComparesEveryPerVertexAttribute)
{
    // The duplicated square again, but one copy of vertex (1,0,0) has another texture
    // coordinate: 5 distinct vertices, the copies of (0,1,0) still weld.
    kiv::ref_ptr<kiv::Geometry> geometry = makeDuplicatedSquare();
    // Vertices 1 and 4 get (1, 0) and (0.5, 0) and must stay apart, while vertices 2 and 3 both
    // get (0, 1) and may merge.
    kiv::ref_ptr<kiv::Vec2Array> uv = new kiv::Vec2Array;
    for (const kiv::Vec2& t : {kiv::Vec2(0, 0), kiv::Vec2(1, 0), kiv::Vec2(0, 1), kiv::Vec2(0, 1),
                               kiv::Vec2(0.5f, 0), kiv::Vec2(1, 1)})
        uv->push_back(t);
    geometry->setTexCoordArray(0, uv.get());
    // An overall colour is not per vertex and takes no part.
    kiv::ref_ptr<kiv::Vec4Array> colour = new kiv::Vec4Array;
    // One element for six vertices would be an error if it were bound per vertex. It must neither
    // stop the weld nor be resized by it, which the element count after the call confirms.
    colour->push_back(kiv::Vec4(1, 0, 0, 1));
    geometry->setColorArray(colour.get(), kiv::Geometry::BIND_OVERALL);

    const std::vector<PositionTri> before = positionTriangles(*geometry);
    kivUtil::TriStripVisitor().stripify(*geometry);

    EXPECT_EQ(geometry->getVertexArray()->getNumElements(), 5u);
    EXPECT_TRUE(arraysInStep(*geometry));
    EXPECT_EQ(geometry->getColorArray()->getNumElements(), 1u);
    EXPECT_EQ(positionTriangles(*geometry), before);
    // Each vertex keeps its own texture coordinate.
    const kiv::Vec3Array& v = *static_cast<kiv::Vec3Array*>(geometry->getVertexArray());
    const kiv::Vec2Array& t = *static_cast<kiv::Vec2Array*>(geometry->getTexCoordArray(0));
    // A multimap is needed because position (1, 0, 0) now occurs twice with different texture
    // coordinates. Looking up by position also keeps the checks independent of the order in which
    // the vertices were compacted.
    std::multimap<kiv::Vec3, kiv::Vec2> pairs;
    for (unsigned int i = 0; i < v.size(); ++i) pairs.emplace(v[i], t[i]);
    EXPECT_EQ(pairs.count(kiv::Vec3(1, 0, 0)), 2u);
    EXPECT_EQ(pairs.count(kiv::Vec3(0, 1, 0)), 1u);
    // Position (1, 1, 0) belongs to one vertex only, so find() has a single possible answer.
    EXPECT_EQ(pairs.find(kiv::Vec3(1, 1, 0))->second, kiv::Vec2(1, 1));
}

TEST(TriStripVisitor, PointAndLineSetsFollowTheCompactedVertices)
{
    // Vertices 0..5 are the duplicated square; 6 is a duplicate of 1, 7 a vertex only the
    // points use, 8 and 9 duplicates of 0 and 5. Points, lines and line strips of every set
    // kind refer to welded, moved and untouched vertices.
    kiv::ref_ptr<kiv::Geometry> geometry = makeGeometry({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 1, 0}, {1, 0, 0},
                                                         {1, 1, 0}, {1, 0, 0}, {2, 2, 0}, {0, 0, 0}, {1, 1, 0}});
    // Of these, vertex 7 has no duplicate, vertex 6 merges with 1 and vertex 9 with 5, so the
    // indices have to be rewritten for the points to stay in place.
    geometry->addPrimitiveSet(elements(GL_POINTS, {7, 6, 9}));
    geometry->addPrimitiveSet(new kiv::DrawArrays(GL_TRIANGLES, 0, 6));
    // The range 6 to 9 stands for vertices 1, 7, 0 and 5 once duplicates are merged. Those are not
    // consecutive any more, so the lines cannot remain a simple range.
    geometry->addPrimitiveSet(new kiv::DrawArrays(GL_LINES, 6, 4));
    // The first strip covers vertices 3 to 5 and the second 6 to 9, which ends exactly at the last
    // vertex.
    kiv::ref_ptr<kiv::DrawArrayLengths> strips = new kiv::DrawArrayLengths(GL_LINE_STRIP, 3);
    strips->push_back(3);
    strips->push_back(4);
    geometry->addPrimitiveSet(strips.get());
    kiv::ref_ptr<kiv::DrawElementsUByte> loop = new kiv::DrawElementsUByte(GL_LINE_LOOP);
    for (GLubyte k : {0, 1, 2}) loop->push_back(k);   // unchanged by the weld: kept as it is
    geometry->addPrimitiveSet(loop.get());
    // Shared with another geometry, which must keep its own indices.
    kiv::ref_ptr<kiv::Geometry> other = makeGeometry({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 1, 0}, {1, 0, 0},
                                                      {1, 1, 0}, {1, 0, 0}, {2, 2, 0}, {0, 0, 0}, {1, 1, 0}});
    // The plain pointer stays valid after stripify() replaces the set in the first geometry,
    // because the other geometry also holds it.
    kiv::PrimitiveSet* points = geometry->getPrimitiveSet(0);
    other->addPrimitiveSet(points);

    std::map<GLenum, std::vector<kiv::Vec3>> before;
    // One list per mode is recorded before the call, as both the indices and the vertices they
    // refer to change.
    for (GLenum mode : {GL_POINTS, GL_LINES, GL_LINE_STRIP, GL_LINE_LOOP}) before[mode] = positionsOfMode(*geometry, mode);
    const std::vector<PositionTri> trianglesBefore = positionTriangles(*geometry);

    kivUtil::TriStripVisitor().stripify(*geometry);

    // The distinct positions are the four corners of the square and (2, 2, 0). Vertex 7 must
    // survive although no triangle uses it.
    EXPECT_EQ(geometry->getVertexArray()->getNumElements(), 5u);
    EXPECT_TRUE(arraysInStep(*geometry));
    for (GLenum mode : {GL_POINTS, GL_LINES, GL_LINE_STRIP, GL_LINE_LOOP})
        EXPECT_EQ(positionsOfMode(*geometry, mode), before[mode]) << "mode " << mode;
    EXPECT_EQ(positionTriangles(*geometry), trianglesBefore);

    // Point and line sets come first, in their order; the line strips stay two primitives.
    std::vector<GLenum> modes;
    for (unsigned int i = 0; i < geometry->getNumPrimitiveSets(); ++i) modes.push_back(geometry->getPrimitiveSet(i)->getMode());
    // Five point and line sets plus at least one triangle set. As an ASSERT it also protects the
    // begin() + 5 below from running past the end.
    ASSERT_GE(modes.size(), 6u);
    // Four such sets went in and five come out, because the two line strips of the
    // DrawArrayLengths now have a set each. Joining them in one indexed set would draw an extra
    // line from the end of one to the start of the next.
    EXPECT_EQ(std::vector<GLenum>(modes.begin(), modes.begin() + 5),
              (std::vector<GLenum>{GL_POINTS, GL_LINES, GL_LINE_STRIP, GL_LINE_STRIP, GL_LINE_LOOP}));
    // The same object is expected here, not just equal contents.
    EXPECT_EQ(geometry->getPrimitiveSet(4), loop.get());
    // The original set still has its old indices, so the renumbering was done on a new set and the
    // other geometry draws as before.
    EXPECT_EQ(kivtest::indicesOf(*points), (std::vector<unsigned int>{7, 6, 9}));
}

TEST(TriStripVisitor, AttributeIndicesAreExpandedFirst)
{
    // Four positions drawn through a vertex index array as the two triangles of a square.
    kiv::ref_ptr<kiv::Geometry> geometry = makeGeometry({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}});
    kiv::ref_ptr<kiv::UShortArray> vertexIndices = new kiv::UShortArray;
    // With vertex indices set, the six elements drawn count through this array and not through the
    // four positions. Expanding gives the six vertices of the duplicated square, which the weld
    // then reduces to four again.
    for (GLushort k : {0, 1, 2, 2, 1, 3}) vertexIndices->push_back(k);
    geometry->setVertexIndices(vertexIndices.get());
    geometry->addPrimitiveSet(new kiv::DrawArrays(GL_TRIANGLES, 0, 6));

    kivtest::NotifyCapture capture;
    kivUtil::TriStripVisitor().stripify(*geometry);

    EXPECT_EQ(capture.count(kiv::INFO, "TriStripVisitor::stripify(Geometry&): Removing attribute indices"), 1);
    // The index array must be gone, since the primitive sets now refer to the vertices directly
    // and a second lookup would pick the wrong ones.
    EXPECT_EQ(geometry->getVertexIndices(), nullptr);
    EXPECT_EQ(geometry->getVertexArray()->getNumElements(), 4u);
    ASSERT_EQ(geometry->getNumPrimitiveSets(), 1u);
    EXPECT_EQ(geometry->getPrimitiveSet(0)->getMode(), static_cast<GLenum>(GL_TRIANGLE_STRIP));
}

TEST(TriStripVisitor, DoubleAndIntegerArraysAreCompactedToo)
{
    // A double-precision vertex array and an integer vertex attribute: every kind of array
    // is compacted with the vertices.
    kiv::ref_ptr<kiv::Geometry> geometry = new kiv::Geometry;
    kiv::ref_ptr<kiv::Vec3dArray> v = new kiv::Vec3dArray;
    for (const kiv::Vec3d& p : {kiv::Vec3d(0, 0, 0), kiv::Vec3d(1, 0, 0), kiv::Vec3d(0, 1, 0), kiv::Vec3d(0, 1, 0),
                                kiv::Vec3d(1, 0, 0), kiv::Vec3d(1, 1, 0)})
        v->push_back(p);
    geometry->setVertexArray(v.get());
    kiv::ref_ptr<kiv::ShortArray> attribute = new kiv::ShortArray;
    // Vertices with equal positions have equal values here (12 and 12, 11 and 11), so the
    // attribute does not prevent the weld.
    for (GLshort s : {10, 11, 12, 12, 11, 13}) attribute->push_back(s);
    geometry->setVertexAttribArray(1, attribute.get());
    geometry->setVertexAttribBinding(1, kiv::Geometry::BIND_PER_VERTEX);
    geometry->addPrimitiveSet(new kiv::DrawArrays(GL_TRIANGLES, 0, 6));

    kivUtil::TriStripVisitor().stripify(*geometry);

    // The sizes are read through the arrays created above, so they must have been compacted in
    // place. ASSERT keeps the loop below from reading past a shorter array.
    ASSERT_EQ(v->size(), 4u);
    ASSERT_EQ(attribute->size(), 4u);
    // The value can be worked out from the position as 10 + x + 2y: (0, 0) gives 10, (1, 0) gives
    // 11, (0, 1) gives 12 and (1, 1) gives 13. This checks that the pairs stayed together without
    // fixing the vertex order.
    for (unsigned int i = 0; i < 4; ++i)
        EXPECT_EQ((*attribute)[i], 10 + static_cast<int>((*v)[i].x() + 2 * (*v)[i].y())) << "vertex " << i;
}

TEST(TriStripVisitor, CacheAndMinimumStripSizeReachTheStripper)
{
    // A row of 20 triangles: without a cache one strip; with the default cache strips of at
    // most 14; with a minimum of 21 nothing but the triangle list.
    std::vector<kiv::Vec3> p;
    // The points alternate between y = 0 and y = 1 while x grows every second step: (0, 0), (0,
    // 1), (1, 0), (1, 1) and so on. All 22 are distinct, so welding leaves the row unchanged.
    for (int i = 0; i < 22; ++i) p.push_back(kiv::Vec3(float(i / 2), float(i % 2), 0));
    auto strippedSets = [&](unsigned int cacheSize, unsigned int minStripSize)
    {
        // A new geometry for each call, since stripify() changes the one it is given and the next
        // setting must start from the same row.
        kiv::ref_ptr<kiv::Geometry> geometry = makeGeometry(p);
        geometry->addPrimitiveSet(new kiv::DrawArrays(GL_TRIANGLE_STRIP, 0, 22));
        kivUtil::TriStripVisitor visitor;
        visitor.setCacheSize(cacheSize);
        visitor.setMinStripSize(minStripSize);
        visitor.stripify(*geometry);
        std::vector<std::pair<GLenum, unsigned int>> sets;
        for (unsigned int i = 0; i < geometry->getNumPrimitiveSets(); ++i)
            sets.emplace_back(geometry->getPrimitiveSet(i)->getMode(), geometry->getPrimitiveSet(i)->getNumIndices());
        return sets;
    };
    // A strip of n triangles has n + 2 indices, so all 20 triangles in one strip make 22.
    EXPECT_EQ(strippedSets(0, 2), (std::vector<std::pair<GLenum, unsigned int>>{{GL_TRIANGLE_STRIP, 22u}}));
    // At most 16 indices means at most 14 triangles. The short triangle lists that may be left
    // over also have to fit under this limit.
    for (const auto& set : strippedSets(16, 2)) EXPECT_LE(set.second, 16u);
    // The minimum counts triangles: a strip of 20 falls short of 21 even though it has 22 indices.
    // All 20 triangles then go to the list with 3 indices each, 60 in total.
    EXPECT_EQ(strippedSets(0, 21), (std::vector<std::pair<GLenum, unsigned int>>{{GL_TRIANGLES, 60u}}));
}

TEST(TriStripVisitor, GeometriesItMustLeaveAlone)
{
    struct Case
    {
        const char* name;
        kiv::ref_ptr<kiv::Geometry> geometry;
    };
    std::vector<Case> cases;
    {
        kiv::ref_ptr<kiv::Geometry> g = makeDuplicatedSquare();
        // One colour for each of the two triangles. Reordering triangles or joining them in a
        // strip would break that pairing.
        kiv::ref_ptr<kiv::Vec4Array> c = new kiv::Vec4Array(2);
        g->setColorArray(c.get(), kiv::Geometry::BIND_PER_PRIMITIVE);
        cases.push_back({"per-primitive colours", g});
    }
    {
        kiv::ref_ptr<kiv::Geometry> g = makeDuplicatedSquare();
        // The single normal belongs to the one primitive set, and splitting or merging sets would
        // change which normal applies.
        g->setNormalArray(new kiv::Vec3Array(1), kiv::Geometry::BIND_PER_PRIMITIVE_SET);
        cases.push_back({"per-primitive-set normals", g});
    }
    {
        kiv::ref_ptr<kiv::Geometry> g = makeDuplicatedSquare();
        g->setVertexAttribArray(2, new kiv::FloatArray(2));
        g->setVertexAttribBinding(2, kiv::Geometry::BIND_PER_PRIMITIVE);
        cases.push_back({"per-primitive vertex attribute", g});
    }
    {
        // Vertices 1 and 3 are equal, so a weld would shorten the array. The unchanged count shows
        // that a geometry without triangles is not even welded.
        kiv::ref_ptr<kiv::Geometry> g = makeGeometry({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 0, 0}});
        g->addPrimitiveSet(new kiv::DrawArrays(GL_LINES, 0, 4));
        cases.push_back({"lines only", g});
    }
    {
        kiv::ref_ptr<kiv::Geometry> g = makeGeometry({{0, 0, 0}, {1, 0, 0}});
        g->addPrimitiveSet(new kiv::DrawArrays(GL_TRIANGLES, 0, 2));
        cases.push_back({"two vertices", g});
    }
    {
        // 9 vertices for one triangle: 3 indices per 9 distinct vertices, ratio below 1.
        std::vector<kiv::Vec3> p;
        for (int i = 0; i < 9; ++i) p.push_back(kiv::Vec3(float(i), float(i * i), 0));
        kiv::ref_ptr<kiv::Geometry> g = makeGeometry(p);
        g->addPrimitiveSet(new kiv::DrawArrays(GL_TRIANGLES, 0, 3));
        cases.push_back({"more vertices than indices", g});
    }

    for (Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        kivtest::NotifyCapture capture(kiv::WARN);
        kiv::Geometry& g = *c.geometry;
        // Holding a reference keeps the original array alive, so the pointer comparison after the
        // call cannot match a new array placed at the same address.
        kiv::ref_ptr<kiv::Array> vertices = g.getVertexArray();
        const unsigned int numVertices = vertices->getNumElements();
        // A copy and not a reference, so it still lists the original sets if the geometry's own
        // list is rewritten.
        const kiv::Geometry::PrimitiveSetList sets = g.getPrimitiveSetList();
        kivUtil::TriStripVisitor().stripify(g);
        EXPECT_EQ(g.getVertexArray(), vertices.get());
        EXPECT_EQ(vertices->getNumElements(), numVertices);
        EXPECT_EQ(g.getPrimitiveSetList(), sets);
        // These inputs are valid, only unsuitable for stripping, so they are passed over without a
        // warning.
        EXPECT_EQ(capture.messages().size(), 0u);
    }
}

TEST(TriStripVisitor, BadInputWarnsAndLeavesTheGeometryUnchanged)
{
    struct Case
    {
        const char* name;
        kiv::ref_ptr<kiv::Geometry> geometry;
        const char* warning;
    };
    std::vector<Case> cases;
    {
        kiv::ref_ptr<kiv::Geometry> g = makeDuplicatedSquare();
        g->setNormalArray(new kiv::Vec3Array(4), kiv::Geometry::BIND_PER_VERTEX);
        cases.push_back({"short normal array", g, "normal array has 4 elements for 6 vertices"});
    }
    {
        kiv::ref_ptr<kiv::Geometry> g = makeDuplicatedSquare();
        // Unit 1 is used while unit 0 stays empty, so the length check has to look beyond the
        // first unit.
        g->setTexCoordArray(1, new kiv::Vec2Array(5));
        cases.push_back({"short texture coordinates", g, "texture coordinate array has 5 elements"});
    }
    {
        kiv::ref_ptr<kiv::Geometry> g = makeDuplicatedSquare();
        // Index 6 is one past the last vertex. The square's own set is valid, yet one bad set
        // leaves the whole geometry as it was.
        g->addPrimitiveSet(elements(GL_TRIANGLES, {0, 1, 6}));
        cases.push_back({"triangle beyond the vertices", g, "vertex index 6 is beyond the 6 vertices"});
    }
    {
        kiv::ref_ptr<kiv::Geometry> g = makeDuplicatedSquare();
        // The range starts inside the array and ends at 4 + 40 - 1 = 43. The warning names this
        // highest index, not 6, the first one out of range.
        g->addPrimitiveSet(new kiv::DrawArrays(GL_POINTS, 4, 40));
        cases.push_back({"points beyond the vertices", g, "vertex index 43 is beyond the 6 vertices"});
    }

    for (Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        kivtest::NotifyCapture capture(kiv::WARN);
        kiv::Geometry& g = *c.geometry;
        const unsigned int numVertices = g.getVertexArray()->getNumElements();
        const kiv::Geometry::PrimitiveSetList sets = g.getPrimitiveSetList();
        kivUtil::TriStripVisitor().stripify(g);
        EXPECT_EQ(g.getVertexArray()->getNumElements(), numVertices);
        EXPECT_EQ(g.getPrimitiveSetList(), sets);
        // Exactly one warning is expected, so a fault must be reported once and not for each
        // vertex or index.
        EXPECT_EQ(capture.count(kiv::WARN, std::string("TriStripVisitor::stripify(Geometry&): ") + c.warning), 1)
            << (capture.messages().empty() ? std::string() : capture.messages().front().second);
    }
}

TEST(TriStripVisitor, VisitorStripsEachCollectedGeometryOnce)
{
    // One geometry under two Geodes, one under a Geode hidden by its node mask, and a
    // geometry that is not collected because it is not below the root.
    kiv::ref_ptr<kiv::Geometry> shared = makeDuplicatedSquare();
    kiv::ref_ptr<kiv::Geometry> hidden = makeDuplicatedSquare();
    kiv::ref_ptr<kiv::Geometry> outside = makeDuplicatedSquare();
    kiv::ref_ptr<kiv::Group> root = new kiv::Group;
    // Both Geodes hold the same geometry, so the traversal reaches it twice.
    for (int i = 0; i < 2; ++i)
    {
        kiv::ref_ptr<kiv::Geode> geode = new kiv::Geode;
        geode->addDrawable(shared.get());
        root->addChild(geode.get());
    }
    kiv::ref_ptr<kiv::Geode> hiddenGeode = new kiv::Geode;
    hiddenGeode->addDrawable(hidden.get());
    hiddenGeode->setNodeMask(0);
    root->addChild(hiddenGeode.get());

    kivtest::NotifyCapture capture;
    kivUtil::TriStripVisitor visitor;
    root->accept(visitor);
    EXPECT_EQ(shared->getVertexArray()->getNumElements(), 6u);   // apply() only collects
    // Without an argument, stripify() works on the geometries gathered by the traversal, so it has
    // to come after accept().
    visitor.stripify();

    // Two, not three: the shared geometry is processed once although it was reached by two paths,
    // and the hidden one is included.
    EXPECT_EQ(capture.count(kiv::INFO, "):     doing tri strip"), 2);
    EXPECT_EQ(shared->getVertexArray()->getNumElements(), 4u);
    EXPECT_EQ(hidden->getVertexArray()->getNumElements(), 4u);
    EXPECT_EQ(outside->getVertexArray()->getNumElements(), 6u);
}
