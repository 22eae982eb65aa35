// The Chromecast sender and scanner against the fake Cast device (tests/fakes/fake_cast_receiver.py)
// in a two-namespace mDNS network with its own Avahi daemons (MdnsLab), so that nothing leaves
// the machine. The outer test builds the network, starts a fake device in the peer namespace and
// announces it with avahi-publish; pychromecast (an independent client) then discovers it and plays
// through it, and the inner tests run in the client namespace: discovery through Avahi, native and
// HLS playback with text tracks, control, volume, the idle reasons, and the failures. Every fake
// fetches what it is told to play from our servers and checks that it decodes.

#include "base/MVFileManagerAdditions.h"
#include "base/MVNotifications.h"
#include "base/MVUserDefaults.h"
#include "core/SenderFakes.h"
#include "media/MVCaptureEngine.h"
#include "media/MVFileServer.h"
#include "media/ZRHLSServer.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "renderers/ChromecastSender.h"
#include "renderers/OCDefaultMediaReceiverController.h"
#include "renderers/OCDeviceManager.h"
#include "renderers/OCDeviceScanner.h"

#include "../media/MediaFixtures.h"
#include "ChromecastFakeReceiver.h"
#include "support/MdnsLab.h"
#include "support/PeerNetwork.h"
#include "support/PulseTestServer.h"
#include "support/TestUtils.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

constexpr const char* kInnerFlag = "MIRVANE_CAST_NETNS_INNER";
constexpr const char* kPeerNamespace = "MIRVANE_CAST_PEER_NS";
constexpr const char* kPeerAddress = "MIRVANE_CAST_PEER_ADDRESS";
constexpr const char* kClientAddress = "MIRVANE_CAST_CLIENT_ADDRESS";
constexpr const char* kClientBus = "MIRVANE_CAST_CLIENT_BUS";
constexpr const char* kFriendlyName = "Living Room";

QString pychromecastMissing()
{
    QProcess check;
    check.start(mv::test::ChromecastFakeReceiver::pythonProgram(),
                {QStringLiteral("-c"), QStringLiteral("import pychromecast")});
    return check.waitForFinished(mv::test::scaledMs(30000)) && check.exitCode() == 0
               ? QString()
               : QStringLiteral("python3-pychromecast is not installed");
}

bool isEvent(const QJsonObject& event, const char* name)
{
    return event.value(QStringLiteral("event")).toString() == QLatin1String(name);
}

bool fetchedOk(const QJsonObject& event, const char* kind)
{
    return isEvent(event, "fetched") &&
           event.value(QStringLiteral("kind")).toString() == QLatin1String(kind) &&
           event.value(QStringLiteral("ok")).toBool();
}

TEST(ChromecastSenderPeer, AgainstTheFakeDeviceInANetworkNamespace)
{
    if (qEnvironmentVariableIsSet(kInnerFlag))
        GTEST_SKIP() << "inner run";
    if (const QString missing = mv::test::MdnsLab::missingPrerequisite(); !missing.isEmpty())
        MV_PEER_SKIP_OR_FAIL(missing.toStdString());
    for (const QString& missing :
         {mv::test::ChromecastFakeReceiver::missingPrerequisite(), pychromecastMissing()})
        if (!missing.isEmpty())
            MV_PEER_SKIP_OR_FAIL(missing.toStdString());
    if (QStandardPaths::findExecutable(QStringLiteral("avahi-publish")).isEmpty())
        MV_PEER_SKIP_OR_FAIL("avahi-utils is not installed");

    mv::test::MdnsLab lab(QStringLiteral("cc"), QStringLiteral("10.94.0"));
    const QString failure = lab.start();
    if (!failure.isEmpty())
        MV_PEER_SKIP_OR_FAIL(failure.toStdString());

    // The announced device, in the peer namespace.
    mv::test::ChromecastFakeReceiver device;
    ASSERT_TRUE(device.start({QStringLiteral("--fetch")}, lab.value("peer_address"), lab.value("peer_ns")));
    QProcess publisher;
    QProcessEnvironment publishing = QProcessEnvironment::systemEnvironment();
    publishing.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), lab.value("peer_bus"));
    publisher.setProcessEnvironment(publishing);
    publisher.setProcessChannelMode(QProcess::ForwardedChannels);
    publisher.start(QStringLiteral("avahi-publish"),
                    {QStringLiteral("-s"), QStringLiteral("Chromecast-fake1"),
                     QStringLiteral("_googlecast._tcp"), QString::number(device.port()),
                     QStringLiteral("id=4b0e1f2a3c4d5e6f708192a3b4c5d6e7"), QStringLiteral("md=Chromecast"),
                     QStringLiteral("fn=%1").arg(QLatin1String(kFriendlyName))});
    ASSERT_TRUE(publisher.waitForStarted(mv::test::scaledMs(10000)));
    // The proof starts only once the announcement has crossed the link.
    const QString unresolved =
        lab.waitForService(QStringLiteral("_googlecast._tcp"), QStringLiteral("Chromecast-fake1"));
    ASSERT_TRUE(unresolved.isEmpty()) << unresolved.toStdString();

    // pychromecast finds the device over mDNS and plays a clip through it.
    {
        QProcess proof;
        proof.setProcessChannelMode(QProcess::MergedChannels);
        proof.start(QStringLiteral("ip"),
                    {QStringLiteral("netns"), QStringLiteral("exec"), lab.value("client_ns"),
                     mv::test::ChromecastFakeReceiver::pythonProgram(),
                     QDir(mv::test::ChromecastFakeReceiver::fakesDir())
                         .filePath(QStringLiteral("prove_fake_cast_receiver.py")),
                     QStringLiteral("--host"), lab.value("client_address"), QStringLiteral("--discover"),
                     QLatin1String(kFriendlyName)});
        // It keeps serving the clip until its input closes: the fake fetches it on its own time.
        ASSERT_TRUE(proof.waitForStarted(mv::test::scaledMs(10000)));
        EXPECT_TRUE(device.waitFor(
            [&](const QJsonObject& e) {
                return fetchedOk(e, "media") || proof.state() == QProcess::NotRunning;
            },
            180000));
        EXPECT_TRUE(device.waitFor([](const QJsonObject& e) { return fetchedOk(e, "media"); }, 0))
            << "the fake did not decode what pychromecast had it play";
        proof.closeWriteChannel();
        ASSERT_TRUE(proof.state() == QProcess::NotRunning ||
                    proof.waitForFinished(mv::test::scaledMs(60000)));
        const QString output = QString::fromUtf8(proof.readAll());
        EXPECT_EQ(proof.exitCode(), 0) << output.toStdString();
        EXPECT_TRUE(output.contains(QLatin1String("PLAYED"))) << output.toStdString();
    }

    // Mirvane's side, in the client namespace.
    QProcessEnvironment environment;
    environment.insert(QLatin1String(kInnerFlag), QStringLiteral("1"));
    environment.insert(QLatin1String(kPeerNamespace), lab.value("peer_ns"));
    environment.insert(QLatin1String(kPeerAddress), lab.value("peer_address"));
    environment.insert(QLatin1String(kClientAddress), lab.value("client_address"));
    environment.insert(QLatin1String(kClientBus), lab.value("client_bus"));
    const auto inner = mv::test::PeerNetwork::runInNamespace(lab.value("client_ns"),
                                                             QStringLiteral("ChromecastSenderPeerInner.*"),
                                                             environment, mv::test::scaledMs(600000));
    const QString& output = inner.output;
    ASSERT_TRUE(inner.finished) << output.toStdString();
    if (qEnvironmentVariableIsSet("MIRVANE_CAST_SHOW_INNER"))
        std::printf("%s\n", qPrintable(output));
    EXPECT_EQ(inner.exitCode, 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QLatin1String("[  PASSED  ]"))) << output.toStdString();
    publisher.terminate();
    publisher.waitForFinished(mv::test::scaledMs(5000));
}

class ChromecastSenderPeerInner : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!qEnvironmentVariableIsSet(kInnerFlag))
            GTEST_SKIP() << "runs inside the client namespace of ChromecastSenderPeer";
        MVUserDefaults::store().setBool("UseNativePlayback", true);
        MVUserDefaults::store().setBool("EnableFirewallCheck", false);
        ASSERT_TRUE(fileServer.start(0)) << fileServer.errorString().toStdString();
        host.serveFile = [this](const QString& path, const QString& mime, const QString& subtitle) {
            return fileServer.serveFileAtPath(path, mime, subtitle);
        };
        host.filePort = [this] { return fileServer.listeningPort(); };
        finishedObserver = mv::NotificationCenter::defaultCenter().addObserver(
            MVNotificationExternalPlaybackDidFinish, nullptr,
            [this](const mv::Notification&) { ++finished; });
    }
    void TearDown() override
    {
        if (sender)
            sender->stopPlayback();
        mv::test::spinEventLoop(std::chrono::milliseconds(100));
    }

    // A fake device of this test in the peer namespace.
    void startFake(const QStringList& arguments = {})
    {
        fake = std::make_unique<mv::test::ChromecastFakeReceiver>();
        ASSERT_TRUE(fake->start(QStringList{QStringLiteral("--fetch")} + arguments,
                                qEnvironmentVariable(kPeerAddress), qEnvironmentVariable(kPeerNamespace)));
        makeSender(std::make_shared<OCDevice>(QStringLiteral("id"), QStringLiteral("Fake"),
                                              QStringLiteral("Chromecast"),
                                              qEnvironmentVariable(kPeerAddress), fake->port()));
    }
    void makeSender(const OCDevicePtr& device)
    {
        sender = std::make_shared<ChromecastSender>(device);
        sender->setHost(&host);
        host.current = sender.get();
        host.sender = sender.get();
    }
    void play(const QString& path, float start = 0)
    {
        host.item = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(path));
        sender->play(QUrl::fromLocalFile(path), start);
    }
    // H.264 with stereo AAC: the receiver takes it unchanged.
    QString makeNativeVideo(int seconds = 20)
    {
        return mv::test::MediaFixtures::makeMp4(folder.path(), QStringLiteral("native"), seconds);
    }
    // 120 s of tiny video and a tone in Matroska (HLS, made quickly) with a 10-s buffer.
    void playLongVideoOverHLS()
    {
        MVUserDefaults::store().setInteger("StreamingBufferDuration", 10);
        startFake();
        const QString path = folder.filePath(QStringLiteral("long.mkv"));
        ASSERT_TRUE(mv::test::MediaFixtures::runFFmpeg(
            {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=120", "-f", "lavfi", "-i",
             "sine=frequency=440:duration=120", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
             "yuv420p", "-c:a", "aac", path}));
        play(path);
        ASSERT_TRUE(waitForLoaded()) << log.calls.join('\n').toStdString();
    }
    bool waitForLoaded()
    {
        return mv::test::waitUntil(
            [&] {
                return sender->state() == MVDeviceSenderStatePlaying && sender->chromecastReceiverApp() &&
                       sender->chromecastReceiverApp()->mediaSessionId() != 0;
            },
            std::chrono::seconds(60));
    }
    // Returns once the sender has no pre-caching pass running and every command it sent until then
    // has reached the fake: a volume change sent now travels behind them on the one connection.
    bool senderSettled()
    {
        if (!mv::test::waitUntil([&] { return !sender->isCachingInProgress(); }, std::chrono::seconds(90)))
            return false;
        const int sent = int(fake->received(QStringLiteral("SET_VOLUME")).size());
        sender->setVolume(50);
        return fake->waitForReceived(QStringLiteral("SET_VOLUME"), sent + 1, 30000);
    }
    // The receiver pauses at `at` and stays there. The sender's own PLAY at the end of a pre-caching
    // pass (a slow machine runs short of segments while the receiver plays) would set it playing
    // again: the pause is scripted once the sender has settled, and again when a PLAY of the sender
    // reached the fake after it.
    void pauseReceiverAt(double at)
    {
        for (int attempt = 0; attempt < 5; ++attempt) {
            ASSERT_TRUE(senderSettled());
            const qsizetype plays = fake->received(QStringLiteral("PLAY")).size();
            status("PAUSED", nullptr, at);
            // Wait for that report, not for any position past `at`: on a slow machine the receiver's
            // clock may have passed it before the command.
            ASSERT_TRUE(mv::test::waitUntil([&] {
                const double position = sender->currentPosition();
                return position >= at && position < at + 0.5;
            }));
            ASSERT_TRUE(senderSettled());
            if (fake->received(QStringLiteral("PLAY")).size() == plays)
                return;
        }
        FAIL() << "the sender kept resuming the paused receiver";
    }
    // With a position of 0 or more, the receiver reports it stands there.
    void status(const char* playerState, const char* idleReason = nullptr, double position = -1)
    {
        QJsonObject command{{QStringLiteral("cmd"), QStringLiteral("status")},
                            {QStringLiteral("playerState"), QLatin1String(playerState)}};
        if (idleReason)
            command.insert(QStringLiteral("idleReason"), QLatin1String(idleReason));
        if (position >= 0)
            command.insert(QStringLiteral("currentTime"), position);
        fake->command(command);
    }

    QTemporaryDir folder;
    MVFileServer fileServer;
    mv::test::CallLog log;
    mv::test::StoppingSenderHost host{log};
    std::unique_ptr<mv::test::ChromecastFakeReceiver> fake;
    std::shared_ptr<ChromecastSender> sender;
    int finished = 0;
    mv::ObserverToken finishedObserver;
};

// The device announced by the outer test is found through the Avahi daemon and plays a file
// natively; control, volume and the end of playback go both ways.
TEST_F(ChromecastSenderPeerInner, DiscoveredDevicePlaysANativeFileUnderControl)
{
    QDBusConnection bus =
        QDBusConnection::connectToBus(qEnvironmentVariable(kClientBus), QStringLiteral("cast-inner"));
    ASSERT_TRUE(bus.isConnected());
    OCDeviceScanner scanner(bus);
    scanner.startScan();
    // The device may first be listed without an IPv4 address (its IPv6 record resolved first): it
    // is usable once the address is there.
    ASSERT_TRUE(mv::test::waitUntil(
        [&] { return !scanner.devices().isEmpty() && !scanner.devices().first()->ipAddress().isEmpty(); },
        std::chrono::seconds(30)));
    const OCDevicePtr device = scanner.devices().first();
    EXPECT_EQ(device->friendlyName(), QLatin1String(kFriendlyName));
    EXPECT_EQ(device->modelName(), QStringLiteral("Chromecast"));
    EXPECT_EQ(device->ipAddress(), qEnvironmentVariable(kPeerAddress));
    EXPECT_TRUE(device->isOnSameNetwork());
    scanner.stopScan();
    EXPECT_EQ(scanner.devices().size(), 1) << "stopping keeps the list";

    // The announced fake belongs to the outer test: what it receives is read back through the
    // sender's own state here.
    makeSender(device);
    const QString movie = makeNativeVideo();
    ASSERT_FALSE(movie.isEmpty());
    play(movie);
    ASSERT_TRUE(waitForLoaded()) << log.calls.join('\n').toStdString();
    EXPECT_TRUE(sender->isNativePlaybackActive());
    ASSERT_TRUE(sender->mediaInformation());
    EXPECT_EQ(sender->mediaInformation()->contentType(), QStringLiteral("video/mp4"));
    EXPECT_EQ(sender->mediaInformation()->streamType(), OCMediaInformation::kStreamTypeBuffered);
    EXPECT_TRUE(sender->link().startsWith(QStringLiteral("http://%1:%2/")
                                              .arg(qEnvironmentVariable(kClientAddress))
                                              .arg(fileServer.listeningPort())));
    ASSERT_TRUE(mv::test::waitUntil([&] { return host.item->state() == MVPlaylistItemStatePlaying; }));
    EXPECT_TRUE(log.starting("host.alert").isEmpty()) << host.alertInfos.join('\n').toStdString();
}

// The device behaves as a real one: it reports its media when the player state changes and when
// asked, never its progress by itself, and plays the film in real time to its end.
TEST_F(ChromecastSenderPeerInner, NativeFileControlVolumeAndTheEndOnce)
{
    startFake();
    const QString movie = makeNativeVideo(30);
    ASSERT_FALSE(movie.isEmpty());
    play(movie, 2);
    ASSERT_TRUE(waitForLoaded()) << log.calls.join('\n').toStdString();
    ASSERT_TRUE(fake->waitFor([](const QJsonObject& e) { return fetchedOk(e, "media"); }, 60000));
    EXPECT_TRUE(fake->waitFor([](const QJsonObject& e) { return fetchedOk(e, "image"); }, 60000))
        << "the video art";
    const QJsonObject load = fake->received(QStringLiteral("LOAD")).value(0);
    const QJsonObject media = load.value(QStringLiteral("media")).toObject();
    EXPECT_EQ(media.value(QStringLiteral("contentType")).toString(), QStringLiteral("video/mp4"));
    EXPECT_EQ(media.value(QStringLiteral("streamType")).toString(), QStringLiteral("BUFFERED"));
    EXPECT_EQ(media.value(QStringLiteral("metadata")).toObject().value(QStringLiteral("title")).toString(),
              QStringLiteral("native"));
    EXPECT_EQ(load.value(QStringLiteral("currentTime")).toDouble(), 2.0);
    // The saved volume goes to the receiver once the media loaded.
    ASSERT_TRUE(fake->waitForReceived(QStringLiteral("SET_VOLUME")));

    ASSERT_TRUE(mv::test::waitUntil([&] { return host.item->state() == MVPlaylistItemStatePlaying; }));
    sender->togglePlayPause();
    ASSERT_TRUE(fake->waitForReceived(QStringLiteral("PAUSE")));
    ASSERT_TRUE(mv::test::waitUntil([&] { return host.item->state() == MVPlaylistItemStatePaused; }));
    sender->togglePlayPause();
    ASSERT_TRUE(fake->waitForReceived(QStringLiteral("PLAY")));
    QList<int> shown; // whole seconds, as the panel shows them
    const mv::ObserverToken positionObserver = mv::NotificationCenter::defaultCenter().addObserver(
        MVNotificationExternalPlaybackPositionDidChange, nullptr, [&](const mv::Notification& notification) {
            const int second = int(notification.userInfo.value(MVUserInfoKeyPosition).toDouble());
            if (shown.isEmpty() || shown.last() != second)
                shown << second;
        });
    sender->seek(22);
    ASSERT_TRUE(fake->waitForReceived(QStringLiteral("SEEK")));
    EXPECT_EQ(fake->received(QStringLiteral("SEEK")).value(0).value(QStringLiteral("currentTime")).toDouble(),
              22.0);

    const int volumesBefore = int(fake->received(QStringLiteral("SET_VOLUME")).size());
    sender->setVolume(37);
    sender->setMute(true);
    ASSERT_TRUE(fake->waitForReceived(QStringLiteral("SET_VOLUME"), volumesBefore + 2));
    const auto volumes = fake->received(QStringLiteral("SET_VOLUME"));
    EXPECT_DOUBLE_EQ(volumes[volumesBefore]
                         .value(QStringLiteral("volume"))
                         .toObject()
                         .value(QStringLiteral("level"))
                         .toDouble(),
                     0.37);
    EXPECT_TRUE(volumes[volumesBefore + 1]
                    .value(QStringLiteral("volume"))
                    .toObject()
                    .value(QStringLiteral("muted"))
                    .toBool());

    // A change made on the receiver comes back into the setting.
    fake->command({{QStringLiteral("cmd"), QStringLiteral("volume")},
                   {QStringLiteral("level"), 0.5},
                   {QStringLiteral("muted"), false}});
    ASSERT_TRUE(mv::test::waitUntil([] { return qAbs(MVUserDefaults::volume() - 50.0f) < 0.01f; }));
    fake->command({{QStringLiteral("cmd"), QStringLiteral("volume")},
                   {QStringLiteral("level"), 0.5},
                   {QStringLiteral("muted"), true}});
    ASSERT_TRUE(mv::test::waitUntil([] { return MVUserDefaults::volume() == 0.0f; }));

    // The receiver plays on to the end by itself, in real time: the position shown moves on
    // without a report, and its end (its status says 0 and names no media), reported once more,
    // is announced once and stops nothing by itself.
    ASSERT_TRUE(mv::test::waitUntil([&] { return finished > 0; }, std::chrono::seconds(60)))
        << log.calls.join('\n').toStdString();
    status("IDLE", "FINISHED");
    mv::test::spinEventLoop(std::chrono::milliseconds(1500));
    EXPECT_EQ(finished, 1);
    EXPECT_GE(shown.size(), 4) << shown.size() << " positions shown";
    EXPECT_EQ(sender->state(), MVDeviceSenderStateStopped);
    EXPECT_EQ(log.count("host.stopPlayback"), 0);

    // The controller's stop then ends the session: the media and the application stop, in order.
    sender->stopPlayback();
    ASSERT_TRUE(fake->waitFor([](const QJsonObject& e) { return isEvent(e, "closed"); }));
    QStringList order;
    for (const QJsonObject& payload : fake->received()) {
        const QString type = payload.value(QStringLiteral("type")).toString();
        if (type == QLatin1String("STOP") || type == QLatin1String("CLOSE"))
            order << type;
    }
    EXPECT_EQ(order, QStringList({"STOP", "STOP", "CLOSE", "CLOSE"}));
}

TEST_F(ChromecastSenderPeerInner, HLSStreamWithTextTracks)
{
    // The receiver buffers until told otherwise: the short film does not end during the test.
    startFake({QStringLiteral("--buffering"), QStringLiteral("-1")});
    const QString movie = mv::test::MediaFixtures::makeMatroska(folder.path()); // mono AAC: HLS
    ASSERT_FALSE(movie.isEmpty());
    play(movie);
    ASSERT_TRUE(waitForLoaded()) << log.calls.join('\n').toStdString();
    EXPECT_FALSE(sender->isNativePlaybackActive());
    const QJsonObject media =
        fake->received(QStringLiteral("LOAD")).value(0).value(QStringLiteral("media")).toObject();
    ASSERT_TRUE(sender->hlsServer());
    const QString base = QStringLiteral("http://%1:%2%3")
                             .arg(qEnvironmentVariable(kClientAddress))
                             .arg(sender->hlsServer()->listeningPort())
                             .arg(sender->hlsServer()->pathPrefix());
    EXPECT_EQ(media.value(QStringLiteral("contentId")).toString(), base) << "no trailing slash";
    EXPECT_EQ(media.value(QStringLiteral("contentType")).toString(),
              QStringLiteral("application/vnd.apple.mpegurl"));
    const QJsonArray tracks = media.value(QStringLiteral("tracks")).toArray();
    ASSERT_EQ(tracks.size(), 1);
    EXPECT_EQ(tracks[0].toObject().value(QStringLiteral("trackId")).toInt(), 1);
    EXPECT_EQ(tracks[0].toObject().value(QStringLiteral("trackContentId")).toString(),
              base + QStringLiteral("/subtitles/0/subtitles.vtt"));
    EXPECT_EQ(tracks[0].toObject().value(QStringLiteral("language")).toString(), QStringLiteral("eng"));
    EXPECT_TRUE(media.contains(QStringLiteral("textTrackStyle")));
    ASSERT_TRUE(fake->waitFor([](const QJsonObject& e) { return fetchedOk(e, "media"); }, 90000))
        << "the fake could not decode the HLS stream";
    ASSERT_TRUE(fake->waitFor([](const QJsonObject& e) { return fetchedOk(e, "track"); }, 60000));

    // Turning the text track off and on again.
    sender->switchToSubtitle(-1);
    sender->switchToSubtitle(0);
    ASSERT_TRUE(fake->waitForReceived(QStringLiteral("EDIT_TRACKS_INFO"), 2));
    const auto edits = fake->received(QStringLiteral("EDIT_TRACKS_INFO"));
    EXPECT_EQ(edits[0].value(QStringLiteral("activeTrackIds")).toArray(), QJsonArray());
    EXPECT_EQ(edits[1].value(QStringLiteral("activeTrackIds")).toArray(), QJsonArray({1}));

    // An error of an HLS stream stops it without an alert.
    status("IDLE", "ERROR");
    ASSERT_TRUE(mv::test::waitUntil([&] { return log.count("host.stopPlayback") > 0; }));
    EXPECT_TRUE(log.starting("host.alert").isEmpty());
    EXPECT_EQ(finished, 0);
}

TEST_F(ChromecastSenderPeerInner, IdleReasonsDecideWhatStops)
{
    startFake();
    const QString movie = makeNativeVideo();
    ASSERT_FALSE(movie.isEmpty());
    play(movie);
    ASSERT_TRUE(waitForLoaded());
    // Another sender's LOAD interrupted ours: the stream stops, and nothing is sent to stop what
    // plays there now.
    status("IDLE", "INTERRUPTED");
    ASSERT_TRUE(mv::test::waitUntil([&] { return log.count("host.stopPlayback") == 1; }));
    EXPECT_EQ(sender->state(), MVDeviceSenderStateStopped);
    ASSERT_TRUE(fake->waitForReceived(QStringLiteral("CLOSE")));
    mv::test::spinEventLoop(std::chrono::milliseconds(500));
    EXPECT_EQ(log.count("host.stopPlayback"), 1);
    EXPECT_TRUE(fake->received(QStringLiteral("STOP")).isEmpty());
    EXPECT_EQ(finished, 0);

    // A native file the receiver cannot play: the alert with the native-playback tip.
    log.calls.clear();
    startFake();
    play(movie);
    ASSERT_TRUE(waitForLoaded());
    status("IDLE", "ERROR");
    ASSERT_TRUE(mv::test::waitUntil([&] { return !log.starting("host.alert").isEmpty(); }));
    EXPECT_EQ(log.count("host.stopPlayback"), 1);
    EXPECT_TRUE(host.alertInfos.last().contains(QLatin1String("\n\n")));
}

TEST_F(ChromecastSenderPeerInner, LaunchTimeOutAndALostDeviceAlertAndStop)
{
    const QString movie = makeNativeVideo();
    ASSERT_FALSE(movie.isEmpty());

    startFake({QStringLiteral("--launch"), QStringLiteral("ignore")});
    sender->setSessionTimings({.launchMs = 1500});
    play(movie);
    ASSERT_TRUE(
        mv::test::waitUntil([&] { return !log.starting("host.alert").isEmpty(); }, std::chrono::seconds(60)));
    EXPECT_EQ(log.count("host.stopPlayback"), 1);
    EXPECT_EQ(sender->state(), MVDeviceSenderStateStopped);

    // A device that falls silent while playing: alert, stop, and the resume point kept.
    log.calls.clear();
    // (It buffers at the start point: where it stood is known.)
    startFake({QStringLiteral("--buffering"), QStringLiteral("-1")});
    sender->setSessionTimings({.heartbeatMs = 1000});
    play(movie, 4);
    ASSERT_TRUE(waitForLoaded());
    fake->command({{QStringLiteral("cmd"), QStringLiteral("silence")}});
    ASSERT_TRUE(
        mv::test::waitUntil([&] { return !log.starting("host.alert").isEmpty(); }, std::chrono::seconds(20)));
    EXPECT_EQ(log.count("host.stopPlayback"), 1);
    EXPECT_EQ(host.item->lastStoppedTime(), 4);
}

// Mirroring: the live capture of an X server's screen (Xvfb) is handed to the receiver after the
// fourth segment, as a live HLS stream without tracks; the fake decodes it; the receiver's end
// stops the stream through the controller instead of announcing the end of a file.
TEST_F(ChromecastSenderPeerInner, MirroringCastsTheLiveStreamAfterFourSegments)
{
    mv::test::XvfbTestServer x11(640, 480);
    if (!x11.available())
        MV_PEER_SKIP_OR_FAIL(x11.reason().toStdString());
    mv::test::ScopedEnvironmentVariable display("DISPLAY", x11.display().toUtf8());
    MVCaptureEngine::sharedCaptureEngine().setCaptureScreen(
        MVCaptureEngine::Screen{QStringLiteral("screen"), QRect(0, 0, 640, 480), 1.0});
    startFake();
    host.item = nullptr;
    sender->startMirroring();
    EXPECT_TRUE(sender->isMirroring());
    EXPECT_EQ(sender->state(), MVDeviceSenderStatePresegmenting);
    ASSERT_TRUE(fake->waitForReceived(QStringLiteral("LOAD"), 1, 90000))
        << log.calls.join('\n').toStdString();
    const QJsonObject load = fake->received(QStringLiteral("LOAD")).value(0);
    const QJsonObject media = load.value(QStringLiteral("media")).toObject();
    EXPECT_EQ(media.value(QStringLiteral("contentId")).toString(), sender->link());
    EXPECT_TRUE(sender->link().endsWith(QLatin1String("/livestream.m3u8")));
    EXPECT_EQ(media.value(QStringLiteral("streamType")).toString(), QStringLiteral("LIVE"));
    EXPECT_FALSE(media.contains(QStringLiteral("tracks")));
    EXPECT_EQ(load.value(QStringLiteral("currentTime")).toDouble(), 0.0);
    // Segments 1 to 3 move the progress; the fourth starts the cast.
    const QStringList progress = log.starting(QStringLiteral("view.progress"));
    EXPECT_EQ(progress.mid(0, 4), QStringList({"view.progress 0.25", "view.progress 0.5",
                                               "view.progress 0.75", "view.progress 1"}));
    ASSERT_TRUE(fake->waitFor([](const QJsonObject& e) { return fetchedOk(e, "media"); }, 90000))
        << "the fake could not decode the live stream";

    status("IDLE", "FINISHED");
    ASSERT_TRUE(mv::test::waitUntil([&] { return log.count("host.stopPlayback") == 1; }));
    EXPECT_EQ(finished, 0);
    EXPECT_FALSE(sender->isMirroring());
}

// Seeking an HLS stream into a segment not made yet pauses, pre-caches from that segment (the
// smaller of the segments left and the buffer's), then seeks and plays; meanwhile resuming sends
// no PLAY and the position reported is the target.
TEST_F(ChromecastSenderPeerInner, HLSSeekBeyondTheSegmentsPreCachesFirst)
{
    ASSERT_NO_FATAL_FAILURE(playLongVideoOverHLS());
    ASSERT_TRUE(sender->hlsServer());
    ASSERT_FALSE(
        QFileInfo::exists(QDir(MVFileManagerAdditions::hlsTemporaryDirectory()).filePath("stream/0/20.ts")));
    QList<double> positions;
    const mv::ObserverToken positionObserver = mv::NotificationCenter::defaultCenter().addObserver(
        MVNotificationExternalPlaybackPositionDidChange, nullptr, [&](const mv::Notification& notification) {
            positions << notification.userInfo.value(MVUserInfoKeyPosition).toDouble();
        });

    // A pass of pre-caching for a shortage (a slow machine runs short of segments while the
    // receiver plays) has ended and its PAUSE and PLAY reached the receiver: what follows is the seek's.
    ASSERT_TRUE(senderSettled());
    const qsizetype pausesBefore = fake->received(QStringLiteral("PAUSE")).size();
    sender->seek(101);
    ASSERT_TRUE(fake->waitForReceived(QStringLiteral("PAUSE"), int(pausesBefore) + 1));
    EXPECT_TRUE(sender->isCachingInProgress());
    const int playsBefore = int(fake->received(QStringLiteral("PLAY")).size());
    ASSERT_TRUE(mv::test::waitUntil([&] { return host.item->state() == MVPlaylistItemStatePaused; }));
    // (Pre-caching two 5-s segments takes a few seconds; a machine that made them already skips this.)
    if (sender->isCachingInProgress()) {
        sender->togglePlayPause();
        EXPECT_EQ(fake->received(QStringLiteral("PLAY")).size(), playsBefore) << "no PLAY while pre-caching";
        EXPECT_FALSE(log.starting(QStringLiteral("view.status Can't resume")).isEmpty());
        EXPECT_TRUE(positions.contains(101.0)) << "the target is reported while caching";
    }
    ASSERT_TRUE(fake->waitForReceived(QStringLiteral("SEEK"), 1, 60000));
    ASSERT_TRUE(fake->waitForReceived(QStringLiteral("PLAY"), playsBefore + 1));
    EXPECT_EQ(fake->received(QStringLiteral("SEEK")).value(0).value(QStringLiteral("currentTime")).toDouble(),
              101.0);
    EXPECT_FALSE(sender->isCachingInProgress());
    EXPECT_TRUE(
        QFileInfo::exists(QDir(MVFileManagerAdditions::hlsTemporaryDirectory()).filePath("stream/0/21.ts")))
        << "two segments from the target's";
    // The seek was sent before the PLAY.
    QStringList order;
    for (const QJsonObject& payload : fake->received()) {
        const QString type = payload.value(QStringLiteral("type")).toString();
        if (type == QLatin1String("SEEK") || (type == QLatin1String("PLAY") && !order.isEmpty()))
            order << type;
    }
    EXPECT_EQ(order.mid(0, 2), QStringList({"SEEK", "PLAY"}));
}

// A subtitle file added while an HLS stream plays restarts the stream: the receiver's session stays,
// the stream is made again from the segment of the position it was at, and the receiver gets a new
// LOAD at that position with the added text track chosen; it decodes the segment it starts from.
TEST_F(ChromecastSenderPeerInner, AddedSubtitleRestartsHLSAtThePosition)
{
    ASSERT_NO_FATAL_FAILURE(playLongVideoOverHLS());
    ASSERT_TRUE(fake->waitFor([](const QJsonObject& e) { return fetchedOk(e, "media"); }, 90000));
    // The receiver has played on to 40 s and is paused there (its position stays put).
    ASSERT_NO_FATAL_FAILURE(pauseReceiverAt(40));
    const auto firstServer = sender->hlsServer(); // held: a new server cannot take its address

    const QString subtitles = folder.filePath(QStringLiteral("added.srt"));
    QFile file(subtitles);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("1\n00:00:39,000 --> 00:00:50,000\nAdded line\n\n");
    file.close();
    sender->addTextBasedSubtitlesFromFileAtPath(subtitles);

    ASSERT_TRUE(fake->waitForReceived(QStringLiteral("LOAD"), 2, 90000))
        << log.calls.join('\n').toStdString();
    ASSERT_TRUE(waitForLoaded());
    EXPECT_FALSE(sender->isNativePlaybackActive());
    const QJsonObject load = fake->received(QStringLiteral("LOAD")).value(1);
    const double at = load.value(QStringLiteral("currentTime")).toDouble();
    EXPECT_NEAR(at, 40.0, 0.5);
    const QJsonObject media = load.value(QStringLiteral("media")).toObject();
    EXPECT_EQ(media.value(QStringLiteral("contentId")).toString(), sender->link());
    EXPECT_NE(sender->hlsServer(), firstServer) << "a new HLS server";
    int added = 0;
    for (const QJsonValue& track : media.value(QStringLiteral("tracks")).toArray())
        if (track.toObject()
                .value(QStringLiteral("trackContentId"))
                .toString()
                .contains("/subtitles/external/"))
            added = track.toObject().value(QStringLiteral("trackId")).toInt();
    ASSERT_GT(added, 0) << QJsonDocument(media).toJson().toStdString();
    EXPECT_EQ(load.value(QStringLiteral("activeTrackIds")).toArray(), QJsonArray({added}));
    // The media stopped, the application kept: no second launch.
    EXPECT_EQ(fake->received(QStringLiteral("LAUNCH")).size(), 1);
    EXPECT_GE(fake->received(QStringLiteral("STOP")).size(), 1);

    // The receiver decodes the new stream, the segment holding 40 s and the added track.
    const auto fetched = [&](const QString& kind) {
        QList<QJsonObject> found;
        for (const QJsonObject& e : fake->events())
            if (isEvent(e, "fetched") && e.value(QStringLiteral("kind")).toString() == kind)
                found << e;
        return found;
    };
    ASSERT_TRUE(mv::test::waitUntil(
        [&] {
            return fetched(QStringLiteral("media")).size() == 2 &&
                   !fetched(QStringLiteral("position")).isEmpty() &&
                   !fetched(QStringLiteral("track")).isEmpty();
        },
        std::chrono::seconds(90)));
    for (const QJsonObject& e :
         {fetched(QStringLiteral("media")).value(1), fetched(QStringLiteral("position")).value(0),
          fetched(QStringLiteral("track")).value(0)})
        EXPECT_TRUE(e.value(QStringLiteral("ok")).toBool()) << QJsonDocument(e).toJson().toStdString();
    EXPECT_TRUE(fetched(QStringLiteral("position"))
                    .value(0)
                    .value(QStringLiteral("url"))
                    .toString()
                    .endsWith(QLatin1String("/stream/0/8.ts")));
    EXPECT_TRUE(log.starting("host.alert").isEmpty()) << host.alertInfos.join('\n').toStdString();
}

} // namespace
