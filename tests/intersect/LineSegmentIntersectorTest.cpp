// The line-segment intersector's own rules: sphere and box tests, equal ratios, corner
// weights, triangle numbering, the dummy traversal, bad input, and the nearest-hit limit.

#include <kivUtil/IntersectionVisitor>
#include <kivUtil/LineSegmentIntersector>

#include "NotifyCapture.h"
#include "SceneHelpers.h"

#include <kiv/Geode>
#include <kiv/Geometry>
#include <kiv/Group>
#include <kiv/KdTree>
#include <kiv/MatrixTransform>

#include <gtest/gtest.h>

#ifdef KIV_TEST_HAVE_ASSIMP
#include "Glmark2Mesh.h"
#endif

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

using kivUtil::IntersectionVisitor;
using kivUtil::Intersector;
using kivUtil::LineSegmentIntersector;

// The hits are copied into a vector so that a test can index them by position.
typedef std::vector<LineSegmentIntersector::Intersection> Hits;

// Runs one segment over the node and returns copies of the hits. The intersector and its visitor
// are both released when the function returns, so handing back a reference to the intersector's
// own list would leave it dangling.
Hits run(kiv::Node* node, const kiv::Vec3d& s, const kiv::Vec3d& e, bool dummy = false)
{
    kiv::ref_ptr<LineSegmentIntersector> lsi = new LineSegmentIntersector(s, e);
    kiv::ref_ptr<IntersectionVisitor> iv = new IntersectionVisitor(lsi.get());
    // The flag has to be set before accept, because accept carries out the whole traversal.
    iv->setDoDummyTraversal(dummy);
    node->accept(*iv);
    return Hits(lsi->getIntersections().begin(), lsi->getIntersections().end());
}

// Exposes the two geometric tests.
class TestableIntersector : public LineSegmentIntersector
{
    public:
        // Only the access changes here and nothing is overridden, so the tests run the base
        // class's own code.
        TestableIntersector(const kiv::Vec3d& s, const kiv::Vec3d& e) : LineSegmentIntersector(s, e) {}
        using LineSegmentIntersector::intersectAndClip;
        using LineSegmentIntersector::intersects;
};

TEST(LineSegmentIntersector, Constructors)
{
    kiv::ref_ptr<LineSegmentIntersector> model = new LineSegmentIntersector(kiv::Vec3d(1, 2, 3), kiv::Vec3d(4, 5, 6));
    EXPECT_EQ(model->getCoordinateFrame(), Intersector::MODEL);
    // Given a frame and two numbers, the constructor makes a segment parallel to z through that x
    // and y. In the projection frame it spans depth -1 to 1.
    kiv::ref_ptr<LineSegmentIntersector> projection = new LineSegmentIntersector(Intersector::PROJECTION, 0.5, -0.25);
    EXPECT_EQ(projection->getStart(), kiv::Vec3d(0.5, -0.25, -1.0));
    EXPECT_EQ(projection->getEnd(), kiv::Vec3d(0.5, -0.25, 1.0));
    // In the view frame the same constructor starts at z = 0 instead of -1.
    kiv::ref_ptr<LineSegmentIntersector> view = new LineSegmentIntersector(Intersector::VIEW, 0.5, -0.25);
    EXPECT_EQ(view->getStart(), kiv::Vec3d(0.5, -0.25, 0.0));
    EXPECT_EQ(view->getEnd(), kiv::Vec3d(0.5, -0.25, 1.0));

    // With no hits the caller still gets a record by value. Its ratio of -1 lies outside the 0 to
    // 1 range of a point on the segment, so it can be told from a real hit.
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
    // The segment stops at x = -2 and the sphere begins at x = -1, so the infinite line would hit
    // but the segment must not.
    EXPECT_FALSE(kiv::ref_ptr<TestableIntersector>(new TestableIntersector(kiv::Vec3d(-5, 0, 0), kiv::Vec3d(-2, 0, 0)))->intersects(sphere));
    // This line passes the centre at distance 2, more than the radius of 1. The next one passes at
    // 0.5 and has to be accepted.
    EXPECT_FALSE(kiv::ref_ptr<TestableIntersector>(new TestableIntersector(kiv::Vec3d(-5, 2, 0), kiv::Vec3d(5, 2, 0)))->intersects(sphere));
    EXPECT_TRUE(kiv::ref_ptr<TestableIntersector>(new TestableIntersector(kiv::Vec3d(-5, 0.5, 0), kiv::Vec3d(5, 0.5, 0)))->intersects(sphere));
    // A default-constructed sphere must not cull. The same answer for an empty box is the
    // opposite, as the end of this test shows.
    EXPECT_TRUE(kiv::ref_ptr<TestableIntersector>(new TestableIntersector(kiv::Vec3d(-5, 5, 0), kiv::Vec3d(5, 5, 0)))->intersects(kiv::BoundingSphere()));

    // The object's own segment has no length, which does not matter here: intersectAndClip works
    // on the s and e passed to it and moves them in place. That is why both are set again before
    // each further call.
    kiv::ref_ptr<TestableIntersector> lsi = new TestableIntersector(kiv::Vec3d(), kiv::Vec3d());
    const kiv::BoundingBox box(0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f);
    // Clipped to the box widened by 0.0001 on every side.
    kiv::Vec3d s(-1.0, 0.5, 0.5), e(2.0, 0.5, 0.5);
    // Only x needs clipping, since y and z are already inside: s moves from -1 to -0.0001 and e
    // from 2 to 1.0001.
    ASSERT_TRUE(lsi->intersectAndClip(s, e, box));
    EXPECT_NEAR(s.x(), -0.0001, 1e-9);
    EXPECT_NEAR(e.x(), 1.0001, 1e-9);
    // Reversed direction.
    s.set(2.0, 0.5, 0.5); e.set(-1.0, 0.5, 0.5);
    // Clipping keeps the direction, so s is still the end the segment starts from and now sits on
    // the high side of the box.
    ASSERT_TRUE(lsi->intersectAndClip(s, e, box));
    EXPECT_NEAR(s.x(), 1.0001, 1e-9);
    EXPECT_NEAR(e.x(), -0.0001, 1e-9);
    // Lying on a face (just outside it, within the widening) still counts; further out not.
    s.set(-1.0, 1.00005, 0.5); e.set(2.0, 1.00005, 0.5);
    // The widened face is at y = 1.0001, so 1.00005 is inside it, while the 1.001 tried next is
    // beyond it.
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
    // The segment runs from z = 1 to z = -1 and meets z = 0 halfway, at ratio 0.5. The point (0.3,
    // 0.1) is off both diagonals of the square, so it cannot fall on an edge shared by two
    // triangles and add a hit.
    const Hits hits = run(geode.get(), kiv::Vec3d(0.3, 0.1, 1.0), kiv::Vec3d(0.3, 0.1, -1.0));
    ASSERT_EQ(hits.size(), 2u);
    // Exact equality is intended. Both ratios come from the same numbers, so the ratio cannot
    // decide the order, and the list must neither drop the second record nor swap the two.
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
    // Indices 0, 0, 1 form the triangle without area, and 0, 1, 2 form the one that can be hit.
    for (unsigned short i : {0, 0, 1, 0, 1, 2}) tris->push_back(i);
    geometry->addPrimitiveSet(tris.get());
    kiv::ref_ptr<kiv::Geode> geode = new kiv::Geode;
    geode->addDrawable(geometry.get());

    // Inside the triangle: weights of the three corners summing to 1, normal +z.
    Hits hits = run(geode.get(), kiv::Vec3d(0.5, 0.5, 1.0), kiv::Vec3d(0.5, 0.5, -1.0));
    ASSERT_EQ(hits.size(), 1u);
    // The index is 1 because the triangle without area still takes number 0. Skipping it in the
    // count would make the reported number point at the wrong triangle.
    EXPECT_EQ(hits[0].primitiveIndex, 1u);
    EXPECT_EQ(hits[0].indexList, (std::vector<unsigned int>{0, 1, 2}));
    ASSERT_EQ(hits[0].ratioList.size(), 3u);
    // The weights rebuild the hit point from the corners: 0.5 * (0, 0) + 0.25 * (2, 0) + 0.25 *
    // (0, 2) = (0.5, 0.5).
    EXPECT_NEAR(hits[0].ratioList[0], 0.5, 1e-6);
    EXPECT_NEAR(hits[0].ratioList[1], 0.25, 1e-6);
    EXPECT_NEAR(hits[0].ratioList[2], 0.25, 1e-6);
    // The normal follows the winding of the corners: (2, 0, 0) x (0, 2, 0) points to +z. The
    // segment itself runs towards -z.
    EXPECT_EQ(hits[0].localIntersectionNormal, kiv::Vec3f(0.0f, 0.0f, 1.0f));
    EXPECT_NEAR(hits[0].ratio, 0.5, 1e-9);

    // Exactly at a vertex: weights 1, 0, 0 — the triangle test lists all three corners, the
    // k-d tree only the vertex.
    hits = run(geode.get(), kiv::Vec3d(2.0, 0.0, 1.0), kiv::Vec3d(2.0, 0.0, -1.0));
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].indexList, (std::vector<unsigned int>{0, 1, 2}));
    EXPECT_EQ(hits[0].ratioList, (std::vector<double>{0.0, 1.0, 0.0}));
    // The builder attaches a tree to the geometry as its shape, and the same segment is then run
    // again. Building it any earlier would send the run above through the tree as well.
    kiv::KdTreeBuilder builder;
    geode->accept(builder);
    ASSERT_NE(geometry->getShape(), nullptr);
    hits = run(geode.get(), kiv::Vec3d(2.0, 0.0, 1.0), kiv::Vec3d(2.0, 0.0, -1.0));
    ASSERT_EQ(hits.size(), 1u);
    // The tree has to report the triangle's number in the primitive set, not a number of its own,
    // so the result matches the triangle loop.
    EXPECT_EQ(hits[0].primitiveIndex, 1u);
    // Corners of zero weight are left out here, so a reader of the record must go by the length of
    // indexList and not assume three entries.
    EXPECT_EQ(hits[0].indexList, (std::vector<unsigned int>{1}));
    EXPECT_EQ(hits[0].ratioList, (std::vector<double>{1.0}));
}

TEST(LineSegmentIntersector, DummyTraversalRecordsNothing)
{
    kiv::ref_ptr<kiv::Geode> geode = kivtest::makeSquareGeode(0.0f, 0.0f, 0.0f);
    // The same segment is run twice, with and without the flag. The second run proves that the
    // first is empty because of the flag and not because the segment misses.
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
    // The first triangle mixes two low indices with 99, so looking at its first corner alone would
    // not reveal that it is unusable.
    for (unsigned int i : {0u, 1u, 99u, 7u, 8u, 9u}) beyond->push_back(i);
    // The square's own triangles are removed first. They would be hit at (0.3, 0.1) and hide
    // whether the bad ones are ignored.
    badIndices->getPrimitiveSetList().clear();
    badIndices->addPrimitiveSet(beyond.get());
    geode->addDrawable(badIndices.get());
    const kiv::Vec3Array* vertices = static_cast<const kiv::Vec3Array*>(badIndices->getVertexArray());
    // The copy is taken before the tree builder runs, so a change made by the builder would show
    // up at the end as well as one made by a traversal.
    const std::vector<kiv::Vec3> before(vertices->begin(), vertices->end());

    kiv::KdTreeBuilder builder;
    // The builder has to get through the empty geometry, the missing vertices and the bad indices
    // too. It runs once, and the flag set on each visitor then selects between the tree and the
    // triangle loop.
    root->accept(builder);

    for (bool useKdTree : {false, true})
    {
        SCOPED_TRACE(useKdTree ? "k-d trees" : "triangle loop");
        auto runWith = [&](const kiv::Vec3d& s, const kiv::Vec3d& e)
        {
            // Each call gets a fresh intersector, so the count belongs to that one segment.
            kiv::ref_ptr<LineSegmentIntersector> lsi = new LineSegmentIntersector(s, e);
            kiv::ref_ptr<IntersectionVisitor> iv = new IntersectionVisitor(lsi.get());
            iv->setUseKdTreeWhenAvailable(useKdTree);
            root->accept(*iv);
            return lsi->getIntersections().size();
        };
        EXPECT_EQ(runWith(kiv::Vec3d(0.3, 0.1, 1.0), kiv::Vec3d(0.3, 0.1, -1.0)), 0u);   // only bad triangles
        // The point lies in the plane of the square, but a segment without length gives no
        // direction and nothing to divide by for a ratio.
        EXPECT_EQ(runWith(kiv::Vec3d(0.3, 0.1, 0.0), kiv::Vec3d(0.3, 0.1, 0.0)), 0u);    // zero length
        // Comparisons with NaN are false, so a test that only rejects what is clearly outside
        // would let such a segment through. NaN is tried in the start here and in the end on the
        // next line.
        EXPECT_EQ(runWith(kiv::Vec3d(NAN, 0.1, 1.0), kiv::Vec3d(0.3, 0.1, -1.0)), 0u);   // not a number
        EXPECT_EQ(runWith(kiv::Vec3d(0.3, 0.1, 1.0), kiv::Vec3d(0.3, NAN, -1.0)), 0u);
    }

    // Nothing in the scene changed.
    EXPECT_EQ(geode->getNumDrawables(), 3u);
    EXPECT_EQ(std::vector<kiv::Vec3>(vertices->begin(), vertices->end()), before);
    EXPECT_EQ(beyond->size(), 6u);
    // The index must still read 99, so bad indices are neither clamped nor removed.
    EXPECT_EQ((*beyond)[2], 99u);
}

TEST(LineSegmentIntersector, NearestLimitKeepsOneInsertedHit)
{
    // No scene is needed, because the records go straight into insertIntersection.
    kiv::ref_ptr<LineSegmentIntersector> lsi = new LineSegmentIntersector(kiv::Vec3d(), kiv::Vec3d(0.0, 0.0, 1.0));
    EXPECT_EQ(lsi->getIntersectionLimit(), LineSegmentIntersector::NO_LIMIT);
    lsi->setIntersectionLimit(LineSegmentIntersector::LIMIT_NEAREST);
    EXPECT_EQ(lsi->getIntersectionLimit(), LineSegmentIntersector::LIMIT_NEAREST);
    // Traced through: 0.5 is kept, 0.7 is refused, 0.3 replaces 0.5, the second 0.3 ties and is
    // refused, and 0.4 is refused.
    const double ratios[] = {0.5, 0.7, 0.3, 0.3, 0.4};
    for (unsigned int i = 0; i < 5; ++i)
    {
        LineSegmentIntersector::Intersection hit;
        hit.ratio = ratios[i];
        // The loop number serves as a tag, since the two records of ratio 0.3 could not be told
        // apart otherwise.
        hit.primitiveIndex = i;
        lsi->insertIntersection(hit);
    }
    ASSERT_EQ(lsi->getIntersections().size(), 1u);
    EXPECT_EQ(lsi->getFirstIntersection().ratio, 0.3);
    // Index 2 and not 3: on a tie the earlier record stays. This matches the full list, where
    // equal ratios keep the order in which they were added.
    EXPECT_EQ(lsi->getFirstIntersection().primitiveIndex, 2u);
    lsi->reset();
    EXPECT_TRUE(lsi->getIntersections().empty());
}

TEST(LineSegmentIntersector, ClonesCarryTheLimit)
{
    for (LineSegmentIntersector::IntersectionLimit limit : {LineSegmentIntersector::NO_LIMIT, LineSegmentIntersector::LIMIT_NEAREST})
    {
        kiv::ref_ptr<LineSegmentIntersector> lsi = new LineSegmentIntersector(kiv::Vec3d(0.0, 0.0, 5.0), kiv::Vec3d(0.0, 0.0, -5.0));
        lsi->setIntersectionLimit(limit);
        kiv::ref_ptr<IntersectionVisitor> iv = new IntersectionVisitor(lsi.get());
        // One clone is taken before a model matrix is pushed and one after it, so the limit is
        // checked both with and without a transform.
        kiv::ref_ptr<Intersector> plain = lsi->clone(*iv);
        // The clone's segment is moved by the inverse matrix into local coordinates: (0, 0, 5) -
        // (1, 2, 3) = (-1, -2, 2).
        iv->pushModelMatrix(new kiv::RefMatrixd(kiv::Matrixd::translate(1.0, 2.0, 3.0)));
        kiv::ref_ptr<Intersector> moved = lsi->clone(*iv);
        for (Intersector* clone : {plain.get(), moved.get()})
        {
            // The checked cast confirms the type of both clones, which is what permits the
            // static_cast after the loop.
            const LineSegmentIntersector* c = dynamic_cast<const LineSegmentIntersector*>(clone);
            ASSERT_NE(c, nullptr);
            EXPECT_EQ(c->getIntersectionLimit(), limit);
        }
        EXPECT_EQ(static_cast<LineSegmentIntersector*>(moved.get())->getStart(), kiv::Vec3d(-1.0, -2.0, 2.0));
    }
}

// Every field of the nearest record against the first of the full list.
void expectSameRecord(const LineSegmentIntersector::Intersection& all, const LineSegmentIntersector::Intersection& nearest)
{
    // Values are compared exactly, without a tolerance, because both searches should do the same
    // arithmetic on the same triangle.
    EXPECT_EQ(all.ratio, nearest.ratio);
    EXPECT_EQ(all.nodePath, nearest.nodePath);
    EXPECT_EQ(all.drawable, nearest.drawable);
    // Validity is compared first, and a mismatch leaves the function, so the next line never
    // dereferences a null matrix on one side. Matrices are compared by value, as the two
    // traversals need not share one object.
    ASSERT_EQ(all.matrix.valid(), nearest.matrix.valid());
    if (all.matrix.valid()) { EXPECT_TRUE(*all.matrix == *nearest.matrix); }
    EXPECT_EQ(all.localIntersectionPoint, nearest.localIntersectionPoint);
    EXPECT_EQ(all.localIntersectionNormal, nearest.localIntersectionNormal);
    EXPECT_EQ(all.primitiveIndex, nearest.primitiveIndex);
    EXPECT_EQ(all.indexList, nearest.indexList);
    EXPECT_EQ(all.ratioList, nearest.ratioList);
}

kiv::Geometry* shiftedCopy(const kiv::Geometry& geometry, const kiv::Vec3& offset)
{
    // The cast is unchecked, so the source must have a Vec3Array of vertices. The caller takes
    // ownership of the returned geometry by putting it in a ref_ptr.
    const kiv::Vec3Array& v = static_cast<const kiv::Vec3Array&>(*geometry.getVertexArray());
    kiv::Vec3Array* moved = new kiv::Vec3Array;
    for (const kiv::Vec3& p : v) moved->push_back(p + offset);
    kiv::Geometry* copy = new kiv::Geometry;
    copy->setVertexArray(moved);
    // The primitive set is shared with the source and not copied, so both drawables have the same
    // triangles in the same order. Only set 0 is taken over, and changing it through one geometry
    // would change the other.
    copy->addPrimitiveSet(const_cast<kiv::PrimitiveSet*>(geometry.getPrimitiveSet(0)));
    return copy;
}

/** The mesh the nearest-hit table runs on: a fine sphere always, the glmark2 bunny when
  * Assimp and the model are installed. */
kiv::Geometry* nearestTableMesh(const std::string& name)
{
    if (name == "sphere") return kivtest::makeSphere(1.0f, 40, 60);
#ifdef KIV_TEST_HAVE_ASSIMP
    if (kivtest::glmark2ModelInstalled(name)) return kivtest::loadGlmark2Mesh(name);
#endif
    // Null means that the mesh is unavailable, and the test turns it into a skip.
    return nullptr;
}

class NearestLimit : public ::testing::TestWithParam<const char*> {};

// LIMIT_NEAREST against the first hit of the full list over a table of random segments (many
// through or onto mesh vertices, where equal ratios abound, and some that miss), in four
// scenes: one drawable; the same under a MatrixTransform; two drawables of which the second
// lies nearer the segments' start; and two drawables with the same triangles (equal ratios
// across drawables). Each through the k-d tree and through the triangle loop; the nearest
// intersector and its visitor are reused from segment to segment, as a picking loop would.
TEST_P(NearestLimit, FirstHitOfTheFullList)
{
    kiv::ref_ptr<kiv::Geometry> geometry = nearestTableMesh(GetParam());
    if (!geometry.valid()) GTEST_SKIP() << "model " << GetParam() << " not installed (glmark2-data, read through Assimp)";

    const kiv::BoundingBox bb = geometry->getBound();
    const kiv::Vec3 size = bb._max - bb._min;
    const float diagonal = size.length();

    kiv::ref_ptr<kiv::Geode> single = new kiv::Geode;
    single->addDrawable(geometry.get());

    // Points are multiplied from the left, so the scale applies first and the translation last.
    // The scale differs per axis, which changes lengths, but the ratio along a segment is the same
    // in local and world coordinates.
    kiv::ref_ptr<kiv::MatrixTransform> transformed = new kiv::MatrixTransform(
        kiv::Matrixd::scale(1.5, 0.75, 1.25) * kiv::Matrixd::rotate(kiv::Vec3d(0.0, 0.0, 1.0), kiv::Vec3d(1.0, 2.0, 3.0))
        * kiv::Matrixd::translate(0.25, -3.0, 0.5));
    transformed->addChild(single.get());

    // The copy sits towards -x; the segments of that scene run towards +x more often than not.
    kiv::ref_ptr<kiv::Geometry> nearerCopy = shiftedCopy(*geometry, kiv::Vec3(-0.3f * size.x(), 0.05f * size.y(), 0.0f));
    kiv::ref_ptr<kiv::Geode> nearerSecond = new kiv::Geode;
    nearerSecond->addDrawable(geometry.get());
    nearerSecond->addDrawable(nearerCopy.get());

    // A zero offset still makes a separate drawable with its own tree, so each hit occurs twice at
    // the same ratio and only the order of the drawables decides.
    kiv::ref_ptr<kiv::Geometry> sameCopy = shiftedCopy(*geometry, kiv::Vec3(0.0f, 0.0f, 0.0f));
    kiv::ref_ptr<kiv::Geode> sameTwice = new kiv::Geode;
    sameTwice->addDrawable(geometry.get());
    sameTwice->addDrawable(sameCopy.get());

    kiv::ref_ptr<kiv::Group> root = new kiv::Group;
    for (kiv::Node* n : {static_cast<kiv::Node*>(transformed.get()), static_cast<kiv::Node*>(nearerSecond.get()), static_cast<kiv::Node*>(sameTwice.get())})
        root->addChild(n);
    // The root exists only so that one pass builds all the trees. The scenes below start from
    // their own nodes.
    kiv::KdTreeBuilder builder;
    root->accept(builder);
    // A missing tree would let the k-d tree rounds fall back to the triangle loop and pass without
    // testing the tree.
    ASSERT_NE(dynamic_cast<const kiv::KdTree*>(geometry->getShape()), nullptr);
    ASSERT_NE(dynamic_cast<const kiv::KdTree*>(nearerCopy->getShape()), nullptr);
    ASSERT_NE(dynamic_cast<const kiv::KdTree*>(sameCopy->getShape()), nullptr);

    const kiv::Vec3Array& v = static_cast<const kiv::Vec3Array&>(*geometry->getVertexArray());
    // The fixed seed makes each run repeat the same segments. The generator is not restarted
    // between scenes, so each draws different ones.
    std::mt19937 rng(11);
    // The range is the bounds widened by a quarter of the size on each side: for the sphere's -1
    // to 1 that is about -1.5 to 1.5, so ends fall both inside and outside the mesh.
    std::uniform_real_distribution<float> ux(bb.xMin() - 0.25f * size.x(), bb.xMax() + 0.25f * size.x());
    std::uniform_real_distribution<float> uy(bb.yMin() - 0.25f * size.y(), bb.yMax() + 0.25f * size.y());
    std::uniform_real_distribution<float> uz(bb.zMin() - 0.25f * size.z(), bb.zMax() + 0.25f * size.z());
    // This distribution includes its upper bound, hence size - 1.
    std::uniform_int_distribution<unsigned int> vertex(0, static_cast<unsigned int>(v.size() - 1));

    // The segments are drawn in the mesh's local coordinates, and toWorld carries them to where
    // the scene places the mesh.
    struct Scene { const char* name; kiv::Node* node; kiv::Matrixd toWorld; bool towardsPlusX; };
    const Scene scenes[] = {
        {"one drawable", single.get(), kiv::Matrixd(), false},
        {"under a MatrixTransform", transformed.get(), transformed->getMatrix(), false},
        {"nearer hit in the second drawable", nearerSecond.get(), kiv::Matrixd(), true},
        {"the same triangles twice", sameTwice.get(), kiv::Matrixd(), false},
    };

    for (const Scene& scene : scenes)
        for (bool useKdTree : {true, false})
        {
            // The ends given here are placeholders, replaced for each segment below.
            kiv::ref_ptr<LineSegmentIntersector> nearest = new LineSegmentIntersector(kiv::Vec3d(), kiv::Vec3d(0.0, 0.0, 1.0));
            nearest->setIntersectionLimit(LineSegmentIntersector::LIMIT_NEAREST);
            kiv::ref_ptr<IntersectionVisitor> nearestVisitor = new IntersectionVisitor(nearest.get());
            nearestVisitor->setUseKdTreeWhenAvailable(useKdTree);

            // These counters guard the comparison itself: if almost all segments missed, the
            // checks in the loop would pass while proving little.
            unsigned int withHits = 0, withoutHits = 0, inSecond = 0;
            for (int k = 0; k < 120; ++k)
            {
                const std::string what = std::string(scene.name) + (useKdTree ? ", k-d tree" : ", triangle loop") + ", segment " + std::to_string(k);
                SCOPED_TRACE(what);
                kiv::Vec3d s(ux(rng), uy(rng), uz(rng)), e;
                switch (k % 4)
                {
                    case 0: e.set(ux(rng), uy(rng), uz(rng)); break;
                    case 1: e = kiv::Vec3d(v[vertex(rng)]); break;                       // ends on a vertex
                    // Doubling the way from s to the vertex puts the vertex at the middle, so it
                    // is met at a ratio close to 0.5.
                    case 2: e = s + (kiv::Vec3d(v[vertex(rng)]) - s) * 2.0; break;       // runs through one
                    default:                                                              // passes the mesh by
                        // Both ends are lifted by two diagonals and share one z. The lowest
                        // possible z is then still above the top of the mesh, so these segments
                        // are certain to miss.
                        s += kiv::Vec3d(0.0, 0.0, 2.0 * diagonal);
                        e = s + kiv::Vec3d(diagonal, -diagonal, 0.0);
                        break;
                }
                // Turns the segments so that those with k divisible by 8 run towards -x and the
                // other mesh-directed ones towards +x, about 15 against 75 of the 120. The few
                // reversed ones keep cases in which the first drawable is nearer.
                if (scene.towardsPlusX && k % 4 != 3 && (s.x() > e.x()) != (k % 8 == 0)) std::swap(s, e);
                s = s * scene.toWorld;
                e = e * scene.toWorld;

                kiv::ref_ptr<LineSegmentIntersector> all = new LineSegmentIntersector(s, e);
                kiv::ref_ptr<IntersectionVisitor> allVisitor = new IntersectionVisitor(all.get());
                allVisitor->setUseKdTreeWhenAvailable(useKdTree);
                scene.node->accept(*allVisitor);

                // A hit left from the previous segment could have a smaller ratio than the new
                // ones and would then win, so the reset comes before the traversal.
                nearestVisitor->reset();
                nearest->setStart(s);
                nearest->setEnd(e);
                scene.node->accept(*nearestVisitor);

                const LineSegmentIntersector::Intersections& list = all->getIntersections();
                const LineSegmentIntersector::Intersections& kept = nearest->getIntersections();
                if (list.empty())
                {
                    EXPECT_TRUE(kept.empty());
                    ++withoutHits;
                    continue;
                }
                ++withHits;
                // This must stop the test on failure, as the next line dereferences the first kept
                // record.
                ASSERT_EQ(kept.size(), 1u);
                expectSameRecord(*list.begin(), *kept.begin());
                // The scenes of two drawables: the first hit lies in the second drawable while
                // the first drawable is hit as well.
                if (list.begin()->drawable.get() != geometry.get())
                    for (const auto& hit : list)
                        if (hit.drawable.get() == geometry.get()) { ++inSecond; break; }
                // A fatal check inside expectSameRecord only leaves that function, so the loop has
                // to ask for failures itself. Stopping at the first bad segment also keeps the
                // output readable.
                if (HasFailure()) return;
            }
            EXPECT_GT(withHits, 40u) << scene.name;
            // One segment in four is built to miss, 30 of 120, so this bound holds for each mesh.
            // At most 90 are left that can hit.
            EXPECT_GE(withoutHits, 30u) << scene.name;
            // Only the shifted copy can be nearer than the original. With a single drawable there
            // is no second one, and with identical triangles the tie goes to the first.
            if (scene.towardsPlusX) { EXPECT_GT(inSecond, 10u) << scene.name; }
            else { EXPECT_EQ(inSecond, 0u) << scene.name; }
        }
}

// The sphere needs no installed files, so the comparison runs for it even where the other mesh is
// skipped.
INSTANTIATE_TEST_SUITE_P(Meshes, NearestLimit, ::testing::Values("sphere", "bunny.obj"));

}
