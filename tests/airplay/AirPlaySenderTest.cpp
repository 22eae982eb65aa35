// The AirPlay sender's decisions without a receiver: audio codec, stored pairing records, the
// receiver's state reports, the password or code to answer, native playback or HLS, pre-caching.

#include "AirPlaySenderFixtures.h"

#include "airplay/AirPlayCredentials.h"
#include "airplay/AirPlaySender.h"
#include "airplay/AirPlaySenderPlayConnection.h"
#include "airplay/AirPlaySenderReverseConnection.h"
#include "base/MVNetworkUtils.h"
#include "base/MVNotifications.h"
#include "base/MVUserDefaults.h"
#include "media/ZRAudioStream.h"
#include "media/ZRHLSMedia.h"
#include "media/ZRSubtitleStream.h"
#include "media/ZRVideoStream.h"
#include "support/TestUtils.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include "core/ReceiverOverIPv6Check.h"

namespace {

using mv::test::AirPlaySenderFixture;
using mv::test::airPlayService;

class AirPlaySenderTest : public AirPlaySenderFixture
{
};

// "ForceIPv6": the receiver, known by its IPv4 address, fetches its link over IPv6.
TEST_F(AirPlaySenderTest, TheReceiverFetchingOverIPv6SteersAndPassesTheFirewallCheck)
{
    const auto sender = makeSender({});
    mv::test::expectTheReceiverFetchingOverIPv6ToCount(*sender);
}

TEST_F(AirPlaySenderTest, AudioCodecFollowsTheSettingsTheModelAndTheMaker)
{
    struct Case
    {
        const char* model;
        const char* manufacturer;
        const char* setting; // a setting turned on, or none
        int codec;
    } cases[] = {
        {"AppleTV5,3", "", nullptr, ZRAudioCodecTypeAC3},
        {"AppleTV6,2", "", nullptr, ZRAudioCodecTypeAC3},
        {"AppleTV3,2", "", nullptr, ZRAudioCodecTypeMP3},
        {"AppleTV5,3", "", "ForceConvertAudioToMP3WhenAirPlay", ZRAudioCodecTypeMP3},
        {"AppleTV3,2", "", "ForceAACWhenAirPlay", ZRAudioCodecTypeAAC},
        {"Roku Ultra", "Roku", nullptr, ZRAudioCodecTypeAC3},
        {"MacBookPro18,1", "", nullptr, ZRAudioCodecTypeAC3},
        {"AFTMM", "Amazon", nullptr, ZRAudioCodecTypeAAC},
        {"AFTMM", "Amazon", "ForceAC3WhenAirPlay", ZRAudioCodecTypeAC3},
    };
    int run = 0;
    for (const Case& c : cases) {
        mv::UserDefaults::resetStandardForTesting(dir.filePath(QStringLiteral("codec%1.json").arg(++run)));
        if (c.setting)
            mv::UserDefaults::standard().setBool(QString::fromLatin1(c.setting), true);
        const AirPlayService service = airPlayService(
            {"model=" + QByteArray(c.model), "manufacturer=" + QByteArray(c.manufacturer)}, 7000);
        EXPECT_EQ(AirPlaySender::audioCodecFor(service), c.codec)
            << c.model << " " << (c.setting ? c.setting : "");
    }
}

TEST_F(AirPlaySenderTest, OnlyAStoredSecretOfThirtyTwoBytesIsGivenToTheConnections)
{
    for (const int size : {31, 32, 33}) {
        const QByteArray secret(size, '\x5a');
        AirPlayCredentials::savePairing(QStringLiteral("58:55:CA:1A:E2:88"), secret);
        const auto sender = AirPlaySender::create(airPlayService({"deviceid=58:55:CA:1A:E2:88"}, 7000));
        ASSERT_TRUE(sender);
        EXPECT_EQ(sender->playConnection()->authSecretData(), size == 32 ? secret : QByteArray()) << size;
    }
    // Neither an address nor a host name: no sender.
    EXPECT_FALSE(AirPlaySender::create(AirPlayService(mv::test::bonjour(QStringLiteral("Nowhere")))));
}

// The HomeKit pairing identifier is the one in the settings: a receiver paired over one network
// interface still knows this computer when the default route moves to another.
TEST_F(AirPlaySenderTest, PairingIdentifierDoesNotFollowTheDefaultRoute)
{
    QTemporaryDir root;
    const auto interface = [&root](const QString& name, const QByteArray& address) {
        QDir().mkpath(root.filePath("sys/class/net/" + name + "/device"));
        QFile file(root.filePath("sys/class/net/" + name + "/address"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(address + '\n');
    };
    interface("wlp2s0", "aa:bb:cc:0d:0e:0f");
    MVNetworkUtils::setSystemRoot(root.path());
    const auto onWifi = AirPlaySender::create(airPlayService({"features=0x0,0x20000"}, 7000));
    QDir(root.filePath("sys/class/net/wlp2s0")).removeRecursively();
    interface("enp3s0", "3c:7c:3f:0a:0b:0c");
    const auto onEthernet = AirPlaySender::create(airPlayService({"features=0x0,0x20000"}, 7000));
    MVNetworkUtils::setSystemRoot(QString());
    ASSERT_TRUE(onWifi && onEthernet);
    ASSERT_TRUE(onWifi->isAirPlay2());
    EXPECT_NE(onWifi->playConnection()->appleDeviceID(), onEthernet->playConnection()->appleDeviceID());
    EXPECT_EQ(onWifi->playConnection()->pairingIdentifier(), MVUserDefaults::deviceID().toUtf8());
    EXPECT_EQ(onEthernet->playConnection()->pairingIdentifier(), MVUserDefaults::deviceID().toUtf8());
}

// A sender made from the discovered record follows it: a receiver that turns its password on is
// asked for a password, not for an on-screen code.
TEST_F(AirPlaySenderTest, FollowsTheDiscoveredRecord)
{
    const auto record = std::make_shared<AirPlayService>(airPlayService({"pw=0"}, 7000));
    const auto sender = AirPlaySender::create(std::shared_ptr<const AirPlayService>(record));
    ASSERT_TRUE(sender);
    sender->setHost(&host);
    senders.push_back(sender);
    EXPECT_FALSE(sender->isDevicePasswordProtected());
    record->updateFromTXTRecord(mv::DnsSdBrowser::parseTxtItems({"pw=1"}));
    EXPECT_TRUE(sender->isDevicePasswordProtected());
    prompt.reset({QStringLiteral("secret")});
    EXPECT_EQ(sender->passwordDistinctFromPrevious({}), QStringLiteral("secret"));
    ASSERT_EQ(prompt.asked.size(), 1);
    EXPECT_TRUE(prompt.asked.first().startsWith("password: ")) << prompt.asked.first().toStdString();
}

TEST_F(AirPlaySenderTest, ReceiverStateReportsEndOrStopTheItem)
{
    struct Case
    {
        const char* state;
        QVariantMap info;
        double position; // the position the receiver reported; 0: none
        QString outcome; // "finished", "stopped", "paused", "playing", "alert" or "" (nothing)
        qint64 length = 100;
        MVDeviceSenderState senderState = MVDeviceSenderStatePlaying;
        const char* before = nullptr; // what the receiver reported first
    } cases[] = {
        {"stopped", {}, 96, "finished"},
        {"stopped", {}, 94, "stopped"},
        // "ended" is the end of the item only where its positions came near the end.
        {"stopped", {{"reason", "ended"}}, 97, "finished"},
        {"stopped", {{"reason", "ended"}}, 10, "stopped"},
        {"stopped", {{"reason", "ended"}}, 60, "stopped", 200, MVDeviceSenderStatePlaying, "playing"},
        {"stopped", {{"userExit", true}}, 99, "stopped"},
        {"stopped", {{"reason", "error"}}, 99, "stopped"},
        {"paused", {}, 10, "paused"},
        {"playing", {}, 10, "playing"},
        {"loading", {}, 10, ""},
        // A channel closed before playback began is a lost connection, whatever the item's length.
        {"stopped", {}, 0, "alert", 3},
        {"stopped", {}, 0, "alert"},
        {"stopped", {}, 0, "alert", 3, MVDeviceSenderStatePresegmenting},
        // A pause comes while the receiver loads; "playing" says it began.
        {"stopped", {}, 0, "alert", 3, MVDeviceSenderStatePlaying, "paused"},
        {"stopped", {}, 2.5, "finished", 3, MVDeviceSenderStatePlaying, "playing"},
        // The end of a short film is no more than its second half: at its start it is a stop.
        {"stopped", {}, 0, "stopped", 3, MVDeviceSenderStatePlaying, "playing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.before ? c.before : "") << " " << c.state << " at "
                                        << c.position << " of " << c.length);
        const auto sender = makeSender({});
        host.item->setState(MVPlaylistItemStateNotPlaying);
        host.item->setLength(c.length);
        sender->setState(c.senderState);
        sender->setCurrentPosition(0);
        if (c.position > 0)
            sender->playbackPositionDidChange(c.position);
        log.calls.clear();
        host.alertInfos.clear();
        finished = 0;
        if (c.before)
            sender->playbackStateDidChange(QString::fromLatin1(c.before), {});
        sender->playbackStateDidChange(QString::fromLatin1(c.state), c.info);
        // A receiver may say it twice (an event, then the closed channel): one end is posted.
        sender->playbackStateDidChange(QString::fromLatin1(c.state), c.info);
        if (c.outcome == "alert")
            mv::test::waitUntil([&] { return !log.starting("host.alert").isEmpty(); },
                                std::chrono::seconds(5));
        QString outcome;
        if (!log.starting("host.alert").isEmpty())
            outcome = "alert";
        else if (finished > 0)
            outcome = "finished";
        else if (log.count("host.stopPlayback") > 0)
            outcome = "stopped";
        else if (host.item->state() == MVPlaylistItemStatePaused)
            outcome = "paused";
        else if (host.item->state() == MVPlaylistItemStatePlaying)
            outcome = "playing";
        EXPECT_EQ(outcome, c.outcome) << c.state << " " << c.position;
        EXPECT_LE(finished, 1);
        sender->setHost(nullptr);
    }
}

// The receiver's events as they arrive on its event channel: whatever a stop says of itself
// (ended, played to the end, an error, no user exit), before playback began it is a failure told
// to the user, never a finished item. A pause does not say playback began; "playing" or a
// position the receiver reported at least a second past the start point handed over does (a
// resume point: the position is that from the hand-over until the receiver reports one). The
// start point echoed back, or a first frame, while the receiver loads is no sign of playback.
// The user's own exit at the receiver is a plain stop.
TEST_F(AirPlaySenderTest, AStopBeforePlaybackBeganIsAFailureWhateverItsReason)
{
    // An AirPlay 2 playbackInfo event at value / timescale.
    const auto at = [](qint64 value, qint64 timescale = 1) {
        return QVariantMap{
            {"type", "playbackInfo"},
            {"info", QVariantMap{{"position", QVariantMap{{"value", value}, {"timescale", timescale}}}}}};
    };
    // A legacy receiver's reply to a /playback-info poll, `count` times: it goes to the play
    // connection, the rest of a row to the event channel (a legacy receiver's "/event" of a stop
    // reports as the AirPlay 2 event does).
    const auto polled = [](const char* position, const char* rate, bool ready, int count = 1) {
        const QByteArray body =
            QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                       "<key>duration</key><real>200</real><key>position</key><real>") +
            position + "</real><key>rate</key><real>" + rate + "</real><key>readyToPlay</key>" +
            (ready ? "<true/>" : "<false/>") + "</dict></plist>";
        return QList<QVariantMap>(count, QVariantMap{{"poll", body}});
    };
    const QVariantMap playing{{"type", "playbackState"}, {"name", "playing"}};
    const QVariantMap paused{{"type", "playbackState"}, {"name", "paused"}};
    const QVariantMap atTen{
        {"type", "playbackInfo"},
        {"info", QVariantMap{{"position", QVariantMap{{"value", 10}, {"timescale", 1}}}}}};
    const auto stopped = [](const QVariantMap& extra) {
        QVariantMap event{{"type", "playbackState"}, {"name", "stopped"}};
        event.insert(extra);
        return event;
    };
    const QVariantMap atSeventy{
        {"type", "playbackInfo"},
        {"info", QVariantMap{{"position", QVariantMap{{"value", 70}, {"timescale", 1}}}}}};
    const QVariantMap playedToEnd{{"type", "notification"}, {"name", "itemPlayedToEnd"}};
    const QVariantMap ended = stopped({{"reason", "ended"}});
    const struct
    {
        const char* name;
        QList<QVariantMap> before;
        QVariantMap stop;
        const char* outcome; // "alert", "finished" or "stopped"
        double start = 0;    // the start point handed over
        qint64 length = 3;
    } cases[] = {
        {"bare", {}, stopped({}), "alert"},
        {"reason ended", {}, stopped({{"reason", "ended"}}), "alert"},
        {"itemPlayedToEnd", {}, playedToEnd, "alert"},
        {"reason error", {}, stopped({{"reason", "error"}}), "alert"},
        {"userExit false", {}, stopped({{"userExit", false}}), "alert"},
        {"paused, then reason ended", {paused}, stopped({{"reason", "ended"}}), "alert"},
        {"paused, then itemPlayedToEnd", {paused}, playedToEnd, "alert"},
        {"userExit true", {}, stopped({{"userExit", true}}), "stopped"},
        {"playing, at 2.5 s, then reason ended",
         {playing, at(5, 2)},
         stopped({{"reason", "ended"}}),
         "finished"},
        {"playing, at 2.5 s, then itemPlayedToEnd", {playing, at(5, 2)}, playedToEnd, "finished"},
        {"playing at the start, then reason ended", {playing}, stopped({{"reason", "ended"}}), "stopped"},
        {"at 10 s, then itemPlayedToEnd", {atTen}, playedToEnd, "finished"},
        {"playing, then reason error", {playing}, stopped({{"reason", "error"}}), "stopped"},
        // An item of 200 s handed over from its start or from a resume point, and stopped before
        // the receiver said it played.
        {"from 0 s, reason ended", {}, stopped({{"reason", "ended"}}), "alert", 0, 200},
        {"from 0 s, itemPlayedToEnd", {}, playedToEnd, "alert", 0, 200},
        {"from 0 s, paused, then reason ended", {paused}, stopped({{"reason", "ended"}}), "alert", 0, 200},
        {"from 0 s, reason error", {}, stopped({{"reason", "error"}}), "alert", 0, 200},
        {"from 0 s, userExit false", {}, stopped({{"userExit", false}}), "alert", 0, 200},
        {"from 60 s, reason ended", {}, stopped({{"reason", "ended"}}), "alert", 60, 200},
        {"from 60 s, itemPlayedToEnd", {}, playedToEnd, "alert", 60, 200},
        {"from 60 s, paused, then reason ended", {paused}, stopped({{"reason", "ended"}}), "alert", 60, 200},
        {"from 60 s, paused, then itemPlayedToEnd", {paused}, playedToEnd, "alert", 60, 200},
        {"from 60 s, reason error", {}, stopped({{"reason", "error"}}), "alert", 60, 200},
        {"from 60 s, userExit false", {}, stopped({{"userExit", false}}), "alert", 60, 200},
        {"from 60 s, userExit true", {}, stopped({{"userExit", true}}), "stopped", 60, 200},
        // Playback began, but the positions never came near the end: the receiver's end is a stop.
        {"from 60 s, playing, then reason ended",
         {playing},
         stopped({{"reason", "ended"}}),
         "stopped",
         60,
         200},
        {"from 60 s, at 70 s, then itemPlayedToEnd", {atSeventy}, playedToEnd, "stopped", 60, 200},
        // The start point echoed back, or a first frame, then the end: playback never began. It
        // began once the receiver said it plays, or its position moved a second past the start.
        {"AirPlay 2, from 60 s, at 60 s, then reason ended", {at(60)}, ended, "alert", 60, 200},
        {"AirPlay 2, from 60 s, at 60 s, then itemPlayedToEnd", {at(60)}, playedToEnd, "alert", 60, 200},
        {"AirPlay 2, from 60 s, at 60.9 s, then itemPlayedToEnd",
         {at(609, 10)},
         playedToEnd,
         "alert",
         60,
         200},
        {"AirPlay 2, from 0 s, at 0.04 s, then reason ended", {at(24, 600)}, ended, "alert", 0, 200},
        // Begun, but 139 s short of the end: a stop, not the end of the item.
        {"AirPlay 2, from 60 s, at 60 s, then at 61 s, then reason ended",
         {at(60), at(61)},
         ended,
         "stopped",
         60,
         200},
        {"legacy, from 60 s, 14 polls at 60 s, rate 0, not ready, then reason ended",
         polled("60", "0", false, 14), ended, "alert", 60, 200},
        {"legacy, from 0 s, a poll at 0.04 s, then reason ended", polled("0.04", "0", true), ended, "alert",
         0, 200},
        {"legacy, from 60 s, polls at 60 s, then at 62 s, then reason ended",
         polled("60", "0", false) + polled("62", "0", true), ended, "stopped", 60, 200},
        {"legacy, from 60 s, a poll at 60 s, rate 1, then reason ended", polled("60", "1", true), ended,
         "stopped", 60, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sender = makeSender({});
        ASSERT_TRUE(sender->reverseConnection());
        host.item->setState(MVPlaylistItemStateNotPlaying);
        host.item->setLength(c.length);
        sender->setState(MVDeviceSenderStatePlaying);
        // As the media road leaves it for the hand-over.
        sender->setCurrentPosition(c.start);
        log.calls.clear();
        host.alertInfos.clear();
        finished = 0;
        for (const QVariantMap& event : c.before) {
            if (event.contains("poll"))
                sender->playConnection()->parsePropertyList(event.value("poll").toByteArray());
            else
                sender->reverseConnection()->handleEvent(event);
        }
        sender->reverseConnection()->handleEvent(c.stop);
        // The closed channel says it again.
        sender->playbackStateDidChange(QStringLiteral("stopped"), {});
        if (QByteArray(c.outcome) == "alert")
            mv::test::waitUntil([&] { return !log.starting("host.alert").isEmpty(); },
                                std::chrono::seconds(5));
        // The item counts as played once the end was posted, whatever came after it.
        std::string outcome;
        if (finished > 0)
            outcome = "finished";
        else if (!log.starting("host.alert").isEmpty())
            outcome = "alert";
        else if (log.count("host.stopPlayback") > 0)
            outcome = "stopped";
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_LE(log.starting("host.alert").size(), 1);
        EXPECT_LE(finished, 1);
        if (outcome == "alert") {
            EXPECT_EQ(log.starting("host.alert").value(0),
                      QStringLiteral("host.alert Lost the connection to Den"));
            EXPECT_TRUE(
                host.alertInfos.value(0).startsWith(QStringLiteral("The receiver closed the connection")));
        }
        sender->setHost(nullptr);
    }
}

// A 4-s film, its last position at 1.5 s: the receiver's "ended" some seconds later finishes it
// only where the receiver was known to play since that position (it said "playing", and no pause
// since). The time played on counts from that position, at most MVDeviceSender::kRunOnLimit: the
// wait below is a lower bound, so the outcome does not depend on how busy the machine is.
TEST_F(AirPlaySenderTest, AnEndAfterTheLastPositionCountsTheTimeKnownPlayedSince)
{
    const struct
    {
        const char* name;
        QStringList before; // states reported before the position, then after it
        bool finished;
    } cases[] = {
        {"playing", {"playing"}, true},
        {"playing, then paused", {"playing", "paused"}, false},
        {"never said it plays", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sender = makeSender({});
        host.item->setLength(4);
        sender->setState(MVDeviceSenderStatePlaying);
        sender->setCurrentPosition(0);
        if (!c.before.isEmpty())
            sender->playbackStateDidChange(c.before.first(), {});
        sender->playbackPositionDidChange(1.5);
        for (const QString& state : c.before.mid(1))
            sender->playbackStateDidChange(state, {});
        log.calls.clear();
        finished = 0;
        mv::test::spinEventLoop(std::chrono::milliseconds(2100));
        sender->playbackStateDidChange(QStringLiteral("stopped"), {{"reason", "ended"}});
        EXPECT_EQ(finished, c.finished ? 1 : 0);
        EXPECT_EQ(log.count("host.stopPlayback"), c.finished ? 0 : 1);
        sender->setHost(nullptr);
    }
}

TEST_F(AirPlaySenderTest, PasswordOrCodeChoice)
{
    const QByteArray verificationOnly = "flags=0x200";
    const QByteArray passcode = "flags=0x8";

    // An unflagged receiver asks through the password window; the first time with the plain text,
    // after a failure with the "incorrect" one.
    auto sender = makeSender({});
    prompt.answers = {"one", "two"};
    EXPECT_EQ(sender->passwordDistinctFromPrevious({}), "one");
    EXPECT_EQ(sender->passwordDistinctFromPrevious({"one"}), "two");
    EXPECT_EQ(prompt.asked,
              QStringList({"password: Den requires a password.",
                           "password: The password was not accepted. Enter the password of Den."}));

    // Only device verification: the code window.
    sender = makeSender({verificationOnly});
    prompt.reset({"4321"});
    EXPECT_EQ(sender->passwordDistinctFromPrevious({}), "4321");
    EXPECT_EQ(prompt.asked, QStringList({"code: Enter the code shown on Den."}));

    // A remembered password is offered once; after it failed the user is asked.
    MVUserDefaults::setAirPlayDevicePasswords({{"127.0.0.1:7000", "remembered"}});
    sender = makeSender({});
    prompt.reset({"typed"});
    EXPECT_EQ(sender->passwordDistinctFromPrevious({}), "remembered");
    EXPECT_TRUE(prompt.asked.isEmpty());
    EXPECT_EQ(sender->passwordDistinctFromPrevious({"remembered"}), "typed");
    EXPECT_EQ(prompt.asked.size(), 1);
    MVUserDefaults::setAirPlayDevicePasswords({});

    // A passcode receiver: the code is answered again to a second connection, but never after a
    // new "/pair-pin-start" (the receiver shows a new code), even when the connection did not
    // count the first one.
    sender = makeSender({passcode});
    prompt.reset({"1111", "2222"});
    EXPECT_EQ(sender->passwordDistinctFromPrevious({}), "1111");
    sender->playConnectionEstablished();
    EXPECT_EQ(sender->passwordDistinctFromPrevious({}), "1111");
    sender->playConnection()->setState(AirPlayConnectionStatePairingStarted);
    EXPECT_EQ(sender->passwordDistinctFromPrevious({}), "2222");
    EXPECT_EQ(prompt.asked,
              QStringList({"code: Enter the code shown on Den.",
                           "code: The code was not accepted. Enter the code now shown on Den."}));

    // An unflagged receiver whose password failed is not sent it again without asking.
    sender = makeSender({});
    prompt.reset({"wrong", "right"});
    EXPECT_EQ(sender->passwordDistinctFromPrevious({}), "wrong");
    EXPECT_EQ(sender->passwordDistinctFromPrevious({}), "right");

    // Cancel stops the stream.
    sender = makeSender({});
    prompt.reset({});
    log.calls.clear();
    EXPECT_EQ(sender->passwordDistinctFromPrevious({}), std::nullopt);
    EXPECT_EQ(log.count("host.stopPlayback"), 1);

    // The stream stopped while the window was open: nothing is answered.
    sender = makeSender({});
    prompt.reset({"late"});
    prompt.during = [&sender] { sender->stopPlayback(); };
    EXPECT_EQ(sender->passwordDistinctFromPrevious({}), std::nullopt);
    prompt.during = nullptr;

    // Answers in a row without getting through are capped: then an alert, and the stream ends.
    sender = makeSender({verificationOnly});
    prompt.reset({});
    for (int i = 0; i < AirPlaySender::kMaxPasswordAttempts; ++i)
        prompt.answers << QString::number(i);
    QStringList previous;
    for (int i = 0; i < AirPlaySender::kMaxPasswordAttempts; ++i)
        previous << *sender->passwordDistinctFromPrevious(previous);
    log.calls.clear();
    EXPECT_EQ(sender->passwordDistinctFromPrevious(previous), std::nullopt);
    EXPECT_EQ(log.starting("host.alert"), QStringList({"host.alert Could not connect to Den"}));
    EXPECT_EQ(prompt.asked.size(), AirPlaySender::kMaxPasswordAttempts);
}

TEST_F(AirPlaySenderTest, NativePlaybackOrHls)
{
    struct Case
    {
        const char* name;
        const char* file;
        const char* video; // codec; none for an audio file
        int height;
        const char* audio;
        bool subtitle;
        qint64 quality; // StreamingQuality
        int audioChoice;
        const char* manufacturer;
        bool native;
    } cases[] = {
        {"mp4", "Film.MP4", "h264", 1080, "aac", false, -1, -1, "", true},
        {"mkv", "Film.mkv", "h264", 1080, "aac", false, -1, -1, "", false},
        {"subtitle", "Film.mp4", "h264", 1080, "aac", true, -1, -1, "", false},
        {"2160 auto", "Film.mp4", "h264", 2160, "aac", false, -1, -1, "", false},
        {"2160 fixed", "Film.mp4", "h264", 2160, "aac", false, 1080, -1, "", true},
        {"Roku", "Film.mp4", "h264", 1080, "aac", false, -1, -1, "Roku", false},
        {"track 0", "Film.mp4", "h264", 1080, "aac", false, -1, 0, "", true},
        {"track 1", "Film.mp4", "h264", 1080, "aac", false, -1, 1, "", false},
        {"hevc", "Film.mov", "hevc", 1080, "aac", false, -1, -1, "", true},
        {"vp9", "Film.mp4", "vp9", 1080, "aac", false, -1, -1, "", false},
        {"alac", "Song.m4a", nullptr, 0, "alac", false, -1, -1, "", true},
        {"ac3", "Film.mp4", "h264", 1080, "ac3", false, -1, -1, "", false},
    };
    for (const Case& c : cases) {
        mv::UserDefaults::standard().setInteger(QStringLiteral("StreamingQuality"), c.quality);
        const auto sender = makeSender({"manufacturer=" + QByteArray(c.manufacturer)});
        auto media = std::make_shared<ZRHLSMedia>("/films/" + QString::fromLatin1(c.file));
        ZRHLSMedia::StreamList streams;
        if (c.video) {
            auto video = std::make_shared<ZRVideoStream>(0, 0);
            video->setCodec(c.video);
            video->setHeight(c.height);
            streams << video;
        }
        auto audio = std::make_shared<ZRAudioStream>(1, 0);
        audio->setCodec(c.audio);
        streams << audio;
        if (c.subtitle)
            streams << std::make_shared<ZRSubtitleStream>(2, 0);
        media->setStreams(streams);
        sender->setStreamingMedia(media);
        host.item->setSelectedAudioID(c.audioChoice);
        EXPECT_EQ(sender->canPlayNatively(), c.native) << c.name;
        sender->setHost(nullptr);
    }
}

TEST_F(AirPlaySenderTest, PrecachingNeverWaitsForSegmentsPastTheEnd)
{
    struct Case
    {
        double position;
        int segments;
    } cases[] = {{0, 6}, {50, 6}, {90, 2}, {99.9, 1}, {100, 0}, {130, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(AirPlaySender::segmentsToPrecache(c.position, 5, 30, 100), c.segments) << c.position;
}

TEST_F(AirPlaySenderTest, PositionsWhileCachingForASeekShowTheTarget)
{
    const auto sender = makeSender({});
    sender->setState(MVDeviceSenderStatePlaying);
    sender->playbackPositionDidChange(12);
    sender->setSeekPosition(40);
    sender->setCachingInProgress(true);
    sender->playbackPositionDidChange(13);
    EXPECT_EQ(positions, QList<double>({12, 40}));
    EXPECT_EQ(sender->currentPosition(), 13);

    // Mirroring shows no position; the live stream's URL is the root for Roku-made receivers.
    sender->setMirroring(true);
    sender->playbackPositionDidChange(14);
    EXPECT_EQ(positions.size(), 2);
    sender->setMirroring(false);
    EXPECT_EQ(AirPlaySender::mirroringURL("10.0.0.2", 8080, "/S", "Roku"), "http://10.0.0.2:8080/S/");
    EXPECT_EQ(AirPlaySender::mirroringURL("10.0.0.2", 8080, "/S", "Acme"),
              "http://10.0.0.2:8080/S/livestream.m3u8");
}

} // namespace
