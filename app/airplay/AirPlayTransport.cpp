#include "airplay/AirPlayTransport.h"

#include <QObject>
#include <QTcpSocket>

struct AirPlayTcpTransport::Private
{
    QTcpSocket* socket = nullptr;
    Handlers handlers;
    QByteArray pending; // written before the connection stood
    bool connected = false;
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
}

void AirPlayTcpTransport::close()
{
    if (!d->socket)
        return;
    QTcpSocket* socket = std::exchange(d->socket, nullptr);
    socket->disconnect();
    socket->disconnectFromHost(); // sends what is queued
    socket->deleteLater();
    d->pending.clear();
    d->connected = false;
}
