// Drawing on real OpenGL: geometries with every colour binding, index arrays and element
// kinds are drawn into the shared 64x64 pbuffer with an orthographic projection, directly,
// through display lists and from buffer objects; the pixels read back must show the
// expected colours, also after the data changes.
#include <kiv/GLExtensions>
#include <kiv/GLObjects>
#include <kiv/Geometry>
#include <kiv/RenderInfo>
#include <kiv/ShapeDrawable>
#include <kiv/State>

#include "GLTestEnvironment.h"
#include "NotifyCapture.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using kiv::Geometry;
typedef std::array<unsigned char, 4> Pixel;

const kiv::Vec4 kRed(1, 0, 0, 1);
const kiv::Vec4 kGreen(0, 1, 0, 1);
const kiv::Vec4 kBlue(0, 0, 1, 1);
const kiv::Vec4 kYellow(1, 1, 0, 1);
const kiv::Vec4 kWhite(1, 1, 1, 1);

Pixel pixelOf(const kiv::Vec4& c)
{
    return { static_cast<unsigned char>(c.r() * 255.0f + 0.5f), static_cast<unsigned char>(c.g() * 255.0f + 0.5f),
             static_cast<unsigned char>(c.b() * 255.0f + 0.5f), static_cast<unsigned char>(c.a() * 255.0f + 0.5f) };
}

const Pixel kBackground = { 0, 0, 0, 0 };

/** Centre of quadrant q (0 bottom left, 1 bottom right, 2 top left, 3 top right). */
int centreX(int q) { return (q % 2) * 32 + 16; }
int centreY(int q) { return (q / 2) * 32 + 16; }

/** The four corners of quadrant q, counter-clockwise, inset by one pixel. */
void addQuadCorners(kiv::Vec3Array& v, int q)
{
    const float x0 = float((q % 2) * 32 + 1), y0 = float((q / 2) * 32 + 1), x1 = x0 + 30, y1 = y0 + 30;
    v.push_back(kiv::Vec3(x0, y0, 0));
    v.push_back(kiv::Vec3(x1, y0, 0));
    v.push_back(kiv::Vec3(x1, y1, 0));
    v.push_back(kiv::Vec3(x0, y1, 0));
}

enum class DrawMode { Direct, DisplayList, BufferObjects };

const char* drawModeName(DrawMode mode)
{
    switch (mode)
    {
        case DrawMode::Direct: return "direct";
        case DrawMode::DisplayList: return "display_list";
        case DrawMode::BufferObjects: return "buffer_objects";
    }
    return "";
}

void applyDrawMode(kiv::Drawable& d, DrawMode mode)
{
    d.setUseDisplayList(mode == DrawMode::DisplayList);
    d.setUseVertexBufferObjects(mode == DrawMode::BufferObjects);
}

class DrawFixture
{
    public:
        /** Clears the pbuffer and sets a pixel-aligned orthographic projection. */
        bool begin()
        {
            _gc = kivtest::GLTestEnvironment::context();
            if (!_gc) return false;
            kivtest::GLTestEnvironment::resetGL();
            _state = kivtest::GLTestEnvironment::state();
            _state->dirtyAllVertexArrays();
            glMatrixMode(GL_PROJECTION);
            glLoadIdentity();
            glOrtho(0, 64, 0, 64, -100, 100);
            glMatrixMode(GL_MODELVIEW);
            glShadeModel(GL_FLAT);
            clear();
            return true;
        }
        void clear() { glClear(GL_COLOR_BUFFER_BIT); }
        void draw(const kiv::Drawable& d)
        {
            kiv::RenderInfo renderInfo(_state, nullptr);
            d.draw(renderInfo);
            glFinish();
        }
        void end()
        {
            if (!_gc) return;
            glShadeModel(GL_SMOOTH);
            _state->disableAllVertexArrays();
            _state->unbindVertexBufferObject();
            _state->unbindElementBufferObject();
            kiv::flushAllDeletedGLObjects(_state->getContextID());
            kivtest::GLTestEnvironment::resetGL();
        }
        kiv::State* state() { return _state; }

    private:
        kiv::GraphicsContext* _gc = nullptr;
        kiv::State* _state = nullptr;
};

/** A geometry and the colour expected at each quadrant centre (background where none). */
struct DrawCase
{
    const char* name;
    std::function<kiv::ref_ptr<Geometry>()> build;
    std::array<kiv::Vec4, 4> expected;
    std::array<bool, 4> covered;
    bool fastPath;
};

kiv::ref_ptr<kiv::Vec3Array> fourQuads()
{
    kiv::ref_ptr<kiv::Vec3Array> v = new kiv::Vec3Array;
    for (int q = 0; q < 4; ++q) addQuadCorners(*v, q);
    return v;
}

kiv::ref_ptr<kiv::Vec4Array> colours(std::initializer_list<kiv::Vec4> list)
{
    return new kiv::Vec4Array(list.begin(), list.end());
}

const std::vector<DrawCase>& drawCases()
{
    static const std::vector<DrawCase> cases = {
        { "per_vertex_colours",
          []() {
              kiv::ref_ptr<Geometry> g = new Geometry;
              g->setVertexArray(fourQuads().get());
              kiv::ref_ptr<kiv::Vec4Array> c = new kiv::Vec4Array;
              for (const kiv::Vec4& q : { kRed, kGreen, kBlue, kYellow })
                  for (int k = 0; k < 4; ++k) c->push_back(q);
              g->setColorArray(c.get(), Geometry::BIND_PER_VERTEX);
              g->addPrimitiveSet(new kiv::DrawArrays(GL_QUADS, 0, 16));
              return g;
          },
          { kRed, kGreen, kBlue, kYellow }, { true, true, true, true }, true },
        { "ubyte_colours_as_triangles",
          []() {
              // Two triangles per quad from one index list; colours as unsigned bytes.
              kiv::ref_ptr<Geometry> g = new Geometry;
              g->setVertexArray(fourQuads().get());
              kiv::ref_ptr<kiv::Vec4ubArray> c = new kiv::Vec4ubArray;
              const kiv::Vec4ub palette[4] = { kiv::Vec4ub(255, 0, 0, 255), kiv::Vec4ub(0, 255, 0, 255),
                                               kiv::Vec4ub(0, 0, 255, 255), kiv::Vec4ub(255, 255, 0, 255) };
              for (int q = 0; q < 4; ++q)
                  for (int k = 0; k < 4; ++k) c->push_back(palette[q]);
              g->setColorArray(c.get(), Geometry::BIND_PER_VERTEX);
              kiv::ref_ptr<kiv::DrawElementsUByte> de = new kiv::DrawElementsUByte(GL_TRIANGLES);
              for (int q = 0; q < 4; ++q)
                  for (int k : { 0, 1, 2, 0, 2, 3 }) de->push_back(static_cast<GLubyte>(q * 4 + k));
              g->addPrimitiveSet(de.get());
              return g;
          },
          { kRed, kGreen, kBlue, kYellow }, { true, true, true, true }, true },
        { "overall_colour",
          []() {
              kiv::ref_ptr<Geometry> g = new Geometry;
              g->setVertexArray(fourQuads().get());
              g->setColorArray(colours({ kGreen }).get(), Geometry::BIND_OVERALL);
              g->addPrimitiveSet(new kiv::DrawArrays(GL_QUADS, 4, 8));
              return g;
          },
          { kWhite, kGreen, kGreen, kWhite }, { false, true, true, false }, true },
        { "per_primitive_set_colours",
          []() {
              kiv::ref_ptr<Geometry> g = new Geometry;
              g->setVertexArray(fourQuads().get());
              g->setColorArray(colours({ kYellow, kBlue, kRed }).get(), Geometry::BIND_PER_PRIMITIVE_SET);
              g->addPrimitiveSet(new kiv::DrawArrays(GL_QUADS, 0, 4));
              const GLushort strip[] = { 4, 5, 7, 6 };
              g->addPrimitiveSet(new kiv::DrawElementsUShort(GL_TRIANGLE_STRIP, 4, strip));
              kiv::ref_ptr<kiv::DrawArrayLengths> fans = new kiv::DrawArrayLengths(GL_TRIANGLE_FAN, 8);
              fans->push_back(4);
              fans->push_back(4);
              g->addPrimitiveSet(fans.get());
              return g;
          },
          { kYellow, kBlue, kRed, kRed }, { true, true, true, true }, true },
        { "per_primitive_colours",
          []() {
              kiv::ref_ptr<Geometry> g = new Geometry;
              g->setVertexArray(fourQuads().get());
              g->setColorArray(colours({ kBlue, kYellow, kGreen, kRed }).get(), Geometry::BIND_PER_PRIMITIVE);
              g->addPrimitiveSet(new kiv::DrawArrays(GL_QUADS, 0, 16));
              return g;
          },
          { kBlue, kYellow, kGreen, kRed }, { true, true, true, true }, false },
        { "per_primitive_colours_per_strip",
          []() {
              // Each run of a DrawArrayLengths strip set is one primitive.
              kiv::ref_ptr<Geometry> g = new Geometry;
              kiv::ref_ptr<kiv::Vec3Array> v = new kiv::Vec3Array;
              for (int q : { 0, 3 })
              {
                  kiv::ref_ptr<kiv::Vec3Array> quad = new kiv::Vec3Array;
                  addQuadCorners(*quad, q);
                  for (int k : { 0, 1, 3, 2 }) v->push_back((*quad)[k]);
              }
              g->setVertexArray(v.get());
              g->setColorArray(colours({ kGreen, kBlue }).get(), Geometry::BIND_PER_PRIMITIVE);
              kiv::ref_ptr<kiv::DrawArrayLengths> strips = new kiv::DrawArrayLengths(GL_TRIANGLE_STRIP, 0);
              strips->push_back(4);
              strips->push_back(4);
              g->addPrimitiveSet(strips.get());
              return g;
          },
          { kGreen, kWhite, kWhite, kBlue }, { true, false, false, true }, false },
        { "indexed_vertices_and_colours",
          []() {
              // Four distinct corners of each quadrant reached through vertex indices; the
              // colours through an index array of their own.
              kiv::ref_ptr<Geometry> g = new Geometry;
              kiv::ref_ptr<kiv::Vec3Array> corners = fourQuads();
              kiv::ref_ptr<kiv::Vec3Array> shuffled = new kiv::Vec3Array;
              std::vector<GLuint> vertexIndices;
              for (int i = 15; i >= 0; --i) shuffled->push_back((*corners)[i]);
              for (int i = 0; i < 16; ++i) vertexIndices.push_back(15 - i);
              g->setVertexArray(shuffled.get());
              g->setVertexIndices(new kiv::UIntArray(vertexIndices.begin(), vertexIndices.end()));
              g->setColorArray(colours({ kYellow, kRed, kGreen }).get(), Geometry::BIND_PER_VERTEX);
              std::vector<GLubyte> colorIndices;
              for (int q : { 1, 0, 2, 2 })
                  for (int k = 0; k < 4; ++k) colorIndices.push_back(static_cast<GLubyte>(q));
              g->setColorIndices(new kiv::UByteArray(colorIndices.begin(), colorIndices.end()));
              g->addPrimitiveSet(new kiv::DrawArrays(GL_QUADS, 0, 16));
              return g;
          },
          { kRed, kYellow, kGreen, kGreen }, { true, true, true, true }, false },
        { "indexed_overall_colour_uint_elements",
          []() {
              kiv::ref_ptr<Geometry> g = new Geometry;
              g->setVertexArray(fourQuads().get());
              g->setColorArray(colours({ kRed, kBlue }).get(), Geometry::BIND_OVERALL);
              const GLint one[] = { 1 };
              g->setColorIndices(new kiv::IntArray(1, one));
              const GLuint polygon[] = { 12, 13, 14, 15 };
              g->addPrimitiveSet(new kiv::DrawElementsUInt(GL_POLYGON, 4, polygon));
              return g;
          },
          { kWhite, kWhite, kWhite, kBlue }, { false, false, false, true }, false },
    };
    return cases;
}

class GeometryDrawTest : public ::testing::TestWithParam<std::tuple<size_t, DrawMode>> {};

void expectQuadrants(const DrawCase& dc)
{
    for (int q = 0; q < 4; ++q)
    {
        const Pixel expected = dc.covered[q] ? pixelOf(dc.expected[q]) : kBackground;
        EXPECT_EQ(kivtest::GLTestEnvironment::readPixel(centreX(q), centreY(q)), expected) << "quadrant " << q;
    }
}

TEST_P(GeometryDrawTest, QuadrantsShowTheBoundColours)
{
    const DrawCase& dc = drawCases()[std::get<0>(GetParam())];
    const DrawMode mode = std::get<1>(GetParam());
    DrawFixture fixture;
    ASSERT_TRUE(fixture.begin()) << kivtest::GLTestEnvironment::failureReason();

    kivtest::NotifyCapture capture(kiv::WARN);
    kiv::ref_ptr<Geometry> g = dc.build();
    applyDrawMode(*g, mode);
    EXPECT_TRUE(g->verifyBindings());
    fixture.draw(*g);
    expectQuadrants(dc);
    EXPECT_EQ(g->getFastPathUsed(), dc.fastPath);
    EXPECT_EQ(kivtest::GLTestEnvironment::takeGLError(), unsigned(GL_NO_ERROR));
    EXPECT_EQ(capture.messages().size(), 0u);

    const unsigned int contextID = fixture.state()->getContextID();
    if (mode == DrawMode::DisplayList)
    {
        EXPECT_NE(g->getDisplayList(contextID), 0u);
    }
    else
    {
        EXPECT_EQ(g->getDisplayList(contextID), 0u);
    }
    if (mode == DrawMode::BufferObjects && dc.fastPath)
    {
        EXPECT_NE(g->getVertexArray()->getBufferObjects().getBufferID(contextID), 0u);
    }

    // A second frame draws the same (from the compiled list or the uploaded buffers).
    fixture.clear();
    fixture.draw(*g);
    expectQuadrants(dc);

    g->releaseGLObjects(fixture.state());
    EXPECT_EQ(g->getDisplayList(contextID), 0u);
    EXPECT_EQ(g->getVertexArray()->getBufferObjects().getBufferID(contextID), 0u);
    fixture.end();
}

INSTANTIATE_TEST_SUITE_P(
    Bindings, GeometryDrawTest,
    ::testing::Combine(::testing::Range<size_t>(0, drawCases().size()),
                       ::testing::Values(DrawMode::Direct, DrawMode::DisplayList, DrawMode::BufferObjects)),
    [](const ::testing::TestParamInfo<GeometryDrawTest::ParamType>& param)
    {
        return std::string(drawCases()[std::get<0>(param.param)].name) + "_" + drawModeName(std::get<1>(param.param));
    });

class GeometryRedrawTest : public ::testing::TestWithParam<DrawMode> {};

TEST_P(GeometryRedrawTest, ChangedArraysAndSetsShowOnTheNextDraw)
{
    DrawFixture fixture;
    ASSERT_TRUE(fixture.begin()) << kivtest::GLTestEnvironment::failureReason();
    kiv::ref_ptr<Geometry> g = new Geometry;
    kiv::ref_ptr<kiv::Vec3Array> vertices = fourQuads();
    g->setVertexArray(vertices.get());
    kiv::ref_ptr<kiv::Vec4Array> c = new kiv::Vec4Array(16, std::vector<kiv::Vec4>(16, kRed).data());
    g->setColorArray(c.get(), Geometry::BIND_PER_VERTEX);
    kiv::ref_ptr<kiv::DrawElementsUShort> de = new kiv::DrawElementsUShort(GL_QUADS);
    for (GLushort i = 0; i < 4; ++i) de->push_back(i);
    g->addPrimitiveSet(de.get());
    applyDrawMode(*g, GetParam());

    fixture.draw(*g);
    EXPECT_EQ(kivtest::GLTestEnvironment::readPixel(centreX(0), centreY(0)), pixelOf(kRed));
    EXPECT_EQ(kivtest::GLTestEnvironment::readPixel(centreX(3), centreY(3)), kBackground);

    // Edit the colours in place and mark them changed.
    for (int i = 0; i < 4; ++i) (*c)[i] = kBlue;
    c->dirty();
    fixture.clear();
    fixture.draw(*g);
    EXPECT_EQ(kivtest::GLTestEnvironment::readPixel(centreX(0), centreY(0)), pixelOf(kBlue));

    // Point the index list at the last quadrant instead.
    for (GLushort i = 0; i < 4; ++i) (*de)[i] = static_cast<GLushort>(12 + i);
    de->dirty();
    fixture.clear();
    fixture.draw(*g);
    EXPECT_EQ(kivtest::GLTestEnvironment::readPixel(centreX(0), centreY(0)), kBackground);
    EXPECT_EQ(kivtest::GLTestEnvironment::readPixel(centreX(3), centreY(3)), pixelOf(kRed));

    // Move vertices and only say so through dirtyDisplayList, as editors of geometry do.
    for (int i = 12; i < 16; ++i) (*vertices)[i] -= kiv::Vec3(32, 0, 0);
    g->dirtyDisplayList();
    fixture.clear();
    fixture.draw(*g);
    EXPECT_EQ(kivtest::GLTestEnvironment::readPixel(centreX(3), centreY(3)), kBackground);
    EXPECT_EQ(kivtest::GLTestEnvironment::readPixel(centreX(2), centreY(2)), pixelOf(kRed));

    // A replaced array.
    g->setColorArray(new kiv::Vec4Array(16, std::vector<kiv::Vec4>(16, kGreen).data()));
    fixture.clear();
    fixture.draw(*g);
    EXPECT_EQ(kivtest::GLTestEnvironment::readPixel(centreX(2), centreY(2)), pixelOf(kGreen));
    EXPECT_EQ(kivtest::GLTestEnvironment::takeGLError(), unsigned(GL_NO_ERROR));
    fixture.end();
}

INSTANTIATE_TEST_SUITE_P(Modes, GeometryRedrawTest,
                         ::testing::Values(DrawMode::Direct, DrawMode::DisplayList, DrawMode::BufferObjects),
                         [](const ::testing::TestParamInfo<DrawMode>& param) { return std::string(drawModeName(param.param)); });

/** A primitive set over fourQuads(), an edit made through its own API (no dirty() call),
  * and the quadrants covered before and after. */
struct PrimitiveEditCase
{
    std::string name;
    std::function<kiv::ref_ptr<kiv::PrimitiveSet>()> build;
    std::function<void(kiv::PrimitiveSet&)> edit;
    std::array<bool, 4> before;
    std::array<bool, 4> after;
    bool countsModification;  // false: an edit the set cannot see, shown through its size
};

/** An index list of the given kind (0 unsigned byte, 1 short, 2 int) holding indices. */
kiv::ref_ptr<kiv::DrawElements> elementList(int kind, const std::vector<unsigned int>& indices)
{
    kiv::ref_ptr<kiv::DrawElements> de;
    if (kind == 0) de = new kiv::DrawElementsUByte(GL_QUADS);
    else if (kind == 1) de = new kiv::DrawElementsUShort(GL_QUADS);
    else de = new kiv::DrawElementsUInt(GL_QUADS);
    for (unsigned int i : indices) de->addElement(i);
    return de;
}

std::vector<PrimitiveEditCase> makePrimitiveEditCases()
{
    const std::array<bool, 4> none = { false, false, false, false }, all = { true, true, true, true };
    const std::array<bool, 4> q0 = { true, false, false, false }, q01 = { true, true, false, false };
    const std::array<bool, 4> q1 = { false, true, false, false }, q2 = { false, false, true, false };
    const std::array<bool, 4> q12 = { false, true, true, false }, q3 = { false, false, false, true };
    auto range = [](GLint first, GLsizei count)
    { return [first, count]() -> kiv::ref_ptr<kiv::PrimitiveSet> { return new kiv::DrawArrays(GL_QUADS, first, count); }; };
    std::vector<PrimitiveEditCase> cases = {
        { "set_mode", range(0, 4), [](kiv::PrimitiveSet& ps) { ps.setMode(GL_LINE_LOOP); }, q0, none, true },
        { "draw_arrays_set_first", range(0, 4),
          [](kiv::PrimitiveSet& ps) { static_cast<kiv::DrawArrays&>(ps).setFirst(12); }, q0, q3, true },
        { "draw_arrays_set_count", range(0, 16),
          [](kiv::PrimitiveSet& ps) { static_cast<kiv::DrawArrays&>(ps).setCount(4); }, all, q0, true },
        { "draw_arrays_set", range(0, 4),
          [](kiv::PrimitiveSet& ps) { static_cast<kiv::DrawArrays&>(ps).set(GL_QUADS, 4, 8); }, q0, q12, true },
        { "draw_arrays_offset_indices", range(0, 4), [](kiv::PrimitiveSet& ps) { ps.offsetIndices(12); }, q0, q3, true },
        { "lengths_set_first",
          []() -> kiv::ref_ptr<kiv::PrimitiveSet>
          {
              kiv::ref_ptr<kiv::DrawArrayLengths> dal = new kiv::DrawArrayLengths(GL_QUADS, 0);
              dal->push_back(4);
              return dal;
          },
          [](kiv::PrimitiveSet& ps) { static_cast<kiv::DrawArrayLengths&>(ps).setFirst(8); }, q0, q2, true },
        { "lengths_offset_indices",
          []() -> kiv::ref_ptr<kiv::PrimitiveSet>
          {
              kiv::ref_ptr<kiv::DrawArrayLengths> dal = new kiv::DrawArrayLengths(GL_QUADS, 0);
              dal->push_back(4);
              return dal;
          },
          [](kiv::PrimitiveSet& ps) { ps.offsetIndices(4); }, q0, q1, true },
        { "ushort_push_back_without_dirty",
          []() -> kiv::ref_ptr<kiv::PrimitiveSet> { return elementList(1, { 0, 1, 2, 3 }); },
          [](kiv::PrimitiveSet& ps)
          {
              for (GLushort i = 4; i < 8; ++i) static_cast<kiv::DrawElementsUShort&>(ps).asVector().push_back(i);
          },
          q0, q01, false },
    };
    const char* kindNames[3] = { "ubyte", "ushort", "uint" };
    for (int kind = 0; kind < 3; ++kind)
    {
        auto list = [kind](std::vector<unsigned int> indices)
        { return [kind, indices]() -> kiv::ref_ptr<kiv::PrimitiveSet> { return elementList(kind, indices); }; };
        const std::string prefix = kindNames[kind];
        auto name = [&prefix](const char* what) { return prefix + "_" + what; };
        cases.push_back({ name("set_element"), list({ 0, 1, 2, 3 }),
                          [](kiv::PrimitiveSet& ps)
                          {
                              for (unsigned int k = 0; k < 4; ++k) ps.getDrawElements()->setElement(k, 12 + k);
                          },
                          q0, q3, true });
        cases.push_back({ name("add_element"), list({ 0, 1, 2, 3 }),
                          [](kiv::PrimitiveSet& ps)
                          {
                              for (unsigned int k = 4; k < 8; ++k) ps.getDrawElements()->addElement(k);
                          },
                          q0, q01, true });
        cases.push_back({ name("resize_elements"), list({ 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 }),
                          [](kiv::PrimitiveSet& ps) { ps.getDrawElements()->resizeElements(4); }, all, q0, true });
        cases.push_back({ name("offset_indices"), list({ 0, 1, 2, 3 }),
                          [](kiv::PrimitiveSet& ps) { ps.offsetIndices(8); }, q0, q2, true });
    }
    return cases;
}

const std::vector<PrimitiveEditCase>& primitiveEditCases()
{
    static const std::vector<PrimitiveEditCase> cases = makePrimitiveEditCases();
    return cases;
}

class PrimitiveSetEditTest : public ::testing::TestWithParam<std::tuple<size_t, DrawMode>> {};

// Display lists and element buffers are kept against the geometry's data stamp and the
// set's modified count: a stale one would show the old coverage.
TEST_P(PrimitiveSetEditTest, EditShowsOnTheNextDraw)
{
    const PrimitiveEditCase& ec = primitiveEditCases()[std::get<0>(GetParam())];
    DrawFixture fixture;
    ASSERT_TRUE(fixture.begin()) << kivtest::GLTestEnvironment::failureReason();
    kiv::ref_ptr<Geometry> g = new Geometry;
    g->setVertexArray(fourQuads().get());
    g->setColorArray(colours({ kGreen }).get(), Geometry::BIND_OVERALL);
    kiv::ref_ptr<kiv::PrimitiveSet> ps = ec.build();
    g->addPrimitiveSet(ps.get());
    applyDrawMode(*g, std::get<1>(GetParam()));

    auto expectCoverage = [](const std::array<bool, 4>& covered, const char* when)
    {
        for (int q = 0; q < 4; ++q)
            EXPECT_EQ(kivtest::GLTestEnvironment::readPixel(centreX(q), centreY(q)), covered[q] ? pixelOf(kGreen) : kBackground)
                << when << ", quadrant " << q;
    };
    fixture.draw(*g);
    expectCoverage(ec.before, "before the edit");

    const unsigned int modifiedCount = ps->getModifiedCount();
    ec.edit(*ps);
    if (ec.countsModification) { EXPECT_GT(ps->getModifiedCount(), modifiedCount); }
    fixture.clear();
    fixture.draw(*g);
    expectCoverage(ec.after, "after the edit");
    EXPECT_TRUE(g->getFastPathUsed());

    // Drawn again unchanged: the same picture.
    fixture.clear();
    fixture.draw(*g);
    expectCoverage(ec.after, "drawn again");
    EXPECT_EQ(kivtest::GLTestEnvironment::takeGLError(), unsigned(GL_NO_ERROR));
    fixture.end();
}

INSTANTIATE_TEST_SUITE_P(
    Edits, PrimitiveSetEditTest,
    ::testing::Combine(::testing::Range<size_t>(0, primitiveEditCases().size()),
                       ::testing::Values(DrawMode::Direct, DrawMode::DisplayList, DrawMode::BufferObjects)),
    [](const ::testing::TestParamInfo<PrimitiveSetEditTest::ParamType>& param)
    {
        return primitiveEditCases()[std::get<0>(param.param)].name + "_" + drawModeName(std::get<1>(param.param));
    });

TEST(PrimitiveSetModifications, SettingTheSameValueCountsNothing)
{
    kivtest::NotifyCapture capture(kiv::WARN);
    kiv::ref_ptr<kiv::DrawArrays> da = new kiv::DrawArrays(GL_QUADS, 4, 8);
    kiv::ref_ptr<kiv::DrawArrayLengths> dal = new kiv::DrawArrayLengths(GL_QUADS, 2);
    kiv::ref_ptr<kiv::DrawElements> de = elementList(1, { 5, 6 });
    const unsigned int counts[3] = { da->getModifiedCount(), dal->getModifiedCount(), de->getModifiedCount() };
    da->setMode(GL_QUADS);
    da->set(GL_QUADS, 4, 8);
    da->setFirst(4);
    da->setCount(8);
    da->offsetIndices(0);
    dal->setFirst(2);
    dal->offsetIndices(0);
    de->setElement(1, 6);
    de->setElement(7, 1);  // out of range: ignored
    de->resizeElements(2);
    de->offsetIndices(0);
    de->offsetIndices(-6);  // would wrap below 0: refused, list unchanged
    EXPECT_EQ(da->getModifiedCount(), counts[0]);
    EXPECT_EQ(dal->getModifiedCount(), counts[1]);
    EXPECT_EQ(de->getModifiedCount(), counts[2]);
    EXPECT_EQ(de->index(0), 5u);
    EXPECT_EQ(capture.count(kiv::WARN, "offsetIndices(-6)"), 1);
}

TEST(GeometryDraw, BadIndicesAreReportedOnceAndTheRestIsDrawn)
{
    DrawFixture fixture;
    ASSERT_TRUE(fixture.begin()) << kivtest::GLTestEnvironment::failureReason();
    kivtest::NotifyCapture capture(kiv::WARN);
    kiv::ref_ptr<Geometry> g = new Geometry;
    g->setVertexArray(fourQuads().get());
    g->setColorArray(colours({ kGreen }).get(), Geometry::BIND_OVERALL);
    // Quadrant 0 is fine; the second quad refers to vertex 4000; the colour index of the
    // per-vertex normals points past its array.
    const GLushort elements[] = { 0, 1, 2, 3, 4, 5, 4000, 7 };
    g->addPrimitiveSet(new kiv::DrawElementsUShort(GL_QUADS, 8, elements));
    g->setNormalArray(new kiv::Vec3Array(16, std::vector<kiv::Vec3>(16, kiv::Vec3(0, 0, 1)).data()),
                      Geometry::BIND_PER_VERTEX);
    const GLuint badNormalIndex[] = { 0, 1, 2, 99 };
    g->setNormalIndices(new kiv::UIntArray(4, badNormalIndex));
    EXPECT_FALSE(g->verifyBindings());
    for (DrawMode mode : { DrawMode::Direct, DrawMode::DisplayList, DrawMode::BufferObjects })
    {
        applyDrawMode(*g, mode);
        fixture.clear();
        fixture.draw(*g);
        EXPECT_EQ(kivtest::GLTestEnvironment::readPixel(centreX(0), centreY(0)), pixelOf(kGreen)) << drawModeName(mode);
        EXPECT_FALSE(g->getFastPathUsed());
    }
    EXPECT_EQ(capture.count(kiv::WARN, "vertex 4000"), 1) << "reported once while the data stays the same";
    EXPECT_EQ(capture.count(kiv::WARN, "normal index 99"), 1);
    EXPECT_EQ(kivtest::GLTestEnvironment::takeGLError(), unsigned(GL_NO_ERROR));
    fixture.end();
}

TEST(GeometryDraw, RangesFarBeyondTheVerticesDrawWhatTheVerticesHold)
{
    // Four quads, then a range that claims 2^31-1 vertices: the quads inside are drawn with
    // their per-primitive colours, the rest is skipped without walking it.
    DrawFixture fixture;
    ASSERT_TRUE(fixture.begin()) << kivtest::GLTestEnvironment::failureReason();
    kivtest::NotifyCapture capture(kiv::WARN);
    kiv::ref_ptr<Geometry> g = new Geometry;
    g->setVertexArray(fourQuads().get());
    g->setColorArray(colours({ kRed, kGreen, kBlue, kYellow }).get(), Geometry::BIND_PER_PRIMITIVE);
    g->addPrimitiveSet(new kiv::DrawArrays(GL_QUADS, 0, std::numeric_limits<GLsizei>::max()));
    EXPECT_FALSE(g->verifyBindings());
    const kiv::Vec4 expected[4] = { kRed, kGreen, kBlue, kYellow };
    for (DrawMode mode : { DrawMode::Direct, DrawMode::DisplayList, DrawMode::BufferObjects })
    {
        applyDrawMode(*g, mode);
        fixture.clear();
        fixture.draw(*g);
        for (int q = 0; q < 4; ++q)
            EXPECT_EQ(kivtest::GLTestEnvironment::readPixel(centreX(q), centreY(q)), pixelOf(expected[q]))
                << drawModeName(mode) << " quadrant " << q;
        EXPECT_FALSE(g->getFastPathUsed());
    }
    EXPECT_EQ(capture.count(kiv::WARN, "uses vertex 16 of 16 vertices"), 1);
    EXPECT_EQ(kivtest::GLTestEnvironment::takeGLError(), unsigned(GL_NO_ERROR));
    fixture.end();
}

TEST(GeometryDraw, NormalsReachTheLighting)
{
    DrawFixture fixture;
    ASSERT_TRUE(fixture.begin()) << kivtest::GLTestEnvironment::failureReason();
    // A white light from +z; lit quads face it, the others face away and get no light.
    const GLfloat position[] = { 0, 0, 1, 0 };
    const GLfloat white[] = { 1, 1, 1, 1 };
    const GLfloat black[] = { 0, 0, 0, 1 };
    glLightfv(GL_LIGHT0, GL_POSITION, position);
    glLightfv(GL_LIGHT0, GL_DIFFUSE, white);
    glLightModelfv(GL_LIGHT_MODEL_AMBIENT, black);
    glEnable(GL_LIGHT0);
    glEnable(GL_LIGHTING);

    struct NormalCase { Geometry::AttributeBinding binding; std::vector<kiv::Vec3> normals; std::array<bool, 4> lit; };
    const kiv::Vec3 up(0, 0, 1), down(0, 0, -1);
    const std::vector<NormalCase> cases = {
        { Geometry::BIND_OVERALL, { up }, { true, true, true, true } },
        { Geometry::BIND_PER_PRIMITIVE, { down, up, up, down }, { false, true, true, false } },
        { Geometry::BIND_PER_VERTEX, { up, up, up, up, down, down, down, down, up, up, up, up, down, down, down, down },
          { true, false, true, false } },
    };
    for (const NormalCase& nc : cases)
    {
        kiv::ref_ptr<Geometry> g = new Geometry;
        g->setVertexArray(fourQuads().get());
        g->setNormalArray(new kiv::Vec3Array(nc.normals.begin(), nc.normals.end()), nc.binding);
        g->addPrimitiveSet(new kiv::DrawArrays(GL_QUADS, 0, 16));
        fixture.clear();
        fixture.draw(*g);
        for (int q = 0; q < 4; ++q)
        {
            const Pixel p = kivtest::GLTestEnvironment::readPixel(centreX(q), centreY(q));
            if (nc.lit[q])
            {
                EXPECT_GT(p[0], 150) << "binding " << nc.binding << " quadrant " << q;
            }
            else
            {
                EXPECT_LT(p[0], 30) << "binding " << nc.binding << " quadrant " << q;
            }
        }
    }
    glDisable(GL_LIGHTING);
    glDisable(GL_LIGHT0);
    fixture.end();
}

TEST(GeometryDraw, SecondaryColourAndSecondTextureUnitArraysDrawThroughTheArrayPath)
{
    DrawFixture fixture;
    ASSERT_TRUE(fixture.begin()) << kivtest::GLTestEnvironment::failureReason();
    // Primary black plus secondary red with colour sum on gives red.
    glEnable(GL_COLOR_SUM);
    kiv::ref_ptr<Geometry> g = new Geometry;
    g->setVertexArray(fourQuads().get());
    g->setColorArray(colours({ kiv::Vec4(0, 0, 0, 1) }).get(), Geometry::BIND_OVERALL);
    kiv::ref_ptr<kiv::Vec3Array> secondary = new kiv::Vec3Array(16);
    for (int i = 0; i < 8; ++i) (*secondary)[i] = kiv::Vec3(1, 0, 0);
    g->setSecondaryColorArray(secondary.get(), Geometry::BIND_PER_VERTEX);
    g->setTexCoordArray(1, new kiv::Vec2Array(16));
    g->addPrimitiveSet(new kiv::DrawArrays(GL_QUADS, 0, 16));
    for (DrawMode mode : { DrawMode::Direct, DrawMode::BufferObjects })
    {
        applyDrawMode(*g, mode);
        fixture.clear();
        fixture.draw(*g);
        EXPECT_TRUE(g->getFastPathUsed());
        EXPECT_EQ(kivtest::GLTestEnvironment::readPixel(centreX(0), centreY(0)), pixelOf(kRed)) << drawModeName(mode);
        EXPECT_EQ(kivtest::GLTestEnvironment::readPixel(centreX(2), centreY(2)), pixelOf(kiv::Vec4(0, 0, 0, 1)));
    }
    glDisable(GL_COLOR_SUM);
    EXPECT_EQ(kivtest::GLTestEnvironment::takeGLError(), unsigned(GL_NO_ERROR));
    fixture.end();
}

TEST(GeometryDraw, ShapeDrawablesCoverTheirSilhouette)
{
    DrawFixture fixture;
    ASSERT_TRUE(fixture.begin()) << kivtest::GLTestEnvironment::failureReason();
    glEnable(GL_CULL_FACE);  // only outward faces may show, so winding is checked too
    kiv::ref_ptr<kiv::ShapeDrawable> sphere = new kiv::ShapeDrawable(new kiv::Sphere(kiv::Vec3(16, 16, 0), 10));
    sphere->setColor(kYellow);
    kiv::ref_ptr<kiv::ShapeDrawable> box = new kiv::ShapeDrawable(new kiv::Box(kiv::Vec3(48, 48, 0), 12));
    box->setColor(kBlue);
    box->setUseDisplayList(false);
    fixture.draw(*sphere);
    fixture.draw(*box);
    EXPECT_EQ(kivtest::GLTestEnvironment::readPixel(16, 16), pixelOf(kYellow));
    EXPECT_EQ(kivtest::GLTestEnvironment::readPixel(16, 24), pixelOf(kYellow));
    EXPECT_EQ(kivtest::GLTestEnvironment::readPixel(25, 25), kBackground) << "outside the circle";
    EXPECT_EQ(kivtest::GLTestEnvironment::readPixel(48, 48), pixelOf(kBlue));
    EXPECT_EQ(kivtest::GLTestEnvironment::readPixel(53, 53), pixelOf(kBlue));
    EXPECT_EQ(kivtest::GLTestEnvironment::readPixel(56, 56), kBackground);

    // A colour change shows through the compiled list.
    sphere->setColor(kGreen);
    fixture.clear();
    fixture.draw(*sphere);
    EXPECT_EQ(kivtest::GLTestEnvironment::readPixel(16, 16), pixelOf(kGreen));
    glDisable(GL_CULL_FACE);
    fixture.end();
}

}

namespace {

TEST(GeometryDraw, FogCoordinatesInEveryBinding)
{
    DrawFixture fixture;
    ASSERT_TRUE(fixture.begin()) << kivtest::GLTestEnvironment::failureReason();
    // Linear fog from 0 to 1 towards white: coordinate 0 keeps the colour, 1 gives white.
    const GLfloat fogColour[] = { 1, 1, 1, 1 };
    glFogi(GL_FOG_MODE, GL_LINEAR);
    glFogf(GL_FOG_START, 0.0f);
    glFogf(GL_FOG_END, 1.0f);
    glFogfv(GL_FOG_COLOR, fogColour);
    glFogi(GL_FOG_COORDINATE_SOURCE, GL_FOG_COORDINATE);
    glEnable(GL_FOG);

    struct FogCase { Geometry::AttributeBinding binding; std::vector<float> coords; std::array<bool, 4> fogged; bool fast; };
    const std::vector<FogCase> cases = {
        { Geometry::BIND_OVERALL, { 1 }, { true, true, true, true }, true },
        { Geometry::BIND_PER_PRIMITIVE, { 0, 1, 1, 0 }, { false, true, true, false }, false },
        { Geometry::BIND_PER_VERTEX, { 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1 }, { true, false, false, true }, true },
    };
    for (const FogCase& fc : cases)
    {
        kiv::ref_ptr<Geometry> g = new Geometry;
        g->setVertexArray(fourQuads().get());
        g->setColorArray(colours({ kBlue }).get(), Geometry::BIND_OVERALL);
        g->setFogCoordArray(new kiv::FloatArray(fc.coords.begin(), fc.coords.end()), fc.binding);
        g->addPrimitiveSet(new kiv::DrawArrays(GL_QUADS, 0, 16));
        fixture.clear();
        fixture.draw(*g);
        EXPECT_EQ(g->getFastPathUsed(), fc.fast);
        for (int q = 0; q < 4; ++q)
            EXPECT_EQ(kivtest::GLTestEnvironment::readPixel(centreX(q), centreY(q)), pixelOf(fc.fogged[q] ? kWhite : kBlue))
                << "binding " << fc.binding << " quadrant " << q;
    }
    glFogi(GL_FOG_COORDINATE_SOURCE, GL_FRAGMENT_DEPTH);
    glDisable(GL_FOG);
    EXPECT_EQ(kivtest::GLTestEnvironment::takeGLError(), unsigned(GL_NO_ERROR));
    fixture.end();
}

/** A program taking its colour from generic attribute 1. */
GLuint makeAttributeColourProgram(const kiv::GLExtensions& ext)
{
    const char* vs = "#version 120\nattribute vec4 colour;\n"
                     "void main() { gl_FrontColor = colour; gl_Position = ftransform(); }\n";
    const char* fs = "#version 120\nvoid main() { gl_FragColor = gl_Color; }\n";
    GLuint program = ext.glCreateProgram();
    for (GLenum type : { GLenum(GL_VERTEX_SHADER), GLenum(GL_FRAGMENT_SHADER) })
    {
        GLuint shader = ext.glCreateShader(type);
        const char* source = type == GL_VERTEX_SHADER ? vs : fs;
        ext.glShaderSource(shader, 1, &source, nullptr);
        ext.glCompileShader(shader);
        ext.glAttachShader(program, shader);
        ext.glDeleteShader(shader);
    }
    ext.glBindAttribLocation(program, 1, "colour");
    ext.glLinkProgram(program);
    GLint linked = 0;
    ext.glGetProgramiv(program, GL_LINK_STATUS, &linked);
    return linked ? program : 0;
}

TEST(GeometryDraw, VertexAttributeArraysReachTheProgram)
{
    DrawFixture fixture;
    ASSERT_TRUE(fixture.begin()) << kivtest::GLTestEnvironment::failureReason();
    const kiv::GLExtensions* ext = fixture.state()->getGLExtensions();
    ASSERT_TRUE(ext && ext->glCreateProgram && ext->glUseProgram);
    const GLuint program = makeAttributeColourProgram(*ext);
    ASSERT_NE(program, 0u);
    ext->glUseProgram(program);

    struct AttribCase { Geometry::AttributeBinding binding; std::vector<kiv::Vec4> values; std::array<kiv::Vec4, 4> expected; bool fast; };
    std::vector<kiv::Vec4> perVertex;
    for (const kiv::Vec4& c : { kGreen, kRed, kYellow, kBlue })
        for (int k = 0; k < 4; ++k) perVertex.push_back(c);
    const std::vector<AttribCase> cases = {
        { Geometry::BIND_PER_VERTEX, perVertex, { kGreen, kRed, kYellow, kBlue }, true },
        { Geometry::BIND_OVERALL, { kYellow }, { kYellow, kYellow, kYellow, kYellow }, true },
        { Geometry::BIND_PER_PRIMITIVE, { kRed, kRed, kBlue, kGreen }, { kRed, kRed, kBlue, kGreen }, false },
    };
    for (const AttribCase& ac : cases)
    {
        for (DrawMode mode : { DrawMode::Direct, DrawMode::BufferObjects })
        {
            kiv::ref_ptr<Geometry> g = new Geometry;
            g->setVertexArray(fourQuads().get());
            g->setVertexAttribArray(1, new kiv::Vec4Array(ac.values.begin(), ac.values.end()));
            g->setVertexAttribBinding(1, ac.binding);
            g->addPrimitiveSet(new kiv::DrawArrays(GL_QUADS, 0, 16));
            applyDrawMode(*g, mode);
            fixture.clear();
            fixture.draw(*g);
            EXPECT_EQ(g->getFastPathUsed(), ac.fast);
            for (int q = 0; q < 4; ++q)
                EXPECT_EQ(kivtest::GLTestEnvironment::readPixel(centreX(q), centreY(q)), pixelOf(ac.expected[q]))
                    << "binding " << ac.binding << " " << drawModeName(mode) << " quadrant " << q;
        }
    }
    ext->glUseProgram(0);
    ext->glDeleteProgram(program);
    EXPECT_EQ(kivtest::GLTestEnvironment::takeGLError(), unsigned(GL_NO_ERROR));
    fixture.end();
}

TEST(GeometryDraw, CompileBuildsAndReleaseDropsTheGLObjects)
{
    DrawFixture fixture;
    ASSERT_TRUE(fixture.begin()) << kivtest::GLTestEnvironment::failureReason();
    const unsigned int contextID = fixture.state()->getContextID();
    kiv::ref_ptr<Geometry> g = drawCases()[0].build();
    kiv::RenderInfo renderInfo(fixture.state(), nullptr);

    g->compileGLObjects(renderInfo);
    const GLuint list = g->getDisplayList(contextID);
    EXPECT_NE(list, 0u);
    EXPECT_EQ(kivtest::GLTestEnvironment::readPixel(centreX(0), centreY(0)), kBackground) << "compiling draws nothing";
    fixture.draw(*g);
    EXPECT_EQ(g->getDisplayList(contextID), list) << "the compiled list is the one drawn";
    EXPECT_EQ(kivtest::GLTestEnvironment::readPixel(centreX(0), centreY(0)), pixelOf(kRed));

    const unsigned int queuedBefore = kiv::getNumGLObjectsScheduledForDeletion(contextID, kiv::GLObjectKind::DISPLAY_LIST);
    g->releaseGLObjects(nullptr);
    EXPECT_EQ(g->getDisplayList(contextID), 0u);
    EXPECT_EQ(kiv::getNumGLObjectsScheduledForDeletion(contextID, kiv::GLObjectKind::DISPLAY_LIST), queuedBefore + 1);

    g->setUseVertexBufferObjects(true);
    g->compileGLObjects(renderInfo);
    EXPECT_EQ(g->getDisplayList(contextID), 0u) << "buffer objects replace display lists";
    EXPECT_NE(g->getVertexArray()->getBufferObjects().getBufferID(contextID), 0u);
    EXPECT_NE(g->getColorArray()->getBufferObjects().getBufferID(contextID), 0u);
    const unsigned int buffersBefore = kiv::getNumGLObjectsScheduledForDeletion(contextID, kiv::GLObjectKind::BUFFER_OBJECT);
    g = nullptr;  // the arrays die with the geometry and queue their buffers
    EXPECT_EQ(kiv::getNumGLObjectsScheduledForDeletion(contextID, kiv::GLObjectKind::BUFFER_OBJECT), buffersBefore + 2);
    fixture.end();
}

struct CountingDrawCallback : public kiv::Drawable::DrawCallback
{
    mutable int calls = 0;
    void drawImplementation(kiv::RenderInfo& renderInfo, const kiv::Drawable* drawable) const override
    {
        ++calls;
        drawable->drawImplementation(renderInfo);
    }
};

TEST(GeometryDraw, DrawCallbackIsCompiledIntoTheList)
{
    DrawFixture fixture;
    ASSERT_TRUE(fixture.begin()) << kivtest::GLTestEnvironment::failureReason();
    kiv::ref_ptr<Geometry> g = drawCases()[0].build();
    kiv::ref_ptr<CountingDrawCallback> callback = new CountingDrawCallback;
    g->setDrawCallback(callback.get());
    fixture.draw(*g);
    fixture.draw(*g);
    EXPECT_EQ(callback->calls, 1) << "the second frame replays the list";
    EXPECT_EQ(kivtest::GLTestEnvironment::readPixel(centreX(1), centreY(1)), pixelOf(kGreen));
    g->setUseDisplayList(false);
    fixture.draw(*g);
    EXPECT_EQ(callback->calls, 2);

    kivtest::NotifyCapture capture(kiv::WARN);
    kiv::RenderInfo noState;
    g->draw(noState);
    EXPECT_EQ(capture.count(kiv::WARN, "no State"), 1);
    fixture.end();
}

}

namespace {

TEST(GeometryDraw, BufferNamesReusedAfterDeletionAreSetUpAgain)
{
    DrawFixture fixture;
    ASSERT_TRUE(fixture.begin()) << kivtest::GLTestEnvironment::failureReason();
    const unsigned int contextID = fixture.state()->getContextID();
    // Draw from buffers, delete them behind the tracker's back (the deletion queue), then
    // draw new arrays, whose buffers get the freed names on drivers that recycle names:
    // their pointers must be set again.
    for (const kiv::Vec4& colour : { kRed, kGreen, kBlue })
    {
        kiv::ref_ptr<Geometry> g = new Geometry;
        g->setVertexArray(fourQuads().get());
        g->setColorArray(new kiv::Vec4Array(16, std::vector<kiv::Vec4>(16, colour).data()), Geometry::BIND_PER_VERTEX);
        g->addPrimitiveSet(new kiv::DrawArrays(GL_QUADS, 0, 4));
        g->setUseVertexBufferObjects(true);
        fixture.clear();
        fixture.draw(*g);
        EXPECT_TRUE(g->getFastPathUsed());
        EXPECT_EQ(kivtest::GLTestEnvironment::readPixel(centreX(0), centreY(0)), pixelOf(colour));
        g = nullptr;
        kiv::flushAllDeletedGLObjects(contextID);
    }
    EXPECT_EQ(kivtest::GLTestEnvironment::takeGLError(), unsigned(GL_NO_ERROR));
    fixture.end();
}

}
