// The older IntersectVisitor and PickVisitor: segment bookkeeping, masks, hits through
// transforms and billboards, nested picks below cameras, and agreement with the
// IntersectionVisitor and its line-segment intersector on the same scenes.

#include <kivUtil/IntersectVisitor>
#include <kivUtil/IntersectionVisitor>
#include <kivUtil/LineSegmentIntersector>

#include "NotifyCapture.h"
#include "SceneHelpers.h"

#include <kiv/Billboard>
#include <kiv/Camera>
#include <kiv/Geode>
#include <kiv/Group>
#include <kiv/MatrixTransform>
#include <kiv/Viewport>

#include <gtest/gtest.h>

#include <vector>

namespace {

using kivUtil::Hit;
using kivUtil::IntersectVisitor;
using kivUtil::IntersectionVisitor;
using kivUtil::LineSegmentIntersector;
using kivUtil::PickVisitor;

// Squares at several heights, some under transforms (one scaled), crossed by vertical lines.
kiv::Group* makeScene()
{
    // Built with no reference held, so callers store the result in a ref_ptr, which then frees the
    // whole tree.
    kiv::Group* root = new kiv::Group;
    root->addChild(kivtest::makeSquareGeode(0.0f, 0.0f, 0.0f));
    kiv::MatrixTransform* up = new kiv::MatrixTransform(kiv::Matrixd::translate(0.0, 0.0, 2.0));
    up->addChild(kivtest::makeSquareGeode(0.0f, 0.0f, 0.0f));
    root->addChild(up);
    // The scale acts first and the translation second, so local z = 0 lands at world z = -2. In
    // the other order the offset would be scaled too and the square would end up at z = -6.
    kiv::MatrixTransform* scaled = new kiv::MatrixTransform(kiv::Matrixd::scale(2.0, 2.0, 3.0) * kiv::Matrixd::translate(0.0, 0.0, -2.0));
    scaled->addChild(kivtest::makeSquareGeode(0.0f, 0.0f, 0.0f));
    // Its 0.5 is measured inside the scaled frame: 0.5 * 3 - 2 puts this square at world z = -0.5.
    // That makes the four crossed heights 2, 0, -0.5 and -2.
    kiv::MatrixTransform* nested = new kiv::MatrixTransform(kiv::Matrixd::translate(0.0, 0.0, 0.5));
    nested->addChild(kivtest::makeSquareGeode(0.0f, 0.0f, 0.0f));
    scaled->addChild(nested);
    root->addChild(scaled);
    root->addChild(kivtest::makeSquareGeode(10.0f, 0.0f, 1.0f));      // off every segment
    return root;
}

// Fills one visitor up to its limit of 32 segments, with a null, a zero-length, a repeated and a
// surplus one mixed in, then runs it over the scene. The order matters: the later counts rely on
// exactly which of the earlier calls took a slot.
TEST(IntersectVisitor, NamesAndSegmentBookkeeping)
{
    // Set up before the first addLineSegment call, so that the warnings counted below are
    // captured.
    kivtest::NotifyCapture capture;
    kiv::ref_ptr<IntersectVisitor> iv = new IntersectVisitor;
    // The quote characters are part of the returned names, hence the escaped quotes in the
    // expected strings.
    EXPECT_STREQ(iv->libraryName(), "\"kivUtil\"");
    EXPECT_STREQ(iv->className(), "\"IntersectVisitor\"");

    iv->addLineSegment(nullptr);
    // Start and end are the same point, so the segment has no direction and is rejected as
    // invalid. The count of one below also shows that the null before it did not give this
    // warning.
    kiv::ref_ptr<kiv::LineSegment> invalid = new kiv::LineSegment(kiv::Vec3d(1, 1, 1), kiv::Vec3d(1, 1, 1));
    iv->addLineSegment(invalid.get());
    EXPECT_EQ(capture.count(kiv::WARN, "Warning: invalid line segment passed to IntersectVisitor::addLineSegment(..)"), 1);
    EXPECT_EQ(capture.count(kiv::WARN, "         1 1 1 1 1 1 segment ignored.."), 1);

    std::vector<kiv::ref_ptr<kiv::LineSegment>> segments;
    // One segment more than the visitor holds. They run straight down at x = 0.5 with y from 0 to
    // 0.32, so each is distinct and still crosses the four stacked squares.
    for (int i = 0; i < 33; ++i)
        segments.push_back(new kiv::LineSegment(kiv::Vec3d(0.5, 0.01 * i, 5.0), kiv::Vec3d(0.5, 0.01 * i, -5.0)));
    for (int i = 0; i < 5; ++i) iv->addLineSegment(segments[i].get());
    // Adding one again keeps one entry but moves the pseudo eye point to its start.
    iv->addLineSegment(segments[3].get());
    // Segment 3 starts at y = 0.01 * 3. Without the repeated add the eye point would still be that
    // of segment 4, at y = 0.04.
    EXPECT_EQ(iv->getEyePoint(), kiv::Vec3f(0.5f, 0.03f, 5.0f));
    // Adds 27 more to the 5 already held, making exactly 32. If the repeated segment had used a
    // slot, number 31 would be refused here and the warning below would be counted twice.
    for (int i = 5; i < 32; ++i) iv->addLineSegment(segments[i].get());
    // The 33rd is refused (and so is any segment once 32 are held).
    iv->addLineSegment(segments[32].get());
    EXPECT_EQ(capture.count(kiv::WARN, "Warning: excessive number of line segmenets passed to IntersectVisitor::addLineSegment(..), maximum permitted is 32 line segments."), 1);

    kiv::ref_ptr<kiv::Group> scene = makeScene();
    scene->accept(*iv);
    // Four hits each, one per stacked square. This also covers segment 3, whose second add must
    // not double its hits.
    for (int i = 0; i < 32; ++i) EXPECT_EQ(iv->getNumHits(segments[i].get()), 4) << i;
    // Asking for a segment that was refused gives zero hits.
    EXPECT_EQ(iv->getNumHits(segments[32].get()), 0);
    EXPECT_TRUE(iv->hits());

    // Each list is sorted by ratio and belongs to its own segment.
    const IntersectVisitor::HitList& hits = iv->getHitList(segments[5].get());
    // Equal neighbours are accepted, so the check is for non-decreasing order.
    for (std::size_t k = 1; k < hits.size(); ++k) EXPECT_LE(hits[k - 1].getRatio(), hits[k].getRatio());
    for (const Hit& hit : hits) EXPECT_EQ(hit.getOriginalLineSegment(), segments[5].get());

    iv->reset();
    EXPECT_FALSE(iv->hits());
    scene->accept(*iv);
    EXPECT_FALSE(iv->hits());       // segments must be added again after a reset
}

// Sends the same line through both visitors and compares the hits pairwise by index. This works
// because both sides list their hits from the start of the line to its end.
TEST(IntersectVisitor, AgreesWithIntersectionVisitor)
{
    kiv::ref_ptr<kiv::Group> scene = makeScene();
    const kiv::Vec3d start(0.3, 0.2, 5.0), end(0.3, 0.2, -5.0);

    kiv::ref_ptr<kiv::LineSegment> seg = new kiv::LineSegment(start, end);
    kiv::ref_ptr<IntersectVisitor> older = new IntersectVisitor;
    older->addLineSegment(seg.get());
    scene->accept(*older);

    kiv::ref_ptr<LineSegmentIntersector> lsi = new LineSegmentIntersector(start, end);
    kiv::ref_ptr<IntersectionVisitor> newer = new IntersectionVisitor(lsi.get());
    scene->accept(*newer);

    const IntersectVisitor::HitList& hits = older->getHitList(seg.get());
    // Copied into a vector so that the hits can be reached by index next to the older list.
    const std::vector<LineSegmentIntersector::Intersection> expected(lsi->getIntersections().begin(), lsi->getIntersections().end());
    ASSERT_EQ(hits.size(), expected.size());
    // The equal sizes checked above would also hold if both visitors found nothing, so the number
    // is pinned as well. For this line the ratios are 0.3, 0.5, 0.55 and 0.7.
    ASSERT_EQ(hits.size(), 4u);
    for (std::size_t i = 0; i < hits.size(); ++i)
    {
        SCOPED_TRACE(i);
        // Ratios along each visitor's local segment are the same fraction of the same line.
        EXPECT_NEAR(hits[i].getRatio(), expected[i].ratio, 1e-5);
        EXPECT_EQ(hits[i].getPrimitiveIndex(), expected[i].primitiveIndex);
        EXPECT_EQ(hits[i].getDrawable(), expected[i].drawable.get());
        EXPECT_EQ(hits[i].getNodePath(), expected[i].nodePath);
        // The geode is the last node of the path, the one that holds the drawable.
        EXPECT_EQ(hits[i].getGeode(), expected[i].nodePath.back());
        const kiv::Vec3d world = expected[i].getWorldIntersectPoint();
        EXPECT_NEAR((kiv::Vec3d(hits[i].getWorldIntersectPoint()) - world).length(), 0.0, 1e-5);
        EXPECT_NEAR((kiv::Vec3d(hits[i].getLocalIntersectPoint()) - expected[i].localIntersectionPoint).length(), 0.0, 1e-5);
        // Two of the squares sit under the uneven scale of 2, 2, 3, so the normal must be brought
        // back to unit length after being transformed.
        EXPECT_NEAR(hits[i].getWorldIntersectNormal().length(), 1.0f, 1e-6f);
        // The index list is rebuilt as a vector of int, the type that the older hit's list is
        // compared with.
        std::vector<int> indices(expected[i].indexList.begin(), expected[i].indexList.end());
        EXPECT_EQ(hits[i].getVecIndexList(), indices);
    }
}

TEST(IntersectVisitor, BillboardAgreesWithIntersectionVisitor)
{
    // A square in the xz plane on a billboard turning about z, seen from +x: both visitors
    // turn it towards the segment's start and hit its middle.
    kiv::ref_ptr<kiv::Geometry> square = new kiv::Geometry;
    kiv::ref_ptr<kiv::Vec3Array> v = new kiv::Vec3Array;
    v->push_back(kiv::Vec3(-1.0f, 0.0f, -1.0f));
    v->push_back(kiv::Vec3(1.0f, 0.0f, -1.0f));
    v->push_back(kiv::Vec3(1.0f, 0.0f, 1.0f));
    v->push_back(kiv::Vec3(-1.0f, 0.0f, 1.0f));
    square->setVertexArray(v.get());
    square->addPrimitiveSet(new kiv::DrawArrays(GL_QUADS, 0, 4));
    kiv::ref_ptr<kiv::Billboard> billboard = new kiv::Billboard;
    // The position belongs to the billboard and not to the vertices, which stay centred on the
    // origin.
    billboard->addDrawable(square.get(), kiv::Vec3(3.0f, 0.0f, 0.0f));

    // The segment is 20 long and reaches x = 3 after 10, which gives the ratio of 0.5 expected
    // below. Its height z = 0.5 lies within the square's -1 to 1.
    const kiv::Vec3d start(13.0, 0.0, 0.5), end(-7.0, 0.0, 0.5);
    kiv::ref_ptr<kiv::LineSegment> seg = new kiv::LineSegment(start, end);
    kiv::ref_ptr<IntersectVisitor> older = new IntersectVisitor;
    older->addLineSegment(seg.get());
    billboard->accept(*older);
    kiv::ref_ptr<LineSegmentIntersector> lsi = new LineSegmentIntersector(start, end);
    kiv::ref_ptr<IntersectionVisitor> newer = new IntersectionVisitor(lsi.get());
    billboard->accept(*newer);

    ASSERT_EQ(older->getNumHits(seg.get()), 1);
    ASSERT_EQ(lsi->getIntersections().size(), 1u);
    const Hit& hit = older->getHitList(seg.get())[0];
    EXPECT_NEAR(hit.getRatio(), 0.5f, 1e-5f);
    EXPECT_NEAR((kiv::Vec3d(hit.getWorldIntersectPoint()) - kiv::Vec3d(3.0, 0.0, 0.5)).length(), 0.0, 1e-5);
    EXPECT_NEAR((kiv::Vec3d(hit.getWorldIntersectPoint()) - lsi->getFirstIntersection().getWorldIntersectPoint()).length(), 0.0, 1e-5);
    // The billboard is itself the geode that holds the square, so it is what the hit reports.
    EXPECT_EQ(hit.getGeode(), billboard.get());
}

// Gives a view in which pixels are easy to convert: 4 units across 100 pixels is 0.04 per pixel,
// so pixel (65, 60) lies at x = -2 + 65 * 0.04 = 0.6 and y = 0.4.
kiv::Camera* makeCamera()
{
    kiv::Camera* camera = new kiv::Camera;
    // Absolute, so matrices from above the camera do not affect what it sees.
    camera->setReferenceFrame(kiv::Transform::ABSOLUTE_RF);
    camera->setProjectionMatrix(kiv::Matrixd::ortho(-2.0, 2.0, -2.0, 2.0, 1.0, 10.0));
    camera->setViewMatrix(kiv::Matrixd::translate(0.0, 0.0, -5.0));     // the scene at z = 0 sits 5 in front
    camera->setViewport(new kiv::Viewport(0, 0, 100, 100));
    return camera;
}

TEST(PickVisitor, AgreesWithWindowSegmentAndRespectsTheViewport)
{
    kiv::ref_ptr<kiv::Camera> camera = makeCamera();
    // One unit nearer to the camera and shifted by 0.25, so that the two hits differ in both ratio
    // and local x.
    kiv::ref_ptr<kiv::MatrixTransform> moved = new kiv::MatrixTransform(kiv::Matrixd::translate(0.25, 0.0, 1.0));
    moved->addChild(kivtest::makeSquareGeode(0.0f, 0.0f, 0.0f));
    camera->addChild(kivtest::makeSquareGeode(0.0f, 0.0f, 0.0f));
    camera->addChild(moved.get());

    // The pick, run on the camera's subgraph with its matrices.
    kiv::ref_ptr<PickVisitor> pick = new PickVisitor(camera->getViewport(), camera->getProjectionMatrix(), camera->getViewMatrix(), 65.0f, 60.0f);
    // PickVisitor reports the class name of its base.
    EXPECT_STREQ(pick->className(), "\"IntersectVisitor\"");
    EXPECT_EQ(pick->getLODSelectionMode(), IntersectVisitor::LOD_BY_SEGMENT_START);
    // The children are visited directly because the visitor already carries the camera's matrices
    // in its segment. Visiting the camera itself would start a nested pick, which the next test
    // covers.
    for (unsigned int i = 0; i < camera->getNumChildren(); ++i) camera->getChild(i)->accept(*pick);
    // The constructor adds a single segment, so the first entry of the map holds all the hits.
    ASSERT_EQ(pick->getSegHitList().size(), 1u);
    const IntersectVisitor::HitList& hits = pick->getSegHitList().begin()->second;

    // The same pixel through the new visitor from the camera.
    kiv::ref_ptr<LineSegmentIntersector> lsi = new LineSegmentIntersector(kivUtil::Intersector::WINDOW, 65.0, 60.0);
    kiv::ref_ptr<IntersectionVisitor> iv = new IntersectionVisitor(lsi.get());
    camera->accept(*iv);
    const std::vector<LineSegmentIntersector::Intersection> expected(lsi->getIntersections().begin(), lsi->getIntersections().end());

    ASSERT_EQ(hits.size(), 2u);
    ASSERT_EQ(expected.size(), 2u);
    for (std::size_t i = 0; i < hits.size(); ++i)
    {
        EXPECT_NEAR(hits[i].getRatio(), expected[i].ratio, 1e-5);
        EXPECT_EQ(hits[i].getDrawable(), expected[i].drawable.get());
        EXPECT_NEAR((kiv::Vec3d(hits[i].getLocalIntersectPoint()) - expected[i].localIntersectionPoint).length(), 0.0, 1e-5);
    }
    // The ray is at x = 0.6 in the scene, and taking off the shift of 0.25 gives 0.35 in the moved
    // square's own frame.
    EXPECT_NEAR(hits[0].getLocalIntersectPoint().x(), 0.35f, 1e-5f);    // the moved square, nearer
    EXPECT_NEAR(hits[1].getLocalIntersectPoint().x(), 0.6f, 1e-5f);

    // Positions on the left and bottom edges are inside; on the right and top edges not.
    struct Case { float x, y; bool inside; };
    // Pixel 0 maps to -2 and pixel 100 to 2, the borders of the projection.
    for (const Case& c : {Case{0.0f, 50.0f, true}, Case{50.0f, 0.0f, true}, Case{100.0f, 50.0f, false}, Case{50.0f, 100.0f, false}})
    {
        kiv::ref_ptr<PickVisitor> edge = new PickVisitor(camera->getViewport(), camera->getProjectionMatrix(), camera->getViewMatrix(), c.x, c.y);
        // Made larger so that it still lies under the ray at x = -2 or y = -2, where the inside
        // cases must hit.
        kiv::ref_ptr<kiv::Geode> big = kivtest::makeSquareGeode(0.0f, 0.0f, 0.0f, 3.0f);
        big->accept(*edge);
        EXPECT_EQ(edge->hits(), c.inside) << c.x << ", " << c.y;
    }
    // No viewport: no segment, nothing found.
    kiv::ref_ptr<PickVisitor> none = new PickVisitor(nullptr, camera->getProjectionMatrix(), camera->getViewMatrix(), 50.0f, 50.0f);
    // Pixel (50, 50) is the middle of the view, over this square, so the miss comes from the null
    // viewport and not from the aim.
    camera->getChild(0)->accept(*none);
    EXPECT_FALSE(none->hits());
}

TEST(PickVisitor, NestedPicksBelowCamerasAndRenderToTextureSkipped)
{
    kiv::ref_ptr<kiv::Camera> camera = makeCamera();
    camera->addChild(kivtest::makeSquareGeode(0.0f, 0.0f, 0.0f));
    kiv::ref_ptr<kiv::Group> root = new kiv::Group;
    root->addChild(camera.get());

    // Applied from above the camera with unrelated matrices: the camera's own are used.
    kiv::ref_ptr<kiv::Viewport> outer = new kiv::Viewport(0, 0, 100, 100);
    // With these matrices the pixel would be at x = 15, y = 10, well away from the square, so a
    // hit at (0.6, 0.4) can come only from the camera's own matrices.
    kiv::ref_ptr<PickVisitor> pick = new PickVisitor(outer.get(), kiv::Matrixd::ortho(-50, 50, -50, 50, -1, 1), kiv::Matrixd(), 65.0f, 60.0f);
    root->accept(*pick);
    ASSERT_TRUE(pick->hits());
    // The nested pick may file its hits under another segment than the outer one, so every list is
    // walked. The flag keeps the test from passing when all of them are empty.
    bool found = false;
    for (const auto& entry : pick->getSegHitList())
        for (const Hit& hit : entry.second)
        {
            found = true;
            EXPECT_NEAR(hit.getLocalIntersectPoint().x(), 0.6f, 1e-5f);
            EXPECT_NEAR(hit.getLocalIntersectPoint().y(), 0.4f, 1e-5f);
        }
    EXPECT_TRUE(found);

    // A render-to-texture camera is skipped entirely.
    camera->attach(kiv::Camera::COLOR_BUFFER, GL_RGBA);
    // Checked first, since the miss below proves nothing unless the attachment has really changed
    // the kind of camera.
    ASSERT_TRUE(camera->isRenderToTextureCamera());
    // A new visitor with the same arguments, because the first one still holds its hits.
    kiv::ref_ptr<PickVisitor> skipped = new PickVisitor(outer.get(), kiv::Matrixd::ortho(-50, 50, -50, 50, -1, 1), kiv::Matrixd(), 65.0f, 60.0f);
    root->accept(*skipped);
    EXPECT_FALSE(skipped->hits());
}

}
