// Operations and the operation thread that runs them on a graphics context.
#include <kiv/GraphicsThread>

#include <kiv/GraphicsContext>
#include <kiv/Notify>

#include <GL/gl.h>

#include <chrono>
#include <exception>
#include <vector>

namespace kiv {

void GraphicsOperation::operator()(Object* object)
{
    if (GraphicsContext* context = dynamic_cast<GraphicsContext*>(object)) (*this)(context);
}

BlockAndFlushOperation::BlockAndFlushOperation()
    : Referenced(true), GraphicsOperation("BlockAndFlush", false), _released(false)
{
}

void BlockAndFlushOperation::operator()(GraphicsContext*)
{
    glFlush();
    release();
}

void BlockAndFlushOperation::release()
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _released = true;
    }
    _condition.notify_all();
}

void BlockAndFlushOperation::block()
{
    std::unique_lock<std::mutex> lock(_mutex);
    _condition.wait(lock, [this]() { return _released; });
}

bool BlockAndFlushOperation::block(double timeoutSeconds)
{
    std::unique_lock<std::mutex> lock(_mutex);
    if (timeoutSeconds < 0.0) timeoutSeconds = 0.0;
    return _condition.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                               [this]() { return _released; });
}

void BlockAndFlushOperation::reset()
{
    std::lock_guard<std::mutex> lock(_mutex);
    _released = false;
}

bool BlockAndFlushOperation::isReleased() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _released;
}

OperationThread::OperationThread()
    : Referenced(true), _parent(nullptr), _running(false), _done(false), _completedOperations(0)
{
}

OperationThread::~OperationThread()
{
    // Only reached when the thread is not running, or on the thread itself as the last
    // reference goes away at the end of its body.
    if (_thread.joinable())
    {
        if (_thread.get_id() == std::this_thread::get_id()) _thread.detach();
        else _thread.join();
    }
}

void OperationThread::add(Operation* operation)
{
    if (!operation)
    {
        notify(WARN) << "OperationThread::add(): null operation ignored" << std::endl;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _queue.push_back(operation);
    }
    _condition.notify_all();
}

void OperationThread::remove(Operation* operation)
{
    if (!operation) return;
    std::vector< ref_ptr<Operation> > removed;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        for (OperationQueue::iterator it = _queue.begin(); it != _queue.end();)
        {
            if (it->get() == operation) { removed.push_back(*it); it = _queue.erase(it); }
            else ++it;
        }
    }
    _condition.notify_all();
    // Released outside the lock: a release may wake a thread that queues more work.
    for (auto& op : removed) op->release();
}

void OperationThread::remove(const std::string& name)
{
    std::vector< ref_ptr<Operation> > removed;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        for (OperationQueue::iterator it = _queue.begin(); it != _queue.end();)
        {
            if ((*it)->getName() == name) { removed.push_back(*it); it = _queue.erase(it); }
            else ++it;
        }
    }
    _condition.notify_all();
    for (auto& op : removed) op->release();
}

void OperationThread::removeAllOperations()
{
    releaseQueue();
}

void OperationThread::releaseQueue()
{
    OperationQueue removed;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        removed.swap(_queue);
    }
    _condition.notify_all();
    for (auto& op : removed) op->release();
}

unsigned int OperationThread::getNumOperationsInQueue() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return static_cast<unsigned int>(_queue.size());
}

ref_ptr<Operation> OperationThread::getCurrentOperation() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _currentOperation;
}

bool OperationThread::startThread()
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (_running) return false;
    if (_thread.joinable())
    {
        // A thread that finished by itself (asked to stop from inside) is joined here.
        if (_thread.get_id() == std::this_thread::get_id()) return false;
        _thread.join();
    }
    _done = false;
    _running = true;
    try
    {
        // The thread holds a reference to this object until its body returns, so the
        // object outlives a thread that drops the last outside reference itself.
        ref_ptr<OperationThread> self(this);
        _thread = std::thread([self]() { self->run(); });
    }
    catch (const std::exception& e)
    {
        _running = false;
        notify(WARN) << "OperationThread::startThread(): cannot start a thread: " << e.what() << std::endl;
        return false;
    }
    return true;
}

bool OperationThread::isRunning() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _running;
}

void OperationThread::cancel()
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _done = true;
    }
    _condition.notify_all();

    if (isCurrentThread())
    {
        // Joining oneself is impossible: the loop ends after the current operation and
        // the thread is joined by the next startThread() or cancel() from elsewhere.
        return;
    }
    if (_thread.joinable()) _thread.join();
    releaseQueue();
}

void OperationThread::waitForQueueEmpty()
{
    if (isCurrentThread())
    {
        notify(WARN) << "OperationThread::waitForQueueEmpty(): called on the thread itself, not waiting" << std::endl;
        return;
    }
    std::unique_lock<std::mutex> lock(_mutex);
    _condition.wait(lock, [this]() {
        if (!_running) return true;
        if (_currentOperation.valid() && !_currentOperation->getKeep()) return false;
        for (const auto& op : _queue)
            if (!op->getKeep()) return false;
        return true;
    });
}

bool OperationThread::isCurrentThread() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _running && _threadId == std::this_thread::get_id();
}

std::thread::id OperationThread::getThreadId() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _threadId;
}

void OperationThread::run()
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _threadId = std::this_thread::get_id();
    }

    GraphicsContext* context = dynamic_cast<GraphicsContext*>(_parent);
    if (context && !context->makeCurrent())
    {
        notify(WARN) << "OperationThread: cannot make the graphics context current on its thread; "
                        "operations run without a current context" << std::endl;
    }

    // The queue is run front to back; a kept operation goes to the back after it has run,
    // so operations always run in the order they were added and kept ones cycle.
    std::unique_lock<std::mutex> lock(_mutex);
    while (!_done)
    {
        if (_queue.empty())
        {
            _condition.wait(lock, [this]() { return _done || !_queue.empty(); });
            continue;
        }

        ref_ptr<Operation> operation = _queue.front();
        _queue.pop_front();
        const bool keep = operation->getKeep();
        if (keep) _queue.push_back(operation);
        _currentOperation = operation;
        lock.unlock();

        try
        {
            (*operation)(_parent);
        }
        catch (const std::exception& e)
        {
            notify(WARN) << "OperationThread: operation \"" << operation->getName()
                         << "\" threw an exception: " << e.what() << std::endl;
        }
        catch (...)
        {
            notify(WARN) << "OperationThread: operation \"" << operation->getName()
                         << "\" threw an exception" << std::endl;
        }
        operation = nullptr;

        lock.lock();
        _currentOperation = nullptr;
        ++_completedOperations;
        lock.unlock();
        _condition.notify_all();
        // Kept operations alone would otherwise hold the queue's lock almost all the time.
        if (keep) std::this_thread::yield();
        lock.lock();
    }
    _currentOperation = nullptr;
    lock.unlock();

    if (context && context->isCurrent()) context->releaseContext();

    lock.lock();
    _running = false;
    lock.unlock();
    _condition.notify_all();
}

}
