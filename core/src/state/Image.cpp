// Image: a pixel block with the GL description needed to upload or read it. Sizes follow
// GL's pixel-store rules: a row holds s pixels and is padded to a multiple of the packing
// (the unpack/pack alignment used with the block); images of a 3D block follow each other.
// Block-compressed (S3TC) images are sized by their 4×4 blocks.

#include <kiv/Image>
#include <kiv/ImageStream>

#include <kiv/GLExtensions>
#include <kiv/Notify>

#include <cstdlib>
#include <cstring>
#include <limits>

using namespace kiv;

namespace {

// These four formats have a fixed 4×4 block layout, so their byte sizes can be calculated here.
// isCompressedFormat() accepts more formats, whose layout is not known to this class.
bool isS3TC(GLenum format)
{
    return format == GL_COMPRESSED_RGB_S3TC_DXT1_EXT || format == GL_COMPRESSED_RGBA_S3TC_DXT1_EXT ||
           format == GL_COMPRESSED_RGBA_S3TC_DXT3_EXT || format == GL_COMPRESSED_RGBA_S3TC_DXT5_EXT;
}

// Call this only after isS3TC() has accepted the format: whatever is not DXT1 gets 16, even a
// format that is not compressed.
unsigned int s3tcBlockBytes(GLenum format)
{
    return (format == GL_COMPRESSED_RGB_S3TC_DXT1_EXT || format == GL_COMPRESSED_RGBA_S3TC_DXT1_EXT) ? 8u : 16u;
}

/** Bits of one component of an unpacked type; 0 for packed or unknown types. */
unsigned int componentBits(GLenum type)
{
    switch (type)
    {
        case GL_BITMAP: return 1;
        case GL_BYTE:
        case GL_UNSIGNED_BYTE: return 8;
        case GL_SHORT:
        case GL_UNSIGNED_SHORT:
        case GL_HALF_FLOAT: return 16;
        case GL_INT:
        case GL_UNSIGNED_INT:
        case GL_FLOAT: return 32;
        case GL_DOUBLE: return 64;
        default: return 0;
    }
}

/** Bits of one pixel of a packed type; 0 for other types. */
unsigned int packedPixelBits(GLenum type)
{
    // A packed type holds the whole pixel in one value, so this size is not multiplied by the
    // number of components. GL_RGB with GL_UNSIGNED_SHORT_5_6_5 takes 16 bits, not 48.
    switch (type)
    {
        case GL_UNSIGNED_BYTE_3_3_2:
        case GL_UNSIGNED_BYTE_2_3_3_REV: return 8;
        case GL_UNSIGNED_SHORT_5_6_5:
        case GL_UNSIGNED_SHORT_5_6_5_REV:
        case GL_UNSIGNED_SHORT_4_4_4_4:
        case GL_UNSIGNED_SHORT_4_4_4_4_REV:
        case GL_UNSIGNED_SHORT_5_5_5_1:
        case GL_UNSIGNED_SHORT_1_5_5_5_REV: return 16;
        case GL_UNSIGNED_INT_8_8_8_8:
        case GL_UNSIGNED_INT_8_8_8_8_REV:
        case GL_UNSIGNED_INT_10_10_10_2:
        case GL_UNSIGNED_INT_2_10_10_10_REV:
        case GL_UNSIGNED_INT_24_8:
        case GL_UNSIGNED_INT_10F_11F_11F_REV:
        case GL_UNSIGNED_INT_5_9_9_9_REV: return 32;
        case GL_FLOAT_32_UNSIGNED_INT_24_8_REV: return 64;
        default: return 0;
    }
}

unsigned int roundUp(unsigned int value, unsigned int multiple)
{
    // A multiple of 0 or 1 returns the value unchanged, which also keeps the division away from
    // zero. With a multiple of 4, 15 becomes 16 and 16 stays 16.
    return multiple > 1 ? ((value + multiple - 1) / multiple) * multiple : value;
}

/** Reads component i of a pixel as a value normalised to 0..1 (signed types to -1..1). */
float readComponent(const unsigned char* pixel, GLenum type, unsigned int i)
{
    // Components wider than a byte are copied out with memcpy because a row may start at any byte
    // offset when the packing is 1, so a cast pointer could be misaligned. An unsigned byte of 51
    // gives 0.2; floats pass through without scaling.
    switch (type)
    {
        case GL_UNSIGNED_BYTE: return pixel[i] / 255.0f;
        case GL_BYTE: { signed char v; std::memcpy(&v, pixel + i, 1); return v / 127.0f; }
        case GL_UNSIGNED_SHORT: { unsigned short v; std::memcpy(&v, pixel + 2 * i, 2); return v / 65535.0f; }
        case GL_SHORT: { short v; std::memcpy(&v, pixel + 2 * i, 2); return v / 32767.0f; }
        case GL_UNSIGNED_INT: { unsigned int v; std::memcpy(&v, pixel + 4 * i, 4); return static_cast<float>(v / 4294967295.0); }
        case GL_INT: { int v; std::memcpy(&v, pixel + 4 * i, 4); return static_cast<float>(v / 2147483647.0); }
        case GL_FLOAT: { float v; std::memcpy(&v, pixel + 4 * i, 4); return v; }
        default: return 0.0f;
    }
}

}

// The packing of 4 equals GL's initial pack and unpack alignment. A null block goes with a size of
// zero, and the methods that drop the pixels restore that pairing.
Image::Image()
    : _s(0), _t(0), _r(0), _internalTextureFormat(0), _pixelFormat(0), _dataType(0), _packing(4),
      _allocationMode(USE_NEW_DELETE), _data(nullptr), _modifiedCount(0) {}

Image::Image(const Image& image, const CopyOp& copyop)
    : Object(image, copyop), _fileName(image._fileName), _s(image._s), _t(image._t), _r(image._r),
      _internalTextureFormat(image._internalTextureFormat), _pixelFormat(image._pixelFormat),
      _dataType(image._dataType), _packing(image._packing), _allocationMode(USE_NEW_DELETE),
      _data(nullptr), _modifiedCount(image._modifiedCount)
{
    // The pixels are duplicated whatever copyop says, and the copy owns a new[] block even if the
    // source block came from malloc or belongs to someone else. This is why the allocation mode is
    // not taken from the source.
    if (image._data)
    {
        const unsigned int size = image.getTotalSizeInBytes();
        if (size > 0)
        {
            _data = new unsigned char[size];
            std::memcpy(_data, image._data, size);
        }
    }
    // Without pixels the copy must not report a size, because code that trusts the size would then
    // read through a null block.
    if (!_data) { _s = _t = _r = 0; }
}

Image::~Image()
{
    deallocateData();
}

// Frees the block the way its allocation mode asks; with any other mode the block is left to its
// owner and only the pointer is dropped. The size fields are not touched, so a caller that
// installs no new block has to zero them itself.
void Image::deallocateData()
{
    if (_data)
    {
        if (_allocationMode == USE_NEW_DELETE) delete[] _data;
        else if (_allocationMode == USE_MALLOC_FREE) std::free(_data);
    }
    _data = nullptr;
}

void Image::setData(unsigned char* data, AllocationMode mode)
{
    // Passing the block already held must not free it, since it stays in use; only the mode
    // changes then. The size and format are the caller's job, as this method sets neither.
    if (data != _data) deallocateData();
    _data = data;
    _allocationMode = mode;
}

// Orders by size, then format, type and packing, and looks at the pixels last because that is the
// costly step. The file name, allocation mode and modified count take no part, so images loaded
// from different files can be equal.
int Image::compare(const Image& rhs) const
{
    if (this == &rhs) return 0;
    if (_s < rhs._s) return -1;
    if (rhs._s < _s) return 1;
    if (_t < rhs._t) return -1;
    if (rhs._t < _t) return 1;
    if (_r < rhs._r) return -1;
    if (rhs._r < _r) return 1;
    if (_internalTextureFormat < rhs._internalTextureFormat) return -1;
    if (rhs._internalTextureFormat < _internalTextureFormat) return 1;
    if (_pixelFormat < rhs._pixelFormat) return -1;
    if (rhs._pixelFormat < _pixelFormat) return 1;
    if (_dataType < rhs._dataType) return -1;
    if (rhs._dataType < _dataType) return 1;
    if (_packing < rhs._packing) return -1;
    if (rhs._packing < _packing) return 1;
    // A shared block, or none on both sides, needs no byte comparison. After this line at most one
    // pointer is null, and the image without pixels sorts first.
    if (_data == rhs._data) return 0;
    if (!_data) return -1;
    if (!rhs._data) return 1;
    // Same description, so the same size.
    const int result = std::memcmp(_data, rhs._data, getTotalSizeInBytes());
    return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

// Makes room for the described pixels without filling them: a new block is uninitialised and a
// reused one keeps its old bytes. On refusal the image ends up empty, so callers such as
// readPixels() test _data afterwards. The internal texture format is left as it was.
void Image::allocateImage(int s, int t, int r, GLenum pixelFormat, GLenum type, int packing)
{
    if (packing != 1 && packing != 2 && packing != 4 && packing != 8)
    {
        notify(WARN) << "Warning: Image::allocateImage(): packing " << packing << " is not 1, 2, 4 or 8; 1 is used." << std::endl;
        packing = 1;
    }
    // Zero bits covers more than unknown enums: it also refuses generic compressed formats, whose
    // layout the driver chooses, and pairs such as GL_DEPTH_STENCIL with an unpacked type.
    const unsigned int pixelBits = computePixelSizeInBits(pixelFormat, type);
    if (s <= 0 || t <= 0 || r <= 0 || pixelBits == 0)
    {
        notify(WARN) << "Warning: Image::allocateImage(" << s << ", " << t << ", " << r << ", 0x" << std::hex
                     << pixelFormat << ", 0x" << type << std::dec << "): "
                     << (pixelBits == 0 ? "unknown pixel format and type" : "the size must be positive")
                     << "; the image is left empty." << std::endl;
        deallocateData();
        _s = _t = _r = 0;
        _pixelFormat = pixelFormat;
        _dataType = type;
        _packing = static_cast<unsigned int>(packing);
        dirty();
        return;
    }

    // Refuse sizes whose byte count does not fit the size type instead of wrapping around.
    const unsigned long long rowBytes = roundUp(static_cast<unsigned int>((static_cast<unsigned long long>(s) * pixelBits + 7) / 8),
                                                static_cast<unsigned int>(packing));
    // Generic compressed formats were refused above, so the first branch sees S3TC only. Its
    // blocks carry no row padding, and partly covered blocks count in full: a 5×5 DXT1 image has 2
    // × 2 blocks of 8 bytes, 32 in all.
    const unsigned long long total = isCompressedFormat(pixelFormat)
        ? static_cast<unsigned long long>((s + 3) / 4) * ((t + 3) / 4) * s3tcBlockBytes(pixelFormat) * r
        : rowBytes * static_cast<unsigned long long>(t) * static_cast<unsigned long long>(r);
    if (total == 0 || total > std::numeric_limits<unsigned int>::max())
    {
        notify(WARN) << "Warning: Image::allocateImage(" << s << ", " << t << ", " << r
                     << "): the image would be too large; it is left empty." << std::endl;
        deallocateData();
        _s = _t = _r = 0;
        dirty();
        return;
    }

    // This has to be read before the fields below are overwritten, because the size is calculated
    // from them and would otherwise describe the new image instead of the block now held.
    const unsigned int previousSize = _data ? getTotalSizeInBytes() : 0;
    // Only the byte count has to match, not the shape: a 4×4 RGBA byte image and an 8×8 luminance
    // byte image both take 64 bytes and can share a block. Blocks with another allocation mode are
    // replaced, so that the result is always owned through new[].
    const bool reuse = _data && _allocationMode == USE_NEW_DELETE && previousSize == total;

    _s = s; _t = t; _r = r;
    _pixelFormat = pixelFormat;
    _dataType = type;
    _packing = static_cast<unsigned int>(packing);

    if (!reuse)
    {
        setData(new unsigned char[static_cast<size_t>(total)], USE_NEW_DELETE);
    }
    dirty();
}

// Adopts the caller's block instead of copying it. The block must hold the size that the arguments
// describe, padding included, as its length cannot be checked here. From this call on, mode
// decides who frees it, even when the size is refused.
void Image::setImage(int s, int t, int r, GLint internalTextureFormat, GLenum pixelFormat, GLenum type,
                     unsigned char* data, AllocationMode mode, int packing)
{
    if (packing != 1 && packing != 2 && packing != 4 && packing != 8)
    {
        notify(WARN) << "Warning: Image::setImage(): packing " << packing << " is not 1, 2, 4 or 8; 1 is used." << std::endl;
        packing = 1;
    }

    _internalTextureFormat = internalTextureFormat;
    _pixelFormat = pixelFormat;
    _dataType = type;
    _packing = static_cast<unsigned int>(packing);

    if (!data || s <= 0 || t <= 0 || r <= 0)
    {
        // Null data with a size of 0, 0, 0 is the accepted way to clear the image and gives no
        // warning.
        if (data || s != 0 || t != 0 || r != 0)
            notify(WARN) << "Warning: Image::setImage(" << s << ", " << t << ", " << r << "): "
                         << (data ? "the size must be positive" : "null pixel data") << "; the image is left empty." << std::endl;
        // The image was handed the block: free it as promised so it does not leak.
        if (data && data != _data)
        {
            if (mode == USE_NEW_DELETE) delete[] data;
            else if (mode == USE_MALLOC_FREE) std::free(data);
        }
        deallocateData();
        _s = _t = _r = 0;
        dirty();
        return;
    }

    _s = s; _t = t; _r = r;
    setData(data, mode);
    dirty();
}

// Drops the pixels and the size but keeps the formats, type and packing.
void Image::releaseImageData()
{
    deallocateData();
    _s = _t = _r = 0;
    dirty();
}

// This names how GL is to store the texture, not how the block in memory is laid out, so unlike
// the setters below it needs no check against existing pixels.
void Image::setInternalTextureFormat(GLint internalFormat)
{
    _internalTextureFormat = internalFormat;
}

void Image::setPacking(unsigned int packing)
{
    if (packing != 1 && packing != 2 && packing != 4 && packing != 8)
    {
        notify(WARN) << "Warning: Image::setPacking(" << packing << "): the packing is 1, 2, 4 or 8; ignored." << std::endl;
        return;
    }
    // A change is allowed when the rows keep their length. Five RGB byte pixels take 15 bytes,
    // padded to 16 with a packing of 4 or 8, so switching between those is accepted, while 1 would
    // give 15 and is refused. S3TC rows ignore the packing.
    if (_data && computeRowWidthInBytes(_s, _pixelFormat, _dataType, static_cast<int>(packing)) != getRowSizeInBytes())
    {
        notify(WARN) << "Warning: Image::setPacking(" << packing << "): the row size would change under existing pixels; ignored." << std::endl;
        return;
    }
    _packing = packing;
}

void Image::setPixelFormat(GLenum pixelFormat)
{
    // Existing bytes are reinterpreted, never converted. GL_RGB to GL_BGR keeps 24 bits per byte
    // pixel and only swaps the meaning of the components; GL_RGB to GL_RGBA would need 32 and is
    // refused. Without pixels any value is taken.
    if (_data && computePixelSizeInBits(pixelFormat, _dataType) != getPixelSizeInBits())
    {
        notify(WARN) << "Warning: Image::setPixelFormat(0x" << std::hex << pixelFormat << std::dec
                     << "): the pixel size would change under existing pixels; ignored." << std::endl;
        return;
    }
    _pixelFormat = pixelFormat;
}

void Image::setDataType(GLenum dataType)
{
    // The same rule as for the pixel format: GL_UNSIGNED_INT to GL_FLOAT keeps 32 bits per
    // component and is accepted, GL_UNSIGNED_BYTE to GL_FLOAT is not. The bytes themselves stay as
    // they are.
    if (_data && computePixelSizeInBits(_pixelFormat, dataType) != getPixelSizeInBits())
    {
        notify(WARN) << "Warning: Image::setDataType(0x" << std::hex << dataType << std::dec
                     << "): the pixel size would change under existing pixels; ignored." << std::endl;
        return;
    }
    _dataType = dataType;
}

unsigned int Image::getImageSizeInBytes() const
{
    if (_s <= 0 || _t <= 0) return 0;
    // S3TC needs its own formula because its row size covers a row of blocks, which is four pixel
    // rows high; multiplying that by _t would count the blocks about four times over.
    if (isS3TC(_pixelFormat))
        return static_cast<unsigned int>((_s + 3) / 4) * static_cast<unsigned int>((_t + 3) / 4) * s3tcBlockBytes(_pixelFormat);
    return getRowSizeInBytes() * static_cast<unsigned int>(_t);
}

unsigned char* Image::data(int column, int row, int image)
{
    // The cast back is sound because this overload runs only on a non-const image; both overloads
    // share one range check and one offset calculation.
    return const_cast<unsigned char*>(static_cast<const Image*>(this)->data(column, row, image));
}

const unsigned char* Image::data(int column, int row, int image) const
{
    if (!_data || column < 0 || row < 0 || image < 0 || column >= _s || row >= _t || image >= _r)
    {
        notify(WARN) << "Warning: Image::data(" << column << ", " << row << ", " << image << "): outside the "
                     << _s << "x" << _t << "x" << _r << " image." << std::endl;
        return nullptr;
    }
    if (isS3TC(_pixelFormat))
    {
        // Pixels of a compressed image are not addressable individually: address the block.
        const unsigned int blocksPerRow = static_cast<unsigned int>((_s + 3) / 4);
        // In a DXT1 image 10 pixels wide there are 3 blocks per row, so pixel (5, 6) lies in block
        // 1 × 3 + 1 = 4, at byte 32. All 16 pixels of a block return the same address.
        const unsigned int blockOffset = (static_cast<unsigned int>(row) / 4) * blocksPerRow + static_cast<unsigned int>(column) / 4;
        return _data + image * getImageSizeInBytes() + blockOffset * s3tcBlockBytes(_pixelFormat);
    }
    const unsigned int pixelBits = getPixelSizeInBits();
    // The column offset is calculated in bits and then cut to whole bytes, so for GL_BITMAP the
    // result is the byte that contains the pixel, shared by up to eight columns. The row offset
    // uses the padded row size.
    return _data + static_cast<size_t>(image) * getImageSizeInBytes() +
           static_cast<size_t>(row) * getRowSizeInBytes() + (static_cast<size_t>(column) * pixelBits) / 8;
}

// Returns transparent black when the pixel cannot be read; data() has already warned if the
// position was outside the image.
Vec4 Image::getColor(int s, int t, int r) const
{
    const unsigned char* pixel = data(s, t, r);
    if (!pixel) return Vec4(0.0f, 0.0f, 0.0f, 0.0f);

    // componentBits() gives 0 for packed types and 1 for GL_BITMAP, so both stop here:
    // readComponent() addresses whole components and cannot split a byte or a packed value.
    if (componentBits(_dataType) < 8 || isCompressedFormat(_pixelFormat))
    {
        notify(WARN) << "Warning: Image::getColor(): cannot decode pixels of format 0x" << std::hex << _pixelFormat
                     << " and type 0x" << _dataType << std::dec << "." << std::endl;
        return Vec4(0.0f, 0.0f, 0.0f, 0.0f);
    }

    auto c = [&](unsigned int i) { return readComponent(pixel, _dataType, i); };
    // Components are put in RGBA order, with alpha 1 where the format has none. Intensity differs
    // from luminance in that its value also goes into alpha. Integer formats have no case and end
    // in the warning.
    switch (_pixelFormat)
    {
        case GL_DEPTH_COMPONENT:
        case GL_LUMINANCE: { float l = c(0); return Vec4(l, l, l, 1.0f); }
        case GL_ALPHA: return Vec4(1.0f, 1.0f, 1.0f, c(0));
        case GL_INTENSITY: { float i = c(0); return Vec4(i, i, i, i); }
        case GL_LUMINANCE_ALPHA: { float l = c(0); return Vec4(l, l, l, c(1)); }
        case GL_RED: return Vec4(c(0), 0.0f, 0.0f, 1.0f);
        case GL_GREEN: return Vec4(0.0f, c(0), 0.0f, 1.0f);
        case GL_BLUE: return Vec4(0.0f, 0.0f, c(0), 1.0f);
        case GL_RG: return Vec4(c(0), c(1), 0.0f, 1.0f);
        case GL_RGB: return Vec4(c(0), c(1), c(2), 1.0f);
        case GL_BGR: return Vec4(c(2), c(1), c(0), 1.0f);
        case GL_RGBA: return Vec4(c(0), c(1), c(2), c(3));
        case GL_BGRA: return Vec4(c(2), c(1), c(0), c(3));
        default:
            notify(WARN) << "Warning: Image::getColor(): cannot decode pixel format 0x" << std::hex << _pixelFormat
                         << std::dec << "." << std::endl;
            return Vec4(0.0f, 0.0f, 0.0f, 0.0f);
    }
}

void Image::readPixels(int x, int y, int width, int height, GLenum pixelFormat, GLenum type)
{
    // The current packing is kept for the new block. If the size or format is refused,
    // allocateImage() has warned and left no block, so GL must not be asked to write.
    allocateImage(width, height, 1, pixelFormat, type, static_cast<int>(_packing ? _packing : 1));
    if (!_data) return;

    // Read with this image's packing and no row length or skips, restoring the caller's values.
    GLint alignment = 4, rowLength = 0, skipRows = 0, skipPixels = 0;
    glGetIntegerv(GL_PACK_ALIGNMENT, &alignment);
    glGetIntegerv(GL_PACK_ROW_LENGTH, &rowLength);
    glGetIntegerv(GL_PACK_SKIP_ROWS, &skipRows);
    glGetIntegerv(GL_PACK_SKIP_PIXELS, &skipPixels);

    // GL has to pad rows exactly as allocateImage() did, or it would write beyond the block. A
    // caller's row length of 100 would likewise spread a 5 pixel wide read over rows of 100
    // pixels.
    glPixelStorei(GL_PACK_ALIGNMENT, static_cast<GLint>(_packing));
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glPixelStorei(GL_PACK_SKIP_ROWS, 0);
    glPixelStorei(GL_PACK_SKIP_PIXELS, 0);

    glReadPixels(x, y, width, height, pixelFormat, type, _data);

    glPixelStorei(GL_PACK_ALIGNMENT, alignment);
    glPixelStorei(GL_PACK_ROW_LENGTH, rowLength);
    glPixelStorei(GL_PACK_SKIP_ROWS, skipRows);
    glPixelStorei(GL_PACK_SKIP_PIXELS, skipPixels);

    // allocateImage() marked the image before the pixels arrived; this marks the change of content
    // itself.
    dirty();
}

// Reads level 0 only, whatever the mipmap argument says. type applies to uncompressed textures; a
// compressed one is fetched as its raw blocks. If no texture or level is found, the image keeps
// its old contents.
void Image::readImageFromCurrentTexture(unsigned int contextID, bool /*copyMipMapsIfAvailable*/, GLenum type)
{
    // Find the target bound on the active unit, 2D first.
    struct Binding { GLenum binding; GLenum target; GLenum readTarget; };
    // Binding 0 counts as unbound, and the first non-zero entry wins, so a 2D texture hides a 3D
    // one on the same unit. GL does not accept GL_TEXTURE_CUBE_MAP for level queries or reads, so
    // a cube map is read through its positive X face.
    const Binding bindings[] = {
        { GL_TEXTURE_BINDING_2D, GL_TEXTURE_2D, GL_TEXTURE_2D },
        { GL_TEXTURE_BINDING_1D, GL_TEXTURE_1D, GL_TEXTURE_1D },
        { GL_TEXTURE_BINDING_3D, GL_TEXTURE_3D, GL_TEXTURE_3D },
        { GL_TEXTURE_BINDING_RECTANGLE, GL_TEXTURE_RECTANGLE, GL_TEXTURE_RECTANGLE },
        { GL_TEXTURE_BINDING_CUBE_MAP, GL_TEXTURE_CUBE_MAP, GL_TEXTURE_CUBE_MAP_POSITIVE_X },
    };

    GLenum readTarget = 0;
    for (const Binding& b : bindings)
    {
        GLint bound = 0;
        glGetIntegerv(b.binding, &bound);
        if (bound != 0) { readTarget = b.readTarget; break; }
    }
    if (readTarget == 0)
    {
        notify(WARN) << "Warning: Image::readImageFromCurrentTexture(): no texture is bound on the active unit." << std::endl;
        return;
    }

    GLint width = 0, height = 0, depth = 0, internalFormat = 0, compressed = GL_FALSE;
    glGetTexLevelParameteriv(readTarget, 0, GL_TEXTURE_WIDTH, &width);
    glGetTexLevelParameteriv(readTarget, 0, GL_TEXTURE_HEIGHT, &height);
    glGetTexLevelParameteriv(readTarget, 0, GL_TEXTURE_DEPTH, &depth);
    glGetTexLevelParameteriv(readTarget, 0, GL_TEXTURE_INTERNAL_FORMAT, &internalFormat);
    glGetTexLevelParameteriv(readTarget, 0, GL_TEXTURE_COMPRESSED, &compressed);
    if (width <= 0 || height <= 0)
    {
        notify(WARN) << "Warning: Image::readImageFromCurrentTexture(): the bound texture has no image." << std::endl;
        return;
    }
    // A texture without depth is stored as a block of one image, since a depth of zero would be
    // refused below.
    if (depth <= 0) depth = 1;

    GLint alignment = 4;
    glGetIntegerv(GL_PACK_ALIGNMENT, &alignment);
    // Matches the packing of 1 given to setImage() and allocateImage() below. The caller's
    // alignment is put back on each way out from here.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);

    if (compressed)
    {
        GLExtensions* ext = GLExtensions::Get(contextID, true);
        GLint size = 0;
        glGetTexLevelParameteriv(readTarget, 0, GL_TEXTURE_COMPRESSED_IMAGE_SIZE, &size);
        if (!ext || !ext->glGetCompressedTexImage || size <= 0)
        {
            notify(WARN) << "Warning: Image::readImageFromCurrentTexture(): cannot read the compressed texture." << std::endl;
            glPixelStorei(GL_PACK_ALIGNMENT, alignment);
            return;
        }
        unsigned char* block = new unsigned char[static_cast<size_t>(size)];
        ext->glGetCompressedTexImage(readTarget, 0, block);
        // The internal format doubles as the pixel format, since that is what the size methods use
        // to recognise S3TC blocks. The image takes over the new[] block, so there is no delete
        // here.
        setImage(width, height, depth, internalFormat, static_cast<GLenum>(internalFormat), GL_UNSIGNED_BYTE,
                 block, USE_NEW_DELETE, 1);
    }
    else
    {
        // If an internal format has no mapping it comes back unchanged; when it is not a pixel
        // format either, allocateImage() refuses it and nothing is read.
        const GLenum pixelFormat = computePixelFormat(static_cast<GLenum>(internalFormat));
        allocateImage(width, height, depth, pixelFormat, type, 1);
        if (_data)
        {
            glGetTexImage(readTarget, 0, pixelFormat, type, _data);
            // Set here because allocateImage() leaves this field alone, whereas the compressed
            // path passes it through setImage().
            _internalTextureFormat = internalFormat;
        }
    }

    glPixelStorei(GL_PACK_ALIGNMENT, alignment);
    dirty();
}

bool Image::isPackedType(GLenum type)
{
    return packedPixelBits(type) != 0;
}

bool Image::isCompressedFormat(GLenum pixelFormat)
{
    switch (pixelFormat)
    {
        case GL_COMPRESSED_RGB_S3TC_DXT1_EXT:
        case GL_COMPRESSED_RGBA_S3TC_DXT1_EXT:
        case GL_COMPRESSED_RGBA_S3TC_DXT3_EXT:
        case GL_COMPRESSED_RGBA_S3TC_DXT5_EXT:
        case GL_COMPRESSED_ALPHA:
        case GL_COMPRESSED_LUMINANCE:
        case GL_COMPRESSED_LUMINANCE_ALPHA:
        case GL_COMPRESSED_INTENSITY:
        case GL_COMPRESSED_RGB:
        case GL_COMPRESSED_RGBA:
            return true;
        default:
            return false;
    }
}

// Returns 0 for an unknown format, which computePixelSizeInBits() turns into a pixel size of 0.
// GL_DEPTH_STENCIL counts as one component because its two values come in one packed element.
unsigned int Image::computeNumComponents(GLenum pixelFormat)
{
    switch (pixelFormat)
    {
        case GL_COMPRESSED_RGB_S3TC_DXT1_EXT: return 3;
        case GL_COMPRESSED_RGBA_S3TC_DXT1_EXT:
        case GL_COMPRESSED_RGBA_S3TC_DXT3_EXT:
        case GL_COMPRESSED_RGBA_S3TC_DXT5_EXT: return 4;
        case GL_COMPRESSED_ALPHA:
        case GL_COMPRESSED_LUMINANCE:
        case GL_COMPRESSED_INTENSITY: return 1;
        case GL_COMPRESSED_LUMINANCE_ALPHA: return 2;
        case GL_COMPRESSED_RGB: return 3;
        case GL_COMPRESSED_RGBA: return 4;
        case GL_COLOR_INDEX:
        case GL_STENCIL_INDEX:
        case GL_DEPTH_COMPONENT:
        case GL_DEPTH_STENCIL:
        case GL_RED:
        case GL_GREEN:
        case GL_BLUE:
        case GL_ALPHA:
        case GL_LUMINANCE:
        case GL_INTENSITY:
        case GL_RED_INTEGER:
        case GL_GREEN_INTEGER:
        case GL_BLUE_INTEGER:
        case GL_ALPHA_INTEGER: return 1;
        case GL_LUMINANCE_ALPHA:
        case GL_RG:
        case GL_RG_INTEGER: return 2;
        case GL_RGB:
        case GL_BGR:
        case GL_RGB_INTEGER:
        case GL_BGR_INTEGER: return 3;
        case GL_RGBA:
        case GL_BGRA:
        case GL_RGBA_INTEGER:
        case GL_BGRA_INTEGER: return 4;
        default: return 0;
    }
}

unsigned int Image::computePixelSizeInBits(GLenum pixelFormat, GLenum type)
{
    // A block covers 16 pixels: 8 bytes make 64 / 16 = 4 bits per pixel, and 16 bytes make 8. The
    // type plays no part.
    if (isS3TC(pixelFormat)) return s3tcBlockBytes(pixelFormat) == 8 ? 4u : 8u;
    // Generic compressed formats leave the block layout to the driver.
    if (isCompressedFormat(pixelFormat)) return 0;

    const unsigned int components = computeNumComponents(pixelFormat);
    if (components == 0) return 0;

    const unsigned int packed = packedPixelBits(type);
    if (packed) return packed;

    // GL_DEPTH_STENCIL needs a packed type.
    if (pixelFormat == GL_DEPTH_STENCIL) return 0;
    // GL accepts bitmap data for colour and stencil indices only. Other pairs multiply out:
    // GL_RGBA with GL_FLOAT gives 4 × 32 = 128 bits.
    if (type == GL_BITMAP && pixelFormat != GL_COLOR_INDEX && pixelFormat != GL_STENCIL_INDEX) return 0;
    return components * componentBits(type);
}

// The result is padded for pixel rows; for S3TC it is one unpadded row of blocks. Bits are rounded
// up to bytes before the padding: 10 bitmap pixels need 2 bytes, which a packing of 4 extends to
// 4.
unsigned int Image::computeRowWidthInBytes(int width, GLenum pixelFormat, GLenum type, int packing)
{
    if (width <= 0) return 0;
    if (isS3TC(pixelFormat))
        return static_cast<unsigned int>((width + 3) / 4) * s3tcBlockBytes(pixelFormat);
    const unsigned int pixelBits = computePixelSizeInBits(pixelFormat, type);
    const unsigned int bytes = static_cast<unsigned int>((static_cast<unsigned long long>(width) * pixelBits + 7) / 8);
    return roundUp(bytes, packing > 0 ? static_cast<unsigned int>(packing) : 1u);
}

// Finds the format in which to transfer pixels of a texture with this internal format. The plain
// numbers 1 to 4 are the old GL way of naming an internal format by its component count.
GLenum Image::computePixelFormat(GLenum internalFormat)
{
    switch (internalFormat)
    {
        case 1:
        case GL_LUMINANCE: case GL_LUMINANCE4: case GL_LUMINANCE8: case GL_LUMINANCE12: case GL_LUMINANCE16:
        case GL_COMPRESSED_LUMINANCE:
        // Intensity is no pixel format: read and write it as luminance.
        case GL_INTENSITY: case GL_INTENSITY4: case GL_INTENSITY8: case GL_INTENSITY12: case GL_INTENSITY16:
        case GL_COMPRESSED_INTENSITY:
            return GL_LUMINANCE;
        case 2:
        case GL_LUMINANCE_ALPHA: case GL_LUMINANCE4_ALPHA4: case GL_LUMINANCE6_ALPHA2: case GL_LUMINANCE8_ALPHA8:
        case GL_LUMINANCE12_ALPHA4: case GL_LUMINANCE12_ALPHA12: case GL_LUMINANCE16_ALPHA16:
        case GL_COMPRESSED_LUMINANCE_ALPHA:
            return GL_LUMINANCE_ALPHA;
        case GL_ALPHA: case GL_ALPHA4: case GL_ALPHA8: case GL_ALPHA12: case GL_ALPHA16:
        case GL_COMPRESSED_ALPHA:
            return GL_ALPHA;
        case 3:
        case GL_RGB: case GL_R3_G3_B2: case GL_RGB4: case GL_RGB5: case GL_RGB8: case GL_RGB10: case GL_RGB12:
        case GL_RGB16: case GL_RGB16F: case GL_RGB32F: case GL_SRGB: case GL_SRGB8: case GL_COMPRESSED_RGB:
        case GL_COMPRESSED_RGB_S3TC_DXT1_EXT: case GL_R11F_G11F_B10F: case GL_RGB9_E5:
            return GL_RGB;
        case 4:
        case GL_RGBA: case GL_RGBA2: case GL_RGBA4: case GL_RGB5_A1: case GL_RGBA8: case GL_RGB10_A2:
        case GL_RGBA12: case GL_RGBA16: case GL_RGBA16F: case GL_RGBA32F: case GL_SRGB_ALPHA: case GL_SRGB8_ALPHA8:
        case GL_COMPRESSED_RGBA: case GL_COMPRESSED_RGBA_S3TC_DXT1_EXT: case GL_COMPRESSED_RGBA_S3TC_DXT3_EXT:
        case GL_COMPRESSED_RGBA_S3TC_DXT5_EXT:
            return GL_RGBA;
        case GL_RED: case GL_R8: case GL_R16: case GL_R16F: case GL_R32F:
            return GL_RED;
        case GL_RG: case GL_RG8: case GL_RG16: case GL_RG16F: case GL_RG32F:
            return GL_RG;
        case GL_DEPTH_COMPONENT: case GL_DEPTH_COMPONENT16: case GL_DEPTH_COMPONENT24: case GL_DEPTH_COMPONENT32:
        case GL_DEPTH_COMPONENT32F:
            return GL_DEPTH_COMPONENT;
        case GL_DEPTH_STENCIL: case GL_DEPTH24_STENCIL8: case GL_DEPTH32F_STENCIL8:
            return GL_DEPTH_STENCIL;
        default:
            // Values that are already pixel formats, such as GL_BGRA, pass through, so callers may
            // hand in either kind.
            return internalFormat;
    }
}

// ---- ImageStream ----------------------------------------------------------------------------

ImageStream::ImageStream() : _status(INVALID), _loopingMode(LOOPING) {}

// The base class duplicates the current frame's pixels, so the copy starts with the same status
// and looping mode but shares no block with the source.
ImageStream::ImageStream(const ImageStream& image, const CopyOp& copyop)
    : Image(image, copyop), _status(image._status), _loopingMode(image._loopingMode) {}

ImageStream::~ImageStream() {}
