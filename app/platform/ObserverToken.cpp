/*
 * Owns one observer registration: reset, the destructor and move assignment remove it through
 * removeObserver, while moves carry the centre and id over and leave the source empty, so each
 * registration is removed once.
 */
#include "platform/ObserverToken.h"

#include "platform/NotificationCenter.h"

#include <utility>

namespace mv {

ObserverToken::ObserverToken(NotificationCenter* center, quint64 id) : m_center(center), m_id(id) {}

ObserverToken::~ObserverToken()
{
    reset();
}

ObserverToken::ObserverToken(ObserverToken&& other) noexcept
    : m_center(std::exchange(other.m_center, nullptr)), m_id(std::exchange(other.m_id, 0))
{}

ObserverToken& ObserverToken::operator=(ObserverToken&& other) noexcept
{
    if (this != &other) {
        reset();
        m_center = std::exchange(other.m_center, nullptr);
        m_id = std::exchange(other.m_id, 0);
    }
    return *this;
}

void ObserverToken::reset()
{
    // The centre and id are cleared first, so a second reset does nothing.
    if (NotificationCenter* center = std::exchange(m_center, nullptr))
        center->removeObserver(std::exchange(m_id, 0));
}

} // namespace mv
