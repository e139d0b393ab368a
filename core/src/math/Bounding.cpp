// Bounding volumes: growing boxes and spheres by points, boxes and spheres. Sphere growth is
// the classic incremental scheme: a sphere grows only as far as needed to take in the new
// point or sphere, moving its centre towards it, so the result is the smallest sphere
// containing the old sphere and the new item (not the minimal sphere of all items).
// Every operation is O(1); invalid inputs (empty boxes, negative radii, NaN points) change
// nothing.

#include <kiv/BoundingBox>
#include <kiv/BoundingSphere>

namespace kiv {

void BoundingBox::expandBy(const BoundingBox& bb)
{
    if (!bb.valid()) return;

    if (bb._min.x() < _min.x()) _min.x() = bb._min.x();
    if (bb._max.x() > _max.x()) _max.x() = bb._max.x();
    if (bb._min.y() < _min.y()) _min.y() = bb._min.y();
    if (bb._max.y() > _max.y()) _max.y() = bb._max.y();
    if (bb._min.z() < _min.z()) _min.z() = bb._min.z();
    if (bb._max.z() > _max.z()) _max.z() = bb._max.z();
}

void BoundingBox::expandBy(const BoundingSphere& sh)
{
    if (!sh.valid() || sh._center.isNaN()) return;

    const Vec3f& c = sh._center;
    const float r = sh._radius;
    if (c.x() - r < _min.x()) _min.x() = c.x() - r;
    if (c.x() + r > _max.x()) _max.x() = c.x() + r;
    if (c.y() - r < _min.y()) _min.y() = c.y() - r;
    if (c.y() + r > _max.y()) _max.y() = c.y() + r;
    if (c.z() - r < _min.z()) _min.z() = c.z() - r;
    if (c.z() + r > _max.z()) _max.z() = c.z() + r;
}

BoundingBox BoundingBox::intersect(const BoundingBox& bb) const
{
    return BoundingBox(maximum(xMin(), bb.xMin()), maximum(yMin(), bb.yMin()), maximum(zMin(), bb.zMin()),
                       minimum(xMax(), bb.xMax()), minimum(yMax(), bb.yMax()), minimum(zMax(), bb.zMax()));
}

bool BoundingBox::intersects(const BoundingBox& bb) const
{
    if (!valid() || !bb.valid()) return false;
    return maximum(xMin(), bb.xMin()) <= minimum(xMax(), bb.xMax()) &&
           maximum(yMin(), bb.yMin()) <= minimum(yMax(), bb.yMax()) &&
           maximum(zMin(), bb.zMin()) <= minimum(zMax(), bb.zMax());
}

BoundingSphere::BoundingSphere(const BoundingBox& bb) : _center(0.0f, 0.0f, 0.0f), _radius(-1.0f)
{
    if (bb.valid())
    {
        _center = bb.center();
        _radius = bb.radius();
    }
}

void BoundingSphere::expandBy(const Vec3f& v)
{
    if (v.isNaN()) return;
    if (!valid())
    {
        _center = v;
        _radius = 0.0f;
        return;
    }

    Vec3f dv = v - _center;
    float r = dv.length();
    if (r > _radius)
    {
        // The far side of the old sphere stays put; the near side moves out to v.
        float dr = (r - _radius) * 0.5f;
        _center += dv * (dr / r);
        _radius += dr;
    }
}

void BoundingSphere::expandRadiusBy(const Vec3f& v)
{
    if (v.isNaN()) return;
    if (!valid())
    {
        _center = v;
        _radius = 0.0f;
        return;
    }
    float r = (v - _center).length();
    if (r > _radius) _radius = r;
}

void BoundingSphere::expandBy(const BoundingSphere& sh)
{
    if (!sh.valid() || sh._center.isNaN()) return;
    if (!valid())
    {
        *this = sh;
        return;
    }

    Vec3f dv = sh._center - _center;
    float d = dv.length();

    // One sphere inside the other: the larger one is the answer.
    if (d + sh._radius <= _radius) return;
    if (d + _radius <= sh._radius)
    {
        *this = sh;
        return;
    }

    // The new sphere spans from the far side of this one to the far side of sh.
    float newRadius = (_radius + d + sh._radius) * 0.5f;
    float shift = newRadius - _radius;
    _center += dv * (shift / d);
    _radius = newRadius;
}

void BoundingSphere::expandRadiusBy(const BoundingSphere& sh)
{
    if (!sh.valid() || sh._center.isNaN()) return;
    if (!valid())
    {
        *this = sh;
        return;
    }
    float r = (sh._center - _center).length() + sh._radius;
    if (r > _radius) _radius = r;
}

void BoundingSphere::expandBy(const BoundingBox& bb)
{
    if (!bb.valid()) return;
    if (!valid())
    {
        _center = bb.center();
        _radius = bb.radius();
        return;
    }

    // Each point step keeps the previous sphere inside the new one, so after the eight
    // corners the sphere holds the old sphere and the corners' convex hull, the box.
    for (unsigned int c = 0; c < 8; ++c) expandBy(bb.corner(c));
}

void BoundingSphere::expandRadiusBy(const BoundingBox& bb)
{
    if (!bb.valid()) return;
    if (!valid())
    {
        _center = bb.center();
        _radius = bb.radius();
        return;
    }
    for (unsigned int c = 0; c < 8; ++c) expandRadiusBy(bb.corner(c));
}

}
