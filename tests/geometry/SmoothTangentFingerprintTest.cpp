// Exact results of smoothing and tangent frames on synthetic meshes that cover every path
// (index types, surface modes, run lengths, vertex indices, degenerate and non-finite
// input, huge coordinates). The fingerprints were taken from the straightforward
// implementation before it was rewritten for speed; any change of any output bit shows
// here. The real-mesh counterparts are in RealMeshTest.cpp.

#include <kivUtil/SmoothingVisitor>
#include <kivUtil/TangentSpaceGenerator>

#include "MeshChecks.h"

#include <kiv/Geometry>

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <string>

namespace {

// Sixteen zero-padded digits plus the terminator need 17 of the 24 bytes. Comparing these strings
// instead of the raw numbers makes a failed expectation print in the same form as the constants in
// the case tables.
std::string hex(unsigned long long h)
{
    char text[24];
    std::snprintf(text, sizeof(text), "%016llx", h);
    return text;
}

/** A deterministic stream of small integers (a 32-bit LCG). */
struct Lcg
{
    unsigned int state = 12345u;
    // The multiplication and addition wrap modulo 2^32, which is well defined for unsigned
    // arithmetic. The low 8 bits are dropped because the low bits of such a generator repeat after
    // very short periods. The result lies in 0 to bound - 1, so bound must not be zero. Each call
    // advances the state, so adding, removing or reordering calls changes every later value and
    // with it the fingerprints.
    unsigned int next(unsigned int bound)
    {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % bound;
    }
};

/** Positions on a coarse 3D lattice, so many repeat exactly (also as -0 and 0), with
  * texture coordinates that sometimes repeat too (degenerate mappings). */
void fillLattice(kiv::Geometry& g, unsigned int count, float scale, bool withTexCoords)
{
    // The seed is fixed and the scale takes no part in the draws, so each call builds the same
    // pattern and only its size differs.
    Lcg random;
    kiv::ref_ptr<kiv::Vec3Array> v = new kiv::Vec3Array;
    kiv::ref_ptr<kiv::Vec2Array> uv = new kiv::Vec2Array;
    for (unsigned int i = 0; i < count; ++i)
    {
        float c[3];
        for (float& x : c)
        {
            // k runs from -4 to 4 and the second draw adds 0, 0.25 or 0.5, so k = -2 with a draw
            // of 1 gives -1.75 times the scale. The extra draw for the sign of zero happens only
            // when k is 0, so the number of draws per coordinate varies.
            const int k = static_cast<int>(random.next(9)) - 4;
            x = k == 0 && random.next(2) ? -0.0f : scale * (k + 0.25f * random.next(3));
        }
        v->push_back(kiv::Vec3(c[0], c[1], c[2]));
        uv->push_back(kiv::Vec2(0.125f * random.next(6), 0.125f * random.next(6)));
    }
    g.setVertexArray(v.get());
    // The coordinates were drawn from the stream even if they are not attached here, so the
    // positions are the same with and without them.
    if (withTexCoords) g.setTexCoordArray(0, uv.get());
}

// The caller's generator is taken by reference, so successive calls continue one stream. The
// vertices bound must fit the element type: 200 still fits the unsigned byte indices. One
// primitive may name the same vertex twice, which gives triangles without area.
template<class Elements>
kiv::ref_ptr<Elements> randomElements(GLenum mode, unsigned int count, unsigned int vertices, Lcg& random)
{
    kiv::ref_ptr<Elements> e = new Elements(mode);
    for (unsigned int i = 0; i < count; ++i) e->push_back(static_cast<typename Elements::value_type>(random.next(vertices)));
    return e;
}

/** Every primitive set kind and surface mode over one lattice of 200 vertices. */
kiv::ref_ptr<kiv::Geometry> mixedPrimitives(float scale, bool withTexCoords)
{
    kiv::ref_ptr<kiv::Geometry> g = new kiv::Geometry;
    fillLattice(*g, 200, scale, withTexCoords);
    // A generator of its own keeps the indices independent of how many values the lattice
    // consumed. The order of the calls below is part of the expected results, since each set takes
    // the next values of this stream.
    Lcg random;
    random.state = 777u;
    // 301 is 100 triangles and one index left over, so the incomplete tail is covered too. The 42
    // quad indices below likewise leave two over.
    g->addPrimitiveSet(randomElements<kiv::DrawElementsUInt>(GL_TRIANGLES, 301, 200, random).get());
    g->addPrimitiveSet(randomElements<kiv::DrawElementsUShort>(GL_TRIANGLE_STRIP, 60, 200, random).get());
    g->addPrimitiveSet(randomElements<kiv::DrawElementsUByte>(GL_TRIANGLE_FAN, 20, 200, random).get());
    g->addPrimitiveSet(randomElements<kiv::DrawElementsUInt>(GL_QUADS, 42, 200, random).get());
    g->addPrimitiveSet(randomElements<kiv::DrawElementsUShort>(GL_POLYGON, 9, 200, random).get());
    g->addPrimitiveSet(randomElements<kiv::DrawElementsUInt>(GL_QUAD_STRIP, 12, 200, random).get());
    // Lines, like the points further down, span no surface but still pass through the primitive
    // handling.
    g->addPrimitiveSet(randomElements<kiv::DrawElementsUInt>(GL_LINES, 10, 200, random).get());
    // The ranges start at different non-zero vertices, so the first index matters. Here 61
    // vertices from 5 on make 20 triangles with one vertex left over, and the 22 quad vertices
    // from 120 on leave two.
    g->addPrimitiveSet(new kiv::DrawArrays(GL_TRIANGLES, 5, 61));
    g->addPrimitiveSet(new kiv::DrawArrays(GL_TRIANGLE_STRIP, 70, 25));
    g->addPrimitiveSet(new kiv::DrawArrays(GL_TRIANGLE_FAN, 100, 11));
    g->addPrimitiveSet(new kiv::DrawArrays(GL_QUADS, 120, 22));
    g->addPrimitiveSet(new kiv::DrawArrays(GL_POLYGON, 150, 7));
    g->addPrimitiveSet(new kiv::DrawArrays(GL_POINTS, 0, 200));
    kiv::ref_ptr<kiv::DrawArrayLengths> strips = new kiv::DrawArrayLengths(GL_TRIANGLE_STRIP, 30);
    // Runs of 2 and 0 are too short for a triangle and sit between longer ones, so a run that
    // yields nothing is followed by one that does.
    for (GLsizei n : { 5, 2, 7, 0, 4 }) strips->push_back(n);
    g->addPrimitiveSet(strips.get());
    kiv::ref_ptr<kiv::DrawArrayLengths> fans = new kiv::DrawArrayLengths(GL_TRIANGLE_FAN, 160);
    for (GLsizei n : { 6, 3, 8 }) fans->push_back(n);
    g->addPrimitiveSet(fans.get());
    return g;
}

kiv::ref_ptr<kiv::Geometry> sphere(unsigned int rings, unsigned int segments)
{
    kivtest::SphereMesh mesh = kivtest::makeUVSphere(rings, segments);
    kiv::ref_ptr<kiv::Geometry> g = new kiv::Geometry;
    g->setVertexArray(mesh.vertices.get());
    g->setTexCoordArray(0, mesh.texCoords.get());
    g->addPrimitiveSet(mesh.triangles.get());
    return g;
}

kiv::ref_ptr<kiv::Geometry> sphereTrianglesAsDrawArrays()
{
    // The same triangles unrolled into one vertex per corner.
    kivtest::SphereMesh mesh = kivtest::makeUVSphere(20, 30);
    kiv::ref_ptr<kiv::Geometry> g = new kiv::Geometry;
    kiv::ref_ptr<kiv::Vec3Array> v = new kiv::Vec3Array;
    kiv::ref_ptr<kiv::Vec2Array> uv = new kiv::Vec2Array;
    // Each corner gets its own copy, so neighbouring triangles no longer share indices, only equal
    // positions. Smoothing across them therefore depends on positions and not on vertex numbers.
    for (unsigned int i : *mesh.triangles)
    {
        v->push_back((*mesh.vertices)[i]);
        uv->push_back((*mesh.texCoords)[i]);
    }
    g->setVertexArray(v.get());
    g->setTexCoordArray(0, uv.get());
    g->addPrimitiveSet(new kiv::DrawArrays(GL_TRIANGLES, 0, static_cast<GLsizei>(v->size())));
    return g;
}

kiv::ref_ptr<kiv::Geometry> indexedVertices()
{
    kiv::ref_ptr<kiv::Geometry> g = mixedPrimitives(1.0f, true);
    Lcg random;
    random.state = 99u;
    kiv::ref_ptr<kiv::UShortArray> indices = new kiv::UShortArray;
    // There is one entry for each of the 200 vertices and each value is below 200, so a lookup
    // through this array stays in range. Values may repeat, so several entries can lead to one
    // position.
    for (unsigned int i = 0; i < 200; ++i) indices->push_back(static_cast<GLushort>(random.next(200)));
    g->setVertexIndices(indices.get());
    return g;
}

kiv::ref_ptr<kiv::Geometry> withNormals(kiv::ref_ptr<kiv::Geometry> g)
{
    // Per-vertex normals that are not unit and not consistent, as imported data may be.
    kiv::ref_ptr<kiv::Vec3Array> n = new kiv::Vec3Array;
    // The cast is unchecked, so the geometry must hold a Vec3Array. The geometry passed in is
    // changed and returned, not copied. A vertex at (1, 0, 0) gets the normal (0.5, -1, 0.5),
    // whose length is about 1.22.
    const kiv::Vec3Array& v = *static_cast<kiv::Vec3Array*>(g->getVertexArray());
    for (const kiv::Vec3& p : v) n->push_back(kiv::Vec3(p.y() + 0.5f, p.z() - p.x(), 1.5f - p.x()));
    g->setNormalArray(n.get(), kiv::Geometry::BIND_PER_VERTEX);
    return g;
}

kiv::ref_ptr<kiv::Geometry> otherArrayTypes()
{
    // Vec4 positions, Vec3 texture coordinates, a NaN position and a range reaching past
    // the texture coordinates.
    kiv::ref_ptr<kiv::Geometry> source = mixedPrimitives(1.0f, true);
    // These references point into arrays that the geometry holds, so both must be read completely
    // before the new arrays replace them below.
    const kiv::Vec3Array& v = *static_cast<kiv::Vec3Array*>(source->getVertexArray());
    const kiv::Vec2Array& uv = *static_cast<kiv::Vec2Array*>(source->getTexCoordArray(0));
    // A w of 2 instead of 1 makes the result sensitive to any use of the fourth component. The NaN
    // goes to vertex 17, which the triangle range starting at 5 reaches as the first corner of its
    // fifth triangle.
    kiv::ref_ptr<kiv::Vec4Array> v4 = new kiv::Vec4Array;
    for (const kiv::Vec3& p : v) v4->push_back(kiv::Vec4(p, 2.0f));
    (*v4)[17].x() = std::numeric_limits<float>::quiet_NaN();
    kiv::ref_ptr<kiv::Vec3Array> uv3 = new kiv::Vec3Array;
    // Writing i + 10 on the left avoids an unsigned subtraction that would wrap for short arrays.
    // Of 200 coordinates 190 remain, so vertices 190 to 199 have a position only.
    for (unsigned int i = 0; i + 10 < uv.size(); ++i) uv3->push_back(kiv::Vec3(uv[i].x(), uv[i].y(), 0.5f));
    source->setVertexArray(v4.get());
    source->setTexCoordArray(0, uv3.get());
    // The strip covers vertices 180 to 199 and so crosses the end of the texture coordinates at
    // 190.
    source->addPrimitiveSet(new kiv::DrawArrays(GL_TRIANGLE_STRIP, 180, 20));
    return source;
}

struct SmoothCase
{
    const char* name;
    // A plain function pointer, which lambdas without captures convert to. Each test calls it for
    // a fresh geometry, so changes made in place cannot reach another case.
    kiv::ref_ptr<kiv::Geometry> (*make)();
    unsigned long long normals;
};

class SmoothingFingerprint : public ::testing::TestWithParam<SmoothCase> {};

TEST_P(SmoothingFingerprint, NormalsAreBitForBitTheReference)
{
    kiv::ref_ptr<kiv::Geometry> g = GetParam().make();
    kivUtil::SmoothingVisitor::smooth(*g);
    // None of the smoothing cases sets normals beforehand, so a non-null array comes from the
    // smoothing. This has to be an assertion that stops the test, because the next lines
    // dereference the pointer.
    ASSERT_NE(g->getNormalArray(), nullptr);
    EXPECT_EQ(g->getNormalArray()->getNumElements(), g->getVertexArray()->getNumElements());
    EXPECT_EQ(hex(kivtest::fingerprint(g->getNormalArray())), hex(GetParam().normals));
}

// At scale 3.0e37 the largest coordinate is 1.35e38, still a finite float, while products of two
// such values overflow. The expected value for tinyCoordinates equals that of mixedPrimitives, so
// shrinking the mesh to 1.0e-30 must not change a bit of the normals.
const SmoothCase kSmoothCases[] = {
    { "sphere", [] { return sphere(40, 64); }, 0x2f13956802b126ecull },
    { "sphereAsDrawArrays", sphereTrianglesAsDrawArrays, 0x5b2b80a3ba9e3ae1ull },
    { "mixedPrimitives", [] { return mixedPrimitives(1.0f, false); }, 0x0cc3de857bec6c4full },
    { "hugeCoordinates", [] { return mixedPrimitives(3.0e37f, false); }, 0x967bb7738f16f17aull },
    { "tinyCoordinates", [] { return mixedPrimitives(1.0e-30f, false); }, 0x0cc3de857bec6c4full },
    { "indexedVertices", indexedVertices, 0x256961ae1d85d61bull },
};

// The case name becomes the end of the test name, so it must be unique within the table and
// consist of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Meshes, SmoothingFingerprint, ::testing::ValuesIn(kSmoothCases),
                         [](const ::testing::TestParamInfo<SmoothCase>& param) { return std::string(param.param.name); });

struct TangentCase
{
    const char* name;
    kiv::ref_ptr<kiv::Geometry> (*make)();
    // All three have the same type, so the compiler does not notice values entered in the wrong
    // order in the table.
    unsigned long long tangents, binormals, normals;
};

class TangentFingerprint : public ::testing::TestWithParam<TangentCase> {};

TEST_P(TangentFingerprint, FramesAreBitForBitTheReference)
{
    kiv::ref_ptr<kiv::Geometry> g = GetParam().make();
    kiv::ref_ptr<kivUtil::TangentSpaceGenerator> generator = new kivUtil::TangentSpaceGenerator;
    // The 0 matches the texture unit that the mesh builders fill.
    generator->generate(g.get(), 0);
    EXPECT_EQ(hex(kivtest::fingerprint(generator->getTangentArray())), hex(GetParam().tangents));
    EXPECT_EQ(hex(kivtest::fingerprint(generator->getBinormalArray())), hex(GetParam().binormals));
    EXPECT_EQ(hex(kivtest::fingerprint(generator->getNormalArray())), hex(GetParam().normals));
    // A second run on the same generator gives the same frames.
    generator->generate(g.get(), 0);
    // State left in the generator, or a change the first run made to the geometry, would show here
    // as different tangents.
    EXPECT_EQ(hex(kivtest::fingerprint(generator->getTangentArray())), hex(GetParam().tangents));
}

// These cases need texture coordinates, so the mixed meshes are built with true here, unlike in
// the smoothing table. The WithNormals cases use the same meshes as their plain counterparts but
// expect other values in all three columns, so supplied normals affect the whole frame.
const TangentCase kTangentCases[] = {
    { "sphere", [] { return sphere(40, 64); }, 0xace851d97e076131ull, 0x30304e045c811c79ull, 0x97cade916d6beda0ull },
    { "sphereWithNormals", [] { return withNormals(sphere(40, 64)); }, 0x82218e52cd304d24ull, 0xd5071601c396e0d4ull, 0x7bceb6d5c82487ceull },
    { "sphereAsDrawArrays", sphereTrianglesAsDrawArrays, 0x6e552f125883b685ull, 0xcfa3b6cd18c37f37ull, 0x63e5eeae4d81c1f1ull },
    { "mixedPrimitives", [] { return mixedPrimitives(1.0f, true); }, 0xa35bc70d5f1784ceull, 0x14eee9fcac2ccedcull, 0x3716eb20869075eeull },
    { "mixedPrimitivesWithNormals", [] { return withNormals(mixedPrimitives(1.0f, true)); }, 0x4dd038ea9239fa4eull, 0x017f6b2436c1d3deull, 0x0a32fe367a753d00ull },
    { "hugeCoordinates", [] { return mixedPrimitives(3.0e37f, true); }, 0xeda3a48b1b1dea00ull, 0xeda3a48b1b1dea00ull, 0x4450bdf7d7211a80ull },
    // Products below the float range: zero and subnormal lengths, reciprocals that overflow.
    { "tinyCoordinates", [] { return mixedPrimitives(1.0e-30f, true); }, 0x60d6d1244be1edefull, 0x6b122e6d32ad8a4aull, 0x8551adc006df176dull },
    { "indexedVertices", indexedVertices, 0xb615a7c5a7007767ull, 0x13245ed8d47ef9a7ull, 0x19c0a3de94b68d91ull },
    { "otherArrayTypes", otherArrayTypes, 0x185d3bb881e85d1aull, 0x5f3a6cc02a39c75aull, 0x80f25f9b8e78e809ull },
};

INSTANTIATE_TEST_SUITE_P(Meshes, TangentFingerprint, ::testing::ValuesIn(kTangentCases),
                         [](const ::testing::TestParamInfo<TangentCase>& param) { return std::string(param.param.name); });

}
