// Three-dimensional textures: upload from an image with r slices, empty storage of a set size
// and copies of read-buffer rectangles into a slice (the shared one-image logic lives in
// Texture). The 3D entry points come from the context's extension table.

#include <kiv/Texture3D>

#include <kiv/GLExtensions>
#include <kiv/Notify>
#include <kiv/State>

using namespace kiv;

Texture3D::Texture3D() : _textureWidth(0), _textureHeight(0), _textureDepth(0) {}

// Goes through setImage, so an image given here is taken in the same way as one set later.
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
    // All three set sizes count, but only between two textures without an image: 64x64x16 and
    // 64x64x32 then differ by their depth.
    if (!_image.valid() && !rhs._image.valid())
    {
        COMPARE_StateAttribute_Parameter(_textureWidth)
        COMPARE_StateAttribute_Parameter(_textureHeight)
        COMPARE_StateAttribute_Parameter(_textureDepth)
    }
    return 0;
}

void Texture3D::setImage(Image* image) { assignImage(_image, image); }

void Texture3D::setTextureSize(int width, int height, int depth)
{
    assignTextureSize("setTextureSize", width, height, depth, _textureWidth, _textureHeight, _textureDepth);
}

// Each size getter tests the image before reading from it, since the argument is worked out before
// the helper runs.
int Texture3D::getTextureWidth() const { return sizeOrImageSize(_textureWidth, _image.get(), _image.valid() ? _image->s() : 0); }
int Texture3D::getTextureHeight() const { return sizeOrImageSize(_textureHeight, _image.get(), _image.valid() ? _image->t() : 0); }
int Texture3D::getTextureDepth() const { return sizeOrImageSize(_textureDepth, _image.get(), _image.valid() ? _image->r() : 0); }

void Texture3D::apply(State& state) const
{
    const GLExtensions* ext = state.getGLExtensions();
    // The entry point belongs to the context, so support is tested at each apply. Without it the
    // method leaves before binding or uploading anything, and the texture binding stays as it was.
    if (!ext || !ext->glTexImage3D)
    {
        notify(WARN) << "Warning: Texture3D::apply(): 3D textures are not supported by the context." << std::endl;
        return;
    }
    applySingleImage(state, 3, _image.get(), _textureWidth, _textureHeight, _textureDepth);
}

void Texture3D::copyTexSubImage3D(State& state, int xoffset, int yoffset, int zoffset,
                                  int x, int y, int width, int height)
{
    // zoffset picks the one slice that receives the rectangle; xoffset and yoffset place it inside
    // that slice. Filling a texture of depth 16 this way takes a call for each slice, with zoffset
    // 0 to 15.
    copySubImage(state, 3, GL_TEXTURE_3D, xoffset, yoffset, zoffset, x, y, width, height, _image.get(),
                 _textureWidth, _textureHeight, _textureDepth);
}
