// Per-context queues of GL objects waiting for deletion. Objects are released on whatever
// thread drops them; the GL calls happen later on the context's own thread, within a time
// budget per frame, in batches so that one check of the clock covers many deletions.
#include <kiv/GLObjects>

#include <kiv/GLExtensions>
#include <kiv/Notify>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <vector>

namespace kiv {

namespace {

// Sizes the per-kind queue arrays and bounds the loops and range checks below, so RENDERBUFFER has
// to stay the highest enumerator: a kind with a larger value would be refused by
// scheduleGLObjectForDeletion().
const unsigned int kNumKinds = static_cast<unsigned int>(GLObjectKind::RENDERBUFFER) + 1;
// Objects deleted between two looks at the clock.
const size_t kBatchSize = 32;

// Goes up by one per batch handed to glDeleteBuffers, not per object: 100 queued buffers are
// deleted in batches of 32, 32, 32 and 4 and add 4. It tells a reader that buffers went away, not
// how many.
std::atomic<unsigned int> g_bufferDeletions(0);

struct ContextQueues
{
    std::vector<GLuint> ids[kNumKinds];
};

// A function-local static is built on first use, so objects released during the static
// initialisation of other sources still find a mutex. The same holds for the map below.
std::mutex& queueMutex()
{
    static std::mutex mutex;
    return mutex;
}

// The map and the vectors in it may be touched only with queueMutex() held. Ids swapped out of it
// into a local ContextQueues belong to the flushing thread and need no lock.
std::map<unsigned int, ContextQueues>& allQueues()
{
    static std::map<unsigned int, ContextQueues> queues;
    return queues;
}

const char* kindName(unsigned int kind)
{
    switch (static_cast<GLObjectKind>(kind))
    {
        case GLObjectKind::DISPLAY_LIST: return "display list";
        case GLObjectKind::BUFFER_OBJECT: return "buffer object";
        case GLObjectKind::TEXTURE: return "texture";
        case GLObjectKind::PROGRAM: return "program";
        case GLObjectKind::SHADER: return "shader";
        case GLObjectKind::FRAMEBUFFER: return "frame buffer";
        case GLObjectKind::RENDERBUFFER: return "render buffer";
        default: return "unknown";
    }
}

// Deletes a batch of one kind. False when the context lacks the entry point (the ids are then
// dropped: objects of an unsupported kind cannot exist in it).
bool deleteBatch(const GLExtensions& ext, unsigned int kind, const GLuint* ids, GLsizei count)
{
    // Must run with the owning context current. Textures, buffers, frame buffers and render
    // buffers go to GL as one array, while programs and shaders have a delete call that takes a
    // single name. Display lists are deleted as ranges of length 1, because the queued ids need
    // not be consecutive.
    switch (static_cast<GLObjectKind>(kind))
    {
        case GLObjectKind::DISPLAY_LIST:
            for (GLsizei i = 0; i < count; ++i) glDeleteLists(ids[i], 1);
            return true;
        case GLObjectKind::TEXTURE:
            glDeleteTextures(count, ids);
            return true;
        case GLObjectKind::BUFFER_OBJECT:
            if (!ext.glDeleteBuffers) return false;
            ext.glDeleteBuffers(count, ids);
            ++g_bufferDeletions;
            return true;
        case GLObjectKind::PROGRAM:
            if (!ext.glDeleteProgram) return false;
            for (GLsizei i = 0; i < count; ++i) ext.glDeleteProgram(ids[i]);
            return true;
        case GLObjectKind::SHADER:
            if (!ext.glDeleteShader) return false;
            for (GLsizei i = 0; i < count; ++i) ext.glDeleteShader(ids[i]);
            return true;
        case GLObjectKind::FRAMEBUFFER:
            if (!ext.glDeleteFramebuffers) return false;
            ext.glDeleteFramebuffers(count, ids);
            return true;
        case GLObjectKind::RENDERBUFFER:
            if (!ext.glDeleteRenderbuffers) return false;
            ext.glDeleteRenderbuffers(count, ids);
            return true;
        default:
            return false;
    }
}

// Deletes queued objects until the budget (seconds; negative = unlimited) is spent. Returns
// the time used.
double flushQueues(unsigned int contextID, double budget)
{
    typedef std::chrono::steady_clock Clock;
    const Clock::time_point start = Clock::now();
    auto elapsed = [&start]() { return std::chrono::duration<double>(Clock::now() - start).count(); };

    // glGetString returns null when no context is current. The queues have not been touched at
    // this point, so the ids simply wait for the next flush, and the 0.0 returned leaves the
    // caller's budget as it was.
    if (!glGetString(GL_VERSION))
    {
        notify(INFO) << "flushDeletedGLObjects(): no current context for context id " << contextID
                     << ", deletions postponed" << std::endl;
        return 0.0;
    }
    GLExtensions* ext = GLExtensions::Get(contextID, true);

    // Take the queues out so that objects released by other threads meanwhile are not blocked.
    ContextQueues pending;
    {
        std::lock_guard<std::mutex> lock(queueMutex());
        auto itr = allQueues().find(contextID);
        if (itr == allQueues().end()) return elapsed();
        // Swapping with empty vectors takes constant time per kind, so the lock is not held during
        // the GL calls that follow.
        for (unsigned int kind = 0; kind < kNumKinds; ++kind) pending.ids[kind].swap(itr->second.ids[kind]);
    }

    bool outOfTime = false;
    for (unsigned int kind = 0; kind < kNumKinds; ++kind)
    {
        std::vector<GLuint>& ids = pending.ids[kind];
        size_t done = 0;
        while (done < ids.size() && !outOfTime)
        {
            // With 70 ids the batches are 32, 32 and 6. The clock is read after a batch, so even a
            // very small budget gets at least one batch deleted, and a flush can overrun its
            // budget by the time of one batch.
            const size_t count = std::min(kBatchSize, ids.size() - done);
            if (!ext || !deleteBatch(*ext, kind, &ids[done], static_cast<GLsizei>(count)))
            {
                notify(NOTICE) << "flushDeletedGLObjects(): the context cannot delete " << kindName(kind)
                               << " objects; " << (ids.size() - done) << " ids dropped" << std::endl;
                done = ids.size();
                break;
            }
            done += count;
            if (budget >= 0.0 && elapsed() >= budget) outOfTime = true;
        }
        // Removes the deleted or dropped ids. Once time is out, done stays 0 for the later kinds,
        // so their ids are kept whole for the merge below.
        ids.erase(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(done));
    }

    // What is left goes back in front of anything queued meanwhile.
    std::lock_guard<std::mutex> lock(queueMutex());
    // The lock was released during the GL calls, so the entry is looked up again instead of
    // reusing the earlier iterator, which a concurrent erase could have invalidated.
    ContextQueues& queues = allQueues()[contextID];
    for (unsigned int kind = 0; kind < kNumKinds; ++kind)
    {
        if (pending.ids[kind].empty()) continue;
        // If 7 and 8 are left over and 9 was queued meanwhile, the result is 7, 8, 9, so older ids
        // of a kind are deleted first.
        pending.ids[kind].insert(pending.ids[kind].end(), queues.ids[kind].begin(), queues.ids[kind].end());
        queues.ids[kind].swap(pending.ids[kind]);
    }
    return elapsed();
}

}

void scheduleGLObjectForDeletion(unsigned int contextID, GLObjectKind kind, GLuint id)
{
    // GL reserves the name 0 and its delete calls ignore it, so it is not worth a queue slot.
    if (id == 0) return;
    if (static_cast<unsigned int>(kind) >= kNumKinds)
    {
        notify(WARN) << "scheduleGLObjectForDeletion(): unknown object kind " << static_cast<int>(kind)
                     << ", id " << id << " not queued" << std::endl;
        return;
    }
    std::lock_guard<std::mutex> lock(queueMutex());
    allQueues()[contextID].ids[static_cast<unsigned int>(kind)].push_back(id);
}

unsigned int getNumGLObjectsScheduledForDeletion(unsigned int contextID, GLObjectKind kind)
{
    if (static_cast<unsigned int>(kind) >= kNumKinds) return 0;
    std::lock_guard<std::mutex> lock(queueMutex());
    auto itr = allQueues().find(contextID);
    return itr == allQueues().end() ? 0 : static_cast<unsigned int>(itr->second.ids[static_cast<unsigned int>(kind)].size());
}

unsigned int getNumGLObjectsScheduledForDeletion(unsigned int contextID)
{
    std::lock_guard<std::mutex> lock(queueMutex());
    auto itr = allQueues().find(contextID);
    if (itr == allQueues().end()) return 0;
    size_t total = 0;
    for (unsigned int kind = 0; kind < kNumKinds; ++kind) total += itr->second.ids[kind].size();
    return static_cast<unsigned int>(total);
}

void flushDeletedGLObjects(unsigned int contextID, double /*currentTime*/, double& availableTime)
{
    // Written as a negated comparison so that a NaN budget returns here too, like zero and
    // negative ones. A negative value passed on would mean unlimited time.
    if (!(availableTime > 0.0)) return;
    const double used = flushQueues(contextID, availableTime);
    // The remainder is handed back for other work of the frame: 0.004 available and 0.0015 used
    // leave 0.0025, while an overrun to 0.005 leaves 0.0 and not a negative number.
    availableTime = used >= availableTime ? 0.0 : availableTime - used;
}

void flushAllDeletedGLObjects(unsigned int contextID)
{
    flushQueues(contextID, -1.0);
}

unsigned int getBufferObjectDeletionCount()
{
    return g_bufferDeletions.load(std::memory_order_relaxed);
}

const std::atomic<unsigned int>& getBufferObjectDeletionCounter()
{
    return g_bufferDeletions;
}

void discardAllDeletedGLObjects(unsigned int contextID)
{
    // Forgets the ids without any GL call, which suits a context that is already gone and has
    // taken its objects with it.
    std::lock_guard<std::mutex> lock(queueMutex());
    allQueues().erase(contextID);
}

}
