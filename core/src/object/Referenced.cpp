/*
 * Provides the base for reference counting and the link by which observers learn that an object is
 * gone. The ObserverSet is created on first demand and the object holds one reference to it. On
 * deletion the object detaches the set, clears its pointer and drops that reference, so the set
 * can outlive the object.
 */
#include <kiv/Referenced>

#include <atomic>
#include <mutex>

namespace kiv {

Referenced::Referenced()
    : _refCount(0), _observerSet(nullptr), _threadSafeRefUnref(true)
{
}

Referenced::Referenced(bool threadSafeRefUnref)
    : _refCount(0), _observerSet(nullptr), _threadSafeRefUnref(threadSafeRefUnref)
{
}

// A copy is a new object: it starts with a count of zero and no observers, whatever the source
// has.
Referenced::Referenced(const Referenced&)
    : _refCount(0), _observerSet(nullptr), _threadSafeRefUnref(true)
{
}

Referenced::~Referenced()
{
    // Objects deleted directly (never referenced) still clear their observers.
    ObserverSet* observers = _observerSet.exchange(nullptr);
    if (observers)
    {
        observers->signalObjectDeleted();
        observers->unref();
    }
}

void Referenced::setThreadSafeRefUnref(bool threadSafe)
{
    _threadSafeRefUnref = threadSafe;
}

ObserverSet* Referenced::getOrCreateObserverSet() const
{
    ObserverSet* observers = _observerSet.load();
    if (observers) return observers;

    ObserverSet* created = new ObserverSet(this);
    created->ref();
    ObserverSet* expected = nullptr;
    // On failure the exchange writes the winner's set into expected, which is then returned.
    if (_observerSet.compare_exchange_strong(expected, created)) return created;

    // Another thread installed its set first.
    created->unref();
    return expected;
}

void Referenced::signalObserversAndDelete() const
{
    // The exchange leaves null behind, so the destructor run by delete below does not signal a
    // second time.
    ObserverSet* observers = _observerSet.exchange(nullptr);
    if (observers)
    {
        observers->signalObjectDeleted();
        observers->unref();
    }
    delete this;
}

struct ObserverSet::Impl
{
    std::mutex mutex;
    // Written under the mutex (cleared once, when the object goes); read without it by
    // observer_ptr::get on every dereference.
    std::atomic<Referenced*> observed;
};

ObserverSet::ObserverSet(const Referenced* observed)
    : _impl(new Impl)
{
    _impl->observed = const_cast<Referenced*>(observed);
}

ObserverSet::~ObserverSet()
{
    delete _impl;
}

Referenced* ObserverSet::getObservedObject() const
{
    return _impl->observed.load(std::memory_order_acquire);
}

Referenced* ObserverSet::addRefLock()
{
    // signalObjectDeleted takes the same mutex before the object is freed, so the object's memory
    // stays valid while this lock is held.
    std::lock_guard<std::mutex> lock(_impl->mutex);
    Referenced* observed = _impl->observed.load(std::memory_order_relaxed);
    if (!observed) return nullptr;
    if (observed->ref() == 1)
    {
        // The count had already reached zero: the object is being deleted.
        observed->unref_nodelete();
        return nullptr;
    }
    return observed;
}

void ObserverSet::signalObjectDeleted()
{
    std::lock_guard<std::mutex> lock(_impl->mutex);
    _impl->observed = nullptr;
}

}
