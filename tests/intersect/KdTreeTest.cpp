// The k-d tree path of the line-segment intersector against the per-triangle loop: the same
// hits (ratios, triangle numbers, normals, corners and weights) on a noisy grid, with
// segments exactly through vertices and shared edges, and on the glmark2 models read
// through Assimp (this test only).

#include <kivUtil/IntersectionVisitor>
#include <kivUtil/LineSegmentIntersector>

#include "SceneHelpers.h"

#include <kiv/Geode>
#include <kiv/Geometry>
#include <kiv/Group>
#include <kiv/KdTree>

#include <gtest/gtest.h>

#ifdef KIV_TEST_HAVE_ASSIMP
#include "Glmark2Mesh.h"
#endif

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using kivUtil::IntersectionVisitor;
using kivUtil::LineSegmentIntersector;

typedef std::vector<LineSegmentIntersector::Intersection> Hits;

void expectNearestIsFirst(const kiv::KdTree& tree, const kiv::Vec3d& start, const kiv::Vec3d& end)
{
    kiv::KdTree::LineSegmentIntersections hits;
    kiv::KdTree::LineSegmentIntersection nearest;
    const bool any = tree.intersect(start, end, hits);
    ASSERT_EQ(tree.intersectNearest(start, end, nearest), any);
    if (!any) return;
    EXPECT_EQ(nearest.ratio, hits.front().ratio);
    EXPECT_EQ(nearest.primitiveIndex, hits.front().primitiveIndex);
    EXPECT_EQ(nearest.r0, hits.front().r0);
    EXPECT_EQ(nearest.intersectionNormal, hits.front().intersectionNormal);
}

Hits query(kiv::Node* scene, const kiv::Vec3d& start, const kiv::Vec3d& end, bool useKdTree)
{
    kiv::ref_ptr<LineSegmentIntersector> lsi = new LineSegmentIntersector(start, end);
    kiv::ref_ptr<IntersectionVisitor> iv = new IntersectionVisitor(lsi.get());
    iv->setUseKdTreeWhenAvailable(useKdTree);
    scene->accept(*iv);
    return Hits(lsi->getIntersections().begin(), lsi->getIntersections().end());
}

// The triangle loop lists every corner; the tree only those with a non-zero weight.
void expectSameHits(const Hits& loop, const Hits& tree, const std::string& what)
{
    ASSERT_EQ(loop.size(), tree.size()) << what;
    for (std::size_t i = 0; i < loop.size(); ++i)
    {
        SCOPED_TRACE(what + ", hit " + std::to_string(i));
        EXPECT_EQ(loop[i].ratio, tree[i].ratio);
        EXPECT_EQ(loop[i].primitiveIndex, tree[i].primitiveIndex);
        EXPECT_EQ(loop[i].localIntersectionNormal, tree[i].localIntersectionNormal);
        EXPECT_EQ(loop[i].localIntersectionPoint, tree[i].localIntersectionPoint);
        EXPECT_EQ(loop[i].drawable, tree[i].drawable);
        ASSERT_EQ(loop[i].indexList.size(), 3u);
        std::vector<unsigned int> indices;
        std::vector<double> weights;
        for (unsigned int k = 0; k < 3; ++k)
            if (loop[i].ratioList[k] != 0.0) { indices.push_back(loop[i].indexList[k]); weights.push_back(loop[i].ratioList[k]); }
        EXPECT_EQ(indices, tree[i].indexList);
        EXPECT_EQ(weights, tree[i].ratioList);
    }
}

/** An n x n grid of unit cells with integer x, y and noisy heights; cells split along
  * alternating diagonals, so vertices are shared by up to eight triangles. */
kiv::Geometry* makeNoisyGrid(unsigned int n, unsigned int seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> noise(-0.25f, 0.25f);
    kiv::Geometry* geometry = new kiv::Geometry;
    kiv::Vec3Array* v = new kiv::Vec3Array;
    for (unsigned int j = 0; j <= n; ++j)
        for (unsigned int i = 0; i <= n; ++i)
            v->push_back(kiv::Vec3(float(i), float(j), noise(rng)));
    geometry->setVertexArray(v);
    kiv::DrawElementsUInt* tris = new kiv::DrawElementsUInt(GL_TRIANGLES);
    for (unsigned int j = 0; j < n; ++j)
        for (unsigned int i = 0; i < n; ++i)
        {
            const unsigned int a = j * (n + 1) + i, b = a + 1, c = a + n + 1, d = c + 1;
            if ((i + j) % 2 == 0) { for (unsigned int k : {a, b, d, a, d, c}) tris->push_back(k); }
            else { for (unsigned int k : {a, b, c, b, d, c}) tris->push_back(k); }
        }
    geometry->addPrimitiveSet(tris);
    return geometry;
}

kiv::Geode* geodeWithTree(kiv::Geometry* geometry)
{
    kiv::Geode* geode = new kiv::Geode;
    geode->addDrawable(geometry);
    kiv::KdTreeBuilder builder;
    geode->accept(builder);
    return geode;
}

TEST(KdTree, BuilderAttachesATreeToEveryGeometry)
{
    kiv::ref_ptr<kiv::Geode> geode = new kiv::Geode;
    geode->addDrawable(makeNoisyGrid(8, 1));
    geode->addDrawable(new kiv::Geometry);                      // no vertices: no tree
    kiv::ref_ptr<kiv::Geometry> shaped = makeNoisyGrid(2, 2);
    kiv::ref_ptr<kiv::Sphere> sphere = new kiv::Sphere;
    shaped->setShape(sphere.get());                             // a shape of its own is kept
    geode->addDrawable(shaped.get());
    kiv::ref_ptr<kiv::Group> root = new kiv::Group;
    root->addChild(geode.get());

    kiv::KdTreeBuilder builder;
    root->accept(builder);

    const kiv::KdTree* tree = dynamic_cast<const kiv::KdTree*>(geode->getDrawable(0)->getShape());
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->getTriangles().size(), 128u);
    EXPECT_GT(tree->getNodes().size(), 1u);
    EXPECT_EQ(geode->getDrawable(1)->getShape(), nullptr);
    EXPECT_EQ(geode->getDrawable(2)->getShape(), sphere.get());

    // Every triangle sits in exactly one leaf and leaves respect the box of their cell.
    std::vector<int> seen(128, 0);
    for (const kiv::KdTree::KdNode& node : tree->getNodes())
    {
        if (node.second >= 0) continue;
        for (int t = node.first; t < node.first - node.second; ++t)
        {
            const kiv::KdTree::Triangle& tri = tree->getTriangles()[t];
            ++seen[tri.primitiveIndex];
            for (unsigned int p : {tri.p0, tri.p1, tri.p2})
                EXPECT_TRUE(node.bb.contains(tree->getVertices()[p]));
        }
    }
    for (int count : seen) EXPECT_EQ(count, 1);
}

TEST(KdTree, SameHitsAsTriangleLoopThroughVerticesAndSharedEdges)
{
    kiv::ref_ptr<kiv::Geode> geode = geodeWithTree(makeNoisyGrid(32, 7));
    ASSERT_NE(dynamic_cast<const kiv::KdTree*>(geode->getDrawable(0)->getShape()), nullptr);

    // Vertical segments exactly through every vertex, through the middle of every cell edge
    // (shared by two triangles), through every diagonal's middle, and through cell interiors.
    unsigned int vertexHits = 0, edgeHits = 0;
    for (unsigned int j = 0; j <= 32; ++j)
        for (unsigned int i = 0; i <= 32; ++i)
        {
            for (const auto& offset : {std::make_pair(0.0, 0.0), std::make_pair(0.5, 0.0),
                                       std::make_pair(0.0, 0.5), std::make_pair(0.5, 0.5),
                                       std::make_pair(0.25, 0.625)})
            {
                const double x = i + offset.first, y = j + offset.second;
                const Hits loop = query(geode.get(), kiv::Vec3d(x, y, 2.0), kiv::Vec3d(x, y, -2.0), false);
                const Hits tree = query(geode.get(), kiv::Vec3d(x, y, 2.0), kiv::Vec3d(x, y, -2.0), true);
                expectSameHits(loop, tree, "at " + std::to_string(x) + ", " + std::to_string(y));
                if (offset.first == 0.0 && offset.second == 0.0 && !tree.empty())
                {
                    ++vertexHits;
                    // A vertex has weight 1: the tree lists it alone.
                    EXPECT_EQ(tree[0].indexList.size(), 1u);
                    EXPECT_EQ(tree[0].ratioList, std::vector<double>{1.0});
                }
                if (offset.first == 0.5 && offset.second == 0.0 && i < 32 && j > 0 && j < 32)
                {
                    ++edgeHits;
                    EXPECT_EQ(tree.size(), 2u);  // both triangles sharing the edge
                }
            }
        }
    EXPECT_EQ(vertexHits, 33u * 33u);
    EXPECT_GT(edgeHits, 0u);

    // Oblique segments in every direction, with ends inside the box (so both paths test the
    // same unclipped segment).
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> xy(0.0f, 32.0f), z(-0.3f, 0.3f);
    for (int k = 0; k < 800; ++k)
    {
        const kiv::Vec3d s(xy(rng), xy(rng), z(rng)), e(xy(rng), xy(rng), z(rng));
        expectSameHits(query(geode.get(), s, e, false), query(geode.get(), s, e, true), "oblique " + std::to_string(k));
        expectNearestIsFirst(*static_cast<const kiv::KdTree*>(geode->getDrawable(0)->getShape()), s, e);
        if (HasFailure()) break;
    }
}

// The walk keeps its boxes as bytes relative to each node's box: very small, very large and
// far-off coordinates must still find the loop's hits.
TEST(KdTree, SameHitsAsTriangleLoopAtExtremeScalesAndOffsets)
{
    struct Case { double scale, offset; };
    for (const Case& c : {Case{1e-18, 0.0}, Case{1e18, 0.0}, Case{1.0, 1e5}, Case{1e-3, -3e4}})
    {
        const std::string what = "scale " + std::to_string(c.scale) + " offset " + std::to_string(c.offset);
        kiv::ref_ptr<kiv::Geometry> geometry = makeNoisyGrid(24, 5);
        kiv::Vec3Array& v = static_cast<kiv::Vec3Array&>(*geometry->getVertexArray());
        for (kiv::Vec3& p : v)
            p = kiv::Vec3(static_cast<float>(p.x() * c.scale + c.offset), static_cast<float>(p.y() * c.scale + c.offset),
                          static_cast<float>(p.z() * c.scale));
        geometry->dirtyBound();
        kiv::ref_ptr<kiv::Geode> geode = geodeWithTree(geometry.get());
        ASSERT_NE(geometry->getShape(), nullptr) << what;

        std::mt19937 rng(17);
        std::uniform_real_distribution<double> xy(0.0, 24.0), z(-0.3, 0.3);
        unsigned int withHits = 0;
        for (int k = 0; k < 200; ++k)
        {
            auto at = [&](double x, double y, double h) { return kiv::Vec3d(x * c.scale + c.offset, y * c.scale + c.offset, h * c.scale); };
            const kiv::Vec3d s = at(xy(rng), xy(rng), z(rng)), e = at(xy(rng), xy(rng), z(rng));
            const Hits loop = query(geode.get(), s, e, false);
            expectSameHits(loop, query(geode.get(), s, e, true), what + ", segment " + std::to_string(k));
            expectNearestIsFirst(*static_cast<const kiv::KdTree*>(geometry->getShape()), s, e);
            if (!loop.empty()) ++withHits;
            if (HasFailure()) return;
        }
        EXPECT_GT(withHits, 40u) << what;
    }
}

// Fine detail far from the rest of the mesh: a grid of 48 x 48 units next to one triangle ten
// million units away. The tree still cuts the grid into small leaves along every axis (not
// into strips the far triangle's scale cannot tell apart), and finds the loop's hits there.
TEST(KdTree, SmallDetailInALargeMesh)
{
    kiv::ref_ptr<kiv::Geometry> geometry = makeNoisyGrid(48, 3);
    kiv::Vec3Array& v = static_cast<kiv::Vec3Array&>(*geometry->getVertexArray());
    const unsigned int far = static_cast<unsigned int>(v.size());
    v.push_back(kiv::Vec3(1e7f, 0.0f, 0.0f));
    v.push_back(kiv::Vec3(1e7f, 1.0f, 0.0f));
    v.push_back(kiv::Vec3(1e7f, 0.0f, 1.0f));
    kiv::DrawElementsUInt& tris = static_cast<kiv::DrawElementsUInt&>(*geometry->getPrimitiveSet(0));
    for (unsigned int k : {far, far + 1, far + 2}) tris.push_back(k);
    geometry->dirtyBound();
    kiv::ref_ptr<kiv::Geode> geode = geodeWithTree(geometry.get());
    const kiv::KdTree* tree = dynamic_cast<const kiv::KdTree*>(geometry->getShape());
    ASSERT_NE(tree, nullptr);
    ASSERT_EQ(tree->getTriangles().size(), 48u * 48u * 2u + 1u);

    int largestLeaf = 0;
    unsigned int leaves = 0;
    for (const kiv::KdTree::KdNode& node : tree->getNodes())
    {
        if (node.second >= 0) continue;
        ++leaves;
        largestLeaf = std::max(largestLeaf, -node.second);
        for (int t = node.first; t < node.first - node.second; ++t)
            for (unsigned int p : {tree->getTriangles()[t].p0, tree->getTriangles()[t].p1, tree->getTriangles()[t].p2})
                EXPECT_TRUE(node.bb.contains(tree->getVertices()[p]));
    }
    EXPECT_LE(largestLeaf, 12);
    EXPECT_GT(leaves, 600u);

    std::mt19937 rng(29);
    std::uniform_real_distribution<double> xy(0.0, 48.0), z(-0.3, 0.3);
    unsigned int withHits = 0;
    for (int k = 0; k < 200; ++k)
    {
        const kiv::Vec3d s(xy(rng), xy(rng), z(rng)), e(xy(rng), xy(rng), z(rng));
        const Hits loop = query(geode.get(), s, e, false);
        expectSameHits(loop, query(geode.get(), s, e, true), "segment " + std::to_string(k));
        expectNearestIsFirst(*tree, s, e);
        if (!loop.empty()) ++withHits;
        if (HasFailure()) return;
    }
    EXPECT_GT(withHits, 40u);
}

// A tree limited to one level, or asked for leaves larger than the walk's 16-bit leaf count
// (65535), still holds every triangle in leaves that count fits, and finds the loop's hits.
TEST(KdTree, LeavesBeyondTheWalksLeafCount)
{
    kiv::ref_ptr<kiv::Geometry> geometry = makeNoisyGrid(182, 9);   // 66 248 triangles
    struct Case { unsigned int maxLevels, leafTarget; };
    for (const Case& c : {Case{1, 4}, Case{32, 1000000}})
    {
        const std::string what = "levels " + std::to_string(c.maxLevels) + " target " + std::to_string(c.leafTarget);
        kiv::ref_ptr<kiv::KdTree> tree = new kiv::KdTree;
        kiv::KdTree::BuildOptions options;
        options._maxNumLevels = c.maxLevels;
        options._targetNumTrianglesPerLeaf = c.leafTarget;
        ASSERT_TRUE(tree->build(options, geometry.get())) << what;
        ASSERT_EQ(tree->getTriangles().size(), 182u * 182u * 2u) << what;
        unsigned int leaves = 0;
        for (const kiv::KdTree::KdNode& node : tree->getNodes())
            if (node.second < 0)
            {
                ++leaves;
                EXPECT_LE(-node.second, 65535) << what;
            }
        EXPECT_EQ(leaves, 2u) << what;

        geometry->setShape(tree.get());
        kiv::ref_ptr<kiv::Geode> geode = new kiv::Geode;
        geode->addDrawable(geometry.get());
        std::mt19937 rng(23);
        std::uniform_real_distribution<double> xy(0.0, 182.0), z(-0.3, 0.3);
        for (int k = 0; k < 12; ++k)
        {
            const kiv::Vec3d s(xy(rng), xy(rng), z(rng)), e(xy(rng), xy(rng), z(rng));
            expectSameHits(query(geode.get(), s, e, false), query(geode.get(), s, e, true), what + ", segment " + std::to_string(k));
            expectNearestIsFirst(*tree, s, e);
            if (HasFailure()) return;
        }
        geometry->setShape(nullptr);
    }
}

TEST(KdTree, DegenerateAndBadInput)
{
    // Triangles with repeated corners are numbered but never hit; a corner index beyond the
    // vertex array is skipped; nothing is built without triangles.
    kiv::ref_ptr<kiv::Geometry> geometry = new kiv::Geometry;
    kiv::ref_ptr<kiv::Vec3Array> v = new kiv::Vec3Array;
    v->push_back(kiv::Vec3(0.0f, 0.0f, 0.0f));
    v->push_back(kiv::Vec3(1.0f, 0.0f, 0.0f));
    v->push_back(kiv::Vec3(0.0f, 1.0f, 0.0f));
    v->push_back(kiv::Vec3(1.0f, 1.0f, 0.0f));
    geometry->setVertexArray(v.get());
    kiv::ref_ptr<kiv::DrawElementsUInt> tris = new kiv::DrawElementsUInt(GL_TRIANGLES);
    for (unsigned int i : {0u, 0u, 1u, 1u, 3u, 2u, 0u, 1u, 2u}) tris->push_back(i);
    geometry->addPrimitiveSet(tris.get());

    kiv::ref_ptr<kiv::KdTree> tree = new kiv::KdTree;
    kiv::KdTree::BuildOptions options;
    ASSERT_TRUE(tree->build(options, geometry.get()));
    EXPECT_EQ(tree->getTriangles().size(), 2u);

    kiv::KdTree::LineSegmentIntersections hits;
    EXPECT_TRUE(tree->intersect(kiv::Vec3f(0.2f, 0.3f, 1.0f), kiv::Vec3f(0.2f, 0.3f, -1.0f), hits));
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].primitiveIndex, 2u);
    EXPECT_NEAR(hits[0].ratio, 0.5, 1e-7);

    // Zero-length and NaN segments find nothing.
    hits.clear();
    EXPECT_FALSE(tree->intersect(kiv::Vec3f(0.2f, 0.3f, 0.0f), kiv::Vec3f(0.2f, 0.3f, 0.0f), hits));
    EXPECT_FALSE(tree->intersect(kiv::Vec3f(NAN, 0.3f, 1.0f), kiv::Vec3f(0.2f, 0.3f, -1.0f), hits));
    EXPECT_FALSE(tree->intersect(kiv::Vec3f(0.2f, 0.3f, 1.0f), kiv::Vec3f(0.2f, NAN, -1.0f), hits));
    EXPECT_TRUE(hits.empty());

    kiv::ref_ptr<kiv::Geometry> empty = new kiv::Geometry;
    EXPECT_FALSE(tree->build(options, empty.get()));
    EXPECT_TRUE(tree->empty());
    EXPECT_FALSE(tree->intersect(kiv::Vec3f(0.2f, 0.3f, 1.0f), kiv::Vec3f(0.2f, 0.3f, -1.0f), hits));
    EXPECT_FALSE(tree->build(options, nullptr));
}

#ifdef KIV_TEST_HAVE_ASSIMP

class RealMeshKdTree : public ::testing::TestWithParam<const char*> {};

TEST_P(RealMeshKdTree, SameHitsAsTriangleLoop)
{
    if (!kivtest::glmark2ModelInstalled(GetParam()))
        GTEST_SKIP() << "model " << GetParam() << " not installed (Debian package glmark2-data)";
    kiv::ref_ptr<kiv::Geometry> geometry = kivtest::loadGlmark2Mesh(GetParam());
    ASSERT_TRUE(geometry.valid()) << aiGetErrorString();
    kiv::ref_ptr<kiv::Geode> geode = geodeWithTree(geometry.get());
    ASSERT_NE(dynamic_cast<const kiv::KdTree*>(geometry->getShape()), nullptr);

    const kiv::BoundingBox& bb = geometry->getBound();
    const kiv::Vec3Array& v = static_cast<const kiv::Vec3Array&>(*geometry->getVertexArray());
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> ux(bb.xMin(), bb.xMax()), uy(bb.yMin(), bb.yMax()), uz(bb.zMin(), bb.zMax());
    std::uniform_int_distribution<unsigned int> vertex(0, static_cast<unsigned int>(v.size() - 1));

    unsigned int segmentsWithHits = 0;
    for (int k = 0; k < 160; ++k)
    {
        // Ends inside the box, so both paths test the same unclipped segment. Half of the
        // segments end exactly on a vertex of the mesh (a hit at ratio 1 shared by every
        // triangle around it); the others run through the box from side to side.
        const kiv::Vec3f s(ux(rng), uy(rng), uz(rng));
        const kiv::Vec3f e = (k % 2 == 0) ? v[vertex(rng)] : kiv::Vec3f(ux(rng), uy(rng), uz(rng));
        const Hits loop = query(geode.get(), kiv::Vec3d(s), kiv::Vec3d(e), false);
        const Hits tree = query(geode.get(), kiv::Vec3d(s), kiv::Vec3d(e), true);
        expectSameHits(loop, tree, std::string(GetParam()) + " segment " + std::to_string(k));
        expectNearestIsFirst(*static_cast<const kiv::KdTree*>(geometry->getShape()), kiv::Vec3d(s), kiv::Vec3d(e));
        if (!loop.empty()) ++segmentsWithHits;
        if (HasFailure()) break;
    }
    EXPECT_GT(segmentsWithHits, 50u);
}

INSTANTIATE_TEST_SUITE_P(Glmark2, RealMeshKdTree, ::testing::Values("bunny.obj", "horse.3ds"));

#endif

}
