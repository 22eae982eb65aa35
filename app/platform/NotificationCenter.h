#pragma once

#include "platform/ObserverToken.h"

#include <QString>
#include <QVariantMap>

#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace mv {

// One broadcast: its name (see core/MVNotifications.h), the object that sent it (compared by
// address only, may be nullptr) and its details.
struct Notification
{
    QString name;
    const void* object = nullptr;
    QVariantMap userInfo;
};

using NotificationHandler = std::function<void(const Notification&)>;

// Delivers named notifications to the observers registered for them, always on the main thread.
//
// - A post made on the main thread is delivered synchronously, before post() returns, to the
//   observers registered when it was made, in the order they were added.
// - A post made on any other thread is delivered the same way on the main thread, later.
// - An observer removed during a delivery (itself included) is not called after its removal;
//   an observer added during a delivery is not called for that post.
class NotificationCenter
{
public:
    NotificationCenter() = default;
    // A centre other than defaultCenter() must outlive its tokens and its pending posts.
    ~NotificationCenter() = default;
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // The application's centre; it lives until the process ends.
    static NotificationCenter& defaultCenter();

    void post(const QString& name, const void* object = nullptr, const QVariantMap& userInfo = {});

    // Calls `handler` on the main thread for every post named `name` (an empty name: every post)
    // whose object is `object` (nullptr: from any object), until the token is destroyed or reset.
    // May be called from any thread.
    [[nodiscard]] ObserverToken addObserver(const QString& name, const void* object,
                                            NotificationHandler handler);

    // The number of observers registered for `name` (counting those registered for every name).
    int observerCount(const QString& name) const;

private:
    friend class ObserverToken;

    struct Observer
    {
        QString name;
        const void* object = nullptr;
        std::shared_ptr<NotificationHandler> handler;
    };

    void removeObserver(quint64 id);
    void deliver(const Notification& notification);

    mutable std::mutex m_mutex;
    std::map<quint64, Observer> m_observers; // by id: ids grow, so this is the order of adding
    quint64 m_nextId = 1;
};

} // namespace mv
