#ifndef KIVUTIL_GEOMETRY_DELAUNAYSWEEP_H
#define KIVUTIL_GEOMETRY_DELAUNAYSWEEP_H

#include <kiv/Vec3>

#include <cstdint>
#include <vector>

namespace kivUtil {
namespace detail {

/** A triangle of the sweep with its circumcircle, computed once from the point array it
  * was made with, in double precision: in single precision the circles of long thin
  * triangles (those reaching the enclosing rectangle's corners) are far enough off that
  * the sweep makes overlapping, inverted triangles from some 50 000 points on. A
  * degenerate triangle (collinear corners) gets the corners' mean as centre and radius 0. */
struct SweepTriangle
{
    unsigned int a, b, c;
    double cx, cy, r;
};

SweepTriangle makeSweepTriangle(const kiv::Vec3* points, unsigned int a, unsigned int b, unsigned int c);

/** Whether p lies in t's circumcircle; a point on the circle counts as inside. */
inline bool inCircumcircle(const SweepTriangle& t, const kiv::Vec3& p)
{
    const double dx = p.x() - t.cx;
    const double dy = p.y() - t.cy;
    return t.r * t.r >= dx * dx + dy * dy;
}

/** Whether the sweep line at x has passed t's circumcircle for good. */
inline bool sweptPast(const SweepTriangle& t, float x)
{
    return x - t.cx > t.r;
}

/** The sweep over points[0 .. last] (sorted by x, then y) inside the rectangle of the four
  * corner points last+1 .. last+4, which start the triangulation as the triangles
  * (last+1, last+2, last+3) and (last+4, last+1, last+3). Every point removes the still
  * active triangles whose circumcircle holds it and joins itself to the edges of the
  * removed triangles that only one of them has (in edge order: lower index, then higher).
  * A triangle the sweep line has passed (sweptPast) is finished and tested no more.
  *
  * Returns the triangles in this order: the finished ones in the order they finished (by
  * creation within one point), then the active ones in creation order; the same list as
  * testing every active triangle against every point, in list order, would give.
  *
  * Cost: a triangle is looked up only from the y-buckets of its circle's extent (several
  * bucket sizes, so that big circles take few buckets); the finishing order is rebuilt at
  * the end; about O(n log n) for n points spread over an area. */
std::vector<SweepTriangle> sweepTriangulate(const std::vector<kiv::Vec3>& points, unsigned int last);

/** 2D segment intersection of PQ and RS in double precision, end points excluded (parallel: none). */
bool segmentsIntersect(const kiv::Vec3& p, const kiv::Vec3& q, const kiv::Vec3& r, const kiv::Vec3& s);

}
}

#endif
