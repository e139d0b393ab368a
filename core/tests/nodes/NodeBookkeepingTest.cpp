// Parent links, child-list edits, cached bounds and the counts nodes keep for their
// parents (update and event traversals, culling, occluders).
#include <kiv/Geode>
#include <kiv/Group>
#include <kiv/NodeCallback>
#include <kiv/OccluderNode>
#include <kiv/Sequence>
#include <kiv/StateSet>

#include "NodesTestUtil.h"
#include "NotifyCapture.h"

#include <cmath>
#include <functional>
#include <string>
#include <vector>

using kiv::ref_ptr;

namespace {

// Takes the child list in order, with duplicates kept, so a whole edit can be compared at once.
// The pointers are not owning and are good only while something else holds the nodes. The
// const_cast is needed because a const group hands out const children.
std::vector<kiv::Node*> childrenOf(const kiv::Group& g)
{
    std::vector<kiv::Node*> result;
    for (unsigned int i = 0; i < g.getNumChildren(); ++i) result.push_back(const_cast<kiv::Node*>(g.getChild(i)));
    return result;
}

}

TEST(NodeParents, AChildAddedTwiceListsItsParentTwice)
{
    ref_ptr<kiv::Group> g = new kiv::Group;
    ref_ptr<kiv::Node> n = new kiv::Node;
    EXPECT_TRUE(g->addChild(n.get()));
    EXPECT_TRUE(g->addChild(n.get()));

    ASSERT_EQ(g->getNumChildren(), 2u);
    // The parent list has one entry per occurrence, not one per distinct parent. That lets each
    // removal take away one entry without searching for other occurrences.
    ASSERT_EQ(n->getNumParents(), 2u);
    EXPECT_EQ(n->getParent(0), g.get());
    EXPECT_EQ(n->getParent(1), g.get());

    // getParents() hands out a copy.
    kiv::Node::ParentList copy = n->getParents();
    copy.clear();
    EXPECT_EQ(n->getNumParents(), 2u);

    // Removing by node takes away the first occurrence and one parent entry.
    EXPECT_TRUE(g->removeChild(n.get()));
    EXPECT_EQ(g->getNumChildren(), 1u);
    EXPECT_EQ(n->getNumParents(), 1u);
    // The second removal empties the group. The test's own reference keeps the node alive, so its
    // parent count can still be read.
    EXPECT_TRUE(g->removeChild(n.get()));
    EXPECT_EQ(n->getNumParents(), 0u);
    EXPECT_FALSE(g->removeChild(n.get()));
}

TEST(NodeParents, ChildListEdits)
{
    ref_ptr<kiv::Group> g = new kiv::Group;
    ref_ptr<kiv::Node> a = new kiv::Node, b = new kiv::Node, c = new kiv::Node, d = new kiv::Node;

    g->addChild(a.get());
    g->addChild(b.get());
    // Inserting puts the new child before the one at the given index, so b moves from 1 to 2.
    g->insertChild(1, c.get());          // a c b
    g->insertChild(99, d.get());         // past the end appends: a c b d
    EXPECT_EQ(childrenOf(*g), (std::vector<kiv::Node*>{ a.get(), c.get(), b.get(), d.get() }));

    EXPECT_EQ(g->getChildIndex(b.get()), 2u);
    ref_ptr<kiv::Node> stranger = new kiv::Node;
    // A child that is not found gives the number of children, here 4, as its index. Callers have
    // to compare with the count before using the result.
    EXPECT_EQ(g->getChildIndex(stranger.get()), g->getNumChildren());
    EXPECT_FALSE(g->containsNode(stranger.get()));

    // removeChildren clamps the count to the end of the list.
    EXPECT_TRUE(g->removeChildren(2, 10));     // a c
    EXPECT_EQ(childrenOf(*g), (std::vector<kiv::Node*>{ a.get(), c.get() }));
    EXPECT_EQ(b->getNumParents(), 0u);
    EXPECT_EQ(d->getNumParents(), 0u);
    // A count of zero removes nothing and is reported as false, even though the start index
    // exists.
    EXPECT_FALSE(g->removeChildren(0, 0));

    // setChild swaps the parent links.
    EXPECT_TRUE(g->setChild(1, b.get()));      // a b
    // Slot 1 held c, so c loses its only parent entry while b gains one, and the length of the
    // list does not change.
    EXPECT_EQ(c->getNumParents(), 0u);
    EXPECT_EQ(b->getNumParents(), 1u);
    EXPECT_EQ(childrenOf(*g), (std::vector<kiv::Node*>{ a.get(), b.get() }));
}

TEST(NodeParents, ReplaceChildReplacesEveryOccurrence)
{
    ref_ptr<kiv::Group> g = new kiv::Group;
    ref_ptr<kiv::Node> a = new kiv::Node, b = new kiv::Node, c = new kiv::Node;
    g->addChild(a.get());
    g->addChild(b.get());
    g->addChild(a.get());

    // The list a b a becomes c b c. Two slots change, so a drops from two parent entries to none
    // and c rises from none to two.
    EXPECT_TRUE(g->replaceChild(a.get(), c.get()));
    EXPECT_EQ(childrenOf(*g), (std::vector<kiv::Node*>{ c.get(), b.get(), c.get() }));
    EXPECT_EQ(a->getNumParents(), 0u);
    EXPECT_EQ(c->getNumParents(), 2u);
    EXPECT_FALSE(g->replaceChild(a.get(), b.get()));   // a is no longer a child
}

TEST(NodeParents, BadEditsAreRefusedWithAWarningAndChangeNothing)
{
    // The scene is the chain root, mid, leaf. Making root or mid a child of something below it
    // would close a loop that recursive walks of bounds and counts could not get out of.
    ref_ptr<kiv::Group> root = new kiv::Group;
    ref_ptr<kiv::Group> mid = new kiv::Group;
    ref_ptr<kiv::Group> leaf = new kiv::Group;
    root->addChild(mid.get());
    mid->addChild(leaf.get());
    ref_ptr<kiv::Node> spare = new kiv::Node;

    // The edits capture the scene by reference and all work on the same nodes. A case that changed
    // something would therefore also upset the ones after it, and the checks would first fail
    // under its own name.
    struct Case { const char* name; std::function<bool()> edit; };
    const Case cases[] = {
        { "null child", [&] { return root->addChild(nullptr); } },
        { "null insert", [&] { return root->insertChild(0, nullptr); } },
        { "group below itself", [&] { return mid->addChild(mid.get()); } },
        { "ancestor below descendant", [&] { return leaf->addChild(root.get()); } },
        { "ancestor through insert", [&] { return leaf->insertChild(0, mid.get()); } },
        { "replace with null", [&] { return mid->replaceChild(leaf.get(), nullptr); } },
        { "replace with ancestor", [&] { return mid->replaceChild(leaf.get(), root.get()); } },
        { "set child out of range", [&] { return mid->setChild(5, spare.get()); } },
        { "set child to ancestor", [&] { return mid->setChild(0, root.get()); } },
        { "remove from past the end", [&] { return mid->removeChildren(3, 1); } },
    };
    for (const Case& c : cases)
    {
        // Each case gets a fresh capture, so a warning from an earlier case cannot satisfy the
        // check for this one.
        kivtest::NotifyCapture capture;
        EXPECT_FALSE(c.edit()) << c.name;
        EXPECT_GE(capture.count(kiv::WARN, ""), 1) << c.name;
        EXPECT_EQ(root->getNumChildren(), 1u) << c.name;
        EXPECT_EQ(mid->getNumChildren(), 1u) << c.name;
        EXPECT_EQ(mid->getChild(0), leaf.get()) << c.name;
        EXPECT_EQ(leaf->getNumChildren(), 0u) << c.name;
        // Several cases offer root as the child. Linking the parent before refusing the edit would
        // leave an entry here even though the child lists look right.
        EXPECT_EQ(root->getNumParents(), 0u) << c.name;
    }

    kivtest::NotifyCapture capture;
    // The leaf has one parent, so index 3 is out of range and gives null along with the warning
    // counted below.
    EXPECT_EQ(leaf->getParent(3), nullptr);
    EXPECT_EQ(capture.count(kiv::WARN, "getParent"), 1);
}

TEST(NodeParents, ADestroyedGroupLeavesItsChildrensParentLists)
{
    ref_ptr<kiv::Node> n = new kiv::Node;
    ref_ptr<kiv::Group> keep = new kiv::Group;
    keep->addChild(n.get());
    {
        // The scope holds the only reference to this group, so it is destroyed at the closing
        // brace. Both of its entries must then go, 3 - 2 = 1, or the node would be left with
        // pointers to a deleted parent.
        ref_ptr<kiv::Group> g = new kiv::Group;
        g->addChild(n.get());
        g->addChild(n.get());
        EXPECT_EQ(n->getNumParents(), 3u);
    }
    ASSERT_EQ(n->getNumParents(), 1u);
    EXPECT_EQ(n->getParent(0), keep.get());
}

TEST(NodeBounds, ComputedLazilyAndDirtiedUpTheAncestors)
{
    ref_ptr<kiv::Group> root = new kiv::Group;
    ref_ptr<kiv::Group> left = new kiv::Group;
    ref_ptr<kiv::Group> right = new kiv::Group;
    ref_ptr<kivtest::CountingNode> a = new kivtest::CountingNode;
    ref_ptr<kivtest::CountingNode> b = new kivtest::CountingNode;
    a->setSphere(kiv::BoundingSphere(kiv::Vec3(0, 0, 0), 1.0f));
    b->setSphere(kiv::BoundingSphere(kiv::Vec3(10, 0, 0), 1.0f));
    root->addChild(left.get());
    root->addChild(right.get());
    left->addChild(a.get());
    right->addChild(b.get());

    EXPECT_EQ(a->_computeCount, 0);           // nothing computed before it is asked for
    // The sphere is taken by value, so later edits do not alter the numbers being checked. The
    // children reach from -1 to 11 in x, which gives the centre 5 and the radius 6.
    kiv::BoundingSphere bs = root->getBound();
    EXPECT_TRUE(bs.valid());
    EXPECT_NEAR(bs.center().x(), 5.0f, 1e-5f);
    EXPECT_NEAR(bs.radius(), 6.0f, 1e-5f);
    EXPECT_EQ(a->_computeCount, 1);
    EXPECT_EQ(b->_computeCount, 1);

    root->getBound();                          // cached
    EXPECT_EQ(a->_computeCount, 1);

    // Moving b dirties right and root, not left or a.
    b->setSphere(kiv::BoundingSphere(kiv::Vec3(20, 0, 0), 1.0f));
    bs = root->getBound();
    EXPECT_NEAR(bs.center().x(), 10.0f, 1e-5f);
    EXPECT_NEAR(bs.radius(), 11.0f, 1e-5f);
    EXPECT_EQ(a->_computeCount, 1);
    EXPECT_EQ(b->_computeCount, 2);

    // Edits of the child list dirty the group and its ancestors too.
    left->removeChild(a.get());
    bs = root->getBound();
    EXPECT_NEAR(bs.center().x(), 20.0f, 1e-5f);
    EXPECT_NEAR(bs.radius(), 1.0f, 1e-5f);

    // A node with nothing below has an invalid bound that does not count for its parent.
    EXPECT_FALSE(left->getBound().valid());
}

TEST(NodeBounds, GeodeBoundFollowsItsDrawables)
{
    ref_ptr<kiv::Group> root = new kiv::Group;
    ref_ptr<kiv::Geode> geode = new kiv::Geode;
    ref_ptr<kivtest::BoxDrawable> d = new kivtest::BoxDrawable(kivtest::makeBox(0, 0, 0, 2, 2, 2));
    root->addChild(geode.get());
    // This read caches an invalid bound in the root. Adding the drawable afterwards has to dirty
    // the geode and then the root, or the next read would still be invalid.
    EXPECT_FALSE(root->getBound().valid());

    geode->addDrawable(d.get());
    EXPECT_EQ(d->getNumParents(), 1u);
    EXPECT_EQ(d->getParent(0), geode.get());
    kiv::BoundingSphere bs = root->getBound();
    EXPECT_NEAR(bs.center().x(), 1.0f, 1e-5f);
    // The sphere encloses the box by its corners: half the diagonal of a 2 by 2 by 2 box is the
    // square root of 3.
    EXPECT_NEAR(bs.radius(), std::sqrt(3.0f), 1e-5f);
    EXPECT_NEAR(geode->getBoundingBox().xMax(), 2.0f, 1e-6f);

    // A changed drawable bound reaches the root through the geode.
    d->setBox(kivtest::makeBox(10, 0, 0, 12, 2, 2));
    EXPECT_NEAR(root->getBound().center().x(), 11.0f, 1e-5f);
    EXPECT_NEAR(geode->getBoundingBox().xMin(), 10.0f, 1e-6f);

    // Removal has to cut the drawable's parent link and dirty the bound as well. The last check
    // reads an invalid bound again because the geode was the root's only source of one.
    geode->removeDrawable(d.get());
    EXPECT_EQ(d->getNumParents(), 0u);
    EXPECT_FALSE(root->getBound().valid());
}

// The update-traversal counts through a sequence of edits. The scene:
//
//        root
//       /    \    .
//      a      b
//     / \     |
//  geode leaf-+   (leaf is a child of a and of b)
//    |
//    d (drawable)
TEST(NodeUpdateCounts, FollowCallbacksChildrenDrawablesAndStateSets)
{
    ref_ptr<kiv::Group> root = new kiv::Group, a = new kiv::Group, b = new kiv::Group;
    ref_ptr<kiv::Geode> geode = new kiv::Geode;
    ref_ptr<kiv::Node> leaf = new kiv::Node;
    ref_ptr<kivtest::BoxDrawable> d = new kivtest::BoxDrawable;
    root->addChild(a.get());
    root->addChild(b.get());
    a->addChild(geode.get());
    a->addChild(leaf.get());
    b->addChild(leaf.get());
    geode->addDrawable(d.get());

    ref_ptr<kiv::StateSet> ss = new kiv::StateSet;

    // One edit with the counts expected after it. The steps run in order on the same scene and
    // build on each other, so none can be moved or dropped without working out the later numbers
    // again.
    struct Step
    {
        const char* name;
        std::function<void()> edit;
        // A count is the number of child slots whose node needs the update traversal, for itself
        // or for something below it. A child listed twice counts twice, and a group's own callback
        // counts only for its parents.
        unsigned int root, a, b, geode;
    };
    // To trace one row: when the state set gets its callback, the leaf starts to need the
    // traversal. The leaf fills two slots of b, so b has 2. Group a has the leaf and the geode
    // with its drawable, so it also has 2. The root sees a and b, once each, which gives 2.
    const Step steps[] = {
        { "initial", [] {}, 0, 0, 0, 0 },
        { "leaf gets an update callback", [&] { leaf->setUpdateCallback(new kiv::NodeCallback); }, 2, 1, 1, 0 },
        { "drawable gets an update callback", [&] { d->setUpdateCallback(new kiv::Drawable::UpdateCallback); }, 2, 2, 1, 1 },
        { "leaf loses its callback", [&] { leaf->setUpdateCallback(nullptr); }, 1, 1, 0, 1 },
        { "leaf added to b again", [&] { b->addChild(leaf.get()); }, 1, 1, 0, 1 },
        { "leaf's state set", [&] { leaf->setStateSet(ss.get()); }, 1, 1, 0, 1 },
        { "state set gets an update callback", [&] { ss->setUpdateCallback(new kiv::StateSet::Callback); }, 2, 2, 2, 1 },
        { "one occurrence removed from b", [&] { b->removeChild(leaf.get()); }, 2, 2, 1, 1 },
        { "state set loses its callback", [&] { ss->setUpdateCallback(nullptr); }, 1, 1, 0, 1 },
        { "drawable removed", [&] { geode->removeDrawable(d.get()); }, 0, 0, 0, 0 },
        { "root's own callback", [&] { root->setUpdateCallback(new kiv::NodeCallback); }, 0, 0, 0, 0 },
        { "a's own callback", [&] { a->setUpdateCallback(new kiv::NodeCallback); }, 1, 0, 0, 0 },
        { "a removed from root", [&] { root->removeChild(a.get()); }, 0, 0, 0, 0 },
        { "a added back", [&] { root->addChild(a.get()); }, 1, 0, 0, 0 },
    };
    for (const Step& step : steps)
    {
        // All four groups are checked after every step, including those the edit should not touch,
        // so a change that spreads too far is noticed as well as one that stops too early.
        step.edit();
        EXPECT_EQ(root->getNumChildrenRequiringUpdateTraversal(), step.root) << step.name;
        EXPECT_EQ(a->getNumChildrenRequiringUpdateTraversal(), step.a) << step.name;
        EXPECT_EQ(b->getNumChildrenRequiringUpdateTraversal(), step.b) << step.name;
        EXPECT_EQ(geode->getNumChildrenRequiringUpdateTraversal(), step.geode) << step.name;
    }
    // At the end, root and a each need the traversal through their own callbacks, although a has
    // no child that needs it. Group b has neither a callback nor such a child.
    EXPECT_TRUE(root->requiresUpdateTraversal());
    EXPECT_TRUE(a->requiresUpdateTraversal());
    EXPECT_FALSE(b->requiresUpdateTraversal());
}

TEST(NodeUpdateCounts, UpdateCallbackChainAddAndRemove)
{
    ref_ptr<kiv::Group> root = new kiv::Group;
    ref_ptr<kiv::Node> n = new kiv::Node;
    root->addChild(n.get());
    ref_ptr<kiv::NodeCallback> first = new kiv::NodeCallback, second = new kiv::NodeCallback;

    // The first callback becomes the node's own, and the second is nested under it. The parent
    // counts the node, not its callbacks, so two in the chain still give 1.
    n->addUpdateCallback(first.get());
    n->addUpdateCallback(second.get());
    EXPECT_EQ(n->getUpdateCallback(), first.get());
    EXPECT_EQ(first->getNestedCallback(), second.get());
    EXPECT_EQ(root->getNumChildrenRequiringUpdateTraversal(), 1u);

    // Removing the head of the chain moves the nested callback up into its place. The node never
    // stops needing the traversal, so the root's count must not drop.
    n->removeUpdateCallback(first.get());
    EXPECT_EQ(n->getUpdateCallback(), second.get());
    EXPECT_EQ(root->getNumChildrenRequiringUpdateTraversal(), 1u);
    n->removeUpdateCallback(second.get());
    EXPECT_EQ(n->getUpdateCallback(), nullptr);
    // The count falls only when the last callback in the chain is gone.
    EXPECT_EQ(root->getNumChildrenRequiringUpdateTraversal(), 0u);
}

TEST(NodeEventCounts, FollowEventCallbacks)
{
    ref_ptr<kiv::Group> root = new kiv::Group, mid = new kiv::Group;
    ref_ptr<kiv::Node> n = new kiv::Node;
    root->addChild(mid.get());
    mid->addChild(n.get());

    n->setEventCallback(new kiv::NodeCallback);
    EXPECT_EQ(mid->getNumChildrenRequiringEventTraversal(), 1u);
    EXPECT_EQ(root->getNumChildrenRequiringEventTraversal(), 1u);
    // The root already counts mid because of n. A second reason, mid's own callback, must not
    // raise the count to 2.
    mid->setEventCallback(new kiv::NodeCallback);
    EXPECT_EQ(root->getNumChildrenRequiringEventTraversal(), 1u);
    // The reasons are taken away in the order they were added. The count in mid drops to 0, but
    // the root still counts mid for its own callback until that goes too.
    n->setEventCallback(nullptr);
    EXPECT_EQ(mid->getNumChildrenRequiringEventTraversal(), 0u);
    EXPECT_EQ(root->getNumChildrenRequiringEventTraversal(), 1u);
    mid->setEventCallback(nullptr);
    EXPECT_EQ(root->getNumChildrenRequiringEventTraversal(), 0u);
}

TEST(NodeCulling, DisabledCullingIsCountedUpTheAncestors)
{
    ref_ptr<kiv::Group> root = new kiv::Group, mid = new kiv::Group;
    ref_ptr<kivtest::CountingNode> n = new kivtest::CountingNode;
    // A valid bound is needed at the start, because a node without one also reports inactive
    // culling and the checks below could then pass for the wrong reason.
    n->setSphere(kiv::BoundingSphere(kiv::Vec3(0, 0, 0), 1.0f));
    root->addChild(mid.get());
    mid->addChild(n.get());
    EXPECT_TRUE(root->isCullingActive());

    n->setCullingActive(false);
    // The setter changes only the node's own flag. The value read here also depends on the nodes
    // below and on the bound, so root turns inactive further down although its own flag is still
    // on.
    EXPECT_FALSE(n->isCullingActive());
    EXPECT_EQ(mid->getNumChildrenWithCullingDisabled(), 1u);
    EXPECT_EQ(root->getNumChildrenWithCullingDisabled(), 1u);
    EXPECT_FALSE(root->isCullingActive());

    mid->removeChild(n.get());
    // Taking the child away lowers the count in mid and in root, although the child itself still
    // has its culling switched off.
    EXPECT_EQ(root->getNumChildrenWithCullingDisabled(), 0u);
    // Without a valid bound there is nothing to cull against.
    EXPECT_FALSE(root->isCullingActive());
    // No sphere was set on this node, so having a child is not enough to give the root a bound to
    // cull against.
    mid->addChild(new kivtest::CountingNode);
    EXPECT_FALSE(root->isCullingActive());
}

TEST(NodeOccluders, ContainsOccluderNodesFollowsTheSubgraph)
{
    ref_ptr<kiv::Group> root = new kiv::Group, a = new kiv::Group, b = new kiv::Group;
    ref_ptr<kiv::OccluderNode> occluder = new kiv::OccluderNode;
    root->addChild(a.get());
    root->addChild(b.get());
    EXPECT_FALSE(root->containsOccluderNodes());
    // An occluder node answers true for itself, with no children and before it has any parent.
    EXPECT_TRUE(occluder->containsOccluderNodes());

    b->addChild(occluder.get());
    EXPECT_TRUE(root->containsOccluderNodes());
    EXPECT_TRUE(b->containsOccluderNodes());
    EXPECT_FALSE(a->containsOccluderNodes());

    // The occluder is added to a before it leaves b, so the root is told of it twice and then
    // loses only one source. A plain flag cleared on removal would wrongly turn false here.
    a->addChild(occluder.get());
    b->removeChild(occluder.get());
    EXPECT_TRUE(root->containsOccluderNodes());
    EXPECT_FALSE(b->containsOccluderNodes());
    // The range removal must lower the counts just as removing a child by pointer does.
    a->removeChildren(0, 1);
    EXPECT_FALSE(root->containsOccluderNodes());
}

TEST(NodeDefaults, MaskDescriptionsAndStateSetParents)
{
    ref_ptr<kiv::Node> n = new kiv::Node;
    EXPECT_EQ(n->getNodeMask(), 0xFFFFFFFFu);
    EXPECT_TRUE(n->getCullingActive());
    EXPECT_EQ(n->getNumDescriptions(), 0u);
    n->addDescription("first");
    EXPECT_EQ(n->getDescription(0), "first");
    // An index past the end gives an empty string instead of failing.
    EXPECT_EQ(n->getDescription(7), "");
    EXPECT_EQ(n->getStateSet(), nullptr);
    EXPECT_STREQ(n->libraryName(), "kiv");
    EXPECT_STREQ(n->className(), "Node");

    kiv::StateSet* ss = n->getOrCreateStateSet();
    ASSERT_NE(ss, nullptr);
    // A second call returns the set made by the first. Creating another would throw away state
    // already placed in it and break the single parent entry checked below.
    EXPECT_EQ(n->getOrCreateStateSet(), ss);
    ASSERT_EQ(ss->getNumParents(), 1u);
    EXPECT_EQ(ss->getParent(0), n.get());

    // The node owns the set, so this reference has to be taken before the set is detached. Without
    // it the set would be deleted and its parent count could not be read.
    ref_ptr<kiv::StateSet> keep = ss;
    n->setStateSet(nullptr);
    EXPECT_EQ(keep->getNumParents(), 0u);
    n->setStateSet(keep.get());
    // The set is still attached when the node's last reference goes, so it is the node's
    // destruction that must remove the parent entry.
    n = nullptr;                               // a deleted node leaves its state set
    EXPECT_EQ(keep->getNumParents(), 0u);
}

// A drawable's event callback counts for its geode as a child needing an event traversal, and
// the geode in turn for its parents, whether the callback is set before or after the drawable
// is added.
TEST(NodeEventCounts, DrawableEventCallbacksReachTheGeodeAndItsParents)
{
    ref_ptr<kiv::Group> root = new kiv::Group;
    ref_ptr<kiv::Geode> geode = new kiv::Geode;
    root->addChild(geode.get());
    ref_ptr<kivtest::BoxDrawable> first = new kivtest::BoxDrawable(kivtest::makeBox(0, 0, 0, 1, 1, 1));
    ref_ptr<kivtest::BoxDrawable> second = new kivtest::BoxDrawable(kivtest::makeBox(0, 0, 0, 1, 1, 1));
    geode->addDrawable(first.get());

    // The drawable is already in the geode, so setting the callback has to pass the change up
    // through both levels.
    first->setEventCallback(new kiv::Drawable::EventCallback);
    EXPECT_EQ(geode->getNumChildrenRequiringEventTraversal(), 1u);
    EXPECT_EQ(root->getNumChildrenRequiringEventTraversal(), 1u);

    // Here the callback is set while the drawable has no parent to tell, so adding it to the geode
    // must pick up the need.
    second->setEventCallback(new kiv::Drawable::EventCallback);
    geode->addDrawable(second.get());
    EXPECT_EQ(geode->getNumChildrenRequiringEventTraversal(), 2u);
    EXPECT_EQ(root->getNumChildrenRequiringEventTraversal(), 1u) << "the geode counts once for its parent";

    // One of the two drawables stops counting, 2 - 1 = 1. The root's count would stay at 1, since
    // the geode still needs the traversal for the second drawable.
    first->setEventCallback(nullptr);
    EXPECT_EQ(geode->getNumChildrenRequiringEventTraversal(), 1u);
    geode->removeDrawable(second.get());
    // Removing a drawable that still has its callback must lower the count too, and the root then
    // loses its only child that needed the traversal.
    EXPECT_EQ(geode->getNumChildrenRequiringEventTraversal(), 0u);
    EXPECT_EQ(root->getNumChildrenRequiringEventTraversal(), 0u);
}

// A running sequence needs the update traversal itself, to advance its frames; that is no child
// of its own needing one.
TEST(NodeUpdateCounts, RunningSequenceRequiresUpdateWithoutCountingItselfAsAChild)
{
    ref_ptr<kiv::Group> root = new kiv::Group;
    ref_ptr<kiv::Sequence> sequence = new kiv::Sequence;
    // Neither child has a callback, so any need for the update traversal after starting can come
    // only from the sequence itself.
    sequence->addChild(new kiv::Node);
    sequence->addChild(new kiv::Node);
    root->addChild(sequence.get());

    sequence->setMode(kiv::Sequence::START);
    EXPECT_TRUE(sequence->requiresUpdateTraversal());
    // The sequence's own need shows in its parent's count, not in its own. Counting itself as a
    // child would keep the number from falling back to 0 later.
    EXPECT_EQ(sequence->getNumChildrenRequiringUpdateTraversal(), 0u);
    EXPECT_EQ(root->getNumChildrenRequiringUpdateTraversal(), 1u);

    // A child with an update callback is the only child that counts.
    sequence->getChild(0)->setUpdateCallback(new kiv::NodeCallback);
    EXPECT_EQ(sequence->getNumChildrenRequiringUpdateTraversal(), 1u);

    // Stopping takes away only the sequence's own reason. The child's callback is the other one,
    // and the need ends when both are gone.
    sequence->setMode(kiv::Sequence::STOP);
    EXPECT_TRUE(sequence->requiresUpdateTraversal()) << "its child still needs the traversal";
    sequence->getChild(0)->setUpdateCallback(nullptr);
    EXPECT_FALSE(sequence->requiresUpdateTraversal());
    // The root counted the sequence once while it had either reason, so its count must return to 0
    // and not be left at 1 by a missed decrement.
    EXPECT_EQ(root->getNumChildrenRequiringUpdateTraversal(), 0u);
}
