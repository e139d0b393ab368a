// Two CullVisitors culling one shared scene at the same time, each with its own state graph,
// stage and pools: the same result as one after the other. The scene's bounds start dirty
// (both threads compute them lazily at once) and its StateSets ask for named bins (both
// threads clone prototypes from the registry at once). Build with -DKIV_SANITIZE=thread to
// have ThreadSanitizer check the run.
#include "CullTestUtil.h"

#include <kiv/MatrixTransform>
#include <kiv/PagedLOD>
#include <kiv/StateSet>

#include <gtest/gtest.h>

#include <thread>
#include <utility>

using namespace culltest;
using kiv::ref_ptr;
using kiv::Vec3;

namespace {

kiv::Group* makeSharedScene()
{
    kiv::Group* root = new kiv::Group;
    ref_ptr<kiv::StateSet> sorted = new kiv::StateSet;
    sorted->setRenderBinDetails(10, "DepthSortedBin");
    ref_ptr<kiv::StateSet> plain = new kiv::StateSet;
    for (int t = 0; t < 40; ++t)
    {
        kiv::MatrixTransform* mt = new kiv::MatrixTransform(kiv::Matrixd::translate((t % 8) * 6.0 - 24.0, (t / 8) * 6.0 - 12.0, -40.0));
        mt->setStateSet(t % 2 ? sorted.get() : plain.get());
        for (int g = 0; g < 25; ++g)
            mt->addChild(geodeWith(makeBoxAt(Vec3((g % 5) - 2.0f, (g / 5) - 2.0f, (g % 3) * 10.0f), 0.4f)));
        root->addChild(mt);
    }
    // Paged level of detail: both culls stamp the child they visit.
    kiv::PagedLOD* paged = new kiv::PagedLOD;
    paged->addChild(geodeWith(makeBoxAt(Vec3(0, 0, -30), 1.0f)), 0.0f, 1e6f, "near.ive");
    root->addChild(paged);
    return root;
}

typedef std::vector<std::pair<const kiv::Drawable*, float> > CullResult;

CullResult resultOf(CullRig& rig)
{
    std::vector<const kivUtil::RenderLeaf*> leaves;
    collectLeaves(rig.graph.get(), leaves);
    CullResult result;
    for (const auto* leaf : leaves) result.emplace_back(leaf->getDrawable(), leaf->_depth);
    return result;
}

TEST(CullVisitorThreads, TwoVisitorsOnOneSceneMatchSequentialCulls)
{
    for (int round = 0; round < 3; ++round)
    {
        ref_ptr<kiv::Group> scene = makeSharedScene();  // bounds not yet computed
        CullRig rigs[2];
        CullResult results[2][3];
        std::size_t bins[2] = {0, 0};
        std::thread threads[2];
        for (int i = 0; i < 2; ++i)
        {
            threads[i] = std::thread([&, i]() {
                for (int frame = 0; frame < 3; ++frame)
                {
                    rigs[i].cull(scene.get());
                    results[i][frame] = resultOf(rigs[i]);
                }
                bins[i] = rigs[i].stage->getRenderBinList().size();
            });
        }
        for (std::thread& t : threads) t.join();

        // One after the other, on the same scene.
        CullRig sequential[2];
        sequential[0].cull(scene.get());
        sequential[1].cull(scene.get());
        CullResult expected = resultOf(sequential[0]);
        ASSERT_EQ(resultOf(sequential[1]), expected);
        std::size_t expectedBins = sequential[0].stage->getRenderBinList().size();
        ASSERT_GT(expected.size(), 100u);
        ASSERT_EQ(expectedBins, 1u);

        for (int i = 0; i < 2; ++i)
        {
            for (int frame = 0; frame < 3; ++frame)
                EXPECT_EQ(results[i][frame], expected) << "thread " << i << " frame " << frame;
            EXPECT_EQ(bins[i], expectedBins);
        }
    }
}

}
