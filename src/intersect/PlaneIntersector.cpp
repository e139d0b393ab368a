// Plane intersection: each crossed triangle gives one segment, clipped to the bounding
// polytope, and segments sharing end points are joined into polylines.
#include <kivUtil/PlaneIntersector>

#include "IntersectUtils.h"

#include <kiv/Node>
#include <kiv/Notify>
#include <kiv/TriangleFunctor>
#include <kiv/Vec4d>

#include <algorithm>
#include <cmath>
#include <map>

namespace kivUtil {

namespace PlaneIntersectorUtils {

// Reference counted because an open polyline is held by two maps at once, under its first and its
// last point, and later passes to the finished list. The fourth component of a point carries a
// height beside x, y and z.
class RefPolyline : public kiv::Referenced
{
    public:
        typedef std::vector<kiv::Vec4d> Polyline;
        Polyline _polyline;

        // Swaps pairs from the outside in: of five points, 0 changes with 4 and 1 with 3, and 2
        // stays. The map keys are not touched, so a registered polyline must be unregistered
        // before it is turned round.
        void reverse()
        {
            const std::size_t n = _polyline.size();
            for (std::size_t i = 0; i + 1 < n - i; ++i) std::swap(_polyline[i], _polyline[n - 1 - i]);
        }

    protected:
        ~RefPolyline() override {}
};

// Orders points by their first differing component, so (1, 2, 0, 5) comes before (1, 3, 0, 0).
// There is no tolerance: two segment ends meet in the maps only if all four components, height
// included, are equal. A NaN would compare as neither less nor greater and break the ordering
// std::map relies on, which is why triangles with non-finite corners are dropped earlier.
struct Vec4dLess
{
    bool operator()(const kiv::Vec4d& l, const kiv::Vec4d& r) const
    {
        for (unsigned int i = 0; i < 4; ++i)
        {
            if (l[i] < r[i]) return true;
            if (r[i] < l[i]) return false;
        }
        return false;
    }
};

// Returns the stream, so that a call can stand at the head of a chain of << operators.
inline std::ostream& printPoint(std::ostream& out, const kiv::Vec4d& v)
{
    return out << v[0] << ' ' << v[1] << ' ' << v[2] << ' ' << v[3];
}

/** Joins segments into polylines through maps from end points to the polylines starting
  * and ending there. */
class PolylineJoiner
{
    public:
        typedef std::vector< kiv::ref_ptr<RefPolyline> > Polylines;
        typedef std::map<kiv::Vec4d, kiv::ref_ptr<RefPolyline>, Vec4dLess> PolylineMap;

        // Closed loops arrive here while segments are still being added, open polylines only
        // through consolidate().
        Polylines _polylines;
        // An open polyline is listed in both maps, here under its first point and below under its
        // last. Code that changes an end must change the key too, or the next segment at that
        // point will not find the polyline.
        PolylineMap _startPolylineMap;
        PolylineMap _endPolylineMap;

        // The number of open polylines found at each end decides what happens. Adding A-B starts
        // [A, B]; adding C-B finds B as an end and gives [A, B, C]; adding C-A then finds the end
        // and the start of the same polyline and closes it as [A, B, C, A]. The direction in which
        // a segment is given therefore does not matter.
        void add(const kiv::Vec4d& v1, const kiv::Vec4d& v2)
        {
            // Clipping can shrink a segment to a point. It adds no length, and would register a
            // polyline whose start and end share one key.
            if (v1 == v2) return;

            PolylineMap::iterator v1Start = _startPolylineMap.find(v1);
            PolylineMap::iterator v1End = _endPolylineMap.find(v1);
            PolylineMap::iterator v2Start = _startPolylineMap.find(v2);
            PolylineMap::iterator v2End = _endPolylineMap.find(v2);
            const bool v1s = v1Start != _startPolylineMap.end(), v1e = v1End != _endPolylineMap.end();
            const bool v2s = v2Start != _startPolylineMap.end(), v2e = v2End != _endPolylineMap.end();
            const unsigned int v1Connections = (v1s ? 1u : 0u) + (v1e ? 1u : 0u);
            const unsigned int v2Connections = (v2s ? 1u : 0u) + (v2e ? 1u : 0u);

            if (v1Connections == 0)
            {
                if (v2Connections == 0) startPolyline(v1, v2);
                else if (v2Connections == 1)
                {
                    if (v2s) prependPoint(v2Start, v1);
                    else appendPoint(v2End, v1);
                }
                else
                {
                    printPoint(kiv::notify(kiv::NOTICE) << "v2=", v2)
                        << " must connect to a start and an end - must have a loop!!!!!." << std::endl;
                }
            }
            else if (v2Connections == 0)
            {
                if (v1Connections == 1)
                {
                    if (v1s) prependPoint(v1Start, v2);
                    else appendPoint(v1End, v2);
                }
                else
                {
                    printPoint(kiv::notify(kiv::NOTICE) << "v1=", v1)
                        << " must connect to a start and an end - must have a loop!!!!!." << std::endl;
                }
            }
            else
            {
                // Both ends touch open polylines. Two starts or two ends run against each other,
                // so one side has to be reversed; a start and an end already run the same way.
                if (v1s)
                {
                    if (v2s) joinStartToStart(v1Start, v2Start);
                    else if (v2e) joinStartToEnd(v1Start, v2End);
                    else kiv::notify(kiv::NOTICE) << "Error: should not get here!" << std::endl;
                }
                else if (v1e)
                {
                    // Here v2 is the start and v1 the end, so the arguments change places to suit
                    // joinStartToEnd().
                    if (v2s) joinStartToEnd(v2Start, v1End);
                    else if (v2e) joinEndToEnd(v1End, v2End);
                    else kiv::notify(kiv::NOTICE) << "Error: should not get here!" << std::endl;
                }
                else kiv::notify(kiv::NOTICE) << "Error: should not get here!" << std::endl;
            }
        }

        /** Moves every polyline still open into the finished list. */
        void consolidate()
        {
            // The start map alone is enough: an open polyline is in both maps, and reading both
            // would deliver it twice.
            for (auto& entry : _startPolylineMap) _polylines.push_back(entry.second);
            _startPolylineMap.clear();
            _endPolylineMap.clear();
        }

    private:
        void startPolyline(const kiv::Vec4d& v1, const kiv::Vec4d& v2)
        {
            kiv::ref_ptr<RefPolyline> polyline = new RefPolyline;
            polyline->_polyline.push_back(v1);
            polyline->_polyline.push_back(v2);
            _startPolylineMap[v1] = polyline;
            _endPolylineMap[v2] = polyline;
        }

        // The local reference is taken first because erasing the entry invalidates the iterator
        // and drops the map's hold on the polyline. The end map stays as it is, since the last
        // point does not change.
        void prependPoint(PolylineMap::iterator startEntry, const kiv::Vec4d& v)
        {
            kiv::ref_ptr<RefPolyline> polyline = startEntry->second;
            polyline->_polyline.insert(polyline->_polyline.begin(), v);
            _startPolylineMap.erase(startEntry);
            _startPolylineMap[v] = polyline;
        }

        // The mirror of prependPoint(): only the last point changes, so only the end map gets a
        // new key.
        void appendPoint(PolylineMap::iterator endEntry, const kiv::Vec4d& v)
        {
            kiv::ref_ptr<RefPolyline> polyline = endEntry->second;
            polyline->_polyline.push_back(v);
            _endPolylineMap.erase(endEntry);
            _endPolylineMap[v] = polyline;
        }

        // Must run before the points are reversed or extended, because it finds the entries by the
        // current first and last point. The identity check leaves an entry alone that belongs to
        // another polyline. The caller needs its own reference, as the maps may hold the last
        // ones.
        void unregister(RefPolyline* polyline)
        {
            const kiv::Vec4d& front = polyline->_polyline.front();
            const kiv::Vec4d& back = polyline->_polyline.back();
            PolylineMap::iterator s = _startPolylineMap.find(front);
            if (s != _startPolylineMap.end() && s->second == polyline) _startPolylineMap.erase(s);
            PolylineMap::iterator e = _endPolylineMap.find(back);
            if (e != _endPolylineMap.end() && e->second == polyline) _endPolylineMap.erase(e);
        }

        void registerEnds(RefPolyline* polyline)
        {
            _startPolylineMap[polyline->_polyline.front()] = polyline;
            _endPolylineMap[polyline->_polyline.back()] = polyline;
        }

        // With first [A, B], second [C, D] and the segment A-C, first is turned into [B, A] and
        // the result is [B, A, C, D]. The new segment needs no point of its own: it is the step
        // from A to C.
        void joinStartToStart(PolylineMap::iterator firstStart, PolylineMap::iterator secondStart)
        {
            kiv::ref_ptr<RefPolyline> first = firstStart->second;
            kiv::ref_ptr<RefPolyline> second = secondStart->second;
            if (first == second) { closeLoop(first.get()); return; }
            unregister(first.get());
            unregister(second.get());
            first->reverse();
            first->_polyline.insert(first->_polyline.end(), second->_polyline.begin(), second->_polyline.end());
            registerEnds(first.get());
        }

        // With first [A, B], second [C, D] and the segment B-D, second is turned into [D, C] and
        // the result is [A, B, D, C].
        void joinEndToEnd(PolylineMap::iterator firstEnd, PolylineMap::iterator secondEnd)
        {
            kiv::ref_ptr<RefPolyline> first = firstEnd->second;
            kiv::ref_ptr<RefPolyline> second = secondEnd->second;
            if (first == second) { closeLoop(first.get()); return; }
            unregister(first.get());
            unregister(second.get());
            second->reverse();
            first->_polyline.insert(first->_polyline.end(), second->_polyline.begin(), second->_polyline.end());
            registerEnds(first.get());
        }

        // With end [A, B], start [C, D] and the segment B-C, the result is [A, B, C, D], without a
        // reversal.
        void joinStartToEnd(PolylineMap::iterator startEntry, PolylineMap::iterator endEntry)
        {
            kiv::ref_ptr<RefPolyline> start = startEntry->second;
            kiv::ref_ptr<RefPolyline> end = endEntry->second;
            if (start == end) { closeLoop(start.get()); return; }
            unregister(start.get());
            unregister(end.get());
            end->_polyline.insert(end->_polyline.end(), start->_polyline.begin(), start->_polyline.end());
            registerEnds(end.get());
        }

        // A segment joining a polyline's end to its own start: the contour is closed. Its
        // first point is repeated at its end, so the closing segment is part of the list.
        void closeLoop(RefPolyline* polyline)
        {
            // Comes before the push: afterwards back() would be the first point, and the entry in
            // the end map would not be found. Once unregistered, the loop takes no further
            // segments.
            unregister(polyline);
            polyline->_polyline.push_back(polyline->_polyline.front());
            _polylines.push_back(polyline);
        }
};

inline bool finite(const kiv::Vec3f& v)
{
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// Receives the drawable's triangles one by one: operator() finds the segment where the plane cuts
// a triangle, add() trims it to the polytope and the joiner links it to its neighbours. Positions
// stay in the drawable's local coordinates; the matrix serves the height calculation alone.
struct TriangleIntersector
{
    kiv::Plane _plane;
    kiv::Polytope _polytope;
    bool _hit = false;
    kiv::ref_ptr<kiv::RefMatrixd> _matrix;
    bool _recordHeightsAsAttributes = false;
    kiv::ref_ptr<kiv::EllipsoidModel> _ellipsoidModel;
    PolylineJoiner _polylineConnector;

    // The joiner is not emptied here, so a functor object serves a single drawable. The matrix and
    // the ellipsoid may be null.
    void set(const kiv::Plane& plane, const kiv::Polytope& polytope, kiv::RefMatrixd* matrix,
             bool recordHeightsAsAttributes, kiv::EllipsoidModel* em)
    {
        _plane = plane;
        _polytope = polytope;
        _hit = false;
        _matrix = matrix;
        _recordHeightsAsAttributes = recordHeightsAsAttributes;
        _ellipsoidModel = em;
    }

    // The ends are taken by value because each plane may move them inwards before the next plane
    // is tested. Distances from zero up count as inside, and a polytope without planes leaves the
    // segment whole.
    void add(kiv::Vec4d s, kiv::Vec4d e)
    {
        for (const kiv::Plane& plane : _polytope.getPlaneList())
        {
            const double ds = plane.distance(kiv::Vec3d(s[0], s[1], s[2]));
            const double de = plane.distance(kiv::Vec3d(e[0], e[1], e[2]));
            if (ds < 0.0 && de < 0.0) return;
            if (ds < 0.0)
            {
                // With ds = -1 and de = 3, div is 0.25 and s becomes 0.75 s + 0.25 e, the point at
                // distance zero. The height in the fourth component is interpolated along with the
                // position.
                const double div = 1.0 / (de - ds);
                s = s * (de * div) - e * (ds * div);
            }
            else if (de < 0.0)
            {
                const double div = 1.0 / (ds - de);
                e = e * (ds * div) - s * (de * div);
            }
        }
        _polylineConnector.add(s, e);
    }

    // The fourth component is the local z unless an ellipsoid is set; then it is the height above
    // the ellipsoid, taken after the model matrix is applied. x, y and z stay local, to match the
    // plane and the polytope.
    kiv::Vec4d corner(const kiv::Vec3f& v) const
    {
        kiv::Vec4d q(v[0], v[1], v[2], v[2]);
        if (_ellipsoidModel.valid())
        {
            kiv::Vec3d p(v);
            if (_matrix.valid()) p = p * (*_matrix);
            double latitude, longitude, height;
            _ellipsoidModel->convertXYZToLatLongHeight(p[0], p[1], p[2], latitude, longitude, height);
            q[3] = height;
        }
        return q;
    }

    void operator()(const kiv::Vec3f& v1, const kiv::Vec3f& v2, const kiv::Vec3f& v3, bool /*treatVertexDataAsTemporary*/)
    {
        if (!finite(v1) || !finite(v2) || !finite(v3)) return;

        const double d1 = _plane.distance(kiv::Vec3d(v1));
        const double d2 = _plane.distance(kiv::Vec3d(v2));
        const double d3 = _plane.distance(kiv::Vec3d(v3));

        unsigned int numBelow = 0, numAbove = 0, numOnPlane = 0;
        for (double d : {d1, d2, d3})
        {
            if (d < 0.0) ++numBelow;
            else if (d > 0.0) ++numAbove;
            else ++numOnPlane;
        }
        if (numAbove == 3 || numBelow == 3) return;

        // Set before clipping, so a hit does not promise a polyline: the polytope may still cut
        // the whole segment away.
        _hit = true;

        if (numOnPlane == 3) { kiv::notify(kiv::NOTICE) << "3" << std::endl; return; }
        if (numOnPlane == 2) { kiv::notify(kiv::NOTICE) << "2" << std::endl; return; }
        if (numOnPlane == 1) { kiv::notify(kiv::NOTICE) << "1" << std::endl; return; }

        // Done only now because the ellipsoid conversion is the costly part, and triangles off the
        // plane do not need it.
        const kiv::Vec4d q1 = corner(v1), q2 = corner(v2), q3 = corner(v3);

        kiv::Vec4d points[2];
        unsigned int numPoints = 0;
        // Opposite signs mean that the edge crosses the plane. With d1 = -1 and d2 = 3 the point
        // is 0.75 q1 + 0.25 q2. Swapping the two corners flips the sign of div and of nothing
        // else, so a neighbour that walks the shared edge the other way computes the same point,
        // as the joiner's exact comparison needs.
        if (d1 * d2 < 0.0)
        {
            const double div = 1.0 / (d2 - d1);
            points[numPoints++] = q1 * (d2 * div) - q2 * (d1 * div);
        }
        if (d2 * d3 < 0.0)
        {
            const double div = 1.0 / (d3 - d2);
            points[numPoints++] = q2 * (d3 * div) - q3 * (d2 * div);
        }
        if (d1 * d3 < 0.0)
        {
            if (numPoints == 2)
                kiv::notify(kiv::NOTICE) << "!!! too many intersecting edges found !!!" << std::endl;
            else
            {
                const double div = 1.0 / (d3 - d1);
                points[numPoints++] = q1 * (d3 * div) - q3 * (d1 * div);
            }
        }
        if (numPoints == 2) add(points[0], points[1]);
    }
};

}

PlaneIntersector::PlaneIntersector(const kiv::Plane& plane, const kiv::Polytope& boundingPolytope)
    : Intersector(MODEL), _parent(nullptr), _recordHeightsAsAttributes(false),
      _plane(plane), _polytope(boundingPolytope)
{
}

PlaneIntersector::PlaneIntersector(CoordinateFrame cf, const kiv::Plane& plane, const kiv::Polytope& boundingPolytope)
    : Intersector(cf), _parent(nullptr), _recordHeightsAsAttributes(false),
      _plane(plane), _polytope(boundingPolytope)
{
}

PlaneIntersector::~PlaneIntersector() {}

// Brings the plane and the polytope into the local coordinates of the node reached, so that
// vertices can be tested untransformed. The matrix leads from local coordinates to the frame,
// which is the inverse of the way the plane has to go; the ProvidingInverse calls take it as it
// is.
Intersector* PlaneIntersector::clone(IntersectionVisitor& iv)
{
    PlaneIntersector* pi;
    if (_coordinateFrame == MODEL && !iv.getModelMatrix())
    {
        pi = new PlaneIntersector(_plane, _polytope);
    }
    else
    {
        const kiv::Matrixd matrix = intersect_detail::localToFrame(iv, _coordinateFrame);
        kiv::Plane plane = _plane;
        plane.transformProvidingInverse(matrix);
        kiv::Polytope polytope;
        polytope.setAndTransformProvidingInverse(_polytope, matrix);
        pi = new PlaneIntersector(plane, polytope);
    }
    pi->_parent = this;
    pi->_recordHeightsAsAttributes = _recordHeightsAsAttributes;
    pi->_ellipsoidModel = _ellipsoidModel;
    return pi;
}

// A node is entered only if its bound straddles the plane and also passes the polytope test. With
// culling off for the node, neither test may stop the descent.
bool PlaneIntersector::enter(const kiv::Node& node)
{
    if (!node.isCullingActive()) return true;
    if (_plane.intersect(node.getBound()) != 0) return false;
    _polytope.setupMask();
    return _polytope.contains(node.getBound());
}

void PlaneIntersector::leave()
{
}

void PlaneIntersector::reset()
{
    Intersector::reset();
    _intersections.clear();
}

void PlaneIntersector::intersect(IntersectionVisitor& iv, kiv::Drawable* drawable)
{
    if (!drawable) return;
    // A plane with a coefficient that is not a number (or all-zero normal) cuts nothing.
    if (!_plane.valid() || (_plane[0] == 0.0 && _plane[1] == 0.0 && _plane[2] == 0.0))
    {
        kiv::notify(kiv::WARN) << "Warning: PlaneIntersector::intersect(..) given an invalid plane " << _plane.asVec4()
                               << ", nothing is cut." << std::endl;
        return;
    }
    if (_plane.intersect(drawable->getBound()) != 0) return;
    _polytope.setupMask();
    if (!_polytope.contains(drawable->getBound())) return;

    // A fresh functor for each drawable, so polylines are not joined across drawables.
    kiv::TriangleFunctor<PlaneIntersectorUtils::TriangleIntersector> ti;
    ti.set(_plane, _polytope, iv.getModelMatrix(), _recordHeightsAsAttributes, _ellipsoidModel.get());
    drawable->accept(ti);
    // Has to follow accept(): until then the open contours are only in the joiner's maps, and the
    // loop below would miss them.
    ti._polylineConnector.consolidate();

    if (!ti._hit) return;

    for (const auto& polyline : ti._polylineConnector._polylines)
    {
        Intersections& intersections = getIntersections();
        intersections.push_back(Intersection());
        Intersection& intersection = intersections.back();
        intersection.matrix = iv.getModelMatrix();
        for (const kiv::Vec4d& v : polyline->_polyline)
        {
            intersection.polyline.push_back(kiv::Vec3d(v[0], v[1], v[2]));
            // When filled, attributes runs parallel to polyline, one height for each point.
            if (_recordHeightsAsAttributes) intersection.attributes.push_back(v[3]);
        }
        intersection.nodePath = iv.getNodePath();
        intersection.drawable = drawable;
    }
}

}
