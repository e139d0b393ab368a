// StateGraph: the tree of StateSet chains, its leaf statistics, pruning, and the StateSet-stack
// moves between two nodes' chains.

#include "RenderGraphTestUtil.h"

#include "NotifyCapture.h"

#include <kivUtil/StateGraph>

#include <gtest/gtest.h>

#include <ostream>

#include <cfloat>
#include <cmath>
#include <limits>
#include <random>

using kiv::ref_ptr;
using kivUtil::RenderLeaf;
using kivUtil::StateGraph;
using kivtest::CallLog;
using kivtest::RecordingState;

namespace {

// The tree used by the move tests:
//
//   root ─┬─ A ─┬─ B ─── C
//         │     └─ D ─── F
//         └─ E
//   root2 ── X
//
// Every node but the roots carries a StateSet named after it.
struct Tree
{
    // Parents are inserted before their children because each find_or_insert call runs on the node
    // returned for its parent. All StateSets exist before the first insert, and the map keeps them
    // alive for as long as the Tree.
    Tree()
    {
        root = new StateGraph;
        root2 = new StateGraph;
        for (const char* name : {"A", "B", "C", "D", "E", "F", "X"}) sets[name] = kivtest::namedStateSet(name);
        A = root->find_or_insert(sets["A"].get());
        B = A->find_or_insert(sets["B"].get());
        C = B->find_or_insert(sets["C"].get());
        D = A->find_or_insert(sets["D"].get());
        F = D->find_or_insert(sets["F"].get());
        E = root->find_or_insert(sets["E"].get());
        X = root2->find_or_insert(sets["X"].get());
    }

    // Turns the node names used in the MoveCase table into nodes of this Tree. "null" gives a null
    // pointer, and so does a name that matches nothing, so a new node must be added here before a
    // case can use it.
    StateGraph* byName(const std::string& name)
    {
        if (name == "root") return root.get();
        if (name == "root2") return root2.get();
        if (name == "null") return nullptr;
        // The two arrays are parallel: index i must mean the same node in both, and the loop bound
        // must match their length. The names are static, but the pointers are gathered on each
        // call because they differ from one Tree to the next.
        static const char* names[] = {"A", "B", "C", "D", "E", "F", "X"};
        StateGraph* nodes[] = {A, B, C, D, E, F, X};
        for (int i = 0; i < 7; ++i)
            if (name == names[i]) return nodes[i];
        return nullptr;
    }

    // These two references own the trees; the other nodes live through the ref_ptrs in their
    // parents' _children.
    ref_ptr<StateGraph> root, root2;
    std::map<std::string, ref_ptr<kiv::StateSet> > sets;
    // Plain pointers that own nothing. One dangles as soon as its node is dropped from the
    // parent's _children, for example by prune(), unless the test holds its own ref_ptr.
    StateGraph *A, *B, *C, *D, *E, *F, *X;
};

// Computes the stack that a move to this node should leave, independently of moveStateGraph. It
// climbs the _parent links and inserts each name at the front, so the result runs from the root
// down: C gives A, B, C. Nodes without a StateSet are skipped, and a null node gives an empty
// chain.
std::vector<std::string> chainOf(StateGraph* node)
{
    std::vector<std::string> chain;
    for (; node; node = node->_parent)
        if (node->getStateSet()) chain.insert(chain.begin(), node->getStateSet()->getName());
    return chain;
}

// Without a drawable the leaf gets a fresh one, which the local ref_ptr holds while the leaf is
// built. Tests that look at the dynamic flag build their leaves by hand, since there the variance
// of the drawable matters.
ref_ptr<RenderLeaf> makeLeaf(float depth, kiv::Drawable* drawable = nullptr)
{
    ref_ptr<kiv::Drawable> d = drawable ? drawable : new kivtest::LoggingDrawable("leaf");
    return new RenderLeaf(d.get(), nullptr, nullptr, depth);
}

}

TEST(StateGraph, FindOrInsertKeysChildrenByStateSetAddress)
{
    ref_ptr<StateGraph> root = new StateGraph;
    ref_ptr<kiv::StateSet> one = kivtest::namedStateSet("same");
    ref_ptr<kiv::StateSet> two = kivtest::namedStateSet("same");  // identical content, other object

    // The second look-up with the same pointer must return the same node, while an equally named
    // set at another address gets its own. Merging by content would leave one child instead of
    // two.
    StateGraph* first = root->find_or_insert(one.get());
    EXPECT_EQ(root->find_or_insert(one.get()), first);
    StateGraph* second = root->find_or_insert(two.get());
    EXPECT_NE(second, first);
    EXPECT_EQ(root->_children.size(), 2u);

    EXPECT_EQ(first->_parent, root.get());
    EXPECT_EQ(first->getStateSet(), one.get());
    EXPECT_EQ(first->_depth, 1);
    // The set already has a node under the root, but children belong to their parent, so this
    // makes a separate node one level deeper.
    EXPECT_EQ(first->find_or_insert(two.get())->_depth, 2);

    EXPECT_EQ(root->_depth, 0);
    EXPECT_EQ(root->getStateSet(), nullptr);
    EXPECT_EQ(root->_parent, nullptr);
    EXPECT_FALSE(root->_dynamic);

    ref_ptr<StateGraph> fresh = root->cloneType();
    EXPECT_TRUE(fresh->empty());
    EXPECT_EQ(fresh->_depth, 0);
}

TEST(StateGraph, NullStateSetGivesAWarnedChildThatAddsNoState)
{
    ref_ptr<StateGraph> root = new StateGraph;
    ref_ptr<kiv::StateSet> a = kivtest::namedStateSet("A");
    ref_ptr<kiv::StateSet> b = kivtest::namedStateSet("B");
    StateGraph* nodeA = root->find_or_insert(a.get());

    // Capture starts only now, so the counts below cover the null look-ups alone.
    kivtest::NotifyCapture capture;
    StateGraph* blank = nodeA->find_or_insert(nullptr);
    ASSERT_NE(blank, nullptr);
    EXPECT_EQ(capture.count(kiv::WARN, "Warning: StateGraph::find_or_insert(): null StateSet"), 1);
    EXPECT_EQ(nodeA->find_or_insert(nullptr), blank);
    EXPECT_EQ(capture.count(kiv::WARN, "null StateSet"), 1) << "warned when the node is made, not on every look-up";
    EXPECT_EQ(blank->_parent, nodeA);
    // The blank node still takes up a level: A is at depth 1 and the blank one at 2. Depth
    // therefore counts nodes, not StateSets.
    EXPECT_EQ(blank->_depth, 2);
    EXPECT_FALSE(blank->_dynamic);

    // Below it the chain is the same as without it.
    StateGraph* nodeB = blank->find_or_insert(b.get());
    ref_ptr<RecordingState> state = new RecordingState;
    StateGraph::moveStateGraph(*state, nullptr, nodeB);
    EXPECT_EQ(state->take(), (CallLog{"push A", "push B"}));
    // Three nodes lie between the root and B's end of the chain, but only A and B pushed
    // something, so only two pops are due. Counting the blank node would pop one entry too many.
    EXPECT_EQ(StateGraph::numToPop(nodeB), 2);
}

TEST(StateGraph, DynamicFlagsOfNodesAndLeaves)
{
    ref_ptr<StateGraph> root = new StateGraph;
    ref_ptr<kiv::StateSet> dynamicSet = kivtest::namedStateSet("dyn");
    dynamicSet->setDataVariance(kiv::Object::DYNAMIC);
    ref_ptr<kiv::StateSet> staticSet = kivtest::namedStateSet("static");
    staticSet->setDataVariance(kiv::Object::STATIC);

    // The same static set is inserted below the root and below the dynamic node, so the two
    // resulting nodes differ only in what they inherit from their parent.
    StateGraph* dynamicNode = root->find_or_insert(dynamicSet.get());
    StateGraph* staticNode = root->find_or_insert(staticSet.get());
    StateGraph* underDynamic = dynamicNode->find_or_insert(staticSet.get());
    EXPECT_TRUE(dynamicNode->_dynamic);
    EXPECT_FALSE(staticNode->_dynamic);
    EXPECT_TRUE(underDynamic->_dynamic) << "a child of a dynamic node is dynamic whatever its own variance";

    ref_ptr<kiv::Drawable> staticDrawable = new kivtest::LoggingDrawable("s");
    staticDrawable->setDataVariance(kiv::Object::STATIC);
    ref_ptr<kiv::Drawable> dynamicDrawable = new kivtest::LoggingDrawable("d");
    dynamicDrawable->setDataVariance(kiv::Object::DYNAMIC);

    ref_ptr<RenderLeaf> leafInDynamic = new RenderLeaf(staticDrawable.get(), nullptr, nullptr, 1.0f);
    // On its own a leaf takes its flag from its drawable. addLeaf() then also brings in the node's
    // flag, which can turn the leaf dynamic but not back to static.
    EXPECT_FALSE(leafInDynamic->_dynamic);
    underDynamic->addLeaf(leafInDynamic.get());
    EXPECT_TRUE(leafInDynamic->_dynamic);
    EXPECT_EQ(leafInDynamic->_parent, underDynamic);

    ref_ptr<RenderLeaf> dynamicLeaf = new RenderLeaf(dynamicDrawable.get(), nullptr, nullptr, 1.0f);
    EXPECT_TRUE(dynamicLeaf->_dynamic);
    staticNode->addLeaf(dynamicLeaf.get());
    EXPECT_TRUE(dynamicLeaf->_dynamic) << "a static node does not make a dynamic leaf static";

    // A null leaf is ignored: the count stays at the one leaf added before.
    staticNode->addLeaf(nullptr);
    EXPECT_EQ(staticNode->_leaves.size(), 1u);
}

TEST(StateGraph, DistancesAreCachedUntilTheNextLeaf)
{
    ref_ptr<StateGraph> root = new StateGraph;
    ref_ptr<kiv::StateSet> ss = kivtest::namedStateSet("n");
    StateGraph* node = root->find_or_insert(ss.get());

    EXPECT_EQ(node->getAverageDistance(), 0.0f) << "never received a leaf";
    EXPECT_EQ(node->getMinimumDistance(), 0.0f);

    ref_ptr<RenderLeaf> a = makeLeaf(4.0f), b = makeLeaf(1.0f), c = makeLeaf(7.0f);
    node->addLeaf(a.get());
    node->addLeaf(b.get());
    node->addLeaf(c.get());
    // The average is (4 + 1 + 7) / 3 = 4. Asking for both values here fills the caches that the
    // next step relies on.
    EXPECT_FLOAT_EQ(node->getAverageDistance(), 4.0f);
    EXPECT_FLOAT_EQ(node->getMinimumDistance(), 1.0f);

    // Cached: changing a depth behind the node's back is not seen until a leaf is added.
    b->_depth = -5.0f;
    EXPECT_FLOAT_EQ(node->getMinimumDistance(), 1.0f);
    ref_ptr<RenderLeaf> d = makeLeaf(2.0f);
    // Adding a leaf marks both cached values stale, so the next query reads all depths again and
    // now sees the changed one: the minimum is -5 and the average (4 - 5 + 7 + 2) / 4 = 2.
    node->addLeaf(d.get());
    EXPECT_FLOAT_EQ(node->getMinimumDistance(), -5.0f);
    EXPECT_FLOAT_EQ(node->getAverageDistance(), 2.0f);

    // A node given leaves but never asked: after clean() it has nothing to compute from and
    // reports the not-yet-computed value. The asked node keeps its last values until a leaf comes.
    ref_ptr<kiv::StateSet> other = kivtest::namedStateSet("o");
    // This node gets a leaf but no distance query before clean(), so its values are still marked
    // stale when its leaves vanish.
    StateGraph* unasked = root->find_or_insert(other.get());
    ref_ptr<RenderLeaf> e = makeLeaf(9.0f);
    unasked->addLeaf(e.get());

    // Cleaning from the root empties the leaves of the nodes below it but leaves the nodes
    // themselves in place, which is why both pointers can still be used.
    root->clean();
    EXPECT_TRUE(node->leaves_empty());
    EXPECT_TRUE(unasked->leaves_empty());
    EXPECT_EQ(unasked->getAverageDistance(), FLT_MAX) << "stale and empty after clean";
    EXPECT_EQ(unasked->getMinimumDistance(), FLT_MAX);
    // The -5 was computed before the clean, and clean() does not mark it stale, so it is returned
    // although the node has no leaves left.
    EXPECT_FLOAT_EQ(node->getMinimumDistance(), -5.0f);
}

// A plain less-than on floats is false for any comparison with NaN, which breaks the strict weak
// ordering std::sort demands. The sort needs a defined place for such depths, and this test fixes
// it at the end.
TEST(StateGraph, SortFrontToBackOrdersLeavesAndCopesWithNaN)
{
    ref_ptr<StateGraph> root = new StateGraph;
    ref_ptr<kiv::StateSet> ss = kivtest::namedStateSet("n");
    StateGraph* node = root->find_or_insert(ss.get());

    // Enough leaves for the sort to leave its insertion-sort path; a NaN every few leaves.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> depth(-100.0f, 100.0f);
    std::vector<ref_ptr<RenderLeaf> > leaves;
    for (int i = 0; i < 500; ++i)
    {
        float d = (i % 17 == 0) ? std::numeric_limits<float>::quiet_NaN() : depth(random);
        leaves.push_back(makeLeaf(d));
        node->addLeaf(leaves.back().get());
    }
    node->sortFrontToBack();

    ASSERT_EQ(node->_leaves.size(), 500u);
    // Starting at the size means that, with no NaN found, the whole range is treated as ordered
    // numbers and the NaN loop has nothing to do.
    size_t firstNaN = node->_leaves.size();
    for (size_t i = 0; i < node->_leaves.size(); ++i)
        if (std::isnan(node->_leaves[i]->_depth)) { firstNaN = i; break; }
    // Only neighbours before the first NaN are compared, because a less-or-equal check against NaN
    // would fail even in a correctly sorted list.
    for (size_t i = 1; i < firstNaN; ++i)
        EXPECT_LE(node->_leaves[i - 1]->_depth, node->_leaves[i]->_depth);
    for (size_t i = firstNaN; i < node->_leaves.size(); ++i)
        EXPECT_TRUE(std::isnan(node->_leaves[i]->_depth)) << "NaN depths go last";
    // Indices 0, 17, 34 and so on up to 493 are multiples of 17 below 500, which makes 30 NaN
    // leaves. The count shows that none was lost or mixed in among the numbers.
    EXPECT_EQ(node->_leaves.size() - firstNaN, 30u);
}

TEST(StateGraph, PruneKeepsOnlyBranchesWithLeaves)
{
    Tree t;
    // A leaf three levels down, under C; everything off the path root-A-B-C goes.
    ref_ptr<RenderLeaf> leaf = makeLeaf(1.0f);
    t.C->addLeaf(leaf.get());
    // Without this reference F would be destroyed together with D, and reading it after the prune
    // would touch freed memory.
    ref_ptr<StateGraph> keepF = t.F;  // hold one pruned node to look at it afterwards

    t.root->prune();
    ASSERT_EQ(t.root->_children.size(), 1u);
    EXPECT_EQ(t.root->_children.begin()->second.get(), t.A);
    // B holds no leaf itself but stays because C below it does. D goes although it has a child,
    // since F has no leaf either.
    ASSERT_EQ(t.A->_children.size(), 1u);
    EXPECT_EQ(t.A->_children.begin()->second.get(), t.B);
    EXPECT_EQ(t.B->_children.size(), 1u);
    EXPECT_EQ(t.C->_leaves.size(), 1u);
    EXPECT_EQ(keepF->_leaves.size(), 0u);

    // After a clean the whole tree is empty and prune leaves the root alone, never itself.
    t.root->clean();
    t.root->prune();
    EXPECT_TRUE(t.root->empty());
}

TEST(StateGraph, ResetDetachesButKeepsUserDataAndFlags)
{
    ref_ptr<StateGraph> root = new StateGraph;
    ref_ptr<kiv::StateSet> ss = kivtest::namedStateSet("n");
    ss->setDataVariance(kiv::Object::DYNAMIC);
    // The test owns the node through its own reference, so it can be examined after reset()
    // whatever becomes of the tree's link to it.
    ref_ptr<StateGraph> node = root->find_or_insert(ss.get());
    // Gives the node a child as well as a leaf, so that empty() after the reset covers both
    // containers.
    node->find_or_insert(ss.get());
    ref_ptr<RenderLeaf> leaf = makeLeaf(3.0f);
    node->addLeaf(leaf.get());
    // Called for its side effect: it computes and caches the minimum of 3, which must survive the
    // reset.
    node->getMinimumDistance();
    ref_ptr<kiv::Referenced> userData = new kiv::Referenced;
    node->setUserData(userData.get());

    node->reset();
    EXPECT_EQ(node->_parent, nullptr);
    EXPECT_EQ(node->getStateSet(), nullptr);
    EXPECT_EQ(node->_depth, 0);
    EXPECT_TRUE(node->empty());
    EXPECT_EQ(node->getUserData(), userData.get());
    // The flag came from the dynamic StateSet and remains although that set is now gone, so a node
    // reused after reset() starts out dynamic.
    EXPECT_TRUE(node->_dynamic);
    // Reads the field rather than calling the getter, so the check sees the stored value and
    // cannot trigger a new computation.
    EXPECT_FLOAT_EQ(node->_minimumDistance, 3.0f);
}

TEST(StateGraph, NumToPopCountsNodesWithStateSets)
{
    Tree t;
    EXPECT_EQ(StateGraph::numToPop(nullptr), 0);
    EXPECT_EQ(StateGraph::numToPop(t.root.get()), 0);
    EXPECT_EQ(StateGraph::numToPop(t.A), 1);
    EXPECT_EQ(StateGraph::numToPop(t.C), 3);

    ref_ptr<RecordingState> state = new RecordingState;
    // Moving from null pushes the whole chain. The take() after it empties the call log but not
    // the stack, so the next check sees only the pops.
    StateGraph::moveStateGraph(*state, nullptr, t.C);
    state->take();
    StateGraph::moveToRootStateGraph(*state, t.C);
    EXPECT_EQ(state->take(), (CallLog{"pop", "pop", "pop"}));
    EXPECT_TRUE(state->stack().empty());
}

// Each case starts with the stack holding the chain of `from` and checks the exact stack calls
// of moveStateGraph(from, to) and the stack it leaves.
struct MoveCase
{
    // Also becomes the suffix of the generated test name, so it must be unique in the table and
    // made of characters googletest accepts there.
    const char* name;
    const char* from;
    const char* to;
    // The expected stack calls in order, with the pops first and then the pushes from the upper
    // node down.
    CallLog calls;
};

// Googletest finds this by argument-dependent look-up and prints the case name; otherwise it would
// dump the raw bytes of the struct.
inline void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

class StateGraphMove : public ::testing::TestWithParam<MoveCase> {};

TEST_P(StateGraphMove, PopsAndPushesExactlyTheDifferingPart)
{
    const MoveCase& c = GetParam();
    Tree t;
    ref_ptr<RecordingState> state = new RecordingState;
    StateGraph* from = t.byName(c.from);
    StateGraph* to = t.byName(c.to);

    StateGraph::moveStateGraph(*state, nullptr, from);
    // Checks the starting stack before the move under test. If the setup were wrong, the calls
    // below would prove nothing, so the test stops here.
    ASSERT_EQ(state->stack(), chainOf(from));
    state->take();

    StateGraph::moveStateGraph(*state, from, to);
    EXPECT_EQ(state->take(), c.calls);
    // A null target means no move at all, so the stack must still hold the chain of the starting
    // node.
    EXPECT_EQ(state->stack(), to ? chainOf(to) : chainOf(from));
}

// The expected calls follow from the lowest common ancestor. From C to F the shared part is A, so
// C and B are popped, then D and F pushed. From E to F only the root is shared: E is popped and A,
// D, F are pushed. Roots carry no StateSet, so moving between the two roots calls nothing, and
// leaving one tree for the other pops the full chain.
INSTANTIATE_TEST_SUITE_P(Cases, StateGraphMove, ::testing::Values(
    MoveCase{"ToItself", "C", "C", {}},
    MoveCase{"ToNull", "C", "null", {}},
    MoveCase{"FromNullPushesRootFirst", "null", "C", {"push A", "push B", "push C"}},
    MoveCase{"Siblings", "B", "D", {"pop", "push D"}},
    MoveCase{"SiblingsBelowTheRoot", "A", "E", {"pop", "push E"}},
    MoveCase{"FromTheRoot", "root", "B", {"push A", "push B"}},
    MoveCase{"ToTheRoot", "B", "root", {"pop", "pop"}},
    MoveCase{"TwoRoots", "root", "root2", {}},
    MoveCase{"Cousins", "C", "F", {"pop", "pop", "push D", "push F"}},
    MoveCase{"UpTheChain", "C", "A", {"pop", "pop"}},
    MoveCase{"DownTheChain", "A", "C", {"push B", "push C"}},
    MoveCase{"DeepToShallowBranch", "C", "E", {"pop", "pop", "pop", "push E"}},
    MoveCase{"ShallowToDeepBranch", "E", "F", {"pop", "push A", "push D", "push F"}},
    MoveCase{"OtherTree", "C", "X", {"pop", "pop", "pop", "push X"}}),
    [](const ::testing::TestParamInfo<MoveCase>& caseInfo) { return std::string(caseInfo.param.name); });

// find_or_insert remembers its last answer; children removed by prune(), reset() or by code
// editing _children directly are never handed out again.
TEST(StateGraphFindOrInsert, RepeatedLookUpsStayTrueAfterChildrenGo)
{
    ref_ptr<kivUtil::StateGraph> root = new kivUtil::StateGraph;
    ref_ptr<kiv::StateSet> a = new kiv::StateSet;
    ref_ptr<kiv::StateSet> b = new kiv::StateSet;
    kivUtil::StateGraph* childA = root->find_or_insert(a.get());
    // The repeat may be served from the remembered answer. The look-up of b then replaces that
    // answer, so the following look-up of a has to find its node among the children again.
    EXPECT_EQ(root->find_or_insert(a.get()), childA);
    kivUtil::StateGraph* childB = root->find_or_insert(b.get());
    EXPECT_NE(childB, childA);
    EXPECT_EQ(root->find_or_insert(a.get()), childA);

    root->prune();  // no leaves: both children go
    EXPECT_TRUE(root->_children.empty());
    // The old node is gone, so childA must not be used any more. The new node is checked against
    // _children rather than against childA, since a new allocation may land on the freed address.
    kivUtil::StateGraph* again = root->find_or_insert(a.get());
    EXPECT_EQ(root->_children.size(), 1u);
    EXPECT_EQ(root->_children.begin()->second.get(), again);

    // Edits the map without calling any StateGraph method, so the node gets no notice. The next
    // look-up has to detect by itself that its remembered child is no longer there.
    root->_children.clear();
    kivUtil::StateGraph* fresh = root->find_or_insert(a.get());
    ASSERT_EQ(root->_children.size(), 1u);
    EXPECT_EQ(root->_children.begin()->second.get(), fresh);
    EXPECT_EQ(fresh->_parent, root.get());
}
