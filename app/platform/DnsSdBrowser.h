#pragma once

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>

class QDBusPendingCall;
class QDBusServiceWatcher;
class QTimer;

namespace mv {

// A TXT record as DNS-SD reads it: key → value bytes. A key without "=" is present with an
// empty value; of a key given twice the first wins.
using DnsSdTxtRecord = QMap<QByteArray, QByteArray>;

// One DNS-SD service as the browser knows it, merged over every network interface and protocol
// (IPv4, IPv6) on which it is announced.
struct DnsSdService
{
    QString key;    // stable while the service is announced: the escaped name, the type and the domain
    QString name;   // the instance name shown to the user ("Living Room")
    QString type;   // "_airplay._tcp"
    QString domain; // "local"

    // Known once resolved (see DnsSdBrowser::resolve); follows later changes.
    bool resolved = false;
    QString hostName; // "Living-Room.local"
    quint16 port = 0;
    // The current addresses, in the order first resolved; an IPv6 link-local address carries its
    // interface as scope id. An address the service no longer has is dropped.
    QList<QHostAddress> addresses;
    DnsSdTxtRecord txt;
};

// Browses one DNS-SD service type ("_airplay._tcp", "_googlecast._tcp", ...) in the default
// domain through the Avahi daemon's D-Bus interface, and resolves the services found.
//
// Avahi reports a service once per network interface and protocol; the browser merges these into
// one DnsSdService (found with the first, removed with the last). A resolved service stays
// monitored: a changed address, host name, port or TXT record is reported again until the service
// goes or stopResolving() is called.
//
// All signals are emitted on the thread that owns the browser (the main thread; QtDBus delivers
// there). Do not delete the browser from one of its own signals (use deleteLater()). Everything
// the daemon reports is bounded before use (service count, names, TXT size, addresses); when
// kMaxServices are known, a new service takes the place of one that never resolved (reported
// removed), and is dropped only when all of them resolved. When the
// daemon goes away while browsing, every known service is reported removed and browseFailed()
// emitted; browsing starts again by itself when the daemon returns.
class DnsSdBrowser : public QObject
{
    Q_OBJECT

public:
    static constexpr int kMaxServices = 256;        // services kept per browser (see onItemNew)
    static constexpr int kMaxInstances = 16;        // interface/protocol pairs kept per service
    static constexpr int kMaxTxtItemBytes = 255;    // a longer TXT item is dropped
    static constexpr int kMaxTxtRecordBytes = 8900; // TXT items beyond this total are dropped
    static constexpr int kMaxNameBytes = 255;       // longer names and host names are dropped
    static constexpr int kMaxEarlySignals = 64;     // resolver signals kept until their path is known
    // Calls to the daemon awaiting an answer at once; the others wait their turn. The system bus
    // refuses a connection's calls beyond 128 unanswered ones, and the browsers of every service
    // type share that connection: a burst of resolutions would leave some refused.
    static constexpr int kMaxCallsInFlight = 32;

    // Browses serviceType on the given bus (the system bus, where the Avahi daemon lives).
    explicit DnsSdBrowser(const QString& serviceType, QDBusConnection bus = QDBusConnection::systemBus(),
                          QObject* parent = nullptr);
    ~DnsSdBrowser() override;

    QString serviceType() const { return m_type; }

    // Starts browsing (again). Found services are reported by serviceFound(); failures by
    // browseFailed(), also when the daemon cannot be reached.
    void start();
    // Stops browsing and resolving and forgets every service, without reporting them removed.
    void stop();
    bool isBrowsing() const { return m_wanted; }

    // Resolves the service and monitors it from then on. serviceResolved() and txtChanged() report
    // the result (again, when the service was resolved before); when nothing is resolved within the
    // time-out, resolveFailed() is emitted once and monitoring goes on. Unknown keys are ignored.
    void resolve(const QString& key, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Ends the monitoring of the service; it stays known.
    void stopResolving(const QString& key);

    // The services found so far, in the order found.
    QList<DnsSdService> services() const;
    // The service of the key; an empty key when it is unknown.
    DnsSdService service(const QString& key) const;

    // The items of a TXT record ("key=value" byte strings) as a record; bounded as above.
    static DnsSdTxtRecord parseTxtItems(const QList<QByteArray>& items);
    // The items of a TXT record in DNS wire form (length-prefixed strings); a length that runs past
    // the end ends the list.
    static QList<QByteArray> txtItemsFromWire(const QByteArray& wire);
    // The key DnsSdService uses for a name, type and domain ('.' and '\' in the name escaped).
    static QString serviceKey(const QString& name, const QString& type, const QString& domain);

signals:
    // A service appeared. moreComing is true when further finds follow at once (a batch ends
    // with false).
    void serviceFound(const mv::DnsSdService& service, bool moreComing);
    // A service disappeared (its last interface and protocol); the record as last known.
    void serviceRemoved(const mv::DnsSdService& service);
    // A service was resolved, or its host name, port or addresses changed.
    void serviceResolved(const mv::DnsSdService& service);
    // The TXT record of a resolved service was read for the first time or changed.
    void txtChanged(const mv::DnsSdService& service);
    // Nothing was resolved within the time-out given to resolve().
    void resolveFailed(const mv::DnsSdService& service, const QString& error);
    // Browsing failed or stopped (no daemon, the daemon refused or went away).
    void browseFailed(const QString& error);

private slots:
    void onItemNew(const QDBusMessage& message);
    void onItemRemove(const QDBusMessage& message);
    void onBrowserFailure(const QDBusMessage& message);
    void onResolverFound(const QDBusMessage& message);
    void onResolverFailure(const QDBusMessage& message);

private:
    struct Instance;
    struct Entry;

    void startBrowser();
    void daemonAppeared();
    void daemonVanished();
    void forgetAll(bool reportRemoved);
    void flushFound();
    void startResolver(Entry& entry, Instance& instance);
    void freeObject(const QString& path, const QString& interface);
    // Sends the call when fewer than kMaxCallsInFlight are unanswered, else once its turn comes;
    // answered (when given) gets the answer. A resolver's instance id marks its "Prepare" call,
    // which is dropped unsent when the instance goes (see dropWaitingPrepares()).
    void callDaemon(const QDBusMessage& call, std::function<void(const QDBusPendingCall&)> answered = {},
                    quint64 preparesInstance = 0);
    void sendWaitingCalls();
    // Drops the unsent "Prepare" calls of the instances for which which() holds; how many.
    int dropWaitingPrepares(const std::function<bool(quint64 instanceId)>& which);
    void dropInstance(Entry& entry, int index);
    // Forgets a service, frees its resolvers and reports it removed when it was reported found.
    void forget(const QString& key);
    // The service that makes room for a new one when the table is full: the oldest one never
    // resolved, one whose resolution timed out first; empty when all are resolved.
    QString serviceToGiveWay() const;
    void updateAddresses(Entry& entry);
    Entry* entryForResolver(const QString& path, Instance** instance);
    void resolveTimedOut(const QString& key);
    // A resolver signal whose path is not known yet is kept while a resolver is being prepared
    // (bounded); takeEarlySignals() hands out those of a path once the daemon has named it.
    void keepEarlySignal(const QDBusMessage& message);
    QList<QDBusMessage> takeEarlySignals(const QString& path);

    QString m_type;
    QDBusConnection m_bus;
    QDBusServiceWatcher* m_watcher = nullptr;
    bool m_wanted = false;    // start() called and not stopped
    quint64 m_generation = 0; // bumped by stop(): replies of an earlier browser are dropped
    QString m_browserPath;    // the daemon's browser object, empty until prepared
    QList<QString> m_order;   // keys in the order found
    QHash<QString, std::shared_ptr<Entry>> m_entries;
    QStringList m_pendingFound; // found, not reported yet (batched into one moreComing run)
    QTimer* m_flushTimer = nullptr;
    quint64 m_nextInstanceId = 1;
    int m_preparingResolvers = 0; // "ServiceResolverPrepare" calls not answered yet (sent or waiting)
    struct WaitingCall
    {
        QDBusMessage call;
        std::function<void(const QDBusPendingCall&)> answered;
        quint64 preparesInstance = 0;
    };
    std::deque<WaitingCall> m_waitingCalls; // see callDaemon()
    int m_callsInFlight = 0;
    QList<QDBusMessage> m_earlySignals; // see keepEarlySignal()
};

} // namespace mv

Q_DECLARE_METATYPE(mv::DnsSdService)
