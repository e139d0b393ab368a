// The separate-window render target on a private X server (Xvfb, started on a free display and
// stopped by its pid): the stage draws in an X11 window with a GLX context of its own and
// copies the window's front buffer into the texture.

#include <kivUtil/RenderStage>

#include "GLTestEnvironment.h"
#include "NotifyCapture.h"
#include "RenderStageTestUtil.h"
#include "XServer.h"

#include <kiv/Camera>
#include <kiv/GraphicsContext>
#include <kiv/Texture2D>

#include <gtest/gtest.h>

using kiv::Camera;
using kiv::ref_ptr;
using kivUtil::RenderStage;
using kivtest::GLTestEnvironment;

namespace {

const int kSize = 32;

kivtest::XServer s_server;
std::string s_serverError;
bool s_serverRunning = false;

class RenderStageWindowGLTest : public ::testing::Test
{
    public:
        static void SetUpTestSuite() { s_serverRunning = s_server.start(s_serverError); }
        static void TearDownTestSuite() { s_server.stop(); }

    protected:
        void SetUp() override
        {
            ASSERT_NE(GLTestEnvironment::context(), nullptr) << GLTestEnvironment::failureReason();
            ASSERT_TRUE(s_serverRunning) << s_serverError;
        }
        void TearDown() override { GLTestEnvironment::context(); }
};

TEST_F(RenderStageWindowGLTest, SeparateWindowDrawsTheStageAndFillsTheTexture)
{
    // The calling context names the X server: the window is opened on its display.
    ref_ptr<kiv::GraphicsContext::Traits> traits = new kiv::GraphicsContext::Traits;
    traits->width = traits->height = 64;
    traits->pbuffer = true;
    traits->red = traits->green = traits->blue = traits->alpha = 8;
    traits->depth = 24;
    traits->displayNum = s_server.display();
    ref_ptr<kiv::GraphicsContext> gc = kiv::GraphicsContext::createGraphicsContext(traits.get());
    ASSERT_TRUE(gc.valid());
    ASSERT_TRUE(gc->realize());
    ASSERT_TRUE(gc->makeCurrent());
    glClearColor(0.0f, 0.0f, 1.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);

    ref_ptr<Camera> camera = new Camera;
    camera->setViewport(0, 0, kSize, kSize);
    // An RGB texture: a window without alpha.
    ref_ptr<kiv::Texture2D> texture = new kiv::Texture2D;
    texture->setInternalFormat(GL_RGB);
    camera->attach(Camera::COLOR_BUFFER, texture.get());
    camera->setRenderTargetImplementation(Camera::SEPARATE_WINDOW);

    ref_ptr<RenderStage> stage = new RenderStage;
    stage->setClearColor(kiv::Vec4(0.0f, 1.0f, 0.0f, 1.0f));
    kivtest::StageScene scene;
    auto fill = [&]()
    {
        stage->reset();
        stage->setCamera(camera.get());
        stage->setViewport(camera->getViewport());
        scene.add(stage.get(), kivtest::makeQuad(-1.0f, -1.0f, 0.0f, 1.0f, kiv::Vec4(1, 0, 0, 1)), camera->getStateSet());
    };

    kivtest::NotifyCapture capture;
    fill();
    kivtest::drawStage(*stage, kivtest::freshState(gc.get()));
    EXPECT_EQ(capture.count(kiv::INFO, "RenderStage::runCameraSetUp(State&) Context has been realized \n"), 1);
    // GLX and EGL contexts cannot share objects: the window has its own.
    EXPECT_EQ(capture.count(kiv::NOTICE, "cannot share GL objects"), 1);

    kiv::GraphicsContext* window = stage->getGraphicsContext();
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(window->getTraits()->pbuffer);
    EXPECT_TRUE(window->getTraits()->windowDecoration);
    EXPECT_TRUE(window->getTraits()->doubleBuffer);
    EXPECT_EQ(window->getTraits()->alpha, 0u);
    EXPECT_EQ(window->getTraits()->displayNum, s_server.display());
    EXPECT_EQ(window->getTraits()->sharedContext, nullptr);
    EXPECT_NE(window->getState()->getContextID(), gc->getState()->getContextID());
    EXPECT_EQ(stage->getTexture(), texture.get());
    EXPECT_EQ(kiv::GraphicsContext::getCurrentContext(), gc.get());
    // The calling context's frame buffer is untouched.
    EXPECT_TRUE(kivtest::near(kivtest::GLTestEnvironment::readPixel(8, 16), 0, 0, 255));

    // The copy went into the texture object of the window's context.
    auto expectTexture = [&](int r, int g, int b)
    {
        ASSERT_TRUE(window->makeCurrent());
        int w = 0, h = 0;
        std::vector<unsigned char> pixels = kivtest::readTexture2D(*texture, window->getState()->getContextID(), w, h);
        window->releaseContext();
        ASSERT_TRUE(gc->makeCurrent());
        ASSERT_EQ(w, kSize);
        ASSERT_EQ(h, kSize);
        const kivtest::Pixel left = kivtest::pixelOf(pixels, w, 8, 16);
        const kivtest::Pixel right = kivtest::pixelOf(pixels, w, 24, 16);
        EXPECT_TRUE(kivtest::near(left, 255, 0, 0)) << kivtest::str(left);
        EXPECT_TRUE(kivtest::near(right, r, g, b)) << kivtest::str(right);
    };
    expectTexture(0, 255, 0);

    // The next frame draws in the same window.
    stage->setClearColor(kiv::Vec4(1.0f, 1.0f, 1.0f, 1.0f));
    fill();
    kivtest::drawStage(*stage, kivtest::freshState(gc.get()));
    EXPECT_EQ(stage->getGraphicsContext(), window);
    expectTexture(255, 255, 255);

    gc->releaseContext();
}

}
