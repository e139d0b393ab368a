// CullStack, CullingSet, ShadowVolumeOccluder and CollectOccludersVisitor: the culling math the
// cull traversal relies on.
#include <kiv/CollectOccludersVisitor>
#include <kiv/ConvexPlanarOccluder>
#include <kiv/CullStack>
#include <kiv/Geode>
#include <kiv/Group>
#include <kiv/MatrixTransform>
#include <kiv/OccluderNode>
#include <kiv/ShadowVolumeOccluder>

#include <gtest/gtest.h>

#include <cmath>

using kiv::ref_ptr;
using kiv::Vec3;

namespace {

// A 90 degree perspective (near 1, far 1000) over a 100 x 100 viewport, eye at the origin.
struct Stack : public kiv::CullStack
{
    // These members own the objects whose raw pointers begin() pushes, so they stay alive as long
    // as the stack that refers to them.
    ref_ptr<kiv::RefMatrixd> projection = new kiv::RefMatrixd;
    ref_ptr<kiv::RefMatrixd> view = new kiv::RefMatrixd;
    ref_ptr<kiv::Viewport> viewport = new kiv::Viewport(0, 0, 100, 100);

    // With a 90 degree angle and aspect 1 the side planes are x = z, x = -z, y = z and y = -z. At
    // depth 10 a point is therefore inside while |x| and |y| are at most 10. The view matrix is
    // left as the identity, so world and eye space coincide.
    Stack() { projection->makePerspective(90.0, 1.0, 1.0, 1000.0); }
    // Starts a frame. The reset makes the matrices of the previous frame available again, and
    // end() must follow to pop the three entries in reverse order.
    void begin()
    {
        reset();
        pushViewport(viewport.get());
        pushProjectionMatrix(projection.get());
        pushModelViewMatrix(view.get(), kiv::Transform::ABSOLUTE_RF);
    }
    void end()
    {
        popModelViewMatrix();
        popProjectionMatrix();
        popViewport();
    }
};

// The result has no owner yet: the caller must store it in a ref_ptr or hand it to setOccluder().
// The corners run counter-clockwise seen from +z, which is the side the eye is on for negative z.
kiv::ConvexPlanarOccluder* squareOccluder(float half, float z)
{
    kiv::ConvexPlanarOccluder* cpo = new kiv::ConvexPlanarOccluder;
    cpo->getOccluder().add(Vec3(-half, -half, z));
    cpo->getOccluder().add(Vec3(half, -half, z));
    cpo->getOccluder().add(Vec3(half, half, z));
    cpo->getOccluder().add(Vec3(-half, half, z));
    return cpo;
}

TEST(CullStack, PooledMatricesKeepTheirIdentityAcrossFrames)
{
    Stack stack;
    stack.begin();
    kiv::RefMatrixd* a = stack.createOrReuseMatrix(kiv::Matrixd::translate(1, 2, 3));
    kiv::RefMatrixd* b = stack.createOrReuseMatrix(kiv::Matrixd::translate(4, 5, 6));
    stack.pushModelViewMatrix(b, kiv::Transform::RELATIVE_RF);
    EXPECT_EQ(stack.getModelViewMatrix(), b) << "the very object pushed";
    EXPECT_EQ(stack.getProjectionMatrix(), stack.projection.get());
    stack.popModelViewMatrix();
    stack.end();

    stack.begin();
    // The pool is handed out from its start in each frame, so the first request gives a and the
    // second gives b, whatever values they held before.
    EXPECT_EQ(stack.createOrReuseMatrix(kiv::Matrixd()), a);
    // The extra reference lasts beyond end(), which sets up the next frame, where b is still in
    // use.
    ref_ptr<kiv::RefMatrixd> held = stack.createOrReuseMatrix(kiv::Matrixd::scale(2, 2, 2));
    EXPECT_EQ(held.get(), b);
    EXPECT_EQ((*b)(0, 0), 2.0) << "refilled with the new value";
    stack.end();

    // An entry still held elsewhere is skipped, not overwritten.
    stack.begin();
    EXPECT_EQ(stack.createOrReuseMatrix(kiv::Matrixd()), a);
    // With a handed out and b held, the pool has nothing free and grows by a third matrix.
    kiv::RefMatrixd* c = stack.createOrReuseMatrix(kiv::Matrixd());
    EXPECT_NE(c, b);
    EXPECT_EQ((*b)(0, 0), 2.0);
    EXPECT_EQ(stack.getNumReuseMatrices(), 3u);
    stack.end();
}

TEST(CullStack, EyePointAndCornerSelectorsFollowTheModelView)
{
    Stack stack;
    stack.begin();
    // The selector has one bit per axis, set when the look direction is not negative there: 1 for
    // x, 2 for y, 4 for z. Looking along (0, 0, -1) gives 1 + 2 + 0 = 3 for the far corner, and
    // the near corner is the opposite one, 7 - 3 = 4.
    EXPECT_EQ(stack.getBBCornerFar(), 3u);
    EXPECT_EQ(stack.getBBCornerNear(), 4u);

    // Turned half way round about y: the local look direction is +z, and the eye at (0,0,-10)
    // in eye space... placed with a translation.
    ref_ptr<kiv::RefMatrixd> turned = new kiv::RefMatrixd(kiv::Matrixd::rotate(M_PI, 0.0, 1.0, 0.0) * kiv::Matrixd::translate(0, 0, -10));
    stack.pushModelViewMatrix(turned.get(), kiv::Transform::RELATIVE_RF);
    Vec3 look = stack.getLookVectorLocal();
    // The expectation is built from the actual look vector because a rotation by M_PI leaves x and
    // y as tiny values of either sign. Only the z bit is certain, which the check on look.z()
    // covers.
    unsigned int expectedFar = (look.x() >= 0 ? 1u : 0u) | (look.y() >= 0 ? 2u : 0u) | (look.z() >= 0 ? 4u : 0u);
    EXPECT_GT(look.z(), 0.5f);
    EXPECT_EQ(stack.getBBCornerFar(), expectedFar);
    EXPECT_EQ(stack.getBBCornerNear(), (~expectedFar) & 7u);
    // The eye (the origin of eye space) in the local frame: v * M = 0.
    Vec3 eye = stack.getEyeLocal();
    // Vectors are rows multiplied from the left, so this takes the local eye back to eye space,
    // where it must land on the origin.
    kiv::Vec3d back = kiv::Vec3d(eye) * static_cast<const kiv::Matrixd&>(*turned);
    EXPECT_NEAR(back.length(), 0.0, 1e-5);
    stack.popModelViewMatrix();
    // Popping brings back the selectors of the enclosing frame, not only its matrix.
    EXPECT_EQ(stack.getBBCornerFar(), 3u);
    stack.end();

    // A singular matrix gives no eye point, without a warning or a crash.
    stack.begin();
    ref_ptr<kiv::RefMatrixd> flat = new kiv::RefMatrixd(kiv::Matrixd::scale(0, 0, 0));
    stack.pushModelViewMatrix(flat.get(), kiv::Transform::RELATIVE_RF);
    // The origin stands in when the matrix has no inverse to take the eye through.
    EXPECT_EQ(stack.getEyeLocal(), Vec3(0, 0, 0));
    stack.popModelViewMatrix();
    stack.end();
}

TEST(CullStack, ResultMaskNamesTheStraddledPlanes)
{
    Stack stack;
    stack.begin();
    kiv::CullingSet& cs = stack.getCurrentCullingSet();
    // The default culling mode tests the four side planes: left, right, bottom, top.
    EXPECT_EQ(cs.getFrustum().getCurrentMask(), 0xFu);
    // Bit i of the result mask stays set when the sphere straddles plane i. The centre lies on the
    // right plane, about 14.1 from the left one and 7.1 from bottom and top, so with radius 1 only
    // bit 1 remains.
    EXPECT_FALSE(stack.isCulled(kiv::BoundingSphere(Vec3(10, 0, -10), 1)));  // across x = -z
    EXPECT_EQ(cs.getFrustum().getResultMask(), 0x2u) << "only the right plane";
    EXPECT_FALSE(stack.isCulled(kiv::BoundingSphere(Vec3(0, 0, -10), 1)));
    EXPECT_EQ(cs.getFrustum().getResultMask(), 0x0u) << "wholly inside";
    // The centre is (30 - 10) / sqrt(2), about 14.1, beyond the right plane, far more than the
    // radius of 1.
    EXPECT_TRUE(stack.isCulled(kiv::BoundingSphere(Vec3(30, 0, -10), 1)));
    EXPECT_FALSE(stack.isCulled(kiv::BoundingSphere(Vec3(30, 0, -10), -1))) << "an invalid bound is never culled";

    // A subtree inside the right plane only tests the others: under its mask a far-right
    // sphere is not rejected by the right plane any more.
    stack.isCulled(kiv::BoundingSphere(Vec3(-10, 0, -10), 1));  // straddles the left plane only
    // The mask pushed is the result of the latest isCulled() call, so the test of the parent bound
    // must come directly before this push.
    stack.pushCurrentMask();
    EXPECT_EQ(cs.getFrustum().getCurrentMask(), 0x1u);
    // Only the left plane is tested now, and x = 30 is well on its inner side.
    EXPECT_FALSE(stack.isCulled(kiv::BoundingSphere(Vec3(30, 0, -10), 1)));
    stack.popCurrentMask();

    // A relative child frame starts from what its parent was found wholly inside.
    stack.isCulled(kiv::BoundingSphere(Vec3(-10, 0, -10), 1));
    // The parent bound had to be tested again, since the sphere tested under the narrowed mask
    // replaced the result that this push takes.
    stack.pushCurrentMask();
    ref_ptr<kiv::RefMatrixd> child = new kiv::RefMatrixd(kiv::Matrixd::translate(1, 0, 0));
    stack.pushModelViewMatrix(child.get(), kiv::Transform::RELATIVE_RF);
    // The relative push carries the parent's mask into the culling set of the new frame, so only
    // the left plane is still tested there.
    EXPECT_EQ(stack.getCurrentCullingSet().getFrustum().getCurrentMask(), 0x1u);
    stack.popModelViewMatrix();
    stack.pushModelViewMatrix(child.get(), kiv::Transform::ABSOLUTE_RF);
    // An absolute matrix does not build on the parent's frame, so its planes must all be tested
    // again.
    EXPECT_EQ(stack.getCurrentCullingSet().getFrustum().getCurrentMask(), 0xFu) << "an absolute frame knows nothing";
    stack.popModelViewMatrix();
    stack.popCurrentMask();
    stack.end();
}

TEST(CullStack, PixelSizeOfASphere)
{
    Stack stack;
    stack.begin();
    // Depth 50 under a 90 degree view over 100 pixels: one unit is one pixel.
    EXPECT_NEAR(stack.pixelSize(Vec3(0, 0, -50), 1.0f), 2.0f, 1e-4f);
    // At depth 25 the view is 50 units wide over 100 pixels, so one unit is two pixels and the
    // diameter of 2 gives 4. The size is that of the diameter, not of the radius.
    EXPECT_NEAR(stack.clampedPixelSize(kiv::BoundingSphere(Vec3(0, 0, -25), 1.0f)), 4.0f, 1e-4f);
    EXPECT_GT(stack.pixelSize(Vec3(0, 0, 5), 1.0f), 1e30f) << "behind the eye: unknown, never small";

    // The same sphere seen through a frame scaled by 2.
    ref_ptr<kiv::RefMatrixd> scaled = new kiv::RefMatrixd(kiv::Matrixd::scale(2, 2, 2));
    stack.pushModelViewMatrix(scaled.get(), kiv::Transform::RELATIVE_RF);
    // The scale takes depth 25 to 50 and radius 0.5 to 1, which is the first sphere of this test
    // again: 2 pixels.
    EXPECT_NEAR(stack.pixelSize(Vec3(0, 0, -25), 0.5f), 2.0f, 1e-4f);
    stack.popModelViewMatrix();

    // Small-feature culling at the settings' limit.
    stack.setSmallFeatureCullingPixelSize(3.0f);
    stack.end();
    stack.begin();
    // At depth 50 radius 1 measures 2 pixels, below the limit of 3, while radius 2 measures 4 and
    // is kept.
    EXPECT_TRUE(stack.isCulled(kiv::BoundingSphere(Vec3(0, 0, -50), 1.0f)));
    EXPECT_FALSE(stack.isCulled(kiv::BoundingSphere(Vec3(0, 0, -50), 2.0f)));
    stack.end();

    // Without a viewport nothing is small.
    stack.reset();
    stack.pushProjectionMatrix(stack.projection.get());
    stack.pushModelViewMatrix(stack.view.get(), kiv::Transform::ABSOLUTE_RF);
    // The limit of 3 pixels is still set, and this sphere would be far below it, but no viewport
    // was pushed after the reset, so there is no pixel size to compare.
    EXPECT_FALSE(stack.isCulled(kiv::BoundingSphere(Vec3(0, 0, -50), 0.001f)));
    stack.popModelViewMatrix();
    stack.popProjectionMatrix();
}

TEST(ShadowVolumeOccluder, HidesWhatLiesWhollyInItsShadow)
{
    ref_ptr<kiv::ConvexPlanarOccluder> cpo = squareOccluder(2.0f, -5.0f);
    ref_ptr<kiv::ConvexPlanarOccluder> behindOccluder = squareOccluder(2.0f, 5.0f);
    kiv::ShadowVolumeOccluder svo;
    kiv::NodeVisitor::NodePath path;
    // The path is empty and the matrix is the identity, so the corners are already in eye space.
    ASSERT_TRUE(svo.computeOccluder(path, *cpo, kiv::Matrixd()));
    // The square is 4 wide at distance 5, so at distance 1 it measures 4 / 5 = 0.8 a side, and 0.8
    // * 0.8 = 0.64.
    EXPECT_NEAR(svo.getVolume(), 0.64f, 1e-5f) << "the square seen one unit from the eye";

    // The shadow widens with depth: at z = -30 its half width is 2 * 30 / 5 = 12. A sphere at x =
    // 10 with radius 4 reaches past that, and one at x = 20 lies outside. A bound must be wholly
    // behind the occluder's plane as well as inside the sides to count as hidden.
    struct Case { const char* name; kiv::BoundingSphere bound; bool hidden; };
    const Case cases[] = {
        {"behind, in the shadow", kiv::BoundingSphere(Vec3(0, 0, -30), 2), true},
        {"behind, reaching out of the shadow", kiv::BoundingSphere(Vec3(10, 0, -30), 4), false},
        {"in front of the occluder", kiv::BoundingSphere(Vec3(0, 0, -3), 0.5f), false},
        {"across the occluder's plane", kiv::BoundingSphere(Vec3(0, 0, -5), 0.5f), false},
        {"beside it", kiv::BoundingSphere(Vec3(20, 0, -30), 1), false},
    };
    for (const Case& c : cases) EXPECT_EQ(svo.contains(c.bound), c.hidden) << c.name;

    // Behind the eye or in the eye's plane: refused.
    kiv::ShadowVolumeOccluder behind;
    EXPECT_FALSE(behind.computeOccluder(path, *behindOccluder, kiv::Matrixd()));
    ref_ptr<kiv::ConvexPlanarOccluder> edgeOn = new kiv::ConvexPlanarOccluder;
    edgeOn->getOccluder().add(Vec3(0, -1, -2));
    edgeOn->getOccluder().add(Vec3(0, 1, -2));
    edgeOn->getOccluder().add(Vec3(0, 1, -8));
    // All three corners have x = 0, so the triangle's plane passes through the eye and it would
    // cast no shadow with any width.
    EXPECT_FALSE(behind.computeOccluder(path, *edgeOn, kiv::Matrixd()));
}

TEST(ShadowVolumeOccluder, ThroughIsCulledAndDisabledForItsOwnNode)
{
    ref_ptr<kiv::OccluderNode> node = new kiv::OccluderNode;
    node->setOccluder(squareOccluder(2.0f, -5.0f));
    // The occluder is later recognised by this path, so the same path is given to
    // computeOccluder() and to the disabling calls below.
    kiv::NodeVisitor::NodePath path(1, node.get());
    kiv::ShadowVolumeOccluder svo;
    ASSERT_TRUE(svo.computeOccluder(path, *node->getOccluder(), kiv::Matrixd()));

    Stack stack;
    stack.setCullingMode(kiv::CullSettings::ENABLE_ALL_CULLING);
    // The list holds a copy of the occluder. It is set before begin(), so the culling set made for
    // the frame can take it up.
    stack.setOccluderList(kiv::CullStack::OccluderList(1, svo));
    stack.begin();
    const kiv::BoundingSphere hidden(Vec3(0, 0, -30), 2);
    EXPECT_TRUE(stack.isCulled(hidden));

    stack.disableAndPushOccludersCurrentMask(path);
    EXPECT_FALSE(stack.isCulled(hidden)) << "the occluder's own subgraph";
    ref_ptr<kiv::RefMatrixd> child = new kiv::RefMatrixd(kiv::Matrixd::translate(0, 0, -1));
    stack.pushModelViewMatrix(child.get(), kiv::Transform::RELATIVE_RF);
    // The child frame moves things by -1 in z, so this is the same eye-space sphere at z = -30. It
    // shows that the disabled state is inherited by a relative push.
    EXPECT_FALSE(stack.isCulled(kiv::BoundingSphere(Vec3(0, 0, -29), 2))) << "also below a transform";
    stack.popModelViewMatrix();
    // Must be given the path used for disabling, after the transforms inside it were popped; the
    // occluder then works again.
    stack.popOccludersCurrentMask(path);
    EXPECT_TRUE(stack.isCulled(hidden));

    // Occlusion culling off.
    stack.end();
    stack.setCullingMode(kiv::CullSettings::VIEW_FRUSTUM_CULLING);
    stack.begin();
    // The sphere lies inside the frustum and passes once occluders are ignored, so its earlier
    // rejection came from the occluder alone.
    EXPECT_FALSE(stack.isCulled(hidden));
    stack.end();
}

TEST(CollectOccludersVisitor, CollectsVisibleOccludersAndDropsHiddenOnes)
{
    ref_ptr<kiv::Group> root = new kiv::Group;
    // The group keeps the node alive and the node keeps the occluder, so the raw pointers need no
    // other owner.
    auto addOccluder = [&](kiv::ConvexPlanarOccluder* cpo) {
        kiv::OccluderNode* node = new kiv::OccluderNode;
        node->setOccluder(cpo);
        root->addChild(node);
        return node;
    };
    // Seen at distance 1 the first occluder has volume 0.64, the second (2 / 20) squared = 0.01,
    // and the third (0.02 / 50) squared = 0.00000016, which is too small to be collected.
    addOccluder(squareOccluder(2.0f, -5.0f));      // large, near
    addOccluder(squareOccluder(1.0f, -20.0f));     // wholly in the first one's shadow
    addOccluder(squareOccluder(0.01f, -50.0f));    // below the minimum volume
    kiv::ConvexPlanarOccluder* aside = squareOccluder(1.0f, -10.0f);
    for (Vec3& v : aside->getOccluder().getVertexList()) v.x() += 100.0f;  // outside the view
    addOccluder(aside);

    ref_ptr<kiv::CollectOccludersVisitor> cov = new kiv::CollectOccludersVisitor;
    ref_ptr<kiv::RefMatrixd> projection = new kiv::RefMatrixd;
    projection->makePerspective(90.0, 1.0, 1.0, 1000.0);
    ref_ptr<kiv::RefMatrixd> view = new kiv::RefMatrixd;
    ref_ptr<kiv::Viewport> viewport = new kiv::Viewport(0, 0, 100, 100);
    // The visitor is itself a cull stack, so it needs the same pushes before the traversal and the
    // same pops after it.
    cov->reset();
    cov->pushViewport(viewport.get());
    cov->pushProjectionMatrix(projection.get());
    cov->pushModelViewMatrix(view.get(), kiv::Transform::ABSOLUTE_RF);
    root->accept(*cov);
    cov->popModelViewMatrix();
    cov->popProjectionMatrix();
    cov->popViewport();

    // Collecting drops what is too small or out of view, but the occluder in the shadow of another
    // is still there until removeOccludedOccluders() runs.
    ASSERT_EQ(cov->getCollectedOccluderSet().size(), 2u);
    EXPECT_GT(cov->getCollectedOccluderSet().begin()->getVolume(), std::prev(cov->getCollectedOccluderSet().end())->getVolume())
        << "largest first";
    cov->removeOccludedOccluders();
    // At depth 20 the first shadow has half width 8, so it covers the second square with its half
    // width of 1.
    ASSERT_EQ(cov->getCollectedOccluderSet().size(), 1u);
    EXPECT_NEAR(cov->getCollectedOccluderSet().begin()->getVolume(), 0.64f, 1e-5f);

    // The same call also enforces the maximum number, so a limit of zero empties the set.
    cov->setMaximumNumberOfActiveOccluders(0);
    cov->removeOccludedOccluders();
    EXPECT_TRUE(cov->getCollectedOccluderSet().empty());
}

}
