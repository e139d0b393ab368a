// Small scenes shared by the intersection tests.
#ifndef KIV_TESTS_INTERSECT_SCENEHELPERS_H
#define KIV_TESTS_INTERSECT_SCENEHELPERS_H

#include <kiv/Geode>
#include <kiv/Geometry>
#include <kiv/PrimitiveSet>

#include <cmath>

namespace kivtest {

/** A square of side 2*half centred at (cx, cy) in the plane z = z, as two triangles
  * (0,1,2) and (0,2,3) of one GL_TRIANGLES set. */
inline kiv::Geometry* makeSquare(float cx, float cy, float z, float half = 1.0f)
{
    // The corners run counter-clockwise as seen from +z (for a positive half), so both triangles
    // face +z and share the diagonal from corner 0 to corner 2.
    kiv::Geometry* geometry = new kiv::Geometry;
    kiv::Vec3Array* v = new kiv::Vec3Array;
    v->push_back(kiv::Vec3(cx - half, cy - half, z));
    v->push_back(kiv::Vec3(cx + half, cy - half, z));
    v->push_back(kiv::Vec3(cx + half, cy + half, z));
    v->push_back(kiv::Vec3(cx - half, cy + half, z));
    geometry->setVertexArray(v);
    kiv::DrawElementsUInt* tris = new kiv::DrawElementsUInt(GL_TRIANGLES);
    for (unsigned int i : {0u, 1u, 2u, 0u, 2u, 3u}) tris->push_back(i);
    geometry->addPrimitiveSet(tris);
    return geometry;
}

inline kiv::Geode* makeSquareGeode(float cx, float cy, float z, float half = 1.0f)
{
    kiv::Geode* geode = new kiv::Geode;
    geode->addDrawable(makeSquare(cx, cy, z, half));
    return geode;
}

/** A UV sphere of the given radius about the origin, as indexed triangles. */
inline kiv::Geometry* makeSphere(float radius, unsigned int rings, unsigned int segments)
{
    kiv::Geometry* geometry = new kiv::Geometry;
    kiv::Vec3Array* v = new kiv::Vec3Array;
    // Writes rings + 1 rows of segments vertices, so row r starts at index r * segments. The first
    // and last rows are the poles, where a whole row falls on one point.
    for (unsigned int r = 0; r <= rings; ++r)
    {
        const double theta = M_PI * r / rings;
        for (unsigned int s = 0; s < segments; ++s)
        {
            // s stops short of segments, so the seam column is not stored twice; the index code
            // closes the circle by wrapping instead.
            const double phi = 2.0 * M_PI * s / segments;
            v->push_back(kiv::Vec3(float(radius * std::sin(theta) * std::cos(phi)),
                                   float(radius * std::sin(theta) * std::sin(phi)),
                                   float(radius * std::cos(theta))));
        }
    }
    geometry->setVertexArray(v);
    kiv::DrawElementsUInt* tris = new kiv::DrawElementsUInt(GL_TRIANGLES);
    for (unsigned int r = 0; r < rings; ++r)
        for (unsigned int s = 0; s < segments; ++s)
        {
            // a and b are neighbours on row r, c and d lie below them. With segments = 8, r = 1, s
            // = 7 the wrap gives a = 15, b = 8, c = 23, d = 16.
            const unsigned int a = r * segments + s, b = r * segments + (s + 1) % segments;
            const unsigned int c = a + segments, d = b + segments;
            // At the top pole a and b coincide, and at the bottom c and d do, so the flat triangle
            // is left out there. That leaves 2 * segments * (rings - 1) triangles, wound to face
            // outward.
            if (r != 0) { tris->push_back(a); tris->push_back(c); tris->push_back(b); }
            if (r + 1 != rings) { tris->push_back(b); tris->push_back(c); tris->push_back(d); }
        }
    geometry->addPrimitiveSet(tris);
    return geometry;
}

}

#endif
