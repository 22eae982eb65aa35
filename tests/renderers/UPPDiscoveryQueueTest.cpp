// How the registry shares its description fetches out among announcing addresses when many of
// them never answer: who is fetched next, and how long a failing address is ignored.
#include "FakeUpnpPeer.h"

#include "renderers/UPPBasicDevice.h"
#include "renderers/UPPDiscovery.h"
#include "renderers/UPPEventSubscriptionManager.h"
#include "renderers/UPPMediaRendererDevice.h"

#include "support/TestUtils.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace {

using mv::test::FakeUpnpPeer;

QByteArray rendererDescription(const QByteArray& udn)
{
    return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><deviceType>"
           "urn:schemas-upnp-org:device:MediaRenderer:1</deviceType><friendlyName>" +
           udn + "</friendlyName><UDN>" + udn + "</UDN></device></root>";
}

// Holds the requests for "/held..." until the test lets them go, one at a time or all at once
// (never longer than a generous deadline), then answers 404; "/ok..." describes a renderer.
class Gate
{
public:
    void release(int count = 1)
    {
        std::lock_guard lock(m_mutex);
        m_releases += count;
        m_changed.notify_all();
    }
    void reset()
    {
        std::lock_guard lock(m_mutex);
        m_releases = 0;
        m_open = false;
    }
    void open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    void pass()
    {
        std::unique_lock lock(m_mutex);
        const bool released = m_changed.wait_for(lock, mv::test::scaled(std::chrono::seconds(30)),
                                                 [this] { return m_open || m_releases > 0; });
        if (released && !m_open)
            --m_releases;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_releases = 0;
    bool m_open = false;
};

class UPPDiscoveryQueueTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        discovery.setEventSubscriptionManager(&manager);
        discovery.setClock([this] { return clock; });
        peer.setResponder("GET", [this](const mv::HttpRequest& request) {
            const QString name = request.path().mid(1).section('.', 0, 0);
            if (name.startsWith("held"))
                gate.pass();
            if (name.startsWith("ok"))
                return FakeUpnpPeer::Reply{200, {}, rendererDescription("uuid:" + name.toUtf8())};
            return FakeUpnpPeer::Reply{404, {}, {}};
        });
    }
    void TearDown() override
    {
        gate.open();
        discovery.forgetAllKnownDevices();
    }

    // An announcement of uuid:NAME by HOST, described at /NAME.xml on it; the description of a
    // name that begins with "silent" is on a port where nothing listens.
    void announce(const QString& host, const QString& name)
    {
        QUrl location = peer.url(host, "/" + name + ".xml");
        if (name.startsWith("silent"))
            location.setPort(1);
        discovery.ssdpBrowserDidFindService(
            nullptr,
            SSDPService({{"usn", "uuid:" + name}, {"location", location.toString()}}, QHostAddress(host)));
    }
    QStringList requestedNames() const
    {
        QStringList names;
        for (const auto& request : peer.requests("GET"))
            names.append(request.path().mid(1).section('.', 0, 0));
        return names;
    }
    bool requestsReach(int count)
    {
        return mv::test::waitUntil([&] { return peer.requestCount("GET") >= count; });
    }
    bool found(const QString& name) const
    {
        for (const auto& device : discovery.availableDevices()) {
            if (device->udn() == "uuid:" + name)
                return true;
        }
        return false;
    }
    // Occupies every fetch slot with an address not heard before whose description is held.
    void fillTheSlots()
    {
        const int before = peer.requestCount("GET");
        ++m_filled;
        for (int i = 0; i < UPPDiscovery::kMaxFetchesInFlight; ++i)
            announce(QStringLiteral("127.0.%1.%2").arg(10 + m_filled).arg(i + 1),
                     QStringLiteral("heldslot%1x%2").arg(m_filled).arg(i));
        ASSERT_TRUE(requestsReach(before + UPPDiscovery::kMaxFetchesInFlight));
    }

    qint64 clock = 1000000;
    int m_filled = 0;
    Gate gate;
    FakeUpnpPeer peer;
    UPPEventSubscriptionManager manager;
    UPPDiscovery discovery;
};

// A hundred addresses announce devices whose hosts never answer; a renderer announced after them
// gets the first fetch that frees up, however many wait.
TEST_F(UPPDiscoveryQueueTest, ARendererHeardLastIsFetchedNextWhateverWaitsAhead)
{
    for (int host = 1; host <= 100; ++host) {
        for (int i = 0; i < 3; ++i)
            announce(QStringLiteral("127.0.1.%1").arg(host), QStringLiteral("held%1x%2").arg(host).arg(i));
    }
    ASSERT_TRUE(requestsReach(UPPDiscovery::kMaxFetchesInFlight));
    announce("127.0.0.2", "okreal");
    EXPECT_LE(discovery.pendingCount(), UPPDiscovery::kMaxQueuedSources * UPPDiscovery::kMaxQueuedPerSource +
                                            UPPDiscovery::kMaxFetchesInFlight + 1);

    gate.release(); // one slot frees up
    ASSERT_TRUE(requestsReach(UPPDiscovery::kMaxFetchesInFlight + 1));
    EXPECT_EQ(requestedNames().at(UPPDiscovery::kMaxFetchesInFlight), "okreal");
    EXPECT_TRUE(mv::test::waitUntil([&] { return found("okreal"); }));
}

// An address whose waiting fetch made room for newer ones is, announcing again, no longer new: it
// takes turns with a renderer heard since, instead of waiting behind every new address.
TEST_F(UPPDiscoveryQueueTest, AnAddressThatMadeRoomTakesTurnsWithOnesHeardSinceWhenHeardAgain)
{
    fillTheSlots();
    // The first ten of these make room for the last ten.
    for (int host = 1; host <= UPPDiscovery::kMaxQueuedSources + 10; ++host)
        announce(QStringLiteral("127.0.5.%1").arg(host), QStringLiteral("held%1").arg(host));
    announce("127.0.0.2", "okreal");
    announce("127.0.5.1", "held1again");
    const int before = peer.requestCount("GET");
    gate.release();
    ASSERT_TRUE(requestsReach(before + 2)); // the renderer answers at once and frees its slot
    EXPECT_EQ(requestedNames().mid(before, 2), QStringList({"okreal", "held1again"}));
    EXPECT_TRUE(mv::test::waitUntil([&] { return found("okreal"); }));
}

// New addresses, however fast they come, never keep an address that announces itself again from
// one of the next two free fetches: neither while it still waits, nor after they made it give up
// its place (as long as it is remembered: fewer new addresses than the records kept came since).
TEST_F(UPPDiscoveryQueueTest, ADeviceThatKeepsAnnouncingItselfIsFetchedSoonWhateverNewAddressesCome)
{
    const struct
    {
        const char* name;
        int newcomers; // between its announcements, and as many after the last
    } cases[] = {{"it still waits", 20},
                 {"it made room", 3 * UPPDiscovery::kMaxQueuedSources},
                 {"eight times as many as wait", UPPDiscovery::kMaxSourceRecords / 2}};
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++round;
        fillTheSlots();
        int next = 0;
        const auto newcomers = [&] {
            for (int i = 0; i < c.newcomers; ++i, ++next) {
                ++clock; // a millisecond apart
                announce(QStringLiteral("127.%1.%2.%3").arg(100 + round).arg(next / 200).arg(1 + next % 200),
                         QStringLiteral("heldnew%1x%2").arg(round).arg(next));
            }
        };
        const QString real = QStringLiteral("okreal%1").arg(round);
        const QString address = QStringLiteral("127.0.9.%1").arg(round);
        newcomers();
        announce(address, real);
        newcomers();
        announce(address, real);
        newcomers();
        const int before = peer.requestCount("GET");
        gate.release();
        ASSERT_TRUE(requestsReach(before + 1));
        if (!requestedNames().mid(before).contains(real)) {
            gate.release();
            ASSERT_TRUE(requestsReach(before + 2));
        }
        EXPECT_TRUE(requestedNames().mid(before, 2).contains(real))
            << requestedNames().mid(before, 2).join(' ').toStdString();
        gate.open();
        EXPECT_TRUE(mv::test::waitUntil([&] { return found(real); }));
        ASSERT_TRUE(mv::test::waitUntil([&] { return discovery.pendingCount() == 0; }));
        gate.reset();
    }
}

// Of two waiting addresses, one not tried yet goes before one whose fetch failed, whichever was
// heard last.
TEST_F(UPPDiscoveryQueueTest, AnAddressThatFailedWaitsBehindOnesNotTriedYet)
{
    const struct
    {
        const char* name;
        bool failedOneHeardLast;
    } cases[] = {{"the failed one heard first", false}, {"the failed one heard last", true}};
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString failing = QStringLiteral("127.0.3.%1").arg(++round);
        const QString fresh = QStringLiteral("127.0.4.%1").arg(round);
        const QString failingName = QStringLiteral("missing%1").arg(round);
        const QString freshName = QStringLiteral("okfresh%1").arg(round);
        announce(failing, failingName);
        ASSERT_TRUE(mv::test::waitUntil([&] { return discovery.pendingCount() == 0; }));
        fillTheSlots();

        announce(c.failedOneHeardLast ? fresh : failing, c.failedOneHeardLast ? freshName : failingName);
        announce(c.failedOneHeardLast ? failing : fresh, c.failedOneHeardLast ? failingName : freshName);
        const int before = peer.requestCount("GET");
        gate.release();
        ASSERT_TRUE(requestsReach(before + 1));
        EXPECT_EQ(requestedNames().at(before), freshName);
        gate.open();
        ASSERT_TRUE(mv::test::waitUntil([&] { return discovery.pendingCount() == 0; }));
        EXPECT_TRUE(found(freshName));
        gate.reset();
    }
}

// An address that does not answer is ignored for a while after its second failure in a row,
// twice as long after each further one up to a bound; a description it serves again ends the
// pauses. An address that answers with an error is not held back.
TEST_F(UPPDiscoveryQueueTest, AnAddressThatKeepsFailingIsIgnoredForAWhileThatGrows)
{
    const QString host = "127.0.0.5";
    // Announces, lets every fetch end, and answers whether the announcement led to a fetch.
    const auto announcementFetches = [&](const QString& name) {
        announce(host, name);
        const bool fetched = discovery.pendingCount() > 0;
        EXPECT_TRUE(mv::test::waitUntil([&] { return discovery.pendingCount() == 0; }));
        return fetched;
    };
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(announcementFetches("missing")) << i; // 404: the host answers

    ASSERT_TRUE(announcementFetches("silent"));
    ASSERT_TRUE(announcementFetches("silent")); // one failure costs no pause
    qint64 pause = UPPDiscovery::kRetryDelayMs;
    for (int failure = 2; failure <= 9; ++failure) {
        SCOPED_TRACE(failure);
        EXPECT_FALSE(announcementFetches("silent"));
        clock += pause - 1;
        EXPECT_FALSE(announcementFetches("silent"));
        clock += 1;
        EXPECT_TRUE(announcementFetches("silent"));
        pause = std::min(pause * 2, UPPDiscovery::kMaxRetryDelayMs);
    }
    EXPECT_EQ(pause, UPPDiscovery::kMaxRetryDelayMs);

    // Once the pause is over a description comes: the address is trusted again.
    clock += pause;
    EXPECT_TRUE(announcementFetches("okback"));
    EXPECT_TRUE(found("okback"));
    EXPECT_TRUE(announcementFetches("silent"));
    EXPECT_TRUE(announcementFetches("silent"));
    EXPECT_FALSE(announcementFetches("silent"));
}

} // namespace
