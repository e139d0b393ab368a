// Optimizer::optimize with DEFAULT_OPTIONS on synthetic scenes (static transforms over geodes
// with duplicate StateSets and shared subgraphs) of 10 000, 100 000 and 600 000 nodes: time
// and peak memory per size. Side by side, when built with Assimp (KIV_BENCH_HAVE_ASSIMP), the
// peer's aiProcess_PreTransformVertices, aiProcess_OptimizeMeshes, aiProcess_OptimizeGraph and
// aiProcess_RemoveRedundantMaterials on the same scene built as an aiScene.
//
// Memory is counted by the program's own operator new (bytes live, and their peak): "scene"
// is what the scene holds, "peak_x" the peak during the run divided by it. Each size runs
// one iteration per repetition (the scene is rebuilt, untimed, each time), so the sanitizer
// smoke pass stays short; the two large sizes only run with KIV_BENCH_OPTIMIZER_LARGE=1.
// BM_OptimizerPasses runs the same passes one at a time and gives each one's ns per node.

#include <kivUtil/Optimizer>

#include <kiv/Geode>
#include <kiv/Geometry>
#include <kiv/Group>
#include <kiv/Material>
#include <kiv/MatrixTransform>
#include <kiv/Notify>
#include <kiv/StateSet>

#include <benchmark/benchmark.h>

#include "LiveBytes.h"

#ifdef KIV_BENCH_HAVE_ASSIMP
#include "AssimpBlob.h"
#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#endif

#include <malloc.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>


namespace {

// ---- the scene ------------------------------------------------------------------------------

// Per unit: a static MatrixTransform over a geode of one two-triangle quad with its own
// StateSet (one of 8 equal materials); every 10th transform also holds a geode shared by
// all of them. Units sit under groups of 100: a little over two nodes per unit.
const int kMaterials = 8;
const int kUnitsPerGroup = 100;

int unitsFor(int nodes) { return nodes * 100 / 201; }

kiv::Matrixd unitMatrix(int i)
{
    kiv::Matrixd m;
    m.makeRotate(0.01 * i, 0.0, 0.0, 1.0);
    return m * kiv::Matrixd::translate(double(i % 1000), double(i / 1000), 0.0);
}

const float kQuad[4][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
const unsigned int kQuadIndices[6] = {0, 1, 2, 0, 2, 3};

kiv::Geometry* makeQuad()
{
    kiv::Geometry* geometry = new kiv::Geometry;
    kiv::Vec3Array* vertices = new kiv::Vec3Array;
    kiv::Vec3Array* normals = new kiv::Vec3Array;
    for (const auto& v : kQuad)
    {
        vertices->push_back(kiv::Vec3(v[0], v[1], v[2]));
        normals->push_back(kiv::Vec3(0, 0, 1));
    }
    geometry->setVertexArray(vertices);
    geometry->setNormalArray(normals, kiv::Geometry::BIND_PER_VERTEX);
    kiv::DrawElementsUInt* triangles = new kiv::DrawElementsUInt(GL_TRIANGLES);
    for (unsigned int index : kQuadIndices) triangles->push_back(index);
    geometry->addPrimitiveSet(triangles);
    return geometry;
}

kiv::ref_ptr<kiv::Group> buildScene(int units)
{
    kiv::ref_ptr<kiv::Group> root = new kiv::Group;
    kiv::ref_ptr<kiv::Geode> shared = new kiv::Geode;
    shared->addDrawable(makeQuad());
    kiv::Group* group = nullptr;
    for (int i = 0; i < units; ++i)
    {
        if (i % kUnitsPerGroup == 0)
        {
            group = new kiv::Group;
            root->addChild(group);
        }
        kiv::Geode* geode = new kiv::Geode;
        geode->addDrawable(makeQuad());
        kiv::StateSet* ss = new kiv::StateSet;
        ss->setDataVariance(kiv::Object::STATIC);
        kiv::Material* material = new kiv::Material;
        material->setDataVariance(kiv::Object::STATIC);
        material->setDiffuse(kiv::Material::FRONT_AND_BACK, kiv::Vec4(float(i % kMaterials) / kMaterials, 0.5f, 0.5f, 1.0f));
        ss->setAttribute(material);
        geode->setStateSet(ss);

        kiv::MatrixTransform* transform = new kiv::MatrixTransform;
        transform->setDataVariance(kiv::Object::STATIC);
        transform->setMatrix(unitMatrix(i));
        transform->addChild(geode);
        if (i % 10 == 0) transform->addChild(shared.get());
        group->addChild(transform);
    }
    return root;
}

void BM_Optimizer(benchmark::State& state)
{
    const int nodes = static_cast<int>(state.range(0));
    kiv::setNotifyLevel(kiv::WARN);
    double sceneBytes = 0.0, peakRatio = 0.0;
    for (auto _ : state)
    {
        state.PauseTiming();
        const long long before = kivbench::liveBytes();
        kiv::ref_ptr<kiv::Group> root = buildScene(unitsFor(nodes));
        const long long scene = kivbench::liveBytes() - before;
        kivbench::resetPeak();
        state.ResumeTiming();

        kivUtil::Optimizer optimizer;
        optimizer.optimize(root.get(), kivUtil::Optimizer::DEFAULT_OPTIONS);

        state.PauseTiming();
        sceneBytes = double(scene);
        peakRatio = double(kivbench::peakBytes() - before) / double(scene);
        benchmark::DoNotOptimize(root->getNumChildren());
        root = nullptr;
        state.ResumeTiming();
    }
    state.counters["scene_MB"] = sceneBytes / 1e6;
    state.counters["peak_x"] = peakRatio;
    state.counters["ns_per_node"] = benchmark::Counter(double(nodes), benchmark::Counter::kIsIterationInvariantRate |
                                                                          benchmark::Counter::kInvert);
}

// The passes DEFAULT_OPTIONS runs, one by one as optimize() runs them, each timed on its own:
// shows which pass's cost per node grows with the scene. One counter per pass, in ns per
// node; "flatten" is every FlattenStaticTransformsVisitor iteration together.
void BM_OptimizerPasses(benchmark::State& state)
{
    typedef kivUtil::Optimizer Optimizer;
    const int nodes = static_cast<int>(state.range(0));
    kiv::setNotifyLevel(kiv::WARN);
    const char* names[] = {"static", "proxies", "lods", "textures", "share_state", "flatten",
                           "combine", "check", "merge", "empty", "redundant"};
    const int numPasses = int(sizeof(names) / sizeof(names[0]));
    std::vector<double> seconds(numPasses, 0.0);
    for (auto _ : state)
    {
        state.PauseTiming();
        kiv::ref_ptr<kiv::Group> root = buildScene(unitsFor(nodes));
        kiv::Node* node = root.get();
        Optimizer optimizer;
        Optimizer* self = &optimizer;
        state.ResumeTiming();

        // CPU time of this thread, as the benchmark's own CPU column.
        auto cpuSeconds = []() {
            timespec ts;
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
            return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
        };
        int pass = 0;
        double start = cpuSeconds();
        auto lap = [&]() {
            const double now = cpuSeconds();
            seconds[pass++] += now - start;
            start = now;
        };
        { Optimizer::StaticObjectDetectionVisitor v; node->accept(v); }
        lap();
        { Optimizer::RemoveLoadedProxyNodesVisitor v(self); node->accept(v); v.removeRedundantNodes(); }
        lap();
        { Optimizer::CombineLODsVisitor v(self); node->accept(v); v.combineLODs(); }
        lap();
        { Optimizer::TextureVisitor v(true, true, false, false, false, 1.0f, self); node->accept(v); }
        lap();
        { Optimizer::StateVisitor v(false, true, true, self); node->accept(v); v.optimize(); }
        lap();
        for (bool removed = true; removed;)
        {
            Optimizer::FlattenStaticTransformsVisitor v(self);
            node->accept(v);
            removed = v.removeTransforms(node);
        }
        lap();
        { Optimizer::CombineStaticTransformsVisitor v(self); node->accept(v); v.removeTransforms(node); }
        lap();
        { Optimizer::CheckGeometryVisitor v(self); node->accept(v); }
        lap();
        { Optimizer::MergeGeometryVisitor v(self); v.setTargetMaximumNumberOfVertices(10000); node->accept(v); }
        lap();
        { Optimizer::RemoveEmptyNodesVisitor v(self); node->accept(v); v.removeEmptyNodes(); }
        lap();
        { Optimizer::RemoveRedundantNodesVisitor v(self); node->accept(v); v.removeRedundantNodes(); }
        lap();

        state.PauseTiming();
        benchmark::DoNotOptimize(root->getNumChildren());
        root = nullptr;
        state.ResumeTiming();
    }
    for (int p = 0; p < numPasses; ++p)
        state.counters[names[p]] = 1e9 * seconds[p] / double(state.iterations()) / double(nodes);
}

#ifdef KIV_BENCH_HAVE_ASSIMP

// The same scene as an aiScene: one node per transform (its matrix, column-vector form),
// one mesh per geode and one material per geode (duplicates), the shared geode one mesh
// referenced by every 10th node.
aiMesh* makeAiQuad(unsigned int material)
{
    aiMesh* mesh = new aiMesh;
    mesh->mPrimitiveTypes = aiPrimitiveType_TRIANGLE;
    mesh->mNumVertices = 4;
    mesh->mVertices = new aiVector3D[4];
    mesh->mNormals = new aiVector3D[4];
    for (int v = 0; v < 4; ++v)
    {
        mesh->mVertices[v] = aiVector3D(kQuad[v][0], kQuad[v][1], kQuad[v][2]);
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
    mesh->mMaterialIndex = material;
    return mesh;
}

aiScene* buildAiScene(int units)
{
    aiScene* scene = new aiScene;
    const unsigned int numMeshes = static_cast<unsigned int>(units) + 1;
    scene->mNumMeshes = numMeshes;
    scene->mMeshes = new aiMesh*[numMeshes];
    scene->mNumMaterials = numMeshes;
    scene->mMaterials = new aiMaterial*[numMeshes];
    for (unsigned int m = 0; m < numMeshes; ++m)
    {
        aiMaterial* material = new aiMaterial;
        const aiColor3D diffuse(float(m % kMaterials) / kMaterials, 0.5f, 0.5f);
        material->AddProperty(&diffuse, 1, AI_MATKEY_COLOR_DIFFUSE);
        scene->mMaterials[m] = material;
        scene->mMeshes[m] = makeAiQuad(m);
    }
    const unsigned int sharedMesh = numMeshes - 1;

    scene->mRootNode = new aiNode("root");
    const unsigned int numGroups = static_cast<unsigned int>((units + kUnitsPerGroup - 1) / kUnitsPerGroup);
    scene->mRootNode->mNumChildren = numGroups;
    scene->mRootNode->mChildren = new aiNode*[numGroups];
    for (unsigned int g = 0; g < numGroups; ++g)
    {
        aiNode* group = new aiNode("group");
        group->mParent = scene->mRootNode;
        scene->mRootNode->mChildren[g] = group;
        const int first = int(g) * kUnitsPerGroup;
        const int count = std::min(kUnitsPerGroup, units - first);
        group->mNumChildren = static_cast<unsigned int>(count);
        group->mChildren = new aiNode*[count];
        for (int k = 0; k < count; ++k)
        {
            const int i = first + k;
            aiNode* node = new aiNode("transform");
            node->mParent = group;
            const kiv::Matrixd m = unitMatrix(i);
            for (int r = 0; r < 4; ++r)
                for (int c = 0; c < 4; ++c) node->mTransformation[r][c] = float(m(c, r));
            const bool withShared = (i % 10 == 0);
            node->mNumMeshes = withShared ? 2 : 1;
            node->mMeshes = new unsigned int[node->mNumMeshes];
            node->mMeshes[0] = static_cast<unsigned int>(i);
            if (withShared) node->mMeshes[1] = sharedMesh;
            group->mChildren[k] = node;
        }
    }
    return scene;
}

void BM_Assimp(benchmark::State& state)
{
    const int nodes = static_cast<int>(state.range(0));
    // The peer refuses aiProcess_PreTransformVertices together with aiProcess_OptimizeGraph
    // in one call (its flag validation asserts): the four steps run as two calls, timed
    // together, the graph step on the pre-transformed scene.
    const unsigned int flags = aiProcess_PreTransformVertices | aiProcess_OptimizeMeshes |
                               aiProcess_RemoveRedundantMaterials;
    double sceneBytes = 0.0, peakRatio = 0.0;
    for (auto _ : state)
    {
        state.PauseTiming();
        const std::string blob = kivbench::toAssbin(buildAiScene(unitsFor(nodes)));  // untimed
        const long long before = kivbench::liveBytes();
        Assimp::Importer importer;
        const aiScene* scene = blob.empty() ? nullptr : importer.ReadFileFromMemory(blob.data(), blob.size(), 0, "assbin");
        if (!scene)
        {
            state.SkipWithError("Assimp could not take the scene");
            state.ResumeTiming();
            break;
        }
        const long long sceneSize = kivbench::liveBytes() - before;
        kivbench::resetPeak();
        state.ResumeTiming();

        const aiScene* processed = importer.ApplyPostProcessing(flags);
        if (processed) processed = importer.ApplyPostProcessing(aiProcess_OptimizeGraph);

        state.PauseTiming();
        if (!processed) state.SkipWithError("post-processing failed");
        sceneBytes = double(sceneSize);
        peakRatio = double(kivbench::peakBytes() - before) / double(sceneSize);
        importer.FreeScene();
        state.ResumeTiming();
    }
    state.counters["scene_MB"] = sceneBytes / 1e6;
    state.counters["peak_x"] = peakRatio;
    state.counters["ns_per_node"] = benchmark::Counter(double(nodes), benchmark::Counter::kIsIterationInvariantRate |
                                                                          benchmark::Counter::kInvert);
}

#endif

bool large()
{
    const char* value = std::getenv("KIV_BENCH_OPTIMIZER_LARGE");
    return value && std::strcmp(value, "1") == 0;
}

void sizes(benchmark::internal::Benchmark* b)
{
    b->ArgName("nodes")->Arg(10000);
    if (large()) b->Arg(100000)->Arg(600000);
    b->Iterations(1)->Repetitions(large() ? 5 : 1)->Unit(benchmark::kMillisecond);
}

}

BENCHMARK(BM_Optimizer)->Apply(sizes);
BENCHMARK(BM_OptimizerPasses)->Apply(sizes);
#ifdef KIV_BENCH_HAVE_ASSIMP
BENCHMARK(BM_Assimp)->Apply(sizes);
#endif
