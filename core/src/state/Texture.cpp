// Texture base: sampling parameters, internal-format choice, the per-context texture objects
// and the upload paths the texture kinds share. Texture objects are generated on first apply
// in a context and handed to the deleted-object queue of that context when released (the
// queue deletes them later with the context current).

#include <kiv/Texture>

#include <kiv/GLExtensions>
#include <kiv/GLObjects>
#include <kiv/ImageStream>
#include <kiv/Notify>
#include <kiv/State>

#include <algorithm>

using namespace kiv;

namespace {

/** Sets the unpack parameters an image upload needs (its packing, packed rows) and restores
  * the previous ones afterwards. */
class ScopedUnpackState
{
    public:
        // Saves the caller's six unpack values, then sets the image's alignment and zeroes the
        // rest. Alignment decides where GL looks for the next row: a row of three RGB byte pixels
        // is 9 bytes long, so with alignment 4 the second row is read from byte 12, with alignment
        // 1 from byte 9. The wrong value shears the picture.
        explicit ScopedUnpackState(unsigned int alignment)
        {
            glGetIntegerv(GL_UNPACK_ALIGNMENT, &_alignment);
            glGetIntegerv(GL_UNPACK_ROW_LENGTH, &_rowLength);
            glGetIntegerv(GL_UNPACK_SKIP_ROWS, &_skipRows);
            glGetIntegerv(GL_UNPACK_SKIP_PIXELS, &_skipPixels);
            glGetIntegerv(GL_UNPACK_IMAGE_HEIGHT, &_imageHeight);
            glGetIntegerv(GL_UNPACK_SKIP_IMAGES, &_skipImages);
            glPixelStorei(GL_UNPACK_ALIGNMENT, static_cast<GLint>(alignment));
            // Zero row length and image height make GL take both from the size passed to the
            // upload call. Skip values left over from other code would make it start reading past
            // the beginning of the image.
            glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
            glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
            glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
            glPixelStorei(GL_UNPACK_IMAGE_HEIGHT, 0);
            glPixelStorei(GL_UNPACK_SKIP_IMAGES, 0);
        }
        // Runs on every way out of uploadImage, its early failure returns included, so the
        // caller's unpack state survives a refused upload too.
        ~ScopedUnpackState()
        {
            glPixelStorei(GL_UNPACK_ALIGNMENT, _alignment);
            glPixelStorei(GL_UNPACK_ROW_LENGTH, _rowLength);
            glPixelStorei(GL_UNPACK_SKIP_ROWS, _skipRows);
            glPixelStorei(GL_UNPACK_SKIP_PIXELS, _skipPixels);
            glPixelStorei(GL_UNPACK_IMAGE_HEIGHT, _imageHeight);
            glPixelStorei(GL_UNPACK_SKIP_IMAGES, _skipImages);
        }
        // A copy would restore the saved values a second time and could undo unpack settings made
        // in between.
        ScopedUnpackState(const ScopedUnpackState&) = delete;
        ScopedUnpackState& operator=(const ScopedUnpackState&) = delete;

    private:
        GLint _alignment = 4, _rowLength = 0, _skipRows = 0, _skipPixels = 0, _imageHeight = 0, _skipImages = 0;
};

// Lets allocateStorage pick a pixel type for depth storage. GL_DEPTH_COMPONENT32F is listed here
// and in isFloatFormat; both answers lead to GL_FLOAT there.
bool isDepthFormat(GLint internalFormat)
{
    switch (internalFormat)
    {
        case GL_DEPTH_COMPONENT: case GL_DEPTH_COMPONENT16: case GL_DEPTH_COMPONENT24:
        case GL_DEPTH_COMPONENT32: case GL_DEPTH_COMPONENT32F:
            return true;
        default:
            return false;
    }
}

// Packed depth-stencil formats need a packed pixel type, which is why allocateStorage asks this
// before the depth and float tests. None of the three formats is matched by isDepthFormat.
bool isDepthStencilFormat(GLint internalFormat)
{
    return internalFormat == GL_DEPTH_STENCIL || internalFormat == GL_DEPTH24_STENCIL8 ||
           internalFormat == GL_DEPTH32F_STENCIL8;
}

bool isFloatFormat(GLint internalFormat)
{
    switch (internalFormat)
    {
        case GL_R16F: case GL_R32F: case GL_RG16F: case GL_RG32F: case GL_RGB16F: case GL_RGB32F:
        case GL_RGBA16F: case GL_RGBA32F: case GL_DEPTH_COMPONENT32F: case GL_R11F_G11F_B10F:
            return true;
        default:
            return false;
    }
}

}

// Zero in _internalFormat, _sourceFormat or _sourceType means "not set": computeInternalFormat
// then ends at the image's format or GL_RGBA, and allocateStorage derives the pixel format and
// type itself. An anisotropy of 1 is plain isotropic filtering.
Texture::Texture()
    : _wrapS(CLAMP), _wrapT(CLAMP), _wrapR(CLAMP),
      _minFilter(LINEAR_MIPMAP_LINEAR), _magFilter(LINEAR),
      _maxAnisotropy(1.0f), _useHardwareMipMapGeneration(true), _unrefImageDataAfterApply(false),
      _clientStorageHint(false), _resizeNonPowerOfTwoHint(true),
      _borderColor(0.0, 0.0, 0.0, 0.0), _borderWidth(0),
      _internalFormatMode(USE_IMAGE_DATA_FORMAT), _internalFormat(0), _sourceFormat(0), _sourceType(0),
      _useShadowComparison(false), _shadowCompareFunc(LEQUAL), _shadowTextureMode(LUMINANCE),
      _shadowAmbient(0.0f), _readPBuffer(nullptr) {}

// Copies settings only. The per-context data is left out on purpose of ownership: the copy starts
// without texture objects and generates its own on first apply. Sharing a GL name would have both
// textures queue it for deletion.
Texture::Texture(const Texture& text, const CopyOp& copyop)
    : StateAttribute(text, copyop),
      _wrapS(text._wrapS), _wrapT(text._wrapT), _wrapR(text._wrapR),
      _minFilter(text._minFilter), _magFilter(text._magFilter),
      _maxAnisotropy(text._maxAnisotropy), _useHardwareMipMapGeneration(text._useHardwareMipMapGeneration),
      _unrefImageDataAfterApply(text._unrefImageDataAfterApply), _clientStorageHint(text._clientStorageHint),
      _resizeNonPowerOfTwoHint(text._resizeNonPowerOfTwoHint),
      _borderColor(text._borderColor), _borderWidth(text._borderWidth),
      _internalFormatMode(text._internalFormatMode), _internalFormat(text._internalFormat),
      _sourceFormat(text._sourceFormat), _sourceType(text._sourceType),
      _useShadowComparison(text._useShadowComparison), _shadowCompareFunc(text._shadowCompareFunc),
      _shadowTextureMode(text._shadowTextureMode), _shadowAmbient(text._shadowAmbient),
      _readPBuffer(text._readPBuffer) {}

Texture::~Texture()
{
    // Queue every context's texture object; the queues delete them with the context current.
    releaseGLObjects(nullptr);
}

bool Texture::getModeUsage(ModeUsage& usage) const
{
    usage.usesTextureMode(getTextureTarget());
    return true;
}

// ---- parameters -----------------------------------------------------------------------------

void Texture::setWrap(WrapParameter which, WrapMode wrap)
{
    // Only stores the value and flags it; no GL call is made, so no context has to be current. The
    // mode is kept as given even if the target cannot use it, since applyTexParameters substitutes
    // a legal one. An unknown parameter returns before anything is flagged.
    switch (which)
    {
        case WRAP_S: _wrapS = wrap; break;
        case WRAP_T: _wrapT = wrap; break;
        case WRAP_R: _wrapR = wrap; break;
        default:
            notify(WARN) << "Warning: Texture::setWrap(): unknown wrap parameter " << static_cast<int>(which) << "." << std::endl;
            return;
    }
    dirtyTextureParameters();
}

// Returns the mode as it was set, which for a rectangle texture can differ from what GL was given.
// An unknown parameter warns and answers with the S mode.
Texture::WrapMode Texture::getWrap(WrapParameter which) const
{
    switch (which)
    {
        case WRAP_S: return _wrapS;
        case WRAP_T: return _wrapT;
        case WRAP_R: return _wrapR;
        default:
            notify(WARN) << "Warning: Texture::getWrap(): unknown wrap parameter " << static_cast<int>(which) << "." << std::endl;
            return _wrapS;
    }
}

void Texture::setFilter(FilterParameter which, FilterMode filter)
{
    switch (which)
    {
        case MIN_FILTER:
            _minFilter = filter;
            break;
        case MAG_FILTER:
            // Magnification reads level 0 only, so GL accepts no mipmap filter here and would
            // raise an error at apply time. The value is replaced now, so getFilter reports what
            // is really used.
            if (filter != LINEAR && filter != NEAREST)
            {
                notify(WARN) << "Warning: Texture::setFilter(MAG_FILTER, 0x" << std::hex << static_cast<unsigned int>(filter)
                             << std::dec << "): magnification takes LINEAR or NEAREST only; LINEAR is used." << std::endl;
                filter = LINEAR;
            }
            _magFilter = filter;
            break;
        default:
            notify(WARN) << "Warning: Texture::setFilter(): unknown filter parameter " << static_cast<int>(which) << "." << std::endl;
            return;
    }
    dirtyTextureParameters();
}

Texture::FilterMode Texture::getFilter(FilterParameter which) const
{
    return which == MAG_FILTER ? _magFilter : _minFilter;
}

// The border is part of the storage, not a sampling parameter. A change therefore drops the
// texture objects, and the next apply builds them again, where the other setters only flag
// parameters. Setting the same width again also drops them.
void Texture::setBorderWidth(GLint width)
{
    if (width != 0 && width != 1)
    {
        notify(WARN) << "Warning: Texture::setBorderWidth(" << width << "): the border is 0 or 1; ignored." << std::endl;
        return;
    }
    _borderWidth = width;
    dirtyTextureObject();
}

void Texture::setMaxAnisotropy(float anis)
{
    // Written as a negated comparison so that NaN is refused as well: NaN >= 1 is false, so the
    // negation is true. A test for anis < 1 would let it through.
    if (!(anis >= 1.0f))
    {
        notify(WARN) << "Warning: Texture::setMaxAnisotropy(" << anis << "): must be at least 1; ignored." << std::endl;
        return;
    }
    _maxAnisotropy = anis;
    dirtyTextureParameters();
}

// A user-defined format wins, then the first image's, then the stored value. Unlike
// computeInternalFormat this can return 0, which tells the caller that no format is known yet.
GLint Texture::getInternalFormat() const
{
    if (_internalFormatMode == USE_USER_DEFINED_FORMAT && _internalFormat != 0) return _internalFormat;
    const Image* image = getNumImages() > 0 ? getImage(0u) : nullptr;
    if (image && image->getPixelFormat() != 0) return image->getInternalTextureFormat();
    return _internalFormat;
}

// Gives the format actually passed to GL, so it must not end at 0. With no user-defined mode, an
// image that has a pixel format decides; with a null image, as allocateStorage passes, the stored
// format is used, or GL_RGBA if that is 0.
GLint Texture::computeInternalFormat(const Image* image) const
{
    if (_internalFormatMode == USE_USER_DEFINED_FORMAT && _internalFormat != 0) return _internalFormat;
    if (image && image->getPixelFormat() != 0) return image->getInternalTextureFormat();
    if (_internalFormat != 0) return _internalFormat;
    return GL_RGBA;
}

bool Texture::isMipmapFilter(FilterMode filter)
{
    return filter == LINEAR_MIPMAP_LINEAR || filter == LINEAR_MIPMAP_NEAREST ||
           filter == NEAREST_MIPMAP_LINEAR || filter == NEAREST_MIPMAP_NEAREST;
}

GLenum Texture::pixelFormatForInternalFormat(GLint internalFormat)
{
    return Image::computePixelFormat(static_cast<GLenum>(internalFormat));
}

// ---- comparison -----------------------------------------------------------------------------

int Texture::compareImages(const Image* lhs, const Image* rhs)
{
    // Null sorts before any image, so swapping the arguments flips the sign: null against an image
    // gives -1, the image against null gives 1. Two nulls are caught by the pointer test and
    // compare equal.
    if (lhs == rhs) return 0;
    if (!lhs) return -1;
    if (!rhs) return 1;
    return lhs->compare(*rhs);
}

int Texture::compareTexture(const Texture& rhs) const
{
    // Covers the settings the texture kinds share. Images and per-context texture objects take no
    // part here, so whether a texture has been applied yet does not affect the result.
    COMPARE_StateAttribute_Parameter(_wrapS)
    COMPARE_StateAttribute_Parameter(_wrapT)
    COMPARE_StateAttribute_Parameter(_wrapR)
    COMPARE_StateAttribute_Parameter(_minFilter)
    COMPARE_StateAttribute_Parameter(_magFilter)
    COMPARE_StateAttribute_Parameter(_maxAnisotropy)
    COMPARE_StateAttribute_Parameter(_useHardwareMipMapGeneration)
    COMPARE_StateAttribute_Parameter(_unrefImageDataAfterApply)
    COMPARE_StateAttribute_Parameter(_clientStorageHint)
    COMPARE_StateAttribute_Parameter(_resizeNonPowerOfTwoHint)
    COMPARE_StateAttribute_Parameter(_borderColor)
    COMPARE_StateAttribute_Parameter(_borderWidth)
    COMPARE_StateAttribute_Parameter(_internalFormatMode)
    if (_internalFormatMode == USE_USER_DEFINED_FORMAT)
    {
        COMPARE_StateAttribute_Parameter(_internalFormat)
    }
    COMPARE_StateAttribute_Parameter(_sourceFormat)
    COMPARE_StateAttribute_Parameter(_sourceType)
    COMPARE_StateAttribute_Parameter(_useShadowComparison)
    COMPARE_StateAttribute_Parameter(_shadowCompareFunc)
    COMPARE_StateAttribute_Parameter(_shadowTextureMode)
    COMPARE_StateAttribute_Parameter(_shadowAmbient)
    return 0;
}

// ---- per-context objects --------------------------------------------------------------------

Texture::PerContextData& Texture::getPerContextData(unsigned int contextID) const
{
    // Looked up on every apply: a slot made already in this generation is found without a
    // lock (only the thread the context is current on fills it).
    if (PerContextData* made = _perContextData.find(contextID)) return *made;
    // Adding a slot changes the container that other threads walk under this same mutex, so
    // creation needs the lock even though the lookup above does not.
    std::lock_guard<std::mutex> lock(_glMutex);
    return _perContextData[contextID];
}

Texture::TextureObject* Texture::getTextureObject(unsigned int contextID) const
{
    // Uses find rather than indexing, so that asking about a context does not create a slot for
    // it. The slot keeps ownership of the returned object; the pointer must not be kept across
    // dirtyTextureObject or releaseGLObjects.
    std::lock_guard<std::mutex> lock(_glMutex);
    const PerContextData* pcd = _perContextData.find(contextID);
    return pcd ? pcd->textureObject.get() : nullptr;
}

// For changes that make the storage itself outdated. Each slot returns to its defaults, so the
// next apply in that context finds no object and creates and fills a new one. The names are queued
// rather than deleted because their contexts need not be current here.
void Texture::dirtyTextureObject()
{
    std::lock_guard<std::mutex> lock(_glMutex);
    _perContextData.forEach([](unsigned int contextID, PerContextData& pcd)
    {
        if (pcd.textureObject.valid())
            scheduleGLObjectForDeletion(contextID, kiv::GLObjectKind::TEXTURE, pcd.textureObject->id());
        // Must follow the scheduling above: overwriting the slot drops its reference to the
        // texture object, and with it the id to be deleted.
        pcd = PerContextData();
    });
}

// The cheap counterpart of dirtyTextureObject: storage and pixels stay, and each context sends the
// parameters again the next time bindTextureObject runs in it.
void Texture::dirtyTextureParameters()
{
    std::lock_guard<std::mutex> lock(_glMutex);
    _perContextData.forEach([](unsigned int, PerContextData& pcd) { pcd.parametersDirty = true; });
}

void Texture::resizeGLObjectBuffers(unsigned int /*maxSize*/)
{
    // The per-context storage has room for every context id already.
}

void Texture::releaseGLObjects(State* state) const
{
    std::lock_guard<std::mutex> lock(_glMutex);
    _perContextData.forEach([this, state](unsigned int contextID, PerContextData& pcd)
    {
        // With a state, only the slot of its context is released; with null, as the destructor
        // passes, every slot is.
        if (state && contextID != state->getContextID()) return;
        if (pcd.textureObject.valid())
            scheduleGLObjectForDeletion(contextID, kiv::GLObjectKind::TEXTURE, pcd.textureObject->id());
        // Reset in place: references handed out by getPerContextData stay valid.
        _perContextData.reset(contextID);
    });
}

void Texture::compileGLObjects(State& state) const
{
    // Uses the same path as drawing, so creation, upload and parameters are done ahead of the
    // first draw in this context. Needs that context to be current.
    apply(state);
    // The texture is now bound on the active unit behind the tracker's back.
    noteBoundOnActiveUnit(state);
}

// Generates the name and leaves the object bound with its parameters sent, but without storage;
// the caller must upload or allocate next. The object has to be in the slot before
// bindTextureObject is called, because that function reads it from there. The slot owns it; the
// returned pointer is for immediate use.
Texture::TextureObject* Texture::createTextureObject(State& state, PerContextData& pcd) const
{
    GLuint id = 0;
    glGenTextures(1, &id);
    pcd.textureObject = new TextureObject(id, getTextureTarget());
    pcd.parametersDirty = true;
    // ~0u marks every face as not yet uploaded, so that an image's modified count differs from the
    // recorded one and its pixels are sent.
    for (unsigned int& count : pcd.modifiedCounts) count = ~0u;
    bindTextureObject(state, pcd);
    return pcd.textureObject.get();
}

void Texture::bindTextureObject(State& state, PerContextData& pcd) const
{
    const GLenum target = getTextureTarget();
    // An empty slot binds name 0, which clears the target on the active unit.
    glBindTexture(target, pcd.textureObject.valid() ? pcd.textureObject->id() : 0);
    // glTexParameter calls act on whatever is bound to the target, so the parameters can only be
    // sent after the bind above.
    if (pcd.textureObject.valid() && pcd.parametersDirty) applyTexParameters(target, state, pcd);
}

// Expects this texture to be bound to the target already. Wrap, filters, level range, border
// colour, anisotropy and shadow comparison are all sent again, since one flag covers every
// parameter.
void Texture::applyTexParameters(GLenum target, State& state, PerContextData& pcd) const
{
    const GLExtensions* ext = state.getGLExtensions();

    // Rectangle textures only clamp and never mipmap.
    auto wrapFor = [target](WrapMode mode) -> GLint
    {
        if (target == GL_TEXTURE_RECTANGLE && (mode == REPEAT || mode == MIRROR)) return GL_CLAMP_TO_EDGE;
        return static_cast<GLint>(mode);
    };

    glTexParameteri(target, GL_TEXTURE_WRAP_S, wrapFor(_wrapS));
    if (target != GL_TEXTURE_1D) glTexParameteri(target, GL_TEXTURE_WRAP_T, wrapFor(_wrapT));
    // Only 3D and cube map textures use the third coordinate here; 1D textures have also skipped T
    // above.
    if (target == GL_TEXTURE_3D || target == GL_TEXTURE_CUBE_MAP) glTexParameteri(target, GL_TEXTURE_WRAP_R, wrapFor(_wrapR));

    GLint minFilter = static_cast<GLint>(_minFilter);
    // The first word of a mipmap filter name is the filter within a level, the second the one
    // between levels. Only the first is kept for rectangles: NEAREST_MIPMAP_LINEAR becomes
    // GL_NEAREST and LINEAR_MIPMAP_NEAREST becomes GL_LINEAR.
    if (target == GL_TEXTURE_RECTANGLE && isMipmapFilter(_minFilter))
        minFilter = (_minFilter == NEAREST_MIPMAP_NEAREST || _minFilter == NEAREST_MIPMAP_LINEAR) ? GL_NEAREST : GL_LINEAR;
    glTexParameteri(target, GL_TEXTURE_MIN_FILTER, minFilter);
    glTexParameteri(target, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(_magFilter));

    if (target != GL_TEXTURE_RECTANGLE)
    {
        // Without generated levels a mipmapping filter would leave the texture incomplete:
        // restrict it to level 0 instead.
        const bool levelZeroOnly = isMipmapFilter(_minFilter) && !needsMipmapGeneration(state);
        // 1000 is GL's own default. It is sent explicitly because the object remembers an earlier
        // 0, which would keep the generated levels out of use after a filter change.
        glTexParameteri(target, GL_TEXTURE_MAX_LEVEL, levelZeroOnly ? 0 : 1000);
    }

    const GLfloat border[4] = { static_cast<GLfloat>(_borderColor[0]), static_cast<GLfloat>(_borderColor[1]),
                                static_cast<GLfloat>(_borderColor[2]), static_cast<GLfloat>(_borderColor[3]) };
    glTexParameterfv(target, GL_TEXTURE_BORDER_COLOR, border);

    if (ext && ext->isTextureFilterAnisotropicSupported)
        glTexParameterf(target, GL_TEXTURE_MAX_ANISOTROPY_EXT, _maxAnisotropy);

    // Depth comparison is not defined for 3D textures, so they get none of these parameters.
    if (ext && ext->isShadowSupported && target != GL_TEXTURE_3D)
    {
        if (_useShadowComparison)
        {
            glTexParameteri(target, GL_TEXTURE_COMPARE_MODE, GL_COMPARE_R_TO_TEXTURE);
            glTexParameteri(target, GL_TEXTURE_COMPARE_FUNC, static_cast<GLint>(_shadowCompareFunc));
            glTexParameteri(target, GL_DEPTH_TEXTURE_MODE, static_cast<GLint>(_shadowTextureMode));
            // The fail value is what a failed comparison yields instead of 0. It belongs to an
            // extension of its own, so shadow support alone is not enough to send it.
            if (isGLExtensionSupported(state.getContextID(), "GL_ARB_shadow_ambient"))
                glTexParameterf(target, GL_TEXTURE_COMPARE_FAIL_VALUE_ARB, _shadowAmbient);
        }
        else
        {
            // The object keeps its compare mode, so switching the comparison off has to be sent
            // too; otherwise lookups would go on returning comparison results.
            glTexParameteri(target, GL_TEXTURE_COMPARE_MODE, GL_NONE);
        }
    }

    // Clears the flag of this context only; other contexts still send the parameters at their own
    // next bind.
    pcd.parametersDirty = false;
}

// ---- uploads --------------------------------------------------------------------------------

bool Texture::needsMipmapGeneration(State& state) const
{
    // Both generateMipmaps and applyTexParameters rely on this answer. They must agree: if levels
    // were not generated while the level range stayed open, the texture would be incomplete. The
    // answer can differ between contexts, as it depends on the entry point being present.
    if (!isMipmapFilter(_minFilter) || !_useHardwareMipMapGeneration) return false;
    if (getTextureTarget() == GL_TEXTURE_RECTANGLE) return false;
    const GLExtensions* ext = state.getGLExtensions();
    return ext && ext->glGenerateMipmap;
}

void Texture::generateMipmaps(State& state, GLenum target) const
{
    // Works on the texture bound to the target and is called after level 0 changes, since the
    // smaller levels would otherwise still show the old pixels. Passing this test also guarantees
    // that the extensions pointer used below is not null.
    if (!needsMipmapGeneration(state)) return;
    state.getGLExtensions()->glGenerateMipmap(target);
}

bool Texture::uploadImage(State& state, GLenum uploadTarget, unsigned int dimensions, const Image* image,
                          TextureObject* to) const
{
    // The object must be bound already; it is used here only to look up and record its allocation.
    // True means the pixels were handed to GL. Mipmaps and modified counts are left to the caller.
    if (!image || !image->data() || !to) return false;

    const GLint internalFormat = computeInternalFormat(image);
    const GLsizei width = image->s();
    // Dimensions the texture lacks count as 1, so that the recorded and requested sizes compare
    // alike: a 64x4 image uploaded as 1D is treated as 64x1x1.
    const GLsizei height = dimensions >= 2 ? image->t() : 1;
    const GLsizei depth = dimensions >= 3 ? image->r() : 1;
    const GLint border = _borderWidth;
    const GLExtensions* ext = state.getGLExtensions();

    if (dimensions == 1 && image->t() > 1)
        notify(INFO) << "Texture1D: the image has " << image->t() << " rows; the first is used." << std::endl;

    ScopedUnpackState unpack(image->getPacking());

    const bool compressed = Image::isCompressedFormat(image->getPixelFormat());
    // Storage of the same format, size and border is refilled in place, which suits images that
    // change often. If a 256x256 image is followed by one of 512x256, the match fails and the
    // storage is specified anew. Compressed images are always specified anew.
    const bool subload = !compressed && to->match(internalFormat, width, height, depth, border);

    if (compressed)
    {
        // GL checks this byte count against the dimensions and refuses a mismatch, so a 3D upload
        // passes the total for all slices.
        const GLsizei size = static_cast<GLsizei>(dimensions == 3 ? image->getTotalSizeInBytes() : image->getImageSizeInBytes());
        const GLenum format = image->getPixelFormat();
        if (dimensions == 1 && ext && ext->glCompressedTexImage1D)
            ext->glCompressedTexImage1D(uploadTarget, 0, format, width, border, size, image->data());
        else if (dimensions == 2 && ext && ext->glCompressedTexImage2D)
            ext->glCompressedTexImage2D(uploadTarget, 0, format, width, height, border, size, image->data());
        else if (dimensions == 3 && ext && ext->glCompressedTexImage3D)
            ext->glCompressedTexImage3D(uploadTarget, 0, format, width, height, depth, border, size, image->data());
        else
        {
            notify(WARN) << "Warning: " << className() << ": compressed textures are not supported by the context; "
                         << "the image is not uploaded." << std::endl;
            return false;
        }
        // For compressed data the pixel format is itself the internal format, so that is what gets
        // recorded.
        to->setAllocated(1, static_cast<GLint>(format), width, height, depth, border);
        return true;
    }

    const GLenum format = image->getPixelFormat();
    const GLenum type = image->getDataType();

    if (dimensions == 1)
    {
        if (subload) glTexSubImage1D(uploadTarget, 0, 0, width, format, type, image->data());
        else glTexImage1D(uploadTarget, 0, internalFormat, width, border, format, type, image->data());
    }
    else if (dimensions == 2)
    {
        if (subload) glTexSubImage2D(uploadTarget, 0, 0, 0, width, height, format, type, image->data());
        else glTexImage2D(uploadTarget, 0, internalFormat, width, height, border, format, type, image->data());
    }
    else
    {
        if (!ext || !ext->glTexImage3D || !ext->glTexSubImage3D)
        {
            notify(WARN) << "Warning: Texture3D: 3D textures are not supported by the context; the image is not uploaded." << std::endl;
            return false;
        }
        if (subload) ext->glTexSubImage3D(uploadTarget, 0, 0, 0, 0, width, height, depth, format, type, image->data());
        else ext->glTexImage3D(uploadTarget, 0, internalFormat, width, height, depth, border, format, type, image->data());
    }

    // A sub-upload leaves the recorded allocation valid; only newly specified storage has to be
    // noted, or the next match would compare against the old size.
    if (!subload) to->setAllocated(1, internalFormat, width, height, depth, border);
    return true;
}

bool Texture::allocateStorage(State& state, GLenum uploadTarget, unsigned int dimensions,
                              int width, int height, int depth, TextureObject* to) const
{
    // Creates storage without pixels for a texture that has a size but no image. The object must
    // be bound. Unused dimensions must be passed as 1, because 0 is refused.
    if (!to || width <= 0 || height <= 0 || depth <= 0) return false;

    const GLint internalFormat = computeInternalFormat(nullptr);
    GLenum format = _sourceFormat ? _sourceFormat : pixelFormatForInternalFormat(internalFormat);
    GLenum type = _sourceType;
    if (!type)
    {
        // No pixels are passed, yet GL still checks that format and type suit the internal format.
        // GL_DEPTH24_STENCIL8 gets the packed type, GL_DEPTH_COMPONENT24 and GL_RGBA16F get
        // GL_FLOAT, and GL_RGBA gets GL_UNSIGNED_BYTE. An explicit _sourceType skips this choice.
        if (isDepthStencilFormat(internalFormat)) type = GL_UNSIGNED_INT_24_8;
        else if (isFloatFormat(internalFormat) || isDepthFormat(internalFormat)) type = GL_FLOAT;
        else type = GL_UNSIGNED_BYTE;
    }
    // An unsized or unknown internal format may not be a valid pixel format: fall back to RGBA.
    if (Image::computeNumComponents(format) == 0) format = GL_RGBA;

    // Matching storage is kept together with whatever it contains; this call does not clear it.
    if (to->match(internalFormat, width, height, depth, _borderWidth)) return true;

    if (dimensions == 1)
    {
        glTexImage1D(uploadTarget, 0, internalFormat, width, _borderWidth, format, type, nullptr);
    }
    else if (dimensions == 2)
    {
        glTexImage2D(uploadTarget, 0, internalFormat, width, height, _borderWidth, format, type, nullptr);
    }
    else
    {
        const GLExtensions* ext = state.getGLExtensions();
        if (!ext || !ext->glTexImage3D)
        {
            notify(WARN) << "Warning: Texture3D: 3D textures are not supported by the context." << std::endl;
            return false;
        }
        ext->glTexImage3D(uploadTarget, 0, internalFormat, width, height, depth, _borderWidth, format, type, nullptr);
    }
    to->setAllocated(1, internalFormat, width, height, depth, _borderWidth);
    return true;
}

void Texture::unrefImageDataIfAllContextsApplied() const
{
    if (!_unrefImageDataAfterApply) return;
    {
        // The block ends this lock before the images are handled: the loop below locks the same
        // mutex again, and std::mutex is not recursive.
        std::lock_guard<std::mutex> lock(_glMutex);
        bool allApplied = true;
        _perContextData.forEach([&allApplied](unsigned int, PerContextData& pcd)
        {
            // One slot without a texture object is enough to keep the pixels, because that context
            // still has to upload them.
            if (!pcd.textureObject.valid()) allApplied = false;
        });
        if (!allApplied) return;
    }
    for (unsigned int face = 0; face < getNumImages(); ++face)
    {
        // Streams keep producing frames; only still images give their pixels up.
        Image* image = const_cast<Texture*>(this)->getImage(face);
        if (image && image->data() && !dynamic_cast<ImageStream*>(image))
        {
            image->releaseImageData();
            // The release counts as a modification; the texture already holds the pixels.
            std::lock_guard<std::mutex> lock(_glMutex);
            const unsigned int modifiedCount = image->getModifiedCount();
            _perContextData.forEach([face, modifiedCount](unsigned int, PerContextData& pcd)
            {
                pcd.modifiedCounts[face] = modifiedCount;
            });
        }
    }
}

void Texture::noteBoundOnActiveUnit(State& state) const
{
    // Records this texture with the state as the one applied on the active unit. Needed after
    // binding outside the state's own apply, as in the copy functions, and it is what
    // TexMat::apply asks for when it looks up the unit's texture.
    state.haveAppliedTextureAttribute(state.getActiveTextureUnit(), this);
}

// ---- the one-image kinds ----------------------------------------------------------------------

void Texture::assignImage(ref_ptr<Image>& slot, Image* image, unsigned int face)
{
    // Setting the same image again is no change; edits to its pixels are noticed through its
    // modified count instead.
    if (slot.get() == image) return;
    slot = image;
    std::lock_guard<std::mutex> lock(_glMutex);
    // A different image may happen to have the same modified count as the old one. If both stood
    // at 3, the next apply would see no difference and keep the old pixels, so the recorded count
    // is invalidated. The texture object stays and its storage is reused if the new image fits.
    _perContextData.forEach([face](unsigned int, PerContextData& pcd) { pcd.modifiedCounts[face] = ~0u; });
}

bool Texture::assignTextureSize(const char* caller, int width, int height, int depth,
                                int& storedWidth, int& storedHeight, int& storedDepth)
{
    // Only a negative size is refused with false. Zero is accepted and means that no size is set,
    // in which case applySingleImage allocates nothing.
    if (width < 0 || height < 0 || depth < 0)
    {
        notify(WARN) << "Warning: " << className() << "::" << caller << "(" << width << ", " << height << ", "
                     << depth << "): negative size ignored." << std::endl;
        return false;
    }
    // An unchanged size returns here, so that repeating a call does not throw away storage that
    // may hold copied or rendered pixels.
    if (width == storedWidth && height == storedHeight && depth == storedDepth) return true;
    storedWidth = width;
    storedHeight = height;
    storedDepth = depth;
    // Empty storage follows the set size; an image's texture follows the image.
    bool hasImage = false;
    for (unsigned int face = 0; face < getNumImages(); ++face) hasImage = hasImage || getImage(face) != nullptr;
    if (!hasImage) dirtyTextureObject();
    return true;
}

void Texture::applySingleImage(State& state, unsigned int dimensions, Image* image,
                               int& width, int& height, int& depth) const
{
    // Four cases follow: an existing object is bound and refreshed if its image changed; a ready
    // image gets a new object; a size alone gets empty storage; with neither, the target is
    // unbound.
    const GLenum target = getTextureTarget();
    PerContextData& pcd = getPerContextData(state.getContextID());
    // Comes before the checks below, since the update can bring a new frame and so change both the
    // data and the modified count they look at.
    if (ImageStream* stream = dynamic_cast<ImageStream*>(image)) stream->update();

    const bool imageReady = image && image->data();
    auto upload = [&](TextureObject* to)
    {
        if (uploadImage(state, target, dimensions, image, to))
        {
            generateMipmaps(state, target);
            // The size is the texture's, shared by the contexts that may upload at once.
            std::lock_guard<std::mutex> lock(_glMutex);
            if (width != image->s()) width = image->s();
            if (dimensions >= 2 && height != image->t()) height = image->t();
            if (dimensions >= 3 && depth != image->r()) depth = image->r();
        }
        // Recorded even if the upload failed, so an image the context cannot take gives one
        // warning per modification and not one on every apply.
        pcd.modifiedCounts[0] = image->getModifiedCount();
    };

    if (pcd.textureObject.valid())
    {
        bindTextureObject(state, pcd);
        // The bind above must come first, because the upload writes into the bound texture. An
        // image without data leaves the existing texture as it is.
        if (imageReady && pcd.modifiedCounts[0] != image->getModifiedCount()) upload(pcd.textureObject.get());
    }
    else if (imageReady)
    {
        // createTextureObject leaves the new object bound, so the upload can follow directly. The
        // pixels may be released only after it, once every context's slot holds an object.
        upload(createTextureObject(state, pcd));
        unrefImageDataIfAllContextsApplied();
    }
    else if (width > 0 && (dimensions < 2 || height > 0) && (dimensions < 3 || depth > 0))
    {
        TextureObject* to = createTextureObject(state, pcd);
        allocateStorage(state, target, dimensions, width, dimensions >= 2 ? height : 1, dimensions >= 3 ? depth : 1, to);
    }
    else
    {
        // Nothing to show yet: leave no stale texture bound on this unit.
        glBindTexture(target, 0);
    }
}

// Specifies level 0 afresh from the current read buffer, with (x, y) as the region's lower left
// corner. Whatever size the texture had is replaced by the region's.
void Texture::copyToNewStorage(State& state, unsigned int dimensions, int x, int y, int width, int height,
                               const Image* image, int& storedWidth, int& storedHeight)
{
    if (width <= 0 || (dimensions >= 2 && height <= 0))
    {
        notify(WARN) << "Warning: " << className() << ": copy of an empty region " << width << "x" << height
                     << " ignored." << std::endl;
        return;
    }
    const GLenum target = getTextureTarget();
    PerContextData& pcd = getPerContextData(state.getContextID());
    TextureObject* to = pcd.textureObject.valid() ? pcd.textureObject.get() : createTextureObject(state, pcd);
    // createTextureObject has bound a new object already, but one that existed before may not be
    // bound, and the copy goes to whatever is.
    bindTextureObject(state, pcd);

    // The image's own format is not consulted, because the pixels come from the framebuffer and
    // not from the image.
    const GLint internalFormat = _internalFormatMode == USE_USER_DEFINED_FORMAT && _internalFormat ? _internalFormat : GL_RGBA;
    if (dimensions == 1)
        glCopyTexImage1D(target, 0, static_cast<GLenum>(internalFormat), x, y, width, 0);
    else
        glCopyTexImage2D(target, 0, static_cast<GLenum>(internalFormat), x, y, width, height, 0);
    // Keeps the record in step with GL. After a 300x200 copy, a later upload of a 256x256 image
    // fails to match and specifies new storage instead of writing into the wrong size.
    to->setAllocated(1, internalFormat, width, dimensions >= 2 ? height : 1, 1, 0);
    generateMipmaps(state, target);

    storedWidth = width;
    if (dimensions >= 2) storedHeight = height;
    // The copy replaces the image's pixels in GL: do not overwrite them with it on the next apply.
    if (image) pcd.modifiedCounts[0] = image->getModifiedCount();

    noteBoundOnActiveUnit(state);
}

void Texture::copySubImage(State& state, unsigned int dimensions, GLenum copyTarget,
                           int xoffset, int yoffset, int zoffset, int x, int y, int width, int height,
                           const Image* image, int& storedWidth, int& storedHeight, int& storedDepth)
{
    // Neutral values for unused dimensions let 1D and 2D textures pass through the same checks and
    // clipping as 3D ones.
    if (dimensions < 2) { yoffset = 0; height = 1; }
    if (dimensions < 3) zoffset = 0;
    if (width <= 0 || height <= 0 || xoffset < 0 || yoffset < 0 || zoffset < 0)
    {
        notify(WARN) << "Warning: " << className() << ": bad copy region (offset " << xoffset << ", " << yoffset
                     << ", " << zoffset << ", size " << width << "x" << height << ") ignored." << std::endl;
        return;
    }
    const GLExtensions* ext = state.getGLExtensions();
    // Checked before anything is created or any stored size is changed, so an unsupported context
    // leaves the texture untouched.
    if (dimensions == 3 && (!ext || !ext->glCopyTexSubImage3D || !ext->glTexImage3D))
    {
        notify(WARN) << "Warning: " << className() << ": 3D textures are not supported by the context." << std::endl;
        return;
    }

    PerContextData& pcd = getPerContextData(state.getContextID());
    if (!pcd.textureObject.valid() || !pcd.textureObject->isAllocated())
    {
        const bool sizeSet = storedWidth > 0 && (dimensions < 2 || storedHeight > 0) && (dimensions < 3 || storedDepth > 0);
        // With neither pixels nor a size, the region itself has to supply one. A 64-wide copy at x
        // offset 16 needs a width of 80, and a copy into slice 2 needs a depth of 3. A 1D or 2D
        // copy at offset 0 takes the shorter way through copyToNewStorage.
        if (!(image && image->data()) && !sizeSet)
        {
            if (dimensions < 3 && xoffset == 0 && yoffset == 0)
            {
                // No size yet: the copied region becomes the whole texture.
                copyToNewStorage(state, dimensions, x, y, width, height, image, storedWidth, storedHeight);
                return;
            }
            // There is no glCopyTexImage3D (and offsets need room): create it just large enough.
            storedWidth = xoffset + width;
            if (dimensions >= 2) storedHeight = yoffset + height;
            if (dimensions >= 3) storedDepth = zoffset + 1;
        }
        // Lets the texture create itself in the usual way: an image is uploaded first, so the
        // copied region lands on top of it, while a size alone gives empty storage. The slot
        // reference stays valid, but the object has to be read from it again afterwards.
        apply(state);
    }

    TextureObject* to = pcd.textureObject.get();
    if (!to || !to->isAllocated())
    {
        notify(WARN) << "Warning: " << className() << ": the texture to copy into could not be created." << std::endl;
        return;
    }
    // Needed when the object existed before, since apply has not run then and another texture may
    // be bound.
    bindTextureObject(state, pcd);

    // Keep the copy inside the texture (GL would refuse the whole call).
    const int clippedWidth = std::min(width, to->width() - xoffset);
    // With a texture 256 high and an offset of 200, a height of 100 is cut to min(100, 56) = 56.
    // At an offset of 300 the result is -44, and the test before the copy skips it.
    const int clippedHeight = dimensions >= 2 ? std::min(height, to->height() - yoffset) : 1;
    // A copy fills a single slice, so depth cannot be clipped: the slice is either inside the
    // texture or nothing is copied.
    const bool sliceInside = zoffset < to->depth();
    if (clippedWidth != width || clippedHeight != height || !sliceInside)
    {
        notify(WARN) << "Warning: " << className() << ": copy region " << width << "x" << height << " at ("
                     << xoffset << ", " << yoffset << ", " << zoffset << ") exceeds the " << to->width() << "x"
                     << to->height() << "x" << to->depth() << " texture; it is clipped." << std::endl;
    }
    if (clippedWidth > 0 && clippedHeight > 0 && sliceInside)
    {
        if (dimensions == 1) glCopyTexSubImage1D(copyTarget, 0, xoffset, x, y, clippedWidth);
        else if (dimensions == 2) glCopyTexSubImage2D(copyTarget, 0, xoffset, yoffset, x, y, clippedWidth, clippedHeight);
        else ext->glCopyTexSubImage3D(copyTarget, 0, xoffset, yoffset, zoffset, x, y, clippedWidth, clippedHeight);
        // Takes the texture's own target and not copyTarget, because mipmaps are generated for a
        // whole texture while a copy may address just one face of a cube map.
        generateMipmaps(state, getTextureTarget());
    }

    // Reached even when clipping left nothing to copy, because the texture has been bound on the
    // unit either way.
    noteBoundOnActiveUnit(state);
}
