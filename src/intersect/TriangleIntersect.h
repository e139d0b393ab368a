// The per-triangle segment test run through kiv::TriangleFunctor by the line-segment
// intersector and the older IntersectVisitor (not installed).
#ifndef KIVUTIL_SRC_INTERSECT_TRIANGLEINTERSECT_H
#define KIVUTIL_SRC_INTERSECT_TRIANGLEINTERSECT_H

#include <kiv/Notify>
#include <kiv/Vec3d>
#include <kiv/Vec3f>

#include <cfloat>
#include <map>

namespace kivUtil {
namespace LineSegmentIntersectorUtils {

struct TriangleHit
{
    TriangleHit(unsigned int index, const kiv::Vec3f& normal,
                float r1, const kiv::Vec3f* v1, float r2, const kiv::Vec3f* v2, float r3, const kiv::Vec3f* v3)
        : _index(index), _normal(normal), _r1(r1), _v1(v1), _r2(r2), _v2(v2), _r3(r3), _v3(v3) {}

    unsigned int _index;
    const kiv::Vec3f _normal;
    float _r1;
    const kiv::Vec3f* _v1;
    float _r2;
    const kiv::Vec3f* _v2;
    float _r3;
    const kiv::Vec3f* _v3;
};

/** Tests each triangle against the segment _s + _d * t, t in [0, _length], in single
  * precision: three edge-side tests give the barycentric weights of the crossing point.
  * Boundary values count as inside, so a segment through an edge or a vertex hits every
  * triangle sharing it. */
struct TriangleIntersector
{
    typedef std::multimap<float, TriangleHit> TriangleIntersections;

    kiv::Vec3f _s;
    kiv::Vec3f _d;
    float _length = 0.0f;
    int _index = 0;
    float _ratio = FLT_MAX;
    bool _hit = false;
    /** Keep only the first hit in ratio order (on equal ratios the earlier triangle), the
      * one that would head _intersections; _ratio then holds its ratio. */
    bool _nearestOnly = false;
    TriangleIntersections _intersections;

    void set(const kiv::Vec3d& start, const kiv::Vec3d& end)
    {
        _hit = false;
        _index = 0;
        _ratio = FLT_MAX;
        _s = kiv::Vec3f(start);
        _d = kiv::Vec3f(end - start);
        _length = _d.length();
        _d /= _length;
    }

    void operator()(const kiv::Vec3f& v1, const kiv::Vec3f& v2, const kiv::Vec3f& v3, bool treatVertexDataAsTemporary)
    {
        ++_index;

        if (v1 == v2 || v2 == v3 || v1 == v3) return;

        const kiv::Vec3f v12 = v2 - v1;
        const kiv::Vec3f n12 = v12 ^ _d;
        const float ds12 = (_s - v1) * n12;
        const float d312 = (v3 - v1) * n12;
        if (d312 >= 0.0f) { if (ds12 < 0.0f || ds12 > d312) return; }
        else { if (ds12 > 0.0f || ds12 < d312) return; }

        const kiv::Vec3f v23 = v3 - v2;
        const kiv::Vec3f n23 = v23 ^ _d;
        const float ds23 = (_s - v2) * n23;
        const float d123 = (v1 - v2) * n23;
        if (d123 >= 0.0f) { if (ds23 < 0.0f || ds23 > d123) return; }
        else { if (ds23 > 0.0f || ds23 < d123) return; }

        const kiv::Vec3f v31 = v1 - v3;
        const kiv::Vec3f n31 = v31 ^ _d;
        const float ds31 = (_s - v3) * n31;
        const float d231 = (v2 - v3) * n31;
        if (d231 >= 0.0f) { if (ds31 < 0.0f || ds31 > d231) return; }
        else { if (ds31 > 0.0f || ds31 < d231) return; }

        float r3;
        if (ds12 == 0.0f) r3 = 0.0f;
        else if (d312 != 0.0f) r3 = ds12 / d312;
        else return;
        float r1;
        if (ds23 == 0.0f) r1 = 0.0f;
        else if (d123 != 0.0f) r1 = ds23 / d123;
        else return;
        float r2;
        if (ds31 == 0.0f) r2 = 0.0f;
        else if (d231 != 0.0f) r2 = ds31 / d231;
        else return;

        const float total = r1 + r2 + r3;
        if (total != 1.0f)
        {
            if (total == 0.0f) return;
            const float inverseTotal = 1.0f / total;
            r1 *= inverseTotal;
            r2 *= inverseTotal;
            r3 *= inverseTotal;
        }

        const kiv::Vec3f in = v1 * r1 + v2 * r2 + v3 * r3;
        if (in.isNaN())
        {
            kiv::notify(kiv::WARN) << "Warning:: Picked up error in TriangleIntersect" << std::endl;
            kiv::notify(kiv::WARN) << "   (" << v1 << ",\t" << v2 << ",\t" << v3 << ")" << std::endl;
            kiv::notify(kiv::WARN) << "   (" << r1 << ",\t" << r2 << ",\t" << r3 << ")" << std::endl;
            return;
        }

        const float d = (in - _s) * _d;
        if (d < 0.0f || d > _length) return;

        kiv::Vec3f normal = v12 ^ v23;
        normal.normalize();

        const float r = d / _length;
        if (_nearestOnly)
        {
            if (_hit && !(r < _ratio)) return;
            _intersections.clear();
            _ratio = r;
        }
        const unsigned int number = static_cast<unsigned int>(_index - 1);
        if (treatVertexDataAsTemporary)
            _intersections.insert(std::make_pair(r, TriangleHit(number, normal, r1, nullptr, r2, nullptr, r3, nullptr)));
        else
            _intersections.insert(std::make_pair(r, TriangleHit(number, normal, r1, &v1, r2, &v2, r3, &v3)));
        _hit = true;
    }
};

}
}

#endif
