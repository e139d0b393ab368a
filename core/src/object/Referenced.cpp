#include <kiv/Referenced>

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
    if (_observerSet.compare_exchange_strong(expected, created)) return created;

    // Another thread installed its set first.
    created->unref();
    return expected;
}

void Referenced::signalObserversAndDelete() const
{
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
    Referenced* observed;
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
    std::lock_guard<std::mutex> lock(_impl->mutex);
    return _impl->observed;
}

Referenced* ObserverSet::addRefLock()
{
    std::lock_guard<std::mutex> lock(_impl->mutex);
    if (!_impl->observed) return nullptr;
    if (_impl->observed->ref() == 1)
    {
        // The count had already reached zero: the object is being deleted.
        _impl->observed->unref_nodelete();
        return nullptr;
    }
    return _impl->observed;
}

void ObserverSet::signalObjectDeleted()
{
    std::lock_guard<std::mutex> lock(_impl->mutex);
    _impl->observed = nullptr;
}

}
