// The state tracker without GL: a recording State logs the calls it would make.
#include "RecordingState.h"
#include "NotifyCapture.h"

#include <kiv/RefMatrix>
#include <kiv/State>
#include <kiv/StateSet>

#include <gtest/gtest.h>

#include <sstream>

using kiv::StateAttribute;
using kiv::StateSet;
using kiv::ref_ptr;
using kivtest::CallLog;
using kivtest::RecordingState;
using kivtest::ValueAttribute;

namespace {

// The value is spelled out in both log strings below, because RecordingState logs a mode in
// hexadecimal. Changing the mode here means changing kEnable and kDisable with it.
const GLenum kMode = GL_LIGHTING;            // 0xb50
const char* kEnable = "enable 0xb50";
const char* kDisable = "disable 0xb50";

// Fixture that gives each test a fresh tracker and an empty log. Tests push sets, call apply() and
// compare what take() returns with the exact calls expected, in order.
class StateTrackerTest : public ::testing::Test
{
    protected:
        void SetUp() override
        {
            // The log is reached through a free function, not through the tracker, so entries from
            // an earlier test would otherwise show up in this one.
            kivtest::attributeLog().clear();
            state = new RecordingState;
        }
        void TearDown() override { kivtest::attributeLog().clear(); }

        // Makes a set holding kMode alone. The raw pointer returned stays valid until the fixture
        // is destroyed, because keep holds a reference to the set.
        StateSet* modeSet(StateAttribute::GLModeValue value)
        {
            StateSet* ss = new StateSet;
            ss->setMode(kMode, value);
            keep.push_back(ss);
            return ss;
        }

        // Every ValueAttribute is tracked under the type POLYGONMODE, whatever its name, so sets
        // made here compete for one slot. The name and number serve to tell in the log which one
        // won. The last argument carries OVERRIDE and PROTECTED bits; OFF means neither.
        StateSet* attributeSet(const std::string& name, int v, StateAttribute::OverrideValue value = StateAttribute::OFF)
        {
            StateSet* ss = new StateSet;
            ss->setAttribute(new ValueAttribute(name, v), value);
            keep.push_back(ss);
            return ss;
        }

        ref_ptr<RecordingState> state;
        std::vector<ref_ptr<StateSet> > keep;
};

// Plain unsigned copies, so that combinations such as ON | OVR can stand in the braced value lists
// of the case tables without casts.
const unsigned ON = StateAttribute::ON;
const unsigned OFF = StateAttribute::OFF;
const unsigned OVR = StateAttribute::OVERRIDE;
const unsigned PROT = StateAttribute::PROTECTED;

// One stack of mode values and the mode GL must end up with. The table serves two tests, and
// values must not be empty because one of them takes its last element.
struct StackCase
{
    const char* name;
    std::vector<unsigned> values;   // pushed bottom to top
    bool expectEnabled;
};

// The override rules: an OVERRIDE value lower in the stack wins over later values unless those
// are PROTECTED.
const StackCase kStackCases[] = {
    {"single on", {ON}, true},
    {"later off wins", {ON, OFF}, false},
    {"lower override beats later", {ON | OVR, OFF}, true},
    {"protected beats lower override", {ON | OVR, OFF | PROT}, false},
    {"lower override beats later override", {ON | OVR, OFF | OVR}, true},
    {"override carried through plain values", {OFF | OVR, ON, ON, ON}, false},
    {"protected above carried override", {OFF | OVR, ON, ON | PROT}, true},
    {"override above plain", {ON, OFF | OVR, ON}, false},
};

TEST_F(StateTrackerTest, ModeStackFollowsOverrideRules)
{
    for (const StackCase& c : kStackCases)
    {
        SCOPED_TRACE(c.name);
        // A new tracker has applied nothing yet, so a case that ends in "off" also produces a
        // call. Reusing the tracker would drop the call whenever two neighbouring cases end with
        // the same value.
        state = new RecordingState;
        kivtest::attributeLog().clear();
        for (unsigned v : c.values) state->pushStateSet(modeSet(v));
        state->apply();
        // Exactly one entry is expected, however many sets were pushed: the stack is resolved
        // first and the result sent once. For {OFF | OVR, ON, ON | PROT} the override carries OFF
        // past the second set, the protected third one wins, and the log holds a single enable.
        EXPECT_EQ(state->take(), CallLog{c.expectEnabled ? kEnable : kDisable});
        EXPECT_EQ(state->getLastAppliedMode(kMode), c.expectEnabled);
    }
}

// Pushes all values but the last and hands the last to apply(set). The outcome must match the
// pushed stack from the previous test, while the stack itself keeps its depth.
TEST_F(StateTrackerTest, ApplyOnTopFollowsTheSameRulesAsPushing)
{
    for (const StackCase& c : kStackCases)
    {
        SCOPED_TRACE(c.name);
        state = new RecordingState;
        kivtest::attributeLog().clear();
        // Written as i + 1 < size() so that no unsigned subtraction is needed. With a single value
        // the loop does not run, and the set is applied on top of an empty stack.
        for (size_t i = 0; i + 1 < c.values.size(); ++i) state->pushStateSet(modeSet(c.values[i]));
        const unsigned int depth = state->getStateSetStackSize();
        state->apply(modeSet(c.values.back()));
        EXPECT_EQ(state->getStateSetStackSize(), depth);
        EXPECT_EQ(state->getLastAppliedMode(kMode), c.expectEnabled);
    }
}

TEST_F(StateTrackerTest, AttributeStackFollowsOverrideRules)
{
    struct AttributeCase { const char* name; std::vector<unsigned> values; const char* expect; };
    const AttributeCase cases[] = {
        {"top wins", {OFF, OFF}, "apply a1=1"},
        {"lower override wins", {OVR, OFF}, "apply a0=0"},
        {"protected beats override", {OVR, PROT}, "apply a1=1"},
        {"override carried", {OVR, OFF, OFF}, "apply a0=0"},
    };
    for (const AttributeCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        state = new RecordingState;
        kivtest::attributeLog().clear();
        // Name and value both come from the position, so the log entry tells which set won: for
        // {OVR, OFF, OFF} the bottom one does, giving "apply a0=0" and no mention of a1 or a2.
        for (size_t i = 0; i < c.values.size(); ++i)
            state->pushStateSet(attributeSet("a" + std::to_string(i), static_cast<int>(i), c.values[i]));
        state->apply();
        EXPECT_EQ(state->take(), CallLog{c.expect});
    }
}

// Each of the four applies changes the mode: on, off, on again from the set underneath, and
// finally off because an empty stack falls back to the mode's default.
TEST_F(StateTrackerTest, PopRestoresWhatLiesBelowThenTheDefault)
{
    state->pushStateSet(modeSet(ON));
    state->apply();
    state->pushStateSet(modeSet(OFF));
    state->apply();
    state->popStateSet();
    state->apply();
    state->popStateSet();
    state->apply();
    EXPECT_EQ(state->take(), (CallLog{kEnable, kDisable, kEnable, kDisable}));
    EXPECT_EQ(state->getStateSetStackSize(), 0u);
}

TEST_F(StateTrackerTest, OnlyChangedValuesReachGL)
{
    StateSet* on = modeSet(ON);
    on->setAttribute(new ValueAttribute("a", 1));
    state->pushStateSet(on);
    state->apply();
    // Within one apply, attributes are sent before modes. Expected logs throughout these tests
    // depend on that order.
    EXPECT_EQ(state->take(), (CallLog{"apply a=1", kEnable}));

    // Applying again, pushing the same set again, or a different set with the same value: no call.
    state->apply();
    state->pushStateSet(on);
    state->apply();
    state->pushStateSet(modeSet(ON));
    state->apply();
    // The stack holds the first set twice and the other one above. Two pops leave a single entry
    // with the same values, so the apply that follows has nothing to send.
    state->popStateSet();
    state->popStateSet();
    state->apply();
    EXPECT_TRUE(state->take().empty());

    // A different attribute object is a change even with equal content (identity is tracked).
    state->pushStateSet(attributeSet("a", 1));
    state->apply();
    EXPECT_EQ(state->take(), CallLog{"apply a=1"});
}

TEST_F(StateTrackerTest, ApplyWithSetOnTopDoesNotPushAndIsRevertedByTheNextApply)
{
    state->pushStateSet(modeSet(ON));
    state->apply();
    // take() empties the log as well as returning it. Calling it for its side effect keeps the
    // setup calls out of the checks below.
    state->take();

    StateSet* top = modeSet(OFF);
    top->setAttribute(new ValueAttribute("top", 7));
    state->apply(top);
    EXPECT_EQ(state->getStateSetStackSize(), 1u);
    // The stack still has one entry, yet both values of the set on top reached GL: its OFF wins
    // over the ON below, and its attribute fills a slot the stack leaves empty.
    EXPECT_EQ(state->take(), (CallLog{"apply top=7", kDisable}));

    // The same set on top again: GL already matches.
    state->apply(top);
    EXPECT_TRUE(state->take().empty());

    // The stack alone again: the mode reverts and the attribute goes back to its default.
    state->apply();
    EXPECT_EQ(state->take(), (CallLog{"apply default=0", kEnable}));
    // A null set on top means the stack alone, so right after a plain apply() it has nothing to
    // do.
    state->apply(nullptr);
    EXPECT_TRUE(state->take().empty());
}

// Going from one set on top to another must not pass through the stack's own state. Both sets turn
// the mode on, so no disable and enable pair appears, and the attribute goes from a to b without
// its default in between.
TEST_F(StateTrackerTest, SiblingSetsOnTopChangeOnlyWhatDiffers)
{
    StateSet* a = attributeSet("a", 1);
    a->setMode(kMode, ON);
    StateSet* b = attributeSet("b", 2);
    b->setMode(kMode, ON);
    state->apply(a);
    state->take();
    state->apply(b);
    EXPECT_EQ(state->take(), CallLog{"apply b=2"});
}

TEST_F(StateTrackerTest, InsertAndRemoveAtAPosition)
{
    StateSet* a = modeSet(ON);
    StateSet* b = modeSet(ON);
    state->pushStateSet(a);
    state->pushStateSet(b);
    state->apply();
    state->take();

    // An OVERRIDE set inserted beneath both takes effect over them.
    StateSet* bin = modeSet(OFF | OVR);
    // Inserting at the bottom moves both sets up and changes what they resolve to: OFF | OVERRIDE
    // now has to be carried through two plain ON values that were worked out before it was there.
    state->insertStateSet(0, bin);
    ASSERT_EQ(state->getStateSetStackSize(), 3u);
    EXPECT_EQ(state->getStateSetStack()[0], bin);
    EXPECT_EQ(state->getStateSetStack()[1], a);
    EXPECT_EQ(state->getStateSetStack()[2], b);
    state->apply();
    EXPECT_EQ(state->take(), CallLog{kDisable});

    // With the override gone, the values above must be worked out again, or the mode would stay
    // off although both remaining sets say ON.
    state->removeStateSet(0);
    ASSERT_EQ(state->getStateSetStackSize(), 2u);
    EXPECT_EQ(state->getStateSetStack()[0], a);
    state->apply();
    EXPECT_EQ(state->take(), CallLog{kEnable});

    // A middle position and one past the top (which pushes).
    StateSet* mid = modeSet(OFF);
    state->insertStateSet(1, mid);
    EXPECT_EQ(state->getStateSetStack()[1], mid);
    StateSet* top = modeSet(OFF);
    kivtest::NotifyCapture capture;
    // The stack holds three sets here, so position 10 lies past the top. The call warns, but the
    // set is still added as the new top and not dropped.
    state->insertStateSet(10, top);
    EXPECT_EQ(capture.count(kiv::WARN, "State::insertStateSet(10)"), 1);
    EXPECT_EQ(state->getStateSetStack().back(), top);
    state->popStateSet();
    // After the pop this removes mid, leaving a and b. Both say ON, which is what GL got last, and
    // no apply ran in between, so the inserted OFF sets leave no trace in the log.
    state->removeStateSet(1);
    state->apply();
    EXPECT_TRUE(state->take().empty());
    EXPECT_EQ(state->getStateSetStackSize(), 2u);
}

TEST_F(StateTrackerTest, BadStackOperationsWarnAndKeepTheStack)
{
    kivtest::NotifyCapture capture;
    // Popping an empty stack warns and changes nothing, so the push that follows starts from size
    // 0. Removing position 3 from a stack of one is refused the same way.
    state->popStateSet();
    EXPECT_EQ(capture.count(kiv::WARN, "State::popStateSet()"), 1);
    state->pushStateSet(modeSet(ON));
    state->removeStateSet(3);
    EXPECT_EQ(capture.count(kiv::WARN, "State::removeStateSet(3)"), 1);
    EXPECT_EQ(state->getStateSetStackSize(), 1u);

    // A null set is an empty entry that pops like any other.
    state->pushStateSet(nullptr);
    EXPECT_EQ(state->getStateSetStackSize(), 2u);
    // Popping to a size above the current one leaves the stack as it is: with two entries a target
    // of 5 pops none, while a target of 0 pops both, the null one included.
    state->popStateSetStackToSize(5);
    EXPECT_EQ(state->getStateSetStackSize(), 2u);
    state->popStateSetStackToSize(0);
    EXPECT_EQ(state->getStateSetStackSize(), 0u);
}

TEST_F(StateTrackerTest, UnsetStateRevertsToGlobalDefaults)
{
    // The default also decides what an empty stack sends the first time. With it set to true the
    // first apply enables the mode, where the built-in default of this mode would be off.
    state->setGlobalDefaultModeValue(kMode, true);
    state->apply();
    EXPECT_EQ(state->take(), CallLog{kEnable});

    state->pushStateSet(modeSet(OFF));
    state->apply();
    state->popStateSet();
    state->apply();
    EXPECT_EQ(state->take(), (CallLog{kDisable, kEnable}));

    // An attribute reverts to the global default when one is set, else to a default-constructed one.
    ref_ptr<ValueAttribute> positioned = new ValueAttribute("positioned", 5);
    state->pushStateSet(attributeSet("a", 1));
    state->apply();
    state->popStateSet();
    state->apply();
    // Set after the first revert, so that one log shows both fallbacks: a went back to a
    // default-constructed attribute, while b goes back to this one.
    state->setGlobalDefaultAttribute(positioned.get());
    state->pushStateSet(attributeSet("b", 2));
    state->apply();
    state->popStateSet();
    state->apply();
    EXPECT_EQ(state->take(), (CallLog{"apply a=1", "apply default=0", "apply b=2", "apply positioned=5"}));
    EXPECT_EQ(state->getGlobalDefaultAttribute(StateAttribute::POLYGONMODE), positioned.get());
}

// The default that replaces a numbered attribute must carry the same number. Number 3 with value 9
// has to revert to number 3 with value 0; a default for another number would leave the value 9 in
// GL.
TEST_F(StateTrackerTest, DefaultsKeepTheMemberOfNumberedAttributes)
{
    ref_ptr<StateSet> ss = new StateSet;
    ss->setAttribute(new kivtest::NumberedAttribute(3, 9));
    state->pushStateSet(ss.get());
    state->apply();
    state->popStateSet();
    state->apply();
    EXPECT_EQ(state->take(), (CallLog{"apply light3=9", "apply light3=0"}));
}

// The haveApplied calls record a value as current without sending it. The pushed set then names
// the very same attribute object and mode value, so apply() finds nothing to do.
TEST_F(StateTrackerTest, HaveAppliedPreventsRedundantCalls)
{
    ref_ptr<ValueAttribute> attr = new ValueAttribute("behind", 3);
    state->haveAppliedAttribute(attr.get());
    state->haveAppliedMode(kMode, ON);
    ref_ptr<StateSet> ss = new StateSet;
    ss->setAttribute(attr.get());
    ss->setMode(kMode, ON);
    state->pushStateSet(ss.get());
    state->apply();
    EXPECT_TRUE(state->take().empty());
    EXPECT_EQ(state->getLastAppliedAttribute(StateAttribute::POLYGONMODE), attr.get());

    // Changed behind the tracker's back to something unknown: sent again.
    state->haveAppliedAttribute(StateAttribute::POLYGONMODE);
    state->haveAppliedMode(kMode);
    state->apply();
    EXPECT_EQ(state->take(), (CallLog{"apply behind=3", kEnable}));
}

TEST_F(StateTrackerTest, PositionedAttributeProtocol)
{
    // apply behind the tracker's back, tell it, make it the default: later pops restore it
    // without applying it again.
    ref_ptr<ValueAttribute> light = new ValueAttribute("light", 1);
    // This call goes round the tracker and writes the single "apply light=1" entry expected below.
    // Without the haveAppliedAttribute call that follows, the empty-stack apply() would send the
    // default a second time.
    light->apply(*state);
    state->haveAppliedAttribute(light.get());
    state->setGlobalDefaultAttribute(light.get());
    state->apply();
    EXPECT_EQ(state->take(), CallLog{"apply light=1"});

    state->pushStateSet(attributeSet("other", 2));
    state->apply();
    state->popStateSet();
    state->apply();
    EXPECT_EQ(state->take(), (CallLog{"apply other=2", "apply light=1"}));
}

// applyMode and applyAttribute act at once and return whether a call was needed: true the first
// time, false when repeated with the same value.
TEST_F(StateTrackerTest, ImmediateApplyIsRecordedAndRevertedByTheNextApply)
{
    state->pushStateSet(modeSet(ON));
    state->apply();
    state->take();

    EXPECT_TRUE(state->applyMode(kMode, false));
    EXPECT_FALSE(state->applyMode(kMode, false));
    ref_ptr<ValueAttribute> viewport = new ValueAttribute("viewport", 4);
    EXPECT_TRUE(state->applyAttribute(viewport.get()));
    EXPECT_FALSE(state->applyAttribute(viewport.get()));
    EXPECT_EQ(state->take(), (CallLog{kDisable, "apply viewport=4"}));

    // The stack did not change since the last apply, yet values set directly must still be undone.
    // The mode returns to the ON of the stack; the attribute is not in the stack, so it returns to
    // its default.
    state->apply();
    EXPECT_EQ(state->take(), (CallLog{"apply default=0", kEnable}));
}

TEST_F(StateTrackerTest, TextureUnitAttributesActivateTheirUnitOnce)
{
    ref_ptr<StateSet> ss = new StateSet;
    // This variant also turns on the texture mode that goes with the attribute, here on unit 1.
    // The attribute for unit 2 is set without modes, so no enable is expected there.
    ss->setTextureAttributeAndModes(1, new kivtest::TexValueAttribute("t1", 1));
    ss->setTextureAttribute(2, new kivtest::TexValueAttribute("t2", 2));
    state->pushStateSet(ss.get());
    state->apply();
    // Attributes of all units go first and texture modes after them, which is why unit 1 is
    // selected a second time before its enable.
    EXPECT_EQ(state->take(), (CallLog{"unit 1", "apply tex t1=1", "unit 2", "apply tex t2=2", "unit 1", "enable 0xde1"}));
    EXPECT_TRUE(state->getLastAppliedTextureMode(1, GL_TEXTURE_2D));
    EXPECT_FALSE(state->getLastAppliedTextureMode(0, GL_TEXTURE_2D));

    // Selecting the unit that is already active succeeds without a call. The return value tells
    // whether the unit is active, not whether anything was sent.
    EXPECT_TRUE(state->setActiveTextureUnit(1));
    EXPECT_TRUE(state->setActiveTextureUnit(1));
    EXPECT_EQ(state->take(), CallLog{});   // still unit 1 from the mode
    EXPECT_EQ(state->getActiveTextureUnit(), 1u);

    state->popStateSet();
    state->apply();
    // Unit 1 is still active, so the first default needs no unit call. The switches to unit 2 and
    // back follow the same attributes-then-modes order as above.
    EXPECT_EQ(state->take(), (CallLog{"apply tex default=0", "unit 2", "apply tex default=0", "unit 1", "disable 0xde1"}));

    // A unit the context cannot select is not applied at all.
    state->multitexture = false;
    kivtest::NotifyCapture capture;
    ref_ptr<kivtest::TexValueAttribute> t3 = new kivtest::TexValueAttribute("t3", 3);
    // Unit 1 is active at this point. Going on after the failed selection would put t3 on unit 1,
    // so the call returns false and logs nothing.
    EXPECT_FALSE(state->applyTextureAttribute(3, t3.get()));
    EXPECT_EQ(capture.count(kiv::WARN, "setActiveTextureUnit(3)"), 1);
    EXPECT_EQ(state->take(), CallLog{});
}

// The two dirty calls are separate. Forgetting the modes resends the enable but not the attribute,
// and forgetting the attributes does the reverse.
TEST_F(StateTrackerTest, DirtyAllResendsTheCurrentValues)
{
    StateSet* ss = attributeSet("a", 1);
    ss->setMode(kMode, ON);
    state->pushStateSet(ss);
    state->apply();
    state->take();
    state->dirtyAllModes();
    state->apply();
    EXPECT_EQ(state->take(), CallLog{kEnable});
    state->dirtyAllAttributes();
    state->apply();
    EXPECT_EQ(state->take(), CallLog{"apply a=1"});
}

// A mode marked as not valid is held back on both routes to GL: from the stack through apply() and
// directly through applyMode(), which returns false.
TEST_F(StateTrackerTest, InvalidModesNeverReachGL)
{
    state->setModeValidity(kMode, false);
    EXPECT_FALSE(state->getModeValidity(kMode));
    state->pushStateSet(modeSet(ON));
    state->apply();
    EXPECT_FALSE(state->applyMode(kMode, true));
    EXPECT_TRUE(state->take().empty());
}

TEST_F(StateTrackerTest, ResetForgetsTheStackAndWhatWasApplied)
{
    StateSet* ss = attributeSet("a", 1);
    ss->setMode(kMode, ON);
    state->pushStateSet(ss);
    state->apply();
    state->take();
    state->reset();
    EXPECT_EQ(state->getStateSetStackSize(), 0u);
    EXPECT_EQ(state->getLastAppliedAttribute(StateAttribute::POLYGONMODE), nullptr);
    // What was applied is forgotten, but not which types and modes have been in use. An apply on
    // the empty stack therefore still sends their defaults; otherwise GL would keep a=1 and the
    // enabled mode.
    state->apply();
    EXPECT_EQ(state->take(), (CallLog{"apply default=0", kDisable}));
}

TEST_F(StateTrackerTest, SetsChangedOrReleasedWhilePushedPopCleanly)
{
    // Held by a local pointer and not added to keep, so that clearing the pointer below gives up
    // the test's last reference while the set is still on the stack.
    ref_ptr<StateSet> ss = new StateSet;
    ss->setAttribute(new ValueAttribute("a", 1));
    ss->setMode(kMode, ON);
    state->pushStateSet(ss.get());
    state->apply();
    // The set loses its contents while pushed; popping still removes exactly what it pushed.
    ss->clear();
    ss = nullptr;
    state->popStateSet();
    state->apply();
    EXPECT_EQ(state->take(), (CallLog{"apply a=1", kEnable, "apply default=0", kDisable}));
}

// Captures what the stack resolves to without any apply() having run, so the values come from the
// stack and not from what GL was last sent.
TEST_F(StateTrackerTest, CaptureCurrentStateCopiesTheEffectiveValues)
{
    state->pushStateSet(modeSet(ON | OVR));
    state->pushStateSet(modeSet(OFF));
    state->pushStateSet(attributeSet("a", 1));
    ref_ptr<StateSet> captured = new StateSet;
    // A leftover in the target. The capture has to replace the old contents, so this mode reads
    // INHERIT afterwards, which is what getMode gives for a mode the set does not hold.
    captured->setMode(GL_FOG, ON);
    state->captureCurrentState(*captured);
    // The override from the bottom set beats the later OFF, and its OVERRIDE bit is copied along
    // with the value.
    EXPECT_EQ(captured->getMode(kMode), ON | OVR);
    EXPECT_EQ(captured->getMode(GL_FOG), static_cast<unsigned>(StateAttribute::INHERIT));
    ASSERT_NE(captured->getAttribute(StateAttribute::POLYGONMODE), nullptr);
    EXPECT_EQ(captured->getAttribute(StateAttribute::POLYGONMODE)->getName(), "a");
}

// Unlike modes and attributes, matrices are sent again even when the same object is applied twice:
// the log shows two equal projection loads.
TEST_F(StateTrackerTest, MatricesAreLoadedOnEveryCallAndKept)
{
    ref_ptr<kiv::RefMatrixd> projection = new kiv::RefMatrixd(kiv::Matrixd::translate(2.0, 0.0, 0.0));
    state->applyProjectionMatrix(projection.get());
    state->applyProjectionMatrix(projection.get());
    // One reference is this test's pointer and one is the tracker's. Applying the same matrix
    // twice must not leave an extra reference behind.
    EXPECT_EQ(projection->referenceCount(), 2);
    // A translation sits in the last row of these matrices, so x is element (3, 0) and z is
    // element (3, 2).
    EXPECT_EQ(state->getProjectionMatrix()(3, 0), 2.0);

    {
        ref_ptr<kiv::RefMatrixd> modelView = new kiv::RefMatrixd(kiv::Matrixd::translate(5.0, 0.0, 0.0));
        state->applyModelViewMatrix(modelView.get());
    }
    // The tracker keeps the matrix alive after the caller drops it.
    EXPECT_EQ(state->getModelViewMatrix()(3, 0), 5.0);
    // A null matrix stands for the identity and is still loaded, which gives the "load modelview
    // 0" entry.
    state->applyModelViewMatrix(nullptr);
    EXPECT_TRUE(state->getModelViewMatrix().isIdentity());
    EXPECT_EQ(state->take(), (CallLog{"load projection 2", "load projection 2", "load modelview 5", "load modelview 0"}));

    ref_ptr<kiv::RefMatrixd> view = new kiv::RefMatrixd(kiv::Matrixd::translate(0.0, 0.0, -3.0));
    state->setInitialViewMatrix(view.get());
    EXPECT_EQ(state->getInitialViewMatrix()(3, 2), -3.0);
    // The inverse is kept in step when the initial view is set: moving by -3 along z inverts to
    // +3.
    EXPECT_DOUBLE_EQ(state->getInitialInverseViewMatrix()(3, 2), 3.0);
}

// Counts how often the tracker reports that its dynamic objects are finished.
struct CountingCallback : public kiv::State::DynamicObjectRenderingCompletedCallback
{
    void completed(kiv::State*) override { ++calls; }
    int calls = 0;
};

TEST_F(StateTrackerTest, DynamicObjectCountCallsBackWhenReachingZero)
{
    ref_ptr<CountingCallback> cb = new CountingCallback;
    state->setDynamicObjectRenderingCompletedCallback(cb.get());
    state->setDynamicObjectCount(2);
    state->decrementDynamicObjectCount();
    EXPECT_EQ(cb->calls, 0);
    state->decrementDynamicObjectCount();
    EXPECT_EQ(cb->calls, 1);
    // The count is already 0 and is unsigned, so a plain decrement would wrap to a huge value. It
    // stays at 0 and the callback does not run again.
    state->decrementDynamicObjectCount();
    EXPECT_EQ(state->getDynamicObjectCount(), 0u);
    EXPECT_EQ(cb->calls, 1);
    // Setting the count to 0 runs the callback when the second argument asks for it, even though
    // the count was 0 before. Without that argument it does not.
    state->setDynamicObjectCount(0, true);
    EXPECT_EQ(cb->calls, 2);
    state->setDynamicObjectCount(0);
    EXPECT_EQ(cb->calls, 2);
}

TEST_F(StateTrackerTest, AbortFlagFromSetterOrExternalBool)
{
    EXPECT_FALSE(state->getAbortRendering());
    bool external = false;
    // The tracker keeps the address and reads the bool at each query: changing external below
    // shows up without another call. The bool must therefore live until the pointer is taken away
    // again.
    state->setAbortRenderingPtr(&external);
    EXPECT_FALSE(state->getAbortRendering());
    external = true;
    EXPECT_TRUE(state->getAbortRendering());
    state->setAbortRenderingPtr(nullptr);
    state->setAbortRendering(true);
    EXPECT_TRUE(state->getAbortRendering());
}

TEST_F(StateTrackerTest, ClientArraysCallGLOnlyOnChange)
{
    int data[4] = {0, 0, 0, 0};
    state->setVertexPointer(3, GL_FLOAT, 0, data);
    state->setVertexPointer(3, GL_FLOAT, 0, data);
    // The second identical call adds nothing to the log. In these entries the number after the
    // slash is the texture unit or attribute index, 0 for arrays that have none.
    EXPECT_EQ(state->take(), (CallLog{"enable array 0x8074/0", "pointer 0x8074/0 size 3 type 0x1406 stride 0 ptr " +
                                      std::to_string(reinterpret_cast<std::size_t>(data))}));

    // The same offset into another buffer is a different array.
    state->bindVertexBufferObject(7);
    state->bindVertexBufferObject(7);
    // GL ties an array to the buffer bound when the pointer is set. The null offset is the same
    // for buffers 7 and 8, but the pointer has to be sent for each. The array is already enabled,
    // so no enable is repeated.
    state->setVertexPointer(3, GL_FLOAT, 0, nullptr);
    state->bindVertexBufferObject(8);
    state->setVertexPointer(3, GL_FLOAT, 0, nullptr);
    EXPECT_EQ(state->take(), (CallLog{"bind 0x8892 7", "pointer 0x8074/0 size 3 type 0x1406 stride 0 ptr 0",
                                      "bind 0x8892 8", "pointer 0x8074/0 size 3 type 0x1406 stride 0 ptr 0"}));

    state->setTexCoordPointer(1, 2, GL_FLOAT, 8, nullptr);
    // Unit 1 is still the client's active unit, so disabling needs no "client unit" entry. The
    // second call finds the array off and sends nothing.
    state->disableTexCoordPointer(1);
    state->disableTexCoordPointer(1);
    state->disableVertexPointer();
    state->disableVertexPointer();
    EXPECT_EQ(state->take(), (CallLog{"client unit 1", "enable array 0x8078/1",
                                      "pointer 0x8078/1 size 2 type 0x1406 stride 8 ptr 0",
                                      "disable array 0x8078/1", "disable array 0x8074/0"}));

    // After raw GL calls the tracker resends everything; arrays it never touched since are
    // known to be off.
    state->dirtyAllVertexArrays();
    // Buffer 8 was bound before, yet the bind appears in the log again: dirtying the arrays also
    // forgets the buffer binding.
    state->bindVertexBufferObject(8);
    state->setVertexAttribPointer(2, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
    state->disableAllVertexArrays();
    // Texture coordinates are disabled on units 0 and 1 because unit 1 was used before the dirty
    // call left their state unknown. Attribute index 2 came into use after it, so indices 0 and 1
    // below it need no call.
    EXPECT_EQ(state->take(), (CallLog{"bind 0x8892 8", "enable array 0x0/2",
                                      "pointer 0x0/2 size 4 type 0x1406 stride 0 ptr 0",
                                      "disable array 0x8074/0", "disable array 0x8075/0", "disable array 0x8076/0",
                                      "disable array 0x845e/0", "disable array 0x8457/0",
                                      "client unit 0", "disable array 0x8078/0", "client unit 1", "disable array 0x8078/1",
                                      "disable array 0x0/2"}));
}

TEST_F(StateTrackerTest, OutOfRangeUnitsWarnInsteadOfAllocating)
{
    kivtest::NotifyCapture capture;
    ref_ptr<kivtest::TexValueAttribute> t = new kivtest::TexValueAttribute("t", 1);
    // A table grown to hold index 1 << 30 would need over a billion entries. Each of the three
    // calls has to refuse the number with one warning and make no GL call.
    EXPECT_FALSE(state->applyTextureAttribute(1u << 30, t.get()));
    state->setTexCoordPointer(1u << 30, 2, GL_FLOAT, 0, nullptr);
    state->setVertexAttribPointer(1u << 30, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    EXPECT_EQ(capture.count(kiv::WARN, "out of range"), 3);
    EXPECT_FALSE(state->applyAttribute(nullptr));
    EXPECT_EQ(capture.count(kiv::WARN, "null attribute"), 1);
    EXPECT_TRUE(state->take().empty());
}

}

namespace {

// Counts the observable stack operations: each public call is seen exactly once.
class CountingState : public kivtest::RecordingState
{
    public:
        // Public, so the test can read them directly. Each override raises its own counter and
        // then calls the base version, leaving the behaviour unchanged.
        int pushes = 0, pops = 0, applies = 0, appliesOnTop = 0, inserts = 0, removes = 0;

        void pushStateSet(const kiv::StateSet* ss) override { ++pushes; RecordingState::pushStateSet(ss); }
        void popStateSet() override { ++pops; RecordingState::popStateSet(); }
        void apply() override { ++applies; RecordingState::apply(); }
        // Both apply overloads are overridden. Overriding one alone would hide the other when
        // called through this class.
        void apply(const kiv::StateSet* ss) override { ++appliesOnTop; RecordingState::apply(ss); }
        void insertStateSet(unsigned int pos, const kiv::StateSet* ss) override { ++inserts; RecordingState::insertStateSet(pos, ss); }
        void removeStateSet(unsigned int pos) override { ++removes; RecordingState::removeStateSet(pos); }

    protected:
        // Protected, because the object is reference counted: it is deleted through its last
        // reference and cannot be placed on the stack.
        ~CountingState() override {}
};

// The public calls are virtual, so one implemented through another would be counted twice.
// apply(nullptr) must not pass through apply(), which keeps applies at 0, and reset() must empty
// the stack without popStateSet(), which keeps pops at 0.
TEST(StateObservationTest, EachPublicCallIsObservedOnce)
{
    ref_ptr<CountingState> state = new CountingState;
    ref_ptr<StateSet> a = new StateSet;
    ref_ptr<StateSet> b = new StateSet;
    state->pushStateSet(a.get());
    state->pushStateSet(b.get());
    state->insertStateSet(0, b.get());
    state->removeStateSet(0);
    state->apply(nullptr);
    state->apply(a.get());
    state->reset();
    EXPECT_EQ(state->pushes, 2);
    EXPECT_EQ(state->pops, 0);
    EXPECT_EQ(state->inserts, 1);
    EXPECT_EQ(state->removes, 1);
    EXPECT_EQ(state->appliesOnTop, 2);
    EXPECT_EQ(state->applies, 0);
    EXPECT_EQ(state->getStateSetStackSize(), 0u);
}

}

namespace {

// ---- review cases: wrap-around, positioned defaults, uniforms, resync, bad input -------------

TEST_F(StateTrackerTest, ApplySerialWrapDoesNotHideAChange)
{
    // A record applied on top in apply number 1 ...
    state->setApplySerial(0);
    state->apply(modeSet(ON));
    state->apply();
    EXPECT_EQ(state->take(), (CallLog{kEnable, kDisable}));

    // ... is changed again when the serial runs over: it must still reach GL.
    state->setApplySerial(0xFFFFFFFFull);
    // 0xFFFFFFFF is the highest 32-bit number, so the next apply steps past that range. If the
    // mode counted as handled because its stored number seemed to match, this change from off to
    // on would be lost and the log would be empty.
    state->pushStateSet(modeSet(ON));
    state->apply();
    EXPECT_EQ(state->take(), CallLog{kEnable});
}

// GL transforms a light position or an eye-space texture plane by the model-view matrix current
// when it is sent. Restoring such a default under a leaf's matrix would move it, so the matrix in
// force when the default was set has to be loaded around the call.
TEST_F(StateTrackerTest, PositionedDefaultIsRestoredUnderTheModelViewItWasSetUnder)
{
    ref_ptr<kiv::RefMatrixd> lightSpace = new kiv::RefMatrixd(kiv::Matrixd::translate(10.0, 0.0, 0.0));
    ref_ptr<kiv::RefMatrixd> leafSpace = new kiv::RefMatrixd(kiv::Matrixd::translate(50.0, 0.0, 0.0));

    // The positioning protocol: under the light's matrix, apply behind the tracker's back,
    // tell it, make it the default.
    ref_ptr<ValueAttribute> light = new ValueAttribute("light", 1);
    state->applyModelViewMatrix(lightSpace.get());
    light->apply(*state);
    state->haveAppliedAttribute(light.get());
    state->setGlobalDefaultAttribute(light.get());

    ref_ptr<kivtest::TexValueAttribute> texgen = new kivtest::TexValueAttribute("texgen", 1);
    EXPECT_TRUE(state->setActiveTextureUnit(1));
    texgen->apply(*state);
    state->haveAppliedTextureAttribute(1, texgen.get());
    state->setGlobalDefaultTextureAttribute(1, texgen.get());
    EXPECT_EQ(state->take(), (CallLog{"load modelview 10", "apply light=1", "unit 1", "apply tex texgen=1"}));

    // A leaf under another matrix replaces both; reverting puts the positioned ones back under
    // their own matrix and then reloads the leaf's.
    state->applyModelViewMatrix(leafSpace.get());
    ref_ptr<StateSet> leaf = attributeSet("other", 2);
    leaf->setTextureAttribute(1, new kivtest::TexValueAttribute("leaf", 2));
    state->apply(leaf.get());
    state->apply();
    // Each restored default makes its own round trip: load 10, apply, load 50 again, first for the
    // plain attribute and then for the texture one. Unit 1 has stayed active throughout, so no
    // unit entry appears.
    EXPECT_EQ(state->take(), (CallLog{"load modelview 50", "apply other=2", "apply tex leaf=2",
                                      "load modelview 10", "apply light=1", "load modelview 50",
                                      "load modelview 10", "apply tex texgen=1", "load modelview 50"}));
    // The tracker must hand back the leaf's own matrix object, not a copy and not the light's
    // matrix.
    EXPECT_EQ(state->getModelViewMatrixObject(), leafSpace.get());

    // Under an equal matrix nothing is reloaded.
    state->applyModelViewMatrix(new kiv::RefMatrixd(kiv::Matrixd::translate(10.0, 0.0, 0.0)));
    state->apply(leaf.get());
    state->apply();
    EXPECT_EQ(state->take(), (CallLog{"load modelview 10", "apply other=2", "apply tex leaf=2",
                                      "apply light=1", "apply tex texgen=1"}));
}

TEST_F(StateTrackerTest, UniformsAreSentOnlyWhenTheyChange)
{
    // Uniforms need a current program to go to. This makes the tracker act as if one had just been
    // applied.
    state->pretendProgramIsCurrent();

    // Uniforms seen once and gone do not cost anything later.
    for (int i = 0; i < 50; ++i)
    {
        ref_ptr<StateSet> seen = new StateSet;
        seen->addUniform(new kiv::Uniform(("u" + std::to_string(i)).c_str(), 1.0f));
        state->pushStateSet(seen.get());
        state->apply();
        state->popStateSet();
    }
    // Settles the state after the last pop; the take() that follows then discards all the entries
    // the loop made, so later checks start from an empty log.
    state->apply();
    state->take();

    ref_ptr<kiv::Uniform> scale = new kiv::Uniform("scale", 1.0f);
    ref_ptr<StateSet> root = new StateSet;
    root->addUniform(scale.get());
    state->pushStateSet(root.get());
    state->apply();
    EXPECT_EQ(state->take(), CallLog{"uniform scale=1"});

    ref_ptr<StateSet> a = new StateSet;
    a->addUniform(new kiv::Uniform("tint", 2.0f));
    ref_ptr<StateSet> b = new StateSet;
    b->addUniform(new kiv::Uniform("tint", 3.0f));
    state->apply(a.get());
    state->apply(b.get());
    state->apply(b.get());
    // The tint is no longer in any set, but a uniform has no default to revert to. The program
    // keeps 3, and nothing is sent.
    state->apply();
    EXPECT_EQ(state->take(), (CallLog{"uniform tint=2", "uniform tint=3"}));

    // A value changed in place is sent again, once.
    scale->set(4.0f);
    state->apply();
    state->apply();
    EXPECT_EQ(state->take(), CallLog{"uniform scale=4"});

    // A value on top of the stack's, then the stack's again.
    ref_ptr<StateSet> leaf = new StateSet;
    leaf->addUniform(new kiv::Uniform("scale", 5.0f));
    state->apply(leaf.get());
    state->apply();
    EXPECT_EQ(state->take(), (CallLog{"uniform scale=5", "uniform scale=4"}));

    // An OVERRIDE value below beats the one on top: what GL holds already, nothing is sent.
    root->addUniform(scale.get(), StateAttribute::ON | StateAttribute::OVERRIDE);
    // The set was already on the stack when its uniform gained the OVERRIDE bit. Popping and
    // pushing it makes the stack take it in with the new value. The program holds 4, the override
    // keeps 4 over the leaf's 5, and no call is needed.
    state->popStateSet();
    state->pushStateSet(root.get());
    state->apply(leaf.get());
    EXPECT_TRUE(state->take().empty());

    // A program applied again (perhaps relinked) gets every uniform of the stack.
    state->pretendProgramIsCurrent();
    state->apply();
    // The tint is not resent: no set on the stack holds it, and resending covers what the stack
    // resolves to, not all that was ever sent.
    EXPECT_EQ(state->take(), CallLog{"uniform scale=4"});
}

TEST_F(StateTrackerTest, DirtyAllModesAlsoForgetsTheActiveUnit)
{
    ref_ptr<StateSet> ss = new StateSet;
    ss->setTextureMode(1, GL_TEXTURE_2D, ON);
    state->pushStateSet(ss.get());
    state->apply();
    EXPECT_EQ(state->take(), (CallLog{"unit 1", "enable 0xde1"}));

    // Raw GL code enabled and disabled texture modes, on some unit of its choice.
    state->dirtyAllModes();
    state->apply();
    // Enabling a texture mode acts on the active unit. If the tracker still believed unit 1 was
    // active it would skip the unit call, and the enable could land on whichever unit the raw code
    // had left selected.
    EXPECT_EQ(state->take(), (CallLog{"unit 1", "enable 0xde1"}));
}

// INHERIT means that a set has no say about the mode. Such an entry, taken as a value, would hide
// the ON below it. setModeList puts one in directly, and the set is tried both pushed and applied
// on top.
TEST_F(StateTrackerTest, InheritEntriesInListsSetDirectlyAreIgnored)
{
    state->pushStateSet(modeSet(ON));
    ref_ptr<StateSet> inherit = new StateSet;
    StateSet::ModeList modes;
    modes[kMode] = StateAttribute::INHERIT;
    inherit->setModeList(modes);
    state->pushStateSet(inherit.get());
    state->apply();
    state->apply(inherit.get());
    EXPECT_EQ(state->take(), CallLog{kEnable});
    EXPECT_TRUE(state->getLastAppliedMode(kMode));
}

TEST_F(StateTrackerTest, MisdirectedAttributesAndBadPositionsWarn)
{
    kivtest::NotifyCapture capture;

    // A plain attribute handed to the texture-unit calls is tracked as a plain one.
    ref_ptr<ValueAttribute> plain = new ValueAttribute("plain", 1);
    // The attribute is still applied, so the call returns true, but no unit is selected: the log
    // shows the apply alone, and unit 2 has no record of it.
    EXPECT_TRUE(state->applyTextureAttribute(2, plain.get()));
    EXPECT_EQ(state->getLastAppliedAttribute(StateAttribute::POLYGONMODE), plain.get());
    EXPECT_EQ(state->getLastAppliedTextureAttribute(2, StateAttribute::POLYGONMODE), nullptr);
    state->haveAppliedTextureAttribute(3, plain.get());
    state->setGlobalDefaultTextureAttribute(3, plain.get());
    EXPECT_EQ(state->getGlobalDefaultTextureAttribute(3, StateAttribute::POLYGONMODE), nullptr);
    EXPECT_EQ(state->getGlobalDefaultAttribute(StateAttribute::POLYGONMODE), plain.get());
    EXPECT_EQ(capture.count(kiv::WARN, "non-texture attribute"), 3);
    EXPECT_EQ(state->take(), CallLog{"apply plain=1"});

    // Units beyond any context and positions beyond the top.
    ref_ptr<kivtest::TexValueAttribute> t = new kivtest::TexValueAttribute("t", 1);
    state->haveAppliedTextureAttribute(1u << 30, t.get());
    state->haveAppliedTextureAttribute(1u << 30, StateAttribute::TEXENV);
    state->haveAppliedTextureMode(1u << 30, GL_TEXTURE_2D, ON);
    state->haveAppliedTextureMode(1u << 30, GL_TEXTURE_2D);
    EXPECT_EQ(capture.count(kiv::WARN, "out of range"), 4);
    // The stack is empty, so 5 is past the top: the set is added with a warning. The insert at 1
    // below equals the stack size, which is a valid way to name the top, so the warning count
    // stays at 1.
    state->insertStateSet(5, modeSet(ON));
    EXPECT_EQ(capture.count(kiv::WARN, "State::insertStateSet(5)"), 1);
    EXPECT_EQ(state->getStateSetStackSize(), 1u);
    state->insertStateSet(1, modeSet(ON));
    EXPECT_EQ(capture.count(kiv::WARN, "State::insertStateSet"), 1);
    EXPECT_EQ(state->getStateSetStackSize(), 2u);
}

}

namespace {

// Random stacks of sets mixing plain, OVERRIDE and PROTECTED values of a mode, an attribute, a
// texture-unit attribute and a uniform. Whatever sequence of pushes, inserts, removes and
// applies on top led to a stack, GL must end up as if that stack had been pushed afresh.
class StackModel
{
    public:
        // The seed fixes the whole run: sets, operations and positions are all drawn from it, so
        // the seed in a failure message is enough to repeat that failure.
        explicit StackModel(unsigned int seed) : _seed(seed) {}

        // Returns a number from 0 to n - 1; n must not be 0. The unsigned multiplication wraps by
        // design. The low 8 bits are dropped because they repeat quickly in this kind of
        // generator. With seed 1 the state becomes 1015568748, shifted down 3967065, and next(4)
        // gives 1.
        unsigned int next(unsigned int n)
        {
            _seed = _seed * 1664525u + 1013904223u;
            return (_seed >> 8) % n;
        }

        // Each part is left out at times, modes one time in four and the rest one in three, so
        // that sets below or defaults show through. The id is used as name and value and tells
        // whose value won. Adding or reordering a draw changes what every seed produces.
        ref_ptr<StateSet> makeSet(int id)
        {
            static const unsigned modeValues[] = {ON, OFF, ON | OVR, OFF | OVR, ON | PROT, OFF | PROT};
            static const unsigned overrideValues[] = {OFF, OVR, PROT, OVR | PROT};
            ref_ptr<StateSet> ss = new StateSet;
            if (next(4)) ss->setMode(kMode, modeValues[next(6)]);
            if (next(4)) ss->setTextureMode(1, GL_TEXTURE_2D, modeValues[next(6)]);
            if (next(3)) ss->setAttribute(new ValueAttribute("a" + std::to_string(id), id), overrideValues[next(4)]);
            if (next(3)) ss->setTextureAttribute(1, new kivtest::TexValueAttribute("t" + std::to_string(id), id), overrideValues[next(4)]);
            if (next(3)) ss->addUniform(new kiv::Uniform("u", float(id)), overrideValues[next(4)]);
            return ss;
        }

    private:
        unsigned int _seed;
};

// What two trackers can be compared by. The pointers compare by identity, which works because both
// trackers are given sets from the same pool. The uniform comes from the stack and is not
// necessarily what was last sent.
struct Observed
{
    bool mode, textureMode;
    const StateAttribute* attribute;
    const StateAttribute* textureAttribute;
    const kiv::Uniform* stackUniform;
    bool operator==(const Observed& o) const
    {
        return mode == o.mode && textureMode == o.textureMode && attribute == o.attribute &&
               textureAttribute == o.textureAttribute && stackUniform == o.stackUniform;
    }
};

// Lets a failed comparison print names and not raw bytes, with "(default)" for a null attribute.
std::ostream& operator<<(std::ostream& os, const Observed& o)
{
    auto name = [](const StateAttribute* a) { return a ? a->getName() : std::string("(default)"); };
    return os << "mode " << o.mode << " texture mode " << o.textureMode << " attribute " << name(o.attribute)
              << " texture attribute " << name(o.textureAttribute) << " uniform " << o.stackUniform;
}

// Each tracker makes its own default attributes (GL's initial state); they count as one value.
const StateAttribute* unlessDefault(const StateAttribute* applied, const StateAttribute* globalDefault)
{
    // Two trackers that both fell back to their own default objects compare equal this way. If
    // nothing was applied and no default exists, both pointers are null and so is the result.
    return applied == globalDefault ? nullptr : applied;
}

Observed observe(RecordingState& state)
{
    // Captures into a temporary set that is gone on return. The uniform pointer stays usable
    // because the set in the pool that owns the uniform lives on.
    ref_ptr<StateSet> captured = new StateSet;
    state.captureCurrentState(*captured);
    return Observed{state.getLastAppliedMode(kMode), state.getLastAppliedTextureMode(1, GL_TEXTURE_2D),
                    unlessDefault(state.getLastAppliedAttribute(StateAttribute::POLYGONMODE),
                                  state.getGlobalDefaultAttribute(StateAttribute::POLYGONMODE)),
                    unlessDefault(state.getLastAppliedTextureAttribute(1, StateAttribute::TEXENV),
                                  state.getGlobalDefaultTextureAttribute(1, StateAttribute::TEXENV)),
                    captured->getUniform("u")};
}

TEST(StateStackModelTest, AnySequenceEndsAsIfTheStackWerePushedAfresh)
{
    for (unsigned int seed = 1; seed <= 300; ++seed)
    {
        SCOPED_TRACE("seed " + std::to_string(seed));
        StackModel model(seed);
        std::vector<ref_ptr<StateSet> > pool;
        // Ids run from 1 to 8. The pool owns the sets and outlives both trackers' use of them, so
        // the raw pointers in expected stay valid.
        for (int i = 0; i < 8; ++i) pool.push_back(model.makeSet(i + 1));

        ref_ptr<RecordingState> state = new RecordingState;
        // The reference: a plain list, bottom to top, that repeats each change made to the
        // tracker's stack.
        std::vector<const StateSet*> expected;
        for (int step = 0; step < 12; ++step)
        {
            const StateSet* ss = pool[model.next(8)].get();
            const unsigned int size = static_cast<unsigned int>(expected.size());
            // Push, pop, insert, remove and apply on top are equally likely. The last leaves
            // expected alone, because a set applied on top must not stay on the stack.
            switch (model.next(5))
            {
                case 0: state->pushStateSet(ss); expected.push_back(ss); break;
                case 1: if (size) { state->popStateSet(); expected.pop_back(); } break;
                case 2:
                {
                    // Drawn from size + 1 values, so the position can equal the size, which
                    // inserts at the top. Removal draws from size values and is skipped on an
                    // empty stack, where next(0) would divide by zero.
                    const unsigned int pos = model.next(size + 1);
                    state->insertStateSet(pos, ss);
                    expected.insert(expected.begin() + pos, ss);
                    break;
                }
                case 3:
                    if (size)
                    {
                        const unsigned int pos = model.next(size);
                        state->removeStateSet(pos);
                        expected.erase(expected.begin() + pos);
                    }
                    break;
                default: state->apply(ss); break;
            }
            // Applying after about half the steps lets several stack changes pile up before some
            // applies, which tests the tracker's notes on what still has to be sent.
            if (model.next(2)) state->apply();
        }
        ASSERT_EQ(state->getStateSetStack(), expected);

        // A set applied on top (or none) acts as if it were pushed.
        const StateSet* top = model.next(2) ? pool[model.next(8)].get() : nullptr;
        // Treating the program as newly applied makes the next apply send the resolved uniforms
        // again, so the value for this stack is in the log even if an earlier step had sent it
        // already.
        state->pretendProgramIsCurrent();
        state->apply(top);
        // What the program holds: the last value sent (the log has this tracker's calls only).
        std::string sent;
        // The prefix "uniform u=" is 10 characters long, so "uniform u=3" leaves "3". Later
        // matches replace earlier ones. This has to run before the fresh tracker makes calls, as
        // both write to the same log.
        for (const std::string& call : kivtest::attributeLog())
            if (call.compare(0, 10, "uniform u=") == 0) sent = call.substr(10);
        Observed onTop = observe(*state);

        ref_ptr<RecordingState> fresh = new RecordingState;
        fresh->pretendProgramIsCurrent();
        for (const StateSet* ss : expected) fresh->pushStateSet(ss);
        // A null top is pushed as an empty entry, so the single pop further down is right whether
        // or not a set was chosen.
        fresh->pushStateSet(top);
        fresh->apply();
        Observed pushed = observe(*fresh);
        // If no set holds the uniform there is nothing to compare: the program may still have a
        // value from an earlier step, since uniforms do not revert.
        if (pushed.stackUniform)
        {
            float value = 0.0f;
            pushed.stackUniform->get(value);
            std::ostringstream expectedSent;
            // Written through a stream so that a float such as 3 becomes "3", the form the log
            // uses.
            expectedSent << value;
            EXPECT_EQ(sent, expectedSent.str());
        }
        // The set on top is not part of the first tracker's stack but was pushed on the second, so
        // the captured uniforms may differ. The value that reached the program was compared above,
        // and the field is left out here.
        onTop.stackUniform = pushed.stackUniform = nullptr;
        EXPECT_EQ(onTop, pushed);

        // And the stack alone again.
        state->apply();
        fresh->popStateSet();
        fresh->apply();
        // Both stacks now hold the same sets, so the whole observation is compared, captured
        // uniform included.
        EXPECT_EQ(observe(*state), observe(*fresh));
        // Keeps this seed's uniform entries from being taken for calls of the next seed's tracker.
        kivtest::attributeLog().clear();
    }
}

}
