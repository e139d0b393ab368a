// Simplifier on real scanned and modelled meshes (the bunny, horse and cat of the glmark2
// model set), read through Assimp in this test only: target counts within the stopping
// rules, open boundaries (texture seams included) kept, per-vertex arrays in step, and
// single collapses checked against the midpoint rule and the deviation veto.

#include <kivUtil/Simplifier>

#include "Glmark2Models.h"
#include "MeshChecks.h"
#include "SimplifierChecks.h"

#include <kiv/Geometry>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>

namespace {

using kivtest::kModelDir;
using kivtest::loadModel;

class SimplifierRealMesh : public ::testing::TestWithParam<const char*>
{
    protected:
        void SetUp() override
        {
            if (!std::ifstream(std::string(kModelDir) + GetParam()).good())
                GTEST_SKIP() << "model " << GetParam() << " not installed (Debian package glmark2-data)";
            _geometries = loadModel(GetParam());
            ASSERT_FALSE(_geometries.empty()) << aiGetErrorString();
        }

        std::vector<kiv::ref_ptr<kiv::Geometry>> _geometries;
};

kiv::ref_ptr<kiv::Geometry> copyOf(const kiv::Geometry& g)
{
    return new kiv::Geometry(g, kiv::CopyOp::DEEP_COPY_ALL);
}

kivUtil::Simplifier plainSimplifier(float ratio, kivtest::RecordingCallback* cb)
{
    kivUtil::Simplifier s(ratio);
    s.setSmoothing(false);
    s.setDoTriStrip(false);
    s.setContinueSimplificationCallback(cb);
    return s;
}

TEST_P(SimplifierRealMesh, ReachesTheTargetAndKeepsTheBoundary)
{
    for (const kiv::ref_ptr<kiv::Geometry>& source : _geometries)
    {
        const kivtest::MeshView before(*source);
        if (before.triangles.size() < 100) continue;
        std::vector<std::pair<kivtest::PointKey, kivtest::PointKey>> boundary;
        for (const auto& e : before.edges())
            if (e.second == 1) boundary.push_back(e.first);

        for (float ratio : { 0.5f, 0.25f, 0.1f })
        {
            SCOPED_TRACE(::testing::Message() << GetParam() << " ratio " << ratio << ", " << before.triangles.size() << " triangles");
            kiv::ref_ptr<kiv::Geometry> g = copyOf(*source);
            kiv::ref_ptr<kivtest::RecordingCallback> cb = new kivtest::RecordingCallback;
            kivUtil::Simplifier s = plainSimplifier(ratio, cb.get());
            s.simplify(*g);

            const kivtest::MeshView after(*g);
            kivtest::expectConsistentArrays(*g);
            kivtest::expectStoppedByRule(*cb, ratio, static_cast<unsigned int>(after.triangles.size()));
            EXPECT_LT(after.triangles.size(), before.triangles.size());
            // Most of a real mesh is inner surface: the target is reached, not the veto.
            EXPECT_LE(static_cast<double>(after.triangles.size()), before.triangles.size() * ratio * 1.25 + 2);

            const auto edges = after.edges();
            std::size_t missing = 0;
            for (const auto& e : boundary)
                if (!edges.count(e)) ++missing;
            EXPECT_EQ(missing, 0u) << "of " << boundary.size() << " boundary edges";
            for (const kivtest::PointKey& p : after.points)
                for (float c : p) ASSERT_TRUE(std::isfinite(c));
        }
    }
}

// Single collapses at several stages of a reduction: the new point is the midpoint (position
// and texture coordinates), and no triangle around it turned by more than 90 degrees.
TEST_P(SimplifierRealMesh, SingleCollapsesFollowTheMidpointAndTheVeto)
{
    const kivtest::MeshView whole(*_geometries.front());
    const int numTriangles = static_cast<int>(whole.triangles.size());
    int checked = 0;
    for (int stage : { 0, numTriangles / 40 })
    {
        for (int k = stage; k < stage + 2; ++k)
        {
            kiv::ref_ptr<kiv::Geometry> a = copyOf(*_geometries.front());
            kiv::ref_ptr<kiv::Geometry> b = copyOf(*_geometries.front());
            kiv::ref_ptr<kivtest::RecordingCallback> ca = new kivtest::RecordingCallback(k);
            kiv::ref_ptr<kivtest::RecordingCallback> cbk = new kivtest::RecordingCallback(k + 1);
            plainSimplifier(0.05f, ca.get()).simplify(*a);
            plainSimplifier(0.05f, cbk.get()).simplify(*b);
            const kivtest::CollapseStep step = kivtest::compareCollapse(kivtest::MeshView(*a), kivtest::MeshView(*b));
            if (!step.found) continue;
            ++checked;
            EXPECT_TRUE(step.midpointOk) << GetParam() << " collapse " << k;
            EXPECT_LE(step.maxDeviation, 1.0f + 1e-5f) << GetParam() << " collapse " << k;
            EXPECT_GT(step.rebuiltChecked, 0) << GetParam() << " collapse " << k;
        }
    }
    EXPECT_GE(checked, 3);
}

// Refinement: ratio 1.5 adds triangles by splitting, never leaving a longer edge behind.
TEST_P(SimplifierRealMesh, RefinementSplitsTheLongestEdges)
{
    kiv::ref_ptr<kiv::Geometry> g = copyOf(*_geometries.front());
    const std::size_t before = kivtest::MeshView(*g).triangles.size();
    kiv::ref_ptr<kivtest::RecordingCallback> cb = new kivtest::RecordingCallback;
    plainSimplifier(1.5f, cb.get()).simplify(*g);
    const kivtest::MeshView after(*g);
    EXPECT_GE(static_cast<double>(after.triangles.size()), before * 1.5);
    for (std::size_t i = 1; i < cb->calls().size(); ++i) ASSERT_LE(cb->calls()[i].nextError, cb->calls()[i - 1].nextError);
    // The longest edge left is no longer than the last one split.
    float longest = 0.0f;
    for (const auto& e : after.edges())
    {
        const kiv::Vec3 d(e.first.first[0] - e.first.second[0], e.first.first[1] - e.first.second[1], e.first.first[2] - e.first.second[2]);
        longest = std::max(longest, d.length());
    }
    EXPECT_LE(longest, cb->calls().back().nextError * (1.0f + 1e-6f));
    kivtest::expectConsistentArrays(*g);
}

// The exact output at 50% and 10%, as a fingerprint taken before the collapse loop was made
// faster: speed work must not change a single collapse. (The values hold for IEEE single
// and double arithmetic without fused multiply-adds, as x86-64 builds do it.)
TEST_P(SimplifierRealMesh, OutputIsUnchanged)
{
    struct Expected { const char* model; float ratio; std::uint64_t fingerprint; };
    const Expected expected[] = {
        { "bunny.obj", 0.5f, 0xa60116111fcc53dfull }, { "bunny.obj", 0.1f, 0xbee80ebaf8a2d3feull },
        { "horse.3ds", 0.5f, 0x1b0f926f74e28b6bull }, { "horse.3ds", 0.1f, 0x8f404c47bc299230ull },
        { "cat.3ds", 0.5f, 0x39170299d0b13addull }, { "cat.3ds", 0.1f, 0x363830ab1d3570b0ull },
    };
    for (const Expected& e : expected)
    {
        if (std::string(e.model) != GetParam()) continue;
        std::uint64_t h = 0xcbf29ce484222325ull;
        for (const kiv::ref_ptr<kiv::Geometry>& source : _geometries)
        {
            kiv::ref_ptr<kiv::Geometry> g = copyOf(*source);
            plainSimplifier(e.ratio, nullptr).simplify(*g);
            h = (h ^ kivtest::outputFingerprint(*g)) * 0x100000001b3ull;
        }
        EXPECT_EQ(h, e.fingerprint) << GetParam() << " ratio " << e.ratio << ": 0x" << std::hex << h;
    }
}

INSTANTIATE_TEST_SUITE_P(Glmark2, SimplifierRealMesh, ::testing::Values("bunny.obj", "horse.3ds", "cat.3ds"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                             std::string name = param.param;
                             return name.substr(0, name.find('.'));
                         });

}
