// Render stages: one camera pass, drawn as its pre-render stages, the clear and its own bins on
// the stage's target (the calling context, a separate context, or a frame-buffer object), the
// image read-back and texture copy, then its post-render stages.
//
// Drawing a stage costs its bins' drawing plus a fixed number of GL calls (viewport, scissor,
// clear, buffers); the stage lists are kept sorted on insertion (linear in their length), so a
// draw allocates nothing but the operations handed to another context's thread. The choice of
// the render target lives in RenderStageSetUp.cpp.

#include <kivUtil/RenderStage>

#include <kivUtil/Statistics>

#include <kiv/GraphicsThread>
#include <kiv/Notify>
#include <kiv/State>
#include <kiv/Texture1D>
#include <kiv/Texture2D>
#include <kiv/Texture3D>
#include <kiv/TextureCubeMap>
#include <kiv/TextureRectangle>

#include <GL/glu.h>

namespace kivUtil {

namespace {

// With entries of orders 0, 0 and 5 in the list, a stage of order 0 stops the search at the 5 and
// lands third, behind the two equal ones. The draw loops walk the lists front to back, so this
// position is the drawing order; sort() does not revisit it.
void insertByOrder(RenderStage::RenderStageList& list, RenderStage* stage, int order)
{
    // After every entry of the same or a lower order: equal orders keep their registration order.
    RenderStage::RenderStageList::iterator itr = list.begin();
    for (; itr != list.end(); ++itr)
        if (itr->first > order) break;
    list.insert(itr, RenderStage::RenderStageOrderPair(order, stage));
}

// The viewport's integer rectangle, as GL takes it.
struct ViewportRect
{
    int x, y, width, height;
};

// The casts drop fractions: a width of 799.9 becomes 799 and one of 0.5 becomes 0.
// drawImplementation() tests the converted size, so a viewport thinner than one pixel counts as
// having no area.
ViewportRect rectOf(const kiv::Viewport& viewport)
{
    return ViewportRect{static_cast<int>(viewport.x()), static_cast<int>(viewport.y()),
                        static_cast<int>(viewport.width()), static_cast<int>(viewport.height())};
}

}

// ---- construction --------------------------------------------------------------------------

RenderStage::RenderStage()
    : RenderStage(RenderBin::getDefaultRenderBinSortMode())
{
}

// GL_NONE for the two buffers means "leave GL's current choice alone": drawInner() and
// copyTexture() test for it before calling GL. The clear mask covers colour and depth only, so a
// stencil or accumulation clear has to be asked for.
RenderStage::RenderStage(SortMode mode)
    : RenderBin(mode),
      _alreadyDrawn(false),
      _drawBuffer(GL_NONE),
      _readBuffer(GL_NONE),
      _clearMask(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT),
      _clearColor(0.0f, 0.0f, 0.0f, 0.0f),
      _clearAccum(0.0f, 0.0f, 0.0f, 0.0f),
      _clearDepth(1.0),
      _clearStencil(0),
      _cameraRequiresSetUp(false),
      _camera(nullptr),
      _level(0),
      _face(0),
      _imageReadPixelFormat(GL_RGBA),
      _imageReadPixelDataType(GL_UNSIGNED_BYTE),
      _disableFboAfterRender(true)
{
    // A stage is itself a bin, and it is the root of its own bins, so the inherited stage pointer
    // refers to the object itself.
    _stage = this;
}

// The copy is shallow: both stages share the camera, the viewport and the nested stages through
// the copied pointers. The drawn flag starts at false whatever the source's value, so the copy can
// be drawn in the same frame as the source.
RenderStage::RenderStage(const RenderStage& rhs, const kiv::CopyOp& copyop)
    : RenderBin(rhs, copyop),
      _alreadyDrawn(false),
      _preRenderStages(rhs._preRenderStages),
      _postRenderStages(rhs._postRenderStages),
      _viewport(rhs._viewport),
      _drawBuffer(rhs._drawBuffer),
      _readBuffer(rhs._readBuffer),
      _clearMask(rhs._clearMask),
      _colorMask(rhs._colorMask),
      _clearColor(rhs._clearColor),
      _clearAccum(rhs._clearAccum),
      _clearDepth(rhs._clearDepth),
      _clearStencil(rhs._clearStencil),
      _cameraRequiresSetUp(rhs._cameraRequiresSetUp),
      _camera(rhs._camera),
      _level(rhs._level),
      _face(rhs._face),
      _imageReadPixelFormat(rhs._imageReadPixelFormat),
      _imageReadPixelDataType(rhs._imageReadPixelDataType),
      _disableFboAfterRender(rhs._disableFboAfterRender),
      _positionalStateContainer(rhs._positionalStateContainer)
{
    // Set again here, since the copy has to lead to itself and not to the stage it was copied
    // from.
    _stage = this;
}

RenderStage::~RenderStage()
{
}

// ---- settings with behaviour ---------------------------------------------------------------

void RenderStage::setMultisampleResolveFramebufferObject(kiv::FrameBufferObject* fbo)
{
    // A multisampled object only draws a warning and is stored all the same; drawInner() warns
    // again when it comes to read from it.
    if (fbo && fbo->isMultisample())
        kiv::notify(kiv::WARN) << "Resolve framebuffer must not be multisampled." << std::endl;
    _multisampleResolveFramebufferObject = fbo;
}

PositionalStateContainer* RenderStage::getPositionalStateContainer() const
{
    // Created on first use, even through a const stage. A stage without positioned attributes thus
    // has no container, and reset() and drawImplementation() test the pointer themselves instead
    // of calling this getter, which would create one.
    if (!_positionalStateContainer.valid()) _positionalStateContainer = new PositionalStateContainer;
    return _positionalStateContainer.get();
}

void RenderStage::addPositionedAttribute(kiv::RefMatrixd* matrix, const kiv::StateAttribute* attr)
{
    getPositionalStateContainer()->addPositionedAttribute(matrix, attr);
}

void RenderStage::addPositionedTextureAttribute(unsigned int unit, kiv::RefMatrixd* matrix, const kiv::StateAttribute* attr)
{
    getPositionalStateContainer()->addPositionedTextureAttribute(unit, matrix, attr);
}

// A null stage is ignored, so the loops over the list can use their entries without a test. The
// entry lasts until the next reset(), which empties the list; nested stages have to be registered
// anew for the following frame.
void RenderStage::addPreRenderStage(RenderStage* stage, int order)
{
    if (stage) insertByOrder(_preRenderStages, stage, order);
}

void RenderStage::addPostRenderStage(RenderStage* stage, int order)
{
    if (stage) insertByOrder(_postRenderStages, stage, order);
}

// ---- per frame -----------------------------------------------------------------------------

void RenderStage::reset()
{
    // This reopens the stage for drawing; without it draw() would return at its first test in the
    // next frame.
    _alreadyDrawn = false;

    if (_positionalStateContainer.valid()) _positionalStateContainer->reset();

    // The nested stages are reset while the lists still lead to them. Clearing the lists first
    // would leave those stages marked as drawn.
    for (auto& entry : _preRenderStages) entry.second->reset();
    RenderBin::reset();
    for (auto& entry : _postRenderStages) entry.second->reset();

    _preRenderStages.clear();
    _postRenderStages.clear();
}

void RenderStage::sort()
{
    for (auto& entry : _preRenderStages) entry.second->sort();
    RenderBin::sort();
    for (auto& entry : _postRenderStages) entry.second->sort();
}

// ---- drawing -------------------------------------------------------------------------------

void RenderStage::drawPreRenderStages(kiv::RenderInfo& renderInfo, RenderLeaf*& previous)
{
    for (auto& entry : _preRenderStages) entry.second->draw(renderInfo, previous);
}

void RenderStage::drawPostRenderStages(kiv::RenderInfo& renderInfo, RenderLeaf*& previous)
{
    for (auto& entry : _postRenderStages) entry.second->draw(renderInfo, previous);
}

void RenderStage::draw(kiv::RenderInfo& renderInfo, RenderLeaf*& previous)
{
    // A stage reachable from more than one place is drawn once between two resets; later calls
    // return here without touching the previous leaf.
    if (_alreadyDrawn) return;

    kiv::State* callingState = renderInfo.getState();
    // This return comes before the camera is pushed and before the stage is marked as drawn, so
    // the camera stack stays balanced and a later call with a State can still draw the stage.
    if (!callingState)
    {
        kiv::notify(kiv::WARN) << "Warning: RenderStage::draw(): no State in the RenderInfo, stage not drawn." << std::endl;
        return;
    }

    if (_camera) renderInfo.pushCamera(_camera);

    // Marked before the callback and the nested stages run, so a draw() of this stage from within
    // them returns at once instead of starting over.
    _alreadyDrawn = true;

    if (_camera && _camera->getInitialDrawCallback()) (*_camera->getInitialDrawCallback())(renderInfo);

    drawPreRenderStages(renderInfo, previous);

    // The set-up chooses the render target, so it has to run before the graphics context, texture
    // and frame-buffer object are looked at below.
    if (_cameraRequiresSetUp) runCameraSetUp(renderInfo);

    kiv::GraphicsContext* callingContext = callingState->getGraphicsContext();
    kiv::GraphicsContext* usedContext = callingContext;
    kiv::State* usedState = callingState;
    kiv::OperationThread* graphicsThread = nullptr;
    // A copy, because the State may be exchanged for that of another context. The caller's
    // RenderInfo keeps the calling State, which the callbacks and the post-render stages below
    // rely on.
    kiv::RenderInfo localRenderInfo(renderInfo);
    // The previous leaf describes what is pushed on the calling State's stack. Leaves drawn in
    // another context change a different stack, so the caller's value is kept here and put back
    // once its context is current again.
    RenderLeaf* savedPrevious = previous;

    // A separate context without a State cannot be drawn in; the stage then falls back to the
    // calling context.
    const bool useOwnContext = _graphicsContext.valid() && _graphicsContext.get() != callingContext &&
                               _graphicsContext->getState();
    if (useOwnContext)
    {
        if (callingContext) callingContext->releaseContext();

        usedState = _graphicsContext->getState();
        usedContext = _graphicsContext.get();
        graphicsThread = _graphicsContext->getGraphicsThread();

        localRenderInfo.setState(usedState);

        // The other context carries on this traversal's frame and dynamic-object bookkeeping.
        usedState->setFrameStamp(callingState->getFrameStamp());
        usedState->setDynamicObjectCount(callingState->getDynamicObjectCount(), false);
        usedState->setDynamicObjectRenderingCompletedCallback(callingState->getDynamicObjectRenderingCompletedCallback());

        if (!graphicsThread)
        {
            // The other context has no state from this traversal yet.
            previous = nullptr;
            usedContext->makeCurrent();
        }
    }

    // RenderLeaf::render() leaves the parent chain of the last leaf pushed, so the depth is noted
    // before drawing and restored afterwards on a separate context's State.
    const unsigned int stackSize = usedState->getStateSetStackSize();

    if (_camera && _camera->getPreDrawCallback()) (*_camera->getPreDrawCallback())(renderInfo);

    // The flag has two meanings. Passed in as true, it asks drawInner() to copy while its context
    // is current; coming back as true, it says that nothing is left to copy here. In the calling
    // context without an FBO it stays false and the copy is made below. In a separate context
    // without a thread it is true both ways, so the copy happens once, inside drawInner().
    bool doCopyTexture = _texture.valid() && usedContext != callingContext;

    if (graphicsThread)
    {
        // The block is queued behind the drawing operation, so block() returns only after the
        // graphics thread has passed the drawing. The code below may then read the other State.
        // The ref_ptr keeps the operation alive while this thread waits on it.
        kiv::ref_ptr<kiv::BlockAndFlushOperation> block = new kiv::BlockAndFlushOperation;
        graphicsThread->add(new DrawInnerOperation(this, renderInfo));
        graphicsThread->add(block.get());
        block->block();
        // The operation's own flag does not come back from the other thread, and it asks for no
        // copy there, so the copy is left to the code below.
        doCopyTexture = false;
    }
    else
    {
        drawInner(localRenderInfo, previous, doCopyTexture);
        // The drawing worked on the copied RenderInfo, so user data replaced during it has to be
        // handed back for the callbacks and stages that follow.
        if (localRenderInfo.getUserData() != renderInfo.getUserData())
            renderInfo.setUserData(localRenderInfo.getUserData());
    }

    // Dynamic leaves count down on the State they are drawn with. If 10 were outstanding and 4
    // were drawn in the other context, the calling State has to go on from 6. The callback was
    // lent for this traversal only and is taken back.
    if (usedState != callingState)
    {
        callingState->setDynamicObjectCount(usedState->getDynamicObjectCount(), false);
        usedState->setDynamicObjectRenderingCompletedCallback(nullptr);
    }

    if (_texture.valid() && !doCopyTexture)
    {
        // The contexts differ here only after a threaded draw, since the unthreaded case has
        // copied already. The calling context becomes current with the other one as its read
        // source, so the copy takes its pixels from where the stage was drawn.
        if (callingContext && usedContext != callingContext) callingContext->makeContextCurrent(usedContext);
        copyTexture(renderInfo);
    }

    if (_camera && _camera->getPostDrawCallback()) (*_camera->getPostDrawCallback())(renderInfo);

    if (useOwnContext)
    {
        // The next stage drawn in that context starts without a previous leaf and pushes its whole
        // chain. Anything left on the stack would then lie underneath it and leak into its state.
        usedState->popStateSetStackToSize(stackSize);
        if (!graphicsThread)
        {
            // Flushed before the context is let go, so that its commands are on their way to GL
            // before the calling context goes on to use the result.
            glFlush();
            usedContext->releaseContext();
        }
    }

    if (callingContext && usedContext != callingContext)
    {
        // The restored leaf and the calling State's stack match again, so the post-render stages
        // can switch state from it by difference.
        previous = savedPrevious;
        callingContext->makeCurrent();
    }

    drawPostRenderStages(renderInfo, previous);

    // Runs after the post-render stages, unlike the post-draw callback, which runs before them.
    // The camera is still pushed at this point.
    if (_camera && _camera->getFinalDrawCallback()) (*_camera->getFinalDrawCallback())(renderInfo);

    if (_camera) renderInfo.popCamera();
}

namespace {

// Reading from a multisampled FBO gives nothing useful; the resolve FBO is bound for reading
// the first time it is needed after the blit.
void applyReadFbo(kiv::State& state, const kiv::FrameBufferObject* readFbo, bool& applyReadFboPending)
{
    if (readFbo->isMultisample())
        kiv::notify(kiv::WARN) << "Attempting to read from a multisampled framebuffer object. Set a resolve framebuffer on the RenderStage to fix this." << std::endl;
    if (applyReadFboPending)
    {
        readFbo->apply(state, kiv::FrameBufferObject::READ_FRAMEBUFFER);
        applyReadFboPending = false;
    }
}

}

// Does the part that needs the target's context, which must be current and belong to the State in
// renderInfo. It draws the stage, resolves a multisampled FBO, copies the texture, reads images
// back and generates mipmaps, in that order, because each later step reads what an earlier one
// produced. draw() calls it directly, or through DrawInnerOperation on a graphics thread.
void RenderStage::drawInner(kiv::RenderInfo& renderInfo, RenderLeaf*& previous, bool& doCopyTexture)
{
    kiv::State* statePtr = renderInfo.getState();
    if (!statePtr) return;
    kiv::State& state = *statePtr;

    kiv::FBOExtensions* fboExt = _frameBufferObject.valid() ? kiv::FBOExtensions::instance(state.getContextID(), true) : nullptr;
    const bool fboSupported = fboExt && fboExt->isSupported();
    bool usingMRT = fboSupported && _frameBufferObject->hasMultipleRenderingTargets();

    // GL keeps the draw and read buffer selection with the bound framebuffer, so the stage's
    // buffers are set before its FBO is bound. With several render targets the FBO brings its own
    // selection.
    if (!usingMRT)
    {
        if (_drawBuffer != GL_NONE) glDrawBuffer(_drawBuffer);
        if (_readBuffer != GL_NONE) glReadBuffer(_readBuffer);
    }

    if (fboSupported) _frameBufferObject->apply(state);

    // The call names the base class on purpose: a plain draw() would enter RenderStage::draw()
    // again and return at once, as the stage is already marked as drawn.
    RenderBin::draw(renderInfo, previous);

    if (state.getCheckForGLErrors() != kiv::State::NEVER_CHECK_GL_ERRORS)
    {
        // GL holds an error until it is asked for, so one reported here may stem from a call made
        // before this stage's bins.
        const GLenum errorNo = glGetError();
        if (errorNo != GL_NO_ERROR)
        {
            // GLU returns null for a code it does not know; the number is printed instead.
            const GLubyte* text = gluErrorString(errorNo);
            if (text)
                kiv::notify(kiv::NOTICE) << "Warning: detected OpenGL error '" << reinterpret_cast<const char*>(text)
                                         << "' after RenderBin::draw(,)" << std::endl;
            else
                kiv::notify(kiv::NOTICE) << "Warning: detected OpenGL errorNo= 0x" << std::hex << errorNo
                                         << " after RenderBin::draw(,)" << std::dec << std::endl;

            if (fboExt && fboExt->glCheckFramebufferStatusEXT)
                kiv::notify(kiv::NOTICE) << "RenderStage::drawInner(,) FBO status= 0x" << std::hex
                                         << fboExt->glCheckFramebufferStatusEXT(GL_FRAMEBUFFER_EXT) << std::dec << std::endl;
        }
    }

    // Null means that reading takes place from whatever framebuffer is bound, without any FBO
    // handling. After a resolve it points to the resolve FBO, and the pending flag says that this
    // one is not yet bound for reading.
    const kiv::FrameBufferObject* readFbo = fboSupported ? _frameBufferObject.get() : nullptr;
    bool applyReadFboPending = false;

    // The copy, the blit and the read-back all cover the viewport: without one there is nothing
    // to measure them by (the stage's own drawing already reported it).
    const bool haveViewport = _viewport.valid();
    const ViewportRect rect = haveViewport ? rectOf(*_viewport) : ViewportRect{0, 0, 0, 0};

    if (fboSupported && _multisampleResolveFramebufferObject.valid() && fboExt->glBlitFramebufferEXT && haveViewport)
    {
        GLbitfield blitMask = 0;
        // The mask follows from what the resolve FBO holds. One colour and one depth attachment
        // give the colour and depth bits; two colour attachments still give the single colour bit.
        for (const auto& entry : _multisampleResolveFramebufferObject->getAttachmentMap())
        {
            switch (entry.first)
            {
                case kiv::Camera::DEPTH_BUFFER: blitMask |= GL_DEPTH_BUFFER_BIT; break;
                case kiv::Camera::STENCIL_BUFFER: blitMask |= GL_STENCIL_BUFFER_BIT; break;
                case kiv::Camera::PACKED_DEPTH_STENCIL_BUFFER: blitMask |= GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT; break;
                default: blitMask |= GL_COLOR_BUFFER_BIT; break;
            }
        }

        // Only the draw binding moves to the resolve FBO; the multisampled one has to stay bound
        // for reading, as it is the source of the blit.
        _multisampleResolveFramebufferObject->apply(state, kiv::FrameBufferObject::DRAW_FRAMEBUFFER);
        fboExt->glBlitFramebufferEXT(0, 0, rect.width, rect.height, 0, 0, rect.width, rect.height, blitMask, GL_NEAREST);

        applyReadFboPending = true;
        readFbo = _multisampleResolveFramebufferObject.get();
        // Later reads come from the resolve FBO, so its attachments, not those of the multisampled
        // one, decide how the read buffer is chosen.
        usingMRT = readFbo->hasMultipleRenderingTargets();
    }

    if (doCopyTexture)
    {
        // The pending flag goes by reference, so if the copy has bound the resolve FBO, the
        // read-back below does not bind it again.
        if (readFbo) applyReadFbo(state, readFbo, applyReadFboPending);
        copyTexture(renderInfo);
    }

    if (haveViewport)
    {
        for (auto& entry : _attachments)
        {
            kiv::Image* image = entry.second.get();
            if (!image) continue;

            if (readFbo) applyReadFbo(state, readFbo, applyReadFboPending);

            if (usingMRT)
            {
                if (entry.first == kiv::Camera::DEPTH_BUFFER || entry.first == kiv::Camera::STENCIL_BUFFER)
                {
                    if (!readFbo->getMultipleRenderingTargets().empty())
                        glReadBuffer(readFbo->getMultipleRenderingTargets()[0]);
                }
                else
                {
                    glReadBuffer(static_cast<GLenum>(entry.first) + 0x8CDC);
                }
            }
            else if (_readBuffer != GL_NONE)
            {
                glReadBuffer(_readBuffer);
            }

            // The image's own format wins, then the stage's setting, then a fixed default. An
            // image with format 0 on a stage with default settings is read as GL_RGBA; GL_RGB is
            // reached only if the stage's format is 0 as well. The data type is chosen the same
            // way.
            GLenum pixelFormat = image->getPixelFormat();
            if (pixelFormat == 0) pixelFormat = _imageReadPixelFormat;
            if (pixelFormat == 0) pixelFormat = GL_RGB;

            GLenum dataType = image->getDataType();
            if (dataType == 0) dataType = _imageReadPixelDataType;
            if (dataType == 0) dataType = GL_UNSIGNED_BYTE;

            image->readPixels(rect.x, rect.y, rect.width, rect.height, pixelFormat, dataType);
        }
    }

    if (fboSupported)
    {
        // With the flag off, the FBO stays bound after the stage, and what is drawn next in this
        // context goes into it unless it binds another target.
        if (_disableFboAfterRender) fboExt->glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
        // The texture was rendered into directly: the caller must not copy it.
        doCopyTexture = true;
    }

    // Mipmaps are built last, from the finished image. GL builds them for the texture bound to the
    // active unit, so the texture is first applied on unit 0, through the State so that its
    // tracking stays right.
    if (fboSupported && _camera && fboExt->glGenerateMipmapEXT)
    {
        for (const auto& entry : _camera->getBufferAttachmentMap())
        {
            const kiv::Camera::Attachment& attachment = entry.second;
            if (!attachment._texture.valid() || !attachment._mipMapGeneration) continue;
            state.setActiveTextureUnit(0);
            state.applyTextureAttribute(0, attachment._texture.get());
            fboExt->glGenerateMipmapEXT(attachment._texture->getTextureTarget());
        }
    }
}

void RenderStage::drawImplementation(kiv::RenderInfo& renderInfo, RenderLeaf*& previous)
{
    kiv::State* statePtr = renderInfo.getState();
    if (!statePtr) return;
    kiv::State& state = *statePtr;

    // Returns before the clear as well, so the target keeps its former contents.
    if (!_viewport.valid())
    {
        kiv::notify(kiv::FATAL) << "Error: cannot draw stage due to undefined viewport." << std::endl;
        return;
    }

    const ViewportRect rect = rectOf(*_viewport);
    if (!(rect.width > 0 && rect.height > 0))
    {
        // GL refuses negative sizes and a zero size draws nothing: the stage's own bins are left
        // out, as without a viewport, and the next frame tries again.
        kiv::notify(kiv::WARN) << "Warning: RenderStage::drawImplementation(): viewport " << _viewport->x() << ", "
                               << _viewport->y() << ", " << _viewport->width() << " x " << _viewport->height()
                               << " has no area; stage not drawn." << std::endl;
        return;
    }

    state.applyAttribute(_viewport.get());

    // glClear ignores the viewport but respects the scissor. Without this rectangle, a stage
    // covering the left half of a window would also wipe what another stage has drawn in the right
    // half.
    glScissor(rect.x, rect.y, rect.width, rect.height);
    glEnable(GL_SCISSOR_TEST);

    // The colour mask also limits glClear, so it is set before the clear. Without a mask of its
    // own the stage opens all four channels, as an earlier stage may have closed some.
    if (_colorMask.valid())
        _colorMask->apply(state);
    else
        glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);

    if (_clearMask & GL_COLOR_BUFFER_BIT) glClearColor(_clearColor[0], _clearColor[1], _clearColor[2], _clearColor[3]);
    if (_clearMask & GL_DEPTH_BUFFER_BIT) glClearDepth(_clearDepth);
    if (_clearMask & GL_STENCIL_BUFFER_BIT) glClearStencil(_clearStencil);
    if (_clearMask & GL_ACCUM_BUFFER_BIT) glClearAccum(_clearAccum[0], _clearAccum[1], _clearAccum[2], _clearAccum[3]);

    glClear(_clearMask);
    glDisable(GL_SCISSOR_TEST);

    // GL transforms light positions and clip planes by the modelview matrix current when they are
    // set, so the positional state starts from identity and not from the last leaf's matrix.
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();

    // Positional state goes in before the bins, whose leaves are drawn under it. The inherited
    // container comes first, with its extra matrix, so the stage's own attributes are applied
    // after it.
    if (_inheritedPositionalStateContainer.valid())
        _inheritedPositionalStateContainer->draw(state, previous, &_inheritedPositionalStateContainerMatrix);
    if (_positionalStateContainer.valid())
        _positionalStateContainer->draw(state, previous, nullptr);

    RenderBin::drawImplementation(renderInfo, previous);

    // The last leaf's own StateSet was applied without being pushed. This apply brings GL back to
    // what the stack holds before the stage ends.
    state.apply();
}

void RenderStage::copyTexture(kiv::RenderInfo& renderInfo)
{
    kiv::State* statePtr = renderInfo.getState();
    if (!statePtr || !_texture.valid()) return;
    kiv::State& state = *statePtr;

    if (!_viewport.valid())
    {
        kiv::notify(kiv::WARN) << "Warning: RenderStage::copyTexture(): no viewport to copy; texture left unchanged." << std::endl;
        return;
    }

    if (_readBuffer != GL_NONE) glReadBuffer(_readBuffer);

    // The viewport's corner serves both as the source position in the framebuffer and as the
    // offset in the texture: a viewport at 100, 50 fills the texels from 100, 50 on. A 1D texture
    // takes only the row at the viewport's y, and for 3D textures and cube maps _face picks the
    // slice or the side.
    const ViewportRect r = rectOf(*_viewport);
    kiv::Texture* texture = _texture.get();
    if (kiv::Texture2D* texture2D = dynamic_cast<kiv::Texture2D*>(texture))
        texture2D->copyTexSubImage2D(state, r.x, r.y, r.x, r.y, r.width, r.height);
    else if (kiv::TextureRectangle* textureRect = dynamic_cast<kiv::TextureRectangle*>(texture))
        textureRect->copyTexSubImage2D(state, r.x, r.y, r.x, r.y, r.width, r.height);
    else if (kiv::Texture1D* texture1D = dynamic_cast<kiv::Texture1D*>(texture))
        texture1D->copyTexSubImage1D(state, r.x, r.x, r.y, r.width);
    else if (kiv::Texture3D* texture3D = dynamic_cast<kiv::Texture3D*>(texture))
        texture3D->copyTexSubImage3D(state, r.x, r.y, static_cast<int>(_face), r.x, r.y, r.width, r.height);
    else if (kiv::TextureCubeMap* cubeMap = dynamic_cast<kiv::TextureCubeMap*>(texture))
        cubeMap->copyTexSubImageCubeMap(state, static_cast<int>(_face), r.x, r.y, r.x, r.y, r.width, r.height);
}

// ---- counting ------------------------------------------------------------------------------

unsigned int RenderStage::computeNumberOfDynamicRenderLeaves() const
{
    // Nested stages count too, as their leaves are drawn in the same traversal: 2 in the
    // pre-render stages, 5 in the bins and 1 in a post-render stage give 8.
    unsigned int count = 0;
    for (const auto& entry : _preRenderStages) count += entry.second->computeNumberOfDynamicRenderLeaves();
    count += RenderBin::computeNumberOfDynamicRenderLeaves();
    for (const auto& entry : _postRenderStages) count += entry.second->computeNumberOfDynamicRenderLeaves();
    return count;
}

bool RenderStage::getStats(Statistics& stats) const
{
    // Written as separate tests, because joining the calls with || would stop at the first stage
    // that reports something and leave the others out of the statistics.
    bool statsCollected = false;
    for (const auto& entry : _preRenderStages)
        if (entry.second->getStats(stats)) statsCollected = true;
    for (const auto& entry : _postRenderStages)
        if (entry.second->getStats(stats)) statsCollected = true;
    if (RenderBin::getStats(stats)) statsCollected = true;
    return statsCollected;
}

// ---- DrawInnerOperation --------------------------------------------------------------------

DrawInnerOperation::DrawInnerOperation(RenderStage* stage, kiv::RenderInfo& renderInfo)
    : kiv::Referenced(true),
      kiv::Operation("DrawInnerStage", false),
      _stage(stage),
      _renderInfo(renderInfo)
{
}

// Runs on the graphics thread, with the context as its argument; with any other object, or without
// a stage, it draws nothing.
void DrawInnerOperation::operator()(kiv::Object* object)
{
    kiv::GraphicsContext* context = dynamic_cast<kiv::GraphicsContext*>(object);
    if (!context || !_stage) return;

    // The RenderInfo was given to the operation with the calling context's State, so it has to be
    // switched to this context's own State before drawing.
    _renderInfo.setState(context->getState());

    // No leaf has yet been drawn on this State in the traversal, so the state chain is built from
    // empty. Both locals are dropped afterwards: draw() restores its own previous leaf and does
    // the texture copy itself.
    RenderLeaf* previous = nullptr;
    bool doCopyTexture = false;
    _stage->drawInner(_renderInfo, previous, doCopyTexture);
}

}
