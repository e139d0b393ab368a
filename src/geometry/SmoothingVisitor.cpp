// Scene visitor and geometry entry point for smooth vertex normals; the computation itself
// is SmoothNormalAccumulator (SmoothNormals.cpp). Cost O(n + t) for n vertices and t
// triangles; needs a Vec3 vertex array and surface primitives.

#include <kivUtil/SmoothingVisitor>

#include "GeometryChecks.h"
#include "SmoothNormals.h"

#include <kiv/Notify>
#include <kiv/PrimitiveFunctor>
#include <kiv/TriangleFunctor>


namespace kivUtil {

namespace {

/** Receives the triangles of a geometry from kiv::TriangleFunctor and adds their normals.
  * Corners given by reference into the vertex array map back to vertex indices; triangles
  * with temporary vertex data have no vertex index and contribute nothing. */
struct SmoothTriangleOperator
{
    const kiv::Vec3* _vertexBase = nullptr;
    detail::SmoothNormalAccumulator* _accumulator = nullptr;

    void operator()(const kiv::Vec3& v1, const kiv::Vec3& v2, const kiv::Vec3& v3, bool treatVertexDataAsTemporary)
    {
        if (treatVertexDataAsTemporary || !_accumulator) return;
        _accumulator->addTriangleNormal(static_cast<unsigned int>(&v1 - _vertexBase),
                                        static_cast<unsigned int>(&v2 - _vertexBase),
                                        static_cast<unsigned int>(&v3 - _vertexBase));
    }
};

bool isSurfaceMode(GLenum mode)
{
    return mode >= GL_TRIANGLES && mode <= GL_POLYGON;
}

template<class Elements>
bool maxBelow(const Elements& elements, unsigned int limit)
{
    // One branch-free pass (vectorised by the compiler: a compare and an or per index)
    // instead of a search per index.
    unsigned int beyond = 0;
    for (auto index : elements) beyond |= static_cast<unsigned int>(static_cast<unsigned int>(index) >= limit);
    return beyond == 0;
}

bool isElementList(const kiv::PrimitiveSet& pset)
{
    const kiv::PrimitiveSet::Type type = pset.getType();
    return type == kiv::PrimitiveSet::DrawElementsUIntPrimitiveType ||
           type == kiv::PrimitiveSet::DrawElementsUShortPrimitiveType ||
           type == kiv::PrimitiveSet::DrawElementsUBytePrimitiveType;
}

/** True when every index of an index list is below limit; false when some is not or the
  * set is of another kind (findIndexBeyond then decides and names the index). */
bool indicesBelow(const kiv::PrimitiveSet& pset, unsigned int limit)
{
    switch (pset.getType())
    {
        case kiv::PrimitiveSet::DrawElementsUIntPrimitiveType:
            return maxBelow(static_cast<const kiv::DrawElementsUInt&>(pset), limit);
        case kiv::PrimitiveSet::DrawElementsUShortPrimitiveType:
            return maxBelow(static_cast<const kiv::DrawElementsUShort&>(pset), limit);
        case kiv::PrimitiveSet::DrawElementsUBytePrimitiveType:
            return maxBelow(static_cast<const kiv::DrawElementsUByte&>(pset), limit);
        default:
            return false;
    }
}

/** True when no index of indices[begin .. end-1] is at or beyond limit: a compare and an
  * or per index, vectorised by the compiler. */
template<class Index>
bool rangeBelow(const Index* indices, unsigned int begin, unsigned int end, unsigned int limit)
{
    unsigned int beyond = 0;
    for (unsigned int pos = begin; pos < end; ++pos)
        beyond |= static_cast<unsigned int>(static_cast<unsigned int>(indices[pos]) >= limit);
    return beyond == 0;
}

/** The triangles of an index list as kiv::TriangleFunctor decomposes it, checked on the
  * way: triangles with a corner at or beyond limit are left out. Returns false when some
  * index of the list (also one in no triangle) is at or beyond limit, as indicesBelow
  * would. Independent triangles are checked a block at a time just before they are walked
  * (the block is then still in the first-level cache), other modes in one pass first. */
template<class Elements, class Add>
bool walkCheckedElements(GLenum mode, const Elements& elements, unsigned int limit, Add add)
{
    if (elements.empty() || !isSurfaceMode(mode)) return true;
    const auto* indices = &elements.front();
    const unsigned int count = static_cast<unsigned int>(elements.size());
    auto at = [indices](unsigned int pos) { return static_cast<unsigned int>(indices[pos]); };
    auto checkedAdd = [&add, limit](unsigned int a, unsigned int b, unsigned int c)
    {
        if (a < limit && b < limit && c < limit) add(a, b, c);
    };
    if (mode == GL_TRIANGLES)
    {
        constexpr unsigned int Block = 3 * 256;
        const unsigned int used = count - count % 3;
        bool inRange = true;
        for (unsigned int begin = 0; begin < used; begin += Block)
        {
            const unsigned int end = used - begin < Block ? used : begin + Block;
            if (rangeBelow(indices, begin, end, limit))
            {
                for (unsigned int pos = begin; pos < end; pos += 3) add(at(pos), at(pos + 1), at(pos + 2));
            }
            else
            {
                inRange = false;
                for (unsigned int pos = begin; pos < end; pos += 3) checkedAdd(at(pos), at(pos + 1), at(pos + 2));
            }
        }
        return rangeBelow(indices, used, count, limit) && inRange;
    }
    if (rangeBelow(indices, 0u, count, limit))
    {
        kiv::detail::forEachTriangle(mode, count, at, add);
        return true;
    }
    kiv::detail::forEachTriangle(mode, count, at, checkedAdd);
    return false;
}

}

SmoothingVisitor::SmoothingVisitor()
{
    setTraversalMode(kiv::NodeVisitor::TRAVERSE_ALL_CHILDREN);
}

SmoothingVisitor::~SmoothingVisitor()
{
}

void SmoothingVisitor::smooth(kiv::Geometry& geoset)
{
    unsigned int numSurfacePrimitives = 0;
    for (const kiv::ref_ptr<kiv::PrimitiveSet>& pset : geoset.getPrimitiveSetList())
    {
        if (pset.valid() && isSurfaceMode(pset->getMode())) ++numSurfacePrimitives;
    }
    if (numSurfacePrimitives == 0) return;

    kiv::Vec3Array* coords = dynamic_cast<kiv::Vec3Array*>(geoset.getVertexArray());
    if (!coords || coords->empty()) return;

    const unsigned int numVertices = coords->getNumElements();

    // Checks of the input: smoothing a geometry whose primitives reach beyond its vertices,
    // or whose positions are not finite, would give normals for the wrong vertices.
    const kiv::IndexArray* vertexIndices = geoset.getVertexIndices();
    const unsigned int numAddressable = vertexIndices ? vertexIndices->getNumElements() : numVertices;
    if (vertexIndices)
    {
        for (unsigned int i = 0; i < vertexIndices->getNumElements(); ++i)
        {
            if (vertexIndices->index(i) >= numVertices)
            {
                kiv::notify(kiv::WARN) << "SmoothingVisitor::smooth(): vertex index " << vertexIndices->index(i)
                                       << " at position " << i << " is beyond the " << numVertices
                                       << " vertices; geometry left unchanged" << std::endl;
                return;
            }
        }
    }
    // Names the first surface primitive set that reaches beyond the vertices, if any.
    auto reportIndexBeyond = [&geoset, numAddressable]()
    {
        for (unsigned int i = 0; i < geoset.getNumPrimitiveSets(); ++i)
        {
            const kiv::PrimitiveSet* pset = geoset.getPrimitiveSet(i);
            unsigned int badIndex = 0;
            if (pset && isSurfaceMode(pset->getMode()) && !indicesBelow(*pset, numAddressable) &&
                detail::findIndexBeyond(*pset, numAddressable, badIndex))
            {
                kiv::notify(kiv::WARN) << "SmoothingVisitor::smooth(): primitive set " << i << " refers to vertex "
                                       << badIndex << " of " << numAddressable << "; geometry left unchanged" << std::endl;
                return true;
            }
        }
        return false;
    };
    // Index lists walked directly (no vertex indices) are checked during the walk, which
    // only adds to the accumulator's own sums; everything else is checked here.
    for (unsigned int i = 0; i < geoset.getNumPrimitiveSets(); ++i)
    {
        const kiv::PrimitiveSet* pset = geoset.getPrimitiveSet(i);
        if (!pset || !isSurfaceMode(pset->getMode())) continue;
        const bool checkedInWalk = !vertexIndices && isElementList(*pset);
        unsigned int badIndex = 0;
        if (!checkedInWalk && !indicesBelow(*pset, numAddressable) &&
            detail::findIndexBeyond(*pset, numAddressable, badIndex))
        {
            reportIndexBeyond();
            return;
        }
    }
    // Grouping also tells whether every position is finite (reported after the index checks,
    // by the first non-finite vertex).
    const kiv::Vec3* positions = &coords->front();
    detail::SmoothNormalAccumulator accumulator(positions, numVertices);
    // Without vertex indices, index lists and checked ranges are walked directly (the same
    // triangles in the same order as kiv::TriangleFunctor gives them; index lists checked
    // as they go); everything else goes through the functor.
    bool indicesInRange = true;
    kiv::TriangleFunctor<SmoothTriangleOperator> collector;
    collector._vertexBase = positions;
    collector._accumulator = &accumulator;
    if (vertexIndices)
    {
        geoset.accept(collector);
    }
    else
    {
        collector.setVertexArray(numVertices, positions);
        auto add = [&accumulator](unsigned int a, unsigned int b, unsigned int c) { accumulator.addTriangleNormal(a, b, c); };
        const unsigned int limit = numVertices;
        for (const kiv::ref_ptr<kiv::PrimitiveSet>& pset : geoset.getPrimitiveSetList())
        {
            if (!pset.valid()) continue;
            const GLenum mode = pset->getMode();
            switch (pset->getType())
            {
                case kiv::PrimitiveSet::DrawElementsUIntPrimitiveType:
                    indicesInRange &= walkCheckedElements(mode, *static_cast<const kiv::DrawElementsUInt*>(pset.get()), limit, add);
                    break;
                case kiv::PrimitiveSet::DrawElementsUShortPrimitiveType:
                    indicesInRange &= walkCheckedElements(mode, *static_cast<const kiv::DrawElementsUShort*>(pset.get()), limit, add);
                    break;
                case kiv::PrimitiveSet::DrawElementsUBytePrimitiveType:
                    indicesInRange &= walkCheckedElements(mode, *static_cast<const kiv::DrawElementsUByte*>(pset.get()), limit, add);
                    break;
                case kiv::PrimitiveSet::DrawArraysPrimitiveType:
                {
                    const kiv::DrawArrays& da = *static_cast<const kiv::DrawArrays*>(pset.get());
                    if (isSurfaceMode(mode) && da.getCount() > 0 && da.getFirst() >= 0)
                    {
                        // Checked above: first + count <= numVertices.
                        const unsigned int first = static_cast<unsigned int>(da.getFirst());
                        kiv::detail::forEachTriangle(mode, static_cast<unsigned int>(da.getCount()),
                                                     [first](unsigned int pos) { return first + pos; }, add);
                    }
                    else
                    {
                        pset->accept(collector);
                    }
                    break;
                }
                default:
                    pset->accept(collector);
                    break;
            }
        }
    }

    if (!indicesInRange)
    {
        reportIndexBeyond();
        return;
    }
    if (!accumulator.allFinite())
    {
        for (unsigned int i = 0; i < numVertices; ++i)
        {
            if (!detail::isFinite(positions[i]))
            {
                kiv::notify(kiv::WARN) << "SmoothingVisitor::smooth(): vertex " << i
                                       << " has non-finite coordinates; geometry left unchanged" << std::endl;
                return;
            }
        }
    }

    kiv::ref_ptr<kiv::Vec3Array> normals = new kiv::Vec3Array(numVertices);
    accumulator.spreadNormals(&normals->front());

    geoset.setNormalArray(normals.get());
    geoset.setNormalIndices(geoset.getVertexIndices());
    geoset.setNormalBinding(kiv::Geometry::BIND_PER_VERTEX);
    geoset.dirtyDisplayList();
}

void SmoothingVisitor::apply(kiv::Geode& geode)
{
    for (unsigned int i = 0; i < geode.getNumDrawables(); ++i)
    {
        kiv::Geometry* geometry = dynamic_cast<kiv::Geometry*>(geode.getDrawable(i));
        if (geometry) smooth(*geometry);
    }
}

}
