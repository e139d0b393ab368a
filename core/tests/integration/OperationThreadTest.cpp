/*
 * Drives the operation queue of a context's graphics thread, and of a bare operation thread, with
 * small operations that record what happened when they ran. A test queues operations through the
 * context or the thread, waits with a blocking operation or until the queue is empty, and only
 * then checks the results, because the work happens on another thread. Results travel back through
 * a locked journal, atomic counters or plain members read after the wait. The covered cases are
 * order and thread identity, closing with work still queued, kept operations, failures, and a
 * context that has no thread.
 */
#include <kiv/GraphicsContext>
#include <kiv/GraphicsThread>

#include "GLTestEnvironment.h"
#include "NotifyCapture.h"

#include <gtest/gtest.h>

#include <GL/gl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// What one operation saw when it ran.
struct Record
{
    int index;
    std::thread::id thread;
    bool contextCurrent;
    std::string version;
};

// Carries records from the worker to the test thread. Both methods take the lock, and get()
// returns a copy, so the caller can walk the records while operations may still be adding more.
struct Journal
{
    std::mutex mutex;
    std::vector<Record> records;
    void add(const Record& r) { std::lock_guard<std::mutex> lock(mutex); records.push_back(r); }
    std::vector<Record> get() { std::lock_guard<std::mutex> lock(mutex); return records; }
};

// Keeps a reference to the journal, not a copy, so the journal must still exist whenever the
// operation runs.
class RecordingOperation : public kiv::GraphicsOperation
{
    public:
        // The false passed to the base means the operation is not kept: it runs once and leaves
        // the queue.
        RecordingOperation(Journal& journal, int index, int sleepMs = 0)
            : kiv::GraphicsOperation("record", false), _journal(journal), _index(index), _sleepMs(sleepMs) {}

        using kiv::GraphicsOperation::operator();
        // Overriding one overload hides the base's others, so the using declaration above is
        // needed to keep the kiv::Object* form callable on this type.
        void operator()(kiv::GraphicsContext* gc) override
        {
            // The delay comes before the record is added, so a caller that fails to wait would
            // find the journal incomplete.
            if (_sleepMs) std::this_thread::sleep_for(std::chrono::milliseconds(_sleepMs));
            // glGetString() returns null when no context is current. The check below turns that
            // into an empty string, since building a std::string from null is undefined.
            const GLubyte* version = glGetString(GL_VERSION);
            _journal.add({_index, std::this_thread::get_id(), gc->isCurrent(),
                          version ? reinterpret_cast<const char*>(version) : ""});
        }

    private:
        Journal& _journal;
        int _index;
        int _sleepMs;
};

// Counts runs and releases; usable as a kept operation.
class CountingOperation : public kiv::Operation
{
    public:
        // The name matters for kept operations, because remove() finds them by it.
        explicit CountingOperation(bool keep, const std::string& name = "count") : kiv::Operation(name, keep) {}
        void operator()(kiv::Object*) override { ++runs; }
        void release() override { ++releases; }
        // Atomic because the worker increments the counters while the test thread polls them.
        std::atomic<int> runs{0};
        std::atomic<int> releases{0};
};

// Draws into the current framebuffer and reads the result back on the same thread.
class ClearAndReadOperation : public kiv::GraphicsOperation
{
    public:
        ClearAndReadOperation() : kiv::GraphicsOperation("clear-and-read", false) {}
        using kiv::GraphicsOperation::operator();
        void operator()(kiv::GraphicsContext*) override
        {
            glClearColor(0.0f, 0.0f, 1.0f, 1.0f);
            glClear(GL_COLOR_BUFFER_BIT);
            // One RGBA pixel of unsigned bytes is exactly the four bytes that the array holds.
            glReadPixels(2, 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel.data());
        }
        // Starts as zeros, so 255 in blue and alpha can only come from the read. It has no lock,
        // so read it only after waiting for the operation.
        std::array<unsigned char, 4> pixel{{0, 0, 0, 0}};
};

// The exception leaves operator() on the worker thread, where the thread's own loop has to catch
// it.
class ThrowingOperation : public kiv::Operation
{
    public:
        ThrowingOperation() : kiv::Operation("thrower", false) {}
        void operator()(kiv::Object*) override { throw std::runtime_error("boom"); }
};

// Returns null if the context can't be created or realized, so callers assert valid() first. The
// thread is started only once the context is realized.
kiv::ref_ptr<kiv::GraphicsContext> makeThreadedContext()
{
    kiv::ref_ptr<kiv::GraphicsContext::Traits> traits = new kiv::GraphicsContext::Traits;
    traits->width = traits->height = 8;
    traits->red = traits->green = traits->blue = traits->alpha = 8;
    // An off-screen buffer, so no window is needed.
    traits->pbuffer = true;
    kiv::ref_ptr<kiv::GraphicsContext> gc = kiv::GraphicsContext::createGraphicsContext(traits.get());
    if (!gc.valid() || !gc->realize()) return nullptr;
    gc->createGraphicsThread();
    return gc;
}

// Declared first in a test, so it is destroyed last, after the test's own context reference is
// gone. Its destructor then asks the environment for the shared context again.
struct RestoreSharedContext
{
    ~RestoreSharedContext() { kivtest::GLTestEnvironment::context(); }
};

}

// Queue order must equal run order, and the operations must run on the context's thread with the
// context current.
TEST(OperationThread, OperationsRunInOrderOnTheContextsThread)
{
    RestoreSharedContext restore;
    kiv::ref_ptr<kiv::GraphicsContext> gc = makeThreadedContext();
    ASSERT_TRUE(gc.valid());
    kiv::OperationThread* thread = gc->getGraphicsThread();
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(thread->isRunning());
    EXPECT_EQ(thread->getParent(), gc.get());

    Journal journal;
    const int kCount = 20;
    // Operation 0 sleeps 20 ms while the other 19 pile up behind it. Running out of order or
    // returning early from the wait would show up in the indices or the record count.
    for (int i = 0; i < kCount; ++i) gc->add(new RecordingOperation(journal, i, i == 0 ? 20 : 0));
    // Queued last, so its release means that everything queued before it has run.
    kiv::ref_ptr<kiv::BlockAndFlushOperation> block = new kiv::BlockAndFlushOperation;
    gc->add(block.get());
    block->block();

    // block() returned only after the slow first operation and all others had run.
    auto records = journal.get();
    ASSERT_EQ(records.size(), size_t(kCount));
    for (int i = 0; i < kCount; ++i)
    {
        EXPECT_EQ(records[i].index, i);
        EXPECT_EQ(records[i].thread, thread->getThreadId());
        EXPECT_NE(records[i].thread, std::this_thread::get_id());
        EXPECT_TRUE(records[i].contextCurrent);
        EXPECT_NE(records[i].version.find("Compatibility Profile"), std::string::npos);
    }
    EXPECT_TRUE(block->isReleased());
    EXPECT_EQ(thread->getNumOperationsInQueue(), 0u);
}

TEST(OperationThread, DrawingOnTheThreadReadsBackThere)
{
    RestoreSharedContext restore;
    kiv::ref_ptr<kiv::GraphicsContext> gc = makeThreadedContext();
    ASSERT_TRUE(gc.valid());
    kiv::ref_ptr<ClearAndReadOperation> draw = new ClearAndReadOperation;
    gc->add(draw.get());
    kiv::ref_ptr<kiv::BlockAndFlushOperation> block = new kiv::BlockAndFlushOperation;
    gc->add(block.get());
    // An assertion rather than an expectation: after a timeout the worker might still be writing
    // the pixel that is read below.
    ASSERT_TRUE(block->block(30.0));
    EXPECT_EQ(draw->pixel[0], 0);
    EXPECT_EQ(draw->pixel[1], 0);
    EXPECT_EQ(draw->pixel[2], 255);
    EXPECT_EQ(draw->pixel[3], 255);

    // The thread owns the context: the caller cannot make it current meanwhile.
    kivtest::NotifyCapture capture;
    EXPECT_FALSE(gc->makeCurrent());
    EXPECT_EQ(capture.count(kiv::WARN, "another thread"), 1);
}

TEST(OperationThread, CloseJoinsTheThreadAndReleasesWaiters)
{
    RestoreSharedContext restore;
    kiv::ref_ptr<kiv::GraphicsContext> gc = makeThreadedContext();
    ASSERT_TRUE(gc.valid());
    // An own reference, so that the thread object can still be examined after close().
    kiv::ref_ptr<kiv::OperationThread> thread = gc->getGraphicsThread();

    Journal journal;
    // Sleeps for 100 ms, which leaves time to queue two more operations and call close() while it
    // runs.
    gc->add(new RecordingOperation(journal, 0, 100));
    kiv::ref_ptr<CountingOperation> pending = new CountingOperation(false);
    kiv::ref_ptr<kiv::BlockAndFlushOperation> block = new kiv::BlockAndFlushOperation;
    // Let the slow operation start, so the others are still queued when close() comes.
    while (!thread->getCurrentOperation().valid() && journal.get().empty()) std::this_thread::yield();
    // Queued only after the loop has seen the slow operation start. The loop also ends on a
    // journal entry, in case that operation finished between two polls.
    gc->add(pending.get());
    gc->add(block.get());
    gc->close();

    EXPECT_FALSE(thread->isRunning());
    EXPECT_FALSE(gc->isRealized());
    EXPECT_EQ(journal.get().size(), 1u) << "the operation in progress finishes";
    EXPECT_EQ(pending->runs.load(), 0) << "queued operations do not run after close()";
    EXPECT_EQ(pending->releases.load(), 1) << "they are released instead";
    EXPECT_TRUE(block->block(5.0)) << "a waiter is released when the thread stops";
    EXPECT_EQ(thread->getNumOperationsInQueue(), 0u);

    // Realizing again restarts the thread.
    ASSERT_TRUE(gc->realize());
    EXPECT_TRUE(thread->isRunning());
    // A new blocking operation, since the earlier one is already released and would not show that
    // the restarted thread runs anything.
    kiv::ref_ptr<kiv::BlockAndFlushOperation> again = new kiv::BlockAndFlushOperation;
    gc->add(again.get());
    EXPECT_TRUE(again->block(30.0));
}

// Uses a thread without a graphics context, since queue handling doesn't depend on one.
TEST(OperationThread, KeptOperationsRunAgainUntilRemoved)
{
    kiv::ref_ptr<kiv::OperationThread> thread = new kiv::OperationThread;
    ASSERT_TRUE(thread->startThread());
    EXPECT_FALSE(thread->startThread()) << "already running";

    kiv::ref_ptr<CountingOperation> kept = new CountingOperation(true, "kept");
    kiv::ref_ptr<CountingOperation> once = new CountingOperation(false, "once");
    thread->add(kept.get());
    thread->add(once.get());
    // Bounds the polling loop, so a stalled thread fails the count check below instead of hanging
    // the test.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (kept->runs.load() < 5 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    thread->waitForQueueEmpty();
    EXPECT_GE(kept->runs.load(), 5);
    EXPECT_EQ(once->runs.load(), 1);
    // The one left is the kept operation, which stays queued between runs, while the other has
    // left the queue.
    EXPECT_EQ(thread->getNumOperationsInQueue(), 1u);

    thread->remove("kept");
    EXPECT_EQ(kept->releases.load(), 1);
    thread->waitForQueueEmpty();
    // Sampled after the removal. A run already under way may still add one, so the check after the
    // sleep allows a difference of 1 but no more.
    const int runsAfterRemove = kept->runs.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_LE(kept->runs.load(), runsAfterRemove + 1) << "at most the run in progress at removal";
    thread->cancel();
    EXPECT_FALSE(thread->isRunning());
}

// Neither a null operation nor a throwing one may end the thread: the counting operation queued
// after them must still run.
TEST(OperationThread, FailingOperationsWarnAndTheThreadGoesOn)
{
    kiv::ref_ptr<kiv::OperationThread> thread = new kiv::OperationThread;
    ASSERT_TRUE(thread->startThread());
    // Installed before the faulty operations are queued, so that it sees their warnings.
    kivtest::NotifyCapture capture;
    thread->add(nullptr);
    thread->add(new ThrowingOperation);
    kiv::ref_ptr<CountingOperation> after = new CountingOperation(false);
    thread->add(after.get());
    thread->waitForQueueEmpty();
    EXPECT_EQ(capture.count(kiv::WARN, "null operation"), 1);
    EXPECT_EQ(capture.count(kiv::WARN, "\"thrower\" threw an exception: boom"), 1);
    EXPECT_EQ(after->runs.load(), 1);
    thread->cancel();
}

// Called directly on the test thread. The cast picks the kiv::Object* overload, and as null is no
// graphics context, the recording overload must not be reached.
TEST(OperationThread, GraphicsOperationIgnoresOtherObjects)
{
    Journal journal;
    kiv::ref_ptr<RecordingOperation> op = new RecordingOperation(journal, 0);
    (*op)(static_cast<kiv::Object*>(nullptr));
    EXPECT_TRUE(journal.get().empty());
}

// Without a thread, add() runs the operation before returning, so the journal can be read with no
// wait.
TEST(OperationThread, ContextWithoutThreadRunsOperationsAtOnce)
{
    KIVTEST_REQUIRE_GL_CONTEXT(gc);
    ASSERT_EQ(gc->getGraphicsThread(), nullptr);
    Journal journal;
    gc->add(new RecordingOperation(journal, 7));
    auto records = journal.get();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].thread, std::this_thread::get_id());
    EXPECT_TRUE(records[0].contextCurrent);
}

TEST(OperationThread, BlockAndFlushResetArmsItAgain)
{
    kiv::ref_ptr<kiv::BlockAndFlushOperation> block = new kiv::BlockAndFlushOperation;
    EXPECT_FALSE(block->isReleased());
    // Nothing has released it, so the wait runs out after 10 ms and reports false.
    EXPECT_FALSE(block->block(0.01));
    block->release();
    // Once released, even a zero timeout succeeds, because there is nothing left to wait for.
    EXPECT_TRUE(block->block(0.0));
    block->reset();
    EXPECT_FALSE(block->isReleased());
}
