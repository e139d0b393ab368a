// Segment tests. Boxes use the slab method (Liang-Barsky clipping of the parameter range
// [0, 1] against each pair of axis planes); spheres solve the quadratic |s + t(e-s) - c|^2 = r^2;
// triangles use Moller-Trumbore (barycentric coordinates from two cross products). All in
// double precision, O(1), no allocation.

#include <kiv/LineSegment>

#include <cmath>

namespace kiv {

namespace {

// Clips the parameter range [t0, t1] = [0, 1] of s + t d against the box's slabs.
bool clipRatios(const Vec3d& s, const Vec3d& e, const BoundingBox& bb, double& t0, double& t1)
{
    Vec3d d = e - s;
    t0 = 0.0;
    t1 = 1.0;
    for (int i = 0; i < 3; ++i)
    {
        double lo = bb._min[i], hi = bb._max[i];
        if (d[i] == 0.0)
        {
            if (s[i] < lo || s[i] > hi) return false;
            continue;
        }
        double inv = 1.0 / d[i];
        double tEnter = (lo - s[i]) * inv;
        double tExit = (hi - s[i]) * inv;
        if (tEnter > tExit) std::swap(tEnter, tExit);
        if (tEnter > t0) t0 = tEnter;
        if (tExit < t1) t1 = tExit;
        if (t0 > t1) return false;
    }
    return true;
}

bool sphereRatios(const Vec3d& s, const Vec3d& e, const BoundingSphere& bs,
                  double& r1, double& r2, bool& startInside)
{
    Vec3d c(bs.center());
    double radius = bs.radius();
    Vec3d sm = s - c;
    double c2 = sm.length2() - radius * radius;
    startInside = c2 <= 0.0;

    Vec3d se = e - s;
    double a = se.length2();
    if (a == 0.0)
    {
        r1 = r2 = 0.0;
        return startInside;
    }
    double b = 2.0 * (sm * se);
    double disc = b * b - 4.0 * a * c2;
    if (disc < 0.0) return false;
    double root = std::sqrt(disc);
    double div = 1.0 / (2.0 * a);
    r1 = (-b - root) * div;
    r2 = (-b + root) * div;
    return true;
}

}

LineSegment::~LineSegment()
{
}

bool LineSegment::intersectAndClip(vec_type& s, vec_type& e, const BoundingBox& bb)
{
    double t0, t1;
    if (!clipRatios(s, e, bb, t0, t1)) return false;
    Vec3d d = e - s;
    Vec3d newStart = s + d * t0;
    Vec3d newEnd = s + d * t1;
    s = newStart;
    e = newEnd;
    return true;
}

bool LineSegment::intersect(const BoundingBox& bb) const
{
    if (!bb.valid()) return true;
    double t0, t1;
    return clipRatios(_s, _e, bb, t0, t1);
}

bool LineSegment::intersect(const BoundingBox& bb, double& r1, double& r2) const
{
    if (!bb.valid())
    {
        r1 = 0.0;
        r2 = 1.0;
        return true;
    }
    double t0, t1;
    if (!clipRatios(_s, _e, bb, t0, t1)) return false;
    r1 = t0;
    r2 = t1;
    return true;
}

bool LineSegment::intersect(const BoundingBox& bb, float& r1, float& r2) const
{
    double d1, d2;
    if (!intersect(bb, d1, d2)) return false;
    r1 = (float)d1;
    r2 = (float)d2;
    return true;
}

bool LineSegment::intersect(const BoundingSphere& bs) const
{
    if (!bs.valid()) return true;
    double r1, r2;
    bool startInside;
    if (!sphereRatios(_s, _e, bs, r1, r2, startInside)) return false;
    if (startInside) return true;
    // The line meets the sphere over [r1, r2]; the segment covers [0, 1].
    return !(r1 > 1.0 || r2 < 0.0);
}

bool LineSegment::intersect(const BoundingSphere& bs, double& r1, double& r2) const
{
    if (!bs.valid())
    {
        r1 = 0.0;
        r2 = 1.0;
        return true;
    }
    double t1, t2;
    bool startInside;
    if (!sphereRatios(_s, _e, bs, t1, t2, startInside)) return false;
    if (!startInside && (t1 > 1.0 || t2 < 0.0)) return false;
    r1 = t1;
    r2 = t2;
    return true;
}

bool LineSegment::intersect(const BoundingSphere& bs, float& r1, float& r2) const
{
    double d1, d2;
    if (!intersect(bs, d1, d2)) return false;
    r1 = (float)d1;
    r2 = (float)d2;
    return true;
}

bool LineSegment::intersect(const Vec3d& v1, const Vec3d& v2, const Vec3d& v3, double& r)
{
    Vec3d dir = _e - _s;
    Vec3d edge1 = v2 - v1;
    Vec3d edge2 = v3 - v1;

    Vec3d p = dir ^ edge2;
    double det = edge1 * p;
    // Parallel to the plane, or a degenerate triangle or segment: the determinant is the
    // triple product, so compare it with the lengths it is made of.
    double scale = dir.length() * edge1.length() * edge2.length();
    if (!(scale > 0.0) || !(std::fabs(det) > scale * 1e-12)) return false;
    double invDet = 1.0 / det;

    Vec3d tvec = _s - v1;
    double u = (tvec * p) * invDet;
    if (u < 0.0 || u > 1.0) return false;

    Vec3d q = tvec ^ edge1;
    double v = (dir * q) * invDet;
    if (v < 0.0 || u + v > 1.0) return false;

    double t = (edge2 * q) * invDet;
    if (t < 0.0 || t > 1.0) return false;

    r = t;
    return true;
}

bool LineSegment::intersect(const Vec3f& v1, const Vec3f& v2, const Vec3f& v3, float& r)
{
    double rd;
    if (!intersect(Vec3d(v1), Vec3d(v2), Vec3d(v3), rd)) return false;
    r = (float)rd;
    return true;
}

}
