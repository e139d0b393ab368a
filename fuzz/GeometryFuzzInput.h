// Decoding of fuzz input into a kiv::Geometry, shared by the geometry fuzz targets.
//
// The bytes are read front to back; once they run out every read gives 0, so any input
// decodes to some geometry. Layout (each item one or more bytes as read below):
//   vertex array kind, vertex count, the vertex values;
//   number of primitive sets, then per set its kind, mode and indices or ranges;
//   a mask of optional attributes (normals, colours, secondary colours, fog coordinates,
//   texture units 0 and 1, vertex attribute 1, vertex indices), then per attribute present
//   its array kind, size, values, binding and optional index array.
// Values are biased towards what breaks geometry code: coordinates on a small grid (so
// vertices coincide), NaN and infinities, counts and indices just past the array ends,
// negative and extreme integers, unknown modes and bindings.

#ifndef KIV_FUZZ_GEOMETRYFUZZINPUT_H
#define KIV_FUZZ_GEOMETRYFUZZINPUT_H

#include <kiv/Array>
#include <kiv/Geometry>
#include <kiv/Notify>
#include <kiv/PrimitiveSet>
#include <kiv/ref_ptr>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

namespace kivfuzz {

class ByteReader
{
    public:
        ByteReader(const std::uint8_t* data, std::size_t size) : _data(data), _size(size), _pos(0) {}

        bool exhausted() const { return _pos >= _size; }

        std::uint8_t u8() { return _pos < _size ? _data[_pos++] : 0; }
        std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
        std::uint32_t u32()
        {
            std::uint32_t v = 0;
            for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(u8()) << (8 * i);
            return v;
        }

        /** A coordinate: mostly on a half-unit grid in [-4, 4], sometimes finer, raw float
          * bits or a special value (NaN, infinities, signed zero, extremes, denormals). */
        float coordinate()
        {
            const std::uint8_t s = u8();
            if (s < 150) return static_cast<float>(static_cast<int>(s % 17) - 8) * 0.5f;
            if (s < 200) return static_cast<float>(static_cast<std::int8_t>(u8())) / 16.0f;
            if (s < 225)
            {
                const std::uint32_t bits = u32();
                float f;
                std::memcpy(&f, &bits, sizeof(f));
                return f;
            }
            static const float specials[] = {
                std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                0.0f, -0.0f, FLT_MAX, -FLT_MAX, FLT_MIN, std::numeric_limits<float>::denorm_min(),
                1e20f, -1e20f, 1e-20f, 65536.0f, 1.0f, -1.0f };
            return specials[s % (sizeof(specials) / sizeof(specials[0]))];
        }

        /** A signed count, index or first vertex: mostly in [0, range), sometimes just
          * negative, raw 32 bits or an extreme value. */
        std::int32_t integer(std::uint32_t range)
        {
            const std::uint8_t s = u8();
            if (s < 200) return static_cast<std::int32_t>(range > 0 ? u8() % range : 0u);
            if (s < 215) return -static_cast<std::int32_t>(s % 4) - 1;
            if (s < 230) return static_cast<std::int32_t>(u32());
            static const std::int32_t specials[] = {
                INT_MAX, INT_MIN, INT_MAX - 1, INT_MIN + 1, 65535, 65536, 255, 256, 1 << 24, (1 << 30) + 7 };
            return specials[s % (sizeof(specials) / sizeof(specials[0]))];
        }

        /** An unsigned index for an index list of elements of type T: mostly below range,
          * sometimes anything T can hold. */
        template<typename T>
        T index(std::uint32_t range)
        {
            const std::uint8_t s = u8();
            if (s < 230) return static_cast<T>(range > 0 ? u8() % range : 0u);
            if (s < 240) return std::numeric_limits<T>::max();
            return static_cast<T>(u32());
        }

        /** A size relative to n: n plus or minus a little (mostly), or a small number. */
        unsigned int sizeNear(unsigned int n)
        {
            const std::uint8_t s = u8();
            if (s < 150) return n;
            if (s < 220)
            {
                const int delta = static_cast<int>(s % 9) - 4;
                return delta < 0 && static_cast<unsigned int>(-delta) > n ? 0u : static_cast<unsigned int>(static_cast<int>(n) + delta);
            }
            return s % 5;
        }

    private:
        const std::uint8_t* _data;
        std::size_t _size;
        std::size_t _pos;
};

namespace detail {

template<typename T, bool = std::is_floating_point<T>::value>
struct ScalarValue
{
    static T read(ByteReader& in)
    {
        // Integers: small values mostly, sometimes the extremes of the type.
        const std::uint8_t s = in.u8();
        if (s < 180) return static_cast<T>(static_cast<std::int8_t>(in.u8()) / 8);
        if (s < 200) return std::numeric_limits<T>::max();
        if (s < 210) return std::numeric_limits<T>::lowest();
        return static_cast<T>(in.u32());
    }
};

template<typename T>
struct ScalarValue<T, true>
{
    static T read(ByteReader& in) { return static_cast<T>(in.coordinate()); }
};

template<typename T, typename = void>
struct ElementValue
{
    static void read(ByteReader& in, T& out) { out = ScalarValue<T>::read(in); }
};

template<typename T>
struct ElementValue<T, typename std::enable_if<(T::num_components > 0)>::type>
{
    static void read(ByteReader& in, T& out)
    {
        for (unsigned int c = 0; c < static_cast<unsigned int>(T::num_components); ++c)
            out[c] = ScalarValue<typename T::value_type>::read(in);
    }
};

template<class ArrayT>
kiv::Array* filled(ByteReader& in, unsigned int n)
{
    ArrayT* array = new ArrayT(n);
    for (unsigned int i = 0; i < n; ++i) ElementValue<typename ArrayT::ElementDataType>::read(in, (*array)[i]);
    return array;
}

}

/** Every array kind, by number (kinds 0..21). */
inline kiv::Array* makeArray(unsigned int kind, ByteReader& in, unsigned int n)
{
    using namespace kiv;
    switch (kind % 22)
    {
        case 0: return detail::filled<Vec3Array>(in, n);
        case 1: return detail::filled<Vec2Array>(in, n);
        case 2: return detail::filled<Vec4Array>(in, n);
        case 3: return detail::filled<Vec3dArray>(in, n);
        case 4: return detail::filled<Vec2dArray>(in, n);
        case 5: return detail::filled<Vec4dArray>(in, n);
        case 6: return detail::filled<FloatArray>(in, n);
        case 7: return detail::filled<DoubleArray>(in, n);
        case 8: return detail::filled<Vec4ubArray>(in, n);
        case 9: return detail::filled<ByteArray>(in, n);
        case 10: return detail::filled<ShortArray>(in, n);
        case 11: return detail::filled<IntArray>(in, n);
        case 12: return detail::filled<UByteArray>(in, n);
        case 13: return detail::filled<UShortArray>(in, n);
        case 14: return detail::filled<UIntArray>(in, n);
        case 15: return detail::filled<Vec2bArray>(in, n);
        case 16: return detail::filled<Vec3bArray>(in, n);
        case 17: return detail::filled<Vec4bArray>(in, n);
        case 18: return detail::filled<Vec2sArray>(in, n);
        case 19: return detail::filled<Vec3sArray>(in, n);
        case 20: return detail::filled<Vec4sArray>(in, n);
        default: return detail::filled<Vec3Array>(in, n);
    }
}

/** An index array of one of the six integer kinds, values mostly below range. */
inline kiv::IndexArray* makeIndexArray(ByteReader& in, unsigned int n, unsigned int range)
{
    using namespace kiv;
    const unsigned int kind = in.u8() % 6;
    switch (kind)
    {
        case 0: { UByteArray* a = new UByteArray(n); for (auto& v : *a) v = in.index<GLubyte>(range); return a; }
        case 1: { UShortArray* a = new UShortArray(n); for (auto& v : *a) v = in.index<GLushort>(range); return a; }
        case 2: { UIntArray* a = new UIntArray(n); for (auto& v : *a) v = in.index<GLuint>(range); return a; }
        case 3: { ByteArray* a = new ByteArray(n); for (auto& v : *a) v = static_cast<GLbyte>(in.index<GLubyte>(range)); return a; }
        case 4: { ShortArray* a = new ShortArray(n); for (auto& v : *a) v = static_cast<GLshort>(in.index<GLushort>(range)); return a; }
        default: { IntArray* a = new IntArray(n); for (auto& v : *a) v = static_cast<GLint>(in.index<GLuint>(range)); return a; }
    }
}

/** A mode: mostly one of the ten GL modes, sometimes any value. */
inline GLenum readMode(ByteReader& in)
{
    const std::uint8_t s = in.u8();
    if (s < 240) return s % 10;
    return static_cast<GLenum>(in.u32());
}

template<class DrawElementsT>
kiv::PrimitiveSet* makeDrawElements(ByteReader& in, GLenum mode, unsigned int range)
{
    typedef typename DrawElementsT::vector_type::value_type Index;
    DrawElementsT* de = new DrawElementsT(mode);
    const unsigned int n = in.u8();
    for (unsigned int i = 0; i < n; ++i) de->push_back(in.index<Index>(range));
    return de;
}

inline kiv::PrimitiveSet* makePrimitiveSet(ByteReader& in, unsigned int numVertices)
{
    const unsigned int kind = in.u8() % 5;
    const GLenum mode = readMode(in);
    const unsigned int range = numVertices + 2;
    switch (kind)
    {
        case 0:
        {
            const GLint first = in.integer(range);
            const GLsizei count = in.integer(range + 1);
            return new kiv::DrawArrays(mode, first, count);
        }
        case 1:
        {
            kiv::DrawArrayLengths* dal = new kiv::DrawArrayLengths(mode, in.integer(range));
            const unsigned int n = in.u8() % 7;
            for (unsigned int i = 0; i < n; ++i) dal->push_back(in.integer(range));
            return dal;
        }
        case 2: return makeDrawElements<kiv::DrawElementsUByte>(in, mode, range);
        case 3: return makeDrawElements<kiv::DrawElementsUShort>(in, mode, range);
        default: return makeDrawElements<kiv::DrawElementsUInt>(in, mode, range);
    }
}

/** One optional attribute: array of any kind and a size near numVertices, a binding
  * (possibly an unknown value), and maybe an index array. */
inline kiv::Geometry::ArrayData makeArrayData(ByteReader& in, unsigned int numVertices)
{
    kiv::Geometry::ArrayData data;
    const unsigned int kind = in.u8();
    const unsigned int size = in.sizeNear(numVertices);
    data.array = makeArray(kind, in, size);
    const std::uint8_t b = in.u8();
    data.binding = static_cast<kiv::Geometry::AttributeBinding>(b % 6 == 5 ? 7 : b % 5);
    data.normalize = (b & 0x80) ? GL_TRUE : GL_FALSE;
    if (in.u8() % 4 == 0)
    {
        const unsigned int numIndices = in.sizeNear(numVertices);
        data.indices = makeIndexArray(in, numIndices, size + 1);
    }
    return data;
}

struct DecodedGeometry
{
    kiv::ref_ptr<kiv::Geometry> geometry;
    unsigned int numVertices = 0;
};

/** Vertex array kinds: mostly Vec3 (what most passes need), the other vertex kinds, a
  * non-vertex kind, or none at all. */
inline kiv::Array* makeVertexArray(ByteReader& in, unsigned int kindByte, unsigned int n)
{
    const unsigned int k = kindByte % 12;
    if (k < 5) return makeArray(0, in, n);
    if (k < 10) return makeArray(k - 4, in, n);
    if (k == 10) return makeArray(8 + in.u8() % 13, in, n);
    return nullptr;
}

inline DecodedGeometry decodeGeometry(ByteReader& in)
{
    DecodedGeometry out;
    out.geometry = new kiv::Geometry;
    kiv::Geometry& g = *out.geometry;

    const unsigned int kindByte = in.u8();
    const unsigned int numVertices = (kindByte & 0x80) ? in.u16() % 1024u : in.u8() % 64u;
    out.numVertices = numVertices;
    kiv::Array* vertices = makeVertexArray(in, kindByte, numVertices);
    if (vertices) g.setVertexArray(vertices);

    const unsigned int numSets = in.u8() % 9;
    for (unsigned int i = 0; i < numSets; ++i) g.addPrimitiveSet(makePrimitiveSet(in, numVertices));

    const std::uint8_t mask = in.u8();
    if (mask & 0x01) g.setNormalData(makeArrayData(in, numVertices));
    if (mask & 0x02) g.setColorData(makeArrayData(in, numVertices));
    if (mask & 0x04) g.setSecondaryColorData(makeArrayData(in, numVertices));
    if (mask & 0x08) g.setFogCoordData(makeArrayData(in, numVertices));
    if (mask & 0x10) g.setTexCoordData(0, makeArrayData(in, numVertices));
    if (mask & 0x20) g.setTexCoordData(1, makeArrayData(in, numVertices));
    if (mask & 0x40) g.setVertexAttribData(1, makeArrayData(in, numVertices));
    if (mask & 0x80)
    {
        const unsigned int numIndices = in.sizeNear(numVertices);
        g.setVertexIndices(makeIndexArray(in, numIndices, numVertices + 1));
    }
    return out;
}

/** Discards every message (the passes warn a lot on fuzz input) but still lets them be
  * formatted, so the reporting code runs too. */
class SilentNotifyHandler : public kiv::NotifyHandler
{
    public:
        void notify(kiv::NotifySeverity, const char*) override {}
};

/** Silences notify, unless KIV_FUZZ_VERBOSE is set (to see what an input does). */
inline void silenceNotify()
{
    static bool done = false;
    if (done) return;
    done = true;
    if (std::getenv("KIV_FUZZ_VERBOSE"))
    {
        kiv::setNotifyLevel(kiv::INFO);
        return;
    }
    kiv::setNotifyHandler(new SilentNotifyHandler);
    kiv::setNotifyLevel(kiv::INFO);
}

[[noreturn]] inline void fail(const char* target, const char* what)
{
    std::fprintf(stderr, "%s: %s\n", target, what);
    std::abort();
}

}

#endif
