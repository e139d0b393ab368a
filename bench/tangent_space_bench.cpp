// Tangent frames: TangentSpaceGenerator::generate on a UV sphere of about 130 000
// triangles, side by side with a plain loop (the peer) that accumulates each triangle's
// texture-space derivatives dP/ds, dP/dt per vertex index, then orthogonalises against the
// face-normal sum. Reported as triangles per second. Each run checks that both give
// tangents pointing the same way away from the poles and the seam.

#include <kivUtil/TangentSpaceGenerator>

#include <kiv/Geometry>

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

// The arrays are reference-counted so that a Geometry can hold them directly, while triangles is a
// plain index list that both sides of the comparison read.
struct Sphere
{
    kiv::ref_ptr<kiv::Vec3Array> vertices = new kiv::Vec3Array;
    kiv::ref_ptr<kiv::Vec2Array> texCoords = new kiv::Vec2Array;
    std::vector<unsigned int> triangles;
    unsigned int rings = 0, segments = 0;
};

// Builds the mesh on the first call and returns the same instance afterwards, so both benchmarks
// measure identical data: 257 x 257 vertices and 256 x 256 x 2 = 131072 triangles.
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
            // The half-step offset keeps every ring off the poles: r = 0 gives -pi/2 + pi * 0.5 /
            // 257, so cos(lat) stays above zero and no ring shrinks to a point.
            const double lat = -pi / 2 + pi * (r + 0.5) / (m.rings + 1);
            // Runs to s == segments inclusive, which repeats the positions of s = 0 with texture
            // coordinate 1 instead of 0. Without that extra column the last quads would span the
            // texture backwards.
            for (unsigned int s = 0; s <= m.segments; ++s)
            {
                const double lon = 2 * pi * s / m.segments;
                m.vertices->push_back(kiv::Vec3(float(std::cos(lat) * std::cos(lon)), float(std::cos(lat) * std::sin(lon)),
                                                float(std::sin(lat))));
                m.texCoords->push_back(kiv::Vec2(float(s) / m.segments, float(r) / m.rings));
            }
        }
        const unsigned int row = m.segments + 1;
        for (unsigned int r = 0; r < m.rings; ++r)
            for (unsigned int s = 0; s < m.segments; ++s)
            {
                const unsigned int a = r * row + s, b = a + 1, c = a + row, d = c + 1;
                // Both triangles run counter-clockwise seen from outside, so their cross products
                // point outwards and add up at shared vertices.
                m.triangles.insert(m.triangles.end(), { a, b, d, a, d, c });
            }
        return m;
    }();
    return instance;
}

// Overwrites tangents with one vector per vertex; assign() clears the sums of an earlier call.
void plainTangents(const Sphere& m, std::vector<kiv::Vec3>& tangents)
{
    const kiv::Vec3Array& v = *m.vertices;
    const kiv::Vec2Array& uv = *m.texCoords;
    tangents.assign(v.size(), kiv::Vec3(0.0f, 0.0f, 0.0f));
    std::vector<kiv::Vec3> normals(v.size(), kiv::Vec3(0.0f, 0.0f, 0.0f));
    for (std::size_t i = 0; i + 2 < m.triangles.size(); i += 3)
    {
        const unsigned int a = m.triangles[i], b = m.triangles[i + 1], c = m.triangles[i + 2];
        const kiv::Vec3 e1 = v[b] - v[a], e2 = v[c] - v[a];
        const kiv::Vec2 d1 = uv[b] - uv[a], d2 = uv[c] - uv[a];
        const float det = d1.x() * d2.y() - d2.x() * d1.y();
        // A triangle without texture-space area has no defined derivative and would divide by
        // zero, so it adds neither tangent nor normal.
        if (det == 0.0f) continue;
        // Solves the two edge equations for dP/ds. For a, b, d on the sphere d1 = (1/256, 0) and
        // d2 = (1/256, 1/256), so det = 1/65536 and t = 256 * e1.
        const kiv::Vec3 t = (e1 * d2.y() - e2 * d1.y()) / det;
        // Left unnormalised, so larger triangles weigh more in the vertex normal.
        const kiv::Vec3 n = e1 ^ e2;
        for (unsigned int k : { a, b, c })
        {
            tangents[k] += t;
            normals[k] += n;
        }
    }
    for (std::size_t i = 0; i < v.size(); ++i)
    {
        kiv::Vec3 n = normals[i];
        n.normalize();
        // Removes the part of the tangent along the normal; n must have unit length for this
        // projection to hold.
        tangents[i] = tangents[i] - n * (n * tangents[i]);
        tangents[i].normalize();
    }
}

void BM_TangentSpaceGenerator(benchmark::State& state)
{
    kiv::ref_ptr<kiv::Geometry> geometry = new kiv::Geometry;
    geometry->setVertexArray(sphere().vertices.get());
    geometry->setTexCoordArray(0, sphere().texCoords.get());
    geometry->addPrimitiveSet(new kiv::DrawElementsUInt(GL_TRIANGLES, sphere().triangles.begin(), sphere().triangles.end()));
    kiv::ref_ptr<kivUtil::TangentSpaceGenerator> generator = new kivUtil::TangentSpaceGenerator;
    for (auto _ : state)
    {
        generator->generate(geometry.get(), 0);
        benchmark::DoNotOptimize(generator->getTangentArray()->data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(sphere().triangles.size() / 3));

    std::vector<kiv::Vec3> reference;
    plainTangents(sphere(), reference);
    const unsigned int row = sphere().segments + 1;
    // Compares rows 64 to 192 and columns 1 to 255. Vertices on the two seam columns gather
    // triangles from one side only, so their sums are lopsided.
    for (unsigned int r = sphere().rings / 4; r <= 3 * sphere().rings / 4; ++r)
        for (unsigned int s = 1; s < sphere().segments; ++s)
        {
            const kiv::Vec4& t = (*generator->getTangentArray())[r * row + s];
            // For unit vectors a dot product of 0.999 is an angle of about 2.6 degrees.
            if (kiv::Vec3(t.x(), t.y(), t.z()) * reference[r * row + s] < 0.999f)
            {
                state.SkipWithError("tangent differs from the plain computation");
                return;
            }
        }
}

void BM_PlainTangentLoop(benchmark::State& state)
{
    // Kept across iterations so that its storage is reused, whereas plainTangents() allocates its
    // normals on every call.
    std::vector<kiv::Vec3> tangents;
    for (auto _ : state)
    {
        plainTangents(sphere(), tangents);
        benchmark::DoNotOptimize(tangents.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(sphere().triangles.size() / 3));
}

}

BENCHMARK(BM_TangentSpaceGenerator)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainTangentLoop)->Unit(benchmark::kMillisecond);
