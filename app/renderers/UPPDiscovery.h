#pragma once

#include "renderers/SSDPServiceBrowser.h"
#include "renderers/UPPDeviceParser.h"
#include "renderers/UPPError.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>
#include <vector>

class UPPBasicDevice;
class UPPDiscovery;
class UPPEventSubscriptionManager;
class UPPMediaRendererDevice;
class UPPRokuDevice;

// Observer of the registry; called on the main thread.
class UPPDiscoveryDelegate
{
public:
    virtual ~UPPDiscoveryDelegate() = default;
    virtual void discoveryDidFindDevice(UPPDiscovery* discovery,
                                        const std::shared_ptr<UPPBasicDevice>& device)
    {
        Q_UNUSED(discovery);
        Q_UNUSED(device);
    }
    virtual void discoveryDidRemoveDevice(UPPDiscovery* discovery,
                                          const std::shared_ptr<UPPBasicDevice>& device)
    {
        Q_UNUSED(discovery);
        Q_UNUSED(device);
    }
};

// The registry of UPnP media renderers and Roku players: it runs the SSDP search, fetches the
// description of every device it does not know yet, keeps renderers and Roku players, and tells
// its observers of arrivals and departures. Main thread only.
//
// Only what a device says about itself is believed: a description is fetched only from the
// address the announcement came from, a UDN already registered (compared without regard to case)
// is never taken over by another description, and a byebye removes a device only when it comes
// from that device's own address. A description whose devices carry another UDN than the one
// announced adds them under their own UDNs, and is fetched again at each announcement.
//
// Fetches are shared out fairly among the announcing addresses, and what they spend is the time a
// fetch holds one of kMaxFetchesInFlight places: an address that never described anything has
// kFirstFetchTimeoutMs to answer (twice as long after each time in a row it did not, up to the
// parser's whole time), one that did has the parser's whole time. One fetch at a time for an
// address until a description came from it, kMaxFetchesPerSource after that. Further
// announcements wait in a short queue per address (beyond kMaxQueuedPerSource they are dropped and
// the device is fetched at its next announcement).
//
// Addresses whose last fetch did not fail go first, and of them three take turns for each free
// place: the steadiest every other turn, and between, the one first heard last and the one first
// heard first. The steadiest is, of the addresses heard again and lately (over at least the later
// half of the time since they were first heard), the one first heard first (a renderer that keeps
// announcing, whatever number of new addresses come after it, each heard once, twice or for a
// short while); the one first heard last is a renderer that comes after any number of others,
// however often those announce; the one first heard first is one that waits longest, however
// fast and however often new addresses come after it. How often an address announces buys it
// nothing: only when it was first heard and whether it is still heard count. In each turn an
// address that started kRecentFetchesShare fetches lately (each counting half as much per
// kRecentFetchesHalfLifeMs) goes behind the others, so that one that answers at once does not take
// every turn. In an address's queue a device announced with the type of one we take (as a
// device's announcement of its own type and every answer to our search name it) goes first, so
// that a television's other root devices never take its renderer's turn. An address whose fetch
// failed waits behind all of them, and when it did not answer twice in a row (no connection, or no
// answer in time) its announcements are ignored for a while that doubles with each further time
// (up to kMaxRetryDelayMs).
//
// An address whose first fetch went unanswered (a host slow to answer, such as a television waking
// up, as much as one that never answers) has one second fetch, with twice the time, at once,
// whether it announces itself again or not. An address has one such fetch in a run: after it, it
// either described something or failed twice in a row. Second fetches have places of their own
// and go first: when a place frees and fewer than kSecondFetchPlaces second fetches run, a
// waiting one starts, in turn of the address still heard (steady) first heard first and of the
// address first heard first; those of addresses not steady hold at most kQuietSecondFetchPlaces of
// them. Other fetches that may last longer
// than a first one (addresses that described something have the parser's whole time, and failed
// ones are retried with a longer one) hold at most kLongFetchPlaces places, so that
// kFirstFetchPlaces places are only ever held by first fetches (which take the others' too while
// they are free). A first fetch has kFirstFetchTimeoutMs, less while more addresses wait than
// there are places (down to kMinFirstFetchTimeoutMs with three times as many), and one that leaves
// at most kFirstFetchPlaces places free while another with more runs has kMinFirstFetchTimeoutMs.
// So once first fetches have waited kFirstFetchTimeoutMs (those that started while there was room
// ended), one of those under way ends every second, however their starts fell; hosts that never
// answer cost little of any place, a renderer answers a description in a fraction of it, and one
// that does not has its second fetch with the whole longer time. The places are few and fixed: a
// flood holds at most kMaxFetchesInFlight connections, each reading at most a description's
// bounded size, and costs no more work per announcement than its queue.
//
// The bound that follows for a renderer R that describes itself within 6 s (2 * the first-fetch
// time) and announces its type, heard once or at any pace, H being the addresses first heard before
// R (before its return, for one that comes back), whatever they do, of which fewer than
// kMaxQueuedSources - 4 wait at a time:
// - R keeps its place: the address first heard last gives its place up first, so R gives its place
//   up only when every waiting address but the three whose turns come was first heard before it.
// - R goes first in its address's queue, ahead of the address's other devices.
// - At a new address: in the turn of the one first heard first (every fourth start) ahead of R wait
//   only the first fetches of the H, each once (after it an address described something, waits
//   for its second fetch, or failed). While first fetches wait, one under way ends every second
//   after the first 3 s, and second and long fetches take at most kSecondFetchPlaces +
//   kLongFetchPlaces (6) more places than they give back: R's first fetch starts within
//   3 + 6 + 4 * (H + 1) s, however many addresses come after it and however fast.
//   If it goes unanswered (within 3 s), R's second fetch waits at once. Ahead of it, in the turn
//   of the one first heard first (every other start) and for the place of those not steady, wait
//   only the second fetches of the H, one each in a run, each holding a place at most 6 s: it
//   starts within 6 * (H + 1) s and R answers within 6 s. Within 28 + 10 * H s in all.
// - At an address that described something: R's fetch is long, and ahead of it in the long round
//   wait only the H, each once, each holding the place at most the parser's whole time (10 s), and
//   the one under way: R's starts within 10 * (H + 1) s and R answers within 6 s.
// So R is listed within
//     28 + 10 * H s
// of the announcement that brought it (new or back), in both cases, at any rate of addresses first
// heard after it. What ends the bound is a count, not a rate: kMaxQueuedSources - 4 addresses heard
// before R and still waiting (say a flood that began 3 s before R at 20 new addresses a second, all
// of whose hosts are absent). Past it a renderer heard once may be given up and is fetched at its
// next announcement. No rate of new addresses can be out of one host's reach (from a raw socket it
// sends thousands a second from any source addresses), and the count is the bound that the
// queue, as every network input, needs.
//
// At most kMaxQueuedSources addresses wait; when another comes, a failed one makes room first,
// else the one first heard last of those that are none of the three whose turns come (see
// makeRoomFor); an address that would itself be the one to make room waits for its next
// announcement. One description adds at most UPPDeviceParser::kMaxDevicesPerDescription devices,
// one address at most kMaxDevicesPerHost, and all together at most kMaxDevices, which never keeps
// out the first device of an address.
class UPPDiscovery : public SSDPServiceBrowserDelegate
{
public:
    static constexpr int kMaxFetchesInFlight = 8;
    static constexpr int kMaxFetchesPerSource = 2;
    static constexpr int kMaxQueuedPerSource = 8;
    static constexpr int kMaxQueuedSources = 64;
    static constexpr int kMaxDevices = 256;
    static constexpr int kMaxDevicesPerHost = 8;
    // The pause after an address did not answer twice in a row, doubled each further time.
    static constexpr qint64 kRetryDelayMs = 2000;
    static constexpr qint64 kMaxRetryDelayMs = 60000;
    // The time an address that never described anything has for a fetch (doubled after each
    // fetch in a row that got no answer, up to UPPDeviceParser::kFetchTimeoutMs): a renderer
    // answers in a fraction of it, a host that takes the connection and never answers holds a
    // place no longer.
    static constexpr int kFirstFetchTimeoutMs = 3000;
    static constexpr int kMinFirstFetchTimeoutMs = 1000;
    // An address's share of the fetches: while it started this many in the recent past (each
    // counting half as much per kRecentFetchesHalfLifeMs), the others go first.
    static constexpr double kRecentFetchesShare = 2;
    static constexpr qint64 kRecentFetchesHalfLifeMs = 10000;
    // The places that second fetches of addresses whose first went unanswered may hold at a time,
    // and those that other fetches longer than a first one may hold; the rest, at least two, only
    // first fetches hold.
    static constexpr int kSecondFetchPlaces = 5;
    // Of those, the places second fetches of addresses not steady (heard once) may hold.
    static constexpr int kQuietSecondFetchPlaces = 1;
    static constexpr int kLongFetchPlaces = 1;
    static constexpr int kFirstFetchPlaces = kMaxFetchesInFlight - kSecondFetchPlaces - kLongFetchPlaces;
    static_assert(kFirstFetchPlaces >= 2);
    // Addresses remembered (for their failures) beyond those that wait or fetch.
    static constexpr int kMaxSourceRecords = 1024;
    // Locations remembered that described no device we list, and how long one holds when its
    // announcement names no max-age (the common value), or names a longer one than a day.
    static constexpr int kMaxDescribedRecords = 1024;
    static constexpr qint64 kDefaultMaxAgeMs = 1800 * 1000;
    static constexpr qint64 kMaxMaxAgeMs = 24 * 3600 * 1000;

    // The one registry of the run.
    static UPPDiscovery& sharedInstance();

    UPPDiscovery();
    ~UPPDiscovery() override;
    UPPDiscovery(const UPPDiscovery&) = delete;
    UPPDiscovery& operator=(const UPPDiscovery&) = delete;

    // Reads the "PreferredNetworkInterface" setting and starts the search for the target (and
    // for Roku players).
    void startBrowsingForServices(const QString& target);
    // Stops the search and drops the browser. Fetches under way still add their devices.
    void stopBrowsingForServices();
    // Empties both lists and the pending list, silently. Fetches under way are forgotten.
    void forgetAllKnownDevices();

    // Snapshots, in the order the devices were added.
    QList<std::shared_ptr<UPPMediaRendererDevice>> availableDevices() const;
    QList<std::shared_ptr<UPPRokuDevice>> availableRokuDevices() const;

    // The observer set; an observer must remove itself before it is destroyed.
    void addBrowserObserver(UPPDiscoveryDelegate* observer);
    void removeBrowserObserver(UPPDiscoveryDelegate* observer);

    // The UDN of a USN: the part before the first "::", or the whole USN.
    static QString udnForService(const SSDPService& service);

    void ssdpBrowserDidFindService(SSDPServiceBrowser* browser, const SSDPService& service) override;
    void ssdpBrowserDidRemoveService(SSDPServiceBrowser* browser, const SSDPService& service) override;
    void ssdpBrowserDidNotStartBrowsingForServices(SSDPServiceBrowser* browser,
                                                   const QString& error) override;

    // Test seams: a function that configures every new browser, the subscription manager told of
    // departures (default: the shared one), and the preferred interface instead of the setting.
    void setBrowserConfigurator(std::function<void(SSDPServiceBrowser&)> configurator);
    void setEventSubscriptionManager(UPPEventSubscriptionManager* manager)
    {
        m_subscriptionManager = manager;
    }
    void setPreferredInterfaceProvider(std::function<QString()> provider);
    SSDPServiceBrowser* browser() const { return m_browser.get(); }
    int pendingCount() const { return static_cast<int>(m_pending.size()); }
    // The monotonic clock in milliseconds that times the pauses after failures.
    void setClock(std::function<qint64()> clock);
    // What fetches and parses a description in place of the parser: the URL, the time the fetch
    // may take, the announced UDN and the completion, which it calls later on the main thread.
    using Fetcher = std::function<void(const QUrl& url, int timeoutMs, const QString& announcedUdn,
                                       UPPDeviceParser::Completion completion)>;
    void setFetcher(Fetcher fetcher) { m_fetcher = std::move(fetcher); }

private:
    struct Fetch
    {
        QString udn;
        QUrl location;
        QString source;          // the announcing address
        qint64 startedAt = 0;    // clock time the fetch started
        bool second = false;     // the second fetch of an address whose first went unanswered
        bool long_ = false;      // another fetch that may last longer than a first one
        bool wholeFirst = false; // a first fetch with more than kMinFirstFetchTimeoutMs
        bool quiet = false;      // a second fetch of an address not steady as it started
        bool named = false;      // announced (once at least) with the type of a device we take
        // From the announcement: how long what it describes holds, and the device's counters.
        qint64 maxAgeMs = 0;
        QString bootId;
        QString configId;
    };
    // A location whose description listed no device we take (a television's media server, say).
    struct Described
    {
        QUrl location;
        QString bootId;
        QString configId;
        qint64 until = 0; // clock time its announcement's max-age ends
    };
    // What is known of one announcing address.
    struct Source
    {
        QList<Fetch> queue;      // fetches waiting, oldest first
        int failures = 0;        // failed fetches in a row
        int silences = 0;        // fetches in a row that got no answer at all
        qint64 retryAt = 0;      // before this (clock time) its announcements are ignored
        bool answered = false;   // a description came from it
        quint64 order = 0;       // when it was first heard among all addresses (later: higher)
        qint64 firstHeardAt = 0; // clock times it was heard first and last
        qint64 heardAt = 0;
        qint64 longTurnAt = 0;    // when its last long fetch started (first heard, before one)
        double recentCount = 0;   // fetches started, each counting half as much per half-life
        qint64 recentCountAt = 0; // clock time of that count

        qint64 heardFor() const { return heardAt - firstHeardAt; }
    };

    void parseService(const SSDPService& service);
    void enqueue(const Fetch& fetch);
    void startFetch(Fetch fetch);
    void startQueuedFetches();
    void fetchFinished(const Fetch& fetch, quint64 generation,
                       const QList<std::shared_ptr<UPPBasicDevice>>& devices, const UPPError& error);
    Source& noteHeard(const QString& address);
    bool makeRoomFor(const QString& address);
    // Heard again, and lately: over at least the later half of the time since it was first heard.
    static bool isSteady(const Source& source, qint64 time);
    // The one fetch it had got no answer (in time, or at all).
    static bool firstFetchWentUnanswered(const Source& source);
    // Its last fetch failed, other than as a first fetch that went unanswered: it waits behind
    // every address whose last fetch did not fail.
    static bool waitsBehind(const Source& source);
    // Whether a second fetch of an address whose first went unanswered, or another fetch that may
    // last longer than a first one, may start now.
    bool secondFetchMayStart() const;
    bool longFetchMayStart() const;
    bool isLongFetch(const QString& address) const;
    // The address whose second fetch goes next, and the one whose long fetch does.
    QString secondFetchWaiting(bool steadyFirst) const;
    QString longFetchWaiting() const;
    // Its fetches started, each counting half as much per kRecentFetchesHalfLifeMs before `time`.
    static double recentFetches(const Source& source, qint64 time);
    // Of the waiting addresses (and `extra`); with fetchableOnly, only those that may fetch now,
    // second fetches only when secondFetches.
    template <class Better>
    QString bestWaiting(const QString& extra, bool fetchableOnly, bool longFetches, Better better) const;
    QString newestWaiting(const QString& extra = {}, bool fetchableOnly = false,
                          bool longFetches = true) const;
    QString steadiestWaiting(const QString& extra = {}, bool fetchableOnly = false,
                             bool longFetches = true) const;
    QString oldestWaiting(const QString& extra = {}, bool fetchableOnly = false,
                          bool longFetches = true) const;
    // The time a fetch of the address has, as it starts (counted among those under way).
    int fetchTimeoutMs(const QString& address) const;
    int firstFetchTimeoutMs() const;
    void dropQueue(const QString& source);
    void pruneSources();
    bool mayFetch(const QString& source) const;
    bool isBackingOff(const QString& source) const;
    void addPending(const Fetch& fetch);
    void removePending(const Fetch& fetch);
    void addDevice(const std::shared_ptr<UPPBasicDevice>& device);
    void forgetDevice(const std::shared_ptr<UPPBasicDevice>& device);
    bool isRegistered(const QString& udn) const;
    bool isPending(const QString& udn, const QString& source) const;
    int devicesOfHost(const QString& host) const;
    static QString hostKey(const QString& host);
    // UDNs are one whatever the case of their letters and the white space around them.
    static QString udnKey(const QString& udn);
    static QString pendingKey(const QString& udn, const QString& source);
    qint64 now() const;
    template <class Call> void informObservers(Call call);

    std::unique_ptr<SSDPServiceBrowser> m_browser;
    QList<std::shared_ptr<UPPMediaRendererDevice>> m_devices;
    QList<std::shared_ptr<UPPRokuDevice>> m_rokuDevices;
    // Whether this announcement names a location whose description listed no device we take, and
    // nothing of it changed since (location, counters, max-age): fetched again only when something
    // did.
    bool wasDescribedAlready(const QString& udn, const SSDPService& service);
    // Whether the announcement names the type of a device we take (a renderer's, a Roku player's),
    // as a device's announcement of its own type and every answer to our search do.
    static bool namesDeviceWeTake(const SSDPService& service);
    void rememberDescribed(const Fetch& fetch);

    QSet<QString> m_pending;               // pendingKey() of the fetches under way or queued
    QHash<QString, Described> m_described; // pendingKey() -> the location that answered so
    QSet<QString> m_registered;            // udnKey() of the UDNs of both lists
    QHash<QString, int> m_devicesOfHost;   // hostKey() -> devices of both lists
    QHash<QString, Source> m_sources;
    // Addresses with waiting fetches: those whose last fetch did not fail (in no order: they are
    // chosen by their records), and those whose last fetch failed (the next to serve first).
    QStringList m_waiting;
    QStringList m_retry;
    // The turn of the last fetch started for an address whose last fetch did not fail: the
    // steadiest, the newest, the steadiest, the oldest, in turn.
    static constexpr int kTurns = 4;
    int m_turn = 0;
    bool m_oldestSecondServedLast = false; // of the two second fetches that take turns
    quint64 m_addressesHeard = 0;
    QHash<QString, int> m_fetchesPerSource; // under way, of every generation
    int m_fetchesInFlight = 0;
    int m_secondFetchesInFlight = 0;
    int m_quietSecondFetchesInFlight = 0;
    int m_longFetchesInFlight = 0;
    int m_wholeFirstFetchesInFlight = 0;
    quint64 m_generation = 0;
    std::vector<UPPDiscoveryDelegate*> m_observers;
    std::unique_ptr<UPPDeviceParser> m_parser;
    std::function<void(SSDPServiceBrowser&)> m_configurator;
    std::function<QString()> m_preferredInterface;
    std::function<qint64()> m_clock;
    Fetcher m_fetcher;
    UPPEventSubscriptionManager* m_subscriptionManager = nullptr;
};
