// Geometry merging and spatial grouping on scenes of many small geometries (quads spread on
// a grid, 8 state sets): time, peak memory, and the number of draws and the frame time before
// and after. Side by side, when built with Assimp (KIV_BENCH_HAVE_ASSIMP), the peer's
// aiProcess_OptimizeMeshes on the same data (one node per geode, one mesh per geometry, one
// material per state set).
//
// Scenes:
// - MergeGeometry: geodes of 100 geometries each, geometry i with state set i % 8, merged by
//   MergeGeometryVisitor (budget 10000 vertices): 8 geometries per geode afterwards.
// - MergeGeodesThenGeometry: one geode per geometry (state set i % 8) under groups of 100:
//   MergeGeodesVisitor, then MergeGeometryVisitor.
// - SpatializeGroups: one geode per geometry directly below the root, divided into cells of
//   at most 8 (draws are unchanged; "groups" counts the cell groups made).
//
// Memory is counted by the program's own operator new: "scene_MB" is what the scene holds,
// "peak_x" the peak during the pass divided by it. Each size runs one iteration per
// repetition (the scene is rebuilt, untimed); the 100 000 size only runs with
// KIV_BENCH_MERGE_LARGE=1 so that the sanitizer smoke pass stays short.
//
// Frames, untimed by the benchmark itself, before the pass (on a copy of the scene, so that
// the pass never releases GL objects, which the peer has none of) and after it: the scene
// through a SceneView (defaults: head light, state sorting, display lists as geometries have
// them) on a headless pbuffer, one settling frame, then the median of several (glFinish
// included). "frame_ms_*" with the whole grid in an orthographic view ("cull_ms_*" the mean
// update and cull part of it), "part_ms_*" with a tenth of its width in view (where culling
// can drop the rest); "draws_*" and "part_draws_*" are the draw calls of those frames.
// Without a GL context the frame counters are left out.

#include <kivUtil/Optimizer>

#include <kiv/Geode>
#include <kiv/Geometry>
#include <kiv/Group>
#include <kiv/Material>
#include <kiv/Notify>
#include <kiv/StateSet>

#include <benchmark/benchmark.h>

#include "LiveBytes.h"

#include "HeadlessFrame.h"

#ifdef KIV_BENCH_HAVE_ASSIMP
#include "AssimpBlob.h"
#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#endif

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>


namespace {

const int kStateSets = 8;
const int kPerGeode = 100;
const float kQuad[4][2] = {{0, 0}, {0.8f, 0}, {0.8f, 0.8f}, {0, 0.8f}};
const unsigned int kQuadIndices[6] = {0, 1, 2, 0, 2, 3};

float quadX(int i) { return float(i % 1000); }
float quadY(int i) { return float(i / 1000); }

kiv::Geometry* makeQuad(int i)
{
    kiv::Geometry* geometry = new kiv::Geometry;
    kiv::Vec3Array* vertices = new kiv::Vec3Array;
    kiv::Vec3Array* normals = new kiv::Vec3Array;
    for (const auto& v : kQuad)
    {
        vertices->push_back(kiv::Vec3(quadX(i) + v[0], quadY(i) + v[1], 0.0f));
        normals->push_back(kiv::Vec3(0, 0, 1));
    }
    geometry->setVertexArray(vertices);
    geometry->setNormalArray(normals, kiv::Geometry::BIND_PER_VERTEX);
    kiv::DrawElementsUShort* triangles = new kiv::DrawElementsUShort(GL_TRIANGLES);
    for (unsigned int index : kQuadIndices) triangles->push_back(static_cast<GLushort>(index));
    geometry->addPrimitiveSet(triangles);
    return geometry;
}

std::vector<kiv::ref_ptr<kiv::StateSet>> makeStateSets()
{
    std::vector<kiv::ref_ptr<kiv::StateSet>> statesets;
    for (int s = 0; s < kStateSets; ++s)
    {
        kiv::StateSet* ss = new kiv::StateSet;
        kiv::Material* material = new kiv::Material;
        material->setDiffuse(kiv::Material::FRONT_AND_BACK, kiv::Vec4(float(s) / kStateSets, 0.5f, 0.5f, 1.0f));
        ss->setAttribute(material);
        statesets.push_back(ss);
    }
    return statesets;
}

enum Layout { GEODES_OF_100, ONE_GEODE_EACH_IN_GROUPS, ONE_GEODE_EACH_FLAT };

kiv::ref_ptr<kiv::Group> buildScene(int geometries, Layout layout)
{
    const std::vector<kiv::ref_ptr<kiv::StateSet>> statesets = makeStateSets();
    kiv::ref_ptr<kiv::Group> root = new kiv::Group;
    kiv::Geode* geode = nullptr;
    kiv::Group* group = nullptr;
    for (int i = 0; i < geometries; ++i)
    {
        kiv::Geometry* quad = makeQuad(i);
        kiv::StateSet* ss = statesets[static_cast<size_t>(i % kStateSets)].get();
        switch (layout)
        {
            case GEODES_OF_100:
                if (i % kPerGeode == 0)
                {
                    geode = new kiv::Geode;
                    root->addChild(geode);
                }
                quad->setStateSet(ss);
                geode->addDrawable(quad);
                break;
            case ONE_GEODE_EACH_IN_GROUPS:
                if (i % kPerGeode == 0)
                {
                    group = new kiv::Group;
                    root->addChild(group);
                }
                geode = new kiv::Geode;
                geode->setStateSet(ss);
                geode->addDrawable(quad);
                group->addChild(geode);
                break;
            case ONE_GEODE_EACH_FLAT:
                geode = new kiv::Geode;
                geode->setStateSet(ss);
                geode->addDrawable(quad);
                root->addChild(geode);
                break;
        }
    }
    return root;
}

struct Counts
{
    unsigned int drawables = 0;
    unsigned int groups = 0;
};

void count(kiv::Node* node, Counts& counts)
{
    if (kiv::Geode* geode = node->asGeode())
    {
        counts.drawables += geode->getNumDrawables();
        return;
    }
    if (kiv::Group* group = node->asGroup())
    {
        ++counts.groups;
        for (unsigned int i = 0; i < group->getNumChildren(); ++i) count(group->getChild(i), counts);
    }
}

const int kViewWidth = 512;
const int kViewHeight = 256;

bool large()
{
    const char* value = std::getenv("KIV_BENCH_MERGE_LARGE");
    return value && std::strcmp(value, "1") == 0;
}

struct Frames
{
    double wholeMs = 0.0;
    double wholeCullMs = 0.0;  // mean update and cull of the whole-grid frames
    double partMs = 0.0;
    unsigned int wholeDraws = 0;
    unsigned int partDraws = 0;
};

// Median frame times of the scene from straight above, orthographic: the whole grid
// (geometries / 1000 rows of 1000 quads), then its first tenth along x.
bool measureFrames(kiv::Node* scene, int geometries, Frames& frames)
{
    kiv::GraphicsContext* gc = kivbench::headlessContext(kViewWidth, kViewHeight);
    if (!gc) return false;
    const double width = 1000.0;
    const double height = std::max(1.0, std::ceil(geometries / 1000.0));
    const int timed = large() ? 7 : 3;
    auto run = [&](double left, double right, double& ms, double& cullMs, unsigned int& draws) {
        const double cx = 0.5 * (left + right), cy = 0.5 * height;
        kiv::Matrixd view;
        view.makeLookAt(kiv::Vec3d(cx, cy, 10.0), kiv::Vec3d(cx, cy, 0.0), kiv::Vec3d(0.0, 1.0, 0.0));
        kiv::Matrixd projection;
        projection.makeOrtho(-0.5 * (right - left) - 1.0, 0.5 * (right - left) + 1.0, -0.5 * height - 1.0, 0.5 * height + 1.0, 1.0, 20.0);
        kivbench::SceneViewFrame frame(gc, scene, kViewWidth, kViewHeight, view);
        frame.frame(projection);  // compiles what the geometries compile, settles the pools
        frame.cullSeconds = 0.0;
        std::vector<double> times;
        for (int i = 0; i < timed; ++i) times.push_back(frame.frame(projection));
        ms = kivbench::median(times) * 1e3;
        cullMs = frame.cullSeconds * 1e3 / timed;
        draws = frame.drawCalls();
    };
    double partCullMs = 0.0;
    run(0.0, width, frames.wholeMs, frames.wholeCullMs, frames.wholeDraws);
    run(0.0, width / 10.0, frames.partMs, partCullMs, frames.partDraws);
    return true;
}

void runPass(kiv::Group* root, Layout layout)
{
    switch (layout)
    {
        case GEODES_OF_100:
        {
            kivUtil::Optimizer::MergeGeometryVisitor mgv;
            mgv.setTargetMaximumNumberOfVertices(10000);
            root->accept(mgv);
            break;
        }
        case ONE_GEODE_EACH_IN_GROUPS:
        {
            kivUtil::Optimizer::MergeGeodesVisitor mgv;
            root->accept(mgv);
            kivUtil::Optimizer::MergeGeometryVisitor mgeom;
            mgeom.setTargetMaximumNumberOfVertices(10000);
            root->accept(mgeom);
            break;
        }
        case ONE_GEODE_EACH_FLAT:
        {
            kivUtil::Optimizer::SpatializeGroupsVisitor sgv;
            root->accept(sgv);
            sgv.divide(8);
            break;
        }
    }
}

void runKiv(benchmark::State& state, Layout layout)
{
    const int geometries = static_cast<int>(state.range(0));
    kiv::setNotifyLevel(kiv::WARN);
    double sceneBytes = 0.0, peakRatio = 0.0;
    Counts before, after;
    Frames framesBefore, framesAfter;
    bool framed = true;
    for (auto _ : state)
    {
        state.PauseTiming();
        {
            // The frames before the pass draw a copy of the scene: a drawn scene holds GL
            // objects whose release would add to the pass, which the peer never has.
            kiv::ref_ptr<kiv::Group> drawn = buildScene(geometries, layout);
            before = Counts();
            count(drawn.get(), before);
            framed = measureFrames(drawn.get(), geometries, framesBefore);
        }
        const long long start = kivbench::liveBytes();
        kiv::ref_ptr<kiv::Group> root = buildScene(geometries, layout);
        const long long scene = kivbench::liveBytes() - start;
        kivbench::resetPeak();
        state.ResumeTiming();

        runPass(root.get(), layout);

        state.PauseTiming();
        sceneBytes = double(scene);
        peakRatio = double(kivbench::peakBytes() - start) / double(scene);
        after = Counts();
        count(root.get(), after);
        if (framed) framed = measureFrames(root.get(), geometries, framesAfter);
        root = nullptr;
        state.ResumeTiming();
    }
    state.counters["scene_MB"] = sceneBytes / 1e6;
    state.counters["peak_x"] = peakRatio;
    state.counters["drawables_before"] = before.drawables;
    state.counters["drawables_after"] = after.drawables;
    state.counters["groups"] = after.groups;
    if (framed)
    {
        state.counters["draws_before"] = framesBefore.wholeDraws;
        state.counters["draws_after"] = framesAfter.wholeDraws;
        state.counters["frame_ms_before"] = framesBefore.wholeMs;
        state.counters["frame_ms_after"] = framesAfter.wholeMs;
        state.counters["cull_ms_before"] = framesBefore.wholeCullMs;
        state.counters["cull_ms_after"] = framesAfter.wholeCullMs;
        state.counters["part_draws_before"] = framesBefore.partDraws;
        state.counters["part_draws_after"] = framesAfter.partDraws;
        state.counters["part_ms_before"] = framesBefore.partMs;
        state.counters["part_ms_after"] = framesAfter.partMs;
    }
    state.counters["ns_per_geometry"] = benchmark::Counter(double(geometries), benchmark::Counter::kIsIterationInvariantRate |
                                                                                   benchmark::Counter::kInvert);
}

void BM_MergeGeometry(benchmark::State& state) { runKiv(state, GEODES_OF_100); }
void BM_MergeGeodesThenGeometry(benchmark::State& state) { runKiv(state, ONE_GEODE_EACH_IN_GROUPS); }
void BM_SpatializeGroups(benchmark::State& state) { runKiv(state, ONE_GEODE_EACH_FLAT); }

#ifdef KIV_BENCH_HAVE_ASSIMP

// The MergeGeometry scene as an aiScene: one node per geode holding its 100 meshes, mesh i
// with material i % 8.
aiScene* buildAiScene(int geometries)
{
    aiScene* scene = new aiScene;
    const unsigned int numMeshes = static_cast<unsigned int>(geometries);
    scene->mNumMeshes = numMeshes;
    scene->mMeshes = new aiMesh*[numMeshes];
    scene->mNumMaterials = kStateSets;
    scene->mMaterials = new aiMaterial*[kStateSets];
    for (int m = 0; m < kStateSets; ++m)
    {
        aiMaterial* material = new aiMaterial;
        const aiColor3D diffuse(float(m) / kStateSets, 0.5f, 0.5f);
        material->AddProperty(&diffuse, 1, AI_MATKEY_COLOR_DIFFUSE);
        scene->mMaterials[m] = material;
    }
    for (unsigned int i = 0; i < numMeshes; ++i)
    {
        aiMesh* mesh = new aiMesh;
        mesh->mPrimitiveTypes = aiPrimitiveType_TRIANGLE;
        mesh->mNumVertices = 4;
        mesh->mVertices = new aiVector3D[4];
        mesh->mNormals = new aiVector3D[4];
        for (int v = 0; v < 4; ++v)
        {
            mesh->mVertices[v] = aiVector3D(quadX(int(i)) + kQuad[v][0], quadY(int(i)) + kQuad[v][1], 0.0f);
            mesh->mNormals[v] = aiVector3D(0, 0, 1);
        }
        mesh->mNumFaces = 2;
        mesh->mFaces = new aiFace[2];
        for (int f = 0; f < 2; ++f)
        {
            mesh->mFaces[f].mNumIndices = 3;
            mesh->mFaces[f].mIndices = new unsigned int[3];
            for (int k = 0; k < 3; ++k) mesh->mFaces[f].mIndices[k] = kQuadIndices[f * 3 + k];
        }
        mesh->mMaterialIndex = i % kStateSets;
        scene->mMeshes[i] = mesh;
    }
    scene->mRootNode = new aiNode("root");
    const unsigned int numNodes = (numMeshes + kPerGeode - 1) / kPerGeode;
    scene->mRootNode->mNumChildren = numNodes;
    scene->mRootNode->mChildren = new aiNode*[numNodes];
    for (unsigned int n = 0; n < numNodes; ++n)
    {
        aiNode* node = new aiNode("geode");
        node->mParent = scene->mRootNode;
        const unsigned int first = n * kPerGeode;
        const unsigned int count = std::min<unsigned int>(kPerGeode, numMeshes - first);
        node->mNumMeshes = count;
        node->mMeshes = new unsigned int[count];
        for (unsigned int k = 0; k < count; ++k) node->mMeshes[k] = first + k;
        scene->mRootNode->mChildren[n] = node;
    }
    return scene;
}

void BM_AssimpOptimizeMeshes(benchmark::State& state)
{
    const int geometries = static_cast<int>(state.range(0));
    double sceneBytes = 0.0, peakRatio = 0.0;
    double drawsAfter = 0.0;
    for (auto _ : state)
    {
        state.PauseTiming();
        const std::string blob = kivbench::toAssbin(buildAiScene(geometries));  // untimed
        const long long start = kivbench::liveBytes();
        Assimp::Importer importer;
        const aiScene* scene = blob.empty() ? nullptr : importer.ReadFileFromMemory(blob.data(), blob.size(), 0, "assbin");
        if (!scene)
        {
            state.SkipWithError("Assimp could not take the scene");
            state.ResumeTiming();
            break;
        }
        const long long sceneSize = kivbench::liveBytes() - start;
        kivbench::resetPeak();
        state.ResumeTiming();

        const aiScene* processed = importer.ApplyPostProcessing(aiProcess_OptimizeMeshes);

        state.PauseTiming();
        if (!processed) state.SkipWithError("post-processing failed");
        else drawsAfter = double(processed->mNumMeshes);
        sceneBytes = double(sceneSize);
        peakRatio = double(kivbench::peakBytes() - start) / double(sceneSize);
        importer.FreeScene();
        state.ResumeTiming();
    }
    state.counters["scene_MB"] = sceneBytes / 1e6;
    state.counters["peak_x"] = peakRatio;
    state.counters["drawables_before"] = geometries;
    state.counters["drawables_after"] = drawsAfter;
    state.counters["ns_per_geometry"] = benchmark::Counter(double(geometries), benchmark::Counter::kIsIterationInvariantRate |
                                                                                   benchmark::Counter::kInvert);
}

#endif

void sizes(benchmark::internal::Benchmark* b)
{
    b->ArgName("geometries")->Arg(2000);
    if (large()) b->Arg(100000);
    b->Iterations(1)->Unit(benchmark::kMillisecond);
}

}

BENCHMARK(BM_MergeGeometry)->Apply(sizes);
#ifdef KIV_BENCH_HAVE_ASSIMP
BENCHMARK(BM_AssimpOptimizeMeshes)->Apply(sizes);
#endif
BENCHMARK(BM_MergeGeodesThenGeometry)->Apply(sizes);
BENCHMARK(BM_SpatializeGroups)->Apply(sizes);
