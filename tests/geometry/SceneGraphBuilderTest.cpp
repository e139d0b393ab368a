/*
 * Drives a builder through OpenGL 1.x style calls and inspects the scene it makes: one geode whose
 * drawables appear in call order. Begin, Vertex3f and End yield a geometry, while Sphere and Disk
 * add a drawable in one call. Current colour, matrix and state set live in the builder between
 * primitives, so a result depends on what was called before. The last tests cover handing the
 * scene over, copying a builder, and calls made out of order, which warn instead of changing the
 * scene.
 */
#include <kivUtil/SceneGraphBuilder>

#include "NotifyCapture.h"

#include <kiv/BlendFunc>
#include <kiv/CullFace>
#include <kiv/Depth>
#include <kiv/Geode>
#include <kiv/Geometry>
#include <kiv/LineWidth>
#include <kiv/PolygonMode>
#include <kiv/PrimitiveSet>
#include <kiv/ShapeDrawable>

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Null both before the first drawable and when the scene is not a geode. The pointer carries no
// reference, so it is valid only while someone holds the scene.
kiv::Geode* geodeOf(kivUtil::SceneGraphBuilder& builder)
{
    return dynamic_cast<kiv::Geode*>(builder.getScene());
}

// Null also when drawable i is not a geometry, as with a sphere, which is a ShapeDrawable. Such
// drawables have to be reached through geodeOf.
kiv::Geometry* geometryAt(kivUtil::SceneGraphBuilder& builder, unsigned int i)
{
    kiv::Geode* geode = geodeOf(builder);
    return geode ? dynamic_cast<kiv::Geometry*>(geode->getDrawable(i)) : nullptr;
}

void expectNear(const kiv::Vec3f& actual, const kiv::Vec3f& expected, float tolerance = 1e-5f)
{
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(actual[k], expected[k], tolerance) << "component " << k;
}

// Sets no colour, normal or texture coordinate of its own, so whatever the geometry carries beyond
// three positions comes from the builder's current state.
void triangle(kivUtil::SceneGraphBuilder& b)
{
    b.Begin(GL_TRIANGLES);
    b.Vertex3f(0, 0, 0);
    b.Vertex3f(1, 0, 0);
    b.Vertex3f(0, 1, 0);
    b.End();
}

TEST(SceneGraphBuilder, APlainPrimitiveGetsAnOverallWhiteAndNoNormals)
{
    kivUtil::SceneGraphBuilder b;
    EXPECT_EQ(b.getScene(), nullptr);
    triangle(b);
    kiv::Geometry* g = geometryAt(b, 0);
    ASSERT_NE(g, nullptr);
    const kiv::Vec3Array* v = dynamic_cast<const kiv::Vec3Array*>(g->getVertexArray());
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(v->size(), 3u);
    expectNear((*v)[1], kiv::Vec3f(1, 0, 0));
    const kiv::Vec4Array* c = dynamic_cast<const kiv::Vec4Array*>(g->getColorArray());
    ASSERT_NE(c, nullptr);
    // A single element goes with the overall binding; it does not grow with the vertices.
    ASSERT_EQ(c->size(), 1u);
    EXPECT_EQ((*c)[0], kiv::Vec4f(1, 1, 1, 1));
    EXPECT_EQ(g->getColorBinding(), kiv::Geometry::BIND_OVERALL);
    EXPECT_EQ(g->getNormalBinding(), kiv::Geometry::BIND_OFF);
    EXPECT_EQ(g->getNormalArray(), nullptr);
    EXPECT_EQ(g->getTexCoordArray(0), nullptr);
    ASSERT_EQ(g->getNumPrimitiveSets(), 1u);
    const kiv::DrawArrays* da = dynamic_cast<const kiv::DrawArrays*>(g->getPrimitiveSet(0));
    ASSERT_NE(da, nullptr);
    EXPECT_EQ(da->getMode(), static_cast<GLenum>(GL_TRIANGLES));
    EXPECT_EQ(da->getFirst(), 0);
    EXPECT_EQ(da->getCount(), 3);
    EXPECT_EQ(g->getStateSet(), nullptr);
}

// The normal is first set after one vertex has been given, yet its array must still have three
// entries, so the builder has to fill in the earlier vertex. The colour works likewise: vertex 0
// gets the (0.5,0,0,1) left over from before the first primitive.
TEST(SceneGraphBuilder, AttributesGivenInsideAPrimitiveArePerVertex)
{
    kivUtil::SceneGraphBuilder b;
    b.Color4f(0.5f, 0, 0, 1);          // before Begin only: the overall colour
    triangle(b);
    b.Begin(GL_LINE_STRIP);
    b.Vertex3f(0, 0, 0);                 // carries the normal (0,0,1) and colour then current
    b.Normal3f(1, 0, 0);
    b.Color4f(0, 1, 0, 1);
    b.TexCoord3f(0.1f, 0.2f, 0.3f);
    b.Vertex3f(1, 0, 0);
    b.TexCoord2f(0.4f, 0.5f);          // the last width counts: two components
    b.Vertex3f(2, 0, 0);
    b.End();

    kiv::Geometry* first = geometryAt(b, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->getColorBinding(), kiv::Geometry::BIND_OVERALL);
    EXPECT_EQ((*static_cast<const kiv::Vec4Array*>(first->getColorArray()))[0], kiv::Vec4f(0.5f, 0, 0, 1));

    kiv::Geometry* g = geometryAt(b, 1);
    ASSERT_NE(g, nullptr);
    const kiv::Vec3Array* n = dynamic_cast<const kiv::Vec3Array*>(g->getNormalArray());
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(g->getNormalBinding(), kiv::Geometry::BIND_PER_VERTEX);
    ASSERT_EQ(n->size(), 3u);
    EXPECT_EQ((*n)[0], kiv::Vec3f(0, 0, 1));
    EXPECT_EQ((*n)[1], kiv::Vec3f(1, 0, 0));
    const kiv::Vec4Array* c = dynamic_cast<const kiv::Vec4Array*>(g->getColorArray());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(g->getColorBinding(), kiv::Geometry::BIND_PER_VERTEX);
    EXPECT_EQ((*c)[0], kiv::Vec4f(0.5f, 0, 0, 1));
    EXPECT_EQ((*c)[2], kiv::Vec4f(0, 1, 0, 1));
    const kiv::Vec2Array* tc = dynamic_cast<const kiv::Vec2Array*>(g->getTexCoordArray(0));
    ASSERT_NE(tc, nullptr);
    ASSERT_EQ(tc->size(), 3u);
    // No coordinate was set when the first vertex came, so it gets (0,0). The second was given as
    // (0.1, 0.2, 0.3) and loses its third component, as the final two-component call decides the
    // width for the whole array.
    EXPECT_EQ((*tc)[0], kiv::Vec2f(0, 0));
    EXPECT_EQ((*tc)[1], kiv::Vec2f(0.1f, 0.2f));
    EXPECT_EQ((*tc)[2], kiv::Vec2f(0.4f, 0.5f));
}

TEST(SceneGraphBuilder, TextureCoordinateWidthPicksTheArrayKind)
{
    kivUtil::SceneGraphBuilder b;
    b.Begin(GL_POINTS);
    b.TexCoord1f(0.25f);
    b.Vertex3f(0, 0, 0);
    b.End();
    b.Begin(GL_POINTS);
    b.TexCoord4f(1, 2, 3, 4);
    b.Vertex3f(0, 0, 0);
    b.End();
    // Three components follow four here, so the width has to come from the primitive's own calls
    // and not from the widest seen so far. The two-component case is covered by the test before.
    b.Begin(GL_POINTS);
    b.TexCoord3f(1, 2, 3);
    b.Vertex3f(0, 0, 0);
    b.End();
    const kiv::FloatArray* one = dynamic_cast<const kiv::FloatArray*>(geometryAt(b, 0)->getTexCoordArray(0));
    ASSERT_NE(one, nullptr);
    EXPECT_EQ((*one)[0], 0.25f);
    const kiv::Vec4Array* four = dynamic_cast<const kiv::Vec4Array*>(geometryAt(b, 1)->getTexCoordArray(0));
    ASSERT_NE(four, nullptr);
    EXPECT_EQ((*four)[0], kiv::Vec4f(1, 2, 3, 4));
    const kiv::Vec3Array* three = dynamic_cast<const kiv::Vec3Array*>(geometryAt(b, 2)->getTexCoordArray(0));
    ASSERT_NE(three, nullptr);
    EXPECT_EQ((*three)[0], kiv::Vec3f(1, 2, 3));
}

// All the vertices belong to one primitive, so each must be transformed with the matrix current at
// its own call and not at End.
TEST(SceneGraphBuilder, VerticesAreTransformedByTheMatrixStack)
{
    kivUtil::SceneGraphBuilder b;
    b.Begin(GL_POINTS);
    b.Vertex3f(1, 2, 3);                   // no matrix call: as given
    b.Translated(1, 0, 0);
    b.Vertex3f(0, 0, 0);                   // (1, 0, 0)
    b.PushMatrix();
    b.Rotated(90, 0, 0, 1);                // the last transform applies first
    b.Vertex3f(1, 0, 0);                   // rotated to (0, 1, 0), then moved: (1, 1, 0)
    b.Scaled(2, 2, 2);
    b.Vertex3f(1, 0, 0);                   // (2, 0, 0) -> (0, 2, 0) -> (1, 2, 0)
    b.PopMatrix();
    b.Vertex3f(0, 0, 0);                   // back to the translation alone
    b.LoadIdentity();
    b.Vertex3f(5, 0, 0);
    const GLdouble m[16] = { 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 7, 1 };   // row vectors: translation in the last row
    b.LoadMatrixd(m);
    // Loading replaces the matrix and multiplying combines with it, so z is 7 + 7 = 14.
    b.MultMatrixd(m);
    b.Vertex3f(0, 0, 0);                   // two translations by (0, 0, 7)
    b.End();

    const kiv::Vec3Array* v = static_cast<const kiv::Vec3Array*>(geometryAt(b, 0)->getVertexArray());
    ASSERT_EQ(v->size(), 7u);
    expectNear((*v)[0], kiv::Vec3f(1, 2, 3));
    expectNear((*v)[1], kiv::Vec3f(1, 0, 0));
    expectNear((*v)[2], kiv::Vec3f(1, 1, 0));
    expectNear((*v)[3], kiv::Vec3f(1, 2, 0));
    expectNear((*v)[4], kiv::Vec3f(1, 0, 0));
    expectNear((*v)[5], kiv::Vec3f(5, 0, 0));
    expectNear((*v)[6], kiv::Vec3f(0, 0, 14));
}

// A state set is shared by consecutive drawables and copied when a state call follows its use, so
// a change does not reach drawables already made. The three triangles and the sphere therefore
// hold three sets: one for the first two, then one each.
TEST(SceneGraphBuilder, StateSetsAreSharedUntilTheNextStateCallCopiesThem)
{
    kivUtil::SceneGraphBuilder b;
    b.BlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    triangle(b);
    triangle(b);
    b.CullFace(GL_BACK);
    b.Enable(GL_LIGHTING);
    triangle(b);
    b.DepthFunc(GL_LEQUAL);
    b.PolygonMode(GL_FRONT, GL_LINE);
    b.LineWidth(3.0f);
    b.Disable(GL_LIGHTING);
    b.Sphere(2.0f, 10, 10);

    kiv::StateSet* first = geometryAt(b, 0)->getStateSet();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(geometryAt(b, 1)->getStateSet(), first);
    EXPECT_NE(first->getAttribute(kiv::StateAttribute::BLENDFUNC), nullptr);
    EXPECT_EQ(first->getAttribute(kiv::StateAttribute::CULLFACE), nullptr);
    EXPECT_EQ(first->getAttributeList().size(), 1u);
    EXPECT_TRUE(first->getModeList().empty());

    kiv::StateSet* third = geometryAt(b, 2)->getStateSet();
    ASSERT_NE(third, nullptr);
    EXPECT_NE(third, first);
    EXPECT_NE(third->getAttribute(kiv::StateAttribute::BLENDFUNC), nullptr);
    const kiv::CullFace* cull = dynamic_cast<const kiv::CullFace*>(third->getAttribute(kiv::StateAttribute::CULLFACE));
    ASSERT_NE(cull, nullptr);
    EXPECT_EQ(static_cast<GLenum>(cull->getMode()), static_cast<GLenum>(GL_BACK));
    EXPECT_EQ(third->getMode(GL_LIGHTING), 1u);

    kiv::Geode* geode = geodeOf(b);
    ASSERT_EQ(geode->getNumDrawables(), 4u);
    // A sphere is no geometry, so geometryAt would give null here.
    kiv::StateSet* fourth = geode->getDrawable(3)->getStateSet();
    ASSERT_NE(fourth, nullptr);
    EXPECT_EQ(fourth->getMode(GL_LIGHTING), 0u);
    const kiv::Depth* depth = dynamic_cast<const kiv::Depth*>(fourth->getAttribute(kiv::StateAttribute::DEPTH));
    ASSERT_NE(depth, nullptr);
    EXPECT_EQ(static_cast<GLenum>(depth->getFunction()), static_cast<GLenum>(GL_LEQUAL));
    // DepthFunc must leave depth writing on, though the function and the write mask sit in the
    // same attribute.
    EXPECT_TRUE(depth->getWriteMask());
    const kiv::PolygonMode* polygon = dynamic_cast<const kiv::PolygonMode*>(fourth->getAttribute(kiv::StateAttribute::POLYGONMODE));
    ASSERT_NE(polygon, nullptr);
    EXPECT_EQ(static_cast<GLenum>(polygon->getMode(kiv::PolygonMode::FRONT)), static_cast<GLenum>(GL_LINE));
    const kiv::LineWidth* width = dynamic_cast<const kiv::LineWidth*>(fourth->getAttribute(kiv::StateAttribute::LINEWIDTH));
    ASSERT_NE(width, nullptr);
    EXPECT_EQ(width->getWidth(), 3.0f);
    // The earlier drawables kept what they had.
    EXPECT_EQ(third->getAttribute(kiv::StateAttribute::DEPTH), nullptr);
    EXPECT_EQ(third->getMode(GL_LIGHTING), 1u);
}

TEST(SceneGraphBuilder, SpheresAreShapesAtTheOriginInTheCurrentColour)
{
    kivUtil::SceneGraphBuilder b;
    b.Translated(5, 0, 0);
    b.Color4f(0.2f, 0.4f, 0.6f, 1.0f);
    b.Sphere(2.0f, 10, 10);
    b.Sphere(3.0f, 4, 4);
    kiv::Geode* geode = geodeOf(b);
    ASSERT_NE(geode, nullptr);
    ASSERT_EQ(geode->getNumDrawables(), 2u);
    const kiv::ShapeDrawable* sd = dynamic_cast<const kiv::ShapeDrawable*>(geode->getDrawable(0));
    ASSERT_NE(sd, nullptr);
    EXPECT_EQ(sd->getColor(), kiv::Vec4(0.2f, 0.4f, 0.6f, 1.0f));
    const kiv::Sphere* sphere = dynamic_cast<const kiv::Sphere*>(sd->getShape());
    ASSERT_NE(sphere, nullptr);
    // The builder's translation by 5 does not move the sphere: its centre stays at the origin,
    // unlike vertices, which are transformed as they are given.
    EXPECT_EQ(sphere->getCenter(), kiv::Vec3(0, 0, 0));
    EXPECT_EQ(sphere->getRadius(), 2.0f);
}

struct DiskCase
{
    const char* name;
    GLenum style;
    GLint slices;
    // When false, no scene is expected, and mode and vertices are not read.
    bool drawn;
    GLenum mode;
    unsigned int vertices;
};

// GoogleTest prints a parameter through this operator, so a failure shows the case name and not
// the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const DiskCase& c) { return out << c.name; }

class Disks : public ::testing::TestWithParam<DiskCase> {};

TEST_P(Disks, DrawStyleAndSlicesGiveTheRim)
{
    const DiskCase& c = GetParam();
    kivUtil::SceneGraphBuilder b;
    b.QuadricDrawStyle(c.style);
    b.Disk(0.0f, 2.0f, c.slices, 1);
    if (!c.drawn)
    {
        EXPECT_EQ(b.getScene(), nullptr);
        return;
    }
    kiv::Geometry* g = geometryAt(b, 0);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->getPrimitiveSet(0)->getMode(), c.mode);
    const kiv::Vec3Array* v = static_cast<const kiv::Vec3Array*>(g->getVertexArray());
    ASSERT_EQ(v->size(), c.vertices);
    const kiv::Vec3Array* n = dynamic_cast<const kiv::Vec3Array*>(g->getNormalArray());
    ASSERT_NE(n, nullptr);
    for (const kiv::Vec3f& normal : *n) EXPECT_EQ(normal, kiv::Vec3f(0, 0, 1));
}

// The fill and point styles count the centre as well as the rim, 1 + 5 = 6 vertices, whereas the
// line styles have the rim alone, 5. Zero or negative slices leave only the centre. The unknown
// style draws nothing.
INSTANTIATE_TEST_SUITE_P(SceneGraphBuilder, Disks, ::testing::Values(
    DiskCase{ "fill_five", GLU_FILL, 5, true, GL_TRIANGLE_FAN, 6 },
    DiskCase{ "point_five", GLU_POINT, 5, true, GL_POINTS, 6 },
    DiskCase{ "line_five", GLU_LINE, 5, true, GL_LINE_LOOP, 5 },
    DiskCase{ "silhouette_five", GLU_SILHOUETTE, 5, true, GL_LINE_LOOP, 5 },
    DiskCase{ "one_slice", GLU_FILL, 1, true, GL_TRIANGLE_FAN, 2 },
    DiskCase{ "no_slices", GLU_FILL, 0, true, GL_TRIANGLE_FAN, 1 },
    DiskCase{ "negative_slices", GLU_FILL, -3, true, GL_TRIANGLE_FAN, 1 },
    DiskCase{ "unknown_style", 4711, 5, false, 0, 0 }),
    [](const ::testing::TestParamInfo<DiskCase>& param) { return std::string(param.param.name); });

TEST(SceneGraphBuilder, FilledDiskIsAFanFromTheCentreRoundTheRim)
{
    kivUtil::SceneGraphBuilder b;
    b.QuadricTexture(GL_TRUE);
    b.Disk(0.0f, 2.0f, 5, 1);
    kiv::Geometry* g = geometryAt(b, 0);
    ASSERT_NE(g, nullptr);
    const kiv::Vec3Array* v = static_cast<const kiv::Vec3Array*>(g->getVertexArray());
    ASSERT_EQ(v->size(), 6u);
    // Five slices make five rim vertices a quarter turn apart, the last one closing on the first.
    // The angle starts at +y and runs towards +x, so x is 2 sin and y is 2 cos of it: 90 degrees
    // gives (2,0,0).
    const kiv::Vec3f expected[6] = { kiv::Vec3f(0, 0, 0), kiv::Vec3f(0, 2, 0), kiv::Vec3f(2, 0, 0),
                                     kiv::Vec3f(0, -2, 0), kiv::Vec3f(-2, 0, 0), kiv::Vec3f(0, 2, 0) };
    for (int i = 0; i < 6; ++i) expectNear((*v)[i], expected[i]);
    const kiv::Vec2Array* tc = dynamic_cast<const kiv::Vec2Array*>(g->getTexCoordArray(0));
    ASSERT_NE(tc, nullptr);
    // Texture coordinates map the square around the disk to 0..1: the centre gives 0.5, and vertex
    // 2 at x = 2 gives 2 / 4 + 0.5 = 1.
    EXPECT_NEAR((*tc)[0].x(), 0.5f, 1e-6f);
    EXPECT_NEAR((*tc)[2].x(), 1.0f, 1e-6f);
    EXPECT_NEAR((*tc)[2].y(), 0.5f, 1e-6f);

    // One slice: the single rim vertex lies at angle 0.
    kivUtil::SceneGraphBuilder one;
    one.Disk(0.0f, 2.0f, 1, 1);
    const kiv::Vec3Array* w = static_cast<const kiv::Vec3Array*>(geometryAt(one, 0)->getVertexArray());
    ASSERT_EQ(w->size(), 2u);
    expectNear((*w)[1], kiv::Vec3f(0, 2, 0));

    // Without quadric normals the disk has none.
    kivUtil::SceneGraphBuilder plain;
    // Normals are on by default, as the parameterised disks show without this call.
    plain.QuadricNormals(GLU_NONE);
    plain.Disk(0.0f, 1.0f, 4, 1);
    EXPECT_EQ(geometryAt(plain, 0)->getNormalBinding(), kiv::Geometry::BIND_OFF);
}

TEST(SceneGraphBuilder, TakeSceneHandsTheGeodeOverAndStartsAfresh)
{
    kivUtil::SceneGraphBuilder b;
    EXPECT_EQ(b.takeScene(), nullptr);
    b.BlendFunc(GL_ONE, GL_ONE);
    triangle(b);
    kiv::ref_ptr<kiv::Node> taken = b.takeScene();
    ASSERT_TRUE(taken.valid());
    // A count of one means the builder has let go of the geode, leaving the caller as sole owner.
    EXPECT_EQ(taken->referenceCount(), 1);
    EXPECT_EQ(b.getScene(), nullptr);
    triangle(b);
    kiv::Node* next = b.getScene();
    ASSERT_NE(next, nullptr);
    // The old geode is still held by taken, so a differing address proves a new one.
    EXPECT_NE(next, taken.get());
    // The state set carries on (copied, as the first one was handed out with a drawable).
    kiv::StateSet* state = geometryAt(b, 0)->getStateSet();
    ASSERT_NE(state, nullptr);
    EXPECT_NE(state->getAttribute(kiv::StateAttribute::BLENDFUNC), nullptr);
}

// A copy shares the geode and the current state set with its original, so a triangle drawn through
// the copy shows up as the second drawable of b. Code that needs a separate scene cannot get it by
// copying a builder that has already drawn.
TEST(SceneGraphBuilder, CopiesAddToTheSameGeodeAndStateSet)
{
    kivUtil::SceneGraphBuilder b;
    b.LineWidth(2.0f);
    b.Translated(0, 0, 1);
    triangle(b);
    kivUtil::SceneGraphBuilder copy(b);
    triangle(copy);
    kiv::Geode* geode = geodeOf(b);
    ASSERT_NE(geode, nullptr);
    EXPECT_EQ(geodeOf(copy), geode);
    ASSERT_EQ(geode->getNumDrawables(), 2u);
    EXPECT_EQ(geode->getDrawable(1)->getStateSet(), geode->getDrawable(0)->getStateSet());
    // The matrix stack was copied too.
    expectNear((*static_cast<const kiv::Vec3Array*>(geometryAt(b, 1)->getVertexArray()))[0], kiv::Vec3f(0, 0, 1));
}

TEST(SceneGraphBuilder, CallsOutOfOrderWarnAndChangeNothing)
{
    kivtest::NotifyCapture capture;
    kivUtil::SceneGraphBuilder b;
    b.Vertex3f(1, 2, 3);
    b.End();
    b.PopMatrix();
    EXPECT_EQ(b.getScene(), nullptr);
    triangle(b);
    // A vertex after End does not grow the finished geometry.
    b.Vertex3f(4, 5, 6);
    b.End();
    const kiv::Geometry* g = geometryAt(b, 0);
    EXPECT_EQ(g->getVertexArray()->getNumElements(), 3u);
    EXPECT_EQ(geodeOf(b)->getNumDrawables(), 1u);
    // Each stray Vertex3f and End is made once before and once after a finished primitive, which
    // accounts for the count of 2; PopMatrix is called only once.
    EXPECT_EQ(capture.count(kiv::WARN, "SceneGraphBuilder::Vertex3f(): vertex outside Begin/End"), 2);
    EXPECT_EQ(capture.count(kiv::WARN, "SceneGraphBuilder::End(): End without Begin"), 2);
    EXPECT_EQ(capture.count(kiv::WARN, "SceneGraphBuilder::PopMatrix(): the matrix stack is empty"), 1);

    // An empty primitive still makes a geometry.
    b.Begin(GL_LINES);
    b.End();
    EXPECT_EQ(geodeOf(b)->getNumDrawables(), 2u);
    EXPECT_EQ(geometryAt(b, 1)->getVertexArray()->getNumElements(), 0u);

    // The messages repeat the arguments, so the values here and in the expected texts must be
    // changed together.
    b.Cylinder(1, 1, 2, 8, 1);
    b.PartialDisk(0, 1, 8, 1, 0, 90);
    EXPECT_EQ(capture.count(kiv::NOTICE, "SceneGraphBuilder::Cylinder(1, 1, 2, 8, 1) not implemented yet"), 1);
    EXPECT_EQ(capture.count(kiv::NOTICE, "SceneGraphBuilder::PartialDisk(0, 1, 8, 1, 0, 90) not implemented yet."), 1);
    EXPECT_EQ(capture.count(kiv::NOTICE, "   quadric(100012, 100000, 100020, 0"), 1);
}

}
