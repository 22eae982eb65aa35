#pragma once

#include <functional>

namespace mv {

// Runs callables on the main thread (the thread of the Qt application object), from any thread.
// A QCoreApplication (or QApplication) must exist; calls posted after it is gone are dropped.
//
// Calls posted with post() from one thread run in the order they were posted. Callables must
// carry what they need by value (or through weak/QPointer references): the poster may be gone
// by the time they run.
class MainQueue
{
public:
    MainQueue() = delete;

    // Runs the callable on the main thread at the next turn of its event loop (also when posted
    // from the main thread itself, so never re-entrantly).
    static void post(std::function<void()> callable);

    // Runs the callable on the main thread after the given delay. The call belongs to `owner`
    // (any address, usually `this`): cancelPending(owner) drops it while it has not run yet.
    // An owner must cancel its pending calls before it is destroyed. Safe from any thread.
    static void postAfter(const void* owner, int milliseconds, std::function<void()> callable);

    // Drops every delayed call of `owner` that has not started yet; the others still run.
    // Safe from any thread; called on the main thread it also frees their timers at once.
    static void cancelPending(const void* owner);

    // The number of delayed calls of `owner` that have not run yet (nullptr: of all owners).
    static int pendingCount(const void* owner = nullptr);

    // From a worker thread: runs the callable on the main thread and waits for it at most
    // timeoutMs milliseconds (a negative time-out waits without limit; use it only where the
    // main thread cannot be waiting for the caller). Answers true when the callable ran.
    // On a time-out it answers false and the callable never runs: it is dropped unless the main
    // thread has already begun it, in which case the caller waits for its end and gets true, so
    // a callable may safely refer to the caller's locals. Called on the main thread, it runs the
    // callable directly and answers true (it never deadlocks).
    static bool invokeAndWait(std::function<void()> callable, int timeoutMs);

    // Whether the calling thread is the main thread. False when no application object exists.
    static bool isMainThread();
};

} // namespace mv
