#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace mv {

// Runs work items one after the other on a thread of its own, started with the first item. Destroying the
// queue (when the library is unloaded) waits for the item that is running, drops the ones that have not
// started (running their discard callable instead) and joins the thread, so no code of the library runs
// after it is unmapped.
class WorkQueue
{
public:
    WorkQueue() = default;
    ~WorkQueue();
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    // Throws std::bad_alloc or std::system_error when the item cannot be queued or the thread not started;
    // the item has then not been taken.
    void post(std::function<void()> work, std::function<void()> discard);

private:
    struct Item
    {
        std::function<void()> work;
        std::function<void()> discard;
    };

    void run();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Item> m_items;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace mv
