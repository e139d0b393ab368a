// The intersection traversal: local frames through transforms, projections, cameras and
// billboards, LOD and paged-LOD child selection, window-frame picks, the intersector group's
// enter/leave bookkeeping and reset.

#include <kivUtil/IntersectionVisitor>
#include <kivUtil/LineSegmentIntersector>

#include "SceneHelpers.h"

#include <kiv/Billboard>
#include <kiv/Camera>
#include <kiv/Group>
#include <kiv/LOD>
#include <kiv/MatrixTransform>
#include <kiv/PagedLOD>
#include <kiv/Projection>
#include <kiv/Viewport>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kivUtil::IntersectionVisitor;
using kivUtil::Intersector;
using kivUtil::IntersectorGroup;
using kivUtil::LineSegmentIntersector;

std::vector<LineSegmentIntersector::Intersection> hitsOf(LineSegmentIntersector* lsi)
{
    return std::vector<LineSegmentIntersector::Intersection>(lsi->getIntersections().begin(), lsi->getIntersections().end());
}

void expectNear(const kiv::Vec3d& actual, const kiv::Vec3d& expected, double tolerance = 1e-5)
{
    EXPECT_NEAR(actual.x(), expected.x(), tolerance);
    EXPECT_NEAR(actual.y(), expected.y(), tolerance);
    EXPECT_NEAR(actual.z(), expected.z(), tolerance);
}

TEST(IntersectionVisitor, NamesAreQuoted)
{
    kiv::ref_ptr<IntersectionVisitor> iv = new IntersectionVisitor;
    EXPECT_STREQ(iv->libraryName(), "\"kivUtil\"");
    EXPECT_STREQ(iv->className(), "\"IntersectionVisitor\"");
    EXPECT_EQ(iv->getTraversalMode(), kiv::NodeVisitor::TRAVERSE_ACTIVE_CHILDREN);
}

TEST(IntersectionVisitor, HitsSortedInLocalFramesThroughTransforms)
{
    // Three squares crossed by one vertical segment: one at z = 0, one moved up to z = 2 and
    // one scaled by 2 and moved down to z = -2.
    kiv::ref_ptr<kiv::Group> root = new kiv::Group;
    root->addChild(kivtest::makeSquareGeode(0.0f, 0.0f, 0.0f));
    kiv::ref_ptr<kiv::MatrixTransform> up = new kiv::MatrixTransform(kiv::Matrixd::translate(0.0, 0.0, 2.0));
    up->addChild(kivtest::makeSquareGeode(0.0f, 0.0f, 0.0f));
    root->addChild(up.get());
    kiv::ref_ptr<kiv::MatrixTransform> down = new kiv::MatrixTransform(kiv::Matrixd::scale(2.0, 2.0, 2.0) * kiv::Matrixd::translate(0.0, 0.0, -2.0));
    down->addChild(kivtest::makeSquareGeode(0.0f, 0.0f, 0.0f));
    root->addChild(down.get());

    kiv::ref_ptr<LineSegmentIntersector> lsi = new LineSegmentIntersector(kiv::Vec3d(0.4, 0.2, 5.0), kiv::Vec3d(0.4, 0.2, -5.0));
    kiv::ref_ptr<IntersectionVisitor> iv = new IntersectionVisitor(lsi.get());
    root->accept(*iv);

    const auto hits = hitsOf(lsi.get());
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_NEAR(hits[0].ratio, 0.3, 1e-6);
    EXPECT_NEAR(hits[1].ratio, 0.5, 1e-6);
    EXPECT_NEAR(hits[2].ratio, 0.7, 1e-6);

    // Local points are in each drawable's own frame; the matrix takes them to the root frame.
    expectNear(hits[0].localIntersectionPoint, kiv::Vec3d(0.4, 0.2, 0.0));
    expectNear(hits[0].getWorldIntersectPoint(), kiv::Vec3d(0.4, 0.2, 2.0));
    EXPECT_FALSE(hits[1].matrix.valid());
    expectNear(hits[2].localIntersectionPoint, kiv::Vec3d(0.2, 0.1, 0.0));
    expectNear(hits[2].getWorldIntersectPoint(), kiv::Vec3d(0.4, 0.2, -2.0));
    EXPECT_NEAR(hits[2].getWorldIntersectNormal().length(), 1.0, 1e-6);

    // Paths run from the root down to the geode.
    ASSERT_EQ(hits[0].nodePath.size(), 3u);
    EXPECT_EQ(hits[0].nodePath[0], root.get());
    EXPECT_EQ(hits[0].nodePath[1], up.get());
    ASSERT_EQ(hits[1].nodePath.size(), 2u);

    // The application's intersector is the only one left on the stack.
    EXPECT_EQ(iv->getIntersector(), lsi.get());
    EXPECT_TRUE(lsi->containsIntersections());
    EXPECT_EQ(lsi->getFirstIntersection().ratio, hits[0].ratio);
}

TEST(IntersectionVisitor, VisitorWithoutIntersectorVisitsNothing)
{
    // A camera is traversed without enter; a visitor without an intersector still skips it.
    struct CountingTransform : public kiv::MatrixTransform
    {
        mutable int calls = 0;
        bool computeLocalToWorldMatrix(kiv::Matrixd& m, kiv::NodeVisitor* nv) const override
        {
            ++calls;
            return kiv::MatrixTransform::computeLocalToWorldMatrix(m, nv);
        }
    };
    kiv::ref_ptr<kiv::Camera> camera = new kiv::Camera;
    kiv::ref_ptr<CountingTransform> transform = new CountingTransform;
    transform->addChild(kivtest::makeSquareGeode(0.0f, 0.0f, 0.0f));
    camera->addChild(transform.get());

    kiv::ref_ptr<IntersectionVisitor> iv = new IntersectionVisitor;
    camera->accept(*iv);
    EXPECT_EQ(transform->calls, 0);
    EXPECT_EQ(iv->getIntersector(), nullptr);
}

// An orthographic camera looking down -z at a square at z = -5: the window pixel (65, 60) of
// a 100 x 100 viewport is (0.3, 0.2) in clip space, (0.6, 0.4) in the camera's view frame.
struct CameraScene
{
    kiv::ref_ptr<kiv::Camera> camera = new kiv::Camera;
    CameraScene()
    {
        camera->setReferenceFrame(kiv::Transform::ABSOLUTE_RF);
        camera->setProjectionMatrix(kiv::Matrixd::ortho(-2.0, 2.0, -2.0, 2.0, 1.0, 10.0));
        camera->setViewMatrix(kiv::Matrixd());
        camera->setViewport(new kiv::Viewport(0, 0, 100, 100));
    }
};

TEST(IntersectionVisitor, WindowSegmentFromCameraViewport)
{
    CameraScene scene;
    scene.camera->addChild(kivtest::makeSquareGeode(0.0f, 0.0f, -5.0f));
    scene.camera->addChild(kivtest::makeSquareGeode(0.0f, 0.0f, -3.0f));

    kiv::ref_ptr<LineSegmentIntersector> lsi = new LineSegmentIntersector(Intersector::WINDOW, 65.0, 60.0);
    EXPECT_EQ(lsi->getStart(), kiv::Vec3d(65.0, 60.0, 0.0));
    EXPECT_EQ(lsi->getEnd(), kiv::Vec3d(65.0, 60.0, 1.0));
    kiv::ref_ptr<IntersectionVisitor> iv = new IntersectionVisitor(lsi.get());
    scene.camera->accept(*iv);

    const auto hits = hitsOf(lsi.get());
    ASSERT_EQ(hits.size(), 2u);
    // Near to far, ratios along the window-depth segment (near plane 1, far plane 10).
    expectNear(hits[0].localIntersectionPoint, kiv::Vec3d(0.6, 0.4, -3.0));
    expectNear(hits[1].localIntersectionPoint, kiv::Vec3d(0.6, 0.4, -5.0));
    EXPECT_NEAR(hits[0].ratio, 2.0 / 9.0, 1e-6);
    EXPECT_NEAR(hits[1].ratio, 4.0 / 9.0, 1e-6);

    // The same segment from the visitor's pre-loaded stacks, as a mouse pick does when it
    // starts below the camera: window matrix from the viewport, then projection and view.
    // The segment is re-expressed at the first transform of the subgraph; that transform is
    // entered before (its bound would be tested against the window-frame segment), so its
    // culling is off.
    kiv::ref_ptr<kiv::MatrixTransform> below = new kiv::MatrixTransform;
    below->setCullingActive(false);
    below->addChild(scene.camera->getChild(0));
    kiv::ref_ptr<LineSegmentIntersector> lsi2 = new LineSegmentIntersector(Intersector::WINDOW, 65.0, 60.0);
    kiv::ref_ptr<IntersectionVisitor> iv2 = new IntersectionVisitor(lsi2.get());
    iv2->pushWindowMatrix(scene.camera->getViewport());
    iv2->pushProjectionMatrix(new kiv::RefMatrixd(scene.camera->getProjectionMatrix()));
    iv2->pushViewMatrix(new kiv::RefMatrixd(scene.camera->getViewMatrix()));
    below->accept(*iv2);
    ASSERT_EQ(lsi2->getIntersections().size(), 1u);
    expectNear(lsi2->getFirstIntersection().localIntersectionPoint, kiv::Vec3d(0.6, 0.4, -5.0));
}

TEST(IntersectionVisitor, ProjectionNodeReplacesProjection)
{
    CameraScene scene;
    // Twice the camera's width: the same pixel lands twice as far from the axis.
    kiv::ref_ptr<kiv::Projection> projection = new kiv::Projection(kiv::Matrixd::ortho(-4.0, 4.0, -4.0, 4.0, 1.0, 10.0));
    projection->addChild(kivtest::makeSquareGeode(0.0f, 0.0f, -5.0f, 2.0f));
    scene.camera->addChild(projection.get());

    kiv::ref_ptr<LineSegmentIntersector> lsi = new LineSegmentIntersector(Intersector::WINDOW, 65.0, 60.0);
    kiv::ref_ptr<IntersectionVisitor> iv = new IntersectionVisitor(lsi.get());
    scene.camera->accept(*iv);
    ASSERT_EQ(lsi->getIntersections().size(), 1u);
    expectNear(lsi->getFirstIntersection().localIntersectionPoint, kiv::Vec3d(1.2, 0.8, -5.0));
}

TEST(IntersectionVisitor, NestedCamerasAbsoluteAndRelative)
{
    struct Case
    {
        const char* name;
        kiv::Transform::ReferenceFrame frame;
        kiv::Camera::TransformOrder order;
        float z;                // depth of the square under the nested camera
        double expectedX;       // local x of the hit under the nested camera
        bool modelMatrixSet;    // whether the hit's matrix differs from the identity
    };
    // The nested camera's projection shifts clip x by 0.2 and its view moves x by 0.5; the
    // outer camera's pixel is clip x 0.3.
    const Case cases[] = {
        // Absolute: projection = shift only (clip = x_view + 0.2), view moves by 0.5:
        // 0.3 = (x + 0.5) + 0.2 -> x = -0.4 (clip depth is view depth: the square at z = 0).
        {"absolute", kiv::Transform::ABSOLUTE_RF, kiv::Camera::PRE_MULTIPLY, 0.0f, -0.4, false},
        // Post-multiply: clip = P(V(x)) then shift: 0.3 = (x + 0.5)/2 + 0.2 -> x = -0.3.
        {"relative post-multiply", kiv::Transform::RELATIVE_RF, kiv::Camera::POST_MULTIPLY, -5.0f, -0.3, false},
        // Pre-multiply: projection = shift applied before P: 0.3 = (x + 0.5 + 0.2)/2 -> x = -0.1;
        // the camera's view becomes part of the model matrix.
        {"relative pre-multiply", kiv::Transform::RELATIVE_RF, kiv::Camera::PRE_MULTIPLY, -5.0f, -0.1, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CameraScene scene;
        kiv::ref_ptr<kiv::Camera> nested = new kiv::Camera;
        nested->setReferenceFrame(c.frame);
        nested->setTransformOrder(c.order);
        nested->setProjectionMatrix(kiv::Matrixd::translate(0.2, 0.0, 0.0));
        nested->setViewMatrix(kiv::Matrixd::translate(0.5, 0.0, 0.0));
        nested->addChild(kivtest::makeSquareGeode(0.0f, 0.0f, c.z, 1.5f));
        scene.camera->addChild(nested.get());

        kiv::ref_ptr<LineSegmentIntersector> lsi = new LineSegmentIntersector(Intersector::WINDOW, 65.0, 60.0);
        kiv::ref_ptr<IntersectionVisitor> iv = new IntersectionVisitor(lsi.get());
        scene.camera->accept(*iv);
        ASSERT_EQ(lsi->getIntersections().size(), 1u);
        const auto hit = lsi->getFirstIntersection();
        EXPECT_NEAR(hit.localIntersectionPoint.x(), c.expectedX, 1e-5);
        ASSERT_TRUE(hit.matrix.valid());
        EXPECT_EQ(hit.matrix->isIdentity(), !c.modelMatrixSet);
    }
}

TEST(IntersectionVisitor, BillboardFacesTheSegmentStart)
{
    // A square in the xz plane (normal -y) at position (3, 0, 0) of a billboard turning about
    // z. Seen from +x it is turned to face +x; unturned, the segment would run in its plane.
    kiv::ref_ptr<kiv::Geometry> square = new kiv::Geometry;
    kiv::ref_ptr<kiv::Vec3Array> v = new kiv::Vec3Array;
    v->push_back(kiv::Vec3(-1.0f, 0.0f, -1.0f));
    v->push_back(kiv::Vec3(1.0f, 0.0f, -1.0f));
    v->push_back(kiv::Vec3(1.0f, 0.0f, 1.0f));
    v->push_back(kiv::Vec3(-1.0f, 0.0f, 1.0f));
    square->setVertexArray(v.get());
    square->addPrimitiveSet(new kiv::DrawArrays(GL_QUADS, 0, 4));

    kiv::ref_ptr<kiv::Billboard> billboard = new kiv::Billboard;
    billboard->addDrawable(square.get(), kiv::Vec3(3.0f, 0.0f, 0.0f));

    kiv::ref_ptr<LineSegmentIntersector> lsi = new LineSegmentIntersector(kiv::Vec3d(13.0, 0.0, 0.5), kiv::Vec3d(-7.0, 0.0, 0.5));
    kiv::ref_ptr<IntersectionVisitor> iv = new IntersectionVisitor(lsi.get());
    EXPECT_EQ(iv->getReferenceEyePoint(), kiv::Vec3f(13.0f, 0.0f, 0.5f));
    EXPECT_EQ(iv->getReferenceEyePointCoordinateFrame(), Intersector::MODEL);
    billboard->accept(*iv);

    ASSERT_EQ(lsi->getIntersections().size(), 1u);
    const auto hit = lsi->getFirstIntersection();
    EXPECT_NEAR(hit.ratio, 0.5, 1e-5);
    expectNear(hit.getWorldIntersectPoint(), kiv::Vec3d(3.0, 0.0, 0.5));
    ASSERT_TRUE(hit.matrix.valid());
    // The local point lies in the square's own plane y = 0.
    EXPECT_NEAR(hit.localIntersectionPoint.y(), 0.0, 1e-5);
}

TEST(IntersectionVisitor, LODChildrenByEyePoint)
{
    kiv::ref_ptr<kiv::LOD> lod = new kiv::LOD;
    lod->addChild(kivtest::makeSquareGeode(0.0f, 0.0f, 0.0f), 0.0f, 100.0f);
    lod->addChild(kivtest::makeSquareGeode(0.0f, 0.0f, 1.0f), 100.0f, 1000.0f);

    // Highest detail: distance 0, child 0 only.
    kiv::ref_ptr<LineSegmentIntersector> lsi = new LineSegmentIntersector(kiv::Vec3d(0.3, 0.1, 500.0), kiv::Vec3d(0.3, 0.1, -500.0));
    kiv::ref_ptr<IntersectionVisitor> iv = new IntersectionVisitor(lsi.get());
    lod->accept(*iv);
    ASSERT_EQ(lsi->getIntersections().size(), 1u);
    EXPECT_NEAR(lsi->getFirstIntersection().localIntersectionPoint.z(), 0.0, 1e-6);

    // By eye point: the segment start is 500 away, so child 1.
    iv->reset();
    iv->setLODSelectionMode(IntersectionVisitor::LOD_BY_EYE_POINT);
    EXPECT_NEAR(iv->getDistanceToEyePoint(kiv::Vec3f(0.3f, 0.1f, 0.0f), false), 500.0f, 1e-3f);
    lod->accept(*iv);
    ASSERT_EQ(lsi->getIntersections().size(), 1u);
    EXPECT_NEAR(lsi->getFirstIntersection().localIntersectionPoint.z(), 1.0, 1e-6);
}

// A geode that reports its deletion.
class TrackedGeode : public kiv::Geode
{
    public:
        explicit TrackedGeode(bool* alive) : _alive(alive) { *_alive = true; }
    protected:
        ~TrackedGeode() override { *_alive = false; }
        bool* _alive;
};

class RecordingReadCallback : public IntersectionVisitor::ReadCallback
{
    public:
        kiv::Node* readNodeFile(const std::string& filename) override
        {
            names.push_back(filename);
            kiv::Geode* geode = new TrackedGeode(&loadedAlive);
            geode->addDrawable(kivtest::makeSquare(0.0f, 0.0f, 2.0f));
            return geode;
        }
        std::vector<std::string> names;
        bool loadedAlive = false;
};

TEST(IntersectionVisitor, PagedLODChildSelectionAndLoading)
{
    kiv::ref_ptr<LineSegmentIntersector> lsi = new LineSegmentIntersector(kiv::Vec3d(0.3, 0.1, 5.0), kiv::Vec3d(0.3, 0.1, -5.0));

    // Both children present, ranges [0, 100) and [100, 1000): only child 0 is visited.
    {
        kiv::ref_ptr<kiv::PagedLOD> plod = new kiv::PagedLOD;
        plod->addChild(kivtest::makeSquareGeode(0.0f, 0.0f, 0.0f), 0.0f, 100.0f, "a.model");
        plod->addChild(kivtest::makeSquareGeode(0.0f, 0.0f, 1.0f), 100.0f, 1000.0f, "b.model");
        kiv::ref_ptr<IntersectionVisitor> iv = new IntersectionVisitor(lsi.get());
        plod->accept(*iv);
        ASSERT_EQ(lsi->getIntersections().size(), 1u);
        EXPECT_NEAR(lsi->getFirstIntersection().localIntersectionPoint.z(), 0.0, 1e-6);
        lsi->reset();
    }

    // No child in memory: the read callback loads the file of range 0 (database path and
    // file name joined), the loaded node is visited and then dropped.
    {
        kiv::ref_ptr<kiv::PagedLOD> plod = new kiv::PagedLOD;
        plod->setDatabasePath("tiles/");
        plod->setFileName(0, "a.model");
        plod->setRange(0, 0.0f, 100.0f);
        plod->setFileName(1, "b.model");
        plod->setRange(1, 100.0f, 1000.0f);
        kiv::ref_ptr<RecordingReadCallback> callback = new RecordingReadCallback;
        kiv::ref_ptr<IntersectionVisitor> iv = new IntersectionVisitor(lsi.get(), callback.get());
        plod->accept(*iv);
        ASSERT_EQ(callback->names.size(), 1u);
        EXPECT_EQ(callback->names[0], "tiles/a.model");
        ASSERT_EQ(lsi->getIntersections().size(), 1u);
        EXPECT_NEAR(lsi->getFirstIntersection().localIntersectionPoint.z(), 2.0, 1e-6);
        EXPECT_EQ(plod->getNumChildren(), 0u);
        // The hit's path ends at the paged node (the loaded node is not part of the scene)
        // and the loaded node is gone once the results are released.
        lsi->reset();
        EXPECT_FALSE(callback->loadedAlive);
    }

    // Range 1 holds the smallest minimum but only child 0 exists, and there is no read
    // callback: the last existing child is visited instead.
    {
        kiv::ref_ptr<kiv::PagedLOD> plod = new kiv::PagedLOD;
        plod->addChild(kivtest::makeSquareGeode(0.0f, 0.0f, 3.0f), 100.0f, 1000.0f, "a.model");
        plod->setFileName(1, "b.model");
        plod->setRange(1, 0.0f, 100.0f);
        kiv::ref_ptr<IntersectionVisitor> iv = new IntersectionVisitor(lsi.get());
        plod->accept(*iv);
        ASSERT_EQ(lsi->getIntersections().size(), 1u);
        EXPECT_NEAR(lsi->getFirstIntersection().localIntersectionPoint.z(), 3.0, 1e-6);
        lsi->reset();
    }

    // No file names: entered and left, nothing loaded or visited.
    {
        kiv::ref_ptr<kiv::PagedLOD> plod = new kiv::PagedLOD;
        ASSERT_EQ(plod->getNumFileNames(), 0u);
        kiv::ref_ptr<RecordingReadCallback> callback = new RecordingReadCallback;
        kiv::ref_ptr<IntersectionVisitor> iv = new IntersectionVisitor(lsi.get(), callback.get());
        plod->accept(*iv);
        EXPECT_TRUE(callback->names.empty());
        EXPECT_TRUE(lsi->getIntersections().empty());
    }
}

// An intersector that records the nodes it is asked to enter and answers from a set.
class ScriptedIntersector : public Intersector
{
    public:
        explicit ScriptedIntersector(std::vector<const kiv::Node*> refused) : _refused(refused) {}

        Intersector* clone(IntersectionVisitor&) override { return this; }
        bool enter(const kiv::Node& node) override
        {
            entered.push_back(&node);
            for (const kiv::Node* n : _refused) if (n == &node) return false;
            return true;
        }
        void leave() override {}
        void intersect(IntersectionVisitor&, kiv::Drawable* drawable) override { tested.push_back(drawable); }
        bool containsIntersections() override { return !tested.empty(); }

        std::vector<const kiv::Node*> entered;
        std::vector<kiv::Drawable*> tested;

    private:
        std::vector<const kiv::Node*> _refused;
};

TEST(IntersectorGroup, MemberSwitchedOffAtSomeDepthIsOnAgainAbove)
{
    // root { inner { geodeA }, geodeB }: member 1 refuses inner, so it does not see geodeA
    // but is on again for geodeB; member 0 sees both.
    kiv::ref_ptr<kiv::Group> root = new kiv::Group;
    kiv::ref_ptr<kiv::Group> inner = new kiv::Group;
    kiv::ref_ptr<kiv::Geode> geodeA = kivtest::makeSquareGeode(0.0f, 0.0f, 0.0f);
    kiv::ref_ptr<kiv::Geode> geodeB = kivtest::makeSquareGeode(5.0f, 0.0f, 0.0f);
    inner->addChild(geodeA.get());
    root->addChild(inner.get());
    root->addChild(geodeB.get());

    kiv::ref_ptr<ScriptedIntersector> all = new ScriptedIntersector({});
    kiv::ref_ptr<ScriptedIntersector> notInner = new ScriptedIntersector({inner.get()});
    kiv::ref_ptr<IntersectorGroup> group = new IntersectorGroup;
    group->addIntersector(all.get());
    group->addIntersector(notInner.get());
    EXPECT_EQ(group->getCoordinateFrame(), Intersector::MODEL);

    kiv::ref_ptr<IntersectionVisitor> iv = new IntersectionVisitor(group.get());
    root->accept(*iv);

    ASSERT_EQ(all->tested.size(), 2u);
    ASSERT_EQ(notInner->tested.size(), 1u);
    EXPECT_EQ(notInner->tested[0], geodeB->getDrawable(0));
    // notInner was not asked about geodeA: it was switched off below inner.
    for (const kiv::Node* n : notInner->entered) EXPECT_NE(n, geodeA.get());
    EXPECT_FALSE(all->disabled());
    EXPECT_FALSE(notInner->disabled());
    EXPECT_TRUE(group->containsIntersections());

    // Direct bookkeeping: an enter that every member refuses answers false and leaves no
    // member disabled; a disabled member stays off through nested enters until as many
    // leaves have run.
    kiv::ref_ptr<ScriptedIntersector> refusesAll = new ScriptedIntersector({root.get(), inner.get()});
    kiv::ref_ptr<IntersectorGroup> lone = new IntersectorGroup;
    lone->addIntersector(refusesAll.get());
    EXPECT_FALSE(lone->enter(*root));
    EXPECT_FALSE(refusesAll->disabled());

    EXPECT_TRUE(group->enter(*inner));          // notInner off (depth 1)
    EXPECT_TRUE(notInner->disabled());
    EXPECT_TRUE(group->enter(*geodeA));         // still off (depth 2)
    group->leave();
    EXPECT_TRUE(notInner->disabled());
    group->leave();
    EXPECT_FALSE(notInner->disabled());

    // The group's clone carries only members that are on.
    group->enter(*inner);
    kiv::ref_ptr<Intersector> clone = group->clone(*iv);
    group->leave();
    EXPECT_EQ(static_cast<IntersectorGroup*>(clone.get())->getIntersectors().size(), 1u);

    group->reset();
    EXPECT_FALSE(group->disabled());
}

TEST(IntersectorGroup, TransformRejectedByEveryMemberIsSkipped)
{
    struct CountingTransform : public kiv::MatrixTransform
    {
        mutable int calls = 0;
        bool computeLocalToWorldMatrix(kiv::Matrixd& m, kiv::NodeVisitor* nv) const override
        {
            ++calls;
            return kiv::MatrixTransform::computeLocalToWorldMatrix(m, nv);
        }
    };
    kiv::ref_ptr<CountingTransform> far = new CountingTransform;
    far->setMatrix(kiv::Matrixd::translate(100.0, 0.0, 0.0));
    far->addChild(kivtest::makeSquareGeode(0.0f, 0.0f, 0.0f));
    far->getBound();        // the bound is computed through the same matrix: not counted
    far->calls = 0;

    kiv::ref_ptr<IntersectorGroup> group = new IntersectorGroup;
    group->addIntersector(new LineSegmentIntersector(kiv::Vec3d(0.0, 0.0, 5.0), kiv::Vec3d(0.0, 0.0, -5.0)));
    group->addIntersector(new LineSegmentIntersector(kiv::Vec3d(1.0, 0.0, 5.0), kiv::Vec3d(1.0, 0.0, -5.0)));
    kiv::ref_ptr<IntersectionVisitor> iv = new IntersectionVisitor(group.get());
    far->accept(*iv);
    EXPECT_EQ(far->calls, 0);
    EXPECT_FALSE(group->containsIntersections());
}

TEST(IntersectionVisitor, ResetKeepsOnlyTheApplicationsIntersector)
{
    kiv::ref_ptr<LineSegmentIntersector> lsi = new LineSegmentIntersector(kiv::Vec3d(0.5, 0.0, 5.0), kiv::Vec3d(0.5, 0.0, -5.0));
    kiv::ref_ptr<kiv::Geode> geode = kivtest::makeSquareGeode(0.1f, 0.1f, 0.0f);
    kiv::ref_ptr<IntersectionVisitor> iv = new IntersectionVisitor(lsi.get());
    geode->accept(*iv);
    geode->accept(*iv);
    EXPECT_EQ(lsi->getIntersections().size(), 2u);     // results accumulate
    iv->reset();
    EXPECT_TRUE(lsi->getIntersections().empty());
    EXPECT_EQ(iv->getIntersector(), lsi.get());
    iv->setIntersector(nullptr);
    EXPECT_EQ(iv->getIntersector(), nullptr);
    iv->reset();                                        // empty stack: nothing happens
}

}
