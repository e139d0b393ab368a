// Segment intersections with boxes, spheres and triangles, with hand-computed ratios.

#include <kiv/LineSegment>
#include <kiv/Matrixd>
#include <kiv/ref_ptr>

#include "MathTestUtil.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>

using namespace kiv;
using kivtest::near3;

// A segment is invalid if both ends coincide or a coordinate is NaN. Its text form is the start
// followed by the end, separated by spaces.
TEST(LineSegment, ValidityAndText)
{
    ref_ptr<LineSegment> seg = new LineSegment(Vec3d(0, 0, 0), Vec3d(1, 2, 3));
    EXPECT_TRUE(seg->valid());
    seg->set(Vec3d(1, 1, 1), Vec3d(1, 1, 1));
    EXPECT_FALSE(seg->valid());
    seg->set(Vec3d(0, 0, 0), Vec3d(std::numeric_limits<double>::quiet_NaN(), 0, 0));
    EXPECT_FALSE(seg->valid());

    std::ostringstream os;
    os << *ref_ptr<LineSegment>(new LineSegment(Vec3d(1, 2, 3), Vec3d(4, 5, 6.5)));
    EXPECT_EQ(os.str(), "1 2 3 4 5 6.5");
}

// Runs each case through the plain test, the ratio form and the clipping form, which must agree on
// hit or miss.
TEST(LineSegment, BoxRatiosAndClipping)
{
    const BoundingBox unit(0, 0, 0, 1, 1, 1);
    struct Case
    {
        const char* name;
        Vec3d s, e;
        bool hit;
        double r1, r2;
    };
    // Ratios are clamped to the segment. "starts inside" begins at 0 and leaves at z = 1, after
    // 0.5 of 3 units, which is 1/6. "along a face" has y running from -1 to 3, so it is inside
    // from 0.25 to 0.5. "diagonal miss" reaches x = 0 only when y is already 1.5, so it passes the
    // box although their extents overlap.
    const Case cases[] = {
        // x runs -5..5 over the segment: enters at x = 0 (ratio 0.5), leaves at x = 1 (0.6).
        { "through", Vec3d(-5, 0.5, 0.5), Vec3d(5, 0.5, 0.5), true, 0.5, 0.6 },
        { "reversed", Vec3d(5, 0.5, 0.5), Vec3d(-5, 0.5, 0.5), true, 0.4, 0.5 },
        { "starts inside", Vec3d(0.5, 0.5, 0.5), Vec3d(0.5, 0.5, 3.5), true, 0.0, 1.0 / 6.0 },
        { "wholly inside", Vec3d(0.2, 0.2, 0.2), Vec3d(0.8, 0.8, 0.8), true, 0.0, 1.0 },
        { "stops short", Vec3d(-5, 0.5, 0.5), Vec3d(-1, 0.5, 0.5), false, 0, 0 },
        { "misses beside", Vec3d(-5, 2, 0.5), Vec3d(5, 2, 0.5), false, 0, 0 },
        { "diagonal miss", Vec3d(-1, 0.5, 0), Vec3d(0.5, 2, 0), false, 0, 0 },
        // Along the face x = 1: faces count as inside.
        { "along a face", Vec3d(1, -1, 0.5), Vec3d(1, 3, 0.5), true, 0.25, 0.5 },
    };
    for (const Case& c : cases)
    {
        ref_ptr<LineSegment> seg = new LineSegment(c.s, c.e);
        EXPECT_EQ(seg->intersect(unit), c.hit) << c.name;
        double r1 = -1, r2 = -1;
        EXPECT_EQ(seg->intersect(unit, r1, r2), c.hit) << c.name;
        if (c.hit)
        {
            EXPECT_NEAR(r1, c.r1, 1e-12) << c.name;
            EXPECT_NEAR(r2, c.r2, 1e-12) << c.name;
        }

        // Copies, since intersectAndClip() writes the clipped ends back into its arguments.
        Vec3d s = c.s, e = c.e;
        EXPECT_EQ(LineSegment::intersectAndClip(s, e, unit), c.hit) << c.name;
        if (c.hit)
        {
            // The clipped ends must be the points at the two ratios, measured along the original
            // segment.
            EXPECT_TRUE(near3(s, c.s + (c.e - c.s) * c.r1, 1e-12)) << c.name;
            EXPECT_TRUE(near3(e, c.s + (c.e - c.s) * c.r2, 1e-12)) << c.name;
        }
        else
        {
            EXPECT_EQ(s, c.s) << c.name;  // untouched on a miss
            EXPECT_EQ(e, c.e) << c.name;
        }
    }

    float f1, f2;
    // The same segment as the "through" case, here for the overload that returns float ratios.
    ref_ptr<LineSegment> through = new LineSegment(Vec3d(-5, 0.5, 0.5), Vec3d(5, 0.5, 0.5));
    EXPECT_TRUE(through->intersect(unit, f1, f2));
    EXPECT_FLOAT_EQ(f1, 0.5f);
    // An unknown (invalid) box is never rejected.
    ref_ptr<LineSegment> far = new LineSegment(Vec3d(100, 0, 0), Vec3d(101, 0, 0));
    EXPECT_TRUE(far->intersect(BoundingBox()));
}

// Unlike the box ratios, these are not clamped to 0..1: they tell where the infinite line crosses
// the surface.
TEST(LineSegment, SphereRatios)
{
    const BoundingSphere unit(Vec3f(0, 0, 0), 1);
    struct Case
    {
        const char* name;
        Vec3d s, e;
        bool hit;
        double r1, r2;
    };
    // "starts inside" runs 4 units from the centre, so the surface lies at -1/4 and 1/4. "wholly
    // inside" is 0.1 long, which puts the surface 10 lengths away on both sides, and it still
    // counts as a hit. A tangent touches once, so both ratios are equal.
    const Case cases[] = {
        // x runs -2..2: the surface is crossed at x = -1 (0.25) and x = 1 (0.75).
        { "through", Vec3d(-2, 0, 0), Vec3d(2, 0, 0), true, 0.25, 0.75 },
        { "starts inside", Vec3d(0, 0, 0), Vec3d(0, 4, 0), true, -0.25, 0.25 },
        { "wholly inside", Vec3d(0, 0, 0), Vec3d(0.1, 0, 0), true, -10, 10 },
        { "tangent", Vec3d(-2, 1, 0), Vec3d(2, 1, 0), true, 0.5, 0.5 },
        { "passes by", Vec3d(-2, 1.01, 0), Vec3d(2, 1.01, 0), false, 0, 0 },
        { "stops short", Vec3d(-3, 0, 0), Vec3d(-2, 0, 0), false, 0, 0 },
        { "starts beyond", Vec3d(2, 0, 0), Vec3d(3, 0, 0), false, 0, 0 },
    };
    for (const Case& c : cases)
    {
        ref_ptr<LineSegment> seg = new LineSegment(c.s, c.e);
        EXPECT_EQ(seg->intersect(unit), c.hit) << c.name;
        double r1 = 0, r2 = 0;
        EXPECT_EQ(seg->intersect(unit, r1, r2), c.hit) << c.name;
        if (c.hit)
        {
            EXPECT_NEAR(r1, c.r1, 1e-6) << c.name;
            EXPECT_NEAR(r2, c.r2, 1e-6) << c.name;
        }
    }
    // An invalid sphere, like an invalid box, is never a reason to reject a segment.
    ref_ptr<LineSegment> away = new LineSegment(Vec3d(5, 5, 5), Vec3d(6, 6, 6));
    EXPECT_TRUE(away->intersect(BoundingSphere()));
}

TEST(LineSegment, TriangleRatio)
{
    const Vec3d a(0, 0, 0), b(1, 0, 0), c(0, 1, 0);
    struct Case
    {
        const char* name;
        Vec3d s, e;
        bool hit;
        double r;
    };
    // The triangle lies in the plane z = 0. "up through" goes from z = -3 to 1 and crosses after 3
    // of 4 units, at 0.75. "slanted" crosses half way at (0.2, 0.2), which is inside. Points on
    // the edge x + y = 1 count as hits, but a segment lying in the plane doesn't, as it has no
    // single crossing point.
    const Case cases[] = {
        { "down through", Vec3d(0.25, 0.25, 1), Vec3d(0.25, 0.25, -1), true, 0.5 },
        { "up through", Vec3d(0.25, 0.25, -3), Vec3d(0.25, 0.25, 1), true, 0.75 },
        { "slanted", Vec3d(0, 0, 2), Vec3d(0.4, 0.4, -2), true, 0.5 },
        { "on an edge", Vec3d(0.5, 0.5, 1), Vec3d(0.5, 0.5, -1), true, 0.5 },
        { "outside the hypotenuse", Vec3d(0.8, 0.8, 1), Vec3d(0.8, 0.8, -1), false, 0 },
        { "outside x < 0", Vec3d(-0.1, 0.5, 1), Vec3d(-0.1, 0.5, -1), false, 0 },
        { "ends above", Vec3d(0.25, 0.25, 2), Vec3d(0.25, 0.25, 0.5), false, 0 },
        { "parallel in plane", Vec3d(-1, 0.2, 0), Vec3d(2, 0.2, 0), false, 0 },
    };
    for (const Case& t : cases)
    {
        ref_ptr<LineSegment> seg = new LineSegment(t.s, t.e);
        double r = -1;
        EXPECT_EQ(seg->intersect(a, b, c, r), t.hit) << t.name;
        if (t.hit)
        {
            EXPECT_NEAR(r, t.r, 1e-12) << t.name;
        }
        // Winding does not matter.
        r = -1;
        // Swapping b and c turns the triangle's normal round, and the outcome must stay the same.
        EXPECT_EQ(seg->intersect(a, c, b, r), t.hit) << t.name;
    }

    ref_ptr<LineSegment> seg = new LineSegment(Vec3d(0.25, 0.25, 1), Vec3d(0.25, 0.25, -1));
    float rf;
    EXPECT_TRUE(seg->intersect(Vec3f(0, 0, 0), Vec3f(1, 0, 0), Vec3f(0, 1, 0), rf));
    EXPECT_FLOAT_EQ(rf, 0.5f);
    double rd;
    // The three corners lie on one line, so the triangle has no area and can't be hit.
    EXPECT_FALSE(seg->intersect(Vec3d(0, 0, 0), Vec3d(1, 0, 0), Vec3d(2, 0, 0), rd));  // degenerate
}

TEST(LineSegment, MultTransformsBothEnds)
{
    ref_ptr<LineSegment> seg = new LineSegment(Vec3d(1, 0, 0), Vec3d(0, 1, 0));
    ref_ptr<LineSegment> moved = new LineSegment;
    // With the matrix on the right, the factors apply from left to right: (1, 0, 0) is first
    // turned to (0, 1, 0), then moved to (0, 1, 5).
    moved->mult(*seg, Matrixd::rotate(PI_2, Vec3d(0, 0, 1)) * Matrixd::translate(0, 0, 5));
    EXPECT_TRUE(near3(moved->start(), Vec3d(0, 1, 5), 1e-15));
    EXPECT_TRUE(near3(moved->end(), Vec3d(-1, 0, 5), 1e-15));
    ref_ptr<LineSegment> columns = new LineSegment;
    // With the matrix on the left, the points are treated as column vectors. For a rotation the
    // transpose is the inverse, so (1, 0, 0) turns the other way, to (0, -1, 0).
    columns->mult(Matrixd::rotate(PI_2, Vec3d(0, 0, 1)), *seg);  // the transposed rotation
    EXPECT_TRUE(near3(columns->start(), Vec3d(0, -1, 0), 1e-15));
}
