// Planes and polytopes: box and sphere classification, the plane masks that record which
// planes a volume straddles, and plane transforms that keep normals unit length.

#include <kiv/Matrixd>
#include <kiv/Plane>
#include <kiv/Polytope>

#include "MathTestUtil.h"
#include "NotifyCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

using namespace kiv;
using kivtest::near4;

namespace {

// Bits of the unit frustum's planes.
const unsigned int LEFT = 1, RIGHT = 2, BOTTOM = 4, TOP = 8, NEAR_BIT = 16, FAR_BIT = 32;

double normalLength(const Plane& p)
{
    return std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
}

}

TEST(Plane, ThroughThreePointsAndStoredCoefficients)
{
    // Counter-clockwise seen from +z: normal +z.
    Plane p(Vec3f(0, 0, 5), Vec3f(1, 0, 5), Vec3f(0, 1, 5));
    EXPECT_TRUE(near4(p.asVec4(), Vec4d(0, 0, 1, -5), 1e-12));
    EXPECT_DOUBLE_EQ(p.distance(Vec3f(3, 3, 7)), 2.0);
    EXPECT_DOUBLE_EQ(p.distance(Vec3d(0, 0, 4)), -1.0);

    // Normal (b-a) x (c-b), normalised: here (1,0,0) x (-1,1,0) = (0,0,1) scaled.
    Plane q(Vec3d(0, 0, 0), Vec3d(2, 0, 0), Vec3d(0, 2, 0));
    EXPECT_TRUE(near4(q.asVec4(), Vec4d(0, 0, 1, 0), 1e-12));

    // Four coefficients are kept as given, not normalised.
    Plane raw(2, 0, 0, -4);
    EXPECT_EQ(raw[0], 2.0);
    EXPECT_EQ(raw[3], -4.0);
    EXPECT_DOUBLE_EQ(raw.distance(Vec3f(3, 0, 0)), 2.0);
    EXPECT_EQ(raw.getNormal(), Vec3f(2, 0, 0));

    Plane fromPoint(Vec3d(0, 1, 0), Vec3d(4, 3, 2));
    EXPECT_TRUE(near4(fromPoint.asVec4(), Vec4d(0, 1, 0, -3), 0.0));

    raw.flip();
    EXPECT_TRUE(near4(raw.asVec4(), Vec4d(-2, 0, 0, 4), 0.0));
    raw.makeUnitLength();
    EXPECT_TRUE(near4(raw.asVec4(), Vec4d(-1, 0, 0, 2), 0.0));

    std::ostringstream os;
    os << Plane(1, 2, 3, 4.5);
    EXPECT_EQ(os.str(), "1 2 3 4.5");
}

TEST(Plane, BoxTestUsesTheCornersAlongTheNormal)
{
    // Normal (1,-1,0): the corner furthest along it has max x, min y (z ties take max).
    Plane diagonal(1, -1, 0, 0);
    EXPECT_EQ(diagonal.getUpperBBCorner(), 1u | 4u);
    EXPECT_EQ(diagonal.getLowerBBCorner(), 2u);

    const BoundingBox unit(0, 0, 0, 1, 1, 1);
    struct Case
    {
        const char* name;
        Plane plane;
        BoundingBox box;
        int expected;
    };
    // On the unit box x - y + d ranges over [d - 1, d + 1].
    const Case cases[] = {
        { "x plane, box above", Plane(1, 0, 0, -0.5), BoundingBox(2, 0, 0, 3, 1, 1), 1 },
        { "x plane, box below", Plane(1, 0, 0, -0.5), BoundingBox(-2, 0, 0, -1, 1, 1), -1 },
        { "x plane, box across", Plane(1, 0, 0, -0.5), unit, 0 },
        { "diagonal above", Plane(1, -1, 0, 1.5), unit, 1 },
        { "diagonal below", Plane(1, -1, 0, -1.5), unit, -1 },
        // Corners 0 and 7 both lie below (distance -0.9); corner (1,0,z) is above.
        { "diagonal across, main corners below", Plane(1, -1, 0, -0.9), unit, 0 },
        { "diagonal across, main corners above", Plane(-1, 1, 0, 0.9), unit, 0 },
        { "touching counts as across", Plane(0, 0, 1, -1), unit, 0 },
        { "invalid box is never rejected", Plane(1, 0, 0, -100), BoundingBox(), 0 },
    };
    for (const Case& c : cases) EXPECT_EQ(c.plane.intersect(c.box), c.expected) << c.name;
}

TEST(Plane, SphereAndVertexTests)
{
    Plane p(0, 1, 0, -1);  // y = 1
    EXPECT_EQ(p.intersect(BoundingSphere(Vec3f(0, 3, 0), 1.5f)), 1);
    EXPECT_EQ(p.intersect(BoundingSphere(Vec3f(0, -3, 0), 1.5f)), -1);
    EXPECT_EQ(p.intersect(BoundingSphere(Vec3f(0, 0, 0), 1.5f)), 0);
    EXPECT_EQ(p.intersect(BoundingSphere(Vec3f(0, 3, 0), 2.0f)), 0);  // touching
    EXPECT_EQ(p.intersect(BoundingSphere()), 0);

    std::vector<Vec3f> above = { Vec3f(0, 2, 0), Vec3f(5, 1.5f, 5) };
    std::vector<Vec3d> mixed = { Vec3d(0, 2, 0), Vec3d(0, 0, 0) };
    std::vector<Vec3f> below = { Vec3f(0, 0, 0), Vec3f(1, -4, 0) };
    std::vector<Vec3f> onPlane = { Vec3f(0, 1, 0), Vec3f(0, 2, 0) };
    EXPECT_EQ(p.intersect(above), 1);
    EXPECT_EQ(p.intersect(mixed), 0);
    EXPECT_EQ(p.intersect(below), -1);
    EXPECT_EQ(p.intersect(onPlane), 0);
}

TEST(Plane, TransformMovesWithPointsAndRenormalises)
{
    // The plane z = 0 under "scale by 2, then move up 5" becomes z = 5.
    Matrixd m = Matrixd::scale(2, 2, 2) * Matrixd::translate(0, 0, 5);
    Plane p(0, 0, 1, 0);
    p.transform(m);
    EXPECT_TRUE(near4(p.asVec4(), Vec4d(0, 0, 1, -5), 1e-12));
    EXPECT_NEAR(p.distance(Vec3d(0, 0, 7)), 2.0, 1e-12);  // Euclidean after renormalising

    Plane q(0, 0, 1, 0);
    q.transformProvidingInverse(Matrixd::inverse(m));
    EXPECT_TRUE(near4(q.asVec4(), p.asVec4(), 1e-12));

    // A quarter turn about x takes z to -y: the plane z = 0 (normal +z) becomes y = 0 with
    // normal -y, and the corner selection follows the new normal.
    Plane r(0, 0, 1, 0);
    r.transform(Matrixd::rotate(PI_2, Vec3d(1, 0, 0)));
    EXPECT_TRUE(near4(r.asVec4(), Vec4d(0, -1, 0, 0), 1e-12));
    EXPECT_EQ(r.getUpperBBCorner() & 2u, 0u);

    // A point on the plane stays on it; a point above stays above by the moved distance.
    Matrixd general = Matrixd::rotate(0.4, Vec3d(1, 2, 3)) * Matrixd::scale(1, 3, 2) * Matrixd::translate(1, -1, 2);
    Plane g(1, 1, 1, -1);
    Plane moved = g;
    moved.transform(general);
    EXPECT_NEAR(moved.distance(Vec3d(1, 0, 0) * general), 0.0, 1e-12);
    EXPECT_NEAR(normalLength(moved), 1.0, 1e-12);
    EXPECT_GT(moved.distance(Vec3d(2, 2, 2) * general), 0.0);
    EXPECT_LT(moved.distance(Vec3d(-2, 0, 0) * general), 0.0);

    kivtest::NotifyCapture capture;
    Plane s(0, 0, 1, 0);
    s.transform(Matrixd::scale(1, 0, 1));
    EXPECT_TRUE(near4(s.asVec4(), Vec4d(0, 0, 1, 0), 0.0));
    EXPECT_EQ(capture.count(WARN, "Plane::transform"), 1);
}

TEST(Polytope, UnitFrustumPlanesAndPoints)
{
    Polytope p;
    p.setToUnitFrustum();
    ASSERT_EQ(p.getPlaneList().size(), 6u);
    EXPECT_EQ(p.getCurrentMask(), 0x3Fu);
    EXPECT_TRUE(p.contains(Vec3f(0, 0, 0)));
    EXPECT_TRUE(p.contains(Vec3f(1, -1, 1)));  // on the faces
    EXPECT_FALSE(p.contains(Vec3f(1.01f, 0, 0)));
    EXPECT_FALSE(p.contains(Vec3f(0, 0, -1.5f)));

    Polytope noDepth;
    noDepth.setToUnitFrustum(false, false);
    EXPECT_EQ(noDepth.getPlaneList().size(), 4u);
    EXPECT_EQ(noDepth.getCurrentMask(), 0xFu);
    EXPECT_TRUE(noDepth.contains(Vec3f(0, 0, -100)));

    Polytope nearOnly;
    nearOnly.setToUnitFrustum(true, false);
    EXPECT_TRUE(nearOnly.contains(Vec3f(0, 0, 100)));
    EXPECT_FALSE(nearOnly.contains(Vec3f(0, 0, -100)));
}

TEST(Polytope, ResultMaskKeepsStraddledPlanes)
{
    Polytope p;
    p.setToUnitFrustum();
    struct Case
    {
        const char* name;
        BoundingBox box;
        bool contained;
        unsigned int straddled;
    };
    const Case cases[] = {
        { "inside", BoundingBox(-0.5f, -0.5f, -0.5f, 0.5f, 0.5f, 0.5f), true, 0u },
        { "across right", BoundingBox(0.5f, -0.5f, -0.5f, 1.5f, 0.5f, 0.5f), true, RIGHT },
        { "across right and top", BoundingBox(0.5f, 0.5f, -0.5f, 1.5f, 1.5f, 0.5f), true, RIGHT | TOP },
        { "across near and far", BoundingBox(-0.1f, -0.1f, -2, 0.1f, 0.1f, 2), true, NEAR_BIT | FAR_BIT },
        { "around everything", BoundingBox(-5, -5, -5, 5, 5, 5), true, 0x3Fu },
        { "across left and bottom", BoundingBox(-1.5f, -1.5f, 0, 0, 0, 0.5f), true, LEFT | BOTTOM },
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(p.contains(c.box), c.contained) << c.name;
        EXPECT_EQ(p.getResultMask(), c.straddled) << c.name;
        EXPECT_EQ(p.getCurrentMask(), 0x3Fu) << c.name;  // testing does not change the current mask

        // The same with the box's bounding sphere where the sphere is as tight.
        BoundingSphere bs(c.box);
        EXPECT_TRUE(p.contains(bs)) << c.name;
        EXPECT_EQ(p.getResultMask() & c.straddled, c.straddled) << c.name;
    }

    EXPECT_FALSE(p.contains(BoundingBox(2, 0, 0, 3, 1, 1)));
    EXPECT_FALSE(p.contains(BoundingSphere(Vec3f(0, 3, 0), 1.5f)));
    EXPECT_TRUE(p.contains(BoundingSphere(Vec3f(0, 0, 0), 0.5f)));
    EXPECT_EQ(p.getResultMask(), 0u);
    EXPECT_TRUE(p.contains(BoundingSphere(Vec3f(1, 0, 0), 0.5f)));
    EXPECT_EQ(p.getResultMask(), RIGHT);

    // Unknown volumes are kept and leave every plane to test.
    EXPECT_TRUE(p.contains(BoundingBox()));
    EXPECT_EQ(p.getResultMask(), 0x3Fu);
    EXPECT_TRUE(p.contains(BoundingSphere()));
}

TEST(Polytope, PushedMaskSkipsPlanesAlreadyPassed)
{
    Polytope p;
    p.setToUnitFrustum();
    // A parent straddling only the right plane.
    ASSERT_TRUE(p.contains(BoundingBox(0.5f, -0.5f, -0.5f, 1.5f, 0.5f, 0.5f)));
    p.pushCurrentMask();
    EXPECT_EQ(p.getCurrentMask(), RIGHT);
    EXPECT_EQ(p.getMaskStack().size(), 2u);

    // Only the right plane is tested now: a box beyond the left plane is not rejected,
    // one beyond the right plane is.
    EXPECT_TRUE(p.contains(BoundingBox(-3, 0, 0, -2, 0.1f, 0.1f)));
    EXPECT_EQ(p.getResultMask(), 0u);
    EXPECT_FALSE(p.contains(BoundingBox(2, 0, 0, 3, 0.1f, 0.1f)));
    EXPECT_TRUE(p.contains(BoundingBox(0.9f, 0, 0, 1.1f, 0.1f, 0.1f)));
    EXPECT_EQ(p.getResultMask(), RIGHT);

    // A child wholly inside: pushing an empty mask makes everything below accepted.
    ASSERT_TRUE(p.contains(BoundingBox(0, 0, 0, 0.1f, 0.1f, 0.1f)));
    p.pushCurrentMask();
    EXPECT_EQ(p.getCurrentMask(), 0u);
    EXPECT_TRUE(p.contains(BoundingBox(50, 50, 50, 60, 60, 60)));
    EXPECT_EQ(p.getResultMask(), 0u);

    p.popCurrentMask();
    p.popCurrentMask();
    EXPECT_EQ(p.getCurrentMask(), 0x3Fu);
    EXPECT_FALSE(p.contains(BoundingBox(-3, 0, 0, -2, 0.1f, 0.1f)));

    kivtest::NotifyCapture capture;
    p.popCurrentMask();
    EXPECT_EQ(p.getMaskStack().size(), 1u);
    EXPECT_EQ(p.getCurrentMask(), 0x3Fu);
    EXPECT_EQ(capture.count(WARN, "popCurrentMask"), 1);
}

TEST(Polytope, ContainsAllOf)
{
    Polytope p;
    p.setToUnitFrustum();
    EXPECT_TRUE(p.containsAllOf(BoundingBox(-0.5f, -0.5f, -0.5f, 0.5f, 0.5f, 0.5f)));
    EXPECT_EQ(p.getResultMask(), 0u);
    EXPECT_FALSE(p.containsAllOf(BoundingBox(0.5f, -0.5f, -0.5f, 1.5f, 0.5f, 0.5f)));
    EXPECT_TRUE(p.containsAllOf(BoundingSphere(Vec3f(0, 0, 0), 0.9f)));
    EXPECT_FALSE(p.containsAllOf(BoundingSphere(Vec3f(0, 0, 0), 1.0f)));  // touching is not inside
    std::vector<Vec3f> inside = { Vec3f(0, 0, 0), Vec3f(0.5f, 0.5f, 0.5f) };
    std::vector<Vec3f> partly = { Vec3f(0, 0, 0), Vec3f(2, 0, 0) };
    EXPECT_TRUE(p.containsAllOf(inside));
    EXPECT_FALSE(p.containsAllOf(partly));
    EXPECT_TRUE(p.contains(partly));
    EXPECT_EQ(p.getResultMask(), RIGHT);

    Polytope empty;
    EXPECT_TRUE(empty.empty());
    EXPECT_TRUE(empty.contains(BoundingBox(0, 0, 0, 1, 1, 1)));
    EXPECT_TRUE(empty.contains(Vec3f(1e9f, 0, 0)));
    EXPECT_FALSE(empty.containsAllOf(BoundingBox(0, 0, 0, 1, 1, 1)));
}

TEST(Polytope, AddSetsBitsInOrder)
{
    Polytope p;
    EXPECT_EQ(p.getCurrentMask(), 0u);
    p.add(Plane(1, 0, 0, 0));   // x >= 0
    p.add(Plane(0, 1, 0, 0));   // y >= 0
    p.add(Plane(0, 0, 1, -1));  // z >= 1
    EXPECT_EQ(p.getCurrentMask(), 7u);
    EXPECT_TRUE(p.contains(BoundingBox(1, -1, 0, 2, 1, 2)));
    EXPECT_EQ(p.getResultMask(), 2u | 4u);
    EXPECT_FALSE(p.contains(BoundingBox(1, 1, -3, 2, 2, 0.5f)));

    Polytope fromList(Polytope::PlaneList{ Plane(1, 0, 0, 0), Plane(-1, 0, 0, 1) });
    EXPECT_EQ(fromList.getCurrentMask(), 3u);

    p.flip();
    EXPECT_TRUE(near4(p.getPlaneList()[2].asVec4(), Vec4d(0, 0, -1, 1), 0.0));
    EXPECT_TRUE(p.contains(Vec3f(-1, -1, 0)));
}

TEST(Polytope, TransformIntoEyeSpaceKeepsUnitNormals)
{
    // The clip cube moved back through a 90 degree perspective projection (the projection is
    // the inverse of the clip-to-eye point transform) gives the eye-space frustum |x| <= -z,
    // |y| <= -z, 1 <= -z <= 100.
    Matrixd projection = Matrixd::perspective(90.0, 1.0, 1.0, 100.0);
    Polytope p;
    p.setToUnitFrustum();
    p.transformProvidingInverse(projection);
    const double h = std::sqrt(0.5);
    const Vec4d expected[6] = {
        Vec4d(h, 0, -h, 0), Vec4d(-h, 0, -h, 0), Vec4d(0, h, -h, 0), Vec4d(0, -h, -h, 0),
        Vec4d(0, 0, -1, -1), Vec4d(0, 0, 1, 100),
    };
    for (int i = 0; i < 6; ++i)
    {
        EXPECT_NEAR(normalLength(p.getPlaneList()[i]), 1.0, 1e-12) << i;
        EXPECT_TRUE(near4(p.getPlaneList()[i].asVec4(), expected[i], 1e-9)) << i;
    }
    EXPECT_TRUE(p.contains(Vec3f(0, 0, -50)));
    EXPECT_FALSE(p.contains(Vec3f(0, 0, 5)));
    EXPECT_TRUE(p.contains(BoundingSphere(Vec3f(0, 0, -10), 1)));
    EXPECT_EQ(p.getResultMask(), 0u);
    // A sphere that pokes 1 unit out to the right side of the frustum at depth 10.
    EXPECT_TRUE(p.contains(BoundingSphere(Vec3f(10, 0, -10), 1)));
    EXPECT_EQ(p.getResultMask(), RIGHT);

    // Moving the polytope with a point transform: the world-space frustum of a camera at
    // (0, 0, 10) looking down -z.
    Polytope world = p;
    world.transform(Matrixd::translate(0, 0, 10));
    EXPECT_TRUE(world.contains(Vec3f(0, 0, 0)));
    EXPECT_FALSE(world.contains(Vec3f(0, 0, 9.5f)));
    for (const Plane& plane : world.getPlaneList()) EXPECT_NEAR(normalLength(plane), 1.0, 1e-12);
}

TEST(Polytope, SetAndTransformCopiesOnlyActivePlanes)
{
    Polytope source;
    source.setToUnitFrustum();
    // Leave only left (bit 0) and bottom (bit 2) active.
    source.setResultMask(LEFT | BOTTOM);
    source.pushCurrentMask();

    Matrixd shiftRight = Matrixd::translate(3, 0, 0);  // point transform source -> target
    Polytope target;
    target.setAndTransformProvidingInverse(source, Matrixd::inverse(shiftRight));
    ASSERT_EQ(target.getPlaneList().size(), 2u);
    EXPECT_EQ(target.getCurrentMask(), 3u);
    EXPECT_EQ(target.getMaskStack().size(), 1u);
    // Left plane x >= -1 moved by +3: x >= 2. Bottom plane unchanged.
    EXPECT_TRUE(near4(target.getPlaneList()[0].asVec4(), Vec4d(1, 0, 0, -2), 1e-12));
    EXPECT_TRUE(near4(target.getPlaneList()[1].asVec4(), Vec4d(0, 1, 0, 1), 1e-12));

    // Into itself.
    Polytope self = source;
    self.setAndTransformProvidingInverse(self, Matrixd::identity());
    EXPECT_EQ(self.getPlaneList().size(), 2u);

    // Non-unit planes come out unit length.
    Polytope scaled;
    scaled.add(Plane(0, 0, 4, -8));
    Polytope moved;
    moved.setAndTransformProvidingInverse(scaled, Matrixd::identity());
    EXPECT_TRUE(near4(moved.getPlaneList()[0].asVec4(), Vec4d(0, 0, 1, -2), 1e-15));
}

TEST(Polytope, BoundingBoxPolytope)
{
    Polytope p;
    p.setToBoundingBox(BoundingBox(0, 0, 0, 2, 2, 2));
    EXPECT_EQ(p.getPlaneList().size(), 6u);
    EXPECT_TRUE(p.contains(Vec3f(1, 1, 1)));
    EXPECT_FALSE(p.contains(Vec3f(3, 1, 1)));
    EXPECT_TRUE(p.containsAllOf(BoundingBox(0.5f, 0.5f, 0.5f, 1, 1, 1)));

    kivtest::NotifyCapture capture;
    p.setToBoundingBox(BoundingBox());
    EXPECT_TRUE(p.empty());
    EXPECT_EQ(capture.count(WARN, "setToBoundingBox"), 1);
}
