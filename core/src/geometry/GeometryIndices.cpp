// Geometry: shared arrays and indices. Whether a geometry suits optimization, duplicating arrays
// shared with other geometries, and copying to a geometry with every index array resolved.
#include <kiv/Geometry>

#include "GeometryInternal.h"

#include <kiv/GLExtensions>
#include <kiv/Notify>
#include <kiv/RenderInfo>
#include <kiv/State>

#include <algorithm>
#include <sstream>
#include <string>

namespace kiv {

using namespace geometry_detail;

// ---- sharing and indices ----

bool Geometry::suitableForOptimization() const
{
    bool indexed = false;
    forEachAttribute(*this, [&indexed](Role, unsigned int, const ArrayData& data)
    {
        if (data.indices.valid()) indexed = true;
    });
    return indexed;
}

bool Geometry::containsSharedArrays() const
{
    bool shared = false;
    forEachAttribute(*this, [&shared](Role, unsigned int, const ArrayData& data)
    {
        if (data.array.valid() && data.array->referenceCount() > 1) shared = true;
        if (data.indices.valid() && data.indices->referenceCount() > 1) shared = true;
    });
    return shared;
}

void Geometry::duplicateSharedArrays()
{
    forEachAttribute(*this, [](Role, unsigned int, ArrayData& data)
    {
        makeUnshared(data.array);
        makeUnshared(data.indices);
    });
    dataChanged();
}

namespace {

/** A new array of the kind of source holding source[indices[k]] for every k; positions out
  * of range give a value-initialised element and set bad. */
ref_ptr<Array> expandThroughIndices(const Array& source, const IndexArray& indices, bool& bad)
{
    ref_ptr<Array> result = dynamic_cast<Array*>(source.cloneType());
    if (!result.valid()) return result;
    result->setName(source.getName());
    result->setDataVariance(source.getDataVariance());
    const unsigned int count = indices.getNumElements();
    for (unsigned int k = 0; k < count; ++k)
    {
        if (!result->appendElementOf(source, indices.index(k)))
        {
            bad = true;
            result->resizeArray(result->getNumElements() + 1);
        }
    }
    return result;
}

}

void Geometry::copyToAndOptimize(Geometry& target)
{
    if (&target != this)
    {
        target._vertexData = _vertexData;
        target._normalData = _normalData;
        target._colorData = _colorData;
        target._secondaryColorData = _secondaryColorData;
        target._fogCoordData = _fogCoordData;
        target._texCoordList = _texCoordList;
        target._vertexAttribList = _vertexAttribList;
        target._primitives = _primitives;
    }

    // Every indexed attribute becomes a plain array holding its values in the order the
    // index array gives them; its binding is kept. The vertex indices define the vertex
    // stream, so per-vertex attributes without indices of their own stay as they are.
    bool bad = false;
    std::string badSlots;
    forEachAttribute(target, [&bad, &badSlots](Role role, unsigned int unit, ArrayData& data)
    {
        if (!data.indices.valid()) return;
        if (!data.array.valid())
        {
            data.indices = nullptr;
            return;
        }
        bool slotBad = false;
        ref_ptr<Array> expanded = expandThroughIndices(*data.array, *data.indices, slotBad);
        if (!expanded.valid()) return;
        if (slotBad)
        {
            bad = true;
            if (!badSlots.empty()) badSlots += ", ";
            badSlots += slotName(role, unit);
        }
        data.array = expanded;
        data.indices = nullptr;
    });
    if (bad)
    {
        notify(WARN) << "Warning: Geometry::copyToAndOptimize(): out-of-range indices in the " << badSlots
                     << " index array(s); default values used for them" << std::endl;
    }
    target.dataChanged();
    target.dirtyBound();
}

}
