// Extension queries and deletion queues when no context is current: false answers, empty
// tables and postponed deletions, never a crash.
#include <kiv/FrameBufferObject>
#include <kiv/GLExtensions>
#include <kiv/GLObjects>
#include <kiv/State>

#include <gtest/gtest.h>

namespace {

// A context id no test context uses.
const unsigned int kUnusedContextID = 4242;

TEST(NoContextTest, ExtensionQueriesAnswerFalse)
{
    EXPECT_FALSE(kiv::isGLExtensionSupported(kUnusedContextID, ""));
    EXPECT_FALSE(kiv::isGLExtensionSupported(kUnusedContextID, "GL_ARB_multitexture"));
    EXPECT_EQ(kiv::getGLVersionNumber(), 0.0f);

    // The true asks for a table to be created for an id not seen before, so the pointer is valid
    // even with no context. The last check passes false for another id and gets null back.
    kiv::GLExtensions* ext = kiv::GLExtensions::Get(kUnusedContextID, true);
    ASSERT_NE(ext, nullptr);
    EXPECT_FALSE(ext->isInitialized());
    // Entry points stay null in such a table, so code that calls through them has to check first.
    EXPECT_EQ(ext->glGenBuffers, nullptr);
    EXPECT_EQ(ext->glActiveTexture, nullptr);
    EXPECT_FALSE(ext->isFrameBufferObjectSupported);
    EXPECT_EQ(kiv::GLExtensions::Get(kUnusedContextID + 1, false), nullptr);
}

TEST(NoContextTest, FrameBufferObjectsAreUnsupported)
{
    kiv::FBOExtensions* fbo = kiv::FBOExtensions::instance(kUnusedContextID, true);
    ASSERT_NE(fbo, nullptr);
    EXPECT_FALSE(fbo->isSupported());
    EXPECT_FALSE(fbo->isMultisampleSupported());
    EXPECT_EQ(fbo->glBindFramebufferEXT, nullptr);
    EXPECT_EQ(fbo->glBlitFramebufferEXT, nullptr);
    EXPECT_EQ(kiv::FBOExtensions::instance(kUnusedContextID + 1, false), nullptr);

    // The buffer is handed a table without entry points, so it answers 0, the name GL reserves for
    // no object.
    kiv::ref_ptr<kiv::RenderBuffer> rb = new kiv::RenderBuffer(8, 8, GL_RGBA8);
    EXPECT_EQ(rb->getObjectID(kUnusedContextID, fbo), 0u);
}

TEST(NoContextTest, StateWithoutContextKeepsUnitZeroOnly)
{
    kiv::ref_ptr<kiv::State> state = new kiv::State;
    state->setContextID(kUnusedContextID);
    ASSERT_NE(state->getGLExtensions(), nullptr);
    EXPECT_TRUE(state->setActiveTextureUnit(0));
    // A refused switch must leave the recorded unit alone, which is why the next check still finds
    // 0.
    EXPECT_FALSE(state->setActiveTextureUnit(1));
    EXPECT_EQ(state->getActiveTextureUnit(), 0u);
    EXPECT_FALSE(state->checkGLErrors("no context"));
}

TEST(NoContextTest, DeletionsWaitForAContext)
{
    kiv::scheduleGLObjectForDeletion(kUnusedContextID, kiv::GLObjectKind::TEXTURE, 12);
    kiv::scheduleGLObjectForDeletion(kUnusedContextID, kiv::GLObjectKind::PROGRAM, 13);
    // 99 lies outside the enumerators and must be dropped: three calls, but a count of 2 below.
    kiv::scheduleGLObjectForDeletion(kUnusedContextID, static_cast<kiv::GLObjectKind>(99), 14);
    double availableTime = 1.0;
    // Neither the timed nor the full flush may shorten the queue, as no context is there to delete
    // in.
    kiv::flushDeletedGLObjects(kUnusedContextID, 0.0, availableTime);
    kiv::flushAllDeletedGLObjects(kUnusedContextID);
    EXPECT_EQ(kiv::getNumGLObjectsScheduledForDeletion(kUnusedContextID), 2u);
    // Discarding forgets the names without deleting anything.
    kiv::discardAllDeletedGLObjects(kUnusedContextID);
    EXPECT_EQ(kiv::getNumGLObjectsScheduledForDeletion(kUnusedContextID), 0u);
}

}
