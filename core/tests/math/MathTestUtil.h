/*
 * Tolerance comparisons and reference computations for gtest cases that check the kiv vector and
 * matrix classes. The comparisons return an AssertionResult, so they belong inside EXPECT_TRUE or
 * ASSERT_TRUE, and a failure message names the first element that is off. The reference
 * computations work from the textbook formulas, so a test can hold the library's own operators
 * against a separately derived answer.
 */
#ifndef KIV_TESTS_MATH_MATHTESTUTIL_H
#define KIV_TESTS_MATH_MATHTESTUTIL_H

#include <kiv/Matrixd>
#include <kiv/Vec3d>
#include <kiv/Vec4d>

#include <gtest/gtest.h>

namespace kivtest {

inline ::testing::AssertionResult near3(const kiv::Vec3d& actual, const kiv::Vec3d& expected, double eps = 1e-9)
{
    /* Written as !(difference <= eps) so that a NaN, which makes the comparison false, is reported
       as a failure. With eps = 0.0 the values must be equal. */
    for (int i = 0; i < 3; ++i)
        if (!(std::fabs(actual[i] - expected[i]) <= eps))
            return ::testing::AssertionFailure() << "(" << actual << ") differs from (" << expected
                                                 << ") in component " << i << " by more than " << eps;
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult near4(const kiv::Vec4d& actual, const kiv::Vec4d& expected, double eps = 1e-9)
{
    for (int i = 0; i < 4; ++i)
        if (!(std::fabs(actual[i] - expected[i]) <= eps))
            return ::testing::AssertionFailure() << "(" << actual << ") differs from (" << expected
                                                 << ") in component " << i << " by more than " << eps;
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult nearMatrix(const kiv::Matrixd& actual, const kiv::Matrixd& expected, double eps = 1e-9)
{
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            if (!(std::fabs(actual(r, c) - expected(r, c)) <= eps))
                return ::testing::AssertionFailure() << "element (" << r << "," << c << ") is " << actual(r, c)
                                                     << ", expected " << expected(r, c) << "\nactual:\n" << actual
                                                     << "expected:\n" << expected;
    return ::testing::AssertionSuccess();
}

/** Plain row-vector product written out element by element, independent of the class. */
inline kiv::Matrixd product(const kiv::Matrixd& a, const kiv::Matrixd& b)
{
    kiv::Matrixd r;
    /* The sums go into a separate r, so a and b may be the same object, as in product(a, a). */
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
        {
            double s = 0.0;
            for (int k = 0; k < 4; ++k) s += a(i, k) * b(k, j);
            r(i, j) = s;
        }
    return r;
}

/** Rodrigues' rotation of v by angle about the unit axis k (right-handed). */
inline kiv::Vec3d rodrigues(const kiv::Vec3d& v, double angle, kiv::Vec3d k)
{
    /* k is passed by value, so normalising it here leaves the caller's axis alone. */
    k.normalize();
    double c = std::cos(angle), s = std::sin(angle);
    /* Between vectors ^ is the cross product and * the dot product. For v = (1,0,0), k = (0,0,1)
       and a quarter turn, c is about 0 and s is 1, leaving k ^ v = (0,1,0). */
    return v * c + (k ^ v) * s + k * ((k * v) * (1.0 - c));
}

}

#endif
