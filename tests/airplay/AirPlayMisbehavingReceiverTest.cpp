// The control connection against receivers that misbehave: silent, trickling their replies,
// answering every request with an internal error, refusing the session over the encrypted
// channel, answering a step with a reply it cannot use (another status, an earlier reply again,
// a property list of another shape) or closing the connection in the set-up. Each ends in a
// failure or refusal the sender hears about, never in a wait for ever or a request loop.

#include "airplay/AirPlayChannelCipher.h"
#include "airplay/AirPlayCrypto.h"
#include "airplay/AirPlayPairingRecord.h"
#include "airplay/AirPlayPlist.h"
#include "airplay/AirPlaySenderPlayConnection.h"
#include "airplay/AirPlaySenderReverseConnection.h"
#include "airplay/TLV8.h"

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
        // "100 Continue" announces a reply and is none: the deadline runs on.
        {"interim reply, then silence", true, {}, {"HTTP/1.1 100 Continue\r\n\r\n"}, true},
        {"interim replies, then a trickle",
         true,
         reply.mid(headSize),
         {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n", reply.left(headSize)},
         true},
        {"interim reply, then the reply in time", true, {}, {"HTTP/1.1 100 Continue\r\n\r\n", reply}, false},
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

// Sets play up and pairs it (with a shared secret of the test's) up to the encrypted channel, and
// keys receiver as the receiver's end of that channel.
void openEncryptedChannel(Scripted<PairedPlayConnection>& play, AirPlayChannelCipher& receiver)
{
    const QByteArray secret(32, '\x42');
    const auto key = [&secret](const char* info) {
        return AirPlayCrypto::hkdfSha512(secret, "Control-Salt", info);
    };
    play.connection->setup();
    play.transport->connected();
    play.connection->setAccessorySharedKey(secret);
    ASSERT_TRUE(play.connection->setCiphers());
    play.connection->pairingDidFinish();
    ASSERT_TRUE(
        receiver.setKeysForTesting(key("Control-Read-Encryption-Key"), key("Control-Write-Encryption-Key")));
}

// The session setup of an AirPlay 2 receiver refused over the encrypted channel (not enough
// bandwidth, forbidden) reaches the sender as it would in the clear.
TEST(AirPlayMisbehavingReceiver, RefusedSessionSetupOverTheEncryptedChannel)
{
    for (const auto& [status, refusal] : {std::pair{453, "bandwidth"}, std::pair{403, "forbidden"}}) {
        SCOPED_TRACE(status);
        Scripted<PairedPlayConnection> play;
        play.connection->setIsAirPlay2(true);
        AirPlayChannelCipher receiver;
        ASSERT_NO_FATAL_FAILURE(openEncryptedChannel(play, receiver));
        ASSERT_EQ(play.connection->state(), AirPlayConnectionStateSetup1);
        ASSERT_FALSE(play.written.isEmpty());
        QByteArray setup;
        ASSERT_EQ(receiver.decryptFrame(play.written, &setup), AirPlayChannelCipher::Result::Frame);
        ASSERT_TRUE(setup.startsWith("SETUP /")) << setup.left(40).toStdString();
        play.transport->feed(receiver.encrypt("RTSP/1.0 " + QByteArray::number(status) +
                                              " Refused\r\nContent-Length: 0\r\n\r\n"));
        EXPECT_EQ(play.delegate.refusals, QStringList{refusal});
    }
}

namespace plain {

QByteArray reply(const QByteArray& status, const QByteArray& type = {}, const QByteArray& body = {})
{
    QByteArray text =
        "HTTP/1.1 " + status + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
    if (!type.isEmpty())
        text += "Content-Type: " + type + "\r\n";
    return text + "\r\n" + body;
}

QByteArray tlv(const QList<TLV8Item>& items)
{
    return reply("200 OK", "application/octet-stream", TLV8::encode(items));
}

QByteArray plist(const QVariantMap& map)
{
    return reply("200 OK", "application/x-apple-binary-plist", AirPlayPlist::toBinary(map));
}

const QByteArray kClose = "(close)";

} // namespace plain

// Each pairing step ends in the reply it asks for or in a failure naming the step and what came
// instead, at once: another status, a State of no step, an earlier reply again (which would
// otherwise send the earlier request again, and again), a property list of another shape, or
// a connection closed in the middle. Nothing more is sent after the failure.
TEST(AirPlayMisbehavingReceiver, PairingRepliesThatDoNotMoveTheStepOnFailIt)
{
    using plain::kClose;
    const QByteArray m2 = plain::tlv({{TLV8Item::State, QByteArray(1, 2)},
                                      {TLV8Item::Salt, QByteArray(16, '\x05')},
                                      {TLV8Item::PublicKey, QByteArray(384, '\x33')}});
    const QVariantMap legacyChallenge{{"pk", QByteArray(256, '\x33')}, {"salt", QByteArray(16, '\x05')}};
    AirPlayPairingRecord record;
    record.secret = QByteArray(32, '\x11');
    record.receiverKey = QByteArray(32, '\x22');
    record.receiverIdentifier = "receiver";
    const QByteArray stored = record.toBytes();
    const auto pinStart = [](AirPlaySenderConnection& c) { c.startPairing(); };
    const auto homeKit = [](AirPlaySenderConnection& c) { c.pairSetupWithPin("1234"); };
    const auto verify = [&stored](AirPlaySenderConnection& c) {
        c.setAuthSecretData(stored);
        c.pairVerifyM1();
    };
    const auto legacy = [](AirPlaySenderConnection& c) { c.doPairing("1234"); };
    const struct
    {
        const char* name;
        bool airPlay2;
        std::function<void(AirPlaySenderConnection&)> start;
        QList<QByteArray> replies;
        const char* failure;
        int requests; // in all, the failing step's included
    } cases[] = {
        {"pin start answered 404",
         true,
         pinStart,
         {plain::reply("404 Not Found")},
         "pairing started: the receiver answered \"404 Not Found\"",
         1},
        {"legacy pin start answered 404",
         false,
         pinStart,
         {plain::reply("404 Not Found")},
         "pairing started: the receiver answered \"404 Not Found\"",
         1},
        {"pair-setup M1 answered 500",
         true,
         homeKit,
         {plain::reply("500 Internal Server Error")},
         "pair-setup 1: the receiver answered \"500 Internal Server Error\"",
         1},
        {"legacy pair-setup answered 500",
         false,
         legacy,
         {plain::reply("500 Internal Server Error")},
         "pair-setup 1: the receiver answered \"500",
         1},
        {"M2 with State 7",
         true,
         homeKit,
         {plain::tlv({{TLV8Item::State, QByteArray(1, 7)}})},
         "pair-setup M2: the receiver sent State 07 instead",
         1},
        {"pair-verify M2 with State 9",
         true,
         verify,
         {plain::tlv({{TLV8Item::State, QByteArray(1, 9)}})},
         "pair-verify M2: the receiver sent State 09 instead",
         1},
        {"M2 again for M3", true, homeKit, {m2, m2}, "pair-setup M4: the receiver sent State 02 instead", 2},
        {"legacy {pk, salt} again for {pk, proof}",
         false,
         legacy,
         {plain::plist(legacyChallenge), plain::plist(legacyChallenge)},
         "pair-setup 3: the receiver sent {pk, salt} instead",
         2},
        {"legacy reply of another shape",
         false,
         legacy,
         {plain::plist({{"status", 1}})},
         "pair-setup 1: the receiver sent {status} instead",
         1},
        {"legacy reply that is no property list",
         false,
         legacy,
         {plain::reply("200 OK", "application/x-apple-binary-plist", "bplist00 and then nothing")},
         "pair-setup 1: the receiver's property list could not be read",
         1},
        {"legacy reply of another type",
         false,
         legacy,
         {plain::reply("200 OK", "text/plain", "hello")},
         "pair-setup 1: the receiver sent a reply of type \"text/plain\"",
         1},
        {"legacy verification bytes in pair-setup",
         false,
         legacy,
         {plain::reply("200 OK", "application/octet-stream", QByteArray(96, '\x01'))},
         "pair-setup 1: the receiver sent bytes of pair-verify instead",
         1},
        {"closed at the pin start",
         true,
         pinStart,
         {kClose},
         "The receiver closed the control connection at pairing started",
         1},
        {"closed at pair-setup M1",
         true,
         homeKit,
         {kClose},
         "closed the control connection at pair-setup 1",
         1},
        {"closed at pair-setup M3",
         true,
         homeKit,
         {m2, kClose},
         "closed the control connection at pair-setup 3",
         2},
        {"closed at pair-verify M1",
         true,
         verify,
         {kClose},
         "closed the control connection at pair-verify 1",
         1},
        {"closed in legacy pairing",
         false,
         legacy,
         {kClose},
         "closed the control connection at pair-setup 1",
         1},
        {"closed at the legacy play request",
         false,
         [](AirPlaySenderConnection& c) {
             static_cast<AirPlaySenderPlayConnection&>(c).play("http://127.0.0.1:1/a.mp4", 0, 3, true);
         },
         {kClose},
         "closed the control connection at POST /play",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case runs to its end whatever another's checks said.
        [&] {
            Scripted<AirPlaySenderPlayConnection> play;
            play.connection->setIsAirPlay2(c.airPlay2);
            play.connection->setup();
            play.transport->connected();
            c.start(*play.connection);
            for (const QByteArray& reply : c.replies) {
                ASSERT_TRUE(play.delegate.failures.isEmpty()) << play.delegate.failures.first().toStdString();
                if (reply == kClose)
                    play.transport->closedByPeer();
                else
                    play.transport->feed(reply);
            }
            ASSERT_EQ(play.delegate.failures.size(), 1);
            EXPECT_TRUE(play.delegate.failures.first().contains(QString::fromLatin1(c.failure)))
                << play.delegate.failures.first().toStdString();
            EXPECT_TRUE(play.delegate.states.isEmpty()) << "a set-up that fails is no end of playback";
            EXPECT_EQ(play.written.count("POST /"), c.requests);
        }();
    }
}

// A stream error once connected (a flood the transport cut off, a reset) is what the receiver did:
// the failure says it as it is, and no other address is tried; before the connection stands it
// is a connection that could not be made.
TEST(AirPlayMisbehavingReceiver, StreamErrorsSayWhatHappened)
{
    const QString flood = QStringLiteral("The receiver sent more than 16 MB within 10 seconds");
    for (const bool connected : {true, false}) {
        SCOPED_TRACE(connected ? "connected" : "connecting");
        Scripted<ProbeConnection> probe;
        probe.connection->setup();
        if (connected)
            probe.transport->connected();
        probe.connection->request();
        probe.transport->failed(flood);
        ASSERT_EQ(probe.delegate.failures.size(), 1);
        EXPECT_EQ(probe.delegate.failures.first(),
                  connected ? flood : QStringLiteral("Could not connect to 127.0.0.1: ") + flood);
    }
}

// The event channel: closed before its upgrade, the set-up failed; closed once upgraded, it is
// the end of playback.
TEST(AirPlayMisbehavingReceiver, EventChannelClosedBeforeOrAfterItsUpgrade)
{
    for (const bool upgraded : {false, true}) {
        SCOPED_TRACE(upgraded ? "upgraded" : "at /reverse");
        Scripted<AirPlaySenderReverseConnection> events;
        events.connection->setupImmediately(true);
        events.transport->connected();
        ASSERT_TRUE(events.written.startsWith("POST /reverse "));
        if (upgraded)
            events.transport->feed("HTTP/1.1 101 Switching Protocols\r\nUpgrade: PTTH/1.0\r\n\r\n");
        events.transport->closedByPeer();
        if (upgraded) {
            EXPECT_TRUE(events.delegate.failures.isEmpty());
            ASSERT_EQ(events.delegate.states.size(), 1);
            EXPECT_EQ(events.delegate.states.first().first, "stopped");
        } else {
            ASSERT_EQ(events.delegate.failures.size(), 1);
            EXPECT_TRUE(
                events.delegate.failures.first().contains("closed the reverse connection at POST /reverse"))
                << events.delegate.failures.first().toStdString();
            EXPECT_TRUE(events.delegate.states.isEmpty());
        }
    }
}

// The AirPlay 2 session set-up over the encrypted channel, step by step: each reply that cannot
// move its step on (another status, a property list that cannot be read, an event port that is
// no TCP port) fails the connection at once, naming the step; nothing more is sent.
TEST(AirPlayMisbehavingReceiver, SessionSetUpStepsNeedTheirReply)
{
    const auto rtsp = [](const QByteArray& status, const QByteArray& body = {}) {
        QByteArray text =
            "RTSP/1.0 " + status + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
        if (!body.isEmpty())
            text += "Content-Type: application/x-apple-binary-plist\r\n";
        return text + "\r\n" + body;
    };
    const QByteArray ok = rtsp("200 OK");
    const QByteArray garbage = rtsp("200 OK", "bplist00 that is none");
    const auto events = [&rtsp](qint64 port) {
        return rtsp("200 OK", AirPlayPlist::toBinary(QVariantMap{{"eventPort", port}}));
    };
    const QByteArray info = rtsp("200 OK", AirPlayPlist::toBinary(QVariantMap{{"name", "Den"}}));
    const QByteArray streams =
        rtsp("200 OK",
             AirPlayPlist::toBinary(QVariantMap{{"streams", QVariantList{QVariantMap{{"streamID", 7}}}}}));
    const struct
    {
        const char* name;
        QList<QByteArray> replies; // to the session SETUP, RECORD, GET /info, stream SETUP, ...
        const char* failure;
    } cases[] = {
        {"500 to the session SETUP",
         {rtsp("500 Internal Server Error")},
         "The receiver answered the session SETUP with \"500 Internal Server Error\""},
        {"event port beyond 16 bits",
         {events(7000 + 65536)},
         "the event port \"72536\", which is no TCP port"},
        {"event port 0", {events(0)}, "the event port \"0\""},
        {"negative event port", {events(-1)}, "the event port \"-1\""},
        {"500 to RECORD", {events(7001), rtsp("500 Internal Server Error")}, "answered RECORD with \"500"},
        {"GET /info with a property list that cannot be read",
         {events(7001), ok, garbage},
         "answered GET /info without a property list that can be read"},
        {"GET /info without a body",
         {events(7001), ok, ok},
         "answered GET /info without a property list that can be read"},
        {"stream SETUP with a property list that cannot be read",
         {events(7001), ok, info, garbage},
         "answered the stream SETUP without a property list that can be read"},
        {"404 to the play queue item",
         {events(7001), ok, info, streams, rtsp("404 Not Found")},
         "answered the play queue item (POST /command) with \"404 Not Found\""},
        {"404 to rate 1",
         {events(7001), ok, info, streams, ok, rtsp("404 Not Found")},
         "answered the rate 1 command (POST /command) with \"404 Not Found\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case runs to its end whatever another's checks said.
        [&] {
            Scripted<PairedPlayConnection> play;
            play.connection->setIsAirPlay2(true);
            AirPlayChannelCipher receiver;
            ASSERT_NO_FATAL_FAILURE(openEncryptedChannel(play, receiver));
            const auto requests = [&] {
                QByteArray plaintext;
                while (receiver.decryptFrame(play.written, &plaintext) ==
                       AirPlayChannelCipher::Result::Frame) {
                }
                return plaintext;
            };
            int sent = 0;
            for (const QByteArray& reply : c.replies) {
                ASSERT_TRUE(play.delegate.failures.isEmpty()) << play.delegate.failures.first().toStdString();
                const QByteArray request = requests();
                ASSERT_FALSE(request.isEmpty()) << "no request for reply " << sent;
                ++sent;
                play.transport->feed(receiver.encrypt(reply));
            }
            ASSERT_EQ(play.delegate.failures.size(), 1);
            EXPECT_TRUE(play.delegate.failures.first().contains(QString::fromLatin1(c.failure)))
                << play.delegate.failures.first().toStdString();
            EXPECT_TRUE(requests().isEmpty()) << "nothing is sent after the failure";
            EXPECT_FALSE(play.delegate.eventPorts.contains(7000)) << "the port wrapped to 16 bits";
        }();
    }
}

// Over the encrypted channel too, "100 Continue" is no reply: the session SETUP still waits for
// its own, under its deadline.
TEST(AirPlayMisbehavingReceiver, InterimReplyOverTheEncryptedChannelIsNoReply)
{
    Scripted<PairedPlayConnection> play;
    play.connection->setIsAirPlay2(true);
    play.connection->setReplyTimeout(kDeadlineMs);
    AirPlayChannelCipher receiver;
    ASSERT_NO_FATAL_FAILURE(openEncryptedChannel(play, receiver));
    play.transport->feed(receiver.encrypt("RTSP/1.0 100 Continue\r\n\r\n"));
    ASSERT_TRUE(
        mv::test::waitUntil([&] { return !play.delegate.failures.isEmpty(); }, std::chrono::seconds(5)));
    EXPECT_TRUE(play.delegate.failures.first().contains("did not answer"))
        << play.delegate.failures.first().toStdString();
}

} // namespace
