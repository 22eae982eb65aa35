// How the registry shares its description fetches out among announcing addresses when many of
// them never answer: who is fetched next, and how long a failing address is ignored.
#include "FakeUpnpPeer.h"

#include "renderers/UPPBasicDevice.h"
#include "renderers/UPPDeviceParser.h"
#include "renderers/UPPDiscovery.h"
#include "renderers/UPPEventSubscriptionManager.h"
#include "renderers/UPPMediaRendererDevice.h"

#include "support/TestUtils.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using mv::test::FakeUpnpPeer;

QByteArray rendererDescription(const QByteArray& udn)
{
    return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><deviceType>"
           "urn:schemas-upnp-org:device:MediaRenderer:1</deviceType><friendlyName>" +
           udn + "</friendlyName><UDN>" + udn + "</UDN></device></root>";
}

constexpr int kGateHoldsAtMostMs = 30000;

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
        const bool released =
            m_changed.wait_for(lock, mv::test::scaled(std::chrono::milliseconds(kGateHoldsAtMostMs)),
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
        // A held fetch ends when the gate lets it go. The registry's own time limits run on the
        // real clock while the test's stands still: a slow run would end held fetches midway
        // through a case and free places the case gives out itself.
        discovery.setFetcher(
            [this](const QUrl& url, int, const QString& udn, UPPDeviceParser::Completion done) {
                parser.parseURL(url, std::move(done), udn, mv::test::scaledMs(2 * kGateHoldsAtMostMs));
            });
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
    UPPDeviceParser parser; // ends before the registry its fetches answer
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

// An address whose waiting fetch made room for newer ones and that announces itself again later
// has been heard for longer than any of them: it takes turns with a renderer heard since instead
// of waiting behind every new address.
TEST_F(UPPDiscoveryQueueTest, AnAddressThatMadeRoomTakesTurnsWithOnesHeardSinceWhenHeardAgain)
{
    fillTheSlots();
    // Each of the last ten makes room: the one heard just before it gives its place up.
    for (int host = 1; host <= UPPDiscovery::kMaxQueuedSources + 10; ++host) {
        ++clock;
        announce(QStringLiteral("127.0.5.%1").arg(host), QStringLiteral("held%1").arg(host));
    }
    EXPECT_EQ(discovery.pendingCount(), UPPDiscovery::kMaxQueuedSources + UPPDiscovery::kMaxFetchesInFlight);
    clock += 2000;
    const QString first = QStringLiteral("127.0.5.%1").arg(UPPDiscovery::kMaxQueuedSources);
    announce(first, "heldagain"); // the first that made room
    announce("127.0.0.2", "okreal");
    const int before = peer.requestCount("GET");
    gate.release();
    ASSERT_TRUE(requestsReach(before + 2)); // the renderer answers at once and frees its slot
    EXPECT_EQ(requestedNames().mid(before, 2), QStringList({"okreal", "heldagain"}));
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

// The registry on a network simulated in virtual time, announcement by announcement: a renderer
// that announces itself every 2 s and answers its description at once (or one that takes 4 s, as
// a television waking up may), among addresses that announce as attackers do and never describe
// anything, or that describe something slowly. A fetch from a host that takes the connection and
// never answers, or answers later, lasts as long as the registry lets it; one from an address
// where no host is fails when the connection does (3 s, as ARP gives up) or sooner if it must.
class UPPDiscoverySimulation
{
public:
    enum class Host
    {
        Renderer,      // answers at once
        Hangs,         // takes the connection, never answers
        Absent,        // no host at the address
        Describes,     // answers at once, with a device of another kind
        SlowRenderer,  // answers after kSlowRendererAnswersAfterMs
        SlowDescribes, // answers after kSlowDescribesAnswersAfterMs, with a device of another kind
        Describes2500, // answers after 2.5 s, with a device of another kind
        TiresOfIt,     // answers its first fetch after 2.5 s and every later one after 9 s, likewise
        Answers,       // answers as set by answers(): a renderer or not, its first fetch and the later
    };
    static constexpr qint64 kStepMs = 10;
    static constexpr qint64 kAbsentFailsAfterMs = 3000;
    static constexpr qint64 kSlowRendererAnswersAfterMs = 4000;
    static constexpr qint64 kSlowDescribesAnswersAfterMs = 9000;

    UPPDiscoverySimulation()
    {
        m_discovery.setEventSubscriptionManager(&m_manager);
        m_discovery.setClock([this] { return m_now; });
        m_discovery.setFetcher([this](const QUrl& url, int timeoutMs, const QString& udn,
                                      UPPDeviceParser::Completion completion) {
            ++m_fetches;
            m_firstFetchAt.try_emplace(url.host(), m_now);
            Fetch fetch{url, udn, std::move(completion), m_now + timeoutMs, UPPError()};
            const Host host = m_hosts.at(url.host());
            const bool answeredBefore = m_answers[url.host()] > 0;
            const auto set = m_answerTimes.find(url.host());
            const qint64 answersAfter = host == Host::Answers
                                            ? (answeredBefore ? set->second.laterMs : set->second.firstMs)
                                        : host == Host::SlowRenderer  ? kSlowRendererAnswersAfterMs
                                        : host == Host::SlowDescribes ? kSlowDescribesAnswersAfterMs
                                        : host == Host::Describes2500 ? 2500
                                        : host == Host::TiresOfIt     ? (answeredBefore ? 9000 : 2500)
                                        : host == Host::Renderer || host == Host::Describes ? 20
                                                                                            : -1;
            if (answersAfter >= 0 && answersAfter < timeoutMs) {
                fetch.dueAt = m_now + answersAfter;
                ++m_answers[url.host()];
            } else {
                const bool absent = host == Host::Absent && kAbsentFailsAfterMs < timeoutMs;
                fetch.dueAt = absent ? m_now + kAbsentFailsAfterMs : m_now + timeoutMs;
                fetch.error = absent ? UPPError::make(UPPError::NetworkUnreachable,
                                                      UPPError::kNetworkUnreachableCode, "No route to host")
                                     : UPPError::make(UPPError::Timeout, -1, "The request timed out.");
            }
            m_inFlight.push_back(std::move(fetch));
        });
    }
    ~UPPDiscoverySimulation() { m_discovery.forgetAllKnownDevices(); }

    // An address that announces a device at `at` (milliseconds of virtual time), and then every
    // `period` until `until`: the device `name`, or else a new device each time.
    void announcer(const QString& address, Host host, qint64 at, qint64 period, qint64 until,
                   const QString& name = {})
    {
        m_hosts[address] = host;
        for (qint64 time = at; time <= until; time += period)
            m_schedule.emplace(time, Announcement{address, name});
    }
    // What an address of the kind Answers is: a renderer or not, and how long it takes to answer
    // its first description and each later one.
    void answers(const QString& address, bool renderer, qint64 firstMs, qint64 laterMs)
    {
        m_hosts[address] = Host::Answers;
        m_answerTimes[address] = AnswerTimes{renderer, firstMs, laterMs};
    }
    // The device `name` describes itself as a media server whatever its address is (a
    // television's other root device).
    void mediaServer(const QString& name) { m_mediaServers.insert(name); }
    // The device `name` says goodbye from the address at `at`.
    void byebye(const QString& address, qint64 at, const QString& name)
    {
        m_schedule.emplace(at, Announcement{address, name, true});
    }
    // New addresses at `perSecond` from `at` until `until`, each announcing `times` times,
    // `spacing` apart.
    void newcomers(Host host, int perSecond, qint64 at, qint64 until, int times, qint64 spacing)
    {
        newcomersEvery(host, 1000 / perSecond, at, until, times, spacing);
    }
    void newcomersEvery(Host host, qint64 intervalMs, qint64 at, qint64 until, int times, qint64 spacing)
    {
        int index = 0;
        for (qint64 time = at; time <= until; time = at + ++index * intervalMs) {
            const QString address = QStringLiteral("10.%1.%2.%3")
                                        .arg(100 + index / 62500)
                                        .arg(index / 250 % 250)
                                        .arg(1 + index % 250);
            m_hosts[address] = host;
            for (int i = 0; i < times; ++i)
                m_schedule.emplace(time + i * spacing, Announcement{address, {}});
        }
    }
    // Runs until the device `name` is registered or `limit` passes; the time it was registered.
    std::optional<qint64> timeToFind(const QString& name, qint64 limit, bool stopWhenFound = true)
    {
        for (; m_now <= limit; m_now += kStepMs) {
            for (auto it = m_schedule.begin(); it != m_schedule.end() && it->first <= m_now;) {
                announce(it->second);
                it = m_schedule.erase(it);
            }
            std::vector<Fetch> due;
            for (auto it = m_inFlight.begin(); it != m_inFlight.end();) {
                if (it->dueAt <= m_now) {
                    due.push_back(std::move(*it));
                    it = m_inFlight.erase(it);
                } else {
                    ++it;
                }
            }
            for (Fetch& fetch : due)
                finish(fetch);
            for (const auto& device : stopWhenFound ? m_discovery.availableDevices()
                                                    : QList<std::shared_ptr<UPPMediaRendererDevice>>()) {
                if (device->udn() == "uuid:" + name)
                    return m_now;
            }
        }
        return std::nullopt;
    }
    // Runs until `limit`.
    void runUntil(qint64 limit) { timeToFind({}, limit, false); }
    bool listed(const QString& name) const
    {
        for (const auto& device : m_discovery.availableDevices()) {
            if (device->udn() == "uuid:" + name)
                return true;
        }
        return false;
    }
    int fetches() const { return m_fetches; }
    // When the first fetch from the address started.
    std::optional<qint64> firstFetchAt(const QString& address) const
    {
        const auto it = m_firstFetchAt.find(address);
        return it == m_firstFetchAt.end() ? std::nullopt : std::optional<qint64>(it->second);
    }

private:
    struct Fetch
    {
        QUrl url;
        QString udn;
        UPPDeviceParser::Completion completion;
        qint64 dueAt;
        UPPError error;
    };

    struct Announcement
    {
        QString address;
        QString name; // empty: a new device
        bool byebye = false;
    };
    struct AnswerTimes
    {
        bool renderer;
        qint64 firstMs;
        qint64 laterMs;
    };

    void announce(const Announcement& announcement)
    {
        const QString& address = announcement.address;
        const QString name =
            announcement.name.isEmpty() ? QStringLiteral("d%1").arg(++m_devices) : announcement.name;
        if (announcement.byebye) {
            m_discovery.ssdpBrowserDidRemoveService(
                nullptr,
                SSDPService({{"usn", "uuid:" + name + "::urn:schemas-upnp-org:device:MediaRenderer:1"}},
                            QHostAddress(address)));
            return;
        }
        // Each device announces its own type: a renderer, or a media server.
        const QString type = m_mediaServers.count(name) ? "urn:schemas-upnp-org:device:MediaServer:1"
                                                        : "urn:schemas-upnp-org:device:MediaRenderer:1";
        m_discovery.ssdpBrowserDidFindService(
            nullptr, SSDPService({{"usn", "uuid:" + name + "::" + type},
                                  {"nt", type},
                                  {"location", QStringLiteral("http://%1:8080/%2.xml").arg(address, name)}},
                                 QHostAddress(address)));
    }
    void finish(Fetch& fetch)
    {
        if (fetch.error) {
            fetch.completion({}, fetch.error);
            return;
        }
        const QByteArray udn = fetch.udn.toUtf8();
        const Host host = m_hosts.at(fetch.url.host());
        const bool renderer = (host == Host::Renderer || host == Host::SlowRenderer ||
                               (host == Host::Answers && m_answerTimes.at(fetch.url.host()).renderer)) &&
                              !m_mediaServers.count(fetch.udn.mid(5));
        const QByteArray description =
            renderer ? rendererDescription(udn)
                     : "<root><device><deviceType>urn:schemas-upnp-org:device:Basic:1</deviceType><UDN>" +
                           udn + "</UDN></device></root>";
        UPPError error;
        const auto devices = UPPDeviceParser::parse(description, fetch.url, &error, fetch.udn);
        fetch.completion(devices, error);
    }

    qint64 m_now = 0;
    int m_devices = 0;
    int m_fetches = 0;
    std::map<QString, Host> m_hosts;
    std::map<QString, qint64> m_firstFetchAt;
    std::map<QString, int> m_answers; // descriptions each address has begun to answer
    std::map<QString, AnswerTimes> m_answerTimes;
    std::set<QString> m_mediaServers;
    std::multimap<qint64, Announcement> m_schedule;
    std::vector<Fetch> m_inFlight;
    UPPEventSubscriptionManager m_manager;
    UPPDiscovery m_discovery;
};

// However other addresses announce (many that hang, that keep announcing, new ones without end,
// each heard once or twice), a renderer that announces itself every 2 s is fetched within seconds
// of its first announcement. One that answers only after 4 s loses its first fetch, which waits
// for a place as any new address's does (as long as above, or a whole fetch behind addresses
// that answer slowly and hold every place); as it keeps announcing, its next fetch, with the
// longer time, comes within a second of the first running out, whatever else waits: it is found
// within 8 s of its first fetch.
TEST(UPPDiscoveryFairness, ARendererThatKeepsAnnouncingIsFoundWhateverOthersAnnounce)
{
    using Host = UPPDiscoverySimulation::Host;
    const qint64 rendererFrom = 5000; // the flood is in full swing
    const struct
    {
        const char* name;
        std::function<void(UPPDiscoverySimulation&)> flood;
        qint64 rendererAt;
        qint64 bound; // after the renderer's first announcement (first fetch, for a slow one)
        Host renderer = Host::Renderer;
        qint64 boundAfterAnnouncement = 0; // for a slow one, when set
    } cases[] = {
        {"20 addresses that hang announce every 0.2 s",
         [](UPPDiscoverySimulation& network) {
             for (int i = 0; i < 20; ++i)
                 network.announcer(QStringLiteral("10.1.0.%1").arg(1 + i), Host::Hangs, i * 10, 200, 60000);
         },
         500, 8000},
        {"20 addresses that hang, first heard one every 0.75 s, announce every 0.2 s, a renderer heard after "
         "them",
         [](UPPDiscoverySimulation& network) {
             for (int i = 0; i < 20; ++i)
                 network.announcer(QStringLiteral("10.1.0.%1").arg(1 + i), Host::Hangs, i * 750, 200, 90000);
         },
         19000, 3000},
        {"20 addresses that hang announce every 0.2 s, and new addresses heard twice at once, 20 a second",
         [](UPPDiscoverySimulation& network) {
             for (int i = 0; i < 20; ++i)
                 network.announcer(QStringLiteral("10.1.0.%1").arg(1 + i), Host::Hangs, i * 10, 200, 90000);
             network.newcomers(Host::Absent, 20, 0, 90000, 2, 0);
         },
         10000, 20000},
        {"100 addresses that hang announce every 0.2 s",
         [](UPPDiscoverySimulation& network) {
             for (int i = 0; i < 100; ++i)
                 network.announcer(QStringLiteral("10.1.0.%1").arg(1 + i), Host::Hangs, i * 2, 200, 60000);
         },
         500, 8000},
        {"100 addresses that hang announce ten times in 2 s",
         [](UPPDiscoverySimulation& network) {
             for (int i = 0; i < 100; ++i)
                 network.announcer(QStringLiteral("10.1.0.%1").arg(1 + i), Host::Hangs, i * 2, 200, 1999);
         },
         500, 8000},
        {"100 empty addresses announce ten times in 2 s",
         [](UPPDiscoverySimulation& network) {
             for (int i = 0; i < 100; ++i)
                 network.announcer(QStringLiteral("10.1.0.%1").arg(1 + i), Host::Absent, i * 2, 200, 1999);
         },
         500, 8000},
        {"new addresses heard once, 40 a second",
         [](UPPDiscoverySimulation& network) { network.newcomers(Host::Absent, 40, 0, 90000, 1, 0); },
         rendererFrom, 8000},
        {"new addresses heard twice at once, 20 a second",
         [](UPPDiscoverySimulation& network) { network.newcomers(Host::Absent, 20, 0, 90000, 2, 0); },
         rendererFrom, 8000},
        {"new addresses heard twice 1 s apart, 20 a second",
         [](UPPDiscoverySimulation& network) { network.newcomers(Host::Absent, 20, 0, 90000, 2, 1000); },
         rendererFrom, 8000},
        {"new addresses heard twice 2 s apart, 20 a second",
         [](UPPDiscoverySimulation& network) { network.newcomers(Host::Absent, 20, 0, 90000, 2, 2000); },
         rendererFrom, 8000},
        {"new addresses that hang, heard twice at once, 20 a second",
         [](UPPDiscoverySimulation& network) { network.newcomers(Host::Hangs, 20, 0, 90000, 2, 0); },
         rendererFrom, 8000},
        {"new addresses heard twice, and one that answers at once announcing 100 devices a second",
         [](UPPDiscoverySimulation& network) {
             network.announcer("10.2.0.1", Host::Describes, 0, 10, 90000);
             network.newcomers(Host::Absent, 20, 0, 90000, 2, 0);
         },
         rendererFrom, 8000},
        // A renderer slow to describe itself: its first fetch runs out of time.
        {"nothing else, a renderer that answers after 4 s", [](UPPDiscoverySimulation&) {}, rendererFrom,
         8000, Host::SlowRenderer},
        {"one host's two addresses that answer after 9 s, each a new device every 0.2 s, a renderer that "
         "answers after 4 s",
         [](UPPDiscoverySimulation& network) {
             network.announcer("10.3.0.1", Host::SlowDescribes, 0, 200, 90000);
             network.announcer("10.3.0.2", Host::SlowDescribes, 0, 200, 90000);
         },
         30000 /* both have answered, and hold every place */, 8000, Host::SlowRenderer},
        {"new addresses heard once, 5 a second, a renderer that answers after 4 s",
         [](UPPDiscoverySimulation& network) { network.newcomers(Host::Absent, 5, 0, 90000, 1, 0); },
         rendererFrom, 8000, Host::SlowRenderer},
        {"new addresses heard once, 20 a second, a renderer that answers after 4 s",
         [](UPPDiscoverySimulation& network) { network.newcomers(Host::Absent, 20, 0, 90000, 1, 0); },
         rendererFrom, 8000, Host::SlowRenderer},
        {"new addresses heard twice at once, 5 a second, a renderer that answers after 4 s",
         [](UPPDiscoverySimulation& network) { network.newcomers(Host::Absent, 5, 0, 90000, 2, 0); },
         rendererFrom, 8000, Host::SlowRenderer},
        {"new addresses heard twice 1 s apart, 20 a second, a renderer that answers after 4 s",
         [](UPPDiscoverySimulation& network) { network.newcomers(Host::Absent, 20, 0, 90000, 2, 1000); },
         rendererFrom, 8000, Host::SlowRenderer},
        {"new addresses heard twice at once, 20 a second, a renderer that answers after 4 s",
         [](UPPDiscoverySimulation& network) { network.newcomers(Host::Absent, 20, 0, 90000, 2, 0); },
         rendererFrom, 8000, Host::SlowRenderer, 15000},
    };
    for (const auto& c : cases) {
        // The renderer at an address never heard before, and (one that answers at once) at one
        // that described another device before the flood began.
        for (const bool known : {false, true}) {
            if (known && c.renderer != Host::Renderer)
                continue;
            SCOPED_TRACE(c.name + std::string(known ? ", at an address known from before" : ""));
            UPPDiscoverySimulation network;
            if (known)
                network.announcer("10.0.0.2", Host::Renderer, 0, 1, 0, "earlier");
            c.flood(network);
            network.announcer("10.0.0.2", c.renderer, c.rendererAt, 2000, 120000, "renderer");
            const auto found = network.timeToFind("renderer", c.rendererAt + 60000);
            EXPECT_TRUE(found.has_value()) << "not within 60 s (" << network.fetches() << " fetches)";
            if (!found)
                continue;
            std::printf("%s%s: found %.1f s after its first announcement\n", c.name,
                        known ? " (known address)" : "", (*found - c.rendererAt) / 1000.0);
            if (c.renderer == Host::Renderer) {
                EXPECT_LE(*found - c.rendererAt, c.bound);
                continue;
            }
            const qint64 firstFetch = network.firstFetchAt("10.0.0.2").value_or(c.rendererAt);
            std::printf("  %.1f s after its first fetch\n", (*found - firstFetch) / 1000.0);
            EXPECT_LE(*found - firstFetch, c.bound);
            if (c.boundAfterAnnouncement > 0) {
                EXPECT_LE(*found - c.rendererAt, c.boundAfterAnnouncement);
            }
        }
    }
}

// A renderer slow to describe itself (its first description comes 4 s after it is asked, as a
// television waking up) and one that answers at once, under a flood: each row gives the flood, the
// times the renderer is first heard (several sweep a range), and the bound from its first
// announcement to its listing for each renderer (none when 0).
struct BoundRow
{
    const char* name;
    std::function<void(UPPDiscoverySimulation&)> flood;
    std::vector<qint64> rendererAt;
    qint64 slowBound;
    qint64 quickBound;
};

using BoundHost = UPPDiscoverySimulation::Host;

// N addresses that hang and announce a new device every 0.2 s, first heard 10 ms apart.
std::function<void(UPPDiscoverySimulation&)> hangingHosts(int count)
{
    return [count](UPPDiscoverySimulation& network) {
        for (int i = 0; i < count; ++i)
            network.announcer(QStringLiteral("10.1.%1.%2").arg(i / 200).arg(1 + i % 200), BoundHost::Hangs,
                              i * 10, 200, 400000);
    };
}

void expectFoundWithinBounds(const std::vector<BoundRow>& rows)
{
    for (const auto& c : rows) {
        for (const BoundHost renderer : {BoundHost::SlowRenderer, BoundHost::Renderer}) {
            const bool slow = renderer == BoundHost::SlowRenderer;
            const qint64 bound = slow ? c.slowBound : c.quickBound;
            SCOPED_TRACE(c.name + std::string(slow ? ", slow renderer" : ", quick renderer"));
            qint64 worst = 0;
            for (const qint64 at : c.rendererAt) {
                UPPDiscoverySimulation network;
                c.flood(network);
                network.announcer("10.0.0.2", renderer, at, 2000, 400000, "renderer");
                const auto found = network.timeToFind("renderer", at + std::max<qint64>(2 * bound, 60000));
                EXPECT_TRUE(found.has_value()) << "first heard at " << at / 1000.0 << " s";
                const qint64 took = found ? *found - at : 999999;
                if (bound > 0) {
                    EXPECT_LE(took, bound) << "first heard at " << at / 1000.0 << " s";
                }
                worst = std::max(worst, took);
            }
            std::printf("%s, %s renderer: found within %.1f s (bound %.1f s)\n", c.name,
                        slow ? "slow" : "quick", worst / 1000.0, bound / 1000.0);
        }
    }
}

// One machine's addresses that answer slowly, answer slower later, come and go, or hold no host:
// a renderer slow to describe itself is still found within 15 s; among hosts that hang, and new
// addresses heard twice at once, within 20 s, as one that answers at once.
TEST(UPPDiscoveryFairness, ASlowRendererIsFoundWithinABoundWhateverOneMachineDoes)
{
    using Host = BoundHost;
    expectFoundWithinBounds({
        {"16 addresses, each a new device every 0.2 s, described after 2.5 s as no renderer",
         [](UPPDiscoverySimulation& network) {
             for (int i = 0; i < 16; ++i)
                 network.announcer(QStringLiteral("10.4.0.%1").arg(1 + i), Host::Describes2500, i * 10, 200,
                                   400000);
         },
         {20000},
         15000,
         8000},
        {"8 addresses announcing every 0.5 s, described after 2.5 s the first time and 9 s later on",
         [](UPPDiscoverySimulation& network) {
             for (int i = 0; i < 8; ++i)
                 network.announcer(QStringLiteral("10.4.0.%1").arg(1 + i), Host::TiresOfIt, i * 10, 500,
                                   400000);
         },
         {20000},
         15000,
         8000},
        {"a new address every 2 s, announcing every 0.5 s for 5 s, described after 2.5 s",
         [](UPPDiscoverySimulation& network) {
             network.newcomersEvery(Host::Describes2500, 2000, 0, 400000, 10, 500);
         },
         {20000},
         15000,
         8000},
        {"new addresses where no host is, 20 a second, each heard twice 2 s apart",
         [](UPPDiscoverySimulation& network) { network.newcomers(Host::Absent, 20, 0, 400000, 2, 2000); },
         {20000},
         15000,
         8000},
        {"new addresses where no host is, 2 a second, each heard twice 2 s apart",
         [](UPPDiscoverySimulation& network) { network.newcomers(Host::Absent, 2, 0, 400000, 2, 2000); },
         {20000},
         15000,
         8000},
        {"100 addresses that hang, the renderer heard among them", hangingHosts(100), {500}, 100 * 1600, 0},
        {"20 addresses that hang, and new addresses heard twice at once, 20 a second",
         [](UPPDiscoverySimulation& network) {
             hangingHosts(20)(network);
             network.newcomers(Host::Absent, 20, 0, 400000, 2, 0);
         },
         {10000},
         20000,
         20000},
    });
}

// Among hosts that hang and keep announcing, a renderer slow to describe itself costs at most
// 1.6 s per host heard with it (with new addresses coming without end or not), and over a sweep
// of the times it is first heard among hosts that come one by one it is found within 45 s, one
// that answers at once within 3 s.
TEST(UPPDiscoveryFairness, ASlowRendererAmongHangingHostsIsFoundWithinItsBound)
{
    using Host = BoundHost;
    const auto sweep = [](qint64 from, qint64 to, qint64 step) {
        std::vector<qint64> times;
        for (qint64 time = from; time <= to; time += step)
            times.push_back(time);
        return times;
    };
    expectFoundWithinBounds({
        {"20 addresses that hang, first heard one every 0.75 s, announcing every 0.2 s",
         [](UPPDiscoverySimulation& network) {
             for (int i = 0; i < 20; ++i)
                 network.announcer(QStringLiteral("10.1.0.%1").arg(1 + i), Host::Hangs, i * 750, 200, 400000);
         },
         sweep(0, 20000, 250), 45000, 3000},
        {"20 addresses that hang, the renderer heard among them", hangingHosts(20), {100}, 20 * 1600, 0},
        {"50 addresses that hang, the renderer heard among them", hangingHosts(50), {250}, 50 * 1600, 0},
        {"50 addresses that hang, the renderer heard among or after them, and new addresses heard twice at "
         "once, 20 a second",
         [](UPPDiscoverySimulation& network) {
             hangingHosts(50)(network);
             network.newcomers(Host::Absent, 20, 0, 400000, 2, 0);
         },
         {250, 600},
         50 * 1600,
         0},
    });
}

// The bound written next to the rules for a renderer that answers its description within
// kAnswersWithinMs, H addresses being heard before it.
constexpr qint64 kAnswersWithinMs = 6000;
qint64 writtenBoundMs(int hostsHeardBefore)
{
    return 28000 + 10000 * qint64(hostsHeardBefore);
}

// A renderer heard once or announcing itself every 2 s, answering its description in 1.2, 2.5 or 5
// s: at a new address among a start-up burst of quick devices heard at once, as the second root
// device of a television whose first it described, and back after a byebye. Each with and without
// one host on two addresses, one heard before it and one after, each announcing a new device every
// 0.1 s and answering its first description at once and every later one after 9 s. The renderer is
// listed within the written bound for the addresses heard before it, and with no such host, a
// renderer heard once in a start-up burst within 10 s.
TEST(UPPDiscoveryFairness, ARendererHeardOnceOrBackAgainIsListedWithinTheWrittenBound)
{
    enum class Kind
    {
        Burst,      // quick devices heard at once, then the renderer
        Television, // the renderer's address described another root device first
        Returning,  // the renderer said goodbye and comes back
    };
    const struct
    {
        const char* name;
        Kind kind;
        int quickDevices;
    } rows[] = {
        {"a start-up burst of 5 quick devices", Kind::Burst, 5},
        {"a start-up burst of 7 quick devices", Kind::Burst, 7},
        {"a start-up burst of 15 quick devices", Kind::Burst, 15},
        {"a television's second root device", Kind::Television, 0},
        {"a renderer back after a byebye", Kind::Returning, 0},
    };
    const QString address = "10.0.0.2";
    for (const auto& row : rows) {
        for (const bool attack : {false, true}) {
            for (const qint64 period : {qint64(0), qint64(2000)}) {
                if (row.kind == Kind::Burst && period > 0)
                    continue; // each heard once
                QStringList figures;
                for (const qint64 answersInMs : {qint64(1200), qint64(2500), qint64(5000)}) {
                    ASSERT_LE(answersInMs, kAnswersWithinMs);
                    SCOPED_TRACE(QStringLiteral("%1%2, %3, answering in %4 s")
                                     .arg(row.name, attack ? ", one host on two addresses" : "",
                                          period > 0 ? "announcing every 2 s" : "heard once")
                                     .arg(answersInMs / 1000.0)
                                     .toStdString());
                    UPPDiscoverySimulation network;
                    const qint64 end = 400000;
                    // The renderer is heard (again) at `at`, after `before` other addresses.
                    qint64 at = 1000;
                    int before = 0;
                    network.answers(address, true, row.kind == Kind::Television ? 20 : answersInMs,
                                    answersInMs);
                    if (row.kind == Kind::Burst) {
                        for (int i = 0; i < row.quickDevices; ++i) {
                            network.announcer(QStringLiteral("10.5.0.%1").arg(1 + i),
                                              UPPDiscoverySimulation::Host::Renderer, at + i, 1, at + i,
                                              QStringLiteral("quick%1").arg(i));
                        }
                        before = row.quickDevices;
                        at += row.quickDevices;
                    } else if (row.kind == Kind::Television) {
                        network.announcer(address, UPPDiscoverySimulation::Host::Answers, at, 1, at,
                                          "server");
                        at += 1000;
                    } else {
                        network.announcer(address, UPPDiscoverySimulation::Host::Answers, at, 1, at,
                                          "renderer");
                        EXPECT_TRUE(network.timeToFind("renderer", 20000).has_value()) << "first listing";
                        network.byebye(address, 20000, "renderer");
                        network.runUntil(20500);
                        ASSERT_FALSE(network.listed("renderer"));
                        at = 30000;
                    }
                    if (attack) {
                        // One host: its first address is heard before the renderer, its second
                        // after.
                        for (const QString& attacker :
                             {QStringLiteral("10.6.0.1"), QStringLiteral("10.6.0.2")})
                            network.answers(attacker, false, 20, 9000);
                        network.announcer("10.6.0.1", UPPDiscoverySimulation::Host::Answers, at - 2000, 100,
                                          end);
                        network.announcer("10.6.0.2", UPPDiscoverySimulation::Host::Answers, at + 10, 100,
                                          end);
                        ++before;
                    }
                    network.announcer(address, UPPDiscoverySimulation::Host::Answers, at,
                                      period > 0 ? period : 1, period > 0 ? end : at, "renderer");
                    const qint64 bound = attack || row.kind != Kind::Burst ? writtenBoundMs(before) : 10000;
                    const auto found = network.timeToFind("renderer", at + 300000);
                    const qint64 took = found ? *found - at : 999999;
                    EXPECT_LE(took, bound) << "bound for H = " << before;
                    figures.append(found ? QString::number(took / 1000.0, 'f', 1) : QStringLiteral("never"));
                }
                std::printf("%s%s, %s: listed after %s s (answering in 1.2, 2.5, 5 s)\n", row.name,
                            attack ? ", one host on two addresses" : "",
                            period > 0 ? "announcing every 2 s" : "heard once",
                            qPrintable(figures.join(", ")));
            }
        }
    }
}

// The written bound with H addresses heard before a renderer heard once, whatever they do: hang
// and keep announcing, describe something slowly, or slower each time. The renderer answers in
// 1.2 or 5 s, at a new address or at one that described another device before.
TEST(UPPDiscoveryFairness, ARendererHeardOnceAfterOtherAddressesIsListedWithinTheWrittenBound)
{
    using Host = UPPDiscoverySimulation::Host;
    const auto hosts = [](Host host, int count, qint64 period) {
        return [=](UPPDiscoverySimulation& network) {
            for (int i = 0; i < count; ++i)
                network.announcer(QStringLiteral("10.1.0.%1").arg(1 + i), host, i * 10, period, 400000);
        };
    };
    const struct
    {
        const char* name;
        std::function<void(UPPDiscoverySimulation&)> before;
        int count;
    } rows[] = {
        {"20 addresses that hang, announcing every 0.2 s", hosts(Host::Hangs, 20, 200), 20},
        {"50 addresses that hang, announcing every 0.2 s", hosts(Host::Hangs, 50, 200), 50},
        {"16 addresses describing no renderer after 2.5 s, every 0.2 s", hosts(Host::Describes2500, 16, 200),
         16},
        {"8 addresses described after 2.5 s, then 9 s, every 0.5 s", hosts(Host::TiresOfIt, 8, 500), 8},
        {"2 addresses that describe no renderer after 9 s, every 0.1 s", hosts(Host::SlowDescribes, 2, 100),
         2},
    };
    for (const auto& row : rows) {
        for (const bool known : {false, true}) {
            QStringList figures;
            for (const qint64 answersInMs : {qint64(1200), qint64(5000)}) {
                SCOPED_TRACE(
                    QStringLiteral("%1, %2, answering in %3 s")
                        .arg(row.name, known ? "at an address that described a device" : "at a new address")
                        .arg(answersInMs / 1000.0)
                        .toStdString());
                UPPDiscoverySimulation network;
                row.before(network);
                const QString address = "10.0.0.2";
                const qint64 at = 20000; // the others have all been heard
                network.answers(address, true, known ? 20 : answersInMs, answersInMs);
                if (known)
                    network.announcer(address, Host::Answers, at - 1000, 1, at - 1000, "server");
                network.announcer(address, Host::Answers, at, 1, at, "renderer");
                const qint64 bound = writtenBoundMs(row.count);
                const auto found = network.timeToFind("renderer", at + bound + 1000);
                EXPECT_TRUE(found.has_value());
                if (found) {
                    EXPECT_LE(*found - at, bound);
                }
                figures.append(found ? QString::number((*found - at) / 1000.0, 'f', 1)
                                     : QStringLiteral("never"));
            }
            std::printf("%s, %s: listed after %s s (answering in 1.2, 5 s; bound %.0f s)\n", row.name,
                        known ? "at an address that described a device" : "at a new address",
                        qPrintable(figures.join(", ")), writtenBoundMs(row.count) / 1000.0);
        }
    }
}

// A television whose renderer is one of its root devices: the others (1 to 3 media servers) are
// announced 2.5 s before the renderer, in one burst with it (ahead of it), or 2.5 s after it, each
// device once or every 2 s. The television answers its first description at once and later ones
// in 1.2 or 5 s. Beside it one host on H addresses heard before the renderer (or one before and
// more after), each announcing a new device every 0.1 s and answering its first description at
// once and later ones after 9 to 9.9 s. The renderer is listed within the written bound for the
// addresses heard before it, however many other devices the television has and in what order.
TEST(UPPDiscoveryFairness, ATelevisionsRendererBesideItsOtherRootDevicesIsListedWithinTheWrittenBound)
{
    using Host = UPPDiscoverySimulation::Host;
    enum class Order
    {
        Before,
        Burst,
        After
    };
    const struct
    {
        int before; // the host's addresses heard before the renderer
        int after;  // and after it
    } hosts[] = {{1, 0}, {3, 0}, {8, 0}, {1, 8}};
    const QString address = "10.0.0.2";
    for (const Order order : {Order::Before, Order::Burst, Order::After}) {
        for (const int servers : {1, 2, 3}) {
            for (const auto& h : hosts) {
                QStringList figures;
                for (const qint64 period : {qint64(0), qint64(2000)}) {
                    for (const qint64 answersInMs : {qint64(1200), qint64(5000)}) {
                        const char* orderName = order == Order::Before  ? "before"
                                                : order == Order::Burst ? "in one burst with"
                                                                        : "after";
                        SCOPED_TRACE(QStringLiteral("%1 servers %2 the renderer, %3 addresses before and %4 "
                                                    "after, %5, answering in %6 s")
                                         .arg(servers)
                                         .arg(orderName)
                                         .arg(h.before)
                                         .arg(h.after)
                                         .arg(period > 0 ? "announcing every 2 s" : "heard once")
                                         .arg(answersInMs / 1000.0)
                                         .toStdString());
                        UPPDiscoverySimulation network;
                        const qint64 at = 20000, end = 400000;
                        network.answers(address, true, 20, answersInMs);
                        const qint64 serversAt = order == Order::Before  ? at - 2500
                                                 : order == Order::Burst ? at - servers
                                                                         : at + 2500;
                        for (int i = 0; i < servers; ++i) {
                            const QString name = QStringLiteral("server%1").arg(i);
                            network.mediaServer(name);
                            network.announcer(address, Host::Answers, serversAt + i, period > 0 ? period : 1,
                                              period > 0 ? end : serversAt + i, name);
                        }
                        network.announcer(address, Host::Answers, at, period > 0 ? period : 1,
                                          period > 0 ? end : at, "renderer");
                        for (int i = 0; i < h.before + h.after; ++i) {
                            const QString attacker = QStringLiteral("10.6.0.%1").arg(1 + i);
                            network.answers(attacker, false, 20, 9000 + 100 * (i % 10));
                            const qint64 first =
                                i < h.before ? at - 5000 + 10 * i : at + 10 * (i - h.before + 1);
                            network.announcer(attacker, Host::Answers, first, 100, end);
                        }
                        const auto found = network.timeToFind("renderer", at + 300000);
                        const qint64 took = found ? *found - at : 999999;
                        EXPECT_LE(took, writtenBoundMs(h.before)) << "bound for H = " << h.before;
                        figures.append(found ? QString::number(took / 1000.0, 'f', 1)
                                             : QStringLiteral("never"));
                    }
                }
                std::printf("%d servers %s the renderer, %d addresses before and %d after: listed after %s s "
                            "(heard once, every 2 s; answering in 1.2, 5 s; bound %.0f s)\n",
                            servers,
                            order == Order::Before  ? "before"
                            : order == Order::Burst ? "in one burst with"
                                                    : "after",
                            h.before, h.after, qPrintable(figures.join(", ")),
                            writtenBoundMs(h.before) / 1000.0);
            }
        }
    }
}

// A renderer heard once (in answer to the search), answering its description in 1.2 s, at a new
// address while new addresses where no host is come at a steady rate, from 3 s before it on: each
// announced every 1 s for 5 s, or every 0.2 s for 5 or 20 s. It is listed within the written bound
// for the addresses heard before it.
TEST(UPPDiscoveryFairness, ARendererHeardOnceAmongNewAddressesIsListedWithinTheWrittenBound)
{
    using Host = UPPDiscoverySimulation::Host;
    const struct
    {
        const char* name;
        qint64 intervalMs; // between new addresses
        int times;
        qint64 spacing;
    } rows[] = {
        {"2.5 a second, each every 1 s for 5 s", 400, 5, 1000},
        {"5 a second, each every 1 s for 5 s", 200, 5, 1000},
        {"5 a second, each every 0.2 s for 5 s", 200, 25, 200},
        {"5 a second, each every 0.2 s for 20 s", 200, 100, 200},
        {"20 a second, each every 1 s for 5 s", 50, 5, 1000},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        UPPDiscoverySimulation network;
        const qint64 at = 3000;
        network.newcomersEvery(Host::Absent, row.intervalMs, 0, 400000, row.times, row.spacing);
        network.answers("10.0.0.2", true, 1200, 1200);
        network.announcer("10.0.0.2", Host::Answers, at, 1, at, "renderer");
        const int before = int(at / row.intervalMs) + 1;
        const qint64 bound = writtenBoundMs(before);
        const auto found = network.timeToFind("renderer", at + bound + 1000);
        EXPECT_TRUE(found.has_value()) << "not within the bound for H = " << before;
        std::printf("new addresses at %s: the renderer heard once is listed after %s s (bound %.0f s)\n",
                    row.name, found ? qPrintable(QString::number((*found - at) / 1000.0, 'f', 1)) : "never",
                    bound / 1000.0);
    }
}

// An address that never described anything has a short time for a fetch, twice as long after
// each fetch in a row that got no answer, up to the parser's whole time; one that described
// something has the whole time.
TEST(UPPDiscoveryFetchTime, AnAddressNeverHeardFromHasLittleTimeThatGrowsWithEachSilence)
{
    UPPEventSubscriptionManager manager;
    UPPDiscovery discovery;
    discovery.setEventSubscriptionManager(&manager);
    qint64 clock = 0;
    discovery.setClock([&] { return clock; });
    QList<int> times;
    UPPDeviceParser::Completion pending;
    discovery.setFetcher(
        [&](const QUrl&, int timeoutMs, const QString&, UPPDeviceParser::Completion completion) {
            times.append(timeoutMs);
            pending = std::move(completion);
        });
    int devices = 0;
    // A new device announced by the address, its fetch answered with the error, or else with a
    // description of it as a renderer.
    const auto fetch = [&](const UPPError& error) {
        const QByteArray udn = "uuid:d" + QByteArray::number(++devices);
        const QUrl location("http://10.0.0.7:8080/d.xml");
        discovery.ssdpBrowserDidFindService(
            nullptr,
            SSDPService({{"usn", udn}, {"location", location.toString()}}, QHostAddress("10.0.0.7")));
        ASSERT_TRUE(pending);
        UPPError parsed;
        const auto found = error ? UPPDeviceParser::Devices()
                                 : UPPDeviceParser::parse(rendererDescription(udn), location, &parsed);
        std::exchange(pending, {})(found, error ? error : parsed);
        clock += UPPDiscovery::kMaxRetryDelayMs; // past any pause
    };
    const UPPError silence = UPPError::make(UPPError::Timeout, -1, "The request timed out.");
    const UPPError refused =
        UPPError::make(UPPError::HttpStatus, 404, "The description answered status 404.", 404);
    const int first = UPPDiscovery::kFirstFetchTimeoutMs, all = UPPDeviceParser::kFetchTimeoutMs;
    for (int i = 0; i < 4; ++i)
        fetch(silence);
    fetch(refused); // an answer, but no description
    fetch(silence);
    EXPECT_EQ(times, QList<int>({first, 2 * first, std::min(4 * first, all), all, all, first}));
    times.clear();
    fetch(UPPError());
    EXPECT_EQ(discovery.availableDevices().size(), 1);
    fetch(silence);
    fetch(silence);
    EXPECT_EQ(times, QList<int>({2 * first, all, all}));
    discovery.forgetAllKnownDevices();
}

// A first fetch has the whole first time while there is room; of those that take the last places,
// one at a time has it and the others the least, so that one of them frees its place within that
// whenever they started. A fetch the registry forgot still holds its place and its time.
TEST(UPPDiscoveryFetchTime, OfTheFirstFetchesThatTakeTheLastPlacesOneAtATimeHasTheWholeTime)
{
    UPPEventSubscriptionManager manager;
    UPPDiscovery discovery;
    discovery.setEventSubscriptionManager(&manager);
    qint64 clock = 0;
    discovery.setClock([&] { return clock; });
    std::map<QString, int> times; // by host
    std::map<QString, UPPDeviceParser::Completion> pending;
    discovery.setFetcher(
        [&](const QUrl& url, int timeoutMs, const QString&, UPPDeviceParser::Completion completion) {
            times[url.host()] = timeoutMs;
            pending[url.host()] = std::move(completion);
        });
    // A new device at a new address: the time its first fetch has.
    const auto firstFetchTime = [&](int host) {
        const QString address = QStringLiteral("10.0.0.%1").arg(host);
        const QUrl location(QStringLiteral("http://%1:8080/d.xml").arg(address));
        discovery.ssdpBrowserDidFindService(
            nullptr,
            SSDPService({{"usn", QStringLiteral("uuid:d%1").arg(host)}, {"location", location.toString()}},
                        QHostAddress(address)));
        return times.count(address) ? times.at(address) : -1;
    };
    // Ends with an error answer, so that no second fetch takes the place it frees.
    const auto endsWithAnError = [&](int host) {
        auto completion = std::move(pending.at(QStringLiteral("10.0.0.%1").arg(host)));
        completion({},
                   UPPError::make(UPPError::HttpStatus, 404, "The description answered status 404.", 404));
    };
    const int whole = UPPDiscovery::kFirstFetchTimeoutMs, least = UPPDiscovery::kMinFirstFetchTimeoutMs;
    static_assert(UPPDiscovery::kMaxFetchesInFlight == 8 && UPPDiscovery::kFirstFetchPlaces == 2,
                  "the places below are counted for these");
    QList<int> started;
    for (int host = 1; host <= 8; ++host)
        started.append(firstFetchTime(host));
    EXPECT_EQ(started, QList<int>({whole, whole, whole, whole, whole, least, least, least}));
    for (int host = 1; host <= 5; ++host)
        endsWithAnError(host);
    EXPECT_EQ(firstFetchTime(9), whole); // four places held after it: room
    EXPECT_EQ(firstFetchTime(10), whole);
    EXPECT_EQ(firstFetchTime(11), least);
    endsWithAnError(9);
    endsWithAnError(10);
    EXPECT_EQ(firstFetchTime(12), whole);
    EXPECT_EQ(firstFetchTime(13), least);
    endsWithAnError(12);
    EXPECT_EQ(firstFetchTime(14), whole); // none with the whole time under way
    discovery.forgetAllKnownDevices();
    EXPECT_EQ(firstFetchTime(15), least);
    endsWithAnError(14);
    EXPECT_EQ(firstFetchTime(16), whole);
    discovery.forgetAllKnownDevices();
}

} // namespace
