// OccluderNode: a group carrying an occluder polygon.
#include <kiv/OccluderNode>

namespace kiv {

// Widens the group's bound by the occluder's vertices, so the polygon counts even without
// children.
OccluderNode::OccluderNode()
{
}

OccluderNode::OccluderNode(const OccluderNode& node, const CopyOp& copyop)
    : Group(node, copyop)
{
    // The copy is requested as a plain Object, so the result must be cast back.
    if (node._occluder.valid())
        _occluder = dynamic_cast<ConvexPlanarOccluder*>(copyop(static_cast<const Object*>(node._occluder.get())));
}

BoundingSphere OccluderNode::computeBound() const
{
    BoundingSphere bsphere = Group::computeBound();
    if (_occluder.valid())
    {
        BoundingBox bb;
        for (const Vec3& v : _occluder->getOccluder().getVertexList()) bb.expandBy(v);
        // A polygon without vertices adds nothing.
        if (bb.valid()) bsphere.expandBy(bb);
    }
    return bsphere;
}

}
