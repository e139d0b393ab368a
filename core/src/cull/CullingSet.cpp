// CullingSet: frustum, small-feature, occluder and state-frustum tests in one frame.
//
// Each test is O(active planes) and allocates nothing; set() refills the target's lists in
// place, so the culling-set stacks of a cull traversal reach a steady size after the first
// frame and stay allocation-free afterwards.
#include <kiv/CullingSet>

#include <cfloat>
#include <cmath>

namespace kiv {

// Starts with every test switched off. The zero pixel-size vector also makes pixelSize() return
// FLT_MAX, so nothing would count as small even with that test enabled.
CullingSet::CullingSet()
    : _mask(NO_CULLING),
      _pixelSizeVector(0.0f, 0.0f, 0.0f, 0.0f),
      _smallFeatureCullingPixelSize(0.0f)
{
}

CullingSet::CullingSet(const CullingSet& cs)
    : _mask(cs._mask),
      _frustum(cs._frustum),
      _stateFrustumList(cs._stateFrustumList),
      _occluderList(cs._occluderList),
      _pixelSizeVector(cs._pixelSizeVector),
      _smallFeatureCullingPixelSize(cs._smallFeatureCullingPixelSize)
{
}

CullingSet& CullingSet::operator = (const CullingSet& cs)
{
    if (this == &cs) return *this;
    _mask = cs._mask;
    _frustum = cs._frustum;
    _stateFrustumList = cs._stateFrustumList;
    _occluderList = cs._occluderList;
    _pixelSizeVector = cs._pixelSizeVector;
    _smallFeatureCullingPixelSize = cs._smallFeatureCullingPixelSize;
    return *this;
}

CullingSet::~CullingSet()
{
}

// Derives this set from cs, given in the frame that matrix maps into. Planes can be carried back
// with the matrix itself, so no inverse is computed. The pixel-size vector is passed in ready-made
// because the caller must also divide it by the matrix's scale.
void CullingSet::set(const CullingSet& cs, const Matrixd& matrix, const Vec4& pixelSizeVector)
{
    _mask = cs._mask;
    _smallFeatureCullingPixelSize = cs._smallFeatureCullingPixelSize;
    _pixelSizeVector = pixelSizeVector;

    _frustum.setAndTransformProvidingInverse(cs._frustum, matrix);

    _stateFrustumList.resize(cs._stateFrustumList.size());
    for (std::size_t i = 0; i < cs._stateFrustumList.size(); ++i)
    {
        // The first member of the pair does not depend on the frame and is carried over as it is.
        _stateFrustumList[i].first = cs._stateFrustumList[i].first;
        _stateFrustumList[i].second.setAndTransformProvidingInverse(cs._stateFrustumList[i].second, matrix);
    }

    _occluderList.resize(cs._occluderList.size());
    for (std::size_t i = 0; i < cs._occluderList.size(); ++i)
        _occluderList[i].set(cs._occluderList[i], matrix);
}

void CullingSet::resetLists()
{
    _frustum.clear();
    _stateFrustumList.clear();
    _occluderList.clear();
}

float CullingSet::pixelSize(const Vec3& v, float radius) const
{
    // The vector acts like a plane: w is the number of units per pixel at v. With (0, 0, -0.01, 0)
    // and v = (0, 0, -100), w is 1, and a radius of 3 gives 2 * 3 / 1 = 6 pixels.
    float w = v * Vec3(_pixelSizeVector.x(), _pixelSizeVector.y(), _pixelSizeVector.z()) + _pixelSizeVector.w();
    // Covers points at or behind the eye, a zero vector and NaN, which a plain w <= 0 test would
    // let through. The huge result keeps such bounds from being culled as small.
    if (!(w > 0.0f)) return FLT_MAX;
    return 2.0f * radius / w;
}

float CullingSet::clampedPixelSize(const Vec3& v, float radius) const
{
    // w is positive whenever the division is reached, so a negative result can come just from a
    // negative radius.
    return std::fabs(pixelSize(v, radius));
}

void CullingSet::resetOccluderResultMasks()
{
    // Goes back to the planes still active in the enclosing scope, discarding what earlier tests
    // left in the result mask.
    for (ShadowVolumeOccluder& occluder : _occluderList)
        occluder.getOccluder().setResultMask(occluder.getOccluder().getCurrentMask());
}

bool CullingSet::isCulled(const std::vector<Vec3>& vertices)
{
    resetResultMasks();
    if ((_mask & VIEW_FRUSTUM_CULLING) && !_frustum.contains(vertices)) return true;
    if (_mask & SHADOW_OCCLUSION_CULLING)
    {
        // One occluder must hide all the vertices by itself; partial cover by several is not added
        // up.
        for (ShadowVolumeOccluder& occluder : _occluderList)
            if (occluder.contains(vertices)) return true;
    }
    return false;
}

bool CullingSet::isCulledBeyondFrustum(const BoundingBox& bb)
{
    // Treats the box as its enclosing sphere, with half the diagonal as radius: a 2 x 2 x 1 box
    // has diagonal 3 and radius 1.5. Neither the frustum nor the result masks are touched here.
    if ((_mask & SMALL_FEATURE_CULLING) &&
        pixelSize(bb.center(), 0.5f * (bb._max - bb._min).length()) < _smallFeatureCullingPixelSize)
        return true;
    if (_mask & SHADOW_OCCLUSION_CULLING)
    {
        for (ShadowVolumeOccluder& occluder : _occluderList)
            if (occluder.contains(bb)) return true;
    }
    return false;
}

bool CullingSet::isCulledBeyondFrustum(const BoundingSphere& bs)
{
    if ((_mask & SMALL_FEATURE_CULLING) && pixelSize(bs) < _smallFeatureCullingPixelSize) return true;
    if (_mask & SHADOW_OCCLUSION_CULLING)
    {
        for (ShadowVolumeOccluder& occluder : _occluderList)
            if (occluder.contains(bs)) return true;
    }
    return false;
}

// Pair each call with popCurrentMask() on the same set, and leave the occluder list unchanged in
// between, since the masks are saved per occluder.
void CullingSet::pushCurrentMask()
{
    _frustum.pushCurrentMask();
    for (ShadowVolumeOccluder& occluder : _occluderList) occluder.pushCurrentMask();
}

void CullingSet::popCurrentMask()
{
    _frustum.popCurrentMask();
    for (ShadowVolumeOccluder& occluder : _occluderList) occluder.popCurrentMask();
}

void CullingSet::disableAndPushOccludersCurrentMask(const NodeVisitor::NodePath& nodePath)
{
    for (ShadowVolumeOccluder& occluder : _occluderList)
    {
        // Occluders that do not match the path save their mask unchanged, because
        // popOccludersCurrentMask() pops every occluder without looking at the path.
        if (occluder.matchesNodePath(nodePath)) occluder.disableResultMasks();
        else occluder.getOccluder().getMaskStack().push_back(occluder.getOccluder().getCurrentMask());
    }
}

void CullingSet::popOccludersCurrentMask(const NodeVisitor::NodePath&)
{
    for (ShadowVolumeOccluder& occluder : _occluderList) occluder.popCurrentMask();
}

}
