// Rectangle textures (texel-addressed, never mipmapped): upload from an image, empty storage of a set size, and copies
// from the current read buffer.

#include <kiv/TextureRectangle>

#include <kiv/ImageStream>
#include <kiv/Notify>
#include <kiv/State>

#include <algorithm>

using namespace kiv;

TextureRectangle::TextureRectangle() : _textureWidth(0), _textureHeight(0) {}

TextureRectangle::TextureRectangle(Image* image) : _textureWidth(0), _textureHeight(0)
{
    setImage(image);
}

TextureRectangle::TextureRectangle(const TextureRectangle& text, const CopyOp& copyop)
    : Texture(text, copyop), _image(copyop(text._image.get())),
      _textureWidth(text._textureWidth), _textureHeight(text._textureHeight) {}

TextureRectangle::~TextureRectangle() {}

int TextureRectangle::compare(const StateAttribute& sa) const
{
    COMPARE_StateAttribute_Types(TextureRectangle, sa)
    int result = compareImages(_image.get(), rhs._image.get());
    if (result != 0) return result;
    result = compareTexture(rhs);
    if (result != 0) return result;
    // The set size matters only for empty textures; with images it follows them.
    if (!_image.valid() && !rhs._image.valid())
    {
        COMPARE_StateAttribute_Parameter(_textureWidth)
        COMPARE_StateAttribute_Parameter(_textureHeight)
    }
    return 0;
}

void TextureRectangle::setImage(Image* image)
{
    if (_image.get() == image) return;
    _image = image;
    // A new image is uploaded on the next apply of every context.
    std::lock_guard<std::mutex> lock(_glMutex);
    for (auto& entry : _perContextData) entry.second.modifiedCounts[0] = ~0u;
}

void TextureRectangle::setTextureSize(int width, int height)
{
    if (width < 0 || height < 0)
    {
        notify(WARN) << "Warning: TextureRectangle::setTextureSize(" << width << ", " << height << "): negative size ignored." << std::endl;
        return;
    }
    if (width == _textureWidth && height == _textureHeight) return;
    _textureWidth = width;
    _textureHeight = height;
    if (!_image.valid()) dirtyTextureObject();
}

int TextureRectangle::getTextureWidth() const
{
    if (_textureWidth > 0 || !_image.valid()) return _textureWidth;
    return _image->s();
}

int TextureRectangle::getTextureHeight() const
{
    if (_textureHeight > 0 || !_image.valid()) return _textureHeight;
    return _image->t();
}

void TextureRectangle::apply(State& state) const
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
            if (uploadImage(state, GL_TEXTURE_RECTANGLE, 2, image, pcd.textureObject.get()))
            {
                _textureWidth = image->s();
                _textureHeight = image->t();
            }
            pcd.modifiedCounts[0] = image->getModifiedCount();
        }
    }
    else if (imageReady)
    {
        TextureObject* to = createTextureObject(state, pcd);
        if (uploadImage(state, GL_TEXTURE_RECTANGLE, 2, image, to))
        {
            _textureWidth = image->s();
            _textureHeight = image->t();
        }
        pcd.modifiedCounts[0] = image->getModifiedCount();
        unrefImageDataIfAllContextsApplied();
    }
    else if (_textureWidth > 0 && _textureHeight > 0)
    {
        TextureObject* to = createTextureObject(state, pcd);
        allocateStorage(state, GL_TEXTURE_RECTANGLE, 2, _textureWidth, _textureHeight, 1, to);
    }
    else
    {
        // Nothing to show yet: leave no stale texture bound on this unit.
        glBindTexture(GL_TEXTURE_RECTANGLE, 0);
    }
}

void TextureRectangle::copyTexImage2D(State& state, int x, int y, int width, int height)
{
    if (width <= 0 || height <= 0)
    {
        notify(WARN) << "Warning: TextureRectangle::copyTexImage2D(): empty region " << width << "x" << height << " ignored." << std::endl;
        return;
    }

    PerContextData& pcd = getPerContextData(state.getContextID());
    TextureObject* to = pcd.textureObject.valid() ? pcd.textureObject.get() : createTextureObject(state, pcd);
    bindTextureObject(state, pcd);

    const GLint internalFormat = _internalFormatMode == USE_USER_DEFINED_FORMAT && _internalFormat ? _internalFormat : GL_RGBA;
    glCopyTexImage2D(GL_TEXTURE_RECTANGLE, 0, static_cast<GLenum>(internalFormat), x, y, width, height, 0);
    to->setAllocated(1, internalFormat, width, height, 1, 0);

    _textureWidth = width;
    _textureHeight = height;
    // The copy replaces the image's pixels in GL: do not overwrite it with them on the next apply.
    if (_image.valid()) pcd.modifiedCounts[0] = _image->getModifiedCount();

    noteBoundOnActiveUnit(state);
}

void TextureRectangle::copyTexSubImage2D(State& state, int xoffset, int yoffset, int x, int y, int width, int height)
{
    if (width <= 0 || height <= 0 || xoffset < 0 || yoffset < 0)
    {
        notify(WARN) << "Warning: TextureRectangle::copyTexSubImage2D(): bad region (offset " << xoffset << ", " << yoffset
                     << ", size " << width << "x" << height << ") ignored." << std::endl;
        return;
    }

    PerContextData& pcd = getPerContextData(state.getContextID());
    if (!pcd.textureObject.valid() || !pcd.textureObject->isAllocated())
    {
        if ((_image.valid() && _image->data()) || (_textureWidth > 0 && _textureHeight > 0))
        {
            // Create it as apply would (from the image or empty of the set size).
            apply(state);
        }
        else if (xoffset == 0 && yoffset == 0)
        {
            // No size yet: the copied region becomes the whole texture.
            copyTexImage2D(state, x, y, width, height);
            return;
        }
        else
        {
            _textureWidth = xoffset + width;
            _textureHeight = yoffset + height;
            apply(state);
        }
    }

    TextureObject* to = pcd.textureObject.get();
    if (!to || !to->isAllocated())
    {
        notify(WARN) << "Warning: TextureRectangle::copyTexSubImage2D(): the texture could not be created." << std::endl;
        return;
    }
    bindTextureObject(state, pcd);

    // Keep the copy inside the texture (GL would refuse the whole call).
    const int clippedWidth = std::min(width, to->width() - xoffset);
    const int clippedHeight = std::min(height, to->height() - yoffset);
    if (clippedWidth != width || clippedHeight != height)
    {
        notify(WARN) << "Warning: TextureRectangle::copyTexSubImage2D(): region " << width << "x" << height << " at ("
                     << xoffset << ", " << yoffset << ") exceeds the " << to->width() << "x" << to->height()
                     << " texture; it is clipped." << std::endl;
    }
    if (clippedWidth > 0 && clippedHeight > 0)
    {
        glCopyTexSubImage2D(GL_TEXTURE_RECTANGLE, 0, xoffset, yoffset, x, y, clippedWidth, clippedHeight);
    }

    noteBoundOnActiveUnit(state);
}
