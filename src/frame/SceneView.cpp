// The frame driver: one view of a scene through update, cull and draw on one graphics
// context. Construction, defaults, the frame uniforms, the mono frame and the shared cull
// step (cullStage) live here; the stereo cull and draw and the eye matrices are in
// SceneViewStereo.cpp.
//
// Allocation per mono frame: the two matrix wrappers of cullStage and the initial view
// matrix of draw; everything else (state graph, render stage, StateSets, colour mask,
// uniforms) is made once and reused.

#include <kivUtil/SceneView>

#include <kivUtil/GLObjectsVisitor>
#include <kivUtil/UpdateVisitor>

#include <kiv/ColorMask>
#include <kiv/GL>
#include <kiv/GLExtensions>
#include <kiv/GLObjects>
#include <kiv/LightModel>
#include <kiv/Notify>
#include <kiv/RefMatrix>
#include <kiv/State>
#include <kiv/TexEnv>
#include <kiv/Transform>
#include <kiv/Uniform>
#include <kiv/View>

namespace kivUtil {

// A bare view owns a camera with an empty viewport and a clear colour, and little more. The render
// state, the state graph, the render stage and the visitors come from setDefaults; cull() makes a
// missing state, cull visitor, graph or stage itself, but update() does nothing until an update
// visitor exists. The previous times start at 0.0, which updateUniforms reads as "no earlier
// frame", and _flushPending starts true so that the first draw flushes.
SceneView::SceneView(kiv::DisplaySettings* ds)
    : _initDone(false),
      _displaySettings(ds),
      _fusionDistanceMode(FUSION_SCREEN_RELATIVE),
      _fusionDistanceValue(1.0f),
      _lightingMode(LIGHT_NONE),
      _prioritizeTextures(false),
      _flushPending(true),
      _activeUniforms(DEFAULT_UNIFORMS),
      _previousFrameTime(0.0),
      _previousSimulationTime(0.0),
      _redrawInterlacedStereoStencilMask(true),
      _stencilMaskWidth(0),
      _stencilMaskHeight(0),
      _dynamicObjectCount(0)
{
    // The camera must be in place before the next two lines, which go straight through _camera.
    // Passing true also stores it in _ownedCamera.
    setCamera(new kiv::Camera, true);
    _camera->setViewport(new kiv::Viewport);
    _camera->setClearColor(kiv::Vec4(0.2f, 0.2f, 0.4f, 1.0f));
    setDrawBufferValue(GL_BACK);
}

// A copy shares the camera, owned or not, and the display settings with its source, so moving one
// view moves the other. The light, StateSets, visitors and render graph are not taken over.
// _initDone goes back to false so that the copy runs init() on its own first draw, and the zeroed
// previous times make its first frame deltas 0.
SceneView::SceneView(const SceneView& rhs, const kiv::CopyOp& copyop)
    : kiv::Object(rhs, copyop),
      kiv::CullSettings(rhs),
      _initDone(false),
      _camera(rhs._camera),
      _ownedCamera(rhs._ownedCamera),
      _displaySettings(rhs._displaySettings),
      _fusionDistanceMode(rhs._fusionDistanceMode),
      _fusionDistanceValue(rhs._fusionDistanceValue),
      _lightingMode(rhs._lightingMode),
      _prioritizeTextures(rhs._prioritizeTextures),
      _flushPending(rhs._flushPending),
      _activeUniforms(rhs._activeUniforms),
      _previousFrameTime(0.0),
      _previousSimulationTime(0.0),
      _redrawInterlacedStereoStencilMask(rhs._redrawInterlacedStereoStencilMask),
      _stencilMaskWidth(rhs._stencilMaskWidth),
      _stencilMaskHeight(rhs._stencilMaskHeight),
      _dynamicObjectCount(0)
{
}

SceneView::~SceneView() {}

// Builds the full working set of a view from the option bits: camera defaults, global StateSet,
// lighting, state, graph, stage and visitors. Calling it again replaces these objects, apart from
// the camera and the global StateSet, which are reset in place.
void SceneView::setDefaults(unsigned int options)
{
    kiv::CullSettings::setDefaults();

    kiv::Camera* camera = _camera.get();
    if (camera)
    {
        // The aspect ratio is 1.4 rounded to single precision, about 1.39999998, and then widened.
        // Writing a plain double 1.4 would give a slightly different matrix.
        camera->getProjectionMatrix().makePerspective(50.0, static_cast<double>(1.4f), 1.0, 10000.0);
        camera->getViewMatrix().makeIdentity();
    }

    // An existing global StateSet is emptied rather than replaced, so holders of its pointer stay
    // connected, and lighting left by an earlier call is gone before the options are looked at.
    if (!_globalStateSet) _globalStateSet = new kiv::StateSet;
    else _globalStateSet->clear();

    if ((options & LIGHT_HEAD) || (options & LIGHT_SKY))
    {
        // With both light bits set the headlight wins: LIGHT_HEAD | LIGHT_SKY ends as LIGHT_HEAD.
        _lightingMode = (options & LIGHT_HEAD) ? LIGHT_HEAD : LIGHT_SKY;
        _light = new kiv::Light;
        _light->setLightNum(0);
        _light->setAmbient(kiv::Vec4(0.0f, 0.0f, 0.0f, 1.0f));
        _light->setDiffuse(kiv::Vec4(0.8f, 0.8f, 0.8f, 1.0f));
        _light->setSpecular(kiv::Vec4(1.0f, 1.0f, 1.0f, 1.0f));
        // Only the modes of the light enter the StateSet here. The light itself is added to the
        // render stage by cullStage, which decides there whether it follows the eye or stays fixed
        // in the scene.
        _globalStateSet->setAssociatedModes(_light.get(), kiv::StateAttribute::ON);

        // The light has a black ambient term, so the base brightness of unlit sides comes from
        // this model's 0.1 instead.
        kiv::LightModel* lightModel = new kiv::LightModel;
        lightModel->setAmbientIntensity(kiv::Vec4(0.1f, 0.1f, 0.1f, 1.0f));
        _globalStateSet->setAttributeAndModes(lightModel, kiv::StateAttribute::ON);
        _globalStateSet->setMode(GL_LIGHTING, kiv::StateAttribute::ON);
    }
    else
    {
        _lightingMode = LIGHT_NONE;
    }

    _renderInfo.setState(new kiv::State);
    _stateGraph = new StateGraph;
    _renderStage = new RenderStage;

    // The visitor is only prepared here. It runs from init(), on the first draw, because building
    // GL objects needs a current context and a kiv::State, which setState hands over at that
    // point.
    if (options & COMPILE_AT_INIT)
    {
        GLObjectsVisitor* dlv = new GLObjectsVisitor(GLObjectsVisitor::BUILD_DISPLAY_LISTS |
                                                     GLObjectsVisitor::BUILD_STATE_OBJECTS |
                                                     GLObjectsVisitor::CHECK_MODE_VALIDITY);
        dlv->setNodeMaskOverride(0xffffffff);
        _initVisitor = dlv;
    }

    _updateVisitor = new UpdateVisitor;

    // The graph and stage made above must exist by now, since the visitor is wired to them. In
    // stereo this visitor also serves as the template from which the eye visitors are cloned.
    _cullVisitor = CullVisitor::create();
    _cullVisitor->setStateGraph(_stateGraph.get());
    _cullVisitor->setRenderStage(_renderStage.get());

    _globalStateSet->setGlobalDefaults();

    kiv::TexEnv* texenv = new kiv::TexEnv(kiv::TexEnv::MODULATE);
    _globalStateSet->setTextureAttributeAndModes(0, texenv, kiv::StateAttribute::ON);

    if (camera) camera->setClearColor(kiv::Vec4(0.2f, 0.2f, 0.4f, 1.0f));
}

// Switches the lighting modes in the global StateSet, removing the old ones before setting the
// new. Going from LIGHT_HEAD to LIGHT_SKY therefore removes and restores the same modes; the
// visible difference comes from cullStage, which reads _lightingMode. The light object is kept
// through LIGHT_NONE, so lighting can be turned on again with the same light.
void SceneView::setLightingMode(Options mode)
{
    if (mode == _lightingMode) return;

    // The global StateSet is what carries the light; without one there is nothing to switch.
    if (_globalStateSet.valid() && _lightingMode != LIGHT_NONE)
    {
        _globalStateSet->removeMode(GL_LIGHTING);
        if (_light.valid()) _globalStateSet->removeAssociatedModes(_light.get());
    }

    _lightingMode = mode;

    if (_globalStateSet.valid() && _lightingMode != LIGHT_NONE)
    {
        _globalStateSet->setMode(GL_LIGHTING, kiv::StateAttribute::ON);
        if (_light.valid()) _globalStateSet->setAssociatedModes(_light.get(), kiv::StateAttribute::ON);
    }
}

// Takes lighting from the view the camera belongs to, if there is one, and the remaining settings
// from the argument. Each part is taken only when its bit is in inheritanceMask.
void SceneView::inheritCullSettings(const kiv::CullSettings& settings, unsigned int inheritanceMask)
{
    kiv::Camera* camera = _camera.get();
    kiv::View* view = camera ? camera->getView() : nullptr;
    if (view)
    {
        if (inheritanceMask & kiv::CullSettings::LIGHTING_MODE)
        {
            Options newLightingMode = _lightingMode;
            // A view mode outside these three leaves the current lighting mode as it is.
            switch (view->getLightingMode())
            {
                case kiv::View::NO_LIGHT: newLightingMode = LIGHT_NONE; break;
                case kiv::View::HEADLIGHT: newLightingMode = LIGHT_HEAD; break;
                case kiv::View::SKY_LIGHT: newLightingMode = LIGHT_SKY; break;
                default: break;
            }
            if (newLightingMode != _lightingMode) setLightingMode(newLightingMode);
        }
        if (inheritanceMask & kiv::CullSettings::LIGHT) setLight(view->getLight());
    }
    kiv::CullSettings::inheritCullSettings(settings, inheritanceMask);
}

// A null camera is refused with a notice and the present one stays. The ownership flag is still
// applied in that case, to the camera already held: passing null with false drops _ownedCamera.
void SceneView::setCamera(kiv::Camera* camera, bool assumeOwnershipOfCamera)
{
    if (camera) _camera = camera;
    else kiv::notify(kiv::NOTICE) << "Warning: attempt to assign a NULL camera to SceneView not permitted." << std::endl;

    if (assumeOwnershipOfCamera) _ownedCamera = _camera.get();
    else _ownedCamera = nullptr;
}

// Replaces every child of the camera with the one node given; null leaves the camera without
// children. Several scene nodes can only be had by adding them to the camera directly, after which
// getSceneData(i) finds them by index.
void SceneView::setSceneData(kiv::Node* node)
{
    // Held while the children are replaced, in case it already is one of them.
    kiv::ref_ptr<kiv::Node> temporaryReference = node;
    kiv::Camera* camera = _camera.get();
    if (!camera) return;
    camera->removeChildren(0, camera->getNumChildren());
    if (node) camera->addChild(node);
}

// An index past the last child gives null, as does a missing camera, so callers can probe
// getSceneData(0) to learn whether there is a scene at all. cullStage does just that.
kiv::Node* SceneView::getSceneData(unsigned int i)
{
    kiv::Camera* camera = _camera.get();
    return (camera && i < camera->getNumChildren()) ? camera->getChild(i) : nullptr;
}

const kiv::Node* SceneView::getSceneData(unsigned int i) const
{
    const kiv::Camera* camera = _camera.get();
    return (camera && i < camera->getNumChildren()) ? camera->getChild(i) : nullptr;
}

unsigned int SceneView::getNumSceneData() const
{
    const kiv::Camera* camera = _camera.get();
    return camera ? camera->getNumChildren() : 0u;
}

// One static matrix is shared by all SceneViews and set back to identity on every call. What a
// caller writes into it is lost at the next call, so the reference must not be kept.
kiv::Matrixd& SceneView::spareMatrix()
{
    static kiv::Matrixd spare;
    spare.makeIdentity();
    return spare;
}

// Like the other matrix setters below, a call without a camera is silently dropped, because the
// matrices live in the camera and not in the SceneView.
void SceneView::setProjectionMatrixAsOrtho(double left, double right, double bottom, double top, double zNear, double zFar)
{
    if (_camera.valid()) _camera->setProjectionMatrixAsOrtho(left, right, bottom, top, zNear, zFar);
}

void SceneView::setProjectionMatrixAsOrtho2D(double left, double right, double bottom, double top)
{
    if (_camera.valid()) _camera->setProjectionMatrixAsOrtho2D(left, right, bottom, top);
}

void SceneView::setProjectionMatrixAsFrustum(double left, double right, double bottom, double top, double zNear, double zFar)
{
    if (_camera.valid()) _camera->setProjectionMatrixAsFrustum(left, right, bottom, top, zNear, zFar);
}

void SceneView::setProjectionMatrixAsPerspective(double fovy, double aspectRatio, double zNear, double zFar)
{
    if (_camera.valid()) _camera->setProjectionMatrixAsPerspective(fovy, aspectRatio, zNear, zFar);
}

// The getters take the current projection apart instead of remembering what was set, so the values
// include any change that near/far clamping in cull() made to the matrix.
bool SceneView::getProjectionMatrixAsOrtho(double& left, double& right, double& bottom, double& top, double& zNear, double& zFar) const
{
    return getProjectionMatrix().getOrtho(left, right, bottom, top, zNear, zFar);
}

bool SceneView::getProjectionMatrixAsFrustum(double& left, double& right, double& bottom, double& top, double& zNear, double& zFar) const
{
    return getProjectionMatrix().getFrustum(left, right, bottom, top, zNear, zFar);
}

bool SceneView::getProjectionMatrixAsPerspective(double& fovy, double& aspectRatio, double& zNear, double& zFar) const
{
    return getProjectionMatrix().getPerspective(fovy, aspectRatio, zNear, zFar);
}

void SceneView::setViewMatrixAsLookAt(const kiv::Vec3f& eye, const kiv::Vec3f& center, const kiv::Vec3f& up)
{
    if (_camera.valid()) _camera->setViewMatrixAsLookAt(kiv::Vec3d(eye), kiv::Vec3d(center), kiv::Vec3d(up));
}

void SceneView::getViewMatrixAsLookAt(kiv::Vec3f& eye, kiv::Vec3f& center, kiv::Vec3f& up, float lookDistance) const
{
    getViewMatrix().getLookAt(eye, center, up, lookDistance);
}

// Writes the uniforms chosen by _activeUniforms into the local StateSet, which cullStage then
// pushes around the whole scene; hence cull() calls this first. Time uniforms need a frame stamp
// and matrix uniforms need a camera, and each group is skipped alone when its source is missing. A
// uniform is looked up by name, so later frames update the same object.
void SceneView::updateUniforms()
{
    if (!_localStateSet) _localStateSet = new kiv::StateSet;

    if (_frameStamp.valid())
    {
        if (_activeUniforms & UNIFORM_FRAME_NUMBER)
        {
            kiv::Uniform* uniform = _localStateSet->getOrCreateUniform("kiv_FrameNumber", kiv::Uniform::INT);
            uniform->set(static_cast<int>(_frameStamp->getFrameNumber()));
        }
        if (_activeUniforms & UNIFORM_FRAME_TIME)
        {
            kiv::Uniform* uniform = _localStateSet->getOrCreateUniform("kiv_FrameTime", kiv::Uniform::FLOAT);
            // Narrowing to float costs precision as the clock grows: near 100000 seconds
            // neighbouring floats are 0.0078125 seconds apart. Shaders that need small steps are
            // better served by the delta uniforms.
            uniform->set(static_cast<float>(_frameStamp->getReferenceTime()));
        }
        if (_activeUniforms & UNIFORM_DELTA_FRAME_TIME)
        {
            const double referenceTime = _frameStamp->getReferenceTime();
            // The difference is taken in double and narrowed afterwards, so it stays fine even
            // late in a run. A previous time of 0.0 means no earlier frame: reference times 10.0,
            // 10.5 and 11.25 give 0, 0.5 and 0.75, while 0.0, 0.5 and 1.0 give 0, 0 and 0.5.
            const double delta = _previousFrameTime == 0.0 ? 0.0 : referenceTime - _previousFrameTime;
            // Stored only while this uniform is active. If the bit is off for some frames, the
            // first delta after it returns spans the whole pause.
            _previousFrameTime = referenceTime;
            kiv::Uniform* uniform = _localStateSet->getOrCreateUniform("kiv_DeltaFrameTime", kiv::Uniform::FLOAT);
            uniform->set(static_cast<float>(delta));
        }
        if (_activeUniforms & UNIFORM_SIMULATION_TIME)
        {
            kiv::Uniform* uniform = _localStateSet->getOrCreateUniform("kiv_SimulationTime", kiv::Uniform::FLOAT);
            uniform->set(static_cast<float>(_frameStamp->getSimulationTime()));
        }
        if (_activeUniforms & UNIFORM_DELTA_SIMULATION_TIME)
        {
            const double simulationTime = _frameStamp->getSimulationTime();
            // Same rule as the frame delta, on the simulation clock. That clock may stand still,
            // giving 0, or be set back, giving a negative delta.
            const double delta = _previousSimulationTime == 0.0 ? 0.0 : simulationTime - _previousSimulationTime;
            _previousSimulationTime = simulationTime;
            kiv::Uniform* uniform = _localStateSet->getOrCreateUniform("kiv_DeltaSimulationTime", kiv::Uniform::FLOAT);
            uniform->set(static_cast<float>(delta));
        }
    }

    if (!_camera.valid()) return;
    if (_activeUniforms & UNIFORM_VIEW_MATRIX)
    {
        kiv::Uniform* uniform = _localStateSet->getOrCreateUniform("kiv_ViewMatrix", kiv::Uniform::FLOAT_MAT4);
        // This is the camera's own view matrix. In stereo the uniforms are written once, before
        // either eye is culled, so both eyes see this value and not their shifted views.
        uniform->set(getViewMatrix());
    }
    if (_activeUniforms & UNIFORM_VIEW_MATRIX_INVERSE)
    {
        kiv::Uniform* uniform = _localStateSet->getOrCreateUniform("kiv_ViewMatrixInverse", kiv::Uniform::FLOAT_MAT4);
        uniform->set(kiv::Matrixd::inverse(getViewMatrix()));
    }
}

// One-time setup with the context current, called by the first draw() that has a visible camera
// and a state.
void SceneView::init()
{
    // Set before the early return below, so a view without a camera or an init visitor does not
    // try again on each draw.
    _initDone = true;

    kiv::State* state = _renderInfo.getState();
    // Reads the context's extension string now, while the context is known to be current.
    kiv::isGLExtensionSupported(state ? state->getContextID() : 0u, "");

    kiv::Camera* camera = _camera.get();
    if (!camera || !_initVisitor) return;

    // The reset clears the visitor's record of objects already handled; without it, drawables and
    // StateSets seen in an earlier traversal would be skipped.
    _initVisitor->reset();
    _initVisitor->setFrameStamp(_frameStamp.get());
    // GLObjectsVisitor builds nothing without a state. The cast is needed because _initVisitor may
    // hold another kind of visitor, which then runs without one.
    if (GLObjectsVisitor* dlv = dynamic_cast<GLObjectsVisitor*>(_initVisitor.get())) dlv->setState(state);
    if (_frameStamp.valid()) _initVisitor->setTraversalNumber(_frameStamp->getFrameNumber());
    camera->accept(*_initVisitor);
}

// Runs the update callbacks over the camera and its scene, and should come before cull() in a
// frame. The frame number doubles as the traversal number, which lets nodes tell one frame's visit
// from the next.
void SceneView::update()
{
    kiv::Camera* camera = _camera.get();
    if (!camera || !_updateVisitor) return;

    _updateVisitor->reset();
    _updateVisitor->setFrameStamp(_frameStamp.get());
    if (_frameStamp.valid()) _updateVisitor->setTraversalNumber(_frameStamp->getFrameNumber());
    camera->accept(*_updateVisitor);

    // Bounds dirtied by the callbacks are recomputed now, while the scene may be written.
    camera->getBound();
}

// Prepares whatever is missing, then culls once for mono or hands over to cullStereo. The objects
// made here are bare defaults, without the lighting and global StateSet of setDefaults. A camera
// with node mask 0 is skipped, and draw() makes the same test, so an old render stage is not shown
// in its place.
void SceneView::cull()
{
    // Zeroed here and not in cullStage, which adds to it once per eye.
    _dynamicObjectCount = 0;

    kiv::Camera* camera = _camera.get();
    if (!camera || camera->getNodeMask() == 0) return;

    // Must precede cullStage, which passes _renderInfo on to the cull visitor.
    _renderInfo.setView(camera->getView());

    updateUniforms();

    if (!_renderInfo.getState())
    {
        kiv::notify(kiv::INFO) << "Warning: no valid kivUtil::SceneView::_state attached, creating a default state automatically." << std::endl;
        _renderInfo.setState(new kiv::State);
    }
    kiv::State* state = _renderInfo.getState();

    if (!_localStateSet) _localStateSet = new kiv::StateSet;

    // The stamp set here is also the clock that flushDeletedGLObjects reads during draw.
    state->setFrameStamp(_frameStamp.get());
    state->setDisplaySettings(_displaySettings.get());

    if (!_cullVisitor)
    {
        kiv::notify(kiv::INFO) << "Warning: no valid kivUtil::SceneView:: attached, creating a default CullVisitor automatically." << std::endl;
        _cullVisitor = CullVisitor::create();
    }
    if (!_stateGraph)
    {
        kiv::notify(kiv::INFO) << "Warning: no valid kivUtil::SceneView:: attached, creating a global default StateGraph automatically." << std::endl;
        _stateGraph = new StateGraph;
    }
    if (!_renderStage)
    {
        kiv::notify(kiv::INFO) << "Warning: no valid kivUtil::SceneView::_renderStage attached, creating a default RenderStage automatically." << std::endl;
        _renderStage = new RenderStage;
    }

    // The checks above come first because cullStereo dereferences the visitor, graph and stage,
    // either to use them for a single eye or to clone them for two.
    if (_displaySettings.valid() && _displaySettings->getStereo())
    {
        cullStereo();
        return;
    }

    _cullVisitor->setTraversalMask(getCullMask());
    const bool computeNearFar = cullStage(getProjectionMatrix(), getViewMatrix(), _cullVisitor.get(), _stateGraph.get(),
                                          _renderStage.get(), getViewport());
    if (computeNearFar)
    {
        double zNear = _cullVisitor->getCalculatedNearPlane();
        double zFar = _cullVisitor->getCalculatedFarPlane();
        // The near and far planes are known only after the traversal, so the camera's projection
        // is adjusted at the end. cullStage worked on a copy of the matrix taken before this.
        _cullVisitor->clampProjectionMatrix(getProjectionMatrix(), zNear, zFar);
    }
}

// Culls the scene for one eye or for the mono view, filling the given graph and stage. The result
// tells the caller whether the visitor's near and far planes are worth applying to the projection;
// it is false without a camera or viewport, in which case nothing was culled.
bool SceneView::cullStage(const kiv::Matrixd& projection, const kiv::Matrixd& modelview, CullVisitor* cullVisitor,
                          StateGraph* rendergraph, RenderStage* renderStage, kiv::Viewport* viewport)
{
    kiv::Camera* camera = _camera.get();
    if (!camera || !viewport) return false;

    // Copies, because the visitors and the stage are handed pointers, while the caller's
    // references may be to the camera's own matrices, which can change after this call.
    kiv::ref_ptr<kiv::RefMatrixd> proj = new kiv::RefMatrixd(projection);
    kiv::ref_ptr<kiv::RefMatrixd> mv = new kiv::RefMatrixd(modelview);

    // Occluders need a traversal of their own before the cull, so that the cull visitor starts
    // with the complete list whatever the order of the nodes. It uses the same viewport and
    // matrices as the cull below.
    if (camera->containsOccluderNodes())
    {
        if (!_collectOccludersVisitor) _collectOccludersVisitor = new kiv::CollectOccludersVisitor;

        _collectOccludersVisitor->inheritCullSettings(*this);
        _collectOccludersVisitor->reset();
        _collectOccludersVisitor->setFrameStamp(_frameStamp.get());
        if (_frameStamp.valid()) _collectOccludersVisitor->setTraversalNumber(_frameStamp->getFrameNumber());

        _collectOccludersVisitor->pushViewport(viewport);
        _collectOccludersVisitor->pushProjectionMatrix(proj.get());
        _collectOccludersVisitor->pushModelViewMatrix(mv.get(), kiv::Transform::ABSOLUTE_RF);
        for (unsigned int i = 0; i < camera->getNumChildren(); ++i) camera->getChild(i)->accept(*_collectOccludersVisitor);
        _collectOccludersVisitor->popModelViewMatrix();
        _collectOccludersVisitor->popProjectionMatrix();
        _collectOccludersVisitor->popViewport();

        _collectOccludersVisitor->removeOccludedOccluders();
        kiv::notify(kiv::DEBUG_INFO) << "finished searching for occluder - found "
                                     << _collectOccludersVisitor->getCollectedOccluderSet().size() << std::endl;

        cullVisitor->getOccluderList().clear();
        for (const kiv::ShadowVolumeOccluder& occluder : _collectOccludersVisitor->getCollectedOccluderSet())
            cullVisitor->getOccluderList().push_back(occluder);
    }

    cullVisitor->reset();
    cullVisitor->setFrameStamp(_frameStamp.get());
    if (_frameStamp.valid()) cullVisitor->setTraversalNumber(_frameStamp->getFrameNumber());

    cullVisitor->inheritCullSettings(*this);

    cullVisitor->setStateGraph(rendergraph);
    cullVisitor->setRenderStage(renderStage);
    cullVisitor->setRenderInfo(_renderInfo);

    // Last frame's contents are dropped before the stage is configured and the traversal refills
    // it. The objects themselves are kept for reuse.
    renderStage->reset();
    rendergraph->clean();

    renderStage->setViewport(viewport);
    renderStage->setClearColor(camera->getClearColor());
    renderStage->setClearDepth(camera->getClearDepth());
    renderStage->setClearAccum(camera->getClearAccum());
    renderStage->setClearStencil(camera->getClearStencil());
    // Copied from the camera on every cull. The interleaved stereo modes strip bits from the
    // stage's clear mask while drawing, and this line restores them for the next frame.
    renderStage->setClearMask(camera->getClearMask());
    renderStage->setCamera(camera);

    // The headlight is added with no matrix, so its position is relative to the eye and it moves
    // with the viewer. The sky light is added with the view matrix, so it stays put in the scene.
    // Without a light only a warning is given and the cull goes on.
    switch (_lightingMode)
    {
        case LIGHT_HEAD:
            if (_light.valid()) renderStage->addPositionedAttribute(nullptr, _light.get());
            else kiv::notify(kiv::WARN) << "Warning: no kiv::Light attached to kivUtil::SceneView to provide head light.*/" << std::endl;
            break;
        case LIGHT_SKY:
            if (_light.valid()) renderStage->addPositionedAttribute(mv.get(), _light.get());
            else kiv::notify(kiv::WARN) << "Warning: no kiv::Light attached to kivUtil::SceneView to provide sky light.*/" << std::endl;
            break;
        default:
            break;
    }

    // The global StateSet goes on first and the local one inside it, so both enclose the whole
    // scene. The pops further down repeat the same tests in reverse order; a push without its
    // matching pop would leave the visitor's stack unbalanced.
    if (_globalStateSet.valid()) cullVisitor->pushStateSet(_globalStateSet.get());
    if (_localStateSet.valid()) cullVisitor->pushStateSet(_localStateSet.get());

    cullVisitor->pushViewport(viewport);
    cullVisitor->pushProjectionMatrix(proj.get());
    cullVisitor->pushModelViewMatrix(mv.get(), kiv::Transform::ABSOLUTE_RF);

    // The camera node itself is not visited: its node mask was tested in cull(), and its
    // callbacks and StateSet play no part here.
    for (unsigned int i = 0; i < camera->getNumChildren(); ++i) camera->getChild(i)->accept(*cullVisitor);

    cullVisitor->popModelViewMatrix();
    cullVisitor->popProjectionMatrix();
    cullVisitor->popViewport();

    if (_localStateSet.valid()) cullVisitor->popStateSet();
    if (_globalStateSet.valid()) cullVisitor->popStateSet();

    renderStage->sort();
    rendergraph->prune();

    // Added, not assigned, so that a two-eye frame ends with the sum of both stages.
    _dynamicObjectCount += renderStage->computeNumberOfDynamicRenderLeaves();

    // Without a first child there is no geometry to derive the planes from, so the caller leaves
    // the projection alone.
    return cullVisitor->getComputeNearFarMode() != kiv::CullSettings::DO_NOT_COMPUTE_NEAR_FAR && getSceneData(0) != nullptr;
}

// Returns the colour mask of the local StateSet with all four channels open. The reset matters
// after an anaglyph frame, which leaves the right eye's mask, without red, in the StateSet.
// _localStateSet must exist; draw() sees to that before either path gets here.
kiv::ColorMask* SceneView::resetLocalColorMask()
{
    kiv::ColorMask* mask = dynamic_cast<kiv::ColorMask*>(_localStateSet->getAttribute(kiv::StateAttribute::COLORMASK));
    if (mask)
    {
        mask->setMask(true, true, true, true);
    }
    else
    {
        mask = new kiv::ColorMask(true, true, true, true);
        _localStateSet->setAttribute(mask);
    }
    return mask;
}

// Renders what the last cull() collected, with the context current. The order is fixed: extensions
// before init(), init() before drawing, and deleted objects flushed before new work.
void SceneView::draw()
{
    kiv::Camera* camera = _camera.get();
    if (!camera || camera->getNodeMask() == 0) return;

    kiv::State* state = _renderInfo.getState();
    if (!state) return;
    state->initializeExtensionProcs();

    if (!_initDone) init();

    if (_flushPending)
    {
        // A budget of 5 milliseconds, so that a large backlog of deleted objects is spread over
        // several frames. Whatever is left of it is not used further.
        double availableTime = 0.005;
        flushDeletedGLObjects(availableTime);
    }
    // The next draw flushes again unless the application flushes in between.
    _flushPending = true;

    state->setInitialViewMatrix(new kiv::RefMatrixd(getViewMatrix()));

    // A draw without a cull before it has no local StateSet yet; make it as cull() would.
    if (!_localStateSet) _localStateSet = new kiv::StateSet;

    RenderLeaf* previous = nullptr;
    if (_displaySettings.valid() && _displaySettings->getStereo())
    {
        drawStereo(state, previous);
    }
    else if (_renderStage.valid())
    {
        if (camera->getDrawBuffer() != GL_NONE)
        {
            _renderStage->setDrawBuffer(camera->getDrawBuffer());
            // The read buffer follows the draw buffer unless the camera names its own, which the
            // line after this block then puts in its place.
            _renderStage->setReadBuffer(camera->getDrawBuffer());
        }
        if (camera->getReadBuffer() != GL_NONE) _renderStage->setReadBuffer(camera->getReadBuffer());

        _localStateSet->setAttribute(getViewport());
        kiv::ColorMask* mask = resetLocalColorMask();

        _renderStage->setColorMask(mask);
        _renderStage->drawPreRenderStages(_renderInfo, previous);
        _renderStage->draw(_renderInfo, previous);
    }

    // Unwinds what the leaves left on the state and applies the bare result, so GL and the tracker
    // agree again before the next user of the context.
    state->popAllStateSets();
    state->apply();

    if (state->getCheckForGLErrors() != kiv::State::NEVER_CHECK_GL_ERRORS)
    {
        // After the first error, checking is raised to once per attribute, so the following frames
        // can show which attribute causes it. Nothing here lowers it again.
        if (state->checkGLErrors("end of SceneView::draw()"))
            state->setCheckForGLErrors(kiv::State::ONCE_PER_ATTRIBUTE);
    }
}

// Clearing _flushPending makes the next draw() skip its own flush; that draw then sets the flag
// again. An application can thus flush in idle time with its own budget. Without a state or frame
// stamp the current time counts as 0.
void SceneView::flushDeletedGLObjects(double& availableTime)
{
    _flushPending = false;
    kiv::State* state = _renderInfo.getState();
    const double currentTime = (state && state->getFrameStamp()) ? state->getFrameStamp()->getReferenceTime() : 0.0;
    kiv::flushDeletedGLObjects(_renderInfo.getContextID(), currentTime, availableTime);
}

void SceneView::flushAllDeletedGLObjects()
{
    _flushPending = false;
    kiv::flushAllDeletedGLObjects(_renderInfo.getContextID());
}

// Works with a null state too, which is passed on to the camera as it is. The camera must still be
// there, since the objects are reached through it.
void SceneView::releaseAllGLObjects()
{
    kiv::Camera* camera = _camera.get();
    if (!camera) return;
    kiv::State* state = _renderInfo.getState();
    camera->releaseGLObjects(state);
    // The state holds handles of the program objects just released.
    if (state) state->reset();
}

// Points are row vectors, so the product reads left to right: view, projection, window. Without a
// viewport the last step is left out and the result ends in clip space, after a warning.
const kiv::Matrixd SceneView::computeMVPW() const
{
    kiv::Matrixd matrix(getViewMatrix() * getProjectionMatrix());
    if (const kiv::Viewport* viewport = getViewport())
        matrix.postMult(viewport->computeWindowMatrix());
    else
        kiv::notify(kiv::WARN) << "kiv::Matrix SceneView::computeMVPW() - error no viewport attached to SceneView, coords will be computed inccorectly." << std::endl;
    return matrix;
}

bool SceneView::projectWindowIntoObject(const kiv::Vec3f& window, kiv::Vec3f& object) const
{
    kiv::Matrixd inverseMVPW;
    inverseMVPW.invert(computeMVPW());
    object = window * inverseMVPW;
    return true;
}

// Unprojects the same pixel at window depth 0 and 1, which under the default depth range are the
// near and far planes. The two points span the picking ray in object space.
bool SceneView::projectWindowXYIntoObject(int x, int y, kiv::Vec3f& nearPoint, kiv::Vec3f& farPoint) const
{
    kiv::Matrixd inverseMVPW;
    inverseMVPW.invert(computeMVPW());
    nearPoint = kiv::Vec3f(static_cast<float>(x), static_cast<float>(y), 0.0f) * inverseMVPW;
    farPoint = kiv::Vec3f(static_cast<float>(x), static_cast<float>(y), 1.0f) * inverseMVPW;
    return true;
}

bool SceneView::projectObjectIntoWindow(const kiv::Vec3f& object, kiv::Vec3f& window) const
{
    window = object * computeMVPW();
    return true;
}

}
