// Quaternions: agreement with rotation matrices and Rodrigues' formula, product order,
// construction from two directions, angle/axis read-back and slerp.

#include <kiv/Matrixd>
#include <kiv/Matrixf>
#include <kiv/Quat>

#include "MathTestUtil.h"
#include "NotifyCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace kiv;
using kivtest::near3;

namespace {

// q and -q are the same rotation.
::testing::AssertionResult sameRotation(const Quat& a, const Quat& b, double eps = 1e-12)
{
    // Dividing by both lengths lets scaled quaternions compare, and fabs folds q and -q together.
    // For a relative angle t, d is |cos(t/2)|, about 1 - t*t/8, so an eps of 1e-12 still accepts
    // about 2.8e-6 rad. A zero quaternion gives NaN, which fails the comparison and so counts as
    // different.
    double d = std::fabs(a.asVec4() * b.asVec4()) / (a.length() * b.length());
    if (std::fabs(d - 1.0) <= eps) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << a << " and " << b << " are different rotations (|cos| = " << d << ")";
}

struct AngleAxis
{
    // In radians; negative values and values beyond PI are allowed.
    double angle;
    // Need not have unit length.
    Vec3d axis;
};

// The rows cover the identity, a negative angle, angles at or just below PI where w is close to 0,
// and 5.5, whose half angle gives a negative w.
const AngleAxis kRotations[] = {
    { 0.0, Vec3d(0, 0, 1) },     { PI_2, Vec3d(0, 0, 1) }, { 0.25, Vec3d(1, 2, 3) },
    { -1.2, Vec3d(0, 1, 0) },    { 3.0, Vec3d(1, 1, 0) },  { PI, Vec3d(0, 1, 1) },
    { 3.14, Vec3d(-1, 0.2, 0) }, { 5.5, Vec3d(2, -1, 4) },
};

}

TEST(Quat, RotatesVectorsLikeRodriguesAndLikeItsMatrix)
{
    for (const AngleAxis& r : kRotations)
    {
        Quat q(r.angle, r.axis);
        EXPECT_NEAR(q.length(), 1.0, 1e-15);  // the axis is normalised by the constructor
        Matrixd fromQuat = Matrixd::rotate(q);
        Matrixd fromAxis = Matrixd::rotate(r.angle, r.axis);
        // Built straight from the quaternion in single precision, hence the looser 1e-5 below.
        Matrixf single(q);
        // Each basis vector picks out one row of the matrix; the fourth vector mixes all three.
        for (const Vec3d& v : { Vec3d(1, 0, 0), Vec3d(0, 1, 0), Vec3d(0, 0, 1), Vec3d(3, -2, 0.5) })
        {
            // The reference value comes from a formula that uses neither Quat nor a matrix.
            Vec3d expected = kivtest::rodrigues(v, r.angle, r.axis);
            EXPECT_TRUE(near3(q * v, expected, 1e-12)) << r.angle;
            // Vectors are rows and stand left of a matrix but right of a quaternion; both
            // spellings must turn v the same way.
            EXPECT_TRUE(near3(v * fromQuat, expected, 1e-12)) << r.angle;
            EXPECT_TRUE(near3(v * fromAxis, expected, 1e-12)) << r.angle;
            EXPECT_TRUE(near3(Vec3d(Vec3f(v) * single), expected, 1e-5)) << r.angle;
        }
    }
    // Hand-checked quarter turn.
    EXPECT_TRUE(near3(Vec3d(Quat(PI_2, Vec3d(0, 0, 1)) * Vec3f(1, 0, 0)), Vec3d(0, 1, 0), 1e-7));
    // The half angle is PI/4, so z and w are both sqrt(0.5). Without normalising the axis, z would
    // be five times too large.
    Quat qz(PI_2, Vec3d(0, 0, 5));
    EXPECT_NEAR(qz.z(), std::sqrt(0.5), 1e-15);
    EXPECT_NEAR(qz.w(), std::sqrt(0.5), 1e-15);
}

TEST(Quat, MatrixRoundTripThroughGetRotate)
{
    for (const AngleAxis& r : kRotations)
    {
        Quat q(r.angle, r.axis);
        Matrixd m;
        q.get(m);
        Quat back;
        back.set(m);
        // The sign of the recovered quaternion is free, so components are not compared directly.
        EXPECT_TRUE(sameRotation(back, q)) << r.angle;
        // Scale does not disturb the extracted rotation.
        Matrixd scaled = Matrixd::scale(2, 0.5, 7) * m * Matrixd::translate(1, 2, 3);
        // With row vectors the scale acts first, so the rows of the upper 3x3 are those of m times
        // 2, 0.5 and 7.
        EXPECT_TRUE(sameRotation(scaled.getRotate(), q, 1e-10)) << r.angle;
    }
}

TEST(Quat, ProductAppliesLeftOperandFirst)
{
    // Two turns that do not commute: in the opposite order q2 leaves x alone and q1 then takes it
    // to y, not z.
    Quat q1(PI_2, Vec3d(0, 0, 1)), q2(PI_2, Vec3d(1, 0, 0));
    Vec3d v(1, 0, 0);
    // x -> y by q1, then y -> z by q2.
    EXPECT_TRUE(near3((q1 * q2) * v, Vec3d(0, 0, 1), 1e-15));
    EXPECT_TRUE(near3((q1 * q2) * v, q2 * (q1 * v), 1e-15));
    Matrixd m12 = Matrixd::rotate(q1 * q2);
    // The quaternion product keeps the order of the matrix product, so either form can replace the
    // other.
    EXPECT_TRUE(kivtest::nearMatrix(m12, Matrixd::rotate(q1) * Matrixd::rotate(q2), 1e-15));

    // General rotations, so every term of the product matters.
    for (const AngleAxis& a : kRotations)
        for (const AngleAxis& b : kRotations)
        {
            Quat qa(a.angle, a.axis), qb(b.angle, b.axis);
            Vec3d w(0.3, -1.2, 2.0);
            EXPECT_TRUE(near3((qa * qb) * w, qb * (qa * w), 1e-12));
            // Chaining the formula twice checks the order without relying on Quat for the expected
            // value.
            EXPECT_TRUE(near3(w * Matrixd::rotate(qa * qb), kivtest::rodrigues(kivtest::rodrigues(w, a.angle, a.axis), b.angle, b.axis), 1e-12));
        }

    Quat q3 = q1;
    q3 *= q2;
    // Exact equality: the compound form must give the same bits as the binary one.
    EXPECT_EQ(q3, q1 * q2);
    // Parses as (q1 * q2) / q2, so the division has to undo the operand applied last.
    EXPECT_TRUE(sameRotation(q1 * q2 / q2, q1));
}

TEST(Quat, InverseAndConjugate)
{
    Quat q(1.3, Vec3d(1, -1, 2));
    EXPECT_TRUE(sameRotation(q * q.inverse(), Quat()));
    EXPECT_TRUE(sameRotation(q.conj(), q.inverse()));
    Vec3d v(0.3, 2, -1);
    EXPECT_TRUE(near3(q.conj() * (q * v), v, 1e-12));
    // With length 3 the conjugate alone would give a product of length 9; the inverse must also
    // divide by the squared length. sameRotation ignores length, so the length is checked
    // separately.
    Quat scaled = q * 3.0;
    EXPECT_TRUE(sameRotation(scaled * scaled.inverse(), Quat()));
    EXPECT_NEAR((scaled * scaled.inverse()).length(), 1.0, 1e-12);

    kivtest::NotifyCapture capture;
    Quat zero(0, 0, 0, 0);
    // A zero quaternion has no inverse; the result reports zeroRotation() and one warning is
    // issued.
    EXPECT_TRUE(zero.inverse().zeroRotation());
    EXPECT_EQ(capture.count(WARN, "Quat::inverse"), 1);
}

TEST(Quat, MakeRotateBetweenDirections)
{
    struct Case
    {
        const char* name;
        Vec3d from, to;
    };
    // Several inputs are not unit length. For the same and opposite pairs the cross product is
    // zero and yields no axis; the opposite pairs lie along different lines, so one fixed fallback
    // axis could be parallel to an input.
    const Case cases[] = {
        { "x to z", Vec3d(1, 0, 0), Vec3d(0, 0, 2) },
        { "general", Vec3d(1, 2, 3), Vec3d(-2, 0.5, 1) },
        { "same", Vec3d(0, 3, 0), Vec3d(0, 1, 0) },
        { "opposite x", Vec3d(1, 0, 0), Vec3d(-4, 0, 0) },
        { "opposite diagonal", Vec3d(1, 1, 1), Vec3d(-1, -1, -1) },
        { "opposite z", Vec3d(0, 0, 1), Vec3d(0, 0, -1) },
    };
    for (const Case& c : cases)
    {
        Quat q;
        q.makeRotate(c.from, c.to);
        // A rotation keeps length, so unit copies are compared: in "x to z" the target has length
        // 2.
        Vec3d from = c.from, to = c.to;
        from.normalize();
        to.normalize();
        EXPECT_TRUE(near3(q * from, to, 1e-12)) << c.name;
        EXPECT_NEAR(q.length(), 1.0, 1e-12) << c.name;
        // The shortest rotation: its angle is the angle between the directions.
        double angle;
        Vec3d axis;
        q.getRotate(angle, axis);
        // Rounding can push the dot product past 1, where acos returns NaN, hence the clamp. Near
        // 1 an error of 1e-16 in the cosine becomes about 1.4e-8 in the angle, hence 1e-7.
        EXPECT_NEAR(angle, std::acos(std::max(-1.0, std::min(1.0, from * to))), 1e-7) << c.name;
    }

    Quat qf;
    qf.makeRotate(Vec3f(0, 1, 0), Vec3f(0, 0, 1));
    EXPECT_TRUE(near3(qf * Vec3d(0, 1, 0), Vec3d(0, 0, 1), 1e-7));

    kivtest::NotifyCapture capture;
    Quat z;
    z.makeRotate(Vec3d(0, 0, 0), Vec3d(1, 0, 0));
    EXPECT_TRUE(z.zeroRotation());
    EXPECT_EQ(capture.count(WARN, "Quat::makeRotate"), 1);
    // The constructor reports a zero axis under the same name, so the running count goes from 1 to
    // 2.
    Quat za(1.0, Vec3d(0, 0, 0));
    EXPECT_TRUE(za.zeroRotation());
    EXPECT_EQ(capture.count(WARN, "Quat::makeRotate"), 2);
}

TEST(Quat, GetRotateReturnsAngleAndUnitAxis)
{
    Quat q(2.0, Vec3d(0, 3, 4));
    double angle;
    Vec3d axis;
    q.getRotate(angle, axis);
    EXPECT_NEAR(angle, 2.0, 1e-12);
    // (0, 3, 4) has length 5, which gives (0, 0.6, 0.8).
    EXPECT_TRUE(near3(axis, Vec3d(0, 0.6, 0.8), 1e-12));

    double x, y, z;
    // A zero angle determines no axis, yet z must still come back as 1 rather than as the result
    // of a division by zero.
    Quat().getRotate(angle, x, y, z);
    EXPECT_EQ(angle, 0.0);
    EXPECT_EQ(z, 1.0);
}

TEST(Quat, SlerpFollowsTheShorterArc)
{
    Quat from;
    Quat to(PI_2, Vec3d(0, 0, 1));
    Quat half;
    half.slerp(0.5, from, to);
    EXPECT_TRUE(sameRotation(half, Quat(PI_4, Vec3d(0, 0, 1))));
    EXPECT_NEAR(half.length(), 1.0, 1e-12);

    Quat quarter;
    quarter.slerp(0.25, from, to);
    // A quarter of PI/2 is PI/8, so x lands at (cos PI/8, sin PI/8).
    EXPECT_TRUE(near3(quarter * Vec3d(1, 0, 0), Vec3d(std::cos(PI / 8), std::sin(PI / 8), 0), 1e-12));

    // -to is the same rotation; slerp must not take the long way round.
    Quat viaNegated;
    // The dot product of from and -to is negative. Interpolating without a sign flip would end at
    // -135 degrees instead of 45.
    viaNegated.slerp(0.5, from, -to);
    EXPECT_TRUE(sameRotation(viaNegated, half));

    Quat ends;
    ends.slerp(0.0, from, to);
    EXPECT_TRUE(sameRotation(ends, from));
    ends.slerp(1.0, from, to);
    EXPECT_TRUE(sameRotation(ends, to));

    // Nearly identical rotations do not divide by zero.
    Quat a(1e-10, Vec3d(1, 0, 0));
    Quat mid;
    // The cosine of the half angle 5e-11 rounds to exactly 1, so a sine taken from it would be a
    // zero divisor.
    mid.slerp(0.5, Quat(), a);
    EXPECT_FALSE(std::isnan(mid.w()));
}
