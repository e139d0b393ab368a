// Geometry: indexed vertex attributes with bindings, their consistency rules, de-indexing,
// functor hand-over and drawing.
//
// Drawing has two paths. The array path sets client arrays (or buffer objects) through the
// State and issues glDrawArrays/glDrawElements per primitive set; it needs every attribute
// unindexed, no per-primitive binding, array types GL accepts and every array large enough
// for the indices used. The checked path draws each primitive in immediate mode, vertex by
// vertex, resolving every attribute value through its binding and index array and checking
// every position against the array sizes, so that it never reads out of bounds. Which path
// applies, and what is wrong with the data, is worked out once per change of the data (its
// stamp) and reported once.
#include <kiv/Geometry>

#include <kiv/GLExtensions>
#include <kiv/Notify>
#include <kiv/RenderInfo>
#include <kiv/State>

#include <algorithm>
#include <sstream>
#include <string>

namespace kiv {

namespace {

enum class Role { Vertex, Normal, Color, SecondaryColor, FogCoord, TexCoord, VertexAttrib };

const char* roleName(Role role)
{
    switch (role)
    {
        case Role::Vertex: return "vertex";
        case Role::Normal: return "normal";
        case Role::Color: return "colour";
        case Role::SecondaryColor: return "secondary colour";
        case Role::FogCoord: return "fog coordinate";
        case Role::TexCoord: return "texture coordinate";
        case Role::VertexAttrib: return "vertex attribute";
    }
    return "attribute";
}

std::string slotName(Role role, unsigned int unit)
{
    std::ostringstream os;
    os << roleName(role);
    if (role == Role::TexCoord || role == Role::VertexAttrib) os << " " << unit;
    return os.str();
}

/** Calls f(role, unit, data) for every attribute slot, vertices first. */
template<class G, class F>
void forEachAttribute(G& geometry, F f)
{
    f(Role::Vertex, 0u, geometry.getVertexData());
    f(Role::Normal, 0u, geometry.getNormalData());
    f(Role::Color, 0u, geometry.getColorData());
    f(Role::SecondaryColor, 0u, geometry.getSecondaryColorData());
    f(Role::FogCoord, 0u, geometry.getFogCoordData());
    auto& texCoords = geometry.getTexCoordArrayList();
    for (unsigned int unit = 0; unit < texCoords.size(); ++unit) f(Role::TexCoord, unit, texCoords[unit]);
    auto& attribs = geometry.getVertexAttribArrayList();
    for (unsigned int index = 0; index < attribs.size(); ++index) f(Role::VertexAttrib, index, attribs[index]);
}

/** A binding value the geometry acts on (anything unknown counts as off). */
Geometry::AttributeBinding effectiveBinding(const Geometry::ArrayData& data)
{
    if (!data.array.valid()) return Geometry::BIND_OFF;
    switch (data.binding)
    {
        case Geometry::BIND_OVERALL:
        case Geometry::BIND_PER_PRIMITIVE_SET:
        case Geometry::BIND_PER_PRIMITIVE:
        case Geometry::BIND_PER_VERTEX:
            return data.binding;
        default:
            return Geometry::BIND_OFF;
    }
}

const char* bindingName(Geometry::AttributeBinding binding)
{
    switch (binding)
    {
        case Geometry::BIND_OFF: return "BIND_OFF";
        case Geometry::BIND_OVERALL: return "BIND_OVERALL";
        case Geometry::BIND_PER_PRIMITIVE_SET: return "BIND_PER_PRIMITIVE_SET";
        case Geometry::BIND_PER_PRIMITIVE: return "BIND_PER_PRIMITIVE";
        case Geometry::BIND_PER_VERTEX: return "BIND_PER_VERTEX";
    }
    return "unknown binding";
}

/** Component c of element i of an array, as double; integer components optionally
  * normalised to [0,1] (unsigned) or [-1,1] (signed). */
double readComponent(const unsigned char* element, GLenum type, unsigned int c, bool normalize)
{
    switch (type)
    {
        case GL_BYTE:
        {
            const double v = reinterpret_cast<const GLbyte*>(element)[c];
            return normalize ? std::max(v / 127.0, -1.0) : v;
        }
        case GL_UNSIGNED_BYTE:
        {
            const double v = reinterpret_cast<const GLubyte*>(element)[c];
            return normalize ? v / 255.0 : v;
        }
        case GL_SHORT:
        {
            const double v = reinterpret_cast<const GLshort*>(element)[c];
            return normalize ? std::max(v / 32767.0, -1.0) : v;
        }
        case GL_UNSIGNED_SHORT:
        {
            const double v = reinterpret_cast<const GLushort*>(element)[c];
            return normalize ? v / 65535.0 : v;
        }
        case GL_INT:
        {
            const double v = reinterpret_cast<const GLint*>(element)[c];
            return normalize ? std::max(v / 2147483647.0, -1.0) : v;
        }
        case GL_UNSIGNED_INT:
        {
            const double v = reinterpret_cast<const GLuint*>(element)[c];
            return normalize ? v / 4294967295.0 : v;
        }
        case GL_FLOAT: return reinterpret_cast<const GLfloat*>(element)[c];
        case GL_DOUBLE: return reinterpret_cast<const GLdouble*>(element)[c];
        default: return 0.0;
    }
}

/** Element i of array as four doubles, missing components (0,0,0,1). False when i is out
  * of range. */
bool readElement(const Array& array, unsigned int i, bool normalize, double out[4])
{
    out[0] = 0.0; out[1] = 0.0; out[2] = 0.0; out[3] = 1.0;
    if (i >= array.getNumElements()) return false;
    const unsigned char* element = static_cast<const unsigned char*>(array.getDataPointer()) +
                                   static_cast<std::size_t>(i) * array.getElementSize();
    const unsigned int components = std::min<unsigned int>(4u, static_cast<unsigned int>(std::max(0, array.getDataSize())));
    for (unsigned int c = 0; c < components; ++c) out[c] = readComponent(element, array.getDataType(), c, normalize);
    return true;
}

bool normalizesIntegers(Role role, const Geometry::ArrayData& data)
{
    switch (role)
    {
        case Role::Normal:
        case Role::Color:
        case Role::SecondaryColor:
            return true;
        case Role::VertexAttrib:
            return data.normalize != GL_FALSE;
        default:
            return false;
    }
}

/** Issues the current value of one attribute in immediate mode. Vertex attribute 0 is
  * never issued this way: in the compatibility profile it would emit a vertex. */
void emitValue(Role role, unsigned int unit, const Geometry::ArrayData& data, unsigned int i, const GLExtensions* ext)
{
    double v[4];
    if (!readElement(*data.array, i, normalizesIntegers(role, data), v)) return;
    const GLfloat f[4] = { static_cast<GLfloat>(v[0]), static_cast<GLfloat>(v[1]),
                           static_cast<GLfloat>(v[2]), static_cast<GLfloat>(v[3]) };
    switch (role)
    {
        case Role::Vertex:
            switch (data.array->getDataSize())
            {
                case 2: glVertex2dv(v); break;
                case 4: glVertex4dv(v); break;
                default: glVertex3dv(v); break;
            }
            break;
        case Role::Normal: glNormal3dv(v); break;
        case Role::Color: glColor4dv(v); break;
        case Role::SecondaryColor: if (ext && ext->glSecondaryColor3fv) ext->glSecondaryColor3fv(f); break;
        case Role::FogCoord: if (ext && ext->glFogCoordfv) ext->glFogCoordfv(f); break;
        case Role::TexCoord:
            if (unit == 0) glTexCoord4dv(v);
            else if (ext && ext->glMultiTexCoord4fv) ext->glMultiTexCoord4fv(GL_TEXTURE0 + unit, f);
            break;
        case Role::VertexAttrib:
            if (unit != 0 && ext && ext->glVertexAttrib4fv) ext->glVertexAttrib4fv(unit, f);
            break;
    }
}

/** Position in the attribute's array of value number k (through its index array when it
  * has one); ~0u when k or the index is out of range. */
unsigned int resolve(const Geometry::ArrayData& data, unsigned int k)
{
    if (data.indices.valid())
    {
        if (k >= data.indices->getNumElements()) return ~0u;
        k = data.indices->index(k);
    }
    return k < data.array->getNumElements() ? k : ~0u;
}

bool isIntegerOrFloat(GLenum type)
{
    switch (type)
    {
        case GL_BYTE: case GL_UNSIGNED_BYTE: case GL_SHORT: case GL_UNSIGNED_SHORT:
        case GL_INT: case GL_UNSIGNED_INT: case GL_FLOAT: case GL_DOUBLE:
            return true;
        default:
            return false;
    }
}

/** Whether the array can be handed to the GL array call of its role. Without an extension
  * table (no context to ask) entry points beyond OpenGL 1.1 are assumed present. */
bool arrayCallAccepts(Role role, unsigned int unit, const Array& array, const GLExtensions* ext)
{
    const GLint size = array.getDataSize();
    const GLenum type = array.getDataType();
    switch (role)
    {
        case Role::Vertex:
            return size >= 2 && size <= 4 &&
                   (type == GL_SHORT || type == GL_INT || type == GL_FLOAT || type == GL_DOUBLE);
        case Role::Normal:
            return size == 3 &&
                   (type == GL_BYTE || type == GL_SHORT || type == GL_INT || type == GL_FLOAT || type == GL_DOUBLE);
        case Role::Color:
            return (size == 3 || size == 4) && isIntegerOrFloat(type);
        case Role::SecondaryColor:
            return size == 3 && isIntegerOrFloat(type) && (!ext || ext->glSecondaryColorPointer);
        case Role::FogCoord:
            return size == 1 && (type == GL_FLOAT || type == GL_DOUBLE) && (!ext || ext->glFogCoordPointer);
        case Role::TexCoord:
            return size >= 1 && size <= 4 &&
                   (type == GL_SHORT || type == GL_INT || type == GL_FLOAT || type == GL_DOUBLE) &&
                   (unit == 0 || (!ext || ext->glClientActiveTexture));
        case Role::VertexAttrib:
            return size >= 1 && size <= 4 && isIntegerOrFloat(type) &&
                   (!ext || ext->glVertexAttribPointer);
    }
    return false;
}

/** Calls f(mode, start, count) for every connected run of a primitive set: positions
  * start..start+count-1 of its index sequence. */
template<class F>
void forEachRun(const PrimitiveSet& ps, F f)
{
    if (const DrawArrayLengths* dal = dynamic_cast<const DrawArrayLengths*>(&ps))
    {
        // Positions are unsigned; runs that would start past the last one are left out.
        unsigned long long start = 0;
        for (GLsizei length : *dal)
        {
            if (length <= 0) continue;
            if (start > 0xFFFFFFFFull - static_cast<unsigned long long>(length)) return;
            f(static_cast<unsigned int>(start), static_cast<unsigned int>(length));
            start += static_cast<unsigned long long>(length);
        }
        return;
    }
    const unsigned int count = ps.getNumIndices();
    if (count > 0) f(0u, count);
}

unsigned int verticesPerIndependentPrimitive(GLenum mode)
{
    switch (mode)
    {
        case GL_POINTS: return 1;
        case GL_LINES: return 2;
        case GL_TRIANGLES: return 3;
        case GL_QUADS: return 4;
        default: return 0;
    }
}

/** Vertex number at position pos of a set, or ~0u when the set cannot name a vertex
  * there (a negative first). */
unsigned int vertexAt(const PrimitiveSet& ps, unsigned int pos)
{
    if (const DrawArrays* da = dynamic_cast<const DrawArrays*>(&ps))
    {
        if (da->getFirst() < 0) return ~0u;
    }
    else if (const DrawArrayLengths* dal = dynamic_cast<const DrawArrayLengths*>(&ps))
    {
        if (dal->getFirst() < 0) return ~0u;
    }
    return ps.index(pos);
}

/** For the range kinds: the first vertex and the number of positions (the lengths of a
  * DrawArrayLengths summed wide, so they cannot wrap); false for index lists. */
bool rangeOf(const PrimitiveSet& ps, long long& first, unsigned long long& count)
{
    if (const DrawArrays* da = dynamic_cast<const DrawArrays*>(&ps))
    {
        first = da->getFirst();
        count = da->getCount() > 0 ? static_cast<unsigned long long>(da->getCount()) : 0u;
        return true;
    }
    if (const DrawArrayLengths* dal = dynamic_cast<const DrawArrayLengths*>(&ps))
    {
        first = dal->getFirst();
        count = 0;
        for (GLsizei length : *dal) count += length > 0 ? static_cast<unsigned long long>(length) : 0u;
        return true;
    }
    return false;
}

std::size_t mixStamp(std::size_t seed, std::size_t value)
{
    return seed ^ (value + static_cast<std::size_t>(0x9e3779b97f4a7c15ULL) + (seed << 6) + (seed >> 2));
}

/** Clones a shared array so that a change does not reach its other users. */
template<class A>
void makeUnshared(ref_ptr<A>& array)
{
    if (array.valid() && array->referenceCount() > 1)
    {
        A* copy = dynamic_cast<A*>(array->clone(CopyOp::DEEP_COPY_ALL));
        if (copy) array = copy;
    }
}

}

// ---- ArrayData ----

Geometry::ArrayData::ArrayData(const ArrayData& data, const CopyOp& copyop)
    : array(copyop(data.array.get())),
      binding(data.binding),
      normalize(data.normalize)
{
    if (data.indices.valid())
    {
        Array* copied = copyop(data.indices.get());
        indices = dynamic_cast<IndexArray*>(copied);
        if (!indices.valid() && copied) { copied->ref(); copied->unref(); }
    }
}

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
    : _fastPathUsed(false), _checkedStamp(0), _checkedStampValid(false), _checkedFastPath(false)
{
    _vertexData.binding = BIND_PER_VERTEX;
}

Geometry::Geometry(const Geometry& geometry, const CopyOp& copyop)
    : Drawable(geometry, copyop),
      _vertexData(geometry._vertexData, copyop),
      _normalData(geometry._normalData, copyop),
      _colorData(geometry._colorData, copyop),
      _secondaryColorData(geometry._secondaryColorData, copyop),
      _fogCoordData(geometry._fogCoordData, copyop),
      _fastPathUsed(false), _checkedStamp(0), _checkedStampValid(false), _checkedFastPath(false)
{
    for (const ref_ptr<PrimitiveSet>& ps : geometry._primitives)
    {
        PrimitiveSet* copied = copyop(ps.get());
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

void Geometry::dataChanged()
{
    Drawable::dirtyDisplayList();
    _checkedStampValid = false;
}

// ---- attribute setters ----

void Geometry::setVertexArray(Array* array)
{
    _vertexData.array = array;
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

const Geometry::ArrayData& emptyArrayData()
{
    static const Geometry::ArrayData s_empty;
    return s_empty;
}

}

void Geometry::setTexCoordArray(unsigned int unit, Array* array)
{
    if (!array && unit >= _texCoordList.size()) return;
    if (_texCoordList.size() <= unit) _texCoordList.resize(unit + 1);
    _texCoordList[unit].array = array;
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
    _texCoordList[unit].binding = arrayData.array.valid() ? BIND_PER_VERTEX : BIND_OFF;
    dataChanged();
}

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
    const unsigned int end = static_cast<unsigned int>(std::min<std::size_t>(_primitives.size(),
                                                        static_cast<std::size_t>(i) + numElementsToRemove));
    _primitives.erase(_primitives.begin() + i, _primitives.begin() + end);
    dataChanged();
    dirtyBound();
    return true;
}

unsigned int Geometry::getPrimitiveSetIndex(const PrimitiveSet* primitiveset) const
{
    for (unsigned int i = 0; i < _primitives.size(); ++i)
        if (_primitives[i] == primitiveset) return i;
    return static_cast<unsigned int>(_primitives.size());
}

// ---- counts ----

unsigned int Geometry::getNumVerticesUsed() const
{
    unsigned long long used = 0;
    for (const ref_ptr<PrimitiveSet>& ps : _primitives)
    {
        const unsigned int n = ps->getNumIndices();
        if (n == 0) continue;
        if (const DrawElements* de = ps->getDrawElements())
        {
            used = std::max<unsigned long long>(used, static_cast<unsigned long long>(de->getMaxIndex()) + 1);
            continue;
        }
        const unsigned int first = vertexAt(*ps, 0);
        if (first == ~0u) continue;
        used = std::max<unsigned long long>(used, static_cast<unsigned long long>(first) + n);
    }
    return static_cast<unsigned int>(std::min<unsigned long long>(used, 0xFFFFFFFFull));
}

unsigned int Geometry::getNumPrimitives() const
{
    unsigned int count = 0;
    for (const ref_ptr<PrimitiveSet>& ps : _primitives) count += ps->getNumPrimitives();
    return count;
}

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

// ---- binding consistency ----

namespace {

/** Values an attribute with this binding needs. */
unsigned int requiredValues(Geometry::AttributeBinding binding, unsigned int numVertices,
                            unsigned int numPrimitiveSets, unsigned int numPrimitives)
{
    switch (binding)
    {
        case Geometry::BIND_OVERALL: return 1;
        case Geometry::BIND_PER_PRIMITIVE_SET: return numPrimitiveSets;
        case Geometry::BIND_PER_PRIMITIVE: return numPrimitives;
        case Geometry::BIND_PER_VERTEX: return numVertices;
        default: return 0;
    }
}

unsigned int availableValues(const Geometry::ArrayData& data)
{
    if (!data.array.valid()) return 0;
    return data.indices.valid() ? data.indices->getNumElements() : data.array->getNumElements();
}

}

void Geometry::computeCorrectBindingsAndArraySizes()
{
    const Array* vertices = _vertexData.array.get();
    const unsigned int numVertices = vertices ? availableValues(_vertexData) : 0;
    const unsigned int numPrimitiveSets = getNumPrimitiveSets();
    const unsigned int numPrimitives = getNumPrimitives();
    bool changed = false;

    forEachAttribute(*this, [&](Role role, unsigned int unit, ArrayData& data)
    {
        if (role == Role::Vertex) return;
        const std::string name = slotName(role, unit);
        if (role == Role::TexCoord && data.array.valid()) data.binding = BIND_PER_VERTEX;

        AttributeBinding binding = effectiveBinding(data);
        if (binding == BIND_OFF)
        {
            if (data.array.valid() || data.indices.valid() || data.binding != BIND_OFF)
            {
                notify(INFO) << "Geometry::computeCorrectBindingsAndArraySizes(): " << name
                             << " binding off, array removed" << std::endl;
                data.clear();
                changed = true;
            }
            return;
        }

        const unsigned int required = requiredValues(binding, numVertices, numPrimitiveSets, numPrimitives);
        const unsigned int available = availableValues(data);
        if (available < required)
        {
            if (available >= 1 && role != Role::TexCoord)
            {
                notify(INFO) << "Geometry::computeCorrectBindingsAndArraySizes(): " << name << " has "
                             << available << " values where " << bindingName(binding) << " needs " << required
                             << "; binding reduced to BIND_OVERALL" << std::endl;
                data.binding = BIND_OVERALL;
                binding = BIND_OVERALL;
            }
            else
            {
                notify(INFO) << "Geometry::computeCorrectBindingsAndArraySizes(): " << name << " has "
                             << available << " values where " << bindingName(binding) << " needs " << required
                             << "; binding off, array removed" << std::endl;
                data.clear();
                changed = true;
                return;
            }
            changed = true;
        }

        const unsigned int keep = requiredValues(binding, numVertices, numPrimitiveSets, numPrimitives);
        // Nothing to size against (no primitive sets or vertices yet): leave the data alone.
        if (keep == 0 || availableValues(data) <= keep) return;
        notify(INFO) << "Geometry::computeCorrectBindingsAndArraySizes(): " << name << " truncated from "
                     << availableValues(data) << " to " << keep << " values" << std::endl;
        // Truncate a private copy when the array is shared, so its other users keep theirs.
        if (data.indices.valid())
        {
            makeUnshared(data.indices);
            data.indices->resizeArray(keep);
        }
        else
        {
            makeUnshared(data.array);
            data.array->resizeArray(keep);
        }
        changed = true;
    });

    if (changed)
    {
        dataChanged();
    }
}

namespace {

/** What is wrong with a geometry's data for drawing, and whether the array path can draw
  * it. */
struct DrawAnalysis
{
    bool fastPath = true;
    std::vector<std::string> problems;

    void problem(const std::string& text)
    {
        fastPath = false;
        if (problems.size() < 8) problems.push_back(text);
    }
};

/** Checks the values number 0..required-1 of an attribute resolve inside its array. */
void checkValues(const Geometry::ArrayData& data, unsigned int required, const std::string& name,
                 const char* what, DrawAnalysis& analysis)
{
    const unsigned int available = availableValues(data);
    if (available < required)
    {
        std::ostringstream os;
        os << name << " has " << available << " values, " << required << " needed " << what;
        analysis.problem(os.str());
    }
    if (data.indices.valid())
    {
        const unsigned int numElements = data.array->getNumElements();
        const unsigned int n = std::min(required, data.indices->getNumElements());
        for (unsigned int k = 0; k < n; ++k)
        {
            const unsigned int i = data.indices->index(k);
            if (i >= numElements)
            {
                std::ostringstream os;
                os << name << " index " << i << " at position " << k << " out of range (" << numElements << " values)";
                analysis.problem(os.str());
                break;
            }
        }
    }
}

DrawAnalysis analyseForDrawing(const Geometry& geometry, const GLExtensions* ext)
{
    DrawAnalysis analysis;
    const Geometry::ArrayData& vertexData = geometry.getVertexData();
    if (!vertexData.array.valid()) return analysis;

    const unsigned int numVertices = availableValues(vertexData);
    const unsigned int numPrimitiveSets = geometry.getNumPrimitiveSets();
    const unsigned int numPrimitives = geometry.getNumPrimitives();

    // The vertex numbers the primitive sets name must exist.
    unsigned int used = 0;
    for (unsigned int p = 0; p < numPrimitiveSets; ++p)
    {
        const PrimitiveSet& ps = *geometry.getPrimitiveSet(p);
        if (!PrimitiveSet::isValidMode(ps.getMode()))
        {
            std::ostringstream os;
            os << "primitive set " << p << " has mode " << ps.getMode() << ", which is not drawn";
            analysis.problems.push_back(os.str());
            continue;
        }
        long long rangeStart = 0;
        unsigned long long rangeCount = 0;
        if (rangeOf(ps, rangeStart, rangeCount))
        {
            // A range names vertices rangeStart .. rangeStart+rangeCount-1: checked as a
            // whole rather than vertex by vertex, as the count may be huge.
            if (rangeCount == 0) continue;
            std::ostringstream os;
            if (rangeStart < 0)
            {
                os << "primitive set " << p << " starts before the first vertex";
                analysis.problem(os.str());
                continue;
            }
            const unsigned long long first = static_cast<unsigned long long>(rangeStart);
            const unsigned long long end = first + rangeCount;
            if (end > numVertices)
            {
                os << "primitive set " << p << " uses vertex " << std::max<unsigned long long>(first, numVertices) << " of "
                   << numVertices << " vertices";
                analysis.problem(os.str());
            }
            if (first < numVertices) used = std::max(used, static_cast<unsigned int>(std::min<unsigned long long>(end, numVertices)));
            continue;
        }
        const unsigned int n = ps.getNumIndices();
        bool reported = false;
        for (unsigned int pos = 0; pos < n; ++pos)
        {
            const unsigned int v = vertexAt(ps, pos);
            if (v >= numVertices)
            {
                if (!reported)
                {
                    std::ostringstream os;
                    if (v == ~0u) os << "primitive set " << p << " starts before the first vertex";
                    else os << "primitive set " << p << " uses vertex " << v << " of " << numVertices << " vertices";
                    analysis.problem(os.str());
                    reported = true;
                }
                continue;
            }
            used = std::max(used, v + 1);
        }
    }

    forEachAttribute(geometry, [&](Role role, unsigned int unit, const Geometry::ArrayData& data)
    {
        const Geometry::AttributeBinding binding = role == Role::Vertex ? Geometry::BIND_PER_VERTEX : effectiveBinding(data);
        if (binding == Geometry::BIND_OFF) return;
        const std::string name = slotName(role, unit);
        switch (binding)
        {
            case Geometry::BIND_OVERALL: checkValues(data, 1, name, "for BIND_OVERALL", analysis); break;
            case Geometry::BIND_PER_PRIMITIVE_SET: checkValues(data, numPrimitiveSets, name, "for BIND_PER_PRIMITIVE_SET", analysis); break;
            case Geometry::BIND_PER_PRIMITIVE: checkValues(data, numPrimitives, name, "for BIND_PER_PRIMITIVE", analysis); break;
            case Geometry::BIND_PER_VERTEX: checkValues(data, used, name, "for the vertices used", analysis); break;
            default: break;
        }
        if (data.indices.valid() || binding == Geometry::BIND_PER_PRIMITIVE) analysis.fastPath = false;
        if (binding == Geometry::BIND_PER_VERTEX && !arrayCallAccepts(role, unit, *data.array, ext)) analysis.fastPath = false;
    });
    return analysis;
}

}

bool Geometry::verifyBindings() const
{
    return analyseForDrawing(*this, nullptr).problems.empty();
}

bool Geometry::areFastPathsUsed() const
{
    return analyseForDrawing(*this, nullptr).fastPath;
}

// ---- bound ----

namespace {

struct BoundVisitor : public ConstArrayVisitor
{
    BoundingBox bb;

    using ConstArrayVisitor::apply;
    void apply(const Vec2Array& a) override { for (const Vec2& v : a) bb.expandBy(Vec3(v.x(), v.y(), 0.0f)); }
    void apply(const Vec3Array& a) override { for (const Vec3& v : a) bb.expandBy(v); }
    void apply(const Vec4Array& a) override
    {
        for (const Vec4& v : a)
            if (v.w() != 0.0f) bb.expandBy(Vec3(v.x() / v.w(), v.y() / v.w(), v.z() / v.w()));
    }
    void apply(const Vec2dArray& a) override { for (const Vec2d& v : a) bb.expandBy(Vec3d(v.x(), v.y(), 0.0)); }
    void apply(const Vec3dArray& a) override { for (const Vec3d& v : a) bb.expandBy(v); }
    void apply(const Vec4dArray& a) override
    {
        for (const Vec4d& v : a)
            if (v.w() != 0.0) bb.expandBy(Vec3d(v.x() / v.w(), v.y() / v.w(), v.z() / v.w()));
    }
};

}

BoundingBox Geometry::computeBound() const
{
    BoundVisitor visitor;
    if (_vertexData.array.valid()) _vertexData.array->accept(visitor);
    return visitor.bb;
}

// ---- stamp ----

std::size_t Geometry::computeDrawDataStamp() const
{
    std::size_t stamp = 0;
    forEachAttribute(*this, [&stamp](Role, unsigned int, const ArrayData& data)
    {
        stamp = mixStamp(stamp, reinterpret_cast<std::size_t>(data.array.get()));
        stamp = mixStamp(stamp, data.array.valid() ? data.array->getModifiedCount() : 0u);
        stamp = mixStamp(stamp, reinterpret_cast<std::size_t>(data.indices.get()));
        stamp = mixStamp(stamp, data.indices.valid() ? data.indices->getModifiedCount() : 0u);
        stamp = mixStamp(stamp, static_cast<std::size_t>(data.binding) * 2 + (data.normalize ? 1 : 0));
    });
    stamp = mixStamp(stamp, _texCoordList.size());
    stamp = mixStamp(stamp, _vertexAttribList.size());
    stamp = mixStamp(stamp, _primitives.size());
    for (const ref_ptr<PrimitiveSet>& ps : _primitives)
    {
        stamp = mixStamp(stamp, reinterpret_cast<std::size_t>(ps.get()));
        stamp = mixStamp(stamp, ps->getModifiedCount());
        stamp = mixStamp(stamp, ps->getMode());
        const unsigned int n = ps->getNumIndices();
        stamp = mixStamp(stamp, n);
        if (const DrawElements* de = ps->getDrawElements())
            stamp = mixStamp(stamp, reinterpret_cast<std::size_t>(de->getIndexPointer()));
        else
            stamp = mixStamp(stamp, n > 0 ? vertexAt(*ps, 0) : 0u);
    }
    return stamp;
}

unsigned int Geometry::getGLObjectSizeHint() const
{
    unsigned int size = 0;
    forEachAttribute(*this, [&size](Role, unsigned int, const ArrayData& data)
    {
        if (data.array.valid()) size += data.array->getTotalDataSize();
    });
    for (const ref_ptr<PrimitiveSet>& ps : _primitives) size += ps->getTotalDataSize();
    return size;
}

// ---- drawing ----

namespace {

/** The array path: client arrays or buffer objects, one GL draw call per run. */
void drawWithArrays(const Geometry& geometry, State& state, const GLExtensions* ext, bool useVBO)
{
    // Points an attribute's array call at its data: its buffer object when in use, else
    // client memory with no buffer bound.
    auto pointerOf = [&state, useVBO](const Array& array) -> const GLvoid*
    {
        if (useVBO && array.bindBufferObject(state) != 0) return nullptr;
        state.unbindVertexBufferObject();
        return array.getDataPointer();
    };

    auto emitOverall = [ext](Role role, unsigned int unit, const Geometry::ArrayData& data)
    {
        if (effectiveBinding(data) == Geometry::BIND_OVERALL) emitValue(role, unit, data, 0, ext);
    };

    const Array& vertices = *geometry.getVertexArray();
    state.setVertexPointer(vertices.getDataSize(), vertices.getDataType(), 0, pointerOf(vertices));

    const Geometry::ArrayData& normals = geometry.getNormalData();
    if (effectiveBinding(normals) == Geometry::BIND_PER_VERTEX)
        state.setNormalPointer(normals.array->getDataType(), 0, pointerOf(*normals.array));
    else
        state.disableNormalPointer();

    const Geometry::ArrayData& colors = geometry.getColorData();
    if (effectiveBinding(colors) == Geometry::BIND_PER_VERTEX)
        state.setColorPointer(colors.array->getDataSize(), colors.array->getDataType(), 0, pointerOf(*colors.array));
    else
        state.disableColorPointer();

    const Geometry::ArrayData& secondary = geometry.getSecondaryColorData();
    if (effectiveBinding(secondary) == Geometry::BIND_PER_VERTEX)
        state.setSecondaryColorPointer(secondary.array->getDataSize(), secondary.array->getDataType(), 0,
                                       pointerOf(*secondary.array));
    else
        state.disableSecondaryColorPointer();

    const Geometry::ArrayData& fog = geometry.getFogCoordData();
    if (effectiveBinding(fog) == Geometry::BIND_PER_VERTEX)
        state.setFogCoordPointer(fog.array->getDataType(), 0, pointerOf(*fog.array));
    else
        state.disableFogCoordPointer();

    const Geometry::ArrayDataList& texCoords = geometry.getTexCoordArrayList();
    for (unsigned int unit = 0; unit < texCoords.size(); ++unit)
    {
        const Geometry::ArrayData& data = texCoords[unit];
        if (effectiveBinding(data) == Geometry::BIND_PER_VERTEX)
            state.setTexCoordPointer(unit, data.array->getDataSize(), data.array->getDataType(), 0, pointerOf(*data.array));
        else
            state.disableTexCoordPointer(unit);
    }
    state.disableTexCoordPointersAboveAndIncluding(static_cast<unsigned int>(texCoords.size()));

    const Geometry::ArrayDataList& attribs = geometry.getVertexAttribArrayList();
    for (unsigned int index = 0; index < attribs.size(); ++index)
    {
        const Geometry::ArrayData& data = attribs[index];
        if (effectiveBinding(data) == Geometry::BIND_PER_VERTEX)
            state.setVertexAttribPointer(index, data.array->getDataSize(), data.array->getDataType(), data.normalize, 0,
                                         pointerOf(*data.array));
        else
            state.disableVertexAttribPointer(index);
    }
    state.disableVertexAttribPointersAboveAndIncluding(static_cast<unsigned int>(attribs.size()));

    forEachAttribute(geometry, emitOverall);

    for (unsigned int p = 0; p < geometry.getNumPrimitiveSets(); ++p)
    {
        forEachAttribute(geometry, [ext, p](Role role, unsigned int unit, const Geometry::ArrayData& data)
        {
            if (role != Role::Vertex && effectiveBinding(data) == Geometry::BIND_PER_PRIMITIVE_SET)
                emitValue(role, unit, data, p, ext);
        });
        geometry.getPrimitiveSet(p)->draw(state, useVBO);
    }

    if (useVBO)
    {
        state.unbindVertexBufferObject();
        state.unbindElementBufferObject();
    }
}

/** The checked path: immediate mode, every value resolved and range-checked. */
void drawChecked(const Geometry& geometry, const GLExtensions* ext)
{
    const Geometry::ArrayData& vertexData = geometry.getVertexData();

    auto emitAt = [ext](Role role, unsigned int unit, const Geometry::ArrayData& data, unsigned int k)
    {
        const unsigned int i = resolve(data, k);
        if (i != ~0u) emitValue(role, unit, data, i, ext);
    };
    auto emitBound = [&geometry, &emitAt](Geometry::AttributeBinding binding, unsigned int k)
    {
        forEachAttribute(geometry, [&](Role role, unsigned int unit, const Geometry::ArrayData& data)
        {
            if (role != Role::Vertex && effectiveBinding(data) == binding) emitAt(role, unit, data, k);
        });
    };
    auto vertexExists = [&vertexData](unsigned int v)
    {
        return v != ~0u && resolve(vertexData, v) != ~0u;
    };
    auto emitVertex = [&geometry, &emitAt, &vertexData](unsigned int v)
    {
        const unsigned int vi = resolve(vertexData, v);
        forEachAttribute(geometry, [&](Role role, unsigned int unit, const Geometry::ArrayData& data)
        {
            if (role != Role::Vertex && effectiveBinding(data) == Geometry::BIND_PER_VERTEX) emitAt(role, unit, data, v);
        });
        emitValue(Role::Vertex, 0, vertexData, vi, nullptr);
    };

    emitBound(Geometry::BIND_OVERALL, 0);

    unsigned int primitiveIndex = 0;
    for (unsigned int p = 0; p < geometry.getNumPrimitiveSets(); ++p)
    {
        const PrimitiveSet& ps = *geometry.getPrimitiveSet(p);
        emitBound(Geometry::BIND_PER_PRIMITIVE_SET, p);
        const GLenum mode = ps.getMode();
        if (!PrimitiveSet::isValidMode(mode)) continue;
        const unsigned int perPrimitive = verticesPerIndependentPrimitive(mode);

        // A primitive naming a vertex that does not exist is left out whole (a connected
        // run as a whole), so that the primitives after it keep their shape; it still
        // counts for per-primitive values.
        forEachRun(ps, [&](unsigned int start, unsigned int count)
        {
            if (perPrimitive == 0)
            {
                bool complete = true;
                for (unsigned int k = 0; k < count && complete; ++k) complete = vertexExists(vertexAt(ps, start + k));
                if (complete)
                {
                    emitBound(Geometry::BIND_PER_PRIMITIVE, primitiveIndex);
                    glBegin(mode);
                    for (unsigned int k = 0; k < count; ++k) emitVertex(vertexAt(ps, start + k));
                    glEnd();
                }
                primitiveIndex += PrimitiveSet::numPrimitivesOf(mode, count);
                return;
            }
            // A range names consecutive vertex numbers, so from some position on none of
            // them exists: the primitives there are counted without being looked at (the
            // count may be huge).
            unsigned int walk = count;
            long long rangeStart = 0;
            unsigned long long rangeCount = 0;
            if (rangeOf(ps, rangeStart, rangeCount))
            {
                const unsigned long long numVertexValues = availableValues(vertexData);
                const long long runFirst = rangeStart < 0 ? -1 : rangeStart + static_cast<long long>(start);
                const unsigned long long existing =
                    (runFirst < 0 || static_cast<unsigned long long>(runFirst) >= numVertexValues)
                        ? 0u : numVertexValues - static_cast<unsigned long long>(runFirst);
                walk = static_cast<unsigned int>(std::min<unsigned long long>(count, existing));
            }
            glBegin(mode);
            for (unsigned int k = 0; k + perPrimitive <= walk; k += perPrimitive)
            {
                bool complete = true;
                for (unsigned int j = 0; j < perPrimitive && complete; ++j) complete = vertexExists(vertexAt(ps, start + k + j));
                if (complete)
                {
                    emitBound(Geometry::BIND_PER_PRIMITIVE, primitiveIndex);
                    for (unsigned int j = 0; j < perPrimitive; ++j) emitVertex(vertexAt(ps, start + k + j));
                }
                ++primitiveIndex;
            }
            primitiveIndex += count / perPrimitive - walk / perPrimitive;
            glEnd();
        });
    }
}

}

void Geometry::drawImplementation(RenderInfo& renderInfo) const
{
    State* state = renderInfo.getState();
    if (!state || !_vertexData.array.valid() || _vertexData.array->getNumElements() == 0 || _primitives.empty()) return;

    const GLExtensions* ext = state->getGLExtensions();
    const std::size_t stamp = computeDrawDataStamp();
    if (!_checkedStampValid || stamp != _checkedStamp)
    {
        const DrawAnalysis analysis = analyseForDrawing(*this, ext);
        for (const std::string& text : analysis.problems)
            notify(WARN) << "Warning: Geometry::drawImplementation(): '" << getName() << "': " << text << std::endl;
        _checkedFastPath = analysis.fastPath;
        _checkedStamp = stamp;
        _checkedStampValid = true;
    }

    _fastPathUsed = _checkedFastPath;
    if (_checkedFastPath)
    {
        const bool useVBO = _useVertexBufferObjects && ext && ext->isBufferObjectSupported;
        drawWithArrays(*this, *state, ext, useVBO);
    }
    else
    {
        drawChecked(*this, ext);
    }
}

void Geometry::compileGLObjects(RenderInfo& renderInfo) const
{
    Drawable::compileGLObjects(renderInfo);
    State* state = renderInfo.getState();
    if (!state || !_useVertexBufferObjects) return;
    const GLExtensions* ext = state->getGLExtensions();
    if (!ext || !ext->isBufferObjectSupported) return;
    forEachAttribute(*this, [state](Role, unsigned int, const ArrayData& data)
    {
        if (data.array.valid()) data.array->bindBufferObject(*state);
    });
    for (const ref_ptr<PrimitiveSet>& ps : _primitives)
        if (const DrawElements* de = ps->getDrawElements()) de->bindBufferObject(*state);
    state->unbindVertexBufferObject();
    state->unbindElementBufferObject();
}

void Geometry::releaseGLObjects(State* state) const
{
    Drawable::releaseGLObjects(state);
    forEachAttribute(*this, [state](Role, unsigned int, const ArrayData& data)
    {
        if (data.array.valid()) data.array->releaseGLObjects(state);
        if (data.indices.valid()) data.indices->releaseGLObjects(state);
    });
    for (const ref_ptr<PrimitiveSet>& ps : _primitives) ps->releaseGLObjects(state);
}

void Geometry::dirtyDisplayList()
{
    Drawable::dirtyDisplayList();
    forEachAttribute(*this, [](Role, unsigned int, ArrayData& data)
    {
        if (data.array.valid()) data.array->dirty();
        if (data.indices.valid()) data.indices->dirty();
    });
    for (ref_ptr<PrimitiveSet>& ps : _primitives) ps->dirty();
    _checkedStampValid = false;
}

// ---- functors ----

namespace {

/** Hands the vertex array to a functor as the kind it is (nothing for other kinds). */
template<class Functor>
struct SetVertexArrayVisitor : public ConstArrayVisitor
{
    explicit SetVertexArrayVisitor(Functor& f) : functor(f) {}
    Functor& functor;
    bool handed = false;

    template<class A>
    void hand(const A& a)
    {
        functor.setVertexArray(a.getNumElements(), a.empty() ? nullptr : &a.front());
        handed = true;
    }
    using ConstArrayVisitor::apply;
    void apply(const Vec2Array& a) override { hand(a); }
    void apply(const Vec3Array& a) override { hand(a); }
    void apply(const Vec4Array& a) override { hand(a); }
    void apply(const Vec2dArray& a) override { hand(a); }
    void apply(const Vec3dArray& a) override { hand(a); }
    void apply(const Vec4dArray& a) override { hand(a); }
};

/** Feeds the primitive sets; with vertex indices every set becomes index lists mapped
  * through them (unknown positions become ~0u, which functors reject as out of range). */
template<class Functor>
void acceptPrimitives(const Geometry& geometry, Functor& functor)
{
    const Array* vertices = geometry.getVertexArray();
    if (!vertices) return;
    SetVertexArrayVisitor<Functor> setter(functor);
    vertices->accept(setter);
    if (!setter.handed) functor.setVertexArray(0u, static_cast<const Vec3*>(nullptr));

    const IndexArray* vertexIndices = geometry.getVertexIndices();
    if (!vertexIndices)
    {
        for (const ref_ptr<PrimitiveSet>& ps : geometry.getPrimitiveSetList()) ps->accept(functor);
        return;
    }

    const unsigned int numIndices = vertexIndices->getNumElements();
    std::vector<GLuint> mapped;
    for (const ref_ptr<PrimitiveSet>& ps : geometry.getPrimitiveSetList())
    {
        const DrawArrays* da = dynamic_cast<const DrawArrays*>(ps.get());
        const DrawArrayLengths* dal = da ? nullptr : dynamic_cast<const DrawArrayLengths*>(ps.get());
        const long long rangeFirst = da ? da->getFirst() : (dal ? dal->getFirst() : 0);
        forEachRun(*ps, [&](unsigned int start, unsigned int count)
        {
            mapped.clear();
            if (da || dal)
            {
                // A range names the vertex numbers runFirst, runFirst+1, ...: a run starting
                // before vertex 0 names none (glDrawArrays draws nothing for it), and once
                // past the vertex indices only a few positions are worth handing over.
                const long long runFirst = rangeFirst + start;
                if (runFirst < 0 || runFirst > 0xFFFFFFFFll)
                {
                    mapped.assign(std::min(count, 4u), ~0u);
                }
                else
                {
                    const unsigned int first = static_cast<unsigned int>(runFirst);
                    const unsigned int walk = detail::rangePositionsToWalk(first, count, numIndices);
                    for (unsigned int k = 0; k < walk; ++k)
                    {
                        const unsigned long long v = static_cast<unsigned long long>(first) + k;
                        mapped.push_back(v < numIndices ? vertexIndices->index(static_cast<unsigned int>(v)) : ~0u);
                    }
                }
            }
            else
            {
                for (unsigned int k = 0; k < count; ++k)
                {
                    const unsigned int v = ps->index(start + k);
                    mapped.push_back(v < numIndices ? vertexIndices->index(v) : ~0u);
                }
            }
            functor.drawElements(ps->getMode(), static_cast<GLsizei>(mapped.size()), &mapped.front());
        });
    }
}

}

void Geometry::accept(PrimitiveFunctor& functor) const
{
    acceptPrimitives(*this, functor);
}

void Geometry::accept(PrimitiveIndexFunctor& functor) const
{
    acceptPrimitives(*this, functor);
}

namespace {

/** Hands one array to an attribute functor with a pointer to its own storage. */
template<class AF, bool Const>
struct AttributeArrayVisitor : public std::conditional<Const, ConstArrayVisitor, ArrayVisitor>::type
{
    AttributeArrayVisitor(AF& f, Drawable::AttributeType t) : functor(f), type(t) {}
    AF& functor;
    Drawable::AttributeType type;

    template<class A>
    void hand(A& a) { if (!a.empty()) functor.apply(type, static_cast<unsigned int>(a.size()), &a.front()); }

    using Base = typename std::conditional<Const, ConstArrayVisitor, ArrayVisitor>::type;
    using Base::apply;
    template<class A> using Ref = typename std::conditional<Const, const A&, A&>::type;

    void apply(Ref<ByteArray> a) override { hand(a); }
    void apply(Ref<ShortArray> a) override { hand(a); }
    void apply(Ref<IntArray> a) override { hand(a); }
    void apply(Ref<UByteArray> a) override { hand(a); }
    void apply(Ref<UShortArray> a) override { hand(a); }
    void apply(Ref<UIntArray> a) override { hand(a); }
    void apply(Ref<FloatArray> a) override { hand(a); }
    void apply(Ref<DoubleArray> a) override { hand(a); }
    void apply(Ref<Vec2bArray> a) override { hand(a); }
    void apply(Ref<Vec3bArray> a) override { hand(a); }
    void apply(Ref<Vec4bArray> a) override { hand(a); }
    void apply(Ref<Vec2sArray> a) override { hand(a); }
    void apply(Ref<Vec3sArray> a) override { hand(a); }
    void apply(Ref<Vec4sArray> a) override { hand(a); }
    void apply(Ref<Vec4ubArray> a) override { hand(a); }
    void apply(Ref<Vec2Array> a) override { hand(a); }
    void apply(Ref<Vec3Array> a) override { hand(a); }
    void apply(Ref<Vec4Array> a) override { hand(a); }
    void apply(Ref<Vec2dArray> a) override { hand(a); }
    void apply(Ref<Vec3dArray> a) override { hand(a); }
    void apply(Ref<Vec4dArray> a) override { hand(a); }
};

Drawable::AttributeType attributeTypeOf(Role role, unsigned int unit, bool& handled)
{
    handled = true;
    switch (role)
    {
        case Role::Vertex: return Drawable::VERTICES;
        case Role::Normal: return Drawable::NORMALS;
        case Role::Color: return Drawable::COLORS;
        case Role::SecondaryColor: return Drawable::SECONDARY_COLORS;
        case Role::FogCoord: return Drawable::FOG_COORDS;
        case Role::TexCoord:
            if (unit < 8) return static_cast<Drawable::AttributeType>(Drawable::TEXTURE_COORDS_0 + unit);
            break;
        case Role::VertexAttrib:
            break;
    }
    handled = false;
    return Drawable::VERTICES;
}

}

void Geometry::accept(AttributeFunctor& af)
{
    forEachAttribute(*this, [&af](Role role, unsigned int unit, ArrayData& data)
    {
        bool handled = false;
        const AttributeType type = attributeTypeOf(role, unit, handled);
        if (!handled || !data.array.valid()) return;
        AttributeArrayVisitor<AttributeFunctor, false> visitor(af, type);
        data.array->accept(visitor);
        // The functor may have edited the values in place.
        data.array->dirty();
    });
    dataChanged();
    dirtyBound();
}

void Geometry::accept(ConstAttributeFunctor& af) const
{
    forEachAttribute(*this, [&af](Role role, unsigned int unit, const ArrayData& data)
    {
        bool handled = false;
        const AttributeType type = attributeTypeOf(role, unit, handled);
        if (!handled || !data.array.valid()) return;
        AttributeArrayVisitor<ConstAttributeFunctor, true> visitor(af, type);
        data.array->accept(visitor);
    });
}

}
