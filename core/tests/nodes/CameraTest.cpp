// Camera settings, render targets and attachments, and cull-setting inheritance.
#include <kiv/Camera>
#include <kiv/CullSettings>
#include <kiv/Image>
#include <kiv/Texture2D>
#include <kiv/View>

#include <Ravel/ScopedLock>

#include "NodesTestUtil.h"
#include "NotifyCapture.h"

#include <functional>
#include <thread>

using kiv::Camera;
using kiv::CullSettings;
using kiv::Matrixd;
using kiv::Vec3d;
using kiv::ref_ptr;

TEST(Camera, Defaults)
{
    ref_ptr<Camera> c = new Camera;
    EXPECT_EQ(c->getRenderOrder(), Camera::POST_RENDER);
    EXPECT_EQ(c->getRenderOrderNum(), 0);
    EXPECT_EQ(c->getRenderTargetImplementation(), Camera::FRAME_BUFFER);
    EXPECT_EQ(c->getRenderTargetFallback(), Camera::FRAME_BUFFER);
    EXPECT_EQ(c->getClearMask(), static_cast<GLbitfield>(0x4100));
    EXPECT_EQ(c->getClearColor(), kiv::Vec4(0, 0, 0, 1));
    EXPECT_EQ(c->getClearDepth(), 1.0);
    EXPECT_EQ(c->getClearAccum(), kiv::Vec4(0, 0, 0, 0));
    EXPECT_EQ(c->getClearStencil(), 0);
    // GL_NONE means that no draw or read buffer has been chosen for the camera.
    EXPECT_EQ(c->getDrawBuffer(), static_cast<GLenum>(GL_NONE));
    EXPECT_EQ(c->getReadBuffer(), static_cast<GLenum>(GL_NONE));
    // Viewport, colour mask and view are null until they are set, so code that reads them from a
    // fresh camera must test for null.
    EXPECT_EQ(c->getViewport(), nullptr);
    EXPECT_EQ(c->getColorMask(), nullptr);
    EXPECT_EQ(c->getView(), nullptr);
    EXPECT_TRUE(c->getViewMatrix().isIdentity());
    EXPECT_TRUE(c->getProjectionMatrix().isIdentity());
    EXPECT_EQ(c->getReferenceFrame(), kiv::Transform::RELATIVE_RF);
    EXPECT_EQ(c->getTransformOrder(), Camera::PRE_MULTIPLY);
    EXPECT_FALSE(c->isRenderToTextureCamera());
    // A plain CullSettings starts with ALL_VARIABLES; a camera leaves out CLEAR_COLOR, so its own
    // clear colour is not marked for inheritance.
    EXPECT_EQ(c->getInheritanceMask(), static_cast<unsigned int>(CullSettings::ALL_VARIABLES & ~CullSettings::CLEAR_COLOR));
    EXPECT_EQ(c->asCamera(), c.get());
    // The mutex exists from construction on, so it can be locked without creating it first.
    EXPECT_NE(c->getDataChangeMutex(), nullptr);
    // Fixes the distance between the camera's buffer enumerators and the GL attachment constants.
    // GL_COLOR_ATTACHMENT0_EXT is 0x8CE0, so COLOR_BUFFER0 must be 4; inserting an enumerator
    // before it would break this.
    EXPECT_EQ(Camera::COLOR_BUFFER0 + 0x8CDC, GL_COLOR_ATTACHMENT0_EXT);
}

TEST(Camera, ProjectionAndViewBuildersRoundTrip)
{
    ref_ptr<Camera> c = new Camera;
    c->setProjectionMatrixAsPerspective(50.0, 1.5, 1.0, 1000.0);
    double fovy, aspect, zn, zf;
    // ASSERT is used because the four outputs are uninitialised and hold nothing useful if the
    // getter fails.
    ASSERT_TRUE(c->getProjectionMatrixAsPerspective(fovy, aspect, zn, zf));
    EXPECT_NEAR(fovy, 50.0, 1e-9);
    EXPECT_NEAR(aspect, 1.5, 1e-9);
    EXPECT_NEAR(zn, 1.0, 1e-9);
    // Looser than the near plane: the depth term is about -1.002 here, and recovering the far
    // plane subtracts nearly equal numbers, which costs digits.
    EXPECT_NEAR(zf, 1000.0, 1e-6);
    // With row vectors this element carries -z into w, which is what makes the later division by w
    // a perspective one.
    EXPECT_DOUBLE_EQ(c->getProjectionMatrix()(2, 3), -1.0);

    c->setProjectionMatrixAsOrtho(-2, 2, -1, 1, 0.5, 10);
    double l, r, b, t;
    ASSERT_TRUE(c->getProjectionMatrixAsOrtho(l, r, b, t, zn, zf));
    EXPECT_NEAR(l, -2.0, 1e-9);
    EXPECT_NEAR(t, 1.0, 1e-9);
    EXPECT_NEAR(zf, 10.0, 1e-9);
    // An orthographic matrix has no perspective term, so the frustum getter must refuse it and not
    // return made-up planes.
    EXPECT_FALSE(c->getProjectionMatrixAsFrustum(l, r, b, t, zn, zf));

    // The projection reference is the camera's own matrix.
    c->getProjectionMatrix()(0, 0) = 7.0;
    // The accessor returns a reference to the stored matrix. A write through it takes effect
    // without a setter call, so nothing derived from the matrix may rely on the setters alone.
    EXPECT_EQ(c->getProjectionMatrix()(0, 0), 7.0);

    c->setViewMatrixAsLookAt(Vec3d(0, -10, 0), Vec3d(0, 0, 0), Vec3d(0, 0, 1));
    Vec3d eye, center, up;
    // A view matrix keeps the eye and the direction but not the distance to the centre, so the
    // caller supplies it. Ten units from (0, -10, 0) along the view reach the origin; another
    // distance would give another centre.
    c->getViewMatrixAsLookAt(eye, center, up, 10.0);
    kivtest::expectVecNear(eye, Vec3d(0, -10, 0), 1e-9);
    kivtest::expectVecNear(center, Vec3d(0, 0, 0), 1e-9);
    // The up vector was already perpendicular to the view direction, so it comes back unchanged; a
    // slanted one would return straightened.
    kivtest::expectVecNear(up, Vec3d(0, 0, 1), 1e-9);
    kivtest::expectMatrixNear(c->getInverseViewMatrix() * c->getViewMatrix(), Matrixd(), 1e-12);
}

TEST(Camera, RenderTargetImplementationAndFallback)
{
    struct Case { Camera::RenderTargetImplementation impl; Camera::RenderTargetImplementation fallback; };
    // Expected fallbacks for the one-argument setter: FRAME_BUFFER for the first four, while
    // SEPARATE_WINDOW falls back to itself.
    const Case single[] = {
        { Camera::FRAME_BUFFER_OBJECT, Camera::FRAME_BUFFER },
        { Camera::PIXEL_BUFFER_RTT, Camera::FRAME_BUFFER },
        { Camera::PIXEL_BUFFER, Camera::FRAME_BUFFER },
        { Camera::FRAME_BUFFER, Camera::FRAME_BUFFER },
        { Camera::SEPARATE_WINDOW, Camera::SEPARATE_WINDOW },
    };
    for (const Case& c : single)
    {
        // A new camera for each row, so no fallback carries over from the row before.
        ref_ptr<Camera> camera = new Camera;
        camera->setRenderTargetImplementation(c.impl);
        EXPECT_EQ(camera->getRenderTargetImplementation(), c.impl);
        EXPECT_EQ(camera->getRenderTargetFallback(), c.fallback) << c.impl;
    }

    ref_ptr<Camera> camera = new Camera;
    camera->setRenderTargetImplementation(Camera::FRAME_BUFFER_OBJECT, Camera::PIXEL_BUFFER);
    EXPECT_EQ(camera->getRenderTargetFallback(), Camera::PIXEL_BUFFER);
    // A fallback preferred to the implementation itself would never be a fallback.
    camera->setRenderTargetImplementation(Camera::PIXEL_BUFFER, Camera::FRAME_BUFFER_OBJECT);
    // FRAME_BUFFER_OBJECT is not accepted as the fallback, and PIXEL_BUFFER fills both roles after
    // the call.
    EXPECT_EQ(camera->getRenderTargetFallback(), Camera::PIXEL_BUFFER);

    kivtest::NotifyCapture capture;
    // The value 9 is rejected: the implementation stays as it was and one warning is issued. The
    // capture begins just before this call, so the earlier calls cannot add to the count.
    camera->setRenderTargetImplementation(static_cast<Camera::RenderTargetImplementation>(9));
    EXPECT_EQ(camera->getRenderTargetImplementation(), Camera::PIXEL_BUFFER);
    EXPECT_EQ(capture.count(kiv::WARN, "setRenderTargetImplementation"), 1);
}

TEST(Camera, AttachmentsMakeARenderToTextureCamera)
{
    ref_ptr<Camera> c = new Camera;
    ref_ptr<kiv::Texture2D> texture = new kiv::Texture2D;
    texture->setTextureSize(256, 128);
    ref_ptr<kiv::Image> image = new kiv::Image;
    image->allocateImage(64, 32, 1, GL_RGBA, GL_UNSIGNED_BYTE);

    // The three attach calls use different overloads: a texture, an image and a bare internal
    // format. In this one the 2 ends up in _level and the true in _mipMapGeneration.
    c->attach(Camera::COLOR_BUFFER, texture.get(), 2, 0, true, 4, 4);
    c->attach(Camera::COLOR_BUFFER1, image.get());
    c->attach(Camera::DEPTH_BUFFER, GL_DEPTH_COMPONENT24);
    EXPECT_TRUE(c->isRenderToTextureCamera());
    // One entry per buffer component, so three different components give three entries.
    ASSERT_EQ(c->getBufferAttachmentMap().size(), 3u);

    const Camera::Attachment& colour = c->getBufferAttachmentMap()[Camera::COLOR_BUFFER];
    EXPECT_EQ(colour._texture.get(), texture.get());
    EXPECT_EQ(colour._level, 2u);
    EXPECT_TRUE(colour._mipMapGeneration);
    EXPECT_EQ(colour._multisampleSamples, 4u);
    // The size is that of the whole texture, not of the attached level; level 2 of 256 by 128
    // would be 64 by 32.
    EXPECT_EQ(colour.width(), 256);
    EXPECT_EQ(colour.height(), 128);

    const Camera::Attachment& readBack = c->getBufferAttachmentMap()[Camera::COLOR_BUFFER1];
    // For an image attachment the dimensions come from the image, so it must be allocated before
    // they are read.
    EXPECT_EQ(readBack.width(), 64);
    EXPECT_EQ(readBack.height(), 32);
    EXPECT_EQ(readBack.depth(), 1);

    const Camera::Attachment& depth = c->getBufferAttachmentMap()[Camera::DEPTH_BUFFER];
    EXPECT_EQ(depth._internalFormat, static_cast<GLenum>(GL_DEPTH_COMPONENT24));
    // A bare format has no dimensions of its own. Width 0 means the size has to come from
    // somewhere else, not that the attachment is empty.
    EXPECT_EQ(depth.width(), 0);

    // Re-attaching a component replaces what was there.
    c->attach(Camera::COLOR_BUFFER, GL_RGBA);
    // The new attachment has only a format. If the entry were updated rather than replaced, the
    // old texture would stay referenced and still be taken as the target.
    EXPECT_FALSE(c->getBufferAttachmentMap()[Camera::COLOR_BUFFER]._texture.valid());

    kivtest::NotifyCapture capture;
    // The cast selects the texture overload, since a plain nullptr would fit the image overload as
    // well.
    c->attach(Camera::COLOR_BUFFER2, static_cast<kiv::Texture*>(nullptr));
    // Tested with count(), because indexing a standard map would itself insert the missing entry.
    EXPECT_EQ(c->getBufferAttachmentMap().count(Camera::COLOR_BUFFER2), 0u);
    EXPECT_EQ(capture.count(kiv::WARN, "attach"), 1);

    c->detach(Camera::COLOR_BUFFER);
    c->detach(Camera::COLOR_BUFFER1);
    c->detach(Camera::DEPTH_BUFFER);
    // The refused COLOR_BUFFER2 left no entry, so detaching the three real attachments is enough
    // to end render-to-texture.
    EXPECT_FALSE(c->isRenderToTextureCamera());
}

TEST(Camera, ViewportColourMaskViewCacheAndCallbacks)
{
    ref_ptr<Camera> c = new Camera;
    c->setViewport(10, 20, 300, 200);
    ASSERT_NE(c->getViewport(), nullptr);
    kiv::Viewport* vp = c->getViewport();
    c->setViewport(0, 0, 640, 480);
    // The numeric overload writes into the existing viewport, so anyone holding the pointer sees
    // 640 by 480 without fetching it again.
    EXPECT_EQ(c->getViewport(), vp);          // the same viewport, updated
    EXPECT_EQ(vp->width(), 640.0);
    EXPECT_EQ(vp->height(), 480.0);

    c->setColorMask(true, false, true, false);
    ASSERT_NE(c->getColorMask(), nullptr);

    ref_ptr<kiv::View> view = new kiv::View;
    c->setView(view.get());
    EXPECT_EQ(c->getView(), view.get());

    // The cache is accepted as a plain kiv::Object; a View serves here only as a convenient one.
    ref_ptr<kiv::Object> cache = new kiv::View;
    c->setRenderingCache(cache.get());
    EXPECT_EQ(c->getRenderingCache(), cache.get());

    // One callback object may fill several slots. The slots are independent, so the initial one
    // stays null.
    ref_ptr<Camera::DrawCallback> cb = new Camera::DrawCallback;
    c->setPreDrawCallback(cb.get());
    c->setFinalDrawCallback(cb.get());
    EXPECT_EQ(c->getPreDrawCallback(), cb.get());
    EXPECT_EQ(c->getFinalDrawCallback(), cb.get());
    EXPECT_EQ(c->getInitialDrawCallback(), nullptr);

    {
        // Held by this thread, the mutex is busy for another one.
        Ravel::ScopedLock<Ravel::Mutex> lock(*c->getDataChangeMutex());
        int result = -1;
        // The attempt needs a second thread, because a recursive mutex would let its owner in
        // again. trylock returns 0 on success, and in that case the thread unlocks before it ends,
        // so the mutex is not left held by a finished thread.
        std::thread other([&] { result = c->getDataChangeMutex()->trylock(); if (result == 0) c->getDataChangeMutex()->unlock(); });
        // Joining inside the scope keeps the lock held during the attempt, and makes result ready
        // to read without a race.
        other.join();
        EXPECT_NE(result, 0);
    }

    // A copy shares the viewport unless the copy op deep-copies state attributes.
    ref_ptr<Camera> copy = kiv::clone(c.get(), kiv::CopyOp::SHALLOW_COPY);
    EXPECT_EQ(copy->getViewport(), vp);
    // The rendering cache is not passed on to a copy, even a shallow one, so two cameras do not
    // end up sharing it.
    EXPECT_EQ(copy->getRenderingCache(), nullptr);
    ref_ptr<Camera> deep = kiv::clone(c.get(), kiv::CopyOp(kiv::CopyOp::DEEP_COPY_STATEATTRIBUTES));
    ASSERT_NE(deep->getViewport(), nullptr);
    // Another object with the same values: resizing the deep copy's viewport leaves the original
    // camera alone.
    EXPECT_NE(deep->getViewport(), vp);
    EXPECT_EQ(deep->getViewport()->width(), 640.0);
}

// The camera's StateSet carries its viewport, so that the pass drawn under it keeps it.
TEST(Camera, ViewportIsCarriedByTheCamerasStateSet)
{
    ref_ptr<Camera> c = new Camera;
    // No StateSet exists until something needs one; setting the viewport creates it.
    EXPECT_EQ(c->getStateSet(), nullptr);
    c->setViewport(0, 0, 16, 16);
    ASSERT_NE(c->getStateSet(), nullptr);
    kiv::Viewport* vp = c->getViewport();
    // Camera and StateSet hold the same object, not equal copies, which is why one in-place update
    // reaches both.
    EXPECT_EQ(c->getStateSet()->getAttribute(kiv::StateAttribute::VIEWPORT), vp);

    // Updating keeps the same object in both places; a new one replaces the StateSet's.
    c->setViewport(1, 2, 3, 4);
    EXPECT_EQ(c->getStateSet()->getAttribute(kiv::StateAttribute::VIEWPORT), vp);
    ref_ptr<kiv::Viewport> other = new kiv::Viewport(0, 0, 8, 8);
    // Passing an object swaps the viewport instead of copying its numbers, so the StateSet entry
    // must be exchanged too or it would keep applying the old one.
    c->setViewport(other.get());
    EXPECT_EQ(c->getStateSet()->getAttribute(kiv::StateAttribute::VIEWPORT), other.get());

    // A StateSet given later gets the viewport back on the next update.
    ref_ptr<kiv::StateSet> given = new kiv::StateSet;
    c->setStateSet(given.get());
    // Updates other in place and also enters it in the new StateSet, which did not come from the
    // camera and need not hold a viewport.
    c->setViewport(0, 0, 32, 32);
    EXPECT_EQ(given->getAttribute(kiv::StateAttribute::VIEWPORT), other.get());

    // A deep copy's own StateSet holds the copy's viewport; null takes the viewport out.
    ref_ptr<Camera> deep = kiv::clone(c.get(), kiv::CopyOp(kiv::CopyOp::DEEP_COPY_ALL));
    ASSERT_NE(deep->getStateSet(), nullptr);
    // Must differ from the source's StateSet, or the removal below would reach both cameras.
    ASSERT_NE(deep->getStateSet(), given.get());
    EXPECT_NE(deep->getViewport(), other.get());
    // Cloning the camera's viewport and the StateSet separately could leave two different copies.
    // They have to be the same object again, or later resizes would miss the StateSet.
    EXPECT_EQ(deep->getStateSet()->getAttribute(kiv::StateAttribute::VIEWPORT), deep->getViewport());
    // Clearing the viewport also removes the StateSet entry, so the old one is no longer applied
    // through it. The deep copy has its own StateSet and keeps its viewport.
    c->setViewport(nullptr);
    EXPECT_EQ(given->getAttribute(kiv::StateAttribute::VIEWPORT), nullptr);
    EXPECT_EQ(deep->getStateSet()->getAttribute(kiv::StateAttribute::VIEWPORT), deep->getViewport());
}

TEST(View, LightingModeAndLight)
{
    ref_ptr<kiv::View> view = new kiv::View;
    EXPECT_EQ(view->getLightingMode(), kiv::View::HEADLIGHT);
    // ASSERT, because the next line dereferences the pointer.
    ASSERT_NE(view->getLight(), nullptr);
    EXPECT_EQ(view->getLight()->getLightNum(), 0);
    view->setLightingMode(kiv::View::SKY_LIGHT);
    // Pins the numeric value of the enumerator, so reordering the modes fails here although code
    // using the names would still compile.
    EXPECT_EQ(static_cast<int>(view->getLightingMode()), 2);
    view->setLight(nullptr);
    // Null is a legal light, so users of getLight() have to test for it.
    EXPECT_EQ(view->getLight(), nullptr);
}

TEST(CullSettings, DefaultsAndFixedMaskValues)
{
    CullSettings cs;
    EXPECT_EQ(cs.getInheritanceMask(), static_cast<unsigned int>(CullSettings::ALL_VARIABLES));
    EXPECT_EQ(cs.getComputeNearFarMode(), CullSettings::COMPUTE_NEAR_FAR_USING_BOUNDING_VOLUMES);
    EXPECT_DOUBLE_EQ(cs.getNearFarRatio(), 0.0005);
    EXPECT_EQ(cs.getCullMask(), 0xFFFFFFFFu);
    EXPECT_EQ(cs.getCullMaskLeft(), 0xFFFFFFFFu);
    EXPECT_EQ(cs.getCullMaskRight(), 0xFFFFFFFFu);
    EXPECT_EQ(cs.getLODScale(), 1.0f);
    EXPECT_EQ(cs.getSmallFeatureCullingPixelSize(), 2.0f);
    // Only this bit is tested; the default mode may contain others.
    EXPECT_TRUE(cs.getCullingMode() & CullSettings::SMALL_FEATURE_CULLING);
    EXPECT_EQ(cs.getClampProjectionMatrixCallback(), nullptr);

    // The numbers themselves are fixed, because a renumbered mask would still compile wherever the
    // names are used.
    EXPECT_EQ(CullSettings::CULL_MASK, 0x400);
    EXPECT_EQ(CullSettings::CLEAR_COLOR, 0x2000);
    EXPECT_EQ(CullSettings::LIGHTING_MODE, 0x4000);
    EXPECT_EQ(CullSettings::LIGHT, 0x8000);

    // Every named bit is its own.
    const unsigned int bits[] = {
        CullSettings::COMPUTE_NEAR_FAR_MODE, CullSettings::CULLING_MODE, CullSettings::LOD_SCALE,
        CullSettings::SMALL_FEATURE_CULLING_PIXEL_SIZE, CullSettings::CLAMP_PROJECTION_MATRIX_CALLBACK,
        CullSettings::NEAR_FAR_RATIO, CullSettings::IMPOSTOR_ACTIVE, CullSettings::DEPTH_SORT_IMPOSTOR_SPRITES,
        CullSettings::IMPOSTOR_PIXEL_ERROR_THRESHOLD, CullSettings::NUM_FRAMES_TO_KEEP_IMPOSTORS_SPRITES,
        CullSettings::CULL_MASK, CullSettings::CULL_MASK_LEFT, CullSettings::CULL_MASK_RIGHT,
        CullSettings::CLEAR_COLOR, CullSettings::LIGHTING_MODE, CullSettings::LIGHT, CullSettings::CLEAR_MASK,
        CullSettings::DRAW_BUFFER, CullSettings::READ_BUFFER,
    };
    // Collects the bits met so far, so each one is compared with all those before it.
    unsigned int seen = 0;
    for (unsigned int bit : bits)
    {
        // Subtracting 1 flips the lowest set bit and those below it, so the result is 0 for a
        // single bit: 0x400 & 0x3FF is 0, while 0x600 & 0x5FF leaves 0x400.
        EXPECT_EQ(bit & (bit - 1), 0u) << std::hex << bit;
        EXPECT_EQ(seen & bit, 0u) << std::hex << bit;
        seen |= bit;
    }
}

namespace {

struct Clamp : public CullSettings::ClampProjectionMatrixCallback
{
    bool clampProjectionMatrixImplementation(kiv::Matrixf&, double&, double&) const override { return true; }
    bool clampProjectionMatrixImplementation(kiv::Matrixd&, double&, double&) const override { return true; }
};

// Ties one mask bit to the setting it should control, so a single loop can test every pairing.
struct Setting
{
    const char* name;
    unsigned int bit;
    // Must write a value that differs from the default, or a copied setting could not be told from
    // an untouched one.
    std::function<void(CullSettings&)> change;
    // True only when the value written by change is present, so it has to be false for a fresh
    // CullSettings.
    std::function<bool(const CullSettings&)> changed;
};

}

TEST(CullSettings, InheritCopiesExactlyTheSettingsOfTheMask)
{
    // Declared before the table because two lambdas capture it by reference; locals are destroyed
    // in reverse order, so it outlives them.
    ref_ptr<Clamp> clamp = new Clamp;
    const std::vector<Setting> settings = {
        { "near/far mode", CullSettings::COMPUTE_NEAR_FAR_MODE,
          [](CullSettings& s) { s.setComputeNearFarMode(CullSettings::COMPUTE_NEAR_FAR_USING_PRIMITIVES); },
          [](const CullSettings& s) { return s.getComputeNearFarMode() == CullSettings::COMPUTE_NEAR_FAR_USING_PRIMITIVES; } },
        { "culling mode", CullSettings::CULLING_MODE,
          [](CullSettings& s) { s.setCullingMode(CullSettings::NO_CULLING); },
          [](const CullSettings& s) { return s.getCullingMode() == CullSettings::NO_CULLING; } },
        { "LOD scale", CullSettings::LOD_SCALE,
          [](CullSettings& s) { s.setLODScale(3.0f); },
          [](const CullSettings& s) { return s.getLODScale() == 3.0f; } },
        { "small feature size", CullSettings::SMALL_FEATURE_CULLING_PIXEL_SIZE,
          [](CullSettings& s) { s.setSmallFeatureCullingPixelSize(9.0f); },
          [](const CullSettings& s) { return s.getSmallFeatureCullingPixelSize() == 9.0f; } },
        { "clamp callback", CullSettings::CLAMP_PROJECTION_MATRIX_CALLBACK,
          [&](CullSettings& s) { s.setClampProjectionMatrixCallback(clamp.get()); },
          [&](const CullSettings& s) { return s.getClampProjectionMatrixCallback() == clamp.get(); } },
        { "near/far ratio", CullSettings::NEAR_FAR_RATIO,
          [](CullSettings& s) { s.setNearFarRatio(0.25); },
          [](const CullSettings& s) { return s.getNearFarRatio() == 0.25; } },
        { "cull mask", CullSettings::CULL_MASK,
          [](CullSettings& s) { s.setCullMask(0x1); },
          [](const CullSettings& s) { return s.getCullMask() == 0x1u; } },
        { "cull mask left", CullSettings::CULL_MASK_LEFT,
          [](CullSettings& s) { s.setCullMaskLeft(0x2); },
          [](const CullSettings& s) { return s.getCullMaskLeft() == 0x2u; } },
        { "cull mask right", CullSettings::CULL_MASK_RIGHT,
          [](CullSettings& s) { s.setCullMaskRight(0x4); },
          [](const CullSettings& s) { return s.getCullMaskRight() == 0x4u; } },
    };

    CullSettings source;
    // Afterwards the source differs from the defaults in all nine listed settings.
    for (const Setting& s : settings) s.change(source);

    for (const Setting& only : settings)
    {
        // A fresh target for each mask, so nothing inherited in an earlier round can hide a
        // missing copy.
        CullSettings target;
        target.inheritCullSettings(source, only.bit);
        // Both loops bind references into the same vector, so equal addresses mean the same row.
        // Each mask must copy its own setting and leave the other eight alone, which makes 81
        // checks in all.
        for (const Setting& s : settings)
            EXPECT_EQ(s.changed(target), &s == &only) << "mask of " << only.name << ", setting " << s.name;
    }

    // The one-argument form uses the source's own mask.
    source.setInheritanceMask(CullSettings::LOD_SCALE | CullSettings::CULL_MASK);
    CullSettings target;
    target.inheritCullSettings(source);
    EXPECT_EQ(target.getLODScale(), 3.0f);
    EXPECT_EQ(target.getCullMask(), 0x1u);
    // The source holds 0.25, but NEAR_FAR_RATIO is not in its mask, so the target keeps its
    // default.
    EXPECT_EQ(target.getNearFarRatio(), 0.0005);
    // Inheriting uses the source's mask without adopting it, so the target's own mask is
    // unchanged.
    EXPECT_EQ(target.getInheritanceMask(), static_cast<unsigned int>(CullSettings::ALL_VARIABLES));

    // setCullSettings copies everything, the mask included.
    target.setCullSettings(source);
    // Includes the seven settings outside the source's mask: unlike inheriting, this call is not
    // filtered by it.
    for (const Setting& s : settings) EXPECT_TRUE(s.changed(target)) << s.name;
    EXPECT_EQ(target.getInheritanceMask(), source.getInheritanceMask());
}
