// Geode: the drawable list, the drawables' parent links and the bound around their boxes.
#include <kiv/Geode>

#include <kiv/Drawable>
#include <kiv/Notify>

#include <algorithm>

namespace kiv {

// Keeps a list of drawables in step with the parent link each drawable holds back to this geode.
// Every edit follows the same path: change the list, link or unlink the drawables concerned, mark
// the bound dirty, then refresh the traversal bookkeeping. The same drawable may fill several
// slots, and each slot has its own link call. Bounds are rebuilt from the drawables' boxes, and GL
// object calls are passed on to each drawable.
Geode::Geode()
{
}

Geode::Geode(const Geode& geode, const CopyOp& copyop)
    : Node(geode, copyop)
{
    _drawables.reserve(geode._drawables.size());
    for (const ref_ptr<Drawable>& drawable : geode._drawables)
    {
        Drawable* copy = copyop(drawable.get());
        // Going through addDrawable() gives the copy its own parent links and counts, even when
        // the CopyOp hands back the original drawable.
        if (copy) addDrawable(copy);
    }
}

Geode::~Geode()
{
    // A drawable can outlive this geode when something else references it, so its parent pointer
    // must be taken back here.
    for (const ref_ptr<Drawable>& drawable : _drawables)
    {
        if (drawable.valid()) drawable->removeParent(this);
    }
}

void Geode::linkDrawable(Drawable* drawable)
{
    drawable->addParent(this);
}

void Geode::unlinkDrawable(Drawable* drawable)
{
    drawable->removeParent(this);
}

bool Geode::addDrawable(Drawable* drawable)
{
    if (!drawable)
    {
        notify(WARN) << "Geode::addDrawable(): a null drawable is refused" << std::endl;
        return false;
    }
    _drawables.push_back(drawable);
    linkDrawable(drawable);
    dirtyBound();
    updateTraversalRequirementChanged();
    recountDrawablesRequiringEventTraversal();
    return true;
}

bool Geode::removeDrawable(Drawable* drawable)
{
    // Finds the first matching slot only, so a drawable listed twice stays in the list once. A
    // missing drawable yields the list size, which the next test rejects.
    unsigned int pos = getDrawableIndex(drawable);
    if (pos >= _drawables.size()) return false;
    return removeDrawables(pos, 1);
}

bool Geode::removeDrawables(unsigned int pos, unsigned int numDrawablesToRemove)
{
    if (numDrawablesToRemove == 0) return false;
    if (pos >= _drawables.size())
    {
        notify(WARN) << "Geode::removeDrawables(" << pos << ", " << numDrawablesToRemove
                     << "): position out of range, the geode has " << _drawables.size()
                     << " drawables" << std::endl;
        return false;
    }

    // Clamping the count against what remains, instead of clamping pos plus count, avoids unsigned
    // overflow. With 5 drawables, pos 3 and a count of 10, min(10, 2) gives end 5.
    unsigned int end = pos + std::min(numDrawablesToRemove, getNumDrawables() - pos);
    // These references keep the drawables alive past the erase, which may drop the last one held,
    // until they are unlinked.
    DrawableList removed(_drawables.begin() + pos, _drawables.begin() + end);
    _drawables.erase(_drawables.begin() + pos, _drawables.begin() + end);
    for (const ref_ptr<Drawable>& drawable : removed) unlinkDrawable(drawable.get());
    dirtyBound();
    updateTraversalRequirementChanged();
    recountDrawablesRequiringEventTraversal();
    return true;
}

bool Geode::replaceDrawable(Drawable* origDrawable, Drawable* newDrawable)
{
    if (!newDrawable)
    {
        notify(WARN) << "Geode::replaceDrawable(): a null drawable is refused" << std::endl;
        return false;
    }
    if (origDrawable == newDrawable) return false;

    bool replaced = false;
    // Overwriting a slot may release the last reference to the original, which is still compared
    // and unlinked afterwards.
    ref_ptr<Drawable> keep = origDrawable;
    for (ref_ptr<Drawable>& drawable : _drawables)
    {
        if (drawable == origDrawable)
        {
            drawable = newDrawable;
            // Runs once per matching slot, so a drawable listed twice loses two links and its
            // replacement gains two.
            unlinkDrawable(origDrawable);
            linkDrawable(newDrawable);
            replaced = true;
        }
    }
    if (replaced)
    {
        dirtyBound();
        updateTraversalRequirementChanged();
    recountDrawablesRequiringEventTraversal();
    }
    return replaced;
}

bool Geode::setDrawable(unsigned int i, Drawable* drawable)
{
    if (i >= _drawables.size())
    {
        notify(WARN) << "Geode::setDrawable(" << i << "): index out of range, the geode has "
                     << _drawables.size() << " drawables" << std::endl;
        return false;
    }
    if (!drawable)
    {
        notify(WARN) << "Geode::setDrawable(): a null drawable is refused" << std::endl;
        return false;
    }
    if (_drawables[i] == drawable) return true;

    // Held so that the old drawable survives the assignment and can still be unlinked.
    ref_ptr<Drawable> previous = _drawables[i];
    _drawables[i] = drawable;
    unlinkDrawable(previous.get());
    linkDrawable(drawable);
    dirtyBound();
    updateTraversalRequirementChanged();
    recountDrawablesRequiringEventTraversal();
    return true;
}

bool Geode::containsDrawable(const Drawable* drawable) const
{
    return getDrawableIndex(drawable) < _drawables.size();
}

// Returns the first match, or the number of drawables when there is none; callers detect a miss by
// comparing with the list size.
unsigned int Geode::getDrawableIndex(const Drawable* drawable) const
{
    for (unsigned int i = 0; i < _drawables.size(); ++i)
    {
        if (_drawables[i] == drawable) return i;
    }
    return getNumDrawables();
}

void Geode::recountDrawablesRequiringUpdateTraversal()
{
    unsigned int count = 0;
    for (const ref_ptr<Drawable>& drawable : _drawables)
    {
        if (drawable->requiresUpdateTraversal()) ++count;
    }
    _numChildrenRequiringUpdateTraversal = count;
}

void Geode::recountDrawablesRequiringEventTraversal()
{
    // Read before the count is overwritten, because the change notification below needs the
    // earlier state.
    const bool before = requiresEventTraversalForParents();
    unsigned int count = 0;
    for (const ref_ptr<Drawable>& drawable : _drawables)
    {
        if (drawable->getEventCallback()) ++count;
    }
    _numChildrenRequiringEventTraversal = count;
    eventTraversalRequirementChanged(before);
}

BoundingSphere Geode::computeBound() const
{
    // The box is a cached member refilled on each call, so it must be reset or removed drawables
    // would still enlarge it. With no valid box the result is a default sphere.
    _bbox.init();
    for (const ref_ptr<Drawable>& drawable : _drawables) _bbox.expandBy(drawable->getBound());
    if (!_bbox.valid()) return BoundingSphere();
    return BoundingSphere(_bbox);
}

void Geode::releaseGLObjects(State* state) const
{
    Node::releaseGLObjects(state);
    for (const ref_ptr<Drawable>& drawable : _drawables) drawable->releaseGLObjects(state);
}

void Geode::resizeGLObjectBuffers(unsigned int maxSize)
{
    Node::resizeGLObjectBuffers(maxSize);
    for (const ref_ptr<Drawable>& drawable : _drawables) drawable->resizeGLObjectBuffers(maxSize);
}

}
