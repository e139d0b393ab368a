// LOD: per-child ranges kept aligned with the child list, and the choice of children
// from the visitor's distance to the centre.
#include <kiv/LOD>

#include <kiv/CullStack>
#include <kiv/Notify>

#include <algorithm>

namespace kiv {

LOD::LOD()
    : _centerMode(USE_BOUNDING_SPHERE_CENTER),
      _radius(-1.0f),
      _rangeMode(DISTANCE_FROM_EYE_POINT)
{
}

LOD::LOD(const LOD& lod, const CopyOp& copyop)
    : Group(lod, copyop),
      _centerMode(lod._centerMode),
      _userDefinedCenter(lod._userDefinedCenter),
      _radius(lod._radius),
      _rangeMode(lod._rangeMode),
      _rangeList(lod._rangeList)
{
}

void LOD::childInserted(unsigned int pos, unsigned int oldNumChildren)
{
    // A new child without a range set in advance gets the empty range at the end of the
    // previous maximum, so it stays hidden until setRange() gives it one.
    float maxRange = _rangeList.empty() ? 0.0f : _rangeList.back().second;
    if (pos < oldNumChildren)
    {
        if (pos <= _rangeList.size()) _rangeList.insert(_rangeList.begin() + pos, MinMaxPair(maxRange, maxRange));
        else _rangeList.resize(pos + 1, MinMaxPair(maxRange, maxRange));
    }
    else if (_rangeList.size() < _children.size())
    {
        _rangeList.resize(_children.size(), MinMaxPair(maxRange, maxRange));
    }
}

void LOD::childRemoved(unsigned int pos, unsigned int numRemoved)
{
    if (pos >= _rangeList.size()) return;
    unsigned int end = std::min<unsigned int>(pos + numRemoved, static_cast<unsigned int>(_rangeList.size()));
    _rangeList.erase(_rangeList.begin() + pos, _rangeList.begin() + end);
}

bool LOD::addChild(Node* child, float min, float max)
{
    unsigned int pos = getNumChildren();
    if (!Group::addChild(child)) return false;
    setRange(pos, min, max);
    return true;
}

void LOD::setRange(unsigned int childNo, float min, float max)
{
    if (min > max)
    {
        notify(WARN) << "LOD::setRange(" << childNo << ", " << min << ", " << max
                     << "): the minimum is above the maximum, the range is left unchanged" << std::endl;
        return;
    }
    if (childNo >= _rangeList.size()) _rangeList.resize(childNo + 1, MinMaxPair(min, min));
    _rangeList[childNo].first = min;
    _rangeList[childNo].second = max;
}

float LOD::computeRangeValue(NodeVisitor& nv) const
{
    if (_rangeMode == DISTANCE_FROM_EYE_POINT) return nv.getDistanceToEyePoint(getCenter(), true);

    // Size on screen needs the projection and viewport of a cull traversal (a CullStack);
    // other visitors know neither, and see the node at size 0: the children whose range
    // starts at 0. A larger LOD scale makes the node count as smaller.
    if (const CullStack* cullStack = dynamic_cast<const CullStack*>(&nv))
    {
        float scale = cullStack->getLODScale();
        float size = cullStack->clampedPixelSize(getBound());
        return scale > 0.0f ? size / scale : size;
    }
    return 0.0f;
}

void LOD::traverse(NodeVisitor& nv)
{
    if (nv.getTraversalMode() != NodeVisitor::TRAVERSE_ACTIVE_CHILDREN)
    {
        Group::traverse(nv);
        return;
    }

    float value = computeRangeValue(nv);
    unsigned int numChildren = std::min(getNumChildren(), getNumRanges());
    for (unsigned int i = 0; i < numChildren; ++i)
    {
        if (_rangeList[i].first <= value && value < _rangeList[i].second)
        {
            acceptChild(_children[i].get(), nv);
        }
    }
}

BoundingSphere LOD::computeBound() const
{
    if (_centerMode == USER_DEFINED_CENTER && _radius >= 0.0f) return BoundingSphere(_userDefinedCenter, _radius);
    return Group::computeBound();
}

}
