// Counting of drawables, matrices, bins, lights, vertices, draw calls and primitives.
//
// The record is a primitive functor: drawArrays/drawElements count one draw call each, a
// begin/end block counts one draw call and the vertices given inside it. Primitives per mode
// follow the OpenGL assembly rules (a strip of n vertices makes n - 2 triangles, and so on),
// never below zero. Each call costs one map look-up by mode.

#include <kivUtil/Statistics>

#include <kiv/Notify>

namespace kivUtil {

// A traversal starts from an all-zero record with both maps empty; a mode gets a map entry only
// once something is drawn with it.
Statistics::Statistics()
    : _drawableCount(0),
      _matrixCount(0),
      _binCount(0),
      _lightCount(0),
      _depth(0),
      _binNo(0),
      _type(STAT_NONE),
      _impostorCount(0),
      _vertexTotal(0),
      _currentMode(0),
      _totalPrimitiveCount(0),
      _currentVertexCount(0)
{
}

// Clearing the maps, not just zeroing their values, means a mode drawn before the reset has no
// entry afterwards, so iterating over the primitives does not meet stale modes.
void Statistics::reset()
{
    _drawableCount = 0;
    _matrixCount = 0;
    _binCount = 0;
    _lightCount = 0;
    _depth = 0;
    _type = STAT_NONE;
    _impostorCount = 0;
    _vertexTotal = 0;
    _drawCallCounts.clear();
    _currentMode = 0;
    _primitiveCountMap.clear();
    _totalPrimitiveCount = 0;
    _currentVertexCount = 0;
}

void Statistics::add(const Statistics& other)
{
    _drawableCount += other._drawableCount;
    _matrixCount += other._matrixCount;
    _binCount += other._binCount;
    _lightCount += other._lightCount;
    _depth += other._depth;
    _impostorCount += other._impostorCount;
    _vertexTotal += other._vertexTotal;

    // Look-up by operator[] creates a zero pair for a mode that only the other record has seen. 2
    // calls with 12 vertices here and 1 call with 6 vertices there become 3 calls and 18 vertices.
    for (const auto& entry : other._drawCallCounts)
    {
        PrimitivePair& pair = _drawCallCounts[entry.first];
        pair.first += entry.second.first;
        pair.second += entry.second.second;
    }

    _currentMode += other._currentMode;

    for (const auto& entry : other._primitiveCountMap)
        _primitiveCountMap[entry.first] += entry.second;

    _totalPrimitiveCount += other._totalPrimitiveCount;
    _currentVertexCount += other._currentVertexCount;
}

// For 7 vertices this gives 2 triangles (7 / 3, the odd vertex dropped), 5 strip triangles or 1
// quad. One vertex in a triangle strip gives -1, which the return turns into 0.
unsigned int Statistics::_calculate_primitives_number_by_mode(GLenum mode, GLsizei count)
{
    // Signed arithmetic, truncating division; too few vertices for one primitive give 0 rather
    // than a negative number that would wrap around in the unsigned totals.
    int primitives = 0;
    switch (mode)
    {
        case GL_POINTS:         primitives = count; break;
        case GL_LINES:          primitives = count / 2; break;
        case GL_LINE_LOOP:      primitives = count; break;
        case GL_LINE_STRIP:     primitives = count - 1; break;
        case GL_TRIANGLES:      primitives = count / 3; break;
        case GL_TRIANGLE_STRIP: primitives = count - 2; break;
        case GL_TRIANGLE_FAN:   primitives = count - 2; break;
        case GL_QUADS:          primitives = count / 4; break;
        // The first pair of vertices is the leading edge and each further pair closes a quad: 8
        // vertices give 3 quads, 7 give 2.
        case GL_QUAD_STRIP:     primitives = count / 2 - 1; break;
        case GL_POLYGON:        primitives = count; break;
        default:                primitives = 0; break;
    }
    return primitives > 0 ? static_cast<unsigned int>(primitives) : 0u;
}

// Common path of the draw functions; operation serves only to name the caller in the warning.
// _vertexTotal stays untouched here, since it grows in setVertexArray() and end().
void Statistics::countDrawCall(const char* operation, GLenum mode, GLsizei count)
{
    // Tested before the maps are touched: cast to unsigned, -1 would add about four billion
    // vertices. A count of 0 passes and still counts as a draw call.
    if (count < 0)
    {
        kiv::notify(kiv::WARN) << "Warning: Statistics::" << operation << "(): negative count " << count
                               << " for mode " << mode << " not counted." << std::endl;
        return;
    }
    PrimitivePair& pair = _drawCallCounts[mode];
    pair.first += 1;
    pair.second += static_cast<unsigned int>(count);
    _primitiveCountMap[mode] += _calculate_primitives_number_by_mode(mode, count);
}

// The pointer is not read. An array adds its size when it is set, however many draw calls then use
// it.
void Statistics::setVertexArray(unsigned int count, const kiv::Vec4d*) { _vertexTotal += count; }
void Statistics::setVertexArray(unsigned int count, const kiv::Vec3d*) { _vertexTotal += count; }
void Statistics::setVertexArray(unsigned int count, const kiv::Vec2d*) { _vertexTotal += count; }
void Statistics::setVertexArray(unsigned int count, const kiv::Vec4*) { _vertexTotal += count; }
void Statistics::setVertexArray(unsigned int count, const kiv::Vec3*) { _vertexTotal += count; }
void Statistics::setVertexArray(unsigned int count, const kiv::Vec2*) { _vertexTotal += count; }

// The start offset here and the indices below do not affect the numbers; mode and count are
// enough.
void Statistics::drawArrays(GLenum mode, GLint, GLsizei count) { countDrawCall("drawArrays", mode, count); }
void Statistics::drawElements(GLenum mode, GLsizei count, const GLuint*) { countDrawCall("drawElements", mode, count); }
void Statistics::drawElements(GLenum mode, GLsizei count, const GLushort*) { countDrawCall("drawElements", mode, count); }
void Statistics::drawElements(GLenum mode, GLsizei count, const GLubyte*) { countDrawCall("drawElements", mode, count); }

// The draw call is counted at once, even if no vertex follows. The running count restarts so that
// end() sees this block alone.
void Statistics::begin(GLenum mode)
{
    _currentMode = mode;
    _drawCallCounts[mode].first += 1;
    _currentVertexCount = 0;
}

// Needs a preceding begin() to set the mode. The running count is kept beside the per-mode total
// because a strip's primitives follow from the whole block, not from single vertices.
void Statistics::vertex()
{
    _drawCallCounts[_currentMode].second += 1;
    ++_currentVertexCount;
}

void Statistics::vertex(float, float, float, float) { vertex(); }
void Statistics::vertex(float, float, float) { vertex(); }
void Statistics::vertex(float, float) { vertex(); }
void Statistics::vertex(const kiv::Vec4&) { vertex(); }
void Statistics::vertex(const kiv::Vec3&) { vertex(); }
void Statistics::vertex(const kiv::Vec2&) { vertex(); }

// A triangle strip block of 5 vertices adds 3 primitives and 5 vertices. The running count is left
// standing, so each end() needs its own begin().
void Statistics::end()
{
    _primitiveCountMap[_currentMode] +=
        _calculate_primitives_number_by_mode(_currentMode, static_cast<GLsizei>(_currentVertexCount));
    _vertexTotal += _currentVertexCount;
}

}
