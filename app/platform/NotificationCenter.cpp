/*
 * Keeps observers in a map by increasing id, each with a name filter, an object filter and a
 * shared handler. Delivery happens only on the main thread: posts from other threads are carried
 * there through MainQueue. addObserver hands out an ObserverToken whose removal comes back through
 * removeObserver by id. deliver takes a snapshot of the matching observers under the mutex, then
 * calls them unlocked, checking before each call that the id is still registered.
 */
#include "platform/NotificationCenter.h"

#include "platform/MainQueue.h"

#include <utility>
#include <vector>

namespace mv {

NotificationCenter& NotificationCenter::defaultCenter()
{
    // Never destroyed: tokens held by objects that outlive static destruction stay harmless.
    static auto* center = new NotificationCenter;
    return *center;
}

void NotificationCenter::post(const QString& name, const void* object, const QVariantMap& userInfo)
{
    Notification notification{name, object, userInfo};
    if (MainQueue::isMainThread()) {
        deliver(notification);
        return;
    }
    // The notification is moved into the lambda by value, so its userInfo outlives the caller;
    // this centre is captured by address.
    MainQueue::post([this, notification = std::move(notification)] { deliver(notification); });
}

ObserverToken NotificationCenter::addObserver(const QString& name, const void* object,
                                              NotificationHandler handler)
{
    std::lock_guard lock(m_mutex);
    const quint64 id = m_nextId++;
    m_observers.emplace(id,
                        Observer{name, object, std::make_shared<NotificationHandler>(std::move(handler))});
    return ObserverToken(this, id);
}

int NotificationCenter::observerCount(const QString& name) const
{
    std::lock_guard lock(m_mutex);
    int count = 0;
    for (const auto& [id, observer] : m_observers)
        count += observer.name.isEmpty() || observer.name == name ? 1 : 0;
    return count;
}

void NotificationCenter::removeObserver(quint64 id)
{
    // Declared before the lock_guard, so it is destroyed after the lock is released.
    std::shared_ptr<NotificationHandler> handler; // released outside the lock
    std::lock_guard lock(m_mutex);
    auto it = m_observers.find(id);
    if (it == m_observers.end())
        return;
    handler = std::move(it->second.handler);
    m_observers.erase(it);
}

void NotificationCenter::deliver(const Notification& notification)
{
    // Observers added after this snapshot are not called for this post.
    std::vector<std::pair<quint64, std::shared_ptr<NotificationHandler>>> matching;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& [id, observer] : m_observers) {
            // An empty observer name or a null observer object matches anything: an observer for
            // any name with object A gets every post sent by A.
            if (!observer.name.isEmpty() && observer.name != notification.name)
                continue;
            if (observer.object && observer.object != notification.object)
                continue;
            matching.emplace_back(id, observer.handler);
        }
    }
    for (const auto& [id, handler] : matching) {
        {
            // The lock is released before the handler runs, so a handler may add or remove
            // observers, or post again, without deadlocking.
            std::lock_guard lock(m_mutex);
            if (!m_observers.contains(id))
                continue; // removed by an earlier observer of this post
        }
        // The shared handler stays alive even when the observer removes itself while it runs.
        (*handler)(notification);
    }
}

} // namespace mv
