// The control connection against receivers that misbehave: silent, trickling their replies,
// answering every request with an internal error, or refusing the session over the encrypted
// channel. Each ends in a failure or refusal the sender hears about, never in a wait for ever or
// a request loop.

#include "airplay/AirPlayChannelCipher.h"
#include "airplay/AirPlayCrypto.h"
#include "airplay/AirPlaySenderPlayConnection.h"

#include "AirPlayProbe.h"
#include "ScriptedAirPlayConnection.h"
#include "support/TestUtils.h"

#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

using mv::test::Scripted;

constexpr int kDeadlineMs = 300;

// Feeds `bytes` one at a time, one every `intervalMs`.
class Trickle
{
public:
    Trickle(mv::test::ScriptedTransport* transport, const QByteArray& bytes, int intervalMs) : m_bytes(bytes)
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this, transport] {
            if (m_sent < m_bytes.size())
                transport->feed(m_bytes.mid(m_sent++, 1));
        });
        m_timer.start(intervalMs);
    }

private:
    QTimer m_timer;
    QByteArray m_bytes;
    qsizetype m_sent = 0;
};

// The deadline covers the connection and each whole reply from its request on: a receiver that
// stays silent, or sends its head or body a byte at a time, fails the connection; replies that
// come in pieces within the time do not, nor does an idle connection with nothing asked.
TEST(AirPlayMisbehavingReceiver, EachWholeReplyHasADeadline)
{
    const QByteArray reply = "HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\n" + QByteArray(30, 'x');
    const qsizetype headSize = reply.indexOf("\r\n\r\n") + 4;
    const struct
    {
        const char* name;
        bool connects;
        QByteArray trickled;      // fed a byte every 20 ms: in all well over the deadline
        QList<QByteArray> pieces; // fed 50 ms apart, before the trickle
        bool fails;
    } cases[] = {
        {"never connects", false, {}, {}, true},
        {"silent", true, {}, {}, true},
        {"trickled head", true, reply.left(headSize), {}, true},
        {"trickled body", true, reply.mid(headSize), {reply.left(headSize)}, true},
        {"pieces in time", true, {}, {reply.left(5), reply.mid(5, headSize), reply.mid(5 + headSize)}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scripted<ProbeConnection> probe;
        probe.connection->setReplyTimeout(kDeadlineMs);
        probe.connection->setup();
        probe.connection->request();
        if (c.connects)
            probe.transport->connected();
        QElapsedTimer elapsed;
        elapsed.start();
        for (const QByteArray& piece : c.pieces) {
            mv::test::spinEventLoop(std::chrono::milliseconds(50));
            probe.transport->feed(piece);
        }
        const Trickle trickle(probe.transport, c.trickled, 20);
        if (c.fails) {
            ASSERT_TRUE(mv::test::waitUntil([&] { return !probe.delegate.failures.isEmpty(); },
                                            std::chrono::seconds(5)));
            EXPECT_GE(elapsed.elapsed(), kDeadlineMs - 20);
            EXPECT_LT(elapsed.elapsed(), mv::test::scaledMs(3 * kDeadlineMs));
            EXPECT_EQ(probe.delegate.failures.size(), 1);
            EXPECT_TRUE(probe.connection->replies.isEmpty());
            EXPECT_TRUE(
                probe.delegate.failures.first().contains(c.connects ? "did not answer" : "Could not connect"))
                << probe.delegate.failures.first().toStdString();
        } else {
            EXPECT_EQ(probe.connection->replies.size(), 1);
            mv::test::spinEventLoop(std::chrono::milliseconds(2 * kDeadlineMs));
            EXPECT_TRUE(probe.delegate.failures.isEmpty())
                << probe.delegate.failures.join("; ").toStdString();
        }
    }
}

// A legacy receiver that answers 500 gets the request again a few times, a pause apart, then the
// connection fails; an answer in between starts the count again.
TEST(AirPlayMisbehavingReceiver, InternalErrorsAreRetriedAFewTimes)
{
    const QByteArray error = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";
    const QByteArray ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    constexpr int kDelayMs = 40;
    Scripted<ProbeConnection> probe;
    probe.connection->setServerErrorRetryDelay(kDelayMs);
    probe.connection->setup();
    probe.transport->connected();
    const auto requests = [&probe] { return probe.written.count("GET /info "); };
    probe.connection->request();

    // Answers the latest request with `reply` and waits for the next one.
    QElapsedTimer elapsed;
    const auto answer = [&](const QByteArray& reply) {
        const qsizetype before = requests();
        elapsed.start();
        probe.transport->feed(reply);
        return mv::test::waitUntil([&] { return requests() > before || !probe.delegate.failures.isEmpty(); },
                                   std::chrono::seconds(5));
    };
    ASSERT_TRUE(answer(error));
    ASSERT_TRUE(answer(ok + error)); // a 200 starts the count again, the 500 after it is the first
    for (int retry = 1; retry < AirPlaySenderConnection::kMaxServerErrorRetries; ++retry) {
        SCOPED_TRACE(retry);
        ASSERT_TRUE(answer(error));
        EXPECT_GE(elapsed.elapsed(), kDelayMs - 5);
        ASSERT_TRUE(probe.delegate.failures.isEmpty());
    }
    EXPECT_EQ(requests(), 2 + AirPlaySenderConnection::kMaxServerErrorRetries);
    ASSERT_TRUE(answer(error));
    ASSERT_EQ(probe.delegate.failures.size(), 1);
    EXPECT_TRUE(probe.delegate.failures.first().contains("internal error"));
    mv::test::spinEventLoop(std::chrono::milliseconds(3 * kDelayMs));
    EXPECT_EQ(requests(), 2 + AirPlaySenderConnection::kMaxServerErrorRetries) << "nothing sent after";
}

// The play connection with its pairing done by the test.
class PairedPlayConnection : public AirPlaySenderPlayConnection
{
public:
    using AirPlaySenderPlayConnection::AirPlaySenderPlayConnection;
    using AirPlaySenderPlayConnection::pairingDidFinish;
};

// The session setup of an AirPlay 2 receiver refused over the encrypted channel (not enough
// bandwidth, forbidden) reaches the sender as it would in the clear.
TEST(AirPlayMisbehavingReceiver, RefusedSessionSetupOverTheEncryptedChannel)
{
    const QByteArray secret(32, '\x42');
    const auto key = [&secret](const char* info) {
        return AirPlayCrypto::hkdfSha512(secret, "Control-Salt", info);
    };
    for (const auto& [status, refusal] : {std::pair{453, "bandwidth"}, std::pair{403, "forbidden"}}) {
        SCOPED_TRACE(status);
        Scripted<PairedPlayConnection> play;
        play.connection->setIsAirPlay2(true);
        play.connection->setup();
        play.transport->connected();
        play.connection->setAccessorySharedKey(secret);
        ASSERT_TRUE(play.connection->setCiphers());
        play.connection->pairingDidFinish();
        ASSERT_EQ(play.connection->state(), AirPlayConnectionStateSetup1);
        ASSERT_FALSE(play.written.isEmpty());

        AirPlayChannelCipher receiver;
        ASSERT_TRUE(receiver.setKeysForTesting(key("Control-Read-Encryption-Key"),
                                               key("Control-Write-Encryption-Key")));
        QByteArray setup;
        ASSERT_EQ(receiver.decryptFrame(play.written, &setup), AirPlayChannelCipher::Result::Frame);
        ASSERT_TRUE(setup.startsWith("SETUP /")) << setup.left(40).toStdString();
        play.transport->feed(receiver.encrypt("RTSP/1.0 " + QByteArray::number(status) +
                                              " Refused\r\nContent-Length: 0\r\n\r\n"));
        EXPECT_EQ(play.delegate.refusals, QStringList{refusal});
    }
}

} // namespace
