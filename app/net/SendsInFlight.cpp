#include "net/SendsInFlight.h"

#include <QAbstractSocket>
#include <QSslSocket>

namespace mv {

SendsInFlight& SendsInFlight::instance()
{
    static SendsInFlight sends;
    return sends;
}

void SendsInFlight::startCounting()
{
    m_counting = true;
}

bool SendsInFlight::holdsUnsentBytes(const QAbstractSocket* socket)
{
    switch (socket->state()) {
    case QAbstractSocket::HostLookupState:
    case QAbstractSocket::ConnectingState:
        return true; // the request waits for the connection
    case QAbstractSocket::ConnectedState:
    case QAbstractSocket::ClosingState:
        break;
    default:
        return false;
    }
    if (socket->bytesToWrite() > 0)
        return true;
    const auto* secure = qobject_cast<const QSslSocket*>(socket);
    return secure && secure->encryptedBytesToWrite() > 0;
}

void SendsInFlight::track(QAbstractSocket* socket)
{
    if (!m_counting || !socket || m_sockets.contains(socket) || !holdsUnsentBytes(socket))
        return;
    m_sockets.insert(socket);
    // Connected is no moment to judge: the client writes its request in its own handler of it.
    connect(socket, &QAbstractSocket::bytesWritten, this, [this, socket] { check(socket); });
    if (auto* secure = qobject_cast<QSslSocket*>(socket))
        connect(secure, &QSslSocket::encryptedBytesWritten, this, [this, socket] { check(socket); });
    connect(socket, &QAbstractSocket::stateChanged, this, [this, socket](QAbstractSocket::SocketState state) {
        if (state == QAbstractSocket::UnconnectedState)
            remove(socket, true);
    });
    connect(socket, &QObject::destroyed, this, [this, socket] { remove(socket, false); });
}

void SendsInFlight::check(QAbstractSocket* socket)
{
    if (!holdsUnsentBytes(socket))
        remove(socket, true);
}

void SendsInFlight::remove(QAbstractSocket* socket, bool stopFollowing)
{
    if (!m_sockets.remove(socket))
        return;
    // A socket being destroyed ends its connections itself.
    if (stopFollowing)
        disconnect(socket, nullptr, this, nullptr);
    if (!m_sockets.isEmpty())
        return;
    // Not from within the socket's own signal: the actions may take their time.
    if (!m_waiting.empty())
        QMetaObject::invokeMethod(
            this, [this] { runWaitingActions(); }, Qt::QueuedConnection);
    if (m_allSent)
        m_allSent();
}

void SendsInFlight::afterAllSent(std::function<void()> action)
{
    if (!action)
        return;
    if (m_sockets.isEmpty()) {
        action();
        return;
    }
    m_waiting.push_back(std::move(action));
}

void SendsInFlight::runWaitingActions()
{
    // An action may add another: that one runs too.
    while (!m_waiting.empty()) {
        const std::function<void()> action = std::move(m_waiting.front());
        m_waiting.erase(m_waiting.begin());
        action();
    }
}

} // namespace mv
