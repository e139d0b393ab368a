// Matrices in the row-vector convention: products with points, composition order, projection
// builders and their decomposers, inversion and the text form.

#include <kiv/Matrix>
#include <kiv/Matrixd>
#include <kiv/Matrixf>
#include <kiv/Quat>
#include <kiv/RefMatrix>
#include <kiv/ref_ptr>

#include "MathTestUtil.h"
#include "NotifyCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <type_traits>

using namespace kiv;
using kivtest::near3;
using kivtest::near4;
using kivtest::nearMatrix;

TEST(Matrix, PointTimesMatrixUsesRowThreeForTranslation)
{
    Matrixd t = Matrixd::translate(1.0, 2.0, 3.0);
    EXPECT_EQ(t(3, 0), 1.0);
    EXPECT_EQ(t(3, 1), 2.0);
    EXPECT_EQ(t(3, 2), 3.0);
    EXPECT_EQ(t(0, 3), 0.0);
    // Element 12 is row 3, column 0, since 3 * 4 + 0 = 12.
    EXPECT_EQ(t.ptr()[12], 1.0);  // row-major storage
    EXPECT_EQ(Vec3d(1, 1, 1) * t, Vec3d(2, 3, 4));
    EXPECT_EQ(Vec3f(1, 1, 1) * t, Vec3f(2, 3, 4));

    // Scale then translate versus translate then scale, worked by hand.
    Matrixd st = Matrixd::scale(2, 3, 4) * Matrixd::translate(1, 2, 3);
    Matrixd ts = Matrixd::translate(1, 2, 3) * Matrixd::scale(2, 3, 4);
    // Scaling first gives (2,3,4), then the move gives (3,5,7). The other order moves to (2,3,4)
    // and then scales to (4,9,16).
    EXPECT_TRUE(near3(Vec3d(1, 1, 1) * st, Vec3d(3, 5, 7)));
    EXPECT_TRUE(near3(Vec3d(1, 1, 1) * ts, Vec3d(4, 9, 16)));

    // A right-handed quarter turn about z takes x to y and y to -x.
    Matrixd rz = Matrixd::rotate(PI_2, 0.0, 0.0, 1.0);
    EXPECT_TRUE(near3(Vec3d(1, 0, 0) * rz, Vec3d(0, 1, 0), 1e-15));
    EXPECT_TRUE(near3(Vec3d(0, 1, 0) * rz, Vec3d(-1, 0, 0), 1e-15));
    EXPECT_TRUE(near3(Vec3d(0, 0, 1) * rz, Vec3d(0, 0, 1), 1e-15));

    // Vec4: w scales the translation; w = 0 is a direction.
    EXPECT_TRUE(near4(Vec4d(1, 1, 1, 0) * t, Vec4d(1, 1, 1, 0)));
    // Each component gains w times the offset: 1 + 2*1 = 3, 1 + 2*2 = 5, 1 + 2*3 = 7. The result
    // keeps w = 2 and is not divided by it.
    EXPECT_TRUE(near4(Vec4d(1, 1, 1, 2) * t, Vec4d(3, 5, 7, 2)));
    Vec4f v4 = Vec4f(1, 0, 0, 1) * Matrixd::rotate(PI_2, Vec3d(0, 0, 1));
    EXPECT_NEAR(v4.y(), 1.0f, 1e-7);

    // M * v (column form) is v * transpose(M).
    Matrixd m(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 0, 1);
    // The last row of m is (0,0,0,1), which becomes the last column of mt, so w stays 1 on both
    // sides and no perspective divide enters the comparison.
    Matrixd mt;
    mt.transpose(m);
    EXPECT_TRUE(near3(m * Vec3d(1, -1, 2), Vec3d(1, -1, 2) * mt));
    // The trailing 4, 8 and 12 come from column 3, which acts as the translation in the column
    // form. The first component is 1 - 2 + 6 + 4 = 9.
    EXPECT_TRUE(near3(m.postMult(Vec3d(1, -1, 2)), Vec3d(1 - 2 + 6 + 4, 5 - 6 + 14 + 8, 9 - 10 + 22 + 12)));
    // With w = 0 column 3 drops out, and the unit x vector picks out column 0 of m.
    EXPECT_TRUE(near4(m * Vec4d(1, 0, 0, 0), Vec4d(1, 5, 9, 0)));
}

TEST(Matrix, ChildTimesParentAppliesChildFirst)
{
    Matrixd child = Matrixd::rotate(PI_2, 0.0, 0.0, 1.0);
    Matrixd parent = Matrixd::translate(10.0, 0.0, 0.0);

    // The child's rotation acts first, then the parent's translation.
    EXPECT_TRUE(near3(Vec3d(1, 0, 0) * (child * parent), Vec3d(10, 1, 0), 1e-14));
    // With the order swapped the point moves to (11,0,0) first, and the quarter turn then swings
    // it to (0,11,0).
    EXPECT_TRUE(near3(Vec3d(1, 0, 0) * (parent * child), Vec3d(0, 11, 0), 1e-14));
    EXPECT_TRUE(near3((Vec3d(1, 0, 0) * child) * parent, Vec3d(1, 0, 0) * (child * parent), 1e-14));

    // The three in-place forms are compared with eps 0.0, so they must agree with operator* to the
    // last bit, not just closely. preMult puts its argument on the left, postMult and *= put it on
    // the right.
    Matrixd pre = parent;
    pre.preMult(child);  // pre = child * parent
    EXPECT_TRUE(nearMatrix(pre, child * parent, 0.0));
    Matrixd post = child;
    post.postMult(parent);  // post = child * parent
    EXPECT_TRUE(nearMatrix(post, child * parent, 0.0));
    Matrixd star = child;
    star *= parent;
    EXPECT_TRUE(nearMatrix(star, child * parent, 0.0));

    // mult with aliasing.
    Matrixd a = Matrixd::rotate(0.3, 1.0, 2.0, 3.0) * Matrixd::translate(1, 2, 3);
    // Computed before the call, because a.mult(a, a) overwrites both of its operands. An
    // implementation that wrote elements while still reading them would give a different matrix.
    Matrixd expected = kivtest::product(a, a);
    a.mult(a, a);
    EXPECT_TRUE(nearMatrix(a, expected, 1e-12));
}

TEST(Matrix, ProductMatchesElementwiseDefinition)
{
    Matrixd a(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
    Matrixd b(2, 0, 1, 0, 0, 1, 0, 3, 1, 1, 1, 1, 0, 2, 0, 1);
    // Products and sums of small integers are exact in double, so no tolerance is needed.
    EXPECT_TRUE(nearMatrix(a * b, kivtest::product(a, b), 0.0));
    // Row 0 of a times column 0 of b by hand: 1*2 + 2*0 + 3*1 + 4*0 = 5.
    EXPECT_EQ((a * b)(0, 0), 5.0);
    // Row 1 times column 3: 5*0 + 6*3 + 7*1 + 8*1 = 33.
    EXPECT_EQ((a * b)(1, 3), 33.0);
}

// Pre/post multiplication shortcuts against the full products they stand for.
TEST(Matrix, PrePostMultShortcutsEqualFullProducts)
{
    // The last factor puts non-zero values in column 3, so base is not affine. A shortcut that
    // assumed a last column of (0,0,0,1) would pass with a rigid matrix but fail here.
    const Matrixd base = Matrixd::rotate(0.7, 0.2, -1.0, 0.5) * Matrixd::translate(3, -2, 5) *
                         Matrixd(1, 0, 0, 0.1, 0, 1, 0, 0.2, 0, 0, 1, 0.3, 0, 0, 0, 1);
    // The three components differ in size and sign, so a shortcut that mixed up axes would show.
    // The same v serves as offset and as scale.
    const Vec3d v(2.0, -3.0, 0.5);
    const Quat q(1.1, Vec3d(1, 1, 0));

    struct Case
    {
        const char* name;
        Matrixd actual;
        Matrixd expected;
    };
    Matrixd m1 = base; m1.preMultTranslate(v);
    Matrixd m2 = base; m2.postMultTranslate(v);
    Matrixd m3 = base; m3.preMultScale(v);
    Matrixd m4 = base; m4.postMultScale(v);
    Matrixd m5 = base; m5.preMultRotate(q);
    Matrixd m6 = base; m6.postMultRotate(q);
    // 2, -3 and 0.5 are exact in float, so the Vec3f overload can be held to the same 1e-12 as the
    // double one.
    Matrixd m7 = base; m7.preMultTranslate(Vec3f(2.0f, -3.0f, 0.5f));
    const Case cases[] = {
        { "preMultTranslate", m1, kivtest::product(Matrixd::translate(v), base) },
        { "postMultTranslate", m2, kivtest::product(base, Matrixd::translate(v)) },
        { "preMultScale", m3, kivtest::product(Matrixd::scale(v), base) },
        { "postMultScale", m4, kivtest::product(base, Matrixd::scale(v)) },
        { "preMultRotate", m5, kivtest::product(Matrixd::rotate(q), base) },
        { "postMultRotate", m6, kivtest::product(base, Matrixd::rotate(q)) },
        { "preMultTranslate float", m7, kivtest::product(Matrixd::translate(v), base) },
    };
    for (const Case& c : cases) EXPECT_TRUE(nearMatrix(c.actual, c.expected, 1e-12)) << c.name;
}

struct ProjectionCase
{
    // The name is streamed into the assertions so that a failure inside the loop tells which row
    // of the table broke.
    const char* name;
    // Passed to ortho and frustum in this order. The corner checks put the n plane at z = -n, so n
    // = -1 means a plane at z = +1.
    double l, r, b, t, n, f;
};

TEST(Matrix, OrthoRoundTripsThroughDecomposers)
{
    // An orthographic box may have a negative near value or near beyond far; only equal pairs make
    // it degenerate. Both unusual forms are in the table and must come back with their signs and
    // order intact.
    const ProjectionCase cases[] = {
        { "symmetric", -2, 2, -1, 1, 0.5, 10 },
        { "off-centre", 0, 800, 0, 600, -1, 1 },
        { "far behind", -5, 3, -4, 7, 100, 1000 },
        { "near beyond far", -1, 1, -1, 1, 10, 2 },
    };
    for (const ProjectionCase& c : cases)
    {
        Matrixd m = Matrixd::ortho(c.l, c.r, c.b, c.t, c.n, c.f);
        double l, r, b, t, n, f;
        // ASSERT rather than EXPECT: the locals have no initial value, so comparing them after a
        // failed decomposition would mean nothing.
        ASSERT_TRUE(m.getOrtho(l, r, b, t, n, f)) << c.name;
        EXPECT_NEAR(l, c.l, 1e-9) << c.name;
        EXPECT_NEAR(r, c.r, 1e-9) << c.name;
        EXPECT_NEAR(b, c.b, 1e-9) << c.name;
        EXPECT_NEAR(t, c.t, 1e-9) << c.name;
        EXPECT_NEAR(n, c.n, 1e-9) << c.name;
        EXPECT_NEAR(f, c.f, 1e-9) << c.name;
        // The decomposers must also tell the projection kinds apart. The locals are reused as
        // throwaway outputs here, since their values have already been checked.
        EXPECT_FALSE(m.getFrustum(l, r, b, t, n, f)) << c.name;
        double fovy, aspect;
        EXPECT_FALSE(m.getPerspective(fovy, aspect, n, f)) << c.name;

        // The corners of the box map onto the corners of the unit cube.
        EXPECT_TRUE(near3(Vec3d(c.l, c.b, -c.n) * m, Vec3d(-1, -1, -1), 1e-9)) << c.name;
        // The depth mapping follows the arguments even when they are reversed: with n = 10 and f =
        // 2, z = -10 goes to -1 and z = -2 goes to +1.
        EXPECT_TRUE(near3(Vec3d(c.r, c.t, -c.f) * m, Vec3d(1, 1, 1), 1e-9)) << c.name;
    }
}

TEST(Matrix, FrustumRoundTripsThroughDecomposers)
{
    const ProjectionCase cases[] = {
        { "symmetric", -1, 1, -0.75, 0.75, 1, 100 },
        { "off-centre", -0.2, 0.6, -0.1, 0.5, 0.5, 50 },
        { "deep", -0.01, 0.01, -0.01, 0.01, 0.01, 100000 },
    };
    for (const ProjectionCase& c : cases)
    {
        Matrixd m = Matrixd::frustum(c.l, c.r, c.b, c.t, c.n, c.f);
        double l, r, b, t, n, f;
        ASSERT_TRUE(m.getFrustum(l, r, b, t, n, f)) << c.name;
        // The tolerance for the far plane grows with f, since f is poorly determined by the matrix
        // when f/n is large. In the deep case that ratio is 1e7, so the depth entry differs from
        // -1 by only about 2e-7, and rounding in it is magnified when f is recovered.
        const double eps = 1e-9 * c.f;
        EXPECT_NEAR(l, c.l, 1e-9) << c.name;
        EXPECT_NEAR(r, c.r, 1e-9) << c.name;
        EXPECT_NEAR(b, c.b, 1e-9) << c.name;
        EXPECT_NEAR(t, c.t, 1e-9) << c.name;
        EXPECT_NEAR(n, c.n, 1e-9) << c.name;
        EXPECT_NEAR(f, c.f, eps) << c.name;
        EXPECT_FALSE(m.getOrtho(l, r, b, t, n, f)) << c.name;

        // The near window's corners go to the near face, the far window's to the far face.
        EXPECT_TRUE(near3(Vec3d(c.l, c.b, -c.n) * m, Vec3d(-1, -1, -1), 1e-9)) << c.name;
        // By similar triangles the window at the far plane is f/n times the near one. In the
        // symmetric case s = 100, so the corner (1, 0.75) at depth 1 becomes (100, 75) at depth
        // 100.
        const double s = c.f / c.n;
        EXPECT_TRUE(near3(Vec3d(c.r * s, c.t * s, -c.f) * m, Vec3d(1, 1, 1), 1e-6)) << c.name;
    }
}

TEST(Matrix, PerspectiveAndLookAtRoundTrip)
{
    struct Case
    {
        // The angle fovy is in degrees.
        double fovy, aspect, n, f;
    };
    const Case cases[] = { { 50.0, 1.4, 1.0, 10000.0 }, { 90.0, 1.0, 0.1, 10.0 }, { 10.0, 0.5, 2.0, 3.0 } };
    for (const Case& c : cases)
    {
        Matrixd m = Matrixd::perspective(c.fovy, c.aspect, c.n, c.f);
        double fovy, aspect, n, f;
        ASSERT_TRUE(m.getPerspective(fovy, aspect, n, f)) << c.fovy;
        EXPECT_NEAR(fovy, c.fovy, 1e-9);
        EXPECT_NEAR(aspect, c.aspect, 1e-9);
        EXPECT_NEAR(n, c.n, 1e-9);
        EXPECT_NEAR(f, c.f, 1e-9 * c.f);
        float ff, fa, fn, fz;
        // The same decomposition after rounding to float, where only a much looser tolerance can
        // hold.
        ASSERT_TRUE(Matrixf(m).getPerspective(ff, fa, fn, fz));
        EXPECT_NEAR(ff, c.fovy, 1e-3);
    }

    struct LookCase
    {
        Vec3d eye, center, up;
    };
    // The up vectors need be neither unit length nor perpendicular to the view: the second is
    // oblique, and the third is oblique with length 7.
    const LookCase looks[] = {
        { Vec3d(0, -10, 0), Vec3d(0, 0, 0), Vec3d(0, 0, 1) },
        { Vec3d(1, 2, 3), Vec3d(-4, 5, 0.5), Vec3d(0, 1, 0) },
        { Vec3d(5, 5, 5), Vec3d(0, 0, 0), Vec3d(0, 0, 7) },
    };
    for (const LookCase& c : looks)
    {
        Matrixd m = Matrixd::lookAt(c.eye, c.center, c.up);
        Vec3d eye, center, up;
        // A view matrix does not record how far away the original center was. The last argument
        // sets the distance at which center is returned, so 1.0 gives eye plus the unit direction.
        ASSERT_TRUE(m.getLookAt(eye, center, up, 1.0));
        Vec3d dir = c.center - c.eye;
        dir.normalize();
        EXPECT_TRUE(near3(eye, c.eye, 1e-12));
        EXPECT_TRUE(near3(center, c.eye + dir, 1e-12));
        // The returned up is the given up made perpendicular to the view direction.
        Vec3d expectedUp = c.up - dir * (c.up * dir);
        // In the third case dir is -(1,1,1)/sqrt(3). Removing its share from (0,0,7) leaves (-7/3,
        // -7/3, 14/3), which normalises to (-1,-1,2)/sqrt(6).
        expectedUp.normalize();
        EXPECT_TRUE(near3(up, expectedUp, 1e-12));
    }
}

TEST(Matrix, LookAtMapsWorldIntoEyeSpace)
{
    // Eye on -y looking at the origin with z up: world x is the eye's right (x), world z its
    // up (y), and the origin lies 10 units down the eye's -z.
    Matrixd view = Matrixd::lookAt(Vec3d(0, -10, 0), Vec3d(0, 0, 0), Vec3d(0, 0, 1));
    EXPECT_TRUE(near3(Vec3d(0, 0, 0) * view, Vec3d(0, 0, -10), 1e-12));
    EXPECT_TRUE(near3(Vec3d(1, 0, 0) * view, Vec3d(1, 0, -10), 1e-12));
    EXPECT_TRUE(near3(Vec3d(0, 0, 1) * view, Vec3d(0, 1, -10), 1e-12));
    // The eye itself must land on the origin of eye space.
    EXPECT_TRUE(near3(Vec3d(0, -10, 0) * view, Vec3d(0, 0, 0), 1e-12));
}

TEST(Matrix, ProjectionsAreStoredTransposed)
{
    const double n = 1.0, f = 100.0;
    Matrixd p = Matrixd::perspective(90.0, 1.0, n, f);
    // In the row-vector form the -1 sits in row 2, column 3, so a point gets w = -z. The zero at
    // (3,3) means nothing else is added to it.
    EXPECT_EQ(p(2, 3), -1.0);
    EXPECT_EQ(p(3, 3), 0.0);
    EXPECT_EQ(p(0, 3), 0.0);
    EXPECT_EQ(p(3, 0), 0.0);
    // With n = 1 and f = 100 these entries are about -1.0202 and -2.0202. A point at z = -1 gets
    // 1.0202 - 2.0202 = -1 with w = 1, and one at z = -100 gets 102.02 - 2.02 = 100 with w = 100,
    // hence +1.
    EXPECT_NEAR(p(2, 2), (f + n) / (n - f), 1e-15);
    EXPECT_NEAR(p(3, 2), 2.0 * f * n / (n - f), 1e-15);
    EXPECT_NEAR(p(0, 0), 1.0, 1e-15);  // cot(45 degrees) / aspect
    EXPECT_NEAR(p(1, 1), 1.0, 1e-15);
    // Depth: the near plane goes to -1, the far plane to +1, after the divide.
    EXPECT_NEAR((Vec3d(0, 0, -n) * p).z(), -1.0, 1e-12);
    EXPECT_NEAR((Vec3d(0, 0, -f) * p).z(), 1.0, 1e-12);
    EXPECT_NEAR((Vec3d(1, 0, -1) * p).x(), 1.0, 1e-12);  // on the right plane at 90 degrees

    Matrixd o = Matrixd::ortho(-2, 2, -1, 1, 0.5, 10);
    EXPECT_LT(std::fabs(o(0, 3)), 1e-6);
    EXPECT_LT(std::fabs(o(1, 3)), 1e-6);
    EXPECT_LT(std::fabs(o(2, 3)), 1e-6);
    EXPECT_EQ(o(3, 3), 1.0);
    // The depth range is 10 - 0.5 = 9.5 and the sum 10.5, giving -2/9.5 and -10.5/9.5. The x scale
    // is 2 / (2 - -2) = 0.5.
    EXPECT_NEAR(o(2, 2), -2.0 / 9.5, 1e-15);
    EXPECT_NEAR(o(3, 2), -10.5 / 9.5, 1e-15);
    EXPECT_NEAR(o(0, 0), 0.5, 1e-15);

    // ortho2D takes no depth range; decomposing its result must give near -1 and far 1.
    Matrixd o2 = Matrixd::ortho2D(0, 10, 0, 20);
    double l, r, b, t, zn, zf;
    ASSERT_TRUE(o2.getOrtho(l, r, b, t, zn, zf));
    EXPECT_NEAR(zn, -1.0, 1e-12);
    EXPECT_NEAR(zf, 1.0, 1e-12);
    EXPECT_NEAR(t, 20.0, 1e-12);
}

TEST(Matrix, BadProjectionArgumentsWarnAndLeaveMatrixUnchanged)
{
    kivtest::NotifyCapture capture;
    // A translation rather than the identity, so a builder that reset the matrix on bad input
    // would be caught as well as one that wrote half a projection.
    const Matrixd before = Matrixd::translate(1, 2, 3);
    struct Case
    {
        const char* name;
        // A plain function pointer suffices because the lambdas in the table capture nothing. They
        // get the matrix to work on as an argument.
        void (*build)(Matrixd&);
    };
    // Each entry makes a divisor or a cross product vanish, or breaks the rule that a perspective
    // needs positive distances. In the last one up is parallel to the view line, so no right-hand
    // direction can be derived from the two.
    const Case cases[] = {
        { "ortho with left == right", [](Matrixd& m) { m.makeOrtho(1, 1, 0, 1, 0, 1); } },
        { "ortho with near == far", [](Matrixd& m) { m.makeOrtho(0, 1, 0, 1, 2, 2); } },
        { "frustum with zero near", [](Matrixd& m) { m.makeFrustum(-1, 1, -1, 1, 0, 10); } },
        { "frustum with negative far", [](Matrixd& m) { m.makeFrustum(-1, 1, -1, 1, 1, -10); } },
        { "frustum with bottom == top", [](Matrixd& m) { m.makeFrustum(-1, 1, 1, 1, 1, 10); } },
        { "perspective with zero fov", [](Matrixd& m) { m.makePerspective(0, 1, 1, 10); } },
        { "perspective with 180 fov", [](Matrixd& m) { m.makePerspective(180, 1, 1, 10); } },
        { "perspective with zero aspect", [](Matrixd& m) { m.makePerspective(45, 0, 1, 10); } },
        { "lookAt with eye == center",
          [](Matrixd& m) { m.makeLookAt(Vec3d(1, 1, 1), Vec3d(1, 1, 1), Vec3d(0, 0, 1)); } },
        { "lookAt with up along view",
          [](Matrixd& m) { m.makeLookAt(Vec3d(0, 0, 0), Vec3d(0, 0, -5), Vec3d(0, 0, 1)); } },
    };
    for (const Case& c : cases)
    {
        // Cleared per case, so the count of 1 below belongs to this build call alone and a second
        // warning would fail.
        capture.clear();
        Matrixd m = before;
        c.build(m);
        EXPECT_EQ(m, before) << c.name;
        EXPECT_EQ(capture.count(WARN, "Matrix::make"), 1) << c.name;
    }
}

TEST(Matrix, InverseTimesMatrixIsIdentity)
{
    struct Case
    {
        const char* name;
        Matrixd m;
    };
    // The matrices are chosen to strain an inverter. The tiny scale has a determinant of 1e-24 yet
    // is perfectly invertible, so a fixed determinant threshold would reject it. The perspective
    // matrix has a zero at (3,3), and the last one is a permutation with a zero at (0,0), which
    // elimination cannot divide by without swapping rows or columns.
    const Case cases[] = {
        { "rigid", Matrixd::rotate(0.7, Vec3d(1, 2, 3)) * Matrixd::translate(1, -2, 3) },
        { "scaled", Matrixd::scale(2, 4, 8) * Matrixd::rotate(-1.3, Vec3d(0, 1, 1)) * Matrixd::translate(5, 5, 5) },
        { "tiny uniform scale", Matrixd::scale(1e-8, 1e-8, 1e-8) * Matrixd::translate(1e-8, 0, 0) },
        { "perspective", Matrixd::perspective(50, 1.4, 1, 10000) },
        { "view-projection", Matrixd::lookAt(Vec3d(1, 2, 3), Vec3d(0, 0, 0), Vec3d(0, 0, 1)) *
                                 Matrixd::frustum(-1, 1, -1, 1, 1, 100) },
        { "general", Matrixd(2, 1, 0, 1, 0, 3, 1, 0, 1, 0, 4, 2, 1, 1, 1, 5) },
        { "needs pivoting", Matrixd(0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0) },
    };
    for (const Case& c : cases)
    {
        Matrixd inv;
        ASSERT_TRUE(inv.invert(c.m)) << c.name;
        // Checked from both sides with the reference product, so an error in operator* cannot hide
        // one in invert.
        EXPECT_TRUE(nearMatrix(kivtest::product(c.m, inv), Matrixd::identity(), 1e-9)) << c.name;
        EXPECT_TRUE(nearMatrix(kivtest::product(inv, c.m), Matrixd::identity(), 1e-9)) << c.name;
        Matrixd general;
        ASSERT_TRUE(general.invert_4x4(c.m)) << c.name;
        // The general routine must agree with invert within a bound that follows the size of the
        // result. For the tiny scale inv(0,0) is 1e8, so the allowed difference is about 100,
        // still one part in a million.
        EXPECT_TRUE(nearMatrix(general, inv, 1e-6 * (1.0 + std::fabs(inv(0, 0))))) << c.name;
    }

    // Hand-known inverses.
    EXPECT_TRUE(nearMatrix(Matrixd::inverse(Matrixd::translate(1, 2, 3)), Matrixd::translate(-1, -2, -3), 0.0));
    // The reciprocals of 2, 4 and 0.5 are exact in binary, which is why eps can be 0.0 here.
    EXPECT_TRUE(nearMatrix(Matrixd::inverse(Matrixd::scale(2, 4, 0.5)), Matrixd::scale(0.5, 0.25, 2), 0.0));
    // An absolute 1e-3 on entries of 1e8 is a relative error of 1e-11.
    EXPECT_TRUE(nearMatrix(Matrixd::inverse(Matrixd::scale(1e-8, 1e-8, 1e-8)), Matrixd::scale(1e8, 1e8, 1e8), 1e-3));

    // In place.
    Matrixd m = Matrixd::rotate(0.5, Vec3d(0, 0, 1)) * Matrixd::translate(4, 0, 0);
    // Kept because the next call overwrites m, and the product check needs the matrix as it was.
    const Matrixd original = m;
    ASSERT_TRUE(m.invert(m));
    EXPECT_TRUE(nearMatrix(kivtest::product(original, m), Matrixd::identity(), 1e-12));

    // Single precision goes through the same code.
    Matrixf mf = Matrixf::scale(2, 3, 4) * Matrixf::translate(1, 1, 1);
    Matrixf mfi = Matrixf::inverse(mf);
    // Evaluated left to right: (1,2,3) is scaled to (2,6,12), moved to (3,7,13), and then brought
    // back by the inverse.
    Vec3f p = Vec3f(1, 2, 3) * mf * mfi;
    EXPECT_NEAR(p.x(), 1.0f, 1e-5);
    EXPECT_NEAR(p.z(), 3.0f, 1e-5);
}

TEST(Matrix, SingularMatrixReportsFailure)
{
    struct Case
    {
        const char* name;
        Matrixd m;
    };
    // In both dependent cases row 1 is twice row 0. The first has a last column other than
    // (0,0,0,1) and the flattened one is affine, so both kinds of matrix are covered. A NaN must
    // be refused too, though a plain test for a zero determinant would let it through.
    const Case cases[] = {
        { "zero scale axis", Matrixd::scale(1, 0, 1) * Matrixd::translate(1, 2, 3) },
        { "all zero", Matrixd(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0) },
        { "dependent rows (projective)", Matrixd(1, 2, 3, 1, 2, 4, 6, 2, 0, 1, 0, 1, 1, 1, 1, 1) },
        { "flattened", Matrixd(1, 2, 3, 0, 2, 4, 6, 0, 0, 0, 1, 0, 0, 0, 0, 1) },
        { "NaN", Matrixd(std::nan(""), 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1) },
    };
    for (const Case& c : cases)
    {
        kivtest::NotifyCapture capture;
        // Starts away from the identity, so the isIdentity check proves that a failed invert
        // writes its result instead of leaving the old value.
        Matrixd inv = Matrixd::translate(9, 9, 9);
        EXPECT_FALSE(inv.invert(c.m)) << c.name;
        EXPECT_TRUE(inv.isIdentity()) << c.name;  // a sane, finite result
        // Counted before invert_4x4 and inverse run, so any messages from those calls stay out of
        // the total.
        EXPECT_EQ(capture.count(WARN, "singular"), 1) << c.name;
        EXPECT_FALSE(inv.invert_4x4(c.m)) << c.name;
        // The static form has no return flag, so a caller sees only the identity when the matrix
        // is singular.
        EXPECT_TRUE(Matrixd::inverse(c.m).isIdentity()) << c.name;
    }
}

TEST(Matrix, TransposeAndIdentity)
{
    Matrixd m(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
    Matrixd t;
    t.transpose(m);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) EXPECT_EQ(t(r, c), m(c, r));
    // The in-place form has to swap pairs without losing values; it must match the copying form
    // above.
    m.transpose();
    EXPECT_EQ(m, t);

    EXPECT_TRUE(Matrixd().isIdentity());
    EXPECT_TRUE(Matrixd::identity().isIdentity());
    Matrixd almost;
    // isIdentity and the equality operators are exact: even 1e-300 off the diagonal counts as a
    // difference.
    almost(2, 1) = 1e-300;
    EXPECT_FALSE(almost.isIdentity());
    EXPECT_NE(almost, Matrixd::identity());
    EXPECT_EQ(Matrixd::translate(1, 2, 3), Matrixd::translate(1, 2, 3));
    // Only the sign of compare is checked. The matrices differ first at element 12, where 0 is
    // less than 1.
    EXPECT_LT(Matrixd::identity().compare(Matrixd::translate(1, 0, 0)), 0);
    EXPECT_GT(Matrixd::translate(1, 0, 0).compare(Matrixd::identity()), 0);

    Matrixd nanM;
    nanM(1, 1) = std::nan("");
    EXPECT_TRUE(nanM.isNaN());
    EXPECT_FALSE(nanM.valid());
    // NaN is unequal to itself, so a matrix holding one does not even equal itself.
    EXPECT_FALSE(nanM == nanM);
}

TEST(Matrix, TransformThreeByThreeIgnoresTranslation)
{
    Matrixd m = Matrixd::rotate(PI_2, Vec3d(0, 0, 1)) * Matrixd::translate(5, 6, 7);
    // v * upper3x3: x goes to y, translation dropped.
    EXPECT_TRUE(near3(Matrixd::transform3x3(Vec3d(1, 0, 0), m), Vec3d(0, 1, 0), 1e-15));
    // upper3x3 * v is the transposed product: the inverse rotation for a pure rotation.
    EXPECT_TRUE(near3(Matrixd::transform3x3(m, Vec3d(1, 0, 0)), Vec3d(0, -1, 0), 1e-15));
    Vec3f vf = Matrixd::transform3x3(Vec3f(0, 1, 0), m);
    EXPECT_NEAR(vf.x(), -1.0f, 1e-7);

    // Normals transform with the inverse matrix first: they stay perpendicular to surfaces.
    Matrixd s = Matrixd::scale(1, 4, 1);
    Vec3d tangent = Matrixd::transform3x3(Vec3d(1, -1, 0), s);  // (1, -4, 0)
    // The inverse scale turns the normal (1,1,0) into (1,0.25,0), and its dot product with
    // (1,-4,0) is 1 - 1 = 0. Scaling the normal by s itself would give (1,4,0) and a dot product
    // of -15.
    Vec3d normal = Matrixd::transform3x3(Matrixd::inverse(s), Vec3d(1, 1, 0));
    EXPECT_NEAR(tangent * normal, 0.0, 1e-12);
}

TEST(Matrix, TranslationScaleAndRotationAccessors)
{
    // The scale comes first in the product, so the rows of the upper 3x3 are rotated axes with
    // lengths 2, 3 and 4, and the translation is not scaled.
    Matrixd m = Matrixd::scale(2, 3, 4) * Matrixd::rotate(0.9, Vec3d(1, 0, 1)) * Matrixd::translate(7, 8, 9);
    EXPECT_TRUE(near3(m.getTrans(), Vec3d(7, 8, 9), 1e-12));
    EXPECT_TRUE(near3(m.getScale(), Vec3d(2, 3, 4), 1e-12));

    Quat q = m.getRotate();
    Quat expected(0.9, Vec3d(1, 0, 1));
    // q and -q describe the same rotation, so the absolute value of the dot product is compared
    // with 1 instead of the components.
    EXPECT_NEAR(std::fabs(q.asVec4() * expected.asVec4()), 1.0, 1e-12);

    m.setTrans(Vec3d(0, 0, 0));
    EXPECT_TRUE(near3(Vec3d(0, 0, 0) * m, Vec3d(0, 0, 0), 0.0));
    m.setTrans(1, 2, 3);
    EXPECT_EQ(m(3, 0), 1.0);
    EXPECT_EQ(m(3, 2), 3.0);

    Vec3d t, s;
    Quat r, so;
    // The determinant is -1 * 2 * 2 = -4. No rotation can supply the sign, so the decomposed scale
    // has to carry it, here on x.
    Matrixd mirrored = Matrixd::scale(-1, 2, 2) * Matrixd::rotate(0.4, Vec3d(0, 1, 0)) * Matrixd::translate(1, 2, 3);
    mirrored.decompose(t, r, s, so);
    EXPECT_TRUE(near3(t, Vec3d(1, 2, 3), 1e-12));
    EXPECT_TRUE(near3(s, Vec3d(-1, 2, 2), 1e-12));
    // The scaling runs along the coordinate axes, so no extra rotation of the scale axes is
    // expected. That is why so can be left out when the matrix is rebuilt.
    EXPECT_TRUE(so.zeroRotation());
    Matrixd rebuilt = Matrixd::scale(s) * Matrixd::rotate(r) * Matrixd::translate(t);
    EXPECT_TRUE(nearMatrix(rebuilt, mirrored, 1e-12));
}

TEST(Matrix, RotateBetweenVectorsAndAxisAngle)
{
    // Only the directions of the two vectors count: the target has length 3, yet (2,0,0) comes out
    // with its own length, as (0,0,2).
    Matrixd m = Matrixd::rotate(Vec3d(1, 0, 0), Vec3d(0, 0, 3));
    EXPECT_TRUE(near3(Vec3d(2, 0, 0) * m, Vec3d(0, 0, 2), 1e-12));

    // Deliberately not unit length. rodrigues normalises its copy, so the results match only if
    // rotate does the same.
    const Vec3d axis(1, -2, 0.5);
    // Covers no turn at all, a negative angle and one just short of a half turn.
    for (double angle : { 0.0, 0.3, 1.7, -2.5, 3.1 })
    {
        Matrixd r = Matrixd::rotate(angle, axis);
        for (const Vec3d& v : { Vec3d(1, 0, 0), Vec3d(0, 1, 0), Vec3d(-3, 2, 5) })
            EXPECT_TRUE(near3(v * r, kivtest::rodrigues(v, angle, axis), 1e-12)) << angle;
    }

    // Three rotations apply in order: first about x, then y, then z.
    Matrixd three = Matrixd::rotate(0.3, Vec3d(1, 0, 0), 0.4, Vec3d(0, 1, 0), 0.5, Vec3d(0, 0, 1));
    Matrixd chain = Matrixd::rotate(0.3, 1.0, 0.0, 0.0) * Matrixd::rotate(0.4, 0.0, 1.0, 0.0) *
                    Matrixd::rotate(0.5, 0.0, 0.0, 1.0);
    EXPECT_TRUE(nearMatrix(three, chain, 1e-12));
}

TEST(Matrix, OrthoNormalizeRemovesScaleAndShear)
{
    Matrixd m = Matrixd::scale(3, 3, 3) * Matrixd::rotate(0.6, Vec3d(0, 1, 0)) * Matrixd::translate(1, 2, 3);
    // The uniform factor 3 must vanish from the rotation part while the translation (1,2,3) is
    // kept as it is.
    Matrixd o = Matrixd::orthoNormal(m);
    EXPECT_TRUE(nearMatrix(o, Matrixd::rotate(0.6, Vec3d(0, 1, 0)) * Matrixd::translate(1, 2, 3), 1e-12));
}

TEST(Matrix, StreamLayout)
{
    std::ostringstream os;
    os << Matrixd::translate(1, 2.5, -3);
    // The text is compared byte for byte, including the leading tab and the space after the last
    // number of a row.
    EXPECT_EQ(os.str(), "{\n\t1 0 0 0 \n\t0 1 0 0 \n\t0 0 1 0 \n\t1 2.5 -3 1 \n}\n");
    std::ostringstream osf;
    osf << Matrixf::scale(2, 2, 2);
    EXPECT_EQ(osf.str(), "{\n\t2 0 0 0 \n\t0 2 0 0 \n\t0 0 2 0 \n\t0 0 0 1 \n}\n");
}

TEST(Matrix, PrecisionConversionsKeepValues)
{
    // All sixteen values are exact in float, so the round trip through Matrixf can be tested with
    // == and no tolerance.
    Matrixd d(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0.25);
    Matrixf f = d;
    EXPECT_EQ(f(3, 3), 0.25f);
    EXPECT_EQ(f(1, 2), 7.0f);
    Matrixd back(f);
    EXPECT_EQ(back, d);
    // Reads sixteen consecutive floats in the same row-major order that ptr() exposes.
    Matrixd fromFloats(f.ptr());
    EXPECT_EQ(fromFloats, d);
    float raw[16];
    for (int i = 0; i < 16; ++i) raw[i] = (float)i;
    Matrixd r;
    r.set(raw);
    EXPECT_EQ(r(1, 0), 4.0);  // row-major: element 4 opens row 1
    EXPECT_TRUE((std::is_same<Matrix, Matrixd>::value));
}

TEST(Matrix, RefMatrixSharesOneMatrix)
{
    ref_ptr<RefMatrixd> shared = new RefMatrixd(Matrixd::translate(1, 0, 0));
    ref_ptr<RefMatrixd> other = shared;
    // A plain reference into the shared object: the change made through it must be visible through
    // the other pointer.
    Matrixd& asMatrix = *other;
    asMatrix.makeScale(2, 2, 2);
    EXPECT_EQ((*shared)(0, 0), 2.0);
    EXPECT_EQ(shared->referenceCount(), 2);
    // Copying takes over the matrix values but not the reference count; the new object is held by
    // one pointer and so reports 1.
    ref_ptr<RefMatrix> copy = new RefMatrix(*shared);
    EXPECT_EQ(copy->referenceCount(), 1);
    // The casts select the matrix comparison, so the elements are compared and not the counted
    // objects.
    EXPECT_EQ(static_cast<const Matrixd&>(*copy), static_cast<const Matrixd&>(*shared));
    ref_ptr<RefMatrixf> single = new RefMatrixf(Matrixd::translate(0, 0, 4));
    EXPECT_EQ((*single)(3, 2), 4.0f);
}
