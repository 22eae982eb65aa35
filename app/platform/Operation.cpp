/*
 * Carries cancellation, the finished state and an optional child process across threads. The
 * queue's worker calls runOnQueue, which runs main unless the operation is cancelled, then under
 * m_mutex takes the completion and child, marks it finished and wakes waitUntilFinished. The
 * completion reaches the main thread through MainQueue together with a shared reference to the
 * operation. cancel may come from any thread; it and startChildProcess meet through m_cancelled
 * and m_childTerminated, so the child is terminated once.
 */
#include "platform/Operation.h"

#include "platform/ChildProcess.h"
#include "platform/MainQueue.h"

#include <chrono>

namespace mv {

Operation::~Operation() = default;

void Operation::cancel()
{
    std::shared_ptr<ChildProcess> child;
    {
        std::lock_guard lock(m_mutex);
        m_cancelled = true;
        // Copied under the lock, so the child stays alive while it is terminated outside the lock.
        child = m_child;
    }
    if (child && child->isRunning())
        terminateChildProcess(*child);
}

void Operation::terminateChildProcess(ChildProcess& child)
{
    // Once: cancel() and a start that it overlapped may both come here.
    if (m_childTerminated.exchange(true))
        return;
    willTerminateChildProcess();
    child.terminate();
}

bool Operation::waitUntilFinished(int timeoutMs) const
{
    std::unique_lock lock(m_mutex);
    // m_finished is set under m_mutex, so this predicate cannot miss runOnQueue's notify.
    const auto finished = [this] { return m_finished.load(); };
    if (timeoutMs < 0) {
        m_finishedChanged.wait(lock, finished);
        return true;
    }
    return m_finishedChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), finished);
}

void Operation::setCompletion(std::function<void()> completion)
{
    std::lock_guard lock(m_mutex);
    m_completion = std::move(completion);
}

void Operation::runOnQueue()
{
    if (!isCancelled()) {
        m_executing = true;
        main();
        m_executing = false;
    }
    std::function<void()> completion;
    std::shared_ptr<ChildProcess> child;
    {
        std::lock_guard lock(m_mutex);
        completion = std::move(m_completion);
        child = std::move(m_child); // the operation's child goes with it
        m_finished = true;
    }
    m_finishedChanged.notify_all();
    child.reset();
    if (completion && !isCancelled()) {
        // shared_from_this requires the operation to be owned by a shared_ptr; holding it keeps
        // the operation alive until the main thread checks cancellation again.
        MainQueue::post([self = shared_from_this(), completion = std::move(completion)] {
            if (!self->isCancelled())
                completion();
        });
    }
}

bool Operation::startChildProcess(const std::shared_ptr<ChildProcess>& child)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_cancelled)
            return false;
        // Stored before the start, so a cancel during start can find the child.
        m_child = child;
    }
    if (!child->start())
        return false;
    // A cancel() between the check above and the start found nothing running yet.
    if (isCancelled())
        terminateChildProcess(*child);
    return true;
}

BlockOperation::BlockOperation(std::function<void(const Operation&)> block) : m_block(std::move(block)) {}

void BlockOperation::main()
{
    if (m_block)
        m_block(*this);
}

} // namespace mv
