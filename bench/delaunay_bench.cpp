// Delaunay triangulation: DelaunayTriangulator::triangulate on uniformly random points and
// on a square grid (every cell's four corners on one circle), side by side with CGAL's
// Delaunay_triangulation_2 (exact predicates, inexact constructions; its range insert
// sorts the points spatially first) on the same points (KIV_BENCH_HAVE_CGAL). Reported as
// points per second. Each run checks that the library's triangles are counter-clockwise,
// cover the hull's area and, against CGAL, that both give the same number of triangles.
//
// Sizes: 10 000 random points and a 100 x 100 grid by default (the smoke run stays brief);
// KIV_BENCH_LARGE=1 adds 1 000 000 random points and a 1000 x 1000 grid.

#include <kivUtil/DelaunayTriangulator>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#ifdef KIV_BENCH_HAVE_CGAL
#include <CGAL/Delaunay_triangulation_2.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#endif

namespace {

std::vector<kiv::Vec3> randomPoints(std::size_t n)
{
    std::mt19937 rng(12345);
    std::uniform_real_distribution<float> u(0.0f, 1000.0f);
    std::vector<kiv::Vec3> p(n);
    for (kiv::Vec3& q : p) q.set(u(rng), u(rng), u(rng) * 0.01f);
    return p;
}

std::vector<kiv::Vec3> gridPoints(std::size_t side)
{
    std::vector<kiv::Vec3> p;
    p.reserve(side * side);
    for (std::size_t j = 0; j < side; ++j)
        for (std::size_t i = 0; i < side; ++i) p.push_back(kiv::Vec3(float(i), float(j), 0.0f));
    // Shuffled, so that the input order gives neither method a head start.
    std::shuffle(p.begin(), p.end(), std::mt19937(7));
    return p;
}

const std::vector<kiv::Vec3>& points(int kind, std::size_t size)
{
    static std::vector<kiv::Vec3> cache[2][2];
    std::vector<kiv::Vec3>& slot = cache[kind][size > 100000 ? 1 : 0];
    if (slot.empty()) slot = kind == 0 ? randomPoints(size) : gridPoints(static_cast<std::size_t>(std::lround(std::sqrt(double(size)))));
    return slot;
}

/** Counter-clockwise triangles whose areas add up to the hull's; returns the count. */
long checkTriangulation(const kiv::Vec3Array& p, const kiv::DrawElementsUInt& t, double hullArea, benchmark::State& state)
{
    double area = 0.0;
    for (std::size_t i = 0; i + 2 < t.size(); i += 3)
    {
        const kiv::Vec3& a = p[t[i]];
        const kiv::Vec3& b = p[t[i + 1]];
        const kiv::Vec3& c = p[t[i + 2]];
        const double o = (double(b.x()) - a.x()) * (double(c.y()) - a.y()) - (double(b.y()) - a.y()) * (double(c.x()) - a.x());
        if (!(o > 0.0))
        {
            state.SkipWithError("a triangle is not counter-clockwise");
            return -1;
        }
        area += 0.5 * o;
    }
    if (std::fabs(area - hullArea) > 1e-4 * hullArea)
    {
        state.SkipWithError("the triangles do not cover the hull");
        return -1;
    }
    return static_cast<long>(t.size() / 3);
}

double hullAreaOf(const std::vector<kiv::Vec3>& input)
{
    std::vector<kiv::Vec3> p = input;
    std::sort(p.begin(), p.end());
    std::vector<kiv::Vec3> h;
    for (int pass = 0; pass < 2; ++pass)
    {
        const std::size_t start = h.size();
        for (const kiv::Vec3& q : p)
        {
            while (h.size() >= start + 2)
            {
                const kiv::Vec3& a = h[h.size() - 2];
                const kiv::Vec3& b = h[h.size() - 1];
                if ((double(b.x()) - a.x()) * (double(q.y()) - a.y()) - (double(b.y()) - a.y()) * (double(q.x()) - a.x()) > 0) break;
                h.pop_back();
            }
            h.push_back(q);
        }
        h.pop_back();
        std::reverse(p.begin(), p.end());
    }
    double area = 0.0;
    for (std::size_t i = 0; i < h.size(); ++i)
        area += 0.5 * (double(h[i].x()) * h[(i + 1) % h.size()].y() - double(h[(i + 1) % h.size()].x()) * h[i].y());
    return area;
}

long cgalTriangles(const std::vector<kiv::Vec3>& input);

void BM_Delaunay(benchmark::State& state)
{
    const std::vector<kiv::Vec3>& input = points(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    const double hullArea = hullAreaOf(input);
    long triangles = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        kiv::ref_ptr<kiv::Vec3Array> array = new kiv::Vec3Array(input.begin(), input.end());
        kiv::ref_ptr<kivUtil::DelaunayTriangulator> dt = new kivUtil::DelaunayTriangulator(array.get());
        state.ResumeTiming();
        if (!dt->triangulate())
        {
            state.SkipWithError("triangulate() failed");
            return;
        }
        state.PauseTiming();
        triangles = checkTriangulation(*array, *dt->getTriangles(), hullArea, state);
        if (triangles < 0) return;
        state.ResumeTiming();
    }
#ifdef KIV_BENCH_HAVE_CGAL
    if (triangles >= 0 && triangles != cgalTriangles(input)) state.SkipWithError("CGAL gives another number of triangles");
#endif
    state.counters["triangles"] = static_cast<double>(triangles);
    state.SetItemsProcessed(state.iterations() * static_cast<long>(input.size()));
}

#ifdef KIV_BENCH_HAVE_CGAL
typedef CGAL::Exact_predicates_inexact_constructions_kernel Kernel;
typedef CGAL::Delaunay_triangulation_2<Kernel> Triangulation;

long cgalTriangles(const std::vector<kiv::Vec3>& input)
{
    std::vector<Kernel::Point_2> p;
    p.reserve(input.size());
    for (const kiv::Vec3& q : input) p.emplace_back(q.x(), q.y());
    Triangulation t;
    t.insert(p.begin(), p.end());
    return static_cast<long>(t.number_of_faces());
}

void BM_CGAL(benchmark::State& state)
{
    const std::vector<kiv::Vec3>& input = points(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    long faces = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        std::vector<Kernel::Point_2> p;
        p.reserve(input.size());
        for (const kiv::Vec3& q : input) p.emplace_back(q.x(), q.y());
        state.ResumeTiming();
        Triangulation t;
        t.insert(p.begin(), p.end());
        faces = static_cast<long>(t.number_of_faces());
        benchmark::DoNotOptimize(faces);
    }
    state.counters["triangles"] = static_cast<double>(faces);
    state.SetItemsProcessed(state.iterations() * static_cast<long>(input.size()));
}
#else
long cgalTriangles(const std::vector<kiv::Vec3>&) { return -1; }
#endif

void sizes(benchmark::internal::Benchmark* b)
{
    // range(0): 0 random points, 1 grid; range(1): number of points.
    b->Args({ 0, 10000 })->Args({ 1, 10000 });
    const char* large = std::getenv("KIV_BENCH_LARGE");
    if (large && *large && *large != '0') b->Args({ 0, 1000000 })->Args({ 1, 1000000 });
    b->Unit(benchmark::kMillisecond);
}

}

BENCHMARK(BM_Delaunay)->Apply(sizes);
#ifdef KIV_BENCH_HAVE_CGAL
BENCHMARK(BM_CGAL)->Apply(sizes);
#endif
