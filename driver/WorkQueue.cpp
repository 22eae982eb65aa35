/*
 * Runs posted callables in order on a worker thread created by the first post; destruction wakes
 * and joins that thread and calls the discard callable of each item not yet started.
 */
#include "WorkQueue.h"

namespace mv {

WorkQueue::~WorkQueue()
{
    std::deque<Item> dropped;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        // Taking the pending items under the lock lets their discard callables run after the join,
        // outside the lock.
        dropped.swap(m_items);
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    for (Item& item : dropped) {
        if (item.discard)
            item.discard();
    }
}

void WorkQueue::post(std::function<void()> work, std::function<void()> discard)
{
    std::lock_guard lock(m_mutex);
    // The thread starts lazily, so a queue that never receives work never creates one.
    if (!m_thread.joinable())
        m_thread = std::thread([this] { run(); });
    m_items.push_back(Item{std::move(work), std::move(discard)});
    m_wake.notify_one();
}

void WorkQueue::run()
{
    for (;;) {
        Item item;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_items.empty(); });
            if (m_stopping)
                return;
            item = std::move(m_items.front());
            m_items.pop_front();
        }
        // Work runs without the lock held, so post can queue more items meanwhile.
        item.work();
    }
}

} // namespace mv
