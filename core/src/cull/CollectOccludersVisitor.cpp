// CollectOccludersVisitor: gathers the eye-space shadow volumes of the occluder nodes in view.
//
// The walk culls like a cull traversal (so occluders outside the frustum are skipped with
// their subtrees) and costs O(nodes visited + occluder corners). removeOccludedOccluders()
// compares every pair of collected occluders once: O(n^2 corners) for n occluders, which
// stays small because only a handful of occluders are kept.
#include <kiv/CollectOccludersVisitor>

#include <kiv/LOD>
#include <kiv/OccluderNode>
#include <kiv/Projection>
#include <kiv/Switch>
#include <kiv/Transform>

#include <iterator>
#include <vector>

namespace kiv {

CollectOccludersVisitor::CollectOccludersVisitor()
    : NodeVisitor(COLLECT_OCCLUDER_VISITOR, TRAVERSE_ACTIVE_CHILDREN),
      _minimumShadowOccluderVolume(0.005f),
      _maximumNumberOfActiveOccluders(10),
      _collectOccludersInsideOccluders(true),
      _occluderDepth(0)
{
}

CollectOccludersVisitor::~CollectOccludersVisitor()
{
}

void CollectOccludersVisitor::reset()
{
    CullStack::reset();
    _occluderSet.clear();
    _occluderDepth = 0;
}

float CollectOccludersVisitor::getDistanceToEyePoint(const Vec3& pos, bool withLODScale) const
{
    float d = (pos - getEyeLocal()).length();
    return withLODScale ? d * getLODScale() : d;
}

float CollectOccludersVisitor::getDistanceFromEyePoint(const Vec3& pos, bool withLODScale) const
{
    const MatrixStack& stack = getModelViewStack();
    if (stack.empty()) return 0.0f;
    const Matrixd& m = *stack.back();
    float d = static_cast<float>(-(pos.x() * m(0, 2) + pos.y() * m(1, 2) + pos.z() * m(2, 2) + m(3, 2)));
    return withLODScale ? d * getLODScale() : d;
}

float CollectOccludersVisitor::getDistanceToViewPoint(const Vec3& pos, bool withLODScale) const
{
    float d = (pos - getViewPointLocal()).length();
    return withLODScale ? d * getLODScale() : d;
}

void CollectOccludersVisitor::apply(Node& node)
{
    if (isCulled(node)) return;
    // Only subtrees that hold occluders are worth walking.
    if (!node.containsOccluderNodes()) return;
    pushCurrentMask();
    traverse(node);
    popCurrentMask();
}

void CollectOccludersVisitor::handleTransform(Transform& node)
{
    if (isCulled(node)) return;
    if (!node.containsOccluderNodes()) return;
    pushCurrentMask();
    RefMatrixd* matrix = createOrReuseMatrix(getModelViewMatrix() ? Matrixd(*getModelViewMatrix()) : Matrixd());
    node.computeLocalToWorldMatrix(*matrix, this);
    pushModelViewMatrix(matrix, node.getReferenceFrame());
    traverse(node);
    popModelViewMatrix();
    popCurrentMask();
}

void CollectOccludersVisitor::apply(Transform& node)
{
    handleTransform(node);
}

void CollectOccludersVisitor::apply(Projection& node)
{
    if (isCulled(node)) return;
    if (!node.containsOccluderNodes()) return;
    pushCurrentMask();
    pushProjectionMatrix(createOrReuseMatrix(node.getMatrix()));
    traverse(node);
    popProjectionMatrix();
    popCurrentMask();
}

void CollectOccludersVisitor::apply(Switch& node)
{
    apply(static_cast<Group&>(node));
}

void CollectOccludersVisitor::apply(LOD& node)
{
    apply(static_cast<Group&>(node));
}

void CollectOccludersVisitor::apply(OccluderNode& node)
{
    if (isCulled(node)) return;
    pushCurrentMask();

    const ConvexPlanarOccluder* occluder = node.getOccluder();
    RefMatrixd* modelview = getModelViewMatrix();
    if (occluder && modelview && (_collectOccludersInsideOccluders || _occluderDepth == 0))
    {
        // Only an occluder at least partly in view can hide anything in view.
        std::vector<Vec3> corners(occluder->getOccluder().getVertexList());
        if (!corners.empty() && getCurrentCullingSet().getFrustum().contains(corners))
        {
            ShadowVolumeOccluder svo;
            if (svo.computeOccluder(getNodePath(), *occluder, *modelview) &&
                svo.getVolume() >= _minimumShadowOccluderVolume)
            {
                _occluderSet.insert(svo);
            }
        }
    }

    ++_occluderDepth;
    traverse(node);
    --_occluderDepth;
    popCurrentMask();
}

void CollectOccludersVisitor::removeOccludedOccluders()
{
    if (_occluderSet.empty()) return;

    // Largest first: an occluder can only be hidden by one that comes before it.
    std::vector<ShadowVolumeOccluderSet::iterator> kept;
    for (ShadowVolumeOccluderSet::iterator it = _occluderSet.begin(); it != _occluderSet.end();)
    {
        const std::vector<Vec3>& corners = it->getOccluder().getReferenceVertexList();
        bool hidden = false;
        for (ShadowVolumeOccluderSet::iterator& larger : kept)
        {
            ShadowVolumeOccluder& occluder = const_cast<ShadowVolumeOccluder&>(*larger);
            if (occluder.contains(corners)) { hidden = true; break; }
        }
        if (hidden) it = _occluderSet.erase(it);
        else kept.push_back(it++);
    }

    while (_occluderSet.size() > _maximumNumberOfActiveOccluders)
        _occluderSet.erase(std::prev(_occluderSet.end()));
}

}
