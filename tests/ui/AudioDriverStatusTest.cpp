// The loopback device's status as the interface reads it: never waiting for the sound server.
#include "ui/AudioDriverStatus.h"

#include "base/MVNotifications.h"
#include "platform/NotificationCenter.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "support/TestUtils.h"

namespace {

TEST(AudioDriverStatus, AnswersAtOnceWhileTheSoundServerHangsAndTellsTheAnswerWhenItComes)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> asked = 0;
    std::atomic<bool> installed = true;
    AudioDriverStatus status([&] {
        ++asked;
        released.wait(); // a sound server that does not answer
        return installed.load();
    });
    int told = 0;
    const mv::ObserverToken token = mv::NotificationCenter::defaultCenter().addObserver(
        MVNotificationAudioDriverInstalled, nullptr, [&](const mv::Notification&) { ++told; });

    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(status.installedRefreshing(true));
    EXPECT_FALSE(status.installedRefreshing(false));
    EXPECT_LT(clock.elapsed(), 1000);
    EXPECT_FALSE(status.installed().has_value());

    release.set_value();
    ASSERT_TRUE(mv::test::waitUntil([&] { return status.installed().has_value(); }));
    EXPECT_TRUE(*status.installed());
    EXPECT_EQ(told, 1);
    // The refresh asked while the first question ran is asked once after it, not twice.
    ASSERT_TRUE(mv::test::waitUntil([&] { return asked == 2; }));

    // The device goes: the next answer says so, and the panels are told.
    installed = false;
    status.refresh();
    ASSERT_TRUE(mv::test::waitUntil([&] { return status.installed() == false; }));
    EXPECT_EQ(told, 2);
}

} // namespace
