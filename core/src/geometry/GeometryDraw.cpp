// Geometry: drawing.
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

#include "GeometryInternal.h"

#include <kiv/GLExtensions>
#include <kiv/Notify>
#include <kiv/RenderInfo>
#include <kiv/State>

#include <algorithm>
#include <mutex>
#include <sstream>
#include <string>

namespace kiv {

using namespace geometry_detail;

// ---- drawing ----

namespace {

// Guards the first analysis of changed data (rare), so that contexts drawing the same
// geometry at once report its problems once.
std::mutex& analysisMutex()
{
    static std::mutex mutex;
    return mutex;
}

/** What the draw of one stamp of the data needs, worked out with its analysis. */
enum DrawFlags : unsigned char
{
    kArrayPath = 1,          ///< the array path can draw it (else the checked path)
    kOverallValues = 2,      ///< some attribute has one value for the whole geometry
    kPerPrimitiveSetValues = 4  ///< some attribute other than the vertices has one value per primitive set
};

unsigned char drawFlagsOf(const Geometry& geometry, bool arrayPath)
{
    unsigned char flags = arrayPath ? kArrayPath : 0;
    forEachAttribute(geometry, [&flags](Role role, unsigned int, const Geometry::ArrayData& data)
    {
        const Geometry::AttributeBinding binding = effectiveBinding(data);
        if (binding == Geometry::BIND_OVERALL) flags |= kOverallValues;
        if (role != Role::Vertex && binding == Geometry::BIND_PER_PRIMITIVE_SET) flags |= kPerPrimitiveSetValues;
    });
    return flags;
}

/** emitValue out of line: the array path reaches it for a few attributes at most, and one copy
  * of it keeps the path short. */
#if defined(__GNUC__)
__attribute__((noinline))
#endif
void emitArrayPathValue(Role role, unsigned int unit, const Geometry::ArrayData& data, unsigned int i, const GLExtensions* ext)
{
    emitValue(role, unit, data, i, ext);
}

/** The array path: client arrays or buffer objects, one GL draw call per run. It runs for
  * every drawable of a frame between two calls into the driver, whose own work leaves little
  * of this code in the instruction cache, so what a draw skips is skipped by one test: the
  * client memory case unbinds the array buffer once, and the overall and per-primitive-set
  * values are looked for only when the data has some. */
void drawWithArrays(const Geometry& geometry, State& state, const GLExtensions* ext, bool useVBO, unsigned char flags)
{
    // Points an attribute's array call at its data: its buffer object when in use, else
    // client memory with no buffer bound.
    if (!useVBO) state.unbindVertexBufferObject();
    auto pointerOf = [&state, useVBO](const Array& array) -> const GLvoid*
    {
        if (useVBO)
        {
            if (array.bindBufferObject(state) != 0) return nullptr;
            state.unbindVertexBufferObject();
        }
        return array.getDataPointer();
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

    if (flags & kOverallValues)
    {
        forEachAttribute(geometry, [ext](Role role, unsigned int unit, const Geometry::ArrayData& data)
        {
            if (effectiveBinding(data) == Geometry::BIND_OVERALL) emitArrayPathValue(role, unit, data, 0, ext);
        });
    }

    const Geometry::PrimitiveSetList& primitives = geometry.getPrimitiveSetList();
    for (unsigned int p = 0; p < primitives.size(); ++p)
    {
        if (flags & kPerPrimitiveSetValues)
        {
            forEachAttribute(geometry, [ext, p](Role role, unsigned int unit, const Geometry::ArrayData& data)
            {
                if (role != Role::Vertex && effectiveBinding(data) == Geometry::BIND_PER_PRIMITIVE_SET)
                    emitArrayPathValue(role, unit, data, p, ext);
            });
        }
        primitives[p]->draw(state, useVBO);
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
    unsigned char flags = 0;
    if (_checkedStampValid.load(std::memory_order_acquire) && _checkedStamp.load(std::memory_order_acquire) == stamp)
    {
        flags = _checkedDrawFlags.load(std::memory_order_acquire);
    }
    else
    {
        // Worked out once per change of the data, whichever context draws it first.
        std::lock_guard<std::mutex> lock(analysisMutex());
        if (!_checkedStampValid.load() || _checkedStamp.load() != stamp)
        {
            const DrawAnalysis analysis = analyseForDrawing(*this, ext);
            for (const std::string& text : analysis.problems)
                notify(WARN) << "Warning: Geometry::drawImplementation(): '" << getName() << "': " << text << std::endl;
            _checkedDrawFlags.store(drawFlagsOf(*this, analysis.fastPath));
            _checkedStamp.store(stamp);
            _checkedStampValid.store(true);
        }
        flags = _checkedDrawFlags.load();
    }

    // Written only when it changes: a store on every draw would dirty the geometry's cache
    // line each frame, for every geometry drawn.
    const bool fastPath = (flags & kArrayPath) != 0;
    if (_fastPathUsed.load(std::memory_order_relaxed) != fastPath) _fastPathUsed.store(fastPath);
    if (fastPath)
    {
        const bool useVBO = _useVertexBufferObjects && ext && ext->isBufferObjectSupported;
        drawWithArrays(*this, *state, ext, useVBO, flags);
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

}
