/*
 * Tests the screen saver inhibitor against a fake org.freedesktop.ScreenSaver service, over
 * private D-Bus connections from the PrivateBus fixture. The inhibitor holds at most one cookie:
 * repeated inhibit calls reuse it, release sends one UnInhibit and still succeeds when nothing is
 * held, and destroying the inhibitor releases the cookie. It also watches the service name,
 * dropping the cookie when the owner leaves and inhibiting again with the next owner while
 * inhibition is still wanted.
 */
#include "platform/ScreenSaverInhibitor.h"

#include "fakes/FakeScreenSaver.h"
#include "support/TestUtils.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::chrono_literals;
using mv::test::FakeScreenSaver;
using PrivateBus = mv::test::PrivateBus;

TEST_F(PrivateBus, InhibitsOnceAndReleasesAtReleaseAndWhenDestroyed)
{
    // Service and client use separate connections, so calls between them travel over the bus as
    // they would in a session.
    QDBusConnection serviceBus = connect("saver");
    QDBusConnection clientBus = connect("client");
    ASSERT_TRUE(serviceBus.isConnected() && clientBus.isConnected());
    FakeScreenSaver saver;
    ASSERT_TRUE(startScreenSaver(serviceBus, saver));

    {
        mv::ScreenSaverInhibitor inhibitor(clientBus);
        EXPECT_TRUE(inhibitor.inhibit(QStringLiteral("Mirvane is playing")));
        // A second inhibit while a cookie is held sends no new Inhibit, which leaves one entry in
        // held.
        EXPECT_TRUE(inhibitor.inhibit(QStringLiteral("Mirvane is playing")));
        ASSERT_EQ(saver.held.size(), 1u);
        EXPECT_EQ(saver.held.begin()->second, QStringLiteral("Mirvane is playing"));
        EXPECT_EQ(saver.applications, QStringList{QStringLiteral("Mirvane")});

        EXPECT_TRUE(inhibitor.release());
        EXPECT_TRUE(saver.held.empty());
        EXPECT_EQ(saver.releases, 1);
        // release returns true when nothing is held and makes no call.
        EXPECT_TRUE(inhibitor.release()); // nothing held: no second UnInhibit
        EXPECT_EQ(saver.releases, 1);

        EXPECT_TRUE(inhibitor.inhibit(QStringLiteral("Mirvane is playing")));
        EXPECT_EQ(saver.held.size(), 1u);
    }
    // Gone with its owner.
    EXPECT_TRUE(saver.held.empty());
    // The destructor sent the second UnInhibit.
    EXPECT_EQ(saver.releases, 2);
}

TEST_F(PrivateBus, ForgetsTheCookieWhenTheServiceLeavesAndAsksTheNextOne)
{
    QDBusConnection serviceBus = connect("saver");
    QDBusConnection clientBus = connect("client");
    auto saver = std::make_unique<FakeScreenSaver>();
    ASSERT_TRUE(startScreenSaver(serviceBus, *saver));

    mv::ScreenSaverInhibitor inhibitor(clientBus);
    std::vector<bool> told;
    QObject::connect(&inhibitor, &mv::ScreenSaverInhibitor::inhibitedChanged,
                     [&](bool inhibited) { told.push_back(inhibited); });
    ASSERT_TRUE(inhibitor.inhibit(QStringLiteral("Mirvane is playing")));
    ASSERT_TRUE(inhibitor.isInhibited());

    // The screen saver restarts: its name leaves the bus and comes back with a new owner.
    serviceBus.unregisterService(QStringLiteral("org.freedesktop.ScreenSaver"));
    serviceBus.unregisterObject(QStringLiteral("/org/freedesktop/ScreenSaver"));
    // The inhibitor notices that the name lost its owner and clears its held state, but inhibition
    // stays wanted.
    EXPECT_TRUE(mv::test::waitUntil([&] { return !inhibitor.isInhibited(); }, 10s));
    EXPECT_TRUE(inhibitor.isWanted());

    QDBusConnection restartedBus = connect("restarted");
    FakeScreenSaver restarted;
    ASSERT_TRUE(startScreenSaver(restartedBus, restarted));
    // The new owner of the name receives an Inhibit call without any call from the test.
    EXPECT_TRUE(mv::test::waitUntil([&] { return restarted.heldCount() == 1; }, 10s));
    EXPECT_TRUE(inhibitor.isInhibited());

    EXPECT_TRUE(inhibitor.release());
    EXPECT_TRUE(restarted.held.empty());
    // The old service never received an UnInhibit, because the cookie was dropped when it left.
    EXPECT_EQ(saver->releases, 0); // the old cookie was never sent to the new service
    // Every change was told, the one the service's leaving caused among them.
    EXPECT_EQ(told, std::vector<bool>({true, false, true, false}));
}

TEST_F(PrivateBus, WithoutAScreenSaverNothingIsHeldOrWanted)
{
    QDBusConnection clientBus = connect("client");
    mv::ScreenSaverInhibitor inhibitor(clientBus);
    // With no service on the bus, inhibit fails and inhibition is not recorded as wanted.
    EXPECT_FALSE(inhibitor.inhibit(QStringLiteral("Mirvane is playing")));
    EXPECT_FALSE(inhibitor.isInhibited());
    EXPECT_TRUE(inhibitor.release());
    EXPECT_FALSE(inhibitor.isWanted());
}

} // namespace
