// Base of the state attributes: parent bookkeeping and update/event callbacks. The callback
// setters keep the parents' counts of children needing an update or event traversal right,
// so that nodes holding those state sets are visited by the update traversal.
#include <kiv/StateAttribute>
#include <kiv/StateSet>

#include <algorithm>

namespace kiv {

StateAttribute::StateAttribute()
{
}

StateAttribute::StateAttribute(const StateAttribute& sa, const CopyOp& copyop)
    : Object(sa, copyop),
      _updateCallback(sa._updateCallback),
      _eventCallback(sa._eventCallback)
{
    // Callbacks are shared between copies; parents are never copied (the copy belongs to no
    // state set yet).
}

StateAttribute::~StateAttribute()
{
}

void StateAttribute::addParent(StateSet* stateset)
{
    if (stateset) _parentList.push_back(stateset);
}

void StateAttribute::removeParent(StateSet* stateset)
{
    ParentList::iterator itr = std::find(_parentList.begin(), _parentList.end(), stateset);
    if (itr != _parentList.end()) _parentList.erase(itr);
}

void StateAttribute::setUpdateCallback(Callback* uc)
{
    if (_updateCallback.get() == uc) return;

    int delta = 0;
    if (_updateCallback.valid() && !uc) delta = -1;
    else if (!_updateCallback.valid() && uc) delta = 1;

    _updateCallback = uc;

    if (delta != 0)
    {
        for (StateSet* parent : _parentList)
        {
            unsigned int n = parent->getNumChildrenRequiringUpdateTraversal();
            if (delta > 0) parent->setNumChildrenRequiringUpdateTraversal(n + 1);
            else if (n > 0) parent->setNumChildrenRequiringUpdateTraversal(n - 1);
        }
    }
}

void StateAttribute::setEventCallback(Callback* ec)
{
    if (_eventCallback.get() == ec) return;

    int delta = 0;
    if (_eventCallback.valid() && !ec) delta = -1;
    else if (!_eventCallback.valid() && ec) delta = 1;

    _eventCallback = ec;

    if (delta != 0)
    {
        for (StateSet* parent : _parentList)
        {
            unsigned int n = parent->getNumChildrenRequiringEventTraversal();
            if (delta > 0) parent->setNumChildrenRequiringEventTraversal(n + 1);
            else if (n > 0) parent->setNumChildrenRequiringEventTraversal(n - 1);
        }
    }
}

}
