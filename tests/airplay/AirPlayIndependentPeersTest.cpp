// The fake AirPlay receiver proven by an independent client: airplay-protocol (tests/peers) drives
// its legacy mode through play, seek, pause, resume and stop, and follows its state events.

#include "FakeAirPlayReceiver.h"
#include "NodePeers.h"

#include "../media/MediaFixtures.h"
#include "fakes/MdnsLab.h"
#include "support/TestUtils.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

TEST(AirPlayIndependentPeers, AirPlayProtocolClientPlaysOnTheFakeReceiver)
{
    if (const QString missing = mv::test::missingNodePeer(QStringLiteral("airplay-protocol"));
        !missing.isEmpty())
        MV_PEER_UNAVAILABLE(missing.toStdString());
    if (!FakeAirPlayReceiver::available() ||
        QStandardPaths::findExecutable(QStringLiteral("ffprobe")).isEmpty())
        MV_PEER_UNAVAILABLE("the fake receiver needs python3 with cryptography, and ffprobe");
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

} // namespace
