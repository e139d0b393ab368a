// Scene visitor and geometry entry point of mesh simplification; the mesh and its edge
// collapses are EdgeCollapse (EdgeCollapse.cpp). This file reads a geometry into the mesh
// (positions plus every per-vertex attribute as floats), drives the collapse or split loop
// and writes the mesh back as one indexed triangle list. Cost: O(n + t) to read and write n
// vertices and t triangles, plus the mesh's own cost. Input is checked before anything
// changes: a Vec2/Vec3/Vec4 vertex array of finite positions, at least three vertices,
// in-range triangles and per-vertex arrays in step with the vertices.

#include <kivUtil/Simplifier>

#include "EdgeCollapse.h"
#include "GeometryChecks.h"

#include <kivUtil/SmoothingVisitor>
#include <kivUtil/TriStripVisitor>

#include <kiv/Notify>
#include <kiv/PrimitiveSet>
#include <kiv/TriangleIndexFunctor>

#include <cmath>
#include <limits>
#include <type_traits>

namespace kivUtil {

namespace {

// ---- component access to every kind of core array, as floats ----

template<typename T>
T fromFloat(float f)
{
    return static_cast<T>(f);
}

/** Integers are truncated from the float; values beyond the type's range are clamped
  * first (an interpolated value rounded by float can lie just past it). */
template<typename T>
T clampedInteger(float f)
{
    // Every limit of the integer kinds handled here, up to 32 bits, fits a double exactly, whereas
    // a float would round the maximum of int up to 2147483648, one past what the type can hold.
    const double lo = static_cast<double>(std::numeric_limits<T>::lowest());
    const double hi = static_cast<double>(std::numeric_limits<T>::max());
    double d = static_cast<double>(f);
    // The test is negated so that NaN, for which each comparison is false, also ends at the lower
    // limit; the cast below then has a value in range. For an unsigned byte, -3 gives 0, 255.5
    // gives 255 and 254.9 is cut to 254.
    if (!(d >= lo)) d = lo;
    if (d > hi) d = hi;
    return static_cast<T>(d);
}

// The defaulted second parameter picks the conversion at compile time: integer types use this
// clamping version, floating point types the plain cast in the specialisation below.
template<typename T, bool = std::is_floating_point<T>::value>
struct Scalar
{
    static T set(float f) { return clampedInteger<T>(f); }
};

template<typename T>
struct Scalar<T, true>
{
    static T set(float f) { return static_cast<T>(f); }
};

// Lets an array of plain numbers and an array of vectors be read and written by the same loop.
// This version serves plain numbers and ignores the component index.
template<typename T, typename = void>
struct Components
{
    enum { count = 1 };
    static float get(const T& v, unsigned int) { return static_cast<float>(v); }
    static void set(T& v, unsigned int, float f) { v = Scalar<T>::set(f); }
};

// Chosen when T has a positive num_components; for a type without that member the substitution
// fails quietly and the version above is used. A Vec3 thus counts 3 components and a float 1.
template<typename T>
struct Components<T, typename std::enable_if<(T::num_components > 0)>::type>
{
    enum { count = T::num_components };
    static float get(const T& v, unsigned int c) { return static_cast<float>(v[c]); }
    static void set(T& v, unsigned int c, float f) { v[c] = Scalar<typename T::value_type>::set(f); }
};

/** Calls f with the array as its concrete TemplateArray type; false for unknown kinds. */
template<class F>
bool withTypedArray(kiv::Array& array, F&& f)
{
    using namespace kiv;
    // The type tag decides the cast, so each case must name the class that belongs to its tag. For
    // a kind not listed, f is not called and whatever its captures refer to keeps its earlier
    // value. A new kind added here is at once understood by componentCount, readMesh and
    // writeMesh, provided Components can handle its element.
    switch (array.getType())
    {
        case Array::ByteArrayType: f(static_cast<ByteArray&>(array)); return true;
        case Array::ShortArrayType: f(static_cast<ShortArray&>(array)); return true;
        case Array::IntArrayType: f(static_cast<IntArray&>(array)); return true;
        case Array::UByteArrayType: f(static_cast<UByteArray&>(array)); return true;
        case Array::UShortArrayType: f(static_cast<UShortArray&>(array)); return true;
        case Array::UIntArrayType: f(static_cast<UIntArray&>(array)); return true;
        case Array::FloatArrayType: f(static_cast<FloatArray&>(array)); return true;
        case Array::DoubleArrayType: f(static_cast<DoubleArray&>(array)); return true;
        case Array::Vec2bArrayType: f(static_cast<Vec2bArray&>(array)); return true;
        case Array::Vec3bArrayType: f(static_cast<Vec3bArray&>(array)); return true;
        case Array::Vec4bArrayType: f(static_cast<Vec4bArray&>(array)); return true;
        case Array::Vec2sArrayType: f(static_cast<Vec2sArray&>(array)); return true;
        case Array::Vec3sArrayType: f(static_cast<Vec3sArray&>(array)); return true;
        case Array::Vec4sArrayType: f(static_cast<Vec4sArray&>(array)); return true;
        case Array::Vec4ubArrayType: f(static_cast<Vec4ubArray&>(array)); return true;
        case Array::Vec2ArrayType: f(static_cast<Vec2Array&>(array)); return true;
        case Array::Vec3ArrayType: f(static_cast<Vec3Array&>(array)); return true;
        case Array::Vec4ArrayType: f(static_cast<Vec4Array&>(array)); return true;
        case Array::Vec2dArrayType: f(static_cast<Vec2dArray&>(array)); return true;
        case Array::Vec3dArrayType: f(static_cast<Vec3dArray&>(array)); return true;
        case Array::Vec4dArrayType: f(static_cast<Vec4dArray&>(array)); return true;
        default: return false;
    }
}

unsigned int componentCount(kiv::Array& array)
{
    // Stays 0 when withTypedArray does not know the kind; readMesh takes 0 as the sign to refuse
    // the geometry.
    unsigned int n = 0;
    withTypedArray(array, [&n](auto& typed) {
        // The argument is a reference to the concrete array, so decay strips the reference before
        // the element type is asked for. No element is read, so an empty array works too.
        n = Components<typename std::decay<decltype(typed)>::type::ElementDataType>::count;
    });
    return n;
}

/** The per-vertex arrays carried through the collapses, in the order their values follow
  * each other in a point: texture units, then normals, colours, secondary colours and fog
  * coordinates when bound per vertex, then vertex attributes bound per vertex. */
std::vector<kiv::Array*> carriedArrays(kiv::Geometry& geometry)
{
    // The order of this list is the layout of a point's values. readMesh and writeMesh each build
    // the list anew and add up offsets along it, so both calls must yield the same arrays in the
    // same order; a change of order or of a condition here reaches both together.
    std::vector<kiv::Array*> arrays;
    // Texture units are taken without looking at a binding, and an empty unit takes no room in the
    // layout.
    for (unsigned int unit = 0; unit < geometry.getNumTexCoordArrays(); ++unit)
        if (geometry.getTexCoordArray(unit)) arrays.push_back(geometry.getTexCoordArray(unit));
    if (geometry.getNormalArray() && geometry.getNormalBinding() == kiv::Geometry::BIND_PER_VERTEX)
        arrays.push_back(geometry.getNormalArray());
    if (geometry.getColorArray() && geometry.getColorBinding() == kiv::Geometry::BIND_PER_VERTEX)
        arrays.push_back(geometry.getColorArray());
    if (geometry.getSecondaryColorArray() && geometry.getSecondaryColorBinding() == kiv::Geometry::BIND_PER_VERTEX)
        arrays.push_back(geometry.getSecondaryColorArray());
    if (geometry.getFogCoordArray() && geometry.getFogCoordBinding() == kiv::Geometry::BIND_PER_VERTEX)
        arrays.push_back(geometry.getFogCoordArray());
    for (unsigned int i = 0; i < geometry.getNumVertexAttribArrays(); ++i)
        if (geometry.getVertexAttribArray(i) && geometry.getVertexAttribBinding(i) == kiv::Geometry::BIND_PER_VERTEX)
            arrays.push_back(geometry.getVertexAttribArray(i));
    return arrays;
}

/** Collects the triangles of the surface primitives as vertex indices. */
struct CollectTriangleOperator
{
    // Borrowed, and null until the caller sets it, which must happen before the first triangle is
    // delivered.
    std::vector<unsigned int>* _triangles = nullptr;
    void operator()(unsigned int p1, unsigned int p2, unsigned int p3)
    {
        // Indices are added three at a time, so the size of the list is a multiple of three, which
        // the loop in simplify that steps by three relies on.
        _triangles->push_back(p1);
        _triangles->push_back(p2);
        _triangles->push_back(p3);
    }
};

/** A geometry read and checked: positions (3 floats per vertex), the carried values
  * (numAttributes floats per vertex) and the triangles. */
struct MeshInput
{
    // The values of vertex i start at i * numAttributes in attributes. With one Vec2 texture unit
    // and Vec3 normals numAttributes is 5, and the normal of vertex 2 starts at 2 * 5 + 2 = 12.
    unsigned int numVertices = 0;
    unsigned int numAttributes = 0;
    std::vector<float> positions;
    std::vector<float> attributes;
    std::vector<unsigned int> triangles;
};

bool readPositions(kiv::Array* vertices, MeshInput& input)
{
    if (!vertices) return false;
    const unsigned int n = vertices->getNumElements();
    // Widened before multiplying, so that three times a large vertex count does not wrap around in
    // 32 bits.
    input.positions.resize(3 * std::size_t(n));
    float* out = input.positions.data();
    switch (vertices->getType())
    {
        case kiv::Array::Vec2ArrayType:
            // Flat vertices are put in the plane z = 0; writeMesh drops the z again.
            for (const kiv::Vec2& v : static_cast<kiv::Vec2Array&>(*vertices)) { *out++ = v.x(); *out++ = v.y(); *out++ = 0.0f; }
            return true;
        case kiv::Array::Vec3ArrayType:
            for (const kiv::Vec3& v : static_cast<kiv::Vec3Array&>(*vertices)) { *out++ = v.x(); *out++ = v.y(); *out++ = v.z(); }
            return true;
        case kiv::Array::Vec4ArrayType:
            // Homogeneous positions are divided out, so (2, 4, 6, 2) becomes (1, 2, 3). A w of 0
            // gives infinity or NaN, which the finite check in readMesh refuses. writeMesh stores
            // w = 1 to match.
            for (const kiv::Vec4& v : static_cast<kiv::Vec4Array&>(*vertices)) { *out++ = v.x() / v.w(); *out++ = v.y() / v.w(); *out++ = v.z() / v.w(); }
            return true;
        default:
            return false;
    }
}

/** Reads and checks geometry; false, with a warning, when it cannot be simplified. */
bool readMesh(kiv::Geometry& geometry, MeshInput& input)
{
    kiv::Array* vertices = geometry.getVertexArray();
    // A null array is refused in here too, so the calls on vertices that follow need no test of
    // their own.
    if (!readPositions(vertices, input))
    {
        kiv::notify(kiv::WARN) << "Simplifier::simplify(): the vertex array is missing or not of Vec2, Vec3 or Vec4 floats; geometry left unchanged" << std::endl;
        return false;
    }
    input.numVertices = vertices->getNumElements();
    if (input.numVertices < 3)
    {
        kiv::notify(kiv::WARN) << "Simplifier::simplify(): " << input.numVertices << " vertices, fewer than three; geometry left unchanged" << std::endl;
        return false;
    }
    for (unsigned int i = 0; i < input.numVertices; ++i)
    {
        const float* p = &input.positions[3 * std::size_t(i)];
        if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
        {
            kiv::notify(kiv::WARN) << "Simplifier::simplify(): vertex " << i << " has a position that is not finite; geometry left unchanged" << std::endl;
            return false;
        }
    }

    // The carried values: every array must be in step with the vertices and finite, or the
    // values written back would belong to other vertices (or break the point order).
    const std::vector<kiv::Array*> arrays = carriedArrays(geometry);
    // A first pass only checks and adds up the component counts: numAttributes is the stride of
    // the value table, so it must be complete before the second pass writes any value.
    for (kiv::Array* array : arrays)
    {
        // Besides keeping values with their vertices, equal lengths keep typed[i] within the array
        // in the second pass, which runs up to numVertices.
        if (array->getNumElements() != input.numVertices)
        {
            kiv::notify(kiv::WARN) << "Simplifier::simplify(): a per-vertex " << array->className() << " has " << array->getNumElements()
                                   << " elements for " << input.numVertices << " vertices; geometry left unchanged" << std::endl;
            return false;
        }
        const unsigned int count = componentCount(*array);
        if (count == 0)
        {
            kiv::notify(kiv::WARN) << "Simplifier::simplify(): a per-vertex array of unknown kind; geometry left unchanged" << std::endl;
            return false;
        }
        input.numAttributes += count;
    }
    // Without carried arrays this table is empty and numAttributes is 0; the second pass then has
    // nothing to do.
    input.attributes.assign(std::size_t(input.numVertices) * input.numAttributes, 0.0f);
    unsigned int offset = 0;
    for (kiv::Array* array : arrays)
    {
        bool finite = true;
        unsigned int count = 0;
        withTypedArray(*array, [&](auto& typed) {
            typedef typename std::decay<decltype(typed)>::type::ElementDataType Element;
            count = Components<Element>::count;
            for (unsigned int i = 0; i < input.numVertices; ++i)
            {
                // Arrays are interleaved by vertex: each array fills its own columns, starting at
                // offset, in every vertex's row.
                float* out = &input.attributes[std::size_t(i) * input.numAttributes + offset];
                for (unsigned int c = 0; c < count; ++c)
                {
                    out[c] = Components<Element>::get(typed[i], c);
                    // The lambda cannot return from readMesh, so it notes the failure and the test
                    // after the call acts on it. Values are tested after conversion, because a
                    // double may be finite and still too large for a float.
                    if (!std::isfinite(out[c])) finite = false;
                }
            }
        });
        if (!finite)
        {
            kiv::notify(kiv::WARN) << "Simplifier::simplify(): a per-vertex " << array->className()
                                   << " holds values that are not finite (as floats); geometry left unchanged" << std::endl;
            return false;
        }
        offset += count;
    }

    for (const kiv::ref_ptr<kiv::PrimitiveSet>& pset : geometry.getPrimitiveSetList())
    {
        unsigned int badIndex = 0;
        // The mode constants from GL_TRIANGLES to GL_POLYGON are consecutive and cover triangles,
        // strips, fans, quads, quad strips and polygons. Points and lines yield no triangles, so
        // their indices are not checked here.
        if (pset.valid() && pset->getMode() >= GL_TRIANGLES && pset->getMode() <= GL_POLYGON &&
            detail::findIndexBeyond(*pset, input.numVertices, badIndex))
        {
            kiv::notify(kiv::WARN) << "Simplifier::simplify(): vertex index " << badIndex << " is beyond the "
                                   << input.numVertices << " vertices; geometry left unchanged" << std::endl;
            return false;
        }
    }

    kiv::TriangleIndexFunctor<CollectTriangleOperator> collect;
    // Must be set before accept, since the operator writes through this pointer as soon as a
    // triangle arrives.
    collect._triangles = &input.triangles;
    geometry.accept(collect);
    for (std::size_t i = 0; i < input.triangles.size(); ++i)
    {
        // Checks the indices actually collected, as these are the ones handed to the mesh by
        // addTriangle.
        if (input.triangles[i] >= input.numVertices)
        {
            kiv::notify(kiv::WARN) << "Simplifier::simplify(): vertex index " << input.triangles[i] << " is beyond the "
                                   << input.numVertices << " vertices; geometry left unchanged" << std::endl;
            return false;
        }
    }
    // Reached, for example, by a geometry made of points or lines alone. Refusing it here matters
    // because writeMesh would otherwise replace those primitives with an empty triangle list.
    if (input.triangles.empty())
    {
        kiv::notify(kiv::WARN) << "Simplifier::simplify(): the geometry has no triangles; geometry left unchanged" << std::endl;
        return false;
    }
    return true;
}

/** Writes the mesh back: vertices and carried arrays resized to the point count, one
  * GL_TRIANGLES set replacing every primitive set. */
void writeMesh(const detail::EdgeCollapse& ec, kiv::Geometry& geometry)
{
    // points[i] names the mesh point that becomes output vertex i. The triangles go unchanged into
    // the new index list, so they count output vertices, not mesh points.
    std::vector<std::uint32_t> points, triangles;
    ec.extract(points, triangles);
    const unsigned int n = static_cast<unsigned int>(points.size());

    kiv::Array* vertices = geometry.getVertexArray();
    // readMesh has refused every type but Vec2, Vec3 and Vec4, so the default case is Vec4. The
    // arrays are rewritten in place and keep their type; n may be smaller than before, or larger
    // after splitting.
    switch (vertices->getType())
    {
        case kiv::Array::Vec2ArrayType:
        {
            kiv::Vec2Array& v = static_cast<kiv::Vec2Array&>(*vertices);
            v.assign(n, kiv::Vec2());
            for (unsigned int i = 0; i < n; ++i) v[i].set(ec.position(points[i])[0], ec.position(points[i])[1]);
            break;
        }
        case kiv::Array::Vec3ArrayType:
        {
            kiv::Vec3Array& v = static_cast<kiv::Vec3Array&>(*vertices);
            v.assign(n, kiv::Vec3());
            for (unsigned int i = 0; i < n; ++i) v[i].set(ec.position(points[i])[0], ec.position(points[i])[1], ec.position(points[i])[2]);
            break;
        }
        default:
        {
            kiv::Vec4Array& v = static_cast<kiv::Vec4Array&>(*vertices);
            v.assign(n, kiv::Vec4());
            for (unsigned int i = 0; i < n; ++i) v[i].set(ec.position(points[i])[0], ec.position(points[i])[1], ec.position(points[i])[2], 1.0f);
            break;
        }
    }
    vertices->dirty();

    // Walks the arrays exactly as readMesh did, so that each one takes back the columns it filled.
    // An unknown kind would not advance offset, but readMesh lets none through.
    unsigned int offset = 0;
    for (kiv::Array* array : carriedArrays(geometry))
    {
        withTypedArray(*array, [&](auto& typed) {
            typedef typename std::decay<decltype(typed)>::type::ElementDataType Element;
            typed.assign(n, Element());
            for (unsigned int i = 0; i < n; ++i)
            {
                const float* values = ec.attributes(points[i]) + offset;
                // Integer arrays are clamped and truncated on the way back: an interpolated colour
                // byte of 127.5 is stored as 127.
                for (unsigned int c = 0; c < Components<Element>::count; ++c) Components<Element>::set(typed[i], c, values[c]);
            }
            offset += Components<Element>::count;
        });
        array->dirty();
    }

    // Interpolated normals are no longer of unit length.
    if (kiv::Array* normals = geometry.getNormalArray())
    {
        // Normals bound in other ways were not carried through the mesh and keep their values.
        if (geometry.getNormalBinding() == kiv::Geometry::BIND_PER_VERTEX)
        {
            switch (normals->getType())
            {
                case kiv::Array::Vec2ArrayType: for (kiv::Vec2& v : static_cast<kiv::Vec2Array&>(*normals)) v.normalize(); break;
                case kiv::Array::Vec3ArrayType: for (kiv::Vec3& v : static_cast<kiv::Vec3Array&>(*normals)) v.normalize(); break;
                case kiv::Array::Vec4ArrayType: for (kiv::Vec4& v : static_cast<kiv::Vec4Array&>(*normals)) v.normalize(); break;
                default: break;
            }
        }
    }

    // Built before the old sets are cleared, and held by the ref_ptr until the geometry has it.
    kiv::ref_ptr<kiv::DrawElementsUInt> elements = new kiv::DrawElementsUInt(GL_TRIANGLES, triangles.begin(), triangles.end());
    // Every old set goes, points and lines included, because their indices refer to the vertices
    // as they were numbered before.
    geometry.getPrimitiveSetList().clear();
    geometry.addPrimitiveSet(elements.get());
    // A cached display list or bounding volume would still describe the old mesh.
    geometry.dirtyDisplayList();
    geometry.dirtyBound();
}

/** Strips the result: a TriStripVisitor without optimizer, on this one geometry. */
void stripResult(kiv::Geometry& geometry)
{
    TriStripVisitor stripper;
    stripper.stripify(geometry);
}

}

// The ratio also picks the mode: below 1 edges are collapsed, from 1 upwards they are split. In
// the built-in test maximumError counts only when collapsing and maximumLength only when
// splitting.
Simplifier::Simplifier(double sampleRatio, double maximumError, double maximumLength)
    : kiv::NodeVisitor(kiv::NodeVisitor::TRAVERSE_ALL_CHILDREN),
      _sampleRatio(sampleRatio),
      _maximumError(maximumError),
      _maximumLength(maximumLength),
      _doTriStrip(true),
      _smoothing(true)
{
}

// Referenced is constructed afresh rather than copied, so the new object does not take over the
// reference count of rhs.
Simplifier::Simplifier(const Simplifier& rhs)
    : kiv::Referenced(),
      kiv::NodeVisitor(rhs),
      _sampleRatio(rhs._sampleRatio),
      _maximumError(rhs._maximumError),
      _maximumLength(rhs._maximumLength),
      _doTriStrip(rhs._doTriStrip),
      _smoothing(rhs._smoothing),
      _continueSimplificationCallback(rhs._continueSimplificationCallback)
{
}

Simplifier::~Simplifier()
{
}

const char* Simplifier::libraryName() const { return "\"kivUtil\""; }
const char* Simplifier::className() const { return "\"Simplifier\""; }

void Simplifier::apply(kiv::Geode& geode)
{
    // Empty slots and drawables that are not geometries are passed over. A geometry that simplify
    // refuses does not stop the loop.
    for (unsigned int i = 0; i < geode.getNumDrawables(); ++i)
    {
        kiv::Geometry* geometry = geode.getDrawable(i) ? geode.getDrawable(i)->asGeometry() : nullptr;
        if (geometry) simplify(*geometry);
    }
}

// nextError is compared with the maximum error when collapsing but with the maximum length when
// splitting, so its meaning follows the mode.
bool Simplifier::continueSimplificationImplementation(float nextError, unsigned int numInitialPrimitives,
                                                      unsigned int numRemainingPrimitives) const
{
    const double ratio = getSampleRatio();
    // Both counts pass through float, so those above 16777216 may be rounded before they are
    // compared.
    const double target = static_cast<double>(static_cast<float>(numInitialPrimitives)) * ratio;
    const double remaining = static_cast<float>(numRemainingPrimitives);
    // With 1000 triangles and a ratio of 0.5 the target is 500: collapsing goes on while more than
    // 500 remain and the next error is within the maximum, and stops at exactly 500.
    if (ratio < 1.0) return remaining > target && nextError <= getMaximumError();
    // With 1000 triangles and a ratio of 2, splitting goes on below 2000 triangles while the next
    // edge is longer than the maximum. At a ratio of exactly 1 the count already equals the
    // target, so nothing is split.
    return remaining < target && nextError > getMaximumLength();
}

void Simplifier::simplify(kiv::Geometry& geometry)
{
    simplify(geometry, std::vector<unsigned int>());
}

void Simplifier::simplify(kiv::Geometry& geometry, const std::vector<unsigned int>& protectedPoints)
{
    kiv::notify(kiv::INFO) << "++++++++++++++simplifier************" << std::endl;

    // Read from a copy with its index arrays expanded, so that a geometry that cannot be
    // simplified is left exactly as it was.
    MeshInput input;
    {
        kiv::ref_ptr<kiv::Geometry> source = &geometry;
        if (geometry.suitableForOptimization())
        {
            source = new kiv::Geometry(geometry);
            source->copyToAndOptimize(*source);
        }
        // The only early return. Everything after it alters the geometry, so a new check of the
        // input belongs in readMesh.
        if (!readMesh(*source, input)) return;
    }

    if (geometry.suitableForOptimization())
    {
        kiv::notify(kiv::INFO) << "EdgeCollapse::setGeometry(..): Removing attribute indices" << std::endl;
        // The same expansion as on the copy, now on the geometry itself, so that writeMesh finds
        // the same list of carried arrays that readMesh saw.
        geometry.copyToAndOptimize(geometry);
    }
    // writeMesh resizes and overwrites arrays in place, which would also change any other user of
    // a shared array.
    if (geometry.containsSharedArrays())
    {
        kiv::notify(kiv::INFO) << "EdgeCollapse::setGeometry(..): Duplicate shared arrays" << std::endl;
        geometry.duplicateSharedArrays();
    }

    // Must split the range at 1 just as continueSimplificationImplementation does, or the loop
    // chosen below would be steered by the test for the other mode.
    const bool refine = getSampleRatio() >= 1.0f;
    detail::EdgeCollapse ec(input.numAttributes, refine);
    // Points are created in vertex order before anything refers to them, since setProtected and
    // addTriangle below are given vertex indices.
    for (unsigned int i = 0; i < input.numVertices; ++i)
        ec.createPoint(&input.positions[3 * std::size_t(i)], input.attributes.data() + std::size_t(i) * input.numAttributes);
    unsigned int ignored = 0;
    for (unsigned int index : protectedPoints)
    {
        // Indices past the end are counted and reported once rather than refused, so one bad entry
        // does not prevent the simplification.
        if (index < input.numVertices) ec.setProtected(index);
        else ++ignored;
    }
    if (ignored)
    {
        kiv::notify(kiv::WARN) << "Simplifier::simplify(): " << ignored << " protected point(s) beyond the "
                               << input.numVertices << " vertices ignored" << std::endl;
    }
    for (std::size_t i = 0; i < input.triangles.size(); i += 3)
        ec.addTriangle(input.triangles[i], input.triangles[i + 1], input.triangles[i + 2]);
    if (const unsigned int nonManifold = ec.computeNumNonManifoldEdges())
    {
        kiv::notify(kiv::WARN) << "Simplifier::simplify(): " << nonManifold
                               << " edge(s) shared by three or more triangles; they are simplified as inner edges" << std::endl;
    }
    // Comes after the last addTriangle, because edges come from triangles, and before the loops,
    // which pick their next edge by these errors.
    ec.updateErrorMetricForAllEdges();

    // Taken from the mesh before the first change, as the ratio is measured against this count
    // throughout the loop.
    const unsigned int numInitial = ec.getNumTriangles();
    if (!refine)
    {
        // The order of the conditions matters: an edge must exist before its error is asked for,
        // and the collapse, which is the work of the loop, runs only once the test has agreed. A
        // collapse that returns false ends the loop too, so it cannot spin without progress.
        while (!ec.edgeSetEmpty() && continueSimplification(ec.nextEdgeError(), numInitial, ec.getNumTriangles()) &&
               ec.collapseMinimumErrorEdge())
        {
        }
        kiv::notify(kiv::INFO) << "******* AFTER EDGE COLLAPSE *********" << ec.getNumTriangles() << std::endl;
    }
    else
    {
        // Same pattern as the collapse loop, but here the triangle count is expected to rise
        // towards the target instead of falling to it.
        while (!ec.edgeSetEmpty() && continueSimplification(ec.nextEdgeError(), numInitial, ec.getNumTriangles()) &&
               ec.divideLongestEdge())
        {
        }
        kiv::notify(kiv::INFO) << "******* AFTER EDGE DIVIDE *********" << ec.getNumTriangles() << std::endl;
    }

    // The arguments of a stream are evaluated even when the message is dropped, so this guard
    // spares the mesh tests when INFO is off.
    if (kiv::isNotifyEnabled(kiv::INFO))
    {
        kiv::notify(kiv::INFO) << "Number of triangle errors after edge collapse= " << ec.testAllTriangles() << std::endl;
        kiv::notify(kiv::INFO) << "Number of edge errors before edge collapse= " << ec.testAllEdges() << std::endl;
        kiv::notify(kiv::INFO) << "Number of point errors after edge collapse= " << ec.testAllPoints() << std::endl;
        kiv::notify(kiv::INFO) << "Number of triangles= " << ec.getNumTriangles() << std::endl;
        kiv::notify(kiv::INFO) << "Number of points= " << ec.getNumPoints() << std::endl;
        kiv::notify(kiv::INFO) << "Number of edges= " << ec.getNumEdges() << std::endl;
        kiv::notify(kiv::INFO) << "Number of boundary edges= " << ec.computeNumBoundaryEdges() << std::endl;
        if (!ec.edgeSetEmpty())
        {
            kiv::notify(kiv::INFO) << std::endl
                                   << "Simplifier, in = " << numInitial << "\tout = " << ec.getNumTriangles()
                                   << "\terror=" << ec.firstEdgeError() << "\tvs " << getMaximumError() << std::endl
                                   << std::endl;
            kiv::notify(kiv::INFO) << "        !ec._edgeSet.empty()  = " << 1 << std::endl;
            // Asks the continue test once more after the loop has ended, so a test that keeps
            // state between calls sees an extra call while INFO is enabled.
            kiv::notify(kiv::INFO) << "        continueSimplification(,,)  = "
                                   << (continueSimplification(refine ? ec.nextEdgeError() : ec.firstEdgeError(), numInitial, ec.getNumTriangles()) ? 1 : 0)
                                   << std::endl;
        }
    }

    writeMesh(ec, geometry);

    // Smoothing comes first, so that it works on the plain triangle list from writeMesh and the
    // strips are then built from its result.
    if (_smoothing) SmoothingVisitor::smooth(geometry);
    if (_doTriStrip) stripResult(geometry);
}

}
