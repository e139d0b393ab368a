// Texture atlases: a greedy row packer with replicated margins, and the pass that feeds it
// with the scene's 2D textures and makes the state sets use the atlases.

#include <kivUtil/Optimizer>

#include <kiv/Array>
#include <kiv/Geode>
#include <kiv/Geometry>
#include <kiv/Image>
#include <kiv/Notify>
#include <kiv/StateSet>
#include <kiv/TexMat>
#include <kiv/Texture2D>

#include <cstring>
#include <map>
#include <set>

namespace kivUtil {

namespace {

// Both modes read the image again outside 0 to 1. Inside an atlas such coordinates would land on
// neighbouring images, so the packer turns these textures away.
bool isRepeating(kiv::Texture::WrapMode mode)
{
    return mode == GL_REPEAT || mode == GL_MIRRORED_REPEAT;
}

// One repeating axis is enough: a texture that repeats in S and clamps in T still counts as
// repeating.
bool isRepeating(const kiv::Texture& texture)
{
    return isRepeating(texture.getWrap(kiv::Texture::WRAP_S)) || isRepeating(texture.getWrap(kiv::Texture::WRAP_T));
}

// The border colour can show as soon as either axis clamps to the border, so one axis decides here
// too.
bool usesBorder(const kiv::Texture& texture)
{
    return texture.getWrap(kiv::Texture::WRAP_S) == GL_CLAMP_TO_BORDER ||
           texture.getWrap(kiv::Texture::WRAP_T) == GL_CLAMP_TO_BORDER;
}

bool isCompressed(GLenum pixelFormat)
{
    // Both ranges include their end values. Formats matched here are refused because copySources
    // addresses single pixels and copies them with memcpy, which needs every pixel to have its own
    // bytes.
    return (pixelFormat >= 0x83F0 && pixelFormat <= 0x83F3) || (pixelFormat >= 0x84E9 && pixelFormat <= 0x84EE);
}

// The cast gives null for an empty unit as well as for a texture that is not 2D, so callers need
// just one null test to skip both.
kiv::Texture2D* texture2DOnUnit(kiv::StateSet& stateset, unsigned int unit)
{
    return dynamic_cast<kiv::Texture2D*>(stateset.getTextureAttribute(unit, kiv::StateAttribute::TEXTURE));
}

} // namespace

// ---- Source -------------------------------------------------------------------------------------

Optimizer::TextureAtlasBuilder::Source::Source() : _x(0), _y(0), _atlas(nullptr) {}

// A source made from a bare image has no texture, so the wrap and filter tests are skipped for it
// and only its size and pixel layout count.
Optimizer::TextureAtlasBuilder::Source::Source(const kiv::Image* image) : _x(0), _y(0), _atlas(nullptr), _image(image) {}

Optimizer::TextureAtlasBuilder::Source::Source(const kiv::Texture2D* texture)
    : _x(0), _y(0), _atlas(nullptr), _texture(texture)
{
    // A null texture leaves the source without an image too, and isSuitableForAtlas later refuses
    // it.
    if (texture) _image = texture->getImage();
}

Optimizer::TextureAtlasBuilder::Source::~Source() {}

// Holds the tests that depend on the source alone; those that compare it with an atlas are in
// sourceFits. Whatever passes here must also fit an empty atlas with the same limits, because
// buildAtlas creates one for it without looking at the result of the insertion.
bool Optimizer::TextureAtlasBuilder::Source::isSuitableForAtlas(unsigned int maximumAtlasWidth,
                                                                unsigned int maximumAtlasHeight, unsigned int margin)
{
    if (!_image) return false;
    // An image without pixels has nothing to copy.
    if (!_image->data() || _image->s() <= 0 || _image->t() <= 0) return false;
    // The margin is needed on both sides. With a limit of 2048 and a margin of 8, an image 2032
    // wide just passes (2032 + 16 = 2048) and one of 2033 is refused.
    if (unsigned(_image->s()) + 2 * margin > maximumAtlasWidth) return false;
    if (unsigned(_image->t()) + 2 * margin > maximumAtlasHeight) return false;
    if (isCompressed(_image->getPixelFormat())) return false;
    // copySources divides the bits per pixel by 8 to get a byte count, so a pixel of 12 bits would
    // be cut to 1 byte.
    if ((_image->getPixelSizeInBits() % 8) != 0) return false;
    if (!_texture) return true;
    // The wrap mode is read at the time of the call, so a texture that the visitor has switched to
    // clamping beforehand passes.
    if (isRepeating(*_texture)) return false;
    if (_texture->getReadPBuffer() != nullptr) return false;
    return true;
}

// Maps the unit square of the source onto its rectangle in the atlas, scaling first and then
// moving. A 256 x 128 source at (8, 8) in a 1024 x 512 atlas gets scale 0.25 in both directions
// and offsets 0.0078125 and 0.015625, so s = 1 becomes 0.2578125, which is pixel 264 of 1024. The
// result is right only once copySources has given the atlas image its final size.
kiv::Matrixd Optimizer::TextureAtlasBuilder::Source::computeMatrix() const
{
    // A source that was not packed gets a default matrix, and the divisions below are not reached
    // without an atlas image.
    if (!_atlas || !_image || !_atlas->_image) return kiv::Matrixd();
    const float S = float(_atlas->_image->s());
    const float T = float(_atlas->_image->t());
    return kiv::Matrixd::scale(float(_image->s()) / S, float(_image->t()) / T, 1.0) *
           kiv::Matrixd::translate(float(_x) / S, float(_y) / T, 0.0);
}

// ---- Atlas --------------------------------------------------------------------------------------

Optimizer::TextureAtlasBuilder::Atlas::Atlas(unsigned int width, unsigned int height, unsigned int margin)
    : _maximumAtlasWidth(width), _maximumAtlasHeight(height), _margin(margin), _x(0), _y(0), _width(0), _height(0)
{
}

Optimizer::TextureAtlasBuilder::Atlas::~Atlas() {}

// Answers whether insertSource would accept the source, and changes nothing in the atlas. The
// atlas has no settings of its own beyond size and margin: the sources already inserted fix its
// pixel format and texture state, and later ones must agree.
bool Optimizer::TextureAtlasBuilder::Atlas::sourceFits(Source* source)
{
    if (!source || !source->_image) return false;
    const kiv::Image* sourceImage = source->_image.get();

    if (_image.valid())
    {
        // Pixels are copied byte for byte without conversion, so all sources of an atlas must
        // share one format and one data type.
        if (_image->getPixelFormat() != sourceImage->getPixelFormat()) return false;
        if (_image->getDataType() != sourceImage->getDataType()) return false;
    }

    const kiv::Texture2D* sourceTexture = source->_texture.get();
    // A bare image has no texture state to compare, so it can join any atlas of the same pixel
    // layout.
    if (sourceTexture)
    {
        if (isRepeating(*sourceTexture)) return false;
        if (sourceTexture->getReadPBuffer() != nullptr) return false;

        // An atlas holding only bare images has no texture yet and accepts any state; insertSource
        // then takes the state from the first source that has a texture.
        if (_texture.valid())
        {
            const bool sourceUsesBorder = usesBorder(*sourceTexture);
            const bool atlasUsesBorder = usesBorder(*_texture);
            if (sourceUsesBorder != atlasUsesBorder) return false;
            // The border colour matters only when the border is used, so differing colours on two
            // textures that don't use it do not keep them apart.
            if (sourceUsesBorder && sourceTexture->getBorderColor() != _texture->getBorderColor()) return false;

            // From here on, each setting belongs to the whole texture object. Sources that differ
            // in one of them could not both keep their look after sharing an atlas.
            if (sourceTexture->getFilter(kiv::Texture::MIN_FILTER) != _texture->getFilter(kiv::Texture::MIN_FILTER)) return false;
            if (sourceTexture->getFilter(kiv::Texture::MAG_FILTER) != _texture->getFilter(kiv::Texture::MAG_FILTER)) return false;
            if (sourceTexture->getMaxAnisotropy() != _texture->getMaxAnisotropy()) return false;
            if (sourceTexture->getInternalFormat() != _texture->getInternalFormat()) return false;
            if (sourceTexture->getShadowCompareFunc() != _texture->getShadowCompareFunc()) return false;
            if (sourceTexture->getShadowTextureMode() != _texture->getShadowTextureMode()) return false;
            if (sourceTexture->getShadowAmbient() != _texture->getShadowAmbient()) return false;
        }
    }

    const unsigned int s = unsigned(sourceImage->s());
    const unsigned int t = unsigned(sourceImage->t());
    // Needed for the next row case below, which tests the height alone: a new row starts at x = 0,
    // so the source must fit the full width.
    if (s + 2 * _margin > _maximumAtlasWidth) return false;
    if (t + 2 * _margin > _maximumAtlasHeight) return false;
    // Also rules out the next row, since that row starts at _height, which is never below _y.
    if (_y + t + 2 * _margin > _maximumAtlasHeight) return false;

    // _x is the first free column of the current row. With a limit of 2048, a margin of 8 and _x
    // at 1800, a source 256 wide needs 1800 + 272 = 2072 and has to go to the next row.
    if (_x + s + 2 * _margin <= _maximumAtlasWidth)
    {
        kiv::notify(kiv::INFO) << "Fits in current row" << std::endl;
        return true;
    }
    // A new row begins above the tallest source placed so far, so the free height is counted from
    // _height and not from _y.
    if (_height + t + 2 * _margin <= _maximumAtlasHeight)
    {
        kiv::notify(kiv::INFO) << "Fits in next row" << std::endl;
        return true;
    }
    return false;
}

// Places the source and records its position, but copies no pixels, as the atlas size is still
// growing. It repeats the sourceFits test itself, and on refusal returns false with atlas and
// source unchanged.
bool Optimizer::TextureAtlasBuilder::Atlas::insertSource(Source* source)
{
    if (!sourceFits(source))
    {
        kiv::notify(kiv::INFO) << "source " << (source && source->_image ? source->_image->getFileName() : std::string())
                               << " does not fit in atlas " << this << std::endl;
        return false;
    }

    const kiv::Image* sourceImage = source->_image.get();
    const kiv::Texture2D* sourceTexture = source->_texture.get();

    // The first source sets the pixel layout that sourceFits demands of the later ones. The image
    // has no pixels until copySources allocates them.
    if (!_image)
    {
        _image = new kiv::Image;
        _image->setPixelFormat(sourceImage->getPixelFormat());
        _image->setDataType(sourceImage->getDataType());
    }

    // Tested apart from the image, because an atlas may have begun with bare images and get its
    // first textured source later.
    if (!_texture && sourceTexture)
    {
        _texture = new kiv::Texture2D(_image.get());
        _texture->setWrap(kiv::Texture::WRAP_S, sourceTexture->getWrap(kiv::Texture::WRAP_S));
        _texture->setWrap(kiv::Texture::WRAP_T, sourceTexture->getWrap(kiv::Texture::WRAP_T));
        _texture->setBorderColor(sourceTexture->getBorderColor());
        _texture->setBorderWidth(0);
        _texture->setFilter(kiv::Texture::MIN_FILTER, sourceTexture->getFilter(kiv::Texture::MIN_FILTER));
        _texture->setFilter(kiv::Texture::MAG_FILTER, sourceTexture->getFilter(kiv::Texture::MAG_FILTER));
        _texture->setMaxAnisotropy(sourceTexture->getMaxAnisotropy());
        // An internal format still unknown (0) is left to be derived from the atlas image.
        if (sourceTexture->getInternalFormat() != 0) _texture->setInternalFormat(sourceTexture->getInternalFormat());
        _texture->setShadowCompareFunc(sourceTexture->getShadowCompareFunc());
        _texture->setShadowTextureMode(sourceTexture->getShadowTextureMode());
        _texture->setShadowAmbient(sourceTexture->getShadowAmbient());
    }

    const unsigned int s = unsigned(sourceImage->s());
    const unsigned int t = unsigned(sourceImage->t());

    // Same test as in sourceFits. With a margin of 8, a 256 x 128 source in an empty atlas lands
    // at (8, 8) and leaves _x = 272 and _height = 144. A 100 x 200 source after it lands at (280,
    // 8) and leaves _x = 388 and _height = 216.
    if (_x + s + 2 * _margin <= _maximumAtlasWidth)
    {
        _sourceList.push_back(source);
        kiv::notify(kiv::INFO) << "current row insertion, source " << sourceImage->getFileName() << " " << _x << ","
                               << _y << " fits in row of atlas " << this << std::endl;
        // The stored position is that of the image's own first pixel, inside the margin;
        // computeMatrix and copySources both rely on this.
        source->_x = _x + _margin;
        source->_y = _y + _margin;
        source->_atlas = this;
        _x += s + 2 * _margin;
        if (_x > _width) _width = _x;
        // Only the tallest source of the row may raise _height, since the next row starts there
        // and must clear all of them.
        const unsigned int localTop = _y + t + 2 * _margin;
        if (localTop > _height) _height = localTop;
        return true;
    }

    if (_height + t + 2 * _margin <= _maximumAtlasHeight)
    {
        // Closes the current row for good: the space left at its end is not used by later sources.
        // _y has to take the old _height before that is raised below.
        _x = 0;
        _y = _height;
        _sourceList.push_back(source);
        kiv::notify(kiv::INFO) << "next row insertion, source " << sourceImage->getFileName() << " " << _x << ","
                               << _y << " fits in row of atlas " << this << std::endl;
        source->_x = _x + _margin;
        source->_y = _y + _margin;
        source->_atlas = this;
        _x += s + 2 * _margin;
        if (_x > _width) _width = _x;
        // No comparison is needed here, because _y was the top of everything placed before and the
        // new row lies wholly above it.
        _height = _y + t + 2 * _margin;
        kiv::notify(kiv::INFO) << "source " << sourceImage->getFileName() << " " << _x << "," << _y
                               << " fits in row of atlas " << this << std::endl;
        return true;
    }

    kiv::notify(kiv::INFO) << "source " << sourceImage->getFileName() << " does not fit in atlas " << this << std::endl;
    return false;
}

// Rounds each side up on its own to the next power of two: 388 x 216 becomes 512 x 256, while a
// side that is already a power of two stays. It must run before copySources, which allocates the
// image with this size, and it moves no source, so recorded positions stay valid.
void Optimizer::TextureAtlasBuilder::Atlas::clampToPowerOfTwo()
{
    unsigned int w = 1;
    while (w < _width) w *= 2;
    unsigned int h = 1;
    while (h < _height) h *= 2;
    kiv::notify(kiv::INFO) << "Clamping " << _width << ", " << _height << " to " << w << "," << h << std::endl;
    _width = w;
    _height = h;
}

// Allocates the atlas image at its final size, then writes each source with its margin around it.
// Filtering near an edge reads pixels beyond it; with the edge pixels repeated there, it blends
// the source with its own colours and not with its neighbour's.
void Optimizer::TextureAtlasBuilder::Atlas::copySources()
{
    kiv::notify(kiv::INFO) << "Allocated to " << _width << "," << _height << std::endl;
    _image->allocateImage(int(_width), int(_height), 1, _image->getPixelFormat(), _image->getDataType(),
                          _image->getPacking());
    if (!_image->data()) return;
    // Clears the areas that no source or margin covers, such as row ends and the space added by
    // the rounding, which would otherwise hold leftover memory.
    std::memset(_image->data(), 0, _image->getTotalSizeInBytes());
    kiv::notify(kiv::INFO) << "Atlas::copySources() " << std::endl;

    for (SourceList::iterator itr = _sourceList.begin(); itr != _sourceList.end(); ++itr)
    {
        Source* source = itr->get();
        Atlas* atlas = source->_atlas;
        if (!atlas || !atlas->_image || !atlas->_image->data()) continue;

        const kiv::Image* sourceImage = source->_image.get();
        kiv::Image* atlasImage = atlas->_image.get();
        const int s = sourceImage->s();
        const int t = sourceImage->t();
        kiv::notify(kiv::INFO) << "Copying image " << sourceImage->getFileName() << " to " << source->_x << " ,"
                               << source->_y << std::endl;
        kiv::notify(kiv::INFO) << "        image size " << s << "," << t << std::endl;

        // Divides without remainder, as isSuitableForAtlas let through only pixels of whole bytes.
        const unsigned int pixelBytes = sourceImage->getPixelSizeInBits() / 8;
        const int margin = int(_margin);
        const unsigned int marginBytes = pixelBytes * _margin;
        // Only the pixels of a row are copied, not the padding the packing adds after them,
        // which could run past the atlas image on its last row.
        const unsigned int pixelRowBytes = pixelBytes * unsigned(s);
        // The position is made signed because the loops below count down towards the atlas edge
        // and may step to -1.
        const int x = int(source->_x);
        const int y = int(source->_y);

        // Copied row by row, since a row of the atlas is wider than one of the source and the two
        // images may pad their rows differently.
        for (int r = 0; r < t; ++r)
            std::memcpy(atlasImage->data(x, y + r), sourceImage->data(0, r), pixelRowBytes);

        // Margins above and below repeat the last and the first row.
        for (int m = 0; m < margin; ++m)
        {
            // For y = 8, t = 128 and a margin of 8, this fills rows 136 to 143 and the next line
            // fills rows 7 down to 0. The columns of the side margins are left out here.
            std::memcpy(atlasImage->data(x, y + t + m), sourceImage->data(0, t - 1), pixelRowBytes);
            std::memcpy(atlasImage->data(x, y - 1 - m), sourceImage->data(0, 0), pixelRowBytes);
        }

        // Margins left and right repeat the first and the last pixel of each row.
        for (int r = 0; r < t; ++r)
        {
            const unsigned char* first = sourceImage->data(0, r);
            const unsigned char* last = sourceImage->data(s - 1, r);
            // For x = 8, s = 256 and a margin of 8, the left side fills columns 7 down to 0 and
            // the right side columns 264 to 271.
            for (int m = 0; m < margin; ++m)
            {
                std::memcpy(atlasImage->data(x - 1 - m, y + r), first, pixelBytes);
                std::memcpy(atlasImage->data(x + s + m, y + r), last, pixelBytes);
            }
        }

        // Corners: each row repeats the row next to it, towards the image.
        if (marginBytes > 0)
        {
            // Depends on the side margins being filled already: the first pass copies them from
            // the last image row, and each further pass copies the row just written. The corner
            // blocks thus end up filled with the image's corner pixels.
            for (int row = y + t; row < y + t + margin; ++row)
            {
                std::memcpy(atlasImage->data(x - margin, row), atlasImage->data(x - margin, row - 1), marginBytes);
                std::memcpy(atlasImage->data(x + s, row), atlasImage->data(x + s, row - 1), marginBytes);
            }
            // Runs downwards so that the row above is always complete. With y = 8 and a margin of
            // 8 it handles rows 7 to 0 and stops at -1, which an unsigned counter could not
            // express.
            for (int row = y - 1; row >= y - margin; --row)
            {
                std::memcpy(atlasImage->data(x - margin, row), atlasImage->data(x - margin, row + 1), marginBytes);
                std::memcpy(atlasImage->data(x + s, row), atlasImage->data(x + s, row + 1), marginBytes);
            }
        }
    }
    _image->dirty();
}

// ---- TextureAtlasBuilder ------------------------------------------------------------------------

Optimizer::TextureAtlasBuilder::TextureAtlasBuilder()
    : _maximumAtlasWidth(2048), _maximumAtlasHeight(2048), _margin(8)
{
}

// Drops sources and atlases but keeps the size limits and the margin, so the builder can be filled
// again with the same settings.
void Optimizer::TextureAtlasBuilder::reset()
{
    _sourceList.clear();
    _atlasList.clear();
}

// Takes effect at the next buildAtlas, which reads the limits both to judge the sources and to
// create the atlases.
void Optimizer::TextureAtlasBuilder::setMaximumAtlasSize(unsigned int width, unsigned int height)
{
    _maximumAtlasWidth = width;
    _maximumAtlasHeight = height;
}

// Does nothing if a source with this image exists, even one that came in through a texture.
// Unsuitable images are accepted here and left out only by buildAtlas.
void Optimizer::TextureAtlasBuilder::addSource(const kiv::Image* image)
{
    if (!getSource(image)) _sourceList.push_back(new Source(image));
}

// Duplicates are recognised by texture, not by image, so two textures sharing an image become two
// sources and its pixels are packed twice.
void Optimizer::TextureAtlasBuilder::addSource(const kiv::Texture2D* texture)
{
    if (!getSource(texture)) _sourceList.push_back(new Source(texture));
}

// The index follows the order in which sources were added, leaving out ignored duplicates. An
// index past the end gives null.
const kiv::Image* Optimizer::TextureAtlasBuilder::getSourceImage(unsigned int i)
{
    return i < _sourceList.size() ? _sourceList[i]->_image.get() : nullptr;
}

// Null can also mean that the source at this index was added as a bare image.
const kiv::Texture2D* Optimizer::TextureAtlasBuilder::getSourceTexture(unsigned int i)
{
    return i < _sourceList.size() ? _sourceList[i]->_texture.get() : nullptr;
}

// Packs by first fit: each source goes into the earliest atlas that accepts it, in the order of
// adding and without sorting by size, so that order affects how tightly the atlases fill. Sizes
// are final only after all sources are placed, which is why the pixels are copied in a second
// pass.
void Optimizer::TextureAtlasBuilder::buildAtlas()
{
    _atlasList.clear();

    for (SourceList::iterator sitr = _sourceList.begin(); sitr != _sourceList.end(); ++sitr)
    {
        Source* source = sitr->get();
        // A source skipped here is placed nowhere, and its texture stays as it is in the scene.
        if (!source->isSuitableForAtlas(_maximumAtlasWidth, _maximumAtlasHeight, _margin)) continue;

        const std::string fileName = source->_image->getFileName();
        bool addedSourceToAtlas = false;
        // Earlier atlases are tried again for every source, so a small image can still fill a gap
        // in an atlas that refused a larger one.
        for (AtlasList::iterator aitr = _atlasList.begin(); aitr != _atlasList.end() && !addedSourceToAtlas; ++aitr)
        {
            kiv::notify(kiv::INFO) << "checking source " << fileName << " to see it it'll fit in atlas " << aitr->get()
                                   << std::endl;
            if ((*aitr)->sourceFits(source))
            {
                (*aitr)->insertSource(source);
                addedSourceToAtlas = true;
            }
            else
            {
                kiv::notify(kiv::INFO) << "source " << fileName << " does not fit in atlas " << aitr->get() << std::endl;
            }
        }

        if (!addedSourceToAtlas)
        {
            kiv::notify(kiv::INFO) << "creating new Atlas for " << fileName << std::endl;
            kiv::ref_ptr<Atlas> atlas = new Atlas(_maximumAtlasWidth, _maximumAtlasHeight, _margin);
            _atlasList.push_back(atlas);
            // The result needs no check: the atlas is empty and has the same limits and margin
            // that isSuitableForAtlas has just tested.
            atlas->insertSource(source);
        }
    }

    // An atlas of one source gains nothing: that source keeps its own texture.
    AtlasList activeAtlasList;
    for (AtlasList::iterator aitr = _atlasList.begin(); aitr != _atlasList.end(); ++aitr)
    {
        Atlas* atlas = aitr->get();
        if (atlas->_sourceList.size() == 1)
        {
            // The link back must be cleared, because the atlas is left out of the active list;
            // with it null, the lookups report that the source has no atlas.
            atlas->_sourceList.front()->_atlas = nullptr;
            atlas->_sourceList.clear();
        }
        if (!atlas->_sourceList.empty())
        {
            // Numbered by the atlases kept so far, so dropped ones leave no gap: if the second of
            // three is dropped, the others are named atlas_0.rgb and atlas_1.rgb.
            atlas->_image->setFileName("atlas_" + std::to_string(activeAtlasList.size()) + ".rgb");
            activeAtlasList.push_back(atlas);
            atlas->clampToPowerOfTwo();
            atlas->copySources();
        }
    }
    _atlasList = activeAtlasList;
}

// Null covers two cases, an index past the end and a source that was not packed with others.
kiv::Image* Optimizer::TextureAtlasBuilder::getImageAtlas(unsigned int i)
{
    Source* source = i < _sourceList.size() ? _sourceList[i].get() : nullptr;
    return source && source->_atlas ? source->_atlas->_image.get() : nullptr;
}

// Also null for an atlas made up of bare images alone, which has an image but no texture.
kiv::Texture2D* Optimizer::TextureAtlasBuilder::getTextureAtlas(unsigned int i)
{
    Source* source = i < _sourceList.size() ? _sourceList[i].get() : nullptr;
    return source && source->_atlas ? source->_atlas->_texture.get() : nullptr;
}

// A source without an atlas and an index past the end both yield a default matrix, so the caller
// has to ask for the atlas to tell whether the source was packed.
kiv::Matrixd Optimizer::TextureAtlasBuilder::getTextureMatrix(unsigned int i)
{
    Source* source = i < _sourceList.size() ? _sourceList[i].get() : nullptr;
    return source ? source->computeMatrix() : kiv::Matrixd();
}

// If several textures share this image, the answer is for the first source that holds it, as
// getSource stops there.
kiv::Image* Optimizer::TextureAtlasBuilder::getImageAtlas(const kiv::Image* image)
{
    Source* source = getSource(image);
    return source && source->_atlas ? source->_atlas->_image.get() : nullptr;
}

kiv::Texture2D* Optimizer::TextureAtlasBuilder::getTextureAtlas(const kiv::Image* image)
{
    Source* source = getSource(image);
    return source && source->_atlas ? source->_atlas->_texture.get() : nullptr;
}

// Uses the same first match as the image lookups above, so matrix and atlas belong to the same
// source.
kiv::Matrixd Optimizer::TextureAtlasBuilder::getTextureMatrix(const kiv::Image* image)
{
    Source* source = getSource(image);
    return source ? source->computeMatrix() : kiv::Matrixd();
}

kiv::Image* Optimizer::TextureAtlasBuilder::getImageAtlas(const kiv::Texture2D* texture)
{
    Source* source = getSource(texture);
    return source && source->_atlas ? source->_atlas->_image.get() : nullptr;
}

// Null tells the caller to keep the old texture: it is unknown to the builder, was unsuitable, or
// found no partner.
kiv::Texture2D* Optimizer::TextureAtlasBuilder::getTextureAtlas(const kiv::Texture2D* texture)
{
    Source* source = getSource(texture);
    return source && source->_atlas ? source->_atlas->_texture.get() : nullptr;
}

// Finds the source by the texture it was added with, not by the atlas texture that replaces it in
// the state sets.
kiv::Matrixd Optimizer::TextureAtlasBuilder::getTextureMatrix(const kiv::Texture2D* texture)
{
    Source* source = getSource(texture);
    return source ? source->computeMatrix() : kiv::Matrixd();
}

// Compares addresses, not pixels, in a linear search. Sources made from textures match through
// their image as well.
Optimizer::TextureAtlasBuilder::Source* Optimizer::TextureAtlasBuilder::getSource(const kiv::Image* image)
{
    for (SourceList::iterator itr = _sourceList.begin(); itr != _sourceList.end(); ++itr)
    {
        if ((*itr)->_image == image) return itr->get();
    }
    return nullptr;
}

// Bare image sources hold a null texture, so a null argument matches the first of them.
Optimizer::TextureAtlasBuilder::Source* Optimizer::TextureAtlasBuilder::getSource(const kiv::Texture2D* texture)
{
    for (SourceList::iterator itr = _sourceList.begin(); itr != _sourceList.end(); ++itr)
    {
        if ((*itr)->_texture == texture) return itr->get();
    }
    return nullptr;
}

// ---- TextureAtlasVisitor ------------------------------------------------------------------------

Optimizer::TextureAtlasVisitor::TextureAtlasVisitor(Optimizer* optimizer)
    : BaseOptimizerVisitor(optimizer, TEXTURE_ATLAS_BUILDER)
{
}

// Forgets everything gathered by an earlier traversal, so that its state sets and textures do not
// enter the next optimize.
void Optimizer::TextureAtlasVisitor::reset()
{
    _stateSetMap.clear();
    _stateSetStack.clear();
    _textures.clear();
    _builder.reset();
}

// Records the 2D textures of a state set and puts it on the stack of those in force. It returns
// true only if it pushed, and the caller must then call popStateSet once its subtree is done, or
// later drawables would be recorded under the wrong state set.
bool Optimizer::TextureAtlasVisitor::pushStateSet(kiv::StateSet* stateset)
{
    const kiv::StateSet::TextureAttributeList& tal = stateset->getTextureAttributeList();
    if (tal.empty()) return false;

    // A state set met before has had its textures gathered already, but is still pushed, because
    // the drawables below this further use must be recorded too.
    bool pushStateState = _stateSetMap.count(stateset) != 0;
    if (!pushStateState)
    {
        for (unsigned int unit = 0; unit < tal.size(); ++unit)
        {
            kiv::Texture2D* texture = texture2DOnUnit(*stateset, unit);
            if (texture)
            {
                _textures.insert(texture);
                pushStateState = true;
            }
        }
        // Creates the entry with an empty set of drawables, which marks the state set as seen.
        if (pushStateState) _stateSetMap[stateset];
    }

    if (pushStateState) _stateSetStack.push_back(stateset);
    return pushStateState;
}

void Optimizer::TextureAtlasVisitor::popStateSet()
{
    if (!_stateSetStack.empty()) _stateSetStack.pop_back();
}

// Push and pop enclose the traversal, so during it the stack holds the collected state sets from
// the root down to this node. State sets not marked STATIC are left out because the application
// may still change them.
void Optimizer::TextureAtlasVisitor::apply(kiv::Node& node)
{
    bool pushedStateState = false;
    kiv::StateSet* ss = node.getStateSet();
    if (ss && ss->getDataVariance() == kiv::Object::STATIC)
    {
        if (isOperationPermissibleForObject(&node) && isOperationPermissibleForObject(ss))
            pushedStateState = pushStateSet(ss);
    }

    // Runs even when the state set was not collected, as nodes further down may have state sets
    // that qualify.
    traverse(node);

    if (pushedStateState) popStateSet();
}

void Optimizer::TextureAtlasVisitor::apply(kiv::Geode& geode)
{
    if (!isOperationPermissibleForObject(&geode)) return;

    bool pushedGeodeStateState = false;
    kiv::StateSet* ss = geode.getStateSet();
    if (ss && ss->getDataVariance() == kiv::Object::STATIC)
    {
        if (isOperationPermissibleForObject(&geode) && isOperationPermissibleForObject(ss))
            pushedGeodeStateState = pushStateSet(ss);
    }

    for (unsigned int i = 0; i < geode.getNumDrawables(); ++i)
    {
        kiv::Drawable* drawable = geode.getDrawable(i);
        if (!drawable) continue;

        bool pushedDrawableStateState = false;
        kiv::StateSet* dss = drawable->getStateSet();
        if (dss && dss->getDataVariance() == kiv::Object::STATIC)
        {
            if (isOperationPermissibleForObject(drawable) && isOperationPermissibleForObject(dss))
                pushedDrawableStateState = pushStateSet(dss);
        }

        // The drawable is recorded under every state set on the stack, not just the nearest, since
        // a texture set further up may also apply to it and its coordinates must then be
        // considered there.
        for (StateSetStack::iterator itr = _stateSetStack.begin(); itr != _stateSetStack.end(); ++itr)
            _stateSetMap[*itr].insert(drawable);

        // Must come before the next drawable, which is not affected by this one's state set.
        if (pushedDrawableStateState) popStateSet();
    }

    if (pushedGeodeStateState) popStateSet();
}

// Runs after the traversal has filled the maps. Clamping has to come before the sources are added,
// and the search for conflicts before the final loop, which swaps textures and then adapts either
// the coordinates or the texture matrix.
void Optimizer::TextureAtlasVisitor::optimize()
{
    _builder.reset();

    // With fewer than two textures no atlas could survive, because buildAtlas drops those with a
    // single source.
    if (_textures.size() < 2) return;

    // Repeating textures whose coordinates stay in the unit square can be clamped and packed.
    typedef std::set<kiv::Texture2D*> TextureSet;
    TextureSet texturesThatRepeat;
    TextureSet texturesThatRepeatAndAreOutOfRange;

    // Checks each repeating texture against the coordinates of all drawables recorded under its
    // state sets. One drawable outside the range is enough to keep the texture repeating.
    for (StateSetMap::iterator sitr = _stateSetMap.begin(); sitr != _stateSetMap.end(); ++sitr)
    {
        kiv::StateSet* stateset = sitr->first;
        Drawables& drawables = sitr->second;
        const unsigned int numUnits = static_cast<unsigned int>(stateset->getTextureAttributeList().size());
        for (unsigned int unit = 0; unit < numUnits; ++unit)
        {
            kiv::Texture2D* texture = texture2DOnUnit(*stateset, unit);
            if (!texture || !isRepeating(*texture)) continue;

            texturesThatRepeat.insert(texture);

            bool s_outOfRange = false;
            bool t_outOfRange = false;
            // Allows for small rounding errors: 1.0005 still counts as inside, 1.002 does not. On
            // a source 2032 pixels wide, 0.001 is about 2 pixels, which the builder's default
            // margin of 8 covers.
            float s_min = -0.001f;
            float s_max = 1.001f;
            float t_min = -0.001f;
            float t_max = 1.001f;

            for (Drawables::iterator ditr = drawables.begin(); ditr != drawables.end(); ++ditr)
            {
                kiv::Geometry* geom = (*ditr)->asGeometry();
                kiv::Vec2Array* texcoords = geom ? dynamic_cast<kiv::Vec2Array*>(geom->getTexCoordArray(unit)) : nullptr;
                if (!texcoords || texcoords->empty())
                {
                    // Without a two-component array there is nothing to prove that the coordinates
                    // stay in range, so the drawable counts as out of range in both directions.
                    s_outOfRange = true;
                    t_outOfRange = true;
                    continue;
                }
                for (kiv::Vec2Array::iterator titr = texcoords->begin(); titr != texcoords->end(); ++titr)
                {
                    const kiv::Vec2f& tc = *titr;
                    if (tc.x() < s_min) { s_min = tc.x(); s_outOfRange = true; }
                    if (tc.x() > s_max) { s_max = tc.x(); s_outOfRange = true; }
                    if (tc.y() < t_min) { t_min = tc.y(); t_outOfRange = true; }
                    if (tc.y() > t_max) { t_max = tc.y(); t_outOfRange = true; }
                }
            }

            if (s_outOfRange || t_outOfRange) texturesThatRepeatAndAreOutOfRange.insert(texture);
        }
    }

    // A separate pass, since the same texture may sit in several state sets and a later one can
    // still rule it out.
    for (TextureSet::iterator titr = texturesThatRepeat.begin(); titr != texturesThatRepeat.end(); ++titr)
    {
        kiv::Texture2D* texture = *titr;
        if (texturesThatRepeatAndAreOutOfRange.count(texture) == 0)
        {
            kiv::notify(kiv::INFO) << "Changing wrap mode to CLAMP" << std::endl;
            // After this the texture no longer counts as repeating, so the next loop hands it to
            // the builder.
            texture->setWrap(kiv::Texture::WRAP_S, kiv::Texture::CLAMP);
            texture->setWrap(kiv::Texture::WRAP_T, kiv::Texture::CLAMP);
        }
    }

    for (Textures::iterator titr = _textures.begin(); titr != _textures.end(); ++titr)
    {
        // Textures that still repeat are held back, so the lookup in the final loop returns null
        // for them and they stay in place.
        if (!isRepeating(**titr)) _builder.addSource(*titr);
    }

    _builder.buildAtlas();

    // A drawable below several collected state sets that give one unit different textures
    // cannot have its coordinates rewritten for any one of them.
    typedef std::set<kiv::StateSet*> StateSetSet;
    typedef std::map<kiv::Drawable*, StateSetSet> DrawableStateSetMap;
    DrawableStateSetMap dssm;
    // Turns the map round, from state sets with their drawables to drawables with their state
    // sets. Only geometries are kept, as nothing else has coordinate arrays to rewrite.
    for (StateSetMap::iterator sitr = _stateSetMap.begin(); sitr != _stateSetMap.end(); ++sitr)
    {
        for (Drawables::iterator ditr = sitr->second.begin(); ditr != sitr->second.end(); ++ditr)
        {
            if ((*ditr)->asGeometry()) dssm[*ditr].insert(sitr->first);
        }
    }

    std::set<kiv::Drawable*> drawablesThatHaveMultipleTexturesOnOneUnit;
    for (DrawableStateSetMap::iterator ditr = dssm.begin(); ditr != dssm.end(); ++ditr)
    {
        StateSetSet& ssm = ditr->second;
        // A single state set holds one texture per unit and cannot conflict with itself.
        if (ssm.size() <= 1) continue;

        typedef std::map<unsigned int, std::set<kiv::Texture2D*> > UnitTextureMap;
        UnitTextureMap unitTextureMap;
        for (StateSetSet::iterator ssitr = ssm.begin(); ssitr != ssm.end(); ++ssitr)
        {
            kiv::StateSet* ss = *ssitr;
            const unsigned int numUnits = static_cast<unsigned int>(ss->getTextureAttributeList().size());
            for (unsigned int unit = 0; unit < numUnits; ++unit)
            {
                kiv::Texture2D* texture = texture2DOnUnit(*ss, unit);
                if (texture) unitTextureMap[unit].insert(texture);
            }
        }
        for (UnitTextureMap::iterator uitr = unitTextureMap.begin(); uitr != unitTextureMap.end(); ++uitr)
        {
            // Texture A on unit 0 in a group and B on unit 0 in a geode below it give a set of
            // two, and the drawable is marked. The same texture in both gives a set of one and no
            // mark. A mark applies to the drawable as a whole, whichever unit caused it.
            if (uitr->second.size() > 1) drawablesThatHaveMultipleTexturesOnOneUnit.insert(ditr->first);
        }
    }

    // A coordinate array shared by drawables of different collected state sets would be
    // rewritten once per state set; such state sets get a texture matrix instead.
    std::map<kiv::Array*, StateSetSet> arrayUsers;
    for (StateSetMap::iterator sitr = _stateSetMap.begin(); sitr != _stateSetMap.end(); ++sitr)
    {
        for (Drawables::iterator ditr = sitr->second.begin(); ditr != sitr->second.end(); ++ditr)
        {
            kiv::Geometry* geom = (*ditr)->asGeometry();
            if (!geom) continue;
            // An array is counted on whatever unit it appears. If two state sets each scaled it by
            // 0.25, a coordinate of 1 would shrink to about 0.0625 plus offsets and miss both
            // images.
            for (unsigned int unit = 0; unit < geom->getNumTexCoordArrays(); ++unit)
            {
                kiv::Array* array = geom->getTexCoordArray(unit);
                if (array) arrayUsers[array].insert(sitr->first);
            }
        }
    }

    // Puts the atlas textures in place. Each unit of a state set is handled on its own, and one
    // may get rewritten coordinates while another gets a texture matrix.
    for (StateSetMap::iterator sitr = _stateSetMap.begin(); sitr != _stateSetMap.end(); ++sitr)
    {
        kiv::StateSet* stateset = sitr->first;
        Drawables& drawables = sitr->second;
        const unsigned int numUnits = static_cast<unsigned int>(stateset->getTextureAttributeList().size());
        for (unsigned int unit = 0; unit < numUnits; ++unit)
        {
            kiv::Texture2D* texture = texture2DOnUnit(*stateset, unit);
            if (!texture) continue;

            kiv::Texture2D* newTexture = _builder.getTextureAtlas(texture);
            // Null means that the texture was not packed, and the unit then stays untouched.
            if (!newTexture || newTexture == texture) continue;

            if (isRepeating(*texture))
                kiv::notify(kiv::NOTICE) << "Warning!!! shouldn't get here" << std::endl;

            // The builder still holds the old texture, so the matrix can be asked after the swap.
            const kiv::Matrixd matrix = _builder.getTextureMatrix(texture);
            stateset->setTextureAttribute(unit, newTexture, kiv::StateAttribute::OFF);

            // Decided for all drawables together before any is changed, because a texture matrix
            // in the state set applies to each of them. If one had its coordinates rewritten and
            // another needed the matrix, the first would be transformed twice.
            bool canModifyTexCoords = true;
            for (Drawables::iterator ditr = drawables.begin(); ditr != drawables.end() && canModifyTexCoords; ++ditr)
            {
                kiv::Geometry* geom = (*ditr)->asGeometry();
                kiv::Vec2Array* texcoords = geom ? dynamic_cast<kiv::Vec2Array*>(geom->getTexCoordArray(unit)) : nullptr;
                // Drawables that are not geometries, or have no two-component array on this unit,
                // can only be served by the matrix.
                if (!texcoords) canModifyTexCoords = false;
                else if (drawablesThatHaveMultipleTexturesOnOneUnit.count(*ditr)) canModifyTexCoords = false;
                else if (arrayUsers[texcoords].size() > 1) canModifyTexCoords = false;
            }

            if (canModifyTexCoords)
            {
                std::set<kiv::Array*> rewritten;
                for (Drawables::iterator ditr = drawables.begin(); ditr != drawables.end(); ++ditr)
                {
                    kiv::Geometry* geom = (*ditr)->asGeometry();
                    kiv::Vec2Array* texcoords = geom ? dynamic_cast<kiv::Vec2Array*>(geom->getTexCoordArray(unit)) : nullptr;
                    if (!texcoords)
                    {
                        kiv::notify(kiv::NOTICE) << "Error, Optimizer::TextureAtlasVisitor::optimize() shouldn't ever get here..."
                                                 << std::endl;
                        continue;
                    }
                    // Two drawables of this state set may share one array: it moves once.
                    if (!rewritten.insert(texcoords).second) continue;
                    for (kiv::Vec2Array::iterator titr = texcoords->begin(); titr != texcoords->end(); ++titr)
                    {
                        kiv::Vec2f& tc = *titr;
                        const double s = tc.x();
                        const double t = tc.y();
                        // Multiplies (s, t) as a row vector, with the offset in row 3 of the
                        // matrix. For scale 0.25 and offset 0.0078125, s = 0 becomes 0.0078125 and
                        // s = 1 becomes 0.2578125, the two edges of a 256 pixel image at x = 8 in
                        // a 1024 pixel atlas.
                        tc.set(float(s * matrix(0, 0) + t * matrix(1, 0) + matrix(3, 0)),
                               float(s * matrix(0, 1) + t * matrix(1, 1) + matrix(3, 1)));
                    }
                    texcoords->dirty();
                    geom->dirtyDisplayList();
                }
            }
            else
            {
                // The arrays stay as they are, and the same matrix is applied to the coordinates
                // during drawing instead. This keeps arrays intact that other state sets also use.
                stateset->setTextureAttribute(unit, new kiv::TexMat(matrix), kiv::StateAttribute::OFF);
            }
        }
    }
}

}
