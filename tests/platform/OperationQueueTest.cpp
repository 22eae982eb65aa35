/*
 * Tests the operation queue. Blocks added to one queue run one at a time, in order, on a single
 * worker thread, and each completion is posted to the main thread after its block. Cancelling
 * marks operations: queued ones never run their block, running ones see isCancelled, and
 * completions that have not yet run are dropped. An operation that starts a child process through
 * startChildProcess has that child ended by cancel or by destroying the queue.
 */
#include "platform/OperationQueue.h"
#include "platform/ChildProcess.h"
#include "platform/MainQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "support/TestUtils.h"

namespace {

// Upper bound in milliseconds for waits that normally end quickly, so a slow machine does not fail
// the test.
constexpr int kWaitMs = 20000;

TEST(OperationQueue, RunsOperationsOneAfterTheOtherOnOneWorkerThread)
{
    mv::OperationQueue queue(QStringLiteral("us.tessaly.mirvane.test"));
    std::mutex mutex;
    std::vector<int> started;
    std::set<std::thread::id> threads;
    std::atomic<int> running{0};
    std::atomic<int> overlaps{0};
    std::vector<int> completions;
    bool completionsOnMain = true;
    std::vector<std::shared_ptr<mv::Operation>> operations;
    for (int i = 0; i < 8; ++i) {
        operations.push_back(queue.addBlock(
            [&, i](const mv::Operation&) {
                // running counts blocks that are inside their body at the same time; any value
                // above one means two of them overlapped.
                if (++running > 1)
                    ++overlaps;
                {
                    std::lock_guard lock(mutex);
                    started.push_back(i);
                    threads.insert(std::this_thread::get_id());
                }
                // Yielding widens the window in which a second block could start if the queue ran
                // blocks in parallel.
                std::this_thread::yield();
                --running;
            },
            [&, i] {
                completionsOnMain = completionsOnMain && mv::MainQueue::isMainThread();
                completions.push_back(i);
            }));
    }
    // This waits for the blocks only; completions are posted to the main thread and need the event
    // loop that waitUntil spins below.
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(queue.operationCount(), 0);
    for (const auto& operation : operations)
        EXPECT_TRUE(operation->isFinished());
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(started, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_NE(*threads.begin(), std::this_thread::get_id());
    ASSERT_TRUE(mv::test::waitUntil([&] { return completions.size() == 8; }));
    // Completions arrive in the same order in which the blocks started, 0 through 7.
    EXPECT_EQ(completions, started);
    EXPECT_TRUE(completionsOnMain);
}

TEST(OperationQueue, CancelledOperationsGetNoCompletion)
{
    mv::OperationQueue queue(QStringLiteral("cancel test"));
    std::atomic<bool> blockerRunning{false};
    std::atomic<bool> queuedRan{false};
    int completions = 0;
    auto blocker = queue.addBlock(
        [&](const mv::Operation& operation) {
            blockerRunning = true;
            // The blocker spins until cancelAllOperations sets its flag, which keeps the second
            // operation queued in the meantime.
            while (!operation.isCancelled())
                std::this_thread::yield();
        },
        [&] { ++completions; });
    auto queued = queue.addBlock([&](const mv::Operation&) { queuedRan = true; }, [&] { ++completions; });
    ASSERT_TRUE(mv::test::waitUntil([&] { return blockerRunning.load(); }));
    EXPECT_EQ(queue.operationCount(), 2);
    queue.cancelAllOperations();
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_TRUE(blocker->isFinished());
    EXPECT_TRUE(queued->isFinished());
    // The queued operation was cancelled before it started, so it finishes without running its
    // block.
    EXPECT_FALSE(queuedRan);

    // Cancelled after main() returned but before its completion ran on the main thread.
    auto late = queue.addBlock([](const mv::Operation&) {}, [&] { ++completions; });
    // The block has finished, but the main thread has not spun its event loop, so the completion
    // is still waiting in the main queue when cancel is called.
    ASSERT_TRUE(late->waitUntilFinished(kWaitMs)); // the main thread has not run its events since
    late->cancel();
    // A completion that is not cancelled still runs, after the ones posted before it.
    bool control = false;
    // This completion is posted after late's, so once it has run the main queue is past the
    // cancelled one; completions staying at 0 shows that late's completion was dropped.
    queue.addBlock([](const mv::Operation&) {}, [&] { control = true; });
    ASSERT_TRUE(mv::test::waitUntil([&] { return control; }));
    EXPECT_EQ(completions, 0);
}

// An operation that runs a program and waits for it, as media jobs do.
class SleepOperation : public mv::Operation
{
public:
    // Each operation owns its child process, which is built here but started only inside main.
    std::shared_ptr<mv::ChildProcess> child =
        std::make_shared<mv::ChildProcess>(QStringLiteral("sleep"), QStringList{QStringLiteral("30")});
    std::atomic<bool> started{false};
    std::atomic<bool> refused{false};

protected:
    void main() override
    {
        // A false return ends main early; for an operation cancelled before it ran, the child is
        // never started.
        if (!startChildProcess(child)) {
            refused = true;
            return;
        }
        started = true;
        // Blocks until the child exits, which cancelling brings about long before the 30 seconds
        // are up.
        child->waitForFinished();
    }
};

TEST(OperationQueue, CancelEndsTheOperationsChildProcess)
{
    int completions = 0;
    auto first = std::make_shared<SleepOperation>();
    auto second = std::make_shared<SleepOperation>();
    first->setCompletion([&] { ++completions; });
    {
        mv::OperationQueue queue(QStringLiteral("child test"));
        queue.add(first);
        ASSERT_TRUE(mv::test::waitUntil([&] { return first->started.load(); }));
        first->cancel();
        ASSERT_TRUE(first->waitUntilFinished(kWaitMs));
        // Cancel ended the child with SIGTERM instead of waiting for it to exit by itself.
        EXPECT_EQ(first->child->exitSignal(), SIGTERM);

        // Destroying the queue cancels the running operation, whose child ends too.
        queue.add(second);
        ASSERT_TRUE(mv::test::waitUntil([&] { return second->started.load(); }));
    }
    // Leaving the scope destroyed the queue, and by then the running operation had finished and
    // its child had stopped.
    EXPECT_TRUE(second->isFinished());
    EXPECT_FALSE(second->child->isRunning());

    // A cancelled operation does not start its child.
    auto cancelled = std::make_shared<SleepOperation>();
    cancelled->cancel();
    mv::OperationQueue queue(QStringLiteral("child test 2"));
    queue.add(cancelled);
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_FALSE(cancelled->started);
    // A pid of 0 shows that the child process was never launched.
    EXPECT_EQ(cancelled->child->pid(), 0);
    mv::test::spinEventLoop(std::chrono::milliseconds(20));
    // first was cancelled while running, so its completion never ran.
    EXPECT_EQ(completions, 0);
}

} // namespace
