// Vectors: arithmetic, ordering, normalisation and text form.

#include <kiv/Vec2d>
#include <kiv/Vec2f>
#include <kiv/Vec3>
#include <kiv/Vec3b>
#include <kiv/Vec3d>
#include <kiv/Vec3f>
#include <kiv/Vec3s>
#include <kiv/Vec4d>
#include <kiv/Vec4f>
#include <kiv/Vec4ub>

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <sstream>
#include <type_traits>

using namespace kiv;

TEST(Vec, NormalizeReturnsOldLengthAndLeavesZeroVectorUnchanged)
{
    Vec3f v(3.0f, 0.0f, 4.0f);
    // The return value is the length before scaling: 3, 0, 4 gives 5, and the components become
    // 0.6 and 0.8.
    EXPECT_FLOAT_EQ(v.normalize(), 5.0f);
    EXPECT_FLOAT_EQ(v.x(), 0.6f);
    EXPECT_FLOAT_EQ(v.z(), 0.8f);
    EXPECT_FLOAT_EQ(v.length(), 1.0f);

    Vec3f zero;
    // Dividing by the zero length would give NaN. The returned 0 is how a caller can tell that no
    // direction exists.
    EXPECT_EQ(zero.normalize(), 0.0f);
    EXPECT_EQ(zero, Vec3f(0.0f, 0.0f, 0.0f));
    EXPECT_FALSE(zero.isNaN());

    Vec3d zd;
    EXPECT_EQ(zd.normalize(), 0.0);
    EXPECT_EQ(zd, Vec3d(0.0, 0.0, 0.0));

    Vec4d zero4;
    // Repeats the zero case for four components, where valid() would expose a NaN.
    zero4.normalize();
    EXPECT_TRUE(zero4.valid());
}

TEST(Vec, CrossProductIsRightHanded)
{
    // The ^ operator is the cross product, and swapping its operands flips the sign. It binds more
    // loosely than ==, so outside a macro argument a comparison needs parentheses around it.
    EXPECT_EQ(Vec3f(1, 0, 0) ^ Vec3f(0, 1, 0), Vec3f(0, 0, 1));
    EXPECT_EQ(Vec3d(0, 1, 0) ^ Vec3d(0, 0, 1), Vec3d(1, 0, 0));
    EXPECT_EQ(Vec3d(0, 0, 1) ^ Vec3d(1, 0, 0), Vec3d(0, 1, 0));
    // (1,2,3) x (4,5,6) = (2*6-3*5, 3*4-1*6, 1*5-2*4)
    EXPECT_EQ(Vec3f(1, 2, 3) ^ Vec3f(4, 5, 6), Vec3f(-3, 6, -3));
}

TEST(Vec, ArithmeticAndDot)
{
    Vec3f a(1, 2, 3), b(4, 5, 6);
    EXPECT_EQ(a + b, Vec3f(5, 7, 9));
    EXPECT_EQ(b - a, Vec3f(3, 3, 3));
    EXPECT_EQ(-a, Vec3f(-1, -2, -3));
    EXPECT_EQ(a * 2.0f, Vec3f(2, 4, 6));
    EXPECT_EQ(b / 2.0f, Vec3f(2, 2.5f, 3));
    // Vector times vector is the dot product, 4 + 10 + 18 = 32, while vector times scalar scales.
    EXPECT_FLOAT_EQ(a * b, 32.0f);
    EXPECT_FLOAT_EQ(a.length2(), 14.0f);
    Vec3f c = a;
    // Step by step: (5, 7, 9), then (4, 6, 8), then (8, 12, 16), then (2, 3, 4). All are exact in
    // float, so EXPECT_EQ is enough.
    c += b;
    c -= Vec3f(1, 1, 1);
    c *= 2.0f;
    c /= 4.0f;
    EXPECT_EQ(c, Vec3f(2, 3, 4));

    EXPECT_DOUBLE_EQ(Vec4d(1, 2, 3, 4) * Vec4d(1, 1, 1, 1), 10.0);
    EXPECT_FLOAT_EQ(Vec2f(3, 4).length(), 5.0f);
}

TEST(Vec, WideningIsImplicitNarrowingExplicit)
{
    // Checked at compile time, so a broken rule stops the build. is_convertible accepts only
    // implicit conversions, while is_constructible accepts explicit ones too; the pair together
    // pins down "explicit only".
    static_assert(std::is_convertible<Vec3f, Vec3d>::value, "Vec3f widens implicitly");
    static_assert(!std::is_convertible<Vec3d, Vec3f>::value, "Vec3d narrows only explicitly");
    static_assert(std::is_constructible<Vec3f, Vec3d>::value, "Vec3d narrows explicitly");
    static_assert(std::is_convertible<Vec4f, Vec4d>::value, "Vec4f widens implicitly");
    static_assert(!std::is_convertible<Vec4d, Vec4f>::value, "Vec4d narrows only explicitly");
    static_assert(std::is_convertible<Vec2f, Vec2d>::value, "Vec2f widens implicitly");
    static_assert(std::is_same<Vec3, Vec3f>::value, "Vec3 is the float kind");

    Vec3d wide = Vec3f(0.1f, 0.2f, 0.3f);
    // Widening is exact, so the value is 0.1f as a double, which differs from the double literal
    // 0.1.
    EXPECT_EQ(wide.x(), (double)0.1f);
    // Direct initialisation is required here; the form with = would not compile for an explicit
    // conversion.
    Vec3f narrow(Vec3d(1.0 / 3.0, 2.0, -1.0));
    EXPECT_EQ(narrow.x(), (float)(1.0 / 3.0));

    Vec4f v4(Vec3f(1, 2, 3), 7.0f);
    EXPECT_EQ(v4, Vec4f(1, 2, 3, 7));
    EXPECT_EQ(Vec4d(Vec3d(1, 2, 3), 0.5).w(), 0.5);
}

// One comparison with its expected outcome; name identifies the row when it fails.
struct LessCase
{
    const char* name;
    Vec3f lhs;
    Vec3f rhs;
    bool less;
};

TEST(Vec, LessIsLexicographic)
{
    // In the rows decided by x or y, the later components mostly point the other way, so comparing
    // all components at once would give a wrong answer.
    const LessCase cases[] = {
        { "x decides", Vec3f(1, 9, 9), Vec3f(2, 0, 0), true },
        { "x decides against", Vec3f(2, 0, 0), Vec3f(1, 9, 9), false },
        { "y decides on equal x", Vec3f(1, 1, 9), Vec3f(1, 2, 0), true },
        { "z decides on equal x, y", Vec3f(1, 2, 3), Vec3f(1, 2, 4), true },
        { "equal is not less", Vec3f(1, 2, 3), Vec3f(1, 2, 3), false },
        { "greater z", Vec3f(1, 2, 4), Vec3f(1, 2, 3), false },
    };
    for (const LessCase& c : cases) EXPECT_EQ(c.lhs < c.rhs, c.less) << c.name;

    // The fourth component decides last.
    EXPECT_TRUE(Vec4d(1, 2, 3, 4) < Vec4d(1, 2, 3, 5));
    EXPECT_FALSE(Vec4d(1, 2, 3, 5) < Vec4d(1, 2, 3, 4));
    // z decides with 2 < 3, although w is 9 against 0.
    EXPECT_TRUE(Vec4d(1, 2, 2, 9) < Vec4d(1, 2, 3, 0));

    // Usable as a strict weak order: duplicates collapse in a set.
    std::set<Vec3f> s = { Vec3f(1, 0, 0), Vec3f(0, 1, 0), Vec3f(1, 0, 0), Vec3f(0, 0, 1) };
    // Four values go in, but neither copy of (1, 0, 0) is less than the other, so the set treats
    // them as one.
    EXPECT_EQ(s.size(), 3u);
    // Ties with (0, 1, 0) on x and wins on y.
    EXPECT_EQ(*s.begin(), Vec3f(0, 0, 1));
}

TEST(Vec, StreamsComponentsSeparatedBySingleSpaces)
{
    std::ostringstream os;
    // Byte components must be converted to numbers before streaming, or 255 and 7 would come out
    // as raw characters. Whole floats print without a fraction, as in -2 and 3.
    os << Vec3f(1.5f, -2.0f, 3.0f) << "|" << Vec4d(1, 2, 3, 4) << "|" << Vec2f(0.25f, 8.0f)
       << "|" << Vec4ub(255, 0, 7, 128) << "|" << Vec3s(-3, 4, 5) << "|" << Vec3b(-1, 0, 1);
    EXPECT_EQ(os.str(), "1.5 -2 3|1 2 3 4|0.25 8|255 0 7 128|-3 4 5|-1 0 1");
}

TEST(Vec, NaNDetection)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(Vec3f(0, 0, 0).valid());
    // The NaN moves through the first, last and middle position, so a test that looks at only some
    // components fails.
    EXPECT_TRUE(Vec3f(nan, 0, 0).isNaN());
    EXPECT_TRUE(Vec3f(0, 0, nan).isNaN());
    EXPECT_FALSE(Vec3f(0, nan, 0).valid());
    EXPECT_TRUE(Vec4d(0, 0, 0, std::numeric_limits<double>::quiet_NaN()).isNaN());
    EXPECT_FALSE(Vec2d(1, 2).isNaN());

    Vec3f n(nan, 1, 1);
    // The length is NaN as well, so comparisons with it are false and dividing by it cannot
    // produce a number.
    n.normalize();
    EXPECT_TRUE(n.isNaN());  // not "repaired" into something that looks valid
}

TEST(Vec, ExactEquality)
{
    EXPECT_TRUE(Vec3d(1, 2, 3) == Vec3d(1, 2, 3));
    // There is no tolerance: a difference of 1e-7 counts in double, though as a float 3.0000001
    // would round to 3.
    EXPECT_TRUE(Vec3d(1, 2, 3) != Vec3d(1, 2, 3.0000001));
    EXPECT_FALSE(Vec4ub(1, 2, 3, 4) == Vec4ub(1, 2, 3, 5));
}

TEST(Vec, ComponentAccessAliases)
{
    Vec4f c(0.1f, 0.2f, 0.3f, 0.4f);
    // Colour names, coordinate names, index and pointer must all reach the same four components in
    // the same order.
    EXPECT_EQ(c.r(), c.x());
    EXPECT_EQ(c.g(), c[1]);
    EXPECT_EQ(c.b(), c.ptr()[2]);
    EXPECT_EQ(c.a(), c.w());
    c.set(1, 2, 3, 4);
    // Writing through the index changes the vector itself, so operator[] has to return a reference
    // here.
    c[3] = 9;
    EXPECT_EQ(c, Vec4f(1, 2, 3, 9));
}
