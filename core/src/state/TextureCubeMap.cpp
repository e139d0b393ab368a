// Cube-map textures: six square faces, each uploaded from its image or created empty with
// the size of the others (or the set size), and copies of read-buffer rectangles into a face.

#include <kiv/TextureCubeMap>

#include <kiv/ImageStream>
#include <kiv/Notify>
#include <kiv/State>

#include <algorithm>

using namespace kiv;

// A size of 0 means not set; the size getters then look for a face with an image.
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

// The face number is unsigned, so a negative number passed by mistake arrives as a very large one
// and is refused by the same test.
void TextureCubeMap::setImage(unsigned int face, Image* image)
{
    if (face >= 6)
    {
        notify(WARN) << "Warning: TextureCubeMap::setImage(" << face << "): faces are numbered 0..5; ignored." << std::endl;
        return;
    }
    assignImage(_images[face], image, face);
}

// Gives null both for a face without image and for a number above 5, without a warning.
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
    int depth = 0;
    assignTextureSize("setTextureSize", width, height, 0, _textureWidth, _textureHeight, depth);
}

// A set width wins over the images. Otherwise the first face with an image decides: if faces 0 and
// 1 are empty and face 2 is 64 wide, the result is 64.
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
    // Each context has its own texture object and its own modified count per face, so one
    // context's upload does not hide a change from another.
    PerContextData& pcd = getPerContextData(state.getContextID());

    bool anyReady = false;
    bool anyChanged = false;
    for (unsigned int face = 0; face < 6; ++face)
    {
        Image* image = _images[face].get();
        // The stream is updated before its data and modified count are read, so a new frame is
        // noticed in this apply and not in the next.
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
        // With neither pixels nor a size there is nothing to create. Binding 0 keeps an earlier
        // cube map from being used instead, and a later apply tries again.
        if (!anyReady && (width <= 0 || height <= 0))
        {
            glBindTexture(GL_TEXTURE_CUBE_MAP, 0);
            return;
        }
        createTextureObject(state, pcd);
        // A new object has no storage, so the face loop must run even if no image has changed.
        anyChanged = true;
    }
    else
    {
        bindTextureObject(state, pcd);
    }

    // The usual path once everything is uploaded: bind and leave.
    if (!anyChanged) return;

    TextureObject* to = pcd.textureObject.get();
    bool uploaded = false;
    for (unsigned int face = 0; face < 6; ++face)
    {
        const Image* image = _images[face].get();
        if (image && image->data())
        {
            // A face is sent again when its image has changed, or when the texture object has no
            // storage yet. The object is marked allocated only after the loop, so all six faces
            // get the same answer.
            if (pcd.modifiedCounts[face] != image->getModifiedCount() || !to->isAllocated())
            {
                // Each face has storage of its own: upload it whole, through a record of
                // its own rather than the texture's shared one.
                ref_ptr<TextureObject> faceRecord = new TextureObject(to->id(), GL_TEXTURE_CUBE_MAP);
                // uploadImage stands left of the || so that it runs for each face; the other way
                // round, the first success would skip the remaining uploads.
                uploaded = uploadImage(state, faceTarget(face), 2, image, faceRecord.get()) || uploaded;
                pcd.modifiedCounts[face] = image->getModifiedCount();
            }
        }
        else if (pcd.modifiedCounts[face] == ~0u && width > 0 && height > 0)
        {
            // A face without image gets empty storage so the cube map is complete.
            ref_ptr<TextureObject> faceRecord = new TextureObject(to->id(), GL_TEXTURE_CUBE_MAP);
            allocateStorage(state, faceTarget(face), 2, width, height, 1, faceRecord.get());
            // Replacing the ~0u mark keeps later applies from allocating the face again, which
            // would lose texels copied into it.
            pcd.modifiedCounts[face] = 0;
        }
    }

    to->setAllocated(1, computeInternalFormat(anyReady ? _images[0].get() : nullptr), width, height, 1, _borderWidth);
    // Done once after the loop, because OpenGL needs all six faces in place to build the mipmaps
    // of a cube map.
    if (uploaded) generateMipmaps(state, GL_TEXTURE_CUBE_MAP);
    // Comes last, since the uploads above still read the image data.
    if (anyReady) unrefImageDataIfAllContextsApplied();
}

void TextureCubeMap::copyTexSubImageCubeMap(State& state, int face, int xoffset, int yoffset,
                                            int x, int y, int width, int height)
{
    // Here the face is signed, so both ends are tested; the cast to unsigned further down relies
    // on it.
    if (face < 0 || face >= 6)
    {
        notify(WARN) << "Warning: TextureCubeMap::copyTexSubImageCubeMap(): face " << face << " is not 0..5; ignored." << std::endl;
        return;
    }
    if (getTextureWidth() <= 0 || getTextureHeight() <= 0)
    {
        // Faces are square: make them large enough for this copy, so apply creates all six.
        if (width > 0 && height > 0 && xoffset >= 0 && yoffset >= 0)
        {
            // The larger extent gives the side: xoffset 32 with width 64 reaches 96, yoffset 0
            // with height 128 reaches 128, so each face becomes 128 by 128.
            const int size = std::max(xoffset + width, yoffset + height);
            _textureWidth = size;
            _textureHeight = size;
        }
    }
    int depth = 1;
    copySubImage(state, 2, faceTarget(static_cast<unsigned int>(face)), xoffset, yoffset, 0, x, y, width, height,
                 nullptr, _textureWidth, _textureHeight, depth);
}
