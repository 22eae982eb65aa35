/*
 * Checks how MVDeviceSender, the base sender used for streaming and screen mirroring, behaves when
 * driven through FakeDeviceSender and FakeSenderHost. Both fakes write every call they forward
 * into a shared CallLog, and most tests compare that log with the strings they expect. The fixture
 * gives each test its own settings file and English strings, so localized alert and status text
 * can be compared word for word. The tests feed positions, lengths, seeks and caching counts into
 * a sender and then check its end-of-playback judgement, the resume point it stores, its status
 * text, its button actions, its operation queues, its analytics events, its firewall check and the
 * end of its mirroring capture.
 */
#include "core/MVDeviceSender.h"

#include "base/Localizer.h"
#include "base/MVFileManagerAdditions.h"
#include "base/MVNotifications.h"
#include "base/MVUserDefaults.h"
#include "media/MVAudioManager.h"
#include "media/ZRHLSMedia.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/OperationQueue.h"
#include "platform/UserDefaults.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <optional>

#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <thread>

#include "core/SenderFakes.h"
#include "media/CaptureStandIns.h"
#include "media/MediaFixtures.h"
#include "support/PulseTestServer.h"
#include "support/TestUtils.h"

using mv::test::CallLog;
using mv::test::FakeDeviceSender;
using mv::test::FakeSenderHost;

namespace {

// Every test builds its senders through this fixture, so they all share one CallLog and one host.
// That is how each test sees what a sender forwarded to the controller or its view.
class MVDeviceSenderTest : public ::testing::Test
{
protected:
    // Points the standard UserDefaults at a file inside the temporary directory, so settings that
    // tests write never reach the user's real settings. It also sets English as the language,
    // because expected strings such as "Caching…" and the alert titles are English.
    void SetUp() override
    {
        mv::UserDefaults::resetStandardForTesting(m_dir.filePath(QStringLiteral("settings.json")));
        Localizer::setPreferredLanguagesForTesting({QStringLiteral("en")});
    }
    // Undoes both overrides, so no later test starts with this test's language or settings file.
    void TearDown() override
    {
        Localizer::resetForTesting();
        mv::UserDefaults::resetStandardForTesting();
    }

    // Makes the new sender the host's current one. Tests later set host.current to null to act out
    // a sender that has been replaced, and actions from such a sender must not stop the stream
    // that is running.
    std::shared_ptr<FakeDeviceSender> makeSender(MVDeviceType type = MVDeviceTypeChromecast)
    {
        auto sender = std::make_shared<FakeDeviceSender>(log, type, QStringLiteral("Living Room"));
        sender->setHost(&host);
        host.current = sender.get();
        return sender;
    }

    // Owns the settings file used in SetUp and removes it when the fixture is destroyed.
    QTemporaryDir m_dir;
    // Receives one string per forwarded call, for example "view.status Hello [hides]" or
    // "host.stopPlayback".
    CallLog log;
    // Must be declared after log: members are initialized in declaration order, and host keeps the
    // log it is given.
    FakeSenderHost host{log};
};

// The plain MVDeviceSender knows no device. It answers fixed defaults, and its play, seek, volume
// and mirroring calls change neither its state nor its position. It also forwards nothing, because
// the CallLog stays empty.
TEST_F(MVDeviceSenderTest, BaseAnswersTheDefaultsAndItsDeviceOperationsDoNothing)
{
    auto sender = std::make_shared<MVDeviceSender>();
    sender->setHost(&host);
    EXPECT_EQ(sender->deviceType(), MVDeviceTypeNone);
    EXPECT_EQ(sender->deviceFriendlyName(), "Unknown");
    EXPECT_EQ(sender->deviceModel(), "Unknown");
    EXPECT_EQ(sender->maxSupportedQuality(), 1080);
    EXPECT_EQ(sender->supportedAudioCodecType(), 0);
    EXPECT_TRUE(sender->isMirroringWithoutAudio());
    EXPECT_TRUE(sender->allowsVolumeControl());
    EXPECT_FALSE(sender->isDLNA());
    EXPECT_FALSE(sender->isDevicePasswordProtected());
    EXPECT_EQ(sender->protocolName(), "roku_ecp");

    // Initial state.
    EXPECT_EQ(sender->state(), MVDeviceSenderStateIdle);
    EXPECT_EQ(sender->currentPosition(), 0);
    EXPECT_EQ(sender->seekPosition(), -1.0);
    EXPECT_EQ(sender->quality(), -1);
    EXPECT_FALSE(sender->isMirroring());
    EXPECT_FALSE(sender->isNativePlaybackActive());
    EXPECT_FALSE(sender->isCachingInProgress());
    EXPECT_EQ(sender->sessionDuration(), 0);
    EXPECT_EQ(sender->captureScreen(), nullptr);
    EXPECT_EQ(sender->getInfoQueue(), nullptr);

    // Device operations are sent to a sender that has a host. An empty log afterwards therefore
    // shows that the base class forwards none of them.
    sender->play(QUrl::fromLocalFile(QStringLiteral("/tmp/a.mkv")), 12.0f);
    sender->togglePlayPause();
    sender->setVolume(50);
    sender->setMute(true);
    sender->seek(30);
    sender->startMirroring();
    sender->stopMirroring();
    sender->stopPlayback();
    EXPECT_EQ(sender->state(), MVDeviceSenderStateIdle);
    EXPECT_EQ(sender->currentPosition(), 0);
    EXPECT_TRUE(log.calls.isEmpty()) << log.calls.join(u'\n').toStdString();
}

// Each device type maps to its own protocol name. Roku shares "roku_ecp" with the base sender's
// default.
TEST_F(MVDeviceSenderTest, ProtocolNameFollowsTheDeviceType)
{
    const struct
    {
        MVDeviceType type;
        const char* name;
    } cases[] = {{MVDeviceTypeAirPlay, "airplay"},
                 {MVDeviceTypeChromecast, "chromecast"},
                 {MVDeviceTypeDlna, "dlna"},
                 {MVDeviceTypeRoku, "roku_ecp"}};
    for (const auto& c : cases)
        EXPECT_EQ(makeSender(c.type)->protocolName(), c.name);
}

// A state is announced only when it differs from the playing item's current one. The notification
// carries the sender as its object and the item under MVUserInfoKeyItem. With no playing item,
// nothing is posted.
TEST_F(MVDeviceSenderTest, PlayingItemStateIsAnnouncedOnlyWhenItChanges)
{
    auto sender = makeSender();
    host.item = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(QStringLiteral("/tmp/a.mkv")));
    host.item->setState(MVPlaylistItemStatePlaying);
    std::vector<mv::Notification> posted;
    auto token = mv::NotificationCenter::defaultCenter().addObserver(
        MVNotificationPlayingItemStateDidChange, nullptr,
        [&](const mv::Notification& n) { posted.push_back(n); });

    // The item is already Playing, so reporting Playing again must post nothing.
    sender->notePlayingItemStateChanged(MVPlaylistItemStatePlaying);
    EXPECT_TRUE(posted.empty());

    // A real change writes the new state into the item before the notification goes out, so
    // observers read Paused.
    sender->notePlayingItemStateChanged(MVPlaylistItemStatePaused);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(host.item->state(), MVPlaylistItemStatePaused);
    EXPECT_EQ(posted[0].object, sender.get());
    EXPECT_EQ(posted[0].userInfo.value(MVUserInfoKeyItem).value<PlaylistItemPtr>(), host.item);

    host.item = nullptr; // mirroring: no item, nothing to note
    sender->notePlayingItemStateChanged(MVPlaylistItemStatePlaying);
    EXPECT_EQ(posted.size(), 1u);
}

// The probed duration of the streaming media is copied into the playing item only when the item's
// file is the one being streamed. For the file 125.9 is truncated to 125, and one
// MVNotificationMediaDurationDidChange is posted for this sender.
TEST_F(MVDeviceSenderTest, DurationIsTakenOnlyForTheStreamedFile)
{
    auto sender = makeSender();
    int durationNotes = 0;
    auto token = mv::NotificationCenter::defaultCenter().addObserver(
        MVNotificationMediaDurationDidChange, sender.get(),
        [&](const mv::Notification&) { ++durationNotes; });
    auto media = std::make_shared<ZRHLSMedia>(QStringLiteral("/media/film.mkv"));
    media->setDuration(125.9f);
    sender->setStreamingMedia(media);

    // The item's path differs from the media path, so its length stays 0 and nothing is posted.
    host.item = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(QStringLiteral("/media/other.mkv")));
    sender->updatePlayingItemDurationIfNeeded();
    EXPECT_EQ(host.item->length(), 0);
    EXPECT_EQ(durationNotes, 0);

    host.item = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(QStringLiteral("/media/film.mkv")));
    sender->updatePlayingItemDurationIfNeeded();
    EXPECT_EQ(host.item->length(), 125);
    EXPECT_EQ(durationNotes, 1);
}

// The stored stop point is the position truncated to whole seconds (42.7 gives 42) and clamped to
// the item's length (150 of 100 gives 100). Negative, NaN and infinite positions store 0. A length
// of 0 means unknown, so 30 is stored without clamping.
TEST_F(MVDeviceSenderTest, StoppedPositionIsWholeSecondsWithinTheItemsLength)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct
    {
        double position;
        int length;
        int expected;
    } cases[] = {{42.7, 100, 42},
                 {-3.0, 100, 0},
                 {nan, 100, 0},
                 {150.0, 100, 100},
                 {std::numeric_limits<double>::infinity(), 100, 0},
                 {30.0, 0, 30}};
    auto sender = makeSender();
    for (const auto& c : cases) {
        host.item = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(QStringLiteral("/tmp/a.mkv")));
        host.item->setLength(c.length);
        // Seeds a value that no case expects, so every case must overwrite it.
        host.item->setLastStoppedTime(-77);
        sender->setCurrentPosition(c.position);
        sender->saveStoppedPositionInPlayingItem();
        EXPECT_EQ(host.item->lastStoppedTime(), c.expected) << c.position << " of " << c.length;
    }
}

// The end of an item is its last 5 s, but never more than half of it: a short film stopped by its
// receiver early on has not finished, one whose positions came into its second half at the end
// has (a receiver that reports once a second may report last a second or two before the end).
TEST_F(MVDeviceSenderTest, TheEndOfAShortFilmIsNeverTheWholeFilm)
{
    // Only the final position of each case differs between neighbours that pass and fail. For a
    // 200-s film, 196.1 is the end and 195.9 is not, so the boundary lies between them.
    const struct
    {
        int length;
        std::vector<double> positions;
        bool finished;
    } cases[] = {
        {4, {1.2}, false},     {4, {1.2, 2.4}, false},    {4, {1.2, 2.4, 3.1}, true},
        {2, {1.1}, false},     {2, {1.1, 2.0}, true},     {6, {1.5, 3.9}, false},
        {6, {1.5, 4.2}, true}, {200, {61, 195.9}, false}, {200, {61, 196.1}, true},
    };
    auto sender = makeSender();
    // The end-of-playback rules are tested with resume tracking on.
    sender->tracksResumePoint = true;
    host.item = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(QStringLiteral("/tmp/a.mkv")));
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << " s, last at " << c.positions.back());
        host.item->setLength(c.length);
        host.item->setLastStoppedTime(0);
        // play() starts a new playback, so positions from the previous case do not count toward
        // this one.
        sender->play(host.item->URL(), 0);
        for (const double position : c.positions)
            sender->setCurrentPosition(position);
        EXPECT_EQ(sender->hasPlayedToTheEnd(), c.finished);
        // Whatever the length, the end margin stays shorter than the item, so a single early
        // report can never count as the end.
        EXPECT_LT(MVDeviceSender::endMarginForLength(c.length), double(c.length));
    }
}

// The user seeks into the end and the receiver plays it out before any position shows the seek
// taken: finished. A seek elsewhere followed by the receiver's end is a stop, and so is a seek
// back out of the end.
TEST_F(MVDeviceSenderTest, ASeekIntoTheEndThatTheReceiverPlaysOutFinishes)
{
    // Each case starts at 12 s of a 60-s item and then applies its seeks with no position report
    // following them.
    const struct
    {
        const char* name;
        std::vector<double> seeks;
        bool finished;
    } cases[] = {
        {"into the last second", {59.3}, true},
        {"into the end margin", {56.5}, true},
        {"to the middle", {30}, false},
        {"into the end, then back", {59.3, 20}, false},
    };
    auto sender = makeSender();
    sender->tracksResumePoint = true;
    host.item = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(QStringLiteral("/tmp/a.mkv")));
    host.item->setLength(60);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.item->setLastStoppedTime(0);
        sender->play(host.item->URL(), 0);
        sender->setCurrentPosition(12);
        for (const double seek : c.seeks)
            sender->noteUserSeek(seek);
        EXPECT_EQ(sender->hasPlayedToTheEnd(), c.finished);
    }
}

// The receiver ends while its answers are late or missing: the last position plus the time it is
// known to have played on (at most kRunOnLimit) is where it ended. A short film played out
// finishes; a stop in a film's first half, an early end and a receiver silent for long do not.
TEST_F(MVDeviceSenderTest, TheEndIsJudgedWhereTheReceiverPlayedOnTo)
{
    // hasPlayedToTheEnd takes the seconds the receiver is known to have played on since its last
    // report. Those seconds are added to the last position, up to the run-on limit, before the end
    // is judged.
    const struct
    {
        const char* name;
        int length;
        std::vector<double> positions;
        double runOn;
        bool finished;
        // The default of 0 means the item stores no resume point. The cases that give one test a
        // receiver that ignores it and starts at 0.
        int stored = 0; // the item's stored point, where the receiver does not start (a Roku player at 0)
        // The start offset passed to play(). A position equal to it is only the start echoed back,
        // not playback.
        float start = 0;
    } cases[] = {
        {"2-s film, one report at 1.1", 2, {1.1}, 0.9, true},
        {"2-s film, one report at 0.6", 2, {0.6}, 1.4, true},
        {"3-s film, one report at 0.9", 3, {0.9}, 2.1, true},
        {"4-s film, stopped in its first half", 4, {0.9}, 0.5, false},
        {"4-s film, no time played on", 4, {1.2}, 0, false},
        {"20-s film, late answers near the end", 20, {5, 10, 14}, 3.5, true},
        {"20-s film, silent from 5 s", 20, {5}, 15, false},
        {"60-s film, early end while loading", 60, {0}, 4, false},
        {"60-s film, stop halfway", 60, {12, 30}, 1, false},
        {"a run-on that is no number", 20, {14}, std::nan(""), false},
        // Playback began from 0, not from the stored point: where it ended is not near the end.
        {"62-s film stored at 57, started from 0, ended 2 s later", 62, {0.5}, 2, false, 57},
        // Started inside the end: the start echoed back is no playback, and no end either.
        {"60-s film started at 56, only its start echoed", 60, {56.4}, 0, false, 0, 56},
        {"60-s film started at 56, its start echoed, ended at once", 60, {56.4}, 0.5, false, 0, 56},
        {"60-s film started at 56, played on to 57.6", 60, {56.4, 57.6}, 0, true, 0, 56},
    };
    auto sender = makeSender();
    sender->tracksResumePoint = true;
    host.item = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(QStringLiteral("/tmp/a.mkv")));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.item->setLength(c.length);
        host.item->setLastStoppedTime(c.stored);
        sender->play(host.item->URL(), c.start);
        for (const double position : c.positions)
            sender->setCurrentPosition(position);
        EXPECT_EQ(sender->hasPlayedToTheEnd(c.runOn), c.finished);
    }
    // A sender that asks seldom counts more of the run-on, but never past kMaxRunOnLimit.
    const struct
    {
        double last, runOn, limit;
        bool finished;
    } limits[] = {{10, 7, MVDeviceSender::kRunOnLimit, false}, {10, 7, 12, true}, {30, 30, 1000, false}};
    for (const auto& c : limits) {
        SCOPED_TRACE(testing::Message() << c.last << " + " << c.runOn << " of at most " << c.limit);
        // The item length follows the case: 20 s for the case at 10 s and 50 s for the case at 30
        // s, so each sum is judged against its own item.
        host.item->setLength(c.last == 10 ? 20 : 50);
        host.item->setLastStoppedTime(0);
        sender->play(host.item->URL(), 0);
        sender->setCurrentPosition(c.last);
        EXPECT_EQ(sender->hasPlayedToTheEnd(c.runOn, c.limit), c.finished);
    }
}

// The receiver's own length for our item corrects the probed one either way, so the end is judged
// on it; nonsense leaves the item's length as it was.
TEST_F(MVDeviceSenderTest, TheReceiversOwnLengthCorrectsTheItemsLength)
{
    // correctPlayingItemLength returns true only when the stored whole-second length changes.
    // 192.6 becomes 192 and returns true; 192.2 also gives 192, so it returns false.
    auto sender = makeSender();
    sender->tracksResumePoint = true;
    host.item = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(QStringLiteral("/tmp/a.mp3")));
    host.item->setLastStoppedTime(0);
    host.item->setLength(200);
    sender->play(host.item->URL(), 0);
    EXPECT_TRUE(sender->correctPlayingItemLength(192.6));
    EXPECT_EQ(host.item->length(), 192);
    EXPECT_FALSE(sender->correctPlayingItemLength(192.2));
    // A longer receiver length is accepted too, not only a shorter one.
    EXPECT_TRUE(sender->correctPlayingItemLength(205));
    EXPECT_EQ(host.item->length(), 205);

    // A 300-s file probed at 1243 s, played to its last seconds: finished on the reported length.
    host.item->setLength(1243);
    sender->play(host.item->URL(), 0);
    sender->setCurrentPosition(120);
    sender->setCurrentPosition(297);
    // Against the probed 1243 s, 297 is far from the end. Once the receiver reports 300.4 (stored
    // as 300), the same position counts as the end.
    EXPECT_FALSE(sender->hasPlayedToTheEnd());
    EXPECT_TRUE(sender->correctPlayingItemLength(300.4));
    EXPECT_TRUE(sender->hasPlayedToTheEnd());
    // Zero, negative, absurdly large and NaN lengths are refused and leave 300 in place.
    for (const double nonsense : {0.0, -5.0, 1e12, std::nan("")}) {
        EXPECT_FALSE(sender->correctPlayingItemLength(nonsense));
        EXPECT_EQ(host.item->length(), 300);
    }
    // The probe's duration, which the sender hands on as the stream goes, no longer overrides it.
    auto media = std::make_shared<ZRHLSMedia>(QStringLiteral("/tmp/a.mp3"));
    media->setDuration(1243);
    sender->setStreamingMedia(media);
    // Once the receiver has given a length, the probe's 1243 no longer overwrites it.
    sender->updatePlayingItemDurationIfNeeded();
    EXPECT_EQ(host.item->length(), 300);
    // A new stream goes by the probe again until its receiver reports.
    sender->play(host.item->URL(), 0);
    sender->updatePlayingItemDurationIfNeeded();
    EXPECT_EQ(host.item->length(), 1243);
}

// A receiver's length is evidence, not truth: where the receiver plays our item is a place in it
// whatever any length said. A position past the receiver's length refutes that length; one far
// from the probe counts only once what the receiver plays agrees with it. The user's stop stores
// where playback was; an end is judged on the length that holds.
TEST_F(MVDeviceSenderTest, NoLengthCostsTheUserThePlaceWherePlaybackWas)
{
    // Picks which of the sender's end judgements, or a stop, closes each case.
    enum Ending
    {
        Stop,
        PlainEnd,
        ReceiverClosed,
        ReceiverSaidEnded
    };
    // A report: a position, or the receiver's length (negative: its magnitude).
    const auto L = [](double seconds) { return -seconds; };
    const struct
    {
        const char* name;
        int probed;
        float start;
        std::vector<double> reports;
        Ending ending;
        bool finished;
        int stored; // the stored point after a stop
        int length; // the item's length at the end (-1: not checked)
    } cases[] = {
        {"length 100 of 200, plays on to 150, stop",
         200,
         60,
         {L(100), 61, L(100), 97, L(100), 99.5, L(100), 120, L(100), 150},
         Stop,
         false,
         150,
         200},
        {"length 100 of 200, played out",
         200,
         60,
         {L(100), 61, L(100), 97, 99.5, L(100), 120, L(100), 150, 190, 198.2},
         PlainEnd,
         true,
         -1,
         200},
        {"length 1 of 200, plays 60 to 64, stop",
         200,
         60,
         {L(1), 60.3, 61, L(1), 62, 64},
         Stop,
         false,
         64,
         200},
        {"a length just past the resumed point, plays on past it, stop",
         200,
         60,
         {61, L(62.5), 62, L(62.5), 63},
         Stop,
         false,
         63,
         200},
        {"a week for 200, played to 199, the receiver said it ended",
         200,
         0,
         {L(604800), 10, L(604800), 100, 199},
         ReceiverSaidEnded,
         true,
         -1,
         -1},
        {"a length just past the resumed point, the receiver closes at it",
         200,
         60,
         {61, L(62.5), 62, L(62.5)},
         ReceiverClosed,
         true,
         -1,
         200},
        {"a shorter length that a position before its end showed, closed before it",
         200,
         60,
         {61, L(70)},
         ReceiverClosed,
         false,
         -1,
         70},
        {"8 s short of the probe, played to the receiver's end",
         200,
         0,
         {L(192), 10, 100, 188, 191.2},
         PlainEnd,
         true,
         -1,
         192},
        {"8 s short of the probe, stop halfway", 200, 0, {L(192), 61, 100}, Stop, false, 100, 192},
        {"VBR, probed 4 times too long, played out", 1243, 0, {L(300), 2, 150, 297}, PlainEnd, true, -1, 300},
        {"VBR, probed 4 times too long, stop halfway", 1243, 0, {L(300), 2, 150}, Stop, false, 150, 300},
        {"probed too short, the receiver's length shown past it",
         100,
         0,
         {L(400), 50, 150},
         Stop,
         false,
         150,
         400},
        {"past the probe with no longer length: moves nothing", 200, 0, {150, 250}, Stop, false, 150, 200},
    };
    // As an example, in the last case positions 150 and 250 arrive for a 200-s item. 250 lies past
    // the length and no longer length supports it, so the stop stores 150 and the length stays
    // 200.
    auto sender = makeSender();
    sender->tracksResumePoint = true;
    host.item = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(QStringLiteral("/tmp/a.mkv")));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.item->setLength(c.probed);
        // Each case resumes from its start, so its stored point before any stop equals that start.
        host.item->setLastStoppedTime(int(c.start));
        sender->play(host.item->URL(), c.start);
        for (const double report : c.reports) {
            // Negative entries are length reports; the others are positions.
            if (report < 0)
                sender->correctPlayingItemLength(-report);
            else
                sender->setCurrentPosition(report);
        }
        switch (c.ending) {
        case Stop:
            sender->saveStoppedPositionInPlayingItem();
            EXPECT_EQ(host.item->lastStoppedTime(), c.stored);
            break;
        case PlainEnd:
            // Each judgement is given a small run-on, because a plain end, a closed receiver and a
            // receiver that says it ended are each judged with some time played after the last
            // report.
            EXPECT_EQ(sender->hasPlayedToTheEnd(0.5), c.finished);
            break;
        case ReceiverClosed:
            EXPECT_EQ(sender->hasPlayedToTheReceiversEnd(0.3), c.finished);
            break;
        case ReceiverSaidEnded:
            EXPECT_EQ(sender->hasPlayedOutAsTheReceiverSaid(1.0), c.finished);
            break;
        }
        // A length of -1 skips this check, for the case whose receiver claims a week.
        if (c.length >= 0) {
            EXPECT_EQ(host.item->length(), c.length);
        }
    }
}

// Outside caching, progress goes to the view's general progress (3 of 8 gives 0.375). While
// caching, it goes to cachingProgress. A count of 0 to pre-cache reports nothing, and 12 of 8 is
// clamped to 1.
TEST_F(MVDeviceSenderTest, CachingProgressGoesToTheCachingTextOnlyWhileCaching)
{
    auto sender = makeSender();
    sender->setSegmentCounts(3, 8);
    sender->noteCachingProgressChanged();
    sender->setCachingInProgress(true);
    sender->noteCachingProgressChanged();
    sender->setSegmentCounts(0, 0); // unknown duration: nothing to pre-cache, nothing to report
    sender->noteCachingProgressChanged();
    sender->setSegmentCounts(12, 8); // more made than asked for: never beyond done
    sender->noteCachingProgressChanged();
    EXPECT_EQ(log.calls,
              QStringList({"view.progress 0.375", "view.cachingProgress 0.375", "view.cachingProgress 1"}));
}

// The percentage is rounded, so 3 of 8 (37.5%) shows 38% and 9 of 8 shows 100%. With nothing
// counted, only "Caching…" is shown, and outside caching no status is set.
TEST_F(MVDeviceSenderTest, CachingTextShowsThePercentageWhenSegmentsAreCounted)
{
    const struct
    {
        bool caching;
        int precached;
        int toPrecache;
        const char* expected; // nullptr: nothing shown
    } cases[] = {
        {false, 3, 8, nullptr},
        {true, 0, 0, "view.status Caching…"},
        {true, 3, 8, "view.status Caching… 38%"},
        {true, 0, 8, "view.status Caching… 0%"},
        {true, 9, 8, "view.status Caching… 100%"},
    };
    auto sender = makeSender();
    for (const auto& c : cases) {
        log.calls.clear();
        sender->setCachingInProgress(c.caching);
        sender->setSegmentCounts(c.precached, c.toPrecache);
        sender->updateStatusTextToCachingIfNeeded();
        if (c.expected)
            EXPECT_EQ(log.calls, QStringList{QString::fromUtf8(c.expected)})
                << c.precached << "/" << c.toPrecache;
        else
            EXPECT_TRUE(log.calls.isEmpty());
    }
}

// Each request shows its text at once. Only the latest request keeps a pending fallback to the
// caching text, so exactly one "Caching… 38%" appears after the short delay.
TEST_F(MVDeviceSenderTest, TwoFallbackRequestsLeaveOnePending)
{
    auto sender = makeSender();
    sender->setCachingInProgress(true);
    sender->setSegmentCounts(3, 8);
    // A short fallback delay keeps the wait below inexpensive.
    sender->setCachingFallbackDelay(20);

    sender->updateStatusTextAndFallbackToCaching(QStringLiteral("Paused"), true);
    sender->updateStatusTextAndFallbackToCaching(QStringLiteral("Playing"), true);
    EXPECT_EQ(sender->pendingCachingFallbackCount(), 1);
    EXPECT_EQ(log.starting("view.status"),
              QStringList({"view.status Paused [hides]", "view.status Playing [hides]"}));

    ASSERT_TRUE(
        mv::test::waitUntil([&] { return log.count(QStringLiteral("view.status Caching… 38%")) > 0; }));
    EXPECT_EQ(sender->pendingCachingFallbackCount(), 0);
    EXPECT_EQ(log.count(QStringLiteral("view.status Caching… 38%")), 1);

    // Without fallback a pending one is dropped as well.
    sender->updateStatusTextAndFallbackToCaching(QStringLiteral("Seeking"), true);
    // Passing false shows the text and drops the fallback that is still pending.
    sender->updateStatusTextAndFallbackToCaching(QStringLiteral("Done"), false);
    EXPECT_EQ(sender->pendingCachingFallbackCount(), 0);

    // A sender that goes away takes its pending fallback with it.
    sender->updateStatusTextAndFallbackToCaching(QStringLiteral("Paused"), true);
    EXPECT_EQ(sender->pendingCachingFallbackCount(), 1);
    // The sender is cleared from the host first, so releasing it leaves the host pointing at
    // nothing.
    host.current = nullptr;
    sender.reset();
    // The event loop runs past the delay. The count stays at 1 because the released sender's
    // fallback never fires.
    mv::test::spinEventLoop(std::chrono::milliseconds(50));
    EXPECT_EQ(log.count(QStringLiteral("view.status Caching… 38%")), 1);
}

// Each hook turns into one view call. didStartPlayback passes the current position, 61.5. Subtitle
// counts of 1 of 4 report 0.25 as general progress, while 0 of 0 reports nothing.
TEST_F(MVDeviceSenderTest, UserInterfaceHooksForwardToTheMainView)
{
    auto sender = makeSender();
    sender->setCurrentPosition(61.5);
    sender->willStartCaching();
    sender->updateCachingProgress(0.5);
    sender->didFinishCaching();
    sender->updateStatusText(QStringLiteral("Hello"));
    sender->didStartPlayback();
    sender->didStartMirroring();
    sender->setSubtitleCounts(1, 4);
    sender->noteSubtitlesConversionProgressChanged();
    sender->setSubtitleCounts(0, 0);
    sender->noteSubtitlesConversionProgressChanged();
    EXPECT_EQ(log.calls, QStringList({"view.willStartCaching", "view.cachingProgress 0.5",
                                      "view.didFinishCaching", "view.status Hello [hides]",
                                      "view.streamingUI 61.5", "view.mirroringUI", "view.progress 0.25"}));

    // Without a controller nothing is forwarded (and nothing breaks).
    log.calls.clear();
    // With no host, the hooks, cancelStreaming and the disk-space alert all log nothing.
    sender->setHost(nullptr);
    sender->didStartPlayback();
    sender->cancelStreaming();
    sender->runAlertNotEnoughDiskSpaceToPresegmentMedia();
    EXPECT_TRUE(log.calls.isEmpty());
}

// The stored button actions refer to the sender without keeping it alive. A null skip action means
// the view gets no skip button.
TEST_F(MVDeviceSenderTest, ButtonActionsHoldTheSenderWeakly)
{
    auto sender = makeSender();
    sender->willStartPhaseWithTitle(QStringLiteral("Preparing"), 1, &MVDeviceSender::cancelStreaming,
                                    nullptr);
    EXPECT_TRUE(bool(host.view.lastCancel));
    EXPECT_FALSE(bool(host.view.lastSkip)); // hidden
    // Cancel on a sender that is current reaches the host's stopPlayback.
    host.view.lastCancel.fn();
    EXPECT_EQ(log.count(QStringLiteral("host.stopPlayback")), 1);

    sender->willStartActionWithTitle(QStringLiteral("Subtitles"), 1,
                                     &MVDeviceSender::cancelExtractingSubtitles,
                                     &MVDeviceSender::skipExtractingSubtitles);
    // Skipping extraction goes on to look for external subtitles.
    host.view.lastSkip.fn();
    EXPECT_EQ(log.count(QStringLiteral("Living Room.tryToFindAndConvertExternalSubtitles")), 1);

    // A sender that is no longer the controller's current one does not stop the running stream.
    host.current = nullptr;
    host.view.lastCancel.fn();
    EXPECT_EQ(log.count(QStringLiteral("host.stopPlayback")), 1);

    // Pressed after the sender was released: nothing.
    const mv::ButtonAction cancel = host.view.lastCancel;
    const mv::ButtonAction skip = host.view.lastSkip;
    // The sender is made current again before its release, so the only reason for the later
    // presses to do nothing is that it was released.
    host.current = sender.get();
    sender.reset();
    host.current = nullptr;
    cancel.fn();
    skip.fn();
    EXPECT_EQ(log.count(QStringLiteral("host.stopPlayback")), 1);
    EXPECT_EQ(log.count(QStringLiteral("Living Room.tryToFindAndConvertExternalSubtitles")), 1);
}

// Each action must empty only its own queue and leave the other two holding both of their blocks.
// Each cancel then stops playback, while each skip goes on to the next preparation step.
TEST_F(MVDeviceSenderTest, SkipAndCancelActionsEmptyTheirQueueThenGoOnOrStop)
{
    // One operation holds each queue's worker until it is cancelled; a second one waits behind it.
    auto blockedQueue = [] {
        auto queue = std::make_shared<mv::OperationQueue>(QStringLiteral("test"));
        for (int i = 0; i < 2; ++i) {
            // Each block loops until its operation is cancelled, so a count of 0 shows the action
            // cancelled it.
            queue->addBlock([](const mv::Operation& op) {
                while (!op.isCancelled())
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
            });
        }
        return queue;
    };
    const struct
    {
        MVDeviceSender::Action action;
        const char* queue; // "info", "extraction", "conversion"
        const char* then;
    } cases[] = {
        {&MVDeviceSender::cancelParsingMedia, "info", "host.stopPlayback"},
        {&MVDeviceSender::cancelExtractingSubtitles, "extraction", "host.stopPlayback"},
        {&MVDeviceSender::cancelConvertingExternalSubtitles, "conversion", "host.stopPlayback"},
        {&MVDeviceSender::skipExtractingSubtitles, "extraction",
         "Living Room.tryToFindAndConvertExternalSubtitles"},
        {&MVDeviceSender::skipConvertingSubtitles, "conversion",
         "Living Room.tryToFindExternalAudioTracksAndStartPlayback"},
    };
    for (const auto& c : cases) {
        log.calls.clear();
        auto sender = makeSender();
        sender->setGetInfoQueue(blockedQueue());
        sender->setSubtitleExtractionQueue(blockedQueue());
        sender->setSubtitleConversionQueue(blockedQueue());
        const std::map<std::string, std::shared_ptr<mv::OperationQueue>> queues = {
            {"info", sender->getInfoQueue()},
            {"extraction", sender->subtitleExtractionQueue()},
            {"conversion", sender->subtitleConversionQueue()}};

        (sender.get()->*c.action)();
        EXPECT_EQ(log.calls, QStringList{c.then}) << c.then;
        for (const auto& [name, queue] : queues) {
            if (name == c.queue)
                EXPECT_TRUE(mv::test::waitUntil([&, &q = queue] { return q->operationCount() == 0; }))
                    << name;
            else
                EXPECT_EQ(queue->operationCount(), 2) << name;
        }
        // Cancels whatever is left in all three queues, so no looping block outlives its case.
        sender->cancelPreparingToPlayIfNeeded();
        for (const auto& [name, queue] : queues)
            EXPECT_TRUE(mv::test::waitUntil([&, &q = queue] { return q->operationCount() == 0; })) << name;
    }

    log.calls.clear();
    auto sender = makeSender();
    auto media = std::make_shared<ZRHLSMedia>(QStringLiteral("/media/film.mkv"));
    sender->setStreamingMedia(media);
    // Stops presegmenting before stopping playback, as the expected order shows.
    sender->cancelPresegmenting();
    EXPECT_EQ(log.calls, QStringList({"Living Room.stopPresegmenting", "host.stopPlayback"}));
}

// The disk-space alert and both mirroring-failure alerts name the receiver. The info text depends
// on the mirroring quality: at 1080 it points to the Mirroring preferences, and at 720 it is the
// info2 string.
TEST_F(MVDeviceSenderTest, AlertsNameTheReceiverAndTheMirroringQuality)
{
    auto sender = makeSender();
    sender->runAlertNotEnoughDiskSpaceToPresegmentMedia();
    MVUserDefaults::setMirroringQuality(1080);
    sender->runAlertFailedToMirrorScreen();
    MVUserDefaults::setMirroringQuality(720);
    sender->runAlertFailedToMirrorScreen();
    EXPECT_EQ(log.calls, QStringList({"host.alert Not enough disk space",
                                      "host.alert Could not mirror the screen to Living Room",
                                      "host.alert Could not mirror the screen to Living Room"}));
    ASSERT_EQ(host.alertInfos.size(), 3);
    EXPECT_TRUE(host.alertInfos[1].contains(QStringLiteral("Mirroring preferences")));
    EXPECT_EQ(host.alertInfos[2],
              Localizer::localizedStringForKey(QStringLiteral("alert.failedToMirrorScreen.info2")));
}

// The reported seconds are truncated (299.9 gives 299), and negative or NaN durations report 0.
// The bucket edges are at 300, 900, 2400, 3600 and 7200 s, and each edge value falls into the
// higher bucket.
TEST_F(MVDeviceSenderTest, MirroringDurationFallsIntoItsBucket)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct
    {
        double seconds;
        qint64 reported;
        const char* bucket;
    } cases[] = {
        {299.9, 299, "lessThan5Min"},      {300, 300, "from5To15Min"},    {899, 899, "from5To15Min"},
        {900, 900, "from15To40Min"},       {2399, 2399, "from15To40Min"}, {2400, 2400, "from40MinTo1Hour"},
        {3599, 3599, "from40MinTo1Hour"},  {3600, 3600, "from1To2Hours"}, {7199, 7199, "from1To2Hours"},
        {7200, 7200, "greaterThan2Hours"}, {-5, 0, "lessThan5Min"},       {nan, 0, "lessThan5Min"},
    };
    auto sender = makeSender(MVDeviceTypeDlna);
    for (const auto& c : cases) {
        log.calls.clear();
        sender->setSessionDuration(c.seconds);
        sender->sendGAEventOnStopMirroring();
        EXPECT_EQ(log.calls,
                  QStringList({QStringLiteral("event StreamDesktopDuration dlna %1").arg(c.reported),
                               QStringLiteral("event MirrorToDlnaDuration %1 1").arg(c.bucket)}))
            << c.seconds;
    }
    log.calls.clear();
    // A freshly made sender has no capture screen, so the reported width is 0.
    makeSender(MVDeviceTypeAirPlay)->sendGAEventOnStartMirroring(); // no screen: width 0
    EXPECT_EQ(log.calls, QStringList{"event StreamDesktopToDeviceType airplay 0"});
}

// The events carry the device type, the file extension in lower case (Film.MKV gives mkv) with the
// duration truncated to 5400, and the receiver model.
TEST_F(MVDeviceSenderTest, StartStreamingEventsReportTheFileTypeDurationAndModel)
{
    QTemporaryDir dir;
    const QString bluRay = dir.filePath(QStringLiteral("Disc"));
    // A folder with a BDMV subfolder is treated as a disc, so its type is reported as bdmv rather
    // than as the stream file's m2ts.
    ASSERT_TRUE(QDir().mkpath(bluRay + QStringLiteral("/BDMV")));

    auto sender = makeSender(MVDeviceTypeRoku);
    auto media = std::make_shared<ZRHLSMedia>(dir.filePath(QStringLiteral("Film.MKV")));
    media->setDuration(5400.7f);
    sender->setStreamingMedia(media);
    host.item = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(dir.filePath(QStringLiteral("Film.MKV"))));
    sender->sendGAEventOnStartStreaming();
    EXPECT_EQ(log.calls,
              QStringList({"event StreamFileToDeviceType roku_ecp 1", "event StreamToRokuFileType mkv 5400",
                           "event StreamFileToRokuModel Unknown 1"}));

    log.calls.clear();
    host.item = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(bluRay));
    media->setPath(bluRay + QStringLiteral("/BDMV/STREAM/00001.m2ts"));
    sender->sendGAEventOnStartStreaming();
    EXPECT_EQ(log.starting("event StreamToRokuFileType"),
              QStringList{"event StreamToRokuFileType bdmv 5400"});

    // A sender of no known type has no event names for the file type and the model.
    log.calls.clear();
    auto base = std::make_shared<MVDeviceSender>();
    base->setHost(&host);
    base->setStreamingMedia(media);
    // The base sender still reports its device type, under its default "roku_ecp", but has no
    // file-type or model event.
    base->sendGAEventOnStartStreaming();
    EXPECT_EQ(log.calls, QStringList{"event StreamFileToDeviceType roku_ecp 1"});
}

// cleanUp deletes the HLS and subtitle temporary folders together with their contents, including a
// nested folder, and keeps the artwork folder. A second call with those folders already gone
// changes nothing.
TEST_F(MVDeviceSenderTest, CleanUpRemovesOnlyTheWorkingFolders)
{
    const QString hls = MVFileManagerAdditions::hlsTemporaryDirectory();
    const QString subs = MVFileManagerAdditions::subtitlesTemporaryDirectory();
    const QString artwork = MVFileManagerAdditions::artworkDirectory();
    for (const QString& folder : {hls + QStringLiteral("/subtitles"), subs, artwork}) {
        ASSERT_TRUE(QDir().mkpath(folder));
        QFile file(folder + QStringLiteral("/file.txt"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    makeSender()->cleanUp();
    EXPECT_FALSE(QFileInfo::exists(hls));
    EXPECT_FALSE(QFileInfo::exists(subs));
    EXPECT_TRUE(QFileInfo::exists(artwork + QStringLiteral("/file.txt")));
    makeSender()->cleanUp(); // nothing left to remove: no harm
    EXPECT_TRUE(QFileInfo::exists(artwork + QStringLiteral("/file.txt")));
}

// The mirroring capture's ffmpeg ends by itself, at once or after two segments: mirroring ends
// through the controller with the capture alert, which gives ffmpeg's last error line, and the
// sound is back on the user's output (a private sound server with the loopback device). A
// capture that mirroring stopped is not heard of again, nor one whose end the user's stop
// overtook on its way to the alert.
TEST_F(MVDeviceSenderTest, ACaptureThatEndsByItselfEndsMirroringWithItsLastErrorLine)
{
    // Without a private sound server the test cannot see which output is the default, so it is
    // skipped.
    mv::test::PulseTestServer pulse;
    if (!pulse.available())
        MV_SERVER_UNAVAILABLE("sound server", pulse);
    // Runs the audio installer script, which must exit with status 0, before any capture starts.
    ASSERT_EQ(QProcess::execute(QStringLiteral("/bin/sh"), {MVAudioManager::installerScriptPath()}), 0);
    const struct
    {
        const char* name;
        const char* script;
        const char* line;        // null: the capture is stopped by mirroring
        // When true, the test stops the capture itself through onLogLine, before the alert can be
        // raised.
        bool stopBeforeTheAlert; // the user stops mirroring once the end is heard, before its alert
    } cases[] = {
        {"fails at start", mv::test::kCaptureFailsAtStart, mv::test::kCaptureFailsAtStartLine, false},
        {"fails after two segments", mv::test::kCaptureFailsAfterTwoSegments,
         mv::test::kCaptureFailsAfterTwoSegmentsLine, false},
        {"stopped by mirroring",
         "#!/bin/sh\n"
         "trap 'echo \"Conversion failed!\" >&2; exit 1' TERM\n"
         "while :; do sleep 0.05; done\n",
         nullptr, false},
        {"stopped between its end and the alert", mv::test::kCaptureFailsAtStart, nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir bin;
        const QString path = bin.filePath(QStringLiteral("ffmpeg"));
        ASSERT_TRUE(mv::test::MediaFixtures::writeScript(path, c.script));
        // The sender runs the script in place of ffmpeg, found through this environment variable.
        mv::test::ScopedEnvironmentVariable ffmpeg("MIRVANE_FFMPEG", path.toUtf8());
        log.calls.clear();
        host.alertInfos.clear();
        auto sender = makeSender();
        bool stopped = false;
        if (c.stopBeforeTheAlert) {
            // The user's stop reaches the event loop after the end was heard, ahead of the alert.
            sender->onLogLine = [&](const QString& text) {
                if (text.startsWith(QStringLiteral("The screen capture ended by itself")))
                    mv::MainQueue::post([&] {
                        sender->stopCapturedStream();
                        stopped = true;
                    });
            };
        }
        sender->noteMirroringStarted();
        ASSERT_TRUE(sender->startCapturedStream(QStringLiteral("127.0.0.1"), false));
        // While capturing, the default output must be the loopback device.
        EXPECT_EQ(pulse.defaultSink(), MVAudioManager::kLoopbackDeviceUID);
        if (c.stopBeforeTheAlert) {
            ASSERT_TRUE(mv::test::waitUntil([&] { return stopped; }));
            mv::test::spinEventLoop(std::chrono::milliseconds(300));
            EXPECT_TRUE(log.starting(QStringLiteral("host.")).isEmpty())
                << log.calls.join(u'\n').toStdString();
        } else if (c.line) {
            ASSERT_TRUE(
                mv::test::waitUntil([&] { return !log.starting(QStringLiteral("host.")).isEmpty(); }));
            // Keeps the event loop running after the first host call, so any extra or duplicate
            // call would still be logged.
            mv::test::spinEventLoop(std::chrono::milliseconds(100));
            // Mirroring is stopped through the host before the alert is shown.
            EXPECT_EQ(
                log.starting(QStringLiteral("host.")),
                QStringList({"host.stopPlayback", "host.alert Could not mirror the screen to Living Room"}));
            EXPECT_EQ(host.alertInfos,
                      QStringList{Localizer::format(QStringLiteral("alert.failedToMirrorScreen.captureEnded"),
                                                    {QString::fromUtf8(c.line)})});
            EXPECT_TRUE(host.alertInfos.value(0).contains(QString::fromUtf8(c.line)));
            sender->stopCapturedStream(); // what the controller's stop does
        } else {
            // Lets the looping script start before mirroring stops it.
            mv::test::spinEventLoop(std::chrono::milliseconds(200));
            sender->stopCapturedStream();
            mv::test::spinEventLoop(std::chrono::milliseconds(500));
            EXPECT_TRUE(log.starting(QStringLiteral("host.")).isEmpty())
                << log.calls.join(u'\n').toStdString();
        }
        // In every case the default output must go back to "speakers" and mirroring must be over.
        EXPECT_EQ(pulse.defaultSink(), QStringLiteral("speakers"));
        EXPECT_FALSE(sender->isMirroring());
    }
}

class FirewallCheckTest : public MVDeviceSenderTest
{
protected:
    // Posts a local-server request from peer, with server as its object. The receiver flag is
    // added only when given, so the cases that leave it out test matching by address alone.
    void postRequest(const QString& peer, std::optional<bool> fromReceiver = std::nullopt)
    {
        QVariantMap userInfo{{MVUserInfoKeyPeerAddress, peer}};
        if (fromReceiver)
            userInfo.insert(MVUserInfoKeyFromReceiver, *fromReceiver);
        mv::NotificationCenter::defaultCenter().post(MVNotificationLocalServerDidReceiveRequest, &server,
                                                     userInfo);
    }
    int server = 0;
};

// A pending check is cleared by a request from the receiver's address, written in IPv4-mapped or
// bracketed IPv6 form. A server flag that says the request came from the receiver decides over the
// address. An unknown receiver address lets any request count.
TEST_F(FirewallCheckTest, OnlyARequestFromTheReceiverClearsTheCheck)
{
    const struct
    {
        const char* receiver;
        const char* peer;
        bool clears;
        std::optional<bool> fromReceiver = std::nullopt; // the server's own test, when it tells
    } cases[] = {
        {"192.168.1.20", "192.168.1.20", true},
        {"192.168.1.20", "::ffff:192.168.1.20", true}, // dual-stack server
        {"192.168.1.20", "192.168.1.21", false},
        {"192.168.1.20", "", false},
        {"fe80::1", "[fe80::1]", true},
        {"", "10.0.0.9", true}, // receiver address unknown: any request counts
        // The server tells: the device fetching from its IPv6 address or a second interface
        // (it asked for the session's own link) counts; a host without the link does not.
        {"192.168.1.20", "fd00::20", true, true},
        {"192.168.1.20", "192.168.2.20", true, true},
        {"192.168.1.20", "192.168.1.21", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.peer);
        auto sender = makeSender();
        sender->ipAddress = QString::fromLatin1(c.receiver);
        sender->startObservingLocalServerRequests();
        sender->scheduleActiveSessionCheckTimerIfNeeded();
        ASSERT_TRUE(sender->isActiveSessionCheckPending());
        postRequest(QString::fromLatin1(c.peer), c.fromReceiver);
        EXPECT_EQ(sender->isActiveSessionCheckPending(), !c.clears) << c.receiver << " <- " << c.peer;
    }

    // No longer observing: requests are not looked at.
    auto sender = makeSender();
    sender->ipAddress = QStringLiteral("192.168.1.20");
    sender->startObservingLocalServerRequests();
    // Once observation has stopped, a request from the receiver leaves the check pending.
    sender->stopObservingLocalServerRequests();
    sender->scheduleActiveSessionCheckTimerIfNeeded();
    postRequest(QStringLiteral("192.168.1.20"));
    EXPECT_TRUE(sender->isActiveSessionCheckPending());
}

// A request from another host does not count. When the check interval runs out, the sender alerts
// first and then stops playback, and the check is no longer pending.
TEST_F(FirewallCheckTest, NoRequestInTimeWarnsAndStopsTheStream)
{
    auto sender = makeSender();
    sender->ipAddress = QStringLiteral("192.168.1.20");
    sender->startObservingLocalServerRequests();
    sender->setActiveSessionCheckInterval(10);
    sender->scheduleActiveSessionCheckTimerIfNeeded();
    postRequest(QStringLiteral("192.168.1.99")); // someone else
    ASSERT_TRUE(mv::test::waitUntil([&] { return log.count(QStringLiteral("host.stopPlayback")) > 0; }));
    EXPECT_EQ(log.calls,
              QStringList({"host.alert Mirvane could not reach Living Room", "host.stopPlayback"}));
    EXPECT_FALSE(sender->isActiveSessionCheckPending());

    // The stream was replaced while the alert ran: the new one is left alone.
    log.calls.clear();
    // During the alert, the host drops its current sender. The check then shows the alert but must
    // not stop the stream that replaced it.
    host.during = [&] { host.current = nullptr; };
    sender->scheduleActiveSessionCheckTimerIfNeeded();
    ASSERT_TRUE(mv::test::waitUntil([&] { return !log.calls.isEmpty(); }));
    EXPECT_EQ(log.calls, QStringList{"host.alert Mirvane could not reach Living Room"});
}

// With EnableFirewallCheck off, scheduling does not arm the check, even with an interval of 1.
TEST_F(FirewallCheckTest, TheSettingOffNeverArmsTheCheck)
{
    mv::UserDefaults::standard().setBool(QStringLiteral("EnableFirewallCheck"), false);
    auto sender = makeSender();
    sender->setActiveSessionCheckInterval(1);
    sender->scheduleActiveSessionCheckTimerIfNeeded();
    EXPECT_FALSE(sender->isActiveSessionCheckPending());
}

} // namespace
