// Rectangle textures (texel-addressed, never mipmapped): upload from an image, empty storage of a set size, and copies
// from the current read buffer (the shared one-image logic lives in Texture).

#include <kiv/TextureRectangle>

#include <kiv/State>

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
    // Must come first: it declares the rhs that the lines below compare with.
    COMPARE_StateAttribute_Types(TextureRectangle, sa)
    int result = compareImages(_image.get(), rhs._image.get());
    if (result != 0) return result;
    // Shared settings are compared after the images, so textures whose images differ are ordered
    // without looking at them.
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

void TextureRectangle::setImage(Image* image) { assignImage(_image, image); }

void TextureRectangle::setTextureSize(int width, int height)
{
    // Only here to fill the helper's third size; its value is dropped on return.
    int depth = 0;
    assignTextureSize("setTextureSize", width, height, 0, _textureWidth, _textureHeight, depth);
}

// With no image, 0 is passed as the image size, as s() can't be called on a null pointer.
int TextureRectangle::getTextureWidth() const { return sizeOrImageSize(_textureWidth, _image.get(), _image.valid() ? _image->s() : 0); }
int TextureRectangle::getTextureHeight() const { return sizeOrImageSize(_textureHeight, _image.get(), _image.valid() ? _image->t() : 0); }

void TextureRectangle::apply(State& state) const
{
    int depth = 1;
    // No target is passed, only the dimension count 2, so the call looks the same as for an
    // ordinary 2D texture; the sub-image copy below does name GL_TEXTURE_RECTANGLE.
    applySingleImage(state, 2, _image.get(), _textureWidth, _textureHeight, depth);
}

void TextureRectangle::copyTexImage2D(State& state, int x, int y, int width, int height)
{
    copyToNewStorage(state, 2, x, y, width, height, _image.get(), _textureWidth, _textureHeight);
}

void TextureRectangle::copyTexSubImage2D(State& state, int xoffset, int yoffset, int x, int y, int width, int height)
{
    int depth = 1;
    // Offsets are in texels and count from 0: xoffset 100 and width 50 write columns 100 to 149,
    // which takes storage at least 150 wide.
    copySubImage(state, 2, GL_TEXTURE_RECTANGLE, xoffset, yoffset, 0, x, y, width, height, _image.get(),
                 _textureWidth, _textureHeight, depth);
}
