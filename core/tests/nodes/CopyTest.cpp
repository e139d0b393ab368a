// Copies of nodes through copy operations: what is shared, what is cloned, what is left
// behind (parents).
#include <kiv/Billboard>
#include <kiv/Geode>
#include <kiv/LOD>
#include <kiv/MatrixTransform>
#include <kiv/NodeCallback>
#include <kiv/StateSet>
#include <kiv/Switch>

#include "NodesTestUtil.h"

using kiv::CopyOp;
using kiv::ref_ptr;

namespace {

// parent -> transform -> geode -> drawable, with a state set and callback on the transform.
struct Scene
{
    // Every link is made exactly once, so the geode, drawable and state set each start with one
    // parent. The tests lean on that: after a copy, a parent count of 2 means the original is
    // shared, and a count of 1 means it was cloned or left alone.
    Scene()
    {
        parent = new kiv::Group;
        transform = new kiv::MatrixTransform(kiv::Matrixd::translate(1.0, 2.0, 3.0));
        geode = new kiv::Geode;
        drawable = new kivtest::BoxDrawable(kivtest::makeBox(0, 0, 0, 1, 1, 1));
        stateset = new kiv::StateSet;
        callback = new kiv::NodeCallback;
        parent->addChild(transform.get());
        transform->addChild(geode.get());
        geode->addDrawable(drawable.get());
        transform->setStateSet(stateset.get());
        transform->setUpdateCallback(callback.get());
        transform->setName("t");
        // The mask and the culling flag below differ from a new node's defaults (all bits set,
        // culling on), so a copy that merely kept its defaults would fail the checks.
        transform->setNodeMask(0x5);
        transform->addDescription("described");
        transform->setCullingActive(false);
    }

    // These references keep the originals alive for the whole test, so comparing a copy's pointers
    // with them stays meaningful. The parent is there to give the transform one parent that its
    // copy must not inherit.
    ref_ptr<kiv::Group> parent;
    ref_ptr<kiv::MatrixTransform> transform;
    ref_ptr<kiv::Geode> geode;
    ref_ptr<kivtest::BoxDrawable> drawable;
    ref_ptr<kiv::StateSet> stateset;
    ref_ptr<kiv::NodeCallback> callback;
};

}

TEST(NodeCopy, ShallowCopySharesChildrenStateAndCallbacksButNotParents)
{
    Scene s;
    ref_ptr<kiv::MatrixTransform> copy = kiv::clone(s.transform.get(), CopyOp::SHALLOW_COPY);
    ASSERT_TRUE(copy.valid());
    EXPECT_EQ(copy->getNumParents(), 0u);
    EXPECT_EQ(copy->getName(), "t");
    EXPECT_EQ(copy->getNodeMask(), 0x5u);
    EXPECT_EQ(copy->getDescriptions(), s.transform->getDescriptions());
    EXPECT_FALSE(copy->getCullingActive());
    EXPECT_EQ(copy->getMatrix(), s.transform->getMatrix());
    EXPECT_EQ(copy->getStateSet(), s.stateset.get());
    EXPECT_EQ(copy->getUpdateCallback(), s.callback.get());
    // The state set lists the nodes it is attached to: the original transform and the copy, 1 + 1
    // = 2. Copying the bare pointer without registering the new parent would leave this at 1.
    EXPECT_EQ(s.stateset->getNumParents(), 2u);

    ASSERT_EQ(copy->getNumChildren(), 1u);
    EXPECT_EQ(copy->getChild(0), s.geode.get());
    EXPECT_EQ(s.geode->getNumParents(), 2u);     // the shared child knows both groups
}

TEST(NodeCopy, DeepCopyOfNodesClonesTheSubgraphOnly)
{
    Scene s;
    // Only the node flag is set. It reaches below the copied transform to the geode, but says
    // nothing about what hangs on the nodes.
    ref_ptr<kiv::MatrixTransform> copy = kiv::clone(s.transform.get(), CopyOp(CopyOp::DEEP_COPY_NODES));
    ASSERT_EQ(copy->getNumChildren(), 1u);
    const kiv::Geode* geodeCopy = copy->getChild(0)->asGeode();
    ASSERT_NE(geodeCopy, nullptr);
    EXPECT_NE(geodeCopy, s.geode.get());
    EXPECT_EQ(geodeCopy->getNumParents(), 1u);
    EXPECT_EQ(geodeCopy->getParent(0), copy.get());
    // The original geode must gain no parent, since the copied transform took a clone of it
    // instead.
    EXPECT_EQ(s.geode->getNumParents(), 1u);

    // Drawables and state sets stay shared without their own flags.
    EXPECT_EQ(geodeCopy->getDrawable(0), s.drawable.get());
    // The drawable now sits in the original geode and in the cloned one, so it counts two parents.
    EXPECT_EQ(s.drawable->getNumParents(), 2u);
    EXPECT_EQ(copy->getStateSet(), s.stateset.get());

    // The copy's counts are its own: the callback makes it require an update traversal.
    EXPECT_TRUE(copy->requiresUpdateTraversal());
}

TEST(NodeCopy, DeepCopyFlagsForDrawablesStateSetsAndCallbacks)
{
    Scene s;
    // The flags are independent bits joined with a bitwise or. Leaving one out would turn the
    // matching inequality below into a shared pointer.
    CopyOp op(CopyOp::DEEP_COPY_NODES | CopyOp::DEEP_COPY_DRAWABLES | CopyOp::DEEP_COPY_STATESETS |
              CopyOp::DEEP_COPY_CALLBACKS);
    ref_ptr<kiv::MatrixTransform> copy = kiv::clone(s.transform.get(), op);
    const kiv::Geode* geodeCopy = copy->getChild(0)->asGeode();
    ASSERT_NE(geodeCopy, nullptr);
    ASSERT_EQ(geodeCopy->getNumDrawables(), 1u);
    EXPECT_NE(geodeCopy->getDrawable(0), s.drawable.get());
    // The cloned drawable belongs to the cloned geode alone, and the original on the next line
    // keeps its single parent.
    EXPECT_EQ(geodeCopy->getDrawable(0)->getNumParents(), 1u);
    EXPECT_EQ(s.drawable->getNumParents(), 1u);
    ASSERT_NE(copy->getStateSet(), nullptr);
    EXPECT_NE(copy->getStateSet(), s.stateset.get());
    EXPECT_EQ(copy->getStateSet()->getNumParents(), 1u);
    ASSERT_NE(copy->getUpdateCallback(), nullptr);
    EXPECT_NE(copy->getUpdateCallback(), s.callback.get());
    // The box runs from 0 to 1 in x, so its centre is 0.5, and the copied matrix adds 1.0 to give
    // 1.5. This shows that the cloned drawable and the matrix both feed the copy's bound.
    EXPECT_NEAR(copy->getBound().center().x(), 1.5f, 1e-5f);
}

TEST(NodeCopy, TransformCopiedAsAPlainGroup)
{
    Scene s;
    // Calling the Group constructor directly gives a Group whatever the argument's real type is,
    // so the matrix is dropped, while the children are still copied by the flags.
    ref_ptr<kiv::Group> asGroup = new kiv::Group(*s.transform, CopyOp(CopyOp::DEEP_COPY_NODES | CopyOp::DEEP_COPY_DRAWABLES | CopyOp::DEEP_COPY_ARRAYS));
    EXPECT_EQ(asGroup->asTransform(), nullptr);
    EXPECT_STREQ(asGroup->className(), "Group");
    ASSERT_EQ(asGroup->getNumChildren(), 1u);
    EXPECT_NE(asGroup->getChild(0), s.geode.get());
    // Without the transform the copy's bound is the untransformed one.
    EXPECT_NEAR(asGroup->getBound().center().x(), 0.5f, 1e-5f);
}

TEST(NodeCopy, PerChildDataComesAlong)
{
    ref_ptr<kiv::LOD> lod = new kiv::LOD;
    lod->addChild(new kiv::Node, 0.0f, 10.0f);
    lod->addChild(new kiv::Node, 10.0f, 20.0f);
    lod->setCenter(kiv::Vec3(1, 2, 3));
    ref_ptr<kiv::LOD> lodCopy = kiv::clone(lod.get(), CopyOp(CopyOp::DEEP_COPY_NODES));
    // The ranges belong to the LOD and are kept per child, so the copy needs the same list in the
    // same order as its cloned children.
    EXPECT_EQ(lodCopy->getRangeList(), lod->getRangeList());
    EXPECT_EQ(lodCopy->getCenter(), kiv::Vec3(1, 2, 3));
    EXPECT_EQ(lodCopy->getNumChildren(), 2u);

    ref_ptr<kiv::Switch> sw = new kiv::Switch;
    sw->addChild(new kiv::Node, false);
    sw->addChild(new kiv::Node, true);
    ref_ptr<kiv::Switch> swCopy = kiv::clone(sw.get(), CopyOp::SHALLOW_COPY);
    // The children are shared here, but their on and off values must still be copied, one for each
    // child.
    EXPECT_EQ(swCopy->getValueList(), sw->getValueList());

    ref_ptr<kiv::Billboard> bb = new kiv::Billboard;
    bb->setMode(kiv::Billboard::POINT_ROT_EYE);
    bb->addDrawable(new kivtest::BoxDrawable, kiv::Vec3(1, 2, 3));
    ref_ptr<kiv::Billboard> bbCopy = kiv::clone(bb.get(), CopyOp(CopyOp::DEEP_COPY_DRAWABLES));
    EXPECT_EQ(bbCopy->getMode(), kiv::Billboard::POINT_ROT_EYE);
    ASSERT_EQ(bbCopy->getNumDrawables(), 1u);
    EXPECT_EQ(bbCopy->getPosition(0), kiv::Vec3(1, 2, 3));
    // Copying the position list and then adding a position again for each cloned drawable would
    // give two entries, so the size is checked as well as the value.
    EXPECT_EQ(bbCopy->getPositionList().size(), 1u);
}

TEST(NodeCopy, CopyOpOnNodesAndCallbacks)
{
    ref_ptr<kiv::Group> g = new kiv::Group;
    CopyOp shallow;
    // The cast to a const Node pointer selects the node form of the call operator, which hands
    // back the same object when no flag asks for a clone.
    EXPECT_EQ(shallow(static_cast<const kiv::Node*>(g.get())), g.get());
    ref_ptr<kiv::Node> deep = CopyOp(CopyOp::DEEP_COPY_NODES)(static_cast<const kiv::Node*>(g.get()));
    EXPECT_NE(deep.get(), g.get());
    // The clone was requested through a Node pointer, yet it must keep the dynamic type of the
    // object, here Group.
    EXPECT_NE(dynamic_cast<kiv::Group*>(deep.get()), nullptr);
    EXPECT_EQ(shallow(static_cast<const kiv::Node*>(nullptr)), nullptr);

    // A deep copy of a callback brings its nested chain along.
    ref_ptr<kiv::NodeCallback> first = new kiv::NodeCallback, second = new kiv::NodeCallback;
    first->setNestedCallback(second.get());
    ref_ptr<kiv::NodeCallback> copy = CopyOp(CopyOp::DEEP_COPY_CALLBACKS)(first.get());
    ASSERT_TRUE(copy.valid());
    EXPECT_NE(copy.get(), first.get());
    ASSERT_NE(copy->getNestedCallback(), nullptr);
    EXPECT_NE(copy->getNestedCallback(), second.get());
    EXPECT_EQ(CopyOp()(first.get()), first.get());
}
