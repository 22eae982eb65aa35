/*
 * Tests the notification center: posts from a worker thread are queued to the main thread and
 * delivered there later, while posts on the main thread reach observers at once. Observers
 * register by name and optionally by sender, where a null sender matches every sender. The
 * returned token owns the registration, so resetting, moving or destroying it changes what later
 * posts reach, even in the middle of a delivery. The last test checks the notification name
 * constants for duplicates and for their common prefix.
 */
#include "platform/NotificationCenter.h"
#include "platform/MainQueue.h"

#include "base/MVNotifications.h"

#include <QSet>
#include <QThread>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/TestUtils.h"

namespace {

TEST(NotificationCenter, APostFromAWorkerThreadIsDeliveredOnTheMainThread)
{
    // The shared default center is used here so that posts from the worker cross threads through
    // the main queue.
    mv::NotificationCenter& center = mv::NotificationCenter::defaultCenter();
    int sender = 0, otherSender = 0;
    std::vector<mv::Notification> received;
    bool allOnMain = true;
    // This observer is filtered on &sender, so the post for otherSender and the finish
    // notification must not reach it; only the post carrying userInfo does.
    mv::ObserverToken token = center.addObserver(MVNotificationExternalPlaybackPositionDidChange, &sender,
                                                 [&](const mv::Notification& notification) {
                                                     allOnMain = allOnMain && mv::MainQueue::isMainThread();
                                                     received.push_back(notification);
                                                 });
    int anyCount = 0;
    // A null object matches any sender, so this counts both position posts from the worker (2) and
    // later the main-thread one (3).
    mv::ObserverToken anySender = center.addObserver(MVNotificationExternalPlaybackPositionDidChange, nullptr,
                                                     [&](const mv::Notification&) { ++anyCount; });

    // The worker makes three posts: two position changes from different senders and one under
    // another name.
    std::thread worker([&] {
        center.post(MVNotificationExternalPlaybackPositionDidChange, &otherSender);
        center.post(MVNotificationExternalPlaybackPositionDidChange, &sender,
                    {{MVUserInfoKeyPosition, 12.5}, {MVUserInfoKeyDuration, 60.0}});
        center.post(MVNotificationExternalPlaybackDidFinish, &sender);
    });
    worker.join();
    // join only waits for the posting; delivery still needs the main event loop, which waitUntil
    // spins next.
    EXPECT_TRUE(received.empty()); // not delivered on the worker
    // The wait is on anyCount rather than received, because received gets only one of the two
    // position posts.
    ASSERT_TRUE(mv::test::waitUntil([&] { return anyCount == 2; }));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(allOnMain);
    EXPECT_EQ(received[0].name, MVNotificationExternalPlaybackPositionDidChange);
    EXPECT_EQ(received[0].object, &sender);
    EXPECT_EQ(received[0].userInfo.value(MVUserInfoKeyPosition).toDouble(), 12.5);
    EXPECT_EQ(received[0].userInfo.value(MVUserInfoKeyDuration).toDouble(), 60.0);

    // On the main thread, delivery is synchronous.
    center.post(MVNotificationExternalPlaybackPositionDidChange, &sender);
    EXPECT_EQ(received.size(), 2u);
    EXPECT_EQ(anyCount, 3);
}

TEST(NotificationCenter, TokensRemoveObserversAlsoDuringDelivery)
{
    // A private center is used instead of the default one, so observers left over from other tests
    // cannot change the counts.
    mv::NotificationCenter center;
    const QString name = QStringLiteral("TestNotification");
    std::vector<QString> calls;
    mv::ObserverToken first, second, third, lateAdded;

    first = center.addObserver(name, nullptr, [&](const mv::Notification&) {
        calls.push_back(QStringLiteral("first"));
        // One delivery here removes two observers and adds one: first removes itself, drops second
        // before its turn, and adds late, which this post must skip.
        first.reset();  // removes itself while it runs
        second.reset(); // removes an observer that would come next in this post
        lateAdded = center.addObserver(
            name, nullptr, [&](const mv::Notification&) { calls.push_back(QStringLiteral("late")); });
    });
    second = center.addObserver(name, nullptr,
                                [&](const mv::Notification&) { calls.push_back(QStringLiteral("second")); });
    third = center.addObserver(name, nullptr,
                               [&](const mv::Notification&) { calls.push_back(QStringLiteral("third")); });
    EXPECT_EQ(center.observerCount(name), 3);

    center.post(name);
    // Only first and third run: second was removed before its turn, and late was added after the
    // post began.
    EXPECT_EQ(calls, (std::vector<QString>{"first", "third"}));
    EXPECT_FALSE(first.isActive());
    // first and second are gone and late was added, so 3 - 2 + 1 leaves two observers.
    EXPECT_EQ(center.observerCount(name), 2); // third and the late one

    calls.clear();
    center.post(name);
    // In this post third runs before late, matching the order in which they were added.
    EXPECT_EQ(calls, (std::vector<QString>{"third", "late"}));

    // Moving a token moves the registration; destroying the holder removes it.
    calls.clear();
    {
        // The moved-to token keeps the registration active and the moved-from one becomes
        // inactive; leaving the block destroys moved, which removes third.
        mv::ObserverToken moved = std::move(third);
        EXPECT_FALSE(third.isActive());
        center.post(name);
        EXPECT_EQ(calls, (std::vector<QString>{"third", "late"}));
    }
    // Assigning an empty token releases the late observer, so no observer remains for the name.
    lateAdded = mv::ObserverToken();
    calls.clear();
    center.post(name);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(center.observerCount(name), 0);
}

TEST(NotificationCenter, NamesAreDistinctAndSpelledAsTheirConstants)
{
    const QStringList names = {MVNotificationPlaylistDidChange,
                               MVNotificationPlaylistHasBeenCleared,
                               MVNotificationPlayingItemStateDidChange,
                               MVNotificationFileCouldNotBePlayed,
                               MVNotificationMediaInfoPreflightDidFinish,
                               MVNotificationDeviceDiscoveryRestarted,
                               MVNotificationDlnaDevicesDidChange,
                               MVNotificationChromecastDevicesDidChange,
                               MVNotificationDeviceSearchTimerExpired,
                               MVNotificationAirPlayServiceDidChange,
                               MVNotificationAudioDriverInstalled,
                               MVNotificationHLSMediaDidFinishParsing,
                               MVNotificationMediaDurationDidChange,
                               MVNotificationScreenMirroringStateDidChange,
                               MVNotificationLocalServerDidReceiveRequest,
                               MVNotificationAirPlayDeviceDidRequestSubtitles,
                               MVNotificationCapturedDataAvailable,
                               MVNotificationAirPlayPositionDidChange,
                               MVNotificationAirPlayDurationDidChange,
                               MVNotificationAirPlayDeviceDidFinishPlaying,
                               MVNotificationExternalPlaybackDidFinish,
                               MVNotificationExternalPlaybackPositionDidChange,
                               MVNotificationPlayerVolumeDidChange,
                               MVNotificationMicrophoneAccessGranted,
                               MVNotificationPlaylistItemMoreButtonClicked,
                               MVNotificationPlaylistItemRemoveButtonClicked,
                               MVNotificationDisplayInfoButtonClicked};
    // A set drops duplicates, so equal sizes mean that no two constants share a spelling.
    EXPECT_EQ(QSet<QString>(names.begin(), names.end()).size(), names.size());
    for (const QString& name : names)
        EXPECT_TRUE(name.startsWith(QStringLiteral("MVNotification"))) << name.toStdString();
}

} // namespace
