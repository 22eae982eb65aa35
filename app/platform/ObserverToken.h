#pragma once

#include <QtGlobal>

namespace mv {

class NotificationCenter;

// Keeps one observer of a NotificationCenter registered for as long as it lives: destroying or
// reset()ing the token removes the observer. Move-only; a default-made token holds nothing.
// Remove observers on the main thread (where they are called): a token destroyed on another
// thread while its observer runs on the main thread does not wait for that call to end.
class ObserverToken
{
public:
    ObserverToken() = default;
    ObserverToken(NotificationCenter* center, quint64 id);
    ~ObserverToken();

    ObserverToken(ObserverToken&& other) noexcept;
    ObserverToken& operator=(ObserverToken&& other) noexcept;
    ObserverToken(const ObserverToken&) = delete;
    ObserverToken& operator=(const ObserverToken&) = delete;

    // Removes the observer now (nothing when the token holds none).
    void reset();

    bool isActive() const { return m_center != nullptr; }
    explicit operator bool() const { return isActive(); }

private:
    NotificationCenter* m_center = nullptr;
    quint64 m_id = 0;
};

} // namespace mv
