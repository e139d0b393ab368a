// Tangent-space generation for a geometry: gathers positions, normals and texture
// coordinates of each triangle and hands them to the frame computation of
// TangentFrames.cpp. Cost O(triangles + vertices).

#include <kivUtil/TangentSpaceGenerator>

#include "GeometryChecks.h"
#include "TangentFrames.h"

#include <kiv/Notify>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace kivUtil {

namespace {

enum WarnedKinds
{
    WARNED_VERTEX_TYPE = 1,
    WARNED_NORMAL_TYPE = 2,
    WARNED_TEXCOORD_TYPE = 4
};

/** Reads elements of a Vec2, Vec3 or Vec4 float array as Vec3 ((x, y, 0) for Vec2; w
  * dropped for Vec4). The element type is resolved once, when the reader is made. */
class ElementReader
{
    public:
        explicit ElementReader(const kiv::Array* array)
            : _type(array ? array->getType() : kiv::Array::ArrayType),
              _data(array ? static_cast<const float*>(array->getDataPointer()) : nullptr)
        {
        }

        /** False for other element types. i must be below the element count. */
        inline bool read(unsigned int i, kiv::Vec3& out) const
        {
            switch (_type)
            {
                case kiv::Array::Vec2ArrayType:
                    out.set(_data[2 * i], _data[2 * i + 1], 0.0f);
                    return true;
                case kiv::Array::Vec3ArrayType:
                    out.set(_data[3 * i], _data[3 * i + 1], _data[3 * i + 2]);
                    return true;
                case kiv::Array::Vec4ArrayType:
                    out.set(_data[4 * i], _data[4 * i + 1], _data[4 * i + 2]);
                    return true;
                default:
                    return false;
            }
        }

        inline bool read(unsigned int i, kiv::Vec2& out) const
        {
            kiv::Vec3 v;
            if (!read(i, v)) return false;
            out.set(v.x(), v.y());
            return true;
        }

    private:
        kiv::Array::Type _type;
        const float* _data;
};

/** True when none of the 3 * count coordinates is NaN or infinite: one pass over
  * the exponent bits (all set for exactly those), without a branch per coordinate. */
bool allFinite(const float* coordinates, unsigned int count)
{
    const std::size_t n = 3 * std::size_t(count);
    std::uint32_t nonFinite = 0;
    for (std::size_t i = 0; i < n; ++i)
    {
        std::uint32_t bits;
        std::memcpy(&bits, coordinates + i, sizeof(bits));
        nonFinite |= static_cast<std::uint32_t>((bits & 0x7F800000u) == 0x7F800000u);
    }
    return nonFinite == 0;
}

}

TangentSpaceGenerator::TangentSpaceGenerator()
    : _tangentArray(new kiv::Vec4Array),
      _binormalArray(new kiv::Vec4Array),
      _normalArray(new kiv::Vec4Array),
      _warnedKinds(0),
      _skippedTriangles(0),
      _nonFiniteTriangles(0)
{
}

TangentSpaceGenerator::TangentSpaceGenerator(const TangentSpaceGenerator& copy, const kiv::CopyOp& copyop)
    : kiv::Referenced(copy),
      _tangentArray(dynamic_cast<kiv::Vec4Array*>(copyop(copy._tangentArray.get()))),
      _binormalArray(dynamic_cast<kiv::Vec4Array*>(copyop(copy._binormalArray.get()))),
      _normalArray(dynamic_cast<kiv::Vec4Array*>(copyop(copy._normalArray.get()))),
      _warnedKinds(0),
      _skippedTriangles(0),
      _nonFiniteTriangles(0)
{
}

void TangentSpaceGenerator::generate(kiv::Geometry* geo, int normalMapTextureUnit)
{
    if (!geo) return;

    if (geo->suitableForOptimization())
    {
        kiv::notify(kiv::INFO) << "TangentSpaceGenerator::generate(Geometry*,int): Removing attribute indices" << std::endl;
        geo->copyToAndOptimize(*geo);
    }

    const kiv::Array* vertices = geo->getVertexArray();
    const kiv::Array* normals = geo->getNormalArray();
    const kiv::Array* texCoords = normalMapTextureUnit >= 0
        ? geo->getTexCoordArray(static_cast<unsigned int>(normalMapTextureUnit)) : nullptr;
    if (!vertices || !texCoords) return;

    // Normals are read per vertex; an array bound otherwise (overall, per primitive) or too
    // short has no value for every vertex and is not used.
    if (normals && (geo->getNormalBinding() != kiv::Geometry::BIND_PER_VERTEX ||
                    normals->getNumElements() < vertices->getNumElements()))
    {
        if (geo->getNormalBinding() == kiv::Geometry::BIND_PER_VERTEX)
        {
            kiv::notify(kiv::WARN) << "TangentSpaceGenerator::generate(Geometry*,int): the normal array has "
                                   << normals->getNumElements() << " elements for " << vertices->getNumElements()
                                   << " vertices; normals ignored" << std::endl;
        }
        normals = nullptr;
    }

    if (!_tangentArray) _tangentArray = new kiv::Vec4Array;
    if (!_binormalArray) _binormalArray = new kiv::Vec4Array;
    if (!_normalArray) _normalArray = new kiv::Vec4Array;

    unsigned int n = vertices->getNumElements();
    if (const kiv::IndexArray* vertexIndices = geo->getVertexIndices())
    {
        n = vertexIndices->getNumElements();
        _indices = new kiv::UIntArray;
        _indices->reserve(n);
        for (unsigned int i = 0; i < n; ++i) _indices->push_back(i);
    }
    else
    {
        _indices = nullptr;
    }
    _tangentArray->assign(n, kiv::Vec4());
    _binormalArray->assign(n, kiv::Vec4());
    _normalArray->assign(n, kiv::Vec4());

    _warnedKinds = 0;
    _skippedTriangles = 0;
    _nonFiniteTriangles = 0;

    // The vertices every array has a value for (as compute() checks per triangle).
    unsigned int limit = std::min(vertices->getNumElements(), texCoords->getNumElements());
    if (normals) limit = std::min(limit, normals->getNumElements());
    limit = std::min(limit, n);

    // Whether every position below limit is finite: -1 until first needed.
    int finitePositions = -1;
    for (unsigned int pri = 0; pri < geo->getNumPrimitiveSets(); ++pri)
    {
        kiv::PrimitiveSet* pset = geo->getPrimitiveSet(pri);
        if (!pset) continue;

        const std::vector<GLsizei>* lengths = nullptr;
        if (pset->getType() == kiv::PrimitiveSet::DrawArrayLengthsPrimitiveType)
            lengths = static_cast<const kiv::DrawArrayLengths*>(pset);

        // Index lists may name any vertex at any position. A range names vertex first + p
        // at position p, so positions from limit - first on name no vertex of the arrays,
        // and a range starting before vertex 0 names none that can be drawn; their
        // triangles are skipped without walking them (a count may be huge).
        unsigned long long positionLimit = pset->getNumIndices();
        if (pset->getType() == kiv::PrimitiveSet::DrawArraysPrimitiveType ||
            pset->getType() == kiv::PrimitiveSet::DrawArrayLengthsPrimitiveType)
        {
            const GLint first = pset->getType() == kiv::PrimitiveSet::DrawArraysPrimitiveType
                ? static_cast<const kiv::DrawArrays*>(pset)->getFirst()
                : static_cast<const kiv::DrawArrayLengths*>(pset)->getFirst();
            positionLimit = (first < 0 || static_cast<unsigned int>(first) >= limit)
                ? 0u : static_cast<unsigned long long>(limit - static_cast<unsigned int>(first));
        }
        unsigned long long beyond = 0;

        // The common arrays (Vec3 positions and normals, Vec2 texture coordinates) with index
        // lists or ranges are read directly; every other combination goes through compute().
        // Both skip and count exactly the same triangles.
        bool handled = false;
        const bool directArrays = vertices->getType() == kiv::Array::Vec3ArrayType &&
                                  texCoords->getType() == kiv::Array::Vec2ArrayType &&
                                  (!normals || normals->getType() == kiv::Array::Vec3ArrayType);
        const kiv::PrimitiveSet::Type psetType = pset->getType();
        if (directArrays && (psetType == kiv::PrimitiveSet::DrawElementsUIntPrimitiveType ||
                             psetType == kiv::PrimitiveSet::DrawElementsUShortPrimitiveType ||
                             psetType == kiv::PrimitiveSet::DrawElementsUBytePrimitiveType ||
                             psetType == kiv::PrimitiveSet::DrawArraysPrimitiveType))
        {
            const kiv::Vec3* positionData = static_cast<const kiv::Vec3*>(vertices->getDataPointer());
            const kiv::Vec3* normalData = normals ? static_cast<const kiv::Vec3*>(normals->getDataPointer()) : nullptr;
            const kiv::Vec2* uvData = static_cast<const kiv::Vec2*>(texCoords->getDataPointer());
            kiv::Vec4* tangentData = _tangentArray->data();
            kiv::Vec4* binormalData = _binormalArray->data();
            kiv::Vec4* normalOut = _normalArray->data();
            unsigned long long skipped = 0, nonFinite = 0;
            detail::TangentBatch batch(positionData, uvData, normalData, tangentData, binormalData, normalOut);
            // Triangles only reach positions below limit; when all of those are finite (one
            // pass over them, done once), no triangle needs its own check.
            if (finitePositions < 0) finitePositions = allFinite(static_cast<const float*>(vertices->getDataPointer()), limit) ? 1 : 0;
            auto walk = [&](auto frame)
            {
                auto emit = [&](auto at)
                {
                    return detail::forEachTangentTriangle(pset->getMode(), pset->getNumIndices(), lengths, positionLimit,
                        beyond, [&](unsigned int iA, unsigned int iB, unsigned int iC) { frame(at(iA), at(iB), at(iC)); });
                };
                switch (psetType)
                {
                    case kiv::PrimitiveSet::DrawElementsUIntPrimitiveType:
                    {
                        const GLuint* indices = static_cast<const kiv::DrawElementsUInt*>(pset)->data();
                        return emit([indices](unsigned int p) { return static_cast<unsigned int>(indices[p]); });
                    }
                    case kiv::PrimitiveSet::DrawElementsUShortPrimitiveType:
                    {
                        const GLushort* indices = static_cast<const kiv::DrawElementsUShort*>(pset)->data();
                        return emit([indices](unsigned int p) { return static_cast<unsigned int>(indices[p]); });
                    }
                    case kiv::PrimitiveSet::DrawElementsUBytePrimitiveType:
                    {
                        const GLubyte* indices = static_cast<const kiv::DrawElementsUByte*>(pset)->data();
                        return emit([indices](unsigned int p) { return static_cast<unsigned int>(indices[p]); });
                    }
                    default:
                    {
                        // A range's positions are below limit - first here, so first + p does not wrap.
                        const unsigned int first = static_cast<unsigned int>(static_cast<const kiv::DrawArrays*>(pset)->getFirst());
                        return emit([first](unsigned int p) { return first + p; });
                    }
                }
            };
            if (finitePositions == 1)
            {
                handled = walk([&](unsigned int a, unsigned int b, unsigned int c)
                {
                    if (a >= limit || b >= limit || c >= limit) ++skipped;
                    else batch.add(a, b, c);
                });
            }
            else
            {
                handled = walk([&](unsigned int a, unsigned int b, unsigned int c)
                {
                    if (a >= limit || b >= limit || c >= limit) ++skipped;
                    else if (!detail::isFinite(positionData[a]) || !detail::isFinite(positionData[b]) ||
                             !detail::isFinite(positionData[c])) ++nonFinite;
                    else batch.add(a, b, c);
                });
            }
            batch.flush();
            _skippedTriangles += skipped;
            _nonFiniteTriangles += nonFinite;
        }
        else
        {
            handled = detail::forEachTangentTriangle(pset->getMode(), pset->getNumIndices(), lengths,
                positionLimit, beyond, [&](unsigned int iA, unsigned int iB, unsigned int iC)
                {
                    compute(pset, vertices, normals, texCoords, static_cast<int>(iA), static_cast<int>(iB),
                            static_cast<int>(iC));
                });
        }
        _skippedTriangles += beyond;
        if (!handled)
        {
            kiv::notify(kiv::WARN) << "Warning: TangentSpaceGenerator: unknown primitive mode " << pset->getMode()
                                   << std::endl;
        }
    }

    if (_skippedTriangles > 0)
    {
        kiv::notify(kiv::WARN) << "TangentSpaceGenerator::generate(Geometry*,int): skipped " << _skippedTriangles
                               << " triangles whose vertices lie beyond the vertex, normal or texture coordinate array"
                               << std::endl;
    }

    if (_nonFiniteTriangles > 0)
    {
        kiv::notify(kiv::WARN) << "TangentSpaceGenerator::generate(Geometry*,int): skipped " << _nonFiniteTriangles
                               << " triangles with non-finite vertex positions" << std::endl;
    }

    detail::finishTangentFrames(_tangentArray->data(), _binormalArray->data(), _normalArray->data(), n);
}

void TangentSpaceGenerator::compute(kiv::PrimitiveSet* pset, const kiv::Array* vertices, const kiv::Array* normals,
                                    const kiv::Array* texCoords, int iA, int iB, int iC)
{
    if (!pset || !vertices || !texCoords || !_tangentArray || !_binormalArray || !_normalArray) return;

    const unsigned int numIndices = pset->getNumIndices();
    if (iA < 0 || iB < 0 || iC < 0 || static_cast<unsigned int>(iA) >= numIndices ||
        static_cast<unsigned int>(iB) >= numIndices || static_cast<unsigned int>(iC) >= numIndices)
    {
        ++_skippedTriangles;
        return;
    }

    const unsigned int corner[3] = { pset->index(static_cast<unsigned int>(iA)), pset->index(static_cast<unsigned int>(iB)),
                                     pset->index(static_cast<unsigned int>(iC)) };

    // Every array is read at the corner indices, and the frames are written there.
    unsigned int limit = std::min(vertices->getNumElements(), texCoords->getNumElements());
    if (normals) limit = std::min(limit, normals->getNumElements());
    limit = std::min(limit, _tangentArray->getNumElements());
    limit = std::min(limit, std::min(_binormalArray->getNumElements(), _normalArray->getNumElements()));
    if (corner[0] >= limit || corner[1] >= limit || corner[2] >= limit)
    {
        ++_skippedTriangles;
        return;
    }

    const ElementReader vertexReader(vertices);
    const ElementReader normalReader(normals);
    const ElementReader texCoordReader(texCoords);
    detail::TangentTriangle triangle;
    for (unsigned int i = 0; i < 3; ++i)
    {
        if (!vertexReader.read(corner[i], triangle.position[i]) && !(_warnedKinds & WARNED_VERTEX_TYPE))
        {
            _warnedKinds |= WARNED_VERTEX_TYPE;
            kiv::notify(kiv::WARN) << "Warning: TangentSpaceGenerator: vertex array must be Vec2Array, Vec3Array or Vec4Array"
                                   << std::endl;
        }
        if (normals && !normalReader.read(corner[i], triangle.normal[i]) && !(_warnedKinds & WARNED_NORMAL_TYPE))
        {
            _warnedKinds |= WARNED_NORMAL_TYPE;
            kiv::notify(kiv::WARN) << "Warning: TangentSpaceGenerator: normal array must be Vec2Array, Vec3Array or Vec4Array"
                                   << std::endl;
        }
        if (!texCoordReader.read(corner[i], triangle.uv[i]) && !(_warnedKinds & WARNED_TEXCOORD_TYPE))
        {
            _warnedKinds |= WARNED_TEXCOORD_TYPE;
            kiv::notify(kiv::WARN) << "Warning: TangentSpaceGenerator: texture coord array must be Vec2Array, Vec3Array or Vec4Array"
                                   << std::endl;
        }
    }
    triangle.hasNormals = normals != nullptr;

    // A NaN or infinite corner would spread into every frame it touches.
    for (unsigned int i = 0; i < 3; ++i)
    {
        if (!detail::isFinite(triangle.position[i]))
        {
            ++_nonFiniteTriangles;
            return;
        }
    }

    detail::addTriangleTangents(triangle, corner[0], corner[1], corner[2], _tangentArray->data(),
                                _binormalArray->data(), _normalArray->data());
}

}
