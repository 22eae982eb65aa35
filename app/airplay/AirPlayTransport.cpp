#include "airplay/AirPlayTransport.h"

#include "net/SendsInFlight.h"

#include <QElapsedTimer>
#include <QNetworkProxy>
#include <QObject>
#include <QTcpSocket>
#include <QTimer>

struct AirPlayTcpTransport::Private
{
    QTcpSocket* socket = nullptr;
    Handlers handlers;
    QByteArray pending; // written before the connection stood
    bool connected = false;
    QElapsedTimer window; // since the start of the current count of received bytes
    qint64 windowBytes = 0;
};

AirPlayTcpTransport::AirPlayTcpTransport() : d(new Private) {}

AirPlayTcpTransport::~AirPlayTcpTransport()
{
    close();
    delete d;
}

void AirPlayTcpTransport::setHandlers(Handlers handlers)
{
    d->handlers = std::move(handlers);
}

void AirPlayTcpTransport::connectToHost(const QString& host, quint16 port)
{
    // Bytes written while an earlier attempt was connecting go out on this one.
    const QByteArray pending = d->connected ? QByteArray() : d->pending;
    close();
    d->pending = pending;
    d->socket = new QTcpSocket;
    QTcpSocket* socket = d->socket;
    // Receivers are on the local network: never through a system proxy, whose lookup (libproxy, on
    // a thread of its own) the connecting thread would wait for, however busy the machine.
    socket->setProxy(QNetworkProxy::NoProxy);
    QObject::connect(socket, &QTcpSocket::connected, socket, [this, socket] {
        d->connected = true;
        if (!d->pending.isEmpty())
            socket->write(std::exchange(d->pending, {}));
        if (d->handlers.connected)
            d->handlers.connected();
    });
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
        // Up to 16 KiB per turn keeps one busy peer from holding the event loop.
        const QByteArray bytes = socket->read(16384);
        if (!d->window.isValid() || d->window.hasExpired(kWindowMs)) {
            d->window.start();
            d->windowBytes = 0;
        }
        d->windowBytes += bytes.size();
        if (d->windowBytes > kMaxBytesPerWindow) {
            const std::function<void(const QString&)> failed = d->handlers.failed;
            close();
            if (failed)
                failed(QStringLiteral("The receiver sent more than %1 MB within %2 seconds")
                           .arg(kMaxBytesPerWindow / (1024 * 1024))
                           .arg(kWindowMs / 1000));
            return;
        }
        if (!bytes.isEmpty() && d->handlers.received)
            d->handlers.received(bytes);
        if (socket->bytesAvailable() > 0)
            QMetaObject::invokeMethod(socket, "readyRead", Qt::QueuedConnection);
    });
    QObject::connect(socket, &QTcpSocket::errorOccurred, socket,
                     [this, socket](QAbstractSocket::SocketError error) {
                         if (error == QAbstractSocket::RemoteHostClosedError) {
                             if (d->handlers.closed)
                                 d->handlers.closed();
                             return;
                         }
                         if (d->handlers.failed)
                             d->handlers.failed(socket->errorString());
                     });
    d->connected = false;
    d->window.invalidate();
    // Bytes beyond this wait in the network until we have read what came before.
    socket->setReadBufferSize(kReadBufferBytes);
    socket->connectToHost(host, port);
}

void AirPlayTcpTransport::write(const QByteArray& bytes)
{
    if (!d->socket)
        return;
    if (d->connected)
        d->socket->write(bytes);
    else
        d->pending += bytes;
    mv::SendsInFlight::instance().track(d->socket);
}

void AirPlayTcpTransport::close()
{
    if (!d->socket)
        return;
    QTcpSocket* socket = std::exchange(d->socket, nullptr);
    const QByteArray pending = std::exchange(d->pending, {});
    d->connected = false;
    socket->disconnect();
    // What was written goes out before the socket ends (a stop command written just before the
    // close): the socket lives on, detached from us, until it has sent its bytes and
    // disconnected, or for 5 s at most. Deleting it at once would abort the connection and drop
    // the bytes still queued in it.
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    QObject::connect(socket, &QTcpSocket::errorOccurred, socket, &QObject::deleteLater);
    QTimer::singleShot(5000, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    if (socket->state() == QAbstractSocket::ConnectedState || pending.isEmpty()) {
        socket->disconnectFromHost(); // sends what is queued, then closes
    } else {
        // Still connecting: the bytes written meanwhile go out once it stands.
        QObject::connect(socket, &QTcpSocket::connected, socket, [socket, pending] {
            socket->write(pending);
            socket->disconnectFromHost();
        });
    }
    if (socket->state() == QAbstractSocket::UnconnectedState)
        socket->deleteLater();
}
