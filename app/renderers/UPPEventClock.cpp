/*
 * Backs the event clock with one process-wide monotonic timer and the main queue's delayed calls,
 * which are tagged by owner so that cancel can drop them.
 */
#include "renderers/UPPEventClock.h"

#include "platform/MainQueue.h"

#include <QElapsedTimer>

#include <algorithm>
#include <limits>

qint64 UPPEventClock::nowMs() const
{
    // Started on the first call and shared by every instance, so times begin near zero.
    static const QElapsedTimer start = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
    return start.elapsed();
}

void UPPEventClock::schedule(const void* owner, qint64 delayMs, std::function<void()> callable)
{
    // Negative delays run at once, and longer delays are capped to fit the queue's int
    // milliseconds.
    const qint64 bounded = std::clamp<qint64>(delayMs, 0, std::numeric_limits<int>::max());
    mv::MainQueue::postAfter(owner, static_cast<int>(bounded), std::move(callable));
}

void UPPEventClock::cancel(const void* owner)
{
    mv::MainQueue::cancelPending(owner);
}

UPPEventClock& UPPEventClock::system()
{
    static UPPEventClock* clock = new UPPEventClock;
    return *clock;
}
