// Speed and accuracy of the Simplifier next to meshoptimizer's meshopt_simplify
// (KIV_BENCH_HAVE_MESHOPT) on the same meshes: a closed, wavy torus of about one million
// triangles and, when built with Assimp (KIV_BENCH_HAVE_ASSIMP), the glmark2 bunny; each to
// 50% and to 10% of its triangles.
//
// Ours runs with smoothing and stripping off (the peer does neither), so both sides do the
// same job: an indexed triangle list in, a smaller one out. The time of ours includes
// reading the geometry into its mesh and writing the result back.
//
// Counters, the same for both sides:
//   items_per_second  input triangles handled per second;
//   out/in            output triangles over input triangles;
//   maxDist, meanDist distance from points sampled on the output (its vertices and the
//                     centroids of its triangles) to the input surface, over the diagonal
//                     of the input's bounding box.

#include <kivUtil/Simplifier>

#include <kiv/Geometry>
#include <kiv/PrimitiveSet>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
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

// Sanitizer builds (the CI smoke run) use a torus of 10 000 triangles: the full one takes
// minutes there.
#if defined(__SANITIZE_ADDRESS__)
#define KIV_BENCH_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIV_BENCH_SANITIZED 1
#endif
#endif

namespace {

struct Mesh
{
    std::vector<float> positions; // 3 per vertex
    std::vector<unsigned int> indices;
    std::size_t vertexCount() const { return positions.size() / 3; }
    std::size_t triangles() const { return indices.size() / 3; }
};

/** A torus (radii 1 and 0.4) with ripples on its surface, rings x segments quads. */
Mesh wavyTorus(unsigned int rings, unsigned int segments)
{
    Mesh mesh;
    const double pi = 3.14159265358979323846;
    for (unsigned int i = 0; i < rings; ++i)
    {
        const double u = 2 * pi * i / rings;
        for (unsigned int j = 0; j < segments; ++j)
        {
            const double v = 2 * pi * j / segments;
            const double r = 0.4 + 0.03 * std::sin(7 * u) * std::cos(5 * v) + 0.01 * std::sin(31 * u + 17 * v);
            mesh.positions.push_back(static_cast<float>((1.0 + r * std::cos(v)) * std::cos(u)));
            mesh.positions.push_back(static_cast<float>((1.0 + r * std::cos(v)) * std::sin(u)));
            mesh.positions.push_back(static_cast<float>(r * std::sin(v)));
        }
    }
    for (unsigned int i = 0; i < rings; ++i)
        for (unsigned int j = 0; j < segments; ++j)
        {
            const unsigned int a = i * segments + j, b = i * segments + (j + 1) % segments;
            const unsigned int c = ((i + 1) % rings) * segments + j, d = ((i + 1) % rings) * segments + (j + 1) % segments;
            for (unsigned int k : { a, c, d, a, d, b }) mesh.indices.push_back(k);
        }
    return mesh;
}

#ifdef KIV_BENCH_HAVE_ASSIMP
Mesh loadModel(const std::string& path)
{
    Mesh mesh;
    const aiScene* scene = aiImportFile(path.c_str(), aiProcess_Triangulate | aiProcess_JoinIdenticalVertices);
    if (!scene) return mesh;
    for (unsigned int m = 0; m < scene->mNumMeshes; ++m)
    {
        const aiMesh* in = scene->mMeshes[m];
        const unsigned int base = static_cast<unsigned int>(mesh.vertexCount());
        for (unsigned int i = 0; i < in->mNumVertices; ++i)
            for (unsigned int k = 0; k < 3; ++k) mesh.positions.push_back(in->mVertices[i][k]);
        for (unsigned int f = 0; f < in->mNumFaces; ++f)
            if (in->mFaces[f].mNumIndices == 3)
                for (unsigned int k = 0; k < 3; ++k) mesh.indices.push_back(base + in->mFaces[f].mIndices[k]);
    }
    aiReleaseImport(scene);
    return mesh;
}
#endif

const Mesh& meshNamed(const std::string& name)
{
    static std::map<std::string, Mesh> cache;
    auto found = cache.find(name);
    if (found != cache.end()) return found->second;
    Mesh mesh;
#ifdef KIV_BENCH_SANITIZED
    if (name == "torus") mesh = wavyTorus(100, 50);
#else
    if (name == "torus") mesh = wavyTorus(1000, 500);
#endif
#ifdef KIV_BENCH_HAVE_ASSIMP
    else mesh = loadModel("/usr/share/glmark2/models/" + name);
#endif
    return cache.emplace(name, std::move(mesh)).first->second;
}

kiv::ref_ptr<kiv::Geometry> geometryOf(const Mesh& mesh)
{
    kiv::ref_ptr<kiv::Geometry> g = new kiv::Geometry;
    kiv::ref_ptr<kiv::Vec3Array> v = new kiv::Vec3Array(static_cast<unsigned int>(mesh.vertexCount()));
    for (std::size_t i = 0; i < mesh.vertexCount(); ++i)
        (*v)[i].set(mesh.positions[3 * i], mesh.positions[3 * i + 1], mesh.positions[3 * i + 2]);
    g->setVertexArray(v.get());
    g->addPrimitiveSet(new kiv::DrawElementsUInt(GL_TRIANGLES, mesh.indices.begin(), mesh.indices.end()));
    return g;
}

// ---- distance of an output to the input surface ---------------------------------------------

typedef std::array<double, 3> P3;

P3 sub(const P3& a, const P3& b) { return { a[0] - b[0], a[1] - b[1], a[2] - b[2] }; }
double dot(const P3& a, const P3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

/** Squared distance from p to triangle abc (closest point by the triangle's regions). */
double distance2ToTriangle(const P3& p, const P3& a, const P3& b, const P3& c)
{
    const P3 ab = sub(b, a), ac = sub(c, a), ap = sub(p, a);
    const double d1 = dot(ab, ap), d2 = dot(ac, ap);
    P3 q;
    if (d1 <= 0 && d2 <= 0) q = a;
    else
    {
        const P3 bp = sub(p, b);
        const double d3 = dot(ab, bp), d4 = dot(ac, bp);
        const P3 cp = sub(p, c);
        const double d5 = dot(ab, cp), d6 = dot(ac, cp);
        const double vc = d1 * d4 - d3 * d2, vb = d5 * d2 - d1 * d6, va = d3 * d6 - d5 * d4;
        if (d3 >= 0 && d4 <= d3) q = b;
        else if (d6 >= 0 && d5 <= d6) q = c;
        else if (vc <= 0 && d1 >= 0 && d3 <= 0) { const double t = d1 / (d1 - d3); q = { a[0] + t * ab[0], a[1] + t * ab[1], a[2] + t * ab[2] }; }
        else if (vb <= 0 && d2 >= 0 && d6 <= 0) { const double t = d2 / (d2 - d6); q = { a[0] + t * ac[0], a[1] + t * ac[1], a[2] + t * ac[2] }; }
        else if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0)
        {
            const double t = (d4 - d3) / ((d4 - d3) + (d5 - d6));
            q = { b[0] + t * (c[0] - b[0]), b[1] + t * (c[1] - b[1]), b[2] + t * (c[2] - b[2]) };
        }
        else
        {
            const double denom = 1.0 / (va + vb + vc);
            const double v = vb * denom, w = vc * denom;
            q = { a[0] + ab[0] * v + ac[0] * w, a[1] + ab[1] * v + ac[1] * w, a[2] + ab[2] * v + ac[2] * w };
        }
    }
    const P3 d = sub(p, q);
    return dot(d, d);
}

/** The input's triangles in a uniform grid of cells, each triangle in every cell its box
  * touches; a query searches rings of cells outwards until no nearer triangle can exist. */
class SurfaceDistance
{
    public:
        explicit SurfaceDistance(const Mesh& mesh) : _mesh(mesh)
        {
            for (int k = 0; k < 3; ++k) { _lo[k] = 1e300; _hi[k] = -1e300; }
            for (std::size_t i = 0; i < mesh.positions.size(); ++i)
            {
                _lo[i % 3] = std::min(_lo[i % 3], double(mesh.positions[i]));
                _hi[i % 3] = std::max(_hi[i % 3], double(mesh.positions[i]));
            }
            _diagonal = std::sqrt(dot(sub(_hi, _lo), sub(_hi, _lo)));
            _cell = _diagonal / 128.0;
            for (int k = 0; k < 3; ++k) _n[k] = std::max(1, int((_hi[k] - _lo[k]) / _cell) + 1);
            _cells.resize(std::size_t(_n[0]) * _n[1] * _n[2]);
            for (std::size_t t = 0; t < mesh.triangles(); ++t)
            {
                int lo[3], hi[3];
                for (int k = 0; k < 3; ++k)
                {
                    double mn = 1e300, mx = -1e300;
                    for (int c = 0; c < 3; ++c)
                    {
                        const double x = mesh.positions[3 * mesh.indices[3 * t + c] + k];
                        mn = std::min(mn, x);
                        mx = std::max(mx, x);
                    }
                    lo[k] = cellOf(mn, k);
                    hi[k] = cellOf(mx, k);
                }
                for (int x = lo[0]; x <= hi[0]; ++x)
                    for (int y = lo[1]; y <= hi[1]; ++y)
                        for (int z = lo[2]; z <= hi[2]; ++z) _cells[index(x, y, z)].push_back(static_cast<unsigned int>(t));
            }
        }

        double diagonal() const { return _diagonal; }

        double distance(const P3& p) const
        {
            const int c[3] = { cellOf(p[0], 0), cellOf(p[1], 1), cellOf(p[2], 2) };
            double best = 1e300;
            for (int ring = 0; ring < std::max(_n[0], std::max(_n[1], _n[2])); ++ring)
            {
                for (int x = c[0] - ring; x <= c[0] + ring; ++x)
                    for (int y = c[1] - ring; y <= c[1] + ring; ++y)
                        for (int z = c[2] - ring; z <= c[2] + ring; ++z)
                        {
                            if (std::max(std::abs(x - c[0]), std::max(std::abs(y - c[1]), std::abs(z - c[2]))) != ring) continue;
                            if (x < 0 || y < 0 || z < 0 || x >= _n[0] || y >= _n[1] || z >= _n[2]) continue;
                            for (unsigned int t : _cells[index(x, y, z)]) best = std::min(best, distance2ToTriangle(p, vertex(t, 0), vertex(t, 1), vertex(t, 2)));
                        }
                // Every triangle nearer than ring * cell has been seen.
                if (best < 1e300 && std::sqrt(best) <= ring * _cell) break;
            }
            return std::sqrt(best);
        }

    private:
        int cellOf(double x, int k) const { return std::min(_n[k] - 1, std::max(0, int((x - _lo[k]) / _cell))); }
        std::size_t index(int x, int y, int z) const { return (std::size_t(z) * _n[1] + y) * _n[0] + x; }
        P3 vertex(unsigned int t, int c) const
        {
            const float* v = &_mesh.positions[3 * std::size_t(_mesh.indices[3 * std::size_t(t) + c])];
            return { v[0], v[1], v[2] };
        }

        const Mesh& _mesh;
        P3 _lo, _hi;
        double _diagonal = 0.0, _cell = 1.0;
        int _n[3];
        std::vector<std::vector<unsigned int>> _cells;
};

/** Largest and mean distance of the output's samples to the input, over the diagonal; at
  * most about 20 000 samples, spread evenly over the output. */
void reportDistance(benchmark::State& state, const Mesh& input, const std::vector<float>& positions,
                    const std::vector<unsigned int>& indices)
{
    static std::map<const Mesh*, SurfaceDistance*> grids;
    SurfaceDistance*& grid = grids[&input];
    if (!grid) grid = new SurfaceDistance(input);
    std::vector<P3> samples;
    const std::size_t tris = indices.size() / 3;
    const std::size_t step = std::max<std::size_t>(1, (tris + positions.size() / 3) / 20000);
    for (std::size_t t = 0; t < tris; t += step)
    {
        P3 c = { 0, 0, 0 };
        for (int k = 0; k < 3; ++k)
            for (int j = 0; j < 3; ++j) c[j] += positions[3 * std::size_t(indices[3 * t + k]) + j] / 3.0;
        samples.push_back(c);
    }
    for (std::size_t v = 0; v < positions.size() / 3; v += step) samples.push_back({ positions[3 * v], positions[3 * v + 1], positions[3 * v + 2] });
    double maxD = 0.0, sum = 0.0;
    for (const P3& p : samples)
    {
        const double d = grid->distance(p);
        maxD = std::max(maxD, d);
        sum += d;
    }
    state.counters["maxDist"] = maxD / grid->diagonal();
    state.counters["meanDist"] = samples.empty() ? 0.0 : sum / samples.size() / grid->diagonal();
    state.counters["out/in"] = double(tris) / input.triangles();
}

// ---- the two sides ----------------------------------------------------------------------------

void BM_Simplifier(benchmark::State& state, const char* name)
{
    const Mesh& mesh = meshNamed(name);
    if (mesh.triangles() == 0)
    {
        state.SkipWithError("mesh not available");
        return;
    }
    const float ratio = static_cast<float>(state.range(0)) / 100.0f;
    kiv::ref_ptr<kiv::Geometry> g;
    for (auto _ : state)
    {
        state.PauseTiming();
        g = geometryOf(mesh);
        state.ResumeTiming();
        kivUtil::Simplifier simplifier(ratio);
        simplifier.setSmoothing(false);
        simplifier.setDoTriStrip(false);
        simplifier.simplify(*g);
        benchmark::DoNotOptimize(g.get());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * mesh.triangles()));

    const kiv::Vec3Array& v = static_cast<const kiv::Vec3Array&>(*g->getVertexArray());
    std::vector<float> positions;
    for (const kiv::Vec3& p : v) positions.insert(positions.end(), { p.x(), p.y(), p.z() });
    const kiv::PrimitiveSet* pset = g->getNumPrimitiveSets() ? g->getPrimitiveSet(0) : nullptr;
    std::vector<unsigned int> indices;
    for (unsigned int i = 0; pset && i < pset->getNumIndices(); ++i) indices.push_back(pset->index(i));
    if (indices.empty() || indices.size() % 3 != 0 || *std::max_element(indices.begin(), indices.end()) >= v.size())
    {
        state.SkipWithError("malformed output");
        return;
    }
    reportDistance(state, mesh, positions, indices);
}

#ifdef KIV_BENCH_HAVE_MESHOPT
void BM_Meshopt(benchmark::State& state, const char* name)
{
    const Mesh& mesh = meshNamed(name);
    if (mesh.triangles() == 0)
    {
        state.SkipWithError("mesh not available");
        return;
    }
    const float ratio = static_cast<float>(state.range(0)) / 100.0f;
    const std::size_t target = static_cast<std::size_t>(mesh.indices.size() * ratio) / 3 * 3;
    std::vector<unsigned int> out(mesh.indices.size());
    std::size_t count = 0;
    for (auto _ : state)
    {
        count = meshopt_simplify(out.data(), mesh.indices.data(), mesh.indices.size(), mesh.positions.data(),
                                 mesh.vertexCount(), 3 * sizeof(float), target, 1.0f, 0, nullptr);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * mesh.triangles()));
    out.resize(count);
    reportDistance(state, mesh, mesh.positions, out);
}
#endif

}

// The million-triangle torus runs once per case (a second changes nothing but the time
// taken), so a short pass, as the sanitizer smoke run makes, stays short.
BENCHMARK_CAPTURE(BM_Simplifier, torus, "torus")->ArgName("percent")->Arg(50)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);
#ifdef KIV_BENCH_HAVE_MESHOPT
BENCHMARK_CAPTURE(BM_Meshopt, torus, "torus")->ArgName("percent")->Arg(50)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);
#endif
#ifdef KIV_BENCH_HAVE_ASSIMP
BENCHMARK_CAPTURE(BM_Simplifier, bunny, "bunny.obj")->ArgName("percent")->Arg(50)->Arg(10)->Unit(benchmark::kMillisecond);
#ifdef KIV_BENCH_HAVE_MESHOPT
BENCHMARK_CAPTURE(BM_Meshopt, bunny, "bunny.obj")->ArgName("percent")->Arg(50)->Arg(10)->Unit(benchmark::kMillisecond);
#endif
#endif
