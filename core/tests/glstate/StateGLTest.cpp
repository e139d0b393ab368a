// The state tracker, extension table and deletion queues on a real (headless Mesa) context.
#include "GLTestEnvironment.h"
#include "NotifyCapture.h"

#include <kiv/GLExtensions>
#include <kiv/GLObjects>
#include <kiv/GraphicsContext>
#include <kiv/Program>
#include <kiv/Shader>
#include <kiv/Uniform>
#include <kiv/RefMatrix>
#include <kiv/State>
#include <kiv/StateSet>

#include <gtest/gtest.h>

using kiv::StateAttribute;
using kiv::StateSet;
using kiv::ref_ptr;

namespace {

// A tracker of its own on the shared context, taking over GL in whatever state earlier tests
// left it.
ref_ptr<kiv::State> makeState(kiv::GraphicsContext* gc)
{
    // The id comes from the context's own State when it has one, so this tracker shares that
    // State's extension table and deletion queues; otherwise it is 0. The id is set before
    // initializeExtensionProcs() because extension tables are looked up by context id.
    ref_ptr<kiv::State> state = new kiv::State;
    state->setContextID(gc->getState() ? gc->getState()->getContextID() : 0);
    state->setGraphicsContext(gc);
    state->initializeExtensionProcs();
    state->reset();
    return state;
}

TEST(StateGLTest, ModeChangesReachGL)
{
    // The macro supplies gc, which the rest of the test uses. GL is reset before the tracker is
    // made, so the checks below don't depend on what an earlier test enabled.
    KIVTEST_REQUIRE_GL_CONTEXT(gc);
    kivtest::GLTestEnvironment::resetGL();
    ref_ptr<kiv::State> state = makeState(gc);

    ref_ptr<StateSet> blend = new StateSet;
    blend->setMode(GL_BLEND, StateAttribute::ON);
    blend->setTextureMode(1, GL_TEXTURE_2D, StateAttribute::ON);
    state->pushStateSet(blend.get());
    state->apply();
    EXPECT_TRUE(glIsEnabled(GL_BLEND));

    // apply(ss) on top switches blending off without pushing; apply() brings it back.
    ref_ptr<StateSet> noBlend = new StateSet;
    noBlend->setMode(GL_BLEND, StateAttribute::OFF);
    // The stack still says ON here. The set passed in wins for this one apply, and since it was
    // not pushed, no pop is needed to get rid of it.
    state->apply(noBlend.get());
    EXPECT_FALSE(glIsEnabled(GL_BLEND));
    state->apply();
    EXPECT_TRUE(glIsEnabled(GL_BLEND));

    // The texture mode went to unit 1 only.
    state->setActiveTextureUnit(1);
    // glIsEnabled(GL_TEXTURE_2D) answers for the active unit, so the unit has to be selected
    // before each query. Going through the tracker rather than glActiveTexture keeps its recorded
    // unit equal to GL's, and the GL_ACTIVE_TEXTURE query below confirms that the switch back to
    // unit 0 reached GL.
    EXPECT_TRUE(glIsEnabled(GL_TEXTURE_2D));
    state->setActiveTextureUnit(0);
    EXPECT_FALSE(glIsEnabled(GL_TEXTURE_2D));
    GLint active = 0;
    glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
    EXPECT_EQ(active, GL_TEXTURE0);

    state->popStateSet();
    // With the stack empty no set mentions blending or the texture mode on unit 1, yet both were
    // switched on. The apply has to send their defaults, off, instead of leaving modes alone that
    // no set names.
    state->apply();
    EXPECT_FALSE(glIsEnabled(GL_BLEND));
    state->setActiveTextureUnit(1);
    EXPECT_FALSE(glIsEnabled(GL_TEXTURE_2D));
    state->setActiveTextureUnit(0);
    EXPECT_EQ(kivtest::GLTestEnvironment::takeGLError(), 0u);
}

TEST(StateGLTest, DirtyAllModesResyncsAfterRawGL)
{
    KIVTEST_REQUIRE_GL_CONTEXT(gc);
    kivtest::GLTestEnvironment::resetGL();
    ref_ptr<kiv::State> state = makeState(gc);

    ref_ptr<StateSet> ss = new StateSet;
    // One mode is OFF and the other ON, so the raw calls below disturb GL in both directions and
    // the resync has to send an enable as well as a disable.
    ss->setMode(GL_CULL_FACE, StateAttribute::OFF);
    ss->setMode(GL_DEPTH_TEST, StateAttribute::ON);
    state->pushStateSet(ss.get());
    state->apply();
    ASSERT_FALSE(glIsEnabled(GL_CULL_FACE));
    ASSERT_TRUE(glIsEnabled(GL_DEPTH_TEST));

    // Behind the tracker's back: it still believes its values and sends nothing.
    glEnable(GL_CULL_FACE);
    glDisable(GL_DEPTH_TEST);
    state->apply();
    // Culling staying on shows that apply() skips a mode whose recorded value already matches the
    // wanted one. Raw GL calls therefore survive until the tracker is told about them.
    EXPECT_TRUE(glIsEnabled(GL_CULL_FACE));

    // This makes the tracker distrust its recorded mode values, so the next apply sends both modes
    // again although the stack has not changed.
    state->dirtyAllModes();
    state->apply();
    EXPECT_FALSE(glIsEnabled(GL_CULL_FACE));
    EXPECT_TRUE(glIsEnabled(GL_DEPTH_TEST));

    state->popAllStateSets();
    state->apply();
    EXPECT_FALSE(glIsEnabled(GL_DEPTH_TEST));
}

TEST(StateGLTest, MatricesAndArraysReachGL)
{
    KIVTEST_REQUIRE_GL_CONTEXT(gc);
    kivtest::GLTestEnvironment::resetGL();
    ref_ptr<kiv::State> state = makeState(gc);

    ref_ptr<kiv::RefMatrixd> mv = new kiv::RefMatrixd(kiv::Matrixd::translate(1.0, 2.0, 3.0));
    state->applyModelViewMatrix(mv.get());
    GLdouble m[16];
    glGetDoublev(GL_MODELVIEW_MATRIX, m);
    // GL returns matrices column by column, so the translation (1, 2, 3) sits in elements 12, 13
    // and 14.
    EXPECT_EQ(m[12], 1.0);
    EXPECT_EQ(m[13], 2.0);
    EXPECT_EQ(m[14], 3.0);

    ref_ptr<kiv::RefMatrixd> proj = new kiv::RefMatrixd(kiv::Matrixd::scale(2.0, 2.0, 2.0));
    state->applyProjectionMatrix(proj.get());
    glGetDoublev(GL_PROJECTION_MATRIX, m);
    EXPECT_EQ(m[0], 2.0);
    GLint mode = 0;
    glGetIntegerv(GL_MATRIX_MODE, &mode);
    // Loading the projection needs a switch of the matrix mode. It must be back at GL_MODELVIEW
    // afterwards, and the raw glLoadIdentity() below relies on that to hit the model-view matrix.
    EXPECT_EQ(mode, GL_MODELVIEW);

    // A raw load behind the tracker's back is overwritten by the next apply call.
    glLoadIdentity();
    // The same matrix object is passed as before. If a repeated pointer were skipped, the identity
    // would stay loaded and m[12] would read 0 instead of 1.
    state->applyModelViewMatrix(mv.get());
    glGetDoublev(GL_MODELVIEW_MATRIX, m);
    EXPECT_EQ(m[12], 1.0);
    // Null stands for the identity matrix, so the model-view translation drops from 1 to 0.
    state->applyProjectionMatrix(nullptr);
    state->applyModelViewMatrix(nullptr);
    glGetDoublev(GL_MODELVIEW_MATRIX, m);
    EXPECT_EQ(m[12], 0.0);

    // With no buffer bound GL keeps just the address of client data, so the array is static to
    // outlive the calls that use it.
    static const float vertices[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    // One call both enables the array and sets its pointer; the two checks that follow look at
    // each effect separately.
    state->setVertexPointer(3, GL_FLOAT, 0, vertices);
    EXPECT_TRUE(glIsEnabled(GL_VERTEX_ARRAY));
    GLvoid* pointer = nullptr;
    glGetPointerv(GL_VERTEX_ARRAY_POINTER, &pointer);
    EXPECT_EQ(pointer, vertices);
    // The first argument is the unit, the second the number of components. The enable flag of a
    // texture coordinate array belongs to the client unit, so the test selects unit 2 to see it on
    // and unit 0 to see that it was left off.
    state->setTexCoordPointer(2, 2, GL_FLOAT, 0, vertices);
    glClientActiveTexture(GL_TEXTURE2);
    EXPECT_TRUE(glIsEnabled(GL_TEXTURE_COORD_ARRAY));
    glClientActiveTexture(GL_TEXTURE0);
    EXPECT_FALSE(glIsEnabled(GL_TEXTURE_COORD_ARRAY));

    // The raw call above moved the client unit: resync, then disable everything.
    state->dirtyAllVertexArrays();
    state->disableAllVertexArrays();
    EXPECT_FALSE(glIsEnabled(GL_VERTEX_ARRAY));
    // Disabling has to reach the array on unit 2 as well, not just those of the client unit that
    // was current at the time.
    glClientActiveTexture(GL_TEXTURE2);
    EXPECT_FALSE(glIsEnabled(GL_TEXTURE_COORD_ARRAY));
    glClientActiveTexture(GL_TEXTURE0);
    // The two raw client unit switches above went past the tracker again, so its records are
    // dropped once more.
    state->dirtyAllVertexArrays();
    EXPECT_EQ(kivtest::GLTestEnvironment::takeGLError(), 0u);
}

TEST(StateGLTest, DeletedBuffersAreForgottenByTheTracker)
{
    KIVTEST_REQUIRE_GL_CONTEXT(gc);
    kivtest::GLTestEnvironment::resetGL();
    ref_ptr<kiv::State> state = makeState(gc);
    const kiv::GLExtensions* ext = state->getGLExtensions();
    const unsigned int id = state->getContextID();

    GLuint first = 0;
    ext->glGenBuffers(1, &first);
    state->bindVertexBufferObject(first);
    ext->glBufferData(GL_ARRAY_BUFFER, 64, nullptr, GL_STATIC_DRAW);
    // With a buffer bound the pointer argument is an offset into it, so null means byte 0 of the
    // buffer and not a missing array.
    state->setVertexPointer(3, GL_FLOAT, 0, nullptr);

    // The counter takes no context id and may already have counted earlier deletions, so the test
    // compares against a value read beforehand.
    const unsigned int deletions = kiv::getBufferObjectDeletionCount();
    kiv::scheduleGLObjectForDeletion(id, kiv::GLObjectKind::BUFFER_OBJECT, first);
    // The buffer is deleted while still bound and in use by the vertex array. GL then sets the
    // current binding back to 0, so a tracker that kept its record would believe in a binding that
    // is gone.
    kiv::flushAllDeletedGLObjects(id);
    EXPECT_EQ(kiv::getBufferObjectDeletionCount(), deletions + 1);

    // A driver may hand the freed name out again; the compatibility profile lets the test reuse
    // it on purpose. Binding it and pointing into it must reach GL again.
    const GLuint second = first;
    // The name equals the one bound before the deletion. Had the tracker not forgotten it, this
    // bind would look redundant and be skipped, and the query below would return 0.
    state->bindVertexBufferObject(second);
    GLint bound = 0;
    glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &bound);
    EXPECT_EQ(static_cast<GLuint>(bound), second);
    ext->glBufferData(GL_ARRAY_BUFFER, 64, nullptr, GL_STATIC_DRAW);
    // These are exactly the arguments used before the deletion, so the call reaches GL just when
    // the old pointer record has been dropped too.
    state->setVertexPointer(3, GL_FLOAT, 0, nullptr);
    GLint arrayBuffer = 0;
    // GL notes the buffer bound at the moment the vertex pointer is set. This query therefore
    // catches a skipped pointer call even when the GL_ARRAY_BUFFER binding itself is right.
    glGetIntegerv(GL_VERTEX_ARRAY_BUFFER_BINDING, &arrayBuffer);
    EXPECT_EQ(static_cast<GLuint>(arrayBuffer), second);

    // The binding and the array are given up before the final deletion, so neither refers to the
    // buffer when it goes.
    state->unbindVertexBufferObject();
    state->disableAllVertexArrays();
    kiv::scheduleGLObjectForDeletion(id, kiv::GLObjectKind::BUFFER_OBJECT, second);
    kiv::flushAllDeletedGLObjects(id);
    EXPECT_EQ(kivtest::GLTestEnvironment::takeGLError(), 0u);
}

TEST(StateGLTest, ExtensionTableOfTheContext)
{
    KIVTEST_REQUIRE_GL_CONTEXT(gc);
    ref_ptr<kiv::State> state = makeState(gc);
    const kiv::GLExtensions* ext = state->getGLExtensions();
    ASSERT_NE(ext, nullptr);
    EXPECT_TRUE(ext->isInitialized());
    EXPECT_GE(ext->glVersion, 2.0f);
    EXPECT_FLOAT_EQ(ext->glVersion, kiv::getGLVersionNumber());
    EXPECT_TRUE(ext->isBufferObjectSupported);
    EXPECT_NE(ext->glGenBuffers, nullptr);
    EXPECT_TRUE(ext->isGlslSupported);
    EXPECT_NE(ext->glUseProgram, nullptr);
    EXPECT_TRUE(ext->isFrameBufferObjectSupported);
    EXPECT_NE(ext->glBlitFramebuffer, nullptr);
    EXPECT_GE(ext->maxTextureUnits, 2);
    EXPECT_FALSE(ext->isCoreProfile());
    // Passing false creates nothing, so getting the same pointer back shows that the table is kept
    // per context id and shared. The GL2Extensions lookup must return that very table as well, not
    // a second one.
    EXPECT_EQ(kiv::GLExtensions::Get(state->getContextID(), false), ext);
    EXPECT_EQ(kiv::GL2Extensions::Get(state->getContextID(), true), ext);

    const unsigned int id = state->getContextID();
    EXPECT_FALSE(kiv::isGLExtensionSupported(id, ""));
    EXPECT_FALSE(kiv::isGLExtensionSupported(id, nullptr));
    EXPECT_TRUE(kiv::isGLExtensionSupported(id, "GL_ARB_multitexture"));
    EXPECT_TRUE(kiv::isGLExtensionSupported(id, "GL_EXT_framebuffer_object"));
    EXPECT_FALSE(kiv::isGLExtensionSupported(id, "WGL_ARB_render_texture"));
    // This is a prefix of GL_ARB_multitexture, which was found just above. The lookup has to
    // compare whole names; a plain substring search would answer true.
    EXPECT_FALSE(kiv::isGLExtensionSupported(id, "GL_ARB_multi"));
    EXPECT_EQ(kivtest::GLTestEnvironment::takeGLError(), 0u);
}

TEST(StateGLTest, DeletionQueuesDeleteOnFlush)
{
    KIVTEST_REQUIRE_GL_CONTEXT(gc);
    ref_ptr<kiv::State> state = makeState(gc);
    const unsigned int id = state->getContextID();
    const kiv::GLExtensions* ext = state->getGLExtensions();
    // Empties whatever is still queued for this context id, since the counts below are exact.
    kiv::flushAllDeletedGLObjects(id);

    GLuint textures[3];
    glGenTextures(3, textures);
    // glGenTextures only reserves names, and glIsTexture answers false until a name has been bound
    // once. Without this loop the checks after the flush would pass even if nothing was deleted.
    // The buffer is bound below for the same reason.
    for (GLuint t : textures) glBindTexture(GL_TEXTURE_2D, t);
    glBindTexture(GL_TEXTURE_2D, 0);
    GLuint buffer = 0;
    ext->glGenBuffers(1, &buffer);
    ext->glBindBuffer(GL_ARRAY_BUFFER, buffer);
    ext->glBindBuffer(GL_ARRAY_BUFFER, 0);
    GLuint list = glGenLists(1);
    glNewList(list, GL_COMPILE);
    glEndList();

    for (GLuint t : textures) kiv::scheduleGLObjectForDeletion(id, kiv::GLObjectKind::TEXTURE, t);
    kiv::scheduleGLObjectForDeletion(id, kiv::GLObjectKind::BUFFER_OBJECT, buffer);
    kiv::scheduleGLObjectForDeletion(id, kiv::GLObjectKind::DISPLAY_LIST, list);
    // Name 0 is no object and must not be queued: three textures, one buffer and one list make 5,
    // and the texture count stays at 3.
    kiv::scheduleGLObjectForDeletion(id, kiv::GLObjectKind::TEXTURE, 0);
    EXPECT_EQ(kiv::getNumGLObjectsScheduledForDeletion(id), 5u);
    EXPECT_EQ(kiv::getNumGLObjectsScheduledForDeletion(id, kiv::GLObjectKind::TEXTURE), 3u);

    // No time, no deletion.
    double availableTime = 0.0;
    kiv::flushDeletedGLObjects(id, 0.0, availableTime);
    EXPECT_EQ(kiv::getNumGLObjectsScheduledForDeletion(id), 5u);
    EXPECT_TRUE(glIsTexture(textures[0]));

    availableTime = 1.0;
    kiv::flushDeletedGLObjects(id, 0.0, availableTime);
    // The flush takes the time it used off the variable passed in, so 1.0 has to shrink, but it
    // may not drop below zero.
    EXPECT_LT(availableTime, 1.0);
    EXPECT_GE(availableTime, 0.0);
    EXPECT_EQ(kiv::getNumGLObjectsScheduledForDeletion(id), 0u);
    for (GLuint t : textures) EXPECT_FALSE(glIsTexture(t));
    EXPECT_FALSE(ext->glIsBuffer(buffer));
    EXPECT_FALSE(glIsList(list));
    EXPECT_EQ(kivtest::GLTestEnvironment::takeGLError(), 0u);
}

TEST(StateGLTest, CheckGLErrorsReportsAndClears)
{
    KIVTEST_REQUIRE_GL_CONTEXT(gc);
    ref_ptr<kiv::State> state = makeState(gc);
    // Clears errors left behind by earlier calls, which the first check would otherwise report as
    // its own.
    kivtest::GLTestEnvironment::takeGLError();
    EXPECT_FALSE(state->checkGLErrors("start"));

    kivtest::NotifyCapture capture;
    glEnable(0xFFFF);   // not a capability: GL_INVALID_ENUM
    EXPECT_TRUE(state->checkGLErrors("end of the test"));
    // The text handed to checkGLErrors() appears in the warning, so a message can be traced to the
    // call that found the error.
    EXPECT_EQ(capture.count(kiv::WARN, "at end of the test"), 1);
    EXPECT_TRUE(capture.contains("invalid enumerant"));
    // Reading a GL error also clears it, so a second check finds nothing.
    EXPECT_FALSE(state->checkGLErrors("after"));

    // Checking per attribute names the mode that failed.
    state->setCheckForGLErrors(kiv::State::ONCE_PER_ATTRIBUTE);
    // The same bad capability now goes through the tracker, which checks right after sending it.
    // That is why the warning can name the mode in hex, and why no error is left for the last
    // line.
    state->applyMode(0xFFFF, true);
    EXPECT_EQ(capture.count(kiv::WARN, "mode 0xffff"), 1);
    EXPECT_EQ(kivtest::GLTestEnvironment::takeGLError(), 0u);
}

}

namespace {

// Asks GL itself for the value held by the current program, not the tracker. It returns -1 when no
// program is current or the name has no location; the tests use positive values, so a failed
// lookup can't pass for a real one. A linker may drop unused uniforms, which is why the shaders
// here multiply by theirs.
float uniformValue(kiv::State& state, const char* name)
{
    const kiv::GLExtensions* ext = state.getGLExtensions();
    GLint program = 0;
    glGetIntegerv(GL_CURRENT_PROGRAM, &program);
    if (program == 0) return -1.0f;
    GLint location = ext->glGetUniformLocation(static_cast<GLuint>(program), name);
    float value = -1.0f;
    if (location >= 0) ext->glGetUniformfv(static_cast<GLuint>(program), location, &value);
    return value;
}

// The program object of a context is found without a lock once made; released, it is made
// again on the next apply, and an edited program is linked again.
TEST(StateGLTest, ReleasedProgramIsMadeAgainOnTheNextApply)
{
    KIVTEST_REQUIRE_GL_CONTEXT(gc);
    kivtest::GLTestEnvironment::resetGL();
    ref_ptr<kiv::State> state = makeState(gc);

    ref_ptr<kiv::Program> program = new kiv::Program;
    program->addShader(new kiv::Shader(kiv::Shader::VERTEX,
        "uniform float scale;\nvoid main() { gl_Position = gl_Vertex * scale; }\n"));
    ref_ptr<StateSet> root = new StateSet;
    root->setAttribute(program.get());
    root->addUniform(new kiv::Uniform("scale", 2.0f));

    // Both rounds run the same checks, but the second starts after the program object of the first
    // has been released and flushed.
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE(round == 0 ? "first apply" : "after a release");
        state->pushStateSet(root.get());
        state->apply();
        GLint current = 0;
        glGetIntegerv(GL_CURRENT_PROGRAM, &current);
        ASSERT_NE(current, 0);
        const kiv::GLExtensions* ext = state->getGLExtensions();
        ASSERT_TRUE(ext && ext->glIsProgram);
        EXPECT_EQ(ext->glIsProgram(static_cast<GLuint>(current)), GL_TRUE);
        // A newly linked program starts with its uniforms at 0, so in the second round the 2.0
        // must be sent again even though the Uniform has not changed.
        EXPECT_EQ(uniformValue(*state, "scale"), 2.0f);
        // The program is taken out of use before it is released, because GL only marks a program
        // for deletion while it is current. The flush then works on one no longer in use, and
        // reset() lets the next round start without the old records.
        state->popStateSet();
        state->apply();
        program->releaseGLObjects(state.get());
        kiv::flushAllDeletedGLObjects(state->getContextID());
        state->reset();
    }
    EXPECT_EQ(kivtest::GLTestEnvironment::takeGLError(), 0u);
}

TEST(StateGLTest, UniformsFollowTheStackThroughTheCurrentProgram)
{
    KIVTEST_REQUIRE_GL_CONTEXT(gc);
    kivtest::GLTestEnvironment::resetGL();
    ref_ptr<kiv::State> state = makeState(gc);

    ref_ptr<kiv::Program> program = new kiv::Program;
    program->addShader(new kiv::Shader(kiv::Shader::VERTEX,
        "uniform float scale;\nvoid main() { gl_Position = gl_Vertex * scale; }\n"));
    program->addShader(new kiv::Shader(kiv::Shader::FRAGMENT,
        "void main() { gl_FragColor = vec4(1.0); }\n"));

    ref_ptr<StateSet> root = new StateSet;
    root->setAttribute(program.get());
    root->addUniform(new kiv::Uniform("scale", 2.0f));
    state->pushStateSet(root.get());
    state->apply();
    ASSERT_NE(state->getLastAppliedProgramObject(), nullptr);
    EXPECT_EQ(uniformValue(*state, "scale"), 2.0f);

    // A value on top, then the stack's value again.
    ref_ptr<StateSet> leaf = new StateSet;
    leaf->addUniform(new kiv::Uniform("scale", 5.0f));
    // The leaf has no program of its own, so the one from the root stays current and just the
    // uniform changes.
    state->apply(leaf.get());
    EXPECT_EQ(uniformValue(*state, "scale"), 5.0f);
    // The program object keeps the last value it was given, here 5.0, so going back to the stack
    // means sending 2.0 again.
    state->apply();
    EXPECT_EQ(uniformValue(*state, "scale"), 2.0f);

    // An OVERRIDE value below beats the one on top.
    root->addUniform(new kiv::Uniform("scale", 3.0f), StateAttribute::ON | StateAttribute::OVERRIDE);
    // The root was edited while on the stack, where its uniform 2.0 became 3.0 with OVERRIDE. It
    // is popped and pushed so that the tracker works from the new entry; the leaf's 5.0 then loses
    // to 3.0.
    state->popStateSet();
    state->pushStateSet(root.get());
    state->apply(leaf.get());
    EXPECT_EQ(uniformValue(*state, "scale"), 3.0f);

    // Without the program the fixed-function pipeline comes back.
    state->popStateSet();
    state->apply();
    // Starting from -1 makes sure that the 0 checked below was written by GL.
    GLint current = -1;
    glGetIntegerv(GL_CURRENT_PROGRAM, &current);
    EXPECT_EQ(current, 0);
    EXPECT_EQ(state->getLastAppliedProgramObject(), nullptr);

    program->releaseGLObjects(state.get());
    kiv::flushAllDeletedGLObjects(state->getContextID());
    EXPECT_EQ(kivtest::GLTestEnvironment::takeGLError(), 0u);
}

}

#include <kiv/Light>

namespace {

// Returns the position as GL stores it, in eye coordinates: already multiplied by the model-view
// matrix that was loaded when the light was sent.
kiv::Vec4 lightPosition(GLenum light)
{
    GLfloat p[4] = {0, 0, 0, 0};
    glGetLightfv(light, GL_POSITION, p);
    return kiv::Vec4(p[0], p[1], p[2], p[3]);
}

TEST(StateGLTest, PositionedLightKeepsItsPlaceWhenRestored)
{
    KIVTEST_REQUIRE_GL_CONTEXT(gc);
    kivtest::GLTestEnvironment::resetGL();
    ref_ptr<kiv::State> state = makeState(gc);

    // Positioned as the render graph does: under its own model-view, applied, announced, made
    // the default. GL keeps the position in eye coordinates: (1, 2, 3) moved by (10, 0, 0).
    ref_ptr<kiv::Light> positioned = new kiv::Light(0);
    positioned->setPosition(kiv::Vec4(1.0f, 2.0f, 3.0f, 1.0f));
    ref_ptr<kiv::RefMatrixd> lightSpace = new kiv::RefMatrixd(kiv::Matrixd::translate(10.0, 0.0, 0.0));
    // The matrix must be loaded before the light is applied, since GL transforms the position at
    // that moment: (1 + 10, 2, 3, 1) gives the (11, 2, 3, 1) expected below.
    state->applyModelViewMatrix(lightSpace.get());
    positioned->apply(*state);
    // The light was applied directly, so the tracker has to be told. Making it the global default
    // then gives later pops something to fall back to, together with the matrix it was placed
    // under.
    state->haveAppliedAttribute(positioned.get());
    state->setGlobalDefaultAttribute(positioned.get());
    EXPECT_EQ(lightPosition(GL_LIGHT0), kiv::Vec4(11.0f, 2.0f, 3.0f, 1.0f));

    // A leaf under another model-view brings its own light 0; after it the positioned light is
    // back where it was, and the leaf's model-view is still loaded.
    ref_ptr<kiv::RefMatrixd> leafSpace = new kiv::RefMatrixd(kiv::Matrixd::translate(0.0, 50.0, 0.0));
    state->applyModelViewMatrix(leafSpace.get());
    ref_ptr<StateSet> leaf = new StateSet;
    ref_ptr<kiv::Light> leafLight = new kiv::Light(0);
    // With w = 0 this is a direction, which a translation does not move. It therefore reads back
    // as (0, 0, 1, 0) although the model-view shifts y by 50.
    leafLight->setPosition(kiv::Vec4(0.0f, 0.0f, 1.0f, 0.0f));
    leaf->setAttribute(leafLight.get());
    state->pushStateSet(leaf.get());
    state->apply();
    EXPECT_EQ(lightPosition(GL_LIGHT0), kiv::Vec4(0.0f, 0.0f, 1.0f, 0.0f));
    state->popStateSet();
    state->apply();
    // Sent again under the leaf's matrix, the light would land at (1, 52, 3). Getting (11, 2, 3)
    // back shows that its own matrix was loaded for the call, and the 50 in m[13] that the leaf's
    // matrix was put back afterwards.
    EXPECT_EQ(lightPosition(GL_LIGHT0), kiv::Vec4(11.0f, 2.0f, 3.0f, 1.0f));
    GLdouble m[16];
    glGetDoublev(GL_MODELVIEW_MATRIX, m);
    EXPECT_EQ(m[13], 50.0);

    // The same after resynchronising: the default is sent again under its own matrix.
    state->dirtyAllAttributes();
    state->apply();
    EXPECT_EQ(lightPosition(GL_LIGHT0), kiv::Vec4(11.0f, 2.0f, 3.0f, 1.0f));
    glGetDoublev(GL_MODELVIEW_MATRIX, m);
    EXPECT_EQ(m[13], 50.0);

    state->reset();
    ref_ptr<kiv::Light> initial = new kiv::Light(0);
    // Light 0 is set back to a default one for later tests. The identity is loaded first, as the
    // leaf's translation would otherwise be applied to its position.
    state->applyModelViewMatrix(nullptr);
    initial->apply(*state);
    EXPECT_EQ(kivtest::GLTestEnvironment::takeGLError(), 0u);
}

TEST(StateGLTest, UniformChangedInPlaceReachesTheProgram)
{
    KIVTEST_REQUIRE_GL_CONTEXT(gc);
    kivtest::GLTestEnvironment::resetGL();
    ref_ptr<kiv::State> state = makeState(gc);

    ref_ptr<kiv::Program> program = new kiv::Program;
    program->addShader(new kiv::Shader(kiv::Shader::VERTEX,
        "uniform float scale;\nvoid main() { gl_Position = gl_Vertex * scale; }\n"));
    ref_ptr<kiv::Uniform> scale = new kiv::Uniform("scale", 2.0f);
    ref_ptr<StateSet> root = new StateSet;
    root->setAttribute(program.get());
    root->addUniform(scale.get());
    state->pushStateSet(root.get());
    state->apply();
    EXPECT_EQ(uniformValue(*state, "scale"), 2.0f);

    // No set is pushed or popped and the Uniform object stays the same, so the tracker has to
    // notice that the value inside it changed.
    scale->set(7.0f);
    state->apply();
    EXPECT_EQ(uniformValue(*state, "scale"), 7.0f);

    // Another program in between: coming back, it still holds the stack's value.
    ref_ptr<kiv::Program> other = new kiv::Program;
    other->addShader(new kiv::Shader(kiv::Shader::VERTEX, "void main() { gl_Position = gl_Vertex; }\n"));
    ref_ptr<StateSet> leaf = new StateSet;
    leaf->setAttribute(other.get());
    // The leaf switches to a program that does not declare the uniform at all; the next apply
    // returns to the first one.
    state->apply(leaf.get());
    state->apply();
    EXPECT_EQ(uniformValue(*state, "scale"), 7.0f);

    // Neither program may be in use when they are released, so the stack is emptied and applied
    // first.
    state->popStateSet();
    state->apply();
    program->releaseGLObjects(state.get());
    other->releaseGLObjects(state.get());
    kiv::flushAllDeletedGLObjects(state->getContextID());
    EXPECT_EQ(kivtest::GLTestEnvironment::takeGLError(), 0u);
}

}
