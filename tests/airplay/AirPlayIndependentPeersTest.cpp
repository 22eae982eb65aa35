// Independent implementations (tests/peers): airplay-protocol proves the fake AirPlay receiver's
// legacy mode, and hap-nodejs's accessory server is the other side of HomeKit pairing and the
// encrypted channel.

#include "AirPlayProbe.h"
#include "FakeAirPlayReceiver.h"
#include "NodePeers.h"

#include "../media/MediaFixtures.h"
#include "support/MdnsLab.h"
#include "support/PeerNetwork.h"
#include "support/TestUtils.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace {

TEST(AirPlayIndependentPeers, AirPlayProtocolClientPlaysOnTheFakeReceiver)
{
    if (const QString missing = mv::test::missingNodePeer(QStringLiteral("airplay-protocol"));
        !missing.isEmpty())
        MV_PEER_SKIP_OR_FAIL(missing.toStdString());
    if (!FakeAirPlayReceiver::available() ||
        QStandardPaths::findExecutable(QStringLiteral("ffprobe")).isEmpty())
        MV_PEER_SKIP_OR_FAIL("the fake receiver needs python3 with cryptography, and ffprobe");
    QTemporaryDir folder;
    const QString clip = mv::test::MediaFixtures::makeMp4(folder.path(), QStringLiteral("clip"), 3);
    ASSERT_FALSE(clip.isEmpty());
    FakeAirPlayReceiver fake;
    ASSERT_EQ(fake.start({QStringLiteral("--mode"), QStringLiteral("legacy-open")}).toStdString(), "");

    QProcess client;
    client.setProcessChannelMode(QProcess::MergedChannels);
    mv::test::startNodeScript(client, QStringLiteral("prove_fake_airplay_receiver.js"),
                              {QString::number(fake.port()), clip});
    // The client serves the clip until told to end, after the fake has fetched it.
    QString output;
    const bool done = mv::test::waitUntil(
        [&] {
            output += QString::fromUtf8(client.readAll());
            return output.contains(QStringLiteral("{\"step\":\"done\"}")) ||
                   client.state() == QProcess::NotRunning;
        },
        std::chrono::seconds(90));
    ASSERT_TRUE(done && output.contains(QStringLiteral("{\"step\":\"done\"}"))) << output.toStdString();
    const bool fetched = fake.waitForEvent(QStringLiteral("fetch"), std::chrono::seconds(60));
    client.closeWriteChannel();
    ASSERT_TRUE(client.waitForFinished(10000));
    EXPECT_EQ(client.exitCode(), 0) << output.toStdString();
    ASSERT_TRUE(fetched);

    // The fake took the requests as they were sent, fetched the clip and decoded it, and the
    // client answered every event it pushed.
    // (The event channel's "POST /reverse" races with "POST /play" on its own connection.)
    QStringList requests = fake.requestLines();
    requests.removeOne(QStringLiteral("POST /reverse"));
    EXPECT_EQ(requests, QStringList({"GET /server-info", "POST /play", "POST /scrub?position=1.5",
                                     "GET /scrub", "GET /playback-info", "POST /rate?value=0",
                                     "POST /rate?value=1", "GET /playback-info", "POST /stop"}));
    EXPECT_EQ(fake.requestLines().count(QStringLiteral("POST /reverse")), 1);
    const QList<QJsonObject> fetches = fake.records(QStringLiteral("fetch"));
    ASSERT_EQ(fetches.size(), 1);
    EXPECT_TRUE(fetches.first().value("ok").toBool())
        << fetches.first().value("error").toString().toStdString();
    const QList<QJsonObject> replies = fake.records(QStringLiteral("reply"));
    EXPECT_EQ(replies.size(), fake.records(QStringLiteral("pushed")).size());
    for (const QJsonObject& reply : replies)
        EXPECT_EQ(reply.value("status").toInt(), 200);
}

// A connection that names the host in every request: the accessory's HTTP server refuses an
// HTTP/1.1 request without one (the receivers do not ask for it).
class HapConnection : public ProbeConnection
{
public:
    using ProbeConnection::ProbeConnection;

protected:
    void willSendRequest(AirPlayMessage& message) override
    {
        ProbeConnection::willSendRequest(message);
        message.setHeader("Host", "127.0.0.1");
    }
};

// HomeKit pairing and the encrypted channel against hap-nodejs's accessory server on 127.0.0.1:
// a wrong setup code is refused; pair-setup with the right one (M1-M6), pair-verify (M1-M4), a
// request over the encrypted channel and its answer; then pair-verify again with the stored
// record. Where an accessory differs from a receiver the test adapts, not the program: the Host
// header above; the accessory's own path for the request (GET /accessories); and after the wrong
// code the connection is password-protected, so that the password is asked for again (an
// accessory has no "/pair-pin-start" for a new on-screen code).
TEST(AirPlayIndependentPeers, HomeKitPairingWithHapNodejs)
{
    if (const QString missing = mv::test::missingNodePeer(QStringLiteral("hap-nodejs")); !missing.isEmpty())
        MV_PEER_SKIP_OR_FAIL(missing.toStdString());
    const QString code = QStringLiteral("031-45-154");
    QTemporaryDir storage;
    QProcess accessory;
    mv::test::startNodeScript(accessory, QStringLiteral("hap_accessory.js"), {storage.path(), code});
    ASSERT_TRUE(mv::test::waitUntil([&] { return accessory.canReadLine(); }, std::chrono::seconds(60)))
        << accessory.readAllStandardError().toStdString();
    const QByteArray line = accessory.readLine().trimmed();
    ASSERT_TRUE(line.startsWith("PORT ")) << line.toStdString();
    const int port = line.mid(5).toInt();
    const auto settled = [](const HapConnection& connection, const ProbeDelegate& delegate,
                            const std::function<bool()>& done) {
        return mv::test::waitUntil(
            [&] {
                return done() || !delegate.failures.isEmpty() ||
                       connection.state() == AirPlayConnectionStatePairingCancelled;
            },
            std::chrono::seconds(60));
    };

    HapConnection wrong("127.0.0.1", QString(), port, "AA:BB:CC:DD:EE:FF");
    ProbeDelegate refused;
    wrong.setDelegate(&refused);
    wrong.setIsAirPlay2(true);
    wrong.setPasswordProtected(true);
    wrong.setup();
    wrong.pairSetupWithPin(QStringLiteral("111-22-333"));
    ASSERT_TRUE(settled(wrong, refused, [] { return false; }));
    EXPECT_EQ(wrong.state(), AirPlayConnectionStatePairingCancelled)
        << refused.failures.join("; ").toStdString();
    EXPECT_FALSE(wrong.paired);
    EXPECT_FALSE(wrong.isEncrypted());
    EXPECT_TRUE(refused.saved.isEmpty());
    EXPECT_EQ(refused.offered.size(), 1) << "the password is asked for again, once";
    wrong.close();

    HapConnection connection("127.0.0.1", QString(), port, "AA:BB:CC:DD:EE:FF");
    ProbeDelegate delegate;
    connection.setDelegate(&delegate);
    connection.setIsAirPlay2(true);
    connection.setup();
    connection.pairSetupWithPin(code);
    ASSERT_TRUE(settled(connection, delegate, [&] { return connection.paired; }));
    ASSERT_TRUE(connection.paired) << delegate.failures.join("; ").toStdString() << " state "
                                   << connection.state();
    ASSERT_EQ(delegate.saved.size(), 1);
    EXPECT_EQ(delegate.saved.first().mid(64), "CC:22:3D:E3:CE:30") << "the accessory's identifier";
    EXPECT_TRUE(connection.isEncrypted());
    connection.path = "/accessories";
    connection.request();
    ASSERT_TRUE(settled(connection, delegate, [&] { return !connection.replies.isEmpty(); }));
    ASSERT_EQ(connection.replies.size(), 1) << delegate.failures.join("; ").toStdString();
    EXPECT_EQ(connection.replies.first().statusCode, 200);
    const QJsonArray accessories =
        QJsonDocument::fromJson(connection.replies.first().body).object().value("accessories").toArray();
    ASSERT_EQ(accessories.size(), 1) << connection.replies.first().body.toStdString();
    EXPECT_EQ(accessories.first().toObject().value("aid").toInt(), 1);
    connection.close();

    HapConnection again("127.0.0.1", QString(), port, "AA:BB:CC:DD:EE:FF");
    ProbeDelegate verifier;
    again.setDelegate(&verifier);
    again.setIsAirPlay2(true);
    again.setAuthSecretData(delegate.saved.first());
    again.setup();
    again.pairVerifyM1();
    ASSERT_TRUE(settled(again, verifier, [&] { return again.paired; }));
    EXPECT_TRUE(again.paired) << verifier.failures.join("; ").toStdString();
    again.path = "/accessories";
    again.request();
    ASSERT_TRUE(settled(again, verifier, [&] { return !again.replies.isEmpty(); }));
    ASSERT_FALSE(again.replies.isEmpty()) << verifier.failures.join("; ").toStdString();
    EXPECT_EQ(again.replies.first().statusCode, 200);
    again.close();

    accessory.closeWriteChannel();
    if (!accessory.waitForFinished(5000))
        accessory.kill();
}

} // namespace
