// Bad input to the geometry passes: each case must give its warning (or none), must not
// crash, and must leave the geometry as it was where the pass cannot proceed.

#include <kivUtil/EdgeCollector>
#include <kivUtil/SmoothingVisitor>
#include <kivUtil/TangentSpaceGenerator>
#include <kivUtil/Tessellator>

#include "MeshChecks.h"
#include "NotifyCapture.h"

#include <kiv/Geometry>

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <limits>
#include <string>

namespace {

/** What a geometry holds, to compare before and after a pass. */
struct Snapshot
{
    // Built before a pass runs. Pointers tell later whether an array or primitive set was swapped
    // for another, and the copied values tell whether one was edited in place, which the pointers
    // alone would miss.
    explicit Snapshot(const kiv::Geometry& g)
        : vertexArray(g.getVertexArray()), normalArray(g.getNormalArray()), primitives(g.getPrimitiveSetList())
    {
        // Stays empty for a missing vertex array or one that is not a Vec3Array; expectSame() then
        // has no coordinates to compare.
        if (const kiv::Vec3Array* v = dynamic_cast<const kiv::Vec3Array*>(vertexArray)) vertices.assign(v->begin(), v->end());
        for (const kiv::ref_ptr<kiv::PrimitiveSet>& p : primitives) indices.push_back(kivtest::indicesOf(*p));
        // An absent unit is recorded as 0 elements, so the position in texCoordSizes stays equal
        // to the unit number.
        for (unsigned int unit = 0; unit < g.getNumTexCoordArrays(); ++unit)
            texCoordSizes.push_back(g.getTexCoordArray(unit) ? g.getTexCoordArray(unit)->getNumElements() : 0u);
    }

    // Compares identity first, then contents. An equal copy put in place of an array or a
    // primitive set therefore counts as a change.
    void expectSame(const kiv::Geometry& g) const
    {
        EXPECT_EQ(g.getVertexArray(), vertexArray);
        // A geometry that had no normals must still have none, so a pass that adds a normal array
        // where it should do nothing fails here.
        EXPECT_EQ(g.getNormalArray(), normalArray);
        // ASSERT rather than EXPECT, because the loop below indexes both lists by the old count.
        // On a mismatch it leaves this function only, not the calling test.
        ASSERT_EQ(g.getPrimitiveSetList().size(), primitives.size());
        for (std::size_t i = 0; i < primitives.size(); ++i)
        {
            EXPECT_EQ(g.getPrimitiveSetList()[i], primitives[i]) << "primitive set " << i;
            // The same set object can still have had its indices rewritten, so the lists are
            // compared as well as the pointers.
            EXPECT_EQ(kivtest::indicesOf(*g.getPrimitiveSetList()[i]), indices[i]) << "primitive set " << i;
        }
        if (const kiv::Vec3Array* v = dynamic_cast<const kiv::Vec3Array*>(g.getVertexArray()))
        {
            // Guards the indexing of v below, which runs up to the old vertex count.
            ASSERT_EQ(v->size(), vertices.size());
            for (std::size_t i = 0; i < vertices.size(); ++i)
            {
                // NaN compares unequal to itself: compare the bits' meaning component-wise.
                for (unsigned int k = 0; k < 3; ++k)
                {
                    if (std::isnan(vertices[i][k]))
                    {
                        EXPECT_TRUE(std::isnan((*v)[i][k]));
                    }
                    else
                    {
                        // Exact equality without a tolerance: an untouched vertex keeps its value
                        // to the last bit, so even a rounding difference means the pass wrote to
                        // it.
                        EXPECT_EQ((*v)[i][k], vertices[i][k]);
                    }
                }
            }
        }
        for (unsigned int unit = 0; unit < texCoordSizes.size(); ++unit)
            EXPECT_EQ(g.getTexCoordArray(unit)->getNumElements(), texCoordSizes[unit]);
    }

    const kiv::Array* vertexArray;
    const kiv::Array* normalArray;
    // The copied list holds references, so the old sets stay alive during the pass and a new set
    // cannot turn up at an old one's address.
    kiv::Geometry::PrimitiveSetList primitives;
    std::vector<kiv::Vec3> vertices;
    std::vector<std::vector<unsigned int>> indices;
    std::vector<unsigned int> texCoordSizes;
};

// Five vertices, indices 0 to 4, forming a 2 by 2 square whose top edge is notched down to (1, 1)
// at vertex 3. That corner makes the polygon concave. Most builders below start from this geometry
// and replace its primitive set or spoil a vertex.
kiv::ref_ptr<kiv::Geometry> square(GLenum mode = GL_POLYGON)
{
    kiv::ref_ptr<kiv::Geometry> g = new kiv::Geometry;
    kiv::ref_ptr<kiv::Vec3Array> v = new kiv::Vec3Array;
    kivtest::appendContours(*v, { { kiv::Vec2(0, 0), kiv::Vec2(2, 0), kiv::Vec2(2, 2), kiv::Vec2(1, 1), kiv::Vec2(0, 2) } });
    g->setVertexArray(v.get());
    kiv::ref_ptr<kiv::Vec2Array> uv = new kiv::Vec2Array;
    // Texture coordinates equal to the xy position, one per vertex, give the tangent pass a
    // complete unit 0 to work from.
    for (const kiv::Vec3& p : *v) uv->push_back(kiv::Vec2(p.x(), p.y()));
    g->setTexCoordArray(0, uv.get());
    g->addPrimitiveSet(new kiv::DrawArrays(mode, 0, 5));
    return g;
}

// Six indices of which only the fifth, 999, is beyond the five vertices. As GL_TRIANGLES they form
// (0, 1, 2) and (3, 999, 4), so just the second triangle is bad, hence "skipped 1 triangles" in
// the tangent case.
kiv::ref_ptr<kiv::Geometry> outOfRange(GLenum mode)
{
    kiv::ref_ptr<kiv::Geometry> g = square(mode);
    // Drops the valid range that square() added, so the bad list becomes primitive set 0, the
    // number the expected warnings quote.
    g->getPrimitiveSetList().clear();
    kiv::DrawElementsUShort* elements = new kiv::DrawElementsUShort(mode);
    for (GLushort i : { 0, 1, 2, 3, 999, 4 }) elements->push_back(i);
    // The geometry's list holds a reference from here on, so the raw pointer needs no delete.
    g->addPrimitiveSet(elements);
    return g;
}

// Only the x of vertex 3 is NaN. As a fan the square draws (0, 1, 2), (0, 2, 3) and (0, 3, 4); two
// of these use vertex 3, which gives the "skipped 2 triangles" of the tangent case.
kiv::ref_ptr<kiv::Geometry> withNaN(GLenum mode)
{
    kiv::ref_ptr<kiv::Geometry> g = square(mode);
    (*static_cast<kiv::Vec3Array*>(g->getVertexArray()))[3].x() = std::numeric_limits<float>::quiet_NaN();
    return g;
}

/** The square's five vertices drawn by one index list of the given mode and indices. */
kiv::ref_ptr<kiv::Geometry> elements(GLenum mode, std::initializer_list<GLuint> indices)
{
    kiv::ref_ptr<kiv::Geometry> g = square(mode);
    g->getPrimitiveSetList().clear();
    g->addPrimitiveSet(new kiv::DrawElementsUInt(mode, indices.begin(), indices.end()));
    return g;
}

/** A bad index list first, then a range beyond the vertices: the list is the one named. */
kiv::ref_ptr<kiv::Geometry> badListThenBadRange()
{
    kiv::ref_ptr<kiv::Geometry> g = elements(GL_TRIANGLES, { 0, 1, 2, 2, 999, 0 });
    // Covers vertices 3 to 8 of five, so set 1 is bad too. The expected text names set 0 and
    // vertex 999, which fails if the later set is reported instead.
    g->addPrimitiveSet(new kiv::DrawArrays(GL_TRIANGLES, 3, 6));
    return g;
}

/** A NaN vertex and an index beyond the vertices: the index is reported. */
kiv::ref_ptr<kiv::Geometry> nanAndIndexBeyond()
{
    // The fan also uses vertex 3, so both faults lie in vertices the set draws and the warning
    // shows which one takes precedence.
    kiv::ref_ptr<kiv::Geometry> g = outOfRange(GL_TRIANGLE_FAN);
    (*static_cast<kiv::Vec3Array*>(g->getVertexArray()))[3].x() = std::numeric_limits<float>::quiet_NaN();
    return g;
}

/** A bow-tie (it makes a vertex where its edges cross) with one per-vertex array a value short. */
kiv::ref_ptr<kiv::Geometry> bowTieWithShortArray(int which)
{
    // The edges (0,0)-(2,2) and (2,0)-(0,2) cross at (1, 1), where no input vertex lies. The value
    // of which picks the short array: 0 texture coordinates, 1 normals, 2 colours.
    kiv::ref_ptr<kiv::Geometry> g = new kiv::Geometry;
    kiv::ref_ptr<kiv::Vec3Array> v = new kiv::Vec3Array;
    kivtest::appendContours(*v, { { kiv::Vec2(0, 0), kiv::Vec2(2, 2), kiv::Vec2(2, 0), kiv::Vec2(0, 2) } });
    g->setVertexArray(v.get());
    const unsigned int n = which == 0 ? 3u : 4u;
    g->setTexCoordArray(0, new kiv::Vec2Array(which == 0 ? 3u : 4u));
    // Here n is 4, so there are 3 normals for 4 vertices while the texture coordinates are
    // complete. Only one array is at fault, and the warning must name it.
    if (which == 1) g->setNormalArray(new kiv::Vec3Array(n - 1), kiv::Geometry::BIND_PER_VERTEX);
    if (which == 2) g->setColorArray(new kiv::Vec4Array(n - 1), kiv::Geometry::BIND_PER_VERTEX);
    g->addPrimitiveSet(new kiv::DrawArrays(GL_POLYGON, 0, 4));
    return g;
}

kiv::ref_ptr<kiv::Geometry> emptyGeometry()
{
    return new kiv::Geometry;
}

// A set that draws vertices 0 to 2 of a geometry with no vertex array. The table expects no
// warning for it: having no vertices counts as nothing to do.
kiv::ref_ptr<kiv::Geometry> noVerticesButSets()
{
    kiv::ref_ptr<kiv::Geometry> g = new kiv::Geometry;
    g->addPrimitiveSet(new kiv::DrawArrays(GL_TRIANGLES, 0, 3));
    return g;
}

kiv::ref_ptr<kiv::Geometry> negativeFirst()
{
    kiv::ref_ptr<kiv::Geometry> g = square();
    g->getPrimitiveSetList().clear();
    // Five vertices from -2 would span -2 to 2, so the end of the range is valid and only its
    // start is not.
    g->addPrimitiveSet(new kiv::DrawArrays(GL_POLYGON, -2, 5));
    return g;
}

kiv::ref_ptr<kiv::Geometry> negativeLength()
{
    kiv::ref_ptr<kiv::Geometry> g = square();
    g->getPrimitiveSetList().clear();
    // The first run, vertices 0 to 3, is valid. The lengths add up to 1, which looks harmless as a
    // total, so the fault shows only when each length is examined.
    kiv::DrawArrayLengths* lengths = new kiv::DrawArrayLengths(GL_POLYGON, 0);
    lengths->push_back(4);
    lengths->push_back(-3);
    g->addPrimitiveSet(lengths);
    return g;
}

void tessellate(kiv::Geometry& g)
{
    kiv::ref_ptr<kivUtil::Tessellator> t = new kivUtil::Tessellator;
    t->retessellatePolygons(g);
}

void tessellateWhole(kiv::Geometry& g)
{
    kiv::ref_ptr<kivUtil::Tessellator> t = new kivUtil::Tessellator;
    t->setTessellationType(kivUtil::Tessellator::TESS_WHOLE_GEOMETRY);
    t->retessellatePolygons(g);
}

void smooth(kiv::Geometry& g)
{
    kivUtil::SmoothingVisitor::smooth(g);
}

// The tangent frames are read from the generator, not from the geometry, so the caller can still
// demand an unchanged geometry. Unit 0 is the texture coordinate array that square() fills.
void tangents(kiv::Geometry& g)
{
    kiv::ref_ptr<kivUtil::TangentSpaceGenerator> generator = new kivUtil::TangentSpaceGenerator;
    generator->generate(&g, 0);
    // Whatever was skipped, the frames have one element per vertex.
    if (g.getVertexArray() && g.getTexCoordArray(0))
    {
        // Users index the frames by vertex, so skipped triangles must not shorten the array: the
        // square needs 5 tangents even when some triangles were left out.
        EXPECT_EQ(generator->getTangentArray()->getNumElements(), g.getVertexArray()->getNumElements());
    }
}

// An index such as 999 must not reach the edge loops. Geometries without a vertex array come
// through here too, and for them the loops must hold no index, as the check reads the vertex
// count.
void collectEdges(kiv::Geometry& g)
{
    kivUtil::EdgeCollector collector;
    collector.setGeometry(&g);
    kivUtil::EdgeCollector::IndexArrayList loops;
    collector.getEdgeloopIndexList(loops);
    for (const kiv::ref_ptr<kiv::UIntArray>& loop : loops)
        for (unsigned int i : *loop) EXPECT_LT(i, g.getVertexArray()->getNumElements());
}

// One row of the table. The geometry comes from a function, so each test builds its own when it
// runs and no pass sees what another left behind.
struct BadInputCase
{
    // Also becomes the last part of the test's name, so it must be unique in the table and use
    // only letters, digits and underscores.
    const char* name;
    std::function<kiv::ref_ptr<kiv::Geometry>()> make;
    std::function<void(kiv::Geometry&)> pass;
    const char* warning;     // text of the expected WARN, or null for none at all
};

// Lets GoogleTest print a case by its name in failure messages. It has to be in the namespace of
// BadInputCase to be found.
std::ostream& operator<<(std::ostream& out, const BadInputCase& c) { return out << c.name; }

class BadInput : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(BadInput, WarnsAndLeavesTheGeometryIntact)
{
    const BadInputCase& c = GetParam();
    kiv::ref_ptr<kiv::Geometry> geometry = c.make();
    // Must come before the pass, as it is the only record of the original contents.
    const Snapshot before(*geometry);

    kivtest::NotifyCapture capture;
    c.pass(*geometry);

    if (c.warning)
    {
        // At least one, not exactly one: a pass may repeat its warning, and the text need only
        // contain the expected part.
        EXPECT_GE(capture.count(kiv::WARN, c.warning), 1) << "expected a warning containing: " << c.warning;
    }
    else
    {
        EXPECT_EQ(capture.count(kiv::WARN, ""), 0);
    }
    // Runs for the silent cases as well, so smoothing a set of points must neither warn nor add
    // normals.
    before.expectSame(*geometry);
}

// Builders that take an argument are wrapped in a lambda, since make is called with none; the
// others are passed directly. Expected texts are fragments, kept long where the set, vertex or
// count matters. Mode 8 in the quad strip case is the value of GL_QUAD_STRIP.
INSTANTIATE_TEST_SUITE_P(GeometryPasses, BadInput, ::testing::Values(
    BadInputCase{ "tessellator_index_out_of_range", [] { return outOfRange(GL_POLYGON); }, tessellate,
                  "Tessellator::retessellatePolygons(): primitive set 0 refers to vertex 999" },
    BadInputCase{ "tessellator_whole_index_out_of_range", [] { return outOfRange(GL_TRIANGLE_FAN); }, tessellateWhole,
                  "geometry left unchanged" },
    BadInputCase{ "tessellator_negative_first", negativeFirst, tessellate, "geometry left unchanged" },
    BadInputCase{ "tessellator_negative_length", negativeLength, tessellate, "geometry left unchanged" },
    BadInputCase{ "tessellator_nan_vertex", [] { return withNaN(GL_POLYGON); }, tessellate, "non-finite coordinates" },
    BadInputCase{ "tessellator_short_texcoords", [] { return bowTieWithShortArray(0); }, tessellate,
                  "the texture coordinate array is shorter than the 4 vertices; geometry left unchanged" },
    BadInputCase{ "tessellator_short_normals", [] { return bowTieWithShortArray(1); }, tessellateWhole,
                  "the normal array is shorter than the 4 vertices" },
    BadInputCase{ "tessellator_short_colours", [] { return bowTieWithShortArray(2); }, tessellate,
                  "the colour array is shorter than the 4 vertices" },
    BadInputCase{ "tessellator_empty", emptyGeometry, tessellate, nullptr },
    BadInputCase{ "tessellator_no_vertices", noVerticesButSets, tessellateWhole, nullptr },
    BadInputCase{ "smoothing_index_out_of_range", [] { return outOfRange(GL_TRIANGLE_FAN); }, smooth,
                  "SmoothingVisitor::smooth(): primitive set 0 refers to vertex 999" },
    // Indices that form no triangle are checked too: a trailing index, a strip too short.
    BadInputCase{ "smoothing_unused_triangles_index", [] { return elements(GL_TRIANGLES, { 0, 1, 2, 999 }); }, smooth,
                  "SmoothingVisitor::smooth(): primitive set 0 refers to vertex 999" },
    BadInputCase{ "smoothing_unused_quads_index", [] { return elements(GL_QUADS, { 0, 1, 2, 3, 4, 999 }); }, smooth,
                  "primitive set 0 refers to vertex 999" },
    BadInputCase{ "smoothing_unused_quad_strip_index", [] { return elements(GL_QUAD_STRIP, { 0, 1, 2, 3, 999 }); },
                  smooth, "primitive set 0 refers to vertex 999" },
    BadInputCase{ "smoothing_short_strip_index", [] { return elements(GL_TRIANGLE_STRIP, { 0, 999 }); }, smooth,
                  "primitive set 0 refers to vertex 999" },
    BadInputCase{ "smoothing_first_bad_set_named", badListThenBadRange, smooth, "primitive set 0 refers to vertex 999" },
    BadInputCase{ "smoothing_index_reported_before_nan", nanAndIndexBeyond, smooth, "primitive set 0 refers to vertex 999" },
    BadInputCase{ "smoothing_nan_vertex", [] { return withNaN(GL_TRIANGLE_FAN); }, smooth, "non-finite coordinates" },
    BadInputCase{ "smoothing_points_only", [] { return square(GL_POINTS); }, smooth, nullptr },
    BadInputCase{ "smoothing_empty", emptyGeometry, smooth, nullptr },
    BadInputCase{ "smoothing_no_vertices", noVerticesButSets, smooth, nullptr },
    BadInputCase{ "tangents_index_out_of_range", [] { return outOfRange(GL_TRIANGLES); }, tangents, "skipped 1 triangles" },
    BadInputCase{ "tangents_nan_vertex", [] { return withNaN(GL_TRIANGLE_FAN); }, tangents,
                  "skipped 2 triangles with non-finite vertex positions" },
    BadInputCase{ "tangents_quad_strip", [] { return square(GL_QUAD_STRIP); }, tangents, "unknown primitive mode 8" },
    BadInputCase{ "tangents_empty", emptyGeometry, tangents, nullptr },
    BadInputCase{ "edges_index_out_of_range", [] { return outOfRange(GL_TRIANGLES); }, collectEdges, "999" },
    BadInputCase{ "edges_nan_vertex", [] { return withNaN(GL_TRIANGLE_FAN); }, collectEdges, "non-finite vertex positions" },
    BadInputCase{ "edges_empty", emptyGeometry, collectEdges, nullptr },
    BadInputCase{ "edges_no_vertices", noVerticesButSets, collectEdges, nullptr }),
    [](const ::testing::TestParamInfo<BadInputCase>& param) { return std::string(param.param.name); });

}
