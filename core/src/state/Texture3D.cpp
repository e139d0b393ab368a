// Three-dimensional textures: upload from an image with r slices, empty storage of a set size
// and copies of read-buffer rectangles into a slice. The 3D entry points come from the
// context's extension table.

#include <kiv/Texture3D>

#include <kiv/GLExtensions>
#include <kiv/ImageStream>
#include <kiv/Notify>
#include <kiv/State>

#include <algorithm>

using namespace kiv;

Texture3D::Texture3D() : _textureWidth(0), _textureHeight(0), _textureDepth(0) {}

Texture3D::Texture3D(Image* image) : _textureWidth(0), _textureHeight(0), _textureDepth(0)
{
    setImage(image);
}

Texture3D::Texture3D(const Texture3D& text, const CopyOp& copyop)
    : Texture(text, copyop), _image(copyop(text._image.get())),
      _textureWidth(text._textureWidth), _textureHeight(text._textureHeight), _textureDepth(text._textureDepth) {}

Texture3D::~Texture3D() {}

int Texture3D::compare(const StateAttribute& sa) const
{
    COMPARE_StateAttribute_Types(Texture3D, sa)
    int result = compareImages(_image.get(), rhs._image.get());
    if (result != 0) return result;
    result = compareTexture(rhs);
    if (result != 0) return result;
    if (!_image.valid() && !rhs._image.valid())
    {
        COMPARE_StateAttribute_Parameter(_textureWidth)
        COMPARE_StateAttribute_Parameter(_textureHeight)
        COMPARE_StateAttribute_Parameter(_textureDepth)
    }
    return 0;
}

void Texture3D::setImage(Image* image)
{
    if (_image.get() == image) return;
    _image = image;
    std::lock_guard<std::mutex> lock(_glMutex);
    for (auto& entry : _perContextData) entry.second.modifiedCounts[0] = ~0u;
}

void Texture3D::setTextureSize(int width, int height, int depth)
{
    if (width < 0 || height < 0 || depth < 0)
    {
        notify(WARN) << "Warning: Texture3D::setTextureSize(" << width << ", " << height << ", " << depth
                     << "): negative size ignored." << std::endl;
        return;
    }
    if (width == _textureWidth && height == _textureHeight && depth == _textureDepth) return;
    _textureWidth = width;
    _textureHeight = height;
    _textureDepth = depth;
    if (!_image.valid()) dirtyTextureObject();
}

int Texture3D::getTextureWidth() const
{
    if (_textureWidth > 0 || !_image.valid()) return _textureWidth;
    return _image->s();
}

int Texture3D::getTextureHeight() const
{
    if (_textureHeight > 0 || !_image.valid()) return _textureHeight;
    return _image->t();
}

int Texture3D::getTextureDepth() const
{
    if (_textureDepth > 0 || !_image.valid()) return _textureDepth;
    return _image->r();
}

void Texture3D::apply(State& state) const
{
    const GLExtensions* ext = state.getGLExtensions();
    if (!ext || !ext->glTexImage3D)
    {
        notify(WARN) << "Warning: Texture3D::apply(): 3D textures are not supported by the context." << std::endl;
        return;
    }

    PerContextData& pcd = getPerContextData(state.getContextID());
    Image* image = _image.get();
    if (ImageStream* stream = dynamic_cast<ImageStream*>(image)) stream->update();

    const bool imageReady = image && image->data();

    if (pcd.textureObject.valid())
    {
        bindTextureObject(state, pcd);
        if (imageReady && pcd.modifiedCounts[0] != image->getModifiedCount())
        {
            if (uploadImage(state, GL_TEXTURE_3D, 3, image, pcd.textureObject.get()))
            {
                generateMipmaps(state, GL_TEXTURE_3D);
                _textureWidth = image->s(); _textureHeight = image->t(); _textureDepth = image->r();
            }
            pcd.modifiedCounts[0] = image->getModifiedCount();
        }
    }
    else if (imageReady)
    {
        TextureObject* to = createTextureObject(state, pcd);
        if (uploadImage(state, GL_TEXTURE_3D, 3, image, to))
        {
            generateMipmaps(state, GL_TEXTURE_3D);
            _textureWidth = image->s(); _textureHeight = image->t(); _textureDepth = image->r();
        }
        pcd.modifiedCounts[0] = image->getModifiedCount();
        unrefImageDataIfAllContextsApplied();
    }
    else if (_textureWidth > 0 && _textureHeight > 0 && _textureDepth > 0)
    {
        TextureObject* to = createTextureObject(state, pcd);
        allocateStorage(state, GL_TEXTURE_3D, 3, _textureWidth, _textureHeight, _textureDepth, to);
    }
    else
    {
        glBindTexture(GL_TEXTURE_3D, 0);
    }
}

void Texture3D::copyTexSubImage3D(State& state, int xoffset, int yoffset, int zoffset,
                                  int x, int y, int width, int height)
{
    const GLExtensions* ext = state.getGLExtensions();
    if (!ext || !ext->glCopyTexSubImage3D || !ext->glTexImage3D)
    {
        notify(WARN) << "Warning: Texture3D::copyTexSubImage3D(): 3D textures are not supported by the context." << std::endl;
        return;
    }
    if (width <= 0 || height <= 0 || xoffset < 0 || yoffset < 0 || zoffset < 0)
    {
        notify(WARN) << "Warning: Texture3D::copyTexSubImage3D(): bad region (offset " << xoffset << ", " << yoffset
                     << ", " << zoffset << ", size " << width << "x" << height << ") ignored." << std::endl;
        return;
    }

    PerContextData& pcd = getPerContextData(state.getContextID());
    if (!pcd.textureObject.valid() || !pcd.textureObject->isAllocated())
    {
        // There is no glCopyTexImage3D: create the storage empty (set size, or just large
        // enough for this copy), then copy into it.
        if (!(_image.valid() && _image->data()) &&
            !(_textureWidth > 0 && _textureHeight > 0 && _textureDepth > 0))
        {
            _textureWidth = std::max(_textureWidth, xoffset + width);
            _textureHeight = std::max(_textureHeight, yoffset + height);
            _textureDepth = std::max(_textureDepth, zoffset + 1);
        }
        apply(state);
    }

    TextureObject* to = pcd.textureObject.get();
    if (!to || !to->isAllocated())
    {
        notify(WARN) << "Warning: Texture3D::copyTexSubImage3D(): the texture could not be created." << std::endl;
        return;
    }
    bindTextureObject(state, pcd);

    const int clippedWidth = std::min(width, to->width() - xoffset);
    const int clippedHeight = std::min(height, to->height() - yoffset);
    if (clippedWidth != width || clippedHeight != height || zoffset >= to->depth())
    {
        notify(WARN) << "Warning: Texture3D::copyTexSubImage3D(): region " << width << "x" << height << " at ("
                     << xoffset << ", " << yoffset << ", " << zoffset << ") exceeds the " << to->width() << "x"
                     << to->height() << "x" << to->depth() << " texture; it is clipped." << std::endl;
    }
    if (clippedWidth > 0 && clippedHeight > 0 && zoffset < to->depth())
    {
        ext->glCopyTexSubImage3D(GL_TEXTURE_3D, 0, xoffset, yoffset, zoffset, x, y, clippedWidth, clippedHeight);
        generateMipmaps(state, GL_TEXTURE_3D);
    }

    noteBoundOnActiveUnit(state);
}
