#pragma once

#include "platform/Operation.h"

#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace mv {

// A serial queue: one worker thread of its own runs the operations one after the other, in the
// order they were added. The destructor cancels every operation and joins the worker.
class OperationQueue
{
public:
    explicit OperationQueue(const QString& name);
    ~OperationQueue();
    OperationQueue(const OperationQueue&) = delete;
    OperationQueue& operator=(const OperationQueue&) = delete;

    QString name() const { return m_name; }

    void add(std::shared_ptr<Operation> operation);
    // Adds a BlockOperation running `block`, with an optional completion for the main thread.
    std::shared_ptr<Operation> addBlock(std::function<void(const Operation&)> block,
                                        std::function<void()> completion = {});

    // Cancels the operation that runs and every queued one (queued ones never run).
    void cancelAllOperations();
    // Waits until no operation is queued or running. Operations that call
    // MainQueue::invokeAndWait must not be waited for on the main thread without a time-out.
    void waitUntilAllOperationsAreFinished();
    // Queued plus running operations.
    int operationCount() const;

private:
    void workerMain();

    const QString m_name;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::shared_ptr<Operation>> m_queued;
    std::shared_ptr<Operation> m_current;
    bool m_stopping = false;
    std::thread m_worker;
};

} // namespace mv
