// The stripper's containers: the arc-list graph, the addressable heap, the compact degree
// heap the stripper runs on, which must move exactly as the addressable heap does, and the
// allocator of its large tables.

#include "degree_heap.h"
#include "graph_array.h"
#include "heap_array.h"
#include "large_allocator.h"
#include "tri_stripper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace kivUtil::triangle_stripper;

namespace {

// Runs f and returns the text of the character string it throws ("" when it throws nothing).
template <class F>
std::string thrownText(F f)
{
    try
    {
        f();
    }
    catch (const char* text)
    {
        return text;
    }
    return std::string();
}

typedef heap_array<degree_entry, degree_ranks_below> DegreeHeap;

}

// --- graph_array ---------------------------------------------------------------------------

TEST(GraphArray, ArcsKeepInsertionOrderPerNode)
{
    graph_array<int, int> g;
    g.setsize(4);
    ASSERT_EQ(g.size(), 4u);

    // Interleaved insertions: each node's list must still come out in its own order.
    g.insertArc(0, 2, 10);
    g.insertArc(1, 0, 11);
    g.insertArc(0, 3, 12);
    g.insertArc(0, 0, 13);
    g.insertArc(1, 3, 14);

    std::vector<std::pair<std::size_t, int>> arcs0;
    for (const auto& arc : g.outArcs(0))
    {
        EXPECT_EQ(arc.initial(), 0u);
        arcs0.emplace_back(arc.terminal(), *arc);
    }
    const std::vector<std::pair<std::size_t, int>> expected0{{2, 10}, {3, 12}, {0, 13}};
    EXPECT_EQ(arcs0, expected0);
    EXPECT_EQ(g[0].outSize(), 3u);
    EXPECT_EQ(g[1].outSize(), 2u);
    EXPECT_TRUE(g[2].outEmpty());
    EXPECT_EQ(g.outArcs(2).begin(), g.outArcs(2).end());
    EXPECT_EQ(g.arcCount(), 5u);
}

TEST(GraphArray, NodesCarryElementsAndMarks)
{
    graph_array<std::string> g(3);
    *g[1] = "middle";
    g[2]->assign("last");
    EXPECT_EQ(*g[1], "middle");
    EXPECT_EQ(*g[2], "last");

    EXPECT_FALSE(g.isMarked(1));
    g.mark(1);
    EXPECT_TRUE(g.isMarked(1));
    EXPECT_TRUE(g[1].marked());
    EXPECT_FALSE(g.isMarked(0));
    g.unmark(1);
    EXPECT_FALSE(g.isMarked(1));
    g.mark(0);
    g.mark(2);
    g.unmarkAll();
    for (const auto& node : g) EXPECT_FALSE(node.marked());

    // setsize starts afresh: default elements, no arcs, no marks.
    g.insertArc(0, 1);
    g.mark(0);
    g.setsize(2);
    EXPECT_EQ(g.size(), 2u);
    EXPECT_EQ(*g[0], "");
    EXPECT_FALSE(g.isMarked(0));
    EXPECT_TRUE(g[0].outEmpty());

    g.clear();
    EXPECT_TRUE(g.empty());
}

TEST(GraphArray, OutOfRangeAccessThrowsItsText)
{
    graph_array<int> g(2);
    const std::string text = "graph_array<nodetype, arctype>::operator [] out of range";
    EXPECT_EQ(thrownText([&] { g[2]; }), text);
    EXPECT_EQ(thrownText([&] { g.insertArc(0, 5); }), text);
    EXPECT_EQ(thrownText([&] { g.insertArc(7, 0); }), text);
    EXPECT_EQ(thrownText([&] { g.mark(2); }), text);
    EXPECT_EQ(g.arcCount(), 0u);
    EXPECT_EQ(thrownText([&] { g[1]; }), "");
}

// --- heap_array ----------------------------------------------------------------------------

TEST(HeapArray, PushReturnsInsertionNumbersAndTopIsSmallestDegree)
{
    DegreeHeap heap;
    const unsigned degrees[] = {5, 3, 8, 1, 4};
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(heap.push(degree_entry(i, degrees[i])), i);
    EXPECT_EQ(heap.size(), 5u);
    EXPECT_TRUE(heap.valid());
    EXPECT_EQ(heap.top().triPos(), 3u);

    std::vector<std::size_t> popped;
    while (!heap.empty())
    {
        popped.push_back(heap.top().degree());
        heap.pop();
        EXPECT_TRUE(heap.valid());
    }
    EXPECT_EQ(popped, (std::vector<std::size_t>{1, 3, 4, 5, 8}));
}

TEST(HeapArray, EqualDegreesKeepSinking)
{
    // Three equal entries: [0, 1, 2]. Popping moves entry 2 to the root; it then sinks
    // below its equal child, entry 1, which becomes the top. A sift that stopped at equal
    // ranks would leave entry 2 on top.
    DegreeHeap heap;
    for (std::size_t i = 0; i < 3; ++i) heap.push(degree_entry(i, 1));
    EXPECT_EQ(heap.top().triPos(), 0u);
    heap.pop();
    EXPECT_EQ(heap.top().triPos(), 1u);
    EXPECT_TRUE(heap.removed(0));
    EXPECT_FALSE(heap.removed(2));
}

TEST(HeapArray, UpdateEraseAndPeekByInsertionNumber)
{
    DegreeHeap heap;
    for (std::size_t i = 0; i < 6; ++i) heap.push(degree_entry(i, 10 + i));

    heap.update(4, degree_entry(4, 2));   // decrease: rises to the top
    EXPECT_EQ(heap.top().triPos(), 4u);
    EXPECT_EQ(heap.peek(4).degree(), 2u);
    heap.update(4, degree_entry(4, 20));  // increase: sinks again
    EXPECT_EQ(heap.top().triPos(), 0u);
    EXPECT_TRUE(heap.valid());

    heap.erase(0);
    EXPECT_TRUE(heap.removed(0));
    EXPECT_EQ(heap.top().triPos(), 1u);
    EXPECT_EQ(heap.size(), 5u);
    EXPECT_TRUE(heap.valid());

    // Erasing the element at the last position: [1, 2, 3] keeps insertion order as heap
    // order, so entry 2 sits last and is simply dropped.
    DegreeHeap small;
    for (std::size_t i = 0; i < 3; ++i) small.push(degree_entry(i, i + 1));
    small.erase(2);
    EXPECT_TRUE(small.removed(2));
    EXPECT_EQ(small.size(), 2u);
    EXPECT_EQ(small.top().triPos(), 0u);
    EXPECT_EQ(small.peek(1).degree(), 2u);
    EXPECT_TRUE(small.valid());
    EXPECT_TRUE(heap.removed(99));
}

TEST(HeapArray, MisuseThrowsItsTexts)
{
    DegreeHeap heap;
    EXPECT_EQ(thrownText([&] { heap.top(); }), "heap_array<T, CmpT>::top() error, heap empty");
    EXPECT_EQ(thrownText([&] { heap.pop(); }), "heap_array<T, CmpT>::pop() error, heap empty");
    EXPECT_TRUE(heap.locked());  // pop locks even when it fails
    EXPECT_EQ(thrownText([&] { heap.push(degree_entry(0, 1)); }), "heap_is_locked");

    heap.clear();
    EXPECT_FALSE(heap.locked());
    heap.push(degree_entry(0, 1));
    heap.push(degree_entry(1, 2));
    heap.erase(0);
    EXPECT_EQ(thrownText([&] { heap.push(degree_entry(2, 0)); }), "heap_is_locked");
    EXPECT_EQ(thrownText([&] { heap.peek(0); }), "heap_array<T, CmpT>::peek(size_t i) error");
    EXPECT_EQ(thrownText([&] { heap.erase(0); }), "heap_array<T, CmpT>::erase(size_t i) error");
    EXPECT_EQ(thrownText([&] { heap.update(0, degree_entry(0, 3)); }),
              "heap_array<T, CmpT>::update(size_t i, const T & Elem) error");
    EXPECT_EQ(thrownText([&] { heap.peek(5); }), "heap_array<T, CmpT>::peek(size_t i) error");
    EXPECT_EQ(heap.size(), 1u);
    EXPECT_EQ(heap.top().triPos(), 1u);
}

TEST(HeapArray, RandomOperationsMatchAReferenceMap)
{
    std::mt19937 rng(7);
    for (int round = 0; round < 50; ++round)
    {
        DegreeHeap heap;
        std::map<std::size_t, std::size_t> live;  // insertion number -> degree
        const std::size_t n = 1 + rng() % 60;
        for (std::size_t i = 0; i < n; ++i)
        {
            const std::size_t d = rng() % 6;
            heap.push(degree_entry(i, d));
            live[i] = d;
        }
        while (!live.empty())
        {
            ASSERT_TRUE(heap.valid());
            ASSERT_EQ(heap.size(), live.size());
            std::size_t minDegree = live.begin()->second;
            for (const auto& e : live) minDegree = std::min(minDegree, e.second);
            ASSERT_EQ(heap.top().degree(), minDegree);
            ASSERT_EQ(live.count(heap.top().triPos()), 1u);

            auto it = live.begin();
            std::advance(it, rng() % live.size());
            const std::size_t id = it->first;
            ASSERT_EQ(heap.peek(id).degree(), it->second);
            switch (rng() % 3)
            {
                case 0:
                    live.erase(heap.top().triPos());
                    heap.pop();
                    break;
                case 1:
                    heap.erase(id);
                    live.erase(it);
                    break;
                default:
                {
                    const std::size_t d = rng() % 6;
                    heap.update(id, degree_entry(id, d));
                    it->second = d;
                    break;
                }
            }
            for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(heap.removed(i), live.count(i) == 0);
        }
        EXPECT_TRUE(heap.empty());
    }
}

// --- degree_heap ---------------------------------------------------------------------------

TEST(DegreeHeap, MovesExactlyAsTheAddressableHeap)
{
    // The strips depend on which of several equal degrees is on top, so the compact heap
    // must make the same moves: the same top after every push, pop, erase and update. Odd
    // rounds also use degrees of 256 and more, which its 4-byte entries cannot hold: it
    // must change to 8-byte entries on the way and go on moving the same.
    std::mt19937 rng(5);
    for (int round = 0; round < 40; ++round)
    {
        const bool large = round % 2 == 1;
        bool largeUsed = false;
        const auto pickDegree = [&]() -> std::uint32_t
        {
            if (large && rng() % 8 == 0)
            {
                largeUsed = true;
                return 256 + rng() % 4;
            }
            return rng() % 4;
        };
        const std::size_t n = 1 + rng() % 300;
        // The compact heap names its elements by any numbering: here the reverse of the
        // insertion order.
        DegreeHeap reference;
        detail::degree_heap heap;
        heap.reset(n);
        const auto name = [n](std::size_t i) { return static_cast<std::uint32_t>(n - 1 - i); };
        for (std::size_t i = 0; i < n; ++i)
        {
            const std::uint32_t degree = pickDegree();
            reference.push(degree_entry(i, degree));
            heap.push(name(i), degree);
        }
        while (!reference.empty())
        {
            ASSERT_FALSE(heap.empty());
            ASSERT_EQ(heap.topTriangle(), name(reference.top().triPos()));
            ASSERT_EQ(heap.topDegree(), reference.top().degree());
            const std::size_t i = rng() % n;
            switch (rng() % 3)
            {
                case 0:
                    reference.pop();
                    heap.pop();
                    break;
                case 1:
                    if (reference.removed(i)) break;
                    reference.erase(i);
                    heap.erase(name(i));
                    break;
                default:
                    if (reference.removed(i)) break;
                    {
                        const std::uint32_t degree = pickDegree();
                        // Lowering goes through decreaseAt, the stripper's path (strictly lower only:
                        // an equal degree may still sink past equal children).
                        const bool lower = degree < heap.degree(name(i)) && rng() % 2 == 0;
                        reference.update(i, degree_entry(i, degree));
                        if (lower)
                            heap.decreaseAt(heap.place(name(i)), degree);
                        else
                            heap.update(name(i), degree);
                    }
                    break;
            }
            for (std::size_t k = 0; k < n; ++k)
            {
                ASSERT_EQ(heap.removed(name(k)), reference.removed(k));
                if (!reference.removed(k))
                {
                    ASSERT_EQ(heap.degree(name(k)), reference.peek(k).degree());
                }
            }
        }
        EXPECT_TRUE(heap.empty());
        EXPECT_EQ(heap.packedEntries(), !largeUsed) << "round " << round;
    }
}

TEST(DegreeHeap, DeferredChangesMoveAsTheAddressableHeap)
{
    // Erasures and decreases by one logged in batches, of random length, and then applied
    // must leave the same heap as making each at once: the same top and degrees after every
    // batch. While a batch is pending, removed() already counts its erasures. Odd rounds hold
    // degrees of 256 and more (the 8-byte entries).
    std::mt19937 rng(11);
    for (int round = 0; round < 60; ++round)
    {
        const bool large = round % 2 == 1;
        const std::size_t n = 1 + rng() % 400;
        DegreeHeap reference;
        detail::degree_heap heap;
        heap.reset(n);
        // A permutation of 0 .. n - 1 as the heap's names.
        std::vector<std::uint32_t> names(n);
        for (std::size_t i = 0; i < n; ++i) names[i] = static_cast<std::uint32_t>(i);
        std::shuffle(names.begin(), names.end(), rng);
        for (std::size_t i = 0; i < n; ++i)
        {
            const std::uint32_t degree = (large && rng() % 8 == 0) ? 256 + rng() % 4 : rng() % 5;
            reference.push(degree_entry(i, degree));
            heap.push(names[i], degree);
        }
        std::vector<std::uint32_t> degrees(n);
        for (std::size_t i = 0; i < n; ++i) degrees[i] = static_cast<std::uint32_t>(reference.peek(i).degree());
        std::size_t batches = 0;
        while (!reference.empty())
        {
            ASSERT_FALSE(heap.hasDeferred());
            ASSERT_EQ(heap.topTriangle(), names[reference.top().triPos()]);
            ASSERT_EQ(heap.topDegree(), reference.top().degree());
            if (rng() % 4 == 0)
            {
                reference.pop();
                heap.pop();
                continue;
            }
            const std::size_t changes = 1 + rng() % 40;
            for (std::size_t c = 0; c < changes && !reference.empty(); ++c)
            {
                const std::size_t i = rng() % n;
                if (reference.removed(i)) continue;
                if (degrees[i] == 0 || rng() % 3 == 0)
                {
                    reference.erase(i);
                    heap.eraseLater(names[i]);
                }
                else
                {
                    --degrees[i];
                    reference.update(i, degree_entry(i, degrees[i]));
                    heap.decreaseLater(names[i]);
                }
                ASSERT_TRUE(heap.hasDeferred());
                for (std::size_t k = 0; k < n; ++k) ASSERT_EQ(heap.removed(names[k]), reference.removed(k));
            }
            heap.applyDeferred();
            ++batches;
            ASSERT_EQ(heap.size(), reference.size());
            for (std::size_t k = 0; k < n; ++k)
            {
                ASSERT_EQ(heap.removed(names[k]), reference.removed(k));
                if (!reference.removed(k))
                {
                    ASSERT_EQ(heap.degree(names[k]), reference.peek(k).degree());
                }
            }
        }
        EXPECT_TRUE(heap.empty());
        EXPECT_GT(batches, 0u);
    }
}

// --- large_allocator -----------------------------------------------------------------------

TEST(LargeAllocator, SmallAndMappedBlocksHoldTheirContentThroughGrowth)
{
    // From 4 MiB the blocks are mapped apart from the ordinary heap (on Linux outside
    // sanitizer builds); growing through that bound copies, and freeing releases, both kinds.
    large_vector<std::uint32_t> values;
    const std::size_t count = (std::size_t(9) << 20) / sizeof(std::uint32_t);
    for (std::size_t i = 0; i < count; ++i) values.push_back(static_cast<std::uint32_t>(i * 2654435761u));
    ASSERT_EQ(values.size(), count);
    for (std::size_t i = 0; i < count; i += 4093) ASSERT_EQ(values[i], static_cast<std::uint32_t>(i * 2654435761u));
    EXPECT_EQ(values.back(), static_cast<std::uint32_t>((count - 1) * 2654435761u));
#ifdef KIV_TRISTRIPPER_HUGE_PAGES
    // Mapped blocks start on a huge-page boundary, so all of them can be huge pages.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(values.data()) % (std::uintptr_t(2) << 20), 0u);
#endif
    large_vector<std::uint32_t> copy(values);
    values.assign(10, 7u);
    values.shrink_to_fit();
    EXPECT_EQ(copy[count / 2], static_cast<std::uint32_t>((count / 2) * 2654435761u));
    EXPECT_EQ(values, large_vector<std::uint32_t>(10, 7u));
}
