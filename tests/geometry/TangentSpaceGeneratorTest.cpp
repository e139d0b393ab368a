/*
 * Checks the per-vertex tangent, binormal and normal arrays that kivUtil::TangentSpaceGenerator
 * derives from positions and the texture coordinates of unit 0. A test builds a geometry, calls
 * generate() and then reads the arrays from the generator, not from the geometry. Small flat
 * meshes with simple mappings have frames that can be written down exactly, while a sphere is
 * checked through properties such as unit length and handedness. Other tests feed in non-finite
 * positions, unknown primitive modes, attribute indices and ranges beyond the vertices, and where
 * messages matter a NotifyCapture is created before generate() runs.
 */
#include <kivUtil/TangentSpaceGenerator>

#include "MeshChecks.h"
#include "NotifyCapture.h"

#include <kiv/Geometry>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// Drops w so that the three-component dot, cross and length operators can be used on a frame
// vector.
kiv::Vec3 xyz(const kiv::Vec4& v) { return kiv::Vec3(v.x(), v.y(), v.z()); }

// Builds the right triangle (0,0,0), (1,0,0), (0,1,0), whose face normal is +z. The uv list needs
// one entry per vertex, and the optional normals equal the face normal, so both variants should
// give the same frame.
kiv::ref_ptr<kiv::Geometry> makeTriangle(const std::vector<kiv::Vec2>& uv, bool withNormals)
{
    kiv::ref_ptr<kiv::Geometry> geometry = new kiv::Geometry;
    kiv::ref_ptr<kiv::Vec3Array> v = new kiv::Vec3Array;
    v->push_back(kiv::Vec3(0, 0, 0));
    v->push_back(kiv::Vec3(1, 0, 0));
    v->push_back(kiv::Vec3(0, 1, 0));
    geometry->setVertexArray(v.get());
    geometry->setTexCoordArray(0, new kiv::Vec2Array(uv.begin(), uv.end()));
    if (withNormals)
    {
        kiv::ref_ptr<kiv::Vec3Array> n = new kiv::Vec3Array(3);
        for (kiv::Vec3& normal : *n) normal.set(0, 0, 1);
        geometry->setNormalArray(n.get(), kiv::Geometry::BIND_PER_VERTEX);
    }
    geometry->addPrimitiveSet(new kiv::DrawArrays(GL_TRIANGLES, 0, 3));
    return geometry;
}

// Includes w, so a frame vector with a nonzero fourth component fails too, as does a NaN in any
// component.
void expectNear(const kiv::Vec4& actual, const kiv::Vec4& expected)
{
    for (unsigned int k = 0; k < 4; ++k) EXPECT_NEAR(actual[k], expected[k], 1e-6) << "component " << k;
}

class TriangleWithOrWithoutNormals : public ::testing::TestWithParam<bool> {};

// With uv = (x, y), s grows along x and t along y, so the tangent is +x and the binormal +y. The
// parameter decides whether the normal is supplied or has to be derived from the face.
TEST_P(TriangleWithOrWithoutNormals, AxisAlignedMappingGivesTheAxes)
{
    kiv::ref_ptr<kiv::Geometry> geometry = makeTriangle({ kiv::Vec2(0, 0), kiv::Vec2(1, 0), kiv::Vec2(0, 1) }, GetParam());
    kiv::ref_ptr<kivUtil::TangentSpaceGenerator> generator = new kivUtil::TangentSpaceGenerator;
    generator->generate(geometry.get(), 0);
    ASSERT_EQ(generator->getTangentArray()->size(), 3u);
    for (unsigned int i = 0; i < 3; ++i)
    {
        expectNear((*generator->getTangentArray())[i], kiv::Vec4(1, 0, 0, 0));
        expectNear((*generator->getBinormalArray())[i], kiv::Vec4(0, 1, 0, 0));
        expectNear((*generator->getNormalArray())[i], kiv::Vec4(0, 0, 1, 0));
    }
}

INSTANTIATE_TEST_SUITE_P(TangentSpaceGenerator, TriangleWithOrWithoutNormals, ::testing::Bool());

// With the same uv at all corners the uv edges are zero and so is their determinant. No tangent
// direction exists, and dividing by that determinant would give non-finite values, so zero vectors
// are expected.
TEST(TangentSpaceGenerator, DegenerateTextureCoordinatesKeepOnlyTheFaceNormal)
{
    kiv::ref_ptr<kiv::Geometry> geometry = makeTriangle({ kiv::Vec2(0.5f, 0.5f), kiv::Vec2(0.5f, 0.5f), kiv::Vec2(0.5f, 0.5f) }, false);
    kiv::ref_ptr<kivUtil::TangentSpaceGenerator> generator = new kivUtil::TangentSpaceGenerator;
    generator->generate(geometry.get(), 0);
    for (unsigned int i = 0; i < 3; ++i)
    {
        expectNear((*generator->getTangentArray())[i], kiv::Vec4(0, 0, 0, 0));
        expectNear((*generator->getBinormalArray())[i], kiv::Vec4(0, 0, 0, 0));
    }
}

TEST(TangentSpaceGenerator, TrianglesWithNonFinitePositionsAreSkippedWithOneWarning)
{
    // Two triangles: the first has a NaN corner, the second (vertices 3..5) is the unit
    // triangle; its frames must come out as if the first did not exist.
    kiv::ref_ptr<kiv::Geometry> geometry = makeTriangle({ kiv::Vec2(0, 0), kiv::Vec2(1, 0), kiv::Vec2(0, 1) }, false);
    kiv::Vec3Array* v = static_cast<kiv::Vec3Array*>(geometry->getVertexArray());
    kiv::Vec2Array* uv = static_cast<kiv::Vec2Array*>(geometry->getTexCoordArray(0));
    // Copies the good corners to vertices 3..5; this has to happen before corners 1 and 2 are
    // overwritten below.
    for (unsigned int i = 0; i < 3; ++i)
    {
        v->push_back((*v)[i]);
        uv->push_back((*uv)[i]);
    }
    (*v)[1].y() = std::numeric_limits<float>::quiet_NaN();
    (*v)[2].x() = std::numeric_limits<float>::infinity();
    // The set from makeTriangle() must go first, or the broken triangle would be drawn twice and
    // counted as two skipped ones.
    geometry->getPrimitiveSetList().clear();
    geometry->addPrimitiveSet(new kiv::DrawArrays(GL_TRIANGLES, 0, 6));

    kivtest::NotifyCapture capture;
    kiv::ref_ptr<kivUtil::TangentSpaceGenerator> generator = new kivUtil::TangentSpaceGenerator;
    generator->generate(geometry.get(), 0);

    EXPECT_EQ(capture.count(kiv::WARN, ""), 1);
    // Two corners are bad, but the count is of triangles, so it is 1.
    EXPECT_EQ(capture.count(kiv::WARN, "skipped 1 triangles with non-finite vertex positions"), 1);
    ASSERT_EQ(generator->getTangentArray()->size(), 6u);
    for (unsigned int i = 0; i < 3; ++i)
    {
        expectNear((*generator->getTangentArray())[i], kiv::Vec4(0, 0, 0, 0));
        expectNear((*generator->getNormalArray())[i], kiv::Vec4(0, 0, 0, 0));
        expectNear((*generator->getTangentArray())[3 + i], kiv::Vec4(1, 0, 0, 0));
        expectNear((*generator->getBinormalArray())[3 + i], kiv::Vec4(0, 1, 0, 0));
        expectNear((*generator->getNormalArray())[3 + i], kiv::Vec4(0, 0, 1, 0));
    }
}

// The mapping is s = 1 - x, t = y: from vertex 0 to vertex 1 x rises to 1 while s falls from 1 to
// 0. No normals are supplied, so the generator itself has to find +z.
TEST(TangentSpaceGenerator, MirroredMappingFlipsTheCrossProductToTheSurfaceNormal)
{
    // s runs against x: the tangent points to -x and tangent x binormal to -z, but the
    // normal must still agree with the face normal +z.
    kiv::ref_ptr<kiv::Geometry> geometry = makeTriangle({ kiv::Vec2(1, 0), kiv::Vec2(0, 0), kiv::Vec2(1, 1) }, false);
    kiv::ref_ptr<kivUtil::TangentSpaceGenerator> generator = new kivUtil::TangentSpaceGenerator;
    generator->generate(geometry.get(), 0);
    for (unsigned int i = 0; i < 3; ++i)
    {
        expectNear((*generator->getTangentArray())[i], kiv::Vec4(-1, 0, 0, 0));
        expectNear((*generator->getNormalArray())[i], kiv::Vec4(0, 0, 1, 0));
    }
}

TEST(TangentSpaceGenerator, UVSphereFramesAreOrthonormalRightHandedAndPerVertex)
{
    kivtest::SphereMesh sphere = kivtest::makeUVSphere(32, 48);
    kiv::ref_ptr<kiv::Geometry> geometry = new kiv::Geometry;
    geometry->setVertexArray(sphere.vertices.get());
    geometry->setTexCoordArray(0, sphere.texCoords.get());
    geometry->addPrimitiveSet(sphere.triangles.get());

    kiv::ref_ptr<kivUtil::TangentSpaceGenerator> generator = new kivUtil::TangentSpaceGenerator;
    generator->generate(geometry.get(), 0);

    const unsigned int n = sphere.vertices->getNumElements();
    ASSERT_EQ(generator->getTangentArray()->size(), n);
    ASSERT_EQ(generator->getBinormalArray()->size(), n);
    ASSERT_EQ(generator->getNormalArray()->size(), n);
    EXPECT_EQ(generator->getIndices(), nullptr);

    const double pi = 3.14159265358979323846;
    unsigned int checked = 0;
    // With 32 rings the latitude is -90 + 5.625 r degrees, so the filter below keeps r = 6 to 26,
    // from -56.25 to 56.25. Those 21 rows of 49 vertices make 1029 checks, and the final count
    // guards against a loop that tests nothing.
    for (unsigned int r = 1; r < sphere.rings; ++r)
    {
        const double lat = -pi / 2 + pi * r / sphere.rings;
        // Near the poles the longitude direction is ill-defined; stay within 60 degrees.
        if (std::fabs(lat) > pi / 3) continue;
        for (unsigned int s = 0; s <= sphere.segments; ++s)
        {
            // A row holds segments + 1 vertices because the seam column is stored twice, at
            // longitude 0 and at 2 pi, with different texture coordinates; hence also the
            // inclusive loop bound.
            const unsigned int i = r * (sphere.segments + 1) + s;
            const kiv::Vec4& T = (*generator->getTangentArray())[i];
            const kiv::Vec4& B = (*generator->getBinormalArray())[i];
            const kiv::Vec4& N = (*generator->getNormalArray())[i];
            EXPECT_EQ(T.w(), 0.0f);
            EXPECT_NEAR(xyz(T).length(), 1.0f, 1e-5) << i;
            EXPECT_NEAR(xyz(B).length(), 1.0f, 1e-5) << i;
            EXPECT_NEAR(xyz(N).length(), 1.0f, 1e-5) << i;
            EXPECT_NEAR(xyz(T) * xyz(N), 0.0f, 1e-5) << i;
            EXPECT_NEAR(xyz(B) * xyz(N), 0.0f, 1e-5) << i;
            // Tangent and binormal are perpendicular up to the shear of the discrete mapping.
            EXPECT_NEAR(xyz(T) * xyz(B), 0.0f, 0.02f) << i;
            // Right-handed, with the normal pointing out of the sphere.
            EXPECT_GT((xyz(T) ^ xyz(B)) * xyz(N), 0.99f) << i;
            kiv::Vec3 radial = (*sphere.vertices)[i];
            radial.normalize();
            EXPECT_GT(xyz(N) * radial, 0.99f) << i;
            // The tangent follows growing longitude (east).
            const double lon = 2 * pi * s / sphere.segments;
            // This is the derivative of (cos lon, sin lon) by longitude; at longitude 0 it points
            // along +y.
            const kiv::Vec3 east(static_cast<float>(-std::sin(lon)), static_cast<float>(std::cos(lon)), 0.0f);
            EXPECT_GT(xyz(T) * east, 0.99f) << i;
            ++checked;
        }
    }
    EXPECT_GT(checked, 500u);
}

TEST(TangentSpaceGenerator, GeneratingTwiceGivesTheSameArrays)
{
    kivtest::SphereMesh sphere = kivtest::makeUVSphere(8, 12);
    kiv::ref_ptr<kiv::Geometry> geometry = new kiv::Geometry;
    geometry->setVertexArray(sphere.vertices.get());
    geometry->setTexCoordArray(0, sphere.texCoords.get());
    geometry->addPrimitiveSet(sphere.triangles.get());

    kiv::ref_ptr<kivUtil::TangentSpaceGenerator> generator = new kivUtil::TangentSpaceGenerator;
    generator->generate(geometry.get(), 0);
    // Copied by value, since the second generate() may refill or replace the arrays. The
    // comparison is exact, so values left over from the first run must not leak into the second.
    const std::vector<kiv::Vec4> tangents(generator->getTangentArray()->begin(), generator->getTangentArray()->end());
    const std::vector<kiv::Vec4> normals(generator->getNormalArray()->begin(), generator->getNormalArray()->end());
    generator->generate(geometry.get(), 0);
    EXPECT_EQ(std::vector<kiv::Vec4>(generator->getTangentArray()->begin(), generator->getTangentArray()->end()), tangents);
    EXPECT_EQ(std::vector<kiv::Vec4>(generator->getNormalArray()->begin(), generator->getNormalArray()->end()), normals);
}

TEST(TangentSpaceGenerator, FanLengthsAreSeparateFansAndStripsKeepTheirWinding)
{
    // Two flat fans (4 and 5 vertices) and a strip, all in z = 0 with uv = (x, y): every
    // triangle must be visited with its proper winding, so all normals come out +z and
    // every used vertex gets a frame.
    kiv::ref_ptr<kiv::Geometry> geometry = new kiv::Geometry;
    kiv::ref_ptr<kiv::Vec3Array> v = new kiv::Vec3Array;
    kivtest::appendContours(*v, { kivtest::rectangle(0, 0, 1, 1),
                                  { kiv::Vec2(2, 0), kiv::Vec2(3, 0), kiv::Vec2(3.5f, 1), kiv::Vec2(2.5f, 1.5f), kiv::Vec2(2, 1) } });
    for (int i = 0; i < 3; ++i)
    {
        // Upper vertex first, so the strip's first triangle turns counter-clockwise.
        v->push_back(kiv::Vec3(5.0f + i, 1.0f, 0.0f));
        // The first triangle is (5,1), (5,0), (6,1), which turns counter-clockwise. The next,
        // (5,0), (6,1), (6,0), turns clockwise in array order, so odd strip triangles need two
        // corners swapped; otherwise the opposite normals would cancel at shared vertices.
        v->push_back(kiv::Vec3(5.0f + i, 0.0f, 0.0f));
    }
    kiv::ref_ptr<kiv::Vec2Array> uv = new kiv::Vec2Array;
    for (const kiv::Vec3& p : *v) uv->push_back(kiv::Vec2(p.x(), p.y()));
    geometry->setVertexArray(v.get());
    geometry->setTexCoordArray(0, uv.get());
    // The fans follow each other from vertex 0: the first covers 0..3, the second 4..8, and the
    // strip then starts at 9. Joining them into one fan would create triangles between the two
    // shapes.
    kiv::DrawArrayLengths* fans = new kiv::DrawArrayLengths(GL_TRIANGLE_FAN, 0);
    fans->push_back(4);
    fans->push_back(5);
    geometry->addPrimitiveSet(fans);
    geometry->addPrimitiveSet(new kiv::DrawArrays(GL_TRIANGLE_STRIP, 9, 6));

    kiv::ref_ptr<kivUtil::TangentSpaceGenerator> generator = new kivUtil::TangentSpaceGenerator;
    generator->generate(geometry.get(), 0);
    for (unsigned int i = 0; i < v->size(); ++i)
    {
        expectNear((*generator->getTangentArray())[i], kiv::Vec4(1, 0, 0, 0));
        expectNear((*generator->getBinormalArray())[i], kiv::Vec4(0, 1, 0, 0));
        expectNear((*generator->getNormalArray())[i], kiv::Vec4(0, 0, 1, 0));
    }
}

TEST(TangentSpaceGenerator, QuadStripsAreReportedAsUnknownAndSkipped)
{
    kiv::ref_ptr<kiv::Geometry> geometry = makeTriangle({ kiv::Vec2(0, 0), kiv::Vec2(1, 0), kiv::Vec2(0, 1) }, false);
    // GL_QUAD_STRIP has the value 8, which is the number in the expected warning.
    geometry->addPrimitiveSet(new kiv::DrawArrays(GL_QUAD_STRIP, 0, 3));
    kivtest::NotifyCapture capture;
    kiv::ref_ptr<kivUtil::TangentSpaceGenerator> generator = new kivUtil::TangentSpaceGenerator;
    generator->generate(geometry.get(), 0);
    EXPECT_EQ(capture.count(kiv::WARN, "Warning: TangentSpaceGenerator: unknown primitive mode 8"), 1);
    // The triangle set is still processed.
    expectNear((*generator->getTangentArray())[0], kiv::Vec4(1, 0, 0, 0));
}

TEST(TangentSpaceGenerator, IndexedAttributesAreExpandedFirst)
{
    kiv::ref_ptr<kiv::Geometry> geometry = makeTriangle({ kiv::Vec2(0, 0), kiv::Vec2(1, 0), kiv::Vec2(0, 1) }, false);
    kiv::ref_ptr<kiv::UByteArray> texIndices = new kiv::UByteArray;
    // The indices are the identity, so expanding them leaves the values as they were and the usual
    // frame is still expected.
    for (GLubyte i : { 0, 1, 2 }) texIndices->push_back(i);
    geometry->setTexCoordIndices(0, texIndices.get());
    kivtest::NotifyCapture capture;
    kiv::ref_ptr<kivUtil::TangentSpaceGenerator> generator = new kivUtil::TangentSpaceGenerator;
    generator->generate(geometry.get(), 0);
    EXPECT_EQ(capture.count(kiv::INFO, "TangentSpaceGenerator::generate(Geometry*,int): Removing attribute indices"), 1);
    // Asked of the geometry that was passed in: generate() removes the indices from the caller's
    // object, not from a private copy.
    EXPECT_FALSE(geometry->suitableForOptimization());
    expectNear((*generator->getTangentArray())[2], kiv::Vec4(1, 0, 0, 0));
}

TEST(TangentSpaceGenerator, CopyPassesTheArraysThroughTheCopyOperation)
{
    kiv::ref_ptr<kiv::Geometry> geometry = makeTriangle({ kiv::Vec2(0, 0), kiv::Vec2(1, 0), kiv::Vec2(0, 1) }, false);
    kiv::ref_ptr<kivUtil::TangentSpaceGenerator> generator = new kivUtil::TangentSpaceGenerator;
    generator->generate(geometry.get(), 0);

    // The default copy shares the arrays, so both generators hold the same pointers. The copy is
    // made after generate() so that there are arrays to share.
    kiv::ref_ptr<kivUtil::TangentSpaceGenerator> shallow = new kivUtil::TangentSpaceGenerator(*generator);
    EXPECT_EQ(shallow->getTangentArray(), generator->getTangentArray());
    // A deep copy must own new arrays with equal contents. The source has no index array, so the
    // copy also has to cope with a null member.
    kiv::ref_ptr<kivUtil::TangentSpaceGenerator> deep =
        new kivUtil::TangentSpaceGenerator(*generator, kiv::CopyOp(kiv::CopyOp::DEEP_COPY_ALL));
    EXPECT_NE(deep->getTangentArray(), generator->getTangentArray());
    EXPECT_EQ(deep->getTangentArray()->asVector(), generator->getTangentArray()->asVector());
    EXPECT_EQ(deep->getIndices(), nullptr);
}

}

namespace {

/** A strip of six vertices with a planar mapping, plus the given primitive sets. */
kiv::ref_ptr<kiv::Geometry> makeStripGeometry(const std::vector<kiv::ref_ptr<kiv::PrimitiveSet>>& sets)
{
    kiv::ref_ptr<kiv::Geometry> geometry = new kiv::Geometry;
    kiv::ref_ptr<kiv::Vec3Array> v = new kiv::Vec3Array;
    kiv::ref_ptr<kiv::Vec2Array> uv = new kiv::Vec2Array;
    // Integer division and remainder give x = 0,0,1,1,2,2 and y = 0,1,0,1,0,1. The height 0.1 * i
    // * i bends the strip, so its triangles have different normals and a wrongly added or dropped
    // triangle shows up in the frames; on a flat strip it could go unnoticed.
    for (unsigned int i = 0; i < 6; ++i)
    {
        v->push_back(kiv::Vec3(float(i / 2), float(i % 2), 0.1f * float(i * i)));
        uv->push_back(kiv::Vec2(0.5f * float(i / 2), float(i % 2)));
    }
    geometry->setVertexArray(v.get());
    geometry->setTexCoordArray(0, uv.get());
    for (const kiv::ref_ptr<kiv::PrimitiveSet>& set : sets) geometry->addPrimitiveSet(set.get());
    return geometry;
}

// Joins copies of the tangents, binormals and normals, in that order, so one comparison covers all
// three and the result outlives the generator. The arrays must exist even when the geometry has no
// primitives.
std::vector<kiv::Vec4> framesOf(kiv::Geometry& geometry)
{
    kiv::ref_ptr<kivUtil::TangentSpaceGenerator> generator = new kivUtil::TangentSpaceGenerator;
    generator->generate(&geometry, 0);
    std::vector<kiv::Vec4> out(generator->getTangentArray()->begin(), generator->getTangentArray()->end());
    out.insert(out.end(), generator->getBinormalArray()->begin(), generator->getBinormalArray()->end());
    out.insert(out.end(), generator->getNormalArray()->begin(), generator->getNormalArray()->end());
    return out;
}

}

TEST(TangentSpaceGenerator, RangesBeyondTheArraysSkipExactlyTheirTrianglesOutside)
{
    // Each range reaches past the six vertices (some by billions of positions) or starts
    // before vertex 0: the triangles inside give the frames of the exact range, the rest
    // are counted as skipped.
    const GLint big = std::numeric_limits<GLint>::max();
    // Starting at vertex 1, the first fan covers 1..4 and the second begins at 5, so its first
    // triangle already needs vertex 6.
    const GLsizei fanLengths[] = { 4, big };
    // The third strip starts at 6 + 2147483647 = 2147483653 and ends at 4294967299, which is 2^32
    // + 3. In 32-bit arithmetic its last positions would wrap to 0..3 and pass for triangles
    // inside the array.
    const GLsizei stripLengths[] = { 6, big, big, 5 };
    struct Case
    {
        const char* name;
        kiv::ref_ptr<kiv::PrimitiveSet> range;
        kiv::ref_ptr<kiv::PrimitiveSet> exact;   // what lies inside, or null
        const char* skipped;
    };
    // A strip or fan of n vertices has n - 2 triangles. The first strip has 2147483645, of which 4
    // lie inside, leaving 2147483641. For the triangles, 2147483647 / 3 gives 715827882, less one
    // inside. Nine quad vertices make two whole quads, and the second, 4..7, loses both its
    // triangles. The four strip lengths skip 0 + 2147483645 + 2147483645 + 3 = 4294967293.
    const std::vector<Case> cases = {
        { "strip", new kiv::DrawArrays(GL_TRIANGLE_STRIP, 0, big), new kiv::DrawArrays(GL_TRIANGLE_STRIP, 0, 6),
          "skipped 2147483641 triangles" },
        { "triangles from 3", new kiv::DrawArrays(GL_TRIANGLES, 3, big), new kiv::DrawArrays(GL_TRIANGLES, 3, 3),
          "skipped 715827881 triangles" },
        { "quads", new kiv::DrawArrays(GL_QUADS, 0, 9), new kiv::DrawArrays(GL_QUADS, 0, 4), "skipped 2 triangles" },
        { "fan lengths", new kiv::DrawArrayLengths(GL_TRIANGLE_FAN, 1, 2, fanLengths),
          new kiv::DrawArrays(GL_TRIANGLE_FAN, 1, 4), "skipped 2147483645 triangles" },
        { "strip lengths past 32 bits", new kiv::DrawArrayLengths(GL_TRIANGLE_STRIP, 0, 4, stripLengths),
          new kiv::DrawArrays(GL_TRIANGLE_STRIP, 0, 6), "skipped 4294967293 triangles" },
        { "before vertex 0", new kiv::DrawArrays(GL_TRIANGLES, -3, 6), nullptr, "skipped 2 triangles" },
    };
    for (const Case& c : cases)
    {
        // A null exact range gives a geometry without primitive sets, so the tested range must
        // then contribute nothing at all.
        kiv::ref_ptr<kiv::Geometry> reference = makeStripGeometry(c.exact.valid() ? std::vector<kiv::ref_ptr<kiv::PrimitiveSet>>{ c.exact }
                                                                                   : std::vector<kiv::ref_ptr<kiv::PrimitiveSet>>{});
        kiv::ref_ptr<kiv::Geometry> geometry = makeStripGeometry({ c.range });
        // Both framesOf() calls run under this capture. The exact range has no triangles outside
        // the array, so the one matching warning has to come from the tested range.
        kivtest::NotifyCapture capture;
        EXPECT_EQ(framesOf(*geometry), framesOf(*reference)) << c.name;
        EXPECT_EQ(capture.count(kiv::WARN, c.skipped), 1) << c.name;
    }
}
