// The Roku sender against a fake Roku player (tests/fakes/fake_roku.py, written from the External
// Control Protocol, not from our code) in a pair of network namespaces joined by a veth link: the
// player is found over SSDP, fetches what it is told to play from our servers and checks with
// ffprobe that it decodes. The outer test builds the namespaces and, for each case, starts a
// fresh player and runs that case's inner test in the client namespace.

#include "base/MVFileManagerAdditions.h"
#include "base/MVNotifications.h"
#include "base/MVUserDefaults.h"
#include "core/SenderFakes.h"
#include "media/HLSCapturedStreamServer.h"
#include "media/MVCaptureEngine.h"
#include "media/MVFileServer.h"
#include "media/ZRHLSServer.h"
#include "platform/UserDefaults.h"
#include "renderers/RokuSender.h"
#include "renderers/UPPDiscovery.h"
#include "renderers/UPPEventSubscriptionManager.h"
#include "renderers/UPPRokuDevice.h"

#include "../media/MediaFixtures.h"
#include "support/PeerNetwork.h"
#include "support/PulseTestServer.h"
#include "support/TestUtils.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

namespace {

// When this variable is set, the process is the inner run in the client namespace. The outer tests
// then skip themselves, and the inner fixture skips when it is absent.
constexpr const char* kInnerFlag = "MIRVANE_ROKU_NETNS_INNER";
// These two variables hand the inner run the paths of the fake player's event log and of its
// script file.
constexpr const char* kLogVariable = "MIRVANE_ROKU_FAKE_LOG";
constexpr const char* kScriptVariable = "MIRVANE_ROKU_FAKE_SCRIPT";
constexpr const char* kClientAddress = "10.97.0.1";
constexpr const char* kPlayerAddress = "10.97.0.2";
// The client end of the veth link. Discovery is told to prefer this interface so the SSDP search
// goes onto the link where the fake listens.
constexpr const char* kClientInterface = "mvkc0";
constexpr const char* kPython = "/usr/bin/python3";

// Why the test cannot run here; empty when it can.
QString missingPrerequisite()
{
    // The first unmet prerequisite is reported alone; network checks come before ffprobe and the
    // Python interpreter.
    if (const QString missing = mv::test::PeerNetwork::missingPrerequisite(); !missing.isEmpty())
        return missing;
    if (QStandardPaths::findExecutable("ffprobe").isEmpty())
        return QStringLiteral("ffprobe is not installed");
    if (!QFile::exists(kPython))
        return QStringLiteral("%1 is missing").arg(kPython);
    return {};
}

// The layout of both tests' namespaces (one test at a time uses it).
mv::test::PeerNetwork::Layout networkLayout()
{
    // Both outer tests use the same tag, interfaces and addresses, so they cannot set up their
    // namespaces concurrently.
    return {.tag = "rk",
            .clientInterface = kClientInterface,
            .peerInterface = "mvkr0",
            .clientAddress = kClientAddress,
            .peerAddress = kPlayerAddress};
}

// The fake itself: an independent ECP client (roku-client, pinned in tests/peers) finds it over
// SSDP, launches a clip on it, follows its state and presses its keys.
TEST(RokuSenderPeer, AnIndependentClientDrivesTheFakeRoku)
{
    if (qEnvironmentVariableIsSet(kInnerFlag))
        GTEST_SKIP() << "inner run";
    if (const QString missing = missingPrerequisite(); !missing.isEmpty())
        MV_PEER_SKIP_OR_FAIL(missing.toStdString());
    // The directory of installed peer tools can be overridden by MIRVANE_PEERS_DIR; otherwise it
    // is looked up under the build directory.
    const QString peers = qEnvironmentVariableIsSet("MIRVANE_PEERS_DIR")
                              ? qEnvironmentVariable("MIRVANE_PEERS_DIR")
                              : QStringLiteral(MV_BINARY_DIR "/peers");
    const QString client = peers + QStringLiteral("/node_modules/roku-client/dist/index.js");
    if (QStandardPaths::findExecutable(QStringLiteral("node")).isEmpty() || !QFile::exists(client))
        MV_PEER_SKIP_OR_FAIL("roku-client is not installed (scripts/setup-peers): " + client.toStdString());

    mv::test::PeerNetwork network(networkLayout());
    if (const QString failure = network.setUp(); !failure.isEmpty())
        MV_PEER_SKIP_OR_FAIL("network namespaces are not available here: " + failure.toStdString());
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    // A 20-second MP4 made in the scratch folder is what the independent client launches on the
    // fake.
    const QString clip = mv::test::MediaFixtures::makeMp4(scratch.path(), QStringLiteral("proof"), 20);
    ASSERT_FALSE(clip.isEmpty());
    const QString log = scratch.filePath(QStringLiteral("proof.jsonl"));
    QProcess player;
    player.setProcessChannelMode(QProcess::ForwardedChannels);
    // The fake runs inside the peer namespace on port 8060 and writes its events as JSON lines to
    // the log.
    player.start("ip", {"netns", "exec", network.peerNamespace(), kPython,
                        mv::test::sourceDir() + "/tests/fakes/fake_roku.py", "--address", kPlayerAddress,
                        "--port", "8060", "--log", log});
    ASSERT_TRUE(player.waitForStarted(mv::test::scaledMs(5000)));
    // Startup is judged from the log: the fake is ready once the log contains the "ready" marker,
    // polled for up to 15 seconds.
    ASSERT_TRUE(mv::test::waitUntil(
        [&] {
            QFile file(log);
            return file.open(QIODevice::ReadOnly) && file.readAll().contains("\"ready\"");
        },
        std::chrono::seconds(15)));
    QProcess proof;
    proof.setProcessChannelMode(QProcess::MergedChannels);
    // The proof script runs in the client namespace, so its SSDP search and HTTP requests cross
    // the veth link to the fake.
    proof.start("ip",
                {"netns", "exec", network.clientNamespace(), "node",
                 mv::test::sourceDir() + "/tests/fakes/prove_fake_roku.mjs", client, clip, kClientAddress});
    const bool finished = proof.waitForFinished(mv::test::scaledMs(120000));
    const QString output = QString::fromUtf8(proof.readAll());
    // The player is stopped before any assertion runs, so an early return from a failed ASSERT
    // still follows its termination.
    player.terminate();
    player.waitForFinished(mv::test::scaledMs(5000));
    ASSERT_TRUE(finished) << output.toStdString();
    EXPECT_EQ(proof.exitCode(), 0) << output.toStdString();
    // Exit code 0 alone is not enough; the script must also print its success line for
    // roku-client.
    EXPECT_TRUE(output.contains(QLatin1String("OK: roku-client"))) << output.toStdString();
}

// The sender against the fake: needs no client of its own.
TEST(RokuSenderPeer, FoundPlaysControlsAndEndsAgainstAFakeRoku)
{
    if (qEnvironmentVariableIsSet(kInnerFlag))
        GTEST_SKIP() << "inner run";
    if (const QString missing = missingPrerequisite(); !missing.isEmpty())
        MV_PEER_SKIP_OR_FAIL(missing.toStdString());

    mv::test::PeerNetwork network(networkLayout());
    if (const QString failure = network.setUp(); !failure.isEmpty())
        MV_PEER_SKIP_OR_FAIL("network namespaces are not available here: " + failure.toStdString());
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());

    // Each name is a RokuSenderPeerInner test run by itself; limited starts the fake with
    // --limited.
    const struct
    {
        const char* name;
        bool limited;
    } cases[] = {
        {"NativeFilePlaysPausesAndEndsOnce", false},        {"HLSStreamPlaysAndSeeksByRelaunch", false},
        {"ScriptedPositionsDecideTheEnd", false},           {"LimitedModeNamesThePlayerSetting", true},
        {"MirroringHandsOverTheLiveStreamAndStops", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own log and script file, so events from one case cannot be counted in
        // another.
        const QString log = scratch.filePath(QStringLiteral("%1.jsonl").arg(c.name));
        const QString script = scratch.filePath(QStringLiteral("%1.json").arg(c.name));
        QProcess player;
        player.setProcessChannelMode(QProcess::ForwardedChannels);
        QStringList arguments = {"netns",
                                 "exec",
                                 network.peerNamespace(),
                                 kPython,
                                 mv::test::sourceDir() + "/tests/fakes/fake_roku.py",
                                 "--address",
                                 kPlayerAddress,
                                 "--port",
                                 "8060",
                                 "--log",
                                 log,
                                 "--script",
                                 script};
        if (c.limited)
            arguments << "--limited";
        player.start("ip", arguments);
        ASSERT_TRUE(player.waitForStarted(mv::test::scaledMs(5000)));
        ASSERT_TRUE(mv::test::waitUntil(
            [&] {
                QFile file(log);
                return file.open(QIODevice::ReadOnly) && file.readAll().contains("\"ready\"");
            },
            std::chrono::seconds(15)))
            << "the fake Roku did not start";

        // The inner run sees only these variables, passed in a fresh environment: the inner flag
        // and the two file paths.
        QProcessEnvironment environment;
        environment.insert(kInnerFlag, "1");
        environment.insert(kLogVariable, log);
        environment.insert(kScriptVariable, script);
        // The inner gtest process is started inside the client namespace, filtered to the single
        // named test, with 180000 as its time limit.
        const auto run =
            network.runInner(QStringLiteral("RokuSenderPeerInner.%1").arg(c.name), environment, 180000);
        player.terminate();
        // If the fake ignores the termination request within the wait, it is killed so the next
        // case can bind the same address and port.
        if (!player.waitForFinished(mv::test::scaledMs(5000))) {
            player.kill();
            player.waitForFinished(mv::test::scaledMs(2000));
        }
        ASSERT_TRUE(run.started) << run.output.toStdString();
        ASSERT_TRUE(run.finished) << "the inner test did not finish:\n" << run.output.toStdString();
        EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
        // gtest counts skipped tests apart from passed ones, so this line proves the inner test
        // really ran rather than skipping itself.
        EXPECT_TRUE(run.output.contains("[  PASSED  ] 1 test")) << run.output.toStdString();
        // The inner output is echoed so that its log appears in the outer run even when every
        // check passes.
        std::printf("%s\n", qPrintable(run.output));
    }
}

// ---- Inner cases (client namespace)

struct DiscoveryObserver : UPPDiscoveryDelegate
{
    QList<std::shared_ptr<UPPBasicDevice>> found;
    void discoveryDidFindDevice(UPPDiscovery*, const std::shared_ptr<UPPBasicDevice>& device) override
    {
        found.append(device);
    }
};

class RokuSenderPeerInner : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!qEnvironmentVariableIsSet(kInnerFlag))
            GTEST_SKIP() << "runs inside the client namespace of RokuSenderPeer";
        // The seek confirmation is turned off so that seeking on the Roku goes ahead without
        // asking.
        MVUserDefaults::setDontAskAgainSeekOnRoku(true);
        discovery.setEventSubscriptionManager(&subscriptions);
        discovery.setPreferredInterfaceProvider([] { return QString::fromLatin1(kClientInterface); });
        discovery.addBrowserObserver(&observer);
        bool found = false;
        // SSDP replies travel over UDP and can be missed, so the search is restarted up to 15
        // times with 2 seconds of waiting each, about 30 seconds in all.
        for (int attempt = 0; attempt < 15 && !found; ++attempt) {
            discovery.startBrowsingForServices("urn:schemas-upnp-org:device:MediaRenderer:1");
            found = mv::test::waitUntil([&] { return !discovery.availableRokuDevices().isEmpty(); },
                                        std::chrono::seconds(2));
        }
        ASSERT_TRUE(found) << "the fake Roku did not answer the search";
        player = discovery.availableRokuDevices().first();
        EXPECT_EQ(player->deviceType(), "urn:roku-com:device:player:1-0");
        EXPECT_EQ(player->ipAddress(), kPlayerAddress);
        EXPECT_EQ(player->friendlyName(), "Fake Roku");

        // Port 0 lets the file server take any free port; tests read the chosen port through
        // filePort.
        ASSERT_TRUE(fileServer.start(0)) << fileServer.errorString().toStdString();
        sender = std::make_shared<RokuSender>(player);
        // The sender asks the host to serve local files and to report the port, and both requests
        // are routed to the fixture's file server.
        host.serveFile = [this](const QString& path, const QString& mime, const QString& subtitle) {
            return fileServer.serveFileAtPath(path, mime, subtitle);
        };
        host.filePort = [this] { return fileServer.listeningPort(); };
        sender->setHost(&host);
        host.current = sender.get();
        host.sender = sender.get();
        // finished counts end-of-playback notifications so each test can check that the end is
        // announced exactly once. lastPosition keeps the latest reported position in seconds,
        // starting at -1.
        finishedObserver = mv::NotificationCenter::defaultCenter().addObserver(
            MVNotificationExternalPlaybackDidFinish, nullptr,
            [this](const mv::Notification&) { ++finished; });
        positionObserver = mv::NotificationCenter::defaultCenter().addObserver(
            MVNotificationExternalPlaybackPositionDidChange, nullptr, [this](const mv::Notification& n) {
                lastPosition = n.userInfo.value(MVUserInfoKeyPosition).toDouble();
            });
    }
    void TearDown() override
    {
        // Stopping here keeps a sender that is still running from sending commands to the fake
        // after the test ends.
        if (sender)
            sender->stopPlayback();
        discovery.removeBrowserObserver(&observer);
        discovery.stopBrowsingForServices();
    }

    // A clip of testsrc video and a sine tone (H.264 and AAC).
    QString makeClip(int seconds, const QString& name)
    {
        const QString path = folder.filePath(name);
        // An ffmpeg failure yields an empty path, which each test checks before going on.
        // -shortest ends the file with the shorter of the two inputs.
        if (!mv::test::MediaFixtures::runFFmpeg(
                {"-f", "lavfi", "-i", QStringLiteral("testsrc=size=320x240:rate=25:duration=%1").arg(seconds),
                 "-f", "lavfi", "-i", QStringLiteral("sine=frequency=440:duration=%1").arg(seconds), "-c:v",
                 "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", path}))
            return {};
        return path;
    }
    void play(const QString& path)
    {
        // The host's item is created in the playing state before play, because the sender updates
        // that item's state as the player's state changes.
        host.item = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(path));
        host.item->setState(MVPlaylistItemStatePlaying);
        sender->play(QUrl::fromLocalFile(path), 0);
    }
    // What the fake player recorded, in order.
    QList<QJsonObject> events(const QString& kind = {}) const
    {
        // The log is read again on every call, so the result includes events the fake wrote since
        // the last call. Lines that are not JSON objects, such as the empty text after the last
        // newline, are dropped.
        QList<QJsonObject> result;
        QFile file(qEnvironmentVariable(kLogVariable));
        if (!file.open(QIODevice::ReadOnly))
            return result;
        for (const QByteArray& line : file.readAll().split('\n')) {
            const QJsonObject event = QJsonDocument::fromJson(line).object();
            if (!event.isEmpty() && (kind.isEmpty() || event.value("event").toString() == kind))
                result.append(event);
        }
        return result;
    }
    void writeScript(const QByteArray& playerXml)
    {
        // The file is truncated so that only this player XML is in it. The fake then answers later
        // state queries with this XML.
        QFile file(qEnvironmentVariable(kScriptVariable));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QJsonDocument(QJsonObject{{"player", QString::fromUtf8(playerXml)}}).toJson());
    }
    bool waitForPlaying()
    {
        // Waits up to 60 seconds, enough for the player to fetch the media and report that it is
        // playing.
        return mv::test::waitUntil([&] { return sender->state() == MVDeviceSenderStatePlaying; },
                                   std::chrono::seconds(60));
    }
    // Every fetch the player made decoded.
    void expectFetchesDecoded(int count)
    {
        // A fetch event records one download by the fake, and its ok flag says whether ffprobe
        // decoded what was fetched.
        const auto fetches = events("fetch");
        ASSERT_EQ(fetches.size(), count);
        for (const QJsonObject& fetch : fetches)
            EXPECT_TRUE(fetch.value("ok").toBool()) << QJsonDocument(fetch).toJson().toStdString();
    }

    QTemporaryDir folder;
    UPPEventSubscriptionManager subscriptions;
    UPPDiscovery discovery;
    DiscoveryObserver observer;
    std::shared_ptr<UPPRokuDevice> player;
    MVFileServer fileServer;
    mv::test::CallLog log;
    mv::test::StoppingSenderHost host{log};
    std::shared_ptr<RokuSender> sender;
    int finished = 0;
    double lastPosition = -1;
    mv::ObserverToken finishedObserver;
    mv::ObserverToken positionObserver;
};

TEST_F(RokuSenderPeerInner, NativeFilePlaysPausesAndEndsOnce)
{
    MVUserDefaults::store().setBool("UseNativePlayback", true);
    const QString clip = makeClip(8, "clip.mp4");
    ASSERT_FALSE(clip.isEmpty());
    play(clip);
    ASSERT_TRUE(waitForPlaying()) << host.alertInfos.join('\n').toStdString();
    EXPECT_TRUE(sender->isNativePlaybackActive());

    // Home first, then the launch with the file server's URL.
    const auto recorded = events();
    // Each entry is the event kind followed by its key; a launch has no key, which leaves "launch
    // " with a trailing space.
    QStringList order;
    for (const QJsonObject& event : recorded)
        order << event.value("event").toString() + ' ' + event.value("key").toString();
    // The first record is skipped; the two that follow must be the Home key and then the launch.
    EXPECT_EQ(order.mid(1, 2), QStringList({"keypress Home", "launch "}));
    const QJsonObject params = events("launch").value(0).value("params").toObject();
    EXPECT_EQ(params.value("t").toString(), "v");
    EXPECT_EQ(params.value("k").toString(), "(null)");
    // The video name is the file's base name without its extension, which is "clip" here.
    EXPECT_EQ(params.value("videoName").toString(), "clip");
    EXPECT_EQ(params.value("videoFormat").toString(), "mp4");
    // The stream URL has to use the client's address on the veth link and the file server's port,
    // because the player fetches the file from there.
    EXPECT_TRUE(params.value("u").toString().startsWith(
        QStringLiteral("http://%1:%2/").arg(kClientAddress).arg(fileServer.listeningPort())));
    expectFetchesDecoded(1);

    // Pause and resume with the Play key; the item follows the player's state.
    sender->togglePlayPause();
    ASSERT_TRUE(mv::test::waitUntil([&] { return host.item->state() == MVPlaylistItemStatePaused; }));
    sender->togglePlayPause();
    ASSERT_TRUE(mv::test::waitUntil([&] { return host.item->state() == MVPlaylistItemStatePlaying; }));
    // Three keypresses: the Home before the launch and the two Play presses for pause and resume.
    EXPECT_EQ(events("keypress").size(), 3);

    ASSERT_TRUE(mv::test::waitUntil([&] { return finished > 0; }, std::chrono::seconds(60)));
    // After the first end notice the loop runs 2.5 seconds longer to show that the end is not
    // announced a second time.
    mv::test::spinEventLoop(std::chrono::milliseconds(2500));
    EXPECT_EQ(finished, 1);
    EXPECT_TRUE(log.starting("host.alert").isEmpty()) << host.alertInfos.join('\n').toStdString();
    // A native file that ends on its own must not ask the host to stop playback.
    EXPECT_EQ(log.count("host.stopPlayback"), 0);
}

TEST_F(RokuSenderPeerInner, HLSStreamPlaysAndSeeksByRelaunch)
{
    // With native playback off, the file is offered as an HLS stream from the sender's own server.
    MVUserDefaults::store().setBool("UseNativePlayback", false);
    const QString clip = makeClip(20, "clip.mp4");
    ASSERT_FALSE(clip.isEmpty());
    play(clip);
    ASSERT_TRUE(waitForPlaying()) << host.alertInfos.join('\n').toStdString();
    EXPECT_FALSE(sender->isNativePlaybackActive());
    const QJsonObject params = events("launch").value(0).value("params").toObject();
    EXPECT_EQ(params.value("videoFormat").toString(), "hls");
    const QString link = params.value("u").toString();
    EXPECT_TRUE(link.startsWith(QStringLiteral("http://%1:").arg(kClientAddress)) && link.endsWith('/'))
        << link.toStdString();
    expectFetchesDecoded(1);
    // Every URL of the stream lies under its server's own prefix.
    const QString prefix = sender->hlsServer()->pathPrefix();
    EXPECT_EQ(QUrl(link).path(), prefix + u'/');
    const QJsonArray firstFetch = events("fetch").value(0).value("fetched").toArray();
    EXPECT_TRUE(firstFetch.contains(QJsonValue(prefix + "/stream/0/0.ts")))
        << QJsonDocument(firstFetch).toJson().toStdString();

    // A seek restarts the stream at the target's segment and launches it again.
    sender->seek(10);
    ASSERT_TRUE(mv::test::waitUntil([&] { return events("fetch").size() == 2; }, std::chrono::seconds(60)));
    expectFetchesDecoded(2);
    EXPECT_EQ(events("launch").size(), 2);
    EXPECT_GE(events("keypress").size(), 3); // Home before each launch and for the seek
    const QJsonArray secondFetch = events("fetch").value(1).value("fetched").toArray();
    // The relaunch's prefix is read from the second launch URL with its trailing slash chopped,
    // since it is compared on its own rather than with the first prefix.
    const QString secondPrefix =
        QUrl(events("launch").value(1).value("params").toObject().value("u").toString()).path().chopped(1);
    EXPECT_TRUE(secondFetch.contains(QJsonValue(secondPrefix + "/stream/0/2.ts")))
        << QJsonDocument(secondFetch).toJson().toStdString();
    EXPECT_FALSE(secondFetch.contains(QJsonValue(secondPrefix + "/stream/0/0.ts")));
    ASSERT_TRUE(waitForPlaying());
    // Positions reported after the seek count from the target, so the last one reaches at least 10
    // seconds.
    ASSERT_TRUE(mv::test::waitUntil([&] { return lastPosition >= 10; }));

    ASSERT_TRUE(mv::test::waitUntil([&] { return finished > 0; }, std::chrono::seconds(60)));
    mv::test::spinEventLoop(std::chrono::milliseconds(2500));
    EXPECT_EQ(finished, 1);
    EXPECT_TRUE(log.starting("host.alert").isEmpty()) << host.alertInfos.join('\n').toStdString();
}

TEST_F(RokuSenderPeerInner, ScriptedPositionsDecideTheEnd)
{
    MVUserDefaults::store().setBool("UseNativePlayback", true);
    const QString clip = makeClip(20, "clip.mp4");
    ASSERT_FALSE(clip.isEmpty());
    play(clip);
    ASSERT_TRUE(waitForPlaying()) << host.alertInfos.join('\n').toStdString();

    // One second left is not the end...
    writeScript(R"(<?xml version="1.0" encoding="UTF-8" ?><player error="false" state="play">)"
                R"(<plugin id="15985" name="Fake Channel"/><position>19000 ms</position>)"
                R"(<duration>20000 ms</duration></player>)");
    // The scripted 19000 ms arrives as a position of exactly 19 seconds. Waiting 2.5 more seconds
    // shows that 1000 ms left does not end playback.
    ASSERT_TRUE(mv::test::waitUntil([&] { return lastPosition == 19; }, std::chrono::seconds(10)));
    mv::test::spinEventLoop(std::chrono::milliseconds(2500));
    EXPECT_EQ(finished, 0);
    // ... half a second left is.
    writeScript(R"(<player error="false" state="play"><plugin id="15985" name="Fake Channel"/>)"
                R"(<position>19500 ms</position><duration>20000 ms</duration></player>)");
    ASSERT_TRUE(mv::test::waitUntil([&] { return finished > 0; }, std::chrono::seconds(10)));
    mv::test::spinEventLoop(std::chrono::milliseconds(2500));
    EXPECT_EQ(finished, 1);
}

TEST_F(RokuSenderPeerInner, LimitedModeNamesThePlayerSetting)
{
    MVUserDefaults::store().setBool("UseNativePlayback", true);
    const QString clip = makeClip(4, "clip.mp4");
    ASSERT_FALSE(clip.isEmpty());
    play(clip);
    // The fake started with --limited refuses commands, so the sender's launch attempt ends in an
    // alert instead of playback.
    ASSERT_TRUE(
        mv::test::waitUntil([&] { return !log.starting("host.alert").isEmpty(); }, std::chrono::seconds(60)));
    EXPECT_EQ(log.starting("host.alert"), QStringList({"host.alert Failed to play on the device"}));
    // The alert's detail names the player setting to change, and the host is asked to stop exactly
    // once.
    EXPECT_TRUE(host.alertInfos.value(0).contains("Control by mobile apps"))
        << host.alertInfos.value(0).toStdString();
    EXPECT_EQ(log.count("host.stopPlayback"), 1);
    // The fake recorded a refusal and no launch, so the refusal came before anything was played.
    EXPECT_TRUE(events("launch").isEmpty());
    EXPECT_FALSE(events("refused").isEmpty());
}

// Mirroring: the live capture of an X server's screen (Xvfb) is handed to the player at the second
// segment; the player fetches the live playlist and its segments and decodes them, and plays on
// (a live stream has no end); the stop sends Home and removes the live working folder.
TEST_F(RokuSenderPeerInner, MirroringHandsOverTheLiveStreamAndStops)
{
    mv::test::XvfbTestServer x11(640, 480);
    if (!x11.available())
        MV_PEER_SKIP_OR_FAIL(x11.reason().toStdString());
    // The capture engine reads the virtual server through DISPLAY, and the capture area is set to
    // the full 640 × 480 screen at scale 1.0.
    mv::test::ScopedEnvironmentVariable display("DISPLAY", x11.display().toUtf8());
    MVCaptureEngine::sharedCaptureEngine().setCaptureScreen(
        MVCaptureEngine::Screen{QStringLiteral("screen"), QRect(0, 0, 640, 480), 1.0});
    // Mirroring plays no playlist item, so the host's item is cleared first.
    host.item = nullptr;
    sender->startMirroring();
    EXPECT_TRUE(sender->isMirroring());
    // Right after the start the sender is still building segments, so nothing has been launched on
    // the player yet.
    EXPECT_EQ(sender->state(), MVDeviceSenderStatePresegmenting);
    ASSERT_TRUE(mv::test::waitUntil([&] { return !events("launch").isEmpty(); }, std::chrono::seconds(90)))
        << log.calls.join('\n').toStdString();
    // The first segment moves the progress, the second hands the stream over.
    EXPECT_EQ(log.starting(QStringLiteral("view.progress")).mid(0, 2),
              QStringList({"view.progress 0.5", "view.progress 1"}));
    const QJsonObject params = events("launch").value(0).value("params").toObject();
    EXPECT_EQ(params.value("t").toString(), "v");
    EXPECT_EQ(params.value("videoFormat").toString(), "hls");
    const QString link = params.value("u").toString();
    EXPECT_EQ(link, sender->link());
    EXPECT_TRUE(link.startsWith(QStringLiteral("http://%1:").arg(kClientAddress)) &&
                link.endsWith(QLatin1String("/livestream.m3u8")))
        << link.toStdString();
    // The first keypress recorded is Home, which comes before the launch.
    EXPECT_EQ(events("keypress").value(0).value("key").toString(), "Home") << "Home before the launch";

    ASSERT_TRUE(mv::test::waitUntil([&] { return !events("fetch").isEmpty(); }, std::chrono::seconds(60)));
    const QJsonObject fetch = events("fetch").value(0);
    EXPECT_TRUE(fetch.value("ok").toBool()) << QJsonDocument(fetch).toJson().toStdString();
    // The fake marks this fetch as live: it took the live playlist and its segments, not a
    // finished file.
    EXPECT_TRUE(fetch.value("live").toBool());
    const QJsonArray fetched = fetch.value("fetched").toArray();
    // Under the live server's own prefix, which the link carries.
    ASSERT_TRUE(sender->capturedStreamHLSServer());
    const QString prefix = sender->capturedStreamHLSServer()->pathPrefix();
    EXPECT_TRUE(link.contains(prefix + QStringLiteral("/livestream.m3u8"))) << link.toStdString();
    EXPECT_EQ(fetched.first().toString(), prefix + QStringLiteral("/livestream.m3u8"));
    EXPECT_TRUE(fetched.contains(QJsonValue(prefix + QStringLiteral("/livestream/0.ts"))))
        << QJsonDocument(fetched).toJson().toStdString();
    ASSERT_TRUE(waitForPlaying());
    // Playing on past the segments fetched: the live stream is not taken for ended.
    mv::test::spinEventLoop(std::chrono::milliseconds(4000));
    EXPECT_TRUE(sender->isMirroring());
    EXPECT_EQ(sender->state(), MVDeviceSenderStatePlaying);
    EXPECT_EQ(log.count("host.stopPlayback"), 0);
    EXPECT_EQ(finished, 0);

    // Keypresses are counted before the stop so that the Home the stop sends can be seen as a new
    // entry.
    const int homes = int(events("keypress").size());
    const QString liveFolder = MVFileManagerAdditions::liveStreamTemporaryDirectory();
    EXPECT_TRUE(QDir(liveFolder).exists());
    sender->stopPlayback();
    EXPECT_FALSE(sender->isMirroring());
    // The stopped run's segments are removed in the background, once its ffmpeg has ended.
    EXPECT_TRUE(mv::test::waitUntil(
        [&] { return QDir(liveFolder).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden); }));
    ASSERT_TRUE(mv::test::waitUntil([&] { return int(events("keypress").size()) > homes; }));
    EXPECT_EQ(events("keypress").last().value("key").toString(), "Home");
    EXPECT_TRUE(log.starting("host.alert").isEmpty()) << host.alertInfos.join('\n').toStdString();
}

} // namespace
