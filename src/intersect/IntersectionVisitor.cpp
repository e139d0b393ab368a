// The intersection traversal: matrix stacks, intersector clones per local frame, and the
// intersector group's enter/leave bookkeeping.
#include <kivUtil/IntersectionVisitor>
#include <kivUtil/LineSegmentIntersector>

#include <kiv/Billboard>
#include <kiv/Camera>
#include <kiv/Geode>
#include <kiv/LOD>
#include <kiv/PagedLOD>
#include <kiv/Projection>
#include <kiv/Transform>

#include <iterator>

namespace kivUtil {

Intersector::~Intersector() {}

// ---- IntersectorGroup ------------------------------------------------------------------

IntersectorGroup::IntersectorGroup() : Intersector(MODEL) {}

IntersectorGroup::~IntersectorGroup() {}

void IntersectorGroup::addIntersector(Intersector* intersector)
{
    _intersectors.push_back(intersector);
}

void IntersectorGroup::clear()
{
    _intersectors.clear();
}

// Builds a group from clones of the enabled members, made for the visitor's current frame.
// Disabled members are left out, so positions in the clone can differ from those in this group.
Intersector* IntersectorGroup::clone(IntersectionVisitor& iv)
{
    IntersectorGroup* ig = new IntersectorGroup;
    for (auto& member : _intersectors)
        if (member.valid() && !member->disabled()) ig->addIntersector(member->clone(iv));
    return ig;
}

// The group enters a node as long as one member accepts it. Members that refuse, or are disabled
// already, have their disabled count raised, which keeps nested nodes balanced: a member refused
// at one level goes to 1, at the next level down to 2, and the two leave() calls bring it back to
// 0.
bool IntersectorGroup::enter(const kiv::Node& node)
{
    if (disabled()) return false;

    bool foundIntersections = false;
    for (auto& member : _intersectors)
    {
        if (!member.valid()) continue;
        if (member->disabled() || !member->enter(node)) member->incrementDisabledCount();
        else foundIntersections = true;
    }
    if (foundIntersections) return true;

    // Callers skip leave() after a refusal, so the counts raised above are taken back here.
    leave();
    return false;
}

void IntersectorGroup::leave()
{
    for (auto& member : _intersectors)
        if (member.valid() && member->disabled()) member->decrementDisabledCount();
}

void IntersectorGroup::intersect(IntersectionVisitor& iv, kiv::Drawable* drawable)
{
    if (disabled()) return;
    for (auto& member : _intersectors)
        if (member.valid() && !member->disabled()) member->intersect(iv, drawable);
}

void IntersectorGroup::reset()
{
    Intersector::reset();
    for (auto& member : _intersectors)
        if (member.valid()) member->reset();
}

bool IntersectorGroup::containsIntersections()
{
    for (auto& member : _intersectors)
        if (member.valid() && member->containsIntersections()) return true;
    return false;
}

// ---- IntersectionVisitor ---------------------------------------------------------------

IntersectionVisitor::ReadCallback::~ReadCallback() {}

IntersectionVisitor::IntersectionVisitor(Intersector* intersector, ReadCallback* readCallback)
    : kiv::NodeVisitor(TRAVERSE_ACTIVE_CHILDREN),
      _useKdTreesWhenAvailable(true),
      _dummyTraversal(false),
      _referenceEyePoint(0.0f, 0.0f, 0.0f),
      _referenceEyePointCoordinateFrame(Intersector::VIEW),
      _lodSelectionMode(LOD_HIGHEST),
      _eyePointDirty(true),
      _eyePoint(0.0f, 0.0f, 0.0f)
{
    // For a segment intersector the segment's start serves as the eye, given in that intersector's
    // own frame. With other kinds, a group included, the eye stays at the origin of the view
    // frame.
    if (LineSegmentIntersector* ls = dynamic_cast<LineSegmentIntersector*>(intersector))
    {
        _referenceEyePoint = kiv::Vec3f(ls->getStart());
        _referenceEyePointCoordinateFrame = ls->getCoordinateFrame();
    }
    setIntersector(intersector);
    setReadCallback(readCallback);
}

IntersectionVisitor::~IntersectionVisitor() {}

void IntersectionVisitor::setIntersector(Intersector* intersector)
{
    _intersectorStack.clear();
    if (intersector) _intersectorStack.push_back(intersector);
}

void IntersectionVisitor::reset()
{
    if (_intersectorStack.empty()) return;
    // Drops the clones left above the intersector and keeps its own list entry, so that
    // repeated queries do not give it back and take it again.
    _intersectorStack.front()->reset();
    _intersectorStack.erase(std::next(_intersectorStack.begin()), _intersectorStack.end());
}

// Gives the reference eye point in the current local frame and caches it; while _eyePointDirty is
// false, the matrices are not looked at. A missing matrix counts as identity.
kiv::Vec3f IntersectionVisitor::getEyePoint() const
{
    if (!_eyePointDirty) return _eyePoint;

    // This becomes the matrix from the local frame to the reference frame. preMult() puts each
    // matrix in front, so the model matrix, added last, acts first on a row vector: VIEW gives
    // model * view. The inverse then takes the eye the other way.
    kiv::Matrixd matrix;
    switch (_referenceEyePointCoordinateFrame)
    {
        case Intersector::WINDOW:
            if (getWindowMatrix()) matrix.preMult(*getWindowMatrix());
            if (getProjectionMatrix()) matrix.preMult(*getProjectionMatrix());
            if (getViewMatrix()) matrix.preMult(*getViewMatrix());
            if (getModelMatrix()) matrix.preMult(*getModelMatrix());
            break;
        case Intersector::PROJECTION:
            if (getProjectionMatrix()) matrix.preMult(*getProjectionMatrix());
            if (getViewMatrix()) matrix.preMult(*getViewMatrix());
            if (getModelMatrix()) matrix.preMult(*getModelMatrix());
            break;
        case Intersector::VIEW:
            if (getViewMatrix()) matrix.preMult(*getViewMatrix());
            if (getModelMatrix()) matrix.preMult(*getModelMatrix());
            break;
        case Intersector::MODEL:
            if (getModelMatrix()) matrix = *getModelMatrix();
            break;
    }

    kiv::Matrixd inverse;
    inverse.invert(matrix);
    _eyePoint = _referenceEyePoint * inverse;
    _eyePointDirty = false;
    return _eyePoint;
}

float IntersectionVisitor::getDistanceToEyePoint(const kiv::Vec3f& pos, bool /*withLODScale*/) const
{
    // In the other modes the distance is 0, so ranges measured by distance see the eye right at
    // the object.
    if (_lodSelectionMode == LOD_BY_EYE_POINT) return (pos - getEyePoint()).length();
    return 0.0f;
}

void IntersectionVisitor::apply(kiv::Node& node)
{
    if (!enter(node)) return;
    traverse(node);
    leave();
}

void IntersectionVisitor::apply(kiv::Group& group)
{
    if (!enter(group)) return;
    traverse(group);
    leave();
}

void IntersectionVisitor::apply(kiv::LOD& lod)
{
    if (!enter(lod)) return;
    traverse(lod);
    leave();
}

void IntersectionVisitor::apply(kiv::Geode& geode)
{
    if (!enter(geode)) return;
    // Drawables of a geode share its frame, so unlike those of a billboard they need no matrix or
    // clone of their own.
    for (unsigned int i = 0; i < geode.getNumDrawables(); ++i)
        intersect(geode.getDrawable(i));
    leave();
}

void IntersectionVisitor::apply(kiv::Billboard& billboard)
{
    if (!enter(billboard)) return;

    // The eye is taken before the loop pushes a drawable's matrix, so that it is in the same frame
    // as the positions.
    const kiv::Vec3f eyePoint = getEyePoint();
    for (unsigned int i = 0; i < billboard.getNumDrawables(); ++i)
    {
        kiv::ref_ptr<kiv::RefMatrixd> matrix = getModelMatrix() ? new kiv::RefMatrixd(*getModelMatrix()) : new kiv::RefMatrixd;
        billboard.computeMatrix(*matrix, eyePoint, billboard.getPosition(i));

        // The matrix goes on the stack first so that the clone can be made for the new frame. The
        // pops run in reverse order.
        pushModelMatrix(matrix.get());
        push_clone();
        intersect(billboard.getDrawable(i));
        pop_clone();
        popModelMatrix();
    }

    leave();
}

// enter() works with the parent frame's intersector, so it runs before the pushes. leave() must
// come after pop_clone() to reach that same intersector, or a group's disabled counts would lose
// their balance.
void IntersectionVisitor::apply(kiv::Transform& transform)
{
    if (!enter(transform)) return;

    kiv::ref_ptr<kiv::RefMatrixd> matrix = getModelMatrix() ? new kiv::RefMatrixd(*getModelMatrix()) : new kiv::RefMatrixd;
    transform.computeLocalToWorldMatrix(*matrix, this);

    pushModelMatrix(matrix.get());
    push_clone();
    traverse(transform);
    pop_clone();
    popModelMatrix();

    leave();
}

void IntersectionVisitor::apply(kiv::Projection& projection)
{
    if (!enter(projection)) return;

    // Only the projection changes for the subtree; the window, view and model matrices stay as
    // they are.
    pushProjectionMatrix(new kiv::RefMatrixd(projection.getMatrix()));
    push_clone();
    traverse(projection);
    pop_clone();
    popProjectionMatrix();

    leave();
}

void IntersectionVisitor::apply(kiv::Camera& camera)
{
    // A camera is always traversed; without an intersector there is nothing to carry.
    if (_intersectorStack.empty()) return;

    // The three matrices are worked out before any push, as the getters read the current ones. No
    // enter() has run here, so no leave() follows at the end.
    kiv::ref_ptr<kiv::RefMatrixd> projection, view, model;
    // A relative camera needs an inherited projection and view to combine with. If either is
    // missing, it is handled like a non-relative one: its own matrices and an identity model.
    if (camera.getReferenceFrame() != kiv::Transform::RELATIVE_RF || !getProjectionMatrix() || !getViewMatrix())
    {
        projection = new kiv::RefMatrixd(camera.getProjectionMatrix());
        view = new kiv::RefMatrixd(camera.getViewMatrix());
        model = new kiv::RefMatrixd;
    }
    else if (camera.getTransformOrder() == kiv::Camera::POST_MULTIPLY)
    {
        // The camera's matrices come after the inherited ones, so a point passes the model, the
        // inherited view and then the camera's view.
        projection = new kiv::RefMatrixd(*getProjectionMatrix() * camera.getProjectionMatrix());
        view = new kiv::RefMatrixd(*getViewMatrix() * camera.getViewMatrix());
        model = getModelMatrix() ? new kiv::RefMatrixd(*getModelMatrix()) : new kiv::RefMatrixd;
    }
    else
    {
        // The camera's matrices come first here. Its view is therefore folded into the model
        // matrix, and a point passes the camera's view, the inherited model and then the inherited
        // view.
        projection = new kiv::RefMatrixd(camera.getProjectionMatrix() * *getProjectionMatrix());
        view = new kiv::RefMatrixd(*getViewMatrix());
        model = getModelMatrix() ? new kiv::RefMatrixd(camera.getViewMatrix() * *getModelMatrix())
                                 : new kiv::RefMatrixd(camera.getViewMatrix());
    }

    // A camera without a viewport keeps the current window matrix; the flag ties the pop below to
    // an actual push.
    const bool windowPushed = camera.getViewport() != nullptr;
    if (windowPushed) pushWindowMatrix(camera.getViewport());
    pushProjectionMatrix(projection.get());
    pushViewMatrix(view.get());
    pushModelMatrix(model.get());

    push_clone();
    traverse(camera);
    pop_clone();

    popModelMatrix();
    popViewMatrix();
    popProjectionMatrix();
    if (windowPushed) popWindowMatrix();
}

void IntersectionVisitor::apply(kiv::PagedLOD& plod)
{
    if (!enter(plod)) return;

    if (plod.getNumFileNames() > 0)
    {
        const kiv::LOD::RangeList rangeList = plod.getRangeList();
        float target;
        // Finds the minimum that marks the finest level: the smallest one for distances, the
        // largest one for the other mode. With minimums 0, 50 and 200, the target is 0 by distance
        // and 200 otherwise.
        if (plod.getRangeMode() == kiv::LOD::DISTANCE_FROM_EYE_POINT)
        {
            target = 1000000.0f;
            for (const auto& range : rangeList)
                if (range.first < target) target = range.first;
        }
        else
        {
            target = 0.0f;
            for (const auto& range : rangeList)
                if (range.first > target) target = range.first;
        }

        for (unsigned int i = 0; i < rangeList.size(); ++i)
        {
            // The target is an unrounded copy of a list value or the starting value above, so an
            // exact comparison is enough. Ranges that share this minimum are all visited.
            if (rangeList[i].first != target) continue;

            // A child already present is preferred, then a file read through the callback, then
            // the last child. The reference held here keeps a node just read alive while it is
            // traversed.
            kiv::ref_ptr<kiv::Node> candidate;
            if (i < plod.getNumChildren()) candidate = plod.getChild(i);
            if (!candidate && _readCallback.valid())
            {
                // Ranges beyond the file names use the last one: with 3 ranges and 2 names, i = 2
                // reads name 1.
                const unsigned int fileIndex = i < plod.getNumFileNames() ? i : plod.getNumFileNames() - 1;
                candidate = _readCallback->readNodeFile(plod.getDatabasePath() + plod.getFileName(fileIndex));
            }
            if (!candidate && plod.getNumChildren() > 0) candidate = plod.getChild(plod.getNumChildren() - 1);
            if (candidate) candidate->accept(*this);
        }
    }

    leave();
}

}
