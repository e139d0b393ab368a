// Drawable: parents, state set, callbacks, cached bound and the per-context display lists.
#include <kiv/Drawable>

#include <kiv/Geode>

#include <kiv/GLExtensions>
#include <kiv/GLObjects>
#include <kiv/Node>
#include <kiv/Notify>
#include <kiv/RenderInfo>
#include <kiv/Shape>
#include <kiv/State>
#include <kiv/StateSet>

#include <algorithm>

#include <mutex>

namespace kiv {

// Keeps a drawable's bound, state set, callbacks and per-context display lists in step with the
// nodes that hold it. Setters change a member, then drop what was derived from it or pass the news
// up the parent list: a stale bound, changed cull data or a changed need for update traversal.
// Drawing runs from draw() through a display list, where the context uses one, into drawInner(),
// which picks the draw callback or drawImplementation(). Lists are kept by context id and their
// deletion is scheduled, not done on the spot.
Drawable::AttributeFunctor::~AttributeFunctor() {}
Drawable::ConstAttributeFunctor::~ConstAttributeFunctor() {}

BoundingBox Drawable::ComputeBoundingBoxCallback::computeBound(const Drawable&) const
{
    return BoundingBox();
}

// Calls drawImplementation() and not draw(): draw() would come back through drawInner() to this
// callback and recurse without end.
void Drawable::DrawCallback::drawImplementation(RenderInfo& renderInfo, const Drawable* drawable) const
{
    if (drawable) drawable->drawImplementation(renderInfo);
}

Drawable::Drawable()
    : _boundingBoxComputed(false),
      _supportsDisplayList(true),
      _useDisplayList(true),
      _useVertexBufferObjects(false)
{
    _dataVarianceObserver = &Drawable::dataVarianceChanged;
}

// Callbacks are shared with the source, while the state set and shape go through copyop. Parents
// and display lists are not taken over, so the copy starts unattached and compiles lists of its
// own.
Drawable::Drawable(const Drawable& drawable, const CopyOp& copyop)
    : Object(drawable, copyop),
      _cullCallback(drawable._cullCallback),
      _boundingBox(drawable._boundingBox),
      _boundingBoxComputed(drawable._boundingBoxComputed.load()),
      _supportsDisplayList(drawable._supportsDisplayList),
      _useDisplayList(drawable._useDisplayList),
      _useVertexBufferObjects(drawable._useVertexBufferObjects),
      _initialBound(drawable._initialBound),
      _computeBoundCallback(drawable._computeBoundCallback),
      _updateCallback(drawable._updateCallback),
      _eventCallback(drawable._eventCallback),
      _drawCallback(drawable._drawCallback)
{
    _dataVarianceObserver = &Drawable::dataVarianceChanged;
    // Going through the setter registers this drawable as a parent of the set, which a plain
    // member initialiser would not do.
    setStateSet(copyop(drawable._stateset.get()));
    _shape = copyop(drawable._shape.get());
}

Drawable::~Drawable()
{
    // The state set may be shared and outlive this drawable, so it must not keep a pointer to it.
    if (_stateset.valid()) _stateset->removeParent(this);
    dirtyDisplayList();
}

void Drawable::computeDataVariance()
{
    // Only an unspecified variance is resolved. Once this has stored STATIC, adding a callback
    // later does not turn it into DYNAMIC here.
    if (getDataVariance() != UNSPECIFIED) return;
    const bool dynamic = _updateCallback.valid() || _eventCallback.valid();
    setDataVariance(dynamic ? DYNAMIC : STATIC);
}

void Drawable::addParent(Node* node)
{
    if (node) _parents.push_back(node);
}

// Erases one entry per call. A node added twice is listed and notified twice, and needs two
// removals; an unknown node is ignored.
void Drawable::removeParent(Node* node)
{
    ParentList::iterator it = std::find(_parents.begin(), _parents.end(), node);
    if (it != _parents.end()) _parents.erase(it);
}

void Drawable::setStateSet(StateSet* stateset)
{
    if (_stateset == stateset) return;
    // Sampled before the swap because the answer depends on the state set. Parents hear of it only
    // when it flips: with an update callback installed it stays true whichever set is assigned.
    const bool requiredBefore = requiresUpdateTraversal();
    // Keep the old set alive until it no longer lists this drawable.
    ref_ptr<StateSet> previous = _stateset;
    if (previous.valid()) previous->removeParent(this);
    _stateset = stateset;
    if (_stateset.valid()) _stateset->addParent(this);
    cullDataChanged();
    if (requiredBefore != requiresUpdateTraversal()) updateTraversalRequirementChanged();
}

void Drawable::setCullCallback(CullCallback* callback)
{
    if (_cullCallback == callback) return;
    _cullCallback = callback;
    cullDataChanged();
}

void Drawable::dataVarianceChanged(Object& object)
{
    static_cast<Drawable&>(object).cullDataChanged();
}

void Drawable::cullDataChanged()
{
    for (Node* parent : _parents) parent->childCullDataChanged();
}

StateSet* Drawable::getOrCreateStateSet()
{
    if (!_stateset.valid()) setStateSet(new StateSet);
    return _stateset.get();
}

namespace {

// One mutex serves all drawables and is not recursive, so a bound computation must not trigger the
// first bound computation of another drawable on the same thread.
std::mutex& boundComputationMutex()
{
    static std::mutex s_mutex;
    return s_mutex;
}

}

void Drawable::computeBoundOnce() const
{
    // Parallel culls of one scene read bounds at once: the first reader computes and
    // publishes under the lock, later ones read the published box without locking.
    std::lock_guard<std::mutex> lock(boundComputationMutex());
    // A thread that waited for the lock finds the work done and leaves. Relaxed order is enough
    // here because the mutex already orders the two threads.
    if (_boundingBoxComputed.load(std::memory_order_relaxed)) return;
    // The callback replaces computeBound() rather than adding to it; the initial bound can then
    // only enlarge the result.
    BoundingBox bound = _computeBoundCallback.valid() ? _computeBoundCallback->computeBound(*this) : computeBound();
    if (_initialBound.valid()) bound.expandBy(_initialBound);
    _boundingBox = bound;
    // The flag must be stored after the box, with release order, so that a reader who sees true
    // through an acquiring load also sees the finished box.
    _boundingBoxComputed.store(true, std::memory_order_release);
}

void Drawable::dirtyBound()
{
    _boundingBoxComputed.store(false, std::memory_order_relaxed);
    for (Node* parent : _parents) parent->dirtyBound();
}

BoundingBox Drawable::computeBound() const
{
    return BoundingBox();
}

// There is no test for an unchanged callback, so setting the same one again forces the bound to be
// recomputed.
void Drawable::setComputeBoundingBoxCallback(ComputeBoundingBoxCallback* callback)
{
    _computeBoundCallback = callback;
    dirtyBound();
}

void Drawable::setShape(Shape* shape)
{
    if (_shape == shape) return;
    _shape = shape;
    dirtyBound();
    dirtyDisplayList();
}

void Drawable::setUpdateCallback(UpdateCallback* callback)
{
    if (_updateCallback == callback) return;
    const bool requiredBefore = requiresUpdateTraversal();
    _updateCallback = callback;
    if (requiredBefore != requiresUpdateTraversal()) updateTraversalRequirementChanged();
}

void Drawable::setEventCallback(EventCallback* callback)
{
    if (_eventCallback == callback) return;
    const bool hadCallback = _eventCallback.valid();
    _eventCallback = callback;
    // The recount is needed only when a callback appears or disappears; replacing one by another
    // leaves the parents' counts as they were.
    if (hadCallback == _eventCallback.valid()) return;
    ParentList parents = _parents;
    for (Node* parent : parents)
        if (Geode* geode = parent->asGeode()) geode->recountDrawablesRequiringEventTraversal();
}

bool Drawable::requiresUpdateTraversal() const
{
    return _updateCallback.valid() || (_stateset.valid() && _stateset->requiresUpdateTraversal());
}

void Drawable::updateTraversalRequirementChanged()
{
    // Copy: a parent's recomputation never edits this list, but be safe against it.
    ParentList parents = _parents;
    for (Node* parent : parents) parent->updateTraversalRequirementChanged();
}

void Drawable::setSupportsDisplayList(bool flag)
{
    if (_supportsDisplayList == flag) return;
    if (!flag)
    {
        // The qualified call drops just the lists kept here and bypasses overrides. Usage is
        // switched off as well, and restoring support later does not switch it back on.
        Drawable::dirtyDisplayList();
        _useDisplayList = false;
    }
    _supportsDisplayList = flag;
}

void Drawable::setUseDisplayList(bool flag)
{
    if (_useDisplayList == flag) return;
    if (flag && !_supportsDisplayList)
    {
        notify(INFO) << "Drawable::setUseDisplayList(true): " << className()
                     << " does not support display lists; request ignored" << std::endl;
        return;
    }
    if (!flag) Drawable::dirtyDisplayList();
    _useDisplayList = flag;
}

void Drawable::setUseVertexBufferObjects(bool flag)
{
    if (_useVertexBufferObjects == flag) return;
    _useVertexBufferObjects = flag;
    Drawable::dirtyDisplayList();
}

// Clearing the list name is enough to force a recompile; the stamp left in the slot is overwritten
// when the next list is made.
void Drawable::dirtyDisplayList()
{
    _globjList.forEach([this](unsigned int contextID, DisplayListSlot& slot)
    {
        if (slot.list != 0)
        {
            deleteDisplayList(contextID, slot.list, getGLObjectSizeHint());
            slot.list = 0;
        }
    });
}

// The answer is per context: with buffer objects requested, a context that lacks them still falls
// back to display lists.
bool Drawable::usesDisplayListFor(const State& state) const
{
    if (!_supportsDisplayList || !_useDisplayList) return false;
    if (_useVertexBufferObjects)
    {
        const GLExtensions* extensions = state.getGLExtensions();
        if (extensions && extensions->isBufferObjectSupported) return false;
    }
    return true;
}

void Drawable::drawInner(RenderInfo& renderInfo) const
{
    if (_drawCallback.valid()) _drawCallback->drawImplementation(renderInfo, this);
    else drawImplementation(renderInfo);
}

namespace {

/** The up-to-date display list of the context, compiled when missing or when the data
  * stamp moved on; 0 when no list could be created (no current context). */
template<class Slot>
GLuint compileDisplayList(const Drawable& drawable, RenderInfo& renderInfo, unsigned int contextID, Slot& slot,
                          void (*drawInner)(const Drawable&, RenderInfo&))
{
    GLuint& list = slot.list;
    const std::size_t stamp = drawable.computeDrawDataStamp();
    // A list recorded at stamp 5 is discarded once the data reports stamp 6, so edits that never
    // called dirtyDisplayList() are still picked up when they move the stamp.
    if (list != 0 && slot.stamp != stamp)
    {
        Drawable::deleteDisplayList(contextID, list, drawable.getGLObjectSizeHint());
        list = 0;
    }
    if (list == 0)
    {
        list = Drawable::generateDisplayList(contextID, drawable.getGLObjectSizeHint());
        if (list == 0) return 0;
        slot.stamp = stamp;
        // GL_COMPILE records without executing, which lets compileGLObjects() prepare a list
        // without drawing. A draw callback therefore runs while recording, not on later frames
        // that replay the list.
        glNewList(list, GL_COMPILE);
        drawInner(drawable, renderInfo);
        glEndList();
    }
    return list;
}

}

void Drawable::draw(RenderInfo& renderInfo) const
{
    State* state = renderInfo.getState();
    if (!state)
    {
        notify(WARN) << "Warning: Drawable::draw(): no State in the RenderInfo, " << className() << " not drawn" << std::endl;
        return;
    }
    if (usesDisplayListFor(*state))
    {
        // The captureless lambda converts to a plain function pointer and gives the free template
        // access to drawInner().
        const GLuint list = compileDisplayList(*this, renderInfo, state->getContextID(), _globjList[state->getContextID()],
            [](const Drawable& drawable, RenderInfo& info) { drawable.drawInner(info); });
        if (list != 0)
        {
            glCallList(list);
            return;
        }
    }
    // Reached when the context uses no list or when none could be created, so the drawable is
    // still drawn directly.
    drawInner(renderInfo);
}

void Drawable::compileGLObjects(RenderInfo& renderInfo) const
{
    State* state = renderInfo.getState();
    if (!state) return;
    if (usesDisplayListFor(*state))
    {
        compileDisplayList(*this, renderInfo, state->getContextID(), _globjList[state->getContextID()],
            [](const Drawable& drawable, RenderInfo& info) { drawable.drawInner(info); });
    }
    if (_stateset.valid()) _stateset->compileGLObjects(*state);
}

void Drawable::resizeGLObjectBuffers(unsigned int maxSize)
{
    if (_stateset.valid()) _stateset->resizeGLObjectBuffers(maxSize);
    // The storage has room for every context id; the lists of ids from maxSize on go.
    _globjList.forEach([this, maxSize](unsigned int contextID, DisplayListSlot& slot)
    {
        // With maxSize 2, contexts 0 and 1 keep their lists and those from 2 upwards lose theirs.
        if (contextID < maxSize) return;
        if (slot.list != 0) deleteDisplayList(contextID, slot.list, getGLObjectSizeHint());
        _globjList.reset(contextID);
    });
}

// A null state means the lists of all contexts; otherwise only those of the given state's context
// are released.
void Drawable::releaseGLObjects(State* state) const
{
    if (_stateset.valid()) _stateset->releaseGLObjects(state);
    if (!state)
    {
        const_cast<Drawable*>(this)->Drawable::dirtyDisplayList();
        return;
    }
    const unsigned int contextID = state->getContextID();
    DisplayListSlot* slot = _globjList.find(contextID);
    if (slot && slot->list != 0)
    {
        deleteDisplayList(contextID, slot->list, getGLObjectSizeHint());
        slot->list = 0;
    }
}

// The context id is not used: the name comes from whichever context is current, which must be the
// one the slot belongs to.
GLuint Drawable::generateDisplayList(unsigned int, unsigned int)
{
    return glGenLists(1);
}

void Drawable::deleteDisplayList(unsigned int contextID, GLuint globj, unsigned int)
{
    scheduleGLObjectForDeletion(contextID, GLObjectKind::DISPLAY_LIST, globj);
}

}
