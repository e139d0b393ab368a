// ShapeDrawable tessellation: closed, outward-facing triangles with unit normals on the
// shape's surface, a matching bound, and temporary data for primitive functors.
#include <kiv/ShapeDrawable>
#include <kiv/TriangleFunctor>

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace {

// Checks tessellate() by geometry instead of stored vertex lists. The parameterised test runs once
// per ShapeCase and measures every triangle against that case's inside point, while the plain
// tests pin down sphere accuracy, box face areas, hint handling and delivery to functors.
// signedVolume() turns a whole triangle list into one number that depends on both closure and
// winding. The last test alters or swaps the shape between accept() calls, so each call has to
// reflect the shape as it is then.
struct ShapeCase
{
    const char* name;
    kiv::ref_ptr<kiv::Shape> shape;
    kiv::Vec3 inside;  // a point inside the shape that sees every face from the inside
};

class ShapeDrawableTest : public ::testing::TestWithParam<ShapeCase> {};

/** Volume by the divergence theorem; positive only for a closed, outward-wound surface. */
double signedVolume(const std::vector<kiv::ShapeDrawable::Triangle>& triangles)
{
    double volume = 0.0;
    // Here * is the dot product and ^ the cross product, so each term is the signed volume of the
    // tetrahedron from the origin to the triangle. Corners (1,0,0), (0,1,0), (0,0,1) give 1/6, and
    // swapping two of them gives -1/6. The origin may lie outside the shape, because the surplus
    // terms of a closed surface cancel.
    for (const auto& t : triangles) volume += (t.v[0] * (t.v[1] ^ t.v[2])) / 6.0;
    return volume;
}

TEST_P(ShapeDrawableTest, TrianglesFaceOutwardWithUnitNormals)
{
    const ShapeCase& sc = GetParam();
    kiv::ref_ptr<kiv::ShapeDrawable> sd = new kiv::ShapeDrawable(sc.shape.get());
    std::vector<kiv::ShapeDrawable::Triangle> triangles;
    sd->tessellate(triangles);
    // Keeps the loop below from passing on an empty list; the box, with 12 triangles, still clears
    // the limit.
    ASSERT_GT(triangles.size(), 8u);
    const kiv::BoundingBox& bb = sd->getBound();
    ASSERT_TRUE(bb.valid());
    for (const auto& t : triangles)
    {
        // The direction follows the winding and the length is twice the area, so zero length means
        // a collapsed triangle.
        const kiv::Vec3 faceNormal = (t.v[1] - t.v[0]) ^ (t.v[2] - t.v[0]);
        ASSERT_GT(faceNormal.length(), 0.0f) << "no degenerate triangles";
        const kiv::Vec3 centroid = (t.v[0] + t.v[1] + t.v[2]) / 3.0f;
        // The centroid lies in the face's plane, so the sign tells which side the inside point is
        // on. For the box's top face the normal points along +z and the offset is 4 - 1 = 3, which
        // is positive; for the bottom both signs flip and the product stays positive.
        EXPECT_GT(faceNormal * (centroid - sc.inside), 0.0f) << "counter-clockwise seen from outside";
        for (int k = 0; k < 3; ++k)
        {
            EXPECT_NEAR(t.n[k].length(), 1.0f, 1e-5f);
            // Only the sign is tested, since normals on a curved surface lean away from the flat
            // triangle's own normal.
            EXPECT_GT(t.n[k] * faceNormal, 0.0f) << "corner normal on the face's side";
            EXPECT_TRUE(bb.contains(t.v[k]) ||
                        (t.v[k] - bb.center()).length() <= bb.radius() * (1.0f + 1e-5f));
        }
    }
    EXPECT_GT(signedVolume(triangles), 0.0);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ShapeDrawableTest,
    ::testing::Values(
        ShapeCase{ "sphere", new kiv::Sphere(kiv::Vec3(1, 2, 3), 2.0f), kiv::Vec3(1, 2, 3) },
        ShapeCase{ "box", new kiv::Box(kiv::Vec3(-1, 0, 1), 2.0f, 4.0f, 6.0f), kiv::Vec3(-1, 0, 1) },
        ShapeCase{ "cylinder", new kiv::Cylinder(kiv::Vec3(0, 0, 5), 1.0f, 3.0f), kiv::Vec3(0, 0, 5) },
        ShapeCase{ "cone", new kiv::Cone(kiv::Vec3(0, 1, 0), 1.0f, 2.0f), kiv::Vec3(0, 1, 0) }),
    [](const ::testing::TestParamInfo<ShapeCase>& param) { return std::string(param.param.name); });

// The sphere is centred on the origin, so a vertex's length is its distance from the centre. The
// hints object is changed after the drawable was built, so the second tessellate() must read the
// ratio afresh.
TEST(ShapeDrawable, SphereVerticesLieOnTheSphereAndVolumeConverges)
{
    kiv::ref_ptr<kiv::Sphere> sphere = new kiv::Sphere(kiv::Vec3(0, 0, 0), 1.5f);
    kiv::ref_ptr<kiv::TessellationHints> hints = new kiv::TessellationHints;
    kiv::ref_ptr<kiv::ShapeDrawable> sd = new kiv::ShapeDrawable(sphere.get(), hints.get());
    std::vector<kiv::ShapeDrawable::Triangle> coarse, fine;
    sd->tessellate(coarse);
    for (const auto& t : coarse)
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(t.v[k].length(), 1.5f, 1e-5f);
    hints->setDetailRatio(4.0f);
    sd->tessellate(fine);
    // Four times the divisions in two directions would give about 16 times the triangles; the
    // factor 8 leaves room for rounding.
    EXPECT_GT(fine.size(), coarse.size() * 8);
    const double exact = 4.0 / 3.0 * 3.14159265358979 * 1.5 * 1.5 * 1.5;
    EXPECT_LT(std::fabs(signedVolume(fine) - exact), std::fabs(signedVolume(coarse) - exact));
    // The exact volume is about 14.137, so the fine mesh may be off by about 0.14.
    EXPECT_NEAR(signedVolume(fine), exact, exact * 0.01);

    const kiv::BoundingBox& bb = sd->getBound();
    // The bound must be that of the true sphere, exact to the bit, not one gathered from
    // approximated vertices.
    EXPECT_EQ(bb._min, kiv::Vec3(-1.5f, -1.5f, -1.5f));
    EXPECT_EQ(bb._max, kiv::Vec3(1.5f, 1.5f, 1.5f));
}

TEST(ShapeDrawable, BoxHasTwelveTrianglesCoveringEachFace)
{
    kiv::ref_ptr<kiv::ShapeDrawable> sd = new kiv::ShapeDrawable(new kiv::Box(kiv::Vec3(0, 0, 0), 2.0f));
    std::vector<kiv::ShapeDrawable::Triangle> triangles;
    sd->tessellate(triangles);
    ASSERT_EQ(triangles.size(), 12u);
    // Faces are told apart by the printed text of their normal, so both triangles of a face must
    // print it identically; a stray -0 would split one face into two keys.
    std::map<std::string, double> areaPerNormal;
    for (const auto& t : triangles)
    {
        std::ostringstream key;
        key << t.n[0];
        // Half the cross product's length is the triangle's area: each 2 by 2 face has two
        // triangles of area 2, which add up to 4.
        areaPerNormal[key.str()] += 0.5 * ((t.v[1] - t.v[0]) ^ (t.v[2] - t.v[0])).length();
    }
    ASSERT_EQ(areaPerNormal.size(), 6u);
    for (const auto& entry : areaPerNormal) EXPECT_NEAR(entry.second, 4.0, 1e-6) << entry.first;
}

TEST(ShapeDrawable, HintsSelectPartsAndBackFaces)
{
    kiv::ref_ptr<kiv::TessellationHints> hints = new kiv::TessellationHints;
    kiv::ref_ptr<kiv::ShapeDrawable> sd = new kiv::ShapeDrawable(new kiv::Cylinder(kiv::Vec3(0, 0, 0), 1, 1), hints.get());
    std::vector<kiv::ShapeDrawable::Triangle> all, body, both;
    sd->tessellate(all);
    hints->setCreateTop(false);
    hints->setCreateBottom(false);
    sd->tessellate(body);
    // With n slices the full cylinder has 2n body triangles and n for each cap, 4n in all, so
    // dropping both caps leaves exactly half.
    EXPECT_EQ(body.size() * 2, all.size()) << "two body triangles and two caps per slice";
    hints->setCreateBackFace(true);
    sd->tessellate(both);
    ASSERT_EQ(both.size(), body.size() * 2);
    // Back faces follow all the front ones in the same order, so the entry at body.size() mirrors
    // triangle 0: corners 1 and 2 are swapped to reverse the winding, and the normals are negated.
    EXPECT_EQ(both[body.size()].v[1], body[0].v[2]);
    EXPECT_EQ(both[body.size()].n[0], -body[0].n[0]);
}

struct Collect
{
    std::vector<kiv::Vec3> corners;
    bool allTemporary = true;
    void operator()(const kiv::Vec3& a, const kiv::Vec3& b, const kiv::Vec3& c, bool temp)
    {
        corners.push_back(a); corners.push_back(b); corners.push_back(c);
        allTemporary = allTemporary && temp;
    }
};

TEST(ShapeDrawable, FunctorsReceiveTheDrawnTrianglesAsTemporaryData)
{
    kiv::ref_ptr<kiv::ShapeDrawable> sd = new kiv::ShapeDrawable(new kiv::Sphere(kiv::Vec3(0, 0, 0), 1));
    std::vector<kiv::ShapeDrawable::Triangle> triangles;
    sd->tessellate(triangles);
    kiv::TriangleFunctor<Collect> tf;
    EXPECT_TRUE(sd->supports(tf));
    sd->accept(tf);
    ASSERT_EQ(tf.corners.size(), triangles.size() * 3);
    EXPECT_TRUE(tf.allTemporary);
    // Index 4 is 3 * 1 + 1, the second corner of the second triangle, so this also checks the
    // order of delivery.
    EXPECT_EQ(tf.corners[4], triangles[1].v[1]);

    // A drawable without a shape must accept a functor quietly, deliver no triangles and report an
    // invalid bound.
    kiv::ref_ptr<kiv::ShapeDrawable> nothing = new kiv::ShapeDrawable;
    kiv::TriangleFunctor<Collect> none;
    nothing->accept(none);
    EXPECT_TRUE(none.corners.empty());
    EXPECT_FALSE(nothing->getBound().valid());
}

}

namespace {

TEST(ShapeDrawable, ChangedOrReplacedShapesAreTessellatedAgain)
{
    kiv::ref_ptr<kiv::Sphere> sphere = new kiv::Sphere(kiv::Vec3(0, 0, 0), 1);
    kiv::ref_ptr<kiv::ShapeDrawable> sd = new kiv::ShapeDrawable(sphere.get());
    struct Count
    {
        unsigned int n = 0;
        float maxX = -1e9f;
        // Looking at the first corner alone is enough: it scales with the radius like the others,
        // and on a box's +x face every corner has the largest x.
        void operator()(const kiv::Vec3& a, const kiv::Vec3&, const kiv::Vec3&, bool) { ++n; maxX = std::max(maxX, a.x()); }
    };
    kiv::TriangleFunctor<Count> first;
    sd->accept(first);

    // The shape is edited in place, so its address stays the same and cannot reveal the change.
    sphere->setRadius(3);
    kiv::TriangleFunctor<Count> grown;
    sd->accept(grown);
    EXPECT_EQ(grown.n, first.n);
    EXPECT_NEAR(grown.maxX, 3.0f * first.maxX, 1e-4f);

    for (int i = 0; i < 3; ++i)
    {
        // Fresh shapes may reuse the addresses of freed ones; each still shows.
        sd->setShape(new kiv::Box(kiv::Vec3(0, 0, 0), 2.0f * float(i + 1)));
        kiv::TriangleFunctor<Count> box;
        sd->accept(box);
        EXPECT_EQ(box.n, 12u);
        // Sides of 2, 4 and 6 about the origin put the +x face at 1, 2 and 3, so triangles kept
        // from the previous pass would give too small a value.
        EXPECT_FLOAT_EQ(box.maxX, float(i + 1));
    }
}

}
