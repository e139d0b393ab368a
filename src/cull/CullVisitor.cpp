// CullVisitor: the cull traversal proper (visitor set-up, StateSet and bin switching, filing
// of leaves, and the apply overloads except cameras).
//
// Each node costs one bound test against the active planes of the local culling set; each
// kept drawable one box test, one depth and one pooled leaf. Leaves, matrices and culling
// sets are pooled, and state-graph nodes found again through their parent, so after the
// first frame of a steady scene the traversal allocates nothing.
#include <kivUtil/CullVisitor>

#include <kiv/Billboard>
#include <kiv/Camera>
#include <kiv/ClearNode>
#include <kiv/ClipNode>
#include <kiv/Geode>
#include <kiv/Group>
#include <kiv/LOD>
#include <kiv/LightSource>
#include <kiv/MatrixTransform>
#include <kiv/Notify>
#include <kiv/OccluderNode>
#include <kiv/OcclusionQueryNode>
#include <kiv/Projection>
#include <kiv/Switch>
#include <kiv/TexGenNode>
#include <kiv/Transform>

#include <Ravel/ScopedLock>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>
#include <typeinfo>

namespace kivUtil {

namespace {

// True when a bound tested against cs could not be culled: every frustum plane is already
// known to be passed (an enclosing bound lay wholly inside them), and neither the
// small-feature nor an occluder test applies. The test would then only reset the frustum's
// result mask to the current mask, 0; culls of scenes whose transforms lie inside the view
// reach most drawables this way.
inline bool nothingLeftToTest(const kiv::CullingSet& cs)
{
    return cs.getFrustum().getCurrentMask() == 0 && !(cs.getCullingMask() & kiv::CullingSet::SMALL_FEATURE_CULLING) &&
           cs.getOccluderList().empty();
}

// Eye depth of coord under matrix, positive in front of the eye.
inline double eyeDepth(const kiv::Vec3& coord, const kiv::Matrixd& matrix)
{
    return -(static_cast<double>(coord.x()) * matrix(0, 2) + static_cast<double>(coord.y()) * matrix(1, 2) +
             static_cast<double>(coord.z()) * matrix(2, 2) + matrix(3, 2));
}

}

CullVisitor::CullVisitor()
    : kiv::NodeVisitor(CULL_VISITOR, TRAVERSE_ACTIVE_CHILDREN),
      _currentStateGraph(nullptr),
      _currentRenderBin(nullptr),
      _calculatedNearPlane(FLT_MAX),
      _calculatedFarPlane(-FLT_MAX),
      _renderLeafPoolIndex(0),
      _overrideBinDetailsDepth(0)
{
}

CullVisitor::CullVisitor(const CullVisitor& rhs)
    : kiv::Referenced(true),
      kiv::NodeVisitor(rhs),
      kiv::CullStack(rhs),
      _currentStateGraph(nullptr),
      _currentRenderBin(nullptr),
      _calculatedNearPlane(FLT_MAX),
      _calculatedFarPlane(-FLT_MAX),
      _renderLeafPoolIndex(0),
      _overrideBinDetailsDepth(0)
{
}

CullVisitor::~CullVisitor()
{
}

kiv::ref_ptr<CullVisitor>& CullVisitor::prototype()
{
    static kiv::ref_ptr<CullVisitor> s_cullVisitor = new CullVisitor();
    return s_cullVisitor;
}

CullVisitor* CullVisitor::create()
{
    return prototype().valid() ? prototype()->clone() : new CullVisitor();
}

void CullVisitor::reset()
{
    kiv::CullStack::reset();

    _binStack.clear();
    _overrideBinDetailsDepth = 0;

    _calculatedNearPlane = FLT_MAX;
    _calculatedFarPlane = -FLT_MAX;

    // The fixed look vector (0, 0, -1): far corner 3, near corner 4.
    const kiv::Vec3 lookVector(0.0f, 0.0f, -1.0f);
    unsigned int farCorner = (lookVector.x() >= 0.0f ? 1u : 0u) | (lookVector.y() >= 0.0f ? 2u : 0u) |
                             (lookVector.z() >= 0.0f ? 4u : 0u);
    setBBCorners((~farCorner) & 7u, farCorner);

    // The leaves handed out last frame are mostly handed out again in the same order with the
    // same drawables and matrices (the matrix pool hands its matrices out in the same order
    // too), so each keeps them: assigning the same pointer again touches no reference count.
    // Only the parent is dropped here. The matrix pool must not take the references these
    // leaves still hold for someone else's, so they are counted per matrix (leaves of one
    // transform come one after another and share their matrices). What last frame left beyond
    // its count goes now.
    releaseUnusedRenderLeaves();
    const unsigned int numHandedOut = _renderLeafPoolFilled;
    _keptMatrixReferences.clear();
    const kiv::RefMatrixd* lastProjection = nullptr;
    const kiv::RefMatrixd* lastModelView = nullptr;
    unsigned int numLastProjection = 0;
    unsigned int numLastModelView = 0;
    auto keep = [this](const kiv::RefMatrixd* matrix, unsigned int count) {
        if (matrix && count) _keptMatrixReferences.emplace_back(matrix, count);
    };
    for (unsigned int i = 0; i < numHandedOut; ++i)
    {
        if (i + 16 < numHandedOut) __builtin_prefetch(_renderLeafPool[i + 16].get(), 1);
        RenderLeaf* leaf = _renderLeafPool[i].get();
        leaf->_parent = nullptr;
        leaf->_depth = 0.0f;
        leaf->_dynamic = false;
        const kiv::RefMatrixd* projection = leaf->_projection.get();
        if (projection == lastProjection) ++numLastProjection;
        else { keep(lastProjection, numLastProjection); lastProjection = projection; numLastProjection = 1; }
        const kiv::RefMatrixd* modelview = leaf->_modelview.get();
        if (modelview == lastModelView) ++numLastModelView;
        else { keep(lastModelView, numLastModelView); lastModelView = modelview; numLastModelView = 1; }
    }
    keep(lastProjection, numLastProjection);
    keep(lastModelView, numLastModelView);
    if (_keptMatrixReferences.size() > 1)
    {
        std::sort(_keptMatrixReferences.begin(), _keptMatrixReferences.end(),
                  [](const MatrixReferenceList::value_type& a, const MatrixReferenceList::value_type& b) {
                      return std::less<const kiv::RefMatrixd*>()(a.first, b.first);
                  });
        // One entry per matrix (a matrix may be met in several runs, or as both kinds).
        std::size_t out = 0;
        for (std::size_t i = 1; i < _keptMatrixReferences.size(); ++i)
        {
            if (_keptMatrixReferences[i].first == _keptMatrixReferences[out].first)
                _keptMatrixReferences[out].second += _keptMatrixReferences[i].second;
            else
                _keptMatrixReferences[++out] = _keptMatrixReferences[i];
        }
        _keptMatrixReferences.resize(out + 1);
    }
    _renderLeafPoolIndex = 0;

    _nearPlaneCandidates.clear();
}

float CullVisitor::getDistanceToEyePoint(const kiv::Vec3& pos, bool withLODScale) const
{
    float d = (pos - getEyeLocal()).length();
    return withLODScale ? d * getLODScale() : d;
}

float CullVisitor::getDistanceFromEyePoint(const kiv::Vec3& pos, bool withLODScale) const
{
    const MatrixStack& stack = getModelViewStack();
    float d = stack.empty() ? -pos.z() : static_cast<float>(eyeDepth(pos, *stack.back()));
    return withLODScale ? d * getLODScale() : d;
}

float CullVisitor::getDistanceToViewPoint(const kiv::Vec3& pos, bool withLODScale) const
{
    float d = (pos - getViewPointLocal()).length();
    return withLODScale ? d * getLODScale() : d;
}

kiv::Camera* CullVisitor::getCurrentCamera()
{
    RenderStage* stage = getCurrentRenderStage();
    return stage ? stage->getCamera() : nullptr;
}

// ---- StateSets, bins and leaves ---------------------------------------------------------

void CullVisitor::pushStateSetAndBin(const kiv::StateSet* ss)
{
    if (!ss) return;
    if (!_currentStateGraph)
    {
        kiv::notify(kiv::WARN) << "CullVisitor::pushStateSet(): no state graph set; call setStateGraph() before culling." << std::endl;
        return;
    }
    _currentStateGraph = _currentStateGraph->find_or_insert(ss);

    if (_overrideBinDetailsDepth == 0 && ss->useRenderBinDetails() && !ss->getBinName().empty() && _currentRenderBin)
    {
        _binStack.push_back(_currentRenderBin);
        RenderBin* bin = ss->getNestRenderBins()
            ? _currentRenderBin->find_or_insert(ss->getBinNumber(), ss->getBinName())
            : (_currentRenderBin->getStage() ? _currentRenderBin->getStage()->find_or_insert(ss->getBinNumber(), ss->getBinName())
                                             : nullptr);
        // A prototype that does not clone into a bin yields none: the current bin stays.
        if (bin) _currentRenderBin = bin;
    }

    if (ss->getRenderBinMode() == kiv::StateSet::OVERRIDE_RENDERBIN_DETAILS) ++_overrideBinDetailsDepth;
}

void CullVisitor::popStateSetAndBin()
{
    if (!_currentStateGraph || !_currentStateGraph->getStateSet())
    {
        kiv::notify(kiv::WARN) << "CullVisitor::popStateSet(): no StateSet to pop." << std::endl;
        return;
    }
    const kiv::StateSet* ss = _currentStateGraph->getStateSet();

    if (ss->getRenderBinMode() == kiv::StateSet::OVERRIDE_RENDERBIN_DETAILS && _overrideBinDetailsDepth > 0)
        --_overrideBinDetailsDepth;

    if (_overrideBinDetailsDepth == 0 && ss->useRenderBinDetails() && !ss->getBinName().empty() && _currentRenderBin)
    {
        if (_binStack.empty())
        {
            if (_currentRenderBin->getStage()) _currentRenderBin = _currentRenderBin->getStage();
        }
        else
        {
            _currentRenderBin = _binStack.back();
            _binStack.pop_back();
        }
    }

    _currentStateGraph = _currentStateGraph->_parent;
}

RenderLeaf* CullVisitor::createOrReuseRenderLeafPastHeldOnes(kiv::Drawable* drawable, kiv::RefMatrixd* projection,
                                                             kiv::RefMatrixd* matrix, float depth)
{
    while (_renderLeafPoolIndex < _renderLeafPool.size() &&
           _renderLeafPool[_renderLeafPoolIndex]->referenceCount() > 1)
    {
        kiv::notify(kiv::NOTICE) << "Warning:createOrReuseRenderLeaf() skipping multiply refrenced entry." << std::endl;
        // Whoever holds it sees it emptied, as if reset() had reset it.
        RenderLeaf* skipped = _renderLeafPool[_renderLeafPoolIndex].get();
        if (_renderLeafPoolIndex < _renderLeafPoolFilled)
        {
            dropKeptMatrixReference(skipped->_projection.get());
            dropKeptMatrixReference(skipped->_modelview.get());
        }
        skipped->reset();
        ++_renderLeafPoolIndex;
    }

    // The next one is free, or the pool is used up.
    if (_renderLeafPoolIndex < _renderLeafPool.size()) return createOrReuseRenderLeaf(drawable, projection, matrix, depth);

    RenderLeaf* leaf = new RenderLeaf(drawable, projection, matrix, depth);
    _renderLeafPool.push_back(leaf);
    // reset() lists at most two matrices per leaf; its list grows with the pool (which
    // allocates here anyway), so a steady frame allocates nothing.
    if (_keptMatrixReferences.capacity() < 2 * _renderLeafPool.size())
        _keptMatrixReferences.reserve(2 * _renderLeafPool.capacity());
    ++_renderLeafPoolIndex;
    return leaf;
}

void CullVisitor::releaseUnusedRenderLeaves()
{
    const unsigned int end = std::min<unsigned int>(_renderLeafPoolFilled, static_cast<unsigned int>(_renderLeafPool.size()));
    for (unsigned int i = _renderLeafPoolIndex; i < end; ++i)
    {
        if (i + 8 < end) __builtin_prefetch(_renderLeafPool[i + 8]->_drawable.get());
        _renderLeafPool[i]->reset();
    }
    _renderLeafPoolFilled = _renderLeafPoolIndex;
    // No leaf of the previous cull is left holding a matrix it has not been refilled with.
    _keptMatrixReferences.clear();
}

namespace {

inline bool lessByMatrix(const std::pair<const kiv::RefMatrixd*, unsigned int>& entry, const kiv::RefMatrixd* matrix)
{
    return std::less<const kiv::RefMatrixd*>()(entry.first, matrix);
}

}

unsigned int CullVisitor::getNumOwnReferences(const kiv::RefMatrixd* matrix) const
{
    MatrixReferenceList::const_iterator it =
        std::lower_bound(_keptMatrixReferences.begin(), _keptMatrixReferences.end(), matrix, lessByMatrix);
    return it != _keptMatrixReferences.end() && it->first == matrix ? it->second : 0u;
}

void CullVisitor::dropKeptMatrixReference(const kiv::RefMatrixd* matrix)
{
    if (!matrix) return;
    MatrixReferenceList::iterator it =
        std::lower_bound(_keptMatrixReferences.begin(), _keptMatrixReferences.end(), matrix, lessByMatrix);
    if (it != _keptMatrixReferences.end() && it->first == matrix && it->second > 0) --it->second;
}

void CullVisitor::addDrawable(kiv::Drawable* drawable, kiv::RefMatrixd* matrix)
{
    addDrawableAndDepth(drawable, matrix, 0.0f);
}

void CullVisitor::refuseDrawable(kiv::Drawable* drawable)
{
    if (!drawable) return;
    kiv::notify(kiv::WARN) << "CullVisitor::addDrawableAndDepth(): no state graph or render stage set; drawable not added." << std::endl;
}

void CullVisitor::addPositionedAttribute(kiv::RefMatrixd* matrix, const kiv::StateAttribute* attr)
{
    RenderStage* stage = getCurrentRenderStage();
    if (stage) stage->addPositionedAttribute(matrix, attr);
}

void CullVisitor::addPositionedTextureAttribute(unsigned int textureUnit, kiv::RefMatrixd* matrix, const kiv::StateAttribute* attr)
{
    RenderStage* stage = getCurrentRenderStage();
    if (stage) stage->addPositionedTextureAttribute(textureUnit, matrix, attr);
}

// ---- apply overloads ----------------------------------------------------------------------

void CullVisitor::apply(kiv::Node& node)
{
    if (isCulled(node)) return;
    pushCurrentMask();
    const kiv::StateSet* ss = node.getStateSet();
    if (ss) pushStateSet(ss);
    cullChildren(node);
    if (ss) popStateSet();
    popCurrentMask();
}

void CullVisitor::apply(kiv::Group& node)
{
    apply(static_cast<kiv::Node&>(node));
}

void CullVisitor::apply(kiv::LOD& node)
{
    apply(static_cast<kiv::Node&>(node));
}

void CullVisitor::apply(kiv::Switch& node)
{
    apply(static_cast<kiv::Group&>(node));
}

void CullVisitor::apply(kiv::Transform& node)
{
    if (isCulled(node)) return;
    pushCurrentMask();
    const kiv::StateSet* ss = node.getStateSet();
    if (ss) pushStateSet(ss);

    kiv::RefMatrixd* current = getModelViewMatrix();
    kiv::RefMatrixd* matrix = createOrReuseMatrix(current ? static_cast<const kiv::Matrixd&>(*current) : kiv::Matrixd());
    node.computeLocalToWorldMatrix(*matrix, this);

    if (matrix->isNaN())
    {
        // Nothing below can be placed: the subgraph is left out, the rest culls as before.
        kiv::notify(kiv::WARN) << "CullVisitor::apply(Transform&): the transform \"" << node.getName()
                               << "\" has a NaN matrix; its subgraph is not culled." << std::endl;
    }
    else
    {
        pushModelViewMatrix(matrix, node.getReferenceFrame());
        cullChildren(node);
        popModelViewMatrix();
    }

    if (ss) popStateSet();
    popCurrentMask();
}

void CullVisitor::apply(kiv::Projection& node)
{
    pushCurrentMask();
    const kiv::StateSet* ss = node.getStateSet();
    if (ss) pushStateSet(ss);

    double previousNear = _calculatedNearPlane;
    double previousFar = _calculatedFarPlane;
    DistanceMatrixDrawableMap previousCandidates;
    previousCandidates.swap(_nearPlaneCandidates);
    _calculatedNearPlane = FLT_MAX;
    _calculatedFarPlane = -FLT_MAX;

    pushProjectionMatrix(createOrReuseMatrix(node.getMatrix()));
    if (!isCulled(node)) handle_cull_callbacks_and_traverse(node);
    popProjectionMatrix();

    _calculatedNearPlane = previousNear;
    _calculatedFarPlane = previousFar;
    _nearPlaneCandidates.swap(previousCandidates);

    if (ss) popStateSet();
    popCurrentMask();
}

void CullVisitor::apply(kiv::LightSource& node)
{
    const kiv::StateSet* ss = node.getStateSet();
    if (ss) pushStateSet(ss);
    if (const kiv::StateAttribute* light = node.getLight())
    {
        kiv::RefMatrixd* matrix = node.getReferenceFrame() == kiv::LightSource::RELATIVE_RF ? getModelViewMatrix() : nullptr;
        addPositionedAttribute(matrix, light);
    }
    handle_cull_callbacks_and_traverse(node);
    if (ss) popStateSet();
}

void CullVisitor::apply(kiv::ClipNode& node)
{
    const kiv::StateSet* ss = node.getStateSet();
    if (ss) pushStateSet(ss);
    kiv::RefMatrixd* matrix = node.getReferenceFrame() == kiv::ClipNode::RELATIVE_RF ? getModelViewMatrix() : nullptr;
    for (const kiv::ref_ptr<kiv::ClipPlane>& plane : node.getClipPlaneList())
        if (plane.valid()) addPositionedAttribute(matrix, plane.get());
    handle_cull_callbacks_and_traverse(node);
    if (ss) popStateSet();
}

void CullVisitor::apply(kiv::TexGenNode& node)
{
    const kiv::StateSet* ss = node.getStateSet();
    if (ss) pushStateSet(ss);
    kiv::RefMatrixd* matrix = node.getReferenceFrame() == kiv::TexGenNode::RELATIVE_RF ? getModelViewMatrix() : nullptr;
    if (node.getTexGen()) addPositionedTextureAttribute(node.getTextureUnit(), matrix, node.getTexGen());
    handle_cull_callbacks_and_traverse(node);
    if (ss) popStateSet();
}

void CullVisitor::apply(kiv::ClearNode& node)
{
    GLbitfield clearMask = 0;
    RenderStage* stage = getCurrentRenderStage();
    if (node.getRequiresClear())
    {
        if (stage) stage->setClearColor(node.getClearColor());
        clearMask = node.getClearMask();
    }
    if (stage) stage->setClearMask(clearMask);

    const kiv::StateSet* ss = node.getStateSet();
    if (ss) pushStateSet(ss);
    handle_cull_callbacks_and_traverse(node);
    if (ss) popStateSet();
}

void CullVisitor::apply(kiv::OccluderNode& node)
{
    // The node's own occluder must not hide its own subgraph.
    disableAndPushOccludersCurrentMask(getNodePath());
    if (!isCulled(node))
    {
        pushCurrentMask();
        const kiv::StateSet* ss = node.getStateSet();
        if (ss) pushStateSet(ss);
        handle_cull_callbacks_and_traverse(node);
        if (ss) popStateSet();
        popCurrentMask();
    }
    popOccludersCurrentMask(getNodePath());
}

void CullVisitor::apply(kiv::OcclusionQueryNode& node)
{
    if (isCulled(node)) return;
    pushCurrentMask();
    const kiv::StateSet* ss = node.getStateSet();
    if (ss) pushStateSet(ss);

    kiv::Camera* camera = getCurrentCamera();
    float distance = getDistanceToEyePoint(node.getBound().center(), false);
    if (node.getPassed(camera, distance)) handle_cull_callbacks_and_traverse(node);
    node.traverseQuery(camera, *this);
    node.traverseDebug(*this);

    if (ss) popStateSet();
    popCurrentMask();
}

void CullVisitor::GeodeFrame::refresh(CullVisitor& cv)
{
    cullingSet = &cv.getCurrentCullingSet();
    modelview = cv.getModelViewMatrix();
    projection = cv.getProjectionMatrix();
    nearFarMode = cv.getComputeNearFarMode();
    bbCornerNear = cv.getBBCornerNear();
    bbCornerFar = cv.getBBCornerFar();
    nothingLeftToTest = kivUtil::nothingLeftToTest(*cullingSet);
    noStateFrustums = cullingSet->getStateFrustumList().empty();
}

void CullVisitor::cullChildren(kiv::Node& node)
{
    // The walk below stands for Group::traverse() and, per child geode, Geode::accept() and
    // apply(Geode&): only when those are the ones called, i.e. for exactly these classes, a
    // visitor of exactly this class, a downward walk and no cull callback.
    const bool plainGroup = typeid(node) == typeid(kiv::Group) || typeid(node) == typeid(kiv::MatrixTransform);
    if (!plainGroup || node.getCullCallback() || typeid(*this) != typeid(CullVisitor) ||
        getVisitorType() != CULL_VISITOR ||
        (getTraversalMode() != TRAVERSE_ALL_CHILDREN && getTraversalMode() != TRAVERSE_ACTIVE_CHILDREN))
    {
        handle_cull_callbacks_and_traverse(node);
        return;
    }

    kiv::Group& group = static_cast<kiv::Group&>(node);
    GeodeFrame frame(*this);
    const kiv::Group::ChildCullDataList& list = group.getChildCullData();
    const std::size_t numChildren = list.size();
    const unsigned int visibleMask = getTraversalMask();
    const unsigned int maskOverride = getNodeMaskOverride();
    const std::size_t kPrefetchDistance = 8;
    // Geodes one after another mostly share their StateSet: it stays pushed from one to the
    // next (the same state-graph node and bin either way) and is popped when another
    // StateSet, another kind of child or the end of the list comes.
    const kiv::StateSet* pushedStateSet = nullptr;
    auto popPushedStateSet = [this, &pushedStateSet]() {
        if (pushedStateSet) popStateSet();
        pushedStateSet = nullptr;
    };
    for (std::size_t i = 0; i < numChildren; ++i)
    {
        // The addresses come from the list, not from the children: asking for them far ahead
        // waits on nothing.
        if (i + kPrefetchDistance < numChildren)
        {
            const kiv::Group::ChildCullData& ahead = list[i + kPrefetchDistance];
            if (ahead.cullLines[0])
            {
                __builtin_prefetch(ahead.cullLines[0]);
                __builtin_prefetch(ahead.cullLines[1]);
            }
        }

        const kiv::Group::ChildCullData& data = list[i];
        bool listKept = true;
        if (data.kind == kiv::Group::ChildCullData::SINGLE_DRAWABLE_GEODE)
        {
            if (!(visibleMask & (maskOverride | data.nodeMask))) continue;
            listKept = cullGeodeFromData(data, frame, pushedStateSet);
        }
        else if (data.kind == kiv::Group::ChildCullData::GEODE)
        {
            if (!(visibleMask & (maskOverride | data.nodeMask))) continue;
            popPushedStateSet();
            pushOntoNodePath(data.node);
            cullGeode(static_cast<kiv::Geode&>(*data.node), frame, true);
            popFromNodePath();
            listKept = false;
        }
        else
        {
            popPushedStateSet();
            data.node->accept(*this);
            frame.refresh(*this);
            listKept = false;
        }

        // A callback may have changed the scene: the rest is walked from the child list.
        if (!listKept && !group.isChildCullDataValid())
        {
            popPushedStateSet();
            cullChildrenFrom(group, static_cast<unsigned int>(i + 1), frame);
            return;
        }
    }
    popPushedStateSet();
}

void CullVisitor::cullChildrenFrom(kiv::Group& group, unsigned int start, GeodeFrame& frame)
{
    for (unsigned int i = start; i < group.getNumChildren(); ++i)
    {
        group.prefetchChildrenAfter(i);
        kiv::Node* child = group.getChild(i);
        if (typeid(*child) == typeid(kiv::Geode))
        {
            if (!validNodeMask(*child)) continue;
            pushOntoNodePath(child);
            cullGeode(static_cast<kiv::Geode&>(*child), frame, true);
            popFromNodePath();
        }
        else
        {
            child->accept(*this);
            frame.refresh(*this);
        }
    }
}

void CullVisitor::apply(kiv::Geode& node)
{
    GeodeFrame frame(*this);
    cullGeode(node, frame, false);
}

bool CullVisitor::cullGeodeFromData(const kiv::Group::ChildCullData& data, GeodeFrame& frame,
                                    const kiv::StateSet*& pushedStateSet)
{
    // As cullGeode() for a geode with no cull callback and one drawable, without reading the
    // geode. Its StateSet is left pushed (see cullChildren()); the geode joins the node path
    // only if a callback is to see it.
    if (frame.nothingLeftToTest) frame.cullingSet->getFrustum().setResultMask(0);
    else if (!data.cullingActive) frame.cullingSet->resetResultMasks();
    else if (frame.cullingSet->isCulled(data.bound)) return true;

    if (data.stateset != pushedStateSet)
    {
        if (pushedStateSet) popStateSet();
        if (data.stateset) pushStateSet(data.stateset);
        pushedStateSet = data.stateset;
    }
    kiv::RefMatrixd* matrix = frame.modelview;
    if (!matrix)
    {
        kiv::notify(kiv::WARN) << "CullVisitor::apply(Geode&): no model-view matrix pushed; the drawables are not added." << std::endl;
        return true;
    }

    const bool computeNearFar = frame.nearFarMode != DO_NOT_COMPUTE_NEAR_FAR;
    // A drawable with a cull callback is read live: the callback may change it.
    if (data.drawableHasCullCallback)
        return cullDrawable(data.drawable, data.cullingActive, computeNearFar, matrix, frame, data.node);
    return cullDrawable(data.drawable, data.drawableBound, data.drawableStateSet, false, data.drawableDynamic,
                        data.cullingActive, computeNearFar, matrix, frame, data.node);
}

void CullVisitor::cullGeode(kiv::Geode& node, GeodeFrame& frame, bool exactGeode)
{
    if (frame.nothingLeftToTest)
    {
        frame.cullingSet->getFrustum().setResultMask(0);
    }
    else if (!node.isCullingActive())
    {
        frame.cullingSet->resetResultMasks();
    }
    else if (frame.cullingSet->isCulled(node.getBound()))
    {
        return;
    }

    const kiv::StateSet* ss = node.getStateSet();
    if (ss) pushStateSet(ss);
    if (kiv::NodeCallback* nodeCallback = node.getCullCallback())
    {
        (*nodeCallback)(&node, this);
        frame.refresh(*this);
    }
    else if (!exactGeode)
    {
        traverse(node);
    }

    kiv::RefMatrixd* matrix = frame.modelview;
    if (!matrix)
    {
        kiv::notify(kiv::WARN) << "CullVisitor::apply(Geode&): no model-view matrix pushed; the drawables are not added." << std::endl;
        if (ss) popStateSet();
        return;
    }

    const bool computeNearFar = frame.nearFarMode != DO_NOT_COMPUTE_NEAR_FAR;
    const bool cullingActive = node.isCullingActive();
    const kiv::Geode::DrawableList& drawables = node.getDrawableList();
    for (std::size_t i = 0; i < drawables.size(); ++i)
    {
        if (kiv::Drawable* drawable = drawables[i].get()) cullDrawable(drawable, cullingActive, computeNearFar, matrix, frame);
    }

    if (ss) popStateSet();
}

// Inlined into both callers: the geode's drawable loop and the side-by-side walk.
__attribute__((always_inline)) inline bool CullVisitor::cullDrawable(kiv::Drawable* drawable, bool cullingActive,
                                                                     bool computeNearFar, kiv::RefMatrixd* matrix,
                                                                     GeodeFrame& frame, kiv::Node* geodeOffPath)
{
    return cullDrawable(drawable, drawable->getBound(), drawable->getStateSet(), drawable->getCullCallback() != nullptr,
                        drawable->getDataVariance() == kiv::Object::DYNAMIC, cullingActive, computeNearFar, matrix,
                        frame, geodeOffPath);
}

__attribute__((always_inline)) inline bool CullVisitor::cullDrawable(kiv::Drawable* drawable, const kiv::BoundingBox& bb,
                                                                     const kiv::StateSet* drawableStateSet,
                                                                     bool hasCullCallback, bool dynamic,
                                                                     bool cullingActive, bool computeNearFar,
                                                                     kiv::RefMatrixd* matrix, GeodeFrame& frame,
                                                                     kiv::Node* geodeOffPath)
{
    bool noCallback = true;
    const kiv::Drawable::CullCallback* callback = hasCullCallback ? drawable->getCullCallback() : nullptr;
    if (callback)
    {
        // The drawable keeps the geode's matrix whatever the callback pushed.
        if (geodeOffPath) pushOntoNodePath(geodeOffPath);
        const bool culled = callback->cull(this, drawable, &_renderInfo);
        if (geodeOffPath) popFromNodePath();
        frame.refresh(*this);
        noCallback = false;
        if (culled) return false;
        // The callback may have changed the drawable.
        drawableStateSet = drawable->getStateSet();
        dynamic = drawable->getDataVariance() == kiv::Object::DYNAMIC;
    }
    if (cullingActive)
    {
        if (frame.nothingLeftToTest) frame.cullingSet->getFrustum().setResultMask(0);
        else if (frame.cullingSet->isCulled(bb)) return noCallback;
    }

    const bool validBox = bb.valid();
    if (computeNearFar && validBox)
    {
        // The box's nearest and farthest corners. What needs more than widening the measured
        // range (corners out of order, or the exact near value from the primitives) goes the
        // general way, which starts over from the same corners.
        const double dNear = eyeDepth(bb.corner(frame.bbCornerNear), *matrix);
        const double dFar = eyeDepth(bb.corner(frame.bbCornerFar), *matrix);
        if (dNear > dFar || (dNear < _calculatedNearPlane && frame.nearFarMode == COMPUTE_NEAR_FAR_USING_PRIMITIVES))
        {
            if (!updateCalculatedNearFar(*matrix, *drawable, false)) return noCallback;
        }
        else
        {
            if (dFar < 0.0) return noCallback;
            if (dNear < _calculatedNearPlane) _calculatedNearPlane = dNear;
            if (dFar > _calculatedFarPlane) _calculatedFarPlane = dFar;
        }
    }

    unsigned int numPopStateSetRequired = 0;
    if (drawableStateSet)
    {
        ++numPopStateSetRequired;
        pushStateSet(drawableStateSet);
    }

    if (!frame.noStateFrustums)
    {
        for (kiv::CullingSet::StateFrustumPair& sf : frame.cullingSet->getStateFrustumList())
        {
            if (sf.first.valid() && sf.second.contains(bb))
            {
                ++numPopStateSetRequired;
                pushStateSet(sf.first.get());
            }
        }
    }

    float depth = validBox ? static_cast<float>(eyeDepth(bb.center(), *matrix)) : 0.0f;
    if (std::isnan(depth))
    {
        kiv::notify(kiv::NOTICE) << "CullVisitor::apply(Geode&) detected NaN," << std::endl
                                 << "    depth=" << depth << ", center=(" << bb.center() << ")," << std::endl
                                 << "    matrix=" << static_cast<const kiv::Matrixd&>(*matrix) << std::endl;
    }
    else if (_currentStateGraph && _currentRenderBin)
    {
        if (_currentStateGraph->leaves_empty()) _currentRenderBin->addStateGraph(_currentStateGraph);
        _currentStateGraph->addLeaf(createOrReuseRenderLeaf(drawable, frame.projection, matrix, depth, dynamic));
    }
    else
    {
        refuseDrawable(drawable);
    }

    for (unsigned int k = 0; k < numPopStateSetRequired; ++k) popStateSet();
    return noCallback;
}

void CullVisitor::apply(kiv::Billboard& node)
{
    if (isCulled(node)) return;

    const kiv::StateSet* ss = node.getStateSet();
    if (ss) pushStateSet(ss);
    handle_cull_callbacks_and_traverse(node);

    kiv::RefMatrixd* modelview = getModelViewMatrix();
    if (!modelview)
    {
        kiv::notify(kiv::WARN) << "CullVisitor::apply(Billboard&): no model-view matrix pushed; the drawables are not added." << std::endl;
        if (ss) popStateSet();
        return;
    }
    const kiv::Vec3 eyeLocal = getEyeLocal();
    bool computeNearFar = getComputeNearFarMode() != DO_NOT_COMPUTE_NEAR_FAR;

    for (unsigned int i = 0; i < node.getNumDrawables(); ++i)
    {
        kiv::Drawable* drawable = node.getDrawable(i);
        if (!drawable) continue;
        const kiv::Vec3 pos = node.getPosition(i);

        const kiv::Drawable::CullCallback* callback = drawable->getCullCallback();
        if (callback && callback->cull(this, drawable, &_renderInfo)) continue;

        kiv::RefMatrixd* billboardMatrix = createOrReuseMatrix(*modelview);
        node.computeMatrix(*billboardMatrix, eyeLocal, pos);

        if (computeNearFar && drawable->getBound().valid())
            updateCalculatedNearFar(*billboardMatrix, *drawable, true);

        float depth = static_cast<float>(eyeDepth(pos, *modelview));

        const kiv::StateSet* dss = drawable->getStateSet();
        if (dss) pushStateSet(dss);

        if (std::isnan(depth))
        {
            kiv::notify(kiv::NOTICE) << "CullVisitor::apply(Billboard&) detected NaN," << std::endl
                                     << "    depth=" << depth << ", pos=(" << pos << ")," << std::endl
                                     << "    *billboard_matrix=" << static_cast<const kiv::Matrixd&>(*billboardMatrix) << std::endl;
        }
        else
        {
            addDrawableAndDepth(drawable, billboardMatrix, depth);
        }

        if (dss) popStateSet();
    }

    if (ss) popStateSet();
}

// ---- RenderStageCache -----------------------------------------------------------------------

void RenderStageCache::storeStage(CullVisitor* cv, RenderStage* stage)
{
    Ravel::ScopedLock<Ravel::Mutex> lock(_mutex);
    _stages[cv] = stage;
}

RenderStage* RenderStageCache::findStage(CullVisitor* cv)
{
    Ravel::ScopedLock<Ravel::Mutex> lock(_mutex);
    return _stages[cv].get();
}

unsigned int RenderStageCache::getNumStages()
{
    Ravel::ScopedLock<Ravel::Mutex> lock(_mutex);
    return static_cast<unsigned int>(_stages.size());
}

}
