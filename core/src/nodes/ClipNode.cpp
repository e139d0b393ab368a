// ClipNode: the clip planes a group places in the scene.
#include <kiv/ClipNode>

#include <kiv/Notify>
#include <kiv/StateSet>

#include <algorithm>

namespace kiv {

// Holds a list of clip planes and switches their modes in a StateSet. Planes arrive one at a time
// through addClipPlane(), which refuses nulls and duplicates, or as a set of six from
// createClipBox(), which replaces the whole list. setLocalStateSetModes() applies the modes to the
// node's own StateSet, and setStateSetModes() to one the caller supplies.
ClipNode::ClipNode()
    : _referenceFrame(RELATIVE_RF)
{
}

ClipNode::ClipNode(const ClipNode& cn, const CopyOp& copyop)
    : Group(cn, copyop),
      _referenceFrame(cn._referenceFrame)
{
    for (const ref_ptr<ClipPlane>& plane : cn._planes)
    {
        // The cast to StateAttribute picks the CopyOp overload, so the result has to be cast back.
        // A null result is left out of the list.
        ClipPlane* copy = dynamic_cast<ClipPlane*>(copyop(static_cast<const StateAttribute*>(plane.get())));
        if (copy) _planes.push_back(copy);
    }
}

ClipNode::~ClipNode()
{
}

void ClipNode::createClipBox(const BoundingBox& bb, unsigned int clipPlaneNumberBase)
{
    // Returning before the clear leaves the existing planes in place when the box is invalid.
    if (!bb.valid())
    {
        notify(WARN) << "ClipNode::createClipBox(): the box is not valid, no planes are made" << std::endl;
        return;
    }
    // Each plane keeps the side facing the inside of the box.
    _planes.clear();
    // A point is kept where a*x + b*y + c*z + d >= 0. With xMin 2 and xMax 5, the first pair gives
    // x - 2 >= 0 and 5 - x >= 0, so x stays within 2 to 5.
    _planes.push_back(new ClipPlane(clipPlaneNumberBase + 0, 1.0, 0.0, 0.0, -bb.xMin()));
    _planes.push_back(new ClipPlane(clipPlaneNumberBase + 1, -1.0, 0.0, 0.0, bb.xMax()));
    _planes.push_back(new ClipPlane(clipPlaneNumberBase + 2, 0.0, 1.0, 0.0, -bb.yMin()));
    _planes.push_back(new ClipPlane(clipPlaneNumberBase + 3, 0.0, -1.0, 0.0, bb.yMax()));
    _planes.push_back(new ClipPlane(clipPlaneNumberBase + 4, 0.0, 0.0, 1.0, -bb.zMin()));
    _planes.push_back(new ClipPlane(clipPlaneNumberBase + 5, 0.0, 0.0, -1.0, bb.zMax()));
}

bool ClipNode::addClipPlane(ClipPlane* clipplane)
{
    if (!clipplane)
    {
        notify(WARN) << "ClipNode::addClipPlane(): a null plane is refused" << std::endl;
        return false;
    }
    if (std::find(_planes.begin(), _planes.end(), clipplane) != _planes.end()) return false;
    _planes.push_back(clipplane);
    return true;
}

bool ClipNode::removeClipPlane(ClipPlane* clipplane)
{
    ClipPlaneList::iterator itr = std::find(_planes.begin(), _planes.end(), clipplane);
    if (itr == _planes.end()) return false;
    _planes.erase(itr);
    return true;
}

bool ClipNode::removeClipPlane(unsigned int pos)
{
    if (pos >= _planes.size()) return false;
    _planes.erase(_planes.begin() + pos);
    return true;
}

void ClipNode::setStateSetModes(StateSet& stateset, unsigned int value) const
{
    for (const ref_ptr<ClipPlane>& plane : _planes) stateset.setAssociatedModes(plane.get(), value);
}

void ClipNode::setLocalStateSetModes(unsigned int value)
{
    setStateSetModes(*getOrCreateStateSet(), value);
}

}
