// Winding reversal of primitive sets: builds the index list of detail::appendReversedWinding
// (ReverseWinding.h) from the ranges, index lists or begin/vertex/end sequences a primitive
// set hands to a PrimitiveIndexFunctor. O(indices).

#include <kivUtil/ReversePrimitiveFunctor>

#include "ReverseWinding.h"

#include <kiv/Notify>

namespace kivUtil {

namespace {

// The result has the same element type as the source, so the cast to Index inside
// appendReversedWinding loses nothing. The caller must have ruled out a null pointer and a count
// that is not positive, since count is cast to unsigned here. The new object is unowned until the
// caller stores it in _reversedPrimitiveSet.
template<class DrawElementsT, typename Index>
DrawElementsT* reverseElements(GLenum mode, GLsizei count, const Index* indices)
{
    DrawElementsT* reversed = new DrawElementsT(mode);
    detail::appendReversedWinding(mode, static_cast<unsigned int>(count),
                                  [indices](unsigned int pos) { return indices[pos]; },
                                  static_cast<typename DrawElementsT::vector_type&>(*reversed));
    return reversed;
}

}

// A range has no index list to rearrange, so the result is an explicit one: GL_TRIANGLES with
// first 10 and count 6 becomes 10, 12, 11, 13, 15, 14. The early returns leave
// _reversedPrimitiveSet as it was.
void ReversePrimitiveFunctor::drawArrays(GLenum mode, GLint first, GLsizei count)
{
    if (count <= 0) return;
    if (first < 0)
    {
        kiv::notify(kiv::WARN) << "ReversePrimitiveFunctor::drawArrays(): negative first index " << first
                               << "; nothing reversed" << std::endl;
        return;
    }

    kiv::DrawElementsUInt* reversed = new kiv::DrawElementsUInt(mode);
    const unsigned int base = static_cast<unsigned int>(first);
    detail::appendReversedWinding(mode, static_cast<unsigned int>(count),
                                  [base](unsigned int pos) { return base + pos; },
                                  static_cast<kiv::DrawElementsUInt::vector_type&>(*reversed));
    _reversedPrimitiveSet = reversed;
}

// The mode is kept and the order changes: a GL_TRIANGLE_STRIP over 7, 8, 9, 10 becomes 7, 7, 8, 9,
// 10. Null or empty input clears the earlier result.
void ReversePrimitiveFunctor::drawElements(GLenum mode, GLsizei count, const GLuint* indices)
{
    if (!indices || count <= 0)
    {
        _reversedPrimitiveSet = nullptr;
        return;
    }
    _reversedPrimitiveSet = reverseElements<kiv::DrawElementsUInt>(mode, count, indices);
}

void ReversePrimitiveFunctor::drawElements(GLenum mode, GLsizei count, const GLushort* indices)
{
    if (!indices || count <= 0)
    {
        _reversedPrimitiveSet = nullptr;
        return;
    }
    _reversedPrimitiveSet = reverseElements<kiv::DrawElementsUShort>(mode, count, indices);
}

void ReversePrimitiveFunctor::drawElements(GLenum mode, GLsizei count, const GLubyte* indices)
{
    if (!indices || count <= 0)
    {
        _reversedPrimitiveSet = nullptr;
        return;
    }
    _reversedPrimitiveSet = reverseElements<kiv::DrawElementsUByte>(mode, count, indices);
}

// Opens a run whose vertices are first collected in their given order. A second begin before end
// is refused, so the list and mode of the first stay in use and later vertices still go to it.
void ReversePrimitiveFunctor::begin(GLenum mode)
{
    if (_running)
    {
        kiv::notify(kiv::WARN) << "ReversePrimitiveFunctor : call \"begin\" without call \"end\"." << std::endl;
        return;
    }
    _running = true;
    _reversedPrimitiveSet = new kiv::DrawElementsUInt(mode);
}

// Positions are stored unreversed, because the rearrangement depends on the final count: a strip
// of odd length is handled differently from one of even length.
void ReversePrimitiveFunctor::vertex(unsigned int pos)
{
    if (!_running)
    {
        kiv::notify(kiv::WARN) << "ReversePrimitiveFunctor : call \"vertex(" << pos << ")\" without call \"begin\"."
                               << std::endl;
        return;
    }
    // The cast fails if a drawElements call since begin has cleared the set or replaced it with a
    // narrower type; the vertex is then dropped.
    kiv::DrawElementsUInt* collected = dynamic_cast<kiv::DrawElementsUInt*>(_reversedPrimitiveSet.get());
    if (collected) collected->push_back(pos);
}

// Turns the collected list into its reversed form. Until this has run, _reversedPrimitiveSet holds
// the indices in their original order.
void ReversePrimitiveFunctor::end()
{
    if (!_running)
    {
        kiv::notify(kiv::WARN) << "ReversePrimitiveFunctor : call \"end\" without call \"begin\"." << std::endl;
        return;
    }
    _running = false;

    // This second reference keeps the collected list alive in its own right, since the lambda
    // below reads from it and the member is then pointed at the new set.
    kiv::ref_ptr<kiv::DrawElementsUInt> collected = dynamic_cast<kiv::DrawElementsUInt*>(_reversedPrimitiveSet.get());
    if (!collected) return;
    kiv::DrawElementsUInt* reversed = new kiv::DrawElementsUInt(collected->getMode());
    detail::appendReversedWinding(collected->getMode(), static_cast<unsigned int>(collected->size()),
                                  [&collected](unsigned int pos) { return (*collected)[pos]; },
                                  static_cast<kiv::DrawElementsUInt::vector_type&>(*reversed));
    _reversedPrimitiveSet = reversed;
}

}
