#ifndef KIV_TESTS_GEOMETRY_SIMPLIFIERCHECKS_H
#define KIV_TESTS_GEOMETRY_SIMPLIFIERCHECKS_H

// Checks of simplified meshes, written from the rules the simplifier follows and not from
// its code: a mesh is read back as points keyed by their position and texture coordinates,
// and two meshes one collapse apart are compared to find the collapse that was made.

#include <kivUtil/Simplifier>

#include "MeshChecks.h"

#include <kiv/Geometry>

#include <gtest/gtest.h>

#include <array>
#include <cfloat>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

namespace kivtest {

/** A 64-bit FNV-1a hash of a geometry's exact output: the bits of every per-vertex array
  * (vertices, normals, texture coordinates) and the mode and indices of every primitive
  * set. Any change in the order or placement of collapses changes it. */
inline std::uint64_t outputFingerprint(const kiv::Geometry& g)
{
    std::uint64_t h = 0xcbf29ce484222325ull;
    const auto add = [&h](const void* data, std::size_t size) {
        const unsigned char* bytes = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < size; ++i)
        {
            h ^= bytes[i];
            h *= 0x100000001b3ull;
        }
    };
    const kiv::Array* arrays[] = { g.getVertexArray(), g.getNormalArray(), g.getTexCoordArray(0) };
    for (const kiv::Array* a : arrays)
    {
        const std::uint32_t size = a ? a->getTotalDataSize() : 0u;
        add(&size, sizeof(size));
        if (size) add(a->getDataPointer(), size);
    }
    for (unsigned int i = 0; i < g.getNumPrimitiveSets(); ++i)
    {
        const kiv::PrimitiveSet* ps = g.getPrimitiveSet(i);
        const std::uint32_t mode = ps->getMode(), n = ps->getNumIndices();
        add(&mode, sizeof(mode));
        add(&n, sizeof(n));
        for (unsigned int k = 0; k < n; ++k)
        {
            const std::uint32_t index = ps->index(k);
            add(&index, sizeof(index));
        }
    }
    return h;
}

/** A point of a mesh: position and first texture coordinates (0 when absent). */
typedef std::array<float, 5> PointKey;

struct MeshView
{
    std::vector<PointKey> points;
    std::vector<Tri> triangles;

    explicit MeshView(const kiv::Geometry& g)
    {
        const kiv::Vec3Array* v = dynamic_cast<const kiv::Vec3Array*>(g.getVertexArray());
        const kiv::Vec2Array* uv = dynamic_cast<const kiv::Vec2Array*>(g.getTexCoordArray(0));
        if (!v) return;
        for (std::size_t i = 0; i < v->size(); ++i)
        {
            const kiv::Vec2 t = uv && i < uv->size() ? (*uv)[i] : kiv::Vec2(0.0f, 0.0f);
            points.push_back({ (*v)[i].x(), (*v)[i].y(), (*v)[i].z(), t.x(), t.y() });
        }
        triangles = trianglesOf(g);
    }

    kiv::Vec3 position(unsigned int i) const { return kiv::Vec3(points[i][0], points[i][1], points[i][2]); }

    /** Undirected edges by point keys, with their triangle counts. */
    std::map<std::pair<PointKey, PointKey>, int> edges() const
    {
        std::map<std::pair<PointKey, PointKey>, int> out;
        for (const Tri& t : triangles)
            for (int k = 0; k < 3; ++k)
            {
                PointKey a = points[t[k]], b = points[t[(k + 1) % 3]];
                if (b < a) std::swap(a, b);
                ++out[std::make_pair(a, b)];
            }
        return out;
    }
};

/** Records every question the simplifier asks and answers as the simplifier would. */
class RecordingCallback : public kivUtil::Simplifier::ContinueSimplificationCallback
{
    public:
        struct Call
        {
            float nextError;
            unsigned int initial, remaining;
            bool answer;
        };

        explicit RecordingCallback(int maxSteps = -1) : _maxSteps(maxSteps) {}

        bool continueSimplification(const kivUtil::Simplifier& simplifier, float nextError, unsigned int initial,
                                    unsigned int remaining) const override
        {
            bool answer = simplifier.continueSimplificationImplementation(nextError, initial, remaining);
            if (_maxSteps >= 0 && static_cast<int>(_calls.size()) >= _maxSteps) answer = false;
            _calls.push_back(Call{ nextError, initial, remaining, answer });
            return answer;
        }

        const std::vector<Call>& calls() const { return _calls; }

    private:
        int _maxSteps;
        mutable std::vector<Call> _calls;
};

/** The loop ended within the rules: the last answer was no (target count reached; the
  * error bound is left at its default); or it was yes and the collapse could not be made because the
  * smallest error left was the veto; or it was yes and that step used up the mesh. */
inline void expectStoppedByRule(const RecordingCallback& cb, float ratio, unsigned int finalCount)
{
    ASSERT_FALSE(cb.calls().empty());
    const RecordingCallback::Call& last = cb.calls().back();
    if (!last.answer)
    {
        EXPECT_EQ(last.remaining, finalCount);
        EXPECT_LE(static_cast<double>(finalCount), static_cast<double>(last.initial) * ratio) << "stopped above the target";
    }
    else if (finalCount != 0)
    {
        EXPECT_EQ(last.remaining, finalCount);
        EXPECT_EQ(last.nextError, FLT_MAX) << "stopped with a collapsible edge left";
        EXPECT_GT(static_cast<double>(finalCount), static_cast<double>(last.initial) * ratio);
    }
}

/** Normal of triangle abc as the simplifier takes it: (b - a) x (c - b), normalised. */
inline kiv::Vec3 unitNormal(const kiv::Vec3& a, const kiv::Vec3& b, const kiv::Vec3& c)
{
    kiv::Vec3 n = (b - a) ^ (c - b);
    n.normalize();
    return n;
}

/** What one collapse between two meshes did. */
struct CollapseStep
{
    bool found = false;          // exactly two points went and one came
    bool midpointOk = false;     // the new point is the midpoint in position and texture coordinates
    int rebuiltChecked = 0;      // surviving triangles matched before and after
    float maxDeviation = 0.0f;   // largest 1 - cos between a surviving triangle's old and new normal
};

inline CollapseStep compareCollapse(const MeshView& before, const MeshView& after)
{
    CollapseStep step;
    const std::set<PointKey> b(before.points.begin(), before.points.end());
    const std::set<PointKey> a(after.points.begin(), after.points.end());
    std::vector<PointKey> gone, came;
    for (const PointKey& p : b) if (!a.count(p)) gone.push_back(p);
    for (const PointKey& p : a) if (!b.count(p)) came.push_back(p);
    if (gone.size() != 2 || came.size() != 1) return step;
    step.found = true;
    step.midpointOk = true;
    for (int k = 0; k < 5; ++k)
        if (came[0][k] != gone[0][k] * 0.5f + gone[1][k] * 0.5f) step.midpointOk = false;

    // Old triangles by their corner keys in winding order, every rotation.
    std::set<std::array<PointKey, 3>> old;
    for (const Tri& t : before.triangles)
        for (int r = 0; r < 3; ++r)
            old.insert({ before.points[t[r]], before.points[t[(r + 1) % 3]], before.points[t[(r + 2) % 3]] });
    auto pos = [](const PointKey& p) { return kiv::Vec3(p[0], p[1], p[2]); };
    for (const Tri& t : after.triangles)
    {
        for (int r = 0; r < 3; ++r)
        {
            if (after.points[t[r]] != came[0]) continue;
            const PointKey& x = after.points[t[(r + 1) % 3]];
            const PointKey& y = after.points[t[(r + 2) % 3]];
            for (const PointKey& g : gone)
            {
                if (!old.count({ g, x, y })) continue;
                const kiv::Vec3 n0 = unitNormal(pos(g), pos(x), pos(y));
                const kiv::Vec3 n1 = unitNormal(pos(came[0]), pos(x), pos(y));
                step.maxDeviation = std::max(step.maxDeviation, 1.0f - n0 * n1);
                ++step.rebuiltChecked;
                break;
            }
        }
    }
    return step;
}

}

#endif
