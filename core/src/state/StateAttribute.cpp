// Base of the state attributes: parent bookkeeping and update/event callbacks. The callback
// setters keep the parents' counts of children needing an update or event traversal right,
// so that nodes holding those state sets are visited by the update traversal.
#include <kiv/StateAttribute>
#include <kiv/StateSet>

#include <algorithm>
#include <iterator>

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
    // From the end: a shared attribute's list is long, and the sets that leave it first are
    // mostly the ones that joined it last (or that are released from its end backwards).
    ParentList::reverse_iterator itr = std::find(_parentList.rbegin(), _parentList.rend(), stateset);
    if (itr != _parentList.rend()) _parentList.erase(std::next(itr).base());
}

namespace {

// A callback appearing or going changes each parent's count of children that need the
// traversal; the setter and getter name which count.
void adjustParentCounts(const StateAttribute::ParentList& parents, bool had, bool has,
                        unsigned int (StateSet::*getCount)() const, void (StateSet::*setCount)(unsigned int))
{
    if (had == has) return;
    for (StateSet* parent : parents)
    {
        const unsigned int n = (parent->*getCount)();
        if (has) (parent->*setCount)(n + 1);
        else if (n > 0) (parent->*setCount)(n - 1);
    }
}

}

void StateAttribute::setUpdateCallback(Callback* uc)
{
    if (_updateCallback.get() == uc) return;
    const bool had = _updateCallback.valid();
    _updateCallback = uc;
    adjustParentCounts(_parentList, had, uc != nullptr, &StateSet::getNumChildrenRequiringUpdateTraversal,
                       &StateSet::setNumChildrenRequiringUpdateTraversal);
}

void StateAttribute::setEventCallback(Callback* ec)
{
    if (_eventCallback.get() == ec) return;
    const bool had = _eventCallback.valid();
    _eventCallback = ec;
    adjustParentCounts(_parentList, had, ec != nullptr, &StateSet::getNumChildrenRequiringEventTraversal,
                       &StateSet::setNumChildrenRequiringEventTraversal);
}

}
