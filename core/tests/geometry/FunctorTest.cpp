// Decomposition of every primitive mode by TriangleFunctor, TriangleIndexFunctor and
// TemplatePrimitiveFunctor, for each primitive set kind, and the identity of the corners
// they hand over.
#include <kiv/Geometry>
#include <kiv/TemplatePrimitiveFunctor>
#include <kiv/TriangleFunctor>
#include <kiv/TriangleIndexFunctor>

#include "NotifyCapture.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

// Feeds geometries of known vertices to the three functors and compares what they hand over with
// fixed tables of points, lines, triangles and quads. The recorders turn each corner back into a
// vertex number, either from its address or from its x coordinate, so results of different
// functors can be compared directly. The parameterised tests pair each primitive mode with each
// kind of primitive set. The later tests cover winding, vertex types, immediate vertices, and
// ranges or indices that reach past the vertex array.
typedef std::array<unsigned int, 3> Tri;
typedef std::array<unsigned int, 2> Line;
typedef std::array<unsigned int, 4> Quad;

/** Records each triangle as vertex indices recovered from the corner addresses. */
struct CornerRecorder
{
    // Must be set to the first vertex before the traversal. While it is null no vertex numbers are
    // recorded, only the corner values.
    const kiv::Vec3* base = nullptr;
    std::vector<Tri> triangles;
    // One flag per triangle, telling whether its corners were temporary copies.
    std::vector<bool> temporary;
    // Three values per triangle, stored as copies so that they stay readable after temporary
    // corners are gone.
    std::vector<kiv::Vec3> corners;

    void operator()(const kiv::Vec3& a, const kiv::Vec3& b, const kiv::Vec3& c, bool temp)
    {
        temporary.push_back(temp);
        corners.push_back(a); corners.push_back(b); corners.push_back(c);
        // Subtracting addresses makes sense only inside one array, so temporary corners, which lie
        // elsewhere, are left out.
        if (!temp && base)
            triangles.push_back({ static_cast<unsigned int>(&a - base), static_cast<unsigned int>(&b - base),
                                  static_cast<unsigned int>(&c - base) });
    }
};

struct IndexRecorder
{
    // Index triangles come as plain numbers, so they need no base address and have no temporary
    // flag.
    std::vector<Tri> triangles;
    void operator()(unsigned int a, unsigned int b, unsigned int c) { triangles.push_back({ a, b, c }); }
};

/** Records every primitive kind as vertex indices (the operators take double corners, as
  * a widening user would). */
struct PrimitiveRecorder
{
    const kiv::Vec3* base = nullptr;
    std::vector<unsigned int> points;
    std::vector<Line> lines;
    std::vector<Tri> triangles;
    std::vector<Quad> quads;

    // The double parameters are converted copies of float vertices, so their addresses say nothing
    // about the position in the array. The number is read back from x instead, which holds small
    // whole numbers exactly.
    unsigned int at(const kiv::Vec3d& v) const
    {
        // Vertex k of the test arrays sits at (k, k*k, 0).
        return static_cast<unsigned int>(v.x());
    }
    // The number of corners selects the overload, so points, lines, triangles and quads each land
    // in their own list.
    void operator()(const kiv::Vec3d& a, bool) { points.push_back(at(a)); }
    void operator()(const kiv::Vec3d& a, const kiv::Vec3d& b, bool) { lines.push_back({ at(a), at(b) }); }
    void operator()(const kiv::Vec3d& a, const kiv::Vec3d& b, const kiv::Vec3d& c, bool)
    { triangles.push_back({ at(a), at(b), at(c) }); }
    void operator()(const kiv::Vec3d& a, const kiv::Vec3d& b, const kiv::Vec3d& c, const kiv::Vec3d& d, bool)
    { quads.push_back({ at(a), at(b), at(c), at(d) }); }
};

/** Expected decomposition of one mode over the positions 0..count-1 of a run. */
struct ModeCase
{
    const char* name;
    GLenum mode;
    // Length of the run. It may be longer than the primitives need, so that leftover vertices are
    // covered as well.
    unsigned int count;
    // These lists hold positions within the run, not vertex numbers; mapped() turns them into
    // vertices for each set kind.
    std::vector<Tri> triangles;
    std::vector<unsigned int> points;
    std::vector<Line> lines;
    std::vector<Quad> quads;
};

const std::vector<ModeCase>& modeCases()
{
    // Incomplete primitives at the end are dropped: 5 line vertices give two lines, 7 triangle
    // vertices two triangles, and 9 quad vertices two quads. In strips every second triangle swaps
    // its last two corners, { 1, 3, 2 } instead of { 1, 2, 3 }, to keep the winding. A strip quad
    // goes round its outline, so positions 0, 1, 2, 3 become { 0, 1, 3, 2 }.
    static const std::vector<ModeCase> cases = {
        { "points", GL_POINTS, 3, {}, { 0, 1, 2 }, {}, {} },
        { "lines", GL_LINES, 5, {}, {}, { { 0, 1 }, { 2, 3 } }, {} },
        { "line_strip", GL_LINE_STRIP, 4, {}, {}, { { 0, 1 }, { 1, 2 }, { 2, 3 } }, {} },
        { "line_loop", GL_LINE_LOOP, 4, {}, {}, { { 0, 1 }, { 1, 2 }, { 2, 3 }, { 3, 0 } }, {} },
        { "triangles", GL_TRIANGLES, 7, { { 0, 1, 2 }, { 3, 4, 5 } }, {}, {}, {} },
        { "triangle_strip", GL_TRIANGLE_STRIP, 6,
          { { 0, 1, 2 }, { 1, 3, 2 }, { 2, 3, 4 }, { 3, 5, 4 } }, {}, {}, {} },
        { "triangle_fan", GL_TRIANGLE_FAN, 5, { { 0, 1, 2 }, { 0, 2, 3 }, { 0, 3, 4 } }, {}, {}, {} },
        { "quads", GL_QUADS, 9, { { 0, 1, 2 }, { 0, 2, 3 }, { 4, 5, 6 }, { 4, 6, 7 } }, {}, {},
          { { 0, 1, 2, 3 }, { 4, 5, 6, 7 } } },
        { "quad_strip", GL_QUAD_STRIP, 7, { { 0, 1, 2 }, { 1, 3, 2 }, { 2, 3, 4 }, { 3, 5, 4 } }, {}, {},
          { { 0, 1, 3, 2 }, { 2, 3, 5, 4 } } },
        { "polygon", GL_POLYGON, 5, { { 0, 1, 2 }, { 0, 2, 3 }, { 0, 3, 4 } }, {}, {}, {} },
    };
    return cases;
}

enum class SetKind { DrawArrays, DrawArrayLengths, UByte, UShort, UInt };

// The text becomes part of a test name, so it may hold only letters, digits and underscores and
// must differ for each kind.
const char* kindName(SetKind kind)
{
    switch (kind)
    {
        case SetKind::DrawArrays: return "DrawArrays";
        case SetKind::DrawArrayLengths: return "DrawArrayLengths";
        case SetKind::UByte: return "DrawElementsUByte";
        case SetKind::UShort: return "DrawElementsUShort";
        case SetKind::UInt: return "DrawElementsUInt";
    }
    return "";
}

// The vertex count must exceed the largest number a set can name. The longest run has 9 positions,
// so the array kinds end at 3 + 8 = 11, and the element kinds stay below the count through the
// remainder.
const unsigned int kNumVertices = 24;
// Since the run does not start at zero, a functor that ignored the start would give different
// vertex numbers.
const unsigned int kFirst = 3;

/** Position k of the run maps to this vertex: an offset range for the array kinds, a
  * scrambled list for the element kinds. */
unsigned int vertexOfPosition(SetKind kind, unsigned int k)
{
    if (kind == SetKind::DrawArrays || kind == SetKind::DrawArrayLengths) return kFirst + k;
    // 7 and 24 share no factor, so different positions up to 23 give different vertices: 0, 1, 2,
    // 3 become 5, 12, 19, 2.
    return (k * 7 + 5) % kNumVertices;
}

// Returns a new set without an owner; addPrimitiveSet() in makeGeometry() takes it over.
kiv::PrimitiveSet* makeSet(SetKind kind, GLenum mode, unsigned int count)
{
    switch (kind)
    {
        case SetKind::DrawArrays: return new kiv::DrawArrays(mode, kFirst, count);
        case SetKind::DrawArrayLengths:
        {
            // A single length makes this the same run as the DrawArrays case, so both share one
            // expectation.
            kiv::DrawArrayLengths* dal = new kiv::DrawArrayLengths(mode, kFirst);
            dal->push_back(static_cast<GLsizei>(count));
            return dal;
        }
        case SetKind::UByte:
        {
            kiv::DrawElementsUByte* de = new kiv::DrawElementsUByte(mode);
            // The vertex numbers are below 24, so narrowing them to a byte loses nothing.
            for (unsigned int k = 0; k < count; ++k) de->push_back(static_cast<GLubyte>(vertexOfPosition(kind, k)));
            return de;
        }
        case SetKind::UShort:
        {
            kiv::DrawElementsUShort* de = new kiv::DrawElementsUShort(mode);
            for (unsigned int k = 0; k < count; ++k) de->push_back(static_cast<GLushort>(vertexOfPosition(kind, k)));
            return de;
        }
        case SetKind::UInt:
        {
            kiv::DrawElementsUInt* de = new kiv::DrawElementsUInt(mode);
            for (unsigned int k = 0; k < count; ++k) de->push_back(vertexOfPosition(kind, k));
            return de;
        }
    }
    return nullptr;
}

kiv::ref_ptr<kiv::Geometry> makeGeometry(SetKind kind, const ModeCase& mc)
{
    kiv::ref_ptr<kiv::Vec3Array> vertices = new kiv::Vec3Array;
    // x holds the vertex number for PrimitiveRecorder. The squares in y put the vertices on a
    // parabola, so no three of them lie on one line.
    for (unsigned int k = 0; k < kNumVertices; ++k)
        vertices->push_back(kiv::Vec3(static_cast<float>(k), static_cast<float>(k * k), 0.0f));
    kiv::ref_ptr<kiv::Geometry> geometry = new kiv::Geometry;
    geometry->setVertexArray(vertices.get());
    geometry->addPrimitiveSet(makeSet(kind, mc.mode, mc.count));
    return geometry;
}

// Translates expected primitives from run positions to vertex numbers, keeping the corner order. N
// follows from the argument, so lines, triangles and quads share this code. For an element kind {
// 0, 1, 2 } becomes { 5, 12, 19 }, for an array kind { 3, 4, 5 }.
template<size_t N>
std::vector<std::array<unsigned int, N>> mapped(const std::vector<std::array<unsigned int, N>>& positions, SetKind kind)
{
    std::vector<std::array<unsigned int, N>> result;
    for (const auto& p : positions)
    {
        std::array<unsigned int, N> v;
        for (size_t i = 0; i < N; ++i) v[i] = vertexOfPosition(kind, p[i]);
        result.push_back(v);
    }
    return result;
}

// The first parameter is a position in modeCases(), the second the primitive set kind.
class DecompositionTest : public ::testing::TestWithParam<std::tuple<size_t, SetKind>> {};

TEST_P(DecompositionTest, EveryFunctorKindDeliversTheFixedDecomposition)
{
    const ModeCase& mc = modeCases()[std::get<0>(GetParam())];
    const SetKind kind = std::get<1>(GetParam());
    kiv::ref_ptr<kiv::Geometry> geometry = makeGeometry(kind, mc);
    const kiv::Vec3Array* vertices = static_cast<const kiv::Vec3Array*>(geometry->getVertexArray());

    kiv::TriangleFunctor<CornerRecorder> tf;
    // Needed before accept(), since the recorder notes vertex numbers only when it knows the start
    // of the array.
    tf.base = &vertices->front();
    geometry->accept(tf);
    const std::vector<Tri> expected = mapped(mc.triangles, kind);
    EXPECT_EQ(tf.triangles, expected);
    // Corners from a vertex array are passed by reference into that array, so none may be marked
    // temporary.
    for (bool temp : tf.temporary) EXPECT_FALSE(temp);

    kiv::TriangleIndexFunctor<IndexRecorder> tif;
    geometry->accept(tif);
    EXPECT_EQ(tif.triangles, expected) << "index triangles agree with the corner triangles";

    kiv::TemplatePrimitiveFunctor<PrimitiveRecorder> tpf;
    geometry->accept(tpf);
    std::vector<unsigned int> expectedPoints;
    for (unsigned int p : mc.points) expectedPoints.push_back(vertexOfPosition(kind, p));
    // Every list is compared, also those expected to be empty, so a primitive delivered as the
    // wrong kind is noticed.
    EXPECT_EQ(tpf.points, expectedPoints);
    EXPECT_EQ(tpf.lines, mapped(mc.lines, kind));
    // Quads stay quads for the primitive functor; every other surface mode gives triangles.
    if (mc.quads.empty()) EXPECT_EQ(tpf.triangles, expected);
    else EXPECT_TRUE(tpf.triangles.empty());
    EXPECT_EQ(tpf.quads, mapped(mc.quads, kind));
}

// The range 0 to 10 excludes 10 and must match the ten entries of modeCases(): a new entry is not
// run until the range grows, and a removed one would be read past the end. Ten modes and five
// kinds give fifty tests.
INSTANTIATE_TEST_SUITE_P(
    Modes, DecompositionTest,
    ::testing::Combine(::testing::Range<size_t>(0, 10),
                       ::testing::Values(SetKind::DrawArrays, SetKind::DrawArrayLengths, SetKind::UByte,
                                         SetKind::UShort, SetKind::UInt)),
    [](const ::testing::TestParamInfo<DecompositionTest::ParamType>& param)
    {
        // Gives names such as quad_strip_DrawElementsUInt.
        return std::string(modeCases()[std::get<0>(param.param)].name) + "_" + kindName(std::get<1>(param.param));
    });

/** Signed doubled area of the triangle in the xy plane. */
float signedArea(const kiv::Vec3& a, const kiv::Vec3& b, const kiv::Vec3& c)
{
    // Positive for counter-clockwise corners. For (0, 0), (0, -1), (1, 0) it gives 0 * 0 - 1 *
    // (-1) = 1, and swapping two corners gives -1.
    return (b.x() - a.x()) * (c.y() - a.y()) - (c.x() - a.x()) * (b.y() - a.y());
}

struct OrientationCase
{
    const char* name;
    GLenum mode;
    std::vector<kiv::Vec3> vertices;
};

class OrientationTest : public ::testing::TestWithParam<OrientationCase> {};

TEST_P(OrientationTest, ConnectedModesKeepOneWinding)
{
    const OrientationCase& oc = GetParam();
    kiv::ref_ptr<kiv::Geometry> geometry = new kiv::Geometry;
    geometry->setVertexArray(new kiv::Vec3Array(oc.vertices.begin(), oc.vertices.end()));
    geometry->addPrimitiveSet(new kiv::DrawArrays(oc.mode, 0, static_cast<GLsizei>(oc.vertices.size())));

    // No base is set, so only the corner values are recorded, which is all the area needs.
    kiv::TriangleFunctor<CornerRecorder> tf;
    geometry->accept(tf);
    // At least two triangles are required, as winding can only change between triangles and an
    // empty result would pass the loop unnoticed.
    ASSERT_GE(tf.corners.size(), 6u);
    for (size_t t = 0; t < tf.corners.size(); t += 3)
        EXPECT_GT(signedArea(tf.corners[t], tf.corners[t + 1], tf.corners[t + 2]), 0.0f) << "triangle " << t / 3;
}

// Each run is laid out counter-clockwise in the xy plane the way OpenGL orients it.
INSTANTIATE_TEST_SUITE_P(
    Windings, OrientationTest,
    ::testing::Values(
        OrientationCase{ "triangle_strip", GL_TRIANGLE_STRIP,
                         { { 0, 0, 0 }, { 0, -1, 0 }, { 1, 0, 0 }, { 1, -1, 0 }, { 2, 0, 0 }, { 2, -1, 0 }, { 3, 0, 0 } } },
        OrientationCase{ "quad_strip", GL_QUAD_STRIP,
                         { { 0, 0, 0 }, { 0, -1, 0 }, { 1, 0, 0 }, { 1, -1, 0 }, { 2, 0, 0 }, { 2, -1, 0 } } },
        OrientationCase{ "triangle_fan", GL_TRIANGLE_FAN,
                         { { 0, 0, 0 }, { 1, 0, 0 }, { 1, 1, 0 }, { 0, 1, 0 }, { -1, 1, 0 } } },
        OrientationCase{ "quads", GL_QUADS, { { 0, 0, 0 }, { 1, 0, 0 }, { 1, 1, 0 }, { 0, 1, 0 } } },
        OrientationCase{ "polygon", GL_POLYGON, { { 0, 0, 0 }, { 2, 0, 0 }, { 3, 1, 0 }, { 1, 2, 0 }, { -1, 1, 0 } } }),
    [](const ::testing::TestParamInfo<OrientationCase>& param) { return std::string(param.param.name); });

TEST(TriangleFunctorTest, OnlyFloatThreeComponentVerticesAreDelivered)
{
    kiv::ref_ptr<kiv::Geometry> geometry = new kiv::Geometry;
    kiv::ref_ptr<kiv::Vec3dArray> vertices = new kiv::Vec3dArray;
    vertices->push_back(kiv::Vec3d(0, 0, 0));
    vertices->push_back(kiv::Vec3d(1, 0, 0));
    vertices->push_back(kiv::Vec3d(0, 1, 0));
    geometry->setVertexArray(vertices.get());
    geometry->addPrimitiveSet(new kiv::DrawArrays(GL_TRIANGLES, 0, 3));

    kiv::TriangleFunctor<CornerRecorder> tf;
    geometry->accept(tf);
    // The triangle functor ignores double vertices altogether and does not convert them.
    EXPECT_TRUE(tf.corners.empty());

    // The primitive functor widens or takes double vertices as they are.
    kiv::TemplatePrimitiveFunctor<PrimitiveRecorder> tpf;
    geometry->accept(tpf);
    // The recorder reads x as the number, and the three vertices have x = 0, 1 and 0. The result
    // is one triangle, not a repeated index.
    EXPECT_EQ(tpf.triangles, (std::vector<Tri>{ { 0, 1, 0 } }));
}

/** Takes single-precision corners only: double vertex arrays are narrowed for it. */
struct FloatPrimitiveRecorder
{
    // Each operator stores only its first corner, which is enough to see the order and the
    // converted values.
    std::vector<kiv::Vec3> corners;
    void operator()(const kiv::Vec3& a, bool) { corners.push_back(a); }
    void operator()(const kiv::Vec3& a, const kiv::Vec3&, bool) { corners.push_back(a); }
    void operator()(const kiv::Vec3& a, const kiv::Vec3&, const kiv::Vec3&, bool) { corners.push_back(a); }
    void operator()(const kiv::Vec3& a, const kiv::Vec3&, const kiv::Vec3&, const kiv::Vec3&, bool) { corners.push_back(a); }
};

TEST(TemplatePrimitiveFunctorTest, DoubleVerticesAreNarrowedForFloatOperators)
{
    kiv::ref_ptr<kiv::Geometry> geometry = new kiv::Geometry;
    kiv::ref_ptr<kiv::Vec3dArray> vertices = new kiv::Vec3dArray;
    // The coordinates are halves and whole numbers, which a float holds exactly, so the narrowed
    // values can be compared for equality.
    for (int i = 0; i < 4; ++i) vertices->push_back(kiv::Vec3d(0.5 + i, 1.0, -2.0 * i));
    geometry->setVertexArray(vertices.get());
    geometry->addPrimitiveSet(new kiv::DrawArrays(GL_LINE_LOOP, 0, 4));
    kiv::TemplatePrimitiveFunctor<FloatPrimitiveRecorder> tpf;
    geometry->accept(tpf);
    // A loop over 4 vertices gives 4 segments, and the closing one starts at the last vertex, so
    // each vertex appears once as a first corner.
    EXPECT_EQ(tpf.corners, (std::vector<kiv::Vec3>{ { 0.5f, 1, 0 }, { 1.5f, 1, -2 }, { 2.5f, 1, -4 }, { 3.5f, 1, -6 } }));
}

TEST(TriangleFunctorTest, BeginVertexEndIsDeliveredAsTemporaryData)
{
    kiv::TriangleFunctor<CornerRecorder> tf;
    // Vertices are gathered between begin() and end(), and the mode given here decides how they
    // are split.
    tf.begin(GL_QUADS);
    tf.vertex(0.0f, 0.0f, 0.0f);
    tf.vertex(kiv::Vec3(2, 0, 0));
    tf.vertex(kiv::Vec4(4, 4, 0, 2));
    tf.vertex(kiv::Vec2(0, 2));
    tf.end();
    // One quad becomes the triangles { 0, 1, 2 } and { 0, 2, 3 }, so corner 2 is the third vertex
    // and corner 5 the fourth.
    ASSERT_EQ(tf.temporary.size(), 2u);
    // The vertices were passed by value with no array behind them, so a receiver must copy the
    // corners instead of keeping their addresses.
    EXPECT_TRUE(tf.temporary[0]);
    EXPECT_TRUE(tf.temporary[1]);
    // (4, 4, 0, 2) divided by its last component gives (2, 2, 0). A two-component vertex, as in
    // the next check, gets z = 0.
    EXPECT_EQ(tf.corners[2], kiv::Vec3(2, 2, 0)) << "homogeneous vertex divided by w";
    EXPECT_EQ(tf.corners[5], kiv::Vec3(0, 2, 0));

    kiv::TriangleIndexFunctor<IndexRecorder> tif;
    tif.begin(GL_TRIANGLE_STRIP);
    for (unsigned int i : { 9u, 8u, 7u, 6u }) tif.vertex(i);
    tif.end();
    // The indices follow the strip rule too: the second triangle has positions 1, 3, 2, which are
    // the values 8, 6, 7.
    EXPECT_EQ(tif.triangles, (std::vector<Tri>{ { 9, 8, 7 }, { 8, 6, 7 } }));
}

TEST(TriangleFunctorTest, OutOfRangeIndicesAreSkippedWithAWarning)
{
    kivtest::NotifyCapture capture;
    kiv::ref_ptr<kiv::Geometry> geometry = new kiv::Geometry;
    kiv::ref_ptr<kiv::Vec3Array> vertices = new kiv::Vec3Array(4);
    geometry->setVertexArray(vertices.get());
    // Index 400 spoils only the second triangle; the first and third lie within the 4 vertices and
    // must still arrive.
    const GLushort indices[] = { 0, 1, 2, 1, 2, 400, 3, 2, 1 };
    geometry->addPrimitiveSet(new kiv::DrawElementsUShort(GL_TRIANGLES, 9, indices));
    // This range covers vertices 2, 3 and 4, one more than there are, so its only triangle is
    // dropped.
    geometry->addPrimitiveSet(new kiv::DrawArrays(GL_TRIANGLES, 2, 3));

    kiv::TriangleFunctor<CornerRecorder> tf;
    tf.base = &vertices->front();
    geometry->accept(tf);
    EXPECT_EQ(tf.triangles, (std::vector<Tri>{ { 0, 1, 2 }, { 3, 2, 1 } }));
    // One warning comes from each of the two primitive sets.
    EXPECT_EQ(capture.count(kiv::WARN, "out of range"), 2);

    // Cleared before each functor so that the warnings of one are not counted for the next.
    capture.clear();
    kiv::TriangleIndexFunctor<IndexRecorder> tif;
    geometry->accept(tif);
    EXPECT_EQ(tif.triangles, (std::vector<Tri>{ { 0, 1, 2 }, { 3, 2, 1 } }));
    EXPECT_EQ(capture.count(kiv::WARN, "out of range"), 2);

    capture.clear();
    kiv::TemplatePrimitiveFunctor<PrimitiveRecorder> tpf;
    geometry->accept(tpf);
    // The vertices were never given different x values, so this recorder cannot tell them apart
    // and only the number of triangles is checked.
    EXPECT_EQ(tpf.triangles.size(), 2u);
    EXPECT_EQ(capture.count(kiv::WARN, "out of range"), 2);
}

TEST(TriangleFunctorTest, VertexIndicesKeepCornersInsideTheVertexArray)
{
    // Vertex numbers 0..3 pick vertices 5, 2, 7 and 0 of the array.
    kiv::ref_ptr<kiv::Geometry> geometry = new kiv::Geometry;
    kiv::ref_ptr<kiv::Vec3Array> vertices = new kiv::Vec3Array(8);
    geometry->setVertexArray(vertices.get());
    const GLuint vertexIndices[] = { 5, 2, 7, 0 };
    geometry->setVertexIndices(new kiv::UIntArray(4, vertexIndices));
    geometry->addPrimitiveSet(new kiv::DrawArrays(GL_TRIANGLE_STRIP, 0, 4));

    kiv::TriangleFunctor<CornerRecorder> tf;
    tf.base = &vertices->front();
    geometry->accept(tf);
    // The strip takes positions 0, 1, 2 and then 1, 3, 2, which pick 5, 2, 7 and 2, 0, 7. The
    // corners must still be addresses in the vertex array, not in an expanded copy, or the
    // subtraction in the recorder would not give these numbers.
    EXPECT_EQ(tf.triangles, (std::vector<Tri>{ { 5, 2, 7 }, { 2, 0, 7 } }));

    kiv::TriangleIndexFunctor<IndexRecorder> tif;
    geometry->accept(tif);
    // The index functor reports the vertices after the lookup, not the positions in the index
    // list.
    EXPECT_EQ(tif.triangles, tf.triangles);
}

/** What the three functors deliver for one geometry, and how many warnings they give. */
struct Deliveries
{
    std::vector<Tri> indexTriangles;
    std::vector<Tri> cornerTriangles;
    std::vector<unsigned int> points;
    std::vector<Line> lines;
    std::vector<Tri> triangles;
    std::vector<Quad> quads;
    // Total over all three functors, since deliver() uses one capture for them.
    int warnings = 0;

    // Warnings count as part of the result, so two runs are equal only if they also complain
    // equally often.
    bool operator==(const Deliveries& o) const
    {
        return indexTriangles == o.indexTriangles && cornerTriangles == o.cornerTriangles && points == o.points &&
               lines == o.lines && triangles == o.triangles && quads == o.quads && warnings == o.warnings;
    }
};

Deliveries deliver(GLenum mode, GLsizei count, bool indexed)
{
    kivtest::NotifyCapture capture;
    kiv::ref_ptr<kiv::Geometry> geometry = new kiv::Geometry;
    kiv::ref_ptr<kiv::Vec3Array> vertices = new kiv::Vec3Array;
    // Six vertices with x equal to their number, which PrimitiveRecorder relies on.
    for (unsigned int k = 0; k < 6; ++k) vertices->push_back(kiv::Vec3(float(k), float(k * k), 0.0f));
    geometry->setVertexArray(vertices.get());
    if (indexed)
    {
        // Reverses the order, so vertex number k picks vertex 5 - k and a skipped lookup would
        // show in the result.
        const GLuint vertexIndices[] = { 5, 4, 3, 2, 1, 0 };
        geometry->setVertexIndices(new kiv::UIntArray(6, vertexIndices));
    }
    // The range starts at 1, so at most the vertices 1 to 5 can be used, whatever the count.
    geometry->addPrimitiveSet(new kiv::DrawArrays(mode, 1, count));

    Deliveries d;
    kiv::TriangleIndexFunctor<IndexRecorder> tif;
    geometry->accept(tif);
    d.indexTriangles = tif.triangles;
    kiv::TriangleFunctor<CornerRecorder> tf;
    tf.base = &vertices->front();
    geometry->accept(tf);
    d.cornerTriangles = tf.triangles;
    kiv::TemplatePrimitiveFunctor<PrimitiveRecorder> tpf;
    geometry->accept(tpf);
    d.points = tpf.points;
    d.lines = tpf.lines;
    d.triangles = tpf.triangles;
    d.quads = tpf.quads;
    d.warnings = capture.count(kiv::WARN, "out of range");
    return d;
}

TEST(TriangleFunctorTest, RangesFarBeyondTheVerticesDeliverWhatTheVerticesHold)
{
    // A range of 2^31-1 vertices over an array of 6 gives the primitives inside the array
    // and the same warnings as a range a little too long, with or without vertex indices
    // (which must not be expanded for every position of the range).
    for (GLenum mode = GL_POINTS; mode <= GL_POLYGON; ++mode)
    {
        for (bool indexed : { false, true })
        {
            SCOPED_TRACE(std::to_string(mode) + (indexed ? " indexed" : ""));
            // With the start at 1 the end of this range is 2^31, which no longer fits a GLint, so
            // the end has to be worked out without overflow.
            const Deliveries huge = deliver(mode, std::numeric_limits<GLsizei>::max(), indexed);
            EXPECT_TRUE(huge == deliver(mode, 12, indexed));
            EXPECT_GE(huge.warnings, 1);
            // Points and lines give no triangles. For the surface modes this makes sure that the
            // equality above did not just compare empty results.
            if (mode >= GL_TRIANGLES)
            {
                EXPECT_FALSE(huge.indexTriangles.empty());
                EXPECT_EQ(huge.cornerTriangles, huge.indexTriangles);
            }
        }
    }
}

/** Records the ranges handed to it. */
class RangeRecorder : public kiv::PrimitiveIndexFunctor
{
    public:
        // First vertex and length of each run, in the order received.
        std::vector<std::pair<GLint, GLsizei>> ranges;

        void setVertexArray(unsigned int, const kiv::Vec2*) override {}
        void setVertexArray(unsigned int, const kiv::Vec3*) override {}
        void setVertexArray(unsigned int, const kiv::Vec4*) override {}
        void setVertexArray(unsigned int, const kiv::Vec2d*) override {}
        void setVertexArray(unsigned int, const kiv::Vec3d*) override {}
        void setVertexArray(unsigned int, const kiv::Vec4d*) override {}
        // The only call that records anything. DrawArrayLengths is expected to hand over each of
        // its runs as a separate range.
        void drawArrays(GLenum, GLint first, GLsizei count) override { ranges.emplace_back(first, count); }
        void drawElements(GLenum, GLsizei, const GLubyte*) override {}
        void drawElements(GLenum, GLsizei, const GLushort*) override {}
        void drawElements(GLenum, GLsizei, const GLuint*) override {}
        void begin(GLenum) override {}
        void vertex(unsigned int) override {}
        void end() override {}
};

TEST(TriangleFunctorTest, RunsThatWouldStartBeyondTheIntRangeAreSkippedWithAWarning)
{
    kivtest::NotifyCapture capture;
    const GLint last = std::numeric_limits<GLint>::max();
    const GLsizei lengths[] = { 3, 0, 2, 4 };
    // Each run starts where the one before ended: last - 4, then last - 1, again last - 1 after
    // the empty run, and last + 1 for the final one.
    kiv::ref_ptr<kiv::DrawArrayLengths> dal = new kiv::DrawArrayLengths(GL_TRIANGLES, last - 4, 4, lengths);
    RangeRecorder recorder;
    dal->accept(recorder);
    // The last run would start at 2^31, past the largest GLint.
    EXPECT_EQ(recorder.ranges, (std::vector<std::pair<GLint, GLsizei>>{ { last - 4, 3 }, { last - 1, 2 } }));
    // Only the final run causes a warning; the run of length 0 is left out silently.
    EXPECT_EQ(capture.count(kiv::WARN, "beyond the range of GLint"), 1);
}

TEST(TriangleFunctorTest, GeometriesWithoutUsableVerticesDeliverNoIndexTriangles)
{
    // An empty vertex array, or one that holds no positions, has no vertex the indices
    // could name: the index functor skips every triangle (with its warning) like the
    // coordinate functors, instead of delivering unchecked indices.
    const std::vector<kiv::ref_ptr<kiv::Array>> arrays = { new kiv::Vec3Array, new kiv::Vec2dArray,
                                                             new kiv::FloatArray(9), new kiv::UIntArray(9) };
    // The first two arrays are of position kinds but empty, while the last two have nine elements
    // that are not positions. All four count as zero vertices.
    for (const kiv::ref_ptr<kiv::Array>& vertices : arrays)
    {
        SCOPED_TRACE(vertices->className() + std::string(" of ") + std::to_string(vertices->getNumElements()));
        kivtest::NotifyCapture capture;
        kiv::ref_ptr<kiv::Geometry> geometry = new kiv::Geometry;
        geometry->setVertexArray(vertices.get());
        geometry->addPrimitiveSet(new kiv::DrawArrays(GL_TRIANGLES, 0, 3));
        const GLubyte indices[] = { 0, 1, 2 };
        geometry->addPrimitiveSet(new kiv::DrawElementsUByte(GL_TRIANGLE_STRIP, 3, indices));
        kiv::TriangleIndexFunctor<IndexRecorder> tif;
        geometry->accept(tif);
        EXPECT_TRUE(tif.triangles.empty());
        // The range and the index list each give one warning, and the text shows that the limit
        // used was zero.
        EXPECT_EQ(capture.count(kiv::WARN, "out of range (0 vertices)"), 2);
    }

    // Used on its own, without a vertex array, it delivers every triangle.
    kiv::TriangleIndexFunctor<IndexRecorder> tif;
    // No vertex array was ever set, so there is no limit to check against. This differs from an
    // empty array, which sets the limit to zero.
    tif.drawArrays(GL_TRIANGLES, 7, 3);
    EXPECT_EQ(tif.triangles, (std::vector<Tri>{ { 7, 8, 9 } }));
}

}
