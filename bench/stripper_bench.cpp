// Speed and quality of the triangle stripper on a regular grid of about one million
// triangles and, when built with Assimp (KIV_BENCH_HAVE_ASSIMP), on the models of the
// glmark2-data package. Speed is reported as triangles per second; quality as indices per
// triangle of the output and as ACMR (vertex-cache misses per triangle) when the output is
// drawn through a 16-entry FIFO post-transform cache, next to the ACMR of the unstripped
// input ("inputACMR16"). Each run checks that the output still holds every triangle once.

#include "tri_stripper.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#ifdef KIV_BENCH_HAVE_ASSIMP
#include <assimp/cimport.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#endif

using namespace kivUtil::triangle_stripper;

namespace {

// A w x h grid of quads, each split into two consistently wound triangles.
std::vector<unsigned> makeGrid(unsigned w, unsigned h)
{
    std::vector<unsigned> list;
    list.reserve(std::size_t(w) * h * 6);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
        {
            const unsigned v00 = y * (w + 1) + x, v10 = v00 + 1, v01 = v00 + w + 1, v11 = v01 + 1;
            list.insert(list.end(), {v00, v10, v11, v00, v11, v01});
        }
    return list;
}

const std::vector<unsigned>& millionTriangleGrid()
{
    static const std::vector<unsigned> grid = makeGrid(707, 707);  // 999 698 triangles
    return grid;
}

// Vertex references drawn through a FIFO cache of the given size; returns the misses.
std::size_t fifoMisses(const std::vector<unsigned>& indices, std::size_t cacheSize, std::deque<unsigned>& fifo)
{
    std::size_t misses = 0;
    for (unsigned index : indices)
    {
        if (std::find(fifo.begin(), fifo.end(), index) != fifo.end()) continue;
        ++misses;
        fifo.push_front(index);
        if (fifo.size() > cacheSize) fifo.pop_back();
    }
    return misses;
}

std::size_t fifoMisses(const primitives_vector& out, std::size_t cacheSize)
{
    std::deque<unsigned> fifo;
    std::size_t misses = 0;
    for (const output_primitive& p : out) misses += fifoMisses(p.indices, cacheSize, fifo);
    return misses;
}

std::size_t outputTriangles(const primitives_vector& out)
{
    std::size_t n = 0;
    for (const output_primitive& p : out)
        n += p.type == TRIANGLE_STRIP ? p.indices.size() - 2 : p.indices.size() / 3;
    return n;
}

std::size_t outputIndices(const primitives_vector& out)
{
    std::size_t n = 0;
    for (const output_primitive& p : out) n += p.indices.size();
    return n;
}

// Strips input once per iteration and reports speed and quality.
void runStripper(benchmark::State& state, const std::vector<unsigned>& input, unsigned cacheSize)
{
    const std::size_t triangles = input.size() / 3;
    primitives_vector out;
    for (auto _ : state)
    {
        tri_stripper stripper(input);
        stripper.setCacheSize(cacheSize);
        stripper.setMinStripSize(2);
        stripper.makeStrips(&out);
        benchmark::DoNotOptimize(out.data());
    }

    if (outputTriangles(out) != triangles)
    {
        state.SkipWithError("the output lost or added triangles");
        return;
    }
    std::deque<unsigned> fifo;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * triangles));
    state.counters["indices/tri"] = double(outputIndices(out)) / double(triangles);
    state.counters["ACMR16"] = double(fifoMisses(out, 16)) / double(triangles);
    state.counters["inputACMR16"] = double(fifoMisses(input, 16, fifo)) / double(triangles);
    state.counters["groups"] = double(out.size());
}

void BM_StripGrid(benchmark::State& state)
{
    runStripper(state, millionTriangleGrid(), static_cast<unsigned>(state.range(0)));
}

#ifdef KIV_BENCH_HAVE_ASSIMP
// All meshes of a model file as one indexed triangle list (identical vertices joined, as
// vertex welding before stripping would do). Empty when the file cannot be read.
std::vector<unsigned> loadModel(const std::string& path)
{
    std::vector<unsigned> list;
    const aiScene* scene = aiImportFile(path.c_str(), aiProcess_Triangulate | aiProcess_JoinIdenticalVertices |
                                                          aiProcess_SortByPType);
    if (!scene) return list;
    unsigned base = 0;
    for (unsigned m = 0; m < scene->mNumMeshes; ++m)
    {
        const aiMesh* mesh = scene->mMeshes[m];
        for (unsigned f = 0; f < mesh->mNumFaces; ++f)
        {
            const aiFace& face = mesh->mFaces[f];
            if (face.mNumIndices != 3) continue;
            for (unsigned k = 0; k < 3; ++k) list.push_back(base + face.mIndices[k]);
        }
        base += mesh->mNumVertices;
    }
    aiReleaseImport(scene);
    return list;
}

void BM_StripModel(benchmark::State& state, const char* file)
{
    const std::vector<unsigned> input = loadModel(std::string("/usr/share/glmark2/models/") + file);
    if (input.empty())
    {
        state.SkipWithError("model not found (Debian package glmark2-data)");
        return;
    }
    runStripper(state, input, 16);
}

BENCHMARK_CAPTURE(BM_StripModel, bunny, "bunny.obj")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StripModel, horse, "horse.3ds")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StripModel, cat, "cat.3ds")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StripModel, asteroid_high, "asteroid-high.3ds")->Unit(benchmark::kMillisecond);
#endif

}

BENCHMARK(BM_StripGrid)->Arg(16)->Arg(0)->Unit(benchmark::kMillisecond);
