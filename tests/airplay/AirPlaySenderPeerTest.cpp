// The AirPlay sender against the independent fake receiver (tests/fakes/fake_airplay_receiver.py,
// written from the wire formats) on 127.0.0.1, in both protocol generations: the requests of a
// native play, an HLS play and mirroring in their order, seek, pause and resume, the end of the
// item, a subtitle the receiver picks, and the stop. The fake fetches the URL it is told to play
// from our servers and decodes it with ffprobe, so a wrong URL or a broken stream fails here.

#include "AirPlaySenderFixtures.h"
#include "CommaDecimalLocale.h"
#include "FakeAirPlayReceiver.h"
#include "ScriptedAirPlayReceiver.h"

#include "airplay/AirPlaySenderPlayConnection.h"
#include "airplay/AirPlayStoppingConnection.h"
#include "base/MVNetworkUtils.h"
#include "base/MVNotifications.h"
#include "base/MVUserDefaults.h"
#include "core/MVTrackMenus.h"
#include "media/HLSCapturedStreamServer.h"
#include "media/MVCaptureEngine.h"
#include "media/MVFileServer.h"
#include "media/ZRHLSMedia.h"
#include "media/ZRHLSServer.h"
#include "media/ZRSubtitleStream.h"

#include "core/AlertPresenter.h"
#include "core/NestedAlertController.h"
#include "core/SenderFactory.h"

#include "../media/MediaFixtures.h"
#include "../renderers/ControllerQuitRig.h"
#include "support/HttpTestClient.h"
#include "support/LoopbackInterface.h"
#include "support/MdnsLab.h"
#include "support/PulseTestServer.h"
#include "support/TestUtils.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <clocale>
#include <cmath>

namespace {

// Why the fake cannot run here; empty when it can.
QString missingPrerequisite()
{
    if (QStandardPaths::findExecutable(QStringLiteral("ffprobe")).isEmpty())
        return QStringLiteral("ffprobe is not installed");
    if (!FakeAirPlayReceiver::available())
        return QStringLiteral("python3 with the cryptography module is missing");
    return {};
}

// An AirPlay 2 command's dictionary (the "data" of a POST /command).
QJsonObject commandOf(const QJsonObject& request)
{
    return request.value("body").toObject().value("params").toObject().value("data").toObject();
}

// The requests the fake received, as "channel METHOD uri" and for AirPlay 2 commands
// "command <type>"; the position polls left out.
QStringList requestsOf(const FakeAirPlayReceiver& fake)
{
    QStringList result;
    for (const QJsonObject& entry : fake.records(QStringLiteral("request"))) {
        const QString method = entry.value("method").toString();
        const QString uri = entry.value("uri").toString();
        const QString type = commandOf(entry).value("type").toString();
        if (type == QLatin1String("playbackInfo") || uri == QLatin1String("/playback-info") ||
            (method == QLatin1String("GET") && uri == QLatin1String("/scrub")))
            continue;
        result << (type.isEmpty() ? entry.value("channel").toString() + u' ' + method + u' ' + uri
                                  : QStringLiteral("command ") + type);
    }
    return result;
}

bool waitForRequest(const FakeAirPlayReceiver& fake, const QString& request, int count = 1)
{
    return mv::test::waitUntil([&] { return requestsOf(fake).count(request) >= count; },
                               std::chrono::seconds(30));
}

class PlaylistController;

class AirPlaySenderPeer : public mv::test::AirPlaySenderFixture
{
protected:
    void SetUp() override
    {
        AirPlaySenderFixture::SetUp();
        if (const QString missing = missingPrerequisite(); !missing.isEmpty())
            MV_PEER_SKIP_OR_FAIL(missing.toStdString());
        // The URLs handed over name 127.0.0.1: the only interface the senders see.
        mv::test::useLoopbackInterfaceOnly(QStringLiteral("mvtest0"));
        MVUserDefaults::store().setBool("UseNativePlayback", true);
        MVUserDefaults::store().setBool("EnableFirewallCheck", false);
        ASSERT_TRUE(fileServer.start(0)) << fileServer.errorString().toStdString();
        host.serveFile = [this](const QString& path, const QString& mime, const QString& subtitle) {
            return fileServer.serveFileAtPath(path, mime, subtitle);
        };
        host.filePort = [this] { return fileServer.listeningPort(); };
        prompt.answers = {QStringLiteral("1234")};
    }
    void TearDown() override
    {
        for (const auto& sender : senders)
            sender->stopPlayback();
        mv::test::spinEventLoop(std::chrono::milliseconds(100));
        MVNetworkUtils::setInterfaceTableProvider({});
        AirPlaySenderFixture::TearDown();
    }

    // A fake receiver of the generation, and the sender for it.
    std::shared_ptr<AirPlaySender> start(bool airPlay2, const QStringList& extra = {})
    {
        fake = std::make_unique<FakeAirPlayReceiver>();
        QStringList arguments = {QStringLiteral("--mode"),
                                 airPlay2 ? QStringLiteral("ap2") : QStringLiteral("legacy-open")};
        if (airPlay2)
            arguments << QStringLiteral("--pin") << QStringLiteral("1234");
        const QString failure = fake->start(arguments + extra);
        EXPECT_TRUE(failure.isEmpty()) << failure.toStdString();
        // AirPlay 2: the video v2 feature bit (49).
        return makeSender(airPlay2 ? QList<QByteArray>{"features=0x0,0x20000"} : QList<QByteArray>{},
                          fake->port());
    }
    // A fake receiver of the generation that pushes only what the test has it push, and the
    // program's controller for it, serving through the test's file server (null if the fake failed).
    std::unique_ptr<PlaylistController> startQuietReceiverAndController(bool airPlay2);
    void play(const std::shared_ptr<AirPlaySender>& sender, const QString& path, float start, qint64 length)
    {
        host.item = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(path));
        host.item->setLength(length);
        sender->play(QUrl::fromLocalFile(path), start);
    }
    bool waitForPlaying(const std::shared_ptr<AirPlaySender>& sender)
    {
        return mv::test::waitUntil([&] { return sender->state() == MVDeviceSenderStatePlaying; },
                                   std::chrono::seconds(90));
    }
    // The fake fetched the URL handed over and decoded it.
    bool waitForDecodedFetch(const QString& url)
    {
        return mv::test::waitUntil(
            [&] {
                for (const QJsonObject& fetch : fake->records(QStringLiteral("fetch"))) {
                    if (fetch.value("url").toString() == url)
                        return fetch.value("ok").toBool();
                }
                return false;
            },
            std::chrono::seconds(90));
    }
    QTemporaryDir folder;
    MVFileServer fileServer;
    std::unique_ptr<FakeAirPlayReceiver> fake;
};

// The request sequence of each generation up to the established stream, before the polls.
// (The event channel counts as a control connection until the receiver turns it round.)
const QStringList kLegacyHandOver = {"control POST /play", "control POST /reverse"};
const QStringList kAirPlay2HandOver = {"control POST /pair-pin-start",
                                       "control POST /pair-setup",
                                       "control POST /pair-setup",
                                       "control POST /pair-setup",
                                       "control POST /pair-verify",
                                       "control POST /pair-verify",
                                       "control SETUP",
                                       "control RECORD",
                                       "control GET /info",
                                       "control SETUP",
                                       "command insertPlayQueueItem",
                                       "command setRate"};

// The requests with the URIs of SETUP and RECORD left out (they name the session), as one text.
QString withoutSessions(QStringList requests)
{
    for (QString& request : requests) {
        for (const QString& method : {QStringLiteral("control SETUP"), QStringLiteral("control RECORD")}) {
            if (request.startsWith(method))
                request = method;
        }
    }
    return requests.join(u'\n');
}

TEST_F(AirPlaySenderPeer, FilesPlayNativelyOrAsHlsUnderControlToTheirEnd)
{
    const QString native = mv::test::MediaFixtures::makeMp4(folder.path(), QStringLiteral("native"), 20);
    const QString matroska = mv::test::MediaFixtures::makeMatroska(folder.path(), QStringLiteral("film"));
    ASSERT_FALSE(native.isEmpty());
    ASSERT_FALSE(matroska.isEmpty());
    struct Case
    {
        const char* name;
        bool airPlay2;
        bool hls;
        bool german; // numbers written under a comma-decimal locale
    } cases[] = {
        {"legacy native", false, false, true},
        {"legacy HLS", false, true, false},
        {"AirPlay 2 native", true, false, false},
        {"AirPlay 2 HLS", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CommaDecimalLocale german;
        if (c.german) {
            const QString failure = german.enter();
            ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
        }
        prompt.reset({QStringLiteral("1234")});
        finished = 0;
        const auto sender = start(c.airPlay2);
        play(sender, c.hls ? matroska : native, 5, c.hls ? 12 : 20);
        ASSERT_TRUE(waitForPlaying(sender)) << requestsOf(*fake).join('\n').toStdString();
        EXPECT_TRUE(c.hls ? sender->link().endsWith(QLatin1String("/")) : !sender->isCachingInProgress());
        EXPECT_EQ(bool(sender->hlsServer()), c.hls);
        ASSERT_TRUE(waitForDecodedFetch(sender->link())) << sender->link().toStdString();
        const QStringList handOver = c.airPlay2 ? kAirPlay2HandOver : kLegacyHandOver;
        ASSERT_TRUE(mv::test::waitUntil([&] { return requestsOf(*fake).size() >= handOver.size(); }));
        EXPECT_EQ(withoutSessions(requestsOf(*fake).mid(0, handOver.size())), handOver.join(u'\n'));

        // The start position: relative for the legacy text body, ticks for AirPlay 2.
        for (const QJsonObject& entry : fake->records()) {
            if (entry.value("uri") == QLatin1String("/play")) {
                EXPECT_TRUE(entry.value("body").toObject().value("text").toString().contains(
                    c.hls ? QStringLiteral("Start-Position: 0.41667")
                          : QStringLiteral("Start-Position: 0.25000")))
                    << QJsonDocument(entry).toJson().toStdString();
            }
            const QJsonObject command = commandOf(entry);
            if (command.value("type") == QLatin1String("insertPlayQueueItem")) {
                const QJsonObject item = command.value("item").toObject();
                EXPECT_EQ(item.value("Content-Location").toString(), sender->link());
                EXPECT_EQ(item.value("Start-Position").toObject().value("value").toDouble(), 5.0 * 10000000);
            }
        }

        // Seek, pause, resume.
        sender->seek(12.5);
        if (c.airPlay2) {
            ASSERT_TRUE(waitForRequest(*fake, QStringLiteral("command seek")));
        } else {
            ASSERT_TRUE(waitForRequest(*fake, QStringLiteral("control POST /scrub?position=12.50000")))
                << requestsOf(*fake).join('\n').toStdString();
        }
        ASSERT_TRUE(mv::test::waitUntil([&] { return host.item->state() == MVPlaylistItemStatePlaying; }));
        sender->togglePlayPause();
        ASSERT_TRUE(mv::test::waitUntil([&] { return host.item->state() == MVPlaylistItemStatePaused; }));
        sender->togglePlayPause();
        ASSERT_TRUE(mv::test::waitUntil([&] { return host.item->state() == MVPlaylistItemStatePlaying; }));
        const QStringList rates = c.airPlay2 ? requestsOf(*fake).filter(QStringLiteral("command setRate"))
                                             : requestsOf(*fake).filter(QStringLiteral("/rate"));
        EXPECT_EQ(rates.size(), c.airPlay2 ? 3 : 2) << rates.join(' ').toStdString();

        // The receiver plays on to the end: its end, once its positions came near it, is
        // announced once, even when the channel closes after it.
        const double end = c.hls ? 12 : 20;
        QJsonObject nearTheEnd{{"cmd", "info"}, {"position", end - 1}, {"duration", end}};
        if (c.airPlay2)
            nearTheEnd.insert("timescale", 1);
        fake->command(nearTheEnd);
        ASSERT_TRUE(mv::test::waitUntil([&] { return sender->currentPosition() >= end - 1; }));
        fake->command({{"cmd", "ended"}});
        ASSERT_TRUE(mv::test::waitUntil([&] { return finished == 1; }));
        fake->command({{"cmd", "close-events"}});
        mv::test::spinEventLoop(std::chrono::milliseconds(500));
        EXPECT_EQ(finished, 1);

        // The receiver ended the item itself: nothing of ours plays there to stop.
        sender->stopPlayback();
        mv::test::spinEventLoop(std::chrono::milliseconds(300));
        const QString stop =
            c.airPlay2 ? QStringLiteral("command removePlayQueueItem") : QStringLiteral("control POST /stop");
        EXPECT_FALSE(requestsOf(*fake).contains(stop)) << requestsOf(*fake).join('\n').toStdString();
        sender->setHost(nullptr);
    }
}

// The receiver picks the subtitles of an HLS stream by fetching their playlist: the track menu
// follows and the media takes the choice. The user's choice restarts the stream.
TEST_F(AirPlaySenderPeer, SubtitlesPickedByTheReceiverAreReflected)
{
    MVUserDefaults::store().setBool("EnableSubtitles", true);
    const QString matroska = mv::test::MediaFixtures::makeMatroska(folder.path(), QStringLiteral("film"));
    ASSERT_FALSE(matroska.isEmpty());
    const auto sender = start(false);
    MVTrackMenus::Hooks hooks;
    hooks.deviceSender = [&] { return std::static_pointer_cast<MVDeviceSender>(sender); };
    hooks.playingItem = [&] { return host.item; };
    hooks.isStreamingActive = [] { return true; };
    MVTrackMenus menus(hooks);
    const mv::ObserverToken requests = mv::NotificationCenter::defaultCenter().addObserver(
        MVNotificationAirPlayDeviceDidRequestSubtitles, nullptr, [&](const mv::Notification& notification) {
            menus.airPlayDeviceDidRequestSubtitles(notification.userInfo);
        });
    play(sender, matroska, 0, 12);
    ASSERT_TRUE(waitForPlaying(sender));
    menus.fillSubtitleTracksMenu();
    const auto subtitles = sender->streamingMedia()->streamsOfType<ZRSubtitleStream>();
    ASSERT_EQ(subtitles.size(), 1);
    EXPECT_EQ(sender->streamingMedia()->currentSubtitleID(), ZRSubtitleIDSelectedByDevice);

    // What the receiver does: the subtitle playlist of the track it shows.
    mv::test::HttpTestConnection receiver(sender->hlsServer()->listeningPort());
    const int sid = subtitles.first()->subindex();
    ASSERT_TRUE(receiver.send(QStringLiteral("GET %1/subtitles/%2.m3u8 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                                  .arg(sender->hlsServer()->pathPrefix())
                                  .arg(sid)
                                  .toUtf8()));
    const auto reply = receiver.readReply();
    ASSERT_TRUE(reply && reply->status == 200);
    ASSERT_TRUE(mv::test::waitUntil([&] { return sender->streamingMedia()->currentSubtitleID() == sid; }));
    EXPECT_EQ(host.item->selectedSubID(), sid);
    QList<int> checked;
    for (const int index : menus.subtitleTracksMenu().checkedIndexes())
        checked << menus.subtitleTracksMenu().at(index).value;
    EXPECT_EQ(checked, QList<int>({ZRSubtitleIDSelectedByDevice, sid}));

    // The user's choice restarts the stream: the receiver stops, and gets it again a second later.
    const int plays = int(requestsOf(*fake).count(QStringLiteral("control POST /play")));
    sender->selectSubtitleID(ZRSubtitleIDDisabled);
    EXPECT_EQ(sender->state(), MVDeviceSenderStateRestarting);
    EXPECT_TRUE(waitForRequest(*fake, QStringLiteral("control POST /stop")));
    ASSERT_TRUE(waitForRequest(*fake, QStringLiteral("control POST /play"), plays + 1));
    ASSERT_TRUE(waitForPlaying(sender));
    EXPECT_EQ(sender->streamingMedia()->currentSubtitleID(), ZRSubtitleIDDisabled);
    EXPECT_EQ(host.item->selectedSubID(), ZRSubtitleIDDisabled);
}

// Mirroring: the live capture of an X server's screen is handed over once, at the fourth
// one-second segment, as the live playlist; the receiver's stop ends the stream.
TEST_F(AirPlaySenderPeer, MirroringHandsTheLiveStreamOverOnce)
{
    mv::test::XvfbTestServer x11(320, 240);
    if (!x11.available())
        MV_SERVER_UNAVAILABLE("X server", x11);
    mv::test::ScopedEnvironmentVariable display("DISPLAY", x11.display().toUtf8());
    MVCaptureEngine::sharedCaptureEngine().setCaptureScreen(
        MVCaptureEngine::Screen{QStringLiteral("screen"), QRect(0, 0, 320, 240), 1.0});
    for (const bool airPlay2 : {false, true}) {
        SCOPED_TRACE(airPlay2 ? "AirPlay 2" : "legacy");
        prompt.reset({QStringLiteral("1234")});
        log.calls.clear();
        const auto sender = start(airPlay2);
        host.item = nullptr;
        sender->startMirroring();
        EXPECT_EQ(sender->state(), MVDeviceSenderStatePresegmenting);
        ASSERT_TRUE(waitForPlaying(sender)) << log.calls.join('\n').toStdString();
        EXPECT_TRUE(sender->link().endsWith(QLatin1String("/livestream.m3u8")));
        EXPECT_EQ(log.starting(QStringLiteral("view.progress")).mid(0, 4),
                  QStringList(
                      {"view.progress 0.25", "view.progress 0.5", "view.progress 0.75", "view.progress 1"}));
        ASSERT_TRUE(waitForDecodedFetch(sender->link()));
        // Later segments hand nothing over again.
        const int handedAt = sender->capturedStreamHLSServer()->streamSegmenter().extractedSegmentCount();
        ASSERT_TRUE(mv::test::waitUntil(
            [&] {
                return sender->capturedStreamHLSServer()->streamSegmenter().extractedSegmentCount() >=
                       handedAt + 2;
            },
            std::chrono::seconds(30)));
        const QString handOver =
            airPlay2 ? QStringLiteral("command insertPlayQueueItem") : QStringLiteral("control POST /play");
        EXPECT_EQ(requestsOf(*fake).count(handOver), 1);

        fake->command({{"cmd", "state"}, {"name", "stopped"}});
        ASSERT_TRUE(mv::test::waitUntil([&] { return log.count("host.stopPlayback") == 1; }));
        EXPECT_FALSE(sender->isMirroring());
        EXPECT_EQ(finished, 0);
    }
}

// A receiver that cannot be reached, or that never names its event port, ends the stream with
// an alert instead of leaving it in "connecting".
TEST_F(AirPlaySenderPeer, FailuresAreShownAndStopTheStream)
{
    const QString native = mv::test::MediaFixtures::makeMp4(folder.path(), QStringLiteral("native"), 5);
    ASSERT_FALSE(native.isEmpty());
    struct Case
    {
        const char* name;
        bool reachable;
    } cases[] = {{"no event port", true}, {"connection refused", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.calls.clear();
        prompt.reset({QStringLiteral("1234")});
        std::shared_ptr<AirPlaySender> sender;
        if (c.reachable) {
            sender = start(true, {QStringLiteral("--no-event-port")});
        } else {
            // A port nobody listens on any more.
            QTcpServer closed;
            ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
            const quint16 port = closed.serverPort();
            closed.close();
            sender = makeSender({}, port);
        }
        play(sender, native, 0, 5);
        ASSERT_TRUE(mv::test::waitUntil([&] { return !log.starting("host.alert").isEmpty(); },
                                        std::chrono::seconds(60)))
            << log.calls.join('\n').toStdString();
        EXPECT_EQ(log.starting("host.alert"), QStringList({"host.alert Could not connect to Den"}));
        EXPECT_EQ(sender->state(), MVDeviceSenderStateStopped);
        if (c.reachable) {
            EXPECT_EQ(requestsOf(*fake).filter(QRegularExpression(QStringLiteral("^control SETUP"))).size(),
                      AirPlaySenderPlayConnection::kMaxSetupAttempts);
        }
    }
}

// Quitting while a file plays tells the receiver to stop before the program ends, and waits for
// its answer, or for the receiver to close the connection, ending soon after; a receiver that does
// neither holds the quit no longer than the bound.
TEST_F(AirPlaySenderPeer, QuitStopsTheReceiverAndWaitsABoundedTime)
{
    const QString native = mv::test::MediaFixtures::makeMp4(folder.path(), QStringLiteral("quit"), 20);
    ASSERT_FALSE(native.isEmpty());
    const struct
    {
        const char* name;
        bool airPlay2;
        const char* misbehave; // how the fake meets the stop
        bool ends;             // the receiver ends the wait
    } cases[] = {
        {"legacy", false, nullptr, true},
        {"AirPlay 2", true, nullptr, true},
        {"legacy, the connection closed at the stop", false, "close:stop", true},
        {"legacy, the stop unanswered", false, "silent:stop", false},
        {"AirPlay 2, the stop unanswered", true, "silent:stop", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prompt.reset({QStringLiteral("1234")});
        const auto sender =
            start(c.airPlay2,
                  c.misbehave ? QStringList{QStringLiteral("--misbehave"), c.misbehave} : QStringList());
        play(sender, native, 0, 20);
        ASSERT_TRUE(waitForPlaying(sender)) << requestsOf(*fake).join('\n').toStdString();
        qint64 took = 0;
        {
            mv::test::ControllerQuitRig rig(sender);
            took = rig.quit();
        }
        // From here the event loop does not run: what the quit left unsent stays unsent.
        const QString stop =
            c.airPlay2 ? QStringLiteral("command removePlayQueueItem") : QStringLiteral("control POST /stop");
        QElapsedTimer clock;
        clock.start();
        while (!requestsOf(*fake).contains(stop) && clock.elapsed() < mv::test::scaledMs(5000))
            QThread::msleep(20);
        EXPECT_TRUE(requestsOf(*fake).contains(stop)) << requestsOf(*fake).join('\n').toStdString();
        EXPECT_LE(took, AppDelegate::kQuitStopTimeoutMs + mv::test::scaledMs(1500));
        if (c.ends) {
            // The receiver's answer or close ended the wait, well before the bound: the control
            // connection closed on it.
            EXPECT_LT(took, AppDelegate::kQuitStopTimeoutMs * 3 / 4);
            EXPECT_FALSE(sender->playConnection()->isClosingWhenAnswered());
        } else {
            EXPECT_GE(took, AppDelegate::kQuitStopTimeoutMs * 9 / 10);
        }
        sender->setHost(nullptr);
    }
}

// A stop reaches a legacy receiver only while it plays our item: our POST /play went on the
// control connection and the receiver has reported the item neither stopped nor replaced. A stop
// or a quit before the hand-over sends nothing at all; after the receiver's own "stopped" (what it
// tells the sender whose item another sender's /play replaced), or once its reports show another
// item (a silent takeover: the length goes from ours to 3600 s), our side ends without a /stop,
// and the quit after it sends none either. The item's stored point stays where our positions
// left it, never the other item's.
TEST_F(AirPlaySenderPeer, AStopReachesTheReceiverOnlyWhileItPlaysOurItem)
{
    const QString native = mv::test::MediaFixtures::makeMp4(folder.path(), QStringLiteral("ours"), 20);
    ASSERT_FALSE(native.isEmpty());
    enum class Step
    {
        StopBeforeTheHandOver,
        QuitBeforeTheHandOver,
        StopJustAfterTheHandOver,
        StoppedByTheReceiver,
        SilentTakeover,
    };
    const struct
    {
        const char* name;
        Step step;
        int start;  // the item's stored point, where the stream starts
        int stops;  // POST /stop requests the receiver gets
        int stored; // the item's stored point afterwards
    } rows[] = {
        {"a stop before the hand-over", Step::StopBeforeTheHandOver, 10, 0, 10},
        {"a quit before the hand-over", Step::QuitBeforeTheHandOver, 10, 0, 10},
        {"a stop just after the hand-over", Step::StopJustAfterTheHandOver, 0, 1, 0},
        {"the receiver's own \"stopped\" after a takeover, then a quit", Step::StoppedByTheReceiver, 0, 0, 8},
        {"a silent takeover, then a quit", Step::SilentTakeover, 0, 0, 8},
    };
    const auto stopsOf = [](const FakeAirPlayReceiver& receiver) {
        return int(requestsOf(receiver).count(QStringLiteral("control POST /stop")));
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        log.calls.clear();
        const auto sender = start(false);
        play(sender, native, float(row.start), 20);
        host.item->setLastStoppedTime(row.start);
        const bool handedOver =
            row.step != Step::StopBeforeTheHandOver && row.step != Step::QuitBeforeTheHandOver;
        if (!handedOver) {
            if (row.step == Step::StopBeforeTheHandOver) {
                sender->stopPlayback();
            } else {
                mv::test::ControllerQuitRig rig(sender);
                EXPECT_LT(rig.quit(), AppDelegate::kQuitStopTimeoutMs / 2) << "nothing to wait for";
                sender->setHost(&host);
            }
            // Where the preparation would have handed the item over by now.
            mv::test::spinEventLoop(std::chrono::milliseconds(1500));
            EXPECT_EQ(requestsOf(*fake), QStringList()) << "nothing reaches the receiver";
        } else {
            ASSERT_TRUE(waitForPlaying(sender)) << requestsOf(*fake).join('\n').toStdString();
            sender->setPollInterval(100);
            if (row.step == Step::StopJustAfterTheHandOver) {
                sender->stopPlayback();
                EXPECT_TRUE(waitForRequest(*fake, QStringLiteral("control POST /stop")));
            } else {
                fake->command({{"cmd", "info"}, {"position", 8}, {"duration", 20}});
                ASSERT_TRUE(mv::test::waitUntil([&] { return sender->currentPosition() == 8; }));
                if (row.step == Step::StoppedByTheReceiver)
                    fake->command({{"cmd", "state"}, {"name", "stopped"}});
                // The other sender's item, 3600 s long, from its start.
                fake->command({{"cmd", "info"}, {"position", 5}, {"duration", 3600}});
                ASSERT_TRUE(mv::test::waitUntil([&] { return log.count("host.stopPlayback") == 1; }));
                EXPECT_EQ(finished, 0);
                mv::test::ControllerQuitRig rig(sender);
                rig.quit();
                sender->setHost(&host);
            }
            mv::test::spinEventLoop(std::chrono::milliseconds(300));
        }
        EXPECT_EQ(stopsOf(*fake), row.stops) << requestsOf(*fake).join('\n').toStdString();
        EXPECT_EQ(sender->state(), MVDeviceSenderStateStopped);
        EXPECT_TRUE(log.starting("host.alert").isEmpty()) << host.alertInfos.join('\n').toStdString();
        EXPECT_EQ(host.item->lastStoppedTime(), row.stored);
        sender->setHost(nullptr);
    }
}

// One step of a receiver's timeline, as the AirPlay rows below play it against the fake.
struct TimelineStep
{
    enum Kind
    {
        Report,   // the receiver reports `position` of `duration` (and the sender took it)
        UserSeek, // the user seeks to `position`, as the controller does (the receiver takes it)
        Stopped,  // the receiver's own "stopped", without a reason
        Ended,    // the receiver played its item out ("ended" / itemPlayedToEnd)
        Silent,   // nothing is asked or said for `position` seconds (at least)
    } kind;
    double position = 0;
    double duration = 0;
};

TimelineStep report(double position, double duration)
{
    return {TimelineStep::Report, position, duration};
}

// Plays the steps against the fake; false when a step was not taken.
bool playTimeline(FakeAirPlayReceiver& fake, AirPlaySender& sender, bool airPlay2,
                  const mv::test::CallLog& log, const QList<TimelineStep>& steps)
{
    const auto ended = [&] {
        return sender.state() == MVDeviceSenderStateStopped || log.count("host.stopPlayback") > 0;
    };
    for (const TimelineStep& step : steps) {
        switch (step.kind) {
        case TimelineStep::Report: {
            QJsonObject order{{"cmd", "info"}, {"position", step.position}, {"duration", step.duration}};
            fake.command(order);
            // Taken once the position shows, or the report ended our side.
            if (!mv::test::waitUntil(
                    [&] { return std::abs(sender.currentPosition() - step.position) < 0.001 || ended(); },
                    std::chrono::seconds(30)))
                return false;
            break;
        }
        case TimelineStep::UserSeek: {
            sender.noteUserSeek(float(step.position));
            sender.seek(float(step.position));
            const QString request =
                airPlay2 ? QStringLiteral("command seek")
                         : QStringLiteral("control POST /scrub?position=%1").arg(step.position, 0, 'f', 5);
            if (!waitForRequest(fake, request))
                return false;
            break;
        }
        case TimelineStep::Stopped:
            fake.command({{"cmd", "state"}, {"name", "stopped"}});
            break;
        case TimelineStep::Ended:
            fake.command({{"cmd", "ended"}});
            break;
        case TimelineStep::Silent:
            sender.setPollInterval(mv::test::scaledMs(600000));
            mv::test::spinEventLoop(std::chrono::milliseconds(qint64(step.position * 1000)));
            break;
        }
    }
    return true;
}

// Whether the sender has read the receiver's first report after our play request: legacy, a
// second progress question was read (the connection answers in order); AirPlay 2, the sender
// answered every event pushed, a progress report among them. Reports after it come after it.
bool firstReportTaken(const FakeAirPlayReceiver& fake, bool airPlay2)
{
    if (!airPlay2) {
        int questions = 0;
        for (const QJsonObject& request : fake.records(QStringLiteral("request")))
            questions += request.value("uri") == QLatin1String("/playback-info") ||
                                 (request.value("method") == QLatin1String("GET") &&
                                  request.value("uri") == QLatin1String("/scrub"))
                             ? 1
                             : 0;
        return questions >= 2;
    }
    const QList<QJsonObject> pushed = fake.records(QStringLiteral("pushed"));
    const bool report = std::any_of(pushed.begin(), pushed.end(), [](const QJsonObject& entry) {
        return entry.value("body").toObject().value("type") == QLatin1String("playbackInfo");
    });
    qsizetype replies = 0;
    for (const QJsonObject& reply : fake.records(QStringLiteral("reply")))
        replies += reply.value("channel") == QLatin1String("events") ? 1 : 0;
    return report && replies >= pushed.size();
}

// The request that stops our item on the receiver.
QString stopRequest(bool airPlay2)
{
    return airPlay2 ? QStringLiteral("command removePlayQueueItem") : QStringLiteral("control POST /stop");
}

// Our 200-s film, handed over at 60 s. Durations the receiver reports count only once it has
// shown our item (a position near our start after our play request, or our length while it
// plays): the item it played before ours, still reported at first (3600 s long, at
// 1200 s), is no other sender's. The length the receiver first reports for ours, not our probe,
// is our item's: it corrects the probed one, and only a later change away from it, shorter or
// longer, is another item (our side ends, and no stop goes). Otherwise the user's stop reaches
// the receiver, and the point stored is where playback reached.
TEST_F(AirPlaySenderPeer, DurationsTellAnotherItemOnlyOnceTheReceiverShowedOurs)
{
    const QString film = mv::test::MediaFixtures::makeMp4(folder.path(), QStringLiteral("ours"), 200);
    ASSERT_FALSE(film.isEmpty());
    const QList<TimelineStep> ours = {report(60.3, 200), report(64, 200)};
    const struct
    {
        const char* name;
        bool staleFirstReport; // the fake's option of that name
        QList<TimelineStep> steps;
        bool takenOver; // our side ended without the user's stop
        qint64 length;  // the item's length afterwards
    } rows[] = {
        {"a stale first report, then ours", true, ours, false, 200},
        {"the receiver's own length 176 s", false, {report(60.3, 176), report(64, 176)}, false, 176},
        {"the receiver's own length 192 s, changing by a second",
         false,
         {report(60.3, 192), report(64, 193)},
         false,
         192},
        {"a shorter item after ours", false, ours + QList<TimelineStep>{report(5, 100)}, true, 200},
        {"a longer item after ours", false, ours + QList<TimelineStep>{report(5, 3600)}, true, 200},
        {"an item as long as our probe after the receiver's own length 176 s",
         false,
         {report(60.3, 176), report(64, 176), report(5, 200)},
         true,
         176},
        {"a stale first report, then ours, then a longer item", true,
         ours + QList<TimelineStep>{report(5, 3600)}, true, 200},
        // What a receiver tells the sender whose item another sender's play replaced.
        {"the receiver's own stop after ours", false, ours + QList<TimelineStep>{{TimelineStep::Stopped}},
         true, 200},
    };
    for (const bool airPlay2 : {false, true}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(testing::Message() << (airPlay2 ? "AirPlay 2, " : "legacy, ") << row.name);
            log.calls.clear();
            prompt.reset({QStringLiteral("1234")});
            const auto sender =
                start(airPlay2, row.staleFirstReport ? QStringList{QStringLiteral("--stale-first-report")}
                                                     : QStringList());
            play(sender, film, 60, 200);
            ASSERT_TRUE(waitForPlaying(sender)) << requestsOf(*fake).join('\n').toStdString();
            sender->setPollInterval(100);
            // The item played before ours, as the receiver still reports it (or our side ended on it).
            ASSERT_TRUE(!row.staleFirstReport || mv::test::waitUntil([&] {
                return firstReportTaken(*fake, airPlay2) || log.count("host.stopPlayback") > 0;
            }));
            ASSERT_TRUE(playTimeline(*fake, *sender, airPlay2, log, row.steps));
            ASSERT_TRUE(!row.takenOver ||
                        mv::test::waitUntil([&] { return log.count("host.stopPlayback") > 0; }));
            EXPECT_EQ(log.count("host.stopPlayback"), row.takenOver ? 1 : 0);
            EXPECT_EQ(host.item->length(), row.length);
            // The user's stop.
            sender->stopPlayback();
            EXPECT_TRUE(row.takenOver || waitForRequest(*fake, stopRequest(airPlay2)));
            mv::test::spinEventLoop(std::chrono::milliseconds(300));
            EXPECT_EQ(requestsOf(*fake).count(stopRequest(airPlay2)), row.takenOver ? 0 : 1)
                << requestsOf(*fake).join('\n').toStdString();
            EXPECT_EQ(host.item->lastStoppedTime(), 64);
            EXPECT_TRUE(log.starting("host.alert").isEmpty()) << host.alertInfos.join('\n').toStdString();
            sender->setHost(nullptr);
        }
    }
}

// Our 200-s film on a receiver that says "playing" before its first report, or whose first reports
// are not of our item: only a report that names ours (a position near our start, or our length
// while it plays) shows our item; the reports before count for neither side, and a length taken
// for ours that the next reports contradict is corrected, never the end of our side. Another item
// needs a duration far from ours and a position that does not follow from ours.
TEST_F(AirPlaySenderPeer, OnlyAReportThatNamesOurItemShowsIt)
{
    const QString film = mv::test::MediaFixtures::makeMp4(folder.path(), QStringLiteral("ours"), 200);
    ASSERT_FALSE(film.isEmpty());
    const QStringList staleFirst = {QStringLiteral("--stale-first-report"),
                                    QStringLiteral("--playing-before-report")};
    const struct
    {
        const char* name;
        QStringList options; // the fake's
        float start;
        QList<TimelineStep> steps;
        bool takenOver; // our side ended without the user's stop
        qint64 length;  // the item's length afterwards
        int stored;
    } rows[] = {
        {"playing, the item before ours at 1200 s of 3600 s, then ours",
         staleFirst,
         60,
         {report(60.3, 200), report(64, 200)},
         false,
         200,
         64},
        {"playing, the item before ours at 0 s of 3600 s, then ours from 0",
         staleFirst + QStringList{QStringLiteral("--stale-position"), QStringLiteral("0")},
         0,
         {report(1, 200), report(4, 200)},
         false,
         200,
         4},
        {"6 s while loading, then 200 s",
         {},
         60,
         {report(60, 6), report(60.3, 200), report(64, 200)},
         false,
         200,
         64},
        {"our start ignored, then another item",
         {},
         60,
         {report(0, 200), report(4, 200), report(1200, 3600)},
         true,
         200,
         60}, // never played past the start point handed over
    };
    for (const bool airPlay2 : {false, true}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(testing::Message() << (airPlay2 ? "AirPlay 2, " : "legacy, ") << row.name);
            log.calls.clear();
            prompt.reset({QStringLiteral("1234")});
            const auto sender = start(airPlay2, row.options);
            play(sender, film, row.start, 200);
            ASSERT_TRUE(waitForPlaying(sender)) << requestsOf(*fake).join('\n').toStdString();
            sender->setPollInterval(100);
            ASSERT_TRUE(row.options.isEmpty() || mv::test::waitUntil([&] {
                            return firstReportTaken(*fake, airPlay2) || log.count("host.stopPlayback") > 0;
                        }));
            ASSERT_TRUE(playTimeline(*fake, *sender, airPlay2, log, row.steps));
            ASSERT_TRUE(!row.takenOver ||
                        mv::test::waitUntil([&] { return log.count("host.stopPlayback") > 0; }));
            EXPECT_EQ(log.count("host.stopPlayback"), row.takenOver ? 1 : 0);
            EXPECT_EQ(host.item->length(), row.length);
            sender->stopPlayback();
            EXPECT_TRUE(row.takenOver || waitForRequest(*fake, stopRequest(airPlay2)));
            mv::test::spinEventLoop(std::chrono::milliseconds(300));
            EXPECT_EQ(requestsOf(*fake).count(stopRequest(airPlay2)), row.takenOver ? 0 : 1)
                << requestsOf(*fake).join('\n').toStdString();
            EXPECT_EQ(host.item->lastStoppedTime(), row.stored);
            EXPECT_TRUE(log.starting("host.alert").isEmpty()) << host.alertInfos.join('\n').toStdString();
            sender->setHost(nullptr);
        }
    }
}

// Our 200-s film, handed over at 60 s, on a receiver whose own length is far too short: positions
// past it show the length wrong, and where the user stops is stored whatever the length said.
TEST_F(AirPlaySenderPeer, AReceiversShortLengthNeverCostsTheStoppedPoint)
{
    const QString film = mv::test::MediaFixtures::makeMp4(folder.path(), QStringLiteral("ours"), 200);
    ASSERT_FALSE(film.isEmpty());
    const struct
    {
        const char* name;
        QList<TimelineStep> steps;
        int stored;
    } rows[] = {
        {"100 s, played on to 150 s",
         {report(61, 100), report(97, 100), report(99.5, 100), report(120, 100), report(150, 100)},
         150},
        {"1 s", {report(60.3, 1), report(64, 1)}, 64},
    };
    for (const bool airPlay2 : {false, true}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(testing::Message() << (airPlay2 ? "AirPlay 2, " : "legacy, ") << row.name);
            log.calls.clear();
            finished = 0;
            prompt.reset({QStringLiteral("1234")});
            const auto sender = start(airPlay2);
            play(sender, film, 60, 200);
            ASSERT_TRUE(waitForPlaying(sender)) << requestsOf(*fake).join('\n').toStdString();
            sender->setPollInterval(100);
            ASSERT_TRUE(playTimeline(*fake, *sender, airPlay2, log, row.steps));
            EXPECT_EQ(log.count("host.stopPlayback"), 0);
            sender->stopPlayback();
            EXPECT_TRUE(waitForRequest(*fake, stopRequest(airPlay2)))
                << requestsOf(*fake).join('\n').toStdString();
            EXPECT_EQ(finished, 0);
            EXPECT_EQ(host.item->lastStoppedTime(), row.stored);
            EXPECT_TRUE(log.starting("host.alert").isEmpty()) << host.alertInfos.join('\n').toStdString();
            sender->setHost(nullptr);
        }
    }
}

// Our 200-s film, handed over at 60 s: the receiver's end ("ended" on the legacy event channel,
// itemPlayedToEnd on AirPlay 2) finishes it when playback was within the end of the length the
// receiver itself reports, not the probed one: a receiver reporting 192 s that plays to 190 s has
// played it out. So does the user's seek into the last second that the receiver then plays out.
// A stop halfway, or an "ended" early in the film, stays a stop. After a silence the receiver's own
// end counts the whole time since its last position, up to what was left; a plain stop does not.
TEST_F(AirPlaySenderPeer, TheReceiversEndFinishesTheItemWithinTheEndOfItsOwnLength)
{
    const QString film = mv::test::MediaFixtures::makeMp4(folder.path(), QStringLiteral("film"), 200);
    ASSERT_FALSE(film.isEmpty());
    const TimelineStep ended{TimelineStep::Ended};
    const TimelineStep stopped{TimelineStep::Stopped};
    const TimelineStep silent{TimelineStep::Silent, 7};
    const struct
    {
        const char* name;
        QList<TimelineStep> steps;
        bool finished; // else a stop
        qint64 length; // the item's length afterwards
        int stored;    // the point stored (at least, with storedUpTo)
        int storedUpTo = -1;
    } rows[] = {
        {"the receiver's own 192 s, played out",
         {report(60.3, 192), report(120, 192), report(190, 192), ended},
         true,
         192,
         190},
        {"the user's seek to 199.5 s, played out",
         {report(60.3, 200), report(64, 200), {TimelineStep::UserSeek, 199.5}, ended},
         true,
         200,
         199},
        {"a stop halfway", {report(60.3, 200), report(100, 200), stopped}, false, 200, 100},
        {"an early end", {report(60.3, 200), report(64, 200), ended}, false, 200, 64},
        {"the receiver's own 192 s, an end at 180 s",
         {report(60.3, 192), report(180, 192), ended},
         false,
         192,
         180},
        // Its own end counts the whole time since, up to what was left; a plain stop does not.
        {"silent 7 s from 190 s, then its end",
         {report(60.3, 200), report(190, 200), silent, ended},
         true,
         200,
         197,
         200},
        {"silent 7 s from 190 s, then a plain stop",
         {report(60.3, 200), report(190, 200), silent, stopped},
         false,
         200,
         190},
    };
    for (const bool airPlay2 : {false, true}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(testing::Message() << (airPlay2 ? "AirPlay 2, " : "legacy, ") << row.name);
            log.calls.clear();
            finished = 0;
            prompt.reset({QStringLiteral("1234")});
            const auto sender = start(airPlay2);
            play(sender, film, 60, 200);
            ASSERT_TRUE(waitForPlaying(sender)) << requestsOf(*fake).join('\n').toStdString();
            sender->setPollInterval(100);
            ASSERT_TRUE(playTimeline(*fake, *sender, airPlay2, log, row.steps));
            ASSERT_TRUE(mv::test::waitUntil([&] {
                return finished > 0 || log.count("host.stopPlayback") > 0;
            })) << log.calls.join('\n').toStdString();
            EXPECT_EQ(finished > 0, row.finished);
            EXPECT_EQ(host.item->length(), row.length);
            // What the controller does next: it stops the stream (and goes on after a finish).
            sender->stopPlayback();
            if (row.storedUpTo < 0) {
                EXPECT_EQ(host.item->lastStoppedTime(), row.stored);
            } else {
                EXPECT_GE(host.item->lastStoppedTime(), row.stored);
                EXPECT_LE(host.item->lastStoppedTime(), row.storedUpTo);
            }
            EXPECT_TRUE(log.starting("host.alert").isEmpty()) << host.alertInfos.join('\n').toStdString();
            sender->setHost(nullptr);
        }
    }
}

// The user's seek into the last second of our 200-s film while position questions are on their way
// (legacy polls): their answers leave after the seek, with the position from before it (64 s), and
// tell nothing of whether the receiver took the seek. The receiver then plays out: finished.
TEST_F(AirPlaySenderPeer, AnswersToQuestionsAskedBeforeTheSeekDoNotUndoIt)
{
    const QString film = mv::test::MediaFixtures::makeMp4(folder.path(), QStringLiteral("film"), 200);
    ASSERT_FALSE(film.isEmpty());
    finished = 0;
    const auto sender = start(false);
    play(sender, film, 60, 200);
    ASSERT_TRUE(waitForPlaying(sender)) << requestsOf(*fake).join('\n').toStdString();
    sender->setPollInterval(100);
    ASSERT_TRUE(playTimeline(*fake, *sender, false, log, {report(60.3, 200), report(64, 200)}));
    const qsizetype heldAtFirst = fake->records(QStringLiteral("held")).size();
    fake->command({{"cmd", "hold-progress"}});
    ASSERT_TRUE(
        mv::test::waitUntil([&] { return fake->records(QStringLiteral("held")).size() > heldAtFirst; }));
    sender->noteUserSeek(199.5);
    sender->seek(199.5f);
    // The answers asked before the seek go one by one, until the receiver reads the seek; the
    // questions after it stay held, so no answer shows the seek taken.
    const QString seekRequest = QStringLiteral("control POST /scrub?position=199.50000");
    for (int i = 0; i < 100 && !requestsOf(*fake).contains(seekRequest); ++i) {
        const qsizetype held = fake->records(QStringLiteral("held")).size();
        fake->command({{"cmd", "release-progress"}});
        ASSERT_TRUE(mv::test::waitUntil([&] {
            return requestsOf(*fake).contains(seekRequest) ||
                   fake->records(QStringLiteral("held")).size() > held;
        }));
    }
    ASSERT_TRUE(requestsOf(*fake).contains(seekRequest));
    mv::test::spinEventLoop(std::chrono::milliseconds(300)); // the sender reads those answers
    fake->command({{"cmd", "ended"}});
    ASSERT_TRUE(mv::test::waitUntil([&] { return finished > 0 || log.count("host.stopPlayback") > 0; }))
        << log.calls.join('\n').toStdString();
    fake->command({{"cmd", "unhold-progress"}});
    EXPECT_EQ(finished, 1);
    sender->stopPlayback();
    EXPECT_EQ(host.item->lastStoppedTime(), 199);
    sender->setHost(nullptr);
}

// The program's controller with a two-item playlist, playing to an AirPlay receiver: alerts are
// answered at once and recorded, and every sender it asks for is one to the receiver at `port`.
class PlaylistController : public mv::SenderFactory, public mv::AlertPresenter
{
public:
    PlaylistController(bool airPlay2, int port) : m_airPlay2(airPlay2), m_port(port)
    {
        AppDelegate::Services services;
        services.alerts = this;
        services.streaming = &streaming;
        services.senderFactory = this;
        controller.setServices(services);
        controller.setDeviceType(MVDeviceTypeAirPlay);
        controller.setDeviceAddress(QStringLiteral("127.0.0.1"));
        controller.setDevicePort(port);
        controller.setObservesEndOfItem(true);
    }
    ~PlaylistController() override
    {
        controller.setObservesEndOfItem(false);
        streaming.stopPlayback();
        // The released senders go from the event loop.
        mv::test::spinEventLoop(std::chrono::milliseconds(100));
    }

    QList<mv::FoundDevice> foundDevices(MVDeviceType) const override { return {}; }
    std::shared_ptr<MVDeviceSender> makeSender(const mv::DeviceSelection&) override
    {
        const auto sender = AirPlaySender::create(mv::test::airPlayService(
            m_airPlay2 ? QList<QByteArray>{"features=0x0,0x20000"} : QList<QByteArray>{}, quint16(m_port)));
        // No position polls: the receiver says only what the test has it push.
        sender->setPollInterval(mv::test::scaledMs(600000));
        made.push_back(sender);
        return sender;
    }
    mv::AlertResponse runModal(const mv::AlertRequest& request) override
    {
        alerts << request.message;
        alertInfos << request.informativeText;
        return {0, false};
    }
    QStringList runOpenPanel(const mv::OpenPanelRequest&) override { return {}; }

    AppDelegate controller;
    mv::test::ServingStreamingControl streaming{controller};
    std::vector<std::weak_ptr<AirPlaySender>> made; // in the order they were asked for
    QStringList alerts;
    QStringList alertInfos;

private:
    bool m_airPlay2;
    int m_port;
};

std::unique_ptr<PlaylistController> AirPlaySenderPeer::startQuietReceiverAndController(bool airPlay2)
{
    prompt.reset({QStringLiteral("1234")});
    fake = std::make_unique<FakeAirPlayReceiver>();
    QStringList arguments = {QStringLiteral("--no-auto-events"), QStringLiteral("--mode"),
                             airPlay2 ? QStringLiteral("ap2") : QStringLiteral("legacy-open")};
    if (airPlay2)
        arguments << QStringLiteral("--pin") << QStringLiteral("1234");
    const QString failure = fake->start(arguments);
    if (!failure.isEmpty()) {
        ADD_FAILURE() << failure.toStdString();
        return nullptr;
    }
    auto rig = std::make_unique<PlaylistController>(airPlay2, fake->port());
    rig->streaming.serveFile = [this](const QString& path, const QString& mime, const QString& subtitle) {
        return fileServer.serveFileAtPath(path, mime, subtitle);
    };
    rig->streaming.filePort = [this] { return fileServer.listeningPort(); };
    return rig;
}

// A resumed item handed over at its resume point, which the receiver stops before it ever reported
// playing it (half a second after the hand-over, whatever the stop says of itself; or after it
// reported the start point back while it loaded): the start point is no sign of playback, so this
// is the lost connection of an item started at 0 (the alert, the stream ended), and the playlist
// does not go on to the next item. On both generations, through the program's controller and its
// stored resume point.
TEST_F(AirPlaySenderPeer, AResumedItemStoppedBeforeItPlayedEndsWithAnAlert)
{
    // As long as the receiver reports it (a report of another length is another sender's item).
    const QString first = mv::test::MediaFixtures::makeMp4(folder.path(), QStringLiteral("first"), 200);
    const QString second = mv::test::MediaFixtures::makeMp4(folder.path(), QStringLiteral("second"), 5);
    ASSERT_FALSE(first.isEmpty());
    ASSERT_FALSE(second.isEmpty());
    MVUserDefaults::setOptionDontAskMeAgainResumePlayback(true);
    const auto state = [](const char* name, const QJsonObject& extra = {}) {
        QJsonObject order{{"cmd", "state"}, {"name", name}};
        for (auto it = extra.begin(); it != extra.end(); ++it)
            order.insert(it.key(), it.value());
        return order;
    };
    const QJsonObject ended = state("stopped", {{"reason", "ended"}});
    const QJsonObject playedToEnd{{"cmd", "ended"}}; // AirPlay 2: itemPlayedToEnd
    const QJsonObject error = state("stopped", {{"reason", "error"}});
    const QJsonObject noUserExit = state("stopped", {{"userExit", false}});
    const struct
    {
        const char* name;
        bool airPlay2;
        QList<QJsonObject> events;
        // Before the events the receiver reports this, and the events wait until the sender took
        // it in; with `polls`, from that many answers to its position polls (legacy).
        QJsonObject report = {};
        int polls = 0;
    } cases[] = {
        {"legacy, reason ended", false, {ended}},
        {"legacy, paused, then reason ended", false, {state("paused"), ended}},
        {"legacy, reason error", false, {error}},
        {"legacy, userExit false", false, {noUserExit}},
        {"AirPlay 2, reason ended", true, {ended}},
        {"AirPlay 2, itemPlayedToEnd", true, {playedToEnd}},
        {"AirPlay 2, paused, then itemPlayedToEnd", true, {state("paused"), playedToEnd}},
        {"AirPlay 2, reason error", true, {error}},
        {"AirPlay 2, userExit false", true, {noUserExit}},
        {"legacy, 14 polls at the start point, rate 0, then reason ended",
         false,
         {ended},
         {{"cmd", "info"}, {"position", 60}, {"duration", 200}, {"rate", 0}},
         14},
        {"AirPlay 2, the start point reported, then reason ended",
         true,
         {ended},
         {{"cmd", "info"}, {"position", 60}, {"duration", 200}, {"timescale", 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<PlaylistController> rigged = startQuietReceiverAndController(c.airPlay2);
        ASSERT_TRUE(rigged);
        PlaylistController& rig = *rigged;
        const auto one = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(first));
        const auto two = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(second));
        one->setLength(200);
        two->setLength(200);
        rig.controller.addInPlaylistItem(one);
        rig.controller.addInPlaylistItem(two);
        one->setLastStoppedTime(60);
        rig.streaming.saveLastPlayedPositionOfItem(one);

        rig.controller.playItem(one);
        ASSERT_EQ(rig.made.size(), 1u);
        const std::weak_ptr<AirPlaySender> sender = rig.made.front();
        ASSERT_TRUE(mv::test::waitUntil(
            [&] {
                const auto live = sender.lock();
                return live && live->state() == MVDeviceSenderStatePlaying;
            },
            std::chrono::seconds(60)))
            << requestsOf(*fake).join('\n').toStdString();
        EXPECT_EQ(sender.lock()->currentPosition(), 60);
        mv::test::spinEventLoop(std::chrono::milliseconds(500));
        if (!c.report.isEmpty()) {
            positions.clear();
            fake->command(c.report);
            ASSERT_TRUE(fake->waitForRecord([&c](const QJsonObject& record) {
                return record.value("event") == QLatin1String("command") &&
                       record.value("cmd") == c.report.value("cmd");
            }));
            if (c.polls > 0)
                sender.lock()->setPollInterval(100);
            const auto polls = [&] {
                int count = 0;
                for (const QJsonObject& request : fake->records(QStringLiteral("request")))
                    count += request.value("uri") == QLatin1String("/playback-info") ? 1 : 0;
                return count;
            };
            ASSERT_TRUE(mv::test::waitUntil(
                [&] { return polls() >= c.polls && positions.size() >= std::max(1, c.polls); },
                std::chrono::seconds(60)))
                << polls() << " polls, " << positions.size() << " positions";
            EXPECT_TRUE(positions.contains(60.0));
        }
        for (const QJsonObject& event : c.events)
            fake->command(event);

        ASSERT_TRUE(mv::test::waitUntil(
            [&] {
                return !rig.alerts.isEmpty() || rig.made.size() > 1 || !rig.controller.isStreamingActive();
            },
            std::chrono::seconds(30)))
            << requestsOf(*fake).join('\n').toStdString();
        // Time for a next item to start, had the end been taken for the item's.
        mv::test::spinEventLoop(std::chrono::milliseconds(300));
        EXPECT_EQ(rig.alerts, QStringList{QStringLiteral("Lost the connection to Den")});
        EXPECT_TRUE(rig.alertInfos.value(0).startsWith(QStringLiteral("The receiver closed the connection")))
            << rig.alertInfos.value(0).toStdString();
        EXPECT_EQ(rig.made.size(), 1u) << "the next item was started";
        EXPECT_EQ(rig.controller.playingItem(), nullptr);
        EXPECT_FALSE(rig.controller.isStreamingActive());
    }
}

// A film opened again with a stored resume point of 60 s, handed over there: until the receiver
// has played a second past that point, nothing it reports moves the stored point. A receiver that
// reports a first frame near 0 (or nothing) and then ends or fails leaves 60 s stored; one that
// plays on past the start point stores where it stopped. On both generations, through the
// program's controller and its stored resume points.
TEST_F(AirPlaySenderPeer, TheStoredResumePointChangesOnlyOncePlaybackBegan)
{
    const QString film = mv::test::MediaFixtures::makeMp4(folder.path(), QStringLiteral("film"), 90);
    ASSERT_FALSE(film.isEmpty());
    MVUserDefaults::setOptionDontAskMeAgainResumePlayback(true);
    const auto state = [](const char* name, const QJsonObject& extra = {}) {
        QJsonObject order{{"cmd", "state"}, {"name", name}};
        for (auto it = extra.begin(); it != extra.end(); ++it)
            order.insert(it.key(), it.value());
        return order;
    };
    const QJsonObject ended = state("stopped", {{"reason", "ended"}});
    const QJsonObject error = state("stopped", {{"reason", "error"}});
    const QJsonObject userExit = state("stopped", {{"userExit", true}});
    const auto storedPoint = [&film] {
        for (const QVariant& entry : MVUserDefaults::store().arrayForKey(QStringLiteral("StoppedItems")))
            if (entry.toMap().value(QStringLiteral("Path")).toString() == film)
                return entry.toMap().value(QStringLiteral("LastStoppedTime")).toInt();
        return -1;
    };
    const struct
    {
        const char* name;
        bool airPlay2;
        double reported; // the position the receiver reports before the stop; below 0: none
        QJsonObject stop;
        int stored;
    } cases[] = {
        {"AirPlay 2, at 0.04 s, then reason ended", true, 0.04, ended, 60},
        {"AirPlay 2, nothing, then reason error", true, -1, error, 60},
        {"AirPlay 2, at 66 s, then the user's exit", true, 66, userExit, 66},
        {"legacy, at 0.04 s, then reason ended", false, 0.04, ended, 60},
        {"legacy, nothing, then reason error", false, -1, error, 60},
        {"legacy, at 66 s, then the user's exit", false, 66, userExit, 66},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<PlaylistController> rigged = startQuietReceiverAndController(c.airPlay2);
        ASSERT_TRUE(rigged);
        PlaylistController& rig = *rigged;
        // The point was stored by an earlier session; the film is opened anew.
        const auto earlier = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(film));
        earlier->setLength(90);
        earlier->setLastStoppedTime(60);
        rig.streaming.saveLastPlayedPositionOfItem(earlier);
        const auto item = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(film));
        rig.controller.addInPlaylistItem(item);

        rig.controller.playItem(item);
        ASSERT_EQ(rig.made.size(), 1u);
        const std::shared_ptr<AirPlaySender> sender = rig.made.front().lock();
        ASSERT_TRUE(sender);
        ASSERT_TRUE(mv::test::waitUntil([&] { return sender->state() == MVDeviceSenderStatePlaying; },
                                        std::chrono::seconds(60)))
            << requestsOf(*fake).join('\n').toStdString();
        ASSERT_EQ(sender->currentPosition(), 60);
        if (c.reported >= 0) {
            fake->command({{"cmd", "info"}, {"position", c.reported}, {"duration", 90}});
            if (!c.airPlay2)
                sender->setPollInterval(100);
            // Taken, or read and left aside: a report before our item showed counts for neither side.
            ASSERT_TRUE(mv::test::waitUntil(
                [&] {
                    return std::abs(sender->currentPosition() - c.reported) < 0.001 ||
                           firstReportTaken(*fake, c.airPlay2);
                },
                std::chrono::seconds(30)));
        }
        fake->command(c.stop);
        ASSERT_TRUE(mv::test::waitUntil([&] { return !rig.controller.isStreamingActive(); },
                                        std::chrono::seconds(30)))
            << requestsOf(*fake).join('\n').toStdString();
        EXPECT_EQ(storedPoint(), c.stored);
    }
}

// The user's Stop through the program's controller, which lets the sender go on the next turn of
// the event loop, while the legacy receiver still holds its answer to a position poll: the stop
// waits behind that answer on the connection and reaches the receiver once it is answered, long
// after the sender is gone. Without an answer held, the stop goes at once.
TEST_F(AirPlaySenderPeer, TheUsersStopReachesTheReceiverAfterTheSenderIsGone)
{
    const QString film = mv::test::MediaFixtures::makeMp4(folder.path(), QStringLiteral("film"), 200);
    ASSERT_FALSE(film.isEmpty());
    for (const bool held : {true, false}) {
        SCOPED_TRACE(held ? "a position answer held" : "nothing held");
        const std::unique_ptr<PlaylistController> rigged = startQuietReceiverAndController(false);
        ASSERT_TRUE(rigged);
        PlaylistController& rig = *rigged;
        const auto item = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(film));
        item->setLength(200);
        rig.controller.addInPlaylistItem(item);
        rig.controller.playItem(item);
        ASSERT_EQ(rig.made.size(), 1u);
        const std::weak_ptr<AirPlaySender> sender = rig.made.front();
        ASSERT_TRUE(mv::test::waitUntil(
            [&] {
                const auto live = sender.lock();
                return live && live->state() == MVDeviceSenderStatePlaying;
            },
            std::chrono::seconds(60)))
            << requestsOf(*fake).join('\n').toStdString();
        if (held) {
            fake->command({{"cmd", "hold-progress"}});
            ASSERT_TRUE(fake->waitForRecord([](const QJsonObject& record) {
                return record.value("event") == QLatin1String("command") &&
                       record.value("cmd") == QLatin1String("hold-progress");
            }));
            sender.lock()->setPollInterval(100);
            ASSERT_TRUE(
                mv::test::waitUntil([&] { return !fake->records(QStringLiteral("held")).isEmpty(); }));
        }

        rig.streaming.stopStreaming();
        ASSERT_TRUE(mv::test::waitUntil([&] { return sender.expired(); }));
        if (held) {
            mv::test::spinEventLoop(std::chrono::milliseconds(1000));
            EXPECT_FALSE(requestsOf(*fake).contains(QStringLiteral("control POST /stop")));
            fake->command({{"cmd", "unhold-progress"}});
        }
        EXPECT_TRUE(waitForRequest(*fake, QStringLiteral("control POST /stop")))
            << requestsOf(*fake).join('\n').toStdString();
        // The connection let go of itself once the receiver answered.
        EXPECT_TRUE(mv::test::waitUntil([] { return AirPlayStoppingConnection::pendingCount() == 0; }));
    }
}

} // namespace

namespace {

// Receivers that misbehave end the stream with an alert naming them and saying what the receiver
// did, instead of a wait or a request loop without end: one that never answers the hand-over,
// one that answers it with an internal error every time, or with a reply that is none (another
// status, "100 Continue" and then nothing, a chunked body), one that closes a connection before
// playback began (never the end of the item, although the item is short), and one that goes
// silent once the stream runs.
TEST_F(AirPlaySenderPeer, MisbehavingReceiversEndTheStreamWithAnAlert)
{
    const QString native = mv::test::MediaFixtures::makeMp4(folder.path(), QStringLiteral("silent"), 5);
    ASSERT_FALSE(native.isEmpty());
    const QByteArray ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    const QByteArray upgraded =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: PTTH/1.0\r\nConnection: Upgrade\r\n\r\n";
    const QByteArray failed = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";
    const QByteArray close = ScriptedAirPlayReceiver::kClose;
    const auto onPlay = [](const QByteArray& reply) {
        return [reply](const QByteArray& line) { return line == "POST /play" ? reply : QByteArray(); };
    };
    const struct
    {
        const char* name;
        std::function<QByteArray(const QByteArray&)> answer;
        const char* alert;
        const char* info;
        int plays;
    } cases[] = {
        {"silent", [](const QByteArray&) { return QByteArray(); }, "Could not connect to Den",
         "did not answer", 1},
        {"internal errors", onPlay(failed), "Could not connect to Den", "internal error",
         1 + AirPlaySenderConnection::kMaxServerErrorRetries},
        {"404 to the hand-over", onPlay("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"),
         "Could not connect to Den", "answered POST /play with \"404 Not Found\"", 1},
        {"101 to the hand-over", onPlay(upgraded), "Could not connect to Den",
         "answered POST /play with \"101 Switching Protocols\"", 1},
        {"100 Continue, then nothing", onPlay("HTTP/1.1 100 Continue\r\n\r\n"), "Could not connect to Den",
         "did not answer", 1},
        {"a chunked hand-over reply",
         onPlay("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"),
         "Could not connect to Den", "chunked", 1},
        {"closed at the hand-over", onPlay(close), "Could not connect to Den",
         "closed the control connection at POST /play", 1},
        {"closed at the event channel",
         [&](const QByteArray& line) {
             return line == "POST /play" ? ok : line == "POST /reverse" ? close : QByteArray();
         },
         "Lost the connection to Den", "closed the reverse connection at POST /reverse", 1},
        {"garbage on the event channel",
         [&](const QByteArray& line) {
             return line == "POST /play"      ? ok
                    : line == "POST /reverse" ? upgraded + "NOT A REQUEST\r\n\r\n"
                                              : QByteArray();
         },
         "Lost the connection to Den", "malformed message", 1},
        {"an oversized poll reply",
         [&](const QByteArray& line) {
             return line == "POST /play"           ? ok
                    : line == "POST /reverse"      ? upgraded
                    : line == "GET /playback-info" ? "HTTP/1.1 200 OK\r\nContent-Length: 5242880\r\n\r\n"
                                                   : ok;
         },
         "Lost the connection to Den", "body too large", 1},
        {"silent once playing",
         [&](const QByteArray& line) {
             return line == "POST /play" ? ok : line == "POST /reverse" ? upgraded : QByteArray();
         },
         "Lost the connection to Den", "did not answer", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.calls.clear();
        host.alertInfos.clear();
        finished = 0;
        ScriptedAirPlayReceiver receiver;
        receiver.answer = c.answer;
        ASSERT_TRUE(receiver.listen());
        const auto sender = makeSender({}, receiver.port());
        sender->setReplyTimeout(1000);
        play(sender, native, 0, 5);
        ASSERT_TRUE(mv::test::waitUntil([&] { return !log.starting("host.alert").isEmpty(); },
                                        std::chrono::seconds(30)))
            << log.calls.join('\n').toStdString();
        EXPECT_EQ(log.starting("host.alert"), QStringList({QStringLiteral("host.alert ") + c.alert}));
        ASSERT_EQ(host.alertInfos.size(), 1);
        EXPECT_TRUE(host.alertInfos.first().contains(QString::fromLatin1(c.info)))
            << host.alertInfos.first().toStdString();
        EXPECT_EQ(sender->state(), MVDeviceSenderStateStopped);
        EXPECT_EQ(receiver.count("POST /play"), c.plays);
        EXPECT_EQ(finished, 0) << "no item finished";
        sender->stopPlayback();
    }
}

} // namespace
