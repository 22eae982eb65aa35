// The event channel's requests and the play connection's progress replies, fed through a
// scripted byte stream.

#include "airplay/AirPlayChannelCipher.h"
#include "airplay/AirPlayCrypto.h"
#include "airplay/AirPlayPlist.h"
#include "airplay/AirPlaySenderPlayConnection.h"
#include "airplay/AirPlaySenderReverseConnection.h"
#include "base/MVNetworkUtils.h"
#include "base/MVUserDefaults.h"
#include "platform/UserDefaults.h"

#include "ScriptedAirPlayConnection.h"
#include "support/TestUtils.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using mv::test::Scripted;

// Wraps dictionary entries in a minimal XML property-list document. An empty body gives an empty
// dictionary, which the progress tests use to send no keys at all.
QByteArray xmlPlist(const QByteArray& dictionaryBody)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>" + dictionaryBody +
           "</dict></plist>";
}

// Builds a whole POST as the receiver sends it on the reverse channel. Content-Length counts the
// body's bytes, so the parser can tell where one request ends when several are fed in one read.
QByteArray request(const QByteArray& path, const QByteArray& body)
{
    return "POST " + path + " HTTP/1.1\r\nContent-Type: text/x-apple-plist+xml\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// The legacy channel: the 101 and the first request arrive in one read, and the parser turns from
// replies to requests in the middle of it; every request is answered 200 with a date, only
// "/event…" paths are events, and only "stopped" carries user info.
TEST(AirPlaySenderReverseConnection, LegacyUpgradeAndEvents)
{
    Scripted<AirPlaySenderReverseConnection> channel;
    // Setting up at once writes the upgrade request. The capture is then cleared so that later
    // checks see only replies.
    channel.connection->setupImmediately(true);
    ASSERT_TRUE(channel.written.startsWith("POST /reverse HTTP/1.1\r\n"));
    channel.written.clear();

    const QByteArray paused = request("/event", xmlPlist("<key>state</key><string>paused</string>"));
    // The 101 and the paused event arrive in a single feed. The connection must switch from
    // parsing replies to parsing requests partway through these bytes, without waiting for another
    // read.
    channel.transport->feed(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: PTTH/1.0\r\nConnection: Upgrade\r\n\r\n" + paused);
    EXPECT_EQ(channel.delegate.reversed, 1);
    ASSERT_EQ(channel.delegate.states.size(), 1);
    EXPECT_EQ(channel.delegate.states[0], (QPair<QString, QVariantMap>{"paused", {}}));

    // All cases share the upgraded channel. Only "reason" and "userExit" of a stopped state reach
    // the delegate, and "/eventX" counts as an event. A dictionary without a state reports
    // nothing, as do a path outside "/event" and a body that is not a property list, yet each is
    // still answered 200.
    const struct
    {
        QByteArray path;
        QByteArray body;
        QList<QPair<QString, QVariantMap>> expected;
    } cases[] = {
        {"/event",
         xmlPlist("<key>state</key><string>stopped</string><key>reason</key><string>ended</string>"),
         {{"stopped", {{"reason", "ended"}}}}},
        {"/event",
         xmlPlist("<key>state</key><string>stopped</string><key>userExit</key><true/>"),
         {{"stopped", {{"userExit", true}}}}},
        {"/eventX", xmlPlist("<key>state</key><string>playing</string>"), {{"playing", {}}}},
        {"/event", xmlPlist("<key>category</key><string>video</string>"), {}},
        {"/commandX", xmlPlist("<key>state</key><string>paused</string>"), {}},
        {"/event", "not a property list", {}},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.path.toStdString() + " " + entry.body.toStdString());
        channel.delegate.states.clear();
        channel.written.clear();
        channel.transport->feed(request(entry.path, entry.body));
        EXPECT_EQ(channel.delegate.states, entry.expected);
        // Every request is answered with an empty 200 carrying a GMT date header, whether it was
        // an event or not.
        EXPECT_TRUE(channel.written.startsWith("HTTP/1.1 200 OK\r\n")) << channel.written.toStdString();
        EXPECT_TRUE(channel.written.contains("Content-Length: 0\r\n"));
        EXPECT_TRUE(channel.written.contains(" GMT\r\n"));
    }
}

// The events of the AirPlay 2 channel (the decoded "data" of a POST /command).
TEST(AirPlaySenderReverseConnection, AirPlay2Events)
{
    // The seconds reported are value divided by timescale: 12500/1000 gives 12.5 and 1200000/10000
    // gives 120.
    const auto rational = [](qint64 value, qint64 timescale) {
        return QVariantMap{{"value", value}, {"timescale", timescale}};
    };
    // The cases check the following. A zero timescale drops only that value, while the duration
    // 90/1 is still reported. A position without a value reports nothing. The uuid keeps its case.
    // The "type" decides, so a "volume" event named "stopped" is ignored.
    const struct
    {
        const char* name;
        QVariantMap event;
        QList<QPair<QString, QVariantMap>> states;
        QList<double> positions;
        QList<double> durations;
        QStringList removed;
    } cases[] = {
        {"paused",
         {{"type", "playbackState"}, {"name", "paused"}, {"userExit", true}},
         {{"paused", {}}},
         {},
         {},
         {}},
        {"stopped by the user",
         {{"type", "playbackState"}, {"name", "stopped"}, {"userExit", true}, {"reason", "user"}},
         {{"stopped", {{"userExit", true}, {"reason", "user"}}}},
         {},
         {},
         {}},
        {"info",
         {{"type", "playbackInfo"},
          {"info", QVariantMap{{"position", rational(12500, 1000)}, {"duration", rational(1200000, 10000)}}}},
         {},
         {12.5},
         {120},
         {}},
        {"timescale 0 reports nothing for that value",
         {{"type", "playbackInfo"},
          {"info", QVariantMap{{"position", rational(12500, 0)}, {"duration", rational(90, 1)}}}},
         {},
         {},
         {90},
         {}},
        {"value missing",
         {{"type", "playbackInfo"}, {"info", QVariantMap{{"position", QVariantMap{{"timescale", 1}}}}}},
         {},
         {},
         {},
         {}},
        {"played to the end",
         {{"type", "notification"}, {"name", "itemPlayedToEnd"}},
         {{"stopped", {{"reason", "ended"}}}},
         {},
         {},
         {}},
        {"removed",
         {{"type", "notification"}, {"name", "itemRemoved"}, {"item", QVariantMap{{"uuid", "ab-CD"}}}},
         {},
         {},
         {},
         {"ab-CD"}},
        {"other type", {{"type", "volume"}, {"name", "stopped"}}, {}, {}, {}, {}},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        Scripted<AirPlaySenderReverseConnection> channel;
        // handleEvent takes an already decoded event, so no transport, upgrade or cipher is
        // involved.
        channel.connection->handleEvent(entry.event);
        EXPECT_EQ(channel.delegate.states, entry.states);
        EXPECT_EQ(channel.delegate.positions, entry.positions);
        EXPECT_EQ(channel.delegate.durations, entry.durations);
        EXPECT_EQ(channel.delegate.removed, entry.removed);
    }
}

// Two events in one encrypted frame are both taken at once, each answered (encrypted).
TEST(AirPlaySenderReverseConnection, EveryMessageOfAnEncryptedFrame)
{
    Scripted<AirPlaySenderReverseConnection> channel;
    // The AirPlay 2 flag, the shared key and the event ciphers are set before any bytes arrive.
    // The channel therefore expects encrypted frames and answers in RTSP.
    channel.connection->setIsAirPlay2(true);
    channel.connection->setupImmediately(true);
    channel.connection->setSetuped(true);
    const QByteArray secret(32, '\x07');
    channel.connection->setAccessorySharedKey(secret);
    ASSERT_TRUE(channel.connection->setEventsCiphers());
    AirPlayChannelCipher receiver;
    // The test side derives both event keys from the same 32-byte secret with HKDF-SHA512. It can
    // then encrypt what the channel decrypts and decrypt what the channel writes.
    ASSERT_TRUE(receiver.setKeysForTesting(
        AirPlayCrypto::hkdfSha512(secret, "Events-Salt", "Events-Write-Encryption-Key", 32),
        AirPlayCrypto::hkdfSha512(secret, "Events-Salt", "Events-Read-Encryption-Key", 32)));

    // The event is encoded as a binary plist, then nested under params.data of a second binary
    // plist.
    const auto command = [](const char* state) {
        const QByteArray data =
            AirPlayPlist::toBinary(QVariantMap{{"type", "playbackState"}, {"name", state}});
        const QByteArray body = AirPlayPlist::toBinary(QVariantMap{{"params", QVariantMap{{"data", data}}}});
        return "POST /command RTSP/1.0\r\nContent-Type: "
               "application/x-apple-binary-plist\r\nContent-Length: " +
               QByteArray::number(body.size()) + "\r\n\r\n" + body;
    };
    const QByteArray both = QByteArray(command("paused")) + command("playing");
    // Both requests must fit in one frame. Otherwise encrypt would split them, and the test would
    // no longer show two messages taken from a single decrypted frame.
    ASSERT_LE(both.size(), AirPlayChannelCipher::kMaxFrameBytes) << "one frame";
    channel.transport->feed(receiver.encrypt(both));
    EXPECT_EQ(channel.delegate.states, (QList<QPair<QString, QVariantMap>>{{"paused", {}}, {"playing", {}}}));

    QByteArray replies;
    // Decrypts frames from the written bytes until no whole frame remains, collecting the
    // plaintext replies.
    while (receiver.decryptFrame(channel.written, &replies) == AirPlayChannelCipher::Result::Frame) {
    }
    // Two replies show that the second request of the frame was parsed and answered rather than
    // left buffered.
    EXPECT_EQ(replies.count("RTSP/1.0 200\r\n"), 2) << replies.toStdString();
}

// A receiver that floods the channel with events is cut off at the bound, however quickly the
// events are taken in: the last one within it is still reported, the next one fails the channel
// (once), and nothing after it is answered or reported.
TEST(AirPlaySenderReverseConnection, AFloodOfEventsFailsTheChannel)
{
    Scripted<AirPlaySenderReverseConnection> channel;
    channel.connection->setupImmediately(true);
    // The upgrade is fed without an event, so every state counted below comes from the flood.
    channel.transport->feed(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: PTTH/1.0\r\nConnection: Upgrade\r\n\r\n");
    const QByteArray paused = request("/event", xmlPlist("<key>state</key><string>paused</string>"));
    QByteArray flood;
    // The flood stops one short of the bound and comes in a single read, so time between reads
    // plays no part.
    for (int i = 0; i < AirPlaySenderReverseConnection::kMaxRequestsPerWindow - 1; ++i)
        flood += paused;
    channel.transport->feed(flood);
    // Clearing here leaves just the reply to the last event allowed, which must still be answered.
    channel.written.clear();
    channel.transport->feed(paused);
    // kMaxRequestsPerWindow - 1 events plus one more reach the bound exactly, and no failure is
    // reported yet.
    EXPECT_EQ(channel.delegate.states.size(), AirPlaySenderReverseConnection::kMaxRequestsPerWindow);
    EXPECT_TRUE(channel.delegate.failures.isEmpty());
    EXPECT_TRUE(channel.written.startsWith("HTTP/1.1 200 OK\r\n"));

    channel.written.clear();
    // The first of these two crosses the bound and fails the channel. The second is neither
    // reported nor answered, and the failure is reported only once.
    channel.transport->feed(paused + paused);
    EXPECT_EQ(channel.delegate.states.size(), AirPlaySenderReverseConnection::kMaxRequestsPerWindow);
    ASSERT_EQ(channel.delegate.failures.size(), 1);
    EXPECT_TRUE(channel.delegate.failures[0].contains("more than 1000 events"))
        << channel.delegate.failures[0].toStdString();
    EXPECT_TRUE(channel.written.isEmpty()) << channel.written.toStdString();
}

// Legacy progress: text parameters split at the colon (also without a space after it), and the
// XML property list with its "readyToPlay" memory.
TEST(AirPlaySenderPlayConnection, LegacyProgress)
{
    // Each text goes to a fresh connection. Keys and values are trimmed, rate is skipped, and an
    // empty value or a line without a colon reports nothing. A value is read as its longest
    // numeric prefix: "-1.5e2 s" gives -150, "12.5.3" gives 12.5, and "1e" gives 1 because the
    // exponent has no digits. "+.5x" gives 0.5, and a value with no number in it, such as "..e-"
    // or "-", is reported as 0.
    const struct
    {
        QByteArray text;
        QList<double> positions;
        QList<double> durations;
    } texts[] = {
        {"position: 12.5\nduration: 100\n", {12.5}, {100}},
        {"position:12.5", {12.5}, {}},
        {"  duration :  7.25 \r\n\nrate: 1\n", {}, {7.25}},
        {"position:\nposition", {}, {}},
        {"position: -1.5e2 s\nduration: 12.5.3", {-150}, {12.5}},
        {"position: 1e\nduration: +.5x", {1}, {0.5}},
        {"position: ..e-\nduration: -", {0}, {0}},
    };
    for (const auto& entry : texts) {
        SCOPED_TRACE(entry.text.toStdString());
        Scripted<AirPlaySenderPlayConnection> play;
        play.connection->parseData(entry.text);
        EXPECT_EQ(play.delegate.positions, entry.positions);
        EXPECT_EQ(play.delegate.durations, entry.durations);
    }

    // A value of megabytes that never becomes a number is read in one pass (it took seconds when
    // every prefix was tried).
    {
        Scripted<AirPlaySenderPlayConnection> play;
        QElapsedTimer timer;
        timer.start();
        // The position is 4 MiB of dots. The duration is 1 MiB of digits followed by "e+" and 1
        // MiB of minus signs.
        play.connection->parseData("position: " + QByteArray(4 << 20, '.') + "\nduration: " +
                                   QByteArray(1 << 20, '5') + "e+" + QByteArray(1 << 20, '-'));
        EXPECT_LT(timer.elapsed(), mv::test::scaledMs(5000)); // every prefix tried: minutes
        // The dots still report 0. For the duration only the count is checked, not its huge value.
        EXPECT_EQ(play.delegate.positions, QList<double>{0});
        ASSERT_EQ(play.delegate.durations.size(), 1);
    }

    Scripted<AirPlaySenderPlayConnection> play;
    // In property-list mode, states are reported only once readyToPlay has been seen, and the
    // connection keeps that across calls.
    play.connection->setSendsProgressAsPropertyList(true);
    play.connection->parsePropertyList(xmlPlist({})); // before readyToPlay: nothing
    EXPECT_TRUE(play.delegate.states.isEmpty());
    // readyToPlay with rate 1 reports playing. A duration sent as a string with a trailing newline
    // is still read as 123.4.
    play.connection->parsePropertyList(xmlPlist("<key>readyToPlay</key><true/><key>rate</key><real>1</real>"
                                                "<key>duration</key><string>123.4\n</string>"
                                                "<key>position</key><real>12.5</real>"));
    EXPECT_EQ(play.delegate.states, (QList<QPair<QString, QVariantMap>>{{"playing", {}}}));
    EXPECT_EQ(play.delegate.durations, QList<double>{123.4});
    EXPECT_EQ(play.delegate.positions, QList<double>{12.5});
    // After readyToPlay, rate 0 reports paused, and the dictionary with no keys that follows
    // reports stopped.
    play.connection->parsePropertyList(xmlPlist("<key>rate</key><real>0</real>"));
    play.connection->parsePropertyList(xmlPlist({}));
    EXPECT_EQ(play.delegate.states,
              (QList<QPair<QString, QVariantMap>>{{"playing", {}}, {"paused", {}}, {"stopped", {}}}));
}

// Without a readable hardware address the stream setup names a locally administered address made
// once and kept in the settings.
TEST(AirPlaySenderPlayConnection, ClientUUIDWithoutAHardwareAddress)
{
    QTemporaryDir root;
    // An empty temporary system root and an empty interface table leave no hardware address to
    // read.
    MVNetworkUtils::setSystemRoot(root.path());
    MVNetworkUtils::setInterfaceTableProvider([] { return MVNetworkUtils::InterfaceTable(); });
    const QString first = AirPlaySenderPlayConnection::clientUUID();
    // The hooks are reset straight after the call, so later tests see the real system again.
    MVNetworkUtils::setSystemRoot(QString());
    MVNetworkUtils::setInterfaceTableProvider({});
    // A second hex digit of 2, 6, a or e sets the locally administered bit of the first octet and
    // clears its multicast bit.
    EXPECT_TRUE(QRegularExpression("^[0-9a-f][26ae](:[0-9a-f]{2}){5}$").match(first).hasMatch())
        << first.toStdString();
    // The generated address is stored under "AirPlayClientUUID", and MVUserDefaults reads back the
    // same value.
    EXPECT_EQ(MVUserDefaults::airPlayClientUUID(), first);
    EXPECT_EQ(MVUserDefaults::store().stringForKey("AirPlayClientUUID"), first);
}

} // namespace
