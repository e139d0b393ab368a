// Outline order of a primitive run fed to the polygon tessellator as a contour.
//
// A triangle strip  1---3---5       or a quad strip with the same layout covers the band
//                   |\  |\  |       between its odd and its even vertices. Its outline runs
//                   | \ | \ |       along one side and back along the other:
//                   0---2---4       1,3,5, 4,2,0 - the turning sense of triangle (0,1,2),
// so GLU, which keeps the orientation of its input, emits triangles facing the way the
// strip did. Feeding the strip's vertices in index order instead would give a zigzag,
// self-intersecting contour covering only parts of the band.
// Cost O(count). A quad strip's unpaired last vertex (odd count) is left out, as GL does.

#include "ContourOutline.h"

namespace kivUtil {
namespace detail {

void appendContourOrder(GLenum mode, unsigned int count, std::vector<unsigned int>& positions)
{
    positions.reserve(positions.size() + count);
    if (mode == GL_TRIANGLE_STRIP || mode == GL_QUAD_STRIP)
    {
        // Quad strips use vertex pairs only; triangle strips use every vertex.
        const unsigned int used = (mode == GL_QUAD_STRIP) ? (count & ~1u) : count;
        for (unsigned int i = 1; i < used; i += 2) positions.push_back(i);
        // Back along the even side from its last vertex.
        if (used > 0)
        {
            unsigned int start = ((used - 1) % 2 == 0) ? used - 1 : used - 2;
            for (long long i = start; i >= 0; i -= 2) positions.push_back(static_cast<unsigned int>(i));
        }
        return;
    }
    for (unsigned int i = 0; i < count; ++i) positions.push_back(i);
}

unsigned int verticesPerContour(GLenum mode)
{
    if (mode == GL_QUADS) return 4;
    if (mode == GL_TRIANGLES) return 3;
    return 0;
}

}
}
