// ShadowVolumeOccluder: the eye-space shadow volume of a convex planar occluder.
//
// The polygon's corners are carried into eye space; the volume is the intersection of the
// half-space behind the polygon's plane (as seen from the eye at the origin) with one
// half-space per edge, bounded by the plane through the eye and that edge. Holes become
// cones through the eye and their edges. Building costs O(corners); each test costs
// O(planes) of the occluder and its holes. Polygons that reach behind the eye are refused
// rather than clipped: refusing an occluder only loses culling, never shows less.
#include <kiv/ShadowVolumeOccluder>

#include <kiv/Vec3d>

#include <cmath>

namespace kiv {

namespace {

// Corners closer to the eye plane than this are treated as reaching behind the eye.
const double kMinimumDepth = 1e-6;

// Carries the corners into eye space; false when one is not in front of the eye.
bool toEyeSpace(const ConvexPlanarPolygon::VertexList& local, const Matrixd& modelview, std::vector<Vec3d>& eye)
{
    eye.clear();
    for (const Vec3& v : local)
    {
        Vec3d e = Vec3d(v) * modelview;
        if (!e.valid() || -e.z() < kMinimumDepth) return false;
        eye.push_back(e);
    }
    return true;
}

// The planes through the eye and each edge, facing the polygon's centre.
void addEdgePlanes(const std::vector<Vec3d>& corners, Polytope& polytope)
{
    Vec3d centre(0.0, 0.0, 0.0);
    for (const Vec3d& c : corners) centre += c;
    centre /= static_cast<double>(corners.size());

    for (std::size_t i = 0; i < corners.size(); ++i)
    {
        const Vec3d& a = corners[i];
        const Vec3d& b = corners[(i + 1) % corners.size()];
        Vec3d normal = a ^ b;
        if (normal.length2() == 0.0) continue;  // repeated corner: no edge
        normal.normalize();
        Plane plane(normal.x(), normal.y(), normal.z(), 0.0);
        if (plane.distance(centre) < 0.0) plane.flip();
        polytope.add(plane);
    }
}

// Area of the corners projected onto the plane z = -1 (shoelace formula).
float projectedArea(const std::vector<Vec3d>& corners)
{
    double area = 0.0;
    for (std::size_t i = 0; i < corners.size(); ++i)
    {
        const Vec3d& a = corners[i];
        const Vec3d& b = corners[(i + 1) % corners.size()];
        double ax = a.x() / -a.z(), ay = a.y() / -a.z();
        double bx = b.x() / -b.z(), by = b.y() / -b.z();
        area += ax * by - bx * ay;
    }
    return static_cast<float>(std::fabs(area) * 0.5);
}

}

bool ShadowVolumeOccluder::operator < (const ShadowVolumeOccluder& svo) const
{
    if (_volume != svo._volume) return _volume > svo._volume;
    if (_nodePath != svo._nodePath) return _nodePath < svo._nodePath;
    const Polytope::PlaneList& lhs = _occluderVolume.getPlaneList();
    const Polytope::PlaneList& rhs = svo._occluderVolume.getPlaneList();
    if (lhs.size() != rhs.size()) return lhs.size() < rhs.size();
    for (std::size_t i = 0; i < lhs.size(); ++i)
    {
        for (unsigned int k = 0; k < 4; ++k)
        {
            if (lhs[i][k] < rhs[i][k]) return true;
            if (rhs[i][k] < lhs[i][k]) return false;
        }
    }
    return false;
}

bool ShadowVolumeOccluder::computeOccluder(const NodeVisitor::NodePath& nodePath, const ConvexPlanarOccluder& occluder,
                                           const Matrixd& modelview)
{
    _nodePath = nodePath;
    _volume = 0.0f;
    _occluderVolume.clear();
    _holeList.clear();

    const ConvexPlanarPolygon& polygon = occluder.getOccluder();
    if (!polygon.valid()) return false;

    std::vector<Vec3d> corners;
    if (!toEyeSpace(polygon.getVertexList(), modelview, corners)) return false;

    // The occluder plane, turned so that the eye lies on its negative side: what lies on its
    // positive side is behind the polygon.
    Plane plane;
    {
        // Newell's normal of the eye-space corners.
        Vec3d normal(0.0, 0.0, 0.0);
        for (std::size_t i = 0; i < corners.size(); ++i)
        {
            const Vec3d& a = corners[i];
            const Vec3d& b = corners[(i + 1) % corners.size()];
            normal.x() += (a.y() - b.y()) * (a.z() + b.z());
            normal.y() += (a.z() - b.z()) * (a.x() + b.x());
            normal.z() += (a.x() - b.x()) * (a.y() + b.y());
        }
        if (normal.length2() == 0.0) return false;
        normal.normalize();
        Vec3d centre(0.0, 0.0, 0.0);
        for (const Vec3d& c : corners) centre += c;
        centre /= static_cast<double>(corners.size());
        plane.set(normal, -(normal * centre));
    }
    double eyeDistance = plane[3];  // distance of the origin
    if (!(std::fabs(eyeDistance) > kMinimumDepth)) return false;
    if (eyeDistance > 0.0) plane.flip();

    _occluderVolume.add(plane);
    addEdgePlanes(corners, _occluderVolume);

    for (const ConvexPlanarPolygon& hole : occluder.getHoleList())
    {
        std::vector<Vec3d> holeCorners;
        // A hole that cannot be built would let the occluder hide what is seen through it.
        if (!hole.valid() || !toEyeSpace(hole.getVertexList(), modelview, holeCorners))
        {
            _occluderVolume.clear();
            _holeList.clear();
            return false;
        }
        _holeList.push_back(Polytope());
        addEdgePlanes(holeCorners, _holeList.back());
    }

    // The eye-space corners, for testing this occluder against the shadows of others.
    Polytope::VertexList reference;
    for (const Vec3d& c : corners) reference.push_back(Vec3(c));
    _occluderVolume.setReferenceVertexList(reference);

    _volume = projectedArea(corners);
    return true;
}

void ShadowVolumeOccluder::set(const ShadowVolumeOccluder& svo, const Matrixd& matrix)
{
    _volume = svo._volume;
    _nodePath = svo._nodePath;
    _occluderVolume.setAndTransformProvidingInverse(svo._occluderVolume, matrix);
    _holeList.resize(svo._holeList.size());
    for (std::size_t i = 0; i < svo._holeList.size(); ++i)
        _holeList[i].setAndTransformProvidingInverse(svo._holeList[i], matrix);
}

bool ShadowVolumeOccluder::matchesNodePath(const NodeVisitor::NodePath& nodePath) const
{
    if (nodePath.empty() || _nodePath.empty()) return false;
    std::size_t n = std::min(nodePath.size(), _nodePath.size());
    for (std::size_t i = 1; i <= n; ++i)
        if (nodePath[nodePath.size() - i] != _nodePath[_nodePath.size() - i]) return false;
    return true;
}

bool ShadowVolumeOccluder::contains(const std::vector<Vec3>& vertices)
{
    if (vertices.empty() || !_occluderVolume.containsAllOf(vertices)) return false;
    for (Polytope& hole : _holeList)
    {
        // A corner seen through a hole is visible.
        for (const Vec3& v : vertices)
            if (hole.contains(v)) return false;
    }
    return true;
}

bool ShadowVolumeOccluder::contains(const BoundingSphere& bound)
{
    if (!bound.valid() || !_occluderVolume.containsAllOf(bound)) return false;
    for (Polytope& hole : _holeList)
        if (hole.contains(bound)) return false;
    return true;
}

bool ShadowVolumeOccluder::contains(const BoundingBox& bound)
{
    if (!bound.valid() || !_occluderVolume.containsAllOf(bound)) return false;
    for (Polytope& hole : _holeList)
        if (hole.contains(bound)) return false;
    return true;
}

}
