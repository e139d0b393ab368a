#ifndef KIVUTIL_GEOMETRY_CONTOUROUTLINE_H
#define KIVUTIL_GEOMETRY_CONTOUROUTLINE_H

#include <kiv/GL>

#include <vector>

namespace kivUtil {
namespace detail {

/** Positions 0 .. count-1 of one primitive run in the order its outline is walked when the
  * run becomes a tessellator contour. Triangle and quad strips are walked around their
  * rim so that the contour turns the same way as the strip's first triangle (or quad);
  * every other mode keeps the given order. */
void appendContourOrder(GLenum mode, unsigned int count, std::vector<unsigned int>& positions);

/** Vertices per independent primitive (4 for quads, 3 for triangles), each of which is a
  * contour of its own; 0 for modes whose whole run is one contour. */
unsigned int verticesPerContour(GLenum mode);

}
}

#endif
