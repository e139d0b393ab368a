// Input checks shared by the geometry passes: vertex indices of a primitive set against
// the vertex count, and whether a geometry uses attribute index arrays. O(indices) and
// O(attributes) respectively.

#include "GeometryChecks.h"

namespace kivUtil {
namespace detail {

namespace {

// Scans a typed index list front to back and stops at the first entry that is not below
// numVertices. With 6 vertices, the list 0, 5, 9, 7 gives badIndex 9 and the 7 is not looked at.
// An empty list passes, and badIndex keeps its old value when the result is false.
template<class DrawElementsT>
bool findElementBeyond(const DrawElementsT& elements, unsigned int numVertices, unsigned int& badIndex)
{
    for (auto index : elements)
    {
        if (static_cast<unsigned int>(index) >= numVertices)
        {
            badIndex = index;
            return true;
        }
    }
    return false;
}

}

// Picks the check by the type tag, which must match the real class because the downcasts are
// static. Ranges are tested by their end, index lists entry by entry. Callers should go by the
// return value: badIndex is written only when it is true.
bool findIndexBeyond(const kiv::PrimitiveSet& pset, unsigned int numVertices, unsigned int& badIndex)
{
    switch (pset.getType())
    {
        case kiv::PrimitiveSet::DrawArraysPrimitiveType:
        {
            const kiv::DrawArrays& da = static_cast<const kiv::DrawArrays&>(pset);
            // Tested before the start, so an empty range passes even with a negative first.
            if (da.getCount() <= 0) return false;
            if (da.getFirst() < 0)
            {
                // The cast wraps: a first of -1 is reported as 4294967295.
                badIndex = static_cast<unsigned int>(da.getFirst());
                return true;
            }
            // Added in 64 bits because the sum can exceed GLint, as with first 2000000000 and
            // count 200000000. The end is exclusive: first 4 with count 4 fits 8 vertices, while
            // first 4 with count 6 ends at 10 and reports 9, the last index of the range.
            const unsigned long long end = static_cast<unsigned long long>(da.getFirst()) +
                                           static_cast<unsigned long long>(da.getCount());
            if (end > numVertices)
            {
                badIndex = static_cast<unsigned int>(end - 1);
                return true;
            }
            return false;
        }
        case kiv::PrimitiveSet::DrawArrayLengthsPrimitiveType:
        {
            const kiv::DrawArrayLengths& dal = static_cast<const kiv::DrawArrayLengths&>(pset);
            if (dal.getFirst() < 0)
            {
                badIndex = static_cast<unsigned int>(dal.getFirst());
                return true;
            }
            unsigned long long end = static_cast<unsigned long long>(dal.getFirst());
            for (GLsizei length : dal)
            {
                // The reported index is where the bad run would start, so it can lie below
                // numVertices: first 0 with lengths 3, -1 gives 3.
                if (length < 0)
                {
                    badIndex = static_cast<unsigned int>(end);
                    return true;
                }
                end += static_cast<unsigned long long>(length);
            }
            // The second condition lets a set without any vertices pass wherever it starts. It
            // also keeps end - 1 from naming an index before first.
            if (end > numVertices && end > static_cast<unsigned long long>(dal.getFirst()))
            {
                badIndex = static_cast<unsigned int>(end - 1);
                return true;
            }
            return false;
        }
        case kiv::PrimitiveSet::DrawElementsUBytePrimitiveType:
            return findElementBeyond(static_cast<const kiv::DrawElementsUByte&>(pset), numVertices, badIndex);
        case kiv::PrimitiveSet::DrawElementsUShortPrimitiveType:
            return findElementBeyond(static_cast<const kiv::DrawElementsUShort&>(pset), numVertices, badIndex);
        case kiv::PrimitiveSet::DrawElementsUIntPrimitiveType:
            return findElementBeyond(static_cast<const kiv::DrawElementsUInt&>(pset), numVertices, badIndex);
        default:
        {
            // Kinds without a case of their own are read through the general index(pos) interface.
            const unsigned int n = pset.getNumIndices();
            for (unsigned int pos = 0; pos < n; ++pos)
            {
                if (pset.index(pos) >= numVertices)
                {
                    badIndex = pset.index(pos);
                    return true;
                }
            }
            return false;
        }
    }
}

bool hasAnyIndexArray(const kiv::Geometry& geometry)
{
    if (geometry.getVertexIndices() || geometry.getNormalIndices() || geometry.getColorIndices() ||
        geometry.getSecondaryColorIndices() || geometry.getFogCoordIndices())
        return true;
    // An entry in the list may carry an array without indices, so each one is tested rather than
    // the list being non-empty.
    for (const kiv::Geometry::ArrayData& data : geometry.getTexCoordArrayList())
        if (data.indices.valid()) return true;
    for (const kiv::Geometry::ArrayData& data : geometry.getVertexAttribArrayList())
        if (data.indices.valid()) return true;
    return false;
}

}
}
