// Two-dimensional textures: upload from an image, empty storage of a set size, and copies
// from the current read buffer (the shared one-image logic lives in Texture).

#include <kiv/Texture2D>

#include <kiv/State>

using namespace kiv;

Texture2D::Texture2D() : _textureWidth(0), _textureHeight(0) {}

Texture2D::Texture2D(Image* image) : _textureWidth(0), _textureHeight(0)
{
    setImage(image);
}

// The image pointer goes through copyop, so copyop decides which image the copy holds; the set
// size is copied as it is.
Texture2D::Texture2D(const Texture2D& text, const CopyOp& copyop)
    : Texture(text, copyop), _image(copyop(text._image.get())),
      _textureWidth(text._textureWidth), _textureHeight(text._textureHeight) {}

Texture2D::~Texture2D() {}

int Texture2D::compare(const StateAttribute& sa) const
{
    // This macro also declares rhs, the other attribute seen as a Texture2D, which the comparisons
    // below use.
    COMPARE_StateAttribute_Types(Texture2D, sa)
    int result = compareImages(_image.get(), rhs._image.get());
    if (result != 0) return result;
    result = compareTexture(rhs);
    if (result != 0) return result;
    // The set size matters only for empty textures; with images it follows them.
    if (!_image.valid() && !rhs._image.valid())
    {
        // These macros leave compare themselves on a difference, so no result is tested after
        // them.
        COMPARE_StateAttribute_Parameter(_textureWidth)
        COMPARE_StateAttribute_Parameter(_textureHeight)
    }
    return 0;
}

void Texture2D::setImage(Image* image) { assignImage(_image, image); }

void Texture2D::setTextureSize(int width, int height)
{
    // The shared helper handles three sizes; depth only fills the place of the third, for which a
    // 2D texture has no member.
    int depth = 0;
    assignTextureSize("setTextureSize", width, height, 0, _textureWidth, _textureHeight, depth);
}

int Texture2D::getTextureWidth() const { return sizeOrImageSize(_textureWidth, _image.get(), _image.valid() ? _image->s() : 0); }
int Texture2D::getTextureHeight() const { return sizeOrImageSize(_textureHeight, _image.get(), _image.valid() ? _image->t() : 0); }

void Texture2D::apply(State& state) const
{
    int depth = 1;
    applySingleImage(state, 2, _image.get(), _textureWidth, _textureHeight, depth);
}

void Texture2D::copyTexImage2D(State& state, int x, int y, int width, int height)
{
    copyToNewStorage(state, 2, x, y, width, height, _image.get(), _textureWidth, _textureHeight);
}

void Texture2D::copyTexSubImage2D(State& state, int xoffset, int yoffset, int x, int y, int width, int height)
{
    int depth = 1;
    // The rectangle is placed at texel (xoffset, yoffset): offsets (8, 4) with a copy 16 wide and
    // 32 high cover columns 8 to 23 and rows 4 to 35.
    copySubImage(state, 2, GL_TEXTURE_2D, xoffset, yoffset, 0, x, y, width, height, _image.get(),
                 _textureWidth, _textureHeight, depth);
}
