// Context ids: handed out smallest first, counted per context using them, and freed for reuse
// when the last such context is gone. Each id has a generation that moves on when the GL objects
// made under it are gone, which per-context storage compares against to forget stale slots.
#include <kiv/ContextData>

#include <kiv/GLExtensions>
#include <kiv/GLObjects>

#include "GLStateInternal.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace kiv {

namespace {

// Generations are kept for the ids below this bound (lock-free reads from draw paths). Ids
// above it, only ever set by hand or reached with thousands of live contexts, are never
// recycled by createContextID and keep generation 0.
const unsigned int kTrackedContextIDs = 1024;

std::atomic<unsigned int> g_generations[kTrackedContextIDs];

struct IDRegistry
{
    std::mutex mutex;
    std::vector<unsigned int> usage;   // contexts using each id handed out
    unsigned int maxCreated = 0;
};

IDRegistry& registry()
{
    static IDRegistry* r = new IDRegistry;   // never destroyed: contexts may outlive statics
    return *r;
}

}

unsigned int createContextID()
{
    IDRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    unsigned int id = 0;
    while (id < r.usage.size() && id < kTrackedContextIDs && r.usage[id] != 0) ++id;
    if (id >= kTrackedContextIDs) id = static_cast<unsigned int>(r.usage.size());
    if (id >= r.usage.size()) r.usage.resize(id + 1, 0);
    r.usage[id] = 1;
    if (id > r.maxCreated) r.maxCreated = id;
    return id;
}

void retainContextID(unsigned int contextID)
{
    IDRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (contextID >= r.usage.size()) r.usage.resize(contextID + 1, 0);
    ++r.usage[contextID];
}

void releaseContextID(unsigned int contextID)
{
    bool lastUser = false;
    {
        IDRegistry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        if (contextID < r.usage.size() && r.usage[contextID] > 0)
        {
            lastUser = --r.usage[contextID] == 0;
        }
    }
    if (lastUser) discardContextGLData(contextID);
}

unsigned int getContextIDUsageCount(unsigned int contextID)
{
    IDRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return contextID < r.usage.size() ? r.usage[contextID] : 0;
}

unsigned int getMaxContextIDCreated()
{
    IDRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.maxCreated;
}

void discardContextGLData(unsigned int contextID)
{
    discardAllDeletedGLObjects(contextID);
    GLExtensions::Set(contextID, nullptr);
    clearGLExtensionCache(contextID);
    discardFBOExtensions(contextID);
    if (contextID < kTrackedContextIDs) g_generations[contextID].fetch_add(1, std::memory_order_acq_rel);
}

unsigned int getContextGeneration(unsigned int contextID)
{
    return contextID < kTrackedContextIDs ? g_generations[contextID].load(std::memory_order_acquire) : 0;
}

}
