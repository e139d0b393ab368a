// Plane tests against point lists and the plane transforms. A plane's coefficients form a
// column vector c with p * c == distance for a row point p = (x, y, z, 1); moving points by
// T (p' = p * T) keeps p' * (T^-1 * c) == p * c, so the plane moves by the inverse matrix.

#include <kiv/Plane>
#include <kiv/Notify>

namespace kiv {

namespace {

template<class VertexList>
int intersectVertices(const Plane& plane, const VertexList& vertices)
{
    if (vertices.empty()) return -1;

    int numAbove = 0, numBelow = 0, numOn = 0;
    for (const auto& v : vertices)
    {
        double d = plane.distance(v);
        if (d > 0.0) ++numAbove;
        else if (d < 0.0) ++numBelow;
        else ++numOn;
    }
    if (numBelow == 0 && numOn == 0) return 1;
    if (numAbove == 0 && numOn == 0) return -1;
    return 0;
}

}

int Plane::intersect(const std::vector<Vec3f>& vertices) const
{
    return intersectVertices(*this, vertices);
}

int Plane::intersect(const std::vector<Vec3d>& vertices) const
{
    return intersectVertices(*this, vertices);
}

void Plane::transform(const Matrixd& matrix)
{
    Matrixd inverse;
    if (!inverse.invert(matrix))
    {
        notify(WARN) << "Plane::transform(): singular matrix; plane left unchanged." << std::endl;
        return;
    }
    transformProvidingInverse(inverse);
}

void Plane::transformProvidingInverse(const Matrixd& inverse)
{
    Vec4d c = inverse * asVec4();
    set(c);
    makeUnitLength();
    calculateUpperLowerBBCorners();
}

}
