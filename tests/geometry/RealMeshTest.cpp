// Smoothing, tangent frames and boundary loops on real scanned and modelled meshes (the
// bunny, horse and cat of the glmark2 model set), read through Assimp in this test only.

#include <kivUtil/EdgeCollector>
#include <kivUtil/SmoothingVisitor>
#include <kivUtil/TangentSpaceGenerator>

#include "Glmark2Models.h"
#include "MeshChecks.h"

#include <kiv/Geometry>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>

namespace {

using kivtest::kModelDir;
using kivtest::loadModel;

// The result is the cross product of the two edges leaving corner 0, left unnormalised: its length
// is twice the triangle's area, so a zero length marks a degenerate triangle. Corners (0,0,0),
// (1,0,0), (0,1,0) give (0,0,1), the counter-clockwise front side.
kiv::Vec3 faceNormal(const kiv::Vec3Array& v, const kivtest::Tri& t)
{
    return (v[t[1]] - v[t[0]]) ^ (v[t[2]] - v[t[0]]);
}

class RealMesh : public ::testing::TestWithParam<const char*>
{
    protected:
        // A missing file skips the test, while a file that opens but yields no geometry fails it
        // with Assimp's error text. GTEST_SKIP returns from SetUp, so loadModel is not reached
        // without the file, and the test body does not run after a skip or a fatal failure here.
        void SetUp() override
        {
            if (!std::ifstream(std::string(kModelDir) + GetParam()).good())
                GTEST_SKIP() << "model " << GetParam() << " not installed (Debian package glmark2-data)";
            _geometries = loadModel(GetParam());
            ASSERT_FALSE(_geometries.empty()) << aiGetErrorString();
        }

        std::vector<kiv::ref_ptr<kiv::Geometry>> _geometries;
};

TEST_P(RealMesh, SmoothNormalsAreUnitSharedByPositionAndFaceTheTriangles)
{
    for (const kiv::ref_ptr<kiv::Geometry>& geometry : _geometries)
    {
        kivUtil::SmoothingVisitor::smooth(*geometry);
        const kiv::Vec3Array& v = *static_cast<kiv::Vec3Array*>(geometry->getVertexArray());
        const kiv::Vec3Array* normals = dynamic_cast<kiv::Vec3Array*>(geometry->getNormalArray());
        ASSERT_NE(normals, nullptr);
        ASSERT_EQ(normals->size(), v.size());

        const std::vector<kivtest::Tri> tris = kivtest::trianglesOf(*geometry);
        // Marks the vertices that belong to at least one triangle with area. The others have no
        // face direction to average, so their normals are exempt from the unit-length check below.
        std::vector<bool> used(v.size(), false);
        for (const kivtest::Tri& t : tris)
            if (faceNormal(v, t).length2() > 0.0f) used[t[0]] = used[t[1]] = used[t[2]] = true;

        std::map<kiv::Vec3, kiv::Vec3> byPosition;
        for (std::size_t i = 0; i < v.size(); ++i)
        {
            if (used[i])
            {
                EXPECT_NEAR((*normals)[i].length(), 1.0f, 1e-4) << "vertex " << i;
            }
            // emplace leaves an existing entry alone, so the first vertex at a position sets the
            // normal that later ones must equal exactly. This also covers the vertices exempt from
            // the length check.
            auto inserted = byPosition.emplace(v[i], (*normals)[i]);
            if (!inserted.second)
            {
                EXPECT_EQ(inserted.first->second, (*normals)[i]) << "vertex " << i;
            }
        }

        // Smooth normals lean with the faces around them: nearly every corner's normal is on
        // the front side of its triangle.
        std::size_t corners = 0, agreeing = 0;
        for (const kivtest::Tri& t : tris)
        {
            kiv::Vec3 n = faceNormal(v, t);
            // normalize returns the length before scaling, so this both skips degenerate triangles
            // and leaves n a unit vector.
            if (n.normalize() <= 0.0f) continue;
            for (unsigned int k = 0; k < 3; ++k)
            {
                ++corners;
                if ((*normals)[t[k]] * n > 0.0f) ++agreeing;
            }
        }
        // Guards the division below and stops a mesh with no usable triangle from passing
        // unnoticed. The bound is strict: of 1000 corners, 971 must agree and 970 are too few.
        ASSERT_GT(corners, 0u);
        EXPECT_GT(double(agreeing) / corners, 0.97) << agreeing << " of " << corners;
    }
}

TEST_P(RealMesh, TangentFramesHaveOneElementPerVertexAndUnitNormalsPerpendicularToThem)
{
    // Counts the meshes actually examined, so that a model without texture coordinates ends as
    // skipped rather than as a pass that checked nothing.
    unsigned int withTexCoords = 0;
    for (const kiv::ref_ptr<kiv::Geometry>& geometry : _geometries)
    {
        if (!geometry->getTexCoordArray(0)) continue;
        ++withTexCoords;
        kiv::ref_ptr<kivUtil::TangentSpaceGenerator> generator = new kivUtil::TangentSpaceGenerator;
        generator->generate(geometry.get(), 0);
        const unsigned int n = geometry->getVertexArray()->getNumElements();
        ASSERT_EQ(generator->getTangentArray()->size(), n);
        ASSERT_EQ(generator->getBinormalArray()->size(), n);
        ASSERT_EQ(generator->getNormalArray()->size(), n);
        for (unsigned int i = 0; i < n; ++i)
        {
            const kiv::Vec4& T = (*generator->getTangentArray())[i];
            const kiv::Vec4& B = (*generator->getBinormalArray())[i];
            const kiv::Vec4& N = (*generator->getNormalArray())[i];
            EXPECT_EQ(T.w(), 0.0f);
            EXPECT_EQ(N.w(), 0.0f);
            const kiv::Vec3 t(T.x(), T.y(), T.z()), b(B.x(), B.y(), B.z()), normal(N.x(), N.y(), N.z());
            if (normal.length2() == 0.0f) continue;   // no usable tangent plane at this vertex
            EXPECT_NEAR(normal.length(), 1.0f, 1e-4) << i;
            EXPECT_NEAR(t * normal, 0.0f, 1e-3) << i;
            EXPECT_NEAR(b * normal, 0.0f, 1e-3) << i;
        }
    }
    if (withTexCoords == 0) GTEST_SKIP() << GetParam() << " has no texture coordinates";
}

TEST_P(RealMesh, BoundaryLoopsAreClosedChainsOfBoundaryEdges)
{
    for (const kiv::ref_ptr<kiv::Geometry>& geometry : _geometries)
    {
        kivUtil::EdgeCollector collector;
        collector.setGeometry(geometry.get());
        kivUtil::EdgeCollector::EdgeList boundary;
        collector.getBoundaryEdgeList(boundary);

        // Boundary edges by their position pair, as the collector merges vertices by position.
        const kiv::Vec3Array& v = *static_cast<kiv::Vec3Array*>(geometry->getVertexArray());
        // The pairs are ordered, so a loop has to follow each edge in its own direction: a step
        // from b to a does not match an edge stored as a to b.
        std::set<std::pair<kiv::Vec3, kiv::Vec3>> boundaryEdges;
        for (const kiv::ref_ptr<kivUtil::EdgeCollector::Edge>& e : boundary)
            boundaryEdges.insert({ v[e->_op1->_index], v[e->_op2->_index] });

        kivUtil::EdgeCollector::EdgeloopList loops;
        // A copy, because extraction empties the list it is given, as the check on edges at the
        // end shows, and boundary is still needed for its size.
        kivUtil::EdgeCollector::EdgeList edges = boundary;
        if (!collector.extractBoundaryEdgeloopList(edges, loops)) continue;   // non-manifold rim: reported, nothing to check
        std::size_t total = 0;
        for (const kiv::ref_ptr<kivUtil::EdgeCollector::Edgeloop>& loop : loops)
        {
            EXPECT_TRUE(loop->isClosed());
            kiv::ref_ptr<kiv::UIntArray> indices = loop->toIndexArray();
            ASSERT_EQ(indices->size(), loop->_edgeList.size());
            for (std::size_t k = 0; k < indices->size(); ++k)
            {
                // The modulo adds the closing step: with four indices, k = 3 pairs index 3 with
                // index 0.
                const unsigned int a = (*indices)[k], b = (*indices)[(k + 1) % indices->size()];
                ASSERT_LT(a, v.size());
                EXPECT_EQ(boundaryEdges.count({ v[a], v[b] }), 1u) << "loop step " << a << " -> " << b;
            }
            total += indices->size();
        }
        // Every loop has as many indices as edges, so an equal total, together with the emptied
        // list, shows that the loops account for the whole boundary.
        EXPECT_EQ(total, boundary.size());
        EXPECT_TRUE(edges.empty());
        // A repeated key replaces the earlier value, so for a model of several meshes the report
        // keeps the numbers of the last one that got this far.
        RecordProperty("boundary_edges", static_cast<int>(boundary.size()));
        RecordProperty("loops", static_cast<int>(loops.size()));
    }
}

// Exact results on the real meshes, taken from the straightforward implementation before it
// was rewritten for speed (see SmoothTangentFingerprintTest.cpp): one FNV-1a hash of the raw
// bytes of every output array, per mesh of the model, in mesh order.
struct ModelFingerprints
{
    const char* model;
    std::vector<unsigned long long> smoothNormals;
    std::vector<unsigned long long> tangentFrames;   // tangents, binormals, normals per textured mesh
};

std::string hexList(const std::vector<unsigned long long>& values)
{
    std::string out;
    for (unsigned long long v : values)
    {
        // Exactly large enough: 2 characters for 0x, 16 digits, 3 for ull, 2 for the comma and
        // space, and the terminator make 24. A longer format would be cut off by snprintf.
        char text[24];
        std::snprintf(text, sizeof(text), "0x%016llxull, ", v);
        out += text;
    }
    return out;
}

// The table and the fallback are static, so the returned reference stays valid after the call. An
// unlisted model gets empty lists, which makes the comparison fail and print the computed hashes
// ready to paste into the table.
const ModelFingerprints& fingerprintsOf(const std::string& model)
{
    static const std::vector<ModelFingerprints> table = {
        { "bunny.obj", { 0x36eada160feafc53ull }, {} },
        { "horse.3ds", { 0x449267bf18e2b0b2ull },
          { 0x209c7791f3f47350ull, 0x6fdff0bd531c7a8eull, 0x0f339a4f3050e2d4ull } },
        { "cat.3ds", { 0x304b45740b5155dbull }, {} },
    };
    for (const ModelFingerprints& entry : table)
        if (model == entry.model) return entry;
    static const ModelFingerprints none{ "", {}, {} };
    return none;
}

TEST_P(RealMesh, SmoothNormalsAndTangentFramesAreBitForBitTheReference)
{
    std::vector<unsigned long long> smooth, frames;
    for (const kiv::ref_ptr<kiv::Geometry>& geometry : _geometries)
    {
        // Frames are generated before smooth writes the normals, so they are computed from the
        // mesh as loaded; swapping the two steps could change the reference hashes.
        if (geometry->getTexCoordArray(0))
        {
            kiv::ref_ptr<kivUtil::TangentSpaceGenerator> generator = new kivUtil::TangentSpaceGenerator;
            generator->generate(geometry.get(), 0);
            frames.push_back(kivtest::fingerprint(generator->getTangentArray()));
            frames.push_back(kivtest::fingerprint(generator->getBinormalArray()));
            frames.push_back(kivtest::fingerprint(generator->getNormalArray()));
        }
        kivUtil::SmoothingVisitor::smooth(*geometry);
        smooth.push_back(kivtest::fingerprint(geometry->getNormalArray()));
    }
    const ModelFingerprints& expected = fingerprintsOf(GetParam());
    EXPECT_EQ(hexList(smooth), hexList(expected.smoothNormals));
    EXPECT_EQ(hexList(frames), hexList(expected.tangentFrames));
}

// Test names may hold only letters, digits and underscores, so the extension is cut at the dot:
// bunny.obj becomes bunny.
INSTANTIATE_TEST_SUITE_P(Glmark2Models, RealMesh, ::testing::Values("bunny.obj", "horse.3ds", "cat.3ds"),
                         [](const ::testing::TestParamInfo<const char*>& param)
                         { return std::string(param.param).substr(0, std::string(param.param).find('.')); });

}
