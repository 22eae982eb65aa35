#include "renderers/UPPDiscovery.h"

#include "renderers/UPPBasicDevice.h"
#include "renderers/UPPDeviceParser.h"
#include "renderers/UPPEventSubscriptionManager.h"
#include "renderers/UPPMediaRendererDevice.h"
#include "renderers/UPPRokuDevice.h"

#include "base/MVUserDefaults.h"

#include <QHostAddress>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

UPPDiscovery& UPPDiscovery::sharedInstance()
{
    static UPPDiscovery* instance = new UPPDiscovery; // lives for the whole run
    return *instance;
}

UPPDiscovery::UPPDiscovery() = default;

UPPDiscovery::~UPPDiscovery()
{
    if (m_browser)
        m_browser->setDelegate(nullptr);
}

void UPPDiscovery::setBrowserConfigurator(std::function<void(SSDPServiceBrowser&)> configurator)
{
    m_configurator = std::move(configurator);
}

void UPPDiscovery::setPreferredInterfaceProvider(std::function<QString()> provider)
{
    m_preferredInterface = std::move(provider);
}

void UPPDiscovery::setClock(std::function<qint64()> clock)
{
    m_clock = std::move(clock);
}

qint64 UPPDiscovery::now() const
{
    if (m_clock)
        return m_clock();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void UPPDiscovery::startBrowsingForServices(const QString& target)
{
    const QString preferred =
        m_preferredInterface ? m_preferredInterface() : MVUserDefaults::preferredNetworkInterface();
    if (!m_browser) {
        m_browser = std::make_unique<SSDPServiceBrowser>();
        m_browser->setDelegate(this);
        if (m_configurator)
            m_configurator(*m_browser);
    }
    m_browser->setNetworkInterface(preferred);
    m_browser->startBrowsingForServiceTypes(target);
}

void UPPDiscovery::stopBrowsingForServices()
{
    if (!m_browser)
        return;
    m_browser->stopBrowsingForServices();
    m_browser->setDelegate(nullptr);
    // Reports already posted by the browser check for it, so it can go now.
    m_browser.reset();
}

void UPPDiscovery::forgetAllKnownDevices()
{
    m_devices.clear();
    m_rokuDevices.clear();
    m_registered.clear();
    m_devicesOfHost.clear();
    m_pending.clear();
    m_described.clear();
    m_sources.clear();
    m_waiting.clear();
    m_retry.clear();
    m_turn = 0;
    m_oldestSecondServedLast = false;
    // Fetches under way belong to the old network: their answers are dropped.
    ++m_generation;
}

QList<std::shared_ptr<UPPMediaRendererDevice>> UPPDiscovery::availableDevices() const
{
    return m_devices;
}

QList<std::shared_ptr<UPPRokuDevice>> UPPDiscovery::availableRokuDevices() const
{
    return m_rokuDevices;
}

void UPPDiscovery::addBrowserObserver(UPPDiscoveryDelegate* observer)
{
    if (observer && std::find(m_observers.begin(), m_observers.end(), observer) == m_observers.end())
        m_observers.push_back(observer);
}

void UPPDiscovery::removeBrowserObserver(UPPDiscoveryDelegate* observer)
{
    m_observers.erase(std::remove(m_observers.begin(), m_observers.end(), observer), m_observers.end());
}

template <class Call> void UPPDiscovery::informObservers(Call call)
{
    const auto observers = m_observers;
    for (UPPDiscoveryDelegate* observer : observers) {
        // An observer removed by an earlier one is not called any more.
        if (std::find(m_observers.begin(), m_observers.end(), observer) != m_observers.end())
            call(observer);
    }
}

QString UPPDiscovery::udnForService(const SSDPService& service)
{
    const QString& usn = service.uniqueServiceName();
    const qsizetype separator = usn.indexOf(QLatin1String("::"));
    return separator < 0 ? usn : usn.left(separator);
}

bool UPPDiscovery::isRegistered(const QString& udn) const
{
    return m_registered.contains(udnKey(udn));
}

QString UPPDiscovery::udnKey(const QString& udn)
{
    return udn.trimmed().toLower();
}

QString UPPDiscovery::pendingKey(const QString& udn, const QString& source)
{
    return source + QLatin1Char(' ') + udnKey(udn); // an address holds no space
}

bool UPPDiscovery::isPending(const QString& udn, const QString& source) const
{
    return m_pending.contains(pendingKey(udn, source));
}

void UPPDiscovery::addPending(const Fetch& fetch)
{
    m_pending.insert(pendingKey(fetch.udn, fetch.source));
}

void UPPDiscovery::removePending(const Fetch& fetch)
{
    m_pending.remove(pendingKey(fetch.udn, fetch.source));
}

QString UPPDiscovery::hostKey(const QString& host)
{
    const QHostAddress address(host);
    return address.isNull() ? host : address.toString();
}

int UPPDiscovery::devicesOfHost(const QString& host) const
{
    return m_devicesOfHost.value(hostKey(host));
}

bool UPPDiscovery::isBackingOff(const QString& source) const
{
    const auto it = m_sources.constFind(source);
    return it != m_sources.constEnd() && it->retryAt > now();
}

void UPPDiscovery::ssdpBrowserDidFindService(SSDPServiceBrowser* browser, const SSDPService& service)
{
    Q_UNUSED(browser);
    const QString udn = udnForService(service);
    // A fetch pending for another address does not hold this one up: whichever description
    // proves the UDN first registers it.
    if (udn.isEmpty() || isRegistered(udn))
        return;
    const QString source = service.sourceAddress().toString();
    if (isBackingOff(source) || wasDescribedAlready(udn, service))
        return;
    if (isPending(udn, source)) {
        noteHeard(source);
        if (namesDeviceWeTake(service)) {
            for (Fetch& fetch : m_sources[source].queue) {
                if (udnKey(fetch.udn) == udnKey(udn))
                    fetch.named = true;
            }
        }
        return;
    }
    parseService(service);
}

void UPPDiscovery::parseService(const SSDPService& service)
{
    const QString udn = udnForService(service);
    const QUrl location = service.xmlLocation();
    if (udn.isEmpty() || location.isEmpty())
        return;
    // A description is fetched only from the host that announced it, over plain HTTP.
    if (location.scheme() != QLatin1String("http") ||
        QHostAddress(location.host()) != service.sourceAddress()) {
        std::printf("[UPnP] Ignoring %s: its location %s is not on the announcing host %s.\n",
                    qPrintable(udn), qPrintable(location.toString()),
                    qPrintable(service.sourceAddress().toString()));
        return;
    }
    const QString source = service.sourceAddress().toString();
    const int ofHost = devicesOfHost(source);
    if (ofHost >= kMaxDevicesPerHost ||
        (ofHost > 0 && m_devices.size() + m_rokuDevices.size() >= kMaxDevices))
        return;
    Fetch fetch;
    fetch.udn = udn;
    fetch.location = location;
    fetch.source = source;
    const std::optional<int> maxAge = service.cacheControlTime();
    fetch.maxAgeMs = maxAge ? std::min(qint64(*maxAge) * 1000, kMaxMaxAgeMs) : kDefaultMaxAgeMs;
    fetch.bootId = service.bootId();
    fetch.configId = service.configId();
    fetch.named = namesDeviceWeTake(service);
    enqueue(fetch);
    startQueuedFetches();
}

bool UPPDiscovery::namesDeviceWeTake(const SSDPService& service)
{
    const QString& type = service.serviceType();
    return type.contains(QLatin1String(":device:MediaRenderer:"), Qt::CaseInsensitive) ||
           type.compare(QLatin1String(SSDPServiceBrowser::kRokuSearchTarget), Qt::CaseInsensitive) == 0;
}

bool UPPDiscovery::wasDescribedAlready(const QString& udn, const SSDPService& service)
{
    const auto it = m_described.find(pendingKey(udn, service.sourceAddress().toString()));
    if (it == m_described.end())
        return false;
    if (it->until > now() && it->location == service.xmlLocation() && it->bootId == service.bootId() &&
        it->configId == service.configId())
        return true;
    m_described.erase(it); // it restarted, changed or aged: described anew
    return false;
}

void UPPDiscovery::rememberDescribed(const Fetch& fetch)
{
    if (fetch.maxAgeMs <= 0)
        return;
    const qint64 time = now();
    if (m_described.size() >= kMaxDescribedRecords) {
        m_described.removeIf([time](const auto& entry) { return entry.value().until <= time; });
        // Still full: the one that ends first goes.
        if (m_described.size() >= kMaxDescribedRecords) {
            auto first = m_described.begin();
            for (auto it = m_described.begin(); it != m_described.end(); ++it)
                if (it->until < first->until)
                    first = it;
            m_described.erase(first);
        }
    }
    m_described.insert(pendingKey(fetch.udn, fetch.source),
                       Described{fetch.location, fetch.bootId, fetch.configId, time + fetch.maxAgeMs});
}

void UPPDiscovery::enqueue(const Fetch& fetch)
{
    if (noteHeard(fetch.source).queue.size() >= kMaxQueuedPerSource)
        return; // fetched at its next announcement
    if (m_sources[fetch.source].queue.isEmpty()) {
        if (!makeRoomFor(fetch.source))
            return; // fetched at its next announcement
        (waitsBehind(m_sources[fetch.source]) ? m_retry : m_waiting).append(fetch.source);
    }
    m_sources[fetch.source].queue.append(fetch);
    addPending(fetch);
    pruneSources();
}

// Notes that an address announced something: when it was first heard, and that it was heard now.
UPPDiscovery::Source& UPPDiscovery::noteHeard(const QString& address)
{
    const auto known = m_sources.find(address);
    Source& source = known != m_sources.end() ? *known : m_sources[address];
    if (known == m_sources.end()) {
        source.order = ++m_addressesHeard;
        source.firstHeardAt = now();
        source.longTurnAt = source.firstHeardAt;
    }
    source.heardAt = now();
    // One whose first fetch went unanswered and that still announces itself is slow to answer
    // (a television waking up) as much as one that never answers: its next fetch, with the longer
    // time, waits with those whose last fetch did not fail.
    if (firstFetchWentUnanswered(source) && m_retry.removeOne(address))
        m_waiting.append(address);
    return source;
}

// Whether an address whose queue is empty may wait: there is room, or another gives its place up.
// A failed address gives its place up first (the one waiting longest), else the one whose last
// fetch did not fail first heard last, of those that are none of the three whose turns come
// (counting the one that asks): so an address never gives its place up for one first heard after
// it. A failed address takes no place from others, nor one that would itself give its place up.
bool UPPDiscovery::makeRoomFor(const QString& address)
{
    if (m_waiting.size() + m_retry.size() < kMaxQueuedSources)
        return true;
    if (!m_retry.isEmpty()) {
        dropQueue(m_retry.first());
        return true;
    }
    if (waitsBehind(m_sources.value(address)))
        return false;
    const QString kept[] = {newestWaiting(address), steadiestWaiting(address), oldestWaiting(address)};
    QString victim;
    quint64 victimOrder = 0;
    const auto consider = [&](const QString& candidate) {
        if (std::find(std::begin(kept), std::end(kept), candidate) != std::end(kept))
            return;
        const quint64 order = m_sources.constFind(candidate)->order;
        if (victim.isEmpty() || order > victimOrder) {
            victim = candidate;
            victimOrder = order;
        }
    };
    for (const QString& candidate : std::as_const(m_waiting))
        consider(candidate);
    consider(address);
    if (victim.isEmpty() || victim == address)
        return false;
    dropQueue(victim);
    return true;
}

bool UPPDiscovery::firstFetchWentUnanswered(const Source& source)
{
    return !source.answered && source.failures == 1 && source.silences == 1;
}

bool UPPDiscovery::waitsBehind(const Source& source)
{
    return source.failures > 0 && !firstFetchWentUnanswered(source);
}

bool UPPDiscovery::isSteady(const Source& source, qint64 time)
{
    return source.heardFor() > 0 && 2 * source.heardFor() >= time - source.firstHeardAt;
}

double UPPDiscovery::recentFetches(const Source& source, qint64 time)
{
    if (source.recentCount <= 0)
        return 0;
    const double halfLives = double(time - source.recentCountAt) / double(kRecentFetchesHalfLifeMs);
    return source.recentCount * std::exp2(-std::max(0.0, halfLives));
}

// Of the addresses whose last fetch did not fail (and `extra`), the best by `better`; those within
// their share of recent fetches go before the others.
template <class Better>
QString UPPDiscovery::bestWaiting(const QString& extra, bool fetchableOnly, bool longFetches,
                                  Better better) const
{
    const qint64 time = now();
    QString best;
    const Source* bestSource = nullptr;
    bool bestWithinShare = false;
    const auto consider = [&](const QString& candidate) {
        const auto it = m_sources.constFind(candidate);
        if (it == m_sources.constEnd() ||
            (fetchableOnly && (!mayFetch(candidate) || firstFetchWentUnanswered(*it) ||
                               (!longFetches && isLongFetch(candidate)))))
            return;
        const bool withinShare = recentFetches(*it, time) < kRecentFetchesShare;
        if (!bestSource || (withinShare != bestWithinShare ? withinShare : better(*it, *bestSource, time))) {
            best = candidate;
            bestSource = &*it;
            bestWithinShare = withinShare;
        }
    };
    for (const QString& candidate : m_waiting)
        consider(candidate);
    if (!extra.isEmpty())
        consider(extra);
    return best;
}

// The one first heard last.
QString UPPDiscovery::newestWaiting(const QString& extra, bool fetchableOnly, bool longFetches) const
{
    return bestWaiting(extra, fetchableOnly, longFetches,
                       [](const Source& a, const Source& b, qint64) { return a.order > b.order; });
}

// The one first heard first.
QString UPPDiscovery::oldestWaiting(const QString& extra, bool fetchableOnly, bool longFetches) const
{
    return bestWaiting(extra, fetchableOnly, longFetches,
                       [](const Source& a, const Source& b, qint64) { return a.order < b.order; });
}

// Of the steady ones, the one first heard first; when none is, the one heard for the longest
// time, of those the one first heard first.
QString UPPDiscovery::steadiestWaiting(const QString& extra, bool fetchableOnly, bool longFetches) const
{
    return bestWaiting(extra, fetchableOnly, longFetches, [](const Source& a, const Source& b, qint64 time) {
        const bool steady = isSteady(a, time);
        if (steady != isSteady(b, time))
            return steady;
        if (!steady && a.heardFor() != b.heardFor())
            return a.heardFor() > b.heardFor();
        return a.order < b.order;
    });
}

bool UPPDiscovery::isLongFetch(const QString& address) const
{
    return fetchTimeoutMs(address) > kFirstFetchTimeoutMs;
}

bool UPPDiscovery::secondFetchMayStart() const
{
    return m_secondFetchesInFlight < kSecondFetchPlaces;
}

bool UPPDiscovery::longFetchMayStart() const
{
    return m_longFetchesInFlight < kLongFetchPlaces;
}

// Of the addresses waiting for their second fetch and free to fetch, the one first heard first,
// or (steadyFirst) of those still heard (steady) the one first heard first; one not steady only
// while those hold fewer than kQuietSecondFetchPlaces places.
QString UPPDiscovery::secondFetchWaiting(bool steadyFirst) const
{
    const qint64 time = now();
    const bool quietMayStart = m_quietSecondFetchesInFlight < kQuietSecondFetchPlaces;
    QString best;
    const Source* bestSource = nullptr;
    bool bestSteady = false;
    for (const QString& candidate : m_waiting) {
        const Source& source = *m_sources.constFind(candidate);
        if (!firstFetchWentUnanswered(source) || !mayFetch(candidate))
            continue;
        const bool steady = isSteady(source, time);
        if (!steady && !quietMayStart)
            continue;
        if (!bestSource ||
            (steadyFirst && steady != bestSteady ? steady : source.order < bestSource->order)) {
            best = candidate;
            bestSource = &source;
            bestSteady = steady;
        }
    }
    return best;
}

// Of the addresses whose last fetch did not fail and whose next fetch is a long one, free to
// fetch, the one whose turn for a long fetch came longest ago (when first heard, for one that had
// none), of those the one first heard first.
QString UPPDiscovery::longFetchWaiting() const
{
    QString best;
    const Source* bestSource = nullptr;
    for (const QString& candidate : m_waiting) {
        const Source& source = *m_sources.constFind(candidate);
        if (firstFetchWentUnanswered(source) || !mayFetch(candidate) || !isLongFetch(candidate))
            continue;
        if (!bestSource || source.longTurnAt < bestSource->longTurnAt ||
            (source.longTurnAt == bestSource->longTurnAt && source.order < bestSource->order)) {
            best = candidate;
            bestSource = &source;
        }
    }
    return best;
}

// Forgets the waiting fetches of an address; they are tried again at its next announcement.
void UPPDiscovery::dropQueue(const QString& address)
{
    m_waiting.removeOne(address);
    m_retry.removeOne(address);
    const auto it = m_sources.find(address);
    if (it == m_sources.end())
        return;
    for (const Fetch& fetch : std::as_const(it->queue))
        removePending(fetch);
    it->queue.clear();
}

// Keeps the records of addresses bounded: those with nothing waiting or under way go, the ones
// whose pause is over first, and of these the ones heard longest ago first (so that an address
// that made room for a flood of new ones is still known when it announces itself again).
void UPPDiscovery::pruneSources()
{
    if (m_sources.size() <= kMaxSourceRecords)
        return;
    const qint64 time = now();
    struct Idle
    {
        bool pausing;
        qint64 heardAt;
        QString address;
    };
    std::vector<Idle> idle;
    for (auto it = m_sources.cbegin(); it != m_sources.cend(); ++it) {
        if (it->queue.isEmpty() && m_fetchesPerSource.value(it.key()) == 0)
            idle.push_back(Idle{it->retryAt > time, it->heardAt, it.key()});
    }
    std::sort(idle.begin(), idle.end(), [](const Idle& a, const Idle& b) {
        return a.pausing != b.pausing ? b.pausing : a.heardAt < b.heardAt;
    });
    for (const Idle& each : idle) {
        if (m_sources.size() <= kMaxSourceRecords * 3 / 4)
            break;
        m_sources.remove(each.address);
    }
}

bool UPPDiscovery::mayFetch(const QString& address) const
{
    const auto it = m_sources.constFind(address);
    const int share = it != m_sources.constEnd() && it->answered ? kMaxFetchesPerSource : 1;
    return m_fetchesPerSource.value(address) < share;
}

int UPPDiscovery::fetchTimeoutMs(const QString& address) const
{
    const auto it = m_sources.constFind(address);
    if (it == m_sources.constEnd() || it->answered)
        return UPPDeviceParser::kFetchTimeoutMs;
    // Of the first fetches that take the last places, one at a time has more than the least time,
    // so that while they hold every place, one of them ends within it whenever they started.
    if (it->silences == 0) {
        const bool lastPlaces = kMaxFetchesInFlight - m_fetchesInFlight <= kFirstFetchPlaces;
        return lastPlaces && m_wholeFirstFetchesInFlight > 0 ? kMinFirstFetchTimeoutMs
                                                             : firstFetchTimeoutMs();
    }
    const int doublings = std::min(it->silences, 8);
    return static_cast<int>(
        std::min<qint64>(qint64(kFirstFetchTimeoutMs) << doublings, UPPDeviceParser::kFetchTimeoutMs));
}

// kFirstFetchTimeoutMs while no more addresses wait than there are places, else as much less as
// more wait, down to kMinFirstFetchTimeoutMs.
int UPPDiscovery::firstFetchTimeoutMs() const
{
    const qint64 waiting = m_waiting.size() + m_retry.size();
    if (waiting <= kMaxFetchesInFlight)
        return kFirstFetchTimeoutMs;
    return static_cast<int>(
        std::max<qint64>(kMinFirstFetchTimeoutMs, kFirstFetchTimeoutMs * kMaxFetchesInFlight / waiting));
}

void UPPDiscovery::startFetch(Fetch fetch)
{
    ++m_fetchesInFlight;
    ++m_fetchesPerSource[fetch.source];
    fetch.startedAt = now();
    fetch.second = firstFetchWentUnanswered(m_sources[fetch.source]);
    fetch.long_ = !fetch.second && isLongFetch(fetch.source);
    fetch.quiet = fetch.second && !isSteady(m_sources[fetch.source], fetch.startedAt);
    if (fetch.second)
        ++m_secondFetchesInFlight;
    if (fetch.quiet)
        ++m_quietSecondFetchesInFlight;
    if (fetch.long_) {
        ++m_longFetchesInFlight;
        m_sources[fetch.source].longTurnAt = fetch.startedAt;
    }
    const int timeoutMs = fetchTimeoutMs(fetch.source);
    fetch.wholeFirst = !fetch.second && !fetch.long_ && timeoutMs > kMinFirstFetchTimeoutMs;
    if (fetch.wholeFirst)
        ++m_wholeFirstFetchesInFlight;
    const quint64 generation = m_generation;
    // A failure counts against the announcing address (see fetchFinished).
    UPPDeviceParser::Completion completion =
        [this, fetch, generation](const UPPDeviceParser::Devices& devices, const UPPError& error) {
            fetchFinished(fetch, generation, devices, error);
        };
    if (m_fetcher) {
        m_fetcher(fetch.location, timeoutMs, fetch.udn, std::move(completion));
        return;
    }
    if (!m_parser)
        m_parser = std::make_unique<UPPDeviceParser>();
    m_parser->parseURL(fetch.location, std::move(completion), fetch.udn, timeoutMs);
}

// Starts waiting fetches while there is room (see the class comment): a second fetch when one of
// its places is free; else a long fetch, in the round of longFetchWaiting, when the long place is;
// else of the addresses whose last fetch did not fail the newest and the steadiest take turns
// (for fetches no longer than a first one) when both wait; the failed ones follow, the one
// waiting longest ahead. A fetch that may last longer than a first one waits while the long
// fetches hold their places.
void UPPDiscovery::startQueuedFetches()
{
    while (m_fetchesInFlight < kMaxFetchesInFlight) {
        // Second fetches: the steadiest and the oldest in turn.
        QString next;
        if (secondFetchMayStart()) {
            const QString steadiest = secondFetchWaiting(true);
            const QString oldest = secondFetchWaiting(false);
            if (!steadiest.isEmpty() && !oldest.isEmpty() && steadiest != oldest)
                m_oldestSecondServedLast = !m_oldestSecondServedLast;
            next = m_oldestSecondServedLast ? oldest : steadiest;
        }
        const bool longFetches = longFetchMayStart();
        if (next.isEmpty() && longFetches)
            next = longFetchWaiting();
        if (next.isEmpty()) {
            // The steadiest every other turn, the newest and the oldest in the turns between.
            const QString newest = newestWaiting({}, true, false);
            const QString steadiest = steadiestWaiting({}, true, false);
            const QString oldest = oldestWaiting({}, true, false);
            const QString turns[kTurns] = {steadiest, newest, steadiest, oldest};
            if ((newest == steadiest || newest.isEmpty()) && (oldest == steadiest || oldest.isEmpty())) {
                next = steadiest; // one address waits: it takes no turn from others
            } else {
                for (int tried = 0; tried < kTurns && next.isEmpty(); ++tried) {
                    m_turn = (m_turn + 1) % kTurns;
                    next = turns[m_turn];
                }
            }
            for (qsizetype i = 0; i < m_retry.size() && next.isEmpty(); ++i) {
                const QString& address = m_retry.at(i);
                if (mayFetch(address) && (longFetches || !isLongFetch(address)))
                    next = address;
            }
        }
        if (next.isEmpty())
            return;
        Source& source = m_sources[next];
        source.recentCount = recentFetches(source, now()) + 1;
        source.recentCountAt = now();
        // A device announced as one we take goes before the address's others (a television's
        // renderer before its media servers), else the one announced first.
        const auto named = std::find_if(source.queue.cbegin(), source.queue.cend(),
                                        [](const Fetch& each) { return each.named; });
        const Fetch fetch =
            source.queue.takeAt(named != source.queue.cend() ? named - source.queue.cbegin() : 0);
        if (source.queue.isEmpty()) {
            m_waiting.removeOne(next);
            m_retry.removeOne(next);
        }
        startFetch(fetch);
    }
}

void UPPDiscovery::fetchFinished(const Fetch& fetch, quint64 generation,
                                 const QList<std::shared_ptr<UPPBasicDevice>>& devices, const UPPError& error)
{
    --m_fetchesInFlight;
    if (fetch.second)
        --m_secondFetchesInFlight;
    if (fetch.quiet)
        --m_quietSecondFetchesInFlight;
    if (fetch.long_)
        --m_longFetchesInFlight;
    if (fetch.wholeFirst)
        --m_wholeFirstFetchesInFlight;
    if (--m_fetchesPerSource[fetch.source] <= 0)
        m_fetchesPerSource.remove(fetch.source);
    if (generation == m_generation) {
        removePending(fetch);
        // A host that answered with a description, even one of no renderer, did its part; one
        // that answered an error or claimed another identity failed; one that did not answer
        // (which holds a fetch up to its time-out) is moreover held back after a second failure.
        const bool failed =
            error && !(error.kind == UPPError::Parse && error.code == UPPError::kNoDeviceCode);
        const bool silent = error.kind == UPPError::Transport || error.kind == UPPError::Timeout ||
                            error.kind == UPPError::NetworkUnreachable;
        Source& source = m_sources[fetch.source];
        source.failures = failed ? source.failures + 1 : 0;
        source.silences = silent ? source.silences + 1 : 0;
        if (!failed) {
            source.retryAt = 0;
            source.answered = true;
            if (m_retry.removeOne(fetch.source))
                m_waiting.append(fetch.source);
        } else if (source.silences >= 2) {
            const int doublings = std::min(source.silences - 2, 16);
            const qint64 delay = std::min(kRetryDelayMs << doublings, kMaxRetryDelayMs);
            source.retryAt = now() + delay;
            dropQueue(fetch.source);
            std::printf("[UPnP] No answer from %s (%s); its announcements are ignored for %lld s.\n",
                        qPrintable(fetch.source), qPrintable(error.description),
                        static_cast<long long>(delay / 1000));
        } else if (firstFetchWentUnanswered(source)) {
            // Our time for a first fetch is shorter than a renderer may take, so this silence was
            // ours as much as the device's: fetched again at once, with the longer time, whether
            // it announces itself again or not (see secondFetchWaiting).
            if (source.queue.isEmpty() && makeRoomFor(fetch.source))
                m_waiting.append(fetch.source);
            if (m_waiting.contains(fetch.source)) {
                source.queue.prepend(fetch);
                addPending(fetch);
            }
        } else if (m_waiting.removeOne(fetch.source)) {
            m_retry.append(fetch.source); // behind the addresses whose last fetch did not fail
        }
        for (const auto& device : devices)
            addDevice(device);
        // A description that lists no device we take (a media server's, say) is not fetched again
        // at every announcement of it.
        if (!failed && devices.isEmpty())
            rememberDescribed(fetch);
        pruneSources();
    }
    startQueuedFetches();
}

void UPPDiscovery::addDevice(const std::shared_ptr<UPPBasicDevice>& device)
{
    // A UDN belongs to the host that proved it first; a device beyond the host's share or beyond
    // the registry's size (for a host already listed) is dropped.
    if (!device || udnKey(device->udn()).isEmpty() || isRegistered(device->udn()))
        return;
    const int ofHost = devicesOfHost(device->ipAddress());
    if (ofHost >= kMaxDevicesPerHost ||
        (ofHost > 0 && m_devices.size() + m_rokuDevices.size() >= kMaxDevices))
        return;
    if (auto roku = std::dynamic_pointer_cast<UPPRokuDevice>(device))
        m_rokuDevices.append(roku);
    else if (auto renderer = std::dynamic_pointer_cast<UPPMediaRendererDevice>(device))
        m_devices.append(renderer);
    else
        return;
    m_registered.insert(udnKey(device->udn()));
    ++m_devicesOfHost[hostKey(device->ipAddress())];
    informObservers(
        [this, &device](UPPDiscoveryDelegate* observer) { observer->discoveryDidFindDevice(this, device); });
}

void UPPDiscovery::ssdpBrowserDidRemoveService(SSDPServiceBrowser* browser, const SSDPService& service)
{
    Q_UNUSED(browser);
    const QString udn = udnForService(service);
    if (udn.isEmpty())
        return;
    // Its next announcement describes it anew.
    m_described.remove(pendingKey(udn, service.sourceAddress().toString()));
    // Only the device itself may say goodbye.
    const auto fromDevice = [&service](const UPPBasicDevice& device) {
        return QHostAddress(device.ipAddress()) == service.sourceAddress();
    };

    QList<std::shared_ptr<UPPBasicDevice>> removed;
    for (qsizetype i = 0; i < m_devices.size();) {
        const auto device = m_devices.at(i);
        if (udnKey(device->udn()) == udnKey(udn) && fromDevice(*device)) {
            UPPEventSubscriptionManager& manager =
                m_subscriptionManager ? *m_subscriptionManager : UPPEventSubscriptionManager::sharedManager();
            manager.removeSubscriptionsForServices(device->services(), device->udn());
            m_devices.removeAt(i);
            removed.append(device);
        } else {
            ++i;
        }
    }
    for (qsizetype i = 0; i < m_rokuDevices.size();) {
        const auto device = m_rokuDevices.at(i);
        if (udnKey(device->udn()) == udnKey(udn) && fromDevice(*device)) {
            m_rokuDevices.removeAt(i);
            removed.append(device);
        } else {
            ++i;
        }
    }
    for (const auto& device : removed)
        forgetDevice(device);
    for (const auto& device : removed)
        informObservers([this, &device](UPPDiscoveryDelegate* observer) {
            observer->discoveryDidRemoveDevice(this, device);
        });
}

void UPPDiscovery::forgetDevice(const std::shared_ptr<UPPBasicDevice>& device)
{
    m_registered.remove(udnKey(device->udn()));
    const auto it = m_devicesOfHost.find(hostKey(device->ipAddress()));
    if (it != m_devicesOfHost.end() && --it.value() <= 0)
        m_devicesOfHost.erase(it);
}

void UPPDiscovery::ssdpBrowserDidNotStartBrowsingForServices(SSDPServiceBrowser* browser,
                                                             const QString& error)
{
    Q_UNUSED(browser);
    std::printf("Could not start browsing for services: %s\n", qPrintable(error));
}
