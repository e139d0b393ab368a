// Stereo rendering of SceneView: eye matrices (an off-axis shear for a projection wall, a
// plain scale for a head-mounted display), eye viewports cut out of the camera's viewport for
// the split modes, the per-eye cull into separate render graphs, and the nine ways of
// bringing the two eyes to the screen: quad buffer, anaglyph colour masks, split screens with
// a cleared gap, and row, column or checkerboard interleaving through a stencil mask drawn
// with a polygon stipple.
//
// Cost: two culls and two draws per frame for the two-eye modes; the eye render graphs are
// made on the first stereo frame and reused. The stencil mask is redrawn only when asked or
// when the viewport's size changes.

#include <kivUtil/SceneView>

#include <kiv/ColorMask>
#include <kiv/GL>
#include <kiv/Notify>
#include <kiv/State>

#include <algorithm>

namespace kivUtil {

namespace {

// 32 x 32 stipple patterns, four bytes per row, first row first.
struct StipplePattern
{
    // 32 rows of 32 bits make 128 bytes, the amount glPolygonStipple reads under default
    // unpacking.
    GLubyte bytes[128];
};

// Repeats one byte across all four bytes of a row and alternates between two values by row, which
// covers every pattern used here because each repeats after two rows. Row 3 fills bytes 12 to 15
// with oddRow.
StipplePattern makeRowPattern(GLubyte evenRow, GLubyte oddRow)
{
    StipplePattern pattern;
    for (int row = 0; row < 32; ++row)
        for (int b = 0; b < 4; ++b) pattern.bytes[row * 4 + b] = (row % 2 == 0) ? evenRow : oddRow;
    return pattern;
}

// 0xFF sets a whole row and 0x00 leaves it empty, so rows alternate. In 0x55 every other bit is
// set, which in all rows gives columns; 0xAA is its complement, so swapping the two by row shifts
// the columns and gives a checkerboard.
const StipplePattern kHorizontalInterlacePattern = makeRowPattern(0xFF, 0x00);
const StipplePattern kVerticalInterlacePattern = makeRowPattern(0x55, 0x55);
const StipplePattern kCheckerboardPattern = makeRowPattern(0x55, 0xAA);

// True for the modes in which cullStereo fills a stage per eye. LEFT_EYE and RIGHT_EYE are left
// out because they render through the ordinary stage, and getStats must look there.
bool isTwoStageMode(int mode)
{
    switch (mode)
    {
        case kiv::DisplaySettings::QUAD_BUFFER:
        case kiv::DisplaySettings::ANAGLYPHIC:
        case kiv::DisplaySettings::HORIZONTAL_SPLIT:
        case kiv::DisplaySettings::VERTICAL_SPLIT:
        case kiv::DisplaySettings::HORIZONTAL_INTERLACE:
        case kiv::DisplaySettings::VERTICAL_INTERLACE:
        case kiv::DisplaySettings::CHECKERBOARD:
            return true;
        default:
            return false;
    }
}

}

// ---- eye matrices ---------------------------------------------------------------------------

kiv::Matrixd SceneView::computeLeftEyeProjection(const kiv::Matrixd& projection) const
{
    // An installed callback takes over completely. Each of the four matrices is asked for
    // separately, so a callback has to keep its projections and views consistent with each other.
    if (_computeStereoMatricesCallback.valid()) return _computeStereoMatricesCallback->computeLeftEyeProjection(projection);
    return computeLeftEyeProjectionImplementation(projection);
}

kiv::Matrixd SceneView::computeLeftEyeView(const kiv::Matrixd& view) const
{
    if (_computeStereoMatricesCallback.valid()) return _computeStereoMatricesCallback->computeLeftEyeView(view);
    return computeLeftEyeViewImplementation(view);
}

kiv::Matrixd SceneView::computeRightEyeProjection(const kiv::Matrixd& projection) const
{
    if (_computeStereoMatricesCallback.valid()) return _computeStereoMatricesCallback->computeRightEyeProjection(projection);
    return computeRightEyeProjectionImplementation(projection);
}

kiv::Matrixd SceneView::computeRightEyeView(const kiv::Matrixd& view) const
{
    if (_computeStereoMatricesCallback.valid()) return _computeStereoMatricesCallback->computeRightEyeView(view);
    return computeRightEyeViewImplementation(view);
}

namespace {

// S x scale(scale_x, scale_y, 1) x projection; S shears x by the depth (row 3, column 1).
kiv::Matrixd eyeProjection(const kiv::DisplaySettings* ds, const kiv::Matrixd& projection, double sign)
{
    // Without display settings there is no eye separation to work with, so both eyes get the plain
    // projection.
    if (!ds) return projection;
    const double iod = ds->getEyeSeparation();
    const double sd = ds->getScreenDistance();
    double scaleX = 1.0;
    double scaleY = 1.0;
    if (ds->getSplitStereoAutoAdjustAspectRatio())
    {
        // Each eye has about half the width in a horizontal split, so x is stretched by 2 to keep
        // shapes filling that half as they would the full one; a vertical split does the same to
        // y.
        if (ds->getStereoMode() == kiv::DisplaySettings::HORIZONTAL_SPLIT) scaleX = 2.0;
        if (ds->getStereoMode() == kiv::DisplaySettings::VERTICAL_SPLIT) scaleY = 2.0;
    }

    // In a head-mounted display each eye has its own screen straight ahead, so no shear is needed
    // and the eyes differ only in their views.
    if (ds->getDisplayType() == kiv::DisplaySettings::HEAD_MOUNTED_DISPLAY)
        return kiv::Matrixd::scale(scaleX, scaleY, 1.0) * projection;

    kiv::Matrixd shear;
    // With row vectors this adds z times the entry to x. Separation 0.06 and screen distance 0.6
    // give 0.05, so a point 1.2 in front, at z = -1.2, moves by -0.06 for the left eye. The view
    // offset for a fusion distance of 1.2 is +0.06, so the two cancel there and both eyes see the
    // point in the same place. The screen distance must not be zero.
    shear(2, 0) = sign * iod / (2.0 * sd);
    return shear * kiv::Matrixd::scale(scaleX, scaleY, 1.0) * projection;
}

// Half the eye separation, scaled from the screen distance to the fusion distance: how far an
// eye's view moves sideways. Real is the precision the fusion distance is kept in.
template<class Real>
double eyeOffset(const kiv::DisplaySettings& ds, SceneView::FusionDistanceMode mode, float value)
{
    // The screen distance is both the starting value and the fallback for a mode the switch does
    // not know.
    Real fusionDistance = ds.getScreenDistance();
    // With screen distance 0.5, separation 0.05 and value 2.0, FUSION_SCREEN_RELATIVE gives a
    // fusion distance of 1.0 and an offset of 0.05, while FUSION_FIXED takes 2.0 as the distance
    // and gives 0.1. The constructor's defaults, screen relative with 1.0, give exactly half the
    // separation.
    switch (mode)
    {
        case SceneView::FUSION_FIXED: fusionDistance = value; break;
        case SceneView::FUSION_SCREEN_RELATIVE: fusionDistance *= value; break;
    }
    const double iod = ds.getEyeSeparation();
    const double sd = ds.getScreenDistance();
    return 0.5 * iod * (fusionDistance / sd);
}

}

// The sign is the only difference between the eyes: positive here, negative for the right eye. It
// has to stay paired with the direction of the view translation below, or the two shifts would add
// up instead of cancelling at the fusion distance.
kiv::Matrixd SceneView::computeLeftEyeProjectionImplementation(const kiv::Matrixd& projection) const
{
    return eyeProjection(_displaySettings.get(), projection, 1.0);
}

kiv::Matrixd SceneView::computeRightEyeProjectionImplementation(const kiv::Matrixd& projection) const
{
    return eyeProjection(_displaySettings.get(), projection, -1.0);
}

kiv::Matrixd SceneView::computeLeftEyeViewImplementation(const kiv::Matrixd& view) const
{
    const kiv::DisplaySettings* ds = _displaySettings.get();
    if (!ds) return view;
    const double es = eyeOffset<double>(*ds, _fusionDistanceMode, _fusionDistanceValue);
    // The translation is applied after the view, thus in eye space. Moving the world to the right
    // by es is the same as moving the eye to the left.
    return view * kiv::Matrixd::translate(es, 0.0, 0.0);
}

kiv::Matrixd SceneView::computeRightEyeViewImplementation(const kiv::Matrixd& view) const
{
    const kiv::DisplaySettings* ds = _displaySettings.get();
    if (!ds) return view;
    // The right eye keeps its fusion distance in single precision.
    const double es = eyeOffset<float>(*ds, _fusionDistanceMode, _fusionDistanceValue);
    return view * kiv::Matrixd::translate(-es, 0.0, 0.0);
}

// ---- eye viewports ----------------------------------------------------------------------------

namespace {

// Which half of a split viewport an eye gets: true for the left (or top) half.
void setEyeViewport(kiv::ref_ptr<kiv::Viewport>& eyeViewport, const kiv::Viewport* viewport,
                    const kiv::DisplaySettings* ds, bool leftEye)
{
    // Without a source viewport the eye viewport stays as it was, which may be null; cullStage
    // then refuses to cull.
    if (!viewport) return;
    if (!eyeViewport) eyeViewport = new kiv::Viewport;

    const double x = viewport->x();
    const double y = viewport->y();
    const double w = viewport->width();
    const double h = viewport->height();
    // With no settings the mode is -1, which matches neither split, so ds is not dereferenced
    // below and the eye gets the full viewport.
    const int mode = ds ? static_cast<int>(ds->getStereoMode()) : -1;

    if (mode == kiv::DisplaySettings::HORIZONTAL_SPLIT)
    {
        const double s = ds->getSplitStereoHorizontalSeparation();
        const bool mappingZero = ds->getSplitStereoHorizontalEyeMapping() == kiv::DisplaySettings::LEFT_EYE_LEFT_VIEWPORT;
        // The mapping says where the left eye goes, and the right eye gets the opposite half, so
        // the two cannot land on the same one.
        const bool leftHalf = leftEye ? mappingZero : !mappingZero;
        if (leftHalf)
        {
            eyeViewport->setViewport(x, y, (w - s) / 2.0, h);
        }
        else
        {
            // For a width of 1280 and a separation of 20, the left half covers 0 to 630 and the
            // right half starts at 650 and is also 630 wide. The 20 pixels between belong to
            // neither eye and are cleared by drawStereo.
            const double b = (w + s) / 2.0;
            eyeViewport->setViewport(x + b, y, w - b, h);
        }
    }
    else if (mode == kiv::DisplaySettings::VERTICAL_SPLIT)
    {
        const double s = ds->getSplitStereoVerticalSeparation();
        const bool mappingZero = ds->getSplitStereoVerticalEyeMapping() == kiv::DisplaySettings::LEFT_EYE_TOP_VIEWPORT;
        const bool topHalf = leftEye ? mappingZero : !mappingZero;
        if (topHalf)
        {
            // Window y grows upwards, so the top half is the one with the larger offset.
            const double b = (h + s) / 2.0;
            eyeViewport->setViewport(x, y + b, w, h - b);
        }
        else
        {
            eyeViewport->setViewport(x, y, w, (h - s) / 2.0);
        }
    }
    else
    {
        eyeViewport->setViewport(x, y, w, h);
    }
}

}

void SceneView::computeLeftEyeViewport(const kiv::Viewport* viewport)
{
    setEyeViewport(_viewportLeft, viewport, _displaySettings.get(), true);
}

void SceneView::computeRightEyeViewport(const kiv::Viewport* viewport)
{
    setEyeViewport(_viewportRight, viewport, _displaySettings.get(), false);
}

// Fills a rectangle with one colour; drawStereo uses it for the gap between split views. A state
// must be set in _renderInfo.
void SceneView::clearArea(int x, int y, int width, int height, const kiv::Vec4& color)
{
    kiv::ref_ptr<kiv::Viewport> viewport = new kiv::Viewport(x, y, width, height);
    _renderInfo.getState()->applyAttribute(viewport.get());

    // glClear ignores the viewport, so the scissor box is what confines the clear to the
    // rectangle. It is turned off again at the end, as it would otherwise crop the eye drawn next.
    glScissor(x, y, width, height);
    glEnable(GL_SCISSOR_TEST);
    // glClear obeys the colour mask, so a channel closed by earlier drawing would keep its old
    // content here.
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glClearColor(color[0], color[1], color[2], color[3]);
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
}

// ---- stereo cull ------------------------------------------------------------------------------

void SceneView::cullStereo()
{
    const kiv::Matrixd& projection = getProjectionMatrix();
    const kiv::Matrixd& view = getViewMatrix();
    const int mode = static_cast<int>(_displaySettings->getStereoMode());

    if (mode == kiv::DisplaySettings::LEFT_EYE || mode == kiv::DisplaySettings::RIGHT_EYE)
    {
        const bool left = mode == kiv::DisplaySettings::LEFT_EYE;
        _cullVisitor->setTraversalMask(left ? getCullMaskLeft() : getCullMaskRight());
        if (left) computeLeftEyeViewport(getViewport());
        else computeRightEyeViewport(getViewport());
        // The view is computed before the projection.
        const kiv::Matrixd eyeView = left ? computeLeftEyeView(view) : computeRightEyeView(view);
        const kiv::Matrixd eyeProjection = left ? computeLeftEyeProjection(projection) : computeRightEyeProjection(projection);
        const bool computeNearFar = cullStage(eyeProjection, eyeView, _cullVisitor.get(), _stateGraph.get(), _renderStage.get(),
                                              left ? _viewportLeft.get() : _viewportRight.get());
        if (computeNearFar)
        {
            double zNear = _cullVisitor->getCalculatedNearPlane();
            double zFar = _cullVisitor->getCalculatedFarPlane();
            _cullVisitor->clampProjectionMatrix(getProjectionMatrix(), zNear, zFar);
        }
        return;
    }

    // The eye sets are cloned once from the mono set, on the first two-eye frame, and cullStage
    // resets them on each later use.
    if (!_cullVisitorLeft) _cullVisitorLeft = _cullVisitor->clone();
    if (!_stateGraphLeft) _stateGraphLeft = _stateGraph->cloneType();
    if (!_renderStageLeft)
        _renderStageLeft = dynamic_cast<RenderStage*>(_renderStage->clone(kiv::CopyOp(kiv::CopyOp::DEEP_COPY_ALL)));
    if (!_cullVisitorRight) _cullVisitorRight = _cullVisitor->clone();
    if (!_stateGraphRight) _stateGraphRight = _stateGraph->cloneType();
    if (!_renderStageRight)
        _renderStageRight = dynamic_cast<RenderStage*>(_renderStage->clone(kiv::CopyOp(kiv::CopyOp::DEEP_COPY_ALL)));
    // The cast above yields null if a clone is not a RenderStage. Then neither eye is culled, and
    // drawStereo makes the same test before drawing.
    if (!_renderStageLeft || !_renderStageRight) return;

    // Copied on every frame because the clones are made only once; a handler or callback set on
    // the main visitor later would otherwise not reach the eyes.
    _cullVisitorLeft->setDatabaseRequestHandler(_cullVisitor->getDatabaseRequestHandler());
    _cullVisitorLeft->setClampProjectionMatrixCallback(_cullVisitor->getClampProjectionMatrixCallback());
    _cullVisitorLeft->setTraversalMask(getCullMaskLeft());
    computeLeftEyeViewport(getViewport());
    const kiv::Matrixd leftView = computeLeftEyeView(view);
    const kiv::Matrixd leftProjection = computeLeftEyeProjection(projection);
    // The result is not needed: both culls take the same settings and the same scene, so the right
    // eye's answer below stands for both.
    cullStage(leftProjection, leftView, _cullVisitorLeft.get(), _stateGraphLeft.get(), _renderStageLeft.get(), _viewportLeft.get());

    _cullVisitorRight->setDatabaseRequestHandler(_cullVisitor->getDatabaseRequestHandler());
    _cullVisitorRight->setClampProjectionMatrixCallback(_cullVisitor->getClampProjectionMatrixCallback());
    _cullVisitorRight->setTraversalMask(getCullMaskRight());
    computeRightEyeViewport(getViewport());
    const kiv::Matrixd rightView = computeRightEyeView(view);
    const kiv::Matrixd rightProjection = computeRightEyeProjection(projection);
    const bool computeNearFar = cullStage(rightProjection, rightView, _cullVisitorRight.get(), _stateGraphRight.get(),
                                          _renderStageRight.get(), _viewportRight.get());

    if (computeNearFar)
    {
        // The range must hold what either eye sees. Near planes 1.0 and 1.2 with far planes 90 and
        // 100 give 1.0 to 100. Clamping waits until both eye projections have been derived, so
        // they start from the same matrix.
        double zNear = std::min(_cullVisitorLeft->getCalculatedNearPlane(), _cullVisitorRight->getCalculatedNearPlane());
        double zFar = std::max(_cullVisitorLeft->getCalculatedFarPlane(), _cullVisitorRight->getCalculatedFarPlane());
        _cullVisitor->clampProjectionMatrix(getProjectionMatrix(), zNear, zFar);
    }
}

// ---- stereo draw ------------------------------------------------------------------------------

void SceneView::drawInterlacedStereoStencilMask(kiv::State* state, int mode)
{
    kiv::Viewport* viewport = getViewport();
    viewport->apply(*state);

    const double x = viewport->x();
    const double y = viewport->y();
    const double w = viewport->width();
    const double h = viewport->height();

    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(x, w, y, h, -1.0, 1.0);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();

    // The interlace modes switch through the tracker; the checkerboard makes plain GL calls
    // and then tells the tracker what GL now holds. Without that the tracker would keep its
    // old belief and, from the second frame on, leave lighting on for unlit leaves.
    const bool throughState = mode != kiv::DisplaySettings::CHECKERBOARD;
    auto setMode = [&](GLenum glMode, bool on) {
        if (throughState)
        {
            state->applyMode(glMode, on);
            return;
        }
        if (on) glEnable(glMode);
        else glDisable(glMode);
        state->haveAppliedMode(glMode, on ? kiv::StateAttribute::ON : kiv::StateAttribute::OFF);
    };

    setMode(GL_LIGHTING, false);
    setMode(GL_DEPTH_TEST, false);
    // The write mask also governs glClear, so it is opened first to clear all the bits.
    glStencilMask(~0u);
    glClear(GL_STENCIL_BUFFER_BIT);
    // Replacing in all three cases makes each fragment that reaches the stencil stage store the
    // reference value 1. Stippled-out fragments are dropped earlier and leave the buffer
    // untouched. With the row pattern, window rows 0, 2, 4 become 1 and go to the right eye, while
    // rows 1, 3, 5 go to the left.
    glStencilOp(GL_REPLACE, GL_REPLACE, GL_REPLACE);
    glStencilFunc(GL_ALWAYS, 1, ~0u);
    const StipplePattern& pattern = mode == kiv::DisplaySettings::HORIZONTAL_INTERLACE ? kHorizontalInterlacePattern
                                    : mode == kiv::DisplaySettings::VERTICAL_INTERLACE ? kVerticalInterlacePattern
                                                                                       : kCheckerboardPattern;
    glPolygonStipple(pattern.bytes);
    setMode(GL_POLYGON_STIPPLE, true);
    // The rectangle should touch only the stencil buffer, so colour writes are shut off around it.
    // Depth is left alone too, as the depth test was turned off above.
    glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
    glRecti(static_cast<GLint>(x), static_cast<GLint>(y), static_cast<GLint>(w), static_cast<GLint>(h));
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    setMode(GL_POLYGON_STIPPLE, false);
    setMode(GL_LIGHTING, true);
    setMode(GL_DEPTH_TEST, true);

    // Records what the mask was drawn for. drawStereo compares the whole-pixel size with the
    // viewport's and skips the redraw while both match and no redraw was asked for.
    _redrawInterlacedStereoStencilMask = false;
    _stencilMaskWidth = static_cast<int>(w);
    _stencilMaskHeight = static_cast<int>(h);
}

// Brings the eyes to the screen as the mode demands. previous carries the last leaf drawn from one
// stage to the next, and so passes by reference through each call.
void SceneView::drawStereo(kiv::State* state, RenderLeaf*& previous)
{
    const int mode = static_cast<int>(_displaySettings->getStereoMode());
    kiv::Viewport* viewport = getViewport();

    if (mode == kiv::DisplaySettings::LEFT_EYE || mode == kiv::DisplaySettings::RIGHT_EYE)
    {
        if (!_renderStage) return;
        if (getDrawBufferValue() != GL_NONE)
        {
            _renderStage->setDrawBuffer(getDrawBufferValue());
            _renderStage->setReadBuffer(getDrawBufferValue());
        }
        // Single-eye drawing follows the mono path, using the ordinary stage that cullStereo
        // filled for this eye.
        kiv::ColorMask* mask = resetLocalColorMask();
        _renderStage->setColorMask(mask);
        _localStateSet->setAttribute(viewport);
        _renderStage->drawPreRenderStages(_renderInfo, previous);
        _renderStage->draw(_renderInfo, previous);
        return;
    }

    // The range test relies on the two-eye modes lying between QUAD_BUFFER and CHECKERBOARD in the
    // enumeration. A new mode outside that range ends here with a notice.
    if (mode < kiv::DisplaySettings::QUAD_BUFFER || mode > kiv::DisplaySettings::CHECKERBOARD)
    {
        kiv::notify(kiv::NOTICE) << "Warning: stereo mode not implemented yet." << std::endl;
        return;
    }

    // The eye sets are made by the stereo cull; a draw before any has nothing to render.
    if (!_renderStageLeft || !_renderStageRight) return;
    RenderStage* left = _renderStageLeft.get();
    RenderStage* right = _renderStageRight.get();

    // Both eyes share one buffer in every mode but QUAD_BUFFER. With GL_NONE the stages keep the
    // buffers they have.
    auto buffersFromCamera = [&]() {
        if (getDrawBufferValue() != GL_NONE)
        {
            left->setDrawBuffer(getDrawBufferValue());
            left->setReadBuffer(getDrawBufferValue());
            right->setDrawBuffer(getDrawBufferValue());
            right->setReadBuffer(getDrawBufferValue());
        }
    };

    kiv::ColorMask* mask = resetLocalColorMask();

    switch (mode)
    {
        case kiv::DisplaySettings::QUAD_BUFFER:
        {
            _localStateSet->setAttribute(viewport);
            left->setColorMask(mask);
            right->setColorMask(mask);
            left->setDrawBuffer(GL_BACK_LEFT);
            left->setReadBuffer(GL_BACK_LEFT);
            right->setDrawBuffer(GL_BACK_RIGHT);
            right->setReadBuffer(GL_BACK_RIGHT);
            // The pre-render stages of both eyes run before either main image, so their work does
            // not fall between the two.
            left->drawPreRenderStages(_renderInfo, previous);
            right->drawPreRenderStages(_renderInfo, previous);
            left->draw(_renderInfo, previous);
            right->draw(_renderInfo, previous);
            break;
        }
        case kiv::DisplaySettings::ANAGLYPHIC:
        {
            buffersFromCamera();
            _localStateSet->setAttribute(viewport);
            left->drawPreRenderStages(_renderInfo, previous);
            right->drawPreRenderStages(_renderInfo, previous);

            // The eyes need separate mask objects because their channels differ within one frame.
            // Each mask is set on the stage and in the local StateSet as well, which encloses the
            // scene's leaves; a full mask left there would let an eye write all channels.
            kiv::ColorMask* leftMask = left->getColorMask();
            if (!leftMask)
            {
                leftMask = new kiv::ColorMask;
                left->setColorMask(leftMask);
            }
            // Red for the left eye, green and blue for the right, alpha for both. Because clearing
            // obeys the colour mask, the right eye's clear under its own mask leaves the red image
            // standing.
            leftMask->setMask(true, false, false, true);
            _localStateSet->setAttribute(leftMask);
            left->draw(_renderInfo, previous);

            kiv::ColorMask* rightMask = right->getColorMask();
            if (!rightMask)
            {
                rightMask = new kiv::ColorMask;
                right->setColorMask(rightMask);
            }
            rightMask->setMask(false, true, true, true);
            _localStateSet->setAttribute(rightMask);
            right->draw(_renderInfo, previous);
            break;
        }
        case kiv::DisplaySettings::HORIZONTAL_SPLIT:
        case kiv::DisplaySettings::VERTICAL_SPLIT:
        {
            buffersFromCamera();
            left->setColorMask(mask);
            right->setColorMask(mask);

            // The local StateSet holds one viewport at a time, so it is switched before each stage
            // runs and set again below, after the pre-render stages have left the right eye's in
            // place.
            _localStateSet->setAttribute(_viewportLeft.get());
            left->drawPreRenderStages(_renderInfo, previous);
            _localStateSet->setAttribute(_viewportRight.get());
            right->drawPreRenderStages(_renderInfo, previous);

            if (viewport)
            {
                const double x = viewport->x();
                const double y = viewport->y();
                const double w = viewport->width();
                const double h = viewport->height();
                if (mode == kiv::DisplaySettings::HORIZONTAL_SPLIT)
                {
                    const double s = _displaySettings->getSplitStereoHorizontalSeparation();
                    // For a width of 1280 and a separation of 20 the strip starts 630 pixels in
                    // and is 20 wide, exactly the gap left by setEyeViewport. Neither eye draws
                    // there, so old pixels would remain visible without this clear.
                    clearArea(static_cast<int>(x + (w - s) / 2.0), static_cast<int>(y), static_cast<int>(s),
                              static_cast<int>(h), left->getClearColor());
                }
                else
                {
                    const double s = _displaySettings->getSplitStereoVerticalSeparation();
                    clearArea(static_cast<int>(x), static_cast<int>(y + (h - s) / 2.0), static_cast<int>(w),
                              static_cast<int>(s), left->getClearColor());
                }
            }

            _localStateSet->setAttribute(_viewportLeft.get());
            left->draw(_renderInfo, previous);
            _localStateSet->setAttribute(_viewportRight.get());
            right->draw(_renderInfo, previous);
            break;
        }
        default:  // the three interleaved modes
        {
            buffersFromCamera();
            _localStateSet->setAttribute(viewport);
            left->setColorMask(mask);
            right->setColorMask(mask);
            left->drawPreRenderStages(_renderInfo, previous);
            right->drawPreRenderStages(_renderInfo, previous);

            // Enabled before the mask is drawn, because that drawing depends on it, and kept on
            // for both eyes.
            glEnable(GL_STENCIL_TEST);
            if (viewport &&
                (_redrawInterlacedStereoStencilMask || _stencilMaskWidth != static_cast<int>(viewport->width()) ||
                 _stencilMaskHeight != static_cast<int>(viewport->height())))
            {
                drawInterlacedStereoStencilMask(state, mode);
                // Raw matrix and mode calls above: the leaves must not assume the tracker's view.
                previous = nullptr;
            }

            // Neither eye may erase the mask, and the right eye must keep the left eye's image.
            left->setClearMask(left->getClearMask() & ~GLbitfield(GL_STENCIL_BUFFER_BIT));
            // Depth stays in the right eye's clear mask, so the left eye's depths cannot hide its
            // geometry. cullStage copies the camera's mask afresh on each cull, so the removed
            // bits come back.
            right->setClearMask(right->getClearMask() & ~GLbitfield(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT));

            // Drawing the mask leaves GL_REPLACE in force; with GL_KEEP the scene cannot alter the
            // mask, which later frames reuse.
            glStencilOp(GL_KEEP, GL_KEEP, GL_KEEP);
            // The left eye passes where the stencil is 0 and the right eye where it is not, so
            // each pixel belongs to one eye.
            glStencilFunc(GL_EQUAL, 0, ~0u);
            left->draw(_renderInfo, previous);
            glStencilFunc(GL_NOTEQUAL, 0, ~0u);
            right->draw(_renderInfo, previous);
            // Turned off again so that later drawing in this context is not cut by the mask.
            glDisable(GL_STENCIL_TEST);
            break;
        }
    }
}

// Reads the stages the current mode really fills: both eye stages for the two-eye modes, the
// ordinary one otherwise. It returns false before the first cull has made them.
bool SceneView::getStats(Statistics& stats)
{
    if (_displaySettings.valid() && _displaySettings->getStereo() &&
        isTwoStageMode(static_cast<int>(_displaySettings->getStereoMode())))
    {
        if (!_renderStageLeft || !_renderStageRight) return false;
        // Both calls are made before the results are combined; joining them directly with && would
        // skip the right eye's numbers whenever the left eye reported none.
        const bool leftStats = _renderStageLeft->getStats(stats);
        const bool rightStats = _renderStageRight->getStats(stats);
        return leftStats && rightStats;
    }
    return _renderStage.valid() && _renderStage->getStats(stats);
}

}
