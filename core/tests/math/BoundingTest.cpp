// Bounding boxes and spheres: empty states, growth by points, boxes and spheres, corners.

#include <kiv/BoundingBox>
#include <kiv/BoundingSphere>

#include "MathTestUtil.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

using namespace kiv;
using kivtest::near3;

// Follows one box from empty, through several points, and back to empty with init().
TEST(BoundingBox, EmptyBoxGrowsToWhatItIsExpandedBy)
{
    BoundingBox bb;
    EXPECT_FALSE(bb.valid());
    // The empty state is inverted, with the minimum at FLT_MAX and the maximum at -FLT_MAX, so the
    // first point replaces both.
    EXPECT_EQ(bb.xMin(), FLT_MAX);
    EXPECT_EQ(bb.zMax(), -FLT_MAX);

    bb.expandBy(Vec3f(1, 2, 3));
    EXPECT_TRUE(bb.valid());
    EXPECT_EQ(bb._min, Vec3f(1, 2, 3));
    EXPECT_EQ(bb._max, Vec3f(1, 2, 3));
    // A box around a single point is valid although its size is zero: valid() tells empty from
    // flat.
    EXPECT_EQ(bb.radius(), 0.0f);

    // Each call uses another overload and moves other bounds: the first sets x min to -1 and y max
    // to 6, the second z max to 7, the third y min to 0.
    bb.expandBy(Vec3f(-1, 6, 3));
    bb.expandBy(1.0f, 2.0f, 7.0f);
    bb.expandBy(Vec3d(0, 0, 5));
    EXPECT_EQ(bb._min, Vec3f(-1, 0, 3));
    EXPECT_EQ(bb._max, Vec3f(1, 6, 7));
    EXPECT_EQ(bb.center(), Vec3f(0, 3, 5));
    // Diagonal (2, 6, 4): length sqrt(56), radius half of it.
    EXPECT_FLOAT_EQ(bb.radius(), std::sqrt(56.0f) * 0.5f);
    // The squared radius is a quarter of the squared diagonal: 56 / 4 = 14.
    EXPECT_FLOAT_EQ(bb.radius2(), 14.0f);

    // NaN points are ignored.
    bb.expandBy(Vec3f(std::numeric_limits<float>::quiet_NaN(), 100, 100));
    // Not even the valid y and z of 100 are taken over: one NaN coordinate discards the whole
    // point.
    EXPECT_EQ(bb._max, Vec3f(1, 6, 7));

    bb.init();
    EXPECT_FALSE(bb.valid());
}

// Bit 0 of the index chooses x, bit 1 y and bit 2 z, with a set bit meaning the maximum. Index 5
// is binary 101, so x and z are at their maximum: (1, 10, 21).
TEST(BoundingBox, CornerBitsSelectMaxPerAxis)
{
    BoundingBox bb(0, 10, 20, 1, 11, 21);
    const Vec3f expected[8] = {
        Vec3f(0, 10, 20), Vec3f(1, 10, 20), Vec3f(0, 11, 20), Vec3f(1, 11, 20),
        Vec3f(0, 10, 21), Vec3f(1, 10, 21), Vec3f(0, 11, 21), Vec3f(1, 11, 21),
    };
    for (unsigned int i = 0; i < 8; ++i) EXPECT_EQ(bb.corner(i), expected[i]) << i;
}

TEST(BoundingBox, ExpandByBoxAndSphere)
{
    BoundingBox bb(0, 0, 0, 1, 1, 1);
    bb.expandBy(BoundingBox());  // empty: no change
    EXPECT_EQ(bb, BoundingBox(0, 0, 0, 1, 1, 1));
    // Sticks out only at x = -1 and y = 3, so just those two bounds move.
    bb.expandBy(BoundingBox(-1, 0.5f, 0.5f, 0.5f, 3, 0.5f));
    EXPECT_EQ(bb, BoundingBox(-1, 0, 0, 1, 3, 1));

    // The sphere spans -2 to 2 in x and y and 3 to 7 in z. The box keeps its y maximum of 3 and z
    // minimum of 0, which already reach further.
    bb.expandBy(BoundingSphere(Vec3f(0, 0, 5), 2));
    EXPECT_EQ(bb, BoundingBox(-2, -2, 0, 2, 3, 7));
    bb.expandBy(BoundingSphere());  // invalid: no change
    EXPECT_EQ(bb, BoundingBox(-2, -2, 0, 2, 3, 7));

    // An empty box takes on exactly the extents of the sphere: 1 - 0.5 to 1 + 0.5 on each axis.
    BoundingBox empty;
    empty.expandBy(BoundingSphere(Vec3f(1, 1, 1), 0.5f));
    EXPECT_EQ(empty, BoundingBox(0.5f, 0.5f, 0.5f, 1.5f, 1.5f, 1.5f));
}

TEST(BoundingBox, ContainsIsInclusiveAndIntersectionsOverlap)
{
    BoundingBox bb(0, 0, 0, 1, 2, 3);
    EXPECT_TRUE(bb.contains(Vec3f(0, 0, 0)));
    EXPECT_TRUE(bb.contains(Vec3f(1, 2, 3)));
    EXPECT_TRUE(bb.contains(Vec3f(0.5f, 2, 1)));
    EXPECT_FALSE(bb.contains(Vec3f(1.0001f, 1, 1)));
    EXPECT_FALSE(bb.contains(Vec3f(0.5f, 1, -0.001f)));
    // The second argument widens the box by a tolerance: 1.05 is beyond 1 but within 1 + 0.1.
    EXPECT_TRUE(bb.contains(Vec3f(1.05f, 1, 1), 0.1f));
    EXPECT_FALSE(BoundingBox().contains(Vec3f(0, 0, 0)));

    EXPECT_TRUE(bb.intersects(BoundingBox(1, 2, 3, 5, 5, 5)));  // touching corner
    // Overlaps in y and z, but x starts at 1.5 after the box ends at 1. One separated axis is
    // enough for a miss.
    EXPECT_FALSE(bb.intersects(BoundingBox(1.5f, 0, 0, 2, 1, 1)));
    EXPECT_FALSE(bb.intersects(BoundingBox()));
    // Takes the larger minimum and the smaller maximum per axis, here (0.5, 0, 1) and (1, 1, 3).
    EXPECT_EQ(bb.intersect(BoundingBox(0.5f, -1, 1, 4, 1, 9)), BoundingBox(0.5f, 0, 1, 1, 1, 3));
    // With no overlap the minimum of 5 exceeds the maxima of 1, 2 and 3, which makes the result an
    // invalid box.
    EXPECT_FALSE(bb.intersect(BoundingBox(5, 5, 5, 6, 6, 6)).valid());
}

// Grows one sphere step by step, so each check builds on the centre and radius left by the one
// before.
TEST(BoundingSphere, GrowsJustEnoughTowardsNewPoints)
{
    BoundingSphere bs;
    EXPECT_FALSE(bs.valid());
    bs.expandBy(Vec3f(0, 0, 0));
    EXPECT_TRUE(bs.valid());
    EXPECT_EQ(bs.radius(), 0.0f);

    // From the point (0,0,0) to (2,0,0): the centre moves half way.
    bs.expandBy(Vec3f(2, 0, 0));
    EXPECT_TRUE(near3(bs.center(), Vec3d(1, 0, 0), 1e-6));
    EXPECT_FLOAT_EQ(bs.radius(), 1.0f);

    // (1,3,0) lies 3 from the centre: the far side (1,-1,0) stays, radius becomes 2.
    bs.expandBy(Vec3f(1, 3, 0));
    // The new sphere spans y from -1 to 3, so its centre is at y = 1 and its radius is 4 / 2.
    EXPECT_TRUE(near3(bs.center(), Vec3d(1, 1, 0), 1e-6));
    EXPECT_FLOAT_EQ(bs.radius(), 2.0f);
    EXPECT_TRUE(bs.contains(Vec3f(1, -1, 0)));
    EXPECT_TRUE(bs.contains(Vec3f(1, 3, 0)));

    // A point inside changes nothing.
    bs.expandBy(Vec3f(1.5f, 1, 0));
    EXPECT_FLOAT_EQ(bs.radius(), 2.0f);

    // expandRadiusBy keeps the centre.
    bs.expandRadiusBy(Vec3f(1, 1, 5));
    EXPECT_TRUE(near3(bs.center(), Vec3d(1, 1, 0), 1e-6));
    // The point is 5 above the centre, so the radius grows from 2 to the full distance. Moving the
    // centre as expandBy() does would need less.
    EXPECT_FLOAT_EQ(bs.radius(), 5.0f);

    bs.expandBy(Vec3f(std::numeric_limits<float>::quiet_NaN(), 0, 0));
    EXPECT_FLOAT_EQ(bs.radius(), 5.0f);
}

TEST(BoundingSphere, ExpandBySphere)
{
    struct Case
    {
        const char* name;
        BoundingSphere a, b;
        Vec3d center;
        float radius;
    };
    // In the disjoint case the spheres together span x from -1 to 5, giving centre 2 and radius 3.
    // In the unequal case they span y from -2 to 6, giving centre 2 and radius 4. When one sphere
    // contains the other, or one is invalid, the remaining sphere is the result unchanged.
    const Case cases[] = {
        { "disjoint", BoundingSphere(Vec3f(0, 0, 0), 1), BoundingSphere(Vec3f(4, 0, 0), 1), Vec3d(2, 0, 0), 3 },
        { "unequal", BoundingSphere(Vec3f(0, 0, 0), 2), BoundingSphere(Vec3f(0, 5, 0), 1), Vec3d(0, 2, 0), 4 },
        { "other inside", BoundingSphere(Vec3f(0, 0, 0), 5), BoundingSphere(Vec3f(1, 1, 0), 1), Vec3d(0, 0, 0), 5 },
        { "this inside", BoundingSphere(Vec3f(1, 0, 0), 1), BoundingSphere(Vec3f(0, 0, 0), 5), Vec3d(0, 0, 0), 5 },
        { "invalid this", BoundingSphere(), BoundingSphere(Vec3f(3, 3, 3), 2), Vec3d(3, 3, 3), 2 },
        { "invalid other", BoundingSphere(Vec3f(3, 3, 3), 2), BoundingSphere(), Vec3d(3, 3, 3), 2 },
    };
    for (const Case& c : cases)
    {
        BoundingSphere s = c.a;
        s.expandBy(c.b);
        EXPECT_TRUE(near3(s.center(), c.center, 1e-6)) << c.name;
        EXPECT_FLOAT_EQ(s.radius(), c.radius) << c.name;
    }

    BoundingSphere r(Vec3f(0, 0, 0), 1);
    // The centre stays, so the radius must reach the far side of the other sphere: distance 3 plus
    // radius 1.
    r.expandRadiusBy(BoundingSphere(Vec3f(3, 0, 0), 1));
    EXPECT_TRUE(near3(r.center(), Vec3d(0, 0, 0), 0.0));
    EXPECT_FLOAT_EQ(r.radius(), 4.0f);
}

TEST(BoundingSphere, ExpandByBoxContainsBoxAndOldSphere)
{
    BoundingSphere fromBox(BoundingBox(0, 0, 0, 2, 2, 2));
    EXPECT_TRUE(near3(fromBox.center(), Vec3d(1, 1, 1), 0.0));
    // Half the diagonal of a cube with side 2: sqrt(12) / 2 = sqrt(3).
    EXPECT_FLOAT_EQ(fromBox.radius(), std::sqrt(3.0f));
    EXPECT_FALSE(BoundingSphere(BoundingBox()).valid());

    const BoundingSphere old(Vec3f(-3, 0, 0), 1);
    const BoundingBox box(1, -1, -1, 3, 1, 2);
    BoundingSphere s = old;
    s.expandBy(box);
    // The sphere must hold all eight corners. The small factor allows for float rounding at
    // corners that lie on the surface.
    for (unsigned int i = 0; i < 8; ++i)
        EXPECT_LE((box.corner(i) - s.center()).length(), s.radius() * (1 + 1e-6f)) << i;
    // The old sphere's extreme points stay inside.
    for (const Vec3f& d : { Vec3f(1, 0, 0), Vec3f(-1, 0, 0), Vec3f(0, 1, 0), Vec3f(0, 0, -1) })
        EXPECT_LE((old.center() + d * old.radius() - s.center()).length(), s.radius() * (1 + 1e-6f));
    // And it is not absurdly large: no more than the sphere around both bounding extents.
    EXPECT_LT(s.radius(), 5.0f);

    BoundingSphere r = old;
    r.expandRadiusBy(box);
    EXPECT_TRUE(near3(r.center(), Vec3d(-3, 0, 0), 0.0));
    // Farthest corner (3, +-1, 2): distance sqrt(36 + 1 + 4).
    EXPECT_FLOAT_EQ(r.radius(), std::sqrt(41.0f));

    BoundingSphere invalid;
    // With no old sphere to keep, the result is simply the sphere around the box.
    invalid.expandBy(box);
    EXPECT_TRUE(near3(invalid.center(), Vec3d(box.center()), 0.0));
    EXPECT_FLOAT_EQ(invalid.radius(), box.radius());
}

// The surface counts as inside. Along x it lies at 1 + 2 = 3, so 3 is contained and 3.01 is not.
TEST(BoundingSphere, ContainsAndIntersects)
{
    BoundingSphere s(Vec3f(1, 0, 0), 2);
    EXPECT_TRUE(s.contains(Vec3f(3, 0, 0)));
    EXPECT_FALSE(s.contains(Vec3f(3.01f, 0, 0)));
    EXPECT_TRUE(s.contains(Vec3d(1, -2, 0)));
    // The centres are 5 apart and the radii add up to 2 + 3 = 5. At 6.1 the distance is 5.1, and
    // the spheres no longer meet.
    EXPECT_TRUE(s.intersects(BoundingSphere(Vec3f(6, 0, 0), 3)));  // touching
    EXPECT_FALSE(s.intersects(BoundingSphere(Vec3f(6.1f, 0, 0), 3)));
    // An invalid sphere neither meets nor contains anything.
    EXPECT_FALSE(s.intersects(BoundingSphere()));
    EXPECT_FALSE(BoundingSphere().contains(Vec3f(0, 0, 0)));
}
