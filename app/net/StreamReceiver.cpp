/*
 * Decides under one mutex which peers make up a stream's receiver: the device addresses the sender
 * sets, and up to eight link holders kept latest first. serveThrough wires these tests into a
 * server's device check, receiver check and request observer. Every stored address is normalized
 * first, and comparisons go through sameAddress, where IPv6 scope ids matter only when both sides
 * carry one.
 */
#include "net/StreamReceiver.h"

#include "net/HttpRequest.h"
#include "net/HttpServer.h"

#include <algorithm>
#include <iterator>

namespace mv {

void StreamReceiver::serveThrough(HttpServer& server, LinkTest asksForLink, RequestNote note)
{
    server.setDeviceCheck([this](const QHostAddress& peer) { return isDevice(peer); });
    server.setReceiverCheck([this](const QHostAddress& peer) { return isReceiver(peer); });
    server.setRequestObserver(
        [this, asksForLink = std::move(asksForLink), note = std::move(note)](const HttpRequest& request) {
            // Without a link test, only the device and earlier link holders make a request the
            // receiver's.
            const bool fromReceiver =
                isReceiverRequest(request.peerAddress(), asksForLink && asksForLink(request));
            if (note)
                note(request, fromReceiver);
        });
}

QHostAddress StreamReceiver::normalized(const QHostAddress& address)
{
    bool isIPv4 = false;
    const quint32 v4 = address.toIPv4Address(&isIPv4);
    return isIPv4 ? QHostAddress(v4) : address;
}

QHostAddress StreamReceiver::fromText(QString text)
{
    text = text.trimmed();
    if (text.startsWith(u'[') && text.endsWith(u']'))
        text = text.mid(1, text.size() - 2);
    return normalized(QHostAddress(text));
}

// Texts that are no address give null and are dropped, and duplicates after normalizing, such as
// "[fe80::1]" and "fe80::1", are kept once.
QList<QHostAddress> StreamReceiver::fromTexts(const QStringList& texts)
{
    QList<QHostAddress> addresses;
    for (const QString& text : texts) {
        const QHostAddress address = fromText(text);
        if (!address.isNull() && !addresses.contains(address))
            addresses.append(address);
    }
    return addresses;
}

bool StreamReceiver::sameAddress(const QHostAddress& a, const QHostAddress& b)
{
    if (a.protocol() != b.protocol())
        return false;
    if (a.protocol() == QAbstractSocket::IPv4Protocol)
        return a.toIPv4Address() == b.toIPv4Address();
    if (a.protocol() != QAbstractSocket::IPv6Protocol)
        return false;
    // A scope id separates addresses only when both carry one, so fe80::1%eth0 matches plain
    // fe80::1 but not fe80::1%eth1.
    if (!a.scopeId().isEmpty() && !b.scopeId().isEmpty() && a.scopeId() != b.scopeId())
        return false;
    const Q_IPV6ADDR x = a.toIPv6Address();
    const Q_IPV6ADDR y = b.toIPv6Address();
    // Compares the 16 raw bytes, which leaves scope ids out of the equality.
    return std::equal(std::begin(x.c), std::end(x.c), std::begin(y.c));
}

void StreamReceiver::setDeviceAddresses(const QList<QHostAddress>& addresses)
{
    QList<QHostAddress> device;
    for (const QHostAddress& address : addresses) {
        const QHostAddress plain = normalized(address);
        if (!plain.isNull() && !device.contains(plain))
            device.append(plain);
    }
    // The list is built before locking, so the mutex is held only for the swap.
    std::lock_guard lock(m_mutex);
    m_device = std::move(device);
}

QList<QHostAddress> StreamReceiver::deviceAddresses() const
{
    std::lock_guard lock(m_mutex);
    return m_device;
}

void StreamReceiver::endSession(bool forgetDevice)
{
    std::lock_guard lock(m_mutex);
    m_linkHolders.clear();
    if (forgetDevice)
        m_device.clear();
}

// Callers hold m_mutex and pass an already normalized address.
bool StreamReceiver::isDeviceLocked(const QHostAddress& address) const
{
    for (const QHostAddress& device : m_device) {
        if (sameAddress(device, address))
            return true;
    }
    return false;
}

bool StreamReceiver::isDevice(const QHostAddress& peer) const
{
    const QHostAddress address = normalized(peer);
    if (address.isNull())
        return false;
    std::lock_guard lock(m_mutex);
    return isDeviceLocked(address);
}

bool StreamReceiver::isReceiver(const QHostAddress& peer) const
{
    const QHostAddress address = normalized(peer);
    if (address.isNull())
        return false;
    std::lock_guard lock(m_mutex);
    if (isDeviceLocked(address))
        return true;
    for (const QHostAddress& holder : m_linkHolders) {
        if (sameAddress(holder, address))
            return true;
    }
    return false;
}

bool StreamReceiver::isReceiverRequest(const QHostAddress& peer, bool asksForLink)
{
    // The holder is recorded first, so the very request that asks for the link is already answered
    // as the receiver's.
    if (asksForLink)
        noteLinkHolder(peer);
    return isReceiver(peer);
}

void StreamReceiver::noteLinkHolder(const QHostAddress& peer)
{
    const QHostAddress address = normalized(peer);
    if (address.isNull())
        return;
    std::lock_guard lock(m_mutex);
    if (isDeviceLocked(address))
        return; // the device is served as the device, not as one of the holders
    // A repeat from the newest holder leaves the list untouched, and any other known holder moves
    // to the front. With eight held, a new address enters first and the oldest falls off.
    if (!m_linkHolders.isEmpty() && m_linkHolders.first() == address)
        return;
    m_linkHolders.removeAll(address);
    m_linkHolders.prepend(address);
    if (m_linkHolders.size() > kLinkHolderLimit)
        m_linkHolders.removeLast();
}

QList<QHostAddress> StreamReceiver::linkHolders() const
{
    std::lock_guard lock(m_mutex);
    return m_linkHolders;
}

} // namespace mv
