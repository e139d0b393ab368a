// Node: parents, masks, callbacks, the cached bound and the counts of children that need
// update or event traversals, have culling disabled or contain occluders. Each count is
// kept incrementally: a node that flips one of these properties tells its parents, which
// adjust their count by one per parent entry and pass a flip of their own further up.
#include <kiv/Node>

#include <kiv/Geode>
#include <kiv/Group>
#include <kiv/NodeVisitor>
#include <kiv/Notify>
#include <kiv/OccluderNode>

#include <algorithm>

#include <mutex>

namespace kiv {

Node::Node()
    : _numChildrenRequiringUpdateTraversal(0),
      _numChildrenRequiringEventTraversal(0),
      _numChildrenWithOccluderNodes(0),
      _requiresUpdateTraversal(false),
      _selfRequiresUpdateTraversal(false),
      _nodeMask(0xFFFFFFFFu),
      _numChildrenWithCullingDisabled(0),
      _boundingSphereComputed(false),
      _cullingActive(true),
      _childCullDataValid(false)
{
}

Node::Node(const Node& node, const CopyOp& copyop)
    : Object(node, copyop),
      _numChildrenRequiringUpdateTraversal(0),
      _numChildrenRequiringEventTraversal(0),
      _numChildrenWithOccluderNodes(0),
      _requiresUpdateTraversal(false),
      _selfRequiresUpdateTraversal(false),
      _descriptions(node._descriptions),
      _initialBound(node._initialBound),
      _nodeMask(node._nodeMask),
      _numChildrenWithCullingDisabled(0),
      _boundingSphereComputed(false),
      _cullingActive(node._cullingActive),
      _childCullDataValid(false)
{
    setStateSet(copyop(node._stateset.get()));
    _updateCallback = copyop(node._updateCallback.get());
    _eventCallback = copyop(node._eventCallback.get());
    _cullCallback = copyop(node._cullCallback.get());
    // The copy has no parents or children yet, so this only sets its own flag.
    updateTraversalRequirementChanged();
}

Node::~Node()
{
    if (_stateset.valid()) _stateset->removeParent(this);
}

void Node::accept(NodeVisitor& nv)
{
    if (nv.validNodeMask(*this))
    {
        nv.pushOntoNodePath(this);
        nv.apply(*this);
        nv.popFromNodePath();
    }
}

void Node::ascend(NodeVisitor& nv)
{
    // A copy: a visitor may relink the node while walking up.
    ParentList parents(_parents);
    for (Group* parent : parents) parent->accept(nv);
}

Group* Node::getParent(unsigned int i)
{
    if (i >= _parents.size())
    {
        notify(WARN) << "Node::getParent(" << i << "): index out of range, the node has "
                     << _parents.size() << " parents" << std::endl;
        return nullptr;
    }
    return _parents[i];
}

const Group* Node::getParent(unsigned int i) const
{
    return const_cast<Node*>(this)->getParent(i);
}

void Node::addParent(Group* parent)
{
    _parents.push_back(parent);
}

void Node::removeParent(Group* parent)
{
    ParentList::iterator itr = std::find(_parents.begin(), _parents.end(), parent);
    if (itr != _parents.end()) _parents.erase(itr);
}

void Node::setNodeMask(NodeMask nm)
{
    if (_nodeMask == nm) return;
    _nodeMask = nm;
    childCullDataChanged();
}

void Node::setCullCallback(NodeCallback* nc)
{
    if (_cullCallback == nc) return;
    _cullCallback = nc;
    childCullDataChanged();
}

void Node::childCullDataChanged()
{
    for (Group* parent : _parents) parent->_childCullDataValid.store(false, std::memory_order_relaxed);
}

void Node::setStateSet(StateSet* stateset)
{
    if (_stateset == stateset) return;
    childCullDataChanged();

    // Keep the old state set alive until it has forgotten this node.
    ref_ptr<StateSet> previous = _stateset;
    if (previous.valid()) previous->removeParent(this);
    _stateset = stateset;
    if (_stateset.valid()) _stateset->addParent(this);

    updateTraversalRequirementChanged();
}

StateSet* Node::getOrCreateStateSet()
{
    if (!_stateset) setStateSet(new StateSet);
    return _stateset.get();
}

void Node::setUpdateCallback(NodeCallback* nc)
{
    if (_updateCallback == nc) return;
    _updateCallback = nc;
    updateTraversalRequirementChanged();
}

void Node::addUpdateCallback(NodeCallback* nc)
{
    if (!nc) return;
    if (!_updateCallback) setUpdateCallback(nc);
    else _updateCallback->addNestedCallback(nc);
}

void Node::removeUpdateCallback(NodeCallback* nc)
{
    if (!nc || !_updateCallback) return;
    if (_updateCallback == nc)
    {
        ref_ptr<NodeCallback> nested = nc->getNestedCallback();
        nc->setNestedCallback(nullptr);
        setUpdateCallback(nested.get());
    }
    else
    {
        _updateCallback->removeNestedCallback(nc);
    }
}

void Node::setEventCallback(NodeCallback* nc)
{
    if (_eventCallback == nc) return;
    bool before = requiresEventTraversalForParents();
    _eventCallback = nc;
    eventTraversalRequirementChanged(before);
}

void Node::updateTraversalRequirementChanged()
{
    // A geode counts its drawables rather than child nodes.
    if (Geode* geode = asGeode()) geode->recountDrawablesRequiringUpdateTraversal();

    bool now = _updateCallback.valid() || _selfRequiresUpdateTraversal ||
               (_stateset.valid() && _stateset->requiresUpdateTraversal()) ||
               _numChildrenRequiringUpdateTraversal > 0;
    if (now == _requiresUpdateTraversal) return;
    _requiresUpdateTraversal = now;

    // One step per parent entry: a group holding this node twice counts it twice.
    for (Group* parent : _parents)
    {
        if (now) ++parent->_numChildrenRequiringUpdateTraversal;
        else if (parent->_numChildrenRequiringUpdateTraversal > 0) --parent->_numChildrenRequiringUpdateTraversal;
        parent->updateTraversalRequirementChanged();
    }
}

void Node::eventTraversalRequirementChanged(bool before)
{
    bool now = requiresEventTraversalForParents();
    if (now == before) return;
    for (Group* parent : _parents)
    {
        bool parentBefore = parent->requiresEventTraversalForParents();
        if (now) ++parent->_numChildrenRequiringEventTraversal;
        else if (parent->_numChildrenRequiringEventTraversal > 0) --parent->_numChildrenRequiringEventTraversal;
        parent->eventTraversalRequirementChanged(parentBefore);
    }
}

void Node::setCullingActive(bool active)
{
    if (_cullingActive == active) return;
    bool before = isCullingDisabledForParents();
    _cullingActive = active;
    childCullDataChanged();
    cullingDisabledChanged(before);
}

void Node::cullingDisabledChanged(bool before)
{
    bool now = isCullingDisabledForParents();
    if (now == before) return;
    childCullDataChanged();
    for (Group* parent : _parents)
    {
        bool parentBefore = parent->isCullingDisabledForParents();
        if (now) ++parent->_numChildrenWithCullingDisabled;
        else if (parent->_numChildrenWithCullingDisabled > 0) --parent->_numChildrenWithCullingDisabled;
        parent->cullingDisabledChanged(parentBefore);
    }
}

bool Node::containsOccludersForParents() const
{
    return _numChildrenWithOccluderNodes > 0 || dynamic_cast<const OccluderNode*>(this) != nullptr;
}

bool Node::containsOccluderNodes() const
{
    return containsOccludersForParents();
}

void Node::occludersChanged(bool before)
{
    bool now = containsOccludersForParents();
    if (now == before) return;
    for (Group* parent : _parents)
    {
        bool parentBefore = parent->containsOccludersForParents();
        if (now) ++parent->_numChildrenWithOccluderNodes;
        else if (parent->_numChildrenWithOccluderNodes > 0) --parent->_numChildrenWithOccluderNodes;
        parent->occludersChanged(parentBefore);
    }
}

const std::string& Node::getDescription(unsigned int i) const
{
    static const std::string s_empty;
    return i < _descriptions.size() ? _descriptions[i] : s_empty;
}

namespace {

std::recursive_mutex& boundComputationMutex()
{
    static std::recursive_mutex s_mutex;
    return s_mutex;
}

}

void Node::computeBoundOnce() const
{
    // One process-wide lock for every lazy node bound: a computation recurses into
    // children, and a single recursive lock cannot deadlock (drawables have a lock of their
    // own, always taken inside this one, never around it). It is only taken
    // while a bound is stale.
    std::lock_guard<std::recursive_mutex> lock(boundComputationMutex());
    if (_boundingSphereComputed.load(std::memory_order_relaxed)) return;
    BoundingSphere bound = _initialBound;
    BoundingSphere computed = computeBound();
    if (computed.valid()) bound.expandBy(computed);
    _boundingSphere = bound;
    _boundingSphereComputed.store(true, std::memory_order_release);
}

void Node::dirtyBound()
{
    // A group's copy of its children's cull data goes with its bound: it is only built while
    // the group's bound is computed, so a child's change that dirties the bound reaches it.
    _childCullDataValid.store(false, std::memory_order_relaxed);
    // An ancestor's bound can only be cached while this one is, so the walk stops at the
    // first node that is already dirty.
    if (!_boundingSphereComputed.load(std::memory_order_relaxed)) return;
    _boundingSphereComputed.store(false, std::memory_order_relaxed);
    for (Group* parent : _parents) parent->dirtyBound();
}

BoundingSphere Node::computeBound() const
{
    return BoundingSphere();
}

void Node::releaseGLObjects(State* state) const
{
    if (_stateset.valid()) _stateset->releaseGLObjects(state);
    if (_updateCallback.valid()) _updateCallback->releaseGLObjects(state);
    if (_eventCallback.valid()) _eventCallback->releaseGLObjects(state);
    if (_cullCallback.valid()) _cullCallback->releaseGLObjects(state);
}

void Node::resizeGLObjectBuffers(unsigned int maxSize)
{
    if (_stateset.valid()) _stateset->resizeGLObjectBuffers(maxSize);
    if (_updateCallback.valid()) _updateCallback->resizeGLObjectBuffers(maxSize);
    if (_eventCallback.valid()) _eventCallback->resizeGLObjectBuffers(maxSize);
    if (_cullCallback.valid()) _cullCallback->resizeGLObjectBuffers(maxSize);
}

}
