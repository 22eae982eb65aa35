#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace mv {

class ChildProcess;

// One piece of work for an OperationQueue. Subclasses implement main(), which runs on the
// queue's worker thread and should look at isCancelled() between its steps. An operation that
// runs a program starts it with startChildProcess(), so that cancel() ends the program too.
//
// The completion set with setCompletion() is posted to the main thread after main() returns;
// it is not run when the operation was cancelled, either before it was posted or before it
// runs on the main thread.
class Operation : public std::enable_shared_from_this<Operation>
{
public:
    Operation() = default;
    virtual ~Operation();
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    // Thread-safe. Marks the operation cancelled and terminates its child process, if any
    // (SIGTERM, then SIGKILL after the child's grace time). A queued operation that was
    // cancelled never runs its main().
    void cancel();
    bool isCancelled() const { return m_cancelled.load(); }
    bool isExecuting() const { return m_executing.load(); }
    // True once main() has returned, or once a cancelled operation was passed over by its queue.
    bool isFinished() const { return m_finished.load(); }
    // Waits until isFinished() (a negative time-out waits without limit).
    bool waitUntilFinished(int timeoutMs = -1) const;

    // Set before the operation is added to a queue.
    void setCompletion(std::function<void()> completion);

    // Called by OperationQueue on its worker thread.
    void runOnQueue();

protected:
    virtual void main() = 0;

    // Called by cancel(), on the cancelling thread, just before it terminates the operation's
    // child process while that runs (for the operation's log line); nothing by default.
    virtual void willTerminateChildProcess() {}

    // Starts `child` as this operation's child process (cancel() will terminate it). Answers
    // false, without starting it, when the operation is already cancelled, or when it fails to
    // start (its errorString() says why).
    bool startChildProcess(const std::shared_ptr<ChildProcess>& child);

private:
    void terminateChildProcess(ChildProcess& child);

    std::atomic<bool> m_cancelled{false};
    std::atomic<bool> m_childTerminated{false};
    std::atomic<bool> m_executing{false};
    std::atomic<bool> m_finished{false};
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_finishedChanged;
    std::shared_ptr<ChildProcess> m_child;
    std::function<void()> m_completion;
};

// An operation made of a callable, which receives the operation so that it can check
// isCancelled().
class BlockOperation : public Operation
{
public:
    explicit BlockOperation(std::function<void(const Operation&)> block);

protected:
    void main() override;

private:
    std::function<void(const Operation&)> m_block;
};

} // namespace mv
