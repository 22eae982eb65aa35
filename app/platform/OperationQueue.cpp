/*
 * One worker thread, started in the constructor, waits on m_changed for operations, moves the
 * front of m_queued into m_current and runs it outside the lock. m_mutex guards all of that state,
 * and each change notifies m_changed, on which both the worker and
 * waitUntilAllOperationsAreFinished wait. The destructor sets m_stopping, cancels everything and
 * joins. The worker still takes every remaining operation, cancelling it so runOnQueue only marks
 * it finished, and returns once the queue is empty.
 */
#include "platform/OperationQueue.h"

#include <cstdio>

#include <pthread.h>

namespace mv {

OperationQueue::OperationQueue(const QString& name) : m_name(name)
{
    // m_worker is declared last, so every other member is set up before the thread starts.
    m_worker = std::thread(&OperationQueue::workerMain, this);
}

OperationQueue::~OperationQueue()
{
    {
        std::lock_guard lock(m_mutex);
        // Set under the lock so that the worker's wait predicate cannot miss it.
        m_stopping = true;
    }
    cancelAllOperations();
    m_changed.notify_all();
    m_worker.join();
}

void OperationQueue::add(std::shared_ptr<Operation> operation)
{
    if (!operation)
        return;
    {
        std::lock_guard lock(m_mutex);
        m_queued.push_back(std::move(operation));
    }
    m_changed.notify_all();
}

std::shared_ptr<Operation> OperationQueue::addBlock(std::function<void(const Operation&)> block,
                                                    std::function<void()> completion)
{
    auto operation = std::make_shared<BlockOperation>(std::move(block));
    if (completion)
        operation->setCompletion(std::move(completion));
    add(operation);
    return operation;
}

void OperationQueue::cancelAllOperations()
{
    std::deque<std::shared_ptr<Operation>> queued;
    std::shared_ptr<Operation> current;
    {
        std::lock_guard lock(m_mutex);
        // Copies taken under the lock, so cancel runs without holding m_mutex.
        queued = m_queued;
        current = m_current;
    }
    for (const auto& operation : queued)
        operation->cancel();
    if (current)
        current->cancel();
}

void OperationQueue::waitUntilAllOperationsAreFinished()
{
    // On the worker itself the current operation could never end while it waits.
    if (std::this_thread::get_id() == m_worker.get_id()) {
        std::printf("[Operation Queue] %s: an operation waited for its own queue; not waiting.\n",
                    m_name.toLocal8Bit().constData());
        return;
    }
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_queued.empty() && !m_current; });
}

int OperationQueue::operationCount() const
{
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_queued.size()) + (m_current ? 1 : 0);
}

void OperationQueue::workerMain()
{
    // Thread names are at most 15 bytes: keep the last part of a dotted name.
    const QByteArray threadName = m_name.section(QLatin1Char('.'), -1).toUtf8().left(15);
    ::pthread_setname_np(::pthread_self(), threadName.constData());
    for (;;) {
        std::shared_ptr<Operation> operation;
        bool stopping = false;
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [this] { return m_stopping || !m_queued.empty(); });
            // The queue is only empty here when stopping; the loop ends after the last queued
            // operation.
            if (m_queued.empty())
                return; // stopping
            // m_current is set in the same lock, so operationCount and waiters never see the
            // operation as neither queued nor running.
            operation = m_current = std::move(m_queued.front());
            m_queued.pop_front();
            stopping = m_stopping;
        }
        // This also cancels an operation added after the destructor's cancelAllOperations.
        if (stopping)
            operation->cancel();
        operation->runOnQueue(); // passes over a cancelled operation without running main()
        std::shared_ptr<Operation> done;
        {
            std::lock_guard lock(m_mutex);
            done = std::move(m_current);
        }
        operation.reset();
        m_changed.notify_all();
        done.reset(); // released outside the lock
    }
}

} // namespace mv
