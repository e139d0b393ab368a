// Render bins on real GL: blended quads in a "DepthSortedBin" are drawn back to front over an
// opaque one, and the bin's alpha test drops fully transparent fragments. The same scene with
// the blended quads in a state-sorted bin gives the front-to-back blend, which shows that the
// pixels read back tell the two orders apart.

#include <kivUtil/RenderBin>
#include <kivUtil/RenderLeaf>
#include <kivUtil/StateGraph>

#include "GLTestEnvironment.h"

#include <kiv/BlendFunc>
#include <kiv/GraphicsContext>
#include <kiv/Geometry>
#include <kiv/PrimitiveSet>
#include <kiv/RenderInfo>
#include <kiv/State>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>

using kiv::ref_ptr;
using kivUtil::RenderBin;
using kivUtil::RenderLeaf;
using kivUtil::StateGraph;

namespace {

typedef std::array<unsigned char, 4> Pixel;

kiv::Geometry* makeQuad(float x0, float y0, float x1, float y1, const kiv::Vec4& colour)
{
    kiv::Geometry* geometry = new kiv::Geometry;
    kiv::Vec3Array* vertices = new kiv::Vec3Array;
    vertices->push_back(kiv::Vec3(x0, y0, 0.0f));
    vertices->push_back(kiv::Vec3(x1, y0, 0.0f));
    vertices->push_back(kiv::Vec3(x1, y1, 0.0f));
    vertices->push_back(kiv::Vec3(x0, y1, 0.0f));
    kiv::Vec4Array* colours = new kiv::Vec4Array;
    colours->push_back(colour);
    geometry->setVertexArray(vertices);
    geometry->setColorArray(colours, kiv::Geometry::BIND_OVERALL);
    geometry->addPrimitiveSet(new kiv::DrawArrays(GL_QUADS, 0, 4));
    geometry->setUseDisplayList(false);
    return geometry;
}

int toPixel(float ndc) { return static_cast<int>((ndc + 1.0f) * 0.5f * kivtest::GLTestEnvironment::kWidth); }

Pixel readAt(float x, float y) { return kivtest::GLTestEnvironment::readPixel(toPixel(x), toPixel(y)); }

bool near(const Pixel& p, int r, int g, int b, int tolerance = 3)
{
    return std::abs(p[0] - r) <= tolerance && std::abs(p[1] - g) <= tolerance && std::abs(p[2] - b) <= tolerance;
}

std::string str(const Pixel& p)
{
    return "(" + std::to_string(p[0]) + ", " + std::to_string(p[1]) + ", " + std::to_string(p[2]) + ", " + std::to_string(p[3]) + ")";
}

// Draws the scene with the blended quads in a child bin created from transparentBinName:
//   - an opaque red quad over the whole frame, in the top bin;
//   - a blue quad (alpha 0.5, depth 1, left) and a green one (alpha 0.5, depth 2, right),
//     overlapping in the middle, filed nearest first;
//   - a white quad with alpha 0 and blending off (depth 3) in the bottom right corner.
void drawScene(kiv::State& state, const std::string& transparentBinName)
{
    state.reset();
    state.dirtyAllVertexArrays();
    state.initializeExtensionProcs();
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);

    ref_ptr<kiv::StateSet> opaqueSet = new kiv::StateSet;
    ref_ptr<kiv::StateSet> blendSet = new kiv::StateSet;
    blendSet->setAttributeAndModes(new kiv::BlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA), kiv::StateAttribute::ON);
    ref_ptr<kiv::StateSet> noBlendSet = new kiv::StateSet;
    noBlendSet->setMode(GL_BLEND, kiv::StateAttribute::OFF);

    ref_ptr<kiv::Geometry> red = makeQuad(-1.0f, -1.0f, 1.0f, 1.0f, kiv::Vec4(1, 0, 0, 1));
    ref_ptr<kiv::Geometry> blue = makeQuad(-0.9f, -0.4f, 0.3f, 0.4f, kiv::Vec4(0, 0, 1, 0.5f));
    ref_ptr<kiv::Geometry> green = makeQuad(-0.3f, -0.4f, 0.9f, 0.4f, kiv::Vec4(0, 1, 0, 0.5f));
    ref_ptr<kiv::Geometry> clear = makeQuad(0.5f, -0.9f, 0.9f, -0.5f, kiv::Vec4(1, 1, 1, 0.0f));

    ref_ptr<kiv::RefMatrixd> identity = new kiv::RefMatrixd;
    ref_ptr<RenderLeaf> redLeaf = new RenderLeaf(red.get(), identity.get(), identity.get(), 10.0f);
    ref_ptr<RenderLeaf> blueLeaf = new RenderLeaf(blue.get(), identity.get(), identity.get(), 1.0f);
    ref_ptr<RenderLeaf> greenLeaf = new RenderLeaf(green.get(), identity.get(), identity.get(), 2.0f);
    ref_ptr<RenderLeaf> clearLeaf = new RenderLeaf(clear.get(), identity.get(), identity.get(), 3.0f);

    ref_ptr<StateGraph> root = new StateGraph;
    ref_ptr<RenderBin> top = new RenderBin(RenderBin::SORT_BY_STATE);
    RenderBin* transparent = top->find_or_insert(10, transparentBinName);
    ASSERT_NE(transparent, nullptr);

    StateGraph* opaqueNode = root->find_or_insert(opaqueSet.get());
    top->addStateGraph(opaqueNode);
    opaqueNode->addLeaf(redLeaf.get());

    StateGraph* blendNode = root->find_or_insert(blendSet.get());
    transparent->addStateGraph(blendNode);
    blendNode->addLeaf(blueLeaf.get());
    blendNode->addLeaf(greenLeaf.get());

    StateGraph* noBlendNode = root->find_or_insert(noBlendSet.get());
    transparent->addStateGraph(noBlendNode);
    noBlendNode->addLeaf(clearLeaf.get());

    kiv::RenderInfo renderInfo(&state, nullptr);
    top->sort();
    RenderLeaf* previous = nullptr;
    top->draw(renderInfo, previous);

    // Back to the default state: pop what the last leaf left pushed and apply the empty stack.
    ASSERT_NE(previous, nullptr);
    StateGraph::moveToRootStateGraph(state, previous->_parent->_parent);
    state.apply();
    EXPECT_EQ(state.getStateSetStackSize(), 0u);
    glFinish();
}

}

TEST(RenderBinGL, DepthSortedBinBlendsBackToFront)
{
    KIVTEST_REQUIRE_GL_CONTEXT(gc);
    kivtest::GLTestEnvironment::resetGL();
    kiv::State* state = gc->getState();
    ASSERT_NE(state, nullptr);

    drawScene(*state, "DepthSortedBin");
    EXPECT_EQ(kivtest::GLTestEnvironment::takeGLError(), unsigned(GL_NO_ERROR));

    // Overlap: red, then green at half (0.5, 0.5, 0), then blue at half (0.25, 0.25, 0.5).
    const Pixel overlap = readAt(0.0f, 0.0f);
    EXPECT_TRUE(near(overlap, 64, 64, 128)) << "back to front expected, got " << str(overlap);
    EXPECT_FALSE(near(overlap, 64, 128, 64, 30)) << "front to back blend: " << str(overlap);

    EXPECT_TRUE(near(readAt(-0.6f, 0.0f), 128, 0, 128)) << "blue only: " << str(readAt(-0.6f, 0.0f));
    EXPECT_TRUE(near(readAt(0.6f, 0.0f), 128, 128, 0)) << "green only: " << str(readAt(0.6f, 0.0f));
    EXPECT_TRUE(near(readAt(0.0f, 0.8f), 255, 0, 0, 0)) << "opaque only: " << str(readAt(0.0f, 0.8f));
    // The bin's alpha test (GL_GREATER 0) drops the fully transparent, unblended quad.
    EXPECT_TRUE(near(readAt(0.7f, -0.7f), 255, 0, 0, 0)) << "alpha-tested corner: " << str(readAt(0.7f, -0.7f));

    // The bin's state was removed with the bin: nothing of it stays applied.
    EXPECT_FALSE(glIsEnabled(GL_ALPHA_TEST));
    EXPECT_FALSE(glIsEnabled(GL_BLEND));
    kivtest::GLTestEnvironment::resetGL();
}

TEST(RenderBinGL, StateSortedBinKeepsFilingOrder)
{
    KIVTEST_REQUIRE_GL_CONTEXT(gc);
    kivtest::GLTestEnvironment::resetGL();
    kiv::State* state = gc->getState();
    ASSERT_NE(state, nullptr);

    // Filed nearest first and not depth sorted: blue, then green over it; no alpha test.
    drawScene(*state, "RenderBin");
    EXPECT_EQ(kivtest::GLTestEnvironment::takeGLError(), unsigned(GL_NO_ERROR));
    const Pixel overlap = readAt(0.0f, 0.0f);
    EXPECT_TRUE(near(overlap, 64, 128, 64)) << "front to back blend expected, got " << str(overlap);
    EXPECT_TRUE(near(readAt(0.7f, -0.7f), 255, 255, 255, 0)) << "no alpha test: " << str(readAt(0.7f, -0.7f));
    kivtest::GLTestEnvironment::resetGL();
}
