// The render-target set-up of a render stage whose camera renders into textures or images.
//
// Run once per camera change, on the draw thread, with the calling context current. It tries the
// camera's render-target implementation and walks down the fallback chain when the context
// cannot give it:
//
//   FRAME_BUFFER_OBJECT (0) --unsupported/incomplete--> fallback if higher, else PIXEL_BUFFER_RTT
//   PIXEL_BUFFER_RTT (1)    --no render-to-texture----> fallback if higher, else PIXEL_BUFFER
//   PIXEL_BUFFER (2), SEPARATE_WINDOW (4) --no context--> FRAME_BUFFER (3) (RTT: as above)
//   FRAME_BUFFER (3)        the stage copies the frame buffer into the texture after drawing
//
// Cost: a few GL objects and at most one new graphics context; nothing per frame afterwards.

#include <kivUtil/RenderStage>

#include <kiv/FrameStamp>
#include <kiv/GLExtensions>
#include <kiv/Notify>
#include <kiv/State>
#include <kiv/Texture1D>
#include <kiv/Texture2D>
#include <kiv/Texture3D>
#include <kiv/TextureCubeMap>
#include <kiv/TextureRectangle>

#include <Ravel/ScopedLock>

#include <algorithm>

namespace kivUtil {

namespace {

// Turns a camera's attachment list into something the stage can draw into, and records the result
// in the stage's own members: a frame buffer object, a graphics context, or a texture to copy
// into. The set-up first fixes one common size from the viewport and the attachments, then passes
// a single variable, the implementation to try, through a row of blocks. Each block acts only if
// that variable names it, and on failure changes it so that a later block, or the next round of
// the loop, takes over. The order of the blocks therefore matters. The small helpers choose
// formats, sizes and render buffers.
typedef kiv::Camera::BufferAttachmentMap BufferAttachmentMap;

// A packed depth and stencil attachment counts as depth too; otherwise the set-up would add a
// second depth buffer beside it.
bool isDepthComponent(kiv::Camera::BufferComponent c)
{
    return c == kiv::Camera::DEPTH_BUFFER || c == kiv::Camera::PACKED_DEPTH_STENCIL_BUFFER;
}

bool isColorComponent(kiv::Camera::BufferComponent c)
{
    // Depends on the order of the enumeration: the values from COLOR_BUFFER upwards must be
    // colour, and depth and stencil must lie below it.
    return c >= kiv::Camera::COLOR_BUFFER;
}

// The render-buffer format of a component whose attachment names none.
GLenum defaultRenderBufferFormat(kiv::Camera::BufferComponent c)
{
    // Whatever is not depth or stencil is treated as colour, so further colour outputs need no
    // case of their own.
    switch (c)
    {
        case kiv::Camera::DEPTH_BUFFER: return GL_DEPTH_COMPONENT24;
        case kiv::Camera::STENCIL_BUFFER: return GL_STENCIL_INDEX8_EXT;
        case kiv::Camera::PACKED_DEPTH_STENCIL_BUFFER: return GL_DEPTH_STENCIL_EXT;
        default: return GL_RGBA;
    }
}

// A texture that has not been given a size takes the target's.
void sizeTextureToTarget(kiv::Texture* texture, int width, int height)
{
    // A texture type not listed here, or a null pointer, is left alone. A size is replaced as a
    // whole as soon as one dimension is zero: with a 512 x 256 target, a 2D texture of 0 x 128
    // becomes 512 x 256.
    if (kiv::Texture1D* texture1D = dynamic_cast<kiv::Texture1D*>(texture))
    {
        if (texture1D->getTextureWidth() == 0) texture1D->setTextureWidth(width);
    }
    else if (kiv::Texture2D* texture2D = dynamic_cast<kiv::Texture2D*>(texture))
    {
        if (texture2D->getTextureWidth() == 0 || texture2D->getTextureHeight() == 0)
            texture2D->setTextureSize(width, height);
    }
    else if (kiv::Texture3D* texture3D = dynamic_cast<kiv::Texture3D*>(texture))
    {
        // The target has no depth of its own, so its height stands in: 512 x 256 gives a texture
        // of 512 x 256 x 256.
        if (texture3D->getTextureWidth() == 0 || texture3D->getTextureHeight() == 0 || texture3D->getTextureDepth() == 0)
            texture3D->setTextureSize(width, height, height);
    }
    else if (kiv::TextureCubeMap* cubeMap = dynamic_cast<kiv::TextureCubeMap*>(texture))
    {
        if (cubeMap->getTextureWidth() == 0 || cubeMap->getTextureHeight() == 0)
            cubeMap->setTextureSize(width, height);
    }
    else if (kiv::TextureRectangle* rectangle = dynamic_cast<kiv::TextureRectangle*>(texture))
    {
        if (rectangle->getTextureWidth() == 0 || rectangle->getTextureHeight() == 0)
            rectangle->setTextureSize(width, height);
    }
}

// Call this after the references to a failed object have been dropped and while its context is
// current: it works through the queues of deleted objects, and an object that is still referenced
// is not in them.
void flushDeletedGLObjectsOf(kiv::State& state)
{
    const unsigned int contextID = state.getContextID();
    const double currentTime = state.getFrameStamp() ? state.getFrameStamp()->getReferenceTime() : 0.0;
    double availableTime = 100.0;
    kiv::RenderBuffer::flushDeletedRenderBuffers(contextID, currentTime, availableTime);
    kiv::FrameBufferObject::flushDeletedFrameBufferObjects(contextID, currentTime, availableTime);
}

// What the single-sampled FBO attaches for a camera attachment: its texture, the render buffer
// the core makes for an allocated image, else a render buffer of the target's size (an image
// that is not allocated yet is filled by the read-back, and a bare attachment names only a
// format).
kiv::FrameBufferAttachment singleSampledAttachment(kiv::Camera::BufferComponent component,
                                                   const kiv::Camera::Attachment& attachment,
                                                   int width, int height)
{
    // An image object may exist without pixels; only a size above zero in both directions counts
    // as allocated.
    const bool allocatedImage = attachment._image.valid() && attachment._image->s() > 0 && attachment._image->t() > 0;
    if (attachment._texture.valid() || allocatedImage) return kiv::FrameBufferAttachment(attachment);

    GLenum format = attachment._internalFormat;
    // The format is looked for in the attachment, then in the image, then in the component's
    // default. A depth attachment with nothing set ends up with GL_DEPTH_COMPONENT24.
    if (format == 0 && attachment._image.valid()) format = static_cast<GLenum>(attachment._image->getInternalTextureFormat());
    if (format == 0)
    {
        // A render buffer of format 0 can never be allocated: use the component's usual format.
        format = defaultRenderBufferFormat(component);
        // An image that has no format yet gets the default silently; only a wholly bare attachment
        // is reported.
        if (!attachment._image.valid())
            kiv::notify(kiv::WARN) << "Warning: RenderStage::runCameraSetUp(): the attachment of buffer component "
                                   << static_cast<int>(component) << " has neither texture, image nor internal format; "
                                   << "a render buffer of format 0x" << std::hex << format << std::dec << " is used." << std::endl;
    }
    // No sample counts are passed, so the buffer is single-sampled and can receive a multisample
    // resolve.
    return kiv::FrameBufferAttachment(new kiv::RenderBuffer(width, height, format));
}

}

// An existing frame buffer object or graphics context is kept: each is built only when the stage
// has none. The early returns come before the attachments are recorded or the textures sized, so a
// postponed set-up can simply be run again from the start.
void RenderStage::runCameraSetUp(kiv::RenderInfo& renderInfo)
{
    // Cleared first, so the returns for a missing camera or state leave it cleared; the two that
    // postpone the work set it again.
    _cameraRequiresSetUp = false;

    if (!_camera) return;

    kiv::State* statePtr = renderInfo.getState();
    if (!statePtr) return;
    kiv::State& state = *statePtr;
    const unsigned int contextID = state.getContextID();

    // The target is measured by the viewport; without one the set-up waits for a draw that
    // has it (the stage itself draws nothing meanwhile).
    if (!_viewport.valid())
    {
        kiv::notify(kiv::WARN) << "Warning: RenderStage::runCameraSetUp(): no viewport to size the render target by; "
                                  "the set-up waits for a draw with one." << std::endl;
        _cameraRequiresSetUp = true;
        return;
    }

    kiv::Camera::RenderTargetImplementation renderTargetImplementation = _camera->getRenderTargetImplementation();
    const kiv::Camera::RenderTargetImplementation renderTargetFallback = _camera->getRenderTargetFallback();

    BufferAttachmentMap& bufferAttachments = _camera->getBufferAttachmentMap();

    // The far edge of the viewport counts, not its width alone: at x 64 with a width of 512 the
    // target must be 576 wide. A larger attachment then raises the value, so one size covers the
    // viewport and all attachments.
    int width = static_cast<int>(_viewport->x() + _viewport->width());
    int height = static_cast<int>(_viewport->y() + _viewport->height());
    for (const auto& entry : bufferAttachments)
    {
        width = std::max(width, entry.second.width());
        height = std::max(height, entry.second.height());
    }

    // A viewport at x -600 with a width of 512 ends at -88; unless an attachment is larger, no
    // buffer can be made of that.
    if (width <= 0 || height <= 0)
    {
        kiv::notify(kiv::WARN) << "Warning: RenderStage::runCameraSetUp(): render target of size " << width << " x " << height
                               << " has no area; the set-up waits for a draw with a viewport that has." << std::endl;
        _cameraRequiresSetUp = true;
        return;
    }

    // A second pass, because the textures take the final size, known only once all attachments
    // have been measured. It runs before an implementation is chosen, so the images are on record
    // and the textures sized whichever path is taken.
    for (const auto& entry : bufferAttachments)
    {
        const kiv::Camera::Attachment& attachment = entry.second;
        if (attachment._image.valid()) _attachments[entry.first] = attachment._image;
        if (attachment._texture.valid()) sizeTextureToTarget(attachment._texture.get(), width, height);
    }

    if (renderTargetImplementation == kiv::Camera::FRAME_BUFFER_OBJECT)
    {
        kiv::FBOExtensions* fboExt = kiv::FBOExtensions::instance(contextID, true);
        // Set to false further down if the object turns out incomplete, so that missing support
        // and a failed attempt share one fallback step.
        bool fboSupported = fboExt && fboExt->isSupported();

        // With an object already in place nothing is rebuilt, and as support still holds, no
        // fallback is taken either.
        if (fboSupported && !_frameBufferObject.valid())
        {
            kiv::notify(kiv::INFO) << "Setting up kiv::Camera::FRAME_BUFFER_OBJECT" << std::endl;

            // Held to the end of this block, so that other holders of this mutex cannot change the
            // camera's data between the reading of the attachments and the completeness checks.
            Ravel::ScopedLock<Ravel::Mutex> lock(*_camera->getDataChangeMutex());

            kiv::ref_ptr<kiv::FrameBufferObject> fbo = new kiv::FrameBufferObject;
            kiv::ref_ptr<kiv::FrameBufferObject> fboMultisample;

            // One count serves all buffers, since a frame buffer whose attachments differ in
            // sample count is incomplete. Attachments asking for 4 and 8 samples all get 8.
            unsigned int samples = 0;
            unsigned int colorSamples = 0;
            if (fboExt->isMultisampleSupported())
            {
                for (const auto& entry : bufferAttachments)
                {
                    samples = std::max(samples, entry.second._multisampleSamples);
                    colorSamples = std::max(colorSamples, entry.second._multisampleColorSamples);
                }
                if (samples < colorSamples)
                {
                    kiv::notify(kiv::WARN) << "Multisample color samples must be less than or equal to samples. "
                                              "Setting color samples equal to samples." << std::endl;
                    colorSamples = samples;
                }
                // A colour count alone does not ask for multisampling: samples 0 with colour
                // samples 4 has been clamped to 0 and 0 above, and no second object is made.
                if (samples) fboMultisample = new kiv::FrameBufferObject;
            }

            const int msSamples = static_cast<int>(samples);
            const int msColorSamples = static_cast<int>(colorSamples);

            bool depthAttached = false;
            bool colorAttached = false;
            for (const auto& entry : bufferAttachments)
            {
                const kiv::Camera::BufferComponent component = entry.first;
                const kiv::Camera::Attachment& attachment = entry.second;

                fbo->setAttachment(component, singleSampledAttachment(component, attachment, width, height));

                // Drawing goes to these multisampled render buffers, while fbo, which holds the
                // textures, receives the resolved picture. Both objects get the same components at
                // the same size, so each buffer has a counterpart in the resolve.
                if (fboMultisample.valid())
                {
                    GLenum format = attachment._internalFormat;
                    if (format == 0) format = defaultRenderBufferFormat(component);
                    fboMultisample->setAttachment(component, kiv::FrameBufferAttachment(
                        new kiv::RenderBuffer(width, height, format, msSamples, msColorSamples)));
                }

                if (isDepthComponent(component)) depthAttached = true;
                if (isColorComponent(component)) colorAttached = true;
            }

            // Without a depth buffer the depth test would have nothing to work on. Both objects
            // get one, which keeps their component lists equal.
            if (!depthAttached)
            {
                fbo->setAttachment(kiv::Camera::DEPTH_BUFFER,
                                   kiv::FrameBufferAttachment(new kiv::RenderBuffer(width, height, GL_DEPTH_COMPONENT24)));
                if (fboMultisample.valid())
                    fboMultisample->setAttachment(kiv::Camera::DEPTH_BUFFER, kiv::FrameBufferAttachment(
                        new kiv::RenderBuffer(width, height, GL_DEPTH_COMPONENT24, msSamples, msColorSamples)));
            }
            // A camera that only wants depth still gets a colour buffer, since a draw buffer
            // naming an empty attachment can make the object incomplete.
            if (!colorAttached)
            {
                fbo->setAttachment(kiv::Camera::COLOR_BUFFER,
                                   kiv::FrameBufferAttachment(new kiv::RenderBuffer(width, height, GL_RGB)));
                if (fboMultisample.valid())
                    fboMultisample->setAttachment(kiv::Camera::COLOR_BUFFER, kiv::FrameBufferAttachment(
                        new kiv::RenderBuffer(width, height, GL_RGB, msSamples, msColorSamples)));
            }

            // The core binds frame buffer 0 in place of an incomplete object; its own check is
            // then the one to report.
            auto checkStatus = [&](const kiv::FrameBufferObject* object) -> GLenum
            {
                // Applying leaves the object bound, so the status query below asks about this one.
                // Callers must bind something else if they reject it.
                object->apply(state);
                GLint bound = 0;
                glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
                // Asking GL about frame buffer 0 would judge the window's own buffers, which can
                // be complete although this object is not.
                if (bound == 0) return object->getLastStatus();
                return fboExt->glCheckFramebufferStatusEXT(GL_FRAMEBUFFER_EXT);
            };

            // The single-sampled object is checked first, as the multisampled one is of no use
            // without a complete target to resolve into.
            GLenum status = checkStatus(fbo.get());
            if (status == GL_FRAMEBUFFER_COMPLETE_EXT)
            {
                // GL_FRONT and GL_BACK are not valid draw buffers while a frame buffer object is
                // bound, so neither is chosen here.
                setDrawBuffer(GL_NONE);
                setReadBuffer(GL_NONE);

                // Stored before the multisample check: if that one fails, the stage keeps a
                // working target and loses only the multisampling.
                _frameBufferObject = fbo;

                if (fboMultisample.valid())
                {
                    status = checkStatus(fboMultisample.get());
                    if (status == GL_FRAMEBUFFER_COMPLETE_EXT)
                    {
                        // The roles swap: the stage now draws into the multisampled object, and
                        // the single-sampled one becomes the resolve target.
                        _multisampleResolveFramebufferObject = fbo;
                        _frameBufferObject = fboMultisample;
                    }
                    else
                    {
                        kiv::notify(kiv::NOTICE) << "RenderStage::runCameraSetUp(), multisample FBO setup failed, FBO status = 0x"
                                                 << std::hex << status << std::dec << std::endl;
                        // The check left either the failed object or frame buffer 0 bound, so the
                        // usable one is bound again before the failed one is released.
                        fbo->apply(state);
                        fboMultisample = nullptr;
                        _multisampleResolveFramebufferObject = nullptr;
                        flushDeletedGLObjectsOf(state);
                    }
                }
                else
                {
                    // Clears a resolve target left by an earlier set-up, which would otherwise be
                    // paired with the new object.
                    _multisampleResolveFramebufferObject = nullptr;
                }
            }
            else
            {
                kiv::notify(kiv::NOTICE) << "RenderStage::runCameraSetUp(), FBO setup failed, FBO status= 0x"
                                         << std::hex << status << std::dec << std::endl;
                fboSupported = false;
                // Goes back to the window's frame buffer before the objects are released, so that
                // the paths below do not start with the failed one bound.
                fboExt->glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
                fbo = nullptr;
                fboMultisample = nullptr;
                flushDeletedGLObjectsOf(state);
            }
        }

        if (!fboSupported)
        {
            // Only a higher number is accepted, so the chain cannot return to what has just
            // failed. A fallback of PIXEL_BUFFER (2) is taken as 0 < 2; a fallback of
            // FRAME_BUFFER_OBJECT (0) is not, and PIXEL_BUFFER_RTT (1) comes next.
            if (renderTargetImplementation < renderTargetFallback)
                renderTargetImplementation = renderTargetFallback;
            else
                renderTargetImplementation = kiv::Camera::PIXEL_BUFFER_RTT;
        }
    }

    // Also applies when the step above has just chosen this implementation. The extension belongs
    // to Windows, so other platforms move on here: to a fallback of FRAME_BUFFER (3) at once, but
    // to PIXEL_BUFFER (2) if the fallback is not above 1.
    if (renderTargetImplementation == kiv::Camera::PIXEL_BUFFER_RTT &&
        !kiv::isGLExtensionSupported(contextID, "WGL_ARB_render_texture"))
    {
        if (renderTargetImplementation < renderTargetFallback)
            renderTargetImplementation = renderTargetFallback;
        else
            renderTargetImplementation = kiv::Camera::PIXEL_BUFFER;
    }

    // Each failed round moves to another implementation, which bounds the loop: PIXEL_BUFFER_RTT
    // goes to 2 or to a higher fallback, and 2 and 4 go to FRAME_BUFFER, which ends it. A stage
    // that already has a context skips the loop.
    while (!_graphicsContext.valid() &&
           (renderTargetImplementation == kiv::Camera::PIXEL_BUFFER_RTT ||
            renderTargetImplementation == kiv::Camera::PIXEL_BUFFER ||
            renderTargetImplementation == kiv::Camera::SEPARATE_WINDOW))
    {
        kiv::ref_ptr<kiv::GraphicsContext::Traits> traits = new kiv::GraphicsContext::Traits;
        traits->width = width;
        traits->height = height;
        traits->pbuffer = renderTargetImplementation == kiv::Camera::PIXEL_BUFFER_RTT ||
                          renderTargetImplementation == kiv::Camera::PIXEL_BUFFER;
        traits->windowDecoration = renderTargetImplementation == kiv::Camera::SEPARATE_WINDOW;
        traits->doubleBuffer = renderTargetImplementation == kiv::Camera::SEPARATE_WINDOW;

        // These four are kept outside the switch because the choice between direct reading and
        // copying is made only after the context exists. The texture stays null unless a
        // COLOR_BUFFER attachment has one.
        kiv::Texture* pBufferTexture = nullptr;
        GLenum bufferFormat = GL_NONE;
        unsigned int level = 0;
        unsigned int face = 0;

        bool depthListed = false;
        for (const auto& entry : bufferAttachments)
        {
            const kiv::Camera::BufferComponent component = entry.first;
            const kiv::Camera::Attachment& attachment = entry.second;
            switch (component)
            {
                case kiv::Camera::DEPTH_BUFFER:
                    traits->depth = 24;
                    depthListed = true;
                    break;
                case kiv::Camera::STENCIL_BUFFER:
                    traits->stencil = 8;
                    break;
                case kiv::Camera::PACKED_DEPTH_STENCIL_BUFFER:
                    traits->depth = 24;
                    traits->stencil = 8;
                    depthListed = true;
                    break;
                case kiv::Camera::COLOR_BUFFER:
                {
                    // The attachment's texture is the one the picture goes to, whichever
                    // format the buffer is given.
                    if (attachment._texture.valid()) pBufferTexture = attachment._texture.get();

                    // An explicit format wins over the texture's, and the texture's over the
                    // image's; a bare attachment gets GL_RGBA.
                    if (attachment._internalFormat != GL_NONE)
                        bufferFormat = attachment._internalFormat;
                    else if (attachment._texture.valid())
                        bufferFormat = static_cast<GLenum>(attachment._texture->getInternalFormat());
                    else if (attachment._image.valid())
                        bufferFormat = static_cast<GLenum>(attachment._image->getInternalTextureFormat());
                    else
                        bufferFormat = GL_RGBA;

                    level = attachment._level;
                    face = attachment._face;

                    // Only render-to-texture ties the buffer to the texture, so only then must the
                    // context be created to match its target, format, level and face.
                    if (renderTargetImplementation == kiv::Camera::PIXEL_BUFFER_RTT)
                    {
                        traits->target = attachment._texture.valid() ? attachment._texture->getTextureTarget() : 0;
                        traits->format = bufferFormat;
                        traits->level = level;
                        traits->face = face;
                        traits->mipMapGeneration = attachment._mipMapGeneration;
                    }
                    break;
                }
                // A pbuffer or window made here serves COLOR_BUFFER alone; other colour
                // attachments are skipped with a warning and the set-up goes on.
                default:
                    if (renderTargetImplementation == kiv::Camera::SEPARATE_WINDOW)
                        kiv::notify(kiv::NOTICE) << "Warning: RenderStage::runCameraSetUp(State&) Window ";
                    else
                        kiv::notify(kiv::NOTICE) << "Warning: RenderStage::runCameraSetUp(State&) Pbuffer ";
                    kiv::notify(kiv::NOTICE) << "does not support multiple color outputs." << std::endl;
                    break;
            }
        }

        // As with the frame buffer object, depth is supplied even if no attachment asks for it.
        // Stencil bits are requested only when listed.
        if (!depthListed) traits->depth = 24;

        // Still GL_NONE when no COLOR_BUFFER attachment was listed; GL_RGB then leads to 0 alpha
        // bits. A listed attachment that names nothing has become GL_RGBA and gets 8.
        if (bufferFormat == GL_NONE) bufferFormat = GL_RGB;
        traits->red = 8;
        traits->green = 8;
        traits->blue = 8;
        traits->alpha = bufferFormat == GL_RGBA ? 8 : 0;

        kiv::GraphicsContext* callingContext = state.getGraphicsContext();
        if (callingContext)
        {
            // Sharing lets both contexts use the same texture objects; without it a picture stored
            // through one would be missing in the other. The display and screen are copied so that
            // the new context opens where the calling one lives.
            traits->sharedContext = callingContext;
            if (const kiv::GraphicsContext::Traits* callingTraits = callingContext->getTraits())
            {
                traits->hostName = callingTraits->hostName;
                traits->displayNum = callingTraits->displayNum;
                traits->screenNum = callingTraits->screenNum;
            }
        }

        kiv::ref_ptr<kiv::GraphicsContext> context = kiv::GraphicsContext::createGraphicsContext(traits.get());
        // Realizing may make the new context current; the calling one must stay current for the
        // rest of this draw.
        const bool realized = context.valid() && context->realize();
        if (callingContext && !callingContext->isCurrent()) callingContext->makeCurrent();

        if (realized)
        {
            kiv::notify(kiv::INFO) << "RenderStage::runCameraSetUp(State&) Context has been realized " << std::endl;

            // Gives the stage the context that the loop condition tests for, so success ends the
            // loop.
            setGraphicsContext(context.get());
            // The pbuffers are requested without double buffering, so the front buffer is the one
            // they have.
            setDrawBuffer(GL_FRONT);
            setReadBuffer(GL_FRONT);

            // With render-to-texture the texture reads straight from the pbuffer and no copy is
            // needed. In the other cases the stage gets the texture to copy into, or null if there
            // is none.
            if (pBufferTexture && renderTargetImplementation == kiv::Camera::PIXEL_BUFFER_RTT)
            {
                kiv::notify(kiv::INFO) << "RenderStage::runCameraSetUp(State&) Assign graphis context to Texture" << std::endl;
                pBufferTexture->setReadPBuffer(context.get());
            }
            else
            {
                kiv::notify(kiv::INFO) << "RenderStage::runCameraSetUp(State&) Assigning texture to RenderStage so that it does the copy" << std::endl;
                setTexture(pBufferTexture, level, face);
            }
        }
        else
        {
            kiv::notify(kiv::INFO) << "Failed to acquire Graphics Context" << std::endl;

            if (renderTargetImplementation == kiv::Camera::PIXEL_BUFFER_RTT)
            {
                if (renderTargetImplementation < renderTargetFallback)
                    renderTargetImplementation = renderTargetFallback;
                else
                    renderTargetImplementation = kiv::Camera::PIXEL_BUFFER;
            }
            else
            {
                // The camera's fallback is not consulted here: PIXEL_BUFFER (2) and
                // SEPARATE_WINDOW (4) both end at FRAME_BUFFER (3), which needs no new context.
                renderTargetImplementation = kiv::Camera::FRAME_BUFFER;
            }
        }
    }

    // Reached by the camera's own choice or as the last resort. Only textures are handled, since
    // the images were already recorded in _attachments above.
    if (renderTargetImplementation == kiv::Camera::FRAME_BUFFER)
    {
        kiv::notify(kiv::INFO) << "Setting up kiv::Camera::FRAME_BUFFER" << std::endl;

        for (const auto& entry : bufferAttachments)
        {
            const kiv::Camera::Attachment& attachment = entry.second;
            if (attachment._texture.valid())
                setTexture(attachment._texture.get(), attachment._level, attachment._face);
        }
    }
}

}
