// Group: the child list and its bookkeeping (parent links, cached bounds and the counts
// Node keeps for update and event traversals, culling and occluders).
#include <kiv/Group>

#include <kiv/Geode>

#include <kiv/BoundingBox>
#include <kiv/Notify>

#include <algorithm>
#include <mutex>
#include <typeinfo>

namespace kiv {

Group::Group()
{
}

Group::Group(const Group& group, const CopyOp& copyop)
    : Node(group, copyop)
{
    _children.reserve(group._children.size());
    for (const ref_ptr<Node>& child : group._children)
    {
        Node* copy = copyop(child.get());
        if (copy) addChild(copy);
    }
}

Group::~Group()
{
    for (const ref_ptr<Node>& child : _children)
    {
        if (child.valid()) child->removeParent(this);
    }
}

namespace {

// A scene walk is bound by memory latency: every node, its drawable list and its drawables
// are separate heap objects. Asking for them a few children ahead lets those loads overlap
// with the work on the current child. Prefetches are hints: they never fault.
// Three stages, each reading only what an earlier stage brought in: the node, then a
// geode's drawable list, then its first drawable.
const unsigned int kPrefetchNodeDistance = 6;
const unsigned int kPrefetchListDistance = 4;
const unsigned int kPrefetchDrawableDistance = 2;

}

void Group::prefetchChildrenAfter(unsigned int i) const
{
    // Only the lines a cull reads are asked for: the first (the virtual table pointer) and
    // the two holding the fields Node keeps side by side at its end, which run on into a
    // group's child list and a geode's drawable list; of a drawable, the line of its data
    // variance and the one of its bound.
    auto prefetchNode = [](const Node* node) {
        __builtin_prefetch(node);
        __builtin_prefetch(&node->_nodeMask);
        __builtin_prefetch(reinterpret_cast<const char*>(&node->_nodeMask) + 64);
    };
    auto prefetchDrawableList = [](const Node* node) {
        if (const Geode* geode = node->asGeode())
            if (!geode->getDrawableList().empty()) __builtin_prefetch(geode->getDrawableList().data());
    };
    auto prefetchFirstDrawable = [](const Node* node) {
        if (const Geode* geode = node->asGeode())
        {
            if (geode->getDrawableList().empty()) return;
            const Drawable* drawable = geode->getDrawableList()[0].get();
            if (!drawable) return;
            __builtin_prefetch(reinterpret_cast<const char*>(&drawable->_stateset) - 16);
            __builtin_prefetch(&drawable->_boundingBoxComputed);
        }
    };
    const std::size_t numChildren = _children.size();
    if (i + kPrefetchNodeDistance < numChildren) prefetchNode(_children[i + kPrefetchNodeDistance].get());
    if (i + kPrefetchListDistance < numChildren) prefetchDrawableList(_children[i + kPrefetchListDistance].get());
    if (i + kPrefetchDrawableDistance < numChildren) prefetchFirstDrawable(_children[i + kPrefetchDrawableDistance].get());
}

void Group::buildChildCullData() const
{
    // One lock for all groups: it is only taken while some group's data is stale. Bounds are
    // computed inside it (under their own lock, never taken around this one).
    static std::mutex s_mutex;
    std::lock_guard<std::mutex> lock(s_mutex);
    if (_childCullDataValid.load(std::memory_order_relaxed)) return;

    // The group's own bound is brought up to date first: a child's change only reaches this
    // data through the group's bound going stale (see Node::dirtyBound()).
    getBound();

    // Refilled in place: a group rebuilt frame after frame (a moving child) allocates nothing.
    _childCullData.clear();
    _childCullData.reserve(_children.size());
    for (const ref_ptr<Node>& childRef : _children)
    {
        Node* child = childRef.get();
        ChildCullData data;
        data.node = child;
        data.drawable = nullptr;
        data.stateset = child->getStateSet();
        data.bound = child->getBound();
        data.nodeMask = child->getNodeMask();
        data.kind = ChildCullData::OTHER_CHILD;
        data.cullingActive = child->isCullingActive();
        data.drawableHasCullCallback = false;
        data.drawableDynamic = false;
        data.drawableStateSet = nullptr;
        data.cullLines[0] = child;
        data.cullLines[1] = &child->_nodeMask;
        if (typeid(*child) == typeid(Geode))
        {
            const Geode* geode = static_cast<const Geode*>(child);
            data.kind = ChildCullData::GEODE;
            if (!child->getCullCallback() && geode->getNumDrawables() == 1 && geode->getDrawableList()[0].valid())
            {
                data.kind = ChildCullData::SINGLE_DRAWABLE_GEODE;
                const Drawable* drawable = geode->getDrawableList()[0].get();
                data.drawable = const_cast<Drawable*>(drawable);
                data.drawableBound = drawable->getBound();
                data.drawableStateSet = drawable->getStateSet();
                data.drawableHasCullCallback = drawable->getCullCallback() != nullptr;
                data.drawableDynamic = drawable->getDataVariance() == Object::DYNAMIC;
                // Nothing of the geode or the drawable is read unless a callback runs.
                data.cullLines[0] = nullptr;
                data.cullLines[1] = nullptr;
            }
        }
        _childCullData.push_back(data);
    }
    _childCullDataValid.store(true, std::memory_order_release);
}

void Group::traverse(NodeVisitor& nv)
{
    // By index, so a visitor or callback may edit the child list without invalidating the
    // walk (acceptChild() says when the child itself is held).
    for (unsigned int i = 0; i < _children.size(); ++i)
    {
        prefetchChildrenAfter(i);
        acceptChild(_children[i].get(), nv);
    }
}

bool Group::wouldCreateCycle(const Node* node) const
{
    if (node == this) return true;
    // Walk up from this group: the node must not be one of its ancestors.
    std::vector<const Node*> pending(_parents.begin(), _parents.end());
    std::vector<const Node*> visited;
    while (!pending.empty())
    {
        const Node* current = pending.back();
        pending.pop_back();
        if (current == node) return true;
        if (std::find(visited.begin(), visited.end(), current) != visited.end()) continue;
        visited.push_back(current);
        const ParentList& parents = current->getParentList();
        pending.insert(pending.end(), parents.begin(), parents.end());
    }
    return false;
}

void Group::linkChild(Node* child)
{
    child->addParent(this);

    if (child->requiresUpdateTraversal())
    {
        ++_numChildrenRequiringUpdateTraversal;
        updateTraversalRequirementChanged();
    }
    if (child->requiresEventTraversalForParents())
    {
        bool before = requiresEventTraversalForParents();
        ++_numChildrenRequiringEventTraversal;
        eventTraversalRequirementChanged(before);
    }
    if (child->isCullingDisabledForParents())
    {
        bool before = isCullingDisabledForParents();
        ++_numChildrenWithCullingDisabled;
        cullingDisabledChanged(before);
    }
    if (child->containsOccludersForParents())
    {
        bool before = containsOccludersForParents();
        ++_numChildrenWithOccluderNodes;
        occludersChanged(before);
    }

    dirtyBound();
}

void Group::unlinkChild(Node* child)
{
    child->removeParent(this);

    if (child->requiresUpdateTraversal() && _numChildrenRequiringUpdateTraversal > 0)
    {
        --_numChildrenRequiringUpdateTraversal;
        updateTraversalRequirementChanged();
    }
    if (child->requiresEventTraversalForParents() && _numChildrenRequiringEventTraversal > 0)
    {
        bool before = requiresEventTraversalForParents();
        --_numChildrenRequiringEventTraversal;
        eventTraversalRequirementChanged(before);
    }
    if (child->isCullingDisabledForParents() && _numChildrenWithCullingDisabled > 0)
    {
        bool before = isCullingDisabledForParents();
        --_numChildrenWithCullingDisabled;
        cullingDisabledChanged(before);
    }
    if (child->containsOccludersForParents() && _numChildrenWithOccluderNodes > 0)
    {
        bool before = containsOccludersForParents();
        --_numChildrenWithOccluderNodes;
        occludersChanged(before);
    }

    dirtyBound();
}

bool Group::addChild(Node* child)
{
    return insertChild(getNumChildren(), child);
}

bool Group::insertChild(unsigned int index, Node* child)
{
    if (!child)
    {
        notify(WARN) << "Group::insertChild(): a null child is refused" << std::endl;
        return false;
    }
    if (wouldCreateCycle(child))
    {
        notify(WARN) << "Group::insertChild(): refused to add the group '" << child->getName()
                     << "' below itself, it would make a cycle" << std::endl;
        return false;
    }

    unsigned int oldNumChildren = getNumChildren();
    unsigned int pos = std::min(index, oldNumChildren);
    _children.insert(_children.begin() + pos, ref_ptr<Node>(child));
    linkChild(child);
    childInserted(pos, oldNumChildren);
    return true;
}

bool Group::removeChild(Node* child)
{
    unsigned int pos = getChildIndex(child);
    if (pos >= _children.size()) return false;
    return removeChildren(pos, 1);
}

bool Group::removeChildren(unsigned int pos, unsigned int numChildrenToRemove)
{
    if (numChildrenToRemove == 0) return false;
    if (pos >= _children.size())
    {
        notify(WARN) << "Group::removeChildren(" << pos << ", " << numChildrenToRemove
                     << "): position out of range, the group has " << _children.size()
                     << " children" << std::endl;
        return false;
    }

    unsigned int end = pos + std::min(numChildrenToRemove, getNumChildren() - pos);
    // Keep the removed children alive until they are unlinked.
    NodeList removed(_children.begin() + pos, _children.begin() + end);
    _children.erase(_children.begin() + pos, _children.begin() + end);
    for (const ref_ptr<Node>& child : removed) unlinkChild(child.get());
    childRemoved(pos, end - pos);
    return true;
}

bool Group::replaceChild(Node* origChild, Node* newChild)
{
    if (!newChild)
    {
        notify(WARN) << "Group::replaceChild(): a null child is refused" << std::endl;
        return false;
    }
    if (origChild == newChild) return false;
    if (wouldCreateCycle(newChild))
    {
        notify(WARN) << "Group::replaceChild(): refused to put the group '" << newChild->getName()
                     << "' below itself, it would make a cycle" << std::endl;
        return false;
    }

    bool replaced = false;
    ref_ptr<Node> keep = origChild;
    for (unsigned int i = 0; i < _children.size(); ++i)
    {
        if (_children[i] == origChild)
        {
            _children[i] = newChild;
            unlinkChild(origChild);
            linkChild(newChild);
            replaced = true;
        }
    }
    return replaced;
}

bool Group::setChild(unsigned int i, Node* node)
{
    if (i >= _children.size())
    {
        notify(WARN) << "Group::setChild(" << i << "): index out of range, the group has "
                     << _children.size() << " children" << std::endl;
        return false;
    }
    if (!node)
    {
        notify(WARN) << "Group::setChild(): a null child is refused" << std::endl;
        return false;
    }
    if (_children[i] == node) return true;
    if (wouldCreateCycle(node))
    {
        notify(WARN) << "Group::setChild(): refused to put the group '" << node->getName()
                     << "' below itself, it would make a cycle" << std::endl;
        return false;
    }

    ref_ptr<Node> previous = _children[i];
    _children[i] = node;
    unlinkChild(previous.get());
    linkChild(node);
    return true;
}

bool Group::containsNode(const Node* node) const
{
    return getChildIndex(node) < _children.size();
}

unsigned int Group::getChildIndex(const Node* node) const
{
    for (unsigned int i = 0; i < _children.size(); ++i)
    {
        if (_children[i] == node) return i;
    }
    return getNumChildren();
}

BoundingSphere Group::computeBound() const
{
    // Centre: the middle of the box around the children's centres; radius: enough to hold
    // every child's sphere. Children without a valid bound do not contribute.
    BoundingSphere bsphere;
    BoundingBox bb;
    for (const ref_ptr<Node>& child : _children)
    {
        const BoundingSphere& bs = child->getBound();
        if (bs.valid()) bb.expandBy(bs.center());
    }
    if (!bb.valid()) return bsphere;

    bsphere.set(bb.center(), 0.0f);
    for (const ref_ptr<Node>& child : _children)
    {
        const BoundingSphere& bs = child->getBound();
        if (bs.valid()) bsphere.expandRadiusBy(bs);
    }
    return bsphere;
}

void Group::releaseGLObjects(State* state) const
{
    Node::releaseGLObjects(state);
    for (const ref_ptr<Node>& child : _children) child->releaseGLObjects(state);
}

void Group::resizeGLObjectBuffers(unsigned int maxSize)
{
    Node::resizeGLObjectBuffers(maxSize);
    for (const ref_ptr<Node>& child : _children) child->resizeGLObjectBuffers(maxSize);
}

}
