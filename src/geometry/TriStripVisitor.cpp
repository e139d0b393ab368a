// Triangle strips for geometries: weld vertices equal in every per-vertex attribute, collect
// the surface primitives as one indexed triangle list over the distinct vertices, strip it
// (tristripper/tri_stripper.cpp), compact the per-vertex arrays and replace the primitive
// sets by the strips, the leftover triangle list and optionally quads.
//
// Cost for n vertices, a attributes and t triangles: the weld sorts the vertex indices with
// an attribute-by-attribute comparison, O(a n log n); collecting is O(t); stripping
// O(t log t); compaction O(a n). Memory O(n + t).
//
// Input: any bindings except per primitive and per primitive set (those values could not
// follow the primitives into strips); every per-vertex array at least as long as the vertex
// array and every primitive inside it, otherwise the geometry is left unchanged with a
// warning. Degenerate triangles are kept. The geometry is changed only once the stripper has
// succeeded.

#include <kivUtil/TriStripVisitor>

#include "GeometryChecks.h"
#include "tristripper/tri_stripper.h"

#include <kiv/Array>
#include <kiv/Notify>
#include <kiv/PrimitiveSet>
#include <kiv/TriangleIndexFunctor>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace kivUtil {

namespace {

bool isSurfaceMode(GLenum mode)
{
    return mode >= GL_TRIANGLES && mode <= GL_POLYGON;
}

bool isPerPrimitive(kiv::Geometry::AttributeBinding binding)
{
    return binding == kiv::Geometry::BIND_PER_PRIMITIVE || binding == kiv::Geometry::BIND_PER_PRIMITIVE_SET;
}

/** The per-vertex arrays of a geometry, in a fixed order, compared element by element: two
  * vertices are equal when every array holds equal elements for them. */
class AttributeComparator
{
    public:
        explicit AttributeComparator(kiv::Geometry& geometry)
        {
            add(geometry.getVertexArray(), "vertex");
            if (geometry.getNormalBinding() == kiv::Geometry::BIND_PER_VERTEX) add(geometry.getNormalArray(), "normal");
            if (geometry.getColorBinding() == kiv::Geometry::BIND_PER_VERTEX) add(geometry.getColorArray(), "colour");
            if (geometry.getSecondaryColorBinding() == kiv::Geometry::BIND_PER_VERTEX)
                add(geometry.getSecondaryColorArray(), "secondary colour");
            if (geometry.getFogCoordBinding() == kiv::Geometry::BIND_PER_VERTEX)
                add(geometry.getFogCoordArray(), "fog coordinate");
            for (unsigned int unit = 0; unit < geometry.getNumTexCoordArrays(); ++unit)
                add(geometry.getTexCoordArray(unit), "texture coordinate");
            for (unsigned int i = 0; i < geometry.getNumVertexAttribArrays(); ++i)
                if (geometry.getVertexAttribBinding(i) == kiv::Geometry::BIND_PER_VERTEX)
                    add(geometry.getVertexAttribArray(i), "vertex attribute");
        }

        /** The first array (by its kind's name) holding fewer than count elements, or null. */
        const char* findShortArray(unsigned int count, unsigned int& size) const
        {
            for (std::size_t k = 0; k < _arrays.size(); ++k)
            {
                if (_arrays[k]->getNumElements() < count)
                {
                    size = _arrays[k]->getNumElements();
                    return _names[k];
                }
            }
            return nullptr;
        }

        int compare(unsigned int lhs, unsigned int rhs) const
        {
            for (const kiv::Array* array : _arrays)
            {
                const int result = array->compare(lhs, rhs);
                if (result != 0) return result;
            }
            return 0;
        }

        bool operator()(unsigned int lhs, unsigned int rhs) const { return compare(lhs, rhs) < 0; }

        void accept(kiv::ArrayVisitor& visitor)
        {
            for (kiv::Array* array : _arrays) array->accept(visitor);
        }

    private:
        void add(kiv::Array* array, const char* name)
        {
            if (!array) return;
            _arrays.push_back(array);
            _names.push_back(name);
        }

        std::vector<kiv::Array*> _arrays;
        std::vector<const char*> _names;
};

/** Moves element remapping[i] to position i for every i and cuts the array to the size of
  * remapping (remapping[i] >= i, so no element is overwritten before it is read). Every
  * array kind is remapped, so no per-vertex array falls out of step with the vertices. */
class RemapArray : public kiv::ArrayVisitor
{
    public:
        explicit RemapArray(const std::vector<unsigned int>& remapping) : _remapping(remapping) {}

        void apply(kiv::Array&) override {}
        void apply(kiv::ByteArray& array) override { remap(array); }
        void apply(kiv::ShortArray& array) override { remap(array); }
        void apply(kiv::IntArray& array) override { remap(array); }
        void apply(kiv::UByteArray& array) override { remap(array); }
        void apply(kiv::UShortArray& array) override { remap(array); }
        void apply(kiv::UIntArray& array) override { remap(array); }
        void apply(kiv::FloatArray& array) override { remap(array); }
        void apply(kiv::DoubleArray& array) override { remap(array); }
        void apply(kiv::Vec2bArray& array) override { remap(array); }
        void apply(kiv::Vec3bArray& array) override { remap(array); }
        void apply(kiv::Vec4bArray& array) override { remap(array); }
        void apply(kiv::Vec2sArray& array) override { remap(array); }
        void apply(kiv::Vec3sArray& array) override { remap(array); }
        void apply(kiv::Vec4sArray& array) override { remap(array); }
        void apply(kiv::Vec4ubArray& array) override { remap(array); }
        void apply(kiv::Vec2Array& array) override { remap(array); }
        void apply(kiv::Vec3Array& array) override { remap(array); }
        void apply(kiv::Vec4Array& array) override { remap(array); }
        void apply(kiv::Vec2dArray& array) override { remap(array); }
        void apply(kiv::Vec3dArray& array) override { remap(array); }
        void apply(kiv::Vec4dArray& array) override { remap(array); }

    private:
        template<class ArrayT>
        void remap(ArrayT& array)
        {
            for (std::size_t i = 0; i < _remapping.size(); ++i)
                if (_remapping[i] != i) array[i] = array[_remapping[i]];
            array.erase(array.begin() + static_cast<std::ptrdiff_t>(_remapping.size()), array.end());
            array.dirty();
        }

        const std::vector<unsigned int>& _remapping;
};

/** Collects triangles as vertex indices, mapped through _indexMap when it is set. */
struct MyTriangleOperator
{
    std::vector<unsigned int> _indexMap;
    std::vector<unsigned int> _triangleIndices;

    void operator()(unsigned int p1, unsigned int p2, unsigned int p3)
    {
        if (_indexMap.empty())
        {
            _triangleIndices.push_back(p1);
            _triangleIndices.push_back(p2);
            _triangleIndices.push_back(p3);
        }
        else
        {
            _triangleIndices.push_back(_indexMap[p1]);
            _triangleIndices.push_back(_indexMap[p2]);
            _triangleIndices.push_back(_indexMap[p3]);
        }
    }
};

typedef kiv::TriangleIndexFunctor<MyTriangleOperator> MyTriangleIndexFunctor;

bool isConsecutive(const std::vector<unsigned int>& indices)
{
    for (std::size_t i = 1; i < indices.size(); ++i)
        if (indices[i - 1] + 1 != indices[i]) return false;
    return true;
}

/** The narrowest fitting of DrawArrays, DrawElementsUShort and DrawElementsUInt that draws
  * indices with mode. */
kiv::PrimitiveSet* makePrimitiveSet(GLenum mode, const std::vector<unsigned int>& indices)
{
    if (!indices.empty() && isConsecutive(indices))
        return new kiv::DrawArrays(mode, static_cast<GLint>(indices.front()), static_cast<GLsizei>(indices.size()));

    const unsigned int largest = indices.empty() ? 0u : *std::max_element(indices.begin(), indices.end());
    if (largest < 65536)
    {
        kiv::DrawElementsUShort* elements = new kiv::DrawElementsUShort(mode);
        elements->reserve(indices.size());
        for (unsigned int index : indices) elements->push_back(static_cast<GLushort>(index));
        return elements;
    }
    kiv::DrawElementsUInt* elements = new kiv::DrawElementsUInt(mode);
    elements->reserve(indices.size());
    for (unsigned int index : indices) elements->push_back(index);
    return elements;
}

/** Appends to out the point or line set pset with its vertices moved through mapping (old
  * vertex -> compacted vertex). A set the mapping leaves unchanged is kept as it is; index
  * lists are rewritten in a copy (the set may be shared with other geometries); vertex
  * ranges become index lists unless they stay ranges. */
void appendRemappedSet(kiv::PrimitiveSet* pset, const std::vector<unsigned int>& mapping,
                       kiv::Geometry::PrimitiveSetList& out)
{
    const unsigned int numIndices = pset->getNumIndices();
    bool identity = true;
    for (unsigned int pos = 0; pos < numIndices && identity; ++pos)
        identity = mapping[pset->index(pos)] == pset->index(pos);
    if (identity)
    {
        out.push_back(pset);
        return;
    }

    if (kiv::DrawElements* elements = pset->getDrawElements())
    {
        kiv::ref_ptr<kiv::DrawElements> copy =
            static_cast<kiv::DrawElements*>(elements->clone(kiv::CopyOp::DEEP_COPY_ALL));
        // A compacted vertex never comes after its old position, so every index still
        // fits the list's type.
        for (unsigned int pos = 0; pos < numIndices; ++pos) copy->setElement(pos, mapping[elements->index(pos)]);
        out.push_back(copy.get());
        return;
    }

    auto appendRun = [&](GLint first, GLsizei count)
    {
        std::vector<unsigned int> indices;
        indices.reserve(static_cast<std::size_t>(count));
        for (GLsizei k = 0; k < count; ++k) indices.push_back(mapping[static_cast<unsigned int>(first + k)]);
        kiv::ref_ptr<kiv::PrimitiveSet> run = makePrimitiveSet(pset->getMode(), indices);
        run->setName(pset->getName());
        out.push_back(run);
    };

    if (pset->getType() == kiv::PrimitiveSet::DrawArraysPrimitiveType)
    {
        const kiv::DrawArrays* arrays = static_cast<const kiv::DrawArrays*>(pset);
        appendRun(arrays->getFirst(), arrays->getCount());
    }
    else if (pset->getType() == kiv::PrimitiveSet::DrawArrayLengthsPrimitiveType)
    {
        // Each length is a primitive of its own (a line strip or loop must not run into the
        // next), so each becomes a set.
        const kiv::DrawArrayLengths* lengths = static_cast<const kiv::DrawArrayLengths*>(pset);
        GLint first = lengths->getFirst();
        for (GLsizei length : *lengths)
        {
            if (length > 0) appendRun(first, length);
            first += length;
        }
    }
    else
    {
        std::vector<unsigned int> indices;
        for (unsigned int pos = 0; pos < numIndices; ++pos) indices.push_back(mapping[pset->index(pos)]);
        kiv::ref_ptr<kiv::PrimitiveSet> list = makePrimitiveSet(pset->getMode(), indices);
        list->setName(pset->getName());
        out.push_back(list);
    }
}

/** Strip output with the stripper's exceptions turned into warnings; false after one. */
bool runStripper(const std::vector<unsigned int>& triangles, unsigned int cacheSize, unsigned int minStripSize,
                 triangle_stripper::primitives_vector& out)
{
    try
    {
        triangle_stripper::tri_stripper stripper(triangles);
        stripper.setCacheSize(cacheSize);
        stripper.setMinStripSize(minStripSize);
        stripper.makeStrips(&out);
        return true;
    }
    catch (const char* text)
    {
        kiv::notify(kiv::WARN) << "Warning: '" << text << "' exception thrown from triangle_stripper" << std::endl;
    }
    catch (const triangle_stripper::tri_stripper::triangles_indices_error&)
    {
        kiv::notify(kiv::WARN) << "Warning: triangles_indices_error exception thrown from triangle_stripper" << std::endl;
    }
    catch (...)
    {
        kiv::notify(kiv::WARN) << "Warning: Unhandled exception thrown from triangle_stripper" << std::endl;
    }
    return false;
}

/** Appends one GL_QUADS set holding every 4-index strip (a, b, c, d) as the quad (a, b, d, c),
  * ordered by smallest index, each rotated to start at it. */
void appendQuads(const triangle_stripper::primitives_vector& strips, kiv::Geometry::PrimitiveSetList& out)
{
    std::multimap<unsigned int, std::vector<unsigned int>> quadsBySmallest;
    for (const triangle_stripper::output_primitive& group : strips)
    {
        if (group.type != triangle_stripper::TRIANGLE_STRIP || group.indices.size() != 4) continue;
        const std::vector<unsigned int>& s = group.indices;
        std::vector<unsigned int> quad{s[0], s[1], s[3], s[2]};
        quadsBySmallest.emplace(*std::min_element(quad.begin(), quad.end()), quad);
    }
    if (quadsBySmallest.empty()) return;

    std::vector<unsigned int> list;
    list.reserve(quadsBySmallest.size() * 4);
    for (const auto& entry : quadsBySmallest)
    {
        const std::vector<unsigned int>& quad = entry.second;
        const std::size_t p = static_cast<std::size_t>(std::min_element(quad.begin(), quad.end()) - quad.begin());
        for (std::size_t k = 0; k < 4; ++k) list.push_back(quad[(p + k) % 4]);
    }
    out.push_back(makePrimitiveSet(GL_QUADS, list));
}

}

TriStripVisitor::TriStripVisitor(Optimizer* optimizer)
    : BaseOptimizerVisitor(optimizer, Optimizer::TRISTRIP_GEOMETRY),
      _cacheSize(16),
      _minStripSize(2),
      _generateFourPointPrimitivesQuads(false)
{
}

TriStripVisitor::~TriStripVisitor()
{
}

void TriStripVisitor::apply(kiv::Geode& geode)
{
    for (unsigned int i = 0; i < geode.getNumDrawables(); ++i)
    {
        kiv::Geometry* geometry = geode.getDrawable(i) ? geode.getDrawable(i)->asGeometry() : nullptr;
        if (geometry) _geometries.insert(geometry);
    }
}

void TriStripVisitor::stripify()
{
    for (kiv::Geometry* geometry : _geometries) stripify(*geometry);
}

void TriStripVisitor::stripify(kiv::Geometry& geom)
{
    if (isPerPrimitive(geom.getNormalBinding()) || isPerPrimitive(geom.getColorBinding()) ||
        isPerPrimitive(geom.getSecondaryColorBinding()) || isPerPrimitive(geom.getFogCoordBinding()))
        return;
    // Per-primitive vertex attributes could not follow their primitives into strips either.
    for (unsigned int i = 0; i < geom.getNumVertexAttribArrays(); ++i)
        if (geom.getVertexAttribArray(i) && isPerPrimitive(geom.getVertexAttribBinding(i))) return;

    if (!geom.getVertexArray() || geom.getVertexArray()->getNumElements() < 3) return;

    if (geom.suitableForOptimization())
    {
        kiv::notify(kiv::INFO) << "TriStripVisitor::stripify(Geometry&): Removing attribute indices" << std::endl;
        geom.copyToAndOptimize(geom);
    }

    unsigned int numSurfacePrimitives = 0;
    for (const kiv::ref_ptr<kiv::PrimitiveSet>& pset : geom.getPrimitiveSetList())
        if (pset.valid() && isSurfaceMode(pset->getMode())) ++numSurfacePrimitives;
    if (numSurfacePrimitives == 0) return;

    const unsigned int numVertices = geom.getVertexArray()->getNumElements();
    AttributeComparator comparator(geom);

    // Welding compares every per-vertex array at every vertex, and the strips address the
    // compacted arrays: a short array or an index beyond the vertices would give wrong
    // vertices, so such geometries are left as they are.
    unsigned int shortSize = 0;
    if (const char* shortArray = comparator.findShortArray(numVertices, shortSize))
    {
        kiv::notify(kiv::WARN) << "TriStripVisitor::stripify(Geometry&): " << shortArray << " array has "
                               << shortSize << " elements for " << numVertices
                               << " vertices; geometry left unchanged" << std::endl;
        return;
    }
    for (const kiv::ref_ptr<kiv::PrimitiveSet>& pset : geom.getPrimitiveSetList())
    {
        unsigned int badIndex = 0;
        if (pset.valid() && detail::findIndexBeyond(*pset, numVertices, badIndex))
        {
            kiv::notify(kiv::WARN) << "TriStripVisitor::stripify(Geometry&): vertex index " << badIndex
                                   << " is beyond the " << numVertices << " vertices; geometry left unchanged"
                                   << std::endl;
            return;
        }
    }

    // Weld: sorting brings vertices equal in every attribute next to each other.
    std::vector<unsigned int> indices(numVertices);
    for (unsigned int i = 0; i < numVertices; ++i) indices[i] = i;
    std::sort(indices.begin(), indices.end(), comparator);

    unsigned int numUnique = 1;
    for (unsigned int i = 1, lastUnique = 0; i < numVertices; ++i)
    {
        if (comparator.compare(indices[lastUnique], indices[i]) != 0)
        {
            lastUnique = i;
            ++numUnique;
        }
    }

    // Each run of equal vertices is represented by its smallest vertex index.
    std::vector<unsigned int> remapDuplicates(numVertices);
    for (unsigned int runStart = 0; runStart < numVertices;)
    {
        unsigned int runEnd = runStart + 1;
        while (runEnd < numVertices && comparator.compare(indices[runStart], indices[runEnd]) == 0) ++runEnd;
        const unsigned int smallest = *std::min_element(indices.begin() + runStart, indices.begin() + runEnd);
        for (unsigned int k = runStart; k < runEnd; ++k) remapDuplicates[indices[k]] = smallest;
        runStart = runEnd;
    }

    // Kept vertices keep their relative order; duplicates follow their representative.
    std::vector<unsigned int> finalMapping(numVertices);
    std::vector<unsigned int> newIndices;
    newIndices.reserve(numUnique);
    for (unsigned int v = 0; v < numVertices; ++v)
    {
        if (remapDuplicates[v] == v)
        {
            finalMapping[v] = static_cast<unsigned int>(newIndices.size());
            newIndices.push_back(v);
        }
    }
    for (unsigned int v = 0; v < numVertices; ++v)
        if (remapDuplicates[v] != v) finalMapping[v] = finalMapping[remapDuplicates[v]];

    MyTriangleIndexFunctor taf;
    taf._indexMap = finalMapping;

    std::vector<kiv::PrimitiveSet*> nonSurfaceSets;
    for (const kiv::ref_ptr<kiv::PrimitiveSet>& pset : geom.getPrimitiveSetList())
    {
        if (!pset.valid()) continue;
        if (isSurfaceMode(pset->getMode())) pset->accept(taf);
        else nonSurfaceSets.push_back(pset.get());
    }

    const std::vector<unsigned int>& triangles = taf._triangleIndices;
    const float ratio = static_cast<float>(triangles.size()) / static_cast<float>(numUnique);
    kiv::notify(kiv::INFO) << "TriStripVisitor::stripify(Geometry&): Number of indices" << triangles.size()
                           << " numUnique" << numUnique << std::endl;
    kiv::notify(kiv::INFO) << "TriStripVisitor::stripify(Geometry&):     ratio indices/numUnique" << ratio
                           << std::endl;

    if (triangles.empty() || ratio < 1.0f)
    {
        kiv::notify(kiv::INFO) << "TriStripVisitor::stripify(Geometry&):     not doing tri strip *****************"
                               << std::endl;
        return;
    }
    kiv::notify(kiv::INFO) << "TriStripVisitor::stripify(Geometry&):     doing tri strip" << std::endl;

    // Strip before anything changes, so a stripper error leaves the geometry as it was.
    triangle_stripper::primitives_vector outPrimitives;
    if (!runStripper(triangles, _cacheSize, _minStripSize, outPrimitives)) return;

    kiv::Geometry::PrimitiveSetList newPrimitives;
    newPrimitives.reserve(geom.getNumPrimitiveSets());
    for (kiv::PrimitiveSet* pset : nonSurfaceSets) appendRemappedSet(pset, finalMapping, newPrimitives);

    if (_generateFourPointPrimitivesQuads)
    {
        kiv::notify(kiv::WARN) << "Collecting all quads" << std::endl;
        appendQuads(outPrimitives, newPrimitives);
    }

    for (const triangle_stripper::output_primitive& group : outPrimitives)
    {
        if (_generateFourPointPrimitivesQuads && group.indices.size() == 4) continue;
        const GLenum mode = group.type == triangle_stripper::TRIANGLE_STRIP ? GL_TRIANGLE_STRIP : GL_TRIANGLES;
        newPrimitives.push_back(makePrimitiveSet(mode, group.indices));
    }

    RemapArray remapArray(newIndices);
    comparator.accept(remapArray);

    geom.setPrimitiveSetList(newPrimitives);
    geom.dirtyDisplayList();
}

}
