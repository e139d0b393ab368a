#ifndef KIVUTIL_TESTS_STRIPVALIDATOR_H
#define KIVUTIL_TESTS_STRIPVALIDATOR_H

#include "tri_stripper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace tristrippertest {

using kivUtil::triangle_stripper::output_primitive;
using kivUtil::triangle_stripper::primitives_vector;

typedef std::array<unsigned, 3> Triangle;

/** The rotation of (a, b, c) that starts with its smallest index: two triangles have the same
  * vertices and winding exactly when their canonical forms are equal. */
inline Triangle canonical(unsigned a, unsigned b, unsigned c)
{
    Triangle r0{{a, b, c}}, r1{{b, c, a}}, r2{{c, a, b}};
    return std::min(r0, std::min(r1, r2));
}

/** The triangles a strip draws, with the winding the rasteriser gives them: triangle k is
  * (s[k], s[k+1], s[k+2]) for even k and (s[k+1], s[k], s[k+2]) for odd k. */
inline std::vector<Triangle> stripTriangles(const std::vector<unsigned>& s)
{
    std::vector<Triangle> tris;
    for (std::size_t k = 0; k + 2 < s.size(); ++k)
    {
        if (k % 2 == 0) tris.push_back(Triangle{{s[k], s[k + 1], s[k + 2]}});
        else tris.push_back(Triangle{{s[k + 1], s[k], s[k + 2]}});
    }
    return tris;
}

inline std::string describe(const primitives_vector& out)
{
    std::ostringstream os;
    for (const output_primitive& p : out)
    {
        os << (p.type == kivUtil::triangle_stripper::TRIANGLE_STRIP ? "strip" : "tris") << "[";
        for (std::size_t i = 0; i < p.indices.size(); ++i) os << (i ? "," : "") << p.indices[i];
        os << "] ";
    }
    return os.str();
}

/** Checks a stripper output against its input and settings:
  * - groups are strips (mode 5) of at least three indices, followed by at most one triangle
  *   list (mode 4) whose length is a multiple of three; no group is empty;
  * - every input triangle is drawn exactly once over all groups, with its winding;
  * - the leftover list holds input triangles as given (not rotated), in input order;
  * - strips hold at least max(1, minStripSize) triangles and, with the cache simulation on,
  *   at most max(1, cacheSize - 2). */
inline ::testing::AssertionResult validateStrips(const std::vector<unsigned>& input,
                                                 const primitives_vector& out,
                                                 unsigned cacheSize, unsigned minStripSize)
{
    using namespace kivUtil::triangle_stripper;

    std::map<Triangle, long> balance;
    for (std::size_t i = 0; i + 2 < input.size(); i += 3)
        ++balance[canonical(input[i], input[i + 1], input[i + 2])];

    const std::size_t minTriangles = std::max<std::size_t>(1, minStripSize);
    const std::size_t maxTriangles = cacheSize > 3 ? cacheSize - 2 : 1;

    for (std::size_t g = 0; g < out.size(); ++g)
    {
        const output_primitive& p = out[g];
        if (p.indices.empty())
            return ::testing::AssertionFailure() << "group " << g << " is empty: " << describe(out);

        if (p.type == TRIANGLE_STRIP)
        {
            if (p.indices.size() < 3)
                return ::testing::AssertionFailure() << "strip " << g << " has fewer than 3 indices: " << describe(out);
            const std::size_t n = p.indices.size() - 2;
            if (n < minTriangles)
                return ::testing::AssertionFailure() << "strip " << g << " has " << n << " triangles, below the minimum";
            if (cacheSize > 0 && n > maxTriangles)
                return ::testing::AssertionFailure() << "strip " << g << " has " << n << " triangles, more than cache size "
                                                     << cacheSize << " allows";
            for (const Triangle& t : stripTriangles(p.indices)) --balance[canonical(t[0], t[1], t[2])];
        }
        else if (p.type == TRIANGLES)
        {
            if (g + 1 != out.size())
                return ::testing::AssertionFailure() << "triangle list is not the last group: " << describe(out);
            if (p.indices.size() % 3 != 0)
                return ::testing::AssertionFailure() << "triangle list length " << p.indices.size() << " is not a multiple of 3";

            // Leftovers are input triangles as given, in input order: a subsequence of the input.
            std::size_t next = 0;
            for (std::size_t i = 0; i < p.indices.size(); i += 3)
            {
                while (next + 2 < input.size() &&
                       !(input[next] == p.indices[i] && input[next + 1] == p.indices[i + 1] &&
                         input[next + 2] == p.indices[i + 2]))
                    next += 3;
                if (next + 2 >= input.size())
                    return ::testing::AssertionFailure() << "leftover triangle (" << p.indices[i] << "," << p.indices[i + 1]
                                                         << "," << p.indices[i + 2] << ") is not an input triangle in input order";
                next += 3;
                --balance[canonical(p.indices[i], p.indices[i + 1], p.indices[i + 2])];
            }
        }
        else
        {
            return ::testing::AssertionFailure() << "group " << g << " has mode " << p.type;
        }
    }

    for (const auto& entry : balance)
    {
        if (entry.second != 0)
        {
            const Triangle& t = entry.first;
            return ::testing::AssertionFailure()
                   << "triangle (" << t[0] << "," << t[1] << "," << t[2] << ") is drawn "
                   << (entry.second > 0 ? "less" : "more") << " often than given (balance " << entry.second << "): "
                   << (out.size() < 20 ? describe(out) : std::string());
        }
    }
    return ::testing::AssertionSuccess();
}

}

#endif
