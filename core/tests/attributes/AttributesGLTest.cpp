// The attributes on real OpenGL: apply() must leave GL in the state the attribute describes
// (read back with glGet), a default-constructed attribute must restore GL's initial values,
// positioned attributes must be transformed by the current model-view matrix, textures must
// hold their images, copies from the frame buffer must land in the texture, and programs
// must draw with their uniforms.

#include <kiv/AlphaFunc>
#include <kiv/BlendColor>
#include <kiv/BlendEquation>
#include <kiv/BlendFunc>
#include <kiv/ClipPlane>
#include <kiv/ColorMask>
#include <kiv/CullFace>
#include <kiv/Depth>
#include <kiv/Fog>
#include <kiv/FrontFace>
#include <kiv/GLExtensions>
#include <kiv/GLObjects>
#include <kiv/Hint>
#include <kiv/Image>
#include <kiv/Light>
#include <kiv/LightModel>
#include <kiv/LineStipple>
#include <kiv/LineWidth>
#include <kiv/LogicOp>
#include <kiv/Material>
#include <kiv/Math>
#include <kiv/observer_ptr>
#include <kiv/Point>
#include <kiv/PolygonMode>
#include <kiv/PolygonOffset>
#include <kiv/PolygonStipple>
#include <kiv/Program>
#include <kiv/RefMatrix>
#include <kiv/Scissor>
#include <kiv/ShadeModel>
#include <kiv/State>
#include <kiv/StateSet>
#include <kiv/Stencil>
#include <kiv/TexEnv>
#include <kiv/TexGen>
#include <kiv/TexMat>
#include <kiv/Texture1D>
#include <kiv/Texture2D>
#include <kiv/Texture3D>
#include <kiv/TextureCubeMap>
#include <kiv/TextureRectangle>
#include <kiv/Uniform>
#include <kiv/Viewport>

#include "GLTestEnvironment.h"
#include "NotifyCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace kiv;
using kivtest::GLTestEnvironment;

namespace {

// Fixture for the GL tests below: SetUp fetches the context and the state tracker from
// GLTestEnvironment and puts GL in a known state, and TearDown undoes what the test changed. A
// test applies attributes either directly or through the tracker, then compares what GL reports
// (glGet values, texels read back, drawn pixels) with numbers worked out by hand. Those numbers
// start from GL's initial state, so changing the setup here shifts what the tests see.
class AttributesGL : public ::testing::Test
{
    protected:
        void SetUp() override
        {
            gc = GLTestEnvironment::context();
            // A failed ASSERT returns from SetUp at once. gtest then skips the test body but still
            // calls TearDown, with gc and state as far as they got.
            ASSERT_NE(gc, nullptr) << GLTestEnvironment::failureReason();
            state = GLTestEnvironment::state();
            ASSERT_NE(state, nullptr);
            state->initializeExtensionProcs();
            GLTestEnvironment::resetGL();
            // GL's initial pixel-store alignments (other helpers may leave them changed).
            glPixelStorei(GL_PACK_ALIGNMENT, 4);
            // The value 4 is a contract with the rest of the file: helpers that pack tightly put 4
            // back as a constant rather than a saved value, and two tests check that the library
            // left the alignments at 4.
            glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        }
        void TearDown() override
        {
            // Without a context SetUp stopped before it assigned state, so the calls below would
            // go through a null pointer.
            if (!gc) return;
            // Unbinds on whichever texture unit is active, so a test that switches units has to
            // return to unit 0 before it ends.
            glBindTexture(GL_TEXTURE_2D, 0);
            state->reset();
            GLTestEnvironment::resetGL();
        }

        GraphicsContext* gc = nullptr;
        State* state = nullptr;
};

// The buffer has 16 entries whatever n is, because glGet writes as many values as the name
// defines, up to a 4x4 matrix here, and knows nothing of n. The result is then cut to the first n
// values, so n must not exceed 16.
std::vector<double> getDoubles(GLenum pname, int n)
{
    std::vector<double> values(16, 0.0);
    glGetDoublev(pname, values.data());
    values.resize(static_cast<size_t>(n));
    return values;
}

// Integers and enums are returned as doubles so that concat() can join them with float state in
// one vector. A double holds every 32-bit integer exactly, so nothing is lost. As in getDoubles(),
// n must be at most 16.
std::vector<double> getInts(GLenum pname, int n)
{
    std::vector<GLint> values(16, 0);
    glGetIntegerv(pname, values.data());
    return std::vector<double>(values.begin(), values.begin() + n);
}

// Keeps the order of the parts, which has to match the order of the numbers in the ApplyCase
// table.
std::vector<double> concat(std::initializer_list<std::vector<double>> parts)
{
    std::vector<double> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// One row of the table behind AttributeApply. make and read are functions rather than values
// because the table is built when gtest registers the tests, before a fixture has set GL up; they
// run inside the test body.
struct ApplyCase
{
    // Becomes the suffix of the generated test's name, so gtest needs it to be unique in the table
    // and made of letters, digits and underscores.
    std::string name;
    std::function<StateAttribute*()> make;      ///< configured away from GL's initial values
    std::function<std::vector<double>()> read;  ///< the GL state the attribute controls
    std::vector<double> configured;              ///< what read() gives after make()->apply()
    std::vector<double> initial;                 ///< after applying a default-constructed one
};

class AttributeApply : public AttributesGL, public ::testing::WithParamInterface<ApplyCase> {};

// The size check comes first because the loop indexes both vectors. A failed ASSERT leaves this
// helper, not the calling test. The tolerance absorbs float rounding, such as 0.1f against 0.1,
// while enums, being whole numbers, still have to match exactly.
void expectNear(const std::vector<double>& actual, const std::vector<double>& expected, const char* what)
{
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (size_t i = 0; i < actual.size(); ++i)
        EXPECT_NEAR(actual[i], expected[i], 1e-5) << what << " value " << i;
}

}

// The configured attribute goes first on purpose. With GL already away from its initial values,
// the second half can succeed only if applying the default really writes them back; on a fresh
// context a default that did nothing would look right.
TEST_P(AttributeApply, SetsTheGLStateAndTheDefaultRestoresGLsInitialValues)
{
    const ApplyCase& c = GetParam();
    ref_ptr<StateAttribute> attribute = c.make();
    attribute->apply(*state);
    EXPECT_EQ(GLTestEnvironment::takeGLError(), 0u);
    expectNear(c.read(), c.configured, "configured");

    // cloneType() supplies a new object of the same attribute type without the configured values.
    // Going through the base class lets one test body serve the whole table.
    ref_ptr<StateAttribute> defaults = static_cast<StateAttribute*>(attribute->cloneType());
    defaults->apply(*state);
    EXPECT_EQ(GLTestEnvironment::takeGLError(), 0u);
    expectNear(c.read(), c.initial, "default");
}

// Each row gives a name, a maker, a reader and two expected vectors. Viewport and Scissor default
// to a fixed 800 by 600, not to the size of the drawing surface. In TexMat the translation (0.5,
// 0.25) is followed by a scale of 2, so elements 12 and 13 read 1 and 0.5; the GL_MODELVIEW at the
// end checks that apply() switches the matrix mode back after loading the texture matrix. The last
// argument turns the row's name into the test's name.
INSTANTIATE_TEST_SUITE_P(Attributes, AttributeApply, ::testing::Values(
    ApplyCase{ "Viewport", [] { return new Viewport(3, 4, 20, 30); },
               [] { return getInts(GL_VIEWPORT, 4); }, { 3, 4, 20, 30 }, { 0, 0, 800, 600 } },
    ApplyCase{ "ColorMask", [] { return new ColorMask(true, false, true, false); },
               [] { return getInts(GL_COLOR_WRITEMASK, 4); }, { 1, 0, 1, 0 }, { 1, 1, 1, 1 } },
    ApplyCase{ "AlphaFunc", [] { return new AlphaFunc(AlphaFunc::GREATER, 0.25f); },
               [] { return concat({ getInts(GL_ALPHA_TEST_FUNC, 1), getDoubles(GL_ALPHA_TEST_REF, 1) }); },
               { GL_GREATER, 0.25 }, { GL_ALWAYS, 0.0 } },
    ApplyCase{ "BlendFunc", [] { return new BlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ZERO, GL_ONE); },
               [] { return concat({ getInts(GL_BLEND_SRC_RGB, 1), getInts(GL_BLEND_DST_RGB, 1),
                                    getInts(GL_BLEND_SRC_ALPHA, 1), getInts(GL_BLEND_DST_ALPHA, 1) }); },
               { GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ZERO, GL_ONE }, { GL_ONE, GL_ZERO, GL_ONE, GL_ZERO } },
    ApplyCase{ "BlendColor", [] { return new BlendColor(Vec4(0.25f, 0.5f, 0.75f, 1.0f)); },
               [] { return getDoubles(GL_BLEND_COLOR, 4); }, { 0.25, 0.5, 0.75, 1.0 }, { 0, 0, 0, 0 } },
    ApplyCase{ "BlendEquation", [] { return new BlendEquation(BlendEquation::RGBA_MAX); },
               [] { return getInts(GL_BLEND_EQUATION_RGB, 1); }, { GL_MAX }, { GL_FUNC_ADD } },
    ApplyCase{ "Depth", [] { return new Depth(Depth::LEQUAL, 0.25, 0.75, false); },
               [] { return concat({ getInts(GL_DEPTH_FUNC, 1), getDoubles(GL_DEPTH_RANGE, 2), getInts(GL_DEPTH_WRITEMASK, 1) }); },
               { GL_LEQUAL, 0.25, 0.75, 0 }, { GL_LESS, 0.0, 1.0, 1 } },
    ApplyCase{ "CullFace", [] { return new CullFace(CullFace::FRONT); },
               [] { return getInts(GL_CULL_FACE_MODE, 1); }, { GL_FRONT }, { GL_BACK } },
    ApplyCase{ "FrontFace", [] { return new FrontFace(FrontFace::CLOCKWISE); },
               [] { return getInts(GL_FRONT_FACE, 1); }, { GL_CW }, { GL_CCW } },
    ApplyCase{ "PolygonMode", [] { PolygonMode* p = new PolygonMode(PolygonMode::FRONT, PolygonMode::LINE);
                                   // GL_POLYGON_MODE returns the front mode, then the back mode.
                                   // Two different modes reveal faces that are swapped or set
                                   // together.
                                   p->setMode(PolygonMode::BACK, PolygonMode::POINT); return p; },
               [] { return getInts(GL_POLYGON_MODE, 2); }, { GL_LINE, GL_POINT }, { GL_FILL, GL_FILL } },
    ApplyCase{ "PolygonOffset", [] { return new PolygonOffset(1.5f, 2.0f); },
               [] { return concat({ getDoubles(GL_POLYGON_OFFSET_FACTOR, 1), getDoubles(GL_POLYGON_OFFSET_UNITS, 1) }); },
               { 1.5, 2.0 }, { 0.0, 0.0 } },
    ApplyCase{ "LineStipple", [] { return new LineStipple(3, 0xF0F0); },
               [] { return concat({ getInts(GL_LINE_STIPPLE_REPEAT, 1), getInts(GL_LINE_STIPPLE_PATTERN, 1) }); },
               { 3, 0xF0F0 }, { 1, 0xFFFF } },
    ApplyCase{ "LineWidth", [] { return new LineWidth(2.0f); },
               [] { return getDoubles(GL_LINE_WIDTH, 1); }, { 2.0 }, { 1.0 } },
    ApplyCase{ "Point", [] { Point* p = new Point(5.0f); p->setMinSize(2.0f); p->setFadeThresholdSize(3.0f); return p; },
               [] { return concat({ getDoubles(GL_POINT_SIZE, 1), getDoubles(GL_POINT_SIZE_MIN, 1),
                                    getDoubles(GL_POINT_FADE_THRESHOLD_SIZE, 1) }); },
               { 5.0, 2.0, 3.0 }, { 1.0, 0.0, 1.0 } },
    ApplyCase{ "ShadeModel", [] { return new ShadeModel(ShadeModel::FLAT); },
               [] { return getInts(GL_SHADE_MODEL, 1); }, { GL_FLAT }, { GL_SMOOTH } },
    ApplyCase{ "Stencil", [] { Stencil* s = new Stencil; s->setFunction(Stencil::EQUAL, 3, 0x0F);
                               // The three operations differ so that a mix-up of stencil fail,
                               // depth fail and depth pass shows in the values read.
                               s->setOperation(Stencil::ZERO, Stencil::INCR, Stencil::REPLACE); s->setWriteMask(0x07); return s; },
               [] { std::vector<double> v = concat({ getInts(GL_STENCIL_FUNC, 1), getInts(GL_STENCIL_REF, 1),
                                    getInts(GL_STENCIL_VALUE_MASK, 1), getInts(GL_STENCIL_FAIL, 1),
                                    getInts(GL_STENCIL_PASS_DEPTH_FAIL, 1), getInts(GL_STENCIL_PASS_DEPTH_PASS, 1),
                                    getInts(GL_STENCIL_WRITEMASK, 1) });
                    // Only the stencil buffer's 8 bits of the masks matter.
                    v[2] = double(static_cast<unsigned int>(static_cast<int>(v[2])) & 0xFFu);
                    // An all-ones mask may come back as -1. Converting a negative double straight
                    // to unsigned is undefined, so it goes through int first: -1 becomes
                    // 0xFFFFFFFF, and the low 8 bits give the expected 255.
                    v[6] = double(static_cast<unsigned int>(static_cast<int>(v[6])) & 0xFFu);
                    return v; },
               { GL_EQUAL, 3, 0x0F, GL_ZERO, GL_INCR, GL_REPLACE, 0x07 },
               { GL_ALWAYS, 0, 0xFF, GL_KEEP, GL_KEEP, GL_KEEP, 0xFF } },
    ApplyCase{ "Scissor", [] { return new Scissor(1, 2, 3, 4); },
               [] { return getInts(GL_SCISSOR_BOX, 4); }, { 1, 2, 3, 4 }, { 0, 0, 800, 600 } },
    ApplyCase{ "LogicOp", [] { return new LogicOp(LogicOp::XOR); },
               [] { return getInts(GL_LOGIC_OP_MODE, 1); }, { GL_XOR }, { GL_COPY } },
    ApplyCase{ "Hint", [] { return new Hint(GL_FOG_HINT, GL_NICEST); },
               [] { return getInts(GL_FOG_HINT, 1); }, { GL_NICEST }, { GL_DONT_CARE } },
    ApplyCase{ "Fog", [] { Fog* f = new Fog; f->setMode(Fog::LINEAR); f->setDensity(0.5f); f->setStart(2.0f);
                           // Mode, density, start, end and colour are all set to something other
                           // than the defaults in the last row, so a parameter that apply()
                           // forgets shows up in one half of the test or the other.
                           f->setEnd(8.0f); f->setColor(Vec4(0.25f, 0.5f, 0.75f, 1.0f)); return f; },
               [] { return concat({ getInts(GL_FOG_MODE, 1), getDoubles(GL_FOG_DENSITY, 1), getDoubles(GL_FOG_START, 1),
                                    getDoubles(GL_FOG_END, 1), getDoubles(GL_FOG_COLOR, 4) }); },
               { GL_LINEAR, 0.5, 2.0, 8.0, 0.25, 0.5, 0.75, 1.0 }, { GL_EXP, 1.0, 0.0, 1.0, 0, 0, 0, 0 } },
    ApplyCase{ "LightModel", [] { LightModel* l = new LightModel; l->setAmbientIntensity(Vec4(0.1f, 0.2f, 0.3f, 1.0f));
                                  l->setTwoSided(true); l->setLocalViewer(true);
                                  l->setColorControl(LightModel::SEPARATE_SPECULAR_COLOR); return l; },
               [] { return concat({ getDoubles(GL_LIGHT_MODEL_AMBIENT, 4), getInts(GL_LIGHT_MODEL_TWO_SIDE, 1),
                                    getInts(GL_LIGHT_MODEL_LOCAL_VIEWER, 1), getInts(GL_LIGHT_MODEL_COLOR_CONTROL, 1) }); },
               { 0.1, 0.2, 0.3, 1.0, 1, 1, GL_SEPARATE_SPECULAR_COLOR }, { 0.2, 0.2, 0.2, 1.0, 0, 0, GL_SINGLE_COLOR } },
    ApplyCase{ "TexEnv", [] { TexEnv* te = new TexEnv(TexEnv::REPLACE); te->setColor(Vec4(0.5f, 0.25f, 0.0f, 1.0f)); return te; },
               [] { GLint mode = 0; GLfloat color[4]; glGetTexEnviv(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, &mode);
                    // Texture environment values have no glGet name and are read per texture unit,
                    // so this sees the unit that is active when the test runs.
                    glGetTexEnvfv(GL_TEXTURE_ENV, GL_TEXTURE_ENV_COLOR, color);
                    return std::vector<double>{ double(mode), color[0], color[1], color[2], color[3] }; },
               { GL_REPLACE, 0.5, 0.25, 0.0, 1.0 }, { GL_MODULATE, 0, 0, 0, 0 } },
    ApplyCase{ "TexMat", [] { return new TexMat(Matrixd::translate(0.5, 0.25, 0.0) * Matrixd::scale(2.0, 2.0, 1.0)); },
               [] { return concat({ getDoubles(GL_TEXTURE_MATRIX, 16), getInts(GL_MATRIX_MODE, 1) }); },
               { 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1, 0, 1, 0.5, 0, 1, GL_MODELVIEW },
               { 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, GL_MODELVIEW } },
    ApplyCase{ "Material", [] { Material* m = new Material; m->setColorMode(Material::DIFFUSE);
                                m->setAmbient(Material::FRONT, Vec4(0.1f, 0.2f, 0.3f, 1.0f));
                                // Front and back get different ambient colours, so applying one
                                // face's colour to both is noticed.
                                m->setAmbient(Material::BACK, Vec4(0.4f, 0.5f, 0.6f, 1.0f));
                                m->setShininess(Material::FRONT_AND_BACK, 20.0f); return m; },
               [] { GLfloat front[4], back[4], shininess = 0; GLint param = 0;
                    // Ambient is read rather than diffuse because the colour mode is DIFFUSE:
                    // while colour material is enabled, GL overwrites the diffuse colour with the
                    // current vertex colour, and reading it would not show what the attribute
                    // holds.
                    glGetMaterialfv(GL_FRONT, GL_AMBIENT, front); glGetMaterialfv(GL_BACK, GL_AMBIENT, back);
                    glGetMaterialfv(GL_FRONT, GL_SHININESS, &shininess);
                    glGetIntegerv(GL_COLOR_MATERIAL_PARAMETER, &param);
                    return std::vector<double>{ front[0], front[2], back[0], back[2], shininess,
                                                double(glIsEnabled(GL_COLOR_MATERIAL)), double(param) }; },
               { 0.1, 0.3, 0.4, 0.6, 20.0, 1, GL_DIFFUSE },
               // GL's colour-material parameter keeps the last one set.
               { 0.2, 0.2, 0.2, 0.2, 0.0, 0, GL_DIFFUSE } },
    ApplyCase{ "PolygonStipple", [] { GLubyte mask[128]; for (int i = 0; i < 128; ++i) mask[i] = static_cast<GLubyte>(i);
                                      // A stipple is 32 rows of 32 bits, 4 bytes a row, 128 bytes
                                      // in all. Storing each byte's own index makes a displaced
                                      // byte recognisable.
                                      return new PolygonStipple(mask); },
               [] { GLubyte mask[128]; glPixelStorei(GL_PACK_ALIGNMENT, 4); glGetPolygonStipple(mask);
                    // Samples the first byte, the second byte of the second row (index 5) and the
                    // last byte, enough to notice shifted rows or a cut-off pattern.
                    return std::vector<double>{ double(mask[0]), double(mask[5]), double(mask[127]) }; },
               { 0, 5, 127 }, { 255, 255, 255 } }),
    [](const ::testing::TestParamInfo<ApplyCase>& p) { return p.param.name; });

// ---- positioned attributes ------------------------------------------------------------------

TEST_F(AttributesGL, LightPositionAndDirectionAreTransformedByTheCurrentModelView)
{
    // Light 1 is used rather than 0 because GL gives light 0 different initial colours, and the
    // end of the test depends on those of light 1.
    ref_ptr<Light> light = new Light(1);
    light->setPosition(Vec4(0.0f, 0.0f, 0.0f, 1.0f));
    light->setDirection(Vec3(1.0f, 0.0f, 0.0f));
    light->setDiffuse(Vec4(0.5f, 0.25f, 0.125f, 1.0f));
    light->setSpotCutoff(30.0f);

    // Rotate a quarter turn about z, then move to (1, 2, 3): row-vector order.
    ref_ptr<RefMatrixd> modelView = new RefMatrixd(Matrixd::rotate(PI_2, 0.0, 0.0, 1.0) * Matrixd::translate(1.0, 2.0, 3.0));
    // Must come before light->apply(): GL multiplies position and spot direction by the model-view
    // matrix that is current when they are set, and does not revisit them when the matrix changes
    // later.
    state->applyModelViewMatrix(modelView.get());
    light->apply(*state);

    GLfloat position[4], direction[3], diffuse[4], cutoff = 0;
    glGetLightfv(GL_LIGHT1, GL_POSITION, position);
    glGetLightfv(GL_LIGHT1, GL_SPOT_DIRECTION, direction);
    glGetLightfv(GL_LIGHT1, GL_DIFFUSE, diffuse);
    glGetLightfv(GL_LIGHT1, GL_SPOT_CUTOFF, &cutoff);
    // The light sits at the object origin, which the rotation leaves alone, so the result is the
    // translation (1, 2, 3). The opposite matrix order would turn that translation too and give
    // (-2, 1, 3).
    EXPECT_NEAR(position[0], 1.0f, 1e-5f);
    EXPECT_NEAR(position[1], 2.0f, 1e-5f);
    EXPECT_NEAR(position[2], 3.0f, 1e-5f);
    EXPECT_NEAR(position[3], 1.0f, 1e-5f);
    // A quarter turn about z takes +x to +y. The direction is a vector, so the translation has no
    // part in it.
    EXPECT_NEAR(direction[0], 0.0f, 1e-5f);
    EXPECT_NEAR(direction[1], 1.0f, 1e-5f);
    EXPECT_NEAR(direction[2], 0.0f, 1e-5f);
    EXPECT_FLOAT_EQ(diffuse[1], 0.25f);
    EXPECT_FLOAT_EQ(cutoff, 30.0f);

    // Under the identity the light keeps its given (eye-space) position.
    state->applyModelViewMatrix(nullptr);
    // Applying the same light again is what moves it. Changing the matrix alone would leave the
    // old eye-space position in GL.
    light->apply(*state);
    glGetLightfv(GL_LIGHT1, GL_POSITION, position);
    EXPECT_NEAR(position[0], 0.0f, 1e-6f);
    EXPECT_NEAR(position[1], 0.0f, 1e-6f);

    // The default of light 1 is GL's initial light 1: black diffuse, no spot.
    ref_ptr<StateAttribute> defaults = static_cast<StateAttribute*>(light->cloneType());
    // The clone has to keep the light number. A clone for light 0 would leave the 0.5 diffuse and
    // the 30 degree cutoff standing in light 1, and the checks below would fail.
    defaults->apply(*state);
    glGetLightfv(GL_LIGHT1, GL_DIFFUSE, diffuse);
    glGetLightfv(GL_LIGHT1, GL_SPOT_CUTOFF, &cutoff);
    EXPECT_FLOAT_EQ(diffuse[0], 0.0f);
    // 180 is GL's special cutoff value for a light that shines in all directions.
    EXPECT_FLOAT_EQ(cutoff, 180.0f);
    EXPECT_EQ(GLTestEnvironment::takeGLError(), 0u);
}

// GL transforms a plane by the inverse of the model-view matrix at the moment it is set, so the
// matrix is applied first, as for lights. Reading the plane back gives its eye-space coefficients.
TEST_F(AttributesGL, ClipPlaneIsStoredInEyeCoordinatesOfTheCurrentModelView)
{
    ref_ptr<ClipPlane> plane = new ClipPlane(2, 0.0, 0.0, 1.0, 0.0);
    ref_ptr<RefMatrixd> modelView = new RefMatrixd(Matrixd::translate(0.0, 0.0, 5.0));
    state->applyModelViewMatrix(modelView.get());
    plane->apply(*state);
    // The object's z = 0 plane lies at eye z = 5.
    GLdouble eye[4];
    glGetClipPlane(GL_CLIP_PLANE2, eye);
    EXPECT_NEAR(eye[0], 0.0, 1e-9);
    EXPECT_NEAR(eye[1], 0.0, 1e-9);
    EXPECT_NEAR(eye[2], 1.0, 1e-9);
    // Eye z is object z + 5, so the object plane z = 0 becomes z_eye - 5 = 0, which is the
    // coefficients (0, 0, 1, -5).
    EXPECT_NEAR(eye[3], -5.0, 1e-9);
    EXPECT_EQ(GLTestEnvironment::takeGLError(), 0u);
}

// Eye planes are multiplied by the inverse model-view matrix when they are specified, as clip
// planes are. The object-space plane given here therefore depends on the matrix being applied
// before the texgen.
TEST_F(AttributesGL, EyeLinearTexGenPlanesFollowTheModelView)
{
    ref_ptr<TexGen> texgen = new TexGen;
    texgen->setMode(TexGen::EYE_LINEAR);
    texgen->setPlane(TexGen::S, Plane(1.0, 0.0, 0.0, 0.0));
    ref_ptr<RefMatrixd> modelView = new RefMatrixd(Matrixd::translate(2.0, 0.0, 0.0));
    state->applyModelViewMatrix(modelView.get());
    texgen->apply(*state);

    GLint mode = 0;
    GLdouble eye[4];
    glGetTexGeniv(GL_S, GL_TEXTURE_GEN_MODE, &mode);
    glGetTexGendv(GL_S, GL_EYE_PLANE, eye);
    EXPECT_EQ(mode, GL_EYE_LINEAR);
    // s = x_object = x_eye - 2.
    EXPECT_NEAR(eye[0], 1.0, 1e-9);
    // Without the transformation this would still be the 0 that was passed in.
    EXPECT_NEAR(eye[3], -2.0, 1e-9);
    EXPECT_EQ(GLTestEnvironment::takeGLError(), 0u);
}

// ---- images and the frame buffer ------------------------------------------------------------

TEST_F(AttributesGL, ReadPixelsReadsTheClearedColour)
{
    // These components fall on whole bytes: 0.2, 0.4 and 0.6 times 255 are 51, 102 and 153. The
    // tolerance of 1 below leaves room for the rounding of the frame buffer.
    glClearColor(0.2f, 0.4f, 0.6f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);

    ref_ptr<Image> image = new Image;
    // Width and height differ, so swapping them would change s() and t().
    image->readPixels(2, 3, 7, 5, GL_RGBA, GL_UNSIGNED_BYTE);
    ASSERT_TRUE(image->valid());
    EXPECT_EQ(image->s(), 7);
    EXPECT_EQ(image->t(), 5);
    for (int row = 0; row < 5; ++row)
        for (int col = 0; col < 7; ++col)
        {
            const unsigned char* p = image->data(col, row);
            EXPECT_NEAR(p[0], 51, 1);
            EXPECT_NEAR(p[1], 102, 1);
            EXPECT_NEAR(p[2], 153, 1);
            EXPECT_EQ(p[3], 255);
        }

    // RGB rows of 7 pixels are padded to the image's packing of 4: the padding must not
    // shift later rows.
    ref_ptr<Image> rgb = new Image;
    rgb->setPacking(4);
    rgb->readPixels(0, 0, 7, 3, GL_RGB, GL_UNSIGNED_BYTE);
    // 7 pixels of 3 bytes are 21 bytes, rounded up to the next multiple of 4.
    ASSERT_EQ(rgb->getRowSizeInBytes(), 24u);
    // The last pixel of the last row shows a wrong row step most clearly: it lies at byte 2 * 24 +
    // 18 = 66, whereas tightly packed rows would put it at 60.
    const unsigned char* last = rgb->data(6, 2);
    EXPECT_NEAR(last[0], 51, 1);
    EXPECT_NEAR(last[2], 153, 1);

    // The caller's pack alignment is left as it was.
    GLint alignment = 0;
    glGetIntegerv(GL_PACK_ALIGNMENT, &alignment);
    EXPECT_EQ(alignment, 4);
    EXPECT_EQ(GLTestEnvironment::takeGLError(), 0u);
}

namespace {

// Fills an image with a repeatable byte pattern in which neighbouring pixels, rows, slices and
// channels differ, so a transposed, shifted or channel-swapped upload does not compare equal. With
// seed 1, channel 0 of pixel (2, 1) is 1 + 2 * 37 + 11 = 86. Different seeds give different
// images, which the cube map test uses to tell faces apart.
ref_ptr<Image> makePatternImage(int s, int t, int r, GLenum format, unsigned int seed, int packing = 1)
{
    ref_ptr<Image> image = new Image;
    image->allocateImage(s, t, r, format, GL_UNSIGNED_BYTE, packing);
    const unsigned int components = Image::computeNumComponents(format);
    for (int k = 0; k < r; ++k)
        for (int j = 0; j < t; ++j)
            for (int i = 0; i < s; ++i)
            {
                // Asking for the address of each pixel keeps the pattern independent of row
                // padding, whatever packing was chosen.
                unsigned char* p = image->data(i, j, k);
                for (unsigned int c = 0; c < components; ++c)
                    p[c] = static_cast<unsigned char>((seed + 37 * i + 11 * j + 5 * k + 67 * c) & 0xFF);
            }
    return image;
}

/** Compares the image's pixels with level 0 of the given target of the bound texture. */
void expectTextureHoldsImage(GLenum target, const Image& image)
{
    // The pixels are requested in the image's own format as unsigned bytes, so the image passed in
    // has to hold unsigned bytes too. The texture must be bound on the active unit and have the
    // image's size, because glGetTexImage writes the whole level.
    ref_ptr<Image> readBack = new Image;
    readBack->allocateImage(image.s(), image.t(), image.r(), image.getPixelFormat(), GL_UNSIGNED_BYTE, 1);
    // readBack is allocated with packing 1. Under the usual alignment of 4, rows of 3 RGB pixels
    // would be written 12 bytes apart instead of 9 and run past the end of the buffer.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(target, 0, image.getPixelFormat(), GL_UNSIGNED_BYTE, readBack->data());
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    // Rows are compared one by one over their pixel bytes, so padding in the source image is left
    // out. The first differing row ends the helper.
    const unsigned int pixelBytes = image.getPixelSizeInBits() / 8;
    for (int k = 0; k < image.r(); ++k)
        for (int j = 0; j < image.t(); ++j)
            ASSERT_EQ(std::memcmp(readBack->data(0, j, k), image.data(0, j, k), pixelBytes * image.s()), 0)
                << "row " << j << " image " << k;
}

}

TEST_F(AttributesGL, Texture2DHoldsItsImageAndReuploadsItWhenDirty)
{
    // Rows of 3 RGB pixels (9 bytes, packing 1) check the unpack alignment handling.
    ref_ptr<Image> image = makePatternImage(3, 2, 1, GL_RGB, 1);
    ref_ptr<Texture2D> texture = new Texture2D(image.get());
    // A texture starts with a mipmapping minification filter, as the mipmap test asserts. NEAREST
    // keeps this test to level 0.
    texture->setFilter(Texture::MIN_FILTER, Texture::NEAREST);
    texture->setFilter(Texture::MAG_FILTER, Texture::NEAREST);
    texture->setWrap(Texture::WRAP_S, Texture::REPEAT);

    EXPECT_EQ(texture->getTextureObject(state->getContextID()), nullptr);
    texture->apply(*state);
    // The pointer is kept so that the later check can tell an upload into the same object from a
    // newly made one.
    Texture::TextureObject* to = texture->getTextureObject(state->getContextID());
    ASSERT_NE(to, nullptr);
    // GL counts a name as a texture once it has been bound, so this also shows that apply() did
    // more than reserve a name.
    EXPECT_TRUE(glIsTexture(to->id()));
    GLint bound = 0, wrap = 0, minFilter = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    EXPECT_EQ(static_cast<GLuint>(bound), to->id());
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, &wrap);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &minFilter);
    EXPECT_EQ(wrap, GL_REPEAT);
    EXPECT_EQ(minFilter, GL_NEAREST);
    expectTextureHoldsImage(GL_TEXTURE_2D, *image);
    EXPECT_EQ(texture->getTextureWidth(), 3);
    EXPECT_EQ(texture->getTextureHeight(), 2);

    // The unpack alignment used for the upload does not leak out.
    GLint alignment = 0;
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    EXPECT_EQ(alignment, 4);

    // Changed pixels reach GL on the next apply, into the same texture object.
    image->data(2, 1)[0] = 0xEE;
    // The new pixel value reaches the texture because the image is marked as changed. The last
    // part of this test shows the reverse: without a mark, apply() leaves GL's copy alone.
    image->dirty();
    texture->apply(*state);
    EXPECT_EQ(texture->getTextureObject(state->getContextID()), to);
    expectTextureHoldsImage(GL_TEXTURE_2D, *image);

    // Unchanged pixels are not sent again: a change behind the texture's back stays.
    const GLubyte green[3] = { 0, 255, 0 };
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 1, 1, GL_RGB, GL_UNSIGNED_BYTE, green);
    texture->apply(*state);
    // Two rows of three RGB pixels need 18 bytes when packed tightly; 24 is more than enough.
    GLubyte firstPixel[4 * 6];
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGB, GL_UNSIGNED_BYTE, firstPixel);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    // The pattern's green value at pixel (0, 0) is 1 + 67 = 68, so 255 can only be the texel
    // written directly above. An upload would have replaced it.
    EXPECT_EQ(firstPixel[1], 255);
    EXPECT_EQ(GLTestEnvironment::takeGLError(), 0u);
}

TEST_F(AttributesGL, MipmappingTextureGetsGeneratedLevels)
{
    ref_ptr<Image> image = makePatternImage(8, 4, 1, GL_RGBA, 2);
    ref_ptr<Texture2D> texture = new Texture2D(image.get());
    // The rest of the test rests on this default: a texture nobody has given a filter asks for
    // mipmaps.
    ASSERT_EQ(texture->getFilter(Texture::MIN_FILTER), Texture::LINEAR_MIPMAP_LINEAR);
    texture->apply(*state);
    GLint width1 = 0, width3 = 0;
    // Each level halves both sides down to a minimum of 1: 8x4, 4x2, 2x1, 1x1. Level 3 is
    // therefore the last one, and a width there shows that the chain is complete.
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 1, GL_TEXTURE_WIDTH, &width1);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 3, GL_TEXTURE_WIDTH, &width3);
    EXPECT_EQ(width1, 4);
    EXPECT_EQ(width3, 1);

    // Without generation the texture is limited to level 0 so it stays complete.
    ref_ptr<Texture2D> plain = new Texture2D(image.get());
    plain->setUseHardwareMipMapGeneration(false);
    plain->apply(*state);
    GLint maxLevel = -1;
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, &maxLevel);
    // GL starts a texture with a maximum level of 1000, so 0 shows that apply() set it. With a
    // mipmapping filter and levels 1 and up absent, the texture would otherwise be incomplete and
    // sample as if it were disabled.
    EXPECT_EQ(maxLevel, 0);
    EXPECT_EQ(GLTestEnvironment::takeGLError(), 0u);
}

TEST_F(AttributesGL, ImageReadsBackTheCurrentTexture)
{
    ref_ptr<Image> image = makePatternImage(5, 3, 1, GL_RGBA, 3);
    ref_ptr<Texture2D> texture = new Texture2D(image.get());
    texture->setFilter(Texture::MIN_FILTER, Texture::LINEAR);
    // Leaves the texture bound, which the read below relies on: it takes its pixels from the
    // current binding, not from a texture object passed to it.
    texture->apply(*state);

    ref_ptr<Image> readBack = new Image;
    readBack->readImageFromCurrentTexture(state->getContextID());
    ASSERT_TRUE(readBack->valid());
    EXPECT_EQ(readBack->s(), 5);
    EXPECT_EQ(readBack->t(), 3);
    EXPECT_EQ(readBack->getPixelFormat(), static_cast<GLenum>(GL_RGBA));
    // Comparing the whole block at once works because rows of 5 RGBA pixels are 20 bytes, which
    // need no padding at alignment 1 or 4.
    EXPECT_EQ(std::memcmp(readBack->data(), image->data(), image->getTotalSizeInBytes()), 0);
    EXPECT_EQ(GLTestEnvironment::takeGLError(), 0u);
}

TEST_F(AttributesGL, OtherTextureKindsHoldTheirImages)
{
    ref_ptr<Image> row = makePatternImage(6, 1, 1, GL_RGBA, 4);
    ref_ptr<Texture1D> texture1D = new Texture1D(row.get());
    texture1D->setFilter(Texture::MIN_FILTER, Texture::NEAREST);
    texture1D->apply(*state);
    expectTextureHoldsImage(GL_TEXTURE_1D, *row);

    // Three different sizes, so that an exchange of width, height and depth does not go unnoticed.
    ref_ptr<Image> volume = makePatternImage(4, 3, 2, GL_RGBA, 5);
    ref_ptr<Texture3D> texture3D = new Texture3D(volume.get());
    texture3D->setFilter(Texture::MIN_FILTER, Texture::NEAREST);
    texture3D->apply(*state);
    expectTextureHoldsImage(GL_TEXTURE_3D, *volume);
    EXPECT_EQ(texture3D->getTextureDepth(), 2);

    ref_ptr<Image> rectangle = makePatternImage(5, 7, 1, GL_RGBA, 6);
    ref_ptr<TextureRectangle> textureRect = new TextureRectangle(rectangle.get());
    // Rectangle textures do not accept repeating wrap modes; passing GL_REPEAT on would raise a GL
    // error. The check below shows that clamping to the edge is used in its place.
    textureRect->setWrap(Texture::WRAP_S, Texture::REPEAT);
    textureRect->apply(*state);
    expectTextureHoldsImage(GL_TEXTURE_RECTANGLE, *rectangle);
    GLint wrap = 0;
    glGetTexParameteriv(GL_TEXTURE_RECTANGLE, GL_TEXTURE_WRAP_S, &wrap);
    EXPECT_EQ(wrap, GL_CLAMP_TO_EDGE);

    ref_ptr<TextureCubeMap> cube = new TextureCubeMap;
    // Keeps the images at hand for the comparison after the upload. Seeds 10 to 15 give the faces
    // different contents, so a face sent to the wrong target fails.
    std::vector<ref_ptr<Image>> faces;
    for (unsigned int face = 0; face < 6; ++face)
    {
        faces.push_back(makePatternImage(4, 4, 1, GL_RGBA, 10 + face));
        cube->setImage(face, faces.back().get());
    }
    cube->setFilter(Texture::MIN_FILTER, Texture::LINEAR);
    cube->apply(*state);
    for (unsigned int face = 0; face < 6; ++face)
    {
        SCOPED_TRACE(face);
        expectTextureHoldsImage(TextureCubeMap::faceTarget(face), *faces[face]);
    }
    EXPECT_EQ(GLTestEnvironment::takeGLError(), 0u);
}

// With no image attached, the storage comes from the size and internal format set by hand. Such a
// texture can later serve as the target of a copy.
TEST_F(AttributesGL, EmptyTextureOfASetSizeGetsStorage)
{
    ref_ptr<Texture2D> texture = new Texture2D;
    texture->setTextureSize(16, 8);
    texture->setInternalFormat(GL_RGBA8);
    texture->apply(*state);
    GLint width = 0, height = 0, format = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
    EXPECT_EQ(width, 16);
    EXPECT_EQ(height, 8);
    EXPECT_EQ(format, GL_RGBA8);

    ref_ptr<Texture2D> depth = new Texture2D;
    depth->setTextureSize(8, 8);
    depth->setInternalFormat(GL_DEPTH_COMPONENT24);
    // This also binds the depth texture in place of the colour one, so the width read next belongs
    // to it. GL refuses a depth internal format combined with a colour pixel format even when no
    // pixels are passed, and the error check at the end would show that.
    depth->apply(*state);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
    EXPECT_EQ(width, 8);
    EXPECT_EQ(GLTestEnvironment::takeGLError(), 0u);
}

namespace {

/** Clears the frame buffer red, with a green rectangle at (x, y) of size w × h. */
void clearRedWithGreenRectangle(int x, int y, int w, int h)
{
    glClearColor(1.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    // glClear ignores the viewport but obeys the scissor box, which makes a second clear a simple
    // way to paint a rectangle without any drawing state.
    glEnable(GL_SCISSOR_TEST);
    glScissor(x, y, w, h);
    glClearColor(0.0f, 1.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    // Left enabled, the scissor test would confine later clears and draws to the rectangle.
    glDisable(GL_SCISSOR_TEST);
}

// Returns level 0 of the texture bound on the active unit, converted by GL to RGBA bytes. width
// and height must be the level's real size, since GL writes the entire level into the buffer
// allocated from them.
ref_ptr<Image> readBoundTexture(GLenum target, int width, int height)
{
    ref_ptr<Image> image = new Image;
    image->allocateImage(width, height, 1, GL_RGBA, GL_UNSIGNED_BYTE, 1);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(target, 0, GL_RGBA, GL_UNSIGNED_BYTE, image->data());
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    return image;
}

// Exact comparison is fine here because 0.0 and 1.0 convert to bytes without rounding. Alpha is
// left out.
bool isGreen(const unsigned char* p) { return p[0] == 0 && p[1] == 255 && p[2] == 0; }
bool isRed(const unsigned char* p) { return p[0] == 255 && p[1] == 0 && p[2] == 0; }

}

TEST_F(AttributesGL, CopyTexSubImage2DCopiesAFrameBufferRegionIntoTheTexture)
{
    // Green 4×4 square at (10, 10); copy the 8×8 region at (8, 8) into texel (4, 2) of a
    // 16×16 texture that does not exist yet.
    clearRedWithGreenRectangle(10, 10, 4, 4);
    ref_ptr<Texture2D> texture = new Texture2D;
    texture->setTextureSize(16, 16);
    texture->setFilter(Texture::MIN_FILTER, Texture::NEAREST);
    // The arguments are the target texel, then the lower left corner of the frame buffer region,
    // then its size. The texture has no GL object yet, so the call has to allocate the full 16x16
    // storage before it copies.
    texture->copyTexSubImage2D(*state, 4, 2, 8, 8, 8, 8);
    ASSERT_NE(texture->getTextureObject(state->getContextID()), nullptr);
    EXPECT_EQ(GLTestEnvironment::takeGLError(), 0u);

    ref_ptr<Image> texels = readBoundTexture(GL_TEXTURE_2D, 16, 16);
    // Frame buffer (8 + i, 8 + j) lands on texel (4 + i, 2 + j): green where 2 <= i, j < 6.
    EXPECT_TRUE(isGreen(texels->data(4 + 2, 2 + 2)));
    // Texel (9, 7) comes from pixel (13, 13), the last green one; together with (6, 4) from pixel
    // (10, 10) it marks opposite corners of the square.
    EXPECT_TRUE(isGreen(texels->data(4 + 5, 2 + 5)));
    // Texels from pixels (9, 9) and (14, 14), just outside those corners. An offset wrong by a
    // single pixel would turn one of the four checks.
    EXPECT_TRUE(isRed(texels->data(4 + 1, 2 + 1)));
    EXPECT_TRUE(isRed(texels->data(4 + 6, 2 + 6)));
    EXPECT_TRUE(isRed(texels->data(4 + 7, 2 + 0)));

    // A second copy into the existing texture replaces only its region.
    glClearColor(0.0f, 0.0f, 1.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    texture->copyTexSubImage2D(*state, 0, 0, 0, 0, 2, 2);
    texels = readBoundTexture(GL_TEXTURE_2D, 16, 16);
    EXPECT_EQ(texels->data(1, 1)[2], 255);
    // A green texel from the first copy has to survive. Allocating the storage again on the second
    // call would have lost it.
    EXPECT_TRUE(isGreen(texels->data(4 + 2, 2 + 2)));
    EXPECT_EQ(GLTestEnvironment::takeGLError(), 0u);
}

TEST_F(AttributesGL, CopyIntoATextureWithoutSizeCreatesItFromTheCopiedRegion)
{
    clearRedWithGreenRectangle(0, 0, 3, 5);
    ref_ptr<Texture2D> texture = new Texture2D;
    // Neither an image nor a size is set, so the 6x5 region is the only source for the texture's
    // dimensions.
    texture->copyTexSubImage2D(*state, 0, 0, 0, 0, 6, 5);
    EXPECT_EQ(texture->getTextureWidth(), 6);
    EXPECT_EQ(texture->getTextureHeight(), 5);
    GLint width = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
    EXPECT_EQ(width, 6);
    ref_ptr<Image> texels = readBoundTexture(GL_TEXTURE_2D, 6, 5);
    // Column 2, row 4 is the far corner of the green 3x5 rectangle; column 3 is the first red one.
    EXPECT_TRUE(isGreen(texels->data(2, 4)));
    EXPECT_TRUE(isRed(texels->data(3, 0)));

    // A region reaching past the texture is clipped with a warning, not refused by GL.
    kivtest::NotifyCapture capture;
    // Columns 4 to 11 are requested in a texture 6 wide, so two of the eight fit. Passed on
    // unchanged, this would be a GL error.
    texture->copyTexSubImage2D(*state, 4, 0, 0, 0, 8, 2);
    EXPECT_EQ(GLTestEnvironment::takeGLError(), 0u);
    EXPECT_EQ(capture.count(kiv::WARN, "clipped"), 1);
}

TEST_F(AttributesGL, CopiesIntoCubeMapAnd3DTextures)
{
    clearRedWithGreenRectangle(0, 0, 2, 2);

    ref_ptr<TextureCubeMap> cube = new TextureCubeMap;
    cube->setFilter(Texture::MIN_FILTER, Texture::NEAREST);
    // Copies into a single face of a cube map without a size; the face width is taken from the
    // region.
    cube->copyTexSubImageCubeMap(*state, TextureCubeMap::NEGATIVE_Y, 0, 0, 0, 0, 4, 4);
    EXPECT_EQ(cube->getTextureWidth(), 4);
    ref_ptr<Image> face = readBoundTexture(TextureCubeMap::faceTarget(TextureCubeMap::NEGATIVE_Y), 4, 4);
    EXPECT_TRUE(isGreen(face->data(1, 1)));
    EXPECT_TRUE(isRed(face->data(3, 3)));

    ref_ptr<Texture3D> volume = new Texture3D;
    volume->setTextureSize(4, 4, 3);
    volume->setFilter(Texture::MIN_FILTER, Texture::NEAREST);
    volume->setInternalFormat(GL_RGBA8);
    // The third offset chooses the slice, here 2, the last of the three. Unlike the cube map, the
    // volume is given its size beforehand, because a two-dimensional region says nothing about
    // depth.
    volume->copyTexSubImage3D(*state, 0, 0, 2, 0, 0, 4, 4);
    ref_ptr<Image> slices = new Image;
    slices->allocateImage(4, 4, 3, GL_RGBA, GL_UNSIGNED_BYTE, 1);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    // GL returns the whole volume, not a single slice, so the buffer has room for all three. The
    // checks look at slice 2 alone, as the others were not written to.
    glGetTexImage(GL_TEXTURE_3D, 0, GL_RGBA, GL_UNSIGNED_BYTE, slices->data());
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    EXPECT_TRUE(isGreen(slices->data(0, 0, 2)));
    EXPECT_TRUE(isRed(slices->data(3, 3, 2)));
    EXPECT_EQ(GLTestEnvironment::takeGLError(), 0u);
}

TEST_F(AttributesGL, ReleasedTextureObjectsAreDeletedByTheQueue)
{
    ref_ptr<Texture2D> texture = new Texture2D(makePatternImage(2, 2, 1, GL_RGBA, 7).get());
    texture->setFilter(Texture::MIN_FILTER, Texture::NEAREST);
    texture->apply(*state);
    // The plain number is kept because the texture object may be gone after the release, while the
    // name is still needed to ask GL about it.
    const GLuint id = texture->getTextureObject(state->getContextID())->id();
    ASSERT_TRUE(glIsTexture(id));

    texture->releaseGLObjects(state);
    EXPECT_EQ(texture->getTextureObject(state->getContextID()), nullptr);
    // Release puts the name in a queue for its context; nothing has to be deleted yet. The check
    // allows more than one entry, since other textures may be waiting in the same queue.
    EXPECT_GE(getNumGLObjectsScheduledForDeletion(state->getContextID(), kiv::GLObjectKind::TEXTURE), 1u);
    // The deletion happens here, and it needs the owning context to be current.
    flushAllDeletedGLObjects(state->getContextID());
    EXPECT_FALSE(glIsTexture(id));

    // The next apply creates it again.
    texture->apply(*state);
    ASSERT_NE(texture->getTextureObject(state->getContextID()), nullptr);
    // The new id is not compared with the old one, because GL may hand out a freed name again.
    EXPECT_TRUE(glIsTexture(texture->getTextureObject(state->getContextID())->id()));
}

// ---- programs and uniforms --------------------------------------------------------------------

namespace {

// Passes positions through unchanged, so drawFullScreenQuad() covers the viewport whatever
// matrices are set.
const char* kVertexSource =
    "#version 120\n"
    "void main() { gl_Position = gl_Vertex; }\n";

// Both uniforms contribute to the output. One that did not could be dropped by the GLSL compiler,
// and its location would then be -1.
const char* kFragmentSource =
    "#version 120\n"
    "uniform vec4 colour;\n"
    "uniform float scale;\n"
    "void main() { gl_FragColor = colour * scale; }\n";

// Corners at -1 and 1 fill the viewport when the vertex position reaches clip space unchanged,
// which kVertexSource ensures. One shader below multiplies by its own matrix to show where the
// quad ends up.
void drawFullScreenQuad()
{
    glBegin(GL_QUADS);
    glVertex2f(-1.0f, -1.0f);
    glVertex2f(1.0f, -1.0f);
    glVertex2f(1.0f, 1.0f);
    glVertex2f(-1.0f, 1.0f);
    glEnd();
}

}

TEST_F(AttributesGL, ProgramLinksAndDrawsWithItsUniforms)
{
    ref_ptr<Program> program = new Program;
    EXPECT_EQ(program->getPCP(state->getContextID()), nullptr);
    program->addShader(new Shader(Shader::VERTEX, kVertexSource));
    program->addShader(new Shader(Shader::FRAGMENT, kFragmentSource));
    EXPECT_EQ(program->getPCP(state->getContextID()), nullptr) << "no GL object before the first apply";

    program->apply(*state);
    Program::PerContextProgram* pcp = program->getPCP(state->getContextID());
    ASSERT_NE(pcp, nullptr);
    ASSERT_TRUE(pcp->isLinked());
    EXPECT_EQ(state->getLastAppliedProgramObject(), pcp);
    GLint current = 0;
    glGetIntegerv(GL_CURRENT_PROGRAM, &current);
    EXPECT_EQ(static_cast<GLuint>(current), pcp->getHandle());
    // A location of 0 is valid, so the comparison is against 0 rather than for a non-zero value.
    EXPECT_GE(pcp->getUniformLocation("colour"), 0);
    EXPECT_EQ(pcp->getUniformLocation("missing"), -1);

    ref_ptr<Uniform> colour = new Uniform("colour", Vec4(0.0f, 1.0f, 1.0f, 1.0f));
    ref_ptr<Uniform> scale = new Uniform("scale", 0.5f);
    // Uniform values go to the program in use, so these calls have to follow program->apply().
    pcp->apply(*colour);
    pcp->apply(*scale);
    drawFullScreenQuad();
    auto pixel = GLTestEnvironment::readPixel(32, 32);
    EXPECT_EQ(pixel[0], 0);
    // Green and blue are 1.0 * 0.5, which is 127.5 in bytes and may round either way. Red is 0
    // whatever the scale.
    EXPECT_NEAR(pixel[1], 128, 1);
    EXPECT_NEAR(pixel[2], 128, 1);

    // A changed value is sent again; an unknown uniform is ignored.
    scale->set(1.0f);
    pcp->apply(*scale);
    // The temporary ref_ptr owns the new uniform and frees it once the call is over.
    pcp->apply(*ref_ptr<Uniform>(new Uniform("missing", 1.0f)));
    drawFullScreenQuad();
    pixel = GLTestEnvironment::readPixel(32, 32);
    EXPECT_EQ(pixel[1], 255);

    // A uniform of the wrong type is refused with a warning instead of a GL error.
    {
        kivtest::NotifyCapture capture;
        // An int value for a float uniform. Sent as it is, GL would answer with an invalid
        // operation error; the check on the error below shows that the call was held back.
        pcp->apply(*ref_ptr<Uniform>(new Uniform("scale", 3)));
        EXPECT_EQ(capture.count(kiv::WARN, "scale"), 1);
        EXPECT_EQ(GLTestEnvironment::takeGLError(), 0u);
    }

    // The empty program switches back to the fixed-function pipeline.
    ref_ptr<Program> fixedFunction = new Program;
    // A program without shaders stands for no program at all: GL's current program becomes 0 and
    // the tracker records null, not a pointer to an empty object.
    fixedFunction->apply(*state);
    glGetIntegerv(GL_CURRENT_PROGRAM, &current);
    EXPECT_EQ(current, 0);
    EXPECT_EQ(state->getLastAppliedProgramObject(), nullptr);
    EXPECT_EQ(GLTestEnvironment::takeGLError(), 0u);
}

TEST_F(AttributesGL, ProgramRelinksAfterItsShaderSourceChanges)
{
    // Held separately so that its source can be replaced after the program has been linked.
    ref_ptr<Shader> fragment = new Shader(Shader::FRAGMENT,
        "#version 120\nvoid main() { gl_FragColor = vec4(1.0, 0.0, 0.0, 1.0); }\n");
    ref_ptr<Program> program = new Program;
    program->addShader(new Shader(Shader::VERTEX, kVertexSource));
    program->addShader(fragment.get());
    program->apply(*state);
    drawFullScreenQuad();
    EXPECT_EQ(GLTestEnvironment::readPixel(5, 5)[0], 255);

    fragment->setShaderSource("#version 120\nvoid main() { gl_FragColor = vec4(0.0, 0.0, 1.0, 1.0); }\n");
    // Changing the shader has to reach the program's existing per-context object. Checking the
    // flag before apply() separates a missing notification from a failed relink.
    ASSERT_TRUE(program->getPCP(state->getContextID())->needsLink());
    program->apply(*state);
    drawFullScreenQuad();
    auto pixel = GLTestEnvironment::readPixel(5, 5);
    EXPECT_EQ(pixel[0], 0);
    EXPECT_EQ(pixel[2], 255);
    EXPECT_EQ(GLTestEnvironment::takeGLError(), 0u);
}

TEST_F(AttributesGL, ProgramThatFailsToCompileWarnsAndFallsBackToFixedFunction)
{
    // Has to exist before apply(), because compiling, and with it the warning, happens there.
    kivtest::NotifyCapture capture;
    ref_ptr<Program> program = new Program;
    program->setName("broken");
    program->addShader(new Shader(Shader::FRAGMENT, "#version 120\nvoid main() { this is not glsl }\n"));
    program->apply(*state);
    // The per-context object is still created after a failed compile and carries the unlinked
    // result.
    ASSERT_NE(program->getPCP(state->getContextID()), nullptr);
    EXPECT_FALSE(program->getPCP(state->getContextID())->isLinked());
    GLint current = -1;
    glGetIntegerv(GL_CURRENT_PROGRAM, &current);
    // Starting from -1 shows that the query did write a value, and 0 means that the broken program
    // was not made current.
    EXPECT_EQ(current, 0);
    EXPECT_GE(capture.count(kiv::WARN, "failed to compile"), 1);
    // The program's name has to appear in the output so that the culprit can be found among many
    // programs.
    EXPECT_GE(capture.count(kiv::WARN, "broken"), 1);
    EXPECT_EQ(GLTestEnvironment::takeGLError(), 0u);
}

TEST_F(AttributesGL, UniformSendsMatricesUntransposed)
{
    ref_ptr<Program> program = new Program;
    program->addShader(new Shader(Shader::VERTEX,
        "#version 120\nuniform mat4 m;\nvoid main() { gl_Position = m * gl_Vertex; }\n"));
    program->addShader(new Shader(Shader::FRAGMENT,
        "#version 120\nvoid main() { gl_FragColor = vec4(1.0); }\n"));
    program->apply(*state);
    Program::PerContextProgram* pcp = program->getPCP(state->getContextID());
    ASSERT_TRUE(pcp && pcp->isLinked());

    // Row-vector translation by (0.5, 0, 0): a point at the origin moves right of centre.
    ref_ptr<Uniform> m = new Uniform("m", Matrixd::scale(0.25, 0.25, 1.0) * Matrixd::translate(0.5, 0.0, 0.0));
    // With row vectors the translation sits in elements 12 to 14, which is where GL's column-major
    // layout expects it, so the memory is sent as it is. A transposed matrix would give w = 1 +
    // 0.5x and squeeze the quad to about pixels 16 to 37, and both checks below would fail.
    pcp->apply(*m);
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    drawFullScreenQuad();
    // The quad now spans x in [0.25, 0.75] of NDC: pixels 40..56 of 64.
    EXPECT_EQ(GLTestEnvironment::readPixel(48, 32)[0], 255);
    EXPECT_EQ(GLTestEnvironment::readPixel(20, 32)[0], 0);
    EXPECT_EQ(GLTestEnvironment::takeGLError(), 0u);
}

// ---- through the state tracker ----------------------------------------------------------------

TEST_F(AttributesGL, TrackerRevertsALightToTheDefaultOfItsOwnNumber)
{
    ref_ptr<Light> light = new Light(3);
    light->setDiffuse(Vec4(0.5f, 0.5f, 0.5f, 1.0f));
    ref_ptr<StateSet> stateset = new StateSet;
    // Adds the light and also the mode that enables it, which is why both the diffuse colour and
    // glIsEnabled are checked.
    stateset->setAttributeAndModes(light.get(), StateAttribute::ON);

    state->pushStateSet(stateset.get());
    // Pushing a state set only records it; GL changes when apply() compares what is wanted with
    // what is set. The pop below needs its own apply() for the same reason.
    state->apply();
    GLfloat diffuse[4];
    glGetLightfv(GL_LIGHT3, GL_DIFFUSE, diffuse);
    EXPECT_FLOAT_EQ(diffuse[0], 0.5f);
    EXPECT_TRUE(glIsEnabled(GL_LIGHT3));

    state->popStateSet();
    state->apply();
    glGetLightfv(GL_LIGHT3, GL_DIFFUSE, diffuse);
    EXPECT_FLOAT_EQ(diffuse[0], 0.0f);
    EXPECT_FALSE(glIsEnabled(GL_LIGHT3));
    // Light 0 was never touched.
    glGetLightfv(GL_LIGHT0, GL_DIFFUSE, diffuse);
    // Light 0 starts with white diffuse while the others start black. A revert that went to light
    // 0's default would therefore show either here or in light 3.
    EXPECT_FLOAT_EQ(diffuse[0], 1.0f);
    EXPECT_EQ(GLTestEnvironment::takeGLError(), 0u);
}

TEST_F(AttributesGL, TrackerBindsATextureOnItsUnitAndUnbindsItWhenPopped)
{
    ref_ptr<Texture2D> texture = new Texture2D(makePatternImage(2, 2, 1, GL_RGBA, 8).get());
    texture->setFilter(Texture::MIN_FILTER, Texture::NEAREST);
    ref_ptr<StateSet> stateset = new StateSet;
    stateset->setTextureAttributeAndModes(1, texture.get(), StateAttribute::ON);

    state->pushStateSet(stateset.get());
    state->apply();
    ASSERT_NE(texture->getTextureObject(state->getContextID()), nullptr);
    // Texture bindings and the GL_TEXTURE_2D enable belong to a unit, and apply() may leave
    // another unit active, so unit 1 is selected before each query.
    state->setActiveTextureUnit(1);
    GLint bound = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    EXPECT_EQ(static_cast<GLuint>(bound), texture->getTextureObject(state->getContextID())->id());
    EXPECT_TRUE(glIsEnabled(GL_TEXTURE_2D));

    state->popStateSet();
    state->apply();
    state->setActiveTextureUnit(1);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    EXPECT_EQ(bound, 0);
    EXPECT_FALSE(glIsEnabled(GL_TEXTURE_2D));
    // Back to unit 0, where TearDown unbinds its texture and the next test expects to start.
    state->setActiveTextureUnit(0);
    EXPECT_EQ(GLTestEnvironment::takeGLError(), 0u);
}

TEST_F(AttributesGL, TrackerSendsTheStateSetsUniformsToItsProgram)
{
    ref_ptr<Program> program = new Program;
    program->addShader(new Shader(Shader::VERTEX, kVertexSource));
    program->addShader(new Shader(Shader::FRAGMENT, kFragmentSource));
    ref_ptr<StateSet> stateset = new StateSet;
    stateset->setAttributeAndModes(program.get(), StateAttribute::ON);
    stateset->addUniform(new Uniform("colour", Vec4(1.0f, 0.0f, 1.0f, 1.0f)));
    stateset->addUniform(new Uniform("scale", 1.0f));

    state->pushStateSet(stateset.get());
    // One apply() has to make the program current and then send both uniforms, since values can be
    // set only on the program in use. The magenta pixel shows that both arrived.
    state->apply();
    drawFullScreenQuad();
    auto pixel = GLTestEnvironment::readPixel(10, 50);
    EXPECT_EQ(pixel[0], 255);
    EXPECT_EQ(pixel[1], 0);
    EXPECT_EQ(pixel[2], 255);

    state->popStateSet();
    state->apply();
    GLint current = -1;
    glGetIntegerv(GL_CURRENT_PROGRAM, &current);
    EXPECT_EQ(current, 0);
    EXPECT_EQ(GLTestEnvironment::takeGLError(), 0u);
}

TEST_F(AttributesGL, UnrefImageDataAfterApplyDropsThePixelsButKeepsTheTexture)
{
    ref_ptr<Image> image = makePatternImage(4, 4, 1, GL_RGBA, 9);
    // Copied before the upload, because the original loses its pixels then. The copy must have
    // pixels of its own to serve as the reference at the end.
    ref_ptr<Image> expected = new Image(*image);
    ref_ptr<Texture2D> texture = new Texture2D(image.get());
    texture->setFilter(Texture::MIN_FILTER, Texture::NEAREST);
    texture->setUnRefImageDataAfterApply(true);
    texture->compileGLObjects(*state);
    EXPECT_EQ(image->data(), nullptr);
    // The upload leaves the texture bound on the active unit. The tracker has to know that, or it
    // would later take an outdated binding for the current one.
    EXPECT_EQ(state->getLastAppliedTextureAttribute(state->getActiveTextureUnit(), StateAttribute::TEXTURE), texture.get());

    // Later applies keep the uploaded texture rather than uploading the empty image.
    texture->apply(*state);
    expectTextureHoldsImage(GL_TEXTURE_2D, *expected);
    EXPECT_EQ(GLTestEnvironment::takeGLError(), 0u);
}

TEST_F(AttributesGL, TexMatScalesByTheRectangleTextureOfItsUnit)
{
    ref_ptr<TextureRectangle> rectangle = new TextureRectangle(makePatternImage(5, 7, 1, GL_RGBA, 11).get());
    ref_ptr<TexMat> texmat = new TexMat(Matrixd::translate(0.5, 0.0, 0.0));
    texmat->setScaleByTextureRectangleSize(true);
    // The rectangle is applied first because the texture matrix looks up its scale from the
    // texture last applied on the same unit.
    state->applyTextureAttribute(0, rectangle.get());
    state->applyTextureAttribute(0, texmat.get());

    // Row-vector order tc · M · S: the translation is scaled too.
    const std::vector<double> m = getDoubles(GL_TEXTURE_MATRIX, 16);
    // Rectangle textures use texel coordinates, so the scale is the image size, 5 by 7. The
    // translation of 0.5 is multiplied by the width to give 2.5 in element 12.
    EXPECT_NEAR(m[0], 5.0, 1e-9);
    EXPECT_NEAR(m[5], 7.0, 1e-9);
    EXPECT_NEAR(m[10], 1.0, 1e-9);
    EXPECT_NEAR(m[12], 2.5, 1e-9);
    EXPECT_EQ(GLTestEnvironment::takeGLError(), 0u);
}

TEST_F(AttributesGL, MaterialColourModeMakesTheVertexColourTheMaterial)
{
    ref_ptr<Material> tracking = new Material;
    tracking->setColorMode(Material::AMBIENT_AND_DIFFUSE);
    ref_ptr<Material> plain = new Material;

    GLfloat ambient[4], diffuse[4];
    // The second round switches tracking on after it has been switched off, which the first round
    // cannot show.
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE(round);
        tracking->apply(*state);
        // While colour material is enabled, GL copies each new current colour into the tracked
        // material colours, so no draw call is needed before reading them.
        glColor4f(0.0f, 1.0f, 0.0f, 1.0f);
        glGetMaterialfv(GL_FRONT, GL_AMBIENT, ambient);
        glGetMaterialfv(GL_FRONT, GL_DIFFUSE, diffuse);
        EXPECT_FLOAT_EQ(ambient[1], 1.0f);
        EXPECT_FLOAT_EQ(diffuse[0], 0.0f);
        EXPECT_FLOAT_EQ(diffuse[1], 1.0f);

        // The plain material stops the tracking and restores its own colours.
        plain->apply(*state);
        // Red would show up in the diffuse colour if tracking were still on. The 0.8 expected
        // below is the material's default.
        glColor4f(1.0f, 0.0f, 0.0f, 1.0f);
        glGetMaterialfv(GL_FRONT, GL_DIFFUSE, diffuse);
        EXPECT_FLOAT_EQ(diffuse[0], 0.8f);
        EXPECT_FLOAT_EQ(diffuse[1], 0.8f);
    }

    // Switching tracking on again takes the current colour without a new glColor.
    tracking->apply(*state);
    // Red is still the current colour from the last round, and enabling colour material copies it
    // at once.
    glGetMaterialfv(GL_FRONT, GL_DIFFUSE, diffuse);
    EXPECT_FLOAT_EQ(diffuse[0], 1.0f);
    EXPECT_FLOAT_EQ(diffuse[1], 0.0f);
    EXPECT_EQ(GLTestEnvironment::takeGLError(), 0u);
}

TEST_F(AttributesGL, TrackerSwitchesColourTrackingOnAgainInTheNextFrame)
{
    ref_ptr<Material> tracking = new Material;
    tracking->setColorMode(Material::AMBIENT_AND_DIFFUSE);
    ref_ptr<StateSet> stateset = new StateSet;
    stateset->setAttributeAndModes(tracking.get(), StateAttribute::ON);

    // Popping the state set makes the tracker switch tracking off behind the material's own
    // apply(). In the second frame the same material has to enable it again rather than assume
    // that it is still on.
    for (int frame = 0; frame < 2; ++frame)
    {
        SCOPED_TRACE(frame);
        state->pushStateSet(stateset.get());
        state->apply();
        EXPECT_TRUE(glIsEnabled(GL_COLOR_MATERIAL));
        state->popStateSet();
        state->apply();
        EXPECT_FALSE(glIsEnabled(GL_COLOR_MATERIAL));
    }
    EXPECT_EQ(GLTestEnvironment::takeGLError(), 0u);
}

TEST_F(AttributesGL, LitDrawingFollowsTheVertexColourAfterTrackingIsSwitchedOnAgain)
{
    // Vertex and normal arrays with a constant colour, the way geometry draws.
    const GLfloat quad[] = { -1, -1, 0, 1, -1, 0, 1, 1, 0, -1, 1, 0 };
    const GLfloat normals[] = { 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1 };
    // No colour array is enabled, so all four vertices take the current colour set with glColor.
    // The client arrays are switched off again so that they do not affect later drawing.
    auto drawArrays = [&quad, &normals]()
    {
        glEnableClientState(GL_VERTEX_ARRAY);
        glEnableClientState(GL_NORMAL_ARRAY);
        glVertexPointer(3, GL_FLOAT, 0, quad);
        glNormalPointer(GL_FLOAT, 0, normals);
        glDrawArrays(GL_QUADS, 0, 4);
        glDisableClientState(GL_NORMAL_ARRAY);
        glDisableClientState(GL_VERTEX_ARRAY);
    };
    // A lit quad facing the light: colour = 0.2 * global ambient + diffuse (N.L = 1).
    ref_ptr<Light> light = new Light(0);
    // With w = 0 this is a direction, not a place: the light shines from +z straight onto the +z
    // normals, so the diffuse term arrives in full.
    light->setPosition(Vec4(0.0f, 0.0f, 1.0f, 0.0f));
    ref_ptr<Material> tracking = new Material;
    tracking->setColorMode(Material::AMBIENT_AND_DIFFUSE);
    ref_ptr<Material> plain = new Material;
    // Blue diffuse, in contrast to the green vertex colour, tells apart which of the two materials
    // a pixel was lit with.
    plain->setDiffuse(Material::FRONT_AND_BACK, Vec4(0.0f, 0.0f, 0.5f, 1.0f));

    light->apply(*state);
    for (int frame = 0; frame < 3; ++frame)
    {
        SCOPED_TRACE(frame);
        // Tracking is switched on before lighting, as the state tracker orders them.
        tracking->apply(*state);
        glEnable(GL_LIGHTING);
        glEnable(GL_LIGHT0);
        const GLdouble colour[4] = { 0.0, 0.5, 0.0, 1.0 };
        // Set after tracking is on, the same order in which a drawable supplies its colour once
        // its state has been applied.
        glColor4dv(colour);
        drawArrays();
        auto pixel = GLTestEnvironment::readPixel(32, 32);
        EXPECT_NEAR(pixel[0], 0, 2);
        // The vertex colour serves as both ambient and diffuse: the global ambient 0.2 times 0.5,
        // plus the diffuse 0.5, is 0.6, and 0.6 * 255 = 153. Had the ambient stayed at the
        // material's own 0.2, the result would be about 138.
        EXPECT_NEAR(pixel[1], 153, 2);   // (0.2 * 0.2 + 0.5) * 255
        EXPECT_NEAR(pixel[2], 0, 2);

        plain->apply(*state);
        // Frame 1 switches back without drawing with the plain material: the tracked
        // colours must still come from the vertex colour in the next frame.
        if (frame != 1)
        {
            drawArrays();
            pixel = GLTestEnvironment::readPixel(32, 32);
            // Here the ambient colour is the material's default 0.2 and the diffuse green is 0, so
            // the vertex colour has no influence.
            EXPECT_NEAR(pixel[1], 10, 2);    // 0.2 * 0.2 * 255
            EXPECT_NEAR(pixel[2], 138, 2);   // (0.2 * 0.2 + 0.5) * 255
        }
        glDisable(GL_LIGHTING);
    }
    // Light 0 stays enabled through the loop, while lighting is switched off at the end of each
    // round.
    glDisable(GL_LIGHT0);
    glDisable(GL_LIGHTING);
    EXPECT_EQ(GLTestEnvironment::takeGLError(), 0u);
}

// Releasing a program while the tracker still has it as the last applied program must not leave
// the tracker pointing at freed memory: uniforms applied next are simply not sent, and after a
// reset the program links anew and draws with its uniforms.
TEST_F(AttributesGL, ReleasedProgramLeavesTheTrackerNothingDangling)
{
    ref_ptr<Program> program = new Program;
    program->addShader(new Shader(Shader::VERTEX, kVertexSource));
    program->addShader(new Shader(Shader::FRAGMENT, kFragmentSource));
    ref_ptr<Uniform> colour = new Uniform("colour", Vec4(0.0f, 1.0f, 0.0f, 1.0f));
    ref_ptr<Uniform> scale = new Uniform("scale", 1.0f);
    ref_ptr<StateSet> stateset = new StateSet;
    stateset->setAttributeAndModes(program.get(), StateAttribute::ON);
    stateset->addUniform(colour.get());
    stateset->addUniform(scale.get());

    state->pushStateSet(stateset.get());
    state->apply();
    ASSERT_NE(state->getLastAppliedProgramObject(), nullptr);
    // An observer_ptr does not keep its object alive and turns invalid when the object is
    // destroyed, which makes it a way to see whether the tracker still holds the program object.
    observer_ptr<const Program::PerContextProgram> current(state->getLastAppliedProgramObject());

    // The program gives up its per-context object here, so what keeps that object alive is the
    // tracker's own reference.
    program->releaseGLObjects(state);
    flushAllDeletedGLObjects(state->getContextID());
    EXPECT_TRUE(current.valid()) << "the tracker's last applied program was freed";
    EXPECT_EQ(program->getPCP(state->getContextID()), nullptr) << "released: no program object";

    // The changed uniform goes to the last applied program, which no longer has a GL object.
    scale->set(0.5f);
    state->apply();
    EXPECT_EQ(GLTestEnvironment::takeGLError(), 0u);

    state->popStateSet();
    // The tracker still remembers the released object as the current program. After the reset, the
    // next apply() sends everything again, and the program builds a new GL object.
    state->reset();
    state->pushStateSet(stateset.get());
    state->apply();
    ref_ptr<Program::PerContextProgram> pcp = program->getPCP(state->getContextID());
    ASSERT_TRUE(pcp.valid());
    EXPECT_TRUE(pcp->isLinked());
    EXPECT_EQ(state->getLastAppliedProgramObject(), pcp.get());
    drawFullScreenQuad();
    const auto pixel = GLTestEnvironment::readPixel(32, 32);
    // Green is 1.0 * 0.5, so the scale changed while no GL program existed has reached the new
    // one.
    EXPECT_NEAR(pixel[1], 128, 1);
    EXPECT_EQ(pixel[0], 0);
    state->popStateSet();
    state->apply();
}

// What getPCP hands out stays alive while the caller holds it, even when the program goes.
TEST_F(AttributesGL, PerContextProgramHandedOutOutlivesItsProgram)
{
    ref_ptr<Program> program = new Program;
    program->addShader(new Shader(Shader::VERTEX, kVertexSource));
    program->addShader(new Shader(Shader::FRAGMENT, kFragmentSource));
    program->apply(*state);
    // Clears the tracker's reference. Otherwise it would keep the object alive as well, and the
    // last check of the test could not see it go.
    state->setLastAppliedProgramObject(nullptr);

    // auto keeps the exact type that getPCP() returns. The test depends on that being an owning
    // pointer, since a raw one would hold nothing once the program is gone.
    auto pcp = program->getPCP(state->getContextID());
    observer_ptr<Program::PerContextProgram> watch(pcp);
    ASSERT_TRUE(watch.valid());
    program = nullptr;
    EXPECT_TRUE(watch.valid()) << "the caller's object was freed with its program";
    // The object survives but its GL program does not, so the handle reads 0. The condition avoids
    // using the observer when the check above has already failed.
    EXPECT_EQ(watch.valid() ? watch->getHandle() : 0u, 0u) << "its GL object was released with the program";
    pcp = nullptr;
    // The caller's reference was the last one, so dropping it has to destroy the object.
    EXPECT_FALSE(watch.valid());
    const GLExtensions* ext = state->getGLExtensions();
    // The released program is still current in GL, and GL puts off deleting a program until it is
    // no longer in use. Switching to 0 first lets the flush below really remove it.
    if (ext && ext->glUseProgram) ext->glUseProgram(0);
    flushAllDeletedGLObjects(state->getContextID());
}

namespace {

// Makes the per-context slot reachable from the test; no behaviour is added or overridden.
class ExposedTexture2D : public Texture2D
{
    public:
        // Returns a reference to the slot itself, not a copy, so the test can compare addresses.
        PerContextData& data(unsigned int contextID) const { return getPerContextData(contextID); }
};

}

// The per-context data a texture hands to its apply code stays where it is when the texture is
// released: the slot is reset in place rather than freed.
TEST(TexturePerContextData, ReferencesStayValidThroughARelease)
{
    ref_ptr<ExposedTexture2D> texture = new ExposedTexture2D;
    // The ids are far apart and are used on one texture in rising order, so slots for small and
    // for large context numbers are both exercised. No GL context is involved, as nothing is
    // applied.
    const unsigned int ids[] = {0, 3, 40, 4242};
    for (unsigned int id : ids)
    {
        SCOPED_TRACE(id);
        auto& pcd = texture->data(id);
        // Clearing the flag makes the reset visible: a released slot has to read true again.
        pcd.parametersDirty = false;
        // A null state releases the texture for all contexts, not for one in particular.
        texture->releaseGLObjects(nullptr);
        EXPECT_TRUE(pcd.parametersDirty) << "the slot was freed instead of reset";
        // Looking the slot up again must find the same address, because code holding the earlier
        // reference goes on using it.
        EXPECT_EQ(&texture->data(id), &pcd);
        pcd.parametersDirty = false;
        EXPECT_FALSE(texture->data(id).parametersDirty) << "a slot in use is kept";
    }
}
