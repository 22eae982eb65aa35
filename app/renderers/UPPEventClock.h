#pragma once

#include <QtGlobal>

#include <functional>

// Time and delayed calls for the event subscriptions: the main queue's delayed calls by
// default; tests give a virtual clock. Main thread only.
class UPPEventClock
{
public:
    virtual ~UPPEventClock() = default;
    // Milliseconds on a monotonic clock.
    virtual qint64 nowMs() const;
    // Runs the callable after the delay; it belongs to `owner` (see cancel).
    virtual void schedule(const void* owner, qint64 delayMs, std::function<void()> callable);
    // Drops the owner's calls that have not run.
    virtual void cancel(const void* owner);

    // The main queue's clock.
    static UPPEventClock& system();
};
