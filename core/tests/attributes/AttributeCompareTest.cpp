// Ordering and equality of the concrete attributes, and the GL modes each one is associated
// with. Every attribute class gets a table of single-parameter changes: a change must make
// the attribute compare unequal (antisymmetrically), an identical copy must compare equal,
// and the whole set of variants must sort consistently (equal ones adjacent, transitive).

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
#include <kiv/Hint>
#include <kiv/Light>
#include <kiv/LightModel>
#include <kiv/LineStipple>
#include <kiv/LineWidth>
#include <kiv/LogicOp>
#include <kiv/Material>
#include <kiv/Point>
#include <kiv/PolygonMode>
#include <kiv/PolygonOffset>
#include <kiv/PolygonStipple>
#include <kiv/Program>
#include <kiv/Scissor>
#include <kiv/ShadeModel>
#include <kiv/Stencil>
#include <kiv/TexEnv>
#include <kiv/TexGen>
#include <kiv/TexMat>
#include <kiv/Texture1D>
#include <kiv/Texture2D>
#include <kiv/Texture3D>
#include <kiv/TextureCubeMap>
#include <kiv/TextureRectangle>
#include <kiv/Viewport>

#include "NotifyCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

using namespace kiv;

namespace {

// Tests how attributes compare, sort, clone, report GL modes and refuse bad values. makeCases
// describes each kind as a factory plus a list of single changes, and this table feeds both the
// parameterised compare tests and the test across kinds. Those tests build fresh objects from the
// factories, and the parameterised ones alter them through the changes before looking at what
// compare returns. The mode tests run from a second table and gather what getModeUsage reports
// into sets. The remaining tests build their attributes directly.
typedef std::function<void(StateAttribute&)> Change;

// The name appears in the failure trace, so it should say which parameter was touched.
struct NamedChange
{
    std::string name;
    Change change;
};

// One row of the table. The changes are alternatives, not steps: the tests apply each one to a new
// object from make, so no change sees the effect of another.
struct AttributeCase
{
    // Must equal className(), which the first test asserts. It also becomes part of the test's
    // name, so it has to be unique and hold only characters that googletest accepts there.
    std::string name;
    // Returns a new object with no owner yet; the callers put it into a ref_ptr at once. Two calls
    // must give equal content, or the comparison of base and same fails.
    std::function<StateAttribute*()> make;
    std::vector<NamedChange> changes;
};

// Hides the concrete type T behind the common Change signature, so that changes for different
// kinds fit into one vector. The static_cast is unchecked: a change<T> may only stand in a case
// whose make returns a T. T has to be written out by the caller, as it can't be deduced from a
// lambda.
template<class T>
NamedChange change(const std::string& name, std::function<void(T&)> f)
{
    return NamedChange{ name, [f](StateAttribute& a) { f(static_cast<T&>(a)); } };
}

// Fills the whole buffer with one byte value, so two images of the same size differ in their
// pixels exactly when their fill differs. The result is a temporary at the call sites below: a
// callee that is handed get() needs its own reference to keep the image after the statement ends.
ref_ptr<Image> makeImage(unsigned char fill, int s = 2, int t = 2)
{
    ref_ptr<Image> image = new Image;
    image->allocateImage(s, t, 1, GL_RGBA, GL_UNSIGNED_BYTE);
    std::fill(image->data(), image->data() + image->getTotalSizeInBytes(), fill);
    return image;
}

/** Changes every kind of texture shares, for the kind T. */
template<class T>
std::vector<NamedChange> textureChanges()
{
    // Each value has to differ from what a new T holds, otherwise the change is no change and the
    // first test fails with a result of 0. When a default in a texture class moves to one of these
    // values, pick another value here.
    return {
        change<T>("wrap s", [](T& t) { t.setWrap(Texture::WRAP_S, Texture::REPEAT); }),
        change<T>("wrap t", [](T& t) { t.setWrap(Texture::WRAP_T, Texture::MIRROR); }),
        change<T>("wrap r", [](T& t) { t.setWrap(Texture::WRAP_R, Texture::CLAMP_TO_EDGE); }),
        change<T>("min filter", [](T& t) { t.setFilter(Texture::MIN_FILTER, Texture::NEAREST); }),
        change<T>("mag filter", [](T& t) { t.setFilter(Texture::MAG_FILTER, Texture::NEAREST); }),
        change<T>("anisotropy", [](T& t) { t.setMaxAnisotropy(4.0f); }),
        change<T>("border colour", [](T& t) { t.setBorderColor(Vec4d(1.0, 0.0, 0.0, 1.0)); }),
        change<T>("internal format", [](T& t) { t.setInternalFormat(GL_RGB8); }),
        change<T>("shadow comparison", [](T& t) { t.setShadowComparison(true); }),
        change<T>("shadow func", [](T& t) { t.setShadowCompareFunc(Texture::GEQUAL); }),
        change<T>("unref after apply", [](T& t) { t.setUnRefImageDataAfterApply(true); }),
        change<T>("mipmap generation", [](T& t) { t.setUseHardwareMipMapGeneration(false); }),
    };
}

// Builds the table afresh on each call. It holds factories and changes but no attribute objects;
// those come into being when a test calls make. A new attribute class gets the equality, clone,
// sorting and cross-kind checks by adding one row here.
std::vector<AttributeCase> makeCases()
{
    std::vector<AttributeCase> cases;

    // setViewport takes all four values at once, so each change repeats the defaults 0, 0, 800,
    // 600 except in one place. Width goes up to 801 and height down to 599, which makes compare
    // answer in both directions.
    cases.push_back({ "Viewport", [] { return new Viewport; }, {
        change<Viewport>("x", [](Viewport& v) { v.setViewport(1, 0, 800, 600); }),
        change<Viewport>("y", [](Viewport& v) { v.setViewport(0, 1, 800, 600); }),
        change<Viewport>("width", [](Viewport& v) { v.setViewport(0, 0, 801, 600); }),
        change<Viewport>("height", [](Viewport& v) { v.setViewport(0, 0, 800, 599); }),
    } });
    // One change per channel, so a compare that leaves out a single channel is noticed.
    cases.push_back({ "ColorMask", [] { return new ColorMask; }, {
        change<ColorMask>("red", [](ColorMask& c) { c.setRedMask(false); }),
        change<ColorMask>("green", [](ColorMask& c) { c.setGreenMask(false); }),
        change<ColorMask>("blue", [](ColorMask& c) { c.setBlueMask(false); }),
        change<ColorMask>("alpha", [](ColorMask& c) { c.setAlphaMask(false); }),
    } });
    cases.push_back({ "AlphaFunc", [] { return new AlphaFunc; }, {
        change<AlphaFunc>("function", [](AlphaFunc& a) { a.setFunction(AlphaFunc::GREATER); }),
        change<AlphaFunc>("reference", [](AlphaFunc& a) { a.setReferenceValue(0.5f); }),
    } });
    // The alpha factors have changes of their own, so compare must tell them apart from the colour
    // factors. GL_ZERO for source and GL_ONE for destination work as long as the defaults are
    // something else.
    cases.push_back({ "BlendFunc", [] { return new BlendFunc; }, {
        change<BlendFunc>("source", [](BlendFunc& b) { b.setSource(GL_SRC_ALPHA); }),
        change<BlendFunc>("destination", [](BlendFunc& b) { b.setDestination(GL_ONE_MINUS_SRC_ALPHA); }),
        change<BlendFunc>("source alpha", [](BlendFunc& b) { b.setSourceAlpha(GL_ZERO); }),
        change<BlendFunc>("destination alpha", [](BlendFunc& b) { b.setDestinationAlpha(GL_ONE); }),
    } });
    cases.push_back({ "BlendColor", [] { return new BlendColor; }, {
        change<BlendColor>("colour", [](BlendColor& b) { b.setConstantColor(Vec4(0.5f, 0.0f, 0.0f, 0.0f)); }),
    } });
    cases.push_back({ "BlendEquation", [] { return new BlendEquation; }, {
        change<BlendEquation>("equation", [](BlendEquation& b) { b.setEquation(BlendEquation::RGBA_MAX); }),
    } });
    // Near and far move inside the range 0 to 1 that GL allows for depth, so a setter that clamps
    // to it would still store a changed value.
    cases.push_back({ "Depth", [] { return new Depth; }, {
        change<Depth>("function", [](Depth& d) { d.setFunction(Depth::LEQUAL); }),
        change<Depth>("near", [](Depth& d) { d.setZNear(0.25); }),
        change<Depth>("far", [](Depth& d) { d.setZFar(0.75); }),
        change<Depth>("write mask", [](Depth& d) { d.setWriteMask(false); }),
    } });
    cases.push_back({ "CullFace", [] { return new CullFace; }, {
        change<CullFace>("mode", [](CullFace& c) { c.setMode(CullFace::FRONT); }),
    } });
    cases.push_back({ "FrontFace", [] { return new FrontFace; }, {
        change<FrontFace>("mode", [](FrontFace& f) { f.setMode(FrontFace::CLOCKWISE); }),
    } });
    // The two faces are set one at a time, so a compare that looks at one face alone fails on the
    // other.
    cases.push_back({ "PolygonMode", [] { return new PolygonMode; }, {
        change<PolygonMode>("front", [](PolygonMode& p) { p.setMode(PolygonMode::FRONT, PolygonMode::LINE); }),
        change<PolygonMode>("back", [](PolygonMode& p) { p.setMode(PolygonMode::BACK, PolygonMode::POINT); }),
    } });
    cases.push_back({ "PolygonOffset", [] { return new PolygonOffset; }, {
        change<PolygonOffset>("factor", [](PolygonOffset& p) { p.setFactor(1.0f); }),
        change<PolygonOffset>("units", [](PolygonOffset& p) { p.setUnits(2.0f); }),
    } });
    // A stipple pattern is 32 by 32 bits, hence 128 bytes. Changing byte 0 and byte 127 checks
    // both ends of the comparison, and 0x7F differs from 0xFF in a single bit. The array is gone
    // when the lambda returns, so setMask has to copy it for the later comparisons to be valid.
    cases.push_back({ "PolygonStipple", [] { return new PolygonStipple; }, {
        change<PolygonStipple>("first byte", [](PolygonStipple& p) { GLubyte m[128]; std::fill(m, m + 128, 0xFF); m[0] = 0; p.setMask(m); }),
        change<PolygonStipple>("last byte", [](PolygonStipple& p) { GLubyte m[128]; std::fill(m, m + 128, 0xFF); m[127] = 0x7F; p.setMask(m); }),
    } });
    cases.push_back({ "LineStipple", [] { return new LineStipple; }, {
        change<LineStipple>("factor", [](LineStipple& l) { l.setFactor(3); }),
        change<LineStipple>("pattern", [](LineStipple& l) { l.setPattern(0x00FF); }),
    } });
    cases.push_back({ "LineWidth", [] { return new LineWidth; }, {
        change<LineWidth>("width", [](LineWidth& l) { l.setWidth(2.0f); }),
    } });
    cases.push_back({ "Point", [] { return new Point; }, {
        change<Point>("size", [](Point& p) { p.setSize(4.0f); }),
        change<Point>("fade threshold", [](Point& p) { p.setFadeThresholdSize(2.0f); }),
        change<Point>("attenuation", [](Point& p) { p.setDistanceAttenuation(Vec3(1.0f, 0.5f, 0.0f)); }),
        change<Point>("min size", [](Point& p) { p.setMinSize(1.0f); }),
        change<Point>("max size", [](Point& p) { p.setMaxSize(64.0f); }),
    } });
    cases.push_back({ "ShadeModel", [] { return new ShadeModel; }, {
        change<ShadeModel>("mode", [](ShadeModel& s) { s.setMode(ShadeModel::FLAT); }),
    } });
    // The function mask and the write mask are separate parameters, as are the three operations.
    // Changing them singly shows that compare doesn't let one stand for another.
    cases.push_back({ "Stencil", [] { return new Stencil; }, {
        change<Stencil>("function", [](Stencil& s) { s.setFunction(Stencil::EQUAL); }),
        change<Stencil>("reference", [](Stencil& s) { s.setFunctionRef(1); }),
        change<Stencil>("function mask", [](Stencil& s) { s.setFunctionMask(0x0F); }),
        change<Stencil>("stencil fail", [](Stencil& s) { s.setStencilFailOperation(Stencil::ZERO); }),
        change<Stencil>("depth fail", [](Stencil& s) { s.setStencilPassAndDepthFailOperation(Stencil::INCR); }),
        change<Stencil>("depth pass", [](Stencil& s) { s.setStencilPassAndDepthPassOperation(Stencil::REPLACE); }),
        change<Stencil>("write mask", [](Stencil& s) { s.setWriteMask(0x01); }),
    } });
    // The changes of x and y pass 800 by 600 along, so they isolate the origin only while that is
    // also the default size.
    cases.push_back({ "Scissor", [] { return new Scissor; }, {
        change<Scissor>("x", [](Scissor& s) { s.setScissor(1, 0, 800, 600); }),
        change<Scissor>("y", [](Scissor& s) { s.setScissor(0, 1, 800, 600); }),
        change<Scissor>("width", [](Scissor& s) { s.setScissor(0, 0, 10, 600); }),
        change<Scissor>("height", [](Scissor& s) { s.setScissor(0, 0, 800, 10); }),
    } });
    cases.push_back({ "LogicOp", [] { return new LogicOp; }, {
        change<LogicOp>("opcode", [](LogicOp& l) { l.setOpcode(LogicOp::XOR); }),
    } });
    // The factory names its target and mode explicitly, which fixes the starting point that the
    // two changes have to leave.
    cases.push_back({ "Hint", [] { return new Hint(GL_FOG_HINT, GL_DONT_CARE); }, {
        change<Hint>("mode", [](Hint& h) { h.setMode(GL_NICEST); }),
        change<Hint>("target", [](Hint& h) { h.setTarget(GL_LINE_SMOOTH_HINT); }),
    } });
    cases.push_back({ "Fog", [] { return new Fog; }, {
        change<Fog>("mode", [](Fog& f) { f.setMode(Fog::LINEAR); }),
        change<Fog>("density", [](Fog& f) { f.setDensity(0.5f); }),
        change<Fog>("start", [](Fog& f) { f.setStart(2.0f); }),
        change<Fog>("end", [](Fog& f) { f.setEnd(5.0f); }),
        change<Fog>("colour", [](Fog& f) { f.setColor(Vec4(1.0f, 1.0f, 1.0f, 1.0f)); }),
        change<Fog>("coordinate source", [](Fog& f) { f.setFogCoordinateSource(Fog::FOG_COORDINATE); }),
    } });
    cases.push_back({ "LightModel", [] { return new LightModel; }, {
        change<LightModel>("ambient", [](LightModel& l) { l.setAmbientIntensity(Vec4(0.1f, 0.1f, 0.1f, 1.0f)); }),
        change<LightModel>("colour control", [](LightModel& l) { l.setColorControl(LightModel::SEPARATE_SPECULAR_COLOR); }),
        change<LightModel>("local viewer", [](LightModel& l) { l.setLocalViewer(true); }),
        change<LightModel>("two sided", [](LightModel& l) { l.setTwoSided(true); }),
    } });
    // The factory gives light 0, whose diffuse colour starts out white, so 0.8 is a change. In GL
    // the initial specular colour is white for light 0 and black for the others, so the black used
    // here counts as a change only for light 0.
    cases.push_back({ "Light", [] { return new Light; }, {
        change<Light>("number", [](Light& l) { l.setLightNum(2); }),
        change<Light>("ambient", [](Light& l) { l.setAmbient(Vec4(0.1f, 0.0f, 0.0f, 1.0f)); }),
        change<Light>("diffuse", [](Light& l) { l.setDiffuse(Vec4(0.8f, 0.8f, 0.8f, 1.0f)); }),
        change<Light>("specular", [](Light& l) { l.setSpecular(Vec4(0.0f, 0.0f, 0.0f, 1.0f)); }),
        change<Light>("position", [](Light& l) { l.setPosition(Vec4(1.0f, 2.0f, 3.0f, 1.0f)); }),
        change<Light>("direction", [](Light& l) { l.setDirection(Vec3(0.0f, 1.0f, 0.0f)); }),
        change<Light>("constant attenuation", [](Light& l) { l.setConstantAttenuation(2.0f); }),
        change<Light>("linear attenuation", [](Light& l) { l.setLinearAttenuation(0.5f); }),
        change<Light>("quadratic attenuation", [](Light& l) { l.setQuadraticAttenuation(0.25f); }),
        change<Light>("spot exponent", [](Light& l) { l.setSpotExponent(8.0f); }),
        change<Light>("spot cutoff", [](Light& l) { l.setSpotCutoff(45.0f); }),
    } });
    // Front and back are changed separately for ambient and shininess, so that compare has to look
    // at both faces. The diffuse change covers both faces in one call.
    cases.push_back({ "Material", [] { return new Material; }, {
        change<Material>("colour mode", [](Material& m) { m.setColorMode(Material::DIFFUSE); }),
        change<Material>("ambient front", [](Material& m) { m.setAmbient(Material::FRONT, Vec4(1.0f, 0.0f, 0.0f, 1.0f)); }),
        change<Material>("ambient back", [](Material& m) { m.setAmbient(Material::BACK, Vec4(1.0f, 0.0f, 0.0f, 1.0f)); }),
        change<Material>("diffuse both", [](Material& m) { m.setDiffuse(Material::FRONT_AND_BACK, Vec4(0.0f, 1.0f, 0.0f, 1.0f)); }),
        change<Material>("specular front", [](Material& m) { m.setSpecular(Material::FRONT, Vec4(1.0f, 1.0f, 1.0f, 1.0f)); }),
        change<Material>("emission back", [](Material& m) { m.setEmission(Material::BACK, Vec4(0.2f, 0.2f, 0.2f, 1.0f)); }),
        change<Material>("shininess front", [](Material& m) { m.setShininess(Material::FRONT, 32.0f); }),
        change<Material>("shininess back", [](Material& m) { m.setShininess(Material::BACK, 16.0f); }),
    } });
    cases.push_back({ "TexEnv", [] { return new TexEnv; }, {
        change<TexEnv>("mode", [](TexEnv& t) { t.setMode(TexEnv::REPLACE); }),
        change<TexEnv>("colour", [](TexEnv& t) { t.setColor(Vec4(1.0f, 0.0f, 0.0f, 1.0f)); }),
    } });
    // Each plane is doubled along its own axis while the mode stays at its default. compare must
    // therefore include the planes in that mode too, and must cover all four of them.
    cases.push_back({ "TexGen", [] { return new TexGen; }, {
        change<TexGen>("mode", [](TexGen& t) { t.setMode(TexGen::SPHERE_MAP); }),
        change<TexGen>("plane s", [](TexGen& t) { t.setPlane(TexGen::S, Plane(2.0, 0.0, 0.0, 0.0)); }),
        change<TexGen>("plane t", [](TexGen& t) { t.setPlane(TexGen::T, Plane(0.0, 2.0, 0.0, 0.0)); }),
        change<TexGen>("plane r", [](TexGen& t) { t.setPlane(TexGen::R, Plane(0.0, 0.0, 2.0, 0.0)); }),
        change<TexGen>("plane q", [](TexGen& t) { t.setPlane(TexGen::Q, Plane(0.0, 0.0, 0.0, 2.0)); }),
    } });
    // The translation and the scale touch different elements of the matrix: one an offset, the
    // other the diagonal. The last change leaves the matrix alone and sets just the flag.
    cases.push_back({ "TexMat", [] { return new TexMat; }, {
        change<TexMat>("translation", [](TexMat& t) { t.setMatrix(Matrixd::translate(0.5, 0.0, 0.0)); }),
        change<TexMat>("scale", [](TexMat& t) { t.setMatrix(Matrixd::scale(2.0, 1.0, 1.0)); }),
        change<TexMat>("rectangle scaling", [](TexMat& t) { t.setScaleByTextureRectangleSize(true); }),
    } });
    // Built with an explicit equation (1, 0, 0, 0), so that the plane change is measured against a
    // known start.
    cases.push_back({ "ClipPlane", [] { return new ClipPlane(0, 1.0, 0.0, 0.0, 0.0); }, {
        change<ClipPlane>("number", [](ClipPlane& c) { c.setClipPlaneNum(3); }),
        change<ClipPlane>("plane", [](ClipPlane& c) { c.setClipPlane(0.0, 1.0, 0.0, 0.5); }),
    } });
    // Each run of a shader change creates a new Shader with the same source. The first test
    // applies a change to two objects and expects them to be equal, so shaders must be compared by
    // content and not by address.
    cases.push_back({ "Program", [] { return new Program; }, {
        change<Program>("vertex shader", [](Program& p) { p.addShader(new Shader(Shader::VERTEX, "void main() {}")); }),
        change<Program>("fragment shader", [](Program& p) { p.addShader(new Shader(Shader::FRAGMENT, "void main() {}")); }),
        change<Program>("attribute binding", [](Program& p) { p.addBindAttribLocation("position", 3); }),
    } });

    {
        std::vector<NamedChange> changes = textureChanges<Texture2D>();
        // makeImage runs again for each object changed, so here too equality depends on the pixels
        // and not on sharing one Image.
        changes.push_back(change<Texture2D>("image", [](Texture2D& t) { t.setImage(makeImage(7).get()); }));
        changes.push_back(change<Texture2D>("size", [](Texture2D& t) { t.setTextureSize(16, 8); }));
        cases.push_back({ "Texture2D", [] { return new Texture2D; }, changes });
    }
    {
        // A 1D texture still gets the changes for wrap t and wrap r: compare must count them even
        // though such a texture has no second or third coordinate.
        std::vector<NamedChange> changes = textureChanges<Texture1D>();
        changes.push_back(change<Texture1D>("width", [](Texture1D& t) { t.setTextureWidth(16); }));
        cases.push_back({ "Texture1D", [] { return new Texture1D; }, changes });
    }
    {
        std::vector<NamedChange> changes = textureChanges<Texture3D>();
        changes.push_back(change<Texture3D>("size", [](Texture3D& t) { t.setTextureSize(4, 4, 4); }));
        cases.push_back({ "Texture3D", [] { return new Texture3D; }, changes });
    }
    {
        // GL doesn't accept repeating wrap modes for rectangle textures, yet the shared list sets
        // them. These cases don't apply the texture, so all that matters is that the value is
        // stored and compared.
        std::vector<NamedChange> changes = textureChanges<TextureRectangle>();
        changes.push_back(change<TextureRectangle>("size", [](TextureRectangle& t) { t.setTextureSize(30, 20); }));
        cases.push_back({ "TextureRectangle", [] { return new TextureRectangle; }, changes });
    }
    {
        std::vector<NamedChange> changes = textureChanges<TextureCubeMap>();
        // Negative z is the last face in GL's order, so a comparison that stops after the first
        // faces misses this change.
        changes.push_back(change<TextureCubeMap>("face image", [](TextureCubeMap& t) { t.setImage(TextureCubeMap::NEGATIVE_Z, makeImage(3).get()); }));
        changes.push_back(change<TextureCubeMap>("size", [](TextureCubeMap& t) { t.setTextureSize(8, 8); }));
        cases.push_back({ "TextureCubeMap", [] { return new TextureCubeMap; }, changes });
    }
    return cases;
}

// Reduces a compare result to its direction, so that the symmetry check in the sorting test
// doesn't depend on the magnitude.
int sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// Adds nothing to the googletest base; it exists to give the tests their name and their
// AttributeCase parameter.
class AttributeCompare : public ::testing::TestWithParam<AttributeCase> {};

}

// Starts from two untouched objects, then takes the changes one at a time. A parameter that
// compare ignores shows up as forward == 0; one that the copy constructor forgets shows up in the
// comparison with the changed clone.
TEST_P(AttributeCompare, EqualContentComparesEqualAndEachChangeDiffers)
{
    const AttributeCase& c = GetParam();
    ref_ptr<StateAttribute> base = c.make();
    ref_ptr<StateAttribute> same = c.make();
    // A fatal check, since a row whose name and factory don't belong together would make the
    // messages below misleading.
    ASSERT_STREQ(base->className(), c.name.c_str());
    EXPECT_EQ(base->compare(*same), 0);
    EXPECT_TRUE(*base == *same);

    // A clone carries the same content.
    ref_ptr<StateAttribute> cloned = kiv::clone(base.get());
    // Also fatal, because the next line dereferences the clone.
    ASSERT_TRUE(cloned.valid());
    EXPECT_EQ(base->compare(*cloned), 0);

    for (const NamedChange& nc : c.changes)
    {
        // The checks below have the same source lines for each change, so the trace is what tells
        // the failures apart, for example "Viewport: width".
        SCOPED_TRACE(c.name + ": " + nc.name);
        ref_ptr<StateAttribute> changed = c.make();
        nc.change(*changed);
        const int forward = base->compare(*changed);
        const int backward = changed->compare(*base);
        EXPECT_NE(forward, 0);
        // Stricter than the sign alone: compare must return exactly 1 or -1. If forward is -1, the
        // check after this one requires backward to be 1.
        EXPECT_TRUE(forward == 1 || forward == -1) << forward;
        EXPECT_EQ(forward, -backward);

        // Applying the same change to another instance gives equal content.
        ref_ptr<StateAttribute> changedToo = c.make();
        nc.change(*changedToo);
        EXPECT_EQ(changed->compare(*changedToo), 0);
        // Cloning the changed object matters more than cloning base. A field left out of the copy
        // would fall back to its default, which goes unnoticed on an object that holds only
        // defaults.
        ref_ptr<StateAttribute> changedClone = kiv::clone(changed.get());
        EXPECT_EQ(changed->compare(*changedClone), 0);
    }
}

// Checks the order over pairs and triples first and then sorts for real. Viewport, with 4 changes,
// gives 2 * (1 + 4) = 10 variants.
TEST_P(AttributeCompare, VariantsSortIntoAConsistentOrder)
{
    const AttributeCase& c = GetParam();
    // Each variant twice, so equal ones must end up adjacent.
    std::vector<ref_ptr<StateAttribute>> variants;
    for (int copy = 0; copy < 2; ++copy)
    {
        variants.push_back(c.make());
        for (const NamedChange& nc : c.changes)
        {
            ref_ptr<StateAttribute> changed = c.make();
            nc.change(*changed);
            variants.push_back(changed);
        }
    }

    // The work grows with the cube of the variants: Texture2D has 14 changes, thus 30 variants and
    // 27000 triples. Keep that in mind before making the lists much longer.
    for (const auto& a : variants)
        for (const auto& b : variants)
        {
            EXPECT_EQ(sign(a->compare(*b)), -sign(b->compare(*a)));
            for (const auto& x : variants)
            {
                // Transitivity of both < and ==.
                if (a->compare(*b) < 0 && b->compare(*x) < 0) { EXPECT_LT(a->compare(*x), 0); }
                // When a equals b and b equals x, a must equal x. Comparing floats with a
                // tolerance would be a typical way to break this.
                if (a->compare(*b) == 0 && b->compare(*x) == 0) { EXPECT_EQ(a->compare(*x), 0); }
            }
        }

    // std::sort requires a strict weak ordering, which is why the loops above come first and
    // report a broken one. The sort uses operator< while the checks use compare, so the two have
    // to agree.
    std::sort(variants.begin(), variants.end(),
              [](const ref_ptr<StateAttribute>& l, const ref_ptr<StateAttribute>& r) { return *l < *r; });
    // Neighbours may be equal, because each variant is present twice. The bound i + 1 < size()
    // avoids subtracting from an unsigned size.
    for (size_t i = 0; i + 1 < variants.size(); ++i)
        EXPECT_LE(variants[i]->compare(*variants[i + 1]), 0);
    // Looks for equal elements at least two places apart. If elements 3 and 6 are equal, element 4
    // must equal 3 as well; the same check from i = 4 then covers element 5. Starting j at i + 2
    // also keeps the index i + 1 in range.
    for (size_t i = 0; i < variants.size(); ++i)
        for (size_t j = i + 2; j < variants.size(); ++j)
            if (variants[i]->compare(*variants[j]) == 0)
            {
                EXPECT_EQ(variants[i]->compare(*variants[i + 1]), 0) << "equal variants not adjacent";
            }
}

// The name generator uses the case's name in place of an index, so a failing test names the
// attribute class.
INSTANTIATE_TEST_SUITE_P(AllAttributes, AttributeCompare, ::testing::ValuesIn(makeCases()),
                         [](const ::testing::TestParamInfo<AttributeCase>& p) { return p.param.name; });

// Takes one untouched object of each kind from the table and compares them pairwise. Equal results
// between kinds would let one attribute pass for another in a sorted container.
TEST(AttributeCompareAcrossKinds, DifferentKindsOrderByTypeAndNeverCompareEqual)
{
    std::vector<ref_ptr<StateAttribute>> defaults;
    for (const AttributeCase& c : makeCases()) defaults.push_back(c.make());
    for (const auto& a : defaults)
        for (const auto& b : defaults)
        {
            // Skips the pairing of an object with itself, where 0 is the right answer.
            if (a == b) continue;
            const int ab = a->compare(*b);
            EXPECT_NE(ab, 0) << a->className() << " vs " << b->className();
            EXPECT_EQ(ab, -b->compare(*a));
            // Kinds that report the same type are held just to the two checks above: unequal and
            // antisymmetric. Which of them comes first is left open here.
            if (a->getType() != b->getType())
            {
                // The numeric value of the type decides, smaller first, so reordering the type
                // enumeration changes the sort order between kinds.
                EXPECT_EQ(ab, a->getType() < b->getType() ? -1 : 1) << a->className() << " vs " << b->className();
            }
        }
}

TEST(AttributeCompareAcrossKinds, TexturesWithEqualImageContentCompareEqual)
{
    // Two textures holding different image objects with the same pixels are the same state.
    ref_ptr<Texture2D> a = new Texture2D(makeImage(9).get());
    ref_ptr<Texture2D> b = new Texture2D(makeImage(9).get());
    // Same size and format as the other two, with just the pixel bytes differing: 10 instead of 9.
    ref_ptr<Texture2D> c = new Texture2D(makeImage(10).get());
    EXPECT_EQ(a->compare(*b), 0);
    EXPECT_NE(a->compare(*c), 0);
    EXPECT_EQ(a->compare(*c), -c->compare(*a));
    // A texture without an image sorts before one with.
    ref_ptr<Texture2D> empty = new Texture2D;
    // The exact value fixes the direction, not just the difference, so that textures without an
    // image gather at the front.
    EXPECT_EQ(empty->compare(*a), -1);
}

// ---- members and clones -----------------------------------------------------------------------

TEST(AttributeMembers, LightClipPlaneAndHintCarryTheirNumberAsMemberAndKeepItInCloneType)
{
    ref_ptr<Light> light = new Light(5);
    EXPECT_EQ(light->getMember(), 5u);
    // The pair joins type and number, which is what keeps light 5 apart from light 1 although both
    // are of type LIGHT.
    EXPECT_EQ(light->getTypeMemberPair(), StateAttribute::TypeMemberPair(StateAttribute::LIGHT, 5u));
    // cloneType makes a default object of the same kind, with one exception: the number stays,
    // since it is part of the attribute's identity. The dynamic_cast yields null for a wrong kind,
    // which the assertion below catches.
    ref_ptr<Light> lightDefault = dynamic_cast<Light*>(light->cloneType());
    ASSERT_TRUE(lightDefault.valid());
    EXPECT_EQ(lightDefault->getLightNum(), 5);
    // GL's initial colours: only light 0 is white.
    EXPECT_EQ(lightDefault->getDiffuse(), Vec4(0.0f, 0.0f, 0.0f, 1.0f));
    // A Light made without a number is light 0. The ref_ptr around it frees the object at the end
    // of the statement.
    EXPECT_EQ(ref_ptr<Light>(new Light)->getDiffuse(), Vec4(1.0f, 1.0f, 1.0f, 1.0f));

    ref_ptr<ClipPlane> plane = new ClipPlane(3, 1.0, 0.0, 0.0, 2.0);
    EXPECT_EQ(plane->getMember(), 3u);
    ref_ptr<ClipPlane> planeDefault = dynamic_cast<ClipPlane*>(plane->cloneType());
    ASSERT_TRUE(planeDefault.valid());
    EXPECT_EQ(planeDefault->getClipPlaneNum(), 3u);
    // The equation (1, 0, 0, 2) is not carried over; number 3 is. A default plane is all zeros.
    EXPECT_EQ(planeDefault->getClipPlane(), Vec4d(0.0, 0.0, 0.0, 0.0));

    ref_ptr<Hint> hint = new Hint(GL_FOG_HINT, GL_NICEST);
    // A hint has no small index: the GL enum of its target serves as the member, so hints for
    // different targets have different members.
    EXPECT_EQ(hint->getMember(), static_cast<unsigned int>(GL_FOG_HINT));
    ref_ptr<Hint> hintDefault = dynamic_cast<Hint*>(hint->cloneType());
    ASSERT_TRUE(hintDefault.valid());
    EXPECT_EQ(hintDefault->getTarget(), static_cast<GLenum>(GL_FOG_HINT));
    // The mode falls back from GL_NICEST to GL_DONT_CARE while the target is kept, matching what
    // the light and the clip plane do with their numbers.
    EXPECT_EQ(hintDefault->getMode(), static_cast<GLenum>(GL_DONT_CARE));

    // Attributes without a member answer 0.
    EXPECT_EQ(ref_ptr<Depth>(new Depth)->getMember(), 0u);
}

// TexEnv, TexGen and TexMat are not textures themselves, but they must answer true as Texture2D
// does. Light and Viewport stand for the attributes that answer false.
TEST(AttributeMembers, TextureAttributesAreMarkedAsSuch)
{
    EXPECT_TRUE(ref_ptr<Texture2D>(new Texture2D)->isTextureAttribute());
    EXPECT_TRUE(ref_ptr<TexEnv>(new TexEnv)->isTextureAttribute());
    EXPECT_TRUE(ref_ptr<TexGen>(new TexGen)->isTextureAttribute());
    EXPECT_TRUE(ref_ptr<TexMat>(new TexMat)->isTextureAttribute());
    EXPECT_FALSE(ref_ptr<Light>(new Light)->isTextureAttribute());
    EXPECT_FALSE(ref_ptr<Viewport>(new Viewport)->isTextureAttribute());

    ref_ptr<Texture2D> texture = new Texture2D;
    // Goes through the base pointer on purpose: asTexture has to find the texture without the
    // caller knowing the concrete type, and gives null for other kinds.
    StateAttribute* attribute = texture.get();
    EXPECT_EQ(attribute->asTexture(), texture.get());
    EXPECT_EQ(ref_ptr<Depth>(new Depth)->asTexture(), nullptr);
}

// ---- associated modes -------------------------------------------------------------------------

namespace {

// Receives the callbacks of getModeUsage. Sets are used so that neither the order of the reports
// nor a mode reported twice affects the comparison. Texture modes are kept apart, so reporting one
// through the wrong callback fails.
struct ModeCollector : public StateAttribute::ModeUsage
{
    std::set<GLenum> modes;
    std::set<GLenum> textureModes;
    void usesMode(GLenum mode) override { modes.insert(mode); }
    void usesTextureMode(GLenum mode) override { textureModes.insert(mode); }
};

// Expected result for one attribute. Leaving both sets empty means that it has no modes and
// getModeUsage must return false.
struct ModeCase
{
    std::string name;
    std::function<StateAttribute*()> make;
    std::set<GLenum> modes;
    std::set<GLenum> textureModes;
};

// Separate from AttributeCompare because its rows carry expected modes and no changes.
class AttributeModes : public ::testing::TestWithParam<ModeCase> {};

}

TEST_P(AttributeModes, ReportsItsAssociatedModes)
{
    const ModeCase& c = GetParam();
    ref_ptr<StateAttribute> attribute = c.make();
    ModeCollector collector;
    const bool hasModes = attribute->getModeUsage(collector);
    // The return value must agree with the expected sets: true if at least one mode of either sort
    // is expected, false otherwise.
    EXPECT_EQ(hasModes, !c.modes.empty() || !c.textureModes.empty());
    EXPECT_EQ(collector.modes, c.modes);
    EXPECT_EQ(collector.textureModes, c.textureModes);
}

// Numbered attributes derive their mode from the number, so Light(3) must report GL_LIGHT0 + 3.
// The TexGen rows set the mode before returning the object, because the coordinates in use depend
// on it: sphere mapping generates s and t, reflection mapping adds r, and eye linear uses all
// four. The rows ending in HasNone pin down attributes that must report nothing.
INSTANTIATE_TEST_SUITE_P(AllAttributes, AttributeModes, ::testing::Values(
    ModeCase{ "Light3", [] { return new Light(3); }, { GL_LIGHT0 + 3 }, {} },
    ModeCase{ "ClipPlane2", [] { return new ClipPlane(2); }, { GL_CLIP_PLANE0 + 2 }, {} },
    ModeCase{ "AlphaFunc", [] { return new AlphaFunc(AlphaFunc::GREATER, 0.0f); }, { GL_ALPHA_TEST }, {} },
    ModeCase{ "BlendFunc", [] { return new BlendFunc(GL_SRC_ALPHA, GL_ONE); }, { GL_BLEND }, {} },
    ModeCase{ "CullFace", [] { return new CullFace; }, { GL_CULL_FACE }, {} },
    ModeCase{ "Depth", [] { return new Depth; }, { GL_DEPTH_TEST }, {} },
    ModeCase{ "Fog", [] { return new Fog; }, { GL_FOG }, {} },
    ModeCase{ "Stencil", [] { return new Stencil; }, { GL_STENCIL_TEST }, {} },
    ModeCase{ "PolygonOffset", [] { return new PolygonOffset(1.0f, 1.0f); }, { GL_POLYGON_OFFSET_FILL }, {} },
    ModeCase{ "PolygonStipple", [] { return new PolygonStipple; }, { GL_POLYGON_STIPPLE }, {} },
    ModeCase{ "LineStipple", [] { return new LineStipple; }, { GL_LINE_STIPPLE }, {} },
    ModeCase{ "Scissor", [] { return new Scissor; }, { GL_SCISSOR_TEST }, {} },
    ModeCase{ "LogicOp", [] { return new LogicOp; }, { GL_COLOR_LOGIC_OP }, {} },
    ModeCase{ "Texture1D", [] { return new Texture1D; }, {}, { GL_TEXTURE_1D } },
    ModeCase{ "Texture2D", [] { return new Texture2D; }, {}, { GL_TEXTURE_2D } },
    ModeCase{ "Texture3D", [] { return new Texture3D; }, {}, { GL_TEXTURE_3D } },
    ModeCase{ "TextureRectangle", [] { return new TextureRectangle; }, {}, { GL_TEXTURE_RECTANGLE } },
    ModeCase{ "TextureCubeMap", [] { return new TextureCubeMap; }, {}, { GL_TEXTURE_CUBE_MAP } },
    ModeCase{ "TexGenSphereMap", [] { TexGen* tg = new TexGen; tg->setMode(TexGen::SPHERE_MAP); return tg; },
              {}, { GL_TEXTURE_GEN_S, GL_TEXTURE_GEN_T } },
    ModeCase{ "TexGenReflectionMap", [] { TexGen* tg = new TexGen; tg->setMode(TexGen::REFLECTION_MAP); return tg; },
              {}, { GL_TEXTURE_GEN_S, GL_TEXTURE_GEN_T, GL_TEXTURE_GEN_R } },
    ModeCase{ "TexGenEyeLinear", [] { TexGen* tg = new TexGen; tg->setMode(TexGen::EYE_LINEAR); return tg; },
              {}, { GL_TEXTURE_GEN_S, GL_TEXTURE_GEN_T, GL_TEXTURE_GEN_R, GL_TEXTURE_GEN_Q } },
    ModeCase{ "ViewportHasNone", [] { return new Viewport; }, {}, {} },
    ModeCase{ "ColorMaskHasNone", [] { return new ColorMask; }, {}, {} },
    ModeCase{ "MaterialHasNone", [] { return new Material; }, {}, {} },
    ModeCase{ "TexEnvHasNone", [] { return new TexEnv; }, {}, {} }),
    [](const ::testing::TestParamInfo<ModeCase>& p) { return p.param.name; });

// ---- bad input --------------------------------------------------------------------------------

TEST(AttributeBadInput, RefusedValuesWarnAndKeepTheAttribute)
{
    // Has to exist before the first refused call, since the count at the end relies on the
    // warnings given from here on.
    kivtest::NotifyCapture capture;

    // Values away from the defaults, so that keeping the old rectangle can be told from falling
    // back to 800 by 600.
    ref_ptr<Viewport> viewport = new Viewport(1, 2, 30, 40);
    // Only the width is bad, yet the height must stay 40 and not become 10: a refused call changes
    // nothing at all.
    viewport->setViewport(0, 0, -5, 10);
    EXPECT_EQ(viewport->width(), 30.0);
    EXPECT_EQ(viewport->height(), 40.0);

    ref_ptr<LineWidth> lineWidth = new LineWidth(2.0f);
    // Zero is already refused, as GL requires a line width greater than zero.
    lineWidth->setWidth(0.0f);
    EXPECT_EQ(lineWidth->getWidth(), 2.0f);

    ref_ptr<Light> light = new Light(1);
    light->setLightNum(-1);
    EXPECT_EQ(light->getLightNum(), 1);
    // GL accepts a cutoff from 0 to 90 degrees or exactly 180. So 120 is refused and not clamped
    // to 90, and the default of 180 remains.
    light->setSpotCutoff(120.0f);
    EXPECT_EQ(light->getSpotCutoff(), 180.0f);

    ref_ptr<PolygonStipple> stipple = new PolygonStipple;
    // A null mask leaves the default pattern in place, in which the bits are set.
    stipple->setMask(nullptr);
    EXPECT_EQ(stipple->getMask()[0], 0xFF);

    // Here the bad value arrives through the constructor, where there is no earlier value to keep,
    // so the mode ends up as BACK. GL_LINE is a valid GL enum but not a face.
    ref_ptr<CullFace> cull = new CullFace(static_cast<GLenum>(GL_LINE));
    EXPECT_EQ(cull->getMode(), CullFace::BACK);

    ref_ptr<Texture2D> texture = new Texture2D;
    // Magnification has no smaller mipmap levels to choose from, so GL allows just NEAREST and
    // LINEAR for it.
    texture->setFilter(Texture::MAG_FILTER, Texture::LINEAR_MIPMAP_LINEAR);
    EXPECT_EQ(texture->getFilter(Texture::MAG_FILTER), Texture::LINEAR);
    // One negative dimension is enough for refusal; the width stays at 0, its value before any
    // size is set.
    texture->setTextureSize(-1, 4);
    EXPECT_EQ(texture->getTextureWidth(), 0);

    ref_ptr<TextureCubeMap> cube = new TextureCubeMap;
    // A cube map has faces 0 to 5, so 6 is the first index past the end. Reading that index must
    // give null as well.
    cube->setImage(6, makeImage(1).get());
    EXPECT_EQ(cube->getImage(6), nullptr);

    // Nine calls above are refused, counting the CullFace constructor, and each must warn. The
    // check is for at least nine, so further warnings, such as one from reading face 6, do no
    // harm.
    EXPECT_GE(capture.count(kiv::WARN, "Warning"), 9);
}
