/*
 * Runs kivUtil::Tessellator on small planar contours and compares the outcome with values worked
 * out from the input alone. The geometry tests put contours into one vertex array, add primitive
 * sets that refer to it, call retessellatePolygons, and then read the same geometry back as
 * triangles or loops. Area sums catch missing or doubled pieces, coverage checks catch pieces in
 * the wrong place, and array sizes catch attributes that lost step with the vertices. Two tests
 * skip the geometry and feed vertex pointers through the begin/add/end calls, which must be nested
 * as contour inside tessellation. Type and winding are set before the run they are meant to
 * affect.
 */
#include <kivUtil/Tessellator>

#include "MeshChecks.h"
#include "NotifyCapture.h"

#include <kiv/Geometry>
#include <kiv/PrimitiveSet>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using kivtest::Contour;
using kivtest::Tri;

namespace {

/** How the contours of a case are given to the geometry. */
enum ContourKind
{
    AS_DRAW_ARRAYS,     // one DrawArrays per contour
    AS_ELEMENTS,        // one DrawElementsUShort per contour
    AS_LENGTHS          // one DrawArrayLengths holding every contour
};

// One row of the table behind TessellationCases. The fields feed two consumers: contours,
// contourMode and kind shape the input geometry, while type and winding configure the tessellator
// and the expected result.
struct TessellationCase
{
    const char* name;
    std::vector<Contour> contours;
    kivUtil::Tessellator::TessellationType type;
    kivUtil::Tessellator::WindingType winding;
    // Primitive mode given to the sets that carry the contours. GL_LINE_LOOP rows show that an
    // outline need not arrive as GL_POLYGON in whole-geometry mode.
    GLenum contourMode;
    ContourKind kind;
    bool rectilinear;   // exact expected area from the cells of the contours
};

// GoogleTest prints a parameter through this operator when a case fails; without it the report
// would show the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const TessellationCase& c) { return out << c.name; }

// Packs the contours one after another into a single vertex array and describes each with the kind
// of primitive set the case asks for. The order of the sets follows the order of the contours, so
// contour i becomes set i except with AS_LENGTHS, where one set holds them all.
kiv::ref_ptr<kiv::Geometry> makeContourGeometry(const TessellationCase& c)
{
    kiv::ref_ptr<kiv::Geometry> geometry = new kiv::Geometry;
    kiv::ref_ptr<kiv::Vec3Array> vertices = new kiv::Vec3Array;
    // firsts[i] is the index at which contour i begins. An outer square followed by a square hole
    // gives 0 and 4.
    const std::vector<unsigned int> firsts = kivtest::appendContours(*vertices, c.contours);
    geometry->setVertexArray(vertices.get());
    if (c.kind == AS_LENGTHS)
    {
        // Starts at vertex 0 and stores only run lengths, so it depends on the contours lying back
        // to back in the array, in the same order as the lengths pushed here.
        kiv::DrawArrayLengths* lengths = new kiv::DrawArrayLengths(c.contourMode, 0);
        for (const Contour& contour : c.contours) lengths->push_back(static_cast<GLsizei>(contour.size()));
        geometry->addPrimitiveSet(lengths);
        return geometry;
    }
    for (std::size_t i = 0; i < c.contours.size(); ++i)
    {
        const unsigned int n = static_cast<unsigned int>(c.contours[i].size());
        if (c.kind == AS_DRAW_ARRAYS)
        {
            geometry->addPrimitiveSet(new kiv::DrawArrays(c.contourMode, static_cast<GLint>(firsts[i]), static_cast<GLsizei>(n)));
        }
        else
        {
            kiv::DrawElementsUShort* elements = new kiv::DrawElementsUShort(c.contourMode);
            // Indices run on from the contour's first vertex: the second square of a pair gets 4,
            // 5, 6, 7. The cast to GLushort limits this form to indices up to 65535; a larger one
            // would wrap.
            for (unsigned int k = 0; k < n; ++k) elements->push_back(static_cast<GLushort>(firsts[i] + k));
            geometry->addPrimitiveSet(elements);
        }
    }
    return geometry;
}

// Builds a closed outline of 2 * points vertices, counter-clockwise for positive radii,
// alternating between the outer and inner radius. With 5 points the vertices are 36 degrees apart:
// i = 0 lies at distance outer on the positive x axis, i = 1 at distance inner, and so on.
Contour star(float cx, float cy, float outer, float inner, int points)
{
    Contour c;
    for (int i = 0; i < 2 * points; ++i)
    {
        // Evaluated left to right in double, so i / points never becomes an integer division,
        // which would collapse the angles to 0 and pi.
        const double angle = 3.14159265358979323846 * i / points;
        const float r = (i % 2 == 0) ? outer : inner;
        c.push_back(kiv::Vec2(cx + r * static_cast<float>(std::cos(angle)), cy + r * static_cast<float>(std::sin(angle))));
    }
    return c;
}

using TT = kivUtil::Tessellator;

// The table is built on the first call and then shared. Expected areas, worked by hand: the L
// covers 3, the comb 15 - 2 * 2 = 11, a square with its hole 16 - 4 = 12, and the two holes with
// an island 36 - 6 - 6 + 1 = 25. The star is the only row that is not rectilinear, and its area
// comes from the shoelace formula on its first contour, so such a row must have a single contour.
const std::vector<TessellationCase>& tessellationCases()
{
    static const std::vector<TessellationCase> cases = {
        // A concave L: the reflex corner must not be cut off.
        { "concave_L", { { kiv::Vec2(0, 0), kiv::Vec2(2, 0), kiv::Vec2(2, 1), kiv::Vec2(1, 1), kiv::Vec2(1, 2), kiv::Vec2(0, 2) } },
          TT::TESS_POLYGONS_ONLY, TT::TESS_WINDING_ODD, GL_POLYGON, AS_DRAW_ARRAYS, true },
        // A five-pointed star outline (ten vertices, five reflex).
        { "concave_star", { star(0, 0, 3, 1.2f, 5) },
          TT::TESS_POLYGONS_ONLY, TT::TESS_WINDING_ODD, GL_POLYGON, AS_ELEMENTS, false },
        // A comb with deep notches, given clockwise.
        { "clockwise_comb", { { kiv::Vec2(0, 0), kiv::Vec2(0, 3), kiv::Vec2(1, 3), kiv::Vec2(1, 1), kiv::Vec2(2, 1),
                                kiv::Vec2(2, 3), kiv::Vec2(3, 3), kiv::Vec2(3, 1), kiv::Vec2(4, 1), kiv::Vec2(4, 3),
                                kiv::Vec2(5, 3), kiv::Vec2(5, 0) } },
          TT::TESS_EVERY_PRIMITIVE, TT::TESS_WINDING_ODD, GL_POLYGON, AS_DRAW_ARRAYS, true },
        // A square with a square hole; the hole turns the other way.
        { "hole_opposite_winding", { kivtest::rectangle(0, 0, 4, 4), kivtest::rectangle(1, 1, 3, 3, false) },
          TT::TESS_WHOLE_GEOMETRY, TT::TESS_WINDING_ODD, GL_POLYGON, AS_DRAW_ARRAYS, true },
        // The same hole turning the same way: the odd rule still makes it a hole.
        { "hole_same_winding", { kivtest::rectangle(0, 0, 4, 4), kivtest::rectangle(1, 1, 3, 3) },
          TT::TESS_WHOLE_GEOMETRY, TT::TESS_WINDING_ODD, GL_POLYGON, AS_ELEMENTS, true },
        // Two holes and an island inside one of them.
        { "two_holes_and_island", { kivtest::rectangle(0, 0, 9, 4), kivtest::rectangle(1, 1, 4, 3, false),
                                    kivtest::rectangle(5, 1, 8, 3, false), kivtest::rectangle(6, 1.5f, 7, 2.5f) },
          TT::TESS_WHOLE_GEOMETRY, TT::TESS_WINDING_ODD, GL_POLYGON, AS_DRAW_ARRAYS, true },
        // Outline and hole as line loops.
        { "hole_from_line_loops", { kivtest::rectangle(0, 0, 4, 4), kivtest::rectangle(1, 1, 3, 3, false) },
          TT::TESS_WHOLE_GEOMETRY, TT::TESS_WINDING_ODD, GL_LINE_LOOP, AS_ELEMENTS, true },
    };
    return cases;
}

class TessellationCases : public ::testing::TestWithParam<TessellationCase> {};

// Checks one table row from several sides: the input vertices stay in place at the front of the
// array, the output consists of triangle primitives, and those triangles fill the region once,
// without gaps, folds or overlap.
TEST_P(TessellationCases, CoversTheRegionExactlyOnceAndKeepsEveryVertex)
{
    const TessellationCase& c = GetParam();
    kiv::ref_ptr<kiv::Geometry> geometry = makeContourGeometry(c);
    // A deep copy taken before the run, since the tessellator may append to the array held by the
    // geometry and there would be nothing left to compare with.
    const kiv::ref_ptr<kiv::Vec3Array> original = new kiv::Vec3Array(*static_cast<kiv::Vec3Array*>(geometry->getVertexArray()));

    kiv::ref_ptr<kivUtil::Tessellator> tessellator = new kivUtil::Tessellator;
    tessellator->setTessellationType(c.type);
    tessellator->setWindingType(c.winding);
    tessellator->retessellatePolygons(*geometry);

    const kiv::Vec3Array& vertices = *static_cast<kiv::Vec3Array*>(geometry->getVertexArray());
    // Fatal on purpose: the loop below indexes vertices up to the original size and would read
    // past the end of a shorter array. Growth is allowed, because crossings create vertices.
    ASSERT_GE(vertices.size(), original->size());
    for (std::size_t i = 0; i < original->size(); ++i) EXPECT_EQ(vertices[i], (*original)[i]) << "vertex " << i;
    kivtest::expectConsistentArrays(*geometry);

    for (unsigned int i = 0; i < geometry->getNumPrimitiveSets(); ++i)
    {
        // GLU picks among these three modes itself, so the test accepts any mixture and does not
        // fix how a region is split.
        const GLenum mode = geometry->getPrimitiveSet(i)->getMode();
        EXPECT_TRUE(mode == GL_TRIANGLES || mode == GL_TRIANGLE_FAN || mode == GL_TRIANGLE_STRIP) << mode;
    }

    const std::vector<Tri> tris = kivtest::trianglesOf(*geometry);
    ASSERT_FALSE(tris.empty());

    // The polygon's area, from the input alone.
    double expected = 0.0;
    // The rectilinear path honours the winding rule and works for several contours; the shoelace
    // path looks at the outline alone.
    if (c.rectilinear) expected = kivtest::rectilinearRegionArea(c.contours, c.winding);
    else expected = std::fabs(kivtest::shoelace(c.contours.front()));
    // The absolute value makes the check independent of direction, as the comb is given clockwise.
    // The tolerance is relative, one part in ten thousand of the area.
    EXPECT_NEAR(std::fabs(kivtest::signedArea(tris, vertices)), expected, 1e-4 * expected);

    // Output triangles all turn one way (no folded triangle).
    double unsignedSum = 0.0;
    // Summing absolute areas exposes what the signed sum hides. For the L, triangles adding up to
    // +3.5 and one folded triangle of -0.5 give the right signed area of 3, but an unsigned sum of
    // 4.
    for (const Tri& t : tris) unsignedSum += 0.5 * std::fabs(kivtest::cross2(vertices[t[0]], vertices[t[1]], vertices[t[2]]));
    EXPECT_NEAR(unsignedSum, expected, 1e-4 * expected);

    // The right total area could still lie in the wrong place, for instance with a notch filled
    // and an arm missing, so the triangles are also compared with the contours under the winding
    // rule.
    EXPECT_GT(kivtest::expectCoverageByRule(tris, vertices, c.contours, c.winding), 100);
}

// The case name becomes part of the test name, so GoogleTest needs it to be unique and made of
// letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Tessellator, TessellationCases, ::testing::ValuesIn(tessellationCases()),
                         [](const ::testing::TestParamInfo<TessellationCase>& param) { return std::string(param.param.name); });

// Three overlapping contours give winding numbers -1 to 2, so that every rule selects a
// different, non-empty region.
std::vector<Contour> overlappingContours()
{
    // The first two squares turn counter-clockwise and share the area from (2, 2) to (4, 4), where
    // the winding number is 2. The third rectangle turns the other way: it gives -1 on its own and
    // cancels the first to 0 between (3, 0) and (4, 1). The outlines cross at four points: (4, 2),
    // (2, 4), (3, 0) and (4, 1).
    return { kivtest::rectangle(0, 0, 4, 4), kivtest::rectangle(2, 2, 6, 6), kivtest::rectangle(3, -2, 8, 1, false) };
}

class WindingRules : public ::testing::TestWithParam<kivUtil::Tessellator::WindingType> {};

// Runs the same three contours under one winding rule per instance. The reference area is computed
// with that rule too, so the test fails if the setting is ignored.
TEST_P(WindingRules, SelectTheRegionOfTheirWindingNumbers)
{
    TessellationCase c = { "overlap", overlappingContours(), TT::TESS_WHOLE_GEOMETRY, GetParam(), GL_POLYGON,
                           AS_DRAW_ARRAYS, true };
    kiv::ref_ptr<kiv::Geometry> geometry = makeContourGeometry(c);

    kiv::ref_ptr<kivUtil::Tessellator> tessellator = new kivUtil::Tessellator;
    tessellator->setTessellationType(TT::TESS_WHOLE_GEOMETRY);
    tessellator->setWindingType(GetParam());
    tessellator->retessellatePolygons(*geometry);

    const kiv::Vec3Array& vertices = *static_cast<kiv::Vec3Array*>(geometry->getVertexArray());
    const std::vector<Tri> tris = kivtest::trianglesOf(*geometry);
    const double expected = kivtest::rectilinearRegionArea(c.contours, GetParam());
    // Guards the comparison below: with an expected area of 0 the tolerance would be 0 as well,
    // and an empty result would pass.
    ASSERT_GT(expected, 0.0);
    double area = 0.0;
    // Absolute areas are added, so the direction in which the triangles turn plays no part here.
    for (const Tri& t : tris) area += 0.5 * std::fabs(kivtest::cross2(vertices[t[0]], vertices[t[1]], vertices[t[2]]));
    EXPECT_NEAR(area, expected, 1e-4 * expected);
    EXPECT_GT(kivtest::expectCoverageByRule(tris, vertices, c.contours, GetParam()), 100);
    // The crossing edges add vertices; every array stays consistent.
    EXPECT_GT(vertices.size(), 12u);
    kivtest::expectConsistentArrays(*geometry);
}

// Expected areas for the five rules. Winding 1 covers 11 + 12 = 23, winding 2 covers 4 and winding
// -1 covers 14. That makes 37 for odd, 41 for nonzero, 27 for positive, 14 for negative and 4 for
// an absolute value of at least two; no two agree, so mixing up rules is noticed.
INSTANTIATE_TEST_SUITE_P(Tessellator, WindingRules,
                         ::testing::Values(TT::TESS_WINDING_ODD, TT::TESS_WINDING_NONZERO, TT::TESS_WINDING_POSITIVE,
                                           TT::TESS_WINDING_NEGATIVE, TT::TESS_WINDING_ABS_GEQ_TWO));

// Pins the numbers behind the enumerators. Tests here pass either a WindingType or
// GLU_TESS_WINDING_ODD to the same coverage helper, which works only while both use the same
// values.
TEST(Tessellator, WindingRuleValuesAreTheGluConstants)
{
    EXPECT_EQ(TT::TESS_WINDING_ODD, 100130);
    EXPECT_EQ(TT::TESS_WINDING_NONZERO, 100131);
    EXPECT_EQ(TT::TESS_WINDING_POSITIVE, 100132);
    EXPECT_EQ(TT::TESS_WINDING_NEGATIVE, 100133);
    EXPECT_EQ(TT::TESS_WINDING_ABS_GEQ_TWO, 100134);
    EXPECT_EQ(TT::TESS_WHOLE_GEOMETRY, 0);
    EXPECT_EQ(TT::TESS_EVERY_PRIMITIVE, 1);
    EXPECT_EQ(TT::TESS_POLYGONS_ONLY, 2);

    // The defaults matter to the rest of the file: several tests call retessellatePolygons on a
    // fresh tessellator and rely on the odd rule, on polygons only and on filled output.
    kiv::ref_ptr<kivUtil::Tessellator> tessellator = new kivUtil::Tessellator;
    EXPECT_EQ(tessellator->getWindingType(), TT::TESS_WINDING_ODD);
    EXPECT_EQ(tessellator->getTessellationType(), TT::TESS_POLYGONS_ONLY);
    EXPECT_FALSE(tessellator->getBoundaryOnly());
}

// With boundary-only output there are no triangles to measure, so the region is identified by its
// rim: the total length, the signed area enclosed, and the distance of the loop vertices from the
// input contours.
TEST(Tessellator, BoundaryOnlyGivesLineLoopsAlongTheRegionsRim)
{
    const std::vector<Contour> contours = { kivtest::rectangle(0, 0, 4, 4), kivtest::rectangle(1, 1, 3, 3) };
    kiv::ref_ptr<kiv::Geometry> geometry = new kiv::Geometry;
    kiv::ref_ptr<kiv::Vec3Array> vertices = new kiv::Vec3Array;
    kivtest::appendContours(*vertices, contours);
    // Vertex 8, after the two squares of four vertices each. It belongs to the point set and lies
    // outside the contours.
    vertices->push_back(kiv::Vec3(9, 9, 0));
    geometry->setVertexArray(vertices.get());
    geometry->addPrimitiveSet(new kiv::DrawArrays(GL_POLYGON, 0, 4));
    geometry->addPrimitiveSet(new kiv::DrawArrays(GL_POLYGON, 4, 4));
    // Held by a ref_ptr so that the object outlives any removal from the geometry and can be
    // compared by address afterwards.
    kiv::ref_ptr<kiv::PrimitiveSet> points = new kiv::DrawArrays(GL_POINTS, 8, 1);
    geometry->addPrimitiveSet(points.get());

    kiv::ref_ptr<kivUtil::Tessellator> tessellator = new kivUtil::Tessellator;
    tessellator->setTessellationType(TT::TESS_WHOLE_GEOMETRY);
    tessellator->setBoundaryOnly(true);
    EXPECT_TRUE(tessellator->getBoundaryOnly());
    tessellator->retessellatePolygons(*geometry);

    // The point set plus at least two loops, one for the outer rim and one for the hole.
    ASSERT_GE(geometry->getNumPrimitiveSets(), 3u);
    // The points set is kept and comes first; every new set is a loop.
    EXPECT_EQ(geometry->getPrimitiveSet(0), points.get());
    double length = 0.0, signedArea = 0.0;
    for (unsigned int i = 1; i < geometry->getNumPrimitiveSets(); ++i)
    {
        const kiv::PrimitiveSet* loop = geometry->getPrimitiveSet(i);
        EXPECT_EQ(loop->getMode(), static_cast<GLenum>(GL_LINE_LOOP));
        const std::vector<unsigned int> idx = kivtest::indicesOf(*loop);
        std::vector<kiv::Vec2> ring;
        for (unsigned int k : idx)
        {
            const kiv::Vec3& v = (*vertices)[k];
            ring.push_back(kiv::Vec2(v.x(), v.y()));
            // Boundary output may only run along the input edges; a diagonal through the interior
            // would put no new vertex off the contours, but it would change the length checked
            // below.
            EXPECT_LT(kivtest::distanceToContours(ring.back(), contours), 1e-5);
        }
        // The modulo closes the loop: in a ring of four, k = 3 pairs the last vertex with the
        // first. For an empty ring the body never runs, so there is no division by zero.
        for (std::size_t k = 0; k < ring.size(); ++k) length += (ring[(k + 1) % ring.size()] - ring[k]).length();
        // Signed areas are added so that direction counts: 16 - 4 = 12 when the hole turns against
        // the rim, but 20 if both turned the same way.
        signedArea += kivtest::shoelace(ring);
    }
    EXPECT_NEAR(length, 16.0 + 8.0, 1e-4);
    // Outer rim counter-clockwise, hole clockwise: the loops enclose the region's area.
    EXPECT_NEAR(std::fabs(signedArea), 12.0, 1e-4);
}

// Covers the default type, where a polygon is replaced by new sets and a primitive of another mode
// is left alone. The kept set ends up behind the replacements, so its position in the list may
// change while the object stays the same.
TEST(Tessellator, DefaultSettingsReplaceOnlyThePolygonAndKeepTheOtherSetsAfterIt)
{
    // A concave hexagon then an independent triangle.
    kiv::ref_ptr<kiv::Geometry> geometry = new kiv::Geometry;
    kiv::ref_ptr<kiv::Vec3Array> vertices = new kiv::Vec3Array;
    kivtest::appendContours(*vertices, { { kiv::Vec2(0, 0), kiv::Vec2(4, 0), kiv::Vec2(4, 3), kiv::Vec2(2, 1),
                                           kiv::Vec2(0, 3), kiv::Vec2(-1, 1) },
                                         { kiv::Vec2(5, 0), kiv::Vec2(6, 0), kiv::Vec2(5, 1) } });
    geometry->setVertexArray(vertices.get());
    geometry->addPrimitiveSet(new kiv::DrawArrays(GL_POLYGON, 0, 6));
    // Uses vertices 6 to 8, following the six of the hexagon. The extra reference keeps the
    // address comparable after the run.
    kiv::ref_ptr<kiv::PrimitiveSet> triangles = new kiv::DrawArrays(GL_TRIANGLES, 6, 3);
    geometry->addPrimitiveSet(triangles.get());

    kiv::ref_ptr<kivUtil::Tessellator> tessellator = new kivUtil::Tessellator;
    tessellator->retessellatePolygons(*geometry);

    ASSERT_GE(geometry->getNumPrimitiveSets(), 2u);
    EXPECT_EQ(geometry->getPrimitiveSet(geometry->getNumPrimitiveSets() - 1), triangles.get());
    // Everything before the last set must be a replacement. With nine vertices the indices fit in
    // a byte, which fixes the expected type.
    for (unsigned int i = 0; i + 1 < geometry->getNumPrimitiveSets(); ++i)
        EXPECT_EQ(geometry->getPrimitiveSet(i)->getType(), kiv::PrimitiveSet::DrawElementsUBytePrimitiveType);
    // Two matches the number of input sets, the hexagon and the triangle, and not the number of
    // polygons that were tessellated.
    EXPECT_EQ(tessellator->getContours().size(), 2u);

    // Only the replacement sets: their triangles cover the hexagon.
    kiv::ref_ptr<kiv::Geometry> replacement = new kiv::Geometry;
    replacement->setVertexArray(vertices.get());
    // A second geometry shares the vertex array but leaves out the kept triangle, which would
    // otherwise add its own area of 0.5 to the sum.
    for (unsigned int i = 0; i + 1 < geometry->getNumPrimitiveSets(); ++i) replacement->addPrimitiveSet(geometry->getPrimitiveSet(i));
    const std::vector<Tri> tris = kivtest::trianglesOf(*replacement);
    const Contour hexagon = { kiv::Vec2(0, 0), kiv::Vec2(4, 0), kiv::Vec2(4, 3), kiv::Vec2(2, 1), kiv::Vec2(0, 3), kiv::Vec2(-1, 1) };
    // No absolute value here: the hexagon's area of 9.5 must come back with the sign of the input,
    // so a result facing the other way fails.
    EXPECT_NEAR(kivtest::signedArea(tris, *vertices), kivtest::shoelace(hexagon), 1e-5);
    kivtest::expectCoverageByRule(tris, *vertices, { hexagon }, GLU_TESS_WINDING_ODD);
}

// A polygon of three vertices is already a triangle, and quads are not polygons, so the default
// type has nothing to do. Comparing addresses shows that the sets were not replaced by equal
// copies, and the vertex count of 3 + 4 = 7 shows that nothing was appended.
TEST(Tessellator, ShortPolygonsAndOtherModesAreKeptInPerPrimitiveModes)
{
    kiv::ref_ptr<kiv::Geometry> geometry = new kiv::Geometry;
    kiv::ref_ptr<kiv::Vec3Array> vertices = new kiv::Vec3Array;
    kivtest::appendContours(*vertices, { { kiv::Vec2(0, 0), kiv::Vec2(1, 0), kiv::Vec2(0, 1) },
                                         kivtest::rectangle(2, 0, 3, 1) });
    geometry->setVertexArray(vertices.get());
    kiv::ref_ptr<kiv::PrimitiveSet> triangle = new kiv::DrawArrays(GL_POLYGON, 0, 3);
    kiv::ref_ptr<kiv::PrimitiveSet> quads = new kiv::DrawArrays(GL_QUADS, 3, 4);
    geometry->addPrimitiveSet(triangle.get());
    geometry->addPrimitiveSet(quads.get());

    kiv::ref_ptr<kivUtil::Tessellator> tessellator = new kivUtil::Tessellator;
    tessellator->retessellatePolygons(*geometry);
    ASSERT_EQ(geometry->getNumPrimitiveSets(), 2u);
    EXPECT_EQ(geometry->getPrimitiveSet(0), triangle.get());
    EXPECT_EQ(geometry->getPrimitiveSet(1), quads.get());
    EXPECT_EQ(vertices->size(), 7u);
}

// Picks the strip mode and whether the vertices are reached through an index list or directly,
// since the tessellator must derive the strip's outline in both situations.
struct StripCase
{
    const char* name;
    GLenum mode;
    bool indexed;
};

class StripOutlines : public ::testing::TestWithParam<StripCase> {};

// A zigzag strip over the band 0 <= y <= 1, 0 <= x <= 3:  1---3---5
//                                                          |\  |\  |
//                                                          0---2---4
TEST_P(StripOutlines, CoverTheStripsBandFacingTheSameWay)
{
    kiv::ref_ptr<kiv::Geometry> geometry = new kiv::Geometry;
    kiv::ref_ptr<kiv::Vec3Array> vertices = new kiv::Vec3Array;
    // Each column adds its bottom vertex and then its top one, so column i owns indices 2i and 2i
    // + 1. This order is valid for triangle strips and quad strips alike, which lets one array
    // serve all the cases.
    for (int i = 0; i < 4; ++i)
    {
        vertices->push_back(kiv::Vec3(static_cast<float>(i), 0.0f, 0.0f));
        vertices->push_back(kiv::Vec3(static_cast<float>(i), 1.0f, 0.0f));
    }
    geometry->setVertexArray(vertices.get());
    if (GetParam().indexed)
    {
        kiv::DrawElementsUByte* elements = new kiv::DrawElementsUByte(GetParam().mode);
        for (GLubyte i = 0; i < 8; ++i) elements->push_back(i);
        geometry->addPrimitiveSet(elements);
    }
    else
    {
        geometry->addPrimitiveSet(new kiv::DrawArrays(GetParam().mode, 0, 8));
    }
    // Measured before the run, because tessellation replaces the strip. It serves as the reference
    // for both size and facing.
    const double stripArea = kivtest::signedArea(kivtest::trianglesOf(*geometry), *vertices);

    kiv::ref_ptr<kivUtil::Tessellator> tessellator = new kivUtil::Tessellator;
    // Strips are not GL_POLYGON, so the default type would leave them as they are and the
    // comparison would prove nothing.
    tessellator->setTessellationType(TT::TESS_EVERY_PRIMITIVE);
    tessellator->retessellatePolygons(*geometry);

    const std::vector<Tri> tris = kivtest::trianglesOf(*geometry);
    EXPECT_EQ(vertices->size(), 8u);
    // Same area with the same sign: the front face is kept.
    EXPECT_NEAR(kivtest::signedArea(tris, *vertices), stripArea, 1e-5);
    // The strip begins (0, 0), (0, 1), (1, 0), which turns clockwise, so its signed area is
    // negative; only the magnitude is 3.
    EXPECT_NEAR(std::fabs(stripArea), 3.0, 1e-5);
    kivtest::expectCoverageByRule(tris, *vertices, { kivtest::rectangle(0, 0, 3, 1) }, GLU_TESS_WINDING_ODD);
}

INSTANTIATE_TEST_SUITE_P(Tessellator, StripOutlines,
                         ::testing::Values(StripCase{ "triangle_strip", GL_TRIANGLE_STRIP, false },
                                           StripCase{ "triangle_strip_indexed", GL_TRIANGLE_STRIP, true },
                                           StripCase{ "quad_strip", GL_QUAD_STRIP, false },
                                           StripCase{ "quad_strip_indexed", GL_QUAD_STRIP, true }),
                         [](const ::testing::TestParamInfo<StripCase>& param) { return std::string(param.param.name); });

// Checks that a vertex created at a crossing gets a value in each attribute array, and that the
// value is the interpolated one and not a copy of a corner's.
TEST(Tessellator, SelfIntersectionAddsAVertexToEveryPerVertexArray)
{
    // A bow-tie whose edges cross at (1, 1). Every attribute is a linear function of the
    // position, so the interpolated values at the new vertex must follow that function.
    kiv::ref_ptr<kiv::Geometry> geometry = new kiv::Geometry;
    kiv::ref_ptr<kiv::Vec3Array> vertices = new kiv::Vec3Array;
    kivtest::appendContours(*vertices, { { kiv::Vec2(0, 0), kiv::Vec2(2, 2), kiv::Vec2(2, 0), kiv::Vec2(0, 2) } });
    kiv::ref_ptr<kiv::Vec3Array> normals = new kiv::Vec3Array;
    kiv::ref_ptr<kiv::Vec4Array> colors = new kiv::Vec4Array;
    kiv::ref_ptr<kiv::Vec2Array> texCoords = new kiv::Vec2Array;
    kiv::ref_ptr<kiv::FloatArray> fog = new kiv::FloatArray;
    for (const kiv::Vec3& v : *vertices)
    {
        // The x component runs from -1 at x = 0 to 1 at x = 2, so the corner normals are not of
        // unit length. At the crossing x = 1 it cancels to 0.
        normals->push_back(kiv::Vec3(v.x() - 1.0f, 0.0f, 1.0f));
        colors->push_back(kiv::Vec4(v.x() / 2, v.y() / 2, 0.5f, 1.0f));
        texCoords->push_back(kiv::Vec2(v.x() / 4, v.y() / 4));
        fog->push_back(v.x() + v.y());
    }
    geometry->setVertexArray(vertices.get());
    geometry->setNormalArray(normals.get(), kiv::Geometry::BIND_PER_VERTEX);
    geometry->setColorArray(colors.get(), kiv::Geometry::BIND_PER_VERTEX);
    geometry->setFogCoordArray(fog.get(), kiv::Geometry::BIND_PER_VERTEX);
    geometry->setTexCoordArray(0, texCoords.get());
    geometry->addPrimitiveSet(new kiv::DrawArrays(GL_POLYGON, 0, 4));

    // Has to exist before the tessellator runs, or the notice about the crossing would not be
    // counted.
    kivtest::NotifyCapture capture;
    kiv::ref_ptr<kivUtil::Tessellator> tessellator = new kivUtil::Tessellator;
    tessellator->retessellatePolygons(*geometry);

    // Fatal, because the lines below read element 4, the fifth vertex, which exists only if the
    // crossing created exactly one.
    ASSERT_EQ(vertices->size(), 5u);
    const kiv::Vec3& created = (*vertices)[4];
    EXPECT_NEAR(created.x(), 1.0f, 1e-6);
    EXPECT_NEAR(created.y(), 1.0f, 1e-6);
    kivtest::expectConsistentArrays(*geometry);
    EXPECT_EQ(normals->size(), 5u);
    EXPECT_NEAR((*normals)[4].length(), 1.0f, 1e-6);
    // The two crossing edges' normals, (-1,0,1)...(1,0,1), average to (0,0,1).
    EXPECT_NEAR((*normals)[4].z(), 1.0f, 1e-5);
    // Follows from the functions used to fill the arrays, taken at (1, 1): the colour is 1/2 in x
    // and y, the texture coordinate 1/4, and the fog value 1 + 1 = 2.
    EXPECT_NEAR((*colors)[4].x(), 0.5f, 1e-6);
    EXPECT_NEAR((*colors)[4].y(), 0.5f, 1e-6);
    EXPECT_NEAR((*colors)[4].w(), 1.0f, 1e-6);
    EXPECT_NEAR((*texCoords)[4].x(), 0.25f, 1e-6);
    EXPECT_NEAR((*texCoords)[4].y(), 0.25f, 1e-6);
    EXPECT_NEAR((*fog)[4], 2.0f, 1e-5);
    // The user is told once for the whole polygon.
    EXPECT_EQ(capture.count(kiv::NOTICE, "intersects itself"), 1);

    // Odd rule: the two lobes, area 2, and nothing between them.
    const std::vector<Tri> tris = kivtest::trianglesOf(*geometry);
    double area = 0.0;
    // The two lobes of a bow-tie wind in opposite directions, so the input's signed area is 0.
    // Adding absolute areas gives 1 + 1 = 2.
    for (const Tri& t : tris) area += 0.5 * std::fabs(kivtest::cross2((*vertices)[t[0]], (*vertices)[t[1]], (*vertices)[t[2]]));
    EXPECT_NEAR(area, 2.0, 1e-5);
    kivtest::expectCoverageByRule(tris, *vertices, { { kiv::Vec2(0, 0), kiv::Vec2(2, 2), kiv::Vec2(2, 0), kiv::Vec2(0, 2) } },
                                  GLU_TESS_WINDING_ODD);
}

// One primitive set can hold several polygons as run lengths. The default type handles each run
// separately, while whole-geometry mode cannot use the set as a contour: it reports a notice and
// the set disappears from the result.
TEST(Tessellator, DrawArrayLengthsAreTessellatedRunByRunOrDroppedInWholeGeometryMode)
{
    const std::vector<Contour> runs = { kivtest::rectangle(0, 0, 1, 1),
                                        { kiv::Vec2(2, 0), kiv::Vec2(4, 0), kiv::Vec2(4, 2), kiv::Vec2(3, 1), kiv::Vec2(2, 2) } };
    // Returns a fresh geometry on each call, since retessellatePolygons changes the one it is
    // given. The lambda refers to runs by reference and must not outlive it.
    auto make = [&runs]()
    {
        kiv::ref_ptr<kiv::Geometry> geometry = new kiv::Geometry;
        kiv::ref_ptr<kiv::Vec3Array> vertices = new kiv::Vec3Array;
        kivtest::appendContours(*vertices, runs);
        geometry->setVertexArray(vertices.get());
        kiv::DrawArrayLengths* lengths = new kiv::DrawArrayLengths(GL_POLYGON, 0);
        // The lengths must agree with the sizes of the two runs: the square takes vertices 0 to 3
        // and the notched pentagon 4 to 8.
        lengths->push_back(4);
        lengths->push_back(5);
        geometry->addPrimitiveSet(lengths);
        return geometry;
    };

    kiv::ref_ptr<kiv::Geometry> perPrimitive = make();
    kiv::ref_ptr<kivUtil::Tessellator> tessellator = new kivUtil::Tessellator;
    tessellator->retessellatePolygons(*perPrimitive);
    const kiv::Vec3Array& vertices = *static_cast<kiv::Vec3Array*>(perPrimitive->getVertexArray());
    const std::vector<Tri> tris = kivtest::trianglesOf(*perPrimitive);
    // The square contributes 1 and the pentagon 3, a 2 by 2 square less the notch of area 1,
    // giving 4 in total with the sign of the input.
    EXPECT_NEAR(kivtest::signedArea(tris, vertices), 1.0 + kivtest::shoelace(runs[1]), 1e-5);
    // Each run is a tessellation of its own: no triangle mixes vertices of both.
    for (const Tri& t : tris)
    {
        // Vertices below 4 belong to the square, so the first corner tells which run the other two
        // must come from.
        const bool first = t[0] < 4;
        EXPECT_EQ(t[1] < 4, first);
        EXPECT_EQ(t[2] < 4, first);
    }

    kiv::ref_ptr<kiv::Geometry> whole = make();
    // Created after the per-primitive pass, so only messages from the whole-geometry pass are
    // counted.
    kivtest::NotifyCapture capture;
    kiv::ref_ptr<kivUtil::Tessellator> wholeTessellator = new kivUtil::Tessellator;
    wholeTessellator->setTessellationType(TT::TESS_WHOLE_GEOMETRY);
    wholeTessellator->retessellatePolygons(*whole);
    EXPECT_EQ(capture.count(kiv::NOTICE, "Tessellator::addContour(primitive, vertices) : Primitive type 2 not handled"), 1);
    // The set is taken out although nothing replaces it, leaving the geometry without primitives.
    EXPECT_EQ(whole->getNumPrimitiveSets(), 0u);
}

// Pairs a vertex count with the index type the output must use. The counts sit around the points
// where the type changes.
struct IndexWidthCase
{
    unsigned int numVertices;
    kiv::PrimitiveSet::Type expected;
};

class IndexWidth : public ::testing::TestWithParam<IndexWidthCase> {};

// Uses a convex outline because it has no crossings: the vertex count stays at n, and the type of
// the new primitive sets depends on n alone.
TEST_P(IndexWidth, FollowsTheVertexCount)
{
    // A convex polygon of n vertices on a circle.
    const unsigned int n = GetParam().numVertices;
    kiv::ref_ptr<kiv::Geometry> geometry = new kiv::Geometry;
    kiv::ref_ptr<kiv::Vec3Array> vertices = new kiv::Vec3Array;
    for (unsigned int i = 0; i < n; ++i)
    {
        const double angle = 2.0 * 3.14159265358979323846 * i / n;
        vertices->push_back(kiv::Vec3(static_cast<float>(100.0 * std::cos(angle)), static_cast<float>(100.0 * std::sin(angle)), 0.0f));
    }
    geometry->setVertexArray(vertices.get());
    geometry->addPrimitiveSet(new kiv::DrawArrays(GL_POLYGON, 0, static_cast<GLsizei>(n)));

    kiv::ref_ptr<kivUtil::Tessellator> tessellator = new kivUtil::Tessellator;
    tessellator->retessellatePolygons(*geometry);
    ASSERT_GT(geometry->getNumPrimitiveSets(), 0u);
    unsigned int largest = 0;
    for (unsigned int i = 0; i < geometry->getNumPrimitiveSets(); ++i)
    {
        EXPECT_EQ(geometry->getPrimitiveSet(i)->getType(), GetParam().expected);
        // Finds the highest index in the output. It must be n - 1, which a type that is too narrow
        // could not hold: index 69999 cut to 16 bits would become 69999 - 65536 = 4463.
        for (unsigned int index : kivtest::indicesOf(*geometry->getPrimitiveSet(i))) largest = std::max(largest, index);
    }
    EXPECT_EQ(largest, n - 1);
    EXPECT_EQ(vertices->size(), n);
}

// The switch to 16 bits happens at 256 vertices, even though the highest index, 255, would still
// fit in a byte: the choice follows the count and not the largest index. 70000 lies beyond the
// 16-bit range and needs 32-bit indices.
INSTANTIATE_TEST_SUITE_P(Tessellator, IndexWidth,
                         ::testing::Values(IndexWidthCase{ 255, kiv::PrimitiveSet::DrawElementsUBytePrimitiveType },
                                           IndexWidthCase{ 256, kiv::PrimitiveSet::DrawElementsUShortPrimitiveType },
                                           IndexWidthCase{ 300, kiv::PrimitiveSet::DrawElementsUShortPrimitiveType },
                                           IndexWidthCase{ 70000, kiv::PrimitiveSet::DrawElementsUIntPrimitiveType }));

// With an index array the normals no longer match the vertices one to one: here one normal serves
// six vertices. The L is concave and would be replaced under the default settings, so finding the
// same set object shows that the geometry was skipped.
TEST(Tessellator, GeometriesWithIndexArraysAreNotTouched)
{
    kiv::ref_ptr<kiv::Geometry> geometry = new kiv::Geometry;
    kiv::ref_ptr<kiv::Vec3Array> vertices = new kiv::Vec3Array;
    kivtest::appendContours(*vertices, { { kiv::Vec2(0, 0), kiv::Vec2(2, 0), kiv::Vec2(2, 1), kiv::Vec2(1, 1), kiv::Vec2(1, 2), kiv::Vec2(0, 2) } });
    geometry->setVertexArray(vertices.get());
    kiv::ref_ptr<kiv::Vec3Array> normals = new kiv::Vec3Array(1);
    geometry->setNormalArray(normals.get(), kiv::Geometry::BIND_PER_VERTEX);
    kiv::ref_ptr<kiv::UIntArray> normalIndices = new kiv::UIntArray(6);
    geometry->setNormalIndices(normalIndices.get());
    kiv::ref_ptr<kiv::PrimitiveSet> polygon = new kiv::DrawArrays(GL_POLYGON, 0, 6);
    geometry->addPrimitiveSet(polygon.get());

    kiv::ref_ptr<kivUtil::Tessellator> tessellator = new kivUtil::Tessellator;
    tessellator->retessellatePolygons(*geometry);
    ASSERT_EQ(geometry->getNumPrimitiveSets(), 1u);
    EXPECT_EQ(geometry->getPrimitiveSet(0), polygon.get());
}

// Changing the winding rule on a geometry that is already tessellated must start from the original
// contours, not from the triangles of the last run. The contours are kept by the tessellator, so
// the same instance has to be used for each run.
TEST(Tessellator, WholeGeometryRetessellationStartsAgainFromTheRecordedContours)
{
    TessellationCase c = { "overlap", overlappingContours(), TT::TESS_WHOLE_GEOMETRY, TT::TESS_WINDING_ODD, GL_POLYGON,
                           AS_DRAW_ARRAYS, true };
    kiv::ref_ptr<kiv::Geometry> geometry = makeContourGeometry(c);
    const unsigned int inputVertices = geometry->getVertexArray()->getNumElements();

    kiv::ref_ptr<kivUtil::Tessellator> tessellator = new kivUtil::Tessellator;
    tessellator->setTessellationType(TT::TESS_WHOLE_GEOMETRY);
    tessellator->retessellatePolygons(*geometry);
    const unsigned int afterOdd = geometry->getVertexArray()->getNumElements();
    // Makes sure the first run did create vertices; otherwise the constant count checked in the
    // loop would say nothing about dropping them.
    ASSERT_GT(afterOdd, inputVertices);

    // Goes to another rule and then back. Triangles of the positive region could not give the odd
    // region again, since the part with winding number -1 is missing from them. The crossings do
    // not depend on the rule, so the vertex count should stay the same.
    for (TT::WindingType rule : { TT::TESS_WINDING_POSITIVE, TT::TESS_WINDING_ODD })
    {
        tessellator->setWindingType(rule);
        tessellator->retessellatePolygons(*geometry);
        // The created vertices of the last run are dropped before new ones are made.
        EXPECT_EQ(geometry->getVertexArray()->getNumElements(), afterOdd);
        const kiv::Vec3Array& vertices = *static_cast<kiv::Vec3Array*>(geometry->getVertexArray());
        kivtest::expectCoverageByRule(kivtest::trianglesOf(*geometry), vertices, c.contours, rule);
    }
}

TEST(Tessellator, ContourInterfaceRecordsTheEmittedPrimitives)
{
    // A concave quadrilateral (dart) fed by hand.
    std::vector<kiv::Vec3> dart = { kiv::Vec3(0, 0, 0), kiv::Vec3(2, 1, 0), kiv::Vec3(4, 0, 0), kiv::Vec3(2, 3, 0) };
    // Declared after dart and so destroyed before it, which matters because the recorded
    // primitives point into that vector.
    kiv::ref_ptr<kivUtil::Tessellator> tessellator = new kivUtil::Tessellator;
    tessellator->beginTessellation();
    tessellator->beginContour();
    // Hands over the address of each element. The vector must not be resized from here on, or the
    // pointers stored in the primitives would dangle.
    for (kiv::Vec3& v : dart) tessellator->addVertex(&v);
    tessellator->endContour();
    tessellator->endTessellation();

    std::size_t numTriangles = 0;
    double area = 0.0;
    for (const kiv::ref_ptr<TT::Prim>& prim : tessellator->getPrimList())
    {
        std::vector<unsigned int> idx;
        for (kiv::Vec3* v : prim->_vertices)
        {
            // A simple outline needs no new vertex, so each pointer must lie inside dart. The
            // check also protects the subtraction below, which yields an index only for pointers
            // into the same array.
            ASSERT_TRUE(v >= &dart.front() && v <= &dart.back());
            idx.push_back(static_cast<unsigned int>(v - &dart.front()));
        }
        std::vector<Tri> tris;
        // Splits a fan, strip or triangle list into single triangles according to the recorded
        // mode, so they can be counted alike.
        kivtest::appendTriangles(prim->_mode, idx, tris);
        kiv::ref_ptr<kiv::Vec3Array> positions = new kiv::Vec3Array(dart.begin(), dart.end());
        area += kivtest::signedArea(tris, *positions);
        numTriangles += tris.size();
    }
    // A simple quadrilateral: two triangles, whatever primitives GLU chose.
    EXPECT_EQ(numTriangles, 2u);
    // The dart covers 4: the triangle over the base has area 6 and the dent at (2, 1) takes away
    // 2. The triangles' signed sum must be positive, so they have to turn counter-clockwise.
    EXPECT_NEAR(area, std::fabs(kivtest::shoelace({ kiv::Vec2(0, 0), kiv::Vec2(2, 1), kiv::Vec2(4, 0), kiv::Vec2(2, 3) })), 1e-5);

    tessellator->reset();
    EXPECT_TRUE(tessellator->getPrimList().empty());
}

}

TEST(Tessellator, RepeatedWholeGeometryPassesKeepEveryPerVertexArrayAligned)
{
    // Per-vertex arrays of every interpolated kind, secondary colours included: each pass
    // drops the values the previous one appended for its created vertices, so every array
    // keeps exactly one value per vertex however often the geometry is retessellated.
    TessellationCase c = { "overlap", overlappingContours(), TT::TESS_WHOLE_GEOMETRY, TT::TESS_WINDING_ODD, GL_POLYGON,
                           AS_DRAW_ARRAYS, true };
    kiv::ref_ptr<kiv::Geometry> geometry = makeContourGeometry(c);
    const unsigned int n = geometry->getVertexArray()->getNumElements();
    // Each array gets n elements, one per vertex, to start aligned. The element types differ on
    // purpose, so that floats, bytes, shorts and vectors all go through the step that removes
    // appended values.
    geometry->setFogCoordArray(new kiv::FloatArray(n), kiv::Geometry::BIND_PER_VERTEX);
    geometry->setColorArray(new kiv::Vec4ubArray(n), kiv::Geometry::BIND_PER_VERTEX);
    geometry->setSecondaryColorArray(new kiv::Vec3Array(n), kiv::Geometry::BIND_PER_VERTEX);
    geometry->setTexCoordArray(0, new kiv::UShortArray(n));
    geometry->setTexCoordArray(1, new kiv::Vec2Array(n));

    kiv::ref_ptr<kivUtil::Tessellator> tessellator = new kivUtil::Tessellator;
    tessellator->setTessellationType(TT::TESS_WHOLE_GEOMETRY);
    // The first pass has nothing to remove; the later ones have. If a pass creates k vertices and
    // an array is not cut back, that array holds n + 2k values after the second pass while the
    // vertex array holds n + k.
    for (int pass = 0; pass < 3; ++pass)
    {
        tessellator->retessellatePolygons(*geometry);
        const unsigned int vertices = geometry->getVertexArray()->getNumElements();
        // Without created vertices the sizes would agree even if no attribute were ever appended
        // or removed.
        ASSERT_GT(vertices, n) << "the contours cross, so vertices are created";
        EXPECT_EQ(geometry->getFogCoordArray()->getNumElements(), vertices) << "pass " << pass;
        EXPECT_EQ(geometry->getColorArray()->getNumElements(), vertices) << "pass " << pass;
        EXPECT_EQ(geometry->getSecondaryColorArray()->getNumElements(), vertices) << "pass " << pass;
        EXPECT_EQ(geometry->getTexCoordArray(0)->getNumElements(), vertices) << "pass " << pass;
        EXPECT_EQ(geometry->getTexCoordArray(1)->getNumElements(), vertices) << "pass " << pass;
    }
}

TEST(Tessellator, ArraysNotBoundPerVertexKeepAllTheirValues)
{
    // One colour per primitive set, more sets than vertices: none of them belongs to a
    // vertex, so none may be cut off at the vertex count.
    kiv::ref_ptr<kiv::Geometry> geometry = new kiv::Geometry;
    kiv::ref_ptr<kiv::Vec3Array> vertices = new kiv::Vec3Array;
    kivtest::appendContours(*vertices, { kivtest::rectangle(0, 0, 2, 2) });
    geometry->setVertexArray(vertices.get());
    geometry->addPrimitiveSet(new kiv::DrawArrays(GL_POLYGON, 0, 4));
    // Brings the number of sets to five against four vertices. Cutting the colours to the vertex
    // count would lose the fifth one.
    for (GLint i = 0; i < 4; ++i) geometry->addPrimitiveSet(new kiv::DrawArrays(GL_POINTS, i, 1));
    kiv::ref_ptr<kiv::Vec4Array> colors = new kiv::Vec4Array;
    for (int i = 0; i < 5; ++i) colors->push_back(kiv::Vec4(0.1f * i, 0.0f, 0.0f, 1.0f));
    geometry->setColorArray(colors.get(), kiv::Geometry::BIND_PER_PRIMITIVE_SET);
    kiv::ref_ptr<kiv::Vec3Array> normals = new kiv::Vec3Array;
    normals->assign(5, kiv::Vec3(0, 0, 1));
    geometry->setNormalArray(normals.get(), kiv::Geometry::BIND_PER_PRIMITIVE_SET);

    kiv::ref_ptr<kivUtil::Tessellator> tessellator = new kivUtil::Tessellator;
    tessellator->retessellatePolygons(*geometry);

    ASSERT_EQ(colors->size(), 5u);
    // Each colour has its own red value, 0 to 0.4 in steps of 0.1, so a shifted or overwritten
    // entry shows up as well as a missing one.
    for (int i = 0; i < 5; ++i) EXPECT_FLOAT_EQ((*colors)[i].x(), 0.1f * i);
    // Only a lower bound: growth is accepted, a cut is not.
    EXPECT_GE(normals->size(), 5u);
}

TEST(Tessellator, InterpolatedIntegersNearTheEndsOfTheirRangeStayInRange)
{
    // The bow-tie's edges cross at their midpoints: the created vertex takes a quarter of
    // each corner's value. Corners at the largest integer give a sum just below it, which
    // must neither overflow nor wrap round to a small or negative value.
    kiv::ref_ptr<kiv::Geometry> geometry = new kiv::Geometry;
    kiv::ref_ptr<kiv::Vec3Array> vertices = new kiv::Vec3Array;
    kivtest::appendContours(*vertices, { { kiv::Vec2(0, 0), kiv::Vec2(2, 2), kiv::Vec2(2, 0), kiv::Vec2(0, 2) } });
    geometry->setVertexArray(vertices.get());
    geometry->addPrimitiveSet(new kiv::DrawArrays(GL_POLYGON, 0, 4));
    kiv::ref_ptr<kiv::IntArray> ints = new kiv::IntArray;
    // A float cannot hold 2147483647 and rounds it to 2147483648, one more than GLint can store,
    // so converting an interpolated float straight back would leave the range. The unsigned
    // maximum has the same problem one bit higher.
    ints->assign(4, std::numeric_limits<GLint>::max());
    kiv::ref_ptr<kiv::UIntArray> uints = new kiv::UIntArray;
    uints->assign(4, std::numeric_limits<GLuint>::max());
    kiv::ref_ptr<kiv::ShortArray> shorts = new kiv::ShortArray;
    // The opposite end of the range: four quarters of -32768 add up to the lowest value itself,
    // with no room for an error downwards.
    shorts->assign(4, std::numeric_limits<GLshort>::lowest());
    geometry->setTexCoordArray(0, ints.get());
    geometry->setTexCoordArray(1, uints.get());
    geometry->setTexCoordArray(2, shorts.get());

    kiv::ref_ptr<kivUtil::Tessellator> tessellator = new kivUtil::Tessellator;
    tessellator->retessellatePolygons(*geometry);

    ASSERT_EQ(vertices->size(), 5u);
    // These size checks are fatal because element 4 is read from each array below.
    ASSERT_EQ(ints->size(), 5u);
    ASSERT_EQ(uints->size(), 5u);
    ASSERT_EQ(shorts->size(), 5u);
    // Leaves 8 units for rounding in the weighted sum. A wrapped result would be negative and far
    // below the bound.
    EXPECT_GE((*ints)[4], std::numeric_limits<GLint>::max() - 8);
    EXPECT_GE((*uints)[4], std::numeric_limits<GLuint>::max() - 8);
    EXPECT_LE((*shorts)[4], std::numeric_limits<GLshort>::lowest() + 8);
}

namespace {

// Exposes the records of the vertices GLU created.
class RecordingTessellator : public kivUtil::Tessellator
{
    public:
        // Returns a reference to the list itself, so the test can insert a duplicate record that
        // the tessellator will later meet in reset.
        NewVertexList& newVertices() { return _newVertexList; }
};

}

// A crossing contour makes GLU create a vertex. Its record points at a position the
// tessellator owns: copies of the record (here a duplicate in the list) never free it twice.
TEST(Tessellator, CreatedPositionsAreOwnedOnceWhateverTheRecordsCopied)
{
    kiv::ref_ptr<RecordingTessellator> tessellator = new RecordingTessellator;
    // A bow-tie on the unit square whose diagonals cross at (0.5, 0.5). The tessellator receives
    // pointers to these elements, so the array has to stay in place while they are in use.
    kiv::Vec3 bowTie[4] = {kiv::Vec3(0, 0, 0), kiv::Vec3(1, 1, 0), kiv::Vec3(1, 0, 0), kiv::Vec3(0, 1, 0)};
    // The lobes have winding numbers 1 and -1, and both count as inside under this rule.
    tessellator->setWindingType(kivUtil::Tessellator::TESS_WINDING_NONZERO);
    tessellator->beginTessellation();
    tessellator->beginContour();
    for (kiv::Vec3& v : bowTie) tessellator->addVertex(&v);
    tessellator->endContour();
    tessellator->endTessellation();

    // front() on an empty list is undefined, so the test stops here if no vertex was created.
    ASSERT_FALSE(tessellator->newVertices().empty()) << "GLU created no vertex at the crossing";
    const kiv::Vec3* created = tessellator->newVertices().front()._createdPosition;
    ASSERT_NE(created, nullptr);
    EXPECT_NEAR(created->x(), 0.5f, 1e-6f);
    EXPECT_NEAR(created->y(), 0.5f, 1e-6f);

    // After this, two records hold the same position pointer, the situation that arises whenever a
    // record is copied. The pointer taken above must not be read once reset has run.
    tessellator->newVertices().push_back(tessellator->newVertices().front());
    tessellator->reset();   // a double free aborts here when records own their positions
    EXPECT_TRUE(tessellator->newVertices().empty());
}
