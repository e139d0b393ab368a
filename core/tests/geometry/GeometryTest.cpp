// Geometry without GL: attribute bindings and their consistency rules, de-indexing,
// shared arrays, primitive set list editing, bounds and attribute functors.
#include <kiv/Geometry>
#include <kiv/TriangleIndexFunctor>

#include "NotifyCapture.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <tuple>
#include <vector>

namespace {

using kiv::Geometry;

// Collects the vertex numbers of each triangle handed to operator(), in call order.
// resolvedCorners uses it as the base of kiv::TriangleIndexFunctor, so the list is read straight
// from the functor.
struct IndexRecorder
{
    std::vector<std::array<unsigned int, 3>> triangles;
    void operator()(unsigned int a, unsigned int b, unsigned int c) { triangles.push_back({ a, b, c }); }
};

/** Value k of an attribute as the geometry defines it: through its index array when it has
  * one. Written independently of the library so it can judge it. */
template<class A>
typename A::ElementDataType valueOf(const Geometry::ArrayData& data, unsigned int k)
{
    // The cast is unchecked, so the caller must name the array's real type as A, and data.array
    // must be set. Index 0 through an index list { 3, 1, ... } ends up reading element 3.
    const A& array = static_cast<const A&>(*data.array);
    if (data.indices.valid()) k = data.indices->index(k);
    return array.at(k);
}

/** One corner of a drawn triangle with every attribute resolved by its binding. */
struct Corner
{
    kiv::Vec3 position;
    kiv::Vec4 color;
    kiv::Vec3 normal;
    kiv::Vec2 texcoord;
    // Compares all four attributes, so two corner lists match only if every value agrees at every
    // position.
    bool operator==(const Corner& rhs) const
    {
        return position == rhs.position && color == rhs.color && normal == rhs.normal && texcoord == rhs.texcoord;
    }
};

// GoogleTest finds this operator through the namespace of Corner and uses it to print the corners
// when two lists differ.
std::ostream& operator<<(std::ostream& os, const Corner& c)
{
    return os << "{" << c.position << " | " << c.color << " | " << c.normal << " | " << c.texcoord << "}";
}

/** Every corner of every triangle, in drawing order. Colours are bound per vertex or per
  * primitive set, normals per primitive (a triangle of a TRIANGLES set) or overall. */
std::vector<Corner> resolvedCorners(const Geometry& g)
{
    std::vector<Corner> corners;
    // Runs on across primitive sets and is not reset for each one. With sets of one and two
    // triangles, the first triangle of the second set is number 1.
    unsigned int primitive = 0;
    for (unsigned int p = 0; p < g.getNumPrimitiveSets(); ++p)
    {
        // A new functor for each set starts with an empty triangle list, which keeps the triangles
        // tied to the set number p.
        kiv::TriangleIndexFunctor<IndexRecorder> tif;
        g.getPrimitiveSet(p)->accept(tif);
        for (const auto& t : tif.triangles)
        {
            // v is the vertex number as drawn, before any attribute's index array is applied.
            // Position, colour and texture coordinate each put the same v through their own index
            // list.
            for (unsigned int v : t)
            {
                Corner c;
                c.position = valueOf<kiv::Vec3Array>(g.getVertexData(), v);
                // Any colour binding other than BIND_PER_VERTEX is read as per primitive set, so
                // an overall or per-primitive binding would resolve wrongly here.
                c.color = valueOf<kiv::Vec4Array>(g.getColorData(),
                                                  g.getColorBinding() == Geometry::BIND_PER_VERTEX ? v : p);
                // Every binding other than per primitive takes value 0, which suits an overall
                // normal.
                c.normal = valueOf<kiv::Vec3Array>(g.getNormalData(),
                                                   g.getNormalBinding() == Geometry::BIND_PER_PRIMITIVE ? primitive : 0);
                c.texcoord = valueOf<kiv::Vec2Array>(g.getTexCoordData(0), v);
                corners.push_back(c);
            }
            ++primitive;
        }
    }
    return corners;
}

/** Vertices 0..5 used through vertex indices, indexed colours, indexed per-primitive
  * normals and indexed texture coordinates; two TRIANGLES sets of one and two triangles. */
kiv::ref_ptr<Geometry> makeIndexedGeometry(Geometry::AttributeBinding colorBinding)
{
    kiv::ref_ptr<Geometry> g = new Geometry;
    kiv::ref_ptr<kiv::Vec3Array> vertices = new kiv::Vec3Array;
    for (int i = 0; i < 4; ++i) vertices->push_back(kiv::Vec3(float(i), float(i * 2), float(i * 3)));
    g->setVertexArray(vertices.get());
    // Nine drawn vertices share four positions. Drawn vertex 0 uses position 3, which is (3, 6,
    // 9), and so do drawn vertices 7 and 8. The four index lists in this function use four
    // different element types, so each gets read during de-indexing.
    const GLushort vertexIndices[] = { 3, 1, 0, 2, 2, 1, 0, 3, 3 };
    g->setVertexIndices(new kiv::UShortArray(9, vertexIndices));

    kiv::ref_ptr<kiv::Vec4Array> colors = new kiv::Vec4Array;
    colors->push_back(kiv::Vec4(1, 0, 0, 1));
    colors->push_back(kiv::Vec4(0, 1, 0, 1));
    colors->push_back(kiv::Vec4(0, 0, 1, 1));
    g->setColorArray(colors.get(), colorBinding);
    if (colorBinding == Geometry::BIND_PER_VERTEX)
    {
        // One entry for each of the nine drawn vertices, as the per-vertex binding needs.
        const GLubyte colorIndices[] = { 0, 1, 2, 2, 1, 0, 0, 0, 1 };
        g->setColorIndices(new kiv::UByteArray(9, colorIndices));
    }
    else
    {
        // One entry per primitive set: the first set takes colour 2 and the second takes colour 0.
        // Colour 1 stays unused.
        const GLubyte colorIndices[] = { 2, 0 };
        g->setColorIndices(new kiv::UByteArray(2, colorIndices));
    }

    kiv::ref_ptr<kiv::Vec3Array> normals = new kiv::Vec3Array;
    normals->push_back(kiv::Vec3(1, 0, 0));
    normals->push_back(kiv::Vec3(0, 1, 0));
    g->setNormalArray(normals.get(), Geometry::BIND_PER_PRIMITIVE);
    // One entry per triangle over both sets: triangles 0 and 2 use normal (0, 1, 0), and triangle
    // 1 uses (1, 0, 0).
    const GLint normalIndices[] = { 1, 0, 1 };
    g->setNormalIndices(new kiv::IntArray(3, normalIndices));

    kiv::ref_ptr<kiv::Vec2Array> texcoords = new kiv::Vec2Array;
    for (int i = 0; i < 5; ++i) texcoords->push_back(kiv::Vec2(float(i) * 0.25f, 1.0f - float(i) * 0.25f));
    g->setTexCoordArray(0, texcoords.get());
    // Drawn vertex 0 takes coordinate 4, which is (1, 0), and drawn vertex 8 takes coordinate 3,
    // which is (0.75, 0.25). The list differs from the position indices, so mixing up the two
    // lists changes the resolved corners.
    const GLuint texIndices[] = { 4, 3, 2, 1, 0, 0, 1, 2, 3 };
    g->setTexCoordIndices(0, new kiv::UIntArray(9, texIndices));

    g->addPrimitiveSet(new kiv::DrawArrays(GL_TRIANGLES, 0, 3));
    // The values are drawn vertex numbers that go on from the first set's 0..2. The last triangle
    // runs backwards, 8, 7, 6, so a changed element order shows up in the corner list.
    const GLuint elements[] = { 3, 4, 5, 8, 7, 6 };
    g->addPrimitiveSet(new kiv::DrawElementsUInt(GL_TRIANGLES, 6, elements));
    return g;
}

// The parameter is the colour binding passed to makeIndexedGeometry; normals stay bound per
// primitive in each run.
class CopyToAndOptimizeTest : public ::testing::TestWithParam<Geometry::AttributeBinding> {};

TEST_P(CopyToAndOptimizeTest, DeIndexingInPlaceKeepsTrianglesAndValues)
{
    kiv::ref_ptr<Geometry> g = makeIndexedGeometry(GetParam());
    ASSERT_TRUE(g->suitableForOptimization());
    const std::vector<Corner> before = resolvedCorners(*g);
    // Three triangles give nine corners. The check stops the later comparison from passing on two
    // empty lists.
    ASSERT_EQ(before.size(), 9u);

    // Source and target are the same object, so the values must be read through the old indices
    // before those are dropped.
    g->copyToAndOptimize(*g);

    EXPECT_FALSE(g->suitableForOptimization());
    EXPECT_EQ(g->getVertexIndices(), nullptr);
    EXPECT_EQ(g->getColorIndices(), nullptr);
    EXPECT_EQ(g->getNormalIndices(), nullptr);
    EXPECT_EQ(g->getTexCoordIndices(0), nullptr);
    EXPECT_EQ(g->getColorBinding(), GetParam());
    EXPECT_EQ(g->getNormalBinding(), Geometry::BIND_PER_PRIMITIVE);
    // The array grows from four positions to nine, one for each vertex index, while the normals
    // grow from two to three, one for each triangle.
    EXPECT_EQ(g->getVertexArray()->getNumElements(), 9u);
    EXPECT_EQ(g->getNormalArray()->getNumElements(), 3u);
    // The primitive sets still refer to vertices 0..8, so equal corners show that each expanded
    // array follows the order of its former index list.
    EXPECT_EQ(resolvedCorners(*g), before);
    EXPECT_TRUE(g->verifyBindings());
}

TEST_P(CopyToAndOptimizeTest, CopyIntoAnotherGeometryLeavesTheSourceIndexed)
{
    kiv::ref_ptr<Geometry> source = makeIndexedGeometry(GetParam());
    const std::vector<Corner> before = resolvedCorners(*source);
    kiv::ref_ptr<Geometry> target = new Geometry;
    source->copyToAndOptimize(*target);

    // The copy must not write through to the source: its index arrays stay in place and its
    // corners still resolve to the same values.
    EXPECT_TRUE(source->suitableForOptimization());
    EXPECT_EQ(resolvedCorners(*source), before);
    EXPECT_FALSE(target->suitableForOptimization());
    EXPECT_EQ(resolvedCorners(*target), before);
}

// Only bindings that resolvedCorners can resolve for colours belong here. A further one needs a
// matching branch there first.
INSTANTIATE_TEST_SUITE_P(ColourBindings, CopyToAndOptimizeTest,
                         ::testing::Values(Geometry::BIND_PER_VERTEX, Geometry::BIND_PER_PRIMITIVE_SET));

TEST(CopyToAndOptimize, OutOfRangeIndicesGiveDefaultValuesAndAWarning)
{
    kivtest::NotifyCapture capture;
    kiv::ref_ptr<Geometry> g = new Geometry;
    kiv::ref_ptr<kiv::Vec3Array> vertices = new kiv::Vec3Array;
    vertices->push_back(kiv::Vec3(1, 2, 3));
    vertices->push_back(kiv::Vec3(4, 5, 6));
    g->setVertexArray(vertices.get());
    // The array holds two positions, so 9 lies past the end and -1 lies before the start. The
    // signed index type is what allows the negative case.
    const GLshort indices[] = { 1, 9, -1, 0 };
    g->setVertexIndices(new kiv::ShortArray(4, indices));
    g->addPrimitiveSet(new kiv::DrawArrays(GL_POINTS, 0, 4));

    g->copyToAndOptimize(*g);
    const kiv::Vec3Array& result = static_cast<const kiv::Vec3Array&>(*g->getVertexArray());
    ASSERT_EQ(result.size(), 4u);
    EXPECT_EQ(result[0], kiv::Vec3(4, 5, 6));
    EXPECT_EQ(result[1], kiv::Vec3(0, 0, 0));
    EXPECT_EQ(result[2], kiv::Vec3(0, 0, 0));
    EXPECT_EQ(result[3], kiv::Vec3(1, 2, 3));
    // Two indices are out of range, yet one warning is expected for the whole call.
    EXPECT_EQ(capture.count(kiv::WARN, "copyToAndOptimize"), 1);
}

// ---- computeCorrectBindingsAndArraySizes ----

struct BindingCase
{
    // Becomes the suffix of the test name, so it must be unique in the list and hold only letters,
    // digits and underscores.
    const char* name;
    Geometry::AttributeBinding binding;
    int arraySize;         // -1: no array
    int indexSize;         // -1: no index array
    Geometry::AttributeBinding expectedBinding;
    int expectedArraySize; // -1: array removed
    // A negative value skips the size check on the index list, but it still counts when the test
    // works out whether a change should be reported.
    int expectedIndexSize;
};

class ComputeCorrectBindingsTest : public ::testing::TestWithParam<BindingCase> {};

/** 6 vertices; a TRIANGLES set (2 primitives) and a POINTS set (3 primitives): 2 primitive
  * sets, 5 primitives. */
kiv::ref_ptr<Geometry> makeBindingGeometry()
{
    kiv::ref_ptr<Geometry> g = new Geometry;
    g->setVertexArray(new kiv::Vec3Array(6));
    g->addPrimitiveSet(new kiv::DrawArrays(GL_TRIANGLES, 0, 6));
    g->addPrimitiveSet(new kiv::DrawArrays(GL_POINTS, 0, 3));
    return g;
}

// Builds the colour attribute from the case's sizes, lets the geometry correct it, then checks
// binding, sizes, report and final consistency together.
TEST_P(ComputeCorrectBindingsTest, BindingAndSizesAgreeAfterwards)
{
    const BindingCase& bc = GetParam();
    kivtest::NotifyCapture capture;
    kiv::ref_ptr<Geometry> g = makeBindingGeometry();
    // The per-primitive cases rely on this total of two triangles and three points.
    ASSERT_EQ(g->getNumPrimitives(), 5u);
    kiv::ref_ptr<kiv::Vec4Array> colors;
    // Zero gives an empty array, which is a different input from -1, where no array is set at all.
    if (bc.arraySize >= 0)
    {
        colors = new kiv::Vec4Array;
        // The red component numbers the values, so the check on the front value can tell that
        // truncation removed the tail and not the head.
        for (int i = 0; i < bc.arraySize; ++i) colors->push_back(kiv::Vec4(float(i), 0, 0, 1));
        g->setColorArray(colors.get());
    }
    if (bc.indexSize >= 0) g->setColorIndices(new kiv::UIntArray(static_cast<unsigned int>(bc.indexSize)));
    // Set last, after array and indices, so the binding under test is the one in force when the
    // correction runs.
    g->setColorBinding(bc.binding);

    g->computeCorrectBindingsAndArraySizes();

    EXPECT_EQ(g->getColorBinding(), bc.expectedBinding);
    if (bc.expectedArraySize < 0)
    {
        EXPECT_EQ(g->getColorArray(), nullptr);
        EXPECT_EQ(g->getColorIndices(), nullptr);
    }
    else
    {
        ASSERT_NE(g->getColorArray(), nullptr);
        EXPECT_EQ(g->getColorArray()->getNumElements(), static_cast<unsigned int>(bc.expectedArraySize));
        if (bc.expectedArraySize > 0)
        {
            EXPECT_EQ(static_cast<const kiv::Vec4Array*>(g->getColorArray())->front(), kiv::Vec4(0, 0, 0, 1))
                << "the first values are the ones kept";
        }
        if (bc.expectedIndexSize >= 0)
        {
            ASSERT_NE(g->getColorIndices(), nullptr);
            EXPECT_EQ(g->getColorIndices()->getNumElements(), static_cast<unsigned int>(bc.expectedIndexSize));
        }
    }
    // Sizes of -1 on both sides count as equal. In "per_vertex_no_array" only the binding differs,
    // which alone makes it a change.
    const bool changed = bc.binding != bc.expectedBinding || bc.arraySize != bc.expectedArraySize ||
                         bc.indexSize != bc.expectedIndexSize;
    // Works in both directions: a correction must be reported at INFO level, and a geometry that
    // was already right must stay silent.
    EXPECT_EQ(capture.count(kiv::INFO, "computeCorrectBindingsAndArraySizes") > 0, changed);
    EXPECT_TRUE(g->verifyBindings());
}

// The sizes needed are 6 per vertex, 5 per primitive, 2 per set and 1 overall. Longer data is cut
// to that size, shorter data falls back to one overall value, and an empty or absent array turns
// the attribute off. With indices the rule applies to the index list: 8 entries become 6, 4 become
// 1, and the two colours stay.
INSTANTIATE_TEST_SUITE_P(
    Cases, ComputeCorrectBindingsTest,
    ::testing::Values(
        BindingCase{ "per_vertex_exact", Geometry::BIND_PER_VERTEX, 6, -1, Geometry::BIND_PER_VERTEX, 6, -1 },
        BindingCase{ "per_vertex_long", Geometry::BIND_PER_VERTEX, 8, -1, Geometry::BIND_PER_VERTEX, 6, -1 },
        BindingCase{ "per_vertex_short", Geometry::BIND_PER_VERTEX, 3, -1, Geometry::BIND_OVERALL, 1, -1 },
        BindingCase{ "per_vertex_empty", Geometry::BIND_PER_VERTEX, 0, -1, Geometry::BIND_OFF, -1, -1 },
        BindingCase{ "per_vertex_no_array", Geometry::BIND_PER_VERTEX, -1, -1, Geometry::BIND_OFF, -1, -1 },
        BindingCase{ "overall_long", Geometry::BIND_OVERALL, 3, -1, Geometry::BIND_OVERALL, 1, -1 },
        BindingCase{ "per_set_exact", Geometry::BIND_PER_PRIMITIVE_SET, 2, -1, Geometry::BIND_PER_PRIMITIVE_SET, 2, -1 },
        BindingCase{ "per_set_short", Geometry::BIND_PER_PRIMITIVE_SET, 1, -1, Geometry::BIND_OVERALL, 1, -1 },
        BindingCase{ "per_set_long", Geometry::BIND_PER_PRIMITIVE_SET, 4, -1, Geometry::BIND_PER_PRIMITIVE_SET, 2, -1 },
        BindingCase{ "per_primitive_exact", Geometry::BIND_PER_PRIMITIVE, 5, -1, Geometry::BIND_PER_PRIMITIVE, 5, -1 },
        BindingCase{ "per_primitive_long", Geometry::BIND_PER_PRIMITIVE, 7, -1, Geometry::BIND_PER_PRIMITIVE, 5, -1 },
        BindingCase{ "per_primitive_short", Geometry::BIND_PER_PRIMITIVE, 4, -1, Geometry::BIND_OVERALL, 1, -1 },
        BindingCase{ "off_drops_array", Geometry::BIND_OFF, 6, -1, Geometry::BIND_OFF, -1, -1 },
        BindingCase{ "indexed_long_index_list", Geometry::BIND_PER_VERTEX, 2, 8, Geometry::BIND_PER_VERTEX, 2, 6 },
        BindingCase{ "indexed_short_index_list", Geometry::BIND_PER_VERTEX, 2, 4, Geometry::BIND_OVERALL, 2, 1 }),
    [](const ::testing::TestParamInfo<BindingCase>& param) { return std::string(param.param.name); });

// The local reference is the second user of the array. The geometry needs six of the ten colours,
// so it must switch to an array of its own and not shorten the common one.
TEST(ComputeCorrectBindings, TruncatingASharedArrayLeavesTheOtherUserAlone)
{
    kiv::ref_ptr<kiv::Vec4Array> colors = new kiv::Vec4Array(10);
    kiv::ref_ptr<Geometry> g = makeBindingGeometry();
    g->setColorArray(colors.get(), Geometry::BIND_PER_VERTEX);
    g->computeCorrectBindingsAndArraySizes();
    EXPECT_EQ(colors->size(), 10u);
    ASSERT_NE(g->getColorArray(), nullptr);
    EXPECT_NE(g->getColorArray(), colors.get());
    EXPECT_EQ(g->getColorArray()->getNumElements(), 6u);
}

// Texture coordinates have no fallback to a single overall value: four for six vertices are
// dropped, while nine are cut to six. Each unit is judged by itself.
TEST(ComputeCorrectBindings, TextureCoordinatesTooShortAreRemoved)
{
    kiv::ref_ptr<Geometry> g = makeBindingGeometry();
    g->setTexCoordArray(0, new kiv::Vec2Array(4));
    g->setTexCoordArray(1, new kiv::Vec2Array(9));
    g->computeCorrectBindingsAndArraySizes();
    EXPECT_EQ(g->getTexCoordArray(0), nullptr);
    ASSERT_NE(g->getTexCoordArray(1), nullptr);
    EXPECT_EQ(g->getTexCoordArray(1)->getNumElements(), 6u);
}

// ---- verification ----

TEST(VerifyBindings, DetectsShortArraysAndBadIndices)
{
    kiv::ref_ptr<Geometry> g = makeBindingGeometry();
    EXPECT_TRUE(g->verifyBindings());
    // Five normals for six vertices leave vertex 5 without a value.
    g->setNormalArray(new kiv::Vec3Array(5), Geometry::BIND_PER_VERTEX);
    EXPECT_FALSE(g->verifyBindings());
    g->setNormalArray(new kiv::Vec3Array(6));
    EXPECT_TRUE(g->verifyBindings());
    // Six entries are enough for the six vertices, but the last one points one past the final
    // normal, number 5.
    const GLuint bad[] = { 0, 1, 2, 3, 4, 6 };
    g->setNormalIndices(new kiv::UIntArray(6, bad));
    EXPECT_FALSE(g->verifyBindings());
    // Draws vertices 4 to 7. The bad index list is removed next, so the failure that follows comes
    // from the range alone.
    g->addPrimitiveSet(new kiv::DrawArrays(GL_LINES, 4, 4));
    g->setNormalIndices(nullptr);
    EXPECT_FALSE(g->verifyBindings()) << "vertex 7 of a 6-vertex array";
}

TEST(VerifyBindings, RangesAreJudgedAsAWhole)
{
    // Ranges over six vertices, including counts far beyond them and lengths adding up past
    // 32 bits (which must not wrap round to a small count that fits).
    const GLint big = std::numeric_limits<GLint>::max();
    struct Case { const char* name; kiv::ref_ptr<kiv::PrimitiveSet> set; bool valid; };
    const GLsizei fitting[] = { 3, 3 };
    // The sum is 2 * (2^31 - 1) + 3 = 2^32 + 1, which a 32-bit unsigned sum would turn into 1.
    // Starting at vertex 3, that would end at 4 and seem to fit.
    const GLsizei wrapping[] = { big, big, 3 };
    // Skipping the -5 leaves 2 + 4 = 6, exactly the vertices available.
    const GLsizei negative[] = { 2, -5, 4 };
    // The set that starts at -1 with a count of 0 is valid because it draws nothing, so its start
    // is never used.
    const std::vector<Case> cases = {
        { "all six", new kiv::DrawArrays(GL_TRIANGLES, 0, 6), true },
        { "huge count", new kiv::DrawArrays(GL_TRIANGLES, 0, big), false },
        { "starts before vertex 0", new kiv::DrawArrays(GL_TRIANGLES, -1, 3), false },
        { "empty from before vertex 0", new kiv::DrawArrays(GL_TRIANGLES, -1, 0), true },
        { "lengths that fit", new kiv::DrawArrayLengths(GL_TRIANGLES, 0, 2, fitting), true },
        { "lengths past 32 bits", new kiv::DrawArrayLengths(GL_TRIANGLES, 3, 3, wrapping), false },
        { "negative lengths ignored", new kiv::DrawArrayLengths(GL_TRIANGLES, 0, 3, negative), true },
    };
    for (const Case& c : cases)
    {
        // A new geometry for each case keeps one range from affecting the verdict on the next.
        kiv::ref_ptr<Geometry> g = new Geometry;
        g->setVertexArray(new kiv::Vec3Array(6));
        g->setNormalArray(new kiv::Vec3Array(6), Geometry::BIND_PER_VERTEX);
        g->addPrimitiveSet(c.set.get());
        EXPECT_EQ(g->verifyBindings(), c.valid) << c.name;
    }
}

// ---- primitive set list ----

TEST(PrimitiveSetList, EditsCheckPositionsAndRefuseNull)
{
    // Created before the edits so that the warnings of all refused calls are counted at the end.
    kivtest::NotifyCapture capture;
    kiv::ref_ptr<Geometry> g = new Geometry;
    kiv::ref_ptr<kiv::PrimitiveSet> a = new kiv::DrawArrays(GL_POINTS, 0, 1);
    kiv::ref_ptr<kiv::PrimitiveSet> b = new kiv::DrawArrays(GL_LINES, 0, 2);
    kiv::ref_ptr<kiv::PrimitiveSet> c = new kiv::DrawArrays(GL_TRIANGLES, 0, 3);

    EXPECT_FALSE(g->addPrimitiveSet(nullptr));
    EXPECT_TRUE(g->addPrimitiveSet(a.get()));
    EXPECT_TRUE(g->addPrimitiveSet(c.get()));
    // The list goes from a, c to a, b, c. Position 4 is then refused because only three sets
    // exist.
    EXPECT_TRUE(g->insertPrimitiveSet(1, b.get()));
    EXPECT_FALSE(g->insertPrimitiveSet(4, b.get()));
    ASSERT_EQ(g->getNumPrimitiveSets(), 3u);
    EXPECT_EQ(g->getPrimitiveSet(0), a.get());
    EXPECT_EQ(g->getPrimitiveSet(1), b.get());
    EXPECT_EQ(g->getPrimitiveSet(2), c.get());
    EXPECT_EQ(g->getPrimitiveSet(3), nullptr);
    EXPECT_EQ(g->getPrimitiveSetIndex(c.get()), 2u);
    // A set that is not found gives the list size, here 3, so a caller must compare the result
    // with getNumPrimitiveSets before using it.
    EXPECT_EQ(g->getPrimitiveSetIndex(nullptr), 3u);

    EXPECT_FALSE(g->setPrimitiveSet(3, a.get()));
    // The same set may appear twice: the list is now a, b, a.
    EXPECT_TRUE(g->setPrimitiveSet(2, a.get()));
    // The count is clipped to what remains: from position 1 only two sets are left, and removing
    // them still succeeds.
    EXPECT_TRUE(g->removePrimitiveSet(1, 5));
    EXPECT_EQ(g->getNumPrimitiveSets(), 1u);
    EXPECT_FALSE(g->removePrimitiveSet(1));
    // Matches the four calls that return false: adding null, inserting at 4, setting at 3 and
    // removing at 1. The out-of-range lookups and the clipped removal are not expected to add any.
    EXPECT_EQ(capture.count(kiv::WARN, "Geometry::"), 4);
}

TEST(PrimitiveSets, PrimitiveCountsAndIndices)
{
    // The second argument is the first vertex. Lengths 6 and 3 give two triangles plus one, and
    // index 4 is vertex 2 + 4 = 6.
    kiv::ref_ptr<kiv::DrawArrayLengths> dal = new kiv::DrawArrayLengths(GL_TRIANGLES, 2);
    dal->push_back(6);
    dal->push_back(3);
    EXPECT_EQ(dal->getNumIndices(), 9u);
    EXPECT_EQ(dal->getNumPrimitives(), 3u);
    EXPECT_EQ(dal->index(4), 6u);
    dal->setMode(GL_TRIANGLE_STRIP);
    EXPECT_EQ(dal->getNumPrimitives(), 2u) << "one strip per length";
    // For consecutive ranges the offset moves only the start, from 2 to 5.
    dal->offsetIndices(3);
    EXPECT_EQ(dal->getFirst(), 5);

    // Eight entries make two quads, and a list built from a count starts out with zeros.
    kiv::ref_ptr<kiv::DrawElementsUShort> de = new kiv::DrawElementsUShort(GL_QUADS, 8);
    EXPECT_EQ(de->getNumIndices(), 8u);
    EXPECT_EQ(de->index(7), 0u);
    EXPECT_EQ(de->getNumPrimitives(), 2u);
    (*de)[3] = 9;
    // Entry 3 goes from 9 to 11 and the zeros become 2, so the maximum is 11.
    de->offsetIndices(2);
    EXPECT_EQ(de->index(3), 11u);
    EXPECT_EQ(de->getMaxIndex(), 11u);
    EXPECT_EQ(de->getType(), kiv::PrimitiveSet::DrawElementsUShortPrimitiveType);

    kivtest::NotifyCapture capture;
    kiv::ref_ptr<kiv::DrawElementsUByte> bytes = new kiv::DrawElementsUByte(GL_POINTS, 2);
    (*bytes)[1] = 250;
    // 250 + 10 = 260 does not fit in a byte. Entry 0 would have fitted, but the list is to be
    // shifted as a whole or not at all.
    bytes->offsetIndices(10);
    EXPECT_EQ(bytes->index(1), 250u) << "an offset that overflows the type leaves the list unchanged";
    EXPECT_EQ(capture.count(kiv::WARN, "offsetIndices"), 1);
}

// ---- arrays shared between geometries ----

TEST(SharedArrays, DuplicationReplacesOnlySharedOnes)
{
    // This reference and the geometry's own make two owners, which is what marks the array as
    // shared.
    kiv::ref_ptr<kiv::Vec3Array> shared = new kiv::Vec3Array(3);
    kiv::ref_ptr<Geometry> g = new Geometry;
    g->setVertexArray(shared.get());
    g->setNormalArray(new kiv::Vec3Array(3), Geometry::BIND_PER_VERTEX);
    // A plain pointer on purpose: a ref_ptr would be a second owner, and the normals would then be
    // duplicated as well.
    const kiv::Array* ownNormals = g->getNormalArray();
    EXPECT_TRUE(g->containsSharedArrays());

    g->duplicateSharedArrays();
    EXPECT_FALSE(g->containsSharedArrays());
    EXPECT_NE(g->getVertexArray(), shared.get());
    EXPECT_EQ(g->getVertexArray()->getNumElements(), 3u);
    EXPECT_EQ(g->getNormalArray(), ownNormals);
}

// ---- bound ----

TEST(GeometryBound, BoxOfTheVertexArrayRecomputedAfterDirtyBound)
{
    kiv::ref_ptr<Geometry> g = new Geometry;
    // With no vertices there is nothing to enclose, so the box is invalid and its corners must not
    // be used.
    EXPECT_FALSE(g->getBound().valid());
    kiv::ref_ptr<kiv::Vec4Array> vertices = new kiv::Vec4Array;
    vertices->push_back(kiv::Vec4(2, 4, 6, 2));
    vertices->push_back(kiv::Vec4(-1, 0, 5, 1));
    g->setVertexArray(vertices.get());
    // Vec4 positions are divided by w: (2, 4, 6, 2) counts as (1, 2, 3). Together with (-1, 0, 5)
    // this gives the expected corners.
    EXPECT_EQ(g->getBound()._min, kiv::Vec3(-1, 0, 3));
    EXPECT_EQ(g->getBound()._max, kiv::Vec3(1, 2, 5));

    (*vertices)[1] = kiv::Vec4(-8, 0, 5, 1);
    // The element was changed through the array, which the geometry does not notice, so the old
    // box is returned until dirtyBound is called.
    EXPECT_EQ(g->getBound()._min.x(), -1.0f) << "cached until dirtyBound";
    g->dirtyBound();
    EXPECT_EQ(g->getBound()._min.x(), -8.0f);

    g->setInitialBound(kiv::BoundingBox(0, 0, 0, 20, 20, 20));
    // No dirtyBound call comes in between, so setting the initial bound must itself make the
    // cached box out of date.
    EXPECT_EQ(g->getBound()._max, kiv::Vec3(20, 20, 20));
}

// ---- attribute functors ----

struct ScaleVertices : public kiv::Drawable::AttributeFunctor
{
    // Records the attribute types in call order, which lets the test check both which arrays were
    // visited and in what sequence.
    std::vector<kiv::Drawable::AttributeType> seen;
    using kiv::Drawable::AttributeFunctor::apply;
    void apply(kiv::Drawable::AttributeType type, unsigned int count, kiv::Vec3* begin) override
    {
        seen.push_back(type);
        // Normals arrive through this same Vec3 overload, so the type check is what keeps them
        // from being scaled.
        if (type != kiv::Drawable::VERTICES) return;
        for (unsigned int i = 0; i < count; ++i) begin[i] *= 2.0f;
    }
    void apply(kiv::Drawable::AttributeType type, unsigned int, kiv::Vec4ub*) override { seen.push_back(type); }
    void apply(kiv::Drawable::AttributeType type, unsigned int, kiv::Vec2*) override { seen.push_back(type); }
};

TEST(AttributeFunctor, ReceivesEachArrayWithItsOwnStorage)
{
    kiv::ref_ptr<Geometry> g = new Geometry;
    kiv::ref_ptr<kiv::Vec3Array> vertices = new kiv::Vec3Array;
    vertices->push_back(kiv::Vec3(1, 2, 3));
    g->setVertexArray(vertices.get());
    g->setNormalArray(new kiv::Vec3Array(1), Geometry::BIND_OVERALL);
    g->setColorArray(new kiv::Vec4ubArray(1), Geometry::BIND_OVERALL);
    // Units 0 and 1 stay empty, and the expected list has no entries for them, so unset units must
    // be skipped while unit 2 keeps its own number.
    g->setTexCoordArray(2, new kiv::Vec2Array(1));
    g->addPrimitiveSet(new kiv::DrawArrays(GL_POINTS, 0, 1));
    // Taken after the array is filled, so a later difference can only come from the functor pass.
    const unsigned int countBefore = vertices->getModifiedCount();

    ScaleVertices af;
    EXPECT_TRUE(g->supports(af));
    g->accept(af);
    EXPECT_EQ((*vertices)[0], kiv::Vec3(2, 4, 6));
    EXPECT_EQ(af.seen, (std::vector<kiv::Drawable::AttributeType>{ kiv::Drawable::VERTICES, kiv::Drawable::NORMALS,
                                                                   kiv::Drawable::COLORS, kiv::Drawable::TEXTURE_COORDS_2 }));
    EXPECT_NE(vertices->getModifiedCount(), countBefore) << "edited arrays are marked changed";
    // This is the first request for the bound in this test, so the box is computed from the
    // doubled position and no earlier one can be cached.
    EXPECT_EQ(g->getBound()._max, kiv::Vec3(2, 4, 6));
}

// ---- copies ----

TEST(GeometryCopy, ShallowSharesAndDeepClonesArraysAndSets)
{
    kiv::ref_ptr<Geometry> g = makeIndexedGeometry(Geometry::BIND_PER_VERTEX);
    // Without a copy option the new geometry points to the same arrays, index arrays and primitive
    // sets, so editing one through either geometry affects both.
    kiv::ref_ptr<Geometry> shallow = new Geometry(*g);
    EXPECT_EQ(shallow->getVertexArray(), g->getVertexArray());
    EXPECT_EQ(shallow->getColorIndices(), g->getColorIndices());
    EXPECT_EQ(shallow->getPrimitiveSet(1), g->getPrimitiveSet(1));

    // Arrays and primitive sets have separate flags; both are needed for a copy that shares
    // neither.
    kiv::ref_ptr<Geometry> deep = new Geometry(*g, kiv::CopyOp::DEEP_COPY_ARRAYS | kiv::CopyOp::DEEP_COPY_PRIMITIVES);
    EXPECT_NE(deep->getVertexArray(), g->getVertexArray());
    EXPECT_NE(deep->getColorIndices(), g->getColorIndices());
    EXPECT_NE(deep->getPrimitiveSet(1), g->getPrimitiveSet(1));
    // The clones are different objects, so the check compares resolved values, which also covers
    // the copied bindings and indices.
    EXPECT_EQ(resolvedCorners(*deep), resolvedCorners(*g));
}

TEST(GeometryState, EmptyAndDataVariance)
{
    kiv::ref_ptr<Geometry> g = new Geometry;
    EXPECT_TRUE(g->empty());
    g->setVertexArray(new kiv::Vec3Array(3));
    // Vertices alone draw nothing; the geometry stops being empty only once it has a primitive
    // set.
    EXPECT_TRUE(g->empty());
    g->addPrimitiveSet(new kiv::DrawArrays(GL_TRIANGLES, 0, 3));
    EXPECT_FALSE(g->empty());

    g->computeDataVariance();
    EXPECT_EQ(g->getDataVariance(), kiv::Object::STATIC);
    kiv::ref_ptr<Geometry> h = new Geometry;
    // This geometry has no arrays or sets, so the update callback alone is what makes the computed
    // variance DYNAMIC.
    h->setUpdateCallback(new kiv::Drawable::UpdateCallback);
    h->computeDataVariance();
    EXPECT_EQ(h->getDataVariance(), kiv::Object::DYNAMIC);
}

}
