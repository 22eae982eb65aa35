#include "platform/MainQueue.h"

#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/TestUtils.h"

namespace {

TEST(MainQueue, CallsPostedFromAWorkerRunOnTheMainThreadInOrder)
{
    std::vector<int> order;
    std::atomic<int> wrongThread{0};
    std::thread worker([&] {
        EXPECT_FALSE(mv::MainQueue::isMainThread());
        for (int i = 0; i < 100; ++i)
            mv::MainQueue::post([&, i] {
                if (!mv::MainQueue::isMainThread())
                    ++wrongThread;
                order.push_back(i);
            });
    });
    worker.join();
    EXPECT_TRUE(mv::MainQueue::isMainThread());
    ASSERT_TRUE(mv::test::waitUntil([&] { return order.size() == 100; }));
    EXPECT_EQ(wrongThread, 0);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(order[i], i);
}

TEST(MainQueue, CancellingAnOwnersDelayedCallsLeavesOtherOwnersAlone)
{
    int ownerA = 0, ownerB = 0;
    int ranA = 0, ranB = 0;
    mv::MainQueue::postAfter(&ownerA, 0, [&] { ++ranA; });
    mv::MainQueue::postAfter(&ownerA, 10, [&] { ++ranA; });
    mv::MainQueue::postAfter(&ownerB, 10, [&] { ++ranB; });
    // Posted from a worker: the call is registered before the worker returns, so cancelling on
    // the main thread drops it although its timer has not been made yet.
    std::thread([&] { mv::MainQueue::postAfter(&ownerA, 0, [&] { ++ranA; }); }).join();
    EXPECT_EQ(mv::MainQueue::pendingCount(&ownerA), 3);
    EXPECT_EQ(mv::MainQueue::pendingCount(&ownerB), 1);

    mv::MainQueue::cancelPending(&ownerA);
    EXPECT_EQ(mv::MainQueue::pendingCount(&ownerA), 0);
    ASSERT_TRUE(mv::test::waitUntil([&] { return ranB == 1; }));
    mv::test::spinEventLoop(std::chrono::milliseconds(50));
    EXPECT_EQ(ranA, 0);
    EXPECT_EQ(ranB, 1);

    // Cancelling from a worker thread works too, and an owner can post again afterwards.
    mv::MainQueue::postAfter(&ownerB, 0, [&] { ++ranB; });
    std::thread([&] { mv::MainQueue::cancelPending(&ownerB); }).join();
    mv::MainQueue::postAfter(&ownerA, 0, [&] { ++ranA; });
    ASSERT_TRUE(mv::test::waitUntil([&] { return ranA == 1; }));
    mv::test::spinEventLoop(std::chrono::milliseconds(50));
    EXPECT_EQ(ranB, 1);
    EXPECT_EQ(mv::MainQueue::pendingCount(), 0);
}

TEST(MainQueue, ADelayedCallMayCancelItsOwnersOtherCalls)
{
    int owner = 0;
    int ran = 0;
    mv::MainQueue::postAfter(&owner, 0, [&] {
        ++ran;
        mv::MainQueue::cancelPending(&owner);
    });
    mv::MainQueue::postAfter(&owner, 30, [&] { ran += 10; });
    ASSERT_TRUE(mv::test::waitUntil([&] { return ran > 0; }));
    mv::test::spinEventLoop(std::chrono::milliseconds(100));
    EXPECT_EQ(ran, 1);
}

TEST(MainQueue, InvokeAndWaitRunsOnTheMainThreadAndReturnsAfterTheCall)
{
    std::atomic<bool> finished{false};
    bool answered = false;
    int value = 0;
    bool ranOnMain = false;
    std::thread worker([&] {
        answered = mv::MainQueue::invokeAndWait(
            [&] {
                ranOnMain = mv::MainQueue::isMainThread();
                value = 42;
            },
            60000);
        // The call has completed when invokeAndWait returns.
        EXPECT_EQ(value, 42);
        finished = true;
    });
    ASSERT_TRUE(mv::test::waitUntil([&] { return finished.load(); }));
    worker.join();
    EXPECT_TRUE(answered);
    EXPECT_TRUE(ranOnMain);

    // On the main thread it runs directly.
    int direct = 0;
    EXPECT_TRUE(mv::MainQueue::invokeAndWait([&] { direct = 1; }, 0));
    EXPECT_EQ(direct, 1);
}

TEST(MainQueue, InvokeAndWaitTimesOutAndTheCallNeverRunsLater)
{
    std::atomic<bool> ran{false};
    bool answered = true;
    // The main thread processes no events until the worker is done, so the worker must time out.
    std::thread worker([&] { answered = mv::MainQueue::invokeAndWait([&] { ran = true; }, 50); });
    worker.join();
    EXPECT_FALSE(answered);
    mv::test::spinEventLoop(std::chrono::milliseconds(100));
    EXPECT_FALSE(ran);
}

} // namespace
