// Test main of the GL test binaries: keeps Mesa's software driver loaded for the whole
// process, then runs the tests. The shared context of GLTestEnvironment is created on
// first use, so binaries whose tests are all filtered out never open a display.
#include "GLTestEnvironment.h"

#include <GL/gl.h>
#include <kiv/GraphicsContext>
#include <kiv/Notify>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <mutex>
#include <string>

#ifndef KIVTEST_LIBRARY_ARCHITECTURE
#define KIVTEST_LIBRARY_ARCHITECTURE ""
#endif

namespace {

// The driver is otherwise unloaded at exit while LeakSanitizer still walks its memory,
// which it then reports as leaks of an unknown module. A no-delete handle keeps it mapped.
void keepSoftwareDriverLoaded()
{
    const std::string arch = KIVTEST_LIBRARY_ARCHITECTURE;
    const std::string candidates[] = {
        arch.empty() ? std::string() : "/usr/lib/" + arch + "/dri/swrast_dri.so",
        "/usr/lib64/dri/swrast_dri.so",
        "/usr/lib/dri/swrast_dri.so"};
    for (const std::string& path : candidates)
    {
        if (path.empty()) continue;
        if (dlopen(path.c_str(), RTLD_NOW | RTLD_NODELETE)) return;
    }
    std::fprintf(stderr, "kiv tests: swrast_dri.so not found; sanitizer leak reports from the driver are possible\n");
}

struct SharedContext
{
    std::once_flag once;
    kiv::ref_ptr<kiv::GraphicsContext> context;
    std::string failure;

    void create()
    {
        kiv::ref_ptr<kiv::GraphicsContext::Traits> traits = new kiv::GraphicsContext::Traits;
        traits->width = kivtest::GLTestEnvironment::kWidth;
        traits->height = kivtest::GLTestEnvironment::kHeight;
        traits->red = traits->green = traits->blue = traits->alpha = 8;
        traits->depth = 24;
        traits->stencil = 8;
        traits->pbuffer = true;
        traits->windowDecoration = false;
        traits->doubleBuffer = false;

        kiv::ref_ptr<kiv::GraphicsContext> gc = kiv::GraphicsContext::createGraphicsContext(traits.get());
        if (!gc.valid()) { failure = "createGraphicsContext() returned null for a 64x64 pbuffer"; return; }
        if (!gc->realize()) { failure = "realize() failed for the shared test context"; return; }
        if (!gc->makeCurrent()) { failure = "makeCurrent() failed for the shared test context"; return; }
        context = gc;
    }
};

SharedContext& shared()
{
    static SharedContext s;
    return s;
}

}

// LeakSanitizer suppressions, by object: memory that Mesa's software driver keeps for
// itself (e.g. a block of a compiled display list) is not ours to free. The sanitizer
// runtime, a shared library, finds this function by name, so it must stay visible.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions()
{
    return "leak:swrast_dri.so\n";
}

namespace kivtest {

kiv::GraphicsContext* GLTestEnvironment::context()
{
    SharedContext& s = shared();
    std::call_once(s.once, [&s]() { s.create(); });
    if (!s.context.valid()) return nullptr;
    if (!s.context->isCurrent() && !s.context->makeCurrent())
    {
        return nullptr;
    }
    return s.context.get();
}

kiv::State* GLTestEnvironment::state()
{
    kiv::GraphicsContext* gc = context();
    return gc ? gc->getState() : nullptr;
}

std::string GLTestEnvironment::failureReason()
{
    SharedContext& s = shared();
    if (s.context.valid() && !s.context->isCurrent())
        return "the shared test context could not be made current on this thread";
    return s.failure;
}

void GLTestEnvironment::resetGL()
{
    if (!context()) return;
    glMatrixMode(GL_TEXTURE);
    glLoadIdentity();
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glViewport(0, 0, kWidth, kHeight);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_LIGHTING);
    glDisable(GL_BLEND);
    glDisable(GL_CULL_FACE);
    glDisable(GL_TEXTURE_2D);
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_STENCIL_TEST);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glDepthMask(GL_TRUE);
    glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    glColor4f(1.0f, 1.0f, 1.0f, 1.0f);
    glDrawBuffer(GL_BACK);
    glReadBuffer(GL_BACK);
    takeGLError();
}

std::array<unsigned char, 4> GLTestEnvironment::readPixel(int x, int y)
{
    std::array<unsigned char, 4> rgba{{0, 0, 0, 0}};
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    return rgba;
}

unsigned int GLTestEnvironment::takeGLError()
{
    GLenum first = GL_NO_ERROR;
    for (int i = 0; i < 64; ++i)
    {
        GLenum error = glGetError();
        if (error == GL_NO_ERROR) break;
        if (first == GL_NO_ERROR) first = error;
    }
    return first;
}

}

int main(int argc, char** argv)
{
    // Line-buffered output survives a sanitizer aborting the process at exit.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    keepSoftwareDriverLoaded();
    ::testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    // Close the shared context before static destruction tears down the libraries.
    if (shared().context.valid()) shared().context->close();
    shared().context = nullptr;
    return result;
}
