// Render targets of camera stages on real GL (Mesa llvmpipe): frame-buffer objects into
// textures and images, multisampling resolved by a blit, incomplete objects, frame-buffer
// objects reported unsupported (forced through the context's extension table) with each
// fallback of the chain, pixel-buffer contexts, and the inner drawing handed to another
// context's operation thread. Every picture is read back.

#include <kivUtil/RenderStage>

#include "GLTestEnvironment.h"
#include "NotifyCapture.h"
#include "RenderStageTestUtil.h"

#include <kiv/Camera>
#include <kiv/GLExtensions>
#include <kiv/GLObjects>
#include <kiv/GraphicsContext>
#include <kiv/Texture2D>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

using kiv::Camera;
using kiv::ref_ptr;
using kivUtil::RenderStage;
using kivtest::GLTestEnvironment;
using kivtest::Pixel;

namespace {

const int kSize = 32;

// A camera rendering a 32 x 32 viewport, its stage, and a scene of a red quad over the left
// half and the stage's green clear elsewhere, filed under the camera's StateSet.
struct CameraPass
{
    ref_ptr<Camera> camera = new Camera;
    ref_ptr<RenderStage> stage = new RenderStage;
    kivtest::StageScene scene;

    CameraPass()
    {
        camera->setViewport(0, 0, kSize, kSize);
        stage->setClearColor(kiv::Vec4(0.0f, 1.0f, 0.0f, 1.0f));
    }

    void fill(kiv::Drawable* drawable = nullptr)
    {
        stage->reset();
        stage->setViewport(camera->getViewport());
        stage->setCamera(camera.get());
        scene.add(stage.get(), drawable ? drawable : kivtest::makeQuad(-1.0f, -1.0f, 0.0f, 1.0f, kiv::Vec4(1, 0, 0, 1)),
                  camera->getStateSet());
    }

    void draw(kiv::GraphicsContext* gc, kiv::Drawable* drawable = nullptr)
    {
        fill(drawable);
        kivtest::drawStage(*stage, kivtest::freshState(gc));
    }
};

// The texture's level 0 in the context: red left, green right.
void expectRedGreenTexture(const kiv::Texture2D& texture, unsigned int contextID, int size = kSize)
{
    int w = 0, h = 0;
    std::vector<unsigned char> pixels = kivtest::readTexture2D(texture, contextID, w, h);
    ASSERT_EQ(w, size);
    ASSERT_EQ(h, size);
    const Pixel left = kivtest::pixelOf(pixels, w, size / 4, size / 2);
    const Pixel right = kivtest::pixelOf(pixels, w, 3 * size / 4, size / 2);
    EXPECT_TRUE(kivtest::near(left, 255, 0, 0)) << kivtest::str(left);
    EXPECT_TRUE(kivtest::near(right, 0, 255, 0)) << kivtest::str(right);
}

GLint boundFramebuffer()
{
    GLint id = -1;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &id);
    return id;
}

// A headless context of its own (64 x 64, RGBA, depth and stencil), current on return.
ref_ptr<kiv::GraphicsContext> makeContext(int displayNum = -1)
{
    ref_ptr<kiv::GraphicsContext::Traits> traits = new kiv::GraphicsContext::Traits;
    traits->width = traits->height = 64;
    traits->pbuffer = true;
    traits->red = traits->green = traits->blue = traits->alpha = 8;
    traits->depth = 24;
    traits->stencil = 8;
    if (displayNum >= 0) traits->displayNum = displayNum;
    ref_ptr<kiv::GraphicsContext> gc = kiv::GraphicsContext::createGraphicsContext(traits.get());
    if (!gc.valid() || !gc->realize() || !gc->makeCurrent()) return nullptr;
    return gc;
}

// The context's extension table says it has no frame-buffer objects; the FBO table made from
// it afterwards reports them unsupported. Must run before anything asks for FBOs in it.
void forceFramebufferObjectsUnsupported(kiv::GraphicsContext* gc)
{
    const unsigned int contextID = gc->getState()->getContextID();
    ASSERT_EQ(kiv::FBOExtensions::instance(contextID, false), nullptr) << "FBO table already made for " << contextID;
    kiv::GLExtensions* ext = kiv::GLExtensions::Get(contextID, true);
    ASSERT_NE(ext, nullptr);
    ASSERT_TRUE(ext->isInitialized());
    ext->isFrameBufferObjectSupported = false;
    ext->isFrameBufferBlitSupported = false;
    ext->isFrameBufferMultisampleSupported = false;
    kiv::FBOExtensions* fbo = kiv::FBOExtensions::instance(contextID, true);
    ASSERT_NE(fbo, nullptr);
    ASSERT_FALSE(fbo->isSupported());
}

class RenderStageTargetGLTest : public ::testing::Test
{
    protected:
        void SetUp() override
        {
            _gc = GLTestEnvironment::context();
            ASSERT_NE(_gc, nullptr) << GLTestEnvironment::failureReason();
            GLTestEnvironment::resetGL();
            glClearColor(0.0f, 0.0f, 1.0f, 1.0f);
            glClear(GL_COLOR_BUFFER_BIT);
        }
        void TearDown() override
        {
            // Back to the shared context for the next test.
            if (GLTestEnvironment::context()) GLTestEnvironment::resetGL();
        }

        unsigned int contextID() const { return _gc->getState()->getContextID(); }

        kiv::GraphicsContext* _gc = nullptr;
};

TEST_F(RenderStageTargetGLTest, TextureAttachmentRendersThroughAFrameBufferObject)
{
    CameraPass pass;
    ref_ptr<kiv::Texture2D> texture = new kiv::Texture2D;
    texture->setInternalFormat(GL_RGBA);
    pass.camera->attach(Camera::COLOR_BUFFER, texture.get());
    pass.camera->setRenderTargetImplementation(Camera::FRAME_BUFFER_OBJECT);

    kivtest::NotifyCapture capture;
    pass.draw(_gc);
    EXPECT_EQ(capture.count(kiv::INFO, "Setting up kiv::Camera::FRAME_BUFFER_OBJECT\n"), 1);

    kiv::FrameBufferObject* fbo = pass.stage->getFrameBufferObject();
    ASSERT_NE(fbo, nullptr);
    EXPECT_EQ(pass.stage->getMultisampleResolveFramebufferObject(), nullptr);
    EXPECT_EQ(pass.stage->getDrawBuffer(), static_cast<GLenum>(GL_NONE));
    EXPECT_EQ(pass.stage->getReadBuffer(), static_cast<GLenum>(GL_NONE));
    EXPECT_EQ(pass.stage->getGraphicsContext(), nullptr);
    EXPECT_EQ(boundFramebuffer(), 0);

    // Only a colour texture was given: a 24-bit depth render buffer of the target's size is added.
    ASSERT_TRUE(fbo->hasAttachment(Camera::DEPTH_BUFFER));
    const kiv::RenderBuffer* depth = fbo->getAttachment(Camera::DEPTH_BUFFER).getRenderBuffer();
    ASSERT_NE(depth, nullptr);
    EXPECT_EQ(depth->getWidth(), kSize);
    EXPECT_EQ(depth->getHeight(), kSize);
    EXPECT_EQ(depth->getInternalFormat(), static_cast<GLenum>(GL_DEPTH_COMPONENT24));
    EXPECT_EQ(fbo->getAttachment(Camera::COLOR_BUFFER).getTexture(), texture.get());

    expectRedGreenTexture(*texture, contextID());
    // The window's frame buffer was not drawn into.
    EXPECT_TRUE(kivtest::near(GLTestEnvironment::readPixel(5, 5), 0, 0, 255));

    // The next frame reuses the same object and draws the new picture.
    pass.stage->setClearColor(kiv::Vec4(1.0f, 1.0f, 1.0f, 1.0f));
    pass.draw(_gc);
    EXPECT_EQ(pass.stage->getFrameBufferObject(), fbo);
    int w = 0, h = 0;
    std::vector<unsigned char> pixels = kivtest::readTexture2D(*texture, contextID(), w, h);
    EXPECT_TRUE(kivtest::near(kivtest::pixelOf(pixels, w, 24, 16), 255, 255, 255));
    EXPECT_EQ(GLTestEnvironment::takeGLError(), 0u);
}

TEST_F(RenderStageTargetGLTest, MipmapsAreGeneratedForTexturesThatAskForThem)
{
    CameraPass pass;
    ref_ptr<kiv::Texture2D> texture = new kiv::Texture2D;
    texture->setInternalFormat(GL_RGBA);
    texture->setFilter(kiv::Texture::MIN_FILTER, kiv::Texture::LINEAR_MIPMAP_LINEAR);
    pass.camera->attach(Camera::COLOR_BUFFER, texture.get(), 0, 0, true);
    pass.camera->setRenderTargetImplementation(Camera::FRAME_BUFFER_OBJECT);
    pass.draw(_gc);
    ASSERT_NE(pass.stage->getFrameBufferObject(), nullptr);

    const kiv::Texture::TextureObject* to = texture->getTextureObject(contextID());
    ASSERT_NE(to, nullptr);
    glBindTexture(GL_TEXTURE_2D, to->id());
    GLint level4Width = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 4, GL_TEXTURE_WIDTH, &level4Width);
    std::vector<unsigned char> level4(2 * 2 * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 4, GL_RGBA, GL_UNSIGNED_BYTE, level4.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    EXPECT_EQ(level4Width, 2);
    // The 2 x 2 level averages each half: red on the left, green on the right.
    EXPECT_TRUE(kivtest::near(kivtest::pixelOf(level4, 2, 0, 0), 255, 0, 0, 8)) << kivtest::str(kivtest::pixelOf(level4, 2, 0, 0));
    EXPECT_TRUE(kivtest::near(kivtest::pixelOf(level4, 2, 1, 0), 0, 255, 0, 8)) << kivtest::str(kivtest::pixelOf(level4, 2, 1, 0));
}

// Four samples: the stage draws into a multisampled FBO and blits it into the single-sampled
// one, from which the image is read. A triangle's diagonal edge then has pixels between the two
// colours, which one sample per pixel cannot give.
TEST_F(RenderStageTargetGLTest, MultisampledTargetIsResolvedIntoTheImage)
{
    CameraPass pass;
    pass.stage->setClearColor(kiv::Vec4(0.0f, 0.0f, 0.0f, 1.0f));
    ref_ptr<kiv::Image> image = new kiv::Image;
    pass.camera->attach(Camera::COLOR_BUFFER, image.get(), 4, 4);
    pass.camera->setRenderTargetImplementation(Camera::FRAME_BUFFER_OBJECT);
    ref_ptr<kiv::Geometry> triangle = kivtest::makePolygon(
        {kiv::Vec3(-1.0f, -1.0f, 0.0f), kiv::Vec3(1.0f, -1.0f, 0.0f), kiv::Vec3(1.0f, 1.0f, 0.0f)}, kiv::Vec4(1, 1, 1, 1),
        GL_TRIANGLES);
    pass.draw(_gc, triangle.get());

    kiv::FrameBufferObject* fbo = pass.stage->getFrameBufferObject();
    kiv::FrameBufferObject* resolve = pass.stage->getMultisampleResolveFramebufferObject();
    ASSERT_NE(fbo, nullptr);
    ASSERT_NE(resolve, nullptr);
    EXPECT_TRUE(fbo->isMultisample());
    EXPECT_FALSE(resolve->isMultisample());

    ASSERT_EQ(image->s(), kSize);
    ASSERT_EQ(image->t(), kSize);
    EXPECT_TRUE(kivtest::near(kivtest::imagePixel(*image, 28, 4), 255, 255, 255));
    EXPECT_TRUE(kivtest::near(kivtest::imagePixel(*image, 4, 28), 0, 0, 0));
    int between = 0;
    for (int i = 0; i < kSize; ++i)
    {
        const int v = kivtest::imagePixel(*image, i, i)[0];
        if (v > 20 && v < 235) ++between;
    }
    EXPECT_GT(between, kSize / 2) << "the diagonal edge is not anti-aliased";
    EXPECT_EQ(GLTestEnvironment::takeGLError(), 0u);
}

TEST_F(RenderStageTargetGLTest, MoreColourSamplesThanSamplesAreCutBackWithAWarning)
{
    CameraPass pass;
    ref_ptr<kiv::Texture2D> texture = new kiv::Texture2D;
    pass.camera->attach(Camera::COLOR_BUFFER, texture.get(), 0, 0, false, 4, 8);
    pass.camera->setRenderTargetImplementation(Camera::FRAME_BUFFER_OBJECT);

    kivtest::NotifyCapture capture;
    pass.draw(_gc);
    EXPECT_EQ(capture.count(kiv::WARN, "Multisample color samples must be less than or equal to samples. "
                                       "Setting color samples equal to samples.\n"), 1);

    kiv::FrameBufferObject* fbo = pass.stage->getFrameBufferObject();
    ASSERT_NE(fbo, nullptr);
    ASSERT_TRUE(fbo->isMultisample());
    for (Camera::BufferComponent component : {Camera::COLOR_BUFFER, Camera::DEPTH_BUFFER})
    {
        const kiv::RenderBuffer* rb = fbo->getAttachment(component).getRenderBuffer();
        ASSERT_NE(rb, nullptr) << component;
        EXPECT_EQ(rb->getSamples(), 4);
        EXPECT_EQ(rb->getColorSamples(), 4);
        EXPECT_EQ(rb->getWidth(), kSize);
    }
    // The texture receives the resolved picture.
    expectRedGreenTexture(*texture, contextID());
}

// An attachment that names a depth format on the colour buffer cannot be complete: the set-up
// reports the status and falls back to the frame buffer, where this and later frames draw.
TEST_F(RenderStageTargetGLTest, IncompleteFrameBufferObjectFallsBackToTheFrameBuffer)
{
    CameraPass pass;
    pass.camera->attach(Camera::COLOR_BUFFER, GL_DEPTH_COMPONENT24);
    pass.camera->setRenderTargetImplementation(Camera::FRAME_BUFFER_OBJECT);
    ASSERT_EQ(pass.camera->getRenderTargetFallback(), Camera::FRAME_BUFFER);

    kivtest::NotifyCapture capture;
    pass.draw(_gc);
    GLTestEnvironment::takeGLError();
    EXPECT_EQ(capture.count(kiv::NOTICE, "RenderStage::runCameraSetUp(), FBO setup failed, FBO status= 0x8cd6\n"), 1)
        << (capture.messages().empty() ? "" : capture.messages().back().second);
    EXPECT_EQ(capture.count(kiv::INFO, "Setting up kiv::Camera::FRAME_BUFFER\n"), 1);
    EXPECT_EQ(pass.stage->getFrameBufferObject(), nullptr);
    EXPECT_EQ(boundFramebuffer(), 0);
    // The failed object and its render buffers were deleted at once, not left queued.
    EXPECT_EQ(kiv::getNumGLObjectsScheduledForDeletion(contextID()), 0u);

    for (int frame = 0; frame < 2; ++frame)
    {
        if (frame) pass.draw(_gc);
        const Pixel left = GLTestEnvironment::readPixel(8, 16);
        const Pixel right = GLTestEnvironment::readPixel(24, 16);
        EXPECT_TRUE(kivtest::near(left, 255, 0, 0)) << frame << " " << kivtest::str(left);
        EXPECT_TRUE(kivtest::near(right, 0, 255, 0)) << frame << " " << kivtest::str(right);
    }
    EXPECT_EQ(capture.count(kiv::NOTICE, "FBO setup failed"), 1);
}

// The single-sampled object is complete but the multisampled one is not (its colour render
// buffer gets a depth format): the single-sampled one is kept without a
// resolve object, and the texture still receives the picture.
TEST_F(RenderStageTargetGLTest, IncompleteMultisampledObjectLeavesTheSingleSampledOne)
{
    CameraPass pass;
    ref_ptr<kiv::Texture2D> texture = new kiv::Texture2D;
    texture->setInternalFormat(GL_RGBA);
    pass.camera->attach(Camera::COLOR_BUFFER, texture.get(), 0, 0, false, 4, 4);
    pass.camera->getBufferAttachmentMap()[Camera::COLOR_BUFFER]._internalFormat = GL_DEPTH_COMPONENT24;
    pass.camera->setRenderTargetImplementation(Camera::FRAME_BUFFER_OBJECT);

    kivtest::NotifyCapture capture;
    pass.draw(_gc);
    GLTestEnvironment::takeGLError();
    EXPECT_EQ(capture.count(kiv::NOTICE, "RenderStage::runCameraSetUp(), multisample FBO setup failed, FBO status = 0x"), 1);

    kiv::FrameBufferObject* fbo = pass.stage->getFrameBufferObject();
    ASSERT_NE(fbo, nullptr);
    EXPECT_FALSE(fbo->isMultisample());
    EXPECT_EQ(pass.stage->getMultisampleResolveFramebufferObject(), nullptr);
    expectRedGreenTexture(*texture, contextID());
}

TEST_F(RenderStageTargetGLTest, BareAttachmentGetsARenderBufferWithAWarning)
{
    CameraPass pass;
    ref_ptr<kiv::Image> image = new kiv::Image;
    pass.camera->attach(Camera::COLOR_BUFFER, static_cast<GLenum>(GL_NONE));
    pass.camera->setRenderTargetImplementation(Camera::FRAME_BUFFER_OBJECT);
    pass.fill();
    pass.stage->attach(Camera::COLOR_BUFFER, image.get());

    kivtest::NotifyCapture capture;
    kivtest::drawStage(*pass.stage, kivtest::freshState(_gc));
    EXPECT_EQ(capture.count(kiv::WARN, "has neither texture, image nor internal format"), 1);
    ASSERT_NE(pass.stage->getFrameBufferObject(), nullptr);
    const kiv::RenderBuffer* colour = pass.stage->getFrameBufferObject()->getAttachment(Camera::COLOR_BUFFER).getRenderBuffer();
    ASSERT_NE(colour, nullptr);
    EXPECT_EQ(colour->getInternalFormat(), static_cast<GLenum>(GL_RGBA));
    // The picture is in the render buffer, read back through the image the stage was given.
    ASSERT_EQ(image->s(), kSize);
    EXPECT_TRUE(kivtest::near(kivtest::imagePixel(*image, 8, 16), 255, 0, 0));
}

TEST_F(RenderStageTargetGLTest, TargetWithoutAreaWaitsForAViewportWithOne)
{
    CameraPass pass;
    ref_ptr<kiv::Texture2D> texture = new kiv::Texture2D;
    pass.camera->attach(Camera::COLOR_BUFFER, texture.get());
    pass.camera->setRenderTargetImplementation(Camera::FRAME_BUFFER_OBJECT);
    pass.camera->setViewport(0, 0, 0, 0);

    {
        kivtest::NotifyCapture capture;
        pass.draw(_gc);
        EXPECT_EQ(capture.count(kiv::WARN, "render target of size 0 x 0 has no area"), 1);
        EXPECT_EQ(pass.stage->getFrameBufferObject(), nullptr);
        EXPECT_TRUE(pass.stage->getCameraRequiresSetUp());
        EXPECT_EQ(GLTestEnvironment::takeGLError(), 0u);
    }

    pass.camera->setViewport(0, 0, kSize, kSize);
    pass.draw(_gc);
    ASSERT_NE(pass.stage->getFrameBufferObject(), nullptr);
    expectRedGreenTexture(*texture, contextID());
}

// A drawable that leaves a GL error behind: reported after the bins when the tracker checks
// for errors, with the FBO's status, and drawing goes on.
TEST_F(RenderStageTargetGLTest, GlErrorAfterTheBinsIsReportedWithTheFboStatus)
{
    struct ErrorDrawable : public kiv::Drawable
    {
        ErrorDrawable() { setUseDisplayList(false); }
        ErrorDrawable(const ErrorDrawable& rhs, const kiv::CopyOp& copyop) : kiv::Drawable(rhs, copyop) {}
        META_Object(kivtest, ErrorDrawable)
        void drawImplementation(kiv::RenderInfo&) const override { glEnable(0xFFFF); }
    };

    CameraPass pass;
    ref_ptr<kiv::Texture2D> texture = new kiv::Texture2D;
    pass.camera->attach(Camera::COLOR_BUFFER, texture.get());
    pass.camera->setRenderTargetImplementation(Camera::FRAME_BUFFER_OBJECT);
    pass.fill(new ErrorDrawable);
    pass.scene.add(pass.stage.get(), kivtest::makeQuad(-1.0f, -1.0f, 0.0f, 1.0f, kiv::Vec4(1, 0, 0, 1)),
                   pass.camera->getStateSet());

    kiv::State& state = kivtest::freshState(_gc);
    for (kiv::State::CheckForGLErrors check : {kiv::State::NEVER_CHECK_GL_ERRORS, kiv::State::ONCE_PER_FRAME})
    {
        state.setCheckForGLErrors(check);
        kivtest::NotifyCapture capture;
        kiv::RenderInfo renderInfo(&state, nullptr);
        kivUtil::RenderLeaf* previous = nullptr;
        pass.stage->draw(renderInfo, previous);
        state.popAllStateSets();
        GLTestEnvironment::takeGLError();
        const int expected = check == kiv::State::NEVER_CHECK_GL_ERRORS ? 0 : 1;
        EXPECT_EQ(capture.count(kiv::NOTICE, "Warning: detected OpenGL error 'invalid enumerant' after RenderBin::draw(,)\n"), expected);
        EXPECT_EQ(capture.count(kiv::NOTICE, "RenderStage::drawInner(,) FBO status= 0x8cd5\n"), expected);
        pass.fill(new ErrorDrawable);
        pass.scene.add(pass.stage.get(), kivtest::makeQuad(-1.0f, -1.0f, 0.0f, 1.0f, kiv::Vec4(1, 0, 0, 1)),
                       pass.camera->getStateSet());
    }
    state.setCheckForGLErrors(kiv::State::ONCE_PER_FRAME);
    state.reset();
    expectRedGreenTexture(*texture, contextID());
}

// A resolve object holding only a packed depth-stencil buffer receives depth and stencil from
// the multisampled one; the stencil image is read from it.
TEST_F(RenderStageTargetGLTest, PackedDepthStencilResolveCarriesDepthAndStencil)
{
    const int size = 16;
    ref_ptr<kiv::FrameBufferObject> multisampled = new kiv::FrameBufferObject;
    multisampled->setAttachment(Camera::COLOR_BUFFER, kiv::FrameBufferAttachment(new kiv::RenderBuffer(size, size, GL_RGBA8, 4)));
    multisampled->setAttachment(Camera::PACKED_DEPTH_STENCIL_BUFFER,
                                kiv::FrameBufferAttachment(new kiv::RenderBuffer(size, size, GL_DEPTH24_STENCIL8, 4)));
    ref_ptr<kiv::FrameBufferObject> resolve = new kiv::FrameBufferObject;
    resolve->setAttachment(Camera::PACKED_DEPTH_STENCIL_BUFFER,
                           kiv::FrameBufferAttachment(new kiv::RenderBuffer(size, size, GL_DEPTH24_STENCIL8)));

    ref_ptr<RenderStage> stage = new RenderStage;
    stage->setViewport(new kiv::Viewport(0, 0, size, size));
    stage->setFrameBufferObject(multisampled.get());
    stage->setMultisampleResolveFramebufferObject(resolve.get());
    stage->setClearMask(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    stage->setClearStencil(7);
    stage->setClearDepth(0.5);
    ref_ptr<kiv::Image> stencil = new kiv::Image;
    stencil->allocateImage(size, size, 1, GL_STENCIL_INDEX, GL_UNSIGNED_BYTE);
    ref_ptr<kiv::Image> depth = new kiv::Image;
    depth->allocateImage(size, size, 1, GL_DEPTH_COMPONENT, GL_FLOAT);
    stage->attach(Camera::STENCIL_BUFFER, stencil.get());
    stage->attach(Camera::DEPTH_BUFFER, depth.get());

    kivtest::NotifyCapture capture;
    kivtest::drawStage(*stage, kivtest::freshState(_gc));
    EXPECT_EQ(GLTestEnvironment::takeGLError(), 0u);
    EXPECT_FALSE(capture.contains("multisampled framebuffer object"));
    EXPECT_EQ(*stencil->data(3, 3), 7);
    float d = 0.0f;
    std::memcpy(&d, depth->data(3, 3), sizeof(float));
    EXPECT_NEAR(d, 0.5f, 1e-4f);
}

// Reading back from a multisampled object without a resolve object warns.
TEST_F(RenderStageTargetGLTest, ReadingFromAMultisampledObjectWarns)
{
    ref_ptr<kiv::FrameBufferObject> multisampled = new kiv::FrameBufferObject;
    multisampled->setAttachment(Camera::COLOR_BUFFER, kiv::FrameBufferAttachment(new kiv::RenderBuffer(8, 8, GL_RGBA8, 4)));
    ref_ptr<RenderStage> stage = new RenderStage;
    stage->setViewport(new kiv::Viewport(0, 0, 8, 8));
    stage->setFrameBufferObject(multisampled.get());
    ref_ptr<kiv::Image> image = new kiv::Image;
    stage->attach(Camera::COLOR_BUFFER, image.get());

    kivtest::NotifyCapture capture;
    kivtest::drawStage(*stage, kivtest::freshState(_gc));
    GLTestEnvironment::takeGLError();
    EXPECT_EQ(capture.count(kiv::WARN, "Attempting to read from a multisampled framebuffer object. Set a resolve framebuffer on the RenderStage to fix this.\n"), 1);
    EXPECT_EQ(boundFramebuffer(), 0);
}

// ---- the fallback chain -------------------------------------------------------------------

struct FallbackCase
{
    const char* name;
    bool forceNoFbo;                         // FBOs reported unsupported through the table
    Camera::RenderTargetImplementation implementation;
    Camera::RenderTargetImplementation fallback;
    bool expectContext;                      // a separate pixel-buffer context draws the stage
    const char* expectedInfo;                // a message of the chain, at INFO
};

class RenderStageFallbackGLTest : public ::testing::TestWithParam<FallbackCase>
{
};

TEST_P(RenderStageFallbackGLTest, TextureReceivesTheRenderedPixels)
{
    const FallbackCase& c = GetParam();
    ASSERT_NE(GLTestEnvironment::context(), nullptr) << GLTestEnvironment::failureReason();

    // A calling context of its own, so its FBO table can be forced; display 999 is one no X
    // server listens on, so a window cannot be had.
    ref_ptr<kiv::GraphicsContext> gc = makeContext(999);
    ASSERT_TRUE(gc.valid());
    if (c.forceNoFbo) forceFramebufferObjectsUnsupported(gc.get());
    glClearColor(0.0f, 0.0f, 1.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);

    CameraPass pass;
    ref_ptr<kiv::Texture2D> texture = new kiv::Texture2D;
    texture->setInternalFormat(GL_RGBA);
    pass.camera->attach(Camera::COLOR_BUFFER, texture.get());
    pass.camera->setRenderTargetImplementation(c.implementation, c.fallback);
    ASSERT_EQ(pass.camera->getRenderTargetFallback(), c.fallback);

    kivtest::NotifyCapture capture;
    pass.draw(gc.get());
    EXPECT_EQ(capture.count(kiv::INFO, c.expectedInfo), 1) << c.expectedInfo;
    EXPECT_EQ(pass.stage->getFrameBufferObject(), nullptr);
    EXPECT_EQ(pass.stage->getTexture(), texture.get());
    EXPECT_EQ(kiv::GraphicsContext::getCurrentContext(), gc.get());

    const unsigned int contextID = gc->getState()->getContextID();
    if (c.expectContext)
    {
        kiv::GraphicsContext* pbuffer = pass.stage->getGraphicsContext();
        ASSERT_NE(pbuffer, nullptr);
        EXPECT_TRUE(pbuffer->getTraits()->pbuffer);
        EXPECT_EQ(pbuffer->getTraits()->width, kSize);
        EXPECT_EQ(pbuffer->getTraits()->alpha, 8u);
        EXPECT_EQ(pbuffer->getTraits()->depth, 24u);
        EXPECT_EQ(pbuffer->getTraits()->sharedContext, gc.get());
        EXPECT_EQ(pass.stage->getDrawBuffer(), static_cast<GLenum>(GL_FRONT));
        // Shared GL objects: the texture the pixel buffer copied into is the calling context's.
        EXPECT_EQ(pbuffer->getState()->getContextID(), contextID);
        // The calling context's own frame buffer was not drawn into.
        EXPECT_TRUE(kivtest::near(GLTestEnvironment::readPixel(8, 16), 0, 0, 255));
    }
    else
    {
        EXPECT_EQ(pass.stage->getGraphicsContext(), nullptr);
        EXPECT_TRUE(kivtest::near(GLTestEnvironment::readPixel(8, 16), 255, 0, 0));
    }
    expectRedGreenTexture(*texture, contextID);

    // Later frames draw the same way.
    pass.stage->setClearColor(kiv::Vec4(1.0f, 1.0f, 1.0f, 1.0f));
    pass.draw(gc.get());
    int w = 0, h = 0;
    std::vector<unsigned char> pixels = kivtest::readTexture2D(*texture, contextID, w, h);
    ASSERT_EQ(w, kSize);
    EXPECT_TRUE(kivtest::near(kivtest::pixelOf(pixels, w, 24, 16), 255, 255, 255));
    EXPECT_EQ(GLTestEnvironment::takeGLError(), 0u);

    gc->releaseContext();
}

INSTANTIATE_TEST_SUITE_P(
    Chain, RenderStageFallbackGLTest,
    ::testing::Values(
        FallbackCase{"FboUnsupportedToFrameBuffer", true, Camera::FRAME_BUFFER_OBJECT, Camera::FRAME_BUFFER, false,
                     "Setting up kiv::Camera::FRAME_BUFFER\n"},
        FallbackCase{"FboUnsupportedToPixelBuffer", true, Camera::FRAME_BUFFER_OBJECT, Camera::PIXEL_BUFFER, true,
                     "RenderStage::runCameraSetUp(State&) Assigning texture to RenderStage so that it does the copy\n"},
        // Fallback 0: FBO -> pixel buffer with render-to-texture -> (no WGL_ARB_render_texture) pixel buffer.
        FallbackCase{"FboUnsupportedFallbackFboToPixelBuffer", true, Camera::FRAME_BUFFER_OBJECT,
                     Camera::FRAME_BUFFER_OBJECT, true, "RenderStage::runCameraSetUp(State&) Context has been realized \n"},
        // No X server: the window cannot be had, the frame buffer is used.
        FallbackCase{"FboUnsupportedToUnreachableWindow", true, Camera::FRAME_BUFFER_OBJECT, Camera::SEPARATE_WINDOW,
                     false, "Failed to acquire Graphics Context\n"},
        FallbackCase{"RenderToTexturePixelBufferToPixelBuffer", false, Camera::PIXEL_BUFFER_RTT, Camera::PIXEL_BUFFER_RTT,
                     true, "RenderStage::runCameraSetUp(State&) Context has been realized \n"},
        FallbackCase{"PixelBuffer", false, Camera::PIXEL_BUFFER, Camera::PIXEL_BUFFER, true,
                     "RenderStage::runCameraSetUp(State&) Context has been realized \n"},
        FallbackCase{"FrameBuffer", false, Camera::FRAME_BUFFER, Camera::FRAME_BUFFER, false,
                     "Setting up kiv::Camera::FRAME_BUFFER\n"}),
    [](const ::testing::TestParamInfo<FallbackCase>& param) { return std::string(param.param.name); });

TEST_F(RenderStageTargetGLTest, PixelBufferWithNumberedColourBufferWarns)
{
    CameraPass pass;
    ref_ptr<kiv::Texture2D> texture = new kiv::Texture2D;
    ref_ptr<kiv::Image> image = new kiv::Image;
    pass.camera->attach(Camera::COLOR_BUFFER, texture.get());
    pass.camera->attach(Camera::COLOR_BUFFER0, image.get());
    pass.camera->setRenderTargetImplementation(Camera::PIXEL_BUFFER);

    kivtest::NotifyCapture capture;
    pass.draw(_gc);
    EXPECT_EQ(capture.count(kiv::NOTICE, "Warning: RenderStage::runCameraSetUp(State&) Pbuffer does not support multiple color outputs.\n"), 1);
    ASSERT_NE(pass.stage->getGraphicsContext(), nullptr);
    expectRedGreenTexture(*texture, contextID());
}

// The stage's context has an operation thread: drawInner runs there, the calling thread waits
// on the block-and-flush operation, and the dynamic-object count comes back.
TEST_F(RenderStageTargetGLTest, InnerDrawingRunsOnTheOtherContextsThread)
{
    ref_ptr<kiv::GraphicsContext::Traits> traits = new kiv::GraphicsContext::Traits;
    traits->width = traits->height = kSize;
    traits->pbuffer = true;
    traits->red = traits->green = traits->blue = traits->alpha = 8;
    traits->depth = 24;
    traits->sharedContext = _gc;
    ref_ptr<kiv::GraphicsContext> other = kiv::GraphicsContext::createGraphicsContext(traits.get());
    ASSERT_TRUE(other.valid());
    ASSERT_TRUE(other->realize());
    ASSERT_TRUE(GLTestEnvironment::context());
    other->createGraphicsThread();
    ASSERT_NE(other->getGraphicsThread(), nullptr);
    ASSERT_TRUE(GLTestEnvironment::context());

    ref_ptr<RenderStage> stage = new RenderStage;
    stage->setViewport(new kiv::Viewport(0, 0, kSize, kSize));
    stage->setClearColor(kiv::Vec4(0.0f, 1.0f, 0.0f, 1.0f));
    stage->setGraphicsContext(other.get());
    ref_ptr<kiv::Image> image = new kiv::Image;
    stage->attach(Camera::COLOR_BUFFER, image.get());
    kivtest::StageScene scene;
    ref_ptr<kiv::StateSet> passSet = kivtest::passStateSet(stage->getViewport());
    for (int i = 0; i < 2; ++i)
    {
        kiv::Geometry* quad = kivtest::makeQuad(-1.0f, -1.0f, 0.0f, 1.0f, kiv::Vec4(1, 0, 0, 1));
        quad->setDataVariance(kiv::Object::DYNAMIC);
        scene.add(stage.get(), quad, passSet.get());
    }
    ASSERT_EQ(stage->computeNumberOfDynamicRenderLeaves(), 2u);

    kiv::State& state = kivtest::freshState(_gc);
    state.setDynamicObjectCount(stage->computeNumberOfDynamicRenderLeaves());
    const unsigned int otherStackSize = other->getState()->getStateSetStackSize();

    kiv::RenderInfo renderInfo(&state, nullptr);
    stage->sort();
    kivUtil::RenderLeaf* previous = nullptr;
    stage->draw(renderInfo, previous);

    // Drawn on the other thread before draw() returned.
    EXPECT_EQ(state.getDynamicObjectCount(), 0u);
    EXPECT_EQ(other->getState()->getStateSetStackSize(), otherStackSize);
    EXPECT_EQ(previous, nullptr);
    EXPECT_EQ(kiv::GraphicsContext::getCurrentContext(), _gc);
    ASSERT_EQ(image->s(), kSize);
    EXPECT_TRUE(kivtest::near(kivtest::imagePixel(*image, 8, 16), 255, 0, 0)) << kivtest::str(kivtest::imagePixel(*image, 8, 16));
    EXPECT_TRUE(kivtest::near(kivtest::imagePixel(*image, 24, 16), 0, 255, 0));
    // The calling context's frame buffer is untouched.
    EXPECT_TRUE(kivtest::near(GLTestEnvironment::readPixel(8, 16), 0, 0, 255));

    state.popAllStateSets();
    other->close();
}

}
