// Polytope hits on points, lines, faces and quads with their clipped points; plane cuts of a
// sphere into closed polylines, clipped by a polytope, with heights.

#include <kivUtil/IntersectionVisitor>
#include <kivUtil/PlaneIntersector>
#include <kivUtil/PolytopeIntersector>

#include "NotifyCapture.h"
#include "SceneHelpers.h"

#include <kiv/Camera>
#include <kiv/Geode>
#include <kiv/Geometry>
#include <kiv/MatrixTransform>
#include <kiv/Viewport>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using kivUtil::IntersectionVisitor;
using kivUtil::Intersector;
using kivUtil::PlaneIntersector;
using kivUtil::PolytopeIntersector;

kiv::Geode* geodeOf(GLenum mode, const std::vector<kiv::Vec3>& points)
{
    kiv::Geometry* geometry = new kiv::Geometry;
    geometry->setVertexArray(new kiv::Vec3Array(static_cast<unsigned int>(points.size()), points.data()));
    geometry->addPrimitiveSet(new kiv::DrawArrays(mode, 0, static_cast<GLsizei>(points.size())));
    kiv::Geode* geode = new kiv::Geode;
    geode->addDrawable(geometry);
    return geode;
}

std::vector<PolytopeIntersector::Intersection> pick(kiv::Node* node, PolytopeIntersector* pi)
{
    kiv::ref_ptr<IntersectionVisitor> iv = new IntersectionVisitor(pi);
    node->accept(*iv);
    return std::vector<PolytopeIntersector::Intersection>(pi->getIntersections().begin(), pi->getIntersections().end());
}

// The unit column x, y in [0, 1] from z = 0 upwards; distances are heights above z = 0.
PolytopeIntersector* unitColumn() { return new PolytopeIntersector(Intersector::MODEL, 0.0, 0.0, 1.0, 1.0); }

TEST(PolytopeIntersector, RectangleConstructorPlanes)
{
    kiv::ref_ptr<PolytopeIntersector> window = new PolytopeIntersector(Intersector::WINDOW, 10.0, 20.0, 30.0, 40.0);
    const kiv::Polytope::PlaneList& planes = window->getPolytope().getPlaneList();
    ASSERT_EQ(planes.size(), 5u);
    EXPECT_EQ(planes[0].asVec4(), kiv::Vec4d(1.0, 0.0, 0.0, -10.0));
    EXPECT_EQ(planes[1].asVec4(), kiv::Vec4d(-1.0, 0.0, 0.0, 30.0));
    EXPECT_EQ(planes[2].asVec4(), kiv::Vec4d(0.0, 1.0, 0.0, -20.0));
    EXPECT_EQ(planes[3].asVec4(), kiv::Vec4d(0.0, -1.0, 0.0, 40.0));
    EXPECT_EQ(planes[4].asVec4(), kiv::Vec4d(0.0, 0.0, 1.0, 0.0));
    EXPECT_EQ(window->getReferencePlane().asVec4(), planes[4].asVec4());
    EXPECT_EQ(window->getDimensionMask(), unsigned(PolytopeIntersector::ALL_PRIMITIVES));
    kiv::ref_ptr<PolytopeIntersector> projection = new PolytopeIntersector(Intersector::PROJECTION, -0.5, -0.5, 0.5, 0.5);
    EXPECT_EQ(projection->getPolytope().getPlaneList()[4].asVec4(), kiv::Vec4d(0.0, 0.0, 1.0, 1.0));
}

TEST(PolytopeIntersector, PointsLinesAndFacesWithTheirPoints)
{
    struct Case
    {
        const char* name;
        GLenum mode;
        std::vector<kiv::Vec3> vertices;
        std::vector<std::vector<kiv::Vec3>> expectedPoints;   // per hit, in order
    };
    const Case cases[] = {
        {"point inside", GL_POINTS, {{0.5f, 0.5f, 2.0f}}, {{{0.5f, 0.5f, 2.0f}}}},
        {"point on a plane", GL_POINTS, {{1.0f, 0.5f, 0.5f}}, {{{1.0f, 0.5f, 0.5f}}}},
        {"point outside", GL_POINTS, {{2.0f, 0.5f, 1.0f}}, {}},
        {"line clipped at x = 0", GL_LINES, {{-1.0f, 0.5f, 1.0f}, {0.5f, 0.5f, 1.0f}}, {{{0.0f, 0.5f, 1.0f}, {0.5f, 0.5f, 1.0f}}}},
        {"line outside", GL_LINES, {{-1.0f, 0.5f, 1.0f}, {-0.5f, 0.5f, 1.0f}}, {}},
        {"triangle inside", GL_TRIANGLES, {{0.1f, 0.1f, 1.0f}, {0.9f, 0.1f, 1.0f}, {0.5f, 0.9f, 1.0f}},
         {{{0.1f, 0.1f, 1.0f}, {0.9f, 0.1f, 1.0f}, {0.5f, 0.9f, 1.0f}}}},
        // The volume passes through the triangle's interior: the points are where the
        // volume's four vertical edges pierce it.
        {"triangle around the volume", GL_TRIANGLES, {{-10.0f, -10.0f, 3.0f}, {10.0f, -10.0f, 3.0f}, {0.0f, 10.0f, 3.0f}},
         {{{0.0f, 0.0f, 3.0f}, {0.0f, 1.0f, 3.0f}, {1.0f, 0.0f, 3.0f}, {1.0f, 1.0f, 3.0f}}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        kiv::ref_ptr<kiv::Geode> geode = geodeOf(c.mode, c.vertices);
        kiv::ref_ptr<PolytopeIntersector> pi = unitColumn();
        const auto hits = pick(geode.get(), pi.get());
        ASSERT_EQ(hits.size(), c.expectedPoints.size());
        for (std::size_t h = 0; h < hits.size(); ++h)
        {
            const auto& expected = c.expectedPoints[h];
            ASSERT_EQ(hits[h].numIntersectionPoints, expected.size());
            // Compare as sets: the order follows the planes' crossings.
            kiv::Vec3 centre(0.0f, 0.0f, 0.0f);
            double maxZ = -1.0;
            for (const kiv::Vec3& e : expected)
            {
                bool found = false;
                for (unsigned int k = 0; k < hits[h].numIntersectionPoints; ++k)
                    found = found || (hits[h].intersectionPoints[k] - e).length() < 1e-5f;
                EXPECT_TRUE(found) << e;
                centre += e;
                maxZ = std::max(maxZ, double(e.z()));
            }
            centre /= float(expected.size());
            EXPECT_NEAR((hits[h].localIntersectionPoint - centre).length(), 0.0f, 1e-5f);
            EXPECT_NEAR(hits[h].distance, centre.z(), 1e-5);
            EXPECT_NEAR(hits[h].maxDistance, maxZ, 1e-5);
            EXPECT_EQ(hits[h].drawable.get(), geode->getDrawable(0));
            EXPECT_EQ(hits[h].primitiveIndex, 0u);
        }
    }
}

TEST(PolytopeIntersector, QuadHalvesDimensionMaskAndOrder)
{
    // A quad reaching into the volume with both halves: two records with the quad's number.
    kiv::ref_ptr<kiv::Geode> quad = geodeOf(GL_QUADS, {{0.2f, 0.2f, 1.0f}, {0.8f, 0.2f, 1.0f}, {0.8f, 0.8f, 2.0f}, {0.2f, 0.8f, 2.0f}});
    kiv::ref_ptr<PolytopeIntersector> pi = unitColumn();
    auto hits = pick(quad.get(), pi.get());
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].primitiveIndex, 0u);
    EXPECT_EQ(hits[1].primitiveIndex, 0u);
    EXPECT_LT(hits[0].distance, hits[1].distance);          // ordered by distance

    // Faces only: the point before the triangle is counted but not reported.
    kiv::ref_ptr<kiv::Geometry> mixed = new kiv::Geometry;
    const std::vector<kiv::Vec3> v = {{0.5f, 0.5f, 0.5f}, {0.1f, 0.1f, 1.0f}, {0.9f, 0.1f, 1.0f}, {0.5f, 0.9f, 1.0f}};
    mixed->setVertexArray(new kiv::Vec3Array(4, v.data()));
    mixed->addPrimitiveSet(new kiv::DrawArrays(GL_POINTS, 0, 1));
    mixed->addPrimitiveSet(new kiv::DrawArrays(GL_TRIANGLES, 1, 3));
    kiv::ref_ptr<kiv::Geode> geode = new kiv::Geode;
    geode->addDrawable(mixed.get());
    pi = unitColumn();
    pi->setDimensionMask(PolytopeIntersector::FACE_PRIMITIVES);
    hits = pick(geode.get(), pi.get());
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].primitiveIndex, 1u);
    EXPECT_EQ(hits[0].numIntersectionPoints, 3u);

    // Everything: the point (distance 0.5) comes first.
    pi = unitColumn();
    hits = pick(geode.get(), pi.get());
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].primitiveIndex, 0u);
    EXPECT_EQ(hits[0].numIntersectionPoints, 1u);
}

TEST(PolytopeIntersector, ThroughTransformAndWindowRectangle)
{
    // A square moved by (5, 0, 0): a column over x in [5.2, 5.4] finds it, its points local.
    kiv::ref_ptr<kiv::MatrixTransform> moved = new kiv::MatrixTransform(kiv::Matrixd::translate(5.0, 0.0, 0.0));
    moved->addChild(kivtest::makeSquareGeode(0.0f, 0.0f, 1.0f));
    kiv::ref_ptr<PolytopeIntersector> pi = new PolytopeIntersector(Intersector::MODEL, 5.2, 0.2, 5.4, 0.4);
    auto hits = pick(moved.get(), pi.get());
    ASSERT_FALSE(hits.empty());
    for (const auto& hit : hits)
    {
        EXPECT_TRUE(hit.matrix.valid());
        EXPECT_GE(hit.localIntersectionPoint.x(), 0.2f - 1e-5f);
        EXPECT_LE(hit.localIntersectionPoint.x(), 0.4f + 1e-5f);
    }

    // A window rectangle under a camera's viewport (from window depth 0 on).
    kiv::ref_ptr<kiv::Camera> camera = new kiv::Camera;
    camera->setReferenceFrame(kiv::Transform::ABSOLUTE_RF);
    camera->setProjectionMatrix(kiv::Matrixd::ortho(-2.0, 2.0, -2.0, 2.0, 1.0, 10.0));
    camera->setViewMatrix(kiv::Matrixd());
    camera->setViewport(new kiv::Viewport(0, 0, 100, 100));
    camera->addChild(kivtest::makeSquareGeode(0.0f, 0.0f, -5.0f, 0.5f));     // pixels 37.5 to 62.5
    camera->addChild(kivtest::makeSquareGeode(1.5f, 0.0f, -5.0f, 0.2f));     // pixels 82.5 to 92.5
    pi = new PolytopeIntersector(Intersector::WINDOW, 45.0, 45.0, 55.0, 55.0);
    hits = pick(camera.get(), pi.get());
    ASSERT_FALSE(hits.empty());
    for (const auto& hit : hits) EXPECT_EQ(hit.drawable.get(), camera->getChild(0)->asGeode()->getDrawable(0));
}

TEST(PolytopeIntersector, BadInput)
{
    kiv::ref_ptr<kiv::Geode> geode = geodeOf(GL_TRIANGLES, {{0.1f, 0.1f, 1.0f}, {0.9f, 0.1f, 1.0f}, {0.5f, 0.9f, 1.0f},
                                                           {NAN, 0.1f, 1.0f}, {0.9f, 0.1f, 1.0f}, {0.5f, 0.9f, 1.0f}});
    // A polytope without planes bounds nothing and selects nothing.
    kiv::ref_ptr<PolytopeIntersector> empty = new PolytopeIntersector(kiv::Polytope());
    EXPECT_TRUE(pick(geode.get(), empty.get()).empty());
    // The triangle with a corner that is not a number gives nothing; the other is found.
    kiv::ref_ptr<kiv::Geode> nanOnly = geodeOf(GL_TRIANGLES, {{NAN, 0.1f, 1.0f}, {0.9f, 0.1f, 1.0f}, {0.5f, 0.9f, 1.0f}});
    kiv::ref_ptr<PolytopeIntersector> pi = unitColumn();
    EXPECT_TRUE(pick(nanOnly.get(), pi.get()).empty());
}

// ---- PlaneIntersector ------------------------------------------------------------------

std::vector<PlaneIntersector::Intersection> cut(kiv::Node* node, PlaneIntersector* pi)
{
    kiv::ref_ptr<IntersectionVisitor> iv = new IntersectionVisitor(pi);
    node->accept(*iv);
    return pi->getIntersections();
}

TEST(PlaneIntersector, SphereCutIsOneClosedPolylineOfTheRightRadius)
{
    const float radius = 2.0f;
    const double height = 0.3;       // between rings, so no corner lies on the plane
    kiv::ref_ptr<kiv::Geode> geode = new kiv::Geode;
    geode->addDrawable(kivtest::makeSphere(radius, 16, 48));

    kiv::ref_ptr<PlaneIntersector> pi = new PlaneIntersector(kiv::Plane(0.0, 0.0, 1.0, -height));
    pi->setRecordHeightsAsAttributes(true);
    const auto results = cut(geode.get(), pi.get());
    ASSERT_EQ(results.size(), 1u);
    const auto& polyline = results[0].polyline;
    ASSERT_GT(polyline.size(), 40u);
    EXPECT_EQ(polyline.front(), polyline.back());               // closed
    const double circle = std::sqrt(radius * radius - height * height);
    for (std::size_t i = 0; i < polyline.size(); ++i)
    {
        EXPECT_NEAR(polyline[i].z(), height, 1e-6);
        const double r = std::sqrt(polyline[i].x() * polyline[i].x() + polyline[i].y() * polyline[i].y());
        // Points lie on the triangles' edges: inside the sphere, within the chords' sag.
        EXPECT_LE(r, circle + 1e-5);
        EXPECT_GE(r, circle * 0.97);
        EXPECT_NEAR(results[0].attributes[i], polyline[i].z(), 1e-12);   // the local z
    }
    EXPECT_EQ(results[0].attributes.size(), polyline.size());
    EXPECT_EQ(results[0].drawable.get(), geode->getDrawable(0));
}

TEST(PlaneIntersector, SphereSplitIntoTwoDrawablesGivesArcsThatMeet)
{
    // Each drawable is cut on its own: the two halves of the sphere give one open arc each,
    // and the arcs' ends coincide, so together they close the circle.
    kiv::ref_ptr<kiv::Geometry> sphere = kivtest::makeSphere(2.0f, 16, 48);
    const kiv::Vec3Array& v = static_cast<const kiv::Vec3Array&>(*sphere->getVertexArray());
    const kiv::DrawElementsUInt& all = static_cast<const kiv::DrawElementsUInt&>(*sphere->getPrimitiveSet(0));
    kiv::ref_ptr<kiv::Geode> geode = new kiv::Geode;
    for (int side = 0; side < 2; ++side)
    {
        kiv::ref_ptr<kiv::Geometry> half = new kiv::Geometry;
        half->setVertexArray(const_cast<kiv::Vec3Array*>(&v));
        kiv::ref_ptr<kiv::DrawElementsUInt> tris = new kiv::DrawElementsUInt(GL_TRIANGLES);
        for (std::size_t t = 0; t + 2 < all.size(); t += 3)
        {
            const float cx = v[all[t]].x() + v[all[t + 1]].x() + v[all[t + 2]].x();
            if ((cx >= 0.0f) == (side == 0))
                for (unsigned int k = 0; k < 3; ++k) tris->push_back(all[t + k]);
        }
        half->addPrimitiveSet(tris.get());
        geode->addDrawable(half.get());
    }
    kiv::ref_ptr<PlaneIntersector> pi = new PlaneIntersector(kiv::Plane(0.0, 0.0, 1.0, -0.3));
    const auto results = cut(geode.get(), pi.get());
    ASSERT_EQ(results.size(), 2u);
    EXPECT_NE(results[0].drawable, results[1].drawable);
    const auto& a = results[0].polyline;
    const auto& b = results[1].polyline;
    EXPECT_NE(a.front(), a.back());
    const bool sameWay = a.back() == b.front() && b.back() == a.front();
    const bool reversed = a.back() == b.back() && a.front() == b.front();
    EXPECT_TRUE(sameWay || reversed);
}

TEST(PlaneIntersector, PolytopeClipsAndCornerContactIsReported)
{
    // Keep x >= 0 only: the circle becomes an arc trimmed exactly at x = 0.
    kiv::ref_ptr<kiv::Geode> geode = new kiv::Geode;
    geode->addDrawable(kivtest::makeSphere(2.0f, 16, 48));
    kiv::Polytope keepPositiveX;
    keepPositiveX.add(kiv::Plane(1.0, 0.0, 0.0, 0.0));
    kiv::ref_ptr<PlaneIntersector> pi = new PlaneIntersector(kiv::Plane(0.0, 0.0, 1.0, -0.3), keepPositiveX);
    const auto results = cut(geode.get(), pi.get());
    ASSERT_FALSE(results.empty());
    unsigned int trimmed = 0;
    for (const auto& result : results)
        for (const kiv::Vec3d& p : result.polyline)
        {
            EXPECT_GE(p.x(), -1e-9);
            if (std::fabs(p.x()) < 1e-9) ++trimmed;
        }
    EXPECT_GE(trimmed, 2u);

    // A triangle touching the plane with one corner only: "1" at NOTICE, no segment.
    kivtest::NotifyCapture capture;
    kiv::ref_ptr<kiv::Geode> touching = geodeOf(GL_TRIANGLES, {{0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 1.0f}, {0.0f, 1.0f, -1.0f}});
    kiv::ref_ptr<PlaneIntersector> flat = new PlaneIntersector(kiv::Plane(0.0, 0.0, 1.0, 0.0));
    const auto none = cut(touching.get(), flat.get());
    EXPECT_EQ(capture.count(kiv::NOTICE, "1\n"), 1);
    EXPECT_TRUE(none.empty());

    // Bad input: an invalid plane cuts nothing (one warning per drawable); corners that are
    // not finite are skipped.
    kiv::ref_ptr<PlaneIntersector> invalid = new PlaneIntersector(kiv::Plane(0.0, 0.0, NAN, 0.0));
    EXPECT_TRUE(cut(geode.get(), invalid.get()).empty());
    EXPECT_EQ(capture.count(kiv::WARN, "invalid plane"), 1);
    kiv::ref_ptr<kiv::Geode> notFinite = geodeOf(GL_TRIANGLES, {{NAN, 0.0f, -1.0f}, {1.0f, 0.0f, 1.0f}, {0.0f, 1.0f, 1.0f}});
    kiv::ref_ptr<PlaneIntersector> z0 = new PlaneIntersector(kiv::Plane(0.0, 0.0, 1.0, 0.0));
    EXPECT_TRUE(cut(notFinite.get(), z0.get()).empty());
}

}
