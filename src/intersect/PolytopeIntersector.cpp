// Polytope intersection: points, lines, triangles and quads clipped against the planes of a
// convex volume.
#include <kivUtil/PolytopeIntersector>

#include "IntersectUtils.h"

#include <kiv/Node>
#include <kiv/TemplatePrimitiveFunctor>

#include <cmath>
#include <utility>
#include <vector>

namespace kivUtil {

namespace PolytopeIntersectorUtils {

inline bool finite(const kiv::Vec3d& v)
{
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// What is left of one primitive after clipping. Both distances are measured from the reference
// plane: distance from the mean of the kept points, maxDistance from the farthest of them.
struct PrimitiveHit
{
    double distance = 0.0;
    double maxDistance = -1.0;
    unsigned int primitiveIndex = 0;
    unsigned int numPoints = 0;
    kiv::Vec3f points[PolytopeIntersector::Intersection::MaxNumIntesectionPoints];
};

// The line in which two planes meet: a point on it, its direction (not scaled to unit length) and
// the bits of both planes.
struct PlanePairLine
{
    unsigned int mask;
    kiv::Vec3d pos;
    kiv::Vec3d dir;
};

/** Clips every primitive the functor delivers against the planes, keeping up to six points
  * of the part inside. */
class PolytopePrimitiveIntersector
{
    public:
        // A point with the bits of the planes it is known to satisfy. Those planes are not tested
        // again, and a mask of zero marks the point as rejected.
        typedef std::pair<unsigned int, kiv::Vec3d> Candidate;

        // Counts primitives as they arrive. It is raised before the type and finiteness tests, so
        // skipped primitives keep their number and the third one is reported as index 2.
        int _index = 0;
        unsigned int _dimensionMask = PolytopeIntersector::ALL_PRIMITIVES;
        kiv::Plane _referencePlane;
        std::vector<kiv::Plane> _planes;
        unsigned int _plane_mask = 0;
        std::vector<PlanePairLine> _lines;
        // Tells lines not yet computed from a computed but empty list.
        bool _linesComputed = false;
        // Working list, cleared for each primitive so that its memory is reused.
        std::vector<Candidate> _src;
        std::vector<PrimitiveHit> _hits;

        // Copies the active planes and numbers them anew without gaps: of three planes with active
        // mask 101 (binary), the first and third become bits 0 and 1 and _plane_mask is 11. The
        // hits and the index are not reset, so a functor object serves a single drawable.
        void setPolytope(const kiv::Polytope& polytope, const kiv::Plane& referencePlane, unsigned int dimensionMask)
        {
            _referencePlane = referencePlane;
            _dimensionMask = dimensionMask;
            _planes.clear();
            _plane_mask = 0;
            // Without a mask on the stack, all planes count as active.
            const kiv::Polytope::ClippingMask active = polytope.getMaskStack().empty() ? ~0u : polytope.getCurrentMask();
            const kiv::Polytope::PlaneList& planes = polytope.getPlaneList();
            for (unsigned int i = 0; i < planes.size() && _planes.size() < 32; ++i)
            {
                // The test on i keeps the shift below the 32 bits of the mask, as a wider shift is
                // undefined in C++.
                if (i < 32 && !(active & (1u << i))) continue;
                // The size before the push is the position the plane is about to take, so bit and
                // position agree.
                _plane_mask |= 1u << _planes.size();
                _planes.push_back(planes[i]);
            }
            _lines.clear();
            _linesComputed = false;
        }

        void operator()(const kiv::Vec3d& v, bool /*treatVertexDataAsTemporary*/)
        {
            ++_index;
            if (!(_dimensionMask & PolytopeIntersector::POINT_PRIMITIVES)) return;
            if (!finite(v)) return;
            // Written as a negated >= so that a distance that is NaN also counts as outside.
            for (const kiv::Plane& plane : _planes)
                if (!(plane.distance(v) >= 0.0)) return;
            _src.clear();
            _src.emplace_back(_plane_mask, v);
            addHit();
        }

        // Each plane that separates the two ends yields one crossing point as a candidate. Those
        // that also lie inside the other planes are kept, together with the ends that are inside
        // all of them.
        void operator()(const kiv::Vec3d& v1, const kiv::Vec3d& v2, bool /*treatVertexDataAsTemporary*/)
        {
            ++_index;
            if (!(_dimensionMask & PolytopeIntersector::LINE_PRIMITIVES)) return;
            if (!finite(v1) || !finite(v2)) return;

            _src.clear();
            unsigned int insideMask = 0;
            bool v1Inside = true, v2Inside = true;
            for (unsigned int i = 0; i < _planes.size(); ++i)
            {
                const unsigned int bit = 1u << i;
                const double d1 = _planes[i].distance(v1);
                const double d2 = _planes[i].distance(v2);
                const bool out1 = !(d1 >= 0.0), out2 = !(d2 >= 0.0);
                // Both ends are behind the same plane, so the whole segment is, and no other plane
                // can change that.
                if (out1 && out2) return;
                if (!out1 && !out2) { insideMask |= bit; continue; }
                if (out1) v1Inside = false;
                if (out2) v2Inside = false;
                // An end exactly on the plane is taken as it is, which avoids a rounded copy of
                // it.
                if (d1 == 0.0) _src.emplace_back(bit, v1);
                else if (d2 == 0.0) _src.emplace_back(bit, v2);
                else if (d1 < 0.0) _src.emplace_back(bit, v1 - (v2 - v1) * (d1 / (d2 - d1)));
                else _src.emplace_back(bit, v1 + (v2 - v1) * (d1 / (d1 - d2)));
            }

            if (insideMask == _plane_mask)
            {
                _src.emplace_back(_plane_mask, v1);
                _src.emplace_back(_plane_mask, v2);
                addHit();
                return;
            }

            if (checkCandidatePoints(insideMask) == 0) return;
            // Added after the check, since the loop has already compared these ends with every
            // plane.
            if (v1Inside) _src.emplace_back(_plane_mask, v1);
            if (v2Inside) _src.emplace_back(_plane_mask, v2);
            addHit();
        }

        void operator()(const kiv::Vec3d& v1, const kiv::Vec3d& v2, const kiv::Vec3d& v3, bool /*treatVertexDataAsTemporary*/)
        {
            ++_index;
            if (!(_dimensionMask & PolytopeIntersector::FACE_PRIMITIVES)) return;
            triangle(v1, v2, v3);
        }

        // The quad is split along the diagonal v1-v3. The index rises once for both halves, so
        // they can give two hits with the same primitive index.
        void operator()(const kiv::Vec3d& v1, const kiv::Vec3d& v2, const kiv::Vec3d& v3, const kiv::Vec3d& v4, bool /*treatVertexDataAsTemporary*/)
        {
            if (!(_dimensionMask & PolytopeIntersector::FACE_PRIMITIVES)) { ++_index; return; }
            ++_index;
            triangle(v1, v2, v3);
            triangle(v1, v3, v4);
        }

    private:
        // Clips in three stages: a triangle inside all planes is kept with its corners; otherwise
        // the points where its edges cross the planes are tried; if none of them survives, the
        // volume's own edges are tested against its face.
        void triangle(const kiv::Vec3d& v1, const kiv::Vec3d& v2, const kiv::Vec3d& v3)
        {
            // Corners that are not finite give no meaningful clipped points.
            if (!finite(v1) || !finite(v2) || !finite(v3)) return;
            _src.clear();
            unsigned int insideMask = 0;
            for (unsigned int i = 0; i < _planes.size(); ++i)
            {
                const unsigned int bit = 1u << i;
                const double d1 = _planes[i].distance(v1);
                const double d2 = _planes[i].distance(v2);
                const double d3 = _planes[i].distance(v3);
                const bool out1 = !(d1 >= 0.0), out2 = !(d2 >= 0.0), out3 = !(d3 >= 0.0);
                if (out1 && out2 && out3) return;
                // A plane with the whole triangle on its inner side cannot reject a point of the
                // triangle, so its bit lets the later checks skip it.
                if (!out1 && !out2 && !out3) { insideMask |= bit; continue; }

                // edge 1-2
                if (d1 == 0.0) _src.emplace_back(bit, v1);
                else if (d2 == 0.0) _src.emplace_back(bit, v2);
                else if (d1 < 0.0 && d2 >= 0.0) _src.emplace_back(bit, v1 - (v2 - v1) * (d1 / (d2 - d1)));
                else if (d2 < 0.0 && d1 >= 0.0) _src.emplace_back(bit, v1 + (v2 - v1) * (d1 / (d1 - d2)));
                // edge 1-3
                if (d3 == 0.0) _src.emplace_back(bit, v3);
                else if (d1 < 0.0 && d3 >= 0.0) _src.emplace_back(bit, v1 - (v3 - v1) * (d1 / (d3 - d1)));
                else if (d3 < 0.0 && d1 >= 0.0) _src.emplace_back(bit, v1 + (v3 - v1) * (d1 / (d1 - d3)));
                // edge 2-3
                if (d2 < 0.0 && d3 >= 0.0) _src.emplace_back(bit, v2 - (v3 - v2) * (d2 / (d3 - d2)));
                else if (d3 < 0.0 && d2 >= 0.0) _src.emplace_back(bit, v2 + (v3 - v2) * (d2 / (d2 - d3)));
            }

            if (insideMask == _plane_mask)
            {
                _src.emplace_back(_plane_mask, v1);
                _src.emplace_back(_plane_mask, v2);
                _src.emplace_back(_plane_mask, v3);
                addHit();
                return;
            }

            if (_src.empty() && _planes.size() < 3) return;

            if (checkCandidatePoints(insideMask) > 0)
            {
                addHit();
                return;
            }

            // The volume may pass through the triangle without holding any of its points:
            // test the volume's edges (the lines where two planes meet) against it.
            _src.clear();
            // From here on, ^ is the cross product and * between two vectors the dot product. The
            // test is the Möller-Trumbore one: u and v are the weights of v2 and v3 at the point
            // where the line meets the triangle's plane.
            const kiv::Vec3d e1 = v2 - v1;
            const kiv::Vec3d e2 = v3 - v1;
            for (const PlanePairLine& line : getPolytopeLines())
            {
                const kiv::Vec3d p = line.dir ^ e2;
                const double a = e1 * p;
                // Close to zero, the line runs along the triangle's plane and gives no single
                // point; dividing by a would blow up.
                if (std::fabs(a) < 1e-6) continue;
                const double f = 1.0 / a;
                const kiv::Vec3d s = line.pos - v1;
                const double u = f * (s * p);
                if (u < 0.0 || u > 1.0) continue;
                const kiv::Vec3d q = s ^ e1;
                const double v = f * (line.dir * q);
                if (v < 0.0 || u + v > 1.0) continue;
                const double t = f * (e2 * q);
                // t has no limits because the line is endless. The check below drops points beyond
                // the real edge of the volume, as they lie outside some other plane.
                _src.emplace_back(line.mask, line.pos + line.dir * t);
            }
            if (checkCandidatePoints(insideMask) > 0) addHit();
        }

        // Built on first need, since many drawables may never reach the edge test, and then kept
        // until setPolytope() is called again.
        const std::vector<PlanePairLine>& getPolytopeLines()
        {
            if (_linesComputed) return _lines;
            _linesComputed = true;
            for (unsigned int i = 0; i < _planes.size(); ++i)
            {
                for (unsigned int j = i + 1; j < _planes.size(); ++j)
                {
                    const kiv::Vec3d n1 = _planes[i].getNormald();
                    const kiv::Vec3d n2 = _planes[j].getNormald();
                    // Parallel planes, facing the same or opposite ways, have no common line. The
                    // five planes of the window constructor, untransformed, form ten pairs;
                    // left-right and bottom-top drop out here, and eight lines remain.
                    if (std::fabs(n1 * n2) > (1.0 - 1e-6)) continue;
                    const kiv::Vec3d lineDirection = n1 ^ n2;
                    const kiv::Vec3d searchDirection = lineDirection ^ n1;
                    // Starts at the point of plane i nearest the origin, which presumes unit
                    // normals, and moves within that plane until plane j is reached. For x = 2 and
                    // y = 3 the start is (2, 0, 0), the search direction (0, 1, 0) and t = 3, so
                    // the line passes through (2, 3, 0).
                    const kiv::Vec3d point = n1 * (-_planes[i][3]);
                    const double t = -_planes[j].distance(point) / (searchDirection * n2);
                    if (std::isnan(t)) continue;
                    _lines.push_back(PlanePairLine{(1u << i) | (1u << j), point + searchDirection * t, lineDirection});
                }
            }
            return _lines;
        }

        // Returns how many candidates survive. Rejected ones stay in _src with mask zero, so
        // whoever reads the list must skip them.
        unsigned int checkCandidatePoints(unsigned int insideMask)
        {
            unsigned int count = static_cast<unsigned int>(_src.size());
            for (unsigned int i = 0; i < _planes.size() && count > 0; ++i)
            {
                const unsigned int bit = 1u << i;
                if (insideMask & bit) continue;
                for (Candidate& candidate : _src)
                {
                    // A crossing point computed for a plane can land a hair outside it through
                    // rounding. Skipping the planes in its own mask keeps that from rejecting it.
                    if (candidate.first == 0 || (candidate.first & bit)) continue;
                    if (_planes[i].distance(candidate.second) < 0.0)
                    {
                        candidate.first = 0;
                        if (--count == 0) return 0;
                    }
                }
            }
            return count;
        }

        // Turns the surviving candidates into one hit. Once the point array is full the rest is
        // ignored, so the centre and both distances describe the stored points only.
        void addHit()
        {
            PrimitiveHit hit;
            hit.maxDistance = -1.0;
            hit.primitiveIndex = static_cast<unsigned int>(_index - 1);
            kiv::Vec3d centre(0.0, 0.0, 0.0);
            for (const Candidate& candidate : _src)
            {
                if (candidate.first == 0) continue;
                hit.points[hit.numPoints++] = kiv::Vec3f(candidate.second);
                centre += candidate.second;
                const double distance = _referencePlane.distance(candidate.second);
                if (distance > hit.maxDistance) hit.maxDistance = distance;
                if (hit.numPoints == PolytopeIntersector::Intersection::MaxNumIntesectionPoints) break;
            }
            // Keeps the division below from being by zero, and assures intersect() of at least one
            // point in a hit.
            if (hit.numPoints == 0) return;
            centre /= static_cast<double>(hit.numPoints);
            hit.distance = _referencePlane.distance(centre);
            _hits.push_back(hit);
        }
};

}

PolytopeIntersector::PolytopeIntersector(const kiv::Polytope& polytope)
    : Intersector(MODEL), _parent(nullptr), _polytope(polytope), _dimensionMask(ALL_PRIMITIVES)
{
    if (!_polytope.getPlaneList().empty()) _referencePlane = _polytope.getPlaneList().back();
}

PolytopeIntersector::PolytopeIntersector(CoordinateFrame cf, const kiv::Polytope& polytope)
    : Intersector(cf), _parent(nullptr), _polytope(polytope), _dimensionMask(ALL_PRIMITIVES)
{
    if (!_polytope.getPlaneList().empty()) _referencePlane = _polytope.getPlaneList().back();
}

PolytopeIntersector::PolytopeIntersector(CoordinateFrame cf, double xMin, double yMin, double xMax, double yMax)
    : Intersector(cf), _parent(nullptr), _dimensionMask(ALL_PRIMITIVES)
{
    // Puts the near plane at z = -1 for PROJECTION and at z = 0 for the other frames.
    const double zNear = (cf == PROJECTION) ? 1.0 : 0.0;
    _polytope.add(kiv::Plane(1.0, 0.0, 0.0, -xMin));
    _polytope.add(kiv::Plane(-1.0, 0.0, 0.0, xMax));
    _polytope.add(kiv::Plane(0.0, 1.0, 0.0, -yMin));
    _polytope.add(kiv::Plane(0.0, -1.0, 0.0, yMax));
    _polytope.add(kiv::Plane(0.0, 0.0, 1.0, zNear));
    _referencePlane = _polytope.getPlaneList().back();
}

PolytopeIntersector::~PolytopeIntersector() {}

// Moves the volume into the local coordinates of the node reached, where the vertices are.
Intersector* PolytopeIntersector::clone(IntersectionVisitor& iv)
{
    PolytopeIntersector* pi;
    if (_coordinateFrame == MODEL && !iv.getModelMatrix())
    {
        pi = new PolytopeIntersector(_polytope);
        pi->_referencePlane = _referencePlane;
    }
    else
    {
        const kiv::Matrixd matrix = intersect_detail::localToFrame(iv, _coordinateFrame);
        kiv::Polytope transformed;
        transformed.setAndTransformProvidingInverse(_polytope, matrix);
        pi = new PolytopeIntersector(transformed);
        // The constructor has just picked the last plane of the transformed volume. This puts this
        // object's own reference plane in its place and takes it through the same transformation.
        pi->_referencePlane = _referencePlane;
        pi->_referencePlane.transformProvidingInverse(matrix);
    }
    pi->_parent = this;
    // The constructor sets ALL_PRIMITIVES, so a narrower choice would be lost without this copy.
    pi->_dimensionMask = _dimensionMask;
    return pi;
}

bool PolytopeIntersector::enter(const kiv::Node& node)
{
    if (!node.isCullingActive()) return true;
    _polytope.setupMask();
    return _polytope.contains(node.getBound());
}

void PolytopeIntersector::leave()
{
}

void PolytopeIntersector::reset()
{
    Intersector::reset();
    _intersections.clear();
}

void PolytopeIntersector::intersect(IntersectionVisitor& iv, kiv::Drawable* drawable)
{
    if (!drawable) return;
    // A volume without planes bounds nothing: it selects nothing.
    if (_polytope.empty()) return;
    _polytope.setupMask();
    if (!_polytope.contains(drawable->getBound())) return;

    kiv::TemplatePrimitiveFunctor<PolytopeIntersectorUtils::PolytopePrimitiveIntersector> func;
    // Comes after setupMask(), because setPolytope() reads the mask to choose its planes.
    func.setPolytope(_polytope, _referencePlane, _dimensionMask);
    drawable->accept(func);

    for (const PolytopeIntersectorUtils::PrimitiveHit& hit : func._hits)
    {
        Intersection intersection;
        intersection.distance = hit.distance;
        intersection.maxDistance = hit.maxDistance;
        intersection.primitiveIndex = hit.primitiveIndex;
        intersection.nodePath = iv.getNodePath();
        intersection.drawable = drawable;
        intersection.matrix = iv.getModelMatrix();

        kiv::Vec3f centre(0.0f, 0.0f, 0.0f);
        for (unsigned int i = 0; i < hit.numPoints; ++i) centre += hit.points[i];
        // Averages the stored float points, whereas hit.distance comes from the double centre
        // before rounding, so the two may differ slightly.
        intersection.localIntersectionPoint = centre / static_cast<float>(hit.numPoints);
        intersection.numIntersectionPoints = hit.numPoints;
        for (unsigned int i = 0; i < hit.numPoints; ++i) intersection.intersectionPoints[i] = hit.points[i];

        insertIntersection(intersection);
    }
}

}
