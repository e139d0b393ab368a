// One-dimensional textures: upload from the first row of an image, empty storage of a set
// width, and copies of a row of the current read buffer.

#include <kiv/Texture1D>

#include <kiv/ImageStream>
#include <kiv/Notify>
#include <kiv/State>

#include <algorithm>

using namespace kiv;

Texture1D::Texture1D() : _textureWidth(0) {}

Texture1D::Texture1D(Image* image) : _textureWidth(0)
{
    setImage(image);
}

Texture1D::Texture1D(const Texture1D& text, const CopyOp& copyop)
    : Texture(text, copyop), _image(copyop(text._image.get())), _textureWidth(text._textureWidth) {}

Texture1D::~Texture1D() {}

int Texture1D::compare(const StateAttribute& sa) const
{
    COMPARE_StateAttribute_Types(Texture1D, sa)
    int result = compareImages(_image.get(), rhs._image.get());
    if (result != 0) return result;
    result = compareTexture(rhs);
    if (result != 0) return result;
    if (!_image.valid() && !rhs._image.valid())
    {
        COMPARE_StateAttribute_Parameter(_textureWidth)
    }
    return 0;
}

void Texture1D::setImage(Image* image)
{
    if (_image.get() == image) return;
    _image = image;
    std::lock_guard<std::mutex> lock(_glMutex);
    for (auto& entry : _perContextData) entry.second.modifiedCounts[0] = ~0u;
}

void Texture1D::setTextureWidth(int width)
{
    if (width < 0)
    {
        notify(WARN) << "Warning: Texture1D::setTextureWidth(" << width << "): negative width ignored." << std::endl;
        return;
    }
    if (width == _textureWidth) return;
    _textureWidth = width;
    if (!_image.valid()) dirtyTextureObject();
}

int Texture1D::getTextureWidth() const
{
    if (_textureWidth > 0 || !_image.valid()) return _textureWidth;
    return _image->s();
}

void Texture1D::apply(State& state) const
{
    PerContextData& pcd = getPerContextData(state.getContextID());
    Image* image = _image.get();
    if (ImageStream* stream = dynamic_cast<ImageStream*>(image)) stream->update();

    const bool imageReady = image && image->data();

    if (pcd.textureObject.valid())
    {
        bindTextureObject(state, pcd);
        if (imageReady && pcd.modifiedCounts[0] != image->getModifiedCount())
        {
            if (uploadImage(state, GL_TEXTURE_1D, 1, image, pcd.textureObject.get()))
            {
                generateMipmaps(state, GL_TEXTURE_1D);
                _textureWidth = image->s();
            }
            pcd.modifiedCounts[0] = image->getModifiedCount();
        }
    }
    else if (imageReady)
    {
        TextureObject* to = createTextureObject(state, pcd);
        if (uploadImage(state, GL_TEXTURE_1D, 1, image, to))
        {
            generateMipmaps(state, GL_TEXTURE_1D);
            _textureWidth = image->s();
        }
        pcd.modifiedCounts[0] = image->getModifiedCount();
        unrefImageDataIfAllContextsApplied();
    }
    else if (_textureWidth > 0)
    {
        TextureObject* to = createTextureObject(state, pcd);
        allocateStorage(state, GL_TEXTURE_1D, 1, _textureWidth, 1, 1, to);
    }
    else
    {
        glBindTexture(GL_TEXTURE_1D, 0);
    }
}

void Texture1D::copyTexImage1D(State& state, int x, int y, int width)
{
    if (width <= 0)
    {
        notify(WARN) << "Warning: Texture1D::copyTexImage1D(): empty width " << width << " ignored." << std::endl;
        return;
    }

    PerContextData& pcd = getPerContextData(state.getContextID());
    TextureObject* to = pcd.textureObject.valid() ? pcd.textureObject.get() : createTextureObject(state, pcd);
    bindTextureObject(state, pcd);

    const GLint internalFormat = _internalFormatMode == USE_USER_DEFINED_FORMAT && _internalFormat ? _internalFormat : GL_RGBA;
    glCopyTexImage1D(GL_TEXTURE_1D, 0, static_cast<GLenum>(internalFormat), x, y, width, 0);
    to->setAllocated(1, internalFormat, width, 1, 1, 0);
    generateMipmaps(state, GL_TEXTURE_1D);

    _textureWidth = width;
    if (_image.valid()) pcd.modifiedCounts[0] = _image->getModifiedCount();

    noteBoundOnActiveUnit(state);
}

void Texture1D::copyTexSubImage1D(State& state, int xoffset, int x, int y, int width)
{
    if (width <= 0 || xoffset < 0)
    {
        notify(WARN) << "Warning: Texture1D::copyTexSubImage1D(): bad region (offset " << xoffset << ", width "
                     << width << ") ignored." << std::endl;
        return;
    }

    PerContextData& pcd = getPerContextData(state.getContextID());
    if (!pcd.textureObject.valid() || !pcd.textureObject->isAllocated())
    {
        if ((_image.valid() && _image->data()) || _textureWidth > 0)
        {
            apply(state);
        }
        else if (xoffset == 0)
        {
            copyTexImage1D(state, x, y, width);
            return;
        }
        else
        {
            _textureWidth = xoffset + width;
            apply(state);
        }
    }

    TextureObject* to = pcd.textureObject.get();
    if (!to || !to->isAllocated())
    {
        notify(WARN) << "Warning: Texture1D::copyTexSubImage1D(): the texture could not be created." << std::endl;
        return;
    }
    bindTextureObject(state, pcd);

    const int clippedWidth = std::min(width, to->width() - xoffset);
    if (clippedWidth != width)
    {
        notify(WARN) << "Warning: Texture1D::copyTexSubImage1D(): width " << width << " at " << xoffset
                     << " exceeds the texture width " << to->width() << "; it is clipped." << std::endl;
    }
    if (clippedWidth > 0)
    {
        glCopyTexSubImage1D(GL_TEXTURE_1D, 0, xoffset, x, y, clippedWidth);
        generateMipmaps(state, GL_TEXTURE_1D);
    }

    noteBoundOnActiveUnit(state);
}
