// Switch: per-child values kept aligned with the child list.
#include <kiv/Switch>

#include <kiv/Notify>

#include <algorithm>

namespace kiv {

Switch::Switch()
    : _newChildDefaultValue(true)
{
}

// _values is taken whole from sw after the base copy, so each value keeps its index.
Switch::Switch(const Switch& sw, const CopyOp& copyop)
    : Group(sw, copyop),
      _newChildDefaultValue(sw._newChildDefaultValue),
      _values(sw._values)
{
}

void Switch::traverse(NodeVisitor& nv)
{
    if (nv.getTraversalMode() != NodeVisitor::TRAVERSE_ACTIVE_CHILDREN)
    {
        Group::traverse(nv);
        return;
    }
    for (unsigned int i = 0; i < _children.size(); ++i)
    {
        // A child with no value at its index is skipped, just like one whose value is false.
        if (i < _values.size() && _values[i])
        {
            acceptChild(_children[i].get(), nv);
        }
    }
}

void Switch::childInserted(unsigned int pos, unsigned int oldNumChildren)
{
    // An insertion inside the list shifts the values after it; an append only needs a value
    // when none was set in advance for that position.
    if (pos < oldNumChildren)
    {
        // With values {true, false} and an insertion at 1, the list becomes {true, default,
        // false}. When fewer than pos values exist, the gap and the new position are filled with
        // the default.
        if (pos <= _values.size()) _values.insert(_values.begin() + pos, _newChildDefaultValue);
        else _values.resize(pos + 1, _newChildDefaultValue);
    }
    else if (_values.size() < _children.size())
    {
        _values.resize(_children.size(), _newChildDefaultValue);
    }
}

void Switch::childRemoved(unsigned int pos, unsigned int numRemoved)
{
    if (pos >= _values.size()) return;
    // The range is cut at the end of _values, which may be shorter than the child list: with 3
    // values, removing 5 from position 2 erases one.
    unsigned int end = std::min<unsigned int>(pos + numRemoved, static_cast<unsigned int>(_values.size()));
    _values.erase(_values.begin() + pos, _values.begin() + end);
}

bool Switch::addChild(Node* child, bool value)
{
    // Read before the add, while the count still equals the index the new child will get.
    unsigned int pos = getNumChildren();
    if (!Group::addChild(child)) return false;
    setValue(pos, value);
    return true;
}

bool Switch::insertChild(unsigned int index, Node* child, bool value)
{
    // The value goes to the index clamped to the child count: index 9 with 3 children stores it at
    // 3.
    unsigned int pos = std::min(index, getNumChildren());
    if (!Group::insertChild(index, child)) return false;
    setValue(pos, value);
    return true;
}

void Switch::setValue(unsigned int pos, bool value)
{
    // A position past the last child is accepted, so a value can be set before its child exists;
    // any gap gets the default.
    if (pos >= _values.size()) _values.resize(pos + 1, _newChildDefaultValue);
    _values[pos] = value;
}

bool Switch::setChildValue(const Node* child, bool value)
{
    bool found = false;
    // The loop goes on after a match, so a node listed twice gets the value at both positions.
    for (unsigned int i = 0; i < _children.size(); ++i)
    {
        if (_children[i] == child)
        {
            setValue(i, value);
            found = true;
        }
    }
    return found;
}

bool Switch::getChildValue(const Node* child) const
{
    unsigned int pos = getChildIndex(child);
    return pos < _children.size() ? getValue(pos) : false;
}

bool Switch::setAllChildrenOff()
{
    // The default changes too, so children added later start off. Values set in advance past the
    // last child are overwritten as well.
    _newChildDefaultValue = false;
    _values.assign(std::max(_values.size(), _children.size()), false);
    return true;
}

bool Switch::setAllChildrenOn()
{
    _newChildDefaultValue = true;
    _values.assign(std::max(_values.size(), _children.size()), true);
    return true;
}

bool Switch::setSingleChildOn(unsigned int pos)
{
    if (pos >= _children.size())
    {
        notify(WARN) << "Switch::setSingleChildOn(" << pos << "): index out of range, the switch has "
                     << _children.size() << " children" << std::endl;
        return false;
    }
    // The default for new children stays as it was; only the present values are cleared.
    _values.assign(std::max(_values.size(), _children.size()), false);
    _values[pos] = true;
    return true;
}

}
