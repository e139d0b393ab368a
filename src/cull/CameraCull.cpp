// CullVisitor::apply(Camera&): cameras inside the scene, culled as part of the current pass
// (nested order) or as a pass of their own (pre- and post-render order) filling a render
// stage that is cached per camera and per visitor, so its render target is set up once.
#include <kivUtil/CullVisitor>

#include <kiv/Camera>
#include <kiv/Notify>

#include <Ravel/ScopedLock>

#include <cfloat>

namespace kivUtil {

namespace {

bool isRegisteredWith(const RenderStage& parent, const RenderStage* stage)
{
    for (const RenderStage::RenderStageOrderPair& entry : parent.getPreRenderList())
        if (entry.second.get() == stage) return true;
    for (const RenderStage::RenderStageOrderPair& entry : parent.getPostRenderList())
        if (entry.second.get() == stage) return true;
    return false;
}

// Takes the leaves filed in bin and below out of their state-graph nodes. Used when a stage
// is filled a second time in one frame: resetting the stage alone would leave those nodes
// holding the first fill's leaves, and a node that already has leaves is never filed again,
// so neither fill would be drawn.
void dropLeavesFiledIn(RenderBin& bin)
{
    for (StateGraph* node : bin.getStateGraphList()) node->_leaves.clear();
    for (auto& child : bin.getRenderBinList()) dropLeavesFiledIn(*child.second);
    if (RenderStage* stage = dynamic_cast<RenderStage*>(&bin))
    {
        for (auto& entry : stage->getPreRenderList()) dropLeavesFiledIn(*entry.second);
        for (auto& entry : stage->getPostRenderList()) dropLeavesFiledIn(*entry.second);
    }
}

}

void CullVisitor::apply(kiv::Camera& camera)
{
    const kiv::StateSet* ss = camera.getStateSet();
    if (ss) pushStateSet(ss);

    // The camera's settings, except those it asks to inherit from the enclosing traversal.
    kiv::CullSettings savedSettings(*this);
    setCullSettings(camera);
    inheritCullSettings(savedSettings, camera.getInheritanceMask());

    unsigned int savedTraversalMask = getTraversalMask();
    bool maskReplaced = (camera.getInheritanceMask() & CULL_MASK) == 0;
    if (maskReplaced) setTraversalMask(camera.getCullMask());

    const kiv::Matrixd outerModelView = getModelViewMatrix() ? kiv::Matrixd(*getModelViewMatrix()) : kiv::Matrixd();
    const kiv::Matrixd outerProjection = getProjectionMatrix() ? kiv::Matrixd(*getProjectionMatrix()) : kiv::Matrixd();

    kiv::RefMatrixd* projection = nullptr;
    kiv::RefMatrixd* modelview = nullptr;
    if (camera.getReferenceFrame() != kiv::Transform::RELATIVE_RF)
    {
        projection = createOrReuseMatrix(camera.getProjectionMatrix());
        modelview = createOrReuseMatrix(camera.getViewMatrix());
    }
    else if (camera.getTransformOrder() == kiv::Camera::POST_MULTIPLY)
    {
        projection = createOrReuseMatrix(outerProjection * camera.getProjectionMatrix());
        modelview = createOrReuseMatrix(outerModelView * camera.getViewMatrix());
    }
    else
    {
        projection = createOrReuseMatrix(camera.getProjectionMatrix() * outerProjection);
        modelview = createOrReuseMatrix(camera.getViewMatrix() * outerModelView);
    }

    kiv::Viewport* viewport = camera.getViewport();
    if (viewport) pushViewport(viewport);

    double previousNear = _calculatedNearPlane;
    double previousFar = _calculatedFarPlane;
    DistanceMatrixDrawableMap previousCandidates;
    previousCandidates.swap(_nearPlaneCandidates);
    _calculatedNearPlane = FLT_MAX;
    _calculatedFarPlane = -FLT_MAX;

    pushProjectionMatrix(projection);
    pushModelViewMatrix(modelview, camera.getReferenceFrame());

    if (camera.getRenderOrder() == kiv::Camera::NESTED_RENDER)
    {
        handle_cull_callbacks_and_traverse(camera);
    }
    else if (_currentRenderBin && _currentRenderBin->getStage())
    {
        RenderStage* previousStage = _currentRenderBin->getStage();

        RenderStageCache* cache = dynamic_cast<RenderStageCache*>(camera.getRenderingCache());
        if (!cache)
        {
            cache = new RenderStageCache();
            camera.setRenderingCache(cache);
        }

        kiv::ref_ptr<RenderStage> stage = cache->findStage(this);
        if (!stage.valid())
        {
            Ravel::ScopedLock<Ravel::Mutex> lock(*camera.getDataChangeMutex());
            stage = new RenderStage();
            cache->storeStage(this, stage.get());
            stage->setCamera(&camera);
            stage->setDrawBuffer(camera.getDrawBuffer() != GL_NONE ? camera.getDrawBuffer() : previousStage->getDrawBuffer());
            stage->setReadBuffer(camera.getReadBuffer() != GL_NONE ? camera.getReadBuffer() : previousStage->getReadBuffer());
        }
        else
        {
            // Still registered: filled earlier in this frame (a parent's reset unregisters
            // it), so its state-graph nodes are this frame's and are emptied first.
            if (isRegisteredWith(*previousStage, stage.get())) dropLeavesFiledIn(*stage);
            stage->reset();
        }

        stage->setClearDepth(camera.getClearDepth());
        stage->setClearAccum(camera.getClearAccum());
        stage->setClearStencil(camera.getClearStencil());
        stage->setClearMask(camera.getClearMask());
        stage->setClearColor((camera.getInheritanceMask() & CLEAR_COLOR) ? previousStage->getClearColor()
                                                                          : camera.getClearColor());
        stage->setColorMask(camera.getColorMask() ? camera.getColorMask() : previousStage->getColorMask());
        stage->setViewport(camera.getViewport() ? camera.getViewport() : previousStage->getViewport());

        // The enclosing pass's lights and clip planes, moved from its eye frame into the
        // camera's.
        kiv::Matrixd inheritedMatrix = kiv::Matrixd::inverse(outerModelView) * static_cast<const kiv::Matrixd&>(*modelview);
        stage->setInheritedPositionalStateContainerMatrix(inheritedMatrix);
        stage->setInheritedPositionalStateContainer(previousStage->getPositionalStateContainer());

        RenderBin* previousBin = _currentRenderBin;
        _currentRenderBin = stage.get();
        handle_cull_callbacks_and_traverse(camera);
        _currentRenderBin = previousBin;

        if (camera.getRenderOrder() == kiv::Camera::POST_RENDER)
            previousStage->addPostRenderStage(stage.get(), camera.getRenderOrderNum());
        else
            previousStage->addPreRenderStage(stage.get(), camera.getRenderOrderNum());
    }
    else
    {
        kiv::notify(kiv::WARN) << "CullVisitor::apply(Camera&): no render stage set; the camera's pass is not culled." << std::endl;
    }

    popModelViewMatrix();
    popProjectionMatrix();

    _calculatedNearPlane = previousNear;
    _calculatedFarPlane = previousFar;
    _nearPlaneCandidates.swap(previousCandidates);

    if (viewport) popViewport();
    if (maskReplaced) setTraversalMask(savedTraversalMask);
    setCullSettings(savedSettings);

    if (ss) popStateSet();
}

}
