// Procedural cube maps: the direction through every texel of the six faces, handed to a
// subclass for its colour. Cost: 6 * size^2 colour computations; the images are
// allocated once, by the constructor.

#include <kivUtil/CubeMapGenerator>

#include <kiv/Matrixd>
#include <kiv/Notify>

#include <algorithm>
#include <cmath>

namespace kivUtil {

namespace {

// Fills six square RGBA images with colours computed from the direction that runs from the cube's
// centre through each texel. generateMap walks the same texel of all six faces together, asks
// compute_color for each direction and stores the answer through set_pixel, which converts it to
// bytes. The constructor only allocates, so the images have no defined content until generateMap
// has run. The two generators at the end keep a unit light direction, pointing the way the light
// travels, and derive a half-way vector or a highlight from it.
const int kNumFaces = 6;

unsigned char toByte(float component)
{
    // NaN clamps to 0 as well (both comparisons fail, then the max picks 0).
    const float clamped = std::min(1.0f, std::max(0.0f, component));
    // The cast drops the fraction: 0.5 gives 127.5 and is stored as 127, while 1.0 gives 255.
    return static_cast<unsigned char>(clamped * 255.0f);
}

}

CubeMapGenerator::CubeMapGenerator(int textureSize)
    : _textureSize(textureSize), _images(kNumFaces)
{
    if (_textureSize < 1)
    {
        kiv::notify(kiv::WARN) << "CubeMapGenerator: texture size " << textureSize << " is not positive; using 1" << std::endl;
        _textureSize = 1;
    }
    for (kiv::ref_ptr<kiv::Image>& image : _images)
    {
        image = new kiv::Image;
        // The cast stands first so that the whole product is computed in std::size_t; at a size of
        // 32768 it is 2^32, too much for a 32-bit int.
        unsigned char* data = new unsigned char[static_cast<std::size_t>(_textureSize) * _textureSize * 4];
        // The image takes over the array and frees it, so it must come from new[]. The final 1 is
        // the row packing: rows follow each other without padding.
        image->setImage(_textureSize, _textureSize, 1, 4, GL_RGBA, GL_UNSIGNED_BYTE, data, kiv::Image::USE_NEW_DELETE, 1);
    }
}

CubeMapGenerator::CubeMapGenerator(const CubeMapGenerator& copy, const kiv::CopyOp& copyop)
    : kiv::Referenced(copy), _textureSize(copy._textureSize), _images(kNumFaces)
{
    for (int face = 0; face < kNumFaces; ++face)
    {
        // How an image is taken over is left to copyop; a missing one stays null.
        if (copy._images[face].valid()) _images[face] = copyop(copy._images[face].get());
    }
}

CubeMapGenerator::~CubeMapGenerator()
{
}

kiv::Image* CubeMapGenerator::getImage(kiv::TextureCubeMap::Face face)
{
    const int index = static_cast<int>(face);
    // A face outside the six gives null instead of an access past the end. The generator keeps its
    // own reference to the image.
    return (index >= 0 && index < kNumFaces) ? _images[index].get() : nullptr;
}

const kiv::Image* CubeMapGenerator::getImage(kiv::TextureCubeMap::Face face) const
{
    const int index = static_cast<int>(face);
    return (index >= 0 && index < kNumFaces) ? _images[index].get() : nullptr;
}

void CubeMapGenerator::set_pixel(int index, int c, int r, const kiv::Vec4f& color)
{
    // c is the column and r the row, both checked against the image's real size. A bad position is
    // reported and nothing is written.
    kiv::Image* image = (index >= 0 && index < kNumFaces) ? _images[index].get() : nullptr;
    if (!image || c < 0 || r < 0 || c >= image->s() || r >= image->t())
    {
        kiv::notify(kiv::WARN) << "Warning: CubeMapGenerator::set_pixel(): invalid image index\n";
        return;
    }
    unsigned char* texel = image->data(c, r);
    for (int k = 0; k < 4; ++k) texel[k] = toByte(color[k]);
}

kiv::Vec4f CubeMapGenerator::vector_to_color(const kiv::Vec3f& v)
{
    const float len = v.length();
    // Moves each component from -1..1 to 0..1, because a colour cannot hold negative values: (0,
    // 0, 2) becomes (0.5, 0.5, 1). The vector must not have length zero, as it is divided by it.
    return kiv::Vec4f(v.x() / len / 2 + 0.5f, v.y() / len / 2 + 0.5f, v.z() / len / 2 + 0.5f, 1.0f);
}

void CubeMapGenerator::generateMap(bool rotateAxes)
{
    // The directions are turned, not the images, so the layout of the faces stays the same with or
    // without the quarter turn about the x axis.
    const kiv::Matrixd transform = rotateAxes ? kiv::Matrixd::rotate(1.5707963267948966, kiv::Vec3f(1.0f, 0.0f, 0.0f))
                                              : kiv::Matrixd::identity();
    // The first and last texels lie on the very edges of a face, so adjoining faces share their
    // edge directions. A size of 3 gives a step of 1 and the values -1, 0 and 1.
    const float step = 2.0f / static_cast<float>(_textureSize - 1);
    auto colour = [&](const kiv::Vec3f& d) { return compute_color(d * transform); };

    float v = -1.0f;
    for (int i = 0; i < _textureSize; ++i, v += step)
    {
        float u = -1.0f;
        for (int j = 0; j < _textureSize; ++j, u += step)
        {
            // The faces run +X, -X, +Y, -Y, +Z, -Z, with the fixed component at 1 or -1. These
            // vectors are not of unit length: the first texel of face 0 gets (1, 1, 1), so
            // compute_color has to normalise.
            set_pixel(0, j, i, colour(kiv::Vec3f(1, -v, -u)));
            set_pixel(1, j, i, colour(kiv::Vec3f(-1, -v, u)));
            set_pixel(2, j, i, colour(kiv::Vec3f(u, 1, v)));
            set_pixel(3, j, i, colour(kiv::Vec3f(u, -1, -v)));
            set_pixel(4, j, i, colour(kiv::Vec3f(u, -v, 1)));
            set_pixel(5, j, i, colour(kiv::Vec3f(-u, -v, -1)));
        }
    }
    for (kiv::ref_ptr<kiv::Image>& image : _images)
        if (image.valid()) image->dirty();
}

HalfWayMapGenerator::HalfWayMapGenerator(const kiv::Vec3f& lightDirection, int textureSize)
    : CubeMapGenerator(textureSize), _lightDirection(lightDirection)
{
    _lightDirection.normalize();
}

HalfWayMapGenerator::HalfWayMapGenerator(const HalfWayMapGenerator& copy, const kiv::CopyOp& copyop)
    : CubeMapGenerator(copy, copyop), _lightDirection(copy._lightDirection)
{
}

kiv::Vec4f HalfWayMapGenerator::compute_color(const kiv::Vec3f& R) const
{
    const kiv::Vec3f V = R / R.length();
    // The light direction points away from the light, so subtracting it adds the direction towards
    // the light. For light (0, 0, -1) and V (0, 0, 1), H is (0, 0, 2), which is scaled to (0, 0,
    // 1) and stored as (0.5, 0.5, 1).
    const kiv::Vec3f H = V - _lightDirection;
    // Looking along the light there is no half-way vector; the light direction stands in.
    if (H.length() == 0.0f) return vector_to_color(_lightDirection);
    return vector_to_color(H / H.length());
}

HighlightMapGenerator::HighlightMapGenerator(const kiv::Vec3f& lightDirection, const kiv::Vec4f& lightColor,
                                             float specularExponent, int textureSize)
    : CubeMapGenerator(textureSize), _lightDirection(lightDirection), _lightColor(lightColor),
      _specularExponent(specularExponent)
{
    _lightDirection.normalize();
}

HighlightMapGenerator::HighlightMapGenerator(const HighlightMapGenerator& copy, const kiv::CopyOp& copyop)
    : CubeMapGenerator(copy, copyop), _lightDirection(copy._lightDirection), _lightColor(copy._lightColor),
      _specularExponent(copy._specularExponent)
{
}

kiv::Vec4f HighlightMapGenerator::compute_color(const kiv::Vec3f& R) const
{
    const kiv::Vec3f V = R / R.length();
    float c = -(_lightDirection * V);
    // Directions facing away from the light get no highlight. The clamp must precede std::pow,
    // which returns NaN for a negative base with a fractional exponent.
    if (c < 0.0f) c = 0.0f;
    kiv::Vec4f colour = _lightColor * std::pow(c, _specularExponent);
    // The power has scaled alpha along with the colour; this makes the texel opaque again.
    colour.w() = 1.0f;
    return colour;
}

}
