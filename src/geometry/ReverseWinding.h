#ifndef KIVUTIL_GEOMETRY_REVERSEWINDING_H
#define KIVUTIL_GEOMETRY_REVERSEWINDING_H

#include <kiv/GL>

#include <vector>

namespace kivUtil {
namespace detail {

/** Appends to out the indices of one primitive run of count vertices (vertex index of
  * position pos: at(pos)) rearranged so the run draws the same primitives with the
  * opposite winding:
  *
  *   triangles     (0,1,2)     -> (0,2,1)       complete triangles only
  *   quads         (0,1,2,3)   -> (0,3,2,1)     complete quads only
  *   quad strip    pairs swapped: 1,0, 3,2, ... an unpaired last index is kept last
  *   fan           0, n-1, n-2, ..., 1
  *   tri strip     odd count:  n-1, ..., 1, 0   (end to end; triangle i keeps its vertices)
  *                 even count: 0, 0, 1, ..., n-1 (the leading degenerate triangle shifts the
  *                 strip's parity, so every following triangle flips)
  *   lines         the complete pairs reversed end to end (an unpaired last index, which
  *                 draws nothing, is dropped: reversing it in would pair it with another)
  *   points, line loop, line strip, polygon: the whole list reversed
  *   modes above GL_POLYGON: nothing
  *
  * Swapping index pairs would not do for triangle strips: it changes which diagonal of
  * each quad is drawn, i.e. the triangles themselves. O(count). */
template<typename Index, class At>
void appendReversedWinding(GLenum mode, unsigned int count, At at, std::vector<Index>& out)
{
    out.reserve(out.size() + count + 1);
    switch (mode)
    {
        case GL_TRIANGLES:
            for (unsigned int i = 0; i + 2 < count; i += 3)
            {
                out.push_back(static_cast<Index>(at(i)));
                out.push_back(static_cast<Index>(at(i + 2)));
                out.push_back(static_cast<Index>(at(i + 1)));
            }
            break;
        case GL_QUADS:
            for (unsigned int i = 0; i + 3 < count; i += 4)
            {
                out.push_back(static_cast<Index>(at(i)));
                out.push_back(static_cast<Index>(at(i + 3)));
                out.push_back(static_cast<Index>(at(i + 2)));
                out.push_back(static_cast<Index>(at(i + 1)));
            }
            break;
        case GL_QUAD_STRIP:
            for (unsigned int i = 0; i + 1 < count; i += 2)
            {
                out.push_back(static_cast<Index>(at(i + 1)));
                out.push_back(static_cast<Index>(at(i)));
            }
            if (count % 2 == 1) out.push_back(static_cast<Index>(at(count - 1)));
            break;
        case GL_TRIANGLE_FAN:
            if (count == 0) break;
            out.push_back(static_cast<Index>(at(0)));
            for (unsigned int i = count - 1; i >= 1; --i) out.push_back(static_cast<Index>(at(i)));
            break;
        case GL_TRIANGLE_STRIP:
            if (count % 2 == 0 && count > 0)
            {
                out.push_back(static_cast<Index>(at(0)));
                for (unsigned int i = 0; i < count; ++i) out.push_back(static_cast<Index>(at(i)));
            }
            else
            {
                for (unsigned int i = count; i > 0; --i) out.push_back(static_cast<Index>(at(i - 1)));
            }
            break;
        case GL_LINES:
            for (unsigned int i = count & ~1u; i > 0; --i) out.push_back(static_cast<Index>(at(i - 1)));
            break;
        case GL_POINTS:
        case GL_LINE_LOOP:
        case GL_LINE_STRIP:
        case GL_POLYGON:
            for (unsigned int i = count; i > 0; --i) out.push_back(static_cast<Index>(at(i - 1)));
            break;
        default:
            break;
    }
}

}
}

#endif
