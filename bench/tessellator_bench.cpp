// Polygon tessellation: the same contours - a 2 000-vertex star with 40 square holes,
// and 2 000 small concave polygons - tessellated through the Tessellator (its contour
// interface, and retessellatePolygons on a geometry, which also writes the output back as
// primitive sets) and through raw GLU calls with minimal recording callbacks (the peer).
// Reported as input vertices per second. Each run checks the area of the output triangles.

#include <kivUtil/Tessellator>

#include <kiv/GL>
#include <kiv/Geometry>
#include <kiv/Notify>

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

typedef std::vector<kiv::Vec3> Contour;

// Star outline (counter-clockwise) with square holes (clockwise) on a ring inside it.
const std::vector<Contour>& starWithHoles()
{
    // Built on the first call and shared from then on. The outline has 2000 vertices and the 40
    // holes add 160, 2160 in all.
    static const std::vector<Contour> contours = []
    {
        std::vector<Contour> c(1);
        const double pi = 3.14159265358979323846;
        const int points = 1000;
        for (int i = 0; i < 2 * points; ++i)
        {
            const double angle = pi * i / points;
            // Even vertices are tips at radius 100 and odd ones notches at 95, which makes every
            // second corner concave.
            const double r = (i % 2 == 0) ? 100.0 : 95.0;
            c[0].push_back(kiv::Vec3(float(r * std::cos(angle)), float(r * std::sin(angle)), 0.0f));
        }
        for (int h = 0; h < 40; ++h)
        {
            const double angle = 2 * pi * h / 40;
            const float x = float(60.0 * std::cos(angle)), y = float(60.0 * std::sin(angle));
            // Each hole is a 4 x 4 square whose clockwise order gives it a signed area of -16,
            // which expectedArea() relies on to subtract it. Centres lie about 9.4 apart and a
            // square's diagonal is about 5.7, so holes never touch.
            c.push_back({ kiv::Vec3(x - 2, y - 2, 0), kiv::Vec3(x - 2, y + 2, 0), kiv::Vec3(x + 2, y + 2, 0), kiv::Vec3(x + 2, y - 2, 0) });
        }
        return c;
    }();
    return contours;
}

// Small concave "arrow" hexagons in a row.
const std::vector<Contour>& manyConcavePolygons()
{
    static const std::vector<Contour> contours = []
    {
        std::vector<Contour> c;
        for (int i = 0; i < 2000; ++i)
        {
            // Lays the polygons out 50 to a row at a pitch of 3; i = 51 lands at (3, 3). Each is
            // 2.5 wide and 2 high, so neighbours stay apart.
            const float x = float(i % 50) * 3.0f, y = float(i / 50) * 3.0f;
            // The fourth vertex (x + 1, y + 1) is the concave corner. Each polygon has an area of
            // 3.5, so the whole set covers 7000.
            c.push_back({ kiv::Vec3(x, y, 0), kiv::Vec3(x + 2, y, 0), kiv::Vec3(x + 2, y + 2, 0), kiv::Vec3(x + 1, y + 1, 0),
                          kiv::Vec3(x, y + 2, 0), kiv::Vec3(x - 0.5f, y + 1, 0) });
        }
        return c;
    }();
    return contours;
}

std::size_t countVertices(const std::vector<Contour>& contours)
{
    std::size_t n = 0;
    for (const Contour& c : contours) n += c.size();
    return n;
}

// Signed area in the xy plane, positive for counter-clockwise corners; z is ignored. Coordinates
// are widened to double before subtracting, so that the sum over thousands of triangles stays
// within the tolerance of nearlyEqual().
double triangleArea(const kiv::Vec3& a, const kiv::Vec3& b, const kiv::Vec3& c)
{
    return 0.5 * ((double(b.x()) - a.x()) * (double(c.y()) - a.y()) - (double(c.x()) - a.x()) * (double(b.y()) - a.y()));
}

// Adds up the signed triangle areas of one primitive. Any mode other than GL_TRIANGLES and
// GL_TRIANGLE_FAN is read as a strip, and fewer than three vertices give 0. A triangle wound the
// wrong way lowers the sum, so it shows up in the check.
double primitiveArea(GLenum mode, const std::vector<const kiv::Vec3*>& v)
{
    double area = 0.0;
    for (std::size_t i = 0; i + 2 < v.size(); i += (mode == GL_TRIANGLES ? 3 : 1))
    {
        if (mode == GL_TRIANGLES) area += triangleArea(*v[i], *v[i + 1], *v[i + 2]);
        else if (mode == GL_TRIANGLE_FAN) area += triangleArea(*v[0], *v[i + 1], *v[i + 2]);
        else if (i % 2 == 0) area += triangleArea(*v[i], *v[i + 1], *v[i + 2]);
        else area += triangleArea(*v[i + 1], *v[i], *v[i + 2]);
    }
    return area;
}

// Shoelace formula per contour, with the modulo closing the last edge. With eachSeparately every
// contour counts as a filled polygon whatever its direction; otherwise signed areas are added and
// clockwise holes subtract, for the star about 29845 - 640 = 29205.
double expectedArea(const std::vector<Contour>& contours, bool eachSeparately)
{
    double area = 0.0;
    for (const Contour& c : contours)
    {
        double a = 0.0;
        for (std::size_t i = 0; i < c.size(); ++i)
            a += 0.5 * (double(c[i].x()) * c[(i + 1) % c.size()].y() - double(c[(i + 1) % c.size()].x()) * c[i].y());
        area += eachSeparately ? std::fabs(a) : a;
    }
    return area;
}

// --- raw GLU with minimal recording ---------------------------------------------------

struct RawRecorder
{
    // The vertex pointers refer either to the caller's contours or to entries of created, so both
    // must outlive any use of prims.
    std::vector<std::pair<GLenum, std::vector<const kiv::Vec3*>>> prims;
    // Owned here as raw pointers; rawTessellate() deletes them once the area is known.
    std::vector<kiv::Vec3*> created;
};

// The data argument is the recorder handed to gluTessBeginPolygon(), which GLU passes on to the
// _DATA callbacks. Each begin opens a new entry, and rawVertex() appends to the last one.
void GLAPIENTRY rawBegin(GLenum mode, void* data) { static_cast<RawRecorder*>(data)->prims.push_back({ mode, {} }); }
void GLAPIENTRY rawVertex(void* vertex, void* data) { static_cast<RawRecorder*>(data)->prims.back().second.push_back(static_cast<const kiv::Vec3*>(vertex)); }
void GLAPIENTRY rawEnd(void*) {}
// GLU calls this where edges cross or vertices coincide and a new vertex is needed. Only the
// position matters here, so the neighbouring vertices and their weights are ignored; the pointer
// stored in out comes back later through rawVertex().
void GLAPIENTRY rawCombine(GLdouble coords[3], void*[4], GLfloat[4], void** out, void* data)
{
    kiv::Vec3* v = new kiv::Vec3(float(coords[0]), float(coords[1]), float(coords[2]));
    static_cast<RawRecorder*>(data)->created.push_back(v);
    *out = v;
}

// Runs the contours through GLU and returns the area of the output. With eachSeparately each
// contour is a polygon of its own; otherwise all share one polygon, so that inner contours cut
// holes.
double rawTessellate(const std::vector<Contour>& contours, bool eachSeparately)
{
    RawRecorder recorder;
    // Sized in full beforehand because GLU may read the coordinates as late as
    // gluTessEndPolygon(): every vertex needs its own three slots, and the buffer must not move.
    std::vector<GLdouble> coords(3 * countVertices(contours));
    GLUtesselator* tess = gluNewTess();
    gluTessCallback(tess, GLU_TESS_BEGIN_DATA, reinterpret_cast<_GLUfuncptr>(rawBegin));
    gluTessCallback(tess, GLU_TESS_VERTEX_DATA, reinterpret_cast<_GLUfuncptr>(rawVertex));
    gluTessCallback(tess, GLU_TESS_END_DATA, reinterpret_cast<_GLUfuncptr>(rawEnd));
    gluTessCallback(tess, GLU_TESS_COMBINE_DATA, reinterpret_cast<_GLUfuncptr>(rawCombine));
    std::size_t k = 0;
    bool open = false;
    for (const Contour& c : contours)
    {
        if (!open) { gluTessBeginPolygon(tess, &recorder); open = true; }
        gluTessBeginContour(tess);
        for (const kiv::Vec3& v : c)
        {
            coords[3 * k] = v.x(); coords[3 * k + 1] = v.y(); coords[3 * k + 2] = v.z();
            // The location goes in as doubles, while the data pointer names the original vertex
            // that rawVertex() will record. The const_cast only satisfies the void* parameter, as
            // the callbacks never write through it.
            gluTessVertex(tess, &coords[3 * k], const_cast<kiv::Vec3*>(&v));
            ++k;
        }
        gluTessEndContour(tess);
        if (eachSeparately) { gluTessEndPolygon(tess); open = false; }
    }
    if (open) gluTessEndPolygon(tess);
    gluDeleteTess(tess);
    double area = 0.0;
    // Summing the area is part of the timed work, here as in tessellatorContours(). It has to come
    // before the deletes below, since prims may point at created vertices.
    for (const auto& prim : recorder.prims) area += primitiveArea(prim.first, prim.second);
    for (kiv::Vec3* v : recorder.created) delete v;
    return area;
}

// --- the Tessellator's contour interface -------------------------------------------------

double tessellatorContours(kivUtil::Tessellator& tessellator, std::vector<Contour>& contours, bool eachSeparately)
{
    double area = 0.0;
    // Runs straight after each endTessellation(), so the primitives of one polygon are added up
    // before the next beginTessellation().
    auto collect = [&]()
    {
        for (const kiv::ref_ptr<kivUtil::Tessellator::Prim>& prim : tessellator.getPrimList())
            area += primitiveArea(prim->_mode, std::vector<const kiv::Vec3*>(prim->_vertices.begin(), prim->_vertices.end()));
    };
    bool open = false;
    for (Contour& c : contours)
    {
        if (!open) { tessellator.beginTessellation(); open = true; }
        tessellator.beginContour();
        for (kiv::Vec3& v : c) tessellator.addVertex(&v);
        tessellator.endContour();
        if (eachSeparately) { tessellator.endTessellation(); collect(); open = false; }
    }
    if (open) { tessellator.endTessellation(); collect(); }
    return area;
}

// Here b is the expected value: the tolerance is a millionth of it plus a small absolute part,
// about 0.007 for an area of 7000.
bool nearlyEqual(double a, double b) { return std::fabs(a - b) <= 1e-6 * std::fabs(b) + 1e-6; }

// Takes the contours as a function, so the data is built when first called and not at
// registration. The area checked is that of the last iteration.
void BM_RawGlu(benchmark::State& state, const std::vector<Contour>& (*contours)(), bool eachSeparately)
{
    double area = 0.0;
    for (auto _ : state) area = rawTessellate(contours(), eachSeparately);
    state.SetItemsProcessed(state.iterations() * int64_t(countVertices(contours())));
    if (!nearlyEqual(area, expectedArea(contours(), eachSeparately))) state.SkipWithError("wrong area");
}

void BM_TessellatorContours(benchmark::State& state, const std::vector<Contour>& (*contours)(), bool eachSeparately)
{
    // addVertex() is given pointers to non-const vertices, so the benchmark works on its own copy
    // and leaves the shared contours alone.
    std::vector<Contour> copy = contours();
    kiv::ref_ptr<kivUtil::Tessellator> tessellator = new kivUtil::Tessellator;
    double area = 0.0;
    for (auto _ : state) area = tessellatorContours(*tessellator, copy, eachSeparately);
    state.SetItemsProcessed(state.iterations() * int64_t(countVertices(copy)));
    if (!nearlyEqual(area, expectedArea(copy, eachSeparately))) state.SkipWithError("wrong area");
}

void BM_TessellatorGeometry(benchmark::State& state, const std::vector<Contour>& (*contours)(), bool eachSeparately)
{
    // GLU finds a few crossings among the star's thin spikes; the notice about them would
    // be printed once per iteration.
    kiv::setNotifyLevel(kiv::WARN);
    kiv::ref_ptr<kiv::Geometry> geometry = new kiv::Geometry;
    kiv::ref_ptr<kiv::Vec3Array> vertices = new kiv::Vec3Array;
    // Keeps the input primitive sets referenced outside the geometry, so each iteration can put
    // them back after retessellation has replaced them.
    kiv::Geometry::PrimitiveSetList sets;
    for (const Contour& c : contours())
    {
        // The start index is the vertex count so far, so it must be read before the insert below:
        // for the star the sets begin at 0, 2000, 2004 and so on.
        sets.push_back(new kiv::DrawArrays(GL_POLYGON, GLint(vertices->size()), GLsizei(c.size())));
        vertices->insert(vertices->end(), c.begin(), c.end());
    }
    const std::size_t inputVertices = vertices->size();
    geometry->setVertexArray(vertices.get());
    kiv::ref_ptr<kivUtil::Tessellator> tessellator = new kivUtil::Tessellator;
    // Matches the two modes of the other benchmarks: each set on its own, or all sets as one shape
    // with holes.
    tessellator->setTessellationType(eachSeparately ? kivUtil::Tessellator::TESS_POLYGONS_ONLY
                                                    : kivUtil::Tessellator::TESS_WHOLE_GEOMETRY);
    for (auto _ : state)
    {
        // Back to the input: the contours as primitive sets over the original vertices.
        vertices->resize(inputVertices);
        geometry->setPrimitiveSetList(sets);
        tessellator->retessellatePolygons(*geometry);
        benchmark::DoNotOptimize(geometry->getNumPrimitiveSets());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(inputVertices));

    double area = 0.0;
    for (unsigned int i = 0; i < geometry->getNumPrimitiveSets(); ++i)
    {
        const kiv::PrimitiveSet* pset = geometry->getPrimitiveSet(i);
        std::vector<const kiv::Vec3*> v;
        // index(k) turns a position within the set into a vertex number, whatever kind of
        // primitive set was written. The pointers stay valid because the array no longer grows
        // after the loop.
        for (unsigned int k = 0; k < pset->getNumIndices(); ++k) v.push_back(&(*vertices)[pset->index(k)]);
        area += primitiveArea(pset->getMode(), v);
    }
    if (!nearlyEqual(area, expectedArea(contours(), eachSeparately))) state.SkipWithError("wrong area");
}

}

// The star passes false, so its contours form one polygon with holes; the small polygons below
// pass true and are tessellated one by one.
BENCHMARK_CAPTURE(BM_RawGlu, star_with_holes, starWithHoles, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TessellatorContours, star_with_holes, starWithHoles, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TessellatorGeometry, star_with_holes, starWithHoles, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RawGlu, many_polygons, manyConcavePolygons, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TessellatorContours, many_polygons, manyConcavePolygons, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TessellatorGeometry, many_polygons, manyConcavePolygons, true)->Unit(benchmark::kMillisecond);
