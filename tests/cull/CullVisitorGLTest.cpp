// End to end on real GL: a pre-render camera inside the scene renders a red quad into a
// texture through a frame-buffer object; the main pass, culled in the same traversal, shows
// that texture on a quad covering the window. The pixels of both are read back.
#include "../rendergraph/RenderStageTestUtil.h"
#include "../support/GLTestEnvironment.h"

#include <kivUtil/CullVisitor>

#include <kiv/Camera>
#include <kiv/Geode>
#include <kiv/Texture2D>

#include <gtest/gtest.h>

using kiv::ref_ptr;
using kivtest::GLTestEnvironment;

namespace {

const int kTextureSize = 32;

TEST(CullVisitorGL, PreRenderCameraRendersIntoATextureTheMainPassShows)
{
    KIVTEST_REQUIRE_GL_CONTEXT(gc);
    GLTestEnvironment::resetGL();
    const int width = GLTestEnvironment::kWidth, height = GLTestEnvironment::kHeight;

    // The render-to-texture camera: its own frame, a red quad over its whole viewport.
    ref_ptr<kiv::Texture2D> texture = new kiv::Texture2D;
    texture->setInternalFormat(GL_RGBA);
    texture->setFilter(kiv::Texture::MIN_FILTER, kiv::Texture::NEAREST);
    texture->setFilter(kiv::Texture::MAG_FILTER, kiv::Texture::NEAREST);
    ref_ptr<kiv::Camera> rtt = new kiv::Camera;
    rtt->setRenderOrder(kiv::Camera::PRE_RENDER);
    rtt->setReferenceFrame(kiv::Transform::ABSOLUTE_RF);
    rtt->setViewport(0, 0, kTextureSize, kTextureSize);
    rtt->setClearColor(kiv::Vec4(0.0f, 0.0f, 0.0f, 1.0f));
    rtt->attach(kiv::Camera::COLOR_BUFFER, texture.get());
    rtt->setRenderTargetImplementation(kiv::Camera::FRAME_BUFFER_OBJECT);
    ref_ptr<kiv::Geode> redQuad = new kiv::Geode;
    redQuad->addDrawable(kivtest::makeQuad(-1.0f, -1.0f, 1.0f, 1.0f, kiv::Vec4(1, 0, 0, 1)));
    rtt->addChild(redQuad.get());

    // The main pass: a white quad textured with the camera's texture over the window.
    kiv::Geometry* shown = kivtest::makeQuad(-1.0f, -1.0f, 1.0f, 1.0f, kiv::Vec4(1, 1, 1, 1));
    kiv::Vec2Array* texCoords = new kiv::Vec2Array;
    texCoords->push_back(kiv::Vec2(0, 0));
    texCoords->push_back(kiv::Vec2(1, 0));
    texCoords->push_back(kiv::Vec2(1, 1));
    texCoords->push_back(kiv::Vec2(0, 1));
    shown->setTexCoordArray(0, texCoords);
    shown->getOrCreateStateSet()->setTextureAttributeAndModes(0, texture.get(), kiv::StateAttribute::ON);
    ref_ptr<kiv::Geode> screen = new kiv::Geode;
    screen->addDrawable(shown);

    ref_ptr<kiv::Viewport> viewport = new kiv::Viewport(0, 0, width, height);
    ref_ptr<kiv::Group> root = new kiv::Group;
    root->setStateSet(kivtest::passStateSet(viewport.get()));
    root->addChild(rtt.get());
    root->addChild(screen.get());

    // One frame as the frame driver runs it: identity projection and view, so the quads'
    // corners are normalised device coordinates.
    ref_ptr<kivUtil::CullVisitor> cv = new kivUtil::CullVisitor;
    cv->setComputeNearFarMode(kiv::CullSettings::DO_NOT_COMPUTE_NEAR_FAR);
    ref_ptr<kivUtil::StateGraph> graph = new kivUtil::StateGraph;
    ref_ptr<kivUtil::RenderStage> stage = new kivUtil::RenderStage;
    ref_ptr<kiv::RefMatrixd> projection = new kiv::RefMatrixd;
    ref_ptr<kiv::RefMatrixd> view = new kiv::RefMatrixd;
    for (int frame = 0; frame < 2; ++frame)
    {
        stage->reset();
        graph->clean();
        cv->reset();
        stage->setViewport(viewport.get());
        stage->setClearColor(kiv::Vec4(0.0f, 0.0f, 1.0f, 1.0f));
        cv->setStateGraph(graph.get());
        cv->setRenderStage(stage.get());
        cv->pushViewport(viewport.get());
        cv->pushProjectionMatrix(projection.get());
        cv->pushModelViewMatrix(view.get(), kiv::Transform::ABSOLUTE_RF);
        root->accept(*cv);
        cv->popModelViewMatrix();
        cv->popProjectionMatrix();
        cv->popViewport();
        graph->prune();

        ASSERT_EQ(stage->getPreRenderList().size(), 1u);
        kivtest::drawStage(*stage, kivtest::freshState(gc));

        // The texture holds the camera's red picture...
        int w = 0, h = 0;
        std::vector<unsigned char> pixels = kivtest::readTexture2D(*texture, gc->getState()->getContextID(), w, h);
        ASSERT_EQ(w, kTextureSize);
        ASSERT_EQ(h, kTextureSize);
        EXPECT_TRUE(kivtest::near(kivtest::pixelOf(pixels, w, kTextureSize / 2, kTextureSize / 2), 255, 0, 0))
            << kivtest::str(kivtest::pixelOf(pixels, w, kTextureSize / 2, kTextureSize / 2));

        // ...and the window shows it over its whole area (not the blue clear colour).
        for (int y : {2, height / 2, height - 3})
            for (int x : {2, width / 2, width - 3})
            {
                kivtest::Pixel p = GLTestEnvironment::readPixel(x, y);
                EXPECT_TRUE(kivtest::near(p, 255, 0, 0)) << "frame " << frame << " at " << x << ", " << y << ": " << kivtest::str(p);
            }
        EXPECT_EQ(GLTestEnvironment::takeGLError(), 0u);
    }
    GLTestEnvironment::resetGL();
}

}
