// Cube-map textures: six square faces, each uploaded from its image or created empty with
// the size of the others (or the set size), and copies of read-buffer rectangles into a face.

#include <kiv/TextureCubeMap>

#include <kiv/ImageStream>
#include <kiv/Notify>
#include <kiv/State>

#include <algorithm>

using namespace kiv;

TextureCubeMap::TextureCubeMap() : _textureWidth(0), _textureHeight(0) {}

TextureCubeMap::TextureCubeMap(const TextureCubeMap& text, const CopyOp& copyop)
    : Texture(text, copyop), _textureWidth(text._textureWidth), _textureHeight(text._textureHeight)
{
    for (unsigned int face = 0; face < 6; ++face) _images[face] = copyop(text._images[face].get());
}

TextureCubeMap::~TextureCubeMap() {}

int TextureCubeMap::compare(const StateAttribute& sa) const
{
    COMPARE_StateAttribute_Types(TextureCubeMap, sa)
    bool anyImage = false;
    for (unsigned int face = 0; face < 6; ++face)
    {
        int result = compareImages(_images[face].get(), rhs._images[face].get());
        if (result != 0) return result;
        anyImage = anyImage || _images[face].valid();
    }
    int result = compareTexture(rhs);
    if (result != 0) return result;
    if (!anyImage)
    {
        COMPARE_StateAttribute_Parameter(_textureWidth)
        COMPARE_StateAttribute_Parameter(_textureHeight)
    }
    return 0;
}

void TextureCubeMap::setImage(unsigned int face, Image* image)
{
    if (face >= 6)
    {
        notify(WARN) << "Warning: TextureCubeMap::setImage(" << face << "): faces are numbered 0..5; ignored." << std::endl;
        return;
    }
    if (_images[face].get() == image) return;
    _images[face] = image;
    std::lock_guard<std::mutex> lock(_glMutex);
    for (auto& entry : _perContextData) entry.second.modifiedCounts[face] = ~0u;
}

Image* TextureCubeMap::getImage(unsigned int face)
{
    return face < 6 ? _images[face].get() : nullptr;
}

const Image* TextureCubeMap::getImage(unsigned int face) const
{
    return face < 6 ? _images[face].get() : nullptr;
}

void TextureCubeMap::setTextureSize(int width, int height)
{
    if (width < 0 || height < 0)
    {
        notify(WARN) << "Warning: TextureCubeMap::setTextureSize(" << width << ", " << height << "): negative size ignored." << std::endl;
        return;
    }
    if (width == _textureWidth && height == _textureHeight) return;
    _textureWidth = width;
    _textureHeight = height;
    dirtyTextureObject();
}

int TextureCubeMap::getTextureWidth() const
{
    if (_textureWidth > 0) return _textureWidth;
    for (const auto& image : _images) if (image.valid()) return image->s();
    return 0;
}

int TextureCubeMap::getTextureHeight() const
{
    if (_textureHeight > 0) return _textureHeight;
    for (const auto& image : _images) if (image.valid()) return image->t();
    return 0;
}

void TextureCubeMap::apply(State& state) const
{
    PerContextData& pcd = getPerContextData(state.getContextID());

    bool anyReady = false;
    bool anyChanged = false;
    for (unsigned int face = 0; face < 6; ++face)
    {
        Image* image = _images[face].get();
        if (ImageStream* stream = dynamic_cast<ImageStream*>(image)) stream->update();
        if (image && image->data())
        {
            anyReady = true;
            if (pcd.modifiedCounts[face] != image->getModifiedCount()) anyChanged = true;
        }
    }

    const int width = getTextureWidth();
    const int height = getTextureHeight();

    if (!pcd.textureObject.valid())
    {
        if (!anyReady && (width <= 0 || height <= 0))
        {
            glBindTexture(GL_TEXTURE_CUBE_MAP, 0);
            return;
        }
        createTextureObject(state, pcd);
        anyChanged = true;
    }
    else
    {
        bindTextureObject(state, pcd);
    }

    if (!anyChanged) return;

    TextureObject* to = pcd.textureObject.get();
    bool uploaded = false;
    for (unsigned int face = 0; face < 6; ++face)
    {
        const Image* image = _images[face].get();
        if (image && image->data())
        {
            if (pcd.modifiedCounts[face] != image->getModifiedCount() || !to->isAllocated())
            {
                // Each face has storage of its own: upload it whole, through a record of
                // its own rather than the texture's shared one.
                ref_ptr<TextureObject> faceRecord = new TextureObject(to->id(), GL_TEXTURE_CUBE_MAP);
                uploaded = uploadImage(state, faceTarget(face), 2, image, faceRecord.get()) || uploaded;
                pcd.modifiedCounts[face] = image->getModifiedCount();
            }
        }
        else if (pcd.modifiedCounts[face] == ~0u && width > 0 && height > 0)
        {
            // A face without image gets empty storage so the cube map is complete.
            ref_ptr<TextureObject> faceRecord = new TextureObject(to->id(), GL_TEXTURE_CUBE_MAP);
            allocateStorage(state, faceTarget(face), 2, width, height, 1, faceRecord.get());
            pcd.modifiedCounts[face] = 0;
        }
    }

    to->setAllocated(1, computeInternalFormat(anyReady ? _images[0].get() : nullptr), width, height, 1, _borderWidth);
    if (uploaded) generateMipmaps(state, GL_TEXTURE_CUBE_MAP);
    if (anyReady) unrefImageDataIfAllContextsApplied();
}

void TextureCubeMap::copyTexSubImageCubeMap(State& state, int face, int xoffset, int yoffset,
                                            int x, int y, int width, int height)
{
    if (face < 0 || face >= 6)
    {
        notify(WARN) << "Warning: TextureCubeMap::copyTexSubImageCubeMap(): face " << face << " is not 0..5; ignored." << std::endl;
        return;
    }
    if (width <= 0 || height <= 0 || xoffset < 0 || yoffset < 0)
    {
        notify(WARN) << "Warning: TextureCubeMap::copyTexSubImageCubeMap(): bad region (offset " << xoffset << ", "
                     << yoffset << ", size " << width << "x" << height << ") ignored." << std::endl;
        return;
    }

    PerContextData& pcd = getPerContextData(state.getContextID());
    if (!pcd.textureObject.valid() || !pcd.textureObject->isAllocated())
    {
        if (getTextureWidth() <= 0 || getTextureHeight() <= 0)
        {
            // Faces are square: make them large enough for this copy.
            const int size = std::max(xoffset + width, yoffset + height);
            _textureWidth = size;
            _textureHeight = size;
        }
        apply(state);
    }

    TextureObject* to = pcd.textureObject.get();
    if (!to || !to->isAllocated())
    {
        notify(WARN) << "Warning: TextureCubeMap::copyTexSubImageCubeMap(): the texture could not be created." << std::endl;
        return;
    }
    bindTextureObject(state, pcd);

    const int clippedWidth = std::min(width, to->width() - xoffset);
    const int clippedHeight = std::min(height, to->height() - yoffset);
    if (clippedWidth != width || clippedHeight != height)
    {
        notify(WARN) << "Warning: TextureCubeMap::copyTexSubImageCubeMap(): region " << width << "x" << height
                     << " at (" << xoffset << ", " << yoffset << ") exceeds the " << to->width() << "x"
                     << to->height() << " face; it is clipped." << std::endl;
    }
    if (clippedWidth > 0 && clippedHeight > 0)
    {
        glCopyTexSubImage2D(faceTarget(static_cast<unsigned int>(face)), 0, xoffset, yoffset, x, y, clippedWidth, clippedHeight);
        generateMipmaps(state, GL_TEXTURE_CUBE_MAP);
    }

    noteBoundOnActiveUnit(state);
}
