// Speed and quality of the triangle stripper next to meshoptimizer's vertex-cache optimiser
// followed by its stripifier (KIV_BENCH_HAVE_MESHOPT), on the same meshes: a regular grid of
// about one million triangles in row order, a grid of a quarter million triangles in shuffled
// order and, when built with Assimp (KIV_BENCH_HAVE_ASSIMP), the models of the glmark2-data
// package.
//
// Counters, the same for both sides:
//   items_per_second  input triangles handled per second;
//   indices/tri       indices written per input triangle (every strip plus the leftover list,
//                     or meshoptimizer's one stitched strip, restart indices included);
//   ACMR16            vertex-cache misses per triangle when the output is drawn in order
//                     through a 16-entry FIFO post-transform cache;
//   inputACMR16       the same for the unstripped input;
//   joined/tri        (ours) indices per triangle should the strips be joined into one with
//                     restart indices, like the peer's restart form;
//   listACMR16        (peer) ACMR of the cache-optimised list before it becomes a strip.
// Each run decodes its output back into triangles and checks that every input triangle is
// there exactly once with its winding; otherwise the case fails with an error.

#include "tri_stripper.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#ifdef KIV_BENCH_HAVE_ASSIMP
#include <assimp/cimport.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#endif

#ifdef KIV_BENCH_HAVE_MESHOPT
#include <meshoptimizer.h>
#endif

using namespace kivUtil::triangle_stripper;

namespace {

typedef std::array<unsigned, 3> Triangle;

// An indexed triangle list and the number of vertices its indices address, with what the
// checks compare against (filled in once by meshNamed()).
struct Mesh
{
    std::vector<unsigned> indices;
    std::size_t vertexCount = 0;
    std::vector<Triangle> sortedTriangles;  // canonical(), sorted
    double acmr16 = 0.0;                    // of the list drawn as it is
    std::size_t triangles() const { return indices.size() / 3; }
};

// ---- checking and measuring outputs ---------------------------------------------------------

// The triangle rotated so that its smallest index comes first: equal for the same triangle
// with the same winding, whichever corner it starts at.
Triangle canonical(unsigned a, unsigned b, unsigned c)
{
    if (b < a && b < c) return {b, c, a};
    if (c < a && c < b) return {c, a, b};
    return {a, b, c};
}

void appendListTriangles(const std::vector<unsigned>& list, std::vector<Triangle>& out)
{
    for (std::size_t i = 0; i + 2 < list.size(); i += 3) out.push_back(canonical(list[i], list[i + 1], list[i + 2]));
}

// Decodes a strip as the GL draws it (every second triangle with its first two corners
// swapped), starting afresh after each restart index; triangles with a repeated corner are
// the degenerate stitches between strips and are skipped.
void appendStripTriangles(const std::vector<unsigned>& strip, std::size_t count, bool useRestart, unsigned restart,
                          std::vector<Triangle>& out)
{
    std::size_t begin = 0;
    while (begin < count)
    {
        std::size_t end = begin;
        while (end < count && !(useRestart && strip[end] == restart)) ++end;
        for (std::size_t i = begin; i + 2 < end; ++i)
        {
            const unsigned a = strip[i], b = strip[i + 1], c = strip[i + 2];
            if (a == b || b == c || c == a) continue;
            out.push_back((i - begin) % 2 == 0 ? canonical(a, b, c) : canonical(b, a, c));
        }
        begin = end + 1;
    }
}

// True when output holds exactly the input's triangles (in any order, each with its winding).
bool sameTriangles(const Mesh& input, std::vector<Triangle> output)
{
    std::sort(output.begin(), output.end());
    return input.sortedTriangles == output;
}

// Draws indices through a FIFO post-transform cache of cacheSize entries (a ring: a miss
// overwrites the oldest entry, a hit changes nothing) and counts the misses. Restart
// indices reference no vertex and are skipped.
class FifoCache
{
    public:
        explicit FifoCache(std::size_t cacheSize) : _slots(cacheSize) {}

        void draw(const std::vector<unsigned>& indices, std::size_t count, bool useRestart = false,
                  unsigned restart = 0)
        {
            for (std::size_t i = 0; i < count; ++i)
            {
                const unsigned index = indices[i];
                if (useRestart && index == restart) continue;
                if (std::find(_slots.begin(), _slots.begin() + _filled, index) != _slots.begin() + _filled)
                    continue;
                ++_misses;
                if (_slots.empty()) continue;
                _slots[_oldest] = index;
                _oldest = (_oldest + 1) % _slots.size();
                if (_filled < _slots.size()) ++_filled;
            }
        }

        std::size_t misses() const { return _misses; }

    private:
        std::vector<unsigned> _slots;
        std::size_t _filled = 0;
        std::size_t _oldest = 0;
        std::size_t _misses = 0;
};

// ---- inputs ---------------------------------------------------------------------------------

// A w x h grid of quads, each split into two consistently wound triangles, in row order.
Mesh makeGrid(unsigned w, unsigned h)
{
    Mesh mesh;
    mesh.indices.reserve(std::size_t(w) * h * 6);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
        {
            const unsigned v00 = y * (w + 1) + x, v10 = v00 + 1, v01 = v00 + w + 1, v11 = v01 + 1;
            mesh.indices.insert(mesh.indices.end(), {v00, v10, v11, v00, v11, v01});
        }
    mesh.vertexCount = std::size_t(w + 1) * (h + 1);
    return mesh;
}

// The same triangles in a fixed pseudo-random order (no vertex locality left to exploit).
Mesh shuffleTriangles(Mesh mesh)
{
    std::mt19937 random(12345u);
    for (std::size_t i = mesh.triangles(); i > 1; --i)
    {
        const std::size_t j = random() % i;
        std::swap_ranges(mesh.indices.begin() + 3 * (i - 1), mesh.indices.begin() + 3 * i,
                         mesh.indices.begin() + 3 * j);
    }
    return mesh;
}

#ifdef KIV_BENCH_HAVE_ASSIMP
// All meshes of a model file as one indexed triangle list (identical vertices joined, as
// vertex welding before stripping would do; triangles that collapse to a line or a point
// are dropped since they draw nothing). Empty when the file cannot be read.
Mesh loadModel(const std::string& path)
{
    Mesh model;
    const aiScene* scene = aiImportFile(path.c_str(), aiProcess_Triangulate | aiProcess_JoinIdenticalVertices |
                                                          aiProcess_SortByPType);
    if (!scene) return model;
    unsigned base = 0;
    for (unsigned m = 0; m < scene->mNumMeshes; ++m)
    {
        const aiMesh* mesh = scene->mMeshes[m];
        for (unsigned f = 0; f < mesh->mNumFaces; ++f)
        {
            const aiFace& face = mesh->mFaces[f];
            if (face.mNumIndices != 3) continue;
            const unsigned a = base + face.mIndices[0], b = base + face.mIndices[1], c = base + face.mIndices[2];
            if (a == b || b == c || c == a) continue;
            model.indices.insert(model.indices.end(), {a, b, c});
        }
        base += mesh->mNumVertices;
    }
    model.vertexCount = base;
    aiReleaseImport(scene);
    return model;
}
#endif

// The named input, built or read once per process: "grid", "grid250k_shuffled" or a file of the
// glmark2 models folder. Empty when unavailable.
const Mesh& meshNamed(const std::string& name)
{
    static std::map<std::string, Mesh> meshes;
    auto found = meshes.find(name);
    if (found != meshes.end()) return found->second;
    Mesh mesh;
    if (name == "grid") mesh = makeGrid(707, 707);  // 999 698 triangles
    else if (name == "grid250k_shuffled") mesh = shuffleTriangles(makeGrid(354, 354));  // 250 632 triangles
#ifdef KIV_BENCH_HAVE_ASSIMP
    else mesh = loadModel("/usr/share/glmark2/models/" + name);
#endif
    if (!mesh.indices.empty())
    {
        appendListTriangles(mesh.indices, mesh.sortedTriangles);
        std::sort(mesh.sortedTriangles.begin(), mesh.sortedTriangles.end());
        FifoCache cache(16);
        cache.draw(mesh.indices, mesh.indices.size());
        mesh.acmr16 = double(cache.misses()) / double(mesh.triangles());
    }
    return meshes.emplace(name, std::move(mesh)).first->second;
}

const Mesh* inputOrError(benchmark::State& state, const char* name)
{
    const Mesh& mesh = meshNamed(name);
    if (mesh.indices.empty())
    {
        state.SkipWithError("model not found (Debian package glmark2-data)");
        return nullptr;
    }
    return &mesh;
}

// ---- our stripper ----------------------------------------------------------------------------

// Strips the input once per iteration with the simulated cache size given as argument (0: no
// cache simulation), then checks and measures the last output.
void BM_Stripper(benchmark::State& state, const char* name)
{
    const Mesh* input = inputOrError(state, name);
    if (!input) return;
    const std::size_t triangles = input->triangles();
    primitives_vector out;
    for (auto _ : state)
    {
        try
        {
            tri_stripper stripper(input->indices);
            stripper.setCacheSize(static_cast<unsigned>(state.range(0)));
            stripper.setMinStripSize(2);
            stripper.makeStrips(&out);
        }
        catch (...)
        {
            state.SkipWithError("the stripper threw");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    if (state.error_occurred()) return;

    std::vector<Triangle> decoded;
    decoded.reserve(triangles);
    std::size_t indices = 0, strips = 0;
    FifoCache cache(16);
    for (const output_primitive& p : out)
    {
        if (p.type == TRIANGLE_STRIP)
        {
            appendStripTriangles(p.indices, p.indices.size(), false, 0, decoded);
            ++strips;
        }
        else
        {
            appendListTriangles(p.indices, decoded);
        }
        indices += p.indices.size();
        cache.draw(p.indices, p.indices.size());
    }
    if (!sameTriangles(*input, std::move(decoded)))
    {
        state.SkipWithError("the strips and list do not hold every input triangle once with its winding");
        return;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * triangles));
    state.counters["indices/tri"] = double(indices) / double(triangles);
    state.counters["ACMR16"] = double(cache.misses()) / double(triangles);
    state.counters["inputACMR16"] = input->acmr16;
    state.counters["groups"] = double(out.size());
    // Indices per triangle should the strips be drawn as one, joined by restart indices
    // (compare with the peer's restart form).
    state.counters["joined/tri"] = double(indices + (strips > 0 ? strips - 1 : 0)) / double(triangles);
}

// ---- the peer: meshoptimizer -----------------------------------------------------------------

#ifdef KIV_BENCH_HAVE_MESHOPT
// Per iteration: meshopt_optimizeVertexCache, then meshopt_stripify of its output into one
// strip, joined with degenerate triangles (argument 0) or with restart indices 0xffffffff
// (argument 1). Output buffers are sized once, outside the timed loop.
void BM_Meshopt(benchmark::State& state, const char* name)
{
    const Mesh* input = inputOrError(state, name);
    if (!input) return;
    const bool useRestart = state.range(0) != 0;
    const unsigned restart = useRestart ? ~0u : 0u;
    const std::size_t triangles = input->triangles();
    std::vector<unsigned> optimized(input->indices.size());
    std::vector<unsigned> strip(meshopt_stripifyBound(input->indices.size()));
    std::size_t stripSize = 0;
    for (auto _ : state)
    {
        meshopt_optimizeVertexCache(optimized.data(), input->indices.data(), input->indices.size(),
                                    input->vertexCount);
        stripSize = meshopt_stripify(strip.data(), optimized.data(), optimized.size(), input->vertexCount, restart);
        benchmark::DoNotOptimize(strip.data());
    }

    std::vector<Triangle> decoded;
    decoded.reserve(triangles);
    appendStripTriangles(strip, stripSize, useRestart, restart, decoded);
    if (stripSize > strip.size() || !sameTriangles(*input, std::move(decoded)))
    {
        state.SkipWithError("the strip does not hold every input triangle once with its winding");
        return;
    }
    FifoCache cache(16), listCache(16);
    cache.draw(strip, stripSize, useRestart, restart);
    listCache.draw(optimized, optimized.size());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * triangles));
    state.counters["indices/tri"] = double(stripSize) / double(triangles);
    state.counters["ACMR16"] = double(cache.misses()) / double(triangles);
    state.counters["inputACMR16"] = input->acmr16;
    // ACMR of the cache-optimised list before it becomes a strip.
    state.counters["listACMR16"] = double(listCache.misses()) / double(triangles);
}
#endif

}

// The million-triangle cases run one iteration per repetition (use --benchmark_repetitions
// for steadier figures), so a short pass, as the sanitizer smoke run makes, stays short.
BENCHMARK_CAPTURE(BM_Stripper, grid, "grid")->ArgName("cache")->Arg(16)->Arg(0)->Iterations(1)
    ->Unit(benchmark::kMillisecond);
#ifdef KIV_BENCH_HAVE_MESHOPT
BENCHMARK_CAPTURE(BM_Meshopt, grid, "grid")->ArgName("restart")->Arg(0)->Arg(1)->Iterations(1)
    ->Unit(benchmark::kMillisecond);
#endif

#ifdef KIV_BENCH_HAVE_MESHOPT
#define KIV_BENCH_MESH(id, name)                                                                               \
    BENCHMARK_CAPTURE(BM_Stripper, id, name)->ArgName("cache")->Arg(16)->Unit(benchmark::kMillisecond);         \
    BENCHMARK_CAPTURE(BM_Meshopt, id, name)->ArgName("restart")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)
#else
#define KIV_BENCH_MESH(id, name) \
    BENCHMARK_CAPTURE(BM_Stripper, id, name)->ArgName("cache")->Arg(16)->Unit(benchmark::kMillisecond)
#endif

KIV_BENCH_MESH(grid250k_shuffled, "grid250k_shuffled");
#ifdef KIV_BENCH_HAVE_ASSIMP
KIV_BENCH_MESH(bunny, "bunny.obj");
KIV_BENCH_MESH(horse, "horse.3ds");
KIV_BENCH_MESH(cat, "cat.3ds");
KIV_BENCH_MESH(asteroid_high, "asteroid-high.3ds");
#endif
