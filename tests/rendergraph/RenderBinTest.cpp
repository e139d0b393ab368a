// RenderBin: child bins and prototypes, sort modes, draw order, the bin's own StateSet on the
// stack, callbacks, statistics and dynamic counts.

#include "RenderGraphTestUtil.h"

#include "NotifyCapture.h"

#include <kivUtil/RenderBin>
#include <kivUtil/Statistics>

#include <kiv/AlphaFunc>
#include <kiv/ApplicationUsage>

#include <gtest/gtest.h>

#include <ostream>

#include <limits>
#include <map>

using kiv::ref_ptr;
using kivUtil::RenderBin;
using kivUtil::RenderLeaf;
using kivUtil::StateGraph;
using kivtest::CallLog;
using kivtest::RecordingState;

namespace {

// NaN compares false with everything, itself included, so a plain less-than sort cannot place a
// leaf with this depth. The sort tests use it to check what the bin does instead.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

/** Builds a state graph and files leaves into bins the way the cull traversal does: a node
  * goes into the bin current when it receives its first leaf. */
struct Frame
{
    // Matrix entries are switched off because several tests compare the complete log, and their
    // expected lists name only StateSet operations and draws.
    Frame()
    {
        root = new StateGraph;
        state = new RecordingState;
        state->logMatrices = false;
        renderInfo.setState(state.get());
    }

    // The same path gives the same node on every call, because the StateSets are looked up by name
    // and find_or_insert is handed the same pointer again. Paths with a common start share the
    // nodes of that start: "A/B/C" and "A/D/F" both run through one node for A.
    StateGraph* node(const std::string& path)
    {
        // "A/B/C": the node for the chain A, B, C below the root (StateSets made on demand).
        StateGraph* n = root.get();
        std::string::size_type start = 0;
        // The bound is inclusive so that the last name is handled by the same code as the others.
        // For "A/B" (size 3), start runs 0, 2 and then 4, which ends the loop. An empty path still
        // makes one pass, with an empty name.
        while (start <= path.size())
        {
            std::string::size_type end = path.find('/', start);
            if (end == std::string::npos) end = path.size();
            std::string name = path.substr(start, end - start);
            // Indexing the map creates a null entry for a new name, which is filled at once. A
            // name stands for one StateSet wherever it occurs in a path.
            if (!sets[name].valid()) sets[name] = kivtest::namedStateSet(name);
            n = n->find_or_insert(sets[name].get());
            start = end + 1;
        }
        return n;
    }

    // Files one leaf and returns it as a raw pointer that stays valid as long as the Frame. All
    // leaves of a node have to be filed with the same bin: once the node has a leaf, the bin
    // argument is no longer looked at.
    RenderLeaf* file(RenderBin* bin, StateGraph* n, const std::string& name, float depth = 0.0f)
    {
        ref_ptr<kiv::Drawable> drawable = new kivtest::LoggingDrawable(name);
        ref_ptr<RenderLeaf> leaf = new RenderLeaf(drawable.get(), nullptr, modelview.get(), depth);
        // This has to come before addLeaf. Afterwards the node would never be empty, and it would
        // never reach the bin. It also keeps a node with several leaves from being listed twice.
        if (n->leaves_empty()) bin->addStateGraph(n);
        n->addLeaf(leaf.get());
        leaves.push_back(leaf);
        return leaf.get();
    }

    // take() also empties the log, so each call returns only what was drawn since the last one. A
    // test that needs the log for more than one check has to keep its own copy.
    CallLog draws() { return kivtest::filtered(state->take(), "draw "); }

    ref_ptr<StateGraph> root;
    ref_ptr<RecordingState> state;
    kiv::RenderInfo renderInfo;
    // One matrix serves all leaves made by file(), which matters to the matrix counts in the
    // statistics test.
    ref_ptr<kiv::RefMatrixd> modelview = new kiv::RefMatrixd;
    std::map<std::string, ref_ptr<kiv::StateSet> > sets;
    // Leaves in filing order, whatever bin they went to, so tests can name the expected previous
    // leaf by index. The references also keep the leaves alive after a bin is reset.
    std::vector<ref_ptr<RenderLeaf> > leaves;
};

// Counts calls and does no sorting of its own, so a bin that uses it keeps its leaves as filed.
struct CountingSortCallback : public RenderBin::SortCallback
{
    void sortImplementation(RenderBin* bin) override { ++calls; lastBin = bin; }
    int calls = 0;
    RenderBin* lastBin = nullptr;
};

struct LoggingDrawCallback : public RenderBin::DrawCallback
{
    // Writes its mark first and then hands over to the bin's own drawing, so the log shows both
    // that the callback ran and that the leaves were still drawn. The cast holds because Frame
    // puts a RecordingState into the RenderInfo.
    void drawImplementation(RenderBin* bin, kiv::RenderInfo& renderInfo, RenderLeaf*& previous) override
    {
        static_cast<RecordingState*>(renderInfo.getState())->log.push_back("callback");
        bin->drawImplementation(renderInfo, previous);
    }
};

/** Resets the process-wide default sort mode when a test changes it. */
struct DefaultSortModeGuard
{
    // The mode is saved when the guard is constructed, so the guard must be declared before the
    // test changes the default. The destructor restores it even when a failed ASSERT leaves the
    // test early.
    RenderBin::SortMode saved = RenderBin::getDefaultRenderBinSortMode();
    ~DefaultSortModeGuard() { RenderBin::setDefaultRenderBinSortMode(saved); }
};

}

TEST(RenderBin, DrawOrderIsNegativeBinsOwnLeavesThenTheOthers)
{
    Frame f;
    ref_ptr<RenderBin> bin = new RenderBin(RenderBin::SORT_BY_STATE);
    // Created out of order on purpose: the order comes from the numbers.
    RenderBin* bin3 = bin->find_or_insert(3, "RenderBin");
    RenderBin* bin0 = bin->find_or_insert(0, "RenderBin");
    RenderBin* binM1 = bin->find_or_insert(-1, "RenderBin");
    ASSERT_TRUE(bin3 && bin0 && binM1);
    EXPECT_EQ(bin3->getBinNum(), 3);
    EXPECT_EQ(binM1->getParent(), bin.get());
    EXPECT_EQ(bin->find_or_insert(3, "DepthSortedBin"), bin3) << "an existing number wins over the name";

    // The leaf of bin 3 is filed first but must be drawn last, so neither creation order nor
    // filing order can produce the expected result by chance. It is leaves[0] in the check on
    // previous below.
    f.file(bin3, f.node("S3"), "bin 3");
    f.file(bin.get(), f.node("P"), "own 1");
    f.file(bin0, f.node("S0"), "bin 0");
    f.file(bin.get(), f.node("P"), "own 2");
    f.file(binM1, f.node("SM"), "bin -1");

    bin->sort();
    RenderLeaf* previous = nullptr;
    bin->draw(f.renderInfo, previous);
    EXPECT_EQ(f.draws(), (CallLog{"draw bin -1", "draw own 1", "draw own 2", "draw bin 0", "draw bin 3"}));
    EXPECT_EQ(previous, f.leaves[0].get()) << "previous is the last leaf drawn (bin 3's)";
}

TEST(RenderBin, ManyLeavesOverUnevenNodesAreDrawnOnceEachInOrder)
{
    // Nodes of 0 to 12 leaves and a null node, far more leaves than the draw looks ahead.
    Frame f;
    ref_ptr<RenderBin> bin = new RenderBin(RenderBin::SORT_BY_STATE);
    CallLog expected;
    // That makes 54 leaves over nine nodes. Node 3 is the empty one, and the null entry lands
    // right after node 4, so the draw has to step over a gap of each kind and still go on.
    const int sizes[] = { 1, 12, 3, 0, 9, 1, 1, 7, 20 };
    for (int n = 0; n < 9; ++n)
    {
        StateGraph* node = f.node("N" + std::to_string(n));
        // file() adds a node only together with its first leaf, so a node without leaves has to be
        // put into the bin by hand.
        if (sizes[n] == 0) bin->addStateGraph(node);
        for (int k = 0; k < sizes[n]; ++k)
        {
            const std::string name = std::to_string(n) + "." + std::to_string(k);
            f.file(bin.get(), node, name);
            expected.push_back("draw " + name);
        }
        if (n == 4) bin->getStateGraphList().push_back(nullptr);
    }
    bin->sort();
    RenderLeaf* previous = nullptr;
    bin->draw(f.renderInfo, previous);
    EXPECT_EQ(f.draws(), expected);
    EXPECT_EQ(previous, f.leaves.back().get());
}

TEST(RenderBin, DrawWithoutAStateIsReported)
{
    Frame f;
    ref_ptr<RenderBin> bin = new RenderBin(RenderBin::SORT_BY_STATE);
    f.file(bin.get(), f.node("A"), "A");
    // A RenderInfo made this way carries no State. The draw must then report once and leave
    // previous as it was, since no leaf was drawn.
    kiv::RenderInfo noState;
    RenderLeaf* previous = nullptr;
    kivtest::NotifyCapture capture;
    bin->draw(noState, previous);
    EXPECT_EQ(capture.count(kiv::WARN, "no State in the RenderInfo, bin not drawn"), 1);
    EXPECT_EQ(previous, nullptr);
}

TEST(RenderBin, LeafListIsDrawnBeforeTheStateGraphList)
{
    Frame f;
    ref_ptr<RenderBin> bin = new RenderBin(RenderBin::SORT_BY_STATE);
    f.file(bin.get(), f.node("P"), "graph");
    ref_ptr<kiv::Drawable> drawable = new kivtest::LoggingDrawable("listed");
    ref_ptr<RenderLeaf> listed = new RenderLeaf(drawable.get(), nullptr, nullptr, 0.0f);
    // The leaf gets its parent node here, but Q itself is not added to the bin. The leaf can
    // therefore be drawn only through the leaf list, and it would be missing from the log if that
    // list were skipped.
    f.node("Q")->addLeaf(listed.get());
    bin->getRenderLeafList().push_back(listed.get());

    RenderLeaf* previous = nullptr;
    bin->draw(f.renderInfo, previous);
    EXPECT_EQ(f.draws(), (CallLog{"draw listed", "draw graph"}));
}

// ---- sort modes ------------------------------------------------------------------------------

struct SortCase
{
    const char* name;
    // Held as an int so that a value outside the enum, such as 7, can be listed with the others.
    int mode;
    CallLog drawn;
    // This is both the expected number of notices and the switch for the input: above zero, leaf
    // "n" gets a NaN depth instead of 5.
    int nanNotices;
};

// GoogleTest finds this by argument lookup and prints the case name in its messages instead of the
// raw bytes of the struct.
inline void PrintTo(const SortCase& c, std::ostream* os) { *os << c.name; }

class RenderBinSort : public ::testing::TestWithParam<SortCase> {};

TEST_P(RenderBinSort, DrawsInTheModesOrder)
{
    const SortCase& c = GetParam();
    Frame f;
    ref_ptr<RenderBin> bin = new RenderBin(RenderBin::SORT_BY_STATE);
    bin->setSortMode(static_cast<RenderBin::SortMode>(c.mode));

    // Node P gets leaves of depth 3 and 1, node Q (filed second) depth 2 and NaN, node R depth 0.5
    // and 4; the cases without NaN use "n" as an ordinary depth 5.
    const bool withNaN = c.nanNotices > 0;
    // The leaves alternate between nodes, so node order and filing order differ. Sorted by state,
    // P's leaves 3 and 1 are drawn together although "2" was filed between them.
    f.file(bin.get(), f.node("P"), "3", 3.0f);
    f.file(bin.get(), f.node("Q"), "2", 2.0f);
    f.file(bin.get(), f.node("P"), "1", 1.0f);
    f.file(bin.get(), f.node("Q"), "n", withNaN ? kNaN : 5.0f);
    f.file(bin.get(), f.node("R"), "0.5", 0.5f);
    f.file(bin.get(), f.node("R"), "4", 4.0f);

    kivtest::NotifyCapture capture;
    bin->sort();
    RenderLeaf* previous = nullptr;
    bin->draw(f.renderInfo, previous);

    CallLog expected;
    for (const std::string& d : c.drawn) expected.push_back("draw " + d);
    EXPECT_EQ(f.draws(), expected);
    // The count is checked in every case, so the cases without NaN also prove that no notice is
    // given for ordinary depths.
    EXPECT_EQ(capture.count(kiv::NOTICE,
                            "Warning: RenderBin::copyLeavesFromStateGraphListToRenderLeafList() detected NaN depth values, database may be corrupted.\n"),
              c.nanNotices);
}

// Mode 1 orders the nodes by their nearest leaf, R (0.5), P (1), Q (2), and then the leaves inside
// each node, giving 0.5 4, 1 3, 2 n. Modes 2 and 3 ignore the nodes and order all leaves together.
// In the two NaN cases "n" is missing from the drawn list, because the depth sort leaves such a
// leaf out and gives one notice.
INSTANTIATE_TEST_SUITE_P(Modes, RenderBinSort, ::testing::Values(
    SortCase{"ByStateKeepsFilingOrder", 0, {"3", "1", "2", "n", "0.5", "4"}, 0},
    SortCase{"ByStateThenFrontToBack", 1, {"0.5", "4", "1", "3", "2", "n"}, 0},
    SortCase{"FrontToBack", 2, {"0.5", "1", "2", "3", "4", "n"}, 0},
    SortCase{"BackToFront", 3, {"n", "4", "3", "2", "1", "0.5"}, 0},
    SortCase{"FrontToBackLeavesNaNOut", 2, {"0.5", "1", "2", "3", "4"}, 1},
    SortCase{"BackToFrontLeavesNaNOut", 3, {"4", "3", "2", "1", "0.5"}, 1},
    SortCase{"UnknownModeDoesNothing", 7, {"3", "1", "2", "n", "0.5", "4"}, 0}),
    [](const ::testing::TestParamInfo<SortCase>& caseInfo) { return std::string(caseInfo.param.name); });

TEST(RenderBin, ByStateThenFrontToBackWithNaNStaysWellOrdered)
{
    // Many nodes, some whose only leaves have NaN depths: the sort must neither crash nor put a
    // NaN node before a finite one.
    Frame f;
    ref_ptr<RenderBin> bin = new RenderBin(RenderBin::SORT_BY_STATE_THEN_FRONT_TO_BACK);
    // Each node has a single leaf, and every seventh one, 29 in all, has a NaN depth. Multiplying
    // by 37 modulo 101 scatters the others: nodes 1, 2 and 3 get depths 37, 74 and 10.
    for (int i = 0; i < 200; ++i)
        f.file(bin.get(), f.node("N" + std::to_string(i)), std::to_string(i), (i % 7 == 0) ? kNaN : float((i * 37) % 101));
    bin->sort();
    const RenderBin::StateGraphList& list = bin->getStateGraphList();
    ASSERT_EQ(list.size(), 200u);
    bool seenNaN = false;
    for (size_t i = 0; i < list.size(); ++i)
    {
        // From the first NaN on, only NaN may follow. That also means the entry before a finite
        // one is finite, so the comparison below is meaningful.
        if (std::isnan(list[i]->_minimumDistance)) { seenNaN = true; continue; }
        EXPECT_FALSE(seenNaN) << "finite node after a NaN one at " << i;
        // Equal distances are allowed because depths repeat after 101 nodes: 1 and 102 both have
        // depth 37.
        if (i > 0) { EXPECT_LE(list[i - 1]->_minimumDistance, list[i]->_minimumDistance); }
    }
}

TEST(RenderBin, SortRunsOncePerReset)
{
    Frame f;
    ref_ptr<RenderBin> bin = new RenderBin(RenderBin::SORT_BY_STATE);
    ref_ptr<CountingSortCallback> callback = new CountingSortCallback;
    ref_ptr<CountingSortCallback> childCallback = new CountingSortCallback;
    bin->setSortCallback(callback.get());
    // The child is reachable only through its parent here, so the test keeps the callback itself
    // in order to read the count after reset has dropped the child.
    bin->find_or_insert(2, "RenderBin")->setSortCallback(childCallback.get());

    // The second call must change nothing, neither in this bin nor in its child. Only reset makes
    // the bin ready to sort again.
    bin->sort();
    bin->sort();
    EXPECT_EQ(callback->calls, 1);
    EXPECT_EQ(callback->lastBin, bin.get());
    EXPECT_EQ(childCallback->calls, 1);

    bin->reset();
    EXPECT_TRUE(bin->getRenderBinList().empty()) << "reset drops the child bins";
    bin->sort();
    EXPECT_EQ(callback->calls, 2);
    EXPECT_EQ(childCallback->calls, 1);
}

TEST(RenderBin, DepthSortDoesNotRepeatWithinAFrame)
{
    Frame f;
    ref_ptr<RenderBin> bin = new RenderBin(RenderBin::SORT_FRONT_TO_BACK);
    f.file(bin.get(), f.node("P"), "2", 2.0f);
    f.file(bin.get(), f.node("P"), "1", 1.0f);
    bin->sort();
    bin->sort();  // would find an empty StateGraph list and empty the leaf list if it ran again
    // The depth sort moves the leaves out of the node list into the leaf list. It uses up its own
    // input, which is why a second run would lose them.
    EXPECT_EQ(bin->getRenderLeafList().size(), 2u);
    EXPECT_TRUE(bin->getStateGraphList().empty());
}

// ---- the bin's StateSet on the stack ---------------------------------------------------------

TEST(RenderBin, StateSetIsInsertedBeneathTheLeafChainsAndRemovedAfter)
{
    Frame f;
    ref_ptr<RenderBin> outer = new RenderBin(RenderBin::SORT_BY_STATE);
    ref_ptr<RenderBin> inner = new RenderBin(RenderBin::SORT_BY_STATE);
    inner->setStateSet(kivtest::namedStateSet("BIN"));

    // The StateSet of the leaf's own node is applied and not pushed. After this leaf only A and B
    // are on the stack, without C.
    RenderLeaf* first = f.file(outer.get(), f.node("A/B/C"), "C");
    f.file(inner.get(), f.node("A/D/F"), "F");
    f.file(inner.get(), f.node("A/D/G"), "G");

    RenderLeaf* previous = nullptr;
    outer->draw(f.renderInfo, previous);
    EXPECT_EQ(previous, first);
    EXPECT_EQ(f.state->stack(), (std::vector<std::string>{"A", "B"}));
    f.state->take();

    // Two StateSets (A, B) were pushed for the previous leaf: the bin's goes beneath them, and
    // the previous-leaf protocol carries on across the bins.
    inner->draw(f.renderInfo, previous);
    // The stack holds two sets, both pushed for the previous leaf, so the bin's set goes in at 2 -
    // 2 = 0. Going from C to F keeps the common A, pops B and pushes D. G hangs under D as well
    // and needs only an apply. Removal is by position, since A and D still lie above the bin's
    // set.
    EXPECT_EQ(f.state->take(), (CallLog{"insert 0 BIN",
                                        "pop", "push D", "apply F", "draw F",
                                        "apply G", "draw G",
                                        "remove 0"}));
    EXPECT_EQ(f.state->stack(), (std::vector<std::string>{"A", "D"}));
    EXPECT_EQ(previous, f.leaves[2].get());
}

TEST(RenderBin, StateSetAfterAShallowLeafGoesOnTopOfWhatIsPushed)
{
    // The previous leaf hangs on a first-level node: nothing was pushed for it, so the bin's
    // StateSet goes on top of the stack (here above a set pushed by the caller), and the stack
    // is exactly as before once the bin is drawn.
    Frame f;
    ref_ptr<kiv::StateSet> outside = kivtest::namedStateSet("OUT");
    // Stands for state pushed by a caller outside the bins. No bin may remove it or slip its own
    // set beneath it.
    f.state->pushStateSet(outside.get());

    ref_ptr<RenderBin> outer = new RenderBin(RenderBin::SORT_BY_STATE);
    ref_ptr<RenderBin> inner = new RenderBin(RenderBin::SORT_BY_STATE);
    inner->setStateSet(kivtest::namedStateSet("BIN"));
    f.file(outer.get(), f.node("A"), "A");
    f.file(inner.get(), f.node("E"), "E");

    RenderLeaf* previous = nullptr;
    outer->draw(f.renderInfo, previous);
    f.state->take();
    kivtest::NotifyCapture capture;
    inner->draw(f.renderInfo, previous);
    // The stack has one entry and none of it belongs to the previous leaf, so the position is 1 -
    // 0 = 1. A position worked out as if something had been pushed would put BIN under OUT.
    EXPECT_EQ(f.state->take(), (CallLog{"insert 1 BIN", "apply E", "draw E", "remove 1"}));
    EXPECT_EQ(f.state->stack(), (std::vector<std::string>{"OUT"}));
    EXPECT_FALSE(capture.contains("removeStateSet"));
}

TEST(RenderBin, StateSetOfTheFirstBinGoesOnTop)
{
    Frame f;
    ref_ptr<RenderBin> bin = new RenderBin(RenderBin::SORT_BY_STATE);
    bin->setStateSet(kivtest::namedStateSet("BIN"));
    f.file(bin.get(), f.node("A/B"), "B");
    RenderLeaf* previous = nullptr;
    bin->draw(f.renderInfo, previous);
    // With no previous leaf there is nothing to go beneath, and the position is the stack size, 0.
    // A is pushed above BIN afterwards, so BIN has to be taken out from under it, and A stays for
    // the next leaf to build on.
    EXPECT_EQ(f.state->take(), (CallLog{"insert 0 BIN", "push A", "apply B", "draw B", "remove 0"}));
    EXPECT_EQ(f.state->stack(), (std::vector<std::string>{"A"}));
}

TEST(RenderBin, DrawCallbackReplacesDrawImplementation)
{
    Frame f;
    ref_ptr<RenderBin> bin = new RenderBin(RenderBin::SORT_BY_STATE);
    bin->setDrawCallback(new LoggingDrawCallback);
    f.file(bin.get(), f.node("A"), "A");
    RenderLeaf* previous = nullptr;
    bin->draw(f.renderInfo, previous);
    // The log is copied because two checks need it, and taking it empties the recorder.
    CallLog log = f.state->take();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), "callback");
    EXPECT_EQ(kivtest::filtered(log, "draw "), (CallLog{"draw A"}));
}

// ---- prototypes and defaults -----------------------------------------------------------------

TEST(RenderBin, BuiltInPrototypes)
{
    RenderBin* plain = RenderBin::getRenderBinPrototype("RenderBin");
    RenderBin* depthSorted = RenderBin::getRenderBinPrototype("DepthSortedBin");
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(depthSorted, nullptr);
    // Names are matched exactly, including case.
    EXPECT_EQ(RenderBin::getRenderBinPrototype("renderbin"), nullptr);

    EXPECT_EQ(depthSorted->getSortMode(), RenderBin::SORT_BACK_TO_FRONT);
    const kiv::StateSet* ss = depthSorted->getStateSet();
    ASSERT_NE(ss, nullptr);
    const kiv::AlphaFunc* alpha = dynamic_cast<const kiv::AlphaFunc*>(ss->getAttribute(kiv::StateAttribute::ALPHAFUNC));
    ASSERT_NE(alpha, nullptr);
    EXPECT_EQ(alpha->getFunction(), kiv::AlphaFunc::GREATER);
    // The comparison is strict, so only fragments with alpha 0 are dropped. Anything even slightly
    // opaque still blends.
    EXPECT_EQ(alpha->getReferenceValue(), 0.0f);
    EXPECT_EQ(ss->getMode(GL_ALPHA_TEST), kiv::StateAttribute::ON);

    ref_ptr<RenderBin> a = RenderBin::createRenderBin("DepthSortedBin");
    // Two bins are made to show that each call gives a new object, and not the prototype or one
    // shared copy. Only the StateSet is common to them, so a change to it through one bin is seen
    // by the others.
    ref_ptr<RenderBin> b = RenderBin::createRenderBin("DepthSortedBin");
    ASSERT_TRUE(a.valid() && b.valid());
    EXPECT_NE(a.get(), depthSorted);
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(a->getSortMode(), RenderBin::SORT_BACK_TO_FRONT);
    EXPECT_EQ(a->getStateSet(), ss) << "clones share the prototype's StateSet";
    EXPECT_STREQ(a->className(), "RenderBin");
    EXPECT_STREQ(a->libraryName(), "kivUtil");
}

TEST(RenderBin, UnknownBinNameWarnsAndGivesADefaultBin)
{
    ref_ptr<RenderBin> bin = new RenderBin(RenderBin::SORT_BY_STATE);
    kivtest::NotifyCapture capture;
    RenderBin* five = bin->find_or_insert(5, "NoSuchBin");
    ASSERT_NE(five, nullptr);
    EXPECT_EQ(capture.count(kiv::WARN,
                            "Warning: RenderBin \"NoSuchBin\" implemention not found, using default RenderBin as a fallback.\n"),
              1);
    // The fallback bin is entered like any other: it has its number and parent and is stored under
    // 5.
    EXPECT_EQ(five->getBinNum(), 5);
    EXPECT_EQ(five->getParent(), bin.get());
    EXPECT_EQ(five->getSortMode(), RenderBin::getDefaultRenderBinSortMode());
    EXPECT_EQ(five->getStateSet(), nullptr);
    EXPECT_EQ(bin->getRenderBinList().at(5).get(), five);

    // Cleared so that the next check sees only the second lookup. That one finds number 5 and
    // never gets as far as the unknown name, so it gives no second warning.
    capture.clear();
    EXPECT_EQ(bin->find_or_insert(5, "NoSuchBin"), five);
    EXPECT_TRUE(capture.messages().empty());
}

TEST(RenderBin, AddedPrototypesAreClonedAndRemovedByIdentity)
{
    // The prototype registry is shared by the whole process, so this test removes what it
    // registers. Otherwise later tests in the same run would still find these names.
    ref_ptr<RenderBin> custom = new RenderBin(RenderBin::SORT_FRONT_TO_BACK);
    RenderBin::addRenderBinPrototype("Custom", custom.get());
    RenderBin::addRenderBinPrototype("Ignored", nullptr);
    EXPECT_EQ(RenderBin::getRenderBinPrototype("Ignored"), nullptr);
    EXPECT_EQ(RenderBin::getRenderBinPrototype("Custom"), custom.get());

    ref_ptr<RenderBin> parent = new RenderBin(RenderBin::SORT_BY_STATE);
    RenderBin* child = parent->find_or_insert(1, "Custom");
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->getSortMode(), RenderBin::SORT_FRONT_TO_BACK);

    // Read before the removal, so that the check afterwards compares with the same object and not
    // merely with some bin under that name.
    RenderBin* builtIn = RenderBin::getRenderBinPrototype("RenderBin");
    RenderBin::removeRenderBinPrototype(custom.get());
    EXPECT_EQ(RenderBin::getRenderBinPrototype("Custom"), nullptr);
    EXPECT_EQ(RenderBin::getRenderBinPrototype("RenderBin"), builtIn)
        << "removing a prototype whose class name is RenderBin keeps the built-in one";
    RenderBin::removeRenderBinPrototype(nullptr);

    // Replacing: the last registration under a name wins.
    ref_ptr<RenderBin> first = new RenderBin(RenderBin::SORT_BY_STATE);
    ref_ptr<RenderBin> second = new RenderBin(RenderBin::SORT_BACK_TO_FRONT);
    RenderBin::addRenderBinPrototype("Twice", first.get());
    RenderBin::addRenderBinPrototype("Twice", second.get());
    EXPECT_EQ(RenderBin::getRenderBinPrototype("Twice"), second.get());
    // Replacing drops the first registration for good: once the second is removed, the name is
    // unknown and the first does not come back.
    RenderBin::removeRenderBinPrototype(second.get());
    EXPECT_EQ(RenderBin::getRenderBinPrototype("Twice"), nullptr);
}

namespace {

// A prototype whose clone is not a render bin.
class NotABin : public kiv::Object
{
    public:
        NotABin() {}
        NotABin(const NotABin& rhs, const kiv::CopyOp& op) : kiv::Object(rhs, op) {}
        META_Object(kivtest, NotABin)
};

class BadPrototype : public RenderBin
{
    public:
        // Returning any Object is legal for the compiler, so only a check of the type at run time
        // can tell that this result is not a bin.
        kiv::Object* clone(const kiv::CopyOp&) const override { return new NotABin; }
};

}

TEST(RenderBin, PrototypeThatDoesNotCloneIntoABinGivesNull)
{
    ref_ptr<RenderBin> bad = new BadPrototype;
    RenderBin::addRenderBinPrototype("Bad", bad.get());
    ref_ptr<RenderBin> parent = new RenderBin(RenderBin::SORT_BY_STATE);
    kivtest::NotifyCapture capture;
    // Callers have to be ready for null here. The number stays free as well: no empty entry is
    // left behind in the child list.
    EXPECT_EQ(parent->find_or_insert(4, "Bad"), nullptr);
    EXPECT_TRUE(parent->getRenderBinList().empty());
    EXPECT_EQ(capture.count(kiv::WARN, "does not clone into a RenderBin"), 1);
    RenderBin::removeRenderBinPrototype(bad.get());
}

TEST(RenderBin, DefaultSortModeAndTheAlphaTest)
{
    DefaultSortModeGuard guard;
    RenderBin::setDefaultRenderBinSortMode(RenderBin::SORT_BACK_TO_FRONT);
    EXPECT_EQ(RenderBin::getDefaultRenderBinSortMode(), RenderBin::SORT_BACK_TO_FRONT);

    // The mode alone does not bring the alpha test. A bin that takes SORT_BACK_TO_FRONT from the
    // default has no StateSet, while one constructed with that mode explicitly gets one.
    ref_ptr<RenderBin> byDefault = new RenderBin;
    EXPECT_EQ(byDefault->getSortMode(), RenderBin::SORT_BACK_TO_FRONT);
    EXPECT_EQ(byDefault->getStateSet(), nullptr) << "the default constructor makes no alpha test";

    ref_ptr<RenderBin> explicitMode = new RenderBin(RenderBin::SORT_BACK_TO_FRONT);
    EXPECT_NE(explicitMode->getStateSet(), nullptr);

    ref_ptr<RenderBin> other = new RenderBin(RenderBin::SORT_FRONT_TO_BACK);
    EXPECT_EQ(other->getStateSet(), nullptr);

    // The registered "RenderBin" prototype keeps the mode found at load.
    EXPECT_EQ(RenderBin::getRenderBinPrototype("RenderBin")->getSortMode(), guard.saved);
}

TEST(RenderBin, EnvironmentVariableIsListedInTheUsage)
{
    kiv::ApplicationUsage::UsageMap vars = kiv::ApplicationUsage::instance()->getEnvironmentalVariables();
    // Checked before the lookup below, because indexing a map adds an empty entry for a missing
    // key. The key includes the " <type>" part.
    ASSERT_EQ(vars.count("KIV_DEFAULT_BIN_SORT_MODE <type>"), 1u);
    EXPECT_EQ(vars["KIV_DEFAULT_BIN_SORT_MODE <type>"],
              "SORT_BY_STATE | SORT_BY_STATE_THEN_FRONT_TO_BACK | SORT_FRONT_TO_BACK | SORT_BACK_TO_FRONT");
}

TEST(RenderBin, CopySharesEverything)
{
    Frame f;
    ref_ptr<RenderBin> bin = new RenderBin(RenderBin::SORT_BACK_TO_FRONT);
    RenderBin* child = bin->find_or_insert(2, "RenderBin");
    f.file(bin.get(), f.node("A"), "A");
    ref_ptr<CountingSortCallback> callback = new CountingSortCallback;
    bin->setSortCallback(callback.get());

    // Even a request for a deep copy shares the child bins, the nodes, the StateSet and the
    // callbacks: the checks below compare pointers, not contents.
    ref_ptr<RenderBin> copy = static_cast<RenderBin*>(bin->clone(kiv::CopyOp::DEEP_COPY_ALL));
    EXPECT_EQ(copy->getSortMode(), RenderBin::SORT_BACK_TO_FRONT);
    EXPECT_EQ(copy->getStateSet(), bin->getStateSet());
    EXPECT_EQ(copy->getRenderBinList().at(2).get(), child);
    EXPECT_EQ(copy->getStateGraphList(), bin->getStateGraphList());
    EXPECT_EQ(copy->getSortCallback(), callback.get());

    // In contrast to clone, cloneType gives a bin of the same class without any of the contents.
    ref_ptr<kiv::Object> blank = bin->cloneType();
    EXPECT_TRUE(blank->isSameKindAs(bin.get()));
    EXPECT_TRUE(static_cast<RenderBin*>(blank.get())->getRenderBinList().empty());
}

// ---- counting ----------------------------------------------------------------------------------

TEST(RenderBin, StatsOfBinsAndLeaves)
{
    Frame f;
    ref_ptr<RenderBin> bin = new RenderBin(RenderBin::SORT_BY_STATE);
    f.file(bin.get(), f.node("A"), "one");
    f.file(bin.get(), f.node("A"), "two");

    kivUtil::Statistics stats;
    EXPECT_TRUE(bin->getStats(stats));
    EXPECT_EQ(stats._binCount, 1);
    EXPECT_EQ(stats._drawableCount, 2);
    // Both leaves use the same matrix, so this counts one matrix per leaf and not distinct
    // matrices.
    EXPECT_EQ(stats._matrixCount, 2);
    EXPECT_EQ(stats._primitiveCountMap[GL_TRIANGLES], 2u) << "each drawable fed one triangle";
    EXPECT_EQ(stats._vertexTotal, 6u);

    kivUtil::Statistics emptyStats;
    ref_ptr<RenderBin> empty = new RenderBin(RenderBin::SORT_BY_STATE);
    // The result says whether any leaves were found, while the bin itself is counted either way.
    EXPECT_FALSE(empty->getStats(emptyStats));
    EXPECT_EQ(emptyStats._binCount, 1);
    EXPECT_EQ(emptyStats._drawableCount, 0);

    // Child bins count as bins of their own, and make the result true when they hold leaves.
    RenderBin* child = empty->find_or_insert(-2, "RenderBin");
    empty->find_or_insert(1, "RenderBin");
    kivUtil::Statistics nested;
    EXPECT_FALSE(empty->getStats(nested));
    EXPECT_EQ(nested._binCount, 3);
    f.file(child, f.node("B"), "three");
    // Statistics add up over calls. The tree has three bins, the parent and two children, and this
    // is the second pass into the same object, so the bin count goes from 3 to 6. The only
    // drawable was filed between the two passes and counts once.
    EXPECT_TRUE(empty->getStats(nested));
    EXPECT_EQ(nested._binCount, 6);
    EXPECT_EQ(nested._drawableCount, 1);

    // After a depth sort the leaves are counted from the leaf list.
    ref_ptr<RenderBin> sorted = new RenderBin(RenderBin::SORT_FRONT_TO_BACK);
    f.file(sorted.get(), f.node("S"), "four", 2.0f);
    f.file(sorted.get(), f.node("S"), "five", 1.0f);
    sorted->sort();
    ASSERT_TRUE(sorted->getStateGraphList().empty());
    kivUtil::Statistics fromList;
    EXPECT_TRUE(sorted->getStats(fromList));
    EXPECT_EQ(fromList._binCount, 1);
    EXPECT_EQ(fromList._drawableCount, 2);
    EXPECT_EQ(fromList._matrixCount, 2);
    EXPECT_EQ(fromList._primitiveCountMap[GL_TRIANGLES], 2u);
}

TEST(RenderBin, DynamicLeavesAreCountedThroughTheBinTree)
{
    Frame f;
    ref_ptr<RenderBin> bin = new RenderBin(RenderBin::SORT_BY_STATE);
    RenderBin* before = bin->find_or_insert(-1, "RenderBin");
    RenderBin* after = bin->find_or_insert(1, "DepthSortedBin");
    f.file(bin.get(), f.node("A"), "a")->_dynamic = true;
    f.file(bin.get(), f.node("A"), "b");
    f.file(before, f.node("B"), "c")->_dynamic = true;
    f.file(after, f.node("C"), "d")->_dynamic = true;
    f.file(after, f.node("C"), "e")->_dynamic = true;
    // The dynamic leaves are a, c, d and e, spread over the parent and both children; b is not
    // marked and does not count.
    EXPECT_EQ(bin->computeNumberOfDynamicRenderLeaves(), 4u);

    bin->sort();  // the depth-sorted child now counts from its leaf list
    // The sort moved d and e into the leaf list of their bin. They must be neither missed nor
    // counted twice.
    EXPECT_EQ(bin->computeNumberOfDynamicRenderLeaves(), 4u);

    // The count has to be set before drawing, since the draw counts it down by one for each
    // dynamic leaf, here from 4 to 0. A leaf missed by the count or by the draw would leave it off
    // zero.
    f.state->setDynamicObjectCount(bin->computeNumberOfDynamicRenderLeaves());
    RenderLeaf* previous = nullptr;
    bin->draw(f.renderInfo, previous);
    EXPECT_EQ(f.state->getDynamicObjectCount(), 0u);
}
