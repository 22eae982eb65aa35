#pragma once

#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <optional>
#include <vector>

class UPPEventClock;
class UPPEventSubscriptionManager;

// Receives the events of a subscribed service, on the main thread.
class UPPEventSubscriptionDelegate
{
public:
    virtual ~UPPEventSubscriptionDelegate() = default;
    // {"SID": the subscription's SID, "Event": {variable name -> value}} ("Event" is absent when
    // the body held nothing readable).
    virtual void eventReceived(const QVariantMap& event) = 0;
};

// The TIMEOUT of a SUBSCRIBE reply.
struct UPPSubscriptionTimeout
{
    bool present = false;  // the reply carried a TIMEOUT header
    bool infinite = false; // "Second-infinite"
    int seconds = 0;       // the granted seconds (0 when unreadable)

    // "Second-1800" (any case) -> 1800; "Second-infinite" -> infinite; no digits -> 0.
    static UPPSubscriptionTimeout fromHeader(const QByteArray& value, bool present = true);
};

// One GENA subscription: its SID, its service's event URL and identifier, its observers in the
// order they were added (not owned: an observer removes itself before it goes), and its renewal.
// Main thread only.
//
// Renewal runs 30 seconds before the granted time ends, but never sooner than 30 seconds after
// the last SUBSCRIBE, whatever the renderer granted. "Second-infinite" and a reply without a
// TIMEOUT are not renewed. When a renewal fails, one more attempt follows 30 seconds later (or
// at the old expiry, when later); after a second failure nothing more happens.
class UPPEventSubscription
{
public:
    static constexpr qint64 kRenewalLeadSeconds = 30;
    static constexpr qint64 kMinimumRenewalSeconds = 30;

    UPPEventSubscription(QUrl eventSubscriptionURL, QString uniqueServiceName,
                         UPPEventSubscriptionManager* manager, UPPEventClock* clock);
    ~UPPEventSubscription();
    UPPEventSubscription(const UPPEventSubscription&) = delete;
    UPPEventSubscription& operator=(const UPPEventSubscription&) = delete;

    const QString& subscriptionID() const { return m_subscriptionID; }
    const QUrl& eventSubscriptionURL() const { return m_eventSubscriptionURL; }
    const QString& uniqueServiceName() const { return m_uniqueServiceName; }
    // The clock time (ms) at which the subscription ends; absent when unknown or infinite.
    std::optional<qint64> expiryTime() const { return m_expiryTime; }
    // The clock time (ms) of the next renewal; absent when none is scheduled.
    std::optional<qint64> renewalTime() const { return m_renewalTime; }

    // The delay before renewing a subscription granted this timeout; absent: never renew.
    static std::optional<qint64> renewalDelaySeconds(const UPPSubscriptionTimeout& timeout);

    // Takes the SID and timeout of a (re)subscription and schedules the renewal.
    void updateSubscriptionID(const QString& sid, const UPPSubscriptionTimeout& timeout);
    // Forgets the SID (after a failed renewal).
    void clearSubscriptionID();
    void invalidateTimers();

    // An observer is added once, at the end.
    void addEventObserver(UPPEventSubscriptionDelegate* observer);
    // When the last observer leaves, the subscription is ended (one UNSUBSCRIBE).
    void removeEventObserver(UPPEventSubscriptionDelegate* observer);
    const std::vector<UPPEventSubscriptionDelegate*>& observers() const { return m_observers; }
    // Calls eventReceived on each observer in order (an observer removed meanwhile is skipped).
    void informObserversOfEvent(const QVariantMap& event);

    // The manager is gone: nothing more is asked of it.
    void detachFromManager() { m_manager = nullptr; }

private:
    void scheduleRenewal(qint64 delayMs);
    void renew();

    QString m_subscriptionID;
    QUrl m_eventSubscriptionURL;
    QString m_uniqueServiceName;
    UPPEventSubscriptionManager* m_manager = nullptr;
    UPPEventClock* m_clock = nullptr;
    std::optional<qint64> m_expiryTime;
    std::optional<qint64> m_renewalTime;
    int m_failedRenewals = 0;
    std::vector<UPPEventSubscriptionDelegate*> m_observers;
};
