// The state graph: a tree mirroring the chains of StateSets on the paths to the drawables.
//
// Filing a drawable costs one map look-up per StateSet on its path (find_or_insert) and one
// vector append (addLeaf). Moving the state tracker between two leaves costs one pop per
// StateSet on the part of the old chain the new one does not share and one push per StateSet
// on the new chain's differing part, found by walking both chains up to their common
// ancestor: O(difference in depth + distance to the common ancestor), no allocation once the
// return path's buffer has grown to the tree's depth.

#include <kivUtil/StateGraph>

#include "DepthOrder.h"

#include <kiv/Notify>

#include <algorithm>
#include <cfloat>

namespace kivUtil {

StateGraph::StateGraph()
    : _parent(nullptr),
      _depth(0),
      _averageDistance(0.0f),
      _minimumDistance(0.0f),
      _dynamic(false)
{
}

StateGraph::StateGraph(StateGraph* parent, const kiv::StateSet* stateset)
    : _parent(parent),
      _stateset(stateset),
      _depth(0),
      _averageDistance(0.0f),
      _minimumDistance(0.0f),
      _dynamic(false)
{
    if (_parent) _depth = _parent->_depth + 1;

    if (_parent && _parent->_dynamic)
        _dynamic = true;
    else
        _dynamic = stateset && stateset->getDataVariance() == kiv::Object::DYNAMIC;
}

StateGraph::~StateGraph()
{
}

float StateGraph::getAverageDistance() const
{
    if (_averageDistance == FLT_MAX && !_leaves.empty())
    {
        _averageDistance = 0.0f;
        for (const auto& leaf : _leaves) _averageDistance += leaf->_depth;
        _averageDistance /= static_cast<float>(_leaves.size());
    }
    return _averageDistance;
}

float StateGraph::getMinimumDistance() const
{
    if (_minimumDistance == FLT_MAX && !_leaves.empty())
    {
        LeafList::const_iterator itr = _leaves.begin();
        _minimumDistance = (*itr)->_depth;
        for (++itr; itr != _leaves.end(); ++itr)
            if ((*itr)->_depth < _minimumDistance) _minimumDistance = (*itr)->_depth;
    }
    return _minimumDistance;
}

void StateGraph::sortFrontToBack()
{
    std::sort(_leaves.begin(), _leaves.end(),
              [](const kiv::ref_ptr<RenderLeaf>& a, const kiv::ref_ptr<RenderLeaf>& b)
              { return detail::nearerThan(a->_depth, b->_depth); });
}

void StateGraph::reset()
{
    _parent = nullptr;
    _stateset = nullptr;
    _depth = 0;
    _children.clear();
    _leaves.clear();
    _lastFoundStateSet = nullptr;
    _lastFoundChild = nullptr;
}

void StateGraph::clean()
{
    // clear() keeps the vectors' capacity, so refilling next frame allocates nothing.
    _leaves.clear();
    for (auto& child : _children) child.second->clean();
}

void StateGraph::prune()
{
    // Erase while walking: map iterators other than the erased one stay valid, so no list of
    // keys has to be built (and no allocation is made).
    for (ChildList::iterator itr = _children.begin(); itr != _children.end();)
    {
        itr->second->prune();
        if (itr->second->empty())
        {
            if (itr->second.get() == _lastFoundChild)
            {
                _lastFoundStateSet = nullptr;
                _lastFoundChild = nullptr;
            }
            itr = _children.erase(itr);
        }
        else
            ++itr;
    }
}

StateGraph* StateGraph::findOrInsertChild(const kiv::StateSet* stateset)
{
    ChildList::iterator itr = _children.lower_bound(stateset);
    if (itr != _children.end() && itr->first == stateset)
    {
        _lastFoundStateSet = stateset;
        _lastFoundChild = itr->second.get();
        _lastFoundNumChildren = _children.size();
        return _lastFoundChild;
    }

    if (!stateset)
    {
        // Kept as a node that adds no state, so that walking back up by _parent still pairs
        // with the walk down.
        kiv::notify(kiv::WARN) << "Warning: StateGraph::find_or_insert(): null StateSet, a child that adds no state is used."
                               << std::endl;
    }

    StateGraph* child = new StateGraph(this, stateset);
    _children.emplace_hint(itr, stateset, child);
    _lastFoundStateSet = stateset;
    _lastFoundChild = child;
    _lastFoundNumChildren = _children.size();
    return child;
}

void StateGraph::moveStateGraph(kiv::State& state, StateGraph* current, StateGraph* target)
{
    if (target == current || !target) return;

    if (current && current->_parent == target->_parent)
    {
        // Neighbours, the common case: one pop and one push.
        if (current->getStateSet()) state.popStateSet();
        if (target->getStateSet()) state.pushStateSet(target->getStateSet());
        return;
    }

    // The nodes to push, target first; walked backwards so the chain goes on root first. One
    // buffer per thread, grown to the deepest chain met, so the draw allocates nothing.
    thread_local std::vector<StateGraph*> returnPath;
    returnPath.clear();

    if (!current)
    {
        for (; target; target = target->_parent) returnPath.push_back(target);
    }
    else
    {
        while (current->_depth > target->_depth)
        {
            if (current->getStateSet()) state.popStateSet();
            current = current->_parent;
        }

        while (target->_depth > current->_depth)
        {
            returnPath.push_back(target);
            target = target->_parent;
        }

        // Same depth now: climb both until they meet (at the common ancestor, or above two roots).
        while (current != target)
        {
            if (current->getStateSet()) state.popStateSet();
            current = current->_parent;

            returnPath.push_back(target);
            target = target->_parent;
        }
    }

    for (std::vector<StateGraph*>::reverse_iterator itr = returnPath.rbegin(); itr != returnPath.rend(); ++itr)
    {
        const kiv::StateSet* ss = (*itr)->getStateSet();
        if (ss) state.pushStateSet(ss);
    }
}

void StateGraph::moveToRootStateGraph(kiv::State& state, StateGraph* current)
{
    for (; current; current = current->_parent)
        if (current->getStateSet()) state.popStateSet();
}

int StateGraph::numToPop(StateGraph* current)
{
    int count = 0;
    for (; current; current = current->_parent)
        if (current->getStateSet()) ++count;
    return count;
}

}
