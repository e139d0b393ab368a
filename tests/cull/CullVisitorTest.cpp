// CullVisitor without GL: culling, filing, near/far fitting, cameras and bad input.
#include "CullTestUtil.h"
#include "../support/NotifyCapture.h"

#include <kiv/Billboard>
#include <kiv/Camera>
#include <kiv/ClearNode>
#include <kiv/CollectOccludersVisitor>
#include <kiv/ConvexPlanarOccluder>
#include <kiv/LOD>
#include <kiv/MatrixTransform>
#include <kiv/NodeCallback>
#include <kiv/OccluderNode>
#include <kiv/Projection>
#include <kiv/StateSet>
#include <kiv/Switch>

#include <gtest/gtest.h>

#include <cfloat>
#include <functional>
#include <cmath>
#include <limits>

using namespace culltest;
using kiv::Vec3;
using kiv::ref_ptr;

namespace {

// Compares addresses, not geometry. Several tests put two equal boxes in the same place and must
// still tell them apart.
bool contains(const std::vector<const kiv::Drawable*>& list, const kiv::Drawable* d)
{
    for (const auto* x : list) if (x == d) return true;
    return false;
}

// ---- culling ---------------------------------------------------------------------------

TEST(CullVisitorCulling, FrustumKeepsInsideAndStraddlingBoxesAndDropsOutsideOnes)
{
    // In this view a point is inside sideways while |x| is at most its depth. The straddling box
    // spans x 9 to 11 and depth 9 to 11: its corner at x 9, depth 11 is inside and the one at x
    // 11, depth 9 is outside. The outside box starts at x 99, far beyond its greatest depth of 11.
    CullRig rig;
    ref_ptr<kiv::Group> root = new kiv::Group;
    ref_ptr<kiv::Geometry> inside = makeBoxAt(Vec3(0, 0, -10), 1);
    ref_ptr<kiv::Geometry> outside = makeBoxAt(Vec3(100, 0, -10), 1);     // far right of the 45 degree side
    ref_ptr<kiv::Geometry> straddling = makeBoxAt(Vec3(10, 0, -10), 1);   // across the right plane x = -z
    ref_ptr<kiv::Geometry> behind = makeBoxAt(Vec3(0, 0, 10), 1);
    for (kiv::Geometry* g : {inside.get(), outside.get(), straddling.get(), behind.get()}) root->addChild(geodeWith(g));

    rig.cull(root.get());
    auto drawn = drawablesOf(rig.graph.get());
    EXPECT_TRUE(contains(drawn, inside.get()));
    EXPECT_TRUE(contains(drawn, straddling.get()));
    EXPECT_FALSE(contains(drawn, outside.get()));
    EXPECT_FALSE(contains(drawn, behind.get()));
    // The exact count also catches a box that was filed twice, which contains() would not notice.
    EXPECT_EQ(drawn.size(), 2u);
}

TEST(CullVisitorCulling, SmallFeatureCullingDropsWhatIsBelowThePixelSize)
{
    // At depth 50 a 90 degree view over 100 pixels shows 1 unit as 1 pixel; a box of
    // diagonal 0.35 units is about a third of a pixel across.
    struct Case { const char* name; float pixelSize; int cullingMode; bool kept; };
    // The tiny box has an edge of 0.2 and so a diagonal of about 0.35 pixels: under the limit of
    // 2, over the limit of 0.1. In the third case the limit is 2 again, but the culling mode asks
    // only for the frustum sides, so size must not matter.
    const Case cases[] = {
        {"default limit of 2 pixels", 2.0f, kiv::CullSettings::DEFAULT_CULLING, false},
        {"limit below its size", 0.1f, kiv::CullSettings::DEFAULT_CULLING, true},
        {"small-feature culling off", 2.0f, kiv::CullSettings::VIEW_FRUSTUM_SIDES_CULLING, true},
    };
    for (const Case& c : cases)
    {
        CullRig rig;
        // Set before cull(), which resets the visitor. The cases depend on reset() leaving the
        // pixel size and culling mode as they are.
        rig.cv->setSmallFeatureCullingPixelSize(c.pixelSize);
        rig.cv->setCullingMode(c.cullingMode);
        ref_ptr<kiv::Geometry> tiny = makeBoxAt(Vec3(0, 0, -50), 0.1f);
        // Same centre as the tiny box, so size is the one difference. Its diagonal of about 17
        // pixels lies above both limits.
        ref_ptr<kiv::Geometry> large = makeBoxAt(Vec3(0, 0, -50), 5.0f);
        ref_ptr<kiv::Group> root = new kiv::Group;
        root->addChild(geodeWith(tiny.get()));
        root->addChild(geodeWith(large.get()));
        rig.cull(root.get());
        auto drawn = drawablesOf(rig.graph.get());
        EXPECT_EQ(contains(drawn, tiny.get()), c.kept) << c.name;
        EXPECT_TRUE(contains(drawn, large.get())) << c.name;
    }
}

// An occluder square of side 4 at depth 5 (in its node's frame), collected like the frame
// driver does and handed to the cull visitor.
struct OccluderScene
{
    // Seen from the eye, the square covers |x| and |y| up to 0.4 times the depth. At depth 28, the
    // front of the hidden box, that is 11.2 against the box's 2. The partly hidden box reaches x
    // 14 at depth 26, where the shadow ends at 10.4.
    ref_ptr<kiv::Group> root = new kiv::Group;
    ref_ptr<kiv::OccluderNode> occluderNode = new kiv::OccluderNode;
    ref_ptr<kiv::Geometry> hidden = makeBoxAt(Vec3(0, 0, -30), 2);       // wholly behind
    ref_ptr<kiv::Geometry> partly = makeBoxAt(Vec3(10, 0, -30), 4);      // reaches out of the shadow
    ref_ptr<kiv::Geometry> inFront = makeBoxAt(Vec3(0, 0, -3), 0.5f);     // before the occluder
    ref_ptr<kiv::Geometry> ownChild = makeBoxAt(Vec3(0, 0, -40), 2);      // below the occluder node

    OccluderScene()
    {
        ref_ptr<kiv::ConvexPlanarOccluder> cpo = new kiv::ConvexPlanarOccluder;
        // The corners go round the square in order, all at z = -5; the occluder has to be a flat
        // convex polygon.
        cpo->getOccluder().add(Vec3(-2, -2, -5));
        cpo->getOccluder().add(Vec3(2, -2, -5));
        cpo->getOccluder().add(Vec3(2, 2, -5));
        cpo->getOccluder().add(Vec3(-2, 2, -5));
        occluderNode->setOccluder(cpo.get());
        occluderNode->addChild(geodeWith(ownChild.get()));
        root->addChild(occluderNode.get());
        root->addChild(geodeWith(hidden.get()));
        root->addChild(geodeWith(partly.get()));
        root->addChild(geodeWith(inFront.get()));
    }

    // Runs the collecting pass with the rig's own viewport, projection and view, so the shadow
    // fits the cull that follows. Call it before cull(), which resets the visitor but must keep
    // the list set here. The returned number lets a test make sure the occluder was accepted.
    unsigned int collect(CullRig& rig)
    {
        ref_ptr<kiv::CollectOccludersVisitor> cov = new kiv::CollectOccludersVisitor;
        cov->reset();
        cov->pushViewport(rig.viewport.get());
        cov->pushProjectionMatrix(rig.projection.get());
        cov->pushModelViewMatrix(rig.view.get(), kiv::Transform::ABSOLUTE_RF);
        root->accept(*cov);
        cov->popModelViewMatrix();
        cov->popProjectionMatrix();
        cov->popViewport();
        // Drops occluders that are themselves hidden by others. With the single occluder of this
        // scene, one remains.
        cov->removeOccludedOccluders();
        kiv::CullStack::OccluderList list(cov->getCollectedOccluderSet().begin(), cov->getCollectedOccluderSet().end());
        rig.cv->setOccluderList(list);
        return static_cast<unsigned int>(list.size());
    }
};

TEST(CullVisitorCulling, OccluderHidesWhatLiesWhollyBehindItAndNothingElse)
{
    OccluderScene scene;
    CullRig rig;
    // Without this check an occluder missed by the collecting pass would show up below as a fault
    // of the cull.
    ASSERT_EQ(scene.collect(rig), 1u);
    rig.cull(scene.root.get());
    auto drawn = drawablesOf(rig.graph.get());
    // The box below the occluder node is in the shadow as well (half width 2 at depth 38, where
    // the shadow reaches 15.2). That it is drawn therefore comes from the exemption and not from
    // its position.
    EXPECT_FALSE(contains(drawn, scene.hidden.get()));
    EXPECT_TRUE(contains(drawn, scene.partly.get()));
    EXPECT_TRUE(contains(drawn, scene.inFront.get()));
    EXPECT_TRUE(contains(drawn, scene.ownChild.get())) << "an occluder never hides its own subgraph";

    // The same test through the cull stack directly.
    rig.cv->reset();
    // The cull popped all it had pushed, so the stacks are filled again before isCulled() is
    // asked. The view is the identity, which makes the boxes' own bounds usable as they are.
    rig.cv->pushViewport(rig.viewport.get());
    rig.cv->pushProjectionMatrix(rig.projection.get());
    rig.cv->pushModelViewMatrix(rig.view.get(), kiv::Transform::ABSOLUTE_RF);
    EXPECT_TRUE(rig.cv->isCulled(scene.hidden->getBound()));
    EXPECT_FALSE(rig.cv->isCulled(scene.partly->getBound()));
    rig.cv->setCullingMode(kiv::CullSettings::VIEW_FRUSTUM_SIDES_CULLING);
    rig.cv->popModelViewMatrix();
    rig.cv->popProjectionMatrix();
}

TEST(CullVisitorCulling, OccluderWithAHoleShowsWhatIsSeenThroughIt)
{
    OccluderScene scene;
    // The hole covers |x| and |y| up to 0.16 times the depth. At depth 28 that is 4.48, more than
    // the hidden box's half width of 2, so the whole box is seen through it.
    kiv::ConvexPlanarPolygon hole;
    hole.add(Vec3(-0.8f, -0.8f, -5));
    hole.add(Vec3(0.8f, -0.8f, -5));
    hole.add(Vec3(0.8f, 0.8f, -5));
    hole.add(Vec3(-0.8f, 0.8f, -5));
    // Added before collect(), because the cull works from what the collecting pass gathered.
    scene.occluderNode->getOccluder()->addHole(hole);
    CullRig rig;
    ASSERT_EQ(scene.collect(rig), 1u);
    rig.cull(scene.root.get());
    EXPECT_TRUE(contains(drawablesOf(rig.graph.get()), scene.hidden.get()));
}

TEST(CullVisitorCulling, CullingSwitchedOffKeepsWhatLiesOutside)
{
    // Spans x 99 to 101 at depths 9 to 11, so the frustum test would drop it. Both ways of
    // switching that test off are tried, each with its own rig.
    ref_ptr<kiv::Geometry> outside = makeBoxAt(Vec3(100, 0, -10), 1);
    {
        CullRig rig;
        // The geode is itself the root of the scene, so no parent's bound is tested ahead of the
        // flag on this node.
        ref_ptr<kiv::Geode> geode = geodeWith(outside.get());
        geode->setCullingActive(false);
        rig.cull(geode.get());
        EXPECT_TRUE(contains(drawablesOf(rig.graph.get()), outside.get())) << "geode culling inactive";
    }
    {
        CullRig rig;
        rig.cv->setCullingMode(kiv::CullSettings::NO_CULLING);
        // A new geode, without the flag set above, so the visitor's mode alone decides.
        ref_ptr<kiv::Geode> geode = geodeWith(outside.get());
        rig.cull(geode.get());
        EXPECT_TRUE(contains(drawablesOf(rig.graph.get()), outside.get())) << "culling mode 0";
    }
}

// As a cull callback it takes the place of the node's normal handling. It does not call
// traverse(), so nothing below the node is reached.
struct NoTraverse : public kiv::NodeCallback
{
    int calls = 0;
    void operator()(kiv::Node*, kiv::NodeVisitor*) override { ++calls; }
};

// Returning true refuses the drawable. The counter is mutable because cull() is const.
struct CullAlways : public kiv::Drawable::CullCallback
{
    mutable int calls = 0;
    bool cull(kiv::NodeVisitor*, kiv::Drawable*, kiv::RenderInfo*) const override { ++calls; return true; }
};

TEST(CullVisitorCulling, CullCallbacksDecide)
{
    // All three boxes sit in the same visible place, so what is missing afterwards is missing
    // because of a callback.
    CullRig rig;
    ref_ptr<kiv::Group> root = new kiv::Group;
    ref_ptr<kiv::Group> skipped = new kiv::Group;
    ref_ptr<NoTraverse> callback = new NoTraverse;
    skipped->setCullCallback(callback.get());
    ref_ptr<kiv::Geometry> underSkipped = makeBoxAt(Vec3(0, 0, -10), 1);
    skipped->addChild(geodeWith(underSkipped.get()));

    ref_ptr<kiv::Geometry> refused = makeBoxAt(Vec3(0, 0, -10), 1);
    ref_ptr<CullAlways> drawableCallback = new CullAlways;
    refused->setCullCallback(drawableCallback.get());
    ref_ptr<kiv::Geometry> kept = makeBoxAt(Vec3(0, 0, -10), 1);
    // The refused and the kept box share a geode, which shows that refusing one drawable leaves
    // its neighbour alone.
    ref_ptr<kiv::Geode> geode = new kiv::Geode;
    geode->addDrawable(refused.get());
    geode->addDrawable(kept.get());
    root->addChild(skipped.get());
    root->addChild(geode.get());

    rig.cull(root.get());
    auto drawn = drawablesOf(rig.graph.get());
    // One call each proves that the callbacks were reached. With zero calls the boxes would be
    // missing for some other reason.
    EXPECT_EQ(callback->calls, 1);
    EXPECT_EQ(drawableCallback->calls, 1);
    EXPECT_FALSE(contains(drawn, underSkipped.get()));
    EXPECT_FALSE(contains(drawn, refused.get()));
    EXPECT_TRUE(contains(drawn, kept.get()));
}

TEST(CullVisitorCulling, NodeMaskAndCullMask)
{
    CullRig rig;
    ref_ptr<kiv::Group> root = new kiv::Group;
    ref_ptr<kiv::Geometry> a = makeBoxAt(Vec3(0, 0, -10), 1);
    ref_ptr<kiv::Geometry> b = makeBoxAt(Vec3(0, 0, -10), 1);
    ref_ptr<kiv::Geode> ga = geodeWith(a.get());
    ref_ptr<kiv::Geode> gb = geodeWith(b.get());
    // A node is visited when its mask and the traversal mask share a bit. With a traversal mask of
    // 0x2, 0x1 & 0x2 is 0 and drops the first geode, while 0x2 & 0x2 keeps the second.
    ga->setNodeMask(0x1);
    gb->setNodeMask(0x2);
    root->addChild(ga.get());
    root->addChild(gb.get());

    rig.cv->setTraversalMask(0x2);
    rig.cull(root.get());
    auto drawn = drawablesOf(rig.graph.get());
    EXPECT_FALSE(contains(drawn, a.get()));
    EXPECT_TRUE(contains(drawn, b.get()));

    // A camera without the cull-mask inheritance bit culls with its own mask, and the
    // visitor's mask is back afterwards.
    ref_ptr<kiv::Camera> camera = new kiv::Camera;
    camera->setRenderOrder(kiv::Camera::NESTED_RENDER);
    // Everything but the cull mask is inherited. The camera's 0x1 then replaces the visitor's 0x2
    // below it, and the outcome of the first cull is reversed.
    camera->setInheritanceMask(kiv::CullSettings::ALL_VARIABLES & ~kiv::CullSettings::CULL_MASK);
    camera->setCullMask(0x1);
    camera->addChild(root.get());
    rig.cull(camera.get());
    drawn = drawablesOf(rig.graph.get());
    EXPECT_TRUE(contains(drawn, a.get()));
    EXPECT_FALSE(contains(drawn, b.get()));
    EXPECT_EQ(rig.cv->getTraversalMask(), 0x2u);
}

// A visitor of a class of its own walks every node through accept() and apply(), never
// through the groups' side-by-side copies of their children's data: what it files is what
// the plain visitor must file.
struct NodeByNodeCullVisitor : public kivUtil::CullVisitor
{
};

// Culls its drawable and notes the node at the end of the path it was called with.
struct CullAndNotePath : public kiv::Drawable::CullCallback
{
    mutable std::vector<const kiv::Node*> pathEnds;
    bool cull(kiv::NodeVisitor* nv, kiv::Drawable*, kiv::RenderInfo*) const override
    {
        // back() on an empty vector is undefined, so an empty path is noted as null. The list
        // grows over all culls and visitors that use the callback.
        pathEnds.push_back(nv->getNodePath().empty() ? nullptr : nv->getNodePath().back());
        return true;
    }
};

// What a cull filed: per leaf, its drawable, the StateSets of its state-graph chain, its
// model-view translation, depth and whether it is dynamic, in filing order; then near and far.
std::vector<double> filedSummary(const CullRig& rig, std::vector<const kiv::Drawable*>& drawables,
                                 std::vector<std::vector<const kiv::StateSet*> >& chains)
{
    std::vector<double> numbers;
    drawables.clear();
    chains.clear();
    // Reads the pool instead of the graph because the pool is in filing order, while the graph is
    // grouped by StateSet.
    const kivUtil::CullVisitor::RenderLeafList& pool = rig.cv->getRenderLeafPool();
    // Entries from the pool index on were not handed out by the last cull and must not enter the
    // summary.
    for (unsigned int i = 0; i < rig.cv->getRenderLeafPoolIndex(); ++i)
    {
        const kivUtil::RenderLeaf* leaf = pool[i].get();
        drawables.push_back(leaf->getDrawable());
        std::vector<const kiv::StateSet*> chain;
        // Goes from the leaf up to the root, so the innermost StateSet comes first. Nodes without
        // a StateSet add a null and keep their place in the chain.
        for (const kivUtil::StateGraph* node = leaf->_parent; node; node = node->_parent) chain.push_back(node->getStateSet());
        chains.push_back(chain);
        const kiv::Matrixd& m = *leaf->_modelview;
        // With row vectors the translation is in row 3. A leaf adds five numbers, so three leaves
        // give 15, and near and far make 17.
        numbers.push_back(m(3, 0));
        numbers.push_back(m(3, 1));
        numbers.push_back(m(3, 2));
        numbers.push_back(leaf->_depth);
        numbers.push_back(leaf->_dynamic ? 1.0 : 0.0);
    }
    numbers.push_back(rig.cv->getCalculatedNearPlane());
    numbers.push_back(rig.cv->getCalculatedFarPlane());
    return numbers;
}

TEST(CullVisitorCulling, SceneChangesBetweenCullsReachTheNextCull)
{
    // Two transforms of five one-box geodes each, and a plain group of geodes; some boxes
    // outside the view. After each change the plain visitor must file what a visitor that
    // visits node by node files.
    ref_ptr<kiv::Group> root = new kiv::Group;
    // Indices used by the changes below: 0 to 4 are under the first transform, 5 to 9 under the
    // second, 10 to 13 under the plain group.
    std::vector<ref_ptr<kiv::Geode> > geodes;
    std::vector<ref_ptr<kiv::MatrixTransform> > transforms;
    for (int t = 0; t < 2; ++t)
    {
        ref_ptr<kiv::MatrixTransform> mt = new kiv::MatrixTransform(kiv::Matrixd::translate(Vec3(3.0f * t - 1.5f, 0, -20)));
        for (int g = 0; g < 5; ++g)
        {
            // With the transform added, the centres run from x -13.5 to 18.5 under the first
            // transform and from -10.5 to 21.5 under the second. The view is 20 wide to each side
            // at depth 20, so geodes[9] at 21.5 starts outside.
            ref_ptr<kiv::Geode> geode = geodeWith(makeBoxAt(Vec3(8.0f * g - 12.0f, 0, 0), 0.5f));
            mt->addChild(geode.get());
            geodes.push_back(geode);
        }
        root->addChild(mt.get());
        transforms.push_back(mt);
    }
    ref_ptr<kiv::Group> plain = new kiv::Group;
    for (int g = 0; g < 4; ++g)
    {
        // Centres at y -20, -5, 10 and 25, all within the 30 units the view reaches up and down at
        // depth 30.
        ref_ptr<kiv::Geode> geode = geodeWith(makeBoxAt(Vec3(0, 15.0f * g - 20.0f, -30), 1.0f));
        plain->addChild(geode.get());
        geodes.push_back(geode);
    }
    root->addChild(plain.get());

    // Both rigs live through all the changes. A rig made anew for each step could not show data
    // left over from an earlier cull.
    CullRig fast;
    CullRig reference;
    reference.cv = new NodeByNodeCullVisitor;
    ref_ptr<kiv::StateSet> red = new kiv::StateSet;
    ref_ptr<kiv::StateSet> blue = new kiv::StateSet;
    ref_ptr<NoTraverse> callback = new NoTraverse;
    ref_ptr<CullAndNotePath> drawableCallback = new CullAndNotePath;

    // The changes build on one another: a step works on the scene as the step before left it, and
    // several first undo the previous one. The empty first step compares the untouched scene.
    const std::vector<std::function<void()> > changes = {
        [] {},
        [&] { geodes[1]->setNodeMask(0); },
        [&] { geodes[1]->setNodeMask(0xFFFFFFFFu); geodes[2]->setStateSet(red.get()); },
        [&] { geodes[2]->setStateSet(blue.get()); geodes[11]->setStateSet(red.get()); },
        [&] { geodes[3]->setCullCallback(callback.get()); },
        [&] { geodes[3]->setCullCallback(nullptr); geodes[4]->getDrawable(0)->setCullCallback(drawableCallback.get()); },
        [&] { geodes[4]->getDrawable(0)->setCullCallback(nullptr); geodes[0]->setDrawable(0, makeBoxAt(Vec3(-30, 0, 0), 0.5f)); },
        [&] { geodes[0]->setDrawable(0, makeBoxAt(Vec3(0, 0, 0), 0.5f)); },
        [&] { geodes[5]->setCullingActive(false); },
        [&] { geodes[12]->addDrawable(makeBoxAt(Vec3(2, 0, -30), 1.0f)); },
        [&] { transforms[0]->removeChild(geodes[2].get()); plain->addChild(geodes[2].get()); },
        [&] { transforms[1]->setMatrix(kiv::Matrixd::translate(Vec3(10, 0, -20))); },
        [&] { static_cast<kiv::Vec3Array*>(static_cast<kiv::Geometry*>(geodes[6]->getDrawable(0))->getVertexArray())->at(0) = Vec3(0, 0, 40);
              // Writing into the vertex array does not by itself renew the bound, hence
              // dirtyBound(). The moved corner ends up behind the eye, so the box now stretches
              // through the eye's plane.
              geodes[6]->getDrawable(0)->dirtyBound(); },
        [&] { plain->setNodeMask(0); },
        [&] { plain->setNodeMask(1); transforms[0]->setChild(0, geodes[7].get()); },
        // What the cull keeps of a geode's one drawable: its StateSet, data variance, bound
        // and cull callback.
        [&] { geodes[1]->getDrawable(0)->setStateSet(red.get()); geodes[11]->getDrawable(0)->setStateSet(blue.get()); },
        [&] { geodes[1]->getDrawable(0)->setStateSet(nullptr); geodes[11]->getDrawable(0)->setDataVariance(kiv::Object::DYNAMIC); },
        [&] { geodes[9]->getDrawable(0)->setInitialBound(kiv::BoundingBox(-2, -0.5f, -0.5f, -1, 0.5f, 0.5f)); },
        [&] { geodes[1]->getDrawable(0)->setCullCallback(drawableCallback.get()); },
        [&] { geodes[1]->getDrawable(0)->setCullCallback(nullptr); geodes[11]->getDrawable(0)->setDataVariance(kiv::Object::STATIC); },
    };

    // Names the change in the messages, counted from 0: step 4 is the one that gives geodes[3] its
    // cull callback.
    std::size_t step = 0;
    for (const auto& change : changes)
    {
        change();
        // Both visitors cull the same scene after the same change. A difference thus means that
        // one of them used something the change had made out of date.
        fast.cull(root.get());
        reference.cull(root.get());
        std::vector<const kiv::Drawable*> fastDrawables, referenceDrawables;
        std::vector<std::vector<const kiv::StateSet*> > fastChains, referenceChains;
        const std::vector<double> fastNumbers = filedSummary(fast, fastDrawables, fastChains);
        const std::vector<double> referenceNumbers = filedSummary(reference, referenceDrawables, referenceChains);
        // The order is compared too, not just the set of drawables.
        EXPECT_EQ(fastDrawables, referenceDrawables) << "after change " << step;
        EXPECT_EQ(fastChains, referenceChains) << "after change " << step;
        // The numbers are compared exactly: the two ways through the scene have to arrive at the
        // same depths, translations and planes without any tolerance.
        EXPECT_EQ(fastNumbers, referenceNumbers) << "after change " << step;
        ++step;
    }
    // The changes did change what is filed (the comparison is not between two empty lists).
    std::vector<const kiv::Drawable*> drawables;
    std::vector<std::vector<const kiv::StateSet*> > chains;
    filedSummary(fast, drawables, chains);
    EXPECT_GE(drawables.size(), 4u);
    // The node callback is in place for one step, and two visitors cull in that step.
    EXPECT_EQ(callback->calls, 2);
    // Both visitors called the drawable's callback with its geode at the end of the path.
    const std::vector<const kiv::Node*> expectedEnds = {geodes[4].get(), geodes[4].get(), geodes[1].get(), geodes[1].get()};
    // The drawable callback is in place for one step on geodes[4] and later for one step on
    // geodes[1]. Two visitors in each step make four calls.
    EXPECT_EQ(drawableCallback->pathEnds, expectedEnds);
}

TEST(CullVisitorCulling, SwitchAndLodChooseActiveChildren)
{
    CullRig rig;
    ref_ptr<kiv::Switch> sw = new kiv::Switch;
    // Both boxes are visible and in the same place, so only the flag given to addChild() can
    // separate them.
    ref_ptr<kiv::Geometry> on = makeBoxAt(Vec3(0, 0, -10), 1);
    ref_ptr<kiv::Geometry> off = makeBoxAt(Vec3(0, 0, -10), 1);
    sw->addChild(geodeWith(on.get()), true);
    sw->addChild(geodeWith(off.get()), false);

    // The eye is 20 units from the centre, which falls in the range 15 to 1000 and selects the far
    // level.
    ref_ptr<kiv::LOD> lod = new kiv::LOD;
    ref_ptr<kiv::Geometry> nearLevel = makeBoxAt(Vec3(0, 0, -20), 1);
    ref_ptr<kiv::Geometry> farLevel = makeBoxAt(Vec3(0, 0, -20), 1);
    lod->addChild(geodeWith(nearLevel.get()), 0.0f, 15.0f);
    lod->addChild(geodeWith(farLevel.get()), 15.0f, 1000.0f);

    // Pixel-size ranges: the 20-unit box at depth 40 covers some 60 pixels.
    ref_ptr<kiv::LOD> pixelLod = new kiv::LOD;
    pixelLod->setRangeMode(kiv::LOD::PIXEL_SIZE_ON_SCREEN);
    ref_ptr<kiv::Geometry> detailed = makeBoxAt(Vec3(0, 0, -40), 10);
    ref_ptr<kiv::Geometry> coarse = makeBoxAt(Vec3(0, 0, -40), 10);
    // In this mode the ranges are pixels: some 60 pixels lie above 20, so the detailed child is
    // chosen although the coarse one comes first.
    pixelLod->addChild(geodeWith(coarse.get()), 0.0f, 20.0f);
    pixelLod->addChild(geodeWith(detailed.get()), 20.0f, 1e6f);

    ref_ptr<kiv::Group> root = new kiv::Group;
    root->addChild(sw.get());
    root->addChild(lod.get());
    root->addChild(pixelLod.get());
    rig.cull(root.get());
    auto drawn = drawablesOf(rig.graph.get());
    EXPECT_TRUE(contains(drawn, on.get()));
    EXPECT_FALSE(contains(drawn, off.get()));
    EXPECT_FALSE(contains(drawn, nearLevel.get()));
    EXPECT_TRUE(contains(drawn, farLevel.get()));
    EXPECT_TRUE(contains(drawn, detailed.get()));
    EXPECT_FALSE(contains(drawn, coarse.get()));

    // A larger LOD scale makes the node count as farther and smaller.
    rig.cv->setLODScale(100.0f);
    // With the scale at 100 the same 60 pixels count as fewer than 20, and the choice flips to the
    // coarse child.
    rig.cull(root.get());
    drawn = drawablesOf(rig.graph.get());
    EXPECT_TRUE(contains(drawn, coarse.get()));
    EXPECT_FALSE(contains(drawn, detailed.get()));
}

TEST(CullVisitorCulling, BillboardDrawablesTurnToTheEyeWithAMatrixEach)
{
    CullRig rig;
    ref_ptr<kiv::Billboard> billboard = new kiv::Billboard;
    billboard->setMode(kiv::Billboard::POINT_ROT_EYE);
    // The normal is the side of the drawable that is to face the eye; the check at the end follows
    // this vector into eye space.
    billboard->setNormal(Vec3(0, 0, 1));
    ref_ptr<kiv::Geometry> a = makeBoxAt(Vec3(0, 0, 0), 1);
    ref_ptr<kiv::Geometry> b = makeBoxAt(Vec3(0, 0, 0), 1);
    billboard->addDrawable(a.get(), Vec3(20, 0, -3));  // (-3, 0, -20) and (3, 0, -20) once turned
    billboard->addDrawable(b.get(), Vec3(20, 0, 3));
    // Seen through a transform turned a quarter round: the drawables still face the eye.
    ref_ptr<kiv::MatrixTransform> turned = new kiv::MatrixTransform(kiv::Matrixd::rotate(M_PI / 2, 0.0, 1.0, 0.0));
    // An identity translation: it adds a level above the turned transform without moving anything.
    ref_ptr<kiv::MatrixTransform> placed = new kiv::MatrixTransform(kiv::Matrixd::translate(0, 0, 0));
    turned->addChild(billboard.get());
    placed->addChild(turned.get());

    rig.cull(placed.get());
    std::vector<const kivUtil::RenderLeaf*> leaves;
    collectLeaves(rig.graph.get(), leaves);
    ASSERT_EQ(leaves.size(), 2u);
    // The two positions lie on opposite sides of the view axis and need different turns, so a
    // shared matrix could not be right for both.
    EXPECT_NE(leaves[0]->_modelview.get(), leaves[1]->_modelview.get()) << "one matrix per drawable";
    for (const kivUtil::RenderLeaf* leaf : leaves)
    {
        const kiv::Matrixd& m = *leaf->_modelview;
        // The drawable's normal (0,0,1) in eye space points back at the eye (+z), and its
        // origin lies where its position lands under the transform.
        kiv::Vec3d normalEye = kiv::Matrixd::transform3x3(kiv::Vec3d(0, 0, 1), m);
        // The point is multiplied by the full matrix to pick up the translation, while the normal
        // above goes through the 3x3 part alone.
        kiv::Vec3d originEye = kiv::Vec3d(0, 0, 0) * m;
        normalEye.normalize();
        kiv::Vec3d toEye = -originEye;
        toEye.normalize();
        // The product of two unit vectors is the cosine of the angle between them; 0.999 allows
        // about 2.6 degrees. Without the billboard's turn the normal would point along x, and the
        // product would be about 0.15 in size.
        EXPECT_GT(normalEye * toEye, 0.999) << "faces the eye";
        EXPECT_NEAR(leaf->_depth, -originEye.z(), 1e-4) << "depth of the position under the unrotated model-view";
    }
}

// ---- filing ------------------------------------------------------------------------------

TEST(CullVisitorFiling, TwoDrawablesSharingAStateSetUnderOneTransform)
{
    // The geometries carry the one StateSet in the scene, so its graph node has to hang directly
    // below the root and hold both leaves.
    CullRig rig;
    ref_ptr<kiv::MatrixTransform> mt = new kiv::MatrixTransform(kiv::Matrixd::translate(0, 0, -10));
    ref_ptr<kiv::StateSet> ss = new kiv::StateSet;
    ref_ptr<kiv::Geometry> a = makeBoxAt(Vec3(0, 0, 0), 1);
    ref_ptr<kiv::Geometry> b = makeBoxAt(Vec3(1, 0, 0), 1);
    a->setStateSet(ss.get());
    b->setStateSet(ss.get());
    ref_ptr<kiv::Geode> geode = new kiv::Geode;
    geode->addDrawable(a.get());
    geode->addDrawable(b.get());
    mt->addChild(geode.get());

    rig.cull(mt.get());
    ASSERT_EQ(rig.graph->_children.size(), 1u);
    const kivUtil::StateGraph* node = rig.graph->_children.begin()->second.get();
    EXPECT_EQ(node->getStateSet(), ss.get());
    ASSERT_EQ(node->_leaves.size(), 2u);
    // The same matrix object, not merely equal values: both drawables are filed under a single
    // model-view.
    EXPECT_EQ(node->_leaves[0]->_modelview.get(), node->_leaves[1]->_modelview.get());
    EXPECT_EQ(node->_leaves[0]->_projection.get(), rig.projection.get());
    EXPECT_DOUBLE_EQ((*node->_leaves[0]->_modelview)(3, 2), -10.0);
    // The centre of the first box is at z -10 in eye space, and depth is counted positive away
    // from the eye.
    EXPECT_FLOAT_EQ(node->_leaves[0]->_depth, 10.0f);
    // The graph node is listed once in the stage although two leaves were filed under it; listed
    // twice, it would be drawn twice.
    ASSERT_EQ(rig.stage->getStateGraphList().size(), 1u);
    EXPECT_EQ(rig.stage->getStateGraphList()[0], node);
}

TEST(CullVisitorFiling, BinDetailsWithAndWithoutNestingAndUnderOverride)
{
    // The fields override and nested set up the two StateSets; the last two say in which bin the
    // drawable has to land and whether that bin is a child of bin 5 or of the stage.
    struct Case { const char* name; bool override; bool nested; int expectedBin; bool expectedUnderBin5; };
    const Case cases[] = {
        {"override bin 5 keeps its own choice for the subtree", true, false, 5, false},
        {"no override: inner bin 10 under the stage", false, false, 10, false},
        {"no override, nested: inner bin 10 under bin 5", false, true, 10, true},
    };
    for (const Case& c : cases)
    {
        CullRig rig;
        ref_ptr<kiv::Group> outer = new kiv::Group;
        outer->getOrCreateStateSet()->setRenderBinDetails(5, "RenderBin",
            c.override ? kiv::StateSet::OVERRIDE_RENDERBIN_DETAILS : kiv::StateSet::USE_RENDERBIN_DETAILS);
        ref_ptr<kiv::Geometry> g = makeBoxAt(Vec3(0, 0, -10), 1);
        g->getOrCreateStateSet()->setRenderBinDetails(10, "DepthSortedBin");
        // The nesting flag is on the inner StateSet, the one whose bin is being placed.
        g->getOrCreateStateSet()->setNestRenderBins(c.nested);
        outer->addChild(geodeWith(g.get()));
        rig.cull(outer.get());

        const kivUtil::RenderBin::RenderBinList& bins = rig.stage->getRenderBinList();
        // Bin 5 has to exist in all three cases, even where the drawable goes elsewhere, because
        // entering the outer group already asks for it.
        ASSERT_EQ(bins.count(5), 1u) << c.name;
        kivUtil::RenderBin* bin5 = bins.at(5).get();
        // Each look-up asks count() before at(), which would throw for a missing number. A missing
        // bin stays null and fails below with the name of the case.
        kivUtil::RenderBin* target = nullptr;
        if (c.expectedBin == 5) target = bin5;
        else if (c.expectedUnderBin5) target = bin5->getRenderBinList().count(10) ? bin5->getRenderBinList().at(10).get() : nullptr;
        else target = bins.count(10) ? bins.at(10).get() : nullptr;
        ASSERT_NE(target, nullptr) << c.name;
        ASSERT_EQ(target->getStateGraphList().size(), 1u) << c.name;
        EXPECT_EQ(target->getStateGraphList()[0]->_leaves[0]->getDrawable(), g.get()) << c.name;
        EXPECT_EQ(rig.cv->getCurrentRenderBin(), rig.stage.get()) << c.name << ": back at the stage after the pops";
    }
}

TEST(CullVisitorFiling, ChildBinsComeBackEachFrameWithTheirPrototypesSettings)
{
    CullRig rig;
    ref_ptr<kiv::Geometry> g = makeBoxAt(Vec3(0, 0, -10), 1);
    g->getOrCreateStateSet()->setRenderBinDetails(7, "DepthSortedBin");
    ref_ptr<kiv::Geode> geode = geodeWith(g.get());
    rig.cull(geode.get());
    ASSERT_EQ(rig.stage->getRenderBinList().count(7), 1u);
    // Held by a counted reference so that it can still be examined after the stage has dropped it.
    ref_ptr<kivUtil::RenderBin> first = rig.stage->getRenderBinList().at(7).get();
    EXPECT_EQ(first->getSortMode(), kivUtil::RenderBin::SORT_BACK_TO_FRONT);
    // A setting the next cull must not see again: if the bin object is reused, it has to take the
    // prototype's sort mode once more.
    first->setSortMode(kivUtil::RenderBin::SORT_BY_STATE);  // changed by the application

    // Reset by hand, ahead of the reset inside cull(), to look at the state in between: no child
    // bins in the stage and no graph nodes left in the held bin.
    rig.stage->reset();
    EXPECT_TRUE(rig.stage->getRenderBinList().empty()) << "reset still drops the child bins";
    EXPECT_TRUE(first->getStateGraphList().empty());

    rig.cull(geode.get());
    ASSERT_EQ(rig.stage->getRenderBinList().count(7), 1u);
    kivUtil::RenderBin* second = rig.stage->getRenderBinList().at(7).get();
    EXPECT_EQ(second->getSortMode(), kivUtil::RenderBin::SORT_BACK_TO_FRONT) << "as a fresh clone of the prototype";
    // The same StateSet object as the prototype's, compared by address.
    EXPECT_EQ(second->getStateSet(), kivUtil::RenderBin::getRenderBinPrototype("DepthSortedBin")->getStateSet());
    EXPECT_EQ(second->getParent(), rig.stage.get());
    ASSERT_EQ(second->getStateGraphList().size(), 1u);

    // A bin name without a prototype warns again every frame, as a new fallback bin does.
    ref_ptr<kiv::Geometry> unknown = makeBoxAt(Vec3(0, 0, -10), 1);
    unknown->getOrCreateStateSet()->setRenderBinDetails(8, "NoSuchBin");
    // Begins after the earlier culls, so just the two culls below are counted, with one warning
    // expected from each.
    kivtest::NotifyCapture capture;
    rig.cull(geodeWith(unknown.get()));
    rig.cull(geodeWith(unknown.get()));
    EXPECT_EQ(capture.count(kiv::WARN, "Warning: RenderBin \"NoSuchBin\" implemention not found"), 2);
}

TEST(CullVisitorFiling, ClearNodeSetsTheStageClear)
{
    CullRig rig;
    ref_ptr<kiv::ClearNode> clear = new kiv::ClearNode;
    // With no clear required, the stage's mask must come out as 0 after the cull.
    clear->setRequiresClear(false);
    rig.cull(clear.get());
    EXPECT_EQ(rig.stage->getClearMask(), 0u);

    clear->setRequiresClear(true);
    clear->setClearColor(kiv::Vec4(0.25f, 0.5f, 0.75f, 1.0f));
    // Colour alone, without depth, so the mask found in the stage can be recognised as the node's
    // own choice.
    clear->setClearMask(GL_COLOR_BUFFER_BIT);
    rig.cull(clear.get());
    EXPECT_EQ(rig.stage->getClearMask(), static_cast<GLbitfield>(GL_COLOR_BUFFER_BIT));
    EXPECT_EQ(rig.stage->getClearColor(), kiv::Vec4(0.25f, 0.5f, 0.75f, 1.0f));
}

TEST(CullVisitorFiling, NaNDepthIsDroppedWithItsNotice)
{
    CullRig rig;
    // With fitting switched off, the infinite bound is not measured for near and far, and the test
    // is left with the leaf's depth alone.
    rig.cv->setComputeNearFarMode(kiv::CullSettings::DO_NOT_COMPUTE_NEAR_FAR);
    const float inf = std::numeric_limits<float>::infinity();
    ref_ptr<kiv::Geometry> g = new kiv::Geometry;
    g->setInitialBound(kiv::BoundingBox(-inf, -inf, -inf, inf, inf, inf));  // centre inf - inf
    ref_ptr<kiv::Geode> geode = geodeWith(g.get());
    // Keeps the geode from being dropped by a bound test, so that its drawable gets as far as the
    // depth calculation.
    geode->setCullingActive(false);
    ref_ptr<kiv::Geometry> fine = makeBoxAt(Vec3(0, 0, -10), 1);
    ref_ptr<kiv::Group> root = new kiv::Group;
    root->addChild(geode.get());
    root->addChild(geodeWith(fine.get()));

    kivtest::NotifyCapture capture;
    rig.cull(root.get());
    EXPECT_EQ(capture.count(kiv::NOTICE, "CullVisitor::apply(Geode&) detected NaN,"), 1);
    EXPECT_TRUE(capture.contains("    depth=nan, center=("));
    EXPECT_TRUE(capture.contains("    matrix={"));
    // The bad drawable is left out by itself; the box in the next geode is filed as usual.
    auto drawn = drawablesOf(rig.graph.get());
    EXPECT_FALSE(contains(drawn, g.get()));
    EXPECT_TRUE(contains(drawn, fine.get()));
}

TEST(CullVisitorFiling, LeafPoolReusesExactlyTheLeavesItHandedOut)
{
    CullRig rig;
    ref_ptr<kiv::Group> root = new kiv::Group;
    // Three boxes at depths 10, 11 and 12 need three leaves, which is the pool size expected after
    // the first cull.
    for (int i = 0; i < 3; ++i) root->addChild(geodeWith(makeBoxAt(Vec3(0, 0, -10.0f - i), 0.5f)));
    rig.cull(root.get());
    ASSERT_EQ(rig.cv->getRenderLeafPoolIndex(), 3u);
    std::vector<const kivUtil::RenderLeaf*> first(rig.cv->getRenderLeafPool().size());
    // Bare addresses, kept for comparison and not for access. No reference is added, which would
    // make the pool treat the leaves as held.
    for (std::size_t i = 0; i < first.size(); ++i) first[i] = rig.cv->getRenderLeafPool()[i].get();

    rig.cull(root.get());
    ASSERT_EQ(rig.cv->getRenderLeafPool().size(), 3u);
    std::vector<const kivUtil::RenderLeaf*> second;
    collectLeaves(rig.graph.get(), second);
    // Together with the unchanged pool size this shows reuse: no leaf in the graph is a new one.
    for (const auto* leaf : second) EXPECT_TRUE(std::find(first.begin(), first.end(), leaf) != first.end());

    // A leaf someone else still holds is skipped with the notice and a new one made.
    ref_ptr<kivUtil::RenderLeaf> held = rig.cv->getRenderLeafPool()[0].get();
    kivtest::NotifyCapture capture;
    rig.cull(root.get());
    EXPECT_EQ(capture.count(kiv::NOTICE, "Warning:createOrReuseRenderLeaf() skipping multiply refrenced entry."), 1);
    EXPECT_EQ(rig.cv->getRenderLeafPool().size(), 4u);
    EXPECT_EQ(held->getDrawable(), nullptr) << "reset by the visitor, not reused";
}

// Pooled leaves keep their drawables from one cull to the next (a steady frame refills them
// without touching reference counts); a drawable gone from the scene must still be released by
// the end of the next cull, whether its leaf is refilled with another drawable or left over.
TEST(CullVisitorFiling, DrawableRemovedFromTheSceneIsReleasedByTheEndOfTheNextCull)
{
    struct Case { const char* name; std::vector<int> removed; };
    // Leaves are refilled in filing order. With box 0 removed, leaf 0 takes box 1, leaf 1 box 2,
    // leaf 2 box 3, and leaf 3 is left over with box 3 still in it. With box 3 removed, the
    // left-over leaf is the one that held the removed box.
    const Case cases[] = {
        {"first removed: its leaf is refilled", {0}},
        {"last removed: its leaf is left over", {3}},
        {"middle two removed", {1, 2}},
        {"all removed", {0, 1, 2, 3}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CullRig rig;
        ref_ptr<kiv::Group> root = new kiv::Group;
        std::vector<ref_ptr<kiv::Geometry> > boxes;
        std::vector<ref_ptr<kiv::Geode> > geodes;
        for (int i = 0; i < 4; ++i)
        {
            boxes.push_back(makeBoxAt(Vec3(0, 0, -10.0f - i), 0.5f));
            geodes.push_back(geodeWith(boxes.back().get()));
            root->addChild(geodes.back().get());
        }
        rig.cull(root.get());
        // The first cull fills the pool; the second is the steady frame in which the leaves are
        // refilled with the drawables they already hold.
        rig.cull(root.get());
        ASSERT_EQ(drawablesOf(rig.graph.get()).size(), 4u);

        for (int i : c.removed) root->removeChild(geodes[i].get());
        // Gives up the test's own references to the geodes. A removed geode is then destroyed and
        // lets go of its box; the others live on below the root.
        geodes.clear();
        rig.cull(root.get());

        auto drawn = drawablesOf(rig.graph.get());
        EXPECT_EQ(drawn.size(), 4u - c.removed.size());
        for (int i = 0; i < 4; ++i)
        {
            bool removed = std::find(c.removed.begin(), c.removed.end(), i) != c.removed.end();
            EXPECT_EQ(contains(drawn, boxes[i].get()), !removed) << "box " << i;
            if (removed)
            {
                // The one remaining reference is that of the boxes vector. A leaf still holding
                // the box would make it 2.
                EXPECT_EQ(boxes[i]->referenceCount(), 1) << "box " << i << " still held after the cull";
            }
        }
        // Every leaf of the pool that this cull did not hand out holds nothing.
        for (std::size_t i = rig.cv->getRenderLeafPoolIndex(); i < rig.cv->getRenderLeafPool().size(); ++i)
            EXPECT_EQ(rig.cv->getRenderLeafPool()[i]->getDrawable(), nullptr) << "leaf " << i;
    }
}

// Pooled leaves keep their matrices from one cull to the next as well. A pooled matrix that
// someone else holds must still never be overwritten: neither while a kept leaf holds it too,
// nor once that leaf has been refilled with another matrix before the pool comes to it.
TEST(CullVisitorFiling, HeldPooledMatrixIsNotOverwrittenWhileKeptLeavesHoldItToo)
{
    struct Case { const char* name; int geodesBeforeTransform; };
    const Case cases[] = {
        {"the kept leaf is refilled with the same matrix", 0},
        {"the kept leaf is refilled with the view matrix first", 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CullRig rig;
        ref_ptr<kiv::Group> root = new kiv::Group;
        ref_ptr<kiv::Geometry> first = makeBoxAt(Vec3(0, 0, -10), 0.5f);
        // Directly under the root, this box is filed with the view matrix, whereas the box under
        // the transform needs a matrix from the pool. The two cases depend on that difference.
        root->addChild(geodeWith(first.get()));
        ref_ptr<kiv::Geometry> moved = makeBoxAt(Vec3(0, 0, 0), 0.5f);
        ref_ptr<kiv::MatrixTransform> transform = new kiv::MatrixTransform(kiv::Matrixd::translate(1, 0, -10));
        transform->addChild(geodeWith(moved.get()));
        root->addChild(transform.get());
        // Finds a leaf by its drawable, because the position in the pool shifts when geodes are
        // inserted; null if the drawable was not filed.
        auto leafOf = [&rig](const kiv::Drawable* drawable) -> const kivUtil::RenderLeaf* {
            std::vector<const kivUtil::RenderLeaf*> leaves;
            collectLeaves(rig.graph.get(), leaves);
            for (const auto* leaf : leaves)
                if (leaf->getDrawable() == drawable) return leaf;
            return nullptr;
        };
        rig.cull(root.get());
        rig.cull(root.get());

        // The matrix the transform's leaf was filed with, held from outside.
        const kivUtil::RenderLeaf* movedLeaf = leafOf(moved.get());
        ASSERT_NE(movedLeaf, nullptr);
        ref_ptr<kiv::RefMatrixd> held = movedLeaf->_modelview.get();
        ASSERT_TRUE(held.valid());
        // Makes sure the held matrix came from the pool. The view matrix belongs to the rig and
        // would prove nothing here.
        ASSERT_NE(held.get(), rig.view.get());
        // A copy of the values, to be compared after the next cull with what the held object
        // contains by then.
        const kiv::Matrixd heldValue = *held;

        // Geodes in front of the transform shift its leaf to a later pool entry, so the entry
        // that held the matrix is refilled with the view matrix before the transform asks the
        // pool for one.
        for (int i = 0; i < c.geodesBeforeTransform; ++i)
            root->insertChild(0, geodeWith(makeBoxAt(Vec3(-1.0f - i, 0, -10), 0.5f)));
        // A different translation, so that writing it into the held matrix would be noticed.
        transform->setMatrix(kiv::Matrixd::translate(-1, 0, -12));
        rig.cull(root.get());

        EXPECT_TRUE(*held == heldValue) << "a matrix held elsewhere was overwritten";
        movedLeaf = leafOf(moved.get());
        ASSERT_NE(movedLeaf, nullptr);
        // The transform's leaf must have been given another matrix object, and the next line
        // checks that this one carries the new translation.
        EXPECT_NE(movedLeaf->_modelview.get(), held.get());
        EXPECT_TRUE(*movedLeaf->_modelview == kiv::Matrixd::translate(-1, 0, -12));

        // Once let go of, the matrix is the pool's again: the next cull reuses it.
        const kiv::RefMatrixd* released = held.get();
        // Only the address is remembered. The pool's reference keeps the matrix in existence, so
        // the comparison after the cull is with a live object.
        held = nullptr;
        rig.cull(root.get());
        movedLeaf = leafOf(moved.get());
        ASSERT_NE(movedLeaf, nullptr);
        EXPECT_EQ(movedLeaf->_modelview.get(), released);
    }
}

// ---- near and far --------------------------------------------------------------------------

// The depth in normalised device coordinates of eye depth d under projection p.
double ndcDepth(const kiv::Matrixd& p, double d)
{
    // The point (0, 0, -d, 1) as a row vector times p: the upper part is clip z, the lower part is
    // w. For a perspective with near 1 and far 1000, d = 1 gives -1 and d = 1000 gives 1.
    return (-d * p(2, 2) + p(3, 2)) / (-d * p(2, 3) + p(3, 3));
}

TEST(CullVisitorNearFar, BoundingVolumeModeFitsThePerspective)
{
    struct Case { double ratio; double expectedNear; };
    // The box spans depths 10 to 20, which a margin of 2 percent widens to 9.8 and 20.4. The near
    // plane may not go below ratio times far: 0.0005 * 20 = 0.01 leaves 9.8 standing, while 0.5 *
    // 20 = 10 raises it to 10.
    const Case cases[] = {{0.0005, 9.8}, {0.5, 10.0}};
    for (const Case& c : cases)
    {
        CullRig rig;
        rig.cv->setNearFarRatio(c.ratio);
        ref_ptr<kiv::Geometry> box = makeBox(Vec3(-1, -1, -20), Vec3(1, 1, -10));
        rig.cull(geodeWith(box.get()));
        // The calculated planes are the measured ones, without the margin; the margin shows up in
        // the projection matrix alone.
        EXPECT_DOUBLE_EQ(rig.cv->getCalculatedNearPlane(), 10.0);
        EXPECT_DOUBLE_EQ(rig.cv->getCalculatedFarPlane(), 20.0);
        EXPECT_NEAR(ndcDepth(*rig.projection, c.expectedNear), -1.0, 1e-9) << c.ratio;
        EXPECT_NEAR(ndcDepth(*rig.projection, 20.4), 1.0, 1e-9) << c.ratio;
    }
}

TEST(CullVisitorNearFar, ClampingRuleNumbers)
{
    kivUtil::CullVisitor* cvRaw = new kivUtil::CullVisitor;
    ref_ptr<kivUtil::CullVisitor> cv = cvRaw;

    kiv::Matrixd ortho = kiv::Matrixd::ortho(-1, 1, -1, 1, 1, 100);
    // An orthographic range is widened by 1 on each side, and the widened values are written back
    // to the two arguments.
    double znear = 10.0, zfar = 20.0;
    ASSERT_TRUE(cv->clampProjectionMatrix(ortho, znear, zfar));
    EXPECT_DOUBLE_EQ(znear, 9.0);
    EXPECT_DOUBLE_EQ(zfar, 21.0);
    // The usual orthographic terms -2 / (far - near) and -(far + near) / (far - near), with near 9
    // and far 21.
    EXPECT_DOUBLE_EQ(ortho(2, 2), -2.0 / 12.0);
    EXPECT_DOUBLE_EQ(ortho(3, 2), -30.0 / 12.0);

    kiv::Matrixf orthof(kiv::Matrixd::ortho(-1, 1, -1, 1, 1, 100));
    znear = 5.0;
    // A depth range of 1e-7 is too thin to divide by, so it is first spread around its mean. The
    // float matrix goes through the same rule.
    zfar = 5.0000001;
    ASSERT_TRUE(cv->clampProjectionMatrix(orthof, znear, zfar));
    double mean = (5.0 + 5.0000001) * 0.5;
    EXPECT_NEAR(znear, mean - 1e-6 - 1.0, 1e-12) << "spread by 1e-6, then the orthographic margin of 1";
    EXPECT_NEAR(zfar, mean + 1e-6 + 1.0, 1e-12);

    kiv::Matrixd perspective;
    perspective.makePerspective(60.0, 1.0, 1.0, 100.0);
    kiv::Matrixd before = perspective;
    // Near beyond far cannot be fitted: the call returns false and leaves the matrix and both
    // values as they were.
    znear = 20.0;
    zfar = 10.0;
    kivtest::NotifyCapture capture;
    EXPECT_FALSE(cv->clampProjectionMatrix(perspective, znear, zfar));
    EXPECT_EQ(perspective, before);
    EXPECT_DOUBLE_EQ(znear, 20.0);
    EXPECT_EQ(capture.count(kiv::INFO, "_clampProjectionMatrix not applied, invalid depth range, znear = 20  zfar = 10"), 1);
}

TEST(CullVisitorNearFar, NearAboveFarIsSwappedWithAWarningOnlyBeyondRounding)
{
    ref_ptr<kivUtil::CullVisitor> cv = new kivUtil::CullVisitor;
    cv->reset();  // corner selectors for the look vector (0, 0, -1): near 4, far 3
    kivtest::NotifyCapture capture;

    // Turned half way round, the selected "near" corner is the far one.
    kiv::Matrixd turned = kiv::Matrixd::rotate(M_PI, 0.0, 1.0, 0.0) * kiv::Matrixd::translate(0, 0, -50);
    // Under this matrix the box's z = 1 side lands at depth 51 and its z = -1 side at 49. The
    // corner chosen as near therefore gives 51 and the far one 49, and they have to change places.
    EXPECT_TRUE(cv->updateCalculatedNearFar(turned, kiv::BoundingBox(-1, -1, -1, 1, 1, 1)));
    EXPECT_EQ(capture.count(kiv::WARN, "Warning: CullVisitor::updateCalculatedNearFar(.) near>far in range calculation,\n"), 1);
    // The message shows the values after the swap.
    EXPECT_TRUE(capture.contains("         correcting by swapping values d_near=49 dfar=51"));
    EXPECT_DOUBLE_EQ(cv->getCalculatedNearPlane(), 49.0);
    EXPECT_DOUBLE_EQ(cv->getCalculatedFarPlane(), 51.0);

    // A box a hundred-thousandth deep: the swap is within rounding (0.001 of the depth) and silent.
    capture.clear();
    // The two depths differ by 2e-5, well below 0.001 * 50 = 0.05, so no warning is due.
    EXPECT_TRUE(cv->updateCalculatedNearFar(turned, kiv::BoundingBox(-1, -1, -1e-5f, 1, 1, 1e-5f)));
    EXPECT_FALSE(capture.contains("near>far"));

    // Wholly behind the eye: false, nothing measured.
    ref_ptr<kivUtil::CullVisitor> other = new kivUtil::CullVisitor;
    other->reset();
    // The box lies at z 9 to 11, behind the eye. A visitor of its own is used because the first
    // one already has 49 and 51 on record.
    EXPECT_FALSE(other->updateCalculatedNearFar(kiv::Matrixd::translate(0, 0, 10), kiv::BoundingBox(-1, -1, -1, 1, 1, 1)));
    EXPECT_EQ(other->getCalculatedNearPlane(), static_cast<double>(FLT_MAX));
}

TEST(CullVisitorNearFar, PrimitiveModeTakesTheNearestClippedPoint)
{
    CullRig rig;
    rig.cv->setComputeNearFarMode(kiv::CullSettings::COMPUTE_NEAR_FAR_USING_PRIMITIVES);
    // A ground triangle at y = -2 reaching from behind the eye (z = 50) to z = -50: its box
    // starts at depth -50, but the bottom frustum plane (y >= z) meets it at depth 2.
    ref_ptr<kiv::Vec3Array> v = new kiv::Vec3Array;
    // At depth 2 the triangle is still 96 units wide to each side, against 2 for the view. Its
    // slanted edges therefore do not matter there, and the bottom plane alone sets the nearest
    // visible point.
    v->push_back(Vec3(-200, -2, 50));
    v->push_back(Vec3(200, -2, 50));
    v->push_back(Vec3(0, -2, -50));
    ref_ptr<kiv::Geometry> ground = new kiv::Geometry;
    ground->setVertexArray(v.get());
    ground->addPrimitiveSet(new kiv::DrawArrays(GL_TRIANGLES, 0, 3));
    rig.cull(geodeWith(ground.get()));
    EXPECT_NEAR(rig.cv->getCalculatedNearPlane(), 2.0, 1e-4);
    // The far plane comes from the corner at z = -50, which needs no clipping and is therefore
    // exact.
    EXPECT_DOUBLE_EQ(rig.cv->getCalculatedFarPlane(), 50.0);
}

TEST(CullVisitorNearFar, NothingMeasuredLeavesTheProjection)
{
    CullRig rig;
    kiv::Matrixd before = *rig.projection;
    rig.cull(new kiv::Group);
    // Compared by value with the copy made before the cull. FLT_MAX is the starting value of the
    // near plane and here means that nothing was measured.
    EXPECT_EQ(static_cast<const kiv::Matrixd&>(*rig.projection), before);
    EXPECT_EQ(rig.cv->getCalculatedNearPlane(), static_cast<double>(FLT_MAX));
}

TEST(CullVisitorNearFar, ProjectionNodeFitsItsOwnScope)
{
    CullRig rig;
    ref_ptr<kiv::Projection> projectionNode = new kiv::Projection;
    kiv::Matrixd p;
    p.makePerspective(90.0, 1.0, 1.0, 1000.0);
    projectionNode->setMatrix(p);
    // Depth 10 to 20 inside the projection node, 30 to 40 for the box outside it. If both shared a
    // range, the visitor's near plane would end at 10 instead of 30.
    projectionNode->addChild(geodeWith(makeBox(Vec3(-1, -1, -20), Vec3(1, 1, -10))));
    ref_ptr<kiv::Group> root = new kiv::Group;
    root->addChild(projectionNode.get());
    root->addChild(geodeWith(makeBox(Vec3(-1, -1, -40), Vec3(1, 1, -30))));
    rig.cull(root.get());
    EXPECT_DOUBLE_EQ(rig.cv->getCalculatedNearPlane(), 30.0) << "the nested scope keeps its own range";
    std::vector<const kivUtil::RenderLeaf*> leaves;
    collectLeaves(rig.graph.get(), leaves);
    ASSERT_EQ(leaves.size(), 2u);
    // The order of the leaves in the graph is not relied on. The inner box has its centre at depth
    // 15 and the outer one at 35, so 20 separates them.
    const kivUtil::RenderLeaf* inner = leaves[0]->_depth < 20.0f ? leaves[0] : leaves[1];
    EXPECT_NE(inner->_projection.get(), rig.projection.get());
    // The inner projection is fitted by the inner box alone: 10 less 2 percent is 9.8.
    EXPECT_NEAR(ndcDepth(*inner->_projection, 9.8), -1.0, 1e-9);
}

// ---- cameras -------------------------------------------------------------------------------

kiv::Camera* preRenderCamera(int order, kiv::Node* child)
{
    // Makes a camera with a view of its own: an absolute frame, a 90 degree projection and a 32 x
    // 32 viewport, so that it does not depend on what surrounds it. The child may be null. The
    // caller takes ownership.
    kiv::Camera* camera = new kiv::Camera;
    camera->setRenderOrder(kiv::Camera::PRE_RENDER, order);
    camera->setReferenceFrame(kiv::Transform::ABSOLUTE_RF);
    camera->getProjectionMatrix().makePerspective(90.0, 1.0, 1.0, 100.0);
    camera->setViewport(0, 0, 32, 32);
    if (child) camera->addChild(child);
    return camera;
}

TEST(CullVisitorCameras, PreRenderStagesByOrderNumberCachedPerVisitor)
{
    CullRig rig;
    ref_ptr<kiv::Group> root = new kiv::Group;
    // Order 0 is added ahead of order -1, so the list has to be sorted by order number to pass;
    // insertion order would give the reverse.
    ref_ptr<kiv::Camera> zero = preRenderCamera(0, geodeWith(makeBoxAt(Vec3(0, 0, -10), 1)));
    ref_ptr<kiv::Camera> minusOne = preRenderCamera(-1, geodeWith(makeBoxAt(Vec3(0, 0, -10), 1)));
    root->addChild(zero.get());
    root->addChild(minusOne.get());

    rig.cull(root.get());
    const auto& pre = rig.stage->getPreRenderList();
    ASSERT_EQ(pre.size(), 2u);
    EXPECT_EQ(pre.front().first, -1);
    EXPECT_EQ(pre.front().second->getCamera(), minusOne.get());
    EXPECT_EQ(pre.back().second->getCamera(), zero.get());
    kivUtil::RenderStage* stageOfZero = pre.back().second.get();
    EXPECT_EQ(stageOfZero->getStateGraphList().size(), 1u) << "the camera's subgraph fills its own stage";
    // All geometry of this scene is below the two cameras, which leaves the main stage with
    // nothing of its own.
    EXPECT_TRUE(rig.stage->getStateGraphList().empty());

    rig.cull(root.get());
    ASSERT_EQ(rig.stage->getPreRenderList().size(), 2u);
    EXPECT_EQ(rig.stage->getPreRenderList().back().second.get(), stageOfZero) << "kept across frames";

    auto* cache = dynamic_cast<kivUtil::RenderStageCache*>(zero->getRenderingCache());
    ASSERT_NE(cache, nullptr);
    // Still one stage after two culls by the same visitor; a second rig with its own visitor then
    // adds the second.
    EXPECT_EQ(cache->getNumStages(), 1u);
    CullRig other;
    other.cull(root.get());
    EXPECT_EQ(cache->getNumStages(), 2u) << "one stage per visitor";
    EXPECT_NE(other.stage->getPreRenderList().back().second.get(), stageOfZero);
}

TEST(CullVisitorCameras, CulledTwiceInOneFrameResetsAndRefillsTheSameStage)
{
    CullRig rig;
    ref_ptr<kiv::Camera> camera = preRenderCamera(3, geodeWith(makeBoxAt(Vec3(0, 0, -10), 1)));
    ref_ptr<kiv::Group> root = new kiv::Group;
    // The same camera is a child twice, so a single cull visits it twice.
    root->addChild(camera.get());
    root->addChild(camera.get());
    rig.cull(root.get());
    const auto& pre = rig.stage->getPreRenderList();
    ASSERT_EQ(pre.size(), 2u);
    // Two entries in the list refer to one stage. That stage must hold the filing of one visit,
    // not the sum of both.
    EXPECT_EQ(pre.front().second, pre.back().second);
    EXPECT_EQ(pre.front().first, 3);
    ASSERT_EQ(pre.front().second->getStateGraphList().size(), 1u) << "the second cull reset the first one's filing";
    EXPECT_EQ(pre.front().second->getStateGraphList()[0]->_leaves.size(), 1u) << "and only its own leaf is drawn";
    EXPECT_EQ(dynamic_cast<kivUtil::RenderStageCache*>(camera->getRenderingCache())->getNumStages(), 1u);
}

TEST(CullVisitorCameras, ReferenceFramesAndInheritedClearColour)
{
    CullRig rig;
    *rig.view = kiv::Matrixd::translate(0, 0, -100);  // everything pushed 100 units away
    // Set once, ahead of three culls that each reset the stage; the inherited colour checked below
    // depends on it surviving reset().
    rig.stage->setClearColor(kiv::Vec4(0.1f, 0.2f, 0.3f, 0.4f));

    // At depth 110 the view is 220 units across 100 pixels. The box's diagonal of 17.3 units is
    // about 8 pixels there; a box with half width 1 would cover about 1.6 and fall below the 2
    // pixel limit.
    ref_ptr<kiv::Geometry> box = makeBoxAt(Vec3(0, 0, -10), 5);  // large enough on screen at depth 110
    ref_ptr<kiv::Camera> absolute = preRenderCamera(0, geodeWith(box.get()));
    absolute->setClearColor(kiv::Vec4(1, 0, 0, 1));
    rig.cull(absolute.get());
    kivUtil::RenderStage* stage = rig.stage->getPreRenderList().front().second.get();
    ASSERT_EQ(stage->getStateGraphList().size(), 1u);
    EXPECT_FLOAT_EQ(stage->getStateGraphList()[0]->_leaves[0]->_depth, 10.0f) << "the enclosing view is ignored";
    EXPECT_EQ(stage->getClearColor(), kiv::Vec4(1, 0, 0, 1));

    // Adds one bit to the camera's mask. Its own red then gives way to the colour of the enclosing
    // stage.
    absolute->setInheritanceMask(absolute->getInheritanceMask() | kiv::CullSettings::CLEAR_COLOR);
    rig.cull(absolute.get());
    EXPECT_EQ(rig.stage->getPreRenderList().front().second->getClearColor(), kiv::Vec4(0.1f, 0.2f, 0.3f, 0.4f));

    // Relative, post-multiplied, identity matrices: like a group for the matrices.
    ref_ptr<kiv::Camera> relative = new kiv::Camera;
    relative->setRenderOrder(kiv::Camera::NESTED_RENDER);
    relative->setReferenceFrame(kiv::Transform::RELATIVE_RF);
    relative->setTransformOrder(kiv::Camera::POST_MULTIPLY);
    relative->addChild(geodeWith(box.get()));
    rig.cull(relative.get());
    ASSERT_EQ(rig.stage->getStateGraphList().size(), 1u) << "a nested camera adds no stage";
    EXPECT_TRUE(rig.stage->getPreRenderList().empty());
    // The relative camera combines with the rig's view, so the 100 units of the view add to the
    // box's own 10.
    EXPECT_FLOAT_EQ(rig.stage->getStateGraphList()[0]->_leaves[0]->_depth, 110.0f);
}

// ---- bad input -----------------------------------------------------------------------------

TEST(CullVisitorBadInput, NothingCrashesAndTheRestIsCulledAsBefore)
{
    // The faulty nodes are all siblings under one root, so a problem with one of them can show in
    // how the others are culled.
    CullRig rig;
    ref_ptr<kiv::Group> root = new kiv::Group;
    root->addChild(new kiv::Group);   // empty group
    root->addChild(new kiv::Geode);   // geode without drawables

    const float nan = std::numeric_limits<float>::quiet_NaN();
    ref_ptr<kiv::Geometry> nanBound = new kiv::Geometry;
    nanBound->setInitialBound(kiv::BoundingBox(nan, nan, nan, nan, nan, nan));
    root->addChild(geodeWith(nanBound.get()));

    // Scaling by 0 squeezes the box into a single point and gives a matrix that has no inverse.
    ref_ptr<kiv::MatrixTransform> singular = new kiv::MatrixTransform(kiv::Matrixd::scale(0, 0, 0));
    singular->addChild(geodeWith(makeBoxAt(Vec3(0, 0, -10), 1)));
    root->addChild(singular.get());

    kiv::Matrixd nanMatrix;
    // The identity except for one NaN in the x translation, which spreads to the bounds of
    // everything below.
    nanMatrix(3, 0) = static_cast<double>(nan);
    ref_ptr<kiv::MatrixTransform> nanTransform = new kiv::MatrixTransform;
    nanTransform->setMatrix(nanMatrix);
    nanTransform->addChild(geodeWith(makeBoxAt(Vec3(0, 0, -10), 1)));
    root->addChild(nanTransform.get());

    ref_ptr<kiv::Projection> flat = new kiv::Projection;
    kiv::Matrixd flatMatrix;
    flatMatrix(2, 2) = 0.0;  // near = far: no depth at all
    flat->setMatrix(flatMatrix);
    flat->addChild(geodeWith(makeBoxAt(Vec3(0, 0, -10), 1)));
    root->addChild(flat.get());

    ref_ptr<kiv::Camera> noViewport = new kiv::Camera;
    noViewport->setRenderOrder(kiv::Camera::PRE_RENDER);
    noViewport->addChild(geodeWith(makeBoxAt(Vec3(0, 0, -10), 1)));
    root->addChild(noViewport.get());

    // Added after all the faulty nodes. If one of them left the visitor's stacks or planes in
    // disorder, this box would be missing or the outside one would appear.
    ref_ptr<kiv::Geometry> normal = makeBoxAt(Vec3(0, 0, -10), 1);
    ref_ptr<kiv::Geometry> outside = makeBoxAt(Vec3(100, 0, -10), 1);
    root->addChild(geodeWith(normal.get()));
    root->addChild(geodeWith(outside.get()));

    kivtest::NotifyCapture capture;
    rig.cull(root.get());
    auto drawn = drawablesOf(rig.graph.get());
    EXPECT_TRUE(contains(drawn, normal.get()));
    EXPECT_FALSE(contains(drawn, outside.get()));
    EXPECT_EQ(capture.count(kiv::WARN, "CullVisitor::apply(Transform&)"), 1) << "the NaN transform is named";

    // A visitor used without a state graph or stage warns instead of crashing.
    ref_ptr<kivUtil::CullVisitor> bare = new kivUtil::CullVisitor;
    root->accept(*bare);
    // More than 1, because the warning about the transform above already matches this text; the
    // visitor without graph and stage has to add to it.
    EXPECT_GT(capture.count(kiv::WARN, "CullVisitor"), 1);
}

TEST(CullVisitorBasics, NamesPrototypeAndCopies)
{
    ref_ptr<kivUtil::CullVisitor> cv = kivUtil::CullVisitor::create();
    EXPECT_STREQ(cv->libraryName(), "\"kivUtil\"");
    EXPECT_STREQ(cv->className(), "\"CullVisitor\"");
    EXPECT_EQ(cv->getVisitorType(), kiv::NodeVisitor::CULL_VISITOR);
    EXPECT_EQ(cv->getTraversalMode(), kiv::NodeVisitor::TRAVERSE_ACTIVE_CHILDREN);
    // Set to a value of its own before cloning, so that the copy can be seen to take over the
    // setting.
    cv->setLODScale(3.0f);
    ref_ptr<kivUtil::CullVisitor> copy = cv->clone();
    EXPECT_FLOAT_EQ(copy->getLODScale(), 3.0f);
    EXPECT_EQ(copy->getRenderStage(), nullptr);
    cv->reset();
    // The two selectors are complements in three bits, 4 ^ 7 = 3. The tests of
    // updateCalculatedNearFar() count on these values after reset().
    EXPECT_EQ(cv->getBBCornerNear(), 4u);
    EXPECT_EQ(cv->getBBCornerFar(), 3u);
}

}
