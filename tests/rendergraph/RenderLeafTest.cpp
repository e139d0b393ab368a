// RenderLeaf: which state calls a leaf makes, given the leaf drawn before it.

#include "RenderGraphTestUtil.h"

#include "NotifyCapture.h"

#include <kivUtil/RenderLeaf>
#include <kivUtil/StateGraph>

#include <gtest/gtest.h>

#include <ostream>

#include <map>

using kiv::ref_ptr;
using kivUtil::RenderLeaf;
using kivUtil::StateGraph;
using kivtest::CallLog;
using kivtest::RecordingState;

namespace {

// root ─┬─ A ─┬─ B ─── C
//       │     └─ D ─── F
//       └─ E
// One leaf per node (named after it, drawn as "draw <name>"), a second one in C ("C2"), and
// one leaf hanging on the root itself ("R").
struct Scene
{
    // Everything built here hangs on root, the one owning pointer kept to the tree. The entries in
    // nodes are plain pointers into it, so they are good only as long as root lives.
    Scene()
    {
        root = new StateGraph;
        state = new RecordingState;
        renderInfo.setState(state.get());
        for (const char* name : {"A", "B", "C", "D", "E", "F"}) sets[name] = kivtest::namedStateSet(name);
        // Parents are filed before their children, because operator[] on the map gives a null
        // pointer for a name that is not stored yet. Moving the F line above the D line would call
        // find_or_insert through null.
        nodes["A"] = root->find_or_insert(sets["A"].get());
        nodes["B"] = nodes["A"]->find_or_insert(sets["B"].get());
        nodes["C"] = nodes["B"]->find_or_insert(sets["C"].get());
        nodes["D"] = nodes["A"]->find_or_insert(sets["D"].get());
        nodes["F"] = nodes["D"]->find_or_insert(sets["F"].get());
        nodes["E"] = root->find_or_insert(sets["E"].get());
        nodes["R"] = root.get();
        for (const char* name : {"A", "B", "C", "D", "E", "F", "R"}) addLeaf(name, nodes[name]);
        addLeaf("C2", nodes["C"]);
    }

    // The local ref_ptr lets go of the drawable on return, so from then on the leaf's own
    // reference keeps it alive. All leaves share the scene's two matrix objects.
    void addLeaf(const std::string& name, StateGraph* node)
    {
        ref_ptr<kiv::Drawable> drawable = new kivtest::LoggingDrawable(name);
        leaves[name] = new RenderLeaf(drawable.get(), projection.get(), modelview.get(), 1.0f);
        node->addLeaf(leaves[name].get());
    }

    // An unknown name adds an empty entry and returns null, so use one of the eight names the
    // constructor files.
    RenderLeaf* leaf(const std::string& name) { return leaves[name].get(); }

    ref_ptr<StateGraph> root;
    ref_ptr<RecordingState> state;
    kiv::RenderInfo renderInfo;
    ref_ptr<kiv::RefMatrixd> projection = new kiv::RefMatrixd;
    ref_ptr<kiv::RefMatrixd> modelview = new kiv::RefMatrixd;
    std::map<std::string, ref_ptr<kiv::StateSet> > sets;
    std::map<std::string, StateGraph*> nodes;
    std::map<std::string, ref_ptr<RenderLeaf> > leaves;
};

// The stack a leaf's render leaves behind: the chain of its node's parent.
std::vector<std::string> parentChain(StateGraph* node)
{
    // Walks up from the parent and inserts at the front, which gives the bottom-first order of
    // RecordingState::stack(). For C it visits B, then A, then the root, whose missing StateSet is
    // skipped, and returns {"A", "B"}. A null node or the root gives an empty chain.
    std::vector<std::string> chain;
    for (node = node ? node->_parent : nullptr; node; node = node->_parent)
        if (node->getStateSet()) chain.insert(chain.begin(), node->getStateSet()->getName());
    return chain;
}

struct RenderCase
{
    const char* name;
    const char* previous;   // "" for none
    const char* leaf;
    CallLog calls;          // the calls of the second render, after the matrix loads
};

// googletest finds this overload by argument-dependent lookup and prints the case name in place of
// the struct's raw bytes.
inline void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.name; }

class RenderLeafAfter : public ::testing::TestWithParam<RenderCase> {};

}

TEST_P(RenderLeafAfter, AppliesOnlyTheStateDifference)
{
    const RenderCase& c = GetParam();
    Scene s;
    RenderLeaf* previous = nullptr;
    if (*c.previous)
    {
        // The first render only brings the tracker to the state that the previous leaf leaves
        // behind. Its calls are thrown away by take() below, so the comparison covers the second
        // render alone.
        previous = s.leaf(c.previous);
        previous->render(s.renderInfo, nullptr);
    }
    s.state->take();

    RenderLeaf* leaf = s.leaf(c.leaf);
    leaf->render(s.renderInfo, previous);

    // Both loads are expected in each case, even though the two leaves share the same matrix
    // objects: the log records the request, not a change of matrix.
    CallLog expected{"load projection", "load modelview"};
    expected.insert(expected.end(), c.calls.begin(), c.calls.end());
    expected.push_back(std::string("draw ") + c.leaf);
    EXPECT_EQ(s.state->take(), expected);
    EXPECT_EQ(s.state->stack(), parentChain(leaf->_parent)) << "the stack holds the chain of the node's parent";
}

// A node's own StateSet is applied and never pushed; only its ancestors' sets go on the stack.
// After C the stack is A, B, and F needs A, D, so B is popped, D pushed and F applied. After A the
// stack is empty, which is why going down to C pushes A itself.
INSTANTIATE_TEST_SUITE_P(Cases, RenderLeafAfter, ::testing::Values(
    RenderCase{"FirstLeafPushesTheParentChainAndAppliesItsNode", "", "C", {"push A", "push B", "apply C"}},
    RenderCase{"SameNodeMakesNoStateCall", "C", "C2", {}},
    RenderCase{"SiblingsSwitchWithOneApply", "B", "D", {"apply D"}},
    RenderCase{"SiblingsUnderTheRoot", "A", "E", {"apply E"}},
    RenderCase{"CousinsMoveTheParentsChains", "C", "F", {"pop", "push D", "apply F"}},
    RenderCase{"UpTheChain", "C", "B", {"pop", "apply B"}},
    RenderCase{"DownTheChain", "A", "C", {"push A", "push B", "apply C"}},
    RenderCase{"FirstLeafOnTheRoot", "", "R", {"apply null"}},
    RenderCase{"RootLeafAfterADeepLeafPopsItsChain", "C", "R", {"pop", "pop", "apply null"}},
    RenderCase{"DeepLeafAfterARootLeaf", "R", "F", {"push A", "push D", "apply F"}}),
    [](const ::testing::TestParamInfo<RenderCase>& caseInfo) { return std::string(caseInfo.param.name); });

TEST(RenderLeaf, AbortFlagStopsEverything)
{
    Scene s;
    // Marking the leaf dynamic lets the count show whether an aborted render still counted it: it
    // stays at 5 through both aborted renders and drops to 4 with the one that draws.
    s.leaf("C")->_dynamic = true;
    s.state->setDynamicObjectCount(5);
    s.state->setAbortRendering(true);
    s.leaf("C")->render(s.renderInfo, nullptr);
    EXPECT_TRUE(s.state->take().empty());
    EXPECT_EQ(s.state->getDynamicObjectCount(), 5u);

    // The external flag counts too.
    s.state->setAbortRendering(false);
    bool abort = true;
    // The state keeps the address and reads the flag at each render, so changing the local is
    // enough to resume drawing. The pointer is cleared at the end because the state outlives this
    // variable.
    s.state->setAbortRenderingPtr(&abort);
    s.leaf("C")->render(s.renderInfo, nullptr);
    EXPECT_TRUE(s.state->take().empty());
    abort = false;
    s.leaf("C")->render(s.renderInfo, nullptr);
    EXPECT_FALSE(s.state->take().empty());
    EXPECT_EQ(s.state->getDynamicObjectCount(), 4u);
    s.state->setAbortRenderingPtr(nullptr);
}

TEST(RenderLeaf, DynamicLeavesCountDown)
{
    Scene s;
    // A's render takes the count from 2 to 1. B is not dynamic and leaves it there, although it is
    // drawn too.
    s.state->setDynamicObjectCount(2);
    s.leaf("A")->_dynamic = true;
    s.leaf("B")->_dynamic = false;
    s.leaf("A")->render(s.renderInfo, nullptr);
    EXPECT_EQ(s.state->getDynamicObjectCount(), 1u);
    s.leaf("B")->render(s.renderInfo, s.leaf("A"));
    EXPECT_EQ(s.state->getDynamicObjectCount(), 1u);
}

TEST(RenderLeaf, SetAndResetRefillAPooledLeaf)
{
    ref_ptr<kiv::Drawable> staticDrawable = new kivtest::LoggingDrawable("s");
    ref_ptr<kiv::Drawable> dynamicDrawable = new kivtest::LoggingDrawable("d");
    dynamicDrawable->setDataVariance(kiv::Object::DYNAMIC);
    ref_ptr<kiv::RefMatrixd> p = new kiv::RefMatrixd, mv = new kiv::RefMatrixd;

    ref_ptr<RenderLeaf> leaf = new RenderLeaf(staticDrawable.get(), p.get(), mv.get(), 2.5f);
    EXPECT_EQ(leaf->getDrawable(), staticDrawable.get());
    EXPECT_EQ(leaf->_projection.get(), p.get());
    EXPECT_EQ(leaf->_modelview.get(), mv.get());
    EXPECT_FLOAT_EQ(leaf->_depth, 2.5f);
    EXPECT_FALSE(leaf->_dynamic);
    // One reference is the local p, the other the leaf's. The later counts of 1 show that set()
    // and reset() really let go of the matrices they replace.
    EXPECT_EQ(p->referenceCount(), 2);

    ref_ptr<StateGraph> root = new StateGraph;
    root->addLeaf(leaf.get());
    // set() also detaches the leaf, so a refilled leaf must be added to a StateGraph again before
    // it can be drawn.
    leaf->set(dynamicDrawable.get(), nullptr, mv.get(), 4.0f);
    EXPECT_EQ(leaf->_parent, nullptr);
    EXPECT_TRUE(leaf->_dynamic);
    EXPECT_EQ(p->referenceCount(), 1);

    leaf->reset();
    EXPECT_EQ(leaf->getDrawable(), nullptr);
    EXPECT_EQ(leaf->_modelview.get(), nullptr);
    EXPECT_EQ(leaf->_depth, 0.0f);
    EXPECT_FALSE(leaf->_dynamic);
    EXPECT_EQ(mv->referenceCount(), 1);
}

TEST(RenderLeaf, DetachedLeafIsReportedAndNotDrawn)
{
    Scene s;
    ref_ptr<kiv::Drawable> drawable = new kivtest::LoggingDrawable("loose");
    ref_ptr<RenderLeaf> loose = new RenderLeaf(drawable.get(), nullptr, nullptr, 0.0f);

    s.leaf("C")->render(s.renderInfo, nullptr);
    s.state->take();
    kivtest::NotifyCapture capture;
    // C left its parent chain A, B on the stack, hence the two pops. No matrix load is logged
    // either, so the detached leaf is turned away before that step.
    loose->render(s.renderInfo, s.leaf("C"));
    EXPECT_EQ(capture.count(kiv::WARN, "not attached to a StateGraph"), 1);
    EXPECT_EQ(s.state->take(), (CallLog{"pop", "pop"})) << "the previous chain goes, nothing is drawn";

    // The next leaf starts from an empty stack.
    s.leaf("F")->render(s.renderInfo, loose.get());
    // The loose leaf has no parent, so F shares no chain with it and both A and D are pushed
    // afresh.
    EXPECT_EQ(s.state->stack(), (std::vector<std::string>{"A", "D"}));

    // Without a state in the render info nothing happens but a warning.
    kiv::RenderInfo empty;
    capture.clear();
    s.leaf("F")->render(empty, nullptr);
    EXPECT_EQ(capture.count(kiv::WARN, "no State"), 1);
}

TEST(RenderLeaf, LeafWithoutDrawableIsReportedButKeepsTheStateInStep)
{
    Scene s;
    ref_ptr<RenderLeaf> empty = new RenderLeaf(nullptr, nullptr, nullptr, 0.0f);
    EXPECT_FALSE(empty->_dynamic);
    // Attaching the empty leaf to F's node gives it the parent chain A, D, so rendering it after C
    // has to swap B for D.
    s.nodes["F"]->addLeaf(empty.get());

    s.leaf("C")->render(s.renderInfo, nullptr);
    s.state->take();
    kivtest::NotifyCapture capture;
    empty->render(s.renderInfo, s.leaf("C"));
    EXPECT_EQ(capture.count(kiv::WARN, "the leaf has no drawable"), 1);
    EXPECT_TRUE(kivtest::filtered(s.state->log, "draw").empty());
    EXPECT_EQ(s.state->stack(), (std::vector<std::string>{"A", "D"})) << "its node's state is set up all the same";

    // The next leaf continues from the empty leaf's node.
    s.state->take();
    // Both leaves hang on the same node, so no push, pop or apply is due. Had the empty leaf
    // skipped its state work, this log would contain the move from C's chain.
    s.leaf("F")->render(s.renderInfo, empty.get());
    EXPECT_EQ(s.state->take(), (CallLog{"load projection", "load modelview", "draw F"}));
}
