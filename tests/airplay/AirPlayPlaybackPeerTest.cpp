// The play and event connections against the fake receiver (tests/fakes/fake_airplay_receiver.py)
// of both generations: the exact requests and bodies, the event channel, and the URL to play
// fetched from our file server and probed by the fake.

#include "airplay/AirPlayPlist.h"
#include "airplay/AirPlaySenderPlayConnection.h"
#include "airplay/AirPlaySenderReverseConnection.h"
#include "media/MVFileServer.h"

#include "CommaDecimalLocale.h"
#include "FakeAirPlayReceiver.h"
#include "support/MdnsLab.h"
#include "support/TestUtils.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QLocale>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTimer>

#include <clocale>
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

namespace {

// What the connections tell the sender.
struct PlaybackDelegate : ZRAirPlaySenderConnectionDelegate
{
    // Passwords handed out in order, one for each credential request; the pairing PIN must come
    // before a digest password when both are asked for.
    QStringList passwords;
    // Counts play connection establishments; the AirPlay 2 test expects exactly one even after the
    // whole run.
    int established = 0;
    int reversed = 0;
    // Every state change with its user info, kept in arrival order so tests can check the last
    // one.
    QList<QPair<QString, QVariantMap>> states;
    QList<double> positions;
    QList<double> durations;
    QStringList removed;
    QStringList failures;
    // Host for the AirPlay 2 event connection; the legacy tests leave it empty because they open
    // their reverse connection themselves.
    QString eventHost;
    // Owns the event connection made on request; it lives as long as the delegate, and a second
    // request would replace and destroy the first.
    std::unique_ptr<AirPlaySenderReverseConnection> events;

    // Ignores the list of earlier passwords and pops the front of the queue, so each challenge
    // gets the next entry; an empty queue answers with no password.
    std::optional<QString> passwordDistinctFromPrevious(const QStringList&) override
    {
        if (passwords.isEmpty())
            return std::nullopt;
        return passwords.takeFirst();
    }
    void playConnectionEstablished() override { ++established; }
    void reverseConnectionEstablished() override { ++reversed; }
    void playbackStateDidChange(const QString& state, const QVariantMap& info) override
    {
        states.append({state, info});
    }
    void playbackPositionDidChange(double seconds) override { positions.append(seconds); }
    void playbackDurationDidChange(double seconds) override { durations.append(seconds); }
    void handleItemRemoved(const QString& uuid) override { removed.append(uuid); }
    void connectionDidFail(AirPlaySenderConnection*, const QString& error) override
    {
        failures.append(error);
    }
    // Connects to the event host on the port the receiver names, as an AirPlay 2 reverse
    // connection whose delegate is this object, so pushed events land in the same lists; ownership
    // stays here and only the raw pointer goes back.
    AirPlaySenderConnection* establishEventConnectionAtPort(qint32 port) override
    {
        events = std::make_unique<AirPlaySenderReverseConnection>(eventHost, QString(), port, QString());
        events->setDelegate(this);
        events->setIsAirPlay2(true);
        events->setup();
        return events.get();
    }
    // True if the named state arrived at any point, not just most recently.
    bool hasState(const QString& state) const
    {
        return std::any_of(states.cbegin(), states.cend(),
                           [&](const auto& entry) { return entry.first == state; });
    }
};

// A two-second clip served by our file server.
class ServedClip
{
public:
    // Returns an empty string on success, otherwise the reason, so a test can assert it equals "".
    // It needs ffmpeg on the path; a nonzero exit, or a failure to start it, stops before the
    // server is touched.
    QString start()
    {
        const QString path = m_folder.filePath("clip.mp4");
        const int exit =
            QProcess::execute("ffmpeg", {"-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                         "testsrc=duration=2:size=160x120:rate=10", "-c:v", "mpeg4", path});
        if (exit != 0)
            return "ffmpeg could not make the clip";
        // Loopback only, which is why the URLs below use 127.0.0.1.
        m_server.setLoopbackOnly(true);
        if (!m_server.start())
            return m_server.errorString();
        // The URL pairs the server's port with the name that serveFileAtPath gives back for the
        // clip.
        m_url = QStringLiteral("http://127.0.0.1:%1/%2")
                    .arg(m_server.listeningPort())
                    .arg(m_server.serveFileAtPath(path));
        return {};
    }
    QString url() const { return m_url; }
    // Same port as the served clip, but a name the server was never given, so the receiver's fetch
    // of it is expected to fail.
    QString missingURL() const
    {
        return QStringLiteral("http://127.0.0.1:%1/00000000-0000-0000-0000-000000000000.mp4")
            .arg(m_server.listeningPort());
    }

private:
    // QTemporaryDir removes itself and the clip when the ServedClip goes away.
    QTemporaryDir m_folder;
    MVFileServer m_server;
    QString m_url;
};

// Scans from the newest record backwards and matches by prefix, so "/scrub" also finds
// "/scrub?position=…". With no match it returns an empty object, whose lookups give undefined
// values and fail the comparisons rather than crash.
QJsonObject lastRequest(const FakeAirPlayReceiver& receiver, const QString& uriStart)
{
    const QList<QJsonObject> requests = receiver.records("request");
    for (auto it = requests.crbegin(); it != requests.crend(); ++it) {
        if (it->value("uri").toString().startsWith(uriStart))
            return *it;
    }
    return {};
}

// The commands posted on the AirPlay 2 control channel, decoded.
QList<QJsonObject> commands(const FakeAirPlayReceiver& receiver)
{
    // Keeps only requests to exactly "/command" and digs body.params.data out of each; a missing
    // level yields an empty object, so the list still has one entry per command.
    QList<QJsonObject> all;
    for (const QJsonObject& request : receiver.records("request")) {
        if (request.value("uri") == "/command")
            all.append(request.value("body").toObject().value("params").toObject().value("data").toObject());
    }
    return all;
}

// Stops and drops the connection as the sender does, from inside a running event loop (where a
// deleteLater takes effect at once), then runs the loop until the receiver has seen the control
// connection close.
bool stopAndDrop(std::unique_ptr<AirPlaySenderPlayConnection>& play, const FakeAirPlayReceiver& receiver)
{
    // The stop and the reset run from a zero-delay timer, so they happen only once this loop is
    // executing and any deleteLater the connection posts is handled here.
    QEventLoop loop;
    QTimer::singleShot(0, &loop, [&] {
        play->stopAndClose();
        play.reset();
    });
    bool closed = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        // Closed-channel records accumulate, so a close seen in an earlier poll is not lost.
        for (const QJsonObject& record : receiver.records("closed"))
            closed = closed || record.value("channel") == "control";
        if (closed)
            loop.quit();
    });
    // Polls every 20 ms; the 20-second timer below ends the loop with closed still false if the
    // receiver never sees the control channel close.
    poll.start(20);
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    loop.exec();
    return closed;
}

// The do/while(false) wrapper makes the macro a single statement, so it can follow an if without
// braces.
#define REQUIRE_PEERS()                                                                                      \
    do {                                                                                                     \
        if (!FakeAirPlayReceiver::available())                                                               \
            MV_PEER_SKIP_OR_FAIL("python3-cryptography is not installed");                                   \
    } while (false)

// A legacy receiver under a comma-decimal locale: the text body of /play, the commands, the
// reverse channel with pushed events, progress in both text forms, and the stop reaching the
// receiver before the connection closes.
TEST(AirPlayPlaybackPeer, LegacyReceiverPlaysPausesSeeksAndStops)
{
    REQUIRE_PEERS();
    CommaDecimalLocale locale;
    // enter() returns an empty string when the comma-decimal locale was set, otherwise the reason
    // it could not be.
    const QString entered = locale.enter();
    if (!entered.isEmpty())
        MV_PEER_SKIP_OR_FAIL(entered.toStdString());
    ServedClip clip;
    ASSERT_EQ(clip.start().toStdString(), "");
    FakeAirPlayReceiver receiver;
    ASSERT_EQ(receiver.start({"--mode", "legacy-open", "--no-auto-events"}).toStdString(), "");

    PlaybackDelegate delegate;
    // Held in a unique_ptr because stopAndDrop destroys it; the reference taken next must not be
    // used after that call.
    auto connection = std::make_unique<AirPlaySenderPlayConnection>("127.0.0.1", QString(), receiver.port(),
                                                                    "0x0a0b0c0d0e0f");
    AirPlaySenderPlayConnection& play = *connection;
    play.setDelegate(&delegate);
    play.setup();
    // Position 30 of duration 120 is sent as the fraction 30 / 120 = 0.25, written as "0.25000"
    // with a point even under the comma locale.
    play.play(clip.url(), 30, 120, true);
    ASSERT_TRUE(
        mv::test::waitUntil([&] { return delegate.established == 1 || !delegate.failures.isEmpty(); }));
    EXPECT_EQ(lastRequest(receiver, "/play").value("body").toObject().value("text").toString(),
              "Content-Location: " + clip.url() + "\nStart-Position: 0.25000\n");
    EXPECT_EQ(lastRequest(receiver, "/play").value("headers").toObject().value("Content-Type"),
              "text/parameters");
    // The fake fetches the URL from our file server and records whether that worked.
    ASSERT_TRUE(receiver.waitForEvent("fetch"));
    const QJsonObject fetched = receiver.records("fetch").first();
    EXPECT_TRUE(fetched.value("ok").toBool()) << fetched.value("error").toString().toStdString();

    // The reverse channel goes to the same receiver port with the same device ID; setupImmediately
    // opens it now rather than waiting for the play connection.
    AirPlaySenderReverseConnection reverse("127.0.0.1", QString(), receiver.port(), "0x0a0b0c0d0e0f");
    reverse.setDelegate(&delegate);
    reverse.setupImmediately(true);
    ASSERT_TRUE(mv::test::waitUntil([&] { return delegate.reversed == 1; }));
    const QJsonObject upgrade = lastRequest(receiver, "/reverse").value("headers").toObject();
    EXPECT_EQ(upgrade.value("Upgrade"), "PTTH/1.0");
    EXPECT_EQ(upgrade.value("Connection"), "Upgrade");
    EXPECT_EQ(upgrade.value("X-Apple-Purpose"), "event");

    // These go out as rate=0, rate=1 and scrub position=12.50000, as the request list at the end
    // checks.
    play.pause(true);
    play.pause(false);
    play.seek(12.5);
    // The fake pushes these events over the reverse channel.
    receiver.command({{"cmd", "state"}, {"name", "paused"}});
    receiver.command({{"cmd", "info"}, {"position", 12.5}, {"duration", 120}});
    ASSERT_TRUE(mv::test::waitUntil([&] { return delegate.hasState("paused"); }));
    // A paused state carries no user info; only stopped does, as checked below.
    EXPECT_EQ(delegate.states.last().second, QVariantMap()) << "no user info but for stopped";
    ASSERT_TRUE(receiver.waitForRecord([](const QJsonObject& r) { return r.value("cmd") == "info"; }));
    ASSERT_TRUE(receiver.waitForRecord(
        [](const QJsonObject& r) { return r.value("uri") == "/scrub?position=12.50000"; }));
    // Cleared so that only the answers to the three requests below count.
    delegate.positions.clear();
    delegate.durations.clear();
    play.getPlaybackInfo();            // XML property list
    play.getCurrentPlaybackPosition(); // text/parameters
    play.getServerInfo();
    // The wait ends at two positions, one from the property-list answer and one from the text
    // answer, each giving 12.5 seconds and a duration of 120.
    ASSERT_TRUE(mv::test::waitUntil([&] { return delegate.positions.size() == 2; }));
    EXPECT_EQ(delegate.positions, (QList<double>{12.5, 12.5}));
    EXPECT_EQ(delegate.durations, (QList<double>{120, 120}));

    // An "ended" event becomes the stopped state with reason "ended".
    receiver.command({{"cmd", "ended"}});
    ASSERT_TRUE(mv::test::waitUntil([&] { return delegate.hasState("stopped"); }));
    EXPECT_EQ(delegate.states.last().second, (QVariantMap{{"reason", "ended"}}));
    // Every pushed event was answered 200 with a date.
    for (const QJsonObject& reply : receiver.records("reply")) {
        EXPECT_EQ(reply.value("status").toInt(), 200);
        EXPECT_TRUE(reply.value("headers").toObject().value("Date").toString().endsWith(" GMT"));
    }

    // The stop must reach the receiver before the control channel closes, so POST /stop is the
    // last request line.
    ASSERT_TRUE(stopAndDrop(connection, receiver));
    EXPECT_EQ(receiver.requestLines().join(", ").toStdString(),
              "POST /play, POST /reverse, POST /rate?value=0, POST /rate?value=1, "
              "POST /scrub?position=12.50000, GET /playback-info, GET /scrub, GET /server-info, POST /stop");
    EXPECT_TRUE(delegate.failures.isEmpty()) << delegate.failures.join("; ").toStdString();
}

// Digest authentication on /play, the binary body of protocol 2, and a URL our server does not
// serve, which the receiver's probe refuses.
TEST(AirPlayPlaybackPeer, LegacyDigestAndBinaryBody)
{
    REQUIRE_PEERS();
    ServedClip clip;
    ASSERT_EQ(clip.start().toStdString(), "");
    FakeAirPlayReceiver receiver;
    // This mode challenges /play with digest authentication.
    ASSERT_EQ(receiver.start({"--mode", "legacy-digest", "--password", "opensesame"}).toStdString(), "");
    PlaybackDelegate delegate;
    delegate.passwords = {"opensesame"};
    AirPlaySenderPlayConnection play("127.0.0.1", QString(), receiver.port(), "0x0a0b0c0d0e0f");
    play.setDelegate(&delegate);
    // Protocol 2 sends /play as a binary property list instead of the text body.
    play.setProtocolVersion(2);
    play.setup();
    // With duration 0 the start position goes out as 0.0 although 30 seconds is passed.
    play.play(clip.missingURL(), 30, 0, true);
    ASSERT_TRUE(mv::test::waitUntil([&] { return delegate.established == 1; }));
    const QList<QJsonObject> requests = receiver.records("request");
    // The first /play is sent without credentials and challenged; the second repeats it with a
    // Digest header.
    ASSERT_EQ(requests.size(), 2);
    EXPECT_FALSE(requests[0].value("headers").toObject().contains("Authorization"));
    EXPECT_TRUE(requests[1]
                    .value("headers")
                    .toObject()
                    .value("Authorization")
                    .toString()
                    .startsWith("Digest username=\"AirPlay\""));
    EXPECT_EQ(requests[1].value("headers").toObject().value("Content-Type"),
              "application/x-apple-binary-plist");
    EXPECT_EQ(requests[1].value("body").toObject(),
              (QJsonObject{{"Content-Location", clip.missingURL()}, {"Start-Position", 0.0}}));
    ASSERT_TRUE(receiver.waitForEvent("fetch"));
    // The fake's probe of the unserved URL fails.
    EXPECT_FALSE(receiver.records("fetch").first().value("ok").toBool());
}

// AirPlay 2: pairing, the session and stream setup, the event channel on the port the receiver
// names (encrypted with the events keys), the commands, and stop before close.
TEST(AirPlayPlaybackPeer, AirPlay2ReceiverSetsUpPlaysAndReportsEvents)
{
    REQUIRE_PEERS();
    ServedClip clip;
    ASSERT_EQ(clip.start().toStdString(), "");
    FakeAirPlayReceiver receiver;
    // The PIN is asked for during pairing, so the delegate's first password is "2468".
    ASSERT_EQ(receiver.start({"--mode", "ap2", "--pin", "2468", "--no-auto-events"}).toStdString(), "");
    PlaybackDelegate delegate;
    delegate.passwords = {"2468"};
    // Without an event host the delegate could not open the event channel on the port the receiver
    // names.
    delegate.eventHost = "127.0.0.1";
    auto connection = std::make_unique<AirPlaySenderPlayConnection>("127.0.0.1", QString(), receiver.port(),
                                                                    "0x0a0b0c0d0e0f");
    AirPlaySenderPlayConnection& play = *connection;
    play.setDelegate(&delegate);
    play.setIsAirPlay2(true);
    play.setup();
    play.play(clip.url(), 30, 120, true);
    ASSERT_TRUE(
        mv::test::waitUntil([&] { return delegate.established > 0 || !delegate.failures.isEmpty(); }));
    ASSERT_TRUE(delegate.failures.isEmpty()) << delegate.failures.join("; ").toStdString();
    EXPECT_EQ(play.state(), AirPlayConnectionStatePlaying);
    // The session ID is 19 digits with no leading zero, as the pattern checks.
    const QString session = "/" + play.sessionID();
    EXPECT_TRUE(QRegularExpression("^/[1-9][0-9]{18}$").match(session).hasMatch()) << session.toStdString();
    // The expected list leaves out pairing requests, though the request records include them,
    // which is why the loop below skips "/pair-" URIs.
    EXPECT_EQ(receiver.requestLines().join(", "),
              QStringList({"SETUP " + session, "RECORD " + session, "GET /info", "SETUP " + session,
                           "POST /command", "POST /command"})
                  .join(", "))
        << receiver.requestLines().join(", ").toStdString();

    const QList<QJsonObject> requests = receiver.records("request");
    // Every request after pairing is RTSP/1.0 with the same agent and HKP headers; the stream ID
    // is 1 for setup and record, 5 for commands, and absent on /info.
    for (const QJsonObject& request : requests) {
        if (request.value("uri").toString().startsWith("/pair-"))
            continue;
        const QJsonObject headers = request.value("headers").toObject();
        EXPECT_EQ(request.value("version"), "RTSP/1.0");
        EXPECT_EQ(headers.value("User-Agent"), "AirPlay/381.13");
        EXPECT_EQ(headers.value("X-Apple-HKP"), "3");
        if (request.value("uri") == "/info")
            EXPECT_FALSE(headers.contains("X-Apple-StreamID"));
        else
            EXPECT_EQ(headers.value("X-Apple-StreamID").toString(),
                      request.value("uri") == "/command" ? "5" : "1");
    }
    EXPECT_EQ(lastRequest(receiver, "/info").value("headers").toObject().value("X-Apple-ProtocolVersion"),
              "1");
    EXPECT_EQ(lastRequest(receiver, "/info").value("body").toObject(),
              (QJsonObject{{"qualifier", QJsonArray{"txtAirPlay"}}}));
    // The first SETUP sets up the session and the second the stream.
    QList<QJsonObject> setups;
    for (const QJsonObject& request : requests) {
        if (request.value("method") == "SETUP")
            setups.append(request.value("body").toObject());
    }
    ASSERT_EQ(setups.size(), 2);
    EXPECT_EQ(setups[0].value("sessionUUID").toString(), play.sessionUUID());
    EXPECT_EQ(play.sessionUUID(), play.sessionUUID().toLower());
    EXPECT_EQ(setups[0].value("timingProtocol"), "None");
    EXPECT_EQ(setups[0].value("name"), "Mirvane");
    // The stream setup carries one stream entry.
    const QJsonObject stream = setups[1].value("streams").toArray().first().toObject();
    EXPECT_EQ(stream.value("clientTypeUUID"), "A6B27562-B43A-4F2D-B75F-82391E250194");
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{2}(:[0-9a-f]{2}){5}$")
                    .match(stream.value("clientUUID").toString())
                    .hasMatch());
    EXPECT_EQ(stream.value("controlType"), "1");
    EXPECT_EQ(stream.value("type"), "130");

    QList<QJsonObject> sent = commands(receiver);
    ASSERT_EQ(sent.size(), 2);
    const QJsonObject item = sent[0].value("item").toObject();
    EXPECT_EQ(sent[0].value("type"), "insertPlayQueueItem");
    EXPECT_EQ(item.value("Content-Location"), clip.url());
    // In AirPlay 2 the position is absolute time: 30 seconds at timescale 10000000 gives 30 ×
    // 10000000 = 300000000.
    EXPECT_EQ(item.value("Start-Position").toObject(),
              (QJsonObject{{"epoch", 0}, {"flags", 1}, {"timescale", 10000000}, {"value", 300000000}}));
    EXPECT_EQ(item.value("uuid").toString(), play.itemUUID());
    EXPECT_EQ(item.value("clientBundleID"), "com.apple.WebKit.WebContent");
    EXPECT_EQ(sent[1], (QJsonObject{{"type", "setRate"}, {"rate", "1"}}));
    ASSERT_TRUE(receiver.waitForEvent("fetch"));
    EXPECT_TRUE(receiver.records("fetch").first().value("ok").toBool());

    // States on the event channel, user info only for "stopped".
    receiver.command({{"cmd", "state"}, {"name", "paused"}, {"userExit", true}});
    receiver.command({{"cmd", "state"}, {"name", "stopped"}, {"userExit", true}, {"reason", "user"}});
    ASSERT_TRUE(mv::test::waitUntil([&] { return delegate.states.size() == 2; }));
    EXPECT_EQ(delegate.states[0], (QPair<QString, QVariantMap>{"paused", {}}));
    EXPECT_EQ(delegate.states[1],
              (QPair<QString, QVariantMap>{"stopped", {{"userExit", true}, {"reason", "user"}}}));
    // These add commands 2 to 5: rate 0, rate 1, the seek and the playbackInfo request.
    play.pause(true);
    play.pause(false);
    play.seek(12.5);
    play.getPlaybackInfo();
    receiver.command({{"cmd", "info"}, {"position", 12.5}, {"duration", 120}});
    ASSERT_TRUE(mv::test::waitUntil([&] { return !delegate.durations.isEmpty(); }));
    // Exactly one position and one duration arrive, both from the pushed info event.
    EXPECT_EQ(delegate.positions, QList<double>{12.5});
    EXPECT_EQ(delegate.durations, QList<double>{120});
    // "removed" reports the current item's UUID; "ended" makes the third state.
    receiver.command({{"cmd", "removed"}});
    receiver.command({{"cmd", "ended"}});
    // Without X-Apple-StreamID the answer carries 0.
    receiver.command(
        {{"cmd", "raw"}, {"path", "/command"}, {"plist", QJsonObject{{"type", "nothing"}}}, {"wrap", true}});
    ASSERT_TRUE(mv::test::waitUntil([&] { return delegate.states.size() == 3; }));
    EXPECT_EQ(delegate.states.last(), (QPair<QString, QVariantMap>{"stopped", {{"reason", "ended"}}}));
    EXPECT_EQ(delegate.removed, QStringList{play.itemUUID()});
    ASSERT_TRUE(receiver.waitForRecord([](const QJsonObject& r) {
        return r.value("event") == "reply" && r.value("headers").toObject().value("X-Apple-StreamID") == "0";
    }));
    // Every reply on the event channel is RTSP/1.0 200.
    for (const QJsonObject& reply : receiver.records("reply")) {
        EXPECT_EQ(reply.value("start"), "RTSP/1.0 200");
        EXPECT_EQ(reply.value("channel"), "events");
    }

    // Read before stopAndDrop destroys the connection.
    const QString itemUUID = play.itemUUID();
    ASSERT_TRUE(stopAndDrop(connection, receiver));
    sent = commands(receiver);
    // Stopping adds two commands: setRate 0, then removePlayQueueItem for the same item.
    ASSERT_EQ(sent.size(), 8);
    EXPECT_EQ(sent[2], (QJsonObject{{"type", "setRate"}, {"rate", "0"}}));
    EXPECT_EQ(sent[3], (QJsonObject{{"type", "setRate"}, {"rate", "1"}}));
    EXPECT_EQ(sent[4].value("type"), "seek");
    EXPECT_EQ(sent[4].value("kind"), "request");
    // The seek to 12.5 seconds is 12.5 × 10000000 = 125000000.
    EXPECT_EQ(sent[4].value("time").toObject(),
              (QJsonObject{{"epoch", 0}, {"flags", 1}, {"timescale", 10000000}, {"value", 125000000}}));
    EXPECT_EQ(sent[4].value("item").toObject().value("uuid").toString(), itemUUID);
    EXPECT_EQ(sent[5], (QJsonObject{{"kind", "request"}, {"type", "playbackInfo"}}));
    EXPECT_EQ(sent[6], (QJsonObject{{"type", "setRate"}, {"rate", "0"}}));
    EXPECT_EQ(sent[7],
              (QJsonObject{{"type", "removePlayQueueItem"}, {"item", QJsonObject{{"uuid", itemUUID}}}}));
    // Stopping and the events above never led to another establishment.
    EXPECT_EQ(delegate.established, 1);
}

// A digest challenge to the session setup: the same session again with the credentials.
TEST(AirPlayPlaybackPeer, AirPlay2SessionSetupAnswersADigestChallenge)
{
    REQUIRE_PEERS();
    FakeAirPlayReceiver receiver;
    // A PIN for pairing and a password for the digest challenge on session setup.
    ASSERT_EQ(receiver.start({"--mode", "ap2", "--pin", "2468", "--password", "pw", "--no-auto-events"})
                  .toStdString(),
              "");
    PlaybackDelegate delegate;
    // Order matters: the PIN is taken for pairing, then "pw" for the challenge.
    delegate.passwords = {"2468", "pw"};
    delegate.eventHost = "127.0.0.1";
    AirPlaySenderPlayConnection play("127.0.0.1", QString(), receiver.port(), "0x0a0b0c0d0e0f");
    play.setDelegate(&delegate);
    play.setIsAirPlay2(true);
    play.setup();
    // The fetch outcome is not checked here; position and duration are both 0.
    play.play("http://127.0.0.1:9/x.mp4", 0, 0, false);
    ASSERT_TRUE(
        mv::test::waitUntil([&] { return delegate.established > 0 || !delegate.failures.isEmpty(); }));
    ASSERT_TRUE(delegate.failures.isEmpty()) << delegate.failures.join("; ").toStdString();
    QList<QJsonObject> setups;
    for (const QJsonObject& request : receiver.records("request")) {
        if (request.value("method") == "SETUP")
            setups.append(request);
    }
    // Three SETUPs: the challenged session, the same session with credentials, then the stream.
    ASSERT_EQ(setups.size(), 3);
    // A retry with the same URI and body means the session ID was kept.
    EXPECT_EQ(setups[0].value("uri"), setups[1].value("uri"));
    EXPECT_EQ(setups[0].value("body"), setups[1].value("body")) << "the same session";
    EXPECT_FALSE(setups[0].value("headers").toObject().contains("Authorization"));
    EXPECT_TRUE(setups[1]
                    .value("headers")
                    .toObject()
                    .value("Authorization")
                    .toString()
                    .startsWith("Digest username=\"iTunes\", realm=\"raop\""));
    // Duration 0: the item starts at 0.
    EXPECT_EQ(
        commands(receiver).first().value("item").toObject().value("Start-Position").toObject().value("value"),
        0);
}

// A receiver that never names an event port gets three session setups, then the sender hears
// of the failure.
TEST(AirPlayPlaybackPeer, SessionSetupWithoutEventPortFailsAfterThreeAttempts)
{
    REQUIRE_PEERS();
    FakeAirPlayReceiver receiver;
    // The fake never gives an event port in its session setup answer.
    ASSERT_EQ(receiver.start({"--mode", "ap2", "--pin", "2468", "--no-event-port"}).toStdString(), "");
    PlaybackDelegate delegate;
    delegate.passwords = {"2468"};
    AirPlaySenderPlayConnection play("127.0.0.1", QString(), receiver.port(), "0x0a0b0c0d0e0f");
    play.setDelegate(&delegate);
    play.setIsAirPlay2(true);
    play.setup();
    play.play("http://127.0.0.1:9/x.mp4", 0, 10, false);
    ASSERT_TRUE(mv::test::waitUntil([&] { return !delegate.failures.isEmpty(); }));
    // The failure reason names the missing event port.
    EXPECT_TRUE(delegate.failures.first().contains("event port")) << delegate.failures.first().toStdString();
    // Gives any further attempt time to reach the receiver before the request lines are counted.
    mv::test::spinEventLoop(std::chrono::milliseconds(300));
    const QStringList lines = receiver.requestLines();
    // Only the three session setups reach the receiver: no stream setup and no commands follow.
    EXPECT_EQ(lines.size(), 3) << lines.join(", ").toStdString();
    EXPECT_EQ(lines.filter(QRegularExpression("^SETUP /[0-9]{19}$")).size(), 3);
    // Three distinct lines mean each retry used a new session ID.
    EXPECT_EQ(QSet<QString>(lines.cbegin(), lines.cend()).size(), 3) << "each attempt is a new session";
    // The play connection is never reported established.
    EXPECT_EQ(delegate.established, 0);
}

} // namespace
