// The OpenGL state tracker.
//
// Every mode, attribute (type, member), texture-unit mode and attribute, and uniform met gets
// one record: the value last sent to GL (or "unknown"), the values contributed by the pushed
// StateSets (one per set that defines it, the top one in force), and the global default.
// push/pop only change records and put them on a "changed" list; apply() walks that list and
// issues a GL call only where the effective value differs from what GL holds. apply(ss) first
// applies ss's entries over the stack (marking their records with the serial of this apply so
// that the walk of the changed list leaves them changed), so that the next apply() reverts them.
//
// Uniforms live in the current program rather than in GL's global state: the tracker keeps the
// records that have a value on the stack in a list and, on each apply with a program current,
// sends those whose object, modification count or program differ from what it last sent.
//
// Cost: push/pop are linear in the size of the set; apply() is linear in the number of records
// changed since the last apply, plus the size of the set applied on top, plus (with a program
// current) one comparison per uniform on the stack. No allocation happens in steady state:
// record vectors, the changed lists and the stack entries keep their capacity, and records are
// created once, the first time a mode, attribute or uniform name is met.
#include <kiv/State>

#include <kiv/DisplaySettings>
#include <kiv/FrameStamp>
#include <kiv/GLExtensions>
#include <kiv/GLObjects>
#include <kiv/GraphicsContext>
#include <kiv/Notify>
#include <kiv/Program>
#include <kiv/RefMatrix>
#include <kiv/Uniform>

#include <EGL/egl.h>

#include <iomanip>
#include <sstream>

namespace kiv {

namespace {

// Texture units beyond any context's range are refused, so a bad unit cannot allocate wildly.
const unsigned int kMaxTextureUnits = 256;
// Generic vertex attributes beyond any context's range are refused likewise.
const unsigned int kMaxVertexAttribs = 256;

// Getters hand out references to this matrix when none is set, so it has to outlive every caller;
// a function-local static does.
const Matrixd& identityMatrix()
{
    static const Matrixd identity;
    return identity;
}

const Matrixd& matrixOrIdentity(const RefMatrixd* matrix)
{
    return matrix ? static_cast<const Matrixd&>(*matrix) : identityMatrix();
}

// GL's initial value of a capability: everything starts disabled except dithering and
// multisampling.
bool initialModeValue(StateAttribute::GLMode mode)
{
    // Seeds globalDefault for a mode met for the first time, so that reverting it restores what a
    // new context would have.
    return mode == GL_DITHER || mode == GL_MULTISAMPLE;
}

// Whether a set contributes its own value over the entry below: an OVERRIDE value below wins
// unless the new one is PROTECTED.
bool belowOverrides(unsigned int belowValue, unsigned int newValue)
{
    // With OVERRIDE|ON below, a plain OFF loses and ON stays in force, while OFF|PROTECTED wins.
    // Without OVERRIDE below, the new value wins whatever its flags.
    return (belowValue & StateAttribute::OVERRIDE) && !(newValue & StateAttribute::PROTECTED);
}

// An INHERIT entry (possible in lists handed to StateSet::set*List) stands for no entry.
bool inherits(unsigned int value)
{
    return (value & StateAttribute::INHERIT) != 0;
}

template<class RefPair>
bool definesValue(const RefPair& pair)
{
    // A pair without an object is treated like an INHERIT entry. Callers dereference the object or
    // read its type afterwards, so this test has to come first.
    return pair.first.valid() && !inherits(pair.second);
}

bool unitInRange(const char* caller, unsigned int unit)
{
    if (unit < kMaxTextureUnits) return true;
    notify(WARN) << "State::" << caller << "(): texture unit " << unit << " out of range" << std::endl;
    return false;
}

}

// A new context has buffer 0 bound to both targets, hence the known zero bindings, while both
// active texture units start unknown so that the first selection reaches GL. Members are
// initialised in the order of their declaration, so _bufferDeletions must be declared ahead of
// _bufferDeletionCount, which is read through it.
State::State()
    : _contextID(0),
      _graphicsContext(nullptr),
      _applySerial(0),
      _programSerial(0),
      _currentActiveTextureUnit(kUnknownUnit),
      _currentClientActiveTextureUnit(kUnknownUnit),
      _currentVBO(0),
      _currentVBOKnown(true),
      _currentEBO(0),
      _currentEBOKnown(true),
      _bufferDeletions(&getBufferObjectDeletionCounter()),
      _bufferDeletionCount(_bufferDeletions->load(std::memory_order_relaxed)),
      _dynamicObjectCount(0),
      _abortRendering(false),
      _abortRenderingPtr(nullptr),
      _checkGLErrors(ONCE_PER_FRAME),
      _lastAppliedProgramObject(nullptr)
{
}

State::~State()
{
}

// ---- records ---------------------------------------------------------------------------------

State::ModeStack& State::getOrCreateModeStack(unsigned int unit, StateAttribute::GLMode mode)
{
    // The changed list and the stack entries keep plain pointers to these records. Whatever
    // containers are used must therefore leave a record at its address when other records are
    // added or the list of units grows. Callers check the unit's range before coming here, since
    // the list is resized up to it.
    ModeMap* modeMap = &_modeMap;
    if (unit != kNoUnit)
    {
        if (unit >= _textureModeMapList.size()) _textureModeMapList.resize(unit + 1);
        modeMap = &_textureModeMapList[unit];
    }
    ModeMap::iterator itr = modeMap->find(mode);
    if (itr != modeMap->end()) return itr->second;
    ModeStack& ms = (*modeMap)[mode];
    ms.mode = mode;
    ms.unit = unit;
    // lastApplied is left as the record was constructed; this sets just the value to fall back on
    // once no StateSet on the stack defines the mode.
    ms.globalDefault = initialModeValue(mode);
    return ms;
}

State::AttributeStack& State::getOrCreateAttributeStack(unsigned int unit, StateAttribute::TypeMemberPair key)
{
    // Works like getOrCreateModeStack(), with kNoUnit selecting the map of plain attributes. The
    // global default stays empty here, because building one needs a prototype attribute;
    // ensureDefaultAttribute() supplies it later.
    AttributeMap* attributeMap = &_attributeMap;
    if (unit != kNoUnit)
    {
        if (unit >= _textureAttributeMapList.size()) _textureAttributeMapList.resize(unit + 1);
        attributeMap = &_textureAttributeMapList[unit];
    }
    AttributeMap::iterator itr = attributeMap->find(key);
    if (itr != attributeMap->end()) return itr->second;
    AttributeStack& as = (*attributeMap)[key];
    as.key = key;
    as.unit = unit;
    return as;
}

const State::ModeStack* State::findModeStack(unsigned int unit, StateAttribute::GLMode mode) const
{
    // Lookups for the const queries go through here so that asking about a mode creates no record.
    // A unit that was never used yields null, which the callers translate into GL's initial value
    // or into "not applied".
    const ModeMap* modeMap = &_modeMap;
    if (unit != kNoUnit)
    {
        if (unit >= _textureModeMapList.size()) return nullptr;
        modeMap = &_textureModeMapList[unit];
    }
    ModeMap::const_iterator itr = modeMap->find(mode);
    return itr != modeMap->end() ? &itr->second : nullptr;
}

const State::AttributeStack* State::findAttributeStack(unsigned int unit, StateAttribute::TypeMemberPair key) const
{
    const AttributeMap* attributeMap = &_attributeMap;
    if (unit != kNoUnit)
    {
        if (unit >= _textureAttributeMapList.size()) return nullptr;
        attributeMap = &_textureAttributeMapList[unit];
    }
    AttributeMap::const_iterator itr = attributeMap->find(key);
    return itr != attributeMap->end() ? &itr->second : nullptr;
}

State::UniformStack& State::getOrCreateUniformStack(const std::string& name)
{
    UniformMap::iterator itr = _uniformMap.find(name);
    if (itr != _uniformMap.end()) return itr->second;
    UniformStack& us = _uniformMap[name];
    us.name = name;
    return us;
}

void State::markChanged(ModeStack& ms)
{
    // The flag keeps a record from being listed twice, however often it is pushed and popped
    // between two applies. It has to agree with the list: the apply walks clear it exactly for the
    // records they take off.
    if (ms.changed) return;
    ms.changed = true;
    _changedModes.push_back(&ms);
}

void State::markChanged(AttributeStack& as)
{
    if (as.changed) return;
    as.changed = true;
    _changedAttributes.push_back(&as);
}

void State::ensureDefaultAttribute(AttributeStack& as, const StateAttribute* prototype)
{
    // Runs before an attribute is pushed or applied, so that there is something to revert to
    // later. defaultTried is set ahead of the attempt, so a class that cannot provide a default is
    // cloned and reported once per record instead of on each push.
    if (as.globalDefault.valid() || as.defaultTried || !prototype) return;
    as.defaultTried = true;

    // A default-constructed attribute of the same class stands for GL's initial state. It must
    // have the same type and member, or it would revert the wrong thing.
    ref_ptr<Object> object(prototype->cloneType());
    // The ref_ptr above owns the clone, so it is released on return if it is not a StateAttribute
    // or its type and member do not match the record's key.
    StateAttribute* attribute = dynamic_cast<StateAttribute*>(object.get());
    if (attribute && attribute->getTypeMemberPair() == as.key)
    {
        as.globalDefault = attribute;
    }
    else
    {
        notify(INFO) << "State: no default for " << prototype->className() << " (member " << as.key.second
                     << "); it stays as applied when no StateSet defines it" << std::endl;
    }
}

// ---- the StateSet stack ----------------------------------------------------------------------

void State::pushMode(StackEntry& entry, ModeStack& ms, StateAttribute::GLModeValue value)
{
    // A value is pushed even when the one below overrides it: then the lower value is repeated.
    // That gives each listed record exactly one value to pop, and it carries the OVERRIDE flag
    // upwards. With OVERRIDE|ON below, pushing OFF and then OFF again stacks OVERRIDE|ON three
    // times.
    if (!ms.values.empty() && belowOverrides(ms.values.back(), value)) ms.values.push_back(ms.values.back());
    else ms.values.push_back(value);
    markChanged(ms);
    entry.modes.push_back(&ms);
}

void State::pushAttribute(StackEntry& entry, AttributeStack& as, const StateAttribute* attribute,
                          StateAttribute::OverrideValue value)
{
    ensureDefaultAttribute(as, attribute);
    // Same rule as for modes, but the attribute pointer is repeated together with its flags, so
    // back() is the attribute in force without a search down the stack.
    if (!as.values.empty() && belowOverrides(as.values.back().second, value)) as.values.push_back(as.values.back());
    else as.values.emplace_back(attribute, value);
    markChanged(as);
    entry.attributes.push_back(&as);
}

void State::pushUniform(StackEntry& entry, UniformStack& us, const Uniform* uniform, StateAttribute::OverrideValue value)
{
    // A uniform is in the active list exactly while it has values on the stack. Its index there is
    // stored in the record, so that popStateSetImpl() can take it out without searching.
    if (us.values.empty())
    {
        us.activeIndex = _activeUniforms.size();
        _activeUniforms.push_back(&us);
    }
    if (!us.values.empty() && belowOverrides(us.values.back().second, value)) us.values.push_back(us.values.back());
    else us.values.emplace_back(uniform, value);
    // Uniform records get no changed mark: applyUniforms() compares all active uniforms on every
    // apply instead, because their modification count or the program can change without a push or
    // pop.
    entry.uniforms.push_back(&us);
}

void State::pushStateSetImpl(const StateSet* dstate)
{
    const size_t depth = _stateSetStack.size();
    // Slots above the current depth are kept after a pop and reused, so their lists hold on to
    // their capacity. The reference taken next stays valid for the whole function, since nothing
    // further down resizes the slots.
    if (_stackEntries.size() <= depth) _stackEntries.resize(depth + 1);
    StackEntry& entry = _stackEntries[depth];
    entry.stateset = dstate;
    entry.modes.clear();
    entry.attributes.clear();
    entry.uniforms.clear();
    // A null set still occupies a position, with empty lists, so that each push has its matching
    // pop and positions counted by the caller stay right.
    _stateSetStack.push_back(dstate);

    if (!dstate) return;

    for (const auto& mode : dstate->getModeList())
        if (!inherits(mode.second)) pushMode(entry, getOrCreateModeStack(kNoUnit, mode.first), mode.second);

    for (const auto& attr : dstate->getAttributeList())
        if (definesValue(attr.second))
            pushAttribute(entry, getOrCreateAttributeStack(kNoUnit, attr.first), attr.second.first.get(), attr.second.second);

    const StateSet::TextureModeList& textureModes = dstate->getTextureModeList();
    // Entries for units from kMaxTextureUnits upwards are passed over before any record is created
    // for them.
    for (unsigned int unit = 0; unit < textureModes.size() && unit < kMaxTextureUnits; ++unit)
        for (const auto& mode : textureModes[unit])
            if (!inherits(mode.second)) pushMode(entry, getOrCreateModeStack(unit, mode.first), mode.second);

    const StateSet::TextureAttributeList& textureAttributes = dstate->getTextureAttributeList();
    for (unsigned int unit = 0; unit < textureAttributes.size() && unit < kMaxTextureUnits; ++unit)
        for (const auto& attr : textureAttributes[unit])
            if (definesValue(attr.second))
                pushAttribute(entry, getOrCreateAttributeStack(unit, attr.first), attr.second.first.get(), attr.second.second);

    for (const auto& uniform : dstate->getUniformList())
        if (definesValue(uniform.second))
            pushUniform(entry, getOrCreateUniformStack(uniform.first), uniform.second.first.get(), uniform.second.second);
}

void State::popStateSetImpl()
{
    // Requires a non-empty stack, as the index would wrap otherwise; the callers check. The
    // records to unwind come from the lists saved at push time and not from the StateSet, so a set
    // edited while it was on the stack still pops exactly what it pushed.
    StackEntry& entry = _stackEntries[_stateSetStack.size() - 1];
    for (ModeStack* ms : entry.modes)
    {
        if (!ms->values.empty()) ms->values.pop_back();
        // Marked even if the value below is the same. The next apply compares it with lastApplied
        // and makes no GL call when they agree, so a push and a pop without an apply between them
        // cost no GL work.
        markChanged(*ms);
    }
    for (AttributeStack* as : entry.attributes)
    {
        if (!as->values.empty()) as->values.pop_back();
        markChanged(*as);
    }
    for (UniformStack* us : entry.uniforms)
    {
        if (!us->values.empty()) us->values.pop_back();
        if (us->values.empty() && us->activeIndex != kNotActive)
        {
            // Swap-remove from the active list: the order uniforms are sent in does not matter.
            UniformStack* last = _activeUniforms.back();
            // Removing B at index 1 from A, B, C moves C to index 1 and leaves A, C.
            _activeUniforms[us->activeIndex] = last;
            last->activeIndex = us->activeIndex;
            _activeUniforms.pop_back();
            // Has to come after last->activeIndex is written. When the uniform is itself the last
            // one, both names refer to the same record, and the opposite order would leave it with
            // a stale index.
            us->activeIndex = kNotActive;
        }
    }

    entry.stateset = nullptr;
    entry.modes.clear();
    entry.attributes.clear();
    entry.uniforms.clear();
    _stateSetStack.pop_back();
}

void State::pushStateSet(const StateSet* dstate)
{
    pushStateSetImpl(dstate);
}

void State::popStateSet()
{
    if (_stateSetStack.empty())
    {
        notify(WARN) << "State::popStateSet(): the StateSet stack is empty" << std::endl;
        return;
    }
    popStateSetImpl();
}

void State::popAllStateSets()
{
    while (!_stateSetStack.empty()) popStateSetImpl();
}

void State::popStateSetStackToSize(unsigned int size)
{
    while (_stateSetStack.size() > size) popStateSetImpl();
}

void State::popStateSetsAbove(unsigned int pos)
{
    // The sets are held while they are off the stack.
    _reinsertScratch.clear();
    // Collected from pos upwards, bottom set first, which is the order pushBackScratch() pushes
    // them in. This must be finished before popping starts, because a pop clears the stateset of
    // its slot.
    for (size_t i = pos; i < _stateSetStack.size(); ++i) _reinsertScratch.push_back(_stackEntries[i].stateset);
    while (_stateSetStack.size() > pos) popStateSetImpl();
}

void State::pushBackScratch(size_t skip)
{
    // skip leaves out the first sets collected: 0 puts all of them back, 1 drops the one that was
    // at pos.
    for (size_t i = skip; i < _reinsertScratch.size(); ++i) pushStateSetImpl(_reinsertScratch[i].get());
    _reinsertScratch.clear();
}

void State::insertStateSet(unsigned int pos, const StateSet* dstate)
{
    if (pos >= _stateSetStack.size())
    {
        if (pos > _stateSetStack.size())
            notify(WARN) << "State::insertStateSet(" << pos << "): position beyond the top of the "
                         << _stateSetStack.size() << " StateSets; pushed on top" << std::endl;
        pushStateSetImpl(dstate);
        return;
    }

    // Pop down to pos, push the new set, then push back what lay above it, so that the override
    // rules are worked out again for everything above.
    popStateSetsAbove(pos);
    // For a stack of A, B, C and pos 1, B and C are popped, X is pushed, then B and C again,
    // giving A, X, B, C. An OVERRIDE in X now takes effect in the values of B and C.
    pushStateSetImpl(dstate);
    pushBackScratch(0);
}

void State::removeStateSet(unsigned int pos)
{
    if (pos >= _stateSetStack.size())
    {
        notify(WARN) << "State::removeStateSet(" << pos << "): no such position, the stack holds "
                     << _stateSetStack.size() << " StateSets" << std::endl;
        return;
    }

    popStateSetsAbove(pos);
    // For A, B, C and pos 1, B and C are collected and popped, then C alone is pushed back, giving
    // A, C.
    pushBackScratch(1);
}

void State::captureCurrentState(StateSet& stateset) const
{
    // What gets captured is the top value of each record with its flags, so override rules are
    // already worked out. Records with an empty stack are left out: global defaults and values
    // applied directly do not appear in the result.
    stateset.clear();

    for (const auto& entry : _modeMap)
        if (!entry.second.values.empty()) stateset.setMode(entry.first, entry.second.values.back());
    // The tracker keeps attributes and uniforms as const, while the StateSet setters take
    // non-const pointers, hence the casts. The set is given the very objects in force, not clones.
    for (const auto& entry : _attributeMap)
        if (!entry.second.values.empty())
            stateset.setAttribute(const_cast<StateAttribute*>(entry.second.values.back().first.get()), entry.second.values.back().second);

    for (unsigned int unit = 0; unit < _textureModeMapList.size(); ++unit)
        for (const auto& entry : _textureModeMapList[unit])
            if (!entry.second.values.empty()) stateset.setTextureMode(unit, entry.first, entry.second.values.back());
    for (unsigned int unit = 0; unit < _textureAttributeMapList.size(); ++unit)
        for (const auto& entry : _textureAttributeMapList[unit])
            if (!entry.second.values.empty())
                stateset.setTextureAttribute(unit, const_cast<StateAttribute*>(entry.second.values.back().first.get()),
                                             entry.second.values.back().second);

    for (const auto& entry : _uniformMap)
        if (!entry.second.values.empty())
            stateset.addUniform(const_cast<Uniform*>(entry.second.values.back().first.get()), entry.second.values.back().second);
}

void State::reset()
{
    while (!_stateSetStack.empty()) popStateSetImpl();

    // Every value GL holds is now unknown; the changed marks make the next apply() send the
    // global defaults of everything the tracker knows.
    dirtyAllModes();
    dirtyAllAttributes();

    // Clears just the tracked matrices, without loading anything into GL; the getters answer
    // identity until a matrix is applied again.
    _projection = nullptr;
    _modelView = nullptr;
    dirtyAllVertexArrays();
    setLastAppliedProgramObject(nullptr);
}

// ---- applying --------------------------------------------------------------------------------

bool State::applyModeRecord(ModeStack& ms, bool enabled)
{
    // Returns true only if a GL call for the mode was made. A record that is UNKNOWN equals
    // neither wanted state, so it is sent whichever value is asked for. A mode marked invalid is
    // passed over without touching lastApplied.
    if (!ms.valid) return false;
    const Tristate wanted = enabled ? KNOWN_ON : KNOWN_OFF;
    if (ms.lastApplied == wanted) return false;
    // Texture modes act on the active unit, so the unit is selected first. If it cannot be,
    // lastApplied must not claim the value was sent.
    if (ms.unit != kNoUnit && !setActiveTextureUnit(ms.unit)) return false;
    issueMode(ms.mode, enabled);
    ms.lastApplied = wanted;
    if (_checkGLErrors == ONCE_PER_ATTRIBUTE) checkGLErrors(ms.mode);
    return true;
}

bool State::applyAttributeRecord(AttributeStack& as, const StateAttribute* attribute, bool asDefault)
{
    // Attributes are compared by address and not by content: two equal attributes in different
    // objects are both sent, and applying the same object twice in a row makes one GL call. A null
    // attribute, such as a missing default, leaves GL as it is.
    if (!attribute || as.lastApplied.get() == attribute) return false;
    if (as.unit != kNoUnit && !setActiveTextureUnit(as.unit)) return false;
    // Record first: an attribute's apply may ask the tracker what is current.
    as.lastApplied = attribute;

    // A positioned default (a light, clip plane or texgen placed by the render graph) takes its
    // position from the model-view loaded when it is applied: put back the one it was
    // positioned under, then the current one.
    const RefMatrixd* current = _modelView.get();
    // The addresses are compared before the matrices, so the usual case of an unchanged model-view
    // costs no element-wise comparison. For a default positioned under M1 while M2 is current, GL
    // gets M1, the attribute, then M2. The loads bypass applyModelViewMatrix(), so _modelView
    // keeps naming M2 throughout.
    if (asDefault && as.defaultPositioned && as.defaultModelView.get() != current &&
        matrixOrIdentity(as.defaultModelView.get()) != matrixOrIdentity(current))
    {
        issueLoadMatrix(GL_MODELVIEW, matrixOrIdentity(as.defaultModelView.get()));
        issueAttribute(*attribute);
        issueLoadMatrix(GL_MODELVIEW, matrixOrIdentity(current));
    }
    else
    {
        issueAttribute(*attribute);
    }
    if (_checkGLErrors == ONCE_PER_ATTRIBUTE) checkGLErrors(*attribute);
    return true;
}

void State::applyChangedAttributes()
{
    // Indexed walk: an attribute's apply may mark further records changed (appending here).
    size_t keep = 0;
    // Entries to keep are moved to the front while reading on. keep never passes i, so no unread
    // entry is overwritten: of A, B, C with B set on top, B moves to slot 0 and the list shrinks
    // to one.
    for (size_t i = 0; i < _changedAttributes.size(); ++i)
    {
        AttributeStack* as = _changedAttributes[i];
        // The serial names the running apply. A record set on top during apply number 5 is skipped
        // by that walk, but at apply number 6 its 5 no longer matches, and it goes back to its
        // stack value or default.
        if (as->onTopSerial == _applySerial)
        {
            // Set by the StateSet applied on top: stays changed so the next apply reverts it.
            _changedAttributes[keep++] = as;
            continue;
        }
        if (as->values.empty()) applyAttributeRecord(*as, as->globalDefault.get(), true);
        else applyAttributeRecord(*as, as->values.back().first.get());
        // Cleared after the attribute was applied. If its apply reports itself through
        // haveAppliedAttribute(), the flag is still set and the record is not appended a second
        // time.
        as->changed = false;
    }
    _changedAttributes.resize(keep);
}

void State::applyChangedModes()
{
    // Follows the attribute walk, so modes that an attribute's apply marked as changed are brought
    // to their stack or default value within the same apply.
    size_t keep = 0;
    for (size_t i = 0; i < _changedModes.size(); ++i)
    {
        ModeStack* ms = _changedModes[i];
        if (ms->onTopSerial == _applySerial)
        {
            _changedModes[keep++] = ms;
            continue;
        }
        // The stored value can carry OVERRIDE and PROTECTED besides ON, so the ON bit is picked
        // out instead of testing the whole value for zero.
        applyModeRecord(*ms, ms->values.empty() ? ms->globalDefault : (ms->values.back() & StateAttribute::ON) != 0);
        ms->changed = false;
    }
    _changedModes.resize(keep);
}

void State::sendUniform(UniformStack& us, const Uniform& uniform)
{
    // All three must match to skip the send. Editing the uniform in place raises its modification
    // count, another StateSet may supply a different object under the same name, and a change of
    // program serial means the value was sent under an earlier program state.
    if (us.lastSent.get() == &uniform && us.lastSentModifiedCount == uniform.getModifiedCount() &&
        us.lastSentProgramSerial == _programSerial) return;
    issueUniform(uniform);
    us.lastSent = &uniform;
    us.lastSentModifiedCount = uniform.getModifiedCount();
    us.lastSentProgramSerial = _programSerial;
}

void State::applyUniforms(const StateSet* dstate)
{
    // After the attributes, which chose the program.
    if (!_lastAppliedProgramObject) return;

    // Uniforms of the set on top go first and stamp their records, so the walk of the active list
    // below passes over them and the stack's value does not replace the one just sent.
    if (dstate)
    {
        for (const auto& entry : dstate->getUniformList())
        {
            if (!definesValue(entry.second)) continue;
            UniformStack& us = getOrCreateUniformStack(entry.first);
            us.onTopSerial = _applySerial;
            const Uniform* uniform = entry.second.first.get();
            if (!us.values.empty() && belowOverrides(us.values.back().second, entry.second.second))
                uniform = us.values.back().first.get();
            // No changed mark is needed for the return: on the next apply the stack's uniform is a
            // different object from lastSent and is sent again. A uniform with no value on the
            // stack keeps what the program last received.
            sendUniform(us, *uniform);
            // Checked after each send, since sending may leave no program current. Going on would
            // make sendUniform() record values as sent although issueUniform() had nothing to send
            // them to.
            if (!_lastAppliedProgramObject) return;
        }
    }

    // Indexed: sending cannot change the stack, but stays safe if a subclass pushes from it.
    for (size_t i = 0; i < _activeUniforms.size(); ++i)
    {
        UniformStack& us = *_activeUniforms[i];
        if (us.onTopSerial == _applySerial) continue;
        // back() is valid here because a uniform leaves the active list as soon as its last value
        // is popped.
        sendUniform(us, *us.values.back().first);
        if (!_lastAppliedProgramObject) return;
    }
}

void State::applyModeOnTop(ModeStack& ms, StateAttribute::GLModeValue value)
{
    // An overriding value from the stack replaces the set's own, just as a push would do, but
    // nothing is added to the values. The set on top thus leaves no trace on the stack.
    if (!ms.values.empty() && belowOverrides(ms.values.back(), value)) value = ms.values.back();
    applyModeRecord(ms, (value & StateAttribute::ON) != 0);
    ms.onTopSerial = _applySerial;
    // Marked even if no GL call was needed, since the value in force may differ from the stack's.
    // The next apply then compares the two and reverts where they differ.
    markChanged(ms);
}

void State::applyAttributeOnTop(AttributeStack& as, const StateAttribute* attribute, StateAttribute::OverrideValue value)
{
    // The default is created before the attribute is sent. An attribute met for the first time in
    // a set on top would otherwise have nothing to go back to.
    ensureDefaultAttribute(as, attribute);
    if (!as.values.empty() && belowOverrides(as.values.back().second, value)) attribute = as.values.back().first.get();
    applyAttributeRecord(as, attribute);
    as.onTopSerial = _applySerial;
    markChanged(as);
}

void State::apply(const StateSet* dstate)
{
    if (!dstate)
    {
        applyImpl();
        return;
    }

    // Has to come before the entries are stamped. A new serial also makes the stamps of the
    // previous apply stale, which releases the records it left in the changed lists.
    ++_applySerial;

    // ss's values over the stack, by the same override rules as a push; then what changed
    // below.
    for (const auto& entry : dstate->getAttributeList())
        if (definesValue(entry.second))
            applyAttributeOnTop(getOrCreateAttributeStack(kNoUnit, entry.first), entry.second.first.get(), entry.second.second);

    const StateSet::TextureAttributeList& textureAttributes = dstate->getTextureAttributeList();
    for (unsigned int unit = 0; unit < textureAttributes.size() && unit < kMaxTextureUnits; ++unit)
        for (const auto& entry : textureAttributes[unit])
            if (definesValue(entry.second))
                applyAttributeOnTop(getOrCreateAttributeStack(unit, entry.first), entry.second.first.get(), entry.second.second);

    // Runs after the set's own attributes, so a record that is both changed on the stack and set
    // on top gets one GL call, for the final value, instead of two.
    applyChangedAttributes();

    for (const auto& entry : dstate->getModeList())
        if (!inherits(entry.second)) applyModeOnTop(getOrCreateModeStack(kNoUnit, entry.first), entry.second);

    const StateSet::TextureModeList& textureModes = dstate->getTextureModeList();
    for (unsigned int unit = 0; unit < textureModes.size() && unit < kMaxTextureUnits; ++unit)
        for (const auto& entry : textureModes[unit])
            if (!inherits(entry.second)) applyModeOnTop(getOrCreateModeStack(unit, entry.first), entry.second);

    applyChangedModes();
    // Comes last because the program is itself chosen by an attribute.
    applyUniforms(dstate);
}

void State::apply()
{
    applyImpl();
}

void State::applyImpl()
{
    // Without a new serial, records set by an earlier apply(ss) would still look as if they were
    // on top and would not be reverted.
    ++_applySerial;
    applyChangedAttributes();
    applyChangedModes();
    applyUniforms(nullptr);
}

// ---- modes -----------------------------------------------------------------------------------

void State::setGlobalDefaultModeValue(StateAttribute::GLMode mode, bool enabled)
{
    ModeStack& ms = getOrCreateModeStack(kNoUnit, mode);
    ms.globalDefault = enabled;
    // The new default reaches GL at the next apply, and only if no StateSet on the stack defines
    // the mode then.
    markChanged(ms);
}

bool State::getGlobalDefaultModeValue(StateAttribute::GLMode mode)
{
    const ModeStack* ms = findModeStack(kNoUnit, mode);
    return ms ? ms->globalDefault : initialModeValue(mode);
}

bool State::applyMode(StateAttribute::GLMode mode, bool enabled)
{
    ModeStack& ms = getOrCreateModeStack(kNoUnit, mode);
    // Applies straight away but outside the stack: the mark makes the next apply() put the mode
    // back to its stack value or default. The return value says whether GL was called.
    markChanged(ms);
    return applyModeRecord(ms, enabled);
}

void State::setModeValidity(StateAttribute::GLMode mode, bool valid)
{
    // Affects later GL calls alone. An invalid mode still takes part in pushes and pops, so its
    // stack stays balanced.
    getOrCreateModeStack(kNoUnit, mode).valid = valid;
}

bool State::getModeValidity(StateAttribute::GLMode mode)
{
    const ModeStack* ms = findModeStack(kNoUnit, mode);
    return ms ? ms->valid : true;
}

void State::haveAppliedMode(StateAttribute::GLMode mode, StateAttribute::GLModeValue value)
{
    ModeStack& ms = getOrCreateModeStack(kNoUnit, mode);
    // For code that has called GL itself: the record is brought in line without a GL call. If the
    // stack wants something else, the mark makes the next apply() send it.
    ms.lastApplied = (value & StateAttribute::ON) ? KNOWN_ON : KNOWN_OFF;
    markChanged(ms);
}

void State::haveAppliedMode(StateAttribute::GLMode mode)
{
    ModeStack& ms = getOrCreateModeStack(kNoUnit, mode);
    // To be used when the GL value is not known. UNKNOWN matches neither on nor off, so the next
    // apply sends the mode even if it happens to be right already.
    ms.lastApplied = UNKNOWN;
    markChanged(ms);
}

bool State::getLastAppliedMode(StateAttribute::GLMode mode) const
{
    const ModeStack* ms = findModeStack(kNoUnit, mode);
    // An unknown state also answers false, so false does not prove that the mode is disabled in
    // GL.
    return ms && ms->lastApplied == KNOWN_ON;
}

void State::setGlobalDefaultTextureModeValue(unsigned int unit, StateAttribute::GLMode mode, bool enabled)
{
    if (!unitInRange("setGlobalDefaultTextureModeValue", unit)) return;
    ModeStack& ms = getOrCreateModeStack(unit, mode);
    ms.globalDefault = enabled;
    markChanged(ms);
}

bool State::getGlobalDefaultTextureModeValue(unsigned int unit, StateAttribute::GLMode mode)
{
    // A unit without records, including one out of range, gives GL's initial value; the query
    // needs no range check because the lookup does not grow the list.
    const ModeStack* ms = findModeStack(unit, mode);
    return ms ? ms->globalDefault : initialModeValue(mode);
}

bool State::applyTextureMode(unsigned int unit, StateAttribute::GLMode mode, bool enabled)
{
    // The range check comes before the record lookup, which would otherwise enlarge the list up to
    // the given unit.
    if (!unitInRange("applyTextureMode", unit)) return false;
    ModeStack& ms = getOrCreateModeStack(unit, mode);
    markChanged(ms);
    return applyModeRecord(ms, enabled);
}

void State::haveAppliedTextureMode(unsigned int unit, StateAttribute::GLMode mode, StateAttribute::GLModeValue value)
{
    if (!unitInRange("haveAppliedTextureMode", unit)) return;
    ModeStack& ms = getOrCreateModeStack(unit, mode);
    ms.lastApplied = (value & StateAttribute::ON) ? KNOWN_ON : KNOWN_OFF;
    markChanged(ms);
}

void State::haveAppliedTextureMode(unsigned int unit, StateAttribute::GLMode mode)
{
    if (!unitInRange("haveAppliedTextureMode", unit)) return;
    ModeStack& ms = getOrCreateModeStack(unit, mode);
    ms.lastApplied = UNKNOWN;
    markChanged(ms);
}

bool State::getLastAppliedTextureMode(unsigned int unit, StateAttribute::GLMode mode) const
{
    const ModeStack* ms = findModeStack(unit, mode);
    return ms && ms->lastApplied == KNOWN_ON;
}

// ---- attributes ------------------------------------------------------------------------------

void State::setGlobalDefaultAttributeRecord(AttributeStack& as, const StateAttribute* attribute)
{
    as.globalDefault = attribute;
    // Stops ensureDefaultAttribute() from attempting a clone for this record, as the caller has
    // chosen the default.
    as.defaultTried = true;
    // Remember where it was positioned (the render graph positions lights, clip planes and
    // texgens under their own model-view before making them the default).
    as.defaultPositioned = true;
    // A null model-view stands for identity. applyAttributeRecord() loads this matrix around the
    // default if another one is current when the default is applied.
    as.defaultModelView = _modelView;
    markChanged(as);
}

void State::noteAppliedAttribute(AttributeStack& as, const StateAttribute* attribute)
{
    // Even an attribute applied behind the tracker's back needs a default, or the next apply()
    // could not undo it when no StateSet defines it.
    ensureDefaultAttribute(as, attribute);
    as.lastApplied = attribute;
    markChanged(as);
}

void State::setGlobalDefaultAttribute(const StateAttribute* attribute)
{
    if (!attribute)
    {
        notify(WARN) << "State::setGlobalDefaultAttribute(): null attribute refused" << std::endl;
        return;
    }
    if (attribute->isTextureAttribute())
    {
        notify(WARN) << "State::setGlobalDefaultAttribute(): texture attribute " << attribute->className()
                     << " refused; use setGlobalDefaultTextureAttribute(unit, attr)" << std::endl;
        return;
    }
    setGlobalDefaultAttributeRecord(getOrCreateAttributeStack(kNoUnit, attribute->getTypeMemberPair()), attribute);
}

const StateAttribute* State::getGlobalDefaultAttribute(StateAttribute::Type type, unsigned int member)
{
    const AttributeStack* as = findAttributeStack(kNoUnit, StateAttribute::TypeMemberPair(type, member));
    return as ? as->globalDefault.get() : nullptr;
}

bool State::applyAttribute(const StateAttribute* attribute)
{
    if (!attribute)
    {
        notify(WARN) << "State::applyAttribute(): null attribute refused" << std::endl;
        return false;
    }
    if (attribute->isTextureAttribute())
    {
        notify(WARN) << "State::applyAttribute(): texture attribute " << attribute->className()
                     << " applied on unit 0; use applyTextureAttribute(unit, attr)" << std::endl;
        // Unlike the global default, which is refused, a texture attribute given here is still
        // applied, on unit 0.
        return applyTextureAttribute(0, attribute);
    }
    AttributeStack& as = getOrCreateAttributeStack(kNoUnit, attribute->getTypeMemberPair());
    ensureDefaultAttribute(as, attribute);
    // As with applyMode(), the attribute stays in force until the next apply(), which returns the
    // record to its stack value or default.
    markChanged(as);
    return applyAttributeRecord(as, attribute);
}

void State::haveAppliedAttribute(const StateAttribute* attribute)
{
    if (!attribute) return;
    if (attribute->isTextureAttribute())
    {
        // The call names no unit, so the attribute is booked on the one getActiveTextureUnit()
        // reports, where direct GL code would have set it.
        haveAppliedTextureAttribute(getActiveTextureUnit(), attribute);
        return;
    }
    noteAppliedAttribute(getOrCreateAttributeStack(kNoUnit, attribute->getTypeMemberPair()), attribute);
}

void State::haveAppliedAttribute(StateAttribute::Type type, unsigned int member)
{
    AttributeStack& as = getOrCreateAttributeStack(kNoUnit, StateAttribute::TypeMemberPair(type, member));
    // No attribute object is given, so what GL holds counts as unknown and the next apply sends
    // the stack's attribute again. If there is neither a stack value nor a default, nothing is
    // sent.
    as.lastApplied = nullptr;
    markChanged(as);
}

const StateAttribute* State::getLastAppliedAttribute(StateAttribute::Type type, unsigned int member) const
{
    const AttributeStack* as = findAttributeStack(kNoUnit, StateAttribute::TypeMemberPair(type, member));
    return as ? as->lastApplied.get() : nullptr;
}

namespace {

// The texture-unit calls given an attribute that belongs to no unit: it is handled as the plain
// attribute it is.
bool misdirectedToUnit(const char* caller, const StateAttribute* attribute)
{
    // The plain calls redirect texture attributes and the unit calls redirect the others. Both
    // decide on isTextureAttribute(), so a redirected call is not sent back again.
    if (attribute->isTextureAttribute()) return false;
    notify(WARN) << "State::" << caller << "(): non-texture attribute " << attribute->className()
                 << " handled as a plain attribute (no texture unit)" << std::endl;
    return true;
}

}

void State::setGlobalDefaultTextureAttribute(unsigned int unit, const StateAttribute* attribute)
{
    if (!attribute)
    {
        notify(WARN) << "State::setGlobalDefaultTextureAttribute(): null attribute refused" << std::endl;
        return;
    }
    if (misdirectedToUnit("setGlobalDefaultTextureAttribute", attribute))
    {
        setGlobalDefaultAttribute(attribute);
        return;
    }
    if (!unitInRange("setGlobalDefaultTextureAttribute", unit)) return;
    setGlobalDefaultAttributeRecord(getOrCreateAttributeStack(unit, attribute->getTypeMemberPair()), attribute);
}

const StateAttribute* State::getGlobalDefaultTextureAttribute(unsigned int unit, StateAttribute::Type type)
{
    // Queries by type look for member 0, while records are created under the attribute's own type
    // and member pair.
    const AttributeStack* as = findAttributeStack(unit, StateAttribute::TypeMemberPair(type, 0));
    return as ? as->globalDefault.get() : nullptr;
}

bool State::applyTextureAttribute(unsigned int unit, const StateAttribute* attribute)
{
    if (!attribute)
    {
        notify(WARN) << "State::applyTextureAttribute(): null attribute refused" << std::endl;
        return false;
    }
    if (misdirectedToUnit("applyTextureAttribute", attribute)) return applyAttribute(attribute);
    if (!unitInRange("applyTextureAttribute", unit)) return false;
    AttributeStack& as = getOrCreateAttributeStack(unit, attribute->getTypeMemberPair());
    ensureDefaultAttribute(as, attribute);
    markChanged(as);
    return applyAttributeRecord(as, attribute);
}

void State::haveAppliedTextureAttribute(unsigned int unit, const StateAttribute* attribute)
{
    if (!attribute) return;
    if (misdirectedToUnit("haveAppliedTextureAttribute", attribute))
    {
        haveAppliedAttribute(attribute);
        return;
    }
    if (!unitInRange("haveAppliedTextureAttribute", unit)) return;
    noteAppliedAttribute(getOrCreateAttributeStack(unit, attribute->getTypeMemberPair()), attribute);
}

void State::haveAppliedTextureAttribute(unsigned int unit, StateAttribute::Type type)
{
    if (!unitInRange("haveAppliedTextureAttribute", unit)) return;
    AttributeStack& as = getOrCreateAttributeStack(unit, StateAttribute::TypeMemberPair(type, 0));
    as.lastApplied = nullptr;
    markChanged(as);
}

const StateAttribute* State::getLastAppliedTextureAttribute(unsigned int unit, StateAttribute::Type type) const
{
    const AttributeStack* as = findAttributeStack(unit, StateAttribute::TypeMemberPair(type, 0));
    return as ? as->lastApplied.get() : nullptr;
}

void State::dirtyAllModes()
{
    // To be called after GL code outside the tracker has run. Stacks and defaults are kept;
    // forgetting lastApplied makes the next apply send every valid mode the tracker has a record
    // for.
    for (auto& entry : _modeMap) { entry.second.lastApplied = UNKNOWN; markChanged(entry.second); }
    for (auto& modeMap : _textureModeMapList)
        for (auto& entry : modeMap) { entry.second.lastApplied = UNKNOWN; markChanged(entry.second); }
    // Texture modes are applied on their unit: raw GL code switching them moved the active unit.
    _currentActiveTextureUnit = kUnknownUnit;
}

void State::dirtyAllAttributes()
{
    // Clearing lastApplied defeats the comparison by address, so an attribute object that is
    // already in force is sent again at the next apply.
    for (auto& entry : _attributeMap) { entry.second.lastApplied = nullptr; markChanged(entry.second); }
    for (auto& attributeMap : _textureAttributeMapList)
        for (auto& entry : attributeMap) { entry.second.lastApplied = nullptr; markChanged(entry.second); }
    // Texture attributes are applied on their unit: the active unit may have changed too.
    _currentActiveTextureUnit = kUnknownUnit;
}

// ---- texture units ---------------------------------------------------------------------------

bool State::setActiveTextureUnit(unsigned int unit)
{
    // The tracked unit changes only after GL accepted the call. After a failure it still names the
    // unit selected before, and callers give up instead of changing the wrong unit.
    if (unit == _currentActiveTextureUnit) return true;
    if (unit >= kMaxTextureUnits || !issueActiveTexture(unit))
    {
        notify(WARN) << "State::setActiveTextureUnit(" << unit << "): the context cannot select this texture unit" << std::endl;
        return false;
    }
    _currentActiveTextureUnit = unit;
    return true;
}

bool State::setClientActiveTextureUnit(unsigned int unit)
{
    // GL keeps this selector apart from the active texture unit: it directs texture coordinate
    // pointers and their enables, not texture state. The two are therefore tracked separately.
    if (unit == _currentClientActiveTextureUnit) return true;
    if (unit >= kMaxTextureUnits || !issueClientActiveTexture(unit))
    {
        notify(WARN) << "State::setClientActiveTextureUnit(" << unit << "): the context cannot select this texture unit" << std::endl;
        return false;
    }
    _currentClientActiveTextureUnit = unit;
    return true;
}

// ---- client vertex arrays --------------------------------------------------------------------

void State::setArrayEnabled(ArrayState& as, GLenum array, unsigned int index, bool enabled)
{
    const Tristate wanted = enabled ? KNOWN_ON : KNOWN_OFF;
    // An UNKNOWN array equals neither state, so after dirtyAllVertexArrays() a request to disable
    // it reaches GL too.
    if (as.enabled == wanted) return;
    issueClientState(array, index, enabled);
    as.enabled = wanted;
}

void State::forgetDeletedBuffers()
{
    // The count is stored before the records are forgotten, so a deletion that happens meanwhile
    // still differs from it and is noticed at a later check.
    _bufferDeletionCount = _bufferDeletions->load(std::memory_order_relaxed);
    // GL may hand a deleted buffer's name to a new buffer, and deleting a bound buffer resets the
    // binding to 0. An equal id or pointer therefore no longer proves that GL holds the same
    // thing. The enabled flags are kept, because deleting a buffer does not switch arrays on or
    // off.
    _currentVBOKnown = false;
    _currentEBOKnown = false;
    _vertexArray.pointerKnown = false;
    _normalArray.pointerKnown = false;
    _colorArray.pointerKnown = false;
    _secondaryColorArray.pointerKnown = false;
    _fogCoordArray.pointerKnown = false;
    for (auto& as : _texCoordArrays) as.pointerKnown = false;
    for (auto& as : _vertexAttribArrays) as.pointerKnown = false;
}

void State::setArrayPointer(ArrayState& as, GLenum array, unsigned int index, GLint size, GLenum type,
                            GLboolean normalized, GLsizei stride, const GLvoid* ptr)
{
    // Must precede the comparison below, which trusts the recorded buffer and pointer.
    checkBufferDeletions();
    setArrayEnabled(as, array, index, true);
    // The pointer is an offset into the bound buffer when one is bound, so a change of buffer
    // re-issues an equal pointer.
    if (as.pointerKnown && as.bufferKnown == _currentVBOKnown && as.buffer == _currentVBO && as.size == size &&
        as.type == type && as.normalized == normalized && as.stride == stride && as.pointer == ptr) return;
    // Reached when any part differs. Offset 0 set with buffer 5 bound and again with buffer 6
    // bound looks equal but refers to other data, so it is issued twice. A pointer recorded under
    // an unknown binding is also issued again once the binding is known.
    issuePointer(array, index, size, type, normalized, stride, ptr);
    as.pointerKnown = true;
    as.bufferKnown = _currentVBOKnown;
    as.size = size;
    as.type = type;
    as.normalized = normalized;
    as.stride = stride;
    as.pointer = ptr;
    // GL remembers with the pointer which buffer was bound at this moment, so the record does the
    // same. Binding another buffer later does not alter arrays that are already set.
    as.buffer = _currentVBO;
}

void State::setSecondaryColorPointer(GLint size, GLenum type, GLsizei stride, const GLvoid* ptr)
{
    setArrayPointer(_secondaryColorArray, GL_SECONDARY_COLOR_ARRAY, 0, size, type, GL_FALSE, stride, ptr);
}

void State::setFogCoordPointer(GLenum type, GLsizei stride, const GLvoid* ptr)
{
    // A fog coordinate has a single component, so the size is fixed at 1; the GL call takes no
    // size, and the value just serves the comparison.
    setArrayPointer(_fogCoordArray, GL_FOG_COORDINATE_ARRAY, 0, 1, type, GL_FALSE, stride, ptr);
}

void State::setTexCoordPointer(unsigned int unit, GLint size, GLenum type, GLsizei stride, const GLvoid* ptr)
{
    if (unit >= kMaxTextureUnits)
    {
        notify(WARN) << "State::setTexCoordPointer(): texture unit " << unit << " out of range" << std::endl;
        return;
    }
    // glTexCoordPointer and the matching enable act on the client active unit. If it cannot be
    // selected, nothing may be issued, or the arrays of another unit would change.
    if (!setClientActiveTextureUnit(unit)) return;
    if (unit >= _texCoordArrays.size()) _texCoordArrays.resize(unit + 1);
    setArrayPointer(_texCoordArrays[unit], GL_TEXTURE_COORD_ARRAY, unit, size, type, GL_FALSE, stride, ptr);
}

void State::disableTexCoordPointer(unsigned int unit)
{
    // A unit without a record was never enabled through the tracker, and one known to be off needs
    // no change of the client unit. An unknown one goes on and is disabled in GL.
    if (unit >= _texCoordArrays.size() || _texCoordArrays[unit].enabled == KNOWN_OFF) return;
    if (!setClientActiveTextureUnit(unit)) return;
    setArrayEnabled(_texCoordArrays[unit], GL_TEXTURE_COORD_ARRAY, unit, false);
}

void State::disableTexCoordPointersFrom(unsigned int unit)
{
    for (unsigned int u = unit; u < _texCoordArrays.size(); ++u) disableTexCoordPointer(u);
}

void State::setVertexAttribPointer(unsigned int index, GLint size, GLenum type, GLboolean normalized,
                                   GLsizei stride, const GLvoid* ptr)
{
    if (index >= kMaxVertexAttribs)
    {
        notify(WARN) << "State::setVertexAttribPointer(): attribute index " << index << " out of range" << std::endl;
        return;
    }
    if (index >= _vertexAttribArrays.size()) _vertexAttribArrays.resize(index + 1);
    // Array 0 marks a generic vertex attribute for issuePointer() and issueClientState(), which
    // then use the index instead of a fixed array name.
    setArrayPointer(_vertexAttribArrays[index], 0, index, size, type, normalized, stride, ptr);
}

void State::disableVertexAttribPointer(unsigned int index)
{
    if (index >= _vertexAttribArrays.size()) return;
    setArrayEnabled(_vertexAttribArrays[index], 0, index, false);
}

void State::disableVertexAttribPointersFrom(unsigned int index)
{
    for (unsigned int i = index; i < _vertexAttribArrays.size(); ++i) disableVertexAttribPointer(i);
}

void State::disableAllVertexArrays()
{
    disableVertexPointer();
    disableNormalPointer();
    disableColorPointer();
    // These two are tested first, so a context where they are known to be off gets no request for
    // them.
    if (_secondaryColorArray.enabled != KNOWN_OFF) disableSecondaryColorPointer();
    if (_fogCoordArray.enabled != KNOWN_OFF) disableFogCoordPointer();
    disableTexCoordPointersAboveAndIncluding(0);
    disableVertexAttribPointersAboveAndIncluding(0);
}

void State::changeVertexBufferBinding(GLuint id)
{
    // Binds without comparing; the record is written afterwards so that setArrayPointer() can tell
    // which buffer a following pointer refers to.
    issueBindBuffer(GL_ARRAY_BUFFER, id);
    _currentVBO = id;
    _currentVBOKnown = true;
}

void State::changeElementBufferBinding(GLuint id)
{
    issueBindBuffer(GL_ELEMENT_ARRAY_BUFFER, id);
    _currentEBO = id;
    _currentEBOKnown = true;
}

void State::dirtyAllVertexArrays()
{
    // One record marked UNKNOWN is copied over all arrays. The texture coordinate and attribute
    // lists keep their length, so a later disable of all arrays still visits each one used so far.
    ArrayState unknown;
    unknown.enabled = UNKNOWN;
    _vertexArray = unknown;
    _normalArray = unknown;
    _colorArray = unknown;
    _secondaryColorArray = unknown;
    _fogCoordArray = unknown;
    for (auto& as : _texCoordArrays) as = unknown;
    for (auto& as : _vertexAttribArrays) as = unknown;
    _currentVBOKnown = false;
    _currentEBOKnown = false;
    _currentClientActiveTextureUnit = kUnknownUnit;
}

// ---- matrices --------------------------------------------------------------------------------

void State::applyProjectionMatrix(const RefMatrixd* matrix)
{
    // The matrix is loaded without comparing it to the last one. Null means identity, both for GL
    // here and for getProjectionMatrix().
    _projection = matrix;
    issueLoadMatrix(GL_PROJECTION, matrixOrIdentity(matrix));
}

void State::applyModelViewMatrix(const RefMatrixd* matrix)
{
    // This is also the matrix that setGlobalDefaultAttributeRecord() remembers and that positioned
    // defaults are compared against, so model-view changes have to come through here to be seen.
    _modelView = matrix;
    issueLoadMatrix(GL_MODELVIEW, matrixOrIdentity(matrix));
}

const Matrixd& State::getProjectionMatrix() const
{
    return matrixOrIdentity(_projection.get());
}

const Matrixd& State::getModelViewMatrix() const
{
    return matrixOrIdentity(_modelView.get());
}

void State::setInitialViewMatrix(const RefMatrixd* matrix)
{
    _initialViewMatrix = matrix;
    if (!matrix)
    {
        _initialInverseViewMatrix = nullptr;
        return;
    }
    // Called once per frame: the inverse's matrix object is reused unless someone else holds it.
    if (!_initialInverseViewMatrix.valid() || _initialInverseViewMatrix->referenceCount() > 1)
        _initialInverseViewMatrix = new RefMatrixd;
    // An inverse still held by someone else was replaced by a new object above, so writing here
    // does not change values under that holder.
    _initialInverseViewMatrix->set(Matrixd::inverse(*matrix));
}

const Matrixd& State::getInitialViewMatrix() const
{
    return matrixOrIdentity(_initialViewMatrix.get());
}

const Matrixd& State::getInitialInverseViewMatrix() const
{
    return matrixOrIdentity(_initialInverseViewMatrix.get());
}

// ---- context, frame, display -----------------------------------------------------------------

void State::setFrameStamp(FrameStamp* fs)
{
    _frameStamp = fs;
}

void State::setDisplaySettings(DisplaySettings* vs)
{
    _displaySettings = vs;
}

void State::setDynamicObjectRenderingCompletedCallback(DynamicObjectRenderingCompletedCallback* cb)
{
    _completeDynamicObjectRenderingCallback = cb;
}

void State::setDynamicObjectCount(unsigned int count, bool callCallbackOnZero)
{
    _dynamicObjectCount = count;
    // The flag lets a caller set the count to zero without announcing that the dynamic objects are
    // done.
    if (count == 0 && callCallbackOnZero && _completeDynamicObjectRenderingCallback.valid())
        _completeDynamicObjectRenderingCallback->completed(this);
}

void State::decrementDynamicObjectCount()
{
    // Keeps the unsigned count from wrapping and the callback from firing again: from 2, the first
    // call leaves 1, the second leaves 0 and runs the callback, and a third does nothing.
    if (_dynamicObjectCount == 0) return;
    --_dynamicObjectCount;
    if (_dynamicObjectCount == 0 && _completeDynamicObjectRenderingCallback.valid())
        _completeDynamicObjectRenderingCallback->completed(this);
}

// ---- GL errors -------------------------------------------------------------------------------

namespace {

// Reports error and whatever further error flags GL holds (bounded, in case a broken context
// keeps answering with errors).
void reportGLErrors(GLenum error, const std::string& location)
{
    for (int n = 0; error != GL_NO_ERROR && n < 16; ++n)
    {
        // gluErrorString returns null for a code it does not know, so such an error is reported by
        // number.
        const GLubyte* text = gluErrorString(error);
        if (text)
            notify(WARN) << "Warning: detected OpenGL error '" << reinterpret_cast<const char*>(text) << "' " << location << std::endl;
        else
            notify(WARN) << "Warning: detected OpenGL error number 0x" << std::hex << error << std::dec << " " << location << std::endl;
        // glGetError clears the flag it returns, which is why the first error is passed in by the
        // caller and the rest are fetched here.
        error = glGetError();
    }
}

}

// Each check asks GL first and builds its message only for an error: with ONCE_PER_ATTRIBUTE
// they run after every GL call of the tracker.

bool State::checkGLErrors(const char* location) const
{
    const GLenum error = glGetError();
    if (error == GL_NO_ERROR) return false;
    reportGLErrors(error, std::string("at ") + (location ? location : "(unknown location)"));
    return true;
}

bool State::checkGLErrors(StateAttribute::GLMode mode) const
{
    const GLenum error = glGetError();
    if (error == GL_NO_ERROR) return false;
    std::ostringstream location;
    location << "after enabling or disabling mode 0x" << std::hex << mode;
    reportGLErrors(error, location.str());
    return true;
}

bool State::checkGLErrors(const StateAttribute& attribute) const
{
    const GLenum error = glGetError();
    if (error == GL_NO_ERROR) return false;
    reportGLErrors(error, std::string("after applying attribute ") + attribute.className() + " " + attribute.getName());
    return true;
}

// ---- extensions ------------------------------------------------------------------------------

void State::initializeExtensionProcs()
{
    // Cheap to call repeatedly: once the table is set up, nothing more is done.
    if (_glExtensions.valid() && _glExtensions->isInitialized()) return;

    GLExtensions::ProcAddressLookup lookup;
    if (_graphicsContext)
    {
        // Copied into a local so that the lambda captures the context pointer and not this State.
        // With no graphics context the lookup is handed on empty.
        GraphicsContext* context = _graphicsContext;
        lookup = [context](const char* name) { return context->getProcAddress(name); };
    }

    ref_ptr<GLExtensions> extensions = GLExtensions::Get(_contextID, false);
    if (!extensions.valid())
    {
        extensions = new GLExtensions(_contextID);
        // Tables are registered per context id, so another State with the same id finds this one
        // and skips the setup.
        GLExtensions::Set(_contextID, extensions.get());
    }
    if (!extensions->isInitialized()) extensions->setupGLExtensions(lookup);
    _glExtensions = extensions;
}

void State::releaseGLExtensions()
{
    // Drops this State's reference alone; the next getGLExtensions() fetches the table for the
    // context id again, or builds one.
    _glExtensions = nullptr;
}

GLExtensions* State::getGLExtensions()
{
    if (!_glExtensions.valid() || !_glExtensions->isInitialized()) initializeExtensionProcs();
    return _glExtensions.get();
}

const GLExtensions* State::getGLExtensions() const
{
    // The const version may also have to set up the table on first use, hence the cast.
    return const_cast<State*>(this)->getGLExtensions();
}

// ---- the GL calls ----------------------------------------------------------------------------

void State::issueMode(StateAttribute::GLMode mode, bool enabled)
{
    if (enabled) glEnable(mode);
    else glDisable(mode);
}

void State::issueAttribute(const StateAttribute& attribute)
{
    attribute.apply(*this);
}

void State::issueUniform(const Uniform& uniform)
{
    if (_lastAppliedProgramObject) _lastAppliedProgramObject->apply(uniform);
}

bool State::issueActiveTexture(unsigned int unit)
{
    const GLExtensions* extensions = getGLExtensions();
    if (extensions && extensions->glActiveTexture)
    {
        extensions->glActiveTexture(GL_TEXTURE0 + unit);
        return true;
    }
    // Without multitexturing unit 0 is the only unit, and always active.
    return unit == 0;
}

bool State::issueClientActiveTexture(unsigned int unit)
{
    const GLExtensions* extensions = getGLExtensions();
    if (extensions && extensions->glClientActiveTexture)
    {
        extensions->glClientActiveTexture(GL_TEXTURE0 + unit);
        return true;
    }
    return unit == 0;
}

void State::issueLoadMatrix(GLenum matrixMode, const Matrixd& matrix)
{
    // Row-major storage with the translation in row 3 is exactly GL's column-major layout.
    glMatrixMode(matrixMode);
    // The matrix mode is returned to GL_MODELVIEW afterwards, so code that loads or multiplies
    // matrices directly finds the model-view stack selected after each load.
    glLoadMatrixd(matrix.ptr());
    if (matrixMode != GL_MODELVIEW) glMatrixMode(GL_MODELVIEW);
}

void State::issueClientState(GLenum array, unsigned int index, bool enabled)
{
    // Fixed-function arrays are switched by name and ignore the index; 0 leads to the generic
    // attribute calls below.
    if (array != 0)
    {
        if (enabled) glEnableClientState(array);
        else glDisableClientState(array);
        return;
    }
    const GLExtensions* extensions = getGLExtensions();
    if (enabled && extensions->glEnableVertexAttribArray) extensions->glEnableVertexAttribArray(index);
    else if (!enabled && extensions->glDisableVertexAttribArray) extensions->glDisableVertexAttribArray(index);
}

void State::issuePointer(GLenum array, unsigned int index, GLint size, GLenum type, GLboolean normalized,
                         GLsizei stride, const GLvoid* ptr)
{
    const GLExtensions* extensions = nullptr;
    // Normals and fog coordinates have a fixed number of components, so their calls drop size.
    // normalized matters for generic attributes alone.
    switch (array)
    {
        case GL_VERTEX_ARRAY: glVertexPointer(size, type, stride, ptr); break;
        case GL_NORMAL_ARRAY: glNormalPointer(type, stride, ptr); break;
        case GL_COLOR_ARRAY: glColorPointer(size, type, stride, ptr); break;
        case GL_TEXTURE_COORD_ARRAY: glTexCoordPointer(size, type, stride, ptr); break;
        case GL_SECONDARY_COLOR_ARRAY:
            extensions = getGLExtensions();
            if (extensions->glSecondaryColorPointer) extensions->glSecondaryColorPointer(size, type, stride, ptr);
            else notify(WARN) << "State::setSecondaryColorPointer(): not supported by the context" << std::endl;
            break;
        case GL_FOG_COORDINATE_ARRAY:
            extensions = getGLExtensions();
            if (extensions->glFogCoordPointer) extensions->glFogCoordPointer(type, stride, ptr);
            else notify(WARN) << "State::setFogCoordPointer(): not supported by the context" << std::endl;
            break;
        case 0:
            extensions = getGLExtensions();
            if (extensions->glVertexAttribPointer) extensions->glVertexAttribPointer(index, size, type, normalized, stride, ptr);
            else notify(WARN) << "State::setVertexAttribPointer(): not supported by the context" << std::endl;
            break;
        default:
            break;
    }
}

void State::issueBindBuffer(GLenum target, GLuint id)
{
    const GLExtensions* extensions = getGLExtensions();
    // Binding 0 without buffer support passes silently, since no buffer can be bound in such a
    // context anyway.
    if (extensions->glBindBuffer) extensions->glBindBuffer(target, id);
    else if (id != 0) notify(WARN) << "State: buffer objects are not supported by the context" << std::endl;
}

}
