/*
 * Moves work onto the thread of the Qt application object in three ways: at once through a queued
 * invokeMethod, after a delay through a process-wide registry of single-shot timers, or
 * synchronously with the calling thread waiting. A delayed call is first recorded under a fresh
 * id. The main thread then starts a QTimer for that id, and when it fires the entry is taken out
 * of the registry and run, so cancelling only has to erase the entry. The registry mutex is held
 * only while entries are moved, never while a callable runs. invokeAndWait shares a WaitState
 * between the caller and the posted lambda, whose stage decides whether a time-out or the start of
 * the call wins.
 */
#include "platform/MainQueue.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace mv {

namespace {

// One pending delayed call; its owner is compared by address only, to pick the calls that
// cancelPending and pendingCount look at.
struct DelayedCall
{
    const void* owner = nullptr;
    std::function<void()> callable;
    QTimer* timer = nullptr; // set on the main thread once the timer exists
};

// The delayed calls that have not run yet, by id. Created once and never destroyed, so that
// threads still running at exit find it intact.
struct DelayedCalls
{
    std::mutex mutex;
    std::map<quint64, DelayedCall> calls;
    // Each postAfter takes the next value, so ids start at 1 and grow.
    quint64 nextId = 1;
};

DelayedCalls& delayedCalls()
{
    static auto* calls = new DelayedCalls;
    return *calls;
}

// Takes the callable out and erases the entry under the lock, then runs it unlocked, so the
// callable may itself call postAfter or cancelPending on the same non-recursive mutex. An id that
// was already erased makes it return without running anything.
void fireDelayedCall(quint64 id)
{
    std::function<void()> callable;
    {
        DelayedCalls& registry = delayedCalls();
        std::lock_guard lock(registry.mutex);
        auto it = registry.calls.find(id);
        if (it == registry.calls.end())
            return; // cancelled
        callable = std::move(it->second.callable);
        registry.calls.erase(it);
    }
    // An empty std::function given to postAfter is skipped rather than called.
    if (callable)
        callable();
}

// Main thread only.
void startDelayedCallTimer(quint64 id, int milliseconds)
{
    // Parented to the application object so that timers still pending at exit are deleted with it;
    // it is made here because a QTimer is started from its own thread.
    auto* timer = new QTimer(QCoreApplication::instance());
    timer->setSingleShot(true);
    {
        DelayedCalls& registry = delayedCalls();
        std::lock_guard lock(registry.mutex);
        // A cancelPending that ran between postAfter and this queued start has already erased the
        // id.
        auto it = registry.calls.find(id);
        if (it == registry.calls.end()) {
            delete timer; // cancelled before its timer started
            return;
        }
        // Recording the timer lets cancelPending on the main thread delete it at once.
        it->second.timer = timer;
    }
    // The timer is also the context object, so deleting it in cancelPending disconnects this
    // lambda.
    QObject::connect(timer, &QTimer::timeout, timer, [id, timer] {
        // deleteLater rather than delete, because this runs inside the timer's own timeout signal.
        timer->deleteLater();
        fireDelayedCall(id);
    });
    // A negative delay is clamped: -5 ms starts a 0 ms timer, which fires at the next turn of the
    // event loop.
    timer->start(std::max(0, milliseconds));
}

// Waiting lasts until either the main thread takes the call (Running, then Done) or the timed-out
// caller gives up (Abandoned); only one of them leaves Waiting, under the mutex.
enum class WaitStage
{
    Waiting,
    Running,
    Done,
    Abandoned
};

// Owned jointly by the caller and the posted lambda, so it outlives whichever of them ends first.
struct WaitState
{
    std::mutex mutex;
    std::condition_variable changed;
    WaitStage stage = WaitStage::Waiting;
    std::function<void()> callable;
};

} // namespace

void MainQueue::post(std::function<void()> callable)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
        std::printf("[Main Queue] No application object; a call to the main thread was dropped.\n");
        return;
    }
    // Queued even when posted from the main thread, so the callable runs at a later turn of the
    // event loop.
    QMetaObject::invokeMethod(app, std::move(callable), Qt::QueuedConnection);
}

void MainQueue::postAfter(const void* owner, int milliseconds, std::function<void()> callable)
{
    quint64 id = 0;
    {
        DelayedCalls& registry = delayedCalls();
        std::lock_guard lock(registry.mutex);
        id = registry.nextId++;
        // The entry exists before any timer, so a cancelPending from any thread can drop the call
        // at once; its timer is recorded later.
        registry.calls.emplace(id, DelayedCall{owner, std::move(callable), nullptr});
    }
    if (isMainThread())
        startDelayedCallTimer(id, milliseconds);
    else
        post([id, milliseconds] { startDelayedCallTimer(id, milliseconds); });
}

void MainQueue::cancelPending(const void* owner)
{
    std::vector<QTimer*> timers;
    std::vector<std::function<void()>> dropped; // destroyed outside the lock
    // Timers are only deleted from the main thread, where they live.
    const bool onMain = isMainThread();
    {
        DelayedCalls& registry = delayedCalls();
        std::lock_guard lock(registry.mutex);
        for (auto it = registry.calls.begin(); it != registry.calls.end();) {
            if (it->second.owner != owner) {
                ++it;
                continue;
            }
            // A null timer means its starter has not run yet; it will find the id gone and delete
            // its new timer.
            if (onMain && it->second.timer)
                timers.push_back(it->second.timer);
            dropped.push_back(std::move(it->second.callable));
            it = registry.calls.erase(it);
        }
    }
    // Off the main thread the timers stay; they find their call gone and delete themselves.
    for (QTimer* timer : timers)
        delete timer;
}

int MainQueue::pendingCount(const void* owner)
{
    DelayedCalls& registry = delayedCalls();
    std::lock_guard lock(registry.mutex);
    // nullptr counts every entry; any other owner needs a full scan.
    if (!owner)
        return static_cast<int>(registry.calls.size());
    int count = 0;
    for (const auto& [id, call] : registry.calls)
        count += call.owner == owner ? 1 : 0;
    return count;
}

bool MainQueue::invokeAndWait(std::function<void()> callable, int timeoutMs)
{
    // Waiting here would block the very thread that has to run the posted call.
    if (isMainThread()) {
        callable();
        return true;
    }
    if (!QCoreApplication::instance()) {
        std::printf("[Main Queue] No application object; a call to the main thread was dropped.\n");
        return false;
    }
    auto state = std::make_shared<WaitState>();
    state->callable = std::move(callable);
    post([state] {
        std::function<void()> work;
        {
            std::lock_guard lock(state->mutex);
            // Abandoned means the caller already timed out, so nothing runs.
            if (state->stage != WaitStage::Waiting)
                return;
            state->stage = WaitStage::Running;
            work = std::move(state->callable);
        }
        work();
        work = nullptr; // its captures go while the caller still waits
        {
            std::lock_guard lock(state->mutex);
            state->stage = WaitStage::Done;
        }
        state->changed.notify_all();
    });

    std::unique_lock lock(state->mutex);
    // The predicate also covers spurious wake-ups and a notify sent before the wait began.
    const auto done = [&state] { return state->stage == WaitStage::Done; };
    if (timeoutMs < 0)
        state->changed.wait(lock, done);
    else
        state->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), done);
    // After the wait the stage is Done, Running (the time-out hit after the main thread took the
    // call) or Waiting; only Waiting lets the caller give up.
    if (state->stage == WaitStage::Waiting) {
        state->stage = WaitStage::Abandoned;
        // Moved into a local so that the callable's captures are destroyed here on the caller's
        // thread, after the unlock, rather than wherever the last copy of the state goes.
        std::function<void()> dropped = std::move(state->callable);
        lock.unlock();
        return false;
    }
    // Begun on the main thread before the time-out: it may use the caller's locals, so wait.
    state->changed.wait(lock, done);
    return true;
}

bool MainQueue::isMainThread()
{
    QCoreApplication* app = QCoreApplication::instance();
    // Compares against the thread that owns the application object, not the thread that called
    // main.
    return app && QThread::currentThread() == app->thread();
}

} // namespace mv
