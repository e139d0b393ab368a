// Context ids over the life of contexts: an id is handed out again once its context is gone,
// the GL data kept under it (deletion queue, extension table) goes with the GL context, objects
// drawn under an id reused later start afresh there, and two contexts drawing one scene at the
// same time (each on its own thread) both get it right.
#include <kiv/Array>
#include <kiv/ContextData>
#include <kiv/FrameBufferObject>
#include <kiv/GLExtensions>
#include <kiv/GLObjects>
#include <kiv/Geometry>
#include <kiv/GraphicsContext>
#include <kiv/Image>
#include <kiv/PrimitiveSet>
#include <kiv/Program>
#include <kiv/RefMatrix>
#include <kiv/RenderInfo>
#include <kiv/State>
#include <kiv/StateSet>
#include <kiv/TexEnv>
#include <kiv/Texture2D>
#include <kiv/Uniform>

#include "GLTestEnvironment.h"

#include <gtest/gtest.h>

#include <GL/gl.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

const int kSize = 16;

kiv::ref_ptr<kiv::GraphicsContext> makeContext()
{
    kiv::ref_ptr<kiv::GraphicsContext::Traits> traits = new kiv::GraphicsContext::Traits;
    traits->width = kSize;
    traits->height = kSize;
    traits->red = traits->green = traits->blue = traits->alpha = 8;
    traits->depth = 24;
    traits->pbuffer = true;
    return kiv::GraphicsContext::createGraphicsContext(traits.get());
}

// The test binary's shared context is made current again when a test is done.
struct RestoreSharedContext
{
    ~RestoreSharedContext() { kivtest::GLTestEnvironment::context(); }
};

std::array<unsigned char, 4> centrePixel()
{
    std::array<unsigned char, 4> p{{0, 0, 0, 0}};
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(kSize / 2, kSize / 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p.data());
    return p;
}

// A quad over the whole viewport through vertex arrays, textured with a one-texel image.
kiv::ref_ptr<kiv::Geometry> makeQuad(bool displayList, bool bufferObjects)
{
    kiv::ref_ptr<kiv::Geometry> geometry = new kiv::Geometry;
    kiv::ref_ptr<kiv::Vec3Array> vertices = new kiv::Vec3Array;
    vertices->push_back(kiv::Vec3(-1.0f, -1.0f, 0.0f));
    vertices->push_back(kiv::Vec3(1.0f, -1.0f, 0.0f));
    vertices->push_back(kiv::Vec3(1.0f, 1.0f, 0.0f));
    vertices->push_back(kiv::Vec3(-1.0f, 1.0f, 0.0f));
    geometry->setVertexArray(vertices.get());
    kiv::ref_ptr<kiv::Vec2Array> texcoords = new kiv::Vec2Array;
    for (int i = 0; i < 4; ++i) texcoords->push_back(kiv::Vec2(0.5f, 0.5f));
    geometry->setTexCoordArray(0, texcoords.get());
    geometry->addPrimitiveSet(new kiv::DrawArrays(GL_QUADS, 0, 4));
    geometry->setUseDisplayList(displayList);
    geometry->setUseVertexBufferObjects(bufferObjects);
    return geometry;
}

kiv::ref_ptr<kiv::StateSet> makeTexturedState(unsigned char r, unsigned char g, unsigned char b)
{
    kiv::ref_ptr<kiv::Image> image = new kiv::Image;
    image->allocateImage(1, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE);
    image->data()[0] = r;
    image->data()[1] = g;
    image->data()[2] = b;
    image->data()[3] = 255;
    kiv::ref_ptr<kiv::Texture2D> texture = new kiv::Texture2D(image.get());
    texture->setFilter(kiv::Texture::MIN_FILTER, kiv::Texture::NEAREST);
    texture->setFilter(kiv::Texture::MAG_FILTER, kiv::Texture::NEAREST);
    kiv::ref_ptr<kiv::StateSet> stateset = new kiv::StateSet;
    stateset->setTextureAttributeAndModes(0, texture.get(), kiv::StateAttribute::ON);
    stateset->setTextureAttribute(0, new kiv::TexEnv(kiv::TexEnv::REPLACE));
    return stateset;
}

// Clears, draws the drawable with the state set through the state, reads the centre back.
std::array<unsigned char, 4> drawFrame(kiv::State& state, const kiv::Drawable& drawable, const kiv::StateSet* stateset)
{
    glViewport(0, 0, kSize, kSize);
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    kiv::ref_ptr<kiv::RefMatrixd> identity = new kiv::RefMatrixd;
    state.applyProjectionMatrix(identity.get());
    state.applyModelViewMatrix(identity.get());
    state.pushStateSet(stateset);
    state.apply();
    kiv::RenderInfo renderInfo(&state, nullptr);
    drawable.draw(renderInfo);
    state.popStateSet();
    state.apply();
    return centrePixel();
}


// Clears a frame buffer object of one colour attachment to a colour through the state and
// reads its centre back (zeros when the frame buffer is not complete); frame buffer 0 is bound
// again on return.
std::array<unsigned char, 4> clearIntoFrameBuffer(kiv::State& state, const kiv::FrameBufferObject& fbo, float green)
{
    std::array<unsigned char, 4> p{{0, 0, 0, 0}};
    fbo.apply(state);
    kiv::FBOExtensions* ext = kiv::FBOExtensions::instance(state.getContextID(), true);
    if (ext && ext->isSupported() && ext->glCheckFramebufferStatusEXT(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE)
    {
        glViewport(0, 0, kSize, kSize);
        glClearColor(0.0f, green, 0.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        p = centrePixel();
    }
    while (glGetError() != GL_NO_ERROR) {}
    if (ext && ext->glBindFramebufferEXT) ext->glBindFramebufferEXT(GL_FRAMEBUFFER, 0);
    return p;
}

kiv::ref_ptr<kiv::FrameBufferObject> makeColourFrameBuffer()
{
    kiv::ref_ptr<kiv::FrameBufferObject> fbo = new kiv::FrameBufferObject;
    fbo->setAttachment(kiv::Camera::COLOR_BUFFER0, kiv::FrameBufferAttachment(new kiv::RenderBuffer(kSize, kSize, GL_RGBA8)));
    return fbo;
}

}

TEST(ContextLifetime, IdOfADestroyedContextIsHandedOutAgain)
{
    RestoreSharedContext restore;
    kiv::ref_ptr<kiv::GraphicsContext> first = makeContext();
    ASSERT_TRUE(first.valid());
    const unsigned int id = first->getState()->getContextID();
    EXPECT_EQ(kiv::getContextIDUsageCount(id), 1u);
    first = nullptr;
    EXPECT_EQ(kiv::getContextIDUsageCount(id), 0u);

    kiv::ref_ptr<kiv::GraphicsContext> second = makeContext();
    ASSERT_TRUE(second.valid());
    EXPECT_EQ(second->getState()->getContextID(), id);

    // A context sharing objects keeps the id in use after the first one is gone.
    kiv::ref_ptr<kiv::GraphicsContext::Traits> traits = new kiv::GraphicsContext::Traits(*second->getTraits());
    traits->sharedContext = second.get();
    kiv::ref_ptr<kiv::GraphicsContext> sharing = kiv::GraphicsContext::createGraphicsContext(traits.get());
    ASSERT_TRUE(sharing.valid());
    EXPECT_EQ(kiv::getContextIDUsageCount(id), 2u);
    second = nullptr;
    EXPECT_EQ(kiv::getContextIDUsageCount(id), 1u);
    kiv::ref_ptr<kiv::GraphicsContext> third = makeContext();
    ASSERT_TRUE(third.valid());
    EXPECT_NE(third->getState()->getContextID(), id);
}

TEST(ContextLifetime, ClosingDropsTheDeletionQueueAndTheExtensionTable)
{
    RestoreSharedContext restore;
    kiv::ref_ptr<kiv::GraphicsContext> gc = makeContext();
    ASSERT_TRUE(gc.valid());
    ASSERT_TRUE(gc->realize());
    ASSERT_TRUE(gc->makeCurrent());
    const unsigned int id = gc->getState()->getContextID();
    ASSERT_NE(gc->getState()->getGLExtensions(), nullptr);
    ASSERT_NE(kiv::GLExtensions::Get(id, false), nullptr);
    kiv::isGLExtensionSupported(id, "");   // primes the extension-name cache
    kiv::scheduleGLObjectForDeletion(id, kiv::GLObjectKind::TEXTURE, 12345);
    ASSERT_EQ(kiv::getNumGLObjectsScheduledForDeletion(id), 1u);

    gc->close();
    EXPECT_EQ(kiv::getNumGLObjectsScheduledForDeletion(id), 0u) << "the objects went with the GL context";
    EXPECT_EQ(kiv::GLExtensions::Get(id, false), nullptr) << "the table described a GL context that is gone";

    // Realized again, the context sets up a table of its new GL context.
    ASSERT_TRUE(gc->realize());
    ASSERT_TRUE(gc->makeCurrent());
    const kiv::GLExtensions* table = gc->getState()->getGLExtensions();
    ASSERT_NE(table, nullptr);
    EXPECT_TRUE(table->isInitialized());
    EXPECT_EQ(kiv::GLExtensions::Get(id, false), table);
    gc->close();
}

TEST(ContextLifetime, RepeatedOpenAndCloseKeepsOneIdAndNoTables)
{
    RestoreSharedContext restore;
    unsigned int firstID = ~0u;
    for (int cycle = 0; cycle < 40; ++cycle)
    {
        kiv::ref_ptr<kiv::GraphicsContext> gc = makeContext();
        ASSERT_TRUE(gc.valid());
        ASSERT_TRUE(gc->realize());
        ASSERT_TRUE(gc->makeCurrent());
        const unsigned int id = gc->getState()->getContextID();
        if (cycle == 0) firstID = id;
        ASSERT_EQ(id, firstID) << "cycle " << cycle;
        gc->getState()->initializeExtensionProcs();
        kiv::scheduleGLObjectForDeletion(id, kiv::GLObjectKind::BUFFER_OBJECT, 7);
        gc = nullptr;
        ASSERT_EQ(kiv::GLExtensions::Get(id, false), nullptr) << "cycle " << cycle;
        ASSERT_EQ(kiv::getNumGLObjectsScheduledForDeletion(id), 0u) << "cycle " << cycle;
    }
}

// Objects that drew in a context keep names of its GL objects; when the id comes back with a
// new GL context those names mean nothing there, so the objects must make theirs anew.
TEST(ContextLifetime, ObjectsDrawnUnderAReusedIdStartAfresh)
{
    RestoreSharedContext restore;
    struct Case { const char* name; bool displayList; bool bufferObjects; };
    const Case cases[] = {
        {"vertex arrays", false, false},
        {"display list", true, false},
        {"buffer objects", false, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        kiv::ref_ptr<kiv::Geometry> quad = makeQuad(c.displayList, c.bufferObjects);
        kiv::ref_ptr<kiv::StateSet> stateset = makeTexturedState(0, 255, 0);

        unsigned int id = 0;
        {
            kiv::ref_ptr<kiv::GraphicsContext> first = makeContext();
            ASSERT_TRUE(first.valid() && first->realize() && first->makeCurrent());
            id = first->getState()->getContextID();
            // A few textures first, so the quad's texture name is not the first one a new
            // context would hand out.
            GLuint padding[3];
            glGenTextures(3, padding);
            const auto p = drawFrame(*first->getState(), *quad, stateset.get());
            EXPECT_EQ(p[1], 255);
            EXPECT_EQ(p[0], 0);
        }
        kiv::ref_ptr<kiv::GraphicsContext> second = makeContext();
        ASSERT_TRUE(second.valid() && second->realize() && second->makeCurrent());
        ASSERT_EQ(second->getState()->getContextID(), id);
        const auto p = drawFrame(*second->getState(), *quad, stateset.get());
        EXPECT_EQ(p[0], 0);
        EXPECT_EQ(p[1], 255) << "the texture was not made again in the new context";
        EXPECT_EQ(p[2], 0);
        quad->releaseGLObjects(second->getState());
        stateset->releaseGLObjects(second->getState());
        kiv::flushAllDeletedGLObjects(id);
    }
}

// Two contexts, each current on a thread of its own, draw the same geometry, texture and
// program at the same time. Every object's per-context storage is touched by both threads.
TEST(ContextLifetime, TwoContextsDrawTheSameSceneAtOnce)
{
    RestoreSharedContext restore;
    kiv::ref_ptr<kiv::Geometry> quads[2] = {makeQuad(false, true), makeQuad(true, false)};
    kiv::ref_ptr<kiv::StateSet> stateset = makeTexturedState(255, 0, 0);

    // A program that scales the texel by a uniform.
    kiv::ref_ptr<kiv::Program> program = new kiv::Program;
    program->addShader(new kiv::Shader(kiv::Shader::VERTEX,
        "#version 120\nvoid main() { gl_TexCoord[0] = gl_MultiTexCoord0; gl_Position = gl_Vertex; }\n"));
    program->addShader(new kiv::Shader(kiv::Shader::FRAGMENT,
        "#version 120\nuniform sampler2D tex; uniform float scale;\n"
        "void main() { gl_FragColor = texture2D(tex, gl_TexCoord[0].st) * scale; }\n"));
    kiv::ref_ptr<kiv::StateSet> programmed = new kiv::StateSet(*stateset);
    programmed->setAttributeAndModes(program.get(), kiv::StateAttribute::ON);
    programmed->addUniform(new kiv::Uniform("tex", 0));
    programmed->addUniform(new kiv::Uniform("scale", 0.5f));

    kiv::ref_ptr<kiv::GraphicsContext> contexts[2] = {makeContext(), makeContext()};
    ASSERT_TRUE(contexts[0].valid() && contexts[1].valid());
    ASSERT_NE(contexts[0]->getState()->getContextID(), contexts[1]->getState()->getContextID());
    for (auto& gc : contexts) ASSERT_TRUE(gc->realize());

    std::atomic<int> failures(0);
    std::atomic<int> ready(0);
    auto drawLoop = [&](kiv::GraphicsContext* gc)
    {
        if (!gc->makeCurrent()) { ++failures; return; }
        ++ready;
        while (ready.load() < 2) std::this_thread::yield();
        for (int frame = 0; frame < 20; ++frame)
        {
            const kiv::Geometry& quad = *quads[frame % 2];
            const auto plain = drawFrame(*gc->getState(), quad, stateset.get());
            if (plain[0] != 255 || plain[1] != 0) ++failures;
            const auto scaled = drawFrame(*gc->getState(), quad, programmed.get());
            if (scaled[0] < 126 || scaled[0] > 129 || scaled[1] != 0) ++failures;
        }
        for (auto& quad : quads) quad->releaseGLObjects(gc->getState());
        stateset->releaseGLObjects(gc->getState());
        programmed->releaseGLObjects(gc->getState());
        kiv::flushAllDeletedGLObjects(gc->getState()->getContextID());
        gc->releaseContext();
    };
    std::thread a(drawLoop, contexts[0].get());
    std::thread b(drawLoop, contexts[1].get());
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
}

// The frame-buffer-object table is built from one GL context's extension table: once the
// context is gone, a new context given the same id builds its own instead of inheriting it.
TEST(ContextLifetime, ClosingDropsTheFrameBufferObjectTable)
{
    RestoreSharedContext restore;
    unsigned int id = 0;
    {
        kiv::ref_ptr<kiv::GraphicsContext> first = makeContext();
        ASSERT_TRUE(first.valid() && first->realize() && first->makeCurrent());
        id = first->getState()->getContextID();
        kiv::FBOExtensions* table = kiv::FBOExtensions::instance(id, true);
        ASSERT_NE(table, nullptr);
        EXPECT_TRUE(table->isSupported());
        EXPECT_EQ(kiv::FBOExtensions::instance(id, false), table);
    }
    EXPECT_EQ(kiv::FBOExtensions::instance(id, false), nullptr) << "the table described a GL context that is gone";

    kiv::ref_ptr<kiv::GraphicsContext> second = makeContext();
    ASSERT_TRUE(second.valid() && second->realize() && second->makeCurrent());
    ASSERT_EQ(second->getState()->getContextID(), id);
    EXPECT_EQ(kiv::FBOExtensions::instance(id, false), nullptr);
    // The new context's extension table says no frame buffers: its FBO table must say so too.
    kiv::GLExtensions* ext = kiv::GLExtensions::Get(id, true);
    ASSERT_NE(ext, nullptr);
    ext->isFrameBufferObjectSupported = false;
    kiv::FBOExtensions* table = kiv::FBOExtensions::instance(id, true);
    ASSERT_NE(table, nullptr);
    EXPECT_FALSE(table->isSupported());
    second->close();
    EXPECT_EQ(kiv::FBOExtensions::instance(id, false), nullptr);
}

// A frame buffer and its render buffer applied in a context keep that context's GL names;
// under the id reused by a new context they make theirs again.
TEST(ContextLifetime, FrameBuffersAppliedUnderAReusedIdStartAfresh)
{
    RestoreSharedContext restore;
    kiv::ref_ptr<kiv::FrameBufferObject> fbo = makeColourFrameBuffer();
    unsigned int id = 0;
    {
        kiv::ref_ptr<kiv::GraphicsContext> first = makeContext();
        ASSERT_TRUE(first.valid() && first->realize() && first->makeCurrent());
        id = first->getState()->getContextID();
        // A few names first, so the objects' names are not the first a new context hands out.
        GLuint padding[3];
        kiv::FBOExtensions* ext = kiv::FBOExtensions::instance(id, true);
        ASSERT_TRUE(ext && ext->isSupported());
        ext->glGenFramebuffersEXT(3, padding);
        ext->glGenRenderbuffersEXT(3, padding);
        EXPECT_EQ(clearIntoFrameBuffer(*first->getState(), *fbo, 1.0f)[1], 255);
    }
    kiv::ref_ptr<kiv::GraphicsContext> second = makeContext();
    ASSERT_TRUE(second.valid() && second->realize() && second->makeCurrent());
    ASSERT_EQ(second->getState()->getContextID(), id);
    const auto p = clearIntoFrameBuffer(*second->getState(), *fbo, 1.0f);
    EXPECT_EQ(p[1], 255) << "the frame buffer was not made again in the new context";
    EXPECT_EQ(p[3], 255);
    fbo->releaseGLObjects(second->getState());
    kiv::flushAllDeletedGLObjects(id);
}

// Two contexts, each current on a thread of its own, apply the same frame buffer object at the
// same time; each gets a complete frame buffer of its own.
TEST(ContextLifetime, TwoContextsApplyTheSameFrameBufferAtOnce)
{
    RestoreSharedContext restore;
    kiv::ref_ptr<kiv::FrameBufferObject> fbo = makeColourFrameBuffer();
    kiv::ref_ptr<kiv::GraphicsContext> contexts[3] = {makeContext(), makeContext(), makeContext()};
    for (auto& gc : contexts) ASSERT_TRUE(gc.valid() && gc->realize());

    std::atomic<int> failures(0);
    std::atomic<int> ready(0);
    auto loop = [&](kiv::GraphicsContext* gc)
    {
        if (!gc->makeCurrent()) { ++failures; return; }
        ++ready;
        while (ready.load() < 3) std::this_thread::yield();
        for (int frame = 0; frame < 10; ++frame)
        {
            const float green = (frame % 2) ? 1.0f : 0.0f;
            const auto p = clearIntoFrameBuffer(*gc->getState(), *fbo, green);
            if (p[1] != ((frame % 2) ? 255 : 0) || p[3] != 255) ++failures;
        }
        fbo->releaseGLObjects(gc->getState());
        kiv::flushAllDeletedGLObjects(gc->getState()->getContextID());
        gc->releaseContext();
    };
    std::thread threads[3] = {std::thread(loop, contexts[0].get()), std::thread(loop, contexts[1].get()),
                              std::thread(loop, contexts[2].get())};
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}
