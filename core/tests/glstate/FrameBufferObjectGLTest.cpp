// Frame-buffer objects on a real context: render-to-texture, multisampled render buffers
// resolved by a blit, incomplete frame buffers, and the extension table behind them.
#include "GLTestEnvironment.h"
#include "NotifyCapture.h"

#include <kiv/FrameBufferObject>
#include <kiv/GLObjects>
#include <kiv/State>
#include <kiv/Texture2D>

#include <gtest/gtest.h>

using kiv::Camera;
using kiv::FrameBufferAttachment;
using kiv::FrameBufferObject;
using kiv::RenderBuffer;
using kiv::ref_ptr;

namespace {

// Draws into frame-buffer objects with plain clears and reads the pixels back to show where the
// output went. Each test builds its own State on the shared context, attaches textures or render
// buffers of kSize by kSize, and calls apply() to create and bind the GL objects. Binding queries
// then tell whether the object or frame buffer 0 is in use. Tests end by releasing their objects,
// flushing the deletion queue and checking for GL errors, in that order, so errors raised by the
// deletion are seen too.
const int kSize = 16;

ref_ptr<kiv::State> makeState(kiv::GraphicsContext* gc)
{
    ref_ptr<kiv::State> state = new kiv::State;
    // Takes over the id of the context's own State, so per-context objects and deletion queues are
    // shared with it; a context without a State falls back to id 0.
    state->setContextID(gc->getState() ? gc->getState()->getContextID() : 0);
    state->setGraphicsContext(gc);
    state->initializeExtensionProcs();
    state->reset();
    return state;
}

GLint boundFramebuffer(GLenum binding = GL_FRAMEBUFFER_BINDING)
{
    // Frame buffer names are never negative, so -1 remains visible if the query fails and writes
    // nothing.
    GLint id = -1;
    glGetIntegerv(binding, &id);
    return id;
}

// Fills whichever frame buffer is bound for drawing, so the caller must apply its FBO first.
// Components of 0 and 1 read back as exactly 0 and 255 in 8-bit buffers, which lets the tests
// compare without a tolerance.
void clearTo(float r, float g, float b)
{
    glViewport(0, 0, kSize, kSize);
    glClearColor(r, g, b, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
}

TEST(FrameBufferObjectGLTest, RendersIntoATexture)
{
    KIVTEST_REQUIRE_GL_CONTEXT(gc);
    kivtest::GLTestEnvironment::resetGL();
    ref_ptr<kiv::State> state = makeState(gc);
    kiv::FBOExtensions* ext = kiv::FBOExtensions::instance(state->getContextID(), true);
    ASSERT_NE(ext, nullptr);
    ASSERT_TRUE(ext->isSupported());
    EXPECT_TRUE(ext->isMultisampleSupported());
    EXPECT_NE(ext->glBlitFramebufferEXT, nullptr);
    EXPECT_NE(ext->glGenerateMipmapEXT, nullptr);

    ref_ptr<kiv::Texture2D> texture = new kiv::Texture2D;
    texture->setTextureSize(kSize, kSize);
    texture->setInternalFormat(GL_RGBA);
    ref_ptr<FrameBufferObject> fbo = new FrameBufferObject;
    fbo->setAttachment(Camera::COLOR_BUFFER0, FrameBufferAttachment(texture.get()));
    fbo->setAttachment(Camera::DEPTH_BUFFER, FrameBufferAttachment(new RenderBuffer(kSize, kSize, GL_DEPTH_COMPONENT24)));
    // Attaching to COLOR_BUFFER0 counts as multiple targets even when it is the only one, unlike
    // plain COLOR_BUFFER in the next test. The depth buffer is not listed, hence a size of 1.
    EXPECT_TRUE(fbo->hasMultipleRenderingTargets());
    ASSERT_EQ(fbo->getMultipleRenderingTargets().size(), 1u);
    EXPECT_EQ(fbo->getMultipleRenderingTargets()[0], static_cast<GLenum>(GL_COLOR_ATTACHMENT0));
    EXPECT_FALSE(fbo->isMultisample());

    fbo->apply(*state);
    ASSERT_NE(boundFramebuffer(), 0);
    EXPECT_EQ(ext->glCheckFramebufferStatusEXT(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    // Nothing has applied the texture itself yet, so its GL object must have been made by the
    // FBO's apply().
    ASSERT_NE(texture->getTextureObject(state->getContextID()), nullptr);
    clearTo(1.0f, 0.0f, 0.0f);
    auto pixel = kivtest::GLTestEnvironment::readPixel(3, 3);
    EXPECT_EQ(pixel[0], 255);
    EXPECT_EQ(pixel[1], 0);

    // Applying again binds the same object without re-attaching.
    const GLint first = boundFramebuffer();
    // Frame buffer 0 is bound first, so finding the old name again can only be the work of the
    // following apply().
    ext->glBindFramebufferEXT(GL_FRAMEBUFFER, 0);
    fbo->apply(*state, FrameBufferObject::DRAW_FRAMEBUFFER);
    EXPECT_EQ(boundFramebuffer(GL_DRAW_FRAMEBUFFER_BINDING), first);
    ext->glBindFramebufferEXT(GL_FRAMEBUFFER, 0);

    // The texture now holds the colour.
    texture->apply(*state);
    // Holds 16 * 16 * 4 = 1024 bytes. A row is 64 bytes, a multiple of GL's default pack alignment
    // of 4, so rows carry no padding.
    GLubyte texel[kSize * kSize * 4];
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, texel);
    EXPECT_EQ(texel[0], 255);
    EXPECT_EQ(texel[1], 0);
    glBindTexture(GL_TEXTURE_2D, 0);

    fbo->releaseGLObjects(state.get());
    texture->releaseGLObjects(state.get());
    // Releasing only queues the GL names; the flush below deletes them. The count is a lower bound
    // because the queue belongs to the context id and may hold other entries.
    EXPECT_GE(kiv::getNumGLObjectsScheduledForDeletion(state->getContextID(), kiv::GLObjectKind::FRAMEBUFFER), 1u);
    kiv::flushAllDeletedGLObjects(state->getContextID());
    EXPECT_EQ(kivtest::GLTestEnvironment::takeGLError(), 0u);
}

TEST(FrameBufferObjectGLTest, MultisampledBuffersResolveByBlit)
{
    KIVTEST_REQUIRE_GL_CONTEXT(gc);
    kivtest::GLTestEnvironment::resetGL();
    ref_ptr<kiv::State> state = makeState(gc);
    kiv::FBOExtensions* ext = kiv::FBOExtensions::instance(state->getContextID(), true);
    ASSERT_TRUE(ext && ext->isMultisampleSupported());
    EXPECT_GE(RenderBuffer::getMaxSamples(state->getContextID(), ext), 4);

    ref_ptr<FrameBufferObject> msaa = new FrameBufferObject;
    msaa->setAttachment(Camera::COLOR_BUFFER, FrameBufferAttachment(new RenderBuffer(kSize, kSize, GL_RGBA8, 4)));
    // The depth buffer has the same 4 samples as the colour buffer, as differing counts would make
    // the frame buffer incomplete.
    msaa->setAttachment(Camera::DEPTH_BUFFER, FrameBufferAttachment(new RenderBuffer(kSize, kSize, GL_DEPTH_COMPONENT24, 4)));
    EXPECT_TRUE(msaa->isMultisample());
    EXPECT_FALSE(msaa->hasMultipleRenderingTargets());

    ref_ptr<kiv::Texture2D> texture = new kiv::Texture2D;
    texture->setTextureSize(kSize, kSize);
    texture->setInternalFormat(GL_RGBA);
    ref_ptr<FrameBufferObject> resolve = new FrameBufferObject;
    resolve->setAttachment(Camera::COLOR_BUFFER, FrameBufferAttachment(texture.get()));

    msaa->apply(*state);
    ASSERT_NE(boundFramebuffer(), 0);
    GLint samples = 0;
    // GL_SAMPLES describes the frame buffer bound for drawing, so the query has to come after
    // apply().
    glGetIntegerv(GL_SAMPLES, &samples);
    EXPECT_EQ(samples, 4);
    clearTo(0.0f, 1.0f, 0.0f);

    // Reading and drawing have separate bindings, and the blit copies from the first to the
    // second. The first apply() bound msaa for both, so the draw side must be moved to resolve
    // before the blit.
    msaa->apply(*state, FrameBufferObject::READ_FRAMEBUFFER);
    resolve->apply(*state, FrameBufferObject::DRAW_FRAMEBUFFER);
    // A multisampled source needs source and destination rectangles of equal size. Only colour is
    // copied, as resolve has no depth buffer.
    ext->glBlitFramebufferEXT(0, 0, kSize, kSize, 0, 0, kSize, kSize, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    // The read binding still points at msaa here, and GL refuses glReadPixels on a multisampled
    // buffer. Applying without a target binds resolve for reading as well.
    resolve->apply(*state);
    auto pixel = kivtest::GLTestEnvironment::readPixel(5, 5);
    EXPECT_EQ(pixel[0], 0);
    EXPECT_EQ(pixel[1], 255);

    // An FBO without attachments stands for the window's frame buffer.
    ref_ptr<FrameBufferObject> none = new FrameBufferObject;
    none->apply(*state);
    // The resolve object was bound until now, so 0 shows that apply() did switch the binding.
    EXPECT_EQ(boundFramebuffer(), 0);

    msaa->releaseGLObjects(state.get());
    resolve->releaseGLObjects(state.get());
    texture->releaseGLObjects(state.get());
    kiv::flushAllDeletedGLObjects(state->getContextID());
    EXPECT_EQ(kivtest::GLTestEnvironment::takeGLError(), 0u);
}

TEST(FrameBufferObjectGLTest, IncompleteFrameBufferWarnsAndBindsTheDefault)
{
    KIVTEST_REQUIRE_GL_CONTEXT(gc);
    kivtest::GLTestEnvironment::resetGL();
    ref_ptr<kiv::State> state = makeState(gc);

    // Colour attachments of different sample counts cannot be complete.
    ref_ptr<FrameBufferObject> fbo = new FrameBufferObject;
    fbo->setAttachment(Camera::COLOR_BUFFER0, FrameBufferAttachment(new RenderBuffer(kSize, kSize, GL_RGBA8, 4)));
    fbo->setAttachment(Camera::COLOR_BUFFER1, FrameBufferAttachment(new RenderBuffer(kSize, kSize, GL_RGBA8, 0)));
    // Must exist before the first apply(), which gives the warning being counted.
    kivtest::NotifyCapture capture;
    fbo->apply(*state);
    EXPECT_EQ(capture.count(kiv::WARN, "FrameBufferObject::apply(): frame buffer incomplete multisample"), 1);
    EXPECT_EQ(boundFramebuffer(), 0);
    // Later applies stay quiet and keep frame buffer 0 until an attachment changes.
    fbo->apply(*state);
    // The shorter text matches any warning from apply(), so a total still at 1 means the second
    // call added none.
    EXPECT_EQ(capture.count(kiv::WARN, "FrameBufferObject::apply()"), 1);
    EXPECT_EQ(boundFramebuffer(), 0);

    // Now both colour buffers have 4 samples. Replacing the attachment must also clear the
    // remembered failure, or the next apply() would keep frame buffer 0.
    fbo->setAttachment(Camera::COLOR_BUFFER1, FrameBufferAttachment(new RenderBuffer(kSize, kSize, GL_RGBA8, 4)));
    fbo->apply(*state);
    EXPECT_NE(boundFramebuffer(), 0);
    // Puts frame buffer 0 back before the FBO is released, so the deletion does not hit a bound
    // object.
    kiv::FBOExtensions::instance(state->getContextID(), false)->glBindFramebufferEXT(GL_FRAMEBUFFER, 0);
    fbo->releaseGLObjects(state.get());
    kiv::flushAllDeletedGLObjects(state->getContextID());
    EXPECT_EQ(kivtest::GLTestEnvironment::takeGLError(), 0u);
}

}
