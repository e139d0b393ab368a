// Window contexts on a private X server (Xvfb) started by the test itself.
#include <kiv/GraphicsContext>

#include "GLTestEnvironment.h"
#include "NotifyCapture.h"

#include <gtest/gtest.h>

#include <GL/gl.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// One X server for the whole suite: started with -displayfd, which writes the display
// number once the server accepts connections, and -noreset, since a server that resets
// when its last client leaves refuses connections for a moment.
class XServer
{
    public:
        bool start(std::string& error)
        {
            int fds[2];
            if (pipe(fds) != 0) { error = "pipe() failed"; return false; }
            _pid = fork();
            if (_pid < 0) { error = "fork() failed"; return false; }
            if (_pid == 0)
            {
                close(fds[0]);
                int devnull = open("/dev/null", O_WRONLY);
                if (devnull >= 0) { dup2(devnull, 1); dup2(devnull, 2); }
                std::string fd = std::to_string(fds[1]);
                execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "320x240x24", "-nolisten", "tcp", "-noreset",
                       static_cast<char*>(nullptr));
                _exit(127);
            }
            close(fds[1]);
            std::string number;
            pollfd p = {fds[0], POLLIN, 0};
            char c = 0;
            while (poll(&p, 1, 20000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
            close(fds[0]);
            if (number.empty())
            {
                error = "Xvfb did not start (is the xvfb package installed?)";
                stop();
                return false;
            }
            _display = std::atoi(number.c_str());
            return true;
        }

        void stop()
        {
            if (_pid <= 0) return;
            kill(_pid, SIGTERM);
            int status = 0;
            waitpid(_pid, &status, 0);
            _pid = -1;
        }

        int display() const { return _display; }

    private:
        pid_t _pid = -1;
        int _display = -1;
};

XServer s_server;
std::string s_serverError;
bool s_serverRunning = false;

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

std::string glString(GLenum name)
{
    const GLubyte* text = glGetString(name);
    return text ? reinterpret_cast<const char*>(text) : "";
}

class WindowContext : public ::testing::Test
{
    public:
        static void SetUpTestSuite() { s_serverRunning = s_server.start(s_serverError); }
        static void TearDownTestSuite() { s_server.stop(); }

    protected:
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

    GLint viewport[4] = {0, 0, 0, 0};
    glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ(viewport[2], 40);
    EXPECT_EQ(viewport[3], 30);

    glClearColor(1.0f, 1.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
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

TEST_F(WindowContext, WindowAndPbufferAlternateOnOneThread)
{
    kiv::ref_ptr<kiv::GraphicsContext> window = kiv::GraphicsContext::createGraphicsContext(windowTraits(16, 16).get());
    ASSERT_TRUE(window.valid());
    ASSERT_TRUE(window->realize());
    kiv::GraphicsContext* pbuffer = kivtest::GLTestEnvironment::context();
    ASSERT_NE(pbuffer, nullptr);

    ASSERT_TRUE(window->makeCurrent());
    EXPECT_FALSE(pbuffer->isCurrent());
    glClearColor(0, 1, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);

    ASSERT_TRUE(pbuffer->makeCurrent()) << "switching from a window context to a headless one";
    EXPECT_FALSE(window->isCurrent());
    glClearColor(1, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);

    ASSERT_TRUE(window->makeCurrent());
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
    EXPECT_FALSE(gc->getGraphicsThread()->isRunning());
}

TEST_F(WindowContext, UnreachableDisplayGivesNull)
{
    kiv::ref_ptr<kiv::GraphicsContext::Traits> traits = windowTraits(16, 16);
    traits->displayNum = s_server.display() + 57;
    kivtest::NotifyCapture capture;
    kiv::ref_ptr<kiv::GraphicsContext> gc = kiv::GraphicsContext::createGraphicsContext(traits.get());
    EXPECT_FALSE(gc.valid());
}
