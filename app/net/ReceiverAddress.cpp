/*
 * Keeps one receiver address under a mutex, stored normalized so that an IPv4-mapped IPv6 peer and
 * its plain IPv4 form compare equal. admits() claims the empty slot for the first non-null peer
 * and then compares against it, matches() only compares, and set() replaces or clears the address.
 */
#include "net/ReceiverAddress.h"

#include <cstdio>

namespace mv {

QHostAddress ReceiverAddress::normalized(const QHostAddress& address)
{
    bool isIPv4 = false;
    const quint32 v4 = address.toIPv4Address(&isIPv4);
    return isIPv4 ? QHostAddress(v4) : address;
}

QHostAddress ReceiverAddress::fromText(QString text)
{
    text = text.trimmed();
    if (text.startsWith(u'[') && text.endsWith(u']'))
        text = text.mid(1, text.size() - 2);
    return normalized(QHostAddress(text));
}

void ReceiverAddress::set(const QHostAddress& address)
{
    std::lock_guard lock(m_mutex);
    m_address = normalized(address);
}

QHostAddress ReceiverAddress::address() const
{
    std::lock_guard lock(m_mutex);
    return m_address;
}

bool ReceiverAddress::matches(const QHostAddress& peer) const
{
    const QHostAddress address = normalized(peer);
    if (address.isNull())
        return false;
    std::lock_guard lock(m_mutex);
    return m_address == address;
}

bool ReceiverAddress::admits(const QHostAddress& peer)
{
    const QHostAddress address = normalized(peer);
    if (address.isNull())
        return false;
    std::lock_guard lock(m_mutex);
    if (m_address.isNull()) {
        m_address = address;
        std::printf("The stream is steered by %s.\n", qPrintable(address.toString()));
        std::fflush(stdout);
    }
    return m_address == address;
}

} // namespace mv
