// The TCP transport against a peer on the loopback that sends far more than any receiver would.

#include "airplay/AirPlayTransport.h"

#include "support/TestUtils.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

namespace {

// A loopback server that answers each accepted connection with one block of bytes and, when
// flooding, keeps sending more.
struct Peer
{
    // Every accepted connection gets `bytes` at once; with `flood`, more whenever it has taken
    // what was queued.
    Peer(const QByteArray& bytes, bool flood)
    {
        EXPECT_TRUE(server.listen(QHostAddress::LocalHost));
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this, bytes, flood] {
            // Only the latest accepted socket is kept; each test connects a single client, so this
            // is the socket the test later watches for disconnection.
            socket = server.nextPendingConnection();
            QTcpSocket* const peer = socket;
            if (flood) {
                QObject::connect(peer, &QTcpSocket::bytesWritten, peer, [peer, bytes] {
                    // Refilling only when less than one block is still queued bounds the peer's
                    // own buffer to about two blocks while it outruns the client indefinitely.
                    if (peer->bytesToWrite() < bytes.size())
                        peer->write(bytes);
                });
            }
            peer->write(bytes);
        });
    }
    QTcpServer server;
    QTcpSocket* socket = nullptr;
};

struct Client
{
    explicit Client(quint16 port)
    {
        AirPlayTransport::Handlers handlers;
        handlers.received = [this](const QByteArray& bytes) { received += bytes.size(); };
        handlers.failed = [this](const QString& error) { failures.append(error); };
        handlers.closed = [this] { closed = true; };
        transport.setHandlers(handlers);
        transport.connectToHost(QStringLiteral("127.0.0.1"), port);
    }
    AirPlayTcpTransport transport;
    qint64 received = 0;
    QStringList failures;
    bool closed = false;
};

TEST(AirPlayTcpTransport, AFloodingPeerIsCutOff)
{
    // Blocks of 256 KiB, refilled for as long as the connection is open, so the transport itself
    // has to end the connection.
    Peer peer(QByteArray(256 * 1024, 'e'), true);
    Client client(peer.server.serverPort());
    ASSERT_TRUE(mv::test::waitUntil([&] { return !client.failures.isEmpty(); }))
        << client.received << " bytes received and no failure";
    EXPECT_LE(client.received, AirPlayTcpTransport::kMaxBytesPerWindow);
    EXPECT_TRUE(client.failures.first().contains("more than 16 MB")) << client.failures.first().toStdString();
    // The connection ends; no callback follows the failure.
    ASSERT_TRUE(mv::test::waitUntil(
        [&] { return peer.socket && peer.socket->state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_EQ(client.failures.size(), 1);
    EXPECT_FALSE(client.closed);
}

TEST(AirPlayTcpTransport, ALargeReplyIsNoFlood)
{
    // 4 × 1,048,576 + 16,384 = 4,210,688 bytes sent once: a big but finite reply, which must
    // arrive whole with no failure.
    constexpr qint64 size = 4 * 1024 * 1024 + 16 * 1024;
    Peer peer(QByteArray(size, 'r'), false);
    Client client(peer.server.serverPort());
    // Stopping on a failure as well lets the expectations below report the error text instead of a
    // bare time-out.
    ASSERT_TRUE(mv::test::waitUntil([&] { return client.received == size || !client.failures.isEmpty(); }));
    EXPECT_EQ(client.received, size);
    EXPECT_TRUE(client.failures.isEmpty()) << client.failures.join("; ").toStdString();
}

} // namespace
