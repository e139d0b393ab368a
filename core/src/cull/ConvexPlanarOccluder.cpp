// ConvexPlanarPolygon: validity, plane and area of a convex polygon given by its corners.
// The normal is the sum of the cross products of consecutive edges (Newell's method),
// which is robust for nearly collinear corners; cost O(n) in the number of corners.
#include <kiv/ConvexPlanarOccluder>

#include <kiv/Vec3d>

namespace kiv {

namespace {

// Newell's normal: twice the polygon's area times its unit normal.
Vec3d newellNormal(const ConvexPlanarPolygon::VertexList& vertices)
{
    Vec3d normal(0.0, 0.0, 0.0);
    for (std::size_t i = 0; i < vertices.size(); ++i)
    {
        Vec3d a(vertices[i]);
        Vec3d b(vertices[(i + 1) % vertices.size()]);
        normal.x() += (a.y() - b.y()) * (a.z() + b.z());
        normal.y() += (a.z() - b.z()) * (a.x() + b.x());
        normal.z() += (a.x() - b.x()) * (a.y() + b.y());
    }
    return normal;
}

}

bool ConvexPlanarPolygon::valid() const
{
    if (_vertexList.size() < 3) return false;
    for (const Vec3& v : _vertexList) if (!v.valid()) return false;
    return newellNormal(_vertexList).length2() > 0.0;
}

Plane ConvexPlanarPolygon::computePlane() const
{
    if (!valid()) return Plane(0.0, 0.0, 0.0, 0.0);
    Vec3d normal = newellNormal(_vertexList);
    normal.normalize();
    Vec3d centroid(0.0, 0.0, 0.0);
    for (const Vec3& v : _vertexList) centroid += Vec3d(v);
    centroid /= static_cast<double>(_vertexList.size());
    return Plane(normal.x(), normal.y(), normal.z(), -(normal * centroid));
}

float ConvexPlanarPolygon::computeArea() const
{
    if (!valid()) return 0.0f;
    return static_cast<float>(newellNormal(_vertexList).length() * 0.5);
}

}
