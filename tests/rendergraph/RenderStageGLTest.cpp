// Render stages on the shared headless context: the scissored clear, the stage tree and its
// order, once-per-frame drawing, image read-back, the camera's viewport carried by its StateSet,
// and the bookkeeping (copies, counts, statistics, stage prototypes). The order of draws is
// read from a recording state tracker; pictures are read back from GL.

#include <kivUtil/RenderStage>
#include <kivUtil/Statistics>

#include "GLTestEnvironment.h"
#include "NotifyCapture.h"
#include "RenderGraphTestUtil.h"
#include "RenderStageTestUtil.h"

#include <kiv/Camera>
#include <kiv/ClipPlane>
#include <kiv/Texture1D>
#include <kiv/Texture2D>
#include <kiv/Texture3D>
#include <kiv/TextureCubeMap>
#include <kiv/TextureRectangle>

#include <gtest/gtest.h>

using kiv::ref_ptr;
using kivUtil::RenderBin;
using kivUtil::RenderStage;
using kivtest::CallLog;
using kivtest::GLTestEnvironment;
using kivtest::LoggingDrawable;
using kivtest::RecordingState;

namespace {

// A stage with a viewport and one logged drawable named after the stage.
struct LoggedStage
{
    ref_ptr<RenderStage> stage;
    ref_ptr<kivUtil::StateGraph> node;
    ref_ptr<kivUtil::RenderLeaf> leaf;
    // These initialisers run before the constructor body, so the body can already use the StateSet
    // and the matrix. Both belong to this one stage, and no two LoggedStages share a node.
    ref_ptr<kiv::StateSet> stateset = new kiv::StateSet;
    ref_ptr<kiv::RefMatrixd> identity = new kiv::RefMatrixd;

    explicit LoggedStage(const std::string& name, bool withViewport = true)
        : stage(new RenderStage(RenderBin::SORT_BY_STATE))
    {
        stage->setName(name);
        // Without this call the stage keeps no viewport at all, which the test of the missing
        // viewport relies on.
        if (withViewport) stage->setViewport(new kiv::Viewport(0, 0, GLTestEnvironment::kWidth, GLTestEnvironment::kHeight));
        ref_ptr<kivUtil::StateGraph> root = new kivUtil::StateGraph;
        node = root->find_or_insert(stateset.get());
        leaf = new kivUtil::RenderLeaf(new LoggingDrawable(name), identity.get(), identity.get(), 1.0f);
        node->addLeaf(leaf.get());
        stage->addStateGraph(node.get());
        // The local root would otherwise go away with the constructor, while the node's parent
        // chain is still needed when its leaf is rendered. roots is declared further down but is
        // constructed before this body runs.
        roots.push_back(root);
    }

    std::vector<ref_ptr<kivUtil::StateGraph> > roots;
};

// Draws the stage through a tracker of its own and returns only the "draw <name>" entries, in
// order. Each call starts with an empty stack and an empty log, so the previous leaf has to be
// null. Whatever makes a second call draw nothing must therefore be remembered by the stage.
CallLog drawLogged(RenderStage& stage)
{
    ref_ptr<RecordingState> state = new RecordingState;
    state->logMatrices = false;
    kiv::RenderInfo renderInfo(state.get(), nullptr);
    kivUtil::RenderLeaf* previous = nullptr;
    stage.draw(renderInfo, previous);
    return kivtest::filtered(state->log, "draw");
}

class RenderStageGLTest : public ::testing::Test
{
    protected:
        void SetUp() override
        {
            _gc = GLTestEnvironment::context();
            // A fatal failure in SetUp makes googletest skip the test body but still run TearDown,
            // which is why TearDown tests _gc before it touches GL.
            ASSERT_NE(_gc, nullptr) << GLTestEnvironment::failureReason();
            GLTestEnvironment::resetGL();
        }
        void TearDown() override
        {
            if (_gc) GLTestEnvironment::resetGL();
        }

        kiv::GraphicsContext* _gc = nullptr;
};

TEST_F(RenderStageGLTest, DefaultStageClearsColourAndDepthInsideTheScissoredViewportOnly)
{
    kiv::State& state = kivtest::freshState(_gc);
    // Fills the whole buffer with values that differ from the stage's defaults in both colour and
    // depth, so any pixel the stage clears can be told from one it leaves alone.
    glClearColor(1.0f, 0.0f, 0.0f, 1.0f);
    glClearDepth(0.25);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);

    ref_ptr<RenderStage> stage = new RenderStage;
    // 0x4100 is GL_COLOR_BUFFER_BIT (0x4000) together with GL_DEPTH_BUFFER_BIT (0x0100); stencil
    // is not cleared unless asked for.
    EXPECT_EQ(stage->getClearMask(), static_cast<GLbitfield>(0x4100));
    EXPECT_EQ(stage->getClearDepth(), 1.0);
    EXPECT_EQ(stage->getClearColor(), kiv::Vec4(0.0f, 0.0f, 0.0f, 0.0f));
    // Covers x from 16 to 47 and y from 8 to 31. glClear ignores the viewport, so only the scissor
    // test can confine the clear to this rectangle.
    stage->setViewport(new kiv::Viewport(16, 8, 32, 24));
    kivtest::drawStage(*stage, state);

    // Inside: cleared to (0, 0, 0, 0) and depth 1; outside: the red and depth 0.25 from before.
    const kivtest::Pixel inside = GLTestEnvironment::readPixel(20, 10);
    EXPECT_TRUE(kivtest::near(inside, 0, 0, 0)) << kivtest::str(inside);
    // Alpha is checked on its own: the first clear wrote 1.0, so a 0 here shows that the stage's
    // clear reached the fourth channel too.
    EXPECT_EQ(inside[3], 0);
    // Each point lies one pixel beyond one edge: x = 15 is left of 16, x = 48 is 16 + 32, y = 7 is
    // below 8 and y = 32 is 8 + 24. A rectangle one pixel too large on any side fails here.
    for (auto xy : {std::make_pair(15, 10), std::make_pair(48, 10), std::make_pair(20, 7), std::make_pair(20, 32)})
    {
        const kivtest::Pixel outside = GLTestEnvironment::readPixel(xy.first, xy.second);
        EXPECT_TRUE(kivtest::near(outside, 255, 0, 0)) << xy.first << "," << xy.second << " " << kivtest::str(outside);
    }
    float depthInside = 0.0f, depthOutside = 0.0f;
    glReadPixels(20, 10, 1, 1, GL_DEPTH_COMPONENT, GL_FLOAT, &depthInside);
    glReadPixels(2, 2, 1, 1, GL_DEPTH_COMPONENT, GL_FLOAT, &depthOutside);
    EXPECT_FLOAT_EQ(depthInside, 1.0f);
    // A fixed-point depth buffer need not hold 0.25 exactly, hence the tolerance; the cleared 1.0
    // is exact.
    EXPECT_NEAR(depthOutside, 0.25f, 1e-4f);
    // A scissor test left on would clip later clears and draws of other stages to this viewport.
    EXPECT_FALSE(glIsEnabled(GL_SCISSOR_TEST));
    EXPECT_EQ(GLTestEnvironment::takeGLError(), 0u);
}

TEST_F(RenderStageGLTest, ColourMaskAndClearSettingsApplyToTheClear)
{
    kiv::State& state = kivtest::freshState(_gc);
    glClearColor(0.0f, 0.0f, 1.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);

    ref_ptr<RenderStage> stage = new RenderStage;
    stage->setViewport(new kiv::Viewport(0, 0, GLTestEnvironment::kWidth, GLTestEnvironment::kHeight));
    stage->setClearColor(kiv::Vec4(1.0f, 1.0f, 0.0f, 1.0f));
    stage->setClearMask(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    // The clear value matters only because the stencil bit is in the mask set above, which in turn
    // leaves depth out.
    stage->setClearStencil(5);
    // Blue is not written: yellow over blue keeps the blue.
    stage->setColorMask(new kiv::ColorMask(true, true, false, true));
    kivtest::drawStage(*stage, state);
    // Restores the mask directly in GL, so that later clears write blue again.
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);

    const kivtest::Pixel p = GLTestEnvironment::readPixel(5, 5);
    EXPECT_TRUE(kivtest::near(p, 255, 255, 255)) << kivtest::str(p);
    GLint stencil = 0;
    glReadPixels(5, 5, 1, 1, GL_STENCIL_INDEX, GL_INT, &stencil);
    EXPECT_EQ(stencil, 5);
    state.reset();
}

TEST_F(RenderStageGLTest, StageWithoutViewportReportsFatalAndStillDrawsItsPreAndPostStages)
{
    LoggedStage main("main", false), pre("pre"), post("post");
    // Only main lacks a viewport. Its own bins are skipped, yet the stages around it have
    // viewports of their own and must still run.
    main.stage->addPreRenderStage(pre.stage.get());
    main.stage->addPostRenderStage(post.stage.get());

    kivtest::NotifyCapture capture;
    CallLog log = drawLogged(*main.stage);
    EXPECT_EQ(log, (CallLog{"draw pre", "draw post"}));
    EXPECT_EQ(capture.count(kiv::FATAL, "Error: cannot draw stage due to undefined viewport.\n"), 1);

    // A viewport given on a later frame draws as usual.
    main.stage->reset();
    main.stage->setViewport(new kiv::Viewport(0, 0, 8, 8));
    main.stage->addStateGraph(main.node.get());
    EXPECT_EQ(drawLogged(*main.stage), (CallLog{"draw main"}));
}

TEST_F(RenderStageGLTest, ViewportWithoutAreaWarnsAndDrawsNothingOfItsOwn)
{
    // Either side being zero is enough to leave no area. Each pass uses a new stage, as one stage
    // would draw only once without a reset.
    for (auto size : {std::make_pair(0, 16), std::make_pair(16, 0)})
    {
        LoggedStage stage("main");
        // Replaces the full-size viewport that LoggedStage gave the stage.
        stage.stage->setViewport(new kiv::Viewport(0, 0, size.first, size.second));
        kivtest::NotifyCapture capture;
        EXPECT_TRUE(drawLogged(*stage.stage).empty()) << size.first << " x " << size.second;
        EXPECT_EQ(capture.count(kiv::WARN, "has no area; stage not drawn."), 1);
        EXPECT_EQ(GLTestEnvironment::takeGLError(), 0u);
    }
}

TEST_F(RenderStageGLTest, PreAndPostStagesDrawInOrderNumberOrder)
{
    LoggedStage main("main"), a("a"), b("b"), c("c"), d("d"), e("e");
    // Lower numbers draw first and equal numbers keep the order they were added in: b (-1), then a
    // and c (both 5). The sign does not move a stage across main, so e with -3 still draws after
    // it, ahead of d with 2.
    main.stage->addPreRenderStage(a.stage.get(), 5);
    main.stage->addPreRenderStage(b.stage.get(), -1);
    main.stage->addPreRenderStage(c.stage.get(), 5);
    main.stage->addPostRenderStage(d.stage.get(), 2);
    main.stage->addPostRenderStage(e.stage.get(), -3);
    // A null stage is ignored, so four calls leave three entries in the list.
    main.stage->addPreRenderStage(nullptr, 0);

    ASSERT_EQ(main.stage->getPreRenderList().size(), 3u);
    EXPECT_EQ(drawLogged(*main.stage), (CallLog{"draw b", "draw a", "draw c", "draw main", "draw e", "draw d"}));
}

TEST_F(RenderStageGLTest, StageWithTwoParentsIsDrawnOncePerFrame)
{
    LoggedStage top("top"), left("left"), right("right"), shared("shared");
    // Both parents list the shared stage. It is drawn as left's pre-render stage, and when right
    // comes to it in the same frame it is already done and skipped.
    left.stage->addPreRenderStage(shared.stage.get());
    right.stage->addPreRenderStage(shared.stage.get());
    top.stage->addPostRenderStage(left.stage.get(), 0);
    top.stage->addPostRenderStage(right.stage.get(), 1);

    EXPECT_EQ(drawLogged(*top.stage), (CallLog{"draw top", "draw shared", "draw left", "draw right"}));
    // Drawn already this frame: a second draw does nothing.
    EXPECT_TRUE(drawLogged(*top.stage).empty());

    // Next frame: reset empties the lists (the cull registers stages again) and re-arms them.
    top.stage->reset();
    EXPECT_TRUE(top.stage->getPostRenderList().empty());
    // The reset emptied the state graph lists of all four stages, so each needs its graph back,
    // not just the top one.
    for (LoggedStage* s : {&top, &left, &right, &shared}) s->stage->addStateGraph(s->node.get());
    left.stage->addPreRenderStage(shared.stage.get());
    right.stage->addPreRenderStage(shared.stage.get());
    top.stage->addPostRenderStage(left.stage.get(), 0);
    top.stage->addPostRenderStage(right.stage.get(), 1);
    EXPECT_EQ(drawLogged(*top.stage), (CallLog{"draw top", "draw shared", "draw left", "draw right"}));
}

TEST_F(RenderStageGLTest, CameraCallbacksRunAroundTheStage)
{
    // Notes its name and whether a current camera was set when it ran. It keeps a plain pointer to
    // the log, so the log must outlive the draw.
    struct Recorder : public kiv::Camera::DrawCallback
    {
        Recorder(CallLog* l, const std::string& n) : log(l), name(n) {}
        void operator()(kiv::RenderInfo& renderInfo) const override
        {
            log->push_back(name + (renderInfo.getCurrentCamera() ? " camera" : " none"));
        }
        CallLog* log;
        std::string name;
    };

    LoggedStage main("main"), pre("pre"), post("post");
    main.stage->addPreRenderStage(pre.stage.get());
    main.stage->addPostRenderStage(post.stage.get());

    // The callbacks write here and the drawables into the tracker's log. The two orders are
    // checked separately, and nothing here ties a callback to a particular draw.
    CallLog callbacks;
    ref_ptr<kiv::Camera> camera = new kiv::Camera;
    camera->setInitialDrawCallback(new Recorder(&callbacks, "initial"));
    camera->setPreDrawCallback(new Recorder(&callbacks, "pre"));
    camera->setPostDrawCallback(new Recorder(&callbacks, "post"));
    camera->setFinalDrawCallback(new Recorder(&callbacks, "final"));
    main.stage->setCamera(camera.get());

    ref_ptr<RecordingState> state = new RecordingState;
    kiv::RenderInfo renderInfo(state.get(), nullptr);
    kivUtil::RenderLeaf* previous = nullptr;
    main.stage->draw(renderInfo, previous);

    // All four see a camera, so the stage puts it on the render info's stack before the first
    // callback and takes it off after the last, as the empty stack below confirms. The pre and
    // post stages have no camera and add no entries.
    EXPECT_EQ(callbacks, (CallLog{"initial camera", "pre camera", "post camera", "final camera"}));
    EXPECT_TRUE(renderInfo.getCameraStack().empty());
    EXPECT_EQ(kivtest::filtered(state->log, "draw"), (CallLog{"draw pre", "draw main", "draw post"}));
}

TEST_F(RenderStageGLTest, SetCameraTwiceWithTheSameCameraAsksForOneSetUp)
{
    ref_ptr<kiv::Camera> camera = new kiv::Camera;
    ref_ptr<kiv::Texture2D> texture = new kiv::Texture2D;
    camera->attach(kiv::Camera::COLOR_BUFFER, texture.get());
    camera->setRenderTargetImplementation(kiv::Camera::FRAME_BUFFER);

    ref_ptr<RenderStage> stage = new RenderStage;
    stage->setViewport(new kiv::Viewport(0, 0, 16, 16));
    EXPECT_FALSE(stage->getCameraRequiresSetUp());
    // Setting the camera only raises the flag. The set-up itself waits for the draw, when a GL
    // context and a State are at hand.
    stage->setCamera(camera.get());
    EXPECT_TRUE(stage->getCameraRequiresSetUp());

    kivtest::NotifyCapture capture;
    kiv::State& state = kivtest::freshState(_gc);
    kivtest::drawStage(*stage, state);
    EXPECT_FALSE(stage->getCameraRequiresSetUp());

    // reset() readies the stage for the next frame but keeps the camera and its finished set-up.
    // Setting the same camera again, as happens on each frame, must not repeat the work: two draws
    // log one set-up.
    stage->reset();
    stage->setCamera(camera.get());
    EXPECT_FALSE(stage->getCameraRequiresSetUp());
    kivtest::drawStage(*stage, state);
    EXPECT_EQ(capture.count(kiv::INFO, "Setting up kiv::Camera::FRAME_BUFFER\n"), 1);

    // Another camera asks again.
    ref_ptr<kiv::Camera> other = new kiv::Camera(*camera);
    stage->setCamera(other.get());
    EXPECT_TRUE(stage->getCameraRequiresSetUp());
    state.reset();
}

// Each texture kind with no size takes the size measured from the viewport (x + width,
// y + height); a texture that already has a size, its own or its image's, keeps it.
TEST_F(RenderStageGLTest, AttachmentSizesComeFromTheViewport)
{
    // The first five textures have no size and are to be given one by the first set-up. The sized
    // one and the one with an image are kept for the second.
    ref_ptr<kiv::Texture2D> texture2D = new kiv::Texture2D;
    ref_ptr<kiv::Texture1D> texture1D = new kiv::Texture1D;
    ref_ptr<kiv::Texture3D> texture3D = new kiv::Texture3D;
    ref_ptr<kiv::TextureCubeMap> cubeMap = new kiv::TextureCubeMap;
    ref_ptr<kiv::TextureRectangle> rectangle = new kiv::TextureRectangle;
    ref_ptr<kiv::Texture2D> sized = new kiv::Texture2D;
    sized->setTextureSize(40, 30);
    ref_ptr<kiv::Image> image = new kiv::Image;
    image->allocateImage(24, 12, 1, GL_RGBA, GL_UNSIGNED_BYTE);
    ref_ptr<kiv::Texture2D> withImage = new kiv::Texture2D(image.get());
    // The texture reports its image's width before anything is uploaded; the later check that it
    // stays at 24 builds on this.
    ASSERT_EQ(withImage->getTextureWidth(), 24);

    ref_ptr<kiv::Camera> camera = new kiv::Camera;
    camera->setRenderTargetImplementation(kiv::Camera::FRAME_BUFFER);
    camera->attach(kiv::Camera::COLOR_BUFFER, texture2D.get());
    camera->attach(kiv::Camera::COLOR_BUFFER0, texture1D.get());
    camera->attach(kiv::Camera::COLOR_BUFFER1, texture3D.get());
    camera->attach(kiv::Camera::COLOR_BUFFER2, cubeMap.get());
    camera->attach(kiv::Camera::COLOR_BUFFER3, rectangle.get());

    ref_ptr<RenderStage> stage = new RenderStage;
    // The target must reach the far corner of the viewport, so its size is 10 + 100 = 110 by 20 +
    // 50 = 70, not 100 by 50.
    stage->setViewport(new kiv::Viewport(10, 20, 100, 50));
    stage->setCamera(camera.get());
    kiv::RenderInfo renderInfo(&kivtest::freshState(_gc), nullptr);
    // Runs the set-up directly, without a draw, since only the sizes it hands out are of interest.
    stage->runCameraSetUp(renderInfo);

    EXPECT_EQ(texture2D->getTextureWidth(), 110);
    EXPECT_EQ(texture2D->getTextureHeight(), 70);
    EXPECT_EQ(texture1D->getTextureWidth(), 110);
    EXPECT_EQ(texture3D->getTextureWidth(), 110);
    EXPECT_EQ(texture3D->getTextureHeight(), 70);
    // The depth of an unsized 3D texture follows the measured height, so 70 is expected here as
    // well.
    EXPECT_EQ(texture3D->getTextureDepth(), 70);
    EXPECT_EQ(cubeMap->getTextureWidth(), 110);
    EXPECT_EQ(cubeMap->getTextureHeight(), 70);
    EXPECT_EQ(rectangle->getTextureWidth(), 110);
    EXPECT_EQ(rectangle->getTextureHeight(), 70);
    // The frame-buffer copy goes to the last attachment with a texture.
    EXPECT_EQ(stage->getTexture(), rectangle.get());

    // Sizes of the attachments widen the target: the sized texture makes it 110 x 70 still, a
    // larger one makes it larger; textures with a size keep theirs.
    ref_ptr<kiv::Texture2D> fresh = new kiv::Texture2D;
    ref_ptr<kiv::Texture2D> large = new kiv::Texture2D;
    large->setTextureSize(200, 10);
    ref_ptr<kiv::Camera> second = new kiv::Camera;
    second->setRenderTargetImplementation(kiv::Camera::FRAME_BUFFER);
    second->attach(kiv::Camera::COLOR_BUFFER, fresh.get());
    second->attach(kiv::Camera::COLOR_BUFFER0, large.get());
    second->attach(kiv::Camera::COLOR_BUFFER1, sized.get());
    second->attach(kiv::Camera::COLOR_BUFFER2, withImage.get());
    // The target becomes the largest width and the largest height, taken separately: 200 from the
    // large texture against 110 from the viewport, and 70 from the viewport against 10, 30 and 12.
    // The fresh texture takes 200 x 70, a size that no single attachment has.
    stage->setCamera(second.get());
    stage->runCameraSetUp(renderInfo);
    EXPECT_EQ(fresh->getTextureWidth(), 200);
    EXPECT_EQ(fresh->getTextureHeight(), 70);
    EXPECT_EQ(large->getTextureWidth(), 200);
    EXPECT_EQ(large->getTextureHeight(), 10);
    EXPECT_EQ(sized->getTextureWidth(), 40);
    EXPECT_EQ(withImage->getTextureWidth(), 24);
    EXPECT_EQ(withImage->getTextureHeight(), 12);

    // A texture that uploaded its image and gave the pixels up keeps the uploaded size.
    ref_ptr<kiv::Image> released = new kiv::Image;
    released->allocateImage(20, 10, 1, GL_RGBA, GL_UNSIGNED_BYTE);
    ref_ptr<kiv::Texture2D> uploaded = new kiv::Texture2D(released.get());
    uploaded->setUnRefImageDataAfterApply(true);
    kiv::State& state = kivtest::freshState(_gc);
    // Uploads the image so that its pixels are released. The width of 0 checked next proves that
    // the image can no longer supply a size; only the texture's own record of the upload can.
    state.applyTextureAttribute(0, uploaded.get());
    ASSERT_EQ(released->s(), 0);
    ref_ptr<kiv::Camera> third = new kiv::Camera;
    third->setRenderTargetImplementation(kiv::Camera::FRAME_BUFFER);
    third->attach(kiv::Camera::COLOR_BUFFER, uploaded.get());
    stage->setCamera(third.get());
    stage->runCameraSetUp(renderInfo);
    EXPECT_EQ(uploaded->getTextureWidth(), 20);
    EXPECT_EQ(uploaded->getTextureHeight(), 10);
    state.reset();
}

TEST_F(RenderStageGLTest, ImageAttachedWithoutFormatReadsBackAsRgbaBytes)
{
    kiv::State& state = kivtest::freshState(_gc);
    ref_ptr<RenderStage> stage = new RenderStage;
    stage->setViewport(new kiv::Viewport(4, 4, 16, 8));
    stage->setClearColor(kiv::Vec4(0.0f, 1.0f, 0.0f, 1.0f));
    kivtest::StageScene scene;
    ref_ptr<kiv::StateSet> passSet = kivtest::passStateSet(stage->getViewport());
    // The quad spans -1 to 0 in x, the left half of the viewport. With a viewport 16 pixels wide
    // that is columns 0 to 7 of the image read back.
    scene.add(stage.get(), kivtest::makeQuad(-1.0f, -1.0f, 0.0f, 1.0f, kiv::Vec4(1, 0, 0, 1)), passSet.get());

    ref_ptr<kiv::Image> image = new kiv::Image;
    // This image has no pixel format yet, so attach() settles on RGBA bytes as the read format at
    // once, before any drawing.
    stage->attach(kiv::Camera::COLOR_BUFFER, image.get());
    EXPECT_EQ(stage->getImageReadPixelFormat(), static_cast<GLenum>(GL_RGBA));
    EXPECT_EQ(stage->getImageReadPixelDataType(), static_cast<GLenum>(GL_UNSIGNED_BYTE));
    kivtest::drawStage(*stage, state);

    // The image was never allocated here: the read-back gives it the viewport's size, 16 x 8, and
    // not that of the window. Pixel (0, 0) of the image is therefore (4, 4) in the frame buffer.
    ASSERT_EQ(image->s(), 16);
    ASSERT_EQ(image->t(), 8);
    EXPECT_EQ(image->getPixelFormat(), static_cast<GLenum>(GL_RGBA));
    EXPECT_EQ(image->getDataType(), static_cast<GLenum>(GL_UNSIGNED_BYTE));
    // Left half of the viewport red, right half the green clear colour.
    EXPECT_TRUE(kivtest::near(kivtest::imagePixel(*image, 2, 4), 255, 0, 0)) << kivtest::str(kivtest::imagePixel(*image, 2, 4));
    EXPECT_TRUE(kivtest::near(kivtest::imagePixel(*image, 13, 4), 0, 255, 0)) << kivtest::str(kivtest::imagePixel(*image, 13, 4));

    // An image that names its format keeps it.
    ref_ptr<kiv::Image> rgb = new kiv::Image;
    // Only the format of this 1 x 1 image counts. The read-back enlarges it to the viewport's
    // width and keeps RGB.
    rgb->allocateImage(1, 1, 1, GL_RGB, GL_UNSIGNED_BYTE);
    stage->attach(kiv::Camera::COLOR_BUFFER, rgb.get());
    // The reset empties the bins, so the quad has to be added again. The image was attached before
    // it and is still filled by the draw, so attachments outlive a reset.
    stage->reset();
    scene.add(stage.get(), kivtest::makeQuad(-1.0f, -1.0f, 0.0f, 1.0f, kiv::Vec4(1, 0, 0, 1)), passSet.get());
    kivtest::drawStage(*stage, state);
    EXPECT_EQ(rgb->getPixelFormat(), static_cast<GLenum>(GL_RGB));
    EXPECT_EQ(rgb->s(), 16);
}

TEST_F(RenderStageGLTest, FrameBufferTargetCopiesTheViewportIntoTheTextureAtItsOrigin)
{
    kiv::State& state = kivtest::freshState(_gc);
    // Blue marks everything outside the stage's viewport, a colour that neither expected pixel
    // has.
    glClearColor(0.0f, 0.0f, 1.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);

    ref_ptr<kiv::Texture2D> texture = new kiv::Texture2D;
    // The texture is larger than the viewport, which leaves room for the offset of the copy to
    // show. At equal sizes a copy offset by (8, 4) would not fit.
    texture->setTextureSize(32, 32);
    texture->setInternalFormat(GL_RGBA);
    ref_ptr<RenderStage> stage = new RenderStage;
    stage->setViewport(new kiv::Viewport(8, 4, 16, 16));
    stage->setClearColor(kiv::Vec4(0.0f, 1.0f, 0.0f, 1.0f));
    // With a texture but no camera, the stage draws into the frame buffer and copies from there
    // afterwards.
    stage->setTexture(texture.get());
    kivtest::StageScene scene;
    ref_ptr<kiv::StateSet> passSet = kivtest::passStateSet(stage->getViewport());
    scene.add(stage.get(), kivtest::makeQuad(-1.0f, -1.0f, 0.0f, 1.0f, kiv::Vec4(1, 0, 0, 1)), passSet.get());
    kivtest::drawStage(*stage, state);

    int w = 0, h = 0;
    std::vector<unsigned char> pixels = kivtest::readTexture2D(*texture, state.getContextID(), w, h);
    state.reset();
    ASSERT_EQ(w, 32);
    ASSERT_EQ(h, 32);
    // The copy lands at the viewport's origin: red at (8..15, 4..19), green at (16..23).
    EXPECT_TRUE(kivtest::near(kivtest::pixelOf(pixels, w, 9, 10), 255, 0, 0)) << kivtest::str(kivtest::pixelOf(pixels, w, 9, 10));
    EXPECT_TRUE(kivtest::near(kivtest::pixelOf(pixels, w, 20, 10), 0, 255, 0)) << kivtest::str(kivtest::pixelOf(pixels, w, 20, 10));
}

// Each texture kind receives the viewport's region of the frame buffer at the viewport's
// offsets: a 1D texture the viewport's bottom row, a 3D texture the slice and a cube map the
// face given with it.
TEST_F(RenderStageGLTest, CopyTextureFillsEachTextureKind)
{
    // The face member does double duty: it is the cube map face, or the slice of a 3D texture. The
    // two targets differ only for the cube map, which is bound as a whole but read one face at a
    // time. depth is the number of slices to read back.
    struct Case
    {
        const char* name;
        ref_ptr<kiv::Texture> texture;
        unsigned int face;
        GLenum bindTarget;
        GLenum readTarget;
        int depth;
    };
    ref_ptr<kiv::Texture1D> texture1D = new kiv::Texture1D;
    texture1D->setTextureWidth(16);
    ref_ptr<kiv::Texture3D> texture3D = new kiv::Texture3D;
    texture3D->setTextureSize(16, 16, 4);
    ref_ptr<kiv::TextureCubeMap> cubeMap = new kiv::TextureCubeMap;
    cubeMap->setTextureSize(16, 16);
    ref_ptr<kiv::TextureRectangle> rectangle = new kiv::TextureRectangle;
    rectangle->setTextureSize(16, 16);
    const Case cases[] = {
        {"1D", texture1D.get(), 0, GL_TEXTURE_1D, GL_TEXTURE_1D, 1},
        {"3D slice 2", texture3D.get(), 2, GL_TEXTURE_3D, GL_TEXTURE_3D, 4},
        {"cube face +Y", cubeMap.get(), 2, GL_TEXTURE_CUBE_MAP, GL_TEXTURE_CUBE_MAP_POSITIVE_Y, 1},
        {"rectangle", rectangle.get(), 0, GL_TEXTURE_RECTANGLE, GL_TEXTURE_RECTANGLE, 1},
    };

    for (const Case& c : cases)
    {
        // Leaves the sized textures without an image, so their storage is made by the stage when
        // it comes to copy.
        c.texture->setInternalFormat(GL_RGBA);
        kiv::State& state = kivtest::freshState(_gc);
        ref_ptr<RenderStage> stage = new RenderStage;
        stage->setViewport(new kiv::Viewport(0, 0, 16, 16));
        // No leaves are added, so the red clear is all there is to copy.
        stage->setClearColor(kiv::Vec4(1.0f, 0.0f, 0.0f, 1.0f));
        stage->setTexture(c.texture.get(), 0, c.face);
        kivtest::drawStage(*stage, state);

        const kiv::Texture::TextureObject* to = c.texture->getTextureObject(state.getContextID());
        ASSERT_NE(to, nullptr) << c.name;
        const int rows = c.bindTarget == GL_TEXTURE_1D ? 1 : 16;
        // The buffer starts out filled with 7, so a read that wrote nothing cannot pass for red.
        // It needs 16 x 1 x 1 x 4 = 64 bytes for the 1D texture and 16 x 16 x 4 x 4 = 4096 for the
        // 3D one, where glGetTexImage returns every slice.
        std::vector<unsigned char> pixels(static_cast<size_t>(16 * rows * c.depth * 4), 7);
        glBindTexture(c.bindTarget, to->id());
        // An alignment of 1 stops GL from padding the rows, which the size computed above does not
        // allow for.
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glGetTexImage(c.readTarget, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        glBindTexture(c.bindTarget, 0);
        state.reset();
        EXPECT_EQ(GLTestEnvironment::takeGLError(), 0u) << c.name;

        const size_t sliceBytes = static_cast<size_t>(16 * rows * 4);
        // Only the 3D read holds several slices. Slice 2 starts at byte 2 x 1024 = 2048; a cube
        // face was read on its own and starts at 0.
        const size_t slice = c.bindTarget == GL_TEXTURE_3D ? c.face : 0;
        const std::vector<unsigned char> copied(pixels.begin() + static_cast<std::ptrdiff_t>(slice * sliceBytes),
                                                pixels.begin() + static_cast<std::ptrdiff_t>((slice + 1) * sliceBytes));
        // Samples the last row: row 15 for the two-dimensional images and row 0 for the 1D
        // texture, which has no other.
        const kivtest::Pixel p = kivtest::pixelOf(copied, 16, 5, rows - 1);
        EXPECT_TRUE(kivtest::near(p, 255, 0, 0)) << c.name << " " << kivtest::str(p);
        if (c.bindTarget == GL_TEXTURE_3D)
        {
            // pixels is indexed without the slice offset here, so this is a texel of slice 0.
            const kivtest::Pixel other = kivtest::pixelOf(pixels, 16, 5, 5);
            EXPECT_FALSE(kivtest::near(other, 255, 0, 0)) << "slice 0 was copied into too";
        }
    }
}

// The camera's viewport goes into its StateSet, so a pass drawn under that StateSet (as the
// cull files it) keeps the camera's viewport after the first leaf's state is applied. The
// render-to-texture viewport (16 x 16) differs from the context's (64 x 64): a quad over the
// left half of NDC covers the left half of the texture only.
TEST_F(RenderStageGLTest, CameraViewportStaysInForceThroughTheCamerasStateSet)
{
    kiv::State& state = kivtest::freshState(_gc);
    // The pass around it leaves the context's viewport as the tracker's current one.
    ref_ptr<kiv::Viewport> contextViewport = new kiv::Viewport(0, 0, GLTestEnvironment::kWidth, GLTestEnvironment::kHeight);
    // Makes the larger viewport both the tracker's default and its current one. Without a viewport
    // in the camera's StateSet, applying the first leaf's state could then fall back to it.
    state.setGlobalDefaultAttribute(contextViewport.get());
    state.applyAttribute(contextViewport.get());

    ref_ptr<kiv::Texture2D> texture = new kiv::Texture2D;
    texture->setInternalFormat(GL_RGBA);
    ref_ptr<kiv::Camera> camera = new kiv::Camera;
    camera->setViewport(0, 0, 16, 16);
    ASSERT_NE(camera->getStateSet(), nullptr);
    // The StateSet holds the very same object as the camera, not a copy, so the two cannot drift
    // apart.
    EXPECT_EQ(camera->getStateSet()->getAttribute(kiv::StateAttribute::VIEWPORT), camera->getViewport());
    // The texture has no size. The set-up gives it the viewport's, which is why a width of 16 is
    // expected further down.
    camera->attach(kiv::Camera::COLOR_BUFFER, texture.get());
    camera->setRenderTargetImplementation(kiv::Camera::FRAME_BUFFER_OBJECT);

    ref_ptr<RenderStage> stage = new RenderStage;
    stage->setCamera(camera.get());
    stage->setViewport(camera->getViewport());
    stage->setClearColor(kiv::Vec4(0.0f, 0.0f, 1.0f, 1.0f));
    kivtest::StageScene scene;
    // The quad is filed under the camera's own StateSet, as this is what carries the viewport to
    // the leaf.
    scene.add(stage.get(), kivtest::makeQuad(-1.0f, -1.0f, 0.0f, 1.0f, kiv::Vec4(1, 1, 0, 1)), camera->getStateSet());
    kivtest::drawStage(*stage, state);
    // Makes sure the stage really rendered through a frame buffer object, so that the pixels below
    // test that path.
    ASSERT_NE(stage->getFrameBufferObject(), nullptr);

    int w = 0, h = 0;
    std::vector<unsigned char> pixels = kivtest::readTexture2D(*texture, state.getContextID(), w, h);
    state.reset();
    ASSERT_EQ(w, 16);
    EXPECT_TRUE(kivtest::near(kivtest::pixelOf(pixels, w, 3, 8), 255, 255, 0)) << kivtest::str(kivtest::pixelOf(pixels, w, 3, 8));
    // This is the telling pixel. Under the context's viewport the left half of NDC would span
    // columns 0 to 31 and cover the whole texture, making column 12 yellow; under the camera's it
    // ends at column 7 and the blue clear colour stays.
    EXPECT_TRUE(kivtest::near(kivtest::pixelOf(pixels, w, 12, 8), 0, 0, 255)) << kivtest::str(kivtest::pixelOf(pixels, w, 12, 8));

    // A new viewport replaces the one the StateSet held; null takes it out.
    ref_ptr<kiv::Viewport> replacement = new kiv::Viewport(0, 0, 8, 8);
    camera->setViewport(replacement.get());
    EXPECT_EQ(camera->getStateSet()->getAttribute(kiv::StateAttribute::VIEWPORT), replacement.get());
    camera->setViewport(nullptr);
    EXPECT_EQ(camera->getStateSet()->getAttribute(kiv::StateAttribute::VIEWPORT), nullptr);
}

// Positional state of an enclosing pass is applied under the stage's inherited matrix, the
// stage's own under its recorded matrix (none here): GL keeps clip planes in eye coordinates,
// so the planes read back show the matrix each was specified under.
TEST_F(RenderStageGLTest, InheritedAndOwnPositionalStateAreAppliedBeforeTheBins)
{
    kiv::State& state = kivtest::freshState(_gc);
    ref_ptr<kivUtil::PositionalStateContainer> enclosing = new kivUtil::PositionalStateContainer;
    // Plane 0 stands for the enclosing pass and plane 1, added to the stage below, for its own
    // state. Different plane numbers keep either from overwriting the other.
    enclosing->addPositionedAttribute(nullptr, new kiv::ClipPlane(0, 1.0, 0.0, 0.0, 0.0));

    ref_ptr<RenderStage> stage = new RenderStage;
    stage->setViewport(new kiv::Viewport(0, 0, 8, 8));
    kiv::Matrixd shift;
    shift.makeTranslate(2.0, 0.0, 0.0);
    // The container and its matrix go together: the matrix positions the whole inherited container
    // and must not affect what the stage adds itself.
    stage->setInheritedPositionalStateContainer(enclosing.get());
    stage->setInheritedPositionalStateContainerMatrix(shift);
    stage->addPositionedAttribute(nullptr, new kiv::ClipPlane(1, 0.0, 1.0, 0.0, 0.0));
    kivtest::drawStage(*stage, state);

    // x = 0 moved by +2 along x: x - 2 = 0 in eye coordinates.
    double plane0[4] = {0, 0, 0, 0}, plane1[4] = {0, 0, 0, 0};
    glGetClipPlane(GL_CLIP_PLANE0, plane0);
    glGetClipPlane(GL_CLIP_PLANE1, plane1);
    EXPECT_DOUBLE_EQ(plane0[0], 1.0);
    EXPECT_DOUBLE_EQ(plane0[3], -2.0);
    EXPECT_DOUBLE_EQ(plane1[1], 1.0);
    EXPECT_DOUBLE_EQ(plane1[3], 0.0);
    state.reset();
}

TEST_F(RenderStageGLTest, ResetSortAndCountsCoverTheWholeStageTree)
{
    ref_ptr<kiv::RefMatrixd> identity = new kiv::RefMatrixd;
    ref_ptr<kivUtil::StateGraph> root = new kivUtil::StateGraph;
    ref_ptr<kiv::StateSet> ss = new kiv::StateSet;
    kivUtil::StateGraph* node = root->find_or_insert(ss.get());

    // The variance is set before the leaf is built, because the leaf takes its dynamic flag from
    // the drawable when it is given one. The returned ref_ptr owns the leaf, and the leaf keeps
    // the drawable.
    auto makeLeaf = [&](bool dynamic)
    {
        LoggingDrawable* drawable = new LoggingDrawable("d");
        drawable->setDataVariance(dynamic ? kiv::Object::DYNAMIC : kiv::Object::STATIC);
        return ref_ptr<kivUtil::RenderLeaf>(new kivUtil::RenderLeaf(drawable, identity.get(), identity.get(), 1.0f));
    };
    ref_ptr<kivUtil::RenderLeaf> l1 = makeLeaf(true), l2 = makeLeaf(false), l3 = makeLeaf(true);
    node->addLeaf(l1.get());
    // Each stage gets a root and a node of its own, though all share one StateSet, so that each
    // bin holds exactly one leaf.
    ref_ptr<kivUtil::StateGraph> root2 = new kivUtil::StateGraph;
    kivUtil::StateGraph* node2 = root2->find_or_insert(ss.get());
    node2->addLeaf(l2.get());
    ref_ptr<kivUtil::StateGraph> root3 = new kivUtil::StateGraph;
    kivUtil::StateGraph* node3 = root3->find_or_insert(ss.get());
    node3->addLeaf(l3.get());

    ref_ptr<RenderStage> main = new RenderStage, pre = new RenderStage, post = new RenderStage;
    // The static leaf goes to main and the two dynamic ones to pre and post. The count of 2 can
    // thus come only from the stages around main, not from its own bin.
    main->addStateGraph(node2);
    pre->addStateGraph(node);
    post->addStateGraph(node3);
    main->addPreRenderStage(pre.get());
    main->addPostRenderStage(post.get());

    EXPECT_EQ(main->computeNumberOfDynamicRenderLeaves(), 2u);

    kivUtil::Statistics stats;
    EXPECT_TRUE(main->getStats(stats));
    EXPECT_EQ(stats._drawableCount, 3);
    // One bin per stage: the pre and post stages are counted along with main.
    EXPECT_EQ(stats.getBins(), 3);

    // Positional state is created on demand and emptied by reset.
    ref_ptr<kiv::Viewport> attr = new kiv::Viewport;
    main->addPositionedAttribute(nullptr, attr.get());
    ASSERT_NE(main->getPositionalStateContainer(), nullptr);
    EXPECT_EQ(main->getPositionalStateContainer()->getAttrMatrixList().size(), 1u);

    // The reset has to visit pre and post before it drops them from the lists; the checks on their
    // state graphs would fail with the order reversed. The positional container is emptied but
    // kept, since it is dereferenced again below.
    main->reset();
    EXPECT_TRUE(pre->getStateGraphList().empty());
    EXPECT_TRUE(post->getStateGraphList().empty());
    EXPECT_TRUE(main->getStateGraphList().empty());
    EXPECT_TRUE(main->getPreRenderList().empty());
    EXPECT_TRUE(main->getPostRenderList().empty());
    EXPECT_TRUE(main->getPositionalStateContainer()->getAttrMatrixList().empty());

    kivUtil::Statistics empty;
    // With no leaves left in the tree there is nothing to report, and getStats() says so by
    // returning false.
    EXPECT_FALSE(main->getStats(empty));
}

TEST_F(RenderStageGLTest, CopiesShareSettingsButNotTargets)
{
    ref_ptr<RenderStage> stage = new RenderStage(RenderBin::SORT_BACK_TO_FRONT);
    EXPECT_EQ(stage->getStage(), stage.get());
    // A stage has a StateSet from construction on, before anything asks for one.
    EXPECT_NE(stage->getStateSet(), nullptr);
    ref_ptr<kiv::Camera> camera = new kiv::Camera;
    stage->setCamera(camera.get());
    stage->setViewport(new kiv::Viewport(1, 2, 3, 4));
    stage->setClearColor(kiv::Vec4(0.5f, 0.5f, 0.5f, 1.0f));
    // The texture, the frame buffer object and the image are targets of this stage. Two stages
    // sharing them would write over each other's results, so a copy starts without the texture and
    // the frame buffer object.
    stage->setTexture(new kiv::Texture2D, 2, 3);
    stage->setFrameBufferObject(new kiv::FrameBufferObject);
    stage->attach(kiv::Camera::COLOR_BUFFER, new kiv::Image);
    stage->addPreRenderStage(new RenderStage);

    ref_ptr<RenderStage> copy = static_cast<RenderStage*>(stage->clone(kiv::CopyOp::SHALLOW_COPY));
    EXPECT_STREQ(copy->className(), "RenderStage");
    EXPECT_STREQ(copy->libraryName(), "kivUtil");
    EXPECT_TRUE(copy->isSameKindAs(stage.get()));
    ref_ptr<RenderBin> plainBin = new RenderBin;
    EXPECT_FALSE(copy->isSameKindAs(plainBin.get()));
    EXPECT_EQ(copy->getStage(), copy.get());
    // The copy is shallow: viewport and camera are the same objects in both stages, and a change
    // to either one shows in both.
    EXPECT_EQ(copy->getViewport(), stage->getViewport());
    EXPECT_EQ(copy->getCamera(), camera.get());
    // The camera comes along but the targets do not, so the copy needs a set-up of its own before
    // it can draw.
    EXPECT_TRUE(copy->getCameraRequiresSetUp());
    EXPECT_EQ(copy->getClearColor(), stage->getClearColor());
    EXPECT_EQ(copy->getPreRenderList().size(), 1u);
    EXPECT_EQ(copy->getTexture(), nullptr);
    EXPECT_EQ(copy->getFrameBufferObject(), nullptr);
    EXPECT_EQ(copy->getGraphicsContext(), nullptr);

    // cloneType() makes a new object of the same class without copying any settings. The
    // dynamic_cast confirms that it is a stage and not a plain bin.
    ref_ptr<kiv::Object> fresh = stage->cloneType();
    EXPECT_NE(dynamic_cast<RenderStage*>(fresh.get()), nullptr);
}

TEST_F(RenderStageGLTest, MultisampledResolveObjectWarns)
{
    ref_ptr<RenderStage> stage = new RenderStage;
    ref_ptr<kiv::FrameBufferObject> multisampled = new kiv::FrameBufferObject;
    multisampled->setAttachment(kiv::Camera::COLOR_BUFFER,
                                kiv::FrameBufferAttachment(new kiv::RenderBuffer(8, 8, GL_RGBA, 4)));
    kivtest::NotifyCapture capture;
    // An object without attachments has nothing multisampled in it and must pass in silence, so
    // the one warning counted below belongs to the second call.
    stage->setMultisampleResolveFramebufferObject(new kiv::FrameBufferObject);
    EXPECT_EQ(capture.count(kiv::WARN, "Resolve framebuffer must not be multisampled."), 0);
    stage->setMultisampleResolveFramebufferObject(multisampled.get());
    EXPECT_EQ(capture.count(kiv::WARN, "Resolve framebuffer must not be multisampled.\n"), 1);
    // The warning does not refuse the object: it is stored all the same.
    EXPECT_EQ(stage->getMultisampleResolveFramebufferObject(), multisampled.get());
}

// A named bin whose prototype is a stage becomes a pre-render stage of the bin's stage; each
// request makes another one.
TEST_F(RenderStageGLTest, StagePrototypesAreRegisteredAsPreRenderStages)
{
    ref_ptr<RenderStage> prototype = new RenderStage;
    // Prototypes are registered by name for the whole program, not for one stage, which is why the
    // test removes its own at the end.
    RenderBin::addRenderBinPrototype("TestStageBin", prototype.get());

    ref_ptr<RenderStage> stage = new RenderStage;
    RenderBin* child = stage->find_or_insert(0, "RenderBin");
    ASSERT_NE(child, nullptr);
    // An ordinary bin would be found again under number 7 on the second request. A stage is not
    // filed in the child's bin list, so nothing is found there and each request makes a new one.
    RenderBin* first = child->find_or_insert(7, "TestStageBin");
    RenderBin* second = child->find_or_insert(7, "TestStageBin");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    // The new stage is the root of its own bin tree: it is its own stage and has no parent,
    // although it was requested through child.
    EXPECT_EQ(first->getStage(), first);
    EXPECT_EQ(first->getParent(), nullptr);
    EXPECT_EQ(first->getBinNum(), 7);
    EXPECT_EQ(child->getRenderBinList().count(7), 0u);
    ASSERT_EQ(stage->getPreRenderList().size(), 2u);
    EXPECT_EQ(stage->getPreRenderList().front().second.get(), first);
    // The bin number stays with the new stage as 7, while the list entry has order 0. The number
    // therefore does not order the pre-render stages; they keep the order in which they were
    // requested.
    EXPECT_EQ(stage->getPreRenderList().front().first, 0);

    // A bin outside any stage keeps the new stage as a child bin, with a warning.
    ref_ptr<RenderBin> loose = new RenderBin;
    kivtest::NotifyCapture capture;
    // With no stage to register with, the new one is filed in the bin's own list under number 3,
    // as an ordinary bin would be.
    RenderBin* kept = loose->find_or_insert(3, "TestStageBin");
    EXPECT_EQ(capture.count(kiv::WARN, "is a RenderStage but this bin belongs to no stage"), 1);
    EXPECT_EQ(loose->getRenderBinList().at(3).get(), kept);

    RenderBin::removeRenderBinPrototype(prototype.get());
}

}
