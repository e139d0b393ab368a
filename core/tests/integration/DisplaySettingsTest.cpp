/*
 * Checks plain value holders of the library without creating a graphics context. DisplaySettings
 * is tested for defaults, enum numbering, copying, merging and resetting, FrameStamp for its zero
 * start and copying, and RenderInfo for its camera stack, its hold on a State and what a copy
 * shares with its source. The tests hand nothing to each other, so they can run in any order. The
 * one process-wide object they touch is the DisplaySettings singleton, which is only compared with
 * itself.
 */
#include <kiv/Camera>
#include <kiv/DisplaySettings>
#include <kiv/FrameStamp>
#include <kiv/RenderInfo>
#include <kiv/State>

#include <gtest/gtest.h>

TEST(DisplaySettings, Defaults)
{
    kiv::ref_ptr<kiv::DisplaySettings> ds = new kiv::DisplaySettings;
    EXPECT_FALSE(ds->getStereo());
    EXPECT_EQ(ds->getStereoMode(), kiv::DisplaySettings::QUAD_BUFFER);
    EXPECT_FLOAT_EQ(ds->getEyeSeparation(), 0.05f);
    EXPECT_FLOAT_EQ(ds->getScreenDistance(), 0.5f);
    EXPECT_EQ(ds->getDisplayType(), kiv::DisplaySettings::MONITOR);
    EXPECT_EQ(ds->getSplitStereoHorizontalSeparation(), 42);
    EXPECT_EQ(ds->getSplitStereoVerticalSeparation(), 42);
    EXPECT_EQ(ds->getSplitStereoHorizontalEyeMapping(), kiv::DisplaySettings::LEFT_EYE_LEFT_VIEWPORT);
    EXPECT_EQ(ds->getSplitStereoVerticalEyeMapping(), kiv::DisplaySettings::LEFT_EYE_TOP_VIEWPORT);
    EXPECT_TRUE(ds->getSplitStereoAutoAdjustAspectRatio());
    EXPECT_EQ(ds->getMinimumNumStencilBits(), 0u);
    EXPECT_EQ(ds->getMinimumNumAlphaBits(), 0u);
    EXPECT_FALSE(ds->getStencilBuffer());
    EXPECT_FALSE(ds->getAlphaBuffer());
    EXPECT_FALSE(ds->getAccumBuffer());
    EXPECT_EQ(ds->getNumMultiSamples(), 0u);
    EXPECT_TRUE(ds->getDoubleBuffer());
    EXPECT_TRUE(ds->getDepthBuffer());
}

TEST(DisplaySettings, EnumValues)
{
    using DS = kiv::DisplaySettings;
    // The position in this list is the expected number, so CHECKERBOARD must be 8. Inserting or
    // reordering an enumerator shifts the later ones and fails here; a new one at the end needs
    // both an entry and a higher loop bound.
    const int modes[] = {DS::QUAD_BUFFER, DS::ANAGLYPHIC, DS::HORIZONTAL_SPLIT, DS::VERTICAL_SPLIT, DS::LEFT_EYE,
                         DS::RIGHT_EYE, DS::HORIZONTAL_INTERLACE, DS::VERTICAL_INTERLACE, DS::CHECKERBOARD};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(modes[i], i);
    EXPECT_EQ(int(DS::HEAD_MOUNTED_DISPLAY), 3);
    EXPECT_EQ(int(DS::LEFT_EYE_RIGHT_VIEWPORT), 1);
    EXPECT_EQ(int(DS::LEFT_EYE_BOTTOM_VIEWPORT), 1);
}

TEST(DisplaySettings, OutOfRangeStereoModeIsKept)
{
    kiv::ref_ptr<kiv::DisplaySettings> ds = new kiv::DisplaySettings;
    // 11 lies past CHECKERBOARD (8) but still fits the four bits the enum needs, so the cast is
    // well defined. The setter must store it as given, neither clamping it nor falling back to a
    // default.
    ds->setStereoMode(kiv::DisplaySettings::StereoMode(11));
    EXPECT_EQ(int(ds->getStereoMode()), 11);
}

TEST(DisplaySettings, CopyMergeAndReset)
{
    kiv::ref_ptr<kiv::DisplaySettings> a = new kiv::DisplaySettings;
    a->setStereo(true);
    a->setStereoMode(kiv::DisplaySettings::ANAGLYPHIC);
    a->setEyeSeparation(0.07f);
    a->setMinimumNumStencilBits(4);
    kiv::ref_ptr<kiv::DisplaySettings> copy = new kiv::DisplaySettings(*a);
    EXPECT_TRUE(copy->getStereo());
    EXPECT_EQ(copy->getStereoMode(), kiv::DisplaySettings::ANAGLYPHIC);
    EXPECT_FLOAT_EQ(copy->getEyeSeparation(), 0.07f);

    kiv::ref_ptr<kiv::DisplaySettings> b = new kiv::DisplaySettings;
    b->setMinimumNumStencilBits(8);
    b->setMinimumNumAlphaBits(1);
    // Stencil bits go from 4 to 8 and alpha bits from 0 to 1, the larger request each time. Stereo
    // is on in a and off in b, and b's default must not switch it off.
    a->merge(*b);
    EXPECT_EQ(a->getMinimumNumStencilBits(), 8u);
    EXPECT_EQ(a->getMinimumNumAlphaBits(), 1u);
    EXPECT_TRUE(a->getStereo());

    a->setDefaults();
    EXPECT_FALSE(a->getStereo());
    EXPECT_EQ(a->getMinimumNumStencilBits(), 0u);
    EXPECT_EQ(kiv::DisplaySettings::instance(), kiv::DisplaySettings::instance());
}

TEST(FrameStamp, StartsAtZeroAndCopies)
{
    kiv::ref_ptr<kiv::FrameStamp> fs = new kiv::FrameStamp;
    EXPECT_EQ(fs->getFrameNumber(), 0u);
    EXPECT_DOUBLE_EQ(fs->getReferenceTime(), 0.0);
    EXPECT_DOUBLE_EQ(fs->getSimulationTime(), 0.0);
    fs->setFrameNumber(12);
    fs->setReferenceTime(1.25);
    fs->setSimulationTime(3.5);
    // The three values differ from zero and from each other, so a copy that skips or swaps a field
    // is caught.
    kiv::ref_ptr<kiv::FrameStamp> copy = new kiv::FrameStamp(*fs);
    EXPECT_EQ(copy->getFrameNumber(), 12u);
    EXPECT_DOUBLE_EQ(copy->getReferenceTime(), 1.25);
    EXPECT_DOUBLE_EQ(copy->getSimulationTime(), 3.5);
}

TEST(RenderInfo, CameraStackStateAndCopies)
{
    kiv::RenderInfo empty;
    EXPECT_EQ(empty.getState(), nullptr);
    EXPECT_EQ(empty.getView(), nullptr);
    EXPECT_EQ(empty.getContextID(), 0u);
    EXPECT_EQ(empty.getCurrentCamera(), nullptr);
    empty.popCamera();   // harmless on an empty stack
    EXPECT_TRUE(empty.getCameraStack().empty());

    kiv::ref_ptr<kiv::State> state = new kiv::State;
    // Any ID but 0 will do, since 0 is what a RenderInfo without a State reports.
    state->setContextID(5);
    kiv::RenderInfo info(state.get(), nullptr);
    EXPECT_EQ(info.getContextID(), 5u);

    kiv::ref_ptr<kiv::Camera> outerCamera = new kiv::Camera;
    kiv::ref_ptr<kiv::Camera> innerCamera = new kiv::Camera;
    kiv::Camera* outer = outerCamera.get();
    kiv::Camera* inner = innerCamera.get();
    info.pushCamera(outer);
    info.pushCamera(inner);
    EXPECT_EQ(info.getCurrentCamera(), inner);

    kiv::ref_ptr<kiv::Referenced> user = new kiv::DisplaySettings;
    info.setUserData(user.get());
    kiv::RenderInfo copy(info);
    EXPECT_EQ(copy.getState(), state.get());
    EXPECT_EQ(copy.getUserData(), user.get());
    EXPECT_EQ(copy.getCameraStack().size(), 2u);

    info.popCamera();
    EXPECT_EQ(info.getCurrentCamera(), outer);
    EXPECT_EQ(copy.getCurrentCamera(), inner) << "copies have their own camera stack";

    // The copy keeps the state alive.
    kiv::State* raw = state.get();
    // Both other holders let go before the checks, so getContextID() below reads through the
    // copy's own reference. The raw pointer is kept only to compare addresses.
    state = nullptr;
    info.setState(nullptr);
    EXPECT_EQ(copy.getState(), raw);
    EXPECT_EQ(copy.getContextID(), 5u);
    copy = empty;
    EXPECT_EQ(copy.getState(), nullptr);
}
