// Uniform: typed values for a named shader uniform, compared by name, type and values and
// sent to the program in use through the context's glUniform* entry points.

#include <kiv/Uniform>

#include <kiv/GLExtensions>
#include <kiv/Notify>
#include <kiv/StateSet>

#include <algorithm>
#include <iterator>

using namespace kiv;

namespace {

// One row of the type table, which ties an enum value to its GLSL name and storage. findTypeInfo
// searches the rows by value, getTypeId by name.
struct TypeInfo
{
    Uniform::Type type;
    const char* name;
    // Numbers per element, not per uniform: a mat3 has 9, so an array of two needs 18.
    unsigned int components;
    // Decides whether _floatArray or _intArray holds the values; bools and samplers use ints.
    GLenum baseType;
};

// A type needs a row here to be accepted by setType, and a case in apply to be sent. UNDEFINED has
// no row, so look-ups for it end in the fallback values.
const TypeInfo kTypeInfo[] = {
    { Uniform::FLOAT, "float", 1, GL_FLOAT },
    { Uniform::FLOAT_VEC2, "vec2", 2, GL_FLOAT },
    { Uniform::FLOAT_VEC3, "vec3", 3, GL_FLOAT },
    { Uniform::FLOAT_VEC4, "vec4", 4, GL_FLOAT },
    { Uniform::INT, "int", 1, GL_INT },
    { Uniform::INT_VEC2, "ivec2", 2, GL_INT },
    { Uniform::INT_VEC3, "ivec3", 3, GL_INT },
    { Uniform::INT_VEC4, "ivec4", 4, GL_INT },
    { Uniform::BOOL, "bool", 1, GL_INT },
    { Uniform::BOOL_VEC2, "bvec2", 2, GL_INT },
    { Uniform::BOOL_VEC3, "bvec3", 3, GL_INT },
    { Uniform::BOOL_VEC4, "bvec4", 4, GL_INT },
    { Uniform::FLOAT_MAT2, "mat2", 4, GL_FLOAT },
    { Uniform::FLOAT_MAT3, "mat3", 9, GL_FLOAT },
    { Uniform::FLOAT_MAT4, "mat4", 16, GL_FLOAT },
    { Uniform::SAMPLER_1D, "sampler1D", 1, GL_INT },
    { Uniform::SAMPLER_2D, "sampler2D", 1, GL_INT },
    { Uniform::SAMPLER_3D, "sampler3D", 1, GL_INT },
    { Uniform::SAMPLER_CUBE, "samplerCube", 1, GL_INT },
    { Uniform::SAMPLER_1D_SHADOW, "sampler1DShadow", 1, GL_INT },
    { Uniform::SAMPLER_2D_SHADOW, "sampler2DShadow", 1, GL_INT },
    { Uniform::SAMPLER_2D_RECT, "sampler2DRect", 1, GL_INT },
};

// The result points into the static table and stays valid for the whole run. It is null for
// UNDEFINED and unknown values, so callers test it.
const TypeInfo* findTypeInfo(Uniform::Type type)
{
    for (const TypeInfo& info : kTypeInfo)
        if (info.type == type) return &info;
    return nullptr;
}

bool isBoolType(Uniform::Type type)
{
    return type == Uniform::BOOL || type == Uniform::BOOL_VEC2 || type == Uniform::BOOL_VEC3 || type == Uniform::BOOL_VEC4;
}

// Also true for int vectors, so callers that want a single number check for one component too.
// Bools are left out although they are stored as ints, which is why an int can't set a BOOL
// uniform.
bool isIntLikeType(Uniform::Type type)
{
    // Samplers are set as ints (the texture unit).
    const TypeInfo* info = findTypeInfo(type);
    return info && info->baseType == GL_INT && !isBoolType(type);
}

}

// Starts without type and elements; both setType and setNumElements are needed, in either order,
// before a value is accepted.
Uniform::Uniform() : _type(UNDEFINED), _numElements(0), _modifiedCount(0) {}

// A count of 0 or less becomes 1, so -3 gives a single element. With an unknown type, setType
// warns and the uniform stays UNDEFINED, without storage.
Uniform::Uniform(Type type, const std::string& name, int numElements)
    : _type(UNDEFINED), _numElements(0), _modifiedCount(0)
{
    // The base version is enough: no state set can hold the uniform yet, so the check in
    // Uniform::setName has nothing to guard.
    Object::setName(name);
    setType(type);
    setNumElements(numElements > 0 ? static_cast<unsigned int>(numElements) : 1u);
}

Uniform::Uniform(const std::string& name, Type type, int numElements)
    : Uniform(type, name, numElements) {}

// A std::string can't be built from a null pointer, so a null name becomes an empty one.
Uniform::Uniform(const char* name, Type type, int numElements)
    : Uniform(type, std::string(name ? name : ""), numElements) {}

// These constructors fix the type first and then store the value through set, which refuses a
// value that does not match the type.
Uniform::Uniform(const char* name, float f) : Uniform(FLOAT, name ? name : "") { set(f); }
Uniform::Uniform(const char* name, int i) : Uniform(INT, name ? name : "") { set(i); }
Uniform::Uniform(const char* name, bool b) : Uniform(BOOL, name ? name : "") { set(b); }
Uniform::Uniform(const char* name, const Vec2& v) : Uniform(FLOAT_VEC2, name ? name : "") { set(v); }
Uniform::Uniform(const char* name, const Vec3& v) : Uniform(FLOAT_VEC3, name ? name : "") { set(v); }
Uniform::Uniform(const char* name, const Vec4& v) : Uniform(FLOAT_VEC4, name ? name : "") { set(v); }
Uniform::Uniform(const char* name, const Matrixf& m) : Uniform(FLOAT_MAT4, name ? name : "") { set(m); }
// There is no double matrix type, so the values are narrowed to float and kept as a FLOAT_MAT4.
Uniform::Uniform(const char* name, const Matrixd& m) : Uniform(FLOAT_MAT4, name ? name : "") { set(m); }
Uniform::Uniform(const char* name, int i0, int i1) : Uniform(INT_VEC2, name ? name : "") { set(i0, i1); }
Uniform::Uniform(const char* name, int i0, int i1, int i2) : Uniform(INT_VEC3, name ? name : "") { set(i0, i1, i2); }
Uniform::Uniform(const char* name, int i0, int i1, int i2, int i3) : Uniform(INT_VEC4, name ? name : "") { set(i0, i1, i2, i3); }

// The copy has its own values but shares the callback objects. Parents are not taken over, since
// no state set holds the copy yet, and the modified count starts again at 0.
Uniform::Uniform(const Uniform& rhs, const CopyOp& copyop)
    : Object(rhs, copyop), _type(rhs._type), _numElements(rhs._numElements), _floatArray(rhs._floatArray),
      _intArray(rhs._intArray), _updateCallback(rhs._updateCallback), _eventCallback(rhs._eventCallback),
      _modifiedCount(0) {}

Uniform::~Uniform() {}

// ---- type and layout ------------------------------------------------------------------------

const char* Uniform::getTypename(Type type)
{
    const TypeInfo* info = findTypeInfo(type);
    return info ? info->name : "undefined";
}

// The match is exact, including case: "vec3" gives FLOAT_VEC3, "Vec3" gives UNDEFINED.
Uniform::Type Uniform::getTypeId(const std::string& typeName)
{
    for (const TypeInfo& info : kTypeInfo)
        if (typeName == info.name) return info.type;
    return UNDEFINED;
}

unsigned int Uniform::getTypeNumComponents(Type type)
{
    const TypeInfo* info = findTypeInfo(type);
    return info ? info->components : 0;
}

GLenum Uniform::getInternalArrayType(Type type)
{
    const TypeInfo* info = findTypeInfo(type);
    return info ? info->baseType : 0;
}

// The type can be set only once. Setting the same type again succeeds and leaves the values alone;
// a different one is refused, and so is a return to UNDEFINED.
bool Uniform::setType(Type type)
{
    if (_type == type) return true;
    if (_type != UNDEFINED)
    {
        notify(WARN) << "Warning: Uniform::setType(): \"" << getName() << "\" is already a " << getTypename(_type)
                     << "; it cannot become a " << getTypename(type) << "." << std::endl;
        return false;
    }
    if (!findTypeInfo(type))
    {
        // std::hex stays in force on a stream, so std::dec has to follow for later numbers to
        // print normally.
        notify(WARN) << "Warning: Uniform::setType(): unknown type 0x" << std::hex << static_cast<unsigned int>(type)
                     << std::dec << " for \"" << getName() << "\"." << std::endl;
        return false;
    }
    _type = type;
    // The storage depends on type and element count, so a change of either rebuilds it.
    allocateDataArray();
    return true;
}

void Uniform::setName(const std::string& name)
{
    // Setting the current name again is harmless even while state sets hold the uniform, so it
    // ends here without the warning.
    if (name == getName()) return;
    if (!_parents.empty())
    {
        notify(WARN) << "Warning: Uniform::setName(\"" << name << "\"): \"" << getName()
                     << "\" is held by state sets, which know it by name; ignored." << std::endl;
        return;
    }
    Object::setName(name);
}

void Uniform::setNumElements(unsigned int numElements)
{
    if (numElements == 0)
    {
        notify(WARN) << "Warning: Uniform::setNumElements(0) for \"" << getName() << "\": at least one element is needed." << std::endl;
        return;
    }
    if (numElements == _numElements) return;
    _numElements = numElements;
    allocateDataArray();
}

// Sizes the array the type uses and empties the other, so at most one of the two holds values;
// apply relies on this when it picks its pointer.
void Uniform::allocateDataArray()
{
    const unsigned int size = getInternalArrayNumElements();
    const GLenum base = getInternalArrayType(_type);
    if (base == GL_FLOAT)
    {
        // resize keeps what fits: a vec2 uniform going from 2 to 3 elements keeps its 4 floats and
        // gains 2 zeros, and going down to 1 keeps the first 2 floats.
        _floatArray.resize(size, 0.0f);
        _intArray.clear();
    }
    else if (base == GL_INT)
    {
        _intArray.resize(size, 0);
        _floatArray.clear();
    }
    else
    {
        _floatArray.clear();
        _intArray.clear();
    }
}

// Apart from the sampler case below, the types must match exactly: nothing is converted, so an INT
// uniform refuses a float and a FLOAT uniform refuses an int.
bool Uniform::isCompatibleType(Type t) const
{
    if (t == _type) return true;
    // Ints may set samplers.
    if (t == INT && isIntLikeType(_type) && getTypeNumComponents(_type) == 1) return true;
    notify(WARN) << "Warning: Uniform \"" << getName() << "\" is a " << getTypename(_type) << ", not a "
                 << getTypename(t) << "; the value is not changed." << std::endl;
    return false;
}

// The single-element setters call this before they write, so their array accesses need no test of
// their own. The type is checked first, and a call that is wrong in both ways gives just one
// warning.
bool Uniform::checkElement(unsigned int index, Type t) const
{
    if (!isCompatibleType(t)) return false;
    if (index >= _numElements)
    {
        notify(WARN) << "Warning: Uniform \"" << getName() << "\": element " << index << " of " << _numElements
                     << " is out of range." << std::endl;
        return false;
    }
    return true;
}

// ---- comparison -----------------------------------------------------------------------------

int Uniform::compare(const Uniform& rhs) const
{
    // After this shortcut the order is name, type, element count, values, so uniforms of the same
    // name sort next to each other. Callbacks and parents play no part.
    if (this == &rhs) return 0;
    if (getName() < rhs.getName()) return -1;
    if (rhs.getName() < getName()) return 1;
    if (_type < rhs._type) return -1;
    if (rhs._type < _type) return 1;
    if (_numElements < rhs._numElements) return -1;
    if (rhs._numElements < _numElements) return 1;
    return compareData(rhs);
}

// Leaves the name out, so differently named uniforms can be compared by content. The type is
// tested here too because the method can be called without compare.
int Uniform::compareData(const Uniform& rhs) const
{
    if (_type < rhs._type) return -1;
    if (rhs._type < _type) return 1;
    // Vectors compare number by number: {1, 2} sorts before {1, 3}. The array the type does not
    // use is empty on both sides and decides nothing.
    if (_floatArray < rhs._floatArray) return -1;
    if (rhs._floatArray < _floatArray) return 1;
    if (_intArray < rhs._intArray) return -1;
    if (rhs._intArray < _intArray) return 1;
    return 0;
}

// Takes type, count and values straight from rhs. Unlike setType, it replaces a type that is
// already set; name, parents and callbacks stay as they are.
void Uniform::copyData(const Uniform& rhs)
{
    _type = rhs._type;
    _numElements = rhs._numElements;
    _floatArray = rhs._floatArray;
    _intArray = rhs._intArray;
    dirty();
}

// ---- setters and getters --------------------------------------------------------------------

bool Uniform::setElement(unsigned int index, float f)
{
    // A refused value returns before both the write and dirty(), so it doesn't count as a change.
    // The other setters follow the same order.
    if (!checkElement(index, FLOAT)) return false;
    _floatArray[index] = f;
    dirty();
    return true;
}

// Also sets sampler uniforms, through the exception in isCompatibleType.
bool Uniform::setElement(unsigned int index, int i)
{
    if (!checkElement(index, INT)) return false;
    _intArray[index] = i;
    dirty();
    return true;
}

bool Uniform::setElement(unsigned int index, bool b)
{
    if (!checkElement(index, BOOL)) return false;
    _intArray[index] = b ? 1 : 0;
    dirty();
    return true;
}

bool Uniform::setElement(unsigned int index, const Vec2& v)
{
    if (!checkElement(index, FLOAT_VEC2)) return false;
    // Elements lie one after the other without padding, so element 3 of a vec2 array starts at
    // float 6.
    std::copy(v.ptr(), v.ptr() + 2, _floatArray.begin() + 2 * index);
    dirty();
    return true;
}

bool Uniform::setElement(unsigned int index, const Vec3& v)
{
    if (!checkElement(index, FLOAT_VEC3)) return false;
    std::copy(v.ptr(), v.ptr() + 3, _floatArray.begin() + 3 * index);
    dirty();
    return true;
}

bool Uniform::setElement(unsigned int index, const Vec4& v)
{
    if (!checkElement(index, FLOAT_VEC4)) return false;
    std::copy(v.ptr(), v.ptr() + 4, _floatArray.begin() + 4 * index);
    dirty();
    return true;
}

bool Uniform::setElement(unsigned int index, const Matrixf& m)
{
    if (!checkElement(index, FLOAT_MAT4)) return false;
    // Element 1 fills floats 16 to 31, in the order ptr() gives them; nothing is transposed here
    // or in apply.
    std::copy(m.ptr(), m.ptr() + 16, _floatArray.begin() + 16 * index);
    dirty();
    return true;
}

bool Uniform::setElement(unsigned int index, const Matrixd& m)
{
    if (!checkElement(index, FLOAT_MAT4)) return false;
    const double* p = m.ptr();
    // Precision is lost here: the double 0.1 is stored as the nearest float, so reading it back
    // gives a slightly different double.
    for (unsigned int i = 0; i < 16; ++i) _floatArray[16 * index + i] = static_cast<float>(p[i]);
    dirty();
    return true;
}

// The getters give no warning. On false the output argument is left unchanged, so the caller must
// test the result or set a default first.
bool Uniform::getElement(unsigned int index, float& f) const
{
    if (_type != FLOAT || index >= _numElements) return false;
    f = _floatArray[index];
    return true;
}

bool Uniform::getElement(unsigned int index, int& i) const
{
    // Samplers can be read as ints, just as they can be set that way; a BOOL needs the bool
    // overload.
    if (!(isIntLikeType(_type) && getTypeNumComponents(_type) == 1) || index >= _numElements) return false;
    i = _intArray[index];
    return true;
}

bool Uniform::getElement(unsigned int index, bool& b) const
{
    if (_type != BOOL || index >= _numElements) return false;
    // Tested against 0 rather than 1, since setArray can store other ints in a bool uniform.
    b = _intArray[index] != 0;
    return true;
}

bool Uniform::getElement(unsigned int index, Vec2& v) const
{
    if (_type != FLOAT_VEC2 || index >= _numElements) return false;
    v.set(_floatArray[2 * index], _floatArray[2 * index + 1]);
    return true;
}

bool Uniform::getElement(unsigned int index, Vec3& v) const
{
    if (_type != FLOAT_VEC3 || index >= _numElements) return false;
    v.set(_floatArray[3 * index], _floatArray[3 * index + 1], _floatArray[3 * index + 2]);
    return true;
}

bool Uniform::getElement(unsigned int index, Vec4& v) const
{
    if (_type != FLOAT_VEC4 || index >= _numElements) return false;
    v.set(_floatArray[4 * index], _floatArray[4 * index + 1], _floatArray[4 * index + 2], _floatArray[4 * index + 3]);
    return true;
}

bool Uniform::getElement(unsigned int index, Matrixf& m) const
{
    if (_type != FLOAT_MAT4 || index >= _numElements) return false;
    m.set(&_floatArray[16 * index]);
    return true;
}

bool Uniform::getElement(unsigned int index, Matrixd& m) const
{
    if (_type != FLOAT_MAT4 || index >= _numElements) return false;
    double values[16];
    for (unsigned int i = 0; i < 16; ++i) values[i] = _floatArray[16 * index + i];
    m.set(values);
    return true;
}

// Shorthands for element 0; the other elements of an array keep their values.
bool Uniform::set(float f) { return setElement(0u, f); }
bool Uniform::set(int i) { return setElement(0u, i); }
bool Uniform::set(bool b) { return setElement(0u, b); }
bool Uniform::set(const Vec2& v) { return setElement(0u, v); }
bool Uniform::set(const Vec3& v) { return setElement(0u, v); }
bool Uniform::set(const Vec4& v) { return setElement(0u, v); }
bool Uniform::set(const Matrixf& m) { return setElement(0u, m); }
bool Uniform::set(const Matrixd& m) { return setElement(0u, m); }

// Writes the first element only. Int and bool vectors have no setElement overload here, so the
// further elements of such an array are filled through setArray.
bool Uniform::set(int i0, int i1)
{
    if (!checkElement(0, INT_VEC2)) return false;
    _intArray[0] = i0; _intArray[1] = i1;
    dirty();
    return true;
}

bool Uniform::set(int i0, int i1, int i2)
{
    if (!checkElement(0, INT_VEC3)) return false;
    _intArray[0] = i0; _intArray[1] = i1; _intArray[2] = i2;
    dirty();
    return true;
}

bool Uniform::set(int i0, int i1, int i2, int i3)
{
    if (!checkElement(0, INT_VEC4)) return false;
    _intArray[0] = i0; _intArray[1] = i1; _intArray[2] = i2; _intArray[3] = i3;
    dirty();
    return true;
}

bool Uniform::set(bool b0, bool b1)
{
    if (!checkElement(0, BOOL_VEC2)) return false;
    // Each bool converts to exactly 0 or 1, as in setElement for a BOOL.
    _intArray[0] = b0; _intArray[1] = b1;
    dirty();
    return true;
}

bool Uniform::set(bool b0, bool b1, bool b2)
{
    if (!checkElement(0, BOOL_VEC3)) return false;
    _intArray[0] = b0; _intArray[1] = b1; _intArray[2] = b2;
    dirty();
    return true;
}

bool Uniform::set(bool b0, bool b1, bool b2, bool b3)
{
    if (!checkElement(0, BOOL_VEC4)) return false;
    _intArray[0] = b0; _intArray[1] = b1; _intArray[2] = b2; _intArray[3] = b3;
    dirty();
    return true;
}

bool Uniform::get(float& f) const { return getElement(0u, f); }
bool Uniform::get(int& i) const { return getElement(0u, i); }
bool Uniform::get(bool& b) const { return getElement(0u, b); }
bool Uniform::get(Vec2& v) const { return getElement(0u, v); }
bool Uniform::get(Vec3& v) const { return getElement(0u, v); }
bool Uniform::get(Vec4& v) const { return getElement(0u, v); }
bool Uniform::get(Matrixf& m) const { return getElement(0u, m); }
bool Uniform::get(Matrixd& m) const { return getElement(0u, m); }

bool Uniform::get(int& i0, int& i1) const
{
    // The count matters for a uniform that has a type but no elements yet: its array is empty, and
    // index 0 would read past the end.
    if (_type != INT_VEC2 || _numElements == 0) return false;
    i0 = _intArray[0]; i1 = _intArray[1];
    return true;
}

bool Uniform::get(int& i0, int& i1, int& i2) const
{
    if (_type != INT_VEC3 || _numElements == 0) return false;
    i0 = _intArray[0]; i1 = _intArray[1]; i2 = _intArray[2];
    return true;
}

bool Uniform::get(int& i0, int& i1, int& i2, int& i3) const
{
    if (_type != INT_VEC4 || _numElements == 0) return false;
    i0 = _intArray[0]; i1 = _intArray[1]; i2 = _intArray[2]; i3 = _intArray[3];
    return true;
}

bool Uniform::get(bool& b0, bool& b1) const
{
    if (_type != BOOL_VEC2 || _numElements == 0) return false;
    b0 = _intArray[0] != 0; b1 = _intArray[1] != 0;
    return true;
}

bool Uniform::get(bool& b0, bool& b1, bool& b2) const
{
    if (_type != BOOL_VEC3 || _numElements == 0) return false;
    b0 = _intArray[0] != 0; b1 = _intArray[1] != 0; b2 = _intArray[2] != 0;
    return true;
}

bool Uniform::get(bool& b0, bool& b1, bool& b2, bool& b3) const
{
    if (_type != BOOL_VEC4 || _numElements == 0) return false;
    b0 = _intArray[0] != 0; b1 = _intArray[1] != 0; b2 = _intArray[2] != 0; b3 = _intArray[3] != 0;
    return true;
}

// Replaces all values at once, and the size must match exactly: a vec3 uniform with 4 elements
// takes 12 floats. Only the storage kind is checked, so this also serves mat2 and mat3, which have
// no setElement overload here.
bool Uniform::setArray(const FloatArray& values)
{
    if (getInternalArrayType(_type) != GL_FLOAT || values.size() != getInternalArrayNumElements())
    {
        notify(WARN) << "Warning: Uniform::setArray(): " << values.size() << " floats do not fit \"" << getName()
                     << "\" (" << getTypename(_type) << " x " << _numElements << "); ignored." << std::endl;
        return false;
    }
    _floatArray = values;
    dirty();
    return true;
}

// Serves int, bool and sampler types alike. The ints are stored as given; for bools they are not
// reduced to 0 and 1.
bool Uniform::setArray(const IntArray& values)
{
    if (getInternalArrayType(_type) != GL_INT || values.size() != getInternalArrayNumElements())
    {
        notify(WARN) << "Warning: Uniform::setArray(): " << values.size() << " ints do not fit \"" << getName()
                     << "\" (" << getTypename(_type) << " x " << _numElements << "); ignored." << std::endl;
        return false;
    }
    _intArray = values;
    dirty();
    return true;
}

// ---- callbacks and parents ------------------------------------------------------------------

void Uniform::setUpdateCallback(Callback* uc)
{
    if (_updateCallback.get() == uc) return;
    // Has to be read before the assignment, which replaces the old callback.
    const bool had = _updateCallback.valid();
    _updateCallback = uc;
    const bool has = _updateCallback.valid();
    // Swapping one callback for another leaves the parents' counts right; only going from none to
    // one, or back, changes them.
    if (had == has) return;
    // Each parent counts its attributes and uniforms with an update callback.
    for (StateSet* parent : _parents)
    {
        const unsigned int count = parent->getNumChildrenRequiringUpdateTraversal();
        // The count is unsigned, so lowering it stops at 0 instead of wrapping round to a huge
        // number.
        parent->setNumChildrenRequiringUpdateTraversal(has ? count + 1 : (count > 0 ? count - 1 : 0));
    }
}

// Works like setUpdateCallback, but on the parents' event counts.
void Uniform::setEventCallback(Callback* ec)
{
    if (_eventCallback.get() == ec) return;
    const bool had = _eventCallback.valid();
    _eventCallback = ec;
    const bool has = _eventCallback.valid();
    if (had == has) return;
    for (StateSet* parent : _parents)
    {
        const unsigned int count = parent->getNumChildrenRequiringEventTraversal();
        parent->setNumChildrenRequiringEventTraversal(has ? count + 1 : (count > 0 ? count - 1 : 0));
    }
}

// Adds one entry per call, so a state set added twice needs two removeParent calls. Callback
// counts are not touched here.
void Uniform::addParent(StateSet* stateset)
{
    if (stateset) _parents.push_back(stateset);
}

void Uniform::removeParent(StateSet* stateset)
{
    // From the end, as for state attributes: removals from long lists are cheap there.
    auto itr = std::find(_parents.rbegin(), _parents.rend(), stateset);
    // A reverse iterator's base() lies one place after its element, hence the step by next. In {A,
    // B, A}, removing A erases the last entry and leaves {A, B}; a state set that isn't listed
    // changes nothing.
    if (itr != _parents.rend()) _parents.erase(std::next(itr).base());
}

// ---- GL -------------------------------------------------------------------------------------

void Uniform::apply(const GLExtensions& ext, GLint location) const
{
    // OpenGL reports location -1 for a name that is not an active uniform of the program; such a
    // uniform is skipped.
    if (location < 0 || _numElements == 0) return;
    // Counts elements, not numbers: a vec3 array of 4 sends count 4 with 12 floats behind the
    // pointer.
    const GLsizei count = static_cast<GLsizei>(_numElements);
    // Null when the type does not use this array. The cases test the pointer together with the
    // entry point, so a context that lacks the function is sent nothing.
    const GLfloat* f = _floatArray.empty() ? nullptr : _floatArray.data();
    const GLint* i = _intArray.empty() ? nullptr : _intArray.data();

    switch (_type)
    {
        case FLOAT: if (ext.glUniform1fv && f) ext.glUniform1fv(location, count, f); break;
        case FLOAT_VEC2: if (ext.glUniform2fv && f) ext.glUniform2fv(location, count, f); break;
        case FLOAT_VEC3: if (ext.glUniform3fv && f) ext.glUniform3fv(location, count, f); break;
        case FLOAT_VEC4: if (ext.glUniform4fv && f) ext.glUniform4fv(location, count, f); break;
        // GL_FALSE means no transpose: the floats go out in stored order, which OpenGL reads
        // column by column.
        case FLOAT_MAT2: if (ext.glUniformMatrix2fv && f) ext.glUniformMatrix2fv(location, count, GL_FALSE, f); break;
        case FLOAT_MAT3: if (ext.glUniformMatrix3fv && f) ext.glUniformMatrix3fv(location, count, GL_FALSE, f); break;
        case FLOAT_MAT4: if (ext.glUniformMatrix4fv && f) ext.glUniformMatrix4fv(location, count, GL_FALSE, f); break;
        // The types with one int per element share a call. OpenGL accepts bools through the int
        // functions, and samplers only through the single-int ones.
        case INT:
        case BOOL:
        case SAMPLER_1D:
        case SAMPLER_2D:
        case SAMPLER_3D:
        case SAMPLER_CUBE:
        case SAMPLER_1D_SHADOW:
        case SAMPLER_2D_SHADOW:
        case SAMPLER_2D_RECT: if (ext.glUniform1iv && i) ext.glUniform1iv(location, count, i); break;
        case INT_VEC2:
        case BOOL_VEC2: if (ext.glUniform2iv && i) ext.glUniform2iv(location, count, i); break;
        case INT_VEC3:
        case BOOL_VEC3: if (ext.glUniform3iv && i) ext.glUniform3iv(location, count, i); break;
        case INT_VEC4:
        case BOOL_VEC4: if (ext.glUniform4iv && i) ext.glUniform4iv(location, count, i); break;
        case UNDEFINED: break;
    }
}
