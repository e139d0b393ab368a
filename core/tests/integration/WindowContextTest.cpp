// Window contexts on a private X server (Xvfb) started by the test itself.
#include <kiv/GraphicsContext>

#include "GLTestEnvironment.h"
#include "NotifyCapture.h"
#include "XServer.h"

#include <gtest/gtest.h>

#include <GL/gl.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// One server serves the whole suite. The error text and the flag keep the outcome of its start, so
// that SetUp() can report it in each test.
kivtest::XServer s_server;
std::string s_serverError;
bool s_serverRunning = false;

// Double buffering gives the tests a back buffer to read. The display number is taken from the
// server at the time of the call, so call this only after the server was started.
kiv::ref_ptr<kiv::GraphicsContext::Traits> windowTraits(int width, int height)
{
    kiv::ref_ptr<kiv::GraphicsContext::Traits> traits = new kiv::GraphicsContext::Traits;
    traits->width = width;
    traits->height = height;
    traits->red = traits->green = traits->blue = 8;
    traits->depth = 24;
    traits->doubleBuffer = true;
    traits->windowName = "kiv window test";
    traits->displayNum = s_server.display();
    return traits;
}

// Maps the null that glGetString() gives without a current context to an empty string, so callers
// can search the result directly.
std::string glString(GLenum name)
{
    const GLubyte* text = glGetString(name);
    return text ? reinterpret_cast<const char*>(text) : "";
}

class WindowContext : public ::testing::Test
{
    public:
        // Runs once before the suite's first test. It only stores a failure, which SetUp() then
        // turns into a failed test with the server's message.
        static void SetUpTestSuite() { s_serverRunning = s_server.start(s_serverError); }
        static void TearDownTestSuite() { s_server.stop(); }

    protected:
        // A fatal failure here makes GoogleTest skip the test body, so no test tries to open a
        // window without a server.
        void SetUp() override { ASSERT_TRUE(s_serverRunning) << s_serverError; }
        // Leave the shared pbuffer context current for the other suites.
        void TearDown() override { kivtest::GLTestEnvironment::context(); }
};

}

TEST_F(WindowContext, WindowRendersWithACompatibilityProfile)
{
    kiv::ref_ptr<kiv::GraphicsContext> gc = kiv::GraphicsContext::createGraphicsContext(windowTraits(40, 30).get());
    ASSERT_TRUE(gc.valid());
    ASSERT_TRUE(gc->realize());
    ASSERT_TRUE(gc->makeCurrent());
    EXPECT_TRUE(gc->isCurrent());
    EXPECT_NE(glString(GL_VERSION).find("Compatibility Profile"), std::string::npos) << glString(GL_VERSION);
    EXPECT_NE(gc->getProcAddress("glGenBuffers"), nullptr);

    // OpenGL sets the viewport to the window's size when a context is first made current, so
    // elements 2 and 3 must be the requested 40 and 30.
    GLint viewport[4] = {0, 0, 0, 0};
    glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ(viewport[2], 40);
    EXPECT_EQ(viewport[3], 30);

    glClearColor(1.0f, 1.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    // The pixel is read before swapBuffers(), since the back buffer's content is undefined after a
    // swap.
    glReadBuffer(GL_BACK);
    auto p = kivtest::GLTestEnvironment::readPixel(5, 5);
    EXPECT_EQ(p[0], 255);
    EXPECT_EQ(p[1], 255);
    EXPECT_EQ(p[2], 0);
    gc->swapBuffers();
    EXPECT_TRUE(gc->releaseContext());
    gc->close();
    EXPECT_FALSE(gc->isRealized());
}

// Clears the window to green and the pbuffer to red, then reads both after switching back. A
// switch that left the wrong drawable bound would mix up the colours.
TEST_F(WindowContext, WindowAndPbufferAlternateOnOneThread)
{
    kiv::ref_ptr<kiv::GraphicsContext> window = kiv::GraphicsContext::createGraphicsContext(windowTraits(16, 16).get());
    ASSERT_TRUE(window.valid());
    ASSERT_TRUE(window->realize());
    kiv::GraphicsContext* pbuffer = kivtest::GLTestEnvironment::context();
    ASSERT_NE(pbuffer, nullptr);

    ASSERT_TRUE(window->makeCurrent());
    // Only one context can be current on a thread, so making one current must end that state for
    // the other.
    EXPECT_FALSE(pbuffer->isCurrent());
    glClearColor(0, 1, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);

    ASSERT_TRUE(pbuffer->makeCurrent()) << "switching from a window context to a headless one";
    EXPECT_FALSE(window->isCurrent());
    glClearColor(1, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);

    ASSERT_TRUE(window->makeCurrent());
    // The read buffer is state of the current context, so it is set after the switch to the
    // window.
    glReadBuffer(GL_BACK);
    auto w = kivtest::GLTestEnvironment::readPixel(2, 2);
    EXPECT_EQ(w[0], 0);
    EXPECT_EQ(w[1], 255);
    ASSERT_TRUE(pbuffer->makeCurrent());
    auto b = kivtest::GLTestEnvironment::readPixel(2, 2);
    EXPECT_EQ(b[0], 255);
    EXPECT_EQ(b[1], 0);
    window->close();
}

TEST_F(WindowContext, OperationThreadDrawsIntoTheWindow)
{
    kiv::ref_ptr<kiv::GraphicsContext> gc = kiv::GraphicsContext::createGraphicsContext(windowTraits(16, 16).get());
    ASSERT_TRUE(gc.valid());
    ASSERT_TRUE(gc->realize());
    gc->createGraphicsThread();

    // Clears to blue and reads a pixel back in one operation, so both happen on the thread that
    // has the context current.
    struct Draw : public kiv::GraphicsOperation
    {
        Draw() : kiv::GraphicsOperation("draw", false) {}
        using kiv::GraphicsOperation::operator();
        void operator()(kiv::GraphicsContext* context) override
        {
            current = context->isCurrent();
            glClearColor(0, 0, 1, 1);
            glClear(GL_COLOR_BUFFER_BIT);
            glReadBuffer(GL_BACK);
            glReadPixels(1, 1, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
        }
        // Plain members without a lock. The test reads them only after block() has confirmed that
        // the operation ran.
        bool current = false;
        unsigned char pixel[4] = {0, 0, 0, 0};
    };
    kiv::ref_ptr<Draw> draw = new Draw;
    gc->add(draw.get());
    kiv::ref_ptr<kiv::BlockAndFlushOperation> block = new kiv::BlockAndFlushOperation;
    gc->add(block.get());
    ASSERT_TRUE(block->block(30.0));
    EXPECT_TRUE(draw->current);
    EXPECT_EQ(draw->pixel[2], 255);
    EXPECT_EQ(draw->pixel[0], 0);
    gc->close();
    // The context still returns its thread object after close(), but the thread has stopped.
    EXPECT_FALSE(gc->getGraphicsThread()->isRunning());
}

TEST_F(WindowContext, UnreachableDisplayGivesNull)
{
    kiv::ref_ptr<kiv::GraphicsContext::Traits> traits = windowTraits(16, 16);
    // Differs from the display of the server started here, so the connection is expected to fail,
    // and creation must then return null rather than a broken context.
    traits->displayNum = s_server.display() + 57;
    kivtest::NotifyCapture capture;
    kiv::ref_ptr<kiv::GraphicsContext> gc = kiv::GraphicsContext::createGraphicsContext(traits.get());
    EXPECT_FALSE(gc.valid());
}
