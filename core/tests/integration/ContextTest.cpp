/*
 * Takes graphics contexts through their whole life on a real GL driver: traits go in, a context
 * comes out, and it is realized, made current, drawn to, read back, released and closed or
 * destroyed. Some tests borrow the shared test context, others create small pbuffers of their own.
 * The GL calls act on whichever context is current on the calling thread, so the order realize,
 * makeCurrent, GL call matters. Tests that make their own context current on the main thread first
 * set up a guard that brings the shared one back. Expected warnings are counted through a scoped
 * capture.
 */
#include <kiv/Camera>
#include <kiv/GraphicsContext>
#include <kiv/State>

#include "GLTestEnvironment.h"
#include "NotifyCapture.h"

#include <gtest/gtest.h>

#include <GL/gl.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <string>

namespace {

// The size is passed on unchecked, so a test can ask for 0 x -3 on purpose, and callers may alter
// other fields before creating the context. Where a call passes .get() of the returned temporary,
// the traits stay alive until that full expression ends.
kiv::ref_ptr<kiv::GraphicsContext::Traits> pbufferTraits(int width, int height)
{
    kiv::ref_ptr<kiv::GraphicsContext::Traits> traits = new kiv::GraphicsContext::Traits;
    traits->width = width;
    traits->height = height;
    traits->red = traits->green = traits->blue = traits->alpha = 8;
    traits->depth = 24;
    traits->stencil = 8;
    traits->pbuffer = true;
    return traits;
}

std::array<unsigned char, 4> pixel(int x, int y)
{
    return kivtest::GLTestEnvironment::readPixel(x, y);
}

// glGetString returns null on an error, and building a std::string from null is undefined, so null
// becomes an empty string.
std::string glString(GLenum name)
{
    const GLubyte* text = glGetString(name);
    return text ? reinterpret_cast<const char*>(text) : "";
}

// Leaves the shared test context current again after a test switched contexts.
struct RestoreSharedContext
{
    // Being a destructor, this also runs when a failed ASSERT returns early. The tests declare the
    // guard before their own contexts, so it is destroyed last, after those references are
    // dropped.
    ~RestoreSharedContext() { kivtest::GLTestEnvironment::context(); }
};

}

// Sets DISPLAY (or unsets it for null) for one scope.
class ScopedDisplay
{
    public:
        // The old value is copied before the environment changes, because the pointer from getenv
        // may no longer be valid after setenv or unsetenv. The environment belongs to the whole
        // process, so no other thread should be reading it meanwhile.
        explicit ScopedDisplay(const char* value)
        {
            const char* old = std::getenv("DISPLAY");
            _had = old != nullptr;
            if (old) _old = old;
            if (value) setenv("DISPLAY", value, 1);
            else unsetenv("DISPLAY");
        }
        ~ScopedDisplay()
        {
            if (_had) setenv("DISPLAY", _old.c_str(), 1);
            else unsetenv("DISPLAY");
        }

    private:
        // Tells an unset DISPLAY from one set to the empty string: _old is empty in both cases,
        // but only the second is put back with setenv.
        bool _had = false;
        std::string _old;
};

TEST(GraphicsContext, TraitsDefaults)
{
    // Traits read DISPLAY when constructed, so it is unset first; otherwise the ":0.0" expected
    // below would depend on the machine running the test.
    ScopedDisplay noDisplay(nullptr);
    kiv::ref_ptr<kiv::GraphicsContext::Traits> traits = new kiv::GraphicsContext::Traits;
    EXPECT_EQ(traits->width, 0);
    EXPECT_EQ(traits->height, 0);
    EXPECT_EQ(traits->red + traits->green + traits->blue + traits->alpha + traits->depth + traits->stencil, 0u);
    EXPECT_EQ(traits->samples + traits->sampleBuffers + traits->level + traits->face, 0u);
    EXPECT_EQ(traits->target, 0u);
    EXPECT_EQ(traits->format, 0u);
    EXPECT_FALSE(traits->pbuffer);
    EXPECT_FALSE(traits->doubleBuffer);
    EXPECT_FALSE(traits->windowDecoration);
    EXPECT_FALSE(traits->mipMapGeneration);
    EXPECT_FALSE(traits->quadBufferStereo);
    EXPECT_EQ(traits->sharedContext, nullptr);
    EXPECT_EQ(traits->displayName(), ":0.0");
    // The name is put together as host:display.screen from the current fields, so changes made
    // after construction show up: "host", 2 and 1 give "host:2.1".
    traits->hostName = "host";
    traits->displayNum = 2;
    traits->screenNum = 1;
    EXPECT_EQ(traits->displayName(), "host:2.1");
}

TEST(GraphicsContext, CreateRealizeMakeCurrentAndClose)
{
    RestoreSharedContext restore;
    kiv::ref_ptr<kiv::GraphicsContext::Traits> traits = pbufferTraits(32, 16);
    kiv::ref_ptr<kiv::GraphicsContext> gc = kiv::GraphicsContext::createGraphicsContext(traits.get());
    ASSERT_TRUE(gc.valid());
    EXPECT_EQ(gc->getTraits(), traits.get());
    EXPECT_FALSE(gc->isRealized());
    EXPECT_FALSE(gc->isCurrent());

    ASSERT_TRUE(gc->realize());
    EXPECT_TRUE(gc->isRealized());
    EXPECT_TRUE(gc->realize()) << "realizing twice is harmless";
    ASSERT_TRUE(gc->makeCurrent());
    EXPECT_TRUE(gc->isCurrent());
    EXPECT_EQ(kiv::GraphicsContext::getCurrentContext(), gc.get());

    EXPECT_NE(glString(GL_VERSION).find("Compatibility Profile"), std::string::npos) << glString(GL_VERSION);
    EXPECT_FALSE(glString(GL_RENDERER).empty());

    // The default framebuffer has the pbuffer's size and the requested bits.
    GLint viewport[4] = {0, 0, 0, 0};
    // GL sets the viewport to the surface's size when a context is first made current, so width
    // and height (elements 2 and 3) reveal the pbuffer's real size. This must be read before
    // anything calls glViewport.
    glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ(viewport[2], 32);
    EXPECT_EQ(viewport[3], 16);
    GLint bits = 0;
    glGetIntegerv(GL_STENCIL_BITS, &bits);
    // The requested bit counts are minimums; the chosen configuration may have more.
    EXPECT_GE(bits, 8);
    glGetIntegerv(GL_DEPTH_BITS, &bits);
    EXPECT_GE(bits, 24);

    // The fixed-function matrix stack works (it would fail in a core profile).
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));

    ASSERT_NE(gc->getState(), nullptr);
    EXPECT_EQ(gc->getState()->getGraphicsContext(), gc.get());

    EXPECT_TRUE(gc->releaseContext());
    EXPECT_FALSE(gc->isCurrent());
    EXPECT_FALSE(gc->releaseContext()) << "not current any more";

    gc->close();
    EXPECT_FALSE(gc->isRealized());
    {
        // The capture lives in its own block so that it counts only the warning of this one
        // makeCurrent on a closed context.
        kivtest::NotifyCapture capture;
        EXPECT_FALSE(gc->makeCurrent());
        EXPECT_EQ(capture.count(kiv::WARN, "not realized"), 1);
    }
    // A closed context can be realized again.
    ASSERT_TRUE(gc->realize());
    EXPECT_TRUE(gc->makeCurrent());
    gc->close();
}

TEST(GraphicsContext, PbufferClearColourReadsBack)
{
    KIVTEST_REQUIRE_GL_CONTEXT(gc);
    kivtest::GLTestEnvironment::resetGL();
    // Expected bytes are the colour times 255: 0.2 gives 51, 0.4 gives 102 and 0.6 gives 153. The
    // comparison allows a difference of 1 for the driver's rounding.
    const struct { float r, g, b; std::array<unsigned char, 4> expected; } colours[] = {
        {1.0f, 0.0f, 0.0f, {{255, 0, 0, 255}}},
        {0.0f, 1.0f, 0.0f, {{0, 255, 0, 255}}},
        {0.0f, 0.0f, 1.0f, {{0, 0, 255, 255}}},
        {0.2f, 0.4f, 0.6f, {{51, 102, 153, 255}}},
    };
    for (const auto& c : colours)
    {
        glClearColor(c.r, c.g, c.b, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        // Two opposite corners and one inner point are sampled; 63,63 needs a shared surface of at
        // least 64 x 64.
        for (auto xy : {std::array<int, 2>{{0, 0}}, std::array<int, 2>{{63, 63}}, std::array<int, 2>{{20, 41}}})
        {
            auto p = pixel(xy[0], xy[1]);
            for (int i = 0; i < 4; ++i) EXPECT_NEAR(p[i], c.expected[i], 1) << "channel " << i << " at " << xy[0] << "," << xy[1];
        }
    }
    // A scissored clear changes only its rectangle.
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glEnable(GL_SCISSOR_TEST);
    // The box covers x and y from 10 to 14. Of the points read below, 12,12 lies inside, 9,12 is
    // one column left of it and 15,15 is just past the far corner, so an edge that is off by one
    // would show.
    glScissor(10, 10, 5, 5);
    glClearColor(1, 1, 1, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
    EXPECT_EQ(pixel(12, 12)[0], 255);
    EXPECT_EQ(pixel(9, 12)[0], 0);
    EXPECT_EQ(pixel(15, 15)[0], 0);
    EXPECT_EQ(kivtest::GLTestEnvironment::takeGLError(), unsigned(GL_NO_ERROR));
}

TEST(GraphicsContext, ClearUsesTheContextsColourAndMask)
{
    KIVTEST_REQUIRE_GL_CONTEXT(gc);
    kivtest::GLTestEnvironment::resetGL();
    const float* defaultColour = gc->getClearColor();
    EXPECT_FLOAT_EQ(defaultColour[0], 0.1f);
    EXPECT_FLOAT_EQ(defaultColour[3], 1.0f);
    EXPECT_EQ(gc->getClearMask(), unsigned(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT));

    gc->setClearColor(0.0f, 1.0f, 1.0f, 1.0f);
    gc->clear();
    auto p = pixel(5, 5);
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[1], 255);
    EXPECT_EQ(p[2], 255);
    // The clear colour is kept in the context object, which outlives this test. Without putting it
    // back, the default check above would fail if the test were run again in the same process.
    gc->setClearColor(0.1f, 0.1f, 0.1f, 1.0f);
    kivtest::GLTestEnvironment::resetGL();
}

TEST(GraphicsContext, TwoContextsKeepTheirOwnPixels)
{
    RestoreSharedContext restore;
    kiv::ref_ptr<kiv::GraphicsContext> a = kiv::GraphicsContext::createGraphicsContext(pbufferTraits(8, 8).get());
    kiv::ref_ptr<kiv::GraphicsContext> b = kiv::GraphicsContext::createGraphicsContext(pbufferTraits(8, 8).get());
    ASSERT_TRUE(a.valid() && b.valid());
    ASSERT_TRUE(a->realize() && b->realize());
    EXPECT_NE(a->getState()->getContextID(), b->getState()->getContextID());

    ASSERT_TRUE(a->makeCurrent());
    glClearColor(1, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ASSERT_TRUE(b->makeCurrent());
    // A thread has one current context, so making b current displaces a without a call to
    // releaseContext.
    EXPECT_FALSE(a->isCurrent());
    glClearColor(0, 1, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);

    // Going back to a after b was cleared is the real check: had both shared one surface, green
    // would be read here instead of red.
    ASSERT_TRUE(a->makeCurrent());
    EXPECT_EQ(pixel(3, 3)[0], 255);
    EXPECT_EQ(pixel(3, 3)[1], 0);
    ASSERT_TRUE(b->makeCurrent());
    EXPECT_EQ(pixel(3, 3)[0], 0);
    EXPECT_EQ(pixel(3, 3)[1], 255);
    b->releaseContext();
}

TEST(GraphicsContext, ContextIdsAndRegistry)
{
    RestoreSharedContext restore;
    kiv::ref_ptr<kiv::GraphicsContext> a = kiv::GraphicsContext::createGraphicsContext(pbufferTraits(4, 4).get());
    ASSERT_TRUE(a.valid());
    ASSERT_TRUE(a->realize());
    const unsigned int idA = a->getState()->getContextID();
    EXPECT_LE(idA, kiv::GraphicsContext::getMaxContextID());

    // A context sharing GL objects shares the id they are kept under.
    kiv::ref_ptr<kiv::GraphicsContext::Traits> sharedTraits = pbufferTraits(4, 4);
    sharedTraits->sharedContext = a.get();
    kiv::ref_ptr<kiv::GraphicsContext> shared = kiv::GraphicsContext::createGraphicsContext(sharedTraits.get());
    ASSERT_TRUE(shared.valid());
    ASSERT_TRUE(shared->realize());
    EXPECT_EQ(shared->getState()->getContextID(), idA);
    // The list of sharing contexts leaves out the one asked, hence 1, while the registry lookup by
    // id counts both, hence 2.
    auto sharing = a->getSharedContexts();
    ASSERT_EQ(sharing.size(), 1u);
    EXPECT_EQ(sharing[0], shared.get());
    EXPECT_EQ(kiv::GraphicsContext::getRegisteredGraphicsContexts(idA).size(), 2u);

    // Objects of one are visible in the other.
    ASSERT_TRUE(a->makeCurrent());
    GLuint texture = 0;
    glGenTextures(1, &texture);
    // A name from glGenTextures becomes a texture only once it is bound, so glIsTexture below
    // would answer false without this bind.
    glBindTexture(GL_TEXTURE_2D, texture);
    const unsigned char texel[4] = {1, 2, 3, 4};
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, texel);
    // The upload has to be complete before another context relies on the shared texture.
    glFinish();
    ASSERT_TRUE(shared->makeCurrent());
    EXPECT_EQ(glIsTexture(texture), GLboolean(GL_TRUE));
    glDeleteTextures(1, &texture);
    shared->releaseContext();

    kiv::ref_ptr<kiv::GraphicsContext> other = kiv::GraphicsContext::createGraphicsContext(pbufferTraits(4, 4).get());
    ASSERT_TRUE(other.valid());
    // Both a and the context sharing with it still hold idA, so an unrelated context must get a
    // different id.
    EXPECT_GT(other->getState()->getContextID(), idA);

    // Only the address is kept, for comparison; it must not be dereferenced once the reference
    // below is dropped.
    kiv::GraphicsContext* raw = other.get();
    other = nullptr;
    for (kiv::GraphicsContext* gc : kiv::GraphicsContext::getAllRegisteredGraphicsContexts())
        EXPECT_NE(gc, raw) << "a destroyed context stays registered";
}

TEST(GraphicsContext, ProcAddressOfKnownAndUnknownFunctions)
{
    KIVTEST_REQUIRE_GL_CONTEXT(gc);
    EXPECT_NE(gc->getProcAddress("glGenBuffers"), nullptr);
    EXPECT_NE(gc->getProcAddress("glBindFramebuffer"), nullptr);
    // An empty name and a null name both give null.
    EXPECT_EQ(gc->getProcAddress(""), nullptr);
    EXPECT_EQ(gc->getProcAddress(nullptr), nullptr);
}

// Each block has its own capture, so a count covers that case alone, from creation through
// realize.
TEST(GraphicsContext, BadTraitsWarnAndNeverCrash)
{
    RestoreSharedContext restore;
    {
        kivtest::NotifyCapture capture;
        EXPECT_EQ(kiv::GraphicsContext::createGraphicsContext(nullptr), nullptr);
        EXPECT_EQ(capture.count(kiv::WARN, "null traits"), 1);
    }
    {
        // A pbuffer of no size still gets a usable 1 x 1 surface, with a warning.
        kivtest::NotifyCapture capture;
        // Width 0 and height -3 are both out of range, yet one warning is expected for the pair.
        kiv::ref_ptr<kiv::GraphicsContext> gc = kiv::GraphicsContext::createGraphicsContext(pbufferTraits(0, -3).get());
        ASSERT_TRUE(gc.valid());
        EXPECT_TRUE(gc->realize());
        EXPECT_EQ(capture.count(kiv::WARN, "not positive"), 1);
        EXPECT_TRUE(gc->makeCurrent());
        gc->close();
    }
    {
        kivtest::NotifyCapture capture;
        kiv::ref_ptr<kiv::GraphicsContext::Traits> traits = pbufferTraits(4, 4);
        // A version that cannot be parsed is not fatal: the context is still realized, after one
        // warning.
        traits->glContextVersion = "banana";
        kiv::ref_ptr<kiv::GraphicsContext> gc = kiv::GraphicsContext::createGraphicsContext(traits.get());
        ASSERT_TRUE(gc.valid());
        EXPECT_TRUE(gc->realize());
        EXPECT_EQ(capture.count(kiv::WARN, "banana"), 1);
    }
    {
        // No configuration has 64-bit colour channels.
        kivtest::NotifyCapture capture;
        kiv::ref_ptr<kiv::GraphicsContext::Traits> traits = pbufferTraits(4, 4);
        traits->red = 64;
        kiv::ref_ptr<kiv::GraphicsContext> gc = kiv::GraphicsContext::createGraphicsContext(traits.get());
        ASSERT_TRUE(gc.valid());
        // The impossible request shows up here and not at creation, which still returns a valid
        // object. After that, makeCurrent reports false and swapBuffers, whose outcome is not
        // checked, merely has to return.
        EXPECT_FALSE(gc->realize());
        EXPECT_FALSE(gc->isRealized());
        EXPECT_EQ(capture.count(kiv::WARN, "no EGL configuration"), 1);
        EXPECT_FALSE(gc->makeCurrent());
        gc->swapBuffers();
    }
}

TEST(GraphicsContext, RequestedLegacyVersionStillDrawsFixedFunction)
{
    RestoreSharedContext restore;
    kiv::ref_ptr<kiv::GraphicsContext::Traits> traits = pbufferTraits(4, 4);
    // GL 2.1 predates the split into core and compatibility profiles, so the matrix calls below
    // belong to it.
    traits->glContextVersion = "2.1";
    kiv::ref_ptr<kiv::GraphicsContext> gc = kiv::GraphicsContext::createGraphicsContext(traits.get());
    ASSERT_TRUE(gc.valid());
    ASSERT_TRUE(gc->realize());
    ASSERT_TRUE(gc->makeCurrent());
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    gc->close();
}

TEST(GraphicsContext, TraitsTakeTheDisplayFromTheEnvironment)
{
    // The form is host:display.screen. A missing screen counts as 0, as in ":7", and text without
    // a colon or with a display that is not a number leaves the empty host and zeros.
    const struct { const char* value; const char* host; int display; int screen; } cases[] = {
        {":7", "", 7, 0},
        {":3.1", "", 3, 1},
        {"somehost:12.2", "somehost", 12, 2},
        {"garbage", "", 0, 0},
        {":x", "", 0, 0},
    };
    for (const auto& c : cases)
    {
        // Must come before the traits, whose constructor reads the variable; the old value returns
        // at the end of each pass.
        ScopedDisplay display(c.value);
        kiv::ref_ptr<kiv::GraphicsContext::Traits> traits = new kiv::GraphicsContext::Traits;
        EXPECT_EQ(traits->hostName, c.host) << c.value;
        EXPECT_EQ(traits->displayNum, c.display) << c.value;
        EXPECT_EQ(traits->screenNum, c.screen) << c.value;
    }
}

TEST(GraphicsContext, WindowTraitsWithoutReachableDisplayGiveNull)
{
    // With DISPLAY unset, the host stays empty and only the display number set below decides where
    // to connect. The pbuffer flag is left false, so this asks for a window.
    ScopedDisplay noDisplay(nullptr);
    kiv::ref_ptr<kiv::GraphicsContext::Traits> traits = new kiv::GraphicsContext::Traits;
    traits->width = 16;
    traits->height = 16;
    traits->displayNum = 99;   // no X server listens there
    kivtest::NotifyCapture capture;
    kiv::ref_ptr<kiv::GraphicsContext> gc = kiv::GraphicsContext::createGraphicsContext(traits.get());
    EXPECT_FALSE(gc.valid());
    EXPECT_EQ(capture.count(kiv::WARN, "GraphicsContext"), 0) << "an absent display is not misuse";
}

TEST(GraphicsContext, CamerasAttachInOrderAndDetach)
{
    kiv::ref_ptr<kiv::GraphicsContext> gc = kiv::GraphicsContext::createGraphicsContext(pbufferTraits(4, 4).get());
    ASSERT_TRUE(gc.valid());
    kiv::ref_ptr<kiv::Camera> first = new kiv::Camera;
    kiv::ref_ptr<kiv::Camera> second = new kiv::Camera;
    // Setting the context on a camera also enters it in the context's list, so the four calls here
    // leave two cameras, in the order they were attached. The context need not be realized for
    // this.
    first->setGraphicsContext(gc.get());
    second->setGraphicsContext(gc.get());
    gc->addCamera(first.get());     // already attached: not added twice
    gc->addCamera(nullptr);
    ASSERT_EQ(gc->getCameras().size(), 2u);
    EXPECT_EQ(gc->getCameras().front(), first.get());
    EXPECT_EQ(gc->getCameras().back(), second.get());

    first->setGraphicsContext(nullptr);
    ASSERT_EQ(gc->getCameras().size(), 1u);
    EXPECT_EQ(gc->getCameras().front(), second.get());
    // This drops the last owning reference; the context's list must not keep a camera alive, or
    // the list would not become empty.
    second = nullptr;   // a camera that goes away detaches itself
    EXPECT_TRUE(gc->getCameras().empty());
}

// The step variable, guarded by the mutex, fixes the order: the worker makes a current and sets 1,
// the main thread destroys a and sets 2, then the worker looks at its current context. The main
// thread never makes a or b current, so no guard is needed.
TEST(GraphicsContext, ContextDestroyedWhileCurrentElsewhereIsForgotten)
{
    kiv::ref_ptr<kiv::GraphicsContext> a = kiv::GraphicsContext::createGraphicsContext(pbufferTraits(4, 4).get());
    kiv::ref_ptr<kiv::GraphicsContext> b = kiv::GraphicsContext::createGraphicsContext(pbufferTraits(4, 4).get());
    ASSERT_TRUE(a.valid() && b.valid());
    ASSERT_TRUE(a->realize() && b->realize());

    std::mutex mutex;
    std::condition_variable condition;
    int step = 0;
    bool currentBefore = false, forgotten = false, switched = false;
    // The worker only records its results in the flags; they are checked after join, which makes
    // its writes visible to the main thread.
    std::thread worker([&]() {
        currentBefore = a->makeCurrent() && kiv::GraphicsContext::getCurrentContext() == a.get();
        {
            std::unique_lock<std::mutex> lock(mutex);
            step = 1;
            condition.notify_all();
            // Waiting gives up the mutex, which lets the main thread see step 1 and go on. The
            // predicate guards against spurious wakeups.
            condition.wait(lock, [&]() { return step == 2; });
        }
        // The context was destroyed on the main thread meanwhile.
        forgotten = kiv::GraphicsContext::getCurrentContext() == nullptr;
        // Switching must still work after the previously current context has vanished. It is
        // released again so that b is not left current on a thread that is ending.
        switched = b->makeCurrent();
        b->releaseContext();
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        condition.wait(lock, [&]() { return step == 1; });
    }
    // The worker is held until step 2, so it cannot use a while the reference is being dropped.
    a = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        step = 2;
    }
    condition.notify_all();
    worker.join();
    EXPECT_TRUE(currentBefore);
    EXPECT_TRUE(forgotten);
    EXPECT_TRUE(switched);
}
