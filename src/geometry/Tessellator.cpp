// Polygon tessellation of geometry primitive sets through the GLU tessellator.
//
// Method: every polygonal primitive becomes one or more GLU contours (strips walked around
// their rim, independent triangles and quads one contour each); GLU's sweep-line
// tessellator (the SGI implementation) triangulates them under a winding rule and calls
// back with triangles, fans and strips (or line loops in boundary-only mode) and with new
// vertices where edges cross. The callbacks are recorded into Prim lists and
// CombinedVertex records and then written back into the geometry: one DrawElements set of
// the narrowest index type per emitted primitive, new vertices appended to the vertex array
// and interpolated into every other per-vertex array with GLU's weights.
//
// Cost: GLU's O(n log n) sweep over the n contour vertices, plus O(m log m) for the m
// output vertices when writing back. Input: a float Vec3 vertex array without index
// arrays; vertices of the contours must be finite (checked) and indices in range (checked).
// Zero-area contours produce no output from GLU; such primitives are kept unchanged.

#include <kivUtil/Tessellator>

#include "ContourOutline.h"
#include "GeometryChecks.h"

#include <kiv/Notify>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace kivUtil {

namespace {

// Decides which primitive sets become GLU contours in whole-geometry mode. GL_LINE_LOOP counts
// because it is a closed outline; modes outside the list, such as points or open lines, go back
// into the geometry unchanged.
bool isSurfaceContourMode(GLenum mode)
{
    switch (mode)
    {
        case GL_POLYGON:
        case GL_QUADS:
        case GL_TRIANGLES:
        case GL_LINE_LOOP:
        case GL_QUAD_STRIP:
        case GL_TRIANGLE_FAN:
        case GL_TRIANGLE_STRIP:
            return true;
        default:
            return false;
    }
}

// Selects the bindings whose normals and colours collectTessellation() must extend when one source
// primitive turns into several output primitives.
bool isPerPrimitiveBinding(kiv::Geometry::AttributeBinding binding)
{
    return binding == kiv::Geometry::BIND_PER_PRIMITIVE || binding == kiv::Geometry::BIND_PER_PRIMITIVE_SET;
}

/** A DrawElements set of the narrowest index type able to address numVertices. */
kiv::DrawElements* createDrawElements(GLenum mode, std::size_t numVertices)
{
    // The limits compare the vertex count, not the highest index: 255 vertices use indices up to
    // 254 and fit a byte, 256 vertices already take the UShort branch, and 70000 need UInt.
    if (numVertices <= 255) return new kiv::DrawElementsUByte(mode);
    if (numVertices <= 65535) return new kiv::DrawElementsUShort(mode);
    return new kiv::DrawElementsUInt(mode);
}

// Shrinks only: a null array or one already at or below n elements is left as it is, so no padding
// values are ever introduced.
void truncateArray(kiv::Array* array, unsigned int n)
{
    if (array && array->getNumElements() > n) array->resizeArray(n);
}

/** Brings the vertex array and every per-vertex array (normals, colours, secondary colours
  * and fog coordinates bound per vertex; all texture coordinates) down to n elements. This
  * drops what an earlier whole-geometry pass appended for the vertices it created, and
  * values beyond the vertices (which belong to none), so that the values appended for new
  * vertices line up with them. Arrays bound otherwise hold no per-vertex values and are
  * left alone. Shrinking never moves the remaining elements. */
void truncatePerVertexArrays(kiv::Geometry& geom, unsigned int n)
{
    truncateArray(geom.getVertexArray(), n);
    // A binding other than per vertex means the array length has nothing to do with the vertex
    // count, so cutting it to n would lose valid values.
    auto perVertex = [n](kiv::Geometry::ArrayData& data)
    {
        if (data.binding == kiv::Geometry::BIND_PER_VERTEX) truncateArray(data.array.get(), n);
    };
    perVertex(geom.getNormalData());
    perVertex(geom.getColorData());
    perVertex(geom.getSecondaryColorData());
    perVertex(geom.getFogCoordData());
    // Texture coordinates are cut without a binding test, matching handleNewVertices(), which
    // extends each texture coordinate array that exists.
    for (unsigned int unit = 0; unit < geom.getNumTexCoordArrays(); ++unit) truncateArray(geom.getTexCoordArray(unit), n);
}

// Folds up to four weighted source elements into one value through convert and appends it. Exactly
// one element is pushed per call, even when no source contributes and the value stays T(), so the
// array grows in step with the vertex array.
template<class ArrayT, class Convert>
void appendWeighted(ArrayT& array, const float (&weights)[4], const unsigned int (&indices)[4], Convert convert)
{
    typedef typename ArrayT::ElementDataType T;
    T value = T();
    for (int k = 0; k < 4; ++k)
    {
        // A source beyond the array (mismatched array sizes) contributes nothing.
        if (weights[k] != 0.0f && indices[k] < array.size())
            value = convert(value, array[indices[k]], weights[k]);
    }
    array.push_back(value);
}

/** value truncated toward zero and clamped to the range of the integer type T (0 for NaN). */
template<typename T>
T clampedTruncation(double value)
{
    // NaN is handled first because it fails both range comparisons below and would reach the
    // integer cast, which is undefined for it.
    if (std::isnan(value)) return T();
    value = std::trunc(value);
    // The range is tested before the cast, since converting an out-of-range double to an integer
    // is undefined. For unsigned char, 257.9 truncates to 257 and gives 255, while -3.2 truncates
    // to -3 and gives 0.
    if (value <= static_cast<double>(std::numeric_limits<T>::lowest())) return std::numeric_limits<T>::lowest();
    if (value >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    return static_cast<T>(value);
}

/** Integer elements: each weighted product truncates toward zero before it is added; the
  * sum is taken in double and clamped to the element type, so values near the ends of its
  * range (weights adding up to a little over 1) cannot overflow or wrap round. */
template<typename T>
T addWeighted(T sum, T element, float weight, std::true_type)
{
    // Truncating each product loses up to one unit per source: two elements of 255 weighted 0.5
    // each contribute trunc(127.5) = 127, which makes 254 rather than 255.
    return clampedTruncation<T>(static_cast<double>(sum) + std::trunc(static_cast<double>(element) * weight));
}

// Floating-point elements: a plain weighted sum, with neither truncation nor clamping. The unnamed
// last parameter exists only for overload selection.
template<typename T>
T addWeighted(T sum, T element, float weight, std::false_type)
{
    return static_cast<T>(sum + element * weight);
}

template<class ArrayT>
void appendWeightedScalars(ArrayT& array, const float (&weights)[4], const unsigned int (&indices)[4])
{
    typedef typename ArrayT::ElementDataType T;
    // The std::is_integral object selects the addWeighted overload at compile time, so integer and
    // floating-point arrays share this one function.
    appendWeighted(array, weights, indices,
                   [](T sum, T element, float weight) { return addWeighted(sum, element, weight, std::is_integral<T>()); });
}

template<class ArrayT>
void appendWeightedVectors(ArrayT& array, const float (&weights)[4], const unsigned int (&indices)[4])
{
    typedef typename ArrayT::ElementDataType T;
    // Vector elements are scaled and summed as a whole with the vector's own operators, so this
    // suits float components; Vec4ub has its own per-channel path in apply().
    appendWeighted(array, weights, indices,
                   [](T sum, const T& element, float weight) { return sum + element * weight; });
}

}

// A zero _numInputVertices means that no source primitives have been recorded yet, and a zero
// _tessellationNormal leaves it to GLU to derive the projection normal from the contours.
Tessellator::Tessellator()
    : _gluTessellator(nullptr),
      _errorCode(0),
      _windingType(TESS_WINDING_ODD),
      _tessellationType(TESS_POLYGONS_ONLY),
      _boundaryOnly(false),
      _numInputVertices(0),
      _primitiveIndex(0),
      _tessellationNormal(0.0f, 0.0f, 0.0f),
      _extraPrimitives(0)
{
}

// Releases a GLU tessellator that is still open because beginTessellation() was not followed by
// endTessellation().
Tessellator::~Tessellator()
{
    reset();
}

// Starts a fresh GLU polygon and discards the results of the previous one. The expected order is
// beginTessellation(), then beginContour(), addVertex() and endContour() for each contour, then
// endTessellation(); the recorded output has to be collected before the next beginTessellation().
void Tessellator::beginTessellation()
{
    reset();

    if (!_gluTessellator) _gluTessellator = gluNewTess();
    if (!_gluTessellator)
    {
        // The null handle turns the contour, vertex and end calls that follow into no-ops, so a
        // caller sees an empty _primList.
        kiv::notify(kiv::WARN) << "Tessellator::beginTessellation(): GLU could not create a tessellator" << std::endl;
        return;
    }

    // The _DATA variants pass on the polygon pointer given to gluTessBeginPolygon(), which is how
    // the static callbacks find their object. No edge flag callback is registered; with one, GLU
    // would emit only independent triangles instead of fans and strips.
    gluTessCallback(_gluTessellator, GLU_TESS_VERTEX_DATA, reinterpret_cast<_GLUfuncptr>(vertexCallback));
    gluTessCallback(_gluTessellator, GLU_TESS_BEGIN_DATA, reinterpret_cast<_GLUfuncptr>(beginCallback));
    gluTessCallback(_gluTessellator, GLU_TESS_END_DATA, reinterpret_cast<_GLUfuncptr>(endCallback));
    gluTessCallback(_gluTessellator, GLU_TESS_COMBINE_DATA, reinterpret_cast<_GLUfuncptr>(combineCallback));
    gluTessCallback(_gluTessellator, GLU_TESS_ERROR_DATA, reinterpret_cast<_GLUfuncptr>(errorCallback));

    // GLU takes a zero normal as a request to compute one itself, so only a caller-supplied
    // direction is passed on.
    if (_tessellationNormal.length() > 0.0f)
    {
        gluTessNormal(_gluTessellator, _tessellationNormal.x(), _tessellationNormal.y(), _tessellationNormal.z());
    }

    // Passing this as polygon data makes it the userData argument of each callback registered
    // above.
    gluTessBeginPolygon(_gluTessellator, this);
}

void Tessellator::beginContour()
{
    if (_gluTessellator) gluTessBeginContour(_gluTessellator);
}

// Hands GLU two pointers per vertex: a double-precision copy of the coordinates for the sweep, and
// the vertex address as an opaque tag that comes back through vertexCallback(). Null or non-finite
// vertices are left out of the contour while the rest of it continues.
void Tessellator::addVertex(kiv::Vec3* vertex)
{
    if (!_gluTessellator || !vertex) return;
    // GLU's sweep has no defined behaviour for NaN or infinite coordinates.
    if (!detail::isFinite(*vertex))
    {
        kiv::notify(kiv::WARN) << "Tessellator::addVertex(): ignored a vertex with non-finite coordinates" << std::endl;
        return;
    }
    // GLU keeps the coordinate pointer until the polygon ends, so the copy must outlive this call
    // and must not move while more vertices are added. It is released by reset().
    _coordinateCopies.push_back({ { vertex->x(), vertex->y(), vertex->z() } });
    // The address is later turned into an array index by collectTessellation(), so the vertex
    // array must not be reallocated between this call and that one.
    gluTessVertex(_gluTessellator, _coordinateCopies.back().data(), vertex);
}

void Tessellator::endContour()
{
    if (_gluTessellator) gluTessEndContour(_gluTessellator);
}

// Closes the polygon, which makes GLU run its sweep and deliver the output through the callbacks.
// The GLU object is then deleted, but _primList and _newVertexList stay filled until the next
// reset() so that the caller can read them.
void Tessellator::endTessellation()
{
    if (!_gluTessellator) return;

    gluTessEndPolygon(_gluTessellator);
    gluDeleteTess(_gluTessellator);
    _gluTessellator = nullptr;

    // An error is reported but what was recorded is kept; callers judge the outcome by whether
    // _primList is empty.
    if (_errorCode != 0)
    {
        const GLubyte* text = gluErrorString(_errorCode);
        kiv::notify(kiv::WARN) << "Tessellation Error: " << (text ? reinterpret_cast<const char*>(text) : "unknown")
                               << std::endl;
    }
}

// Returns the object to its state before a tessellation. The recorded input (_numInputVertices and
// _contours) is deliberately outside its reach, because it has to survive the reset made by each
// beginTessellation().
void Tessellator::reset()
{
    if (_gluTessellator)
    {
        gluDeleteTess(_gluTessellator);
        _gluTessellator = nullptr;
    }

    _coordinateCopies.clear();

    // These pointers refer to elements of _createdPositions, so they are cleared before that
    // storage is released.
    for (CombinedVertex& combined : _newVertexList) combined._createdPosition = nullptr;
    _newVertexList.clear();
    _createdPositions.clear();
    _primList.clear();
    _errorCode = 0;
}

// Opens a new output primitive; the vertex callbacks that follow append to it until the next
// begin. The mode is a triangle list, fan or strip, or a line loop in boundary-only mode.
void Tessellator::begin(GLenum mode)
{
    _primList.push_back(new Prim(mode));
}

void Tessellator::vertex(kiv::Vec3* vertex)
{
    // A vertex with no primitive begun has nowhere to go and is dropped.
    if (_primList.empty()) return;
    _primList.back()->_vertices.push_back(vertex);
}

// Records a vertex that GLU created, together with its up to four sources and their weights.
// Unused sources arrive as null and are stored that way; handleNewVertices() gives them weight 0.
void Tessellator::combine(kiv::Vec3* vertex, void* vertexData[4], GLfloat weight[4])
{
    _newVertexList.push_back(CombinedVertex(vertex,
                                            weight[0], static_cast<kiv::Vec3*>(vertexData[0]),
                                            weight[1], static_cast<kiv::Vec3*>(vertexData[1]),
                                            weight[2], static_cast<kiv::Vec3*>(vertexData[2]),
                                            weight[3], static_cast<kiv::Vec3*>(vertexData[3])));
}

// Nothing to close: a recorded primitive is complete once the next begin() opens another or the
// polygon ends.
void Tessellator::end()
{
}

void Tessellator::error(GLenum errorCode)
{
    // A later error replaces an earlier one, so endTessellation() reports the last.
    _errorCode = errorCode;
}

void GLAPIENTRY Tessellator::beginCallback(GLenum which, void* userData)
{
    static_cast<Tessellator*>(userData)->begin(which);
}

void GLAPIENTRY Tessellator::vertexCallback(GLvoid* data, void* userData)
{
    static_cast<Tessellator*>(userData)->vertex(static_cast<kiv::Vec3*>(data));
}

void GLAPIENTRY Tessellator::endCallback(void* userData)
{
    static_cast<Tessellator*>(userData)->end();
}

// Called where GLU needs a vertex that the input lacks, such as an edge crossing. GLU uses the
// returned pointer as that vertex's tag, both in later vertex callbacks and as a possible source
// of further combines.
void GLAPIENTRY Tessellator::combineCallback(GLdouble coords[3], void* vertex_data[4], GLfloat weight[4],
                                             void** outData, void* useData)
{
    Tessellator* tessellator = static_cast<Tessellator*>(useData);
    // The address of this element identifies the new vertex for the rest of the run, so
    // _createdPositions must keep its elements in place as it grows.
    tessellator->_createdPositions.emplace_back(static_cast<float>(coords[0]), static_cast<float>(coords[1]),
                                                static_cast<float>(coords[2]));
    kiv::Vec3* newData = &tessellator->_createdPositions.back();
    *outData = newData;
    tessellator->combine(newData, vertex_data, weight);
}

void GLAPIENTRY Tessellator::errorCallback(GLenum errorCode, void* userData)
{
    static_cast<Tessellator*>(userData)->error(errorCode);
}

// Replaces polygonal primitive sets with GLU's output in three stages: check the sources, record
// them as input, then tessellate. Whole-geometry mode feeds the contours into one GLU polygon and
// keeps the recorded input between calls, so a repeated call, for instance with another winding
// rule, starts from the source outlines. The other modes run GLU per set or run and record the
// input anew on each call.
void Tessellator::retessellatePolygons(kiv::Geometry& geom)
{
    kiv::Vec3Array* vertices = dynamic_cast<kiv::Vec3Array*>(geom.getVertexArray());
    if (!vertices || vertices->empty() || geom.getPrimitiveSetList().empty()) return;
    // Vertices appended later are addressed by position, which separate index arrays would not
    // follow.
    if (detail::hasAnyIndexArray(geom)) return;

    const bool wholeGeometry = (_tessellationType == TESS_WHOLE_GEOMETRY);
    // Zero marks the input as unrecorded, so the current primitive sets and vertex count are taken
    // as the source below.
    if (!wholeGeometry) _numInputVertices = 0;

    // Both counters run across all output of this call: _primitiveIndex numbers the emitted
    // primitives for the colours, and _extraPrimitives counts the normals inserted so far.
    _primitiveIndex = 0;
    _extraPrimitives = 0;

    // Check what will become contours before anything changes, so that a geometry the
    // tessellator cannot work on is left exactly as it was.
    const PrimitiveSetList& sources = (_numInputVertices == 0) ? geom.getPrimitiveSetList() : _contours;
    // Vertices past the recorded count were created by an earlier pass and are about to be cut
    // off, so sources may not refer to them. If 100 input vertices grew to 104, the bound is still
    // 100; if the array has since shrunk to 90, it is 90.
    const unsigned int usableVertices = (_numInputVertices == 0)
        ? vertices->getNumElements() : std::min(_numInputVertices, vertices->getNumElements());
    for (unsigned int i = 0; i < sources.size(); ++i)
    {
        const kiv::PrimitiveSet* pset = sources[i].get();
        if (!pset) continue;
        // This must agree with the choice made in the tessellation loops below; a set they would
        // tessellate but this test skipped would reach GLU with unchecked indices and coordinates.
        const bool becomesContour = wholeGeometry ? isSurfaceContourMode(pset->getMode())
                                                  : (pset->getMode() == GL_POLYGON || _tessellationType == TESS_EVERY_PRIMITIVE);
        if (!becomesContour) continue;

        unsigned int badIndex = 0;
        // The index check has to come before the coordinate loop, which reads the vertex array at
        // these indices.
        if (detail::findIndexBeyond(*pset, usableVertices, badIndex))
        {
            kiv::notify(kiv::WARN) << "Tessellator::retessellatePolygons(): primitive set " << i
                                   << " refers to vertex " << badIndex << " of a vertex array of " << usableVertices
                                   << "; geometry left unchanged" << std::endl;
            return;
        }
        const unsigned int n = pset->getNumIndices();
        for (unsigned int pos = 0; pos < n; ++pos)
        {
            if (!detail::isFinite((*vertices)[pset->index(pos)]))
            {
                kiv::notify(kiv::WARN) << "Tessellator::retessellatePolygons(): primitive set " << i
                                       << " uses vertex " << pset->index(pos)
                                       << " with non-finite coordinates; geometry left unchanged" << std::endl;
                return;
            }
        }
    }

    if (_numInputVertices == 0)
    {
        _numInputVertices = vertices->getNumElements();
        // The list is copied, and its references keep the sets alive, because the geometry's own
        // list is cleared before these entries are put back or replaced.
        _contours = geom.getPrimitiveSetList();
    }

    if (wholeGeometry)
    {
        // GLU runs before the geometry is touched: truncating the arrays below keeps the
        // addresses of the remaining vertices, which the recorded primitives point at.
        beginTessellation();
        if (!_gluTessellator) return;
        // The properties belong to the GLU object created by beginTessellation(), so they can only
        // be set after it. The SGI implementation evaluates them when the polygon ends, so setting
        // them with the polygon already open still takes effect.
        gluTessProperty(_gluTessellator, GLU_TESS_WINDING_RULE, static_cast<GLdouble>(_windingType));
        gluTessProperty(_gluTessellator, GLU_TESS_BOUNDARY_ONLY, _boundaryOnly ? 1.0 : 0.0);

        PrimitiveSetList kept;
        bool anyContour = false;
        for (const kiv::ref_ptr<kiv::PrimitiveSet>& pset : _contours)
        {
            if (!pset) continue;
            if (isSurfaceContourMode(pset->getMode()))
            {
                // All contours join the same GLU polygon, so the winding rule decides between
                // them: under the odd rule, an outline lying inside another cuts a hole, whichever
                // sets the two come from.
                addContour(pset.get(), vertices);
                if (pset->getType() != kiv::PrimitiveSet::DrawArrayLengthsPrimitiveType && pset->getNumIndices() > 0)
                    anyContour = true;
            }
            else
            {
                kept.push_back(pset);
            }
        }
        endTessellation();

        if (_primList.empty() && anyContour)
        {
            kiv::notify(kiv::WARN) << "Tessellator::retessellatePolygons(): the contours enclose no area under the winding rule"
                                   << " (zero-area or empty polygon); geometry left unchanged" << std::endl;
            // Drops the recorded contour data; the geometry's arrays and primitive sets have not
            // been touched at this point.
            reset();
            return;
        }
        if (!_newVertexList.empty())
        {
            kiv::notify(kiv::NOTICE) << "Tessellator::retessellatePolygons(): contours intersect; "
                                     << _newVertexList.size() << " vertices added where edges cross" << std::endl;
        }

        // Cutting back to the input count comes before collectTessellation(), so created vertices
        // are numbered from _numInputVertices on: with 100 input vertices, the first one gets
        // index 100.
        truncatePerVertexArrays(geom, _numInputVertices);

        // Sets that were not contours go back first, and the tessellated primitives follow them.
        geom.getPrimitiveSetList().clear();
        for (const kiv::ref_ptr<kiv::PrimitiveSet>& pset : kept) geom.addPrimitiveSet(pset.get());

        collectTessellation(geom, 0);
    }
    else
    {
        // In these modes the recorded count is the current vertex count, so this leaves the vertex
        // array alone and trims only longer per-vertex attribute arrays. It precedes the GLU runs,
        // whose tags point into the vertex array.
        truncatePerVertexArrays(geom, _numInputVertices);

        geom.getPrimitiveSetList().clear();

        // count numbers the runs and sets handed to GLU and becomes originalIndex in
        // collectTessellation(). setIndex counts all entries, null ones included, and serves the
        // messages.
        unsigned int count = 0;
        unsigned int setIndex = 0;
        for (const kiv::ref_ptr<kiv::PrimitiveSet>& pset : _contours)
        {
            const unsigned int thisSet = setIndex++;
            if (!pset) continue;

            const bool tessellate = pset->getMode() == GL_POLYGON || _tessellationType == TESS_EVERY_PRIMITIVE;
            if (!tessellate)
            {
                geom.addPrimitiveSet(pset.get());
                continue;
            }

            if (pset->getType() == kiv::PrimitiveSet::DrawArrayLengthsPrimitiveType)
            {
                const kiv::DrawArrayLengths* dal = static_cast<const kiv::DrawArrayLengths*>(pset.get());
                // Runs follow one another in the vertex array: with first 10 and lengths 4 and 5,
                // the runs cover vertices 10 to 13 and 14 to 18. Each is a polygon of its own and
                // gets its own GLU run.
                unsigned int first = static_cast<unsigned int>(dal->getFirst());
                for (GLsizei length : *dal)
                {
                    const unsigned int runLength = static_cast<unsigned int>(length);
                    beginTessellation();
                    addContour(pset->getMode(), first, first + runLength, vertices);
                    endTessellation();
                    if (_primList.empty() && runLength > 0)
                    {
                        kiv::notify(kiv::WARN) << "Tessellator::retessellatePolygons(): run of " << runLength
                                               << " vertices from " << first << " in primitive set " << thisSet
                                               << " has no area to tessellate; kept unchanged" << std::endl;
                        // The original set is not put back as a whole, so a run without output is
                        // added as its own DrawArrays; otherwise it would vanish from the
                        // geometry.
                        geom.addPrimitiveSet(new kiv::DrawArrays(pset->getMode(), static_cast<GLint>(first),
                                                                 static_cast<GLsizei>(runLength)));
                    }
                    else
                    {
                        collectTessellation(geom, count);
                    }
                    first += runLength;
                    ++count;
                }
            }
            else if (pset->getNumIndices() <= 3)
            {
                // With three indices or fewer there is no polygon to split, so GLU is not run and
                // the set is reused.
                geom.addPrimitiveSet(pset.get());
            }
            else
            {
                beginTessellation();
                addContour(pset.get(), vertices);
                endTessellation();
                if (_primList.empty())
                {
                    kiv::notify(kiv::WARN) << "Tessellator::retessellatePolygons(): primitive set " << thisSet
                                           << " has no area to tessellate; kept unchanged" << std::endl;
                    geom.addPrimitiveSet(pset.get());
                }
                else
                {
                    if (!_newVertexList.empty())
                    {
                        kiv::notify(kiv::NOTICE) << "Tessellator::retessellatePolygons(): primitive set " << thisSet
                                                 << " intersects itself; " << _newVertexList.size()
                                                 << " vertices added where edges cross" << std::endl;
                    }
                    // Collected before the next set starts, because beginTessellation() clears the
                    // results. Growing the vertex array here does not disturb later sets, since
                    // addContour() takes the element addresses afresh.
                    collectTessellation(geom, count);
                }
                ++count;
            }
        }
    }

    // Anything cached from the former primitives and vertices, such as a compiled display list or
    // the bounding volume, is now out of date.
    geom.dirtyDisplayList();
    geom.dirtyBound();
}

// Sends the vertices from first up to, but not including, last to GLU in contour order. The range
// must lie within the array; retessellatePolygons() has checked that before it gets here.
void Tessellator::addContour(GLenum mode, unsigned int first, unsigned int last, kiv::Vec3Array* vertices)
{
    // An empty range still opens and closes a contour, which adds no edge to the polygon.
    if (!vertices || last <= first)
    {
        beginContour();
        endContour();
        return;
    }
    // Non-zero for modes made of independent primitives, whose vertices are split into contours of
    // this many; zero means that the whole range forms one contour.
    const unsigned int perPrim = detail::verticesPerContour(mode);

    std::vector<unsigned int> positions;
    detail::appendContourOrder(mode, last - first, positions);

    beginContour();
    for (std::size_t k = 0; k < positions.size(); ++k)
    {
        addVertex(&((*vertices)[first + positions[k]]));
        // Starts a new contour after each full primitive except the last. With perPrim 3 and six
        // positions, the break comes at k = 2; at k = 5 nothing follows, and the endContour()
        // after the loop closes the second triangle.
        if (perPrim > 0 && (k + 1) % perPrim == 0 && k + 1 < positions.size())
        {
            endContour();
            beginContour();
        }
    }
    endContour();
}

// Unpacks a primitive set into contours. A plain range goes to the overload above; index lists
// follow the same contour order, but each position is looked up through the set's indices.
void Tessellator::addContour(kiv::PrimitiveSet* primitive, kiv::Vec3Array* vertices)
{
    if (!primitive || !vertices) return;

    switch (primitive->getType())
    {
        case kiv::PrimitiveSet::DrawArraysPrimitiveType:
        {
            kiv::DrawArrays* drawArray = static_cast<kiv::DrawArrays*>(primitive);
            const unsigned int first = static_cast<unsigned int>(drawArray->getFirst());
            const unsigned int count = drawArray->getNumIndices();
            // The range is passed half-open, so first 10 with 4 indices becomes 10 to 14 and
            // covers vertices 10 to 13.
            addContour(primitive->getMode(), first, first + count, vertices);
            break;
        }
        case kiv::PrimitiveSet::DrawElementsUBytePrimitiveType:
        case kiv::PrimitiveSet::DrawElementsUShortPrimitiveType:
        case kiv::PrimitiveSet::DrawElementsUIntPrimitiveType:
        {
            const GLenum mode = primitive->getMode();
            const unsigned int perPrim = detail::verticesPerContour(mode);
            std::vector<unsigned int> positions;
            detail::appendContourOrder(mode, primitive->getNumIndices(), positions);

            beginContour();
            for (std::size_t k = 0; k < positions.size(); ++k)
            {
                addVertex(&((*vertices)[primitive->index(positions[k])]));
                // Here a contour is also opened after the last complete primitive; it stays empty,
                // and the endContour() after the loop closes it without adding an edge.
                if (perPrim > 0 && (k + 1) % perPrim == 0)
                {
                    endContour();
                    beginContour();
                }
            }
            endContour();
            break;
        }
        default:
            kiv::notify(kiv::NOTICE) << "Tessellator::addContour(primitive, vertices) : Primitive type "
                                     << primitive->getType() << " not handled" << std::endl;
            break;
    }
}

void Tessellator::reduceArray(kiv::Array* cold, unsigned int nsize)
{
    truncateArray(cold, nsize);
}

// Turns the recorded output into primitive sets of the geometry. Vertex addresses are first mapped
// to indices, handleNewVertices() then appends the created vertices and adds them to the map, and
// finally each Prim becomes one DrawElements set. Normals and colours bound per primitive are
// extended along the way.
void Tessellator::collectTessellation(kiv::Geometry& geom, unsigned int originalIndex)
{
    kiv::Vec3Array* vertices = dynamic_cast<kiv::Vec3Array*>(geom.getVertexArray());
    if (!vertices) return;

    // Index of every vertex-array address the recorded output uses. The addresses are
    // only compared, never dereferenced: the array may grow (and move) below.
    VertexPtrToIndexMap vertexPtrToIndexMap;
    if (!vertices->empty())
    {
        // Addresses are compared as integers because some of them point into _createdPositions,
        // and ordering raw pointers into different objects has no defined result.
        const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(vertices->data());
        const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(vertices->data() + vertices->size());
        auto record = [&](kiv::Vec3* vertex)
        {
            const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(vertex);
            // Null and created vertices fall outside the range and are skipped;
            // handleNewVertices() registers the created ones. An address three elements past base
            // maps to index 3.
            if (address >= base && address < end)
                vertexPtrToIndexMap[vertex] = static_cast<unsigned int>((address - base) / sizeof(kiv::Vec3));
        };
        for (const kiv::ref_ptr<Prim>& prim : _primList)
            for (kiv::Vec3* vertex : prim->_vertices) record(vertex);
        // A source of a created vertex may appear in no output primitive, yet its index is needed
        // to interpolate the attributes.
        for (const CombinedVertex& combined : _newVertexList)
        {
            record(combined._v1);
            record(combined._v2);
            record(combined._v3);
            record(combined._v4);
        }
    }

    // This has to follow the mapping, since appending may move the vertex array, and precede the
    // index type choice, since the count must include the new vertices.
    handleNewVertices(geom, vertexPtrToIndexMap);

    const kiv::Geometry::AttributeBinding normalBinding = geom.getNormalBinding();
    const kiv::Geometry::AttributeBinding colorBinding = geom.getColorBinding();

    kiv::Vec3Array* normals = nullptr;
    if (isPerPrimitiveBinding(normalBinding)) normals = dynamic_cast<kiv::Vec3Array*>(geom.getNormalArray());

    kiv::Vec4Array* cols4 = nullptr;
    kiv::Vec3Array* cols3 = nullptr;
    if (isPerPrimitiveBinding(colorBinding) && geom.getColorArray())
    {
        kiv::Array* colors = geom.getColorArray();
        if (colors->getType() == kiv::Array::Vec4ArrayType) cols4 = static_cast<kiv::Vec4Array*>(colors);
        else if (colors->getType() == kiv::Array::Vec3ArrayType) cols3 = static_cast<kiv::Vec3Array*>(colors);
    }

    // Fallbacks for when the arrays have no entry to copy. Once set by the first output primitive,
    // the values are reused for the remaining ones of this call.
    kiv::Vec3 norm(0.0f, 0.0f, 0.0f);
    kiv::Vec4 primCol4(0.0f, 0.0f, 0.0f, 1.0f);
    kiv::Vec3 primCol3(0.0f, 0.0f, 0.0f);

    // Read after the append: 250 input vertices with 10 created ones make 260, so the sets need
    // UShort indices although the input alone would have fitted bytes.
    const std::size_t numVertices = vertices->size();
    unsigned int iprim = 0;
    for (const kiv::ref_ptr<Prim>& prim : _primList)
    {
        kiv::DrawElements* elements = createDrawElements(prim->_mode, numVertices);
        elements->reserveElements(static_cast<unsigned int>(prim->_vertices.size()));
        for (kiv::Vec3* vertex : prim->_vertices)
        {
            VertexPtrToIndexMap::const_iterator it = vertexPtrToIndexMap.find(vertex);
            // A vertex without a mapping is left out, so no made-up index enters the set.
            if (it != vertexPtrToIndexMap.end()) elements->addElement(it->second);
        }
        geom.addPrimitiveSet(elements);
        const unsigned int ntris = elements->getNumIndices() / 3;

        // The first output primitive stands in for the source primitive and can use its normal
        // entry; the later ones in the other branch need entries of their own.
        if (iprim == 0)
        {
            if (normals)
            {
                // Normals inserted for earlier sources shift the later entries. If source 0 became
                // three primitives, two normals were inserted, and the normal of source 1 is now
                // at 1 + 2 = 3.
                const unsigned int source = (normalBinding == kiv::Geometry::BIND_PER_PRIMITIVE)
                    ? originalIndex + static_cast<unsigned int>(_extraPrimitives) : iprim;
                if (source < normals->size()) norm = (*normals)[source];
            }
            if (cols4)
            {
                if (iprim < cols4->size()) primCol4 = (*cols4)[iprim];
                // A colour is appended only when the array has no entry yet for output primitive
                // _primitiveIndex; existing entries are not overwritten.
                if (_primitiveIndex >= cols4->size()) cols4->push_back(primCol4);
            }
            if (cols3)
            {
                if (iprim < cols3->size()) primCol3 = (*cols3)[iprim];
                if (_primitiveIndex >= cols3->size()) cols3->push_back(primCol3);
            }
        }
        else
        {
            if (normals)
            {
                if (normalBinding == kiv::Geometry::BIND_PER_PRIMITIVE)
                {
                    // The increment comes before the position is computed, so the copy lands just
                    // behind the entries already present for this source: for source 0 the second
                    // primitive inserts at 1 and the third at 2. The clamp to size() keeps the
                    // iterator valid when the array is shorter than that.
                    ++_extraPrimitives;
                    const std::size_t at = std::min<std::size_t>(originalIndex + static_cast<unsigned int>(_extraPrimitives),
                                                                 normals->size());
                    normals->insert(normals->begin() + at, norm);
                }
                else
                {
                    normals->push_back(norm);
                }
            }
            if (cols4 && _primitiveIndex >= cols4->size()) cols4->push_back(primCol4);
            if (cols3 && _primitiveIndex >= cols3->size()) cols3->push_back(primCol3);
            if (prim->_mode == GL_TRIANGLES)
            {
                if (normals)
                {
                    for (unsigned int k = 1; k < ntris; ++k) normals->push_back(norm);
                }
                if (isPerPrimitiveBinding(colorBinding))
                {
                    // Together with the increment at the end of the outer loop, _primitiveIndex
                    // advances by one per triangle: a list of four triangles adds 3 here and 1
                    // there. With one triangle or none, this loop does not run.
                    for (unsigned int k = 1; k < ntris; ++k)
                    {
                        if (cols3 && _primitiveIndex >= cols3->size()) cols3->push_back(primCol3);
                        if (cols4 && _primitiveIndex >= cols4->size()) cols4->push_back(primCol4);
                        ++_primitiveIndex;
                    }
                }
            }
        }

        ++iprim;
        ++_primitiveIndex;
    }
}

// Appends each created vertex to the vertex array and a matching interpolated value to the
// per-vertex arrays. Vertices are taken in the order GLU created them, so one that serves as a
// source of a later one already has its index and attribute values.
void Tessellator::handleNewVertices(kiv::Geometry& geom, VertexPtrToIndexMap& vertexPtrToIndexMap)
{
    if (_newVertexList.empty()) return;

    kiv::Vec3Array* vertices = dynamic_cast<kiv::Vec3Array*>(geom.getVertexArray());
    if (!vertices) return;

    kiv::Vec3Array* normals = nullptr;
    // Per-vertex normals are kept apart from the other arrays because their weighted sum must be
    // brought back to unit length.
    if (geom.getNormalBinding() == kiv::Geometry::BIND_PER_VERTEX)
        normals = dynamic_cast<kiv::Vec3Array*>(geom.getNormalArray());

    std::vector<kiv::Array*> arrays;
    if (geom.getColorBinding() == kiv::Geometry::BIND_PER_VERTEX && geom.getColorArray())
        arrays.push_back(geom.getColorArray());
    if (geom.getSecondaryColorBinding() == kiv::Geometry::BIND_PER_VERTEX && geom.getSecondaryColorArray())
        arrays.push_back(geom.getSecondaryColorArray());
    if (geom.getFogCoordBinding() == kiv::Geometry::BIND_PER_VERTEX && geom.getFogCoordArray())
        arrays.push_back(geom.getFogCoordArray());
    for (unsigned int unit = 0; unit < geom.getNumTexCoordArrays(); ++unit)
        if (geom.getTexCoordArray(unit)) arrays.push_back(geom.getTexCoordArray(unit));

    // A null source (GLU passes fewer than four) maps to index 0 with weight 0.
    auto indexOf = [&vertexPtrToIndexMap](kiv::Vec3* source, bool& found) -> unsigned int
    {
        // found separates a real index 0 from the 0 returned for a missing source; without it,
        // vertex 0 would be blended in by mistake.
        found = false;
        if (!source) return 0;
        VertexPtrToIndexMap::const_iterator it = vertexPtrToIndexMap.find(source);
        if (it == vertexPtrToIndexMap.end()) return 0;
        found = true;
        return it->second;
    };

    for (const CombinedVertex& combined : _newVertexList)
    {
        // The size before the push is the index the new vertex will have. Registering it here lets
        // both later combines and the output primitives resolve its address.
        vertexPtrToIndexMap[combined._createdPosition] = static_cast<unsigned int>(vertices->size());
        vertices->push_back(*combined._createdPosition);

        bool found[4];
        const unsigned int indices[4] = { indexOf(combined._v1, found[0]), indexOf(combined._v2, found[1]),
                                          indexOf(combined._v3, found[2]), indexOf(combined._v4, found[3]) };
        // An unresolved source loses its weight, and the remaining weights are not scaled up to
        // make up for it.
        const float weights[4] = { found[0] ? combined._f1 : 0.0f, found[1] ? combined._f2 : 0.0f,
                                   found[2] ? combined._f3 : 0.0f, found[3] ? combined._f4 : 0.0f };

        if (normals)
        {
            kiv::Vec3 normal(0.0f, 0.0f, 0.0f);
            for (int k = 0; k < 4; ++k)
            {
                if (found[k] && indices[k] < normals->size()) normal += (*normals)[indices[k]] * weights[k];
            }
            // Averaging shortens a normal: (1, 0, 0) and (0, 1, 0) weighted 0.5 each give (0.5,
            // 0.5, 0), of length about 0.71.
            normal.normalize();
            normals->push_back(normal);
        }

        if (!arrays.empty())
        {
            // One visitor carries the weights and indices of this vertex, and accept() leads each
            // array to the apply() overload for its element type, which appends one value.
            InsertNewVertices inserter(weights[0], indices[0], weights[1], indices[1],
                                       weights[2], indices[2], weights[3], indices[3]);
            for (kiv::Array* array : arrays) array->accept(inserter);
        }
    }
}

// Integer arrays take the truncating and clamping path of addWeighted(), so blending signed bytes
// near 127 or -128 cannot wrap round to the opposite sign.
void Tessellator::InsertNewVertices::apply(kiv::ByteArray& array)
{
    appendWeightedScalars(array, { _f1, _f2, _f3, _f4 }, { _i1, _i2, _i3, _i4 });
}

void Tessellator::InsertNewVertices::apply(kiv::ShortArray& array)
{
    appendWeightedScalars(array, { _f1, _f2, _f3, _f4 }, { _i1, _i2, _i3, _i4 });
}

void Tessellator::InsertNewVertices::apply(kiv::IntArray& array)
{
    appendWeightedScalars(array, { _f1, _f2, _f3, _f4 }, { _i1, _i2, _i3, _i4 });
}

void Tessellator::InsertNewVertices::apply(kiv::UByteArray& array)
{
    appendWeightedScalars(array, { _f1, _f2, _f3, _f4 }, { _i1, _i2, _i3, _i4 });
}

void Tessellator::InsertNewVertices::apply(kiv::UShortArray& array)
{
    appendWeightedScalars(array, { _f1, _f2, _f3, _f4 }, { _i1, _i2, _i3, _i4 });
}

void Tessellator::InsertNewVertices::apply(kiv::UIntArray& array)
{
    appendWeightedScalars(array, { _f1, _f2, _f3, _f4 }, { _i1, _i2, _i3, _i4 });
}

// Float elements select the non-integral addWeighted() overload and are blended without rounding
// or limits.
void Tessellator::InsertNewVertices::apply(kiv::FloatArray& array)
{
    appendWeightedScalars(array, { _f1, _f2, _f3, _f4 }, { _i1, _i2, _i3, _i4 });
}

void Tessellator::InsertNewVertices::apply(kiv::Vec4ubArray& array)
{
    appendWeighted(array, { _f1, _f2, _f3, _f4 }, { _i1, _i2, _i3, _i4 },
                   [](kiv::Vec4ub sum, const kiv::Vec4ub& element, float weight)
                   {
                       // Channels are blended one by one as integers, because vector arithmetic on
                       // bytes would not clamp. With 255 weighted 0.6 and 0.41, the products 153
                       // and 104 add up to 257, which is held at 255.
                       for (unsigned int c = 0; c < 4; ++c)
                           sum[c] = addWeighted<unsigned char>(sum[c], element[c], weight, std::true_type());
                       return sum;
                   });
}

// Float vectors are blended componentwise and stored unclamped, so texture coordinates outside 0
// to 1 keep their values.
void Tessellator::InsertNewVertices::apply(kiv::Vec2Array& array)
{
    appendWeightedVectors(array, { _f1, _f2, _f3, _f4 }, { _i1, _i2, _i3, _i4 });
}

void Tessellator::InsertNewVertices::apply(kiv::Vec3Array& array)
{
    appendWeightedVectors(array, { _f1, _f2, _f3, _f4 }, { _i1, _i2, _i3, _i4 });
}

void Tessellator::InsertNewVertices::apply(kiv::Vec4Array& array)
{
    appendWeightedVectors(array, { _f1, _f2, _f3, _f4 }, { _i1, _i2, _i3, _i4 });
}

}
