// Line-segment intersection: sphere test for nodes, box clipping for drawables, then the
// k-d tree or the per-triangle test.
#include <kivUtil/LineSegmentIntersector>

#include "IntersectUtils.h"
#include "TriangleIntersect.h"

#include <kiv/Geometry>
#include <kiv/KdTree>
#include <kiv/Node>
#include <kiv/TriangleFunctor>

#include <cmath>
#include <iterator>

namespace kivUtil {

LineSegmentIntersector::LineSegmentIntersector(const kiv::Vec3d& start, const kiv::Vec3d& end)
    : Intersector(MODEL), _parent(nullptr), _start(start), _end(end)
{
}

LineSegmentIntersector::LineSegmentIntersector(CoordinateFrame cf, const kiv::Vec3d& start, const kiv::Vec3d& end)
    : Intersector(cf), _parent(nullptr), _start(start), _end(end)
{
}

LineSegmentIntersector::LineSegmentIntersector(CoordinateFrame cf, double x, double y)
    : Intersector(cf), _parent(nullptr)
{
    switch (cf)
    {
        case PROJECTION:
            _start.set(x, y, -1.0);
            _end.set(x, y, 1.0);
            break;
        default:
            _start.set(x, y, 0.0);
            _end.set(x, y, 1.0);
            break;
    }
}

LineSegmentIntersector::~LineSegmentIntersector() {}

Intersector* LineSegmentIntersector::clone(IntersectionVisitor& iv)
{
    if (_coordinateFrame == MODEL && !iv.getModelMatrix())
    {
        LineSegmentIntersector* lsi = new LineSegmentIntersector(_start, _end);
        lsi->_parent = this;
        lsi->_intersectionLimit = _intersectionLimit;
        return lsi;
    }

    const kiv::Matrixd matrix = intersect_detail::localToFrame(iv, _coordinateFrame);
    kiv::Matrixd inverse;
    inverse.invert(matrix);

    LineSegmentIntersector* lsi = new LineSegmentIntersector(_start * inverse, _end * inverse);
    lsi->_parent = this;
    lsi->_intersectionLimit = _intersectionLimit;
    return lsi;
}

bool LineSegmentIntersector::enter(const kiv::Node& node)
{
    return !node.isCullingActive() || intersects(node.getBound());
}

void LineSegmentIntersector::leave()
{
}

void LineSegmentIntersector::reset()
{
    Intersector::reset();
    // The nearest search keeps its one record's node (and the capacity of its lists) for the
    // next query, so that repeated queries allocate nothing; it lets go of the drawable and
    // the matrix it names.
    if (_intersectionLimit == LIMIT_NEAREST && !_intersections.empty() && _spareNode.empty())
    {
        _spareNode = _intersections.extract(_intersections.begin());
        _spareNode.value().drawable = nullptr;
        _spareNode.value().matrix = nullptr;
    }
    _intersections.clear();
}

LineSegmentIntersector::Intersection* LineSegmentIntersector::nearestSlot(double ratio)
{
    LineSegmentIntersector* owner = _parent ? _parent : this;
    Intersections& kept = owner->_intersections;
    Intersections::iterator slot;
    if (!kept.empty())
    {
        if (!(ratio < kept.begin()->ratio)) return nullptr;
        // Hits inserted before the limit was set go: the nearer one replaces them all.
        if (kept.size() > 1) kept.erase(std::next(kept.begin()), kept.end());
        slot = kept.begin();
    }
    else if (!owner->_spareNode.empty())
    {
        slot = kept.insert(std::move(owner->_spareNode));
    }
    else
    {
        slot = kept.emplace();
    }
    // The list holds this one record, so rewriting it (ratio included) keeps it sorted.
    return const_cast<Intersection*>(&*slot);
}

bool LineSegmentIntersector::intersects(const kiv::BoundingSphere& bs)
{
    if (!bs.valid()) return true;

    const kiv::Vec3d sm = _start - kiv::Vec3d(bs.center());
    const double radius = bs.radius();
    const double c = sm.length2() - radius * radius;
    if (c < 0.0) return true;

    const kiv::Vec3d se = _end - _start;
    const double a = se.length2();
    const double b = (sm * se) * 2.0;
    double d = b * b - 4.0 * a * c;
    if (d < 0.0) return false;

    d = std::sqrt(d);
    const double div = 1.0 / (2.0 * a);
    const double r1 = (-b - d) * div;
    const double r2 = (-b + d) * div;
    if (r1 <= 0.0 && r2 <= 0.0) return false;
    if (r1 >= 1.0 && r2 >= 1.0) return false;
    return true;
}

bool LineSegmentIntersector::intersectAndClip(kiv::Vec3d& s, kiv::Vec3d& e, const kiv::BoundingBox& bbInput)
{
    const double epsilon = 1e-4;
    const kiv::Vec3d bbMin = kiv::Vec3d(bbInput._min) - kiv::Vec3d(epsilon, epsilon, epsilon);
    const kiv::Vec3d bbMax = kiv::Vec3d(bbInput._max) + kiv::Vec3d(epsilon, epsilon, epsilon);

    for (unsigned int axis = 0; axis < 3; ++axis)
    {
        const double lo = bbMin[axis], hi = bbMax[axis];
        if (s[axis] <= e[axis])
        {
            if (e[axis] < lo || s[axis] > hi) return false;
            if (s[axis] < lo) s = s + (e - s) * ((lo - s[axis]) / (e[axis] - s[axis]));
            if (e[axis] > hi) e = s + (e - s) * ((hi - s[axis]) / (e[axis] - s[axis]));
        }
        else
        {
            if (s[axis] < lo || e[axis] > hi) return false;
            if (e[axis] < lo) e = s + (e - s) * ((lo - s[axis]) / (e[axis] - s[axis]));
            if (s[axis] > hi) s = s + (e - s) * ((hi - s[axis]) / (e[axis] - s[axis]));
        }
    }
    return true;
}

void LineSegmentIntersector::intersect(IntersectionVisitor& iv, kiv::Drawable* drawable)
{
    if (!drawable) return;

    kiv::Vec3d s = _start, e = _end;
    if (!intersectAndClip(s, e, drawable->getBound())) return;

    if (iv.getDoDummyTraversal()) return;

    // A segment of zero length or with a coordinate that is not a number has no direction
    // to test along: it hits nothing.
    if (!s.valid() || !e.valid() || s == e) return;

    const double totalLength = (_end - _start).length();
    const double startOffset = (s - _start).length();
    const double clippedLength = (e - s).length();
    auto remap = [&](double r) { return (startOffset + clippedLength * r) / totalLength; };

    // Every hit in this drawable lies at or beyond the point where the segment enters its
    // box (remap is monotonic and the tests below give ratios from 0 on), so when that point
    // is not nearer than the kept hit, nothing here could replace it.
    const bool nearestOnly = _intersectionLimit == LIMIT_NEAREST;
    if (nearestOnly)
    {
        const Intersections& kept = getIntersections();
        if (!kept.empty() && !(remap(0.0) < kept.begin()->ratio)) return;
    }

    // The fields every hit takes from the traversal; the lists are filled by the caller.
    auto fill = [&](Intersection& hit, double ratio)
    {
        hit.ratio = ratio;
        hit.matrix = iv.getModelMatrix();
        hit.nodePath = iv.getNodePath();
        hit.drawable = drawable;
        hit.localIntersectionPoint = _start * (1.0 - ratio) + _end * ratio;
        hit.indexList.clear();
        hit.ratioList.clear();
    };
    // Writes a hit through setRest: with the nearest limit into the kept record when it is
    // nearer, else as a new record of the sorted list.
    auto emit = [&](double ratio, bool withLists, auto&& setRest)
    {
        if (nearestOnly)
        {
            Intersection* slot = nearestSlot(ratio);
            if (!slot) return;
            fill(*slot, ratio);
            setRest(*slot);
            return;
        }
        Intersection hit;
        if (withLists) { hit.indexList.reserve(3); hit.ratioList.reserve(3); }
        fill(hit, ratio);
        setRest(hit);
        insertIntersection(std::move(hit));
    };

    if (iv.getUseKdTreeWhenAvailable())
    {
        if (const kiv::KdTree* kdTree = dynamic_cast<const kiv::KdTree*>(drawable->getShape()))
        {
            auto recordKdHit = [&](const kiv::KdTree::LineSegmentIntersection& kdHit)
            {
                emit(remap(kdHit.ratio), true, [&](Intersection& hit)
                {
                    hit.primitiveIndex = kdHit.primitiveIndex;
                    hit.localIntersectionNormal = kdHit.intersectionNormal;
                    if (kdHit.r0 != 0.0f) { hit.indexList.push_back(kdHit.p0); hit.ratioList.push_back(kdHit.r0); }
                    if (kdHit.r1 != 0.0f) { hit.indexList.push_back(kdHit.p1); hit.ratioList.push_back(kdHit.r1); }
                    if (kdHit.r2 != 0.0f) { hit.indexList.push_back(kdHit.p2); hit.ratioList.push_back(kdHit.r2); }
                });
            };

            // The segment's direction is narrowed from the double ends, as the triangle test
            // below takes it, so that both paths find the same hits.
            if (nearestOnly)
            {
                kiv::KdTree::LineSegmentIntersection nearest;
                if (kdTree->intersectNearest(s, e, nearest)) recordKdHit(nearest);
                return;
            }

            kiv::KdTree::LineSegmentIntersections hits;
            hits.reserve(4);
            kdTree->intersect(s, e, hits);
            for (const auto& kdHit : hits) recordKdHit(kdHit);
            return;
        }
    }

    kiv::TriangleFunctor<LineSegmentIntersectorUtils::TriangleIntersector> ti;
    ti.set(s, e);
    ti._nearestOnly = nearestOnly;
    drawable->accept(ti);
    if (!ti._hit) return;

    const kiv::Geometry* geometry = dynamic_cast<const kiv::Geometry*>(drawable);
    const kiv::Vec3Array* vertices = geometry ? dynamic_cast<const kiv::Vec3Array*>(geometry->getVertexArray()) : nullptr;
    const kiv::Vec3* first = vertices && !vertices->empty() ? &vertices->front() : nullptr;

    for (const auto& entry : ti._intersections)
    {
        const LineSegmentIntersectorUtils::TriangleHit& triHit = entry.second;
        emit(remap(entry.first), first != nullptr, [&](Intersection& hit)
        {
            hit.primitiveIndex = triHit._index;
            hit.localIntersectionNormal = triHit._normal;
            if (first)
            {
                if (triHit._v1) { hit.indexList.push_back(static_cast<unsigned int>(triHit._v1 - first)); hit.ratioList.push_back(triHit._r1); }
                if (triHit._v2) { hit.indexList.push_back(static_cast<unsigned int>(triHit._v2 - first)); hit.ratioList.push_back(triHit._r2); }
                if (triHit._v3) { hit.indexList.push_back(static_cast<unsigned int>(triHit._v3 - first)); hit.ratioList.push_back(triHit._r3); }
            }
        });
    }
}

}
