// Camera: view and projection matrices, clear settings, render target description and
// the camera's transform behaviour (its view matrix composed into the traversal's).
#include <kiv/Camera>

#include <kiv/GraphicsContext>
#include <kiv/Notify>
#include <kiv/StateSet>

namespace kiv {

Camera::Attachment::Attachment()
    : _internalFormat(GL_NONE),
      _level(0),
      _face(0),
      _mipMapGeneration(false),
      _multisampleSamples(0),
      _multisampleColorSamples(0)
{
}

// Copying an attachment copies its references, so both attachments then point at the same texture
// and image objects.
Camera::Attachment::Attachment(const Attachment& rhs) = default;
Camera::Attachment& Camera::Attachment::operator=(const Attachment& rhs) = default;
Camera::Attachment::~Attachment() = default;

// The texture's size wins over the image's, but a texture that reports 0 falls through to the
// image. For example, a texture of width 0 with a 512 wide image gives 512. A result of 0 means
// that neither gives a size, as for a buffer attached by internal format alone.
int Camera::Attachment::width() const
{
    if (_texture.valid() && _texture->getTextureWidth() != 0) return _texture->getTextureWidth();
    if (_image.valid()) return _image->s();
    return 0;
}

int Camera::Attachment::height() const
{
    if (_texture.valid() && _texture->getTextureHeight() != 0) return _texture->getTextureHeight();
    if (_image.valid()) return _image->t();
    return 0;
}

// Follows the same order as width() and height(), but each dimension falls back by itself, so a
// texture with a width and no depth takes its depth from the image.
int Camera::Attachment::depth() const
{
    if (_texture.valid() && _texture->getTextureDepth() != 0) return _texture->getTextureDepth();
    if (_image.valid()) return _image->r();
    return 0;
}

Camera::Camera()
    : _allowEventFocus(true),
      _clearColor(0.0f, 0.0f, 0.0f, 1.0f),
      _clearMask(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT),
      _clearAccum(0.0f, 0.0f, 0.0f, 0.0f),
      _clearDepth(1.0),
      _clearStencil(0),
      _transformOrder(PRE_MULTIPLY),
      _projectionResizePolicy(HORIZONTAL),
      _renderOrder(POST_RENDER),
      _renderOrderNum(0),
      _drawBuffer(GL_NONE),
      _readBuffer(GL_NONE),
      _renderTargetImplementation(FRAME_BUFFER),
      _renderTargetFallback(FRAME_BUFFER)
{
    // A camera uses its own clear colour unless asked to take the one it is rendered in.
    setInheritanceMask(ALL_VARIABLES & ~CLEAR_COLOR);
}

// Callbacks and buffer attachments are taken over without going through copyop, so the copy refers
// to the same attached textures and images. The graphics context and the rendering cache are left
// out: the copy is in no context's camera list until setGraphicsContext() is called on it.
Camera::Camera(const Camera& camera, const CopyOp& copyop)
    : Transform(camera, copyop),
      CullSettings(camera),
      _view(camera._view),
      _allowEventFocus(camera._allowEventFocus),
      _clearColor(camera._clearColor),
      _clearMask(camera._clearMask),
      _clearAccum(camera._clearAccum),
      _clearDepth(camera._clearDepth),
      _clearStencil(camera._clearStencil),
      _transformOrder(camera._transformOrder),
      _projectionResizePolicy(camera._projectionResizePolicy),
      _projectionMatrix(camera._projectionMatrix),
      _viewMatrix(camera._viewMatrix),
      _renderOrder(camera._renderOrder),
      _renderOrderNum(camera._renderOrderNum),
      _drawBuffer(camera._drawBuffer),
      _readBuffer(camera._readBuffer),
      _renderTargetImplementation(camera._renderTargetImplementation),
      _renderTargetFallback(camera._renderTargetFallback),
      _bufferAttachmentMap(camera._bufferAttachmentMap),
      _initialDrawCallback(camera._initialDrawCallback),
      _preDrawCallback(camera._preDrawCallback),
      _postDrawCallback(camera._postDrawCallback),
      _finalDrawCallback(camera._finalDrawCallback)
{
    // The upcast makes copyop treat the mask as a plain StateAttribute, so its result has to be
    // cast back. Whether the copy shares the mask or gets its own is up to copyop; the viewport
    // below is handled the same way.
    if (camera._colorMask.valid())
        _colorMask = dynamic_cast<ColorMask*>(copyop(static_cast<const StateAttribute*>(camera._colorMask.get())));
    if (camera._viewport.valid())
        _viewport = dynamic_cast<Viewport*>(copyop(static_cast<const StateAttribute*>(camera._viewport.get())));

    // A StateSet of its own carries the copy's viewport, as the original's carries its own; a
    // shared StateSet is left as it is.
    StateSet* stateset = getStateSet();
    const StateSet* original = camera.getStateSet();
    // The StateSet is changed only if it is not the original's and the original's held the
    // original camera's own viewport. Without this step a cloned StateSet could still hold a
    // viewport other than _viewport, and later size changes made through setViewport() would miss
    // it.
    if (stateset && stateset != original && original &&
        original->getAttribute(StateAttribute::VIEWPORT) == camera._viewport.get())
    {
        if (_viewport.valid()) stateset->setAttribute(_viewport.get());
        else stateset->removeAttribute(StateAttribute::VIEWPORT);
    }
}

Camera::~Camera()
{
    // The context's camera list would otherwise keep an entry for a camera that no longer exists.
    if (_graphicsContext.valid()) _graphicsContext->removeCamera(this);
}

void Camera::setView(View* view)
{
    _view = view;
}

void Camera::setColorMask(ColorMask* colorMask)
{
    _colorMask = colorMask;
}

// An existing mask is changed in place, so whoever else holds the same ColorMask object sees the
// new values too. Pass a new object to the pointer overload to avoid that.
void Camera::setColorMask(bool red, bool green, bool blue, bool alpha)
{
    if (_colorMask.valid()) _colorMask->setMask(red, green, blue, alpha);
    else _colorMask = new ColorMask(red, green, blue, alpha);
}

void Camera::setViewport(Viewport* viewport)
{
    // The camera's StateSet carries the viewport too: a viewport applied only for the clear of
    // the camera's pass would be undone by the first drawable's state.
    if (viewport)
        getOrCreateStateSet()->setAttribute(viewport);
    else if (StateSet* stateset = getStateSet())
    {
        // Only the viewport this camera put there is removed; one set directly on the StateSet by
        // other code stays. The test needs the old _viewport, so it has to come before the
        // assignment below.
        if (stateset->getAttribute(StateAttribute::VIEWPORT) == _viewport.get()) stateset->removeAttribute(StateAttribute::VIEWPORT);
    }
    _viewport = viewport;
}

void Camera::setViewport(int x, int y, int width, int height)
{
    // Zero sizes pass; only negative ones are refused, and then the current viewport is kept
    // unchanged.
    if (width < 0 || height < 0)
    {
        notify(WARN) << "Camera::setViewport(" << x << ", " << y << ", " << width << ", " << height
                     << "): a negative size is refused" << std::endl;
        return;
    }
    if (_viewport.valid())
    {
        // The existing object is resized in place, so the StateSet that carries it follows without
        // being set again, and so does any other holder of the same Viewport.
        _viewport->setViewport(x, y, width, height);
        // Put it back should the StateSet have been given another one meanwhile.
        StateSet* stateset = getOrCreateStateSet();
        if (stateset->getAttribute(StateAttribute::VIEWPORT) != _viewport.get()) stateset->setAttribute(_viewport.get());
    }
    else
    {
        // The first viewport goes through the pointer overload, which stores it in both the
        // StateSet and _viewport.
        setViewport(new Viewport(x, y, width, height));
    }
}

void Camera::setProjectionMatrixAsOrtho(double left, double right, double bottom, double top, double zNear, double zFar)
{
    _projectionMatrix.makeOrtho(left, right, bottom, top, zNear, zFar);
}

void Camera::setProjectionMatrixAsOrtho2D(double left, double right, double bottom, double top)
{
    _projectionMatrix.makeOrtho2D(left, right, bottom, top);
}

void Camera::setProjectionMatrixAsFrustum(double left, double right, double bottom, double top, double zNear, double zFar)
{
    _projectionMatrix.makeFrustum(left, right, bottom, top, zNear, zFar);
}

void Camera::setProjectionMatrixAsPerspective(double fovy, double aspectRatio, double zNear, double zFar)
{
    _projectionMatrix.makePerspective(fovy, aspectRatio, zNear, zFar);
}

bool Camera::getProjectionMatrixAsOrtho(double& left, double& right, double& bottom, double& top, double& zNear, double& zFar) const
{
    return _projectionMatrix.getOrtho(left, right, bottom, top, zNear, zFar);
}

bool Camera::getProjectionMatrixAsFrustum(double& left, double& right, double& bottom, double& top, double& zNear, double& zFar) const
{
    return _projectionMatrix.getFrustum(left, right, bottom, top, zNear, zFar);
}

bool Camera::getProjectionMatrixAsPerspective(double& fovy, double& aspectRatio, double& zNear, double& zFar) const
{
    return _projectionMatrix.getPerspective(fovy, aspectRatio, zNear, zFar);
}

void Camera::setViewMatrixAsLookAt(const Vec3d& eye, const Vec3d& center, const Vec3d& up)
{
    _viewMatrix.makeLookAt(eye, center, up);
    // The view matrix is this node's transform, so its bounding volume changes with it. The
    // projection setters above need no such call, because computeLocalToWorldMatrix() does not use
    // the projection.
    dirtyBound();
}

void Camera::getViewMatrixAsLookAt(Vec3d& eye, Vec3d& center, Vec3d& up, double lookDistance) const
{
    _viewMatrix.getLookAt(eye, center, up, lookDistance);
}

void Camera::getViewMatrixAsLookAt(Vec3f& eye, Vec3f& center, Vec3f& up, float lookDistance) const
{
    _viewMatrix.getLookAt(eye, center, up, lookDistance);
}

// Gives the camera's placement in the world: for an eye at (0, 0, 5) looking at the origin, the
// inverse carries the translation (0, 0, 5). Unlike computeWorldToLocalMatrix(), it does not
// report a view matrix that cannot be inverted.
Matrixd Camera::getInverseViewMatrix() const
{
    return Matrixd::inverse(_viewMatrix);
}

void Camera::setRenderTargetImplementation(RenderTargetImplementation impl)
{
    // An implementation ranked before FRAME_BUFFER falls back to FRAME_BUFFER; any other one is
    // its own fallback.
    if (impl < FRAME_BUFFER) setRenderTargetImplementation(impl, FRAME_BUFFER);
    else setRenderTargetImplementation(impl, impl);
}

void Camera::setRenderTargetImplementation(RenderTargetImplementation impl, RenderTargetImplementation fallback)
{
    // The range test relies on the enum's order, with FRAME_BUFFER_OBJECT lowest and
    // SEPARATE_WINDOW highest. A bad value in either argument leaves both settings as they were.
    if (impl < FRAME_BUFFER_OBJECT || impl > SEPARATE_WINDOW || fallback < FRAME_BUFFER_OBJECT || fallback > SEPARATE_WINDOW)
    {
        notify(WARN) << "Camera::setRenderTargetImplementation(" << static_cast<int>(impl) << ", "
                     << static_cast<int>(fallback) << "): unknown implementation, left unchanged" << std::endl;
        return;
    }
    _renderTargetImplementation = impl;
    // The fallback may not rank before the implementation itself: SEPARATE_WINDOW with a fallback
    // of FRAME_BUFFER is stored as SEPARATE_WINDOW for both.
    _renderTargetFallback = fallback < impl ? impl : fallback;
}

void Camera::attach(BufferComponent buffer, GLenum internalFormat)
{
    Attachment& attachment = _bufferAttachmentMap[buffer];
    // Resetting the entry drops a texture or image attached earlier, so a buffer has one source at
    // a time and no level, face or sample count is left over from the previous call.
    attachment = Attachment();
    attachment._internalFormat = internalFormat;
}

void Camera::attach(BufferComponent buffer, Texture* texture, unsigned int level, unsigned int face,
                    bool mipMapGeneration, unsigned int multisampleSamples, unsigned int multisampleColorSamples)
{
    // Tested before the map is touched, since operator[] would create an empty entry. A refused
    // call leaves an earlier attachment in place.
    if (!texture)
    {
        notify(WARN) << "Camera::attach(): a null texture is refused" << std::endl;
        return;
    }
    Attachment& attachment = _bufferAttachmentMap[buffer];
    attachment = Attachment();
    attachment._texture = texture;
    attachment._level = level;
    attachment._face = face;
    attachment._mipMapGeneration = mipMapGeneration;
    attachment._multisampleSamples = multisampleSamples;
    attachment._multisampleColorSamples = multisampleColorSamples;
}

void Camera::attach(BufferComponent buffer, Image* image, unsigned int multisampleSamples, unsigned int multisampleColorSamples)
{
    if (!image)
    {
        notify(WARN) << "Camera::attach(): a null image is refused" << std::endl;
        return;
    }
    // Level, face and mipmap generation keep their defaults from the reset, as this overload does
    // not take them.
    Attachment& attachment = _bufferAttachmentMap[buffer];
    attachment = Attachment();
    attachment._image = image;
    attachment._multisampleSamples = multisampleSamples;
    attachment._multisampleColorSamples = multisampleColorSamples;
}

void Camera::detach(BufferComponent buffer)
{
    // Detaching a buffer that has no attachment does nothing.
    _bufferAttachmentMap.erase(buffer);
}

void Camera::setGraphicsContext(GraphicsContext* context)
{
    // Setting the same context again must not remove and re-add the camera, which would move it to
    // the end of the context's list.
    if (_graphicsContext == context) return;
    // Keep the old context alive while it forgets this camera.
    ref_ptr<GraphicsContext> previous = _graphicsContext;
    if (previous.valid()) previous->removeCamera(this);
    _graphicsContext = context;
    // The camera is stored here and listed there, so both sides have to change together; the
    // destructor undoes the listing.
    if (_graphicsContext.valid()) _graphicsContext->addCamera(this);
}

bool Camera::computeLocalToWorldMatrix(Matrixd& matrix, NodeVisitor*) const
{
    // In a relative frame the view matrix is combined with the matrix gathered so far, on the side
    // _transformOrder selects. In any other frame it replaces that matrix, so transforms above the
    // camera have no effect.
    if (_referenceFrame == RELATIVE_RF)
    {
        if (_transformOrder == PRE_MULTIPLY) matrix.preMult(_viewMatrix);
        else matrix.postMult(_viewMatrix);
    }
    else
    {
        matrix = _viewMatrix;
    }
    return true;
}

bool Camera::computeWorldToLocalMatrix(Matrixd& matrix, NodeVisitor*) const
{
    Matrixd inverse;
    // A singular view matrix is reported with false, and the caller's matrix is left untouched.
    if (!inverse.invert(_viewMatrix)) return false;
    if (_referenceFrame == RELATIVE_RF)
    {
        // The sides are swapped against computeLocalToWorldMatrix(), because inverting a product
        // reverses its factors: the inverse of V * M is inverse(M) * inverse(V).
        if (_transformOrder == PRE_MULTIPLY) matrix.postMult(inverse);
        else matrix.preMult(inverse);
    }
    else
    {
        matrix = inverse;
    }
    return true;
}

void Camera::releaseGLObjects(State* state) const
{
    Transform::releaseGLObjects(state);
    if (_renderingCache.valid()) _renderingCache->releaseGLObjects(state);
    // Attached textures are render targets held by the attachment map, so they are visited here in
    // addition to what the base class releases. Image attachments are not visited.
    for (const BufferAttachmentMap::value_type& entry : _bufferAttachmentMap)
    {
        if (entry.second._texture.valid()) entry.second._texture->releaseGLObjects(state);
    }
}

// Visits the same objects as releaseGLObjects(); anything new that owns per-context GL objects
// belongs in both.
void Camera::resizeGLObjectBuffers(unsigned int maxSize)
{
    Transform::resizeGLObjectBuffers(maxSize);
    if (_renderingCache.valid()) _renderingCache->resizeGLObjectBuffers(maxSize);
    for (BufferAttachmentMap::value_type& entry : _bufferAttachmentMap)
    {
        if (entry.second._texture.valid()) entry.second._texture->resizeGLObjectBuffers(maxSize);
    }
}

}
