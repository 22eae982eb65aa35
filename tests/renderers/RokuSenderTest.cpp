// The Roku sender against a player stand-in on the loopback network (FakeUpnpPeer answers the
// External Control Protocol): launches, control, the state replies and their decisions.

#include "ControllerQuitRig.h"
#include "FakeUpnpPeer.h"
#include "StdoutCapture.h"

#include "base/Localizer.h"
#include "base/MVNotifications.h"
#include "base/MVUserDefaults.h"
#include "core/SenderFakes.h"
#include "media/FakeSegmenterFFmpeg.h"
#include "media/HLSCapturedStreamServer.h"
#include "media/ZRHLSMedia.h"
#include "media/ZRHLSServer.h"
#include "media/ZRSubtitleStream.h"
#include "platform/UserDefaults.h"
#include "renderers/RokuSender.h"
#include "renderers/UPPRokuDevice.h"

#include "support/PeerNetwork.h"
#include "support/TestUtils.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

using mv::test::FakeUpnpPeer;

// A player whose state replies follow a script: each answer once, in turn (the last one for ever),
// each after its own delay, as a player that answers late does. Keys and launches are answered at
// once, also while a state reply is held back.
class ScriptedRokuPlayer
{
public:
    struct Answer
    {
        const char* state;
        qint64 positionMs = -1;
        qint64 durationMs = -1;
        int lateMs = 0; // the answer leaves this long after the question arrived
    };

    explicit ScriptedRokuPlayer(std::vector<Answer> answers) : m_answers(std::move(answers))
    {
        m_peer.setResponder("GET", [this](const mv::HttpRequest&) { return next(); });
        m_peer.setResponder("POST", [](const mv::HttpRequest&) { return FakeUpnpPeer::Reply{200, {}, {}}; });
        device = UPPRokuDevice::deviceWithURN("urn:roku-com:device:player:1-0", m_peer.url("127.0.0.1", "/"));
    }

    // The questions that have arrived, and the paths of the keys and launches.
    int questions() const { return int(m_peer.requests("GET").size()); }
    QStringList posts() const
    {
        QStringList paths;
        for (const auto& request : m_peer.requests("POST"))
            paths << request.path();
        return paths;
    }

    std::shared_ptr<UPPRokuDevice> device;

private:
    FakeUpnpPeer::Reply next()
    {
        Answer answer;
        {
            std::lock_guard lock(m_mutex);
            answer = m_answers[std::min(m_next++, m_answers.size() - 1)];
        }
        if (answer.lateMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(answer.lateMs));
        QString xml;
        if (answer.positionMs < 0) {
            xml = QStringLiteral("<player error=\"false\" state=\"%1\"/>").arg(QLatin1String(answer.state));
        } else {
            xml = QStringLiteral("<player error=\"false\" state=\"%1\"><plugin bandwidth=\"8000000 bps\" "
                                 "id=\"%2\" name=\"Our Channel\"/><position>%3 ms</position><duration>%4 "
                                 "ms</duration><is_live>false</is_live></player>")
                      .arg(QLatin1String(answer.state), QLatin1String(UPPRokuDevice::kChannelID))
                      .arg(answer.positionMs)
                      .arg(answer.durationMs);
        }
        return {200,
                {{"Content-Type", "text/xml; charset=utf-8"}},
                "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n" + xml.toUtf8()};
    }

    std::mutex m_mutex;
    std::vector<Answer> m_answers;
    size_t m_next = 0;
    FakeUpnpPeer m_peer; // last, so that its server thread stops before the script goes
};

class RokuSenderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        mv::UserDefaults::resetStandardForTesting(dir.filePath(QStringLiteral("settings.json")));
        Localizer::setPreferredLanguagesForTesting({QStringLiteral("en")});
        peer.setResponder("POST", [this](const mv::HttpRequest& request) {
            return FakeUpnpPeer::Reply{statusFor(request.path()), {}, {}};
        });
        device = UPPRokuDevice::deviceWithURN("urn:roku-com:device:player:1-0", peer.url("127.0.0.1", "/"));
        device->setFriendlyName(QStringLiteral("Den Roku"));
        freshSender();
        host.item =
            std::make_shared<PlaylistItem>(QUrl::fromLocalFile(dir.filePath(QStringLiteral("film.mp4"))));
        host.item->setLength(100);
        host.item->setState(MVPlaylistItemStatePlaying);
        finishedObserver = mv::NotificationCenter::defaultCenter().addObserver(
            MVNotificationExternalPlaybackDidFinish, nullptr, [this](const mv::Notification&) {
                ++finished;
                if (onFinish)
                    onFinish();
            });
        positionObserver = mv::NotificationCenter::defaultCenter().addObserver(
            MVNotificationExternalPlaybackPositionDidChange, nullptr, [this](const mv::Notification& n) {
                positions.append({n.userInfo.value(MVUserInfoKeyPosition).toDouble(),
                                  n.userInfo.value(MVUserInfoKeyDuration).toDouble()});
            });
    }
    void TearDown() override
    {
        sender->setHost(nullptr);
        Localizer::resetForTesting();
        mv::UserDefaults::resetStandardForTesting();
    }

    int statusFor(const QString& path)
    {
        std::lock_guard lock(statusMutex);
        return statuses.value(path, 200);
    }
    void answer(const QString& path, int status)
    {
        std::lock_guard lock(statusMutex);
        statuses.insert(path, status);
    }
    // The POSTs the player received, as "path?query".
    QStringList posts() const
    {
        QStringList result;
        for (const auto& request : peer.requests("POST"))
            result << request.path() + (request.rawQuery().isEmpty()
                                            ? QString()
                                            : u'?' + QString::fromUtf8(request.rawQuery()));
        return result;
    }
    bool waitForPosts(int count)
    {
        return mv::test::waitUntil([&] { return posts().size() >= count; }, std::chrono::seconds(10));
    }
    // A new sender for the next row, hosted as the fixture's was.
    void freshSender()
    {
        sender = std::make_shared<RokuSender>(device);
        sender->setHost(&host);
        host.current = sender.get();
        host.sender = sender.get();
    }
    // A state reply of the player, from our channel unless another plugin id is given.
    QVariantMap reply(const char* state, qint64 positionMs = -1, qint64 durationMs = -1,
                      const char* plugin = UPPRokuDevice::kChannelID) const
    {
        QVariantMap map;
        if (plugin)
            map.insert("plugin", QVariantMap{{"id", plugin}, {"name", "Channel"}});
        if (state)
            map.insert("state", state);
        if (positionMs >= 0)
            map.insert("position", QStringLiteral("%1 ms").arg(positionMs));
        if (durationMs >= 0)
            map.insert("duration", QStringLiteral("%1 ms").arg(durationMs));
        return map;
    }
    // A new sender for the next row, the host's current one.
    void renewSender()
    {
        sender = std::make_shared<RokuSender>(device);
        sender->setHost(&host);
        host.current = sender.get();
        host.sender = sender.get();
    }
    // An HLS stream of a media of the given length (seconds), not listening.
    void withHLS(float duration)
    {
        auto media = std::make_shared<ZRHLSMedia>(dir.filePath(QStringLiteral("film.mkv")));
        media->setDuration(duration);
        sender->setStreamingMedia(media);
        sender->setHlsServer(std::make_shared<ZRHLSServer>(media, ZRHLSReceiverTraits{}, dir.path()));
    }

    QTemporaryDir dir;
    std::mutex statusMutex;
    QMap<QString, int> statuses;
    FakeUpnpPeer peer; // after what its server thread reads, so that it stops before they go
    std::shared_ptr<UPPRokuDevice> device;
    mv::test::CallLog log;
    mv::test::StoppingSenderHost host{log};
    std::shared_ptr<RokuSender> sender;
    int finished = 0;
    std::function<void()> onFinish;
    QList<std::pair<double, double>> positions;
    mv::ObserverToken finishedObserver;
    mv::ObserverToken positionObserver;
};

TEST_F(RokuSenderTest, TheEndIsSeenOnceFromThePositionOrACloseNearTheLength)
{
    const struct
    {
        const char* name;
        MVDeviceSenderState state;
        QVariantMap reply;
        int finished;
        int stops;
    } cases[] = {
        {"500 ms left", MVDeviceSenderStatePlaying, reply("play", 99500, 100000), 1, 0},
        {"1000 ms left", MVDeviceSenderStatePlaying, reply("play", 99000, 100000), 0, 0},
        {"position equals duration", MVDeviceSenderStatePlaying, reply(nullptr, 100000, 100000), 0, 0},
        // The player's own length for our item is the item's, shorter than the probe's or not.
        {"500 ms left of the player's shorter length", MVDeviceSenderStatePlaying,
         reply("play", 59500, 60000), 1, 0},
        {"close 3 s before the length", MVDeviceSenderStatePlaying, reply("close", 97000, 100000), 1, 0},
        {"\"finished\" 3 s before the length", MVDeviceSenderStatePlaying, reply("finished", 97000, 100000),
         1, 0},
        {"close 30 s before the length", MVDeviceSenderStatePlaying, reply("close", 70000, 100000), 0, 1},
        {"close 30 s before the player's longer length", MVDeviceSenderStatePlaying,
         reply("close", 97000, 127000), 0, 1},
        {"close while connecting", MVDeviceSenderStateConnecting, reply("close", 97000, 100000), 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        finished = 0;
        log.calls.clear();
        host.item->setLength(100);
        freshSender();
        sender->setState(c.state);
        sender->handlePlaybackInfo(c.reply);
        // Later ticks report nothing more.
        sender->handlePlaybackInfo(c.reply);
        EXPECT_EQ(finished, c.finished);
        EXPECT_EQ(log.count("host.stopPlayback"), c.stops);
    }
}

// A film resumed at its stored point of 60 s: until the player has played a second past that
// point, nothing it reports moves the stored point. One that shows a first frame near 0, or
// nothing, and then closes leaves 60 s; one that plays on past the point stores where it stopped.
TEST_F(RokuSenderTest, TheStoredResumePointChangesOnlyOncePlaybackBegan)
{
    const struct
    {
        const char* name;
        QVariantMap before;
        QVariantMap end; // empty: the user stops
        int stored;
    } cases[] = {
        {"at 40 ms, then close", reply("play", 40, 100000), reply("close"), 60},
        {"buffering, then close", reply("buffer"), reply("close"), 60},
        {"at 66 s, then the user's stop", reply("play", 66000, 100000), {}, 66},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.calls.clear();
        freshSender();
        host.item->setLastStoppedTime(60);
        sender->play(host.item->URL(), 60);
        // As the media road and the launch leave it.
        sender->streamingMedia()->setDuration(100);
        sender->setState(MVDeviceSenderStatePlaying);
        sender->handlePlaybackInfo(c.before);
        if (c.end.isEmpty()) {
            sender->stopPlayback();
        } else {
            sender->handlePlaybackInfo(c.end);
            EXPECT_EQ(log.count("host.stopPlayback"), 1);
        }
        EXPECT_EQ(sender->state(), MVDeviceSenderStateStopped);
        EXPECT_EQ(host.item->lastStoppedTime(), c.stored);
    }
}

// A film probed at 200 s resumed at 60: whether it finished is decided by where its positions are
// against the item's length, which is the length the player itself reports for our item (the probe
// is only a first guess, far off for some files).
TEST_F(RokuSenderTest, ThePlayersOwnLengthForOurItemDecidesTheEnd)
{
    const struct
    {
        const char* name;
        std::vector<QVariantMap> replies;
        int finished;
        int stored; // -1: not checked (the controller moved on)
        bool userStops = false;
    } cases[] = {
        {"a player length of 62.5 s, played out",
         {reply("play", 61000, 62500), reply("play", 62000, 62500), reply("close")},
         1,
         -1},
        // A position past the player's length shows that length wrong: the user's stop keeps it.
        {"a player length of 62.5 s, played on past it, the user stops",
         {reply("play", 61000, 62500), reply("play", 63000, 62500)},
         0,
         63,
         true},
        {"a player length of 192 s, played out",
         {reply("play", 61000, 192000), reply("play", 189000, 192000), reply("close")},
         1,
         -1},
        {"a player length of 300 s, closed where the probe put the end",
         {reply("play", 61000, 300000), reply("play", 197000, 300000), reply("close")},
         0,
         197},
        {"the item's end", {reply("play", 61000, 200000), reply("play", 199500, 200000)}, 1, -1},
        {"near the end, then back, then close",
         {reply("play", 61000, 200000), reply("play", 197000, 200000), reply("play", 100000, 200000),
          reply("play", 101000, 200000), reply("close")},
         0,
         101},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        finished = 0;
        log.calls.clear();
        host.item->setLength(200);
        renewSender();
        host.item->setLastStoppedTime(60);
        sender->play(host.item->URL(), 60);
        sender->streamingMedia()->setDuration(200);
        sender->setState(MVDeviceSenderStatePlaying);
        for (const QVariantMap& r : c.replies)
            sender->handlePlaybackInfo(r);
        if (c.userStops)
            sender->stopPlayback();
        EXPECT_EQ(finished, c.finished);
        EXPECT_EQ(log.count("host.stopPlayback"), c.userStops ? 0 : 1 - c.finished);
        if (c.stored >= 0) {
            EXPECT_EQ(host.item->lastStoppedTime(), c.stored);
        }
    }
}

TEST_F(RokuSenderTest, AReplyThatEndsTheFileDoesNotMarkTheNextItemPlaying)
{
    // The controller starts the next item inside the end notification.
    const auto next = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(dir.filePath("next.mp4")));
    onFinish = [&] { host.item = next; };
    sender->setState(MVDeviceSenderStateConnecting);
    sender->handlePlaybackInfo(reply("play", 99600, 100000));
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(next->state(), MVPlaylistItemStateNotPlaying);
    EXPECT_EQ(sender->state(), MVDeviceSenderStateConnecting);
}

TEST_F(RokuSenderTest, StateRepliesMoveTheItemAndTheStartCheck)
{
    sender->setState(MVDeviceSenderStateConnecting);
    sender->schedulePlaybackStartCheck();
    sender->handlePlaybackInfo(reply("buffer"));
    EXPECT_FALSE(sender->isPlaybackStartCheckPending());
    sender->handlePlaybackInfo(reply("pause"));
    EXPECT_EQ(host.item->state(), MVPlaylistItemStatePaused);
    sender->handlePlaybackInfo(reply("play"));
    EXPECT_EQ(host.item->state(), MVPlaylistItemStatePlaying);
    EXPECT_EQ(sender->state(), MVDeviceSenderStatePlaying);
    // An unknown state changes nothing.
    sender->handlePlaybackInfo(reply("warp"));
    sender->handlePlaybackInfo(reply("warp"));
    EXPECT_EQ(sender->state(), MVDeviceSenderStatePlaying);
    EXPECT_EQ(log.count("host.stopPlayback"), 0);
}

// One state reply a second while playing: a log line when the state changes, not when only the
// position moves on.
TEST_F(RokuSenderTest, AStateIsLoggedWhenItChanges)
{
    sender->setState(MVDeviceSenderStatePlaying);
    mv::test::StdoutCapture capture;
    for (int second = 0; second < 5; ++second)
        sender->handlePlaybackInfo(reply("play", 10000 + second * 1000, 100000));
    sender->handlePlaybackInfo(reply("pause", 15000, 100000));
    sender->handlePlaybackInfo(reply("pause", 15000, 100000));
    sender->handlePlaybackInfo(reply("play", 15000, 100000));
    const QStringList lines = capture.lines().filter(QStringLiteral("Media player info"));
    ASSERT_EQ(lines.size(), 3) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines[1].contains(QLatin1String("state=pause")));
}

TEST_F(RokuSenderTest, TheStartCheckEndsAStreamThatNeverStarts)
{
    sender->setPlaybackStartTimeout(50);
    sender->setState(MVDeviceSenderStateConnecting);
    sender->setNativePlaybackActive(true);
    sender->schedulePlaybackStartCheck();
    ASSERT_TRUE(mv::test::waitUntil([&] { return log.count("host.stopPlayback") == 1; }));
    EXPECT_EQ(log.starting("host.alert"), QStringList({"host.alert Playback did not start"}));
    EXPECT_TRUE(host.alertInfos.value(0).contains("10 seconds"));
    EXPECT_TRUE(host.alertInfos.value(0).contains("Play supported files without conversion"));
}

TEST_F(RokuSenderTest, NativePlaybackOnlyForCompatibleFilesWithTheDefaultAudio)
{
    const struct
    {
        const char* file;
        int audioID;
        const char* externalAudio;
        bool native;
    } cases[] = {
        {"film.MP4", -1, "", true},
        {"song.m4a", 0, "", true},
        {"film.mkv", -1, "", false},
        {"film.mp4", 2, "", false},
        {"film.mov", -1, "/x/dub.ac3", false},
        {"noextension", -1, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        sender->setStreamingMedia(std::make_shared<ZRHLSMedia>(dir.filePath(c.file)));
        host.item->setSelectedAudioID(c.audioID);
        host.item->setSelectedExternalAudioTrack(c.externalAudio);
        EXPECT_EQ(sender->canPlayNatively(), c.native);
    }
}

TEST_F(RokuSenderTest, EveryLaunchPressesHomeFirstAndAFailureEndsTheStreamWithTheReason)
{
    sender->setLink("http://127.0.0.1:5000/");
    sender->setState(MVDeviceSenderStateConnecting);
    sender->launch("Film", "hls", std::nullopt);
    ASSERT_TRUE(mv::test::waitUntil([&] { return sender->isPolling(); }));
    QStringList sent = posts();
    ASSERT_EQ(sent.size(), 2);
    EXPECT_EQ(sent[0], "/keypress/Home");
    const QUrlQuery query(sent[1].section('?', 1));
    EXPECT_EQ(sent[1].section('?', 0, 0), "/input/15985");
    EXPECT_EQ(query.queryItemValue("u", QUrl::FullyDecoded), "http://127.0.0.1:5000/");
    EXPECT_EQ(query.queryItemValue("videoFormat"), "hls");
    EXPECT_TRUE(sender->isPlaybackStartCheckPending());
    sender->stopPlayback();

    const struct
    {
        const char* name;
        const char* failing;
        int status;
        const char* info;
    } cases[] = {
        {"Home fails", "/keypress/Home", 500, "The device reported an error"},
        {"limited mode", "/input/15985", 403, "Control by mobile apps"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer("/keypress/Home", 200);
        answer(c.failing, c.status);
        log.calls.clear();
        host.alertInfos.clear();
        freshSender();
        sender->setLink("http://127.0.0.1:5000/");
        sender->setState(MVDeviceSenderStateConnecting);
        sender->launch("Film", "mp4", std::nullopt);
        ASSERT_TRUE(mv::test::waitUntil([&] { return !log.starting("host.alert").isEmpty(); }));
        EXPECT_EQ(log.count("host.stopPlayback"), 1);
        EXPECT_EQ(log.starting("host.alert"), QStringList({"host.alert Failed to play on the device"}));
        EXPECT_TRUE(host.alertInfos.value(0).contains(c.info)) << host.alertInfos.value(0).toStdString();
        EXPECT_FALSE(sender->isPolling());
    }
}

TEST_F(RokuSenderTest, TwoShortagesWithinASecondSendOnePause)
{
    withHLS(600);
    sender->setState(MVDeviceSenderStatePlaying);
    sender->handleNotEnoughSegmentsReadyForDeployment();
    sender->handleNotEnoughSegmentsReadyForDeployment(); // caching now: before the poll saw "pause"
    EXPECT_TRUE(sender->isCachingInProgress());
    ASSERT_TRUE(waitForPosts(1));
    mv::test::spinEventLoop(std::chrono::milliseconds(200));
    EXPECT_EQ(posts(), QStringList({"/keypress/Play"}));
    // Once the player shows the pause, the item counts as paused and nothing more is sent.
    sender->handlePlaybackInfo(reply("pause"));
    EXPECT_FALSE(sender->isPauseForShortagePending());
    sender->handleNotEnoughSegmentsReadyForDeployment();
    mv::test::spinEventLoop(std::chrono::milliseconds(200));
    EXPECT_EQ(posts().size(), 1);
    // Unpausing while caching is refused with a status text.
    sender->togglePlayPause();
    EXPECT_EQ(log.starting("view.status").value(0),
              "view.status Can't resume playback while caching. [hides]");
    sender->setHost(nullptr);
}

// A shortage waits for segments made after it: with segments 0 to 2 made and the position still
// at 0 (as right after a seek), caching lasts until new ones are made.
TEST_F(RokuSenderTest, AShortageWaitsForSegmentsMadeAfterIt)
{
    const mv::test::FakeSegmenterFFmpeg ffmpeg(dir.path(), "12");
    ASSERT_TRUE(ffmpeg.allow(3));
    withHLS(60);
    const auto segmenter = sender->hlsServer()->segmenter();
    segmenter->setBufferDuration(10);
    segmenter->forceStartSegmentingAtOffset(0);
    ASSERT_TRUE(mv::test::waitUntil([&] { return segmenter->lastExtractedSegment() == 2; },
                                    std::chrono::seconds(20)));
    segmenter->setDelegate(sender.get());
    sender->setState(MVDeviceSenderStatePlaying);
    sender->handleNotEnoughSegmentsReadyForDeployment();
    mv::test::spinEventLoop(std::chrono::milliseconds(500));
    EXPECT_TRUE(sender->isCachingInProgress()) << "ended on the segments made before the shortage";
    ASSERT_TRUE(ffmpeg.allow(12));
    ASSERT_TRUE(
        mv::test::waitUntil([&] { return !sender->isCachingInProgress(); }, std::chrono::seconds(20)));
    segmenter->setDelegate(nullptr);
    sender->stopPlayback();
}

TEST_F(RokuSenderTest, SeekRelaunchesTheStreamAtTheTargetSegmentAndReportsFromThere)
{
    MVUserDefaults::setDontAskAgainSeekOnRoku(true);
    withHLS(3600);
    sender->setState(MVDeviceSenderStatePlaying);
    sender->seek(600);
    ASSERT_TRUE(mv::test::waitUntil([&] { return sender->isCachingInProgress(); }));
    EXPECT_EQ(posts(), QStringList({"/keypress/Home"}));
    ASSERT_FALSE(positions.isEmpty());
    EXPECT_EQ(positions.last().first, 600);

    // A reply to a question asked before the seek reports the target.
    sender->handlePlaybackInfo(reply("play", 1000, 3600000));
    EXPECT_EQ(positions.last().first, 600);
    EXPECT_EQ(sender->currentPosition(), 600);

    // Once cached, the player gets the stream again, now beginning at segment 120.
    sender->resumePlaybackAfterPrecaching();
    EXPECT_EQ(sender->streamingMedia()->startingSegmentNumber(), 120);
    EXPECT_EQ(sender->state(), MVDeviceSenderStateConnecting);
    ASSERT_TRUE(waitForPosts(3));
    EXPECT_EQ(posts()[1], "/keypress/Home");
    EXPECT_TRUE(posts()[2].startsWith("/input/15985?t=v&"));
    sender->setCachingInProgress(false);
    sender->handlePlaybackInfo(reply("play", 0, 3000000));
    EXPECT_EQ(positions.last().first, 600);
    EXPECT_EQ(positions.last().second, 3600);
    sender->stopPlayback();
}

// A seek made while an earlier one pre-caches wins, also when the earlier one's segments are made
// before the player has answered the Home key of the later one: the player is launched at the
// later target, once.
TEST_F(RokuSenderTest, ALaterSeekWinsOverOneStillPreCaching)
{
    MVUserDefaults::setDontAskAgainSeekOnRoku(true);
    withHLS(3600);
    sender->setState(MVDeviceSenderStatePlaying);
    sender->seek(600);
    ASSERT_TRUE(mv::test::waitUntil([&] { return sender->isCachingInProgress(); }));
    sender->seek(1200);
    // All the earlier seek waits for (a buffer of 120 s) is made before the player answers.
    for (int segment = 120; segment < 200; ++segment)
        sender->segmenterDidExtractSegment(segment);
    ASSERT_TRUE(mv::test::waitUntil([&] { return sender->seekPosition() == 1200; }))
        << posts().join(' ').toStdString();
    EXPECT_TRUE(sender->isCachingInProgress());
    EXPECT_EQ(posts(), QStringList({"/keypress/Home", "/keypress/Home"}));

    sender->resumePlaybackAfterPrecaching();
    EXPECT_EQ(sender->streamingMedia()->startingSegmentNumber(), 240);
    ASSERT_TRUE(waitForPosts(4));
    mv::test::spinEventLoop(std::chrono::milliseconds(200));
    EXPECT_EQ(posts().filter(QStringLiteral("/input/15985?")).size(), 1) << posts().join(' ').toStdString();
    sender->stopPlayback();
}

// A seek to the very end of a file of whole segments waits for the last segment, not for none,
// and the player gets the stream from that segment.
TEST_F(RokuSenderTest, ASeekToTheEndRelaunchesAtTheLastSegment)
{
    const mv::test::FakeSegmenterFFmpeg ffmpeg(dir.path(), "12");
    ASSERT_TRUE(ffmpeg.allow(12));
    MVUserDefaults::setDontAskAgainSeekOnRoku(true);
    withHLS(60);
    const auto segmenter = sender->hlsServer()->segmenter();
    segmenter->setDelegate(sender.get());
    sender->setState(MVDeviceSenderStatePlaying);
    sender->seek(60);
    ASSERT_TRUE(mv::test::waitUntil([&] { return posts().size() >= 3; }, std::chrono::seconds(20)))
        << posts().join(' ').toStdString();
    EXPECT_FALSE(sender->isCachingInProgress());
    EXPECT_EQ(sender->streamingMedia()->startingSegmentNumber(), 11);
    EXPECT_TRUE(posts()[2].startsWith("/input/15985?t=v&"));
    segmenter->setDelegate(nullptr);
    sender->stopPlayback();
}

TEST_F(RokuSenderTest, ControlOnlyWhilePlaying)
{
    sender->togglePlayPause();
    sender->seek(10);
    mv::test::spinEventLoop(std::chrono::milliseconds(100));
    EXPECT_TRUE(posts().isEmpty());
    sender->setState(MVDeviceSenderStatePlaying);
    sender->togglePlayPause();
    ASSERT_TRUE(waitForPosts(1));
    EXPECT_EQ(posts(), QStringList({"/keypress/Play"}));
}

TEST_F(RokuSenderTest, TheHLSStreamCarriesTheItemsSubtitleAndBurnsInOnlyPictures)
{
    auto media = std::make_shared<ZRHLSMedia>(dir.filePath(QStringLiteral("film.mkv")));
    media->setDuration(60);
    const struct
    {
        ZRSubtitleStreamType type;
        const char* codec;
        const char* path;
    } streams[] = {
        {ZRSubtitleStreamTypeEmbedded, "subrip", ""},
        {ZRSubtitleStreamTypeEmbedded, "hdmv_pgs_subtitle", ""},
        {ZRSubtitleStreamTypeExternalText, "webvtt", "/films/film.en.srt"},
        {ZRSubtitleStreamTypeExternalVobSub, "dvd_subtitle", "/films/film.idx"},
    };
    int subindex = 0;
    for (const auto& stream : streams) {
        auto subtitle = std::make_shared<ZRSubtitleStream>(subindex + 1, subindex, stream.type);
        subtitle->setCodec(stream.codec);
        subtitle->setPath(stream.path);
        media->addStream(subtitle);
        ++subindex;
    }
    sender->setStreamingMedia(media);
    const struct
    {
        const char* name;
        int chosen;
        int type;
        const char* externalFile;
        int current;
        int burnt; // -1: none
    } cases[] = {
        {"the device chooses", ZRSubtitleIDSelectedByDevice, 0, "", ZRSubtitleIDSelectedByDevice, -1},
        {"off", ZRSubtitleIDDisabled, 0, "", ZRSubtitleIDSelectedByDevice, -1},
        {"embedded text", 0, 0, "", 0, -1},
        {"embedded picture", 1, 0, "", 1, 1},
        {"external text, matched by file name", 2, 1, "/elsewhere/film.en.srt", 2, -1},
        {"external VobSub", 0, 2, "", 3, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        media->setCurrentSubtitleID(ZRSubtitleIDSelectedByDevice);
        host.item->setSelectedSubID(c.chosen);
        host.item->setSelectedSubType(c.type);
        host.item->setSelectedExternalSub(c.externalFile);
        ASSERT_TRUE(sender->configureHLS());
        EXPECT_EQ(media->currentSubtitleID(), c.current);
        const auto burnt = media->subtitlesToBurnIntoVideo();
        EXPECT_EQ(burnt ? burnt->subindex() : -1, c.burnt);
        sender->hlsServer()->stop();
    }
}

TEST_F(RokuSenderTest, ASubtitleChosenDuringNativePlaybackRestartsAsHLS)
{
    auto media = std::make_shared<ZRHLSMedia>(dir.filePath(QStringLiteral("film.mp4")));
    media->setDuration(60);
    sender->setStreamingMedia(media);
    sender->setNativePlaybackActive(true);
    sender->setState(MVDeviceSenderStateConnecting);
    sender->handlePlaybackInfo(reply("play", 12000, 60000));
    ASSERT_EQ(sender->state(), MVDeviceSenderStatePlaying);
    sender->selectSubtitleID(ZRSubtitleIDDisabled);
    EXPECT_FALSE(sender->isNativePlaybackActive());
    EXPECT_EQ(sender->state(), MVDeviceSenderStateRestarting);
    EXPECT_EQ(host.item->lastStoppedTime(), 12);
    ASSERT_TRUE(waitForPosts(1));
    EXPECT_EQ(posts(), QStringList({"/keypress/Home"}));
    // A second later the file is prepared again as HLS.
    ASSERT_TRUE(mv::test::waitUntil([&] { return sender->hlsServer() != nullptr; }, std::chrono::seconds(5)));
    EXPECT_EQ(sender->state(), MVDeviceSenderStatePresegmenting);
    sender->stopPlayback();
    EXPECT_EQ(sender->state(), MVDeviceSenderStateStopped);
}

TEST_F(RokuSenderTest, MirroringIsHandedOverAtTheSecondLiveSegmentOnly)
{
    const auto live = std::make_shared<HLSCapturedStreamServer>(false);
    sender->setCapturedStreamHLSServer(live);
    sender->setMirroring(true);
    sender->setLink("http://127.0.0.1:1/livestream.m3u8");
    sender->setState(MVDeviceSenderStatePresegmenting);
    live->streamSegmenter().setDelegate(sender.get());
    for (int segment = 0; segment < 3; ++segment)
        live->streamSegmenter().readOutput(
            QStringLiteral("[segment @ 0x1] segment:'/live/%1.ts' count:%1 ended").arg(segment).toUtf8());
    EXPECT_EQ(log.starting("view.progress"), QStringList({"view.progress 0.5", "view.progress 1"}));
    ASSERT_TRUE(mv::test::waitUntil([&] { return sender->isPolling(); }));
    const QStringList sent = posts();
    ASSERT_EQ(sent.size(), 2);
    EXPECT_EQ(sent[0], "/keypress/Home");
    EXPECT_EQ(QUrlQuery(sent[1].section('?', 1)).queryItemValue("videoFormat"), "hls");
    EXPECT_EQ(log.count("view.mirroringUI"), 1);
    EXPECT_FALSE(sender->isPlaybackStartCheckPending());
    // The player's "play" makes it playing; its "close" ends the stream.
    sender->handlePlaybackInfo(reply("play"));
    EXPECT_EQ(sender->state(), MVDeviceSenderStatePlaying);
    sender->handlePlaybackInfo(reply("close"));
    EXPECT_EQ(log.count("host.stopPlayback"), 1);
    EXPECT_FALSE(sender->isMirroring());
}

// A stop reaches the player only while it plays or launches our stream (from our launch command on):
// not while the stream is still prepared, not before the launch went, and not once another channel
// has shown after ours. Another channel reported during our launch (the player may be on its way to
// ours) withholds nothing. What another channel reports moves neither the stored point nor the
// stream's state; once it shows after ours, our stream has ended there without a key.
TEST_F(RokuSenderTest, AStopReachesThePlayerOnlyWhileItHoldsOurStream)
{
    enum class Before
    {
        Preparing,         // the file is still prepared
        LaunchNotAnswered, // the Home key before the launch is not answered yet
        HandedOver,        // the launch command has reached the player
        OursPlays,         // our channel reported playing at 58 s, then 60 s
        OtherDuringLaunch, // after the launch, channel 12 reports 5 s, then 8 s of 3600 s
        OtherAfterOurs,    // ours played to 60 s, then channel 12 reports 5 s, then 8 s
    };
    struct Case
    {
        const char* name;
        Before before;
        bool quit; // the program's quit, else the user's stop
        QStringList expected;
        bool endedItself; // the stream ended before the stop, through the controller
    };
    const QStringList home{"/keypress/Home"};
    const QStringList launched{"/keypress/Home", "/input/15985"};
    const QStringList stoppedAfterLaunch{"/keypress/Home", "/input/15985", "/keypress/Home"};
    const Case cases[] = {
        {"stop during preparation", Before::Preparing, false, {}, false},
        {"quit during preparation", Before::Preparing, true, {}, false},
        {"stop before the hand-over", Before::LaunchNotAnswered, false, home, false},
        {"stop just after the hand-over", Before::HandedOver, false, stoppedAfterLaunch, false},
        {"quit just after the hand-over", Before::HandedOver, true, stoppedAfterLaunch, false},
        {"stop while ours plays", Before::OursPlays, false, stoppedAfterLaunch, false},
        {"another channel during our launch, then stop", Before::OtherDuringLaunch, false, stoppedAfterLaunch,
         false},
        {"another channel during our launch, then quit", Before::OtherDuringLaunch, true, stoppedAfterLaunch,
         false},
        {"another channel after ours, then stop", Before::OtherAfterOurs, false, launched, true},
        {"another channel after ours, then quit", Before::OtherAfterOurs, true, launched, true},
    };
    const auto paths = [this](qsizetype from) {
        QStringList result;
        for (const QString& post : posts().mid(from))
            result << post.section(u'?', 0, 0);
        return result;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const qsizetype before = posts().size();
        log.calls.clear();
        freshSender();
        host.item->setLastStoppedTime(60);
        sender->beginResumePoint(55);
        std::optional<mv::test::ControllerQuitRig> rig;
        if (c.quit)
            rig.emplace(sender); // hosts the sender from now on
        sender->setLink("http://127.0.0.1:5000/");
        if (c.before == Before::Preparing) {
            sender->setState(MVDeviceSenderStatePresegmenting);
        } else {
            sender->setState(MVDeviceSenderStateConnecting);
            sender->launch("Film", "hls", std::nullopt);
            if (c.before != Before::LaunchNotAnswered) {
                ASSERT_TRUE(mv::test::waitUntil([&] { return paths(before) == launched; }));
            }
        }
        if (c.before == Before::OursPlays || c.before == Before::OtherAfterOurs) {
            sender->handlePlaybackInfo(reply("play", 58000, 100000));
            sender->handlePlaybackInfo(reply("play", 60000, 100000));
            EXPECT_EQ(sender->state(), MVDeviceSenderStatePlaying);
        }
        if (c.before == Before::OtherDuringLaunch || c.before == Before::OtherAfterOurs) {
            sender->handlePlaybackInfo(reply("play", 5000, 3600000, "12"));
            sender->handlePlaybackInfo(reply("play", 8000, 3600000, "12"));
            EXPECT_EQ(sender->state(),
                      c.endedItself ? MVDeviceSenderStateStopped : MVDeviceSenderStateConnecting);
        }
        if (!c.quit) {
            EXPECT_EQ(log.count("host.stopPlayback"), c.endedItself ? 1 : 0);
        }
        if (c.quit) {
            rig->quit();
            rig.reset();
        } else {
            host.stopPlayback();
        }
        EXPECT_EQ(sender->state(), MVDeviceSenderStateStopped);
        ASSERT_TRUE(mv::test::waitUntil([&] { return paths(before).size() >= c.expected.size(); }));
        // Whatever else would go has gone by now.
        mv::test::spinEventLoop(std::chrono::milliseconds(300));
        EXPECT_EQ(paths(before).join(u' ').toStdString(), c.expected.join(u' ').toStdString());
        if (!c.quit) {
            EXPECT_EQ(host.item->lastStoppedTime(), 60);
        }
        sender->setHost(nullptr);
    }
}

// The same through the player's own replies, polled: once its state names another channel after
// ours, our stream ends without a key, at the point ours reached.
TEST_F(RokuSenderTest, ThePollSeesAnotherChannelTakeThePlayerOver)
{
    std::mutex mutex;
    QByteArray player; // what query/media-player answers
    const auto answer = [&](const char* plugin, qint64 positionMs, qint64 durationMs) {
        std::lock_guard lock(mutex);
        player = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<player error=\"false\" "
                                "state=\"play\"><plugin bandwidth=\"8000000 bps\" id=\"%1\" name=\"A "
                                "Channel\"/><position>%2 ms</position><duration>%3 ms</duration>"
                                "<is_live>false</is_live></player>")
                     .arg(QLatin1String(plugin))
                     .arg(positionMs)
                     .arg(durationMs)
                     .toUtf8();
    };
    peer.setResponder("GET", [&](const mv::HttpRequest&) {
        std::lock_guard lock(mutex);
        return FakeUpnpPeer::Reply{200, {{"Content-Type", "text/xml; charset=utf-8"}}, player};
    });
    answer(UPPRokuDevice::kChannelID, 58000, 100000);
    host.item->setLastStoppedTime(60);
    sender->beginResumePoint(55);
    sender->setPollInterval(50);
    sender->setLink("http://127.0.0.1:5000/");
    sender->setState(MVDeviceSenderStateConnecting);
    sender->launch("Film", "hls", std::nullopt);
    ASSERT_TRUE(mv::test::waitUntil([&] { return sender->state() == MVDeviceSenderStatePlaying; }));
    answer(UPPRokuDevice::kChannelID, 60000, 100000);
    ASSERT_TRUE(mv::test::waitUntil([&] { return !positions.isEmpty() && positions.last().first == 60; }));
    answer("12", 5000, 3600000);
    ASSERT_TRUE(mv::test::waitUntil([&] { return log.count("host.stopPlayback") == 1; }));
    mv::test::spinEventLoop(std::chrono::milliseconds(300));
    EXPECT_EQ(posts().size(), 2) << posts().join(u' ').toStdString(); // the launch's Home and input only
    EXPECT_EQ(host.item->lastStoppedTime(), 60);
    EXPECT_EQ(positions.last().first, 60);
}

// The player's "close" (or "finished") ends a film where it really was: the last position plus the
// time it is known to have played on, from the question that showed it playing to the one that
// found it closed. Late answers near the end, or a film of a few seconds on a player asked once a
// second, finish; a stop halfway, one in a short film's first half and an early close stay stops.
TEST_F(RokuSenderTest, TheEndIsJudgedWhereThePlayerPlayedOnTo)
{
    using Answer = ScriptedRokuPlayer::Answer;
    // Playing at 10 s, then three questions that get no answer (each at least about 3 s: a time
    // limit's timer may end a little early), then "close": about 9 s played on, of which at most
    // kEndRunOnLimit counts.
    const auto unansweredToTheClose = [](qint64 lengthMs) {
        return std::vector<Answer>{{"play", 10000, lengthMs},
                                   {"play", 13000, lengthMs, 3500},
                                   {"play", 16000, lengthMs, 3500},
                                   {"play", 19000, lengthMs, 3500},
                                   {"close"}};
    };
    const struct
    {
        const char* name;
        int length;
        std::vector<Answer> answers;
        bool finished;
        int stored; // when stopped
    } rows[] = {
        {"a 20-s film whose answers come late near its end",
         20,
         {{"play", 10000, 20000}, {"play", 15000, 20000, 1500}, {"close"}},
         true,
         0},
        {"a 20-s film whose answers near its end run past the state questions' limit", 20,
         unansweredToTheClose(20000), true, 0},
        {"a 60-s film whose player stops answering before it closes", 60, unansweredToTheClose(60000), false,
         10},
        {"a 20-s film closed halfway",
         20,
         {{"play", 9000, 20000}, {"play", 10000, 20000}, {"close"}},
         false,
         10},
        {"a 2-s film asked once a second", 2, {{"play", 1100, 2000, 1000}, {"close"}}, true, 0},
        {"a 2-s film asked once a second, \"finished\"",
         2,
         {{"play", 1100, 2000, 1000}, {"finished"}},
         true,
         0},
        {"a 3-s film asked once a second", 3, {{"play", 900, 3000, 2000}, {"close"}}, true, 0},
        {"a 4-s film closed in its first half", 4, {{"play", 900, 4000}, {"close"}}, false, 0},
        {"an early close as the film starts", 60, {{"play", 200, 60000}, {"close"}}, false, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        finished = 0;
        log.calls.clear();
        ScriptedRokuPlayer player(row.answers);
        sender = std::make_shared<RokuSender>(player.device);
        sender->setHost(&host);
        host.current = sender.get();
        host.sender = sender.get();
        host.item->setLength(row.length);
        host.item->setLastStoppedTime(0);
        sender->beginResumePoint(0);
        sender->setPollInterval(50);
        sender->setLink("http://127.0.0.1:5000/");
        sender->setState(MVDeviceSenderStateConnecting);
        sender->launch("Film", "hls", std::nullopt);
        ASSERT_TRUE(mv::test::waitUntil([&] { return finished + log.count("host.stopPlayback") > 0; },
                                        std::chrono::seconds(20)));
        EXPECT_EQ(finished, row.finished ? 1 : 0);
        EXPECT_EQ(log.count("host.stopPlayback"), row.finished ? 0 : 1);
        if (!row.finished) {
            EXPECT_EQ(host.item->lastStoppedTime(), row.stored);
        }
        sender->setHost(nullptr);
        sender.reset();
    }
    freshSender();
}

// A state answer that left before our Home key (a seek's) arrives after it, 1.8 s late: it tells
// what the player did before, and is dropped. The seek launches the player again, and the user's
// Stop then sends the Home key.
TEST_F(RokuSenderTest, ALateStateAnswerFromBeforeOurHomeKeyIsDropped)
{
    // Ours plays at 30 of 60 s; the next answer, "close" as the player leaves for our Home key, is
    // late; after the launch at 40 s the player plays the stream that begins there.
    ScriptedRokuPlayer player({{"play", 30000, 60000}, {"close", -1, -1, 1800}, {"play", 1000, 20000}});
    MVUserDefaults::setDontAskAgainSeekOnRoku(true);
    sender = std::make_shared<RokuSender>(player.device);
    sender->setHost(&host);
    host.current = sender.get();
    host.sender = sender.get();
    host.item->setLength(60);
    withHLS(60);
    sender->setPollInterval(50);
    sender->setLink("http://127.0.0.1:5000/");
    sender->setState(MVDeviceSenderStateConnecting);
    sender->launch("Film", "hls", std::nullopt);
    mv::test::StdoutCapture capture;
    ASSERT_TRUE(mv::test::waitUntil([&] { return player.questions() >= 2; }, std::chrono::seconds(10)));
    ASSERT_EQ(sender->currentPosition(), 30);
    // The late answer's question has arrived; the user seeks now.
    sender->seek(40);
    ASSERT_TRUE(mv::test::waitUntil([&] { return sender->isCachingInProgress(); }));
    ASSERT_TRUE(mv::test::waitUntil(
        [&] { return !capture.peek().filter(QStringLiteral("from before our last command")).isEmpty(); },
        std::chrono::seconds(10)));
    EXPECT_EQ(finished, 0);
    EXPECT_EQ(log.count("host.stopPlayback"), 0);
    sender->resumePlaybackAfterPrecaching();
    sender->setCachingInProgress(false);
    ASSERT_TRUE(mv::test::waitUntil([&] { return sender->state() == MVDeviceSenderStatePlaying; }));
    sender->stopPlayback();
    ASSERT_TRUE(mv::test::waitUntil([&] { return player.posts().size() >= 6; }));
    // The launch, the seek's Home key, the launch at the target, and the stop's Home key.
    EXPECT_EQ(player.posts(), QStringList({"/keypress/Home", "/input/15985", "/keypress/Home",
                                           "/keypress/Home", "/input/15985", "/keypress/Home"}));
    sender->setHost(nullptr);
    freshSender();
}

// Quitting while the fake Roku player (tests/fakes/fake_roku.py on 127.0.0.1) launches our stream
// tells it to stop before the program ends: its Home key has reached the player when the quit
// returns.
TEST(RokuSenderQuit, QuitStopsThePlayerBeforeTheProgramEnds)
{
    const QString python = QStringLiteral("/usr/bin/python3");
    if (!QFile::exists(python))
        MV_PEER_SKIP_OR_FAIL("python3 is missing");
    QTemporaryDir dir;
    mv::UserDefaults::resetStandardForTesting(dir.filePath(QStringLiteral("settings.json")));
    const QString log = dir.filePath(QStringLiteral("roku.jsonl"));
    QProcess player;
    player.setProcessChannelMode(QProcess::ForwardedChannels);
    player.start(python, {mv::test::sourceDir() + "/tests/fakes/fake_roku.py", "--address", "127.0.0.1",
                          "--port", "0", "--log", log, "--no-ssdp"});
    ASSERT_TRUE(player.waitForStarted(mv::test::scaledMs(5000)));
    // The player's events so far, read from its log without running the event loop.
    const auto events = [&log] {
        QList<QJsonObject> read;
        QFile file(log);
        if (file.open(QIODevice::ReadOnly))
            for (const QByteArray& line : file.readAll().split('\n'))
                if (const QJsonDocument document = QJsonDocument::fromJson(line); document.isObject())
                    read.append(document.object());
        return read;
    };
    int port = 0;
    ASSERT_TRUE(mv::test::waitUntil([&] {
        for (const QJsonObject& event : events())
            if (event.value("event") == "ready")
                port = event.value("port").toInt();
        return port != 0;
    }));
    const auto device = UPPRokuDevice::deviceWithURN("urn:roku-com:device:player:1-0",
                                                     QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port)));
    const auto sender = std::make_shared<RokuSender>(device);
    {
        mv::test::ControllerQuitRig rig(sender);
        // Our stream is handed over (the player fetches nothing there, and keeps our channel).
        sender->setLink(QStringLiteral("http://127.0.0.1:9/film.mp4"));
        sender->setState(MVDeviceSenderStateConnecting);
        sender->launch(QStringLiteral("Film"), QStringLiteral("mp4"), std::nullopt);
        ASSERT_TRUE(mv::test::waitUntil([&] {
            for (const QJsonObject& event : events())
                if (event.value("event") == "launch")
                    return true;
            return false;
        }));
        rig.quit();
    }
    QElapsedTimer clock;
    clock.start();
    // A Home key after the launch (the first went before it).
    bool home = false;
    while (!home && clock.elapsed() < mv::test::scaledMs(5000)) {
        bool afterLaunch = false;
        for (const QJsonObject& event : events()) {
            afterLaunch = afterLaunch || event.value("event") == "launch";
            home =
                home || (afterLaunch && event.value("event") == "keypress" && event.value("key") == "Home");
        }
        if (!home)
            QThread::msleep(20);
    }
    EXPECT_TRUE(home) << "the player was not told to stop";
    player.terminate();
    player.waitForFinished(mv::test::scaledMs(5000));
    mv::UserDefaults::resetStandardForTesting();
}

// A decided stop outlives the sender that decided it: the user's Stop (the controller lets the
// sender go at the next turn of the event loop) and a stop the program decides itself (the start
// check's time-out) press Home on the fake Roku player, which answers keys only after 1.5 s; its
// answer finds the request still waiting, although the sender and its device are gone by then.
TEST(RokuSenderStop, ADecidedStopIsAnsweredAfterTheSenderIsGone)
{
    const QString python = QStringLiteral("/usr/bin/python3");
    if (!QFile::exists(python))
        MV_PEER_SKIP_OR_FAIL("python3 is missing");
    const struct
    {
        const char* name;
        std::function<void(mv::test::ControllerQuitRig&, RokuSender&)> stop;
    } cases[] = {
        {"the user's Stop",
         [](mv::test::ControllerQuitRig& rig, RokuSender&) { rig.controller().stopPlayback(); }},
        {"the start check's time-out",
         [](mv::test::ControllerQuitRig&, RokuSender& sender) { sender.playbackStartTimeoutOccurred(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        mv::UserDefaults::resetStandardForTesting(dir.filePath(QStringLiteral("settings.json")));
        const QString log = dir.filePath(QStringLiteral("roku.jsonl"));
        QProcess player;
        player.setProcessChannelMode(QProcess::ForwardedChannels);
        player.start(python, {mv::test::sourceDir() + "/tests/fakes/fake_roku.py", "--address", "127.0.0.1",
                              "--port", "0", "--log", log, "--no-ssdp", "--key-answer-seconds",
                              QString::number(mv::test::scaledMs(1500) / 1000.0)});
        ASSERT_TRUE(player.waitForStarted(mv::test::scaledMs(5000)));
        const auto events = [&log] {
            QList<QJsonObject> read;
            QFile file(log);
            if (file.open(QIODevice::ReadOnly))
                for (const QByteArray& line : file.readAll().split('\n'))
                    if (const QJsonDocument document = QJsonDocument::fromJson(line); document.isObject())
                        read.append(document.object());
            return read;
        };
        // The answers to Home keys pressed after the launch.
        const auto homeAnswers = [&events] {
            QList<QJsonObject> answers;
            bool afterLaunch = false;
            for (const QJsonObject& event : events()) {
                afterLaunch = afterLaunch || event.value("event") == "launch";
                if (afterLaunch && event.value("event") == "key-answer" && event.value("key") == "Home")
                    answers.append(event);
            }
            return answers;
        };
        int port = 0;
        ASSERT_TRUE(mv::test::waitUntil([&] {
            for (const QJsonObject& event : events())
                if (event.value("event") == "ready")
                    port = event.value("port").toInt();
            return port != 0;
        }));
        auto sender = std::make_shared<RokuSender>(UPPRokuDevice::deviceWithURN(
            "urn:roku-com:device:player:1-0", QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port))));
        const std::weak_ptr<RokuSender> weak = sender;
        {
            mv::test::ControllerQuitRig rig(sender);
            // Our stream is handed over (the player fetches nothing there, and keeps our channel).
            sender->setLink(QStringLiteral("http://127.0.0.1:9/film.mp4"));
            sender->setState(MVDeviceSenderStateConnecting);
            sender->launch(QStringLiteral("Film"), QStringLiteral("mp4"), std::nullopt);
            ASSERT_TRUE(mv::test::waitUntil(
                [&] {
                    for (const QJsonObject& event : events())
                        if (event.value("event") == "launch")
                            return true;
                    return false;
                },
                std::chrono::seconds(10)));
            // The controller holds the sender, and the sender its device.
            sender.reset();
            c.stop(rig, *weak.lock());
            ASSERT_TRUE(mv::test::waitUntil([&] { return weak.expired(); }));
            ASSERT_TRUE(homeAnswers().isEmpty()) << "answered before the sender went";
            ASSERT_TRUE(
                mv::test::waitUntil([&] { return !homeAnswers().isEmpty(); }, std::chrono::seconds(8)))
                << "the player was not told to stop";
            EXPECT_TRUE(homeAnswers().first().value("waiting").toBool()) << "nothing waited for the answer";
        }
        player.terminate();
        player.waitForFinished(mv::test::scaledMs(5000));
        mv::UserDefaults::resetStandardForTesting();
    }
}

} // namespace
