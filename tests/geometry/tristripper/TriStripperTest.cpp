// The triangle stripper on hand-made meshes with outputs worked out by hand, on bad input,
// and on random meshes checked by the validator.

#include "tri_stripper.h"

#include "NotifyCapture.h"
#include "ReferenceStripper.h"
#include "StripValidator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

using namespace kivUtil::triangle_stripper;
using tristrippertest::validateStrips;
using tristrippertest::describe;

namespace {

struct Group
{
    primitive_type type;
    std::vector<unsigned> indices;
};

primitives_vector runStripper(const std::vector<unsigned>& input, unsigned cacheSize, unsigned minStripSize)
{
    tri_stripper stripper(input);
    stripper.setCacheSize(cacheSize);
    stripper.setMinStripSize(minStripSize);
    primitives_vector out;
    stripper.makeStrips(&out);
    return out;
}

std::vector<Group> toGroups(const primitives_vector& out)
{
    std::vector<Group> groups;
    for (const output_primitive& p : out) groups.push_back(Group{p.type, p.indices});
    return groups;
}

bool operator == (const Group& a, const Group& b) { return a.type == b.type && a.indices == b.indices; }

std::vector<unsigned> range(unsigned first, unsigned last)
{
    std::vector<unsigned> r(last - first + 1);
    std::iota(r.begin(), r.end(), first);
    return r;
}

// The triangles of the strip 0, 1, ..., count + 1 as an indexed list, each triangle with the
// winding the strip gives it: (k, k+1, k+2) for even k, (k+1, k, k+2) for odd k.
std::vector<unsigned> stripAsList(unsigned count)
{
    std::vector<unsigned> list;
    for (unsigned k = 0; k < count; ++k)
    {
        if (k % 2 == 0) list.insert(list.end(), {k, k + 1, k + 2});
        else list.insert(list.end(), {k + 1, k, k + 2});
    }
    return list;
}

std::vector<unsigned> dropFront(std::vector<unsigned> v, std::size_t count)
{
    v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(count));
    return v;
}

// A w x h grid of quads, vertex (x, y) = y * (w + 1) + x, each quad split along the diagonal
// from its lower left to its upper right corner into (v00, v10, v11) and (v00, v11, v01).
std::vector<unsigned> grid(unsigned w, unsigned h)
{
    std::vector<unsigned> list;
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
        {
            const unsigned v00 = y * (w + 1) + x, v10 = v00 + 1, v01 = v00 + w + 1, v11 = v01 + 1;
            list.insert(list.end(), {v00, v10, v11, v00, v11, v01});
        }
    return list;
}

// The 2 x 2 grid used by several cases:
//
//   6---7---8      T0 (0,1,4)  T1 (0,4,3)  T2 (1,2,5)  T3 (1,5,4)
//   | / | / |      T4 (3,4,7)  T5 (3,7,6)  T6 (4,5,8)  T7 (4,8,7)
//   3---4---5
//   | / | / |      Degrees: T2 and T5 have one neighbour, T3 and T4 three, the rest two;
//   0---1---2      the heap starts with T2 on top.
const std::vector<unsigned> kGrid2x2 = grid(2, 2);

struct HandCase
{
    const char* name;
    std::vector<unsigned> input;
    unsigned cacheSize;
    unsigned minStripSize;
    std::vector<Group> expected;
};

const std::vector<HandCase>& handCases()
{
    static const std::vector<HandCase> cases = {
        {"empty input gives no group", {}, 16, 2, {}},
        {"single triangle goes to the leftover list", {0, 1, 2}, 16, 2, {{TRIANGLES, {0, 1, 2}}}},
        // Edge 1-2 is shared with opposite orientation: one strip of 4 indices.
        {"two triangles sharing an edge", {0, 1, 2, 2, 1, 3}, 16, 2, {{TRIANGLE_STRIP, {0, 1, 2, 3}}}},
        // Edge 1-2 runs the same way in both: not neighbours.
        {"same-orientation edge does not link", {0, 1, 2, 1, 2, 3}, 16, 2, {{TRIANGLES, {0, 1, 2, 1, 2, 3}}}},
        // Fan around 0: T0 has one neighbour and starts. Entered as B,C,A (1,2,0) it continues
        // over T1 (0,2,3) and T2 (0,3,4); T3 (0,4,5) cannot follow edge 3-4 and is left over.
        {"fan of four", {0, 1, 2, 0, 2, 3, 0, 3, 4, 0, 4, 5}, 16, 2,
         {{TRIANGLE_STRIP, {1, 2, 0, 3, 4}}, {TRIANGLES, {0, 4, 5}}}},
        // With no minimum the empty default candidate must not be built (it would output T0
        // a second time once the candidate list holds only taken triangles).
        {"fan of four, minimum strip size 0", {0, 1, 2, 0, 2, 3, 0, 3, 4, 0, 4, 5}, 16, 0,
         {{TRIANGLE_STRIP, {1, 2, 0, 3, 4}}, {TRIANGLES, {0, 4, 5}}}},
        // (2,1,2) holds the reversed edge 2-1 of (0,1,2): the degenerate triangle joins the strip.
        {"degenerate triangle joins a strip", {0, 1, 2, 2, 1, 2}, 16, 2, {{TRIANGLE_STRIP, {0, 1, 2, 2}}}},
        // Both copies of (0,1,2) neighbour (2,1,3); the first forms the strip, the second's
        // only neighbour is then taken and it is left over.
        {"duplicate triangle", {0, 1, 2, 0, 1, 2, 2, 1, 3}, 16, 2,
         {{TRIANGLE_STRIP, {0, 1, 2, 3}}, {TRIANGLES, {0, 1, 2}}}},
        // Two copies of a point triangle share the directed edge 0-0 six times: still linked.
        {"two point triangles link", {0, 0, 0, 0, 0, 0}, 16, 2, {{TRIANGLE_STRIP, {0, 0, 0, 0}}}},
        // Three copies share it nine times and are linked too: one strip runs through all.
        {"three point triangles link", {0, 0, 0, 0, 0, 0, 0, 0, 0}, 16, 2, {{TRIANGLE_STRIP, {0, 0, 0, 0, 0}}}},
        // T2 entered as (2,5,1) runs T3, T0, T1. Of the next candidates, T4 gives strips of
        // 2 triangles with 2 cache hits (3, 4), T6 entered as (5,8,4) gives T7, T4, T5 with
        // 3 hits (5, 4 and then 3): more hits win.
        {"2x2 grid, cache 16", kGrid2x2, 16, 2,
         {{TRIANGLE_STRIP, {2, 5, 1, 4, 0, 3}}, {TRIANGLE_STRIP, {5, 8, 4, 7, 3, 6}}}},
        // Without the cache the next start is the heap top T5 (one neighbour), entered as
        // (6,3,7), running T4, T7, T6.
        {"2x2 grid, cache 0", kGrid2x2, 0, 2,
         {{TRIANGLE_STRIP, {2, 5, 1, 4, 0, 3}}, {TRIANGLE_STRIP, {6, 3, 7, 4, 8, 5}}}},
        // Cache 5: strips stop at 3 triangles and entries get evicted. After (2,5,1,4,0), T1
        // entered as (0,4,3) and T6 entered as (5,8,4) both make 3 triangles with 2 hits at
        // the same start degree; T1 was tried first and stays. Then T7: entered as (7,4,8)
        // it reaches T6 with 2 hits; as (8,7,4) it would only score 1 (4 was evicted).
        {"2x2 grid, cache 5", kGrid2x2, 5, 2,
         {{TRIANGLE_STRIP, {2, 5, 1, 4, 0}}, {TRIANGLE_STRIP, {0, 4, 3, 7, 6}}, {TRIANGLE_STRIP, {7, 4, 8, 5}}}},
        // Same with a minimum of 3: the last pair (T7, T6) only makes 2 and is left over.
        {"2x2 grid, cache 5, minimum 3", kGrid2x2, 5, 3,
         {{TRIANGLE_STRIP, {2, 5, 1, 4, 0}}, {TRIANGLE_STRIP, {0, 4, 3, 7, 6}}, {TRIANGLES, {4, 5, 8, 4, 8, 7}}}},
        // Cache 3: every trial stops at one triangle, below the minimum of 2.
        {"2x2 grid, cache 3", kGrid2x2, 3, 2, {{TRIANGLES, kGrid2x2}}},
        // A consistently wound strip of 40 triangles: with cache 16 no strip exceeds 14
        // triangles; each next strip starts on the triangle after the last one taken, which
        // reuses its two newest indices.
        {"40-triangle strip, cache 16", stripAsList(40), 16, 2,
         {{TRIANGLE_STRIP, range(0, 15)}, {TRIANGLE_STRIP, range(14, 29)}, {TRIANGLE_STRIP, range(28, 41)}}},
        {"40-triangle strip, cache 0", stripAsList(40), 0, 2, {{TRIANGLE_STRIP, range(0, 41)}}},
        // Minimum 13: the last 12 triangles cannot make a strip from any start.
        {"40-triangle strip, cache 16, minimum 13", stripAsList(40), 16, 13,
         {{TRIANGLE_STRIP, range(0, 15)},
          {TRIANGLE_STRIP, range(14, 29)},
          {TRIANGLES, dropFront(stripAsList(40), 28 * 3)}}},
        // Minimum 14 = the longest strip cache 16 allows: the first two strips qualify.
        {"40-triangle strip, cache 16, minimum 14", stripAsList(40), 16, 14,
         {{TRIANGLE_STRIP, range(0, 15)},
          {TRIANGLE_STRIP, range(14, 29)},
          {TRIANGLES, dropFront(stripAsList(40), 28 * 3)}}},
        // One more than cache 16 allows, or than the mesh holds without a cache: no strip.
        {"40-triangle strip, cache 16, minimum 15", stripAsList(40), 16, 15, {{TRIANGLES, stripAsList(40)}}},
        {"40-triangle strip, cache 0, minimum 40", stripAsList(40), 0, 40, {{TRIANGLE_STRIP, range(0, 41)}}},
        {"40-triangle strip, cache 0, minimum 41", stripAsList(40), 0, 41, {{TRIANGLES, stripAsList(40)}}},
        {"4-triangle strip, minimum 4", stripAsList(4), 16, 4, {{TRIANGLE_STRIP, range(0, 5)}}},
        {"4-triangle strip, minimum 5", stripAsList(4), 16, 5, {{TRIANGLES, stripAsList(4)}}},
    };
    return cases;
}

class HandMadeMeshes : public ::testing::TestWithParam<std::size_t> {};

}

TEST_P(HandMadeMeshes, GiveTheExpectedGroups)
{
    const HandCase& c = handCases()[GetParam()];
    SCOPED_TRACE(c.name);
    const primitives_vector out = runStripper(c.input, c.cacheSize, c.minStripSize);
    EXPECT_TRUE(validateStrips(c.input, out, c.cacheSize, c.minStripSize));

    primitives_vector expected;
    for (const Group& g : c.expected) expected.push_back(output_primitive{g.indices, g.type});
    EXPECT_TRUE(toGroups(out) == toGroups(expected)) << "got      " << describe(out) << "\nexpected " << describe(expected);
}

INSTANTIATE_TEST_SUITE_P(TriStripper, HandMadeMeshes, ::testing::Range<std::size_t>(0, handCases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& param)
                         {
                             std::string name = handCases()[param.param].name;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

TEST(TriStripper, IndexCountNotAMultipleOfThreeThrowsAndKeepsOutput)
{
    for (std::size_t count : {1u, 2u, 4u, 7u, 100u})
    {
        SCOPED_TRACE(count);
        std::vector<unsigned> input(count);
        std::iota(input.begin(), input.end(), 0u);
        tri_stripper stripper(input);

        primitives_vector out(1);
        out[0].type = TRIANGLES;
        out[0].indices = {9, 9, 9};
        bool thrown = false;
        try
        {
            stripper.makeStrips(&out);
        }
        catch (const tri_stripper::triangles_indices_error&)
        {
            thrown = true;
        }
        EXPECT_TRUE(thrown);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].indices, (std::vector<unsigned>{9, 9, 9}));
    }
}

TEST(TriStripper, NullOutputWarnsAndDoesNothing)
{
    kivtest::NotifyCapture capture;
    const std::vector<unsigned> input{0, 1, 2, 2, 1, 3};
    tri_stripper stripper(input);
    stripper.makeStrips(nullptr);
    EXPECT_EQ(capture.count(kiv::WARN, "tri_stripper::makeStrips()"), 1);
}

TEST(TriStripper, PreviousOutputIsReplacedAndRunsRepeat)
{
    const std::vector<unsigned> input = grid(5, 4);
    tri_stripper stripper(input);
    primitives_vector first(3);
    first[1].indices = {1, 2, 3};
    stripper.makeStrips(&first);
    EXPECT_TRUE(validateStrips(input, first, 16, 2));

    primitives_vector second;
    stripper.makeStrips(&second);
    EXPECT_TRUE(toGroups(first) == toGroups(second));
}

TEST(TriStripper, SettingsAreStoredUnchanged)
{
    const std::vector<unsigned> input;
    tri_stripper stripper(input);
    EXPECT_EQ(stripper.getCacheSize(), 16u);
    EXPECT_EQ(stripper.getMinStripSize(), 2u);
    stripper.setCacheSize(UINT_MAX);
    stripper.setMinStripSize(0);
    EXPECT_EQ(stripper.getCacheSize(), UINT_MAX);
    EXPECT_EQ(stripper.getMinStripSize(), 0u);
}

namespace {

// A grid of quads with random diagonals and random damage: removed triangles, reversed
// winding, rotated index order, degenerate and duplicated triangles, shuffled order.
std::vector<unsigned> randomMesh(std::mt19937& rng, unsigned w, unsigned h)
{
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double removeP = unit(rng) * 0.5;
    const double flipP = unit(rng) < 0.5 ? 0.0 : unit(rng) * 0.3;
    const double oddP = unit(rng) < 0.5 ? 0.0 : 0.05;

    std::vector<std::array<unsigned, 3>> tris;
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
        {
            const unsigned v00 = y * (w + 1) + x, v10 = v00 + 1, v01 = v00 + w + 1, v11 = v01 + 1;
            std::array<unsigned, 3> quad[2];
            if (rng() % 2) { quad[0] = {{v00, v10, v11}}; quad[1] = {{v00, v11, v01}}; }
            else { quad[0] = {{v00, v10, v01}}; quad[1] = {{v10, v11, v01}}; }
            for (auto t : quad)
            {
                if (unit(rng) < removeP) continue;
                if (unit(rng) < flipP) std::swap(t[1], t[2]);
                std::rotate(t.begin(), t.begin() + rng() % 3, t.end());
                tris.push_back(t);
                if (unit(rng) < oddP) tris.push_back(t);                          // duplicate
                if (unit(rng) < oddP) tris.push_back({{t[0], t[0], t[1]}});       // degenerate
            }
        }
    if (rng() % 2) std::shuffle(tris.begin(), tris.end(), rng);

    std::vector<unsigned> list;
    for (const auto& t : tris) list.insert(list.end(), t.begin(), t.end());
    return list;
}

const unsigned kCacheSizes[] = {0, 1, 2, 3, 4, 5, 6, 8, 16, 24, 32, 33, 48, 100, UINT_MAX};
const unsigned kMinStripSizes[] = {0, 1, 2, 3, 4, 6};

}

TEST(TriStripper, RandomMeshesPassTheValidator)
{
    std::mt19937 rng(2024);
    for (int round = 0; round < 600; ++round)
    {
        const unsigned w = 1 + rng() % 12, h = 1 + rng() % 12;
        const std::vector<unsigned> input = randomMesh(rng, w, h);
        const unsigned cacheSize = kCacheSizes[rng() % (sizeof(kCacheSizes) / sizeof(kCacheSizes[0]))];
        const unsigned minStripSize = kMinStripSizes[rng() % (sizeof(kMinStripSizes) / sizeof(kMinStripSizes[0]))];
        SCOPED_TRACE("round " + std::to_string(round) + " grid " + std::to_string(w) + "x" + std::to_string(h) +
                     " cache " + std::to_string(cacheSize) + " min " + std::to_string(minStripSize));
        primitives_vector out;
        ASSERT_NO_THROW(out = runStripper(input, cacheSize, minStripSize));
        ASSERT_TRUE(validateStrips(input, out, cacheSize, minStripSize));
    }
}

TEST(TriStripper, OutputDependsOnlyOnIndexEquality)
{
    // Renaming the vertices (including to 0 and to the largest unsigned value, which must not
    // be mistaken for an empty cache slot) renames the output and changes nothing else.
    std::mt19937 rng(99);
    for (int round = 0; round < 60; ++round)
    {
        const unsigned w = 2 + rng() % 8, h = 2 + rng() % 8;
        const std::vector<unsigned> input = randomMesh(rng, w, h);
        const unsigned vertexCount = (w + 1) * (h + 1);

        std::vector<unsigned> names(vertexCount);
        std::map<unsigned, bool> used;
        names[rng() % vertexCount] = UINT_MAX;
        used[UINT_MAX] = true;
        for (unsigned& n : names)
        {
            if (n == UINT_MAX) continue;
            do n = static_cast<unsigned>(rng()) % 1000; while (used[n]);
            used[n] = true;
        }
        std::vector<unsigned> renamed(input.size());
        for (std::size_t i = 0; i < input.size(); ++i) renamed[i] = names[input[i]];

        for (unsigned cacheSize : {0u, 6u, 16u, 40u})
        {
            SCOPED_TRACE("round " + std::to_string(round) + " cache " + std::to_string(cacheSize));
            primitives_vector expected = runStripper(input, cacheSize, 2);
            for (output_primitive& p : expected)
                for (unsigned& index : p.indices) index = names[index];
            const primitives_vector out = runStripper(renamed, cacheSize, 2);
            ASSERT_TRUE(validateStrips(renamed, out, cacheSize, 2));
            ASSERT_TRUE(toGroups(out) == toGroups(expected)) << describe(out) << "\n" << describe(expected);
        }
    }
}

TEST(TriStripper, UnboundedCacheSettingStaysBoundedAndLetsStripsGrow)
{
    // A cache of 2^32 - 1 entries must neither allocate them nor cap strips at 14 triangles.
    const std::vector<unsigned> input = grid(60, 60);
    const primitives_vector out = runStripper(input, UINT_MAX, 2);
    ASSERT_TRUE(validateStrips(input, out, UINT_MAX, 2));
    std::size_t longest = 0;
    for (const output_primitive& p : out)
        if (p.type == TRIANGLE_STRIP) longest = std::max(longest, p.indices.size() - 2);
    EXPECT_GT(longest, 14u);
}

TEST(TriStripper, ManyTrianglesOnOneEdgeDoNotExplode)
{
    // Welding can collapse a whole mesh onto one vertex: every triangle becomes (0,0,0) and
    // every pair of them shares the directed edge 0-0. Also a book of pages on edge 0-1, both
    // ways round, next to an ordinary grid that must still be stripped.
    std::vector<unsigned> input(60000, 0u);
    const std::vector<unsigned> ordinary = grid(10, 10);
    for (unsigned i = 0; i < 3000; ++i)
    {
        input.insert(input.end(), {0, 1, 1000 + i});
        input.insert(input.end(), {1, 0, 5000 + i});
    }
    for (unsigned index : ordinary) input.push_back(index + 100000);

    const primitives_vector out = runStripper(input, 16, 2);
    ASSERT_TRUE(validateStrips(input, out, 16, 2));
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.front().type, TRIANGLE_STRIP);
    EXPECT_EQ(out.back().type, TRIANGLES);
    // The collapsed and the book triangles have no neighbours left; only grid triangles can
    // be in strips.
    for (const output_primitive& p : out)
    {
        if (p.type != TRIANGLE_STRIP) continue;
        for (unsigned index : p.indices) EXPECT_GE(index, 100000u);
    }
}

namespace {

// Meshes where many triangles share one edge, each next to an ordinary grid so that strips
// also run past them.
std::vector<unsigned> withGrid(std::vector<unsigned> extra, unsigned w, unsigned h)
{
    std::vector<unsigned> list = grid(w, h);
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(list.size() / 2), extra.begin(), extra.end());
    return list;
}

// copies of the point triangle (v, v, v): each holds the directed edge v-v three times.
std::vector<unsigned> collapsed(unsigned v, unsigned copies)
{
    return std::vector<unsigned>(3 * copies, v);
}

// A book of pages on the edge a-b: forward triangles (a, b, p) and backward ones (b, a, q).
std::vector<unsigned> book(unsigned a, unsigned b, unsigned forward, unsigned backward, unsigned firstPage)
{
    std::vector<unsigned> list;
    for (unsigned i = 0; i < std::max(forward, backward); ++i)
    {
        if (i < forward) list.insert(list.end(), {a, b, firstPage + 2 * i});
        if (i < backward) list.insert(list.end(), {b, a, firstPage + 2 * i + 1});
    }
    return list;
}

struct ReferenceCase
{
    const char* name;
    std::vector<unsigned> input;
};

const std::vector<ReferenceCase>& referenceCases()
{
    static const std::vector<ReferenceCase> cases = {
        {"three point triangles", collapsed(0, 3)},
        {"forty point triangles in a grid", withGrid(collapsed(40, 40), 8, 8)},
        {"fifty point triangles alone", collapsed(7, 50)},
        {"book of 100 pages each way", book(0, 1, 100, 100, 1000)},
        {"book of 100 pages each way in a grid", withGrid(book(10, 11, 100, 100, 1000), 10, 10)},
        {"book of 30 pages one way and 20 the other in a grid", withGrid(book(12, 13, 30, 20, 1000), 10, 10)},
        {"degenerate triangles along a grid edge", withGrid({3, 3, 4, 3, 3, 4, 4, 3, 3, 3, 4, 4, 4, 3, 4}, 6, 6)},
    };
    return cases;
}

class FollowsTheAlgorithm : public ::testing::TestWithParam<std::size_t> {};

}

TEST_P(FollowsTheAlgorithm, WithManyTrianglesOnOneEdge)
{
    // Up to about a hundred triangles on an edge, every triangle holding an edge reversed is
    // linked, exactly as the plain transcription of the algorithm links them.
    const ReferenceCase& c = referenceCases()[GetParam()];
    for (unsigned cacheSize : {16u, 0u, 5u})
    {
        SCOPED_TRACE(std::string(c.name) + ", cache " + std::to_string(cacheSize));
        const primitives_vector out = runStripper(c.input, cacheSize, 2);
        ASSERT_TRUE(validateStrips(c.input, out, cacheSize, 2));
        const primitives_vector expected = tristrippertest::referenceStrips(c.input, cacheSize, 2);
        EXPECT_TRUE(toGroups(out) == toGroups(expected)) << "got      " << describe(out) << "\nexpected " << describe(expected);
    }
}

INSTANTIATE_TEST_SUITE_P(TriStripper, FollowsTheAlgorithm, ::testing::Range<std::size_t>(0, referenceCases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& param)
                         {
                             std::string name = referenceCases()[param.param].name;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

TEST(TriStripper, RandomMeshesGiveTheStripsOfThePlainAlgorithm)
{
    std::mt19937 rng(77);
    const unsigned cacheSizes[] = {0, 3, 4, 5, 8, 16, 24, 33};
    for (int round = 0; round < 150; ++round)
    {
        const unsigned w = 1 + rng() % 10, h = 1 + rng() % 10;
        std::vector<unsigned> input = randomMesh(rng, w, h);
        if (rng() % 3 == 0)
        {
            // A pile of point triangles or a book on a vertex of the grid.
            const unsigned v = static_cast<unsigned>(rng() % ((w + 1) * (h + 1)));
            const std::vector<unsigned> extra = rng() % 2 ? collapsed(v, 1 + rng() % 30)
                                                          : book(v, v + 1, rng() % 40, rng() % 40, 5000);
            input.insert(input.begin() + static_cast<std::ptrdiff_t>(3 * (rng() % (input.size() / 3 + 1))),
                         extra.begin(), extra.end());
        }
        const unsigned cacheSize = cacheSizes[rng() % (sizeof(cacheSizes) / sizeof(cacheSizes[0]))];
        const unsigned minStripSize = rng() % 4;
        SCOPED_TRACE("round " + std::to_string(round) + " cache " + std::to_string(cacheSize) + " min " +
                     std::to_string(minStripSize));
        const primitives_vector out = runStripper(input, cacheSize, minStripSize);
        ASSERT_TRUE(validateStrips(input, out, cacheSize, minStripSize));
        const primitives_vector expected = tristrippertest::referenceStrips(input, cacheSize, minStripSize);
        ASSERT_TRUE(toGroups(out) == toGroups(expected)) << "got      " << describe(out) << "\nexpected " << describe(expected);
    }
}

TEST(TriStripper, TinyCachesGiveTheStripsOfThePlainAlgorithm)
{
    // Below three entries a trial's own pushes leave the cache before the trial ends, so
    // these sizes take the stripper's other cache path; three is the smallest of the main one.
    std::mt19937 rng(91);
    for (int round = 0; round < 40; ++round)
    {
        const unsigned w = 1 + rng() % 8, h = 1 + rng() % 8;
        std::vector<unsigned> input = randomMesh(rng, w, h);
        // Triangles that repeat a corner (a, b, a) and point triangles repeat an index within
        // one trial, where the two paths differ.
        const unsigned a = static_cast<unsigned>(rng() % ((w + 1) * (h + 1)));
        std::vector<unsigned> extra = collapsed(a, rng() % 4);
        for (unsigned k = rng() % 4; k > 0; --k) extra.insert(extra.end(), {a, a + 1, a, a + 1, a, a + 1});
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(3 * (rng() % (input.size() / 3 + 1))), extra.begin(),
                     extra.end());
        const unsigned cacheSize = 1 + rng() % 3;
        const unsigned minStripSize = rng() % 2;
        SCOPED_TRACE("round " + std::to_string(round) + " cache " + std::to_string(cacheSize) + " min " +
                     std::to_string(minStripSize));
        const primitives_vector out = runStripper(input, cacheSize, minStripSize);
        ASSERT_TRUE(validateStrips(input, out, cacheSize, minStripSize));
        const primitives_vector expected = tristrippertest::referenceStrips(input, cacheSize, minStripSize);
        ASSERT_TRUE(toGroups(out) == toGroups(expected)) << "got      " << describe(out) << "\nexpected " << describe(expected);
    }
}

TEST(TriStripper, ManyModeratePilesStayWithinTheLinkBudget)
{
    // 2 000 piles of 30 point triangles: each pile alone would be linked (8 100 links), all
    // of them together would make 16 million. Past the budget the biggest piles are treated
    // as borders; the grid beside them is still stripped.
    std::vector<unsigned> input;
    for (unsigned v = 0; v < 2000; ++v)
    {
        const std::vector<unsigned> pile = collapsed(v, 30);
        input.insert(input.end(), pile.begin(), pile.end());
    }
    for (unsigned index : grid(20, 20)) input.push_back(index + 10000);
    const primitives_vector out = runStripper(input, 16, 2);
    ASSERT_TRUE(validateStrips(input, out, 16, 2));
    for (const output_primitive& p : out)
    {
        if (p.type != TRIANGLE_STRIP) continue;
        for (unsigned index : p.indices) EXPECT_GE(index, 10000u);
    }
    ASSERT_EQ(out.back().type, TRIANGLES);
    EXPECT_EQ(std::count_if(out.back().indices.begin(), out.back().indices.end(), [](unsigned i) { return i < 10000; }),
              3 * 2000 * 30);
}
