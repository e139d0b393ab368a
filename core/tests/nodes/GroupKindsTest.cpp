// The group kinds that carry state into the scene (lights, clip planes, texture
// generators, clears, occluders, queries, coordinate systems) and a camera's graphics
// context.
#include <kiv/Camera>
#include <kiv/ClearNode>
#include <kiv/ClipNode>
#include <kiv/ConvexPlanarOccluder>
#include <kiv/CoordinateSystemNode>
#include <kiv/EllipsoidModel>
#include <kiv/GraphicsContext>
#include <kiv/LightSource>
#include <kiv/OccluderNode>
#include <kiv/OcclusionQueryNode>
#include <kiv/StateSet>
#include <kiv/TexGenNode>

#include "NodesTestUtil.h"
#include "NotifyCapture.h"

#include <algorithm>

using kiv::Vec3;
using kiv::ref_ptr;

TEST(ClipNode, ClipBoxKeepsTheInsideOfTheBox)
{
    ref_ptr<kiv::ClipNode> cn = new kiv::ClipNode;
    EXPECT_EQ(cn->getReferenceFrame(), kiv::ClipNode::RELATIVE_RF);
    // The last argument is the number given to the first plane, so the six planes are numbered 2
    // to 7.
    cn->createClipBox(kivtest::makeBox(-1, -2, -3, 1, 2, 3), 2);
    ASSERT_EQ(cn->getNumClipPlanes(), 6u);

    // The coordinates suit only their own axes: 1.5 and 2.5 would be outside the x extent of 1, so
    // planes built with mixed-up axes would fail.
    const Vec3 inside(0.5f, -1.5f, 2.5f);
    const Vec3 outside[] = { Vec3(1.5f, 0, 0), Vec3(-1.5f, 0, 0), Vec3(0, 2.5f, 0), Vec3(0, -2.5f, 0),
                             Vec3(0, 0, 3.5f), Vec3(0, 0, -3.5f) };
    for (unsigned int i = 0; i < 6; ++i)
    {
        const kiv::ClipPlane* plane = cn->getClipPlane(i);
        EXPECT_EQ(plane->getClipPlaneNum(), 2u + i);
        const kiv::Vec4d& p = plane->getClipPlane();
        // A plane keeps the side where its equation is positive, so a point within the box must
        // give a positive value for all six.
        EXPECT_GT(p[0] * inside.x() + p[1] * inside.y() + p[2] * inside.z() + p[3], 0.0) << i;
    }
    // Each outside point is cut away by exactly one plane.
    for (const Vec3& v : outside)
    {
        int cutBy = 0;
        for (unsigned int i = 0; i < 6; ++i)
        {
            const kiv::Vec4d& p = cn->getClipPlane(i)->getClipPlane();
            // For (1.5, 0, 0) only the face at x = 1 gives a negative value. The point lies
            // between the other five, so the count is 1.
            if (p[0] * v.x() + p[1] * v.y() + p[2] * v.z() + p[3] < 0.0) ++cutBy;
        }
        EXPECT_EQ(cutBy, 1) << v;
    }

    ref_ptr<kiv::ClipPlane> extra = new kiv::ClipPlane(0);
    EXPECT_TRUE(cn->addClipPlane(extra.get()));
    // Adding the same plane object a second time is refused, so the single removal below takes it
    // out completely.
    EXPECT_FALSE(cn->addClipPlane(extra.get()));
    EXPECT_TRUE(cn->removeClipPlane(extra.get()));
    EXPECT_FALSE(cn->removeClipPlane(17u));

    // Capturing starts after the refused edits above, so the expected two warnings come only from
    // the null plane and the empty box.
    kivtest::NotifyCapture capture;
    EXPECT_FALSE(cn->addClipPlane(nullptr));
    // A default bounding box is empty. The call must leave the six existing planes in place
    // instead of clearing them first.
    cn->createClipBox(kiv::BoundingBox());
    EXPECT_EQ(cn->getNumClipPlanes(), 6u);
    EXPECT_EQ(capture.count(kiv::WARN, "ClipNode"), 2);
}

TEST(LightSource, PositionalLightWidensTheBound)
{
    ref_ptr<kiv::LightSource> ls = new kiv::LightSource;
    EXPECT_EQ(ls->getLight(), nullptr);
    EXPECT_FALSE(ls->getCullingActive());        // a light may light more than its subgraph
    ref_ptr<kivtest::CountingNode> child = new kivtest::CountingNode;
    child->setSphere(kiv::BoundingSphere(Vec3(0, 0, 0), 1.0f));
    ls->addChild(child.get());

    ref_ptr<kiv::Light> light = new kiv::Light(3);
    light->setPosition(kiv::Vec4(0, 0, 20, 2));  // the point (0, 0, 10)
    ls->setLight(light.get());
    // The test asks only that the sphere contains both extremes, not for an exact centre or
    // radius. The light is at z = 10 and the far side of the child's sphere at z = -1, with a
    // small allowance for rounding.
    const kiv::BoundingSphere& bs = ls->getBound();
    EXPECT_LE((Vec3(0, 0, 10) - bs.center()).length(), bs.radius() + 1e-4f);
    EXPECT_LE((Vec3(0, 0, -1) - bs.center()).length(), bs.radius() + 1e-4f);

    // A directional light has no place.
    light->setPosition(kiv::Vec4(0, 0, 1, 0));
    // The position was changed inside the light, so the light is set again before the bound is
    // read. With w = 0 the bound falls back to the child's radius of 1.
    ls->setLight(light.get());
    EXPECT_NEAR(ls->getBound().radius(), 1.0f, 1e-5f);

    ls->setLocalStateSetModes(kiv::StateAttribute::ON);
    ASSERT_NE(ls->getStateSet(), nullptr);
    // The mode follows the light's own number: light 3 is switched through GL_LIGHT0 + 3.
    EXPECT_EQ(ls->getStateSet()->getMode(GL_LIGHT0 + 3), static_cast<unsigned int>(kiv::StateAttribute::ON));
}

TEST(GroupKinds, DefaultsOfTheSmallerKinds)
{
    ref_ptr<kiv::TexGenNode> tgn = new kiv::TexGenNode;
    EXPECT_NE(tgn->getTexGen(), nullptr);
    EXPECT_EQ(tgn->getTextureUnit(), 0u);
    tgn->setTextureUnit(2);
    EXPECT_EQ(tgn->getTextureUnit(), 2u);

    ref_ptr<kiv::ClearNode> clear = new kiv::ClearNode;
    EXPECT_TRUE(clear->getRequiresClear());
    EXPECT_EQ(clear->getClearColor(), kiv::Vec4(0, 0, 0, 1));
    EXPECT_EQ(clear->getClearMask(), static_cast<GLbitfield>(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT));

    ref_ptr<kiv::OcclusionQueryNode> oqn = new kiv::OcclusionQueryNode;
    // A new node asked without a camera answers that it passed, so its subgraph is not held back
    // by a missing result.
    EXPECT_TRUE(oqn->getPassed(nullptr, 1e6f));
    oqn->setQueriesEnabled(false);
    EXPECT_FALSE(oqn->getQueriesEnabled());

    ref_ptr<kiv::CoordinateSystemNode> csn = new kiv::CoordinateSystemNode("WKT", "GEOCENTRIC");
    csn->setEllipsoidModel(new kiv::EllipsoidModel);
    ref_ptr<kiv::CoordinateSystemNode> shared = kiv::clone(csn.get(), kiv::CopyOp::SHALLOW_COPY);
    EXPECT_EQ(shared->getFormat(), "WKT");
    EXPECT_EQ(shared->getCoordinateSystem(), "GEOCENTRIC");
    EXPECT_EQ(shared->getEllipsoidModel(), csn->getEllipsoidModel());
    // The ellipsoid model is governed by the objects flag, so a shallow copy shares it and this
    // copy gets its own.
    ref_ptr<kiv::CoordinateSystemNode> deep = kiv::clone(csn.get(), kiv::CopyOp(kiv::CopyOp::DEEP_COPY_OBJECTS));
    ASSERT_NE(deep->getEllipsoidModel(), nullptr);
    EXPECT_NE(deep->getEllipsoidModel(), csn->getEllipsoidModel());
}

TEST(Occluders, PolygonPlaneAreaAndNodeBound)
{
    kiv::ConvexPlanarPolygon square;
    EXPECT_FALSE(square.valid());
    square.add(Vec3(0, 0, 5));
    square.add(Vec3(2, 0, 5));
    square.add(Vec3(2, 2, 5));
    // Three vertices that are not on one line already make a valid polygon; the fourth only
    // completes the square.
    EXPECT_TRUE(square.valid());
    square.add(Vec3(0, 2, 5));
    EXPECT_NEAR(square.computeArea(), 4.0f, 1e-6f);
    kiv::Plane plane = square.computePlane();
    // The first two edges, (2, 0, 0) and (0, 2, 0), have the cross product (0, 0, 4), which
    // normalizes to +z. Listing the vertices the other way round would flip the sign.
    EXPECT_NEAR(plane[2], 1.0, 1e-9);            // counter-clockwise seen from +z
    EXPECT_NEAR(plane.distance(Vec3(1, 1, 5)), 0.0, 1e-9);
    // The distance is signed and measured along the normal: 7 - 5 = 2.
    EXPECT_NEAR(plane.distance(Vec3(1, 1, 7)), 2.0, 1e-9);

    kiv::ConvexPlanarPolygon line;
    line.add(Vec3(0, 0, 0));
    line.add(Vec3(1, 0, 0));
    line.add(Vec3(2, 0, 0));
    // Having three vertices is not enough, because points on one line span no area and define no
    // plane.
    EXPECT_FALSE(line.valid());
    EXPECT_EQ(line.computeArea(), 0.0f);

    ref_ptr<kiv::ConvexPlanarOccluder> cpo = new kiv::ConvexPlanarOccluder;
    cpo->setOccluder(square);
    kiv::ConvexPlanarPolygon hole;
    hole.add(Vec3(0.5f, 0.5f, 5));
    hole.add(Vec3(1.5f, 0.5f, 5));
    hole.add(Vec3(1.5f, 1.5f, 5));
    cpo->addHole(hole);
    EXPECT_EQ(cpo->getHoleList().size(), 1u);
    // A hole is stored apart from the outline, so the occluder polygon still has its four
    // vertices.
    EXPECT_EQ(cpo->getPolygon().getVertexList().size(), 4u);

    ref_ptr<kiv::OccluderNode> node = new kiv::OccluderNode;
    // Reading the bound here, before there is an occluder, means that setOccluder must also
    // discard the cached invalid bound for the check below to hold.
    EXPECT_FALSE(node->getBound().valid());
    node->setOccluder(cpo.get());
    const kiv::BoundingSphere& bs = node->getBound();
    ASSERT_TRUE(bs.valid());
    for (const Vec3& v : square.getVertexList()) EXPECT_LE((v - bs.center()).length(), bs.radius() + 1e-5f);

    ref_ptr<kiv::OccluderNode> copy = kiv::clone(node.get(), kiv::CopyOp(kiv::CopyOp::DEEP_COPY_OBJECTS));
    ASSERT_NE(copy->getOccluder(), nullptr);
    EXPECT_NE(copy->getOccluder(), cpo.get());
    EXPECT_EQ(copy->getOccluder()->getHoleList().size(), 1u);
}

namespace {

// A context with no GL behind it, enough to hold cameras.
class FakeContext : public kiv::GraphicsContext
{
    public:
        FakeContext() : kiv::GraphicsContext(new Traits) {}
        // The context claims to be valid, while the operations below that report success return
        // false, so the camera test depends on no GL work.
        bool valid() const override { return true; }
        bool realizeImplementation() override { return false; }
        bool isRealizedImplementation() const override { return false; }
        void closeImplementation() override {}
        bool makeCurrentImplementation() override { return false; }
        bool makeContextCurrentImplementation(kiv::GraphicsContext*) override { return false; }
        bool releaseContextImplementation() override { return false; }
        void swapBuffersImplementation() override {}
};

// The camera is only compared by address and never dereferenced, which lets the test ask about a
// camera that has already been deleted.
bool holds(kiv::GraphicsContext& gc, const kiv::Camera* camera)
{
    const kiv::GraphicsContext::Cameras& cameras = gc.getCameras();
    return std::find(cameras.begin(), cameras.end(), camera) != cameras.end();
}

}

TEST(Camera, GraphicsContextKnowsItsCameras)
{
    ref_ptr<FakeContext> first = new FakeContext, second = new FakeContext;
    ref_ptr<kiv::Camera> camera = new kiv::Camera;
    camera->setGraphicsContext(first.get());
    EXPECT_EQ(camera->getGraphicsContext(), first.get());
    EXPECT_TRUE(holds(*first, camera.get()));

    // Moving to another context must also take the camera off the first one's list, or it would be
    // held by both.
    camera->setGraphicsContext(second.get());
    EXPECT_FALSE(holds(*first, camera.get()));
    EXPECT_TRUE(holds(*second, camera.get()));

    // The address is saved before the last reference goes. The context's list must not own its
    // cameras, because a counted reference there would keep this one alive.
    const kiv::Camera* gone = camera.get();
    camera = nullptr;                               // a deleted camera leaves its context
    EXPECT_FALSE(holds(*second, gone));
    EXPECT_TRUE(second->getCameras().empty());
}
