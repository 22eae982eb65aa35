#pragma once

// A receiver on 127.0.0.1 that answers each request as the test says, for receivers that
// misbehave in ways the fake receiver does not play.

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>

class ScriptedAirPlayReceiver
{
public:
    // Given the request line ("POST /play"), the bytes to write back; empty to stay silent,
    // kClose to close the connection.
    std::function<QByteArray(const QByteArray& requestLine)> answer;
    static inline const QByteArray kClose = QByteArrayLiteral("(close the connection)");
    QList<QByteArray> requests; // the request lines, in the order they came

    ScriptedAirPlayReceiver()
    {
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, [this, socket] { read(socket); });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    bool listen() { return m_server.listen(QHostAddress::LocalHost); }
    quint16 port() const { return m_server.serverPort(); }
    int count(const QByteArray& requestLine) const { return int(requests.count(requestLine)); }
    // Closes every connection open now, as a receiver that goes away.
    void closeConnections()
    {
        for (QTcpSocket* socket : m_server.findChildren<QTcpSocket*>())
            socket->disconnectFromHost();
    }

private:
    void read(QTcpSocket* socket)
    {
        QByteArray& buffer = m_buffers[socket];
        buffer += socket->readAll();
        for (;;) {
            const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
            if (headEnd < 0)
                return;
            qsizetype length = 0;
            for (const QByteArray& line : buffer.left(headEnd).split('\n')) {
                if (line.toLower().startsWith("content-length:"))
                    length = line.mid(15).trimmed().toLongLong();
            }
            if (buffer.size() < headEnd + 4 + length)
                return;
            const QByteArray requestLine = buffer.left(buffer.indexOf(' ', buffer.indexOf(' ') + 1));
            buffer.remove(0, headEnd + 4 + length);
            requests.append(requestLine);
            const QByteArray reply = answer ? answer(requestLine) : QByteArray();
            if (reply == kClose) {
                socket->disconnectFromHost();
                return;
            }
            if (!reply.isEmpty())
                socket->write(reply);
        }
    }

    QTcpServer m_server;
    QHash<QTcpSocket*, QByteArray> m_buffers;
};
