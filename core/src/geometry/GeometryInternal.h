// Private helpers shared by the Geometry sources: the attribute roles and their names, value
// reading and emission for the checked draw path, the runs and ranges of primitive sets, the
// value counts bindings need, and the analysis of what the array draw path can draw. Not
// installed.
#ifndef KIV_SRC_GEOMETRY_GEOMETRYINTERNAL_H
#define KIV_SRC_GEOMETRY_GEOMETRYINTERNAL_H

#include <kiv/Geometry>
#include <kiv/GLExtensions>

#include <sstream>
#include <string>
#include <vector>

namespace kiv {

namespace geometry_detail {


enum class Role { Vertex, Normal, Color, SecondaryColor, FogCoord, TexCoord, VertexAttrib };

inline const char* roleName(Role role)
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

inline std::string slotName(Role role, unsigned int unit)
{
    std::ostringstream os;
    os << roleName(role);
    if (role == Role::TexCoord || role == Role::VertexAttrib) os << " " << unit;
    return os.str();
}

/** Calls f(role, unit, data) for every attribute slot, vertices first. */
template<class G, class F>
inline void forEachAttribute(G& geometry, F f)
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
inline Geometry::AttributeBinding effectiveBinding(const Geometry::ArrayData& data)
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

inline const char* bindingName(Geometry::AttributeBinding binding)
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
inline double readComponent(const unsigned char* element, GLenum type, unsigned int c, bool normalize)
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
inline bool readElement(const Array& array, unsigned int i, bool normalize, double out[4])
{
    out[0] = 0.0; out[1] = 0.0; out[2] = 0.0; out[3] = 1.0;
    if (i >= array.getNumElements()) return false;
    const unsigned char* element = static_cast<const unsigned char*>(array.getDataPointer()) +
                                   static_cast<std::size_t>(i) * array.getElementSize();
    const unsigned int components = std::min<unsigned int>(4u, static_cast<unsigned int>(std::max(0, array.getDataSize())));
    for (unsigned int c = 0; c < components; ++c) out[c] = readComponent(element, array.getDataType(), c, normalize);
    return true;
}

inline bool normalizesIntegers(Role role, const Geometry::ArrayData& data)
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
inline void emitValue(Role role, unsigned int unit, const Geometry::ArrayData& data, unsigned int i, const GLExtensions* ext)
{
    // The common overall normal and colour of float arrays go to GL as they are.
    const Array& array = *data.array;
    if (array.getDataType() == GL_FLOAT && i < array.getNumElements())
    {
        const GLfloat* f = static_cast<const GLfloat*>(array.getDataPointer()) + static_cast<std::size_t>(i) * array.getDataSize();
        if (role == Role::Normal && array.getDataSize() == 3) { glNormal3fv(f); return; }
        if (role == Role::Color && array.getDataSize() == 4) { glColor4fv(f); return; }
    }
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
inline unsigned int resolve(const Geometry::ArrayData& data, unsigned int k)
{
    if (data.indices.valid())
    {
        if (k >= data.indices->getNumElements()) return ~0u;
        k = data.indices->index(k);
    }
    return k < data.array->getNumElements() ? k : ~0u;
}

inline bool isIntegerOrFloat(GLenum type)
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
inline bool arrayCallAccepts(Role role, unsigned int unit, const Array& array, const GLExtensions* ext)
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
inline void forEachRun(const PrimitiveSet& ps, F f)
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

inline unsigned int verticesPerIndependentPrimitive(GLenum mode)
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
inline unsigned int vertexAt(const PrimitiveSet& ps, unsigned int pos)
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
inline bool rangeOf(const PrimitiveSet& ps, long long& first, unsigned long long& count)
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

inline std::size_t mixStamp(std::size_t seed, std::size_t value)
{
    return seed ^ (value + static_cast<std::size_t>(0x9e3779b97f4a7c15ULL) + (seed << 6) + (seed >> 2));
}

/** Clones a shared array so that a change does not reach its other users. */
template<class A>
inline void makeUnshared(ref_ptr<A>& array)
{
    if (array.valid() && array->referenceCount() > 1)
    {
        A* copy = dynamic_cast<A*>(array->clone(CopyOp::DEEP_COPY_ALL));
        if (copy) array = copy;
    }
}



/** Values an attribute with this binding needs. */
inline unsigned int requiredValues(Geometry::AttributeBinding binding, unsigned int numVertices,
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

inline unsigned int availableValues(const Geometry::ArrayData& data)
{
    if (!data.array.valid()) return 0;
    return data.indices.valid() ? data.indices->getNumElements() : data.array->getNumElements();
}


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

/** What is wrong with a geometry's data for drawing (ext may be null: no context checks). */
DrawAnalysis analyseForDrawing(const Geometry& geometry, const GLExtensions* ext);

}

}

#endif
