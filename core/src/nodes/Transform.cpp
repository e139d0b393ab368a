// Transform: reference frames, the bound carried into the parent frame, and the matrices
// along a node path.
#include <kiv/Transform>

#include <kiv/Camera>
#include <kiv/Notify>

#include <algorithm>
#include <cmath>

namespace kiv {

namespace {

// Largest factor by which the upper 3x3 of m stretches any direction: the square root of
// the largest eigenvalue of A·Aᵀ (closed form for symmetric 3x3 matrices). Exact for
// rotations, scales and shears alike, so a sphere of radius r maps inside one of radius
// r times this factor.
double largestStretch(const Matrixd& m)
{
    double a[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            a[i][j] = m(i, 0) * m(j, 0) + m(i, 1) * m(j, 1) + m(i, 2) * m(j, 2);

    double p1 = a[0][1] * a[0][1] + a[0][2] * a[0][2] + a[1][2] * a[1][2];
    double q = (a[0][0] + a[1][1] + a[2][2]) / 3.0;
    double largest;
    if (p1 == 0.0)
    {
        largest = std::max(a[0][0], std::max(a[1][1], a[2][2]));
    }
    else
    {
        double p2 = (a[0][0] - q) * (a[0][0] - q) + (a[1][1] - q) * (a[1][1] - q) +
                    (a[2][2] - q) * (a[2][2] - q) + 2.0 * p1;
        double p = std::sqrt(p2 / 6.0);
        double b[3][3];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                b[i][j] = (a[i][j] - (i == j ? q : 0.0)) / p;
        double detB = b[0][0] * (b[1][1] * b[2][2] - b[1][2] * b[2][1]) -
                      b[0][1] * (b[1][0] * b[2][2] - b[1][2] * b[2][0]) +
                      b[0][2] * (b[1][0] * b[2][1] - b[1][1] * b[2][0]);
        double r = std::max(-1.0, std::min(1.0, detB / 2.0));
        double phi = std::acos(r) / 3.0;
        largest = q + 2.0 * p * std::cos(phi);
    }
    return std::sqrt(std::max(0.0, largest));
}

// Index of the first path entry the accumulation starts at: after the last camera that
// is absolute or a root, when cameras are ignored.
std::size_t firstAccumulatedNode(const NodeVisitor::NodePath& nodePath, bool ignoreCameras)
{
    if (!ignoreCameras) return 0;
    for (std::size_t i = nodePath.size(); i > 0; --i)
    {
        const Camera* camera = nodePath[i - 1] ? nodePath[i - 1]->asCamera() : nullptr;
        if (camera && (camera->getReferenceFrame() != Transform::RELATIVE_RF || camera->getNumParents() == 0))
            return i;
    }
    return 0;
}

void accumulateLocalToWorld(Matrixd& matrix, const NodeVisitor::NodePath& nodePath, bool ignoreCameras)
{
    for (std::size_t i = firstAccumulatedNode(nodePath, ignoreCameras); i < nodePath.size(); ++i)
    {
        const Node* node = nodePath[i];
        if (!node) continue;
        if (ignoreCameras && node->asCamera()) continue;
        if (const Transform* transform = node->asTransform()) transform->computeLocalToWorldMatrix(matrix, nullptr);
    }
}

void accumulateWorldToLocal(Matrixd& matrix, const NodeVisitor::NodePath& nodePath, bool ignoreCameras)
{
    for (std::size_t i = firstAccumulatedNode(nodePath, ignoreCameras); i < nodePath.size(); ++i)
    {
        const Node* node = nodePath[i];
        if (!node) continue;
        if (ignoreCameras && node->asCamera()) continue;
        if (const Transform* transform = node->asTransform()) transform->computeWorldToLocalMatrix(matrix, nullptr);
    }
}

}

Transform::Transform()
    : _referenceFrame(RELATIVE_RF)
{
}

Transform::Transform(const Transform& transform, const CopyOp& copyop)
    : Group(transform, copyop),
      _referenceFrame(transform._referenceFrame)
{
}

void Transform::setReferenceFrame(ReferenceFrame rf)
{
    if (_referenceFrame == rf) return;
    _referenceFrame = rf;
    dirtyBound();
}

bool Transform::computeLocalToWorldMatrix(Matrixd& matrix, NodeVisitor*) const
{
    if (_referenceFrame != RELATIVE_RF) matrix.makeIdentity();
    return true;
}

bool Transform::computeWorldToLocalMatrix(Matrixd& matrix, NodeVisitor*) const
{
    if (_referenceFrame != RELATIVE_RF) matrix.makeIdentity();
    return true;
}

BoundingSphere Transform::computeBound() const
{
    // The children's bounds are brought up to date in either frame (asking a root camera
    // for its bound refreshes the scene below it), but an absolute transform does not sit
    // in its parent's frame at all and so has no bound there.
    BoundingSphere bsphere = Group::computeBound();
    if (_referenceFrame != RELATIVE_RF) return BoundingSphere();
    if (!bsphere.valid()) return bsphere;

    Matrixd localToParent;
    computeLocalToWorldMatrix(localToParent, nullptr);

    Vec3d center = Vec3d(bsphere.center()) * localToParent;
    double radius = static_cast<double>(bsphere.radius()) * largestStretch(localToParent);
    return BoundingSphere(Vec3f(center), static_cast<float>(radius));
}

Matrixd computeLocalToWorld(const NodeVisitor::NodePath& nodePath, bool ignoreCameras)
{
    Matrixd matrix;
    accumulateLocalToWorld(matrix, nodePath, ignoreCameras);
    return matrix;
}

Matrixd computeWorldToLocal(const NodeVisitor::NodePath& nodePath, bool ignoreCameras)
{
    Matrixd matrix;
    accumulateWorldToLocal(matrix, nodePath, ignoreCameras);
    return matrix;
}

Matrixd computeLocalToEye(const Matrixd& modelview, const NodeVisitor::NodePath& nodePath, bool ignoreCameras)
{
    Matrixd matrix(modelview);
    accumulateLocalToWorld(matrix, nodePath, ignoreCameras);
    return matrix;
}

Matrixd computeEyeToLocal(const Matrixd& modelview, const NodeVisitor::NodePath& nodePath, bool ignoreCameras)
{
    Matrixd matrix;
    matrix.invert(modelview);
    accumulateWorldToLocal(matrix, nodePath, ignoreCameras);
    return matrix;
}

}
