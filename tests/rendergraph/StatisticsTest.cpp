// Statistics: counts of draw calls, vertices and primitives per mode, the begin/end blocks,
// and the record operations.

#include <kivUtil/Statistics>

#include "NotifyCapture.h"

#include <gtest/gtest.h>

#include <ostream>

using kivUtil::Statistics;

namespace {

// One row of the table: drawing count vertices in the given mode must yield this number of
// primitives, whichever of the tested ways is used to submit them.
struct ModeCase
{
    const char* name;
    GLenum mode;
    int count;
    unsigned int primitives;
};

inline void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class StatisticsMode : public ::testing::TestWithParam<ModeCase> {};

}

// Sends the same vertex count through drawArrays, through drawElements with three index types, and
// through a begin/end block, each on a fresh record. All must agree on primitives and draw calls
// but differ in how they treat the vertex total.
TEST_P(StatisticsMode, DrawArraysDrawElementsAndBlocksCountAlike)
{
    const ModeCase& c = GetParam();

    Statistics arrays;
    arrays.drawArrays(c.mode, 0, c.count);
    EXPECT_EQ(arrays._primitiveCountMap[c.mode], c.primitives) << "drawArrays";
    // The pair holds the number of draw calls first and the vertices they submitted second.
    EXPECT_EQ(arrays._drawCallCounts[c.mode], Statistics::PrimitivePair(1u, unsigned(c.count)));

    // The index values are irrelevant to the expected counts, so zeros do. With a count of 0 the
    // vectors are empty and there is nothing to read.
    std::vector<GLuint> ui(c.count, 0u);
    std::vector<GLushort> us(c.count, 0u);
    std::vector<GLubyte> ub(c.count, 0u);
    Statistics elements;
    elements.drawElements(c.mode, c.count, ui.data());
    elements.drawElements(c.mode, c.count, us.data());
    elements.drawElements(c.mode, c.count, ub.data());
    // Each of the three calls is rounded down by itself before adding up: 7 indices as triangles
    // give 2 per call, so 6 in all, not 21 / 3 = 7.
    EXPECT_EQ(elements._primitiveCountMap[c.mode], 3 * c.primitives) << "drawElements";
    EXPECT_EQ(elements._drawCallCounts[c.mode], Statistics::PrimitivePair(3u, 3u * unsigned(c.count)));
    EXPECT_EQ(elements._vertexTotal, 0u) << "indices are not vertices";

    Statistics block;
    block.begin(c.mode);
    for (int i = 0; i < c.count; ++i)
    {
        // Cycles through the six vertex overloads, so a row with at least six vertices exercises
        // them all and each must count as one vertex.
        switch (i % 6)
        {
            case 0: block.vertex(1.0f, 2.0f); break;
            case 1: block.vertex(1.0f, 2.0f, 3.0f); break;
            case 2: block.vertex(1.0f, 2.0f, 3.0f, 1.0f); break;
            case 3: block.vertex(kiv::Vec2(1.0f, 2.0f)); break;
            case 4: block.vertex(kiv::Vec3(1.0f, 2.0f, 3.0f)); break;
            default: block.vertex(kiv::Vec4(1.0f, 2.0f, 3.0f, 1.0f)); break;
        }
    }
    block.end();
    EXPECT_EQ(block._primitiveCountMap[c.mode], c.primitives) << "begin/end";
    EXPECT_EQ(block._drawCallCounts[c.mode], Statistics::PrimitivePair(1u, unsigned(c.count)));
    EXPECT_EQ(block._vertexTotal, unsigned(c.count));
    // end() leaves the mode of the finished block in place.
    EXPECT_EQ(block._currentMode, c.mode);
}

// Separate primitives divide and drop the remainder: 7 vertices give 3 lines or 2 triangles, and 9
// give 2 quads. Strips subtract their lead-in: 6 vertices give 4 triangles, and 8 give 8 / 2 - 1 =
// 3 quads. The rows with two, one or no vertices guard the subtraction, which would wrap to a huge
// unsigned number if it went below zero. A polygon counts its vertices, so 5 gives 5. The unknown
// mode yields no primitives but is still recorded as a draw call.
INSTANTIATE_TEST_SUITE_P(Modes, StatisticsMode, ::testing::Values(
    ModeCase{"Points", GL_POINTS, 5, 5},
    ModeCase{"Lines", GL_LINES, 7, 3},
    ModeCase{"LineLoop", GL_LINE_LOOP, 4, 4},
    ModeCase{"LineStrip", GL_LINE_STRIP, 4, 3},
    ModeCase{"LineStripOfOne", GL_LINE_STRIP, 1, 0},
    ModeCase{"Triangles", GL_TRIANGLES, 7, 2},
    ModeCase{"TriangleStrip", GL_TRIANGLE_STRIP, 6, 4},
    ModeCase{"TriangleStripOfTwo", GL_TRIANGLE_STRIP, 2, 0},
    ModeCase{"TriangleStripOfOne", GL_TRIANGLE_STRIP, 1, 0},
    ModeCase{"TriangleFan", GL_TRIANGLE_FAN, 5, 3},
    ModeCase{"TriangleFanEmpty", GL_TRIANGLE_FAN, 0, 0},
    ModeCase{"Quads", GL_QUADS, 9, 2},
    ModeCase{"QuadStrip", GL_QUAD_STRIP, 8, 3},
    ModeCase{"QuadStripOfTwo", GL_QUAD_STRIP, 2, 0},
    ModeCase{"QuadStripOfOne", GL_QUAD_STRIP, 1, 0},
    ModeCase{"Polygon", GL_POLYGON, 5, 5},
    ModeCase{"UnknownMode", 10, 6, 0}),
    [](const ::testing::TestParamInfo<ModeCase>& caseInfo) { return std::string(caseInfo.param.name); });

TEST(Statistics, VertexArraysAddToTheVertexTotal)
{
    Statistics stats;
    // The casts pick the overload, and the null pointers show that only the count is used. Each
    // overload must add its own count: 3 + 4 + 5 + 6 + 7 + 8 = 33.
    stats.setVertexArray(3, static_cast<const kiv::Vec2*>(nullptr));
    stats.setVertexArray(4, static_cast<const kiv::Vec3*>(nullptr));
    stats.setVertexArray(5, static_cast<const kiv::Vec4*>(nullptr));
    stats.setVertexArray(6, static_cast<const kiv::Vec2d*>(nullptr));
    stats.setVertexArray(7, static_cast<const kiv::Vec3d*>(nullptr));
    stats.setVertexArray(8, static_cast<const kiv::Vec4d*>(nullptr));
    EXPECT_EQ(stats._vertexTotal, 33u);
}

TEST(Statistics, SuccessiveBlocksAndCallsAccumulatePerMode)
{
    Statistics stats;
    stats.begin(GL_LINE_STRIP);
    for (int i = 0; i < 4; ++i) stats.vertex(0.0f, 0.0f, 0.0f);
    stats.end();
    stats.begin(GL_TRIANGLES);
    for (int i = 0; i < 6; ++i) stats.vertex(kiv::Vec3());
    stats.end();
    // The start index of 10 has no influence on the counts; only the 9 vertices matter.
    stats.drawArrays(GL_TRIANGLES, 10, 9);

    EXPECT_EQ(stats._drawCallCounts[GL_LINE_STRIP], Statistics::PrimitivePair(1u, 4u));
    EXPECT_EQ(stats._primitiveCountMap[GL_LINE_STRIP], 3u);
    // The block and the drawArrays call share one entry: 2 calls with 6 + 9 = 15 vertices, and 2 +
    // 3 = 5 triangles.
    EXPECT_EQ(stats._drawCallCounts[GL_TRIANGLES], Statistics::PrimitivePair(2u, 15u));
    EXPECT_EQ(stats._primitiveCountMap[GL_TRIANGLES], 5u);
    // Only the 4 + 6 vertices of the two blocks are in the total; drawArrays adds to the per-mode
    // counts but not here.
    EXPECT_EQ(stats._vertexTotal, 10u);
    EXPECT_EQ(stats._totalPrimitiveCount, 0u) << "no operation increments it";
}

TEST(Statistics, NegativeCountIsRefused)
{
    Statistics stats;
    kivtest::NotifyCapture capture;
    stats.drawArrays(GL_TRIANGLES, 0, -3);
    EXPECT_EQ(capture.count(kiv::WARN, "Statistics::drawArrays(): negative count -3"), 1);
    // The call must be refused before either map is touched, so not even an entry with zeros may
    // appear. Converted to unsigned, -3 would become a huge vertex count.
    EXPECT_TRUE(stats._drawCallCounts.empty());
    EXPECT_TRUE(stats._primitiveCountMap.empty());
}

TEST(Statistics, ResetKeepsOnlyTheBinNumber)
{
    Statistics stats;
    stats.setBinNo(7);
    stats.setDepth(3);
    stats.setType(Statistics::STAT_PRIMSPERBIN);
    stats.addDrawable();
    stats.addMatrix();
    stats.addBins(2);
    stats.addLight(3);
    stats.addImpostor(4);
    stats.begin(GL_POINTS);
    stats.vertex(kiv::Vec2());
    stats.end();
    // Set by hand because no operation changes it; otherwise the check after the reset would pass
    // without testing anything.
    stats._totalPrimitiveCount = 9;

    stats.reset();
    // The bin number identifies the record rather than counting something, so it is the one value
    // that survives.
    EXPECT_EQ(stats._binNo, 7);
    EXPECT_EQ(stats._depth, 0);
    EXPECT_EQ(stats._type, Statistics::STAT_NONE);
    EXPECT_EQ(stats._drawableCount, 0);
    EXPECT_EQ(stats._matrixCount, 0);
    EXPECT_EQ(stats.getBins(), 0);
    EXPECT_EQ(stats._lightCount, 0);
    EXPECT_EQ(stats._impostorCount, 0);
    EXPECT_EQ(stats._vertexTotal, 0u);
    EXPECT_EQ(stats._currentMode, 0u);
    EXPECT_EQ(stats._currentVertexCount, 0u);
    EXPECT_EQ(stats._totalPrimitiveCount, 0u);
    EXPECT_TRUE(stats._drawCallCounts.empty());
    EXPECT_TRUE(stats._primitiveCountMap.empty());
}

TEST(Statistics, AddSumsEverythingButBinNumberAndType)
{
    Statistics a, b;
    a.setBinNo(1);
    a.setType(Statistics::STAT_PRIMS);
    a.addDrawable();
    a.drawArrays(GL_TRIANGLES, 0, 3);
    a.setDepth(2);

    b.setBinNo(5);
    b.setType(Statistics::STAT_DC);
    b.addDrawable();
    b.addDrawable();
    b.addMatrix();
    b.addBins(3);
    b.addLight(1);
    b.addImpostor(2);
    b.setDepth(4);
    b.setVertexArray(12, static_cast<const kiv::Vec3*>(nullptr));
    b.drawArrays(GL_TRIANGLES, 0, 6);
    b.drawArrays(GL_LINES, 0, 4);
    // This block is deliberately left without end(), so that b still has a current mode and a
    // current vertex count when it is added.
    b.begin(GL_LINE_LOOP);
    b.vertex(kiv::Vec3());
    b._totalPrimitiveCount = 11;

    a.add(b);
    // The bin number and type of the receiving record stay as they were, although b has different
    // ones.
    EXPECT_EQ(a._binNo, 1);
    EXPECT_EQ(a._type, Statistics::STAT_PRIMS);
    EXPECT_EQ(a._drawableCount, 3);
    EXPECT_EQ(a._matrixCount, 1);
    EXPECT_EQ(a._binCount, 3);
    EXPECT_EQ(a._lightCount, 1);
    EXPECT_EQ(a._impostorCount, 2);
    EXPECT_EQ(a._depth, 6);
    // Just the 12 from the vertex array: the vertex of the open block is not in b's total, as
    // end() has not run. Its draw call entry is already there, though, as the line loop check
    // below shows.
    EXPECT_EQ(a._vertexTotal, 12u);
    // The sums are 1 + 1 calls and 3 + 6 vertices, and the primitives 1 + 2 = 3 further down.
    // Modes found only in b, such as lines, get a new entry in a.
    EXPECT_EQ(a._drawCallCounts[GL_TRIANGLES], Statistics::PrimitivePair(2u, 9u));
    EXPECT_EQ(a._drawCallCounts[GL_LINES], Statistics::PrimitivePair(1u, 4u));
    EXPECT_EQ(a._drawCallCounts[GL_LINE_LOOP], Statistics::PrimitivePair(1u, 1u));
    EXPECT_EQ(a._primitiveCountMap[GL_TRIANGLES], 3u);
    EXPECT_EQ(a._primitiveCountMap[GL_LINES], 2u);
    // a has not opened a block, so its mode is 0 and the sum is simply b's mode. With a mode in
    // both records the sum would name neither.
    EXPECT_EQ(a._currentMode, GLenum(GL_LINE_LOOP)) << "the mode values are added too";
    EXPECT_EQ(a._currentVertexCount, 1u);
    EXPECT_EQ(a._totalPrimitiveCount, 11u);

    // Copies are independent records.
    Statistics copy(a);
    copy.addDrawable();
    EXPECT_EQ(a._drawableCount, 3);
    EXPECT_EQ(copy._drawableCount, 4);
    Statistics assigned;
    assigned = copy;
    EXPECT_EQ(assigned._primitiveCountMap, copy._primitiveCountMap);
}

TEST(Statistics, IteratesPrimitiveCounts)
{
    Statistics stats;
    stats.drawArrays(GL_TRIANGLES, 0, 6);
    stats.drawArrays(GL_POINTS, 0, 4);
    unsigned int total = 0;
    for (Statistics::PrimitiveCountMap::const_iterator itr = stats.GetPrimitivesBegin(); itr != stats.GetPrimitivesEnd(); ++itr)
        total += itr->second;
    // 6 vertices make 2 triangles, and 4 points count as 4, which gives 6 primitives in two map
    // entries, one per mode.
    EXPECT_EQ(total, 6u);
    EXPECT_EQ(stats.getPrimitiveCountMap().size(), 2u);
}
