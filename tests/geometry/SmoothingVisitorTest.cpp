/*
 * Checks the normals that kivUtil::SmoothingVisitor writes into a geometry, through its static
 * smooth() and through a visitor sent down a scene graph. Each test builds a mesh in code, smooths
 * it and looks at the geometry's normal array, using normalsOf() where the values matter. Expected
 * normals are worked out by hand from cube diagonals, sphere radii or edge cross products. The
 * parameterised tests instead expect input without triangles, or with two- or four-component
 * positions, to stay without a normal array.
 */
#include <kivUtil/SmoothingVisitor>

#include "MeshChecks.h"
#include "NotifyCapture.h"

#include <kiv/Geode>
#include <kiv/Geometry>
#include <kiv/Group>

#include <gtest/gtest.h>

#include <map>

namespace {

/** A unit cube centred at the origin, 4 vertices per face (24 in all), counter-clockwise
  * quads seen from outside. */
kiv::ref_ptr<kiv::Geometry> makeCube()
{
    kiv::ref_ptr<kiv::Geometry> geometry = new kiv::Geometry;
    kiv::ref_ptr<kiv::Vec3Array> v = new kiv::Vec3Array;
    const float h = 0.5f;
    // +x, -x, +y, -y, +z, -z
    const float faces[6][4][3] = {
        { { h, -h, -h }, { h, h, -h }, { h, h, h }, { h, -h, h } },
        { { -h, -h, -h }, { -h, -h, h }, { -h, h, h }, { -h, h, -h } },
        { { -h, h, -h }, { -h, h, h }, { h, h, h }, { h, h, -h } },
        { { -h, -h, -h }, { h, -h, -h }, { h, -h, h }, { -h, -h, h } },
        { { -h, -h, h }, { h, -h, h }, { h, h, h }, { -h, h, h } },
        { { -h, -h, -h }, { -h, h, -h }, { h, h, -h }, { h, -h, -h } },
    };
    // Each quad is drawn as the triangles (0,1,2) and (0,2,3), so its corners 0 and 2 touch
    // two triangles. Starting every face at a corner with an even number of positive
    // coordinates puts all diagonals on the same four corners: each corner then gets equal
    // weight from its three faces (two triangles each, or one each).
    for (const auto& face : faces)
    {
        // Neighbouring corners differ in one coordinate, so the parity alternates and the loop
        // stops at 0 or 1. The +x face begins with (h,-h,-h), one positive, so start becomes 1,
        // where (h,h,-h) has two.
        unsigned int start = 0;
        while ((int(face[start][0] > 0) + int(face[start][1] > 0) + int(face[start][2] > 0)) % 2 != 0) ++start;
        for (unsigned int k = 0; k < 4; ++k)
        {
            // Wrapping modulo 4 rotates the corners without reversing them, so the face keeps its
            // winding; start 1 gives 1, 2, 3, 0.
            const auto& corner = face[(start + k) % 4];
            v->push_back(kiv::Vec3(corner[0], corner[1], corner[2]));
        }
    }
    geometry->setVertexArray(v.get());
    geometry->addPrimitiveSet(new kiv::DrawArrays(GL_QUADS, 0, 24));
    return geometry;
}

// The geometry must already hold a Vec3Array of normals: the cast gives null otherwise, and null
// must not be dereferenced. The reference points into the geometry's own array.
const kiv::Vec3Array& normalsOf(kiv::Geometry& geometry)
{
    return *dynamic_cast<kiv::Vec3Array*>(geometry.getNormalArray());
}

// At corner (h,h,h) the faces contribute +x, +y and +z with equal weight, so the sum points along
// (1,1,1), about (0.577,0.577,0.577) at unit length. The three vertices are separate array
// entries, so smoothing has to join them by position.
TEST(SmoothingVisitor, CubeCornersGetTheDiagonalNormalAtAllThreeCoincidentVertices)
{
    kiv::ref_ptr<kiv::Geometry> cube = makeCube();
    kivUtil::SmoothingVisitor::smooth(*cube);

    ASSERT_NE(cube->getNormalArray(), nullptr);
    EXPECT_EQ(cube->getNormalBinding(), kiv::Geometry::BIND_PER_VERTEX);
    const kiv::Vec3Array& vertices = *static_cast<kiv::Vec3Array*>(cube->getVertexArray());
    const kiv::Vec3Array& normals = normalsOf(*cube);
    ASSERT_EQ(normals.size(), 24u);

    // Exact positions work as keys because coincident corners are built from the same plus or
    // minus 0.5; the 24 vertices fall into 8 groups of 3.
    std::map<kiv::Vec3, std::vector<unsigned int>> byPosition;
    for (unsigned int i = 0; i < vertices.size(); ++i) byPosition[vertices[i]].push_back(i);
    ASSERT_EQ(byPosition.size(), 8u);
    for (const auto& entry : byPosition)
    {
        EXPECT_EQ(entry.second.size(), 3u);
        kiv::Vec3 diagonal = entry.first;
        diagonal.normalize();
        for (unsigned int i : entry.second)
        {
            EXPECT_NEAR(normals[i].length(), 1.0f, 1e-6);
            // Outward along the corner's diagonal; shared by the three coincident vertices.
            EXPECT_NEAR(normals[i] * diagonal, 1.0f, 1e-6) << "vertex " << i;
            EXPECT_EQ(normals[i], normals[entry.second.front()]);
        }
    }
}

TEST(SmoothingVisitor, SphereNormalsAreUnitRadialAndSharedAcrossTheSeam)
{
    kivtest::SphereMesh sphere = kivtest::makeUVSphere(24, 32, 2.0f);
    kiv::ref_ptr<kiv::Geometry> geometry = new kiv::Geometry;
    geometry->setVertexArray(sphere.vertices.get());
    geometry->setTexCoordArray(0, sphere.texCoords.get());
    geometry->addPrimitiveSet(sphere.triangles.get());

    kivUtil::SmoothingVisitor::smooth(*geometry);
    const kiv::Vec3Array& normals = normalsOf(*geometry);
    const kiv::Vec3Array& vertices = *sphere.vertices;
    ASSERT_EQ(normals.size(), vertices.size());

    // Keeps the normal of the first vertex met at each position; emplace leaves an existing entry
    // alone, so later vertices are compared with that one.
    std::map<kiv::Vec3, kiv::Vec3> first;
    for (unsigned int i = 0; i < vertices.size(); ++i)
    {
        EXPECT_NEAR(normals[i].length(), 1.0f, 1e-5) << "vertex " << i;
        // For a sphere centred at the origin the normalised position is the outward direction. The
        // 0.99 limit below allows about 8 degrees between the two.
        kiv::Vec3 radial = vertices[i];
        radial.normalize();
        // A fine sphere: the smooth normal is close to the radius direction everywhere.
        EXPECT_GT(normals[i] * radial, 0.99f) << "vertex " << i;
        auto inserted = first.emplace(vertices[i], normals[i]);
        // Reached only for a repeated position; the size check after the loop proves that this
        // happened.
        if (!inserted.second)
        {
            EXPECT_EQ(inserted.first->second, normals[i]) << "vertex " << i << " shares its position";
        }
    }
    // The seam column and the poles really do repeat positions.
    EXPECT_LT(first.size(), vertices.size());
}

// An edge cross product is twice as long as the triangle's area, here 16 against 1, so summing raw
// products weights by area. Both triangles have a right angle at vertex 0, so weighting by angle,
// or not at all, would make y and z equal and fail the z > y check.
TEST(SmoothingVisitor, LargerTrianglesWeighMore)
{
    // Two triangles share vertex 0: a big one in the z = 0 plane, a small one tilted up.
    kiv::ref_ptr<kiv::Geometry> geometry = new kiv::Geometry;
    kiv::ref_ptr<kiv::Vec3Array> v = new kiv::Vec3Array;
    v->push_back(kiv::Vec3(0, 0, 0));
    v->push_back(kiv::Vec3(4, 0, 0));
    v->push_back(kiv::Vec3(0, 4, 0));
    v->push_back(kiv::Vec3(-1, 0, 0));
    v->push_back(kiv::Vec3(0, 0, 1));
    v->push_back(kiv::Vec3(9, 9, 9));   // used by no triangle
    geometry->setVertexArray(v.get());
    kiv::DrawElementsUByte* tris = new kiv::DrawElementsUByte(GL_TRIANGLES);
    for (GLubyte i : { 0, 1, 2, 0, 3, 4 }) tris->push_back(i);
    geometry->addPrimitiveSet(tris);

    kivUtil::SmoothingVisitor::smooth(*geometry);
    const kiv::Vec3Array& normals = normalsOf(*geometry);
    // Big face normal (0,0,16), small one (0,1,0)*1: the sum leans towards +z.
    kiv::Vec3 expected(0, 1, 16);
    expected.normalize();
    EXPECT_NEAR(normals[0] * expected, 1.0f, 1e-6);
    EXPECT_GT(normals[0].z(), normals[0].y());
    // An unused vertex still has an entry. Dividing its zero sum by its length would give NaN,
    // which compares unequal to zero.
    EXPECT_EQ(normals[5], kiv::Vec3(0, 0, 0));
}

// At 1e20 an edge is 2e20 long and a product of two is 4e40, beyond the float limit of about
// 3.4e38. At 3e38 the edge itself, 6e38, no longer fits, so widening only the products is not
// enough.
TEST(SmoothingVisitor, HugeFiniteCoordinatesGiveUnitNormals)
{
    // Edge products of coordinates this large overflow single precision; the normals must
    // still be the unit face normals, not NaN.
    for (float scale : { 1e20f, 1e30f, 3e38f })
    {
        kiv::ref_ptr<kiv::Geometry> geometry = new kiv::Geometry;
        kiv::ref_ptr<kiv::Vec3Array> v = new kiv::Vec3Array;
        v->push_back(kiv::Vec3(-scale, -scale, 0.0f));
        v->push_back(kiv::Vec3(scale, -scale, 0.0f));
        v->push_back(kiv::Vec3(scale, scale, 0.0f));
        v->push_back(kiv::Vec3(-scale, scale, 0.0f));
        geometry->setVertexArray(v.get());
        geometry->addPrimitiveSet(new kiv::DrawArrays(GL_QUADS, 0, 4));
        kivUtil::SmoothingVisitor::smooth(*geometry);
        for (const kiv::Vec3& n : normalsOf(*geometry))
        {
            EXPECT_NEAR(n.x(), 0.0f, 1e-6f) << scale;
            EXPECT_NEAR(n.y(), 0.0f, 1e-6f) << scale;
            EXPECT_NEAR(n.z(), 1.0f, 1e-6f) << scale;
        }
    }
}

// Indices 2, 0, 1 draw (0,1,0), (0,0,0), (1,0,0). That is a rotation of the array order, so the
// triangle still turns counter-clockwise and its normal is +z.
TEST(SmoothingVisitor, IndexedGeometryUsesTheVertexIndicesForItsNormals)
{
    kiv::ref_ptr<kiv::Geometry> geometry = new kiv::Geometry;
    kiv::ref_ptr<kiv::Vec3Array> v = new kiv::Vec3Array;
    v->push_back(kiv::Vec3(0, 0, 0));
    v->push_back(kiv::Vec3(1, 0, 0));
    v->push_back(kiv::Vec3(0, 1, 0));
    geometry->setVertexArray(v.get());
    kiv::ref_ptr<kiv::UShortArray> indices = new kiv::UShortArray;
    for (GLushort i : { 2, 0, 1 }) indices->push_back(i);
    geometry->setVertexIndices(indices.get());
    geometry->addPrimitiveSet(new kiv::DrawArrays(GL_TRIANGLES, 0, 3));

    kivUtil::SmoothingVisitor::smooth(*geometry);
    // Compares pointers: normals must share the vertices' index array, so that one index picks a
    // position and its normal.
    EXPECT_EQ(geometry->getNormalIndices(), indices.get());
    const kiv::Vec3Array& normals = normalsOf(*geometry);
    ASSERT_EQ(normals.size(), 3u);
    for (const kiv::Vec3& n : normals) EXPECT_NEAR(n.z(), 1.0f, 1e-6);
}

struct UnchangedCase
{
    // Used as the suffix of the test name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    kiv::ref_ptr<kiv::Geometry> (*make)();
};

kiv::ref_ptr<kiv::Geometry> linesOnly()
{
    kiv::ref_ptr<kiv::Geometry> g = new kiv::Geometry;
    g->setVertexArray(new kiv::Vec3Array(4));
    g->addPrimitiveSet(new kiv::DrawArrays(GL_LINES, 0, 4));
    return g;
}

kiv::ref_ptr<kiv::Geometry> vec2Vertices()
{
    kiv::ref_ptr<kiv::Geometry> g = new kiv::Geometry;
    kiv::ref_ptr<kiv::Vec2Array> v = new kiv::Vec2Array;
    v->push_back(kiv::Vec2(0, 0));
    v->push_back(kiv::Vec2(1, 0));
    v->push_back(kiv::Vec2(0, 1));
    g->setVertexArray(v.get());
    g->addPrimitiveSet(new kiv::DrawArrays(GL_TRIANGLES, 0, 3));
    return g;
}

kiv::ref_ptr<kiv::Geometry> vec4Vertices()
{
    kiv::ref_ptr<kiv::Geometry> g = new kiv::Geometry;
    g->setVertexArray(new kiv::Vec4Array(3));
    g->addPrimitiveSet(new kiv::DrawArrays(GL_TRIANGLES, 0, 3));
    return g;
}

class SmoothingLeavesUnchanged : public ::testing::TestWithParam<UnchangedCase> {};

TEST_P(SmoothingLeavesUnchanged, WithoutCreatingNormals)
{
    kiv::ref_ptr<kiv::Geometry> geometry = GetParam().make();
    kivUtil::SmoothingVisitor::smooth(*geometry);
    EXPECT_EQ(geometry->getNormalArray(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(SmoothingVisitor, SmoothingLeavesUnchanged,
                         ::testing::Values(UnchangedCase{ "lines_only", &linesOnly }, UnchangedCase{ "vec2_vertices", &vec2Vertices },
                                           UnchangedCase{ "vec4_vertices", &vec4Vertices }),
                         [](const ::testing::TestParamInfo<UnchangedCase>& param) { return std::string(param.param.name); });

// Uses accept() instead of smooth(), so the visitor must descend from group to geode by itself.
// The second cube would expose a visitor that stops after one drawable.
TEST(SmoothingVisitor, VisitorSmoothsEveryGeometryOfTheGeodesBelowAGroup)
{
    kiv::ref_ptr<kiv::Group> root = new kiv::Group;
    kiv::ref_ptr<kiv::Geode> geode = new kiv::Geode;
    kiv::ref_ptr<kiv::Geometry> first = makeCube();
    kiv::ref_ptr<kiv::Geometry> second = makeCube();
    geode->addDrawable(first.get());
    geode->addDrawable(second.get());
    root->addChild(geode.get());

    kivUtil::SmoothingVisitor visitor;
    // Nothing here sets the mode, so it comes from the visitor's construction; without traversal
    // the visit would end at the group.
    EXPECT_EQ(visitor.getTraversalMode(), kiv::NodeVisitor::TRAVERSE_ALL_CHILDREN);
    root->accept(visitor);
    EXPECT_NE(first->getNormalArray(), nullptr);
    EXPECT_NE(second->getNormalArray(), nullptr);
}

}
