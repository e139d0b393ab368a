#ifndef KIV_TESTS_GEOMETRY_MESHCHECKS_H
#define KIV_TESTS_GEOMETRY_MESHCHECKS_H

// Validators and builders for the geometry-processing tests. The triangle decomposition
// here is the test's own (written from the GL primitive rules), so it does not share
// mistakes with the library's functors.

#include <kiv/Array>
#include <kiv/Geometry>
#include <kiv/PrimitiveSet>
#include <kiv/Vec2>
#include <kiv/Vec3>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace kivtest {

typedef std::array<unsigned int, 3> Tri;

/** Vertex indices of one primitive set, in order. */
inline std::vector<unsigned int> indicesOf(const kiv::PrimitiveSet& pset)
{
    std::vector<unsigned int> out;
    for (unsigned int i = 0; i < pset.getNumIndices(); ++i) out.push_back(pset.index(i));
    return out;
}

/** Triangles drawn by a run of indices with a GL surface mode, in GL's vertex order
  * (strips: odd triangles (i+1, i, i+2)). */
inline void appendTriangles(GLenum mode, const std::vector<unsigned int>& v, std::vector<Tri>& out)
{
    const std::size_t n = v.size();
    switch (mode)
    {
        case GL_TRIANGLES:
            for (std::size_t i = 0; i + 2 < n; i += 3) out.push_back({ v[i], v[i + 1], v[i + 2] });
            break;
        case GL_TRIANGLE_STRIP:
            for (std::size_t i = 0; i + 2 < n; ++i)
            {
                if (i % 2 == 0) out.push_back({ v[i], v[i + 1], v[i + 2] });
                else out.push_back({ v[i + 1], v[i], v[i + 2] });
            }
            break;
        case GL_TRIANGLE_FAN:
        case GL_POLYGON:
            for (std::size_t i = 1; i + 1 < n; ++i) out.push_back({ v[0], v[i], v[i + 1] });
            break;
        case GL_QUADS:
            for (std::size_t i = 0; i + 3 < n; i += 4)
            {
                out.push_back({ v[i], v[i + 1], v[i + 2] });
                out.push_back({ v[i], v[i + 2], v[i + 3] });
            }
            break;
        case GL_QUAD_STRIP:
            for (std::size_t i = 0; i + 3 < n; i += 2)
            {
                out.push_back({ v[i], v[i + 1], v[i + 3] });
                out.push_back({ v[i], v[i + 3], v[i + 2] });
            }
            break;
        default:
            break;
    }
}

/** Every triangle the geometry's surface primitive sets draw. */
inline std::vector<Tri> trianglesOf(const kiv::Geometry& geometry)
{
    std::vector<Tri> out;
    for (unsigned int i = 0; i < geometry.getNumPrimitiveSets(); ++i)
    {
        const kiv::PrimitiveSet* pset = geometry.getPrimitiveSet(i);
        if (pset->getType() == kiv::PrimitiveSet::DrawArrayLengthsPrimitiveType)
        {
            const kiv::DrawArrayLengths* dal = static_cast<const kiv::DrawArrayLengths*>(pset);
            unsigned int first = static_cast<unsigned int>(dal->getFirst());
            for (GLsizei length : *dal)
            {
                std::vector<unsigned int> run;
                for (GLsizei k = 0; k < length; ++k) run.push_back(first + static_cast<unsigned int>(k));
                appendTriangles(pset->getMode(), run, out);
                first += static_cast<unsigned int>(length);
            }
        }
        else
        {
            appendTriangles(pset->getMode(), indicesOf(*pset), out);
        }
    }
    return out;
}

/** Twice the signed area of triangle abc in the xy plane (positive counter-clockwise). */
inline double cross2(const kiv::Vec3& a, const kiv::Vec3& b, const kiv::Vec3& c)
{
    return (double(b.x()) - a.x()) * (double(c.y()) - a.y()) - (double(c.x()) - a.x()) * (double(b.y()) - a.y());
}

inline double signedArea(const std::vector<Tri>& tris, const kiv::Vec3Array& v)
{
    double sum = 0.0;
    for (const Tri& t : tris) sum += 0.5 * cross2(v[t[0]], v[t[1]], v[t[2]]);
    return sum;
}

/** Signed area of a closed polygon in the xy plane (shoelace). */
inline double shoelace(const std::vector<kiv::Vec2>& p)
{
    double sum = 0.0;
    for (std::size_t i = 0; i < p.size(); ++i)
    {
        const kiv::Vec2& a = p[i];
        const kiv::Vec2& b = p[(i + 1) % p.size()];
        sum += double(a.x()) * b.y() - double(b.x()) * a.y();
    }
    return 0.5 * sum;
}

/** Strictly inside triangle abc (either orientation), xy plane. */
inline bool insideTriangle(const kiv::Vec2& p, const kiv::Vec3& a, const kiv::Vec3& b, const kiv::Vec3& c)
{
    const kiv::Vec3 q(p.x(), p.y(), 0.0f);
    const double d1 = cross2(a, b, q);
    const double d2 = cross2(b, c, q);
    const double d3 = cross2(c, a, q);
    return (d1 > 0 && d2 > 0 && d3 > 0) || (d1 < 0 && d2 < 0 && d3 < 0);
}

inline int coverage(const kiv::Vec2& p, const std::vector<Tri>& tris, const kiv::Vec3Array& v)
{
    int n = 0;
    for (const Tri& t : tris)
        if (insideTriangle(p, v[t[0]], v[t[1]], v[t[2]])) ++n;
    return n;
}

typedef std::vector<kiv::Vec2> Contour;

/** Winding number of the contours around p (counter-clockwise counts +1). */
inline int windingNumber(const kiv::Vec2& p, const std::vector<Contour>& contours)
{
    int w = 0;
    for (const Contour& c : contours)
    {
        for (std::size_t i = 0; i < c.size(); ++i)
        {
            const kiv::Vec2& a = c[i];
            const kiv::Vec2& b = c[(i + 1) % c.size()];
            const double side = (double(b.x()) - a.x()) * (double(p.y()) - a.y()) - (double(p.x()) - a.x()) * (double(b.y()) - a.y());
            if (a.y() <= p.y())
            {
                if (b.y() > p.y() && side > 0) ++w;
            }
            else if (b.y() <= p.y() && side < 0)
            {
                --w;
            }
        }
    }
    return w;
}

/** Whether winding number w is inside under a GLU winding rule. */
inline bool insideByRule(int w, GLenum rule)
{
    switch (rule)
    {
        case GLU_TESS_WINDING_ODD: return (w % 2) != 0;
        case GLU_TESS_WINDING_NONZERO: return w != 0;
        case GLU_TESS_WINDING_POSITIVE: return w > 0;
        case GLU_TESS_WINDING_NEGATIVE: return w < 0;
        case GLU_TESS_WINDING_ABS_GEQ_TWO: return w >= 2 || w <= -2;
        default: return false;
    }
}

/** Distance from p to segment ab. */
inline double distanceToSegment(const kiv::Vec2& p, const kiv::Vec2& a, const kiv::Vec2& b)
{
    const double dx = double(b.x()) - a.x(), dy = double(b.y()) - a.y();
    const double len2 = dx * dx + dy * dy;
    double t = len2 > 0 ? ((double(p.x()) - a.x()) * dx + (double(p.y()) - a.y()) * dy) / len2 : 0.0;
    t = std::max(0.0, std::min(1.0, t));
    const double ex = a.x() + t * dx - p.x(), ey = a.y() + t * dy - p.y();
    return std::sqrt(ex * ex + ey * ey);
}

inline double distanceToContours(const kiv::Vec2& p, const std::vector<Contour>& contours)
{
    double best = 1e300;
    for (const Contour& c : contours)
        for (std::size_t i = 0; i < c.size(); ++i)
            best = std::min(best, distanceToSegment(p, c[i], c[(i + 1) % c.size()]));
    return best;
}

/** Checks, at a grid of sample points away from the contour edges, that the triangles
  * cover each point exactly once where the winding rule puts it inside and not at all
  * elsewhere. Returns the number of points checked. */
inline int expectCoverageByRule(const std::vector<Tri>& tris, const kiv::Vec3Array& v,
                                const std::vector<Contour>& contours, GLenum rule)
{
    float minX = 1e30f, minY = 1e30f, maxX = -1e30f, maxY = -1e30f;
    for (const Contour& c : contours)
        for (const kiv::Vec2& p : c)
        {
            minX = std::min(minX, p.x()); maxX = std::max(maxX, p.x());
            minY = std::min(minY, p.y()); maxY = std::max(maxY, p.y());
        }
    const int steps = 41;
    int checked = 0;
    for (int i = 0; i < steps; ++i)
    {
        for (int j = 0; j < steps; ++j)
        {
            // Irrational offsets keep the samples off grid-aligned edges and diagonals.
            const kiv::Vec2 p(minX - 0.5f + (maxX - minX + 1.0f) * (i + 0.3819f) / steps,
                              minY - 0.5f + (maxY - minY + 1.0f) * (j + 0.6180f) / steps);
            if (distanceToContours(p, contours) < 1e-2) continue;
            const int expected = insideByRule(windingNumber(p, contours), rule) ? 1 : 0;
            EXPECT_EQ(coverage(p, tris, v), expected) << "at (" << p.x() << ", " << p.y() << ")";
            ++checked;
        }
    }
    return checked;
}

/** Exact area of the region a winding rule selects, for contours made of axis-aligned
  * edges only: the contours' x and y values cut the plane into cells of constant winding
  * number. */
inline double rectilinearRegionArea(const std::vector<Contour>& contours, GLenum rule)
{
    std::vector<float> xs, ys;
    for (const Contour& c : contours)
        for (const kiv::Vec2& p : c)
        {
            xs.push_back(p.x());
            ys.push_back(p.y());
        }
    std::sort(xs.begin(), xs.end());
    xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
    std::sort(ys.begin(), ys.end());
    ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
    double area = 0.0;
    for (std::size_t i = 0; i + 1 < xs.size(); ++i)
        for (std::size_t j = 0; j + 1 < ys.size(); ++j)
        {
            const kiv::Vec2 centre(0.5f * (xs[i] + xs[i + 1]), 0.5f * (ys[j] + ys[j + 1]));
            if (insideByRule(windingNumber(centre, contours), rule))
                area += (double(xs[i + 1]) - xs[i]) * (double(ys[j + 1]) - ys[j]);
        }
    return area;
}

/** Appends contours to a vertex array (z = 0) and returns each contour's first index. */
inline std::vector<unsigned int> appendContours(kiv::Vec3Array& vertices, const std::vector<Contour>& contours)
{
    std::vector<unsigned int> firsts;
    for (const Contour& c : contours)
    {
        firsts.push_back(static_cast<unsigned int>(vertices.size()));
        for (const kiv::Vec2& p : c) vertices.push_back(kiv::Vec3(p.x(), p.y(), 0.0f));
    }
    return firsts;
}

inline Contour rectangle(float x0, float y0, float x1, float y1, bool counterClockwise = true)
{
    Contour c = { kiv::Vec2(x0, y0), kiv::Vec2(x1, y0), kiv::Vec2(x1, y1), kiv::Vec2(x0, y1) };
    if (!counterClockwise) std::reverse(c.begin(), c.end());
    return c;
}

/** Every index of every primitive set lies below the vertex count, and every per-vertex
  * array has as many elements as the vertex array. */
inline void expectConsistentArrays(const kiv::Geometry& geometry)
{
    const unsigned int n = geometry.getVertexArray()->getNumElements();
    for (unsigned int i = 0; i < geometry.getNumPrimitiveSets(); ++i)
    {
        const kiv::PrimitiveSet* pset = geometry.getPrimitiveSet(i);
        for (unsigned int k = 0; k < pset->getNumIndices(); ++k)
            EXPECT_LT(pset->index(k), n) << "primitive set " << i << " position " << k;
    }
    if (geometry.getNormalBinding() == kiv::Geometry::BIND_PER_VERTEX && geometry.getNormalArray())
    {
        EXPECT_EQ(geometry.getNormalArray()->getNumElements(), n);
    }
    if (geometry.getColorBinding() == kiv::Geometry::BIND_PER_VERTEX && geometry.getColorArray())
    {
        EXPECT_EQ(geometry.getColorArray()->getNumElements(), n);
    }
    for (unsigned int unit = 0; unit < geometry.getNumTexCoordArrays(); ++unit)
    {
        if (geometry.getTexCoordArray(unit))
        {
            EXPECT_EQ(geometry.getTexCoordArray(unit)->getNumElements(), n);
        }
    }
}

/** A UV sphere: rings of latitude from south to north (poles excluded when withPoles is
  * false), counter-clockwise triangles seen from outside, texture coordinates
  * (longitude / 2pi, latitude), and a seam column duplicated at u = 1. */
struct SphereMesh
{
    kiv::ref_ptr<kiv::Vec3Array> vertices = new kiv::Vec3Array;
    kiv::ref_ptr<kiv::Vec2Array> texCoords = new kiv::Vec2Array;
    kiv::ref_ptr<kiv::DrawElementsUInt> triangles = new kiv::DrawElementsUInt(GL_TRIANGLES);
    unsigned int rings = 0;
    unsigned int segments = 0;
};

inline SphereMesh makeUVSphere(unsigned int rings, unsigned int segments, float radius = 1.0f)
{
    SphereMesh mesh;
    mesh.rings = rings;
    mesh.segments = segments;
    const double pi = 3.14159265358979323846;
    for (unsigned int r = 0; r <= rings; ++r)
    {
        const double lat = -pi / 2 + pi * r / rings;
        for (unsigned int s = 0; s <= segments; ++s)
        {
            const double lon = 2 * pi * s / segments;
            kiv::Vec3 position(static_cast<float>(radius * std::cos(lat) * std::cos(lon)),
                               static_cast<float>(radius * std::cos(lat) * std::sin(lon)),
                               static_cast<float>(radius * std::sin(lat)));
            // The seam column and the poles repeat positions exactly.
            if (r == 0 || r == rings) position.set(0.0f, 0.0f, r == 0 ? -radius : radius);
            else if (s == segments) position = (*mesh.vertices)[mesh.vertices->size() - segments];
            mesh.vertices->push_back(position);
            mesh.texCoords->push_back(kiv::Vec2(static_cast<float>(double(s) / segments), static_cast<float>(double(r) / rings)));
        }
    }
    const unsigned int row = segments + 1;
    for (unsigned int r = 0; r < rings; ++r)
        for (unsigned int s = 0; s < segments; ++s)
        {
            const unsigned int a = r * row + s, b = a + 1, c = a + row, d = c + 1;
            // Seen from outside, longitude grows to the right and latitude upwards.
            if (r > 0) { mesh.triangles->push_back(a); mesh.triangles->push_back(b); mesh.triangles->push_back(d); }
            if (r + 1 < rings) { mesh.triangles->push_back(a); mesh.triangles->push_back(d); mesh.triangles->push_back(c); }
        }
    return mesh;
}

/** FNV-1a hash of an array's raw bytes: any changed bit of any element changes it. Used to
  * pin exact (bit-identical) results of computations that are rewritten for speed. */
inline unsigned long long fingerprint(const kiv::Array* array)
{
    unsigned long long h = 0xcbf29ce484222325ull;
    if (!array) return h;
    const unsigned char* bytes = static_cast<const unsigned char*>(array->getDataPointer());
    for (unsigned int i = 0; i < array->getTotalDataSize(); ++i)
    {
        h ^= bytes[i];
        h *= 0x100000001b3ull;
    }
    return h ^ array->getNumElements();
}

}

#endif
