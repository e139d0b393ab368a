// Primitive sets: primitive counting, the GL draw calls and the hand-over to functors.
#include <kiv/PrimitiveSet>

#include <kiv/Notify>
#include <kiv/PrimitiveFunctor>
#include <kiv/State>

#include <algorithm>
#include <limits>

namespace kiv {

// Integer division drops an incomplete last primitive: 8 vertices as GL_TRIANGLES give 2, with 2
// vertices left over.
unsigned int PrimitiveSet::numPrimitivesOf(GLenum mode, unsigned int count)
{
    switch (mode)
    {
        case GL_POINTS: return count;
        case GL_LINES: return count / 2;
        case GL_TRIANGLES: return count / 3;
        case GL_QUADS: return count / 4;
        // A connected run is one primitive however many vertices it has.
        case GL_LINE_STRIP:
        case GL_LINE_LOOP:
        case GL_TRIANGLE_STRIP:
        case GL_TRIANGLE_FAN:
        case GL_QUAD_STRIP:
        case GL_POLYGON:
            // No minimum length is applied, so one vertex already counts as 1, and a 5-vertex
            // triangle strip is 1 rather than its 3 triangles.
            return count > 0 ? 1 : 0;
        default:
            return 0;
    }
}

// Treats all indices as a single run; DrawArrayLengths counts run by run instead.
unsigned int PrimitiveSet::getNumPrimitives() const
{
    return numPrimitivesOf(_mode, getNumIndices());
}

// ---- DrawArrays ----

void DrawArrays::draw(State&, bool) const
{
    // GL rejects a negative count with an error, so it is stopped here together with the empty
    // draw.
    if (!isValidMode(_mode) || _count <= 0) return;
    glDrawArrays(_mode, _first, _count);
}

void DrawArrays::accept(PrimitiveFunctor& functor) const
{
    // Unlike draw(), nothing is filtered here: the functor receives the mode and count as stored,
    // even a count of zero or less.
    functor.drawArrays(_mode, _first, _count);
}

void DrawArrays::accept(PrimitiveIndexFunctor& functor) const
{
    functor.drawArrays(_mode, _first, _count);
}

// ---- DrawArrayLengths ----

unsigned int DrawArrayLengths::getNumIndices() const
{
    unsigned int count = 0;
    // Negative lengths must be left out before the cast, which would turn them into huge unsigned
    // values.
    for (GLsizei length : *this)
        if (length > 0) count += static_cast<unsigned int>(length);
    return count;
}

// Leftover vertices of one run never combine with the next: lengths 4 and 5 as GL_TRIANGLES give 1
// + 1 = 2, while dividing the total of 9 would give 3.
unsigned int DrawArrayLengths::getNumPrimitives() const
{
    unsigned int count = 0;
    for (GLsizei length : *this)
        if (length > 0) count += numPrimitivesOf(_mode, static_cast<unsigned int>(length));
    return count;
}

namespace {

/** Calls f(first, length) for every run of positive length, each starting where the
  * previous one ended. The starts are summed wide: a run that would start beyond the
  * largest GLint (past any vertex GL can address) ends the walk with a warning, instead of
  * overflowing. */
template<class F>
void forEachRunOf(const DrawArrayLengths& dal, const char* operation, F f)
{
    long long first = dal.getFirst();
    for (GLsizei length : dal)
    {
        // Skipped before the range test, so an empty run neither moves the start nor triggers the
        // warning. From first 10, lengths 3, 0, 4 give f(10, 3) and f(13, 4).
        if (length <= 0) continue;
        if (first > std::numeric_limits<GLint>::max())
        {
            notify(WARN) << "Warning: " << operation << ": a run would start at vertex " << first
                         << ", beyond the range of GLint; it and the following runs are skipped" << std::endl;
            // Runs already passed to f stay done; only the rest of the walk is dropped.
            return;
        }
        f(static_cast<GLint>(first), length);
        first += length;
    }
}

}

void DrawArrayLengths::draw(State&, bool) const
{
    if (!isValidMode(_mode)) return;
    forEachRunOf(*this, "DrawArrayLengths::draw()", [this](GLint first, GLsizei length) { glDrawArrays(_mode, first, length); });
}

void DrawArrayLengths::accept(PrimitiveFunctor& functor) const
{
    // Each run arrives as its own drawArrays call, which keeps neighbouring strips or loops from
    // being joined. The mode is not checked here, as it is in draw().
    forEachRunOf(*this, "DrawArrayLengths::accept()",
                 [this, &functor](GLint first, GLsizei length) { functor.drawArrays(_mode, first, length); });
}

void DrawArrayLengths::accept(PrimitiveIndexFunctor& functor) const
{
    forEachRunOf(*this, "DrawArrayLengths::accept()",
                 [this, &functor](GLint first, GLsizei length) { functor.drawArrays(_mode, first, length); });
}

// ---- DrawElements ----

GLuint DrawElements::bindBufferObject(State& state) const
{
    // A result of 0 makes drawElementsImplementation() fall back to the indices in client memory.
    return _bufferObjects.bind(state, GL_ELEMENT_ARRAY_BUFFER, getIndexPointer(), getTotalDataSize(), _modifiedCount);
}

void DrawElements::drawElementsImplementation(State& state, bool useVertexBufferObjects, GLsizei count) const
{
    if (!isValidMode(_mode) || count <= 0) return;
    if (useVertexBufferObjects && bindBufferObject(state) != 0)
    {
        // With an element buffer bound, GL reads the last argument as a byte offset into it, so
        // null means the first index.
        glDrawElements(_mode, count, getIndexType(), nullptr);
        return;
    }
    // Must precede the draw: if an element buffer were still bound, GL would take the client
    // pointer for an offset into that buffer.
    state.unbindElementBufferObject();
    glDrawElements(_mode, count, getIndexType(), getIndexPointer());
}

namespace {

/** Adds offset to every index when all results fit the index type; otherwise warns and
  * leaves the list unchanged. True when an index changed. */
template<typename T>
bool offsetAll(std::vector<T>& indices, int offset, const char* className)
{
    if (offset == 0 || indices.empty()) return false;
    const long long lowest = 0;
    const long long highest = static_cast<long long>(std::numeric_limits<T>::max());
    // All indices are tested before any is written, which makes the change all or nothing. For
    // GLubyte indices 3 and 250 with offset 10, 250 would become 260, above 255, so 3 stays as
    // well.
    for (T index : indices)
    {
        // Widened first because adding a negative int to a GLuint would wrap around in unsigned
        // arithmetic and hide a result below zero.
        const long long shifted = static_cast<long long>(index) + offset;
        if (shifted < lowest || shifted > highest)
        {
            notify(WARN) << "Warning: " << className << "::offsetIndices(" << offset << "): index " << index
                         << " would leave the range of the index type; indices left unchanged" << std::endl;
            return false;
        }
    }
    for (T& index : indices) index = static_cast<T>(static_cast<long long>(index) + offset);
    return true;
}

template<typename T>
unsigned int maxOf(const std::vector<T>& indices)
{
    // max_element returns end() for an empty list, which must not be dereferenced. The 0 returned
    // is also the answer for a list holding only index 0, so callers that care must test for
    // emptiness.
    if (indices.empty()) return 0;
    return static_cast<unsigned int>(*std::max_element(indices.begin(), indices.end()));
}

}

void DrawElementsUByte::draw(State& state, bool useVertexBufferObjects) const
{
    // An empty list gives count 0, which drawElementsImplementation() turns away before binding
    // anything.
    drawElementsImplementation(state, useVertexBufferObjects, static_cast<GLsizei>(size()));
}

void DrawElementsUByte::accept(PrimitiveFunctor& functor) const
{
    // front() is undefined on an empty vector, so the functor is not called at all in that case.
    if (!empty()) functor.drawElements(_mode, static_cast<GLsizei>(size()), &front());
}

void DrawElementsUByte::accept(PrimitiveIndexFunctor& functor) const
{
    if (!empty()) functor.drawElements(_mode, static_cast<GLsizei>(size()), &front());
}

// dirty() is called only when an index really changed; a zero offset, an empty list or a refused
// shift leaves the modified state alone.
void DrawElementsUByte::offsetIndices(int offset) { if (offsetAll<GLubyte>(*this, offset, className())) dirty(); }
unsigned int DrawElementsUByte::getMaxIndex() const { return maxOf<GLubyte>(*this); }

void DrawElementsUShort::draw(State& state, bool useVertexBufferObjects) const
{
    drawElementsImplementation(state, useVertexBufferObjects, static_cast<GLsizei>(size()));
}

void DrawElementsUShort::accept(PrimitiveFunctor& functor) const
{
    if (!empty()) functor.drawElements(_mode, static_cast<GLsizei>(size()), &front());
}

void DrawElementsUShort::accept(PrimitiveIndexFunctor& functor) const
{
    if (!empty()) functor.drawElements(_mode, static_cast<GLsizei>(size()), &front());
}

// The limit here is 65535: index 65530 accepts an offset of 5 but not 6.
void DrawElementsUShort::offsetIndices(int offset) { if (offsetAll<GLushort>(*this, offset, className())) dirty(); }
unsigned int DrawElementsUShort::getMaxIndex() const { return maxOf<GLushort>(*this); }

void DrawElementsUInt::draw(State& state, bool useVertexBufferObjects) const
{
    drawElementsImplementation(state, useVertexBufferObjects, static_cast<GLsizei>(size()));
}

void DrawElementsUInt::accept(PrimitiveFunctor& functor) const
{
    if (!empty()) functor.drawElements(_mode, static_cast<GLsizei>(size()), &front());
}

void DrawElementsUInt::accept(PrimitiveIndexFunctor& functor) const
{
    if (!empty()) functor.drawElements(_mode, static_cast<GLsizei>(size()), &front());
}

// The offset is an int, so one call can raise indices by at most 2147483647, although GLuint
// itself reaches 4294967295.
void DrawElementsUInt::offsetIndices(int offset) { if (offsetAll<GLuint>(*this, offset, className())) dirty(); }
unsigned int DrawElementsUInt::getMaxIndex() const { return maxOf<GLuint>(*this); }

}
