// The older segment traversal (per-transform states of local segments and masks), its hit
// record and the window pick built on it.
#include <kivUtil/IntersectVisitor>

#include "TriangleIntersect.h"

#include <kiv/Billboard>
#include <kiv/Camera>
#include <kiv/Geometry>
#include <kiv/LOD>
#include <kiv/Notify>
#include <kiv/Projection>
#include <kiv/Switch>
#include <kiv/Transform>
#include <kiv/TriangleFunctor>

#include <algorithm>

namespace kivUtil {

namespace {

// The per-triangle test on a private copy of a local segment.
struct TriangleIntersect : public LineSegmentIntersectorUtils::TriangleIntersector
{
    kiv::ref_ptr<kiv::LineSegment> _seg;

    void set(const kiv::LineSegment& seg)
    {
        // The copy is made first and its end points then go to the base class, so _seg and the
        // triangle test describe the same segment.
        _seg = new kiv::LineSegment(seg);
        LineSegmentIntersectorUtils::TriangleIntersector::set(_seg->start(), _seg->end());
    }
};

}

// ---- Hit -------------------------------------------------------------------------------

Hit::Hit() : _ratio(0.0f), _primitiveIndex(0), _intersectPoint(0.0f, 0.0f, 0.0f), _intersectNormal(0.0f, 0.0f, 0.0f) {}

Hit::Hit(const Hit& hit) = default;

Hit::~Hit() {}

Hit& Hit::operator = (const Hit& hit) = default;

// The point is kept in the drawable's local frame and converted on request with the model matrix
// stored in the hit. Without a matrix it is returned unchanged.
const kiv::Vec3f Hit::getWorldIntersectPoint() const
{
    if (_matrix.valid()) return _intersectPoint * (*_matrix);
    return _intersectPoint;
}

const kiv::Vec3f Hit::getWorldIntersectNormal() const
{
    // The normal goes through the inverse instead of the matrix, so it stays perpendicular to the
    // surface under uneven scaling. With a scale of 2 in x, the normal (1,1,0) becomes (0.5,1,0)
    // and the edge (1,-1,0) becomes (2,-1,0): their dot product is still 0. The length changes,
    // hence the normalize().
    if (_inverse.valid())
    {
        kiv::Vec3f normal = kiv::Matrixd::transform3x3(*_inverse, _intersectNormal);
        normal.normalize();
        return normal;
    }
    return _intersectNormal;
}

// ---- IntersectState --------------------------------------------------------------------

IntersectVisitor::IntersectState::IntersectState()
{
    // The bottom mask has all bits set, so the segments are all active until a node narrows the
    // set.
    _segmentMasks.push_back(0xffffffff);
}

IntersectVisitor::IntersectState::~IntersectState() {}

// Tests the sphere against the segments active in the top mask and returns true when none of them
// meets it. Bit i belongs to entry i of _segList, so the mask also shifts past skipped segments.
// With three segments and an incoming mask of 101 (binary), segment 1 is not tested; if only
// segment 2 hits, segMaskOut is 100 and the node is kept. With an empty list the result is true.
bool IntersectVisitor::IntersectState::isCulled(const kiv::BoundingSphere& bs, LineSegmentMask& segMaskOut)
{
    bool hit = false;
    LineSegmentMask mask = 0x00000001;
    segMaskOut = 0x00000000;
    const LineSegmentMask segMaskIn = _segmentMasks.empty() ? 0xffffffff : _segmentMasks.back();
    for (const LineSegmentPair& pair : _segList)
    {
        if ((segMaskIn & mask) && pair.second->intersect(bs))
        {
            segMaskOut |= mask;
            hit = true;
        }
        mask <<= 1;
    }
    return !hit;
}

// Stores the segment together with its copy in this state's local frame. The copy is computed
// once, so the inverses must be set before the call. Points are row vectors: the view inverse acts
// first and the model inverse second, as in getEyePoint().
void IntersectVisitor::IntersectState::addLineSegment(kiv::LineSegment* seg)
{
    kiv::ref_ptr<kiv::LineSegment> local = new kiv::LineSegment;
    if (_viewInverse.valid() && _modelInverse.valid())
        local->mult(*seg, kiv::Matrixd(*_viewInverse) * kiv::Matrixd(*_modelInverse));
    else if (_viewInverse.valid())
        local->mult(*seg, *_viewInverse);
    else if (_modelInverse.valid())
        local->mult(*seg, *_modelInverse);
    else
        *local = *seg;
    _segList.push_back(LineSegmentPair(seg, local));
}

// ---- IntersectVisitor ------------------------------------------------------------------

IntersectVisitor::IntersectVisitor()
    : kiv::NodeVisitor(TRAVERSE_ACTIVE_CHILDREN),
      _lodSelectionMode(LOD_HIGHEST),
      _fallbackEyePoint(0.0f, 0.0f, 0.0f)
{
    reset();
}

IntersectVisitor::~IntersectVisitor() {}

void IntersectVisitor::reset()
{
    // Other methods work on the top state, so a fresh one is pushed at once. It holds no segments;
    // they have to be added again after a reset.
    _stateStack.clear();
    _stateStack.push_back(new IntersectState);
    _segHitList.clear();
}

bool IntersectVisitor::hits()
{
    for (const auto& entry : _segHitList)
        if (!entry.second.empty()) return true;
    return false;
}

// The eye is the start of the last segment accepted by addLineSegment(), or the origin before
// that, taken into the local frame of the top state.
kiv::Vec3f IntersectVisitor::getEyePoint() const
{
    if (_stateStack.empty()) return _fallbackEyePoint;
    const IntersectState* cis = _stateStack.back().get();
    if (!cis->_viewInverse.valid() && !cis->_modelInverse.valid()) return _fallbackEyePoint;

    kiv::Vec3f eye = _fallbackEyePoint;
    if (cis->_viewInverse.valid()) eye = eye * (*cis->_viewInverse);
    if (cis->_modelInverse.valid()) eye = eye * (*cis->_modelInverse);
    return eye;
}

float IntersectVisitor::getDistanceToEyePoint(const kiv::Vec3f& pos, bool /*withLODScale*/) const
{
    if (_lodSelectionMode == LOD_BY_SEGMENT_START) return (pos - getEyePoint()).length();
    return 0.0f;
}

void IntersectVisitor::addLineSegment(kiv::LineSegment* seg)
{
    if (!seg) return;

    if (!seg->valid())
    {
        kiv::notify(kiv::WARN) << "Warning: invalid line segment passed to IntersectVisitor::addLineSegment(..)" << std::endl;
        kiv::notify(kiv::WARN) << "         " << seg->start() << " " << seg->end() << " segment ignored.." << std::endl;
        return;
    }

    if (_stateStack.empty()) _stateStack.push_back(new IntersectState);
    IntersectState* cis = _stateStack.back().get();

    // The masks start with 32 bits set, one per segment. A 33rd segment would find its bit clear,
    // and isCulled() would leave it out.
    if (cis->_segList.size() >= 32)
    {
        kiv::notify(kiv::WARN) << "Warning: excessive number of line segmenets passed to IntersectVisitor::addLineSegment(..), maximum permitted is 32 line segments." << std::endl;
        kiv::notify(kiv::WARN) << "         " << seg->start() << " " << seg->end() << " segment ignored.." << std::endl;
        return;
    }

    // This comes before the duplicate check, so passing a known segment again still makes its
    // start the eye point.
    _fallbackEyePoint = kiv::Vec3f(seg->start());

    for (const auto& pair : cis->_segList)
        if (pair.first.get() == seg) return;

    cis->addLineSegment(seg);
}

// Opens a new local frame that lasts until the matching popMatrix(). The state keeps the matrix
// and, for a relative frame, multiplies it in place by the current model matrix, so each call
// needs a matrix of its own.
void IntersectVisitor::pushMatrix(kiv::RefMatrixd* matrix, kiv::Transform::ReferenceFrame rf)
{
    if (_stateStack.empty()) _stateStack.push_back(new IntersectState);
    IntersectState* cis = _stateStack.back().get();
    kiv::ref_ptr<IntersectState> nis = new IntersectState;

    if (rf != kiv::Transform::RELATIVE_RF)
    {
        nis->_viewMatrix = matrix;
        nis->_viewInverse = new kiv::RefMatrixd;
        nis->_viewInverse->invert(*matrix);
    }
    else
    {
        nis->_viewMatrix = cis->_viewMatrix;
        nis->_viewInverse = cis->_viewInverse;
        if (cis->_modelMatrix.valid()) matrix->postMult(*cis->_modelMatrix);
        nis->_modelMatrix = matrix;
        nis->_modelInverse = new kiv::RefMatrixd;
        nis->_modelInverse->invert(*matrix);
    }

    // Segments still active in the parent are carried over, recomputed from the originals and not
    // from the parent's local copies. They are numbered afresh: under a parent mask of 101
    // (binary), segments 0 and 2 become 0 and 1 here, with a new all-ones mask.
    const IntersectState::LineSegmentMask segMaskIn = cis->_segmentMasks.empty() ? 0xffffffff : cis->_segmentMasks.back();
    IntersectState::LineSegmentMask mask = 0x00000001;
    for (const auto& pair : cis->_segList)
    {
        if (segMaskIn & mask) nis->addLineSegment(pair.first.get());
        mask <<= 1;
    }

    _stateStack.push_back(nis);
}

void IntersectVisitor::popMatrix()
{
    if (!_stateStack.empty()) _stateStack.pop_back();
}

// Decides whether a node is visited and pushes the mask for its subtree. After false nothing has
// been pushed, so the caller must return without leaveNode(). After true one leaveNode() must
// follow, with the same state on top of the stack.
bool IntersectVisitor::enterNode(kiv::Node& node)
{
    if (_stateStack.empty()) return false;
    IntersectState* cis = _stateStack.back().get();
    const kiv::BoundingSphere& bs = node.getBound();
    if (bs.valid() && node.isCullingActive())
    {
        IntersectState::LineSegmentMask segMask = 0;
        if (cis->isCulled(bs, segMask)) return false;
        cis->_segmentMasks.push_back(segMask);
        return true;
    }
    // A node without a valid bound, or with culling off, repeats the current mask so that
    // leaveNode() has an entry to pop.
    cis->_segmentMasks.push_back(cis->_segmentMasks.empty() ? 0xffffffff : cis->_segmentMasks.back());
    return true;
}

void IntersectVisitor::leaveNode()
{
    if (_stateStack.empty()) return;
    IntersectState* cis = _stateStack.back().get();
    if (!cis->_segmentMasks.empty()) cis->_segmentMasks.pop_back();
}

bool IntersectVisitor::intersect(kiv::Drawable& drawable)
{
    if (_stateStack.empty()) return false;
    IntersectState* cis = _stateStack.back().get();

    bool hitFlag = false;
    const kiv::BoundingBox& bb = drawable.getBound();

    const kiv::Geometry* geometry = dynamic_cast<const kiv::Geometry*>(&drawable);
    const kiv::Vec3Array* vertices = geometry ? dynamic_cast<const kiv::Vec3Array*>(geometry->getVertexArray()) : nullptr;
    // Vertex indices are computed below as pointer distances from this element, which needs a
    // non-empty Vec3Array. Other drawables give hits without indices.
    const kiv::Vec3* first = vertices && !vertices->empty() ? &vertices->front() : nullptr;

    for (const auto& pair : cis->_segList)
    {
        const kiv::LineSegment* local = pair.second.get();
        // A local segment collapsed to a point (a singular transform) has no direction.
        if (!local->valid()) continue;
        if (!local->intersect(bb)) continue;

        kiv::TriangleFunctor<TriangleIntersect> ti;
        ti.set(*local);
        drawable.accept(ti);
        if (!ti._hit) continue;

        HitList& hitList = _segHitList[pair.first.get()];
        for (const auto& entry : ti._intersections)
        {
            const LineSegmentIntersectorUtils::TriangleHit& triHit = entry.second;
            Hit hit;
            hit._nodePath = getNodePath();
            // The hit holds on to this state's model matrix, so the world point can still be
            // computed after popMatrix().
            hit._matrix = cis->_modelMatrix;
            hit._inverse = cis->_modelInverse;
            hit._drawable = &drawable;
            hit._geode = _nodePath.empty() ? nullptr : dynamic_cast<kiv::Geode*>(_nodePath.back());
            hit._ratio = entry.first;
            hit._primitiveIndex = triHit._index;
            hit._originalLineSegment = pair.first;
            hit._localLineSegment = pair.second;
            // The ratio runs from 0 at the start to 1 at the end. From (0,0,10) to (0,0,0), a
            // ratio of 0.25 gives z = 10 * 0.75 = 7.5.
            const double r = entry.first;
            hit._intersectPoint = kiv::Vec3f(local->start() * (1.0 - r) + local->end() * r);
            hit._intersectNormal = triHit._normal;
            if (first)
            {
                if (triHit._v1) hit._vecIndexList.push_back(static_cast<int>(triHit._v1 - first));
                if (triHit._v2) hit._vecIndexList.push_back(static_cast<int>(triHit._v2 - first));
                if (triHit._v3) hit._vecIndexList.push_back(static_cast<int>(triHit._v3 - first));
            }
            hitList.push_back(hit);
            // The list gathers a segment's hits over several drawables, so it is put in order
            // again after an addition; equal hits stay in the order they were found.
            std::stable_sort(hitList.begin(), hitList.end());
            hitFlag = true;
        }
    }
    return hitFlag;
}

void IntersectVisitor::apply(kiv::Node& node)
{
    if (!enterNode(node)) return;
    traverse(node);
    leaveNode();
}

void IntersectVisitor::apply(kiv::Group& node)
{
    if (!enterNode(node)) return;
    traverse(node);
    leaveNode();
}

void IntersectVisitor::apply(kiv::Switch& node)
{
    apply(static_cast<kiv::Group&>(node));
}

void IntersectVisitor::apply(kiv::LOD& node)
{
    apply(static_cast<kiv::Group&>(node));
}

void IntersectVisitor::apply(kiv::Geode& node)
{
    if (!enterNode(node)) return;
    for (unsigned int i = 0; i < node.getNumDrawables(); ++i)
        if (kiv::Drawable* drawable = node.getDrawable(i)) intersect(*drawable);
    leaveNode();
}

void IntersectVisitor::apply(kiv::Billboard& node)
{
    if (!enterNode(node)) return;

    const kiv::Vec3f eyePoint = getEyePoint();
    for (unsigned int i = 0; i < node.getNumDrawables(); ++i)
    {
        kiv::Drawable* drawable = node.getDrawable(i);
        if (!drawable) continue;
        kiv::ref_ptr<kiv::RefMatrixd> matrix = new kiv::RefMatrixd;
        node.computeMatrix(*matrix, eyePoint, node.getPosition(i));
        pushMatrix(matrix.get(), kiv::Transform::RELATIVE_RF);
        intersect(*drawable);
        popMatrix();
    }

    leaveNode();
}

// The bound is tested against the parent frame's segments, so enterNode() comes before
// pushMatrix(). The mask it pushes sits on the parent state, so popMatrix() must run before
// leaveNode().
void IntersectVisitor::apply(kiv::Transform& node)
{
    if (!enterNode(node)) return;

    kiv::ref_ptr<kiv::RefMatrixd> matrix = new kiv::RefMatrixd;
    node.computeLocalToWorldMatrix(*matrix, this);
    pushMatrix(matrix.get(), node.getReferenceFrame());
    traverse(node);
    popMatrix();

    leaveNode();
}

// ---- PickVisitor -----------------------------------------------------------------------

PickVisitor::PickVisitor(const kiv::Viewport* viewport, const kiv::Matrixd& proj, const kiv::Matrixd& view, float mx, float my)
    : _mx(mx), _my(my), _lastViewport(viewport), _lastProjectionMatrix(proj), _lastViewMatrix(view)
{
    setLODSelectionMode(LOD_BY_SEGMENT_START);

    if (!viewport) return;
    const double x = viewport->x(), y = viewport->y();
    const double w = viewport->width(), h = viewport->height();
    // The viewport is half open: with x = 0 and w = 100, mx = 0 is inside and mx = 100 is not. A
    // pick outside adds no segment, and enterNode() then rejects the nodes whose bounds it tests.
    if (!(x <= mx && y <= my && mx < x + w && my < y + h)) return;

    // Undoing only projection and viewport gives a segment in view coordinates, from window depth
    // 0 to 1. The view inverse set below takes it on to the world, so it must be in place before
    // addLineSegment().
    const kiv::Matrixd windowMatrix = proj * viewport->computeWindowMatrix();
    kiv::Matrixd inverse;
    inverse.invert(windowMatrix);
    const kiv::Vec3f nearPoint = kiv::Vec3f(mx, my, 0.0f) * inverse;
    const kiv::Vec3f farPoint = kiv::Vec3f(mx, my, 1.0f) * inverse;
    kiv::ref_ptr<kiv::LineSegment> segment = new kiv::LineSegment(kiv::Vec3d(nearPoint), kiv::Vec3d(farPoint));

    if (_stateStack.empty())
    {
        kiv::notify(kiv::NOTICE) << "Warning: PickVisitor not set up correctly, picking errors likely" << std::endl;
        return;
    }
    IntersectState* cis = _stateStack.back().get();
    cis->_viewMatrix = new kiv::RefMatrixd(view);
    cis->_viewInverse = new kiv::RefMatrixd;
    cis->_viewInverse->invert(view);
    cis->_modelMatrix = nullptr;
    cis->_modelInverse = nullptr;
    addLineSegment(segment.get());
}

PickVisitor::~PickVisitor() {}

void PickVisitor::runNestedPickVisitor(kiv::Node& node, const kiv::Viewport* viewport,
                                       const kiv::Matrixd& proj, const kiv::Matrixd& view, float mx, float my)
{
    kiv::ref_ptr<PickVisitor> pick = new PickVisitor(viewport, proj, view, mx, my);
    pick->setTraversalMask(getTraversalMask());
    // The nested visitor starts from the current path, so its hits carry the nodes above this one
    // too.
    pick->getNodePath() = getNodePath();

    // This goes straight to the children; accept() would lead back to apply() for the same node
    // and nest without end.
    node.traverse(*pick);

    // A nested visitor creates its own segment, so its hits arrive under a new key. insert() would
    // not replace or extend an existing entry.
    for (const auto& entry : pick->getSegHitList()) _segHitList.insert(entry);
}

void PickVisitor::apply(kiv::Projection& projection)
{
    runNestedPickVisitor(projection, _lastViewport.get(), projection.getMatrix(), _lastViewMatrix, _mx, _my);
}

void PickVisitor::apply(kiv::Camera& camera)
{
    if (camera.isRenderToTextureCamera()) return;

    const kiv::Viewport* viewport = camera.getViewport() ? camera.getViewport() : _lastViewport.get();
    // A camera that is not relative uses its own matrices alone. Otherwise the order picks the
    // side: with POST_MULTIPLY the inherited matrix stands on the left and acts first on a row
    // vector, else the camera's does.
    if (camera.getReferenceFrame() != kiv::Transform::RELATIVE_RF)
        runNestedPickVisitor(camera, viewport, camera.getProjectionMatrix(), camera.getViewMatrix(), _mx, _my);
    else if (camera.getTransformOrder() == kiv::Camera::POST_MULTIPLY)
        runNestedPickVisitor(camera, viewport, _lastProjectionMatrix * camera.getProjectionMatrix(),
                             _lastViewMatrix * camera.getViewMatrix(), _mx, _my);
    else
        runNestedPickVisitor(camera, viewport, camera.getProjectionMatrix() * _lastProjectionMatrix,
                             camera.getViewMatrix() * _lastViewMatrix, _mx, _my);
}

}
