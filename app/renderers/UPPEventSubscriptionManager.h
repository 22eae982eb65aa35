#pragma once

#include "renderers/UPPError.h"
#include "renderers/UPPEventServer.h"
#include "renderers/UPPEventSubscription.h"
#include "renderers/UPPServiceDescription.h"
#include "renderers/UpnpHttpClient.h"

#include <QList>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <vector>

class UPPBasicService;
class UPPEventClock;

// The GENA client: subscribes observers to services of renderers, renews the subscriptions with
// their SID, ends them with one UNSUBSCRIBE when the last observer leaves, and hands every event
// to the observers of its subscription on the main thread. Main thread only.
//
// An event is delivered only when its SID belongs to an active subscription and it comes from the
// host of that subscription's event URL; the body is read only then. A NOTIFY that arrives before
// the reply to its SUBSCRIBE is held for kEarlyEventHoldMs and delivered once the reply names its
// SID.
class UPPEventSubscriptionManager : public UPPEventServerDelegate
{
public:
    using SubscribeCompletion =
        std::function<void(const std::shared_ptr<UPPEventSubscription>& subscription, const UPPError& error)>;
    using RenewCompletion =
        std::function<void(const QString& sid, const UPPSubscriptionTimeout& timeout, const UPPError& error)>;
    using FlagCompletion = std::function<void(bool success)>;

    static constexpr int kRequestTimeoutMs = 5000;
    static constexpr int kEarlyEventHoldMs = 3000;
    static constexpr int kMaxHeldEvents = 16;

    // The one manager of the run.
    static UPPEventSubscriptionManager& sharedManager();

    // A null clock means the main queue's.
    explicit UPPEventSubscriptionManager(UPPEventClock* clock = nullptr);
    ~UPPEventSubscriptionManager() override;
    UPPEventSubscriptionManager(const UPPEventSubscriptionManager&) = delete;
    UPPEventSubscriptionManager& operator=(const UPPEventSubscriptionManager&) = delete;

    // Subscribes the observer to the service's events (or joins the active subscription of the
    // same event URL, sending nothing). The completion gets the subscription or the error; it is
    // not called when the observer was removed before the renderer answered.
    void subscribeObserver(UPPEventSubscriptionDelegate* observer, const UPPBasicService& service,
                           const QString& preferredNetworkInterface, SubscribeCompletion completion);
    // Removes the observer; the last one ends the subscription. The completion gets false at once.
    void removeObserver(UPPEventSubscriptionDelegate* observer, const UPPBasicService& service,
                        FlagCompletion completion);
    // A device left: its subscriptions are dropped without UNSUBSCRIBE.
    void removeSubscriptionsForServices(const QList<UPPServiceDescription>& services,
                                        const QString& deviceId);

    // Called by the records.
    void subscriptionExpired(UPPEventSubscription* subscription, RenewCompletion completion);
    void unsubscribe(UPPEventSubscription* subscription, FlagCompletion completion);

    // From the event server.
    void eventReceived(const UPPEventNotification& notification) override;

    // The requests, as sent.
    static mv::UpnpHttpRequest subscriptionRequest(const QUrl& eventURL, const QUrl& callbackURL);
    static mv::UpnpHttpRequest renewalRequest(const QUrl& eventURL, const QString& sid);
    static mv::UpnpHttpRequest unsubscriptionRequest(const QUrl& eventURL, const QString& sid);
    // "host" or "host:port" (the port only when the URL carries one; IPv6 hosts in brackets).
    static QByteArray hostHeader(const QUrl& url);

    const QList<std::shared_ptr<UPPEventSubscription>>& activeSubscriptions() const
    {
        return m_activeSubscriptions;
    }
    // The event server, or nullptr when none exists.
    UPPEventServer* eventServer() const { return m_eventServer.get(); }

private:
    struct PendingSubscribe
    {
        quint64 id = 0;
        UPPEventSubscriptionDelegate* observer = nullptr; // nullptr once removed
        QUrl eventURL;
    };
    struct HeldEvent
    {
        UPPEventNotification notification;
        qint64 receivedAt = 0;
    };

    void subscribe(const std::shared_ptr<UPPEventSubscription>& subscription, RenewCompletion completion);
    void sendFreshSubscribe(const std::shared_ptr<UPPEventSubscription>& subscription,
                            RenewCompletion completion);
    void subscribeFailed(const UPPError& error, const RenewCompletion& completion);
    std::shared_ptr<UPPEventSubscription> subscriptionWithURL(const QUrl& url) const;
    std::shared_ptr<UPPEventSubscription> subscriptionWithSID(const QString& sid) const;
    std::shared_ptr<UPPEventSubscription> sharedFor(UPPEventSubscription* subscription) const;
    void deliver(const std::shared_ptr<UPPEventSubscription>& subscription,
                 const UPPEventNotification& notification);
    void replayHeldEvents(const std::shared_ptr<UPPEventSubscription>& subscription);
    void dropOldHeldEvents();
    // Tells the event server the hosts whose events are awaited (pending and active subscriptions').
    void noteSubscribedHosts();

    UPPEventClock* m_clock;
    std::unique_ptr<UPPEventServer> m_eventServer;
    QList<std::shared_ptr<UPPEventSubscription>> m_activeSubscriptions;
    std::vector<PendingSubscribe> m_pending;
    quint64 m_nextPendingId = 1;
    QList<HeldEvent> m_heldEvents;
    mv::UpnpHttpClient m_session;
};
