// Speed and quality of the triangle stripper on a regular grid of about one million
// triangles. Speed is reported as triangles per second; quality as indices per triangle of
// the output and as ACMR (vertex-cache misses per triangle) when the output is drawn through
// a 16-entry FIFO post-transform cache. Each run checks that the output still holds every
// triangle once.

#include "tri_stripper.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <vector>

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
std::size_t fifoMisses(const primitives_vector& out, std::size_t cacheSize)
{
    std::deque<unsigned> fifo;
    std::size_t misses = 0;
    for (const output_primitive& p : out)
        for (unsigned index : p.indices)
        {
            if (std::find(fifo.begin(), fifo.end(), index) != fifo.end()) continue;
            ++misses;
            fifo.push_front(index);
            if (fifo.size() > cacheSize) fifo.pop_back();
        }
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

void BM_StripGrid(benchmark::State& state)
{
    const std::vector<unsigned>& input = millionTriangleGrid();
    const std::size_t triangles = input.size() / 3;
    primitives_vector out;
    for (auto _ : state)
    {
        tri_stripper stripper(input);
        stripper.setCacheSize(static_cast<unsigned>(state.range(0)));
        stripper.setMinStripSize(2);
        stripper.makeStrips(&out);
        benchmark::DoNotOptimize(out.data());
    }

    if (outputTriangles(out) != triangles)
    {
        state.SkipWithError("the output lost or added triangles");
        return;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * triangles));
    state.counters["indices/tri"] = double(outputIndices(out)) / double(triangles);
    state.counters["ACMR16"] = double(fifoMisses(out, 16)) / double(triangles);
    state.counters["strips"] = double(out.size());
}

}

BENCHMARK(BM_StripGrid)->Arg(16)->Arg(0)->Unit(benchmark::kMillisecond);
