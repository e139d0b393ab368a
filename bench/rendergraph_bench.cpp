// One synthetic frame through the render graph: 100 000 leaves under 1 000 StateSet chains of
// depth 3 (10 x 10 x 10 nodes, 100 leaves each), arriving in shuffled order. Each iteration
// cleans the state graph, files every leaf (find_or_insert down the chain, addLeaf, first leaf
// of a node files the node in the bin), sorts the bin and draws it through a state tracker
// whose GL calls go to a counting sink, so no context is needed.
//
// Reported beside the time:
//  - stack_changes_per_leaf: StateSet changes the draw made, per leaf. A push or a pop is one
//    change; an apply of a node's StateSet is one change for the set it brings in plus one for
//    the previous leaf's node set it replaces (that set was applied, never pushed).
//  - required_per_leaf: what the draw order requires: for each pair of consecutive leaves the
//    number of StateSets on the differing parts of their two chains (the first leaf against
//    the empty chain). ratio_to_required must be exactly 1.
//  - naive_per_leaf: popping the whole previous chain and pushing the whole new one per leaf.
//  - allocs_filing_sort: operator new calls while filing and sorting a steady frame (must be
//    0); allocs_draw: the same for the draw, for information.
//  - file_ms, sort_ms, draw_ms: the three phases of a frame.
//  - pushes/pops/applies per leaf, and the GL calls that reached the sink.

#include <kivUtil/RenderBin>
#include <kivUtil/RenderLeaf>
#include <kivUtil/StateGraph>

#include <kiv/Drawable>
#include <kiv/LineWidth>
#include <kiv/RenderInfo>
#include <kiv/State>
#include <kiv/StateSet>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

// Every operator new of the process is counted.
#include "CountingNew.h"

namespace {

using kiv::ref_ptr;
using kivUtil::RenderBin;
using kivUtil::RenderLeaf;
using kivUtil::StateGraph;

const int kFanOut = 10;             // children per level
const int kDepth = 3;               // StateSets per chain
const int kLeavesPerNode = 100;
const int kNodes = kFanOut * kFanOut * kFanOut;
const int kLeaves = kNodes * kLeavesPerNode;

/** Counts the StateSet-stack operations and the GL calls the tracker would make. */
class CountingState : public kiv::State
{
    public:
        unsigned long long pushes = 0, pops = 0, applies = 0, changes = 0;
        unsigned long long glModes = 0, glAttributes = 0, glMatrices = 0;
        const kiv::StateSet* lastApplied = nullptr;

        void clearCounts()
        {
            pushes = pops = applies = changes = glModes = glAttributes = glMatrices = 0;
            lastApplied = nullptr;
        }

        void pushStateSet(const kiv::StateSet* ss) override { ++pushes; ++changes; kiv::State::pushStateSet(ss); }
        void popStateSet() override { ++pops; ++changes; kiv::State::popStateSet(); }
        void apply(const kiv::StateSet* ss) override
        {
            ++applies;
            if (ss) ++changes;
            if (lastApplied) ++changes;
            lastApplied = ss;
            kiv::State::apply(ss);
        }
        void apply() override { kiv::State::apply(); }

    protected:
        ~CountingState() override {}

        void issueMode(kiv::StateAttribute::GLMode, bool) override { ++glModes; }
        void issueAttribute(const kiv::StateAttribute&) override { ++glAttributes; }
        void issueUniform(const kiv::Uniform&) override {}
        bool issueActiveTexture(unsigned int) override { return true; }
        bool issueClientActiveTexture(unsigned int) override { return true; }
        void issueLoadMatrix(GLenum, const kiv::Matrixd&) override { ++glMatrices; }
        void issueClientState(GLenum, unsigned int, bool) override {}
        void issuePointer(GLenum, unsigned int, GLint, GLenum, GLboolean, GLsizei, const GLvoid*) override {}
        void issueBindBuffer(GLenum, GLuint) override {}
};

/** Counts its draws; makes no GL call. */
class CountingDrawable : public kiv::Drawable
{
    public:
        CountingDrawable() { setUseDisplayList(false); }
        CountingDrawable(const CountingDrawable& rhs, const kiv::CopyOp& op) : kiv::Drawable(rhs, op) {}
        META_Object(bench, CountingDrawable)

        void draw(kiv::RenderInfo&) const override { ++draws; }
        void drawImplementation(kiv::RenderInfo&) const override {}

        static unsigned long long draws;

    protected:
        ~CountingDrawable() override {}
};
unsigned long long CountingDrawable::draws = 0;

/** The synthetic scene: StateSets, leaves, and the shuffled order in which the leaves arrive. */
struct Scene
{
    struct Arrival
    {
        const kiv::StateSet* chain[kDepth];
        RenderLeaf* leaf;
    };

    Scene()
    {
        std::mt19937 random(12345);
        std::uniform_real_distribution<float> depth(1.0f, 1000.0f);

        // Level i's StateSets switch a mode and carry an attribute, so the tracker has work.
        const GLenum modes[kDepth] = {GL_LIGHTING, GL_CULL_FACE, GL_BLEND};
        std::vector<const kiv::StateSet*> level1, level2, level3;
        auto makeSet = [&](int level, int index) {
            kiv::StateSet* ss = new kiv::StateSet;
            ss->setMode(modes[level], (index % 2) ? kiv::StateAttribute::ON : kiv::StateAttribute::OFF);
            ss->setAttribute(new kiv::LineWidth(1.0f + float(index % 7)));
            sets.push_back(ss);
            return ss;
        };
        for (int a = 0; a < kFanOut; ++a)
        {
            const kiv::StateSet* sa = makeSet(0, a);
            for (int b = 0; b < kFanOut; ++b)
            {
                const kiv::StateSet* sb = makeSet(1, b);
                for (int c = 0; c < kFanOut; ++c)
                {
                    const kiv::StateSet* sc = makeSet(2, c);
                    for (int l = 0; l < kLeavesPerNode; ++l)
                    {
                        ref_ptr<RenderLeaf> leaf = new RenderLeaf(drawable.get(), projection.get(), modelview.get(), depth(random));
                        leaves.push_back(leaf);
                        arrivals.push_back(Arrival{{sa, sb, sc}, leaf.get()});
                    }
                }
            }
        }
        std::shuffle(arrivals.begin(), arrivals.end(), random);
    }

    ref_ptr<kiv::Drawable> drawable = new CountingDrawable;
    ref_ptr<kiv::RefMatrixd> projection = new kiv::RefMatrixd;
    ref_ptr<kiv::RefMatrixd> modelview = new kiv::RefMatrixd;
    std::vector<ref_ptr<kiv::StateSet> > sets;
    std::vector<ref_ptr<RenderLeaf> > leaves;
    std::vector<Arrival> arrivals;
};

Scene& scene()
{
    static Scene* s = new Scene;
    return *s;
}

// Filing as the cull traversal does it: walk the chain with find_or_insert; a node's first
// leaf files the node in the bin.
void fileLeaves(StateGraph& root, RenderBin& bin, const Scene& s)
{
    for (const Scene::Arrival& arrival : s.arrivals)
    {
        StateGraph* node = &root;
        for (int i = 0; i < kDepth; ++i) node = node->find_or_insert(arrival.chain[i]);
        if (node->leaves_empty()) bin.addStateGraph(node);
        node->addLeaf(arrival.leaf);
    }
}

// StateSets on the differing parts of the chains of two nodes (either may be null = empty).
unsigned int chainDifference(StateGraph* a, StateGraph* b)
{
    unsigned int count = 0;
    auto depthOf = [](StateGraph* n) { return n ? n->_depth : -1; };
    while (depthOf(a) > depthOf(b)) { if (a->getStateSet()) ++count; a = a->_parent; }
    while (depthOf(b) > depthOf(a)) { if (b->getStateSet()) ++count; b = b->_parent; }
    while (a != b)
    {
        if (a->getStateSet()) ++count;
        if (b->getStateSet()) ++count;
        a = a->_parent;
        b = b->_parent;
    }
    return count;
}

// The leaves in the order the bin will draw them.
std::vector<RenderLeaf*> drawOrder(const RenderBin& bin)
{
    std::vector<RenderLeaf*> order(bin.getRenderLeafList().begin(), bin.getRenderLeafList().end());
    for (StateGraph* node : bin.getStateGraphList())
        for (const auto& leaf : node->_leaves) order.push_back(leaf.get());
    return order;
}

void BM_RenderGraphFrame(benchmark::State& state)
{
    const RenderBin::SortMode mode = static_cast<RenderBin::SortMode>(state.range(0));
    const Scene& s = scene();

    ref_ptr<StateGraph> root = new StateGraph;
    ref_ptr<RenderBin> bin = new RenderBin(RenderBin::SORT_BY_STATE);
    bin->setSortMode(mode);
    ref_ptr<CountingState> tracker = new CountingState;
    kiv::RenderInfo renderInfo(tracker.get(), nullptr);

    // One frame: clean, file, sort (allocations counted), draw (counted), back to the root.
    struct Counts { unsigned long long pushes, pops, applies, changes, glModes, glAttributes; };
    Counts drawn = {};
    unsigned long long fileSortAllocs = 0, drawAllocs = 0;
    typedef std::chrono::steady_clock Clock;
    double fileSeconds = 0.0, sortSeconds = 0.0, drawSeconds = 0.0;
    auto frame = [&]() {
        const unsigned long long a0 = kivtest::allocationCount();
        const Clock::time_point t0 = Clock::now();
        root->clean();
        bin->reset();
        fileLeaves(*root, *bin, s);
        const Clock::time_point t1 = Clock::now();
        bin->sort();
        const Clock::time_point t2 = Clock::now();
        const unsigned long long a1 = kivtest::allocationCount();

        RenderLeaf* previous = nullptr;
        tracker->clearCounts();
        bin->draw(renderInfo, previous);
        const Clock::time_point t3 = Clock::now();
        const unsigned long long a2 = kivtest::allocationCount();
        fileSeconds += std::chrono::duration<double>(t1 - t0).count();
        sortSeconds += std::chrono::duration<double>(t2 - t1).count();
        drawSeconds += std::chrono::duration<double>(t3 - t2).count();
        drawn = Counts{tracker->pushes, tracker->pops, tracker->applies, tracker->changes,
                       tracker->glModes, tracker->glAttributes};
        if (previous) StateGraph::moveToRootStateGraph(*tracker, previous->_parent->_parent);
        fileSortAllocs = a1 - a0;
        drawAllocs = a2 - a1;
    };

    // Warm-up frame: creates the nodes and grows every list.
    frame();

    // What the draw order requires, and the naive count, from the sorted order of one frame.
    unsigned long long required = 0, naive = 0;
    root->clean();
    bin->reset();
    fileLeaves(*root, *bin, s);
    bin->sort();
    StateGraph* previousNode = nullptr;
    for (RenderLeaf* leaf : drawOrder(*bin))
    {
        required += chainDifference(previousNode, leaf->_parent);
        naive += (previousNode ? StateGraph::numToPop(previousNode) : 0) + StateGraph::numToPop(leaf->_parent);
        previousNode = leaf->_parent;
    }
    if (drawn.changes != required)
    {
        state.SkipWithError("the draw made other StateSet changes than the draw order requires");
        return;
    }

    CountingDrawable::draws = 0;
    fileSeconds = sortSeconds = drawSeconds = 0.0;
    unsigned long long frames = 0;
    for (auto _ : state)
    {
        frame();
        ++frames;
        if (fileSortAllocs != 0)
        {
            state.SkipWithError("filing and sorting a steady frame allocated");
            break;
        }
        if (drawn.changes != required)
        {
            state.SkipWithError("StateSet changes differ from the required count");
            break;
        }
    }

    const double leaves = double(kLeaves);
    if (CountingDrawable::draws != frames * kLeaves)
        state.SkipWithError("not every leaf was drawn");

    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kLeaves);
    state.counters["stack_changes_per_leaf"] = double(drawn.changes) / leaves;
    state.counters["required_per_leaf"] = double(required) / leaves;
    state.counters["ratio_to_required"] = required ? double(drawn.changes) / double(required) : 0.0;
    state.counters["naive_per_leaf"] = double(naive) / leaves;
    state.counters["pushes_per_leaf"] = double(drawn.pushes) / leaves;
    state.counters["pops_per_leaf"] = double(drawn.pops) / leaves;
    state.counters["applies_per_leaf"] = double(drawn.applies) / leaves;
    state.counters["gl_modes_per_leaf"] = double(drawn.glModes) / leaves;
    state.counters["gl_attributes_per_leaf"] = double(drawn.glAttributes) / leaves;
    if (frames > 0)
    {
        state.counters["file_ms"] = 1e3 * fileSeconds / double(frames);
        state.counters["sort_ms"] = 1e3 * sortSeconds / double(frames);
        state.counters["draw_ms"] = 1e3 * drawSeconds / double(frames);
    }
    state.counters["allocs_filing_sort"] = double(fileSortAllocs);
    state.counters["allocs_draw"] = double(drawAllocs);
}

BENCHMARK(BM_RenderGraphFrame)
    ->ArgName("sort_mode")
    ->Arg(RenderBin::SORT_BY_STATE)
    ->Arg(RenderBin::SORT_BY_STATE_THEN_FRONT_TO_BACK)
    ->Arg(RenderBin::SORT_FRONT_TO_BACK)
    ->Arg(RenderBin::SORT_BACK_TO_FRONT)
    ->Unit(benchmark::kMillisecond);

}
