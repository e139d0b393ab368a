// Real drawing through the whole core: a Geometry drawn through a State with a Light and a
// Material into a pbuffer, read back and checked at known pixels; the same drawing done on a
// second context's operation thread must give the same pixels.
#include <kiv/Array>
#include <kiv/GraphicsContext>
#include <kiv/Geometry>
#include <kiv/Light>
#include <kiv/Material>
#include <kiv/PrimitiveSet>
#include <kiv/RefMatrix>
#include <kiv/RenderInfo>
#include <kiv/State>
#include <kiv/StateSet>

#include "GLTestEnvironment.h"

#include <gtest/gtest.h>

#include <GL/gl.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

namespace {

// Viewport, readback and pixel lookup use this one number for both axes, so a surface that isn't
// square would break all three.
const int kSize = kivtest::GLTestEnvironment::kWidth;   // square pbuffers of this size

typedef std::array<unsigned char, 4> Pixel;

// The pixels of one frame, row 0 at the bottom.
struct Image
{
    // Tightly packed RGBA bytes, kSize * kSize * 4 of them once drawFrame() has filled it. The
    // lookup below does no bounds check, so x and y must lie in 0 to kSize - 1.
    std::vector<unsigned char> data;
    Pixel at(int x, int y) const
    {
        const unsigned char* p = &data[(size_t(y) * kSize + size_t(x)) * 4];
        return {{p[0], p[1], p[2], p[3]}};
    }
};

// Pixel column or row of a normalised device coordinate.
int toPixel(float ndc)
{
    // Maps -1 to 0 and 0 to kSize / 2. An ndc of exactly 1 gives kSize, one past the last pixel,
    // so callers must stay below it.
    return int(std::floor((ndc + 1.0f) * 0.5f * kSize));
}

// These three enums are independent choices, and a test case is one value of each: 2 * 3 * 3 = 18
// combinations.
enum class Indexing { ARRAYS, ELEMENTS };
enum class Colouring { OVERALL, PER_VERTEX, MATERIAL_ONLY };
enum class Path { DIRECT, DISPLAY_LIST, BUFFER_OBJECTS };

const char* name(Indexing i) { return i == Indexing::ARRAYS ? "DrawArrays" : "DrawElementsUShort"; }
// The last label is the fallback for whatever the conditions before it don't match, so a new
// enumerator needs its own branch or it is reported as the material case.
const char* name(Colouring c)
{
    return c == Colouring::OVERALL ? "overall colour" : c == Colouring::PER_VERTEX ? "per-vertex colours" : "material colour";
}
const char* name(Path p)
{
    return p == Path::DIRECT ? "direct" : p == Path::DISPLAY_LIST ? "display list" : "buffer objects";
}

// Two panels facing the viewer: the left one's normals lean away from the light (which
// shines from +x), the right one's towards it.
//
//   y=+0.5  +--------+    +--------+
//           | unlit  |    |  lit   |        light from +x  --->  (direction (1,0,0))
//   y=-0.5  +--------+    +--------+
//         x=-0.9   -0.1  0.1      0.9
const float kPanelLeft[2] = {-0.9f, 0.1f};     // x of the left edge of each panel
const float kPanelWidth = 0.8f;
const float kPanelBottom = -0.5f, kPanelTop = 0.5f;

// Colours of the per-vertex case: all four vertices of a panel share one colour, and the
// two panels differ, so each pixel inside a panel must show that panel's colour.
const kiv::Vec4 kLeftColour(1.0f, 0.0f, 0.0f, 1.0f);
const kiv::Vec4 kRightColour(0.0f, 0.0f, 1.0f, 1.0f);
const kiv::Vec4 kOverallColour(0.0f, 1.0f, 0.0f, 1.0f);
// Diffuse and ambient differ so that mixing them up shows. An unlit panel gets 0.2 * 0.5 = 0.1 in
// red and green; with the two swapped it would get 0.2.
const kiv::Vec4 kMaterialDiffuse(1.0f, 1.0f, 0.0f, 1.0f);
const kiv::Vec4 kMaterialAmbient(0.5f, 0.5f, 0.0f, 1.0f);

// Vertices 0 to 3 are the left panel and 4 to 7 the right one, each counter-clockwise from its
// bottom left corner. Both index layouts below depend on this numbering.
kiv::ref_ptr<kiv::Geometry> makePanels(Indexing indexing, Colouring colouring)
{
    kiv::ref_ptr<kiv::Geometry> geometry = new kiv::Geometry;
    kiv::ref_ptr<kiv::Vec3Array> vertices = new kiv::Vec3Array;
    kiv::ref_ptr<kiv::Vec3Array> normals = new kiv::Vec3Array;
    kiv::ref_ptr<kiv::Vec4Array> colours = new kiv::Vec4Array;
    for (int panel = 0; panel < 2; ++panel)
    {
        const float x0 = kPanelLeft[panel], x1 = x0 + kPanelWidth;
        // Both normals have unit length (0.64 + 0.36 = 1), so their dot product with the light
        // direction (1,0,0) is exactly the x component: -0.8, which lighting clamps to 0, and 0.8.
        const kiv::Vec3 normal = panel == 0 ? kiv::Vec3(-0.8f, 0.0f, 0.6f) : kiv::Vec3(0.8f, 0.0f, 0.6f);
        const kiv::Vec3 corners[4] = {kiv::Vec3(x0, kPanelBottom, 0.0f), kiv::Vec3(x1, kPanelBottom, 0.0f),
                                      kiv::Vec3(x1, kPanelTop, 0.0f), kiv::Vec3(x0, kPanelTop, 0.0f)};
        // All four corners share one normal, so lighting is constant across a panel and a sample
        // anywhere inside it has the same expected colour.
        for (const kiv::Vec3& corner : corners)
        {
            vertices->push_back(corner);
            normals->push_back(normal);
            colours->push_back(panel == 0 ? kLeftColour : kRightColour);
        }
    }
    geometry->setVertexArray(vertices.get());
    geometry->setNormalArray(normals.get(), kiv::Geometry::BIND_PER_VERTEX);
    // MATERIAL_ONLY matches neither branch and leaves the geometry without a colour array, so its
    // colour can come only from the material.
    if (colouring == Colouring::PER_VERTEX)
    {
        geometry->setColorArray(colours.get(), kiv::Geometry::BIND_PER_VERTEX);
    }
    else if (colouring == Colouring::OVERALL)
    {
        kiv::ref_ptr<kiv::Vec4Array> overall = new kiv::Vec4Array;
        overall->push_back(kOverallColour);
        geometry->setColorArray(overall.get(), kiv::Geometry::BIND_OVERALL);
    }

    if (indexing == Indexing::ARRAYS)
    {
        geometry->addPrimitiveSet(new kiv::DrawArrays(GL_QUADS, 0, 8));
    }
    else
    {
        // Splits each quad along its first diagonal, 0-2 and 4-6, keeping the counter-clockwise
        // winding. The area covered equals that of the two GL_QUADS, which is why the pixel checks
        // needn't know which indexing was used.
        const GLushort indices[] = {0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7};
        geometry->addPrimitiveSet(new kiv::DrawElementsUShort(GL_TRIANGLES, 12, indices));
    }
    return geometry;
}

kiv::ref_ptr<kiv::StateSet> makeLitStateSet(Colouring colouring)
{
    kiv::ref_ptr<kiv::Light> light = new kiv::Light(0);
    // A w of 0 makes the light directional, shining from +x at every vertex. GL transforms this
    // vector by the model-view matrix in force when the light is applied.
    light->setPosition(kiv::Vec4(1.0f, 0.0f, 0.0f, 0.0f));
    // Ambient and specular are black so that just the diffuse term and the global ambient reach
    // the pixels, the two terms expectedColour() adds up.
    light->setAmbient(kiv::Vec4(0.0f, 0.0f, 0.0f, 1.0f));
    light->setDiffuse(kiv::Vec4(1.0f, 1.0f, 1.0f, 1.0f));
    light->setSpecular(kiv::Vec4(0.0f, 0.0f, 0.0f, 1.0f));

    kiv::ref_ptr<kiv::Material> material = new kiv::Material;
    material->setSpecular(kiv::Material::FRONT_AND_BACK, kiv::Vec4(0.0f, 0.0f, 0.0f, 1.0f));
    if (colouring == Colouring::MATERIAL_ONLY)
    {
        // With the colour mode off the material's own values count. In the other branch the
        // geometry's colour replaces both ambient and diffuse, so expectedColour() uses one colour
        // for both.
        material->setColorMode(kiv::Material::OFF);
        material->setDiffuse(kiv::Material::FRONT_AND_BACK, kMaterialDiffuse);
        material->setAmbient(kiv::Material::FRONT_AND_BACK, kMaterialAmbient);
    }
    else
    {
        material->setColorMode(kiv::Material::AMBIENT_AND_DIFFUSE);
    }

    kiv::ref_ptr<kiv::StateSet> stateset = new kiv::StateSet;
    stateset->setAttributeAndModes(light.get(), kiv::StateAttribute::ON);
    stateset->setAttributeAndModes(material.get(), kiv::StateAttribute::ON);
    stateset->setMode(GL_LIGHTING, kiv::StateAttribute::ON);
    return stateset;
}

// Clears, draws the geometry through the state with the state set pushed, reads back.
Image drawFrame(kiv::State& state, const kiv::Geometry& geometry, const kiv::StateSet* stateset)
{
    glViewport(0, 0, kSize, kSize);
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);

    // Identity matrices make vertex coordinates equal normalised device coordinates, so toPixel()
    // can be fed panel positions directly. They are applied before the state set so that the light
    // direction is not rotated by an earlier matrix.
    kiv::ref_ptr<kiv::RefMatrixd> identity = new kiv::RefMatrixd;
    state.applyProjectionMatrix(identity.get());
    state.applyModelViewMatrix(identity.get());

    state.pushStateSet(stateset);
    state.apply();
    kiv::RenderInfo renderInfo(&state, nullptr);
    geometry.draw(renderInfo);
    // Balances the push, and the second apply() carries the restored state to GL, so one frame's
    // state set doesn't pile up under the next.
    state.popStateSet();
    state.apply();

    Image image;
    // Must be sized before the read, as glReadPixels writes through the bare pointer. The zero
    // fill also exposes a read that does nothing: its alpha of 0 fails the background check, which
    // wants 255.
    image.data.assign(size_t(kSize) * kSize * 4, 0);
    // Rows arrive without padding whatever alignment was set before, as the offset arithmetic in
    // Image::at() requires.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, kSize, kSize, GL_RGBA, GL_UNSIGNED_BYTE, image.data.data());
    return image;
}

// Fixed-function lighting with a global ambient of 0.2, light ambient 0 and diffuse 1:
// colour = 0.2 * ambient + max(N.L, 0) * diffuse, N.L being 0.8 on the lit panel.
Pixel expectedColour(Colouring colouring, bool lit, bool leftPanel)
{
    kiv::Vec4 ambient, diffuse;
    if (colouring == Colouring::MATERIAL_ONLY)
    {
        ambient = kMaterialAmbient;
        diffuse = kMaterialDiffuse;
    }
    else
    {
        // The panel side matters only for per-vertex colours; the overall colour is the same on
        // both.
        const kiv::Vec4 c = colouring == Colouring::OVERALL ? kOverallColour : (leftPanel ? kLeftColour : kRightColour);
        ambient = diffuse = c;
    }
    Pixel p;
    for (int i = 0; i < 3; ++i)
    {
        // For the overall green, the unlit panel gives 0.2 * 255 = 51 and the lit one 0.2 + 0.8 =
        // 1.0, so 255.
        float v = 0.2f * ambient[i] + (lit ? 0.8f * diffuse[i] : 0.0f);
        p[i] = static_cast<unsigned char>(std::lround(std::min(v, 1.0f) * 255.0f));
    }
    // Fixed-function lighting takes alpha from the diffuse colour alone, so neither the ambient
    // factor nor the lit flag enters here.
    p[3] = static_cast<unsigned char>(std::lround(diffuse[3] * 255.0f));
    return p;
}

std::string describe(const Pixel& p)
{
    return "(" + std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]) + "," +
           std::to_string(p[3]) + ")";
}

::testing::AssertionResult near(const Pixel& actual, const Pixel& expected, int tolerance = 3)
{
    // Compares channel by channel, alpha included, and stops at the first one off by more than the
    // tolerance. The default of 3 steps absorbs rounding in the GL; 0 demands an exact match.
    for (int i = 0; i < 4; ++i)
        if (std::abs(int(actual[i]) - int(expected[i])) > tolerance)
            return ::testing::AssertionFailure() << describe(actual) << " instead of " << describe(expected);
    return ::testing::AssertionSuccess();
}

// An unweighted sum on purpose of comparison: the right panel may be blue and the left red, and a
// perceptual weighting would count the blue as much darker.
int luminance(const Pixel& p) { return p[0] + p[1] + p[2]; }

// Checks an image of the panels: inside each panel the lit or unlit colour, the lit one
// brighter; background in the gap and above and below.
void checkPanels(const Image& image, Colouring colouring, const std::string& what)
{
    SCOPED_TRACE(what);
    const int midY = toPixel(0.0f);
    // The sample columns are the panel centres, x = -0.5 and x = 0.5, far from any edge where
    // rasterisation could differ.
    const int leftX = toPixel(kPanelLeft[0] + kPanelWidth * 0.5f);
    const int rightX = toPixel(kPanelLeft[1] + kPanelWidth * 0.5f);
    const Pixel black = {{0, 0, 0, 255}};

    // Three rows around the middle catch a panel that is only partly drawn. The panels reach kSize
    // / 4 pixels up and down from the middle, so the offset of 8 needs a kSize above 32.
    for (int dy : {-8, 0, 8})
    {
        EXPECT_TRUE(near(image.at(leftX, midY + dy), expectedColour(colouring, false, true))) << "unlit panel, dy " << dy;
        EXPECT_TRUE(near(image.at(rightX, midY + dy), expectedColour(colouring, true, false))) << "lit panel, dy " << dy;
    }
    // The closest cases are the pure colours, 255 against 51, a gap of 204, so a margin of 100
    // passes them clearly yet fails if lighting is ignored.
    EXPECT_GT(luminance(image.at(rightX, midY)), luminance(image.at(leftX, midY)) + 100) << "the lit side is brighter";

    // Background is compared with tolerance 0 because the clear colour must come back untouched
    // where nothing was drawn.
    EXPECT_TRUE(near(image.at(toPixel(0.0f), midY), black, 0)) << "gap between the panels";
    EXPECT_TRUE(near(image.at(leftX, toPixel(0.8f)), black, 0)) << "above the left panel";
    EXPECT_TRUE(near(image.at(rightX, toPixel(-0.8f)), black, 0)) << "below the right panel";
    EXPECT_TRUE(near(image.at(1, 1), black, 0)) << "corner";
}

// Resynchronises the tracker with GL after other code used raw GL on the same context.
void resetState(kiv::State& state)
{
    // The tracker remembers what it last applied and may skip a call it believes redundant.
    // Dropping that memory forces the next apply() to send everything. The context must be current
    // when this runs.
    state.reset();
    state.dirtyAllVertexArrays();
    state.initializeExtensionProcs();
}

struct Case
{
    Indexing indexing;
    Colouring colouring;
    Path path;
};

// The order is part of the contract: results are matched to cases by index. Index 13, for
// instance, is 1 * 9 + 1 * 3 + 1: DrawElementsUShort, per-vertex colours, display list.
std::vector<Case> allCases()
{
    std::vector<Case> cases;
    for (Indexing i : {Indexing::ARRAYS, Indexing::ELEMENTS})
        for (Colouring c : {Colouring::OVERALL, Colouring::PER_VERTEX, Colouring::MATERIAL_ONLY})
            for (Path p : {Path::DIRECT, Path::DISPLAY_LIST, Path::BUFFER_OBJECTS})
                cases.push_back({i, c, p});
    return cases;
}

std::string describe(const Case& c)
{
    return std::string(name(c.indexing)) + ", " + name(c.colouring) + ", " + name(c.path);
}

void configurePath(kiv::Geometry& geometry, Path path)
{
    // Both switches are set every time, so DIRECT turns both off and no case has display lists and
    // buffer objects on together.
    geometry.setUseDisplayList(path == Path::DISPLAY_LIST);
    geometry.setUseVertexBufferObjects(path == Path::BUFFER_OBJECTS);
}

// Each case is drawn twice: the second frame reuses the display list or buffer objects
// the first one built (and, for every path, the state the first one left applied).
struct Frames
{
    Image first;
    Image second;
};

// Draws every case on the context current on the calling thread.
std::vector<Frames> drawAllCases(kiv::State& state)
{
    std::vector<Frames> frames;
    for (const Case& c : allCases())
    {
        // Fresh geometry and state set for each case, so a display list or buffer built for one
        // path can't serve another.
        kiv::ref_ptr<kiv::Geometry> geometry = makePanels(c.indexing, c.colouring);
        configurePath(*geometry, c.path);
        kiv::ref_ptr<kiv::StateSet> stateset = makeLitStateSet(c.colouring);
        Frames f;
        f.first = drawFrame(state, *geometry, stateset.get());
        f.second = drawFrame(state, *geometry, stateset.get());
        frames.push_back(f);
        // Runs while the context is still current and before the last reference to the geometry
        // goes away at the end of the iteration.
        geometry->releaseGLObjects(&state);
    }
    return frames;
}

void checkCases(const std::vector<Frames>& frames, const std::string& where)
{
    const std::vector<Case> cases = allCases();
    // Guards the indexing below. A fatal assertion leaves only this function, so a caller that
    // goes on to index the frames has to check the size itself.
    ASSERT_EQ(frames.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i)
    {
        checkPanels(frames[i].first, cases[i].colouring, where + describe(cases[i]) + ", first frame");
        checkPanels(frames[i].second, cases[i].colouring, where + describe(cases[i]) + ", second frame");
    }
}

// Runs the whole case list on the context's own thread and stores the outcome in its members. They
// have no lock: the test reads them only after waiting for the queue and closing the context.
class DrawOnThread : public kiv::GraphicsOperation
{
    public:
        DrawOnThread() : kiv::GraphicsOperation("draw all cases", false) {}
        using kiv::GraphicsOperation::operator();
        void operator()(kiv::GraphicsContext* context) override
        {
            onContextThread = context->isCurrent();
            kiv::State* state = context->getState();
            // Leaves images empty, which the size check in checkCases() then reports as a failure.
            if (!state) return;
            resetState(*state);
            images = drawAllCases(*state);
            glError = glGetError();
        }
        // Starts as false so that an operation that never ran fails the test; the error code alone
        // would look like success.
        bool onContextThread = false;
        GLenum glError = GL_NO_ERROR;
        std::vector<Frames> images;
};

}

TEST(DrawIntegration, LitGeometryThroughTheStateTracker)
{
    KIVTEST_REQUIRE_GL_CONTEXT(gc);
    kivtest::GLTestEnvironment::resetGL();
    kiv::State* state = gc->getState();
    ASSERT_NE(state, nullptr);
    // Has to follow resetGL(), so that the tracker starts from the GL state as that call left it.
    resetState(*state);

    std::vector<Frames> frames = drawAllCases(*state);
    EXPECT_EQ(kivtest::GLTestEnvironment::takeGLError(), unsigned(GL_NO_ERROR));
    checkCases(frames, "");
    kivtest::GLTestEnvironment::resetGL();
}

TEST(DrawIntegration, PerVertexColoursInterpolateWithoutLighting)
{
    KIVTEST_REQUIRE_GL_CONTEXT(gc);
    kivtest::GLTestEnvironment::resetGL();
    kiv::State* state = gc->getState();
    ASSERT_NE(state, nullptr);
    resetState(*state);

    // One quad over most of the frame, a different colour at each corner:
    //   white  ---- blue
    //     |           |
    //   red   ---- green
    kiv::ref_ptr<kiv::Geometry> geometry = new kiv::Geometry;
    kiv::ref_ptr<kiv::Vec3Array> vertices = new kiv::Vec3Array;
    vertices->push_back(kiv::Vec3(-0.9f, -0.9f, 0.0f));
    vertices->push_back(kiv::Vec3(0.9f, -0.9f, 0.0f));
    vertices->push_back(kiv::Vec3(0.9f, 0.9f, 0.0f));
    vertices->push_back(kiv::Vec3(-0.9f, 0.9f, 0.0f));
    kiv::ref_ptr<kiv::Vec4Array> colours = new kiv::Vec4Array;
    // Same order as the vertices: bottom left red, bottom right green, top right blue, top left
    // white.
    colours->push_back(kiv::Vec4(1, 0, 0, 1));
    colours->push_back(kiv::Vec4(0, 1, 0, 1));
    colours->push_back(kiv::Vec4(0, 0, 1, 1));
    colours->push_back(kiv::Vec4(1, 1, 1, 1));
    geometry->setVertexArray(vertices.get());
    geometry->setColorArray(colours.get(), kiv::Geometry::BIND_PER_VERTEX);
    // The shared diagonal runs from bottom left to top right, so the lower triangle blends red,
    // green and blue only, and white belongs to the upper one.
    const GLushort indices[] = {0, 1, 2, 0, 2, 3};
    geometry->addPrimitiveSet(new kiv::DrawElementsUShort(GL_TRIANGLES, 6, indices));
    geometry->setUseDisplayList(false);

    kiv::ref_ptr<kiv::StateSet> unlit = new kiv::StateSet;
    unlit->setMode(GL_LIGHTING, kiv::StateAttribute::OFF);
    Image image = drawFrame(*state, *geometry, unlit.get());

    // Samples sit 0.05 inside the quad's edge at 0.9, so they are not pure corner colours. At
    // bottom left about 0.05 / 1.8 = 3% of blue is mixed in, giving roughly (248,0,7), hence the
    // tolerance of 20.
    const int lo = toPixel(-0.85f), hi = toPixel(0.85f);
    EXPECT_TRUE(near(image.at(lo, lo), Pixel{{255, 0, 0, 255}}, 20)) << "bottom left";
    EXPECT_TRUE(near(image.at(hi, lo), Pixel{{0, 255, 0, 255}}, 20)) << "bottom right";
    EXPECT_TRUE(near(image.at(hi, hi), Pixel{{0, 0, 255, 255}}, 20)) << "top right";
    EXPECT_TRUE(near(image.at(lo, hi), Pixel{{255, 255, 255, 255}}, 20)) << "top left";
    // Halfway along the bottom edge red and green mix.
    Pixel bottomMiddle = image.at(toPixel(0.0f), lo);
    // At this height the blend is about 50% red, 47% green and 3% blue, or roughly (128,120,7),
    // within all three limits.
    EXPECT_NEAR(bottomMiddle[0], 128, 20);
    EXPECT_NEAR(bottomMiddle[1], 128, 20);
    EXPECT_LE(bottomMiddle[2], 20);
    EXPECT_TRUE(near(image.at(0, 0), Pixel{{0, 0, 0, 255}}, 0)) << "outside the quad";
    EXPECT_EQ(kivtest::GLTestEnvironment::takeGLError(), unsigned(GL_NO_ERROR));
    geometry->releaseGLObjects(state);
    kivtest::GLTestEnvironment::resetGL();
}

TEST(DrawIntegration, SameFramesFromASecondContextsOperationThread)
{
    KIVTEST_REQUIRE_GL_CONTEXT(shared);
    kiv::State* sharedState = shared->getState();
    kivtest::GLTestEnvironment::resetGL();
    resetState(*sharedState);
    // Drawn first, on the calling thread, as the reference for the frames from the other context.
    std::vector<Frames> reference = drawAllCases(*sharedState);
    kivtest::GLTestEnvironment::resetGL();

    kiv::ref_ptr<kiv::GraphicsContext::Traits> traits = new kiv::GraphicsContext::Traits;
    // The size must be kSize on both sides, because drawFrame() sets its viewport and reads back
    // with that constant.
    traits->width = traits->height = kSize;
    traits->red = traits->green = traits->blue = traits->alpha = 8;
    traits->depth = 24;
    traits->stencil = 8;
    traits->pbuffer = true;
    kiv::ref_ptr<kiv::GraphicsContext> gc = kiv::GraphicsContext::createGraphicsContext(traits.get());
    ASSERT_TRUE(gc.valid());
    ASSERT_TRUE(gc->realize());
    // Equal IDs would mean the comparison says nothing about a second context.
    ASSERT_NE(gc->getState()->getContextID(), sharedState->getContextID());
    gc->createGraphicsThread();

    kiv::ref_ptr<DrawOnThread> draw = new DrawOnThread;
    gc->add(draw.get());
    // Queued behind the drawing, so when the wait below succeeds the drawing operation has already
    // been taken from the queue and run. The wait is bounded, so a stuck thread fails the test
    // instead of hanging it.
    kiv::ref_ptr<kiv::BlockAndFlushOperation> block = new kiv::BlockAndFlushOperation;
    gc->add(block.get());
    ASSERT_TRUE(block->block(120.0));
    gc->close();
    kivtest::GLTestEnvironment::context();

    EXPECT_TRUE(draw->onContextThread);
    EXPECT_EQ(draw->glError, GLenum(GL_NO_ERROR));
    checkCases(draw->images, "operation thread: ");
    const std::vector<Case> cases = allCases();
    // Repeated here because the assertion inside checkCases() doesn't end this test, and the loop
    // indexes both lists.
    ASSERT_EQ(draw->images.size(), cases.size());
    ASSERT_EQ(reference.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i)
    {
        // Byte for byte, with no tolerance, unlike the checks against computed colours. Only first
        // frames are compared; the second ones were already checked against the expected colours.
        EXPECT_TRUE(draw->images[i].first.data == reference[i].first.data)
            << describe(cases[i]) << ": frames differ between the contexts";
    }
}
