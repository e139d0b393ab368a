// StateSet: modes, attributes, texture-unit state, uniforms and render-bin details, with the
// parent bookkeeping that lets attributes and uniforms with update callbacks pull their state
// sets (and the nodes or drawables holding them) into the update traversal.
#include <kiv/StateSet>

#include <kiv/BlendFunc>
#include <kiv/Drawable>
#include <kiv/Material>
#include <kiv/Node>
#include <kiv/Notify>
#include <kiv/State>
#include <kiv/Uniform>

#include <algorithm>
#include <iomanip>

namespace kiv {

namespace {

// More units than any context offers: refused so a bad unit number cannot allocate wildly.
const unsigned int kMaxTextureUnits = 256;

// Three-way comparison built on operator< alone, so it serves map keys, integers, bools and
// strings alike. It returns -1, 0 or 1, and callers pass on the first result that is not zero;
// compareValues(false, true), for example, gives -1.
template<class T>
int compareValues(const T& lhs, const T& rhs)
{
    if (lhs < rhs) return -1;
    if (rhs < lhs) return 1;
    return 0;
}

// Null sorts before any object. Without contents the order follows the addresses, so only the very
// same object counts as equal and the order can differ from one run to the next.
int compareAttributes(const StateAttribute* lhs, const StateAttribute* rhs, bool contents)
{
    if (lhs == rhs) return 0;
    if (!lhs) return -1;
    if (!rhs) return 1;
    if (!contents) return lhs < rhs ? -1 : 1;
    // Reduced to -1, 0 or 1, so callers need not care how large a value an attribute's own
    // compare() returns.
    int result = lhs->compare(*rhs);
    return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

// The size decides first: a list with fewer entries sorts lower whatever it holds. Past that check
// both lists are equally long, which is why the loop can test the end of one iterator only.
int compareAttributeLists(const StateSet::AttributeList& lhs, const StateSet::AttributeList& rhs, bool contents)
{
    if (lhs.size() < rhs.size()) return -1;
    if (rhs.size() < lhs.size()) return 1;
    StateSet::AttributeList::const_iterator litr = lhs.begin();
    StateSet::AttributeList::const_iterator ritr = rhs.begin();
    for (; litr != lhs.end(); ++litr, ++ritr)
    {
        // The key comes first, so compare() is reached only for attributes filed under the same
        // type and member. The override value decides last, when the objects are equal.
        if (int r = compareValues(litr->first, ritr->first)) return r;
        if (int r = compareAttributes(litr->second.first.get(), ritr->second.first.get(), contents)) return r;
        if (int r = compareValues(litr->second.second, ritr->second.second)) return r;
    }
    return 0;
}

// Same scheme as for attributes: size, then mode by mode in key order, with the value deciding
// between equal modes. {A: 1} sorts before {A: 1, B: 0} because it is shorter.
int compareModeLists(const StateSet::ModeList& lhs, const StateSet::ModeList& rhs)
{
    if (lhs.size() < rhs.size()) return -1;
    if (rhs.size() < lhs.size()) return 1;
    StateSet::ModeList::const_iterator litr = lhs.begin();
    StateSet::ModeList::const_iterator ritr = rhs.begin();
    for (; litr != lhs.end(); ++litr, ++ritr)
    {
        if (int r = compareValues(litr->first, ritr->first)) return r;
        if (int r = compareValues(litr->second, ritr->second)) return r;
    }
    return 0;
}

// Like compareAttributeLists(), but keyed by uniform name. With contents the uniforms' own
// compare() decides, without it their addresses do.
int compareUniformLists(const StateSet::UniformList& lhs, const StateSet::UniformList& rhs, bool contents)
{
    if (lhs.size() < rhs.size()) return -1;
    if (rhs.size() < lhs.size()) return 1;
    StateSet::UniformList::const_iterator litr = lhs.begin();
    StateSet::UniformList::const_iterator ritr = rhs.begin();
    for (; litr != lhs.end(); ++litr, ++ritr)
    {
        if (int r = compareValues(litr->first, ritr->first)) return r;
        const Uniform* lu = litr->second.first.get();
        const Uniform* ru = ritr->second.first.get();
        // The same object on both sides needs no comparison of contents, but the loop still goes
        // on to the override values, which belong to the entry and not to the uniform.
        if (lu != ru)
        {
            if (!lu) return -1;
            if (!ru) return 1;
            if (!contents) return lu < ru ? -1 : 1;
            int result = lu->compare(*ru);
            if (result != 0) return result < 0 ? -1 : 1;
        }
        if (int r = compareValues(litr->second.second, ritr->second.second)) return r;
    }
    return 0;
}

// Collects the modes of an attribute into a mode list (and texture-mode list) of a state set,
// setting them to a value or removing them.
struct AssociatedModesHelper : public StateAttribute::ModeUsage
{
    // The helper keeps references to the lists, so it must not outlive them.
    // setAssociatedModesImpl() uses it as a local for a single getModeUsage() call.
    AssociatedModesHelper(StateSet::ModeList& modes, StateSet::TextureModeList& textureModes,
                          unsigned int unit, StateAttribute::GLModeValue value, bool remove)
        : _modes(modes), _textureModes(textureModes), _unit(unit), _value(value), _remove(remove) {}

    // An attribute may report a texture mode through this call as well; it is sorted into the
    // unit's list, so texture modes do not end up among the plain modes.
    void usesMode(StateAttribute::GLMode mode) override
    {
        if (StateSet::isTextureMode(mode)) usesTextureMode(mode);
        else if (_remove) _modes.erase(mode);
        else _modes[mode] = _value;
    }

    void usesTextureMode(StateAttribute::GLMode mode) override
    {
        if (_remove)
        {
            // Removing must not grow the list: a unit beyond its end has no modes to lose.
            if (_unit < _textureModes.size()) _textureModes[_unit].erase(mode);
        }
        else
        {
            // Units are the vector's indices, so reaching unit 3 in a list of size 1 resizes it to
            // 4 and leaves units 1 and 2 empty. The bound on the unit is checked by the callers.
            if (_unit >= _textureModes.size()) _textureModes.resize(_unit + 1);
            _textureModes[_unit][mode] = _value;
        }
    }

    StateSet::ModeList& _modes;
    StateSet::TextureModeList& _textureModes;
    // Unit that receives texture modes; plain modes ignore it.
    unsigned int _unit;
    // Value to store; not read when _remove is set.
    StateAttribute::GLModeValue _value;
    bool _remove;
};

// Counterpart of AssociatedModesHelper that changes nothing: it asks the State about each mode an
// attribute reports and remembers whether one was refused.
struct ModeValidityHelper : public StateAttribute::ModeUsage
{
    ModeValidityHelper(State& state, const StateAttribute& attribute) : _state(state), _attribute(attribute) {}

    // Goes on after a failure, so each unsupported mode of the attribute gets its own warning. The
    // stream is switched back to decimal so the context id is not printed in hex.
    void check(StateAttribute::GLMode mode)
    {
        if (!_state.getModeValidity(mode))
        {
            _valid = false;
            notify(WARN) << "StateSet::checkValidityOfAssociatedModes(): mode 0x" << std::hex << mode << std::dec
                         << " of " << _attribute.className() << " is not supported by context "
                         << _state.getContextID() << std::endl;
        }
    }
    void usesMode(StateAttribute::GLMode mode) override { check(mode); }
    void usesTextureMode(StateAttribute::GLMode mode) override { check(mode); }

    State& _state;
    const StateAttribute& _attribute;
    // Starts true and can only turn false, so the order in which modes are reported does not
    // matter.
    bool _valid = true;
};

// Tells the holders that this set's need for an update traversal has flipped. Callers compare the
// need before and after a change and call this only when it differs.
void notifyParentsOfUpdateChange(const StateSet::ParentList& parents)
{
    // Copy: a parent reacting to the change may alter the parent list.
    StateSet::ParentList copy(parents);
    for (Object* parent : copy)
    {
        // Parents are kept as plain Objects, so the kind is found at run time. A parent that is
        // neither a drawable nor a node is passed over.
        if (Drawable* drawable = dynamic_cast<Drawable*>(parent)) drawable->updateTraversalRequirementChanged();
        else if (Node* node = dynamic_cast<Node*>(parent)) node->updateTraversalRequirementChanged();
    }
}

}

StateSet::StateSet()
    : _renderingHint(DEFAULT_BIN),
      _binMode(INHERIT_RENDERBIN_DETAILS),
      _binNum(0),
      _nestRenderBins(true),
      _numChildrenRequiringUpdateTraversal(0),
      _numChildrenRequiringEventTraversal(0)
{
}

// Modes, bin details and callbacks are copied directly, while attributes and uniforms go through
// copyop, which decides whether each is shared or duplicated.
StateSet::StateSet(const StateSet& rhs, const CopyOp& copyop)
    : Object(rhs, copyop),
      _modeList(rhs._modeList),
      _textureModeList(rhs._textureModeList),
      _renderingHint(rhs._renderingHint),
      _binMode(rhs._binMode),
      _binNum(rhs._binNum),
      _binName(rhs._binName),
      _nestRenderBins(rhs._nestRenderBins),
      _updateCallback(rhs._updateCallback),
      _numChildrenRequiringUpdateTraversal(0),
      _eventCallback(rhs._eventCallback),
      _numChildrenRequiringEventTraversal(0)
{
    // The counts are rebuilt by takeChild from what the copy holds; the parents
    // list stays empty, so no node is told anything.
    for (const auto& entry : rhs._attributeList)
    {
        // copyop may yield null, in which case the entry is left out. Otherwise the new set must
        // register as a parent through takeChild(), even when the object is shared with rhs.
        StateAttribute* attr = copyop(entry.second.first.get());
        if (!attr) continue;
        _attributeList[entry.first] = RefAttributePair(attr, entry.second.second);
        takeChild(attr);
    }

    // Sized up front so that unit numbers stay the same as in rhs, including empty units in
    // between.
    _textureAttributeList.resize(rhs._textureAttributeList.size());
    for (unsigned int unit = 0; unit < rhs._textureAttributeList.size(); ++unit)
    {
        for (const auto& entry : rhs._textureAttributeList[unit])
        {
            StateAttribute* attr = copyop(entry.second.first.get());
            if (!attr) continue;
            _textureAttributeList[unit][entry.first] = RefAttributePair(attr, entry.second.second);
            takeChild(attr);
        }
    }

    for (const auto& entry : rhs._uniformList)
    {
        Uniform* uniform = copyop(entry.second.first.get());
        if (!uniform) continue;
        _uniformList[entry.first] = RefUniformPair(uniform, entry.second.second);
        takeChild(uniform);
    }
}

// Only the parent links are undone. The counts are left alone, unlike in dropChild(), because they
// vanish with the set and no holder needs to hear of them.
StateSet::~StateSet()
{
    // Held attributes and uniforms must forget this set before it goes.
    for (auto& entry : _attributeList)
        if (entry.second.first.valid()) entry.second.first->removeParent(this);
    for (auto& list : _textureAttributeList)
        for (auto& entry : list)
            if (entry.second.first.valid()) entry.second.first->removeParent(this);
    for (auto& entry : _uniformList)
        if (entry.second.first.valid()) entry.second.first->removeParent(this);
}

// ---- parents ---------------------------------------------------------------------------------

void StateSet::addParent(Object* object)
{
    // Duplicates are kept on purpose of the bookkeeping: a holder added twice must be removed
    // twice.
    if (object) _parents.push_back(object);
}

void StateSet::removeParent(Object* object)
{
    // A set shared by many drawables loses them in runs (a geode's drawables, a merged batch),
    // and neighbours in the list tend to leave together: the search starts where the previous
    // removal was found and widens both ways. The list has no order of its own (it only tells
    // the holders about update-traversal changes), so the last entry fills the gap and no
    // entries behind it move.
    const std::size_t n = _parents.size();
    // The hint may lie past the end after earlier removals, so it is clamped to the size. With 5
    // entries and a hint of 2 the search order is 2, 1, 3, 0, 4.
    std::size_t hi = std::min(_parentSearchHint, n);
    std::size_t lo = hi;
    std::size_t found = n;
    while (lo > 0 || hi < n)
    {
        if (hi < n)
        {
            if (_parents[hi] == object) { found = hi; break; }
            ++hi;
        }
        if (lo > 0)
        {
            --lo;
            if (_parents[lo] == object) { found = lo; break; }
        }
    }
    // An object that is not in the list, or an empty list, leaves both the list and the hint as
    // they were.
    if (found == n) return;
    _parents[found] = _parents.back();
    _parents.pop_back();
    // The slot now holds the former last entry, or is the new end if the last one was removed; the
    // next search starts there.
    _parentSearchHint = found;
}

// ---- child bookkeeping -----------------------------------------------------------------------

void StateSet::adjustUpdateChildren(int delta)
{
    // Only the sign of delta counts; the step is one either way. Going through the setter matters,
    // because it tells the parents when the need for a traversal flips.
    if (delta > 0) setNumChildrenRequiringUpdateTraversal(_numChildrenRequiringUpdateTraversal + 1);
    else if (delta < 0 && _numChildrenRequiringUpdateTraversal > 0)
        setNumChildrenRequiringUpdateTraversal(_numChildrenRequiringUpdateTraversal - 1);
}

// Event counterpart of adjustUpdateChildren(). A decrement at zero is ignored, so the unsigned
// count cannot wrap around.
void StateSet::adjustEventChildren(int delta)
{
    if (delta > 0) setNumChildrenRequiringEventTraversal(_numChildrenRequiringEventTraversal + 1);
    else if (delta < 0 && _numChildrenRequiringEventTraversal > 0)
        setNumChildrenRequiringEventTraversal(_numChildrenRequiringEventTraversal - 1);
}

// Attributes and uniforms are held alike: the set becomes their parent, and their callbacks
// count towards the set's own traversal requirements.
template<class Child>
void StateSet::takeChild(Child* child)
{
    // One parent entry and one count are added per holding, not per object. An attribute with an
    // update callback in units 0 and 1 counts 2, and clearing its callback later walks both parent
    // entries and brings the count back to 0.
    child->addParent(this);
    if (child->getUpdateCallback()) adjustUpdateChildren(1);
    if (child->getEventCallback()) adjustEventChildren(1);
}

// Exact reverse of takeChild(). The child is still used after the parent link is cut, so callers
// keep a reference to it until this returns.
template<class Child>
void StateSet::dropChild(Child* child)
{
    child->removeParent(this);
    if (child->getUpdateCallback()) adjustUpdateChildren(-1);
    if (child->getEventCallback()) adjustEventChildren(-1);
}

// Shared by attributes and uniforms to fill a slot of their lists, which may be a fresh, empty
// one. The child must not be null; the public setters check that first.
template<class RefPair, class Child>
void StateSet::assignEntry(RefPair& entry, Child* child, StateAttribute::OverrideValue value)
{
    // Setting the object already held changes just its override value. Parent links and counts
    // stay as they are.
    if (entry.first.get() != child)
    {
        // Take the new one before dropping the old, so a count passing through zero is not
        // reported twice.
        ref_ptr<Child> old = entry.first;
        // This overwrites the list's reference to the former child; the local one keeps that child
        // alive until dropChild() is done with it.
        entry.first = child;
        takeChild(child);
        if (old.valid()) dropChild(old.get());
    }
    entry.second = value;
}

// Replaces a whole list: the new entries are taken while the old ones are still counted, then the
// old ones are dropped. A child present in both keeps the count above zero throughout, so the
// parents see no flip.
template<class List>
void StateSet::assignList(List& list, const List& entries, const char* caller)
{
    List old;
    old.swap(list);
    for (const auto& entry : entries)
    {
        if (!entry.second.first.valid())
        {
            notify(WARN) << "StateSet::" << caller << "(): null entry skipped" << std::endl;
            continue;
        }
        // The list was emptied by the swap and the keys of entries are unique, so each insert
        // succeeds and is matched by one takeChild().
        list.insert(entry);
        takeChild(entry.second.first.get());
    }
    for (auto& entry : old)
        if (entry.second.first.valid()) dropChild(entry.second.first.get());
}

// ---- whole-set operations --------------------------------------------------------------------

void StateSet::setGlobalDefaults()
{
    // Inheriting the bin does not touch the hint, so the hint is reset separately.
    setRenderBinToInherit();
    _renderingHint = DEFAULT_BIN;
    setMode(GL_DEPTH_TEST, StateAttribute::ON);
    // Blending off with the default blend function; vertex colours drive the ambient and
    // diffuse material colours.
    setAttributeAndModes(new BlendFunc, StateAttribute::OFF);
    Material* material = new Material;
    material->setColorMode(Material::AMBIENT_AND_DIFFUSE);
    // The set holds the new material by reference, as it does the BlendFunc above, so nothing has
    // to be deleted here.
    setAttributeAndModes(material, StateAttribute::ON);
}

// Empties the modes, attributes, uniforms and bin details. The set's own update and event
// callbacks and its parents stay.
void StateSet::clear()
{
    setRenderBinToInherit();
    _renderingHint = DEFAULT_BIN;

    _modeList.clear();
    _textureModeList.clear();

    // Drop the children first and then empty the lists, so a callback count reaching zero
    // is seen while the lists are still consistent.
    AttributeList attributes;
    // Swapping into a local leaves the member empty at once, while the local keeps the children
    // alive for dropChild(). A holder told of a flip during the loop sees no half-removed entries.
    attributes.swap(_attributeList);
    for (auto& entry : attributes)
        if (entry.second.first.valid()) dropChild(entry.second.first.get());

    TextureAttributeList textureAttributes;
    textureAttributes.swap(_textureAttributeList);
    for (auto& list : textureAttributes)
        for (auto& entry : list)
            if (entry.second.first.valid()) dropChild(entry.second.first.get());

    UniformList uniforms;
    uniforms.swap(_uniformList);
    for (auto& entry : uniforms)
        if (entry.second.first.valid()) dropChild(entry.second.first.get());
}

// Adds the state of rhs to this set. Entries only in rhs are added, entries only here stay, and
// for those in both the flags decide.
void StateSet::merge(const StateSet& rhs)
{
    if (&rhs == this) return;

    // A value of this set survives only when it is OVERRIDE and rhs's is not PROTECTED.
    auto rhsWins = [](unsigned int lhsValue, unsigned int rhsValue)
    {
        // With ON|OVERRIDE here, a plain OFF in rhs loses but OFF|PROTECTED wins. With a plain ON
        // here, either of them wins.
        return !(lhsValue & StateAttribute::OVERRIDE) || (rhsValue & StateAttribute::PROTECTED);
    };

    auto mergeModes = [&](ModeList& lhsList, const ModeList& rhsList)
    {
        for (const auto& entry : rhsList)
        {
            // insert() leaves an existing entry untouched and returns its position, so a single
            // lookup serves both the new and the conflicting case.
            std::pair<ModeList::iterator, bool> inserted = lhsList.insert(entry);
            if (!inserted.second && rhsWins(inserted.first->second, entry.second)) inserted.first->second = entry.second;
        }
    };

    // Attribute lists and the uniform list: (object, value) pairs whose objects are held.
    auto mergeHeld = [&](auto& lhsList, const auto& rhsList)
    {
        for (const auto& entry : rhsList)
        {
            if (!entry.second.first.valid()) continue;
            auto itr = lhsList.find(entry.first);
            // A missing key is created here as an empty slot, which assignEntry() then fills.
            // Going through it keeps parent links and callback counts right, which a plain copy of
            // the pair would not.
            if (itr == lhsList.end()) assignEntry(lhsList[entry.first], entry.second.first.get(), entry.second.second);
            else if (rhsWins(itr->second.second, entry.second.second))
                assignEntry(itr->second, entry.second.first.get(), entry.second.second);
        }
    };

    mergeModes(_modeList, rhs._modeList);
    for (unsigned int unit = 0; unit < rhs._textureModeList.size(); ++unit)
    {
        // Empty units are skipped so they do not lengthen this set's list; trailing empty units
        // would make compare() see a difference in size.
        if (rhs._textureModeList[unit].empty()) continue;
        if (unit >= _textureModeList.size()) _textureModeList.resize(unit + 1);
        mergeModes(_textureModeList[unit], rhs._textureModeList[unit]);
    }

    mergeHeld(_attributeList, rhs._attributeList);
    for (unsigned int unit = 0; unit < rhs._textureAttributeList.size(); ++unit)
    {
        if (rhs._textureAttributeList[unit].empty()) continue;
        if (unit >= _textureAttributeList.size()) _textureAttributeList.resize(unit + 1);
        mergeHeld(_textureAttributeList[unit], rhs._textureAttributeList[unit]);
    }

    mergeHeld(_uniformList, rhs._uniformList);

    // Bin details move as one group, and only when this set has none of its own. If both sets
    // define a bin, this set's bin stays and no flags are consulted.
    if (_binMode == INHERIT_RENDERBIN_DETAILS && rhs._binMode != INHERIT_RENDERBIN_DETAILS)
    {
        _binMode = rhs._binMode;
        _binNum = rhs._binNum;
        _binName = rhs._binName;
        _nestRenderBins = rhs._nestRenderBins;
        _renderingHint = rhs._renderingHint;
    }
}

// Gives an order usable for sorting and for finding equal sets: attributes, texture attributes,
// modes, texture modes, uniforms, then bin details. Callbacks, parents and the rendering hint take
// no part.
int StateSet::compare(const StateSet& rhs, bool compareAttributeContents) const
{
    if (&rhs == this) return 0;

    if (int r = compareAttributeLists(_attributeList, rhs._attributeList, compareAttributeContents)) return r;

    // The number of units is compared before their contents, which is why the setters and removers
    // trim empty units from the end: {unit 0} and {unit 0, empty unit 1} would otherwise differ.
    if (_textureAttributeList.size() < rhs._textureAttributeList.size()) return -1;
    if (rhs._textureAttributeList.size() < _textureAttributeList.size()) return 1;
    for (unsigned int unit = 0; unit < _textureAttributeList.size(); ++unit)
        if (int r = compareAttributeLists(_textureAttributeList[unit], rhs._textureAttributeList[unit], compareAttributeContents)) return r;

    if (int r = compareModeLists(_modeList, rhs._modeList)) return r;

    if (_textureModeList.size() < rhs._textureModeList.size()) return -1;
    if (rhs._textureModeList.size() < _textureModeList.size()) return 1;
    for (unsigned int unit = 0; unit < _textureModeList.size(); ++unit)
        if (int r = compareModeLists(_textureModeList[unit], rhs._textureModeList[unit])) return r;

    if (int r = compareUniformLists(_uniformList, rhs._uniformList, compareAttributeContents)) return r;

    if (int r = compareValues(static_cast<int>(_binMode), static_cast<int>(rhs._binMode))) return r;
    // Under inheritance the bin number and name have no effect, so values left there do not make
    // two sets differ.
    if (_binMode != INHERIT_RENDERBIN_DETAILS)
    {
        if (int r = compareValues(_binNum, rhs._binNum)) return r;
        if (int r = compareValues(_binName, rhs._binName)) return r;
    }
    if (int r = compareValues(_nestRenderBins, rhs._nestRenderBins)) return r;
    return 0;
}

// ---- modes -----------------------------------------------------------------------------------

bool StateSet::isTextureMode(StateAttribute::GLMode mode)
{
    // Decides which of the two mode stores a mode belongs to. setMode() and setTextureMode()
    // redirect to each other by this one test, so a call is redirected at most once.
    switch (mode)
    {
        case GL_TEXTURE_1D:
        case GL_TEXTURE_2D:
        case GL_TEXTURE_3D:
        case GL_TEXTURE_CUBE_MAP:
        case GL_TEXTURE_RECTANGLE:
        case GL_TEXTURE_GEN_S:
        case GL_TEXTURE_GEN_T:
        case GL_TEXTURE_GEN_R:
        case GL_TEXTURE_GEN_Q:
            return true;
        default:
            return false;
    }
}

void StateSet::setMode(StateAttribute::GLMode mode, StateAttribute::GLModeValue value)
{
    if (isTextureMode(mode))
    {
        notify(WARN) << "StateSet::setMode(): texture mode 0x" << std::hex << mode << std::dec
                     << " passed to setMode(mode, value), using setTextureMode(0, mode, value) instead" << std::endl;
        // Unit 0 stands in for the missing unit: setMode(GL_TEXTURE_2D, ON) ends up in the modes
        // of unit 0.
        setTextureMode(0, mode, value);
        return;
    }
    // INHERIT is represented by the absence of an entry, so it is never stored here; getMode()
    // reports INHERIT for a mode it does not find.
    if (value & StateAttribute::INHERIT) removeMode(mode);
    else _modeList[mode] = value;
}

namespace {

// Replaces modes by the entries of from that really define something. Dropping INHERIT entries
// keeps the rule that an absent mode means inherit.
void copyDefinedModes(StateSet::ModeList& modes, const StateSet::ModeList& from)
{
    modes.clear();
    for (const auto& entry : from)
        if (!(entry.second & StateAttribute::INHERIT)) modes.insert(entry);
}

}

void StateSet::setModeList(const ModeList& ml)
{
    copyDefinedModes(_modeList, ml);
}

void StateSet::setTextureModeList(const TextureModeList& tml)
{
    if (tml.size() > kMaxTextureUnits)
        notify(WARN) << "StateSet::setTextureModeList(): units from " << kMaxTextureUnits
                     << " on are out of range and ignored" << std::endl;
    // Extra units are cut off: a list of 300 units is stored as 256. The explicit size_t is needed
    // because the two arguments of min differ in type.
    _textureModeList.resize(std::min<size_t>(tml.size(), kMaxTextureUnits));
    for (size_t unit = 0; unit < _textureModeList.size(); ++unit) copyDefinedModes(_textureModeList[unit], tml[unit]);
    // Units that held only INHERIT entries are empty by now, and those at the end are removed
    // again.
    trimTextureLists();
}

void StateSet::removeMode(StateAttribute::GLMode mode)
{
    // Mirrors the redirection in setMode(), so a texture mode set without a unit can be removed
    // the same way.
    if (isTextureMode(mode))
    {
        removeTextureMode(0, mode);
        return;
    }
    _modeList.erase(mode);
}

// Returns INHERIT both for a mode never set and for one removed. Texture modes are looked up in
// unit 0.
StateAttribute::GLModeValue StateSet::getMode(StateAttribute::GLMode mode) const
{
    if (isTextureMode(mode)) return getTextureMode(0, mode);
    ModeList::const_iterator itr = _modeList.find(mode);
    return itr != _modeList.end() ? itr->second : static_cast<StateAttribute::GLModeValue>(StateAttribute::INHERIT);
}

// ---- attributes ------------------------------------------------------------------------------

void StateSet::setAttributeImpl(AttributeList& attributeList, StateAttribute* attribute, StateAttribute::OverrideValue value)
{
    // The key comes from the attribute itself, so a set holds at most one attribute per type and
    // member and a new one replaces the old. INHERIT is masked out because a stored entry is by
    // definition not inherited.
    assignEntry(attributeList[attribute->getTypeMemberPair()], attribute, value & ~StateAttribute::INHERIT);
}

bool StateSet::removeAttributeImpl(AttributeList& attributeList, AttributeList::iterator itr)
{
    // erase() destroys the entry and with it the set's reference; this one keeps the attribute
    // alive for dropChild(). The entry is gone before a holder can be told of a change.
    ref_ptr<StateAttribute> old = itr->second.first;
    attributeList.erase(itr);
    if (old.valid()) dropChild(old.get());
    return true;
}

// Sets the attribute alone and leaves its modes untouched; setAttributeAndModes() handles both.
void StateSet::setAttribute(StateAttribute* attribute, StateAttribute::OverrideValue value)
{
    if (!attribute)
    {
        notify(WARN) << "StateSet::setAttribute(): null attribute refused" << std::endl;
        return;
    }
    if (attribute->isTextureAttribute())
    {
        notify(WARN) << "StateSet::setAttribute(): texture attribute " << attribute->className()
                     << " passed to setAttribute(attr, value), using setTextureAttribute(0, attr, value) instead" << std::endl;
        setTextureAttribute(0, attribute, value);
        return;
    }
    if (value & StateAttribute::INHERIT)
    {
        // The entry is found by type and member, so INHERIT removes whichever attribute is held
        // there, not only the one passed in.
        AttributeList::iterator itr = _attributeList.find(attribute->getTypeMemberPair());
        if (itr != _attributeList.end()) removeAttributeImpl(_attributeList, itr);
        return;
    }
    setAttributeImpl(_attributeList, attribute, value);
}

// One value serves twice, as the override flags of the attribute and as the value of its modes.
// With OFF the attribute is still stored while its modes are switched off, as setGlobalDefaults()
// does for blending.
void StateSet::setAttributeAndModes(StateAttribute* attribute, StateAttribute::GLModeValue value)
{
    if (!attribute)
    {
        notify(WARN) << "StateSet::setAttributeAndModes(): null attribute refused" << std::endl;
        return;
    }
    if (attribute->isTextureAttribute())
    {
        notify(WARN) << "StateSet::setAttributeAndModes(): texture attribute " << attribute->className()
                     << " passed to setAttributeAndModes(attr, value), using setTextureAttributeAndModes(0, attr, value) instead" << std::endl;
        setTextureAttributeAndModes(0, attribute, value);
        return;
    }
    if (value & StateAttribute::INHERIT)
    {
        removeAttribute(attribute->getType(), attribute->getMember());
        setAssociatedModes(attribute, StateAttribute::INHERIT);
        return;
    }
    setAttributeImpl(_attributeList, attribute, value);
    setAssociatedModes(attribute, value);
}

// Removes the attribute together with the modes it uses, unlike setAttribute() with INHERIT. Does
// nothing if no such attribute is held.
void StateSet::removeAttribute(StateAttribute::Type type, unsigned int member)
{
    AttributeList::iterator itr = _attributeList.find(StateAttribute::TypeMemberPair(type, member));
    if (itr == _attributeList.end()) return;
    // The modes go first, because the attribute itself must be asked which ones it uses and may be
    // destroyed by the removal.
    if (itr->second.first.valid()) setAssociatedModes(itr->second.first.get(), StateAttribute::INHERIT);
    removeAttributeImpl(_attributeList, itr);
}

// Removes only this very object. If another attribute of the same type and member has taken its
// place, neither that attribute nor its modes are touched.
void StateSet::removeAttribute(StateAttribute* attribute)
{
    if (!attribute) return;
    AttributeList::iterator itr = _attributeList.find(attribute->getTypeMemberPair());
    if (itr == _attributeList.end() || itr->second.first.get() != attribute) return;
    setAssociatedModes(attribute, StateAttribute::INHERIT);
    removeAttributeImpl(_attributeList, itr);
}

// The pointer is borrowed: the set keeps its reference, and the attribute may go once it is
// replaced or removed.
StateAttribute* StateSet::getAttribute(StateAttribute::Type type, unsigned int member)
{
    AttributeList::iterator itr = _attributeList.find(StateAttribute::TypeMemberPair(type, member));
    return itr != _attributeList.end() ? itr->second.first.get() : nullptr;
}

const StateAttribute* StateSet::getAttribute(StateAttribute::Type type, unsigned int member) const
{
    AttributeList::const_iterator itr = _attributeList.find(StateAttribute::TypeMemberPair(type, member));
    return itr != _attributeList.end() ? itr->second.first.get() : nullptr;
}

// Points into the list, giving access to the override value as well; the pointer is valid only
// until the entry is removed.
const StateSet::RefAttributePair* StateSet::getAttributePair(StateAttribute::Type type, unsigned int member) const
{
    AttributeList::const_iterator itr = _attributeList.find(StateAttribute::TypeMemberPair(type, member));
    return itr != _attributeList.end() ? &itr->second : nullptr;
}

// The keys of al are used as they are, and null entries are skipped with a warning. Modes are not
// changed.
void StateSet::setAttributeList(const AttributeList& al)
{
    assignList(_attributeList, al, "setAttributeList");
}

void StateSet::setAssociatedModesImpl(ModeList& modes, TextureModeList* textureModes, unsigned int unit,
                                      const StateAttribute* attribute, StateAttribute::GLModeValue value, bool remove)
{
    // Removal can leave the last unit without modes, hence the trim once the attribute has
    // reported them all. textureModes must not be null.
    AssociatedModesHelper helper(modes, *textureModes, unit, value, remove);
    attribute->getModeUsage(helper);
    trimTextureLists();
}

void StateSet::setAssociatedModes(const StateAttribute* attribute, StateAttribute::GLModeValue value)
{
    if (!attribute)
    {
        notify(WARN) << "StateSet::setAssociatedModes(): null attribute refused" << std::endl;
        return;
    }
    // INHERIT is turned into the remove flag and stripped from the value, so the helper does not
    // store it. Texture modes an attribute reports here go to unit 0.
    setAssociatedModesImpl(_modeList, &_textureModeList, 0, attribute, value & ~StateAttribute::INHERIT,
                           (value & StateAttribute::INHERIT) != 0);
}

void StateSet::removeAssociatedModes(const StateAttribute* attribute)
{
    if (!attribute) return;
    setAssociatedModesImpl(_modeList, &_textureModeList, 0, attribute, 0, true);
}

// ---- texture units ---------------------------------------------------------------------------

void StateSet::trimTextureLists()
{
    while (!_textureModeList.empty() && _textureModeList.back().empty()) _textureModeList.pop_back();
    while (!_textureAttributeList.empty() && _textureAttributeList.back().empty()) _textureAttributeList.pop_back();
}

void StateSet::setTextureMode(unsigned int unit, StateAttribute::GLMode mode, StateAttribute::GLModeValue value)
{
    if (!isTextureMode(mode))
    {
        notify(WARN) << "StateSet::setTextureMode(): non-texture mode 0x" << std::hex << mode << std::dec
                     << " passed to setTextureMode(unit, mode, value), using setMode(mode, value) instead" << std::endl;
        setMode(mode, value);
        return;
    }
    // Handled before the range check: removal never grows the list, so an out-of-range unit is
    // simply a unit with nothing to remove.
    if (value & StateAttribute::INHERIT)
    {
        removeTextureMode(unit, mode);
        return;
    }
    // The list is a vector indexed by unit, so one huge unit number would allocate a map for each
    // unit below it.
    if (unit >= kMaxTextureUnits)
    {
        notify(WARN) << "StateSet::setTextureMode(): texture unit " << unit << " out of range, mode ignored" << std::endl;
        return;
    }
    if (unit >= _textureModeList.size()) _textureModeList.resize(unit + 1);
    _textureModeList[unit][mode] = value;
}

void StateSet::removeTextureMode(unsigned int unit, StateAttribute::GLMode mode)
{
    if (unit >= _textureModeList.size()) return;
    _textureModeList[unit].erase(mode);
    // Erasing may have emptied the last unit, and earlier empty units are then exposed at the end
    // and go too.
    trimTextureLists();
}

// A unit beyond the list is not an error; its modes are simply inherited.
StateAttribute::GLModeValue StateSet::getTextureMode(unsigned int unit, StateAttribute::GLMode mode) const
{
    if (unit >= _textureModeList.size()) return StateAttribute::INHERIT;
    ModeList::const_iterator itr = _textureModeList[unit].find(mode);
    return itr != _textureModeList[unit].end() ? itr->second : static_cast<StateAttribute::GLModeValue>(StateAttribute::INHERIT);
}

// Like setAttribute() but for one unit. An attribute that is not a texture attribute is passed on
// to setAttribute(), which ignores the unit.
void StateSet::setTextureAttribute(unsigned int unit, StateAttribute* attribute, StateAttribute::OverrideValue value)
{
    if (!attribute)
    {
        notify(WARN) << "StateSet::setTextureAttribute(): null attribute refused" << std::endl;
        return;
    }
    if (!attribute->isTextureAttribute())
    {
        notify(WARN) << "StateSet::setTextureAttribute(): non-texture attribute " << attribute->className()
                     << " passed to setTextureAttribute(unit, attr, value), using setAttribute(attr, value) instead" << std::endl;
        setAttribute(attribute, value);
        return;
    }
    if (value & StateAttribute::INHERIT)
    {
        if (unit < _textureAttributeList.size())
        {
            AttributeList::iterator itr = _textureAttributeList[unit].find(attribute->getTypeMemberPair());
            if (itr != _textureAttributeList[unit].end()) removeAttributeImpl(_textureAttributeList[unit], itr);
            // The unit may have just lost its last attribute.
            trimTextureLists();
        }
        return;
    }
    if (unit >= kMaxTextureUnits)
    {
        notify(WARN) << "StateSet::setTextureAttribute(): texture unit " << unit << " out of range, "
                     << attribute->className() << " ignored" << std::endl;
        return;
    }
    if (unit >= _textureAttributeList.size()) _textureAttributeList.resize(unit + 1);
    setAttributeImpl(_textureAttributeList[unit], attribute, value);
}

void StateSet::setTextureAttributeAndModes(unsigned int unit, StateAttribute* attribute, StateAttribute::GLModeValue value)
{
    if (!attribute)
    {
        notify(WARN) << "StateSet::setTextureAttributeAndModes(): null attribute refused" << std::endl;
        return;
    }
    if (!attribute->isTextureAttribute())
    {
        notify(WARN) << "StateSet::setTextureAttributeAndModes(): non-texture attribute " << attribute->className()
                     << " passed to setTextureAttributeAndModes(unit, attr, value), using setAttributeAndModes(attr, value) instead" << std::endl;
        setAttributeAndModes(attribute, value);
        return;
    }
    // Checked before anything is stored, so a bad unit changes neither the attributes nor the
    // modes.
    if (unit >= kMaxTextureUnits)
    {
        notify(WARN) << "StateSet::setTextureAttributeAndModes(): texture unit " << unit << " out of range, "
                     << attribute->className() << " ignored" << std::endl;
        return;
    }
    if (value & StateAttribute::INHERIT)
    {
        removeTextureAttribute(unit, attribute->getType());
        setAssociatedTextureModes(unit, attribute, StateAttribute::INHERIT);
        return;
    }
    // Grows the list only after all checks have passed, so a refused call leaves no empty units
    // behind.
    if (unit >= _textureAttributeList.size()) _textureAttributeList.resize(unit + 1);
    setAttributeImpl(_textureAttributeList[unit], attribute, value);
    setAssociatedTextureModes(unit, attribute, value);
}

// Looks for member 0 only; attributes of this type filed under another member are not found.
void StateSet::removeTextureAttribute(unsigned int unit, StateAttribute::Type type)
{
    if (unit >= _textureAttributeList.size()) return;
    AttributeList& list = _textureAttributeList[unit];
    AttributeList::iterator itr = list.find(StateAttribute::TypeMemberPair(type, 0));
    if (itr == list.end()) return;
    // This call trims the texture lists, yet list stays valid: the unit still holds the attribute
    // here, so it is not empty and is not popped. Erasing the attribute first would break that.
    if (itr->second.first.valid()) setAssociatedTextureModes(unit, itr->second.first.get(), StateAttribute::INHERIT);
    removeAttributeImpl(list, itr);
    trimTextureLists();
}

// Removes only this very object, found by its own type and member, so a replacement in the same
// slot stays in place.
void StateSet::removeTextureAttribute(unsigned int unit, StateAttribute* attribute)
{
    if (!attribute || unit >= _textureAttributeList.size()) return;
    AttributeList& list = _textureAttributeList[unit];
    AttributeList::iterator itr = list.find(attribute->getTypeMemberPair());
    if (itr == list.end() || itr->second.first.get() != attribute) return;
    setAssociatedTextureModes(unit, attribute, StateAttribute::INHERIT);
    removeAttributeImpl(list, itr);
    trimTextureLists();
}

// Returns null for a unit beyond the list as well as for a missing type, and does not create the
// unit. Only member 0 is looked up.
StateAttribute* StateSet::getTextureAttribute(unsigned int unit, StateAttribute::Type type)
{
    if (unit >= _textureAttributeList.size()) return nullptr;
    AttributeList::iterator itr = _textureAttributeList[unit].find(StateAttribute::TypeMemberPair(type, 0));
    return itr != _textureAttributeList[unit].end() ? itr->second.first.get() : nullptr;
}

const StateAttribute* StateSet::getTextureAttribute(unsigned int unit, StateAttribute::Type type) const
{
    if (unit >= _textureAttributeList.size()) return nullptr;
    AttributeList::const_iterator itr = _textureAttributeList[unit].find(StateAttribute::TypeMemberPair(type, 0));
    return itr != _textureAttributeList[unit].end() ? itr->second.first.get() : nullptr;
}

const StateSet::RefAttributePair* StateSet::getTextureAttributePair(unsigned int unit, StateAttribute::Type type) const
{
    if (unit >= _textureAttributeList.size()) return nullptr;
    AttributeList::const_iterator itr = _textureAttributeList[unit].find(StateAttribute::TypeMemberPair(type, 0));
    return itr != _textureAttributeList[unit].end() ? &itr->second : nullptr;
}

void StateSet::setTextureAttributeList(const TextureAttributeList& tal)
{
    if (tal.size() > kMaxTextureUnits)
        notify(WARN) << "StateSet::setTextureAttributeList(): units from " << kMaxTextureUnits
                     << " on are out of range and ignored" << std::endl;

    // All new entries are taken before the old ones are dropped, so an attribute that only
    // moves between units never looks released.
    TextureAttributeList old;
    old.swap(_textureAttributeList);
    _textureAttributeList.resize(std::min<size_t>(tal.size(), kMaxTextureUnits));
    // Each unit is still empty here, so assignList() only takes entries and drops nothing; the old
    // children follow in the loop below.
    for (unsigned int unit = 0; unit < _textureAttributeList.size(); ++unit)
        assignList(_textureAttributeList[unit], tal[unit], "setTextureAttributeList");
    for (auto& list : old)
        for (auto& entry : list)
            if (entry.second.first.valid()) dropChild(entry.second.first.get());
    // Trimmed last, since skipped null entries or empty units in tal can leave empty units at the
    // end.
    trimTextureLists();
}

// Sets or, with INHERIT, removes the modes an attribute uses in one unit. Modes of the attribute
// that are not texture modes go to the set's plain mode list.
void StateSet::setAssociatedTextureModes(unsigned int unit, const StateAttribute* attribute, StateAttribute::GLModeValue value)
{
    if (!attribute)
    {
        notify(WARN) << "StateSet::setAssociatedTextureModes(): null attribute refused" << std::endl;
        return;
    }
    if (unit >= kMaxTextureUnits)
    {
        notify(WARN) << "StateSet::setAssociatedTextureModes(): texture unit " << unit << " out of range" << std::endl;
        return;
    }
    setAssociatedModesImpl(_modeList, &_textureModeList, unit, attribute, value & ~StateAttribute::INHERIT,
                           (value & StateAttribute::INHERIT) != 0);
}

void StateSet::removeAssociatedTextureModes(unsigned int unit, const StateAttribute* attribute)
{
    if (!attribute) return;
    // No range check is needed: with the remove flag the helper ignores units beyond the list.
    setAssociatedModesImpl(_modeList, &_textureModeList, unit, attribute, 0, true);
}

// ---- uniforms --------------------------------------------------------------------------------

void StateSet::addUniform(Uniform* uniform, StateAttribute::OverrideValue value)
{
    if (!uniform)
    {
        notify(WARN) << "StateSet::addUniform(): null uniform refused" << std::endl;
        return;
    }
    if (value & StateAttribute::INHERIT)
    {
        // Removes whichever uniform has this name, even if it is not the object passed in.
        removeUniform(uniform->getName());
        return;
    }
    // Uniforms are filed by name, so a second uniform of the same name replaces the first.
    assignEntry(_uniformList[uniform->getName()], uniform, value);
}

void StateSet::removeUniform(const std::string& name)
{
    UniformList::iterator itr = _uniformList.find(name);
    if (itr == _uniformList.end()) return;
    // Keeps the uniform alive until dropChild() has cut the parent link and read its callbacks.
    ref_ptr<Uniform> old = itr->second.first;
    _uniformList.erase(itr);
    if (old.valid()) dropChild(old.get());
}

void StateSet::removeUniform(Uniform* uniform)
{
    if (!uniform) return;
    UniformList::iterator itr = _uniformList.find(uniform->getName());
    // Another uniform of the same name is left alone; only the object passed in may be removed.
    if (itr == _uniformList.end() || itr->second.first.get() != uniform) return;
    removeUniform(uniform->getName());
}

Uniform* StateSet::getUniform(const std::string& name)
{
    UniformList::iterator itr = _uniformList.find(name);
    return itr != _uniformList.end() ? itr->second.first.get() : nullptr;
}

const Uniform* StateSet::getUniform(const std::string& name) const
{
    UniformList::const_iterator itr = _uniformList.find(name);
    return itr != _uniformList.end() ? itr->second.first.get() : nullptr;
}

const StateSet::RefUniformPair* StateSet::getUniformPair(const std::string& name) const
{
    UniformList::const_iterator itr = _uniformList.find(name);
    return itr != _uniformList.end() ? &itr->second : nullptr;
}

// The returned uniform is owned by the set. An existing one comes back whatever its type or size,
// with a warning if the type differs, so callers that depend on the type must check it.
Uniform* StateSet::getOrCreateUniform(const std::string& name, Uniform::Type type, unsigned int numElements)
{
    UniformList::iterator itr = _uniformList.find(name);
    if (itr != _uniformList.end() && itr->second.first.valid())
    {
        if (itr->second.first->getType() != type)
            notify(WARN) << "StateSet::getOrCreateUniform(): uniform \"" << name
                         << "\" exists with another type; returning it unchanged" << std::endl;
        return itr->second.first.get();
    }
    Uniform* uniform = new Uniform(type, name, static_cast<int>(numElements));
    // Must come before returning: addUniform() takes the reference that keeps the new uniform
    // alive.
    addUniform(uniform, StateAttribute::ON);
    return uniform;
}

void StateSet::setUniformList(const UniformList& ul)
{
    assignList(_uniformList, ul, "setUniformList");
}

// ---- render-bin details ----------------------------------------------------------------------

void StateSet::setRenderingHint(int hint)
{
    switch (hint)
    {
        case DEFAULT_BIN:
            _renderingHint = hint;
            setRenderBinToInherit();
            break;
        case OPAQUE_BIN:
            _renderingHint = hint;
            setRenderBinDetails(0, "RenderBin");
            break;
        case TRANSPARENT_BIN:
            _renderingHint = hint;
            setRenderBinDetails(10, "DepthSortedBin");
            break;
        default:
            notify(WARN) << "StateSet::setRenderingHint(): unknown hint " << hint << " ignored" << std::endl;
            break;
    }
}

// Stores the details without touching the rendering hint, so a bin set directly leaves the last
// hint in place.
void StateSet::setRenderBinDetails(int binNum, const std::string& binName, RenderBinMode mode)
{
    _binMode = mode;
    _binNum = binNum;
    _binName = binName;
}

// Number and name are cleared as well, so nothing of a former bin remains. The nesting flag and
// the hint are kept.
void StateSet::setRenderBinToInherit()
{
    _binMode = INHERIT_RENDERBIN_DETAILS;
    _binNum = 0;
    _binName.clear();
}

// ---- callbacks -------------------------------------------------------------------------------

void StateSet::setUpdateCallback(Callback* ac)
{
    if (_updateCallback.get() == ac) return;
    // The need is measured before and after, because a callback added to a set whose children
    // already require the traversal changes nothing for the holders.
    bool before = requiresUpdateTraversal();
    _updateCallback = ac;
    if (before != requiresUpdateTraversal()) notifyParentsOfUpdateChange(_parents);
}

// Called by this set's own bookkeeping and by attributes whose callback is set or cleared. Going
// from 1 to 2 is silent; going from 0 to 1 tells the parents, unless the set's own callback
// already required the traversal.
void StateSet::setNumChildrenRequiringUpdateTraversal(unsigned int num)
{
    if (num == _numChildrenRequiringUpdateTraversal) return;
    bool before = requiresUpdateTraversal();
    _numChildrenRequiringUpdateTraversal = num;
    if (before != requiresUpdateTraversal()) notifyParentsOfUpdateChange(_parents);
}

// Only stores the callback; unlike the update side, the parents are not told.
void StateSet::setEventCallback(Callback* ac)
{
    _eventCallback = ac;
}

void StateSet::setNumChildrenRequiringEventTraversal(unsigned int num)
{
    _numChildrenRequiringEventTraversal = num;
}

namespace {

// Callbacks may change the set they belong to, so they are gathered first and run afterwards.
template<class GetCallback>
void runAttributeCallbacks(StateSet& stateset, NodeVisitor* nv, GetCallback getCallback)
{
    // Both halves of a pair are references, so an attribute or callback that an earlier call
    // removes from the set stays alive until its own call is done.
    std::vector<std::pair<ref_ptr<StateAttribute>, ref_ptr<StateAttribute::Callback> > > attributeCalls;
    for (auto& entry : stateset.getAttributeList())
        if (entry.second.first.valid() && getCallback(*entry.second.first))
            attributeCalls.emplace_back(entry.second.first, getCallback(*entry.second.first));
    // An attribute held in several units is gathered once per unit, and so is called that often.
    for (auto& list : stateset.getTextureAttributeList())
        for (auto& entry : list)
            if (entry.second.first.valid() && getCallback(*entry.second.first))
                attributeCalls.emplace_back(entry.second.first, getCallback(*entry.second.first));
    for (auto& call : attributeCalls) (*call.second)(call.first.get(), nv);
}

// Same gather-then-run scheme for uniforms. It starts after the attribute callbacks have finished,
// so it sees the uniforms as those left them.
template<class GetCallback>
void runUniformCallbacks(StateSet& stateset, NodeVisitor* nv, GetCallback getCallback)
{
    std::vector<std::pair<ref_ptr<Uniform>, ref_ptr<Uniform::Callback> > > uniformCalls;
    for (auto& entry : stateset.getUniformList())
        if (entry.second.first.valid() && getCallback(*entry.second.first))
            uniformCalls.emplace_back(entry.second.first, getCallback(*entry.second.first));
    for (auto& call : uniformCalls) (*call.second)(call.first.get(), nv);
}

}

void StateSet::runUpdateCallbacks(NodeVisitor* nv)
{
    // A callback may make the last holder let go of this set; the reference keeps it alive until
    // the end of the method.
    ref_ptr<StateSet> keepAlive(this);
    if (_updateCallback.valid())
    {
        // Held locally because the callback may replace or clear itself on the set while it is
        // running.
        ref_ptr<Callback> cb = _updateCallback;
        (*cb)(this, nv);
    }
    // Read after the set's own callback has run, so children it added are included. At zero the
    // walk over the lists is saved.
    if (_numChildrenRequiringUpdateTraversal == 0) return;
    runAttributeCallbacks(*this, nv, [](StateAttribute& a) { return a.getUpdateCallback(); });
    runUniformCallbacks(*this, nv, [](Uniform& u) { return u.getUpdateCallback(); });
}

// Follows the same order as runUpdateCallbacks(): the set's own callback, then attributes, then
// uniforms.
void StateSet::runEventCallbacks(NodeVisitor* nv)
{
    ref_ptr<StateSet> keepAlive(this);
    if (_eventCallback.valid())
    {
        ref_ptr<Callback> cb = _eventCallback;
        (*cb)(this, nv);
    }
    if (_numChildrenRequiringEventTraversal == 0) return;
    runAttributeCallbacks(*this, nv, [](StateAttribute& a) { return a.getEventCallback(); });
    runUniformCallbacks(*this, nv, [](Uniform& u) { return u.getEventCallback(); });
}

// ---- data variance and GL objects ------------------------------------------------------------

void StateSet::computeDataVariance()
{
    bool dynamic = _updateCallback.valid() || _eventCallback.valid();

    auto visitAttribute = [&dynamic](StateAttribute* attr)
    {
        if (!attr) return;
        // Only an unspecified variance is filled in. An attribute explicitly marked STATIC keeps
        // that mark even with a callback.
        if (attr->getDataVariance() == UNSPECIFIED && (attr->getUpdateCallback() || attr->getEventCallback()))
            attr->setDataVariance(DYNAMIC);
        if (attr->getDataVariance() == DYNAMIC) dynamic = true;
    };

    for (auto& entry : _attributeList) visitAttribute(entry.second.first.get());
    for (auto& list : _textureAttributeList)
        for (auto& entry : list) visitAttribute(entry.second.first.get());

    for (auto& entry : _uniformList)
    {
        Uniform* uniform = entry.second.first.get();
        if (!uniform) continue;
        if (uniform->getDataVariance() == UNSPECIFIED && (uniform->getUpdateCallback() || uniform->getEventCallback()))
            uniform->setDataVariance(DYNAMIC);
        if (uniform->getDataVariance() == DYNAMIC) dynamic = true;
    }

    // A variance that is already decided stays, including one from an earlier call, so later
    // changes to the children do not alter it.
    if (getDataVariance() == UNSPECIFIED) setDataVariance(dynamic ? DYNAMIC : STATIC);
}

bool StateSet::checkValidityOfAssociatedModes(State& state) const
{
    bool valid = true;
    // Two checks per attribute: the modes it reports and its own test. Neither stops the walk, so
    // one call warns about all unsupported modes.
    auto check = [&](const StateAttribute* attr)
    {
        if (!attr) return;
        ModeValidityHelper helper(state, *attr);
        attr->getModeUsage(helper);
        if (!helper._valid) valid = false;
        if (!attr->checkValidityOfAssociatedModes(state)) valid = false;
    };
    for (const auto& entry : _attributeList) check(entry.second.first.get());
    for (const auto& list : _textureAttributeList)
        for (const auto& entry : list) check(entry.second.first.get());
    return valid;
}

// Passes the state on to the plain and texture attributes; uniforms take no part here, nor in the
// resize and release below.
void StateSet::compileGLObjects(State& state) const
{
    for (const auto& entry : _attributeList)
        if (entry.second.first.valid()) entry.second.first->compileGLObjects(state);
    for (const auto& list : _textureAttributeList)
        for (const auto& entry : list)
            if (entry.second.first.valid()) entry.second.first->compileGLObjects(state);
}

void StateSet::resizeGLObjectBuffers(unsigned int maxSize)
{
    for (auto& entry : _attributeList)
        if (entry.second.first.valid()) entry.second.first->resizeGLObjectBuffers(maxSize);
    for (auto& list : _textureAttributeList)
        for (auto& entry : list)
            if (entry.second.first.valid()) entry.second.first->resizeGLObjectBuffers(maxSize);
}

// The state is handed on unchanged, null included, so each attribute decides which contexts it
// releases. The attributes stay in the set.
void StateSet::releaseGLObjects(State* state) const
{
    for (const auto& entry : _attributeList)
        if (entry.second.first.valid()) entry.second.first->releaseGLObjects(state);
    for (const auto& list : _textureAttributeList)
        for (const auto& entry : list)
            if (entry.second.first.valid()) entry.second.first->releaseGLObjects(state);
}

}
