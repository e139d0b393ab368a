// Smooth vertex normals: SmoothingVisitor::smooth on a UV sphere of about 130 000
// triangles, side by side with a plain loop that accumulates each triangle's area-weighted
// normal into its three vertex indices and normalises (the peer: no grouping of vertices by
// position, no checks, no functor dispatch). Reported as triangles per second. Each run
// checks that both agree wherever the mesh has no repeated positions.

#include <kivUtil/SmoothingVisitor>

#include <kiv/Geometry>

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

struct Sphere
{
    kiv::ref_ptr<kiv::Vec3Array> vertices = new kiv::Vec3Array;
    std::vector<unsigned int> triangles;
    unsigned int rings = 0, segments = 0;
};

// Rings of latitude (no pole rows) with a duplicated seam column, counter-clockwise.
const Sphere& sphere()
{
    static const Sphere instance = []
    {
        Sphere m;
        m.rings = 256;
        m.segments = 256;
        const double pi = 3.14159265358979323846;
        for (unsigned int r = 0; r <= m.rings; ++r)
        {
            const double lat = -pi / 2 + pi * (r + 0.5) / (m.rings + 1);
            for (unsigned int s = 0; s <= m.segments; ++s)
            {
                const double lon = 2 * pi * (s % m.segments) / m.segments;
                m.vertices->push_back(kiv::Vec3(float(std::cos(lat) * std::cos(lon)), float(std::cos(lat) * std::sin(lon)),
                                                float(std::sin(lat))));
            }
        }
        const unsigned int row = m.segments + 1;
        for (unsigned int r = 0; r < m.rings; ++r)
            for (unsigned int s = 0; s < m.segments; ++s)
            {
                const unsigned int a = r * row + s, b = a + 1, c = a + row, d = c + 1;
                m.triangles.insert(m.triangles.end(), { a, b, d, a, d, c });
            }
        return m;
    }();
    return instance;
}

kiv::ref_ptr<kiv::Geometry> makeGeometry()
{
    kiv::ref_ptr<kiv::Geometry> geometry = new kiv::Geometry;
    geometry->setVertexArray(sphere().vertices.get());
    geometry->addPrimitiveSet(new kiv::DrawElementsUInt(GL_TRIANGLES, sphere().triangles.begin(), sphere().triangles.end()));
    return geometry;
}

void plainSmooth(const kiv::Vec3Array& v, const std::vector<unsigned int>& tris, std::vector<kiv::Vec3>& normals)
{
    normals.assign(v.size(), kiv::Vec3(0.0f, 0.0f, 0.0f));
    for (std::size_t i = 0; i + 2 < tris.size(); i += 3)
    {
        const unsigned int a = tris[i], b = tris[i + 1], c = tris[i + 2];
        const kiv::Vec3 n = (v[b] - v[a]) ^ (v[c] - v[a]);
        normals[a] += n;
        normals[b] += n;
        normals[c] += n;
    }
    for (kiv::Vec3& n : normals) n.normalize();
}

void BM_SmoothingVisitor(benchmark::State& state)
{
    kiv::ref_ptr<kiv::Geometry> geometry = makeGeometry();
    for (auto _ : state)
    {
        kivUtil::SmoothingVisitor::smooth(*geometry);
        benchmark::DoNotOptimize(geometry->getNormalArray());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(sphere().triangles.size() / 3));

    // Check: away from the seam (whose positions repeat) both computations agree.
    std::vector<kiv::Vec3> reference;
    plainSmooth(*sphere().vertices, sphere().triangles, reference);
    const kiv::Vec3Array& normals = *static_cast<kiv::Vec3Array*>(geometry->getNormalArray());
    const unsigned int row = sphere().segments + 1;
    for (unsigned int i = 0; i < normals.size(); ++i)
    {
        const unsigned int s = i % row;
        if (s == 0 || s == sphere().segments) continue;
        if ((normals[i] - reference[i]).length() > 1e-5f)
        {
            state.SkipWithError("smooth normals differ from the plain accumulation");
            return;
        }
    }
}

void BM_PlainAccumulationLoop(benchmark::State& state)
{
    std::vector<kiv::Vec3> normals;
    for (auto _ : state)
    {
        plainSmooth(*sphere().vertices, sphere().triangles, normals);
        benchmark::DoNotOptimize(normals.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(sphere().triangles.size() / 3));
    if (std::fabs(normals[normals.size() / 2].length() - 1.0f) > 1e-5f) state.SkipWithError("normal not unit length");
}

}

BENCHMARK(BM_SmoothingVisitor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainAccumulationLoop)->Unit(benchmark::kMillisecond);
