// Geometry: binding consistency. Bindings corrected and arrays trimmed to what they need, and
// the analysis of whether the array draw path can draw the data (shared with the drawing).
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

// ---- binding consistency ----


void Geometry::computeCorrectBindingsAndArraySizes()
{
    const Array* vertices = _vertexData.array.get();
    // Counts stay 0 without a vertex array, and the slots are then sized against no vertices.
    const unsigned int numVertices = vertices ? availableValues(_vertexData) : 0;
    const unsigned int numPrimitiveSets = getNumPrimitiveSets();
    const unsigned int numPrimitives = getNumPrimitives();
    bool changed = false;

    forEachAttribute(*this, [&](Role role, unsigned int unit, ArrayData& data)
    {
        // The vertex slot sets the size the others are measured against, so it is never trimmed or
        // cleared here.
        if (role == Role::Vertex) return;
        // The slot's name is only formatted for a message: most geometries need none.
        auto name = [role, unit]() { return slotName(role, unit); };
        // Texture coordinates have no other usable binding, so whatever was set is overwritten
        // before effectiveBinding() reads it.
        if (role == Role::TexCoord && data.array.valid()) data.binding = BIND_PER_VERTEX;

        AttributeBinding binding = effectiveBinding(data);
        if (binding == BIND_OFF)
        {
            // A slot that is already empty and off is passed over, so a second call on corrected
            // data neither logs nor marks a change for it.
            if (data.array.valid() || data.indices.valid() || data.binding != BIND_OFF)
            {
                notify(INFO) << "Geometry::computeCorrectBindingsAndArraySizes(): " << name()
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
            // One value is enough for BIND_OVERALL, so a short array is still useful: 3 colours
            // bound per vertex to 8 vertices become one overall colour. Texture coordinates are
            // excluded because the next call would set them back to per vertex; they are dropped,
            // as is a slot with no values.
            if (available >= 1 && role != Role::TexCoord)
            {
                notify(INFO) << "Geometry::computeCorrectBindingsAndArraySizes(): " << name() << " has "
                             << available << " values where " << bindingName(binding) << " needs " << required
                             << "; binding reduced to BIND_OVERALL" << std::endl;
                data.binding = BIND_OVERALL;
                // The local copy must follow the stored binding, because the size to keep is
                // worked out from it below.
                binding = BIND_OVERALL;
            }
            else
            {
                notify(INFO) << "Geometry::computeCorrectBindingsAndArraySizes(): " << name() << " has "
                             << available << " values where " << bindingName(binding) << " needs " << required
                             << "; binding off, array removed" << std::endl;
                data.clear();
                changed = true;
                return;
            }
            changed = true;
        }

        // Worked out again because the binding may just have been reduced. The 3 colours of the
        // example above are now cut to 1.
        const unsigned int keep = requiredValues(binding, numVertices, numPrimitiveSets, numPrimitives);
        // Nothing to size against (no primitive sets or vertices yet): leave the data alone.
        if (keep == 0 || availableValues(data) <= keep) return;
        notify(INFO) << "Geometry::computeCorrectBindingsAndArraySizes(): " << name() << " truncated from "
                     << availableValues(data) << " to " << keep << " values" << std::endl;
        // Truncate a private copy when the array is shared, so its other users keep theirs.
        if (data.indices.valid())
        {
            // With an index list, the list is what gets shortened. The value array stays whole,
            // since the remaining indices may point anywhere in it.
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

    // Reported once after all slots are done, and not at all when none was cleared, reduced or
    // trimmed.
    if (changed)
    {
        dataChanged();
    }
}

namespace {

/** Checks the values number 0..required-1 of an attribute resolve inside its array. */
void checkValues(const Geometry::ArrayData& data, unsigned int required, Role role, unsigned int unit,
                 const char* what, DrawAnalysis& analysis)
{
    // Two separate checks follow: that there are enough values, then that the indices stay inside
    // the array. The caller must pass a slot whose array is set, as it is dereferenced for the
    // second check.
    const unsigned int available = availableValues(data);
    if (available < required)
    {
        std::ostringstream os;
        os << slotName(role, unit) << " has " << available << " values, " << required << " needed " << what;
        analysis.problem(os.str());
    }
    if (data.indices.valid())
    {
        const unsigned int numElements = data.array->getNumElements();
        // Limited to the length of the list, so a list of 4 indices with 6 required is read only 4
        // times; the shortage itself has been reported above.
        const unsigned int n = std::min(required, data.indices->getNumElements());
        for (unsigned int k = 0; k < n; ++k)
        {
            const unsigned int i = data.indices->index(k);
            if (i >= numElements)
            {
                std::ostringstream os;
                os << slotName(role, unit) << " index " << i << " at position " << k << " out of range (" << numElements << " values)";
                analysis.problem(os.str());
                // The first bad index is enough; a badly broken list would otherwise add a message
                // per entry.
                break;
            }
        }
    }
}

}

DrawAnalysis geometry_detail::analyseForDrawing(const Geometry& geometry, const GLExtensions* ext)
{
    DrawAnalysis analysis;
    const Geometry::ArrayData& vertexData = geometry.getVertexData();
    // Without vertices there is nothing to check, so the problem list stays empty and
    // verifyBindings() returns true.
    if (!vertexData.array.valid()) return analysis;

    const unsigned int numVertices = availableValues(vertexData);
    const unsigned int numPrimitiveSets = geometry.getNumPrimitiveSets();
    const unsigned int numPrimitives = geometry.getNumPrimitives();

    // The vertex numbers the primitive sets name must exist.
    unsigned int used = 0;
    // While walking the sets, used becomes one more than the highest existing vertex named.
    // Indices 0, 2 and 5 give 6, and per-vertex attributes then need 6 values even if there are 8
    // vertices.
    for (unsigned int p = 0; p < numPrimitiveSets; ++p)
    {
        const PrimitiveSet& ps = *geometry.getPrimitiveSet(p);
        if (!PrimitiveSet::isValidMode(ps.getMode()))
        {
            std::ostringstream os;
            os << "primitive set " << p << " has mode " << ps.getMode() << ", which is not drawn";
            analysis.problems.push_back(os.str());
            // The vertices of a set that is not drawn do not raise used.
            continue;
        }
        long long rangeStart = 0;
        unsigned long long rangeCount = 0;
        if (rangeOf(ps, rangeStart, rangeCount))
        {
            // A range names vertices rangeStart .. rangeStart+rangeCount-1: checked as a
            // whole rather than vertex by vertex, as the count may be huge.
            if (rangeCount == 0) continue;
            if (rangeStart < 0)
            {
                std::ostringstream os;
                os << "primitive set " << p << " starts before the first vertex";
                analysis.problem(os.str());
                continue;
            }
            const unsigned long long first = static_cast<unsigned long long>(rangeStart);
            // Added in 64 bits, so a large start and count do not wrap round and pass the test
            // below.
            const unsigned long long end = first + rangeCount;
            if (end > numVertices)
            {
                std::ostringstream os;
                // Names the first missing vertex. With 8 vertices, a range of 10 from 4 reports
                // vertex 8, while one starting at 12 reports 12.
                os << "primitive set " << p << " uses vertex " << std::max<unsigned long long>(first, numVertices) << " of "
                   << numVertices << " vertices";
                analysis.problem(os.str());
            }
            // Only the existing part of the range counts: 10 vertices from 4 end at 14, capped to
            // 8. The cap also makes the narrowing cast lossless, and a range wholly past the end
            // adds nothing.
            if (first < numVertices) used = std::max(used, static_cast<unsigned int>(std::min<unsigned long long>(end, numVertices)));
            continue;
        }
        const unsigned int n = ps.getNumIndices();
        bool reported = false;
        for (unsigned int pos = 0; pos < n; ++pos)
        {
            const unsigned int v = vertexAt(ps, pos);
            // This also catches ~0u, which vertexAt() gives for a position before the first
            // vertex, so v + 1 below cannot overflow.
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
                // The walk goes on after a bad vertex, silently after the first message, so that
                // later valid ones still raise used.
                continue;
            }
            used = std::max(used, v + 1);
        }
    }

    forEachAttribute(geometry, [&](Role role, unsigned int unit, const Geometry::ArrayData& data)
    {
        // The vertex slot is taken as per vertex whatever its binding field says.
        const Geometry::AttributeBinding binding = role == Role::Vertex ? Geometry::BIND_PER_VERTEX : effectiveBinding(data);
        if (binding == Geometry::BIND_OFF) return;
        // The slot's name is formatted by checkValues only for a message.
        switch (binding)
        {
            case Geometry::BIND_OVERALL: checkValues(data, 1, role, unit, "for BIND_OVERALL", analysis); break;
            case Geometry::BIND_PER_PRIMITIVE_SET: checkValues(data, numPrimitiveSets, role, unit, "for BIND_PER_PRIMITIVE_SET", analysis); break;
            case Geometry::BIND_PER_PRIMITIVE: checkValues(data, numPrimitives, role, unit, "for BIND_PER_PRIMITIVE", analysis); break;
            case Geometry::BIND_PER_VERTEX: checkValues(data, used, role, unit, "for the vertices used", analysis); break;
            default: break;
        }
        // GL client arrays share one index per vertex across all attributes and have no
        // per-primitive step, so either case needs the checked path even when the counts are
        // right.
        if (data.indices.valid() || binding == Geometry::BIND_PER_PRIMITIVE) analysis.fastPath = false;
        if (binding == Geometry::BIND_PER_VERTEX && !arrayCallAccepts(role, unit, *data.array, ext)) analysis.fastPath = false;
    });
    return analysis;
}

bool Geometry::verifyBindings() const
{
    // Any reported problem makes this false, including a primitive set with an undrawable mode.
    return analyseForDrawing(*this, nullptr).problems.empty();
}

bool Geometry::areFastPathsUsed() const
{
    // Analysed afresh on each call instead of reading what the last draw stored. It passes no
    // extensions, whereas drawImplementation() passes those of its context.
    return analyseForDrawing(*this, nullptr).fastPath;
}

}
