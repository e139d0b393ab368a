// The cull traversal frame after frame over 100 000 drawables: 1 000 transforms in a 40 x 25
// grid, each holding 100 geodes of one small box; the geodes of a transform share a StateSet,
// 8 StateSets in all. The view
// sees about a quarter of the grid (the frustum's side planes cut through it). Every frame
// resets the stage, cleans the state graph, resets the visitor and culls the whole scene
// with the six frustum planes and bounding-volume near/far computation, as the frame driver
// does.
//
// Side by side in the same run: the flat loop, the same drawables' bounding spheres (in eye
// space, precomputed) tested against the same six planes with no scene graph at all.
//
// Reported beside the time:
//  - drawables/s (items_per_second): drawables culled per second;
//  - kept: drawables filed as leaves (flat loop: spheres inside);
//  - allocs_per_frame: operator new calls during a steady frame of the cull (must be 0; the
//    benchmark stops with an error otherwise).
// Checked on every run: the cull keeps what the flat loop keeps, give or take the drawables
// whose box (tested by the cull after the sphere) lies outside although its sphere does not.

#include <kivUtil/CullVisitor>
#include <kivUtil/RenderStage>
#include <kivUtil/StateGraph>

#include <kiv/Array>
#include <kiv/Geode>
#include <kiv/Geometry>
#include <kiv/MatrixTransform>
#include <kiv/Plane>
#include <kiv/PrimitiveSet>
#include <kiv/StateSet>
#include <kiv/Viewport>

#include <benchmark/benchmark.h>

#include <vector>

#include "CountingNew.h"

namespace {

using kiv::ref_ptr;

const int kTransformsX = 40;
const int kTransformsY = 25;
const int kGeodesPerTransform = 100;
const int kDrawables = kTransformsX * kTransformsY * kGeodesPerTransform;
const int kStateSets = 8;

struct Scene
{
    ref_ptr<kiv::Group> root = new kiv::Group;
    ref_ptr<kiv::RefMatrixd> projection = new kiv::RefMatrixd;
    ref_ptr<kiv::RefMatrixd> view = new kiv::RefMatrixd;
    ref_ptr<kiv::Viewport> viewport = new kiv::Viewport(0, 0, 1000, 1000);
    // The eye-space bounding spheres of the drawables, for the flat loop.
    std::vector<kiv::Vec4> spheres;

    Scene()
    {
        // Half-width 50 at depth 100 over a grid spanning x, y in [-100, 100]: a quarter seen.
        projection->makePerspective(53.130102354, 1.0, 1.0, 1000.0);

        std::vector<ref_ptr<kiv::StateSet> > statesets;
        for (int i = 0; i < kStateSets; ++i) statesets.push_back(new kiv::StateSet);

        ref_ptr<kiv::Vec3Array> corners = new kiv::Vec3Array;
        const float h = 0.1f;
        for (int k = 0; k < 8; ++k) corners->push_back(kiv::Vec3((k & 1) ? h : -h, (k & 2) ? h : -h, (k & 4) ? h : -h));

        for (int ty = 0; ty < kTransformsY; ++ty)
        {
            for (int tx = 0; tx < kTransformsX; ++tx)
            {
                kiv::Vec3 origin(-100.0f + 5.0f * tx + 2.5f, -100.0f + 8.0f * ty + 4.0f, -100.0f);
                kiv::MatrixTransform* mt = new kiv::MatrixTransform(kiv::Matrixd::translate(origin));
                for (int g = 0; g < kGeodesPerTransform; ++g)
                {
                    kiv::Vec3 offset(0.4f * (g % 10) - 1.8f, 0.4f * (g / 10) - 1.8f, 0.0f);
                    ref_ptr<kiv::Vec3Array> v = new kiv::Vec3Array;
                    for (const kiv::Vec3& c : *corners) v->push_back(c + offset);
                    kiv::Geometry* geometry = new kiv::Geometry;
                    geometry->setVertexArray(v.get());
                    geometry->addPrimitiveSet(new kiv::DrawArrays(GL_POINTS, 0, 8));
                    kiv::Geode* geode = new kiv::Geode;
                    geode->addDrawable(geometry);
                    geode->setStateSet(statesets[(tx + ty) % kStateSets].get());
                    mt->addChild(geode);

                    const kiv::BoundingSphere& bs = geode->getBound();
                    kiv::Vec3 centre = bs.center() + origin;
                    spheres.push_back(kiv::Vec4(centre.x(), centre.y(), centre.z(), bs.radius()));
                }
                root->addChild(mt);
            }
        }
    }
};

Scene& scene()
{
    static Scene s_scene;
    return s_scene;
}

struct Rig
{
    ref_ptr<kivUtil::CullVisitor> cv = new kivUtil::CullVisitor;
    ref_ptr<kivUtil::StateGraph> graph = new kivUtil::StateGraph;
    ref_ptr<kivUtil::RenderStage> stage = new kivUtil::RenderStage;

    Rig() { cv->setCullingMode(kiv::CullSettings::VIEW_FRUSTUM_CULLING); }

    unsigned int cullFrame(Scene& s)
    {
        stage->reset();
        graph->clean();
        cv->reset();
        cv->setStateGraph(graph.get());
        cv->setRenderStage(stage.get());
        stage->setViewport(s.viewport.get());
        cv->pushViewport(s.viewport.get());
        cv->pushProjectionMatrix(s.projection.get());
        cv->pushModelViewMatrix(s.view.get(), kiv::Transform::ABSOLUTE_RF);
        s.root->accept(*cv);
        cv->popModelViewMatrix();
        cv->popProjectionMatrix();
        cv->popViewport();
        return cv->getRenderLeafPoolIndex();
    }
};

// The six planes of the unprojected frustum, as the cull stack builds them.
std::vector<kiv::Plane> eyePlanes(const kiv::Matrixd& projection)
{
    kiv::Polytope frustum;
    frustum.setToUnitFrustum(true, true);
    frustum.setAndTransformProvidingInverse(frustum, projection);
    return frustum.getPlaneList();
}

unsigned int flatLoop(const std::vector<kiv::Vec4>& spheres, const float (*planes)[4])
{
    unsigned int kept = 0;
    for (const kiv::Vec4& s : spheres)
    {
        bool inside = true;
        for (int p = 0; p < 6; ++p)
        {
            float d = planes[p][0] * s.x() + planes[p][1] * s.y() + planes[p][2] * s.z() + planes[p][3];
            if (d < -s.w()) { inside = false; break; }
        }
        kept += inside ? 1u : 0u;
    }
    return kept;
}

unsigned int flatKept()
{
    Scene& s = scene();
    std::vector<kiv::Plane> planes = eyePlanes(*s.projection);
    float p[6][4];
    for (int i = 0; i < 6; ++i)
        for (int k = 0; k < 4; ++k) p[i][k] = static_cast<float>(planes[i][k]);
    return flatLoop(s.spheres, p);
}

void BM_Cull(benchmark::State& state)
{
    Scene& s = scene();
    // Restore the projection each frame: the cull fits near and far into it in place.
    kiv::Matrixd projection = *s.projection;
    Rig rig;
    rig.cullFrame(s);  // first frame fills the pools
    *s.projection = projection;

    unsigned int expected = flatKept();
    unsigned long long allocations = 0;
    unsigned int kept = 0;
    for (auto _ : state)
    {
        unsigned long long before = kivtest::allocationCount();
        kept = rig.cullFrame(s);
        allocations = kivtest::allocationCount() - before;
        state.PauseTiming();
        *s.projection = projection;
        state.ResumeTiming();
        if (allocations != 0)
        {
            state.SkipWithError("the cull allocated during a steady frame");
            break;
        }
    }
    if (kept > expected || kept < expected - expected / 50)
        state.SkipWithError("the cull kept other drawables than the flat loop");
    state.SetItemsProcessed(state.iterations() * kDrawables);
    state.counters["kept"] = kept;
    state.counters["allocs_per_frame"] = static_cast<double>(allocations);
}

void BM_FlatLoop(benchmark::State& state)
{
    Scene& s = scene();
    std::vector<kiv::Plane> planes = eyePlanes(*s.projection);
    float p[6][4];
    for (int i = 0; i < 6; ++i)
        for (int k = 0; k < 4; ++k) p[i][k] = static_cast<float>(planes[i][k]);
    unsigned int kept = 0;
    for (auto _ : state)
    {
        kept = flatLoop(s.spheres, p);
        benchmark::DoNotOptimize(kept);
    }
    state.SetItemsProcessed(state.iterations() * kDrawables);
    state.counters["kept"] = kept;
}

BENCHMARK(BM_Cull)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlatLoop)->Unit(benchmark::kMillisecond);

}
