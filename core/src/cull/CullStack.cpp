// CullStack: projection and model-view scopes of a cull traversal and their culling sets.
//
// A projection scope's culling set is the clip cube carried into eye space
// (Polytope::setAndTransformProvidingInverse with the projection), so every local culling
// set is that one carried on by the complete model-view matrix: O(planes + occluder planes)
// per push. Culling sets, matrices and stack slots are pooled; once a scene's deepest path
// has been walked, pushes and pops allocate nothing.
#include <kiv/CullStack>

#include <kiv/Notify>

#include <cmath>

namespace kiv {

namespace {

// The eye (the origin of eye space) in the frame of modelview: e with e · m = (0, 0, 0, w),
// i.e. the 3x3 system e · R = -t. False when R is singular or not finite.
bool computeEyeLocal(const Matrixd& m, Vec3& eye)
{
    double r[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r[i][j] = m(i, j);
    double t[3] = { -m(3, 0), -m(3, 1), -m(3, 2) };

    // Solve R^T e = t by Cramer's rule (column j of R^T is row j of R).
    double c00 = r[1][1] * r[2][2] - r[2][1] * r[1][2];
    double c01 = r[1][2] * r[2][0] - r[2][2] * r[1][0];
    double c02 = r[1][0] * r[2][1] - r[2][0] * r[1][1];
    double det = r[0][0] * c00 + r[0][1] * c01 + r[0][2] * c02;
    double rowScale = 1.0;
    for (int i = 0; i < 3; ++i)
        rowScale *= std::sqrt(r[i][0] * r[i][0] + r[i][1] * r[i][1] + r[i][2] * r[i][2]);
    if (!std::isfinite(det) || !(std::fabs(det) > 1e-12 * rowScale) || rowScale == 0.0) return false;

    // e = t · R^-1 (row vector), R^-1 = adj(R) / det.
    double inv[3][3];
    inv[0][0] = c00 / det;
    inv[1][0] = c01 / det;
    inv[2][0] = c02 / det;
    inv[0][1] = (r[0][2] * r[2][1] - r[0][1] * r[2][2]) / det;
    inv[1][1] = (r[0][0] * r[2][2] - r[0][2] * r[2][0]) / det;
    inv[2][1] = (r[0][1] * r[2][0] - r[0][0] * r[2][1]) / det;
    inv[0][2] = (r[0][1] * r[1][2] - r[0][2] * r[1][1]) / det;
    inv[1][2] = (r[0][2] * r[1][0] - r[0][0] * r[1][2]) / det;
    inv[2][2] = (r[0][0] * r[1][1] - r[0][1] * r[1][0]) / det;
    for (int j = 0; j < 3; ++j)
        eye[j] = static_cast<float>(t[0] * inv[0][j] + t[1] * inv[1][j] + t[2] * inv[2][j]);
    return eye.valid();
}

unsigned int farCornerOf(const Vec3& look)
{
    return (look.x() >= 0.0f ? 1u : 0u) | (look.y() >= 0.0f ? 2u : 0u) | (look.z() >= 0.0f ? 4u : 0u);
}

}

CullStack::CullStack()
    : _bbCornerNear(4u),
      _bbCornerFar(3u),
      _currentReuseMatrixIndex(0),
      _identity(new RefMatrixd()),
      _zeroVec(0.0f, 0.0f, 0.0f)
{
}

CullStack::CullStack(const CullStack& cs)
    : CullSettings(cs),
      _occluderList(cs._occluderList),
      _bbCornerNear(cs._bbCornerNear),
      _bbCornerFar(cs._bbCornerFar),
      _currentReuseMatrixIndex(0),
      _identity(new RefMatrixd()),
      _zeroVec(0.0f, 0.0f, 0.0f)
{
}

CullStack::~CullStack()
{
}

void CullStack::reset()
{
    _projectionStack.clear();
    _modelviewStack.clear();
    _viewportStack.clear();
    _referenceFrameStack.clear();
    _eyePointStack.clear();
    _viewPointStack.clear();
    while (!_modelviewCullingStack.empty()) popCullingSetFrom(_modelviewCullingStack);
    while (!_projectionCullingStack.empty()) popCullingSetFrom(_projectionCullingStack);
    _currentReuseMatrixIndex = 0;
}

void CullStack::pushViewport(Viewport* viewport)
{
    _viewportStack.push_back(viewport);
}

void CullStack::popViewport()
{
    if (_viewportStack.empty())
    {
        notify(WARN) << "CullStack::popViewport(): no viewport to pop." << std::endl;
        return;
    }
    _viewportStack.pop_back();
}

void CullStack::pushCullingSetOnto(CullingStack& stack)
{
    if (_spareCullingSets.empty())
    {
        stack.emplace_back();
    }
    else
    {
        stack.emplace_back(std::move(_spareCullingSets.back()));
        _spareCullingSets.pop_back();
    }
}

void CullStack::popCullingSetFrom(CullingStack& stack)
{
    _spareCullingSets.emplace_back(std::move(stack.back()));
    stack.pop_back();
}

Vec4 CullStack::computePixelSizeVector() const
{
    const RefMatrixd* projection = _projectionStack.empty() ? nullptr : _projectionStack.back().get();
    const Viewport* viewport = _viewportStack.empty() ? nullptr : _viewportStack.back().get();
    if (!projection || !viewport) return Vec4(0.0f, 0.0f, 0.0f, 0.0f);

    const Matrixd& p = *projection;
    // Pixels per eye-space unit at clip w = 1, along screen x and y; their mean square root
    // is the scale of a sphere's radius.
    double sx = 0.5 * viewport->width() * std::sqrt(p(0, 0) * p(0, 0) + p(1, 0) * p(1, 0) + p(2, 0) * p(2, 0));
    double sy = 0.5 * viewport->height() * std::sqrt(p(0, 1) * p(0, 1) + p(1, 1) * p(1, 1) + p(2, 1) * p(2, 1));
    double scale = std::sqrt(0.5 * (sx * sx + sy * sy));
    if (!(scale > 0.0) || !std::isfinite(scale)) return Vec4(0.0f, 0.0f, 0.0f, 0.0f);
    return Vec4(static_cast<float>(p(0, 3) / scale), static_cast<float>(p(1, 3) / scale),
                static_cast<float>(p(2, 3) / scale), static_cast<float>(p(3, 3) / scale));
}

void CullStack::pushProjectionMatrix(RefMatrixd* matrix)
{
    if (!matrix)
    {
        notify(WARN) << "CullStack::pushProjectionMatrix(): null matrix refused." << std::endl;
        return;
    }
    _projectionStack.push_back(matrix);

    pushCullingSetOnto(_projectionCullingStack);
    CullingSet& cs = _projectionCullingStack.back();

    CullingMode mode = getCullingMode();
    cs.setCullingMask(static_cast<CullingSet::Mask>(mode));
    cs.setSmallFeatureCullingPixelSize(getSmallFeatureCullingPixelSize());
    cs.setPixelSizeVector(computePixelSizeVector());

    // The clip cube carried into eye space: plane p_clip becomes P · p_clip.
    Polytope& frustum = cs.getFrustum();
    frustum.setToUnitFrustum((mode & NEAR_PLANE_CULLING) != 0, (mode & FAR_PLANE_CULLING) != 0);
    frustum.setAndTransformProvidingInverse(frustum, *matrix);

    cs.getStateFrustumList().clear();
    cs.getOccluderList() = _occluderList;

    pushCullingSet(false);
}

void CullStack::popProjectionMatrix()
{
    if (_projectionStack.empty())
    {
        notify(WARN) << "CullStack::popProjectionMatrix(): no projection matrix to pop." << std::endl;
        return;
    }
    _projectionStack.pop_back();
    popCullingSetFrom(_projectionCullingStack);
    popCullingSet();
}

void CullStack::pushCullingSet(bool inheritFrustumMask)
{
    if (_projectionCullingStack.empty())
    {
        // Outside any projection scope nothing is culled.
        pushCullingSetOnto(_modelviewCullingStack);
        CullingSet& cs = _modelviewCullingStack.back();
        cs = _emptyCullingSet;
        return;
    }

    const Matrixd& modelview = _modelviewStack.empty() ? static_cast<const Matrixd&>(*_identity) : *_modelviewStack.back();
    const CullingSet& projectionSet = _projectionCullingStack.back();

    // The pixel-size vector W moves like a plane (v_local · (M · W) = v_eye · W); dividing by
    // the matrix's scale keeps local radii comparable with eye-space ones.
    const Vec4& w = projectionSet.getPixelSizeVector();
    double local[4];
    for (int i = 0; i < 4; ++i)
        local[i] = modelview(i, 0) * w.x() + modelview(i, 1) * w.y() + modelview(i, 2) * w.z() + modelview(i, 3) * w.w();
    double scale2 = 0.0;
    for (int i = 0; i < 3; ++i)
        scale2 += modelview(i, 0) * modelview(i, 0) + modelview(i, 1) * modelview(i, 1) + modelview(i, 2) * modelview(i, 2);
    double scale = std::sqrt(scale2 / 3.0);
    Vec4 pixelSizeVector(0.0f, 0.0f, 0.0f, 0.0f);
    if (scale > 0.0 && std::isfinite(scale))
        pixelSizeVector.set(static_cast<float>(local[0] / scale), static_cast<float>(local[1] / scale),
                            static_cast<float>(local[2] / scale), static_cast<float>(local[3] / scale));

    // The occluders the enclosing frame has disabled (an occluder node's own subtree) stay
    // disabled in this frame. The enclosing set is found by index: the push may move it.
    bool hasEnclosing = !_modelviewCullingStack.empty();

    pushCullingSetOnto(_modelviewCullingStack);
    CullingSet& cs = _modelviewCullingStack.back();
    cs.set(projectionSet, modelview, pixelSizeVector);

    if (hasEnclosing)
    {
        const CullingSet& enclosing = _modelviewCullingStack[_modelviewCullingStack.size() - 2];

        // A relative frame lies inside the bound its transform was just tested with: the
        // frustum planes that bound was wholly inside need no test below it either. Both
        // sets come from the same projection scope, so their planes have the same indices.
        if (inheritFrustumMask &&
            enclosing.getFrustum().getPlaneList().size() == cs.getFrustum().getPlaneList().size())
        {
            cs.getFrustum().getCurrentMask() &= enclosing.getFrustum().getCurrentMask();
            cs.getFrustum().setResultMask(cs.getFrustum().getCurrentMask());
        }

        if (enclosing.getOccluderList().size() == cs.getOccluderList().size())
        {
            for (std::size_t i = 0; i < cs.getOccluderList().size(); ++i)
            {
                if (!enclosing.getOccluderList()[i].isActive())
                    cs.getOccluderList()[i].getOccluder().getCurrentMask() = 0u;
            }
        }
    }
}

void CullStack::popCullingSet()
{
    if (_modelviewCullingStack.empty()) return;
    popCullingSetFrom(_modelviewCullingStack);
}

void CullStack::updateBBCorners()
{
    if (_modelviewStack.empty()) return;
    _bbCornerFar = farCornerOf(getLookVectorLocal());
    _bbCornerNear = (~_bbCornerFar) & 7u;
}

Vec3 CullStack::getLookVectorLocal() const
{
    if (_modelviewStack.empty()) return Vec3(0.0f, 0.0f, -1.0f);
    const Matrixd& m = *_modelviewStack.back();
    return Vec3(static_cast<float>(-m(0, 2)), static_cast<float>(-m(1, 2)), static_cast<float>(-m(2, 2)));
}

void CullStack::pushModelViewMatrix(RefMatrixd* matrix, Transform::ReferenceFrame referenceFrame)
{
    if (!matrix)
    {
        notify(WARN) << "CullStack::pushModelViewMatrix(): null matrix refused." << std::endl;
        return;
    }
    _modelviewStack.push_back(matrix);
    _referenceFrameStack.push_back(referenceFrame);

    Vec3 eye(0.0f, 0.0f, 0.0f);
    if (!computeEyeLocal(*matrix, eye)) eye.set(0.0f, 0.0f, 0.0f);
    _eyePointStack.push_back(eye);
    _viewPointStack.push_back(eye);

    pushCullingSet(referenceFrame == Transform::RELATIVE_RF);
    updateBBCorners();
}

void CullStack::popModelViewMatrix()
{
    if (_modelviewStack.empty())
    {
        notify(WARN) << "CullStack::popModelViewMatrix(): no model-view matrix to pop." << std::endl;
        return;
    }
    _modelviewStack.pop_back();
    _referenceFrameStack.pop_back();
    _eyePointStack.pop_back();
    _viewPointStack.pop_back();
    popCullingSet();
    updateBBCorners();
}

RefMatrixd* CullStack::createOrReuseMatrix(const Matrixd& value)
{
    // Entries still held elsewhere (say by a leaf of another stage) are skipped, never
    // overwritten; they are tried again after the next reset().
    while (_currentReuseMatrixIndex < _reuseMatrixList.size())
    {
        const RefMatrixd* candidate = _reuseMatrixList[_currentReuseMatrixIndex].get();
        const int count = candidate->referenceCount();
        if (count <= 1 || count <= 1 + static_cast<int>(getNumOwnReferences(candidate))) break;
        ++_currentReuseMatrixIndex;
    }
    if (_currentReuseMatrixIndex < _reuseMatrixList.size())
    {
        RefMatrixd* matrix = _reuseMatrixList[_currentReuseMatrixIndex++].get();
        matrix->set(value);
        return matrix;
    }
    RefMatrixd* matrix = new RefMatrixd(value);
    _reuseMatrixList.push_back(matrix);
    ++_currentReuseMatrixIndex;
    return matrix;
}

unsigned int CullStack::getNumOwnReferences(const RefMatrixd*) const
{
    return 0;
}

bool CullStack::isCulled(const std::vector<Vec3>& vertices)
{
    return getCurrentCullingSet().isCulled(vertices);
}

void CullStack::pushCurrentMask()
{
    getCurrentCullingSet().pushCurrentMask();
}

void CullStack::popCurrentMask()
{
    getCurrentCullingSet().popCurrentMask();
}

void CullStack::disableAndPushOccludersCurrentMask(NodeVisitor::NodePath& nodePath)
{
    getCurrentCullingSet().disableAndPushOccludersCurrentMask(nodePath);
}

void CullStack::popOccludersCurrentMask(NodeVisitor::NodePath& nodePath)
{
    getCurrentCullingSet().popOccludersCurrentMask(nodePath);
}

}
