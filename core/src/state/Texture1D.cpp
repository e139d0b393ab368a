// One-dimensional textures: upload from the first row of an image, empty storage of a set
// width, and copies of a row of the current read buffer (the shared one-image logic lives in
// Texture).

#include <kiv/Texture1D>

#include <kiv/State>

using namespace kiv;

Texture1D::Texture1D() : _textureWidth(0) {}

Texture1D::Texture1D(Image* image) : _textureWidth(0)
{
    setImage(image);
}

Texture1D::Texture1D(const Texture1D& text, const CopyOp& copyop)
    : Texture(text, copyop), _image(copyop(text._image.get())), _textureWidth(text._textureWidth) {}

Texture1D::~Texture1D() {}

// Images are compared first, then the settings all textures share, then the width; the first
// difference decides the order.
int Texture1D::compare(const StateAttribute& sa) const
{
    COMPARE_StateAttribute_Types(Texture1D, sa)
    int result = compareImages(_image.get(), rhs._image.get());
    if (result != 0) return result;
    result = compareTexture(rhs);
    if (result != 0) return result;
    // The set width counts only when neither texture has an image: two empty ones of 256 and 512
    // texels differ, while two with the same image do not differ by it.
    if (!_image.valid() && !rhs._image.valid())
    {
        COMPARE_StateAttribute_Parameter(_textureWidth)
    }
    return 0;
}

void Texture1D::setImage(Image* image) { assignImage(_image, image); }

void Texture1D::setTextureWidth(int width)
{
    int height = 0, depth = 0;
    assignTextureSize("setTextureWidth", width, 0, 0, _textureWidth, height, depth);
}

// The image is tested here because s() is evaluated before the helper is called, when a null image
// would already be dereferenced.
int Texture1D::getTextureWidth() const { return sizeOrImageSize(_textureWidth, _image.get(), _image.valid() ? _image->s() : 0); }

void Texture1D::apply(State& state) const
{
    int height = 1, depth = 1;
    applySingleImage(state, 1, _image.get(), _textureWidth, height, depth);
}

void Texture1D::copyTexImage1D(State& state, int x, int y, int width)
{
    int height = 1;
    copyToNewStorage(state, 1, x, y, width, 1, _image.get(), _textureWidth, height);
}

void Texture1D::copyTexSubImage1D(State& state, int xoffset, int x, int y, int width)
{
    int height = 1, depth = 1;
    // One row goes in: with xoffset 16 and width 32, the pixels from (x, y) rightwards land in
    // texels 16 to 47.
    copySubImage(state, 1, GL_TEXTURE_1D, xoffset, 0, 0, x, y, width, 1, _image.get(), _textureWidth, height, depth);
}
