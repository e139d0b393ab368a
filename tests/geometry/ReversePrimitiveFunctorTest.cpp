/*
 * Checks that reversing a primitive set turns its faces over without adding or losing one, and
 * that doing it twice gives the original faces back. The parameterised test builds a set, passes
 * it through a functor and compares faces rather than index lists: each face becomes a vertex
 * cycle rotated to a fixed start, and the cycles are sorted, so only winding and membership count.
 * The tests after it pin exact index orders, the begin/vertex/end path with its warnings, and what
 * empty or unknown input leaves behind. A functor holds one result at a time, which a later draw
 * call normally replaces.
 */
#include <kivUtil/ReversePrimitiveFunctor>

#include "MeshChecks.h"
#include "NotifyCapture.h"

#include <kiv/PrimitiveSet>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using kivtest::Tri;

namespace {

typedef std::vector<unsigned int> Cycle;

/** A cycle as its canonical rotation (smallest index first), so windings compare. */
Cycle canonical(Cycle c)
{
    // Rotation keeps the winding, reversal does not: 5,7,2 becomes 2,5,7, while its reverse
    // becomes 2,7,5. The result is unique as long as the smallest index occurs once, which
    // orientedFaces ensures by dropping faces with repeated indices.
    std::rotate(c.begin(), std::min_element(c.begin(), c.end()), c.end());
    return c;
}

/** The non-degenerate faces a set draws, as oriented vertex cycles: triangles for the
  * triangle modes, quads for the quad modes, one cycle for a polygon; canonical, sorted. */
std::vector<Cycle> orientedFaces(const kiv::PrimitiveSet& pset)
{
    const std::vector<unsigned int> v = kivtest::indicesOf(pset);
    std::vector<Cycle> faces;
    switch (pset.getMode())
    {
        case GL_QUADS:
            for (std::size_t i = 0; i + 3 < v.size(); i += 4) faces.push_back({ v[i], v[i + 1], v[i + 2], v[i + 3] });
            break;
        case GL_QUAD_STRIP:
            // Strip vertices come in pairs across the strip, so the outline of a quad takes the
            // second pair backwards: 0,1,2,3 is the cycle 0,1,3,2. Stepping by two makes eight
            // vertices three quads.
            for (std::size_t i = 0; i + 3 < v.size(); i += 2) faces.push_back({ v[i], v[i + 1], v[i + 3], v[i + 2] });
            break;
        case GL_POLYGON:
            faces.push_back(v);
            break;
        default:
        {
            std::vector<Tri> tris;
            kivtest::appendTriangles(pset.getMode(), v, tris);
            for (const Tri& t : tris) faces.push_back({ t[0], t[1], t[2] });
            break;
        }
    }
    std::vector<Cycle> out;
    for (const Cycle& f : faces)
    {
        Cycle sorted = f;
        std::sort(sorted.begin(), sorted.end());
        // After sorting, equal neighbours reveal a repeated index. Such a face has no area and no
        // winding, so degenerate triangles in a strip do not count as a difference.
        if (std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end()) out.push_back(canonical(f));
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<Cycle> flipped(std::vector<Cycle> faces)
{
    for (Cycle& f : faces)
    {
        std::reverse(f.begin(), f.end());
        // Reversing moves the smallest index to the end, so the cycle needs rotating again: 2,5,7
        // turns into 7,5,2 and then 2,7,5. That can change the order of the faces, hence the new
        // sort.
        f = canonical(f);
    }
    std::sort(faces.begin(), faces.end());
    return faces;
}

kiv::ref_ptr<kiv::PrimitiveSet> reverse(const kiv::PrimitiveSet& pset)
{
    kivUtil::ReversePrimitiveFunctor functor;
    pset.accept(functor);
    // The returned ref_ptr takes its reference before the local functor is destroyed, so the set
    // outlives it.
    return functor.getReversedPrimitiveSet();
}

struct ReversalCase
{
    const char* name;
    GLenum mode;
    unsigned int count;
};

// The order matters: reversalName uses the value as an index into its names.
enum SetKind { ARRAYS, UBYTE, USHORT, UINT };

kiv::ref_ptr<kiv::PrimitiveSet> makeSet(SetKind kind, GLenum mode, unsigned int count)
{
    // Distinct indices deliberately out of order, so that index and position differ.
    std::vector<unsigned int> idx;
    // Multiplying by 5 permutes the positions only while count is not a multiple of 5, as holds
    // for the counts used here (6 to 9). A count of 6 gives 3,8,7,6,5,4.
    for (unsigned int i = 0; i < count; ++i) idx.push_back(3 + (i * 5) % count);
    switch (kind)
    {
        case ARRAYS: return new kiv::DrawArrays(mode, 2, static_cast<GLsizei>(count));
        case UBYTE: return new kiv::DrawElementsUByte(mode, idx.begin(), idx.end());
        case USHORT: return new kiv::DrawElementsUShort(mode, idx.begin(), idx.end());
        default: return new kiv::DrawElementsUInt(mode, idx.begin(), idx.end());
    }
}

class Reversal : public ::testing::TestWithParam<std::tuple<ReversalCase, SetKind>> {};

TEST_P(Reversal, FlipsEveryFaceAndASecondReversalRestoresThem)
{
    const ReversalCase& c = std::get<0>(GetParam());
    const SetKind kind = std::get<1>(GetParam());
    kiv::ref_ptr<kiv::PrimitiveSet> original = makeSet(kind, c.mode, c.count);
    const std::vector<Cycle> before = orientedFaces(*original);
    // An empty list would let the comparisons below pass without testing anything.
    ASSERT_FALSE(before.empty());

    kiv::ref_ptr<kiv::PrimitiveSet> once = reverse(*original);
    ASSERT_TRUE(once.valid());
    EXPECT_EQ(once->getMode(), c.mode);
    // A DrawArrays can only name a run of ascending indices, so its reversal needs an index list;
    // indexed sets keep their element type.
    const kiv::PrimitiveSet::Type expectedType =
        kind == ARRAYS ? kiv::PrimitiveSet::DrawElementsUIntPrimitiveType : original->getType();
    EXPECT_EQ(once->getType(), expectedType);
    EXPECT_EQ(orientedFaces(*once), flipped(before));

    kiv::ref_ptr<kiv::PrimitiveSet> twice = reverse(*once);
    ASSERT_TRUE(twice.valid());
    EXPECT_EQ(orientedFaces(*twice), before);
}

typedef std::tuple<ReversalCase, SetKind> ReversalParam;

std::string reversalName(const ::testing::TestParamInfo<ReversalParam>& info)
{
    static const char* kinds[] = { "arrays", "ubyte", "ushort", "uint" };
    return std::string(std::get<0>(info.param).name) + "_" + kinds[std::get<1>(info.param)];
}

// Strips are tested with both parities because plain reversal of the list flips only an odd count.
// With four indices, 0,1,2,3 draws 0,1,2 and 2,1,3, and 3,2,1,0 draws 3,2,1 and 1,2,0, which are
// the same windings.
INSTANTIATE_TEST_SUITE_P(ReversePrimitiveFunctor, Reversal,
    ::testing::Combine(::testing::Values(ReversalCase{ "triangles", GL_TRIANGLES, 9 },
                                         ReversalCase{ "triangles_incomplete", GL_TRIANGLES, 8 },
                                         ReversalCase{ "strip_even", GL_TRIANGLE_STRIP, 8 },
                                         ReversalCase{ "strip_odd", GL_TRIANGLE_STRIP, 7 },
                                         ReversalCase{ "fan", GL_TRIANGLE_FAN, 6 },
                                         ReversalCase{ "polygon", GL_POLYGON, 6 },
                                         ReversalCase{ "quads", GL_QUADS, 8 },
                                         ReversalCase{ "quad_strip", GL_QUAD_STRIP, 8 }),
                       ::testing::Values(ARRAYS, UBYTE, USHORT, UINT)),
    reversalName);

TEST(ReversePrimitiveFunctor, ListedOrders)
{
    kivUtil::ReversePrimitiveFunctor functor;
    // Each triangle keeps its first index and swaps the other two; a fan keeps its hub, and a quad
    // its first corner, with the rest reversed.
    functor.drawArrays(GL_TRIANGLES, 0, 6);
    EXPECT_EQ(kivtest::indicesOf(*functor.getReversedPrimitiveSet()), (std::vector<unsigned int>{ 0, 2, 1, 3, 5, 4 }));
    functor.drawArrays(GL_TRIANGLE_FAN, 0, 5);
    EXPECT_EQ(kivtest::indicesOf(*functor.getReversedPrimitiveSet()), (std::vector<unsigned int>{ 0, 4, 3, 2, 1 }));
    functor.drawArrays(GL_QUADS, 4, 4);
    EXPECT_EQ(kivtest::indicesOf(*functor.getReversedPrimitiveSet()), (std::vector<unsigned int>{ 4, 7, 6, 5 }));

    const GLushort strip[] = { 7, 8, 9 };
    functor.drawElements(GL_LINE_STRIP, 3, strip);
    ASSERT_EQ(functor.getReversedPrimitiveSet()->getType(), kiv::PrimitiveSet::DrawElementsUShortPrimitiveType);
    EXPECT_EQ(kivtest::indicesOf(*functor.getReversedPrimitiveSet()), (std::vector<unsigned int>{ 9, 8, 7 }));

    // Lines and loops: the whole list reversed.
    functor.drawArrays(GL_LINE_LOOP, 1, 4);
    EXPECT_EQ(kivtest::indicesOf(*functor.getReversedPrimitiveSet()), (std::vector<unsigned int>{ 4, 3, 2, 1 }));
}

TEST(ReversePrimitiveFunctor, BeginVertexEndReversesTheCollectedIndices)
{
    kivtest::NotifyCapture capture;
    kivUtil::ReversePrimitiveFunctor functor;
    functor.begin(GL_TRIANGLES);
    for (unsigned int i : { 10, 11, 12, 13, 14, 15 }) functor.vertex(i);
    functor.end();
    ASSERT_TRUE(functor.getReversedPrimitiveSet() != nullptr);
    EXPECT_EQ(functor.getReversedPrimitiveSet()->getType(), kiv::PrimitiveSet::DrawElementsUIntPrimitiveType);
    EXPECT_EQ(kivtest::indicesOf(*functor.getReversedPrimitiveSet()), (std::vector<unsigned int>{ 10, 12, 11, 13, 15, 14 }));
    EXPECT_TRUE(capture.messages().empty());
}

TEST(ReversePrimitiveFunctor, MisuseIsReportedAndKeepsThePreviousResult)
{
    kivtest::NotifyCapture capture;
    kivUtil::ReversePrimitiveFunctor functor;
    functor.drawArrays(GL_TRIANGLES, 0, 3);
    // Held by reference so that the address cannot be reused, which would make the pointer
    // comparison below meaningless.
    kiv::ref_ptr<kiv::PrimitiveSet> previous = functor.getReversedPrimitiveSet();

    functor.end();
    EXPECT_EQ(capture.count(kiv::WARN, "ReversePrimitiveFunctor : call \"end\" without call \"begin\"."), 1);
    functor.vertex(5);
    EXPECT_EQ(capture.count(kiv::WARN, "ReversePrimitiveFunctor : call \"vertex(5)\" without call \"begin\"."), 1);
    EXPECT_EQ(functor.getReversedPrimitiveSet(), previous.get());

    functor.begin(GL_LINES);
    // The second begin warns, yet the collection stays open and the vertices that follow still
    // make a line.
    functor.begin(GL_LINES);
    EXPECT_EQ(capture.count(kiv::WARN, "ReversePrimitiveFunctor : call \"begin\" without call \"end\"."), 1);
    functor.vertex(1);
    functor.vertex(2);
    functor.end();
    EXPECT_EQ(kivtest::indicesOf(*functor.getReversedPrimitiveSet()), (std::vector<unsigned int>{ 2, 1 }));
}

// An empty drawArrays leaves the last result alone, an empty drawElements clears it to null, and
// an unknown mode gives a set without indices. The cast on the null pointer selects the GLuint
// overload.
TEST(ReversePrimitiveFunctor, EmptyAndUnknownInput)
{
    kivUtil::ReversePrimitiveFunctor functor;
    functor.drawArrays(GL_TRIANGLES, 0, 3);
    functor.drawArrays(GL_TRIANGLES, 0, 0);   // nothing happens
    EXPECT_NE(functor.getReversedPrimitiveSet(), nullptr);
    functor.drawElements(GL_TRIANGLES, 0, static_cast<const GLuint*>(nullptr));
    EXPECT_EQ(functor.getReversedPrimitiveSet(), nullptr);
    functor.drawArrays(42, 0, 6);
    ASSERT_NE(functor.getReversedPrimitiveSet(), nullptr);
    EXPECT_EQ(functor.getReversedPrimitiveSet()->getNumIndices(), 0u);
}

}

TEST(ReversePrimitiveFunctor, LinesOfOddCountKeepTheirPairs)
{
    // The unpaired last index draws nothing; reversing it into the list would pair it with
    // another index and draw a line that was not there (0-1, 2-3 would become 4-3, 2-1).
    kivUtil::ReversePrimitiveFunctor functor;
    functor.drawArrays(GL_LINES, 0, 5);
    EXPECT_EQ(kivtest::indicesOf(*functor.getReversedPrimitiveSet()), (std::vector<unsigned int>{ 3, 2, 1, 0 }));

    const GLubyte lines[] = { 4, 7, 9 };
    functor.drawElements(GL_LINES, 3, lines);
    EXPECT_EQ(kivtest::indicesOf(*functor.getReversedPrimitiveSet()), (std::vector<unsigned int>{ 7, 4 }));

    // A single index forms no line, which gives an empty set and not null.
    functor.drawArrays(GL_LINES, 6, 1);
    EXPECT_EQ(functor.getReversedPrimitiveSet()->getNumIndices(), 0u);
}
