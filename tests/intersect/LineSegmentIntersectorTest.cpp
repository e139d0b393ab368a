// The line-segment intersector's own rules: sphere and box tests, equal ratios, corner
// weights, triangle numbering, the dummy traversal, and bad input.

#include <kivUtil/IntersectionVisitor>
#include <kivUtil/LineSegmentIntersector>

#include "NotifyCapture.h"
#include "SceneHelpers.h"

#include <kiv/Geode>
#include <kiv/Geometry>
#include <kiv/Group>
#include <kiv/KdTree>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using kivUtil::IntersectionVisitor;
using kivUtil::Intersector;
using kivUtil::LineSegmentIntersector;

typedef std::vector<LineSegmentIntersector::Intersection> Hits;

Hits run(kiv::Node* node, const kiv::Vec3d& s, const kiv::Vec3d& e, bool dummy = false)
{
    kiv::ref_ptr<LineSegmentIntersector> lsi = new LineSegmentIntersector(s, e);
    kiv::ref_ptr<IntersectionVisitor> iv = new IntersectionVisitor(lsi.get());
    iv->setDoDummyTraversal(dummy);
    node->accept(*iv);
    return Hits(lsi->getIntersections().begin(), lsi->getIntersections().end());
}

// Exposes the two geometric tests.
class TestableIntersector : public LineSegmentIntersector
{
    public:
        TestableIntersector(const kiv::Vec3d& s, const kiv::Vec3d& e) : LineSegmentIntersector(s, e) {}
        using LineSegmentIntersector::intersectAndClip;
        using LineSegmentIntersector::intersects;
};

TEST(LineSegmentIntersector, Constructors)
{
    kiv::ref_ptr<LineSegmentIntersector> model = new LineSegmentIntersector(kiv::Vec3d(1, 2, 3), kiv::Vec3d(4, 5, 6));
    EXPECT_EQ(model->getCoordinateFrame(), Intersector::MODEL);
    kiv::ref_ptr<LineSegmentIntersector> projection = new LineSegmentIntersector(Intersector::PROJECTION, 0.5, -0.25);
    EXPECT_EQ(projection->getStart(), kiv::Vec3d(0.5, -0.25, -1.0));
    EXPECT_EQ(projection->getEnd(), kiv::Vec3d(0.5, -0.25, 1.0));
    kiv::ref_ptr<LineSegmentIntersector> view = new LineSegmentIntersector(Intersector::VIEW, 0.5, -0.25);
    EXPECT_EQ(view->getStart(), kiv::Vec3d(0.5, -0.25, 0.0));
    EXPECT_EQ(view->getEnd(), kiv::Vec3d(0.5, -0.25, 1.0));

    const LineSegmentIntersector::Intersection none = model->getFirstIntersection();
    EXPECT_EQ(none.ratio, -1.0);
    EXPECT_FALSE(none.drawable.valid());
    EXPECT_FALSE(model->containsIntersections());
}

TEST(LineSegmentIntersector, SphereAndBoxTests)
{
    const kiv::BoundingSphere sphere(kiv::Vec3(0.0f, 0.0f, 0.0f), 1.0f);
    // Starting inside: always entered, whatever the direction.
    EXPECT_TRUE(kiv::ref_ptr<TestableIntersector>(new TestableIntersector(kiv::Vec3d(0.5, 0, 0), kiv::Vec3d(5, 0, 0)))->intersects(sphere));
    // Behind the start, beyond the end, beside it.
    EXPECT_FALSE(kiv::ref_ptr<TestableIntersector>(new TestableIntersector(kiv::Vec3d(2, 0, 0), kiv::Vec3d(5, 0, 0)))->intersects(sphere));
    EXPECT_FALSE(kiv::ref_ptr<TestableIntersector>(new TestableIntersector(kiv::Vec3d(-5, 0, 0), kiv::Vec3d(-2, 0, 0)))->intersects(sphere));
    EXPECT_FALSE(kiv::ref_ptr<TestableIntersector>(new TestableIntersector(kiv::Vec3d(-5, 2, 0), kiv::Vec3d(5, 2, 0)))->intersects(sphere));
    EXPECT_TRUE(kiv::ref_ptr<TestableIntersector>(new TestableIntersector(kiv::Vec3d(-5, 0.5, 0), kiv::Vec3d(5, 0.5, 0)))->intersects(sphere));
    EXPECT_TRUE(kiv::ref_ptr<TestableIntersector>(new TestableIntersector(kiv::Vec3d(-5, 5, 0), kiv::Vec3d(5, 5, 0)))->intersects(kiv::BoundingSphere()));

    kiv::ref_ptr<TestableIntersector> lsi = new TestableIntersector(kiv::Vec3d(), kiv::Vec3d());
    const kiv::BoundingBox box(0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f);
    // Clipped to the box widened by 0.0001 on every side.
    kiv::Vec3d s(-1.0, 0.5, 0.5), e(2.0, 0.5, 0.5);
    ASSERT_TRUE(lsi->intersectAndClip(s, e, box));
    EXPECT_NEAR(s.x(), -0.0001, 1e-9);
    EXPECT_NEAR(e.x(), 1.0001, 1e-9);
    // Reversed direction.
    s.set(2.0, 0.5, 0.5); e.set(-1.0, 0.5, 0.5);
    ASSERT_TRUE(lsi->intersectAndClip(s, e, box));
    EXPECT_NEAR(s.x(), 1.0001, 1e-9);
    EXPECT_NEAR(e.x(), -0.0001, 1e-9);
    // Lying on a face (just outside it, within the widening) still counts; further out not.
    s.set(-1.0, 1.00005, 0.5); e.set(2.0, 1.00005, 0.5);
    EXPECT_TRUE(lsi->intersectAndClip(s, e, box));
    s.set(-1.0, 1.001, 0.5); e.set(2.0, 1.001, 0.5);
    EXPECT_FALSE(lsi->intersectAndClip(s, e, box));
    // An empty box rejects everything.
    s.set(-1.0, 0.5, 0.5); e.set(2.0, 0.5, 0.5);
    EXPECT_FALSE(lsi->intersectAndClip(s, e, kiv::BoundingBox()));
}

TEST(LineSegmentIntersector, EqualRatiosKeepTheirOrder)
{
    // Two identical squares in one geode: both hits have the same ratio, first drawable first.
    kiv::ref_ptr<kiv::Geode> geode = new kiv::Geode;
    geode->addDrawable(kivtest::makeSquare(0.0f, 0.0f, 0.0f));
    geode->addDrawable(kivtest::makeSquare(0.0f, 0.0f, 0.0f));
    const Hits hits = run(geode.get(), kiv::Vec3d(0.3, 0.1, 1.0), kiv::Vec3d(0.3, 0.1, -1.0));
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].ratio, hits[1].ratio);
    EXPECT_EQ(hits[0].drawable.get(), geode->getDrawable(0));
    EXPECT_EQ(hits[1].drawable.get(), geode->getDrawable(1));
}

TEST(LineSegmentIntersector, CornerWeightsAndTriangleNumbers)
{
    // Triangle 0 repeats a corner (never hit but counted); triangle 1 is the real one.
    kiv::ref_ptr<kiv::Geometry> geometry = new kiv::Geometry;
    kiv::ref_ptr<kiv::Vec3Array> v = new kiv::Vec3Array;
    v->push_back(kiv::Vec3(0.0f, 0.0f, 0.0f));
    v->push_back(kiv::Vec3(2.0f, 0.0f, 0.0f));
    v->push_back(kiv::Vec3(0.0f, 2.0f, 0.0f));
    // Unused, it widens the bounds so that the corners do not lie on the bounding sphere.
    v->push_back(kiv::Vec3(4.0f, 4.0f, 0.0f));
    geometry->setVertexArray(v.get());
    kiv::ref_ptr<kiv::DrawElementsUShort> tris = new kiv::DrawElementsUShort(GL_TRIANGLES);
    for (unsigned short i : {0, 0, 1, 0, 1, 2}) tris->push_back(i);
    geometry->addPrimitiveSet(tris.get());
    kiv::ref_ptr<kiv::Geode> geode = new kiv::Geode;
    geode->addDrawable(geometry.get());

    // Inside the triangle: weights of the three corners summing to 1, normal +z.
    Hits hits = run(geode.get(), kiv::Vec3d(0.5, 0.5, 1.0), kiv::Vec3d(0.5, 0.5, -1.0));
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].primitiveIndex, 1u);
    EXPECT_EQ(hits[0].indexList, (std::vector<unsigned int>{0, 1, 2}));
    ASSERT_EQ(hits[0].ratioList.size(), 3u);
    EXPECT_NEAR(hits[0].ratioList[0], 0.5, 1e-6);
    EXPECT_NEAR(hits[0].ratioList[1], 0.25, 1e-6);
    EXPECT_NEAR(hits[0].ratioList[2], 0.25, 1e-6);
    EXPECT_EQ(hits[0].localIntersectionNormal, kiv::Vec3f(0.0f, 0.0f, 1.0f));
    EXPECT_NEAR(hits[0].ratio, 0.5, 1e-9);

    // Exactly at a vertex: weights 1, 0, 0 — the triangle test lists all three corners, the
    // k-d tree only the vertex.
    hits = run(geode.get(), kiv::Vec3d(2.0, 0.0, 1.0), kiv::Vec3d(2.0, 0.0, -1.0));
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].indexList, (std::vector<unsigned int>{0, 1, 2}));
    EXPECT_EQ(hits[0].ratioList, (std::vector<double>{0.0, 1.0, 0.0}));
    kiv::KdTreeBuilder builder;
    geode->accept(builder);
    ASSERT_NE(geometry->getShape(), nullptr);
    hits = run(geode.get(), kiv::Vec3d(2.0, 0.0, 1.0), kiv::Vec3d(2.0, 0.0, -1.0));
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].primitiveIndex, 1u);
    EXPECT_EQ(hits[0].indexList, (std::vector<unsigned int>{1}));
    EXPECT_EQ(hits[0].ratioList, (std::vector<double>{1.0}));
}

TEST(LineSegmentIntersector, DummyTraversalRecordsNothing)
{
    kiv::ref_ptr<kiv::Geode> geode = kivtest::makeSquareGeode(0.0f, 0.0f, 0.0f);
    EXPECT_EQ(run(geode.get(), kiv::Vec3d(0.3, 0.1, 1.0), kiv::Vec3d(0.3, 0.1, -1.0), true).size(), 0u);
    EXPECT_EQ(run(geode.get(), kiv::Vec3d(0.3, 0.1, 1.0), kiv::Vec3d(0.3, 0.1, -1.0), false).size(), 1u);
}

TEST(LineSegmentIntersector, BadInputFindsNothingAndChangesNothing)
{
    kivtest::NotifyCapture capture;

    kiv::ref_ptr<kiv::Group> root = new kiv::Group;
    kiv::ref_ptr<kiv::Geode> geode = new kiv::Geode;
    root->addChild(geode.get());
    geode->addDrawable(new kiv::Geometry);                           // empty geometry
    kiv::ref_ptr<kiv::Geometry> noVertices = new kiv::Geometry;      // primitives, no vertices
    noVertices->addPrimitiveSet(new kiv::DrawArrays(GL_TRIANGLES, 0, 3));
    geode->addDrawable(noVertices.get());
    kiv::ref_ptr<kiv::Geometry> badIndices = kivtest::makeSquare(0.0f, 0.0f, 0.0f);
    kiv::ref_ptr<kiv::DrawElementsUInt> beyond = new kiv::DrawElementsUInt(GL_TRIANGLES);
    for (unsigned int i : {0u, 1u, 99u, 7u, 8u, 9u}) beyond->push_back(i);
    badIndices->getPrimitiveSetList().clear();
    badIndices->addPrimitiveSet(beyond.get());
    geode->addDrawable(badIndices.get());
    const kiv::Vec3Array* vertices = static_cast<const kiv::Vec3Array*>(badIndices->getVertexArray());
    const std::vector<kiv::Vec3> before(vertices->begin(), vertices->end());

    kiv::KdTreeBuilder builder;
    root->accept(builder);

    for (bool useKdTree : {false, true})
    {
        SCOPED_TRACE(useKdTree ? "k-d trees" : "triangle loop");
        auto runWith = [&](const kiv::Vec3d& s, const kiv::Vec3d& e)
        {
            kiv::ref_ptr<LineSegmentIntersector> lsi = new LineSegmentIntersector(s, e);
            kiv::ref_ptr<IntersectionVisitor> iv = new IntersectionVisitor(lsi.get());
            iv->setUseKdTreeWhenAvailable(useKdTree);
            root->accept(*iv);
            return lsi->getIntersections().size();
        };
        EXPECT_EQ(runWith(kiv::Vec3d(0.3, 0.1, 1.0), kiv::Vec3d(0.3, 0.1, -1.0)), 0u);   // only bad triangles
        EXPECT_EQ(runWith(kiv::Vec3d(0.3, 0.1, 0.0), kiv::Vec3d(0.3, 0.1, 0.0)), 0u);    // zero length
        EXPECT_EQ(runWith(kiv::Vec3d(NAN, 0.1, 1.0), kiv::Vec3d(0.3, 0.1, -1.0)), 0u);   // not a number
        EXPECT_EQ(runWith(kiv::Vec3d(0.3, 0.1, 1.0), kiv::Vec3d(0.3, NAN, -1.0)), 0u);
    }

    // Nothing in the scene changed.
    EXPECT_EQ(geode->getNumDrawables(), 3u);
    EXPECT_EQ(std::vector<kiv::Vec3>(vertices->begin(), vertices->end()), before);
    EXPECT_EQ(beyond->size(), 6u);
    EXPECT_EQ((*beyond)[2], 99u);
}

}
