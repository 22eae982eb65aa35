/*
 * Handles the client side of event subscriptions. It runs the event server on the local address
 * that reaches each renderer, making it when first needed, and sends SUBSCRIBE, renewal and
 * UNSUBSCRIBE requests through one session. subscribeObserver either joins the active subscription
 * for the same event URL or parks the observer in a pending entry until the renderer answers, and
 * then adds the shared record to the active list. Incoming NOTIFYs arrive through eventReceived,
 * are matched by SID and sender address, and are parsed and passed to the record's observers.
 * Events that come before their SUBSCRIBE answer are held briefly and replayed. Each change to the
 * pending or active lists refreshes the server's subscribed hosts.
 */
#include "renderers/UPPEventSubscriptionManager.h"

#include "platform/MainQueue.h"
#include "renderers/UPPBasicService.h"
#include "renderers/UPPEventClock.h"
#include "renderers/UPPLastChangeParser.h"

#include <QHostAddress>

#include <algorithm>
#include <cstdio>

namespace {

constexpr const char* kUserAgent = "iOS/8.4 UPnP/1.1 Example/1.0";
// Requested on every SUBSCRIBE and every renewal; the renderer's TIMEOUT answer decides when the
// renewal actually happens.
constexpr const char* kRequestedTimeout = "Second-1800";

// Both code and httpStatus carry the status; 503 gives "SUBSCRIBE answered status 503."
UPPError statusError(const char* what, int status)
{
    return UPPError::make(UPPError::HttpStatus, status,
                          QStringLiteral("%1 answered status %2.").arg(QLatin1String(what)).arg(status),
                          status);
}

} // namespace

UPPEventSubscriptionManager& UPPEventSubscriptionManager::sharedManager()
{
    // Never deleted, so references to it stay valid until the process ends.
    static UPPEventSubscriptionManager* manager = new UPPEventSubscriptionManager; // lives for the whole run
    return *manager;
}

UPPEventSubscriptionManager::UPPEventSubscriptionManager(UPPEventClock* clock)
    : m_clock(clock ? clock : &UPPEventClock::system())
{}

UPPEventSubscriptionManager::~UPPEventSubscriptionManager()
{
    // The calls that drop held events are scheduled with &m_heldEvents as owner, so this cancels
    // every one of them.
    m_clock->cancel(&m_heldEvents);
    m_session.abortAll();
    // Records may still be held elsewhere; cancelling their timers and detaching them keeps them
    // from calling back into this manager.
    for (const auto& subscription : m_activeSubscriptions) {
        subscription->invalidateTimers();
        subscription->detachFromManager();
    }
}

QByteArray UPPEventSubscriptionManager::hostHeader(const QUrl& url)
{
    QString host = url.host();
    // An IPv6 literal gets brackets, and the port is added only when the URL has one, so fe80::1
    // with port 49152 gives [fe80::1]:49152.
    if (host.contains(u':'))
        host = QStringLiteral("[%1]").arg(host);
    if (url.port() >= 0)
        host += QStringLiteral(":%1").arg(url.port());
    return host.toUtf8();
}

// A fresh SUBSCRIBE puts the callback in angle brackets; with no server the callback is empty and
// "<>" is still sent.
mv::UpnpHttpRequest UPPEventSubscriptionManager::subscriptionRequest(const QUrl& eventURL,
                                                                     const QUrl& callbackURL)
{
    mv::UpnpHttpRequest request;
    request.method = "SUBSCRIBE";
    request.url = eventURL;
    request.timeoutMs = kRequestTimeoutMs;
    request.headers = {{"HOST", hostHeader(eventURL)},
                       {"USER-AGENT", kUserAgent},
                       {"CALLBACK", "<" + callbackURL.toString(QUrl::FullyEncoded).toUtf8() + ">"},
                       {"NT", "upnp:event"},
                       {"TIMEOUT", kRequestedTimeout}};
    return request;
}

mv::UpnpHttpRequest UPPEventSubscriptionManager::renewalRequest(const QUrl& eventURL, const QString& sid)
{
    mv::UpnpHttpRequest request;
    request.method = "SUBSCRIBE";
    request.url = eventURL;
    request.timeoutMs = kRequestTimeoutMs;
    // A renewal names the SID instead of sending CALLBACK and NT.
    request.headers = {{"HOST", hostHeader(eventURL)}, {"SID", sid.toUtf8()}, {"TIMEOUT", kRequestedTimeout}};
    return request;
}

mv::UpnpHttpRequest UPPEventSubscriptionManager::unsubscriptionRequest(const QUrl& eventURL,
                                                                       const QString& sid)
{
    mv::UpnpHttpRequest request;
    request.method = "UNSUBSCRIBE";
    request.url = eventURL;
    request.timeoutMs = kRequestTimeoutMs;
    request.headers = {{"HOST", hostHeader(eventURL)}, {"SID", sid.toUtf8()}};
    return request;
}

// Searches only active subscriptions, so pending ones are not found here.
std::shared_ptr<UPPEventSubscription> UPPEventSubscriptionManager::subscriptionWithURL(const QUrl& url) const
{
    for (const auto& subscription : m_activeSubscriptions) {
        if (subscription->eventSubscriptionURL() == url)
            return subscription;
    }
    return nullptr;
}

void UPPEventSubscriptionManager::noteSubscribedHosts()
{
    // Without a server there is no receiver check to update.
    if (!m_eventServer)
        return;
    // The renderers send their events from the hosts of their event URLs (only those are taken).
    QStringList hosts;
    for (const PendingSubscribe& entry : m_pending)
        hosts.append(entry.eventURL.host());
    for (const auto& subscription : m_activeSubscriptions)
        hosts.append(subscription->eventSubscriptionURL().host());
    m_eventServer->setSubscribedHosts(mv::StreamReceiver::fromTexts(hosts));
}

std::shared_ptr<UPPEventSubscription>
UPPEventSubscriptionManager::subscriptionWithSID(const QString& sid) const
{
    // An empty SID never matches, so events for a subscription whose SID was cleared are not
    // delivered.
    if (sid.isEmpty())
        return nullptr;
    for (const auto& subscription : m_activeSubscriptions) {
        if (subscription->subscriptionID() == sid)
            return subscription;
    }
    return nullptr;
}

// Gives the owning shared pointer for a raw record, or null once the record has left the active
// list.
std::shared_ptr<UPPEventSubscription>
UPPEventSubscriptionManager::sharedFor(UPPEventSubscription* subscription) const
{
    for (const auto& candidate : m_activeSubscriptions) {
        if (candidate.get() == subscription)
            return candidate;
    }
    return nullptr;
}

void UPPEventSubscriptionManager::subscribeObserver(UPPEventSubscriptionDelegate* observer,
                                                    const UPPBasicService& service,
                                                    const QString& preferredNetworkInterface,
                                                    SubscribeCompletion completion)
{
    const QUrl url = service.eventSubscriptionURL();
    // The server listens only on the local address that reaches the renderer.
    const QHostAddress local = UPPEventServer::localAddressTowards(QHostAddress(url.host()));
    if (!m_eventServer)
        m_eventServer = std::make_unique<UPPEventServer>();
    m_eventServer->setEventDelegate(this);
    // The server is moved only when idle; while other subscriptions are active or pending, it
    // stays on its current address.
    if (m_eventServer->isRunning() && !local.isNull() && m_eventServer->boundAddress() != local &&
        m_activeSubscriptions.isEmpty() && m_pending.empty()) {
        // Left running after departures, on an address this renderer does not reach.
        m_eventServer->stopServer();
    }
    // A failed start is not fatal here, because sendFreshSubscribe tries again and subscribes
    // without a callback if that also fails.
    if (!m_eventServer->isRunning())
        m_eventServer->startServerAtInterface(preferredNetworkInterface, local);

    // Later observers of the same URL join the existing subscription and are told of it
    // synchronously, with no request sent.
    if (const auto existing = subscriptionWithURL(url)) {
        existing->addEventObserver(observer);
        if (completion)
            completion(existing, {});
        return;
    }

    auto record = std::make_shared<UPPEventSubscription>(url, service.uniqueServiceName(), this, m_clock);
    const quint64 id = m_nextPendingId++;
    // The observer waits in the pending entry, not in the record, so removeObserver can withdraw
    // it before the answer comes.
    m_pending.push_back({id, observer, url});
    noteSubscribedHosts();
    subscribe(record, [this, id, record, completion](
                          const QString& sid, const UPPSubscriptionTimeout& timeout, const UPPError& error) {
        UPPEventSubscriptionDelegate* subscriber = nullptr;
        const auto it = std::find_if(m_pending.begin(), m_pending.end(),
                                     [id](const PendingSubscribe& entry) { return entry.id == id; });
        // Each answer finds its entry by id and removes it; subscriber stays null when the
        // observer was withdrawn.
        if (it != m_pending.end()) {
            subscriber = it->observer;
            m_pending.erase(it);
        }
        if (error) {
            noteSubscribedHosts();
            // A withdrawn observer gets no completion when the subscribe fails.
            if (subscriber && completion)
                completion(nullptr, error);
            return;
        }
        // Setting the SID before appending makes the record findable by SID for replay and starts
        // its renewal timer.
        record->updateSubscriptionID(sid, timeout);
        m_activeSubscriptions.append(record);
        noteSubscribedHosts();
        if (!subscriber) {
            // The observer left before the renderer answered: end the subscription at once.
            unsubscribe(record.get(), nullptr);
            return;
        }
        record->addEventObserver(subscriber);
        if (completion)
            completion(record, {});
        // Held events are replayed only after the observer is added and the completion has run.
        replayHeldEvents(record);
    });
}

void UPPEventSubscriptionManager::subscribe(const std::shared_ptr<UPPEventSubscription>& subscription,
                                            RenewCompletion completion)
{
    // An empty SID selects a fresh SUBSCRIBE; otherwise a renewal is sent with the known SID.
    const QString sid = subscription->subscriptionID();
    if (sid.isEmpty()) {
        sendFreshSubscribe(subscription, std::move(completion));
        return;
    }
    std::weak_ptr<UPPEventSubscription> weak = subscription;
    m_session.send(renewalRequest(subscription->eventSubscriptionURL(), sid),
                   [this, weak, sid, completion](const mv::UpnpHttpResponse& response) {
                       const auto record = weak.lock();
                       // If the record was dropped meanwhile, the answer is ignored and completion
                       // is never called.
                       if (!record)
                           return;
                       if (!response.error && response.status == 200) {
                           // An answer without a SID keeps the old one.
                           QString granted = QString::fromUtf8(response.header("SID").trimmed());
                           if (granted.isEmpty())
                               granted = sid;
                           completion(granted,
                                      UPPSubscriptionTimeout::fromHeader(response.header("TIMEOUT"),
                                                                         response.hasHeader("TIMEOUT")),
                                      {});
                           return;
                       }
                       if (!response.error && response.status == 412) {
                           // The renderer no longer knows the SID: subscribe afresh.
                           record->clearSubscriptionID();
                           sendFreshSubscribe(record, completion);
                           return;
                       }
                       // A transport error is passed on as it is, and any other status becomes an
                       // HttpStatus error.
                       subscribeFailed(response.error ? response.error
                                                      : statusError("SUBSCRIBE", response.status),
                                       completion);
                   });
}

void UPPEventSubscriptionManager::sendFreshSubscribe(
    const std::shared_ptr<UPPEventSubscription>& subscription, RenewCompletion completion)
{
    const QUrl url = subscription->eventSubscriptionURL();
    QUrl callback;
    // The server may have been stopped after failures or departures, so it is restarted toward
    // this renderer with no interface preference.
    if (m_eventServer) {
        if (!m_eventServer->isRunning())
            m_eventServer->startServerAtInterface(
                QString(), UPPEventServer::localAddressTowards(QHostAddress(url.host())));
        callback = m_eventServer->eventServerCallbackURL();
    }
    if (callback.isEmpty())
        std::printf("[UPnP] No callback address for %s; subscribing all the same.\n",
                    qPrintable(url.toString()));
    m_session.send(
        subscriptionRequest(url, callback), [this, completion](const mv::UpnpHttpResponse& response) {
            if (!response.error && response.status == 200) {
                const QString sid = QString::fromUtf8(response.header("SID").trimmed());
                // A 200 without a SID cannot be matched to any event, so it counts as a failure.
                if (sid.isEmpty()) {
                    subscribeFailed(
                        UPPError::make(UPPError::Parse, -1, QStringLiteral("SUBSCRIBE answered no SID.")),
                        completion);
                    return;
                }
                completion(sid,
                           UPPSubscriptionTimeout::fromHeader(response.header("TIMEOUT"),
                                                              response.hasHeader("TIMEOUT")),
                           {});
                return;
            }
            subscribeFailed(response.error ? response.error : statusError("SUBSCRIBE", response.status),
                            completion);
        });
}

// Stops the server only when no subscription is active. At most one pending entry may remain,
// because the failing entry is erased later, in its own completion.
void UPPEventSubscriptionManager::subscribeFailed(const UPPError& error, const RenewCompletion& completion)
{
    // The failing subscribe may still be listed as pending.
    if (m_activeSubscriptions.isEmpty() && m_pending.size() <= 1 && m_eventServer)
        m_eventServer->stopServer();
    completion(QString(), {}, error);
}

void UPPEventSubscriptionManager::subscriptionExpired(UPPEventSubscription* subscription,
                                                      RenewCompletion completion)
{
    // Records that are no longer active, and calls without a completion, are ignored, which ends
    // that record's renewal cycle.
    const auto record = sharedFor(subscription);
    if (!record || !completion)
        return;
    std::weak_ptr<UPPEventSubscription> weak = record;
    subscribe(record, [this, weak, completion](const QString& sid, const UPPSubscriptionTimeout& timeout,
                                               const UPPError& error) {
        const auto alive = weak.lock();
        if (!alive)
            return;
        // The record takes the result first, so its new SID is in place when held events are
        // matched.
        completion(sid, timeout, error);
        if (!error)
            replayHeldEvents(alive);
    });
}

// Withdraws the observer from the pending entries for this URL and from the active subscription;
// the completion is always told false.
void UPPEventSubscriptionManager::removeObserver(UPPEventSubscriptionDelegate* observer,
                                                 const UPPBasicService& service, FlagCompletion completion)
{
    const QUrl url = service.eventSubscriptionURL();
    for (PendingSubscribe& entry : m_pending) {
        if (entry.eventURL == url && entry.observer == observer)
            entry.observer = nullptr;
    }
    if (const auto subscription = subscriptionWithURL(url))
        subscription->removeEventObserver(observer);
    if (completion)
        completion(false);
}

void UPPEventSubscriptionManager::unsubscribe(UPPEventSubscription* subscription, FlagCompletion completion)
{
    // Timers go first, so no renewal fires for a record that is being ended.
    subscription->invalidateTimers();
    const auto record = sharedFor(subscription);
    // Works for a record that is not in the list too: nothing is removed and no keep-alive call is
    // posted.
    m_activeSubscriptions.removeAll(record);
    noteSubscribedHosts();
    // The record may be the caller: release it only after the call has returned.
    if (record)
        mv::MainQueue::post([record] {});

    const QUrl url = subscription->eventSubscriptionURL();
    const QString sid = subscription->subscriptionID();
    // Without a URL or SID there is nothing to send, so the completion hears false at once.
    if (url.isEmpty() || sid.isEmpty()) {
        if (completion)
            completion(false);
        return;
    }
    m_session.send(unsubscriptionRequest(url, sid), [this, completion](const mv::UpnpHttpResponse& response) {
        const bool ok = !response.error && response.status == 200;
        // The server is torn down only after a successful UNSUBSCRIBE that leaves nothing active
        // or pending.
        if (ok && m_activeSubscriptions.isEmpty() && m_pending.empty() && m_eventServer) {
            m_eventServer->stopServer();
            m_eventServer.reset();
        }
        if (completion)
            completion(ok);
    });
}

void UPPEventSubscriptionManager::removeSubscriptionsForServices(const QList<UPPServiceDescription>& services,
                                                                 const QString& deviceId)
{
    for (const UPPServiceDescription& service : services) {
        // Records are matched by the service name "deviceId::serviceType". Matching records are
        // dropped from the list with their timers cancelled, and no UNSUBSCRIBE is sent.
        const QString identifier = QStringLiteral("%1::%2").arg(deviceId, service.serviceType);
        for (qsizetype i = 0; i < m_activeSubscriptions.size();) {
            const auto subscription = m_activeSubscriptions.at(i);
            if (subscription->uniqueServiceName() == identifier) {
                subscription->invalidateTimers();
                m_activeSubscriptions.removeAt(i);
                noteSubscribedHosts();
            } else {
                ++i;
            }
        }
    }
}

void UPPEventSubscriptionManager::eventReceived(const UPPEventNotification& notification)
{
    if (const auto subscription = subscriptionWithSID(notification.sid)) {
        deliver(subscription, notification);
        return;
    }
    // Perhaps the renderer was quicker than its own SUBSCRIBE reply: keep it a moment.
    if (m_session.pendingCount() == 0)
        return;
    // Events are held only while some request is outstanding. Old ones are dropped first so they
    // do not count toward kMaxHeldEvents, and when the list is still full the new event is
    // dropped.
    dropOldHeldEvents();
    if (m_heldEvents.size() >= kMaxHeldEvents)
        return;
    m_heldEvents.append({notification, m_clock->nowMs()});
    // Each held event schedules its own cleanup after the hold time, owned by &m_heldEvents so
    // that the destructor can cancel it.
    m_clock->schedule(&m_heldEvents, kEarlyEventHoldMs, [this] { dropOldHeldEvents(); });
}

void UPPEventSubscriptionManager::dropOldHeldEvents()
{
    const qint64 now = m_clock->nowMs();
    // An event exactly kEarlyEventHoldMs old is dropped.
    m_heldEvents.removeIf(
        [now](const HeldEvent& held) { return now - held.receivedAt >= kEarlyEventHoldMs; });
}

void UPPEventSubscriptionManager::replayHeldEvents(const std::shared_ptr<UPPEventSubscription>& subscription)
{
    dropOldHeldEvents();
    QList<UPPEventNotification> matching;
    // Matching events are taken out before delivery, so an observer's reaction cannot disturb this
    // loop and each event is delivered once.
    for (qsizetype i = 0; i < m_heldEvents.size();) {
        if (m_heldEvents.at(i).notification.sid == subscription->subscriptionID()) {
            matching.append(m_heldEvents.takeAt(i).notification);
        } else {
            ++i;
        }
    }
    for (const UPPEventNotification& notification : matching)
        deliver(subscription, notification);
}

void UPPEventSubscriptionManager::deliver(const std::shared_ptr<UPPEventSubscription>& subscription,
                                          const UPPEventNotification& notification)
{
    // The sender must equal the event URL's host read as an address. An event URL that names its
    // host gives a null address, which does not equal a real sender address.
    const QHostAddress renderer(subscription->eventSubscriptionURL().host());
    if (renderer != notification.peerAddress) {
        std::printf("[UPnP] Ignoring an event for %s from %s.\n", qPrintable(notification.sid),
                    qPrintable(notification.peerAddress.toString()));
        return;
    }
    QVariantMap event;
    event.insert(QStringLiteral("SID"), notification.sid);
    // An empty parse result leaves out "Event", so observers get only the SID.
    const QVariantMap variables = UPPLastChangeParser::parseData(notification.body);
    if (!variables.isEmpty())
        event.insert(QStringLiteral("Event"), variables);
    subscription->informObserversOfEvent(event);
}
