/*
 * Keeps a table of the DNS-SD services of one type, fed by the Avahi daemon's D-Bus signals. The
 * browser's ItemNew and ItemRemove signals add and drop per-interface instances of an entry.
 * resolve() prepares one resolver per instance, and the resolvers' Found signals merge host, port,
 * addresses and TXT record into the entry. Every call to the daemon goes through callDaemon()'s
 * queue, which caps how many calls await an answer at once. m_generation is bumped whenever
 * browsing stops or restarts, and asynchronous replies and loops of emits compare it so they drop
 * stale answers or stop after a receiver called stop().
 */
#include "platform/DnsSdBrowser.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QNetworkInterface>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>
#include <iterator>
#include <utility>

namespace mv {

namespace {

// The Avahi daemon's D-Bus names. The "Prepare" call of Server2 makes a browser that stays silent
// until "Start", so no signal is lost between its creation and our knowing its path. A prepared
// resolver does not wait: with the records in the daemon's cache, its "Found" can come before the
// reply that names its path (see keepEarlySignal()).
const QString kAvahiService = QStringLiteral("org.freedesktop.Avahi");
const QString kServer2Interface = QStringLiteral("org.freedesktop.Avahi.Server2");
const QString kBrowserInterface = QStringLiteral("org.freedesktop.Avahi.ServiceBrowser");
const QString kResolverInterface = QStringLiteral("org.freedesktop.Avahi.ServiceResolver");
// Passed both for the daemon's interface and protocol arguments, so the browser covers every
// interface and both IPv4 and IPv6.
constexpr int kInterfaceUnspecified = -1; // AVAHI_IF_UNSPEC
constexpr int kProtocolUnspecified = -1;  // AVAHI_PROTO_UNSPEC
// Applies to each asynchronous call to the daemon; a call that gets no answer in time finishes as
// an error reply.
constexpr int kCallTimeoutMs = 10000;

void logLine(const QString& text)
{
    // Flushed at once so the line is seen in order with other output even when stdout is a pipe.
    std::printf("[DNS-SD] %s\n", qPrintable(text));
    std::fflush(stdout);
}

bool boundedName(const QString& text)
{
    // The limit is on UTF-8 bytes, not characters: a name of 100 three-byte characters is 300
    // bytes and is refused.
    return !text.isEmpty() && text.toUtf8().size() <= DnsSdBrowser::kMaxNameBytes;
}

// The TXT items of a resolver's "aay" argument in the record's order, at most kMaxItems of them.
// The daemon hands the items over last first (its string lists are built by prepending), so the
// record's first items are the argument's last: the whole argument is read (it is in memory
// already) and only its last kMaxItems are kept.
QList<QByteArray> txtItemsInRecordOrder(const QVariant& value)
{
    constexpr int kMaxItems = 256;
    QList<QByteArray> items;
    if (value.canConvert<QDBusArgument>()) {
        const QDBusArgument argument = value.value<QDBusArgument>();
        if (argument.currentType() != QDBusArgument::ArrayType)
            return items;
        // Holds a sliding window of the argument's last kMaxItems items; pushing item 257 pops the
        // first one read.
        std::deque<QByteArray> last;
        argument.beginArray();
        while (!argument.atEnd()) {
            QByteArray item;
            argument >> item;
            last.push_back(item);
            if (last.size() > kMaxItems)
                last.pop_front();
        }
        argument.endArray();
        // Reversing turns the argument's order back into the record's: argument items C, B, A give
        // A, B, C.
        items = QList<QByteArray>(last.rbegin(), last.rend());
        return items;
    }
    // When the value arrives already demarshalled as a list, the same window is taken by cutting
    // its front: 300 items lose their first 44 before the reversal.
    items = value.value<QList<QByteArray>>();
    if (items.size() > kMaxItems)
        items.remove(0, items.size() - kMaxItems);
    std::reverse(items.begin(), items.end());
    return items;
}

} // namespace

// One interface/protocol pair on which the service is announced; each pair gets its own resolver
// and its own address.
struct DnsSdBrowser::Instance
{
    // Unique per browser and never reused, so a reply can find its instance again after the list
    // shifted; 0 is never given out, since it marks a call that prepares no resolver.
    quint64 id = 0;
    int interfaceIndex = kInterfaceUnspecified;
    int protocol = kProtocolUnspecified;
    QString resolverPath; // the daemon's resolver, empty while none runs
    // True from the moment a Prepare call is queued until its answer is handled.
    bool resolverPending = false;
    // Set by the first Found of its resolver; only then does address count in updateAddresses().
    bool hasResult = false;
    QHostAddress address;
};

struct DnsSdBrowser::Entry
{
    DnsSdService service;
    QList<Instance> instances;
    bool announced = false; // serviceFound() was emitted
    bool resolving = false; // resolve() called, stopResolving() not
    // Created by the first resolve(), without a parent; it is owned by the entry and destroyed
    // with it, which ends its connection.
    std::unique_ptr<QTimer> timeout;
    // The last failure message from the daemon, shown by resolveFailed() instead of a bare
    // time-out.
    QString lastError;
    bool timedOut = false; // a resolution timed out before anything resolved
};

DnsSdBrowser::DnsSdBrowser(const QString& serviceType, QDBusConnection bus, QObject* parent)
    : QObject(parent), m_type(serviceType), m_bus(std::move(bus))
{
    // Lets the service struct travel through queued connections.
    qRegisterMetaType<mv::DnsSdService>();
    m_flushTimer = new QTimer(this);
    m_flushTimer->setSingleShot(true);
    // A zero-interval single shot fires once control returns to the event loop, so every ItemNew
    // handled before then is reported in one flushFound() batch.
    m_flushTimer->setInterval(0);
    connect(m_flushTimer, &QTimer::timeout, this, &DnsSdBrowser::flushFound);

    // Signals of every browser and resolver object of the daemon; each handler keeps only those of
    // its own objects (several browsers may share the connection).
    m_bus.connect(kAvahiService, QString(), kBrowserInterface, QStringLiteral("ItemNew"), this,
                  SLOT(onItemNew(QDBusMessage)));
    m_bus.connect(kAvahiService, QString(), kBrowserInterface, QStringLiteral("ItemRemove"), this,
                  SLOT(onItemRemove(QDBusMessage)));
    m_bus.connect(kAvahiService, QString(), kBrowserInterface, QStringLiteral("Failure"), this,
                  SLOT(onBrowserFailure(QDBusMessage)));
    m_bus.connect(kAvahiService, QString(), kResolverInterface, QStringLiteral("Found"), this,
                  SLOT(onResolverFound(QDBusMessage)));
    m_bus.connect(kAvahiService, QString(), kResolverInterface, QStringLiteral("Failure"), this,
                  SLOT(onResolverFailure(QDBusMessage)));

    // Lets the browser restart by itself when the daemon returns, and report removals when it
    // leaves.
    m_watcher = new QDBusServiceWatcher(
        kAvahiService, m_bus,
        QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration, this);
    connect(m_watcher, &QDBusServiceWatcher::serviceRegistered, this, &DnsSdBrowser::daemonAppeared);
    connect(m_watcher, &QDBusServiceWatcher::serviceUnregistered, this, &DnsSdBrowser::daemonVanished);
}

DnsSdBrowser::~DnsSdBrowser()
{
    // stop() queues Free calls for the browser and resolvers; beyond kMaxCallsInFlight they stay
    // in m_waitingCalls.
    stop();
    // What waits its turn goes now: the daemon would otherwise keep the objects freed here (and
    // their queries on the network) for as long as the connection lives.
    for (const WaitingCall& waiting : m_waitingCalls)
        m_bus.asyncCall(waiting.call, kCallTimeoutMs);
}

void DnsSdBrowser::start()
{
    // A second start() first drops the old browser and every entry, so the table restarts empty.
    if (m_wanted)
        stop();
    m_wanted = true;
    startBrowser();
}

void DnsSdBrowser::stop()
{
    m_wanted = false;
    // Bumping the generation makes every reply still on its way for the old browser free what it
    // made and report nothing.
    ++m_generation;
    if (!m_browserPath.isEmpty())
        freeObject(m_browserPath, kBrowserInterface);
    m_browserPath.clear();
    forgetAll(false);
}

void DnsSdBrowser::startBrowser()
{
    // Without a bus the failure is queued so it reaches the caller only after start() returned and
    // its connections are in place.
    if (!m_bus.isConnected()) {
        const QString error = QStringLiteral("No D-Bus system bus: %1").arg(m_bus.lastError().message());
        QMetaObject::invokeMethod(
            this, [this, error] { emit browseFailed(error); }, Qt::QueuedConnection);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(kAvahiService, QStringLiteral("/"), kServer2Interface,
                                                       QStringLiteral("ServiceBrowserPrepare"));
    // Empty domain selects the default one; flags 0.
    call << kInterfaceUnspecified << kProtocolUnspecified << m_type << QString() << quint32(0);
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, kCallTimeoutMs), this);
    // Captured to tell, when the reply comes, whether stop(), a restart or the daemon's return
    // came in between.
    const quint64 generation = m_generation;
    connect(
        watcher, &QDBusPendingCallWatcher::finished, this, [this, generation](QDBusPendingCallWatcher* w) {
            w->deleteLater();
            const QDBusPendingReply<QDBusObjectPath> reply = *w;
            if (reply.isError()) {
                // A stale reply reports no error, since the browse it belonged to was already
                // given up.
                if (generation == m_generation && m_wanted)
                    emit browseFailed(QStringLiteral("The Avahi daemon could not browse for %1: %2")
                                          .arg(m_type, reply.error().message()));
                return;
            }
            const QString path = reply.value().path();
            // A reply for an abandoned request, or a second browser when one already runs, is
            // freed so the daemon does not keep it.
            if (generation != m_generation || !m_wanted || !m_browserPath.isEmpty()) {
                freeObject(path, kBrowserInterface);
                return;
            }
            // The path is stored before Start, so the browser's first ItemNew already passes the
            // path filter.
            m_browserPath = path;
            auto* started = new QDBusPendingCallWatcher(
                m_bus.asyncCall(QDBusMessage::createMethodCall(kAvahiService, path, kBrowserInterface,
                                                               QStringLiteral("Start")),
                                kCallTimeoutMs),
                this);
            connect(started, &QDBusPendingCallWatcher::finished, this,
                    [this, path](QDBusPendingCallWatcher* s) {
                        s->deleteLater();
                        // Reported only while this browser is still the current one.
                        if (s->isError() && m_browserPath == path)
                            emit browseFailed(QStringLiteral("The Avahi daemon could not browse for %1: %2")
                                                  .arg(m_type, s->error().message()));
                    });
        });
}

void DnsSdBrowser::daemonAppeared()
{
    // Only when a browse is wanted and none runs; a daemon that registers while ours still answers
    // is ignored.
    if (m_wanted && m_browserPath.isEmpty()) {
        logLine(QStringLiteral("The Avahi daemon is back; browsing for %1 again.").arg(m_type));
        // Any Prepare reply from before the daemon left now frees its object instead of becoming
        // the browser.
        ++m_generation;
        startBrowser();
    }
}

void DnsSdBrowser::daemonVanished()
{
    if (!m_wanted)
        return;
    ++m_generation;
    // The vanished daemon's objects are gone, so nothing is freed; forgetAll() still queues Free
    // calls for resolver paths, and freeObject sends them only while the bus is connected.
    m_browserPath.clear();
    forgetAll(true);
    // Checked again because a receiver of serviceRemoved may have called stop().
    if (m_wanted)
        emit browseFailed(QStringLiteral("The Avahi daemon stopped."));
}

void DnsSdBrowser::forgetAll(bool reportRemoved)
{
    // Iterates over a copy of the order.
    const QList<QString> order = m_order;
    QList<DnsSdService> announced;
    for (const QString& key : order) {
        const auto entry = m_entries.value(key);
        if (!entry)
            continue;
        for (const Instance& instance : entry->instances) {
            if (!instance.resolverPath.isEmpty())
                freeObject(instance.resolverPath, kResolverInterface);
        }
        // Only services already reported found are reported removed.
        if (entry->announced)
            announced.append(entry->service);
    }
    // Prepares that were never sent are dropped; those already sent free their objects when
    // answered, because the generation no longer matches.
    dropWaitingPrepares([](quint64) { return true; });
    m_entries.clear();
    m_order.clear();
    m_pendingFound.clear();
    m_flushTimer->stop();
    if (!reportRemoved)
        return;
    // The table is empty before the first serviceRemoved, so receivers see the browser already
    // cleared; a receiver that calls stop() or start() ends the loop.
    const quint64 generation = m_generation;
    for (const DnsSdService& service : announced) {
        emit serviceRemoved(service);
        if (generation != m_generation)
            return;
    }
}

void DnsSdBrowser::flushFound()
{
    // Taking the list first lets an emit below add new finds to a fresh list without disturbing
    // this batch.
    const QStringList pending = std::exchange(m_pendingFound, {});
    QStringList keys;
    for (const QString& key : pending) {
        // Keys forgotten since they were queued are skipped, so they do not count in moreComing.
        if (m_entries.contains(key))
            keys.append(key);
    }
    const quint64 generation = m_generation;
    for (qsizetype i = 0; i < keys.size(); ++i) {
        const auto entry = m_entries.value(keys[i]);
        if (!entry || entry->announced)
            continue;
        entry->announced = true;
        // moreComing is false only for the batch's last key: three keys give true, true, false.
        emit serviceFound(entry->service, i + 1 < keys.size());
        if (generation != m_generation)
            return;
    }
}

void DnsSdBrowser::onItemNew(const QDBusMessage& message)
{
    // Signals of other browsers on the shared connection carry another path.
    if (message.path() != m_browserPath || m_browserPath.isEmpty())
        return;
    const QVariantList args = message.arguments();
    if (args.size() < 5)
        return;
    const int interfaceIndex = args[0].toInt();
    const int protocol = args[1].toInt();
    const QString name = args[2].toString();
    const QString type = args[3].toString();
    const QString domain = args[4].toString();
    // A service with an empty or overlong name, type or domain is ignored, with no entry made.
    if (!boundedName(name) || !boundedName(type) || !boundedName(domain))
        return;
    const QString key = serviceKey(name, type, domain);
    std::shared_ptr<Entry> entry = m_entries.value(key);
    if (!entry) {
        if (m_entries.size() >= kMaxServices) {
            // A service never resolved gives way to the new one, so that a flood of names that
            // lead nowhere hides no receiver announced after it.
            const QString victim = serviceToGiveWay();
            if (victim.isEmpty()) {
                logLine(QStringLiteral("Too many %1 services; %2 is ignored.").arg(m_type, name));
                return;
            }
            logLine(QStringLiteral("Too many %1 services; %2, never resolved, gives way to %3.")
                        .arg(m_type, m_entries.value(victim)->service.name, name));
            const quint64 generation = m_generation;
            // The victim's removal is reported, so a receiver may stop or restart browsing before
            // the new entry goes in.
            forget(victim);
            if (generation != m_generation || message.path() != m_browserPath)
                return; // stopped from the report of its removal
        }
        entry = std::make_shared<Entry>();
        entry->service.key = key;
        entry->service.name = name;
        entry->service.type = type;
        entry->service.domain = domain;
        m_entries.insert(key, entry);
        m_order.append(key);
        m_pendingFound.append(key);
        // Reporting waits for flushFound(), so a burst of ItemNew ends in a single batch.
        m_flushTimer->start();
    }
    for (const Instance& instance : entry->instances) {
        // The daemon may announce the same interface and protocol twice; the second changes
        // nothing.
        if (instance.interfaceIndex == interfaceIndex && instance.protocol == protocol)
            return;
    }
    // Beyond kMaxInstances pairs, further ones are ignored while the service itself stays known.
    if (entry->instances.size() >= kMaxInstances)
        return;
    Instance instance;
    instance.id = m_nextInstanceId++;
    instance.interfaceIndex = interfaceIndex;
    instance.protocol = protocol;
    entry->instances.append(instance);
    // A service already being resolved gets a resolver for its new pair at once, so the new
    // address is merged too.
    if (entry->resolving)
        startResolver(*entry, entry->instances.last());
}

void DnsSdBrowser::onItemRemove(const QDBusMessage& message)
{
    if (message.path() != m_browserPath || m_browserPath.isEmpty())
        return;
    const QVariantList args = message.arguments();
    if (args.size() < 5)
        return;
    const int interfaceIndex = args[0].toInt();
    const int protocol = args[1].toInt();
    const QString key = serviceKey(args[2].toString(), args[3].toString(), args[4].toString());
    const std::shared_ptr<Entry> entry = m_entries.value(key);
    if (!entry)
        return;
    for (int i = 0; i < entry->instances.size(); ++i) {
        if (entry->instances[i].interfaceIndex == interfaceIndex &&
            entry->instances[i].protocol == protocol) {
            // Dropping an instance can emit serviceResolved, and its receiver may change the
            // table.
            dropInstance(*entry, i);
            break;
        }
    }
    // The entry goes only with its last instance, and only if a receiver did not already replace
    // or forget it.
    if (!entry->instances.isEmpty() || m_entries.value(key) != entry)
        return;
    forget(key);
}

void DnsSdBrowser::forget(const QString& key)
{
    // Taken out of the hash first, so a receiver of serviceRemoved no longer finds it.
    const std::shared_ptr<Entry> entry = m_entries.take(key);
    if (!entry)
        return;
    // Each instance's unsent Prepare is dropped and its resolver freed.
    while (!entry->instances.isEmpty())
        dropInstance(*entry, 0);
    m_order.removeOne(key);
    m_pendingFound.removeOne(key);
    if (entry->announced)
        emit serviceRemoved(entry->service);
}

QString DnsSdBrowser::serviceToGiveWay() const
{
    // The oldest service that never resolved, one whose resolution timed out first (a service
    // just found, whose resolution has not even begun, is not held against it).
    QString unresolved;
    // Walks in found order, so the oldest candidate wins within each kind.
    for (const QString& key : m_order) {
        const auto entry = m_entries.value(key);
        if (!entry || entry->service.resolved)
            continue;
        // A service whose resolution timed out is taken at once, before any older one merely not
        // resolved.
        if (entry->timedOut)
            return key;
        if (unresolved.isEmpty())
            unresolved = key;
    }
    return unresolved;
}

void DnsSdBrowser::onBrowserFailure(const QDBusMessage& message)
{
    if (message.path() != m_browserPath || m_browserPath.isEmpty())
        return;
    // The daemon's error text is cut to 200 characters before it is shown.
    const QString error = message.arguments().value(0).toString().left(200);
    // Known services stay; only the browser object goes, and the browse must be restarted with
    // start().
    freeObject(m_browserPath, kBrowserInterface);
    m_browserPath.clear();
    emit browseFailed(QStringLiteral("Browsing for %1 failed: %2").arg(m_type, error));
}

void DnsSdBrowser::resolve(const QString& key, std::chrono::milliseconds timeout)
{
    const std::shared_ptr<Entry> entry = m_entries.value(key);
    if (!entry)
        return;
    // Created once per entry; the lambda looks the key up again, so a forgotten entry makes it do
    // nothing.
    if (!entry->timeout) {
        entry->timeout = std::make_unique<QTimer>();
        entry->timeout->setSingleShot(true);
        connect(entry->timeout.get(), &QTimer::timeout, this, [this, key] { resolveTimedOut(key); });
    }
    entry->resolving = true;
    // startResolver() skips instances that already have a resolver or a pending Prepare, so a
    // repeated resolve() makes no duplicates.
    for (Instance& instance : entry->instances)
        startResolver(*entry, instance);
    if (entry->service.resolved) {
        // Monitoring runs already: report what is known, as a fresh resolution would.
        QMetaObject::invokeMethod(
            this,
            [this, key] {
                const std::shared_ptr<Entry> current = m_entries.value(key);
                // Checked again because by the time the queued call runs, stopResolving(),
                // forget() or a change may have come.
                if (!current || !current->resolving || !current->service.resolved)
                    return;
                const DnsSdService service = current->service;
                const quint64 generation = m_generation;
                emit txtChanged(service);
                // A receiver of txtChanged may have stopped or replaced the service; then
                // serviceResolved is not sent.
                if (generation == m_generation && m_entries.value(key) == current)
                    emit serviceResolved(service);
            },
            Qt::QueuedConnection);
    } else if (!entry->timeout->isActive()) {
        entry->timeout->start(timeout);
    }
}

void DnsSdBrowser::stopResolving(const QString& key)
{
    const std::shared_ptr<Entry> entry = m_entries.value(key);
    if (!entry)
        return;
    entry->resolving = false;
    if (entry->timeout)
        entry->timeout->stop();
    for (Instance& instance : entry->instances) {
        if (instance.resolverPending) {
            // Not sent yet: none is made; a call on its way is freed when answered.
            instance.resolverPending =
                dropWaitingPrepares([&instance](quint64 id) { return id == instance.id; }) == 0;
        }
        if (!instance.resolverPath.isEmpty())
            freeObject(instance.resolverPath, kResolverInterface);
        instance.resolverPath.clear();
    }
}

void DnsSdBrowser::resolveTimedOut(const QString& key)
{
    const std::shared_ptr<Entry> entry = m_entries.value(key);
    // A service resolved in the meantime reports no failure, even if its timer still fired.
    if (!entry || entry->service.resolved)
        return;
    // Marks the service as first to give way in serviceToGiveWay().
    entry->timedOut = true;
    const QString error = entry->lastError.isEmpty() ? QStringLiteral("Timeout reached") : entry->lastError;
    emit resolveFailed(entry->service, error);
}

void DnsSdBrowser::startResolver(Entry& entry, Instance& instance)
{
    // At most one resolver or one Prepare per instance at a time.
    if (instance.resolverPending || !instance.resolverPath.isEmpty())
        return;
    instance.resolverPending = true;
    // Counts Prepares not yet answered, so keepEarlySignal() knows whether a Found with an unknown
    // path may still belong to one.
    ++m_preparingResolvers;
    QDBusMessage call = QDBusMessage::createMethodCall(kAvahiService, QStringLiteral("/"), kServer2Interface,
                                                       QStringLiteral("ServiceResolverPrepare"));
    // Each interface and protocol resolves the address of its own protocol, so that a service
    // announced over IPv4 and IPv6 ends with both addresses.
    call << instance.interfaceIndex << instance.protocol << entry.service.name << entry.service.type
         << entry.service.domain << instance.protocol << quint32(0);
    const QString key = entry.service.key;
    const quint64 id = instance.id;
    const quint64 generation = m_generation;
    callDaemon(
        call,
        [this, key, id, generation](const QDBusPendingCall& answer) {
            // Decremented before takeEarlySignals(), which clears the whole buffer once no Prepare
            // is left.
            --m_preparingResolvers;
            const QDBusPendingReply<QDBusObjectPath> reply = answer;
            const QString path = reply.isError() ? QString() : reply.value().path();
            // Taken even for an error or a stale answer, so the buffer does not keep signals
            // nobody will claim.
            const QList<QDBusMessage> early = takeEarlySignals(path);
            const std::shared_ptr<Entry> current =
                generation == m_generation ? m_entries.value(key) : std::shared_ptr<Entry>();
            Instance* owner = nullptr;
            if (current) {
                for (Instance& instance : current->instances) {
                    // Looked up by id rather than by reference, since the instance list may have
                    // changed while the call was out.
                    if (instance.id == id)
                        owner = &instance;
                }
            }
            if (owner)
                owner->resolverPending = false;
            if (reply.isError()) {
                if (current)
                    current->lastError = reply.error().message().left(200);
                return;
            }
            // The instance or service is gone or no longer resolving: the resolver the daemon made
            // is freed at once.
            if (!owner || !current->resolving) {
                freeObject(path, kResolverInterface);
                return;
            }
            // Stored before Start and before the replays, so entryForResolver() finds this
            // instance for them and for later live signals.
            owner->resolverPath = path;
            callDaemon(QDBusMessage::createMethodCall(kAvahiService, path, kResolverInterface,
                                                      QStringLiteral("Start")));
            for (const QDBusMessage& signal : early) {
                Instance* known = nullptr;
                // A receiver of a replayed signal may have stopped the resolver or forgotten the
                // service; then the rest are left.
                if (!entryForResolver(path, &known))
                    break; // stopped by a receiver of the signals sent so far
                if (signal.member() == QLatin1String("Found"))
                    onResolverFound(signal);
                else
                    onResolverFailure(signal);
            }
        },
        id);
}

void DnsSdBrowser::callDaemon(const QDBusMessage& call, std::function<void(const QDBusPendingCall&)> answered,
                              quint64 preparesInstance)
{
    // Queued first and sent only when a slot is free; the instance id tags Prepare calls so
    // dropWaitingPrepares() can find them.
    m_waitingCalls.push_back({call, std::move(answered), preparesInstance});
    sendWaitingCalls();
}

void DnsSdBrowser::sendWaitingCalls()
{
    while (m_callsInFlight < kMaxCallsInFlight && !m_waitingCalls.empty()) {
        WaitingCall next = std::move(m_waitingCalls.front());
        m_waitingCalls.pop_front();
        ++m_callsInFlight;
        // Each sent call holds one of kMaxCallsInFlight slots until its watcher finishes, with an
        // answer or an error.
        auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(next.call, kCallTimeoutMs), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this,
                [this, answered = std::move(next.answered)](QDBusPendingCallWatcher* w) {
                    w->deleteLater();
                    // The slot is freed and the next waiting call sent before the callback runs,
                    // so the queue moves on even if the callback sends more calls or stops the
                    // browser.
                    --m_callsInFlight;
                    sendWaitingCalls();
                    if (answered)
                        answered(*w);
                });
    }
}

int DnsSdBrowser::dropWaitingPrepares(const std::function<bool(quint64 instanceId)>& which)
{
    const auto dropped =
        std::remove_if(m_waitingCalls.begin(), m_waitingCalls.end(), [&](const WaitingCall& waiting) {
            // Only calls tagged with an instance id are Prepares; Start and Free calls carry 0 and
            // are never dropped.
            return waiting.preparesInstance != 0 && which(waiting.preparesInstance);
        });
    const int count = int(std::distance(dropped, m_waitingCalls.end()));
    // The dropped calls were counted as preparing when queued; they will never be answered, so
    // they are uncounted here.
    m_preparingResolvers -= count;
    m_waitingCalls.erase(dropped, m_waitingCalls.end());
    return count;
}

void DnsSdBrowser::keepEarlySignal(const QDBusMessage& message)
{
    // A signal with no Prepare outstanding cannot belong to a resolver still to be named and is
    // discarded.
    if (m_preparingResolvers <= 0 || message.path().isEmpty())
        return;
    // At most kMaxEarlySignals are kept; the oldest gives way, so a flood of foreign resolver
    // signals cannot grow the list.
    if (m_earlySignals.size() >= kMaxEarlySignals)
        m_earlySignals.removeFirst();
    m_earlySignals.append(message);
}

QList<QDBusMessage> DnsSdBrowser::takeEarlySignals(const QString& path)
{
    QList<QDBusMessage> taken;
    if (!path.isEmpty()) {
        for (const QDBusMessage& message : std::as_const(m_earlySignals)) {
            if (message.path() == path)
                taken.append(message);
        }
        m_earlySignals.removeIf([&path](const QDBusMessage& message) { return message.path() == path; });
    }
    // With no Prepare left, no remaining signal can still be claimed.
    if (m_preparingResolvers <= 0)
        m_earlySignals.clear();
    return taken;
}

void DnsSdBrowser::freeObject(const QString& path, const QString& interface)
{
    // Nothing is sent for an empty path, or while the bus is down.
    if (path.isEmpty() || !m_bus.isConnected())
        return;
    callDaemon(QDBusMessage::createMethodCall(kAvahiService, path, interface, QStringLiteral("Free")));
}

DnsSdBrowser::Entry* DnsSdBrowser::entryForResolver(const QString& path, Instance** instance)
{
    if (path.isEmpty())
        return nullptr;
    // A linear scan over every instance of every entry; paths are unique while a resolver lives.
    for (const auto& entry : std::as_const(m_entries)) {
        for (Instance& candidate : entry->instances) {
            if (candidate.resolverPath == path) {
                *instance = &candidate;
                return entry.get();
            }
        }
    }
    return nullptr;
}

void DnsSdBrowser::onResolverFound(const QDBusMessage& message)
{
    Instance* instance = nullptr;
    Entry* entry = entryForResolver(message.path(), &instance);
    if (!entry) {
        // A Found for an unknown path may come from a resolver whose Prepare reply has not
        // arrived; it is kept for a replay.
        keepEarlySignal(message);
        return;
    }
    const QVariantList args = message.arguments();
    // The daemon's Found signal carries interface, protocol, name, type, domain, host, address
    // protocol, address, port, TXT and flags; the code reads host at 5, address at 7, port at 8
    // and TXT at 9.
    if (args.size() < 10)
        return;
    const QString hostName = args[5].toString();
    const QString addressText = args[7].toString();
    const quint16 port = static_cast<quint16>(args[8].toUInt());
    // An overlong host name or address text drops the whole result.
    if (!boundedName(hostName) || addressText.size() > 64)
        return;
    QHostAddress address(addressText);
    if (address.isNull())
        return;
    // A link-local IPv6 address is unusable without its interface, so the resolver's interface
    // index is added as the scope id.
    if (address.protocol() == QAbstractSocket::IPv6Protocol && address.isLinkLocal())
        address.setScopeId(QNetworkInterface::interfaceNameFromIndex(instance->interfaceIndex));
    // In the record's order, the first of a repeated key counts.
    const DnsSdTxtRecord txt = parseTxtItems(txtItemsInRecordOrder(args[9]));

    instance->hasResult = true;
    instance->address = address;
    DnsSdService& service = entry->service;
    const bool wasResolved = service.resolved;
    // Kept to compare after updateAddresses(), which may reorder nothing but add or drop
    // addresses.
    const QList<QHostAddress> previousAddresses = service.addresses;
    const bool hostChanged = service.hostName != hostName || service.port != port;
    const bool txtDiffers = service.txt != txt;
    service.resolved = true;
    service.hostName = hostName;
    service.port = port;
    service.txt = txt;
    updateAddresses(*entry);
    // Any Found ends the time-out, even one from a single instance of several.
    if (entry->timeout)
        entry->timeout->stop();

    const QString key = service.key;
    const DnsSdService snapshot = service;
    // A receiver of txtChanged may stop the browser or replace the entry; the shared pointer and
    // generation show that afterwards.
    const std::shared_ptr<Entry> keep = m_entries.value(key);
    const quint64 generation = m_generation;
    if (!wasResolved || txtDiffers)
        emit txtChanged(snapshot);
    if (generation != m_generation || m_entries.value(key) != keep)
        return;
    // A result repeating the known host, port and addresses emits nothing, so periodic
    // re-announcements stay silent.
    if (!wasResolved || hostChanged || previousAddresses != snapshot.addresses)
        emit serviceResolved(snapshot);
}

void DnsSdBrowser::onResolverFailure(const QDBusMessage& message)
{
    Instance* instance = nullptr;
    Entry* entry = entryForResolver(message.path(), &instance);
    // Only kept for resolveTimedOut(); a failure emits nothing itself.
    if (entry)
        entry->lastError = message.arguments().value(0).toString().left(200);
    else
        keepEarlySignal(message);
}

void DnsSdBrowser::dropInstance(Entry& entry, int index)
{
    const Instance instance = entry.instances.takeAt(index);
    // An unsent Prepare is dropped; one already sent frees its resolver when answered, since the
    // id no longer matches an instance.
    if (instance.resolverPending)
        dropWaitingPrepares([&instance](quint64 id) { return id == instance.id; });
    if (!instance.resolverPath.isEmpty())
        freeObject(instance.resolverPath, kResolverInterface);
    // An unresolved service has no addresses to update, and a service losing its last instance is
    // about to be forgotten by the caller.
    if (!entry.service.resolved || entry.instances.isEmpty())
        return;
    const QList<QHostAddress> previous = entry.service.addresses;
    updateAddresses(entry);
    // The remaining instances' addresses are reported when losing this instance changed them.
    if (previous != entry.service.addresses)
        emit serviceResolved(entry.service);
}

void DnsSdBrowser::updateAddresses(Entry& entry)
{
    // The addresses now held by instances with a result, without duplicates.
    QList<QHostAddress> current;
    for (const Instance& instance : entry.instances) {
        if (instance.hasResult && !current.contains(instance.address))
            current.append(instance.address);
    }
    QList<QHostAddress> merged;
    // Known addresses still present keep their order; new ones go to the end: old [A, B] with
    // current [B, C] gives [B, C].
    for (const QHostAddress& address : std::as_const(entry.service.addresses)) {
        if (current.contains(address))
            merged.append(address);
    }
    for (const QHostAddress& address : std::as_const(current)) {
        if (!merged.contains(address))
            merged.append(address);
    }
    entry.service.addresses = merged;
}

QList<DnsSdService> DnsSdBrowser::services() const
{
    QList<DnsSdService> list;
    for (const QString& key : m_order) {
        if (const auto entry = m_entries.value(key))
            list.append(entry->service);
    }
    return list;
}

DnsSdService DnsSdBrowser::service(const QString& key) const
{
    const auto entry = m_entries.value(key);
    return entry ? entry->service : DnsSdService();
}

DnsSdTxtRecord DnsSdBrowser::parseTxtItems(const QList<QByteArray>& items)
{
    DnsSdTxtRecord record;
    int total = 0;
    for (const QByteArray& item : items) {
        // Empty or overlong items are skipped without counting toward the total.
        if (item.isEmpty() || item.size() > kMaxTxtItemBytes)
            continue;
        // Each item counts with its length byte, as on the wire: "a=1" adds 4.
        total += item.size() + 1;
        // The first item that takes the total past kMaxTxtRecordBytes ends the record; later items
        // are not read.
        if (total > kMaxTxtRecordBytes)
            break;
        const qsizetype equals = item.indexOf('=');
        const QByteArray key = equals < 0 ? item : item.left(equals);
        // An item starting with "=" has no key and is skipped; a repeated key keeps its first
        // value.
        if (key.isEmpty() || record.contains(key))
            continue;
        // "flag" gives the key "flag" with an empty value; "a=" and "a" therefore read the same.
        record.insert(key, equals < 0 ? QByteArray() : item.mid(equals + 1));
    }
    return record;
}

QList<QByteArray> DnsSdBrowser::txtItemsFromWire(const QByteArray& wire)
{
    QList<QByteArray> items;
    qsizetype position = 0;
    while (position < wire.size()) {
        // Each item starts with one length byte of 0 to 255; the cast keeps lengths above 127 from
        // turning negative.
        const int length = static_cast<unsigned char>(wire[position]);
        // Bytes 05 'a' 'b' leave only two after the length: the list ends there without a partial
        // item.
        if (position + 1 + length > wire.size())
            break;
        // A zero length byte is skipped, so an empty record 00 gives no items.
        if (length > 0)
            items.append(wire.mid(position + 1, length));
        position += 1 + length;
    }
    return items;
}

QString DnsSdBrowser::serviceKey(const QString& name, const QString& type, const QString& domain)
{
    QString escaped = name;
    // Backslashes are doubled before dots are escaped, so the backslashes added for dots are not
    // doubled again.
    escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    escaped.replace(QLatin1Char('.'), QStringLiteral("\\."));
    // Only the name is escaped: "A.B" of "_airplay._tcp" in "local" gives
    // "A\.B._airplay._tcp.local", distinct from a service named "A" with a type starting "B.".
    return escaped + QLatin1Char('.') + type + QLatin1Char('.') + domain;
}

} // namespace mv
