// Geometry: the data model. Indexed vertex attributes with their bindings, texture-coordinate
// and generic attribute slots, primitive sets and counts. Consistency, drawing, bounds and
// functors each live in a file of their own (GeometryBindings, GeometryDraw, GeometryBound,
// GeometryFunctors, GeometryIndices), over the helpers of GeometryInternal.h.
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

// ---- ArrayData ----

Geometry::ArrayData::ArrayData(const ArrayData& data, const CopyOp& copyop)
    : array(copyop(data.array.get())),
      binding(data.binding),
      normalize(data.normalize)
{
    if (data.indices.valid())
    {
        // The copy operation may return the original, a new object or null, and the static type is
        // only Array, so the index type has to be checked again.
        Array* copied = copyop(data.indices.get());
        indices = dynamic_cast<IndexArray*>(copied);
        // A copy of the wrong type has no owner yet. Taking and dropping a reference deletes a
        // fresh one (0, 1, 0) but leaves a shared one alive (1, 2, 1).
        if (!indices.valid() && copied) { copied->ref(); copied->unref(); }
    }
}

// Assignment shares the arrays by reference, unlike the copying constructor, which lets the CopyOp
// decide.
Geometry::ArrayData& Geometry::ArrayData::operator=(const ArrayData& rhs)
{
    if (&rhs == this) return *this;
    array = rhs.array;
    indices = rhs.indices;
    binding = rhs.binding;
    normalize = rhs.normalize;
    return *this;
}

// ---- construction ----

Geometry::Geometry()
    : _fastPathUsed(false), _checkedStamp(0), _checkedStampValid(false), _checkedDrawFlags(0)
{
    _vertexData.binding = BIND_PER_VERTEX;
}

// The consistency results are not carried over: the checked stamp starts out invalid, so the copy
// has to be checked on its own.
Geometry::Geometry(const Geometry& geometry, const CopyOp& copyop)
    : Drawable(geometry, copyop),
      _vertexData(geometry._vertexData, copyop),
      _normalData(geometry._normalData, copyop),
      _colorData(geometry._colorData, copyop),
      _secondaryColorData(geometry._secondaryColorData, copyop),
      _fogCoordData(geometry._fogCoordData, copyop),
      _fastPathUsed(false), _checkedStamp(0), _checkedStampValid(false), _checkedDrawFlags(0)
{
    for (const ref_ptr<PrimitiveSet>& ps : geometry._primitives)
    {
        PrimitiveSet* copied = copyop(ps.get());
        // Null results are dropped, which keeps the list free of null entries; the counting
        // methods dereference its entries without a test.
        if (copied) _primitives.push_back(copied);
    }
    for (const ArrayData& data : geometry._texCoordList) _texCoordList.push_back(ArrayData(data, copyop));
    for (const ArrayData& data : geometry._vertexAttribList) _vertexAttribList.push_back(ArrayData(data, copyop));
}

Geometry::~Geometry()
{
}

bool Geometry::empty() const
{
    return !_vertexData.array.valid() || _vertexData.array->getNumElements() == 0 || _primitives.empty();
}

// Common tail of the setters: recorded lists and the last consistency check no longer match the
// data. The bound is left alone, so setters that touch vertices or primitive sets call
// dirtyBound() as well.
void Geometry::dataChanged()
{
    Drawable::dirtyDisplayList();
    _checkedStampValid = false;
}

// ---- attribute setters ----

void Geometry::setVertexArray(Array* array)
{
    _vertexData.array = array;
    // Vertices are bound per vertex whatever is assigned, and setVertexData() likewise overrides
    // the binding it is given. Existing indices stay in place when the array is replaced.
    _vertexData.binding = BIND_PER_VERTEX;
    dataChanged();
    dirtyBound();
}

void Geometry::setVertexIndices(IndexArray* array)
{
    _vertexData.indices = array;
    dataChanged();
    dirtyBound();
}

void Geometry::setVertexData(const ArrayData& arrayData)
{
    _vertexData = arrayData;
    _vertexData.binding = BIND_PER_VERTEX;
    dataChanged();
    dirtyBound();
}

// For Normal this generates setNormalBinding(), setNormalArray(), setNormalIndices() and
// setNormalData() over _normalData. Setting an array does not touch its binding, so the caller has
// to set both. The bound is not dirtied because these attributes do not move vertices.
#define KIV_GEOMETRY_ATTRIBUTE_SETTERS(Name, member) \
    void Geometry::set##Name##Binding(AttributeBinding ab) { member.binding = ab; dataChanged(); } \
    void Geometry::set##Name##Array(Array* array) { member.array = array; dataChanged(); } \
    void Geometry::set##Name##Indices(IndexArray* array) { member.indices = array; dataChanged(); } \
    void Geometry::set##Name##Data(const ArrayData& arrayData) { member = arrayData; dataChanged(); }

KIV_GEOMETRY_ATTRIBUTE_SETTERS(Normal, _normalData)
KIV_GEOMETRY_ATTRIBUTE_SETTERS(Color, _colorData)
KIV_GEOMETRY_ATTRIBUTE_SETTERS(SecondaryColor, _secondaryColorData)
KIV_GEOMETRY_ATTRIBUTE_SETTERS(FogCoord, _fogCoordData)

#undef KIV_GEOMETRY_ATTRIBUTE_SETTERS

namespace {

// Gives the const getters something to return by reference for a slot that does not exist, without
// growing the list.
const Geometry::ArrayData& emptyArrayData()
{
    static const Geometry::ArrayData s_empty;
    return s_empty;
}

}

void Geometry::setTexCoordArray(unsigned int unit, Array* array)
{
    // Clearing a unit that was never there does nothing; without this test, a null array for unit
    // 7 would create eight slots.
    if (!array && unit >= _texCoordList.size()) return;
    // Growing fills the gap with default slots: setting unit 3 in a list of one gives four
    // entries, with units 1 and 2 empty.
    if (_texCoordList.size() <= unit) _texCoordList.resize(unit + 1);
    _texCoordList[unit].array = array;
    // The binding follows the presence of the array, so callers do not set it for texture
    // coordinates.
    _texCoordList[unit].binding = array ? BIND_PER_VERTEX : BIND_OFF;
    dataChanged();
}

Array* Geometry::getTexCoordArray(unsigned int unit)
{
    return unit < _texCoordList.size() ? _texCoordList[unit].array.get() : nullptr;
}

const Array* Geometry::getTexCoordArray(unsigned int unit) const
{
    return unit < _texCoordList.size() ? _texCoordList[unit].array.get() : nullptr;
}

void Geometry::setTexCoordIndices(unsigned int unit, IndexArray* array)
{
    if (!array && unit >= _texCoordList.size()) return;
    if (_texCoordList.size() <= unit) _texCoordList.resize(unit + 1);
    _texCoordList[unit].indices = array;
    dataChanged();
}

IndexArray* Geometry::getTexCoordIndices(unsigned int unit)
{
    return unit < _texCoordList.size() ? _texCoordList[unit].indices.get() : nullptr;
}

const IndexArray* Geometry::getTexCoordIndices(unsigned int unit) const
{
    return unit < _texCoordList.size() ? _texCoordList[unit].indices.get() : nullptr;
}

void Geometry::setTexCoordData(unsigned int unit, const ArrayData& arrayData)
{
    if (_texCoordList.size() <= unit) _texCoordList.resize(unit + 1);
    _texCoordList[unit] = arrayData;
    // The binding inside arrayData is ignored and derived from the array, as in
    // setTexCoordArray().
    _texCoordList[unit].binding = arrayData.array.valid() ? BIND_PER_VERTEX : BIND_OFF;
    dataChanged();
}

// Creates the slot on demand, so even reading through the non-const overload can grow the list.
// Later growth may move the slots and invalidate the reference, and writing through it does not
// call dataChanged().
Geometry::ArrayData& Geometry::getTexCoordData(unsigned int unit)
{
    if (_texCoordList.size() <= unit) _texCoordList.resize(unit + 1);
    return _texCoordList[unit];
}

const Geometry::ArrayData& Geometry::getTexCoordData(unsigned int unit) const
{
    return unit < _texCoordList.size() ? _texCoordList[unit] : emptyArrayData();
}

void Geometry::setVertexAttribArray(unsigned int index, Array* array)
{
    if (!array && index >= _vertexAttribList.size()) return;
    if (_vertexAttribList.size() <= index) _vertexAttribList.resize(index + 1);
    // Unlike texture coordinates, a generic attribute keeps its binding here; it has to be set
    // through setVertexAttribBinding() or setVertexAttribData().
    _vertexAttribList[index].array = array;
    dataChanged();
}

Array* Geometry::getVertexAttribArray(unsigned int index)
{
    return index < _vertexAttribList.size() ? _vertexAttribList[index].array.get() : nullptr;
}

const Array* Geometry::getVertexAttribArray(unsigned int index) const
{
    return index < _vertexAttribList.size() ? _vertexAttribList[index].array.get() : nullptr;
}

void Geometry::setVertexAttribIndices(unsigned int index, IndexArray* array)
{
    if (!array && index >= _vertexAttribList.size()) return;
    if (_vertexAttribList.size() <= index) _vertexAttribList.resize(index + 1);
    _vertexAttribList[index].indices = array;
    dataChanged();
}

IndexArray* Geometry::getVertexAttribIndices(unsigned int index)
{
    return index < _vertexAttribList.size() ? _vertexAttribList[index].indices.get() : nullptr;
}

const IndexArray* Geometry::getVertexAttribIndices(unsigned int index) const
{
    return index < _vertexAttribList.size() ? _vertexAttribList[index].indices.get() : nullptr;
}

void Geometry::setVertexAttribBinding(unsigned int index, AttributeBinding ab)
{
    // The slot is created even for BIND_OFF, so binding, normalize flag and array can be set in
    // whatever order suits the caller.
    if (_vertexAttribList.size() <= index) _vertexAttribList.resize(index + 1);
    _vertexAttribList[index].binding = ab;
    dataChanged();
}

Geometry::AttributeBinding Geometry::getVertexAttribBinding(unsigned int index) const
{
    return index < _vertexAttribList.size() ? _vertexAttribList[index].binding : BIND_OFF;
}

void Geometry::setVertexAttribNormalize(unsigned int index, GLboolean norm)
{
    if (_vertexAttribList.size() <= index) _vertexAttribList.resize(index + 1);
    _vertexAttribList[index].normalize = norm;
    dataChanged();
}

GLboolean Geometry::getVertexAttribNormalize(unsigned int index) const
{
    return index < _vertexAttribList.size() ? _vertexAttribList[index].normalize : static_cast<GLboolean>(GL_FALSE);
}

void Geometry::setVertexAttribData(unsigned int index, const ArrayData& arrayData)
{
    if (_vertexAttribList.size() <= index) _vertexAttribList.resize(index + 1);
    // Array, indices, binding and normalize flag are taken as given; nothing is derived from the
    // array.
    _vertexAttribList[index] = arrayData;
    dataChanged();
}

Geometry::ArrayData& Geometry::getVertexAttribData(unsigned int index)
{
    if (_vertexAttribList.size() <= index) _vertexAttribList.resize(index + 1);
    return _vertexAttribList[index];
}

const Geometry::ArrayData& Geometry::getVertexAttribData(unsigned int index) const
{
    return index < _vertexAttribList.size() ? _vertexAttribList[index] : emptyArrayData();
}

// ---- primitive sets ----

void Geometry::setPrimitiveSetList(const PrimitiveSetList& primitives)
{
    _primitives.clear();
    for (const ref_ptr<PrimitiveSet>& ps : primitives)
    {
        // Skipping nulls keeps the list free of them, but later sets move up, so positions can
        // differ from those in the list passed in.
        if (ps.valid()) _primitives.push_back(ps);
        else notify(WARN) << "Warning: Geometry::setPrimitiveSetList(): null primitive set ignored" << std::endl;
    }
    dataChanged();
    dirtyBound();
}

bool Geometry::addPrimitiveSet(PrimitiveSet* primitiveset)
{
    if (!primitiveset)
    {
        notify(WARN) << "Warning: Geometry::addPrimitiveSet(): null primitive set ignored" << std::endl;
        return false;
    }
    _primitives.push_back(primitiveset);
    dataChanged();
    dirtyBound();
    return true;
}

bool Geometry::setPrimitiveSet(unsigned int i, PrimitiveSet* primitiveset)
{
    // A position equal to the size is refused: this replaces an existing set and does not append.
    if (!primitiveset || i >= _primitives.size())
    {
        notify(WARN) << "Warning: Geometry::setPrimitiveSet(" << i << ", " << primitiveset << "): "
                     << (primitiveset ? "position out of range" : "null primitive set") << ", ignored" << std::endl;
        return false;
    }
    _primitives[i] = primitiveset;
    dataChanged();
    dirtyBound();
    return true;
}

bool Geometry::insertPrimitiveSet(unsigned int i, PrimitiveSet* primitiveset)
{
    // Here a position equal to the size is accepted and appends, unlike in setPrimitiveSet().
    if (!primitiveset || i > _primitives.size())
    {
        notify(WARN) << "Warning: Geometry::insertPrimitiveSet(" << i << ", " << primitiveset << "): "
                     << (primitiveset ? "position out of range" : "null primitive set") << ", ignored" << std::endl;
        return false;
    }
    _primitives.insert(_primitives.begin() + i, primitiveset);
    dataChanged();
    dirtyBound();
    return true;
}

bool Geometry::removePrimitiveSet(unsigned int i, unsigned int numElementsToRemove)
{
    if (i >= _primitives.size())
    {
        notify(WARN) << "Warning: Geometry::removePrimitiveSet(" << i << ", " << numElementsToRemove
                     << "): position out of range (" << _primitives.size() << " sets), ignored" << std::endl;
        return false;
    }
    // The range is cut at the end of the list: with 5 sets, removing 10 from position 3 erases
    // sets 3 and 4. Adding in size_t keeps a huge count from wrapping where size_t is wider than
    // unsigned int. A count of 0 erases nothing but still returns true.
    const unsigned int end = static_cast<unsigned int>(std::min<std::size_t>(_primitives.size(),
                                                        static_cast<std::size_t>(i) + numElementsToRemove));
    _primitives.erase(_primitives.begin() + i, _primitives.begin() + end);
    dataChanged();
    dirtyBound();
    return true;
}

// Compares pointers, not contents, and returns the number of sets when there is no match, so
// callers must test against that before using the result as a position.
unsigned int Geometry::getPrimitiveSetIndex(const PrimitiveSet* primitiveset) const
{
    for (unsigned int i = 0; i < _primitives.size(); ++i)
        if (_primitives[i] == primitiveset) return i;
    return static_cast<unsigned int>(_primitives.size());
}

// ---- counts ----

unsigned int Geometry::getNumVerticesUsed() const
{
    // The result is the highest vertex position used plus one, not the number of distinct
    // vertices. It is kept in 64 bits because position 0xFFFFFFFF plus one would wrap to 0 in 32.
    unsigned long long used = 0;
    for (const ref_ptr<PrimitiveSet>& ps : _primitives)
    {
        const unsigned int n = ps->getNumIndices();
        // An empty set uses no vertex; without this test the plus one below would still count one.
        if (n == 0) continue;
        if (const DrawElements* de = ps->getDrawElements())
        {
            // Indices 0, 2 and 7 give 8, since an array must hold eight elements for position 7 to
            // exist.
            used = std::max<unsigned long long>(used, static_cast<unsigned long long>(de->getMaxIndex()) + 1);
            continue;
        }
        // Sets without an index list are taken as one consecutive run: first vertex 10 with 4
        // indices gives 14. A first vertex of ~0u marks no usable position and the set is skipped.
        const unsigned int first = vertexAt(*ps, 0);
        if (first == ~0u) continue;
        used = std::max<unsigned long long>(used, static_cast<unsigned long long>(first) + n);
    }
    // Clamps rather than truncates, so a total of 0x100000000 comes back as 0xFFFFFFFF and not as
    // 0.
    return static_cast<unsigned int>(std::min<unsigned long long>(used, 0xFFFFFFFFull));
}

unsigned int Geometry::getNumPrimitives() const
{
    unsigned int count = 0;
    for (const ref_ptr<PrimitiveSet>& ps : _primitives) count += ps->getNumPrimitives();
    return count;
}

}
